// cfg, mem and cli.
#include "fwsvc/cfg.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cli/device.h"
#include "cli/device_lock.h"
#include "cli/output.h"
#include "cli/util.h"
#include "fwsvc/cmd_util.h"
#include "fwsvc/image/image.h"
#include "fwsvc/proto/buffer.h"
#include "switch/image/fw_image.h"
#include "tessel/bytes.h"

namespace excmd {

// Parsed by cfgExecute. -n, -f and -w each take the next word as their parameter, and -dumpall
// stands alone. Each option may appear only once.
const CommandOption kCfgOptions[] = {
    {"-n", OPT_HEX32, "the configuration page of this hexadecimal number"},
    {"-f", OPT_DEC32, "region: 0 any, 1 configuration, 2 manufacturing, 3 unit data, 4 default"},
    {"-dumpall", OPT_FLAG, "every page of the configuration region"},
    {"-w", OPT_STRING, "write the page from this file and read it back"},
    {nullptr, 0, nullptr},
};
// mem takes its words in place: -rd ADDRESS [SIZE] [-o FILE] or -wd ADDRESS DATA [-v].
const CommandOption kMemOptions[] = {
    {"-rd", OPT_HEX32, "read dwords from this hexadecimal address: -rd ADDRESS [SIZE] [-o FILE]"},
    {"-wd", OPT_HEX32, "write a dword to this hexadecimal address: -wd ADDRESS DATA [-v]"},
    {"-o", OPT_STRING, "with -rd: save the dwords read into this binary file"},
    {"-v", OPT_FLAG, "with -wd: read the written dword back and display it"},
    {nullptr, 0, nullptr},
};

namespace {

// One display name for a configuration page id, used by configPageName.
struct PageName {
    uint16_t page;
    const char* name;
};

// Searched linearly by configPageName, and the first row with a matching id wins. An id that is
// not listed still prints, under the generic "Page Id" heading.
const PageName kPageNames[] = {
    {0xFE00, "SAS Address Identification Configuration Page"},
    {0xFE01, "Report General Configuration Page"},
    {0xFE02, "VPD Unit Serial Number Configuration Page"},
    {0xFE03, "VPD Additional Descriptors Configuration Page"},
    {0xFE05, "Ethernet MAC Address Configuration Page"},
    {0xFE06, "Virtual Phy Device Name Configuration Page"},
    {0xFF01, "Report Manufacturer Configuration Page"},
    {0xFF03, "Phy Enable and Routing Configuration Page"},
    {0xFF04, "Route Group Configuration Page"},
    {0xFF05, "Phy Connector Information Configuration Page"},
    {0xFF0A, "Spin-up Control Configuration Page"},
    {0xFF0C, "Discovery Vendor-Specific Configuration Page"},
    {0xFF0E, "Health Configuration Page"},
    {0xFF0F, "Manufacturing Image Version Configuration Page"},
    {0xFF11, "Phy Remapping Configuration Page"},
    {0xFF14, "SAS Time-Out Settings Configuration Page"},
    {0xFF15, "End Device Frame Buffering Configuration Page"},
    {0xFF16, "SxP Port Layer Configuration Page"},
    {0xFF17, "ISTWI Multi-Channel Parameters Configuration Page"},
    {0xFF19, "LED and GPIO Mode Configuration Page"},
    {0xFF1A, "LED and SGPIO Common Configuration Page"},
    {0xFF1B, "GPIOs in LED Control Block Configuration Page"},
    {0xFF1C, "SGPIO Registers Configuration Page"},
    {0xFF24, "Second SGPIO Registers Configuration Page"},
    {0xFF30, "Third SGPIO Registers Configuration Page"},
    {0xFF31, "Fourth SGPIO Registers Configuration Page"},
    {0xFF1E, "External Memory Access"},
    {0xFF1F, "SerDes Phy Configuration Page"},
    {0xFF20, "SAS Phy Group Configuration Page"},
    {0xFF21, "SGX SGPIO Configuration Page"},
    {0xFF22, "SGX ISTWI Configuration Page"},
    {0xFF23, "Phy Power Management Settings Page"},
    {0xFF25, "Wide Port Power Settings Page"},
    {0xFF26, "Cable Management Connector Configuration Page"},
    {0xFF27, "TCP/IP Configuration Page"},
    {0xFF28, "Ethernet Miscellaneous Configuration Page"},
    {0xFF29, "Device Slot Group Information Configuration Page"},
    {0xFF2A, "End Device Frame Buffer Performance Settings Page"},
    {0xFF2C, "UBM Configuration Page"},
    {0xFF2D, "GPIO to Phy LED Map Configuration Page"},
    {0xFF2E, "GPIOs in LED Control Block Configuration Page"},
    {0xFF2F, "GPIO MUX Mode Page"},
    {0xFF32, "UBM Flags Configuration Page"},
    {0xAA01, "Command Line Interface Configuration Page"},
    {0xAA02, "Standard Inquiry Data Configuration Page"},
    {0xAA06, "Arbitrary Register Configuration Settings Page"},
    {0xAA07, "Phy-based Zoning Configuration Page"},
    {0xAA09, "SCE Configuration Page"},
    {0xBA00, "Zoning Feature Configuration Page"},
    {0xBA01, "Zoning Default Configuration Page"},
    {0xE000, "SAS Address Identification Unit Specific Configuration Page"},
    {0xE001, "Enclosure Logical Id Unit Specific Configuration Page"},
    {0xE002, "Vital Product Data Unit Serial Number Configuration Page"},
    {0xE004, "Report Manufacturer Configuration Page"},
    {0xE006, "Health Configuration Page"},
    {0xE007, "Manufacturing Image Version Information Page"},
    {0xE008, "ISTWI Multi-Channel Parameters Configuration Page"},
    {0xE009, "LED Configuration Page"},
    {0xE00A, "SGPIO Configuration Page"},
    {0xE00C, "SGX ISTWI Configuration Page"},
    {0xE00D, "GPIO Configuration Page"},
    {0xE00E, "PCIe Switch Configuration Page"},
    {0xE00F, "PCIe Host Synthetic Configuration Page"},
    {0xE010, "CLI (UART) Configuration Page"},
    {0xE011, "Standard Inquiry Data Configuration Page"},
    {0xE012, "Arbitrary Register Settings Configuration Page"},
    {0xE013, "GPIO Pin Configuration Page"},
    {0xE014, "TCP/IP Configuration Page"},
    {0xE015, "Ethernet Miscellaneous Settings Configuration Page"},
    {0xE016, "Ethernet MAC Address Configuration Page"},
    {0xE017, "MCTP Configuration Page"},
    {0xE018, "MCTP ISTWI Configuration Page"},
    {0xE019, "MCTP over PCIe VDM Discovery Configuration Page"},
    {0xE01A, "Backplane ISTWI Info Configuration Page"},
    {0xE01B, "Backplane Connector Configuration Page"},
    {0xE01C, "PLDM Configuration Page"},
    {0xE01D, "PLDM Temperature Sensor Thresholds Configuration Page"},
    {0xE01E, "Non-volatile configuration page"},
    {0xEE04, "SES Enclosure Information configuration page"},
    {0xEE06, "Device and Array Device Configuration Pages"},
    {0xEE07, "SES Connector Element Object Descriptor Configuration Page"},
    {0xEE08, "SES Expander Element Information Configuration Page"},
    {0xEE09, "SES Power Supply Element Object Descriptor Configuration Page"},
    {0xEE0A, "SES Cooling Element"},
    {0xEE0B, "SES Temperature Sensor"},
    {0xEE0C, "SES Drive Detection Configuration Page"},
    {0xEE0E, "SES Enclosure Element"},
    {0xEE0F, "SES Voltage Sensor"},
    {0xEE10, "SES Current Sensor"},
    {0xEE11, "SES UPS Configuration Page"},
    {0xEE13, "SES Device Slot element Configuration Page"},
    {0xEE1F, "SES Nickname Diagnostic Page"},
    {0xEE30, "SCSI RW Buffer ID Config Page"},
    {0x0900, "MPI Manufacturing Page 0 Configuration Page"},
    {0x0901, "MPI Manufacturing Page 1 Configuration Page"},
    {0x000B, "MPI I/O Unit Page 11: Configure Disk Spin-Up"},
    {0x0108, "MPI IOC 8: Configuration Target Mapping"},
    {0x0907, "Manufacturing Page 7: Configure Direct-Attach Connectors"},
    {0x1001, "SAS I/O Unit Page 1 Configuration Page"},
};
// Pins the row count, so adding or removing a page name fails to compile until the count here is
// changed as well.
static_assert(sizeof(kPageNames) / sizeof(kPageNames[0]) == 99);

// Size of the region header. Image regions also use it as the offset of the first record.
constexpr uint32_t kRegionHeader = 8;
// Caps the record walk of dumpRegion even when a region's lengths would allow more records.
constexpr unsigned kMaxRecords = 4096;

// Both a device and its handle must be selected. Otherwise the given message is printed and the
// caller returns CLI_FAILED.
bool deviceSelected(const char* message) {
    if (cliSelectedDevice() != nullptr && cliSelectedHandle() != nullptr)
        return true;
    cliError("%s", message);
    return false;
}

// Builds the byte array as a separate node, appends it under parent, then releases the local node.
void addBytes(JsonNode* parent, const char* key, const uint8_t* data, uint32_t length) {
    JsonNode array;
    jsonInitArray(key, key, &array);
    jsonAddIntegerArray(&array, key, data, length);
    jsonAppend(parent, &array);
    jsonRelease(&array);
}

} // namespace

// Walks a configuration region. Bit 0 of byte 0 marks the region used, and bytes 6-7 hold its
// size. Each record has a flag byte at 0, a length at 4 counted from offset 4, and a page id at 6.
// Returns 1 only when the stated size exceeds the data; empty or unused regions return 0 silently.
int dumpRegion(const uint8_t* data, uint32_t length, uint32_t first, uint8_t bufferId, JsonNode* pages) {
    if (length < kRegionHeader)
        return 0;
    // A region whose bit 0 is clear prints nothing and still counts as success.
    if ((data[0] & 1) == 0)
        return 0;
    const uint32_t stated = bytes::le16(data + 6);
    // A stated size larger than the bytes actually read is the only failure. A smaller stated size
    // just limits the walk.
    if (length < stated) {
        cliError("Invalid region header found. Region size '%d' is not matching with the actual size '%d'",
                 int(stated), int(length));
        return 1;
    }
    // A stated size of 0 means the whole buffer. The 64-bit arithmetic keeps at + 4 + recordLength
    // from wrapping.
    const uint64_t limit = stated != 0 ? stated : length;
    uint64_t at = first;
    for (unsigned n = 0; n < kMaxRecords && at + 8 <= limit; ++n) {
        const uint8_t* rec = data + at;
        const uint16_t page = bytes::le16(rec + 6);
        // A first byte of 0xFF or a page id of 0xFFFF ends the walk without an error.
        if (rec[0] == 0xFF || page == 0xFFFF)
            break;
        const uint32_t recordLength = bytes::le16(rec + 4);
        // The length must at least cover the length and page id fields and must end inside the
        // limit. For example, at 8 with recordLength 12 spans bytes 8 to 23, and the next record
        // starts at 24.
        if (recordLength < 4 || at + 4 + recordLength > limit)
            break;
        // Records with bit 0 clear are not shown but are still stepped over.
        if ((rec[0] & 1) != 0) {
            const char* name = configPageName(page);
            if (pages != nullptr) {
                JsonNode o;
                jsonInitObject("config-page", "", &o);
                jsonAddHexInteger(&o, "page-id", "page-id", page, 1);
                if (name != nullptr)
                    jsonAddKeyString(&o, "name", "name", name);
                jsonAddHexInteger(&o, "buffer-id", "buffer-id", bufferId, 1);
                addBytes(&o, "data", rec + 4, recordLength);
                jsonAppend(pages, &o);
                jsonRelease(&o);
            } else {
                if (name != nullptr)
                    cliPrintLine("\n\n%s (0x%04X) / Buffer Id 0x%02X", name, page, bufferId);
                else
                    cliPrintLine("\n\nPage Id 0x%04X / Buffer Id 0x%02X", page, bufferId);
                // The dump starts at offset 4, so it includes the length and page id fields and
                // spans recordLength bytes.
                cliHexDump(rec + 4, recordLength, 0);
            }
        }
        at += 4 + uint64_t(recordLength);
    }
    return 0;
}

namespace {

// The configuration region carried in a firmware image right after its
// chained header at `chained`: it must lie inside the image.
bool imageRegion(const std::vector<uint8_t>& image, uint64_t chained, uint64_t* start) {
    // The region follows the chained header, and its 8-byte header must fit inside the image. A
    // byte 2 of 0xFF or a size field of 0xFFFF means there is no usable region.
    uint64_t region = chained + eximage::kHeaderSize;
    if (!bytes::rangeFits(region, kRegionHeader, image.size()))
        return false;
    const uint8_t* h = image.data() + region;
    if (h[2] == 0xFF || bytes::le16(h + 6) == 0xFFFF)
        return false;
    *start = region;
    return true;
}

// A switch carries its configuration region as the payload of the chained
// "Config Pages" image of its firmware image; the region ends with that
// chained image (or with the data read, when that is shorter).
bool switchImageRegion(const std::vector<uint8_t>& image, uint64_t* start, uint64_t* length) {
    uint32_t chained = 0;
    imgcheck::Lines trace;
    const int found = fwimg::orriniFwImgGetConcatenatedImageByIdSpecificData(
        image.data(), uint32_t(image.size()), fwimg::kIdConfigPages, &chained, &trace);
    // The lookup's trace lines are reported whether or not the image was found.
    imgcheck::report(trace, g_out);
    if (found != 0)
        return false;
    if (!bytes::rangeFits(chained, fwimg::kHeaderSize, image.size()))
        return false;
    const uint8_t* h = image.data() + chained;
    const uint32_t payload = bytes::le32(h + fwimg::kOffsetPayload);
    const uint32_t size = bytes::le32(h + fwimg::kOffsetSize);
    // The payload must start after the chained header and before the chained image's size.
    if (payload < fwimg::kHeaderSize || size <= payload)
        return false;
    // Clamped to the data read. For example, chained 0x100 with size 0x2000 in a 0x1800-byte read
    // gives an end of 0x1800.
    const uint64_t end = std::min<uint64_t>(uint64_t(chained) + size, image.size());
    const uint64_t region = uint64_t(chained) + payload;
    if (!bytes::rangeFits(region, kRegionHeader, end))
        return false;
    const uint8_t* r = image.data() + region;
    if (r[2] == 0xFF || bytes::le16(r + 6) == 0xFFFF)
        return false;
    *start = region;
    *length = end - region;
    return true;
}

// Expander families try three sources in turn: the manufacturing region (first record at data[3]),
// the region chained to the active image, then the concatenated configuration image of the
// download slot. Other families go straight to the download slot through switchImageRegion.
// Returns 0 or 1.
int dumpAll(JsonNode* pages) {
    DeviceListEntry* e = cliSelectedDevice();
    const bool tolvan = e->family == TESSEL_FAMILY_TOLVAN;
    std::vector<uint8_t> data;
    if ((e->family & TESSEL_FAMILY_MASK_EXPANDER) != 0) {
        uint32_t size = 0;
        const int region = exproto::kManufacturing - 0xE0;
        if (exproto::regionSize(cliSelectedDevice(), exproto::kManufacturing, &size) != 0) {
            cliError("Unable to get the region size for region '%d'", region);
            return 1;
        }
        // The size is checked before the region is read. A size of 0 or one that is not a multiple
        // of 4 stops the command.
        if (size == 0 || size % 4 != 0) {
            cliError("Invalid region size '%d' retrieved for the region '%d'", int(size), region);
            return 1;
        }
        bool read = false;
        {
            // The read sits in its own block, so q ends right after it and the failure message
            // below is printed outside its scope.
            QuietErrors q;
            read = exproto::readRegion(cliSelectedDevice(), exproto::kManufacturing, &data) == 0;
        }
        if (!read) {
            cliError("Region upload failed for the region '%d'", region);
            return 1;
        }
        // A valid manufacturing header wins. Its byte 3 gives the offset of the first record.
        if (data.size() >= kRegionHeader && data[2] != 0xFF && bytes::le16(data.data() + 6) != 0xFFFF)
            return dumpRegion(data.data(), uint32_t(data.size()), data[3], exproto::kManufacturing, pages);
        // The pages of the running firmware image.
        std::vector<uint8_t> image;
        bool imageRead = false;
        {
            QuietErrors q;
            imageRead = exproto::readRegion(cliSelectedDevice(), exproto::kActiveImage, &image) == 0;
        }
        uint64_t start = 0;
        if (imageRead && image.size() >= eximage::kHeaderSize) {
            // 0 and 0xFFFFFFFF in the next-image field both mean no chained image.
            uint32_t next = bytes::le32(image.data() + eximage::kOffsetNext);
            if (next != 0 && next != 0xFFFFFFFF && imageRegion(image, next, &start)) {
                return dumpRegion(image.data() + start, uint32_t(image.size() - start), kRegionHeader,
                                  exproto::kActiveImage, pages);
            }
        }
    }
    // The chained configuration image of the download slot.
    std::vector<uint8_t> slot;
    bool slotRead = false;
    {
        QuietErrors q;
        slotRead = exproto::readRegion(cliSelectedDevice(), exproto::kDownloadSlot, &slot) == 0;
    }
    // Every family reaches this read, because the expander branches above fall through when
    // neither of their regions is usable.
    if (!slotRead) {
        cliError("Region upload failed for the region '%d'", 0);
        return 1;
    }
    if ((e->family & TESSEL_FAMILY_MASK_EXPANDER) == 0) {
        uint64_t regionStart = 0;
        uint64_t regionLength = 0;
        // Other families find the region inside the "Config Pages" chained image. The length
        // passed on stops at that image's end.
        if (!switchImageRegion(slot, &regionStart, &regionLength)) {
            cliError("Firmware does not have the concatenated configuration image.");
            return 1;
        }
        return dumpRegion(slot.data() + regionStart, uint32_t(regionLength), kRegionHeader,
                          exproto::kDownloadSlot, pages);
    }
    uint32_t chained = 0;
    uint64_t start = 0;
    // TESSEL_FAMILY_TOLVAN images are searched with their own lookup, and all other expander
    // families use the vsk lookup.
    int found = tolvan ? eximage::tolvaniFwImgGetConcatenatedImageByImageType(
                             slot.data(), uint32_t(slot.size()), eximage::kConfigPages, &chained)
                       : eximage::vskiFwImgGetConcatenatedImageByImageType(slot.data(), uint32_t(slot.size()),
                                                                           eximage::kConfigPages, &chained);
    // A missing chained image and an unusable region give the same message.
    if (found != 0 || !imageRegion(slot, chained, &start)) {
        cliError("Firmware does not have the concatenated configuration image.");
        return 1;
    }
    return dumpRegion(slot.data() + start, uint32_t(slot.size() - start), kRegionHeader,
                      exproto::kDownloadSlot, pages);
}

// Writes a page from a file (its first two bytes, little-endian, are its length)
// and reads it back.
int writePage(uint16_t page, const char* file, JsonResult& json) {
    // The file buffer is copied into a vector and released at once with delete[], so the later
    // early returns need no cleanup.
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (cliReadFile(file, &data, &length) != 0)
        return 1;
    std::vector<uint8_t> bytesIn(data, data + length);
    delete[] data;
    // A file of 4 to 65535 bytes whose first two bytes hold its own length, so the uint16_t cast
    // below is exact. For example, a 20-byte file must start with 14 00.
    if (length < 4 || length > 0xFFFF || bytes::le16(bytesIn.data()) != length) {
        cliError("Invalid page file '%s'. Its first two bytes must hold its length (4 to 65535 bytes).",
                 file);
        return 1;
    }
    if (!cliSelectedHandle() ||
        exproto::writeConfigPage(cliSelectedDevice(), page, bytesIn.data(), uint16_t(length)) != 0) {
        cliError("Error in writing the config page.");
        return 1;
    }
    std::vector<uint8_t> back;
    {
        QuietErrors q;
        // A failed read-back leaves back empty. Since the written page has at least 4 bytes, it
        // then compares as different.
        if (exproto::readConfigPage(cliSelectedDevice(), page, 0, &back) != 0)
            back.clear();
    }
    // The page counts as written only when the read-back matches byte for byte, including its
    // length. A mismatch reports "different" and fails, even though the write call succeeded.
    if (back != bytesIn) {
        cliError("Config page 0x%04X was written but reads back differently.", page);
        json.add("status", std::string("different"));
        return 1;
    }
    cliPrintLine("Config page 0x%04X has been written successfully (%d bytes).", page, int(length));
    json.add("status", std::string("written"));
    return 0;
}

} // namespace

// Returns nullptr for ids not in kPageNames. Callers then print the numeric heading and leave the
// JSON name out.
const char* configPageName(uint16_t page) {
    for (const PageName& p : kPageNames)
        if (p.page == page)
            return p.name;
    return nullptr;
}

// Reads one page (-n, optionally -f), writes one (-n with -w), or dumps the whole region (-dumpall
// alone). Syntax is checked fully before any device access.
int cfgExecute(ArgWord argWord, char** words) {
    if (!deviceSelected("Please select valid device. Device is not selected."))
        return CLI_FAILED;
    const uint32_t count = argWordCount(argWord);
    // count includes the word "cfg" itself, so "cfg -n FE00 -f 2" is 5 words, the most accepted.
    if (count < 2 || count > 5) {
        genericSyntaxError("cfg");
        return CLI_SYNTAX;
    }
    const char* pageText = nullptr;
    const char* regionText = nullptr;
    const char* file = nullptr;
    bool dumpall = false;
    for (uint32_t i = 1; i < count; ++i) {
        const char* w = words[i];
        const CommandOption* row = cliFindOption(kCfgOptions, w);
        if (row == nullptr) {
            cliError("Invalid or unknown option '%s' specified.", w);
            cliOptionRefused(w);
            return CLI_SYNTAX;
        }
        // Maps the option to its slot. A nullptr slot means -dumpall.
        const char** value = cliRowIs(row, "-n")   ? &pageText
                             : cliRowIs(row, "-f") ? &regionText
                             : cliRowIs(row, "-w") ? &file
                                                   : nullptr; // -dumpall
        // A second use of any option is refused, whether it takes a value or not.
        if ((value != nullptr && *value != nullptr) || (value == nullptr && dumpall)) {
            cliError("Argument %s cannot be used multiple times.", w);
            return CLI_SYNTAX;
        }
        if (value == nullptr) {
            dumpall = true;
            continue;
        }
        // A parameter word starting with '-' is refused, so a missing value never swallows the
        // next option.
        if (i + 1 >= count || words[i + 1][0] == '-') {
            cliError("Argument %s requires mandatory parameter.", w);
            return CLI_SYNTAX;
        }
        *value = words[++i];
    }
    // Check-only runs stop here, after all syntax checks and before any device access.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    JsonResult json(dumpall ? "config-pages" : "config-page");
    if (dumpall) {
        // -dumpall cannot be combined with any other option.
        if (pageText != nullptr || regionText != nullptr || file != nullptr) {
            genericSyntaxError("cfg");
            return CLI_SYNTAX;
        }
        JsonNode pages;
        jsonInitArray("pages", "pages", &pages);
        // The pages array is handed down only for JSON output. With nullptr, dumpRegion prints
        // each page as text instead.
        int rc = dumpAll(json.active() ? &pages : nullptr);
        if (json.active())
            jsonAppend(json.node(), &pages);
        jsonRelease(&pages);
        return rc == 0 ? CLI_OK : CLI_FAILED;
    }
    if (pageText == nullptr) {
        genericSyntaxError("cfg");
        return CLI_SYNTAX;
    }
    uint32_t page = 0;
    // Accepts pages 1 to 0xFFFE. 0xFFFF is the value dumpRegion treats as the end of the records.
    // If parsing fails, the message shows the page as it was left.
    if (cliParseHex32(pageText, &page) != 0 || page == 0 || page > 0xFFFE) {
        cliError("Invalid page number '%04x' specified. Page number should be in xxxx format.", page);
        return CLI_FAILED;
    }
    uint32_t region = 0;
    if (regionText != nullptr) {
        if (!parseSmallDecimal(regionText, &region) || region > 4) {
            cliError("Invalid region specified. Please specify valid region.");
            return CLI_FAILED;
        }
    }
    json.addHex("page-id", page);
    if (file != nullptr) {
        // -w and -f cannot be combined; the write names no region.
        if (regionText != nullptr) {
            cliError("Invalid region specified. Please specify valid region.");
            return CLI_FAILED;
        }
        // Writing a page changes the device: one run at a time.
        CliDeviceLock lock;
        if (!lock.acquireSelected())
            return CLI_FAILED;
        return writePage(uint16_t(page), file, json) == 0 ? CLI_OK : CLI_FAILED;
    }
    // The region is recorded only for reads, and is 0 when -f is not given.
    json.add("region", int32_t(region));
    std::vector<uint8_t> data;
    int rc = 0;
    {
        QuietErrors q;
        rc = exproto::readConfigPage(cliSelectedDevice(), uint16_t(page), uint8_t(region), &data);
    }
    if (rc != 0) {
        cliError("Error in reading the config page.");
        return CLI_FAILED;
    }
    const char* name = configPageName(uint16_t(page));
    // JSON output carries the bytes and skips the hex dump.
    if (json.active()) {
        if (name != nullptr)
            json.add("name", std::string(name));
        addBytes(json.node(), "data", data.data(), uint32_t(data.size()));
        return CLI_OK;
    }
    if (name != nullptr)
        cliPrintLine("%s (0x%04X)", name, page);
    else
        cliPrintLine("Page Id 0x%04X", page);
    if (cliHexDumpChecked(data.data(), uint32_t(data.size()), 0) != 0) {
        cliError("Failed reading configuration page 0x%X from region 0x%X.", page, region);
        return CLI_FAILED;
    }
    return CLI_OK;
}

// -rd reads 1 to 1024 dwords, to the screen or to a file. -wd writes one dword and can verify it.
// The address must be hexadecimal and dword aligned.
int memExecute(ArgWord argWord, char** words) {
    if (!deviceSelected("Select valid device. Device is not selected."))
        return CLI_FAILED;
    const uint32_t count = argWordCount(argWord);
    // With "mem" counted, the shortest form is "mem -rd A" and the longest is "mem -rd A SIZE -o
    // FILE".
    if (count < 3 || count > 6) {
        genericSyntaxError("mem");
        return CLI_SYNTAX;
    }
    const bool read = cliOptionIs(kMemOptions, words[1], "-rd");
    if (!read && !cliOptionIs(kMemOptions, words[1], "-wd")) {
        cliError("Invalid or unknown command specified.");
        if (cliFindOption(kMemOptions, words[1]) == nullptr)
            cliOptionRefused(words[1]);
        return CLI_SYNTAX;
    }
    uint32_t address = 0;
    if (cliParseHex32(words[2], &address) != 0) {
        cliError("Invalid address value specified.");
        return CLI_FAILED;
    }
    if (address % 4 != 0) {
        cliError("Invalid address value specified. Address must be Dword aligned.");
        return CLI_FAILED;
    }
    const uint32_t* handle = cliSelectedHandle();
    JsonResult json(read ? "memory-read" : "memory-write");
    json.addHex("address", address);
    if (read) {
        uint32_t at = 3;
        uint32_t size = 1;
        // A word after the address that is not -o is the size in dwords. Without it, one dword is
        // read.
        if (at < count && !cliOptionIs(kMemOptions, words[at], "-o")) {
            if (!cliIsDecimal(words[at])) {
                cliError("Invalid integer value specified for Size.");
                return CLI_FAILED;
            }
            // A size longer than 5 characters becomes 0 and fails the range check. For example,
            // "123456" is refused, and 1024 dwords means 4096 bytes.
            size = strlen(words[at]) > 5 ? 0 : cliParseDecimal(words[at]);
            if (size < 1 || size > 1024) {
                cliError("Invalid size specified. Size must be between 1 to 1024");
                return CLI_FAILED;
            }
            ++at;
        }
        const char* file = nullptr;
        if (at < count) {
            // -o must be followed by exactly one file word, and that word must be the last.
            if (!cliOptionIs(kMemOptions, words[at], "-o") || at + 2 != count || words[at + 1][0] == '-') {
                cliError("Invalid or Unknown argument specified.");
                return CLI_FAILED;
            }
            file = words[at + 1];
        }
        if (cliOptionCheckOnly())
            return CLI_NOTHING_DONE;
        if (!cliMemoryRangeValid(address, size)) {
            cliError("Invalid range of operation.");
            return CLI_FAILED;
        }
        // size dwords of 4 bytes each, zero-filled before the read.
        std::vector<uint8_t> data(4 * size, 0);
        if (TesselExpanderMemoryRead(handle, address, data.data(), uint32_t(data.size())) != 0) {
            cliError("Unable to perform the read operation.");
            return CLI_FAILED;
        }
        if (file != nullptr) {
            if (cliWriteFile(file, data.data(), uint32_t(data.size())) != 0)
                return CLI_FAILED;
            cliPrintLine("File '%s' written successfully with '%d' bytes.", file, int(data.size()));
            json.add("file", std::string(file));
            return CLI_OK;
        }
        if (json.active()) {
            JsonNode values;
            jsonInitArray("data", "data", &values);
            for (uint32_t i = 0; i < size; ++i) {
                char text[16];
                // Each dword is read little-endian and shown as eight uppercase hex digits.
                snprintf(text, sizeof text, "0x%08X", bytes::le32(data.data() + 4 * i));
                jsonAddString(&values, "word", text);
            }
            jsonAppend(json.node(), &values);
            jsonRelease(&values);
            return CLI_OK;
        }
        // The dump is labelled with the device address rather than offset 0.
        cliHexDump(data.data(), uint32_t(data.size()), address);
        return CLI_OK;
    }
    if (count < 4 || words[3][0] == '-') {
        cliError("Invalid command. Invalid data value specified for write.");
        return CLI_FAILED;
    }
    uint32_t value = 0;
    if (cliParseHex32(words[3], &value) != 0) {
        cliError("Invalid command. Invalid data value specified for write.");
        return CLI_FAILED;
    }
    bool verify = false;
    // For a write, only -v may follow the data word. Any fifth word other than -v, or a sixth
    // word, is refused.
    if (count == 5 && cliOptionIs(kMemOptions, words[4], "-v")) {
        verify = true;
    } else if (count > 4) {
        cliError("Invalid or Unknown argument specified.");
        return CLI_FAILED;
    }
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    // A write changes the device: one run at a time.
    CliDeviceLock lock;
    if (!lock.acquireSelected())
        return CLI_FAILED;
    uint8_t out[4];
    // The value is sent as four little-endian bytes.
    bytes::putLe32(out, value);
    if (TesselExpanderMemoryWrite(handle, address, out, 4) != 0) {
        cliError("Unable to perform the write operation.");
        return CLI_FAILED;
    }
    json.addHex("data", value);
    if (!verify)
        return CLI_OK;
    uint8_t in[4] = {};
    if (TesselExpanderMemoryRead(handle, address, in, 4) != 0) {
        cliError("Unable to perform the read operation.");
        return CLI_FAILED;
    }
    const uint32_t back = bytes::le32(in);
    json.addHex("read-back", back);
    // A mismatch fails the command even though the write itself succeeded, and both values are
    // printed.
    if (back != value) {
        cliError("Read back does not match. Written value = %08x, Read back value = %08x", value, back);
        return CLI_FAILED;
    }
    cliPrintLine("Read Back: %08x=%08x", address, back);
    return CLI_OK;
}

// Passes every word after "cli" to the firmware console as a separate string. The words are joined
// with single spaces only for the JSON record.
int cliExecute(ArgWord argWord, char** words) {
    if (!deviceSelected("Select valid device. Device is not selected."))
        return CLI_FAILED;
    const uint32_t count = argWordCount(argWord);
    if (count < 2) {
        genericSyntaxError("cli");
        return CLI_SYNTAX;
    }
    std::vector<std::string> command(words + 1, words + count);
    std::string printed;
    JsonResult json("cli");
    std::string joined;
    for (const std::string& w : command)
        joined += (joined.empty() ? "" : " ") + w;
    json.add("command", joined);
    // The firmware's console is one channel per device, and its commands may
    // change anything (which ones do is the firmware's business): every
    // console command holds the device's lock, so two runs never mix their
    // commands and answers.
    CliDeviceLock lock;
    if (!lock.acquireSelected())
        return CLI_FAILED;
    // The console's answer is stored in JSON whatever the result code is.
    int rc = exproto::consoleSession().run(cliSelectedDevice(), command, &printed);
    json.add("output", printed);
    return rc == 0 ? CLI_OK : CLI_FAILED;
}

// Prints the usage only and always returns 0.
int cfgHelp() {
    cliPrintLine("Config Page Command:");
    cliPrintLine("Reads configuration pages of the device.");
    cliPrintLine("    cfg -n <page> [-f <region>]   one page (hex page 0001 to FFFE; region 0 any,");
    cliPrintLine(
        "                                  1 configuration, 2 manufacturing, 3 unit data, 4 default)");
    cliPrintLine("    cfg -n <page> -w <file>       writes a page from a file and reads it back");
    cliPrintLine("    cfg -dumpall                  every page of the configuration region");
    cliPrintLine("    Example : cfg -n FE00 -f 2");
    return 0;
}

int memHelp() {
    cliPrintLine("Memory Command:");
    cliPrintLine("Reads or writes 32-bit words of the device's address space.");
    cliPrintLine("    mem -rd <address> [<size in words, 1 to 1024>] [-o <file>]");
    cliPrintLine("    mem -wd <address> <data> [-v]");
    cliPrintLine("    Example : mem -rd C380002C 4");
    return 0;
}

// Help for the cli row in both expander command tables.
int cliHelpExpander() {
    cliPrintLine("CLI Command:");
    cliPrintLine("Executes a command of the expander firmware's console and prints its answer.");
    cliPrintLine("    cli <command words>");
    cliPrintLine("    Example : cli help");
    return 0;
}

} // namespace excmd
