// The flash session of a command on a switch of the shell's device list: the
// command layer builds it from the device's entry and passes it down to the
// flash arbitration (switch/flash/session.h).
#pragma once

#include "cli/device.h"
#include "switch/flash/report.h"
#include "switch/flash/session.h"

// The session of `entry` (nullptr: an empty session, no handle). What the
// process holds of the device's flash access is kept per device identity, so
// it outlives the command and a rediscovery (a `reset --stop-arm` and a later
// `dl` of one interactive session share it).
// The session reports through the console (consoleFlashReport).
FlashSession flashSessionOf(const DeviceListEntry* entry);

// The flash engine's report on the console's output channels, with the
// shell's stop flag and the progress meter of the console.
FlashReport& consoleFlashReport();
