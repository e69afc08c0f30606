// Executors, help pages and option lists of the switch commands sbr, show,
// mem and reset, for the command tables of switch/module.cpp.
#pragma once

#include <cstdint>

#include "cli/command.h"
#include "switch/flash/session.h"

int ssSbrExecute(ArgWord argWord, char** words);
int ssSbrHelp();
extern const CommandOption g_ssSbrOptions[];

// Flash-based show (PCIe, serial debug port) and the in-band show (SCSI).
int ssShowExecute(ArgWord argWord, char** words);
int ssShowHelp();
extern const CommandOption g_ssShowOptions[];
int ssShowInBandExecute(ArgWord argWord, char** words);
int ssShowInBandHelp();
extern const CommandOption g_ssShowInBandOptions[];

int ssMemExecute(ArgWord argWord, char** words);
int ssMemHelp();
extern const CommandOption* const g_ssMemOptions;

// Help page of cli for switches reached through SCSI (the executor is shared
// with the expanders: fwsvc/commands.h).
int ssCliHelp();

int ssResetExecute(ArgWord argWord, char** words);
int ssResetHelp();
extern const CommandOption g_ssResetOptions[];

// SPDM certificate slots (switches reached over SCSI).
int ssSpdmExecute(ArgWord argWord, char** words);
int ssSpdmHelp();
extern const CommandOption g_ssSpdmOptions[];

// Diagnostic buffer of the host adapter that reaches the switch.
int ssDbExecute(ArgWord argWord, char** words);
int ssDbHelp();
extern const CommandOption g_ssDbOptions[];

// The SBR slots of a chip select (all of them when slot is -1), as `sbr -i`
// and `show -sbr` show them: takes the flash from the firmware for the
// reads. 0 shown, 1 failure.
int ssSbrShowInformation(FlashSession& session, int slot, uint32_t chipSelect);
