// veldrun against labs of PCIe switches: the device list on the console and in
// JSON, selection by index and PCI location at start-up, `list` and `select`
// at the interactive prompt, and discovery under the switch faults.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/support/lab.h"

namespace {

using veldtest::RunResult;

// The header row that every console list begins with; its column starts line up with the widths in
// pcieRow (WWID starts at column 25 in both), and the tests compare it by exact string equality,
// trailing spaces of the Mode column included, so any change to spacing breaks every list
// expectation.
const std::string kHeader =
    "  DeviceId/RevId         WWID               FwVersion        PCIAddr      Type                 "
    "Mode    ";
// The first line printed when discovery finds no device; the fault test expects it ahead of the
// line that names the missing driver nodes.
const std::string kDiscoveryFailed = "ERROR: Discovery failed. Unable to discover any supported device(s).";

// One console row of a PCIe-reached switch.
std::string pcieRow(int n, const std::string& name, const std::string& location) {
    // The fixed fields need 103 characters for the names and locations used here; snprintf cuts a
    // longer row at 159 characters instead of writing past the buffer.
    char buf[160];
    // Every PCIe-reached switch in these labs shows "-" for WWID, "Not Available" for firmware,
    // and Switch/PCI for type and mode, so only the index, name and location vary; for example
    // pcieRow(1, "KRV70096 B0", "00:01:00:00") begins "  1) KRV70096 B0" padded to 19 characters.
    snprintf(buf, sizeof buf, "%3d) %-19s %-18s %-16s %-12s %-20s %-8s", n, name.c_str(), "-",
             "Not Available", location.c_str(), "Switch", "PCI");
    return buf;
}

// Each test builds its own lab with makeLab before running veldrun, except the missing-lab test,
// which relies on the lab never being made.
class PcieE2E : public veldtest::LabTest {
  protected:
    void makeLab(const std::string& profile) {
        RunResult r = initLab(profile);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Output lines after the banner (5 lines) and the lab warning.
    std::vector<std::string> body(const RunResult& r) {
        std::vector<std::string> lines = veldtest::lines(r.out);
        EXPECT_GE(lines.size(), 6u) << r.out;
        if (lines.size() < 6)
            return {};
        EXPECT_EQ(lines[5],
                  "WARN!! Using the device lab '" + lab() + "': the devices are simulated, not hardware.");
        return std::vector<std::string>(lines.begin() + 6, lines.end());
    }
};

// --------------------------------------------------------------------------
// The console and JSON lists
// --------------------------------------------------------------------------

TEST_F(PcieE2E, DemoListShowsTheHeaderAndOneRowPerSwitch) {
    // The "pcie" profile holds two switches: one on segment 0 bus 1 and one on segment 1 bus 0x20,
    // listed in that order.
    makeLab("pcie");
    RunResult r = veldrun({"--list"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(body(r), (std::vector<std::string>{kHeader, pcieRow(1, "KRV70096 B0", "00:01:00:00"),
                                                 pcieRow(2, "KRV71096 B0", "01:20:00:00")}));
    // A successful list writes nothing to standard error.
    EXPECT_EQ(r.err, "");
}

// The eight rows come out ordered by location, segment first and then bus, not by name.
TEST_F(PcieE2E, DisplayNamesFollowGenerationLanesAndRevision) {
    makeLab("switches");
    RunResult r = veldrun({"--list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(body(r), (std::vector<std::string>{
                           kHeader,
                           pcieRow(1, "KRV70096 B0", "00:01:00:00"),
                           pcieRow(2, "KRV70048 B0", "00:10:00:00"),
                           pcieRow(3, "KRV70024 A0", "00:20:00:00"),
                           pcieRow(4, "KRV71104 A0", "00:30:00:00"),
                           pcieRow(5, "KRV71104 B0", "00:50:00:00"),
                           pcieRow(6, "KRV70064 B0", "01:04:00:00"),
                           pcieRow(7, "KRV71144 A0", "02:40:00:00"),
                           pcieRow(8, "KRV71096 B0", "03:80:00:00"),
                       }));
}

TEST_F(PcieE2E, JsonListHoldsOneSwitchObjectPerSwitch) {
    makeLab("pcie");
    RunResult r = veldrun({"--list", "--json", dir_.file("out.json")});
    EXPECT_EQ(r.status, 0);
    std::string text = veldtest::readFile(dir_.file("out.json"));
    // Parsing with no callback and exceptions off turns bad JSON into a discarded value, which the
    // next assertion reports together with the file text.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << text;
    const nlohmann::json& list = doc["tessel"]["collections"]["list-devices"];
    ASSERT_TRUE(list.is_array()) << text;
    ASSERT_EQ(list.size(), 2u);
    // The same location appears in two forms: "(01:20:00:00-PCI)" with the mode appended, and
    // "0001:20:00.0" with a four-digit segment and a dot before the function.
    nlohmann::json want = {{"target-index", 2},
                           {"device/revid", "KRV71096 B0"},
                           {"wwid", "Unknown"},
                           {"fw-version", "Unknown"},
                           {"pcie-address", "(01:20:00:00-PCI)"},
                           {"pci-slot", "0001:20:00.0"},
                           {"type", "swicth"},
                           {"mode", "PCI"}};
    EXPECT_EQ(list[1]["switch-device"], want);
    EXPECT_EQ(list[0]["switch-device"]["pcie-address"], "(00:01:00:00-PCI)");
    // Each list element holds just the one "switch-device" key.
    EXPECT_EQ(list[0].size(), 1u);
}

// --------------------------------------------------------------------------
// Start-up selection
// --------------------------------------------------------------------------

TEST_F(PcieE2E, IndexOutsideTheListGivesTheCountDependentMessage) {
    // The message depends on the device count: two devices give "'1' or '2'", eight give "between
    // '1' to '8'".
    struct Case {
        const char* profile;
        const char* index;
        const char* message;
    } cases[] = {
        {"pcie", "3", "ERROR: Invalid index value specified. The valid index value should be '1' or '2'"},
        {"switches", "9",
         "ERROR: Invalid index value specified. The valid index value should be between '1' to '8'"},
    };
    for (const Case& c : cases) {
        // Setting labName_ before makeLab gives each case a lab of its own, so the second profile
        // is not built over the first.
        labName_ = std::string(c.profile) + "-" + c.index;
        makeLab(c.profile);
        RunResult r = veldrun({"-i", c.index, "list"});
        EXPECT_EQ(r.status, 1) << c.index;
        std::vector<std::string> lines = veldtest::lines(r.out);
        ASSERT_GE(lines.size(), 9u);
        EXPECT_EQ(lines[6], c.message);
        EXPECT_EQ(lines[7], "ERROR: '--list' command displays the valid list of devices.");
        EXPECT_EQ(lines[8], "veldrun - Help Option");
    }
}

TEST_F(PcieE2E, IndexZeroIsRefusedBeforeDiscovery) {
    makeLab("pcie");
    RunResult r = veldrun({"-i", "0", "list"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = veldtest::lines(r.out);
    ASSERT_GE(lines.size(), 2u);
    // The refusal is the very first output line, ahead of the banner, which is why body() is not
    // used here.
    EXPECT_EQ(lines[0],
              "ERROR: Invalid index value specified. The valid index value should be greater than 0.");
    EXPECT_EQ(lines[1], "ERROR: '--list' command displays the valid list of devices.");
}

TEST_F(PcieE2E, IndexOneOfASingleSwitchLabSelectsIt) {
    makeLab("pcie");
    // Removing one switch's BAR0 resource leaves a single device, so the index message switches to
    // the singular form "is '1'".
    ASSERT_EQ(veldlab({"fault", lab(), "orrin2-b0", "no-bar0-resource"}).status, 0);
    RunResult r = veldrun({"-i", "2", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r).at(0), "ERROR: Invalid index value specified. The valid index value is '1'");

    r = veldrun({"-i", "1", "list"});
    EXPECT_EQ(r.status, 0);
    // In one-line mode the list ends with an empty line and no prompt follows.
    EXPECT_EQ(body(r), (std::vector<std::string>{kHeader, pcieRow(1, "KRV70096 B0", "00:01:00:00"), ""}));

    // The prompt names the selected device.
    r = veldrun({"-i", "1"}, "quit\n");
    EXPECT_EQ(r.status, 0);
    // With no command the prompt opens; "quit" on standard input closes it, and since the prompt
    // has no newline it is the only body line.
    EXPECT_EQ(body(r), (std::vector<std::string>{"KRV70096 B0> "}));
}

TEST_F(PcieE2E, PciLocationInThreeAndFourFieldForms) {
    makeLab("pcie");
    // Three fields mean segment 0: "1:0:0" is bus 1 on segment 0, the KRV70096 switch; four fields
    // lead with the segment, and a 0x prefix is accepted in each field.
    RunResult r = veldrun({"-pci", "1:0:0"}, "quit\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(body(r), (std::vector<std::string>{"KRV70096 B0> "}));
    r = veldrun({"-pci", "1:20:0:0"}, "quit\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(body(r), (std::vector<std::string>{"KRV71096 B0> "}));
    r = veldrun({"-pci", "0x1:0x20:0:0", "help"});
    EXPECT_EQ(r.status, 0);

    // Bus 0x20 exists on segment 1 only; bus 1 on segment 0 only.
    r = veldrun({"-pci", "20:0:0", "help"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r), (std::vector<std::string>{"ERROR: Unable to locate the given PCI location '20:0:0'"}));
    r = veldrun({"-pci", "1:1:0:0", "help"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r), (std::vector<std::string>{"ERROR: Unable to locate the given PCI location '1:0:0'"}));
}

TEST_F(PcieE2E, WwidSelectsByTheRecordsSasAddress) {
    makeLab("pcie");
    // A PCIe switch's SAS address is zero.
    RunResult r = veldrun({"-wwid", "0000000000000000"}, "quit\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(body(r), (std::vector<std::string>{"KRV70096 B0> "}));
    r = veldrun({"-wwid", "0011223344556677", "help"});
    EXPECT_EQ(r.status, 1);
    // The tool echoes the address as two eight-digit halves: "0011223344556677" becomes
    // "00112233:44556677".
    EXPECT_EQ(body(r), (std::vector<std::string>{
                           "ERROR: Unable to locate the given WWID/SAS Address '00112233:44556677'"}));
}

// --------------------------------------------------------------------------
// list and select at the prompt
// --------------------------------------------------------------------------

TEST_F(PcieE2E, InteractiveListAndSelectThroughStandardInput) {
    makeLab("pcie");
    // The first "2" answers the start-up index question; the second answers the question that the
    // later "list" asks; every other line is a prompt command.
    RunResult r = veldrun({}, "2\nselect -i 1\nselect -i 3\nselect\nselect -x 1\nselect -i\nselect -i 1a\n"
                              "select -i 1 2\nlist\n2\nlist x\nhelp list\nquit\n");
    EXPECT_EQ(r.status, 0);
    std::string rows = kHeader + "\n" + pcieRow(1, "KRV70096 B0", "00:01:00:00") + "\n" +
                       pcieRow(2, "KRV71096 B0", "01:20:00:00") + "\n\n";
    // Prompts print no newline, so each error or list text follows its prompt on the same line; a
    // failed select leaves the current device unchanged.
    std::string want =
        rows + "Enter the target index to connect with : KRV71096 B0> " + "KRV70096 B0> " +
        "ERROR: Invalid index value specified. The valid index value should be '1' or '2'\n" +
        "KRV70096 B0> ERROR: Invalid command syntax. Specify the '-i' option with valid index value.\n" +
        "KRV70096 B0> ERROR: Invalid option '-x' specified.\n" +
        "KRV70096 B0> ERROR: '-i' option requires a mandatory index value to be specified.\n" +
        "KRV70096 B0> ERROR: Invalid index value specified.\n" +
        "KRV70096 B0> ERROR: Invalid command syntax. Specify the '-i' option with valid index value.\n" +
        "KRV70096 B0> " + rows + "Enter the target index to connect with : " + "KRV71096 B0> " +
        "ERROR: Invalid argument(s) specified.\n" + "KRV71096 B0> List Command:\n" +
        "Lists all the supported device information and can choose the target to connect with.\n" +
        "Example : list\n" + "KRV71096 B0> ";
    std::vector<std::string> lines = veldtest::lines(r.out);
    ASSERT_GE(lines.size(), 6u);
    std::string text;
    // Lines after the banner and warning are rejoined with a newline each, which adds one after
    // the final unterminated prompt; hence want + "\n" below.
    for (size_t i = 6; i < lines.size(); ++i)
        text += lines[i] + "\n";
    EXPECT_EQ(text, want + "\n");
}

TEST_F(PcieE2E, ListIsRefusedInBatchAndOnlyListsInOneLineMode) {
    makeLab("pcie");
    veldtest::writeFile(dir_.file("cmds.txt"), "list\n");
    // A batch file containing only "list" is enough for the refusal, which is the last body line.
    RunResult r = veldrun({"-i", "1", "--batch", dir_.file("cmds.txt")});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> b = body(r);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.back(), "ERROR: 'list' command cannot be used with Batch mode.");

    r = veldrun({"-i", "2", "list"}, "1\n");
    EXPECT_EQ(r.status, 0);
    // The "1" on standard input is not read: one-line mode only prints the list.
    EXPECT_EQ(body(r).size(), 4u); // header, two rows, empty line; no prompt
}

TEST_F(PcieE2E, TwoDiscoveriesGiveTheSameOrder) {
    makeLab("switches");
    RunResult first = veldrun({"--list"});
    // The interactive start discovers and lists, then `list` does it again.
    RunResult second = veldrun({}, "1\nlist\n8\nquit\n");
    std::vector<std::string> a = body(first);
    std::vector<std::string> b = body(second);
    // The first run gives the header and eight rows; the second repeats those at b[0..8], has an
    // empty b[9], then the prompt joined to the header at b[10], rows at b[11..18], an empty b[19]
    // and the question joined to the prompt of device 8 at b[20].
    ASSERT_EQ(a.size(), 9u);
    ASSERT_GE(b.size(), 20u) << second.out;
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(b[i], a[i]);
    EXPECT_EQ(b[10], "Enter the target index to connect with : KRV70096 B0> " + kHeader);
    for (size_t i = 1; i < 9; ++i)
        EXPECT_EQ(b[10 + i], a[i]);
    EXPECT_EQ(b[20], "Enter the target index to connect with : KRV71096 B0> ");
}

// --------------------------------------------------------------------------
// Faults and lab problems
// --------------------------------------------------------------------------

TEST_F(PcieE2E, SwitchFaultsDegradeDiscoveryInsteadOfFailingIt) {
    makeLab("pcie");
    // A stuck CHIME FSM: identification falls back to the BAR0 windows; the
    // product code is inside them, so the name keeps its lane count.
    ASSERT_EQ(veldlab({"fault", lab(), "orrin2-b0", "fsm-stuck"}).status, 0);
    RunResult r = veldrun({"--list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(body(r), (std::vector<std::string>{kHeader, pcieRow(1, "KRV70096 B0", "00:01:00:00"),
                                                 pcieRow(2, "KRV71096 B0", "01:20:00:00")}));
    // Read data never valid: the switch is still listed, without a lane count.
    ASSERT_EQ(veldlab({"clear-faults", lab()}).status, 0);
    ASSERT_EQ(veldlab({"fault", lab(), "orrin-96", "data-valid-never"}).status, 0);
    r = veldrun({"--list"});
    EXPECT_EQ(r.status, 0);
    // The lane count falls to zero, so the first name reads KRV70000 instead of KRV70096 while its
    // location stays the same.
    EXPECT_EQ(body(r), (std::vector<std::string>{kHeader, pcieRow(1, "KRV70000 B0", "00:01:00:00"),
                                                 pcieRow(2, "KRV71096 B0", "01:20:00:00")}));
    // No BAR0 resource file: that switch is left out.
    ASSERT_EQ(veldlab({"clear-faults", lab()}).status, 0);
    ASSERT_EQ(veldlab({"fault", lab(), "orrin-96", "no-bar0-resource"}).status, 0);
    r = veldrun({"--list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(body(r), (std::vector<std::string>{kHeader, pcieRow(1, "KRV71096 B0", "01:20:00:00")}));
    // No helper driver: no PCIe switch at all.
    ASSERT_EQ(veldlab({"clear-faults", lab()}).status, 0);
    ASSERT_EQ(veldlab({"fault", lab(), "orrin-96", "no-helper-driver"}).status, 0);
    r = veldrun({"--list"});
    // With no PCIe switch left, and no in-band node either, the run fails with status 1 and two
    // error lines.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r),
              (std::vector<std::string>{
                  kDiscoveryFailed,
                  "ERROR: The PCI helper driver node /dev/plinth is missing (switches over PCIe need its "
                  "driver loaded); there is no SCSI generic node /dev/sg* (in-band devices need the sg "
                  "driver)."}));
}

TEST_F(PcieE2E, MissingLabIsAnErrorNamingThePath) {
    RunResult r = veldrun({"--list"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = veldtest::lines(r.out);
    // No lab was made here, so the output is the banner plus one error that takes the place of the
    // warning line.
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[5], "ERROR: Unable to open the device lab '" + lab() + "' named by TESSEL_LAB: " + lab() +
                            ": No such file or directory");
}

} // namespace
