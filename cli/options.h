// Parsing an executor's words against the command's one option table (the
// CommandOption rows its command-table row names): the values land in one slot
// per row and are read back by the option word.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cli/command.h"

class OptionValues {
  public:
    explicit OptionValues(const CommandOption* table);
    OptionValues(const OptionValues&) = delete;
    OptionValues& operator=(const OptionValues&) = delete;
    ~OptionValues();

    // The shared option parser (cliParseOptionTable) over the table's rows, with its
    // results and messages: 0, 20 (command word only), 21, 22 or 49.
    int parse(ArgWord argWord, char** words);

    // Read back by word. A word that is not in the table, or a reader that does not
    // fit the row's type, is a programming error: reported and the program aborted.
    bool seen(const char* word) const;
    // OPT_STRING, OPT_OPT_STRING: the value, nullptr when not given.
    char* text(const char* word) const;
    // OPT_HEX32, OPT_DEC32, OPT_OPT_DEC32: the value when seen, otherwise fallback.
    uint32_t u32(const char* word, uint32_t fallback = 0) const;
    // OPT_HEX64: [0] low half, [1] high half (zero when not seen).
    const uint32_t* pair(const char* word) const;
    // OPT_WORD_LIST: the words given (count 0 when not seen).
    const OptionWordList& list(const char* word) const;

    const CommandOption* table() const { return table_; }

  private:
    struct Slot {
        int seen = 0;
        char* text = nullptr;
        uint32_t u32 = 0;
        uint32_t pair[2] = {0, 0};
        std::unique_ptr<OptionWordList> list;
    };
    const Slot& slot(const char* word, int typeA, int typeB = 0, int typeC = 0) const;

    const CommandOption* table_;
    std::vector<Slot> slots_;
};
