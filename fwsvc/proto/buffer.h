// The shell's routines of the expander buffer protocol on the device the
// command passes (its entry in the device list; nullptr fails as an unusable
// handle): thin entries over the library's buffer operations (TesselBuffer*,
// TesselConsole* in tessel/tessel.h, which build every command), with the
// shell's chunk sizes, console polling and messages. Every routine returns 0
// on success and 1 on failure after printing the reason on the error channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessel/tessel.h"

struct DeviceListEntry;

namespace exproto {

// Buffer ids (the library's table).
constexpr uint8_t kDownloadSlot = TESSEL_BUFFER_DOWNLOAD;
constexpr uint8_t kRegionBase = TESSEL_BUFFER_REGION_BASE; // + flash-table region index
constexpr uint8_t kMemory = TESSEL_BUFFER_MEMORY;
constexpr uint8_t kConsole = TESSEL_BUFFER_CONSOLE;
constexpr uint8_t kNetwork = TESSEL_BUFFER_NETWORK;
constexpr uint8_t kBootloader = TESSEL_BUFFER_BOOTLOADER;
constexpr uint8_t kActiveImage = TESSEL_BUFFER_ACTIVE_IMAGE;
constexpr uint8_t kPendingImage = TESSEL_BUFFER_PENDING_IMAGE;
constexpr uint8_t kManufacturing = TESSEL_BUFFER_MANUFACTURING;
constexpr uint8_t kHealthLogs = TESSEL_BUFFER_HEALTH_LOGS;
constexpr uint8_t kConfigPages = TESSEL_BUFFER_CONFIG_PAGES;
constexpr uint8_t kTrace = TESSEL_BUFFER_TRACE;
constexpr uint8_t kVendorCommand = TESSEL_BUFFER_VENDOR_COMMAND;
constexpr uint8_t kHealthText = TESSEL_BUFFER_HEALTH_TEXT;
constexpr uint8_t kUnitData = TESSEL_BUFFER_UNIT_DATA;

// Read chunks of the shell.
constexpr uint32_t kReadChunk = 0x40000;          // whole-region and health-log reads
constexpr uint32_t kManufacturingChunk = 0x60000; // 0xE3
constexpr uint32_t kTraceChunk = 0x80000;         // 0xE7 on expanders
constexpr uint32_t kWriteChunk = 0x40000;

// The chunk the shell reads a buffer with; 0 for a switch's trace buffer,
// which is read whole in one command.
uint32_t readChunkFor(uint8_t buffer, uint32_t family);

// Region size as the device reports it.
int regionSize(const DeviceListEntry* device, uint8_t buffer, uint32_t* size);
// Region size as the shell shows it: halved for the image buffers of a
// Tolvan on an ECC-flash platform.
int shownRegionSize(const DeviceListEntry* device, uint8_t buffer, uint32_t* size);
// True when the device is a Tolvan whose power-on sense reports ECC flash.
bool tolvanEccFlash(const DeviceListEntry* device);
// Reads the whole region (zero-filled buffer) in chunks of `chunk` bytes; 0
// chooses the shell's chunk for the buffer. Regions above the library's
// bound (TESSEL_BUFFER_MAX_SIZE) are refused.
int readRegion(const DeviceListEntry* device, uint8_t buffer, std::vector<uint8_t>* out, uint32_t chunk = 0);
// Writes data at offsets 0, 256 KiB, ...; the manufacturing region waits after each chunk.
int writeRegion(const DeviceListEntry* device, uint8_t buffer, const uint8_t* data, uint32_t size);
// Reads the region once, then writes 4 bytes of 0xFF at offset 0.
int eraseRegion(const DeviceListEntry* device, uint8_t buffer);
int readConfigPage(const DeviceListEntry* device, uint16_t page, uint8_t region, std::vector<uint8_t>* out);
int writeConfigPage(const DeviceListEntry* device, uint16_t page, const uint8_t* data, uint16_t length);

// The firmware console. Each session keeps its own sequence counter.
class ConsoleSession {
  public:
    static constexpr uint32_t kCommandSize = TESSEL_CONSOLE_COMMAND_SIZE;
    static constexpr uint32_t kTextSize = TESSEL_CONSOLE_TEXT_MAX;
    // Empty records in a row that end the output, and the pause after each.
    static constexpr uint32_t kEmptyBudget = 32;
    static constexpr uint32_t kEmptyPauseMs = 100;

    explicit ConsoleSession(uint16_t sequence = 0) : sequence_(sequence) {}
    uint16_t sequence() const { return sequence_; }
    // The 85-byte command buffer of `text` with the current sequence number.
    void prepare(const std::string& text, uint8_t out[85]) const;
    // Joins the words, sends the command and prints its output (printable
    // characters and line feeds). `printed` (optional) receives the same text.
    int run(const DeviceListEntry* device, const std::vector<std::string>& words,
            std::string* printed = nullptr);

  private:
    uint16_t sequence_;
};

// The process's console session (sequence counter starts at 0 in every process).
ConsoleSession& consoleSession();

} // namespace exproto
