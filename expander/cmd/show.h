// The expander show command: firmware, manufacturing, network, temperature,
// expander state, flash table and (Tolvan) name block, secure status and
// power-on-sense straps, as text or into the JSON document ("show-info").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/command.h"

namespace excmd {

int showExecute(ArgWord argWord, char** words);
int showHelp();
extern const CommandOption kShowTolvanOptions[]; // family 0x403: with -pos
extern const CommandOption* const kShowOptions;  // families 0x401 and 0x402

// Temperature in whole degrees Celsius from the SES configuration page (1)
// and enclosure status page (2); false when no sensor reading is found.
// Every count, offset and index is bounded by the page length and the bytes
// the page holds.
bool sesTemperature(const std::vector<uint8_t>& configuration, const std::vector<uint8_t>& status,
                    int* celsius);

// Device text as shown: bytes outside 32..126 become '.'.
std::string printableText(const uint8_t* data, size_t length);

} // namespace excmd
