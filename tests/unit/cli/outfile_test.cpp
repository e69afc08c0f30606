// The output-file writer: regular files replaced only when complete, links
// kept, devices written in place, failures that leave the old contents and
// remove nothing but the writer's own temporary file.
#include "cli/outfile.h"
#include "tests/support/run.h"
#include "tests/unit/cli/child.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using clibasetest::runInChild;
namespace fs = std::filesystem;

namespace {

// Every entry of a folder, links not followed: name -> "link:target" or the contents.
std::map<std::string, std::string> listing(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (fs::is_symlink(e.symlink_status()))
            out[name] = "link:" + fs::read_symlink(e.path()).string();
        else
            out[name] = veldtest::readFile(e.path().string());
    }
    return out;
}

} // namespace

TEST(CliOutputFile, WritesWholeFilesAndKeepsLinks) {
    veldtest::TempDir dir;
    veldtest::writeFile(dir.file("old.bin"), "old contents");
    chmod(dir.file("old.bin").c_str(), 0640);
    veldtest::writeFile(dir.file("real.bin"), "behind a link");
    ASSERT_EQ(symlink("real.bin", dir.file("link.bin").c_str()), 0);
    ASSERT_EQ(symlink("made.bin", dir.file("dangling.bin").c_str()), 0);
    struct Case {
        std::string name;   // written
        std::string result; // the file that must hold the data afterwards
    } cases[] = {
        {dir.file("new.bin"), dir.file("new.bin")},
        {dir.file("old.bin"), dir.file("old.bin")},
        {dir.file("link.bin"), dir.file("real.bin")},
        {dir.file("dangling.bin"), dir.file("made.bin")},
    };
    for (const Case& c : cases) {
        auto r = runInChild([&] { return std::to_string(cliSaveOutputFile(c.name.c_str(), "DATA", 4)); });
        EXPECT_EQ(r.report, "0") << c.name;
        EXPECT_EQ(veldtest::readFile(c.result), "DATA") << c.name;
    }
    // The links are still links, the replaced file kept its mode, and no
    // temporary file is left over.
    std::map<std::string, std::string> want = {
        {"new.bin", "DATA"},           {"old.bin", "DATA"},  {"real.bin", "DATA"},
        {"link.bin", "link:real.bin"}, {"made.bin", "DATA"}, {"dangling.bin", "link:made.bin"},
    };
    EXPECT_EQ(listing(dir.path()), want);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("old.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(CliOutputFile, FailuresLeaveWhatWasThere) {
    veldtest::TempDir dir;
    veldtest::writeFile(dir.file("old.bin"), "old contents");
    ASSERT_EQ(symlink("/dev/full", dir.file("full").c_str()), 0);
    const auto before = listing(dir.path());
    const std::string big(64 * 1024, 'x');
    struct Case {
        const char* what;
        std::string name;
        std::string report; // open result, write+commit result
    } cases[] = {
        // A file size limit fails the writes the way a full disk does.
        {"disk full", dir.file("old.bin"), "0 1"},
        {"disk full, new file", dir.file("new.bin"), "0 1"},
        // Through a link to a device that refuses every write: the link and
        // the device stay.
        {"device", dir.file("full"), "0 1"},
        {"missing folder", dir.file("no/such.bin"), "1"},
        {"a folder", dir.path(), "1"},
    };
    for (const Case& c : cases) {
        auto r = runInChild([&] {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {
                4096, 4096
            };
            setrlimit(RLIMIT_FSIZE, &limit);
            CliOutputFile out;
            if (out.open(c.name.c_str()) != 0)
                return std::string("1");
            const int rc = out.write(big.data(), big.size()) != 0 || out.commit() != 0 ? 1 : 0;
            return "0 " + std::to_string(rc);
        });
        EXPECT_EQ(r.report, c.report) << c.what;
        EXPECT_EQ(listing(dir.path()), before) << c.what;
    }
    struct stat st {};
    EXPECT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(CliOutputFile, AbandonedAndUnfinishedFilesAreRemoved) {
    veldtest::TempDir dir;
    veldtest::writeFile(dir.file("old.bin"), "old contents");
    const auto before = listing(dir.path());
    // Dropped without commit.
    auto r = runInChild([&] {
        CliOutputFile out;
        const int opened = out.open(dir.file("old.bin").c_str());
        return std::to_string(opened) + std::to_string(out.write("new", 3));
    });
    EXPECT_EQ(r.report, "00");
    EXPECT_EQ(listing(dir.path()), before);
    // The program exits (exit(), not a return) while the file is open.
    r = runInChild([&] {
        static CliOutputFile* out = new CliOutputFile;
        out->open(dir.file("new.bin").c_str());
        out->write("new", 3);
        exit(7);
        return std::string();
    });
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(listing(dir.path()), before);
}
