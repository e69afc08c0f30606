// Loggers, indent depth and sinks.
#include "tessel/base/logger.h"

#include "tessel/base/config.h"
#include "tessel/bytes.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace tessel {

namespace {

constexpr size_t kMessageBuffer = 2048;
// The limit includes the newline, so a line cut to 2047 characters reaches the sink without its
// line end.
constexpr size_t kMaxLine = 2047;
constexpr int kMaxIndent = 33;

Logger g_loggers[kModuleCount];
Logger g_disabled;
bool g_loggersExist = false;
TesselLogSink g_sink = nullptr;
// Shared by all loggers. It changes only through enabled enter and exit calls, and it is never
// reset by creating or destroying the loggers.
int g_indent = 0;
std::string g_logFileName;
bool g_logFileNameSet = false;

const char* const kPrefix[kLogOpCount] = {
    "[DEBUG  ]: ", " ", "[VERBOSE]: ", "[FENTER ]: ", "[FEXIT  ]: ", ""};
const bool kLineEnd[kLogOpCount] = {true, false, true, true, true, true};

void writeLine(LogOp op, const char* fmt, va_list ap) TESSEL_PRINTF(2, 0);

void writeLine(LogOp op, const char* fmt, va_list ap) {
    char message[kMessageBuffer];
    // A formatted message longer than 2047 characters is truncated here, before the indent and
    // prefix are added.
    vsnprintf(message, sizeof message, fmt, ap);

    std::string line;
    // Each depth level adds two blanks, capped at 33; a negative depth also gets 33. For example,
    // depth 3 gives 6 blanks, depth 16 gives 32, and depth 17 gives 33.
    int blanks = g_indent < 0 ? kMaxIndent : (g_indent > kMaxIndent / 2 ? kMaxIndent : 2 * g_indent);
    line.assign(size_t(blanks), ' ');
    line += kPrefix[unsigned(op)];
    line += message;
    if (kLineEnd[unsigned(op)])
        line += '\n';
    if (line.size() > kMaxLine)
        line.resize(kMaxLine);
    // The sink is called with the whole line; with no sink installed the line is dropped.
    if (g_sink != nullptr)
        g_sink(line.c_str());
}

// The level bits combine. For example, level 5 (debug plus trace) enables debug, info, enter and
// exit but not verbose or dump.
void applyLevel(Logger& l, uint32_t level) {
    if (level & kLevelDebug) {
        l.enable(LogOp::Debug);
        l.enable(LogOp::Info);
    }
    if (level & kLevelVerbose) {
        l.enable(LogOp::Verbose);
        l.enable(LogOp::Dump);
    }
    if (level & kLevelTrace) {
        l.enable(LogOp::Info);
        l.enable(LogOp::Enter);
        l.enable(LogOp::Exit);
    }
}

// Without DEBUG_LOG_FILE the sink stays as it is. The value "NULL" selects the console; any other
// value names the file for the file sink.
void applySinkFromConfig(const TesselDebugConfig& config) {
    if (!config.logFile)
        return;
    if (*config.logFile == "NULL") {
        g_sink = consoleSink;
    } else {
        setLogFileName(config.logFile->c_str());
        g_sink = fileSink;
    }
}

void applyConfig(const TesselDebugConfig& config) {
    // A non-zero levelAll applies to all five loggers, and the per-module levels are then ignored.
    if (config.levelAll != 0) {
        for (Logger& l : g_loggers) {
            applyLevel(l, config.levelAll);
            applySinkFromConfig(config);
        }
        return;
    }
    const struct {
        Module module;
        uint32_t level;
    } order[] = {
        {Module::Controller, config.levelController},
        {Module::Expander, config.levelExpander},
        {Module::Scsi, config.levelScsi},
        {Module::Switch, config.levelSwitch},
        {Module::Others, config.levelOthers},
    };
    for (const auto& o : order) {
        if (o.level == 0)
            continue;
        // A module with level 0 keeps all of its operations disabled.
        applyLevel(g_loggers[unsigned(o.module)], o.level);
        applySinkFromConfig(config);
    }
}

} // namespace

#define TESSEL_LOG_OP(fn, op)                                                                                \
    void Logger::fn(const char* fmt, ...) {                                                                  \
        if (!enabled_[unsigned(op)])                                                                         \
            return;                                                                                          \
        va_list ap;                                                                                          \
        va_start(ap, fmt);                                                                                   \
        writeLine(op, fmt, ap);                                                                              \
        va_end(ap);                                                                                          \
    }

TESSEL_LOG_OP(debug, LogOp::Debug)
TESSEL_LOG_OP(info, LogOp::Info)
TESSEL_LOG_OP(verbose, LogOp::Verbose)

void Logger::enter(const char* fmt, ...) {
    if (!enabled_[unsigned(LogOp::Enter)])
        return;
    va_list ap;
    va_start(ap, fmt);
    writeLine(LogOp::Enter, fmt, ap);
    va_end(ap);
    // The depth rises after the enter line is written and, in exit, falls before the exit line is
    // written, so a matching pair prints at the same indent.
    ++g_indent;
}

void Logger::exit(const char* fmt, ...) {
    if (!enabled_[unsigned(LogOp::Exit)])
        return;
    --g_indent;
    va_list ap;
    va_start(ap, fmt);
    writeLine(LogOp::Exit, fmt, ap);
    va_end(ap);
}

// Hex dump as verbose lines: dword layout for sizes that are a multiple of
// 4, byte layout otherwise.
void Logger::dump(const void* buffer, uint32_t size) {
    if (!enabled_[unsigned(LogOp::Dump)])
        return;
    // Verbose is forced on so that the rows go out even when only dump is enabled; the previous
    // setting is restored on both return paths.
    const bool verboseOn = enabled_[unsigned(LogOp::Verbose)];
    enabled_[unsigned(LogOp::Verbose)] = true; // the rows go out as verbose lines of this logger
    if (buffer == nullptr || size == 0) {
        verbose("Invalid memory for dump. PtrBuffer=%x, SizeInBytes=%x", buffer != nullptr ? 1u : 0u, size);
        enabled_[unsigned(LogOp::Verbose)] = verboseOn;
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (size % 4 == 0) {
        verbose("%-8s  %-8s %-8s %-8s %-8s", "", "0 ", "4 ", "8 ", "C ");
        // Each row covers 16 bytes: four words read little-endian, blank columns past the end,
        // then printable characters with a space after every 4 bytes. For example, a size of 20
        // gives one full row and a row holding one word.
        for (uint32_t row = 0; row < size; row += 16) {
            char line[128];
            int n = snprintf(line, sizeof line, "%08x: ", row);
            uint32_t rowBytes = size - row < 16 ? size - row : 16;
            for (uint32_t w = 0; w < 4; ++w) {
                if (w * 4 < rowBytes) {
                    uint32_t word = bytes::le32(bytes + row + w * 4);
                    n += snprintf(line + n, sizeof line - size_t(n), "%08x ", word);
                } else {
                    n += snprintf(line + n, sizeof line - size_t(n), "%8s ", "");
                }
            }
            n += snprintf(line + n, sizeof line - size_t(n), "  ");
            for (uint32_t i = 0; i < rowBytes; ++i) {
                uint8_t c = bytes[row + i];
                line[n++] = (c >= 0x20 && c <= 0x7E) ? char(c) : '.';
                if (i % 4 == 3 && i + 1 < rowBytes)
                    line[n++] = ' ';
            }
            line[n] = '\0';
            verbose("%s", line);
        }
    } else {
        verbose("%-8s  %-2s %-2s %-2s %-2s %-2s %-2s %-2s %-2s", "", "0 ", "1 ", "2 ", "3 ", "4 ", "5 ", "6 ",
                "7 ");
        // Byte layout: eight hex bytes per row, prefixed by the row offset, with no character
        // column.
        for (uint32_t row = 0; row < size; row += 8) {
            char line[64];
            int n = snprintf(line, sizeof line, "%08x ", row);
            for (uint32_t i = row; i < size && i < row + 8; ++i)
                n += snprintf(line + n, sizeof line - size_t(n), "%02x ", bytes[i]);
            verbose("%s", line);
        }
    }
    enabled_[unsigned(LogOp::Verbose)] = verboseOn;
}

Logger& logger(Module m) {
    // The fallback logger is reset on every such call, so anything enabled on it is lost by the
    // next call.
    if (!g_loggersExist || unsigned(m) >= kModuleCount) {
        g_disabled = Logger();
        return g_disabled;
    }
    return g_loggers[unsigned(m)];
}

void createLoggers() {
    // A sink set earlier through setSink is kept; only a missing one becomes the do-nothing sink.
    if (g_sink == nullptr)
        g_sink = nullSink;
    for (Logger& l : g_loggers)
        l = Logger();
    g_loggersExist = true;
    if (const TesselDebugConfig* config = activeDebugConfig())
        applyConfig(*config);
}

void destroyLoggers() {
    for (Logger& l : g_loggers)
        l = Logger();
    g_loggersExist = false;
    // Clearing the sink means the next createLoggers installs the do-nothing sink unless one is
    // set first.
    g_sink = nullptr;
}

bool loggersExist() {
    return g_loggersExist;
}
TesselLogSink currentSink() {
    return g_sink;
}
void setSink(TesselLogSink sink) {
    g_sink = sink;
}

void nullSink(const char*) {}

void consoleSink(const char* line) {
    fputs(line, stdout);
    fflush(stdout);
}

void fileSink(const char* line) {
    const char* name = g_logFileNameSet ? g_logFileName.c_str() : "tessel.log";
    // The file is opened in append mode and closed again for every line; a file that cannot be
    // opened drops the line silently.
    FILE* f = fopen(name, "a+");
    if (f == nullptr)
        return;
    fputs(line, f);
    fclose(f);
}

void setLogFileName(const char* name) {
    g_logFileNameSet = name != nullptr;
    g_logFileName = name != nullptr ? name : "";
}

int indentDepth() {
    return g_indent;
}
void setIndentDepth(int depth) {
    g_indent = depth;
}

} // namespace tessel
