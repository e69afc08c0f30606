// The host's clock: readings never go back, sleeps last at least the asked
// time even when a signal interrupts them, and the library's exported clock
// is the host's clock while the library is not initialised.
#include "tessel/platform/platform.h"
#include "tessel/tessel.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/time.h>

using tessel::platform::realClock;

namespace {

constexpr uint64_t kMs = 1000000;

volatile sig_atomic_t g_alarms = 0;
void onAlarm(int) {
    g_alarms = g_alarms + 1;
}

} // namespace

TEST(HostClock, ReadingsNeverGoBackAndSleepsLastAtLeastTheAskedTime) {
    uint64_t last = realClock().nowNs();
    for (int i = 0; i < 10000; ++i) {
        uint64_t now = realClock().nowNs();
        ASSERT_GE(now, last);
        last = now;
    }
    for (uint64_t ns : {uint64_t(0), uint64_t(1), 300 * uint64_t(1000), 20 * kMs}) {
        uint64_t before = realClock().nowNs();
        realClock().sleepNs(ns);
        EXPECT_GE(realClock().nowNs() - before, ns) << ns;
    }
}

TEST(HostClock, SleepResumesAfterASignal) {
    // SIGALRM without SA_RESTART cuts nanosleep short with EINTR every 5 ms.
    struct sigaction action {
    }, old{};
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
    struct itimerval timer {
    }, stop{};
    timer.it_value.tv_usec = 5000;
    timer.it_interval.tv_usec = 5000;
    g_alarms = 0;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    uint64_t before = realClock().nowNs();
    realClock().sleepNs(60 * kMs);
    uint64_t slept = realClock().nowNs() - before;
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GT(g_alarms, 0);
    EXPECT_GE(slept, 60 * kMs);
}

TEST(HostClock, IsTheClockOfTheLinuxPlatformAndOfTheUninitialisedLibrary) {
    auto p = tessel::platform::createLinuxPlatform("/");
    EXPECT_EQ(&p->clock(), &realClock());

    TesselExit();
    EXPECT_EQ(&tessel::platform::activeClock(), &realClock());
    uint64_t before = realClock().nowNs();
    uint64_t reading = TesselMonotonicNs();
    EXPECT_GE(reading, before);
    EXPECT_LE(reading, realClock().nowNs());

    before = realClock().nowNs();
    TesselSleepMs(15);
    EXPECT_GE(realClock().nowNs() - before, 15 * kMs);
    before = realClock().nowNs();
    TesselSleepUs(2500);
    EXPECT_GE(realClock().nowNs() - before, 2500 * uint64_t(1000));
}
