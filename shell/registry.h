// Command tables, the registry keyed by (device family, handle type), and the
// declarative option parser shared by every command executor.
#pragma once

#include <cstdint>

// First argument of every executor: low 16 bits the word count (command word
// included); high 16 bits the run mode, only for "list".
using ArgWord = uint32_t;
inline uint32_t argWordCount(ArgWord a) {
    return a & 0xFFFFu;
}
inline uint32_t argWordRunMode(ArgWord a) {
    return a >> 16;
}

using CommandExecutor = int (*)(ArgWord argWord, char** words);
using HelpPrinter = int (*)();

struct CommandEntry {
    const char* name;        // nullptr ends a table
    const char* description; // one line, shown in listings
    HelpPrinter help;        // prints the help page; returns 0
    int listed;              // 1 shown in listings
    CommandExecutor execute;
};

struct CommandRegistryRow {
    uint32_t family;
    uint32_t handleType; // 0x100000 stands for every SCSI handle type
    const CommandEntry* table;
};

struct HelpGroup {
    const char* platformTitle;
    const char* interfaceTitle; // may be nullptr
    const CommandEntry* table;
};

// Executor results shared by every Part.
enum : int {
    CLI_OK = 0,
    CLI_FAILED = 1,
    CLI_NOTHING_DONE = 3,
    CLI_ABANDONED = 4,
    CLI_OPT_BARE_COMMAND = 20,
    CLI_OPT_UNKNOWN = 21,
    CLI_OPT_TABLE_ERROR = 22,
    CLI_UNKNOWN_COMMAND = 23,
    CLI_SYNTAX = 48,
    CLI_OPT_VALUE_ERROR = 49,
};

// Option types of OptionDescriptor.
enum : int {
    OPT_FLAG = 1,
    OPT_STRING = 2,
    OPT_HEX32 = 3,
    OPT_DEC32 = 4,
    OPT_HEX64 = 5,
    OPT_OPT_STRING = 6,
    OPT_WORD_LIST = 7,
    OPT_OPT_DEC32 = 8,
};

struct OptionWordList {
    uint32_t count;
    char* words[1024];
};

struct OptionDescriptor {
    const char* option; // nullptr ends the table
    int type;
    int* seen;
    char** stringResult;
    uint32_t* u32Result;
    uint32_t* pairResult; // [0] low, [1] high
    OptionWordList* listResult;
};

// 0 all accepted; 20 only the command word; 21 unknown option; 22 table error; 49 value error.
int cliParseOptionTable(ArgWord argWord, char** words, const OptionDescriptor* table);

// Handle type bit shared by every SCSI handle type; registries use it for "any SCSI".
inline constexpr uint32_t kCliHandleTypeMaskScsi = 0x100000;
inline uint32_t cliNormaliseHandleType(uint32_t handleType) {
    return (handleType & kCliHandleTypeMaskScsi) ? kCliHandleTypeMaskScsi : handleType;
}

// Command tables, in listing order. Each ends with a row whose name is nullptr.
extern const CommandEntry g_globalCommands[];       // commands that need no device
extern const CommandEntry g_expanderGen1Commands[]; // expanders 0x401/0x402 over SCSI
extern const CommandEntry g_expanderGen2Commands[]; // expanders 0x403 over SCSI
extern const CommandEntry g_switchScsiCommands[];   // switches over SCSI
extern const CommandEntry g_switchSerialCommands[]; // switches over the serial debug port
extern const CommandEntry g_switchPcieCommands[];   // switches over PCIe

// Registries keyed by (family, normalised handle type); each ends with a row of zeros.
extern const CommandRegistryRow g_expanderRegistryFirst[];
extern const CommandRegistryRow g_expanderRegistrySecond[];
extern const CommandRegistryRow g_switchRegistry[];

// Help groups, in listing order.
extern const HelpGroup g_helpGroups[];
extern const uint32_t g_helpGroupCount;

// The command table of a (family, handle type) pair in one registry, or nullptr.
const CommandEntry* cliRegistryLookup(const CommandRegistryRow* registry, uint32_t family,
                                      uint32_t handleType);
// Table for an expander (first registry, then second) or a switch; nullptr when none matches.
const CommandEntry* cliExpanderCommandTable(uint32_t family, uint32_t handleType);
const CommandEntry* cliSwitchCommandTable(uint32_t family, uint32_t handleType);

// The row of a table whose name equals word exactly; nullptr when none. The search
// stops at a row without help printer or executor.
const CommandEntry* cliFindCommand(const CommandEntry* table, const char* word);

// Splits a command line at blanks into newly allocated words (free with cliFreeTokens).
// 0 with at least one word; 3 for an empty line or one without words; 1 for a line
// longer than 1023 characters (after the error message and the usage page).
int cliTokenizeCommand(const char* line, uint32_t* count, char*** words);
void cliFreeTokens(uint32_t count, char** words);

struct ShellOptions;
// Looks the command word up (global table, then the selected device's table) and runs
// its executor. 23 for an empty or unknown command, 1 for too many words.
int cliExecuteCommand(uint32_t count, char** words, const ShellOptions* options);

// The command listing: grouped when no device is selected, else global + device table.
void cliPrintCommandListing();

// The commands this part of the shell owns.
int cliHelpExecute(ArgWord argWord, char** words);
int cliHelpHelp();
int cliQuitExecute(ArgWord argWord, char** words);
int cliQuitHelp();
