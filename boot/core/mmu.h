// Builder of the long-descriptor (LPAE) translation tables, free of hardware access:
// it writes into table memory the caller provides and knows the physical address of.
//
// Level 1: 4 entries of 1 GiB; level 2: 512 entries of 2 MiB; level 3: 512 entries
// of 4 KiB. Entry types: block 1, table 3 (page 3 at level 3). Table pages come from
// a ring queue of the 21 pages of table memory.
#ifndef VELDBOOT_MMU_H
#define VELDBOOT_MMU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MMU_PAGE_SIZE 0x1000u
#define MMU_TABLE_PAGES 21u
#define MMU_TABLE_BYTES (MMU_TABLE_PAGES * MMU_PAGE_SIZE)
#define MMU_BOOK_CAPACITY 22u
#define MMU_REGION_MAPPED 0x200u

#define MMU_ATTR_NORMAL 0x767u     // normal memory, inner shareable, access flag
#define MMU_ATTR_NORMAL_LOW 0x747u // RAM below the image area
#define MMU_ATTR_DEVICE 0x449u     // device memory
#define MMU_XN 0x600000u           // high word: privileged and unprivileged execute-never
#define MMU_L1_DEFAULT 0x49u       // level-1 default blocks: device, no access flag

#define MMU_TTBCR 0xB0002000u
#define MMU_MAIR0 0x44044F4Fu
#define MMU_MAIR1 0xCCCCCCCCu
#define MMU_DACR 0x55555555u

// One static region record (24 bytes): identity-mapped virtual base and size, the
// 64-bit descriptor attributes (low word: output address | attribute bits, high
// word: execute-never bits), a flags word whose top byte is the region id, and a
// reserved word. A list ends with a record of size 0.
typedef struct MmuRegion {
    uint32_t base;
    uint32_t size;
    uint32_t attrLo;
    uint32_t attrHi;
    uint32_t flags;
    uint32_t reserved;
} MmuRegion;
#ifdef __cplusplus
static_assert(sizeof(MmuRegion) == 24, "region record is 24 bytes");
#else
_Static_assert(sizeof(MmuRegion) == 24, "region record is 24 bytes");
#endif

#define MMU_REGION_ID(flags) ((uint8_t)((flags) >> 24))

// The regions mapped at every boot (ends with a size-0 record).
extern MmuRegion mmuStaticRegions[];

// Bookkeeping of the regions added so far: each id once, bit 0x200 once mapped.
typedef struct MmuBook {
    uint8_t count;
    MmuRegion regions[MMU_BOOK_CAPACITY];
} MmuBook;

typedef void (*MmuPrintFn)(void* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

typedef struct MmuBuilder {
    uint8_t* mem;                       // table memory (MMU_TABLE_PAGES pages, 8-byte aligned)
    uint32_t memPhys;                   // its physical address
    uint32_t ring[MMU_TABLE_PAGES + 1]; // free pages; one slot always stays empty
    uint32_t head, tail;
    uint32_t l1Phys; // level-1 table, the value for TTBR0
    MmuBook* book;
    MmuPrintFn print;
    void* printCtx;
} MmuBuilder;

// Section layout the builder checks: RAM_DATA must start on a 4 KiB boundary right
// after RAM_CODE rounded up to 4 KiB.
typedef struct MmuLayout {
    uint32_t codeStart;
    uint32_t codeSize;
    uint32_t dataStart;
} MmuLayout;

enum {
    MMU_OK = 0,
    MMU_ERR_QUEUE_EMPTY = 1, // no page for the level-1 table
    MMU_ERR_REGION = 2,      // bookkeeping full or duplicate id
    MMU_ERR_MAP = 3,         // a mapping could not be built
    MMU_ERR_ALIGN = 4,       // RAM_DATA not on a 4 KiB boundary
    MMU_ERR_GAP = 5,         // something between RAM_CODE and RAM_DATA
};

#define MMU_RAM_SPLIT 0xB4000u
#define MMU_RAM_END 0x800000u

// mem is the table memory, 8-byte aligned (the TTB is page-aligned); entries are
// written to it as whole little-endian words.
void mmuInit(MmuBuilder* b, uint8_t* mem, uint32_t memPhys, MmuBook* book, MmuPrintFn print, void* printCtx);

// Builds the tables: level-1 table, every region of the list, the layout checks and
// the RAM mapping from RAM_DATA up. Each failure prints its message followed by
// "BOOT: FATAL - MMU fault" and returns nonzero; the caller then requests recovery.
int mmuBuildTables(MmuBuilder* b, const MmuRegion* regions, const MmuLayout* layout);

// Single steps, used by mmuBuildTables and by tests.
int mmuTakePage(MmuBuilder* b, uint32_t* phys);
int mmuAddRegion(MmuBuilder* b, const MmuRegion* r);
int mmuMapRange(MmuBuilder* b, uint32_t va, uint32_t size, uint32_t attrLo, uint32_t attrHi);
int mmuCheckLayout(const MmuLayout* layout);

// Reads the 64-bit entry at a physical table address (inside the table memory).
uint64_t mmuReadEntry(const MmuBuilder* b, uint32_t phys);

#ifdef __cplusplus
}
#endif

#endif
