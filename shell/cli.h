// The shell's own record of the command line, its program-wide state, and the
// entry points of the run modes.
#pragma once

#include <cstdint>

#include "cli/batch.h"
#include "cli/version.h"

// Limits of the input the shell accepts.
inline constexpr uint32_t kCliMaxCommandLength = 1023;   // characters of one command line
inline constexpr uint32_t kCliSerialPortNameSize = 1024; // field size, 1023 characters

enum TargetKind : uint32_t {
    TARGET_NONE = 0,
    TARGET_INDEX = 1, // -i
    TARGET_PCI = 2,   // -pci
    TARGET_WWID = 3,  // -wwid
    TARGET_SDB = 4,   // -sdb
};

enum RunMode : uint32_t {
    RUN_MODE_NONE = 0,
    RUN_MODE_INTERACTIVE = 1,
    RUN_MODE_ONE_LINE = 2,
    RUN_MODE_BATCH = 3,
    RUN_MODE_LIST = 4,
    RUN_MODE_ONE_LINE_NO_TARGET = 8,
};

enum : uint32_t {
    SHELL_STATUS_STARTUP_FAILED = 0x2020000,
    SHELL_STATUS_SYNTAX_ERROR = 0x2020003,
    SHELL_STATUS_UNKNOWN_COMMAND = 0x2030004,
};

// Results of cliValidateArguments / cliRun besides 0 and the command's own result.
enum : int {
    CLI_RUN_REFUSED = 48,          // the option combination was refused
    CLI_RUN_SELECTION_FAILED = 50, // discovery or target selection failed
};

struct ShellPciAddress {
    uint16_t bus;
    uint16_t device;
    uint16_t function;
    uint32_t segment;
};

struct ShellOptions {
    uint32_t targetKind;
    ShellPciAddress pci;
    uint32_t targetIndex;
    uint32_t wwidLow;
    uint32_t wwidHigh;
    char serialPort[kCliSerialPortNameSize];
    uint32_t runMode;
    bool help;
    bool version; // --version: print the program, release and build, nothing else
    bool json;
    bool verbose;
    bool log;
    bool debug;
    const char* logFileName;
    const char* batchFileName;
    const char* jsonFileName;
    uint32_t commandWordCount;
    char** commandWords;
    uint32_t argc;
    char** argv;
};

// Program-wide shell state (the selected device lives in shell/devices.h).
struct ShellState {
    uint32_t runMode; // copy of the run mode, read by the help listing
    bool jsonActive;  // set by --json once the document exists
    bool libraryInitialised;
    bool exiting;
    uint32_t lastError; // last shell error code
};
extern ShellState g_shell;

// Program entry: start-up, parsing, run and exit. Does not return.
[[noreturn]] void cliMain(int argc, char** argv);

int cliParseArguments(int argc, char** argv, uint32_t* errorCode, ShellOptions* options);
int cliValidateArguments(const ShellOptions* options);
int cliRun(ShellOptions* options);
[[noreturn]] void cliExit(int code);
int cliPrintBanner();
int cliPrintUsage();
// "veldrun 4.15.0 (<build>)": the answer to --version.
int cliPrintVersion();

// The options of the command line in lookup order: the word and the name of the value
// the option takes ("file", "index", "location", "wwid", "port"; nullptr for none). The
// completion script and the manual page are made from them.
struct CliOptionInfo {
    const char* word;
    const char* value;
};
uint32_t cliOptionCount();
CliOptionInfo cliOptionAt(uint32_t index);

// Argument formats of the target options. Each returns 0 when the text is valid.
// Index: decimal digits only; values beyond 32 bits read as 0xFFFFFFFF (out of range at selection).
int cliParseIndexValue(const char* text, uint32_t* index);
// PCI location: [segment:]bus:device:function, hex fields with optional 0x prefix; also the
// slot form of lspci -D and sysfs, [segment:]bus:device.function.
int cliParsePciLocation(const char* text, ShellPciAddress* address);
// WWID: exactly 16 hex digits, or 8 hex digits, ':' and 8 hex digits (the form --list and
// show print); first 8 high, last 8 low.
int cliParseWwidValue(const char* text, uint32_t* low, uint32_t* high);

// Run modes.
[[noreturn]] void cliInteractiveLoop(ShellOptions* options);
// The interactive loop when standard input is a terminal: the same prompt, limits and
// messages, lines read through the line editor.
[[noreturn]] void cliEditorInteractiveLoop(ShellOptions* options);
// After a command (or a line dropped) at the interactive prompt: Ctrl-C brings
// the prompt back; another stop signal ends the shell with 128 + its number.
void cliAfterInteractiveCommand();
int cliRunBatchFile(const char* fileName, ShellOptions* options);
// True when the shell is in one-line mode (2 or 8); the listing hides `select` then.
bool cliIsOneLineMode(uint32_t runMode);
// True for the command words that need no target on the command line.
bool cliCommandNeedsNoTarget(const char* word);
