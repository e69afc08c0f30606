// veldrun's port diagnostics against the "ports" lab: a first-generation
// switch (index 1) and a second-generation switch (index 2) with links at
// full and reduced width and speed, a link down, a disabled port, a port with
// errors and a lane with a narrow eye. Text, JSON, faults and the lab's state
// afterwards (veldlab show), and an outside decoding of pcicfg by lspci -F.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/lab.h"

namespace {

using veldtest::RunResult;

// Fixture for every test below. SetUp initializes the "ports" lab, and the helpers run veldlab
// against lab() and turn veldrun output into lines or parsed JSON.
class PortsE2E : public veldtest::LabTest {
  protected:
    // Each test gets a freshly initialized lab, so faults and register writes from one test do not
    // carry into the next. If init fails, the ASSERT stops the test before its body runs, with
    // veldlab's stderr as the message.
    void SetUp() override {
        RunResult r = initLab("ports");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Runs "veldlab fault <lab> <device> <args...>" to arm a fault on one simulated device before
    // the command under test. A failed ASSERT here returns from this helper only, and gtest still
    // marks the test failed.
    void fault(const std::string& device, const std::vector<std::string>& args) {
        std::vector<std::string> a{"fault", lab(), device};
        a.insert(a.end(), args.begin(), args.end());
        RunResult r = veldlab(a);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // Keeps only stdout and ignores the exit status. Callers search the text for substrings that
    // describe the lab's state after a command.
    std::string show() { return veldlab({"show", lab()}).out; }
    // Output lines after the banner and the lab warning.
    std::vector<std::string> body(const RunResult& r) {
        std::vector<std::string> l = veldtest::lines(r.out);
        // Fewer than six lines means not even the header arrived. Returning an empty vector lets
        // comparisons fail cleanly instead of building an iterator past the end.
        if (l.size() < 6)
            return {};
        return std::vector<std::string>(l.begin() + 6, l.end());
    }
    nlohmann::json json(const std::vector<std::string>& args, int* status = nullptr) {
        std::vector<std::string> a{"--json", dir_.file("out.json")};
        a.insert(a.end(), args.begin(), args.end());
        RunResult r = veldrun(a);
        // Optional out-parameter: tests that expect a nonzero status for a JSON run pass a
        // pointer, and the rest pass nothing.
        if (status != nullptr)
            *status = r.status;
        // Parsing with no callback and exceptions off yields a discarded value on bad or missing
        // JSON instead of throwing. The check below can then report it together with veldrun's
        // stdout.
        nlohmann::json doc = nlohmann::json::parse(veldtest::readFile(dir_.file("out.json")), nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << r.out;
        // On a parse failure a null json is returned. Otherwise the part under "tessel" /
        // "collections" is returned, where each command's report sits under its own key.
        return doc.is_discarded() ? nlohmann::json() : doc["tessel"]["collections"];
    }
    // Matches a whole line exactly, so expected strings must carry every column's padding,
    // including trailing blanks.
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// --------------------------------------------------------------------------
// port
// --------------------------------------------------------------------------

TEST_F(PortsE2E, PortTableShowsTheLinksOfTheProfile) {
    // Port table of the first-generation switch. Rows are checked one by one rather than as a
    // whole body, so row order and unrelated lines do not matter.
    RunResult r = veldrun({"-i", "1", "port"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> b = body(r);
    EXPECT_TRUE(has(b, "0   0     Host  4096  256   512   Gen4 / Gen4   x16 / x16  Common   01   Up       "
                       "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,"))
        << r.out;
    EXPECT_TRUE(has(b, "1   16    Down  512   256   512   Gen3 / Gen4   x8  / x16  SSC      02   Up       "
                       "0,1,2,3,4,5,6,7,"))
        << r.out;
    // A down link prints "-" for its negotiated speed and width and an empty lane list, while
    // still printing its maximums (Gen4, x8).
    EXPECT_TRUE(has(b, "2   40    Down  512   256   512   -    / Gen4   -   / x8   Common   02   Down     "))
        << r.out;
    EXPECT_TRUE(
        has(b, "7   116   Mgmt  512   256   512   Gen1 / Gen1   x1  / x1   Common   02   Up       0,"))
        << r.out;
    // Connection row for upstream port 0, whose downstream ports are listed as 16, 32, 40.
    EXPECT_TRUE(has(b, "0     1        2        6         16, 32, 40,")) << r.out;
    // Attached devices come from the switch's own segment and buses.
    EXPECT_TRUE(has(b, "16      3->3       3          0          144D A808 0000 0000 0001      0008      "))
        << r.out;
    // Port 40's link is down, so its attached-device columns are all dashes.
    EXPECT_TRUE(has(b, "40      0->0       0          -          -    -    -    -    -         -         "))
        << r.out;
    // The lab's own record must show zero capability reads at offset 0xB0 after the table was
    // built.
    EXPECT_NE(show().find("capability reads at 0xB0: 0;"), std::string::npos);
}

TEST_F(PortsE2E, SecondGenerationShowsTheDisabledPortAndTheDeviceOnSegmentOne) {
    // Same table on switch 2: port 36 trained at Gen3 under a Gen5 maximum, and port 40 is
    // disabled, with dashes in every column but its number and state.
    RunResult r = veldrun({"-i", "2", "port"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> b = body(r);
    EXPECT_TRUE(
        has(b, "2   36    Down  512   256   512   Gen3 / Gen5   x4  / x4   Common   21   Up       0,1,2,3,"))
        << r.out;
    EXPECT_TRUE(
        has(b, "2   40    -     -     -     -     -             -          -        -    Disabled -    "))
        << r.out;
    // The attached device behind port 16 is found on segment one, per the test's name, and
    // reported with its IDs.
    EXPECT_TRUE(has(b, "16     22->22      9          0          144D A80A 0000 0000 0001      0008      "))
        << r.out;
}

TEST_F(PortsE2E, PortDetailTextAndJson) {
    // Detail view of a single port with -p. Management port 116 reports Gen1 as 2.5 GT/s, and
    // upstream port 0 reports its read request size and its downstream ports.
    RunResult r = veldrun({"-i", "1", "port", "-p", "116"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(body(r), "           Max Link Speed : Gen1 (2.5 GT/s)")) << r.out;
    r = veldrun({"-i", "1", "port", "-p", "0"});
    EXPECT_TRUE(has(body(r), "    Max Read Request Size : 4096")) << r.out;
    EXPECT_TRUE(has(body(r), "         Downstream Ports :  16, 32, 40,")) << r.out;

    // JSON detail of switch 2 port 16. The keys mix spaces, dashes and capitals exactly as the
    // report writes them, so they must be copied verbatim.
    nlohmann::json c = json({"-i", "2", "port", "-p", "16"});
    const nlohmann::json& d = c["port-configurations"];
    EXPECT_EQ(d["max link speed"], "Gen5 (32.0 GT/s)");
    EXPECT_EQ(d["negotiated link width"], "x16");
    EXPECT_EQ(d["Downstream-configurations"]["chassis phys slotnum"], "9");
    EXPECT_EQ(d["Downstream-configurations"]["Attached Device Details"]["device id"], "0xA80A");

    int status = 0;
    // With no -p, the JSON holds every port keyed "port-index:N" by table position, not by port
    // number. Index 1 is port 16 (Gen3 x8) and index 3 is port 40 (Down).
    c = json({"-i", "1", "port"}, &status);
    EXPECT_EQ(status, 0);
    const nlohmann::json& all = c["port-information"]["port-all-configuration"];
    EXPECT_EQ(all["port-index:0"]["max-read-request-size"], "4096");
    EXPECT_EQ(all["port-index:1"]["negotiated-link-speed"], "Gen3");
    EXPECT_EQ(all["port-index:1"]["negotiated-link-width"], "x8");
    EXPECT_EQ(all["port-index:3"]["link-status"], "Down");
    EXPECT_EQ(
        c["port-information"]["port-all-connection"]["ports-upstream"]["port-index:0"]["assigned-ds-ports"],
        "16, 32, 40");

    // A port number the switch does not have exits with 1 and prints just the one error line.
    r = veldrun({"-i", "2", "port", "-p", "200"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r),
              std::vector<std::string>{
                  "ERROR: Invalid port value specified. Port '200' is not configured or not available."});
}

TEST_F(PortsE2E, DeviceFaultsEndInClearResults) {
    // After the cap-cycle fault on orrin-48, port 16 of switch 1 is reported as not configured
    // instead of being read, and the run exits with 1.
    fault("orrin-48", {"cap-cycle", "16"});
    RunResult r = veldrun({"-i", "1", "port", "-p", "16"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(
        has(body(r), "ERROR: Invalid port value specified. Port '16' is not configured or not available."));

    // With port-width-zero armed on port 32 of orrin2-48, the detail still succeeds and reports
    // the maximum width as x16.
    fault("orrin2-48", {"port-width-zero", "32"});
    r = veldrun({"-i", "2", "port", "-p", "32"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(body(r), "       Maximum Link Width : x16")) << r.out;
}

TEST_F(PortsE2E, SyntheticModeTakesHostsAndSlotsFromTheConfigurationPages) {
    // Device 3 is a second-generation switch reached over SCSI in synthetic
    // mode: its pages give the host mapping and slots (the page slots are the
    // registers' plus 100), and no attached device is read.
    RunResult r = veldrun({"-i", "3", "port"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> b = body(r);
    // Upstream port 0 of device 3 lists 16 and 32 as its downstream ports.
    EXPECT_TRUE(has(b, "0     0        1        5         16, 32,")) << r.out;
    // Slots 121 and 122 are the page values, the registers' slots plus 100. The device columns
    // stay dashed because nothing behind the port is read.
    EXPECT_TRUE(has(b, "16      2->2       121        0          -    -    -    -    -         -         "))
        << r.out;
    EXPECT_TRUE(has(b, "32      3->3       122        0          -    -    -    -    -         -         "))
        << r.out;
    // The JSON detail must carry the same page slot, 122, as the text table.
    nlohmann::json c = json({"-i", "3", "port", "-p", "32"});
    EXPECT_EQ(c["port-configurations"]["Downstream-configurations"]["chassis phys slotnum"], "122");
}

// --------------------------------------------------------------------------
// counters
// --------------------------------------------------------------------------

TEST_F(PortsE2E, CountersShowTheErrorsOfThePort) {
    // Error counters and error status of port 16, whose profile has errors. Values are eight-digit
    // hex with a trailing blank.
    RunResult r = veldrun({"-i", "1", "counters", "-p", "16"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> b = body(r);
    EXPECT_TRUE(has(b, "            Port Receiver : 00000005 "));
    EXPECT_TRUE(has(b, "                  Bad TLP : 00000003 "));
    EXPECT_TRUE(has(b, "     Recovery Diagnostics : 00000007 "));
    EXPECT_TRUE(has(b, "                Link Down : 00000002 "));
    EXPECT_TRUE(has(b, "  Correctable Error         : Yes "));
    EXPECT_TRUE(has(b, "  Poisoned TLP Received     : Yes "));
    EXPECT_TRUE(has(b, "  Bad DLLP                  : Yes "));

    // Without -p, the JSON has one "Counter-N" object per port by position. Counter-1 is port 16,
    // so its BadTLP matches the text view above.
    nlohmann::json c = json({"-i", "1", "counters"});
    EXPECT_EQ(c["port-error-counters"]["Counter-1"]["BadTLP"], "00000003");
    EXPECT_EQ(c["port-error-counters"]["Counter-1"]["SerdesError"], "00000000");
    c = json({"-i", "1", "counters", "-p", "16"});
    EXPECT_EQ(c["error-counters"]["Error Status"]["Correctable error detected?"]["Replay Num Roll"], "No");

    // A disabled port refuses the counters command outright instead of printing zeros.
    r = veldrun({"-i", "2", "counters", "-p", "40"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r), std::vector<std::string>{"ERROR: The port is currently disabled."});
}

TEST_F(PortsE2E, ClearingWritesOnlyThePortsOwnRegisters) {
    // -clear on one port prints exactly two lines and exits with 0.
    RunResult r = veldrun({"-i", "1", "counters", "-p", "16", "-clear"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(body(r),
              (std::vector<std::string>{"Clearing Port '16'...",
                                        "Error counters for port '16' have been cleared successfully."}));
    r = veldrun({"-i", "1", "counters"});
    // After clearing, port 16's summary row is zero in every column but the fifth, which still
    // reads 00000002.
    EXPECT_TRUE(
        has(body(r),
            "16           00000000     00000000     00000000     00000000     00000002     00000000     "))
        << r.out;
    std::string s = show();
    // The lab records which registers the host wrote. Port 16 got zeros at FAC and FB0, and port
    // 17 has no entry at all, so nothing was written to a neighbouring port.
    EXPECT_NE(s.find("port 16: host-written registers:"), std::string::npos) << s;
    EXPECT_NE(s.find(" FAC=00000000 FB0=00000000"), std::string::npos) << s;
    EXPECT_EQ(s.find("port 17:"), std::string::npos) << s;
}

TEST_F(PortsE2E, AFailedReadIsNeverShownAsData) {
    // With reads of port 32 at 0xfb0 failing, the summary shows dashes for that port instead of
    // numbers, and the run exits with 1.
    fault("orrin-48", {"port-read-fail", "32", "0xfb0"});
    RunResult r = veldrun({"-i", "1", "counters"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(
        has(body(r),
            "32                  -            -            -            -            -            -     "))
        << r.out;
    // Asking for that port alone prints the error with the status the read returned.
    r = veldrun({"-i", "1", "counters", "-p", "32"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(body(r), "ERROR: Unable to get the Error counters failed with status 1 on Port 32!!!"))
        << r.out;

    // The same over SCSI: the in-band face reports the failed read.
    fault("orrin2-synthetic", {"port-read-fail", "16", "0xfac"});
    r = veldrun({"-i", "3", "counters", "-p", "16"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = body(r);
    // Only the prefix is checked because this test does not fix the status number on the SCSI
    // path. rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("ERROR: Unable to get the Error counters failed with status ", 0) == 0;
    })) << r.out;

    // A read failing at 0x40 of port 16 makes pcicfg refuse the port with one error line instead
    // of dumping a partial space.
    fault("orrin-48", {"port-read-fail", "16", "0x40"});
    r = veldrun({"-i", "1", "pcicfg", "-port", "16"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r), std::vector<std::string>{"ERROR: Unable to read the configuration space of port 16."});
}

// --------------------------------------------------------------------------
// ltssm
// --------------------------------------------------------------------------

TEST_F(PortsE2E, LtssmTracesTheTrainingAndRestoresTheSelect) {
    // -c sets the sample count. 11 samples give exactly 11 lines, which is asserted before b[10]
    // is indexed.
    RunResult r = veldrun({"-i", "2", "ltssm", "-p", "16", "-c", "11"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> b = body(r);
    ASSERT_EQ(b.size(), 11u) << r.out;
    EXPECT_EQ(b[0], "Port 16: Counter 0,  State - Detect.Quiet  (0)");
    EXPECT_EQ(b[2], "Port 16: Counter 2,  State - Polling.Active  (103)");
    EXPECT_EQ(b[10], "Port 16: Counter 10,  State - L0  (301)");
    // The select register BB0 is written back to zero after the trace, per the lab's host-written
    // record.
    EXPECT_NE(show().find("port 16: host-written registers: BB0=00000000"), std::string::npos);

    // Port 40's link is down, so its two samples are Detect.Quiet and Detect.Active. The codes in
    // parentheses are printed as the port reports them.
    r = veldrun({"-i", "1", "ltssm", "-p", "40", "-c", "2"});
    EXPECT_EQ(body(r), (std::vector<std::string>{"Port 40: Counter 0,  State - Detect.Quiet  (5000)",
                                                 "Port 40: Counter 1,  State - Detect.Active  (5001)"}));
    // -all and -p are exclusive. Combining them exits with 1 and one error line.
    r = veldrun({"-i", "1", "ltssm", "-all", "-p", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r), std::vector<std::string>{
                           "ERROR: Invalid command specified. Only one of '-all' or '-p' allowed."});
}

// --------------------------------------------------------------------------
// pcicfg and scan
// --------------------------------------------------------------------------

TEST_F(PortsE2E, PcicfgDumpDecodesInLspci) {
    // Hex dump of port 16's configuration space as 16 rows of 16 bytes, offsets 00 to f0, which is
    // the 256-byte PCI space.
    RunResult r = veldrun({"-i", "1", "pcicfg", "-port", "16"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> b = body(r);
    ASSERT_EQ(b.size(), 16u);
    // By the PCI header layout, bytes "00 10 10 c0" are vendor 1000 and device C010
    // (little-endian), the ID of switch 1 in the tree. Bytes "04 06" at 0a-0b mark a PCI-to-PCI
    // bridge.
    EXPECT_EQ(b[0], "00: 00 10 10 c0 00 00 10 00 b0 00 04 06 00 00 01 00 ");
    // lspci -F reads a dump in this layout: a "bus:dev.fn description" header followed by the hex
    // rows. This lets a tool outside veldrun decode the dump.
    std::string dump = "02:00.0 PCI bridge: port 16\n";
    for (const std::string& l : b)
        dump += l + "\n";
    veldtest::writeFile(dir_.file("dump.txt"), dump);
    RunResult l = veldtest::run("/usr/bin/lspci", {"-F", dir_.file("dump.txt"), "-vvv"});
    // Status 127 or -1 means lspci could not be started, so the test is skipped rather than
    // failed.
    if (l.status == 127 || l.status == -1)
        GTEST_SKIP() << "lspci (pciutils) is not installed; scripts/install-deps installs it";
    // The decoded link capability of 16 GT/s x16 and status of 8 GT/s x8 are Gen4 x16 and Gen3 x8,
    // the same link the port table shows for port 16.
    EXPECT_NE(l.out.find("LnkCap:\tPort #16, Speed 16GT/s, Width x16"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("LnkSta:\tSpeed 8GT/s, Width x8"), std::string::npos) << l.out;
    // A downstream port reports its physical slot: slot implemented, and the
    // slot number `port` reads (3 in the profile).
    EXPECT_NE(l.out.find("Express (v2) Downstream Port (Slot+)"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("Slot #3,"), std::string::npos) << l.out;
}

TEST_F(PortsE2E, PcicfgRefusals) {
    // Each case is a pcicfg argument list and the exact body it must print. args[2] is the value
    // under test and labels the failures.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;
    } cases[] = {
        {{"pcicfg", "-port", "1000"},
         {"ERROR: '-port' has an invalid port value. Invalid command specified.",
          "ERROR: Use 'help pcicfg' to display the detailed help menu."}},
        {{"pcicfg", "-pci", "00:1f:00"}, {"ERROR: Invalid PCI location or the device is unresponsive."}},
        {{"pcicfg", "-pci", "zz"},
         {"ERROR: Invalid PCI location value specified. Must have valid PCI location in BB:DD:FF format."}},
        {{"pcicfg", "-port", "8"},
         {"ERROR: Invalid port value specified. Port '8' is not configured or not available."}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> a{"-i", "1"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        RunResult r = veldrun(a);
        EXPECT_EQ(r.status, 1) << c.args[2];
        EXPECT_EQ(body(r), c.want) << c.args[2];
    }
    // A location with a leading segment is accepted: 1:20:00:00 is the switch at 0001:20:00.0. Its
    // bytes "34 c0" at offsets 2-3 give device C034, the ID the tree shows for switch 2.
    RunResult r = veldrun({"-i", "1", "pcicfg", "-pci", "1:20:00:00"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(body(r)[0], "00: 00 10 34 c0 06 00 10 00 b0 00 04 06 00 00 01 00 ") << r.out;
}

TEST_F(PortsE2E, ScanListsSegmentsZeroAndOne) {
    // -all lists devices on segments 0 and 1, and no line may start with segment 0002.
    RunResult r = veldrun({"-i", "1", "scan", "-all"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> b = body(r);
    EXPECT_TRUE(has(b, "0000:00:00:01  1238            ABCD            8            "));
    EXPECT_TRUE(has(b, "0000:40:00:00  0097            1000            1            "));
    EXPECT_TRUE(has(b, "0001:22:00:00  A80A            144D            1            "));
    for (const std::string& l : b)
        EXPECT_NE(l.rfind("0002:", 0), 0u) << l;

    // -nrvn keeps the vendor-1000 device and leaves out the ABCD one.
    r = veldrun({"-i", "1", "scan", "-nrvn"});
    b = body(r);
    EXPECT_TRUE(has(b, "0000:40:00:00  0097            1000            1            "));
    EXPECT_FALSE(has(b, "0000:00:00:01  1238            ABCD            8            "));

    // Without -all, Device-0 is the switch at 0000:01:00:00. Its class code is printed in hex
    // without leading zeros, here "6".
    nlohmann::json c = json({"-i", "1", "scan"});
    const nlohmann::json& s = c["scan-device"];
    EXPECT_EQ(s["Device-0"]["Seg:B:D:F"], "0000:01:00:00");
    EXPECT_EQ(s["Device-0"]["DeviceId"], "C010");
    EXPECT_EQ(s["Device-0"]["ClassCode"], "6");

    // An unknown option exits with 1 and a single error line.
    r = veldrun({"-i", "1", "scan", "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r), std::vector<std::string>{"ERROR: Invalid argument(s) specified."});
}

// --------------------------------------------------------------------------
// lm
// --------------------------------------------------------------------------

TEST_F(PortsE2E, MarginingFindsTheNarrowEyeAndRestoresThePort) {
    // Margins lanes 1 to 2 with error count 4, at most 6 timing steps and at most 8 voltage steps.
    // The narrow lane 2 stops earlier (right 3, left 2, up 5, down 4) than the wide lane 1.
    RunResult r = veldrun({"-i", "2", "lm", "-port", "16", "-ln", "1-2", "-ec", "4", "-ts", "6", "-vs", "8"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> b = body(r);
    // The slice starts at lane 2's header. If that header is absent, find returns end, the slice
    // is empty, and the comparison fails with the full output.
    std::vector<std::string> lane2(std::find(b.begin(), b.end(), "Result for lane 2 at port 16"), b.end());
    EXPECT_EQ(lane2,
              (std::vector<std::string>{
                  "Result for lane 2 at port 16", "Time Margining Right completed at Step : 3",
                  "Time Margin Right Execution Status is : 5", "Time Margining Left completed at Step : 2",
                  "Time Margin left Execution Status is : 5", "Voltage Margining Up completed at Step : 5",
                  "Voltage Margin Up Execution Status is : 5", "Voltage Margining Down completed at Step : 4",
                  "Voltage Margin Down Execution Status is : 5"}))
        << r.out;
    EXPECT_TRUE(has(b, "Time Margining Right completed at Step : 5")); // lane 1: wide eye, limit 6 steps
    std::string s = show();
    // The lab counts margin steps taken while ASPM was on; this count must be zero, and no lane
    // may be left away from normal settings.
    EXPECT_NE(s.find("margin steps with ASPM on: 0"), std::string::npos) << s;
    EXPECT_EQ(s.find("lanes away from normal settings"), std::string::npos) << s;
    // Registers 078 and 098 of port 16 end with these values after margining.
    EXPECT_NE(s.find("port 16: host-written registers: 078=00000002 098=00000000"), std::string::npos) << s;

    // One timing step and nine voltage steps on lane 2. Lane 2 appears as LaneIndex:0, the first
    // lane asked for.
    nlohmann::json c = json({"-i", "2", "lm", "-port", "16", "-ln", "2", "-ts", "1", "-vs", "9"});
    const nlohmann::json& l = c["lane-margining-show"]["LaneIndex:0"];
    EXPECT_EQ(l["time-margining-right-completed"], "Time Margining Right completed at Step 0");
    EXPECT_EQ(l["voltage-margining-up-completed"], "Voltage Margining Up completed at Step 5");
    EXPECT_EQ(l["voltage-margining-down-completed"], "Voltage Margining Down completed at Step 4");
    EXPECT_EQ(l["voltage-margining-down-execution"], "Voltage Margin Down Execution Status is 1");
}

TEST_F(PortsE2E, MarginingCapabilitiesAndRefusals) {
    // -show prints the lane's capabilities and step counts, followed by one empty line.
    RunResult r = veldrun({"-i", "2", "lm", "-port", "16", "-ln", "0", "-show"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(body(r),
              (std::vector<std::string>{"Lane                 : 0", "marginControlCapabilities : 7",
                                        "Voltage Steps        : 64", "Timing Steps         : 32",
                                        "Voltage Offset       : 50", "Timing Offset        : 50", ""}));
    // Each case runs under lm on switch 2 and must exit 1 with its error line somewhere in the
    // body.
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"-port", "36", "-ln", "0", "-show"},
         "ERROR: Failed to get lane margin Capacities for the port 36 lane 0 - status 2000"},
        {{"-port", "36", "-ln", "0", "-ts", "2"},
         "ERROR: Failed to perform lane margin port 36 - status 2000"},
        {{"-port", "16", "-ln", "3-1"}, "ERROR: Invalid lane range specified."},
        {{"-port", "16", "-ln", "16"}, "ERROR: Invalid lane number specified."},
        {{"-port", "16", "-ln", "0", "-ec", "64"}, "ERROR: Invalid error count. Valid range is 0 to 63"},
        {{"-port", "16", "-ln", "0", "-show", "-ts", "2"},
         "ERROR: Invalid argument. '-show' should not be used with other options"},
        {{"-port", "8", "-ln", "0"}, "ERROR: Invalid port number given. "},
    };
    // Port 36 trained at Gen3, per the port table, and both capability reads and margining fail on
    // it with status 2000. Error counts are allowed from 0 to 63, so 64 is the first value out of
    // range.
    for (const Case& c : cases) {
        std::vector<std::string> a{"-i", "2", "lm"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        r = veldrun(a);
        EXPECT_EQ(r.status, 1) << c.want;
        EXPECT_TRUE(has(body(r), c.want)) << r.out;
    }
    // The Gen3 link was refused before any of its registers was written.
    EXPECT_EQ(show().find("port 36: host-written"), std::string::npos);
}

TEST_F(PortsE2E, AFailedMarginingStepLeavesTheLaneAtNormalSettings) {
    // With lm-wrong-receiver on port 16, a margining step fails with status 1. The lane is still
    // left at normal settings, and the port's registers end at the values shown.
    fault("orrin2-48", {"lm-wrong-receiver", "16"});
    RunResult r = veldrun({"-i", "2", "lm", "-port", "16", "-ln", "0", "-ts", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(body(r), "ERROR: Failed to perform lane margin port 16 - status 1")) << r.out;
    std::string s = show();
    EXPECT_EQ(s.find("lanes away from normal settings"), std::string::npos) << s;
    EXPECT_NE(s.find("port 16: host-written registers: 078=00000002 098=00000000 D48=9C389C38"),
              std::string::npos)
        << s;
}

// --------------------------------------------------------------------------
// perf
// --------------------------------------------------------------------------

TEST_F(PortsE2E, PerfCountersAndStatisticsOnLinksThatAreUp) {
    // The "pcie" lab's second-generation switch has every link up.
    labName_ = "up";
    RunResult init = initLab("pcie");
    ASSERT_EQ(init.status, 0) << init.err;
    // One loop with delay 10 and statistics over 100, run on the pcie lab, where every link is up.
    RunResult r = veldrun({"-i", "2", "perf", "-loop", "1", "-delay", "10", "-stat", "100"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> b = body(r);
    // x16 Gen5 for 100 ms: 1.12e9 bytes against 16 * 4e9 * 0.1 = 6.4e9 possible.
    EXPECT_TRUE(has(b, " 16 Ing    1750          1120000000    11200000000   ")) << r.out;
    // 17.50% is 1.12e9 / 6.4e9. 10.43 GiB/S is 1.12e10 bytes a second divided by 2^30.
    EXPECT_TRUE(has(b, " 16 Ing           17.50%     1.4 GiB   10.43 GiB/S  ")) << r.out;
    // 732.42 MiB is 7.68e8 bytes, and 7.15 GiB/S is 7.68e9 bytes a second, ten times the amount
    // measured over 100 ms.
    EXPECT_TRUE(has(b, " 16 Ing    732.42 MiB    7.15 GiB/S        64 B  ")) << r.out;
    std::string s = veldlab({"show", lab()}).out;
    // After the run, no monitor may be left running on station 0.
    EXPECT_EQ(s.find("monitor running on stations: 0"), std::string::npos) << s;

    // With zero delay and no -stat, the pre-counter rows are all zero and no Statistic section is
    // printed.
    r = veldrun({"-i", "2", "perf", "-loop", "1", "-delay", "0"});
    ASSERT_EQ(r.status, 0) << r.out;
    b = body(r);
    auto pre = std::find(b.begin(), b.end(), "Pre-counter:");
    ASSERT_NE(pre, b.end());
    // Port 0's ingress row is the fourth line after the "Pre-counter:" heading.
    EXPECT_EQ(*(pre + 4), "  0 Ing  0            0            0            0            0            0       "
                          "     0            ");
    EXPECT_EQ(std::find(b.begin(), b.end(), "Statistic:"), b.end());
}

TEST_F(PortsE2E, AFailedPerfPassStopsTheMonitor) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        // The disabled port 40 has no link speed: statistics cannot be computed.
        {{"-loop", "1", "-delay", "10", "-stat", "100"}, "ERROR: Port performance failed STATUS 0x1"},
        {{"-loop", "2", "-delay", "100", "-stat", "0"}, "ERROR: Port performance failed STATUS 0x18"},
        {{"-loop", "2"}, "ERROR: Invalid command. Must specify number of loops and time delay"},
    };
    // Each case must exit 1 with its error. After each one the lab still lists orrin2-48 and shows
    // no monitor running on station 0, so a failing pass does not leave the monitor on.
    for (const Case& c : cases) {
        std::vector<std::string> a{"-i", "2", "perf"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        RunResult r = veldrun(a);
        EXPECT_EQ(r.status, 1) << c.want;
        EXPECT_TRUE(has(body(r), c.want)) << r.out;
        EXPECT_NE(show().find("orrin2-48"), std::string::npos);
        std::string s = show();
        EXPECT_EQ(s.find("monitor running on stations: 0"), std::string::npos) << c.want << s;
    }
}

// --------------------------------------------------------------------------
// Views: degraded links, topology, counter deltas, LTSSM runs, margins in units
// --------------------------------------------------------------------------

TEST_F(PortsE2E, PortLinksMarkTheLinksTrainedBelowTheirCapability) {
    // -links prints one line per port, with a star for links trained below their maximum speed or
    // width.
    RunResult r = veldrun({"-i", "1", "port", "-links"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(body(r),
              (std::vector<std::string>{
                  "Port  Stn Type  Link                                 Degraded",
                  "----- --- ----- ------------------------------------ --------", "0     0   Host  Gen4 x16",
                  "16    1   Down  Gen3 x8 (downgraded from Gen4 x16)   *", "32    2   Down  Gen4 x8",
                  "40    2   Down  down", "116   7   Mgmt  Gen1 x1", "117   7   Mgmt  Gen1 x1"}))
        << r.out;
    r = veldrun({"-i", "2", "port", "-links"});
    std::vector<std::string> b = body(r);
    ASSERT_EQ(b.size(), 7u) << r.out;
    EXPECT_EQ(b[3], "16    1   Down  Gen5 x16");
    EXPECT_EQ(b[4], "32    2   Down  Gen4 x4 (downgraded from Gen5 x4)    *"); // speed only
    // A disabled port has no type and reads "disabled", unlike port 40 on switch 1, which reads
    // "down".
    EXPECT_EQ(b[6], "40    2   -     disabled");

    // JSON lists 6 ports in table order. ports[1] is port 16, with generation and width as
    // numbers, and the down port 40 at ports[3] has a null negotiated width.
    nlohmann::json c = json({"-i", "1", "port", "-links"});
    const nlohmann::json& ports = c["port-links"]["ports"];
    ASSERT_EQ(ports.size(), 6u);
    EXPECT_EQ(ports[1]["link"],
              nlohmann::json::parse(R"J({"status": "degraded", "negotiated-gen": 3, "negotiated-width": 8,
                  "max-gen": 4, "max-width": 16, "degraded": true,
                  "text": "Gen3 x8 (downgraded from Gen4 x16)"})J"));
    EXPECT_EQ(ports[0]["link"]["degraded"], false);
    EXPECT_EQ(ports[3]["link"]["status"], "down");
    EXPECT_TRUE(ports[3]["link"]["negotiated-width"].is_null());

    // -links and -p are exclusive, and the usage hint follows as a second line.
    r = veldrun({"-i", "1", "port", "-links", "-p", "16"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r), (std::vector<std::string>{
                           "ERROR: Invalid command specified. Only one of '-links' or '-p' allowed.",
                           "ERROR: Use 'help port' to display the detailed help menu."}));
}

TEST_F(PortsE2E, ScanTreeDrawsEachLinkOnItsEdge) {
    // Tree of switch 1: the host link, the switch with its upstream port, then one branch per
    // other port. The last branch uses "\-" and the others "+-".
    RunResult r = veldrun({"-i", "1", "scan", "-tree"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(body(r),
              (std::vector<std::string>{
                  "host", " \\-[Gen4 x16]-port 0: switch 0000:01:00.0 C010",
                  "    +-port 16-[Gen3 x8 (downgraded from Gen4 x16)]-0000:03:00.0 144D:A808 class 0108",
                  "    +-port 32-[Gen4 x8]-0000:04:00.0 8086:1572 class 0200", "    +-port 40-[down]",
                  "    +-port 116 (Mgmt)-[Gen1 x1]", "    \\-port 117 (Mgmt)-[Gen1 x1]"}))
        << r.out;
    r = veldrun({"-i", "2", "scan", "-tree"});
    // Ports 32 and 36 on switch 2 show no device after their links.
    EXPECT_EQ(body(r), (std::vector<std::string>{"host", " \\-[Gen5 x16]-port 0: switch 0001:20:00.0 C034",
                                                 "    +-port 16-[Gen5 x16]-0001:22:00.0 144D:A80A class 0108",
                                                 "    +-port 32-[Gen4 x4 (downgraded from Gen5 x4)]",
                                                 "    +-port 36-[Gen3 x4 (downgraded from Gen5 x4)]",
                                                 "    \\-port 40-[disabled]"}))
        << r.out;

    // In JSON the upstream port is a number on the switch, and "ports" holds the five other ports
    // in order. So ports[2] is port 40, whose device is null.
    nlohmann::json c = json({"-i", "1", "scan", "-tree"});
    const nlohmann::json& host = c["scan-tree"]["host"];
    EXPECT_EQ(host["link"]["text"], "Gen4 x16");
    EXPECT_EQ(host["switch"]["address"], "0000:01:00.0");
    EXPECT_EQ(host["switch"]["upstream-port"], 0);
    const nlohmann::json& ports = host["switch"]["ports"];
    ASSERT_EQ(ports.size(), 5u);
    EXPECT_EQ(ports[0]["port"], 16);
    EXPECT_EQ(ports[0]["link"]["degraded"], true);
    EXPECT_EQ(ports[0]["device"]["address"], "0000:03:00.0");
    EXPECT_EQ(ports[0]["device"]["vendor-id"], "144D");
    EXPECT_TRUE(ports[2]["device"].is_null()); // port 40: link down
}

TEST_F(PortsE2E, CounterWatchShowsTheDeltasOfAFaultAndTheThresholdEndsTheRun) {
    // counter-errors raises port 16's BadTLP. Each of the two 2-second intervals shows a delta of
    // 14, which is 14 / 2 s = 7.00/s, and a star marks the counter that moved.
    fault("orrin-48", {"counter-errors", "16", "7"});
    RunResult r = veldrun({"-i", "1", "counters", "-watch", "2", "-n", "2"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> table = {
        "Port#    PortRx           BadTLP           BadDLLP          RecDiag          LinkDown",
        "-------- ---------------- ---------------- ---------------- ---------------- ----------------",
        "0        0                0                0                0                0",
        "16       0                *14 (7.00/s)     0                0                0",
        "32       0                0                0                0                0",
        "40       0                0                0                0                0",
        "116      0                0                0                0                0",
        "117      0                0                0                0                0"};
    std::vector<std::string> expected = {
        "Error counter deltas every 2 s; * marks a counter that moved (delta and rate per second).", "",
        "Interval 1 of 2 (2 s):"};
    // Both intervals print the same table, each after its own heading, with one empty line between
    // them.
    expected.insert(expected.end(), table.begin(), table.end());
    expected.insert(expected.end(), {"", "Interval 2 of 2 (2 s):"});
    expected.insert(expected.end(), table.begin(), table.end());
    EXPECT_EQ(body(r), expected) << r.out;

    // -threshold: a delta above it ends the run with 1, one at it does not.
    struct Case {
        // Threshold 7 against a delta of 7 passes, while threshold 6 fails. Port 32 never moves,
        // so threshold 0 passes. A 0-second interval and a sample count of 0 are refused.
        // -threshold without -watch and -watch with -clear print the help hint.
        std::vector<std::string> args;
        int status;
        std::string last;
    } cases[] = {
        {{"-p", "16", "-watch", "1", "-threshold", "7"},
         0,
         "16       0                *7 (7.00/s)      0                0                0"},
        {{"-p", "16", "-watch", "1", "-threshold", "6"},
         1,
         "ERROR: Port 16: BadTLP rose by 7 in interval 1, above the threshold 6."},
        {{"-p", "32", "-watch", "1", "-threshold", "0"},
         0,
         "32       0                0                0                0                0"},
        {{"-watch", "0"}, 1, "ERROR: Invalid interval. Valid range is 1 to 3600 seconds."},
        {{"-watch", "1", "-n", "0"}, 1, "ERROR: Invalid sample count. Valid range is 1 to 100000."},
        {{"-threshold", "3"}, 1, "ERROR: Use 'help counters' to display the detailed help menu."},
        {{"-watch", "1", "-clear"}, 1, "ERROR: Use 'help counters' to display the detailed help menu."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-i", "1", "counters"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = veldrun(args);
        EXPECT_EQ(r.status, c.status) << c.last << r.out;
        std::vector<std::string> b = body(r);
        // b.back() on an empty vector would be undefined, so the ASSERT must come first.
        ASSERT_FALSE(b.empty()) << c.last;
        EXPECT_EQ(b.back(), c.last) << r.out;
    }

    int status = 0;
    // One interval at threshold 5: the delta of 7 exceeds it, so the status is 1, and
    // above-threshold records the interval, port, counter and delta.
    nlohmann::json c = json({"-i", "1", "counters", "-watch", "1", "-threshold", "5"}, &status);
    EXPECT_EQ(status, 1);
    const nlohmann::json& w = c["error-counter-watch"];
    EXPECT_EQ(w["threshold"], 5);
    // ports[1] is port 16, second after upstream port 0.
    const nlohmann::json& p16 = w["intervals"][0]["ports"][1];
    EXPECT_EQ(p16["port"], 16);
    EXPECT_EQ(p16["deltas"]["BadTLP"], 7);
    EXPECT_DOUBLE_EQ(p16["rates-per-second"]["BadTLP"].get<double>(), 7.0);
    EXPECT_EQ(p16["moved"], true);
    EXPECT_EQ(w["above-threshold"],
              nlohmann::json::parse(R"([{"interval": 1, "port": 16, "counter": "BadTLP", "delta": 7}])"));

    // A port whose counters cannot be read, and a disabled port: no delta is made up.
    fault("orrin-48", {"port-read-fail", "32", "0xFB0"});
    // After reads of port 32 at 0xFB0 fail, its row says the counters could not be read and the
    // run ends with 1. A disabled port on switch 2 is marked but does not change the status.
    r = veldrun({"-i", "1", "counters", "-watch", "1"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> b = body(r);
    EXPECT_TRUE(has(b, "32       - (the counters could not be read)")) << r.out;
    EXPECT_EQ(b.back(), "ERROR: Unable to get the error counters of every enabled port.");
    r = veldrun({"-i", "2", "counters", "-watch", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(body(r), "40       - (disabled)")) << r.out;
}

TEST_F(PortsE2E, LtssmSummaryCollapsesTheTraceIntoStates) {
    // 12 samples 100 ms apart collapse into runs of equal state. Each run's time is its samples
    // times 100, so L0 with 3 samples is 300 ms, and 10 runs make 9 transitions.
    RunResult r = veldrun({"-i", "2", "ltssm", "-p", "16", "-c", "12", "-summary"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(body(r), (std::vector<std::string>{
                           "Port 16: 12 samples, 100 ms apart",
                           "  #    State                      Code   Samples  Time (ms, sampled)",
                           "  1    Detect.Quiet               0      1        100",
                           "  2    Detect.Active              1      1        100",
                           "  3    Polling.Active             103    1        100",
                           "  4    Polling.Config             107    1        100",
                           "  5    CFG.LW_Start_Dn            201    1        100",
                           "  6    CFG.LN_Wait_Dn             202    1        100",
                           "  7    CFG.LW_Accept_Dn           203    1        100",
                           "  8    CFG.Complete_Dn            207    1        100",
                           "  9    CFG.Idle                   200    1        100",
                           "  10   L0                         301    3        300",
                           "  Transitions: 9, recoveries: 0, last state: L0"}))
        << r.out;
    // BB0 is restored to zero here too, as after the plain trace.
    EXPECT_NE(show().find("port 16: host-written registers: BB0=00000000"), std::string::npos);

    // A link that keeps retraining: its recoveries are counted.
    fault("orrin2-48", {"ltssm-recovery", "32"});
    // With ltssm-recovery on port 32, 16 samples give 16 one-sample runs and 15 transitions. The
    // two recoveries match the two times the trace leaves L0 for Recovery.RcvrLock.
    r = veldrun({"-i", "2", "ltssm", "-p", "32", "-c", "16", "-summary"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> b = body(r);
    // 19 lines are 2 heading lines, 16 runs and the summary line, so the slice from b.begin() + 11
    // starts at run 10.
    ASSERT_EQ(b.size(), 19u) << r.out;
    EXPECT_EQ(std::vector<std::string>(b.begin() + 11, b.end()),
              (std::vector<std::string>{"  10   L0                         301    1        100",
                                        "  11   Recovery.RcvrLock          401    1        100",
                                        "  12   Recovery.RcvrCfg           403    1        100",
                                        "  13   Recovery.Idle              400    1        100",
                                        "  14   L0                         301    1        100",
                                        "  15   Recovery.RcvrLock          401    1        100",
                                        "  16   Recovery.RcvrCfg           403    1        100",
                                        "  Transitions: 15, recoveries: 2, last state: Recovery.RcvrCfg"}))
        << r.out;

    // Every port, as JSON: the link that is down never leaves Detect.
    nlohmann::json c = json({"-i", "1", "ltssm", "-all", "-c", "3", "-summary"});
    // 6 ports in table order, so ports[3] is port 40.
    const nlohmann::json& ports = c["ltssm-summary"]["ports"];
    ASSERT_EQ(ports.size(), 6u);
    EXPECT_EQ(ports[3]["port"], 40);
    EXPECT_EQ(ports[3]["last-state"], "Detect.Quiet");
    EXPECT_EQ(ports[3]["runs"][0],
              nlohmann::json::parse(R"({"state": "Detect.Quiet", "code": 0, "samples": 1, "time-ms": 100})"));
    // Three samples with two transitions means three one-sample runs, the last one back in
    // Detect.Quiet.
    EXPECT_EQ(ports[3]["transitions"], 2);
}

TEST_F(PortsE2E, MarginsInUnitsFlagTheNarrowEye) {
    // Lanes 1 to 3 with the largest step limits. -eye adds a chart per lane below the table.
    RunResult r = veldrun({"-i", "2", "lm", "-port", "16", "-ln", "1-3", "-ts", "63", "-vs", "127", "-eye"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> b = body(r);
    // 32 timing steps to 50 %UI and 64 voltage steps to 500 mV: 1.5625 %UI and 7.8125 mV a step.
    std::vector<std::string> table(b.begin(), b.begin() + 7);
    // Lane 2's steps convert as right 3 × 1.5625 = 4.69, left 2 × 1.5625 = 3.12, up 5 × 7.8125 =
    // 39.06 and down 4 × 7.8125 = 31.25, printed to two places. Width 7.81 and height 70.31 are
    // the sums, and the star marks the weakest lane.
    EXPECT_EQ(table, (std::vector<std::string>{
                         "Measuring the lane margining, it's going to take a while...", "",
                         "Margins of port 16 (timing in % of one UI, voltage in mV):",
                         "Lane  Right     Left      Up        Down      Width     Height    Weakest",
                         "----- --------- --------- --------- --------- --------- --------- -------",
                         "1     31.25     31.25     312.50    312.50    62.50     625.00",
                         "2     4.69      3.12      39.06     31.25     7.81      70.31     *"}))
        << r.out;
    // The chart for lane 2 follows its "Lane 2 (weakest)" heading. At least 13 lines are asserted
    // before eye2[12] is read.
    std::vector<std::string> eye2(std::find(b.begin(), b.end(), "Lane 2 (weakest)"), b.end());
    ASSERT_GE(eye2.size(), 13u) << r.out;
    EXPECT_EQ(eye2[1], " +312.5 mV ....................|....................");
    EXPECT_EQ(eye2[6], "           -------------------###-------------------");
    EXPECT_EQ(eye2[12], "           -50 %UI                           +50 %UI");
    // The output also holds a row with a wider run of #, from a lane whose eye is wider than lane
    // 2's.
    EXPECT_NE(std::find(b.begin(), b.end(), "           --------#########################--------"), b.end());
    // Margining with -eye also leaves no lane away from normal settings.
    EXPECT_EQ(show().find("lanes away from normal settings"), std::string::npos);

    nlohmann::json c =
        json({"-i", "2", "lm", "-port", "16", "-ln", "2-3", "-ts", "63", "-vs", "127", "-units"});
    const nlohmann::json& lanes = c["lane-margins"]["lanes"];
    ASSERT_EQ(lanes.size(), 2u);
    EXPECT_EQ(lanes[0]["lane"], 2);
    EXPECT_EQ(lanes[0]["weakest"], true);
    EXPECT_EQ(lanes[1]["weakest"], false);
    EXPECT_DOUBLE_EQ(lanes[0]["right-ui-percent"].get<double>(), 4.69);
    EXPECT_DOUBLE_EQ(lanes[0]["down-mv"].get<double>(), 31.25);
    // 7.8125 mV a step is 500 mV / 64 steps, taken from the capabilities.
    EXPECT_DOUBLE_EQ(lanes[1]["mv-per-step"].get<double>(), 7.8125);

    // Lanes with the same eye: none is weaker. No steps asked: a warning.
    r = veldrun({"-i", "2", "lm", "-port", "16", "-ln", "0-1", "-ts", "63", "-vs", "127", "-units"});
    b = body(r);
    // Lanes 0 and 1 have the same eye, so lane 0's row ends without a star.
    EXPECT_TRUE(has(b, "0     31.25     31.25     312.50    312.50    62.50     625.00")) << r.out;
    // -units does not count as a step option, so -show combined with it is still refused.
    r = veldrun({"-i", "2", "lm", "-port", "16", "-ln", "2", "-show", "-units"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r), std::vector<std::string>{
                           "ERROR: Invalid argument. '-show' should not be used with other options"});
    // With no -ts or -vs, the command warns on its first line but still exits with 0.
    r = veldrun({"-i", "2", "lm", "-port", "16", "-ln", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(body(r)[0],
              "WARN!! No timing or voltage steps were asked for (-ts, -vs): no offset is tried and "
              "every direction reports step ff.");
}

} // namespace
