// The flash table of chip select 0: its two copies (inside the SBR/bootloader
// regions at 0x0 and 0x40000), regions by index and id, the active firmware
// version, and the table's display (text and JSON). Read through the switch's
// memory-mapped flash window, or in-band through a region buffer reader that
// the in-band transport supplies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "switch/flash/session.h"

struct JsonNode;

namespace ftbl {

constexpr uint32_t kTableSize = 196;      // version, count, 16 entries
constexpr uint32_t kTableReadSize = 3136; // bytes read from the flash
constexpr uint32_t kMaxEntries = 16;
constexpr uint32_t kWindowBase = 0x10000000;
constexpr uint32_t kWindowSize = 0x8000000;
constexpr uint32_t kCopyOffset[2] = {0x000000, 0x040000};
constexpr uint32_t kMaxFirmwareOffset = 0x800000;

struct Entry {
    uint8_t id;
    uint32_t size;
    uint32_t offset;
};

// Region name of a region id.
const char* regionName(uint32_t id);
// In-band buffer id of a region id.
uint32_t bufferIdOfRegion(uint32_t id);

// Version, entry count and entry i of a table (i < 16).
uint16_t tableVersion(const uint8_t* table);
uint32_t entryCount(const uint8_t* table);
Entry entryAt(const uint8_t* table, uint32_t i);

// Reads bytes of the session's chip select 0 through the window; false when
// the range is outside the window (or the flash, once the session has
// identified chip select 0's part) or the read fails.
bool windowRead(const FlashSession& session, uint64_t offset, uint8_t* buffer, uint32_t length);

// SBR/bootloader copy n (0 or 1) holds a table with 1..16 entries that is not
// all 0xFF, and an SBR whose signature passes for the session's switch.
bool copyAvailable(const FlashSession& session, int copy);
// 0 valid, 1 invalid (reads the firmware regions' headers through the window).
int tableValid(const FlashSession& session, const uint8_t* table, size_t length);
// Reads and judges copy 1's table, then copy 2's. 0 success, 1 failure.
int readFlashTable(const FlashSession& session, std::vector<uint8_t>* table);
// The first entry with the region id; false when there is none.
bool findRegion(const uint8_t* table, size_t length, uint32_t id, Entry* out);

// In-band: reads one region buffer (buffer id) whole; 0 success.
using RegionBufferReader = int (*)(uint32_t bufferId, std::vector<uint8_t>* data);
// Reads buffer 0x80 (then 0x81); the table starts 4 bytes into the data.
int readFlashTableInBand(RegionBufferReader reader, std::vector<uint8_t>* table);

// "%02d.%02d.%02d.%02d" of the active firmware copy, or "Not Available". A
// base-mode switch runs no firmware on its flash: its chip select 0 part is
// identified into the session first, for the flash size.
void activeFirmwareVersion(FlashSession& session, char* out, size_t size);

// Display of the table ("show -ftbl"): text, and the JSON members under parent.
// orrin2Variant: the second generation's flash-based layout. 0 shown, 1 failure.
int displayFlashTable(const FlashSession& session, bool orrin2Variant);
int displayFlashTableJson(const FlashSession& session, JsonNode* parent);
// The in-band display ("Data?" from the first 4 bytes of each region's buffer).
int displayFlashTableInBand(RegionBufferReader reader);

} // namespace ftbl
