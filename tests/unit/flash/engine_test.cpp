// The SPI flash engine end to end against the lab's NOR parts: identification
// of every known part and of SFDP variants, program and read-back of whole
// images, erase ranges with the bytes outside unchanged, unaligned programs,
// and the faults of the parts ending in a message, never a hang.
#include "flash_fixture.h"

#include "switch/flash/report.h"
#include "switch/flash/spi_engine.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace flashtest {
namespace {

// Builds one chip select's JSON entry for a lab switch. `extra` is placed inside the braces, so it
// must begin with ", ". For example, part(1, "0xEF601800") gives {"cs": 1, "part": "0xEF601800"}.
std::string part(unsigned cs, const std::string& id, const std::string& extra = "") {
    return "{\"cs\": " + std::to_string(cs) + ", \"part\": \"" + id + "\"" + extra + "}";
}

// Adds nothing to FlashFixture. Every test here drives the engine through the fixture's session_
// and inspects the lab part through readFlash, writeFlash and stateDir.
class EngineTest : public FlashFixture {};

TEST_F(EngineTest, OneMebibyteImageReadsBackByteForByteOnEveryPartType) {
    // Device "a" has five chip selects (0 to 4) and device "b" has four. Between them they carry
    // every listed part ID plus an SFDP-described part and a "plain" part.
    start({switchJson("a", 4, kOrrin2Base,
                      part(0, "0x0102204D") + ", " + part(1, "0x0102194D") + ", " + part(2, "0x0120184D") +
                          ", " + part(3, "0x9D70189D") + ", " + part(4, "0x9D70199D")),
           switchJson("b", 12, kOrrin2Base,
                      part(0, "0xEF601900") + ", " + part(1, "0xEF601800") + ", " + part(2, "sfdp") + ", " +
                          part(3, "plain"))});
    // The image is 0x100000 bytes and is downloaded at offset 0x100000, so it occupies 0x100000 up
    // to 0x200000 on each part.
    const std::string image = pattern(1 << 20, 1);
    const struct {
        uint32_t device;
        unsigned cs;
        const char* name;
    } targets[] = {{0, 0, "a"}, {0, 1, "a"}, {0, 2, "a"}, {0, 3, "a"}, {0, 4, "a"},
                   {1, 0, "b"}, {1, 1, "b"}, {1, 2, "b"}, {1, 3, "b"}};
    // Each target names a device index for selectDevice and the same device's name for readFlash.
    // The two must agree, or the check reads the wrong lab part.
    for (const auto& t : targets) {
        SCOPED_TRACE(testing::Message() << t.name << " cs " << t.cs);
        selectDevice(t.device);
        captured().clear();
        ASSERT_EQ(ssFlashOpDownload(session_, false, t.cs, reinterpret_cast<const uint8_t*>(image.data()),
                                    0x100000, uint32_t(image.size())),
                  0)
            << captured();
        // Reads 3 MiB so that the erased space on both sides of the image can be checked, not only
        // the image itself.
        const std::string flash = readFlash(t.name, t.cs, 0, 0x300000);
        EXPECT_TRUE(flash.compare(0x100000, image.size(), image) == 0);
        // Passes only if every byte below 0x100000 is still 0xFF and the image's first byte is not
        // 0xFF.
        EXPECT_EQ(flash.find_first_not_of('\xFF'), 0x100000u);
        // Nothing from 0x200000 to the end of the 3 MiB read may have been touched by the
        // download's erase or program steps.
        EXPECT_EQ(flash.find_first_not_of('\xFF', 0x200000), std::string::npos);
        std::string back(image.size(), '\0');
        // The upload goes back through the engine's read path, so this also checks the engine's
        // read against the part's contents.
        ASSERT_EQ(ssFlashOpUpload(session_, t.cs, reinterpret_cast<uint8_t*>(back.data()), 0x100000,
                                  uint32_t(back.size())),
                  0);
        EXPECT_TRUE(back == image);
    }
}

// --------------------------------------------------------------------------
// Identification
// --------------------------------------------------------------------------

TEST_F(EngineTest, IdentifiesEveryKnownPartAndTheSfdpVariants) {
    // Appended inside a part entry, as the `extra` argument of part(), to make the lab part 1 MiB.
    const std::string small = ", \"size\": \"0x100000\"";
    // Splices a variant into the part's "sfdp" object. An empty variant gives the lab's unaltered
    // table.
    auto sfdp = [&](unsigned cs, const std::string& variant) {
        return part(cs, "sfdp", small + ", \"sfdp\": {" + variant + "}");
    };
    // Four devices with five chip selects each. Devices "c" and "d" are all SFDP parts, each with
    // one table field changed.
    start({switchJson("a", 4, kOrrin2Base,
                      part(0, "0x0102204D") + ", " + part(1, "0x0102194D") + ", " + part(2, "0x0120184D") +
                          ", " + part(3, "0x9D70189D") + ", " + part(4, "0x9D70199D")),
           switchJson("b", 12, kOrrin2Base,
                      part(0, "0xEF601900") + ", " + part(1, "0xEF601800") + ", " + sfdp(2, "") + ", " +
                          part(3, "plain", small) + ", " + sfdp(4, "\"headers\": 2")),
           switchJson("c", 20, kOrrin2Base,
                      sfdp(0, "\"signature\": \"bad\"") + ", " + sfdp(1, "\"bfpt-dwords\": 10") + ", " +
                          sfdp(2, "\"page-n\": 0") + ", " + sfdp(3, "\"page-n\": 9") + ", " +
                          sfdp(4, "\"density\": \"0x80000017\"")),
           switchJson("d", 28, kOrrin2Base,
                      sfdp(0, "\"density\": \"0x80000002\"") + ", " + sfdp(1, "\"erase-d8-n\": 18") + ", " +
                          sfdp(2, "\"bfpt-dwords\": 9") + ", " + sfdp(3, "\"density\": \"0x80000023\"") +
                          ", " + sfdp(4, "\"page-n\": 15"))});
    // One expected identification per device and chip select. Both `size` and `eraseUnit` are in
    // bytes.
    struct Want {
        uint32_t device, cs, id, size, page, eraseUnit;
        bool generic; // the "without knowing flash size" warning
    } wants[] = {
        {0, 0, 0x0102204D, 64u << 20, 512, 0x40000, false},
        {0, 1, 0x0102194D, 32u << 20, 256, 0x40000, false},
        {0, 2, 0x0120184D, 16u << 20, 256, 0x40000, false},
        {0, 3, 0x9D70189D, 16u << 20, 256, 0x10000, false},
        {0, 4, 0x9D70199D, 32u << 20, 256, 0x10000, false},
        {1, 0, 0xEF601900, 32u << 20, 256, 0x10000, false},
        {1, 1, 0xEF601800, 16u << 20, 256, 0x10000, false},
        {1, 2, 0xC8401800, 1u << 20, 256, 0x10000, false},
        {1, 3, 0xC8401700, 8u << 20, 256, 0x10000, true},
        {1, 4, 0xC8401800, 1u << 20, 256, 0x10000, false},
        {2, 0, 0xC8401800, 8u << 20, 256, 0x10000, true},  // bad signature
        {2, 1, 0xC8401800, 1u << 20, 256, 0x10000, false}, // DWORD 11 missing: 256
        {2, 2, 0xC8401800, 1u << 20, 256, 0x10000, false}, // N = 0 refused: 256
        {2, 3, 0xC8401800, 1u << 20, 512, 0x10000, false},
        {2, 4, 0xC8401800, 1u << 20, 256, 0x10000, false}, // 2^23 bits
        {3, 0, 0xC8401800, 8u << 20, 256, 0x10000, true},  // 2^2 bits: refused
        {3, 1, 0xC8401800, 1u << 20, 256, 0x40000, false}, // 0xD8 erases 256 KiB
        {3, 2, 0xC8401800, 1u << 20, 256, 0x10000, false},
        {3, 3, 0xC8401800, 8u << 20, 256, 0x10000, true},  // 2^35 bits: refused
        {3, 4, 0xC8401800, 1u << 20, 256, 0x10000, false}, // N = 15 refused: 256
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(testing::Message() << "device " << w.device << " cs " << w.cs);
        selectDevice(w.device);
        captured().clear();
        // A fresh SpiParams per case, so no field can carry over from the previous chip select.
        SpiParams p;
        ASSERT_EQ(ssFlashOpInitialize(session_, false, w.cs, &p), 0) << captured();
        EXPECT_EQ(p.flashInfo.jedecId, w.id);
        EXPECT_EQ(p.flashInfo.size, w.size);
        EXPECT_EQ(p.flashInfo.page, w.page);
        EXPECT_EQ(p.eraseUnit, w.eraseUnit);
        // The manufacturer is the top byte of the JEDEC ID; for example, 0x9D70189D >> 24 is 0x9D.
        EXPECT_EQ(p.flashInfo.manufacturer, w.id >> 24);
        EXPECT_EQ(has("Using as generic device without knowing flash size."), w.generic) << captured();
        // On the second generation, chip selects 3 and 4 move to the second controller and are
        // renumbered from zero there. For example, chip select 4 becomes chip select 1.
        EXPECT_EQ(p.controllerBase, w.cs >= 3 ? kSpiController1 : kSpiController0);
        EXPECT_EQ(p.chipSelect, w.cs >= 3 ? w.cs - 3 : w.cs);
        // Chip select 0 has its own window at 0x10000000, and the rest sit at 64 MiB steps from
        // 0x18000000. For example, chip select 4 is at 0x18000000 + 3 * 0x4000000 = 0x24000000.
        EXPECT_EQ(p.windowBase, w.cs == 0 ? 0x10000000u : 0x18000000u + (w.cs - 1) * 0x4000000u);
    }
}

TEST_F(EngineTest, ControllerInitialisationWritesTheExactSequence) {
    // A single part on chip select 4, so the controller log holds only this chip select's setup.
    start({switchJson("sw", 4, kOrrin2Base, part(4, "0xEF601800"))});
    SpiParams p;
    ASSERT_EQ(ssFlashOpInitialize(session_, false, 4, &p), 0) << captured();
    // Chip select 4 of the second generation is chip select 1 of the second controller.
    const char* want = "0x2a0d00e0 0x00000080\n0x2a0d00e4 0x00000000\n0x2a0d00e8 0x00100600\n"
                       "0x2a0d00ec 0x00ffffff\n0x2a0d00f0 0x03030000\n0x2a0d00f4 0x0000001f\n"
                       "0x2a0d001c 0x00000001\n0x2a0d0020 0x00000000\n0x2a0d0024 0x00100600\n"
                       "0x2a0d0028 0x00282828\n0x2a0d002c 0x03030000\n"
                       "0x2a0d0084 0x00000000\n0x2a0d0088 0x00000000\n0x2a0d008c 0x00000000\n"
                       "0x2a0d0090 0x00000000\n0x2a0d00fc 0x00000000\n0x2a0d0100 0x00000000\n"
                       "0x2a0d0104 0x00000000\n0x2a0d0108 0x00000000\n0x2a0d010c 0x00000000\n";
    // The lab logs every controller register write as an address/value line. The whole setup must
    // match this sequence exactly and in this order.
    EXPECT_EQ(veldtest::readFile(stateDir("sw") + "/spi-controller-writes"), want);
    // The part is identified once per command: the later operations of the
    // same session take its record without touching the controller (and
    // keep what the engine learnt of the part); another chip select is
    // identified on first use; a new command identifies again.
    SpiParams again;
    // A second initialise within the same command must return the cached record and not reprogram
    // the controller.
    ASSERT_EQ(ssFlashOpInitialize(session_, false, 4, &again), 0);
    EXPECT_EQ(again.flashInfo.jedecId, 0xEF601800u);
    const std::string data = pattern(0x200, 9);
    ASSERT_EQ(
        ssFlashOpProgram(session_, false, 4, reinterpret_cast<const uint8_t*>(data.data()), 0x20000, 0x200),
        0)
        << captured();
    EXPECT_EQ(readFlash("sw", 4, 0x20000, 0x200), data);
    const std::string writes = veldtest::readFile(stateDir("sw") + "/spi-controller-writes");
    // rfind(want, 0) == 0 means the log still begins with the one setup sequence.
    EXPECT_EQ(writes.rfind(want, 0), 0u) << "the controller was set up again";
    // Searching from position 1 finds any later write to the setup's first register. None may
    // exist after the cached initialise and program.
    EXPECT_EQ(writes.find("0x2a0d00e0", 1), std::string::npos) << writes;
    // Chip select 3 has no part here, so identification fails with 1. It is on the same controller
    // as chip select 4, though, so its setup still writes 0x2a0d00e0 again, which the next check
    // finds.
    EXPECT_EQ(ssFlashOpInitialize(session_, false, 3, &again), 1);
    EXPECT_NE(veldtest::readFile(stateDir("sw") + "/spi-controller-writes").find("0x2a0d00e0", 1),
              std::string::npos);
    // Starts a new command, which drops the identified-part records, so chip select 4 must be set
    // up again. The log then grows.
    newCommand();
    const size_t before = veldtest::readFile(stateDir("sw") + "/spi-controller-writes").size();
    ASSERT_EQ(ssFlashOpInitialize(session_, false, 4, &again), 0);
    EXPECT_GT(veldtest::readFile(stateDir("sw") + "/spi-controller-writes").size(), before);
}

TEST_F(EngineTest, OrrinChipSelectsAllUseTheFirstControllerAndThirtyTwoMebibyteWindows) {
    // First generation: unlike the second, chip selects 3 and 4 stay on the first controller.
    start({switchJson("sw", 4, kOrrinBase, part(4, "0xEF601800"))});
    SpiParams p;
    ASSERT_EQ(ssFlashOpInitialize(session_, false, 4, &p), 0) << captured();
    EXPECT_EQ(p.controllerBase, kSpiController0);
    EXPECT_EQ(p.chipSelect, 4);
    // Windows here are 32 MiB apart, starting at 0x18000000 for chip select 1, so chip select 4 is
    // at 0x18000000 + 3 * 0x2000000 = 0x1E000000.
    EXPECT_EQ(p.windowBase, 0x18000000u + 3 * 0x2000000u);
    EXPECT_EQ(p.windowSize, 0x2000000u);
    EXPECT_EQ(p.flashInfo.jedecId, 0xEF601800u);
}

TEST_F(EngineTest, NoPartGivesErrorSixAndTheWrappersRefuse) {
    start({switchJson("sw", 4, kOrrin2Base, part(1, "0xEF601800"),
                      "{\"name\": \"flash-no-part\", \"args\": [\"1\"]}")},
          0, true);
    SpiParams p;
    // With the no-part fault on chip select 1, initialise reports error code 6 and returns 1.
    EXPECT_EQ(ssFlashOpInitialize(session_, false, 1, &p), 1);
    EXPECT_TRUE(has("Flash initialization failed with error code 6")) << captured();
    captured().clear();
    // The partial erase fails at its own initialise step and reports that, before attempting any
    // erase.
    EXPECT_EQ(ssFlashOpErasePartial(session_, 1, 0, 0x1000), 1);
    EXPECT_TRUE(has("ERROR: Unable to initialize the flash device handlers.")) << captured();
    // A chip select without any part reads all ones too.
    EXPECT_EQ(ssFlashOpInitialize(session_, false, 2, &p), 1);
}

// --------------------------------------------------------------------------
// Erase and program
// --------------------------------------------------------------------------

TEST_F(EngineTest, EraseRangesKeepEveryByteOutsideTheRange) {
    // Winbond: 64 KiB erase unit; Spansion: 256 KiB; the second controller too.
    // An unknown part: 64 KiB steps, preserved area on 256 KiB boundaries.
    start({switchJson("sw", 4, kOrrin2Base,
                      part(1, "0xEF601800") + ", " + part(2, "0x0120184D") + ", " + part(3, "0x9D70189D") +
                          ", " + part(4, "plain", ", \"size\": \"0x100000\""))});
    // Rewritten to the part before every case, so each case starts from the same known bytes.
    const std::string before = pattern(0x100000, 3);
    // The ranges probe edge cases. {0x10001, 3} lies inside one unit. {0x3FFFF, 2} crosses a 256
    // KiB boundary. {0x20000, 0} must change nothing. {0x7FFFE, 0x8004} ends at 0x88002. {0xFFFFC,
    // 4} is the last four bytes of the 1 MiB pattern, which is also the end of the 1 MiB plain
    // part.
    struct Case {
        uint32_t offset, length;
    } cases[] = {
        {0x18000, 0x10000}, {0x30000, 0x10000}, {0x10001, 3},      {0x3FFFF, 2},
        {0x0, 0x40000},     {0x20000, 0},       {0x7FFFE, 0x8004}, {0xFFFFC, 4},
    };
    for (unsigned cs : {1u, 2u, 3u, 4u})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "cs " << cs << " offset 0x" << std::hex << c.offset << " length 0x" << c.length);
            // Writes straight into the lab part and bypasses the engine, so the erase is the only
            // engine action in each case.
            writeFlash("sw", cs, 0, before);
            captured().clear();
            ASSERT_EQ(ssFlashOpErasePartial(session_, cs, c.offset, c.length), 0) << captured();
            // The expected image is the original with exactly [offset, offset + length) set to
            // 0xFF. Every other byte, including the rest of each erase unit, must survive.
            std::string want = before;
            for (uint32_t k = 0; k < c.length; ++k)
                want[c.offset + k] = '\xFF';
            std::string got = readFlash("sw", cs, 0, before.size());
            // On a mismatch, reports only the first differing offset, instead of dumping two 1 MiB
            // strings.
            ASSERT_TRUE(got == want) << "first difference at 0x" << std::hex
                                     << std::distance(
                                            got.begin(),
                                            std::mismatch(got.begin(), got.end(), want.begin()).first);
        }
}

TEST_F(EngineTest, ProgramsAtUnalignedPagePositionsAndAcrossSixteenMebibytes) {
    // Chip select 0 is a 64 MiB part with 512-byte pages; chip selects 1 and 2 are 32 MiB parts
    // with 256-byte pages, as the identification test expects.
    start({switchJson("sw", 4, kOrrin2Base,
                      part(0, "0x0102204D") + ", " + part(1, "0xEF601900") + ", " + part(2, "0x9D70199D"))});
    // The cases mix start and end points. Some ranges start and end mid-page, such as {1, 0x80,
    // 1001}. Some cross a 512-byte page, such as 0x1FC + 600. One runs from below 16 MiB past it
    // (0xFFFFF0 to 0x1001224). Others start at 32 MiB or fill the last page of a 32 MiB part.
    struct Case {
        unsigned cs;
        uint32_t offset, length;
    } cases[] = {
        {1, 0x80, 1001},      {1, 0x104, 4},         {0, 0x1FC, 600},         {0, 0x3FFF0, 0x40},
        {1, 0xFFFF00, 0x300}, {2, 0xFFFFF0, 0x1234}, {0, 0x2000000, 0x10000}, {1, 0x1FFFF00, 0x100},
    };
    // Every pattern call takes a new seed, so the surrounding bytes and the data differ within and
    // between cases.
    uint32_t seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cs " << c.cs << " offset 0x" << std::hex << c.offset);
        const std::string around = pattern(0x40000, seed++);
        // base is the offset rounded down to 256 KiB; the conditional term adds 0 in either
        // branch. For example, 0xFFFFF0 gives 0xFC0000.
        const uint32_t base = (c.offset & ~0x3FFFFu) + (c.offset >= 0x20000 ? 0 : 0);
        writeFlash("sw", c.cs, base, around);
        const std::string data = pattern(c.length, seed++);
        captured().clear();
        ASSERT_EQ(ssFlashOpDownload(session_, false, c.cs, reinterpret_cast<const uint8_t*>(data.data()),
                                    c.offset, c.length),
                  0)
            << captured();
        // Reads 512 KiB because some ranges run past the 256 KiB surrounding area. For example,
        // 0xFC0000 + 0x80000 reaches 0x1040000, beyond 0x1001224.
        std::string flash = readFlash("sw", c.cs, base, 0x80000);
        EXPECT_TRUE(flash.compare(c.offset - base, c.length, data) == 0);
        // Bytes of the surrounding area outside the range are unchanged.
        for (uint32_t k = 0; k < around.size(); ++k) {
            // Computed in 64 bits, so base + k and offset + length cannot wrap near the top of the
            // address space.
            uint64_t a = uint64_t(base) + k;
            if (a >= c.offset && a < uint64_t(c.offset) + c.length)
                continue;
            if (flash[k] != around[k]) {
                ADD_FAILURE() << "byte at 0x" << std::hex << a << " changed";
                // Stops at the first changed byte, so a broken erase gives one failure and not
                // thousands.
                break;
            }
        }
        std::string back(c.length, '\0');
        ASSERT_EQ(
            ssFlashOpUpload(session_, c.cs, reinterpret_cast<uint8_t*>(back.data()), c.offset, c.length), 0);
        EXPECT_TRUE(back == data);
    }
}

TEST_F(EngineTest, RefusalsComeBeforeAnythingIsErased) {
    start({switchJson("sw", 4, kOrrin2Base, part(1, "0xEF601800"))});
    const std::string before = pattern(0x40000, 5);
    writeFlash("sw", 1, 0, before);
    const std::string data = pattern(64, 6);
    const auto* d = reinterpret_cast<const uint8_t*>(data.data());
    EXPECT_EQ(ssFlashOpDownload(session_, false, 1, d, 0x10001, 64), 1);
    EXPECT_TRUE(has("ERROR: Invalid flash write buffer offset alignment.")) << captured();
    captured().clear();
    // A null buffer is refused even with a valid offset and length.
    EXPECT_EQ(ssFlashOpDownload(session_, false, 1, nullptr, 0x10000, 64), 1);
    EXPECT_TRUE(has("ERROR: Invalid data specified. Data is null for the download operation."));
    captured().clear();
    // The message prints the offset as signed, so 0xFFFFFFC0 appears as '-64'. The part size
    // 16777216 is 16 MiB, and 0x80 is '128'.
    EXPECT_EQ(ssFlashOpDownload(session_, false, 1, d, 0xFFFFFFC0, 0x80), 1);
    EXPECT_TRUE(
        has("ERROR: Invalid flash length specified. Flash size is '16777216' and given Offset '-64' to "
            "'128' bytes"))
        << captured();
    captured().clear();
    // 0xFFFF0000 + 0x20000 passes 2^32. The range is refused whole, and nothing is erased.
    EXPECT_EQ(ssFlashOpErasePartial(session_, 1, 0xFFFF0000, 0x20000), 1);
    EXPECT_TRUE(has("ERROR: Invalid flash length specified.")) << captured();
    // The part must still hold the 256 KiB pattern, byte for byte, after all the refused calls.
    EXPECT_TRUE(readFlash("sw", 1).compare(0, before.size(), before) == 0);
    uint8_t buf[8];
    // Upload applies the same offset alignment check as download, so offset 2 is refused.
    EXPECT_EQ(ssFlashOpUpload(session_, 1, buf, 2, 8), 1);
    EXPECT_TRUE(has("ERROR: Invalid flash write buffer offset alignment."));
}

TEST_F(EngineTest, ChipEraseErasesEverything) {
    start({switchJson("sw", 4, kOrrin2Base, part(1, "0xEF601800"))});
    // A 4 KiB pattern written well inside the part, so a chip erase that missed it would leave
    // non-0xFF bytes.
    writeFlash("sw", 1, 0x123400, pattern(0x1000, 9));
    ASSERT_EQ(ssFlashOpEraseComplete(session_, 1), 0) << captured();
    EXPECT_EQ(readFlash("sw", 1).find_first_not_of('\xFF'), std::string::npos);
    // The opening line ends in a backslash.
    EXPECT_TRUE(has("CS1: Erasing complete flash \\"));
    // Not a terminal: no cursor escapes, and after the opening line one line
    // per 10 s of the erase saying how long it has taken, not one per poll.
    EXPECT_EQ(captured().find('\x1b'), std::string::npos) << captured();
    // Counts every line that names the chip erase: the opening line plus any elapsed-time lines.
    size_t lines = 0;
    for (size_t at = captured().find("Erasing complete flash"); at != std::string::npos;
         at = captured().find("Erasing complete flash", at + 1))
        ++lines;
    // A fast erase may finish before any 10-second line. Otherwise the elapsed-time wording must
    // appear.
    EXPECT_TRUE(lines == 1 || has(" s elapsed (the part is given up to 400 s)")) << captured();
    // At most 8 lines, which rules out a line printed on each status poll.
    EXPECT_LE(lines, 8u) << captured();
}

TEST_F(EngineTest, QuadProgramSetsTheQuadEnableBitOfEachMaker) {
    start({switchJson("sw", 4, kOrrin2Base,
                      part(0, "0x0102194D") + ", " + part(1, "0xEF601800") + ", " + part(2, "0x9D70189D"))},
          0, true);
    // One part from each of three makers, so each maker's quad-enable write is exercised.
    for (unsigned cs : {0u, 1u, 2u}) {
        SCOPED_TRACE(cs);
        // 0x900 bytes is nine 256-byte pages, all written in quad mode at 0x20000.
        const std::string data = pattern(0x900, 20 + cs);
        captured().clear();
        ASSERT_EQ(ssFlashOpDownload(session_, true, cs, reinterpret_cast<const uint8_t*>(data.data()),
                                    0x20000, uint32_t(data.size())),
                  0)
            << captured();
        EXPECT_TRUE(has("Quad mode has been activated successfully.")) << captured();
        EXPECT_TRUE(has("Performing Quad mode instructions 24 bit address mode..."));
        EXPECT_TRUE(readFlash("sw", cs).compare(0x20000, data.size(), data) == 0);
    }
}

// --------------------------------------------------------------------------
// Faults of the parts
// --------------------------------------------------------------------------

TEST_F(EngineTest, FaultsEndInAMessageNamingOperationChipSelectAndOffset) {
    // Each case pairs a part with a fault on chip select 1. It gives the download's expected
    // return value and the messages that must appear.
    struct Case {
        const char* part;
        const char* fault;
        int result;
        std::vector<std::string> messages;
    } cases[] = {
        {"0xEF601800", "flash-bp", 0, {}},
        {"0x0120184D", "flash-bp", 0, {}},
        {"0x0120184D",
         "flash-program-fail",
         1,
         {"ERROR: Program error occurred in the flash (",
          "ERROR: Flash page program failed on chip select 1 at "
          "flash offset 0x00010000."}},
        {"0xEF601800",
         "flash-program-fail",
         1,
         {"ERROR: Failed to perform the read back check. '13'",
          "ERROR: Flash read-back check failed on chip select 1 at flash offset 0x00010000."}},
        {"0xEF601800", "flash-stuck-bits", 1, {"ERROR: Failed to perform the read back check. '13'"}},
        {"0xEF601800", "flash-read-glitch", 0, {}},
        {"0x0120184D",
         "flash-erase-fail",
         1,
         {"ERROR: Erase error occurred in the flash (",
          "ERROR: Flash block erase failed on chip select 1 at flash offset 0x00000000.",
          "ERROR: Unable to complete the flash erase operation for the offset 00010000 and size 4096"}},
        {"0xEF601800",
         "flash-wel-dropped",
         1,
         {"ERROR: The flash on chip select 1 did not accept write enable (status 0).",
          "ERROR: Flash block erase failed on chip select 1 at flash offset 0x00010000."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + c.fault);
        // A fresh fixture and lab for each case, so a fault or a cached part record cannot carry
        // over into the next one.
        TearDown();
        SetUp();
        start({switchJson("sw", 4, kOrrin2Base, part(1, c.part),
                          std::string("{\"name\": \"") + c.fault + "\", \"args\": [\"1\"]}")});
        // 4 KiB at 0x10000, the offset named in the messages above.
        const std::string data = pattern(0x1000, 30);
        EXPECT_EQ(ssFlashOpDownload(session_, false, 1, reinterpret_cast<const uint8_t*>(data.data()),
                                    0x10000, 0x1000),
                  c.result)
            << captured();
        for (const std::string& m : c.messages)
            EXPECT_TRUE(has(m)) << m << "\n" << captured();
        // Only recovered faults (result 0) check that the data landed. Failed ones check only
        // their messages.
        if (c.result == 0) {
            EXPECT_TRUE(readFlash("sw", 1).compare(0x10000, data.size(), data) == 0);
        }
    }
}

TEST_F(EngineTest, AFailedWriteLeavesTheNextWriteItsFullRetryBudget) {
    start(
        {switchJson("sw", 4, kOrrin2Base, part(1, "0xEF601800") + ", " + part(2, "0xEF601800"),
                    "{\"name\": \"flash-stuck-bits\", \"args\": [\"1\"]}, {\"name\": \"flash-read-glitch\", "
                    "\"args\": [\"2\"]}")},
        0, true);
    const std::string data = pattern(0x200, 60);
    const auto* d = reinterpret_cast<const uint8_t*>(data.data());
    EXPECT_EQ(ssFlashOpDownload(session_, false, 1, d, 0, 0x200), 1);
    EXPECT_TRUE(has("ERROR: Failed to perform the read back check. '13'")) << captured();
    // Again on the same part: three tries for the chunk, then 13 (a budget shared
    // across writes would be spent and retry for ever).
    captured().clear();
    // A second failing download on the same part must still end in 13 and return, not retry
    // without end.
    EXPECT_EQ(ssFlashOpDownload(session_, false, 1, d, 0x10000, 0x200), 1);
    EXPECT_TRUE(has("ERROR: Failed to perform the read back check. '13'")) << captured();
    captured().clear();
    // The glitch on chip select 2 is recovered by one retry of the chunk at address 0, and the
    // data lands.
    ASSERT_EQ(ssFlashOpDownload(session_, false, 2, d, 0, 0x200), 0) << captured();
    EXPECT_TRUE(has("DEBUG: Retry Happening for the address '0'")) << captured();
    EXPECT_TRUE(readFlash("sw", 2, 0, 0x200) == data);
}

// A page program's write enable is not read back; a part that drops it
// ignores the program, and the page's read-back spot check catches that:
// three tries, then 13, and the flash keeps its erased bytes. (An unknown
// maker: no quad-enable register is written before the pages, whose own
// write enable would be checked.)
TEST_F(EngineTest, AProgramThePartIgnoredFailsItsSpotCheck) {
    // An SFDP part with an unknown maker, whose write enable the fault drops.
    start({switchJson("sw", 4, kOrrin2Base, part(1, "sfdp"),
                      "{\"name\": \"flash-wel-dropped\", \"args\": [\"1\"]}")});
    const std::string data = pattern(0x100, 70);
    // Program, not download, returns the engine's own verify-failure code, not the wrappers' 1.
    EXPECT_EQ(
        ssFlashOpProgram(session_, false, 1, reinterpret_cast<const uint8_t*>(data.data()), 0x10000, 0x100),
        SSPI_VERIFY_FAILED)
        << captured();
    EXPECT_TRUE(has("ERROR: Failed to perform the read back check. '13'")) << captured();
    EXPECT_TRUE(has("ERROR: Flash read-back check failed on chip select 1 at flash offset 0x00010000."))
        << captured();
    // The ignored programs leave the page erased.
    EXPECT_EQ(readFlash("sw", 1, 0x10000, 0x100), std::string(0x100, '\xFF'));
}

TEST_F(EngineTest, ProtectionThatCannotBeClearedAndAStuckPartEndWithinTheirDeadlines) {
    // Chip select 1 has protection bits that cannot be cleared; chip select 2 never leaves busy.
    start({switchJson("sw", 4, kOrrin2Base, part(1, "0xEF601800") + ", " + part(2, "0xEF601800"),
                      "{\"name\": \"flash-bp-locked\", \"args\": [\"1\"]}, {\"name\": \"flash-wip-stuck\", "
                      "\"args\": [\"2\"]}")});
    const std::string data = pattern(0x100, 40);
    const auto* d = reinterpret_cast<const uint8_t*>(data.data());
    EXPECT_EQ(ssFlashOpDownload(session_, false, 1, d, 0, 0x100), 1);
    // The failure message includes the status byte in hex.
    EXPECT_TRUE(has("ERROR: Flash is write protected and cannot be programmed (9c).")) << captured();
    EXPECT_TRUE(has("ERROR: Flash erase failed on chip select 1 at flash offset 0x00000000.")) << captured();
    captured().clear();
    EXPECT_EQ(ssFlashOpDownload(session_, false, 2, d, 0x20000, 0x100), 1);
    // The busy wait ends at its 10000 ms deadline, and the failing block erase is named with its
    // offset.
    EXPECT_TRUE(has("ERROR: The flash on chip select 2 is still busy after 10000 ms.")) << captured();
    EXPECT_TRUE(has("ERROR: Flash block erase failed on chip select 2 at flash offset 0x00020000."))
        << captured();
}

TEST_F(EngineTest, PowerCutKeepsWhatWasDoneAndKillsTheHost) {
    // The lab cuts power on chip select 1 after the operations counted in the comment below.
    start({switchJson("sw", 4, kOrrin2Base, part(1, "0xEF601800"),
                      "{\"name\": \"flash-power-cut\", \"args\": [\"1\", \"3\"]}")});
    const std::string before = pattern(0x20000, 50);
    writeFlash("sw", 1, 0, before);
    const std::string data = pattern(0x1000, 51);
    // The download runs in a child process, so the lab's SIGKILL ends only the child. The parent
    // then checks the flash as left at the cut.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ssFlashOpDownload(session_, false, 1, reinterpret_cast<const uint8_t*>(data.data()), 0x10000, 0x1000);
        // Reached only if the download returns; _exit skips the test framework's exit handlers in
        // the child.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // Operation 1 erased the 64 KiB block; operations 2 and 3 put back the
    // first two pages of the block's bytes beyond the range.
    std::string want = before;
    // The range is 0x10000 to 0x11000, so the preserved bytes start at 0x11000. 0x200 is the two
    // 256-byte pages put back before the cut.
    for (size_t k = 0x10000; k < 0x20000; ++k)
        want[k] = '\xFF';
    want.replace(0x11000, 0x200, before.substr(0x11000, 0x200));
    EXPECT_TRUE(readFlash("sw", 1, 0, want.size()) == want);
}

// The engine says what it does only through the session's report: nothing
// reaches the console, every line and error reaches the report, and the
// report's stop request ends a write between two pages.
class RecordingReport final : public FlashReport {
  public:
    void say(Kind kind, const char* text) override {
        // Indexed by the kind's integer value; the prefixes match the console lines the other
        // tests look for.
        static const char* const kPrefix[] = {"", "ERROR: ", "WARN!! ", "DEBUG: "};
        lines += kPrefix[int(kind)] + std::string(text) + "\n";
    }
    void eraseLine() override {}
    bool redraws() const override { return false; }
    bool debugging() const override { return false; }
    // Becomes true once more pages than stopAfterPages have been counted. The default of -1 never
    // asks for a stop.
    bool stopRequested() const override { return stopAfterPages >= 0 && pages > stopAfterPages; }
    void progressStart(uint64_t) override {}
    // Each call is counted as one page written, and false means no progress line is ever drawn.
    bool progressDue(uint64_t) override {
        ++pages;
        return false;
    }
    void progressLine(const char*, uint64_t) override {}
    // Every line the engine says, with its prefix and a newline, in order.
    std::string lines;
    int pages = 0;
    int stopAfterPages = -1;
};

TEST_F(EngineTest, TheEngineSpeaksOnlyThroughTheSessionsReport) {
    start({switchJson("sw", 4, kOrrin2Base, part(1, "0xEF601800"))});
    RecordingReport report;
    // From here on, the engine's output goes to this report instead of the console.
    session_.report = &report;
    const std::string data = pattern(0x2000, 61);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    ASSERT_EQ(ssFlashOpDownload(session_, false, 1, bytes, 0x10000, 0x2000), 0) << report.lines;
    EXPECT_EQ(readFlash("sw", 1, 0x10000, 0x2000), data);
    // A successful download says exactly these two lines: the erase of the sector and the start of
    // the write.
    EXPECT_EQ(report.lines,
              "CS1: Erasing sector containing offset 0x10000...\nCS1 Write starting address: 0x10000...\n");
    // The same refused range as before, now reported through the report, with 0xFFFF0000 shown as
    // '-65536'.
    EXPECT_EQ(ssFlashOpErasePartial(session_, 1, 0xFFFF0000, 0x20000), 1);
    EXPECT_NE(report.lines.find("ERROR: Invalid flash length specified. Flash size is '16777216' and given "
                                "Offset '-65536' to '131072' bytes\n"),
              std::string::npos)
        << report.lines;
    // captured() holds console output. It must be empty because every line went to the report.
    EXPECT_EQ(captured(), "") << "the engine wrote to the console";

    // A stop asked while the fifth page is written: the write ends before the
    // sixth; the range holds the five pages and nothing after them.
    report.pages = 0;
    // pages reaches 5 on the fifth page, 5 > 4 makes stopRequested true, and the program stops
    // before the sixth page.
    report.stopAfterPages = 4;
    const std::string next = pattern(0x2000, 62);
    EXPECT_NE(
        ssFlashOpProgram(session_, false, 1, reinterpret_cast<const uint8_t*>(next.data()), 0x30000, 0x2000),
        0);
    const std::string written = readFlash("sw", 1, 0x30000, 0x2000);
    // 5 * 256 = 1280 bytes were programmed. The remaining 0x2000 - 0x500 = 0x1B00 bytes of the
    // range must still be 0xFF.
    EXPECT_TRUE(written.substr(0, 5 * 256) == next.substr(0, 5 * 256));
    EXPECT_TRUE(written.substr(5 * 256) == std::string(0x2000 - 5 * 256, '\xFF'));
    // The stopped write also reports nothing to the console.
    EXPECT_EQ(captured(), "");
}
} // namespace
} // namespace flashtest
