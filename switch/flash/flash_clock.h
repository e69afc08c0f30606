// The one clock of the flash code: every deadline and pause of the SPI engine
// and of the flash arbitration goes through these two functions.
#pragma once

#include <cstdint>

// Monotonic milliseconds.
uint64_t flashNowMs();
// Pauses for the given time.
void flashSleepMs(uint32_t milliseconds);
