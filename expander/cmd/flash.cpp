// Expander dl, ul and erase.
#include "expander/cmd/flash.h"

#include <cstring>
#include <string>
#include <vector>

#include "cli/device.h"
#include "cli/device_lock.h"
#include "cli/output.h"
#include "cli/util.h"
#include "expander/cmd/device_reset.h"
#include "fwsvc/cmd_util.h"
#include "fwsvc/image/image.h"
#include "fwsvc/proto/buffer.h"
#include "switch/image/verdict.h"
#include "tessel/bytes.h"
#include "xmltools/xmltools.h"

namespace excmd {

// Ends with a null row; parseDl matches each word against these rows through cliOptionIs.
const CommandOption kDlOptions[] = {
    {"-f", OPT_STRING, "firmware image file"},
    {"-m", OPT_STRING, "manufacturing data file (binary, or XML converted with -xsd)"},
    {"-i", OPT_STRING, "any file, into the buffer of -b"},
    {"-b", OPT_HEX32, "hexadecimal buffer id for -i"},
    {"-s", OPT_FLAG, "silent mode, no questions asked"},
    {"-nv", OPT_FLAG, "no validation"},
    {"-nr", OPT_FLAG, "no reset after the download"},
    {"-wd", OPT_FLAG, "watchdog (soft) reset instead of a hard reset after the download"},
    {"-xsd", OPT_STRING, "schema that converts XML manufacturing data"},
    {nullptr, 0, nullptr},
};
// One array: ul's table has -b and -o in front of the rows it shares with erase.
const CommandOption kUlOptions[] = {
    {"-b", OPT_HEX32, "the buffer of this hexadecimal id"},
    {"-o", OPT_STRING, "file to save the data into"},
    {"-r", OPT_DEC32, "the flash-table region of this index"},
    {"-s", OPT_FLAG, "silent mode, no questions asked"},
    {"-nv", OPT_FLAG, "no validation of the region"},
    {nullptr, 0, nullptr},
};
// erase's table is the tail of kUlOptions from -r on, so erase knows -r, -s and -nv but not -b or
// -o; moving rows in kUlOptions changes erase's options.
const CommandOption* const kEraseOptions = kUlOptions + 2;

namespace {

// Region indices 0 to 63; larger ones are refused by ul and erase before any device access.
constexpr unsigned kMaxRegionIndex = 64;
// Waited after every successful download step, before the read-back of post validation.
constexpr uint32_t kPostValidationPauseMs = 5000;
constexpr uint32_t kProbeLength = 256;

// Both the list entry and its handle are needed, since later calls use both.
bool selected(const char* message = "Select valid device. Device is not selected.") {
    if (cliSelectedDevice() != nullptr && cliSelectedHandle() != nullptr)
        return true;
    cliError("%s", message);
    return false;
}

bool isTolvan() {
    DeviceListEntry* e = cliSelectedDevice();
    return e != nullptr && e->family == TESSEL_FAMILY_TOLVAN;
}

bool endsWith(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Firmware validator of the selected device's family; its messages only on request.
int validateFirmware(const uint8_t* image, uint32_t length, bool tolvan, bool quiet) {
    const imgcheck::Verdict verdict =
        tolvan ? eximage::tolvaniFwImgValidate(image, length) : eximage::vskiFwImgValidate(image, length);
    if (!quiet)
        return imgcheck::report(verdict, g_out);
    // The verdict is reported while q is alive, so quiet changes only what is printed, not the
    // result.
    QuietErrors q;
    return imgcheck::report(verdict, g_out);
}

// Version of an image buffer's header (vendor read of 256 bytes at offset 0):
// true when the read succeeded; *version the word at 36.
bool probeVersion(uint8_t buffer, uint32_t* version) {
    // Zeroed, so the version word reads 0 if the read fills less than the whole buffer.
    uint8_t header[kProbeLength] = {};
    if (TesselBufferRead(cliSelectedHandle(), TESSEL_BUFFER_MODE_VENDOR, buffer, 0, header, kProbeLength) !=
        TESSEL_STATUS_SUCCESS)
        return false;
    *version = bytes::le32(header + eximage::kOffsetVersion);
    return true;
}

struct DlOptions {
    // Points at the option word itself; its second character selects the operation: 'f' firmware,
    // 'm' manufacturing data, 'i' buffer.
    const char* op = nullptr; // "-f", "-m", "-i"
    const char* file = nullptr;
    bool haveBuffer = false;
    uint8_t buffer = 0;
    bool silent = false, noValidation = false, noReset = false, watchdog = false;
    const char* xsd = nullptr;
};

// Parses the dl words; 0 or the syntax result after its messages.
int parseDl(uint32_t count, char** words, DlOptions* o) {
    // Slots 0 to 2 are -f, -m and -i, 3 is -b, 4 is -xsd and 5 to 8 are the flags; a slot seen
    // twice is a syntax error.
    bool seen[9] = {};
    auto once = [&](unsigned slot, const char* word) {
        if (seen[slot]) {
            char m[128];
            snprintf(m, sizeof m, "Invalid command. '%s' option is specified multiple times.", word);
            syntaxError("dl", m);
            return false;
        }
        seen[slot] = true;
        return true;
    };
    for (uint32_t i = 1; i < count; ++i) {
        const char* w = words[i];
        const char* next = i + 1 < count ? words[i + 1] : nullptr;
        if (cliOptionIs(kDlOptions, w, "-f") || cliOptionIs(kDlOptions, w, "-m") ||
            cliOptionIs(kDlOptions, w, "-i")) {
            unsigned slot = w[1] == 'f' ? 0 : (w[1] == 'm' ? 1 : 2);
            if (!once(slot, w))
                return CLI_SYNTAX;
            // A second, different operation option is refused here; the same one twice was already
            // caught by once.
            if (o->op != nullptr) {
                syntaxError(
                    "dl", "Invalid command. '-f' / '-m' / '-i' options cannot be combined with each other.");
                return CLI_SYNTAX;
            }
            // A following word that starts with '-' is taken as the next option, so a file name
            // beginning with '-' is refused.
            if (next == nullptr || next[0] == '-') {
                char m[128];
                snprintf(m, sizeof m, "Invalid command. Option '%s' must require a file name.", w);
                syntaxError("dl", m);
                return CLI_SYNTAX;
            }
            o->op = w;
            o->file = next;
            // Skips the file name, which was consumed as the option's value.
            ++i;
        } else if (cliOptionIs(kDlOptions, w, "-b")) {
            if (!once(3, w))
                return CLI_SYNTAX;
            if (next == nullptr || next[0] == '-') {
                syntaxError("dl", "'-b' should have a valid buffer ID. Invalid command specified.");
                return CLI_SYNTAX;
            }
            if (!parseBufferId(next, &o->buffer)) {
                syntaxError("dl",
                            "'-b' has an invalid buffer ID value. Buffer ID value must be an Hex value with "
                            "only two digits");
                return CLI_SYNTAX;
            }
            o->haveBuffer = true;
            ++i;
        } else if (cliOptionIs(kDlOptions, w, "-xsd")) {
            if (!once(4, w))
                return CLI_SYNTAX;
            if (next == nullptr || next[0] == '-') {
                syntaxError("dl", "'-xsd' should have a valid file name. Invalid command specified.");
                return CLI_SYNTAX;
            }
            o->xsd = next;
            ++i;
        } else if (cliOptionIs(kDlOptions, w, "-s") || cliOptionIs(kDlOptions, w, "-nv") ||
                   cliOptionIs(kDlOptions, w, "-nr") || cliOptionIs(kDlOptions, w, "-wd")) {
            // The flag's name selects both its slot and, below, the field it sets.
            unsigned slot = cliOptionIs(kDlOptions, w, "-s")    ? 5
                            : cliOptionIs(kDlOptions, w, "-nv") ? 6
                            : cliOptionIs(kDlOptions, w, "-nr") ? 7
                                                                : 8;
            if (!once(slot, w))
                return CLI_SYNTAX;
            bool* flag = slot == 5   ? &o->silent
                         : slot == 6 ? &o->noValidation
                         : slot == 7 ? &o->noReset
                                     : &o->watchdog;
            *flag = true;
        } else {
            char m[160];
            snprintf(m, sizeof m, "Unknown '%.100s' command line option specified.", w);
            syntaxError("dl", m);
            // Passed on after the syntax message, so the shell can react to the refused word.
            cliOptionRefused(w);
            return CLI_SYNTAX;
        }
    }
    // Consistency, in this order.
    const char* refusal = nullptr;
    const bool fm = o->op != nullptr && (o->op[1] == 'f' || o->op[1] == 'm');
    const bool mi = o->op != nullptr && (o->op[1] == 'm' || o->op[1] == 'i');
    // The checks run in order and only the first failure is reported: "dl -i x.bin -nv" lacks -b
    // and gets the buffer message, not the -nv one.
    if (o->op == nullptr && o->file == nullptr && !o->haveBuffer && o->xsd == nullptr)
        refusal = "Invalid operation. There is no operation command specified.";
    else if (o->op == nullptr)
        refusal = "Invalid operation. There is no operation command specified.";
    else if (o->file == nullptr)
        refusal = "Invalid option specified. For download, file name is mandatory.";
    else if (o->op[1] == 'i' && !o->haveBuffer)
        refusal = "Invalid option specified. Buffer ID is not specified.";
    else if (fm && o->haveBuffer)
        refusal = "Invalid option specified. Buffer ID is not supported for '-f' or '-m' option.";
    else if (o->noValidation && mi)
        refusal = "Invalid option specified. Option '-nv' is not supported for '-m' or '-i' options.";
    else if (o->watchdog && mi)
        refusal = "Invalid option specified. Option '-wd' is not supported for '-m' or '-i' options.";
    else if (o->watchdog && o->noReset)
        refusal = "Invalid option specified. Option '-nr' and '-wd' can not be combined together.";
    else if (o->xsd != nullptr && !endsWith(o->file, ".xml"))
        refusal = "Xsd file must be provided with an Xml file";
    if (refusal != nullptr) {
        syntaxError("dl", refusal);
        return CLI_SYNTAX;
    }
    return 0;
}

int loadImage(const DlOptions& o, std::vector<uint8_t>* image) {
    // Only -m with a name ending in .xml is converted; -f, -i and binary -m files are read as they
    // are.
    if (o.op[1] == 'm' && endsWith(o.file, ".xml")) {
        bool sbr = false;
        if (xmltoolsXmlToImage(o.file, o.xsd, image, &sbr) != 0 || image->empty()) {
            cliError("Failed to create the binary output.");
            return 1;
        }
        return 0;
    }
    uint8_t* data = nullptr;
    uint32_t length = 0;
    // cliReadFile prints its own errors; its new[] buffer is copied into the vector and freed
    // here.
    if (cliReadFile(o.file, &data, &length) != 0)
        return 1;
    image->assign(data, data + length);
    delete[] data;
    return 0;
}

// What became of the reset after a download.
enum class ResetOutcome { Skipped, Issued, NotIssued, Lost };

// The common step: confirm, write, and (unless -nr) reset.
int commonDownload(const DlOptions& o, uint8_t buffer, const std::vector<uint8_t>& image, ResetOutcome* reset,
                   JsonResult& json) {
    *reset = ResetOutcome::Skipped;
    // Declining the download confirmation returns 1, so the caller reports a failure and nothing
    // is written.
    if (!o.silent && cliConfirm("Download") != 0)
        return 1;
    cliPrintLine(" - Downloading the image...");
    if (exproto::writeRegion(cliSelectedDevice(), buffer, image.data(), uint32_t(image.size())) != 0) {
        cliError("Error downloading image.");
        return 1;
    }
    cliPrintLine(" - Image has been sent to firmware.");
    json.add("sent", std::string("yes"));
    // -nr returns success with the reset Skipped, so the image stays pending.
    if (o.noReset)
        return 0;
    // A declined reset leaves the image pending, as -nr does.
    if (!o.silent && cliConfirm("Reset") != 0)
        return 0;
    // resetExpander returns 0, 1 or 15: 0 becomes Issued, 1 NotIssued, and any other value Lost.
    int rc = resetExpander(o.watchdog ? ResetKind::Watchdog : ResetKind::Hard, ResetVoice::Download);
    *reset = rc == 0 ? ResetOutcome::Issued : rc == 1 ? ResetOutcome::NotIssued : ResetOutcome::Lost;
    json.add("reset", std::string(rc == 0 ? "issued" : rc == 1 ? "failed" : "device-not-found"));
    const CliShellServices* shell = cliShellServices();
    // When the device did not come back and the shell runs in mode 1, the fresh device list is
    // shown.
    if (rc == 15 && shell != nullptr && shell->runMode() == 1)
        shell->printDeviceList();
    // Even a failed reset returns 0, since the image was sent; the caller reads *reset to choose
    // which image to read back.
    return 0;
}

// Reads `buffer` back and compares it with `expected` over `length` bytes.
// 0 identical; 1 after its message.
int compareBack(uint8_t buffer, const uint8_t* expected, uint32_t length, bool lengthsAgree,
                JsonResult& json) {
    cliPrintLine(" - Post validating image by uploading back.");
    std::vector<uint8_t> back;
    if (cliSelectedHandle() == nullptr || exproto::readRegion(cliSelectedDevice(), buffer, &back) != 0) {
        cliError("Post validation failed. Unable to upload the image.");
        json.add("post-validation", std::string("unreadable"));
        return 1;
    }
    // A size mismatch fails at once, as does a read-back shorter than length; extra read-back
    // bytes after length are not compared.
    if (!lengthsAgree || back.size() < length || memcmp(back.data(), expected, length) != 0) {
        cliError("Post validation failed. Image is not identical.");
        json.add("post-validation", std::string("different"));
        return 1;
    }
    cliPrintLine(" - Post validation of the image is successful.");
    json.add("post-validation", std::string("identical"));
    return 0;
}

// The Tolvan ECC state of the platform and the ECC form of an image.
struct EccView {
    // Whether the platform flashes with ECC, as exproto::tolvanEccFlash reports it.
    bool platform = false;
    // Whether eccPlainForm recognised the image as ECC form; plain then holds its payload.
    bool image = false;
    std::vector<uint8_t> plain;
};

EccView eccView(const std::vector<uint8_t>& image) {
    EccView v;
    // Other families leave both flags false, so eccMixed never refuses them.
    if (!isTolvan())
        return v;
    v.platform = exproto::tolvanEccFlash(cliSelectedDevice());
    v.image = eximage::eccPlainForm(image.data(), uint32_t(image.size()), &v.plain);
    return v;
}

bool eccMixed(const EccView& v) {
    // Matching forms pass; a mismatch names which side is ECC and refuses the download.
    if (v.image == v.platform)
        return false;
    cliError("%s and %s can not be mixed", v.image ? "ECC Image" : "Non-ECC Image",
             v.platform ? "ECC Platform" : "Non-ECC Platform");
    return true;
}

int firmwareDownload(const DlOptions& o, const std::vector<uint8_t>& image, JsonResult& json) {
    const bool tolvan = isTolvan();
    // The image the device runs now.
    uint32_t v1 = 0, v0 = 0;
    // The active image is probed first, and the bootloader only when the active version word is
    // unreadable, 0 or 0xFFFFFFFF.
    bool ok1 = probeVersion(exproto::kActiveImage, &v1);
    bool valid1 = ok1 && v1 != 0 && v1 != 0xFFFFFFFF;
    bool ok0 = !valid1 && probeVersion(exproto::kBootloader, &v0);
    bool valid0 = ok0 && v0 != 0 && v0 != 0xFFFFFFFF;
    // A valid active image gives the active image; else a valid bootloader gives the bootloader;
    // else a readable bootloader with version 0xFFFFFFFF gives the active image; otherwise the
    // download slot is read.
    uint8_t current = valid1                      ? exproto::kActiveImage
                      : valid0                    ? exproto::kBootloader
                      : (ok0 && v0 == 0xFFFFFFFF) ? exproto::kActiveImage
                                                  : exproto::kDownloadSlot;
    std::vector<uint8_t> region;
    {
        QuietErrors q;
        // Read errors are silenced; a failure sets current to 0xFF, which the next check reports
        // with one message.
        if (exproto::readRegion(cliSelectedDevice(), current, &region) != 0)
            region.clear(), current = 0xFF;
    }
    if (current == 0xFF) {
        cliError("Failed to get the region information.");
        return 1;
    }
    EccView ecc = eccView(image);
    uint64_t usable = region.size();
    // On an ECC platform the image may be twice the region read back: a 512 KiB region accepts a 1
    // MiB image.
    if (ecc.platform)
        usable *= 2;
    if (image.size() > usable) {
        cliError("Specified image size '%d' is greater than the actual region size '%d'", int(image.size()),
                 int(usable));
        return 1;
    }
    cliPrintLine("Current Flash image, ");
    {
        std::vector<uint8_t> plainCurrent;
        const std::vector<uint8_t>* shown = &region;
        // The current image is shown in plain form when it decodes from ECC; its validation is
        // quiet, so an invalid one prints a single line.
        if (ecc.platform && eximage::eccPlainForm(region.data(), uint32_t(region.size()), &plainCurrent))
            shown = &plainCurrent;
        if (validateFirmware(shown->data(), uint32_t(shown->size()), tolvan, true) == 0)
            imgcheck::report(eximage::imageDetails(shown->data(), uint32_t(shown->size())), g_out);
        else
            cliPrintLine("%18s : %s", "FW Image", "Invalid/Validation failed");
    }
    // -nv also skips the check that the image's and the platform's ECC forms match.
    if (tolvan && !o.noValidation && eccMixed(ecc))
        return 1;
    // Validation and the read-back comparison use the payload when the file is in ECC form,
    // otherwise the file itself.
    const std::vector<uint8_t>& plain = ecc.image ? ecc.plain : image;
    if (!o.noValidation) {
        cliPrintLine("Replace firmware details, ");
        if (validateFirmware(plain.data(), uint32_t(plain.size()), tolvan, false) == 0) {
            imgcheck::report(eximage::imageDetails(plain.data(), uint32_t(plain.size())), g_out);
            json.add("validation", std::string("valid"));
        } else {
            cliError("Firmware validation failed.");
            json.add("validation", std::string("invalid"));
            // An invalid image stops here only in silent mode; otherwise the download confirmation
            // lets the user go on.
            if (o.silent)
                return 1;
        }
    }
    ResetOutcome reset = ResetOutcome::Skipped;
    if (commonDownload(o, exproto::kDownloadSlot, image, &reset, json) != 0) {
        // Post validation only happens after a completed download step, so it is reported as
        // skipped.
        if (!o.noValidation)
            cliPrintLine("Post validation has been ignored.");
        return 1;
    }
    TesselSleepMs(kPostValidationPauseMs);
    if (o.noValidation) {
        cliPrintLine(
            "Image has been downloaded successfully. Restart the system to make the fresh image active.");
        return 0;
    }
    // Without a reset (-nr, declined, or not issued) the image is still pending.
    const uint8_t back = reset == ResetOutcome::Issued || reset == ResetOutcome::Lost
                             ? exproto::kActiveImage
                             : exproto::kPendingImage;
    uint64_t length = image.size();
    bool agree = true;
    // An ECC file is compared over half its size, e.g. 2,097,152 bytes give 1,048,576.
    if (ecc.image) {
        length = image.size() / 2;
    } else if (tolvan) {
        // The size the header states, bounded by the file and the read-back.
        uint32_t stated =
            image.size() >= eximage::kHeaderSize ? bytes::le32(image.data() + eximage::kOffsetSize) : 0;
        agree = stated <= image.size();
        length = agree ? stated : image.size();
    }
    if (compareBack(back, plain.data(), uint32_t(length), agree, json) != 0)
        return 1;
    cliPrintLine(
        "Image has been downloaded successfully. Restart the system to make the fresh image active.");
    return 0;
}

int manufacturingDownload(const DlOptions& o, const std::vector<uint8_t>& image, JsonResult& json) {
    std::vector<uint8_t> region;
    bool readable = false;
    {
        QuietErrors q;
        readable = exproto::readRegion(cliSelectedDevice(), exproto::kManufacturing, &region) == 0;
    }
    // An unreadable or empty manufacturing region is refused before any confirmation is asked.
    if (!readable || region.empty()) {
        cliError("Region id is not supported by firmware or not available to perform any operation.");
        return 1;
    }
    if (image.size() > region.size()) {
        cliError("Specified image size '%d' is greater than the actual region size '%d'", int(image.size()),
                 int(region.size()));
        return 1;
    }
    ResetOutcome reset = ResetOutcome::Skipped;
    // Manufacturing data gets no post validation; the pause and read-back are firmware's only.
    if (commonDownload(o, exproto::kManufacturing, image, &reset, json) != 0)
        return 1;
    cliPrintLine("Image has been downloaded successfully.");
    return 0;
}

int bufferDownload(const DlOptions& o, const std::vector<uint8_t>& image, JsonResult& json) {
    std::vector<uint8_t> region;
    bool readable = false;
    {
        QuietErrors q;
        readable = exproto::readRegion(cliSelectedDevice(), o.buffer, &region) == 0;
    }
    // The buffer is read only to learn that it exists and how large it is.
    if (!readable) {
        cliError("Invalid Buffer id specified. Buffer id is not supported by firmware.");
        return 1;
    }
    EccView ecc = eccView(image);
    uint64_t usable = region.size() * (ecc.platform ? 2ull : 1ull);
    if (image.size() > usable) {
        cliError("Specified image size '%d' is greater than the actual region size '%d'", int(image.size()),
                 int(usable));
        return 1;
    }
    // The ECC form is always checked for Tolvan here, since parseDl already refuses -nv with -i.
    if (isTolvan() && eccMixed(ecc))
        return 1;
    ResetOutcome reset = ResetOutcome::Skipped;
    if (commonDownload(o, o.buffer, image, &reset, json) != 0)
        return 1;
    // The file is compared exactly as written, over its whole size, whatever became of the reset.
    if (compareBack(o.buffer, image.data(), uint32_t(image.size()), true, json) != 0)
        return 1;
    cliPrintLine("Image has been downloaded successfully.");
    return 0;
}

// Validation of an uploaded region by its index: 0 valid, 1 invalid, 2 ignored.
int validateByRegion(unsigned index, const std::vector<uint8_t>& data, bool tolvanValidator,
                     JsonResult& json) {
    int verdict = 2;
    // Indices 0 to 2 use the firmware validator, 3 to 5 the configuration validator, and every
    // other index is ignored.
    if (index <= 2)
        verdict = validateFirmware(data.data(), uint32_t(data.size()), tolvanValidator, true);
    else if (index <= 5) {
        QuietErrors q;
        verdict = eximage::configRegionValidate(data.data(), uint32_t(data.size()));
    }
    const char* text = verdict == 0 ? "Valid Image" : verdict == 1 ? "Failed/Invalid image" : "Ignored";
    cliPrintLine("%18s : %s", eximage::regionName(index), text);
    if (verdict == 2)
        cliPrintLine("Image validation skipped as there is no validation can be done for this region.");
    json.add("validation", std::string(verdict == 0 ? "valid" : verdict == 1 ? "invalid" : "ignored"));
    return verdict;
}

// Options of ul and erase: -r, -b, -o with values; -s, -nv flags.
struct UlOptions {
    bool haveRegion = false, haveBuffer = false;
    uint32_t region = 0;
    uint8_t buffer = 0;
    const char* output = nullptr;
    bool silent = false, noValidation = false;
};

int parseUl(const char* command, uint32_t count, char** words, bool erase, UlOptions* o) {
    const CommandOption* table = erase ? kEraseOptions : kUlOptions;
    // Slots 0 to 4 are -r, -b, -o, -s and -nv; with erase's table, -b and -o are not found and
    // count as unknown.
    bool seen[5] = {};
    for (uint32_t i = 1; i < count; ++i) {
        const char* w = words[i];
        const char* next = i + 1 < count ? words[i + 1] : nullptr;
        const CommandOption* row = cliFindOption(table, w);
        const int slot = cliRowIs(row, "-r")    ? 0
                         : cliRowIs(row, "-b")  ? 1
                         : cliRowIs(row, "-o")  ? 2
                         : cliRowIs(row, "-s")  ? 3
                         : cliRowIs(row, "-nv") ? 4
                                                : -1;
        char m[200];
        if (slot < 0) {
            snprintf(m, sizeof m, "Unknown '%.100s' command line option specified.", w);
            syntaxError(command, m);
            cliOptionRefused(w);
            return CLI_SYNTAX;
        }
        if (seen[slot]) {
            snprintf(m, sizeof m, "Invalid command. '%s' option is specified multiple times.", w);
            syntaxError(command, m);
            return CLI_SYNTAX;
        }
        seen[slot] = true;
        // -s and -nv take no value, so the next word is left for the loop.
        if (slot >= 3) {
            (slot == 3 ? o->silent : o->noValidation) = true;
            continue;
        }
        // A missing value or a next word starting with '-' is refused; -o asks for a file name,
        // the others for a value.
        if (next == nullptr || next[0] == '-') {
            snprintf(m, sizeof m,
                     slot == 2 ? "Invalid command. Option '%s' must require a file name."
                               : "Invalid command. Option '%s' must require a value.",
                     w);
            syntaxError(command, m);
            return CLI_SYNTAX;
        }
        // Consumes the value word before it is parsed.
        ++i;
        if (slot == 0) {
            if (!parseSmallDecimal(next, &o->region)) {
                syntaxError(command,
                            "Invalid command. '-r' has an invalid region index. Region index must be a "
                            "decimal value with at most two digits.");
                return CLI_SYNTAX;
            }
            o->haveRegion = true;
        } else if (slot == 1) {
            if (!parseBufferId(next, &o->buffer)) {
                syntaxError(command,
                            "'-b' has an invalid buffer ID value. Buffer ID value must be an Hex value "
                            "with only two digits");
                return CLI_SYNTAX;
            }
            o->haveBuffer = true;
        } else {
            o->output = next;
        }
    }
    // Which options must appear together is checked by ulExecute and eraseExecute.
    return 0;
}

} // namespace

int dlExecute(ArgWord argWord, char** words) {
    // Selection is checked before the syntax, so on no device any dl gives the selection error.
    if (!selected())
        return CLI_FAILED;
    const uint32_t count = argWordCount(argWord);
    if (count < 2) {
        genericSyntaxError("dl");
        return CLI_SYNTAX;
    }
    DlOptions o;
    if (int rc = parseDl(count, words, &o); rc != 0)
        return rc;
    // A check-only run stops after parsing, before any file is read or the device is touched.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    JsonResult json("download");
    const char* operation = o.op[1] == 'f' ? "firmware" : o.op[1] == 'm' ? "manufacturing" : "buffer";
    json.add("operation", std::string(operation));
    json.add("file", std::string(o.file));
    std::vector<uint8_t> image;
    // The image is loaded before the lock, so a missing or bad file fails without locking the
    // device.
    if (loadImage(o, &image) != 0) {
        json.add("status", std::string("failed"));
        return CLI_FAILED;
    }
    json.add("image-size", int32_t(image.size()));
    // The download writes the expander's flash: one run at a time.
    CliDeviceLock lock;
    // The lock object lives until return, spanning the download, the reset and the read-back.
    if (!lock.acquireSelected()) {
        json.add("status", std::string("failed"));
        return CLI_FAILED;
    }
    // op was checked non-null by parseDl, so its second letter is readable here.
    int rc = o.op[1] == 'f'   ? firmwareDownload(o, image, json)
             : o.op[1] == 'm' ? manufacturingDownload(o, image, json)
                              : bufferDownload(o, image, json);
    json.add("status", std::string(rc == 0 ? "success" : "failed"));
    return rc == 0 ? CLI_OK : CLI_FAILED;
}

int ulExecute(ArgWord argWord, char** words) {
    if (!selected())
        return CLI_FAILED;
    const uint32_t count = argWordCount(argWord);
    if (count < 2) {
        genericSyntaxError("ul");
        return CLI_SYNTAX;
    }
    UlOptions o;
    if (int rc = parseUl("ul", count, words, false, &o); rc != 0)
        return rc;
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    const char* refusal = nullptr;
    // The checks run in order and the first failure is reported; the syntax result comes only
    // after the option check-only exit above.
    if (o.haveRegion && o.haveBuffer)
        refusal = "Invalid command. Options '-r' and '-b' can not be used together.";
    else if (!o.haveRegion && !o.haveBuffer)
        refusal = "Invalid command. '-r' or '-b' is mandatory.";
    else if (o.output == nullptr)
        refusal = "Invalid command. Option '-o' is mandatory.";
    else if (o.haveBuffer && o.noValidation)
        refusal = "Invalid command. Validation is not supported for buffer upload.";
    if (refusal != nullptr) {
        syntaxError("ul", refusal);
        return CLI_SYNTAX;
    }
    JsonResult json("upload");
    std::vector<uint8_t> data;
    if (o.haveBuffer) {
        json.addHex("buffer-id", o.buffer);
        bool ok = false;
        {
            QuietErrors q;
            ok = exproto::readRegion(cliSelectedDevice(), o.buffer, &data) == 0;
        }
        if (!ok) {
            cliError("Unable to upload the buffer. Possibly buffer id is invalid.");
            return CLI_FAILED;
        }
        cliPrintLine("Buffer has been uploaded successfully.");
    } else {
        json.add("region", int32_t(o.region));
        // Index 64 or above is refused; a valid index maps to buffer kRegionBase plus the index.
        if (o.region >= kMaxRegionIndex) {
            cliError("Unable to upload the region. Possibly region is not available.");
            return CLI_FAILED;
        }
        bool ok = false;
        {
            QuietErrors q;
            ok = exproto::readRegion(cliSelectedDevice(), uint8_t(exproto::kRegionBase + o.region), &data) ==
                 0;
        }
        if (!ok) {
            cliError("Unable to upload the region. Possibly region id is invalid.");
            return CLI_FAILED;
        }
        cliPrintLine("Region has been uploaded successfully.");
        // The verdict is only printed and recorded; an invalid region is still saved.
        if (!o.noValidation)
            validateByRegion(o.region, data, isTolvan(), json);
    }
    json.add("size", int32_t(data.size()));
    // Declining the save returns a failure without a status in the JSON result.
    if (!o.silent && cliConfirm("Save Region") != 0)
        return CLI_FAILED;
    // A regular output file is replaced only when complete, through cliWriteFile.
    if (cliWriteFile(o.output, data.data(), uint32_t(data.size())) != 0) {
        cliError("Image has been uploaded but unable to save.");
        json.add("status", std::string("failed"));
        return CLI_FAILED;
    }
    cliPrintLine("Image has been saved successfully.");
    json.add("file", std::string(o.output));
    json.add("status", std::string("success"));
    return CLI_OK;
}

int eraseExecute(ArgWord argWord, char** words) {
    if (!selected())
        return CLI_FAILED;
    const uint32_t count = argWordCount(argWord);
    if (count < 2) {
        genericSyntaxError("erase");
        return CLI_SYNTAX;
    }
    UlOptions o;
    if (int rc = parseUl("erase", count, words, true, &o); rc != 0)
        return rc;
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    // -r is the only target, since erase's table has no -b.
    if (!o.haveRegion) {
        syntaxError("erase", "Invalid command. Option '-r' is mandatory.");
        return CLI_SYNTAX;
    }
    JsonResult json("erase");
    json.add("region", int32_t(o.region));
    // Refused before the lock is taken, so an out-of-range index never touches the device.
    if (o.region >= kMaxRegionIndex) {
        cliError("Unable to erase the region. Possibly region is not available.");
        return CLI_FAILED;
    }
    // The erase writes the expander's flash: one run at a time.
    CliDeviceLock lock;
    if (!lock.acquireSelected())
        return CLI_FAILED;
    const uint8_t buffer = uint8_t(exproto::kRegionBase + o.region);
    std::vector<uint8_t> data;
    bool ok = false;
    {
        QuietErrors q;
        // A failed read means the buffer is unknown, and nothing is erased.
        ok = exproto::readRegion(cliSelectedDevice(), buffer, &data) == 0;
    }
    if (!ok) {
        cliError("Unable to erase the region. Possibly buffer id is invalid.");
        return CLI_FAILED;
    }
    if (!o.noValidation) {
        cliPrintLine("Image validation,");
        // The firmware indices are checked with the non-Tolvan validator whatever the family.
        validateByRegion(o.region, data, false, json);
    } else if (!o.silent) {
        cliPrintLine("Flash upload has been completed successfully.");
    }
    // In silent mode no question is asked and the erase goes ahead.
    if (!o.silent && cliConfirm("Erase") != 0)
        return CLI_FAILED;
    // The region was read above; the erase mark erases it.
    if (TesselBufferMarkErased(cliSelectedHandle(), buffer) != TESSEL_STATUS_SUCCESS) {
        // The read and the validation above happened, but the region keeps its content.
        cliError("Unable to complete the erase operation.");
        json.add("status", std::string("failed"));
        return CLI_FAILED;
    }
    cliPrintLine("Region has been erased successfully.");
    json.add("status", std::string("success"));
    return CLI_OK;
}

int dlHelp() {
    cliPrintLine("Download Command:");
    cliPrintLine("Downloads a firmware image, manufacturing data or a file into the expander.");
    // The usage lines follow parseDl's rules: -nr and -wd exclude each other, and -nv and -wd are
    // for firmware only.
    cliPrintLine("    dl -f <file> [-s] [-nv] [-nr | -wd]        firmware image");
    cliPrintLine("    dl -m <file> [-xsd <schema>] [-s] [-nr]     manufacturing data (binary or XML)");
    cliPrintLine("    dl -i <file> -b <buffer id> [-s] [-nr]      any file into a buffer (hex id)");
    cliPrintLine("    -s  silent, no confirmations   -nv no validation   -nr no reset after the download");
    cliPrintLine("    -wd watchdog (soft) reset instead of a hard reset");
    cliPrintLine("    Example : dl -f firmware.bin");
    return 0;
}

int ulHelp() {
    cliPrintLine("Upload Command:");
    cliPrintLine("Uploads a flash-table region or a buffer of the expander into a file.");
    cliPrintLine("    ul -r <region index> -o <file> [-s] [-nv]");
    cliPrintLine("    ul -b <buffer id> -o <file> [-s]");
    cliPrintLine("    Example : ul -r 1 -o firmware.bin");
    return 0;
}

int eraseHelp() {
    cliPrintLine("Erase Command:");
    cliPrintLine("Erases a flash-table region of the expander.");
    cliPrintLine("    erase -r <region index> [-s] [-nv]");
    cliPrintLine("    Example : erase -r 6");
    return 0;
}

} // namespace excmd
