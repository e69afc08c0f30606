// The host's clock: CLOCK_MONOTONIC for readings, nanosleep for sleeps.
#include "tessel/platform/clock.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/prctl.h>

namespace tessel::platform {

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;

volatile std::sig_atomic_t g_signal = 0;
std::atomic<int> g_cleanupDepth{0};

class LinuxClock : public Clock {
  public:
    uint64_t nowNs() override {
        struct timespec ts {};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * kNsPerSecond + uint64_t(ts.tv_nsec);
    }
    void sleepNs(uint64_t ns) override {
        // The flash waits pause for tens of microseconds between status
        // polls; the default timer slack (50 us) would stretch each of them.
        // A sleeping thread asks for 1 us once.
        static thread_local bool slackSet = false;
        if (!slackSet) {
            prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
            slackSet = true;
        }
        struct timespec request {};
        // Beyond what time_t holds in seconds nobody waits; cap instead of wrapping.
        uint64_t seconds = ns / kNsPerSecond;
        request.tv_sec = seconds > uint64_t(INT32_MAX) ? time_t(INT32_MAX) : time_t(seconds);
        request.tv_nsec = long(ns % kNsPerSecond);
        // A signal cuts nanosleep short; the remaining time is slept on,
        // unless a stop signal asks the program to end its command.
        while (nanosleep(&request, &request) != 0 && errno == EINTR) {
            if (interruptPending() != 0)
                return;
        }
    }
};

} // namespace

void noteInterrupt(int signal) {
    if (g_signal == 0)
        g_signal = signal;
}

int interruptPending() {
    return g_cleanupDepth.load() > 0 ? 0 : int(g_signal);
}

int interruptSignal() {
    return int(g_signal);
}

void clearInterrupt() {
    g_signal = 0;
}

void cleanupBegin() {
    ++g_cleanupDepth;
}

void cleanupEnd() {
    --g_cleanupDepth;
}

bool cleanupRunning() {
    return g_cleanupDepth.load() > 0;
}

Clock& realClock() {
    static LinuxClock clock;
    return clock;
}

} // namespace tessel::platform
