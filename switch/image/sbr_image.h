// SBR image layout of both switch generations: signatures, the index table,
// the size rules, the checksum, validation and the summary. Shared by
// the switch flash commands and the XML image tools.
#pragma once

#include <cstddef>
#include <cstdint>

#include "switch/image/verdict.h"
#include "tessel/bytes.h"

namespace sbr {

constexpr uint32_t kOrrinSignature = 0xC0103DC4u;
constexpr uint32_t kOrrin2Signature = 0xC030A23Bu;    // bit 18 clear
constexpr uint32_t kOrrin2SignatureAlt = 0xC034A23Bu; // bit 18 set
constexpr uint32_t kOrrin2SignatureMask = ~(1u << 18);

constexpr uint32_t kOrrinEntries = 11;
constexpr uint32_t kOrrin2Entries = 15;
constexpr uint32_t kOrrinHeaderSize = 4 + 8 * kOrrinEntries;            // 92
constexpr uint32_t kOrrin2HeaderSize = 4 + 8 * kOrrin2Entries;          // 124
constexpr uint32_t kSettingsStart = 508;                                // header + SoC area
constexpr uint32_t kOrrinSocSize = kSettingsStart - kOrrinHeaderSize;   // 416
constexpr uint32_t kOrrin2SocSize = kSettingsStart - kOrrin2HeaderSize; // 384
constexpr uint32_t kVersionOffset = 504;
constexpr uint32_t kMaxSize = 0x20000;
constexpr uint8_t kChecksumTarget = 0x5B;
// A region image that carries an SBR behind a prefix (SBR and bootloader regions).
constexpr uint32_t kRegionPrefix = 1024;
constexpr uint32_t kRegionMinimum = 1536;

static_assert(kOrrinHeaderSize == 92 && kOrrin2HeaderSize == 124);
static_assert(kOrrinSocSize == 416 && kOrrin2SocSize == 384);

enum class Generation { None, Orrin, Orrin2 };

// Device family codes used by the signature check (0 = no device selected).
constexpr uint32_t kFamilyOrrin = 0x801;
constexpr uint32_t kFamilyOrrin2 = 0x802;

using bytes::putLe32;
inline uint32_t getLe32(const uint8_t* p) {
    return bytes::le32(p);
}

inline bool isOrrin2Signature(uint32_t sig) {
    return (sig & kOrrin2SignatureMask) == kOrrin2Signature;
}
Generation generationOf(uint32_t signature);
uint32_t headerSize(Generation g); // 92 / 124, 0 for None
uint32_t socSize(Generation g);    // 416 / 384, 0 for None
uint32_t entryCount(Generation g); // 11 / 15, 0 for None

// Index-table entry {offset, size} number idx (from 0) of an image that holds at least the header.
struct IndexEntry {
    uint32_t offset;
    uint32_t size;
};
IndexEntry readEntry(const uint8_t* sbr, uint32_t idx);
void writeEntry(uint8_t* sbr, uint32_t idx, IndexEntry e);

// Component name of an index-table entry ("PSW0 HW Settings", ...).
const char* componentName(Generation g, uint32_t idx);
// XML page name that fills an index-table entry, or nullptr for an unused entry.
const char* pageName(Generation g, uint32_t idx);
// Index-table entry filled by an XML page, or -1 when the generation has no such page.
int entryForPage(Generation g, const char* page);
// Size a page must have (16 for PSW pages, 2 for PSWX2), or 0 when any size is allowed.
uint32_t requiredPageSize(const char* page);

// The checks print nothing: their verdicts carry the reason and the lines
// (trace, the index table's warnings, the reason's message) for the caller to
// print (imgcheck::report). Result 0 passed, 1 refused.
//
// Size rules. The sbr buffer must hold the whole header (sbrLength >= header size).
imgcheck::Verdict orrin2iSBRGetSBRSizeFromHeader(const uint8_t* sbr, uint32_t* size);
imgcheck::Verdict orriniSBRGetSBRSizeFromHeader(const uint8_t* sbr, uint32_t* size);
imgcheck::Verdict sbrCalculateSize(const uint8_t* sbr, uint32_t length, uint32_t* size);

// Signature check for the selected device's family (0 when none is selected).
bool sbrSignatureMatchesDevice(uint32_t signature, uint32_t deviceFamily);

// Passes when the byte sum of the first size bytes is 0x5B (a failure has no
// message of its own).
imgcheck::Verdict orriniSBRValidateChecksum(const uint8_t* sbr, uint32_t size);
// deviceFamily selects the signature rule (0 = no device selected).
imgcheck::Verdict orriniFwImgValidateSBR(const uint8_t* sbr, uint32_t length, uint32_t deviceFamily = 0);
// The same for a region image with the SBR behind the 1024-byte prefix.
imgcheck::Verdict sbrValidateRegionImage(const uint8_t* region, uint32_t length, uint32_t deviceFamily = 0);

// The summary (file name, type, size, version, checksum, component table) as
// lines to print; the table alone is added by the two index-table routines.
void sbrPrintOrrinSBRIndexTable(const uint8_t* sbr, uint32_t length, imgcheck::Lines* out);
void sbrPrintOrrin2SBRIndexTable(const uint8_t* sbr, uint32_t length, imgcheck::Lines* out);
imgcheck::Lines sbrSummary(const char* fileName, const uint8_t* sbr, uint32_t length);

} // namespace sbr
