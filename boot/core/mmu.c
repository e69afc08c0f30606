#include "mmu.h"

#include <string.h>

#include "le.h"

#define MSG_FATAL "BOOT: FATAL - MMU fault\n"

#define L1_SIZE 0x40000000u // one level-1 entry
#define L2_SIZE 0x00200000u // one level-2 entry
#define L3_SIZE 0x00001000u // one level-3 entry

static const uint32_t kGranule[4] = {0, L1_SIZE, L2_SIZE, L3_SIZE};

void mmuInit(MmuBuilder* b, uint8_t* mem, uint32_t memPhys, MmuBook* book, MmuPrintFn print, void* printCtx) {
    memset(b, 0, sizeof *b);
    b->mem = mem;
    b->memPhys = memPhys;
    b->book = book;
    b->print = print;
    b->printCtx = printCtx;
    memset(book, 0, sizeof *book);
    // Fill the queue of free table pages.
    for (uint32_t i = 0; i < MMU_TABLE_PAGES; i++) {
        b->ring[b->tail] = memPhys + i * MMU_PAGE_SIZE;
        b->tail = (b->tail + 1) % (MMU_TABLE_PAGES + 1);
    }
}

int mmuTakePage(MmuBuilder* b, uint32_t* phys) {
    if (b->head == b->tail) {
        return 0;
    }
    *phys = b->ring[b->head];
    b->head = (b->head + 1) % (MMU_TABLE_PAGES + 1);
    return 1;
}

static int inTables(const MmuBuilder* b, uint32_t phys) {
    return phys >= b->memPhys && phys - b->memPhys < MMU_TABLE_BYTES && (phys & 7u) == 0;
}

// The words of table memory at a physical table address. Table memory is 8-byte
// aligned, so entries are read and written as whole words (low word first).
static uint32_t* words(const MmuBuilder* b, uint32_t phys) {
    return (uint32_t*)(void*)(b->mem + (phys - b->memPhys));
}

uint64_t mmuReadEntry(const MmuBuilder* b, uint32_t phys) {
    const uint32_t* e = words(b, phys);
    return (uint64_t)leWord(e[0]) | ((uint64_t)leWord(e[1]) << 32);
}

// Writes n consecutive entries from e: output addresses oa, oa + step, ..., each with
// the attribute and type bits lowBits and the high word hi.
static void fillEntries(uint32_t* e, uint32_t n, uint32_t oa, uint32_t step, uint32_t lowBits, uint32_t hi) {
    hi = leWord(hi);
    for (; n != 0; n--, e += 2, oa += step) {
        e[0] = leWord(oa | lowBits);
        e[1] = hi;
    }
}

// Returns the next-level table behind the entry e (level 1 or 2), creating it from a
// free page when the entry is a block: the new table repeats the block's mapping at
// the finer granule, so splitting changes no translation.
static int nextTable(MmuBuilder* b, uint32_t* e, int level, uint32_t* tablePhys) {
    uint32_t lo = leWord(e[0]);
    uint32_t hi = leWord(e[1]);
    uint32_t type = lo & 3u;
    if (type == 3u) {
        uint32_t t = lo & 0xFFFFF000u;
        if (hi & 0xFFu || !inTables(b, t)) {
            b->print(b->printCtx, "ERROR - bad block type %08x\n", (unsigned)lo);
            return 0;
        }
        *tablePhys = t;
        return 1;
    }
    if (type != 1u) {
        b->print(b->printCtx, "ERROR - bad block type %08x\n", (unsigned)lo);
        return 0;
    }
    uint32_t page;
    if (!mmuTakePage(b, &page)) {
        return 0;
    }
    int child = level + 1;
    uint32_t oa = lo & ~(kGranule[level] - 1u);
    uint32_t bits = (lo & 0xFFCu) | (child == 3 ? 3u : 1u);
    fillEntries(words(b, page), 512, oa, kGranule[child], bits, hi);
    e[0] = leWord(page | 3u);
    e[1] = 0;
    *tablePhys = page;
    return 1;
}

// Maps the range one level-1 entry at a time. Inside a level-1 entry that is not
// covered whole, runs of aligned 2 MiB blocks go to the level-2 table and the rest
// to level-3 tables, each run written straight into its table at the index of its
// first address. Tables are taken from the queue in address order, as they are met.
int mmuMapRange(MmuBuilder* b, uint32_t va, uint32_t size, uint32_t attrLo, uint32_t attrHi) {
    if ((va | size) & (MMU_PAGE_SIZE - 1u)) {
        return MMU_ERR_MAP;
    }
    if (size != 0 && va + (size - 1u) < va) {
        return MMU_ERR_MAP; // wraps past 4 GiB
    }
    uint32_t attrs = attrLo & 0xFFCu;
    uint32_t* l1 = words(b, b->l1Phys);
    while (size != 0) {
        uint32_t* e1 = l1 + (va >> 30) * 2u;
        if ((va & (L1_SIZE - 1u)) == 0 && size >= L1_SIZE) {
            fillEntries(e1, 1, va, 0, attrs | 1u, attrHi);
            va += L1_SIZE;
            size -= L1_SIZE;
            continue;
        }
        uint32_t l2;
        if (!nextTable(b, e1, 1, &l2)) {
            return MMU_ERR_MAP;
        }
        uint32_t* l2t = words(b, l2);
        uint32_t room = L1_SIZE - (va & (L1_SIZE - 1u));
        uint32_t part = size < room ? size : room; // the range's share of this entry
        size -= part;
        while (part != 0) {
            uint32_t* e2 = l2t + ((va >> 21) & 0x1FFu) * 2u;
            if ((va & (L2_SIZE - 1u)) == 0 && part >= L2_SIZE) {
                uint32_t n = part >> 21;
                fillEntries(e2, n, va, L2_SIZE, attrs | 1u, attrHi);
                va += n << 21;
                part -= n << 21;
                continue;
            }
            uint32_t l3;
            if (!nextTable(b, e2, 2, &l3)) {
                return MMU_ERR_MAP;
            }
            uint32_t room2 = L2_SIZE - (va & (L2_SIZE - 1u));
            uint32_t n = (part < room2 ? part : room2) >> 12;
            fillEntries(words(b, l3) + ((va >> 12) & 0x1FFu) * 2u, n, va, L3_SIZE, attrs | 3u, attrHi);
            va += n << 12;
            part -= n << 12;
        }
    }
    return MMU_OK;
}

int mmuAddRegion(MmuBuilder* b, const MmuRegion* r) {
    MmuBook* book = b->book;
    if (book->count >= MMU_BOOK_CAPACITY) {
        return MMU_ERR_REGION;
    }
    for (uint32_t i = 0; i < book->count; i++) {
        if (MMU_REGION_ID(book->regions[i].flags) == MMU_REGION_ID(r->flags)) {
            return MMU_ERR_REGION;
        }
    }
    MmuRegion* slot = &book->regions[book->count++];
    *slot = *r;
    // Identity mapping: the output address in the attributes must be the base.
    if ((r->attrLo & 0xFFFFF000u) != r->base ||
        mmuMapRange(b, r->base, r->size, r->attrLo, r->attrHi) != MMU_OK) {
        return MMU_ERR_MAP;
    }
    slot->flags |= MMU_REGION_MAPPED;
    return MMU_OK;
}

int mmuCheckLayout(const MmuLayout* layout) {
    if (layout->dataStart & (MMU_PAGE_SIZE - 1u)) {
        return MMU_ERR_ALIGN;
    }
    uint32_t codeEnd = layout->codeStart + ((layout->codeSize + MMU_PAGE_SIZE - 1u) & ~(MMU_PAGE_SIZE - 1u));
    if (layout->dataStart != codeEnd) {
        return MMU_ERR_GAP;
    }
    return MMU_OK;
}

static int fail(MmuBuilder* b, int status, const char* msg) {
    b->print(b->printCtx, "%s\n", msg);
    b->print(b->printCtx, MSG_FATAL);
    return status;
}

int mmuBuildTables(MmuBuilder* b, const MmuRegion* regions, const MmuLayout* layout) {
    uint32_t l1;
    if (!mmuTakePage(b, &l1)) {
        return fail(b, MMU_ERR_QUEUE_EMPTY,
                    "Couldn't allocate the first MMU table pointer due to empty queue and put chip into "
                    "recovery mode");
    }
    b->l1Phys = l1;
    memset(words(b, l1), 0, MMU_PAGE_SIZE);
    fillEntries(words(b, l1), 4, 0, L1_SIZE, MMU_L1_DEFAULT, MMU_XN);

    for (const MmuRegion* r = regions; r->size != 0; r++) {
        int rc = mmuAddRegion(b, r);
        if (rc == MMU_ERR_REGION) {
            return fail(b, rc, "MMU region isn't added successfully and put chip into recovery mode");
        }
        if (rc != MMU_OK) {
            return fail(b, rc, "MMU entry table isn't built successfully and put chip into recovery mode");
        }
    }

    int rc = mmuCheckLayout(layout);
    if (rc == MMU_ERR_ALIGN) {
        return fail(b, rc, "Unexpected RAM data alignment is detected and put chip into recovery mode");
    }
    if (rc == MMU_ERR_GAP) {
        return fail(
            b, rc,
            "Unexpected section inserted between RAM_CODE and RAM_DATA and put chip into recovery mode");
    }

    // RAM from RAM_DATA up is data: never executable.
    uint32_t start = layout->dataStart;
    if (start < MMU_RAM_SPLIT) {
        if (mmuMapRange(b, start, MMU_RAM_SPLIT - start, MMU_ATTR_NORMAL_LOW, MMU_XN) != MMU_OK) {
            return fail(b, MMU_ERR_MAP,
                        "MMU entry table isn't built successfully and put chip into recovery mode");
        }
        start = MMU_RAM_SPLIT;
    }
    if (start < MMU_RAM_END &&
        mmuMapRange(b, start, MMU_RAM_END - start, MMU_ATTR_NORMAL, MMU_XN) != MMU_OK) {
        return fail(b, MMU_ERR_MAP,
                    "MMU entry table isn't built successfully and put chip into recovery mode");
    }
    return MMU_OK;
}
