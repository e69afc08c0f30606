// The flash table of chip select 0 on a lab switch with the factory contents
// (both SBR/bootloader copies, firmware copies 1 and 2) and with the copies
// and regions damaged: which copy is read, when the table is invalid, the
// active firmware version, the display rows and JSON keys, and the in-band
// reader.
#include "flash_fixture.h"

#include "cli/json.h"
#include "lab/images.h"
#include "switch/flash/flash_table.h"
#include "tessel/bytes.h"

namespace flashtest {
namespace {

// Checks the flash table code of chip select 0 against a lab switch started with factory contents.
// The tests then damage table copies, entry counts, firmware regions and status images by writing
// raw bytes, and check which copy is read, when a table counts as invalid, the active firmware
// version, the text and JSON displays, and the in-band reader. TableTest supplies helpers to build
// a table from region specs, write it four bytes past a copy's base, and read back the version or
// the active string. Every test starts its own factory switch before touching the flash.
const char* const kFactory = "{\"cs\": 0, \"part\": \"0xEF601800\", \"contents\": \"factory\"}";

class TableTest : public FlashFixture {
  protected:
    void startFactory() { start({switchJson("sw", 4, kOrrin2Base, kFactory)}); }
    void writeTable(uint32_t copy, const std::vector<uint8_t>& table) {
        // The table sits four bytes past the copy's base (0 or 0x40000); the erased-table case in
        // the second-copy test overwrites the same spot at offset 4.
        writeFlash("sw", 0, copy + 4, std::string(table.begin(), table.end()));
    }
    // The default version 0x0102 equals the factory table's. A test that wants to see which copy
    // was read passes another version, such as 0x0203.
    std::vector<uint8_t> table(const std::vector<lab::images::RegionSpec>& regions,
                               uint16_t version = 0x0102) {
        return lab::images::buildFlashTable(version, regions);
    }
    uint16_t readVersion() {
        std::vector<uint8_t> t;
        // A failed read returns 0, which cannot be told apart from a table whose version is 0. The
        // tests only expect versions that are not zero.
        if (ftbl::readFlashTable(session_, &t) != 0)
            return 0;
        return ftbl::tableVersion(t.data());
    }
    std::string active() {
        char v[32];
        ftbl::activeFirmwareVersion(session_, v, sizeof v);
        return v;
    }
};

TEST_F(TableTest, FactoryFlashShowsBothCopiesAndTheActiveVersion) {
    startFactory();
    EXPECT_TRUE(ftbl::copyAvailable(session_, 0));
    EXPECT_TRUE(ftbl::copyAvailable(session_, 1));
    EXPECT_EQ(readVersion(), 0x0102);
    EXPECT_EQ(active(), "01.02.03.04");
    captured().clear();
    ASSERT_EQ(ftbl::displayFlashTable(session_, false), 0);
    const std::string want = "Flash Table Information: \n"
                             "Flash Table Version : 0x0102\n"
                             "Total Flash Entries : 12\n\n"
                             "Index   Region                   Id    Offset      Size        Data?  \n"
                             "0       SBR/Bootloader 1         0x00  0x0000000   0x0040000   Yes\n"
                             "1       SBR/Bootloader 2         0x01  0x0040000   0x0040000   Yes\n"
                             "2       Firmware Copy 1          0x02  0x0200000   0x0200000   Yes\n"
                             "3       Firmware Copy 2          0x03  0x0400000   0x0200000   Yes\n"
                             "4       Config 1                 0x04  0x0600000   0x0010000   No\n";
    // Only the header and the first five rows are compared as a prefix. The last row, entry 11, is
    // looked for anywhere in the output below.
    EXPECT_EQ(captured().substr(0, want.size()), want);
    EXPECT_TRUE(has("11      Unit Data                0x0B  0x0700000   0x0010000   No\n")) << captured();
}

TEST_F(TableTest, TheSecondCopyServesWhenTheFirstIsDamaged) {
    startFactory();
    auto regions = lab::images::standardRegions();
    // Copy 2 carries version 0x0203, so a read that returns 0x0203 came from copy 2, and one that
    // returns 0x0102 came from copy 1.
    writeTable(0x40000, table(regions, 0x0203));
    // Copy 1: valid SBR, erased table.
    writeFlash("sw", 0, 4, std::string(196, '\xFF'));
    EXPECT_FALSE(ftbl::copyAvailable(session_, 0));
    EXPECT_EQ(readVersion(), 0x0203);
    // Copy 1: a table without a valid firmware region, copy 2 sound.
    auto bad = regions;
    // With both firmware regions moved to 0x300000, copy 1 still counts as available. Yet the
    // table read falls through to copy 2, so choosing a table checks more than availability does.
    bad[2].offset = 0x300000;
    bad[3].offset = 0x300000;
    writeTable(0, table(bad));
    EXPECT_TRUE(ftbl::copyAvailable(session_, 0));
    EXPECT_EQ(readVersion(), 0x0203);
    // Copy 1: a bad SBR signature.
    writeTable(0, table(regions));
    writeFlash("sw", 0, 0x400, std::string(4, '\0'));
    EXPECT_FALSE(ftbl::copyAvailable(session_, 0));
    EXPECT_EQ(readVersion(), 0x0203);
}

TEST_F(TableTest, InvalidTables) {
    startFactory();
    auto regions = lab::images::standardRegions();
    std::vector<uint8_t> t;
    struct Case {
        const char* name;
        std::vector<uint8_t> table;
        // The expected value is 0 for a valid table and 1 for an invalid one, the same as
        // tableValid's return.
        int valid;
    } cases[] = {
        {"sound", table(regions), 0},
        {"all erased", std::vector<uint8_t>(196, 0xFF), 1},
        {"no entries", table({}), 1},
        {"17 entries",
         [&] {
             auto v = table(regions);
             // Byte 2 of the built table is overwritten with 17, one more than the 16 entries the
             // next case accepts.
             v[2] = 17;
             return v;
         }(),
         1},
        {"16 entries",
         [&] {
             auto r = regions;
             // The padding entries use id 12, which regionName reports as "Unknown".
             while (r.size() < 16)
                 r.push_back({12, 0x7F0000, 0x1000});
             return table(r);
         }(),
         0},
        {"region 2 above 8 MiB, region 3 sound",
         [&] {
             auto r = regions;
             // One firmware region above 8 MiB is tolerated while the other stays sound.
             r[2].offset = 0x900000;
             return table(r);
         }(),
         0},
        {"neither firmware region signed",
         [&] {
             auto r = regions;
             r[2].offset = 0x300000;
             r[3].offset = 0x900000;
             return table(r);
         }(),
         1},
        {"region offset beyond the flash window",
         [&] {
             auto r = regions;
             r[2].offset = 0xFFFFFFF0;
             r[3].offset = 0x7FFFFF0;
             return table(r);
         }(),
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> padded = c.table;
        // The table is padded with 0xFF up to kTableReadSize, as erased flash would follow it.
        padded.resize(ftbl::kTableReadSize, 0xFF);
        EXPECT_EQ(ftbl::tableValid(session_, padded.data(), padded.size()), c.valid);
    }
    // A blank flash has no copy and no table.
    writeFlash("sw", 0, 0, std::string(0x80000, '\xFF'));
    // Erasing 0x80000 bytes from offset 0 removes both copies, at 0 and at 0x40000.
    EXPECT_FALSE(ftbl::copyAvailable(session_, 0));
    EXPECT_FALSE(ftbl::copyAvailable(session_, 1));
    captured().clear();
    // The call with true fails with 1 and prints both error lines.
    EXPECT_EQ(ftbl::displayFlashTable(session_, true), 1);
    EXPECT_TRUE(has("ERROR: Flash is not available or corrupted flash table.\n"));
    EXPECT_TRUE(
        has("ERROR: Invalid or SBR/Bootloader regions are not available. Unable to get flash table\n"));
    EXPECT_EQ(active(), "Not Available");
}

TEST_F(TableTest, ActiveVersionFollowsTheStatusImagesAndSurvivesHostileChains) {
    startFactory();
    EXPECT_EQ(active(), "01.02.03.04");
    // Copy 1's status image says "not active"; copy 2 says active-if-the-other-is-bad
    // (0 then 0xFFFFFFFE), and copy 1 still has its signature: nothing is active.
    const uint32_t fw1 = 0x200000, fw2 = 0x400000;
    // Each status image is read at its firmware base plus 0x10000 plus 1024. The writes below
    // patch it at +48, +60 and +64.
    const uint32_t status1 = fw1 + 0x10000 + 1024, status2 = fw2 + 0x10000 + 1024;
    std::string zero(4, '\0'), marker(4, '\0');
    // The marker is stored little-endian, so the bytes are FE FF FF FF.
    bytes::putLe32(reinterpret_cast<uint8_t*>(marker.data()), 0xFFFFFFFE);
    writeFlash("sw", 0, status1 + 60, zero);
    writeFlash("sw", 0, status2 + 64, marker);
    EXPECT_EQ(active(), "Not Available");
    // Copy 1 loses its signature: copy 2 is active.
    writeFlash("sw", 0, fw1 + 4, zero);
    EXPECT_EQ(active(), "01.02.03.03");
    // A status image whose size field is below 68 is not read.
    std::string small(4, '\0');
    bytes::putLe32(reinterpret_cast<uint8_t*>(small.data()), 64);
    // The size field is set to 64, four bytes below the 68 that is read.
    writeFlash("sw", 0, status2 + 48, small);
    EXPECT_EQ(active(), "Not Available");
    // A chain that loops back on itself ends.
    bytes::putLe32(reinterpret_cast<uint8_t*>(small.data()), uint32_t(0) - 1024);
    writeFlash("sw", 0, status2 - 1024 + 56, std::string(4, '\x00'));
    writeFlash("sw", 0, fw2 + 0x10000 + 56, small);
    EXPECT_EQ(active(), "Not Available");
}

TEST_F(TableTest, JsonKeysAndRegionNames) {
    startFactory();
    JsonNode root;
    jsonInitObject("ftbl", "", &root);
    ASSERT_EQ(ftbl::displayFlashTableJson(session_, &root), 0);
    const std::string text = jsonRender(root);
    for (const char* key : {"\"flash-table-version\"", "\"0x0102\"", "\"total-flash-entries\"",
                            "\"flash-entry-0\"", "\"flash-entry-11\"", "\"region\"", "\"region-id\"",
                            "\"0x0B\"", "\"region-offset\"", "\"0x0700000\"", "\"region-size\"", "\"data\""})
        EXPECT_NE(text.find(key), std::string::npos) << key << "\n" << text;
    // The expected values pin the id-to-name and id-to-buffer mappings, including an id above 0x7F
    // and id 12, which has no name.
    EXPECT_STREQ(ftbl::regionName(0x40), "Unit Data");
    EXPECT_STREQ(ftbl::regionName(12), "Unknown");
    EXPECT_STREQ(ftbl::regionName(2), "Firmware Copy 1");
    EXPECT_EQ(ftbl::bufferIdOfRegion(0x40), 0xEFu);
    EXPECT_EQ(ftbl::bufferIdOfRegion(5), 0x85u);
    EXPECT_EQ(ftbl::bufferIdOfRegion(0x90), 0x10u);
}

// In-band buffers served by a test reader: 0x80 short, 0x81 sound.
int fakeReader(uint32_t id, std::vector<uint8_t>* data) {
    // Buffer 0x80 carries a 4-byte header and then only 60 table bytes, too few for the 12 entries
    // its header announces.
    if (id == 0x80) {
        auto t = lab::images::buildFlashTable(0x0102, lab::images::standardRegions());
        data->assign(4, 0);
        data->insert(data->end(), t.begin(), t.begin() + 60); // shorter than its 12 entries
        return 0;
    }
    if (id == 0x81) {
        auto t = lab::images::buildFlashTable(0x0304, lab::images::standardRegions());
        data->assign(4, 0);
        data->insert(data->end(), t.begin(), t.end());
        return 0;
    }
    // Every other id returns 64 bytes: 0x11 for 0x82, 0xFF otherwise.
    data->assign(64, id == 0x82 ? 0x11 : 0xFF);
    return 0;
}

TEST_F(TableTest, InBandTableSkipsAShortBuffer) {
    startFactory();
    std::vector<uint8_t> t;
    // The version 0x0304 shows that the reader skipped the short 0x80 buffer and took 0x81.
    ASSERT_EQ(ftbl::readFlashTableInBand(fakeReader, &t), 0);
    EXPECT_EQ(ftbl::tableVersion(t.data()), 0x0304);
    captured().clear();
    ASSERT_EQ(ftbl::displayFlashTableInBand(fakeReader), 0);
    EXPECT_TRUE(has("2       Firmware Copy 1          0x02  0x0200000   0x0200000   Yes\n")) << captured();
    // Firmware Copy 2 shows No here, while the chip-select display of the factory flash showed Yes
    // for it.
    EXPECT_TRUE(has("3       Firmware Copy 2          0x03  0x0400000   0x0200000   No\n"));
}

} // namespace
} // namespace flashtest
