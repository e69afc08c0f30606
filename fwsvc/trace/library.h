// Library forms of the trace and health-log readers: fetch the firmware trace
// buffer and the health logs of a device and decode them into a caller's
// buffer or into a file. The fwtrace and fwlogs commands fetch through the
// same routines and share the decoders (decode.h).
//
// Output buffers: on entry *length is the buffer's size in bytes; the text is
// written as far as it fits, followed by a zero byte. On success *length is
// the text's length. When the buffer is too small the status is
// kStatusBufferTooSmall and *length is the text's length plus 1024. With a
// file or folder the text goes there instead and *length is the text's
// length.
//
// Everything read from the device (sizes, the flash table, log region
// headers, the trace and the log entries) is checked before use.
#pragma once

#include <cstdint>
#include <vector>

#include "tessel/tessel.h"

namespace extrace {

constexpr uint32_t kStatusBufferTooSmall = 129;
constexpr uint32_t kStatusFileOpen = 25;
// No log region (6 or 7) carries the signature and the current mark.
constexpr uint32_t kStatusNoLogRegion = TESSEL_STATUS_INVALID_INDEX;
// Room added to the needed length reported with kStatusBufferTooSmall.
constexpr uint32_t kNeededSlack = 1024;

// Largest trace and health log fetched (bigger sizes are refused as invalid).
constexpr uint32_t kMaxFetch = 64u << 20;
constexpr uint32_t kTraceBufferId = 0xE7;
constexpr uint32_t kHealthEntriesBufferId = 0xE5;
constexpr uint32_t kHealthTextBufferId = 0xEA;
constexpr uint32_t kTraceChunk = 0x80000;  // 512 KiB
constexpr uint32_t kHealthChunk = 0x40000; // 256 KiB
constexpr uint32_t kMemoryPiece = 1024;    // log region reads through memory

// Log regions in flash: a 64-byte header (signature word, bit 0 of word 1
// marks the current region), then 64-byte entries.
constexpr uint32_t kLogRegionSignature = 0xBBC0FFEE;
constexpr uint32_t kLogRegionHeaderSize = 64;
constexpr uint8_t kLogRegionFirst = 6;
constexpr uint8_t kLogRegionSecond = 7;

enum HealthForm : uint32_t {
    kHealthDecoded = 1, // binary entries (0xE5; on the serial port the current log region)
    kHealthText = 2,    // the firmware's own text (0xEA; not on the serial port)
    kHealthRegion = 3,  // the current log region read through memory
};

// Where a log region lies in the device's address space, and its size.
struct LogRegion {
    uint8_t regionId = 0;
    uint32_t address = 0;
    uint32_t size = 0;
};

// Called after each piece of a log region read through memory.
using RegionProgress = void (*)(void* context, uint32_t done, uint32_t size, uint32_t address);

} // namespace extrace

// The trace buffer (0xE7) whole, read in chunks of `chunk` bytes (0: the whole
// size in one read). 0; TESSEL_STATUS_INVALID_SIZE when the size query fails
// or gives a size that cannot be read; TESSEL_STATUS_NO_MEMORY; 1 when a data
// read fails.
uint32_t bsdScsiUploadTraceBuffer(const TesselDeviceInfo* device, std::vector<uint8_t>* out,
                                  uint32_t chunk = extrace::kTraceChunk);
// Decodes a trace into the buffer or the file (library style: decode.h).
// 1 for a trace under 16 bytes, of another version than 1, or whose strings
// area is longer than the buffer; kStatusFileOpen when the file cannot be
// opened; 1 when writing it fails.
uint32_t bsdScsiDecodeTraceBuffer(const uint8_t* trace, uint32_t size, char* buffer, uint32_t* length,
                                  const char* file);
// Uploads and decodes the trace of a device; with a folder into its file
// "tracebuffer.txt".
uint32_t etiGetTraceBuffer(const TesselDeviceInfo* device, char* buffer, uint32_t* length,
                           const char* folder);

// A health-log buffer (0xE5 or 0xEA) whole, in 256 KiB chunks. Statuses as
// bsdScsiUploadTraceBuffer.
uint32_t bsdScsiUploadLogsRegion(const TesselDeviceInfo* device, uint8_t bufferId, std::vector<uint8_t>* out);
// The flash table of the device read through the memory window.
uint32_t bsdScsiReadFlashTable(const TesselDeviceInfo* device, std::vector<extrace::LogRegion>* regions);
// True when the region with this id in the table carries the log signature
// and the current mark.
bool bsdScsiLogsRegionIsCurrent(const TesselDeviceInfo* device, uint8_t regionId,
                                const std::vector<extrace::LogRegion>& table);
// The entries of the current log region (its header skipped), read through
// memory in 1 KiB pieces. kStatusNoLogRegion when neither region 6 nor 7 is
// current; 1 when the flash table or a piece cannot be read. *region (optional)
// receives the region read.
uint32_t bsdScsiUploadLogsRegionMemoryRead(const TesselDeviceInfo* device, std::vector<uint8_t>* out,
                                           extrace::LogRegion* region = nullptr,
                                           extrace::RegionProgress progress = nullptr,
                                           void* context = nullptr);
// Binary health-log entries as decoded lines, each ending in a line end.
uint32_t bsdScsiFormatHealthLogs(const uint8_t* logs, uint32_t size, char* buffer, uint32_t* length,
                                 const char* file);
// The firmware's health-log text as it is shown (printable bytes, line feeds
// and tabs as they are, other bytes as '.'), then a line end.
uint32_t bsdScsiFormatDecodedHealthLogs(const uint8_t* text, uint32_t size, char* buffer, uint32_t* length,
                                        const char* file);
// Fetches and formats the health logs in one of the forms above; with a
// folder into its file "healthlog.txt". TESSEL_STATUS_NOT_AVAILABLE for the
// text form on the serial port; TESSEL_STATUS_INVALID_PARAMETER for another form.
uint32_t bsdScsiGetHealthLogs(const TesselDeviceInfo* device, char* buffer, uint32_t* length, uint32_t form,
                              const char* folder);
