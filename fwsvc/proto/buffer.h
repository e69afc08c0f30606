// The shell's side of the expander buffer protocol: READ BUFFER and WRITE
// BUFFER on the buffers the device firmware implements, sent to the selected
// device through the library's SCSI pass-through. Every routine returns 0 on
// success and 1 on failure after printing the reason on the error channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace exproto {

// Buffer ids.
constexpr uint8_t kDownloadSlot = 0x00;
constexpr uint8_t kRegionBase = 0x80; // + flash-table region index
constexpr uint8_t kMemory = 0xC2;
constexpr uint8_t kConsole = 0xC4;
constexpr uint8_t kNetwork = 0xC5;
constexpr uint8_t kBootloader = 0xE0;
constexpr uint8_t kActiveImage = 0xE1;
constexpr uint8_t kPendingImage = 0xE2;
constexpr uint8_t kManufacturing = 0xE3;
constexpr uint8_t kHealthLogs = 0xE5;
constexpr uint8_t kConfigPages = 0xE6;
constexpr uint8_t kTrace = 0xE7;
constexpr uint8_t kVendorCommand = 0xE9;
constexpr uint8_t kHealthText = 0xEA;
constexpr uint8_t kUnitData = 0xEF;

// Read chunks of the shell.
constexpr uint32_t kReadChunk = 0x40000;          // whole-region and health-log reads
constexpr uint32_t kManufacturingChunk = 0x60000; // 0xE3
constexpr uint32_t kTraceChunk = 0x80000;         // 0xE7 on expanders
constexpr uint32_t kWriteChunk = 0x40000;
// Offsets and lengths of the CDB are 24 bits; larger regions are refused,
// and so is any region above 64 MiB.
constexpr uint32_t kMaxRegion = 0xFFFFFF;

// The 10-byte CDBs.
void cdbDescriptor(uint8_t cdb[10], uint8_t buffer);
void cdbData(uint8_t cdb[10], bool write, uint8_t buffer, uint32_t offset, uint32_t length);
void cdbVendor(uint8_t cdb[10], bool write, uint8_t buffer, uint32_t offset, uint32_t length);
void cdbConfigPage(uint8_t cdb[10], bool write, uint16_t page, uint16_t length, uint8_t region);

// One buffer command on the selected device: 0, or the library status.
uint32_t bufferCommand(const uint8_t cdb[10], bool write, uint8_t* data, uint32_t length);

// The chunk the shell reads a buffer with (the whole size in one command for
// a switch's trace buffer).
uint32_t readChunkFor(uint8_t buffer, uint32_t family, uint32_t size);

// Region size as the device reports it.
int regionSize(uint8_t buffer, uint32_t* size);
// Region size as the shell shows it: halved for the image buffers of a
// Tolvan on an ECC-flash platform.
int shownRegionSize(uint8_t buffer, uint32_t* size);
// True when the selected device is a Tolvan whose power-on sense reports ECC flash.
bool tolvanEccFlash();
// Reads the whole region (zero-filled buffer) in chunks of `chunk` bytes; 0
// chooses the shell's chunk for the buffer.
int readRegion(uint8_t buffer, std::vector<uint8_t>* out, uint32_t chunk = 0);
// Writes data at offsets 0, 256 KiB, ...; the manufacturing region waits after each chunk.
int writeRegion(uint8_t buffer, const uint8_t* data, uint32_t size);
// Reads the region once, then writes 4 bytes of 0xFF at offset 0.
int eraseRegion(uint8_t buffer);
int readConfigPage(uint16_t page, uint8_t region, std::vector<uint8_t>* out);
int writeConfigPage(uint16_t page, const uint8_t* data, uint16_t length);

// The firmware console. Each session keeps its own sequence counter.
class ConsoleSession {
  public:
    static constexpr uint32_t kCommandSize = 85;
    static constexpr uint32_t kTextSize = 81;
    static constexpr uint32_t kRecordSize = 1024;
    static constexpr uint32_t kRecordHeader = 6;
    static constexpr uint32_t kEmptyBudget = 32;
    static constexpr uint32_t kEmptyPauseMs = 100;
    static constexpr uint32_t kOutputCap = 1u << 20;

    explicit ConsoleSession(uint16_t sequence = 0) : sequence_(sequence) {}
    uint16_t sequence() const { return sequence_; }
    // The 85-byte command buffer of `text` with the current sequence number.
    void prepare(const std::string& text, uint8_t out[85]) const;
    // Joins the words, sends the command and prints its output (printable
    // characters and line feeds). `printed` (optional) receives the same text.
    int run(const std::vector<std::string>& words, std::string* printed = nullptr);

  private:
    uint16_t sequence_;
};

// The process's console session (sequence counter starts at 0 in every process).
ConsoleSession& consoleSession();

} // namespace exproto
