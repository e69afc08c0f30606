// veldrun's fwtrace and fwlogs against lab expanders: the decoded trace and
// both health-log forms on the console and in the JSON document, the header
// refusals, the hostile trace (decoded without a crash, with bounded output,
// no format conversion reaching printf), control bytes of the firmware's text
// and the argument checks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/support/lab.h"

namespace {

using veldtest::RunResult;
using Lines = std::vector<std::string>;

// The device object is left unclosed so that makeLab can append the faults field and close it, and
// so tests can splice in extra fields such as trace-mib first.
const char* kTolvan =
    R"({"name": "exp", "type": "expander", "reach": {"scsi": {"sg": 1, "adapter": "0000:3b:00.0"}},
  "family": "tolvan", "component-id": "0x246", "revision": 1, "sas-address": "0x500605b0000272bf")";
const char* kVesko =
    R"({"name": "exp", "type": "expander", "reach": {"scsi": {"sg": 1, "adapter": "0000:3b:00.0"}},
  "family": "vesko", "component-id": "0x233", "revision": 2, "sas-address": "0x500605b000027300")";

// Each makeLab call builds a new lab under a new name, so the case loops below never see state
// left by an earlier case.
class TraceE2E : public veldtest::LabTest {
  protected:
    // A fresh lab of one device with the given faults.
    void makeLab(const char* device, const std::string& faults = "") {
        // labName_ is assigned before initLab and lab() are called, and the counter makes every
        // lab in one test distinct: lab1, lab2 and so on.
        labName_ = "lab" + std::to_string(++labs_);
        RunResult r = initLab("empty");
        ASSERT_EQ(r.status, 0) << r.err;
        // Closes the faults array, the device object, the devices array and the top object in that
        // order; with no faults this writes "faults": [] for the device.
        veldtest::writeFile(lab() + "/lab.json",
                            std::string("{\"format\": 1, \"timing\": \"instant\", \"devices\": [") + device +
                                ", \"faults\": [" + faults + "]}]}");
    }
    // Output after the banner and the lab warning.
    Lines body(const RunResult& r) {
        // Body lines are counted from the seventh console line, after the banner and the lab
        // warning.
        Lines lines = veldtest::lines(r.out);
        EXPECT_GE(lines.size(), 6u) << r.out;
        // With fewer than six lines an empty list is returned. The comparison that follows then
        // fails instead of building a range past the end.
        return lines.size() < 6 ? Lines{} : Lines(lines.begin() + 6, lines.end());
    }
    // Prepends the selector and the --json target to the command. A wrong exit status is reported
    // but still returns the document.
    nlohmann::json jsonRun(const std::vector<std::string>& command, int status = 0) {
        std::vector<std::string> args = {"-i", "1", "--json", dir_.file("out.json")};
        args.insert(args.end(), command.begin(), command.end());
        RunResult r = veldrun(args);
        EXPECT_EQ(r.status, status) << r.out;
        // Parsing with exceptions off yields a discarded value on bad JSON. That value is reported
        // below rather than thrown.
        nlohmann::json doc = nlohmann::json::parse(veldtest::readFile(dir_.file("out.json")), nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << veldtest::readFile(dir_.file("out.json"));
        return doc;
    }

    int labs_ = 0;
};

// The first line is the console's size header. The JSON lines array holds only the lines after it.
const Lines kDemoTrace = {
    "Total trace buffer size '485' bytes",
    "<01:01:02:03.004> Expander firmware started, version 4.2.1.0",
    "<01:01:02:04.010> Heartbeat",
    "Task 0x20001000 state  1f",
    "Task (nil) state  0",
    "Temperature -5 C",
    "Boot reason 0x40    |    7|-3   |000ab",
    "Phy 3 link up at rate 0x0b",
    "Phy 3 error counters: 0 2",
    "Phy 07: OK.",
    "0xDEAD",
    "0x1 0x2 0x3",
    "0x1 0x2 0x3 0x4",
    "Heartbeat",
};

TEST_F(TraceE2E, FwtraceDecodesTheTraceOnEveryExpanderFamily) {
    // Both families must decode to exactly the same text.
    for (const char* device : {kTolvan, kVesko}) {
        makeLab(device);
        RunResult r = veldrun({"-i", "1", "fwtrace"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(body(r), kDemoTrace);
    }
}

// A large synthetic trace (lab.json "trace-mib"): read in 512 KiB chunks and
// printed through the console's one-write print path, every byte as the
// JSON document's lines carry it; the lab refuses a trace READ BUFFER cannot
// reach.
TEST_F(TraceE2E, ALargeTracePrintsTheSameTextAsItsJsonLines) {
    // Appended inside the still-open device object, before makeLab closes it.
    const std::string device = std::string(kTolvan) + R"(, "trace-mib": 1)";
    makeLab(device.c_str());
    RunResult r = veldrun({"-i", "1", "fwtrace"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Lines printed = body(r);
    ASSERT_GT(printed.size(), 50000u);
    // A trace-mib of 1 gives 1 x 1048576 bytes of trace.
    EXPECT_EQ(printed[0], "Total trace buffer size '1048576' bytes");
    const nlohmann::json doc = jsonRun({"fwtrace"});
    const nlohmann::json& lines = doc["tessel"]["collections"]["firmware-trace"]["lines"];
    ASSERT_TRUE(lines.is_array()) << doc.dump().substr(0, 400);
    // The console has one more line than the JSON array, its size header. So JSON line i is
    // compared with printed line i + 1.
    ASSERT_EQ(lines.size() + 1, printed.size());
    for (size_t i = 0; i < lines.size(); ++i)
        ASSERT_EQ(lines[i].get<std::string>(), printed[i + 1]) << "line " << i + 1;

    // A trace-mib of 16 is past the accepted range of 0 to 15. It is checked through veldlab show
    // rather than veldrun.
    const std::string tooBig = std::string(kTolvan) + R"(, "trace-mib": 16)";
    makeLab(tooBig.c_str());
    r = veldtest::run(veldtest::binPath("veldlab"), {"show", lab()});
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find("field 'trace-mib': must be a number from 0 to 15"), std::string::npos)
        << r.out << r.err;
}

TEST_F(TraceE2E, FwtraceJsonHoldsTheDecodedLines) {
    makeLab(kTolvan);
    nlohmann::json doc = jsonRun({"fwtrace"});
    const nlohmann::json& t = doc["tessel"]["collections"]["firmware-trace"];
    EXPECT_EQ(t["size"], 485);
    // The demo trace has three subsystems; the hostile one below reports 32.
    EXPECT_EQ(t["subsystems"], 3);
    // Same decoded lines as the console, minus the size header.
    EXPECT_EQ(t["lines"], nlohmann::json(Lines(kDemoTrace.begin() + 1, kDemoTrace.end())));
    EXPECT_EQ(doc["tessel"]["status"]["status"], "success");
}

TEST_F(TraceE2E, HostileTraceIsDecodedSafelyWithBoundedOutput) {
    makeLab(kTolvan, R"({"name": "hostile-trace"})");
    RunResult r = veldrun({"-i", "1", "fwtrace"});
    EXPECT_EQ(r.status, 0) << r.out;
    // Bounds the whole console output, banner included, whatever the hostile trace asks for.
    EXPECT_LT(r.out.size(), 4096u);
    // Padded fields come out 64 characters wide: 62 spaces plus "-1" is 64, 60 spaces plus "abcd"
    // is 64, and 62 zeros plus "12" is 64.
    const std::string pad64 = std::string(62, ' ');
    // Conversion sequences such as %n appear literally in the output. Control bytes show as dots,
    // as in the "bell. esc." line.
    EXPECT_EQ(body(r), (Lines{
                           "Total trace buffer size '1324' bytes",
                           "%n%n%n%n",
                           "%n%n%n%na%*d|%99999d|%f|%.*s|%1$x|5|6|%Lf|%q|%0x1000(nil)0x2000(nil)",
                           "bell. esc.[2J del. high.",
                           "",
                           pad64 + "-1|" + pad64 + "99|abcd" + std::string(60, ' ') + "|" +
                               std::string(62, '0') + "12",
                           "%n %s %5%",
                           "0x1 0x2",
                           "0x1",
                           "block 32 32",
                           "0x21",
                           "0x11",
                       }));
    // The JSON form of the same trace is valid JSON.
    nlohmann::json doc = jsonRun({"fwtrace"});
    EXPECT_EQ(doc["tessel"]["collections"]["firmware-trace"]["subsystems"], 32);
}

TEST_F(TraceE2E, BrokenHeadersAreRefused) {
    // Each case names a trace-variant fault, the exit status it should give and the body lines
    // after the banner.
    struct Case {
        const char* variant;
        int status;
        Lines expected;
    } cases[] = {
        {"version-2",
         1,
         {"Total trace buffer size '289' bytes",
          "ERROR: Invalid Trace header version. Only version '1' is supported.", "  Found version '2'",
          "ERROR: Error reading Trace buffer."}},
        {"strings-full", 0, {"Total trace buffer size '289' bytes"}},
        {"strings-over",
         1,
         {"Total trace buffer size '289' bytes",
          "ERROR: Invalid Trace header data. String length is greater than the data size.",
          "ERROR: Error reading Trace buffer."}},
        {"block-huge", 0, {"Total trace buffer size '324' bytes", "Heartbeat", "0x4"}},
        {"short", 1, {"ERROR: Trace buffer is empty or not valid trace entries are available."}},
    };
    for (const Case& c : cases) {
        // For example, version-2 gives the fault {"name": "trace-variant", "args": ["version-2"]}.
        makeLab(kTolvan, std::string(R"({"name": "trace-variant", "args": [")") + c.variant + "\"]}");
        RunResult r = veldrun({"-i", "1", "fwtrace"});
        EXPECT_EQ(r.status, c.status) << c.variant;
        EXPECT_EQ(body(r), c.expected) << c.variant;
    }
}

// Every case here must exit with status 1. The last three use no fault and check the argument
// parsing of fwtrace and fwlogs.
TEST_F(TraceE2E, FailedFetchesAndArguments) {
    struct Case {
        std::string faults;
        std::vector<std::string> command;
        Lines expected;
    } cases[] = {
        {R"({"name": "no-buffer", "args": ["0xE7"]})",
         {"fwtrace"},
         {"ERROR: Trace buffer is empty or not valid trace entries are available."}},
        {R"({"name": "fail-read", "args": ["0xE7", "0"]})",
         {"fwtrace"},
         {"ERROR: Unable to read the trace values."}},
        {R"({"name": "no-buffer", "args": ["0xEA"]})",
         {"fwlogs"},
         {"ERROR: Unable to read the health log values.",
          "ERROR: Error reading the health logs of the device."}},
        {R"({"name": "fail-read", "args": ["0xE5", "0"]})",
         {"fwlogs", "-raw"},
         {"ERROR: Unable to read the health log values."}},
        {"", {"fwtrace", "x"}, {"ERROR: Invalid command. Command does not require any arguments."}},
        {"",
         {"fwlogs", "-text"},
         {"ERROR: Invalid arguments specified. Command 'fwlogs -raw' is the valid argument."}},
        {"", {"fwlogs", "-raw", "-raw"}, {"ERROR: Invalid arguments specified."}},
    };
    for (const Case& c : cases) {
        // An empty faults string leaves the device with an empty faults array.
        makeLab(kTolvan, c.faults);
        std::vector<std::string> args = {"-i", "1"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        RunResult r = veldrun(args);
        // The command name and the fault text label a failing case, since several cases share a
        // command.
        EXPECT_EQ(r.status, 1) << c.command[0];
        EXPECT_EQ(body(r), c.expected) << c.command[0] << " " << c.faults;
    }
}

// The trailing empty line is part of the console output. The JSON lines at 356 drop it.
const Lines kHealthText = {
    "Health log: 3 entries",
    "0001\t00000002:00001000\tExpander started",
    "0002\t00000002:00002000\tPhy 3 link up",
    "0003\t00000000:ffffffff\tTemperature 41 C",
    "",
};

TEST_F(TraceE2E, FwlogsPrintsTheFirmwareText) {
    makeLab(kVesko);
    RunResult r = veldrun({"-i", "1", "fwlogs"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(body(r), kHealthText);
    nlohmann::json doc = jsonRun({"fwlogs"});
    const nlohmann::json& h = doc["tessel"]["collections"]["health-logs"];
    EXPECT_EQ(h["lines"], nlohmann::json(Lines(kHealthText.begin(), kHealthText.end() - 1)));
}

TEST_F(TraceE2E, FwlogsShowsControlBytesAsDots) {
    makeLab(kTolvan, R"({"name": "hostile-health"})");
    RunResult r = veldrun({"-i", "1", "fwlogs"});
    EXPECT_EQ(r.status, 0);
    Lines expected = kHealthText;
    // The hostile text takes the place of the trailing empty line. The empty line is then appended
    // again so the body still ends with it.
    expected.back() = "esc .[2J.]0;title. nul . high .. cr.";
    expected.push_back("");
    EXPECT_EQ(body(r), expected);
    // Besides the dots in the text, the raw output must contain no ESC and no NUL byte at all.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\0'), std::string::npos);
}

// Builds one raw entry as printed: seven header fields, then exactly ten data-word lines and a
// dashed separator. The Timestamp line keeps a trailing space.
Lines entryLines(const char* ts, const char* sequence, const char* code, const Lines& data) {
    Lines l = {std::string("Timestamp           : ") + ts + " ",
               std::string("Log Sequence        : ") + sequence,
               "Log Entry Qualifier : 0x0001",
               std::string("Log Code            : ") + code,
               "Locale              : 0x0409",
               "Argument Type       : 0x02",
               "Log Class           : 0x05"};
    // Missing words are filled with zero words. For example, two given words leave eight filler
    // lines.
    for (size_t i = 0; i < 10; ++i) {
        std::string word = i < data.size() ? data[i] : "0x00000000 ";
        // Only the first data line carries the label. The rest are indented by 20 spaces before
        // the colon.
        l.push_back(i == 0 ? "Log Specific Data   : " + word : std::string(20, ' ') + ": " + word);
    }
    l.push_back("----------------------------------------------");
    return l;
}

TEST_F(TraceE2E, FwlogsRawDecodesEntriesUpToTheEnd) {
    Lines expected;
    // Each data word is printed in hex, followed by the printable text the tool shows for it.
    for (const Lines& e :
         {entryLines("0x00000002 : 0x00001000", "0x0001", "0x10000001", {"0x41204243 CBA", "0x0000001f "}),
          entryLines("0x00000002 : 0x00002000", "0x0002", "0x20000005",
                     {"0x6c6c6548 Hell", "0x1b07006f o", "0x00000003 "}),
          entryLines("0x00000000 : 0xffffffff", "0x0003", "0x30000007", {"0x7f7e2120 !~"})})
        expected.insert(expected.end(), e.begin(), e.end());
    // The raw form must print identically with and without the hostile-health fault.
    for (const char* faults : {"", R"({"name": "hostile-health"})"}) {
        makeLab(kTolvan, faults);
        RunResult r = veldrun({"-i", "1", "fwlogs", "-raw"});
        EXPECT_EQ(r.status, 0) << faults;
        EXPECT_EQ(body(r), expected) << faults;
    }
    makeLab(kTolvan);
    nlohmann::json doc = jsonRun({"fwlogs", "-raw"});
    const nlohmann::json& entries = doc["tessel"]["collections"]["health-log-entries"];
    ASSERT_EQ(entries.size(), 3u);
    // JSON timestamps drop the spaces the console puts around the colon.
    EXPECT_EQ(entries[0]["timestamp"], "0x00000002:0x00001000");
    EXPECT_EQ(entries[0]["log-code"], "0x10000001");
    // The JSON sequence is unpadded, "0x3", where the console shows "0x0003".
    EXPECT_EQ(entries[2]["log-sequence"], "0x3");
    EXPECT_EQ(entries[1]["log-specific-data"][1], "0x1b07006f");
    // Each entry carries all ten data words, as the console's padded block does.
    EXPECT_EQ(entries[1]["log-specific-data"].size(), 10u);
}

} // namespace
