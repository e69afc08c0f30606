// What the phy, route and reset commands share: the selected expander's phy
// count and family, register and SMP access, phy numbers, link-rate texts and
// the phy operations of both variants (registers for the Vesko generations,
// SMP for Tolvan).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/json.h"

namespace excmd {

// The phy count of the selected expander (the device record's), its family
// (0x401, 0x402, 0x403) and the first virtual phy (the last three are virtual;
// an expander with fewer than three phys has none).
uint32_t phyCount();
uint32_t family();
bool isVirtualPhy(uint32_t phy);
// The largest phy count of the selected expander's family (48), or 0 after
// the error "Invalid Phy number found." when the record's count is above it.
bool phyCountValid();

// 32-bit registers of the selected expander (memory through the library).
bool regRead(uint32_t address, uint32_t* value);
bool regWrite(uint32_t address, uint32_t value);
bool regReadBlock(uint32_t address, uint32_t* words, uint32_t count);

// One SMP exchange with the selected expander: `request` as frame bytes;
// `frame` receives the response frame bytes (at most `length`). *status: the
// library status; *result: the function result (frame byte 2), 0 when none
// came back. True when the exchange succeeded and the function result is 0.
bool smp(const uint8_t* request, uint32_t requestLength, uint8_t* frame, uint32_t length, uint32_t* status,
         uint8_t* result, uint32_t* returned = nullptr);

// Register variant addresses.
uint32_t phyBlock(uint32_t phy);
uint32_t phyControlAddress(uint32_t phy);
uint32_t phyCounterAddress(uint32_t phy, uint32_t counter);
uint32_t phyStateBlock(uint32_t phy);
uint32_t linkRateLimitAddress(uint32_t phy);

// Link-rate text ("12.0" for 11, ...), with `smp` also 12 "22.5"; others as a number.
std::string rateText(uint32_t code, bool smp);
// "01.5" .. "22.5" for the known codes, "Unknown" otherwise.
const char* limitText(uint32_t code, bool smp);
// Programmed minimum and maximum from byte 2 of the link-rate-limit register.
void programmedLimits(uint32_t reg, uint32_t* min, uint32_t* max);

// Phy number words: one or two decimal digits below the phy count.
// Prints the error and returns false otherwise.
bool parsePhy(const char* word, uint32_t* phy);

// PHY CONTROL: operation 1 link reset, 2 hard reset, 3 disable, 5 clear error log.
bool smpPhyControl(uint32_t phy, uint8_t operation, bool quiet = false);
// The DISCOVER response frame (120 bytes) of a phy.
bool smpDiscover(uint32_t phy, uint8_t frame[120], uint8_t* result);

// Register-variant phy operations (the reset command and phy -on).
bool regLinkReset(uint32_t phy);
bool regHardReset(uint32_t phy);
bool regClearCounters(uint32_t phy);

// A command's JSON object, appended to "collections" by finish().
class SasJson {
  public:
    explicit SasJson(const char* name);
    bool active() const { return active_; }
    JsonNode& node() { return node_; }
    void add(const char* key, const char* text);
    void add(const char* key, const std::string& text) { add(key, text.c_str()); }
    void finish();

  private:
    bool active_;
    JsonNode node_;
};

// The option tables of phy (the register and the SMP variant) and reset.
extern const CommandOption kPhySmpOptions[];
extern const CommandOption* const kPhyRegisterOptions;
extern const CommandOption kResetOptions[];

} // namespace excmd

// The executors and help pages of the command tables.
int expanderPhyRegisterCommand(uint32_t argWord, char** words);
int expanderPhySmpCommand(uint32_t argWord, char** words);
int expanderRouteRegisterCommand(uint32_t argWord, char** words);
int expanderRouteSmpCommand(uint32_t argWord, char** words);
int expanderResetRegisterCommand(uint32_t argWord, char** words);
int expanderResetSmpCommand(uint32_t argWord, char** words);
int expanderPhyRegisterHelp();
int expanderPhySmpHelp();
int expanderRouteHelp();
int expanderResetHelp();
// The expander reset of `reset -e`/`-wd` (watchdog: soft reset). Returns 0, 1
// (the reset could not be issued) or 15 (issued, device not found again).
int expanderResetDevice(bool watchdog);
