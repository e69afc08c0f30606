// sasaddr: show and set the SAS address and the enclosure logical identifier.
#include "expander/cmd/sasaddr.h"

#include <cstring>
#include <string>

#include "cli/device.h"
#include "cli/device_lock.h"
#include "cli/output.h"
#include "cli/util.h"
#include "expander/cmd/device_reset.h"
#include "fwsvc/cmd_util.h"
#include "fwsvc/image/image.h"
#include "fwsvc/proto/buffer.h"
#include "tessel/bytes.h"

namespace excmd {

// One array: the register variant's table has -nr in front of the rows both have.
const CommandOption kSasaddrRegisterOptions[] = {
    {"-nr", OPT_FLAG, "with -set: no reset; the change takes effect at the next restart"},
    {"-set", OPT_HEX64, "set the SAS address (with -encl the enclosure logical identifier) to 16 hex digits"},
    {"-wwid", OPT_FLAG, "with -set: the SAS address (world wide id)"},
    {"-encl", OPT_FLAG, "with -set: the enclosure logical identifier"},
    {nullptr, 0, nullptr},
};
// The register table minus its first row (-nr); both tables share the same rows and terminator, so
// the SMP variant rejects -nr as an unknown option.
const CommandOption* const kSasaddrSmpOptions = kSasaddrRegisterOptions + 1;

namespace {

// Page ids of the two values: 0xFE00 is read with region 0 for the SAS address and 0xFE01 with
// region 0xE3 for the enclosure identifier; rewriteAddressRecords matches records by these ids.
constexpr uint16_t kSasPage = 0xFE00;
constexpr uint16_t kEnclosurePage = 0xFE01;
constexpr uint8_t kEnclosureRegion = 0xE3;
// Bounds the record walk, so a region whose record lengths never reach its end still stops after
// 4096 records.
constexpr unsigned kMaxRecords = 4096;

// Sixteen uppercase hex digits, high word first, e.g. 0x500605B00002733F gives "500605B00002733F";
// the buffer holds 16 digits plus the terminator.
std::string hex64(uint64_t v) {
    char text[24];
    snprintf(text, sizeof text, "%08X%08X", uint32_t(v >> 32), uint32_t(v));
    return text;
}

// The address words of a page (bytes 4 and 8); false when the page is
// unreadable or shorter than 12 bytes.
bool readAddress(uint16_t page, uint8_t region, uint64_t* value) {
    std::vector<uint8_t> data;
    {
        // Errors of the page read are quieted only inside this block; the callers print their own
        // message or "Not Available".
        QuietErrors q;
        if (exproto::readConfigPage(cliSelectedDevice(), page, region, &data) != 0)
            return false;
    }
    // The value takes page bytes 4..11, so a shorter page is treated as unreadable rather than
    // read past its end.
    if (data.size() < 12)
        return false;
    *value = uint64_t(bytes::le32(data.data() + 4)) << 32 | bytes::le32(data.data() + 8);
    return true;
}

// Groups one value's page, region and messages, so showValue and setValue serve the SAS address
// and the enclosure identifier alike.
struct Target {
    uint16_t page;
    uint8_t region;
    const char* label;        // "SAS Address"
    const char* jsonKey;      // "sas-address"
    const char* unreadable;   // the message when the page cannot be read
    const char* setting;      // "Setting SAS Address..."
    const char* changed;      // "SAS address changed successfully."
    const char* setFailed;    // "Unable to set the Enclosure SAS address."
    const char* currentLabel; // "Current SAS Address"
};

const Target kSas = {kSasPage,
                     0,
                     "SAS Address",
                     "sas-address",
                     "Invalid page length or NULL value. Unable to get the SAS address.",
                     "Setting SAS Address...",
                     "SAS address changed successfully.",
                     "Unable to set the Enclosure SAS address.",
                     "Current SAS Address"};
const Target kEnclosure = {kEnclosurePage,
                           kEnclosureRegion,
                           "Enclosure Logical ID",
                           "enclosure-logical-id",
                           "Unable to get the Enclosure Logical Id.",
                           "Setting Enclosure Logical ID...",
                           "Enclosure Logical ID changed successfully.",
                           "Unable to set the Enclosure Logical ID.",
                           "Current Enclosure Logical ID"};

// A read failure is printed as "Not Available" in text mode and recorded under the same JSON key,
// so both outputs always carry the key whether or not the page could be read.
void showValue(const Target& t, JsonResult& json, bool quietMessage) {
    uint64_t v = 0;
    if (readAddress(t.page, t.region, &v)) {
        if (!json.active())
            cliPrintLine("%-20s : %s", t.label, hex64(v).c_str());
        json.add(t.jsonKey, hex64(v));
        return;
    }
    if (!quietMessage)
        cliDebug("%s", t.unreadable);
    if (!json.active())
        cliPrintLine("%-20s : %s", t.label, "Not Available");
    json.add(t.jsonKey, std::string("Not Available"));
}

// The JSON fields are added before any check, so a refused value still reports what was asked;
// "status" is only added once the rewrite has been tried.
int setValue(const Target& t, uint64_t value, bool noReset, JsonResult& json) {
    json.add("operation", std::string("set"));
    json.add("target", std::string(t.jsonKey));
    json.add("value", hex64(value));
    // The low six bits must all be set, e.g. ...733F passes while ...7330 is refused before
    // anything is read or written.
    if ((value & 0x3F) != 0x3F) {
        cliError("LSB bytes mask value(s) are not proper");
        return CLI_FAILED;
    }
    uint64_t current = 0;
    // The current value is shown for reference only; failing to read it does not stop the change.
    cliPrintLine("%-20s : %s", t.currentLabel,
                 readAddress(t.page, t.region, &current) ? hex64(current).c_str() : "Not Available");
    cliPrintLine("%s", t.setting);
    std::vector<uint8_t> region;
    bool read = false;
    {
        QuietErrors q;
        read = exproto::readRegion(cliSelectedDevice(), exproto::kManufacturing, &region) == 0;
    }
    if (!read) {
        cliError("%s", t.setFailed);
        return CLI_FAILED;
    }
    // Zero means the region holds no current record of this page with at least 12 bytes, so
    // nothing has been changed and the region is not written back.
    if (rewriteAddressRecords(region, t.page, value) == 0) {
        cliError("Can't change SAS Address or Enclosure Logical ID for this device.");
        cliError("Report General Unit Specific Configuration Page not available.");
        return CLI_FAILED;
    }
    // The region goes back only when it is still a valid manufacturing region.
    if (eximage::configRegionValidate(region.data(), uint32_t(region.size())) != 0 ||
        exproto::writeRegion(cliSelectedDevice(), exproto::kManufacturing, region.data(),
                             uint32_t(region.size())) != 0) {
        cliError("%s", t.setFailed);
        json.add("status", std::string("failed"));
        return CLI_FAILED;
    }
    cliPrintLine("%s", t.changed);
    cliPrintLine("%-20s : %s", t.label, hex64(value).c_str());
    json.add("status", std::string("changed"));
    // With -nr the region is already written; only the reset is left out.
    if (noReset) {
        cliPrintLine("Restart the system for the changes to take effect.");
        return CLI_OK;
    }
    // A failed reset comes after the write, so the new value stays in the region even though an
    // error is returned.
    if (resetExpander(ResetKind::Hard, ResetVoice::Command) != 0) {
        cliError("Expander reset failed with changed SAS Address/Enclosure Logical Identifier.");
        json.add("reset", std::string("failed"));
        return CLI_FAILED;
    }
    cliPrintLine("Reset completed successfully.");
    json.add("reset", std::string("done"));
    return CLI_OK;
}

int execute(ArgWord argWord, char** words, bool registerVariant) {
    if (cliSelectedDevice() == nullptr || cliSelectedHandle() == nullptr) {
        cliError("Select valid device. Device is not selected.");
        return CLI_FAILED;
    }
    // The count includes the command word at words[0], so option parsing starts at index 1.
    const uint32_t count = argWordCount(argWord);
    bool wwid = false, encl = false, noReset = false, haveSet = false;
    uint64_t value = 0;
    // -nr only in the register variant's table.
    const CommandOption* table = registerVariant ? kSasaddrRegisterOptions : kSasaddrSmpOptions;
    for (uint32_t i = 1; i < count; ++i) {
        const char* w = words[i];
        const CommandOption* row = cliFindOption(table, w);
        bool* flag = cliRowIs(row, "-wwid")   ? &wwid
                     : cliRowIs(row, "-encl") ? &encl
                     : cliRowIs(row, "-nr")   ? &noReset
                                              : nullptr;
        // Each flag is taken once; a repeated flag finds *flag already true, is not -set, and ends
        // in the syntax error below.
        if (flag != nullptr && !*flag) {
            *flag = true;
            continue;
        }
        // -set is taken once and only when a value word follows it; a second -set or a trailing
        // -set falls through to the syntax error.
        if (cliRowIs(row, "-set") && !haveSet && i + 1 < count) {
            uint32_t high = 0, low = 0;
            const char* v = words[++i];
            // The value must be exactly 16 hex digits, parsed as two 8-digit halves:
            // "500605B00002733F" gives high 0x500605B0 and low 0x0002733F.
            if (strlen(v) != 16 || cliParseHexDigits(v, 8, &high) != 0 ||
                cliParseHexDigits(v + 8, 8, &low) != 0) {
                syntaxError("sasaddr", "Invalid command. '-set' option has invalid value format.");
                return CLI_SYNTAX;
            }
            value = uint64_t(high) << 32 | low;
            haveSet = true;
            continue;
        }
        genericSyntaxError("sasaddr");
        // Only a word that is not in the table is reported as refused; a known option used wrongly
        // gets just the generic error.
        if (row == nullptr)
            cliOptionRefused(w);
        return CLI_SYNTAX;
    }
    // -wwid and -encl exclude each other, and each of them and -nr needs -set; -wwid with -set
    // selects the same target as -set alone.
    if ((wwid && encl) || ((wwid || encl) && !haveSet) || (noReset && !haveSet)) {
        genericSyntaxError("sasaddr");
        return CLI_SYNTAX;
    }
    // Returns after all syntax checks and before any device read, lock or write.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    JsonResult json("sas-address");
    // Showing only reads pages, so it runs without the device lock.
    if (!haveSet) {
        showValue(kSas, json, false);
        showValue(kEnclosure, json, false);
        return CLI_OK;
    }
    // Setting rewrites the manufacturing region (and may reset the expander):
    // one run at a time. The lock keeps the name of the address it had.
    CliDeviceLock lock;
    if (!lock.acquireSelected())
        return CLI_FAILED;
    // Only -encl selects the enclosure identifier; -set alone or with -wwid sets the SAS address.
    return setValue(encl ? kEnclosure : kSas, value, noReset, json);
}

} // namespace

// Records start at the offset in region byte 3; each is 4 + length bytes with flags at byte 0,
// checksum at 1, length at 4..5 and page id at 6..7. A region under 8 bytes yields 0.
unsigned rewriteAddressRecords(std::vector<uint8_t>& region, uint16_t page, uint64_t value) {
    if (region.size() < 8)
        return 0;
    const uint64_t size = region.size();
    uint64_t at = region[3];
    unsigned rewritten = 0;
    // Stops at the record limit, or when fewer than 8 bytes remain for a record head.
    for (unsigned n = 0; n < kMaxRecords && at + 8 <= size; ++n) {
        uint8_t* rec = region.data() + at;
        const uint16_t id = bytes::le16(rec + 6);
        const uint32_t length = bytes::le16(rec + 4);
        // Id 0xFFFF, a length below 4, or a record that would run past the region ends the walk;
        // records after it are left untouched.
        if (id == 0xFFFF || length < 4 || at + 4 + length > size)
            break;
        if ((rec[0] & 1) != 0) {
            // A length of at least 12 keeps the writes at bytes 8..15 inside the record's 4 +
            // length bytes.
            if (id == page && length >= 12) {
                bytes::putLe32(rec + 8, uint32_t(value >> 32));
                bytes::putLe32(rec + 12, uint32_t(value));
                // The checksum is the byte sum of record bytes 4 through length + 3; for length 12
                // that is bytes 4..15, taken after the new value is written.
                uint8_t sum = 0;
                for (uint32_t k = 4; k < length + 4; ++k)
                    sum = uint8_t(sum + rec[k]);
                rec[1] = sum;
                ++rewritten;
            }
            // Every record with bit 0 of its flags set gets 0xF9, whatever its page id; records
            // with bit 0 clear are skipped unchanged.
            rec[0] = 0xF9;
        }
        // Widened to 64 bits so the offset cannot wrap before the bound check above.
        at += 4 + uint64_t(length);
    }
    return rewritten;
}

// The two executors differ only in their option table: this one accepts -nr.
int sasaddrExecuteRegister(ArgWord argWord, char** words) {
    return execute(argWord, words, true);
}

int sasaddrExecuteSmp(ArgWord argWord, char** words) {
    return execute(argWord, words, false);
}

int sasaddrHelpRegister() {
    cliPrintLine("SAS Address Command:");
    cliPrintLine("Gets or sets the expander SAS address or the enclosure logical identifier.");
    cliPrintLine("    sasaddr                         shows both");
    cliPrintLine("    sasaddr -set <16 hex digits> [-nr]");
    cliPrintLine("    sasaddr -wwid -set <16 hex digits> [-nr]");
    cliPrintLine("    sasaddr -encl -set <16 hex digits> [-nr]");
    cliPrintLine("    -nr  no reset: the change takes effect at the next restart");
    cliPrintLine("    Example : sasaddr -set 500605B00002733F");
    return 0;
}

int sasaddrHelpSmp() {
    cliPrintLine("SAS Address Command:");
    cliPrintLine("Gets or sets the expander SAS address or the enclosure logical identifier.");
    cliPrintLine("    sasaddr                         shows both");
    cliPrintLine("    sasaddr -set <16 hex digits>");
    cliPrintLine("    sasaddr -wwid -set <16 hex digits>");
    cliPrintLine("    sasaddr -encl -set <16 hex digits>");
    cliPrintLine("    Example : sasaddr -set 500605B00002733F");
    return 0;
}

} // namespace excmd
