// Executors and help pages of the switch's port diagnostics commands.
#pragma once

#include "cli/command.h"
#include "switch/port/port_access.h"

namespace port {

// Reads every port's properties; prints `failure` as the error and returns
// false when that fails.
bool loadProperties(Switch& sw, PortProperties* props, const char* failure);

int portExecute(ArgWord argWord, char** words);
int portHelp();
int countersExecute(ArgWord argWord, char** words);
int countersHelp();
int ltssmExecute(ArgWord argWord, char** words);
int ltssmHelp();
int pcicfgExecute(ArgWord argWord, char** words);
int pcicfgHelp();
int scanExecute(ArgWord argWord, char** words);
int scanHelp();
int lmExecute(ArgWord argWord, char** words);
int lmHelp();
int perfExecute(ArgWord argWord, char** words);
int perfHelp();

} // namespace port
