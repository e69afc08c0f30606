// Yes/no confirmation and the numeric prompt, driven through standard input.
#include "cli/output.h"
#include "tests/unit/cli/child.h"

#include <gtest/gtest.h>
#include <string>

using clibasetest::runInChild;

namespace {

// The prompt cliConfirm prints when it is given an operation name.
const std::string kAskDl = "Do you want to continue to perform 'dl' (Yes/No) : ";
// The prompt printed when no operation name is given.
const std::string kAsk = "Do you want to continue (Yes / No) : ";

} // namespace

// yes and no are accepted in any letter case, and the last line may lack its line end; yes returns
// 0 and an abort returns 4. "y" and an empty line get "Invalid input specified.", while words such
// as "yess" or "maybe" get "Invalid input string specified."; either way the question is asked
// again. End of input prints an error and aborts.
TEST(CliPrompt, Confirm) {
    struct Case {
        const char* operation;
        std::string input;
        std::string result;
        std::string out;
    } cases[] = {
        {"dl", "yes\n", "0", kAskDl},
        {"dl", "Yes\n", "0", kAskDl},
        {"dl", "YES\n", "0", kAskDl},
        {"dl", "yes", "0", kAskDl}, // last line without a line end
        {"dl", "y\nyes\n", "0", kAskDl + "Invalid input specified.\n" + kAskDl},
        {"dl", "yess\nno\n", "4",
         kAskDl + "Invalid input string specified.\n" + kAskDl + "'dl' operation aborted by user.\n"},
        {"dl", "NO\n", "4", kAskDl + "'dl' operation aborted by user.\n"},
        {"dl", "\nnO\n", "4",
         kAskDl + "Invalid input specified.\n" + kAskDl + "'dl' operation aborted by user.\n"},
        {"dl", "", "4", kAskDl + "ERROR: Not able to get user input.\n'dl' operation aborted by user.\n"},
        {"dl", "maybe\n", "4",
         kAskDl + "Invalid input string specified.\n" + kAskDl + "ERROR: Not able to get user input.\n" +
             "'dl' operation aborted by user.\n"},
        // A line longer than the answer buffer is refused once, not read again as further answers.
        {"dl", std::string(300, 'y') + "\nyes\n", "0", kAskDl + "Invalid input string specified.\n" + kAskDl},
        {nullptr, "no\n", "4", kAsk + "Operation aborted.\n"},
        {nullptr, "yes\n", "0", kAsk},
    };
    for (const Case& c : cases) {
        // The second argument of runInChild becomes the child's standard input.
        auto r = runInChild([&] { return std::to_string(cliConfirm(c.operation)); }, c.input);
        EXPECT_EQ(r.status, 100) << c.input;
        EXPECT_EQ(r.report, c.result) << c.input;
        EXPECT_EQ(r.out, c.out) << c.input;
    }
}

// The question is followed by " (Yes/No) : ". "Rate 100%s" is printed as written, so the question
// is not used as a format. A null question prints no prompt but still reads the answer.
TEST(CliPrompt, AskYesNo) {
    struct Case {
        const char* question;
        std::string input;
        std::string result;
        std::string out;
    } cases[] = {
        {"Erase all regions", "no\n", "4", "Erase all regions (Yes/No) : Operation aborted by user.\n"},
        {"Erase all regions", "yES\n", "0", "Erase all regions (Yes/No) : "},
        {"Rate 100%s", "x\nyes\n", "0",
         "Rate 100%s (Yes/No) : Invalid input specified.\nRate 100%s (Yes/No) : "},
        {nullptr, "no\n", "4", "Operation aborted by user.\n"},
    };
    for (const Case& c : cases) {
        auto r = runInChild([&] { return std::to_string(cliAskYesNo(c.question)); }, c.input);
        EXPECT_EQ(r.report, c.result) << c.input;
        EXPECT_EQ(r.out, c.out) << c.input;
    }
}

TEST(CliPrompt, NumberRange1To3) {
    struct Case {
        int repeat;
        int allowEmpty;
        std::string input;
        std::string report; // result and value
        std::string out;
    } cases[] = {
        {0, 0, "2\n", "0 2", "Pick: "},
        {0, 0, "3\n", "0 3", "Pick: "},
        {0, 0, "1", "0 1", "Pick: "},
        {0, 0, "4\n", "1 -", "Pick: "},
        {0, 0, "0\n", "1 -", "Pick: "},
        {0, 0, "01\n", "1 -", "Pick: "},
        {0, 0, "1a\n", "1 -", "Pick: "},
        {0, 0, " 1\n", "1 -", "Pick: "},
        {0, 0, "\n", "1 -", "Pick: "},
        {0, 1, "\n", "3 -", "Pick: "},
        {1, 1, "9\n\n", "3 -", "Pick: ERROR: Bad index\nPick: "},
        {1, 0, "4\n01\n\n1a\n2\n", "0 2",
         "Pick: ERROR: Bad index\nPick: ERROR: Bad index\nPick: ERROR: Bad index\nPick: ERROR: Bad "
         "index\nPick: "},
    };
    for (const Case& c : cases) {
        auto r = runInChild(
            [&] {
                // The value is reported only when the result is 0, so the preset only matters if a
                // failure wrote to it.
                uint32_t value = 0xFFFFFFFF;
                // With repeat 0 a bad line returns 1 at once, without the error text. With repeat
                // 1 each bad line prints "ERROR: Bad index" and prompts again. An empty line
                // returns 3 only when allowEmpty is set; otherwise it counts as a bad line.
                // Leading zeros beyond the maximum's digits, leading blanks and trailing letters
                // are all refused.
                int result = cliPromptNumber(c.repeat, "Pick: ", "Bad index", 1, 3, c.allowEmpty, &value);
                return std::to_string(result) + " " + (result == 0 ? std::to_string(value) : "-");
            },
            c.input);
        EXPECT_EQ(r.status, 100) << c.input;
        EXPECT_EQ(r.report, c.report) << c.input;
        EXPECT_EQ(r.out, c.out) << c.input;
    }
}

TEST(CliPrompt, NumberLimits) {
    struct Case {
        uint32_t minimum;
        uint32_t maximum;
        std::string input;
        std::string report;
    } cases[] = {
        {0, 0, "0\n", "0 0"},
        {0, 4294967295u, "4294967295\n", "0 4294967295"},
        {0, 4294967295u, "4294967296\n", "1 -"},
        {0, 4294967295u, "99999999999\n", "1 -"},
        {10, 200, "9\n", "1 -"},
        {10, 200, "010\n", "0 10"}, // three digits, as many as the maximum has
        {10, 200, "201\n", "1 -"},
    };
    for (const Case& c : cases) {
        auto r = runInChild(
            [&] {
                uint32_t value = 0;
                // 4294967296 has no more digits than the maximum but overflows 32 bits, so it is
                // refused rather than wrapped; eleven digits are refused as well.
                int result = cliPromptNumber(0, "N? ", "bad", c.minimum, c.maximum, 0, &value);
                return std::to_string(result) + " " + (result == 0 ? std::to_string(value) : "-");
            },
            c.input);
        EXPECT_EQ(r.report, c.report) << c.input;
    }
}

TEST(CliPrompt, NumberEndOfInputEndsProcess) {
    auto r = runInChild(
        [] {
            uint32_t value = 0;
            // "7" is refused, and then input ends. The expected status 0 with an empty report
            // shows that the process ends inside cliPromptNumber, after a last prompt and a line
            // end, without returning.
            cliPromptNumber(1, "Pick: ", "Bad index", 1, 3, 0, &value);
            return std::string("returned");
        },
        "7\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.report, "");
    EXPECT_EQ(r.out, "Pick: ERROR: Bad index\nPick: \n");
}

TEST(CliPrompt, NumberBadParameters) {
    auto r = runInChild(
        [] {
            uint32_t value = 0;
            std::string report;
            // A null prompt, a null error text and a minimum above the maximum each return 1 with
            // the FATAL line. No prompt is printed for any of them.
            report += std::to_string(cliPromptNumber(1, nullptr, "e", 1, 3, 0, &value));
            report += std::to_string(cliPromptNumber(1, "p", nullptr, 1, 3, 0, &value));
            report += std::to_string(cliPromptNumber(1, "p", "e", 4, 3, 0, &value));
            return report;
        },
        "1\n");
    EXPECT_EQ(r.report, "111");
    EXPECT_EQ(r.out, "FATAL: Invalid user parameter information. Code error.\n"
                     "FATAL: Invalid user parameter information. Code error.\n"
                     "FATAL: Invalid user parameter information. Code error.\n");
}
