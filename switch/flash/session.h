// A command's work on one switch, as the flash layers below the command see
// it: the device's handle, the fields of its record they use, what the
// process holds of the device's flash access, and the flash parts the command
// has identified. The command builds it once (switch/flash_session.h) and
// passes it down to the arbitration, the SPI engine and the flash-table and
// window readers; none of them reads the shell's selected device or keeps
// device state of its own.
#pragma once

#include <cstdint>

#include "switch/flash/spi_params.h"

// What this process holds of one switch's flash access. It outlives one
// acquire: a second acquire while access is held (`reset --stop-arm`, then a
// `dl` in the same interactive session) keeps the watchdog state found by the
// first, so the release that ends the hold turns the watchdog back on.
struct FlashAccessState {
    bool held = false;
    bool watchdogWasEnabled = false;
};

constexpr unsigned kFlashChipSelects = 5; // user chip selects 0..4

struct FlashSession {
    const uint32_t* handle = nullptr;   // the device's handle for the library's memory operations
    uint32_t family = 0;                // 0x801 Orrin, 0x802 Orrin2
    uint32_t switchMode = 0;            // 1 base mode (no firmware owns the flash)
    uint32_t revision = 0;              // the chip's PCI revision id
    uint32_t handleType = 0;            // how the switch is reached (TESSEL_HANDLE_TYPE_*)
    FlashAccessState* access = nullptr; // never null in a session a command built
    FlashReport* report = nullptr;      // where the flash layers' lines go (nullptr: nowhere)

    // Each chip select's part, identified by the first operation of the
    // command that needs it and used by every later one: a command identifies
    // a part once. What the engine learns of the part while it works (busy
    // times) stays with the record.
    SpiParams part[kFlashChipSelects]{};
    bool identified[kFlashChipSelects]{};
    // The engine's scratch buffer of the record.
    uint8_t transferBuffer[512]{};

    // The identified size of chip select 0's flash (0 while unknown): window
    // reads of the flash table stop there.
    uint32_t tableFlashSize() const { return identified[0] ? part[0].flashInfo.size : 0; }
};
