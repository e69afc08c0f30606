// ZLBC descriptor search over blobs held in exact-size heap buffers, so a read past
// the blob's end shows under AddressSanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "boot/core/zlbc.h"

namespace {

// Position in the blob of one descriptor, followed by the four 32-bit words written there.
struct Desc {
    uint32_t pos, magic, compSize, decompSize, elfOff;
};

// Writes little-endian bytes and stops at the blob's end, so a descriptor can be placed partly
// outside the blob.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (size_t i = 0; i < 4 && off + i < b.size(); i++) { // a descriptor may run past the end
        b[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

std::vector<uint8_t> blobWith(uint32_t size, const std::vector<Desc>& descs) {
    std::vector<uint8_t> b(size, 0xA5);
    for (const auto& d : descs) {
        put32(b, d.pos, d.magic);
        put32(b, d.pos + 4, d.compSize);
        put32(b, d.pos + 8, d.decompSize);
        put32(b, d.pos + 12, d.elfOff);
    }
    return b;
}

// Searches a copy in a heap buffer of exactly the blob's size.
bool search(const std::vector<uint8_t>& blob, ZlbcDescriptor* out) {
    // The copy is at least one byte, and it has exactly the blob's size, so any read at or past
    // the end is a heap overflow that AddressSanitizer reports.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[blob.size() ? blob.size() : 1]);
    std::memcpy(exact.get(), blob.data(), blob.size());
    return zlbcFindDescriptor(exact.get(), static_cast<uint32_t>(blob.size()), out) != 0;
}

constexpr uint32_t M = ZLBC_MAGIC;

} // namespace

// ZLBC_MAGIC stored little-endian reads as "CBLZ". The found descriptor gives its position as
// offset, plus the three size and offset fields.
TEST(ZlbcSearch, MagicIsCBLZInMemory) {
    auto b = blobWith(64, {{0, M, 8, 100, 0}});
    EXPECT_EQ(std::memcmp(b.data(), "CBLZ", 4), 0);
    ZlbcDescriptor d;
    ASSERT_TRUE(search(b, &d));
    EXPECT_EQ(d.offset, 0u);
    EXPECT_EQ(d.compSize, 8u);
    EXPECT_EQ(d.decompSize, 100u);
    EXPECT_EQ(d.elfOff, 0u);
}

struct SearchCase {
    const char* name;
    uint32_t size;
    std::vector<Desc> descs;
    bool found;
    uint32_t offset; // when found
};

// The cases show the search's rules: compSize and decompSize must be non-zero, and the data after
// the 16-byte descriptor must end within the blob (40 + 16 + 8 = 64 fits a 64-byte blob, 9 does
// not). Position 2 is skipped. elfOff must lie between the position and 0x40000, a rejected
// candidate lets the search go on, and the first valid descriptor wins.
TEST(ZlbcSearch, Cases) {
    const SearchCase cases[] = {
        {"16-byte blob, compSize 0", 16, {{0, M, 0, 100, 0}}, false, 0},
        {"16-byte blob, compSize 1 runs past the end", 16, {{0, M, 1, 100, 0}}, false, 0},
        {"decompSize 0", 64, {{0, M, 8, 0, 0}}, false, 0},
        {"wrong magic", 64, {{0, 0x435A4C42, 8, 100, 0}}, false, 0},
        {"data ends exactly at the blob's end", 64, {{40, M, 8, 100, 40}}, true, 40},
        {"data one byte past the blob's end", 64, {{40, M, 9, 100, 40}}, false, 0},
        {"last offset looked at is size - 16", 64, {{48, M, 1, 100, 48}}, false, 0},
        {"descriptor cut off by the blob's end", 64, {{52, M, 1, 100, 52}}, false, 0},
        {"unaligned position", 64, {{2, M, 8, 100, 2}}, false, 0},
        {"second valid descriptor ignored", 128, {{8, M, 8, 100, 8}, {32, M, 8, 200, 32}}, true, 8},
        {"elfOff below the position", 64, {{8, M, 8, 100, 4}}, false, 0},
        {"elfOff 0x40000 accepted", 64, {{8, M, 8, 100, 0x40000}}, true, 8},
        {"elfOff above 0x40000 skipped, search goes on",
         128,
         {{8, M, 8, 100, 0x40001}, {40, M, 8, 300, 40}},
         true,
         40},
        {"only elfOff above 0x40000: not found", 64, {{8, M, 8, 100, 0x40001}}, false, 0},
        {"invalid first, valid second", 128, {{0, M, 0, 100, 0}, {64, M, 16, 100, 64}}, true, 64},
        {"blob shorter than a descriptor", 15, {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = blobWith(c.size, c.descs);
        ZlbcDescriptor d{};
        ASSERT_EQ(search(b, &d), c.found);
        if (c.found) {
            EXPECT_EQ(d.offset, c.offset);
        }
    }
}

// The last descriptor's 16 data bytes end exactly at the blob's end, since size - 32 + 16 + 16 =
// size.
TEST(ZlbcSearch, LargeBlobWithManySkippedCandidates) {
    // Every aligned position holds a descriptor whose elfOff is too large; the search
    // must walk them all and find the valid one at the very end.
    const uint32_t size = 0x20000;
    std::vector<Desc> descs;
    for (uint32_t pos = 0; pos + 64 <= size; pos += 16) {
        descs.push_back({pos, M, 8, 100, 0x50000});
    }
    descs.push_back({size - 32, M, 16, 100, size - 32});
    auto b = blobWith(size, descs);
    ZlbcDescriptor d;
    ASSERT_TRUE(search(b, &d));
    EXPECT_EQ(d.offset, size - 32);
}

#include "boot/core/bootstatus.h"

// The written value is the code with bit 31 replaced by the inverse of the previous value's bit
// 31. Two posts in a row therefore always differ, even with the same code.
TEST(BootStatus, EveryPostTogglesBit31) {
    const struct {
        uint32_t previous, code, written;
    } cases[] = {
        {0x00000000, 0x580, 0x80000580},
        {0x80000580, 0x582, 0x00000582},
        {0x00000582, 0x583, 0x80000583},
        {0x7FFFFFFF, 0x58F, 0x8000058F},
        {0xFFFFFFFF, 0x600, 0x00000600},
        {0x00000000, 0x80000584, 0x80000584}, // bit 31 of the code itself is ignored
        {0x80000000, 0x80000584, 0x00000584},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bootStatusValue(c.previous, c.code), c.written) << std::hex << c.previous << " " << c.code;
    }
}
