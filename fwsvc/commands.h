// The firmware services' executors, carried by the expander tables and by the
// table of switches reached through SCSI: a second-generation switch reached
// that way runs the same firmware services as an expander (trace buffer,
// health logs, configuration pages, console, memory), so one executor serves
// both. The switch module includes only this header of fwsvc/.
#pragma once

#include "cli/command.h"

// fwtrace and fwlogs (fwsvc/trace/commands.cpp).
int expanderFwtraceExecute(ArgWord argWord, char** words);
int expanderFwtraceHelp();
int expanderFwlogsExecute(ArgWord argWord, char** words);
int expanderFwlogsHelp();
extern const CommandOption g_expanderFwlogsOptions[];

// cfg, mem and cli (fwsvc/cfg.cpp). cli has no help page here: each
// table gives its own.
namespace excmd {
int cfgExecute(ArgWord argWord, char** words);
int cfgHelp();
extern const CommandOption kCfgOptions[];
int memExecute(ArgWord argWord, char** words);
int memHelp();
extern const CommandOption kMemOptions[];
int cliExecute(ArgWord argWord, char** words);
} // namespace excmd
