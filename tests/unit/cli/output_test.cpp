// Output channels, logging set-up and the hex dump / line eraser.
#include "cli/json.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "tests/support/run.h"
#include "tests/unit/cli/child.h"

#include <bit>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using clibasetest::runInChild;

namespace {

// One message on every channel.
void writeAll() {
    // Each channel gets a distinct letter and number through a different conversion (%d, %s, %c,
    // %u), so the output shows both which channels printed and that their arguments were
    // formatted. By default only the first four appear: cliPrint adds no line end, cliPrintLine
    // adds one, and warnings and errors get their "WARN!! " and "ERROR: " prefixes.
    cliPrint("p%d", 0);
    cliPrintLine("l%s", "1");
    cliWarn("w%c", '2');
    cliError("e%u", 3u);
    cliDebug("d%d", 4);
    cliVerbose("v%d", 5);
}

// One logging option as the option parser applies it: set the flag, store the
// file name, set up logging.
// The logging options as the command line leaves them after each option.
struct LoggingOptions {
    bool log = false;
    bool debug = false;
    bool verbose = false;
    // Each option overwrites this name, while the three flags only ever get set, so the last
    // option's argument decides the file.
    const char* logFileName = nullptr;
};

enum class Opt { Log, Debug, Verbose };
// Returns whatever cliSetupLogging returns for the options gathered so far. The tests expect 0 on
// success and 1 when the file cannot be created.
int applyOption(LoggingOptions* options, Opt opt, const char* file) {
    switch (opt) {
    case Opt::Log:
        options->log = true;
        break;
    case Opt::Debug:
        options->debug = true;
        break;
    case Opt::Verbose:
        options->verbose = true;
        break;
    }
    // For "--log a --verbose b" the second call replaces a.log with b.log. a.log is left behind
    // empty, and b.log gets every channel, including debug, because the verbose flag is on.
    options->logFileName = file;
    // Logging is set up again after every option, not once at the end, so option order matters.
    // With "--debug NULL --log file" the debug flag survives and the file replaces NULL, so debug
    // lines go to the file.
    return cliSetupLogging(options->logFileName, options->verbose, options->debug);
}

// Holds the sink handed to the registrar; it stays null until cliSetupLogging registers one.
void (*g_sink)(const char*) = nullptr;
// Passed to cliSetLibrarySinkRegistrar so the test can see whether a sink was registered and then
// call it.
void captureSink(void (*sink)(const char*)) {
    g_sink = sink;
}

} // namespace

TEST(CliOutput, ConsoleDefaults) {
    auto r = runInChild([] {
        writeAll();
        return std::string(cliLogFilePath() == nullptr ? "nolog" : "log");
    });
    // 100 is the status these tests expect when the lambda returns normally;
    // NumberEndOfInputEndsProcess expects 0 and an empty report when the process ends first.
    EXPECT_EQ(r.status, 100);
    EXPECT_EQ(r.report, "nolog");
    EXPECT_EQ(r.out, "p0l1\nWARN!! w2\nERROR: e3\n");
}

TEST(CliOutput, LongMessagesAreCut) {
    // Every form formats into 2048 bytes: 2047 characters survive, nothing overflows.
    veldtest::TempDir dir;
    const std::string log = dir.file("log");
    auto r = runInChild([&] {
        const std::string big(5000, 'x');
        cliPrint("%s", big.c_str());
        cliPrintLine("%s", "");
        cliError("%s", big.c_str());
        LoggingOptions options{};
        // From here on a verbose log file is active, so the warning is written both to the console
        // and to the file, while the verbose line goes only to the file.
        applyOption(&options, Opt::Verbose, log.c_str());
        cliWarn("%s", big.c_str());
        cliVerbose("%s", big.c_str());
        return std::string();
    });
    const std::string cut(2047, 'x');
    // The first cut line has no prefix; cliPrint's 2047 x's are ended only by the empty
    // cliPrintLine. Prefixes such as "WARN!! " come on top of the 2047 characters, not out of
    // them.
    EXPECT_EQ(r.out, cut + "\n" + "ERROR: " + cut + "\n" + "WARN!! " + cut + "\n");
    EXPECT_EQ(veldtest::readFile(log), "WARN!! " + cut + "\n[CLI-VERBOSE]: " + cut + "\n");
}

TEST(CliOutput, LongErrorRecordedInJsonIsCut) {
    veldtest::TempDir dir;
    const std::string json = dir.file("long.json");
    runInChild([&] {
        jsonCreateDocument(json.c_str());
        // 4000 characters are recorded, but only 2040 survive: "Error: " takes 7, 7 + 2040 = 2047,
        // and the terminator fills the 2048th byte.
        cliError("%s", std::string(4000, 'y').c_str());
        return std::to_string(jsonWriteDocument(1));
    });
    bool ok = false;
    std::string parsed = clibasetest::parseJsonFile(json, &ok);
    ASSERT_TRUE(ok) << parsed;
    // "Error: " and the message share one 2048-byte buffer.
    EXPECT_NE(parsed.find("\"logs\": [\"Error: " + std::string(2040, 'y') + "\"]"), std::string::npos);
}

// Each case applies its options in a fresh child and then writes one message per channel. The
// expectations show these rules. Any letter case of "null" means the console. Verbose also turns
// on debug. With a file, debug and verbose lines go only to the file, tagged "[CLI-DEBUG]: " there
// but padded to "[CLI-DEBUG  ]: " on the console. When NULL follows a file, the file keeps the
// plain channels and debug and verbose move to the console.
TEST(CliOutput, LoggingOptionOrder) {
    veldtest::TempDir dir;
    const std::string fileA = dir.file("a.log");
    const std::string fileB = dir.file("b.log");
    struct Step {
        Opt opt;
        std::string file;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::string console;
        std::string a; // contents of a.log afterwards ("-" when it must not exist)
        std::string b;
    } cases[] = {
        {"no option", {}, "p0l1\nWARN!! w2\nERROR: e3\n", "-", "-"},
        {"--log file",
         {{Opt::Log, fileA}},
         "p0l1\nWARN!! w2\nERROR: e3\n",
         "p0l1\nWARN!! w2\nERROR: e3\n",
         "-"},
        {"--debug NULL", {{Opt::Debug, "NULL"}}, "p0l1\nWARN!! w2\nERROR: e3\n[CLI-DEBUG  ]: d4\n", "-", "-"},
        {"--debug null", {{Opt::Debug, "null"}}, "p0l1\nWARN!! w2\nERROR: e3\n[CLI-DEBUG  ]: d4\n", "-", "-"},
        {"--debug file",
         {{Opt::Debug, fileA}},
         "p0l1\nWARN!! w2\nERROR: e3\n",
         "p0l1\nWARN!! w2\nERROR: e3\n[CLI-DEBUG]: d4\n",
         "-"},
        {"--verbose NULL",
         {{Opt::Verbose, "NuLl"}},
         "p0l1\nWARN!! w2\nERROR: e3\n[CLI-DEBUG  ]: d4\n[CLI-VERBOSE]: v5\n",
         "-",
         "-"},
        {"--verbose file",
         {{Opt::Verbose, fileA}},
         "p0l1\nWARN!! w2\nERROR: e3\n",
         "p0l1\nWARN!! w2\nERROR: e3\n[CLI-DEBUG]: d4\n[CLI-VERBOSE]: v5\n",
         "-"},
        {"--log file --debug NULL",
         {{Opt::Log, fileA}, {Opt::Debug, "NULL"}},
         "p0l1\nWARN!! w2\nERROR: e3\n[CLI-DEBUG  ]: d4\n",
         "p0l1\nWARN!! w2\nERROR: e3\n",
         "-"},
        {"--debug NULL --log file",
         {{Opt::Debug, "NULL"}, {Opt::Log, fileA}},
         "p0l1\nWARN!! w2\nERROR: e3\n",
         "p0l1\nWARN!! w2\nERROR: e3\n[CLI-DEBUG]: d4\n",
         "-"},
        {"--log a --verbose b",
         {{Opt::Log, fileA}, {Opt::Verbose, fileB}},
         "p0l1\nWARN!! w2\nERROR: e3\n",
         "",
         "p0l1\nWARN!! w2\nERROR: e3\n[CLI-DEBUG]: d4\n[CLI-VERBOSE]: v5\n"},
        {"--verbose file --log NULL",
         {{Opt::Verbose, fileA}, {Opt::Log, "NULL"}},
         "p0l1\nWARN!! w2\nERROR: e3\n[CLI-DEBUG  ]: d4\n[CLI-VERBOSE]: v5\n",
         "p0l1\nWARN!! w2\nERROR: e3\n",
         "-"},
    };
    // Removing both files first makes "-" mean that this case itself did not create the file.
    for (const Case& c : cases) {
        std::filesystem::remove(fileA);
        std::filesystem::remove(fileB);
        auto r = runInChild([&] {
            LoggingOptions options{};
            std::string results;
            for (const Step& s : c.steps) {
                results += std::to_string(applyOption(&options, s.opt, s.file.c_str()));
            }
            writeAll();
            return results;
        });
        // One "0" per step: every setup in these cases must succeed.
        EXPECT_EQ(r.report, std::string(c.steps.size(), '0')) << c.what;
        EXPECT_EQ(r.out, c.console) << c.what;
        EXPECT_EQ(std::filesystem::exists(fileA) ? veldtest::readFile(fileA) : "-", c.a) << c.what;
        EXPECT_EQ(std::filesystem::exists(fileB) ? veldtest::readFile(fileB) : "-", c.b) << c.what;
    }
}

TEST(CliOutput, LogFileNames) {
    veldtest::TempDir dir;
    // "nullx" is a real file name; the file is truncated when it is set up.
    veldtest::writeFile(dir.file("nullx"), "stale contents\n");
    // The third argument is the child's working directory, so the relative name "nullx" lands in
    // the temporary folder. cliLogFilePath reports the name exactly as it was given.
    auto r = runInChild(
        [] {
            LoggingOptions options{};
            int result = applyOption(&options, Opt::Log, "nullx");
            cliPrintLine("hello");
            return std::to_string(result) + " " + (cliLogFilePath() ? cliLogFilePath() : "none");
        },
        "", dir.path());
    EXPECT_EQ(r.report, "0 nullx");
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_EQ(veldtest::readFile(dir.file("nullx")), "hello\n");

    // A file that cannot be created fails the option and changes nothing.
    const std::string bad = dir.file("missing/folder/x.log");
    auto r2 = runInChild([&] {
        LoggingOptions options{};
        // A failed setup returns 1 and prints the open error, and the debug line stays hidden; the
        // plain console channels are not affected.
        int result = applyOption(&options, Opt::Debug, bad.c_str());
        cliDebug("invisible");
        cliPrintLine("still console");
        return std::to_string(result);
    });
    EXPECT_EQ(r2.report, "1");
    EXPECT_EQ(r2.out, "ERROR: Unable to open the log file '" + bad + "'. Open error.\nstill console\n");
}

TEST(CliOutput, LogFileLostLater) {
    // A log file that cannot be opened any more costs only the file copy.
    veldtest::TempDir dir;
    const std::string sub = dir.file("sub");
    std::filesystem::create_directory(sub);
    const std::string log = sub + "/x.log";
    auto r = runInChild([&] {
        LoggingOptions options{};
        applyOption(&options, Opt::Log, log.c_str());
        cliPrintLine("first");
        // The folder is removed between two writes. The expected output shows the next write
        // reporting the open failure before the warning still reaches the console.
        std::filesystem::remove_all(sub);
        cliWarn("second");
        return std::string();
    });
    EXPECT_EQ(r.out, "first\nERROR: Unable to open the log file '" + log + "'. Open error.\nWARN!! second\n");
}

TEST(CliOutput, VerboseNullRegistersLibrarySink) {
    auto r = runInChild([] {
        cliSetLibrarySinkRegistrar(captureSink);
        LoggingOptions options{};
        // Debug with NULL registers no sink; only the verbose step below does.
        applyOption(&options, Opt::Debug, "NULL");
        std::string before = g_sink == nullptr ? "none" : "set";
        applyOption(&options, Opt::Verbose, "NULL");
        if (g_sink != nullptr) {
            // The text contains "%s" and a lone "%". It must come out unchanged, so the sink
            // writes it as plain text rather than using it as a format.
            g_sink("library line %s 100%\n");
        }
        return before + (g_sink == nullptr ? " none" : " set");
    });
    EXPECT_EQ(r.report, "none set");
    EXPECT_EQ(r.out, "library line %s 100%\n");
}

// Errors are collected in the JSON document's "logs" array with an "Error: " prefix, and warnings
// are not. Both cases expect the same array, showing that a log file makes no difference.
TEST(CliOutput, ErrorsRecordedInJsonOnConsoleAndWithALogFile) {
    veldtest::TempDir dir;
    struct Case {
        bool logFile;
        const char* expectedLogs;
    } cases[] = {
        {false, "[\"Error: first 1\", \"Error: second\"]"},
        {true, "[\"Error: first 1\", \"Error: second\"]"},
    };
    for (const Case& c : cases) {
        const std::string json = dir.file(c.logFile ? "with-log.json" : "console.json");
        auto r = runInChild([&] {
            LoggingOptions options{};
            if (c.logFile) {
                applyOption(&options, Opt::Log, dir.file("x.log").c_str());
            }
            jsonCreateDocument(json.c_str());
            cliError("first %d", 1);
            cliWarn("a warning is not recorded");
            cliError("second");
            return std::to_string(jsonWriteDocument(1));
        });
        EXPECT_EQ(r.report, "0");
        bool ok = false;
        std::string parsed = clibasetest::parseJsonFile(json, &ok);
        ASSERT_TRUE(ok) << parsed;
        EXPECT_NE(parsed.find(std::string("\"logs\": ") + c.expectedLogs), std::string::npos) << parsed;
    }
}

TEST(CliHexDump, WordLayout) {
    if (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "expected words are written for a little-endian host";
    }
    auto r = runInChild([] {
        // The bytes run 'A' to 'T', with 0x00 and 0x7F put at offsets 5 and 6; the text column
        // shows both as '.'.
        uint8_t data[20];
        for (int i = 0; i < 20; ++i) {
            data[i] = static_cast<uint8_t>('A' + i);
        }
        data[5] = 0x00;
        data[6] = 0x7F;
        // Each group of four bytes is printed as one 32-bit word of the host: 41 42 43 44 becomes
        // 44434241, and 'E', 00, 7F, 'H' becomes 487f0045. 20 bytes make one full row of 16 and a
        // row of 4 at address 0x1000 + 0x10.
        return std::to_string(cliHexDump(data, sizeof data, 0x1000));
    });
    EXPECT_EQ(r.report, "0");
    // Header: 8 blanks of the empty address field, 2 blanks, four right-aligned heads.
    const std::string header = std::string(10, ' ') + "       0        4        8        C\n";
    // Row 2 has one word, three blank fields of 8 characters each plus their separators, then 2 blanks.
    EXPECT_EQ(r.out, header + "00001000: 44434241 487f0045 4c4b4a49 504f4e4d   ABCD E..H IJKL MNOP\n" +
                         "00001010: 54535251 " + std::string(27, ' ') + "  QRST\n");
}

TEST(CliHexDump, ByteLayout) {
    auto r = runInChild([] {
        uint8_t data[10];
        for (int i = 0; i < 10; ++i) {
            data[i] = static_cast<uint8_t>(i * 0x11);
        }
        // Here the dump comes out one byte at a time, eight per row, after an empty line and a
        // column header. Each value is i * 0x11, so the bytes run 00 to 99 across rows 20000000
        // and 20000008.
        return std::to_string(cliHexDump(data, sizeof data, 0x20000000));
    });
    EXPECT_EQ(r.report, "0");
    EXPECT_EQ(r.out, "\n"
                     "          0  1  2  3  4  5  6  7  \n"
                     "20000000 00 11 22 33 44 55 66 77 \n"
                     "20000008 88 99 \n");
}

TEST(CliHexDump, CheckedVariant) {
    auto r = runInChild([] {
        uint8_t data[4] = {1, 2, 3, 4};
        // A null pointer and a zero length are each refused with 1 and the same error line, so the
        // report is "11".
        std::string report = std::to_string(cliHexDumpChecked(nullptr, 4, 0));
        report += std::to_string(cliHexDumpChecked(data, 0, 0));
        return report;
    });
    EXPECT_EQ(r.report, "11");
    EXPECT_EQ(r.out, "ERROR: Accessing invalid memory.\nERROR: Accessing invalid memory.\n");
}

TEST(CliOutput, EraseLineWritesNoEscapesIntoAPipe) {
    // Standard output of the child is a pipe: a progress line is never redrawn
    // there, so nothing is written.
    auto r = runInChild([] {
        cliEraseLine();
        // cliProgressRedraws is false when standard output is a pipe, which is why the erase wrote
        // nothing.
        return std::string(cliProgressRedraws() ? "redraws" : "plain");
    });
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.report, "plain");
}

TEST(CliOutput, ProgressIntoAPipePrintsOncePerTenPercent) {
    auto r = runInChild([] {
        std::string due;
        CliProgress meter(1000);
        // With steps of 7, the first values at or past each 100 are 105, 203 (7 × 29), 301 and so
        // on. The loop ends at 994, so the final report comes from the separate due(1000). due(0)
        // reports nothing.
        for (uint64_t done = 0; done <= 1000; done += 7)
            if (meter.due(done))
                due += std::to_string(done) + " ";
        if (meter.due(1000))
            due += "1000";
        // text(250) gives the percentage with a size part; passing false leaves the size part off,
        // giving just " 25%".
        return due + "|" + meter.text(250) + "|" + meter.text(250, false);
    });
    // The first call at or past each 10 % step, and the end.
    EXPECT_EQ(r.report, "105 203 301 406 504 602 700 805 903 1000| 25% (0/1 KiB)| 25%");
    EXPECT_EQ(r.out, "");
}
