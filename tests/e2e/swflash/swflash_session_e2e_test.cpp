// A command owns its device from start to end: the exclusive device lock keeps
// a second run off a device another run holds, and a stop signal at any point
// of a download ends it through the same cleanup as any other way out: the
// flash is given back to the firmware, the other copy and the flash tables
// are untouched, the copy being written never looks valid, and the run exits
// 128 + the signal number with one line saying what happened. The lab's
// "kill-after N SIGNAL" fault sends the signal at the N-th register access, so
// every point is hit without timing races.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "tests/support/lab.h"

namespace {

using veldtest::RunResult;
using Bytes = std::string;

constexpr const char* kA0 = "orrin2-a0-flash";
constexpr uint32_t kCopy1 = 0x200000, kCopy2 = 0x400000, kCopySize = 0x200000;
constexpr uint32_t kTables = 0x80000;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class SwitchSessionE2E : public veldtest::LabTest {
  protected:
    void SetUp() override {
        RunResult r = initLab("flash");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    Bytes flash(const std::string& device) {
        return veldtest::readFile(lab() + "/" + device + "/flash-cs0.bin");
    }
    uint64_t agent(const std::string& device, const std::string& name) {
        std::istringstream in(veldtest::readFile(lab() + "/" + device + "/firmware-agent"));
        std::string n;
        uint64_t v = 0;
        while (in >> n >> v)
            if (n == name)
                return v;
        return ~uint64_t(0);
    }
    std::string firmware(const std::string& version) {
        const std::string path = dir_.file("fw-" + version + ".bin");
        RunResult r = veldlab({"make-firmware", "orrin2", path, "--version", version, "--size", "0x20000"});
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }
    // The lock files the lab holds (one per device a run has locked).
    std::vector<std::string> lockFiles() {
        std::vector<std::string> out;
        if (DIR* d = opendir((lab() + "/locks").c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(lab() + "/locks/" + e->d_name);
            closedir(d);
        }
        return out;
    }
};

TEST_F(SwitchSessionE2E, ASecondRunOnALockedDeviceFailsAtOnceAndOtherDevicesProceed) {
    const std::string fw = firmware("1.2.9.0");
    const Bytes image = veldtest::readFile(fw);
    RunResult r = veldrun({"-i", "1", "dl", "-f", fw, "-r", "2", "-s"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> locks = lockFiles();
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_TRUE(contains(locks[0], "/pci-0000-01-00.0.lock")) << locks[0];

    // Another run holds device 1 (this test, with its process id in the file).
    const int fd = ::open(locks[0].c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string pid = std::to_string(::getpid());
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, (pid + "\n").data(), pid.size() + 1, 0), ssize_t(pid.size() + 1));
    const Bytes before = flash(kA0);
    const uint64_t requests = agent(kA0, "requests"), restarts = agent(kA0, "restarts");

    const std::string other = firmware("1.2.9.5");
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"dl", "-f", other, "-r", "1", "-s"}, {"erase", "-r", "4", "-s"}}) {
        std::vector<std::string> args = {"-i", "1"};
        args.insert(args.end(), cmd.begin(), cmd.end());
        r = veldrun(args);
        EXPECT_EQ(r.status, 1) << cmd[0];
        EXPECT_TRUE(
            contains(r.out, "ERROR: Device '") &&
            contains(r.out, "' (pci-0000-01-00.0) is in use by another veldrun run (process " + pid + ").\n"))
            << r.out;
        EXPECT_FALSE(contains(r.out, "SPI access")) << r.out;
    }
    // -wait gives up at its deadline (the lab's clock) with the same message.
    r = veldrun({"-wait", "3", "-i", "1", "erase", "-r", "4", "-s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "is in use by another veldrun run (process " + pid + ").\n")) << r.out;
    r = veldrun({"-wait", "forever", "-i", "1", "erase", "-r", "4", "-s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "ERROR: -wait option must have an argument of 0 to 3600 seconds.\n"))
        << r.out;
    // The losers took nothing: no IDLE request, no restart, the flash as it was.
    EXPECT_EQ(flash(kA0), before);
    EXPECT_EQ(agent(kA0, "requests"), requests);
    EXPECT_EQ(agent(kA0, "restarts"), restarts);
    // Reads that change nothing need no lock.
    EXPECT_EQ(veldrun({"-i", "1", "show"}).status, 0);
    // Another device proceeds meanwhile.
    r = veldrun({"-i", "2", "erase", "-r", "4", "-s"});
    EXPECT_EQ(r.status, 0) << r.out;

    ::close(fd);
    r = veldrun({"-i", "1", "dl", "-f", other, "-r", "1", "-s"});
    EXPECT_EQ(r.status, 0) << r.out;
    const Bytes otherImage = veldtest::readFile(other);
    EXPECT_EQ(flash(kA0).substr(kCopy1, otherImage.size()), otherImage);
    EXPECT_EQ(flash(kA0).substr(kCopy2, image.size()), image);
}

// Every refusal of dl, ul, erase and sbr comes before the flash is taken: no
// IDLE request (so no restart at a release), the flash byte for byte as it was.
TEST_F(SwitchSessionE2E, EveryRefusalComesBeforeTheFlashIsTaken) {
    const std::string fw = firmware("1.2.9.0");
    veldtest::writeFile(dir_.file("big.bin"), Bytes(kCopySize + 0x100, '\x5A'));
    veldtest::writeFile(dir_.file("junk.bin"), Bytes(0x3000, '\x11'));
    veldtest::writeFile(dir_.file("pkg.bin"), Bytes(0x100, '\x22'));
    veldtest::writeFile(dir_.file("short-cfg.bin"), Bytes(6, '\x01'));
    veldtest::writeFile(dir_.file("big-sbr.bin"), Bytes(0x40000, '\x33'));
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"dl", "-f", fw, "-r", "1", "-cs", "5"},
         "",
         "ERROR: '-cs' has an invalid chip select. Chip select value should be between 0 to 4"},
        {{"dl", "-p", "pkg.bin", "-o", "0x10002", "-s"},
         "",
         "ERROR: Invalid flash write buffer offset alignment."},
        {{"dl", "-f", fw, "-r", "3", "-s"}, "", "ERROR: Invalid region specified. Region '3' is not valid."},
        {{"dl", "-c", "short-cfg.bin", "-r", "3", "-s"},
         "",
         "ERROR: Invalid region specified. Region '3' is not valid."},
        {{"dl", "-f", fw, "-r", "100", "-s"},
         "",
         "ERROR: '-r' has an invalid region value. Region value must be an integer with only two digits"},
        {{"dl", "-p", "pkg.bin", "-r", "1", "-s"},
         "",
         "ERROR: Invalid command specified. '-r' is not supported for the complete flash."},
        {{"dl", "-f", fw, "-r", "1", "-o", "0x1000", "-s"},
         "",
         "ERROR: Invalid command. '-o' is not supported for this operation."},
        {{"dl", "-i", fw, "-s"},
         "",
         "ERROR: Invalid command. '-r' option is mandatory for the image download."},
        {{"dl", "-f", fw, "-r", "1", "-sbr", fw, "-s"},
         "",
         "ERROR: Invalid command specified. '-sbr' is supported only for recovery mode."},
        {{"dl", "-f", "missing.bin", "-r", "1", "-s"},
         "",
         "ERROR: Failed to open the specified file missing.bin"},
        {{"dl", "-i", fw, "-r", "50", "-s"}, "", "ERROR: Region '50' not found on the flash table."},
        {{"dl", "-f", "big.bin", "-r", "1", "-s"},
         "",
         "ERROR: Specified image size '2097408' is greater than the actual region size '2097152'"},
        {{"dl", "-f", "junk.bin", "-r", "2", "-s"}, "", "ERROR: Firmware validation failed."},
        {{"dl", "-f", "junk.bin", "-s"}, "", "ERROR: Firmware validation failed."},
        {{"dl", "-c", "short-cfg.bin", "-s"}, "", "      Config Image : Invalid / Validation Failed"},
        {{"dl", "-f", fw, "-r", "2"}, "no\n", "'FW Download' operation aborted by user."},
        {{"dl", "-f", fw}, "no\n", "Operation aborted."},
        {{"erase", "-r", "12", "-s"},
         "",
         "ERROR: Invalid region index (12). Flash does not have a valid region to erase."},
        {{"erase", "-f", "-offset", "0x1000"},
         "",
         "ERROR: Invalid command. '-offset' and '-size' must be used together."},
        {{"erase", "-f"}, "no\n", "'Complete Flash Erase' operation aborted by user."},
        // Ranges no part on chip select 0 can hold (its window maps 128 MiB).
        {{"erase", "-f", "-offset", "0x8000000", "-size", "0x1000", "-s"},
         "",
         "ERROR: Invalid flash range. Offset 0x8000000 and size 0x1000 do not fit the flash of chip select 0 "
         "(at most 0x8000000 bytes)."},
        {{"ul", "-f", "-offset", "0x7fff000", "-size", "0x2000", "-o", "out.bin", "-s"},
         "",
         "ERROR: Invalid range. Offset and Size does not fall under the Flash size."},
        {{"dl", "-p", "pkg.bin", "-o", "0x7ffff80", "-s"},
         "",
         "ERROR: Invalid flash range. Offset 0x7ffff80 and size 0x100 do not fit the flash of chip select 0 "
         "(at most 0x8000000 bytes)."},
        {{"erase", "-r", "1", "-offset", "0", "-size", "0x1000", "-s"},
         "",
         "ERROR: Invalid command. Unknown parameters used for '-r'"},
        {{"erase", "-f", "-r", "1", "-s"}, "", "ERROR: Invalid command. Must specify either -f or -r"},
        {{"erase", "-r", "100", "-s"}, "", "ERROR: Invalid command. Region value length should be 2 digits."},
        {{"erase", "-r", "1"}, "no\n", "'Erase region' operation aborted by user."},
        {{"ul", "-f", "-o", "out.bin", "-size", "0", "-offset", "0"},
         "",
         "ERROR: Invalid size. Size must require a valid value."},
        {{"ul", "-r", "50", "-o", "out.bin", "-s"},
         "",
         "ERROR: Invalid region index. Flash does not have a specified region 50 to upload."},
        {{"ul", "-f", "-r", "1", "-o", "out.bin"},
         "",
         "ERROR: Invalid options used. '-f' and '-r' cannot be combined with each other."},
        {{"ul", "-f", "-offset", "0", "-o", "out.bin", "-s"},
         "",
         "ERROR: Invalid options used. '-offset' and '-size' both must be specified together."},
        {{"ul", "-r", "1", "-s"}, "", "ERROR: Invalid command syntax. '-o' option is mandatory."},
        {{"ul", "-r", "1", "-o", "out.bin"}, "no\n", "'Upload' operation aborted by user."},
        {{"sbr", "-d", "-b", "junk.bin", "-r", "1", "-s"}, "", "ERROR: SBR File has invalid HW signature."},
        {{"sbr", "-d", "-b", "big-sbr.bin", "-r", "1", "-s"},
         "",
         "ERROR: SBR file 'big-sbr.bin' (262144 bytes) is larger than the SBR region (261120 bytes)."},
        {{"sbr", "-e", "-s"}, "", "ERROR: Invalid command. '-r' is mandatory for the command."},
        {{"sbr", "-e", "-r", "1"}, "no\n", "'SBR Erase' operation aborted by user."},
        {{"sbr", "-d", "-b", "sbr1.bin", "-r", "2"}, "no\n", "'SBR Download' operation aborted by user."},
        {{"sbr", "-d", "-b", fw, "-r", "9", "-s"},
         "",
         "ERROR: '-r' has an invalid region value. Region value must be an integer from 0 to 5"},
        {{"sbr", "-u", "-r", "1"},
         "",
         "ERROR: Invalid command. '-x' or '-b' is required for the command operation."},
    };
    // A good SBR to offer: the one in slot 1 (its upload takes the flash, before the counts below).
    RunResult up = veldrun({"-i", "1", "sbr", "-u", "-r", "1", "-b", "sbr1.bin"}, "yes\n");
    ASSERT_EQ(up.status, 0) << up.out;
    const Bytes before = flash(kA0);
    const uint64_t requests = agent(kA0, "requests"), restarts = agent(kA0, "restarts");
    const uint64_t hardResets = agent(kA0, "hard-resets");
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-i", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string what;
        for (const std::string& a : c.args)
            what += a + " ";
        RunResult r = veldrun(args, c.input);
        EXPECT_EQ(r.status, 1) << what << r.out;
        EXPECT_TRUE(contains(r.out, c.message + "\n")) << what << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, "SPI access")) << what << ": the flash was taken\n" << r.out;
        EXPECT_EQ(flash(kA0), before) << what;
        EXPECT_EQ(agent(kA0, "requests"), requests) << what << ": an IDLE request";
        EXPECT_EQ(agent(kA0, "restarts"), restarts) << what << ": a firmware restart";
        EXPECT_EQ(agent(kA0, "hard-resets"), hardResets) << what;
    }
}

// A spread of interruption points over a download into copy 2 (identify,
// IDLE request, erase, body pages, read-back, header page, post-validation,
// release), for each stop signal.
TEST_F(SwitchSessionE2E, ASignalAtAnyPointOfADownloadGivesTheDeviceBackAndLeavesNoValidLookingCopy) {
    const std::string fw = firmware("1.2.9.0");
    const Bytes image = veldtest::readFile(fw);
    const Bytes factory = flash(kA0);
    struct Sig {
        const char* name;
        int number;
        const char* text;
    };
    const Sig signals[] = {
        {"INT", SIGINT, "SIGINT"}, {"TERM", SIGTERM, "SIGTERM"}, {"HUP", SIGHUP, "SIGHUP"}};
    // Register accesses of the run, about 200000 in all: discovery and the
    // pre-validation read up to about 26000, then the IDLE request, the erase,
    // the body's pages, its read-back, the header page, the post-validation
    // and the release. Each signal takes every third point.
    const std::vector<uint32_t> points = {50,     9000,   26200,  26600,  27500,  30000,  45000,  65000,
                                          85000,  105000, 125000, 138000, 141000, 143000, 146000, 149000,
                                          152000, 158000, 165000, 172000, 180000, 188000, 194000, 199000};
    int interrupted = 0, givenBack = 0;
    for (size_t k = 0; k < 3; ++k) {
        const Sig& s = signals[k];
        for (size_t i = k; i < points.size(); i += 3) {
            const std::string n = std::to_string(points[i]);
            const std::string what = std::string(s.name) + " at access " + n;
            ASSERT_EQ(veldlab({"clear-faults", lab()}).status, 0);
            ASSERT_EQ(veldlab({"fault", lab(), kA0, "kill-after", n, s.name}).status, 0) << what;
            const Bytes before = flash(kA0);
            RunResult r = veldrun({"-i", "1", "dl", "-f", fw, "-r", "2", "-s"});
            const Bytes after = flash(kA0);
            // Given back on every way out.
            EXPECT_NE(agent(kA0, "state"), 3u) << what << ": the firmware was left IDLE";
            EXPECT_EQ(agent(kA0, "held"), 0u) << what;
            EXPECT_EQ(agent(kA0, "violations"), 0u) << what;
            EXPECT_EQ(agent(kA0, "requests"), agent(kA0, "restarts"))
                << what << ": an IDLE request not released";
            // Nothing outside copy 2 changed.
            EXPECT_EQ(after.substr(0, kTables), factory.substr(0, kTables)) << what << ": flash tables";
            EXPECT_EQ(after.substr(kCopy1, kCopySize), factory.substr(kCopy1, kCopySize)) << what;
            EXPECT_EQ(after.substr(kCopy2 + kCopySize), before.substr(kCopy2 + kCopySize)) << what;
            const Bytes copy = after.substr(kCopy2, image.size());
            if (r.status == 0) {
                EXPECT_EQ(copy, image) << what;
                continue;
            }
            ++interrupted;
            EXPECT_EQ(r.status, 128 + s.number) << what << "\n" << r.out << r.err;
            EXPECT_TRUE(contains(r.out, std::string("ERROR: 'dl' was interrupted by ") + s.text + "; "))
                << what << "\n"
                << r.out;
            EXPECT_FALSE(contains(r.out, "Post validation of the image is successful.")) << what;
            if (contains(r.out, "the flash was given back to the switch firmware.\n"))
                ++givenBack;
            // The interruption line is the only error of the run.
            EXPECT_EQ(r.out.find("ERROR: "), r.out.find("ERROR: 'dl' was interrupted")) << what << "\n"
                                                                                        << r.out;
            // A copy whose header page was written is complete: a partial copy
            // keeps a header that is not the image's (erased or the old one
            // only when nothing was erased yet).
            const Bytes head = image.substr(0, 256);
            if (copy.substr(0, 256) == head) {
                EXPECT_EQ(copy, image) << what << ": a partial copy carries the image's header";
            }
        }
        // After the spread, a plain rerun succeeds.
        ASSERT_EQ(veldlab({"clear-faults", lab()}).status, 0);
        RunResult r = veldrun({"-i", "1", "dl", "-f", fw, "-r", "2", "-s"});
        EXPECT_EQ(r.status, 0) << s.name << r.out << r.err;
        EXPECT_EQ(flash(kA0).substr(kCopy2, image.size()), image) << s.name;
    }
    EXPECT_GE(interrupted, 20) << "the spread of points missed the download";
    EXPECT_GE(givenBack, 15) << "too few points fell while the flash was held";
}

// erase -f over a range stopped by each signal at points spread over the
// erase: the flash is given back, nothing outside the range changes, the
// range is erased in whole units from its start and untouched after the
// point the signal stopped it, and a rerun erases it all.
TEST_F(SwitchSessionE2E, ASignalDuringARangeEraseGivesTheDeviceBackAndErasesOnlyInsideTheRange) {
    const Bytes factory = flash(kA0);
    struct Point {
        const char* access;
        const char* name;
        int number;
        const char* text;
    };
    // The run makes about 1100 register accesses: discovery, the IDLE
    // request, 32 unit erases, the release.
    const Point points[] = {{"150", "INT", SIGINT, "SIGINT"},    {"260", "TERM", SIGTERM, "SIGTERM"},
                            {"380", "HUP", SIGHUP, "SIGHUP"},    {"500", "INT", SIGINT, "SIGINT"},
                            {"640", "TERM", SIGTERM, "SIGTERM"}, {"780", "HUP", SIGHUP, "SIGHUP"},
                            {"900", "INT", SIGINT, "SIGINT"},    {"1000", "TERM", SIGTERM, "SIGTERM"}};
    const Bytes erased(kCopySize, '\xFF');
    int interrupted = 0;
    for (const Point& p : points) {
        const std::string what = std::string(p.name) + " at access " + p.access;
        ASSERT_EQ(veldlab({"clear-faults", lab()}).status, 0);
        ASSERT_EQ(veldlab({"fault", lab(), kA0, "kill-after", p.access, p.name}).status, 0) << what;
        veldtest::writeFile(lab() + "/" + kA0 + "/flash-cs0.bin", factory);
        RunResult r = veldrun({"-i", "1", "erase", "-f", "-offset", "0x400000", "-size", "0x200000", "-s"});
        const Bytes after = flash(kA0);
        EXPECT_NE(agent(kA0, "state"), 3u) << what << ": the firmware was left IDLE";
        EXPECT_EQ(agent(kA0, "held"), 0u) << what;
        EXPECT_EQ(agent(kA0, "violations"), 0u) << what;
        EXPECT_EQ(agent(kA0, "requests"), agent(kA0, "restarts")) << what << ": an IDLE request not released";
        EXPECT_EQ(after.substr(0, kCopy2), factory.substr(0, kCopy2)) << what;
        EXPECT_EQ(after.substr(kCopy2 + kCopySize), factory.substr(kCopy2 + kCopySize)) << what;
        // Inside the range: whole erased units, then the factory bytes.
        const Bytes range = after.substr(kCopy2, kCopySize);
        size_t units = 0;
        while (units < kCopySize / 0x10000 &&
               range.substr(units * 0x10000, 0x10000) == erased.substr(0, 0x10000))
            ++units;
        EXPECT_EQ(range.substr(units * 0x10000),
                  factory.substr(kCopy2 + units * 0x10000, kCopySize - units * 0x10000))
            << what << ": a unit erased out of order or in part";
        if (r.status == 0) {
            EXPECT_EQ(range, erased) << what;
            continue;
        }
        ++interrupted;
        EXPECT_EQ(r.status, 128 + p.number) << what << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.out, std::string("ERROR: 'erase' was interrupted by ") + p.text +
                                        "; the flash was given back to the switch firmware.\n"))
            << what << "\n"
            << r.out;
        EXPECT_EQ(r.out.find("ERROR: "), r.out.find("ERROR: 'erase' was interrupted")) << what << "\n"
                                                                                       << r.out;
        EXPECT_FALSE(contains(r.out, "has been erased successfully")) << what;
    }
    EXPECT_GE(interrupted, 5) << "the spread of points missed the erase";
    ASSERT_EQ(veldlab({"clear-faults", lab()}).status, 0);
    RunResult r = veldrun({"-i", "1", "erase", "-f", "-offset", "0x400000", "-size", "0x200000", "-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(flash(kA0).substr(kCopy2, kCopySize), erased);
}

// At the interactive prompt Ctrl-C ends the command and the prompt comes back
// (the next line runs; `show` no longer gives a version for the copy cut
// short); a hang-up ends the shell with 129.
TEST_F(SwitchSessionE2E, InteractiveCtrlCBringsThePromptBackAndAHangUpEndsTheShell) {
    const std::string fw = firmware("1.2.9.0");
    // -full: the erase comes first, so access 60000 falls into the writing
    // (a download that compares first is still reading the region there).
    const std::string lines = "dl -f " + fw + " -r 2 -s -full\nshow\n";
    ASSERT_EQ(veldlab({"fault", lab(), kA0, "kill-after", "60000", "INT"}).status, 0);
    RunResult r = veldrun({"-i", "1"}, lines);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out,
                         "ERROR: 'dl' was interrupted by SIGINT; the copy being written is incomplete (its "
                         "header page is erased, so its signature check fails); the flash was given back "
                         "to the switch firmware.\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "FW Version (Copy 2)  : Invalid/Not available\n")) << r.out;
    EXPECT_NE(agent(kA0, "state"), 3u);

    ASSERT_EQ(veldlab({"clear-faults", lab()}).status, 0);
    ASSERT_EQ(veldlab({"fault", lab(), kA0, "kill-after", "60000", "HUP"}).status, 0);
    r = veldrun({"-i", "1"}, lines);
    EXPECT_EQ(r.status, 128 + SIGHUP) << r.out;
    EXPECT_TRUE(contains(r.out, "ERROR: 'dl' was interrupted by SIGHUP; ")) << r.out;
    EXPECT_FALSE(contains(r.out, "FW Version (Copy 2)")) << "the shell went on after a hang-up\n" << r.out;
    EXPECT_NE(agent(kA0, "state"), 3u);
}

// The lab keeps what the chip keeps: a run cut off with no cleanup at all
// (a power cut of the host) leaves the firmware IDLE for the next process,
// `veldlab show` says so, and a reset of the device clears it.
TEST_F(SwitchSessionE2E, TheFirmwareAgentStateOutlivesTheProcessUntilAReset) {
    const std::string fw = firmware("1.2.9.0");
    ASSERT_EQ(veldlab({"fault", lab(), kA0, "flash-power-cut", "0", "300"}).status, 0);
    RunResult r = veldrun({"-i", "1", "dl", "-f", fw, "-r", "2", "-s"});
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.out;
    ASSERT_EQ(veldlab({"clear-faults", lab()}).status, 0);
    EXPECT_EQ(agent(kA0, "state"), 3u);
    std::string show = veldlab({"show", lab()}).out;
    EXPECT_TRUE(contains(show, "firmware agent: IDLE, processor running, watchdog on, 0 violation(s)\n"))
        << show;
    // A later process sees the IDLE firmware: the handshake finds it not READY.
    r = veldrun({"-i", "1", "show", "-spi"});
    EXPECT_TRUE(contains(r.out, "KRV71xxx SPI access not acquired. Proceeding with SPI FLASH access.\n"))
        << r.out;
    ASSERT_EQ(veldlab({"reset", lab(), kA0}).status, 0);
    show = veldlab({"show", lab()}).out;
    EXPECT_TRUE(contains(show, "firmware agent: READY, processor running, watchdog on, 0 violation(s)\n"))
        << show;
}

// A background job of a script starts with SIGINT ignored; it stays ignored,
// and the download runs to its end.
TEST_F(SwitchSessionE2E, ASignalIgnoredAtStartStaysIgnored) {
    const std::string fw = firmware("1.2.9.0");
    ASSERT_EQ(veldlab({"fault", lab(), kA0, "kill-after", "60000", "INT"}).status, 0);
    RunResult r = veldtest::run("/bin/sh",
                                {"-c", "trap '' INT; exec \"$0\" \"$@\"", veldtest::binPath("veldrun"), "-i",
                                 "1", "dl", "-f", fw, "-r", "2", "-s"},
                                labOptions());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Post validation of the image is successful.\n")) << r.out;
    EXPECT_EQ(flash(kA0).substr(kCopy2, 0x20000), veldtest::readFile(fw).substr(0, 0x20000));
}

// lm and perf interrupted while they margin lanes or sample the monitor: the
// lanes go back to normal settings, the monitor is stopped, the run exits
// 128 + the signal with the one line, and the next run works.
class SwitchPortSessionE2E : public veldtest::LabTest {};

TEST_F(SwitchPortSessionE2E, InterruptedMarginingAndSamplingGiveThePortsBack) {
    ASSERT_EQ(initLab("ports").status, 0);
    struct Case {
        std::vector<std::string> command;
        std::string access;
        const char* signal;
        int number;
        std::string line;
    };
    const std::vector<std::string> lm = {"lm", "-port", "16", "-ln", "1-2", "-ec",
                                         "4",  "-ts",   "6",  "-vs", "8"};
    const std::vector<std::string> perf = {"perf", "-loop", "3", "-delay", "10"};
    const std::vector<Case> cases = {
        {lm, "150", "INT", SIGINT,
         "ERROR: 'lm' was interrupted by SIGINT; the margined lanes are back in normal settings.\n"},
        {lm, "320", "TERM", SIGTERM,
         "ERROR: 'lm' was interrupted by SIGTERM; the margined lanes are back in normal settings.\n"},
        {lm, "480", "HUP", SIGHUP,
         "ERROR: 'lm' was interrupted by SIGHUP; the margined lanes are back in normal settings.\n"},
        {perf, "600", "TERM", SIGTERM,
         "ERROR: 'perf' was interrupted by SIGTERM; the performance monitor was stopped.\n"},
        {perf, "1000", "INT", SIGINT,
         "ERROR: 'perf' was interrupted by SIGINT; the performance monitor was stopped.\n"},
    };
    for (const Case& c : cases) {
        const std::string what = c.command[0] + " at access " + c.access;
        ASSERT_EQ(veldlab({"clear-faults", lab()}).status, 0);
        ASSERT_EQ(veldlab({"fault", lab(), "orrin2-48", "kill-after", c.access, c.signal}).status, 0);
        std::vector<std::string> args = {"-i", "2"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        RunResult r = veldrun(args);
        EXPECT_EQ(r.status, 128 + c.number) << what << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, c.line)) << what << "\n" << r.out;
        const std::string show = veldlab({"show", lab()}).out;
        EXPECT_FALSE(contains(show, "lanes away from normal settings")) << what << "\n" << show;
        EXPECT_FALSE(contains(show, "monitor running on stations: 0")) << what << "\n" << show;
        EXPECT_TRUE(contains(show, "margin steps with ASPM on: 0\n")) << what;
    }
    ASSERT_EQ(veldlab({"clear-faults", lab()}).status, 0);
    std::vector<std::string> args = {"-i", "2"};
    args.insert(args.end(), lm.begin(), lm.end());
    RunResult r = veldrun(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Result for lane 2 at port 16\n")) << r.out;
}

} // namespace
