// The sasaddr command: shows the expander's SAS address and enclosure logical
// identifier, or sets one of them by rewriting its page record in the
// manufacturing region (buffer 0xE3) and resetting the expander.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/command.h"

namespace excmd {

// Expanders of families 0x401/0x402 (with -nr) and 0x403 (without).
int sasaddrExecuteRegister(ArgWord argWord, char** words);
int sasaddrExecuteSmp(ArgWord argWord, char** words);
int sasaddrHelpRegister();
int sasaddrHelpSmp();
extern const CommandOption kSasaddrRegisterOptions[];
extern const CommandOption* const kSasaddrSmpOptions;

// Rewrites the current records of `page` (0xFE00 or 0xFE01) of a
// manufacturing region with `value` (high word at record byte 8, low at 12)
// and their checksums; every current record gets flags 0xF9. Only records of
// at least 12 page bytes that lie wholly inside the region are rewritten.
// Returns the number of records rewritten.
unsigned rewriteAddressRecords(std::vector<uint8_t>& region, uint16_t page, uint64_t value);

} // namespace excmd
