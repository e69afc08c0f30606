// spdm: the SPDM security information of a switch reached over SCSI and its
// certificate slots: export a slot's certificate signing request, import a
// DER certificate chain, read a slot's chain, invalidate a slot.
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/device.h"
#include "cli/device_lock.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/outfile.h"
#include "cli/output.h"
#include "cli/util.h"
#include "switch/commands.h"
#include "tessel/bytes.h"
#include "tessel/tessel.h"

namespace {

// Names indexed by bit position of the base asymmetric algorithm word: bit 0 is the first name.
// Bits at or past the table's end print as "Unknown".
const char* const kAsymNames[] = {
    "TPM_ALG_RSASSA_2048", "TPM_ALG_RSAPSS_2048",         "TPM_ALG_RSASSA_3072",
    "TPM_ALG_RSAPSS_3072", "TPM_ALG_ECDSA_ECC_NIST_P256", "TPM_ALG_RSASSA_4096",
    "TPM_ALG_RSAPSS_4096", "TPM_ALG_ECDSA_ECC_NIST_P384", "TPM_ALG_ECDSA_ECC_NIST_P521",
};
// Names indexed by bit position of the hash algorithm word, read the same way as kAsymNames.
const char* const kHashNames[] = {
    "TPM_ALG_SHA_256",  "TPM_ALG_SHA_384",  "TPM_ALG_SHA_512",
    "TPM_ALG_SHA3_256", "TPM_ALG_SHA3_384", "TPM_ALG_SHA3_512",
};

// The set bits of an algorithm word in increasing order, joined by ", "; a
// bit without a name is "Unknown".
std::string algorithmNames(uint32_t bits, const char* const* names, unsigned named) {
    // Zero bits give an empty string. For example, bits 0x11 with kAsymNames give
    // "TPM_ALG_RSASSA_2048, TPM_ALG_ECDSA_ECC_NIST_P256"; bit 9 against a nine-name table gives
    // "Unknown".
    std::string out;
    for (unsigned b = 0; b < 32; ++b) {
        if ((bits & (1u << b)) == 0)
            continue;
        // The separator goes before every name but the first, so the result never starts or ends
        // with ", ".
        if (!out.empty())
            out += ", ";
        // The named count bounds the index, so a set bit beyond the table never reads past it.
        out += b < named ? names[b] : "Unknown";
    }
    return out;
}

// One slot entry taken from the information record. Bit 0 of flags clear is shown as "Is Empty:
// Yes", and bit 1 set as "Sealed: Yes"; group and slot are the pair that -sg and -s are matched
// against.
struct SlotEntry {
    uint8_t flags = 0;
    uint8_t group = 0;
    uint8_t slot = 0;
    uint16_t chainLength = 0;
};

// The information record as the command reads it: at most 8 slot entries,
// however many the record claims.
struct SpdmInfo {
    uint8_t groupCount = 0;
    uint8_t slotCount = 0;
    uint8_t version = 0;
    uint8_t version3 = 0;
    uint32_t asym = 0;
    uint32_t hash = 0;
    std::vector<SlotEntry> entries;
};

// Reads fixed offsets of the record: counts at bytes 0 and 1, version bytes at 4 and 5, algorithm
// words at 8 and 12, then 8-byte slot entries from byte 16. The caller passes the zero-filled
// TESSEL_SPDM_INFO_SIZE buffer, so a failed read decodes as all-zero counts.
SpdmInfo decodeInfo(const uint8_t* r) {
    SpdmInfo info;
    info.groupCount = r[0];
    info.slotCount = r[1];
    info.version = r[4];
    info.version3 = r[5];
    info.asym = bytes::le32(r + 8);
    info.hash = bytes::le32(r + 12);
    // Caps the loop at TESSEL_SPDM_MAX_SLOT_ENTRIES however large slotCount is, so the entries
    // vector can be shorter than the reported slot count.
    unsigned count =
        info.slotCount < TESSEL_SPDM_MAX_SLOT_ENTRIES ? info.slotCount : TESSEL_SPDM_MAX_SLOT_ENTRIES;
    for (unsigned i = 0; i < count; ++i) {
        // Entry i starts at 16 + 8*i; for example entry 2 is at byte 32, with flags at 32, group
        // at 36, slot at 37 and chainLength at 38–39.
        const uint8_t* e = r + 16 + 8 * i;
        info.entries.push_back({e[0], e[4], e[5], bytes::le16(e + 6)});
    }
    return info;
}

// Linear search over the decoded entries. The returned pointer points into info.entries and is
// valid only while that SpdmInfo lives. nullptr means no entry carries this group and slot, which
// can happen even inside the reported counts because of the entry cap.
const SlotEntry* findEntry(const SpdmInfo& info, uint32_t group, uint32_t slot) {
    for (const SlotEntry& e : info.entries)
        if (e.group == group && e.slot == slot)
            return &e;
    return nullptr;
}

const char* yesNo(bool yes) {
    return yes ? "Yes" : "No";
}

// Points the user at the full help after a syntax error.
void hint() {
    cliError("Use 'help spdm' to display the detailed help menu.");
}

// The outcome of a file operation: a console line (print or error channel),
// or in JSON mode an object of its own.
int outcome(const char* object, const char* member, const char* text, const char* jsonText, bool ok,
            bool onErrorChannel) {
    // In JSON mode, the text goes into the collected output as an object named by object, and ok
    // changes only the return code. On the console, a failure goes to the error channel only when
    // onErrorChannel is set; otherwise it is a normal line.
    if (jsonIsActive()) {
        JsonNode node;
        jsonInitObject(object, object, &node);
        jsonAddKeyString(&node, member, member, jsonText);
        jsonAppend(jsonCollections(), &node);
    } else if (!ok && onErrorChannel) {
        cliError("%s", text);
    } else {
        cliPrintLine("%s", text);
    }
    return ok ? CLI_OK : CLI_FAILED;
}

// Prints the whole decoded record, either as one JSON object or as console blocks; both forms list
// only the capped entries.
int showInformation(const SpdmInfo& info) {
    char protocol[32];
    // The low nibble of version is the major part and the high nibble is the minor part. For
    // example, version 0x12 and version3 0x03 give "SPDM - 2.01.03".
    snprintf(protocol, sizeof protocol, "SPDM - %X.%02X.%02X", info.version & 0xF, info.version >> 4,
             info.version3 & 0xF);
    const std::string asym = algorithmNames(info.asym, kAsymNames, sizeof kAsymNames / sizeof kAsymNames[0]);
    const std::string hash = algorithmNames(info.hash, kHashNames, sizeof kHashNames / sizeof kHashNames[0]);
    if (jsonIsActive()) {
        JsonNode node;
        jsonInitObject("Security Protocol Details", "Security Protocol Details", &node);
        jsonAddKeyString(&node, "Security Protocol", "Security Protocol", protocol);
        jsonAddInteger(&node, "Slot Group Count", "Slot Group Count", info.groupCount);
        jsonAddInteger(&node, "Slot Count", "Slot Count", info.slotCount);
        jsonAddKeyString(&node, "Base Algorithm", "Base Algorithm", asym.c_str());
        jsonAddKeyString(&node, "Hash Algorithm", "Hash Algorithm", hash.c_str());
        // One object per slot entry, in an array so that no key repeats.
        JsonNode slots;
        jsonInitArray("Slot Status Details:", "Slot Status Details:", &slots);
        for (const SlotEntry& e : info.entries) {
            JsonNode slot;
            // Array elements get an empty key; only the enclosing array carries the "Slot Status
            // Details:" name.
            jsonInitObject("Slot Status Details:", "", &slot);
            jsonAddInteger(&slot, "Slot Group No", "Slot Group No", e.group);
            jsonAddInteger(&slot, "Slot No", "Slot No", e.slot);
            jsonAddKeyString(&slot, "Is Empty", "Is Empty", yesNo((e.flags & 1) == 0));
            jsonAddKeyString(&slot, "Sealed", "Sealed", yesNo((e.flags & 2) != 0));
            jsonAppend(&slots, &slot);
        }
        jsonAppend(&node, &slots);
        jsonAppend(jsonCollections(), &node);
        return CLI_OK;
    }
    cliPrintLine("%s", "");
    cliPrintLine("Security Protocol Details:");
    cliPrintLine("-------------------------");
    cliPrintLine("%s : %s", "Security Protocol", protocol);
    cliPrintLine("%s : %d", "Slot Group Count", info.groupCount);
    cliPrintLine("%s : %d", "Slot Count", info.slotCount);
    cliPrintLine("%s : %s", "Base Algorithm", asym.c_str());
    cliPrintLine("%s : %s", "Hash Algorithm", hash.c_str());
    cliPrintLine("%s", "");
    cliPrintLine("Slot Status Details:");
    cliPrintLine("--------------------");
    for (const SlotEntry& e : info.entries) {
        cliPrintLine("%s : %d", "Slot Group No", e.group);
        cliPrintLine("%s : %d", "Slot No", e.slot);
        cliPrintLine("%s : %s", "Is Empty", yesNo((e.flags & 1) == 0));
        cliPrintLine("%s : %s", "Sealed", yesNo((e.flags & 2) != 0));
        cliPrintLine("%s", "");
    }
    return CLI_OK;
}

// Status of the one entry that findEntry matched; group and slot are echoed as the user gave them.
int showSlotStatus(const SlotEntry& e, uint32_t group, uint32_t slot) {
    if (jsonIsActive()) {
        JsonNode node;
        jsonInitObject("Slot Status Details:", "Slot Status Details:", &node);
        jsonAddInteger(&node, "Slot Group", "Slot Group", int32_t(group));
        jsonAddInteger(&node, "Slot", "Slot", int32_t(slot));
        jsonAddKeyString(&node, "Is Empty", "Is Empty", yesNo((e.flags & 1) == 0));
        jsonAddKeyString(&node, "Sealed", "Sealed", yesNo((e.flags & 2) != 0));
        jsonAppend(jsonCollections(), &node);
        return CLI_OK;
    }
    cliPrintLine("Slot Status Details :");
    cliPrintLine("---------------------");
    cliPrintLine("%s", "");
    cliPrintLine("%s : %d", "Slot Group", int(group));
    cliPrintLine("%s : %d", "Slot", int(slot));
    cliPrintLine("%s : %s", "Is Empty", yesNo((e.flags & 1) == 0));
    cliPrintLine("%s : %s", "Sealed", yesNo((e.flags & 2) != 0));
    return CLI_OK;
}

// The file of -dlcert: 0 read (at most TESSEL_SPDM_CHAIN_MAX bytes), or the
// status the import would give: 25 unreadable, 20 too large.
uint32_t readChainFile(const char* name, std::vector<uint8_t>* out) {
    uint64_t size = 0;
    // A negative fd means the file could not be opened as a regular file; size is filled with its
    // length on success.
    int fd = cliOpenRegularFile(name, &size);
    if (fd < 0)
        return TESSEL_STATUS_FILE_ACCESS;
    // The size check comes before any allocation or read, so an oversized file is rejected without
    // reading it.
    if (size > TESSEL_SPDM_CHAIN_MAX) {
        close(fd);
        return TESSEL_STATUS_FILE_TOO_LARGE;
    }
    out->assign(size_t(size), 0);
    // An empty file skips the read and counts as success, leaving a zero-length chain.
    int rc = size != 0 ? cliReadWholeFd(fd, out->data(), size) : 0;
    close(fd);
    return rc == 0 ? uint32_t(TESSEL_STATUS_SUCCESS) : uint32_t(TESSEL_STATUS_FILE_ACCESS);
}

// Folds any save failure into TESSEL_STATUS_FILE_ACCESS so callers can map it to the same "File
// open failed." text as switch-side file errors.
uint32_t writeFileStatus(const char* name, const uint8_t* data, size_t length) {
    return cliSaveOutputFile(name, data, length) == 0 ? uint32_t(TESSEL_STATUS_SUCCESS)
                                                      : uint32_t(TESSEL_STATUS_FILE_ACCESS);
}

} // namespace

// The table ends with a null entry. -i, -sltstatus, -invalidateslt, -f and the three file options
// are the operations and modifiers; -sg and -s take decimal 32-bit values that are range-checked
// later.
const CommandOption g_ssSpdmOptions[] = {
    {"-i", OPT_FLAG, "display the SPDM security protocol information"},
    {"-sltstatus", OPT_FLAG, "show the certificate slot chain status of -sg and -s"},
    {"-invalidateslt", OPT_FLAG, "invalidate the certificate chain storage slot of -sg and -s"},
    {"-f", OPT_FLAG, "with -invalidateslt: force the invalidation"},
    {"-ulcert", OPT_STRING, "export the certificate signing request of -sg and -s into this file"},
    {"-dlcert", OPT_STRING, "import the DER certificate chain of this file into the slot of -sg and -s"},
    {"-get", OPT_STRING, "save the certificate chain of the slot of -sg and -s into this file"},
    {"-sg", OPT_DEC32, "slot group"},
    {"-s", OPT_DEC32, "slot"},
    {nullptr, 0, nullptr},
};

// Validates options in a fixed order, reads the chain file for -dlcert, locks the device for
// changing operations, reads the SPDM record, checks -sg and -s against it, and then runs exactly
// one operation.
int ssSpdmExecute(ArgWord argWord, char** words) {
    if (cliSelectedDevice() == nullptr) {
        cliError("Please select valid device. Device is not selected.");
        return CLI_FAILED;
    }
    int info = 0, sltstatus = 0, invalidate = 0, force = 0, ul = 0, dl = 0, get = 0, sgSeen = 0, sSeen = 0;
    char* ulFile = nullptr;
    char* dlFile = nullptr;
    char* getFile = nullptr;
    uint32_t group = 0, slot = 0;
    OptionValues values(g_ssSpdmOptions);
    const int parsed = values.parse(argWord, words);
    if (parsed != CLI_OK && parsed != CLI_OPT_BARE_COMMAND) {
        cliError("Invalid command syntax or unknown argument(s) specified.");
        hint();
        return CLI_FAILED;
    }
    // In check-only mode the syntax has already been parsed, and the command returns without
    // touching the switch.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    info = values.seen("-i");
    sltstatus = values.seen("-sltstatus");
    invalidate = values.seen("-invalidateslt");
    force = values.seen("-f");
    ul = values.seen("-ulcert");
    ulFile = values.text("-ulcert");
    dl = values.seen("-dlcert");
    dlFile = values.text("-dlcert");
    get = values.seen("-get");
    getFile = values.text("-get");
    sgSeen = values.seen("-sg");
    group = values.u32("-sg", group);
    sSeen = values.seen("-s");
    slot = values.u32("-s", slot);
    // Each seen flag is 0 or 1, so the sum counts the requested operations; exactly one is
    // required.
    const int operations = info + sltstatus + ul + dl + invalidate + get;
    if (operations == 0) {
        cliError("Invalid syntax. Use 'help spdm' for the detailed syntax.");
        return CLI_FAILED;
    }
    if (operations > 1) {
        cliError("Invalid syntax. spdm operations cannot be combined.");
        return CLI_FAILED;
    }
    // -sg and -s are later narrowed to uint8_t, so values over 255 are rejected here rather than
    // silently truncated.
    if (sgSeen && group > 255) {
        cliError("Invalid value specified for '-sg'");
        return CLI_FAILED;
    }
    if (sSeen && slot > 255) {
        cliError("Invalid value specified for '-s'");
        return CLI_FAILED;
    }
    // Every operation except -i needs both -sg and -s.
    if (!info && !(sgSeen && sSeen)) {
        cliError("Invalid options used. '-sg' and '-s' both must be specified together.");
        return CLI_FAILED;
    }
    // With -i, -sg and -f are rejected; group and slot stay 0, which passes the later range checks
    // because the counts must be nonzero.
    if (info && (sgSeen || force)) {
        cliError("'-i' cannot be combined with other spdm options.");
        return CLI_FAILED;
    }
    if (force && !invalidate) {
        // By this point exactly one operation is set and it is not -i or -invalidateslt, so the
        // chain names whichever one it is, ending at -get.
        const char* op = sltstatus ? "-sltstatus" : dl ? "-dlcert" : ul ? "-ulcert" : "-get";
        cliError("'%s' cannot be combined with other spdm options.", op);
        return CLI_FAILED;
    }
    // Invalidation is refused unless -f confirms it.
    if (invalidate && !force) {
        cliError(
            "This is a destructive command and invalidates the slot. Please use '-f' option to confirm.");
        return CLI_FAILED;
    }
    // The chain to import is read and checked before the switch is asked anything.
    std::vector<uint8_t> chain;
    // A missing or oversized file fails here, before the lock is taken or the switch is queried.
    if (dl) {
        uint32_t status = readChainFile(dlFile, &chain);
        if (status == TESSEL_STATUS_FILE_TOO_LARGE)
            return outcome("import-cert", "import", "File size is more than 4096 bytes.",
                           "File size is more than 4096 bytes.", false, false);
        if (status != TESSEL_STATUS_SUCCESS)
            return outcome("import-cert", "import", "File open/read failed.", "File open/read failed.", false,
                           false);
    }

    // Importing a chain and invalidating a slot change the slots: one run at a time.
    CliDeviceLock lock;
    // Only the two operations that change slots take the device lock; a failed acquire ends the
    // command.
    if ((dl || invalidate) && !lock.acquireSelected())
        return CLI_FAILED;
    const uint32_t* handle = cliSelectedHandle();
    uint8_t record[TESSEL_SPDM_INFO_SIZE] = {};
    cliDebug("orrinSpdmGetSecurityInfo");
    uint32_t status = TesselSwitchSpdmGetInfo(handle, record);
    cliDebug("orrinSpdmGetSecurityInfo status %x:", status);
    // The record was zero-filled, so after a failure decodeInfo sees zero counts and the check
    // below reports "SPDM is not supported".
    if (status != TESSEL_STATUS_SUCCESS)
        cliPrintLine("request failed.");
    const SpdmInfo spdm = decodeInfo(record);
    if (status != TESSEL_STATUS_SUCCESS || spdm.groupCount == 0 || spdm.slotCount == 0) {
        cliError("SPDM is not supported");
        return CLI_FAILED;
    }
    // Group and slot numbers are zero-based, so a count of 2 allows 0 and 1.
    if (group >= spdm.groupCount) {
        cliError("Invalid value specified for '-sg'");
        return CLI_FAILED;
    }
    if (slot >= spdm.slotCount) {
        cliError("Invalid value specified for '-s'");
        return CLI_FAILED;
    }
    // The earlier 255 checks make this narrowing keep the value. The switch calls below take the
    // slot before the group.
    const auto g = uint8_t(group), s = uint8_t(slot);

    if (info)
        return showInformation(spdm);
    if (sltstatus) {
        // The value passed the count checks, but the entry list is capped, so a missing entry is
        // still reported as a bad -s.
        const SlotEntry* e = findEntry(spdm, group, slot);
        if (e == nullptr) {
            cliError("Invalid value specified for '-s'");
            return CLI_FAILED;
        }
        return showSlotStatus(*e, group, slot);
    }
    if (ul) {
        cliDebug("orrinSpdmUploadPlatformCertCSR req slotgroup=%d slot=%d", int(group), int(slot));
        // The whole fixed-size CSR buffer is written to the file, whatever the switch filled in.
        uint8_t csr[TESSEL_SPDM_CSR_SIZE];
        // The file is written only after a successful export, so status then holds either the
        // switch error or the save result.
        status = TesselSwitchSpdmExportCsr(handle, s, g, csr);
        if (status == TESSEL_STATUS_SUCCESS)
            status = writeFileStatus(ulFile, csr, sizeof csr);
        cliDebug("orrinSpdmExportCSR status %x:", status);
        if (status == TESSEL_STATUS_SUCCESS)
            return outcome("upload-csr", "upload", "Upload CSR request successful.",
                           "Upload CSR request successful.", true, false);
        // TESSEL_STATUS_FILE_ACCESS, from either the switch or the save, maps to the file message;
        // any other failure maps to the request message.
        const char* text =
            status == TESSEL_STATUS_FILE_ACCESS ? "File open failed." : "Upload CSR request failed.";
        return outcome("upload-csr", "upload", text, text, false, false);
    }
    if (dl) {
        cliDebug("orrinSpdmDownloadPlatformCertCSR req slotgroup=%d slot=%d", int(group), int(slot));
        // An empty file sends a zero length; the switch's status decides the message, including
        // the same file-size and file-access texts as the local read.
        status = TesselSwitchSpdmImportChain(handle, s, g, chain.data(), uint32_t(chain.size()));
        cliDebug("orrinSpdmDownloadPlatformCertCSR status=0x%x", status);
        const char* text = status == TESSEL_STATUS_SUCCESS ? "Download Certificate request successful."
                           : status == TESSEL_STATUS_FILE_TOO_LARGE ? "File size is more than 4096 bytes."
                           : status == TESSEL_STATUS_FILE_ACCESS    ? "File open/read failed."
                                                                    : "Download Certificate request failed.";
        return outcome("import-cert", "import", text, text, status == TESSEL_STATUS_SUCCESS, false);
    }
    if (get) {
        cliDebug("orrinSpdmGetPlatformCertSlot req slotgroup=%d slot=%d", int(group), int(slot));
        // The entry is checked before any transfer so an unlisted slot is never read.
        if (findEntry(spdm, group, slot) == nullptr) {
            cliError("Invalid value specified for '-s'");
            return CLI_FAILED;
        }
        uint8_t buffer[TESSEL_SPDM_CHAIN_MAX];
        uint32_t length = 0;
        // length receives the byte count the switch returned, and only that many bytes of the
        // buffer are saved.
        status = TesselSwitchSpdmReadChain(handle, s, g, buffer, &length);
        if (status == TESSEL_STATUS_SUCCESS)
            status = writeFileStatus(getFile, buffer, length);
        cliDebug("orrinSpdmGetPlatformCertSlot status 0x%x", status);
        // Read results, successes included, use the error-channel form of outcome, so a console
        // failure goes through cliError.
        if (status == TESSEL_STATUS_SUCCESS)
            return outcome("read-cert", "read", "Successfully read the slot certificate chain.",
                           "Successfully read the slot certificate chain.", true, true);
        if (status == TESSEL_STATUS_FILE_ACCESS)
            return outcome("read-cert", "read", "File open failed.", "File open failed.", false, true);
        return outcome("read-cert", "read", "Certificate chain upload failed.", "Certificate upload failed.",
                       false, true);
    }
    cliDebug("orrinSpdmDownloadPlatformCertCSR req slotgroup=%d slot=%d", int(group), int(slot));
    // Reached only when -invalidateslt with -f is the one operation, since every other operation
    // returned above.
    status = TesselSwitchSpdmInvalidateSlot(handle, s, g);
    cliDebug("orrinSpdmInvalidateCertSlot status 0x%x", status);
    if (status == TESSEL_STATUS_SUCCESS)
        return outcome("invalidate-slot", "invalidate", "Successfully invalidated slot certificate chain.",
                       "Successfully invalidated slot certificate chain.", true, true);
    return outcome("invalidate-slot", "invalidate", "Certificate chain slot invalidate failed.",
                   "Certificate chain slot invalidate failed.", false, true);
}

int ssSpdmHelp() {
    // usage pads text to a 4-column indent and option to a 9-column indent, so option lines nest
    // under their usage line.
    auto usage = [](const char* text) { cliPrintLine("%4s %s", " ", text); };
    auto option = [](const char* text) { cliPrintLine("%9s %s", " ", text); };
    cliPrintLine("Spdm Operations :");
    cliPrintLine(
        "The command will display SPDM information and download/upload/invalidate the certificate slot "
        "chain.");
    usage(" spdm -i");
    option(" -i : Display the SPDM security protocol information");
    usage(" spdm -sltstatus -sg <val> -s <val> ");
    option(" -sltstatus : Show certificate slot chain status.");
    option(" -sg : Slot group to read for Certificate Chain status.");
    option(" -s  : Slot to read for Certificate Chain status.");
    usage(" spdm -ulcert <filename> -sg <val> -s <val> ");
    option(" -ulcert : Exports or request the FW to create a CSR file, for a particular slotgroup/slot "
           "combination.");
    option(" <filename> : Write CSR data of a slot to a file.");
    option(" -sg : Slot group of Certificate signing Request to export.");
    option(" -s  : Slot of Certificate signing Request to export.");
    usage(" spdm -dlcert <filename> -sg <val> -s <val> ");
    option(" -dlcert : Imports SPDM certificate slot chain for a particular slotgroup/slot combination.");
    option(" <filename> : Imports DER encoded Certificate Chain of a slot from the file.");
    option(" -sg : Slot Group to use for storage of the Import Certificate Chain Request.");
    option(" -s  : Slot to use for storage of the Import Certificate Chain Request.");
    usage(" spdm -invalidateslt -sg <val> -s <val> [-f] ");
    option(" -invalidateslt : Manage/Invalidates a certificate chain storage slot.");
    option(" -sg : Slot group of Certificate Chain to invalidate.");
    option(" -s  : Slot of Certificate Chain to invalidate.");
    option(" -f  : Use force to invalidate the slot.");
    usage(" spdm -get <filename> -sg <val> -s <val> ");
    option(" -get : Read/Get details of certificate chain slot of a specific slot in slotgroup.");
    option(" -sg : Slot group to read for Certificate Chain.");
    option(" -s  : Slot to read for Certificate Chain.");
    usage(" Example : spdm -i");
    usage(" Example : spdm -sltstatus -sg 0 -s 0");
    usage(" Example : spdm -ulcert csr.bin -sg 0 -s 0 ");
    usage(" Example : spdm -dlcert cert.bin -sg 0 -s 0");
    usage(" Example : spdm -get cert.bin -sg 0 -s 0");
    usage(" Example : spdm -invalidateslt  -sg 0 -s 0 -f ");
    // Help always returns 0, whatever the output.
    return 0;
}
