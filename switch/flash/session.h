// A command's work on one switch, as the flash layers below the command see
// it: the device's handle, the fields of its record they use, and what the
// process holds of the device's flash access. The command builds it once
// (switch/flash_session.h) and passes it down; the arbitration reads nothing
// of the shell and keeps no device state of its own.
#pragma once

#include <cstdint>

// What this process holds of one switch's flash access. It outlives one
// acquire: a second acquire while access is held (`reset --stop-arm`, then a
// `dl` in the same interactive session) keeps the watchdog state found by the
// first, so the release that ends the hold turns the watchdog back on.
struct FlashAccessState {
    bool held = false;
    bool watchdogWasEnabled = false;
};

struct FlashSession {
    const uint32_t* handle = nullptr;   // the device's handle for the library's memory operations
    uint32_t family = 0;                // 0x801 Orrin, 0x802 Orrin2
    uint32_t switchMode = 0;            // 1 base mode (no firmware owns the flash)
    uint32_t revision = 0;              // the chip's PCI revision id
    FlashAccessState* access = nullptr; // never null in a session a command built
};
