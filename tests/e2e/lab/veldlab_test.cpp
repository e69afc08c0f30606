// veldlab as a user runs it: exact output lines, exit statuses and the files
// it leaves in the lab.
#include "lab/counters.h"
#include "lab/lab.h"

#include "tests/support/lab.h"

#include "lab/backend.h"
#include "lab/models/switch.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using veldtest::readFile;
using veldtest::RunResult;
using veldtest::veldlab;

namespace {

// Profile with one pci-function device at PCIe 0000:03:00.0 whose config word at offset 0 is
// 0x00021af4; the tests below rely on this exact name, address and value.
const char* const kProfile = R"({
  "format": 1,
  "timing": "instant",
  "devices": [
    {"name": "bridge", "type": "pci-function",
     "reach": {"pcie": {"segment": 0, "bus": 3, "device": 0, "function": 0}},
     "config": {"0x00": "0x00021af4"}}
  ]
})";

// Each test gets its own lab path from lab() and a scratch folder dir_ from the LabTest fixture,
// so labs from different tests never meet.
class VeldlabTest : public veldtest::LabTest {
  protected:
    // A lab made from kProfile.
    void makeLab() {
        // The profile is passed by file path; show later reports the profile as "mine", the file's
        // base name.
        veldtest::writeFile(dir_.file("mine.json"), kProfile);
        RunResult r = veldlab({"init", lab(), "--profile", dir_.file("mine.json")});
        // An ASSERT failing inside this helper returns only from makeLab, so a caller goes on
        // running with the test already marked failed.
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

} // namespace

TEST_F(VeldlabTest, HelpForEveryCommand) {
    RunResult r = veldlab({"--help"});
    EXPECT_EQ(r.status, 0);
    // rfind(prefix, 0) == 0 is a starts-with check: only the first line of the help is fixed here.
    EXPECT_EQ(r.out.rfind("Usage: veldlab COMMAND LAB [ARGS]\n", 0), 0u);
    for (const char* cmd : {"init", "show", "fault", "clear-faults", "reset", "stats"}) {
        RunResult h = veldlab({cmd, "--help"});
        EXPECT_EQ(h.status, 0) << cmd;
        // Every subcommand's help must start with its own usage line and print nothing on stderr.
        EXPECT_EQ(h.out.rfind(std::string("Usage: veldlab ") + cmd + " LAB", 0), 0u) << h.out;
        EXPECT_EQ(h.err, "");
    }
    RunResult f = veldlab({"fault", "--help"});
    // The fault help lists the known faults grouped under each device type.
    EXPECT_NE(f.out.find("  pci-function:\n    vanish "), std::string::npos) << f.out;
    RunResult bad = veldlab({"frobnicate"});
    // Usage errors (unknown command, missing or extra argument, unknown option) end with status 2,
    // while errors found while working end with status 1, as the rest of this file shows.
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err,
              "veldlab: unknown command 'frobnicate'.\nUse 'veldlab --help' for the list of commands.\n");
    // No arguments at all is also a usage error.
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
    // The counters file on disk separates name and value by a single space, unlike the aligned
    // columns that stats prints.
    EXPECT_EQ(readFile(lab::Counters::path(lab())).rfind("config-reads 0\n", 0), 0u);

    // A second init refuses to overwrite the lab.
    RunResult again = veldlab({"init", lab(), "--profile", "empty"});
    EXPECT_EQ(again.status, 1);
    // The lab is never overwritten; the message names lab.json, which init treats as the lab's
    // marker.
    EXPECT_EQ(again.err, "veldlab: " + lab() + "/lab.json already exists; remove the lab first.\n");
}

TEST_F(VeldlabTest, InitRefusesUnknownProfilesAndArguments) {
    RunResult r = veldlab({"init", lab(), "--profile", "nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("veldlab: nope: no such profile (", 0), 0u) << r.err;
    // A failed init leaves no lab folder behind.
    EXPECT_FALSE(std::filesystem::exists(lab()));
    // A profile name containing a path part such as "../x" is refused as an unknown profile
    // (status 1), not as a usage error.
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
    // The profile's 0x00021af4 is stored low byte first, so show can read vendor 1af4 from the low
    // 16 bits and device 0002 from the high 16 bits.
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
    // devices[0] is the bridge, since kProfile has exactly one device.
    EXPECT_TRUE(spec.devices[0].hasFault("vanish"));
    EXPECT_NE(veldlab({"show", lab()}).out.find("      fault: vanish\n"), std::string::npos);

    RunResult dev = veldlab({"fault", lab(), "toaster", "vanish"});
    EXPECT_EQ(dev.status, 1);
    EXPECT_EQ(dev.err, "veldlab: " + lab() + "/lab.json: no device 'toaster'.\n");
    RunResult f = veldlab({"fault", lab(), "bridge", "melt"});
    EXPECT_EQ(f.status, 1);
    // The error lists the faults the device type knows, here just vanish.
    EXPECT_EQ(f.err, "veldlab: a pci-function device has no fault 'melt' (known: vanish).\n");
    RunResult a = veldlab({"fault", lab(), "bridge", "vanish", "now"});
    EXPECT_EQ(a.status, 1);
    // Extra words after the fault name are checked against the number the fault takes.
    EXPECT_EQ(a.err, "veldlab: fault 'vanish' takes 0 arguments (got 1).\n");

    RunResult c = veldlab({"clear-faults", lab(), "bridge"});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "Removed 1 fault(s).\n");
    ASSERT_TRUE(lab::loadLabSpec(lab(), &spec, nullptr));
    EXPECT_FALSE(spec.devices[0].hasFault("vanish"));
    // Once the last fault is cleared, the "faults" key is left out of lab.json entirely instead of
    // being written as an empty list.
    EXPECT_EQ(readFile(lab() + "/lab.json").find("faults"), std::string::npos);
    // Without a device name, clear-faults works on every device; here none has a fault left, so it
    // reports 0.
    EXPECT_EQ(veldlab({"clear-faults", lab()}).out, "Removed 0 fault(s).\n");
}

TEST_F(VeldlabTest, MalformedLabJsonIsReportedWithFileDeviceAndField) {
    makeLab();
    std::string text = readFile(lab() + "/lab.json");
    // The 8 characters "bus": 3 become "bus": 300, just outside 0 to 255; find depends on lab.json
    // spelling the field exactly this way, and npos would make replace throw.
    text.replace(text.find("\"bus\": 3"), 8, "\"bus\": 300");
    veldtest::writeFile(lab() + "/lab.json", text);
    // Every command that loads the lab must report the same file, device, field path, allowed
    // range and bad value.
    for (const char* cmd : {"show", "stats", "clear-faults"}) {
        RunResult r = veldlab({cmd, lab()});
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(r.err,
                  "veldlab: " + lab() +
                      "/lab.json: device 'bridge': field 'reach.pcie.bus': must be a number from 0 to 255 "
                      "(got 300)\n")
            << cmd;
    }
    RunResult missing = veldlab({"show", dir_.file("nowhere")});
    EXPECT_EQ(missing.status, 1);
    // A lab folder that does not exist is reported with the system's error text.
    EXPECT_EQ(missing.err, "veldlab: " + dir_.file("nowhere") + ": No such file or directory\n");
}

TEST_F(VeldlabTest, CountersPersistBetweenProcessesAndReset) {
    makeLab();
    {
        // Another process's counts (as veldrun leaves them when it exits).
        lab::Counters c(lab());
        // These counts are written before a second Counters object on the same lab adds 5 more, so
        // the totals checked below need both scopes' counts to reach the lab: config-reads 7 + 5 =
        // 12.
        c.add(lab::Counter::ConfigReads, 7);
        c.add(lab::Counter::MmioWrites, 3);
        c.add(lab::Counter::ScsiBytesIn, 4096);
    }
    {
        lab::Counters c(lab());
        c.add(lab::Counter::ConfigReads, 5);
    }
    // Thirteen counters in a fixed order, names padded to one column; every counter not touched
    // above reads 0.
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
                                 "serial-bytes-out   0\n"
                                 "flash-erases       0\n"
                                 "flash-programs     0\n";
    RunResult first = veldlab({"stats", lab()});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, expected);
    // A plain stats run must leave the counts unchanged for the next one.
    EXPECT_EQ(veldlab({"stats", lab()}).out, expected); // reading changes nothing
    RunResult reset = veldlab({"stats", lab(), "--reset"});
    // With --reset, stats first prints the counts it zeroes, then the confirmation line.
    EXPECT_EQ(reset.out, expected + "Counters reset.\n");
    RunResult after = veldlab({"stats", lab()});
    EXPECT_EQ(after.out.rfind("config-reads       0\n", 0), 0u);
    // After the reset, no line still holds the 4096 scsi-bytes-in.
    EXPECT_EQ(after.out.find("4096"), std::string::npos);
}

namespace {

// Runs `count` veldlab command lines at once (each in its own process,
// started together) and returns how many ended with status 0 and the
// expected output.
int runAtOnce(const std::vector<std::vector<std::string>>& commands,
              const std::vector<std::string>& outputs) {
    // The pipe acts as a starting gate: each child blocks reading it until every write end is
    // closed, which happens only when the parent closes its own after all forks.
    int gate[2];
    if (pipe(gate) != 0)
        return -1;
    std::vector<pid_t> children;
    for (size_t i = 0; i < commands.size(); ++i) {
        // A failed fork (-1) is still pushed and then skipped at waitpid, so it simply counts as a
        // bad run; if pipe itself fails the function returns -1.
        pid_t pid = fork();
        if (pid == 0) {
            // The child must close its copy of the write end, or its own read would never see
            // end-of-file.
            close(gate[1]);
            char c;
            (void)!read(gate[0], &c, 1); // returns when the parent closes the gate
            RunResult r = veldlab(commands[i]);
            // _exit ends the child without running the test framework's exit handlers in the
            // forked copy.
            _exit(r.status == 0 && r.out == outputs[i] ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    // This was the last open write end, so every waiting read returns 0 at once.
    close(gate[1]); // all start now
    int good = 0;
    for (pid_t pid : children) {
        int status = 0;
        // A run counts only if the child exited normally with 0, meaning status 0 and output
        // exactly as expected.
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            ++good;
    }
    return good;
}

// Builds a profile of switches sw0, sw1, ... on buses 8*i+16, so with 20 switches they span buses
// 16 to 168, well inside 0 to 255; a comma goes before every device but the first.
std::string switchProfile(int switches) {
    std::string devices;
    for (int i = 0; i < switches; ++i)
        devices +=
            std::string(i ? ",\n" : "") + R"(    {"name": "sw)" + std::to_string(i) +
            R"(", "type": "switch", "reach": {"pcie": {"bus": )" + std::to_string(8 * i + 16) +
            R"(, "device": 0, "function": 0}}, "device-id": "0xC010", "revision": "0xB0", "lanes": 96})";
    return "{\"format\": 1, \"devices\": [\n" + devices + "\n]}\n";
}

} // namespace

TEST_F(VeldlabTest, ConcurrentFaultCallsAllLand) {
    constexpr int kSwitches = 20;
    veldtest::writeFile(dir_.file("switches.json"), switchProfile(kSwitches));
    RunResult init = veldlab({"init", lab(), "--profile", dir_.file("switches.json")});
    ASSERT_EQ(init.status, 0) << init.err;
    // Two faults on every switch, each set by its own process, all at once.
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> outputs;
    for (int i = 0; i < kSwitches; ++i)
        for (const char* fault : {"fsm-stuck", "data-valid-never"}) {
            std::string sw = "sw" + std::to_string(i);
            commands.push_back({"fault", lab(), sw, fault});
            outputs.push_back(std::string("Fault '") + fault + "' set on device '" + sw + "'.\n");
        }
    // 20 switches times 2 faults gives 40 processes, all changing the same lab.json; each must
    // report success, and the reload below must show that no write overwrote another.
    EXPECT_EQ(runAtOnce(commands, outputs), 2 * kSwitches);
    lab::LabSpec spec;
    std::string error;
    ASSERT_TRUE(lab::loadLabSpec(lab(), &spec, &error)) << error;
    for (const lab::DeviceSpec& d : spec.devices) {
        EXPECT_TRUE(d.hasFault("fsm-stuck")) << d.name;
        EXPECT_TRUE(d.hasFault("data-valid-never")) << d.name;
    }
    // Clearing one device while faults are set on others loses none of them.
    commands.clear();
    outputs.clear();
    for (int i = 0; i < kSwitches; ++i) {
        std::string sw = "sw" + std::to_string(i);
        // Even switches lose their two faults while odd switches gain a third in the same burst,
        // so odd ones end with 3 faults and even ones with 0.
        if (i % 2 == 0) {
            commands.push_back({"clear-faults", lab(), sw});
            outputs.push_back("Removed 2 fault(s).\n");
        } else {
            commands.push_back({"fault", lab(), sw, "no-bar0-resource"});
            outputs.push_back("Fault 'no-bar0-resource' set on device '" + sw + "'.\n");
        }
    }
    EXPECT_EQ(runAtOnce(commands, outputs), kSwitches);
    ASSERT_TRUE(lab::loadLabSpec(lab(), &spec, &error)) << error;
    for (int i = 0; i < kSwitches; ++i)
        EXPECT_EQ(spec.devices[size_t(i)].faults.size(), i % 2 == 0 ? 0u : 3u) << i;
}

TEST_F(VeldlabTest, ResetPutsTheFactoryStateBack) {
    std::string profile = kProfile;
    // The switch is inserted before the last ']', which closes kProfile's devices array, making it
    // the second device.
    profile.insert(profile.rfind(']'), R"(,
    {"name": "sw", "type": "switch", "reach": {"pcie": {"bus": 8, "device": 0, "function": 0}},
     "device-id": "0xC034", "revision": "0xB0", "lanes": 104}
  )");
    veldtest::writeFile(dir_.file("mine.json"), profile);
    RunResult init = veldlab({"init", lab(), "--profile", dir_.file("mine.json")});
    ASSERT_EQ(init.status, 0) << init.err;
    const std::string registers = lab() + "/sw/registers.bin", config = lab() + "/bridge/config.bin";
    const std::string factoryRegisters = readFile(registers), factoryConfig = readFile(config);
    ASSERT_EQ(factoryRegisters.size(), lab::sw::kStateSize);
    EXPECT_EQ(factoryRegisters.substr(0, 16), std::string("VLABSW01\x00\x00\x02\x00\x41\x00\x00\x00", 16));
    // Past the 16-byte header every factory register byte is zero.
    EXPECT_EQ(factoryRegisters.find_first_not_of('\0', 16), std::string::npos);

    // A host writes registers of both devices (as veldrun would).
    tessel::platform::PciAddress sw, bridge;
    sw.bus = 8;
    bridge.bus = 3;
    // Each call builds a new lab platform, just as a separate veldrun run would; a failed ASSERT
    // inside leaves only the lambda.
    auto write = [&] {
        auto p = lab::createLabPlatform(lab(), nullptr);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->pciHelper().open(), 0);
        p->pciHelper().configWrite(bridge, 0x44, 0xCAFEF00D);
        p->pciHelper().configWrite(sw, 0x18, 0x00FF0908);
        std::unique_ptr<tessel::platform::PciResource> res;
        ASSERT_EQ(p->pciSysfs().openResource(sw, 0, &res), 0);
        auto bar0 = res->map();
        for (uint32_t i = 0; i < 3; ++i)
            bar0->write32(0x300000 + 4 * i, 0x5A5A0000 + i); // AXI 0x10000000 and on
    };
    write();
    EXPECT_NE(veldlab({"show", lab()}).out.find("      3 host-written register(s)\n"), std::string::npos);
    EXPECT_NE(readFile(registers), factoryRegisters);

    RunResult one = veldlab({"reset", lab(), "sw"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, "Reset 1 device(s) to factory state.\n");
    EXPECT_EQ(readFile(registers), factoryRegisters);
    // Resetting sw alone must leave the bridge's written config word in place.
    EXPECT_NE(readFile(config), factoryConfig); // the other device keeps its state
    EXPECT_NE(veldlab({"show", lab()}).out.find("      0 host-written register(s)\n"), std::string::npos);

    write();
    RunResult all = veldlab({"reset", lab()});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "Reset 2 device(s) to factory state.\n");
    EXPECT_EQ(readFile(registers), factoryRegisters);
    EXPECT_EQ(readFile(config), factoryConfig);

    // A device whose state files are gone gets them back.
    std::filesystem::remove_all(lab() + "/sw");
    // Reset recreates a device's state files when its folder has been removed.
    EXPECT_EQ(veldlab({"reset", lab(), "sw"}).status, 0);
    EXPECT_EQ(readFile(registers), factoryRegisters);

    RunResult none = veldlab({"reset", lab(), "toaster"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "veldlab: " + lab() + "/lab.json: no device 'toaster'.\n");
    EXPECT_EQ(veldlab({"reset"}).status, 2);
    // Reset takes at most one device name; two is a usage error.
    EXPECT_EQ(veldlab({"reset", lab(), "sw", "bridge"}).status, 2);
    RunResult missing = veldlab({"reset", dir_.file("nowhere")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "veldlab: " + dir_.file("nowhere") + ": No such file or directory\n");
    // Reset of a missing lab must not create its folder.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("nowhere")));
}

TEST_F(VeldlabTest, StatsResetLosesNoCountsOfARunningProcess) {
    makeLab();
    // The child adds and flushes one config read 400 times, while the parent resets the counters
    // 20 times in parallel; summing what each reset prints, plus a last reset after the child
    // ends, must give exactly 400 or some flush was lost between a read and a zero.
    constexpr int kFlushes = 400;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < kFlushes; ++i) {
            lab::Counters c(lab());
            c.add(lab::Counter::ConfigReads);
            if (!c.flush())
                _exit(2);
        }
        _exit(0);
    }
    auto configReads = [](const std::string& out) {
        unsigned long long n = 0;
        // A blank in the sscanf format matches any run of spaces, so the padded column parses; on
        // a mismatch the lambda returns 0 after the failed EXPECT.
        EXPECT_EQ(sscanf(out.c_str(), "config-reads %llu", &n), 1) << out;
        return n;
    };
    unsigned long long seen = 0;
    for (int i = 0; i < 20; ++i) {
        RunResult r = veldlab({"stats", lab(), "--reset"});
        ASSERT_EQ(r.status, 0) << r.err;
        seen += configReads(r.out);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // This reset collects whatever the child flushed after the loop's last reset.
    seen += configReads(veldlab({"stats", lab(), "--reset"}).out);
    EXPECT_EQ(seen, unsigned(kFlushes));
}

TEST_F(VeldlabTest, LabFilesThatAreNotRegularFilesAreRefusedAtOnce) {
    makeLab();
    std::string json = lab() + "/lab.json";
    std::filesystem::remove(json);
    // A FIFO in place of lab.json would block a plain open for reading until some writer appeared;
    // each command must refuse it at once instead.
    ASSERT_EQ(mkfifo(json.c_str(), 0600), 0);
    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {"show", lab()}, {"fault", lab(), "bridge", "vanish"}, {"reset", lab()}, {"stats", lab()}}) {
        RunResult r = veldlab(cmd);
        EXPECT_EQ(r.status, 1) << cmd[0];
        EXPECT_EQ(r.err, "veldlab: " + json + ": not a regular file\n") << cmd[0];
    }
    std::filesystem::remove(json);
    // A symlink to /dev/zero points at a character device that never ends; the error names the
    // link path, not the target.
    std::filesystem::create_symlink("/dev/zero", json);
    RunResult r = veldlab({"show", lab()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "veldlab: " + json + ": not a regular file\n");

    // A profile given by path is read the same way.
    ASSERT_EQ(mkfifo(dir_.file("fifo.json").c_str(), 0600), 0);
    // A profile file that is a FIFO is refused the same way, by its own path.
    RunResult init = veldlab({"init", dir_.file("lab2"), "--profile", dir_.file("fifo.json")});
    EXPECT_EQ(init.status, 1);
    EXPECT_EQ(init.err, "veldlab: " + dir_.file("fifo.json") + ": not a regular file\n");
}
