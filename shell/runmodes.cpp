// Start-up, the four run modes (interactive, one-line, batch, list) and the one
// exit routine through which every run ends.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "shell/cli.h"
#include "shell/devices.h"
#include "shell/json.h"
#include "shell/output.h"
#include "shell/registry.h"

ShellState g_shell{};

namespace {

// Commands that work without any device: no discovery runs before them.
bool isOfflineCommand(const char* word) {
    return std::strcmp(word, "help") == 0 || std::strcmp(word, "xmltobin") == 0 ||
           std::strcmp(word, "bintoxml") == 0 || std::strcmp(word, "xmltoxml") == 0;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Tokens of one command line, released on every path.
struct Tokens {
    uint32_t count = 0;
    char** words = nullptr;
    Tokens() = default;
    Tokens(const Tokens&) = delete;
    Tokens& operator=(const Tokens&) = delete;
    ~Tokens() { cliFreeTokens(count, words); }
};

int batchReadFailed(const char* fileName) {
    cliError("Invalid file '%s' specified. Unable to open the file.", fileName);
    cliError("Batch failed in parsing the script file.");
    return 1;
}

// Reads the whole batch file, refusing sizes outside 3 .. 2 MiB before reading.
int readBatchFile(const char* fileName, std::unique_ptr<char[]>* contents, size_t* length) {
    FilePtr file(std::fopen(fileName, "rb"));
    if (!file) {
        cliError("Failed to open the specified file %s", fileName);
        return batchReadFailed(fileName);
    }
    struct stat st {};
    if (fstat(fileno(file.get()), &st) != 0 || st.st_size < 0) {
        cliError("Unable to get the file handle");
        return batchReadFailed(fileName);
    }
    if (st.st_size == 0) {
        cliError("File length is not sufficient, size is less than 1 Byte");
        return batchReadFailed(fileName);
    }
    if (st.st_size < static_cast<off_t>(kCliMinBatchFileSize) ||
        st.st_size > static_cast<off_t>(kCliMaxBatchFileSize)) {
        cliError("Invalid file '%s' specified. Invalid file length or Max size supported is '%d' bytes.",
                 fileName, static_cast<int>(kCliMaxBatchFileSize));
        cliError("Batch failed in parsing the script file.");
        return 1;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    std::unique_ptr<char[]> buffer(new char[size + 1]);
    if (std::fread(buffer.get(), 1, size, file.get()) != size) {
        cliError("File read operation failed");
        return batchReadFailed(fileName);
    }
    buffer[size] = '\0';
    *contents = std::move(buffer);
    *length = size;
    return 0;
}

bool isBatchLineEnd(unsigned char c) {
    return c == '\n' || c == '\r' || c == '\0' || c == 0xFF;
}

} // namespace

bool cliIsOneLineMode(uint32_t runMode) {
    return runMode == RUN_MODE_ONE_LINE || runMode == RUN_MODE_ONE_LINE_NO_TARGET;
}

int cliRunBatchFile(const char* fileName, ShellOptions* options) {
    std::unique_ptr<char[]> contents;
    size_t length = 0;
    if (readBatchFile(fileName, &contents, &length) != 0)
        return 1;

    char* data = contents.get();
    size_t pos = 0;
    while (pos < length) {
        const size_t start = pos;
        while (pos < length && !isBatchLineEnd(static_cast<unsigned char>(data[pos])))
            ++pos;
        const size_t lineLength = pos - start;
        if (lineLength > kCliMaxBatchLine) {
            cliError("Invalid file contents for the batch script. Line length should not exceed '%d'",
                     static_cast<int>(kCliMaxBatchLine));
            return 1;
        }
        data[pos] = '\0'; // the end byte is dropped (the buffer has room at the very end)
        ++pos;
        char* line = data + start;
        if (lineLength == 0 || line[0] == '#')
            continue;

        Tokens tokens;
        const int rc = cliTokenizeCommand(line, &tokens.count, &tokens.words);
        if (rc == CLI_NOTHING_DONE)
            continue;
        if (rc != CLI_OK)
            return 1;

        cliPrintLine("%s", "");
        cliPrintLine("Executing command : '%s'", line);
        const int result = cliExecuteCommand(tokens.count, tokens.words, options);
        if (result != CLI_OK && result != CLI_NOTHING_DONE) {
            if (g_shell.lastError == 0)
                cliDebug("Handle this error condition and change the error code.");
            return 1;
        }
    }
    return 0;
}

void cliInteractiveLoop(ShellOptions* options) {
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
            if (interrupted)
                continue;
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
    }
}

int cliRun(ShellOptions* options) {
    if (options->runMode == RUN_MODE_NONE)
        options->runMode = RUN_MODE_INTERACTIVE;
    if (g_shell.jsonActive)
        jsonAddArguments(static_cast<int>(options->argc), options->argv);
    const int refused = cliValidateArguments(options);
    if (refused != 0)
        return refused;
    if (options->help) {
        cliPrintUsage();
        return 0;
    }

    g_shell.runMode = options->runMode;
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
    if (g_shell.jsonActive)
        jsonWriteDocument(code);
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
    int rc = cliParseArguments(argc, argv, &errorCode, &options);
    if (rc == 0)
        rc = cliRun(&options);
    cliExit(rc == 0 ? 0 : 1);
}
