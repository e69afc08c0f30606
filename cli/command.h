// Command tables and the declarative option parser shared by every command
// executor: the contract between the shell and the command modules.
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

// One option word of a command: the one table of the command's options. The
// executor's parser reads it (cliParseOptions, or cliFindOption/cliOptionIs in a
// hand-written walk), and completion at the interactive prompt, the bash completion
// script and the manual page are made from it, so they offer exactly what the
// parser accepts. Where the value goes follows from the type: a parse fills one
// slot per row of an OptionValues (cli/options.h), read back by the word.
struct CommandOption {
    const char* word; // nullptr ends the list
    int type;         // OPT_* below: OPT_FLAG takes no value, OPT_OPT_* an optional one, the others one
    const char* description; // one line for the manual page
};

struct CommandEntry {
    const char* name;        // nullptr ends a table
    const char* description; // one line, shown in listings
    HelpPrinter help;        // prints the help page; returns 0
    int listed;              // 1 shown in listings
    CommandExecutor execute;
    // The command's option words; nullptr when the command takes no options (rows
    // written with five values get nullptr).
    const CommandOption* options;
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

// The row of table whose word equals word exactly; nullptr when none (or no table).
const CommandOption* cliFindOption(const CommandOption* table, const char* word);
// True when given equals word. word is one the calling code names; a word that is
// not in the table is a programming error: reported and the program aborted, so a
// parser never knows an option its table lacks.
bool cliOptionIs(const CommandOption* table, const char* given, const char* word);
// True when row is the row of word: for a parser shared by variants whose tables
// differ, after it found the row in the variant's table.
bool cliRowIs(const CommandOption* row, const char* word);
// The row of a word the calling code names; aborts as cliOptionIs does when absent.
const CommandOption& cliOptionRow(const CommandOption* table, const char* word);

// Every parser calls this for a word it refuses because no row of its table has it
// (after printing its own message). A check of the tables (a test) watches it.
void cliOptionRefused(const char* word);
// True while such a check runs: an executor then returns CLI_NOTHING_DONE right
// after its words were accepted, before it touches a device or a file.
bool cliOptionCheckOnly();

// What a check of the option tables sees.
struct CliOptionCheck {
    uint32_t refused = 0; // words refused as no option of the table
    const char* lastRefused = nullptr;
};
// Starts (check != nullptr) or ends (nullptr) a check of the option tables.
void cliSetOptionCheck(CliOptionCheck* check);
