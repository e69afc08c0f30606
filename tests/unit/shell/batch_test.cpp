// The batch file reader: file sizes, line lengths, line ends, comments, and stopping
// at the first failing command.
#include <gtest/gtest.h>
#include <string>

#include "capture.h"
#include "tests/e2e/shell/expected.h"
#include "tests/support/run.h"

using shelltest::captured;

namespace {

struct Batch {
    int rc;
    std::string out;
};

// Each test writes its script into a fresh temporary directory, and the ShellTest base resets the
// output channels and g_shell before each test. Because dir is declared before file, it is built
// first, so dir.file can be called in file's initializer.
class BatchTest : public shelltest::ShellTest {
  protected:
    veldtest::TempDir dir;
    std::string file = dir.file("script.txt");

    // Every call overwrites the same script.txt, so one test can run several contents in turn.
    Batch runContent(const std::string& content) {
        veldtest::writeFile(file, content);
        return runFile(file);
    }
    Batch runFile(const std::string& name) {
        // Batch mode is set both in the options handed to cliRunBatchFile and in the global shell
        // state.
        ShellOptions o{};
        o.runMode = RUN_MODE_BATCH;
        g_shell.runMode = RUN_MODE_BATCH;
        Batch b{};
        // The lambda stores the return code while standard output is being captured, so rc and out
        // come from the same run.
        b.out = captured([&] { b.rc = cliRunBatchFile(name.c_str(), &o); });
        return b;
    }
    // One message covers both cases: files too short (1 or 2 bytes) and files over 2097152 bytes.
    std::string tooShortOrLong() const {
        return "ERROR: Invalid file '" + file +
               "' specified. Invalid file length or Max size supported is '2097152' bytes.\n"
               "ERROR: Batch failed in parsing the script file.\n";
    }
};

// What one executed "help quit" line prints.
std::string executed(const std::string& line) {
    // The echo of the line, the group header and the dash rule, followed by the help lines of
    // quit.
    std::string out =
        "\nExecuting command : '" + line + "'\n\nCommand from Generic/Offline\n" + veldexpect::kDashes + "\n";
    return out + veldexpect::joinLines(veldexpect::quitHelpLines());
}

TEST_F(BatchTest, EmptyFile) {
    // An empty file gets the size message first, then the open failure, then the batch failure.
    Batch b = runContent("");
    EXPECT_EQ(b.rc, 1);
    EXPECT_EQ(b.out, "ERROR: File length is not sufficient, size is less than 1 Byte\n"
                     "ERROR: Invalid file '" +
                         file +
                         "' specified. Unable to open the file.\n"
                         "ERROR: Batch failed in parsing the script file.\n");
}

TEST_F(BatchTest, MissingFile) {
    const std::string missing = dir.file("missing.txt");
    Batch b = runFile(missing);
    EXPECT_EQ(b.rc, 1);
    EXPECT_EQ(b.out,
              "ERROR: Failed to open the specified file " + missing + "\nERROR: Invalid file '" + missing +
                  "' specified. Unable to open the file.\nERROR: Batch failed in parsing the script file.\n");
}

// One and two bytes are refused. Three bytes of comment are accepted, run nothing and print
// nothing.
TEST_F(BatchTest, FileSizes) {
    Batch b = runContent("h");
    EXPECT_EQ(b.rc, 1);
    EXPECT_EQ(b.out, tooShortOrLong());
    b = runContent("he");
    EXPECT_EQ(b.rc, 1);
    EXPECT_EQ(b.out, tooShortOrLong());
    b = runContent("#ab");
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.out, "");

    std::string max = "help quit\n";
    // "help quit\n" is 10 bytes, so 2097142 newlines pad the file to exactly 2097152 bytes. The
    // blank lines run nothing.
    max += std::string(2097152 - max.size(), '\n');
    b = runContent(max);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.out, executed("help quit"));

    // At 2097153 bytes the file is refused, and not even the first line runs.
    b = runContent(max + "\n");
    EXPECT_EQ(b.rc, 1);
    EXPECT_EQ(b.out, tooShortOrLong()); // refused before any line runs
}

TEST_F(BatchTest, LineOf4097BytesStopsAtThatLine) {
    // Lines are checked as they are read: the first line runs, the 4097-byte line stops the batch,
    // and the last line never runs.
    Batch b = runContent("help quit\n" + std::string(4097, 'x') + "\nhelp quit\n");
    EXPECT_EQ(b.rc, 1);
    EXPECT_EQ(
        b.out,
        executed("help quit") +
            "ERROR: Invalid file contents for the batch script. Line length should not exceed '4096'\n");
    // The same at the very end of the file, without a line end.
    b = runContent(std::string(4097, 'x'));
    EXPECT_EQ(b.rc, 1);
    EXPECT_EQ(b.out,
              "ERROR: Invalid file contents for the batch script. Line length should not exceed '4096'\n");
}

TEST_F(BatchTest, LineOf4096BytesIsTooLongACommand) {
    const std::string refused =
        "ERROR: Invalid command specified. Unknown command or invalid length of the command.\n" +
        veldexpect::usageText();
    // "help" plus 4092 spaces is 4096 characters. It passes the line-length check but is refused
    // as a command, and the batch stops before the second line.
    Batch b = runContent("help" + std::string(4092, ' ') + "\nhelp quit\n");
    EXPECT_EQ(b.rc, 1);
    EXPECT_EQ(b.out, refused);
    b = runContent("help" + std::string(1020, ' ') + "\nhelp quit\n"); // 1024 characters
    EXPECT_EQ(b.rc, 1);
    EXPECT_EQ(b.out, refused);
}

TEST_F(BatchTest, LineOf1023CharactersRuns) {
    // 9 + 1014 = 1023 characters, the longest line seen to run here. The trailing spaces stay in
    // the echoed line.
    const std::string line = "help quit" + std::string(1014, ' ');
    Batch b = runContent(line + "\n");
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.out, executed(line));
}

TEST_F(BatchTest, LineEndsAndComments) {
    using namespace std::string_literals;
    // Each case gives the file content and how many "help quit" lines should run. Every case must
    // end with rc 0.
    struct Case {
        const char* name;
        std::string content;
        int lines; // "help quit" lines expected to run
    } cases[] = {
        {"LF", "help quit\nhelp quit\n", 2},         {"CRLF", "# header\r\nhelp quit\r\nhelp quit\r\n", 2},
        {"CR", "help quit\rhelp quit", 2},           {"NUL", "help quit\0help quit\0"s, 2},
        {"FF", "help quit\xffhelp quit\xff", 2},     {"Comments", "#help help\n#\nhelp quit\n# bogus\n", 1},
        {"BlankLines", "\n\n   \nhelp quit\n\n", 1}, {"NoFinalLineEnd", "help quit", 1},
    };
    for (const Case& c : cases) {
        Batch b = runContent(c.content);
        EXPECT_EQ(b.rc, 0) << c.name;
        std::string want;
        // The expected output is one executed("help quit") block for each line that runs.
        for (int i = 0; i < c.lines; ++i)
            want += executed("help quit");
        EXPECT_EQ(b.out, want) << c.name;
    }
}

TEST_F(BatchTest, FailingCommandStopsTheBatch) {
    // The failing line is still echoed. Its error and the command listing end the batch, so the
    // third line never runs.
    Batch b = runContent("help quit\nbogus\nhelp quit\n");
    EXPECT_EQ(b.rc, 1);
    EXPECT_EQ(b.out, executed("help quit") +
                         "\nExecuting command : 'bogus'\nERROR: Invalid or unknown command 'bogus'\n"
                         "\nFollowing are the list of commands available, \n" +
                         veldexpect::groupedListingText());
}

TEST_F(BatchTest, FailureWithoutShellErrorCodeWritesDebugLine) {
    // A refused help leaves the last shell error code at 0.
    Batch b{};
    {
        // Parsing these arguments first puts the debug setting into effect for the batch run that
        // follows.
        char name[] = "veldrun", opt[] = "--debug", value[] = "NULL";
        char* argv[] = {name, opt, value, nullptr};
        ShellOptions o{};
        uint32_t code = 0;
        // argc is 3; the nullptr after the three words ends argv.
        ASSERT_EQ(cliParseArguments(3, argv, &code, &o), 0);
    }
    b = runContent("help a b\n");
    EXPECT_EQ(b.rc, 1);
    // Only the debug line is searched for, because the refused help prints other text around it.
    EXPECT_NE(b.out.find("[CLI-DEBUG  ]: Handle this error condition and change the error code.\n"),
              std::string::npos)
        << b.out;
}

} // namespace
