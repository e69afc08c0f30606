// veldrun against hostile or failing files: a tessel.ini that is not a regular
// file, batch files that are not regular files, log and JSON files that cannot
// be written, and error lines recorded in the JSON document beside a log file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/lab.h"

namespace {

using veldtest::RunResult;
using veldtest::veldrun;

bool hasLine(const std::string& text, const std::string& line) {
    for (const std::string& l : veldtest::lines(text))
        if (l == line)
            return true;
    return false;
}

// A tessel.ini that is a directory, a FIFO without a writer, or a link to an
// endless device counts as no configuration: the run neither aborts nor blocks
// nor grows without bound, and prints what it prints without one.
TEST(RobustnessE2E, TesselIniThatIsNoRegularFileIsNoConfiguration) {
    veldtest::TempDir plain;
    const RunResult reference = veldrun({"help"}, "", plain.path());
    ASSERT_EQ(reference.status, 0);
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
    } cases[] = {
        {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
        {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
        {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        veldtest::TempDir dir;
        c.make(dir.file("tessel.ini"));
        const RunResult r = veldrun({"help"}, "", dir.path());
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        // Identical apart from the banner's time stamp line.
        auto want = veldtest::lines(reference.out), got = veldtest::lines(r.out);
        ASSERT_EQ(got.size(), want.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            if (i != 2) {
                EXPECT_EQ(got[i], want[i]) << c.name << " line " << i;
            }
        }
    }
}

TEST(RobustnessE2E, BatchFileThatIsNoRegularFileIsRefusedWithoutBlocking) {
    veldtest::TempDir dir;
    const std::string lab = dir.file("lab");
    ASSERT_EQ(veldtest::veldlab({"init", lab, "--profile", "demo"}).status, 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    for (const char* name : {"fifo", "folder"}) {
        const RunResult r = veldrun({"-i", "1", "--batch", name}, "", dir.path(), {{"TESSEL_LAB", lab}});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_TRUE(hasLine(
            r.out,
            "ERROR: Invalid file name specified/File does not exist. Note: Path should not have any spaces."))
            << r.out;
    }
}

TEST(RobustnessE2E, UnwritableJsonDocumentFailsTheRun) {
    veldtest::TempDir dir;
    const RunResult r = veldrun({"--json", "/dev/full", "help"}, "", dir.path());
    EXPECT_EQ(r.status, 1);
    const auto lines = veldtest::lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("ERROR: Write failed. Written size '0' and actual size '", 0), 0u) << r.out;
}

TEST(RobustnessE2E, UnwritableLogFileIsReportedOnceAndFailsTheRun) {
    veldtest::TempDir dir;
    const RunResult r = veldrun({"--log", "/dev/full", "help"}, "", dir.path());
    EXPECT_EQ(r.status, 1);
    size_t reports = 0;
    for (const std::string& l : veldtest::lines(r.out))
        reports += l == "ERROR: Unable to write to the log file '/dev/full'.";
    EXPECT_EQ(reports, 1u) << r.out;
    // The console output itself is complete.
    EXPECT_TRUE(hasLine(r.out, "Commands sets - Generic/Offline")) << r.out;
}

TEST(RobustnessE2E, EmptyLogFileNameIsRefusedWithAMessage) {
    veldtest::TempDir dir;
    for (const char* option : {"--log", "--debug", "--verbose"}) {
        const RunResult r = veldrun({option, "", "help"}, "", dir.path());
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_TRUE(hasLine(r.out, "ERROR: Unable to open the log file ''. Open error.")) << option << r.out;
    }
}

TEST(RobustnessE2E, ErrorsReachTheJsonDocumentWithAndWithoutALogFile) {
    for (bool withLog : {false, true}) {
        veldtest::TempDir dir;
        std::vector<std::string> args;
        if (withLog)
            args = {"--log", "run.log"};
        args.insert(args.end(), {"--json", "run.json", "bogus"});
        const RunResult r = veldrun(args, "", dir.path());
        EXPECT_EQ(r.status, 1);
        const auto doc = nlohmann::json::parse(veldtest::readFile(dir.file("run.json")), nullptr, false);
        ASSERT_FALSE(doc.is_discarded());
        const auto& status = doc["tessel"]["status"];
        EXPECT_EQ(status["exit-code"], 1);
        const std::vector<std::string> want = {
            "Error: Syntax of the command is incorrect. Target details are mandatory.",
            "Error: Use 'veldrun -h' to display the valid command options."};
        EXPECT_EQ(status["logs"].get<std::vector<std::string>>(), want) << "log file: " << withLog;
        if (withLog) {
            EXPECT_NE(
                veldtest::readFile(dir.file("run.log")).find("ERROR: Syntax of the command is incorrect."),
                std::string::npos);
        }
    }
}

} // namespace
