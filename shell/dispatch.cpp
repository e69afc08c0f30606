// Command lines: splitting into words, dispatch through the command tables, the
// command listings, and the `help` and `quit` commands.
#include <cstring>

#include "cli/interrupt.h"
#include "cli/output.h"
#include "cli/util.h"
#include "shell/cli.h"
#include "shell/devices.h"
#include "shell/registry.h"

namespace {

constexpr uint32_t kMaxArgWordCount = 0xFFFF; // the word count shares the ArgWord with the run mode
const char* const kDashLine =
    "-------------------------------------------------------------------------------";

// Commands whose executor also receives the run mode in the high half of its ArgWord.
bool takesRunMode(const char* word) {
    return std::strcmp(word, "list") == 0 || std::strcmp(word, "listdev") == 0 ||
           std::strcmp(word, "list-eth") == 0 || std::strcmp(word, "version") == 0;
}

// `select` is not offered in one-line mode: there is no later command to use the choice.
bool hiddenInThisMode(const CommandEntry* row) {
    return cliIsOneLineMode(g_shell.runMode) && std::strcmp(row->name, "select") == 0;
}

void printTableRows(const CommandEntry* table) {
    if (table == nullptr)
        return;
    for (const CommandEntry* row = table; row->name != nullptr; ++row) {
        if (row->help == nullptr || row->execute == nullptr)
            break;
        if (row->listed != 0 && !hiddenInThisMode(row))
            cliPrintLine("%-10s - %s", row->name, row->description);
    }
}

// The row of table named word, unless it is hidden in this run mode.
const CommandEntry* findVisible(const CommandEntry* table, const char* word) {
    const CommandEntry* row = cliFindCommand(table, word);
    return (row != nullptr && !hiddenInThisMode(row)) ? row : nullptr;
}

// "Did you mean ..." with the nearest command word of the global table and the
// selected device's table.
void suggestCommand(const char* word) {
    CliNearestWord nearest(word);
    for (const CommandEntry* table :
         {cliGlobalCommands(), cliDeviceSelected() ? cliSelectedDeviceTable() : nullptr}) {
        for (const CommandEntry* row = table; row != nullptr && row->name != nullptr; ++row) {
            if (!hiddenInThisMode(row))
                nearest.consider(row->name);
        }
    }
    nearest.suggest();
}

} // namespace

int cliTokenizeCommand(const char* line, uint32_t* count, char*** words) {
    *count = 0;
    *words = nullptr;
    if (line == nullptr)
        return CLI_NOTHING_DONE;
    const size_t length = std::strlen(line);
    if (length > kCliMaxCommandLength) {
        cliError("Invalid command specified. Unknown command or invalid length of the command.");
        cliPrintUsage();
        return CLI_FAILED;
    }
    if (length == 0 || (length == 1 && line[0] == '\n'))
        return CLI_NOTHING_DONE;

    // Words are runs of anything but the blank (0x20); count them first.
    uint32_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        if (line[i] != ' ' && (i == 0 || line[i - 1] == ' '))
            ++n;
    }
    if (n == 0)
        return CLI_NOTHING_DONE;

    char** out = new char*[n];
    uint32_t w = 0;
    size_t i = 0;
    while (i < length) {
        while (i < length && line[i] == ' ')
            ++i;
        if (i == length)
            break;
        const size_t start = i;
        while (i < length && line[i] != ' ')
            ++i;
        const size_t wordLength = i - start;
        out[w] = new char[wordLength + 1];
        std::memcpy(out[w], line + start, wordLength);
        out[w][wordLength] = '\0';
        ++w;
    }
    *count = w;
    *words = out;
    return CLI_OK;
}

void cliFreeTokens(uint32_t count, char** words) {
    if (words == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        delete[] words[i];
    delete[] words;
}

void cliPrintCommandListing() {
    if (cliDeviceSelected()) {
        printTableRows(cliGlobalCommands());
        printTableRows(cliSelectedDeviceTable());
        cliPrintLine("%s", "");
        return;
    }
    for (uint32_t g = 0; g < cliHelpGroupCount(); ++g) {
        const HelpGroup& group = *cliHelpGroupAt(g);
        cliPrintLine("%s", "");
        if (group.interfaceTitle != nullptr)
            cliPrintLine("Commands for platform '%s' and interface '%s'", group.platformTitle,
                         group.interfaceTitle);
        else
            cliPrintLine("Commands sets - %s", group.platformTitle);
        cliPrintLine("%s", kDashLine);
        printTableRows(group.table);
    }
}

int cliExecuteCommand(uint32_t count, char** words, const ShellOptions* options) {
    g_shell.lastError = 0;
    if (words == nullptr || count == 0 || words[0] == nullptr) {
        cliError("Invalid or unknown command. Command string is empty.");
        g_shell.lastError = SHELL_STATUS_SYNTAX_ERROR;
        return CLI_UNKNOWN_COMMAND;
    }

    const CommandEntry* row = cliFindCommand(cliGlobalCommands(), words[0]);
    if (row == nullptr && cliDeviceSelected())
        row = cliFindCommand(cliSelectedDeviceTable(), words[0]);
    if (row == nullptr) {
        g_shell.lastError = SHELL_STATUS_UNKNOWN_COMMAND;
        cliError("Invalid or unknown command '%s'", words[0]);
        suggestCommand(words[0]);
        cliPrintLine("%s", "\nFollowing are the list of commands available, ");
        cliPrintCommandListing();
        return CLI_UNKNOWN_COMMAND;
    }

    // "cmd --help" and "cmd -h" print the command's help page, as "help cmd" does;
    // no command takes either word as an option of its own.
    if (count == 2 && words[1] != nullptr &&
        (std::strcmp(words[1], "--help") == 0 || std::strcmp(words[1], "-h") == 0) && row->help != nullptr) {
        row->help();
        return CLI_OK;
    }

    // The word count travels in 16 bits; a longer command line would reach the
    // executor with a wrong count, so it is refused for every command.
    if (count > kMaxArgWordCount) {
        cliError("Too many arguments(exceeds max: %d) for interface dependent command.",
                 static_cast<int>(kMaxArgWordCount));
        return CLI_FAILED;
    }
    int rc = CLI_FAILED;
    if (takesRunMode(words[0])) {
        if (options == nullptr)
            return CLI_FAILED;
        rc = row->execute(count | (options->runMode << 16), words);
    } else {
        rc = row->execute(count, words);
    }
    // A stop signal during the command: it has given back what it took; one
    // line says what was interrupted and what the device was left in.
    if (cliInterruptSignal() != 0) {
        cliReportInterruption(words[0]);
        if (rc == CLI_OK || rc == CLI_NOTHING_DONE)
            rc = CLI_FAILED;
    }
    return rc;
}

int cliHelpExecute(ArgWord argWord, char** words) {
    if (argWord == 1) {
        cliPrintCommandListing();
        return CLI_OK;
    }
    if (argWord != 2) {
        cliError("Invalid 'help' syntax specified.");
        cliPrintLine("Following are the list of commands that are available.");
        cliPrintCommandListing();
        return CLI_SYNTAX;
    }

    const char* word = words[1];
    if (cliDeviceSelected()) {
        const CommandEntry* row = cliFindCommand(cliGlobalCommands(), word);
        if (row == nullptr)
            row = cliFindCommand(cliSelectedDeviceTable(), word);
        if (row == nullptr) {
            cliError("Invalid or unknown command '%s'", word);
            cliPrintCommandListing();
            return CLI_UNKNOWN_COMMAND;
        }
        row->help();
        return CLI_OK;
    }

    bool found = false;
    for (uint32_t g = 0; g < cliHelpGroupCount(); ++g) {
        const HelpGroup& group = *cliHelpGroupAt(g);
        const CommandEntry* row = findVisible(group.table, word);
        if (row == nullptr)
            continue;
        found = true;
        cliPrintLine("%s", "");
        if (group.interfaceTitle != nullptr)
            cliPrintLine("Command available from platform '%s' and interface '%s'", group.platformTitle,
                         group.interfaceTitle);
        else
            cliPrintLine("Command from %s", group.platformTitle);
        cliPrintLine("%s", kDashLine);
        row->help();
    }
    if (!found) {
        cliError("Invalid or unknown command '%s'", word);
        cliPrintLine("Following are the list of commands that are available.");
        cliPrintCommandListing();
        return CLI_UNKNOWN_COMMAND;
    }
    return CLI_OK;
}

int cliHelpHelp() {
    cliPrintLine("Help Command:");
    cliPrintLine("Lists the available commands.");
    cliPrintLine("%4s %s", " ", " help <command> ");
    cliPrintLine("%4s %s", " ", " Example : help show");
    cliPrintLine("%4s %s", " ", " NOTE: 'show' command is an example given. Please check the user ");
    cliPrintLine("%4s %s", " ", "       guide for the valid command which may differ.");
    return 0;
}

int cliQuitExecute(ArgWord argWord, char** /*words*/) {
    if (argWord == 0 || argWord == 1) {
        if (g_shell.exiting)
            return CLI_OK;
        cliExit(0);
    }
    cliError("Invalid argument(s) specified.");
    return CLI_FAILED;
}

int cliQuitHelp() {
    cliPrintLine("Quit Command:");
    cliPrintLine("Quits the application.");
    cliPrintLine("Example : quit");
    return 0;
}
