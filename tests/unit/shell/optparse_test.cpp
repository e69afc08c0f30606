// The option parser of the command executors: every option type, result code and message.
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "shell/registry.h"

using shelltest::captured;

namespace {

using OptionParserTest = shelltest::ShellTest;

// One table with an option of every type and the results it fills.
struct Parsed {
    // Each counter is the seen flag the parser sets for its option. A second use of the same
    // option in one line is refused with 49.
    int seenFlag = 0, seenStr = 0, seenHex = 0, seenDec = 0, seenWide = 0, seenOpt = 0, seenList = 0,
        seenOptDec = 0;
    // Null until -f takes a value.
    char* str = nullptr;
    char* opt = reinterpret_cast<char*>(1); // type 6 must overwrite it, with null when no value follows
    // Sentinels that no case expects, so a test can tell whether the parser wrote the field. An
    // absent optional decimal and a bare 0x both leave 0 here.
    uint32_t hex = 0xAAAA, dec = 0xBBBB, optDec = 0xCCCC;
    // Filled from a 16-digit -w value: wide[1] takes the first eight digits and wide[0] the last
    // eight.
    uint32_t wide[2] = {0, 0};
    OptionWordList list{};
    // Each row gives the option word, its type, its seen counter and a target of the matching
    // kind: string pointer, 32-bit value, 64-bit pair or word list. The table points into this
    // object, so the Parsed must outlive the parse. The table ends with a row whose name is null.
    std::vector<OptionDescriptor> table() {
        return {
            {"-x", OPT_FLAG, &seenFlag, nullptr, nullptr, nullptr, nullptr},
            {"-f", OPT_STRING, &seenStr, &str, nullptr, nullptr, nullptr},
            {"-a", OPT_HEX32, &seenHex, nullptr, &hex, nullptr, nullptr},
            {"-d", OPT_DEC32, &seenDec, nullptr, &dec, nullptr, nullptr},
            {"-w", OPT_HEX64, &seenWide, nullptr, nullptr, wide, nullptr},
            {"-o", OPT_OPT_STRING, &seenOpt, &opt, nullptr, nullptr, nullptr},
            {"-l", OPT_WORD_LIST, &seenList, nullptr, nullptr, nullptr, &list},
            {"-n", OPT_OPT_DEC32, &seenOptDec, nullptr, &optDec, nullptr, nullptr},
            {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
        };
    }
};

// Splits on whitespace. The literal '' becomes an empty word, which is how DecEmpty passes an
// empty value.
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        out.push_back(w == "''" ? "" : w);
    return out;
}

struct Outcome {
    int rc;
    std::string out;
};

// The caller owns storage, so the words stay alive while the results are inspected. The word count
// includes the command name at index 0, and high is ORed into it to set bits above the count.
Outcome parse(const std::string& line, Parsed& p, std::vector<std::string>& storage, ArgWord high = 0) {
    storage = splitWords(line);
    std::vector<char*> words;
    for (auto& s : storage)
        words.push_back(s.data());
    auto table = p.table();
    Outcome r{};
    r.out = captured([&] {
        // Output is captured so the exact messages can be compared.
        r.rc = cliParseOptionTable(static_cast<ArgWord>(words.size()) | high, words.data(), table.data());
    });
    return r;
}

struct OptCase {
    const char* name;
    std::string line;
    int rc;
    std::string out; // exact output
};

// Test names and failure messages show the case name.
void PrintTo(const OptCase& c, std::ostream* os) {
    *os << c.name;
}

class OptionParserErrors : public shelltest::ShellTest, public testing::WithParamInterface<OptCase> {};

TEST_P(OptionParserErrors, ResultAndMessage) {
    const OptCase& c = GetParam();
    Parsed p;
    std::vector<std::string> storage;
    Outcome r = parse(c.line, p, storage);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.out, c.out);
}

std::string err(const std::string& m) {
    return "ERROR: " + m + "\n";
}

// Result codes seen here are 0 when accepted and 20 when the command has no options after it. An
// unknown word gives 21, and a missing, malformed or repeated value gives 49. A value word
// starting with a dash is refused rather than read, so -5 is never taken as a number. Parsing
// stops at the first error, so StopsAtFirstError reports only -q.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionParserErrors,
    testing::Values(
        OptCase{"BareCommand", "cmd", 20, ""}, OptCase{"AllAccepted", "cmd -x -f a", 0, ""},
        OptCase{"Unknown", "cmd -q", 21, err("Unknown '-q' command line option specified.")},
        OptCase{"UnknownAfterGood", "cmd -x stray", 21,
                err("Unknown 'stray' command line option specified.")},
        OptCase{"OptionWordsAreCaseSensitive", "cmd -X", 21,
                err("Unknown '-X' command line option specified.")},
        OptCase{"FlagTwice", "cmd -x -x", 49, err("'-x' option is specified multiple times.")},
        OptCase{"StringMissing", "cmd -f", 49, err("Invalid command. '-f' option must require a value.")},
        OptCase{"StringDash", "cmd -f -x", 49, err("Invalid command. '-f' option must require a value.")},
        OptCase{"StringTwice", "cmd -f a -f b", 49, err("'-f' option is specified multiple times.")},
        OptCase{"HexMissing", "cmd -a", 49,
                err("Invalid command. '-a' option must require an unsigned value.")},
        OptCase{"HexDash", "cmd -a -1", 49,
                err("Invalid command. '-a' option must require an unsigned value.")},
        OptCase{"HexBad", "cmd -a 0xZZ", 49, err("Invalid command. '-a' option has invalid Hex value.")},
        OptCase{"HexNineDigits", "cmd -a 123456789", 49,
                err("Invalid command. '-a' option has invalid Hex value.")},
        OptCase{"DecMissing", "cmd -d", 49, err("Invalid command. '-d' option must require a value.")},
        OptCase{"DecDash", "cmd -d -5", 49,
                err("Invalid command. '-d' option must require an unsigned value.")},
        OptCase{"DecLetters", "cmd -d 12a", 49,
                err("Invalid command. '-d' option has invalid decimal value.")},
        OptCase{"DecEmpty", "cmd -d ''", 49, err("Invalid command. '-d' option has invalid decimal value.")},
        OptCase{"DecElevenDigits", "cmd -d 12345678901", 49,
                err("Invalid command. '-d' option has invalid decimal value. Valid range is from 0 to "
                    "4294967295")},
        OptCase{"DecTenDigitsOverflow", "cmd -d 4294967296", 49,
                err("Invalid command. '-d' option has invalid decimal value. Valid range is from 0 to "
                    "4294967295")},
        OptCase{"WideMissing", "cmd -w", 49, err("Invalid command. '-w' option must require a value.")},
        OptCase{"WideDash", "cmd -w -x", 49,
                err("Invalid command. '-w' option must require an unsigned value.")},
        OptCase{"Wide15", "cmd -w 001122334455667", 49,
                err("Invalid command. '-w' option has invalid value format.")},
        OptCase{"Wide17", "cmd -w 00112233445566778", 49,
                err("Invalid command. '-w' option has invalid value format.")},
        OptCase{"WideNotHex", "cmd -w 001122334455667G", 49,
                err("Invalid command. '-w' option has invalid value format.")},
        OptCase{"WidePrefixInside", "cmd -w 0x1234560x123456", 49,
                err("Invalid command. '-w' option has invalid value format.")},
        OptCase{"OptStringTwice", "cmd -o -o", 49, err("'-o' option is specified multiple times.")},
        OptCase{"ListMissing", "cmd -l", 49, err("Invalid command. '-l' option must require a value.")},
        OptCase{"ListDash", "cmd -l -x", 49, err("Invalid command. '-l' option must require a value.")},
        OptCase{"OptDecLetters", "cmd -n 1x", 49,
                err("Invalid command. '-n' option has invalid decimal value.")},
        OptCase{"OptDecOverflow", "cmd -n 99999999999", 49,
                err("Invalid command. '-n' option has invalid decimal value. Valid range is from 0 to "
                    "4294967295")},
        OptCase{"StopsAtFirstError", "cmd -q -f", 21, err("Unknown '-q' command line option specified.")}),
    [](const testing::TestParamInfo<OptCase>& i) { return std::string(i.param.name); });

// Every option type appears in one line. The hex reader takes an uppercase 0X prefix and the
// decimal reader takes the full 32-bit maximum. -l gathers words until the next one starting with
// a dash, here a, b and c before -n.
TEST_F(OptionParserTest, OptionParserFillsEveryType) {
    Parsed p;
    std::vector<std::string> storage;
    Outcome r = parse("cmd -x -f file.bin -a 0Xff -d 4294967295 -w 0011223344556677 -o name -l a b c -n 42",
                      p, storage);
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(p.seenFlag, 1);
    EXPECT_STREQ(p.str, "file.bin");
    EXPECT_EQ(p.hex, 0xFFu);
    EXPECT_EQ(p.dec, 4294967295u);
    EXPECT_EQ(p.wide[1], 0x00112233u);
    EXPECT_EQ(p.wide[0], 0x44556677u);
    EXPECT_STREQ(p.opt, "name");
    ASSERT_EQ(p.list.count, 3u);
    EXPECT_STREQ(p.list.words[0], "a");
    EXPECT_STREQ(p.list.words[2], "c");
    EXPECT_EQ(p.optDec, 42u);
    // Seven value options, each counted once.
    EXPECT_EQ(p.seenStr + p.seenHex + p.seenDec + p.seenWide + p.seenOpt + p.seenList + p.seenOptDec, 7);
}

// An optional value is absent when the next word starts with a dash: -o gives null and -n gives 0.
// -a reads the bare 0x, and -l takes x before -x, which then sets the flag.
TEST_F(OptionParserTest, OptionalValuesAbsentBeforeNextOption) {
    Parsed p;
    std::vector<std::string> storage;
    Outcome r = parse("cmd -o -n -a 0x -l x -x", p, storage);
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(p.seenOpt, 1);
    EXPECT_EQ(p.opt, nullptr);
    EXPECT_EQ(p.seenOptDec, 1);
    EXPECT_EQ(p.optDec, 0u);
    EXPECT_EQ(p.hex, 0u); // a bare prefix reads as 0
    EXPECT_EQ(p.list.count, 1u);
    EXPECT_EQ(p.seenFlag, 1);
}

TEST_F(OptionParserTest, OptionalValuesAbsentAtEnd) {
    Parsed p;
    std::vector<std::string> storage;
    Outcome r = parse("cmd -n", p, storage);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(p.optDec, 0u);
    // A fresh Parsed, so counters and sentinels left by the first parse cannot mask the result of
    // the second.
    Parsed q;
    r = parse("cmd -o", q, storage);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(q.opt, nullptr);
}

TEST_F(OptionParserTest, OptionParserCountsOnlyLowHalfOfArgWord) {
    Parsed p;
    std::vector<std::string> storage;
    // 3 << 16 sets bits above a count of 1. The result matches BareCommand's 20, so only the low
    // half is read as the word count.
    Outcome r = parse("list", p, storage, 3u << 16);
    EXPECT_EQ(r.rc, 20);
}

// 1025 words after -l are one over the limit the message gives. The second half shows that exactly
// 1024 fit.
TEST_F(OptionParserTest, WordListRefusesMoreThanItsRoom) {
    std::string line = "cmd -l";
    for (int i = 0; i < 1025; ++i)
        line += " w" + std::to_string(i);
    Parsed p;
    std::vector<std::string> storage;
    Outcome r = parse(line, p, storage);
    EXPECT_EQ(r.rc, 49);
    EXPECT_EQ(r.out, err("Invalid command. '-l' option accepts at most 1024 values."));

    std::string fits = "cmd -l";
    for (int i = 0; i < 1024; ++i)
        fits += " w" + std::to_string(i);
    Parsed q;
    r = parse(fits, q, storage);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(q.list.count, 1024u);
}

// Each row is tried alone on "cmd -f v". An unknown type, here 9 or 0, returns 22 with an internal
// error message. So does a row whose target or seen pointer for its type is null.
TEST_F(OptionParserTest, TableErrors) {
    int seen = 0;
    char* s = nullptr;
    char w0[] = "cmd", w1[] = "-f", w2[] = "v";
    char* words[] = {w0, w1, w2};
    struct Case {
        OptionDescriptor row;
        std::string out;
    } cases[] = {
        {{"-f", 9, &seen, &s, nullptr, nullptr, nullptr},
         err("Invalid parser option specified. Internal error occurred.")},
        {{"-f", 0, &seen, &s, nullptr, nullptr, nullptr},
         err("Invalid parser option specified. Internal error occurred.")},
        {{"-f", OPT_STRING, &seen, nullptr, nullptr, nullptr, nullptr},
         err("Invalid command. '-f' option has invalid target value. Internal Error.")},
        {{"-f", OPT_HEX32, &seen, nullptr, nullptr, nullptr, nullptr},
         err("Invalid command. '-f' option has invalid target value. Internal Error.")},
        {{"-f", OPT_DEC32, &seen, nullptr, nullptr, nullptr, nullptr},
         err("Invalid command. '-f' option has invalid target value. Internal Error.")},
        {{"-f", OPT_HEX64, &seen, nullptr, nullptr, nullptr, nullptr},
         err("Invalid command. '-f' option has invalid target value. Internal Error.")},
        {{"-f", OPT_OPT_STRING, &seen, nullptr, nullptr, nullptr, nullptr},
         err("Invalid command. '-f' option has invalid target value. Internal Error.")},
        {{"-f", OPT_WORD_LIST, &seen, nullptr, nullptr, nullptr, nullptr},
         err("Invalid command. '-f' option has invalid target value. Internal Error.")},
        {{"-f", OPT_OPT_DEC32, &seen, nullptr, nullptr, nullptr, nullptr},
         err("Invalid command. '-f' option has invalid target value. Internal Error.")},
        {{"-f", OPT_FLAG, nullptr, nullptr, nullptr, nullptr, nullptr},
         err("Invalid command. '-f' option has invalid target value. Internal Error.")},
    };
    for (const Case& c : cases) {
        // Reset so a row that writes seen does not carry its value into the next row.
        seen = 0;
        // Ends with a null-name row, as Parsed::table does.
        OptionDescriptor table[] = {c.row, {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr}};
        int rc = 0;
        std::string out = captured([&] { rc = cliParseOptionTable(3, words, table); });
        // The type is streamed to name the failing row.
        EXPECT_EQ(rc, 22) << c.row.type;
        EXPECT_EQ(out, c.out) << c.row.type;
    }
}

} // namespace
