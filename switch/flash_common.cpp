// Pieces shared by the flash commands of a switch (flash_common.h).
#include "switch/flash_common.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cli/command.h"
#include "cli/device.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/util.h"
#include "switch/flash/flash_table.h"
#include "switch/flash/spi_engine.h"
#include "switch/image/fw_image.h"
#include "switch/image/sbr_image.h"
#include "tessel/bytes.h"
#include "tessel/tessel.h"

namespace swflash {

namespace {

constexpr uint32_t kReadChunk = 128;
// The progress line is redrawn once per this many bytes (and at the end).
constexpr uint32_t kProgressStep = 64 * 1024;

// Window layout: chip select 0 has a fixed window of kWindowCs0Size bytes at kWindowCs0, and chip
// selects from 1 up follow each other from kWindowCsN, one family-dependent unit apiece.
constexpr uint32_t kWindowCs0 = 0x10000000;
constexpr uint32_t kWindowCs0Size = 0x8000000;
constexpr uint32_t kWindowCsN = 0x18000000;

} // namespace

// Copies the reader's buffer into the vector and frees it with delete[]; when the read fails,
// bytes_ keeps whatever it held before and nothing is freed.
bool FileData::load(const char* name) {
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    if (cliReadFile(name, &buffer, &length) != 0)
        return false;
    bytes_.assign(buffer, buffer + length);
    delete[] buffer;
    return true;
}

JsonObject::JsonObject(const char* name) {
    jsonInitObject(name, name, &node_);
}

JsonObject::~JsonObject() {
    JsonNode* collections = jsonCollections();
    // The node joins the document only if add was called and a collection node exists; it is
    // released either way.
    if (used_ && collections != nullptr)
        jsonAppend(collections, &node_);
    jsonRelease(&node_);
}

void JsonObject::add(const char* key, const char* text) {
    jsonAddKeyString(&node_, key, key, text);
    used_ = true;
}

FlashWindow::FlashWindow(const FlashSession& s, const SpiParams& p)
    : device_(s.handle), base_(p.windowBase), limit_(p.windowSize) {
    // A size of 0 means the part's size is unknown, so the window's own size stays the bound.
    if (p.flashInfo.size != 0)
        limit_ = std::min<uint64_t>(limit_, p.flashInfo.size);
}

FlashWindow::FlashWindow(const FlashSession& s, uint32_t cs) : device_(s.handle) {
    // Example: chip select 2 outside the ORRIN2 family gets base 0x18000000 + 0x2000000 =
    // 0x1A000000 and limit 0x2000000, cut to the part's size once the session has identified it.
    const uint32_t unit = s.family == TESSEL_FAMILY_ORRIN2 ? 0x4000000 : 0x2000000;
    const uint32_t flashSize = cs < kFlashChipSelects && s.identified[cs] ? s.part[cs].flashInfo.size : 0;
    if (cs == 0) {
        base_ = kWindowCs0;
        limit_ = kWindowCs0Size;
    } else {
        base_ = kWindowCsN + (cs - 1) * unit;
        limit_ = unit;
    }
    if (flashSize != 0)
        limit_ = std::min<uint64_t>(limit_, flashSize);
}

bool FlashWindow::read(uint64_t offset, uint8_t* buffer, uint32_t length, bool progress,
                       const char* label) const {
    if (length == 0)
        return true;
    // Whole words of the window cover the range.
    const uint64_t first = offset & ~uint64_t(3);
    // Example: offset 5 and length 10 give first 4 and end 16, so 12 bytes are read and bytes
    // 1..10 of that range land in buffer.
    const uint64_t end = (offset + length + 3) & ~uint64_t(3);
    if (device_ == nullptr || !bytes::rangeFits(first, end - first, limit_)) {
        cliError("Memory read failed. Flash upload operation aborted.");
        return false;
    }
    const bool show = progress && !jsonIsActive();
    uint8_t chunk[kReadChunk];
    uint64_t at = first;
    uint32_t done = 0;
    uint32_t shown = 0;
    CliProgress meter(length);
    if (show)
        cliPrintLine(" ");
    while (at < end) {
        // A stop signal ends the read between two chunks.
        if (cliInterrupted() != 0) {
            if (show)
                cliPrint("\n");
            return false;
        }
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kReadChunk, end - at));
        if (TesselSwitchMemoryRead(device_, static_cast<uint32_t>(base_ + at), chunk, n) != 0) {
            if (show)
                cliPrint("\n");
            cliError("Memory read failed. Flash upload operation aborted.");
            return false;
        }
        // The part of the chunk inside the asked range.
        const uint64_t from = std::max<uint64_t>(at, offset);
        const uint64_t to = std::min<uint64_t>(at + n, offset + length);
        std::memcpy(buffer + (from - offset), chunk + (from - at), to - from);
        done = static_cast<uint32_t>(to - offset);
        at += n;
        // The line is redrawn once done has grown by kProgressStep since the last drawing, or on
        // the last chunk, and only when the meter agrees.
        if (show && (done - shown >= kProgressStep || at >= end) && meter.due(done)) {
            cliEraseLine();
            cliPrintLine("%s %u of %u bytes...%s", label, done, length, meter.text(done, false).c_str());
            shown = done;
        }
    }
    return true;
}

void resultLine(const char* fmt, ...) {
    if (jsonIsActive())
        return;
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    cliPrintLine("%s", text);
}

bool configImageValid(const uint8_t* image, uint32_t length) {
    if (image == nullptr || length < 8)
        return false;
    if (cliIsErased(image, 8))
        return false;
    // Byte 3 holds the offset of the first page, which must lie inside the image; unlike a later
    // page, a first page past the end is an error.
    uint64_t page = image[3];
    if (page + 1 > length)
        return false;
    // Each page has an 8-bit sum at byte 1 and a little-endian length l at bytes 4..5, summed over
    // l bytes from byte 4: a page at 8 with l 6 sums bytes 12..17, and the next page starts at 18.
    for (unsigned pages = 0; pages < 4096; ++pages) {
        // A page offset at the end of the image or an erased 0xFF start byte ends the chain as
        // valid.
        if (page >= length || image[page] == 0xFF)
            return true;
        if (page + 6 > length)
            return false;
        const uint8_t sum = image[page + 1];
        const uint32_t l = bytes::le16(image + page + 4);
        if (!bytes::rangeFits(page + 4, l, length))
            return false;
        if (cliSum8(image + page + 4, l) != sum)
            return false;
        const uint64_t next = page + 4 + l;
        // The next page's checksum byte beyond the image ends the walk.
        if (next + 1 >= length)
            return true;
        if (next <= page)
            return false;
        page = next;
    }
    return false;
}

int validateRegionImage(uint32_t id, const uint8_t* data, uint32_t length, bool noValidation, bool silent,
                        uint32_t family) {
    // Without validation a silent call goes on at once; otherwise the user is asked to confirm the
    // completed upload.
    if (noValidation) {
        if (silent)
            return CLI_OK;
        cliPrintLine("Flash upload has been completed successfully.");
        return cliConfirm(nullptr) == 0 ? CLI_OK : CLI_FAILED;
    }
    int valid = -1;
    // The bytes are uploaded whatever they hold: an invalid image is reported,
    // and the validators' reasons are warnings, not errors.
    CliErrorsAsWarnings warnings;
    // Ids 0 and 1 go to the SBR validator, 2 and 3 to the firmware validator, 4 and 5 to the
    // page-chain check; other ids keep -1 and are reported as ignored.
    if (id == 0 || id == 1)
        valid = imgcheck::report(sbr::sbrValidateRegionImage(data, length, family), g_out) == 0;
    else if (id == 2 || id == 3)
        valid = imgcheck::report(fwimg::orriniFwImgValidate(data, length, family), g_out) == 0;
    else if (id == 4 || id == 5)
        valid = configImageValid(data, length);
    cliPrintLine("Image validation,");
    if (valid < 0) {
        cliPrintLine("%18s : %s", ftbl::regionName(id), "Ignored");
        cliPrintLine("Image validation skipped as there is no validation can be done for this region.");
    } else {
        cliPrintLine("%18s : %s", ftbl::regionName(id), valid ? "Valid Image" : "Failed/Invalid image");
    }
    // A silent call goes on whatever the verdict; otherwise a declined Save Region question
    // abandons the command.
    if (!silent && cliConfirm("Save Region") != 0)
        return CLI_FAILED;
    return CLI_OK;
}

} // namespace swflash
