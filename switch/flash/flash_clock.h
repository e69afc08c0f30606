// The one clock of the flash code: every deadline and pause of the SPI engine
// and of the flash arbitration goes through these two functions.
#pragma once

#include <cstdint>

// Monotonic milliseconds and nanoseconds.
uint64_t flashNowMs();
uint64_t flashNowNs();
// Pauses for the given time.
void flashSleepMs(uint32_t milliseconds);
void flashSleepUs(uint32_t microseconds);
