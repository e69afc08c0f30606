// The fwtrace and fwlogs commands: fetch the firmware trace buffer and the
// health log of the selected device and print them decoded.
#pragma once

#include "cli/command.h"

int expanderFwtraceExecute(ArgWord argWord, char** words);
int expanderFwtraceHelp();
int expanderFwlogsExecute(ArgWord argWord, char** words);
int expanderFwlogsHelp();
extern const CommandOption g_expanderFwlogsOptions[];
