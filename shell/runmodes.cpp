// Start-up, the four run modes (interactive, one-line, batch, list) and the one
// exit routine through which every run ends.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/line_reader.h"
#include "cli/output.h"
#include "shell/cli.h"
#include "shell/devices.h"
#include "shell/registry.h"

ShellState g_shell{};

namespace {

// Commands that work without any device: no discovery runs before them.
bool isOfflineCommand(const char* word) {
    return std::strcmp(word, "help") == 0 || cliIsOfflineCommand(word);
}

// Tokens of one command line, released on every path.
struct Tokens {
    uint32_t count = 0;
    char** words = nullptr;
    Tokens() = default;
    Tokens(const Tokens&) = delete;
    Tokens& operator=(const Tokens&) = delete;
    ~Tokens() { cliFreeTokens(count, words); }
};

} // namespace

bool cliIsOneLineMode(uint32_t runMode) {
    return runMode == RUN_MODE_ONE_LINE || runMode == RUN_MODE_ONE_LINE_NO_TARGET;
}

int cliRunBatchFile(const char* fileName, ShellOptions* options) {
    CliBatchFile batch;
    if (batch.open(fileName) != 0)
        return 1;
    for (;;) {
        char* line = nullptr;
        const int next = batch.nextLine(&line);
        if (next == CLI_NOTHING_DONE)
            return 0;
        if (next != CLI_OK)
            return 1;

        Tokens tokens;
        const int rc = cliTokenizeCommand(line, &tokens.count, &tokens.words);
        if (rc == CLI_NOTHING_DONE)
            continue;
        if (rc != CLI_OK)
            return 1;

        cliPrintLine("%s", "");
        cliPrintLine("Executing command : '%s'", line);
        const int result = cliExecuteCommand(tokens.count, tokens.words, options);
        if (cliInterruptSignal() != 0)
            return 1;
        if (result != CLI_OK && result != CLI_NOTHING_DONE) {
            if (g_shell.lastError == 0)
                cliDebug("Handle this error condition and change the error code.");
            return 1;
        }
    }
}

void cliAfterInteractiveCommand() {
    const int signal = cliInterruptSignal();
    if (signal == 0)
        return;
    // Ctrl-C ends the command and brings the prompt back; the other stop
    // signals (the terminal hung up, the run was told to end) end the shell.
    if (signal != SIGINT)
        cliExit(128 + signal);
    cliClearInterrupt();
}

void cliInteractiveLoop(ShellOptions* options) {
    if (cliLineEditorActive())
        cliEditorInteractiveLoop(options);
    char* buffer = nullptr;
    size_t capacity = 0;
    for (;;) {
        cliPrint("%s> ", cliSelectedDeviceName());
        std::fflush(stdout);
        errno = 0;
        const ssize_t got = getline(&buffer, &capacity, stdin);
        if (got < 0) {
            if (std::feof(stdin)) {
                std::free(buffer);
                cliPrintLine("%s", "");
                std::fflush(stdout);
                std::exit(0);
            }
            // An interrupted read is retried; any other read error would fail again on
            // every retry, so the shell stops instead of spinning at the prompt.
            const bool interrupted = errno == EINTR;
            std::clearerr(stdin);
            if (interrupted) {
                // Ctrl-C at the prompt drops the line being typed, as shells do;
                // another stop signal ends the shell as it would end a command.
                const int signal = cliInterruptSignal();
                if (signal != 0 && signal != SIGINT) {
                    std::free(buffer);
                    cliPrintLine("%s", "");
                    cliExit(128 + signal);
                }
                cliClearInterrupt();
                cliPrintLine("%s", "");
                continue;
            }
            std::free(buffer);
            cliPrintLine("%s", "");
            cliError("Unable to read the command from standard input.");
            cliExit(1);
        }
        // The whole line is read whatever its length, so an over-long line is refused
        // as one command instead of running in pieces.
        size_t n = static_cast<size_t>(got);
        if (n > 0 && buffer[n - 1] == '\n')
            buffer[--n] = '\0';
        if (n > 0 && buffer[n - 1] == '\r')
            buffer[--n] = '\0';

        Tokens tokens;
        if (cliTokenizeCommand(buffer, &tokens.count, &tokens.words) != CLI_OK)
            continue;
        cliExecuteCommand(tokens.count, tokens.words, options);
        cliAfterInteractiveCommand();
    }
}

int cliRun(ShellOptions* options) {
    if (options->runMode == RUN_MODE_NONE)
        options->runMode = RUN_MODE_INTERACTIVE;
    if (g_shell.jsonActive)
        jsonAddArguments(static_cast<int>(options->argc), options->argv);
    // --version answers whatever else was given, as other tools do: nothing is touched.
    if (options->version) {
        cliPrintVersion();
        return 0;
    }
    const int refused = cliValidateArguments(options);
    if (refused != 0)
        return refused;
    if (options->help) {
        cliPrintUsage();
        return 0;
    }

    g_shell.runMode = options->runMode;
    cliInstallShellServices(options);
    cliPrintBanner();
    cliLibraryInitialise();
    g_shell.libraryInitialised = true;

    const bool noTarget = options->targetIndex == 0 && options->targetKind == TARGET_NONE;
    const bool skipSelection =
        (options->runMode == RUN_MODE_ONE_LINE && noTarget && isOfflineCommand(options->commandWords[0])) ||
        (options->runMode == RUN_MODE_INTERACTIVE && noTarget);
    if (!skipSelection && cliSelectTarget(options) != 0)
        return CLI_RUN_SELECTION_FAILED;
    if (g_shell.jsonActive && cliDeviceSelected())
        cliAddSelectedInterfaceToJson();

    switch (options->runMode) {
    case RUN_MODE_INTERACTIVE:
        if (!cliDeviceSelected())
            cliListExecute(static_cast<ArgWord>(RUN_MODE_INTERACTIVE) << 16, nullptr);
        cliInteractiveLoop(options);
    case RUN_MODE_ONE_LINE:
    case RUN_MODE_ONE_LINE_NO_TARGET:
        return cliExecuteCommand(options->commandWordCount, options->commandWords, options);
    case RUN_MODE_BATCH:
        return cliRunBatchFile(options->batchFileName, options);
    case RUN_MODE_LIST:
        return g_shell.jsonActive ? cliWriteDeviceListJson() : cliPrintDeviceList();
    default:
        return 1;
    }
}

void cliExit(int code) {
    if (g_shell.exiting)
        std::exit(code);
    g_shell.exiting = true;
    // A log file that could not be written, or a JSON document that could not
    // be, makes the run a failure: the record the user asked for is missing.
    if (cliLogWriteFailed())
        code = 1;
    if (g_shell.jsonActive && jsonWriteDocument(code) != 0)
        code = 1;
    cliReleaseDeviceList();
    if (g_shell.libraryInitialised) {
        cliLibraryExit();
        g_shell.libraryInitialised = false;
    }
    if (code != 0)
        cliDebug("ERROR CODE %08x", static_cast<unsigned>(code));
    std::fflush(stdout);
    std::exit(code);
}

void cliMain(int argc, char** argv) {
    cliOutputReset();
    g_shell = ShellState{};

    ShellOptions options{};
    uint32_t errorCode = 0;
    cliInstallInterruptHandlers();
    int rc = cliParseArguments(argc, argv, &errorCode, &options);
    if (rc == 0)
        rc = cliRun(&options);
    // A run a stop signal ended exits 128 + the signal number.
    if (cliInterruptSignal() != 0)
        cliExit(128 + cliInterruptSignal());
    cliExit(rc == 0 ? 0 : 1);
}
