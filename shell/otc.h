// The one-time capture `otc`: every device of the list in turn, a fixed set of
// commands per kind of device, each command's printed output redirected into a
// text file of the device's folder, and a manifest of the run for scripts.
#pragma once

#include "cli/command.h"

int cliOtcExecute(ArgWord argWord, char** words);
int cliOtcHelp();
extern const CommandOption g_otcOptions[];

// Whether a running capture should stop at its next step (an interruption).
// The capture asks before every device and every step; when it says yes the
// walk ends, the selected device is restored and a partial manifest
// ("complete": false, "interrupted": true) is written. Without an installed
// check the answer is always no.
bool cliOtcStopRequested();
void cliOtcSetStopCheck(bool (*check)());
