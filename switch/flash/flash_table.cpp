// The flash table of chip select 0 (see flash_table.h).
#include "switch/flash/flash_table.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "cli/json.h"
#include "cli/output.h"
#include "switch/flash/spi_engine.h"
#include "switch/image/fw_image.h"
#include "switch/image/sbr_image.h"
#include "switch/image/verdict.h"
#include "tessel/bytes.h"
#include "tessel/tessel.h"

namespace ftbl {

namespace {

// Reads are bounded by the table's flash size when it is known and smaller than the window, and by
// the whole window otherwise; a size of 0 means the window.
uint64_t limit(const FlashSession& s) {
    const uint32_t size = s.tableFlashSize();
    return size != 0 && size < kWindowSize ? size : kWindowSize;
}

// 0xFF is the erased byte value; an empty range counts as erased.
bool allErased(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0xFF)
            return false;
    return true;
}

// Whether a firmware region holds an image whose header signature passes.
bool firmwareSignatureAt(const FlashSession& s, uint32_t offset) {
    // Offsets above kMaxFirmwareOffset fail without a read. The check's trace is printed whether
    // or not the signature passes.
    if (offset > kMaxFirmwareOffset)
        return false;
    uint8_t h[16];
    if (!windowRead(s, offset, h, sizeof h))
        return false;
    imgcheck::Lines trace;
    const bool valid = fwimg::orriniFwImgValidateSignature(h, s.family, &trace) == 0;
    imgcheck::report(trace, g_out);
    return valid;
}

// A table read whole enough to hold its entries.
bool tableShapeOk(const uint8_t* table, size_t length) {
    // Layout: version in bytes 0–1, entry count in byte 2, 12-byte entries from byte 4. Example:
    // count 3 needs 4 + 36 = 40 bytes; a count of 0 or above kMaxEntries fails.
    if (length < 4)
        return false;
    const uint32_t count = table[2];
    return count >= 1 && count <= kMaxEntries && bytes::rangeFits(4, uint64_t(12) * count, length);
}

} // namespace

const char* regionName(uint32_t id) {
    static const char* const kNames[] = {"SBR/Bootloader 1",
                                         "SBR/Bootloader 2",
                                         "Firmware Copy 1",
                                         "Firmware Copy 2",
                                         "Config 1",
                                         "Config 2",
                                         "Log 1",
                                         "Log 2",
                                         "OEM 1",
                                         "OEM 2",
                                         "Core Dump",
                                         "Unit Data"};
    // Ids 0 to 11 index the names; id 0x40 is also Unit Data; any other id is Unknown.
    if (id < sizeof kNames / sizeof kNames[0])
        return kNames[id];
    return id == 0x40 ? "Unit Data" : "Unknown";
}

uint32_t bufferIdOfRegion(uint32_t id) {
    // Example: id 1 gives 0x81 and id 0x40 gives 0xEF. The mask keeps the result in one byte, so
    // id 0x80 gives 0.
    return id == 0x40 ? 0xEF : (0x80 + id) & 0xFF;
}

uint16_t tableVersion(const uint8_t* t) {
    return bytes::le16(t);
}
uint32_t entryCount(const uint8_t* t) {
    return t[2];
}
Entry entryAt(const uint8_t* t, uint32_t i) {
    // Entry i starts at byte 4 + 12·i: id in its first byte, offset in its bytes 4–7, size in
    // bytes 8–11; bytes 1–3 are not read. No bounds check here: the count must already have been
    // checked against the length with tableShapeOk.
    return {t[4 + 12 * i], bytes::le32(t + 8 + 12 * i), bytes::le32(t + 12 + 12 * i)};
}

bool windowRead(const FlashSession& s, uint64_t offset, uint8_t* buffer, uint32_t length) {
    // Zero length succeeds before the handle and range checks.
    if (length == 0)
        return true;
    if (s.handle == nullptr || !bytes::rangeFits(offset, length, limit(s)))
        return false;
    // The window is read in whole 32-bit words. Example: offset 5 and length 6 read the words from
    // 4 to 12 (8 bytes), then copy 6 bytes from index 1.
    const uint64_t first = offset & ~uint64_t(3);
    const uint64_t end = (offset + length + 3) & ~uint64_t(3);
    std::vector<uint8_t> words(end - first);
    if (TesselSwitchMemoryRead(s.handle, uint32_t(kWindowBase + first), words.data(),
                               uint32_t(words.size())) != 0)
        return false;
    std::memcpy(buffer, words.data() + (offset - first), length);
    return true;
}

bool copyAvailable(const FlashSession& s, int copy) {
    // Copies are numbered 0 and 1; anything else fails.
    if (copy != 0 && copy != 1)
        return false;
    const uint32_t region = kCopyOffset[copy];
    uint8_t table[kTableSize];
    uint8_t sig[4];
    // The table sits 4 bytes into the region and the SBR signature at sbr::kRegionPrefix; both
    // reads must succeed.
    if (!windowRead(s, region + 4, table, sizeof table) ||
        !windowRead(s, region + sbr::kRegionPrefix, sig, 4))
        return false;
    if (allErased(table, sizeof table) || !tableShapeOk(table, sizeof table))
        return false;
    return sbr::sbrSignatureMatchesDevice(bytes::le32(sig), s.family);
}

int tableValid(const FlashSession& s, const uint8_t* table, size_t length) {
    // The table needs at least kTableSize bytes, must not be all erased and must have the right
    // shape. Then a firmware region (id 2 or 3) must carry a passing signature; the first that
    // passes ends the search.
    if (table == nullptr || length < kTableSize || allErased(table, kTableSize))
        return 1;
    if (!tableShapeOk(table, length))
        return 1;
    for (uint32_t id : {2u, 3u}) {
        Entry e{};
        if (findRegion(table, length, id, &e) && firmwareSignatureAt(s, e.offset))
            return 0;
    }
    return 1;
}

int readFlashTable(const FlashSession& s, std::vector<uint8_t>* table) {
    // Copy 0 is tried first. Copy 1 is read only when copy 0 is missing, unreadable or invalid.
    for (int copy = 0; copy < 2; ++copy) {
        if (!copyAvailable(s, copy))
            continue;
        std::vector<uint8_t> t(kTableReadSize);
        if (!windowRead(s, kCopyOffset[copy] + 4, t.data(), kTableReadSize))
            continue;
        if (tableValid(s, t.data(), t.size()) == 0) {
            *table = std::move(t);
            return 0;
        }
    }
    return 1;
}

// The first entry with the id wins; a badly shaped table finds nothing.
bool findRegion(const uint8_t* table, size_t length, uint32_t id, Entry* out) {
    if (!tableShapeOk(table, length))
        return false;
    for (uint32_t i = 0; i < entryCount(table); ++i) {
        Entry e = entryAt(table, i);
        if (e.id == id) {
            *out = e;
            return true;
        }
    }
    return false;
}

int readFlashTableInBand(RegionBufferReader reader, std::vector<uint8_t>* table) {
    if (reader == nullptr)
        return 1;
    // Buffers 0x80 and 0x81 are those of regions 0 and 1 (bufferIdOfRegion). Each begins with four
    // bytes before the table, which are dropped.
    for (uint32_t buffer : {0x80u, 0x81u}) {
        std::vector<uint8_t> data;
        if (reader(buffer, &data) != 0 || data.size() < 4 + kTableSize)
            continue;
        std::vector<uint8_t> t(data.begin() + 4, data.end());
        // The firmware signature test reads the window; in-band the table's
        // shape decides.
        if (!allErased(t.data(), kTableSize) && tableShapeOk(t.data(), t.size())) {
            *table = std::move(t);
            return 0;
        }
    }
    return 1;
}

void activeFirmwareVersion(FlashSession& s, char* out, size_t size) {
    // The output holds Not Available unless an active firmware region is found; a null handle
    // leaves it that way.
    std::snprintf(out, size, "%s", "Not Available");
    if (s.handle == nullptr)
        return;
    // Base-mode switches need the flash handlers set up before the window is read.
    if (s.switchMode == SWITCH_MODE_BASE && ssFlashOpInitialize(s, false, 0, nullptr) != 0) {
        cliDebug("Unable to initialize the flash device handlers.");
        return;
    }
    std::vector<uint8_t> table;
    if (readFlashTable(s, &table) != 0)
        return;
    const uint32_t family = s.family;
    for (uint32_t i = 0; i < entryCount(table.data()); ++i) {
        const Entry e = entryAt(table.data(), i);
        // Only firmware regions, ids 2 and 3, are examined, in table order; the first one found
        // active sets the version.
        if (e.id != 2 && e.id != 3)
            continue;
        uint8_t h[fwimg::kHeaderSize];
        // A region smaller than the firmware header is skipped.
        if (e.size < fwimg::kHeaderSize || !windowRead(s, e.offset, h, sizeof h))
            continue;
        char version[32];
        fwimg::versionText(h, version, sizeof version);
        imgcheck::Lines trace;
        const bool valid = fwimg::orriniFwImgValidateSignature(h, family, &trace) == 0;
        imgcheck::report(trace, g_out);
        if (!valid)
            continue;
        // The chained status image (type 4), inside the region.
        auto read = [&](uint64_t at, uint8_t* header) {
            return windowRead(s, uint64_t(e.offset) + at, header, 60);
        };
        auto match = [](const uint8_t* header) {
            return fwimg::chainedHeaderIsType(header, fwimg::kTypeFirmwareStatus);
        };
        uint64_t at = 0;
        if (fwimg::walkChain(bytes::le32(h + fwimg::kOffsetNext), e.size, read, match, &at) != 0)
            continue;
        uint8_t status[68];
        // The 68-byte status header must lie inside the region and declare a size of at least 68
        // bytes.
        if (!bytes::rangeFits(at, sizeof status, e.size) ||
            !windowRead(s, e.offset + at, status, sizeof status) ||
            bytes::le32(status + fwimg::kOffsetSize) < sizeof status)
            continue;
        const uint32_t word = bytes::le32(status + 60);
        cliDebug("Current FW status of the Region ID %d = %x", e.id, word);
        // A status word at byte 60 of all ones marks the region active. A word of 0 with
        // 0xFFFFFFFE at byte 64 marks it active only when another firmware region fails its
        // signature check.
        bool active = word == 0xFFFFFFFF;
        if (!active && word == 0 && bytes::le32(status + 64) == 0xFFFFFFFE) {
            for (uint32_t k = 0; k < entryCount(table.data()) && !active; ++k) {
                const Entry o = entryAt(table.data(), k);
                if (k != i && (o.id == 2 || o.id == 3) && !firmwareSignatureAt(s, o.offset))
                    active = true;
            }
        }
        if (active) {
            std::snprintf(out, size, "%s", version);
            return;
        }
    }
}

namespace {

// Only the first 64 bytes are probed; a failed read counts as no data.
bool regionHasData(const FlashSession& s, const Entry& e) {
    uint8_t probe[64];
    return windowRead(s, e.offset, probe, sizeof probe) && !allErased(probe, sizeof probe);
}

// The two variants differ only in the width of the region column; hasData decides the last column.
void printTable(const uint8_t* t, bool orrin2Variant, const std::function<bool(const Entry&)>& hasData) {
    cliPrintLine("Flash Table Information: ");
    cliPrintLine("Flash Table Version : 0x%04X", tableVersion(t));
    cliPrintLine("Total Flash Entries : %d\n", static_cast<int>(entryCount(t)));
    if (orrin2Variant)
        cliPrintLine("%-7s %-20s %-5s %-11s %-11s %-7s", "Index", "Region", "Id", "Offset", "Size", "Data?");
    else
        cliPrintLine("%-7s %-25s%-5s %-11s %-11s %-7s", "Index", "Region", "Id", "Offset", "Size", "Data?");
    for (uint32_t i = 0; i < entryCount(t); ++i) {
        const Entry e = entryAt(t, i);
        cliPrint("%-7d ", static_cast<int>(i));
        if (orrin2Variant)
            cliPrint("%-20s", regionName(e.id));
        else
            cliPrint("%-25s", regionName(e.id));
        cliPrint("0x%02X  ", e.id);
        cliPrint("0x%07X   ", e.offset);
        cliPrint("0x%07X   ", e.size);
        cliPrint("%s\n", hasData(e) ? "Yes" : "No");
    }
}

} // namespace

int displayFlashTable(const FlashSession& s, bool orrin2Variant) {
    std::vector<uint8_t> t;
    if (readFlashTable(s, &t) != 0) {
        // The second-generation variant prints an extra line before the common error.
        if (orrin2Variant)
            cliError("Flash is not available or corrupted flash table.");
        cliError("Invalid or SBR/Bootloader regions are not available. Unable to get flash table");
        return 1;
    }
    printTable(t.data(), orrin2Variant, [&s](const Entry& e) { return regionHasData(s, e); });
    return 0;
}

int displayFlashTableInBand(RegionBufferReader reader) {
    std::vector<uint8_t> t;
    if (readFlashTableInBand(reader, &t) != 0) {
        cliError("Invalid or SBR/Bootloader regions are not available. Unable to get flash table");
        return 1;
    }
    // In-band, a region has data when its buffer reads, holds at least four bytes and those four
    // are not all erased.
    printTable(t.data(), false, [reader](const Entry& e) {
        std::vector<uint8_t> data;
        return reader(bufferIdOfRegion(e.id), &data) == 0 && data.size() >= 4 && !allErased(data.data(), 4);
    });
    return 0;
}

int displayFlashTableJson(const FlashSession& s, JsonNode* parent) {
    std::vector<uint8_t> t;
    // A null parent is reported with the same table error.
    if (parent == nullptr || readFlashTable(s, &t) != 0) {
        cliError("Invalid or SBR/Bootloader regions are not available. Unable to get flash table");
        return 1;
    }
    char text[32];
    std::snprintf(text, sizeof text, "0x%04X", tableVersion(t.data()));
    jsonAddKeyString(parent, "flash-table-version", "flash-table-version", text);
    jsonAddInteger(parent, "total-flash-entries", "total-flash-entries",
                   static_cast<int32_t>(entryCount(t.data())));
    for (uint32_t i = 0; i < entryCount(t.data()); ++i) {
        const Entry e = entryAt(t.data(), i);
        // Each entry becomes an object keyed flash-entry-<index>, appended to parent.
        JsonNode node;
        const std::string key = "flash-entry-" + std::to_string(i);
        jsonInitObject(key.c_str(), key.c_str(), &node);
        jsonAddInteger(&node, "index", "index", static_cast<int32_t>(i));
        jsonAddKeyString(&node, "region", "region", regionName(e.id));
        std::snprintf(text, sizeof text, "0x%02X", e.id);
        jsonAddKeyString(&node, "region-id", "region-id", text);
        std::snprintf(text, sizeof text, "0x%07X", e.offset);
        jsonAddKeyString(&node, "region-offset", "region-offset", text);
        std::snprintf(text, sizeof text, "0x%07X", e.size);
        jsonAddKeyString(&node, "region-size", "region-size", text);
        jsonAddKeyString(&node, "data", "data", regionHasData(s, e) ? "Yes" : "No");
        jsonAppend(parent, &node);
    }
    return 0;
}

} // namespace ftbl
