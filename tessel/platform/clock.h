// The clock of the operating-system boundary: monotonic time and sleeping.
// Every sleep, deadline and duration measurement of the library and the
// commands goes through the clock of the platform chosen by
// TesselInitialize, so a device lab can run them in virtual time.
#pragma once

#include <cstdint>

namespace tessel::platform {

class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic time in nanoseconds since an unspecified origin; never goes
    // back.
    virtual uint64_t nowNs() = 0;
    // Returns once at least `ns` nanoseconds have passed on this clock.
    virtual void sleepNs(uint64_t ns) = 0;
};

// The host's clock: CLOCK_MONOTONIC and nanosleep (resumed after signals).
// One object for the whole process.
Clock& realClock();

// The clock of the platform chosen by TesselInitialize, or the host's clock
// while the library is not initialised.
Clock& activeClock();

// A stop signal noted by the program (from its signal handler): while one is
// pending, the host's clock returns from its sleeps early and the loops of the
// library and the commands stop at their next safe point. While cleanup runs
// (a scope of cleanupBegin/cleanupEnd) nothing counts as pending, so the
// cleanup itself runs whole.
void noteInterrupt(int signal); // async-signal-safe
int interruptPending();         // the signal, or 0 (also 0 while cleanup runs)
int interruptSignal();          // the signal noted, or 0, whether or not cleanup runs
void clearInterrupt();
void cleanupBegin();
void cleanupEnd();
bool cleanupRunning();

} // namespace tessel::platform
