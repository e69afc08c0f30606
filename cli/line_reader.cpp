// The line editor (libedit) for input typed at a terminal, and the plain reader for
// every other standard input.
#include "cli/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <histedit.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/completion.h"
#include "cli/output.h"

namespace {

constexpr int kAnswerHistorySize = 100;
constexpr size_t kMaxCompletionTables = 8;
const char* const kHistoryFileName = ".veldrun_history";

CliCompletionTables g_completionTables = nullptr;

struct Editor {
    EditLine* el = nullptr;
    History* commands = nullptr; // command lines, kept in the history file
    History* answers = nullptr;  // answers to prompts, for this run only
    std::string historyPath;     // empty: no history file (HOME not set)
    std::string prompt;          // what the prompt function shows
    bool completing = false;     // Tab completes (command prompt) or is refused (answers)
};

Editor* g_editor = nullptr;

char* promptText(EditLine* /*el*/) {
    return g_editor->prompt.data();
}

int terminalWidth() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

// Shows the candidates in columns below the line; the editor then draws the prompt
// and the line again.
void listCandidates(const CliCompletion& completion) {
    std::vector<std::string> shown;
    size_t widest = 0;
    for (const std::string& c : completion.candidates) {
        std::string name = c;
        if (completion.fileNames) {
            const size_t slash = c.find_last_of('/', c.size() >= 2 ? c.size() - 2 : 0);
            if (slash != std::string::npos && slash + 1 < c.size())
                name = c.substr(slash + 1);
        }
        widest = std::max(widest, name.size());
        shown.push_back(std::move(name));
    }
    const size_t columnWidth = widest + 2;
    const size_t columns = std::max<size_t>(1, static_cast<size_t>(terminalWidth()) / columnWidth);
    const size_t rows = (shown.size() + columns - 1) / columns;
    fputc('\n', stdout);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < columns; ++c) {
            const size_t i = c * rows + r;
            if (i >= shown.size())
                break;
            const bool last = c + 1 == columns || (c + 1) * rows + r >= shown.size();
            if (last)
                fputs(shown[i].c_str(), stdout);
            else
                fprintf(stdout, "%-*s", static_cast<int>(columnWidth), shown[i].c_str());
        }
        fputc('\n', stdout);
    }
    fflush(stdout);
}

// Tab: completes the word before the cursor from the command tables.
unsigned char completeWord(EditLine* el, int /*key*/) {
    if (!g_editor->completing || g_completionTables == nullptr)
        return CC_ERROR;
    const LineInfo* info = el_line(el);
    const std::string_view before(info->buffer, static_cast<size_t>(info->cursor - info->buffer));
    const CommandEntry* tables[kMaxCompletionTables];
    const size_t tableCount = g_completionTables(tables, kMaxCompletionTables);
    const CliCompletion completion = cliCompleteCommandLine(before, tables, tableCount);
    if (completion.candidates.empty())
        return CC_ERROR;
    const std::string insert = cliCompletionInsertText(completion, before.substr(completion.wordStart));
    if (!insert.empty())
        return el_insertstr(el, insert.c_str()) == 0 ? CC_REFRESH : CC_ERROR;
    listCandidates(completion);
    return CC_REDISPLAY;
}

void loadHistory(Editor* e) {
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] == '\0')
        return;
    e->historyPath = std::string(home) + "/" + kHistoryFileName;
    HistEvent ev;
    struct stat st {};
    if (stat(e->historyPath.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        history(e->commands, &ev, H_LOAD, e->historyPath.c_str());
}

// Writes the history to a new file readable by its owner only, then puts it in place
// of the old one, so a failed write never leaves a cut history behind.
void saveHistory(const Editor* e) {
    if (e->historyPath.empty())
        return;
    std::string temporary = e->historyPath + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return;
    FILE* file = fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        close(fd);
        unlink(temporary.c_str());
        return;
    }
    HistEvent ev;
    bool written = history(e->commands, &ev, H_SAVE_FP, file) >= 0;
    written = fclose(file) == 0 && written;
    if (!written || rename(temporary.c_str(), e->historyPath.c_str()) != 0)
        unlink(temporary.c_str());
}

Editor* createEditor() {
    EditLine* el = el_init("veldrun", stdin, stdout, stderr);
    if (el == nullptr)
        return nullptr;
    auto* e = new Editor;
    e->el = el;
    e->commands = history_init();
    e->answers = history_init();
    HistEvent ev;
    history(e->commands, &ev, H_SETSIZE, kCliHistorySize);
    history(e->commands, &ev, H_SETUNIQUE, 1);
    history(e->answers, &ev, H_SETSIZE, kAnswerHistorySize);
    history(e->answers, &ev, H_SETUNIQUE, 1);
    g_editor = e;

    el_set(el, EL_EDITOR, "emacs");
    // The editor puts the terminal back in order before a signal ends the program.
    el_set(el, EL_SIGNAL, 1);
    el_set(el, EL_PROMPT, promptText);
    el_set(el, EL_ADDFN, "veld-complete", "Complete a command word, option or file name", completeWord);
    el_set(el, EL_BIND, "^I", "veld-complete", nullptr);
    el_set(el, EL_BIND, "^R", "em-inc-search-prev", nullptr);
    // The user's own ~/.editrc may change the bindings.
    el_source(el, nullptr);
    loadHistory(e);
    return e;
}

// One line through the editor. The prompt is drawn by the editor; the log file gets it
// as the print channel would have written it.
int editorRead(const char* prompt, bool command, std::string* line) {
    Editor* e = g_editor;
    e->prompt = prompt != nullptr ? prompt : "";
    e->completing = command;
    cliLogOnly(e->prompt.c_str());
    el_set(e->el, EL_HIST, history, command ? e->commands : e->answers);
    fflush(stdout);
    errno = 0;
    int count = 0;
    const char* got = el_gets(e->el, &count);
    if (got == nullptr || count <= 0) {
        if (count < 0 && errno == EINTR)
            return CLI_LINE_INTERRUPTED;
        return count < 0 ? CLI_LINE_ERROR : CLI_LINE_END;
    }
    line->assign(got, static_cast<size_t>(count));
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r'))
        line->pop_back();
    if (!command && !line->empty()) {
        HistEvent ev;
        history(e->answers, &ev, H_ENTER, line->c_str());
    }
    return CLI_LINE_OK;
}

// The print channel formats at most 2047 characters at a time; a longer prompt goes
// out in pieces so nothing of it is cut.
void printPrompt(const char* prompt) {
    constexpr size_t kPiece = 1024;
    const size_t length = strlen(prompt);
    for (size_t at = 0; at < length; at += kPiece) {
        const std::string piece(prompt + at, std::min(kPiece, length - at));
        cliPrint("%s", piece.c_str());
    }
}

} // namespace

bool cliLineEditorActive() {
    static const bool active =
        isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1 && createEditor() != nullptr;
    return active;
}

void cliSetCompletionTables(CliCompletionTables source) {
    g_completionTables = source;
}

int cliEditorReadCommand(const char* prompt, std::string* line) {
    if (!cliLineEditorActive())
        return CLI_LINE_ERROR;
    return editorRead(prompt, true, line);
}

void cliEditorRemember(const std::string& line) {
    if (!cliLineEditorActive())
        return;
    HistEvent ev;
    history(g_editor->commands, &ev, H_ENTER, line.c_str());
    saveHistory(g_editor);
}

int cliReadAnswerLine(const char* prompt, char* buffer, size_t size) {
    if (buffer == nullptr || size < 2)
        return CLI_LINE_ERROR;
    if (!cliLineEditorActive()) {
        if (prompt != nullptr && prompt[0] != '\0')
            printPrompt(prompt);
        fflush(stdout);
        if (fgets(buffer, static_cast<int>(size), stdin) == nullptr)
            return feof(stdin) ? CLI_LINE_END : CLI_LINE_ERROR;
        return CLI_LINE_OK;
    }
    std::string line;
    int got;
    while ((got = editorRead(prompt, false, &line)) == CLI_LINE_INTERRUPTED) {
    }
    if (got != CLI_LINE_OK)
        return got;
    // As fgets: the line end only when the whole line fits before it.
    const size_t n = std::min(line.size(), size - 1);
    memcpy(buffer, line.data(), n);
    size_t end = n;
    if (line.size() < size - 1)
        buffer[end++] = '\n';
    buffer[end] = '\0';
    return CLI_LINE_OK;
}

void cliDiscardAnswerRest() {
    if (cliLineEditorActive())
        return;
    int c;
    while ((c = fgetc(stdin)) != EOF && c != '\n') {
    }
}
