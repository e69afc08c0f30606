// "tessel.ini": an INI-style file of sections and KEY = value lines.
#include "tessel/base/config.h"

#include "tessel/base/logger.h"

#include <cctype>
#include <cstdio>
#include <iterator>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel {

namespace {

// Longest line accepted, counted without its terminator; one longer line makes the whole parse
// give no configuration, not just that line.
constexpr size_t kMaxLineLength = 4096;

// Holds the configuration given to setActiveDebugConfig; activeDebugConfig hands out a pointer
// into it, which stays valid only until the next set.
std::optional<TesselDebugConfig> g_active;

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

struct KeyValue {
    std::string key;
    std::string value;
};

// Keys match exactly and case-sensitively, and unknown keys are ignored. Keys are applied in file
// order, so a repeated key keeps its last value. A key written without '=' has an empty value: a
// level key then becomes 0, and a string key such as DEBUG_LOG_FILE becomes set to an empty
// string.
void applyKey(TesselDebugConfig& config, const KeyValue& kv) {
    if (kv.key == "DEBUG_LOG_LEVEL_ALL")
        config.levelAll = parseLevel(kv.value);
    else if (kv.key == "DEBUG_LOG_LEVEL_HAL_EXPANDER")
        config.levelExpander = parseLevel(kv.value);
    else if (kv.key == "DEBUG_LOG_LEVEL_HAL_SCSI")
        config.levelScsi = parseLevel(kv.value);
    else if (kv.key == "DEBUG_LOG_LEVEL_HAL_CONTROLLER")
        config.levelController = parseLevel(kv.value);
    else if (kv.key == "DEBUG_LOG_LEVEL_HAL_SWITCH")
        config.levelSwitch = parseLevel(kv.value);
    else if (kv.key == "DEBUG_LOG_LEVEL_OTHERS")
        config.levelOthers = parseLevel(kv.value);
    else if (kv.key == "DEBUG_LOG_FILE")
        config.logFile = kv.value;
    else if (kv.key == "SDB_SPEED_INDEX")
        config.sdbSpeedIndex = kv.value;
    else if (kv.key == "SDB_DATA_BITS")
        config.sdbDataBits = kv.value;
    else if (kv.key == "SDB_STOP_BITS")
        config.sdbStopBits = kv.value;
    else if (kv.key == "SDB_PARITY")
        config.sdbParity = kv.value;
    else if (kv.key == "SDB_FLOW_CONTROL")
        config.sdbFlowControl = kv.value;
}

} // namespace

// Trailing blanks are not skipped, so "  12" gives 12 but "12 " gives 0, as do "0x4" and "-1". An
// empty or all-blank value runs no loop and gives 0.
uint32_t parseLevel(const std::string& value) {
    size_t i = 0;
    while (i < value.size() && isBlank(value[i]))
        ++i;
    uint32_t level = 0;
    for (; i < value.size(); ++i) {
        char c = value[i];
        if (c < '0' || c > '9')
            return 0;
        level = level * 10 + uint32_t(c - '0'); // wraps like an unsigned conversion
    }
    return level;
}

std::optional<TesselDebugConfig> parseDebugConfig(const std::string& text) {
    if (text.size() <= 2)
        return std::nullopt;

    // Cut into lines at newline, carriage return or zero byte; check each.
    std::vector<std::string> lines;
    std::string current;
    // A line is rejected when it is too long or holds any byte other than tab or printable ASCII,
    // and that failure ends the whole parse with nullopt. Because '\r' also splits lines, a CRLF
    // file yields an extra empty line per line, and the key loop skips those.
    auto endLine = [&]() -> bool {
        bool bad = current.size() > kMaxLineLength;
        for (char c : current) {
            unsigned char u = static_cast<unsigned char>(c);
            if (u != '\t' && !(u >= 0x20 && u <= 0x7E))
                bad = true;
        }
        if (bad) {
            // The line may hold anything; it is an argument, never the format.
            logger(Module::Others).info("Unable to parse the line %s", current.c_str());
            return false;
        }
        lines.push_back(current);
        current.clear();
        return true;
    };
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\0') {
            if (!endLine())
                return std::nullopt;
        } else {
            current += c;
        }
    }
    // The last line counts even without a terminator; an empty remainder adds nothing.
    if (!current.empty() && !endLine())
        return std::nullopt;

    // Sections hold keys; keys before any section belong to an unnamed one.
    std::vector<KeyValue> keys; // in file order, sections flattened
    for (const std::string& raw : lines) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[')
            continue; // a section header (or an ignored malformed one): keys of all sections count alike
        KeyValue kv;
        size_t eq = line.find('=');
        // A bare word becomes a key with an empty value.
        if (eq == std::string::npos) {
            kv.key = line;
        } else {
            kv.key = trim(line.substr(0, eq));
            std::string value = line.substr(eq + 1);
            // Only '#' starts a trailing comment inside a value; ';' is kept. For example,
            // "DEBUG_LOG_FILE = a.log # x" gives the value "a.log".
            size_t hash = value.find('#');
            if (hash != std::string::npos)
                value.resize(hash);
            kv.value = trim(value);
        }
        keys.push_back(std::move(kv));
    }
    // A file holding only blanks, comments and section headers gives no configuration.
    if (keys.empty())
        return std::nullopt;

    TesselDebugConfig config;
    for (const KeyValue& kv : keys)
        applyKey(config, kv);
    return config;
}

std::optional<TesselDebugConfig> readDebugConfig(const char* path) {
    // Only a regular file of reasonable size is a configuration; a directory,
    // FIFO or device (opened without blocking) counts as no configuration.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > kMaxConfigFileSize) {
        ::close(fd);
        return std::nullopt;
    }
    // The buffer is sized from fstat. If the file shrinks before reading ends, the read comes up
    // short and the size check below gives nullopt; bytes added after fstat are not read.
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
        // A read interrupted by a signal is retried. A return of 0 (early end of file) or any
        // other error ends the loop short.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    if (done != text.size())
        return std::nullopt;
    return parseDebugConfig(text);
}

const TesselDebugConfig* activeDebugConfig() {
    return g_active ? &*g_active : nullptr;
}
void setActiveDebugConfig(std::optional<TesselDebugConfig> config) {
    g_active = std::move(config);
}

} // namespace tessel
