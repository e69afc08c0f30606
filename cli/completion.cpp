// Command-line completion from the command tables and the file system.
#include "cli/completion.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A row the dispatcher would find: tables end at a row without help printer or executor.
template <typename Fn> void forEachRow(const CommandEntry* table, Fn fn) {
    if (table == nullptr)
        return;
    for (const CommandEntry* row = table; row->name != nullptr; ++row) {
        if (row->help == nullptr || row->execute == nullptr)
            return;
        fn(*row);
    }
}

// The row of the first table that holds word, as the dispatcher looks it up.
const CommandEntry* findRow(const CommandEntry* const* tables, size_t tableCount, std::string_view word) {
    // Tables are searched in order, so a name in an earlier table hides the same name in a later
    // one.
    for (size_t t = 0; t < tableCount; ++t) {
        const CommandEntry* found = nullptr;
        forEachRow(tables[t], [&](const CommandEntry& row) {
            if (found == nullptr && word == row.name)
                found = &row;
        });
        if (found != nullptr)
            return found;
    }
    return nullptr;
}

const CommandOption* findOption(const CommandEntry* row, std::string_view word) {
    // A command without options has no rows, so nothing is found.
    for (const CommandOption* o = row->options; o != nullptr && o->word != nullptr; ++o) {
        if (word == o->word)
            return o;
    }
    return nullptr;
}

void commandWords(const CommandEntry* const* tables, size_t tableCount, std::string_view prefix,
                  std::vector<std::string>* out) {
    for (size_t t = 0; t < tableCount; ++t) {
        forEachRow(tables[t], [&](const CommandEntry& row) {
            // Only listed rows are offered; a name listed in several tables is added once per
            // table and deduplicated by the caller.
            if (row.listed != 0 && startsWith(row.name, prefix))
                out->emplace_back(row.name);
        });
    }
}

// Option words of row that start with prefix and are not among the words already given.
void optionWords(const CommandEntry* row, const std::vector<std::string_view>& given, std::string_view prefix,
                 std::vector<std::string>* out) {
    for (const CommandOption* o = row->options; o != nullptr && o->word != nullptr; ++o) {
        if (!startsWith(o->word, prefix))
            continue;
        // Every word given so far is compared, values included, so an option already on the line
        // is not offered again.
        if (std::find(given.begin(), given.end(), std::string_view(o->word)) == given.end())
            out->emplace_back(o->word);
    }
}

// Paths that start with typed: the entries of its folder part whose names start with
// the rest. Hidden entries only when the name typed so far starts with '.'.
void fileNames(std::string_view typed, std::vector<std::string>* out) {
    const size_t slash = typed.rfind('/');
    // The folder part is kept in each candidate so that it replaces the whole typed word: typed
    // conf/ma with an entry main.txt gives conf/main.txt.
    const std::string folderPart =
        slash == std::string_view::npos ? "" : std::string(typed.substr(0, slash + 1));
    const std::string_view namePart = slash == std::string_view::npos ? typed : typed.substr(slash + 1);
    const std::string folder = folderPart.empty() ? "." : folderPart;
    // With no slash the current folder is listed and candidates carry no folder prefix; an
    // unreadable folder gives no candidates.
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !startsWith(name, namePart))
            continue;
        if (name[0] == '.' && !startsWith(namePart, "."))
            continue;
        std::string path = folderPart + std::string(name);
        struct stat st {};
        // A folder gets a trailing '/', so inserting it adds no blank and completion can go on
        // inside it.
        if (stat((folder + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            path += '/';
        out->push_back(std::move(path));
    }
    closedir(dir);
}

} // namespace

CliCompletion cliCompleteCommandLine(std::string_view beforeCursor, const CommandEntry* const* tables,
                                     size_t tableCount) {
    CliCompletion result;
    // Only blanks separate words: for 'read -f ab' the word starts at 8 and typed is 'ab'.
    const size_t lastBlank = beforeCursor.rfind(' ');
    result.wordStart = lastBlank == std::string_view::npos ? 0 : lastBlank + 1;
    const std::string_view typed = beforeCursor.substr(result.wordStart);

    // The complete words before the one being completed.
    std::vector<std::string_view> words;
    for (size_t i = 0; i < result.wordStart;) {
        while (i < result.wordStart && beforeCursor[i] == ' ')
            ++i;
        const size_t start = i;
        while (i < result.wordStart && beforeCursor[i] != ' ')
            ++i;
        if (i > start)
            words.push_back(beforeCursor.substr(start, i - start));
    }

    if (words.empty()) {
        commandWords(tables, tableCount, typed, &result.candidates);
    } else if (const CommandEntry* row = findRow(tables, tableCount, words[0])) {
        // Only the word just before the one being typed is looked up as an option, never the
        // command word itself.
        const CommandOption* previous = words.size() > 1 ? findOption(row, words.back()) : nullptr;
        const bool valueNext = previous != nullptr && previous->type != OPT_FLAG;
        const bool valueOptional =
            valueNext && (previous->type == OPT_OPT_STRING || previous->type == OPT_OPT_DEC32);
        // help completes command names for its first argument, and after an option with an
        // optional value a typed '-' is taken as the next option rather than the value.
        if (std::strcmp(row->name, "help") == 0 && words.size() == 1) {
            commandWords(tables, tableCount, typed, &result.candidates);
        } else if (valueNext && !(valueOptional && startsWith(typed, "-"))) {
            // A text value is most often a file name; numbers are not completed.
            if (previous->type == OPT_STRING || previous->type == OPT_OPT_STRING) {
                fileNames(typed, &result.candidates);
                result.fileNames = true;
            }
        } else {
            optionWords(row, words, typed, &result.candidates);
        }
    }
    // Sorting removes duplicates from several tables and lets cliCompletionInsertText use the
    // first and last entries.
    std::sort(result.candidates.begin(), result.candidates.end());
    result.candidates.erase(std::unique(result.candidates.begin(), result.candidates.end()),
                            result.candidates.end());
    return result;
}

std::string cliCompletionInsertText(const CliCompletion& completion, std::string_view typedWord) {
    const std::vector<std::string>& c = completion.candidates;
    if (c.empty())
        return "";
    if (c.size() == 1) {
        // A sole candidate that does not extend the typed word inserts nothing.
        if (!startsWith(c[0], typedWord))
            return "";
        std::string rest = c[0].substr(typedWord.size());
        // A finished word gets a blank after it: typed 'rea' with the candidate 'read' inserts 'd
        // '.
        if (c[0].back() != '/')
            rest += ' ';
        return rest;
    }
    // Sorted: the first and the last candidate differ soonest.
    const std::string& first = c.front();
    const std::string& last = c.back();
    size_t shared = 0;
    // The first and last sorted entries share the prefix of all of them: 'reset' and 'restore'
    // with typed 're' share 'res' and insert 's'.
    while (shared < first.size() && shared < last.size() && first[shared] == last[shared])
        ++shared;
    // Nothing is inserted when the shared prefix is no longer than the typed word.
    return shared > typedWord.size() ? first.substr(typedWord.size(), shared - typedWord.size()) : "";
}
