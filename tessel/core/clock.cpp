// The library's clock: the exported time functions and the clock every part
// of the library uses, that of the platform chosen by TesselInitialize.
#include "tessel/platform/platform.h"
#include "tessel/tessel.h"

namespace tessel::platform {

Clock& activeClock() {
    Platform* p = current();
    return p != nullptr ? p->clock() : realClock();
}

} // namespace tessel::platform

using tessel::platform::activeClock;

uint64_t TesselMonotonicNs() {
    return activeClock().nowNs();
}

void TesselSleepMs(uint32_t milliseconds) {
    activeClock().sleepNs(uint64_t(milliseconds) * 1000000u);
}

void TesselSleepUs(uint32_t microseconds) {
    activeClock().sleepNs(uint64_t(microseconds) * 1000u);
}
