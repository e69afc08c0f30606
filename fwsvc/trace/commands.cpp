// The fwtrace and fwlogs commands.
#include "fwsvc/trace/commands.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cli/device.h"
#include "cli/json.h"
#include "cli/output.h"
#include "fwsvc/trace/decode.h"
#include "fwsvc/trace/library.h"

namespace {

// Prints device-derived text (already made printable).
void printText(const char* data, size_t length) {
    cliPrintText(data, length);
}

// Splits text into lines for the JSON document; a last line without a line
// end is kept.
class JsonLines {
  public:
    // Each add continues the pending line across calls, so a line split between two text chunks
    // becomes one element.
    explicit JsonLines(const char* key) { jsonInitArray(key, key, &array_); }
    void add(const char* data, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            // A line feed closes the pending text even when it is empty: "a\n\nb" yields "a", ""
            // and, after take, "b".
            if (data[i] == '\n') {
                flush();
            } else {
                pending_.push_back(data[i]);
                // open_ tells pending text apart from nothing pending, so text ending in a line
                // feed adds no empty element on take.
                open_ = true;
            }
        }
    }
    // The array is moved out, so each JsonLines yields its lines once.
    JsonNode take() {
        if (open_)
            flush();
        return std::move(array_);
    }

  private:
    void flush() {
        JsonNode n;
        n.name = "line";
        n.kind = JSON_STRING_ELEMENT;
        n.text = std::move(pending_);
        array_.children.push_back(std::move(n));
        pending_.clear();
        open_ = false;
    }
    JsonNode array_;
    std::string pending_;
    bool open_ = false;
};

// The object is released whether or not there is a collection to append it to.
void addToCollections(JsonNode* object) {
    if (JsonNode* c = jsonCollections(); c != nullptr)
        jsonAppend(c, object);
    jsonRelease(object);
}

// The sink of the fwtrace command: the console, or lines of the JSON object.
class CommandSink : public extrace::TraceSink {
  public:
    explicit CommandSink(JsonLines* json) : json_(json) {}
    void text(const char* data, size_t length) override {
        if (json_ != nullptr)
            json_->add(data, length);
        else
            printText(data, length);
    }
    void debug(const std::string& line) override { cliDebug("%s", line.c_str()); }

  private:
    JsonLines* json_;
};

using Formatter = uint32_t (*)(const uint8_t*, uint32_t, char*, uint32_t*, const char*);

// Runs a library formatter into a string: asks for the length first, then
// formats into a buffer of that size.
bool formatted(Formatter format, const std::vector<uint8_t>& data, std::string* out) {
    uint32_t length = 0;
    // The first call passes no buffer to learn the length, and only kStatusBufferTooSmall leads to
    // a second call. If the first call returns 0, out is left as it was and the result is true.
    uint32_t status = format(data.data(), uint32_t(data.size()), nullptr, &length, nullptr);
    if (status == extrace::kStatusBufferTooSmall) {
        std::vector<char> buffer;
        try {
            // The length comes from the library, so a failed allocation is caught and reported
            // rather than thrown on.
            buffer.assign(length, 0);
        } catch (const std::bad_alloc&) {
            cliError("Error in allocating memory.");
            return false;
        }
        status = format(data.data(), uint32_t(data.size()), buffer.data(), &length, nullptr);
        if (status == 0)
            out->assign(buffer.data(), length);
    }
    // Catches any other status from the first call and a failure of the second call.
    if (status != 0) {
        cliError("Unable to format the health log values.");
        return false;
    }
    return true;
}

int traceEmpty() {
    cliError("Trace buffer is empty or not valid trace entries are available.");
    // Shared by the short-buffer and TooSmall cases, so both print the same text.
    return CLI_FAILED;
}

} // namespace

int expanderFwtraceExecute(ArgWord argWord, char** /*words*/) {
    if (cliSelectedDevice() == nullptr || cliSelectedHandle() == nullptr) {
        cliError("Invalid device selected.");
        return CLI_FAILED;
    }
    // argWord counts the command word too, so 1 means no arguments.
    if (argWord != 1) {
        cliError("Invalid command. Command does not require any arguments.");
        return CLI_FAILED;
    }
    // A switch's trace is read in one command, an expander's in 512 KiB chunks.
    const DeviceListEntry* device = cliSelectedDevice();
    // Follows readChunkFor's rule: 0 asks for one whole read.
    const uint32_t chunk = (device->family & TESSEL_FAMILY_MASK_SWITCH) != 0 ? 0 : extrace::kTraceChunk;
    std::vector<uint8_t> trace;
    const uint32_t status = bsdScsiUploadTraceBuffer(device->record, &trace, chunk);
    // TESSEL_STATUS_FAILED means a read failure. Any other nonzero status, like a buffer shorter
    // than a header, is reported as an empty trace.
    if (status == TESSEL_STATUS_FAILED) {
        cliError("Unable to read the trace values.");
        return CLI_FAILED;
    }
    // A buffer without a whole header holds no trace.
    if (status != 0 || trace.size() < extrace::kTraceHeaderSize)
        return traceEmpty();

    const bool json = jsonIsActive();
    // In JSON mode nothing is printed here; the size goes into the object instead.
    if (!json)
        cliPrint("Total trace buffer size '%d' bytes\n", int(trace.size()));
    JsonLines lines("lines");
    CommandSink sink(json ? &lines : nullptr);
    extrace::TraceDecoder decoder;
    // open checks the header. TooSmall is reported as an empty trace; the other failures print
    // their own texts and stop before any statement is decoded.
    switch (decoder.open(trace.data(), trace.size(), sink)) {
    case extrace::TraceStatus::Ok:
        break;
    case extrace::TraceStatus::TooSmall:
        return traceEmpty();
    case extrace::TraceStatus::BadVersion:
        cliError("Invalid Trace header version. Only version '1' is supported.");
        // The version shown is read from the decoder after the failed open.
        cliPrintLine("  Found version '%d'", int(decoder.header().version));
        cliError("Error reading Trace buffer.");
        return CLI_FAILED;
    case extrace::TraceStatus::StringsTooLong:
        cliError("Invalid Trace header data. String length is greater than the data size.");
        cliError("Error reading Trace buffer.");
        return CLI_FAILED;
    }
    decoder.decodeStatements(sink);
    cliDebug("Freeing the memory.");
    // The object holds the size, the number of decoded blocks as subsystems, and the lines the
    // sink collected during decodeStatements.
    if (json) {
        JsonNode object;
        jsonInitObject("firmware-trace", "firmware-trace", &object);
        jsonAddInteger(&object, "size", "size", int32_t(trace.size()));
        jsonAddInteger(&object, "subsystems", "subsystems", int32_t(decoder.blocks().size()));
        JsonNode array = lines.take();
        jsonAppend(&object, &array);
        jsonRelease(&array);
        addToCollections(&object);
    }
    return CLI_OK;
}

int expanderFwtraceHelp() {
    cliPrintLine("Firmware trace:");
    cliPrintLine("This command reads the firmware trace buffer and prints its statements decoded");
    cliPrintLine("%4s %s", " ", "fwtrace");
    return 0;
}

const CommandOption g_expanderFwlogsOptions[] = {
    {"-raw", OPT_FLAG, "the stored log entries decoded, instead of the logs as the firmware renders them"},
    {nullptr, 0, nullptr},
};

namespace {

int healthText() {
    std::vector<uint8_t> text;
    // The text path reads its own buffer and, unlike the raw path, does not check the handle type.
    if (bsdScsiUploadLogsRegion(cliSelectedDevice()->record, extrace::kHealthTextBufferId, &text) != 0) {
        cliError("Unable to read the health log values.");
        cliError("Error reading the health logs of the device.");
        return CLI_FAILED;
    }
    if (jsonIsActive()) {
        // JSON lines come from shownText applied to the raw buffer; only the console path goes
        // through the library formatter.
        const std::string shown = extrace::shownText(text.data(), text.size());
        JsonLines lines("lines");
        lines.add(shown.data(), shown.size());
        JsonNode object;
        jsonInitObject("health-logs", "health-logs", &object);
        jsonAddInteger(&object, "size", "size", int32_t(text.size()));
        JsonNode array = lines.take();
        jsonAppend(&object, &array);
        jsonRelease(&array);
        addToCollections(&object);
        return CLI_OK;
    }
    // The shown text and its line end.
    std::string shown;
    if (!formatted(bsdScsiFormatDecodedHealthLogs, text, &shown))
        return CLI_FAILED;
    printText(shown.data(), shown.size());
    return CLI_OK;
}

// Progress of a log region read through memory: the line is drawn again
// after each piece with a turning character.
void regionProgress(void* context, uint32_t /*done*/, uint32_t size, uint32_t address) {
    static const char kTurn[] = "|/-\\";
    unsigned* step = static_cast<unsigned*>(context);
    // The first call draws the line fresh, and later calls erase the previous line before
    // redrawing. The turn character cycles every four calls: step 5 shows '/'.
    if (*step != 0)
        cliEraseLine();
    cliPrintLine("Uploading entire log region size '%d' bytes @ base address '%x' : %c", int(size), address,
                 kTurn[(*step)++ % 4]);
}

// The binary log: on the serial port the entries of the current log region,
// otherwise buffer 0xE5.
int fetchHealthEntries(std::vector<uint8_t>* log) {
    const DeviceListEntry* device = cliSelectedDevice();
    // Only SDB handles read the log region through memory with progress; every other handle reads
    // the entries buffer.
    if (device->record->handleType != TESSEL_HANDLE_TYPE_SDB) {
        if (bsdScsiUploadLogsRegion(device->record, extrace::kHealthEntriesBufferId, log) != 0) {
            cliError("Unable to read the health log values.");
            return CLI_FAILED;
        }
        return CLI_OK;
    }
    unsigned step = 0;
    const uint32_t status =
        bsdScsiUploadLogsRegionMemoryRead(device->record, log, nullptr, regionProgress, &step);
    if (status == extrace::kStatusNoLogRegion) {
        cliError("Unable to get the Flash log region.");
        return CLI_FAILED;
    }
    if (status != 0) {
        // Starts a fresh line after any progress output, before the error.
        cliPrint("\n");
        cliError("Unable to read the flash table offset header.");
        return CLI_FAILED;
    }
    return CLI_OK;
}

int healthRaw() {
    std::vector<uint8_t> log;
    if (fetchHealthEntries(&log) != CLI_OK)
        return CLI_FAILED;
    // Console output uses the library formatter. JSON parses the entries here, one object per
    // entry.
    if (!jsonIsActive()) {
        std::string text;
        if (!formatted(bsdScsiFormatHealthLogs, log, &text))
            return CLI_FAILED;
        printText(text.data(), text.size());
        return CLI_OK;
    }
    std::vector<extrace::HealthEntry> entries = extrace::parseHealthLog(log.data(), log.size());
    JsonNode array;
    jsonInitArray("health-log-entries", "health-log-entries", &array);
    for (const extrace::HealthEntry& e : entries) {
        JsonNode o;
        jsonInitObject("entry", "", &o);
        char ts[32];
        // The high word (timestamp1) comes before the low word (timestamp0), each as eight hex
        // digits, e.g. "0x00000001:0x0000a000".
        snprintf(ts, sizeof ts, "0x%08x:0x%08x", e.timestamp1, e.timestamp0);
        jsonAddKeyString(&o, "timestamp", "timestamp", ts);
        jsonAddHexInteger(&o, "log-sequence", "log-sequence", e.sequence, 1);
        jsonAddHexInteger(&o, "log-entry-qualifier", "log-entry-qualifier", e.qualifier, 1);
        jsonAddHexInteger(&o, "log-code", "log-code", int32_t(e.code), 1);
        jsonAddHexInteger(&o, "locale", "locale", e.locale, 1);
        jsonAddHexInteger(&o, "argument-type", "argument-type", e.argumentType, 1);
        jsonAddHexInteger(&o, "log-class", "log-class", e.logClass, 1);
        JsonNode data;
        jsonInitArray("log-specific-data", "log-specific-data", &data);
        for (uint32_t w : e.data) {
            char word[16];
            snprintf(word, sizeof word, "0x%08x", w);
            jsonAddString(&data, "word", word);
        }
        jsonAppend(&o, &data);
        jsonRelease(&data);
        jsonAppend(&array, &o);
        jsonRelease(&o);
    }
    addToCollections(&array);
    return CLI_OK;
}

} // namespace

int expanderFwlogsExecute(ArgWord argWord, char** words) {
    if (cliSelectedDevice() == nullptr || cliSelectedHandle() == nullptr) {
        cliError("Please select valid device. Device is not selected.");
        return CLI_FAILED;
    }
    // With more than one argument, the first is still checked and reported when it is no known
    // option.
    if (argWord > 2) {
        cliError("Invalid arguments specified.");
        if (cliFindOption(g_expanderFwlogsOptions, words[1]) == nullptr)
            cliOptionRefused(words[1]);
        return CLI_FAILED;
    }
    if (argWord == 2) {
        if (!cliOptionIs(g_expanderFwlogsOptions, words[1], "-raw")) {
            cliError("Invalid arguments specified. Command 'fwlogs -raw' is the valid argument.");
            cliOptionRefused(words[1]);
            return CLI_FAILED;
        }
        // Arguments are checked before the check-only return, so a check-only run still reports
        // bad input but reads nothing.
        if (cliOptionCheckOnly())
            return CLI_NOTHING_DONE;
        return healthRaw();
    }
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    return healthText();
}

int expanderFwlogsHelp() {
    cliPrintLine("Firmware health logs:");
    cliPrintLine("This command prints the firmware health logs");
    cliPrintLine("%4s %s", " ", "To print the health logs as the firmware renders them,");
    cliPrintLine("%8s %s", " ", "fwlogs");
    cliPrintLine("%4s %s", " ", "To print the stored log entries decoded,");
    cliPrintLine("%8s %s", " ", "fwlogs -raw");
    return 0;
}
