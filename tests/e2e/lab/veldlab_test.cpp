// veldlab as a user runs it: exact output lines, exit statuses and the files
// it leaves in the lab.
#include "lab/counters.h"
#include "lab/lab.h"

#include "tests/support/run.h"

#include <filesystem>
#include <gtest/gtest.h>

using veldtest::binPath;
using veldtest::readFile;
using veldtest::run;
using veldtest::RunResult;
using veldtest::TempDir;

namespace {

RunResult veldlab(const std::vector<std::string>& args) {
    return run(binPath("veldlab"), args);
}

const char* const kProfile = R"({
  "format": 1,
  "timing": "instant",
  "devices": [
    {"name": "bridge", "type": "pci-function",
     "reach": {"pcie": {"segment": 0, "bus": 3, "device": 0, "function": 0}},
     "config": {"0x00": "0x00021af4"}}
  ]
})";

class VeldlabTest : public ::testing::Test {
  protected:
    std::string lab() const { return tmp_.file("lab"); }
    // A lab made from kProfile.
    void makeLab() {
        veldtest::writeFile(tmp_.file("mine.json"), kProfile);
        RunResult r = veldlab({"init", lab(), "--profile", tmp_.file("mine.json")});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    TempDir tmp_;
};

} // namespace

TEST_F(VeldlabTest, HelpForEveryCommand) {
    RunResult r = veldlab({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: veldlab COMMAND LAB [ARGS]\n", 0), 0u);
    for (const char* cmd : {"init", "show", "fault", "clear-faults", "stats"}) {
        RunResult h = veldlab({cmd, "--help"});
        EXPECT_EQ(h.status, 0) << cmd;
        EXPECT_EQ(h.out.rfind(std::string("Usage: veldlab ") + cmd + " LAB", 0), 0u) << h.out;
        EXPECT_EQ(h.err, "");
    }
    RunResult f = veldlab({"fault", "--help"});
    EXPECT_NE(f.out.find("  pci-function:\n    vanish "), std::string::npos) << f.out;
    RunResult bad = veldlab({"frobnicate"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err,
              "veldlab: unknown command 'frobnicate'.\nUse 'veldlab --help' for the list of commands.\n");
    EXPECT_EQ(veldlab({}).status, 2);
}

TEST_F(VeldlabTest, InitWithTheEmptyProfile) {
    RunResult r = veldlab({"init", lab(), "--profile", "empty"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Created lab " + lab() + " from profile empty with 0 device(s).\n");
    lab::LabSpec spec;
    std::string error;
    ASSERT_TRUE(lab::loadLabSpec(lab(), &spec, &error)) << error;
    EXPECT_EQ(spec.profile, "empty");
    EXPECT_TRUE(spec.devices.empty());
    EXPECT_EQ(readFile(lab::Counters::path(lab())).rfind("config-reads 0\n", 0), 0u);

    // A second init refuses to overwrite the lab.
    RunResult again = veldlab({"init", lab(), "--profile", "empty"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "veldlab: " + lab() + "/lab.json already exists; remove the lab first.\n");
}

TEST_F(VeldlabTest, InitRefusesUnknownProfilesAndArguments) {
    RunResult r = veldlab({"init", lab(), "--profile", "nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("veldlab: nope: no such profile (", 0), 0u) << r.err;
    EXPECT_FALSE(std::filesystem::exists(lab()));
    EXPECT_EQ(veldlab({"init", lab(), "--profile", "../x"}).status, 1);
    EXPECT_EQ(veldlab({"init"}).status, 2);
    EXPECT_EQ(veldlab({"init", lab(), "--profile"}).status, 2);
    EXPECT_EQ(veldlab({"init", lab(), "--colour"}).status, 2);
}

TEST_F(VeldlabTest, InitCreatesDeviceStateAndShowListsIt) {
    makeLab();
    // Factory configuration space of the function: 4 KiB, identity from the profile.
    std::string config = readFile(lab() + "/bridge/config.bin");
    ASSERT_EQ(config.size(), 4096u);
    EXPECT_EQ(config.substr(0, 4), std::string("\xf4\x1a\x02\x00", 4));

    RunResult r = veldlab({"show", lab()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Lab: " + lab() +
                         "\n"
                         "Profile: mine\n"
                         "Timing: instant\n"
                         "Devices: 1\n"
                         "  bridge (pci-function): pcie 0000:03:00.0\n"
                         "      vendor 1af4, device 0002\n");
}

TEST_F(VeldlabTest, FaultsAreRecordedShownAndCleared) {
    makeLab();
    RunResult r = veldlab({"fault", lab(), "bridge", "vanish"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Fault 'vanish' set on device 'bridge'.\n");
    lab::LabSpec spec;
    ASSERT_TRUE(lab::loadLabSpec(lab(), &spec, nullptr));
    EXPECT_TRUE(spec.devices[0].hasFault("vanish"));
    EXPECT_NE(veldlab({"show", lab()}).out.find("      fault: vanish\n"), std::string::npos);

    RunResult dev = veldlab({"fault", lab(), "toaster", "vanish"});
    EXPECT_EQ(dev.status, 1);
    EXPECT_EQ(dev.err, "veldlab: " + lab() + "/lab.json: no device 'toaster'.\n");
    RunResult f = veldlab({"fault", lab(), "bridge", "melt"});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "veldlab: a pci-function device has no fault 'melt' (known: vanish).\n");
    RunResult a = veldlab({"fault", lab(), "bridge", "vanish", "now"});
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.err, "veldlab: fault 'vanish' takes 0 arguments (got 1).\n");

    RunResult c = veldlab({"clear-faults", lab(), "bridge"});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "Removed 1 fault(s).\n");
    ASSERT_TRUE(lab::loadLabSpec(lab(), &spec, nullptr));
    EXPECT_FALSE(spec.devices[0].hasFault("vanish"));
    EXPECT_EQ(readFile(lab() + "/lab.json").find("faults"), std::string::npos);
    EXPECT_EQ(veldlab({"clear-faults", lab()}).out, "Removed 0 fault(s).\n");
}

TEST_F(VeldlabTest, MalformedLabJsonIsReportedWithFileDeviceAndField) {
    makeLab();
    std::string text = readFile(lab() + "/lab.json");
    text.replace(text.find("\"bus\": 3"), 8, "\"bus\": 300");
    veldtest::writeFile(lab() + "/lab.json", text);
    for (const char* cmd : {"show", "stats", "clear-faults"}) {
        RunResult r = veldlab({cmd, lab()});
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(r.err,
                  "veldlab: " + lab() +
                      "/lab.json: device 'bridge': field 'reach.pcie.bus': must be a number from 0 to 255 "
                      "(got 300)\n")
            << cmd;
    }
    RunResult missing = veldlab({"show", tmp_.file("nowhere")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "veldlab: " + tmp_.file("nowhere") + ": No such file or directory\n");
}

TEST_F(VeldlabTest, CountersPersistBetweenProcessesAndReset) {
    makeLab();
    {
        // Another process's counts (as veldrun leaves them when it exits).
        lab::Counters c(lab());
        c.add(lab::Counter::ConfigReads, 7);
        c.add(lab::Counter::MmioWrites, 3);
        c.add(lab::Counter::ScsiBytesIn, 4096);
    }
    {
        lab::Counters c(lab());
        c.add(lab::Counter::ConfigReads, 5);
    }
    const std::string expected = "config-reads       12\n"
                                 "config-writes      0\n"
                                 "mmio-reads         0\n"
                                 "mmio-writes        3\n"
                                 "scsi-commands      0\n"
                                 "scsi-bytes-in      4096\n"
                                 "scsi-bytes-out     0\n"
                                 "serial-frames-in   0\n"
                                 "serial-frames-out  0\n"
                                 "serial-bytes-in    0\n"
                                 "serial-bytes-out   0\n";
    RunResult first = veldlab({"stats", lab()});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, expected);
    EXPECT_EQ(veldlab({"stats", lab()}).out, expected); // reading changes nothing
    RunResult reset = veldlab({"stats", lab(), "--reset"});
    EXPECT_EQ(reset.out, expected + "Counters reset.\n");
    RunResult after = veldlab({"stats", lab()});
    EXPECT_EQ(after.out.rfind("config-reads       0\n", 0), 0u);
    EXPECT_EQ(after.out.find("4096"), std::string::npos);
}
