// veldrun's one-time capture `otc` against the demo lab: the folder tree and
// its files, step files against the same commands run alone, appending on a
// second run, the console script, the selection kept in an interactive session,
// folder names that reach no command interpreter, and the manifest read by
// Python's json module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lab/models/expander_trace.h"
#include "tessel/tessel.h"
#include "tests/support/lab.h"

namespace {

using veldtest::RunResult;
using Lines = std::vector<std::string>;

// Every file below a folder, as paths relative to it, sorted.
void walk(const std::string& root, const std::string& rel, Lines* out) {
    DIR* dir = opendir((root + "/" + rel).c_str());
    if (dir == nullptr)
        return;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        if (stat((root + "/" + path).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            walk(root, path, out);
        else
            out->push_back(path);
    }
    closedir(dir);
}
Lines treeOf(const std::string& root) {
    Lines out;
    walk(root, "", &out);
    std::sort(out.begin(), out.end());
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The demo list: two PCIe switches (the second with management firmware, not in
// base mode), a Tolvan behind the host adapter, a Tolvan, a Vesko and a Pym on
// SCSI generic nodes, and the in-band switch.
const char* const kSwitchBaseSteps[] = {"01_port_properties", "02_error_counters", "03_show_all",
                                        "04_show_hw",         "05_show_spi",       "06_show_sbr",
                                        "07_pci_cfg"};
const char* const kSwitchScsiSteps[] = {"01_fwtrace",   "02_port_properties", "03_error_counters", "04_show",
                                        "05_show_ftbl", "06_show_sbr",        "07_pci_cfg"};
const char* const kExpanderSteps[] = {"01_fwtrace",   "02_phy_errors",   "03_edfb",     "04_phy_da",
                                      "05_phy_speed", "06_route",        "07_fwlogs",   "08_show",
                                      "09_show_ftbl", "10_config_pages", "11_ubm_info", "12_phy_info_ubm"};

// What the demo capture writes. A Tolvan on a SCSI generic node has no SMP path:
// its EDFB and route steps fail and print nothing, so they leave no file.
Lines demoTree() {
    Lines out;
    for (const char* f : {"1-switch", "2-switch"})
        for (const char* s : kSwitchBaseSteps)
            out.push_back(std::string(f) + "/" + s + ".txt");
    for (const char* f : {"3-expander", "4-expander", "5-expander", "6-expander"})
        for (const char* s : kExpanderSteps) {
            const std::string step = s;
            if (std::string(f) == "4-expander" && (step == "03_edfb" || step == "06_route"))
                continue;
            out.push_back(std::string(f) + "/" + step + ".txt");
        }
    for (const char* s : kSwitchScsiSteps)
        out.push_back(std::string("7-switch/") + s + ".txt");
    out.push_back("manifest.json");
    out.push_back("report.html");
    std::sort(out.begin(), out.end());
    return out;
}

// The manifest as Python's json module reads it, one line per run, device and
// step: fields separated by tabs, command words by '|'; a step's size is its
// file's size, or -1 when there is no file.
const char* const kManifestReader = R"PY(
import json, os, sys
base = sys.argv[1]
m = json.load(open(os.path.join(base, "manifest.json")))
print("R", m["tool"], m["version"], m["lab"], m["complete"], m["interrupted"], m["exit-status"],
      m["script"], sep="\t")
for d in m["devices"]:
    ident = d.get("wwid", d.get("pci-address"))
    print("D", d["index"], d["folder"], d["kind"], ident, d["family"], d["firmware-version"], d["reach"],
          d.get("switch-mode", "-"), sep="\t")
    for s in d["steps"]:
        path = os.path.join(base, s["file"])
        size = os.path.getsize(path) if os.path.exists(path) else -1
        print("S", d["folder"], s["step"], s["file"], "|".join(s["words"]), s["exit-status"], s["outcome"],
              s["bytes"], size, sep="\t")
)PY";

class OtcE2E : public veldtest::LabTest {
  protected:
    void makeLab(const std::string& profile) {
        RunResult r = initLab(profile);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A lab of one Vesko expander with the given faults.
    void makeVeskoLab(const std::string& faults) {
        makeLab("empty");
        veldtest::writeFile(
            lab() + "/lab.json",
            R"({"format": 1, "timing": "instant", "devices": [{"name": "vesko-36", "type": "expander",
  "reach": {"scsi": {"sg": 3, "adapter": "0000:3b:00.0"}}, "family": "vesko", "component-id": "0x233",
  "revision": 2, "sas-address": "0x500605b000027300", "firmware-version": "0x03010500", "faults": [)" +
                faults + "]}]}");
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // Output after the banner and the lab warning.
    static std::string body(const RunResult& r) {
        const size_t warn = r.out.find("WARN!! Using the device lab");
        if (warn == std::string::npos)
            return r.out;
        const size_t end = r.out.find('\n', warn);
        return end == std::string::npos ? "" : r.out.substr(end + 1);
    }
    Lines manifest(const std::string& folder) {
        RunResult r = veldtest::run("/usr/bin/python3", {"-c", kManifestReader, folder});
        EXPECT_EQ(r.status, 0) << r.err;
        return veldtest::lines(r.out);
    }
    static Lines stepsOf(const Lines& manifest, const std::string& folder) {
        Lines out;
        for (const std::string& l : manifest)
            if (l.rfind("S\t" + folder + "\t", 0) == 0)
                out.push_back(l);
        return out;
    }
};

// Date and time stamps ("12/13/2026 11:53:15") differ between two runs.
std::string withoutTimes(const std::string& text) {
    static const std::regex stamp(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)");
    return std::regex_replace(text, stamp, "<time>");
}

TEST_F(OtcE2E, DemoCaptureWritesTheTreeTheSameOutputAsEachCommandAloneAndAManifest) {
    makeLab("demo");
    RunResult r = veldrun({"-i", "1", "otc", "-o", "cap"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string cap = file("cap");
    EXPECT_EQ(treeOf(cap), demoTree());

    // The console: the titles per device, and the two failing steps' errors.
    const std::string out = body(r);
    EXPECT_TRUE(contains(out, "Executing the tasks for the Switch Family - Device Index 1...\n"
                              "Executing the tasks for the Switch(Base) family...\n"
                              "1. Capturing the Port properties...\n"
                              "2. Capturing the Port error counters...\n"))
        << out;
    EXPECT_TRUE(contains(out, "Executing the tasks for the Expander Family - Device Index 6...\n"
                              "1. Capturing the Firmware Traces...\n"));
    EXPECT_TRUE(contains(out, "12. Capturing Phy UBM Information...\n"
                              "Executing the tasks for the Switch Family - Device Index 7...\n"
                              "Executing the tasks for the Switch(Synthetic) family...\n"
                              "1. Capturing the Firmware trace...\n"));
    EXPECT_TRUE(
        contains(out, "3. Capturing Phy EDFB information...\nERROR: Unable to get the EDFB configuration."));
    // Nothing a step prints reaches the console.
    EXPECT_FALSE(contains(out, "UBM controllers")) << out;

    // The switch in a mode other than base: no SPI step, show -sbr instead of sbr -i.
    EXPECT_EQ(veldtest::readFile(cap + "/2-switch/05_show_spi.txt"), "Not applicable.\n");
    EXPECT_EQ(veldtest::readFile(cap + "/5-expander/11_ubm_info.txt").rfind("UBM controllers: 1\n", 0), 0u);
    EXPECT_TRUE(contains(veldtest::readFile(cap + "/6-expander/12_phy_info_ubm.txt"),
                         "  4    1  NVMe        present   up\n"));

    // A step file holds what the command prints when it runs alone.
    struct Alone {
        const char* index;
        const char* file;
        std::vector<std::string> words;
    };
    const Alone cases[] = {
        {"1", "1-switch/03_show_all.txt", {"show"}},
        {"2", "2-switch/06_show_sbr.txt", {"show", "-sbr"}},
        {"4", "4-expander/01_fwtrace.txt", {"fwtrace"}},
        {"5", "5-expander/12_phy_info_ubm.txt", {"cli", "phyinfo ubm"}},
        {"7", "7-switch/05_show_ftbl.txt", {"show", "-ftbl"}},
    };
    for (const Alone& c : cases) {
        std::vector<std::string> args = {"-i", c.index};
        args.insert(args.end(), c.words.begin(), c.words.end());
        RunResult alone = veldrun(args);
        EXPECT_EQ(alone.status, 0) << c.file << alone.err;
        EXPECT_EQ(withoutTimes(veldtest::readFile(cap + "/" + c.file)), withoutTimes(body(alone))) << c.file;
    }

    // The manifest: devices in list order, every step with its file, words and
    // result; the two failed steps are found without reading the text files.
    const Lines m = manifest(cap);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0], "R\tveldrun\t4.15.0.0\tTrue\tTrue\tFalse\t0\tNone");
    Lines devices;
    for (const std::string& l : m)
        if (l[0] == 'D')
            devices.push_back(l);
    const Lines expectedDevices = {
        "D\t1\t1-switch\tswitch\t0000:01:00.0\t0x801\t01.02.03.04\tpcie\tbase",
        "D\t2\t2-switch\tswitch\t0001:20:00.0\t0x802\t01.02.03.04\tpcie\tbase-with-management",
        "D\t3\t3-expander\texpander\t500605b0:000274ff\t0x403\t04.02.02.00\tscsi-hba\t-",
        "D\t4\t4-expander\texpander\t500605b0:000272bf\t0x403\t04.02.01.00\tscsi-generic\t-",
        "D\t5\t5-expander\texpander\t500605b0:00027300\t0x401\t03.01.05.00\tscsi-generic\t-",
        "D\t6\t6-expander\texpander\t500605b0:000273ff\t0x402\t03.02.00.07\tscsi-generic\t-",
        "D\t7\t7-switch\tswitch\t500605b0:000a0c00\t0x802\t02.03.04.05\tscsi-generic\tbase",
    };
    EXPECT_EQ(devices, expectedDevices);
    Lines failed;
    int steps = 0;
    for (const std::string& l : m) {
        if (l[0] != 'S')
            continue;
        ++steps;
        std::vector<std::string> f;
        size_t at = 0;
        for (size_t tab; (tab = l.find('\t', at)) != std::string::npos; at = tab + 1)
            f.push_back(l.substr(at, tab - at));
        f.push_back(l.substr(at));
        ASSERT_EQ(f.size(), 9u) << l;
        // Every step's size is its file's; a step without output has no file.
        EXPECT_EQ(f[7], f[8] == "-1" ? "0" : f[8]) << l;
        if (f[5] != "0")
            failed.push_back(f[3] + " " + f[4] + " " + f[5] + " " + f[6]);
        else
            EXPECT_TRUE(f[6] == "success" || (f[2] == "05_show_spi" && f[6] == "not-applicable")) << l;
    }
    EXPECT_EQ(steps, 2 * 7 + 4 * 12 + 7);
    EXPECT_EQ(failed,
              (Lines{"4-expander/03_edfb.txt phy|-edfb 1 failed", "4-expander/06_route.txt route 1 failed"}));
    EXPECT_EQ(stepsOf(m, "2-switch")[5],
              "S\t2-switch\t06_show_sbr\t2-switch/06_show_sbr.txt\tshow|-sbr\t0\tsuccess\t" +
                  std::to_string(veldtest::readFile(cap + "/2-switch/06_show_sbr.txt").size()) + "\t" +
                  std::to_string(veldtest::readFile(cap + "/2-switch/06_show_sbr.txt").size()));
    EXPECT_EQ(
        stepsOf(m, "3-expander")[11].rfind(
            "S\t3-expander\t12_phy_info_ubm\t3-expander/12_phy_info_ubm.txt\tcli|phyinfo ubm\t0\tsuccess\t",
            0),
        0u);
}

TEST_F(OtcE2E, SecondRunAppendsTheScriptRunsOnConsolesAndTheSelectionStays) {
    makeLab("demo");
    RunResult first = veldrun({"-i", "1", "otc", "-o", "cap"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string cap = file("cap");
    const Lines tree = treeOf(cap);
    std::vector<std::string> before;
    for (const std::string& f : tree)
        before.push_back(veldtest::readFile(cap + "/" + f));

    const std::string longLine(86, 'x');
    veldtest::writeFile(file("script.txt"), "# the firmware's own version\n\n" + longLine + "\nversion\n");
    // An interactive session on the Vesko: two captures, then a command on the
    // device selected before them.
    RunResult s =
        veldrun({"--interactive", "-i", "5"}, "otc -o cap\notc -o cap2 -fwcli script.txt\nshow\nquit\n");
    ASSERT_EQ(s.status, 0) << s.out << s.err;

    // Every text file of the second run is the first run's text twice (the
    // capture is the same on an unchanged lab, time stamps aside).
    ASSERT_EQ(treeOf(cap), tree);
    for (size_t i = 0; i < tree.size(); ++i) {
        if (tree[i] == "manifest.json" || tree[i] == "report.html")
            continue;
        const std::string now = veldtest::readFile(cap + "/" + tree[i]);
        EXPECT_EQ(withoutTimes(now), withoutTimes(before[i] + before[i])) << tree[i];
    }

    const std::string out = body(s);
    // The script: the comment and the empty line are left out, the 86-character
    // line is refused, the good line runs on every console; the PCIe switches refuse scripts.
    const std::string scsiScript = " - Capturing FW CLI Command output for '" + longLine +
                                   "'...\n"
                                   "ERROR: Diagnostic CLI command is too long for execution.\n"
                                   " - Capturing FW CLI Command output for 'version'...\n";
    EXPECT_TRUE(contains(out, "13. Executing firmware CLI scripts...\n" + scsiScript)) << out;
    EXPECT_TRUE(contains(out, "Executing firmware CLI scripts...\n" + scsiScript + "VSK3036 C0> ")) << out;
    EXPECT_FALSE(contains(out, "the firmware's own version")) << out;
    EXPECT_TRUE(contains(out, "7. Capturing PCI Upstream config space...\n"
                              "ERROR: Firmware Script is not supported in this product/interface.\n"));
    EXPECT_EQ(veldtest::readFile(file("cap2/1-switch/08_fw_cli.txt")),
              "Firmware Script is not supported in this product/interface.\n");
    EXPECT_EQ(veldtest::readFile(file("cap2/5-expander/99_fwcli_script.txt")),
              "Firmware version 03.01.05.00\n");
    EXPECT_EQ(veldtest::readFile(file("cap2/7-switch/99_fwcli_script.txt")),
              "Firmware version 02.03.04.05\n");
    // The refused line never reached the console: the Vesko's console took the
    // two UBM commands of each of its three captures and the one script line.
    const std::string console = veldtest::readFile(lab() + "/vesko-36/console.bin");
    ASSERT_GE(console.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(console[0]) | static_cast<uint8_t>(console[1]) << 8, 7);

    // After each capture the prompt and the next command are the Vesko's.
    EXPECT_EQ(s.out.find("VSK3036 C0> Executing the tasks for the Switch Family - Device Index 1..."),
              s.out.find("VSK3036 C0> "));
    const size_t showAt = out.rfind("VSK3036 C0> ");
    const size_t lastPrompt = out.rfind("VSK3036 C0> ", showAt - 1);
    ASSERT_NE(lastPrompt, std::string::npos);
    RunResult alone = veldrun({"-i", "5", "show"});
    EXPECT_EQ(withoutTimes(out.substr(lastPrompt + 12, showAt - lastPrompt - 12)), withoutTimes(body(alone)));

    // The script run's manifest names the script and records every line.
    const Lines m = manifest(file("cap2"));
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0], "R\tveldrun\t4.15.0.0\tTrue\tTrue\tFalse\t0\tscript.txt");
    const Lines vesko = stepsOf(m, "5-expander");
    ASSERT_EQ(vesko.size(), 14u);
    EXPECT_EQ(vesko[12], "S\t5-expander\t99_fwcli_script\t5-expander/99_fwcli_script.txt\tcli|" + longLine +
                             "\t1\trefused\t0\t29");
    EXPECT_EQ(
        vesko[13],
        "S\t5-expander\t99_fwcli_script\t5-expander/99_fwcli_script.txt\tcli|version\t0\tsuccess\t29\t29");
    EXPECT_EQ(stepsOf(m, "1-switch").back(),
              "S\t1-switch\t08_fw_cli\t1-switch/08_fw_cli.txt\tcli\t1\tnot-supported\t60\t60");
}

TEST_F(OtcE2E, FolderNamesAreTakenLiterallyAndBadFoldersFail) {
    makeVeskoLab(R"({"name": "console-length"})");
    veldtest::writeFile(file("plain"), "x");

    // A folder through a regular file, and one longer than the system allows.
    for (const std::string& folder : {std::string("plain/cap"), "deep/" + std::string(5000, 'd')}) {
        RunResult r = veldrun({"-i", "1", "otc", "-o", folder});
        EXPECT_EQ(r.status, 1) << folder;
        EXPECT_TRUE(contains(r.out + r.err, "ERROR: Failed to create folder\n")) << r.out << r.err;
        EXPECT_FALSE(contains(r.out, "Capturing")) << r.out;
    }
    EXPECT_EQ(veldtest::readFile(file("plain")), "x");

    // Blanks, ';', $( ) and backquotes are part of the name; nothing else runs.
    const std::string hostile = "a b;touch marker1;$(touch marker2)`touch marker3`";
    RunResult r = veldrun({"-i", "1", "otc", "-o", hostile});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Lines expected = {"lab", "plain", hostile};
    Lines top;
    DIR* dir = opendir(dir_.path().c_str());
    while (dirent* e = readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            top.push_back(e->d_name);
    closedir(dir);
    std::sort(top.begin(), top.end());
    Lines sortedExpected = expected;
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(top, sortedExpected);
    EXPECT_EQ(treeOf(file(hostile)).size(), 12u); // 10 steps with output, the manifest and the report

    // The faulted console: the two UBM steps fail, and the manifest says so.
    EXPECT_TRUE(contains(
        r.out + r.err, "11. Capturing UBM Information...\nERROR: Failed to read the buffer from firmware.\n"))
        << r.out;
    Lines failed;
    for (const std::string& l : manifest(file(hostile)))
        if (l[0] == 'S' && !contains(l, "\t0\tsuccess\t"))
            failed.push_back(l);
    EXPECT_EQ(failed,
              (Lines{"S\t1-expander\t11_ubm_info\t1-expander/11_ubm_info.txt\tcli|ubminfo\t1\tfailed\t0\t-1",
                     "S\t1-expander\t12_phy_info_ubm\t1-expander/12_phy_info_ubm.txt\tcli|phyinfo "
                     "ubm\t1\tfailed\t0\t-1"}));
}

} // namespace

namespace {

// The library's own collection (the shell does not use it): one dated folder,
// one folder per device, and what each device gives through the library alone.
TEST(CollectDeviceLogs, EveryDeviceOfTheDemoLabGetsItsFolderAndFiles) {
    veldtest::TempDir dir;
    const std::string labDir = dir.file("lab");
    ASSERT_EQ(veldtest::veldlab({"init", labDir, "--profile", "demo"}).status, 0);
    setenv("TESSEL_LAB", labDir.c_str(), 1);
    ASSERT_EQ(TesselInitialize(), TESSEL_STATUS_SUCCESS);
    ASSERT_EQ(TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr), TESSEL_STATUS_SUCCESS);
    const std::string out = dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    EXPECT_EQ(TesselCollectDeviceLogs(0xF, out.c_str()), TESSEL_STATUS_SUCCESS);
    TesselExit();
    unsetenv("TESSEL_LAB");

    const Lines top = treeOf(out);
    ASSERT_FALSE(top.empty());
    const std::string dated = top[0].substr(0, top[0].find('/'));
    EXPECT_EQ(dated.rfind("tessel-logs-", 0), 0u);
    Lines tree;
    for (const std::string& f : top)
        tree.push_back(f.substr(dated.size() + 1));
    Lines expected;
    for (const char* sw : {"switch_pci_0000_01_00_0", "switch_pci_0001_20_00_0"})
        expected.push_back(std::string(sw) + "/device.txt");
    for (const char* scsi :
         {"expander_500605B0_000272BF", "expander_500605B0_00027300", "expander_500605B0_000273FF",
          "expander_500605B0_000274FF", "switch_500605B0_000A0C00"})
        for (const char* f :
             {"debuginfo.txt", "device.txt", "health-entries.bin", "health-text.bin", "trace.bin"})
            expected.push_back(std::string(scsi) + "/" + f);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree, expected);

    const std::string vesko = out + "/" + dated + "/expander_500605B0_00027300/";
    const std::vector<uint8_t> trace = lab::extrace::demoTrace();
    EXPECT_EQ(veldtest::readFile(vesko + "trace.bin"), std::string(trace.begin(), trace.end()));
    EXPECT_EQ(veldtest::readFile(vesko + "debuginfo.txt"), "Unknown command 'debuginfo'.\n");
    const std::string info = veldtest::readFile(vesko + "device.txt");
    EXPECT_TRUE(contains(info, "sas address: 500605b0:00027300\n")) << info;
    EXPECT_TRUE(contains(info, "firmware version (running image): 03.01.05.00\n")) << info;
    const std::string health = veldtest::readFile(vesko + "health-entries.bin");
    ASSERT_GE(health.size(), 4u);
    const std::string pcie = veldtest::readFile(out + "/" + dated + "/switch_pci_0001_20_00_0/device.txt");
    EXPECT_TRUE(contains(pcie, "switch mode: 3\n")) << pcie;
}

} // namespace
