// Completion of a command line typed at the interactive prompt, from the command
// tables the dispatcher searches: the first word completes to a command word, the
// words after it to the command's option words, the value of an option that takes
// a text (a file name) to the names of files, and the word after `help` to a
// command word again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

struct CliCompletion {
    size_t wordStart = 0;                // where the word being completed starts in the line
    std::vector<std::string> candidates; // whole words that may replace it, sorted, no duplicates
    bool fileNames = false;              // candidates are paths; a folder ends with '/'
};

// The candidates for the word that ends at the end of beforeCursor (the line up to
// the cursor). Words are separated by blanks, as the tokeniser splits them. Tables
// are searched in the given order, as the dispatcher does; rows that the listings
// hide (listed 0) are not offered.
CliCompletion cliCompleteCommandLine(std::string_view beforeCursor, const CommandEntry* const* tables,
                                     size_t tableCount);

// The text to insert after the word typed so far: the rest of the only candidate and a
// blank (no blank after a folder), or the part that every candidate shares. Empty when
// the candidates share nothing beyond the typed word.
std::string cliCompletionInsertText(const CliCompletion& completion, std::string_view typedWord);
