// veldrun run as a program: one-line, batch, interactive and list runs, the option
// errors, logging to files and the console, and the JSON document.
#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/shell/expected.h"
#include "tests/support/lab.h"

namespace {

using veldexpect::joinLines;
using veldtest::RunResult;
using veldtest::veldrun;

// The first line of every failed discovery. discoveryFailed() searches --list output for it, and
// the JSON cases derive their "Error: " log entries from the same text.
const std::string kDiscoveryFailed = "ERROR: Discovery failed. Unable to discover any supported device(s).";

// The five banner lines; the third names the program and version.
void expectBanner(const std::vector<std::string>& lines, size_t at = 0) {
    // This is an ASSERT inside a void helper, so a short output ends only this helper and the
    // calling test carries on with its own checks. With at = 1, six lines are required.
    ASSERT_GE(lines.size(), at + 5);
    EXPECT_EQ(lines[at], "");
    EXPECT_EQ(lines[at + 1], veldexpect::kDashes);
    // A prefix test: rfind at position 0 returns 0 only when the line starts with the program name
    // and version. The rest of the line changes from run to run, so it is not compared.
    EXPECT_EQ(lines[at + 2].rfind("veldrun v4.15.0.0 - ", 0), 0u) << lines[at + 2];
    EXPECT_EQ(lines[at + 3], veldexpect::kDashes);
    EXPECT_EQ(lines[at + 4], "");
}

// What a failed discovery prints on this host: the message and the line naming what the
// host lacks (it depends on the host; the PCI helper driver node is missing on every test
// host, so that line names it first).
const std::string& discoveryFailed() {
    // The static initialiser runs veldrun --list once per test process, on the first call. Its
    // expectations therefore count against whichever test calls first, and later calls reuse the
    // cached text.
    static const std::string text = [] {
        const std::vector<std::string> lines = veldtest::lines(veldrun({"--list"}).out);
        // Only the first matching line is used, and output printed after the host line is ignored.
        const auto at = std::find(lines.begin(), lines.end(), kDiscoveryFailed);
        EXPECT_NE(at, lines.end());
        // Requires that a second line exists and begins with the missing /dev/plinth message. The
        // rest of that line varies by host, so it is copied from the run and not written out.
        EXPECT_TRUE(at != lines.end() && at + 1 != lines.end() &&
                    (at + 1)->rfind("ERROR: The PCI helper driver node /dev/plinth is missing", 0) == 0);
        // If either line is absent, the result is the bare message, so callers still compare and
        // fail on the difference without reading past the end. Otherwise the two lines are joined
        // by one newline, with none at the end.
        return at == lines.end() || at + 1 == lines.end() ? kDiscoveryFailed
                                                          : kDiscoveryFailed + "\n" + *(at + 1);
    }();
    return text;
}

// Returns the lines from index from onward, or an empty vector when from is at or past the end.
// For example, a banner-only output of five lines with from = 5 gives {}, which keeps begin() +
// from in range.
std::vector<std::string> tail(const std::vector<std::string>& lines, size_t from) {
    return from >= lines.size() ? std::vector<std::string>{}
                                : std::vector<std::string>(lines.begin() + from, lines.end());
}

nlohmann::json loadJson(const std::string& path) {
    const std::string text = veldtest::readFile(path);
    // Parsing with exceptions turned off yields a discarded value on bad text and does not throw.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    // This check is not fatal. The discarded value is still returned, so a bad document next
    // surfaces in the caller's at() lookups.
    EXPECT_FALSE(doc.is_discarded()) << "not valid JSON:\n" << text;
    return doc;
}

// Flattens a JSON array into a vector so it can be compared directly. get<std::string>() throws
// for any element that is not a string.
std::vector<std::string> strings(const nlohmann::json& array) {
    std::vector<std::string> out;
    for (const auto& e : array)
        out.push_back(e.get<std::string>());
    return out;
}

// ---- the commands of the Done list ----

TEST(ShellE2E, HelpOptionPrintsOnlyTheUsagePage) {
    // All three spellings must give the same result.
    for (const char* opt : {"--help", "-h", "-?"}) {
        RunResult r = veldrun({opt});
        EXPECT_EQ(r.status, 0) << opt;
        // 47 is the entry count of usageLines(), so the usage page is the whole output, with no
        // banner before it.
        EXPECT_EQ(veldtest::lines(r.out).size(), 47u) << opt;
        EXPECT_EQ(r.out, veldexpect::usageText()) << opt;
        EXPECT_EQ(r.err, "");
    }
}

TEST(ShellE2E, HelpCommandListsEveryCommandSetWithoutDevices) {
    RunResult r = veldrun({"help"});
    EXPECT_EQ(r.status, 0);
    auto lines = veldtest::lines(r.out);
    expectBanner(lines);
    EXPECT_EQ(tail(lines, 5), veldexpect::groupedListingLines(true));
}

TEST(ShellE2E, HelpForACommand) {
    // Help for a known generic command succeeds. The header names its command set and is followed
    // by the dashes and the three quit lines.
    RunResult r = veldrun({"help", "quit"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> want{"", "Command from Generic/Offline", veldexpect::kDashes};
    for (const auto& l : veldexpect::quitHelpLines())
        want.push_back(l);
    EXPECT_EQ(tail(veldtest::lines(r.out), 5), want);

    // select is left out of one-line listings, and here help reports it as unknown and exits with
    // 1.
    r = veldrun({"help", "select"});
    EXPECT_EQ(r.status, 1);
    auto lines = veldtest::lines(r.out);
    ASSERT_GE(lines.size(), 7u);
    // Index 5 is the first line after the banner.
    EXPECT_EQ(lines[5], "ERROR: Invalid or unknown command 'select'");
    EXPECT_EQ(lines[6], "Following are the list of commands that are available.");
}

TEST(ShellE2E, IndexZeroIsRefusedWhileParsing) {
    // Index 0 is rejected while arguments are parsed, so no banner appears: just two error lines
    // and then the full usage page.
    RunResult r = veldrun({"-i", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: Invalid index value specified. The valid index value should be greater than 0.\n"
                     "ERROR: '--list' command displays the valid list of devices.\n" +
                         veldexpect::usageText());
}

TEST(ShellE2E, CommandWithoutTargetIsRefused) {
    // A device command with no target fails before the banner, printing two error lines and no
    // usage page.
    RunResult r = veldrun({"show"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: Syntax of the command is incorrect. Target details are mandatory.\n"
                     "ERROR: Use 'veldrun -h' to display the valid command options.\n");
}

TEST(ShellE2E, JsonWithHelpIsRefusedAndTheDocumentSaysSo) {
    veldtest::TempDir dir;
    const std::string out = dir.file("out.json");
    // The JSON file is still written even though this combination of options is refused.
    RunResult r = veldrun({"--json", out, "--help"});
    EXPECT_EQ(r.status, 1);
    const std::string refusal =
        "Syntax of the command is incorrect. Interactive/Batch mode is not supported with JSON output.";
    const std::string pointer = "Use 'veldrun -h' to display the valid command options.";
    // On the console both messages carry "ERROR: ". In the document the same messages are stored
    // with "Error: ".
    EXPECT_EQ(r.out, "ERROR: " + refusal + "\nERROR: " + pointer + "\n");
    nlohmann::json doc = loadJson(out);
    const auto& tessel = doc.at("tessel");
    EXPECT_EQ(tessel.at("utility").at("version"), "4.15.0.0");
    EXPECT_EQ(tessel.at("utility").at("system"), "linux");
    // Arguments are recorded verbatim and in order, including the output path itself.
    EXPECT_EQ(strings(tessel.at("utility").at("arguments")),
              (std::vector<std::string>{"--json", out, "--help"}));
    // With no target chosen, the document has no interface entry and no collections section.
    EXPECT_FALSE(tessel.at("utility").contains("interface"));
    EXPECT_FALSE(tessel.contains("collections"));
    EXPECT_EQ(tessel.at("status").at("exit-code"), 1);
    EXPECT_EQ(tessel.at("status").at("status"), "failed");
    EXPECT_EQ(strings(tessel.at("status").at("logs")),
              (std::vector<std::string>{"Error: " + refusal, "Error: " + pointer}));
}

TEST(ShellE2E, BatchWithMissingFile) {
    veldtest::TempDir dir;
    // The batch file is named by a relative path that does not exist. The message is printed
    // alone, with no banner or usage page.
    RunResult r = veldrun({"--batch", "missing.txt", "-i", "1"}, "", dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.out,
        "ERROR: Invalid file name specified/File does not exist. Note: Path should not have any spaces.\n");
}

TEST(ShellE2E, BatchWithoutTargetPrintsUsage) {
    veldtest::TempDir dir;
    // The file exists and holds a comment and help, yet without a target option the run prints
    // only the usage page.
    veldtest::writeFile(dir.file("cmds.txt"), "# comment\nhelp\n");
    RunResult r = veldrun({"--batch", dir.file("cmds.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, veldexpect::usageText());
}

TEST(ShellE2E, BatchWithCommentsNeedsItsTargetFirst) {
    // Without devices the target named for the batch cannot be selected: no line runs.
    veldtest::TempDir dir;
    // Lines starting with '#' are comments. None of the four lines is reached, because selecting
    // target 1 fails first.
    veldtest::writeFile(dir.file("cmds.txt"), "# list the commands\nhelp\n#help quit\nhelp quit\n");
    RunResult r = veldrun({"-i", "1", "--batch", dir.file("cmds.txt")});
    EXPECT_EQ(r.status, 1);
    auto lines = veldtest::lines(r.out);
    expectBanner(lines);
    EXPECT_EQ(tail(lines, 5), veldtest::lines(discoveryFailed()));
}

TEST(ShellE2E, TargetSelectionReportsDiscoveryFailure) {
    // Each argument set needs discovery: an index, a PCI address, a WWID, a listing, a bare index,
    // and pcidev.
    for (std::vector<std::string> args : {std::vector<std::string>{"-i", "1", "show"},
                                          {"-pci", "3:0:0", "show"},
                                          {"-wwid", "0011223344556677", "show"},
                                          {"--list"},
                                          {"-i", "1"},
                                          {"pcidev"}}) {
        RunResult r = veldrun(args);
        // args[0] labels which argument set failed.
        EXPECT_EQ(r.status, 1) << args[0];
        auto lines = veldtest::lines(r.out);
        expectBanner(lines);
        EXPECT_EQ(tail(lines, 5), veldtest::lines(discoveryFailed())) << args[0];
    }
}

TEST(ShellE2E, OfflineToolsNeedNoTargetAndNoDevice) {
    veldtest::TempDir dir;
    // The input a.xml does not exist, so the exit status is not checked. What matters is that
    // neither the target check nor discovery is reached and that the banner is printed.
    RunResult r = veldrun({"xmltobin", "-x", "a.xml", "-o", "b.bin"}, "", dir.path());
    EXPECT_EQ(r.out.find("Target details are mandatory"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Discovery failed"), std::string::npos) << r.out;
    expectBanner(veldtest::lines(r.out));
    for (const char* tool : {"xmltobin", "bintoxml", "xmltoxml"}) {
        // Help for each offline converter succeeds with no target at all.
        r = veldrun({"help", tool});
        EXPECT_EQ(r.status, 0) << tool;
        auto lines = veldtest::lines(r.out);
        ASSERT_GE(lines.size(), 8u);
        // Index 5 is the blank line after the banner, and index 6 is the set header.
        EXPECT_EQ(lines[6], "Command from Generic/Offline");
    }
}

// ---- option errors end before the banner ----

TEST(ShellE2E, OptionErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--bogus"}, "ERROR: Invalid argument '--bogus'\n" + veldexpect::usageText()},
        {{"-i", "1", "-i", "2", "show"},
         "ERROR: -i option cannot be invoked with other options\n" + veldexpect::usageText()},
        {{"-i", "-1", "show"},
         "ERROR: -i option must have an argument for index value.\n" + veldexpect::usageText()},
        {{"--log", "-i", "1"},
         "ERROR: Syntax of the command is incorrect. All types of logging requires a file name.\n" +
             veldexpect::usageText()},
        {{"--log", "NULL", "--log", "NULL", "help"},
         "ERROR: Syntax of the command is incorrect. Log option already specified.\n" +
             veldexpect::usageText()},
        {{"--verbose", "NULL", "--verbose", "NULL"},
         "ERROR: Syntax of the command is incorrect. Verbose option already specified.\n" +
             veldexpect::usageText() + "[CLI-DEBUG  ]: ERROR CODE 00000001\n"},
        {{"--log", "/nonexistent-dir/x.log", "help"},
         "ERROR: Unable to open the log file '/nonexistent-dir/x.log'. Open error.\n"},
        {{"--json", "/nonexistent-dir/x.json", "help"},
         "ERROR: Unable to create JSON output file. Error creating.\n"},
        {{"-i", "1", "--help"},
         "ERROR: Syntax of the command is incorrect. 'list' or 'help' does not require target.\n"
         "ERROR: Use 'veldrun -h' to display the valid command options.\n"},
        {{"-i", "1", "--list"},
         "ERROR: Syntax of the command is incorrect. 'list' or 'help' does not require target.\n"
         "ERROR: Use 'veldrun -h' to display the valid command options.\n"},
    };
    // Every case fails before the banner. Most end with the usage page, while the two unopenable
    // paths and the target-with-help or target-with-list pairs print only their own lines. With
    // --verbose NULL the console also gets the debug exit-code line after the usage page.
    for (const Case& c : cases) {
        RunResult r = veldrun(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
    }
}

// ---- interactive mode through a pipe ----

// What the interactive start prints before the first prompt when no device exists.
std::string interactiveStart(const RunResult& r) {
    // The banner must lead the output before the rest is handed back.
    expectBanner(veldtest::lines(r.out));
    size_t pos = 0;
    // Advances past five newlines, one per banner line, so pos ends just after the fifth.
    for (int i = 0; i < 5 && pos != std::string::npos; ++i)
        pos = r.out.find('\n', pos) + 1;
    // The remainder runs from the discovery message on and includes every prompt and all command
    // output.
    return r.out.substr(pos);
}

TEST(ShellE2E, InteractiveEndOfInputExitsWithZero) {
    // With empty input, the shell prints its prompt, reaches end of input, prints a newline and
    // exits with 0.
    RunResult r = veldrun({}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(interactiveStart(r), discoveryFailed() + "\nveldrun> \n");
}

TEST(ShellE2E, InteractiveRunsCommandsUntilQuit) {
    // Trace of the input: "help quit" prints its help, and the empty and blank lines only print
    // another prompt. "quit now" is refused for its extra argument, and "help" with a trailing
    // carriage return still lists the commands. Then quit ends the run, so the final help never
    // runs.
    RunResult r = veldrun({"--interactive"}, "help quit\n\n   \nquit now\nhelp\r\nquit\nhelp\n");
    EXPECT_EQ(r.status, 0);
    // The interactive listing keeps select, hence groupedListingText() with its default.
    std::string want = discoveryFailed() + "\nveldrun> \nCommand from Generic/Offline\n" +
                       veldexpect::kDashes + "\n" + joinLines(veldexpect::quitHelpLines()) +
                       "veldrun> veldrun> veldrun> ERROR: Invalid argument(s) specified.\n" + "veldrun> " +
                       veldexpect::groupedListingText() + "veldrun> ";
    EXPECT_EQ(interactiveStart(r), want);
}

TEST(ShellE2E, InteractiveRefusesOverlongLineAsOneCommand) {
    // 5005 characters in all, far beyond the length the shell accepts for one command.
    const std::string longLine = "help " + std::string(5000, 'x');
    // The second line has no trailing newline and still runs as help quit.
    RunResult r = veldrun({}, longLine + "\nhelp quit");
    EXPECT_EQ(r.status, 0);
    // The over-long line yields one refusal plus the usage page, not several commands. The last
    // prompt is followed by the newline printed at end of input.
    std::string want =
        discoveryFailed() +
        "\nveldrun> ERROR: Invalid command specified. Unknown command or invalid length of the command.\n" +
        veldexpect::usageText() + "veldrun> \nCommand from Generic/Offline\n" + veldexpect::kDashes + "\n" +
        joinLines(veldexpect::quitHelpLines()) + "veldrun> \n";
    EXPECT_EQ(interactiveStart(r), want);

    // 1023 characters is still one command; 1024 is refused.
    r = veldrun({},
                "help quit" + std::string(1014, ' ') + "\n" + "help quit" + std::string(1015, ' ') + "\n");
    EXPECT_EQ(r.status, 0);
    want = discoveryFailed() + "\nveldrun> \nCommand from Generic/Offline\n" + veldexpect::kDashes + "\n" +
           joinLines(veldexpect::quitHelpLines()) +
           "veldrun> ERROR: Invalid command specified. Unknown command or invalid length of the command.\n" +
           veldexpect::usageText() + "veldrun> \n";
    EXPECT_EQ(interactiveStart(r), want);
}

TEST(ShellE2E, InteractiveSurvivesControlBytes) {
    // A NUL byte inside the first line cuts the command short, and only "hel" is reported as
    // unknown.
    std::string input = "hel";
    input += '\0';
    // The second line holds two bytes above 0x7f, which must come back unchanged inside the error
    // message.
    input += "p\n\xff\xfe\n";
    RunResult r = veldrun({}, input);
    EXPECT_EQ(r.status, 0);
    const std::string out = interactiveStart(r);
    EXPECT_NE(out.find("ERROR: Invalid or unknown command 'hel'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: Invalid or unknown command '\xff\xfe'\n"), std::string::npos) << out;
}

TEST(ShellE2E, InteractiveStopsOnUnreadableInput) {
    // Standard input is a directory: every read fails, and the shell must not spin.
    RunResult r = veldtest::run("/bin/sh", {"-c", "exec \"$0\" < /", veldtest::binPath("veldrun")});
    // A read failure, unlike end of input, gives exit status 1, and the error appears once after
    // the first prompt.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(interactiveStart(r),
              discoveryFailed() + "\nveldrun> \nERROR: Unable to read the command from standard input.\n");
}

// ---- logging ----

TEST(ShellE2E, DebugToConsoleShowsTheExitCode) {
    // With --debug NULL the debug lines go to the console, with the padded tag.
    RunResult r = veldrun({"--debug", "NULL", "-i", "1", "show"});
    EXPECT_EQ(r.status, 1);
    auto lines = veldtest::lines(r.out);
    ASSERT_GE(lines.size(), 9u);
    // One debug line comes before the banner, so the banner starts at index 1.
    EXPECT_EQ(lines[0], "[CLI-DEBUG  ]: if we are here. We are good and we can leave the place.");
    expectBanner(lines, 1);
    // Indices 6 and 7 hold the two discovery lines.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.begin() + 8),
              veldtest::lines(discoveryFailed()));
    EXPECT_EQ(lines[8], "[CLI-DEBUG  ]: ERROR CODE 00000001");
    // Nine lines in all: the debug line, five banner lines, two discovery lines and the exit-code
    // line.
    EXPECT_EQ(lines.size(), 9u);
}

TEST(ShellE2E, DebugWithNullInLowerCaseIsTheConsole) {
    veldtest::TempDir dir;
    // Lower-case null also selects the console. help with two extra words is rejected, so the
    // status is 1.
    RunResult r = veldrun({"--debug", "null", "help", "a", "b"}, "", dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("[CLI-DEBUG  ]: ERROR CODE 00000001\n"), std::string::npos);
    // No file named null in the working directory receives any content.
    EXPECT_FALSE(veldtest::readFile(dir.file("null")).size());
}

TEST(ShellE2E, LogFileGetsEverythingTheConsoleGets) {
    veldtest::TempDir dir;
    const std::string log = dir.file("run.log");
    // The earlier contents must be replaced, not appended to.
    veldtest::writeFile(log, "old contents\n");
    RunResult r = veldrun({"--log", log, "help"});
    EXPECT_EQ(r.status, 0);
    // The log file must equal stdout byte for byte.
    EXPECT_EQ(veldtest::readFile(log), r.out);
    expectBanner(veldtest::lines(r.out));
}

TEST(ShellE2E, DebugFileGetsDebugLinesOnly) {
    veldtest::TempDir dir;
    const std::string log = dir.file("debug.log");
    RunResult r = veldrun({"--debug", log, "-i", "1", "show"});
    EXPECT_EQ(r.status, 1);
    auto console = veldtest::lines(r.out);
    expectBanner(console);
    // Debug output sent to a file leaves the console with no debug lines.
    EXPECT_EQ(tail(console, 5), veldtest::lines(discoveryFailed()));
    auto file = veldtest::lines(veldtest::readFile(log));
    // The file holds the same nine lines as the console case, but with the unpadded tag.
    ASSERT_EQ(file.size(), 9u);
    EXPECT_EQ(file[0], "[CLI-DEBUG]: if we are here. We are good and we can leave the place.");
    expectBanner(file, 1);
    EXPECT_EQ(std::vector<std::string>(file.begin() + 6, file.begin() + 8),
              veldtest::lines(discoveryFailed()));
    EXPECT_EQ(file[8], "[CLI-DEBUG]: ERROR CODE 00000001");
}

TEST(ShellE2E, VerboseFileAndConsole) {
    veldtest::TempDir dir;
    const std::string log = dir.file("verbose.log");
    // The verbose file receives both trace lines and the debug exit-code line, while the console
    // receives no verbose lines.
    RunResult r = veldrun({"--verbose", log, "-i", "1", "show"});
    EXPECT_EQ(r.status, 1);
    const std::string file = veldtest::readFile(log);
    EXPECT_NE(file.find("[CLI-VERBOSE]: >> disciInitiateFullDiscovery()\n"), std::string::npos) << file;
    EXPECT_NE(file.find("[CLI-DEBUG]: ERROR CODE 00000001\n"), std::string::npos) << file;
    EXPECT_EQ(r.out.find("CLI-VERBOSE"), std::string::npos);

    // With NULL, verbose and debug lines both go to the console.
    r = veldrun({"--verbose", "NULL", "-i", "1", "show"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("[CLI-VERBOSE]: >> disciInitiateFullDiscovery()\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[CLI-DEBUG  ]: ERROR CODE 00000001\n"), std::string::npos) << r.out;
}

// ---- JSON documents ----

TEST(ShellE2E, JsonOfASuccessfulOneLineRun) {
    veldtest::TempDir dir;
    const std::string out = dir.file("help.json");
    // -j is the short form of --json, and it is recorded as typed.
    RunResult r = veldrun({"-j", out, "help"});
    EXPECT_EQ(r.status, 0);
    nlohmann::json doc = loadJson(out);
    const auto& status = doc.at("tessel").at("status");
    EXPECT_EQ(status.at("exit-code"), 0);
    EXPECT_EQ(status.at("status"), "success");
    // A successful run stores exactly one log line.
    EXPECT_EQ(strings(status.at("logs")), std::vector<std::string>{"Operation completed successfully."});
    EXPECT_EQ(strings(doc.at("tessel").at("utility").at("arguments")),
              (std::vector<std::string>{"-j", out, "help"}));
}

TEST(ShellE2E, JsonOfFailedRunsParses) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> logs;
    } cases[] = {
        {{"-i", "1", "show"}, {"Error: Discovery failed. Unable to discover any supported device(s)."}},
        {{"--list"}, {"Error: Discovery failed. Unable to discover any supported device(s)."}},
        {{"--bogus\"\\\n\t"}, {"Error: Invalid argument '--bogus\"\\\n\t'"}},
        {{"--help", "-h"}, {"Error: Syntax of the command is incorrect. 'help' is used multiple times."}},
        {{"help", "a\"b"}, {"Error: Invalid or unknown command 'a\"b'"}},
    };
    // Each case is prefixed with --json and a fresh file. Quotes, backslashes, newlines and tabs
    // in the arguments must be escaped, so the document still parses.
    for (const Case& c : cases) {
        veldtest::TempDir dir;
        const std::string out = dir.file("out.json");
        std::vector<std::string> args{"--json", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = veldrun(args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        nlohmann::json doc = loadJson(out);
        const auto& status = doc.at("tessel").at("status");
        EXPECT_EQ(status.at("exit-code"), 1) << c.args[0];
        EXPECT_EQ(status.at("status"), "failed");
        // A failed discovery records the line naming what the host lacks as well.
        std::vector<std::string> logs = c.logs;
        // For discovery failures, the expected logs also get the host line, with its "ERROR: "
        // prefix replaced by "Error: ".
        if (logs[0].rfind("Error: Discovery failed", 0) == 0) {
            // tail(..., 1) skips the message itself and keeps only what follows it.
            for (const std::string& line : tail(veldtest::lines(discoveryFailed()), 1))
                logs.push_back("Error: " + line.substr(std::string("ERROR: ").size()));
        }
        EXPECT_EQ(strings(status.at("logs")), logs) << c.args[0];
    }
}

TEST(ShellE2E, JsonGivenTwice) {
    veldtest::TempDir dir;
    // Mixing -j with --json still counts as giving json twice.
    RunResult r = veldrun({"-j", dir.file("a.json"), "--json", dir.file("b.json"), "help"});
    EXPECT_EQ(r.status, 1);
    // The refusal happens while parsing: the message and then the usage page, with no banner.
    EXPECT_EQ(r.out, "ERROR: Syntax of the command is incorrect. 'json' is used multiple times.\n" +
                         veldexpect::usageText());
    // The first file named is still written, and it records the refusal.
    nlohmann::json doc = loadJson(dir.file("a.json"));
    EXPECT_EQ(strings(doc.at("tessel").at("status").at("logs")),
              std::vector<std::string>{
                  "Error: Syntax of the command is incorrect. 'json' is used multiple times."});
}

} // namespace
