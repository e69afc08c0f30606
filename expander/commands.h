// The expander module's commands that the switch module carries in its own
// table as well: a second-generation switch reached through SCSI runs the
// same firmware services as an expander (trace buffer, health logs,
// configuration pages, console, memory), so one executor serves both. Besides
// module.h this is the only header of expander/ that another module includes.
#pragma once

#include "cli/command.h"

// fwtrace and fwlogs (expander/trace/commands.cpp).
int expanderFwtraceExecute(ArgWord argWord, char** words);
int expanderFwtraceHelp();
int expanderFwlogsExecute(ArgWord argWord, char** words);
int expanderFwlogsHelp();
extern const CommandOption g_expanderFwlogsOptions[];

// cfg, mem and cli (expander/cmd/cfg.cpp). cli has no help page here: each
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
