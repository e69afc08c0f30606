// The one implementation of the buffer protocol, driven through a fake
// runner: the CDBs a region read or write sends for each size and chunk (a
// short last chunk, one command for a size equal to a chunk or for chunk 0,
// nothing for an empty region, the 24-bit bound, sizes the device reports
// beyond it refused before any data moves), configuration pages and console
// records the device gets wrong.
#include "tessel/transport/scsi/scsi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// --------------------------------------------------------------------------
// A device behind a fake runner: it answers the size query with `size`, data
// reads with the byte pattern of their offsets, keeps what is written, and
// fails the command with index `failAt`. Every CDB is recorded.
// --------------------------------------------------------------------------
struct FakeDevice {
    // Reported to the size query as four big-endian bytes.
    uint32_t size = 0;
    // Zero-based index into the recorded commands of the one that fails; -1 lets all succeed.
    int failAt = -1;
    std::vector<std::array<uint8_t, 10>> cdbs;
    std::vector<uint32_t> lengths;
    // Grows to the highest offset plus length written; gaps stay zero.
    std::vector<uint8_t> written;
    // Configuration page header and console records, when asked for.
    std::vector<uint8_t> page;
    std::vector<std::vector<uint8_t>> records;

    // Offsets and lengths are 24-bit big-endian fields, bytes 3-5 and 6-8; bytes 02 00 00 decode
    // to 0x20000, and 0xFFFFFF is the largest either can hold.
    static uint32_t offsetOf(const std::array<uint8_t, 10>& c) {
        return uint32_t(c[3]) << 16 | c[4] << 8 | c[5];
    }
    static uint32_t lengthOf(const std::array<uint8_t, 10>& c) {
        return uint32_t(c[6]) << 16 | c[7] << 8 | c[8];
    }

    tessel::scsi::CdbRunner runner() {
        // The answer depends on the CDB: mode 3 in byte 1 is the size query, buffer ids in byte 2
        // pick configuration pages or console records, and any other command stores written data
        // or reads the offset pattern.
        return [this](const uint8_t cdb[10], bool write, uint8_t* data, uint32_t length) -> uint32_t {
            std::array<uint8_t, 10> c;
            memcpy(c.data(), cdb, 10);
            cdbs.push_back(c);
            lengths.push_back(length);
            // The failing command is recorded before the failure is returned, so command counts
            // include it.
            if (int(cdbs.size()) - 1 == failAt)
                return TESSEL_STATUS_FAILED;
            if (cdb[1] == 0x03) {
                data[0] = uint8_t(size >> 24);
                data[1] = uint8_t(size >> 16);
                data[2] = uint8_t(size >> 8);
                data[3] = uint8_t(size);
            } else if (cdb[2] == TESSEL_BUFFER_CONFIG_PAGES && !write) {
                memcpy(data, page.data(), std::min<size_t>(length, page.size()));
            } else if (cdb[2] == TESSEL_BUFFER_CONSOLE && !write) {
                // Command 0 is the console command write, so the first read gets record 0; reads
                // beyond the list repeat the last record, so a trailing empty record keeps
                // answering with silence.
                size_t k = cdbs.size() - 2; // the first command wrote the command buffer
                const std::vector<uint8_t>& r = records[std::min(k, records.size() - 1)];
                memcpy(data, r.data(), std::min<size_t>(length, r.size()));
            } else if (write) {
                const uint32_t at = offsetOf(c);
                if (written.size() < at + length)
                    written.resize(at + length);
                memcpy(written.data() + at, data, length);
            } else {
                const uint32_t at = offsetOf(c);
                for (uint32_t i = 0; i < length; ++i)
                    data[i] = uint8_t((at + i) * 13);
            }
            return TESSEL_STATUS_SUCCESS;
        };
    }
};

// CDB fields decoded for comparison; the operator<< below lets gtest print mismatches in hex.
struct Command {
    uint8_t opcode, mode;
    uint32_t offset, length;
};

std::vector<Command> commandsOf(const FakeDevice& d) {
    std::vector<Command> out;
    for (const auto& c : d.cdbs)
        out.push_back({c[0], c[1], FakeDevice::offsetOf(c), FakeDevice::lengthOf(c)});
    return out;
}

bool operator==(const Command& a, const Command& b) {
    return a.opcode == b.opcode && a.mode == b.mode && a.offset == b.offset && a.length == b.length;
}

std::ostream& operator<<(std::ostream& o, const Command& c) {
    return o << std::hex << "{" << int(c.opcode) << " " << int(c.mode) << " " << c.offset << " " << c.length
             << "}";
}

// The size query that precedes every region read and erase, answered with four bytes because byte
// 1 is 3.
constexpr Command kSizeQuery{0x3C, 0x03, 0, 4};

TEST(BufferProtocol, RegionReadsInChunksUpToTheCdbBound) {
    struct Case {
        const char* what;
        uint32_t size, chunk;
        std::vector<Command> data; // after the size query
    } cases[] = {
        {"short last chunk",
         0x25000,
         0x10000,
         {{0x3C, 2, 0, 0x10000}, {0x3C, 2, 0x10000, 0x10000}, {0x3C, 2, 0x20000, 0x5000}}},
        {"a size equal to the chunk is one command", 0x40000, 0x40000, {{0x3C, 2, 0, 0x40000}}},
        {"a chunk larger than the size", 0x300, 0x40000, {{0x3C, 2, 0, 0x300}}},
        {"chunk 0 reads the whole size at once", 0x123456, 0, {{0x3C, 2, 0, 0x123456}}},
        {"an empty region reads nothing", 0, 0x10000, {}},
        {"the largest size a CDB can carry", 0xFFFFFF, 0, {{0x3C, 2, 0, 0xFFFFFF}}},
        {"the last chunk ends at the 24-bit bound",
         0xFFFFFF,
         0x800000,
         {{0x3C, 2, 0, 0x800000}, {0x3C, 2, 0x800000, 0x7FFFFF}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice d;
        d.size = c.size;
        // Starts with seven 0xEE bytes, so the size check shows the output is replaced, not
        // appended to, even for an empty region.
        std::vector<uint8_t> out(7, 0xEE);
        TesselBufferFault fault{};
        // The region id 0x81 goes into byte 2 of every command, the size query included.
        ASSERT_EQ(tessel::scsi::bufferReadRegion(d.runner(), 0x81, c.chunk, &out, &fault), 0u);
        std::vector<Command> want{kSizeQuery};
        want.insert(want.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(commandsOf(d), want);
        for (const auto& cdb : d.cdbs)
            EXPECT_EQ(cdb[2], 0x81);
        ASSERT_EQ(out.size(), c.size);
        bool pattern = true;
        for (uint32_t i = 0; i < c.size && pattern; ++i)
            pattern = out[i] == uint8_t(i * 13);
        EXPECT_TRUE(pattern);
        EXPECT_EQ(fault.step, uint32_t(TESSEL_BUFFER_STEP_NONE));
    }
}

TEST(BufferProtocol, DeviceSizesBeyondTheCdbBoundAreRefusedNotTruncated) {
    // 0x1000000 is one past the 24-bit bound; the others lie further beyond.
    for (uint32_t size : {0x1000000u, 0x1000004u, 0x40000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        FakeDevice d;
        d.size = size;
        // Starts non-empty so the check below shows a refusal clears the output.
        std::vector<uint8_t> out(3, 1);
        TesselBufferFault fault{};
        EXPECT_EQ(tessel::scsi::bufferReadRegion(d.runner(), 0xE7, 0, &out, &fault),
                  uint32_t(TESSEL_STATUS_INVALID_SIZE));
        EXPECT_EQ(commandsOf(d), std::vector<Command>{kSizeQuery}); // no data read at all
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(fault.step, uint32_t(TESSEL_BUFFER_STEP_LIMIT));
        EXPECT_EQ(fault.size, size);
        // The erase reads first, so it refuses too and never writes the erase mark.
        d.cdbs.clear();
        EXPECT_EQ(tessel::scsi::bufferEraseRegion(d.runner(), 0x82, 0x40000, &fault),
                  uint32_t(TESSEL_STATUS_INVALID_SIZE));
        EXPECT_EQ(commandsOf(d), std::vector<Command>{kSizeQuery});
    }
}

TEST(BufferProtocol, AFailingCommandNamesWhereTheReadStopped) {
    struct Case {
        int failAt;
        uint32_t step, offset, length;
    } cases[] = {
        {0, TESSEL_BUFFER_STEP_SIZE, 0, 4},
        {1, TESSEL_BUFFER_STEP_TRANSFER, 0, 0x10000},
        {3, TESSEL_BUFFER_STEP_TRANSFER, 0x20000, 0x8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failAt);
        FakeDevice d;
        d.size = 0x28000;
        d.failAt = c.failAt;
        std::vector<uint8_t> out;
        TesselBufferFault fault{};
        EXPECT_EQ(tessel::scsi::bufferReadRegion(d.runner(), 0x81, 0x10000, &out, &fault),
                  uint32_t(TESSEL_STATUS_FAILED));
        // Even after earlier chunks succeeded, as with failAt 3, the partial data is discarded.
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(d.cdbs.size(), size_t(c.failAt + 1)); // nothing after the failure
        EXPECT_EQ(fault.step, c.step);
        EXPECT_EQ(fault.offset, c.offset);
        EXPECT_EQ(fault.length, c.length);
    }
}

TEST(BufferProtocol, RegionWritesInChunksAndRefusesWhatNoCdbCanCarry) {
    // 0x50001 bytes: one past a multiple of the chunk sizes, so the last chunk is always short by
    // an odd amount.
    std::vector<uint8_t> data(0x50001);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + 1);
    struct Case {
        const char* what;
        uint32_t size, chunk;
        std::vector<Command> want;
    } cases[] = {
        {"256 KiB chunks, short last",
         0x50001,
         0x40000,
         {{0x3B, 2, 0, 0x40000}, {0x3B, 2, 0x40000, 0x10001}}},
        {"chunk 0: one command", 0x50001, 0, {{0x3B, 2, 0, 0x50001}}},
        {"nothing to write", 0, 0x40000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice d;
        // Writes need no size query: the first command recorded is already data.
        ASSERT_EQ(tessel::scsi::bufferWriteRegion(d.runner(), 0x82, data.data(), c.size, c.chunk, 0, nullptr),
                  0u);
        EXPECT_EQ(commandsOf(d), c.want);
        ASSERT_EQ(d.written.size(), c.size);
        EXPECT_TRUE(c.size == 0 || memcmp(d.written.data(), data.data(), c.size) == 0);
    }
    FakeDevice d;
    TesselBufferFault fault{};
    // The buffer holds only 0x50001 bytes, so this length must be refused before any chunk is
    // sent, as the empty command list shows.
    EXPECT_EQ(tessel::scsi::bufferWriteRegion(d.runner(), 0x82, data.data(), 0x1000000, 0x40000, 0, &fault),
              uint32_t(TESSEL_STATUS_INVALID_SIZE));
    EXPECT_TRUE(d.cdbs.empty());
    EXPECT_EQ(fault.step, uint32_t(TESSEL_BUFFER_STEP_LIMIT));
    // The first failure stops the write and names its chunk.
    d.failAt = 1;
    EXPECT_EQ(tessel::scsi::bufferWriteRegion(d.runner(), 0x82, data.data(), 0x50001, 0x20000, 0, &fault),
              1u);
    EXPECT_EQ(d.cdbs.size(), 2u);
    EXPECT_EQ(fault.step, uint32_t(TESSEL_BUFFER_STEP_TRANSFER));
    EXPECT_EQ(fault.offset, 0x20000u);
}

TEST(BufferProtocol, ConfigurationPagesTakeTheirLengthFromTheHeader) {
    struct Case {
        std::vector<uint8_t> page;
        uint32_t status, step;
        size_t commands, size;
    } cases[] = {
        {{4, 0, 9, 9}, 0, TESSEL_BUFFER_STEP_NONE, 2, 4},
        {{6, 0, 1, 2, 3, 4}, 0, TESSEL_BUFFER_STEP_NONE, 2, 6},
        {{0, 0, 1, 2}, 1, TESSEL_BUFFER_STEP_LIMIT, 1, 0},
    };
    for (const Case& c : cases) {
        FakeDevice d;
        d.page = c.page;
        std::vector<uint8_t> out;
        TesselBufferFault fault{};
        EXPECT_EQ(tessel::scsi::bufferReadConfigPage(d.runner(), 0xE007, 2, &out, &fault), c.status);
        EXPECT_EQ(fault.step, c.step);
        ASSERT_EQ(d.cdbs.size(), c.commands);
        // Vendor READ BUFFER of 0xE6: page in bytes 3-4, length in 5-6, region in 7.
        EXPECT_EQ(d.cdbs[0], (std::array<uint8_t, 10>{0x3C, 1, 0xE6, 0xE0, 0x07, 0, 4, 2, 0, 0}));
        if (c.commands == 2) {
            EXPECT_EQ(d.cdbs[1][6], c.page[0]);
            EXPECT_EQ(out, c.page);
        }
        EXPECT_EQ(out.size(), c.size);
    }
}

// The console's records: a 6-byte header (flags, length at bytes 4-5) and data.
std::vector<uint8_t> record(const std::string& text, bool last, uint16_t length = 0xFFFF) {
    // Flag 0x08 in byte 0 marks the last record; the length is little-endian in bytes 4-5 and
    // defaults to the text size, so a record can claim more data than it carries.
    std::vector<uint8_t> r(6 + text.size(), 0);
    r[0] = last ? 0x08 : 0;
    const uint16_t n = length == 0xFFFF ? uint16_t(text.size()) : length;
    r[4] = uint8_t(n);
    r[5] = uint8_t(n >> 8);
    for (size_t i = 0; i < text.size(); ++i)
        r[6 + i] = uint8_t(text[i]);
    return r;
}

// The context is the std::string passed as &text, so the delivered record data accumulates there
// in order.
uint32_t collect(void* context, const uint8_t* data, uint32_t length) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), length);
    return 0;
}

TEST(BufferProtocol, ConsoleRecordsAreBoundedAndSilenceEndsAsTheCallerSays) {
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> records;
        uint32_t silenceFails;
        uint32_t status, step;
        std::string text;
        std::vector<uint32_t> offsets; // of the record reads
    } cases[] = {
        {"two records, the second last",
         {record("ab", false), record("cde", true)},
         1,
         0,
         0,
         "abcde",
         {0, 8}},
        {"a length beyond the record",
         {record("x", false, 1019)},
         0,
         1,
         TESSEL_BUFFER_STEP_PROTOCOL,
         "",
         {0}},
        {"silence that ends the output",
         {record("hi", false), record("", false)},
         0,
         0,
         0,
         "hi",
         {0, 8, 14, 20}},
        {"silence that fails", {record("", false)}, 1, 1, TESSEL_BUFFER_STEP_SILENCE, "", {0, 6, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice d;
        d.records = c.records;
        std::string text;
        TesselBufferFault fault{};
        // In both silence cases three empty records in a row are read before the exchange stops;
        // silenceFails then chooses between success and a silence fault.
        const TesselConsolePolling polling{3, 0, c.silenceFails};
        EXPECT_EQ(
            tessel::scsi::consoleExchange(d.runner(), "show x", 0x1234, polling, collect, &text, &fault),
            c.status);
        EXPECT_EQ(fault.step, c.step);
        EXPECT_EQ(text, c.text);
        ASSERT_EQ(d.cdbs.size(), c.offsets.size() + 1);
        // The console command is always written first, with mode 1 at offset 0; every record read
        // that follows asks for 1024 bytes at the running offset.
        EXPECT_EQ(commandsOf(d)[0], (Command{0x3B, 1, 0, 85}));
        for (size_t i = 0; i < c.offsets.size(); ++i)
            EXPECT_EQ(commandsOf(d)[i + 1], (Command{0x3C, 1, c.offsets[i], 1024})) << i;
    }
}

} // namespace
