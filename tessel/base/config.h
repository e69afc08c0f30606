// The library configuration file "tessel.ini": debug levels per module and
// the log file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessel {

struct TesselDebugConfig {
    uint32_t levelAll = 0;
    uint32_t levelExpander = 0;
    uint32_t levelScsi = 0;
    uint32_t levelController = 0;
    uint32_t levelSwitch = 0;
    uint32_t levelOthers = 0;
    std::optional<std::string> logFile; // "NULL" = console
    // Serial debug port settings (SDB_* keys) as written; unset keys keep
    // the port's defaults.
    std::optional<std::string> sdbSpeedIndex, sdbDataBits, sdbStopBits, sdbParity, sdbFlowControl;
};

// Parses the contents of a configuration file. No configuration (nullopt)
// when the text is 2 bytes or shorter, a line is too long or holds a
// control character (then "Unable to parse the line %s" goes to the others
// logger's informational operation), or no section holds a key.
std::optional<TesselDebugConfig> parseDebugConfig(const std::string& text);

// Largest configuration file read; a longer one counts as no configuration.
inline constexpr uint64_t kMaxConfigFileSize = 1024 * 1024;

// Reads "tessel.ini" from the working directory (binary) and parses it. Only a
// regular file is read; anything else (directory, FIFO, device, a file over
// the size limit) counts as no configuration and never blocks.
std::optional<TesselDebugConfig> readDebugConfig(const char* path = "tessel.ini");

// A level value: leading blanks skipped, then decimal digits to the end;
// anything else gives 0.
uint32_t parseLevel(const std::string& value);

// The configuration of the current initialisation (used at logger creation).
const TesselDebugConfig* activeDebugConfig();
void setActiveDebugConfig(std::optional<TesselDebugConfig> config);

} // namespace tessel
