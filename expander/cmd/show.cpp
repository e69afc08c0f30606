// Expander show.
#include "expander/cmd/show.h"

#include <cstring>

#include "cli/device.h"
#include "cli/output.h"
#include "cli/util.h"
#include "fwsvc/cmd_util.h"
#include "fwsvc/image/image.h"
#include "fwsvc/proto/buffer.h"
#include "switch/image/verdict.h"
#include "tessel/bytes.h"

namespace excmd {

// One array: Tolvan's table has -pos in front of the rows the other families have.
const CommandOption kShowTolvanOptions[] = {
    {"-pos", OPT_FLAG, "the power-on-sense straps"},
    {"-all", OPT_FLAG, "everything shown without an option (with the firmware's name block on Tolvan)"},
    {"-rev", OPT_FLAG, "the firmware versions"},
    {"-temp", OPT_FLAG, "the temperature"},
    {"-mfg", OPT_FLAG, "the manufacturing data"},
    {"-ftbl", OPT_FLAG, "the flash table"},
    {nullptr, 0, nullptr},
};
// The Tolvan table minus its first row, so -pos is an unknown option for the other families.
const CommandOption* const kShowOptions = kShowTolvanOptions + 1;

namespace {

constexpr const char* kNotAvailable = "Not Available";
// Allocation asked for by both SES page reads of the temperature; the state read uses the smaller
// kStateAllocation.
constexpr uint32_t kSesAllocation = 0xFFFC;
constexpr uint32_t kStateAllocation = 2048;
// On families other than Tolvan this register is read; bit 6 (kVeskoNetworkDisabled) set hides the
// MAC and IP lines.
constexpr uint32_t kVeskoChipSignature = 0xC380002C;
constexpr uint32_t kVeskoNetworkDisabled = 1u << 6;
constexpr uint32_t kTolvanStraps = 0x44200000;
// On families other than Tolvan, flash is read through memory at this base: the image header at
// the base, the table and region data at base + offset.
constexpr uint32_t kVeskoFlashBase = 0x10000000;
constexpr size_t kMaxNameLength = 64;
// Bounds the enclosure-descriptor walk of sesTemperature whatever the page's count byte says.
constexpr unsigned kMaxEnclosures = 256;

// Lines of one show run: printed as "%-25s : %s" or, with JSON output, kept
// in the "show-info" object.
class Lines {
  public:
    Lines() : json_("show-info") {}
    // With JSON output a line whose key is null is dropped; in text mode every line is printed
    // with its label padded to 25 columns.
    void add(const char* label, const std::string& value, const char* key) {
        if (json_.active()) {
            if (key != nullptr)
                json_.add(key, value);
            return;
        }
        cliPrintLine("%-25s : %s", label, value.c_str());
    }
    bool json() const { return json_.active(); }
    JsonResult& result() { return json_; }

  private:
    JsonResult json_;
};

std::string versionText(uint32_t v) {
    char t[32];
    snprintf(t, sizeof t, "%02d.%02d.%02d.%02d", int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF),
             int(v & 0xFF));
    return t;
}

// Only spaces at either end are removed; an all-space string becomes empty.
std::string trimmed(std::string s) {
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

// Text up to the first zero byte (at most `length` bytes), non-printable bytes as '.'.
std::string zeroEnded(const uint8_t* data, size_t length) {
    size_t n = 0;
    while (n < length && data[n] != 0)
        ++n;
    return printableText(data, n);
}

// Success requires at least `minimum` bytes, so callers index below `minimum` without further
// checks; `out` may still be overwritten when the read fails.
bool page(uint16_t id, uint8_t region, size_t minimum, std::vector<uint8_t>* out) {
    QuietErrors q;
    return exproto::readConfigPage(cliSelectedDevice(), id, region, out) == 0 && out->size() >= minimum;
}

// The four bytes are read as one little-endian word.
bool readRegister(uint32_t address, uint32_t* value) {
    uint8_t b[4] = {};
    if (TesselExpanderMemoryRead(cliSelectedHandle(), address, b, 4) != 0)
        return false;
    *value = bytes::le32(b);
    return true;
}

// RECEIVE DIAGNOSTIC RESULTS of an SES page: the whole allocation is asked for.
uint32_t receiveDiagnostic(uint8_t pageCode, uint16_t allocation, std::vector<uint8_t>* out) {
    // The buffer keeps the full allocation, zero-filled, on success whatever the page length, so
    // callers bound their reads by the page's own length; on failure it is emptied.
    out->assign(allocation, 0);
    uint32_t status = TesselScsiReceiveDiagnostic(cliSelectedHandle(), pageCode, out->data(), allocation);
    if (status != 0)
        out->clear();
    return status;
}

void expanderState(Lines& lines) {
    std::vector<uint8_t> status;
    // Page code 2 is read; bit 0 of byte 1 set shows FAULTY, and a failed read shows "Not
    // Available" after the status is printed.
    uint32_t rc = receiveDiagnostic(2, kStateAllocation, &status);
    if (rc != 0 || status.size() < 2) {
        cliError("Unable to fetch enclosure status - STATUS : %x", rc);
        lines.add("Expander State", kNotAvailable, "expander-state");
        return;
    }
    lines.add("Expander State", (status[1] & 0x01) != 0 ? "FAULTY" : "OK", "expander-state");
}

void secureStatus(Lines& lines) {
    SmpRequest r;
    memset(&r, 0, sizeof r);
    r.totalSize = TESSEL_SMP_REQUEST_SIZE;
    // A 4-byte request frame with an 8-byte response is exchanged through the library's SMP
    // passthrough.
    r.requestLength = 4;
    r.request[0] = 0x40;
    r.request[1] = 0x48;
    r.request[2] = 0x08;
    r.request[3] = 0x00;
    r.responseLength = 8;
    const char* text = "Unknown";
    // The library returns the frame as host-order words: the function result
    // (frame byte 2) is bits 15..8 of word 0, the secure state word 1.
    uint32_t words[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    if (TesselSmpPassthrough(cliSelectedHandle(), &r) == 0 && r.responseLength >= 8)
        memcpy(words, r.response, sizeof words);
    // Only a zero function result is decoded; state words other than 0, 1 and 2 also stay
    // "Unknown".
    if (((words[0] >> 8) & 0xFF) == 0) {
        switch (words[1]) {
        case 0:
            text = "Unsecured";
            break;
        case 1:
            text = "Configurable Secure";
            break;
        case 2:
            text = "Hard Secure";
            break;
        default:
            break;
        }
    }
    lines.add("Secure Status", text, "secure-status");
}

void firmwareSection(Lines& lines, const DeviceListEntry* e) {
    lines.add("Firmware Version", versionText(e->record->firmwareVersion), "firmware-version");
    lines.add("SAS Address", cliFormatWwid(tesselSasAddress(*e->record)), "sas-address");
    lines.add("Product Id", e->displayName, "product-id");
    // The secure status exchange is made on Tolvan only.
    if (e->family == TESSEL_FAMILY_TOLVAN)
        secureStatus(lines);
}

// Reads the active image quietly; the header word at kOffsetNameBlock locates a block whose byte
// 44 is the platform name length, with the platform text at byte 52 and the version text at byte
// 12.
void nameBlock(Lines& lines) {
    std::vector<uint8_t> image;
    bool read = false;
    {
        QuietErrors q;
        read = exproto::readRegion(cliSelectedDevice(), exproto::kActiveImage, &image) == 0;
    }
    std::string platform = kNotAvailable, version = kNotAvailable;
    if (read && image.size() >= eximage::kHeaderSize) {
        const uint64_t block = bytes::le32(image.data() + eximage::kOffsetNameBlock);
        // Offset 0 means no block; 53 bytes must fit so bytes 12..52 can be read before the
        // lengths are checked.
        if (block != 0 && bytes::rangeFits(block, 53, image.size())) {
            const uint8_t* b = image.data() + block;
            const uint32_t count = b[44];
            if (bytes::rangeFits(block + 52, count, image.size()))
                platform = printableText(b + 52, count < kMaxNameLength ? count : kMaxNameLength);
            // Cannot wrap: the 53-byte check above guarantees block + 12 lies inside the image.
            const uint64_t room = image.size() - (block + 12);
            version = zeroEnded(b + 12, room < kMaxNameLength ? size_t(room) : kMaxNameLength);
        }
    }
    lines.add("FW Platform Name", platform, "fw-platform-name");
    lines.add("FW Version Name", version, "fw-version-name");
}

void manufacturingSection(Lines& lines, const DeviceListEntry* e) {
    bool network = true;
    if (e->family != TESSEL_FAMILY_TOLVAN) {
        uint32_t signature = 0;
        // A failed register read leaves network true, so MAC and IP are still shown.
        network =
            !(readRegister(kVeskoChipSignature, &signature) && (signature & kVeskoNetworkDisabled) != 0);
    }
    std::vector<uint8_t> p;
    if (network) {
        std::string mac = kNotAvailable;
        // Page 0xFE05 needs 10 bytes; bytes 4..9 are printed as hyphen-separated hex pairs.
        if (page(0xFE05, 0, 10, &p)) {
            char t[32];
            snprintf(t, sizeof t, "%02X-%02X-%02X-%02X-%02X-%02X", p[4], p[5], p[6], p[7], p[8], p[9]);
            mac = t;
        }
        lines.add("MAC Address", mac, "mac-address");
        std::string ip = kNotAvailable;
        // Page 0xFF27 needs 29 bytes: byte 28 set takes the address from bytes 8..11 of the
        // network buffer, otherwise page bytes 4..7 are shown.
        if (page(0xFF27, 0, 29, &p)) {
            char t[32];
            if (p[28] != 0) {
                uint8_t info[56] = {};
                if (TesselBufferRead(cliSelectedHandle(), TESSEL_BUFFER_MODE_VENDOR, exproto::kNetwork, 0,
                                     info, sizeof info) == TESSEL_STATUS_SUCCESS) {
                    snprintf(t, sizeof t, "%u.%u.%u.%u", info[8], info[9], info[10], info[11]);
                    ip = t;
                } else {
                    cliError("Unable to read the network info");
                }
            } else {
                snprintf(t, sizeof t, "%d.%d.%d.%d", p[4], p[5], p[6], p[7]);
                ip = t;
            }
        }
        lines.add("IP Address", ip, "ip-address");
    }
    // Page 0xFF01 needs 36 bytes: vendor 4..11, product 12..27, revision 28..31, each trimmed; `p`
    // is reused, so each page is used before the next read.
    const bool manufacturer = page(0xFF01, 0, 36, &p);
    lines.add("Mfg. Vendor Id", manufacturer ? trimmed(printableText(p.data() + 4, 8)) : kNotAvailable,
              "mfg-vendor-id");
    lines.add("Mfg. Product Id", manufacturer ? trimmed(printableText(p.data() + 12, 16)) : kNotAvailable,
              "mfg-product-id");
    lines.add("Mfg. Revision Level", manufacturer ? trimmed(printableText(p.data() + 28, 4)) : kNotAvailable,
              "mfg-revision-level");
    if (page(0xFF0F, 0, 40, &p)) {
        char t[64];
        snprintf(t, sizeof t, "%02d:%02d:%02d:%02d", p[8], p[9], p[10], p[11]);
        lines.add("Mfg. Associated FW Rev", t, "mfg-associated-fw-rev");
        snprintf(t, sizeof t, "%02d:%02d:%02d:%02d", p[12], p[13], p[14], p[15]);
        lines.add("Mfg. Revision", t, "mfg-revision");
        lines.add("Product Name", trimmed(zeroEnded(p.data() + 20, 20)), "product-name");
        // The platform name starts after any spaces from byte 40; a page of exactly 40 bytes gives
        // room 0 and an empty name.
        size_t at = 40;
        while (at < p.size() && p[at] == ' ')
            ++at;
        size_t room = p.size() - at;
        lines.add("Platform Name", zeroEnded(p.data() + at, room < kMaxNameLength ? room : kMaxNameLength),
                  "platform-name");
        const uint32_t w = bytes::le32(p.data() + 16);
        // Fields in printed order are bits 8..11, 12..16, 0..7, 17..21 and 22..27 of the
        // little-endian word at byte 16: 0x0794F318 prints "03/15/24  10:30".
        snprintf(t, sizeof t, "%02d/%02d/%02d  %02d:%02d", int((w >> 8) & 0xF), int((w >> 12) & 0x1F),
                 int(w & 0xFF), int((w >> 17) & 0x1F), int((w >> 22) & 0x3F));
        lines.add("Time Stamp", t, "time-stamp");
    } else {
        lines.add("Mfg. Associated FW Rev", kNotAvailable, "mfg-associated-fw-rev");
        lines.add("Mfg. Revision", kNotAvailable, "mfg-revision");
        lines.add("Product Name", kNotAvailable, "product-name");
        lines.add("Platform Name", kNotAvailable, "platform-name");
        lines.add("Time Stamp", kNotAvailable, "time-stamp");
    }
    std::string serial = kNotAvailable;
    // Page 0xFE02 needs 8 bytes; the serial is the zero-ended text from byte 8, trimmed.
    if (page(0xFE02, 0, 8, &p)) {
        size_t room = p.size() - 8;
        serial = trimmed(zeroEnded(p.data() + 8, room < kMaxNameLength ? room : kMaxNameLength));
    }
    lines.add("Platform Serial", serial, "platform-serial");
}

void temperature(Lines& lines) {
    std::vector<uint8_t> configuration, status;
    std::string value = kNotAvailable;
    // Both SES pages are needed: configuration (code 1) to locate the temperature element, status
    // (code 2) for its value.
    if (receiveDiagnostic(1, kSesAllocation, &configuration) != 0) {
        cliDebug("SCSI read CDB failed for vskGetTemperatureElementIndex.");
    } else if (receiveDiagnostic(2, kSesAllocation, &status) != 0) {
        cliError("Unable to get the status diagnostics page segment.");
    } else {
        // Whole degrees above 0 (and below 255) are shown; others leave the value empty.
        int c = 0;
        if (!sesTemperature(configuration, status, &c)) {
            value = kNotAvailable;
        } else if (c >= 1 && c <= 254) {
            char t[64];
            // Tenths of Fahrenheit: 25 *C gives 25 * 18 + 320 = 770, printed "25.0 *C / 77.0 *F".
            const int f10 = c * 18 + 320;
            snprintf(t, sizeof t, "%d.%d *C / %d.%d *F", c, 0, f10 / 10, f10 % 10);
            value = t;
        } else {
            value = "";
        }
    }
    lines.add("Temperature *C/*F", value, "temperature-c-f");
}

void systemTime(Lines& lines) {
    char t[64];
    cliDateTime(t, sizeof t);
    lines.add("System Time", t, "system-time");
}

// Tolvan reads the table from the bootloader region; other families read flash through memory,
// validate the header signature and copy the table head plus 16 entries into `source`.
int flashTable(Lines& lines, const DeviceListEntry* e) {
    const bool tolvan = e->family == TESSEL_FAMILY_TOLVAN;
    std::vector<uint8_t> source;
    uint32_t tableOffset = 0;
    if (tolvan) {
        bool read = false;
        {
            QuietErrors q;
            read = exproto::readRegion(cliSelectedDevice(), exproto::kBootloader, &source) == 0;
        }
        // If the region cannot be read the offset stays 0 and parsing the empty source reports the
        // error below.
        if (read && source.size() >= eximage::kHeaderSize)
            tableOffset = bytes::le32(source.data() + eximage::kOffsetFlashTable);
    } else {
        uint8_t header[eximage::kHeaderSize] = {};
        if (TesselExpanderMemoryRead(cliSelectedHandle(), kVeskoFlashBase, header, sizeof header) != 0) {
            cliError("Unable to read the flash table.");
            return 1;
        }
        if (imgcheck::report(eximage::vskiFwImgValidateSignature(header), g_out) != 0) {
            cliError("There is no valid firmware on the flash.");
            return 1;
        }
        tableOffset = bytes::le32(header + eximage::kOffsetFlashTable);
        // The table: its 4-byte head, then at most 16 entries of 12 bytes.
        source.assign(4 + 12 * eximage::kMaxTableEntries, 0xFF);
        // An erased offset of 0xFFFFFFFF, or a table reaching past the 32-bit address space, is
        // refused before the memory read.
        if (tableOffset == 0xFFFFFFFF ||
            uint64_t(kVeskoFlashBase) + tableOffset + source.size() > 0x100000000ull ||
            TesselExpanderMemoryRead(cliSelectedHandle(), kVeskoFlashBase + tableOffset, source.data(),
                                     uint32_t(source.size())) != 0) {
            cliError("Unable to read the flash table.");
            return 1;
        }
        // `source` now begins at the table itself, so parsing starts at offset 0.
        tableOffset = 0;
    }
    uint16_t version = 0;
    std::vector<eximage::FlashEntry> entries;
    if (!eximage::parseFlashTable(source.data(), uint32_t(source.size()), tableOffset, &version, &entries)) {
        cliError(tolvan ? "Invalid or SBR/Bootloader regions are not available. Unable to get flash table"
                        : "Unable to read the flash table.");
        return 1;
    }
    JsonNode table;
    jsonInitObject("flash-table", "flash-table", &table);
    JsonNode rows;
    jsonInitArray("entries", "entries", &rows);
    const bool json = lines.json();
    bool ecc = false;
    if (tolvan) {
        ecc = exproto::tolvanEccFlash(cliSelectedDevice());
        if (!json)
            cliPrintLine("Boot flash ECC Enabled : %s", ecc ? "Yes" : "No");
    }
    if (!json) {
        cliPrintLine("Flash Table Information: ");
        cliPrintLine("Flash Table Version : 0x%04X", version);
        cliPrintLine("Total Flash Entries : %d\n", int(entries.size()));
        if (tolvan)
            cliPrintLine("%-7s %-20s%-5s %-11s %-11s %-7s %-5s %-4s", "Index", "Region", "Id", "Offset",
                         "Size", "Data?", "Chip", "Sel");
        else
            cliPrintLine("%-7s %-20s %-5s %-11s %-11s %-7s", "Index", "Region", "Id", "Offset", "Size",
                         "Data");
    }
    // "Data" is "-" when the check read fails, "No" when the region's first bytes are all erased
    // (four 0xFF bytes on Tolvan, 64 bytes through cliIsErased otherwise), and "Yes" otherwise.
    for (size_t i = 0; i < entries.size(); ++i) {
        const eximage::FlashEntry& f = entries[i];
        const char* data = "-";
        if (tolvan) {
            uint8_t head[4] = {};
            const uint8_t buffer = uint8_t(exproto::kRegionBase + f.regionId);
            if (TesselBufferRead(cliSelectedHandle(), TESSEL_BUFFER_MODE_DATA, buffer, 0, head, 4) == 0)
                data = bytes::le32(head) == 0xFFFFFFFF ? "No" : "Yes";
        } else {
            uint8_t head[64];
            if (uint64_t(kVeskoFlashBase) + f.offset + 64 <= 0x100000000ull &&
                TesselExpanderMemoryRead(cliSelectedHandle(), kVeskoFlashBase + f.offset, head, 64) == 0)
                data = cliIsErased(head, 64) ? "No" : "Yes";
        }
        const char* name = eximage::regionName(f.regionId);
        if (json) {
            JsonNode row;
            jsonInitObject("entry", "", &row);
            jsonAddInteger(&row, "index", "index", int32_t(i));
            jsonAddKeyString(&row, "region", "region", name);
            jsonAddHexInteger(&row, "id", "id", f.regionId, 1);
            jsonAddHexInteger(&row, "offset", "offset", int32_t(f.offset), 1);
            jsonAddHexInteger(&row, "size", "size", int32_t(f.size), 1);
            jsonAddKeyString(&row, "data", "data", data);
            if (tolvan) {
                // Tolvan flags: bit 0 chooses SPI or XMEM, bits 1..3 give the select number.
                jsonAddKeyString(&row, "chip", "chip", (f.flags & 1) != 0 ? "SPI" : "XMEM");
                jsonAddInteger(&row, "sel", "sel", (f.flags >> 1) & 7);
            }
            jsonAppend(&rows, &row);
            jsonRelease(&row);
        } else if (tolvan) {
            cliPrintLine("%-7d %-20s0x%02X  0x%07X   0x%07X   %-7s %-5s %-4d", int(i), name, f.regionId,
                         f.offset, f.size, data, (f.flags & 1) != 0 ? "SPI" : "XMEM", (f.flags >> 1) & 7);
        } else {
            cliPrintLine("%-7d %-20s 0x%02X  0x%07X   0x%07X   %s", int(i), name, f.regionId, f.offset,
                         f.size, data);
        }
    }
    if (json) {
        if (tolvan)
            jsonAddKeyString(&table, "ecc", "boot-flash-ecc", ecc ? "Yes" : "No");
        jsonAddHexInteger(&table, "version", "version", version, 1);
        jsonAddInteger(&table, "count", "count", int32_t(entries.size()));
        jsonAppend(&table, &rows);
        // The table object goes into the "show-info" result; rows and table are released below in
        // both modes.
        jsonAppend(lines.result().node(), &table);
    }
    jsonRelease(&rows);
    jsonRelease(&table);
    return 0;
}

// Shows bits 2..9 of the straps register: bits with texts show the matching text, the others 0 or
// 1 (as integers in JSON).
int straps(Lines& lines) {
    uint32_t v = 0;
    if (!readRegister(kTolvanStraps, &v)) {
        cliError("Unable to read the power-on-sense straps.");
        return 1;
    }
    struct Strap {
        const char* label;
        const char* key;
        unsigned bit;
        const char* one;
        const char* zero;
    };
    const Strap kStraps[] = {
        {"SRK OTP Write Protect", "srk-otp-write-protect", 2, nullptr, nullptr},
        {"Secureboot PLL Bypass", "secureboot-pll-bypass", 3, nullptr, nullptr},
        {"Flash ECC Enable", "flash-ecc-enable", 4, nullptr, nullptr},
        {"XMEM Flash Width", "xmem-flash-width", 5, "1 (8-bits)", "0 (16-bits)"},
        {"Boot Interface", "boot-interface", 6, "1 (SPI)", "0 (XMEM)"},
        {"XMEM Enable", "xmem-enable", 7, nullptr, nullptr},
        {"Signature Check", "signature-check", 8, nullptr, nullptr},
        {"SDB BaudRate", "sdb-baudrate", 9, "1 (19.2K)", "0 (115.2K)"},
    };
    for (const Strap& s : kStraps) {
        const unsigned bit = (v >> s.bit) & 1;
        if (lines.json()) {
            if (s.one != nullptr)
                lines.result().add(s.key, std::string(bit != 0 ? s.one : s.zero));
            else
                lines.result().add(s.key, int32_t(bit));
        } else if (s.one != nullptr) {
            cliPrintLine("%25s : %s", s.label, bit != 0 ? s.one : s.zero);
        } else {
            cliPrintLine("%25s : %d", s.label, int(bit));
        }
    }
    return 0;
}

} // namespace

// Bytes 32..126 are kept and every other byte becomes '.', so "AB\x01" gives "AB.".
std::string printableText(const uint8_t* data, size_t length) {
    std::string s;
    s.reserve(length);
    for (size_t i = 0; i < length; ++i)
        s += data[i] >= 32 && data[i] <= 126 ? char(data[i]) : '.';
    return s;
}

bool sesTemperature(const std::vector<uint8_t>& configuration, const std::vector<uint8_t>& status,
                    int* celsius) {
    // Bytes of a page that count: the page length (bytes 2-3) + 4, bounded by what is held.
    auto usable = [](const std::vector<uint8_t>& p) -> uint64_t {
        if (p.size() < 4)
            return 0;
        // A stated page length of 0x0030 gives 52 usable bytes unless fewer were held.
        uint64_t stated = uint64_t(bytes::be16(p.data() + 2)) + 4;
        return stated < p.size() ? stated : p.size();
    };
    const uint64_t cl = usable(configuration);
    const uint64_t sl = usable(status);
    if (cl < 8 || sl < 8)
        return false;
    // Enclosure descriptors: 1 + the number of secondary subenclosures; the
    // type headers follow the last one, their count the sum of each byte 2.
    uint64_t at = 8;
    unsigned headers = 0;
    // Byte 1 counts secondary subenclosures, so one descriptor always comes first; each descriptor
    // is 4 + its byte 3 bytes long, and its byte 2 adds to the type header count.
    const unsigned enclosures = 1u + configuration[1];
    for (unsigned i = 0; i < enclosures && i < kMaxEnclosures; ++i) {
        if (!bytes::rangeFits(at, 4, cl))
            return false;
        headers += configuration[at + 2];
        const uint64_t length = 4 + uint64_t(configuration[at + 3]);
        if (!bytes::rangeFits(at, length, cl))
            return false;
        at += length;
    }
    // Status elements begin at byte 8; each type header has an overall element before its
    // individual ones, so the first individual element is index 1 and each type advances the index
    // by its count + 1.
    uint64_t index = 1;
    for (unsigned h = 0; h < headers; ++h) {
        if (!bytes::rangeFits(at + 4 * uint64_t(h), 4, cl))
            return false;
        const uint8_t* header = configuration.data() + at + 4 * h;
        // SES element type 0x04 (temperature sensor): only the first such header is examined, and
        // it fails if all of its readings are 0.
        if (header[0] == 0x04) {
            for (unsigned e = 0; e < header[1]; ++e) {
                const uint64_t element = 8 + 4 * (index + e);
                if (!bytes::rangeFits(element, 4, sl))
                    return false;
                const uint8_t raw = status[element + 2];
                if (raw != 0) {
                    *celsius = raw > 20 ? raw - 20 : 0;
                    return true;
                }
            }
            return false;
        }
        index += uint64_t(header[1]) + 1;
    }
    return false;
}

int showExecute(ArgWord argWord, char** words) {
    DeviceListEntry* e = cliSelectedDevice();
    if (e == nullptr || cliSelectedHandle() == nullptr || e->record == nullptr) {
        cliError("Please select valid device. Device is not selected.");
        return CLI_FAILED;
    }
    const uint32_t count = argWordCount(argWord);
    const char* option = count == 2 ? words[1] : nullptr;
    const bool tolvan = e->family == TESSEL_FAMILY_TOLVAN;
    // The Tolvan table has -pos as well.
    const CommandOption* table = tolvan ? kShowTolvanOptions : kShowOptions;
    const CommandOption* row = option != nullptr ? cliFindOption(table, option) : nullptr;
    // Only one option is accepted; with more words only an unknown first word is reported as
    // refused.
    if (count > 2 || (option != nullptr && row == nullptr)) {
        cliError("Invalid argument(s) specified.");
        if (cliFindOption(table, words[1]) == nullptr)
            cliOptionRefused(words[1]);
        return CLI_FAILED;
    }
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    Lines lines;
    auto is = [&](const char* o) { return cliRowIs(row, o); };
    // -all adds the name block on Tolvan only; on other families it shows the same as no option.
    if (option == nullptr || is("-all")) {
        expanderState(lines);
        firmwareSection(lines, e);
        if (is("-all") && tolvan)
            nameBlock(lines);
        manufacturingSection(lines, e);
        temperature(lines);
        systemTime(lines);
        return CLI_OK;
    }
    if (is("-rev")) {
        firmwareSection(lines, e);
        return CLI_OK;
    }
    if (is("-temp")) {
        temperature(lines);
        return CLI_OK;
    }
    if (is("-mfg")) {
        manufacturingSection(lines, e);
        return CLI_OK;
    }
    if (is("-ftbl"))
        return flashTable(lines, e) == 0 ? CLI_OK : CLI_FAILED;
    // The only option left is -pos, which appears only in the Tolvan table.
    return straps(lines) == 0 ? CLI_OK : CLI_FAILED;
}

int showHelp() {
    cliPrintLine("Show Command:");
    cliPrintLine("Shows FW/Manufacturing/Temperature information of the expander.");
    cliPrintLine("    show          expander state, firmware, manufacturing data, temperature, time");
    cliPrintLine("    show -all     the same with the firmware's name block (Tolvan)");
    cliPrintLine("    show -rev     firmware      show -temp  temperature    show -mfg  manufacturing data");
    cliPrintLine("    show -ftbl    flash table   show -pos   power-on-sense straps (Tolvan)");
    cliPrintLine("    Example : show -all");
    return 0;
}

} // namespace excmd
