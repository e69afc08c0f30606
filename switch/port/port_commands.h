// Executors and help pages of the switch's port diagnostics commands.
#pragma once

#include "cli/command.h"
#include "cli/json.h"
#include "switch/port/port_access.h"

namespace port {

// Reads every port's properties; prints `failure` as the error and returns
// false when that fails.
bool loadProperties(Switch& sw, PortProperties* props, const char* failure);

// The link of a port as a JSON object under `key`: "status", the negotiated
// and maximum generation and width as numbers (null when the link is not up),
// "degraded" and the text of linkText().
JsonNode linkJson(const char* key, const PortEntry& e);

// `scan -tree`: host, switch, ports and the devices below them, each port's
// link on its edge.
int scanTree(Switch& sw);

// The option tables of the port commands: one array each, named by every switch
// command table that carries the command and read by its executor.
extern const CommandOption kPortOptions[];
extern const CommandOption kCountersOptions[];
extern const CommandOption kLtssmOptions[];
extern const CommandOption kPcicfgOptions[];
extern const CommandOption kLmOptions[];
extern const CommandOption kPerfOptions[];
extern const CommandOption kScanOptions[];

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

// The port commands' rows, written once and placed by each switch command
// table that carries the command (switch/module.cpp).
constexpr CommandEntry kPortRow{"port", "PCIe Port properties", portHelp, 1, portExecute, kPortOptions};
constexpr CommandEntry kCountersRow{"counters", "Error Counters", countersHelp,
                                    1,          countersExecute,  kCountersOptions};
constexpr CommandEntry kLtssmRow{"ltssm", "Ltssm operations", ltssmHelp, 1, ltssmExecute, kLtssmOptions};
constexpr CommandEntry kPcicfgRow{
    "pcicfg", "PCIe Configuration space access", pcicfgHelp, 1, pcicfgExecute, kPcicfgOptions};
constexpr CommandEntry kPerfRow{"perf", "Port performance", perfHelp, 1, perfExecute, kPerfOptions};
constexpr CommandEntry kScanRow{"scan",      "Scan PCI devices in the topology", scanHelp, 1, scanExecute,
                                kScanOptions};
constexpr CommandEntry kLmRow{"lm", "Lane Margining", lmHelp, 1, lmExecute, kLmOptions};

} // namespace port
