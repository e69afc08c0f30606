// The host's clock: CLOCK_MONOTONIC for readings, nanosleep for sleeps.
#include "tessel/platform/clock.h"

#include <cerrno>
#include <ctime>

namespace tessel::platform {

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;

class LinuxClock : public Clock {
  public:
    uint64_t nowNs() override {
        struct timespec ts {};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * kNsPerSecond + uint64_t(ts.tv_nsec);
    }
    void sleepNs(uint64_t ns) override {
        struct timespec request {};
        // Beyond what time_t holds in seconds nobody waits; cap instead of wrapping.
        uint64_t seconds = ns / kNsPerSecond;
        request.tv_sec = seconds > uint64_t(INT32_MAX) ? time_t(INT32_MAX) : time_t(seconds);
        request.tv_nsec = long(ns % kNsPerSecond);
        // A signal cuts nanosleep short; the remaining time is slept on.
        while (nanosleep(&request, &request) != 0 && errno == EINTR) {
        }
    }
};

} // namespace

Clock& realClock() {
    static LinuxClock clock;
    return clock;
}

} // namespace tessel::platform
