#include "switch/image/sbr_image.h"

#include <cstring>

#include "cli/output.h"
#include "cli/util.h"

namespace sbr {

namespace {

struct EntryRow {
    const char* component;
    const char* page;
};

const EntryRow kOrrinRows[kOrrinEntries] = {
    {"PSB PCIe Settings", "sbrPcieStnHwSettings"},
    {"PSW0 HW Settings", "sbrSettingsPsw0"},
    {"PSW1 HW Settings", "sbrSettingsPsw1"},
    {"PSW2 HW Settings", "sbrSettingsPsw2"},
    {"PSW3 HW Settings", "sbrSettingsPsw3"},
    {"PSW4 HW Settings", "sbrSettingsPsw4"},
    {"PSW5 HW Settings", "sbrSettingsPsw5"},
    {"Unused", nullptr},
    {"PSWX2 HW Settings", "sbrSettingsPswX2"},
    {"Serdes HW Settings", "sbrSettingsPsbSerdes"},
    {"Unused", nullptr},
};

const EntryRow kOrrin2Rows[kOrrin2Entries] = {
    {"PSB PCIe Settings", "sbrPcieStnHwSettings"},
    {"PSW0 HW Settings", "sbrSettingsPsw0"},
    {"PSW1 HW Settings", "sbrSettingsPsw1"},
    {"PSW2 HW Settings", "sbrSettingsPsw2"},
    {"PSW3 HW Settings", "sbrSettingsPsw3"},
    {"PSW4 HW Settings", "sbrSettingsPsw4"},
    {"PSW5 HW Settings", "sbrSettingsPsw5"},
    {"PSW6 HW Settings", "sbrSettingsPsw6"},
    {"PSW7 HW Settings", "sbrSettingsPsw7"},
    {"PSW8 HW Settings", "sbrSettingsPsw8"},
    {"Unused", nullptr},
    {"Unused", nullptr},
    {"Unused", nullptr},
    {"Serdes HW Settings", "sbrSettingsPsbSerdes"},
    {"M0 Processor Image", "sbrM0ProcessorImage"},
};

const EntryRow* rowsOf(Generation g) {
    return g == Generation::Orrin ? kOrrinRows : g == Generation::Orrin2 ? kOrrin2Rows : nullptr;
}

// Walks the index table with the entry rules. firstSetsTotal: the Orrin2 rule,
// where entry 0's offset replaces the running total.
int walkSizes(const uint8_t* sbr, uint32_t entries, bool firstSetsTotal, bool decimal, uint32_t* size) {
    uint64_t total = kSettingsStart;
    for (uint32_t i = 0; i < entries; ++i) {
        IndexEntry e = readEntry(sbr, i);
        if (e.offset == 0 && e.size == 0) {
            break;
        }
        if (e.offset == 0) {
            continue; // unused entry
        }
        if (e.size == 0) {
            cliWarn("Possibly corrupted Index table Index %d, Offset 0x%x, Size 0x%x", static_cast<int>(i),
                    e.offset, 0u);
            continue;
        }
        if (decimal) {
            cliVerbose("SBR Index Offset %d, Size %d", static_cast<int>(e.offset), static_cast<int>(e.size));
        } else {
            cliVerbose("SBR Index Offset %x, Size %x", e.offset, e.size);
        }
        if (firstSetsTotal && i == 0) {
            total = e.offset;
        }
        total += e.size;
    }
    total += 4;
    if (firstSetsTotal) {
        cliVerbose("SBR Header, SOC Size and other settings '%d'",
                   static_cast<int>(total > 0x7FFFFFFF ? -1 : total));
    } else {
        cliVerbose("SBR Header and SOC Size and other settings '%d'",
                   static_cast<int>(total > 0x7FFFFFFF ? -1 : total));
    }
    if (total > kMaxSize) {
        cliError("Region SBR size (%llu bytes) is more than the maximum size.",
                 static_cast<unsigned long long>(total));
        return 1;
    }
    *size = static_cast<uint32_t>(total);
    return 0;
}

} // namespace

Generation generationOf(uint32_t signature) {
    if (signature == kOrrinSignature) {
        return Generation::Orrin;
    }
    if (isOrrin2Signature(signature)) {
        return Generation::Orrin2;
    }
    return Generation::None;
}

uint32_t headerSize(Generation g) {
    return g == Generation::Orrin ? kOrrinHeaderSize : g == Generation::Orrin2 ? kOrrin2HeaderSize : 0;
}
uint32_t socSize(Generation g) {
    return g == Generation::Orrin ? kOrrinSocSize : g == Generation::Orrin2 ? kOrrin2SocSize : 0;
}
uint32_t entryCount(Generation g) {
    return g == Generation::Orrin ? kOrrinEntries : g == Generation::Orrin2 ? kOrrin2Entries : 0;
}

IndexEntry readEntry(const uint8_t* sbr, uint32_t idx) {
    return {getLe32(sbr + 4 + 8 * idx), getLe32(sbr + 8 + 8 * idx)};
}
void writeEntry(uint8_t* sbr, uint32_t idx, IndexEntry e) {
    putLe32(sbr + 4 + 8 * idx, e.offset);
    putLe32(sbr + 8 + 8 * idx, e.size);
}

const char* componentName(Generation g, uint32_t idx) {
    const EntryRow* rows = rowsOf(g);
    return rows != nullptr && idx < entryCount(g) ? rows[idx].component : "Unknown";
}
const char* pageName(Generation g, uint32_t idx) {
    const EntryRow* rows = rowsOf(g);
    return rows != nullptr && idx < entryCount(g) ? rows[idx].page : nullptr;
}
int entryForPage(Generation g, const char* page) {
    const EntryRow* rows = rowsOf(g);
    for (uint32_t i = 0; rows != nullptr && page != nullptr && i < entryCount(g); ++i) {
        if (rows[i].page != nullptr && std::strcmp(rows[i].page, page) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}
uint32_t requiredPageSize(const char* page) {
    if (std::strcmp(page, "sbrSettingsPswX2") == 0) {
        return 2;
    }
    if (std::strncmp(page, "sbrSettingsPsw", 14) == 0 && page[14] >= '0' && page[14] <= '8' &&
        page[15] == 0) {
        return 16;
    }
    return 0;
}

int orrin2iSBRGetSBRSizeFromHeader(const uint8_t* sbr, uint32_t* size) {
    cliVerbose("orrin2iSBRGetSBRSizeFromHeader (%d)", 0);
    if (!isOrrin2Signature(getLe32(sbr))) {
        cliError("Invalid signature found for the SBR. GetSizeFromHeader has internal error");
        return 1;
    }
    cliVerbose("SBR Header Size '%d'", static_cast<int>(kOrrin2HeaderSize));
    cliVerbose("SBR Header and SOC Size '%d'", static_cast<int>(kSettingsStart));
    return walkSizes(sbr, kOrrin2Entries, true, false, size);
}

int orriniSBRGetSBRSizeFromHeader(const uint8_t* sbr, uint32_t* size) {
    cliVerbose("SBR Header Size '%d'", static_cast<int>(kOrrinHeaderSize));
    return walkSizes(sbr, kOrrinEntries, false, true, size);
}

int sbrCalculateSize(const uint8_t* sbr, uint32_t length, uint32_t* size) {
    if (sbr == nullptr || length < kSettingsStart) {
        cliError("Invalid SBR size. Size is lesser than the required minimum size. ");
        return 1;
    }
    uint32_t sig = getLe32(sbr);
    int rc;
    if (sig == kOrrinSignature) {
        rc = orriniSBRGetSBRSizeFromHeader(sbr, size);
    } else if (isOrrin2Signature(sig)) {
        rc = orrin2iSBRGetSBRSizeFromHeader(sbr, size);
    } else {
        return 1;
    }
    if (rc == 0) {
        cliDebug("SBR Size calculation Actual Size is '%d' bytes and Image size is '%d'",
                 static_cast<int>(*size), static_cast<int>(length));
    }
    return rc;
}

bool sbrSignatureMatchesDevice(uint32_t signature, uint32_t deviceFamily) {
    if (deviceFamily == kFamilyOrrin) {
        return signature == kOrrinSignature;
    }
    if (deviceFamily == kFamilyOrrin2) {
        return isOrrin2Signature(signature);
    }
    return signature == kOrrinSignature || isOrrin2Signature(signature);
}

int orriniSBRValidateChecksum(const uint8_t* sbr, uint32_t size) {
    cliVerbose("orriniSBRValidateChecksum");
    return cliSum8(sbr, size) == kChecksumTarget ? 0 : 1;
}

int orriniFwImgValidateSBR(const uint8_t* sbr, uint32_t length, uint32_t deviceFamily) {
    if (sbr == nullptr || length < kSettingsStart) {
        cliError("Invalid SBR image. Image does not match the requirement.");
        return 1;
    }
    uint32_t sig = getLe32(sbr);
    if (!sbrSignatureMatchesDevice(sig, deviceFamily)) {
        cliError("Invalid SBR image signature '%08x'", sig);
        return 1;
    }
    uint32_t size = 0;
    if (sbrCalculateSize(sbr, length, &size) != 0) {
        return 1;
    }
    // The computed size comes from the image's own table: never sum past its end.
    if (size > length) {
        cliError(
            "Invalid SBR image. Image size (%u bytes) is less than the size its index table describes (%u "
            "bytes).",
            length, size);
        return 1;
    }
    if (orriniSBRValidateChecksum(sbr, size) != 0) {
        cliError("Invalid SBR image. Checksum (%d) of the image failed.", static_cast<int>(size));
        return 1;
    }
    cliDebug("SBR Image is good.");
    return 0;
}

int sbrValidateRegionImage(const uint8_t* region, uint32_t length, uint32_t deviceFamily) {
    if (region == nullptr || length < kRegionMinimum) {
        cliError("Invalid SBR image. Image does not match the requirement.");
        return 1;
    }
    return orriniFwImgValidateSBR(region + kRegionPrefix, length - kRegionPrefix, deviceFamily);
}

namespace {

void printRule() {
    cliPrintLine("%-20s %-10s %-8s %-10s", "--------------------", "----------", "--------", "--------");
}

void printTable(Generation g, const uint8_t* sbr) {
    cliPrintLine("SBR Table: ");
    printRule();
    cliPrintLine("%-20s %-10s %-8s %-10s", "Component", "Available", "Offset", "Size");
    printRule();
    cliPrintLine("%-20s %-10s %04X%4s %04X", "SoC HW Settings", "TRUE", headerSize(g), "", socSize(g));
    for (uint32_t i = 0; i < entryCount(g); ++i) {
        IndexEntry e = readEntry(sbr, i);
        if (e.offset != 0 && e.size != 0) {
            cliPrintLine("%-20s %-10s %04X%4s %04X", componentName(g, i), "TRUE", e.offset, "", e.size);
        }
    }
    cliPrintLine("%s", "");
}

} // namespace

void sbrPrintOrrinSBRIndexTable(const uint8_t* sbr, uint32_t length) {
    if (sbr != nullptr && length >= kSettingsStart) {
        printTable(Generation::Orrin, sbr);
    }
}
void sbrPrintOrrin2SBRIndexTable(const uint8_t* sbr, uint32_t length) {
    if (sbr != nullptr && length >= kSettingsStart) {
        printTable(Generation::Orrin2, sbr);
    }
}

void sbrPrintSummary(const char* fileName, const uint8_t* sbr, uint32_t length) {
    cliPrintLine("%20s : %s", "File Name", fileName != nullptr ? fileName : "");
    Generation g = (sbr != nullptr && length >= 4) ? generationOf(getLe32(sbr)) : Generation::None;
    if (g == Generation::None) {
        cliPrintLine("%20s : %s", "Validation", "Unknown Image");
        return;
    }
    cliPrintLine("%20s : %s", "File Type", g == Generation::Orrin ? "Orrin SBR" : "Orrin2 SBR");
    cliPrintLine("%20s : %d bytes", "Image Size", static_cast<int>(length));
    if (length < kSettingsStart) {
        cliPrintLine("%20s : %s", "Validation", "Invalid SBR (Min size mismatch)");
        return;
    }
    uint32_t version = getLe32(sbr + kVersionOffset);
    char text[64];
    std::snprintf(text, sizeof text, "%08X (%d.%d.%d.%d)", version, sbr[kVersionOffset + 3],
                  sbr[kVersionOffset + 2], sbr[kVersionOffset + 1], sbr[kVersionOffset]);
    cliPrintLine("%20s : %s", "SBR Version", text);
    cliPrintLine("%20s : %s", "Validation",
                 orriniSBRValidateChecksum(sbr, length) == 0 ? "Checksum Good" : "Invalid checksum");
    if (g == Generation::Orrin) {
        sbrPrintOrrinSBRIndexTable(sbr, length);
    } else {
        sbrPrintOrrin2SBRIndexTable(sbr, length);
    }
}

} // namespace sbr
