// Lines typed by the user: the commands at the interactive prompt and the answers to
// the prompts of the commands (confirmations, numbers, values).
//
// When standard input and standard output are both a terminal, lines are read
// through the libedit line editor: the cursor keys edit the line, Up and Down walk
// the history (command lines are kept in ~/.veldrun_history, created 0600 and
// bounded), Ctrl-R searches it, and Tab completes command lines. Otherwise nothing
// of this is set up and standard input is read as a plain stream, exactly as
// without the editor.
#pragma once

#include <cstddef>
#include <string>

#include "cli/command.h"

enum : int {
    CLI_LINE_OK = 0,
    CLI_LINE_END = 1,         // end of input
    CLI_LINE_ERROR = 2,       // a read error
    CLI_LINE_INTERRUPTED = 3, // a signal interrupted the read; read again
};

// True when lines are read through the line editor (decided once, at the first call).
bool cliLineEditorActive();

// Number of entries the command history keeps, in memory and in its file.
inline constexpr int kCliHistorySize = 500;

// The command tables that Tab completion offers at the command prompt, in lookup
// order: fills at most max entries of tables and returns how many it filled.
using CliCompletionTables = size_t (*)(const CommandEntry** tables, size_t max);
void cliSetCompletionTables(CliCompletionTables source);

// Reads one command line through the line editor, prompt drawn by the editor (and
// written to the log file only). *line gets the line without its line end.
// Only when cliLineEditorActive().
int cliEditorReadCommand(const char* prompt, std::string* line);
// Adds a command line to the history and writes the history file.
void cliEditorRemember(const std::string& line);

// Shows prompt and reads one answer into buffer as fgets(buffer, size, stdin) would:
// the line and its line end when both fit, otherwise the first size - 1 characters.
// Without the editor the prompt goes through the print channel and standard input
// is read with fgets; with it the editor draws the prompt (written to the log file
// only) and reads the whole line. CLI_LINE_OK, CLI_LINE_END or CLI_LINE_ERROR.
int cliReadAnswerLine(const char* prompt, char* buffer, size_t size);
// After an answer that filled the buffer: drops the rest of that line from standard
// input (the editor has read the whole line already).
void cliDiscardAnswerRest();
