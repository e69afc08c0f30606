// The shell's own record of the command line and its program-wide state.
#pragma once

#include <cstdint>

inline constexpr const char* kVeldrunVersion = "4.15.0.0";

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
    char serialPort[1024];
    uint32_t runMode;
    bool help;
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

// Program-wide shell state.
struct ShellState {
    uint32_t runMode;           // copy of the run mode, read by the help listing
    bool jsonActive;            // set by --json
    bool libraryInitialised;
    bool exiting;
    uint32_t lastError;         // last shell error code
};
extern ShellState g_shell;

int cliParseArguments(int argc, char** argv, uint32_t* errorCode, ShellOptions* options);
int cliValidateArguments(const ShellOptions* options);
int cliRun(ShellOptions* options);
[[noreturn]] void cliExit(int code);
int cliPrintBanner();
int cliPrintUsage();
