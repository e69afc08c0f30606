#include "switch/flash/flash_clock.h"

#include <chrono>

#include "cli/util.h"

uint64_t flashNowMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

void flashSleepMs(uint32_t milliseconds) {
    cliSleepMs(milliseconds);
}
