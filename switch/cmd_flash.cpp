// The flash-based dl, ul and erase of a switch whose SPI controller the host
// drives: writes go through the SPI engine, reads through the chip select's
// memory-mapped flash window, regions through the flash table.
//
// Every option and file is checked before the flash is taken from the switch
// firmware; the flash is then held by a FlashAccessScope, which gives it back on every
// way out of the command (a refusal, a "No" answer, a failure). Offsets and
// sizes are checked with bytes::rangeFits (64 bits, no wrap).
#include "switch/cmd_flash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "cli/device.h"
#include "cli/device_lock.h"
#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/util.h"
#include "switch/flash/arbitration.h"
#include "switch/flash/flash_clock.h"
#include "switch/flash/flash_table.h"
#include "switch/flash/spi_engine.h"
#include "switch/flash_common.h"
#include "switch/flash_session.h"
#include "switch/image/fw_image.h"
#include "switch/image/sbr_image.h"
#include "tessel/bytes.h"
#include "tessel/tessel.h"

using namespace swflash;

namespace {

// ---------------------------------------------------------------------------
// dl
// ---------------------------------------------------------------------------

struct DlOptions {
    int p = 0, f = 0, c = 0, i = 0, nv = 0, s = 0, o = 0, cs = 0, sbr = 0, r = 0, quad = 0, full = 0;
    char* pFile = nullptr;
    char* fFile = nullptr;
    char* cFile = nullptr;
    char* iFile = nullptr;
    char* sbrFile = nullptr;
    uint32_t offset = 0;
    uint32_t chipSelect = 0;
    uint32_t region = 0;
    FlashSession* session = nullptr; // the command's flash session
};

void dlHint() {
    cliPrintLine("Use 'help dl' to display the detailed help menu.");
}
void ulHint() {
    cliPrintLine("Use 'help ul' to display the detailed help menu.");
}
void eraseHint() {
    cliPrintLine("Use 'help erase' to display the detailed help menu.");
}

int refuseDl(const char* text) {
    cliError("%s", text);
    dlHint();
    return CLI_FAILED;
}

// The flash part on the chip select, identified into the session (once per
// command); its size limits window reads.
bool identify(FlashSession& session, bool quad, uint32_t cs, SpiParams* p) {
    if (ssFlashOpInitialize(session, quad, cs, p) != 0) {
        cliError("Unable to initialize the flash device handlers.");
        return false;
    }
    return true;
}

// The chip select's flash window for reads made before the flash is taken
// (the region, the image it holds now). A base-mode switch runs no firmware
// on the flash and its window needs the part's size, so its part is
// identified here, into the session.
FlashWindow unheldWindow(FlashSession& session, uint32_t cs) {
    if (session.switchMode == SWITCH_MODE_BASE)
        ssFlashOpInitialize(session, false, cs, nullptr);
    return FlashWindow(session, cs);
}

// A range given on the command line against the flash it can reach before the
// flash is taken: the chip select's window, or in base mode the identified
// part. A range outside it fits no part on the chip select and is refused
// without taking the flash from the firmware; a range inside it is checked
// against the part's own size once the part is identified on the held bus.
bool reachable(const FlashWindow& window, uint32_t cs, uint64_t offset, uint64_t length) {
    if (bytes::rangeFits(offset, length, window.limit()))
        return true;
    cliError("Invalid flash range. Offset 0x%llx and size 0x%llx do not fit the flash of chip select %u "
             "(at most 0x%llx bytes).",
             static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length), cs,
             static_cast<unsigned long long>(window.limit()));
    return false;
}

// The region of the flash table that a -f, -c or -i download addresses.
int selectRegion(const FlashSession& session, char op, uint32_t region, uint32_t length, ftbl::Entry* out) {
    uint32_t id = 0;
    if (op == 'f' || op == 'c') {
        if (region != 1 && region != 2) {
            cliError("Invalid region specified. Region '%d' is not valid.", static_cast<int>(region));
            return CLI_FAILED;
        }
        id = (op == 'f' ? 1 : 3) + region;
    } else {
        id = region == 11 ? 0x40 : region;
    }
    std::vector<uint8_t> table;
    if (ftbl::readFlashTable(session, &table) != 0) {
        cliError("Firmware cannot be flashed. Invalid flash table. Use Region 0 for recovery mode.");
        return CLI_FAILED;
    }
    if (!ftbl::findRegion(table.data(), table.size(), id, out)) {
        cliError("Region '%d' not found on the flash table.", static_cast<int>(region));
        return CLI_FAILED;
    }
    if (length > out->size) {
        cliError("Specified image size '%d' is greater than the actual region size '%d'",
                 static_cast<int>(length), static_cast<int>(out->size));
        return CLI_FAILED;
    }
    return CLI_OK;
}

// How far the firmware image at a region's offset reaches: its own size and the
// chained images behind it, bounded by the region.
uint32_t imageExtent(const uint8_t* header, const ftbl::Entry& region, const FlashWindow& window) {
    uint64_t extent = bytes::le32(header + fwimg::kOffsetSize);
    uint64_t last = 0;
    auto read = [&](uint64_t at, uint8_t* h) {
        last = at;
        return window.read(uint64_t(region.offset) + at, h, fwimg::kHeaderSize, false);
    };
    auto match = [&](const uint8_t* h) {
        extent = std::max<uint64_t>(extent, last + bytes::le32(h + fwimg::kOffsetSize));
        return false;
    };
    uint64_t found = 0;
    fwimg::walkChain(bytes::le32(header + fwimg::kOffsetNext), region.size, read, match, &found);
    return static_cast<uint32_t>(
        std::min<uint64_t>(std::max<uint64_t>(extent, fwimg::kHeaderSize), region.size));
}

// What the firmware region holds now.
int preValidateFirmwareRegion(const ftbl::Entry& region, const FlashWindow& window, uint32_t family) {
    uint8_t header[fwimg::kHeaderSize];
    if (!window.read(region.offset, header, sizeof header, false)) {
        cliError("Unable to perform pre-validation on the current firmware. Upload failed.");
        return CLI_FAILED;
    }
    cliPrintLine("Current Flash image, ");
    imgcheck::Lines signature;
    const int signatureResult = fwimg::orriniFwImgValidateSignature(header, family, &signature);
    imgcheck::report(signature, g_out);
    if (signatureResult != 0) {
        cliPrintLine("%18s : %s", "FW Image", "Invalid Signature/Validation failed");
        return CLI_OK;
    }
    const uint32_t extent = imageExtent(header, region, window);
    std::vector<uint8_t> image(extent);
    if (!window.read(region.offset, image.data(), extent, true)) {
        cliError("Unable to perform pre-validation on the current firmware. Upload failed.");
        return CLI_FAILED;
    }
    bool valid = false;
    {
        // The image being replaced only informs: its faults are warnings.
        CliErrorsAsWarnings warnings;
        valid = imgcheck::report(fwimg::orriniFwImgValidate(image.data(), extent, family), g_out) == 0;
    }
    if (!valid)
        cliPrintLine("%18s : %s", "FW Image", "Invalid/Validation failed");
    else
        imgcheck::report(fwimg::fwImgContents(image.data(), extent), g_out);
    return CLI_OK;
}

// The file to be written, validated and shown; the user's go-ahead.
int validateFirmwareFile(const DlOptions& o, const FileData& fw, const FileData& sbrFile, uint32_t family) {
    if (imgcheck::report(fwimg::orriniFwImgValidate(fw.data(), fw.size(), family), g_out) != 0) {
        cliError("Firmware validation failed.");
        if (o.s || cliConfirm(nullptr) != 0)
            return CLI_FAILED;
    }
    if (o.sbr &&
        imgcheck::report(sbr::orriniFwImgValidateSBR(sbrFile.data(), sbrFile.size(), family), g_out) != 0) {
        cliError("SBR image validation failed.");
        if (o.s || cliConfirm(nullptr) != 0)
            return CLI_FAILED;
    }
    cliPrintLine("Replace firmware details, ");
    imgcheck::report(fwimg::fwImgContents(fw.data(), fw.size()), g_out);
    if (o.sbr && sbrFile.size() >= sbr::kVersionOffset + 4) {
        const uint8_t* v = sbrFile.data() + sbr::kVersionOffset;
        cliPrintLine("%5s %20s : %08X (%d.%d.%d.%d)", "", "SBR Version", bytes::le32(v), v[3], v[2], v[1],
                     v[0]);
        cliPrintLine("%18s : %s", "SBR Image", "Checksum Good");
    }
    if (!o.s && cliConfirm("FW Download") != 0)
        return CLI_FAILED;
    return CLI_OK;
}

// Reads the written bytes back through the window and compares them. With
// bodyVerified, the image's bytes after its first `head` were read back and
// compared after they were programmed and before the header page was (the
// header-last order): only the header page is left to read, so a full
// rewrite reads its image back once, not twice.
int postValidate(const FlashWindow& window, uint64_t offset, const uint8_t* data, uint32_t length,
                 JsonObject* json, uint32_t bodyVerifiedAfter = 0) {
    resultLine("Post validating image by uploading back.");
    if (bodyVerifiedAfter != 0 && bodyVerifiedAfter < length)
        length = bodyVerifiedAfter;
    std::vector<uint8_t> back(length);
    if (!window.read(offset, back.data(), length, bodyVerifiedAfter == 0, "Verifying")) {
        if (cliInterrupted() != 0)
            cliNoteDeviceState("the image was written whole but its read-back was not finished");
        cliError("Post validation failed. Unable to upload the image.");
        json->add("post-validation", "Post validation failed. Unable to upload the image.");
        return CLI_FAILED;
    }
    if (std::memcmp(back.data(), data, length) != 0) {
        cliError("Post validation failed. Image is not identical.");
        json->add("post-validation", "Post validation failed. Image is not identical.");
        return CLI_FAILED;
    }
    resultLine("Post validation of the image is successful.");
    json->add("post-validation", "Post validation of the image is successful.");
    return CLI_OK;
}

// Results of programHeaderLast besides the engine's: the body did not read
// back (unreadable, or not as written); the header page was not written.
constexpr int kBodyUnreadable = -1;
constexpr int kBodyNotIdentical = -2;

// The bytes of an image that share the page of its header.
uint32_t headerPageLength(const SpiParams& part, uint32_t length) {
    return std::min<uint32_t>(part.flashInfo.page != 0 ? part.flashInfo.page : 256, length);
}

// Programs an image into erased flash with the page that holds its header
// last: the body first, read back (unless -nv; the read-back of the
// post-validation, with its progress), then the header page. An image cut
// short (a stop signal, a failure, a power cut) keeps an erased header, whose
// signature check fails, so a half-written copy never looks valid. Returns 0,
// kBodyUnreadable, kBodyNotIdentical or the engine's result.
int programHeaderLast(const DlOptions& o, const SpiParams& part, uint32_t at, const uint8_t* data,
                      uint32_t length, const FlashWindow& window) {
    const uint32_t head = headerPageLength(part, length);
    auto incomplete = [](int rc) {
        if (cliInterrupted() != 0)
            cliNoteDeviceState("the copy being written is incomplete (its header page is erased, so its "
                               "signature check fails)");
        return rc;
    };
    if (length > head) {
        const int rc =
            ssFlashOpProgram(*o.session, o.quad != 0, o.chipSelect, data + head, at + head, length - head);
        if (rc != 0)
            return incomplete(rc);
        if (!o.nv) {
            std::vector<uint8_t> back(length - head);
            if (!window.read(uint64_t(at) + head, back.data(), length - head, true, "Verifying"))
                return incomplete(kBodyUnreadable);
            if (std::memcmp(back.data(), data + head, length - head) != 0)
                return kBodyNotIdentical;
        }
    }
    if (cliInterrupted() != 0)
        return incomplete(SSPI_FAILURE);
    const int rc = ssFlashOpProgram(*o.session, o.quad != 0, o.chipSelect, data, at, head);
    return rc != 0 ? incomplete(rc) : 0;
}

// The body read back before the header page was written did not match (or
// could not be read): the post-validation's failure, reported as such; the
// copy keeps its erased header.
int bodyReadBackFailed(int rc, JsonObject* json) {
    const char* text = rc == kBodyUnreadable ? "Post validation failed. Unable to upload the image."
                                             : "Post validation failed. Image is not identical.";
    cliError("%s", text);
    json->add("post-validation", text);
    return CLI_FAILED;
}

// Erases the region and programs the image at its start; then the read-back.
int writeRegion(const DlOptions& o, const SpiParams& part, const ftbl::Entry& region, const FileData& image,
                const FlashWindow& window, JsonObject* json) {
    if (ssFlashOpErasePartial(*o.session, o.chipSelect, region.offset, region.size) != 0) {
        if (cliInterrupted() != 0)
            cliNoteDeviceState("the region was partly erased (its first block with the image header is "
                               "erased, so its signature check fails)");
        json->add("download", "Unable to complete the flash device erase operation.");
        return CLI_FAILED;
    }
    const int rc = programHeaderLast(o, part, region.offset, image.data(), image.size(), window);
    if (rc == kBodyUnreadable || rc == kBodyNotIdentical)
        return bodyReadBackFailed(rc, json);
    if (rc != 0) {
        cliError("Unable to complete the flash write operation. Flash write failed (%x).", rc);
        json->add("download", "Unable to complete the flash write operation. Flash write failed.");
        return CLI_FAILED;
    }
    resultLine("Image has been downloaded successfully.");
    json->add("download", "Image has been downloaded successfully.");
    if (o.nv)
        return CLI_OK;
    return postValidate(window, region.offset, image.data(), image.size(), json,
                        headerPageLength(part, image.size()));
}

// ---------------------------------------------------------------------------
// Downloads that write only what changed
// ---------------------------------------------------------------------------

// One erase unit of a download's target range: the part of it inside the
// range, and whether the flash differs from what the download leaves there.
struct DiffUnit {
    uint32_t from = 0, to = 0;
    bool differs = false;
};

// The image's part [at, at + length) of a span: the rest of the target range
// stays as the erase left it (0xFF).
struct ImageSpan {
    uint32_t at, length;
    void clip(uint32_t* from, uint32_t* to) const {
        *from = std::max(*from, at);
        *to = uint32_t(std::min<uint64_t>(*to, uint64_t(at) + length));
    }
};

// Programs the image's bytes of [from, to) (pages that are all 0xFF are left
// as the erase left them).
int programSpan(const DlOptions& o, uint32_t rangeAt, const std::vector<uint8_t>& want, const ImageSpan& image,
                uint32_t from, uint32_t to) {
    image.clip(&from, &to);
    if (to <= from)
        return 0;
    return ssFlashOpProgram(*o.session, o.quad != 0, o.chipSelect, want.data() + (from - rangeAt), from,
                            to - from);
}

// Reads the image's bytes of [from, to) back and compares them with what was
// programmed there.
int readBackSpan(const FlashWindow& window, uint32_t rangeAt, const std::vector<uint8_t>& want,
                 const ImageSpan& image, uint32_t from, uint32_t to) {
    image.clip(&from, &to);
    if (to <= from)
        return 0;
    std::vector<uint8_t> back(to - from);
    if (!window.read(from, back.data(), to - from, false))
        return kBodyUnreadable;
    return std::memcmp(back.data(), want.data() + (from - rangeAt), to - from) == 0 ? 0 : kBodyNotIdentical;
}

// The closing line of a download that compared before writing.
void diffSummary(uint32_t skipped, uint32_t units, uint32_t length, uint64_t startNs, JsonObject* json) {
    const double seconds = double(flashNowNs() - startNs) / 1e9;
    char text[160];
    if (seconds > 0)
        std::snprintf(text, sizeof text, "Erase units skipped: %u of %u; %u bytes in %.3f s (%.1f KiB/s).",
                      skipped, units, length, seconds, double(length) / 1024.0 / seconds);
    else
        std::snprintf(text, sizeof text, "Erase units skipped: %u of %u; %u bytes in 0.000 s.", skipped, units,
                      length);
    resultLine("%s", text);
    json->add("units-skipped", text);
}

// Writes an image of `length` bytes at `at` into the target range
// [rangeAt, rangeAt + rangeLength), whose other bytes end erased, leaving the
// flash as the full rewrite (erase the range, program the image) leaves it,
// but erasing and programming only the erase units that differ from it. The
// range is read through the window first (with the flash held); a range that
// already holds the image is left alone, and that read is its read-back.
// When a unit holding image bytes differs, the unit holding the image header
// is erased first and its header page is programmed last, after the other
// units are written and read back, so a download cut short leaves a copy whose
// signature check fails, as the full rewrite does; then the whole image is
// read back. Units wholly after the image only need erasing and leave the
// image valid throughout. Over the serial debug port they are erased without
// being read: reading a unit over the line takes far longer than erasing it.
int diffDownload(const DlOptions& o, const SpiParams& part, uint32_t rangeAt, uint32_t rangeLength,
                 uint32_t at, const uint8_t* data, uint32_t length, const FlashWindow& window,
                 JsonObject* json) {
    const uint64_t startNs = flashNowNs();
    const uint32_t unit = part.eraseUnit != 0 ? part.eraseUnit : 0x10000;
    const uint64_t end = uint64_t(rangeAt) + rangeLength;
    const uint64_t imageEnd = uint64_t(at) + length;
    const bool overTheLine = o.session->handleType == TESSEL_HANDLE_TYPE_SDB;
    std::vector<DiffUnit> units;
    size_t headerUnit = 0;
    for (uint64_t u = rangeAt - rangeAt % unit; u < end; u += unit) {
        DiffUnit d;
        d.from = uint32_t(std::max<uint64_t>(u, rangeAt));
        d.to = uint32_t(std::min<uint64_t>(u + unit, end));
        if (at >= d.from && at < d.to)
            headerUnit = units.size();
        units.push_back(d);
    }
    auto holdsImage = [&](const DiffUnit& d) { return d.from < imageEnd && d.to > at; };
    // What is compared: the whole range, or over the line the units that hold
    // image bytes (the range's start up to the image's last unit).
    uint64_t compareEnd = end;
    if (overTheLine) {
        compareEnd = rangeAt;
        for (const DiffUnit& d : units)
            if (holdsImage(d) || d.to <= at)
                compareEnd = d.to;
    }
    std::vector<uint8_t> want(rangeLength, 0xFF);
    std::memcpy(want.data() + (at - rangeAt), data, length);
    {
        std::vector<uint8_t> have(compareEnd - rangeAt);
        cliPrintLine("Comparing the flash with the image...");
        if (!window.read(rangeAt, have.data(), uint32_t(have.size()), true, "Comparing")) {
            json->add("download", "Memory read failed. Flash upload operation aborted.");
            return CLI_FAILED;
        }
        for (DiffUnit& d : units)
            d.differs = d.to > compareEnd || std::memcmp(have.data() + (d.from - rangeAt),
                                                         want.data() + (d.from - rangeAt), d.to - d.from) != 0;
    }
    uint32_t skipped = 0;
    bool imageChanged = false;
    for (const DiffUnit& d : units) {
        skipped += d.differs ? 0 : 1;
        imageChanged = imageChanged || (d.differs && holdsImage(d));
    }
    const uint32_t total = uint32_t(units.size());
    if (skipped == total) {
        resultLine("Flash region is already up to date; nothing was erased or written.");
        json->add("download", "Flash region is already up to date; nothing was erased or written.");
        if (!o.nv) {
            // The comparison read, made with the flash held, is the read-back.
            resultLine("Post validation of the image is successful.");
            json->add("post-validation", "Post validation of the image is successful.");
        }
        diffSummary(skipped, total, length, startNs, json);
        return CLI_OK;
    }
    // The header's unit goes first and its header page last.
    if (imageChanged && !units[headerUnit].differs) {
        units[headerUnit].differs = true;
        --skipped;
    }
    const uint32_t head = std::min<uint32_t>(part.flashInfo.page != 0 ? part.flashInfo.page : 256, length);
    const DiffUnit& hu = units[headerUnit];
    const ImageSpan span{at, length};
    auto incomplete = [imageChanged](int rc) {
        if (imageChanged && cliInterrupted() != 0)
            cliNoteDeviceState("the copy being written is incomplete (its header page is erased, so its "
                               "signature check fails)");
        return rc;
    };
    auto failed = [&](int rc) -> int {
        if (rc == kBodyUnreadable || rc == kBodyNotIdentical)
            return bodyReadBackFailed(rc, json);
        cliError("Unable to complete the flash write operation. Flash write failed (%x).", rc);
        json->add("download", "Unable to complete the flash write operation. Flash write failed.");
        return CLI_FAILED;
    };
    if (imageChanged && ssFlashOpErasePartial(*o.session, o.chipSelect, hu.from, hu.to - hu.from) != 0) {
        if (cliInterrupted() != 0)
            cliNoteDeviceState("the region was partly erased (its first block with the image header is "
                               "erased, so its signature check fails)");
        json->add("download", "Unable to complete the flash device erase operation.");
        return CLI_FAILED;
    }
    // The other units that differ, consecutive ones in one erase and program.
    for (size_t k = 0; k < units.size();) {
        if ((imageChanged && k == headerUnit) || !units[k].differs) {
            ++k;
            continue;
        }
        size_t last = k;
        while (last + 1 < units.size() && !(imageChanged && last + 1 == headerUnit) && units[last + 1].differs)
            ++last;
        const uint32_t from = units[k].from, to = units[last].to;
        if (ssFlashOpErasePartial(*o.session, o.chipSelect, from, to - from) != 0) {
            incomplete(0);
            json->add("download", "Unable to complete the flash device erase operation.");
            return CLI_FAILED;
        }
        const int rc = programSpan(o, rangeAt, want, span, from, to);
        if (rc != 0)
            return failed(incomplete(rc));
        k = last + 1;
    }
    if (imageChanged) {
        // The header unit without its header page.
        int rc = programSpan(o, rangeAt, want, span, hu.from, at);
        if (rc == 0)
            rc = programSpan(o, rangeAt, want, span, at + head, hu.to);
        if (rc != 0)
            return failed(incomplete(rc));
        if (!o.nv) {
            for (size_t k = 0; k < units.size() && rc == 0; ++k) {
                if (!units[k].differs)
                    continue;
                if (k == headerUnit) {
                    rc = readBackSpan(window, rangeAt, want, span, hu.from, at);
                    if (rc == 0)
                        rc = readBackSpan(window, rangeAt, want, span, at + head, hu.to);
                } else {
                    rc = readBackSpan(window, rangeAt, want, span, units[k].from, units[k].to);
                }
            }
            if (rc != 0)
                return failed(rc == kBodyUnreadable ? incomplete(rc) : rc);
        }
        if (cliInterrupted() != 0)
            return failed(incomplete(SSPI_FAILURE));
        rc = programSpan(o, rangeAt, want, span, at, at + head);
        if (rc != 0)
            return failed(incomplete(rc));
    }
    resultLine("Image has been downloaded successfully.");
    json->add("download", "Image has been downloaded successfully.");
    if (!o.nv && postValidate(window, at, data, length, json) != CLI_OK)
        return CLI_FAILED;
    diffSummary(skipped, total, length, startNs, json);
    return CLI_OK;
}

// Everything of a -f (copy 1 or 2) download that needs no flash access: the
// region, what it holds now, the file's validation and the user's go-ahead.
int prepareFirmwareRegion(const DlOptions& o, const FileData& fw, const FileData& sbrFile, uint32_t family,
                          const FlashWindow& window, ftbl::Entry* region) {
    if (selectRegion(*o.session, 'f', o.region, fw.size(), region) != CLI_OK)
        return CLI_FAILED;
    if (!o.nv) {
        if (preValidateFirmwareRegion(*region, window, family) != CLI_OK)
            return CLI_FAILED;
        return validateFirmwareFile(o, fw, sbrFile, family);
    }
    if (!o.s && cliConfirm("FW Download") != 0)
        return CLI_FAILED;
    return CLI_OK;
}

int prepareConfigRegion(const DlOptions& o, const FileData& image, const FlashWindow& window,
                        ftbl::Entry* region) {
    if (selectRegion(*o.session, 'c', o.region, image.size(), region) != CLI_OK)
        return CLI_FAILED;
    bool fileValid = true;
    if (!o.nv) {
        std::vector<uint8_t> current(region->size);
        if (!window.read(region->offset, current.data(), region->size, true)) {
            cliError("Unable to perform pre-validation on the current firmware. Upload failed.");
            return CLI_FAILED;
        }
        cliPrintLine("Current Config Region image, ");
        cliPrintLine("%18s : %s", "Config Page",
                     configImageValid(current.data(), region->size) ? "Valid Image"
                                                                    : "Invalid/Validation failed");
        fileValid = configImageValid(image.data(), image.size());
        cliPrintLine("Replace image with, ");
        cliPrintLine("%18s : %s", "Config Image", fileValid ? "Valid Image" : "Invalid / Validation Failed");
        cliPrintLine("%18s : %d", "Image Size", static_cast<int>(image.size()));
    }
    if (o.s && !fileValid)
        return CLI_FAILED;
    if (!o.s && cliConfirm("Config Download") != 0)
        return CLI_FAILED;
    return CLI_OK;
}

int prepareImageRegion(const DlOptions& o, const FileData& image, ftbl::Entry* region) {
    if (selectRegion(*o.session, 'i', o.region, image.size(), region) != CLI_OK)
        return CLI_FAILED;
    if (!o.s && cliConfirm("Image Download") != 0)
        return CLI_FAILED;
    return CLI_OK;
}

// The write of a prepared -f, -c or -i download, with the flash held.
int dlRegion(const DlOptions& o, const ftbl::Entry& region, const FileData& image, const char* jsonName) {
    JsonObject json(jsonName);
    SpiParams p;
    if (!identify(*o.session, o.quad != 0, o.chipSelect, &p))
        return CLI_FAILED;
    const FlashWindow window(*o.session, p);
    if (o.full)
        return writeRegion(o, p, region, image, window, &json);
    return diffDownload(o, p, region.offset, region.size, region.offset, image.data(), image.size(), window,
                        &json);
}

// On the first generation an offset of 0 means the whole flash.
bool packageWithOffset(const DlOptions& o, uint32_t family) {
    return o.o && !(family == TESSEL_FAMILY_ORRIN && o.offset == 0);
}

// The checks and the go-ahead of -p that need no flash access.
int preparePackage(const DlOptions& o, const FileData& image, uint32_t family, const FlashWindow& window) {
    const bool withOffset = packageWithOffset(o, family);
    // The program offset must be word aligned; refused before anything is taken.
    if (withOffset && o.offset % 4 != 0) {
        JsonObject json("download");
        cliError("Invalid flash write buffer offset alignment.");
        json.add("download", "Invalid flash write buffer offset alignment.");
        return CLI_FAILED;
    }
    if (!reachable(window, o.chipSelect, withOffset ? o.offset : 0, image.size())) {
        JsonObject json("download");
        json.add("download", "Invalid file specified. File size is greater than the Flash Size.");
        return CLI_FAILED;
    }
    if (!o.s) {
        if (withOffset) {
            if (o.offset != 0)
                cliPrintLine("Flash data will be erased from offset %08x for %d bytes.", o.offset,
                             static_cast<int>(image.size()));
            else
                cliPrintLine("Flash data will be erased from offset %x for %d bytes.", o.offset,
                             static_cast<int>(image.size()));
        } else {
            cliPrintLine("Flash will be erased completely and image will be downloaded.");
        }
        if (cliConfirm(nullptr) != 0)
            return CLI_FAILED;
    }
    return CLI_OK;
}

int dlCompletePackage(const DlOptions& o, const FileData& image, uint32_t family) {
    JsonObject json("download");
    const bool withOffset = packageWithOffset(o, family);
    SpiParams p;
    if (!identify(*o.session, o.quad != 0, o.chipSelect, &p))
        return CLI_FAILED;
    // The part's size is known only once it is identified, on the held bus.
    if (!bytes::rangeFits(o.offset, image.size(), p.flashInfo.size)) {
        cliError("Invalid file specified. File size (%d) is greater than the Flash Size (%d).",
                 static_cast<int>(image.size()), static_cast<int>(p.flashInfo.size));
        json.add("download", "Invalid file specified. File size is greater than the Flash Size.");
        return CLI_FAILED;
    }
    int erased = 0;
    if (withOffset) {
        if (o.offset != 0)
            cliPrintLine("Erasing the flash memory from offset %08x for %d bytes...", o.offset,
                         static_cast<int>(image.size()));
        else
            cliPrintLine("Erasing the flash memory from offset %x for %d bytes...", o.offset,
                         static_cast<int>(image.size()));
        erased = ssFlashOpErasePartial(*o.session, o.chipSelect, o.offset, image.size());
    } else {
        cliPrintLine("Erasing the complete flash memory...");
        erased = ssFlashOpEraseComplete(*o.session, o.chipSelect);
    }
    if (erased != 0) {
        json.add("download", "Unable to complete the flash device erase operation.");
        return CLI_FAILED;
    }
    cliPrintLine("Flash erase completed. Downloading complete flash image...");
    const uint32_t at = withOffset ? o.offset : 0;
    if (ssFlashOpProgram(*o.session, o.quad != 0, o.chipSelect, image.data(), at, image.size()) != 0) {
        cliError("Unable to complete the flash write operation. Flash write failed.");
        json.add("download", "Unable to complete the flash write operation. Flash write failed.");
        return CLI_FAILED;
    }
    resultLine("Download complete flash successfully done.");
    json.add("download", "Download complete flash successfully done.");
    return CLI_OK;
}

// The IOP restart of the hardware reset: the enable write is checked, the
// trigger may fail silently (the chip restarts under it).
int hardwareReset(const FlashSession& session) {
    const uint32_t two = 2;
    if (TesselSwitchMemoryWrite(session.handle, 0xFFF000F0, &two, 4) != 0)
        return 1;
    TesselSwitchMemoryWrite(session.handle, 0xFFF000F4, &two, 4);
    cliSleepMs(500);
    return 0;
}

// The checks, validation and go-ahead of a recovery download (-f, region 0).
int prepareRecovery(const DlOptions& o, const FileData& fw, const FileData& sbrFile, uint32_t family) {
    const bool orrin2 = family == TESSEL_FAMILY_ORRIN2;
    if (orrin2 && o.sbr) {
        cliError("Invalid option for this device.");
        return CLI_FAILED;
    }
    if (!o.s) {
        cliPrintLine(
            orrin2 ? "This will erase the flash size equivalent of the image size and firmware will be "
                     "forced into recovery mode."
                   : "This will erase the complete flash and firmware will be forced into recovery mode.");
        if (cliConfirm(nullptr) != 0)
            return CLI_FAILED;
    }
    if (!o.nv && validateFirmwareFile(o, fw, sbrFile, family) != CLI_OK)
        return CLI_FAILED;
    return CLI_OK;
}

// Firmware into region 0 (recovery): the firmware restarts from the image.
int dlRecovery(const DlOptions& o, const FileData& fw, const FileData& sbrFile, uint32_t family,
               bool* resetIssued) {
    JsonObject json("download-firmware");
    const bool orrin2 = family == TESSEL_FAMILY_ORRIN2;
    SpiParams p;
    if (!identify(*o.session, o.quad != 0, o.chipSelect, &p))
        return CLI_FAILED;
    const FlashWindow window(*o.session, p);
    uint32_t imageAt = 0;
    if (orrin2) {
        if (ssFlashOpErasePartial(*o.session, o.chipSelect, 0, fw.size()) != 0) {
            cliError("Unable to complete the flash device erase operation.");
            json.add("download", "Unable to complete the flash device erase operation.");
            return CLI_FAILED;
        }
        cliEraseLine();
        cliPrintLine("Flash has been erased successfully.");
    } else {
        if (ssFlashOpEraseComplete(*o.session, o.chipSelect) != 0) {
            cliError("Unable to erase the complete flash.");
            json.add("download", "Unable to erase the complete flash.");
            return CLI_FAILED;
        }
        cliPrintLine("Flash has been erased successfully.");
        if (o.sbr) {
            const int rc = ssFlashOpProgram(*o.session, o.quad != 0, o.chipSelect, sbrFile.data(), 0x400,
                                            sbrFile.size());
            if (rc != 0) {
                cliError("Unable to complete the flash write operation for SBR. Flash write failed (%x).",
                         rc);
                json.add("download",
                         "Unable to complete the flash write operation for SBR. Flash write failed.");
                return CLI_FAILED;
            }
            cliPrintLine("SBR Image has been downloaded successfully.");
        }
        imageAt = 0x80000;
    }
    const int rc = programHeaderLast(o, p, imageAt, fw.data(), fw.size(), window);
    if (rc == kBodyUnreadable || rc == kBodyNotIdentical)
        return bodyReadBackFailed(rc, &json);
    if (rc != 0) {
        cliError("Unable to complete the flash write operation. Flash write failed (%x).", rc);
        json.add("download", "Unable to complete the flash write operation. Flash write failed.");
        return CLI_FAILED;
    }
    json.add("download", "Image has been downloaded successfully.");
    if (!o.nv &&
        postValidate(window, imageAt, fw.data(), fw.size(), &json, headerPageLength(p, fw.size())) != CLI_OK)
        return CLI_FAILED;
    resultLine("Firmware downloaded successfully and performing reset.");
    cliPrintLine("\nNOTE: During the reset and upon successful firmware recovery process, firmware");
    cliPrintLine("      will internally issue another reset to complete the recovery operation.");
    if (o.session->handleType == TESSEL_HANDLE_TYPE_PCI) {
        cliPrintLine("On PCIe interface firmware download, user will have to restart one or more ");
        cliPrintLine("times to see the firmware in operational state.");
    }
    if (!o.s && cliConfirm("Reset") != 0)
        return CLI_FAILED;
    if (hardwareReset(*o.session) != 0) {
        cliError("HW reset issue failed.");
        json.add("reset", "HW reset issue failed.");
        return CLI_FAILED;
    }
    *resetIssued = true;
    resultLine("HW reset issued successfully.");
    json.add("reset", "HW reset issued successfully.");
    return CLI_OK;
}

// The flash table's entry `index`, read through the window, for `erase -r` and
// `ul -r`. A base-mode switch's flash size comes from identifying the part
// into the session. Prints the error and fails when the table cannot be read
// or holds no such entry, in the words of the erase or the upload.
bool regionByIndex(FlashSession& session, uint32_t index, bool upload, ftbl::Entry* out) {
    if (session.switchMode == SWITCH_MODE_BASE)
        ssFlashOpInitialize(session, false, 0, nullptr);
    std::vector<uint8_t> flashTable;
    if (ftbl::readFlashTable(session, &flashTable) != 0) {
        cliError(
            "Unable to retrieve the flash table. May be flash table is corrupted or flash not available.");
        return false;
    }
    if (index >= ftbl::entryCount(flashTable.data())) {
        if (upload)
            cliError("Invalid region index. Flash does not have a specified region %d to upload.",
                     static_cast<int>(index));
        else
            cliError("Invalid region index (%d). Flash does not have a valid region to erase.",
                     static_cast<int>(index));
        return false;
    }
    *out = ftbl::entryAt(flashTable.data(), index);
    return true;
}

} // namespace

const CommandOption g_swFlashDlOptions[] = {
    {"-p", OPT_STRING, "complete flash package: the flash is erased from the offset and the file written"},
    {"-f", OPT_STRING, "firmware image; region 0 (or none) is recovery mode, 1 and 2 the firmware copies"},
    {"-c", OPT_STRING, "configuration page image into Config 1 (region 1, default) or Config 2 (region 2)"},
    {"-i", OPT_STRING, "any image into the flash-table region of the id given by -r (11 is Unit Data)"},
    {"-nv", OPT_FLAG, "no validation before writing and no read-back after it"},
    {"-s", OPT_FLAG, "silent mode, no questions asked"},
    {"-o", OPT_HEX32, "hexadecimal flash offset for -p"},
    {"-cs", OPT_DEC32, "chip select 0 to 4 (default 0)"},
    {"-sbr", OPT_STRING, "SBR file written with a recovery download (first generation)"},
    {"-r", OPT_DEC32, "region selector"},
    {"-quad", OPT_FLAG, "allow quad I/O instructions"},
    {"-full", OPT_FLAG,
     "erase the whole region and write the image anew, not only the erase units that differ"},
    {nullptr, 0, nullptr},
};

int swFlashDlExecute(ArgWord argWord, char** words) {
    const DeviceListEntry* entry = cliSelectedDevice();
    if (entry == nullptr || entry->record == nullptr) {
        cliError("Select valid device. Device is not selected.");
        return CLI_FAILED;
    }
    DlOptions o;
    OptionValues values(g_swFlashDlOptions);
    if (values.parse(argWord, words) != CLI_OK) {
        cliError("Invalid command syntax or unknown argument(s) specified.");
        dlHint();
        return CLI_FAILED;
    }
    o.p = values.seen("-p");
    o.pFile = values.text("-p");
    o.f = values.seen("-f");
    o.fFile = values.text("-f");
    o.c = values.seen("-c");
    o.cFile = values.text("-c");
    o.i = values.seen("-i");
    o.iFile = values.text("-i");
    o.nv = values.seen("-nv");
    o.s = values.seen("-s");
    o.o = values.seen("-o");
    o.offset = values.u32("-o", o.offset);
    o.cs = values.seen("-cs");
    o.chipSelect = values.u32("-cs", o.chipSelect);
    o.sbr = values.seen("-sbr");
    o.sbrFile = values.text("-sbr");
    o.r = values.seen("-r");
    o.region = values.u32("-r", o.region);
    o.quad = values.seen("-quad");
    o.full = values.seen("-full");
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    const int ops = o.p + o.f + o.c + o.i;
    if (ops == 0) {
        cliError("Invalid command. One of '-f' / '-c' / '-i'  / '-p' options must be specified.");
        return CLI_FAILED;
    }
    if (ops > 1) {
        cliError("Invalid command. '-f' / '-c' / '-i'  / '-p' options cannot be combined with each other.");
        return CLI_FAILED;
    }
    const char op = o.p ? 'p' : o.f ? 'f' : o.c ? 'c' : 'i';
    const char* fileName = o.p ? o.pFile : o.f ? o.fFile : o.c ? o.cFile : o.iFile;

    // Everything about the command line and the files is settled before the
    // flash is taken from the firmware.
    if (o.cs && o.chipSelect > 4)
        return refuseDl("'-cs' has an invalid chip select. Chip select value should be between 0 to 4");
    if (o.r && o.region > 99)
        return refuseDl(
            "'-r' has an invalid region value. Region value must be an integer with only two digits");
    if (o.o && o.offset > 0xF8000001u) {
        cliError("'-o' has an invalid offset value. Offset value should be between 0x0 to 0x%08x",
                 0xF8000001u);
        dlHint();
        return CLI_FAILED;
    }
    if (fileName == nullptr || fileName[0] == '\0')
        return refuseDl("Invalid option specified. For download, file name is mandatory.");
    if (op == 'p') {
        if (o.sbr)
            return refuseDl("Invalid command specified. '-sbr' is not supported for complete flash.");
        if (o.r)
            return refuseDl("Invalid command specified. '-r' is not supported for the complete flash.");
        if (o.nv)
            return refuseDl("Invalid command. Invalid '-nv' option specified. There will be no validation "
                            "during the command.");
    }
    if ((op == 'f' || op == 'i') && o.o)
        return refuseDl("Invalid command. '-o' is not supported for this operation.");
    if (op == 'c' && o.o)
        return refuseDl("Invalid command. '-o' is not supported for this operation.");
    if (o.sbr && !(op == 'f' && (!o.r || o.region == 0)))
        return refuseDl("Invalid command specified. '-sbr' is supported only for recovery mode.");
    if (op == 'i' && !o.r)
        return refuseDl("Invalid command. '-r' option is mandatory for the image download.");
    if (op == 'c' && !o.r)
        o.region = 1;

    FileData image;
    FileData sbrFile;
    if (!image.load(fileName))
        return CLI_FAILED;
    if (o.sbr && !sbrFile.load(o.sbrFile))
        return CLI_FAILED;

    // One run at a time on the device, from its first access to its end.
    CliDeviceLock lock;
    if (!lock.acquire(entry))
        return CLI_FAILED;
    FlashSession session = flashSessionOf(entry);
    o.session = &session;

    // The region, the current image, the file's validation and the user's
    // go-ahead, all before the flash is taken: a refusal or a "No" leaves the
    // switch firmware running untouched.
    const uint32_t family = entry->family;
    const bool recovery = op == 'f' && (!o.r || o.region == 0);
    ftbl::Entry region{};
    int rc = CLI_FAILED;
    {
        const FlashWindow window = unheldWindow(session, o.chipSelect);
        switch (op) {
        case 'p':
            rc = preparePackage(o, image, family, window);
            break;
        case 'f':
            rc = recovery ? prepareRecovery(o, image, sbrFile, family)
                          : prepareFirmwareRegion(o, image, sbrFile, family, window, &region);
            break;
        case 'c':
            rc = prepareConfigRegion(o, image, window, &region);
            break;
        default:
            rc = prepareImageRegion(o, image, &region);
            break;
        }
    }
    if (rc != CLI_OK || cliInterrupted() != 0)
        return CLI_FAILED;

    FlashAccessScope hold(session);
    if (!hold.acquired()) {
        cliError("Unable to hold the IOP in reset state.");
        return CLI_FAILED;
    }
    bool resetIssued = false;
    switch (op) {
    case 'p':
        rc = dlCompletePackage(o, image, family);
        break;
    case 'f':
        rc = recovery ? dlRecovery(o, image, sbrFile, family, &resetIssued)
                      : dlRegion(o, region, image, "download-firmware");
        break;
    case 'c':
        rc = dlRegion(o, region, image, "download-configpage");
        break;
    default:
        rc = dlRegion(o, region, image, "download-firmware");
        break;
    }
    if (resetIssued && family == TESSEL_FAMILY_ORRIN2) {
        // The reset restarted the firmware; it owns the flash again.
        hold.forget();
        cliPrintLine("%s",
                     rc == CLI_OK ? "KRV71xxx SPI access released." : "KRV71xxx SPI access release failed.");
        return rc;
    }
    if (hold.release() != 0) {
        cliError("Unable to release the reset state.");
        return CLI_FAILED;
    }
    return rc;
}

// ---------------------------------------------------------------------------
// erase
// ---------------------------------------------------------------------------

const CommandOption g_swFlashEraseOptions[] = {
    {"-f", OPT_FLAG, "the complete flash, or the range of -offset and -size"},
    {"-s", OPT_FLAG, "silent mode, no questions asked"},
    {"-cs", OPT_DEC32, "chip select 0 to 4 (default 0)"},
    {"-r", OPT_DEC32, "the region of that index in the flash table"},
    {"-offset", OPT_HEX32, "hexadecimal start of the range to erase, with -f"},
    {"-size", OPT_HEX32, "hexadecimal length of the range to erase, with -f"},
    {nullptr, 0, nullptr},
};

int swFlashEraseExecute(ArgWord argWord, char** words) {
    const DeviceListEntry* entry = cliSelectedDevice();
    if (entry == nullptr || entry->record == nullptr) {
        cliError("Select valid device. Device is not selected.");
        return CLI_FAILED;
    }
    int f = 0, s = 0, cs = 0, r = 0, off = 0, sz = 0;
    uint32_t chipSelect = 0, index = 0, offset = 0, size = 0;
    OptionValues values(g_swFlashEraseOptions);
    auto refuse = [](const char* text) {
        cliError("%s", text);
        eraseHint();
        return CLI_FAILED;
    };
    if (values.parse(argWord, words) != CLI_OK) {
        cliError("Invalid command syntax or unknown argument(s) specified.");
        eraseHint();
        return CLI_FAILED;
    }
    f = values.seen("-f");
    s = values.seen("-s");
    cs = values.seen("-cs");
    chipSelect = values.u32("-cs", chipSelect);
    r = values.seen("-r");
    index = values.u32("-r", index);
    off = values.seen("-offset");
    offset = values.u32("-offset", offset);
    sz = values.seen("-size");
    size = values.u32("-size", size);
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    if (cs && chipSelect > 4)
        return refuse("'-cs' has an invalid region value. Chip select value should be between 0 to 4");
    if (r && index > 99)
        return refuse("Invalid command. Region value length should be 2 digits.");
    if (f == r)
        return refuse("Invalid command. Must specify either -f or -r");
    if (off != sz)
        return refuse("Invalid command. '-offset' and '-size' must be used together.");
    if (r && off)
        return refuse("Invalid command. Unknown parameters used for '-r'");

    CliDeviceLock lock;
    if (!lock.acquire(entry))
        return CLI_FAILED;
    FlashSession session = flashSessionOf(entry);
    JsonObject json("erase");
    if (f) {
        if (off && !reachable(unheldWindow(session, chipSelect), chipSelect, offset, size)) {
            json.add("erase-stat", "Failed to complete the flash erase.");
            return CLI_FAILED;
        }
        if (!s && cliConfirm("Complete Flash Erase") != 0)
            return CLI_FAILED;
        FlashAccessScope hold(session);
        if (!hold.acquired()) {
            cliError("Unable to hold the IOP in reset state.");
            return CLI_FAILED;
        }
        const int erased = off ? ssFlashOpErasePartial(session, chipSelect, offset, size)
                               : ssFlashOpEraseComplete(session, chipSelect);
        if (hold.release() != 0) {
            cliError("Unable to release from reset state.");
            json.add("erase-stat", "Unable to release from reset state.");
            return CLI_FAILED;
        }
        if (erased != 0) {
            cliError("Failed to complete the flash erase.");
            json.add("erase-stat", "Failed to complete the flash erase.");
            return CLI_FAILED;
        }
        resultLine("Complete flash has been erased successfully.");
        json.add("erase-stat", "Complete flash has been erased successfully.");
        return CLI_OK;
    }

    // A region of the flash table.
    ftbl::Entry e{};
    if (!regionByIndex(session, index, false, &e))
        return CLI_FAILED;
    if (!s && cliConfirm("Erase region") != 0)
        return CLI_FAILED;
    cliDebug("Erasing flash region index = %d, offset = %x, size = %d bytes", static_cast<int>(index),
             e.offset, static_cast<int>(e.size));
    FlashAccessScope hold(session);
    if (!hold.acquired()) {
        cliError("Unable to hold the IOP in reset state.");
        return CLI_FAILED;
    }
    const int erased = ssFlashOpErasePartial(session, chipSelect, e.offset, e.size);
    if (hold.release() != 0) {
        cliError("Unable to release from reset state.");
        json.add("erase-stat", "Unable to release from reset state.");
        return CLI_FAILED;
    }
    if (erased != 0) {
        cliError("Failed in erasing Region = %d, Offset = %x, Size = %d bytes", static_cast<int>(index),
                 e.offset, static_cast<int>(e.size));
        json.add("erase-stat", "Failed in erasing the region.");
        return CLI_FAILED;
    }
    resultLine("Flash region has been erased successfully.");
    json.add("erase-stat", "Flash region has been erased successfully.");
    return CLI_OK;
}

// ---------------------------------------------------------------------------
// ul
// ---------------------------------------------------------------------------

const CommandOption g_swFlashUlOptions[] = {
    {"-f", OPT_FLAG, "the complete flash, or the range of -offset and -size"},
    {"-o", OPT_STRING, "file to save the data into"},
    {"-r", OPT_DEC32, "the region of that index in the flash table"},
    {"-nv", OPT_FLAG, "no validation of the uploaded region"},
    {"-s", OPT_FLAG, "silent mode, no questions asked"},
    {"-offset", OPT_HEX32, "hexadecimal start of the range to upload, with -f"},
    {"-size", OPT_HEX32, "hexadecimal length of the range to upload, with -f"},
    {"-cs", OPT_DEC32, "chip select 0 to 4 (default 0)"},
    {nullptr, 0, nullptr},
};

int swFlashUlExecute(ArgWord argWord, char** words) {
    const DeviceListEntry* entry = cliSelectedDevice();
    if (entry == nullptr || entry->record == nullptr) {
        cliError("Select valid device. Device is not selected.");
        return CLI_FAILED;
    }
    int f = 0, o = 0, r = 0, nv = 0, s = 0, off = 0, sz = 0, cs = 0;
    char* outFile = nullptr;
    uint32_t index = 0, offset = 0, size = 0, chipSelect = 0;
    OptionValues values(g_swFlashUlOptions);
    auto refuse = [](const char* text) {
        cliError("%s", text);
        ulHint();
        return CLI_FAILED;
    };
    if (values.parse(argWord, words) != CLI_OK) {
        cliError("Invalid command syntax or unknown argument(s) specified.");
        ulHint();
        return CLI_FAILED;
    }
    f = values.seen("-f");
    o = values.seen("-o");
    outFile = values.text("-o");
    r = values.seen("-r");
    index = values.u32("-r", index);
    nv = values.seen("-nv");
    s = values.seen("-s");
    off = values.seen("-offset");
    offset = values.u32("-offset", offset);
    sz = values.seen("-size");
    size = values.u32("-size", size);
    cs = values.seen("-cs");
    chipSelect = values.u32("-cs", chipSelect);
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    if (f && r)
        return refuse("Invalid options used. '-f' and '-r' cannot be combined with each other.");
    if (f && off != sz)
        return refuse("Invalid options used. '-offset' and '-size' both must be specified together.");
    if (r && (off || sz))
        return refuse("Invalid options used. '-size' and '-offset' can't be used for Region based upload.");
    if (!o || outFile == nullptr)
        return refuse("Invalid command syntax. '-o' option is mandatory.");
    if (cs && chipSelect > 4)
        return refuse("'-cs' has an invalid region value. Chip select value should be between 0 to 4");
    if (sz && (size == 0 || size > 0x8000000))
        return refuse("Invalid size. Size must require a valid value.");
    if (!f && !r)
        return refuse("Invalid command. Flash/Region option is mandatory.");

    if (f) {
        JsonObject json("upload-flash");
        CliDeviceLock lock;
        if (!lock.acquire(entry))
            return CLI_FAILED;
        FlashSession session = flashSessionOf(entry);
        // A range no part on the chip select can hold is refused before the
        // flash is taken; within the window it is checked against the part.
        if (off && !bytes::rangeFits(offset, size, unheldWindow(session, chipSelect).limit())) {
            cliError("Invalid range. Offset and Size does not fall under the Flash size.");
            return CLI_FAILED;
        }
        FlashAccessScope hold(session);
        if (!hold.acquired()) {
            cliError("Unable to hold the IOP in reset state.");
            return CLI_FAILED;
        }
        SpiParams p;
        if (!identify(session, false, chipSelect, &p))
            return CLI_FAILED;
        const FlashWindow window(session, p);
        if (!s) {
            if (off)
                cliPrintLine("Uploading data from offset '0x%08x', total %d bytes...", offset,
                             static_cast<int>(size));
            else
                cliPrintLine("Complete flash upload (total %d bytes) will take considerable amount of time.",
                             static_cast<int>(p.flashInfo.size));
            if (cliConfirm("Complete Flash Upload") != 0)
                return CLI_FAILED;
        }
        if (!off) {
            offset = 0;
            size = p.flashInfo.size;
        } else if (!bytes::rangeFits(offset, size, p.flashInfo.size)) {
            // A range may end exactly at the end of the flash.
            cliError("Invalid range. Offset and Size does not fall under the Flash size.");
            return CLI_FAILED;
        }
        std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]);
        if (!data) {
            cliError("Unable to allocate complete flash size memory (%d bytes)", static_cast<int>(size));
            return CLI_FAILED;
        }
        if (!window.read(offset, data.get(), size, true)) {
            json.add("upload", "Memory read failed. Flash upload operation aborted.");
            return CLI_FAILED;
        }
        if (!jsonIsActive())
            cliPrintLine("Flash Upload finished. Saving the binary into file.");
        if (cliWriteFile(outFile, data.get(), size) != 0) {
            cliError("Image has been uploaded but unable to save.");
            json.add("upload", "Image has been uploaded but unable to save.");
            return CLI_FAILED;
        }
        resultLine("Binary has been saved successfully into file '%s'", outFile);
        json.add("upload", "Flash upload has been completed successfully.");
        JsonObject file("file-upload");
        char text[512];
        std::snprintf(text, sizeof text, "Binary has been saved successfully into file '%s'.", outFile);
        file.add("file-upload", text);
        if (hold.release() != 0) {
            cliError("Unable to release the reset state.");
            return CLI_FAILED;
        }
        return CLI_OK;
    }

    // A region through the window of the chip select. Identifying the part
    // takes the flash from the firmware (and its release restarts it): one
    // run at a time.
    CliDeviceLock lock;
    if (!lock.acquire(entry))
        return CLI_FAILED;
    JsonObject json("upload-region");
    FlashSession session = flashSessionOf(entry);
    ftbl::Entry e{};
    if (!regionByIndex(session, index, true, &e))
        return CLI_FAILED;
    if (!s && cliConfirm("Upload") != 0)
        return CLI_FAILED;
    cliDebug("Upload flash region index = %d, offset = %x, size = %d bytes", static_cast<int>(index),
             e.offset, static_cast<int>(e.size));
    // The part on the chip select is identified so that the read stays inside
    // it: past its end the window repeats the part (or shows nothing), and
    // those bytes are not the region. Identifying takes the SPI bus from the
    // firmware for the length of the upload.
    FlashAccessScope hold(session);
    if (!hold.acquired()) {
        cliError("Unable to hold the IOP in reset state.");
        return CLI_FAILED;
    }
    SpiParams p{};
    if (!identify(session, false, chipSelect, &p))
        return CLI_FAILED;
    const FlashWindow window(session, p);
    // The entry comes from the device: no buffer for a region the part cannot hold.
    if (!bytes::rangeFits(e.offset, e.size, window.limit())) {
        cliError("Region index %d (offset 0x%x, %d bytes) lies beyond the flash (%d bytes).",
                 static_cast<int>(index), e.offset, static_cast<int>(e.size),
                 static_cast<int>(window.limit()));
        json.add("upload", "Memory read failed. Flash upload operation aborted.");
        cliError("Memory read failed. Flash upload operation aborted.");
        return CLI_FAILED;
    }
    std::vector<uint8_t> data(e.size);
    if (!window.read(e.offset, data.data(), e.size, true)) {
        json.add("upload", "Memory read failed. Flash upload operation aborted.");
        return CLI_FAILED;
    }
    if (hold.release() != 0) {
        cliError("Unable to release the reset state.");
        return CLI_FAILED;
    }
    if (!jsonIsActive())
        cliPrintLine("Flash Upload finished. Saving the binary into file.");
    if (validateRegionImage(e.id, data.data(), e.size, nv != 0, s != 0, entry->family) != CLI_OK)
        return CLI_FAILED;
    if (cliWriteFile(outFile, data.data(), e.size) != 0) {
        cliError("Image has been uploaded but unable to save.");
        json.add("upload", "Image has been uploaded but unable to save.");
        return CLI_FAILED;
    }
    resultLine("Binary has been saved successfully into file '%s'", outFile);
    json.add("upload", "Region has been uploaded successfully.");
    return CLI_OK;
}

// ---------------------------------------------------------------------------
// Help pages
// ---------------------------------------------------------------------------

int swFlashDlHelp() {
    cliPrintLine("dl -p <binary file> [-s] [-o <offset>] [-cs <Chip Select>] [-quad]");
    cliPrintLine("dl -f <binary file> [-r <region>] [-sbr <sbrfile>] [-s] [-nv] [-cs <Chip Select>] [-quad]");
    cliPrintLine("dl -c <binary file> [-r <region>] [-s] [-nv] [-cs <Chip Select>] [-quad]");
    cliPrintLine("dl -i <binary file> -r <region> [-s] [-nv] [-cs <Chip Select>] [-quad]");
    cliPrintLine(
        "   -p    : Complete flash package; the flash is erased (from the offset) and the file written.");
    cliPrintLine(
        "   -f    : Firmware image. Region 0 (or no region) is recovery mode; 1 and 2 are the firmware "
        "copies.");
    cliPrintLine(
        "   -c    : Configuration page image into Config 1 (region 1, default) or Config 2 (region 2).");
    cliPrintLine("   -i    : Any image into the flash-table region with that id (11 means Unit Data).");
    cliPrintLine("   -r    : Region selector.");
    cliPrintLine("   -sbr  : SBR file written with a recovery download (first generation).");
    cliPrintLine("   -o    : Hexadecimal flash offset for '-p'.");
    cliPrintLine("   -cs   : Chip select 0 to 4 (default 0).");
    cliPrintLine("   -nv   : No validation before writing and no read-back after it.");
    cliPrintLine("   -s    : Silent; no questions asked.");
    cliPrintLine("   -quad : Allow quad I/O instructions.");
    cliPrintLine("   -full : With '-f', '-c' or '-i' and a region: erase the whole region and write the image");
    cliPrintLine("           anew. Without it only the erase units that differ from the image are written.");
    return 0;
}

int swFlashUlHelp() {
    cliPrintLine("ul -f -o <binary file> [-offset <offset> -size <size>] [-s] [-cs <Chip Select>]");
    cliPrintLine("ul -r <region index> -o <binary file> [-s] [-nv] [-cs <Chip Select>]");
    cliPrintLine(
        "   -f      : The complete flash, or the range given by '-offset' and '-size' (hexadecimal).");
    cliPrintLine("   -r      : The region of that index in the flash table.");
    cliPrintLine("   -o      : File to save the data into.");
    cliPrintLine("   -nv     : No validation of the uploaded region.");
    cliPrintLine("   -s      : Silent; no questions asked.");
    cliPrintLine("   -cs     : Chip select 0 to 4 (default 0).");
    return 0;
}

int swFlashEraseHelp() {
    cliPrintLine("erase -f [-s] [-cs <Chip Select>]");
    cliPrintLine("erase -f -offset <offset> -size <size> [-s] [-cs <Chip Select>]");
    cliPrintLine("erase -r <region index> [-s] [-cs <Chip Select>]");
    cliPrintLine(
        "   -f      : The complete flash, or the range given by '-offset' and '-size' (hexadecimal).");
    cliPrintLine("   -r      : The region of that index in the flash table.");
    cliPrintLine("   -s      : Silent; no questions asked.");
    cliPrintLine("   -cs     : Chip select 0 to 4 (default 0).");
    return 0;
}
