// The command line of veldrun: the option table and its handlers, the formats of
// the target values, the combination checks, the banner and the usage page.
#include <cstring>
#include <sys/stat.h>

#include "cli/device_lock.h"
#include "cli/json.h"
#include "cli/output.h"
#include "cli/util.h"
#include "shell/cli.h"
#include "shell/registry.h"

#include <veld_build_id.h>

namespace {

using OptionHandler = int (*)(int argc, char** argv, int* pos, uint32_t* errorCode, ShellOptions* options);

// One row of the option table. cliParseArguments matches `word` exactly against an argument and
// calls `handler`. `value` is read only by cliOptionAt, which reports it alongside the word.
struct CommandLineOption {
    const char* word;
    OptionHandler handler;
    const char* value; // name of the value the option takes; nullptr for none
};

// The framing line the banner prints directly above and below its title line.
const char* const kDashLine =
    "-------------------------------------------------------------------------------";
// The target choices shown on every mode line of the usage page. Only one can be used per run,
// because each target handler refuses once `targetKind` is set.
const char* const kTargetText =
    "[-sdb <COM Port>] | [-i <index of the target>] | [-pci <bus:device:function:segment>] "
    "| [-wwid <WWID in 0011223344556677 format>]";

// The word after the option, when it is a value: present and not beginning with '-'.
const char* optionValue(int argc, char** argv, int pos) {
    // When the option is the last argument (pos + 1 == argc), it has no value.
    if (pos + 1 >= argc)
        return nullptr;
    const char* next = argv[pos + 1];
    // A following word that begins with '-' is taken as the next option, not as a value. For
    // example, in "-i -pci" the -i option gets nullptr, so a value such as "-" or "-5" cannot be
    // passed this way.
    return next[0] == '-' ? nullptr : next;
}

// A rejection of the option: its message, optionally the usage page, and the syntax error code.
int reject(uint32_t* errorCode, bool usage) {
    *errorCode = SHELL_STATUS_SYNTAX_ERROR;
    // Always returns 1, so a handler can simply `return reject(...)`. cliParseArguments stops at
    // the first nonzero handler result.
    if (usage)
        cliPrintUsage();
    return 1;
}

// One PCI location field: optional 0x prefix, then 1 to 8 hex digits.
bool parsePciField(const char* text, size_t length, uint32_t* value) {
    // The prefix is stripped only when at least two characters are present. For example, "0x1f"
    // with length 4 becomes "1f" with length 2.
    if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
        length -= 2;
    }
    // cliParseHexDigits reports success as 0; this turns it into the bool the field loop in
    // cliParsePciLocation expects.
    return cliParseHexDigits(text, length, value) == 0;
}

int handleInteractive(int, char**, int* pos, uint32_t* errorCode, ShellOptions* options) {
    // Interactive, batch, list and the one-line command all share `runMode`, so whichever mode
    // comes second is a syntax error and the usage page is shown.
    if (options->runMode != RUN_MODE_NONE) {
        cliError("Interactive mode cannot be invoked with any other modes");
        return reject(errorCode, true);
    }
    // Only the option word is consumed, because --interactive takes no value.
    options->runMode = RUN_MODE_INTERACTIVE;
    *pos += 1;
    return 0;
}

int handleBatch(int argc, char** argv, int* pos, uint32_t* errorCode, ShellOptions* options) {
    if (options->runMode != RUN_MODE_NONE) {
        cliError("Batch mode cannot be invoked with any other modes");
        return reject(errorCode, true);
    }
    // The batch file name is taken whatever it begins with.
    if (*pos + 1 >= argc) {
        cliError("Batch mode must have a valid file name as an argument.");
        return reject(errorCode, true);
    }
    // Unlike optionValue, this takes the next word even if it starts with '-'.
    const char* name = argv[*pos + 1];
    struct stat st {};
    // The name must exist and be a regular file, so a directory or a missing path is refused. The
    // usage page is not printed because the syntax itself was correct.
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) {
        cliError("Invalid file name specified/File does not exist. Note: Path should not have any spaces.");
        return reject(errorCode, false);
    }
    options->runMode = RUN_MODE_BATCH;
    // The stored pointer refers into argv and is not a copy.
    options->batchFileName = name;
    *pos += 2;
    return 0;
}

// --version: the program, release and build on one line, then the run ends with 0.
int handleVersion(int, char**, int* pos, uint32_t*, ShellOptions* options) {
    // Repeating --version is allowed, and it conflicts with no other option here.
    options->version = true;
    *pos += 1;
    return 0;
}

int handleHelp(int, char**, int* pos, uint32_t* errorCode, ShellOptions* options) {
    // --help, -h and -? share this handler, so any two of them together count as a repeat.
    if (options->help) {
        cliError("Syntax of the command is incorrect. 'help' is used multiple times.");
        return reject(errorCode, true);
    }
    options->help = true;
    *pos += 1;
    return 0;
}

// --verbose, --log and --debug: each sets its own flag, takes a file name (or NULL for
// the console) and rearranges the output channels by the flags set so far.
int handleLogging(int argc, char** argv, int* pos, uint32_t* errorCode, ShellOptions* options, bool* flag,
                  const char* repeatedMessage) {
    // `flag` is the verbose, log or debug field chosen by the wrapper; each of these options may
    // appear only once.
    if (*flag) {
        cliError("%s", repeatedMessage);
        return reject(errorCode, true);
    }
    const char* name = optionValue(argc, argv, *pos);
    if (name == nullptr) {
        cliError("Syntax of the command is incorrect. All types of logging requires a file name.");
        return reject(errorCode, true);
    }
    *flag = true;
    options->logFileName = name;
    // cliSetupLogging receives only the verbose and debug flags. --log reaches it only through
    // `logFileName`.
    if (cliSetupLogging(options->logFileName, options->verbose, options->debug) != 0)
        return reject(errorCode, false);
    *pos += 2;
    return 0;
}

int handleVerbose(int argc, char** argv, int* pos, uint32_t* errorCode, ShellOptions* options) {
    // Selects the verbose flag and its repeat message for handleLogging.
    return handleLogging(argc, argv, pos, errorCode, options, &options->verbose,
                         "Syntax of the command is incorrect. Verbose option already specified.");
}

int handleLog(int argc, char** argv, int* pos, uint32_t* errorCode, ShellOptions* options) {
    // Selects the log flag and its repeat message for handleLogging.
    return handleLogging(argc, argv, pos, errorCode, options, &options->log,
                         "Syntax of the command is incorrect. Log option already specified.");
}

int handleDebug(int argc, char** argv, int* pos, uint32_t* errorCode, ShellOptions* options) {
    // Selects the debug flag and its repeat message for handleLogging.
    return handleLogging(argc, argv, pos, errorCode, options, &options->debug,
                         "Syntax of the command is incorrect. Debug option already specified.");
}

int handleList(int, char**, int* pos, uint32_t* errorCode, ShellOptions* options) {
    if (options->runMode != RUN_MODE_NONE) {
        cliError("List mode cannot be invoked with any other modes");
        return reject(errorCode, true);
    }
    // List mode takes no value, so only the option word is consumed.
    options->runMode = RUN_MODE_LIST;
    *pos += 1;
    return 0;
}

int handleIndex(int argc, char** argv, int* pos, uint32_t* errorCode, ShellOptions* options) {
    // Any target already chosen by -i, -pci, -wwid or -sdb makes a second target a syntax error.
    if (options->targetKind != TARGET_NONE) {
        cliError("-i option cannot be invoked with other options");
        return reject(errorCode, true);
    }
    const char* value = optionValue(argc, argv, *pos);
    if (value == nullptr) {
        cliError("-i option must have an argument for index value.");
        return reject(errorCode, true);
    }
    uint32_t index = 0;
    // Only decimal digits are accepted: no sign, blank or hex prefix. Values too large for 32 bits
    // come back as UINT32_MAX.
    if (cliParseIndexValue(value, &index) != 0) {
        cliError("Invalid index specified. '-i' requires valid index value.");
        cliError("'--list' command displays the valid list of devices.");
        return reject(errorCode, true);
    }
    // Indices are 1-based, so 0 is refused here, before any device is consulted.
    if (index == 0) {
        cliError("Invalid index value specified. The valid index value should be greater than 0.");
        cliError("'--list' command displays the valid list of devices.");
        return reject(errorCode, true);
    }
    options->targetKind = TARGET_INDEX;
    options->targetIndex = index;
    *pos += 2;
    return 0;
}

int handlePci(int argc, char** argv, int* pos, uint32_t* errorCode, ShellOptions* options) {
    if (options->targetKind != TARGET_NONE) {
        cliError("-pci option cannot be invoked with -i/-wwid option");
        return reject(errorCode, true);
    }
    const char* value = optionValue(argc, argv, *pos);
    if (value == nullptr) {
        cliError("-pci option must have an argument for PCI Location value.");
        return reject(errorCode, true);
    }
    // The parser writes `options->pci` only once every check has passed, so a refused value leaves
    // the field unchanged.
    if (cliParsePciLocation(value, &options->pci) != 0) {
        cliError("Invalid PCI Location value specified. Must have valid PCI location in BB:DD:FF format.");
        return reject(errorCode, true);
    }
    options->targetKind = TARGET_PCI;
    *pos += 2;
    return 0;
}

int handleWwid(int argc, char** argv, int* pos, uint32_t* errorCode, ShellOptions* options) {
    if (options->targetKind != TARGET_NONE) {
        cliError("-wwid option cannot be invoked with -i/-pci option");
        return reject(errorCode, true);
    }
    const char* value = optionValue(argc, argv, *pos);
    if (value == nullptr) {
        cliError("-wwid option must have an argument for WWID value.");
        return reject(errorCode, true);
    }
    // Both halves are written only on success. The first eight digits become `wwidHigh` and the
    // last eight become `wwidLow`.
    if (cliParseWwidValue(value, &options->wwidLow, &options->wwidHigh) != 0) {
        cliError("Invalid WWID value specified. WWID must be in XXXXXXXXXXXXXXXX hex format.");
        return reject(errorCode, true);
    }
    options->targetKind = TARGET_WWID;
    *pos += 2;
    return 0;
}

int handleSerialPort(int argc, char** argv, int* pos, uint32_t* errorCode, ShellOptions* options) {
    if (options->targetKind != TARGET_NONE) {
        cliError("-sdb option cannot be invoked with other options");
        return reject(errorCode, true);
    }
    const char* value = optionValue(argc, argv, *pos);
    if (value == nullptr) {
        cliError("-sdb option must have an argument for the Serial/COM port name.");
        return reject(errorCode, true);
    }
    // A cut-off name would name another port: refuse what does not fit the field.
    const size_t length = std::strlen(value);
    // `sizeof` includes the terminating NUL. For example, a 16-byte field holds at most 15
    // characters, so a 15-character name passes and a 16-character name is refused.
    if (length >= sizeof(options->serialPort)) {
        cliError("Invalid Serial/COM port name specified. The name must not exceed %u characters.",
                 static_cast<unsigned>(sizeof(options->serialPort) - 1));
        return reject(errorCode, true);
    }
    // Copies length + 1 bytes so the terminator comes along and the field is a complete string.
    std::memcpy(options->serialPort, value, length + 1);
    options->targetKind = TARGET_SDB;
    *pos += 2;
    return 0;
}

int handleJson(int argc, char** argv, int* pos, uint32_t* errorCode, ShellOptions* options) {
    if (options->json) {
        cliError("Syntax of the command is incorrect. 'json' is used multiple times.");
        return reject(errorCode, true);
    }
    // "-" names standard output (the document alone; other output goes to standard error).
    const char* name = *pos + 1 < argc && std::strcmp(argv[*pos + 1], "-") == 0
                           ? argv[*pos + 1]
                           : optionValue(argc, argv, *pos);
    if (name == nullptr) {
        cliError("Syntax of the command is incorrect. 'json' requires a file name.");
        return reject(errorCode, true);
    }
    // `json` is set before the document is created. After a creation failure the run stops anyway,
    // because reject returns 1.
    options->json = true;
    options->jsonFileName = name;
    // The document reports its own creation failure.
    if (jsonCreateDocument(name) != 0)
        return reject(errorCode, false);
    // `jsonActive` is turned on only after the document exists, so later output never targets a
    // document that failed to open.
    g_shell.jsonActive = true;
    *pos += 2;
    return 0;
}

// -wait SECONDS: how long a command waits for a device another run has
// locked, instead of failing at once (0 to 3600).
int handleWait(int argc, char** argv, int* pos, uint32_t* errorCode, ShellOptions*) {
    const char* value = optionValue(argc, argv, *pos);
    uint32_t seconds = 0;
    // The checks short-circuit left to right. cliParseIndexValue saturates oversized numbers at
    // UINT32_MAX, so they also fail the 3600 limit.
    if (value == nullptr || cliParseIndexValue(value, &seconds) != 0 || seconds > 3600) {
        cliError("-wait option must have an argument of 0 to 3600 seconds.");
        return reject(errorCode, true);
    }
    // The wait is applied immediately during parsing; nothing about it is stored in ShellOptions.
    cliSetDeviceLockWait(seconds);
    *pos += 2;
    return 0;
}

// Matching is by exact, unique word, so row order matters only for cliOptionAt indices. Aliases
// share a handler: -h and -? share handleHelp, and -j shares handleJson with --json.
const CommandLineOption kOptions[] = {
    {"--interactive", handleInteractive, nullptr},
    {"--batch", handleBatch, "file"},
    {"--help", handleHelp, nullptr},
    {"-h", handleHelp, nullptr},
    {"-?", handleHelp, nullptr},
    {"--version", handleVersion, nullptr},
    {"--verbose", handleVerbose, "file"},
    {"--log", handleLog, "file"},
    {"--debug", handleDebug, "file"},
    {"--list", handleList, nullptr},
    {"-i", handleIndex, "index"},
    {"-pci", handlePci, "location"},
    {"-wwid", handleWwid, "wwid"},
    {"-sdb", handleSerialPort, "port"},
    {"--json", handleJson, "file"},
    {"-j", handleJson, "file"},
    {"-wait", handleWait, "seconds"},
};

// One-line commands that need no device even though they take further words.
bool isOneLineWithoutTarget(int count, char** words) {
    // "pcidev" needs no target whatever words follow it. "devid" and "pkgver" need none only when
    // at least one more word follows.
    if (std::strcmp(words[0], "pcidev") == 0)
        return true;
    return count > 1 && (std::strcmp(words[0], "devid") == 0 || std::strcmp(words[0], "pkgver") == 0);
}

// Prints the reason plus a pointer to -h. It returns CLI_RUN_REFUSED instead of setting an error
// code, unlike reject.
int refuseCombination(const char* message) {
    cliError("%s", message);
    cliError("Use '%s -h' to display the valid command options.", kVeldrunProgram);
    return CLI_RUN_REFUSED;
}

} // namespace

// Accepts one or more decimal digits only; an empty string or any other character returns 1 and
// leaves `index` untouched.
int cliParseIndexValue(const char* text, uint32_t* index) {
    if (text == nullptr || text[0] == '\0')
        return 1;
    uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return 1;
        // Once v exceeds UINT32_MAX it stops growing, while later characters are still checked as
        // digits. v therefore stays below about 4.3e10 and never overflows. For example,
        // "99999999999" yields UINT32_MAX.
        if (v <= UINT32_MAX)
            v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    // An index too large for 32 bits is simply out of range (checked at selection).
    *index = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
    return 0;
}

int cliParsePciLocation(const char* text, ShellPciAddress* address) {
    if (text == nullptr)
        return 1;
    const size_t length = std::strlen(text);
    // The slot form of lspci and sysfs, [DDDD:]BB:DD.F: the function follows a dot.
    const char* dot = std::strchr(text, '.');
    // With a dot, exactly one character may follow it and the whole text may be at most 13
    // characters. "00:1f.3" passes; "00:1f.12" and "00.1:2" do not.
    if (dot != nullptr && (dot[1] == '\0' || dot[2] != '\0' || length > 13))
        return 1;
    // Without a dot, "0:0:0" (5 characters) is the shortest form and 13 characters is the longest.
    if (dot == nullptr && (length < 5 || length > 13))
        return 1;
    uint32_t fields[4] = {};
    uint32_t n = 0;
    const char* start = text;
    for (const char* p = text;; ++p) {
        // A ':', the dot, or the terminator each close the current field, and the text since
        // `start` is parsed as one hex field.
        if (*p == ':' || *p == '\0' || p == dot) {
            // A fifth field, or any field that parsePciField refuses, fails the whole value.
            if (n == 4 || !parsePciField(start, static_cast<size_t>(p - start), &fields[n]))
                return 1;
            ++n;
            if (*p == '\0')
                break;
            start = p + 1;
        }
    }
    // Fewer than three fields (for example "00:1f") is not a full bus, device and function.
    if (n < 3)
        return 1;
    // Four fields mean a leading segment; three mean segment 0. For example, "0001:3a:00.1" gives
    // segment 1, bus 0x3a, device 0, function 1, and "3a:0:1" gives segment 0, bus 0x3a, device 0,
    // function 1.
    const uint32_t segment = n == 4 ? fields[0] : 0;
    const uint32_t* bdf = n == 4 ? fields + 1 : fields;
    // Bus and segment may be at most 255, device at most 31, and function at most 7.
    if (segment > 255 || bdf[0] > 255 || bdf[1] > 31 || bdf[2] > 7)
        return 1;
    // The address is written only after every check passes, so a refused text leaves it unchanged.
    address->segment = segment;
    address->bus = static_cast<uint16_t>(bdf[0]);
    address->device = static_cast<uint16_t>(bdf[1]);
    address->function = static_cast<uint16_t>(bdf[2]);
    return 0;
}

int cliParseWwidValue(const char* text, uint32_t* low, uint32_t* high) {
    uint32_t halves[2] = {};
    if (text == nullptr)
        return 1;
    // 16 digits, or the two halves as --list and show print them: 8 digits, ':', 8 digits.
    const size_t length = std::strlen(text);
    // The halves are separated only in the 17-character form with ':' at offset 8; otherwise the
    // second half starts right after the first.
    const size_t second = length == 17 && text[8] == ':' ? 9 : 8;
    // The text must be exactly 16 digits, or 8 + ':' + 8. For example, "0011223344556677" and
    // "00112233:44556677" both give high 0x00112233 and low 0x44556677.
    if ((length != 16 && second != 9) || cliParseHexDigits(text, 8, &halves[0]) != 0 ||
        cliParseHexDigits(text + second, 8, &halves[1]) != 0)
        return 1;
    *high = halves[0];
    *low = halves[1];
    return 0;
}

int cliParseArguments(int argc, char** argv, uint32_t* errorCode, ShellOptions* options) {
    // A negative argc is stored as 0.
    options->argc = argc > 0 ? static_cast<uint32_t>(argc) : 0;
    options->argv = argv;
    // Parsing starts at 1, skipping the program name.
    int pos = 1;
    while (pos < argc) {
        char* word = argv[pos];
        if (word[0] == '-') {
            const CommandLineOption* found = nullptr;
            for (const CommandLineOption& option : kOptions) {
                if (std::strcmp(option.word, word) == 0) {
                    found = &option;
                    break;
                }
            }
            if (found == nullptr) {
                cliError("Invalid argument '%s'", word);
                // Every table word is offered to CliNearestWord, which suggests the closest one
                // before the usage page is shown.
                CliNearestWord nearest(word);
                for (const CommandLineOption& option : kOptions)
                    nearest.consider(option.word);
                nearest.suggest();
                cliPrintUsage();
                *errorCode = SHELL_STATUS_SYNTAX_ERROR;
                return 1;
            }
            // Each handler advances `pos` past the words it consumed. On failure, reject has
            // already set `errorCode`.
            if (found->handler(argc, argv, &pos, errorCode, options) != 0)
                return 1;
            continue;
        }
        // The first other word starts the one-line command; every later word belongs to it.
        if (options->runMode != RUN_MODE_NONE) {
            cliError("Oneline mode cannot be invoked with any other modes");
            cliPrintUsage();
            *errorCode = SHELL_STATUS_SYNTAX_ERROR;
            return 1;
        }
        // `commandWords` points into argv. Setting pos to argc below ends the loop, so any later
        // option-looking words are passed to the command as they stand.
        options->commandWords = argv + pos;
        options->commandWordCount = static_cast<uint32_t>(argc - pos);
        options->runMode =
            isOneLineWithoutTarget(argc - pos, argv + pos) ? RUN_MODE_ONE_LINE_NO_TARGET : RUN_MODE_ONE_LINE;
        pos = argc;
        cliDebug("if we are here. We are good and we can leave the place.");
    }
    // A batch run without any target option is refused at this point.
    if (options->runMode == RUN_MODE_BATCH && options->targetKind == TARGET_NONE) {
        cliPrintUsage();
        return 1;
    }
    return 0;
}

uint32_t cliOptionCount() {
    return sizeof(kOptions) / sizeof(kOptions[0]);
}

// An out-of-range index yields a pair of nullptrs, so callers can stop on a null word as well as
// by count.
CliOptionInfo cliOptionAt(uint32_t index) {
    if (index >= cliOptionCount())
        return {nullptr, nullptr};
    return {kOptions[index].word, kOptions[index].value};
}

bool cliCommandNeedsNoTarget(const char* word) {
    // These fixed words, and anything cliIsOfflineCommand accepts, can run without a selected
    // device.
    static const char* const kWords[] = {"help", "nvm-list", "devid", "pkgver"};
    for (const char* w : kWords) {
        if (std::strcmp(w, word) == 0)
            return true;
    }
    return cliIsOfflineCommand(word);
}

int cliValidateArguments(const ShellOptions* options) {
    const uint32_t mode = options->runMode;
    // --list with any target is refused.
    if (mode == RUN_MODE_LIST && options->targetKind != TARGET_NONE)
        return refuseCombination(
            "Syntax of the command is incorrect. 'list' or 'help' does not require target.");
    // Outside list mode, --help with a target is refused with the same message.
    if (mode != RUN_MODE_LIST && options->help && options->targetKind != TARGET_NONE)
        return refuseCombination(
            "Syntax of the command is incorrect. 'list' or 'help' does not require target.");
    // RUN_MODE_ONE_LINE_NO_TARGET is not checked here. A batch run stores no command words in
    // cliParseArguments, so without a target it is refused.
    if ((mode == RUN_MODE_ONE_LINE || mode == RUN_MODE_BATCH) && options->targetKind == TARGET_NONE) {
        if (options->commandWordCount == 0 || !cliCommandNeedsNoTarget(options->commandWords[0]))
            return refuseCombination("Syntax of the command is incorrect. Target details are mandatory.");
    }
    // JSON output is only for one-line and list runs.
    if ((mode == RUN_MODE_INTERACTIVE || mode == RUN_MODE_BATCH) && options->json)
        return refuseCombination(
            "Syntax of the command is incorrect. Interactive/Batch mode is not supported with JSON output.");
    // --help together with --json only warns; the run continues.
    if (options->help && options->json)
        cliWarn("Help output will not be processed into JSON");
    return 0;
}

int cliPrintBanner() {
    cliPrintLine("%s", "");
    cliPrintLine("%s", kDashLine);
    // The banner shows `kVeldrunVersion`, whereas cliPrintVersion prints `VELD_RELEASE`.
    cliPrintLine("%s v%s - %s (%s) ", kVeldrunProgram, kVeldrunVersion,
                 "Service and diagnostics shell for KRV switches and SAS expanders", VELD_BUILD_ID);
    cliPrintLine("%s", kDashLine);
    cliPrintLine("%s", "");
    return 0;
}

int cliPrintVersion() {
    cliPrintLine("%s %s (%s)", kVeldrunProgram, VELD_RELEASE, VELD_BUILD_ID);
    return 0;
}

int cliPrintUsage() {
    // `e` is an empty string printed with a field width, so "%4s" and "%8s" with `e` yield 4 or 8
    // spaces of indent.
    const char* e = "";
    const char* p = kVeldrunProgram;
    const char* t = kTargetText;
    cliPrintLine("%s - Help Option", p);
    cliPrintLine("%s", e);
    cliPrintLine("--help / -h Displays the following help page.");
    cliPrintLine("%s", e);
    cliPrintLine("Utility provides three modes of execution,");
    cliPrintLine("%4s %s", e, "1. Interactive Mode");
    cliPrintLine("%8s To launch in interactive mode :", e);
    cliPrintLine("%12s <%s executable> %s", e, p, t);
    cliPrintLine("%s", e);
    cliPrintLine("%8s After launching in interactive mode, execute 'help' command to", e);
    cliPrintLine("%8s display the list of available commands.", e);
    cliPrintLine("%s", e);
    cliPrintLine("%4s %s", e, "2. Oneline Mode");
    cliPrintLine("%8s To launch in Oneline mode :", e);
    cliPrintLine("%12s <%s executable> %s <command>", e, p, t);
    cliPrintLine("%8s To list available commands in Oneline mode : ", e);
    cliPrintLine("%12s <%s executable> %s help", e, p, t);
    cliPrintLine("%s", e);
    cliPrintLine("%4s %s", e, "3. Batch Mode");
    cliPrintLine("%8s To launch in batch mode :", e);
    cliPrintLine("%12s <%s executable> %s --batch <batch file>", e, p, t);
    cliPrintLine("%s", e);
    cliPrintLine("%8s NOTE: Batch mode requires flat text file with utility supported commands.", e);
    cliPrintLine("%8s Commands have to be provided in ascii format with the valid parameters.", e);
    cliPrintLine("%8s Supported commands can be listed using One-Line mode or Interactive mode", e);
    cliPrintLine(
        "%8s Upon failure of any commands, utility will exit with out continuing with other commands.", e);
    cliPrintLine("%8s -sdb is applicable for switch, -pci is applicable for Switch.", e);
    cliPrintLine("%s", e);
    cliPrintLine("%4s %s", e, "4. Commands List");
    cliPrintLine("%8s To list all supported commands or help for the given command:", e);
    cliPrintLine("%12s <%s executable> help [command]", e, p);
    cliPrintLine("%s", e);
    cliPrintLine("%8s NOTE: Target interface is not required for this command.", e);
    cliPrintLine("%8s 'help' lists all supported commands from platform with interface will", e);
    cliPrintLine("%8s be displayed. Use help <command> for the details of specific command", e);
    cliPrintLine("%8s If the target is specified only platform specific commands will be displayed", e);
    cliPrintLine("%4s %s", e, "5. JSON Output");
    cliPrintLine("%8s To list the output in JSON format:", e);
    cliPrintLine("%12s <%s executable> --json <json output filename> [command]", e, p);
    cliPrintLine("%s", e);
    cliPrintLine("%8s NOTE: JSON Output will only be saved to the provided file.", e);
    cliPrintLine("%s", e);
    cliPrintLine("List available targets for Oneline or Batch mode");
    cliPrintLine("%4s <%s executable> --list", e, p);
    cliPrintLine("%s", e);
    cliPrintLine("Wait up to <seconds> for a device that another run is using");
    cliPrintLine("%4s <%s executable> -wait <seconds> %s <command>", e, p, t);
    return 0;
}
