// Completion of command lines from command tables: command words, option words,
// file names after options that take a text, command words after help.
#include "cli/completion.h"
#include "tests/support/run.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

int noHelp() {
    return 0;
}
int noRun(ArgWord, char**) {
    return 0;
}

const CommandOption kCopyOptions[] = {{"-x", OPT_STRING}, {"-o", OPT_STRING}, {"-s", OPT_OPT_STRING},
                                      {"-n", OPT_DEC32},  {"-u", OPT_FLAG},   {"-internal-debug", OPT_FLAG},
                                      {nullptr, 0}};
const CommandOption kShowOptions[] = {{"-all", OPT_FLAG}, {nullptr, 0}};

const CommandEntry kGlobal[] = {
    {"list", "", noHelp, 1, noRun},
    {"copy", "", noHelp, 1, noRun, kCopyOptions},
    {"secret", "", noHelp, 0, noRun}, // hidden from listings: not offered
    {"help", "", noHelp, 1, noRun},
    {"cut", "", nullptr, 1, noRun}, // no help printer: the table ends here for the dispatcher
    {nullptr, nullptr, nullptr, 0, nullptr},
};
const CommandEntry kDevice[] = {
    {"show", "", noHelp, 1, noRun, kShowOptions},
    {"list", "", noHelp, 1, noRun, kShowOptions}, // shadowed by the global list
    {nullptr, nullptr, nullptr, 0, nullptr},
};
const CommandEntry* const kTables[] = {kGlobal, kDevice};

CliCompletion complete(const std::string& line) {
    return cliCompleteCommandLine(line, kTables, 2);
}

using Words = std::vector<std::string>;

} // namespace

TEST(CliCompletion, CommandAndOptionWords) {
    struct Case {
        std::string line;
        size_t wordStart;
        Words candidates;
    } cases[] = {
        {"", 0, {"copy", "help", "list", "show"}},
        {"l", 0, {"list"}},
        {"  sh", 2, {"show"}},
        {"s", 0, {"show"}}, // not the hidden "secret"
        {"cu", 0, {}},      // beyond the end of the table
        {"zz", 0, {}},      // nothing starts so
        {"copy ", 5, {"-internal-debug", "-n", "-o", "-s", "-u", "-x"}},
        {"copy -i", 5, {"-internal-debug"}},
        {"copy -u -", 8, {"-internal-debug", "-n", "-o", "-s", "-x"}}, // -u is given already
        {"copy -n ", 8, {}},                                           // a number is not completed
        {"show ", 5, {"-all"}},
        {"list ", 5, {}}, // the global list, which has no options
        {"help ", 5, {"copy", "help", "list", "show"}},
        {"help sh", 5, {"show"}},
        {"help show ", 10, {}},                                        // help takes one word
        {"frob -", 5, {}},                                             // unknown command
        {"copy -s -", 8, {"-internal-debug", "-n", "-o", "-u", "-x"}}, // the value of -s is optional
    };
    for (const Case& c : cases) {
        const CliCompletion got = complete(c.line);
        EXPECT_EQ(got.wordStart, c.wordStart) << "'" << c.line << "'";
        EXPECT_EQ(got.candidates, c.candidates) << "'" << c.line << "'";
        EXPECT_FALSE(got.fileNames) << "'" << c.line << "'";
    }
}

TEST(CliCompletion, FileNamesAfterTextOptions) {
    veldtest::TempDir dir;
    veldtest::writeFile(dir.file("image.xml"), "x");
    veldtest::writeFile(dir.file("image.bin"), "x");
    veldtest::writeFile(dir.file(".hidden"), "x");
    ASSERT_EQ(mkdir(dir.file("images").c_str(), 0700), 0);
    const std::string d = dir.path() + "/";

    CliCompletion got = complete("copy -x " + d + "im");
    EXPECT_TRUE(got.fileNames);
    EXPECT_EQ(got.candidates, (Words{d + "image.bin", d + "image.xml", d + "images/"}));
    EXPECT_EQ(cliCompletionInsertText(got, d + "im"), "age");

    got = complete("copy -o " + d + "image.x");
    EXPECT_EQ(got.candidates, (Words{d + "image.xml"}));
    EXPECT_EQ(cliCompletionInsertText(got, d + "image.x"), "ml ");

    got = complete("copy -o " + d + "images");
    EXPECT_EQ(got.candidates, (Words{d + "images/"}));
    EXPECT_EQ(cliCompletionInsertText(got, d + "images"), "/"); // no blank after a folder

    EXPECT_EQ(complete("copy -s " + d + ".").candidates, (Words{d + ".hidden"}));
    EXPECT_TRUE(complete("copy -x " + d + "nothing/").candidates.empty());
}

TEST(CliCompletion, InsertText) {
    CliCompletion c;
    c.candidates = {"xmltobin", "xmltoxml"};
    EXPECT_EQ(cliCompletionInsertText(c, "x"), "mlto");
    EXPECT_EQ(cliCompletionInsertText(c, "xmlto"), ""); // nothing more in common: the caller lists them
    c.candidates = {"help"};
    EXPECT_EQ(cliCompletionInsertText(c, "he"), "lp ");
    EXPECT_EQ(cliCompletionInsertText(c, "help"), " ");
    c.candidates = {};
    EXPECT_EQ(cliCompletionInsertText(c, "x"), "");
}
