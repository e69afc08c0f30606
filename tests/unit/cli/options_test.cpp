// A command's one option table: the parse into per-row values read back by word,
// the lookups of a hand-written walk, and the refusals a check of the tables sees.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/output.h"

namespace {

const CommandOption kTable[] = {
    {"-x", OPT_FLAG, "a flag"},
    {"-f", OPT_STRING, "a file"},
    {"-a", OPT_HEX32, "an address"},
    {"-d", OPT_DEC32, "a count"},
    {"-w", OPT_HEX64, "a SAS address"},
    {"-o", OPT_OPT_STRING, "an optional name"},
    {"-l", OPT_WORD_LIST, "some words"},
    {"-n", OPT_OPT_DEC32, "an optional count"},
    {nullptr, 0, nullptr},
};

struct Parsed {
    int rc;
    std::string out;
};

// The values point into the words: each parse's words are kept for the whole test run.
Parsed parse(OptionValues& values, std::vector<std::string> words) {
    static std::deque<std::vector<std::string>> kept;
    kept.push_back(std::move(words));
    std::vector<char*> ptrs;
    for (std::string& w : kept.back())
        ptrs.push_back(w.data());
    Parsed p{};
    testing::internal::CaptureStdout();
    p.rc = values.parse(static_cast<ArgWord>(ptrs.size()), ptrs.data());
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

class OptionValuesTest : public testing::Test {
  protected:
    void SetUp() override { cliOutputReset(); }
};

TEST_F(OptionValuesTest, ValuesAreReadBackByWord) {
    OptionValues v(kTable);
    const Parsed p = parse(v, {"cmd", "-x", "-f", "a.bin", "-a", "0x10", "-d", "42", "-w", "500605B000000001",
                               "-o", "-l", "one", "two", "-n"});
    ASSERT_EQ(p.rc, CLI_OK) << p.out;
    EXPECT_TRUE(v.seen("-x"));
    EXPECT_STREQ(v.text("-f"), "a.bin");
    EXPECT_EQ(v.u32("-a"), 0x10u);
    EXPECT_EQ(v.u32("-d", 7), 42u);
    EXPECT_EQ(v.pair("-w")[0], 0x00000001u);
    EXPECT_EQ(v.pair("-w")[1], 0x500605B0u);
    EXPECT_TRUE(v.seen("-o"));
    EXPECT_EQ(v.text("-o"), nullptr); // given without a value
    ASSERT_EQ(v.list("-l").count, 2u);
    EXPECT_STREQ(v.list("-l").words[1], "two");
    EXPECT_TRUE(v.seen("-n"));
    EXPECT_EQ(v.u32("-n", 9), 0u); // given without a value: 0, not the fallback
}

TEST_F(OptionValuesTest, WordsNotGivenReadAsUnsetAndAParseStartsAfresh) {
    OptionValues v(kTable);
    ASSERT_EQ(parse(v, {"cmd", "-d", "5", "-f", "x"}).rc, CLI_OK);
    ASSERT_EQ(parse(v, {"cmd", "-x"}).rc, CLI_OK);
    EXPECT_FALSE(v.seen("-d"));
    EXPECT_EQ(v.u32("-d", 7), 7u);
    EXPECT_EQ(v.text("-f"), nullptr);
    EXPECT_EQ(v.list("-l").count, 0u);
    EXPECT_EQ(parse(v, {"cmd"}).rc, CLI_OPT_BARE_COMMAND);
    EXPECT_FALSE(v.seen("-x"));
}

TEST_F(OptionValuesTest, TheSharedParserJudgesTheWords) {
    OptionValues v(kTable);
    CliOptionCheck check;
    cliSetOptionCheck(&check);
    EXPECT_TRUE(cliOptionCheckOnly());
    Parsed p = parse(v, {"cmd", "-x", "-ff"});
    EXPECT_EQ(p.rc, CLI_OPT_UNKNOWN);
    EXPECT_EQ(p.out, "ERROR: Unknown '-ff' command line option specified.\nDid you mean '-f'?\n");
    EXPECT_EQ(check.refused, 1u);
    EXPECT_STREQ(check.lastRefused, "-ff");
    p = parse(v, {"cmd", "-d", "x"});
    EXPECT_EQ(p.rc, CLI_OPT_VALUE_ERROR);
    EXPECT_EQ(p.out, "ERROR: Invalid command. '-d' option has invalid decimal value.\n");
    EXPECT_EQ(check.refused, 1u); // a bad value is no refused word
    cliSetOptionCheck(nullptr);
    EXPECT_FALSE(cliOptionCheckOnly());
}

TEST_F(OptionValuesTest, LookupsOfAHandWrittenWalk) {
    EXPECT_EQ(cliFindOption(kTable, "-d"), &kTable[3]);
    EXPECT_EQ(cliFindOption(kTable, "-D"), nullptr);
    EXPECT_EQ(cliFindOption(nullptr, "-d"), nullptr);
    EXPECT_TRUE(cliOptionIs(kTable, "-f", "-f"));
    EXPECT_FALSE(cliOptionIs(kTable, "-x", "-f"));
    EXPECT_FALSE(cliOptionIs(kTable, nullptr, "-f"));
    EXPECT_TRUE(cliRowIs(&kTable[0], "-x"));
    EXPECT_FALSE(cliRowIs(nullptr, "-x"));
}

// Naming a word the table lacks, or reading a row as another type, is a fault of
// the program: it stops at once instead of reading nothing.
TEST(OptionValuesDeathTest, AWordOutsideTheTableOrOfAnotherTypeAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OptionValues v(kTable);
    EXPECT_DEATH(v.seen("-q"), "option '-q' is not in the command's option table");
    EXPECT_DEATH(v.u32("-f"), "option '-f' is read as a value of another type");
    EXPECT_DEATH(v.text("-d"), "option '-d' is read as a value of another type");
    EXPECT_DEATH(cliOptionIs(kTable, "-q", "-q"), "option '-q' is not in the command's option table");
}

} // namespace
