#include "mmu.h"

#include <string.h>

#include "le.h"

#define MSG_FATAL "BOOT: FATAL - MMU fault\n"

static const uint32_t kGranule[4] = {0, 0x40000000u, 0x00200000u, 0x00001000u};
static const uint32_t kShift[4] = {0, 30, 21, 12};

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

uint64_t mmuReadEntry(const MmuBuilder* b, uint32_t phys) {
    const uint8_t* p = b->mem + (phys - b->memPhys);
    return (uint64_t)leGet32(p) | ((uint64_t)leGet32(p + 4) << 32);
}

static void writeEntry(MmuBuilder* b, uint32_t phys, uint32_t lo, uint32_t hi) {
    uint8_t* p = b->mem + (phys - b->memPhys);
    lePut32(p, lo);
    lePut32(p + 4, hi);
}

// Address of the entry for va in the table at tablePhys of the given level.
static uint32_t entryAddr(uint32_t tablePhys, int level, uint32_t va) {
    uint32_t index = level == 1 ? (va >> 30) : ((va >> kShift[level]) & 0x1FFu);
    return tablePhys + index * 8u;
}

// Returns the next-level table behind the entry at entryPhys (level 1 or 2), creating
// it from a free page when the entry is a block: the new table repeats the block's
// mapping at the finer granule, so splitting changes no translation.
static int nextTable(MmuBuilder* b, uint32_t entryPhys, int level, uint32_t* tablePhys) {
    uint64_t e = mmuReadEntry(b, entryPhys);
    uint32_t lo = (uint32_t)e;
    uint32_t hi = (uint32_t)(e >> 32);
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
    uint32_t attrs = (lo & 0xFFCu) | (child == 3 ? 3u : 1u);
    for (uint32_t i = 0; i < 512; i++) {
        writeEntry(b, page + i * 8u, (oa + i * kGranule[child]) | attrs, hi);
    }
    writeEntry(b, entryPhys, page | 3u, 0);
    *tablePhys = page;
    return 1;
}

int mmuMapRange(MmuBuilder* b, uint32_t va, uint32_t size, uint32_t attrLo, uint32_t attrHi) {
    if ((va | size) & (MMU_PAGE_SIZE - 1u)) {
        return MMU_ERR_MAP;
    }
    if (size != 0 && va + (size - 1u) < va) {
        return MMU_ERR_MAP; // wraps past 4 GiB
    }
    uint32_t attrs = attrLo & 0xFFCu;
    uint32_t pa = va;
    while (size != 0) {
        uint32_t table = b->l1Phys;
        int level = 1;
        for (;;) {
            uint32_t g = kGranule[level];
            uint32_t entry = entryAddr(table, level, va);
            if (level == 3 || ((va & (g - 1u)) == 0 && size >= g)) {
                writeEntry(b, entry, (pa & ~(g - 1u)) | attrs | (level == 3 ? 3u : 1u), attrHi);
                va += g;
                pa += g;
                size -= g;
                break;
            }
            if (!nextTable(b, entry, level, &table)) {
                return MMU_ERR_MAP;
            }
            level++;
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
    memset(b->mem + (l1 - b->memPhys), 0, MMU_PAGE_SIZE);
    for (uint32_t n = 0; n < 4; n++) {
        writeEntry(b, l1 + n * 8u, MMU_L1_DEFAULT + n * 0x40000000u, MMU_XN);
    }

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
