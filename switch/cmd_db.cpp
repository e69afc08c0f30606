// db: the diagnostic (trace) buffer that the host adapter reaching a switch
// keeps for the switch's firmware: register, query, read, release, unregister.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cli/device.h"
#include "cli/device_lock.h"
#include "cli/json.h"
#include "cli/outfile.h"
#include "cli/output.h"
#include "cli/util.h"
#include "switch/commands.h"
#include "tessel/tessel.h"

namespace {

// Internal codes that the first word after `db` selects; 0 is left in DbCommand::operation when no
// word matched, and ssDbExecute refuses that.
enum Operation : uint32_t { kRegister = 1, kRead = 2, kQuery = 3, kRelease = 4, kUnregister = 5 };

// The largest buffer that can be registered, in bytes.
constexpr uint64_t kMaxBufferSize = 0x4003FF;

// The parsed state of one db command line. The *Given flags and `bytes` let a repeated option be
// refused. `uniqueId` and `totalSize` stay 0 until consoleQuery fills them, and read, release and
// unregister depend on them.
struct DbCommand {
    uint8_t bufferType = 0;
    uint32_t size = 0;
    std::string file;
    uint32_t uniqueId = 0;
    uint32_t totalSize = 0;
    bool sizeGiven = false, typeGiven = false, fileGiven = false, bytes = false;
    uint32_t operation = 0;
};

void hint() {
    cliError("Use 'help db' to display the detailed help menu.");
}

// A status of 5 means the reach or the host has no diagnostic-buffer path:
// say which.
void explainStatus(uint32_t status) {
    if (status != TESSEL_STATUS_NOT_AVAILABLE)
        return;
    // The selected device's handle type picks the message: a switch not reached through a host
    // adapter gets the first; no selected device, no record, or an adapter-reached switch gets the
    // second.
    const DeviceListEntry* d = cliSelectedDevice();
    if (d != nullptr && d->record != nullptr &&
        d->record->handleType != TESSEL_HANDLE_TYPE_SCSI_ON_HBA_INTERFACE)
        cliError("Diagnostic buffers are kept by a host adapter's management driver; this switch is not "
                 "reached through a host adapter.");
    else
        cliError("The host adapter's management driver on this host has no diagnostic-buffer requests "
                 "(register, query, read, release, unregister).");
}

// -size: all decimal digits, parsed in 64 bits.
int parseSize(const char* word, DbCommand* c) {
    if (!cliIsDecimal(word)) {
        cliError("Invalid integer for -size argument");
        return 1;
    }
    // At most 10 digits keeps the 64-bit accumulation below 10^10, so it cannot wrap. A 10-digit
    // value such as 4294967296 still passes here and is refused by the 32-bit test that follows.
    if (strlen(word) > 10) {
        cliError("Maximum supported buffer size is 4MB.");
        return 1;
    }
    uint64_t value = 0;
    for (const char* p = word; *p != '\0'; ++p)
        value = value * 10 + uint64_t(*p - '0');
    // Only the 32-bit range is checked here; the real 4 MiB limit is applied by checkSize once the
    // unit is known.
    if (value > 0xFFFFFFFFull) {
        cliError("Maximum supported buffer size is 4MB.");
        return 1;
    }
    c->size = uint32_t(value);
    return 0;
}

// The size check of register: 0 passes (the registered size is reused).
int checkSize(DbCommand* c) {
    if (c->size == 0)
        return 0;
    // The alignment test runs on the number as typed, before scaling. So `-size 6` is refused even
    // though 6 KiB would be aligned in bytes.
    if (c->size % 4 != 0) {
        cliError("Size provided by user is not proper");
        return 1;
    }
    // The scaling is done in 64 bits, so a large KiB value cannot wrap before the comparison.
    // Example: 4096 KiB = 4194304 bytes passes against 0x4003FF (4195327), but 4100 KiB = 4198400
    // bytes is refused.
    uint64_t bytes = c->bytes ? uint64_t(c->size) : uint64_t(c->size) * 1024;
    if (bytes > kMaxBufferSize) {
        cliError("Maximum supported buffer size is 4MB.");
        return 1;
    }
    // From here `size` holds bytes, and it fits in 32 bits because it is at most 0x4003FF.
    c->size = uint32_t(bytes);
    return 0;
}

// Appends one object holding a single string member to the run's JSON collections; the same text
// serves as both key arguments.
void jsonResult(const char* object, const char* member, const char* text) {
    JsonNode node;
    jsonInitObject(object, object, &node);
    jsonAddKeyString(&node, member, member, text);
    jsonAppend(jsonCollections(), &node);
}

// Prints a step's outcome on the console, or puts it into its JSON object.
int stepResult(const char* object, const char* member, bool ok, const char* text) {
    if (jsonIsActive())
        jsonResult(object, member, text);
    else if (ok)
        cliPrintLine("%s", text);
    else
        cliError("%s", text);
    // The return value follows `ok` in both output modes, so a JSON run still fails when the step
    // fails.
    return ok ? CLI_OK : CLI_FAILED;
}

int doRegister(DbCommand* c) {
    if (checkSize(c) != 0)
        return CLI_FAILED;
    uint8_t productData[TESSEL_DIAG_PRODUCT_DATA_SIZE] = {};
    uint32_t id = 0;
    // When -size was not given, `size` is still 0 here and is passed to the register call as 0.
    uint32_t status =
        TesselSwitchDiagBufferRegister(cliSelectedHandle(), c->bufferType, 0, c->size, 0, productData, &id);
    if (status == TESSEL_STATUS_SUCCESS)
        return stepResult("db-register", "register", true, "Buffer successfully registered.");
    char text[96];
    snprintf(text, sizeof text, "Unable to register the buffer - Error Code %x.", status);
    int rc = stepResult("db-register", "register", false, text);
    // The status explanation comes after the main message and goes through cliError, so it is
    // printed even when the result went into JSON.
    explainStatus(status);
    return rc;
}

// Indexed by [dynamic-allocation flag set][line]: row 0 when the flag is clear, row 1 when it is
// set. Each row holds two lines.
const char* kDynamic[2][2] = {
    {"Driver does not support Dynamic Buffer Allocation.",
     "Application cannot register buffer with different size at run time."},
    {"Driver supports Dynamic Buffer Allocation.",
     "Application can register buffer with different size at run time."},
};

// The console query: 0 with the unique id and size kept, 1 on failure.
int consoleQuery(DbCommand* c) {
    DiagBufferQuery q{};
    q.bufferType = c->bufferType;
    uint32_t status = TesselSwitchDiagBufferQuery(cliSelectedHandle(), &q);
    if (status != TESSEL_STATUS_SUCCESS) {
        cliError("Unable to query the buffer - Error Code %x.", status);
        explainStatus(status);
        return 1;
    }
    // A successful query with a unique id of 0 means nothing is registered. Returning 1 stops
    // read, release and unregister before they use an id of 0.
    if (q.uniqueId == 0) {
        cliError("No buffer registered.");
        return 1;
    }
    // The size is shown in whole KiB, truncated: a 2000000-byte buffer prints as 1953.
    cliPrintLine("A %d KiB trace buffer is currently registered", int(q.totalBufferSize / 1024));
    if (q.applicationFlags & TESSEL_DIAG_FLAG_APP_OWNED)
        cliPrintLine("Buffer owned by an application.");
    if (q.applicationFlags & TESSEL_DIAG_FLAG_VALID_DATA)
        cliPrintLine("Buffer contains valid data.");
    const int dynamic = (q.applicationFlags & TESSEL_DIAG_FLAG_DYNAMIC_ALLOCATION) != 0;
    cliPrintLine("%s", kDynamic[dynamic][0]);
    cliPrintLine("%s", kDynamic[dynamic][1]);
    // The id and size are kept before the firmware-access branch, so they are set even when the
    // extended query below fails.
    c->uniqueId = q.uniqueId;
    c->totalSize = q.totalBufferSize;
    // The extended query runs only when the firmware no longer accesses the buffer; it reports why
    // the buffer was released.
    if (q.applicationFlags & TESSEL_DIAG_FLAG_FW_ACCESSING) {
        cliPrintLine("Buffer being accessed by firmware.");
    } else {
        cliPrintLine("Buffer released by firmware.");
        DiagBufferReleaseInfo release{};
        uint32_t id = q.uniqueId;
        status = TesselSwitchDiagBufferExtendedQuery(cliSelectedHandle(), c->bufferType, &release, &id);
        if (status != TESSEL_STATUS_SUCCESS) {
            cliError("Unable to issue extended query ioctl - Error Code %x.", status);
            return 1;
        }
        // The by-user and by-sysfs bits are reported only when the general released bit is also
        // set.
        if (release.releaseCondition & TESSEL_DIAG_RELEASED) {
            if (release.releaseCondition & TESSEL_DIAG_RELEASED_BY_USER)
                cliPrintLine("Buffer released by user");
            if (release.releaseCondition & TESSEL_DIAG_RELEASED_BY_SYSFS)
                cliPrintLine("Buffer released by user using Linux SysFs Interface");
        }
    }
    cliPrintLine("%s", "");
    return 0;
}

// Same query sequence as consoleQuery, but each outcome becomes a member of one "db-query" object.
// `finish` appends that object on every return, so a partial result still appears. Unlike
// consoleQuery, it does not store the id or size, and it serves only the -query operation.
int jsonQuery(DbCommand* c) {
    JsonNode node;
    jsonInitObject("db-query", "db-query", &node);
    char text[96];
    auto finish = [&](int rc) {
        jsonAppend(jsonCollections(), &node);
        return rc;
    };
    DiagBufferQuery q{};
    q.bufferType = c->bufferType;
    uint32_t status = TesselSwitchDiagBufferQuery(cliSelectedHandle(), &q);
    if (status != TESSEL_STATUS_SUCCESS) {
        snprintf(text, sizeof text, "Unable to query the buffer - Error Code %x.", status);
        jsonAddKeyString(&node, "query-status", "query-status", text);
        // The explanation still goes to the error output, outside the JSON object.
        explainStatus(status);
        return finish(CLI_FAILED);
    }
    if (q.uniqueId == 0) {
        jsonAddKeyString(&node, "db-query-registration", "db-query-registration", "No buffer registered.");
        return finish(CLI_FAILED);
    }
    snprintf(text, sizeof text, "A %d KiB trace buffer is currently registered",
             int(q.totalBufferSize / 1024));
    jsonAddKeyString(&node, "db-query-registration", "db-query-registration", text);
    if (q.applicationFlags & TESSEL_DIAG_FLAG_APP_OWNED)
        jsonAddKeyString(&node, "db-query-owner", "db-query-owner", "Buffer owned by an application.");
    if (q.applicationFlags & TESSEL_DIAG_FLAG_VALID_DATA)
        jsonAddKeyString(&node, "db-query-validity", "db-query-validity", "Buffer contains valid data.");
    const int dynamic = (q.applicationFlags & TESSEL_DIAG_FLAG_DYNAMIC_ALLOCATION) != 0;
    jsonAddKeyString(&node, "db-query-dynamic-buffer-support", "db-query-dynamic-buffer-support",
                     kDynamic[dynamic][0]);
    jsonAddKeyString(&node, "db-query-dynamic-buffer-size", "db-query-dynamic-buffer-size",
                     kDynamic[dynamic][1]);
    if (q.applicationFlags & TESSEL_DIAG_FLAG_FW_ACCESSING) {
        jsonAddKeyString(&node, "db-query-buffer-access", "db-query-buffer-access",
                         "Buffer being accessed by firmware.");
    } else {
        jsonAddKeyString(&node, "db-query-buffer-access", "db-query-buffer-access",
                         "Buffer released by firmware.");
        DiagBufferReleaseInfo release{};
        uint32_t id = q.uniqueId;
        status = TesselSwitchDiagBufferExtendedQuery(cliSelectedHandle(), c->bufferType, &release, &id);
        if (status != TESSEL_STATUS_SUCCESS) {
            snprintf(text, sizeof text, "Unable to issue extended query ioctl - Error Code %x.", status);
            jsonAddKeyString(&node, "db-extended-query-stat", "db-extended-query-stat", text);
            return finish(CLI_FAILED);
        }
        // The release reasons go into a nested object, which exists only when the released bit is
        // set.
        if (release.releaseCondition & TESSEL_DIAG_RELEASED) {
            JsonNode ext;
            jsonInitObject("db-extended-query", "db-extended-query", &ext);
            if (release.releaseCondition & TESSEL_DIAG_RELEASED_BY_USER)
                jsonAddKeyString(&ext, "db-extended-query-status", "db-extended-query-status",
                                 "Buffer released by user");
            if (release.releaseCondition & TESSEL_DIAG_RELEASED_BY_SYSFS)
                jsonAddKeyString(&ext, "db-extended-query-release-stat", "db-extended-query-release-stat",
                                 "Buffer released by user using Linux SysFs Interface");
            jsonAppend(&node, &ext);
        }
    }
    // The success member is added last, only after every step above has succeeded.
    jsonAddKeyString(&node, "db-query-status", "db-query-status", "Buffer successfully queried");
    return finish(CLI_OK);
}

int doRead(DbCommand* c) {
    // The size comes from the adapter: nothing larger than a buffer that can
    // be registered is allocated.
    if (c->totalSize == 0 || c->totalSize > kMaxBufferSize) {
        cliError("Unable to allocate memory for buffer.");
        return CLI_FAILED;
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[c->totalSize]);
    if (!buffer) {
        cliError("Unable to allocate memory for buffer.");
        return CLI_FAILED;
    }
    // The buffer is zeroed, so any bytes the read does not fill are saved as zeros.
    memset(buffer.get(), 0, c->totalSize);
    // `size` is passed by pointer, but the file is written with c->totalSize bytes whatever the
    // call leaves in it.
    uint32_t size = c->totalSize;
    uint32_t id = c->uniqueId;
    uint32_t status =
        TesselSwitchDiagBufferRead(cliSelectedHandle(), c->bufferType, &size, buffer.get(), &id);
    if (status != TESSEL_STATUS_SUCCESS) {
        char text[96];
        snprintf(text, sizeof text, "Unable to read the buffer - Error Code %x.", status);
        int rc = stepResult("db-buffer-read", "read", false, text);
        explainStatus(status);
        return rc;
    }
    const int w = cliSaveOutputFile(c->file.c_str(), buffer.get(), c->totalSize);
    // The writer's result is split: 1 is reported as an open failure, and any other non-zero value
    // as a write failure.
    if (w == 1) {
        cliError("Unable to open the file.");
        return CLI_FAILED;
    }
    if (w != 0) {
        cliError("Unable to write the file.");
        return CLI_FAILED;
    }
    return stepResult("db-buffer-read", "read", true, "Buffer read successfully.");
}

// Serves both release and unregister, choosing the call, the JSON names and the messages from
// c->operation. Any operation other than kRelease takes the unregister path.
int doReleaseOrUnregister(DbCommand* c) {
    const bool release = c->operation == kRelease;
    uint32_t id = c->uniqueId;
    uint32_t status = release ? TesselSwitchDiagBufferRelease(cliSelectedHandle(), c->bufferType, &id)
                              : TesselSwitchDiagBufferUnregister(cliSelectedHandle(), c->bufferType, &id);
    const char* object = release ? "db-release" : "db-unregister";
    const char* member = release ? "release" : "unregister";
    if (status == TESSEL_STATUS_SUCCESS)
        return stepResult(object, member, true,
                          release ? "Buffer released successfully." : "Buffer unregistered successfully.");
    char text[96];
    snprintf(text, sizeof text,
             release ? "Unable to release the buffer - Error Code %x."
                     : "Unable to un-register the buffer - Error Code %x.",
             status);
    int rc = stepResult(object, member, false, text);
    explainStatus(status);
    return rc;
}

} // namespace

// The first word is the operation; the buffer options follow it.
const CommandOption g_ssDbOptions[] = {
    {"-register", OPT_FLAG, "register the diagnostic buffer (first word)"},
    {"-query", OPT_FLAG, "query the diagnostic buffer (first word)"},
    {"-read", OPT_FLAG, "read the diagnostic buffer into the file of -file (first word)"},
    {"-release", OPT_FLAG, "release the diagnostic buffer (first word)"},
    {"-unregister", OPT_FLAG, "unregister the diagnostic buffer (first word)"},
    {"-trace", OPT_FLAG, "the trace buffer (needed by every operation)"},
    {"-size", OPT_DEC32, "with -register: buffer size in KiB (in bytes with -b), dword aligned"},
    {"-file", OPT_STRING, "with -read: the file to save the buffer into"},
    {"-b", OPT_FLAG, "with -register: -size is in bytes"},
    {nullptr, 0, nullptr},
};

// Order: a device must be selected; words[1] names the operation; the remaining words are options;
// cross-checks follow; a check-only run stops; the lock is taken; then the operation is
// dispatched. `count` includes words[0], so at least two words are needed.
int ssDbExecute(ArgWord argWord, char** words) {
    if (cliSelectedDevice() == nullptr) {
        cliError("Please select valid device. Device is not selected.");
        return CLI_FAILED;
    }
    const uint32_t count = argWordCount(argWord);
    if (count < 2) {
        cliError("Invalid command syntax or unknown argument(s) specified.");
        hint();
        return CLI_FAILED;
    }
    DbCommand c;
    static const struct {
        const char* word;
        uint32_t operation;
    } kOperations[] = {{"-register", kRegister},
                       {"-query", kQuery},
                       {"-read", kRead},
                       {"-release", kRelease},
                       {"-unregister", kUnregister}};
    // Only words[1] is matched against the operation words. An operation word placed later falls
    // through to the unknown-option branch of the loop.
    for (const auto& op : kOperations)
        if (cliOptionIs(g_ssDbOptions, words[1], op.word))
            c.operation = op.operation;
    if (c.operation == 0) {
        cliError("Unknown '%s' operation code specified.", words[1]);
        // cliOptionRefused is called only for a word that is not in the option table. A known
        // option in the wrong place, such as `-trace` first, gets only the first message.
        if (cliFindOption(g_ssDbOptions, words[1]) == nullptr)
            cliOptionRefused(words[1]);
        return CLI_FAILED;
    }
    for (uint32_t i = 2; i < count; ++i) {
        const char* w = words[i];
        // `next` is null on the last word, so the options that take a value can detect a missing
        // one.
        const char* next = i + 1 < count ? words[i + 1] : nullptr;
        if (cliOptionIs(g_ssDbOptions, w, "-trace")) {
            if (c.typeGiven) {
                cliError("'-trace' buffer option is specified multiple times.");
                return CLI_FAILED;
            }
            c.bufferType = TESSEL_DIAG_BUFFER_TRACE;
            c.typeGiven = true;
        } else if (cliOptionIs(g_ssDbOptions, w, "-size")) {
            // -size, like -b, is accepted only with -register; with any other operation it is
            // reported as an unknown command.
            if (c.operation != kRegister) {
                cliError("Unknown '%s' command specified.", w);
                return CLI_FAILED;
            }
            if (c.sizeGiven) {
                cliError("'-size' option is specified multiple times.");
                return CLI_FAILED;
            }
            if (next == nullptr) {
                cliError("Invalid command. '-size' option must have a value.");
                return CLI_FAILED;
            }
            if (parseSize(next, &c) != 0)
                return CLI_FAILED;
            c.sizeGiven = true;
            // Skips the value consumed as the size.
            ++i;
        } else if (cliOptionIs(g_ssDbOptions, w, "-file")) {
            if (c.fileGiven) {
                cliError("'-file' option is specified multiple times.");
                return CLI_FAILED;
            }
            // A name starting with '-' is refused, so a following option is never taken as the
            // file name.
            if (next == nullptr || next[0] == '-') {
                cliError("Invalid command. '-file' option must require a file name.");
                return CLI_FAILED;
            }
            c.file = next;
            c.fileGiven = true;
            ++i;
        } else if (cliOptionIs(g_ssDbOptions, w, "-b")) {
            if (c.operation != kRegister) {
                cliError("Unknown '%s' command specified.", w);
                return CLI_FAILED;
            }
            if (c.bytes) {
                cliError("'-b' option is specified multiple times.");
                return CLI_FAILED;
            }
            c.bytes = true;
        } else {
            cliError("Unknown '%s' command line option specified.", w);
            if (cliFindOption(g_ssDbOptions, w) == nullptr)
                cliOptionRefused(w);
            return CLI_FAILED;
        }
    }
    // These cross-checks run after the loop, so the order of the options does not matter.
    if (!c.typeGiven) {
        cliError("Buffer Type should be provided for all operations");
        return CLI_FAILED;
    }
    // -b only changes the unit of -size, so it is refused alone. -size without -b is read as KiB.
    if (c.bytes && !c.sizeGiven) {
        cliError("Invalid argument provided, provide buffer size");
        return CLI_FAILED;
    }
    if (c.operation == kRead && !c.fileGiven) {
        cliError("Output file should be specified");
        return CLI_FAILED;
    }
    // In a check-only run, everything above has been validated, and nothing touches the device or
    // takes the lock.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    // Registering, releasing and unregistering change the buffer's state:
    // one run at a time. A query or a read changes nothing.
    CliDeviceLock lock;
    if (c.operation != kQuery && c.operation != kRead && !lock.acquireSelected())
        return CLI_FAILED;
    switch (c.operation) {
    case kRegister:
        return doRegister(&c);
    case kQuery:
        if (jsonIsActive())
            return jsonQuery(&c);
        if (consoleQuery(&c) != 0)
            return CLI_FAILED;
        cliPrintLine("Buffer successfully queried.");
        return CLI_OK;
    // Read, release and unregister first run the console query to obtain the unique id and size.
    // Its lines are printed even in JSON mode; on failure, a one-line JSON summary is added.
    default:
        if (consoleQuery(&c) != 0) {
            if (jsonIsActive())
                jsonResult("db-query", "db-query", "No buffer registered / Unable to query for buffer.");
            return CLI_FAILED;
        }
        return c.operation == kRead ? doRead(&c) : doReleaseOrUnregister(&c);
    }
}

int ssDbHelp() {
    // "%4s" pads the single space to four columns, and the format adds one more, so each detail
    // line is indented by five spaces.
    auto line = [](const char* text) { cliPrintLine("%4s %s", " ", text); };
    cliPrintLine("Diag Buffer operation:");
    cliPrintLine("This command will collect diagnostic buffer manually.");
    cliPrintLine("%s", "");
    cliPrintLine("To Register Diagnostic Buffer");
    line("db -register -trace {-size <size> [-b]} ");
    line("-size option should be provided if buffer is not already registered and if driver supports dynamic "
         "memory allocation.");
    line("-size provided should be DWORD aligned.");
    line("-b option is provided to mention the size in bytes. If this option is not specified, Size is taken "
         "in "
         "KiB.");
    cliPrintLine("Example: ");
    line("db -register -trace -size 512");
    line("db -register -trace -size 2000000 -b");
    // The other four operations share one layout: a title, the syntax, and an example.
    const char* const rest[][3] = {
        {"To Query Diagnostic Buffer", "db -query -trace", "db -query -trace"},
        {"To Read Diagnostic Buffer", "db -read -trace -file <file_name>",
         "db -read -trace -file sample.bin"},
        {"To Release Diagnostic Buffer", "db -release -trace", "db -release -trace"},
        {"To Un-Register Diagnostic Buffer", "db -unregister -trace", "db -unregister -trace"},
    };
    for (const auto& r : rest) {
        cliPrintLine("%s", "");
        cliPrintLine("%s", r[0]);
        line(r[1]);
        cliPrintLine("Example: ");
        line(r[2]);
    }
    return 0;
}
