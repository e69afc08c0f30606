// The expander command module's registration with the shell: the model table
// of the three expander families, identification of a discovered expander and
// the command tables by way of reach.
#pragma once

#include <cstdint>

#include "cli/module.h"

extern const CliModule g_expanderModule;

// Model name of an expander component (id, revision), or nullptr; *family gets its family.
const char* expanderModelName(uint32_t componentId, uint32_t revision, uint32_t* family);
// Number of rows of the expander model table.
uint32_t expanderModelCount();

// Command tables. Each ends with a row whose name is nullptr.
extern const CommandEntry g_expanderGen1Commands[]; // expanders 0x401/0x402 over SCSI
extern const CommandEntry g_expanderGen2Commands[]; // expanders 0x403 over SCSI
