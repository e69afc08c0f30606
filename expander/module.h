// The expander command module's registration with the shell: identification of
// a discovered expander (by the model table of fwsvc/models.h, declared here as
// well for the module's users) and the command tables by way of reach.
#pragma once

#include <cstdint>

#include "cli/module.h"
#include "fwsvc/models.h"

extern const CliModule g_expanderModule;

// Command tables. Each ends with a row whose name is nullptr.
extern const CommandEntry g_expanderGen1Commands[]; // expanders 0x401/0x402 over SCSI
extern const CommandEntry g_expanderGen2Commands[]; // expanders 0x403 over SCSI
