// Direct access to device facilities: configuration pages (cfg), 32-bit
// words of the device's internal address space (mem) and the firmware's own
// console (cli).
#pragma once

#include "cli/command.h"

namespace excmd {

int cfgExecute(ArgWord argWord, char** words);
int cfgHelp();
int memExecute(ArgWord argWord, char** words);
int memHelp();
int cliExecute(ArgWord argWord, char** words);
int cliHelpExpander();

extern const CommandOption kCfgOptions[];
extern const CommandOption kMemOptions[];

// Name of a configuration page, or nullptr when the page is not in the table.
const char* configPageName(uint16_t page);

} // namespace excmd
