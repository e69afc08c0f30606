// The long-descriptor table builder, checked through an independent table walk over
// the memory it filled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "boot/core/mmu.h"

namespace {

// Physical address the test's table memory stands for; both table holders index their bytes with
// phys - kTtb.
constexpr uint32_t kTtb = 0x7EA000;

// Log hook handed to mmuInit. It formats into 256 bytes, cutting longer messages, and appends to
// the std::string passed as ctx, so tests can compare the whole log text.
void capture(void* ctx, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    *static_cast<std::string*>(ctx) += buf;
}

// Holds zeroed table memory, the bookkeeping, the builder and the log. The constructor body runs
// after every member is built, so mmuInit gets valid memory placed at kTtb and a live log string.
struct Tables {
    std::vector<uint8_t> mem = std::vector<uint8_t>(MMU_TABLE_BYTES, 0);
    MmuBook book{};
    MmuBuilder b{};
    std::string log;
    Tables() { mmuInit(&b, mem.data(), kTtb, &book, capture, &log); }

    // Reads the 8 bytes at a physical address as a little-endian word. mem.at throws for an
    // address outside the table memory, including one below kTtb that wraps, so a stray pointer
    // fails the test instead of reading outside the vector.
    uint64_t entry(uint32_t phys) const {
        uint32_t off = phys - kTtb;
        uint64_t v = 0;
        // Byte 7 goes in first, so after eight shifts byte 0 ends up in the low bits. For example,
        // bytes 49 00 00 80 00 00 60 00 read as 0x0060000080000049.
        for (int i = 7; i >= 0; i--) {
            v = (v << 8) | mem.at(off + i);
        }
        return v;
    }

    // Level where the walk stopped and the descriptor it found there. A default Walk is level 0
    // with descriptor 0.
    struct Walk {
        int level = 0;
        uint64_t desc = 0;
    };
    // Walks the tables the way the processor does for a 32-bit address with T0SZ 0.
    Walk walk(uint32_t va) const {
        // The walk starts from the level-1 table the builder reports, not from kTtb.
        uint32_t table = b.l1Phys;
        // Index shift for each level, with slot 0 unused.
        const int shift[4] = {0, 30, 21, 12};
        for (int level = 1; level <= 3; level++) {
            // Level 1 has only four entries, indexed by the top two bits; levels 2 and 3 take nine
            // bits each. For example, 0xC0001000 gives index 3 at level 1, index 0 at level 2 and
            // index 1 at level 3.
            uint32_t index = level == 1 ? va >> 30 : (va >> shift[level]) & 0x1FF;
            uint64_t d = entry(table + index * 8);
            // Type 3 at levels 1 and 2 points to a table, so the walk descends. Any other type
            // ends the walk at that level, and at level 3 the descriptor is returned whatever its
            // type.
            if (level < 3 && (d & 3) == 3) {
                // The next table is at the descriptor's low word with the low 12 bits cleared.
                table = static_cast<uint32_t>(d) & 0xFFFFF000u;
                continue;
            }
            return {level, d};
        }
        // Not reached, because the third pass always returns.
        return {};
    }
};

// The code ends at 0x660000 + 0x3F84 = 0x663F84, and the data starts at the next 4 KiB boundary,
// 0x664000. This is the no-gap placement that mmuCheckLayout accepts in LayoutBoundaries.
const MmuLayout kLayout = {0x660000, 0x3F84, 0x664000};

// The plain way to build the same tables, byte by byte: every granule of a range is
// walked from level 1, a block in the way is split into a new table that repeats it,
// table pages are taken in order. The builder writes whole words and indexes runs of
// entries directly; its tables must come out identical to these.
struct ReferenceTables {
    // The fill is 0xA5 so that bytes the reference never writes keep a known value. The builder's
    // memory gets the same fill, so the byte comparison also requires both sides to leave the same
    // bytes untouched.
    std::vector<uint8_t> mem = std::vector<uint8_t>(MMU_TABLE_BYTES, 0xA5);
    // Count of table pages handed out; page n sits at kTtb + n * MMU_PAGE_SIZE.
    uint32_t pagesTaken = 0;
    // Physical address of the level-1 table, set by build.
    uint32_t l1 = 0;

    // Same little-endian read as Tables::entry, but without a bounds check.
    uint64_t get(uint32_t phys) const {
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--) {
            v = (v << 8) | mem[phys - kTtb + i];
        }
        return v;
    }
    // Writes the low byte first, the inverse of get.
    void put(uint32_t phys, uint64_t v) {
        for (int i = 0; i < 8; i++) {
            mem[phys - kTtb + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    }
    // Hands out pages in address order and refuses once MMU_TABLE_PAGES are taken. This matches
    // the consecutive pages the builder's queue yields in RingQueueHandsOutAll21Pages.
    bool takePage(uint32_t* phys) {
        if (pagesTaken == MMU_TABLE_PAGES) {
            return false;
        }
        *phys = kTtb + pagesTaken++ * MMU_PAGE_SIZE;
        return true;
    }
    // Identity-maps one granule per outer pass, always descending from level 1. At each level it
    // writes a leaf once va is aligned to that level's granule and enough size remains; otherwise
    // it descends, first splitting a block that is in the way. It returns false when a split needs
    // a page and none is left.
    bool map(uint32_t va, uint32_t size, uint32_t attrLo, uint32_t attrHi) {
        // The granules are 1 GiB, 2 MiB and 4 KiB. They are 64-bit so that left >= g and left -= g
        // never wrap.
        const uint64_t granule[4] = {0, 1u << 30, 1u << 21, 1u << 12};
        const int shift[4] = {0, 30, 21, 12};
        // Only bits 2 to 11 of attrLo are kept. The type bits come from the level, and higher bits
        // are replaced by va, so the base that callers put in attrLo is dropped.
        uint64_t attrs = attrLo & 0xFFC;
        // A range ending at 4 GiB makes va wrap to 0 after its last granule, which is harmless
        // because left is 0 by then.
        for (uint64_t left = size; left != 0;) {
            uint32_t table = l1;
            for (int level = 1;; level++) {
                uint64_t g = granule[level];
                // The level-1 index is masked to two bits, and the deeper indexes to nine.
                uint32_t entry = table + ((va >> shift[level]) & (level == 1 ? 3 : 0x1FF)) * 8;
                // For example, mapping 0x201000 with size 0x1FF000 is never 2 MiB aligned, so it
                // writes 511 level-3 pages, from 0x201000 up to 0x3FF000.
                if (level == 3 || (va % g == 0 && left >= g)) {
                    // The descriptor is attrHi in the high word, va as the output address, the
                    // kept attributes, and type 3 for a page or 1 for a block. For example, a
                    // level-2 leaf at 0x200000 with attribute bits 0x764 and attrHi 0 is 0x200765.
                    put(entry, (uint64_t{attrHi} << 32) | va | attrs | (level == 3 ? 3 : 1));
                    va += static_cast<uint32_t>(g);
                    left -= g;
                    break;
                }
                // No leaf fits here, so the walk goes one level down.
                uint64_t e = get(entry);
                // Type 1 is a block, and it must be split before part of it can be remapped.
                if ((e & 3) == 1) {
                    uint32_t page;
                    if (!takePage(&page)) {
                        return false;
                    }
                    // The new entries reuse the block's output address, aligned to the block's
                    // size, its attribute bits and its high word, with the child level's type.
                    uint64_t child = granule[level + 1];
                    uint64_t oa = e & 0xFFFFFFFFu & ~(g - 1);
                    uint64_t bits = (e & 0xFFC) | (level + 1 == 3 ? 3 : 1) | (e >> 32 << 32);
                    // The 512 entries repeat the block, since entry i maps oa + i * child.
                    // Translation stays unchanged until later writes replace part of it; for
                    // example, splitting the block at 0x40000000 gives 2 MiB entries 0x40000000,
                    // 0x40200000 and so on.
                    for (uint64_t i = 0; i < 512; i++) {
                        put(page + static_cast<uint32_t>(i) * 8, (oa + i * child) | bits);
                    }
                    // The parent becomes a table pointer to the new page, and e follows it so the
                    // descent continues there.
                    put(entry, page | 3u);
                    e = page | 3u;
                }
                // Address of the next table: the entry's low word with the low 12 bits cleared.
                table = static_cast<uint32_t>(e) & 0xFFFFF000u;
            }
        }
        return true;
    }
    // Level-1 table, the regions, then RAM from RAM_DATA up; false when pages run out.
    bool build(const std::vector<MmuRegion>& regions, const MmuLayout& layout) {
        // The level-1 table is the first page taken, so it lands at kTtb. An empty queue fails the
        // build before anything is written.
        if (!takePage(&l1)) {
            return false;
        }
        // Only four level-1 entries are written, so the rest of that page must be zero rather than
        // the 0xA5 fill. Split pages need no clearing because all 512 of their entries are
        // written.
        std::fill(mem.begin(), mem.begin() + MMU_PAGE_SIZE, 0);
        for (uint32_t n = 0; n < 4; n++) {
            // Each GiB starts as a block at MMU_L1_DEFAULT plus its offset, with MMU_XN in the
            // high word. The static test expects 0x80000049 | XN for the third GiB.
            put(l1 + n * 8, (uint64_t{MMU_XN} << 32) | (MMU_L1_DEFAULT + n * 0x40000000u));
        }
        // Regions are mapped in list order, so a later region overrides an earlier one where they
        // overlap.
        for (const MmuRegion& r : regions) {
            if (!map(r.base, r.size, r.attrLo, r.attrHi)) {
                return false;
            }
        }
        // RAM is mapped last, so it overrides any region it overlaps. RAM below MMU_RAM_SPLIT gets
        // MMU_ATTR_NORMAL_LOW and the rest up to MMU_RAM_END gets MMU_ATTR_NORMAL, both
        // execute-never. When dataStart is at or above the split, only the second mapping runs.
        uint32_t start = layout.dataStart;
        if (start < MMU_RAM_SPLIT) {
            if (!map(start, MMU_RAM_SPLIT - start, MMU_ATTR_NORMAL_LOW, MMU_XN)) {
                return false;
            }
            start = MMU_RAM_SPLIT;
        }
        return map(start, MMU_RAM_END - start, MMU_ATTR_NORMAL, MMU_XN);
    }
};

} // namespace

// Builds the static regions into fresh tables, requires an empty log and the level-1 table at
// kTtb, then walks each listed address and checks both the level the walk stops at and the whole
// descriptor.
TEST(MmuTables, StaticRegionsEntryByEntry) {
    Tables t;
    ASSERT_EQ(mmuBuildTables(&t.b, mmuStaticRegions, &kLayout), MMU_OK) << t.log;
    EXPECT_EQ(t.log, "");
    EXPECT_EQ(t.b.l1Phys, kTtb);

    // The high word that the expected descriptors carry when they are execute-never, shifted into
    // bits 32 to 63.
    constexpr uint64_t XN = uint64_t{0x600000} << 32;
    struct Case {
        uint32_t va;
        int level;
        uint64_t desc;
    } cases[] = {
        // level-1 defaults: device, execute-never, no access flag
        {0x80000000, 1, 0x80000049 | XN},
        {0xC0001000, 2, 0xC0000049 | XN},
        // low RAM below the image keeps the default attributes, split down to pages
        {0x00000000, 3, 0x0000004B | XN},
        {0x000B2000, 3, 0x000B204B | XN},
        {0x000B3000, 3, 0x000B3767},
        {0x000B4000, 3, 0x000B4767},
        {0x001FF000, 3, 0x001FF767},
        {0x00200000, 2, 0x00200765},
        {0x00400000, 2, 0x00400765},
        // code stays executable, RAM from RAM_DATA up does not
        {0x00600000, 3, 0x00600767},
        {0x00663000, 3, 0x00663767},
        {0x00664000, 3, 0x00664767 | XN},
        {0x007EA000, 3, 0x007EA767 | XN},
        {0x007FF000, 3, 0x007FF767 | XN},
        {0x00800000, 3, 0x00800767},
        {0x00801000, 3, 0x0080104B | XN},
        {0x00A00000, 2, 0x00A00049 | XN},
        {0x08000000, 3, 0x0800004B | XN},
        {0x080B4000, 3, 0x080B4767},
        {0x08200000, 2, 0x08200765},
        {0x087FF000, 2, 0x08600765},
        {0x08800000, 2, 0x08800049 | XN},
        {0x10000000, 2, 0x10000765},
        {0x17E00000, 2, 0x17E00765},
        {0x18000000, 2, 0x18000765},
        {0x1FE00000, 2, 0x1FE00765},
        {0x24000000, 2, 0x24000765},
        {0x28000000, 2, 0x28000049 | XN},
        {0x29C00000, 2, 0x29C00765},
        {0x2A000000, 3, 0x2A00044B | XN},
        {0x2A050000, 3, 0x2A05044B | XN},
        {0x2A0FF000, 3, 0x2A0FF44B | XN},
        {0x2A100000, 3, 0x2A10004B | XN},
        {0x30000000, 2, 0x30000765},
        {0x3BE00000, 2, 0x3BE00765},
        {0x40000000, 2, 0x40000765},
        {0x44000000, 2, 0x44000049 | XN},
        {0x60000000, 2, 0x60000765},
        {0x62E00000, 2, 0x62E00765},
        {0x63000000, 2, 0x63000049 | XN},
        {0x64000000, 3, 0x64000767},
        {0x64100000, 3, 0x6410004B | XN},
        {0x64800000, 3, 0x6480004B | XN},
        {0x64900000, 3, 0x64900767},
        {0x68000000, 3, 0x68000767},
        {0x70000000, 2, 0x70000765},
        {0x70800000, 3, 0x70800767},
        {0x70900000, 3, 0x7090004B | XN},
        {0xFFC00000, 2, 0xFFC00049 | XN},
        {0xFFE00000, 2, 0xFFE00449 | XN},
        {0xFFF00000, 2, 0xFFE00449 | XN},
    };
    // The address is printed in hex with each failure, so a mismatch points at its case.
    for (const auto& c : cases) {
        auto w = t.walk(c.va);
        EXPECT_EQ(w.level, c.level) << std::hex << c.va;
        EXPECT_EQ(w.desc, c.desc) << std::hex << c.va;
    }

    // Level 1: table entries for the first, second and last GiB, the default block for the third.
    EXPECT_EQ(t.entry(kTtb) & 3, 3u);
    // Entries follow one another 8 bytes apart from kTtb, one per GiB.
    EXPECT_EQ(t.entry(kTtb + 8) & 3, 3u);
    EXPECT_EQ(t.entry(kTtb + 16), 0x80000049 | XN);
    EXPECT_EQ(t.entry(kTtb + 24) & 3, 3u);
    // A table pointer's high word must be zero; the first, second and fourth entries are the
    // pointers.
    for (int i : {0, 1, 3}) {
        EXPECT_EQ(t.entry(kTtb + 8 * i) >> 32, 0u) << "table entries carry no attributes";
    }

    // Pages used: level 1, three level-2 tables and nine level-3 tables.
    uint32_t left = 0, page;
    // Draining the queue after the build counts the pages the build left; mmuTakePage returns
    // false once none remain.
    while (mmuTakePage(&t.b, &page)) {
        left++;
    }
    // 13 pages used: one level-1 table, three level-2 tables and nine level-3 tables.
    EXPECT_EQ(left, MMU_TABLE_PAGES - 13);
}

TEST(MmuTables, SameBytesAsWalkingEveryGranuleFromLevel1) {
    // The static regions, then region lists that mix 4 KiB pages, 2 MiB blocks and
    // 1 GiB blocks, start and end off the block boundaries, cross 2 MiB and 1 GiB
    // boundaries, overlap earlier regions, end at 4 GiB and run out of table pages.
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so all 400 rounds are the same on every
    // run. It returns the top 24 bits, because the low bits of such a generator repeat quickly.
    auto rnd = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    int built = 0, exhausted = 0;
    for (int round = 0; round < 400; round++) {
        std::vector<MmuRegion> regions;
        MmuLayout layout = kLayout;
        // Round 0 copies the static list up to, but not including, its size-0 terminator.
        if (round == 0) {
            for (const MmuRegion* r = mmuStaticRegions; r->size != 0; r++) {
                regions.push_back(*r);
            }
        } else {
            int count = static_cast<int>(rnd() % 20);
            for (int i = 0; i < count; i++) {
                // The 24-bit value shifted by 12 loses its top bits and gives a 4 KiB-aligned base
                // anywhere below 4 GiB.
                uint32_t base = rnd() << 12, size = 0;
                // There are four shapes: up to 600 pages; up to 40 blocks of 2 MiB at a base that
                // may be unaligned; 1 to 3 GiB from a 1 GiB boundary; and up to 3000 pages
                // starting 0 to 3 pages past a 2 MiB boundary.
                switch (rnd() % 4) {
                case 0:
                    size = (rnd() % 600 + 1) << 12;
                    break;
                case 1:
                    size = (rnd() % 40 + 1) << 21;
                    break;
                case 2:
                    base &= 0xC0000000u;
                    size = (rnd() % 3 + 1) << 30;
                    break;
                default:
                    base = (base & 0xFFE00000u) + ((rnd() % 4) << 12);
                    size = (rnd() % 3000 + 1) << 12;
                    break;
                }
                // A region that would pass 4 GiB is cut to end exactly there. For example, base
                // 0xC0000000 with 3 GiB becomes 0u - base = 0x40000000.
                if (uint64_t{base} + size > 0x100000000u) {
                    size = 0u - base;
                }
                // The ids (0x30 + i) << 24 stay distinct for up to 19 regions, because the builder
                // rejects duplicate ids as the Failures test shows.
                uint32_t attr = rnd() % 2 ? MMU_ATTR_NORMAL : MMU_ATTR_DEVICE;
                regions.push_back(
                    {base, size, base | attr, rnd() % 2 ? MMU_XN : 0u, uint32_t(0x30 + i) << 24, 0});
            }
            // One round in three moves RAM_DATA down to 0x50000, the layout used by
            // RamBelowImageAreaGetsItsOwnAttributes.
            if (rnd() % 3 == 0) {
                layout = {0x4C000, 0x4000, 0x50000};
            }
        }
        SCOPED_TRACE(round);
        ReferenceTables ref;
        // The reference reads the vector by its size, while mmuBuildTables reads up to a size-0
        // entry, so the terminator is appended only after the reference is built.
        bool refOk = ref.build(regions, layout);
        regions.push_back({0, 0, 0, 0, 0, 0});
        Tables t;
        // Same fill as the reference, so untouched bytes must match as well.
        std::fill(t.mem.begin(), t.mem.end(), 0xA5);
        int rc = mmuBuildTables(&t.b, regions.data(), &layout);
        // The builder must fail exactly when the reference runs out of pages. The memory
        // comparison runs in both outcomes, so a failed build must also leave the same partial
        // tables.
        ASSERT_EQ(rc == MMU_OK, refOk) << t.log;
        (refOk ? built : exhausted)++;
        ASSERT_TRUE(t.mem == ref.mem);
    }
    // These floors ensure both the complete path and the exhausted path are really exercised.
    EXPECT_GT(built, 100);
    EXPECT_GT(exhausted, 50);
}

// The book must list all 20 static regions in input order, each with its flags plus
// MMU_REGION_MAPPED. Every region id must differ from those before it, and the first three ids are
// 0x10, 0x11 and 0x12.
TEST(MmuTables, BookkeepingRecordsEveryRegionOnceAsMapped) {
    Tables t;
    ASSERT_EQ(mmuBuildTables(&t.b, mmuStaticRegions, &kLayout), MMU_OK);
    ASSERT_EQ(t.book.count, 20);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(t.book.regions[i].base, mmuStaticRegions[i].base);
        EXPECT_EQ(t.book.regions[i].flags, mmuStaticRegions[i].flags | MMU_REGION_MAPPED);
        for (int j = 0; j < i; j++) {
            EXPECT_NE(MMU_REGION_ID(t.book.regions[i].flags), MMU_REGION_ID(t.book.regions[j].flags));
        }
    }
    EXPECT_EQ(MMU_REGION_ID(t.book.regions[0].flags), 0x10);
    EXPECT_EQ(MMU_REGION_ID(t.book.regions[1].flags), 0x11);
    EXPECT_EQ(MMU_REGION_ID(t.book.regions[2].flags), 0x12);
}

// A fresh builder's queue yields 21 pages in 4 KiB steps from kTtb, then reports empty.
TEST(MmuTables, RingQueueHandsOutAll21Pages) {
    Tables t;
    std::vector<uint32_t> pages;
    uint32_t p;
    while (mmuTakePage(&t.b, &p)) {
        pages.push_back(p);
    }
    ASSERT_EQ(pages.size(), 21u);
    for (uint32_t i = 0; i < 21; i++) {
        EXPECT_EQ(pages[i], kTtb + i * 0x1000);
    }
}

// With no regions and RAM_DATA at 0x50000, the page just below it keeps the level-1 default split
// to a page. RAM pages up to 0xB3000 carry one attribute set and 0xB4000 another, 0x200000 is a 2
// MiB block, and 0x800000 is back on the default.
TEST(MmuTables, RamBelowImageAreaGetsItsOwnAttributes) {
    Tables t;
    const MmuRegion none[] = {{0, 0, 0, 0, 0, 0}};
    MmuLayout low = {0x4C000, 0x4000, 0x50000};
    ASSERT_EQ(mmuBuildTables(&t.b, none, &low), MMU_OK) << t.log;
    constexpr uint64_t XN = uint64_t{0x600000} << 32;
    EXPECT_EQ(t.walk(0x4F000).desc, 0x4F04B | XN);
    EXPECT_EQ(t.walk(0x50000).desc, 0x50747 | XN);
    EXPECT_EQ(t.walk(0xB3000).desc, 0xB3747 | XN);
    EXPECT_EQ(t.walk(0xB4000).desc, 0xB4767 | XN);
    EXPECT_EQ(t.walk(0x200000).desc, 0x200765 | XN);
    EXPECT_EQ(t.walk(0x7FF000).level, 2);
    EXPECT_EQ(t.walk(0x800000).desc, 0x800049 | XN);
}

// Each failure case has an input, the status expected and the exact log text expected.
struct FailCase {
    const char* name;
    std::vector<MmuRegion> regions;
    MmuLayout layout;
    int status;
    std::string message;
};

TEST(MmuTables, Failures) {
    // Builds a normal-memory region with no execute-never word and the id shifted up by 24 in its
    // flags.
    auto region = [](uint32_t base, uint32_t size, uint8_t id) {
        return MmuRegion{base, size, base | MMU_ATTR_NORMAL, 0, uint32_t{id} << 24, 0};
    };
    std::vector<MmuRegion> dup = {region(0x10000000, 0x1000, 0x30), region(0x20000000, 0x1000, 0x30)};
    std::vector<MmuRegion> many;
    // There are 23 regions, each a distinct id covering one 2 MiB block.
    for (uint8_t i = 0; i < 23; i++) {
        many.push_back(region(0x40000000u + i * 0x200000u, 0x200000, static_cast<uint8_t>(0x40 + i)));
    }
    // One page each in 20 different 2 MiB blocks needs a table per block. That is one page more
    // than the 21 a fresh queue hands out.
    std::vector<MmuRegion> pageHungry; // one level-3 page per region: 1 + 1 + 20 pages
    for (uint8_t i = 0; i < 20; i++) {
        pageHungry.push_back(region(0x40000000u + i * 0x200000u, 0x1000, static_cast<uint8_t>(0x60 + i)));
    }
    // 0x800 is half a page.
    std::vector<MmuRegion> unaligned = {region(0x10000000, 0x800, 0x30)};

    const std::string fatal = "BOOT: FATAL - MMU fault\n";
    const FailCase cases[] = {
        {"duplicate id", dup, kLayout, MMU_ERR_REGION,
         "MMU region isn't added successfully and put chip into recovery mode\n" + fatal},
        {"more than 22 regions", many, kLayout, MMU_ERR_REGION,
         "MMU region isn't added successfully and put chip into recovery mode\n" + fatal},
        {"table pages exhausted", pageHungry, kLayout, MMU_ERR_MAP,
         "MMU entry table isn't built successfully and put chip into recovery mode\n" + fatal},
        {"region not a multiple of 4 KiB", unaligned, kLayout, MMU_ERR_MAP,
         "MMU entry table isn't built successfully and put chip into recovery mode\n" + fatal},
        {"RAM_DATA not on 4 KiB",
         {},
         {0x660000, 0x3F84, 0x664010},
         MMU_ERR_ALIGN,
         "Unexpected RAM data alignment is detected and put chip into recovery mode\n" + fatal},
        {"gap after RAM_CODE",
         {},
         {0x660000, 0x3F84, 0x665000},
         MMU_ERR_GAP,
         "Unexpected section inserted between RAM_CODE and RAM_DATA and put chip into recovery mode\n" +
             fatal},
        {"RAM_DATA inside RAM_CODE",
         {},
         {0x660000, 0x4001, 0x664000},
         MMU_ERR_GAP,
         "Unexpected section inserted between RAM_CODE and RAM_DATA and put chip into recovery mode\n" +
             fatal},
    };
    // Each case gets fresh tables and a terminated copy of its list. Both the status and the whole
    // log must match, including the final fatal line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tables t;
        std::vector<MmuRegion> list = c.regions;
        list.push_back({0, 0, 0, 0, 0, 0});
        EXPECT_EQ(mmuBuildTables(&t.b, list.data(), &c.layout), c.status);
        EXPECT_EQ(t.log, c.message);
    }
}

// Code of 0x4000 ends exactly at 0x664000, and 0x3AE8 ends inside the page before it; both pass.
// Code of 0x4001 is fine with data at 0x665000. Code of 0x3000 ends at 0x663000, leaving a whole
// page before the data, which is a gap. Data at 0x664800 is misaligned.
TEST(MmuTables, LayoutBoundaries) {
    const struct {
        MmuLayout layout;
        int status;
    } cases[] = {
        {{0x660000, 0x4000, 0x664000}, MMU_OK},        {{0x660000, 0x3AE8, 0x664000}, MMU_OK},
        {{0x660000, 0x4001, 0x665000}, MMU_OK},        {{0x660000, 0x3000, 0x664000}, MMU_ERR_GAP},
        {{0x660000, 0x3AE8, 0x664800}, MMU_ERR_ALIGN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mmuCheckLayout(&c.layout), c.status)
            << std::hex << c.layout.codeSize << " " << c.layout.dataStart;
    }
}

// Emptying the queue first makes the very first page request, the one for the level-1 table, fail.
TEST(MmuTables, EmptyQueueForLevel1) {
    Tables t;
    uint32_t p;
    while (mmuTakePage(&t.b, &p)) {
    }
    EXPECT_EQ(mmuBuildTables(&t.b, mmuStaticRegions, &kLayout), MMU_ERR_QUEUE_EMPTY);
    EXPECT_EQ(t.log,
              "Couldn't allocate the first MMU table pointer due to empty queue and put chip into recovery "
              "mode\nBOOT: FATAL - MMU fault\n");
}

// Since l1Phys equals kTtb, bytes 24 to 31 of the memory are the level-1 entry for 0xC0000000 and
// above. Zeroing that entry makes it type 0, and mapping through it must fail and log its value.
TEST(MmuTables, BadEntryTypeIsReported) {
    Tables t;
    ASSERT_EQ(mmuBuildTables(&t.b, mmuStaticRegions, &kLayout), MMU_OK);
    // Make the last level-1 entry invalid (type 0), then map through it.
    for (int i = 0; i < 8; i++) {
        t.mem[24 + i] = 0;
    }
    EXPECT_EQ(mmuMapRange(&t.b, 0xC0000000, 0x1000, MMU_ATTR_NORMAL, 0), MMU_ERR_MAP);
    EXPECT_EQ(t.log, "ERROR - bad block type 00000000\n");
}
