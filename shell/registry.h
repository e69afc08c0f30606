// The shell's registries: the command modules linked in, the global command
// table, the help groups, the command table of a (family, handle type), and
// the tokeniser and dispatcher.
#pragma once

#include <cstdint>

#include "cli/command.h"
#include "cli/module.h"

// The command modules linked into the shell, in help-listing order.
uint32_t cliModuleCount();
const CliModule* cliModuleAt(uint32_t index);

// Commands that need no device, in listing order: list, select, the modules'
// offline commands, help, quit. Ends with a row whose name is nullptr.
const CommandEntry* cliGlobalCommands();
// True for a command word that a module offers without a device.
bool cliIsOfflineCommand(const char* word);

// Help groups, in listing order: the global commands, then every module's groups.
uint32_t cliHelpGroupCount();
const HelpGroup* cliHelpGroupAt(uint32_t index);

// The descriptor row of (family, handle type) among the rows of every module, or nullptr.
const FamilyDescriptor* cliFindFamilyDescriptor(uint32_t family, uint32_t handleType);
// The command table of (family, handle type), or nullptr.
const CommandEntry* cliCommandTableFor(uint32_t family, uint32_t handleType);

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
