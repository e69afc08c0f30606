// The lab's clock: virtual time with timing "instant" (sleeps advance it at
// once, shared through LAB/clock by every process and every opening of the
// lab, race-free), the host's clock with "datasheet", and the library's
// exported clock following the lab chosen by TESSEL_LAB.
#include "lab/backend.h"
#include "lab/clock.h"
#include "lab/lab.h"
#include "tessel/tessel.h"

#include "tests/support/run.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using tessel::platform::realClock;

namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kSecond = 1000 * kMs;

std::string labJson(const char* timing) {
    return std::string(R"({"format": 1, "timing": ")") + timing + R"(", "devices": []})";
}

// The virtual time as LAB/clock holds it, read without the clock's code.
uint64_t clockFile(const std::string& dir) {
    // LAB/clock is exactly eight bytes holding the nanosecond count in host byte order; any other
    // size fails the test and reads as 0.
    std::string bytes = veldtest::readFile(dir + "/clock");
    uint64_t v = 0;
    EXPECT_EQ(bytes.size(), sizeof v);
    if (bytes.size() == sizeof v)
        memcpy(&v, bytes.data(), sizeof v);
    return v;
}

class LabClockTest : public ::testing::Test {
  protected:
    // The test's TESSEL_LAB is kept so TearDown can restore it, and the working directory moves to
    // the lab because tessel.ini is read from there.
    void SetUp() override {
        if (const char* lab = getenv("TESSEL_LAB"))
            savedLab_ = lab;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path()); // tessel.ini is read from here
    }
    void TearDown() override {
        // The library is shut down first, so it lets go of the lab before its directory stops
        // being the working directory.
        TesselExit();
        std::filesystem::current_path(old_);
        // An empty saved value is handled like an unset one: the variable is removed, not set to
        // "".
        if (!savedLab_.empty())
            setenv("TESSEL_LAB", savedLab_.c_str(), 1);
        else
            unsetenv("TESSEL_LAB");
    }
    std::string makeLab(const char* timing) {
        veldtest::writeFile(dir_.file("lab.json"), labJson(timing));
        return dir_.path();
    }
    std::unique_ptr<lab::Lab> open() {
        std::string error;
        auto l = lab::Lab::open(dir_.path(), &error);
        EXPECT_TRUE(l) << error;
        return l;
    }
    veldtest::TempDir dir_;
    std::filesystem::path old_;
    std::string savedLab_;
};

} // namespace

TEST_F(LabClockTest, InstantLabTurnsTheLibrarysPausesIntoVirtualTime) {
    setenv("TESSEL_LAB", makeLab("instant").c_str(), 1);
    ASSERT_EQ(TesselInitialize(), 0u) << TesselInitializeErrorText();

    uint64_t realStart = realClock().nowNs();
    uint64_t start = TesselMonotonicNs();
    std::vector<uint64_t> readings;
    // Five 5000 ms sleeps advance virtual time by exactly 5 s each, with no real waiting and no
    // drift.
    for (int i = 0; i < 5; ++i) { // five rediscovery pauses of 5 s
        TesselSleepMs(5000);
        readings.push_back(TesselMonotonicNs() - start);
    }
    EXPECT_EQ(readings,
              (std::vector<uint64_t>{5 * kSecond, 10 * kSecond, 15 * kSecond, 20 * kSecond, 25 * kSecond}));
    TesselSleepUs(250);
    EXPECT_EQ(TesselMonotonicNs() - start, 25 * kSecond + 250 * 1000);
    EXPECT_LT(realClock().nowNs() - realStart, 5 * kSecond); // nothing was waited for
    // The file holds the shared time itself: the start reading plus the 25.00025 s slept.
    EXPECT_EQ(clockFile(dir_.path()), start + 25 * kSecond + 250 * 1000);

    // Shut down, the library is back on the host's clock.
    TesselExit();
    uint64_t before = realClock().nowNs();
    // After TesselExit the reading falls between two host clock readings, so it is the host's
    // monotonic time again.
    uint64_t reading = TesselMonotonicNs();
    EXPECT_GE(reading, before);
    EXPECT_LE(reading, realClock().nowNs());
}

TEST_F(LabClockTest, VirtualTimeIsSharedByEveryOpeningAndKeptBetweenRuns) {
    makeLab("instant");
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    uint64_t t0 = a->clock().nowNs();
    a->clock().sleepNs(3 * kSecond);
    // b sees a's sleep at once because both openings read the same LAB/clock.
    EXPECT_EQ(b->clock().nowNs(), t0 + 3 * kSecond);
    b->clock().sleepNs(2 * kSecond);
    EXPECT_EQ(a->clock().nowNs(), t0 + 5 * kSecond);
    a.reset();
    b.reset();
    // A new opening after both are closed still reads t0 + 5 s, so the time outlives the
    // processes.
    EXPECT_EQ(open()->clock().nowNs(), t0 + 5 * kSecond);

    // The platform's clock is the lab's.
    std::string error;
    auto p = lab::createLabPlatform(dir_.path(), &error);
    ASSERT_TRUE(p) << error;
    // Sleeping through the platform's clock advances the same file by one millisecond.
    p->clock().sleepNs(kMs);
    EXPECT_EQ(clockFile(dir_.path()), t0 + 5 * kSecond + kMs);
}

TEST_F(LabClockTest, ConcurrentSleepsOfSeveralProcessesAllCount) {
    makeLab("instant");
    uint64_t t0 = open()->clock().nowNs();
    constexpr int kProcesses = 3;
    constexpr int kSleeps = 20000;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string error;
            auto l = lab::Lab::open(dir_.path(), &error);
            if (!l)
                _exit(2);
            uint64_t last = l->clock().nowNs();
            for (int k = 0; k < kSleeps; ++k) {
                // Process i sleeps i + 1 nanoseconds each time, so the three children race on the
                // shared file with different step sizes.
                l->clock().sleepNs(uint64_t(i) + 1);
                uint64_t now = l->clock().nowNs();
                if (now < last + uint64_t(i) + 1) // a sleep shorter than asked, or time going back
                    _exit(3);
                last = now;
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Every nanosecond slept by every process landed: 20000 * (1 + 2 + 3).
    EXPECT_EQ(clockFile(dir_.path()) - t0, uint64_t(kSleeps) * (1 + 2 + 3));
}

TEST_F(LabClockTest, WithoutAUsableClockFileTheTimeIsKeptInTheProcess) {
    makeLab("instant");
    // A directory at the clock's path cannot be opened as a file, so the clock falls back to time
    // kept in the process.
    std::filesystem::create_directory(dir_.file("clock")); // cannot be opened as a file
    auto l = open();
    ASSERT_TRUE(l);
    uint64_t t0 = l->clock().nowNs();
    l->clock().sleepNs(7 * kSecond);
    EXPECT_EQ(l->clock().nowNs(), t0 + 7 * kSecond);
    // shared() reports that fallback: this clock is not backed by LAB/clock.
    EXPECT_FALSE(lab::VirtualClock::open(dir_.path())->shared());
}

TEST(VirtualClock, SleepsSaturateInsteadOfWrapping) {
    lab::VirtualClock c;
    // A clock made without a lab starts at zero.
    EXPECT_EQ(c.nowNs(), 0u);
    // UINT64_MAX − 10 plus 100 would wrap to 89; the clock stops at UINT64_MAX instead.
    c.sleepNs(UINT64_MAX - 10);
    c.sleepNs(100);
    EXPECT_EQ(c.nowNs(), UINT64_MAX);
}

TEST_F(LabClockTest, DatasheetLabSleepsInRealTime) {
    setenv("TESSEL_LAB", makeLab("datasheet").c_str(), 1);
    ASSERT_EQ(TesselInitialize(), 0u) << TesselInitializeErrorText();
    uint64_t before = realClock().nowNs();
    TesselSleepMs(30);
    // With "datasheet" timing the sleep really takes at least 30 ms of host time.
    EXPECT_GE(realClock().nowNs() - before, 30 * kMs);
    uint64_t reading = TesselMonotonicNs(); // the host's monotonic time
    EXPECT_GE(reading, before + 30 * kMs);
    EXPECT_LE(reading, realClock().nowNs());
    // Real-time timing never creates LAB/clock.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("clock")));

    auto l = open();
    ASSERT_TRUE(l);
    // Its clock is the very realClock() object, compared by address, not a copy that reads the
    // same.
    EXPECT_EQ(&l->clock(), &realClock());
}
