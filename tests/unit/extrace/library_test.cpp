// The library forms of the trace and health-log readers: the decode into a
// caller's buffer or a file on hostile traces (a table of cases written by
// the lab's writer), the buffer-size protocol, and the fetches against lab
// expanders: the trace, both health-log buffers and the current log region
// read through memory (which region is current is set in the lab's flash).
#include "fwsvc/trace/decode.h"
#include "fwsvc/trace/library.h"
#include "lab/lab.h"
#include "lab/models/expander_trace.h"
#include "tests/support/run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The decode call's status, the length it reports back (passed in as the capacity) and the text up
// to the first zero byte.
struct Result {
    uint32_t status = 0;
    uint32_t length = 0;
    std::string text;
};

// Decodes from an exactly sized copy, so any read past the trace is seen by ASan.
Result decode(const Bytes& trace, uint32_t capacity = 1u << 20) {
    // For an empty trace the decoder is handed nullptr, not the heap copy.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[trace.size() + 1]);
    if (!trace.empty())
        memcpy(exact.get(), trace.data(), trace.size());
    std::vector<char> buffer(capacity + 1, 'Z');
    Result r;
    r.length = capacity;
    r.status = bsdScsiDecodeTraceBuffer(trace.empty() ? nullptr : exact.get(), uint32_t(trace.size()),
                                        buffer.data(), &r.length, nullptr);
    EXPECT_EQ(buffer[capacity], 'Z') << "written past the buffer";
    // With capacity 0 no text is read. Otherwise strnlen keeps the text within the capacity even
    // if no zero was written.
    if (capacity != 0)
        r.text.assign(buffer.data(), strnlen(buffer.data(), capacity)); // zero-terminated inside
    return r;
}

// Returns a named malformed trace from the lab's writer. An unknown name fails the test and gives
// an empty trace.
Bytes variant(const char* name) {
    Bytes b;
    EXPECT_TRUE(lab::extrace::traceVariant(name, &b)) << name;
    return b;
}

// True when every character of s passes shownAsIs, so no raw control or high byte reached the
// text.
bool allShown(const std::string& s) {
    for (char c : s)
        if (!extrace::shownAsIs(uint8_t(c)))
            return false;
    return true;
}

// Block 1 of subsystem 1 holds six formats; statement(subsystem, format index, arguments) adds one
// statement. Subsystem 2 has no block, so its statements print their arguments as hex.
TEST(TraceLibrary, DecodesInTheLibraryStyle) {
    lab::extrace::TraceWriter w;
    w.blocks = {
        {1, {"TSTAMP", "zero %d %%", "one %d\n", "two %s %#x\n", "three %u %u %u\n", "four %x%x%x%x\n"}}};
    w.statement(1, 0, {90000000, 3723004});
    w.statement(1, 1, {});
    w.statement(1, 2, {uint32_t(-2)});
    w.statement(1, 3, {0x1000, 0xAB});
    w.statement(1, 4, {1, 2, 3});
    w.statement(1, 5, {1, 2, 3, 4});
    // The four subsystem-2 statements give "0x1", "0x1 0x2", "0x1 0x2 0x3 0xFFFFFFFF" and nothing.
    // Run together, these form the expected tail "0x10x1 0x20x1 0x2 0x3 0xFFFFFFFF".
    w.statement(2, 0, {1}); // no block of subsystem 2: hexadecimal, no line end
    w.statement(2, 0, {1, 2});
    w.statement(2, 0, {1, 2, 3, 0xFFFFFFFF});
    w.statement(2, 0, {}); // nothing
    Result r = decode(w.build());
    ASSERT_EQ(r.status, 0u);
    // A statement without arguments is its text as it is; %#x keeps its "0x".
    const std::string expected =
        "<01:01:02:03.004> zero %d %%\none -2\ntwo 0x1000 0xab\nthree 1 2 3\nfour 1234\n"
        "0x10x1 0x20x1 0x2 0x3 0xFFFFFFFF";
    EXPECT_EQ(r.text, expected);
    // The reported length counts the text without its zero byte.
    EXPECT_EQ(r.length, expected.size());
}

// A status of 1 means refused, and then the buffer must hold no text. Status 0 means the trace was
// decoded within the bounds checked below.
TEST(TraceLibrary, HostileTracesAreRefusedOrDecodedWithinBounds) {
    struct Case {
        const char* name;
        Bytes trace;
        uint32_t status;
    } cases[] = {
        {"empty", {}, 1},
        {"header only in part", Bytes(15, 0x01), 1},
        {"short (10 bytes)", variant("short"), 1},
        {"version 2", variant("version-2"), 1},
        {"strings one past the buffer", variant("strings-over"), 1},
        {"strings fill the buffer", variant("strings-full"), 0},
        {"block length 0xFFFFFFF0", variant("block-huge"), 0},
        {"hostile formats, 33 blocks, tails", lab::extrace::hostileTrace(), 0},
        {"demo", lab::extrace::demoTrace(), 0},
    };
    for (const Case& c : cases) {
        Result r = decode(c.trace);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (r.status != 0) {
            EXPECT_EQ(r.text, "") << c.name;
            continue;
        }
        EXPECT_TRUE(allShown(r.text)) << c.name;
        // Each statement word renders at most one bounded statement and a line end.
        EXPECT_LE(r.text.size(), (c.trace.size() / 4 + 1) * (extrace::kStatementCap + 1)) << c.name;
    }
    // A string table that exactly fills the trace leaves no statements, so the decode succeeds
    // with empty text.
    EXPECT_EQ(decode(variant("strings-full")).text, "");
    Result hostile = decode(lab::extrace::hostileTrace());
    // The hostile formats show up literally in the text; their conversions are never applied.
    EXPECT_NE(hostile.text.find("%n"), std::string::npos) << hostile.text;
    EXPECT_NE(hostile.text.find("%*d"), std::string::npos) << hostile.text;
    EXPECT_NE(hostile.text.find("%99999d"), std::string::npos) << hostile.text;
}

// n is the full text length. A buffer of n + 1 holds the text and its zero byte, and anything
// smaller gets the prefix that fits plus the terminator.
TEST(TraceLibrary, ASmallBufferGetsThePrefixAndTheNeededLength) {
    const Bytes trace = lab::extrace::demoTrace();
    const Result whole = decode(trace);
    ASSERT_EQ(whole.status, 0u);
    const uint32_t n = whole.length;
    ASSERT_GT(n, 40u);
    struct Case {
        uint32_t capacity;
        uint32_t status;
        uint32_t length;
        std::string text;
    } cases[] = {
        {n + 1, 0, n, whole.text}, // the text and its zero byte
        {n, extrace::kStatusBufferTooSmall, n + 1024, whole.text.substr(0, n - 1)}, // no room for the zero
        {40, extrace::kStatusBufferTooSmall, n + 1024, whole.text.substr(0, 39)},
        {1, extrace::kStatusBufferTooSmall, n + 1024, ""},
    };
    for (const Case& c : cases) {
        Result r = decode(trace, c.capacity);
        EXPECT_EQ(r.status, c.status) << c.capacity;
        EXPECT_EQ(r.length, c.length) << c.capacity;
        EXPECT_EQ(r.text, c.text) << c.capacity;
    }
    // Asking with no buffer at all gives the length to allocate.
    uint32_t length = 0;
    // A null buffer with length 0 is the size query: too small, with the length to allocate.
    EXPECT_EQ(bsdScsiDecodeTraceBuffer(trace.data(), uint32_t(trace.size()), nullptr, &length, nullptr),
              extrace::kStatusBufferTooSmall);
    EXPECT_EQ(length, n + 1024);
    // Arguments that name no place for the text.
    length = 16;
    // A null buffer with a nonzero length, or with no length pointer, is an invalid parameter.
    EXPECT_EQ(bsdScsiDecodeTraceBuffer(trace.data(), uint32_t(trace.size()), nullptr, &length, nullptr),
              uint32_t(TESSEL_STATUS_INVALID_PARAMETER));
    EXPECT_EQ(bsdScsiDecodeTraceBuffer(trace.data(), uint32_t(trace.size()), nullptr, nullptr, nullptr),
              uint32_t(TESSEL_STATUS_INVALID_PARAMETER));
}

// A file name is given in place of a buffer. The file must get the same text the buffer decode
// produces, and length is still set.
TEST(TraceLibrary, DecodesIntoAFile) {
    veldtest::TempDir dir;
    const Bytes trace = lab::extrace::demoTrace();
    uint32_t length = 0;
    ASSERT_EQ(bsdScsiDecodeTraceBuffer(trace.data(), uint32_t(trace.size()), nullptr, &length,
                                       dir.file("t.txt").c_str()),
              0u);
    EXPECT_EQ(veldtest::readFile(dir.file("t.txt")), decode(trace).text);
    EXPECT_EQ(length, decode(trace).length);
    // A path inside a directory that does not exist fails to open and gives kStatusFileOpen.
    EXPECT_EQ(bsdScsiDecodeTraceBuffer(trace.data(), uint32_t(trace.size()), nullptr, &length,
                                       dir.file("missing/t.txt").c_str()),
              extrace::kStatusFileOpen);
}

// Formats a raw health log into a 64 KiB buffer, expects status 0, and returns exactly the length
// reported.
std::string formatEntries(const Bytes& log) {
    std::vector<char> buffer(1 << 16);
    uint32_t length = uint32_t(buffer.size());
    EXPECT_EQ(bsdScsiFormatHealthLogs(log.data(), uint32_t(log.size()), buffer.data(), &length, nullptr), 0u);
    return std::string(buffer.data(), length);
}

TEST(HealthLibrary, EntriesAreDecodedUpToTheEndOrTheLastWholeEntry) {
    const std::string good = formatEntries(lab::extrace::healthLog(false));
    EXPECT_EQ(good.substr(0, good.find("Log Specific Data")),
              "Timestamp           : 0x00000002 : 0x00001000 \nLog Sequence        : 0x0001\n"
              "Log Entry Qualifier : 0x0001\nLog Code            : 0x10000001\nLocale              : 0x0409\n"
              "Argument Type       : 0x02\nLog Class           : 0x05\n");
    EXPECT_NE(good.find("Log Specific Data   : 0x41204243 CBA\n"), std::string::npos) << good;
    EXPECT_NE(good.find("                    : 0x0000001f \n"), std::string::npos) << good;
    // Three entries, then the end entry.
    size_t dashes = 0;
    // Each search resumes 50 characters past the last match, so one run of dashes counts once.
    for (size_t at = good.find("----"); at != std::string::npos; at = good.find("----\n", at + 50))
        ++dashes;
    EXPECT_EQ(dashes, 3u);
    EXPECT_EQ(good.find("0x0004"), std::string::npos);

    // No end entry and a 40-byte fragment: three entries, the fragment is not one.
    const Bytes hostile = lab::extrace::healthLog(true);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[hostile.size()]);
    memcpy(exact.get(), hostile.data(), hostile.size());
    std::vector<char> buffer(1 << 16);
    uint32_t length = uint32_t(buffer.size());
    ASSERT_EQ(bsdScsiFormatHealthLogs(exact.get(), uint32_t(hostile.size()), buffer.data(), &length, nullptr),
              0u);
    EXPECT_EQ(std::string(buffer.data(), length), good);

    // Fewer than 64 bytes: nothing.
    length = uint32_t(buffer.size());
    // With fewer than 64 bytes, the decoder reports success and a length of 0.
    ASSERT_EQ(bsdScsiFormatHealthLogs(exact.get(), 63, buffer.data(), &length, nullptr), 0u);
    EXPECT_EQ(length, 0u);
}

TEST(HealthLibrary, FirmwareTextIsShownPrintable) {
    const Bytes text = lab::extrace::healthText(true);
    std::vector<char> buffer(4096);
    uint32_t length = uint32_t(buffer.size());
    ASSERT_EQ(
        bsdScsiFormatDecodedHealthLogs(text.data(), uint32_t(text.size()), buffer.data(), &length, nullptr),
        0u);
    const std::string shown(buffer.data(), length);
    // The shown text is one byte longer than the firmware text: a line end is added at the end.
    EXPECT_EQ(shown.size(), text.size() + 1);
    EXPECT_TRUE(allShown(shown));
    // Escape, nul, high and carriage-return bytes each show as a single '.'.
    EXPECT_NE(shown.find("esc .[2J.]0;title. nul . high .. cr.\n\n"), std::string::npos) << shown;
}

// ---------------------------------------------------------------------------
// Against lab expanders
// ---------------------------------------------------------------------------

constexpr uint32_t kLog1 = 0x80000, kLog2 = 0xC0000, kLogSize = 0x40000;

// Like the shell fixture, but it calls the library entry points directly with the discovered
// record and selects nothing in the shell.
class TraceLibraryLab : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* lab = getenv("TESSEL_LAB"))
            savedLab_ = lab;
    }
    void TearDown() override {
        TesselExit();
        if (!savedLab_.empty())
            setenv("TESSEL_LAB", savedLab_.c_str(), 1);
        else
            unsetenv("TESSEL_LAB");
    }
    // A lab of one expander; `prepare` may change its flash before the library opens it.
    void start(const std::string& family, const std::string& componentId,
               void (*prepare)(std::string& flash) = nullptr) {
        // One expander of the given family and component id. The prepare step rewrites flash.bin
        // before TesselInitialize, so discovery sees the changed flash.
        std::string text = R"({"format": 1, "devices": [{"name": "t", "type": "expander",
            "reach": {"scsi": {"sg": 1, "adapter": "0000:3b:00.0"}}, "family": ")" +
                           family + R"(", "component-id": ")" + componentId +
                           R"(", "revision": 1, "sas-address": "0x500605b0000272bf"}]})";
        lab::LabSpec spec;
        std::string error;
        ASSERT_TRUE(lab::parseLabJson(text, "lab.json", &spec, &error)) << error;
        ASSERT_TRUE(lab::initLabState(labDir(), spec, &error)) << error;
        ASSERT_TRUE(lab::saveLabSpec(labDir(), spec, &error)) << error;
        if (prepare != nullptr) {
            std::string flash = veldtest::readFile(labDir() + "/t/flash.bin");
            prepare(flash);
            veldtest::writeFile(labDir() + "/t/flash.bin", flash);
        }
        setenv("TESSEL_LAB", labDir().c_str(), 1);
        ASSERT_EQ(TesselInitialize(), 0u);
        ASSERT_EQ(TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr), 0u);
        ASSERT_EQ(TesselGetDeviceInfo(0, sizeof record_, &record_), 0u);
    }
    std::string labDir() const { return dir_.file("lab"); }
    // With a folder, no buffer is passed and the output goes into that folder. The text is filled
    // in only on success with no folder.
    Result health(uint32_t form, const char* folder = nullptr) {
        std::vector<char> buffer(1 << 16);
        Result r;
        r.length = uint32_t(buffer.size());
        r.status = bsdScsiGetHealthLogs(&record_, folder == nullptr ? buffer.data() : nullptr, &r.length,
                                        form, folder);
        if (r.status == 0 && folder == nullptr)
            r.text.assign(buffer.data(), r.length);
        return r;
    }
    // The log text of the entries of a log region as the lab wrote it.
    static std::string regionEntries(const std::string& flash, uint32_t offset) {
        // Skips the region's first 64 bytes, its header, and formats the rest, which is what the
        // library must return for that region.
        Bytes b(flash.begin() + offset + 64, flash.begin() + offset + kLogSize);
        return formatEntries(b);
    }

    veldtest::TempDir dir_;
    std::string savedLab_;
    TesselDeviceInfo record_{};
};

const char* kVesko = "0x233";
const char* kTolvan = "0x246";

// The fetched trace must decode exactly as the lab's demo trace does locally.
TEST_F(TraceLibraryLab, TraceIsFetchedAndDecodedIntoTheBufferOrTheFolder) {
    start("vesko", kVesko);
    const Result expected = decode(lab::extrace::demoTrace());
    std::vector<char> buffer(1 << 16);
    uint32_t length = uint32_t(buffer.size());
    ASSERT_EQ(etiGetTraceBuffer(&record_, buffer.data(), &length, nullptr), 0u);
    EXPECT_EQ(std::string(buffer.data(), length), expected.text);

    length = 0;
    // With a folder the text goes to tracebuffer.txt inside it, and a folder that does not exist
    // gives kStatusFileOpen.
    ASSERT_EQ(etiGetTraceBuffer(&record_, nullptr, &length, dir_.path().c_str()), 0u);
    EXPECT_EQ(veldtest::readFile(dir_.file("tracebuffer.txt")), expected.text);
    EXPECT_EQ(etiGetTraceBuffer(&record_, nullptr, &length, dir_.file("none").c_str()),
              extrace::kStatusFileOpen);

    Bytes trace;
    // The upload returns the raw trace bytes, undecoded.
    ASSERT_EQ(bsdScsiUploadTraceBuffer(&record_, &trace), 0u);
    EXPECT_EQ(trace, lab::extrace::demoTrace());
}

TEST_F(TraceLibraryLab, HealthLogsInEveryForm) {
    start("vesko", kVesko);
    const std::string flash = veldtest::readFile(labDir() + "/t/flash.bin");
    Result r = health(extrace::kHealthDecoded);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.text, formatEntries(lab::extrace::healthLog(false)));

    r = health(extrace::kHealthText);
    ASSERT_EQ(r.status, 0u);
    const Bytes text = lab::extrace::healthText(false);
    EXPECT_EQ(r.text, std::string(text.begin(), text.end()) + "\n");

    // Region 7 is the current one; its header is not decoded as an entry.
    r = health(extrace::kHealthRegion);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.text, regionEntries(flash, kLog2));
    EXPECT_EQ(r.text.find("Timestamp           : 0x00000000 : 0xbbc0ffee"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("Log Sequence        : 0x0021\n"), std::string::npos) << r.text;

    ASSERT_EQ(health(extrace::kHealthRegion, dir_.path().c_str()).status, 0u);
    EXPECT_EQ(veldtest::readFile(dir_.file("healthlog.txt")), regionEntries(flash, kLog2));

    // Forms 4 and 0 are both refused as invalid parameters.
    EXPECT_EQ(health(4).status, uint32_t(TESSEL_STATUS_INVALID_PARAMETER));
    EXPECT_EQ(health(0).status, uint32_t(TESSEL_STATUS_INVALID_PARAMETER));
}

TEST_F(TraceLibraryLab, OnTheSerialPortTheBinaryLogIsTheCurrentRegion) {
    start("pym", "0x238");
    const std::string flash = veldtest::readFile(labDir() + "/t/flash.bin");
    // The record as a caller holding a serial-port device passes it.
    record_.handleType = TESSEL_HANDLE_TYPE_SDB;
    Result r = health(extrace::kHealthDecoded);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.text, regionEntries(flash, kLog2));
    EXPECT_EQ(health(extrace::kHealthText).status, uint32_t(TESSEL_STATUS_NOT_AVAILABLE));
}

// Little-endian 32-bit store into the flash image, like put32.
void putWord(std::string& flash, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        flash[at + i] = char(uint8_t(v >> (8 * i)));
}

// Word 0 of a region is its signature and word 4 its current mark. Region 6 at kLog1 gets an older
// signed log and a mark of 1, and region 7's mark is cleared, so region 6 must be chosen.
TEST_F(TraceLibraryLab, TheCurrentRegionIsTheFirstSignedAndMarkedOne) {
    // Region 6 signed and current, region 7 signed but no longer current.
    start("vesko", kVesko, [](std::string& flash) {
        const Bytes older = lab::extrace::logRegion(false, kLogSize);
        flash.replace(kLog1, kLogSize, std::string(older.begin(), older.end()));
        putWord(flash, kLog1 + 4, 1);
        putWord(flash, kLog2 + 4, 0);
    });
    const std::string flash = veldtest::readFile(labDir() + "/t/flash.bin");
    Result r = health(extrace::kHealthRegion);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.text, regionEntries(flash, kLog1));
    EXPECT_NE(r.text.find("Log Sequence        : 0x0011\n"), std::string::npos) << r.text;
}

// Region 6 is marked current but its signature word is overwritten, and region 7 is signed but
// unmarked. Both the region form and the memory-read upload must report no log region, and the
// upload leaves out empty.
TEST_F(TraceLibraryLab, NoCurrentRegionIsReported) {
    // Region 6 marked current but without the signature; region 7 signed, not current.
    start("vesko", kVesko, [](std::string& flash) {
        putWord(flash, kLog1, 0x12345678);
        putWord(flash, kLog1 + 4, 1);
        putWord(flash, kLog2 + 4, 0);
    });
    EXPECT_EQ(health(extrace::kHealthRegion).status, extrace::kStatusNoLogRegion);
    Bytes out;
    EXPECT_EQ(bsdScsiUploadLogsRegionMemoryRead(&record_, &out), extrace::kStatusNoLogRegion);
    EXPECT_TRUE(out.empty());
}

// Tolvan lists region 7 in its flash table at 0x60000000 + kLog2 with size kLogSize. The memory
// read fills in the region it used and returns that region past its 64-byte header.
TEST_F(TraceLibraryLab, TolvanRegionsAreReadAtTheirFlashTableAddress) {
    start("tolvan", kTolvan);
    const std::string flash = veldtest::readFile(labDir() + "/t/flash.bin");
    std::vector<extrace::LogRegion> table;
    ASSERT_EQ(bsdScsiReadFlashTable(&record_, &table), 0u);
    bool found = false;
    for (const extrace::LogRegion& region : table)
        if (region.regionId == 7) {
            EXPECT_EQ(region.address, 0x60000000u + kLog2);
            EXPECT_EQ(region.size, kLogSize);
            found = true;
        }
    EXPECT_TRUE(found);
    extrace::LogRegion region;
    Bytes out;
    ASSERT_EQ(bsdScsiUploadLogsRegionMemoryRead(&record_, &out, &region), 0u);
    EXPECT_EQ(region.regionId, 7);
    EXPECT_EQ(out, Bytes(flash.begin() + kLog2 + 64, flash.begin() + kLog2 + kLogSize));
}

} // namespace
