// The PCIe switch path of the library against the lab's switch model: the
// scan and its rejections, identification (mode and lane-count rules of both
// generations), the memory dispatch by size, the CHIME-AXI path and its
// fall-back to the BAR0-AXI windows, and the raw BAR access.
#include "lab/lab.h"
#include "tessel/base/device.h"
#include "tessel/base/logger.h"
#include "tessel/transport/pcie/bar_access.h"
#include "tessel/transport/pcie/pcie.h"

#include "tests/support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Function-local static, so the sink can append without capture; SetUp empties it so that each
// test sees only its own lines.
std::vector<std::string>& logLines() {
    static std::vector<std::string> lines;
    return lines;
}
void sink(const char* line) {
    logLines().push_back(line);
}

// Substring match over every captured line, so a check passes no matter where the text appears or
// what prefix the logger adds.
bool logged(const std::string& text) {
    return std::any_of(logLines().begin(), logLines().end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// One switch of lab.json, reached over PCIe at segment:bus.
std::string switchJson(const std::string& name, unsigned segment, unsigned bus, const std::string& fields,
                       const std::string& faults = "") {
    // fields and faults are spliced in as raw JSON text, so callers must pass well-formed
    // fragments; for example, ("sw", 0, 4, kOrrin96) yields a switch at segment 0, bus 4, device
    // 0, function 0 with the three kOrrin96 fields, and a "faults" array only when faults is
    // non-empty.
    std::string s =
        "{\"name\": \"" + name +
        "\", \"type\": \"switch\", \"reach\": {\"pcie\": {\"segment\": " + std::to_string(segment) +
        ", \"bus\": " + std::to_string(bus) + ", \"device\": 0, \"function\": 0}}, " + fields;
    if (!faults.empty())
        s += ", \"faults\": [" + faults + "]";
    return s + "}";
}

class PcieTest : public ::testing::Test {
  protected:
    // TESSEL_LAB is saved here so that TearDown can put the environment back after start() points
    // it at this test's lab.
    void SetUp() override {
        if (const char* lab = getenv("TESSEL_LAB"))
            savedLab_ = lab;
        logLines().clear();
    }
    void TearDown() override {
        // The library is shut down first so that the next test's TesselInitialize starts without
        // devices or handles left from this one.
        TesselExit();
        if (!savedLab_.empty())
            setenv("TESSEL_LAB", savedLab_.c_str(), 1);
        else
            unsetenv("TESSEL_LAB");
    }

    // Creates a lab of the given devices, initialises the library on it with
    // the switch and others loggers' debug lines captured, and runs a full discovery.
    uint32_t start(const std::vector<std::string>& devices) {
        std::string text = "{\"format\": 1, \"devices\": [";
        for (size_t i = 0; i < devices.size(); ++i)
            text += (i ? ", " : "") + devices[i];
        text += "]}";
        lab::LabSpec spec;
        std::string error;
        std::string labDir = dir_.file("lab");
        // EXPECT rather than ASSERT because ASSERT_* only works in functions returning void; a
        // failure here still lets discovery run and report its own status.
        EXPECT_TRUE(lab::parseLabJson(text, "lab.json", &spec, &error)) << error;
        EXPECT_TRUE(lab::initLabState(labDir, spec, &error)) << error;
        EXPECT_TRUE(lab::saveLabSpec(labDir, spec, &error)) << error;
        // The variable is set before TesselInitialize, which runs against the lab that it names.
        setenv("TESSEL_LAB", labDir.c_str(), 1);
        EXPECT_EQ(TesselInitialize(), 0u) << TesselInitializeErrorText();
        TesselRegisterLogCallback(sink);
        tessel::logger(tessel::Module::Switch).enable(tessel::LogOp::Debug);
        // The scan's own lines are the others logger's.
        tessel::logger(tessel::Module::Others).enable(tessel::LogOp::Debug);
        // Returns the discovery status: 0 when a switch was added, TESSEL_STATUS_NO_DEVICES when
        // none was.
        return TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr);
    }

    TesselDeviceInfo info(uint32_t index) {
        TesselDeviceInfo r{};
        EXPECT_EQ(TesselGetDeviceInfo(index, sizeof r, &r), 0u);
        return r;
    }
    uint32_t count() {
        uint32_t n = 0;
        return TesselGetDeviceCount(&n) == 0 ? n : 0;
    }
    // resolveHandle takes the handle by pointer; handles are numbered from 1 in discovery order.
    tessel::DeviceContext* context(uint32_t handle) {
        tessel::DeviceContext* d = nullptr;
        EXPECT_EQ(tessel::resolveHandle(&handle, &d), 0u);
        return d;
    }

    veldtest::TempDir dir_;
    std::string savedLab_;
};

const char* const kOrrin96 = "\"device-id\": \"0xC010\", \"revision\": \"0xB0\", \"lanes\": 96";
const char* const kOrrin2B0 = "\"device-id\": \"0xC034\", \"revision\": \"0xB0\", \"lanes\": 104";

// --------------------------------------------------------------------------
// Scan
// --------------------------------------------------------------------------

TEST_F(PcieTest, ScanFindsUpstreamPortsInSegmentThenBusOrderWithTheirIdentity) {
    // The switches are listed out of order: b is (2,0x10), a is (0,0x80) and c is (0,0x08); the
    // expected order below is (0,0x08), (0,0x80), (2,0x10), and handles 1 to 3 follow it.
    ASSERT_EQ(
        start({switchJson("b", 2, 0x10, kOrrin2B0), switchJson("a", 0, 0x80, kOrrin96),
               switchJson("c", 0, 0x08, "\"device-id\": \"0xC012\", \"revision\": \"0xA0\", \"lanes\": 48")}),
        0u);
    ASSERT_EQ(count(), 3u);
    struct Want {
        uint32_t segment, bus, deviceId, revision, lanes;
    } want[] = {{0, 0x08, 0xC012, 0xA0, 48}, {0, 0x80, 0xC010, 0xB0, 96}, {2, 0x10, 0xC034, 0xB0, 104}};
    for (uint32_t i = 0; i < 3; ++i) {
        TesselDeviceInfo r = info(i);
        SCOPED_TRACE(i);
        EXPECT_EQ(r.handle, i + 1);
        EXPECT_EQ(r.handleType, uint32_t(TESSEL_HANDLE_TYPE_PCI));
        EXPECT_EQ(r.deviceClass, uint32_t(TESSEL_DEVICE_CLASS_SWITCH));
        EXPECT_EQ(r.pciSegment, want[i].segment);
        EXPECT_EQ(r.pciBus, want[i].bus);
        EXPECT_EQ(r.pciDevice, 0);
        EXPECT_EQ(r.pciFunction, 0);
        EXPECT_EQ(r.identity1, want[i].deviceId);
        // identity1 and identity3 both carry the device id, and identity4 carries the vendor id
        // 0x1000.
        EXPECT_EQ(r.identity3, want[i].deviceId);
        EXPECT_EQ(r.identity4, 0x1000);
        EXPECT_EQ(r.identity2, want[i].revision);
        EXPECT_EQ(tesselLaneCount(r), want[i].lanes);
        EXPECT_EQ(r.sasAddressLow, 0u);
        EXPECT_EQ(r.sasAddressHigh, 0u);
    }
    // The logged size is hex: 0x1000000 bytes, the 16 MiB BAR0 whose end RawBarAccess probes.
    EXPECT_TRUE(logged("Mapping '0000400080000000' for BAR0 (Success), bytes 1000000"));

    // A second discovery gives the same devices the same handles.
    ASSERT_EQ(TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr), 0u);
    ASSERT_EQ(count(), 3u);
    EXPECT_EQ(info(0).pciBus, 0x08);
    EXPECT_EQ(info(2).pciSegment, 2u);
}

TEST_F(PcieTest, DownstreamPortsAndTypeZeroSwitchIdsAreNotAdded) {
    // The switch model places its downstream ports on internal bus 5 and the endpoints of ports 0
    // to 2 on buses 6 to 8.
    std::string fields =
        std::string(kOrrin96) +
        ", \"downstream-ports\": 3, \"endpoints\": ["
        "{\"port\": 0, \"vendor\": \"0x1000\", \"device\": \"0xC010\", \"class\": \"0x058000\"},"
        "{\"port\": 1, \"vendor\": \"0x1000\", \"device\": \"0xC034\", \"class\": \"0x058000\"},"
        "{\"port\": 2, \"vendor\": \"0x144D\", \"device\": \"0xA808\", \"class\": \"0x010802\"}]";
    ASSERT_EQ(start({switchJson("sw", 0, 4, fields)}), 0u);
    EXPECT_EQ(count(), 1u);
    // Internal bus 5 holds the downstream ports: type 1, switch id, no BAR0.
    EXPECT_TRUE(logged("Orrin PCI Device '5:0:0' not added as there is no BAR0 region available."));
    // Buses 6 and 7: vendor 0x1000 functions with switch ids and type-0 headers.
    EXPECT_TRUE(logged("Dev found sig=c0101000  seg:bus(00:06)."));
    EXPECT_TRUE(logged("Dev found sig=c0341000  seg:bus(00:07)."));
    EXPECT_FALSE(logged("orrinAddDevice (0:6:0:0)"));
    EXPECT_FALSE(logged("orrinAddDevice (0:7:0:0)"));
    // Bus 8: another vendor, not offered to the switch test.
    EXPECT_TRUE(logged("Dev found sig=a808144d  seg:bus(00:08)."));
}

// A header byte of 0x81 (type 1 with the multi-function bit set) is rejected, so the test compares
// the whole header byte rather than its low seven bits.
TEST_F(PcieTest, SwitchTestAcceptsTheFourDeviceIdsWithATypeOneHeaderOnly) {
    struct Case {
        uint16_t id;
        uint8_t header;
        bool want;
    } cases[] = {{0xC010, 1, true},  {0xC012, 1, true},     {0xC030, 1, true},  {0xC034, 1, true},
                 {0xC010, 0, false}, {0xC034, 0x81, false}, {0xC011, 1, false}, {0xC014, 1, false},
                 {0xC032, 1, false}, {0xC100, 1, false},    {0xC038, 1, false}};
    for (const Case& c : cases) {
        // A minimal config space: vendor 0x1000 little-endian in bytes 0 and 1, the device id in
        // bytes 2 and 3, and the header type at 0x0E; all other bytes are zero.
        uint8_t cfg[256] = {};
        cfg[0] = 0x00;
        cfg[1] = 0x10;
        cfg[2] = uint8_t(c.id);
        cfg[3] = uint8_t(c.id >> 8);
        cfg[0x0E] = c.header;
        EXPECT_EQ(tessel::pcie::pcisIsSwitchUpstreamCandidate(cfg), c.want) << std::hex << c.id;
    }
}

TEST_F(PcieTest, MissingBar0ResourceFileKeepsTheSwitchOut) {
    ASSERT_EQ(start({switchJson("sw", 0, 4, kOrrin96, "{\"name\": \"no-bar0-resource\"}")}),
              uint32_t(TESSEL_STATUS_NO_DEVICES));
    EXPECT_TRUE(logged("[0000:04:00.0] could not open sysfs path for BAR0 resource"));
    EXPECT_TRUE(logged("Orrin PCI Device '4:0:0' not added as there is no BAR0 region available."));
}

// When BAR0 cannot be mapped at its base, the helper driver's own mapping at
// offset 0 is used only if the switch's chip id reads back through it.
TEST_F(PcieTest, Bar0MappedAtTheDriversOffsetZeroIsKeptOnlyWhenItReachesTheSwitch) {
    // With the fault argument "self", the fallback mapping reads the expected chip id, so the
    // switch is added.
    ASSERT_EQ(
        start({switchJson("sw", 0, 4, kOrrin96, "{\"name\": \"bar0-map-at-zero\", \"args\": [\"self\"]}")}),
        0u);
    ASSERT_EQ(count(), 1u);
    EXPECT_TRUE(
        logged("BAR0 mapped at the driver's offset 0: chip id c0101000 (status 0), expected c0101000"));
    // start() initialises the library again, so it is shut down here first; TearDown's TesselExit
    // then closes the second session.
    TesselExit();

    // The mapping reaches a plain function's memory instead: the switch stays
    // out, and nothing was written there.
    ASSERT_EQ(
        start({switchJson("sw", 0, 4, kOrrin96, "{\"name\": \"bar0-map-at-zero\", \"args\": [\"other\"]}"),
               R"({"name": "mem", "type": "pci-function",
                         "reach": {"pcie": {"segment": 0, "bus": 32, "device": 0, "function": 0}},
                         "config": {"0x00": "0x00011234"},
                         "bars": [{"index": 0, "kind": "mem32", "size": "0x4000000", "base": "0xe0000000"}]})"}),
        uint32_t(TESSEL_STATUS_NO_DEVICES));
    EXPECT_TRUE(logged("Orrin PCI Device '4:0:0' not added as there is no BAR0 region available."));
}

// Without the helper driver, PCIe discovery stops, pcisiDiscoverDevices returns 1, and BAR access
// reports the driver as missing without writing the output value.
TEST_F(PcieTest, MissingHelperDriverEndsThePcieScanOnly) {
    ASSERT_EQ(start({switchJson("sw", 0, 4, kOrrin96, "{\"name\": \"no-helper-driver\"}")}),
              uint32_t(TESSEL_STATUS_NO_DEVICES));
    EXPECT_TRUE(logged("Unable to open the driver instance. Please restart the application."));
    EXPECT_EQ(tessel::pcisiDiscoverDevices(), 1u);

    TesselPciAddress a{4, 0, 0, 0};
    uint32_t value = 0x1234;
    EXPECT_EQ(TesselPciBarRead(nullptr, &a, 0, 0, &value), uint32_t(TESSEL_STATUS_PLINTH_NOT_LOADED));
    EXPECT_EQ(value, 0x1234u);
    EXPECT_TRUE(logged("Plinth driver is not loaded. Please load the drver and rerun the application"));
    EXPECT_TRUE(logged("Plinth driver is not loaded. Please load the drver and rerun the command"));
}

// --------------------------------------------------------------------------
// Identification: mode and lane count
// --------------------------------------------------------------------------

TEST_F(PcieTest, SwitchModeAndLaneCountRulesOfBothGenerations) {
    // Mode rules, checked case by case. First generation: strap 0 gives 1, or 3 when
    // ses-ep-disable is false; strap 1 gives 2; straps 2 and 3 give 0. Second-generation A0:
    // straps 0 to 3 give 1, 2, 3, 0. For B0 parts and for 0xC034, the lane count is the product
    // code's hex digits read as decimal, so 0x0104 gives 104.
    struct Case {
        const char* fields;
        uint32_t mode;
        uint32_t lanes;
    } cases[] = {
        // first generation: strap 0 reads the SES endpoint disable bit
        {"\"device-id\": \"0xC010\", \"revision\": \"0xB0\", \"lanes\": 96, \"mode-strap\": 0", 1, 96},
        {"\"device-id\": \"0xC010\", \"revision\": \"0xB0\", \"lanes\": 24, \"mode-strap\": 0, "
         "\"ses-ep-disable\": false",
         3, 24},
        {"\"device-id\": \"0xC012\", \"revision\": \"0xB0\", \"lanes\": 32, \"mode-strap\": 1", 2, 32},
        {"\"device-id\": \"0xC012\", \"revision\": \"0xB0\", \"lanes\": 64, \"mode-strap\": 2", 0, 64},
        {"\"device-id\": \"0xC010\", \"revision\": \"0xB0\", \"lanes\": 80, \"mode-strap\": 3", 0, 80},
        {"\"device-id\": \"0xC010\", \"revision\": \"0xB0\", \"product-code\": \"0xA099\"", 1, 96},
        // second generation A0
        {"\"device-id\": \"0xC030\", \"revision\": \"0xA0\", \"lanes\": 72, \"mode-strap\": 0", 1, 72},
        {"\"device-id\": \"0xC030\", \"revision\": \"0xA0\", \"lanes\": 88, \"mode-strap\": 1", 2, 88},
        {"\"device-id\": \"0xC030\", \"revision\": \"0xA0\", \"lanes\": 136, \"mode-strap\": 2", 3, 136},
        {"\"device-id\": \"0xC030\", \"revision\": \"0xA0\", \"lanes\": 144, \"mode-strap\": 3", 0, 144},
        {"\"device-id\": \"0xC030\", \"revision\": \"0xA0\", \"product-code\": \"0x0050\"", 1, 144},
        // second generation B0 or 0xC034: the code's hex digits read as decimal
        {"\"device-id\": \"0xC034\", \"revision\": \"0xB0\", \"product-code\": \"0x0104\"", 1, 104},
        {"\"device-id\": \"0xC030\", \"revision\": \"0xB0\", \"product-code\": \"0x0144\"", 1, 144},
        {"\"device-id\": \"0xC034\", \"revision\": \"0xA1\", \"product-code\": \"0x0096\"", 1, 96},
        // another second-generation revision: the lane count stays unset
        {"\"device-id\": \"0xC030\", \"revision\": \"0xC0\", \"product-code\": \"0x0144\"", 1, 0},
    };
    // Buses 8, 16, 24 and so on increase with the case index, so discovery order matches the case
    // order that info(i) is compared against.
    std::vector<std::string> devices;
    for (size_t i = 0; i < std::size(cases); ++i)
        devices.push_back(switchJson("sw" + std::to_string(i), 0, unsigned(8 * (i + 1)), cases[i].fields));
    ASSERT_EQ(start(devices), 0u);
    ASSERT_EQ(count(), std::size(cases));
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        TesselDeviceInfo r = info(i);
        EXPECT_EQ(r.revisionOrMode, cases[i].mode) << cases[i].fields;
        EXPECT_EQ(tesselLaneCount(r), cases[i].lanes) << cases[i].fields;
    }
}

// The identity fields and the lane count are cleared first, so every value checked afterwards must
// come from the chip registers read by the qualification.
TEST_F(PcieTest, RegisterBasedQualificationFillsTheRecordFromChipRegisters) {
    ASSERT_EQ(start({switchJson("sw", 0, 4, kOrrin2B0)}), 0u);
    tessel::DeviceContext* d = context(1);
    ASSERT_NE(d, nullptr);
    d->info.identity1 = d->info.identity2 = d->info.identity3 = d->info.identity4 = 0;
    tesselSetLaneCount(d->info, 0);
    EXPECT_EQ(tessel::pcie::orriniRegisterBasedQualifSwitch(d), 0u);
    EXPECT_EQ(d->info.identity1, 0xC034);
    EXPECT_EQ(d->info.identity3, 0xC034);
    EXPECT_EQ(d->info.identity4, 0x1000);
    EXPECT_EQ(d->info.identity2, 0xB0);
    EXPECT_EQ(tesselLaneCount(d->info), 104u);
    EXPECT_TRUE(logged("Orrin component signatures ChipId=c0341000, RevisonId=b0"));
    EXPECT_EQ(tessel::pcie::orriniRegisterBasedQualifSwitch(nullptr),
              uint32_t(TESSEL_STATUS_INVALID_PARAMETER));
}

// --------------------------------------------------------------------------
// Memory read and write
// --------------------------------------------------------------------------

TEST_F(PcieTest, MemoryReadAndWriteBySize) {
    ASSERT_EQ(start({switchJson("sw", 0, 4, kOrrin2B0)}), 0u);
    uint32_t h = 1;
    uint8_t buf[16];
    std::fill(std::begin(buf), std::end(buf), 0xAA);
    // Size rules: a length of 0 returns 1, a length that is not a multiple of 4 (6 or 3) returns
    // 5, and a null buffer returns 24; none of them touches buf.
    EXPECT_EQ(TesselSwitchMemoryRead(&h, 0xFFF00000, buf, 0), 1u);
    EXPECT_EQ(TesselSwitchMemoryRead(&h, 0xFFF00000, buf, 6), 5u);
    EXPECT_EQ(TesselSwitchMemoryRead(&h, 0xFFF00000, buf, 3), 5u);
    EXPECT_EQ(TesselSwitchMemoryWrite(&h, 0x2A000000, buf, 0), 1u);
    EXPECT_EQ(TesselSwitchMemoryWrite(&h, 0x2A000000, buf, 2), 5u);
    EXPECT_EQ(TesselSwitchMemoryRead(&h, 0xFFF00000, nullptr, 4), 24u);
    EXPECT_EQ(buf[0], 0xAA);

    // The two words at 0xFFF00000 are the chip id 0xC0341000 and the revision 0xB0, stored
    // little-endian.
    ASSERT_EQ(TesselSwitchMemoryRead(&h, 0xFFF00000, buf, 8), 0u);
    const uint8_t id[8] = {0x00, 0x10, 0x34, 0xC0, 0xB0, 0x00, 0x00, 0x00};
    EXPECT_TRUE(std::equal(id, id + 8, buf));

    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Eight bytes go out as two 32-bit CHIME accesses; the second word, at 0x2A000104, holds bytes
    // 5 to 8, which read little-endian as 0x08070605.
    ASSERT_EQ(TesselExpanderMemoryWrite(&h, 0x2A000100, data, 8), 0u);
    std::fill(std::begin(buf), std::end(buf), 0);
    ASSERT_EQ(TesselExpanderMemoryRead(&h, 0x2A000100, buf, 8), 0u);
    EXPECT_TRUE(std::equal(data, data + 8, buf));
    EXPECT_TRUE(logged("[CHIME-AXI] MW32 2a000104, Data=08070605"));
    EXPECT_TRUE(logged("[CHIME-AXI] MR32 2a000100, Data=04030201"));

    // Handle 7 was never issued, since only one switch was discovered.
    uint32_t bad = 7;
    EXPECT_EQ(TesselSwitchMemoryRead(&bad, 0, buf, 4), uint32_t(TESSEL_STATUS_INVALID_HANDLE));
}

// With CHIME stuck, reads go through the BAR0 windows: the mode strap lies outside them, so its
// read fails with 26 and the mode is 0, while station 0's product code at 0x60800B7C is reachable
// and still yields 96 lanes.
TEST_F(PcieTest, StuckFsmFallsBackToTheBar0Windows) {
    ASSERT_EQ(
        start({switchJson("sw", 0, 4, kOrrin96, "{\"name\": \"fsm-stuck\", \"args\": [\"0x2a0000f0\"]}")}),
        0u);
    // Discovery degrades: the mode strap is outside the windows, the product
    // code of station 0 is inside.
    ASSERT_EQ(count(), 1u);
    TesselDeviceInfo r = info(0);
    EXPECT_EQ(r.revisionOrMode, 0u);
    EXPECT_EQ(tesselLaneCount(r), 96u);
    EXPECT_TRUE(
        logged("ChimeToAxi FSM bit is not cleared for the outstanding address in Chime is '2a0000f0'"));
    EXPECT_TRUE(logged("FSM Generator bit is not cleared and trying with BAR0 mapped mode."));
    EXPECT_TRUE(logged("orrinGetSwitchMode (Read Switch Mode Failed=26)"));

    uint32_t h = 1;
    uint32_t v = 0;
    const uint32_t word = 0x5A5AA5A5;
    // Per the log, AXI 0x10000000 goes to BAR0 offset 0x300000, the same window that
    // shared_state_test writes at kWindow10.
    EXPECT_EQ(TesselSwitchMemoryWrite(&h, 0x10000000, &word, 4), 0u);
    EXPECT_EQ(TesselSwitchMemoryRead(&h, 0x10000000, &v, 4), 0u);
    EXPECT_EQ(v, word);
    EXPECT_TRUE(logged("[BAR0-AXI] MR32 10000000, Mapped=00300000"));
    EXPECT_TRUE(logged("[BAR0-AXI] MW32 10000000, Mapped=00300000, Data=5a5aa5a5"));
    EXPECT_EQ(TesselSwitchMemoryRead(&h, 0x10400000, &v, 4), 0u);
    EXPECT_EQ(TesselSwitchMemoryRead(&h, 0x2A100000, &v, 4), 0u);
    EXPECT_EQ(TesselSwitchMemoryRead(&h, 0x60800B7C, &v, 4), 0u);
    EXPECT_EQ(v, 0xA0960000u);
    EXPECT_EQ(TesselSwitchMemoryRead(&h, 0x60801000, &v, 4), 0u);

    // These addresses translate with status 1; reads return 0 but leave the buffer as it was, and
    // writes also return 0.
    uint32_t untouched = 0xDEADBEEF;
    EXPECT_EQ(TesselSwitchMemoryRead(&h, 0xFFE80014, &untouched, 4), 0u);
    EXPECT_EQ(untouched, 0xDEADBEEFu);
    EXPECT_EQ(TesselSwitchMemoryRead(&h, 0x60000008, &untouched, 4), 0u);
    EXPECT_EQ(untouched, 0xDEADBEEFu);
    EXPECT_EQ(TesselSwitchMemoryWrite(&h, 0xFFE80014, &word, 4), 0u);

    // Each address is one word past a window edge, or one word before one: 0x0FFFFFFC sits just
    // under 0x10000000, and 0x10400004 and 0x60801004 follow addresses that do translate. All
    // return 38 and leave v untouched.
    for (uint32_t a : {0xFFF00000u, 0x0FFFFFFCu, 0x10400004u, 0x60801004u, 0x29FFFFFCu}) {
        v = 0x77;
        EXPECT_EQ(TesselSwitchMemoryRead(&h, a, &v, 4), 38u) << std::hex << a;
        EXPECT_EQ(v, 0x77u);
    }
    EXPECT_TRUE(logged("MemMap BAR0: Unmapped register 'fff00000' for BAR 0 (MR)"));
    EXPECT_EQ(TesselSwitchMemoryWrite(&h, 0xFFF00000, &word, 4), 38u);
    EXPECT_TRUE(logged("MemMap BAR0: Unmapped register 'fff00000' for BAR 0 (MW)"));
}

// In lab time the clock moves only on pauses: with n FSM reads and 1 ms between consecutive reads,
// a read costs exactly (n - 1) ms; for example, n = 5 gives 4,000,000 ns.
TEST_F(PcieTest, StuckFsmWaitSleepsOneMillisecondBetweenReadsInLabTime) {
    ASSERT_EQ(start({switchJson("sw", 0, 4, kOrrin96, "{\"name\": \"fsm-stuck\"}")}), 0u);
    ASSERT_EQ(count(), 1u);
    // The lab runs in virtual time: the wait costs exactly its pauses.
    uint32_t h = 1;
    uint32_t v = 0;
    uint64_t before = TesselMonotonicNs();
    EXPECT_EQ(TesselSwitchMemoryRead(&h, 0x10000000, &v, 4), 0u);
    EXPECT_EQ(TesselMonotonicNs() - before, (tessel::pcie::kChimeFsmWaitReads - 1) * uint64_t(1000000));
}

// Discovery's own reads fail as well, so the mode stays 0; a failed read zeroes the caller's value
// and returns 1.
TEST_F(PcieTest, DataValidNeverSetFailsTheReadWithZero) {
    ASSERT_EQ(start({switchJson("sw", 0, 4, kOrrin96, "{\"name\": \"data-valid-never\"}")}), 0u);
    ASSERT_EQ(count(), 1u);
    EXPECT_EQ(info(0).revisionOrMode, 0u);
    uint32_t h = 1;
    uint32_t v = 0x1234;
    EXPECT_EQ(TesselSwitchMemoryRead(&h, 0xFFF00000, &v, 4), 1u);
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(logged("[CHIME-AXI] MR32 fff00000, Read failed with Control Status Register=00000002"));
    EXPECT_TRUE(logged("Memory Read failed for Address=fff00000, SizeInBytes=4, Status=1"));
    // Writes do not wait for data valid.
    EXPECT_EQ(TesselSwitchMemoryWrite(&h, 0x2A000000, &v, 4), 0u);
}

// Status 0 comes with a BAR0 offset, 1 means an address accepted without an offset, and 38 means
// unmapped. The 0x60800000 window keeps the low bits (0x60801000 gives 0x801000), while the
// unaligned 0x60801001 gives 38.
TEST_F(PcieTest, Bar0AxiTranslationTable) {
    struct Case {
        uint32_t address;
        uint32_t status;
        uint32_t offset;
    } cases[] = {
        {0x10000000, 0, 0x300000}, {0x10400000, 0, 0x700000}, {0x2A000000, 0, 0x100000},
        {0x2A100000, 0, 0x200000}, {0x60800000, 0, 0x800000}, {0x60801000, 0, 0x801000},
        {0xFFE80014, 1, 0},        {0x60000008, 1, 0},        {0xFFF00000, 38, 0},
        {0x0FFFFFFF, 38, 0},       {0x60801001, 38, 0},       {0x00000000, 38, 0},
    };
    for (const Case& c : cases) {
        uint32_t off = 0;
        EXPECT_EQ(tessel::pcie::bar0AxiTranslate(c.address, &off), c.status) << std::hex << c.address;
        // The offset is only defined for status 0, so it is not checked for the other cases.
        if (c.status == 0) {
            EXPECT_EQ(off, c.offset) << std::hex << c.address;
        }
    }
}

// Per the log, port p, register r is AXI 0x60800000 + p * 0x1000 + r: port 3, register 0x10 gives
// 0x60803010, and station s is port 16 * s, so station 0's 0xB7C is 0x60800B7C. On this 104-lane
// part the high half of 0xB7C is 0x0104 in every station.
TEST_F(PcieTest, PortRegisterWindowReachesEachStationsProductCode) {
    ASSERT_EQ(start({switchJson("sw", 0, 4, kOrrin2B0)}), 0u);
    tessel::DeviceContext* d = context(1);
    for (uint32_t s = 0; s < 6; ++s) {
        uint32_t v = 0;
        EXPECT_EQ(tessel::pcie::orrinPortRegisterRead(d, 16 * s, 0xB7C, &v), 0u);
        EXPECT_EQ(v >> 16, 0x0104u);
    }
    EXPECT_EQ(tessel::pcie::orrinPortRegisterWrite(d, 3, 0x10, 0xCAFE0001), 0u);
    uint32_t v = 0;
    EXPECT_EQ(tessel::pcie::orrinPortRegisterRead(d, 3, 0x10, &v), 0u);
    EXPECT_EQ(v, 0xCAFE0001u);
    EXPECT_TRUE(logged("[CHIME-AXI] MW32 60803010, Data=cafe0001"));
}

// Writes and reads through the handle (h) and through a fresh enumeration (nullptr) are
// interleaved, so both paths must act on the one BAR0 register state of the switch.
TEST_F(PcieTest, RawBarAccess) {
    ASSERT_EQ(start({switchJson("sw", 0, 4, kOrrin2B0)}), 0u);
    TesselPciAddress up{4, 0, 0, 0};
    uint32_t h = 1;
    uint32_t v = 0;
    // Through the handle's BAR0 and through a fresh enumeration of the function.
    ASSERT_EQ(TesselPciBarWrite(&h, &up, 0, 0x9F0100, 0xFFF00000), 0u);
    ASSERT_EQ(TesselPciBarWrite(nullptr, &up, 0, 0x9F0108, 2), 0u);
    ASSERT_EQ(TesselPciBarRead(nullptr, &up, 0, 0x9F0108, &v), 0u);
    EXPECT_EQ(v & 0x8, 0x8u);
    ASSERT_EQ(TesselPciBarRead(&h, &up, 0, 0x9F0104, &v), 0u);
    EXPECT_EQ(v, 0xC0341000u);

    // Index 6 is outside the six BARs and is rejected before mapping; BAR2 passes the index check
    // but has no mapping.
    EXPECT_EQ(TesselPciBarRead(nullptr, &up, 6, 0, &v), 1u);
    EXPECT_TRUE(logged("Invalid BAR Index value."));
    EXPECT_TRUE(logged("BAR initialization failed"));
    // BAR1 is the upper half of the 64-bit BAR0; BAR2 does not exist.
    EXPECT_EQ(TesselPciBarRead(nullptr, &up, 2, 0, &v), 1u);
    EXPECT_TRUE(logged("[PCIDiag] Internal Error. Mapped Address is NULL. Adress 00000000"));
    EXPECT_EQ(TesselPciBarWrite(nullptr, &up, 2, 4, 9), 1u);
    EXPECT_TRUE(logged("[PCIDiag] Internal Error. Mapped Address is NULL. MW32 00000004 = 00000009"));
    // Outside the 16 MiB BAR0.
    EXPECT_EQ(TesselPciBarRead(&h, &up, 0, 0x1000000, &v), 24u);
    uint32_t bad = 9;
    EXPECT_EQ(TesselPciBarRead(&bad, &up, 0, 0, &v), uint32_t(TESSEL_STATUS_INVALID_HANDLE));
}

// Config word 0x08 holds class code 0x020000 (network controller) and revision 1; the scan logs
// and offers this function but does not add it, so count() is only the switch.
TEST_F(PcieTest, RawBarAccessEnumeratesIoAndSixtyFourBitBarsOfAnyFunction) {
    // A network function of vendor 0x14E4: offered to the switch test, not a switch.
    const std::string nic =
        "{\"name\": \"nic\", \"type\": \"pci-function\", \"reach\": {\"pcie\": {\"segment\": 0, \"bus\": 96, "
        "\"device\": 0, \"function\": 0}}, \"config\": {\"0x00\": \"0x16d714e4\", \"0x08\": \"0x02000001\"}, "
        "\"bars\": [{\"index\": 0, \"kind\": \"io\", \"size\": \"0x100\", \"base\": \"0x2000\"}, "
        "{\"index\": 1, \"kind\": \"mem64\", \"size\": \"0x4000\", \"base\": \"0x90000000\"}, "
        "{\"index\": 3, \"kind\": \"mem32\", \"size\": \"0x1000\", \"base\": \"0xa0000000\"}]}";
    ASSERT_EQ(start({nic, switchJson("sw", 0, 4, kOrrin96)}), 0u);
    EXPECT_EQ(count(), 1u);
    EXPECT_TRUE(logged("Dev found sig=16d714e4  seg:bus(00:60)."));

    TesselPciAddress a{0x60, 0, 0, 0};
    uint32_t v = 0;
    // The I/O BAR is sized and restored but never mapped.
    EXPECT_EQ(TesselPciBarRead(nullptr, &a, 0, 0, &v), 1u);
    EXPECT_TRUE(logged("[PCIDiag] Internal Error. Mapped Address is NULL. Adress 00000000"));
    tessel::platform::PciAddress pa;
    pa.bus = 0x60;
    EXPECT_EQ(tessel::platform::current()->pciHelper().configRead(pa, 0x10), 0x2001u);
    // BAR1 is 64 bits wide; its high half is skipped and BAR3 is the next one.
    ASSERT_EQ(TesselPciBarWrite(nullptr, &a, 1, 0x3FFC, 0x600DF00D), 0u);
    EXPECT_TRUE(logged("Mapping '0000000090000000' for BAR1 (Success), bytes 4000"));
    ASSERT_EQ(TesselPciBarRead(nullptr, &a, 3, 0x10, &v), 0u);
    EXPECT_TRUE(logged("Mapping '00000000a0000000' for BAR3 (Success), bytes 1000"));
    EXPECT_EQ(TesselPciBarRead(nullptr, &a, 1, 0x4000, &v), 24u);
}

} // namespace

namespace {

// The configuration space of the switch model, read by a tool we did not
// write: lspci decodes a dump in the format of "lspci -x".
TEST(SwitchModelConfig, LspciDecodesTheHierarchy) {
    // Skipped rather than failed when lspci is missing, since this test needs that external tool.
    const std::string lspci = "/usr/bin/lspci";
    if (access(lspci.c_str(), X_OK) != 0)
        GTEST_SKIP() << "lspci (pciutils) is not installed";
    veldtest::TempDir dir;
    std::string text =
        "{\"format\": 1, \"devices\": [" +
        switchJson("sw", 0, 4,
                   std::string(kOrrin2B0) + ", \"downstream-ports\": 2, \"endpoints\": [{\"port\": 1, "
                                            "\"vendor\": \"0x144D\", \"device\": \"0xA808\", "
                                            "\"class\": \"0x010802\"}]") +
        "]}";
    lab::LabSpec spec;
    std::string error;
    ASSERT_TRUE(lab::parseLabJson(text, "lab.json", &spec, &error)) << error;
    ASSERT_TRUE(lab::initLabState(dir.file("lab"), spec, &error)) << error;
    ASSERT_TRUE(lab::saveLabSpec(dir.file("lab"), spec, &error)) << error;
    auto l = lab::Lab::open(dir.file("lab"), &error);
    ASSERT_TRUE(l) << error;

    std::string dump;
    const unsigned functions[][3] = {{4, 0, 0}, {5, 0, 0}, {5, 1, 0}, {7, 0, 0}};
    for (const auto& f : functions) {
        lab::PciAddress a;
        a.bus = uint16_t(f[0]);
        a.device = uint16_t(f[1]);
        a.function = uint16_t(f[2]);
        lab::PciFunctionModel* m = l->pciFunction(a);
        ASSERT_NE(m, nullptr) << f[0] << ":" << f[1];
        char line[128];
        snprintf(line, sizeof line, "%02x:%02x.%x Device\n", f[0], f[1], f[2]);
        dump += line;
        // Rows follow the "lspci -x" layout of 16 bytes each; each byte is cut from the aligned
        // dword, so offset 0x0E reads dword 0x0C shifted right by 16.
        for (uint32_t row = 0; row < 256; row += 16) {
            snprintf(line, sizeof line, "%02x:", row);
            dump += line;
            for (uint32_t b = 0; b < 16; ++b) {
                uint32_t v = m->configRead((row + b) & ~3u);
                snprintf(line, sizeof line, " %02x", (v >> (8 * ((row + b) & 3))) & 0xFF);
                dump += line;
            }
            dump += "\n";
        }
        dump += "\n";
    }
    veldtest::writeFile(dir.file("dump.txt"), dump);
    // -F reads the dump file instead of the system, -vv decodes capabilities, and -nn prints
    // numeric ids next to names.
    veldtest::RunResult r = veldtest::run(lspci, {"-F", dir.file("dump.txt"), "-vv", "-nn"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto has = [&](const std::string& s) { return r.out.find(s) != std::string::npos; };
    EXPECT_TRUE(has("04:00.0 PCI bridge [0604]: ")) << r.out;
    EXPECT_TRUE(has("[1000:c034] (rev b0)")) << r.out;
    EXPECT_TRUE(has("Region 0: Memory at 400004000000 (64-bit, non-prefetchable)")) << r.out;
    // The upstream port's bridge covers buses 5 to 7, and downstream port 1 forwards only bus 7,
    // where the NVMe endpoint sits.
    EXPECT_TRUE(has("Bus: primary=04, secondary=05, subordinate=07")) << r.out;
    EXPECT_TRUE(has("Express (v2) Upstream Port")) << r.out;
    EXPECT_TRUE(has("05:01.0 PCI bridge [0604]")) << r.out;
    EXPECT_TRUE(has("Bus: primary=05, secondary=07, subordinate=07")) << r.out;
    EXPECT_TRUE(has("Express (v2) Downstream Port")) << r.out;
    EXPECT_TRUE(has("07:00.0 Non-Volatile memory controller [0108]: ")) << r.out;
    EXPECT_TRUE(has("[144d:a808]")) << r.out;
    EXPECT_TRUE(has("Express (v2) Endpoint")) << r.out;
}

} // namespace
