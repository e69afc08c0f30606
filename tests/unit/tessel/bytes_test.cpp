// The byte-order toolkit: both orders at every width, and bounded loads and
// stores that refuse to reach past their span.
#include "tessel/bytes.h"

#include <gtest/gtest.h>

#include <array>

// Bytes 01 23 45 67 89 AB CD EF read little-endian reverse the order (0x2301 at 16 bits,
// 0x67452301 at 32), while big-endian keeps it. Both 64-bit stores write the same eight bytes back
// from their own order's value.
TEST(Bytes, BothOrdersAtEveryWidth) {
    const std::array<uint8_t, 8> b{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(bytes::le16(b.data()), 0x2301u);
    EXPECT_EQ(bytes::be16(b.data()), 0x0123u);
    EXPECT_EQ(bytes::le32(b.data()), 0x67452301u);
    EXPECT_EQ(bytes::be32(b.data()), 0x01234567u);
    EXPECT_EQ(bytes::le64(b.data()), 0xEFCDAB8967452301ull);
    EXPECT_EQ(bytes::be64(b.data()), 0x0123456789ABCDEFull);
    std::array<uint8_t, 8> out{};
    bytes::putBe64(out.data(), 0x0123456789ABCDEFull);
    EXPECT_EQ(out, b);
    bytes::putLe64(out.data(), 0xEFCDAB8967452301ull);
    EXPECT_EQ(out, b);
    // putBe16 writes A1 B2 into bytes 0..1. putLe32 of 0xD4C3B2A1 at offset 2 writes A1 C3... no:
    // it writes A1 B2 C3 D4 into bytes 2..5, so A1 lands at 2 and D4 at 5.
    bytes::putBe16(out.data(), 0xA1B2);
    bytes::putLe32(out.data() + 2, 0xD4C3B2A1);
    EXPECT_EQ(out[0], 0xA1);
    EXPECT_EQ(out[1], 0xB2);
    EXPECT_EQ(out[2], 0xA1);
    EXPECT_EQ(out[5], 0xD4);
}

// A bounded load or store returns false and leaves its target alone when offset plus access size
// would pass the span's end.
TEST(Bytes, BoundedAccessesRefuseToPassTheSpan) {
    std::array<uint8_t, 6> b{1, 2, 3, 4, 5, 6};
    std::span<const uint8_t> s(b);
    uint32_t v32 = 0xDEADBEEF;
    // Offset 2 of a 6-byte span reads bytes 3..6 exactly to the end. Offset 3 would need a seventh
    // byte and fails.
    EXPECT_TRUE(bytes::loadBe(s, 2, &v32));
    EXPECT_EQ(v32, 0x03040506u);
    v32 = 0xDEADBEEF;
    EXPECT_FALSE(bytes::loadLe(s, 3, &v32));
    EXPECT_EQ(v32, 0xDEADBEEFu); // untouched
    uint64_t v64 = 0;
    EXPECT_FALSE(bytes::loadLe(s, 0, &v64));
    // SIZE_MAX - 1 plus 4 overflows size_t; the check must still refuse instead of wrapping to a
    // small end.
    EXPECT_FALSE(bytes::loadLe(s, SIZE_MAX - 1, &v32)); // offset near the top cannot wrap
    // A 2-byte store at offset 5 would need byte 6, which is past the end, so b[5] keeps its 6.
    EXPECT_FALSE(bytes::storeBe(std::span<uint8_t>(b), 5, uint16_t(0xFFFF)));
    EXPECT_EQ(b[5], 6);
    EXPECT_TRUE(bytes::storeBe(std::span<uint8_t>(b), 4, uint16_t(0xAABB)));
    EXPECT_EQ(b[4], 0xAA);

    // The Reader walks the span forward. Once a read runs short it returns 0, and every later read
    // does too, even one that would still fit.
    bytes::Reader r(s);
    EXPECT_EQ(r.be<uint16_t>(), 0x0102u);
    EXPECT_EQ(r.le<uint16_t>(), 0x0403u);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.le<uint32_t>(), 0u); // only two bytes left
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.le<uint8_t>(), 0u); // stays failed
}

// The range fits when offset + length <= limit, checked without overflow. A zero length exactly at
// the limit fits, while ~0 + 2 and 2 + (~0 - 1) both overflow and fail.
TEST(Bytes, RangeFits) {
    struct Case {
        uint64_t offset, length, limit;
        bool fits;
    } cases[] = {
        {0, 0, 0, true},
        {0, 16, 16, true},
        {1, 16, 16, false},
        {16, 0, 16, true},
        {17, 0, 16, false},
        {~0ull, 2, ~0ull, false},
        {2, ~0ull - 1, ~0ull, false},
        {0x1000, 0x1000, 0x2000, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bytes::rangeFits(c.offset, c.length, c.limit), c.fits) << c.offset << "+" << c.length;
}
