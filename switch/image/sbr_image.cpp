/*
 * Validates and describes SBR images of two switch generations, where the signature word picks the
 * generation and the generation picks the index-table length, the size rule and the component
 * rows. orriniFwImgValidateSBR checks the minimum length and the signature against the device
 * family. It then has sbrCalculateSize compute the described size through walkSizes, checks that
 * size against the buffer, and checks the byte sum over that many bytes. No routine prints
 * anything: trace lines, warnings and refusals are gathered in a Verdict or Lines for the caller
 * to report. sbrSummary and the index-table routines build print-ready lines the same way.
 */
#include "switch/image/sbr_image.h"

#include <cstdio>
#include <cstring>

namespace sbr {

namespace {

using imgcheck::Channel;
using imgcheck::Lines;
using imgcheck::Reason;
using imgcheck::Verdict;

// One row per index-table entry: the name shown in the table, and the XML page that fills the
// entry; a null page marks an entry that no page fills.
struct EntryRow {
    const char* component;
    const char* page;
};

// Row i describes index-table entry i, and the array length is kOrrinEntries, so the rows and the
// entry count cannot drift apart; entries 7 and 10 are unused.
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

// Orrin2 has 15 rows: entries 10 to 12 are unused, and entry 14 holds the M0 processor image.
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

// Gives nullptr for Generation::None; every caller checks for it before indexing.
const EntryRow* rowsOf(Generation g) {
    return g == Generation::Orrin ? kOrrinRows : g == Generation::Orrin2 ? kOrrin2Rows : nullptr;
}

// Walks the index table with the entry rules into v. firstSetsTotal: the
// Orrin2 rule, where entry 0's offset replaces the running total. The total is
// summed in 64 bits, so table values near 0xFFFFFFFF cannot wrap below the maximum.
void walkSizes(const uint8_t* sbr, uint32_t entries, bool firstSetsTotal, bool decimal, uint32_t* size,
               Verdict* v) {
    // The Orrin rule starts from 508 bytes (header plus SoC area), so its size is 508 plus the
    // counted entry sizes plus 4.
    uint64_t total = kSettingsStart;
    for (uint32_t i = 0; i < entries; ++i) {
        IndexEntry e = readEntry(sbr, i);
        // An all-zero entry ends the walk, so no later entry is read even if it holds values.
        if (e.offset == 0 && e.size == 0) {
            break;
        }
        // An entry with offset 0 but a nonzero size is skipped silently and adds nothing to the
        // total.
        if (e.offset == 0) {
            continue; // unused entry
        }
        // A zero size with a nonzero offset is warned about but also left out of the total.
        if (e.size == 0) {
            v->lines.add(Channel::Warning, "Possibly corrupted Index table Index %d, Offset 0x%x, Size 0x%x",
                         static_cast<int>(i), e.offset, 0u);
            continue;
        }
        if (decimal) {
            v->lines.add(Channel::Verbose, "SBR Index Offset %d, Size %d", static_cast<int>(e.offset),
                         static_cast<int>(e.size));
        } else {
            v->lines.add(Channel::Verbose, "SBR Index Offset %x, Size %x", e.offset, e.size);
        }
        // The Orrin2 rule takes entry 0's offset as the base instead of 508, and only when entry 0
        // is counted. Example: entries {0x200,0x100}, {0x300,0x40}, then all zero, give
        // 0x200+0x100+0x40+4 = 0x344.
        if (firstSetsTotal && i == 0) {
            total = e.offset;
        }
        total += e.size;
    }
    // Four bytes follow the counted entries in every case, so an Orrin table with no used entries
    // gives 512.
    total += 4;
    if (firstSetsTotal) {
        // The total is printed with %d, so a value above 0x7FFFFFFF shows as -1 rather than a
        // wrapped number.
        v->lines.add(Channel::Verbose, "SBR Header, SOC Size and other settings '%d'",
                     static_cast<int>(total > 0x7FFFFFFF ? -1 : total));
    } else {
        v->lines.add(Channel::Verbose, "SBR Header and SOC Size and other settings '%d'",
                     static_cast<int>(total > 0x7FFFFFFF ? -1 : total));
    }
    // Above 0x20000 the verdict is refused and *size is left untouched, so callers must check the
    // verdict before using the size.
    if (total > kMaxSize) {
        v->refuse(Reason::AboveMaximum, "Region SBR size (%llu bytes) is more than the maximum size.",
                  static_cast<unsigned long long>(total));
        return;
    }
    *size = static_cast<uint32_t>(total);
}

// Sum of the bytes modulo 256; null data gives 0. Example: bytes 0x50 and 0x0B sum to 0x5B.
uint8_t byteSum(const uint8_t* data, uint32_t size) {
    uint8_t sum = 0;
    if (data == nullptr) {
        return sum;
    }
    for (uint32_t i = 0; i < size; ++i) {
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    return sum;
}

} // namespace

// Orrin matches one word exactly; Orrin2 matches either of its two words, which differ only in bit
// 18.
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

// The table starts after the 4-byte signature, with 8 bytes per entry: offset, then size, both
// little-endian. Orrin's entry 10 lies at bytes 84 to 91 and ends at 92, its header size. Neither
// idx nor the buffer length is checked here.
IndexEntry readEntry(const uint8_t* sbr, uint32_t idx) {
    return {getLe32(sbr + 4 + 8 * idx), getLe32(sbr + 8 + 8 * idx)};
}
void writeEntry(uint8_t* sbr, uint32_t idx, IndexEntry e) {
    putLe32(sbr + 4 + 8 * idx, e.offset);
    putLe32(sbr + 8 + 8 * idx, e.size);
}

// Gives "Unknown" for Generation::None or an index past the generation's entry count.
const char* componentName(Generation g, uint32_t idx) {
    const EntryRow* rows = rowsOf(g);
    return rows != nullptr && idx < entryCount(g) ? rows[idx].component : "Unknown";
}
// Gives nullptr both for an unused entry and for an index out of range.
const char* pageName(Generation g, uint32_t idx) {
    const EntryRow* rows = rowsOf(g);
    return rows != nullptr && idx < entryCount(g) ? rows[idx].page : nullptr;
}
// Gives the first row whose page matches. "sbrSettingsPswX2" gives entry 8 on Orrin but -1 on
// Orrin2, which has no such row.
int entryForPage(Generation g, const char* page) {
    const EntryRow* rows = rowsOf(g);
    for (uint32_t i = 0; rows != nullptr && page != nullptr && i < entryCount(g); ++i) {
        if (rows[i].page != nullptr && std::strcmp(rows[i].page, page) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}
// page must not be null. "sbrSettingsPsw" followed by exactly one digit from 0 to 8 gives 16.
// "sbrSettingsPsw9" and "sbrSettingsPsbSerdes" give 0.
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

// Refuses, leaving *size untouched, when the word is not one of the two Orrin2 signatures.
Verdict orrin2iSBRGetSBRSizeFromHeader(const uint8_t* sbr, uint32_t* size) {
    Verdict v;
    v.lines.add(Channel::Verbose, "orrin2iSBRGetSBRSizeFromHeader (%d)", 0);
    if (!isOrrin2Signature(getLe32(sbr))) {
        return v.refuse(Reason::Signature,
                        "Invalid signature found for the SBR. GetSizeFromHeader has internal error");
    }
    v.lines.add(Channel::Verbose, "SBR Header Size '%d'", static_cast<int>(kOrrin2HeaderSize));
    v.lines.add(Channel::Verbose, "SBR Header and SOC Size '%d'", static_cast<int>(kSettingsStart));
    // Applies the Orrin2 base rule, with the entry lines in hex.
    walkSizes(sbr, kOrrin2Entries, true, false, size, &v);
    return v;
}

// No signature check here; sbrCalculateSize calls this only after matching the Orrin word. The
// entry lines are in decimal.
Verdict orriniSBRGetSBRSizeFromHeader(const uint8_t* sbr, uint32_t* size) {
    Verdict v;
    v.lines.add(Channel::Verbose, "SBR Header Size '%d'", static_cast<int>(kOrrinHeaderSize));
    walkSizes(sbr, kOrrinEntries, false, true, size, &v);
    return v;
}

Verdict sbrCalculateSize(const uint8_t* sbr, uint32_t length, uint32_t* size) {
    // The 508-byte minimum covers both generations' index tables, which end at byte 92 or 124.
    if (sbr == nullptr || length < kSettingsStart) {
        return Verdict{}.refuse(Reason::TooShort,
                                "Invalid SBR size. Size is lesser than the required minimum size. ");
    }
    uint32_t sig = getLe32(sbr);
    Verdict v;
    if (sig == kOrrinSignature) {
        v = orriniSBRGetSBRSizeFromHeader(sbr, size);
    } else if (isOrrin2Signature(sig)) {
        v = orrin2iSBRGetSBRSizeFromHeader(sbr, size);
    } else {
        // An unknown signature refuses with no error line. orriniFwImgValidateSBR checks the
        // signature before calling, so that path never gets here.
        v.reason = Reason::Signature; // no rule for this signature; no message of its own
        return v;
    }
    // The debug line appears only when a size was actually computed.
    if (v.ok()) {
        v.lines.add(Channel::Debug, "SBR Size calculation Actual Size is '%d' bytes and Image size is '%d'",
                    static_cast<int>(*size), static_cast<int>(length));
    }
    return v;
}

// Family 0x801 accepts only the Orrin word, and 0x802 only the Orrin2 words. Any other value, 0
// included, accepts all three.
bool sbrSignatureMatchesDevice(uint32_t signature, uint32_t deviceFamily) {
    if (deviceFamily == kFamilyOrrin) {
        return signature == kOrrinSignature;
    }
    if (deviceFamily == kFamilyOrrin2) {
        return isOrrin2Signature(signature);
    }
    return signature == kOrrinSignature || isOrrin2Signature(signature);
}

// A failure sets Reason::Checksum with only the verbose trace line; the error text is left to the
// caller.
Verdict orriniSBRValidateChecksum(const uint8_t* sbr, uint32_t size) {
    Verdict v;
    v.lines.add(Channel::Verbose, "orriniSBRValidateChecksum");
    if (byteSum(sbr, size) != kChecksumTarget) {
        v.reason = Reason::Checksum;
    }
    return v;
}

Verdict orriniFwImgValidateSBR(const uint8_t* sbr, uint32_t length, uint32_t deviceFamily) {
    if (sbr == nullptr || length < kSettingsStart) {
        return Verdict{}.refuse(Reason::TooShort, "Invalid SBR image. Image does not match the requirement.");
    }
    uint32_t sig = getLe32(sbr);
    Verdict v;
    if (!sbrSignatureMatchesDevice(sig, deviceFamily)) {
        return v.refuse(Reason::Signature, "Invalid SBR image signature '%08x'", sig);
    }
    uint32_t size = 0;
    // Assigning replaces v, so its lines start with the size routine's trace.
    v = sbrCalculateSize(sbr, length, &size);
    if (!v.ok()) {
        return v;
    }
    // The computed size comes from the image's own table: never sum past its end.
    if (size > length) {
        return v.refuse(Reason::BeyondData,
                        "Invalid SBR image. Image size (%u bytes) is less than the size its index table "
                        "describes (%u bytes).",
                        length, size);
    }
    // The sum covers only the described size, so bytes the buffer holds beyond it do not affect
    // the result.
    Verdict sum = orriniSBRValidateChecksum(sbr, size);
    v.lines.append(sum.lines);
    if (!sum.ok()) {
        return v.refuse(Reason::Checksum, "Invalid SBR image. Checksum (%d) of the image failed.",
                        static_cast<int>(size));
    }
    v.lines.add(Channel::Debug, "SBR Image is good.");
    return v;
}

// The first 1024 bytes are skipped. The 1536-byte minimum leaves 512 bytes for the SBR, above its
// 508-byte minimum.
Verdict sbrValidateRegionImage(const uint8_t* region, uint32_t length, uint32_t deviceFamily) {
    if (region == nullptr || length < kRegionMinimum) {
        return Verdict{}.refuse(Reason::TooShort, "Invalid SBR image. Image does not match the requirement.");
    }
    return orriniFwImgValidateSBR(region + kRegionPrefix, length - kRegionPrefix, deviceFamily);
}

namespace {

// The dashes match the 20, 10, 8 and 10 column widths of the header row.
void printRule(Lines* out) {
    out->add(Channel::PrintLine, "%-20s %-10s %-8s %-10s", "--------------------", "----------", "--------",
             "--------");
}

// The first row is the SoC area: its offset is the header size (92 or 124) and its size the SoC
// size (416 or 384). After it come only entries with both fields nonzero. Unlike walkSizes, an
// all-zero entry does not stop the listing. An empty line ends the table.
void printTable(Generation g, const uint8_t* sbr, Lines* out) {
    out->add(Channel::PrintLine, "SBR Table: ");
    printRule(out);
    out->add(Channel::PrintLine, "%-20s %-10s %-8s %-10s", "Component", "Available", "Offset", "Size");
    printRule(out);
    out->add(Channel::PrintLine, "%-20s %-10s %04X%4s %04X", "SoC HW Settings", "TRUE", headerSize(g), "",
             socSize(g));
    for (uint32_t i = 0; i < entryCount(g); ++i) {
        IndexEntry e = readEntry(sbr, i);
        if (e.offset != 0 && e.size != 0) {
            out->add(Channel::PrintLine, "%-20s %-10s %04X%4s %04X", componentName(g, i), "TRUE", e.offset,
                     "", e.size);
        }
    }
    out->add(Channel::PrintLine, "%s", "");
}

} // namespace

// Null or short input adds nothing at all, not even the table heading.
void sbrPrintOrrinSBRIndexTable(const uint8_t* sbr, uint32_t length, Lines* out) {
    if (sbr != nullptr && length >= kSettingsStart) {
        printTable(Generation::Orrin, sbr, out);
    }
}
void sbrPrintOrrin2SBRIndexTable(const uint8_t* sbr, uint32_t length, Lines* out) {
    if (sbr != nullptr && length >= kSettingsStart) {
        printTable(Generation::Orrin2, sbr, out);
    }
}

Lines sbrSummary(const char* fileName, const uint8_t* sbr, uint32_t length) {
    Lines out;
    out.add(Channel::PrintLine, "%20s : %s", "File Name", fileName != nullptr ? fileName : "");
    // Fewer than 4 bytes, or an unknown word, ends the summary after the file name.
    Generation g = (sbr != nullptr && length >= 4) ? generationOf(getLe32(sbr)) : Generation::None;
    if (g == Generation::None) {
        out.add(Channel::PrintLine, "%20s : %s", "Validation", "Unknown Image");
        return out;
    }
    out.add(Channel::PrintLine, "%20s : %s", "File Type",
            g == Generation::Orrin ? "Orrin SBR" : "Orrin2 SBR");
    out.add(Channel::PrintLine, "%20s : %d bytes", "Image Size", static_cast<int>(length));
    if (length < kSettingsStart) {
        out.add(Channel::PrintLine, "%20s : %s", "Validation", "Invalid SBR (Min size mismatch)");
        return out;
    }
    uint32_t version = getLe32(sbr + kVersionOffset);
    char text[64];
    std::snprintf(text, sizeof text, "%08X (%d.%d.%d.%d)", version, sbr[kVersionOffset + 3],
                  sbr[kVersionOffset + 2], sbr[kVersionOffset + 1], sbr[kVersionOffset]);
    out.add(Channel::PrintLine, "%20s : %s", "SBR Version", text);
    // Unlike validation, the checksum here covers the whole given length, so any bytes past the
    // described size count toward it.
    Verdict sum = orriniSBRValidateChecksum(sbr, length);
    out.append(sum.lines);
    out.add(Channel::PrintLine, "%20s : %s", "Validation", sum.ok() ? "Checksum Good" : "Invalid checksum");
    if (g == Generation::Orrin) {
        sbrPrintOrrinSBRIndexTable(sbr, length, &out);
    } else {
        sbrPrintOrrin2SBRIndexTable(sbr, length, &out);
    }
    return out;
}

} // namespace sbr
