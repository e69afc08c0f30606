// zlibDecDecompressBuffer against streams from Python's zlib (an independent deflater).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/core/zdec.h"
#include "tests/e2e/boot/blob.h"

namespace {

// Prefixes an 8-byte header of magic then declared size, written with bootblob::put32, to a raw
// deflate stream. The default magic is the accepted one, and changing it by one gives a bad
// header.
std::string withHeader(const std::string& stream, uint32_t declared, uint32_t magic = 0x5A4C4243) {
    std::string s(8, '\0');
    bootblob::put32(s, 0, magic);
    bootblob::put32(s, 4, declared);
    return s + stream;
}

struct Out {
    int status;
    ZlibDecResult res;
    std::vector<uint8_t> dst;
};

// dst is prefilled with 0xEE so bytes past the output can be checked as untouched. It keeps at
// least one byte, so a zero capacity still passes a non-null pointer and reaches the capacity
// check.
Out decompress(const std::string& src, uint32_t cap) {
    Out o{};
    o.dst.assign(cap ? cap : 1, 0xEE);
    std::vector<uint8_t> in(src.begin(), src.end());
    o.status =
        zlibDecDecompressBuffer(in.data(), static_cast<uint32_t>(in.size()), o.dst.data(), cap, &o.res);
    return o;
}

// The image of 0x30000 bytes and its raw deflate stream are built once per suite. Every test ends
// by resetting the allocator hooks to null, so a hook installed by one test does not carry into
// the next.
class Zdec : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        image = new std::string(bootblob::makeImage(0x30000));
        stream = new std::string(bootblob::deflateRaw(*image));
    }
    static void TearDownTestSuite() {
        delete image;
        delete stream;
    }
    void TearDown() override { zdecSetAllocator(nullptr, nullptr, nullptr); }
    // These are heap pointers because they are created in SetUpTestSuite and deleted in
    // TearDownTestSuite.
    static std::string* image;
    static std::string* stream;
};
std::string* Zdec::image = nullptr;
std::string* Zdec::stream = nullptr;

} // namespace

TEST_F(Zdec, InflatesIndependentStream) {
    uint32_t size = static_cast<uint32_t>(image->size());
    // The image must inflate both into exactly its size and into 4 KiB more. The spare bytes must
    // keep 0xEE, and consumed must count the 8-byte header plus the whole stream.
    for (uint32_t cap : {size, size + 4096}) {
        Out o = decompress(withHeader(*stream, size), cap);
        ASSERT_EQ(o.status, ZDEC_OK) << cap;
        EXPECT_EQ(o.res.produced, size);
        EXPECT_EQ(o.res.consumed, 8 + stream->size());
        EXPECT_EQ(std::memcmp(o.dst.data(), image->data(), size), 0);
        EXPECT_TRUE(std::all_of(o.dst.begin() + size, o.dst.end(), [](uint8_t v) { return v == 0xEE; }));
    }
}

// The deflate stream of empty input, declared as size 0, yields no output and no error.
TEST_F(Zdec, EmptyImage) {
    Out o = decompress(withHeader(bootblob::deflateRaw(""), 0), 16);
    EXPECT_EQ(o.status, ZDEC_OK);
    EXPECT_EQ(o.res.produced, 0u);
}

TEST_F(Zdec, StatusCodes) {
    uint32_t size = static_cast<uint32_t>(image->size());
    std::string good = withHeader(*stream, size);
    std::string badType = *stream;
    badType[0] = 0x07; // final block of the reserved type 3
    struct Case {
        const char* name;
        std::string src;
        uint32_t cap;
        int status;
    } cases[] = {
        {"source of 8 bytes", good.substr(0, 8), size, ZDEC_BAD_HEADER},
        {"source of 9 bytes is looked at", withHeader(std::string(1, '\x07'), 1), 16, ZDEC_CORRUPT},
        {"bad magic", withHeader(*stream, size, 0x5A4C4244), size, ZDEC_BAD_HEADER},
        {"corrupt block type", withHeader(badType, size), size, ZDEC_CORRUPT},
        {"truncated stream", good.substr(0, good.size() / 2), size, ZDEC_CORRUPT},
        {"declared size above capacity", withHeader(*stream, size), size - 1, ZDEC_NO_ROOM},
        {"declared 0x49C001 into 0x49C000", withHeader(*stream, 0x49C001), 0x49C000, ZDEC_NO_ROOM},
        {"stream larger than it declares", withHeader(*stream, 100), 100, ZDEC_NO_ROOM},
        {"zero capacity", good, 0, ZDEC_BAD_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Out o = decompress(c.src, c.cap);
        EXPECT_EQ(o.status, c.status);
    }
}

// A failure still reports progress. Running out of room keeps the 100 bytes that fit and consumes
// past the header, while a bad first block produces nothing after consuming the header plus the
// one byte read.
TEST_F(Zdec, ReportsProgressOnFailure) {
    uint32_t size = static_cast<uint32_t>(image->size());
    Out o = decompress(withHeader(*stream, 100), 100);
    ASSERT_EQ(o.status, ZDEC_NO_ROOM);
    EXPECT_EQ(o.res.produced, 100u);
    EXPECT_GT(o.res.consumed, 8u);
    EXPECT_EQ(std::memcmp(o.dst.data(), image->data(), 100), 0);

    std::string badType = *stream;
    badType[0] = 0x07;
    o = decompress(withHeader(badType, size), size);
    ASSERT_EQ(o.status, ZDEC_CORRUPT);
    EXPECT_EQ(o.res.produced, 0u);
    EXPECT_EQ(o.res.consumed, 9u);
}

// zlibDecInflateImage calls output shorter than decompSize corrupt, even when the stream itself
// inflated cleanly or its header agreed with decompSize. Output longer than decompSize is still
// OK, and corrupt or no-room results pass through unchanged.
TEST_F(Zdec, ImageShorterThanItsDescriptorSaysIsCorrupt) {
    uint32_t size = static_cast<uint32_t>(image->size());
    std::string good = withHeader(*stream, size);
    std::string badType = *stream;
    badType[0] = 0x07;
    struct Case {
        const char* name;
        std::string src;
        uint32_t decompSize;
        int status;
        uint32_t produced;
    } cases[] = {
        {"exactly decompSize", good, size, ZDEC_OK, size},
        {"one byte short", good, size + 1, ZDEC_CORRUPT, size},
        {"a fraction of decompSize", good, 0x49C000, ZDEC_CORRUPT, size},
        {"stream header declaring decompSize", withHeader(*stream, 0x40000), 0x40000, ZDEC_CORRUPT, size},
        {"longer than decompSize is the wrapper's result", good, size - 1, ZDEC_OK, size},
        {"corrupt stream stays corrupt", withHeader(badType, size), size, ZDEC_CORRUPT, 0},
        {"no room stays no room", withHeader(*stream, 100), 100, ZDEC_NO_ROOM, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> in(c.src.begin(), c.src.end());
        // Only the no-room case gets a capacity of 100; every other case gets 0x49C000, at least
        // as large as any size declared here.
        uint32_t cap = c.status == ZDEC_NO_ROOM ? 100 : 0x49C000;
        std::vector<uint8_t> dst(cap);
        ZlibDecResult res{};
        EXPECT_EQ(zlibDecInflateImage(in.data(), static_cast<uint32_t>(in.size()), dst.data(), cap,
                                      c.decompSize, &res),
                  c.status);
        EXPECT_EQ(res.produced, c.produced);
        // Consumed input and content are checked only when the whole image came out.
        if (c.produced == size) {
            EXPECT_EQ(res.consumed, in.size());
            EXPECT_EQ(std::memcmp(dst.data(), image->data(), size), 0);
        }
    }
}

// A null source, destination or result each gives a bad-argument status.
TEST_F(Zdec, NullArguments) {
    std::vector<uint8_t> in(16, 0), out(16);
    ZlibDecResult r;
    EXPECT_EQ(zlibDecDecompressBuffer(nullptr, 16, out.data(), 16, &r), ZDEC_BAD_ARGUMENT);
    EXPECT_EQ(zlibDecDecompressBuffer(in.data(), 16, nullptr, 16, &r), ZDEC_BAD_ARGUMENT);
    EXPECT_EQ(zlibDecDecompressBuffer(in.data(), 16, out.data(), 16, nullptr), ZDEC_BAD_ARGUMENT);
}

TEST_F(Zdec, AllocatorFailureIsStatus4) {
    uint32_t size = static_cast<uint32_t>(image->size());
    // No memory at all: inflate cannot even start.
    zdecSetAllocator([](void*, unsigned, unsigned) -> void* { return nullptr; }, nullptr, nullptr);
    EXPECT_EQ(decompress(withHeader(*stream, size), size).status, ZDEC_NO_MEMORY);

    // Memory for the state but not for the window, which inflate needs once the
    // output does not take the whole stream: a memory error during inflate.
    static int calls;
    calls = 0;
    zdecSetAllocator(
        [](void* opaque, unsigned items, unsigned sz) -> void* {
            return ++calls == 1 ? zdecDefaultAlloc(opaque, items, sz) : nullptr;
        },
        nullptr, nullptr);
    EXPECT_EQ(decompress(withHeader(*stream, 100), 100).status, ZDEC_NO_MEMORY);
    EXPECT_GE(calls, 2);
}

// The hooks count live and total allocations through the default allocator. After a successful
// run, at least one allocation must have happened and every one must have been freed.
TEST_F(Zdec, UsesTheInstalledAllocatorAndFreesEverything) {
    static int live, total;
    live = total = 0;
    zdecSetAllocator(
        [](void* opaque, unsigned items, unsigned sz) -> void* {
            live++;
            total++;
            return zdecDefaultAlloc(opaque, items, sz);
        },
        [](void* opaque, void* p) {
            live--;
            zdecDefaultFree(opaque, p);
        },
        nullptr);
    uint32_t size = static_cast<uint32_t>(image->size());
    EXPECT_EQ(decompress(withHeader(*stream, size), size).status, ZDEC_OK);
    EXPECT_GT(total, 0);
    EXPECT_EQ(live, 0);
}
