// The shell's claiming of discovered devices through the command modules:
// expander model table, switch families and display names, command tables by
// (family, handle type), the full list.
#include "capture.h"
#include "expander/module.h"
#include "shell/devices.h"
#include "switch/module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// The device list is released after each test so claimed records do not carry over. ClaimTest
// derives from testing::Test, so g_shell is not reset here.
class ClaimTest : public ::testing::Test {
  protected:
    void TearDown() override { cliReleaseDeviceList(); }
};

// The record is on the heap. A successful claim leaves it in the device list, while a refused
// claim leaves it with the caller, who deletes it.
TesselDeviceInfo* expanderRecord(uint32_t component, uint32_t revision, uint32_t handleType) {
    auto* r = new TesselDeviceInfo{};
    r->handleType = handleType;
    r->componentId = component;
    r->revisionOrMode = revision;
    r->sasAddressLow = 0x11223344;
    r->sasAddressHigh = 0x50060000;
    r->identity1 = 36; // phy count
    r->deviceClass = TESSEL_DEVICE_CLASS_EXPANDER;
    return r;
}

// The device id goes into both identity1 and identity3, and the revision into identity2. The lane
// count is set through tesselSetLaneCount.
TesselDeviceInfo* switchRecord(uint16_t deviceId, uint8_t revision, uint32_t lanes, uint32_t handleType) {
    auto* r = new TesselDeviceInfo{};
    r->handleType = handleType;
    r->identity1 = r->identity3 = deviceId;
    r->identity2 = revision;
    r->identity4 = 0x1000;
    tesselSetLaneCount(*r, lanes);
    r->deviceClass = TESSEL_DEVICE_CLASS_SWITCH;
    return r;
}

TEST_F(ClaimTest, ExpanderModelTableCoversEveryComponentAndRevision) {
    // 56 = 6 ids × 4 revisions (0x401) + 6 × 4 (0x402) + 4 × 2 (0x403).
    EXPECT_EQ(expanderModelCount(), 56u);
    struct Family {
        uint32_t family;
        std::vector<uint32_t> ids;
        std::vector<const char*> suffixes;
    } families[] = {
        {0x401, {0x230, 0x231, 0x232, 0x233, 0x235, 0x236}, {" A0", " B0", " C0", " C1"}},
        {0x402, {0x238, 0x239, 0x23A, 0x23B, 0x23C, 0x23D}, {" A0", " B0", " C0", " C1"}},
        {0x403, {0x240, 0x242, 0x244, 0x246}, {" A0", " B0"}},
    };
    std::set<std::string> names;
    for (const Family& f : families) {
        for (uint32_t id : f.ids) {
            // Revisions 0 to 4 are tried, so the first revision past each family's suffix list
            // must give nullptr.
            for (uint32_t rev = 0; rev < 5; ++rev) {
                uint32_t family = 0;
                const char* name = expanderModelName(id, rev, &family);
                if (rev >= f.suffixes.size()) {
                    EXPECT_EQ(name, nullptr) << std::hex << id << " rev " << rev;
                    continue;
                }
                ASSERT_NE(name, nullptr) << std::hex << id << " rev " << rev;
                EXPECT_EQ(family, f.family);
                std::string n = name;
                // The last three characters are the revision suffix, e.g. revision 3 gives " C1".
                EXPECT_EQ(n.substr(n.size() - 3), f.suffixes[rev]) << n;
                names.insert(n);
            }
        }
    }
    EXPECT_EQ(names.size(), 56u); // every row has its own name
    // 0x234 is a gap in the 0x401 ids. A null family pointer is accepted.
    EXPECT_EQ(expanderModelName(0x234, 0, nullptr), nullptr);
    // Tolvan names end in the component's phy count.
    for (auto [id, name] : std::vector<std::pair<uint32_t, std::string>>{
             {0x240, "TLV4048 B0"}, {0x242, "TLV4040 B0"}, {0x244, "TLV4032 B0"}, {0x246, "TLV4024 B0"}})
        EXPECT_EQ(expanderModelName(id, 1, nullptr), name) << std::hex << id;
}

TEST_F(ClaimTest, SwitchFamiliesAndDisplayNames) {
    // 0xC030 and 0xC034 map to family 0x802, 0xC010 and 0xC012 to 0x801, and an unknown id gives
    // 0.
    EXPECT_EQ(switchFamily(0xC034), 0x802u);
    EXPECT_EQ(switchFamily(0xC030), 0x802u);
    EXPECT_EQ(switchFamily(0xC012), 0x801u);
    EXPECT_EQ(switchFamily(0xC010), 0x801u);
    EXPECT_EQ(switchFamily(0xC100), 0u);
    char name[64];
    // Name = "KRV71" for 0x802 or "KRV70" for 0x801, then the lane count in at least three digits
    // (96 → "096", 1040 → "1040"), then a space and the revision in two hex digits (0xA → "0A").
    switchDisplayName(0x802, 96, 0xB0, name, sizeof name);
    EXPECT_STREQ(name, "KRV71096 B0");
    switchDisplayName(0x801, 24, 0xA, name, sizeof name);
    EXPECT_STREQ(name, "KRV70024 0A");
    switchDisplayName(0x802, 1040, 0xB1, name, sizeof name);
    EXPECT_STREQ(name, "KRV711040 B1");
}

TEST_F(ClaimTest, ClaimingGivesFamilyNameTableAndFlashDetails) {
    // Records are claimed in this order, and cliDeviceAt returns them in that same order.
    TesselDeviceInfo* sw = switchRecord(0xC034, 0xB0, 104, TESSEL_HANDLE_TYPE_PCI);
    ASSERT_EQ(sdiClaimSwitchDevice(sw), 0);
    TesselDeviceInfo* sw1 = switchRecord(0xC012, 0xA0, 48, TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC);
    ASSERT_EQ(sdiClaimSwitchDevice(sw1), 0);
    TesselDeviceInfo* ex = expanderRecord(0x23B, 2, TESSEL_HANDLE_TYPE_SCSI_ON_HBA_INTERFACE);
    ASSERT_EQ(ediClaimExpanderDevice(ex), 0);
    ASSERT_EQ(cliDeviceCount(), 3u);

    DeviceListEntry* e = cliDeviceAt(0);
    EXPECT_EQ(e->record, sw);
    EXPECT_EQ(e->recordSecond, sw);
    EXPECT_EQ(e->family, 0x802u);
    // 104 lanes and revision 0xB0 on family 0x802 give "KRV71104 B0".
    EXPECT_STREQ(e->displayName, "KRV71104 B0");
    EXPECT_EQ(switchFamilyData(e)->flashChipSelects, 6u);
    EXPECT_EQ(switchFamilyData(e)->sbrComponentTable, sbr::Generation::Orrin2);
    // A PCI handle picks the PCIe switch table; a SCSI generic handle picks the SCSI table.
    EXPECT_EQ(e->table, g_switchPcieCommands);

    e = cliDeviceAt(1);
    EXPECT_EQ(e->family, 0x801u);
    EXPECT_STREQ(e->displayName, "KRV70048 A0");
    EXPECT_EQ(switchFamilyData(e)->flashChipSelects, 5u);
    EXPECT_EQ(switchFamilyData(e)->sbrComponentTable, sbr::Generation::Orrin);
    EXPECT_EQ(e->table, g_switchScsiCommands);

    e = cliDeviceAt(2);
    EXPECT_EQ(e->family, 0x402u);
    // Component 0x23B belongs to family 0x402, and revision 2 gives the " C0" suffix. The phy
    // count 36 comes from identity1.
    EXPECT_STREQ(e->displayName, "PYM3536 C0");
    EXPECT_EQ(e->phyCount, 36u);
    EXPECT_EQ(e->sasAddressLow, 0x11223344u);
    EXPECT_EQ(e->sasAddressHigh, 0x50060000u);
    EXPECT_EQ(e->table, g_expanderGen1Commands);
    // Expander entries carry no switch family data.
    EXPECT_EQ(switchFamilyData(e), nullptr);
}

// An unknown switch id, a missing revision, a handle type with no table and an unknown component
// are all refused with 3, and nothing reaches the list.
TEST_F(ClaimTest, UnsupportedDevicesAreNotClaimed) {
    struct Case {
        TesselDeviceInfo* record;
        bool expander;
    } cases[] = {
        {switchRecord(0xC100, 0xB0, 96, TESSEL_HANDLE_TYPE_PCI), false},
        {expanderRecord(0x230, 4, TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC), true}, // no revision 4
        {expanderRecord(0x240, 0, TESSEL_HANDLE_TYPE_SDB), true},                  // no serial table
        {expanderRecord(0x999, 0, TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC), true},
    };
    for (const Case& c : cases) {
        int r = c.expander ? ediClaimExpanderDevice(c.record) : sdiClaimSwitchDevice(c.record);
        EXPECT_EQ(r, 3);
        delete c.record; // not claimed: the caller keeps the record
    }
    EXPECT_EQ(cliDeviceCount(), 0u);
}

TEST_F(ClaimTest, AFullListSaysSoOnceInsteadOfDroppingDevicesSilently) {
    // The list is filled to kCliMaxDevices before capture starts, so only the overflow claims are
    // captured.
    for (uint32_t i = 0; i < kCliMaxDevices; ++i)
        ASSERT_EQ(sdiClaimSwitchDevice(switchRecord(0xC010, 0xB0, 96, TESSEL_HANDLE_TYPE_PCI)), 0) << i;
    std::string out = shelltest::captured([] {
        for (int extra = 0; extra < 2; ++extra) {
            TesselDeviceInfo* r = switchRecord(0xC010, 0xB0, 96, TESSEL_HANDLE_TYPE_PCI);
            EXPECT_EQ(sdiClaimSwitchDevice(r), 3);
            delete r; // not claimed: the caller keeps the record
        }
    });
    // Two refused claims produce a single warning line.
    EXPECT_EQ(out, "WARN!! More than 256 supported devices found; only the first 256 are listed.\n");
    EXPECT_EQ(cliDeviceCount(), kCliMaxDevices);
}

TEST_F(ClaimTest, SelectChoosesFromTheCurrentList) {
    // The 20-digit index is larger than any 64-bit unsigned value.
    char select[] = "select", dashI[] = "-i", one[] = "1", two[] = "2", big[] = "99999999999999999999";
    char* words2[] = {select, dashI, two};
    // Index 2 is refused on an empty list and again with one device, because indices start at 1
    // and "1" selects entry 0.
    EXPECT_EQ(cliSelectExecute(3, words2), 1);
    ASSERT_EQ(sdiClaimSwitchDevice(switchRecord(0xC010, 0xB0, 96, TESSEL_HANDLE_TYPE_PCI)), 0);
    EXPECT_EQ(cliSelectExecute(3, words2), 1);
    char* wordsBig[] = {select, dashI, big};
    EXPECT_EQ(cliSelectExecute(3, wordsBig), 1);
    EXPECT_FALSE(cliDeviceSelected());
    // With nothing selected, the shell reports its own name "veldrun".
    EXPECT_STREQ(cliSelectedDeviceName(), "veldrun");
    char* words1[] = {select, dashI, one};
    EXPECT_EQ(cliSelectExecute(3, words1), 0);
    EXPECT_TRUE(cliDeviceSelected());
    EXPECT_STREQ(cliSelectedDeviceName(), "KRV70096 B0");
    EXPECT_EQ(*cliSelectedHandle(), cliDeviceAt(0)->record->handle);
    // Releasing the list also clears the selection.
    cliReleaseDeviceList();
    EXPECT_FALSE(cliDeviceSelected());
}

} // namespace
