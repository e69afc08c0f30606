// Direct access to device facilities: configuration pages (cfg), 32-bit
// words of the device's internal address space (mem) and the firmware's own
// console (cli).
#pragma once

#include <cstdint>

#include "cli/command.h"
#include "fwsvc/commands.h"

struct JsonNode;

namespace excmd {

// The expander tables' help page of cli (the executors are in fwsvc/commands.h).
int cliHelpExpander();

// Dumps the current page records of a configuration region read from buffer
// `bufferId`: records from `first`, each wholly inside min(header size, data
// length); the walk ends at flags 0xFF or page id 0xFFFF. Text, or one object
// per record appended to `pages` when it is not null. 0, or 1 after a message.
int dumpRegion(const uint8_t* data, uint32_t length, uint32_t first, uint8_t bufferId, JsonNode* pages);

// Name of a configuration page, or nullptr when the page is not in the table.
const char* configPageName(uint16_t page);

} // namespace excmd
