// One option table per command: lookups by word, the parse into per-row slots, and
// the watch a check of the tables keeps on refused words.
#include "cli/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Null unless a check of the tables is installed through cliSetOptionCheck. While it is set,
// cliOptionRefused counts each refused word and keeps the last one, and cliOptionCheckOnly reports
// true.
CliOptionCheck* g_check = nullptr;

// Reports a programming error in how a command uses its option table, on standard error, and never
// returns. The flush comes before abort so the message is not lost.
[[noreturn]] void tableFault(const char* word, const char* what) {
    fprintf(stderr, "internal error: option '%s' %s\n", word != nullptr ? word : "(null)", what);
    fflush(stderr);
    std::abort();
}

} // namespace

// A linear scan up to the row whose word is nullptr, using exact, case-sensitive comparison. With
// duplicate words the first row wins. A null table or word gives nullptr.
const CommandOption* cliFindOption(const CommandOption* table, const char* word) {
    if (table == nullptr || word == nullptr)
        return nullptr;
    for (const CommandOption* o = table; o->word != nullptr; ++o) {
        if (std::strcmp(o->word, word) == 0)
            return o;
    }
    return nullptr;
}

// Like cliFindOption, but a word missing from the table aborts, so the reference returned always
// names a real row.
const CommandOption& cliOptionRow(const CommandOption* table, const char* word) {
    const CommandOption* row = cliFindOption(table, word);
    if (row == nullptr)
        tableFault(word, "is not in the command's option table");
    return *row;
}

bool cliRowIs(const CommandOption* row, const char* word) {
    return row != nullptr && row->word != nullptr && word != nullptr && std::strcmp(row->word, word) == 0;
}

// The row lookup comes first, so a word missing from the table aborts even when given is nullptr.
bool cliOptionIs(const CommandOption* table, const char* given, const char* word) {
    const CommandOption& row = cliOptionRow(table, word);
    return given != nullptr && std::strcmp(given, row.word) == 0;
}

void cliOptionRefused(const char* word) {
    if (g_check != nullptr) {
        g_check->refused += 1;
        g_check->lastRefused = word;
    }
}

bool cliOptionCheckOnly() {
    return g_check != nullptr;
}

void cliSetOptionCheck(CliOptionCheck* check) {
    g_check = check;
}

// Makes one slot per row in table order, so slot i always belongs to row i. Word-list rows get
// their list here, so list() can be read even before parse.
OptionValues::OptionValues(const CommandOption* table) : table_(table) {
    for (const CommandOption* o = table; o != nullptr && o->word != nullptr; ++o) {
        slots_.emplace_back();
        if (o->type == OPT_WORD_LIST)
            slots_.back().list = std::make_unique<OptionWordList>();
    }
}

OptionValues::~OptionValues() = default;

// Every slot is reset before the walk, so a second parse keeps nothing from the first. The
// descriptors point into slots_, which is never resized after construction, so those addresses
// stay valid.
int OptionValues::parse(ArgWord argWord, char** words) {
    std::vector<OptionDescriptor> rows;
    rows.reserve(slots_.size() + 1);
    size_t i = 0;
    for (const CommandOption* o = table_; o != nullptr && o->word != nullptr; ++o, ++i) {
        Slot& s = slots_[i];
        s = Slot{};
        if (o->type == OPT_WORD_LIST)
            s.list = std::make_unique<OptionWordList>();
        rows.push_back({o->word, o->type, &s.seen, &s.text, &s.u32, s.pair, s.list.get()});
    }
    // The row with a nullptr option ends the table for cliParseOptionTable.
    rows.push_back({nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr});
    return cliParseOptionTable(argWord, words, rows.data());
}

// typeA 0 accepts a row of any type, which is how seen() reads. Otherwise the row's type must
// equal typeA, typeB or typeC.
const OptionValues::Slot& OptionValues::slot(const char* word, int typeA, int typeB, int typeC) const {
    size_t i = 0;
    for (const CommandOption* o = table_; o != nullptr && o->word != nullptr; ++o, ++i) {
        if (std::strcmp(o->word, word) != 0)
            continue;
        if (typeA != 0 && o->type != typeA && o->type != typeB && o->type != typeC)
            tableFault(word, "is read as a value of another type");
        return slots_[i];
    }
    // Reached only when no row has the word, and this aborts, so the function never falls off its
    // end.
    tableFault(word, "is not in the command's option table");
}

bool OptionValues::seen(const char* word) const {
    return slot(word, 0).seen != 0;
}

char* OptionValues::text(const char* word) const {
    return slot(word, OPT_STRING, OPT_OPT_STRING).text;
}

uint32_t OptionValues::u32(const char* word, uint32_t fallback) const {
    const Slot& s = slot(word, OPT_HEX32, OPT_DEC32, OPT_OPT_DEC32);
    // For example, u32("x", 5) with x not given returns 5. An OPT_OPT_DEC32 option given without a
    // value is marked seen with 0, so it returns 0 and not the fallback.
    return s.seen != 0 ? s.u32 : fallback;
}

const uint32_t* OptionValues::pair(const char* word) const {
    return slot(word, OPT_HEX64).pair;
}

const OptionWordList& OptionValues::list(const char* word) const {
    return *slot(word, OPT_WORD_LIST).list;
}
