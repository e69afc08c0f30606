// Splitting command lines into words.
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

#include "capture.h"
#include "shell/registry.h"
#include "tests/e2e/shell/expected.h"

using shelltest::captured;

namespace {

using TokenizerTest = shelltest::ShellTest;

// One row of the table: the line passed to cliTokenizeCommand, the status it must return, and the
// words it must produce, in order.
struct TokenCase {
    const char* name;
    std::string line;
    int result;
    std::vector<std::string> words;
};

// Test names and failure messages show the case name.
void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << c.name;
}

// A parameterised fixture that turns each TokenCase row into one test, named from the row's name
// field.
class TokenizeTest : public shelltest::ShellTest, public testing::WithParamInterface<TokenCase> {};

TEST_P(TokenizeTest, SplitsAtBlanksOnly) {
    const TokenCase& c = GetParam();
    // Count is seeded with 99 rather than 0, so the empty cases show that the tokenizer writes a
    // zero count itself. Otherwise the copy below would read 99 entries from a null array.
    uint32_t count = 99;
    char** words = nullptr;
    // The call runs inside captured, so anything the tokenizer prints is collected; every row
    // expects no output at all.
    std::string out =
        captured([&] { EXPECT_EQ(cliTokenizeCommand(c.line.c_str(), &count, &words), c.result); });
    // The words are copied out before cliFreeTokens releases them. For lines with no words, count
    // is 0 and an empty vector results.
    std::vector<std::string> got(words, words + count);
    cliFreeTokens(count, words);
    EXPECT_EQ(got, c.words);
    EXPECT_EQ(out, "");
}

// "show" plus 1019 blanks is 1023 characters, the longest line accepted. The trailing blanks
// separate nothing, so one word remains.
const std::string k1023 = "show" + std::string(1019, ' ');
const std::string kWord1023(1023, 'a');

// Only blanks split words: tabs, a newline inside the line and double quotes stay part of a word,
// and case is kept. Lines without any word return 3 with an empty list.
INSTANTIATE_TEST_SUITE_P(
    Lines, TokenizeTest,
    testing::Values(TokenCase{"Empty", "", 3, {}}, TokenCase{"OnlyNewline", "\n", 3, {}},
                    TokenCase{"OnlyBlanks", "     ", 3, {}},
                    TokenCase{"BlanksAroundWords", "  show   -x  ", 0, {"show", "-x"}},
                    TokenCase{"TabStaysInWord", "show\t-x", 0, {"show\t-x"}},
                    TokenCase{"NewlineInsideStaysInWord", "help\n", 0, {"help\n"}},
                    TokenCase{"NoQuoting", "dl -f \"a b\"", 0, {"dl", "-f", "\"a", "b\""}},
                    TokenCase{"CaseKept", "Show X", 0, {"Show", "X"}},
                    TokenCase{"Line1023Split", k1023, 0, {"show"}},
                    TokenCase{"Word1023", kWord1023, 0, {kWord1023}}),
    [](const testing::TestParamInfo<TokenCase>& i) { return std::string(i.param.name); });

// This line is 1024 characters, one more than k1023. It is refused with the error line followed by
// the usage text, count reset to 0 and words left null.
TEST_F(TokenizerTest, TokenizerRefusesLineOf1024WithMessageAndUsage) {
    const std::string line = "show" + std::string(1020, ' ');
    uint32_t count = 7;
    char** words = nullptr;
    int rc = 0;
    std::string out = captured([&] { rc = cliTokenizeCommand(line.c_str(), &count, &words); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(words, nullptr);
    EXPECT_EQ(out, "ERROR: Invalid command specified. Unknown command or invalid length of the command.\n" +
                       veldexpect::usageText());
}

// A null line gives the same 3 as an empty line and still writes a count of zero.
TEST_F(TokenizerTest, TokenizerWithoutLineIsNothingDone) {
    uint32_t count = 7;
    char** words = nullptr;
    EXPECT_EQ(cliTokenizeCommand(nullptr, &count, &words), 3);
    EXPECT_EQ(count, 0u);
}

} // namespace
