// The SCSI side of the library against the lab's SCSI targets: how an
// exchange is judged (status, sense, host and driver status, residual) and
// how the runner retries on the lab's clock (on a SCSI generic node and
// behind a host adapter alike), the adapter slot text, memory commands and
// their split, chunked region reads, configuration pages, the console
// exchange, SMP bounds and the records that qualification fills.
#include "lab/lab.h"
#include "lab/models/scsi_node.h"
#include "tessel/base/device.h"
#include "tessel/transport/scsi/scsi.h"

#include "tests/support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tessel::scsi::Attempt;

// --------------------------------------------------------------------------
// Judging one exchange
// --------------------------------------------------------------------------

// One completed exchange as the judge sees it: status, fixed or other sense
// (response code, key, ASC, ASCQ), host and driver status, residual.
struct Completed {
    // The exchange record handed to the judge; only status, sense length, host and driver status,
    // residual and data length are set here.
    tessel::platform::SgCommand cmd;
    // Sense bytes laid out as fixed-format sense: byte 0 response code, byte 2 key, byte 12 ASC,
    // byte 13 ASCQ, all others zero.
    uint8_t sense[32] = {};
    Completed(uint8_t status, uint8_t senseLength, uint8_t response, uint8_t key, uint8_t asc, uint8_t ascq,
              uint16_t host, uint16_t driver, int32_t residual) {
        sense[0] = response;
        sense[2] = key;
        sense[12] = asc;
        sense[13] = ascq;
        cmd.scsiStatus = status;
        cmd.senseLength = senseLength;
        cmd.hostStatus = host;
        cmd.driverStatus = driver;
        cmd.residual = residual;
        // A fixed 16-byte transfer, so a residual of 4 in the cases below means 12 of 16 bytes
        // moved.
        cmd.dataLength = 16;
    }
};

// Each row maps one finished exchange to a verdict. Rows differing in one field show the rule: a
// unit attention with 18 sense bytes is retried but with 13 it fails, since byte 13 (ASCQ) lies
// outside a 13-byte sense. Busy with the same sense becomes RetryAfterPause instead of Retry.
// Descriptor-format sense (0x72) fails. A 0x2C ILLEGAL REQUEST is retried only on a write and only
// for ASCQ 0 or 0x10. A residual fails a read but not a write.
TEST(ScsiJudge, StatusSenseHostDriverAndResidualDecide) {
    struct Case {
        const char* what;
        uint8_t status;
        uint8_t senseLength;
        uint8_t response, key, asc, ascq;
        uint16_t host, driver;
        int32_t residual;
        bool toDevice;
        // The verdict judgeAttempt must return for this row.
        Attempt want;
    } cases[] = {
        {"good", 0, 0, 0, 0, 0, 0, 0, 0, 0, false, Attempt::Success},
        {"good with the sense-valid driver bit", 0, 0, 0, 0, 0, 0, 0, 0x08, 0, false, Attempt::Success},
        {"reservation conflict", 0x18, 0, 0, 0, 0, 0, 0, 0, 0, false, Attempt::Fail},
        {"task set full", 0x28, 0, 0, 0, 0, 0, 0, 0, 0, false, Attempt::Fail},
        {"aca active", 0x30, 0, 0, 0, 0, 0, 0, 0, 0, false, Attempt::Fail},
        {"task aborted", 0x40, 0, 0, 0, 0, 0, 0, 0, 0, false, Attempt::Fail},
        {"host timeout", 0, 0, 0, 0, 0, 0, 0x03, 0, 0, false, Attempt::Fail},
        {"driver error", 0, 0, 0, 0, 0, 0, 0, 0x06, 0, false, Attempt::Fail},
        {"short read", 0, 0, 0, 0, 0, 0, 0, 0, 4, false, Attempt::Fail},
        {"residual on a write", 0, 0, 0, 0, 0, 0, 0, 0, 4, true, Attempt::Success},
        {"busy without sense", 8, 0, 0, 0, 0, 0, 0, 0, 0, false, Attempt::Fail},
        {"busy with unit attention", 8, 18, 0x70, 6, 0x29, 0, 0, 8, 0, false, Attempt::RetryAfterPause},
        {"check unit attention", 2, 18, 0x70, 6, 0x29, 2, 0, 8, 0, false, Attempt::Retry},
        {"check unit attention, deferred", 2, 18, 0x71, 6, 0x29, 0, 0, 8, 0, false, Attempt::Retry},
        {"unit attention, other code", 2, 18, 0x70, 6, 0x2A, 0, 0, 8, 0, false, Attempt::Fail},
        {"unit attention in 13 sense bytes", 2, 13, 0x70, 6, 0x29, 0, 0, 8, 0, false, Attempt::Fail},
        {"unit attention in descriptor sense", 2, 18, 0x72, 6, 0x29, 0, 0, 8, 0, false, Attempt::Fail},
        {"illegal request 0x2C on a write", 2, 18, 0x70, 5, 0x2C, 0, 0, 8, 0, true, Attempt::Retry},
        {"illegal request 0x2C/0x10 on a write", 2, 18, 0x70, 5, 0x2C, 0x10, 0, 8, 0, true, Attempt::Retry},
        {"illegal request 0x2C/0x01 on a write", 2, 18, 0x70, 5, 0x2C, 0x01, 0, 8, 0, true, Attempt::Fail},
        {"illegal request 0x2C on a read", 2, 18, 0x70, 5, 0x2C, 0, 0, 8, 0, false, Attempt::Fail},
        {"medium error", 2, 18, 0x70, 3, 0x11, 0, 0, 8, 0, false, Attempt::Fail},
    };
    // Every row builds a fresh Completed, so no sense or status carries over from the row before.
    for (const Case& c : cases) {
        Completed x(c.status, c.senseLength, c.response, c.key, c.asc, c.ascq, c.host, c.driver, c.residual);
        // toDevice gives the data direction; the 0x2C and residual rows depend on it.
        EXPECT_EQ(tessel::scsi::judgeAttempt(x.cmd, x.sense, c.toDevice), c.want) << c.what;
    }
}

// judge returns the verdict together with what it was drawn from: whether the sense was usable,
// the decoded key, ASC and ASCQ, the host and driver status, and a reason text. Busy and check
// with a unit attention share the reason "retry" though their verdicts differ. Descriptor sense is
// reported as unusable with its own reason rather than "no sense data".
TEST(ScsiJudge, ClassifiesWithTheSenseAndHostStatusItWasDrawnFrom) {
    struct Case {
        const char* what;
        uint8_t status, senseLength, response, key, asc, ascq;
        uint16_t host, driver;
        bool toDevice;
        Attempt verdict;
        bool usable;
        const char* reason;
    } cases[] = {
        {"good", 0x00, 0, 0, 0, 0, 0, 0, 0, false, Attempt::Success, false, "good"},
        {"check, not ready", 0x02, 18, 0x70, 0x2, 0x04, 0x01, 0, 8, false, Attempt::Fail, true,
         "sense not retried"},
        {"check, medium error", 0x02, 18, 0x70, 0x3, 0x11, 0x00, 0, 8, false, Attempt::Fail, true,
         "sense not retried"},
        {"check, hardware error", 0x02, 18, 0x70, 0x4, 0x44, 0x00, 0, 8, false, Attempt::Fail, true,
         "sense not retried"},
        {"check, illegal request (invalid field)", 0x02, 18, 0x70, 0x5, 0x24, 0x00, 0, 8, true, Attempt::Fail,
         true, "sense not retried"},
        {"check, aborted command", 0x02, 18, 0x70, 0xB, 0x47, 0x00, 0, 8, false, Attempt::Fail, true,
         "sense not retried"},
        {"check, unit attention after a reset", 0x02, 18, 0x70, 0x6, 0x29, 0x02, 0, 8, false, Attempt::Retry,
         true, "retry"},
        {"busy, unit attention after a reset", 0x08, 18, 0x71, 0x6, 0x29, 0x00, 0, 8, true,
         Attempt::RetryAfterPause, true, "retry"},
        {"check, sequence error on a write", 0x02, 18, 0x70, 0x5, 0x2C, 0x00, 0, 8, true, Attempt::Retry,
         true, "retry"},
        {"check, sequence error on a read", 0x02, 18, 0x70, 0x5, 0x2C, 0x00, 0, 8, false, Attempt::Fail, true,
         "sense not retried"},
        {"busy without sense", 0x08, 0, 0, 0, 0, 0, 0, 0, false, Attempt::Fail, false, "no sense data"},
        {"check with descriptor sense", 0x02, 18, 0x72, 0x6, 0x29, 0, 0, 8, false, Attempt::Fail, false,
         "sense without fixed-format key"},
        {"host: no connect", 0x00, 0, 0, 0, 0, 0, 0x01, 0, false, Attempt::Fail, false, "host status"},
        {"host: timeout", 0x00, 0, 0, 0, 0, 0, 0x03, 0, false, Attempt::Fail, false, "host status"},
        {"host: reset", 0x00, 0, 0, 0, 0, 0, 0x08, 0, true, Attempt::Fail, false, "host status"},
        {"driver: timeout", 0x00, 0, 0, 0, 0, 0, 0, 0x06, false, Attempt::Fail, false, "driver status"},
        {"reservation conflict", 0x18, 0, 0, 0, 0, 0, 0, 0, false, Attempt::Fail, false, "status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Residual is held at 0 so only status, sense and host or driver status decide these rows.
        Completed x(c.status, c.senseLength, c.response, c.key, c.asc, c.ascq, c.host, c.driver, 0);
        const tessel::scsi::Judgement j = tessel::scsi::judge(x.cmd, x.sense, c.toDevice);
        EXPECT_EQ(j.verdict, c.verdict);
        EXPECT_EQ(j.senseUsable, c.usable);
        // The decoded sense fields are compared only when the sense is usable; for the other rows
        // the test sets no expectation for them.
        if (c.usable) {
            EXPECT_EQ(j.senseKey, c.key);
            EXPECT_EQ(j.asc, c.asc);
            EXPECT_EQ(j.ascq, c.ascq);
        }
        // Host and driver status are echoed back in every row, successes included.
        EXPECT_EQ(j.hostStatus, c.host);
        EXPECT_EQ(j.driverStatus, c.driver);
        // EXPECT_STREQ compares the text, so the reason need not be one shared pointer.
        EXPECT_STREQ(j.reason, c.reason);
    }
}

// The slot text must be exactly segment:bus:device.function in hex. A trailing space, a missing
// function, device 0x20, function 8 and the empty string are all refused, as are names that are
// not addresses.
TEST(ScsiJudge, AdapterSlotIsAcceptedOnlyWhenTheWholeTextIsAPciAddress) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t domain, bus, device, function;
    } cases[] = {
        {"0000:3b:00.0", true, 0, 0x3b, 0, 0},
        {"0001:86:1f.7", true, 1, 0x86, 0x1f, 7},
        {"adapter0", false, 0, 0, 0, 0},
        {"virtio0", false, 0, 0, 0, 0},
        {"0000:3b:00.0 ", false, 0, 0, 0, 0},
        {"0000:3b:00", false, 0, 0, 0, 0},
        {"0000:3b:20.0", false, 0, 0, 0, 0},
        {"0000:3b:00.8", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Left unset; its fields are checked only after a parse that was meant to succeed did
        // succeed.
        tessel::platform::PciAddress a;
        bool ok = tessel::scsi::parseAdapterSlot(c.text, &a);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok && c.ok) {
            EXPECT_EQ(a.segment, c.domain) << c.text;
            EXPECT_EQ(a.bus, c.bus) << c.text;
            EXPECT_EQ(a.device, c.device) << c.text;
            EXPECT_EQ(a.function, c.function) << c.text;
        }
    }
}

// --------------------------------------------------------------------------
// Against the lab
// --------------------------------------------------------------------------

std::string expanderJson(const std::string& name, unsigned sg, const std::string& fields,
                         const std::string& faults = "") {
    // Builds one lab device entry for an expander reached through SCSI generic node number sg at
    // the fixed adapter slot 0000:3b:00.0; the caller's fields are spliced in as raw JSON text.
    // For example, expanderJson("t", 1, kTolvan) gives a "t" object with sg 1 and the Tolvan
    // fields.
    std::string s = "{\"name\": \"" + name +
                    "\", \"type\": \"expander\", \"reach\": {\"scsi\": {\"sg\": " + std::to_string(sg) +
                    ", \"adapter\": \"0000:3b:00.0\"}}, " + fields;
    // Without faults the key is left out entirely rather than written as an empty array.
    if (!faults.empty())
        s += ", \"faults\": [" + faults + "]";
    return s + "}";
}

// Tolvan identity fed to the lab; the qualification test expects component 0x246, revision 1, SAS
// address split into 0x500605b0 and 0x000272bf, and version 0x04020100 back.
const char* const kTolvan = "\"family\": \"tolvan\", \"component-id\": \"0x246\", \"revision\": 1, "
                            "\"sas-address\": \"0x500605b0000272bf\", \"firmware-version\": \"0x04020100\"";
// Vesko identity; its firmware version is also what the flash-table read must find.
const char* const kVesko = "\"family\": \"vesko\", \"component-id\": \"0x233\", \"revision\": 2, "
                           "\"sas-address\": \"0x500605b000027300\", \"firmware-version\": \"0x03010500\"";
// Pym identity; component 0x23C, with a phy count that qualification supplies.
const char* const kPym = "\"family\": \"pym\", \"component-id\": \"0x23C\", \"revision\": 0, "
                         "\"sas-address\": \"0x500605b0000273ff\", \"firmware-version\": \"0x03020007\"";

// Each test builds a lab in a temporary directory, points TESSEL_LAB at it, initializes the
// library and discovers. TearDown pairs TesselExit with that initialize and restores the variable
// as it was before the test.
class ScsiLabTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Remembered so TearDown can put back the caller's lab path.
        if (const char* lab = getenv("TESSEL_LAB"))
            savedLab_ = lab;
    }
    void TearDown() override {
        // The library is shut down before the environment is restored.
        TesselExit();
        if (!savedLab_.empty())
            setenv("TESSEL_LAB", savedLab_.c_str(), 1);
        else
            unsetenv("TESSEL_LAB");
    }
    // Joins the device entries into a format-1 lab document, parses it, creates the lab state,
    // saves the spec, then initializes the library and runs a full discovery. It returns the
    // discovery status, 0 when devices were found. EXPECT is used, so a setup failure still
    // reaches the caller's ASSERT.
    uint32_t start(const std::vector<std::string>& devices) {
        std::string text = "{\"format\": 1, \"devices\": [";
        for (size_t i = 0; i < devices.size(); ++i)
            text += (i ? ", " : "") + devices[i];
        text += "]}";
        lab::LabSpec spec;
        std::string error;
        EXPECT_TRUE(lab::parseLabJson(text, "lab.json", &spec, &error)) << error;
        EXPECT_TRUE(lab::initLabState(labDir(), spec, &error)) << error;
        EXPECT_TRUE(lab::saveLabSpec(labDir(), spec, &error)) << error;
        setenv("TESSEL_LAB", labDir().c_str(), 1);
        EXPECT_EQ(TesselInitialize(), 0u) << TesselInitializeErrorText();
        return TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr);
    }
    std::string labDir() const { return dir_.file("lab"); }
    // Fetches the discovery record at a zero-based index; the record's size is passed so the
    // library fills only that much.
    TesselDeviceInfo info(uint32_t index) {
        TesselDeviceInfo r{};
        EXPECT_EQ(TesselGetDeviceInfo(index, sizeof r, &r), 0u);
        return r;
    }
    // Turns a handle into its device context. These tests use handle 1 for the first listed
    // device, 2 for the second, and so on.
    tessel::DeviceContext* context(uint32_t handle) {
        tessel::DeviceContext* d = nullptr;
        EXPECT_EQ(tessel::resolveHandle(&handle, &d), 0u);
        return d;
    }
    // Reads the lab node's counters from the device's directory and returns its command count.
    // Tests take the difference across one call to count the commands that call sent.
    uint64_t commands(const std::string& device) {
        uint64_t c[lab::scsi::kNodeCounters] = {};
        std::string error;
        EXPECT_TRUE(lab::readScsiCounters(labDir() + "/" + device, c, &error)) << error;
        return c[lab::scsi::kCommands];
    }
    // Returns a snapshot of a lab state file; a file must be re-read after a write to see the
    // change.
    std::string file(const std::string& path) { return veldtest::readFile(labDir() + "/" + path); }

    veldtest::TempDir dir_;
    std::string savedLab_;
};

// Qualification over the SCSI generic node fills each family's record from the lab, plus the phy
// counts 24, 36 and 31, which the lab JSON does not give. The switch entry uses its own adapter
// slot so its PCI fields can be told apart from the expanders'.
TEST_F(ScsiLabTest, QualificationFillsTheRecordOfEachFamilyAndTheInBandSwitch) {
    ASSERT_EQ(start({expanderJson("t", 1, kTolvan), expanderJson("v", 2, kVesko), expanderJson("p", 3, kPym),
                     "{\"name\": \"s\", \"type\": \"switch\", \"reach\": {\"scsi\": {\"sg\": 4, \"adapter\": "
                     "\"0002:5e:01.3\"}}, \"device-id\": \"0xC034\", \"revision\": \"0xB0\", \"lanes\": 96, "
                     "\"sas-address\": \"0x500605b0000a0c00\", \"firmware-version\": \"0x02030405\"}"}),
              0u);
    struct Want {
        uint32_t component, revision, phys, sasHigh, sasLow, version;
    } want[] = {
        {0x246, 1, 24, 0x500605b0, 0x000272bf, 0x04020100},
        {0x233, 2, 36, 0x500605b0, 0x00027300, 0x03010500},
        {0x23C, 0, 31, 0x500605b0, 0x000273ff, 0x03020007}, // 0x23C always has 31 phys
    };
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        TesselDeviceInfo r = info(i);
        EXPECT_EQ(r.handleType, uint32_t(TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC));
        EXPECT_EQ(r.deviceClass, uint32_t(TESSEL_DEVICE_CLASS_EXPANDER));
        EXPECT_EQ(r.componentId, want[i].component);
        EXPECT_EQ(r.revisionOrMode, want[i].revision);
        EXPECT_EQ(tesselPhyCount(r), want[i].phys);
        EXPECT_EQ(r.sasAddressHigh, want[i].sasHigh);
        EXPECT_EQ(r.sasAddressLow, want[i].sasLow);
        EXPECT_EQ(r.firmwareVersion, want[i].version);
        // Both state bytes are set by qualification. The SMP tests below show stateByte1 dropping
        // to 0 for an unknown component and stateByte2 at 1 when no SCSI path reads the version.
        EXPECT_EQ(r.stateByte1, 1);
        EXPECT_EQ(r.stateByte2, 0);
        // Domain 0 and bus 0x3b come from the slot 0000:3b:00.0 that expanderJson gives every
        // expander.
        EXPECT_EQ(r.hostPciDomain, 0u);
        EXPECT_EQ(r.identity3, 0x3b);
    }
    // Index 3 is the fourth listed device, the switch.
    TesselDeviceInfo s = info(3);
    EXPECT_EQ(s.handleType, uint32_t(TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC));
    EXPECT_EQ(s.deviceClass, uint32_t(TESSEL_DEVICE_CLASS_SWITCH));
    EXPECT_EQ(s.identity1, 0xC034);
    EXPECT_EQ(s.identity4, 0x1000);
    EXPECT_EQ(s.sasAddressHigh, 0x500605b0u);
    EXPECT_EQ(s.sasAddressLow, 0x000a0c00u);
    EXPECT_EQ(s.firmwareVersion, 0x02030405u);
    // Segment 2, bus 0x5e, device 1 and function 3 are the parsed slot 0002:5e:01.3.
    EXPECT_EQ(s.pciSegment, 2u);
    EXPECT_EQ(s.pciBus, 0x5e);
    EXPECT_EQ(s.pciDevice, 1);
    EXPECT_EQ(s.pciFunction, 3);
    // The mode is SWITCH_MODE_BASE even though the lab JSON gives revision 0xB0.
    EXPECT_EQ(s.revisionOrMode, uint32_t(SWITCH_MODE_BASE));
}

// The active firmware version is read out of the flash table with memory commands, not taken from
// the record. Contexts 1, 2 and 3 are v, t and t0 in listing order.
TEST_F(ScsiLabTest, RunningVersionFromTheFlashTableThroughMemory) {
    ASSERT_EQ(start({expanderJson("v", 1, kVesko), expanderJson("t", 2, kTolvan),
                     expanderJson(
                         "t0", 3,
                         "\"family\": \"tolvan\", \"component-id\": \"0x240\", \"flash-strap\": 0, "
                         "\"sas-address\": \"0x5000ccab00000100\", \"firmware-version\": \"0x04000001\"")}),
              0u);
    uint32_t version = 0;
    // Both copies carry the same sequence word: the backup copy is the one named.
    ASSERT_EQ(tessel::vskRegisterBasedGetActiveFirmwareVersion(context(1), &version), 0u);
    EXPECT_EQ(version, 0x03010500u);
    ASSERT_EQ(tessel::tolvanRegisterBasedGetActiveFirmwareVersion(context(2), &version), 0u);
    EXPECT_EQ(version, 0x04020100u);
    // Flash at 0x10000000 when the straps say so.
    ASSERT_EQ(tessel::tolvanRegisterBasedGetActiveFirmwareVersion(context(3), &version), 0u);
    EXPECT_EQ(version, 0x04000001u);
}

// Reads are sent as whole words, at most 65532 bytes per command: 65532 takes one command, 65536
// is 65532 plus 4 and takes two, 131068 is 2 × 65532 plus 4 and takes three. Address 0x50000000
// reads flash.bin from its first byte.
TEST_F(ScsiLabTest, MemoryReadsAreSplitIntoWholeWordCommandsAndOddSizesAreRefused) {
    ASSERT_EQ(start({expanderJson("t", 1, kTolvan)}), 0u);
    uint32_t handle = 1;
    std::string flash = file("t/flash.bin");
    struct Case {
        uint32_t size, commands;
    } cases[] = {{4, 1}, {65532, 1}, {65536, 2}, {131068, 3}};
    for (const Case& c : cases) {
        std::vector<uint8_t> buf(c.size, 0);
        uint64_t before = commands("t");
        ASSERT_EQ(TesselExpanderMemoryRead(&handle, 0x50000000, buf.data(), c.size), 0u) << c.size;
        EXPECT_EQ(commands("t") - before, c.commands) << c.size;
        EXPECT_EQ(memcmp(buf.data(), flash.data(), c.size), 0) << c.size;
    }
    uint8_t six[8];
    // Six is not a multiple of four, so the read is refused with NOT_AVAILABLE.
    EXPECT_EQ(TesselExpanderMemoryRead(&handle, 0x50000000, six, 6), uint32_t(TESSEL_STATUS_NOT_AVAILABLE));
    // Writes travel one word per command.
    uint8_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t before = commands("t");
    // Eight bytes are two words, hence two commands.
    EXPECT_EQ(TesselExpanderMemoryWrite(&handle, 0x20000000, words, 8), 0u);
    EXPECT_EQ(commands("t") - before, 2u);
    uint8_t back[8] = {};
    // Reading the same address back shows the words landed in order.
    EXPECT_EQ(TesselExpanderMemoryRead(&handle, 0x20000000, back, 8), 0u);
    EXPECT_EQ(memcmp(back, words, 8), 0);
}

// The illegal-write fault, armed with argument 1, makes the single word write cost two commands;
// the write still returns 0.
TEST_F(ScsiLabTest, IllegalRequestOnAWriteIsRetriedOnce) {
    ASSERT_EQ(start({expanderJson("t", 1, kTolvan, "{\"name\": \"illegal-write\", \"args\": [\"1\"]}")}), 0u);
    uint32_t handle = 1;
    uint8_t word[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    uint64_t before = commands("t");
    EXPECT_EQ(TesselExpanderMemoryWrite(&handle, 0x20000010, word, 4), 0u);
    EXPECT_EQ(commands("t") - before, 2u);
}

// The runner's retries and pauses, on the lab's clock (virtual: no real waits).
TEST_F(ScsiLabTest, TheRunnerRetriesWhatTheJudgeSaysAndPausesOnlyAfterBusy) {
    // Each case feeds runCommand a scripted exchange and checks the result status, the attempt
    // count and the time passed on the lab clock.
    ASSERT_EQ(start({expanderJson("t", 1, kTolvan)}), 0u);
    struct Answer {
        // A nonzero value is returned as the exchange's own result, and cmd is left untouched.
        int exchange; // nonzero: the exchange itself fails
        uint8_t status, key, asc;
        uint16_t host;
    };
    // ua is a check condition with key 6 and ASC 0x29, and busyUa is the same sense under busy.
    // medium has key 3 and ASC 0x11, lost fails the exchange itself, and timeout sets host status
    // 3.
    constexpr Answer good{0, 0, 0, 0, 0}, ua{0, 2, 6, 0x29, 0}, busyUa{0, 8, 6, 0x29, 0},
        medium{0, 2, 3, 0x11, 0}, lost{1, 0, 0, 0, 0}, timeout{0, 0, 0, 0, 3};
    // status is runCommand's return (0 or 1 here), attempts counts exchanges made, and pausedMs is
    // the lab time that must pass.
    struct Case {
        const char* what;
        std::vector<Answer> script;
        uint32_t status;
        unsigned attempts;
        uint64_t pausedMs;
    } cases[] = {
        {"good at once", {good}, 0, 1, 0},
        {"unit attention twice, then good", {ua, ua, good}, 0, 3, 0},
        {"unit attention three times", {ua, ua, ua}, 1, 3, 0},
        {"busy once, then good", {busyUa, good}, 0, 2, 1000},
        {"busy three times: a pause between attempts only", {busyUa, busyUa, busyUa}, 1, 3, 2000},
        {"sense that is not retried", {medium, good}, 1, 1, 0},
        {"an exchange that cannot be made is not retried", {lost, good}, 1, 1, 0},
        {"a host timeout", {timeout, good}, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t next = 0;
        const tessel::scsi::Exchange exchange = [&](tessel::platform::SgCommand& cmd) {
            // next counts calls and is compared with attempts below. The index is clamped to the
            // last answer, so a call beyond the script repeats that answer.
            const Answer& a = c.script[std::min(next++, c.script.size() - 1)];
            if (a.exchange != 0)
                return a.exchange;
            cmd.scsiStatus = a.status;
            cmd.hostStatus = a.host;
            // Only non-good answers carry sense: fixed format 0x70, 18 bytes, key and ASC from the
            // script.
            if (a.status != 0) {
                cmd.sense[0] = 0x70;
                cmd.sense[2] = a.key;
                cmd.sense[12] = a.asc;
                cmd.senseLength = 18;
            }
            return 0;
        };
        // A 10-byte CDB with only its first three bytes set; the false passed below gives the read
        // direction.
        uint8_t cdb[10] = {0x3C, 2, 0x81};
        uint8_t data[16];
        tessel::scsi::CommandResult r;
        // The lab clock is virtual, so the measured time equals exactly the runner's pauses.
        const uint64_t t0 = TesselMonotonicNs();
        EXPECT_EQ(tessel::scsi::runCommand(exchange, cdb, 10, false, data, sizeof data, 1000, "fake", &r),
                  c.status);
        EXPECT_EQ(TesselMonotonicNs() - t0, c.pausedMs * 1000000);
        EXPECT_EQ(r.attempts, c.attempts);
        EXPECT_EQ(next, size_t(c.attempts));
        // Status fields of the last attempt are checked only when that exchange was made; a lost
        // exchange sets none.
        if (c.script[c.attempts - 1].exchange == 0) {
            EXPECT_EQ(r.scsiStatus, c.script[c.attempts - 1].status);
            EXPECT_EQ(r.hostStatus, c.script[c.attempts - 1].host);
        }
    }
}

TEST_F(ScsiLabTest, TheHostAdapterRetriesAsTheScsiGenericNodeDoes) {
    // The Tolvan behind an HBA (its own node at the same adapter location is kept once, by the adapter).
    ASSERT_EQ(
        start({R"({"name": "hba", "type": "host-adapter", "kind": "hba", "reach": {"pcie": {"segment": 0,
                        "bus": 134, "device": 0, "function": 0}}, "expanders": ["t"]})",
               R"({"name": "t", "type": "expander", "reach": {"scsi": {"sg": 1, "adapter": "0000:86:00.0"}},
                        "family": "tolvan", "component-id": "0x240", "revision": 1,
                        "sas-address": "0x500605b0000272bf", "firmware-version": "0x04020100",
                        "faults": [{"name": "illegal-write", "args": ["1"]}]})"}),
        0u);
    // Index 0 is the expander behind the adapter, and its record says it is reached through the
    // HBA interface.
    TesselDeviceInfo r = info(0);
    ASSERT_EQ(r.handleType, uint32_t(TESSEL_HANDLE_TYPE_SCSI_ON_HBA_INTERFACE));
    // The handle is taken from the record rather than assumed to be 1.
    uint32_t handle = r.handle;
    uint8_t word[4] = {0x11, 0x22, 0x33, 0x44};
    uint64_t before = commands("t");
    EXPECT_EQ(TesselExpanderMemoryWrite(&handle, 0x20000010, word, 4), 0u);
    EXPECT_EQ(commands("t") - before, 2u); // ILLEGAL REQUEST 0x2C on a write, then the retry
    uint8_t back[4] = {};
    // The word reads back as written through the same adapter path.
    EXPECT_EQ(TesselExpanderMemoryRead(&handle, 0x20000010, back, 4), 0u);
    EXPECT_EQ(memcmp(back, word, 4), 0);
}

// Region reads cost one command besides the chunks. For example, a 0x10000 region read in 0x6000
// chunks is 0x6000, 0x6000 and 0x4000, so 1 + 3. A region equal to one chunk takes a single chunk
// command.
TEST_F(ScsiLabTest, RegionReadsInChunksWithAShortLastChunk) {
    ASSERT_EQ(start({expanderJson("t", 1, kTolvan)}), 0u);
    tessel::DeviceContext* d = context(1);
    std::string flash = file("t/flash.bin");
    struct Case {
        uint8_t buffer;
        uint32_t chunk, offset, size, commands;
    } cases[] = {
        {0xE0, 0x10000, 0, 0x40000, 1 + 4},       // bootloader region, four whole chunks
        {0xE3, 0x10000, 0x40000, 0x10000, 1 + 1}, // a size equal to one chunk: one command
        {0xE3, 0x6000, 0x40000, 0x10000, 1 + 3},  // 0x6000, 0x6000, 0x4000
        {0x81, 0x40000, 0x100000, 0x100000, 1 + 4},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> region;
        uint64_t before = commands("t");
        // The chunk size is passed by the caller; the region size comes from the lab.
        ASSERT_EQ(tessel::bsdiGetRegion(d, c.buffer, &region, c.chunk), 0u);
        EXPECT_EQ(commands("t") - before, c.commands) << int(c.buffer) << " " << c.chunk;
        ASSERT_EQ(region.size(), c.size);
        // Each buffer id maps to a fixed flash.bin offset: 0xE0 at 0, 0xE3 at 0x40000, 0x81 at
        // 0x100000.
        EXPECT_EQ(memcmp(region.data(), flash.data() + c.offset, c.size), 0);
    }
}

// A 0x50000-byte download to region 0x82 goes out as 0x40000 plus 0x10000, two commands, and lands
// at flash offset 0x200000.
TEST_F(ScsiLabTest, RegionWriteAndEraseReachTheFlash) {
    ASSERT_EQ(start({expanderJson("t", 1, kTolvan)}), 0u);
    tessel::DeviceContext* d = context(1);
    std::vector<uint8_t> data(0x50000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    uint64_t before = commands("t");
    ASSERT_EQ(tessel::bsdiDownloadRegion(d, 0x82, data.data(), uint32_t(data.size())), 0u);
    EXPECT_EQ(commands("t") - before, 2u); // 256 KiB + 64 KiB
    std::string flash = file("t/flash.bin");
    EXPECT_EQ(memcmp(flash.data() + 0x200000, data.data(), data.size()), 0);
    uint8_t ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // A 4-byte download of 0xFF leaves the whole 0x100000 bytes at 0x200000 as 0xFF, not just the
    // first 4, so the earlier data is gone.
    ASSERT_EQ(tessel::bsdiDownloadRegion(d, 0x82, ff, 4), 0u);
    flash = file("t/flash.bin");
    EXPECT_EQ(std::string(flash.data() + 0x200000, 0x100000), std::string(0x100000, '\xFF'));
}

// Every page read takes two commands. Page 1 comes back as the 4 bytes {4, 0, 1, 0}. In page
// 0xE000, bytes 4 and 11 equal the lowest and highest bytes of kTolvan's SAS address. An unknown
// page returns nonzero.
TEST_F(ScsiLabTest, ConfigurationPagesAreReadInTwoSteps) {
    ASSERT_EQ(start({expanderJson("t", 1, kTolvan)}), 0u);
    tessel::DeviceContext* d = context(1);
    std::vector<uint8_t> page;
    uint64_t before = commands("t");
    ASSERT_EQ(tessel::bsdiGetConfigPage(d, 0x0001, 0, &page), 0u);
    EXPECT_EQ(commands("t") - before, 2u);
    EXPECT_EQ(page, (std::vector<uint8_t>{4, 0, 1, 0}));
    ASSERT_EQ(tessel::bsdiGetConfigPage(d, 0xE000, 0, &page), 0u);
    ASSERT_EQ(page.size(), 16u);
    EXPECT_EQ(page[4], 0xbf);
    EXPECT_EQ(page[11], 0x50);
    EXPECT_NE(tessel::bsdiGetConfigPage(d, 0x7777, 0, &page), 0u);
}

TEST_F(ScsiLabTest, ConsoleCommandsCarryIncreasingSequenceNumbers) {
    ASSERT_EQ(start({expanderJson("t", 1, kTolvan)}), 0u);
    tessel::DeviceContext* d = context(1);
    char out[256] = {};
    // One byte less than the zeroed buffer is passed, so the output stays zero-terminated for
    // EXPECT_STREQ.
    ASSERT_EQ(tessel::bsdScsiGetFirmwareCliOutput(d, "version", reinterpret_cast<uint8_t*>(out),
                                                  sizeof out - 1, nullptr),
              0u);
    EXPECT_STREQ(out, "Firmware version 04.02.01.00\n");
    ASSERT_EQ(tessel::bsdScsiGetFirmwareCliOutput(d, "help", reinterpret_cast<uint8_t*>(out), sizeof out - 1,
                                                  nullptr),
              0u);
    // console.bin starts with three 32-bit words in host order: command count, last sequence
    // number, previous one.
    std::string console = file("t/console.bin");
    uint32_t count, last, previous;
    memcpy(&count, console.data(), 4);
    memcpy(&last, console.data() + 4, 4);
    memcpy(&previous, console.data() + 8, 4);
    EXPECT_EQ(count, 2u);
    // After two commands the count is 2 and the numbers step by one.
    EXPECT_EQ(last, previous + 1);
    // A command longer than the 81 bytes that travel is refused before anything is sent.
    uint64_t before = commands("t");
    EXPECT_EQ(tessel::bsdScsiGetFirmwareCliOutput(d, std::string(82, 'x').c_str(),
                                                  reinterpret_cast<uint8_t*>(out), sizeof out, nullptr),
              uint32_t(TESSEL_STATUS_NOT_AVAILABLE));
    // The unchanged counter shows nothing reached the node.
    EXPECT_EQ(commands("t"), before);
    // The sequence field is big-endian and wraps with the counter.
    uint8_t buffer[85];
    // The 85-byte buffer carries the sequence big-endian in bytes 2 and 3 and the text from byte
    // 4, so 81 text bytes fit. Byte 84 holds 'y', so the 90-character text is cut rather than
    // refused; only the console call refuses long text.
    ASSERT_EQ(tessel::bsdScsiPrepareCommandBuffer(std::string(90, 'y').c_str(), 0xFFFF, buffer), 0u);
    EXPECT_EQ(buffer[2], 0xFF);
    EXPECT_EQ(buffer[3], 0xFF);
    EXPECT_EQ(buffer[84], 'y');
}

// Node a answers with a record whose length overruns and node b never sets the last-record flag;
// both calls fail.
TEST_F(ScsiLabTest, ConsoleRecordsThatOverrunOrNeverEndFail) {
    ASSERT_EQ(start({expanderJson("a", 1, kTolvan, "{\"name\": \"console-length\"}"),
                     expanderJson("b", 2, kVesko, "{\"name\": \"console-no-last\"}")}),
              0u);
    uint8_t out[4096];
    EXPECT_EQ(tessel::bsdScsiGetFirmwareCliOutput(context(1), "help", out, sizeof out, nullptr),
              uint32_t(TESSEL_STATUS_FAILED));
    // This local hides the fixture's start() for the rest of the test.
    uint64_t start = TesselMonotonicNs();
    EXPECT_EQ(tessel::bsdScsiGetFirmwareCliOutput(context(2), "help", out, sizeof out, nullptr),
              uint32_t(TESSEL_STATUS_FAILED));
    // 32 empty records, 100 ms apart on the lab's clock.
    EXPECT_EQ(TesselMonotonicNs() - start, 32ull * 100 * 1000000);
    // A buffer that fills ends the exchange without the last-record flag.
    EXPECT_EQ(tessel::bsdScsiGetFirmwareCliOutput(context(2), "help", out, 16, nullptr), 0u);
    EXPECT_EQ(memcmp(out, "Commands:\n  help", 16), 0);
}

// After discovery the transport's SCSI id is bumped so it no longer matches the node. The read
// fails and the lab's counter does not move, so no command was sent.
TEST_F(ScsiLabTest, ANodeThatIsAnotherTargetNowIsNotUsed) {
    ASSERT_EQ(start({expanderJson("t", 1, kTolvan)}), 0u);
    tessel::DeviceContext* d = context(1);
    auto* t = d->transportAs<tessel::scsi::SgTransport>();
    ASSERT_NE(t, nullptr);
    t->id.scsiId += 1; // as if sg1 had been renumbered to another enclosure
    uint32_t handle = 1;
    uint8_t word[4];
    uint64_t before = commands("t");
    EXPECT_EQ(TesselExpanderMemoryRead(&handle, 0x50000000, word, 4), uint32_t(TESSEL_STATUS_FAILED));
    EXPECT_EQ(commands("t"), before);
}

TEST_F(ScsiLabTest, ANodeThatVanishesAfterDiscoveryFailsItsCommands) {
    // Discovery of this expander takes 18 commands; the node is gone after them.
    ASSERT_EQ(start({expanderJson("t", 1, kTolvan, "{\"name\": \"vanish-after\", \"args\": [\"18\"]}")}), 0u);
    // Discovery took exactly the 18 commands the fault allows.
    EXPECT_EQ(commands("t"), 18u);
    uint32_t handle = 1;
    uint8_t word[4];
    EXPECT_EQ(TesselExpanderMemoryRead(&handle, 0x50000000, word, 4), uint32_t(TESSEL_STATUS_FAILED));
    // The failed read added no commands.
    EXPECT_EQ(commands("t"), 18u);
    // The next discovery does not find it.
    EXPECT_EQ(TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr), uint32_t(TESSEL_STATUS_NO_DEVICES));
}

// SMP passthrough on a SCSI generic handle is refused with NOT_AVAILABLE. A 1025-byte request
// fails on an HBA-typed context made bare here. The copy cases show copied = min(returned, room),
// never more than 1028: 2000 claimed into 4096 of room copies 1028.
TEST_F(ScsiLabTest, SmpIsRefusedOnScsiGenericAndBoundedOnResponse) {
    ASSERT_EQ(start({expanderJson("t", 1, kTolvan)}), 0u);
    uint32_t handle = 1;
    SmpRequest request{};
    request.requestLength = 4;
    EXPECT_EQ(TesselSmpPassthrough(&handle, &request), uint32_t(TESSEL_STATUS_NOT_AVAILABLE));
    tessel::DeviceContext hba;
    hba.handleType = TESSEL_HANDLE_TYPE_SCSI_ON_HBA_INTERFACE;
    request.requestLength = 1025;
    EXPECT_EQ(tessel::edmiPerformSmpPassthrough(&hba, &request), uint32_t(TESSEL_STATUS_FAILED));

    SmpRequest done{};
    for (unsigned i = 0; i < TESSEL_SMP_FRAME_SIZE; ++i)
        done.response[i] = uint8_t(i);
    struct Case {
        uint16_t returned;
        uint32_t room, copied;
    } cases[] = {{1028, 60, 60}, {60, 1028, 60}, {7, 60, 7}, {2000, 4096, 1028}};
    for (const Case& c : cases) {
        // Eight spare bytes of 0xEE past the room reveal any byte written beyond it.
        std::vector<uint8_t> out(c.room + 8, 0xEE);
        done.responseLength = c.returned;
        EXPECT_EQ(tessel::smpCopyResponse(done, out.data(), c.room), c.copied);
        // Word 0 (frame bytes 0..3) in host order; nothing past the copy.
        uint32_t w0;
        memcpy(&w0, out.data(), 4);
        EXPECT_EQ(w0, 0x00010203u);
        // Bytes at the copy length and at the room are untouched.
        EXPECT_EQ(out[c.copied], 0xEE);
        EXPECT_EQ(out[c.room], 0xEE);
        if (c.copied % 4 != 0) {
            // Seven bytes end in a partial word; its bytes keep frame order, so out[6] is frame
            // byte 6.
            EXPECT_EQ(out[c.copied - 1], uint8_t(c.copied - 1)); // a partial word stays as it came
        }
    }
}

} // namespace

namespace {

// A controller driver of the tests: answers from a script of frames.
struct SmpScript {
    // Frames answered for manufacturer-information and report-general requests, with their driver
    // statuses.
    std::vector<uint8_t> rmi, general;
    uint32_t rmiStatus = 0, generalStatus = 0;
    // Overrides the response length the driver reports, to test clamping.
    uint16_t claimedLength = 0; // nonzero: the length the driver claims
    // Counts driver calls so tests can show a request was refused before reaching the driver.
    unsigned exchanges = 0;
    // SAS address from the last request, to check the one qualification sends.
    uint64_t sasSeen = 0;
};
// The driver is a free function with no state of its own, so its script lives here and SetUp
// resets it.
SmpScript g_script;

// Request byte 1 of 0x00 selects the report-general frame; any other value selects the
// manufacturer-information frame. The frame is copied into the response, and its size is reported
// unless claimedLength is set.
uint32_t scriptedDriver(tessel::DeviceContext&, SmpRequest& r) {
    ++g_script.exchanges;
    g_script.sasSeen = r.sasAddress;
    const bool general = r.request[1] == 0x00;
    const std::vector<uint8_t>& frame = general ? g_script.general : g_script.rmi;
    memcpy(r.response, frame.data(), frame.size());
    r.responseLength = g_script.claimedLength != 0 ? g_script.claimedLength : uint16_t(frame.size());
    return general ? g_script.generalStatus : g_script.rmiStatus;
}

// A 60-byte manufacturer-information frame with the result in byte 2, the component big-endian in
// bytes 48–49 and the revision in byte 50. For example, 0x246 puts 0x02 in byte 48 and 0x46 in
// byte 49.
std::vector<uint8_t> rmiFrame(uint16_t component, uint8_t revision, uint8_t result = 0) {
    std::vector<uint8_t> f(60, 0);
    f[0] = 0x41;
    f[1] = 0x01;
    f[2] = result;
    f[48] = uint8_t(component >> 8);
    f[49] = uint8_t(component);
    f[50] = revision;
    return f;
}
// A 72-byte report-general frame with the result in byte 2 and the phy count in byte 9.
std::vector<uint8_t> generalFrame(uint8_t phys, uint8_t result = 0) {
    std::vector<uint8_t> f(72, 0);
    f[0] = 0x41;
    f[2] = result;
    f[9] = phys;
    return f;
}

class SmpQualify : public ::testing::Test {
  protected:
    // Each test starts from an empty script, with the scripted driver installed and a
    // RAID-interface device whose SAS address is split into high and low words.
    void SetUp() override {
        g_script = SmpScript{};
        tessel::setSmpDriver(scriptedDriver);
        device_.handleType = TESSEL_HANDLE_TYPE_SCSI_ON_RAID_INTERFACE;
        device_.info.handleType = TESSEL_HANDLE_TYPE_SCSI_ON_RAID_INTERFACE;
        device_.info.sasAddressHigh = 0x500605b0;
        device_.info.sasAddressLow = 0x11223344;
    }
    // The driver is removed so later tests do not reach this script.
    void TearDown() override { tessel::setSmpDriver(nullptr); }
    tessel::DeviceContext device_;
};

// Qualification returns 0 only if both exchanges succeed and both result bytes are 0. A nonzero
// driver status or a nonzero result byte in either frame gives 2.
TEST_F(SmpQualify, ReportGeneralMustSucceed) {
    struct Case {
        const char* what;
        std::vector<uint8_t> rmi, general;
        uint32_t rmiStatus, generalStatus;
        uint32_t want;
    } cases[] = {
        {"both succeed", rmiFrame(0x246, 1), generalFrame(25), 0, 0, 0},
        {"manufacturer information fails", rmiFrame(0x246, 1), generalFrame(25), 1, 0, 2},
        {"manufacturer information result", rmiFrame(0x246, 1, 0x02), generalFrame(25), 0, 0, 2},
        {"report general exchange fails", rmiFrame(0x246, 1), generalFrame(25), 0, 1, 2},
        {"report general result", rmiFrame(0x246, 1), generalFrame(25, 0x10), 0, 0, 2},
    };
    for (const Case& c : cases) {
        g_script.rmi = c.rmi;
        g_script.general = c.general;
        g_script.rmiStatus = c.rmiStatus;
        g_script.generalStatus = c.generalStatus;
        // State bytes are cleared so each case qualifies from the same starting record.
        device_.info.stateByte1 = device_.info.stateByte2 = 0;
        EXPECT_EQ(tessel::edmQualifyExpanderOnSmpInterface(&device_), c.want) << c.what;
    }
    // The driver saw the high and low words joined into one 64-bit address.
    EXPECT_EQ(g_script.sasSeen, 0x500605b011223344ull);
}

// Component, revision and phy count come from the frames. An unrecognized component 0x2FF still
// qualifies with 0 but leaves stateByte1 at 0.
TEST_F(SmpQualify, IdentityComesFromTheFramesAndAnUnknownComponentIsKeptUnidentified) {
    g_script.rmi = rmiFrame(0x23A, 2);
    g_script.general = generalFrame(40);
    ASSERT_EQ(tessel::edmQualifyExpanderOnSmpInterface(&device_), 0u);
    EXPECT_EQ(device_.info.componentId, 0x23Au);
    EXPECT_EQ(device_.info.revisionOrMode, 2u);
    EXPECT_EQ(tesselPhyCount(device_.info), 40u);
    EXPECT_EQ(device_.info.stateByte1, 1);
    EXPECT_EQ(device_.info.stateByte2, 1); // no SCSI path to read the version here
    g_script.rmi = rmiFrame(0x2FF, 0);
    ASSERT_EQ(tessel::edmQualifyExpanderOnSmpInterface(&device_), 0u);
    EXPECT_EQ(device_.info.stateByte1, 0);
}

TEST_F(SmpQualify, AResponseLongerThanTheBufferIsCutToIt) {
    g_script.rmi = rmiFrame(0x246, 1);
    // The driver claims more than the 60-byte buffer holds; the exchange reports 60 and leaves
    // byte 60 untouched.
    g_script.claimedLength = 1028; // the driver claims a whole frame for a 60-byte answer
    uint8_t request[4] = {0x40, 0x01, 0, 0};
    std::vector<uint8_t> response(60 + 16, 0xEE);
    uint32_t returned = 0;
    ASSERT_EQ(tessel::edmiSmpExchange(&device_, request, 4, response.data(), 60, &returned), 0u);
    EXPECT_EQ(returned, 60u);
    EXPECT_EQ(response[60], 0xEE);
    // smpFrameByte addresses bytes by frame position in the copied response. Byte 49 is the low
    // byte of component 0x246.
    EXPECT_EQ(tessel::smpFrameByte(response.data(), 1), 0x01);
    EXPECT_EQ(tessel::smpFrameByte(response.data(), 49), 0x46);
    // Through the exported form: a 1025-byte request is refused before the driver runs.
    SmpRequest r{};
    r.requestLength = 1025;
    unsigned before = g_script.exchanges;
    EXPECT_EQ(tessel::edmiPerformSmpPassthrough(&device_, &r), uint32_t(TESSEL_STATUS_FAILED));
    // The exchange count is unchanged, so the driver never ran.
    EXPECT_EQ(g_script.exchanges, before);
}

} // namespace
