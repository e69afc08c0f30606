/*
 * Maps the flash code's clock and pauses onto the Tessel calls; milliseconds are the monotonic
 * nanoseconds divided by one million, truncated.
 */
#include "switch/flash/flash_clock.h"

#include "tessel/tessel.h"

uint64_t flashNowMs() {
    return TesselMonotonicNs() / 1000000u;
}

void flashSleepMs(uint32_t milliseconds) {
    TesselSleepMs(milliseconds);
}

uint64_t flashNowNs() {
    return TesselMonotonicNs();
}

void flashSleepUs(uint32_t microseconds) {
    TesselSleepUs(microseconds);
}
