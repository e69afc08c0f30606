// Stop signals during a command. SIGINT, SIGTERM, SIGHUP and SIGPIPE only
// note the signal (the library's clock then returns from its sleeps early);
// the command's loops and waits ask cliInterrupted() and stop at the next safe
// point, the command gives back what it took (a cleanup scope), and the shell
// prints one line naming what was interrupted and the device's state, then
// ends the run with 128 + the signal number (or, at the interactive prompt,
// comes back to the prompt). A signal that was ignored when the program
// started stays ignored. A second signal while the cleanup runs is ignored; a
// third ends the run at once.
#pragma once

#include "tessel/tessel.h"

// Installs the handlers (once, at program start).
void cliInstallInterruptHandlers();

// The pending stop signal, or 0 (also 0 inside a cleanup scope).
inline int cliInterrupted() {
    return TesselInterruptPending();
}
// The stop signal noted during this command, or 0.
inline int cliInterruptSignal() {
    return TesselInterruptSignal();
}
// Forgets the signal (after its line was printed, at the interactive prompt).
void cliClearInterrupt();

// The signal's name: "SIGINT", ...
const char* cliSignalName(int signal);

// What the command left the device in, for the interruption line: each
// cleanup that gave something back says so ("the flash was given back to the
// firmware"); the line joins them. Reset by cliClearInterrupt.
void cliNoteDeviceState(const char* text);
// Prints the one interruption line for the command `name`.
void cliReportInterruption(const char* name);

// While it lives, what the command gives back is given back whole: nothing
// counts as interrupted, and a second signal is ignored.
class CliCleanupScope {
  public:
    CliCleanupScope() { TesselCleanupBegin(); }
    ~CliCleanupScope() { TesselCleanupEnd(); }
    CliCleanupScope(const CliCleanupScope&) = delete;
    CliCleanupScope& operator=(const CliCleanupScope&) = delete;
};
