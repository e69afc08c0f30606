#include "capture.h"

#include <cstdarg>
#include <cstdio>

#include "cli/output.h"

namespace xtest {
namespace {

OutputChannels g_saved;

CLI_PRINTF(2, 0) void append(const char* prefix, const char* fmt, va_list args, bool line) {
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, args);
    Capture::text() += prefix;
    Capture::text() += buf;
    if (line) {
        Capture::text() += "\n";
    }
}

#define XT_CHANNEL(fn, prefix, line)                                                                         \
    CLI_PRINTF(1, 2) void fn(const char* fmt, ...) {                                                         \
        va_list args;                                                                                        \
        va_start(args, fmt);                                                                                 \
        append(prefix, fmt, args, line);                                                                     \
        va_end(args);                                                                                        \
    }
XT_CHANNEL(capPrint, "", false)
XT_CHANNEL(capLine, "", true)
XT_CHANNEL(capWarn, "WARN!! ", true)
XT_CHANNEL(capError, "ERROR: ", true)
XT_CHANNEL(capDebug, "DEBUG: ", true)
XT_CHANNEL(capVerbose, "VERBOSE: ", true)

} // namespace

std::string& Capture::text() {
    static std::string s;
    return s;
}

CLI_PRINTF(1, 2) void capNothing(const char*, ...) {}

Capture::Capture(bool withDebug) {
    g_saved = g_out;
    g_out = {capPrint,
             capLine,
             capWarn,
             capError,
             withDebug ? capDebug : capNothing,
             withDebug ? capVerbose : capNothing};
    text().clear();
}

Capture::~Capture() {
    g_out = g_saved;
}

} // namespace xtest
