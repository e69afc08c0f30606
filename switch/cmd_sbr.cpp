// The `sbr` command: shows, validates, downloads, uploads and erases the SBR
// images in the SBR slots of a switch's flash (slot n at 0x400 + n * 0x40000;
// five slots on the first generation, six on the second).
//
// Options and files are checked, and for -d and -e what the slot holds shown
// and the user asked, before the flash is taken from the switch firmware; a
// FlashAccessScope gives it back on every path. A download
// programs the SBR's own size (the size its index table gives) and never
// more than the slot holds, and the engine's erase keeps every byte of the
// erase unit outside the written range (the flash table beside slots 0 and 1).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/device.h"
#include "cli/device_lock.h"
#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/util.h"
#include "switch/commands.h"
#include "switch/flash/arbitration.h"
#include "switch/flash/spi_engine.h"
#include "switch/flash_common.h"
#include "switch/flash_session.h"
#include "switch/image/sbr_image.h"
#include "tessel/bytes.h"
#include "tessel/tessel.h"
#include "xmltools/xmltools.h"

namespace {

// Slot n starts at 0x400 + n × 0x40000. For example slot 3 starts at 0xC0400.
constexpr uint32_t kSlotBase = 0x400;
constexpr uint32_t kSlotStride = 0x40000;
// An image may fill up to 0x3FC00 (261120) bytes. From slot 0 at 0x400 that ends at 0x40000, which
// is 0x400 before slot 1 begins at 0x40400.
constexpr uint32_t kSlotCapacity = kSlotStride - kSlotBase; // 0x3FC00
// 0x20000 bytes (128 KiB): the length that is erased or uploaded when a slot's header gives no
// size.
constexpr uint32_t kUnknownSize = 0x20000;
// Read by hardwareState: the status and booted slot come from this register, and the chip select
// rule from the next one.
constexpr uint32_t kRegCcrStatus = 0xFFF000A0;
constexpr uint32_t kRegPowerOnSense = 0xFFF0000C;
// Highest chip select the -cs option accepts.
constexpr uint32_t kMaxChipSelect = 4;

uint32_t slotOffset(uint32_t slot) {
    return kSlotBase + slot * kSlotStride;
}

// The second-generation family has six slots, a different header size and the longer component
// table; it reads flash over SPI in base mode.
bool orrin2(const FlashSession& s) {
    return s.family == TESSEL_FAMILY_ORRIN2;
}

uint32_t slotCount(const FlashSession& s) {
    return orrin2(s) ? 6 : 5;
}

// In base mode no firmware owns the flash, so it can be read without taking it.
bool baseMode(const FlashSession& s) {
    return s.switchMode == SWITCH_MODE_BASE;
}

void hint() {
    cliError("Use 'help sbr' to display the detailed help menu.");
}

// One component line of the slot display: key, name and the header offset of
// its index entry.
struct Component {
    // Key used in JSON output.
    const char* key;
    // Label shown on the console.
    const char* name;
    // Byte offset inside the image of a two-dword index entry. The component counts as present
    // when both dwords are nonzero.
    uint32_t entryOffset;
};

// First-generation components: nine entries.
const Component kOrrinComponents[] = {
    {"psb-hw-settings", "PSB PCIe Settings", 0x4},      {"psw0-hw-settings", "PSW0 HW Settings", 0xC},
    {"psw1-hw-settings", "PSW1 HW Settings", 0x14},     {"psw2-hw-settings", "PSW2 HW Settings", 0x1C},
    {"psw3-hw-settings", "PSW3 HW Settings", 0x24},     {"psw4-hw-settings", "PSW4 HW Settings", 0x2C},
    {"psw5-hw-settings", "PSW5 HW Settings", 0x34},     {"pswx2-hw-settings", "PSWX2 HW Settings", 0x44},
    {"serdes-hw-settings", "Serdes HW Settings", 0x4C},
};

// Second-generation components: twelve entries, including the M0 processor image.
const Component kOrrin2Components[] = {
    {"psb-hw-settings", "PSB PCIe Settings", 0x4},      {"psw0-hw-settings", "PSW0 HW Settings", 0xC},
    {"psw1-hw-settings", "PSW1 HW Settings", 0x14},     {"psw2-hw-settings", "PSW2 HW Settings", 0x1C},
    {"psw3-hw-settings", "PSW3 HW Settings", 0x24},     {"psw4-hw-settings", "PSW4 HW Settings", 0x2C},
    {"psw5-hw-settings", "PSW5 HW Settings", 0x34},     {"psw6-hw-settings", "PSW6 HW Settings", 0x3C},
    {"psw7-hw-settings", "PSW7 HW Settings", 0x44},     {"psw8-hw-settings", "PSW8 HW Settings", 0x4C},
    {"serdes-hw-settings", "Serdes HW Settings", 0x6C}, {"m0-processor-image", "M0 Processor Image", 0x74},
};

// The status is a 3-bit field, so values 5 to 7 print as UNKNOWN.
const char* ccrStatusName(uint32_t s) {
    static const char* const kNames[] = {"CHECKSUM_PASS", "CHECKSUM_FAIL", "SIG_FAIL", "BOOT_LOADING",
                                         "BOOT_DISABLED"};
    return s < 5 ? kNames[s] : "UNKNOWN";
}

// Reads one little-endian dword; *value is set only on success.
int readWord(const FlashSession& s, uint32_t address, uint32_t* value) {
    uint8_t b[4] = {};
    if (TesselSwitchMemoryRead(s.handle, address, b, 4) != 0)
        return 1;
    *value = bytes::le32(b);
    return 0;
}

// The boot state of the hardware for a chip select.
struct HardwareState {
    bool known = false;   // the boot status applies to this chip select
    uint32_t status = 0;  // bits 30..28 of the CCR reset status
    bool hasSlot = false; // a slot was booted from
    // Bits 21..19 of the CCR reset status.
    uint32_t slot = 0;
};

// Either read failing, or a chip select that does not match the power-on sense, leaves known
// false. With sense bit 0 clear only chip select 0 qualifies; with it set every chip select but 0
// does.
HardwareState hardwareState(const FlashSession& s, uint32_t chipSelect) {
    HardwareState h;
    uint32_t ccr = 0;
    uint32_t sense = 0;
    if (readWord(s, kRegCcrStatus, &ccr) != 0 || readWord(s, kRegPowerOnSense, &sense) != 0)
        return h;
    const bool bootCs1 = (sense & 1) != 0;
    if ((!bootCs1 && chipSelect != 0) || (bootCs1 && chipSelect == 0))
        return h;
    h.known = true;
    // For example ccr 0x00180000 gives status 0 (CHECKSUM_PASS) and slot 3.
    h.status = (ccr >> 28) & 7;
    h.slot = (ccr >> 19) & 7;
    // Status 4 (BOOT_DISABLED) means no slot was booted.
    h.hasSlot = h.status != 4;
    return h;
}

// Reads bytes of a chip select: through its memory-mapped window, or with
// SPI reads on a second-generation switch in base mode.
bool readFlash(SpiParams* p, bool spi, uint32_t offset, uint8_t* out, uint32_t length) {
    // The range must fit inside both the part size and the window. Both paths read a whole number
    // of dwords and copy back only the bytes asked for: a 10-byte request reads 12 and copies 10.
    const uint64_t limit = std::min<uint64_t>(p->flashInfo.size, p->windowSize);
    if (!bytes::rangeFits(offset, length, limit))
        return false;
    if (spi) {
        const uint32_t aligned = (length + 3) & ~3u;
        std::vector<uint8_t> words(aligned);
        // On the SPI path the rounded-up length must also fit in the part.
        if (aligned > length && !bytes::rangeFits(offset, aligned, p->flashInfo.size))
            return false;
        if (sspiRead(p, offset, aligned, words.data()) != SSPI_OK) {
            cliError("Unable to complete the flash read operation. Flash read failed.");
            return false;
        }
        std::memcpy(out, words.data(), length);
        return true;
    }
    const uint32_t aligned = (length + 3) & ~3u;
    std::vector<uint8_t> words(aligned);
    // The memory-mapped path reads at the window base plus the offset.
    if (TesselSwitchMemoryRead(p->device, p->windowBase + offset, words.data(), aligned) != 0)
        return false;
    std::memcpy(out, words.data(), length);
    return true;
}

// orriniGetSBRRegion: the SBR of a slot, its size from its header.
bool readSlot(const FlashSession& session, SpiParams* p, uint32_t slot, std::vector<uint8_t>* sbr) {
    // Reads the family's header size, checks the signature, takes the image size from the header,
    // then reads the whole image again from the slot start. SPI reads are used only on a
    // second-generation switch in base mode.
    const uint32_t offset = slotOffset(slot);
    const bool gen2 = orrin2(session);
    const bool spi = gen2 && baseMode(session);
    const uint32_t headerSize = gen2 ? sbr::kOrrin2HeaderSize : sbr::kOrrinHeaderSize;
    std::vector<uint8_t> header(headerSize);
    if (!readFlash(p, spi, offset, header.data(), headerSize))
        return false;
    const uint32_t signature = bytes::le32(header.data());
    // A signature from another family or an erased slot makes the slot unreadable here; the value
    // only shows in debug output.
    if (!sbr::sbrSignatureMatchesDevice(signature, session.family)) {
        cliDebug("HW Signature in the system is '%08x'", signature);
        return false;
    }
    uint32_t size = 0;
    const int rc = imgcheck::report(gen2 ? sbr::orrin2iSBRGetSBRSizeFromHeader(header.data(), &size)
                                         : sbr::orriniSBRGetSBRSizeFromHeader(header.data(), &size),
                                    g_out);
    // A header that gives a size smaller than itself is refused, as is any nonzero result from the
    // size check.
    if (rc != 0 || size < headerSize)
        return false;
    cliDebug("SBR Image found in region '%d', offset '%x' and size '%d' bytes", static_cast<int>(slot),
             offset, static_cast<int>(size));
    // The vector is sized to the header's size, and the read includes the header again.
    sbr->assign(size, 0);
    return readFlash(p, spi, offset, sbr->data(), size);
}

// Compares the slot's start with the part size. For example a 0x100000-byte part cannot hold slot
// 4 at 0x100400.
bool beyondFlash(const SpiParams& p, uint32_t slot) {
    return slotOffset(slot) >= p.flashInfo.size;
}

std::string versionText(const uint8_t* s) {
    char text[64];
    std::snprintf(text, sizeof text, "%08X (%d.%d.%d.%d)", bytes::le32(s + sbr::kVersionOffset), s[507],
                  s[506], s[505], s[504]);
    return text;
}

// Checksum over the size the header gives (the image was read to that size).
bool checksumGood(const std::vector<uint8_t>& s) {
    // True only when the checksum check reports 0.
    return imgcheck::report(sbr::orriniSBRValidateChecksum(s.data(), uint32_t(s.size())), g_out) == 0;
}

// One slot of `sbr -i`: on the console, or (with JSON output) as one
// object of "sbr-info".
void showSlot(const FlashSession& session, SpiParams* p, uint32_t slot, const HardwareState& hw,
              JsonNode* json) {
    // A slot is shown as active only when the boot state applies to this chip select, names a
    // slot, and that slot is this one.
    const bool active = hw.known && hw.hasSlot && hw.slot == slot;
    JsonNode node;
    char name[32];
    // For example slot 3 becomes the object "sbr-device-3".
    std::snprintf(name, sizeof name, "sbr-device-%d", static_cast<int>(slot));
    jsonInitObject(name, name, &node);
    // Each value goes either into the JSON node under its key or to the console under its label,
    // never both.
    auto field = [&](const char* label, const char* key, const std::string& value) {
        if (json != nullptr)
            jsonAddKeyString(&node, key, key, value.c_str());
        else
            cliPrintLine("%5s %20s : %s", "", label, value.c_str());
    };
    char text[64];
    if (json != nullptr)
        jsonAddInteger(&node, "sbr-region-id", "sbr-region-id", static_cast<int32_t>(slot));
    else
        cliPrintLine("%20s : %d", "SBR Region Id", static_cast<int>(slot));
    if (active) {
        field("Image Type", "image-type", "Active SBR");
        field("CCR HW Status", "ccr-hw-status", ccrStatusName(hw.status));
    }
    std::snprintf(text, sizeof text, "%x", slotOffset(slot));
    field("Image Offset", "image-offset", text);
    std::vector<uint8_t> s;
    // Three outcomes: slot beyond the part, unreadable image, or a readable image with its
    // version, checksum and components.
    if (beyondFlash(*p, slot)) {
        field("Validation", "validation", "Not Applicable (Beyond Flash Size)");
    } else if (!readSlot(session, p, slot, &s)) {
        field("Validation", "validation", "Invalid/Unknown Image");
        field("Image Size", "image-size", "Unknown");
    } else {
        field("SBR Version", "sbr-version", versionText(s.data()));
        field("Validation", "validation", checksumGood(s) ? "Checksum Good" : "Invalid checksum");
        std::snprintf(text, sizeof text, "%d bytes", static_cast<int>(s.size()));
        field("Image Size", "image-size", text);
        // Always TRUE once the image could be read.
        field("SoC HW Settings", "soc-hw-settings", "TRUE");
        const Component* list = orrin2(session) ? kOrrin2Components : kOrrinComponents;
        const size_t count = orrin2(session) ? std::size(kOrrin2Components) : std::size(kOrrinComponents);
        for (size_t i = 0; i < count; ++i) {
            // For example the second generation's Serdes entry is read from image bytes 0x6C and
            // 0x70.
            const uint8_t* e = s.data() + list[i].entryOffset;
            const bool present = bytes::le32(e) != 0 && bytes::le32(e + 4) != 0;
            field(list[i].name, list[i].key, present ? "TRUE" : "FALSE");
        }
    }
    // In JSON mode the slot's node goes into the caller's "sbr-info" object.
    if (json != nullptr)
        jsonAppend(json, &node);
    else
        cliPrintLine("%s", "");
}

// The chip select's part, identified into the session once per command;
// false after the message.
bool initialise(FlashSession& session, bool quad, uint32_t chipSelect, SpiParams* p) {
    // Identifies the chip select's part into the session and p; quad decides whether quad I/O
    // instructions may be used.
    if (ssFlashOpInitialize(session, quad, chipSelect, p) != 0) {
        cliError("Unable to initialize the flash device handlers.");
        return false;
    }
    return true;
}

// The chip select's part as far as it is known before the flash is taken: in
// base mode (no firmware owns the flash) the part identified; otherwise the
// chip select's flash window, the part's size taken as the window's until the
// part is identified on the held bus.
bool unheldPart(FlashSession& session, uint32_t chipSelect, SpiParams* p) {
    // Outside base mode p is zeroed and filled from the chip select's window. The part size is set
    // to the window size, so beyondFlash measures against the window. eraseSlot and downloadSlot
    // check again once the part is identified on the held bus.
    if (baseMode(session))
        return initialise(session, false, chipSelect, p);
    std::memset(p, 0, sizeof *p);
    const swflash::FlashWindow window(session, chipSelect);
    p->device = session.handle;
    p->windowBase = window.base();
    p->windowSize = uint32_t(window.limit());
    p->flashInfo.size = p->windowSize;
    return true;
}

// Adds nothing unless JSON output is active.
void addResult(const char* object, const char* key, const char* message) {
    if (!jsonIsActive())
        return;
    JsonNode node;
    jsonInitObject(object, object, &node);
    jsonAddKeyString(&node, key, key, message);
    jsonAppend(jsonCollections(), &node);
}

// The int fields hold what seen() returns and are tested as flags. slot and chipSelect stay 0
// unless -r or -cs give values.
struct SbrOptions {
    int info = 0, download = 0, upload = 0, erase = 0, validate = 0;
    int region = 0, noValidation = 0, silent = 0, binary = 0, xml = 0, xsd = 0, output = 0, cs = 0, quad = 0;
    uint32_t slot = 0;
    uint32_t chipSelect = 0;
    char* binaryFile = nullptr;
    char* xmlFile = nullptr;
    char* xsdFile = nullptr;
    char* outputFile = nullptr;
    FlashSession* session = nullptr; // the command's flash session
};

// The option rules; 0 accepted.
int checkOptions(const SbrOptions& o) {
    // The first failing rule wins. Exactly one of the five operations must be given. For example
    // `-i -s` is refused, and `-u -x t.xml` without -xsd and -o is refused.
    const char* refusal = nullptr;
    if (o.info + o.download + o.upload + o.erase + o.validate > 1)
        refusal =
            "Invalid command. '-i' / '-d' / '-u'  / '-e' / '-v' options cannot be combined with each other.";
    else if (o.info + o.download + o.upload + o.erase + o.validate == 0)
        refusal = "Invalid command syntax or unknown argument(s) specified.";
    // The region message prints the family's range; with five slots it reads "0 to 4". It is the
    // only rule that prints its own message and returns directly.
    if (refusal == nullptr && o.region != 0 && o.slot >= slotCount(*o.session)) {
        cliError("'-r' has an invalid region value. Region value must be an integer from 0 to %d",
                 static_cast<int>(slotCount(*o.session) - 1));
        hint();
        return 1;
    }
    if (refusal == nullptr && o.cs != 0 && o.chipSelect > kMaxChipSelect)
        refusal = "'-cs' has an invalid region value. Chip select value should be between 0 to 4";
    if (refusal == nullptr && o.info != 0) {
        if (o.silent || o.noValidation)
            refusal = "Invalid command. '-i' and '-s' / '-nv' cannot be combined.";
        else if (o.xml || o.binary)
            refusal = "Invalid command. '-i' and '-x' or '-b' cannot be combined.";
    }
    if (refusal == nullptr && o.erase != 0) {
        if (o.noValidation)
            refusal = "Invalid command. '-e' and '-nv' cannot be combined.";
        else if (o.xml || o.binary)
            refusal = "Invalid command. '-e' and '-x' or '-b' cannot be combined.";
        else if (!o.region)
            refusal = "Invalid command. '-r' is mandatory for the command.";
    }
    if (refusal == nullptr && (o.download || o.upload)) {
        // Download and upload need exactly one of -b or -x.
        if (!o.xml && !o.binary)
            refusal = "Invalid command. '-x' or '-b' is required for the command operation.";
        else if (o.xml && o.binary)
            refusal = "Invalid command. '-x' or '-b' cannot be combined.";
        else if (o.upload && o.xml && (!o.xsd || !o.output))
            refusal = "Invalid command. '-xsd' / '-o' options are required for the command operation.";
        else if (o.upload && o.silent)
            refusal = "Invalid command. '-s' is not valid option for upload operation.";
    }
    // Validation needs -b and refuses -x, -nv, -r and -s.
    if (refusal == nullptr && o.validate) {
        if (o.xml)
            refusal = "Invalid command. '-b' is only option supported.";
        else if (!o.binary)
            refusal = "Invalid command. '-b' is required for the command operation.";
        else if (o.noValidation)
            refusal = "Invalid command. '-nv' cannot be used for validate operation.";
        else if (o.region)
            refusal = "Invalid command. '-r' is not a valid option for validate operation.";
        else if (o.silent)
            refusal = "Invalid command. '-s' is not valid option for validate operation.";
    }
    if (refusal == nullptr)
        return 0;
    cliError("%s", refusal);
    hint();
    return 1;
}

// --------------------------------------------------------------------------
// -v
// --------------------------------------------------------------------------

int validateFile(const SbrOptions& o) {
    // Checks a file alone, without the device. The signature must match the session's family, the
    // index table's size must fit in the file, and the checksum must pass over that size. The
    // flash is never touched.
    uint8_t* raw = nullptr;
    uint32_t length = 0;
    if (cliReadFile(o.binaryFile, &raw, &length) != 0)
        return CLI_FAILED;
    std::vector<uint8_t> data(raw, raw + length);
    // cliReadFile hands over the buffer; it is freed as soon as it is copied.
    delete[] raw;
    cliPrintLine("%20s : %s", "File Name", o.binaryFile);
    const char* outcome = "Good";
    std::string version;
    uint32_t size = 0;
    int result = CLI_OK;
    // Files under four bytes fail before their first dword is read.
    if (length < 4 || !sbr::sbrSignatureMatchesDevice(bytes::le32(data.data()), o.session->family)) {
        cliPrintLine("%20s : %s", "Validation", "FAILED");
        cliError("SBR File has invalid HW Signature.");
        outcome = "Failed.SBR File has invalid HW Signature.";
        result = CLI_FAILED;
    } else if (imgcheck::report(sbr::sbrCalculateSize(data.data(), length, &size), g_out) != 0 ||
               size > length) {
        cliError("SBR File has invalid index table.");
        outcome = "Failed.SBR File has invalid index table.";
        result = CLI_FAILED;
    } else {
        version = versionText(data.data());
        cliPrintLine("%20s : %s", "SBR Version", version.c_str());
        cliDebug("SBR image size %d, Actual image size %d", static_cast<int>(size), static_cast<int>(length));
        // The checksum covers only the size from the index table. For a 300000-byte file whose
        // table gives 200000, bytes after 200000 are ignored.
        if (imgcheck::report(sbr::orriniSBRValidateChecksum(data.data(), size), g_out) == 0) {
            cliPrintLine("%20s : %d bytes", "SBR Size", static_cast<int>(size));
            cliPrintLine("%20s : %s", "Validation", "Good");
        } else {
            cliPrintLine("%20s : %s", "Validation", "FAILED");
            cliError("SBR File has invalid checksum.");
            outcome = "Failed.SBR File has invalid checksum.";
            result = CLI_FAILED;
        }
    }
    // The JSON object is added for every outcome. The version is empty and the size 0 when the
    // signature check failed.
    if (jsonIsActive()) {
        JsonNode node;
        jsonInitObject("sbr-validate", "sbr-validate", &node);
        jsonAddKeyString(&node, "sbr-filename", "sbr-filename", o.binaryFile);
        jsonAddKeyString(&node, "sbr-version", "sbr-version", version.c_str());
        jsonAddInteger(&node, "sbr-size", "sbr-size", static_cast<int32_t>(size));
        jsonAddKeyString(&node, "sbr-validation", "sbr-validation", outcome);
        jsonAppend(jsonCollections(), &node);
    }
    return result;
}

// --------------------------------------------------------------------------
// -e
// --------------------------------------------------------------------------

int eraseSlot(const SbrOptions& o) {
    // What the slot holds is shown and the user asked before the flash is
    // taken: a "No" leaves the firmware running untouched.
    SpiParams p;
    // The part is found without taking the flash, so the slot can be shown and the user asked
    // while the firmware still runs.
    if (!unheldPart(*o.session, o.chipSelect, &p))
        return CLI_FAILED;
    const uint32_t offset = slotOffset(o.slot);
    cliPrintLine("%20s : %d", "SBR Region Id", static_cast<int>(o.slot));
    cliPrintLine("%20s : %x", "SBR Region Offset", offset);
    if (beyondFlash(p, o.slot)) {
        cliPrintLine("%20s : %s", "Validation", "Not Applicable (Beyond Flash Size)");
        return CLI_FAILED;
    }
    std::vector<uint8_t> s;
    // Erased when the header gives no size.
    uint32_t length = kUnknownSize;
    // An unreadable slot is still erased, over the 128K default.
    if (!readSlot(*o.session, &p, o.slot, &s)) {
        cliPrintLine("%20s : Unknown (Max size 128K will be erased)", "SBR Size");
        cliPrintLine("%20s : %s", "SBR Image", "Invalid/Unknown Image");
    } else {
        length = uint32_t(s.size());
        cliPrintLine("%20s : %d bytes", "SBR Size", static_cast<int>(length));
        cliPrintLine("%20s : %s", "SBR Image", checksumGood(s) ? "Valid" : "Invalid checksum");
    }
    if (!o.silent && cliConfirm("SBR Erase") != 0)
        return CLI_FAILED;
    // The flash is taken only after the user agrees. The scope gives it back on every return
    // below.
    FlashAccessScope access(*o.session);
    if (!access.acquired()) {
        cliError("Unable to hold the IOP in reset state.");
        return CLI_FAILED;
    }
    // The part is identified again on the held bus, this time with its own size.
    if (!initialise(*o.session, false, o.chipSelect, &p))
        return CLI_FAILED;
    // The part on the held bus may be smaller than its window.
    if (beyondFlash(p, o.slot)) {
        cliPrintLine("%20s : %s", "Validation", "Not Applicable (Beyond Flash Size)");
        return CLI_FAILED;
    }
    // Erases from the slot start over the image size, or 128K.
    if (ssFlashOpErasePartial(*o.session, o.chipSelect, offset, length) != 0) {
        cliError("Erase failed for SBR region '%d' ", static_cast<int>(o.slot));
        addResult("sbr-erase", "erase", "Erase failed.");
        return CLI_FAILED;
    }
    char message[96];
    std::snprintf(message, sizeof message, "SBR region '%d' has been erased successfully.",
                  static_cast<int>(o.slot));
    cliPrintLine("%s", message);
    addResult("sbr-erase", "erase", message);
    return CLI_OK;
}

// --------------------------------------------------------------------------
// -d
// --------------------------------------------------------------------------

// The new image from the binary or XML file; false after the message.
bool loadImage(const SbrOptions& o, std::vector<uint8_t>* image) {
    // For -b the file's bytes are taken as they are. For -x the XML is converted, checked against
    // the schema when -xsd is given, and must produce an SBR image.
    if (o.binary) {
        uint8_t* raw = nullptr;
        uint32_t length = 0;
        if (cliReadFile(o.binaryFile, &raw, &length) != 0)
            return false;
        image->assign(raw, raw + length);
        delete[] raw;
        return true;
    }
    bool isSbr = false;
    if (xmltoolsXmlToImage(o.xmlFile, o.xsd ? o.xsdFile : nullptr, image, &isSbr) != 0 || !isSbr) {
        cliError("Failed to create the SBR binary output from XML.");
        return false;
    }
    return true;
}

int downloadSlot(const SbrOptions& o) {
    // The file is read and judged before the flash is taken.
    std::vector<uint8_t> image;
    if (!loadImage(o, &image))
        return CLI_FAILED;
    const char* fileName = o.binary ? o.binaryFile : o.xmlFile;
    // The slot capacity is enforced before any validation, so even with -nv an image over 0x3FC00
    // bytes is refused.
    if (image.size() > kSlotCapacity) {
        cliError("SBR file '%s' (%u bytes) is larger than the SBR region (%u bytes).", fileName,
                 static_cast<unsigned>(image.size()), kSlotCapacity);
        return CLI_FAILED;
    }
    // With -nv the whole file is programmed; otherwise only the size its index table gives. For
    // example a 0x30000-byte file whose table gives 0x2A000 programs 0x2A000 bytes.
    uint32_t programLength = uint32_t(image.size());
    if (!o.noValidation) {
        const uint32_t length = uint32_t(image.size());
        uint32_t size = 0;
        if (length < 4 || !sbr::sbrSignatureMatchesDevice(bytes::le32(image.data()), o.session->family)) {
            cliPrintLine("Replace the image with, ");
            cliPrintLine("%20s : %s", "File", fileName);
            cliPrintLine("%20s : %s", "Validation", "FAILED");
            cliError("SBR File has invalid HW signature.");
            return CLI_FAILED;
        }
        if (imgcheck::report(sbr::sbrCalculateSize(image.data(), length, &size), g_out) != 0 ||
            size > length) {
            cliError("SBR File has invalid index table.");
            return CLI_FAILED;
        }
        if (imgcheck::report(sbr::orriniSBRValidateChecksum(image.data(), size), g_out) != 0) {
            cliError("SBR File has invalid checksum.");
            return CLI_FAILED;
        }
        programLength = size;
    }

    // What the slot holds is shown and the user asked before the flash is
    // taken: a "No" leaves the firmware running untouched.
    SpiParams p;
    // Without the flash taken, the existing slot is read through the window, or over SPI in base
    // mode.
    if (!unheldPart(*o.session, o.chipSelect, &p))
        return CLI_FAILED;
    const uint32_t offset = slotOffset(o.slot);
    cliPrintLine("\nExisting image on the device, ");
    cliPrintLine("%20s : %d", "SBR Region Id", static_cast<int>(o.slot));
    if (beyondFlash(p, o.slot)) {
        cliPrintLine("%20s : %s", "Validation", "Not Applicable (Beyond Flash Size)");
        return CLI_FAILED;
    }
    const HardwareState hw = hardwareState(*o.session, o.chipSelect);
    // Here the slot is called active only when its boot status is 0 (checksum pass) and it is the
    // slot being replaced.
    if (hw.known && hw.status == 0 && hw.slot == o.slot) {
        cliPrintLine("%20s : %d", "Current Region", static_cast<int>(o.slot));
        cliPrintLine("%20s : %s", "Current Status", "Active SBR");
    }
    cliPrintLine("%20s : %x", "Region Offset", offset);
    std::vector<uint8_t> current;
    if (!readSlot(*o.session, &p, o.slot, &current)) {
        cliPrintLine("%20s : %s", "Validation", "Invalid/Unknown Image");
        cliPrintLine("%20s : %s", "Current Size", "Unknown");
    } else if (!o.noValidation) {
        cliPrintLine("%20s : %s", "Validation", checksumGood(current) ? "Checksum Good" : "Invalid Checksum");
    }
    cliPrintLine("Replace the image with, ");
    cliPrintLine("%20s : %s", "File", fileName);
    // The new image's version and size are shown only when it was validated.
    if (!o.noValidation) {
        cliPrintLine("%20s : %s", "SBR Version", versionText(image.data()).c_str());
        cliPrintLine("%20s : %d bytes", "SBR Size", static_cast<int>(programLength));
        cliPrintLine("%20s : %s", "Validation", "Checksum Good");
    }
    // A "No" returns before the flash is taken.
    if (!o.silent && cliConfirm("SBR Download") != 0)
        return CLI_FAILED;
    FlashAccessScope access(*o.session);
    if (!access.acquired()) {
        cliError("Unable to hold the IOP in reset state.");
        return CLI_FAILED;
    }
    // -quad applies only to the programming that follows.
    if (!initialise(*o.session, o.quad != 0, o.chipSelect, &p))
        return CLI_FAILED;
    // The part on the held bus may be smaller than its window.
    if (beyondFlash(p, o.slot)) {
        cliPrintLine("%20s : %s", "Validation", "Not Applicable (Beyond Flash Size)");
        return CLI_FAILED;
    }
    // Erase, then the SBR after its first page, then the first page (with the
    // signature word) last: an SBR cut short keeps an erased signature.
    const uint32_t head = std::min<uint32_t>(p.flashInfo.page != 0 ? p.flashInfo.page : 256, programLength);
    // head is one page, or 256 bytes when the page size is unknown, capped at programLength. With
    // page 256 and length 0x2A000 the slot is erased over 0x2A000, 0x29F00 bytes are programmed at
    // offset + 256, then the first 256. An interrupt before the start leaves the slot untouched.
    const bool started = cliInterrupted() == 0;
    // The chain stops at the first failing step. The interrupt check between the bulk write and
    // the head write means an interrupted download never gets its first page written.
    const bool written =
        started && ssFlashOpErasePartial(*o.session, o.chipSelect, offset, programLength) == 0 &&
        (programLength == head || ssFlashOpProgram(*o.session, o.quad != 0, o.chipSelect, image.data() + head,
                                                   offset + head, programLength - head) == 0) &&
        cliInterrupted() == 0 &&
        ssFlashOpProgram(*o.session, o.quad != 0, o.chipSelect, image.data(), offset, head) == 0;
    // The device-state note is recorded only when work had started and an interrupt stopped it.
    if (!written && started && cliInterrupted() != 0)
        cliNoteDeviceState("the SBR being written is incomplete (its signature is erased)");
    if (!written) {
        cliError("Unable to download into the SBR flash region. Flash write failed.");
        addResult("sbr-download", "download",
                  "Unable to download into the SBR flash region. Flash write failed.");
        return CLI_FAILED;
    }
    cliPrintLine("SBR flash download successful.");
    addResult("sbr-download", "download", "SBR flash download successful.");
    return CLI_OK;
}

// --------------------------------------------------------------------------
// -u
// --------------------------------------------------------------------------

// Writes data to a new unique temporary file and gives its name.
bool writeTemporary(const std::vector<uint8_t>& data, std::string* name) {
    // The name is set before the write; when the write fails the partly written file is removed
    // and false returned.
    char buffer[64];
    if (cliTempFileName(buffer, sizeof buffer, "bin") != 0)
        return false;
    *name = buffer;
    if (cliWriteFile(buffer, data.data(), uint32_t(data.size())) != 0) {
        unlink(buffer);
        return false;
    }
    return true;
}

// Upload asks no question, so the flash is taken at once, and the part is identified on the held
// bus before any read.
int uploadSlot(const SbrOptions& o) {
    FlashAccessScope access(*o.session);
    if (!access.acquired()) {
        cliError("Unable to hold the IOP in reset state.");
        return CLI_FAILED;
    }
    SpiParams p;
    if (!initialise(*o.session, false, o.chipSelect, &p))
        return CLI_FAILED;
    if (beyondFlash(p, o.slot)) {
        cliPrintLine("%20s : %d", "SBR Region Id", static_cast<int>(o.slot));
        cliPrintLine("%20s : %s", "Validation", "Not Applicable (Beyond Flash Size)");
        return CLI_FAILED;
    }
    std::vector<uint8_t> data;
    if (!readSlot(*o.session, &p, o.slot, &data)) {
        // An unreadable slot is still uploaded either way. -nv only changes the warning shown.
        if (o.noValidation) {
            cliWarn("SBR size is unknown. Uploading the entire SBR region.");
        } else {
            cliPrintLine("%20s : %d", "SBR Region Id", static_cast<int>(o.slot));
            cliPrintLine("%20s : %s", "Validation", "Invalid/Unknown Image");
            cliPrintLine("%20s : %s", "Image Size", "Unknown");
        }
        const uint32_t offset = slotOffset(o.slot);
        // Reads 128K, or less when the part ends sooner. With a 0x100000-byte part and slot 3 at
        // 0xC0400, 0x3FC00 bytes remain, so 0x20000 are read. Slots beyond the part were refused
        // above, so the subtraction stays positive.
        const uint32_t length = uint32_t(std::min<uint64_t>(kUnknownSize, p.flashInfo.size - offset));
        data.assign(length, 0);
        if (!readFlash(&p, orrin2(*o.session) && baseMode(*o.session), offset, data.data(), length)) {
            cliError("Unable to complete the flash read operation. Flash read failed.");
            return CLI_FAILED;
        }
    } else if (!o.noValidation) {
        cliPrintLine("%20s : %d", "SBR Region Id", static_cast<int>(o.slot));
        cliPrintLine("%20s : %s", "Validation", checksumGood(data) ? "Checksum Good" : "Invalid Checksum");
        cliPrintLine("%20s : %d bytes", "Image Size", static_cast<int>(data.size()));
    }
    // For XML the image is written to a temporary binary file, converted with the -x template and
    // -xsd schema into -o, and the temporary file removed.
    if (o.xml) {
        std::string temporary;
        // Starts as failure, so a temporary file that could not be written reports the XML error.
        int rc = 1;
        if (writeTemporary(data, &temporary)) {
            rc = xmltoolsBinToXml(o.xmlFile, o.xsdFile, temporary.c_str(), o.outputFile);
            unlink(temporary.c_str());
        }
        if (rc != 0) {
            cliError("Failed to create XML output");
            addResult("sbr-upload", "upload", "Failed to create XML output");
            return CLI_FAILED;
        }
        cliPrintLine("Image has been saved successfully in XML format.");
        addResult("sbr-upload", "upload", "Image has been saved successfully in XML format.");
        return CLI_OK;
    }
    // Without -x the image is written to the -b file as read.
    if (cliWriteFile(o.binaryFile, data.data(), uint32_t(data.size())) != 0) {
        cliError("Failed to upload the SBR image.");
        addResult("sbr-upload", "upload", "Failed to upload the SBR image.");
        return CLI_FAILED;
    }
    cliPrintLine("SBR image has been uploaded successfully.");
    addResult("sbr-upload", "upload", "SBR image has been uploaded successfully.");
    return CLI_OK;
}

} // namespace

// Takes the flash, identifies the part and reads the boot state once for all slots shown. A
// negative slot shows every slot of the family. In JSON mode the slots collect in one "sbr-info"
// object.
int ssSbrShowInformation(FlashSession& session, int slot, uint32_t chipSelect) {
    FlashAccessScope access(session);
    if (!access.acquired()) {
        cliError("Unable to hold the IOP in reset state.");
        return CLI_FAILED;
    }
    SpiParams p;
    if (!initialise(session, false, chipSelect, &p))
        return CLI_FAILED;
    const HardwareState hw = hardwareState(session, chipSelect);
    JsonNode info;
    jsonInitObject("sbr-info", "sbr-info", &info);
    // A null node sends every field to the console.
    JsonNode* json = jsonIsActive() ? &info : nullptr;
    if (slot >= 0) {
        showSlot(session, &p, uint32_t(slot), hw, json);
    } else {
        for (uint32_t s = 0; s < slotCount(session); ++s)
            showSlot(session, &p, s, hw, json);
    }
    if (json != nullptr)
        jsonAppend(jsonCollections(), &info);
    return CLI_OK;
}

// The table ends with the null entry that marks its end.
const CommandOption g_ssSbrOptions[] = {
    {"-i", OPT_FLAG, "display the SBR images of all regions, or of the region of -r"},
    {"-d", OPT_FLAG, "validate an SBR image file and write it to the region"},
    {"-u", OPT_FLAG, "save the region's SBR image as a binary file, or as XML through the template"},
    {"-e", OPT_FLAG, "erase the SBR image of the region of -r"},
    {"-v", OPT_FLAG, "validate the SBR image file of -b"},
    {"-r", OPT_DEC32, "SBR region 0 to 4 (5 on Orrin2); 0 when not given"},
    {"-nv", OPT_FLAG, "no validation of the image"},
    {"-s", OPT_FLAG, "silent mode, no questions asked"},
    {"-b", OPT_STRING, "binary SBR file"},
    {"-x", OPT_STRING, "XML SBR file (template, with -u)"},
    {"-xsd", OPT_STRING, "schema of the XML file"},
    {"-o", OPT_STRING, "output XML file of -u"},
    {"-cs", OPT_DEC32, "chip select 0 to 4 (default 0)"},
    {"-quad", OPT_FLAG, "allow quad I/O instructions"},
    {nullptr, 0, nullptr},
};

// Entry of `sbr`. It builds the flash session from the selected device, reads the options into
// SbrOptions, checks them, and dispatches to one operation.
int ssSbrExecute(ArgWord argWord, char** words) {
    if (cliSelectedDevice() == nullptr) {
        cliError("Please select valid device. Device is not selected.");
        return CLI_FAILED;
    }
    // o.session points to this local session, so it is valid only during this call.
    FlashSession session = flashSessionOf(cliSelectedDevice());
    SbrOptions o;
    o.session = &session;
    OptionValues values(g_ssSbrOptions);
    const int parsed = values.parse(argWord, words);
    // A bare `sbr` names no operation and is refused.
    if (parsed == CLI_OPT_BARE_COMMAND) {
        cliError("Invalid command syntax or unknown argument(s) specified.");
        hint();
        return CLI_FAILED;
    }
    o.info = values.seen("-i");
    o.download = values.seen("-d");
    o.upload = values.seen("-u");
    o.erase = values.seen("-e");
    o.validate = values.seen("-v");
    o.region = values.seen("-r");
    // -r and -cs keep the default 0 when they are not given.
    o.slot = values.u32("-r", o.slot);
    o.noValidation = values.seen("-nv");
    o.silent = values.seen("-s");
    o.binary = values.seen("-b");
    o.binaryFile = values.text("-b");
    o.xml = values.seen("-x");
    o.xmlFile = values.text("-x");
    o.xsd = values.seen("-xsd");
    o.xsdFile = values.text("-xsd");
    o.output = values.seen("-o");
    o.outputFile = values.text("-o");
    o.cs = values.seen("-cs");
    o.chipSelect = values.u32("-cs", o.chipSelect);
    o.quad = values.seen("-quad");
    // Options are read before this check, but a parse error still ends the command here.
    if (parsed != CLI_OK) {
        hint();
        return CLI_FAILED;
    }
    // A check-only run returns before the option rules are applied.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    if (checkOptions(o) != 0)
        return CLI_FAILED;
    // Validation reads only a file, so it runs without the device lock.
    if (o.validate)
        return validateFile(o);
    // Every other operation takes the flash: one run at a time on the device.
    CliDeviceLock lock;
    // When the lock cannot be taken, no operation runs.
    if (!lock.acquire(cliSelectedDevice()))
        return CLI_FAILED;
    if (o.info)
        return ssSbrShowInformation(session, o.region ? int(o.slot) : -1, o.chipSelect);
    if (o.erase)
        return eraseSlot(o);
    if (o.download)
        return downloadSlot(o);
    // checkOptions left exactly one operation, so reaching here means upload.
    return uploadSlot(o);
}

// Always returns 0.
int ssSbrHelp() {
    cliPrintLine("SBR operations: ");
    cliPrintLine("To display the SBR image information,");
    cliPrintLine("%4s %s", " ", "sbr -i [-r <region>] [-cs <Chip Select>]");
    cliPrintLine("%8s %s", " ", "-i : Displays the SBR images of all regions, or of the given region");
    cliPrintLine("To erase an SBR region,");
    cliPrintLine("%4s %s", " ", "sbr -e -r <region> [-s] [-cs <Chip Select>]");
    cliPrintLine("%8s %s", " ", "-e : Erases the SBR image of the given region");
    cliPrintLine("To upload an SBR image from the flash,");
    cliPrintLine("%4s %s", " ",
                 "sbr -u [-r <region>] < [-b <binary filename>] or [-x <xml filename> -xsd <xsd filename> -o "
                 "<output XML file>] > [-nv] [-cs <Chip Select>]");
    cliPrintLine("%8s %s", " ", "-u : Saves the SBR image as a binary file, or as XML through the template");
    cliPrintLine("To download an SBR image to the flash,");
    cliPrintLine(
        "%4s %s", " ",
        "sbr -d [-r <region>] < [-b <binary filename>] or [-x <xml filename>] > [-nv] [-s] [-cs <Chip "
        "Select>] [-quad]");
    cliPrintLine("%8s %s", " ", "-d : Validates the image and writes it to the given region");
    cliPrintLine("To validate an SBR image file,");
    cliPrintLine("%4s %s", " ", "sbr -v -b <binary filename>");
    cliPrintLine("%8s %s", " ", "-nv   : No validation of the image");
    cliPrintLine("%8s %s", " ", "-s    : Silent mode. Performs the operation without confirmation.");
    cliPrintLine("%8s %s", " ", "-cs   : Chip select, 0 to 4 (default 0)");
    cliPrintLine("%8s %s", " ", "-quad : Allows quad instructions");
    cliPrintLine("%8s %s", " ", "-r    : SBR region,");
    cliPrintLine("      0 = 0x000400  (Default region, if '-r' option is not used)");
    cliPrintLine("      1 = 0x040400, 2 = 0x080400, 3 = 0x0C0400, 4 = 0x100400");
    cliPrintLine("      5 = 0x140400 (Only for Orrin2)");
    return 0;
}
