// Library life cycle, device table, handle resolution and the dispatch rule
// of the exported device operations.
#include "capture.h"

#include "tessel/base/config.h"
#include "tessel/base/device.h"
#include "tessel/base/logger.h"
#include "tessel/platform/platform.h"
#include "tessel/tessel.h"

#include "tests/support/run.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace tessel;
using tesseltest::captured;
using tesseltest::captureSink;

namespace {

// Runs each test in a fresh working directory (tessel.ini is read from it)
// without TESSEL_LAB, and leaves the library shut down.
class LibraryTest : public ::testing::Test {
  protected:
    // SetUp moves into a fresh directory so only a tessel.ini written by the test is read, and
    // saves then clears TESSEL_LAB. It calls TesselExit in case an earlier test left the library
    // up, and empties the static capture list, which outlives each test.
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        if (const char* lab = getenv("TESSEL_LAB"))
            savedLab_ = lab;
        unsetenv("TESSEL_LAB");
        TesselExit();
        captured().clear();
    }
    // TesselExit runs before the old working directory is restored. TESSEL_LAB is put back as it
    // was, and the indent depth is reset so nesting left by one test cannot indent the next test's
    // lines.
    void TearDown() override {
        TesselExit();
        std::filesystem::current_path(old_);
        if (!savedLab_.empty())
            setenv("TESSEL_LAB", savedLab_.c_str(), 1);
        else
            unsetenv("TESSEL_LAB");
        setIndentDepth(0);
    }
    veldtest::TempDir dir_;
    std::filesystem::path old_;
    std::string savedLab_;
};

// A transport whose close only bumps a counter owned by the test, so the test can see whether and
// how often the table closed it.
struct CountingTransport : TransportData {
    int* closes;
    explicit CountingTransport(int* c) : closes(c) {}
    void close() override { ++*closes; }
};

// Class and handle type are set on both the context and its info record. sasLow with the fixed
// high word forms the SAS address, and adapterBus goes into identity3 and pciBus, which the tests
// below use as adapter location and PCI bus.
std::unique_ptr<DeviceContext> makeDevice(uint32_t cls, uint32_t handleType, uint32_t sasLow = 0,
                                          uint16_t adapterBus = 0) {
    auto d = std::make_unique<DeviceContext>();
    d->handleType = handleType;
    d->deviceClass = cls;
    d->info.handleType = handleType;
    d->info.deviceClass = cls;
    d->info.sasAddressLow = sasLow;
    d->info.sasAddressHigh = 0x500605b0;
    d->info.identity3 = adapterBus;
    d->info.pciBus = adapterBus;
    return d;
}

// addDevice takes the pointer by reference; this wrapper passes it a local copy, so the context is
// dropped whatever the result.
uint32_t add(std::unique_ptr<DeviceContext> d) {
    return addDevice(d);
}

} // namespace

// Before TesselInitialize and after TesselExit, device and table calls answer not-initialised, and
// a second initialise is refused. The version query succeeds without initialisation.
TEST_F(LibraryTest, LifeCycle) {
    uint32_t count = 0;
    EXPECT_EQ(TesselGetDeviceCount(&count), TESSEL_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(TesselInitialize(), TESSEL_STATUS_SUCCESS);
    EXPECT_EQ(TesselInitialize(), TESSEL_STATUS_ALREADY_INITIALIZED);
    EXPECT_EQ(TesselLabActive(), 0);
    EXPECT_EQ(TesselLabDirectory(), nullptr);
    // A successful initialise leaves the error text empty rather than null.
    EXPECT_STREQ(TesselInitializeErrorText(), "");
    EXPECT_EQ(TesselExit(), TESSEL_STATUS_SUCCESS);
    uint32_t h = 1;
    uint8_t buf[4];
    EXPECT_EQ(TesselSwitchMemoryRead(&h, 0, buf, 4), TESSEL_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr), TESSEL_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(TesselCollectDeviceLogs(1, "."), TESSEL_STATUS_NOT_INITIALIZED);
    uint32_t version = 0;
    EXPECT_EQ(TesselGetLibraryVersion(&version), TESSEL_STATUS_SUCCESS);
    EXPECT_EQ(version, 0x040F0000u);
}

// With no tessel.ini, a registered sink receives no line, even from a discovery that finds no
// devices.
TEST_F(LibraryTest, NoConfigurationFileWritesNoLine) {
    EXPECT_EQ(TesselRegisterLogCallback(captureSink), TESSEL_STATUS_SUCCESS);
    ASSERT_EQ(TesselInitialize(), TESSEL_STATUS_SUCCESS);
    EXPECT_EQ(TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr), TESSEL_STATUS_NO_DEVICES);
    EXPECT_TRUE(captured().empty());
}

// A file that sets no level leaves logging off, and the sink registered earlier stays current.
TEST_F(LibraryTest, OnlyLogFileNullWritesNoLine) {
    veldtest::writeFile("tessel.ini", "[debug]\nDEBUG_LOG_FILE = NULL\n");
    TesselRegisterLogCallback(captureSink);
    ASSERT_EQ(TesselInitialize(), TESSEL_STATUS_SUCCESS);
    TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr);
    EXPECT_TRUE(captured().empty());
    EXPECT_EQ(currentSink(), &captureSink); // no level: the registered sink stays
}

// With a level set, the sink registered before initialisation is kept and receives the trace. The
// depth is back to 0 once discovery returns.
TEST_F(LibraryTest, RegisteredSinkSurvivesInitialisationAndSeesIndentedTrace) {
    veldtest::writeFile("tessel.ini", "DEBUG_LOG_LEVEL_OTHERS = 4\n");
    TesselRegisterLogCallback(captureSink); // before TesselInitialize, as the shell does
    ASSERT_EQ(TesselInitialize(), TESSEL_STATUS_SUCCESS);
    EXPECT_EQ(TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr), TESSEL_STATUS_NO_DEVICES);
    // The coordinator's entry and exit frame the scans, whose own lines of the
    // same module are indented by two blanks per nesting level.
    const std::vector<std::string>& lines = captured();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "[FENTER ]: slibiDiscoverDevices (1, 0)\n");
    EXPECT_EQ(lines.back(), "[FEXIT  ]: slibiDiscoverDevices (20)\n");
    // The first and last lines are the coordinator's own and unindented; every line between them
    // must start with two blanks.
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("  ", 0), 0u) << lines[i];
    // The PCIe scan's entry and exit are the others logger's, one level in.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  [FENTER ]: pcisiDiscoverDevices ()\n"), lines.end());
    EXPECT_EQ(indentDepth(), 0);
}

// The bad second line discards the whole file, so the level 7 on its first line never applies and
// nothing is logged.
TEST_F(LibraryTest, BrokenConfigurationLeavesLoggingOff) {
    veldtest::writeFile("tessel.ini", "DEBUG_LOG_LEVEL_ALL = 7\nbad\x02line\n");
    TesselRegisterLogCallback(captureSink);
    ASSERT_EQ(TesselInitialize(), TESSEL_STATUS_SUCCESS);
    TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr);
    EXPECT_TRUE(captured().empty());
}

// An empty table makes the count query fail without writing count, so 77 stays. Info is looked up
// by zero-based index, and the size argument must equal sizeof(TesselDeviceInfo) exactly: one
// smaller or larger is refused.
TEST_F(LibraryTest, DeviceCountAndInfo) {
    ASSERT_EQ(TesselInitialize(), TESSEL_STATUS_SUCCESS);
    uint32_t count = 77;
    EXPECT_EQ(TesselGetDeviceCount(&count), TESSEL_STATUS_FAILED);
    EXPECT_EQ(count, 77u); // not written for an empty table
    ASSERT_EQ(add(makeDevice(TESSEL_DEVICE_CLASS_SWITCH, TESSEL_HANDLE_TYPE_PCI)), TESSEL_STATUS_SUCCESS);
    ASSERT_EQ(add(makeDevice(TESSEL_DEVICE_CLASS_EXPANDER, TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC, 0x10)),
              TESSEL_STATUS_SUCCESS);
    EXPECT_EQ(TesselGetDeviceCount(&count), TESSEL_STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);

    TesselDeviceInfo info{};
    EXPECT_EQ(TesselGetDeviceInfo(1, sizeof info, &info), TESSEL_STATUS_SUCCESS);
    EXPECT_EQ(info.handle, 2u); // handles are positions + 1, written when added
    EXPECT_EQ(info.deviceClass, TESSEL_DEVICE_CLASS_EXPANDER);
    EXPECT_EQ(info.sasAddressLow, 0x10u);
    // Index 2 is one past the end of a two-device table.
    EXPECT_EQ(TesselGetDeviceInfo(2, sizeof info, &info), TESSEL_STATUS_INVALID_INDEX);
    EXPECT_EQ(TesselGetDeviceInfo(0, sizeof info - 1, &info), TESSEL_STATUS_INVALID_SIZE);
    EXPECT_EQ(TesselGetDeviceInfo(0, sizeof info + 4, &info), TESSEL_STATUS_INVALID_SIZE);
}

// Five devices cover a controller, a PCI switch, a SCSI-generic expander, class 7 and an HBA
// expander. Their handles are 1 to 5, their positions plus one.
TEST_F(LibraryTest, DispatchRule) {
    uint32_t h = 1;
    uint8_t buf[8] = {};
    ScsiRequest scsi{};
    SmpRequest smp{};
    int32_t temp = 0;
    // Before initialisation every device operation answers 11.
    EXPECT_EQ(TesselScsiPassthrough(&h, &scsi), TESSEL_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(TesselSmpPassthrough(&h, &smp), TESSEL_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(TesselGetTemperature(&h, &temp), TESSEL_STATUS_NOT_INITIALIZED);

    ASSERT_EQ(TesselInitialize(), TESSEL_STATUS_SUCCESS);
    EXPECT_EQ(TesselSwitchMemoryRead(&h, 0, buf, 4), TESSEL_STATUS_INVALID_HANDLE);     // empty table
    ASSERT_EQ(add(makeDevice(TESSEL_DEVICE_CLASS_CONTROLLER, 0x2000)), 0u);             // 1
    ASSERT_EQ(add(makeDevice(TESSEL_DEVICE_CLASS_SWITCH, TESSEL_HANDLE_TYPE_PCI)), 0u); // 2
    ASSERT_EQ(add(makeDevice(TESSEL_DEVICE_CLASS_EXPANDER, TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC, 1)),
              0u);                                             // 3
    ASSERT_EQ(add(makeDevice(7, TESSEL_HANDLE_TYPE_PCI)), 0u); // 4
    ASSERT_EQ(add(makeDevice(TESSEL_DEVICE_CLASS_EXPANDER, TESSEL_HANDLE_TYPE_SCSI_ON_HBA_INTERFACE, 2)),
              0u); // 5

    // Each row gives a description, a handle passed by pointer as the exported calls take it, the
    // call to make and the exact status expected.
    struct Case {
        const char* what;
        uint32_t handle;
        std::function<uint32_t(const uint32_t*)> op;
        uint32_t status;
    } cases[] = {
        {"handle 0", 0, [&](const uint32_t* p) { return TesselSwitchMemoryRead(p, 0, buf, 4); }, 48},
        {"handle above count", 6, [&](const uint32_t* p) { return TesselSwitchMemoryRead(p, 0, buf, 4); },
         48},
        {"memory read on a controller", 1,
         [&](const uint32_t* p) { return TesselSwitchMemoryRead(p, 0, buf, 4); }, 18},
        {"memory write on a controller", 1,
         [&](const uint32_t* p) { return TesselExpanderMemoryWrite(p, 0, buf, 4); }, 18},
        {"memory read of size 0", 2, [&](const uint32_t* p) { return TesselSwitchMemoryRead(p, 0, buf, 0); },
         1},
        {"memory write of size 0", 2,
         [&](const uint32_t* p) { return TesselSwitchMemoryWrite(p, 0, buf, 0); }, 1},
        {"16-bit read on PCI", 2, [&](const uint32_t* p) { return TesselSwitchMemoryRead(p, 0, buf, 6); }, 5},
        {"8-bit write on SCSI", 3, [&](const uint32_t* p) { return TesselExpanderMemoryWrite(p, 0, buf, 3); },
         5},
        {"SMP on a switch", 2, [&](const uint32_t* p) { return TesselSmpPassthrough(p, &smp); }, 18},
        {"SMP on a SCSI generic expander", 3,
         [&](const uint32_t* p) { return TesselSmpPassthrough(p, &smp); }, 5},
        {"SCSI on a PCI switch", 2, [&](const uint32_t* p) { return TesselScsiPassthrough(p, &scsi); }, 1},
        {"SCSI on a controller", 1, [&](const uint32_t* p) { return TesselScsiPassthrough(p, &scsi); }, 18},
        {"temperature on class 7", 4, [&](const uint32_t* p) { return TesselGetTemperature(p, &temp); }, 34},
        {"memory read on class 7", 4, [&](const uint32_t* p) { return TesselSwitchMemoryRead(p, 0, buf, 4); },
         18},
    };
    // In the size rows, 6 is not a multiple of 4 and so needs a 16-bit access, while 3 needs 8-bit
    // ones. Each row names the device and width that refuse them.
    for (const Case& c : cases)
        EXPECT_EQ(c.op(&c.handle), c.status) << c.what;
    // A null handle pointer is refused as an invalid parameter.
    EXPECT_EQ(TesselSwitchMemoryRead(nullptr, 0, buf, 4), TESSEL_STATUS_INVALID_PARAMETER);
}

// The SCSI-generic context shares SAS address and adapter location with the stored HBA entry. It
// is refused as a duplicate, yet its firmware version, handle type and transport replace the
// stored ones, stateByte2 is cleared, and the HBA transport is closed.
TEST_F(LibraryTest, SameScsiDeviceIsAddedOnce) {
    ASSERT_EQ(TesselInitialize(), TESSEL_STATUS_SUCCESS);
    int closes = 0;
    int hbaCloses = 0;
    // Seen first through an HBA path that could not read the firmware version...
    auto hba = makeDevice(TESSEL_DEVICE_CLASS_EXPANDER, TESSEL_HANDLE_TYPE_SCSI_ON_HBA_INTERFACE, 0x1234, 3);
    // Set to 1 so the merge can be seen clearing it.
    hba->info.stateByte2 = 1;
    hba->transport = std::make_unique<CountingTransport>(&hbaCloses);
    ASSERT_EQ(add(std::move(hba)), 0u);
    // ...then through a SCSI generic node at the same host adapter location.
    auto sg = makeDevice(TESSEL_DEVICE_CLASS_EXPANDER, TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC, 0x1234, 3);
    sg->info.firmwareVersion = 0x04010203;
    sg->transport = std::make_unique<CountingTransport>(&closes);
    std::unique_ptr<DeviceContext> keep = std::move(sg);
    // addDevice is called with a named pointer so the refused context can still be checked
    // afterwards.
    EXPECT_EQ(addDevice(keep), TESSEL_STATUS_NOT_QUALIFIED);
    ASSERT_TRUE(keep);       // the caller still owns the refused context
    EXPECT_EQ(hbaCloses, 1); // the path given up is closed at once

    uint32_t count = 0;
    ASSERT_EQ(TesselGetDeviceCount(&count), 0u);
    EXPECT_EQ(count, 1u);
    TesselDeviceInfo info{};
    ASSERT_EQ(TesselGetDeviceInfo(0, sizeof info, &info), 0u);
    EXPECT_EQ(info.firmwareVersion, 0x04010203u); // taken over from the path that could read it
    EXPECT_EQ(info.stateByte2, 0u);
    EXPECT_EQ(info.handleType, uint32_t(TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC));

    // A different adapter location or SAS address is another device.
    EXPECT_EQ(
        add(makeDevice(TESSEL_DEVICE_CLASS_EXPANDER, TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC, 0x1234, 4)),
        0u);
    EXPECT_EQ(
        add(makeDevice(TESSEL_DEVICE_CLASS_EXPANDER, TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC, 0x9999, 3)),
        0u);
    // PCI devices are never checked for duplicates.
    EXPECT_EQ(add(makeDevice(TESSEL_DEVICE_CLASS_SWITCH, TESSEL_HANDLE_TYPE_PCI)), 0u);
    // Both identical switches are kept. With the merged expander and the two new SCSI entries,
    // that makes 5.
    EXPECT_EQ(add(makeDevice(TESSEL_DEVICE_CLASS_SWITCH, TESSEL_HANDLE_TYPE_PCI)), 0u);
    ASSERT_EQ(TesselGetDeviceCount(&count), 0u);
    EXPECT_EQ(count, 5u);

    // The taken-over transport is closed when the table is cleared.
    EXPECT_EQ(clearDeviceTable(), 0u);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(TesselGetDeviceCount(&count), TESSEL_STATUS_FAILED);
}

// One call makes a single dated folder under the base and one folder per device inside it. The
// expander's folder is named from its SAS high and low words in upper-case hex.
TEST_F(LibraryTest, CollectDeviceLogsCreatesDatedAndPerDeviceFolders) {
    ASSERT_EQ(TesselInitialize(), TESSEL_STATUS_SUCCESS);
    ASSERT_EQ(add(makeDevice(TESSEL_DEVICE_CLASS_EXPANDER, TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC, 0xABCD)),
              0u);
    // Two switches over PCIe have no SAS address: each gets its own folder.
    for (uint16_t bus : {4, 9}) {
        auto sw = makeDevice(TESSEL_DEVICE_CLASS_SWITCH, TESSEL_HANDLE_TYPE_PCI, 0, bus);
        // With the high word cleared there is no SAS address, so the folder name is built from the
        // PCI bus instead (04 and 09).
        sw->info.sasAddressHigh = 0;
        ASSERT_EQ(add(std::move(sw)), 0u);
    }
    veldtest::TempDir out;
    EXPECT_EQ(TesselCollectDeviceLogs(0xF, out.path().c_str()), TESSEL_STATUS_SUCCESS);
    std::vector<std::string> top;
    for (const auto& e : std::filesystem::directory_iterator(out.path()))
        top.push_back(e.path().filename().string());
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].rfind("tessel-logs-", 0), 0u);
    // Only the length of the timestamped name is compared, against a sample of the same
    // fixed-width pattern, because the actual time varies.
    EXPECT_EQ(top[0].size(), std::string("tessel-logs-12-31-2026_23-59-59").size());
    std::string base = out.path() + "/" + top[0];
    std::vector<std::string> folders;
    for (const auto& e : std::filesystem::directory_iterator(base))
        folders.push_back(e.path().filename().string());
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"expander_500605B0_0000ABCD", "switch_pci_0000_04_00_0",
                                                 "switch_pci_0000_09_00_0"}));

    // A base folder that cannot hold the dated folder is a failure.
    EXPECT_EQ(TesselCollectDeviceLogs(0xF, "/proc/no-such-folder"), TESSEL_STATUS_FAILED);
    veldtest::writeFile(dir_.file("a-file"), "x");
    EXPECT_EQ(TesselCollectDeviceLogs(0xF, dir_.file("a-file").c_str()), TESSEL_STATUS_FAILED);
}

// When TESSEL_LAB names a missing directory, initialise fails and the library stays uninitialised.
// The message holds the path twice, the second time followed by the system error text.
TEST_F(LibraryTest, MissingLabIsAnErrorNamingThePath) {
    std::string missing = dir_.file("no-such-lab");
    setenv("TESSEL_LAB", missing.c_str(), 1);
    EXPECT_EQ(TesselInitialize(), TESSEL_STATUS_LAB_UNAVAILABLE);
    EXPECT_EQ(std::string(TesselInitializeErrorText()), "Unable to open the device lab '" + missing +
                                                            "' named by TESSEL_LAB: " + missing +
                                                            ": No such file or directory");
    EXPECT_EQ(TesselLabActive(), 0);
    uint32_t count = 0;
    EXPECT_EQ(TesselGetDeviceCount(&count), TESSEL_STATUS_NOT_INITIALIZED); // nothing initialised
}

// TESSEL_LAB is read at each initialise. While it is set, the lab platform is current and its
// directory is reported. TesselExit clears the current platform, and without the variable the
// linux platform is chosen.
TEST_F(LibraryTest, LabIsSelectedFromTesselLab) {
    std::filesystem::create_directories(dir_.file("lab"));
    veldtest::writeFile(dir_.file("lab/lab.json"), R"({"format": 1, "timing": "instant", "devices": []})");
    setenv("TESSEL_LAB", dir_.file("lab").c_str(), 1);
    ASSERT_EQ(TesselInitialize(), TESSEL_STATUS_SUCCESS);
    EXPECT_EQ(TesselLabActive(), 1);
    EXPECT_EQ(std::string(TesselLabDirectory()), dir_.file("lab"));
    EXPECT_STREQ(platform::current()->kind(), "lab");
    TesselExit();
    EXPECT_EQ(TesselLabActive(), 0);
    EXPECT_EQ(platform::current(), nullptr);
    unsetenv("TESSEL_LAB"); // read again at every initialisation
    ASSERT_EQ(TesselInitialize(), TESSEL_STATUS_SUCCESS);
    EXPECT_EQ(TesselLabActive(), 0);
    EXPECT_STREQ(platform::current()->kind(), "linux");
}

// The lab answers config reads from lab.json for the function at bus 7, and bus 8 has no function,
// so it reads all ones. The three reads show up as the first line of the counters file written at
// TesselExit.
TEST_F(LibraryTest, LabFunctionAnswersThroughTheSelectedPlatform) {
    std::filesystem::create_directories(dir_.file("lab"));
    veldtest::writeFile(dir_.file("lab/lab.json"), R"({"format": 1, "devices": [
        {"name": "fn", "type": "pci-function", "reach": {"pcie": {"bus": 7, "device": 0, "function": 0}},
         "config": {"0x00": "0xc0301000", "0x08": "0x060400a0"}}]})");
    setenv("TESSEL_LAB", dir_.file("lab").c_str(), 1);
    ASSERT_EQ(TesselInitialize(), TESSEL_STATUS_SUCCESS) << TesselInitializeErrorText();
    platform::PciHelper& helper = platform::current()->pciHelper();
    ASSERT_EQ(helper.open(), 0);
    platform::PciAddress a;
    a.bus = 7;
    EXPECT_EQ(helper.configRead(a, 0x00), 0xc0301000u);
    EXPECT_EQ(helper.configRead(a, 0x08), 0x060400a0u);
    a.bus = 8;
    EXPECT_EQ(helper.configRead(a, 0x00), 0xFFFFFFFFu);
    TesselExit(); // the lab's counters reach its file
    EXPECT_EQ(veldtest::readFile(dir_.file("lab/counters")).rfind("config-reads 3\n", 0), 0u);
}

// tesselSetLaneCount splits 0x12345 into stateByte1 = 0x45, stateByte2 = 0x23 and stateRest =
// 0x0001, and tesselLaneCount joins them back.
TEST(DeviceInfoRecord, LaneCountSpansTheStateBytes) {
    TesselDeviceInfo info{};
    tesselSetLaneCount(info, 0x00012345);
    EXPECT_EQ(info.stateByte1, 0x45);
    EXPECT_EQ(info.stateByte2, 0x23);
    EXPECT_EQ(info.stateRest, 0x0001);
    EXPECT_EQ(tesselLaneCount(info), 0x12345u);
    // tesselPhyCount puts identity2 above bit 16 and identity1 below it: 1 and 48 give 0x10000 +
    // 0x30 = 0x10030.
    info.identity1 = 48;
    info.identity2 = 1;
    EXPECT_EQ(tesselPhyCount(info), 0x10030u);
}

namespace {

// A transport that records its accesses and answers reads with the address.
struct RecordingTransport : TransportData {
    // One logged transport call: read or write, start address, byte count, and the access width in
    // bytes that the library chose.
    struct Access {
        bool write;
        uint32_t address, size;
        unsigned width;
    };
    std::vector<Access>* log;
    bool narrow;
    RecordingTransport(std::vector<Access>* l, bool n) : log(l), narrow(n) {}
    // Each byte is filled with the low 8 bits of its address, so a test can tell which address a
    // buffer byte came from.
    uint32_t memoryRead(uint32_t address, uint8_t* buffer, uint32_t size, unsigned width) override {
        log->push_back({false, address, size, width});
        for (uint32_t i = 0; i < size; ++i)
            buffer[i] = uint8_t(address + i);
        return TESSEL_STATUS_SUCCESS;
    }
    uint32_t memoryWrite(uint32_t address, const uint8_t*, uint32_t size, unsigned width) override {
        log->push_back({true, address, size, width});
        return TESSEL_STATUS_SUCCESS;
    }
    // The serial transport answers true and receives 8-bit accesses. The PCIe one answers false
    // and is refused a 16-bit access.
    bool narrowAccess() const override { return narrow; }
};

} // namespace

// Each row is tried as a read and then as a write. A range must end at or below 2^32: 0xFFFFFFFC
// with 4 bytes ends exactly there and passes, while 8 bytes would wrap and are refused before any
// transport sees them.
TEST_F(LibraryTest, MemoryOperationsGoToTheDeviceTransportAndNeverWrapPast4GiB) {
    ASSERT_EQ(TesselInitialize(), TESSEL_STATUS_SUCCESS);
    std::vector<RecordingTransport::Access> pcieLog, serialLog;
    auto pcie = makeDevice(TESSEL_DEVICE_CLASS_SWITCH, TESSEL_HANDLE_TYPE_PCI);
    pcie->transport = std::make_unique<RecordingTransport>(&pcieLog, false);
    auto serial = makeDevice(TESSEL_DEVICE_CLASS_SWITCH, TESSEL_HANDLE_TYPE_SDB);
    serial->transport = std::make_unique<RecordingTransport>(&serialLog, true);
    uint32_t pcieHandle = 0, serialHandle = 0;
    {
        // Named pointers are needed because addDevice takes a reference. Handles are then read
        // back from the info records rather than assumed.
        std::unique_ptr<DeviceContext> p = std::move(pcie), s = std::move(serial);
        ASSERT_EQ(addDevice(p), 0u);
        ASSERT_EQ(addDevice(s), 0u);
    }
    TesselDeviceInfo info{};
    ASSERT_EQ(TesselGetDeviceInfo(0, sizeof info, &info), 0u);
    pcieHandle = info.handle;
    ASSERT_EQ(TesselGetDeviceInfo(1, sizeof info, &info), 0u);
    serialHandle = info.handle;

    uint8_t buf[8] = {};
    struct Case {
        uint32_t* handle;
        uint32_t address, size;
        uint32_t status;
    } cases[] = {
        {&pcieHandle, 0xFFFFFFFC, 4, TESSEL_STATUS_SUCCESS},           // ends exactly at 2^32
        {&pcieHandle, 0xFFFFFFFC, 8, TESSEL_STATUS_INVALID_PARAMETER}, // would wrap to 0
        {&pcieHandle, 0x1000, 2, TESSEL_STATUS_NOT_AVAILABLE},         // no 16-bit access over PCIe
        {&serialHandle, 0xFFFFFFFF, 2, TESSEL_STATUS_INVALID_PARAMETER},
        {&serialHandle, 0x2000, 3, TESSEL_STATUS_SUCCESS}, // three 8-bit accesses
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TesselSwitchMemoryRead(c.handle, c.address, buf, c.size), c.status)
            << std::hex << c.address;
        EXPECT_EQ(TesselSwitchMemoryWrite(c.handle, c.address, buf, c.size), c.status)
            << std::hex << c.address;
    }
    // The refused ranges never reached a transport.
    ASSERT_EQ(pcieLog.size(), 2u);
    EXPECT_EQ(pcieLog[0].address, 0xFFFFFFFCu);
    EXPECT_EQ(pcieLog[0].width, 4u);
    EXPECT_TRUE(pcieLog[1].write);
    ASSERT_EQ(serialLog.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(serialLog[i].address, 0x2000u + i);
        EXPECT_EQ(serialLog[i].width, 1u);
    }
    // buf[2] was read from address 0x2002, whose low byte is 0x02; the writes that followed did
    // not change buf.
    EXPECT_EQ(buf[2], 0x02); // read back through the transport, byte by byte
}
