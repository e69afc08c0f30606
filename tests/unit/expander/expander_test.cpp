// The expander module: image checks against images the lab's own builders
// make (each check refusing its corruption), the bounded chained walk, the
// ECC form, the region validator, the flash table and the running-version
// choice; and the shell's buffer protocol against the lab's expanders
// (chunking, erase, pages, console sequence numbers and endings).
#include "cli/device.h"
#include "cli/output.h"
#include "fwsvc/image/image.h"
#include "fwsvc/proto/buffer.h"
#include "lab/lab.h"
#include "lab/models/expander_image.h"
#include "lab/models/scsi_node.h"

#include "tests/support/run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Stores v little-endian at b[at..at+3]; for example, v = 0x1002 at 56 gives bytes 02 10 00 00 at
// 56..59. There is no bounds check, so the caller keeps at + 4 within b.
void put32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// Runs f while gtest captures stdout, and returns only what f printed to stdout. The tests compare
// that text with the exact lines a command would show.
template <class F> std::string captured(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// A 0x4000-byte image with version 0x04020100 and three chained images of types 1, 3 and 4 (0x400,
// 0x200 and 0x100 bytes). The chained-walk test depends on these sizes when it expects type 4 at
// 0x2600.
std::vector<uint8_t> goodImage() {
    lab::eximg::ImageSpec spec;
    spec.size = 0x4000;
    spec.version = 0x04020100;
    spec.chain = {{1, 0x400, 0}, {3, 0x200, 0}, {4, 0x100, 0xFFFFFFFF}};
    return lab::eximg::buildImage(spec);
}

// --------------------------------------------------------------------------
// Images
// --------------------------------------------------------------------------

TEST(ExpanderImage, EachCheckRefusesItsCorruption) {
    // One corruption and the exact lines each validator's report prints for it. An empty vesko
    // string marks the case as valid, and then both validators must return 0 and print nothing.
    struct Case {
        const char* what;
        void (*corrupt)(std::vector<uint8_t>&);
        const char* vesko;  // error lines of the Vesko/Pym validator
        const char* tolvan; // and of the Tolvan one
    } cases[] = {
        {"valid", [](std::vector<uint8_t>&) {}, "", ""},
        {"one byte short", [](std::vector<uint8_t>& b) { b.pop_back(); },
         "ERROR: Invalid firmware or firmware size in the header.\n",
         "ERROR: Invalid firmware or firmware size in the header.\n"},
        {"signature word 2", [](std::vector<uint8_t>& b) { b[9] ^= 1; },
         "ERROR: Invalid firmware header. Firmware does not have valid signature.\n",
         "ERROR: Invalid firmware header. Firmware does not have valid signature.\n"},
        {"payload byte", [](std::vector<uint8_t>& b) { b[0x200] ^= 0x10; },
         "ERROR: Invalid firmware image. Firmware does not have valid checksum.\nERROR: Invalid image "
         "checksum.\n",
         "ERROR: Invalid firmware image. Firmware does not have valid checksum.\n"},
        {"size 0x1002 with a zero sum",
         [](std::vector<uint8_t>& b) {
             // Writes a size field of 0x1002, which is not a multiple of 4, then re-seals the
             // checksum over 0x1000 bytes so the sum still comes out zero. The alignment check
             // then fires; Tolvan names the size in hex without "0x", and Vesko adds its checksum
             // line.
             put32(b, 56, 0x1002);
             lab::eximg::sealChecksum(b, 0x1000);
         },
         "ERROR: Invalid firmware image. Firmware is not dword aligned.\nERROR: Invalid image checksum.\n",
         "ERROR: Invalid firmware image. Image size (1002) is not dword aligned.\n"},
        {"size field 0", [](std::vector<uint8_t>& b) { put32(b, 56, 0); },
         "ERROR: Invalid firmware or firmware size. Unable to validate the firmware.\n",
         "ERROR: Invalid firmware or firmware size. Unable to validate the firmware.\n"},
        {"size field below a header", [](std::vector<uint8_t>& b) { put32(b, 56, 80); },
         "ERROR: Invalid firmware or firmware size. Unable to validate the firmware.\n",
         "ERROR: Invalid firmware or firmware size. Unable to validate the firmware.\n"},
        {"shorter than a header", [](std::vector<uint8_t>& b) { b.resize(60); },
         "ERROR: Invalid firmware or firmware size. Unable to validate the firmware.\n",
         "ERROR: Invalid firmware or firmware size. Unable to validate the firmware.\n"},
    };
    // Each case starts from a fresh image, so one corruption never carries into the next.
    for (const Case& c : cases) {
        std::vector<uint8_t> image = goodImage();
        c.corrupt(image);
        int vesko = 0, tolvan = 0;
        // The checks print nothing; their lines as the command prints them.
        std::string outV = captured([&] {
            // report turns the validator's result into a 0 or 1 return and prints its lines
            // through g_out, which the capture collects.
            vesko = imgcheck::report(eximage::vskiFwImgValidate(image.data(), uint32_t(image.size())), g_out);
        });
        std::string outT = captured([&] {
            tolvan =
                imgcheck::report(eximage::tolvaniFwImgValidate(image.data(), uint32_t(image.size())), g_out);
        });
        // A valid case must give 0 from both validators; any corruption must give 1.
        bool valid = std::string(c.vesko).empty();
        EXPECT_EQ(vesko, valid ? 0 : 1) << c.what;
        EXPECT_EQ(tolvan, valid ? 0 : 1) << c.what;
        EXPECT_EQ(outV, c.vesko) << c.what;
        EXPECT_EQ(outT, c.tolvan) << c.what;
    }
}

// The walk follows an offset word at byte 76 of each header, relative to that header. The first
// chained header is at 0x2000, the next at 0x2400, and type 4 at 0x2000 + 0x400 + 0x200 = 0x2600.
TEST(ExpanderImage, ChainedWalkFindsTypesAndStopsOnHostileOffsets) {
    std::vector<uint8_t> image = goodImage();
    uint32_t at = 0;
    // With the unchanged image, the walk must report chained images and find type 4.
    EXPECT_TRUE(eximage::vskiFwImgHasChainedImages(image.data(), uint32_t(image.size())));
    ASSERT_EQ(eximage::vskiFwImgGetConcatenatedImageByImageType(image.data(), uint32_t(image.size()), 4, &at),
              0);
    EXPECT_EQ(at, 0x2000u + 0x400 + 0x200);
    // No chained image has type 5, so the Tolvan walk returns 1.
    EXPECT_EQ(
        eximage::tolvaniFwImgGetConcatenatedImageByImageType(image.data(), uint32_t(image.size()), 5, &at),
        1);

    // A cycle: the second chained header points back at the first.
    std::vector<uint8_t> cyclic = image;
    // The relative offset of the header at 0x2400 becomes 0u - 0x400, which wraps so that 0x2400
    // plus it lands on 0x2000. The walk must then return 1 instead of cycling forever.
    put32(cyclic, 0x2400 + 76, uint32_t(0u - 0x400));
    EXPECT_EQ(
        eximage::vskiFwImgGetConcatenatedImageByImageType(cyclic.data(), uint32_t(cyclic.size()), 4, &at), 1);
    // A first offset that leaves no room for a header.
    std::vector<uint8_t> tail = image;
    // Leaves only 10 bytes after the first chained header's start, fewer than a header needs, so
    // even type 1 is not found.
    put32(tail, 76, uint32_t(tail.size() - 10));
    EXPECT_EQ(eximage::vskiFwImgGetConcatenatedImageByImageType(tail.data(), uint32_t(tail.size()), 1, &at),
              1);
    // An offset near 2^32, whose sum with any header length overflows 32 bits, must be refused
    // rather than wrapped to a small address.
    put32(tail, 76, 0xFFFFFFF0);
    EXPECT_EQ(eximage::vskiFwImgGetConcatenatedImageByImageType(tail.data(), uint32_t(tail.size()), 1, &at),
              1);
}

// eccForm builds the lab's ECC layout of a good image, and eccPlainForm must recover it byte for
// byte. The plain image itself is not accepted as an ECC form.
TEST(ExpanderImage, EccImageValidatesAsItsEvenBytes) {
    std::vector<uint8_t> plain = goodImage();
    std::vector<uint8_t> ecc = lab::eximg::eccForm(plain);
    std::vector<uint8_t> back;
    ASSERT_TRUE(eximage::eccPlainForm(ecc.data(), uint32_t(ecc.size()), &back));
    EXPECT_EQ(back, plain);
    // The recovered plain bytes pass the full Vesko validation.
    EXPECT_EQ(eximage::vskiFwImgValidate(back.data(), uint32_t(back.size())).result(), 0);
    EXPECT_FALSE(eximage::eccPlainForm(plain.data(), uint32_t(plain.size()), &back));
}

// The region has a 16-byte header. The first record, with 8 data bytes, ends at byte 16 + 14, so
// the byte at 16 + 7 lies inside it and breaks its check.
TEST(ExpanderImage, ConfigurationRegionValidator) {
    using lab::eximg::Record;
    std::vector<uint8_t> good =
        lab::eximg::buildConfigRegion({{1, {1, 2, 3, 4, 5, 6, 7, 8}}, {2, {9, 9}}}, 0x100);
    EXPECT_EQ(eximage::configRegionValidate(good.data(), uint32_t(good.size())), 0);
    // Fully erased flash (all 0xFF) holds no valid region.
    std::vector<uint8_t> erased(0x100, 0xFF);
    EXPECT_EQ(eximage::configRegionValidate(erased.data(), uint32_t(erased.size())), 1);
    std::vector<uint8_t> bad = good;
    bad[16 + 7] ^= 1; // a byte of the first record
    EXPECT_EQ(eximage::configRegionValidate(bad.data(), uint32_t(bad.size())), 1);
    // A record running past the end after one good record: valid; with none: invalid.
    std::vector<uint8_t> cut(good.begin(), good.begin() + 16 + 14 + 5);
    EXPECT_EQ(eximage::configRegionValidate(cut.data(), uint32_t(cut.size())), 0);
    // Cutting at 16 + 8 ends inside the first record, so no whole record is left and the region is
    // invalid.
    std::vector<uint8_t> none(good.begin(), good.begin() + 16 + 8);
    EXPECT_EQ(eximage::configRegionValidate(none.data(), uint32_t(none.size())), 1);
}

// The table is placed at 0x100 inside a zeroed 0x200-byte buffer. The parser is given the buffer
// and the table's offset, and must check both that the table fits and its entry count.
TEST(ExpanderImage, FlashTableCountAndPlaceAreChecked) {
    std::vector<lab::eximg::Region> regions = {{0, 0, 0x40000, 0}, {1, 0, 0x100000, 0x100000}};
    std::vector<uint8_t> data(0x200, 0);
    std::vector<uint8_t> table = lab::eximg::buildFlashTable(regions);
    memcpy(data.data() + 0x100, table.data(), table.size());
    std::vector<eximage::FlashEntry> entries;
    uint16_t version = 0;
    // version and entries are output parameters. The second region's id and offset (1, 0x100000)
    // must come back as built.
    ASSERT_TRUE(eximage::parseFlashTable(data.data(), uint32_t(data.size()), 0x100, &version, &entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].regionId, 1);
    EXPECT_EQ(entries[1].offset, 0x100000u);
    // At 0x1F8 only 8 bytes remain before the buffer ends, so the table cannot fit and the parse
    // fails.
    EXPECT_FALSE(eximage::parseFlashTable(data.data(), uint32_t(data.size()), 0x1F8, &version, &entries));
    // 0xFFFFFFFE plus any table length overflows 32 bits, so this offset must be refused instead
    // of wrapping.
    EXPECT_FALSE(
        eximage::parseFlashTable(data.data(), uint32_t(data.size()), 0xFFFFFFFE, &version, &entries));
    // Byte 2 of the table is the entry count; a count of 17 is refused.
    data[0x102] = 17;
    EXPECT_FALSE(eximage::parseFlashTable(data.data(), uint32_t(data.size()), 0x100, &version, &entries));
    // A count of 0 is refused as well.
    data[0x102] = 0;
    EXPECT_FALSE(eximage::parseFlashTable(data.data(), uint32_t(data.size()), 0x100, &version, &entries));
    // Region id 10 has a name, and id 11 falls back to "Unknown".
    EXPECT_STREQ(eximage::regionName(10), "Core Dump");
    EXPECT_STREQ(eximage::regionName(11), "Unknown");
}

TEST(ExpanderImage, VeskoRunningVersionFollowsTheCopiesAndTheirSequence) {
    // An 84-byte copy header with the version at 36, the sequence at 28 and the size at 56.
    // "erased" sets words 0, 24 and 36 to all ones, as erased flash reads. "sizeOnes" sets the
    // size to all ones separately, so the tests can tell the two apart.
    auto header = [](uint32_t version, uint32_t sequence, bool erased, bool sizeOnes) {
        std::vector<uint8_t> h(84, 0);
        put32(h, 36, version);
        put32(h, 28, sequence);
        put32(h, 56, sizeOnes ? 0xFFFFFFFF : 0x10000);
        if (erased) {
            put32(h, 0, 0xFFFFFFFF);
            put32(h, 24, 0xFFFFFFFF);
            put32(h, 36, 0xFFFFFFFF);
        }
        return h;
    };
    // The bootloader header carries version 0xB, which is returned only when neither copy is
    // usable.
    std::vector<uint8_t> boot = header(0xB, 0, false, false);
    // Each case gives two copies and the expected version and message. In the second case copy 1
    // is erased but keeps size 0x10000, so it is still taken as active and its version reads
    // 0xFFFFFFFF. Only when both sizes are all ones does the bootloader's 0xB come back.
    struct Case {
        std::vector<uint8_t> c1, c2;
        uint32_t version;
        const char* message;
    } cases[] = {
        {header(1, 5, false, false), header(2, 5, true, true), 1, "Firmware Active"},
        {header(1, 5, true, false), header(2, 5, true, true), 0xFFFFFFFF, "Firmware Active"},
        {header(1, 5, true, true), header(2, 5, true, true), 0xB, "Bootloader firmware"},
        {header(1, 5, true, true), header(2, 5, false, false), 2, "Firmware Backup"},
        {header(1, 5, false, false), header(2, 5, false, false), 2, "Fast Boot Firmware Backup"},
        {header(1, 0xFFFFFFFF, false, false), header(2, 5, false, false), 1, "Mix Active Firmware"},
        {header(1, 4, false, false), header(2, 5, false, false), 2, "Fallback Backup Firmware"},
    };
    // With two good copies, equal sequences (5 and 5) select copy 2 as "Fast Boot". A copy-1
    // sequence of 0xFFFFFFFF selects copy 1 as "Mix Active", and 4 against 5 selects copy 2 as
    // "Fallback".
    for (const Case& c : cases) {
        // The function sets message through this pointer; starting from nullptr means a case that
        // leaves it unset fails the string comparison.
        const char* message = nullptr;
        EXPECT_EQ(eximage::veskoRunningVersion(boot.data(), c.c1.data(), c.c2.data(), &message), c.version)
            << c.message;
        EXPECT_STREQ(message, c.message);
    }
}

// --------------------------------------------------------------------------
// The shell's buffer protocol against the lab
// --------------------------------------------------------------------------

class ExpanderLab : public ::testing::Test {
  protected:
    // Saves any TESSEL_LAB already set so TearDown can put it back, and clears the shell's output
    // state before each test.
    void SetUp() override {
        if (const char* lab = getenv("TESSEL_LAB"))
            savedLab_ = lab;
        cliOutputReset();
    }
    // Clears the shell's selection first, because it points at this fixture's entry_, which goes
    // away with the fixture. The library is then shut down and the environment variable restored.
    void TearDown() override {
        cliSetSelectedDevice(nullptr);
        TesselExit();
        if (!savedLab_.empty())
            setenv("TESSEL_LAB", savedLab_.c_str(), 1);
        else
            unsetenv("TESSEL_LAB");
    }
    // Writes a one-expander Tolvan lab (component 0x246, firmware 0x04020100) into a temporary
    // directory and points TESSEL_LAB at it. It then initializes and discovers through the library
    // and selects device 0 in the shell. fields is spliced into the device object; faults is a
    // comma-separated list of JSON objects.
    void start(const std::string& faults = "", const std::string& fields = "") {
        std::string text = R"({"format": 1, "devices": [{"name": "t", "type": "expander",
            "reach": {"scsi": {"sg": 1, "adapter": "0000:3b:00.0"}}, "family": "tolvan", "component-id": "0x246",
            "revision": 1, "sas-address": "0x500605b0000272bf", "firmware-version": "0x04020100")" +
                           fields;
        if (!faults.empty())
            text += ", \"faults\": [" + faults + "]";
        text += "}]}";
        lab::LabSpec spec;
        std::string error;
        // A failing ASSERT here returns only from start; the test body then goes on with no device
        // selected.
        ASSERT_TRUE(lab::parseLabJson(text, "lab.json", &spec, &error)) << error;
        ASSERT_TRUE(lab::initLabState(labDir(), spec, &error)) << error;
        ASSERT_TRUE(lab::saveLabSpec(labDir(), spec, &error)) << error;
        setenv("TESSEL_LAB", labDir().c_str(), 1);
        ASSERT_EQ(TesselInitialize(), 0u);
        ASSERT_EQ(TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr), 0u);
        ASSERT_EQ(TesselGetDeviceInfo(0, sizeof record_, &record_), 0u);
        // Both record pointers refer to the one record read from discovery, and the family is set
        // to match the lab's "tolvan" device.
        entry_.record = &record_;
        entry_.recordSecond = &record_;
        entry_.family = TESSEL_FAMILY_TOLVAN;
        cliSetSelectedDevice(&entry_);
    }
    std::string labDir() const { return dir_.file("lab"); }
    // Reads node t's SCSI counters from the lab directory and returns the command count. Tests
    // take the difference before and after a call to count the commands it sent.
    uint64_t commands() {
        uint64_t c[lab::scsi::kNodeCounters] = {};
        std::string error;
        EXPECT_TRUE(lab::readScsiCounters(labDir() + "/t", c, &error)) << error;
        return c[lab::scsi::kCommands];
    }
    // Returns the 32-bit word at index from the lab's console.bin in host byte order. The tests
    // read word 1 as the last sequence number used, and word 0 as 3 after three runs.
    uint32_t consoleWord(unsigned index) {
        std::string c = veldtest::readFile(labDir() + "/t/console.bin");
        uint32_t v = 0;
        memcpy(&v, c.data() + 4 * index, 4);
        return v;
    }

    veldtest::TempDir dir_;
    std::string savedLab_;
    TesselDeviceInfo record_{};
    DeviceListEntry entry_{};
};

// For each case the expected command count is 1 plus the number of chunks. For example, 0x100000
// in 0x30000 chunks is five whole chunks plus a 0x10000 tail, so 1 + 6. A chunk of 0 leaves the
// shell's own chunk size.
TEST_F(ExpanderLab, RegionsAreReadWithTheShellsChunksAndErased) {
    start();
    std::string flash = veldtest::readFile(labDir() + "/t/flash.bin");
    struct Case {
        uint8_t buffer;
        uint32_t chunk, offset, size, commands;
    } cases[] = {
        {0x81, 0, 0x100000, 0x100000, 1 + 4},       // 256 KiB chunks
        {0xE0, 0, 0, 0x40000, 1 + 1},               // a size equal to one chunk is one command
        {0xE3, 0, 0x40000, 0x10000, 1 + 1},         // the manufacturing chunk
        {0x81, 0x30000, 0x100000, 0x100000, 1 + 6}, // five whole chunks and a short one
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> region;
        uint64_t before = commands();
        // The region read back must equal flash.bin at the region's offset: 0x81 at 0x100000, 0xE0
        // at 0, 0xE3 at 0x40000.
        ASSERT_EQ(exproto::readRegion(cliSelectedDevice(), c.buffer, &region, c.chunk), 0);
        EXPECT_EQ(commands() - before, c.commands) << int(c.buffer);
        ASSERT_EQ(region.size(), c.size);
        EXPECT_EQ(memcmp(region.data(), flash.data() + c.offset, c.size), 0);
    }
    // Erasing buffer 0x82 must leave its 1 MiB at 0x200000 in flash.bin all 0xFF; the file is
    // re-read after the erase.
    ASSERT_EQ(exproto::eraseRegion(cliSelectedDevice(), 0x82), 0);
    flash = veldtest::readFile(labDir() + "/t/flash.bin");
    EXPECT_EQ(flash.substr(0x200000, 0x100000), std::string(0x100000, '\xFF'));
    // Buffer 0x9F fails on its first read, and the error names offset 0 in hex without "0x".
    std::string out = captured([] {
        std::vector<uint8_t> r;
        EXPECT_EQ(exproto::readRegion(cliSelectedDevice(), 0x9F, &r), 1);
    });
    EXPECT_EQ(out, "ERROR: Unable to read the region offset '0'.\n");
}

// The lab device is given ECC flash, and Tolvan shows image regions at half size: 0x81 shows
// 0x80000 against the 0x100000 read in the plain lab.
TEST_F(ExpanderLab, TolvanOnEccFlashShowsHalfTheImageRegionSizes) {
    start("", ", \"ecc\": true");
    struct Case {
        uint8_t buffer;
        uint32_t shown;
    } cases[] = {{0xE1, 0x80000}, {0x81, 0x80000}, {0x82, 0x80000},
                 {0xE0, 0x20000}, {0xE3, 0x10000}, {0x83, 0x10000}};
    for (const Case& c : cases) {
        uint32_t size = 0;
        ASSERT_EQ(exproto::shownRegionSize(cliSelectedDevice(), c.buffer, &size), 0);
        EXPECT_EQ(size, c.shown) << int(c.buffer);
    }
    // Only the entry's family changes and the lab stays on ECC flash. Vesko gen3 shows 0xE1 at the
    // full 0x100000.
    entry_.family = TESSEL_FAMILY_VESKO_GEN3; // other families never halve
    uint32_t size = 0;
    ASSERT_EQ(exproto::shownRegionSize(cliSelectedDevice(), 0xE1, &size), 0);
    EXPECT_EQ(size, 0x100000u);
}

// A 0x10000-byte manufacturing image fits in one chunk, so it takes one command. It lands at flash
// offset 0x40000, where the 0xE3 region was read earlier.
TEST_F(ExpanderLab, ManufacturingWritesWaitAfterEachChunk) {
    start();
    std::vector<uint8_t> data(0x10000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i ^ 0x3C);
    uint64_t before = commands();
    uint64_t t0 = TesselMonotonicNs();
    ASSERT_EQ(exproto::writeRegion(cliSelectedDevice(), exproto::kManufacturing, data.data(),
                                   uint32_t(data.size())),
              0);
    EXPECT_EQ(commands() - before, 1u);
    // The exact equality holds only if the monotonic clock moves by nothing but the shell's waits.
    EXPECT_EQ(TesselMonotonicNs() - t0, 1000ull * 1000000); // an image below 256 KiB: 1 s per chunk
    std::string flash = veldtest::readFile(labDir() + "/t/flash.bin");
    EXPECT_EQ(memcmp(flash.data() + 0x40000, data.data(), data.size()), 0);
    // Other regions do not wait; a region write goes out in 256 KiB chunks.
    std::vector<uint8_t> big(0x50000, 0xA5);
    t0 = TesselMonotonicNs();
    before = commands();
    ASSERT_EQ(exproto::writeRegion(cliSelectedDevice(), 0x82, big.data(), uint32_t(big.size())), 0);
    EXPECT_EQ(commands() - before, 2u);
    EXPECT_EQ(TesselMonotonicNs() - t0, 0u);
}

// The fault fails reads of 0x81 at 0x80000, which is the third 256 KiB chunk. The error names that
// offset, and nothing of the partial read is kept.
TEST_F(ExpanderLab, AFailingChunkNamesItsOffset) {
    start(R"({"name": "fail-read", "args": ["0x81", "0x80000"]})");
    std::vector<uint8_t> region;
    std::string out =
        captured([&] { EXPECT_EQ(exproto::readRegion(cliSelectedDevice(), 0x81, &region), 1); });
    EXPECT_EQ(out, "ERROR: Unable to read the region offset '80000'.\n");
    EXPECT_TRUE(region.empty());
}

// The region-size fault makes the device report 0x1000000 for 0x81. The read is refused after the
// single size query, before any chunk is requested.
TEST_F(ExpanderLab, RegionSizesBeyondTheCdbAreRefused) {
    start(R"({"name": "region-size", "args": ["0x81", "0x1000000"]})");
    std::vector<uint8_t> region;
    uint64_t before = commands();
    std::string out =
        captured([&] { EXPECT_EQ(exproto::readRegion(cliSelectedDevice(), 0x81, &region), 1); });
    EXPECT_EQ(out, "ERROR: The region size '1000000' reported by the device is not supported.\n");
    EXPECT_EQ(commands() - before, 1u);
}

// The first two bytes of a page are its length, little-endian. Page 1 reads back as 4 bytes, and
// the 32-byte page written with length 32 reads back identical.
TEST_F(ExpanderLab, ConfigurationPageOfLengthFourAndAWrite) {
    start();
    std::vector<uint8_t> page;
    ASSERT_EQ(exproto::readConfigPage(cliSelectedDevice(), 0x0001, 0, &page), 0);
    EXPECT_EQ(page, (std::vector<uint8_t>{4, 0, 1, 0}));
    std::vector<uint8_t> fresh(32, 0x5A);
    fresh[0] = 32;
    fresh[1] = 0;
    ASSERT_EQ(exproto::writeConfigPage(cliSelectedDevice(), 0x0002, fresh.data(), 32), 0);
    ASSERT_EQ(exproto::readConfigPage(cliSelectedDevice(), 0x0002, 1, &page), 0);
    EXPECT_EQ(page, fresh);
}

TEST_F(ExpanderLab, ConsoleSequenceNumbersIncreaseAndWrap) {
    start();
    // The session starts at sequence number 0xFFFE and uses the next number on each run.
    exproto::ConsoleSession session(0xFFFE);
    std::string printed;
    std::string out =
        captured([&] { EXPECT_EQ(session.run(cliSelectedDevice(), {"version"}, &printed), 0); });
    EXPECT_EQ(out, "Firmware version 04.02.01.00\n");
    EXPECT_EQ(consoleWord(1), 0xFFFEu);
    EXPECT_EQ(captured([&] { EXPECT_EQ(session.run(cliSelectedDevice(), {"help"}), 0); }).substr(0, 10),
              "Commands:\n");
    // After 0xFFFE and 0xFFFF the third run wraps to 0, so the numbers are 16-bit.
    EXPECT_EQ(consoleWord(1), 0xFFFFu);
    captured([&] { EXPECT_EQ(session.run(cliSelectedDevice(), {"big"}), 0); });
    EXPECT_EQ(consoleWord(1), 0u);
    EXPECT_EQ(consoleWord(0), 3u);
    // 81 characters travel; 82 are refused before anything is sent.
    uint64_t before = commands();
    // An 82-character command fails locally with no SCSI command sent, which is why the counter
    // must not change.
    out = captured([&] { EXPECT_EQ(session.run(cliSelectedDevice(), {std::string(82, 'x')}), 1); });
    EXPECT_EQ(out, "ERROR: Diagnostic CLI command is too long for execution.\n");
    EXPECT_EQ(commands(), before);
    // Two 40-character arguments in one run are accepted.
    captured([&] {
        EXPECT_EQ(session.run(cliSelectedDevice(), {std::string(40, 'a'), std::string(40, 'b')}), 0);
    });
}

TEST_F(ExpanderLab, ConsoleWithoutTheLastFlagEndsAfterThirtyTwoEmptyRecords) {
    // With this fault the device never marks a record as last.
    start(R"({"name": "console-no-last"})");
    exproto::ConsoleSession session;
    uint64_t t0 = TesselMonotonicNs();
    std::string out = captured([&] { EXPECT_EQ(session.run(cliSelectedDevice(), {"version"}), 0); });
    EXPECT_EQ(out, "Firmware version 04.02.01.00\n");
    // The session gives up after 32 empty reads, 100 ms apart on the lab clock: 32 × 100 ms = 3.2
    // s exactly. The output already read is still printed and the run returns 0.
    EXPECT_EQ(TesselMonotonicNs() - t0, 32ull * 100 * 1000000);
}

// With this fault a console record claims more bytes than its buffer holds, and the run fails with
// 1 and the read error.
TEST_F(ExpanderLab, ConsoleRecordLongerThanItsBufferFails) {
    start(R"({"name": "console-length"})");
    exproto::ConsoleSession session;
    std::string out = captured([&] { EXPECT_EQ(session.run(cliSelectedDevice(), {"help"}), 1); });
    EXPECT_EQ(out, "ERROR: Failed to read the buffer from firmware.\n");
}

} // namespace
