// The buffer-based dl, ul and erase of a switch reached in-band over SCSI:
// the switch firmware does the flash work behind numbered buffers, which the
// host reads and writes with READ BUFFER and WRITE BUFFER (10-byte CDBs,
// 24-bit offset and length; the descriptor mode gives a buffer's capacity).
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/device.h"
#include "cli/device_lock.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/util.h"
#include "switch/cmd_flash.h"
#include "switch/flash/flash_table.h"
#include "switch/flash_common.h"
#include "switch/image/fw_image.h"
#include "tessel/bytes.h"
#include "tessel/tessel.h"
#include "xmltools/xmltools.h"

using namespace swflash;

namespace {

// Target of 'dl -f': the new firmware is written here, while the image it replaces is read from
// kBufferActiveImage.
constexpr uint8_t kBufferDownload = TESSEL_BUFFER_DOWNLOAD;
// Read by 'dl -f' both to show the firmware being replaced and to learn the size limit the new
// image must fit.
constexpr uint8_t kBufferActiveImage = TESSEL_BUFFER_ACTIVE_IMAGE;
// Shared by 'dl -m' and 'erase -m': both treat the byte at offset 2 of this buffer as the region
// type and require or restore 0x30 there.
constexpr uint8_t kBufferUnitData = TESSEL_BUFFER_UNIT_DATA;
// Upper bound that sendAndCheck enforces before any WRITE BUFFER, whatever the target buffer
// reports.
constexpr uint32_t kMaxTransfer = TESSEL_BUFFER_MAX_SIZE; // the CDB's 24-bit length
// Chunk size, 0x40000 bytes (256 KiB), handed to every region read; a buffer larger than this is
// fetched in several READ BUFFER commands.
constexpr uint32_t kReadChunk = 0x40000;

// The buffer's capacity, refused when the device reports more than a CDB
// can address.
bool capacity(uint8_t buffer, uint32_t* size) {
    // Stays untouched in *size on failure: callers must check the return value before using the
    // size.
    uint32_t reported = 0;
    // A failed status and an oversized report both end in false, so callers cannot tell an
    // unsupported buffer from one too big to address.
    if (TesselBufferGetSize(cliSelectedHandle(), buffer, &reported) != TESSEL_STATUS_SUCCESS ||
        reported > TESSEL_BUFFER_MAX_SIZE)
        return false;
    *size = reported;
    return true;
}

// The whole buffer, in chunks.
bool readBuffer(uint8_t buffer, std::vector<uint8_t>* out) {
    // The vector's final length is the buffer's length; dl compares image sizes against it, and
    // sendAndCheck compares read-back data against it.
    return TesselBufferReadRegion(cliSelectedHandle(), buffer, kReadChunk, out, nullptr) ==
           TESSEL_STATUS_SUCCESS;
}

// The whole image in one WRITE BUFFER.
bool writeBuffer(uint8_t buffer, const uint8_t* data, uint32_t length) {
    // Offset zero with the full length: the buffer is replaced from its start, and any bytes past
    // 'length' are not written by this call.
    return TesselBufferWriteRegion(cliSelectedHandle(), buffer, data, length, 0, 0, nullptr) ==
           TESSEL_STATUS_SUCCESS;
}

// Adapts readBuffer to the int-returning reader that ftbl::readFlashTableInBand expects (0
// success, 1 failure); the id is truncated to 8 bits, so 0x1FF would read buffer 0xFF.
int regionReader(uint32_t bufferId, std::vector<uint8_t>* data) {
    return readBuffer(uint8_t(bufferId), data) ? 0 : 1;
}

// Always returns CLI_FAILED, which lets every syntax check end in a single 'return refuse(...)'
// while also printing the help hint.
int refuse(const char* command, const char* text) {
    cliError("%s", text);
    cliPrintLine("Use 'help %s' to display the detailed help menu.", command);
    return CLI_FAILED;
}

// Case-sensitive suffix test: "data.xml" and even ".xml" match, "DATA.XML" and "xml" do not.
bool endsWithXml(const char* name) {
    const size_t n = std::strlen(name);
    return n >= 4 && std::strcmp(name + n - 4, ".xml") == 0;
}

// Sends the image and, unless -nv, reads the buffer back and compares.
int sendAndCheck(uint8_t buffer, const std::vector<uint8_t>& image, bool silent, bool noValidation,
                 bool postCheck, JsonObject* json) {
    // The confirmation comes before the size check, so a user can approve a download that is then
    // refused for size.
    if (!silent && cliConfirm("Download") != 0)
        return CLI_FAILED;
    // Example: an image one byte larger than the CDB's 24-bit length limit is refused here, before
    // any transfer starts.
    if (image.size() > kMaxTransfer) {
        cliError("Specified image size '%d' is greater than the actual region size '%d'",
                 static_cast<int>(image.size()), static_cast<int>(kMaxTransfer));
        return CLI_FAILED;
    }
    cliPrintLine(" - Downloading the image...");
    // A single transfer with no retry; on failure, the warning about skipped post validation
    // appears only when a read-back would otherwise have run.
    if (!writeBuffer(buffer, image.data(), uint32_t(image.size()))) {
        cliError("Error downloading image.");
        json->add("download", "Error downloading image.");
        if (!noValidation)
            cliWarn("Post validation has been ignored.");
        return CLI_FAILED;
    }
    resultLine(" - Image has been sent to firmware.");
    json->add("download", "Image has been sent to firmware.");
    // Used by 'dl -m': it returns right after the send with no read-back, even without -nv, and
    // prints no restart notice, leaving the caller to print success.
    if (!postCheck)
        return CLI_OK;
    // With -nv the send is the last step: success is reported without comparing anything.
    if (noValidation) {
        cliPrintLine(
            "Image has been downloaded successfully. Restart the system to make the fresh image active.");
        return CLI_OK;
    }
    resultLine(" - Post validating image by uploading back.");
    std::vector<uint8_t> back;
    // The read-back covers the whole buffer, so it may exceed the image; only a shorter read
    // counts as failure. Example: a 1000-byte image in a 4096-byte buffer passes this check.
    if (!readBuffer(buffer, &back) || back.size() < image.size()) {
        cliError("Post validation failed. Unable to upload the image.");
        json->add("download-post-validation", "Post validation failed. Unable to upload the image.");
        return CLI_FAILED;
    }
    // Only the image's own length is compared, so leftover bytes beyond it in the buffer never
    // fail validation.
    if (std::memcmp(back.data(), image.data(), image.size()) != 0) {
        cliError("Post validation failed. Image is not identical.");
        json->add("download-post-validation", "Post validation failed. Image is not identical.");
        return CLI_FAILED;
    }
    resultLine(" - Post validation of the image is successful.");
    cliPrintLine(
        "Image has been downloaded successfully. Restart the system to make the fresh image active.");
    json->add("download-post-validation", "Post validation of the image is successful.");
    return CLI_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// dl
// ---------------------------------------------------------------------------

const CommandOption g_swBufferDlOptions[] = {
    {"-f", OPT_STRING, "firmware image, sent to the firmware's download buffer"},
    {"-m", OPT_STRING, "manufacturing data (XML converted with the schema, or binary) into Unit Data"},
    {"-i", OPT_STRING, "any image into the buffer given by -b"},
    {"-b", OPT_HEX32, "hexadecimal buffer id for -i"},
    {"-nv", OPT_FLAG, "no validation before sending and no read-back after it"},
    {"-s", OPT_FLAG, "silent mode, no questions asked"},
    {"-xsd", OPT_STRING, "schema that converts XML manufacturing data"},
    {nullptr, 0, nullptr},
};

// Order: device check, option parse, syntax rules, image loading from the host file, device lock,
// then one of three branches (-f, -m, -i) that each end in sendAndCheck.
int swBufferDlExecute(ArgWord argWord, char** words) {
    const DeviceListEntry* entry = cliSelectedDevice();
    if (entry == nullptr || entry->record == nullptr) {
        cliError("Select valid device. Device is not selected.");
        return CLI_FAILED;
    }
    // Flags are ints holding 0 or 1 so the mode count below can simply add them.
    int f = 0, m = 0, i = 0, b = 0, nv = 0, s = 0, xsd = 0;
    char *fFile = nullptr, *mFile = nullptr, *iFile = nullptr, *schema = nullptr;
    uint32_t bufferId = 0;
    OptionValues values(g_swBufferDlOptions);
    if (values.parse(argWord, words) != CLI_OK)
        return refuse("dl", "Invalid command syntax or unknown argument(s) specified.");
    f = values.seen("-f");
    fFile = values.text("-f");
    m = values.seen("-m");
    mFile = values.text("-m");
    i = values.seen("-i");
    iFile = values.text("-i");
    b = values.seen("-b");
    bufferId = values.u32("-b", bufferId);
    nv = values.seen("-nv");
    s = values.seen("-s");
    xsd = values.seen("-xsd");
    schema = values.text("-xsd");
    // A check-only run stops here, after parsing and before any rule that depends on the values or
    // any device access.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    // Example: '-f a.bin -m b.bin' gives ops 2 and is refused; a bare 'dl -s' gives 0 and is
    // refused too.
    const int ops = f + m + i;
    if (ops > 1)
        return refuse("dl",
                      "Invalid command. '-f' / '-m' / '-i' options cannot be combined with each other.");
    if (ops == 0)
        return refuse("dl", "Invalid command. One of '-f' / '-m' / '-i' options must be specified.");
    // Exactly one of f, m, i is set at this point, so this picks that option's file.
    const char* fileName = f ? fFile : m ? mFile : iFile;
    if (fileName == nullptr || fileName[0] == '\0')
        return refuse("dl", "Invalid option specified. For download, file name is mandatory.");
    // -b is parsed as a 32-bit hexadecimal value, but buffer ids are 8-bit: 0x100 is refused here
    // rather than being truncated later by uint8_t().
    if (b && bufferId > 0xFF)
        return refuse("dl", "Invalid option specified. Buffer ID can be only between 0 to FF.");
    if (i && !b)
        return refuse("dl", "Invalid option specified. Buffer ID is not specified.");
    if (b && (f || m))
        return refuse("dl", "Invalid option specified. Buffer ID is not supported for '-f' or '-m' option.");
    if (xsd && !m)
        return refuse("dl", "Invalid option specified. Option '-xsd' should be used with -m option");
    // -xsd is accepted only when the -m file name ends in ".xml"; a binary manufacturing file with
    // a schema is refused.
    if (xsd && !endsWithXml(fileName))
        return refuse("dl", "Xsd file must be provided with an Xml file");

    std::vector<uint8_t> image;
    // Only -m with an .xml name goes through the schema conversion; an -m binary, -f and -i are
    // all loaded byte for byte.
    if (m && endsWithXml(fileName)) {
        bool isSbr = false;
        if (xmltoolsXmlToImage(fileName, schema, &image, &isSbr) != 0) {
            cliError("Failed to create the binary from XML.");
            return CLI_FAILED;
        }
    } else {
        FileData file;
        // Returns without printing a message of its own here.
        if (!file.load(fileName))
            return CLI_FAILED;
        image.assign(file.data(), file.data() + file.size());
    }

    // The download writes the device's flash: one run at a time, from the
    // reads of the current image to the end.
    CliDeviceLock lock;
    // The lock is taken only after all local file work, so a bad file or failed conversion never
    // waits on or holds the device.
    if (!lock.acquire(entry))
        return CLI_FAILED;
    if (f) {
        JsonObject json("download-firmware");
        std::vector<uint8_t> current;
        // The active image's length becomes the size limit for the new firmware; a device that
        // cannot return this buffer is reported as an unsupported buffer id.
        if (!readBuffer(kBufferActiveImage, &current)) {
            cliError("Invalid Buffer id specified. Buffer id is not supported by firmware.");
            return CLI_FAILED;
        }
        if (image.size() > current.size()) {
            cliError("Specified image size '%d' is greater than the actual region size '%d'",
                     static_cast<int>(image.size()), static_cast<int>(current.size()));
            return CLI_FAILED;
        }
        cliPrintLine("Current Flash image, ");
        bool currentValid = false;
        {
            // The image being replaced only informs: its faults are warnings.
            CliErrorsAsWarnings warnings;
            // Validated against the selected device's family; a pass is a report result of 0.
            const imgcheck::Verdict verdict =
                fwimg::orriniFwImgValidate(current.data(), uint32_t(current.size()), entry->family);
            currentValid = imgcheck::report(verdict, g_out) == 0;
        }
        // Contents are listed only for a current image that passed validation; otherwise one
        // summary line stands in for them.
        if (currentValid)
            imgcheck::report(fwimg::fwImgContents(current.data(), uint32_t(current.size())), g_out);
        else
            cliPrintLine("%18s : %s", "FW Image", "Invalid/Validation failed");
        // Without -nv the new image is validated before sending; with -nv it is sent unchecked and
        // sendAndCheck also skips the read-back.
        if (!nv) {
            cliPrintLine("Replace firmware details, ");
            const imgcheck::Verdict verdict =
                fwimg::orriniFwImgValidate(image.data(), uint32_t(image.size()), entry->family);
            if (imgcheck::report(verdict, g_out) == 0) {
                imgcheck::report(fwimg::fwImgContents(image.data(), uint32_t(image.size())), g_out);
            } else {
                cliError("Firmware validation failed.");
                // With -s a failed validation aborts without asking; without -s the user may still
                // choose to send the invalid image.
                if (s || cliConfirm(nullptr) != 0)
                    return CLI_FAILED;
                cliPrintLine("%18s : %s", "FW Image", "Invalid/Validation failed");
            }
        }
        // sendAndCheck asks its own "Download" confirmation unless -s is given, so an interactive
        // run may ask twice.
        return sendAndCheck(kBufferDownload, image, s != 0, nv != 0, true, &json);
    }
    if (m) {
        JsonObject json("download-config-page");
        // Byte 2 holds the region type named in the error; only 0x30 is accepted, and a file under
        // 3 bytes is refused outright.
        if (image.size() < 3 || image[2] != 0x30) {
            cliError("Image does not have valid Region Type");
            return CLI_FAILED;
        }
        uint32_t size = 0;
        // The Unit Data limit comes from the reported capacity, not from reading the buffer,
        // unlike the -f and -i branches.
        if (!capacity(kBufferUnitData, &size)) {
            cliError("Region id is not supported by firmware or not available to perform any operation.");
            return CLI_FAILED;
        }
        if (image.size() > size) {
            cliError("Specified image size '%d' is greater than the actual region size '%d'",
                     static_cast<int>(image.size()), static_cast<int>(size));
            return CLI_FAILED;
        }
        // Passes postCheck false, so the manufacturing data is never read back, and this function
        // prints the final success line itself.
        if (sendAndCheck(kBufferUnitData, image, s != 0, nv != 0, false, &json) != CLI_OK)
            return CLI_FAILED;
        resultLine("Image has been downloaded successfully.");
        return CLI_OK;
    }
    // The -i branch: bufferId has already been checked to be within 0 to 0xFF and required by the
    // syntax rules.
    JsonObject json("download-image");
    std::vector<uint8_t> current;
    // Reading the target buffer both proves the firmware supports the id and gives the size limit
    // for the image.
    if (!readBuffer(uint8_t(bufferId), &current)) {
        cliError("Invalid Buffer id specified. Buffer id is not supported by firmware.");
        return CLI_FAILED;
    }
    if (image.size() > current.size()) {
        cliError("Specified image size '%d' is greater than the actual region size '%d'",
                 static_cast<int>(image.size()), static_cast<int>(current.size()));
        return CLI_FAILED;
    }
    return sendAndCheck(uint8_t(bufferId), image, s != 0, nv != 0, true, &json);
}

// ---------------------------------------------------------------------------
// erase
// ---------------------------------------------------------------------------

const CommandOption g_swBufferEraseOptions[] = {
    {"-r", OPT_STRING, "the region of that index in the flash table"},
    {"-m", OPT_FLAG, "the manufacturing (Unit Data) region"},
    {"-s", OPT_FLAG, "silent mode, no questions asked"},
    {"-nv", OPT_FLAG, "no validation of the region's current contents"},
    {nullptr, 0, nullptr},
};

// Erase rewrites a whole buffer with 0xFF bytes: Unit Data for -m, or the buffer behind a
// flash-table entry for -r, after reading it to learn its length.
int swBufferEraseExecute(ArgWord argWord, char** words) {
    const DeviceListEntry* entry = cliSelectedDevice();
    if (entry == nullptr || entry->record == nullptr) {
        cliError("Select valid device. Device is not selected.");
        return CLI_FAILED;
    }
    int r = 0, m = 0, s = 0, nv = 0;
    char* regionText = nullptr;
    OptionValues values(g_swBufferEraseOptions);
    if (values.parse(argWord, words) != CLI_OK)
        return refuse("erase", "Invalid command syntax or unknown argument(s) specified.");
    r = values.seen("-r");
    regionText = values.text("-r");
    m = values.seen("-m");
    s = values.seen("-s");
    nv = values.seen("-nv");
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    // Equal flags mean both options or neither was given; either way the command is refused.
    if (r == m)
        return refuse("erase", "Invalid command. Must specify either '-r' or '-m'.");
    uint32_t index = 0;
    if (r) {
        // At most two decimal digits, so the index ranges from 0 to 99 before it is checked
        // against the table.
        if (regionText == nullptr || !cliIsDecimal(regionText) || std::strlen(regionText) > 2)
            return refuse(
                "erase",
                "'-r' has an invalid region value. Region value must be an integer with only two digits");
        index = cliParseDecimal(regionText);
    }
    // The erase writes the device's flash: one run at a time.
    CliDeviceLock lock;
    if (!lock.acquire(entry))
        return CLI_FAILED;
    JsonObject json("erase");
    // Stays Unit Data for -m; the -r branch replaces it with the buffer of the selected region.
    uint8_t buffer = kBufferUnitData;
    std::vector<uint8_t> data;
    if (m) {
        // For -m the confirmation comes before any device read.
        if (!s && cliConfirm("Erase") != 0)
            return CLI_FAILED;
        if (!readBuffer(buffer, &data)) {
            cliError("Unable to erase the region. Possibly buffer id is invalid.");
            return CLI_FAILED;
        }
        // A missing region type is only logged at debug level; the erase proceeds and writes 0x30
        // anyway.
        if (data.size() < 3 || data[2] != 0x30)
            cliDebug("Unit Specific region not found.Setting Region type to 0x30");
        // Example: a 3-byte buffer becomes FF FF 30; a buffer shorter than 3 bytes ends up all
        // 0xFF.
        std::fill(data.begin(), data.end(), 0xFF);
        if (data.size() >= 3)
            data[2] = 0x30;
    } else {
        std::vector<uint8_t> flashTable;
        // The flash table is fetched through buffer reads via regionReader, the same path ul uses.
        if (ftbl::readFlashTableInBand(regionReader, &flashTable) != 0) {
            cliError("Invalid or SBR/Bootloader regions are not available. Unable to get flash table");
            return CLI_FAILED;
        }
        // Example: a table with 5 entries accepts indexes 0 to 4, and '-r 5' is refused here.
        if (index >= ftbl::entryCount(flashTable.data())) {
            cliError("Invalid region index (%d). Flash does not have a valid region to erase.",
                     static_cast<int>(index));
            return CLI_FAILED;
        }
        // Entry k of the table, by its region id (the table need not be in id order).
        const ftbl::Entry e = ftbl::entryAt(flashTable.data(), index);
        // The buffer to erase is derived from the entry's region id, not from the index typed by
        // the user.
        buffer = uint8_t(ftbl::bufferIdOfRegion(e.id));
        if (!readBuffer(buffer, &data)) {
            cliError("Unable to erase the region. Possibly buffer id is invalid.");
            return CLI_FAILED;
        }
        // Only '-nv -s' together skips this step. -nv alone still calls validateRegionImage, with
        // its no-validation flag set, and still prompts; -s alone validates without prompting.
        if (!(nv && s)) {
            if (validateRegionImage(e.id, data.data(), uint32_t(data.size()), nv != 0, true, entry->family) !=
                CLI_OK)
                return CLI_FAILED;
            if (!s && cliConfirm("Erase") != 0)
                return CLI_FAILED;
        }
        // Unlike -m, nothing is preserved: the region becomes all 0xFF at the length that was
        // read.
        std::fill(data.begin(), data.end(), 0xFF);
    }
    // Both branches end in a single write of the full read length, so the buffer's size is kept as
    // it was.
    if (!writeBuffer(buffer, data.data(), uint32_t(data.size()))) {
        cliError("Unable to complete the erase operation.");
        json.add("erase-stat", "Unable to complete the erase operation.");
        return CLI_FAILED;
    }
    resultLine("Region has been erased successfully.");
    cliPrintLine(
        "NOTE: User must perform the system power cycle for the erased active regions to get effected.");
    json.add("erase-stat", "Region has been erased successfully.");
    json.add("erase-stat-note",
             "NOTE: User must perform the system power cycle for the erased active regions to get effected.");
    return CLI_OK;
}

// ---------------------------------------------------------------------------
// ul
// ---------------------------------------------------------------------------

const CommandOption g_swBufferUlOptions[] = {
    {"-b", OPT_STRING, "the buffer of that id (two hexadecimal digits)"},
    {"-r", OPT_STRING, "the region of that index in the flash table"},
    {"-o", OPT_STRING, "file to save the data into"},
    {"-x", OPT_STRING, "save as XML made from this template"},
    {"-xsd", OPT_STRING, "schema for the XML of -x"},
    {"-nv", OPT_FLAG, "no validation of the uploaded region"},
    {"-s", OPT_FLAG, "silent mode, no questions asked"},
    {nullptr, 0, nullptr},
};

// Reads either a raw buffer (-b) or a flash-table region (-r), validates region reads, and saves
// the result as binary or as XML through a template.
int swBufferUlExecute(ArgWord argWord, char** words) {
    const DeviceListEntry* entry = cliSelectedDevice();
    if (entry == nullptr || entry->record == nullptr) {
        cliError("Select valid device. Device is not selected.");
        return CLI_FAILED;
    }
    int b = 0, r = 0, o = 0, x = 0, xsd = 0, nv = 0, s = 0;
    char *bText = nullptr, *rText = nullptr, *outFile = nullptr, *templ = nullptr, *schema = nullptr;
    OptionValues values(g_swBufferUlOptions);
    if (values.parse(argWord, words) != CLI_OK)
        return refuse("ul", "Invalid command syntax or unknown argument(s) specified.");
    b = values.seen("-b");
    bText = values.text("-b");
    r = values.seen("-r");
    rText = values.text("-r");
    o = values.seen("-o");
    outFile = values.text("-o");
    x = values.seen("-x");
    templ = values.text("-x");
    xsd = values.seen("-xsd");
    schema = values.text("-xsd");
    nv = values.seen("-nv");
    s = values.seen("-s");
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    if (!b && !r)
        return refuse("ul", "Invalid command. '-r' or '-b' is mandatory.");
    if (b && r)
        return refuse("ul", "Invalid command. Options '-r' and '-b' can not be used together.");
    // -o is required even with -x, because the XML is written to the -o file.
    if (!o || outFile == nullptr)
        return refuse("ul", "Invalid command. Option '-o' is mandatory.");
    // The -b path never validates, so -nv has no meaning there and is refused rather than ignored.
    if (b && nv)
        return refuse("ul", "Invalid command. Validation is not supported for buffer upload.");
    // A template is required for -x, and -xsd is accepted only together with -x.
    if ((x && templ == nullptr) || (xsd && !x))
        return refuse("ul", "Template/Input XML file name is mandatory for XML output.");
    uint32_t bufferId = 0;
    uint32_t regionId = 0;
    if (r) {
        // Same two-digit decimal rule as erase: indexes 0 to 99.
        if (rText == nullptr || !cliIsDecimal(rText) || std::strlen(rText) > 2)
            return refuse(
                "ul",
                "Invalid command. '-r' has an invalid buffer value. Region must be a valid decimal value");
    }
    if (b) {
        // Exactly two hexadecimal digits: "0A" is accepted, while "A" and "00A" are refused.
        if (bText == nullptr || std::strlen(bText) != 2 || cliParseHexDigits(bText, 2, &bufferId) != 0)
            return refuse(
                "ul",
                "Invalid command. '-b' has an invalid buffer value. Region must be a valid Hex value in "
                "XX format");
    }

    JsonObject json("upload-image");
    std::vector<uint8_t> data;
    // ul takes no device lock; it only reads buffers.
    if (b) {
        if (!readBuffer(uint8_t(bufferId), &data)) {
            cliError("Unable to upload the buffer. Possibly buffer id is invalid.");
            return CLI_FAILED;
        }
        cliPrintLine("Buffer has been uploaded successfully.");
    } else {
        std::vector<uint8_t> flashTable;
        // Example: '-r 07' parses to 7 and must be below the table's entry count.
        const uint32_t index = cliParseDecimal(rText);
        if (ftbl::readFlashTableInBand(regionReader, &flashTable) != 0 ||
            index >= ftbl::entryCount(flashTable.data())) {
            cliError("Unable to upload the buffer. Possibly region is not available.");
            return CLI_FAILED;
        }
        const ftbl::Entry e = ftbl::entryAt(flashTable.data(), index);
        regionId = e.id;
        if (!readBuffer(uint8_t(ftbl::bufferIdOfRegion(e.id)), &data)) {
            cliError("Unable to upload the buffer. Possibly region is not available.");
            return CLI_FAILED;
        }
        // Every region upload is validated, with -nv passed along; a failed validation returns
        // before the confirmation and before anything is saved.
        if (validateRegionImage(regionId, data.data(), uint32_t(data.size()), nv != 0, true, entry->family) !=
            CLI_OK)
            return CLI_FAILED;
        cliPrintLine("Region has been uploaded successfully.");
    }
    // Declining the prompt returns CLI_FAILED even though the data was already read.
    if (!s && cliConfirm("Save Region") != 0)
        return CLI_FAILED;
    if (x) {
        // The binary goes through a file of a unique name that is always removed.
        char temp[64];
        // Failing to get a temporary name, to write the temporary file, or to convert all fall
        // through to the error line and then to the binary save below.
        if (cliTempFileName(temp, sizeof temp, "bin") == 0) {
            int converted = 1;
            if (cliWriteFile(temp, data.data(), uint32_t(data.size())) == 0)
                converted = xmltoolsBinToXml(templ, schema, temp, outFile);
            // The temporary file is removed whether or not the conversion succeeded.
            unlink(temp);
            if (converted == 0) {
                resultLine("Image has been saved successfully in XML format.");
                json.add("upload", "Image has been saved successfully in XML format.");
                return CLI_OK;
            }
        }
        cliError("Failed to create XML output");
    }
    // Reached without -x, or as the fallback after a failed XML conversion; in that case the raw
    // binary is written to the same -o file.
    if (cliWriteFile(outFile, data.data(), uint32_t(data.size())) != 0) {
        cliError("Image has been uploaded but unable to save.");
        json.add("upload", "Image has been uploaded but unable to save.");
        return CLI_FAILED;
    }
    resultLine("Image has been saved successfully.");
    json.add("upload", "Image has been saved successfully.");
    // Here x is set only when the XML conversion failed, so the command reports failure even
    // though the binary was saved.
    return x ? CLI_FAILED : CLI_OK;
}

// ---------------------------------------------------------------------------
// Help pages
// ---------------------------------------------------------------------------

int swBufferDlHelp() {
    // One usage line for each of the three exclusive modes, followed by the option list; always
    // returns 0.
    cliPrintLine("dl -f <firmware file> [-s] [-nv]");
    cliPrintLine("dl -m <manufacturing data> [-xsd <schema.xsd>] [-s] [-nv]");
    cliPrintLine("dl -i <binary file> -b <bufferid> [-s]");
    cliPrintLine("   -f   : Firmware image, sent to the firmware's download buffer.");
    cliPrintLine("   -m   : Manufacturing data (XML converted with the schema, or binary) into Unit Data.");
    cliPrintLine("   -i   : Any image into the buffer given by '-b' (hexadecimal id).");
    cliPrintLine("   -nv  : No validation before sending and no read-back after it.");
    cliPrintLine("   -s   : Silent; no questions asked.");
    return 0;
}

// Prints the usage for swBufferUlExecute; always returns 0.
int swBufferUlHelp() {
    cliPrintLine("ul -r <region index> -o <binary file> [-s] [-nv]");
    cliPrintLine("ul -b <buffer id> -o <uploaded data file> [-x <template.xml> -xsd <schema.xsd>] [-s]");
    cliPrintLine("   -r   : The region of that index in the flash table.");
    cliPrintLine("   -b   : The buffer of that id (two hexadecimal digits).");
    cliPrintLine("   -o   : File to save the data into.");
    cliPrintLine("   -x   : Save as XML made from the template (with '-xsd' the schema).");
    cliPrintLine("   -nv  : No validation of the uploaded region.");
    cliPrintLine("   -s   : Silent; no questions asked.");
    return 0;
}

// Prints the usage for swBufferEraseExecute; the -m form lists only -s, since -nv affects only the
// -r path.
int swBufferEraseHelp() {
    cliPrintLine("erase -r <region index> [-s] [-nv]");
    cliPrintLine("erase -m [-s]");
    cliPrintLine("   -r   : The region of that index in the flash table.");
    cliPrintLine("   -m   : The manufacturing (Unit Data) region.");
    cliPrintLine("   -nv  : No validation of the region's current contents.");
    cliPrintLine("   -s   : Silent; no questions asked.");
    return 0;
}
