// The interactive prompt at a terminal: command lines are read through the line
// editor, with history and completion from the global table and the selected
// device's table. Prompt, limits and messages are those of the plain loop.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/line_reader.h"
#include "cli/output.h"
#include "shell/cli.h"
#include "shell/devices.h"
#include "shell/registry.h"

namespace {

// The tables the dispatcher searches, in its order.
size_t completionTables(const CommandEntry** tables, size_t max) {
    size_t n = 0;
    if (n < max)
        tables[n++] = cliGlobalCommands();
    if (n < max && cliDeviceSelected() && cliSelectedDeviceTable() != nullptr)
        tables[n++] = cliSelectedDeviceTable();
    return n;
}

bool hasWord(const std::string& line) {
    return line.find_first_not_of(' ') != std::string::npos;
}

} // namespace

void cliEditorInteractiveLoop(ShellOptions* options) {
    cliSetCompletionTables(completionTables);
    for (;;) {
        const std::string prompt = std::string(cliSelectedDeviceName()) + "> ";
        std::string line;
        const int got = cliEditorReadCommand(prompt.c_str(), &line);
        if (got == CLI_LINE_INTERRUPTED) {
            // The line being typed is dropped; the prompt comes back on a new line.
            cliPrintLine("%s", "");
            cliAfterInteractiveCommand();
            continue;
        }
        if (got == CLI_LINE_END) {
            cliPrintLine("%s", "");
            std::fflush(stdout);
            std::exit(0);
        }
        if (got != CLI_LINE_OK) {
            cliPrintLine("%s", "");
            cliError("Unable to read the command from standard input.");
            cliExit(1);
        }
        // Kept without trailing blanks (a completed word leaves one); lines the shell
        // refuses as too long are not kept.
        if (hasWord(line) && line.size() <= kCliMaxCommandLength)
            cliEditorRemember(line.substr(0, line.find_last_not_of(' ') + 1));

        uint32_t count = 0;
        char** words = nullptr;
        if (cliTokenizeCommand(line.c_str(), &count, &words) != CLI_OK)
            continue;
        cliExecuteCommand(count, words, options);
        cliFreeTokens(count, words);
        cliAfterInteractiveCommand();
    }
}
