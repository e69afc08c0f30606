// Stop signals during a command (see interrupt.h).
#include "cli/interrupt.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cli/outfile.h"
#include "cli/output.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Lock-free, so the handler may change it.
std::atomic<int> g_count{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::string g_deviceState;

void onStopSignal(int signal) {
    const int count = ++g_count;
    if (count == 1) {
        TesselNoteInterrupt(signal);
        return;
    }
    // The second is ignored while the first is handled (the cleanup runs); a
    // third ends the run without waiting for it.
    if (count >= 3) {
        cliOutputFilesAbandonAll(); // no half-written temporary file stays behind
        _exit(128 + signal);
    }
}

} // namespace

void cliInstallInterruptHandlers() {
    for (int signal : kStopSignals) {
        struct sigaction old {};
        if (sigaction(signal, nullptr, &old) != 0)
            continue;
        // A background job of a script keeps the signals it was started without.
        if (old.sa_handler == SIG_IGN)
            continue;
        struct sigaction act {};
        act.sa_handler = onStopSignal;
        sigemptyset(&act.sa_mask);
        act.sa_flags = 0; // no SA_RESTART: a blocking read returns so the line can be dropped
        sigaction(signal, &act, nullptr);
    }
}

void cliClearInterrupt() {
    TesselClearInterrupt();
    g_count = 0;
    g_deviceState.clear();
}

const char* cliSignalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGPIPE:
        return "SIGPIPE";
    default:
        return "a signal";
    }
}

void cliNoteDeviceState(const char* text) {
    if (text == nullptr || text[0] == '\0' || g_deviceState.find(text) != std::string::npos)
        return;
    if (!g_deviceState.empty())
        g_deviceState += "; ";
    g_deviceState += text;
}

void cliReportInterruption(const char* name) {
    const int signal = cliInterruptSignal();
    if (signal == 0)
        return;
    CliCleanupScope printing; // the line is printed although a signal is pending
    cliError("'%s' was interrupted by %s; %s.", name != nullptr ? name : "", cliSignalName(signal),
             g_deviceState.empty() ? "the device was left as it was" : g_deviceState.c_str());
}
