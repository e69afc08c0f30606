// veldrun against labs of SCSI-reached expanders and switches: the device
// list on the console and in JSON, selection by WWID, the scan's rules (disk
// nodes, sg4096, vanished nodes, duplicate paths) and discovery under the
// transport and firmware faults, checked through the lab's node counters and
// its virtual clock.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/lab.h"

namespace {

using veldtest::RunResult;

const std::string kHeader =
    "  DeviceId/RevId         WWID               FwVersion        PCIAddr      Type                 "
    "Mode    ";

std::string row(int n, const std::string& name, const std::string& wwid, const std::string& version,
                const std::string& location, const std::string& type, const std::string& mode) {
    char buf[200];
    snprintf(buf, sizeof buf, "%3d) %-19s %-18s %-16s %-12s %-20s %-8s", n, name.c_str(), wwid.c_str(),
             version.c_str(), location.c_str(), type.c_str(), mode.c_str());
    return buf;
}

// Node counters of a device: commands, bytes in, bytes out, answers other than GOOD.
struct NodeCounters {
    uint64_t commands = 0, bytesIn = 0, bytesOut = 0, notGood = 0;
};

class ScsiE2E : public veldtest::LabTest {
  protected:
    void makeLab(const std::string& profile) {
        RunResult r = initLab(profile);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A lab of one device given as lab.json text.
    void makeLabOf(const std::string& devices) {
        makeLab("empty");
        veldtest::writeFile(lab() + "/lab.json",
                            "{\"format\": 1, \"timing\": \"instant\", \"devices\": [" + devices + "]}");
    }
    std::vector<std::string> body(const RunResult& r) {
        std::vector<std::string> lines = veldtest::lines(r.out);
        EXPECT_GE(lines.size(), 6u) << r.out;
        if (lines.size() < 6)
            return {};
        return std::vector<std::string>(lines.begin() + 6, lines.end());
    }
    NodeCounters counters(const std::string& device) {
        std::string raw = veldtest::readFile(lab() + "/" + device + "/scsi-counters.bin");
        NodeCounters c;
        EXPECT_EQ(raw.size(), 32u) << device;
        if (raw.size() == 32) {
            memcpy(&c.commands, raw.data(), 8);
            memcpy(&c.bytesIn, raw.data() + 8, 8);
            memcpy(&c.bytesOut, raw.data() + 16, 8);
            memcpy(&c.notGood, raw.data() + 24, 8);
        }
        return c;
    }
    // Virtual time of the lab in nanoseconds.
    uint64_t clockNs() {
        std::string raw = veldtest::readFile(lab() + "/clock");
        uint64_t ns = 0;
        if (raw.size() == 8)
            memcpy(&ns, raw.data(), 8);
        return ns;
    }
};

const char* kTolvan =
    R"({"name": "exp", "type": "expander", "reach": {"scsi": {"sg": 1, "adapter": "0000:3b:00.0"}},
  "family": "tolvan", "component-id": "0x246", "revision": 1, "sas-address": "0x500605b0000272bf",
  "firmware-version": "0x04020100")";
const char* kVesko =
    R"({"name": "exp", "type": "expander", "reach": {"scsi": {"sg": 1, "adapter": "0000:3b:00.0"}},
  "family": "vesko", "component-id": "0x233", "revision": 2, "sas-address": "0x500605b000027300",
  "firmware-version": "0x03010500")";

std::string withFaults(const char* device, const std::string& faults) {
    return std::string(device) + ", \"faults\": [" + faults + "]}";
}
std::string plain(const char* device) {
    return std::string(device) + "}";
}

const std::string kTolvanRow =
    row(1, "TLV4024 B0", "500605b0:000272bf", "04.02.01.00", "00:3B:00:00", "Expander", "SG");

// --------------------------------------------------------------------------
// Lists
// --------------------------------------------------------------------------

TEST_F(ScsiE2E, DemoListsPcieSwitchesExpandersOfEveryFamilyAndTheInBandSwitch) {
    makeLab("demo");
    RunResult r = veldrun({"--list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(r),
              (std::vector<std::string>{
                  kHeader,
                  row(1, "KRV70096 B0", "-", "01.02.03.04", "00:01:00:00", "Switch", "PCI"),
                  row(2, "KRV71096 B0", "-", "01.02.03.04", "01:20:00:00", "Switch", "PCI"),
                  // behind the host adapter: found before the SCSI generic nodes
                  row(3, "TLV4048 B0", "500605b0:000274ff", "04.02.02.00", "00:86:00:00", "Expander", "HBA"),
                  row(4, "TLV4024 B0", "500605b0:000272bf", "04.02.01.00", "00:3B:00:00", "Expander", "SG"),
                  row(5, "VSK3036 C0", "500605b0:00027300", "03.01.05.00", "00:3B:00:00", "Expander", "SG"),
                  row(6, "PYM3540 A0", "500605b0:000273ff", "03.02.00.07", "00:5E:00:00", "Expander", "SG"),
                  row(7, "KRV71144 B0", "500605b0:000a0c00", "02.03.04.05", "00:5E:00:00", "Switch", "SG"),
              }));
}

TEST_F(ScsiE2E, JsonListHoldsExpanderAndInBandSwitchObjects) {
    makeLab("demo");
    RunResult r = veldrun({"--list", "--json", dir_.file("out.json")});
    EXPECT_EQ(r.status, 0);
    nlohmann::json doc = nlohmann::json::parse(veldtest::readFile(dir_.file("out.json")), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    const nlohmann::json& list = doc["tessel"]["collections"]["list-devices"];
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 7u);
    nlohmann::json expander = {{"target-index", 4},
                               {"device/revid", "TLV4024 B0"},
                               {"wwid", "500605b0:000272bf"},
                               {"fw-version", "04.02.01.00"},
                               {"pcie-address", "00:3B:00:00"},
                               {"type", "Expander"},
                               {"mode", "SG"}};
    EXPECT_EQ(list[3]["expander-device"], expander);
    nlohmann::json sw = {{"target-index", 7},
                         {"device/revid", "KRV71144 B0"},
                         {"wwid", "500605b0:000a0c00"},
                         {"fw-version", "02.03.04.05"},
                         {"pcie-address", "00:5e:00:00"},
                         {"type", "swicth"},
                         {"mode", "SG"}};
    EXPECT_EQ(list[6]["switch-device"], sw);
}

TEST_F(ScsiE2E, WwidSelectsEachScsiReachedDevice) {
    makeLab("demo");
    struct Case {
        const char* wwid;
        const char* prompt;
    } cases[] = {
        {"500605b0000272bf", "TLV4024 B0> "}, {"500605b000027300", "VSK3036 C0> "},
        {"500605b0000273ff", "PYM3540 A0> "}, {"500605b0000a0c00", "KRV71144 B0> "},
        {"500605b0000274ff", "TLV4048 B0> "},
    };
    for (const Case& c : cases) {
        RunResult r = veldrun({"-wwid", c.wwid}, "quit\n");
        EXPECT_EQ(r.status, 0) << c.wwid;
        EXPECT_EQ(body(r), (std::vector<std::string>{c.prompt})) << c.wwid;
    }
    RunResult r = veldrun({"-wwid", "500605b0000272be", "help"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r), (std::vector<std::string>{
                           "ERROR: Unable to locate the given WWID/SAS Address '500605b0:000272be'"}));
}

TEST_F(ScsiE2E, PciLocationOfTheHostAdapterSelectsTheInBandSwitch) {
    makeLab("demo");
    // Expanders share the adapter 0000:5e:00.0; only switches are chosen by location.
    RunResult r = veldrun({"-pci", "5e:0:0"}, "quit\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(body(r), (std::vector<std::string>{"KRV71144 B0> "}));
    r = veldrun({"-pci", "3b:0:0", "help"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r), (std::vector<std::string>{"ERROR: Unable to locate the given PCI location '3b:0:0'"}));
}

TEST_F(ScsiE2E, ScanSkipsDisksHighNodesVanishedNodesAndDuplicatePaths) {
    makeLab("sas");
    RunResult r = veldrun({"--list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(r),
              (std::vector<std::string>{
                  kHeader,
                  row(1, "TLV4048 A0", "5000ccab:00000100", "04.00.00.01", "00:3B:00:00", "Expander", "SG"),
                  // buffer 0x00 erased: qualified by the bootloader image in 0xE0
                  row(2, "TLV4032 B0", "5000ccab:00000200", "04.00.01.02", "00:3B:00:00", "Expander", "SG"),
                  row(3, "VSK3012 C1", "5000ccab:00000300", "03.00.02.03", "00:5E:00:00", "Expander", "SG"),
                  // component 0x23D always has 27 phys, shown by the name only here
                  row(4, "PYM3548 B0", "5000ccab:00000500", "03.01.04.05", "00:5E:00:00", "Expander", "SG"),
                  row(5, "PYM3524 C0", "5000ccab:00000600", "03.01.05.06", "00:5E:00:00", "Expander", "SG"),
                  row(6, "KRV71096 B0", "5000ccab:0000a000", "02.01.00.09", "00:86:00:00", "Switch", "SG"),
                  // adapter "adapter0" is not a PCI address: the slot is unknown
                  row(7, "VSK3048 B0", "5000ccab:00000400", "03.00.03.04", "00:00:00:00", "Expander", "SG"),
              }));
    // The disk and sg4096 never saw a command; the vanished node could not.
    EXPECT_EQ(counters("disk0").commands, 0u);
    EXPECT_EQ(counters("beyond").commands, 0u);
    EXPECT_EQ(counters("gone").commands, 0u);
    // The second path to tolvan-a was qualified, then dropped as a duplicate.
    EXPECT_GT(counters("tolvan-a-again").commands, 0u);
}

// --------------------------------------------------------------------------
// Faults
// --------------------------------------------------------------------------

TEST_F(ScsiE2E, TransportFaultsAreRetriedOrFailAsTheirStatusSays) {
    // Commands of a clean discovery of the same expander.
    labName_ = "clean";
    makeLabOf(plain(kTolvan));
    RunResult clean = veldrun({"--list"});
    ASSERT_EQ(clean.status, 0);
    const uint64_t baseline = counters("exp").commands;
    ASSERT_GT(baseline, 4u);

    struct Case {
        const char* faults;
        bool listed;
        int64_t extraCommands; // -1: not compared
        uint64_t notGood;
        uint64_t pausedMs;
    } cases[] = {
        // BUSY without sense fails at once: the expander probe and the switch probe, one command each.
        {R"({"name": "busy"})", false, -1, 2, 0},
        // BUSY with UNIT ATTENTION 0x29 is retried after a 1 s pause.
        {R"({"name": "busy-ua", "args": ["2"]})", true, 2, 2, 2000},
        // Three attempts at most: the first command fails, pausing between attempts only.
        {R"({"name": "busy-ua", "args": ["3"]})", false, -1, 3, 2000},
        // CHECK CONDITION with UNIT ATTENTION 0x29 is retried without a pause.
        {R"({"name": "check-ua", "args": ["2"]})", true, 2, 2, 0},
        // Statuses other than GOOD, CHECK CONDITION and BUSY fail.
        {R"({"name": "status", "args": ["0x18"]})", false, -1, 2, 0},
        {R"({"name": "status", "args": ["0x28", "1"]})", false, -1, 1, 0},
        // Host timeouts, short transfers and short sense fail without retry.
        {R"({"name": "host-timeout"})", false, -1, 2, 0},
        {R"({"name": "short-transfer"})", false, -1, 0, 0},
        {R"({"name": "short-sense"})", false, -1, 1, 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        labName_ = "lab" + std::to_string(i++);
        makeLabOf(withFaults(kTolvan, c.faults));
        uint64_t before = clockNs();
        RunResult r = veldrun({"--list"});
        NodeCounters n = counters("exp");
        EXPECT_EQ(r.status, c.listed ? 0 : 1) << c.faults;
        std::vector<std::string> b = body(r);
        if (c.listed) {
            EXPECT_EQ(b, (std::vector<std::string>{kHeader, kTolvanRow})) << c.faults;
        } else {
            EXPECT_EQ(b, (std::vector<std::string>{
                             "ERROR: Discovery failed. Unable to discover any supported device(s)."}))
                << c.faults;
        }
        if (c.extraCommands >= 0) {
            EXPECT_EQ(n.commands, baseline + uint64_t(c.extraCommands)) << c.faults;
        }
        EXPECT_EQ(n.notGood, c.notGood) << c.faults;
        EXPECT_EQ(clockNs() - before, c.pausedMs * 1000000) << c.faults;
    }
}

TEST_F(ScsiE2E, RegionProbeAndChipIdentificationDecideQualification) {
    struct Case {
        const char* device;
        const char* faults;
        bool listed;
    } cases[] = {
        // Buffer 0x00 cannot be read: not qualified, even though 0xE0 holds a valid image.
        {kTolvan, R"({"name": "no-buffer", "args": ["0"]})", false},
        // Region sizes that cannot hold the signature words, or beyond any sane size.
        {kTolvan, R"({"name": "region-size", "args": ["0", "0"]})", false},
        {kTolvan, R"({"name": "region-size", "args": ["0", "8"]})", false},
        {kTolvan, R"({"name": "region-size", "args": ["0", "0xFFFFFFFF"]})", false},
        // An unknown component id.
        {kTolvan, R"({"name": "component-id", "args": ["0x250"]})", false},
        {kVesko, R"({"name": "component-id", "args": ["0x237"]})", false},
        // The firmware version probe falls through unreadable 0xE1 to the slot.
        {kVesko, R"({"name": "no-buffer", "args": ["0xE1"]})", true},
    };
    int i = 0;
    for (const Case& c : cases) {
        labName_ = "lab" + std::to_string(i++);
        makeLabOf(withFaults(c.device, c.faults));
        RunResult r = veldrun({"--list"});
        EXPECT_EQ(r.status, c.listed ? 0 : 1) << c.faults << "\n" << r.out;
    }
}

TEST_F(ScsiE2E, ErasedDownloadSlotQualifiesThroughTheBootloaderImage) {
    makeLabOf(std::string(kVesko) + ", \"slot\": \"erased\"}");
    RunResult r = veldrun({"--list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(body(r),
              (std::vector<std::string>{kHeader, row(1, "VSK3036 C0", "500605b0:00027300", "03.01.05.00",
                                                     "00:3B:00:00", "Expander", "SG")}));
}

TEST_F(ScsiE2E, VeldlabShowsTheNodeCounters) {
    makeLab("demo");
    ASSERT_EQ(veldrun({"--list"}).status, 0);
    RunResult r = veldlab({"show", lab()});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("sg2: 18 command(s), "), std::string::npos) << r.out;
}

} // namespace
