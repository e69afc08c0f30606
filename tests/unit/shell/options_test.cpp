// The command line: target value formats, the option walk with every rejection,
// and the combination checks.
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

#include "capture.h"
#include "shell/cli.h"
#include "tests/e2e/shell/expected.h"
#include "tests/support/run.h"

using shelltest::captured;

namespace {

using CommandLineTest = shelltest::ShellTest;

// ---- target value formats ----

struct PciCase {
    // Input for cliParsePciLocation. Rows that expect a refusal give only text and ok, so their
    // four numbers are zero-initialised and never compared.
    const char* text;
    bool ok;
    uint32_t segment, bus, device, function;
};

// Two syntaxes are covered. In the colon form of hex fields, three fields mean bus:device:function
// with segment 0, and a fourth leading field is the segment. The slot form puts a dot before the
// function. For example "ff:1f:7" must give segment 0, bus 0xff, device 0x1f and function 7. The
// limits tested on both sides are 255 for segment and bus, 31 for device and 7 for function.
TEST(PciLocation, Formats) {
    // Refusals also cover the field count, empty fields, a bare 0x, a leading space and overall
    // length. "0x000001:0:0:0" holds in-range values yet is refused at 14 characters, and "0:0" is
    // refused for being under 5.
    const PciCase cases[] = {
        {"3:0:0", true, 0, 3, 0, 0},
        {"1:3:0:0", true, 1, 3, 0, 0},
        {"ff:1f:7", true, 0, 0xff, 0x1f, 7},
        {"0x3:0x1:0x2", true, 0, 3, 1, 2},
        {"0XfF:0:0:7", true, 0xff, 0, 0, 7},
        {"00000003:0:0", true, 0, 3, 0, 0},
        {"3:0:8", false},          // function above 7
        {"3:20:0", false},         // device above 31
        {"100:0:0", false},        // bus above 255
        {"100:0:0:0", false},      // segment above 255
        {"3:0", false},            // two fields
        {"1:2:3:4:5", false},      // five fields
        {"3::0:0", false},         // empty field
        {"3:0:0:", false},         // empty last field
        {"0x:0:0", false},         // bare prefix
        {"g:0:0", false},          // not hex
        {"1:0:", false},           // too short and empty field
        {"0:0", false},            // fewer than 5 characters
        {"0x000001:0:0:0", false}, // 14 characters
        {"000000001:0:0", false},  // nine digits
        {" 3:0:0", false},
        // The slot form of lspci -D and sysfs: [domain:]bus:device.function.
        {"0000:01:00.0", true, 0, 1, 0, 0},
        {"01:00.0", true, 0, 1, 0, 0},
        {"00ff:1f:1f.7", true, 0xff, 0x1f, 0x1f, 7},
        {"1:0.0", true, 0, 1, 0, 0},
        {"0000:01:00.8", false},   // function above 7
        {"0000:01:20.0", false},   // device above 31
        {"0100:01:00.0", false},   // segment above 255
        {"01:00.", false},         // no function
        {"01:00.00", false},       // function of two digits
        {"01.00:0", false},        // the dot before the last field
        {"0000:01:00:0.0", false}, // five fields
        {"00.0", false},           // two fields
        {"01:00.0.0", false},
    };
    for (const PciCase& c : cases) {
        // Prefilled with values no accepted row expects, so each success must write all four
        // fields. A three-field text has to set segment to 0 rather than leave 0xAA behind. After
        // a refusal the contents are not checked.
        ShellPciAddress a{0xAA, 0xBB, 0xCC, 0xDD};
        // A return of 0 means accepted. The streamed text names the failing row in the test
        // output.
        EXPECT_EQ(cliParsePciLocation(c.text, &a) == 0, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a.segment, c.segment) << c.text;
            EXPECT_EQ(a.bus, c.bus) << c.text;
            EXPECT_EQ(a.device, c.device) << c.text;
            EXPECT_EQ(a.function, c.function) << c.text;
        }
    }
}

// A WWID is 16 hex digits, either run together or split 8:8 by one colon, in either letter case.
// The first eight digits become high and the last eight low. Refusals cover 15 and 17 digits, a 0x
// prefix inside 16 characters, a non-hex digit and the empty string. Uneven 7:9, 8:7 and 8:9
// halves, a dash separator and a doubled colon are refused too.
TEST(WwidValue, Formats) {
    uint32_t low = 0, high = 0;
    ASSERT_EQ(cliParseWwidValue("0011223344556677", &low, &high), 0);
    EXPECT_EQ(high, 0x00112233u);
    EXPECT_EQ(low, 0x44556677u);
    ASSERT_EQ(cliParseWwidValue("DEADbeefCAFEf00d", &low, &high), 0);
    EXPECT_EQ(high, 0xDEADBEEFu);
    EXPECT_EQ(low, 0xCAFEF00Du);
    // The form --list and show print: the two halves with a colon between them.
    ASSERT_EQ(cliParseWwidValue("500605b0:000272bf", &low, &high), 0);
    EXPECT_EQ(high, 0x500605B0u);
    EXPECT_EQ(low, 0x000272BFu);
    for (const char* bad : {"001122334455667", "00112233445566778", "0x11223344556677", "001122334455667G",
                            "", "500605b:0000272bf", "500605b0-000272bf", "500605b0::00272bf",
                            "500605b0:000272b", "500605b0:000272bfa"})
        EXPECT_NE(cliParseWwidValue(bad, &low, &high), 0) << bad;
}

TEST(IndexValue, Formats) {
    // Starts at 5 so that parsing "0" visibly writes the zero rather than leaving the old value in
    // place.
    uint32_t index = 5;
    ASSERT_EQ(cliParseIndexValue("7", &index), 0);
    EXPECT_EQ(index, 7u);
    ASSERT_EQ(cliParseIndexValue("0", &index), 0);
    EXPECT_EQ(index, 0u);
    ASSERT_EQ(cliParseIndexValue("4294967295", &index), 0);
    EXPECT_EQ(index, 4294967295u);
    // Too large for 32 bits: out of range, never wrapped round to a small index.
    ASSERT_EQ(cliParseIndexValue("4294967297", &index), 0);
    // 4294967297 is 2^32 + 1, which a wrapping parse would turn into 1. The expected result is the
    // 32-bit maximum with a success return.
    EXPECT_EQ(index, 4294967295u);
    ASSERT_EQ(cliParseIndexValue("99999999999999999999999", &index), 0);
    EXPECT_EQ(index, 4294967295u);
    // Only plain decimal digits pass. Empty text, trailing letters, a sign, a leading space and a
    // hex prefix are all refused.
    for (const char* bad : {"", "1a", "+1", " 1", "0x1", "-1"})
        EXPECT_NE(cliParseIndexValue(bad, &index), 0) << bad;
}

// ---- the option walk ----

struct ParseCase {
    // Also becomes the generated test name, so each name must be unique and usable as a test
    // identifier.
    const char* name;
    std::vector<std::string> args; // after the program name; "@file" and "@dir" are replaced
    // Expected return of cliParseArguments. out is the exact text it must print.
    int rc;
    std::string out;
    // Optional extra assertions on the filled ShellOptions. An empty function skips them.
    std::function<void(const ShellOptions&)> check;
};

// Test names and failure messages show the case name.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// One error line as the shell prints it: prefix, message, newline.
std::string err(const std::string& m) {
    return "ERROR: " + m + "\n";
}
// An error line followed by the full usage page, which is how most refusals of the option walk are
// printed.
std::string errUsage(const std::string& m) {
    return err(m) + veldexpect::usageText();
}

class ParseArguments : public shelltest::ShellTest, public testing::WithParamInterface<ParseCase> {};

// Each case gets a fresh temporary directory holding cmds.txt. So "@file" names an existing
// readable file, and "@dir" names a path that exists but is a directory.
TEST_P(ParseArguments, ResultMessagesAndRecord) {
    const ParseCase& c = GetParam();
    veldtest::TempDir dir;
    const std::string file = dir.file("cmds.txt");
    // The file must exist. BatchMissingFile and BatchDirectory show that a missing path or a
    // directory is refused.
    veldtest::writeFile(file, "help\n");
    // The program name goes in argv[0], as main receives it. storage owns the strings and is not
    // resized after argv takes pointers into them.
    std::vector<std::string> storage{"veldrun"};
    for (const auto& a : c.args)
        storage.push_back(a == "@file" ? file : a == "@dir" ? dir.path() : a);
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    // A null entry after the last argument, matching argv[argc] in a real main.
    argv.push_back(nullptr);

    // Value-initialised, so fields the walk leaves alone read as zero. SerialNameTooLong relies on
    // targetKind staying 0.
    ShellOptions options{};
    uint32_t errorCode = 0;
    int rc = -1;
    std::string out = captured(
        [&] { rc = cliParseArguments(static_cast<int>(storage.size()), argv.data(), &errorCode, &options); });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(out, c.out);
    // argc must record the full count including the program name, in refusals as well as
    // successes.
    EXPECT_EQ(options.argc, storage.size());
    // The error code is checked only when the output starts with "ERROR: ". BatchWithoutTarget
    // fails with the bare usage page and prints no such line.
    if (rc != 0 && c.out.rfind("ERROR: ", 0) == 0) {
        EXPECT_EQ(errorCode, SHELL_STATUS_SYNTAX_ERROR);
    }
    if (c.check)
        c.check(options);
}

// 1024 characters, one more than the 1023 the refusal message allows. kMaxPort sits exactly at the
// limit.
const std::string kLongPort(1024, 'p');
const std::string kMaxPort(1023, 'p');

// Across these cases runMode is 1 after --interactive, 2 with a command word and 3 with --batch.
// It is 8 for pcidev, and for devid or pkgver followed by another word. targetKind is 1 for -i, 2
// for -pci, 3 for -wwid and 4 for -sdb. A second mode, a second target or a repeated option is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArguments,
    testing::Values(
        ParseCase{"NoArguments", {}, 0, "", [](const ShellOptions& o) { EXPECT_EQ(o.runMode, 0u); }},
        ParseCase{
            "Interactive", {"--interactive"}, 0, "", [](const ShellOptions& o) { EXPECT_EQ(o.runMode, 1u); }},
        ParseCase{"InteractiveTwice",
                  {"--interactive", "--interactive"},
                  1,
                  errUsage("Interactive mode cannot be invoked with any other modes")},
        ParseCase{"ListThenInteractive",
                  {"--list", "--interactive"},
                  1,
                  errUsage("Interactive mode cannot be invoked with any other modes")},
        ParseCase{"InteractiveThenList",
                  {"--interactive", "--list"},
                  1,
                  errUsage("List mode cannot be invoked with any other modes")},
        ParseCase{"ListThenCommand",
                  {"--list", "show"},
                  1,
                  errUsage("Oneline mode cannot be invoked with any other modes")},
        ParseCase{"BatchWithoutFile",
                  {"--batch"},
                  1,
                  errUsage("Batch mode must have a valid file name as an argument.")},
        ParseCase{
            "BatchMissingFile",
            {"--batch", "/nonexistent/missing.txt", "-i", "1"},
            1,
            err("Invalid file name specified/File does not exist. Note: Path should not have any spaces.")},
        ParseCase{
            "BatchTakesDashWord",
            {"--batch", "-i", "1"},
            1,
            err("Invalid file name specified/File does not exist. Note: Path should not have any spaces.")},
        ParseCase{
            "BatchDirectory",
            {"--batch", "@dir", "-i", "1"},
            1,
            err("Invalid file name specified/File does not exist. Note: Path should not have any spaces.")},
        ParseCase{"BatchWithoutTarget", {"--batch", "@file"}, 1, veldexpect::usageText()},
        ParseCase{"BatchTwice",
                  {"--batch", "@file", "--batch", "@file"},
                  1,
                  errUsage("Batch mode cannot be invoked with any other modes")},
        ParseCase{"BatchWithIndex",
                  {"-i", "2", "--batch", "@file"},
                  0,
                  "",
                  [](const ShellOptions& o) {
                      // Option order is free: -i before --batch still yields batch mode with an
                      // index target of 2 and a batch file name set.
                      EXPECT_EQ(o.runMode, 3u);
                      EXPECT_EQ(o.targetKind, 1u);
                      EXPECT_EQ(o.targetIndex, 2u);
                      ASSERT_NE(o.batchFileName, nullptr);
                  }},
        ParseCase{"HelpForms", {"-?"}, 0, "", [](const ShellOptions& o) { EXPECT_TRUE(o.help); }},
        ParseCase{"HelpTwice",
                  {"--help", "-h"},
                  1,
                  errUsage("Syntax of the command is incorrect. 'help' is used multiple times.")},
        ParseCase{"OptionsAreCaseSensitive",
                  {"--Help"},
                  1,
                  err("Invalid argument '--Help'") + "Did you mean '--help'?\n" + veldexpect::usageText()},
        ParseCase{"UnknownOption", {"--bogus", "-i", "1"}, 1, errUsage("Invalid argument '--bogus'")},
        ParseCase{"IndexMissing", {"-i"}, 1, errUsage("-i option must have an argument for index value.")},
        ParseCase{"IndexDash", {"-i", "-1"}, 1, errUsage("-i option must have an argument for index value.")},
        ParseCase{"IndexNotDecimal",
                  {"-i", "1a"},
                  1,
                  err("Invalid index specified. '-i' requires valid index value.") +
                      errUsage("'--list' command displays the valid list of devices.")},
        ParseCase{"IndexZero",
                  {"-i", "0"},
                  1,
                  err("Invalid index value specified. The valid index value should be greater than 0.") +
                      errUsage("'--list' command displays the valid list of devices.")},
        ParseCase{"IndexTwice",
                  {"-i", "1", "-i", "2"},
                  1,
                  errUsage("-i option cannot be invoked with other options")},
        ParseCase{"PciAfterIndex",
                  {"-i", "1", "-pci", "3:0:0"},
                  1,
                  errUsage("-pci option cannot be invoked with -i/-wwid option")},
        ParseCase{
            "PciMissing", {"-pci"}, 1, errUsage("-pci option must have an argument for PCI Location value.")},
        ParseCase{
            "PciBad",
            {"-pci", "3:0:8"},
            1,
            errUsage(
                "Invalid PCI Location value specified. Must have valid PCI location in BB:DD:FF format.")},
        ParseCase{"PciFourFields",
                  {"-pci", "1:3:0:0", "show"},
                  0,
                  "",
                  [](const ShellOptions& o) {
                      // A four-field location given together with a command word puts 1 in segment
                      // and 3 in bus.
                      EXPECT_EQ(o.targetKind, 2u);
                      EXPECT_EQ(o.pci.segment, 1u);
                      EXPECT_EQ(o.pci.bus, 3u);
                  }},
        ParseCase{"WwidAfterPci",
                  {"-pci", "3:0:0", "-wwid", "0011223344556677"},
                  1,
                  errUsage("-wwid option cannot be invoked with -i/-pci option")},
        ParseCase{
            "WwidMissing", {"-wwid"}, 1, errUsage("-wwid option must have an argument for WWID value.")},
        ParseCase{"WwidShort",
                  {"-wwid", "001122334455667"},
                  1,
                  errUsage("Invalid WWID value specified. WWID must be in XXXXXXXXXXXXXXXX hex format.")},
        ParseCase{"Wwid",
                  {"-wwid", "0011223344556677"},
                  0,
                  "",
                  [](const ShellOptions& o) {
                      // The 16 digits split as in WwidValue: the first eight go to high and the
                      // last eight to low.
                      EXPECT_EQ(o.targetKind, 3u);
                      EXPECT_EQ(o.wwidHigh, 0x00112233u);
                      EXPECT_EQ(o.wwidLow, 0x44556677u);
                  }},
        ParseCase{"SerialAfterWwid",
                  {"-wwid", "0011223344556677", "-sdb", "/dev/ttyS0"},
                  1,
                  errUsage("-sdb option cannot be invoked with other options")},
        ParseCase{"SerialMissing",
                  {"-sdb", "-i"},
                  1,
                  errUsage("-sdb option must have an argument for the Serial/COM port name.")},
        ParseCase{"SerialMaxName",
                  {"-sdb", kMaxPort},
                  0,
                  "",
                  [](const ShellOptions& o) {
                      // A name of exactly 1023 characters is accepted, and the whole name comes
                      // back unchanged.
                      EXPECT_EQ(o.targetKind, 4u);
                      EXPECT_EQ(std::string(o.serialPort), kMaxPort);
                  }},
        ParseCase{
            "SerialNameTooLong",
            {"-sdb", kLongPort},
            1,
            errUsage("Invalid Serial/COM port name specified. The name must not exceed 1023 characters."),
            [](const ShellOptions& o) { EXPECT_EQ(o.targetKind, 0u); }},
        ParseCase{"JsonMissing",
                  {"--json"},
                  1,
                  errUsage("Syntax of the command is incorrect. 'json' requires a file name.")},
        ParseCase{"JsonDash",
                  {"-j", "-i"},
                  1,
                  errUsage("Syntax of the command is incorrect. 'json' requires a file name.")},
        ParseCase{"LogMissing",
                  {"--log"},
                  1,
                  errUsage("Syntax of the command is incorrect. All types of logging requires a file name.")},
        ParseCase{"DebugDash",
                  {"--debug", "-i", "1"},
                  1,
                  errUsage("Syntax of the command is incorrect. All types of logging requires a file name.")},
        ParseCase{"CommandWordsTakeTheRest",
                  {"-i", "1", "show", "-x", "--help"},
                  0,
                  "",
                  [](const ShellOptions& o) {
                      // Once a command word appears, every later word belongs to it, even words
                      // that look like options. So --help here does not set help.
                      EXPECT_EQ(o.runMode, 2u);
                      ASSERT_EQ(o.commandWordCount, 3u);
                      EXPECT_STREQ(o.commandWords[0], "show");
                      EXPECT_STREQ(o.commandWords[1], "-x");
                      EXPECT_STREQ(o.commandWords[2], "--help");
                      EXPECT_FALSE(o.help);
                  }},
        ParseCase{"Pcidev", {"pcidev"}, 0, "", [](const ShellOptions& o) { EXPECT_EQ(o.runMode, 8u); }},
        ParseCase{"DevidAlone", {"devid"}, 0, "", [](const ShellOptions& o) { EXPECT_EQ(o.runMode, 2u); }},
        ParseCase{
            "DevidWithWord", {"devid", "x"}, 0, "", [](const ShellOptions& o) { EXPECT_EQ(o.runMode, 8u); }},
        ParseCase{"PkgverWithWord",
                  {"pkgver", "x"},
                  0,
                  "",
                  [](const ShellOptions& o) { EXPECT_EQ(o.runMode, 8u); }}),
    [](const testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

// ---- combination checks ----

struct ValidateCase {
    const char* name;
    uint32_t runMode;
    uint32_t targetKind;
    bool help, json;
    const char* firstWord; // nullptr: no command words
    // 48 for every refusal in the table. 0 for acceptance, including the JSON help warning.
    int rc;
    std::string out;
};

// Test names and failure messages show the case name.
void PrintTo(const ValidateCase& c, std::ostream* os) {
    *os << c.name;
}

// A validation refusal prints its message plus a second error line pointing to -h. It adds no
// usage page, unlike refusals from the option walk.
std::string refused(const std::string& m) {
    return err(m) + err("Use 'veldrun -h' to display the valid command options.");
}

class ValidateArguments : public shelltest::ShellTest, public testing::WithParamInterface<ValidateCase> {};

// Fills ShellOptions by hand, so each combination of mode, target, help and json reaches
// cliValidateArguments directly without going through the option walk.
TEST_P(ValidateArguments, RefusalsAndWarning) {
    const ValidateCase& c = GetParam();
    ShellOptions o{};
    o.runMode = c.runMode;
    o.targetKind = c.targetKind;
    o.help = c.help;
    o.json = c.json;
    // The word is copied into a std::string so that words can hold a writable char*, and both
    // outlive the validate call. With no firstWord the word list stays null with a count of 0.
    std::string word = c.firstWord ? c.firstWord : "";
    char* words[] = {word.data()};
    if (c.firstWord) {
        o.commandWords = words;
        o.commandWordCount = 1;
    }
    int rc = -1;
    std::string out = captured([&] { rc = cliValidateArguments(&o); });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(out, c.out);
}

const std::string kNoTarget = "Syntax of the command is incorrect. 'list' or 'help' does not require target.";
const std::string kMandatory = "Syntax of the command is incorrect. Target details are mandatory.";
const std::string kNoJson =
    "Syntax of the command is incorrect. Interactive/Batch mode is not supported with JSON output.";

// Word checks are case-sensitive, so "Help" needs a target while "help" does not. The listed
// command words run without a target. JSON is refused with interactive and batch mode even
// alongside help. Help with JSON in one-line or list mode only warns and returns 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateArguments,
    testing::Values(ValidateCase{"ListWithTarget", 4, 1, false, false, nullptr, 48, refused(kNoTarget)},
                    ValidateCase{"ListAlone", 4, 0, false, false, nullptr, 0, ""},
                    ValidateCase{"HelpWithTarget", 1, 1, true, false, nullptr, 48, refused(kNoTarget)},
                    ValidateCase{"ShowWithoutTarget", 2, 0, false, false, "show", 48, refused(kMandatory)},
                    ValidateCase{"HelpWithoutTarget", 2, 0, false, false, "help", 0, ""},
                    ValidateCase{"NvmListWithoutTarget", 2, 0, false, false, "nvm-list", 0, ""},
                    ValidateCase{"DevidWithoutTarget", 2, 0, false, false, "devid", 0, ""},
                    ValidateCase{"PkgverWithoutTarget", 2, 0, false, false, "pkgver", 0, ""},
                    ValidateCase{"XmltobinWithoutTarget", 2, 0, false, false, "xmltobin", 0, ""},
                    ValidateCase{"BintoxmlWithoutTarget", 2, 0, false, false, "bintoxml", 0, ""},
                    ValidateCase{"XmltoxmlWithoutTarget", 2, 0, false, false, "xmltoxml", 0, ""},
                    ValidateCase{"CapitalHelpNeedsTarget", 2, 0, false, false, "Help", 48,
                                 refused(kMandatory)},
                    ValidateCase{"OneLineWithoutTargetMode", 8, 0, false, false, "pcidev", 0, ""},
                    ValidateCase{"ShowWithTarget", 2, 1, false, true, "show", 0, ""},
                    ValidateCase{"InteractiveJson", 1, 0, false, true, nullptr, 48, refused(kNoJson)},
                    ValidateCase{"InteractiveJsonHelp", 1, 0, true, true, nullptr, 48, refused(kNoJson)},
                    ValidateCase{"BatchJson", 3, 1, false, true, nullptr, 48, refused(kNoJson)},
                    ValidateCase{"OneLineHelpJson", 2, 0, true, true, "help", 0,
                                 "WARN!! Help output will not be processed into JSON\n"},
                    ValidateCase{"ListHelpJson", 4, 0, true, true, nullptr, 0,
                                 "WARN!! Help output will not be processed into JSON\n"}),
    [](const testing::TestParamInfo<ValidateCase>& i) { return std::string(i.param.name); });

// The banner is five lines: a blank line, a dash rule, a title starting with the program name and
// version, the rule again, and a closing blank line.
TEST_F(CommandLineTest, BannerLines) {
    std::string out = captured([] { cliPrintBanner(); });
    auto lines = veldtest::lines(out);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], veldexpect::kDashes);
    EXPECT_EQ(lines[2].rfind("veldrun v4.15.0.0 - ", 0), 0u) << lines[2];
    // The last two characters of the title are checked separately: a closing parenthesis followed
    // by one trailing space.
    EXPECT_EQ(lines[2].back(), ' ');
    EXPECT_EQ(lines[2][lines[2].size() - 2], ')');
    EXPECT_EQ(lines[3], veldexpect::kDashes);
    EXPECT_EQ(lines[4], "");
}

// The usage page returns 0 and prints the same 47 lines that errUsage appends in the parse cases.
TEST_F(CommandLineTest, UsagePageIs47ExactLines) {
    std::string out = captured([] { EXPECT_EQ(cliPrintUsage(), 0); });
    EXPECT_EQ(veldtest::lines(out).size(), 47u);
    EXPECT_EQ(out, veldexpect::usageText());
}

} // namespace
