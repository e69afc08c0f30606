// Dispatch through the command tables, the listings, help and quit, and the registries.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "capture.h"
#include "expander/module.h"
#include "shell/registry.h"
#include "switch/module.h"
#include "tests/e2e/shell/expected.h"

using shelltest::captured;
using veldexpect::joinLines;

namespace {

struct Dispatched {
    int rc;
    std::string out;
};

// words is taken by value, so the char pointers into it stay valid through the call. An empty list
// passes nullptr as the word array. The run mode is set in both the options and g_shell.
Dispatched dispatch(std::vector<std::string> words, uint32_t runMode = RUN_MODE_INTERACTIVE) {
    std::vector<char*> ptrs;
    for (auto& w : words)
        ptrs.push_back(w.data());
    ShellOptions options{};
    options.runMode = runMode;
    g_shell.runMode = runMode;
    Dispatched d{};
    d.out = captured([&] {
        d.rc = cliExecuteCommand(static_cast<uint32_t>(ptrs.size()), ptrs.empty() ? nullptr : ptrs.data(),
                                 &options);
    });
    return d;
}

using DispatchTest = shelltest::ShellTest;

TEST_F(DispatchTest, HelpListsEveryGroup) {
    Dispatched d = dispatch({"help"});
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.out, veldexpect::groupedListingText());
    EXPECT_EQ(g_shell.lastError, 0u);
}

TEST_F(DispatchTest, UnknownCommandGetsListing) {
    // lastError is preset to 5 to show that an unknown command overwrites it.
    g_shell.lastError = 5;
    Dispatched d = dispatch({"show", "-x"});
    EXPECT_EQ(d.rc, 23);
    EXPECT_EQ(g_shell.lastError, SHELL_STATUS_UNKNOWN_COMMAND);
    // Only the first word is named in the error, and the grouped listing follows.
    EXPECT_EQ(d.out,
              "ERROR: Invalid or unknown command 'show'\n\nFollowing are the list of commands available, \n" +
                  veldexpect::groupedListingText());
}

TEST_F(DispatchTest, CommandWordsAreCaseSensitive) {
    EXPECT_EQ(dispatch({"Help"}).rc, 23);
    EXPECT_EQ(dispatch({"HELP"}).rc, 23);
}

TEST_F(DispatchTest, EmptyCommand) {
    Dispatched d = dispatch({});
    // An empty command returns the same 23 as an unknown one but sets the syntax-error code.
    EXPECT_EQ(d.rc, 23);
    EXPECT_EQ(d.out, "ERROR: Invalid or unknown command. Command string is empty.\n");
    EXPECT_EQ(g_shell.lastError, SHELL_STATUS_SYNTAX_ERROR);
}

TEST_F(DispatchTest, HelpForOneCommand) {
    Dispatched d = dispatch({"help", "help"});
    // Help for one command prints a blank line, the group header and the dash rule, then that
    // command's help lines.
    EXPECT_EQ(d.rc, 0);
    std::vector<std::string> want{"", "Command from Generic/Offline", veldexpect::kDashes};
    for (const auto& l : veldexpect::helpHelpLines())
        want.push_back(l);
    EXPECT_EQ(d.out, joinLines(want));

    d = dispatch({"help", "quit"});
    want = {"", "Command from Generic/Offline", veldexpect::kDashes};
    for (const auto& l : veldexpect::quitHelpLines())
        want.push_back(l);
    EXPECT_EQ(d.out, joinLines(want));
}

TEST_F(DispatchTest, HelpForUnknownCommand) {
    Dispatched d = dispatch({"help", "nosuch"});
    // Unlike the unknown-command message, this one reads "commands that are available." before the
    // listing.
    EXPECT_EQ(d.rc, 23);
    EXPECT_EQ(d.out, "ERROR: Invalid or unknown command 'nosuch'\nFollowing are the list of commands that "
                     "are available.\n" +
                         veldexpect::groupedListingText());
}

TEST_F(DispatchTest, HelpWithoutDeviceShowsEveryVariantUnderItsGroup) {
    // sasaddr appears in more than one expander table. With no device selected, help prints each
    // variant under its platform and interface header.
    Dispatched d = dispatch({"help", "sasaddr"});
    EXPECT_EQ(d.rc, 0);
    const std::string halden =
        "\nCommand available from platform 'Halden Expanders' and interface 'SCSI Inband'\n";
    const std::string ostra =
        "\nCommand available from platform 'Ostra Expanders' and interface 'SCSI Inband'\n";
    ASSERT_NE(d.out.find(halden), std::string::npos) << d.out;
    ASSERT_NE(d.out.find(ostra), std::string::npos) << d.out;
    // The Halden variant offers -nr; the Ostra one does not.
    const std::string first = d.out.substr(0, d.out.find(ostra));
    const std::string second = d.out.substr(d.out.find(ostra));
    EXPECT_NE(first.find("[-nr]"), std::string::npos) << first;
    EXPECT_EQ(second.find("-nr"), std::string::npos) << second;
}

TEST_F(DispatchTest, HelpWithTooManyWords) {
    Dispatched d = dispatch({"help", "show", "dl"});
    // Three words given to help return 48.
    EXPECT_EQ(d.rc, 48);
    EXPECT_EQ(
        d.out,
        "ERROR: Invalid 'help' syntax specified.\nFollowing are the list of commands that are available.\n" +
            veldexpect::groupedListingText());
}

TEST_F(DispatchTest, QuitWithAWordIsRefused) {
    Dispatched d = dispatch({"quit", "now"});
    EXPECT_EQ(d.rc, 1);
    EXPECT_EQ(d.out, "ERROR: Invalid argument(s) specified.\n");
}

TEST_F(DispatchTest, QuitWhileExitingReturns) {
    // When the shell is already exiting, quit returns 0 instead of ending the process.
    g_shell.exiting = true;
    EXPECT_EQ(dispatch({"quit"}).rc, 0);
}

TEST(DispatchDeathTest, QuitExitsWithZero) {
    // EXPECT_EXIT runs the block in a child process, so quit's exit code 0 can be checked without
    // ending the test binary.
    EXPECT_EXIT(
        {
            char w[] = "quit";
            char* words[] = {w};
            ShellOptions o{};
            cliExecuteCommand(1, words, &o);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(DispatchTest, TooManyWordsAreRefusedForEveryCommand) {
    // 65536 words is one over the 65535 limit. The count is refused before help runs, with rc 1.
    std::vector<std::string> words(65536, "x");
    words[0] = "help";
    Dispatched d = dispatch(words);
    EXPECT_EQ(d.rc, 1);
    EXPECT_EQ(d.out, "ERROR: Too many arguments(exceeds max: 65535) for interface dependent command.\n");
}

// An executor that records the ArgWord it receives.
ArgWord g_seen = 0;
// A test executor that stores the word count it receives in g_seen and always succeeds.
int recordArgWord(ArgWord a, char**) {
    g_seen = a;
    return 0;
}
int noHelp() {
    return 0;
}

TEST(Registry, LookupByFamilyAndNormalisedHandleType) {
    struct Case {
        uint32_t family, handleType;
        const CommandEntry* expander;
        const CommandEntry* sw;
    } cases[] = {
        {0x401, 0x101002, g_expanderGen1Commands, nullptr},
        {0x402, 0x101004, g_expanderGen1Commands, nullptr},
        {0x403, 0x101003, g_expanderGen2Commands, nullptr},
        {0x403, 0x101, nullptr, nullptr}, // an expander on the serial port has no table
        {0x801, 0x101002, nullptr, g_switchScsiCommands},
        {0x802, 0x101, nullptr, g_switchSerialCommands},
        {0x801, 0x1006, nullptr, g_switchPcieCommands},
        {0x802, 0x1006, nullptr, g_switchPcieCommands},
        {0x803, 0x1006, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Only one column is set in each row. When both are null, the lookup must return nullptr.
        const CommandEntry* expected = c.expander != nullptr ? c.expander : c.sw;
        EXPECT_EQ(cliCommandTableFor(c.family, c.handleType), expected) << std::hex << c.family;
    }
}

TEST(Registry, SearchStopsAtRowWithoutExecutor) {
    // The all-null row ends the table. Row "b" has no executor, so the search stops there and "c"
    // is never reached.
    const CommandEntry table[] = {
        {"a", "A", noHelp, 1, recordArgWord},
        {"b", "B", noHelp, 1, nullptr},
        {"c", "C", noHelp, 1, recordArgWord},
        {nullptr, nullptr, nullptr, 0, nullptr},
    };
    EXPECT_EQ(cliFindCommand(table, "a"), &table[0]);
    EXPECT_EQ(cliFindCommand(table, "b"), nullptr);
    EXPECT_EQ(cliFindCommand(table, "c"), nullptr);
}

TEST(Registry, HelpGroupsReferToTheRegistryTables) {
    // The six groups come in registry order, and index 6 is past the end.
    ASSERT_EQ(cliHelpGroupCount(), 6u);
    EXPECT_EQ(cliHelpGroupAt(0)->table, cliGlobalCommands());
    EXPECT_EQ(cliHelpGroupAt(1)->table, g_expanderGen1Commands);
    EXPECT_EQ(cliHelpGroupAt(2)->table, g_expanderGen2Commands);
    EXPECT_EQ(cliHelpGroupAt(3)->table, g_switchScsiCommands);
    EXPECT_EQ(cliHelpGroupAt(4)->table, g_switchSerialCommands);
    EXPECT_EQ(cliHelpGroupAt(5)->table, g_switchPcieCommands);
    EXPECT_EQ(cliHelpGroupAt(6), nullptr);
    // The global table: the shell's own commands around the offline tools
    // (report, which reads a capture folder, is not in the help listing).
    const char* const expected[] = {"list",     "select",   "otc",      "report", "xmltobin",
                                    "bintoxml", "xmltoxml", "help",     "quit"};
    const CommandEntry* row = cliGlobalCommands();
    for (const char* name : expected) {
        ASSERT_NE(row->name, nullptr);
        EXPECT_STREQ(row->name, name);
        ++row;
    }
    EXPECT_EQ(row->name, nullptr);
}

} // namespace
