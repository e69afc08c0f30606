// The declarative option parser of the command executors: a table of
// OptionDescriptor rows (OptionValues makes them from a command's option table)
// says where each option's value goes, and this walk fills the results.
#include <cstdint>
#include <cstring>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/util.h"

namespace {

// The number of elements in OptionWordList's fixed words array, and so the most values one list
// option can hold.
constexpr uint32_t kWordListCapacity = sizeof(OptionWordList::words) / sizeof(OptionWordList::words[0]);

// count includes the command word at index 0, which is why pos starts at 1.
struct Walk {
    uint32_t count;
    char** words;
    uint32_t pos; // names the option word when a handler starts
};

// An empty string counts as a value. A word that begins with '-', such as "-5", never does, so no
// value may start with '-'.
bool isValueWord(const char* word) {
    return word != nullptr && word[0] != '-';
}

// nullptr once the option word is the last word.
const char* nextWord(const Walk& w) {
    return (w.pos + 1 < w.count) ? w.words[w.pos + 1] : nullptr;
}

// For a descriptor row whose target pointer for its type is missing.
int internalError(const OptionDescriptor& row) {
    cliError("Invalid command. '%s' option has invalid target value. Internal Error.", row.option);
    return CLI_OPT_TABLE_ERROR;
}

// Decimal digits only, at most 10 of them, and within 32 bits.
int parseDecimalValue(const OptionDescriptor& row, const char* text, uint32_t* value) {
    if (!cliIsDecimal(text)) {
        cliError("Invalid command. '%s' option has invalid decimal value.", row.option);
        return CLI_OPT_VALUE_ERROR;
    }
    uint64_t v = 0;
    const size_t length = std::strlen(text);
    // The loop stops as soon as v passes UINT32_MAX, so the 64-bit sum cannot overflow.
    // "4294967296" ends with v = 4294967296 and is refused.
    for (size_t i = 0; i < length && v <= UINT32_MAX; ++i)
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // The length test also refuses long zero-padded text: "00000000001" has 11 digits and is
    // refused although its value is 1.
    if (length > 10 || v > UINT32_MAX) {
        cliError("Invalid command. '%s' option has invalid decimal value. Valid range is from 0 to %u",
                 row.option, static_cast<unsigned>(UINT32_MAX));
        return CLI_OPT_VALUE_ERROR;
    }
    *value = static_cast<uint32_t>(v);
    return CLI_OK;
}

int handleFlag(Walk& w, const OptionDescriptor& row) {
    *row.seen = 1;
    w.pos += 1;
    return CLI_OK;
}

// pos moves past the value, or only past the option when nothing follows, before the check. Either
// way parsing stops on an error.
int handleString(Walk& w, const OptionDescriptor& row) {
    const char* next = nextWord(w);
    w.pos += next ? 2 : 1;
    if (!isValueWord(next)) {
        cliError("Invalid command. '%s' option must require a value.", row.option);
        return CLI_OPT_VALUE_ERROR;
    }
    if (row.stringResult == nullptr)
        return internalError(row);
    *row.seen = 1;
    *row.stringResult = const_cast<char*>(next);
    return CLI_OK;
}

int handleHex32(Walk& w, const OptionDescriptor& row) {
    const char* next = nextWord(w);
    w.pos += next ? 2 : 1;
    if (!isValueWord(next)) {
        cliError("Invalid command. '%s' option must require an unsigned value.", row.option);
        return CLI_OPT_VALUE_ERROR;
    }
    if (row.u32Result == nullptr)
        return internalError(row);
    uint32_t value = 0;
    // A nonzero result from cliParseHex32 means the text is not a valid 32-bit hex value.
    if (cliParseHex32(next, &value) != 0) {
        cliError("Invalid command. '%s' option has invalid Hex value.", row.option);
        return CLI_OPT_VALUE_ERROR;
    }
    *row.seen = 1;
    *row.u32Result = value;
    return CLI_OK;
}

// Shared start of types 4 and 5: a value that exists and does not begin with '-'.
int requireUnsignedValue(Walk& w, const OptionDescriptor& row, const char** value) {
    // Unlike the string handlers, pos moves only once a next word exists. A missing value and one
    // beginning with '-' get different messages.
    const char* next = nextWord(w);
    if (next == nullptr) {
        cliError("Invalid command. '%s' option must require a value.", row.option);
        return CLI_OPT_VALUE_ERROR;
    }
    w.pos += 2;
    if (next[0] == '-') {
        cliError("Invalid command. '%s' option must require an unsigned value.", row.option);
        return CLI_OPT_VALUE_ERROR;
    }
    *value = next;
    return CLI_OK;
}

int handleDecimal32(Walk& w, const OptionDescriptor& row) {
    const char* next = nullptr;
    int rc = requireUnsignedValue(w, row, &next);
    if (rc != CLI_OK)
        return rc;
    if (row.u32Result == nullptr)
        return internalError(row);
    uint32_t value = 0;
    rc = parseDecimalValue(row, next, &value);
    if (rc != CLI_OK)
        return rc;
    *row.seen = 1;
    *row.u32Result = value;
    return CLI_OK;
}

int handleHex64(Walk& w, const OptionDescriptor& row) {
    const char* next = nullptr;
    const int rc = requireUnsignedValue(w, row, &next);
    if (rc != CLI_OK)
        return rc;
    if (row.pairResult == nullptr)
        return internalError(row);
    uint32_t high = 0;
    uint32_t low = 0;
    // Exactly 16 hex digits: the first 8 are the high half and the last 8 the low half.
    // "00000001FFFFFFFF" gives high 1 and low 0xFFFFFFFF.
    if (std::strlen(next) != 16 || cliParseHexDigits(next, 8, &high) != 0 ||
        cliParseHexDigits(next + 8, 8, &low) != 0) {
        cliError("Invalid command. '%s' option has invalid value format.", row.option);
        return CLI_OPT_VALUE_ERROR;
    }
    row.pairResult[1] = high;
    row.pairResult[0] = low;
    *row.seen = 1;
    return CLI_OK;
}

// The option alone still counts as seen, with a nullptr text. In "-name -all", -name gets nullptr
// and -all is then parsed as its own option.
int handleOptionalString(Walk& w, const OptionDescriptor& row) {
    const char* next = nextWord(w);
    w.pos += 1;
    if (row.stringResult == nullptr)
        return internalError(row);
    *row.seen = 1;
    if (isValueWord(next)) {
        *row.stringResult = const_cast<char*>(next);
        w.pos += 1;
    } else {
        *row.stringResult = nullptr;
    }
    return CLI_OK;
}

// The first value is required. After it, every following word that does not begin with '-' joins
// the list, up to the end of the words.
int handleWordList(Walk& w, const OptionDescriptor& row) {
    const char* next = nextWord(w);
    w.pos += next ? 2 : 1;
    if (!isValueWord(next)) {
        cliError("Invalid command. '%s' option must require a value.", row.option);
        return CLI_OPT_VALUE_ERROR;
    }
    if (row.listResult == nullptr)
        return internalError(row);
    OptionWordList* list = row.listResult;
    list->count = 0;
    list->words[list->count++] = const_cast<char*>(next);
    while (w.pos < w.count && isValueWord(w.words[w.pos])) {
        // The list has fixed room; more values than that are refused, not dropped.
        if (list->count == kWordListCapacity) {
            cliError("Invalid command. '%s' option accepts at most %u values.", row.option,
                     static_cast<unsigned>(kWordListCapacity));
            return CLI_OPT_VALUE_ERROR;
        }
        list->words[list->count++] = w.words[w.pos];
        w.pos += 1;
    }
    *row.seen = 1;
    return CLI_OK;
}

// Without a value the option is marked seen with 0. A value that is present but not a valid
// decimal is an error, not an absent value.
int handleOptionalDecimal32(Walk& w, const OptionDescriptor& row) {
    const char* next = nextWord(w);
    w.pos += 1;
    if (row.u32Result == nullptr)
        return internalError(row);
    if (isValueWord(next)) {
        w.pos += 1;
        uint32_t value = 0;
        const int rc = parseDecimalValue(row, next, &value);
        if (rc != CLI_OK)
            return rc;
        *row.seen = 1;
        *row.u32Result = value;
        return CLI_OK;
    }
    *row.seen = 1;
    *row.u32Result = 0;
    return CLI_OK;
}

} // namespace

int cliParseOptionTable(ArgWord argWord, char** words, const OptionDescriptor* table) {
    Walk w{argWordCount(argWord), words, 1};
    // Only the command word was given. This result comes before the null checks, so a null table
    // is not reported in that case.
    if (w.count == 1)
        return CLI_OPT_BARE_COMMAND;
    if (words == nullptr || table == nullptr) {
        cliError("Invalid parser option specified. Internal error occurred.");
        return CLI_OPT_TABLE_ERROR;
    }
    while (w.pos < w.count) {
        const char* word = words[w.pos];
        const OptionDescriptor* row = table;
        // Exact, case-sensitive match against each row until the row with a nullptr option.
        while (row->option != nullptr && std::strcmp(row->option, word) != 0)
            ++row;
        if (row->option == nullptr) {
            cliError("Unknown '%s' command line option specified.", word);
            cliOptionRefused(word);
            // The suggestion is drawn only from the options of this table.
            CliNearestWord nearest(word);
            for (const OptionDescriptor* known = table; known->option != nullptr; ++known)
                nearest.consider(known->option);
            nearest.suggest();
            return CLI_OPT_UNKNOWN;
        }
        // Only types within the OPT_FLAG to OPT_OPT_DEC32 range reach the switch. Any type in that
        // range not named in a case goes to the optional-decimal handler.
        if (row->type < OPT_FLAG || row->type > OPT_OPT_DEC32) {
            cliError("Invalid parser option specified. Internal error occurred.");
            return CLI_OPT_TABLE_ERROR;
        }
        if (row->seen == nullptr)
            return internalError(*row);
        // seen must start at 0 for every row; OptionValues::parse resets it. A second use of the
        // same option is refused rather than overwriting the first.
        if (*row->seen != 0) {
            cliError("'%s' option is specified multiple times.", row->option);
            return CLI_OPT_VALUE_ERROR;
        }
        int rc = CLI_OK;
        switch (row->type) {
        case OPT_FLAG:
            rc = handleFlag(w, *row);
            break;
        case OPT_STRING:
            rc = handleString(w, *row);
            break;
        case OPT_HEX32:
            rc = handleHex32(w, *row);
            break;
        case OPT_DEC32:
            rc = handleDecimal32(w, *row);
            break;
        case OPT_HEX64:
            rc = handleHex64(w, *row);
            break;
        case OPT_OPT_STRING:
            rc = handleOptionalString(w, *row);
            break;
        case OPT_WORD_LIST:
            rc = handleWordList(w, *row);
            break;
        default:
            rc = handleOptionalDecimal32(w, *row);
            break;
        }
        // The first failure ends the walk. Values already stored by earlier options stay in their
        // targets.
        if (rc != CLI_OK)
            return rc;
    }
    return CLI_OK;
}
