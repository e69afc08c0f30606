// Output channels: every message of the shell and its commands goes through
// the six operations of one table (print, print line, warning, error, debug,
// verbose). Options rearrange the table to add a log file or enable the
// debug/verbose levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#define CLI_PRINTF(fmtIdx, argIdx) __attribute__((format(printf, fmtIdx, argIdx)))

// printf-style; the attribute makes the compiler check every call through the table.
typedef void (*OutputFn)(const char* fmt, ...) CLI_PRINTF(1, 2);

struct OutputChannels {
    OutputFn print;     // slot 0: text, no line end
    OutputFn printLine; // slot 1: text and a line end
    OutputFn warning;   // slot 2: "WARN!! " prefix
    OutputFn error;     // slot 3: "ERROR: " prefix; recorded in the JSON document in JSON mode
    OutputFn debug;     // slot 4: disabled at start-up
    OutputFn verbose;   // slot 5: disabled at start-up
};

// The one table, set to the console defaults at start-up.
extern OutputChannels g_out;

// Shorthands used everywhere; they call through the table so redirection applies.
#define cliPrint(...) g_out.print(__VA_ARGS__)
#define cliPrintLine(...) g_out.printLine(__VA_ARGS__)
#define cliWarn(...) g_out.warning(__VA_ARGS__)
#define cliError(...) g_out.error(__VA_ARGS__)
#define cliDebug(...) g_out.debug(__VA_ARGS__)
#define cliVerbose(...) g_out.verbose(__VA_ARGS__)

// While alive, the error channel prints as the warning channel: for checks whose
// failure the command reports but survives (an upload that saves the bytes of an
// invalid image succeeds; its reasons are warnings, since an ERROR line means
// the run fails).
class CliErrorsAsWarnings {
  public:
    CliErrorsAsWarnings() : saved_(g_out.error) { g_out.error = g_out.warning; }
    ~CliErrorsAsWarnings() { g_out.error = saved_; }
    CliErrorsAsWarnings(const CliErrorsAsWarnings&) = delete;
    CliErrorsAsWarnings& operator=(const CliErrorsAsWarnings&) = delete;

  private:
    OutputFn saved_;
};

// Prints text as it stands (no format) through the print channel: with the
// console's own print channel in one write to standard output, otherwise in
// pieces through the channel. For long device-derived texts (already made
// printable) such as decoded traces.
void cliPrintText(const char* data, size_t length);

// Resets the table to the console defaults and forgets the log file.
void cliOutputReset();

// Log file path, or nullptr when no log file is set up.
const char* cliLogFilePath();

// True when the debug channel shows its lines (--debug, --verbose), so a caller
// may skip building a debug line nobody sees.
bool cliDebugEnabled();

// True while the print channels are the console's own (no capture has taken them).
bool cliConsoleChannelInPlace();
// True once the log file could not be opened or written (reported once on the
// console); the run then ends with exit status 1.
bool cliLogWriteFailed();

// Appends text to the log file only, as the print channel would; nothing without a log
// file. For prompts that the line editor draws on the console itself.
void cliLogOnly(const char* text);

// Called by --verbose, --log and --debug right after the flag and file name are
// stored: the log file (or "NULL") and the levels given so far.
int cliSetupLogging(const char* logFileName, bool verbose, bool debug);

// Registers the sink through which the library's own log lines reach the console
// (installed by cliSetupLogging for "--verbose NULL"). The shell wires this to the
// library's log-callback registration once the library exists; nullptr until then.
using CliLibrarySinkRegistrar = void (*)(void (*sink)(const char* line));
void cliSetLibrarySinkRegistrar(CliLibrarySinkRegistrar registrar);

// Console utilities.
int cliHexDump(const uint8_t* data, uint32_t length, uint64_t startAddress);
int cliHexDumpChecked(const uint8_t* data, uint32_t length,
                      uint64_t startAddress); // "Accessing invalid memory."
// Moves the cursor up over the previous line and blanks it, so a progress line
// is redrawn in place; writes nothing unless standard output is a terminal that
// the console's own channels print to (cliProgressRedraws()).
void cliEraseLine();
int cliConfirm(const char* operation); // 0 yes, 4 abandoned
int cliAskYesNo(const char* question); // 0 yes, 4 abandoned
int cliPromptNumber(int repeat, const char* prompt, const char* errorText, uint32_t minimum, uint32_t maximum,
                    int allowEmpty, uint32_t* value); // 0 value, 1 refused/failed, 3 empty answer allowed
