// Output channels, logging set-up and the console utilities built on them
// (hex dump, line eraser, yes/no and numeric prompts).
#include "cli/output.h"
#include "cli/progress.h"
#include "tessel/tessel.h"

#include "cli/json.h"
#include "cli/line_reader.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Every message is formatted into a buffer of this size; longer texts are cut.
constexpr size_t kMessageSize = 2048;

// Path of the log file; empty when no log file is set up.
std::string g_logPath;
CliLibrarySinkRegistrar g_sinkRegistrar = nullptr;
bool g_logFailed = false; // a log file could not be opened or written

CLI_PRINTF(2, 0) void formatMessage(char (&buffer)[kMessageSize], const char* fmt, va_list args) {
    int n = vsnprintf(buffer, sizeof buffer, fmt, args);
    if (n < 0) {
        buffer[0] = '\0';
    }
}

void consoleWrite(const char* prefix, const char* text, bool lineEnd) {
    if (prefix != nullptr) {
        fputs(prefix, stdout);
    }
    fputs(text, stdout);
    if (lineEnd) {
        fputc('\n', stdout);
    }
}

// Records an error message in the JSON document when JSON output is active.
// A guard keeps errors raised while recording from recursing.
void recordJsonError(const char* text) {
    static bool recording = false;
    if (recording || !jsonIsActive()) {
        return;
    }
    recording = true;
    char entry[kMessageSize];
    snprintf(entry, sizeof entry, "Error: %s", text);
    jsonAddLog(entry);
    recording = false;
}

// ---- console forms ----

CLI_PRINTF(1, 2) void consolePrint(const char* fmt, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, fmt);
    formatMessage(text, fmt, args);
    va_end(args);
    consoleWrite(nullptr, text, false);
}

CLI_PRINTF(1, 2) void consolePrintLine(const char* fmt, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, fmt);
    formatMessage(text, fmt, args);
    va_end(args);
    consoleWrite(nullptr, text, true);
}

CLI_PRINTF(1, 2) void consoleWarning(const char* fmt, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, fmt);
    formatMessage(text, fmt, args);
    va_end(args);
    consoleWrite("WARN!! ", text, true);
}

CLI_PRINTF(1, 2) void consoleError(const char* fmt, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, fmt);
    formatMessage(text, fmt, args);
    va_end(args);
    // After a stop signal a command's failures are its interruption's doing;
    // the one interruption line says so instead.
    if (TesselInterruptPending() != 0)
        return;
    consoleWrite("ERROR: ", text, true);
    recordJsonError(text);
}

CLI_PRINTF(1, 2) void consoleDebug(const char* fmt, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, fmt);
    formatMessage(text, fmt, args);
    va_end(args);
    consoleWrite("[CLI-DEBUG  ]: ", text, true);
}

CLI_PRINTF(1, 2) void consoleVerbose(const char* fmt, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, fmt);
    formatMessage(text, fmt, args);
    va_end(args);
    consoleWrite("[CLI-VERBOSE]: ", text, true);
}

CLI_PRINTF(1, 2) void disabledChannel(const char* /*fmt*/, ...) {}

} // namespace

void cliPrintText(const char* data, size_t length) {
    if (g_out.print == consolePrint) {
        fwrite(data, 1, length, stdout);
        return;
    }
    constexpr size_t kPiece = 1024; // well below what one channel call carries
    for (size_t at = 0; at < length; at += kPiece) {
        const size_t n = length - at < kPiece ? length - at : kPiece;
        g_out.print("%.*s", int(n), data + at);
    }
}

namespace {

// ---- log-file forms ----

// Appends one message to the log file (opened and closed per message), then
// echoes it on the console when the channel echoes.
void logWrite(const char* prefix, const char* text, bool lineEnd, bool echo) {
    FILE* file = g_logPath.empty() ? nullptr : fopen(g_logPath.c_str(), "a+");
    if (file == nullptr) {
        // Reported once; the run then ends with exit status 1.
        if (!g_logFailed)
            consoleError("Unable to open the log file '%s'. Open error.", g_logPath.c_str());
        g_logFailed = true;
    } else {
        bool ok = true;
        if (prefix != nullptr) {
            ok = fputs(prefix, file) >= 0;
        }
        ok = fputs(text, file) >= 0 && ok;
        if (lineEnd) {
            ok = fputc('\n', file) != EOF && ok;
        }
        // Buffered data is only known to be written once the file is closed.
        ok = fclose(file) == 0 && ok;
        if (!ok) {
            if (!g_logFailed)
                consoleError("Unable to write to the log file '%s'.", g_logPath.c_str());
            g_logFailed = true;
        }
    }
    if (echo) {
        consoleWrite(prefix, text, lineEnd);
    }
}

CLI_PRINTF(1, 2) void logPrint(const char* fmt, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, fmt);
    formatMessage(text, fmt, args);
    va_end(args);
    logWrite(nullptr, text, false, true);
}

CLI_PRINTF(1, 2) void logPrintLine(const char* fmt, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, fmt);
    formatMessage(text, fmt, args);
    va_end(args);
    logWrite(nullptr, text, true, true);
}

CLI_PRINTF(1, 2) void logWarning(const char* fmt, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, fmt);
    formatMessage(text, fmt, args);
    va_end(args);
    logWrite("WARN!! ", text, true, true);
}

CLI_PRINTF(1, 2) void logError(const char* fmt, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, fmt);
    formatMessage(text, fmt, args);
    va_end(args);
    if (TesselInterruptPending() != 0) {
        logWrite("ERROR: ", text, true, false); // the log file keeps it
        return;
    }
    logWrite("ERROR: ", text, true, true);
    recordJsonError(text);
}

CLI_PRINTF(1, 2) void logDebug(const char* fmt, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, fmt);
    formatMessage(text, fmt, args);
    va_end(args);
    logWrite("[CLI-DEBUG]: ", text, true, false);
}

CLI_PRINTF(1, 2) void logVerbose(const char* fmt, ...) {
    char text[kMessageSize];
    va_list args;
    va_start(args, fmt);
    formatMessage(text, fmt, args);
    va_end(args);
    logWrite("[CLI-VERBOSE]: ", text, true, false);
}

constexpr OutputChannels kConsoleDefaults = {consolePrint, consolePrintLine, consoleWarning,
                                             consoleError, disabledChannel,  disabledChannel};

// The library's own log lines, shown as they are on the console.
void librarySink(const char* line) {
    if (line != nullptr) {
        fputs(line, stdout);
    }
}

// Shows prompt and reads one line of standard input into buffer (at most size - 1
// characters). Returns false at end of input or on a read error. The newline is
// removed; the rest of a line longer than the buffer is discarded so it is not
// taken as the next answer.
bool readAnswer(const char* prompt, char* buffer, size_t size, bool* endOfInput) {
    *endOfInput = false;
    const int got = cliReadAnswerLine(prompt, buffer, size);
    if (got != CLI_LINE_OK) {
        *endOfInput = got == CLI_LINE_END;
        clearerr(stdin);
        return false;
    }
    size_t len = strlen(buffer);
    if (len > 0 && buffer[len - 1] == '\n') {
        buffer[len - 1] = '\0';
    } else if (len + 1 == size) {
        // Too long for the buffer: drop the rest of the line. The answer keeps its
        // length above any accepted answer, so it is still refused.
        cliDiscardAnswerRest();
    }
    return true;
}

enum class Question { Operation, Plain, Caller };

// Asks until a yes or no arrives. Returns true for yes.
bool askYesNo(Question question, const char* text) {
    char answer[128];
    char prompt[kMessageSize] = "";
    if (question == Question::Operation) {
        snprintf(prompt, sizeof prompt, "Do you want to continue to perform '%s' (Yes/No) : ", text);
    } else if (question == Question::Plain) {
        snprintf(prompt, sizeof prompt, "Do you want to continue (Yes / No) : ");
    } else if (text != nullptr) {
        snprintf(prompt, sizeof prompt, "%s (Yes/No) : ", text);
    }
    for (;;) {
        bool endOfInput = false;
        if (!readAnswer(prompt, answer, sizeof answer, &endOfInput)) {
            cliError("Not able to get user input.");
            return false;
        }
        if (strlen(answer) > 3) {
            cliPrintLine("Invalid input string specified.");
            continue;
        }
        for (char* p = answer; *p != '\0'; ++p) {
            if (*p >= 'a' && *p <= 'z') {
                *p = static_cast<char>(*p - 'a' + 'A');
            }
        }
        if (strcmp(answer, "YES") == 0) {
            return true;
        }
        if (strcmp(answer, "NO") == 0) {
            return false;
        }
        cliPrintLine("Invalid input specified.");
    }
}

} // namespace

OutputChannels g_out = kConsoleDefaults;

void cliOutputReset() {
    g_out = kConsoleDefaults;
    g_logPath.clear();
    g_logFailed = false;
}

bool cliLogWriteFailed() {
    return g_logFailed;
}

bool cliDebugEnabled() {
    return g_out.debug != disabledChannel;
}

bool cliConsoleChannelInPlace() {
    return g_out.print == consolePrint && g_out.printLine == consolePrintLine;
}

const char* cliLogFilePath() {
    return g_logPath.empty() ? nullptr : g_logPath.c_str();
}

void cliLogOnly(const char* text) {
    if (!g_logPath.empty() && text != nullptr) {
        logWrite(nullptr, text, false, false);
    }
}

void cliSetLibrarySinkRegistrar(CliLibrarySinkRegistrar registrar) {
    g_sinkRegistrar = registrar;
}

int cliSetupLogging(const char* logFileName, bool verbose, bool debug) {
    if (logFileName == nullptr || logFileName[0] == '\0') {
        consoleError("Unable to open the log file '%s'. Open error.",
                     logFileName != nullptr ? logFileName : "");
        return 1;
    }
    std::string upper = logFileName;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (upper == "NULL") {
        // Console mode: slots 0 to 3 stay as they are.
        if (verbose) {
            g_out.debug = consoleDebug;
            g_out.verbose = consoleVerbose;
            // The sink stays for the life of the process; register it once.
            static bool sinkRegistered = false;
            if (g_sinkRegistrar != nullptr && !sinkRegistered) {
                g_sinkRegistrar(librarySink);
                sinkRegistered = true;
            }
        }
        if (debug) {
            g_out.debug = consoleDebug;
        }
        return 0;
    }

    FILE* file = fopen(logFileName, "w+");
    if (file == nullptr) {
        consoleError("Unable to open the log file '%s'. Open error.", logFileName);
        return 1;
    }
    fclose(file);
    g_logPath = logFileName;
    g_out.print = logPrint;
    g_out.printLine = logPrintLine;
    g_out.warning = logWarning;
    g_out.error = logError;
    g_out.debug = disabledChannel;
    g_out.verbose = disabledChannel;
    if (verbose) {
        g_out.debug = logDebug;
        g_out.verbose = logVerbose;
    }
    if (debug) {
        g_out.debug = logDebug;
    }
    return 0;
}

int cliHexDump(const uint8_t* data, uint32_t length, uint64_t startAddress) {
    if (data == nullptr) {
        length = 0;
    }
    if (length % 4 == 0) {
        cliPrintLine("%-8s  %s %s %s %s", "", "       0", "       4", "       8", "       C");
        for (uint32_t offset = 0; offset < length; offset += 16) {
            uint32_t rowLength = length - offset < 16 ? length - offset : 16;
            std::string row;
            char piece[32];
            snprintf(piece, sizeof piece, "%08llx: ", static_cast<unsigned long long>(startAddress + offset));
            row += piece;
            for (uint32_t word = 0; word < 4; ++word) {
                if (word * 4 < rowLength) {
                    uint32_t value;
                    memcpy(&value, data + offset + word * 4, sizeof value);
                    snprintf(piece, sizeof piece, "%08x ", value);
                } else {
                    snprintf(piece, sizeof piece, "%8s ", "");
                }
                row += piece;
            }
            row += "  ";
            for (uint32_t i = 0; i < rowLength; ++i) {
                uint8_t c = data[offset + i];
                row += c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.';
                if (i % 4 == 3 && i + 1 < rowLength) {
                    row += ' ';
                }
            }
            cliPrint("%s\n", row.c_str());
        }
    } else {
        cliPrintLine("\n%-8s  %-2s %-2s %-2s %-2s %-2s %-2s %-2s %-2s ", "", "0 ", "1 ", "2 ", "3 ", "4 ",
                     "5 ", "6 ", "7 ");
        for (uint32_t offset = 0; offset < length; offset += 8) {
            char row[64];
            int used =
                snprintf(row, sizeof row, "%08llx ", static_cast<unsigned long long>(startAddress + offset));
            for (uint32_t i = offset; i < length && i < offset + 8; ++i) {
                used += snprintf(row + used, sizeof row - static_cast<size_t>(used), "%02x ", data[i]);
            }
            cliPrint("%s\n", row);
        }
    }
    return 0;
}

int cliHexDumpChecked(const uint8_t* data, uint32_t length, uint64_t startAddress) {
    if (data == nullptr || length == 0) {
        cliError("Accessing invalid memory.");
        return 1;
    }
    return cliHexDump(data, length, startAddress);
}

void cliEraseLine() {
    // Cursor escapes only where a terminal shows them: never into a pipe, a
    // file, a log or a capture.
    if (!cliProgressRedraws())
        return;
    cliPrint("\x1b[A");
    cliPrint("%80c\n", ' ');
    cliPrint("\x1b[A");
}

int cliConfirm(const char* operation) {
    bool yes = askYesNo(operation != nullptr ? Question::Operation : Question::Plain, operation);
    if (yes) {
        return 0;
    }
    if (operation != nullptr) {
        cliPrintLine("'%s' operation aborted by user.", operation);
    } else {
        cliPrintLine("Operation aborted.");
    }
    return 4;
}

int cliAskYesNo(const char* question) {
    if (askYesNo(Question::Caller, question)) {
        return 0;
    }
    cliPrintLine("Operation aborted by user.");
    return 4;
}

int cliPromptNumber(int repeat, const char* prompt, const char* errorText, uint32_t minimum, uint32_t maximum,
                    int allowEmpty, uint32_t* value) {
    if (prompt == nullptr || errorText == nullptr || value == nullptr || minimum > maximum) {
        cliPrintLine("FATAL: Invalid user parameter information. Code error.");
        return 1;
    }
    char maxText[16];
    snprintf(maxText, sizeof maxText, "%u", maximum);
    const size_t maxDigits = strlen(maxText);

    char answer[2048];
    for (;;) {
        bool endOfInput = false;
        bool accepted = false;
        if (!readAnswer(prompt, answer, sizeof answer, &endOfInput)) {
            if (endOfInput) {
                cliPrint("\n");
                fflush(stdout);
                exit(0);
            }
            cliError("Unable to get the user input.");
            return 1;
        } else if (answer[0] == '\0') {
            if (allowEmpty) {
                return 3;
            }
        } else {
            size_t len = strlen(answer);
            bool digits = true;
            for (size_t i = 0; i < len; ++i) {
                if (!isdigit(static_cast<unsigned char>(answer[i]))) {
                    digits = false;
                    break;
                }
            }
            if (digits && len <= maxDigits) {
                unsigned long long number = strtoull(answer, nullptr, 10);
                if (number >= minimum && number <= maximum) {
                    *value = static_cast<uint32_t>(number);
                    accepted = true;
                }
            }
        }
        if (accepted) {
            return 0;
        }
        if (!repeat) {
            return 1;
        }
        cliError("%s", errorText);
    }
}
