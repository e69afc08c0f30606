// The one-time capture `otc`. For every device of the list, in list order, the
// device becomes the selected one, its folder "<base>/<n>-switch" or
// "<base>/<n>-expander" is made, and a fixed list of commands of its own table
// runs with the print and print-line channels redirected into one text file per
// step (appended to). A script of firmware console commands may follow. At the
// end the selection of before is restored and "<base>/manifest.json" describes
// the run: the devices, every step with its command words, result and time.
#include "shell/otc.h"

#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/outfile.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/batch.h"
#include "cli/json.h"
#include "cli/module.h"
#include "cli/output.h"
#include "cli/util.h"
#include "cli/version.h"
#include "shell/devices.h"
#include "shell/registry.h"
#include "shell/report.h"

namespace {

// Used as the base folder, relative to the working directory, when -o is not given.
constexpr const char* kDefaultBase = "tessel-logs";
constexpr const char* kManifestName = "manifest.json";
// Every script line shares this step name, so all of their output lands in "99_fwcli_script.txt".
constexpr const char* kScriptStep = "99_fwcli_script";
// The firmware console takes commands of at most this many characters.
constexpr size_t kConsoleCommandLimit = 81;
// The longest name the capture puts below a folder it made: "/99_fwcli_script.txt"
// in a device folder, "/.manifest.json.XXXXXX" in the base folder.
constexpr size_t kLongestLeaf = 24;

// An extra stop test installed by cliOtcSetStopCheck. While it is nullptr, only the interrupt
// signal stops the capture.
bool (*g_stopCheck)() = nullptr;

// ---- redirection of the print channels into a step file ----

struct CaptureState {
    std::string path;     // the step file
    FILE* file = nullptr; // opened on the first redirected message
    bool failed = false;  // an open, write or close of this step failed
    uint64_t bytes = 0;   // bytes written by this step
    OutputFn savedPrint = nullptr;
    OutputFn savedPrintLine = nullptr;
};
CaptureState g_capture;

// The file is opened lazily in "a+" mode, so a step that prints nothing creates no file and an
// existing file is appended to. After an open failure, `file` stays null, so each later message
// retries the open.
void captureWrite(const char* text, bool lineEnd) {
    if (g_capture.file == nullptr) {
        g_capture.file = fopen(g_capture.path.c_str(), "a+");
        if (g_capture.file == nullptr) {
            g_capture.failed = true;
            cliError("Unable to open the log file '%s'. Open error.", g_capture.path.c_str());
            return;
        }
    }
    const size_t length = strlen(text);
    // `ok` combines the text write and the newline write, so a failure of either marks the step
    // failed.
    bool ok = fwrite(text, 1, length, g_capture.file) == length;
    if (lineEnd)
        ok = fputc('\n', g_capture.file) != EOF && ok;
    if (!ok)
        g_capture.failed = true;
    else
        g_capture.bytes += length + (lineEnd ? 1 : 0);
}

CLI_PRINTF(1, 2) void capturePrint(const char* fmt, ...) {
    // Messages longer than 2047 characters are cut by vsnprintf, and only the cut text is written
    // and counted.
    char text[2048];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    captureWrite(text, false);
}

CLI_PRINTF(1, 2) void capturePrintLine(const char* fmt, ...) {
    char text[2048];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    captureWrite(text, true);
}

// One step's redirection: print and print line go into the file for the life
// of the object; the file is closed and the channels restored on every path.
class Capture {
  public:
    explicit Capture(const std::string& path) {
        // The reset clears the previous step's path, bytes and failure, so nothing carries over
        // between steps.
        g_capture = CaptureState{};
        g_capture.path = path;
        // The current handlers are saved before the capture ones are installed, so end() can put
        // them back.
        g_capture.savedPrint = g_out.print;
        g_capture.savedPrintLine = g_out.printLine;
        g_out.print = capturePrint;
        g_out.printLine = capturePrintLine;
    }
    ~Capture() { end(); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    // Ends the redirection; false when the step's text could not be kept whole.
    bool end() {
        // end() may run twice, once explicitly and once from the destructor; the second call only
        // reports the stored result.
        if (!active_)
            return !g_capture.failed;
        active_ = false;
        // The channels are restored before the error below is printed.
        g_out.print = g_capture.savedPrint;
        g_out.printLine = g_capture.savedPrintLine;
        // fclose flushes buffered text, so its failure also means the file is incomplete.
        if (g_capture.file != nullptr && fclose(g_capture.file) != 0)
            g_capture.failed = true;
        g_capture.file = nullptr;
        if (g_capture.failed)
            cliError("Unable to write the capture file '%s'.", g_capture.path.c_str());
        return !g_capture.failed;
    }
    // Reads the global state, so the value is valid only until the next Capture is constructed.
    uint64_t bytes() const { return g_capture.bytes; }

  private:
    bool active_ = true;
};

// ---- the manifest ----

std::string localTimeText() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[64];
    // The format is date and time separated by 'T', followed by the numeric UTC offset from %z,
    // such as +0100.
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    return text;
}

// Divides elapsed nanoseconds by one million (2,500,000,000 ns becomes 2500 ms) and clamps the
// result to INT32_MAX for the manifest's 32-bit integers.
int32_t elapsedMs(uint64_t startNs) {
    const uint64_t ms = (TesselMonotonicNs() - startNs) / 1000000u;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

const char* outcomeOf(int result) {
    if (result == CLI_OK)
        return "success";
    if (result == CLI_NOTHING_DONE)
        return "nothing-done";
    // Any other code, including CLI_UNKNOWN_COMMAND, counts as "failed"; callers overwrite the
    // outcome where a more specific one applies.
    return "failed";
}

// One manifest step. `file` is relative to the base folder, `bytes` counts what the capture wrote,
// and `durationMs` covers lookup, command and capture.
struct StepRecord {
    std::string name;
    std::string file; // relative to the base folder
    std::vector<std::string> words;
    int result = 0;
    std::string outcome;
    uint64_t bytes = 0;
    int32_t durationMs = 0;
};

// One captured device. `identityKey` is the manifest member name under which `identity` is
// written, and `error` is set only when the device folder could not be made.
struct DeviceRecord {
    uint32_t index = 0;
    std::string folder;
    std::string kind;
    std::string name;
    std::string identityKey; // "wwid" or "pci-address"
    std::string identity;
    uint32_t family = 0;
    std::string firmwareVersion;
    std::string reach;
    uint32_t switchMode = 0;
    std::string error;
    std::vector<StepRecord> steps;
};

// The whole run. `complete` and `exitStatus` are filled in only after the device loop ends, just
// before the manifest is rendered.
struct RunRecord {
    std::string startTime;
    std::string endTime;
    std::string script;
    bool complete = false;
    bool interrupted = false;
    int exitStatus = 0;
    std::vector<DeviceRecord> devices;
};

const char* reachOf(uint32_t handleType) {
    switch (handleType) {
    case TESSEL_HANDLE_TYPE_PCI:
        return "pcie";
    case TESSEL_HANDLE_TYPE_SDB:
        return "serial";
    case TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC:
        return "scsi-generic";
    case TESSEL_HANDLE_TYPE_SCSI_ON_HBA_INTERFACE:
        return "scsi-hba";
    case TESSEL_HANDLE_TYPE_SCSI_ON_RAID_INTERFACE:
        return "scsi-raid";
    default:
        return "unknown";
    }
}

const char* switchModeText(uint32_t mode) {
    switch (mode) {
    case SWITCH_MODE_BASE:
        return "base";
    case SWITCH_MODE_iSSW:
        return "synthetic";
    case SWITCH_MODE_BASE_WITH_iSSW:
        return "base-with-management";
    default:
        return "unknown";
    }
}

void addString(JsonNode* parent, const char* key, const std::string& text) {
    // An empty text would be written as null; keep an empty string a string.
    if (text.empty()) {
        JsonNode node;
        node.key = key;
        node.name = key;
        node.kind = JSON_STRING_MEMBER;
        jsonAppend(parent, &node);
        return;
    }
    jsonAddKeyString(parent, key, key, text.c_str());
}

JsonNode renderStep(const StepRecord& s) {
    JsonNode step;
    jsonInitObject("step", "", &step);
    addString(&step, "step", s.name);
    addString(&step, "file", s.file);
    JsonNode words;
    jsonInitArray("words", "words", &words);
    for (const std::string& w : s.words)
        jsonAddString(&words, "word", w.c_str());
    jsonAppend(&step, &words);
    jsonAddInteger(&step, "exit-status", "exit-status", s.result);
    addString(&step, "outcome", s.outcome);
    // Byte counts above INT32_MAX are clamped to fit the 32-bit integer member.
    jsonAddInteger(&step, "bytes", "bytes", static_cast<int32_t>(s.bytes > INT32_MAX ? INT32_MAX : s.bytes));
    jsonAddInteger(&step, "duration-ms", "duration-ms", s.durationMs);
    return step;
}

JsonNode renderDevice(const DeviceRecord& d) {
    JsonNode device;
    jsonInitObject("device", "", &device);
    jsonAddInteger(&device, "index", "index", static_cast<int32_t>(d.index));
    addString(&device, "folder", d.folder);
    addString(&device, "kind", d.kind);
    addString(&device, "name", d.name);
    addString(&device, d.identityKey.c_str(), d.identity);
    char family[16];
    // The family is written as hex with at least three digits; for example, 0x12 becomes "0x012".
    snprintf(family, sizeof family, "0x%03X", d.family);
    addString(&device, "family", family);
    addString(&device, "firmware-version", d.firmwareVersion);
    addString(&device, "reach", d.reach);
    // "switch-mode" appears only for switches, and "error" only when it was set.
    if (d.kind == "switch")
        addString(&device, "switch-mode", switchModeText(d.switchMode));
    if (!d.error.empty())
        addString(&device, "error", d.error);
    JsonNode steps;
    jsonInitArray("steps", "steps", &steps);
    for (const StepRecord& s : d.steps) {
        JsonNode step = renderStep(s);
        jsonAppend(&steps, &step);
    }
    jsonAppend(&device, &steps);
    return device;
}

std::string renderManifest(const RunRecord& run) {
    JsonNode root;
    jsonInitObject("ROOT_NODE", "", &root);
    jsonAddInteger(&root, "manifest-format", "manifest-format", 1);
    addString(&root, "tool", kVeldrunProgram);
    addString(&root, "version", kVeldrunVersion);
    addString(&root, "start-time", run.startTime);
    addString(&root, "end-time", run.endTime);
    jsonAddBoolean(&root, "lab", "lab", TesselLabActive() != 0);
    // Without -fwcli the script member is JSON null, not an empty string.
    if (run.script.empty())
        jsonAddNull(&root, "script", "script");
    else
        addString(&root, "script", run.script);
    jsonAddBoolean(&root, "complete", "complete", run.complete);
    jsonAddBoolean(&root, "interrupted", "interrupted", run.interrupted);
    jsonAddInteger(&root, "exit-status", "exit-status", run.exitStatus);
    JsonNode devices;
    jsonInitArray("devices", "devices", &devices);
    for (const DeviceRecord& d : run.devices) {
        JsonNode device = renderDevice(d);
        jsonAppend(&devices, &device);
    }
    jsonAppend(&root, &devices);
    // A newline is appended after the rendered document.
    return jsonRender(root) + "\n";
}

// Writes text to "<folder>/manifest.json" whole or not at all (cli/outfile.h).
bool writeManifest(const std::string& folder, const std::string& text) {
    const std::string target = folder + "/" + kManifestName;
    // cliSaveOutputFile receives the full path and the text. On failure the error names the
    // manifest path and false is returned.
    if (cliSaveOutputFile(target.c_str(), text.data(), text.size()) != 0) {
        cliError("Unable to write the manifest '%s'.", target.c_str());
        return false;
    }
    return true;
}

// ---- folders ----

// Makes the folder and its parents with mkdir(2); a name too long for the
// system, a component that is not a folder, or any other error fails.
bool makeFolder(const std::string& path) {
    // Room for the longest leaf is reserved up front, so every file later created below the folder
    // still fits within PATH_MAX.
    if (path.size() + kLongestLeaf >= PATH_MAX)
        return false;
    return cliMakeFolder(path.c_str()) == 0;
}

// ---- steps ----

struct StepSpec {
    // `title` is printed to the console, `name` names both the step and its file, and `words` are
    // the command words passed to the table command.
    const char* title;
    const char* name;
    std::vector<std::string> words;
};

// Base, script and margin stay fixed for the whole run. `folder_`, `record_` and `table_` are
// reset by device() for each device, and `stopped_` latches once a stop is seen.
class Walk {
  public:
    Walk(const std::string& base, const std::vector<std::string>* script, bool margin, RunRecord* run)
        : base_(base), script_(script), margin_(margin), run_(run) {}

    // Captures one device; false when its folder could not be made.
    bool device(uint32_t n, DeviceListEntry* entry);
    bool stopped() const { return stopped_; }
    bool captureFailed() const { return captureFailed_; }

  private:
    // The stop is latched, so after the first stop every later runStep and script line returns
    // immediately.
    bool stop() {
        if (!stopped_ && cliOtcStopRequested())
            stopped_ = true;
        return stopped_;
    }
    void runStep(const StepSpec& step);
    void writeLineStep(const char* name, const std::vector<std::string>& words, const char* text,
                       const char* outcome, int result);
    void switchSteps(DeviceListEntry* entry);
    void expanderSteps(DeviceListEntry* entry);
    void runScript(bool isSwitch);
    void marginSteps(const char* portStep);
    std::string stepPath(const char* name) const { return folder_ + "/" + name + ".txt"; }
    std::string relative(const char* name) const { return record_->folder + "/" + name + ".txt"; }

    std::string base_;
    const std::vector<std::string>* script_;
    bool margin_ = false;
    RunRecord* run_;
    std::string folder_;
    DeviceRecord* record_ = nullptr;
    const CommandEntry* table_ = nullptr;
    bool stopped_ = false;
    bool captureFailed_ = false;
};

void describe(uint32_t n, DeviceListEntry* entry, DeviceRecord* d) {
    const TesselDeviceInfo* r = entry->record;
    const bool expander = (entry->family & TESSEL_FAMILY_MASK_EXPANDER) != 0;
    d->index = n;
    d->kind = expander ? "expander" : "switch";
    // The folder name is the 1-based list number plus the kind; for example, device 2, an
    // expander, gets "2-expander".
    d->folder = std::to_string(n) + "-" + d->kind;
    d->name = entry->displayName;
    d->family = entry->family;
    d->reach = reachOf(r->handleType);
    d->switchMode = expander ? 0 : r->revisionOrMode;
    char text[64];
    // Switches reached over PCIe are identified by their address (segment, bus, device and
    // function as hex). All other devices use their SAS address, taken from the list entry for
    // expanders and from the device record otherwise.
    if (!expander && r->handleType == TESSEL_HANDLE_TYPE_PCI) {
        d->identityKey = "pci-address";
        snprintf(text, sizeof text, "%04x:%02x:%02x.%x", r->pciSegment, r->pciBus, r->pciDevice,
                 r->pciFunction);
    } else {
        d->identityKey = "wwid";
        const uint32_t high = expander ? entry->sasAddressHigh : r->sasAddressHigh;
        const uint32_t low = expander ? entry->sasAddressLow : r->sasAddressLow;
        snprintf(text, sizeof text, "%08x:%08x", high, low);
    }
    d->identity = text;
    if (entry->descriptor != nullptr && entry->descriptor->versionText != nullptr) {
        entry->descriptor->versionText(entry, text, sizeof text);
    } else {
        const uint32_t v = r->firmwareVersion;
        snprintf(text, sizeof text, "%02d.%02d.%02d.%02d", static_cast<int>((v >> 24) & 0xFF),
                 static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                 static_cast<int>(v & 0xFF));
    }
    d->firmwareVersion = text;
}

bool Walk::device(uint32_t n, DeviceListEntry* entry) {
    // The entry is selected before its family is checked, so skipped entries are selected too; the
    // CliSelectionScope in cliOtcExecute restores the earlier selection.
    cliSetSelectedDevice(entry);
    const bool isSwitch = (entry->family & TESSEL_FAMILY_MASK_SWITCH) != 0;
    const bool isExpander = (entry->family & TESSEL_FAMILY_MASK_EXPANDER) != 0;
    // An entry that is neither switch nor expander is skipped without a record, and the walk goes
    // on.
    if (!isSwitch && !isExpander)
        return true;
    run_->devices.emplace_back();
    // `record_` points into `run_->devices`. It stays valid because devices are appended only
    // here, one per call.
    record_ = &run_->devices.back();
    describe(n, entry, record_);
    table_ = entry->table;
    if (isSwitch)
        cliPrintLine("Executing the tasks for the Switch Family - Device Index %d...", static_cast<int>(n));
    else
        cliPrintLine("Executing the tasks for the Expander Family - Device Index %d...", static_cast<int>(n));
    folder_ = base_ + "/" + record_->folder;
    // The record keeps its error message, and the false return makes cliOtcExecute end the whole
    // run.
    if (!makeFolder(folder_)) {
        record_->error = "Failed to create folder";
        return false;
    }
    if (isSwitch)
        switchSteps(entry);
    else
        expanderSteps(entry);
    return true;
}

void Walk::runStep(const StepSpec& step) {
    // Once stopped, the step leaves no record and no file.
    if (stop())
        return;
    cliPrintLine("%s", step.title);
    StepRecord s;
    s.name = step.name;
    s.file = relative(step.name);
    s.words = step.words;
    // Commands are looked up in the current device's own table. A missing command is recorded as
    // "not-available" and no file is written.
    const CommandEntry* row = cliFindCommand(table_, step.words[0].c_str());
    const uint64_t start = TesselMonotonicNs();
    if (row == nullptr) {
        cliError("Invalid or unknown command '%s'", step.words[0].c_str());
        s.result = CLI_UNKNOWN_COMMAND;
        s.outcome = "not-available";
    } else {
        // Copies give execute writable char* words. The trailing nullptr terminates the array but
        // is not counted in argc.
        std::vector<std::string> copies = step.words;
        std::vector<char*> words;
        for (std::string& w : copies)
            words.push_back(w.data());
        words.push_back(nullptr);
        // Output is redirected only while execute runs; the step title was printed to the console
        // before this.
        Capture capture(stepPath(step.name));
        s.result = row->execute(static_cast<ArgWord>(copies.size()), words.data());
        s.outcome = outcomeOf(s.result);
        // end() is called explicitly to learn whether the capture failed. A capture failure
        // replaces the command's outcome and marks the whole run failed.
        if (!capture.end()) {
            captureFailed_ = true;
            s.outcome = "capture-failed";
        }
        s.bytes = capture.bytes();
    }
    s.durationMs = elapsedMs(start);
    record_->steps.push_back(std::move(s));
}

// A step whose file receives one fixed line instead of a command's output.
void Walk::writeLineStep(const char* name, const std::vector<std::string>& words, const char* text,
                         const char* outcome, int result) {
    // The caller supplies the result and outcome, and no command runs. This method does not check
    // for a stop, so callers test stop() first.
    StepRecord s;
    s.name = name;
    s.file = relative(name);
    s.words = words;
    s.result = result;
    s.outcome = outcome;
    const uint64_t start = TesselMonotonicNs();
    Capture capture(stepPath(name));
    cliPrintLine("%s", text);
    if (!capture.end()) {
        captureFailed_ = true;
        s.outcome = "capture-failed";
    }
    s.bytes = capture.bytes();
    s.durationMs = elapsedMs(start);
    record_->steps.push_back(std::move(s));
}

void Walk::switchSteps(DeviceListEntry* entry) {
    const TesselDeviceInfo* r = entry->record;
    // Handle types with no SCSI bit take the base path below; the others take the synthetic path.
    if ((r->handleType & TESSEL_HANDLE_TYPE_MASK_SCSI) == 0) {
        // The switch mode decides whether step 5 runs "show -spi" and step 6 runs "sbr -i", or
        // step 5 is a fixed line and step 6 uses "show -sbr".
        const bool base = r->revisionOrMode == SWITCH_MODE_BASE;
        cliPrintLine("Executing the tasks for the Switch(Base) family...");
        runStep({"1. Capturing the Port properties...", "01_port_properties", {"port"}});
        runStep({"2. Capturing the Port error counters...", "02_error_counters", {"counters"}});
        runStep({"3. Capturing the Manufacturing/Version information...", "03_show_all", {"show"}});
        runStep({"4. Capturing the HW registers...", "04_show_hw", {"show", "-hw"}});
        if (base) {
            runStep({"5. Capturing SPI information...", "05_show_spi", {"show", "-spi"}});
            runStep({"6. Capturing SBR properties...", "06_show_sbr", {"sbr", "-i"}});
        } else if (!stop()) {
            cliPrintLine("5. Capturing SPI information...");
            writeLineStep("05_show_spi", {"show", "-spi"}, "Not applicable.", "not-applicable", CLI_OK);
            runStep({"6. Capturing SBR properties...", "06_show_sbr", {"show", "-sbr"}});
        }
        runStep({"7. Capturing PCI Upstream config space...", "07_pci_cfg", {"pcicfg"}});
        // Margining runs after step 7 and reads the port table captured in step 1's file.
        if (margin_)
            marginSteps("01_port_properties");
        // On this path the script is not run. Step 08_fw_cli records "not-supported"; step results
        // do not change the run's exit status.
        if (script_ != nullptr && !stop()) {
            const char* text = "Firmware Script is not supported in this product/interface.";
            cliError("%s", text);
            writeLineStep("08_fw_cli", {"cli"}, text, "not-supported", CLI_FAILED);
        }
        return;
    }
    cliPrintLine("Executing the tasks for the Switch(Synthetic) family...");
    // The numbering and file names differ from the base path; here step 01 is the firmware trace.
    runStep({"1. Capturing the Firmware trace...", "01_fwtrace", {"fwtrace"}});
    runStep({"2. Capturing the Port properties...", "02_port_properties", {"port"}});
    runStep({"3. Capturing the Port error counters...", "03_error_counters", {"counters"}});
    runStep({"4. Capturing the Manufacturing/Version information...", "04_show", {"show"}});
    runStep({"5. Capturing the Flash table information...", "05_show_ftbl", {"show", "-ftbl"}});
    runStep({"6. Capturing the SBR information...", "06_show_sbr", {"show", "-sbr"}});
    runStep({"7. Capturing the PCI Configuration information...", "07_pci_cfg", {"pcicfg"}});
    if (script_ != nullptr && !stop()) {
        cliPrintLine("Executing firmware CLI scripts...");
        runScript(true);
    }
}

void Walk::expanderSteps(DeviceListEntry* /*entry*/) {
    // Expanders run twelve fixed steps. The entry parameter is not used.
    runStep({"1. Capturing the Firmware Traces...", "01_fwtrace", {"fwtrace"}});
    runStep({"2. Capturing Phy error counters...", "02_phy_errors", {"phy", "-err"}});
    runStep({"3. Capturing Phy EDFB information...", "03_edfb", {"phy", "-edfb"}});
    runStep({"4. Capturing Phy direct attached information...", "04_phy_da", {"phy", "-da"}});
    runStep({"5. Capturing Phy speed details...", "05_phy_speed", {"phy", "-speed"}});
    runStep({"6. Capturing Route information...", "06_route", {"route"}});
    runStep({"7. Capturing firmware Health Logs...", "07_fwlogs", {"fwlogs"}});
    runStep({"8. Capturing Manufacturing/Version details...", "08_show", {"show"}});
    runStep({"9. Capturing Firmware Flash Table information...", "09_show_ftbl", {"show", "-ftbl"}});
    runStep({"10. Capturing Configuration Pages...", "10_config_pages", {"cfg", "-dumpall"}});
    runStep({"11. Capturing UBM Information...", "11_ubm_info", {"cli", "ubminfo"}});
    runStep({"12. Capturing Phy UBM Information...", "12_phy_info_ubm", {"cli", "phyinfo ubm"}});
    if (script_ != nullptr && !stop()) {
        cliPrintLine("13. Executing firmware CLI scripts...");
        runScript(false);
    }
}

// With -margin: the lanes of every downstream link at Gen4 or Gen5 that the
// port step found up, margined with the receiver's own step counts (the -ts and
// -vs asked are the protocol's maxima; the receiver's counts limit them), in
// units (lm -units). Only where the device's table has `lm` (a switch reached
// over PCIe); the output of every port lands in one file.
void Walk::marginSteps(const char* portStep) {
    // Nothing is margined when the device's table has no `lm` command or the run has stopped.
    if (cliFindCommand(table_, "lm") == nullptr || stop())
        return;
    std::string text;
    {
        FILE* f = fopen(stepPath(portStep).c_str(), "r");
        // If the port step wrote no file, there is nothing to parse and no margin steps are
        // recorded.
        if (f == nullptr)
            return;
        char buffer[4096];
        size_t n;
        // Reading stops once the text reaches 16 MiB (16 << 20). The check runs before each
        // append, so the total can exceed that by at most one 4096-byte buffer.
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() < (16u << 20))
            text.append(buffer, n);
        fclose(f);
    }
    for (const CapturedPort& p : cliParseCapturedPorts(text)) {
        // A port is margined only if it is enabled, downstream, has a nonzero width, and has speed
        // 4 or higher.
        if (!p.enabled || p.type != "Down" || p.width == 0 || p.speed < 4)
            continue;
        // At most 16 lanes are margined; for example, a width of 8 gives "-ln 0-7".
        const uint32_t lanes = p.width < 16 ? p.width : 16;
        char title[96];
        snprintf(title, sizeof title, "8. Capturing the lane margins of port %u...", p.port);
        // Every port uses the same step name, so each port's output is appended to the same
        // "08_lane_margins.txt".
        runStep({title,
                 "08_lane_margins",
                 {"lm", "-port", std::to_string(p.port), "-ln", "0-" + std::to_string(lanes - 1), "-units",
                  "-ts", "63", "-vs", "127"}});
    }
}

// Every script line goes whole, as one word, to the console command of the
// device's table; the output of all lines lands in one file.
void Walk::runScript(bool isSwitch) {
    // The console command is looked up once per device. If it is missing, every line is recorded
    // as "not-available".
    const CommandEntry* row = cliFindCommand(table_, "cli");
    for (const std::string& line : *script_) {
        if (stop())
            return;
        if (!isSwitch)
            cliDebug("status: %x", 0u);
        cliPrintLine(" - Capturing FW CLI Command output for '%s'...", line.c_str());
        StepRecord s;
        s.name = kScriptStep;
        s.file = relative(kScriptStep);
        s.words = {"cli", line};
        const uint64_t start = TesselMonotonicNs();
        // A line longer than 81 characters is refused without running the command, and no file is
        // written for it.
        if (line.size() > kConsoleCommandLimit) {
            cliError("Diagnostic CLI command is too long for execution.");
            s.result = CLI_FAILED;
            s.outcome = "refused";
        } else if (row == nullptr) {
            cliError("Invalid or unknown command '%s'", "cli");
            s.result = CLI_UNKNOWN_COMMAND;
            s.outcome = "not-available";
        } else {
            // A copy is made because execute takes non-const char*; argc is 2: "cli" plus the
            // whole line.
            std::string word = line;
            char command[] = "cli";
            char* words[] = {command, word.data(), nullptr};
            Capture capture(stepPath(kScriptStep));
            s.result = row->execute(2, words);
            s.outcome = outcomeOf(s.result);
            if (!capture.end()) {
                captureFailed_ = true;
                s.outcome = "capture-failed";
            }
            s.bytes = capture.bytes();
            if (isSwitch)
                cliDebug("orrinOtcFirmwareCliScript (status=%x)", static_cast<unsigned>(s.result));
            else
                cliDebug("status: [%x]", static_cast<unsigned>(s.result));
        }
        s.durationMs = elapsedMs(start);
        record_->steps.push_back(std::move(s));
    }
}

// Reads the whole script before any device is touched: the batch-file rules
// (size, line length); empty lines, lines of blanks and '#' lines are left out.
bool readScript(const char* fileName, std::vector<std::string>* lines) {
    CliBatchFile file;
    if (file.open(fileName) != 0)
        return false;
    for (;;) {
        char* line = nullptr;
        const int rc = file.nextLine(&line);
        // CLI_NOTHING_DONE marks the end of the file, so the lines collected so far are the
        // script.
        if (rc == CLI_NOTHING_DONE)
            return true;
        if (rc != CLI_OK) {
            cliError("Batch failed in parsing the script file.");
            return false;
        }
        // A line of only spaces counts as empty and is skipped.
        if (line[strspn(line, " ")] == '\0')
            continue;
        // The line is copied into a std::string rather than keeping the pointer nextLine returned.
        lines->emplace_back(line);
    }
}

} // namespace

// The row with a nullptr name ends the table.
const CommandOption g_otcOptions[] = {
    {"-o", OPT_STRING, "the folder the capture is written into"},
    {"-fwcli", OPT_STRING, "a file of firmware console commands run on every device as well"},
    {"-margin", OPT_FLAG, "also margin the lanes of the Gen4/Gen5 downstream links (PCIe switches)"},
    {nullptr, 0, nullptr},
};

bool cliOtcStopRequested() {
    // A stop signal noted during a step ends the capture after that step; the
    // manifest then records the run as interrupted.
    if (cliInterruptSignal() != 0)
        return true;
    // The extra check is consulted only when no interrupt signal is pending.
    return g_stopCheck != nullptr && g_stopCheck();
}

void cliOtcSetStopCheck(bool (*check)()) {
    g_stopCheck = check;
}

int cliOtcExecute(ArgWord argWord, char** words) {
    const uint32_t count = cliDeviceCount();
    // With no devices the command fails before its options are even parsed.
    if (count == 0) {
        cliError("Unable to discover any valid devices.");
        return CLI_FAILED;
    }
    OptionValues options(g_otcOptions);
    const int parsed = options.parse(argWord, words);
    // CLI_OPT_BARE_COMMAND means "otc" with no options, which runs with defaults.
    if (parsed != CLI_OK && parsed != CLI_OPT_BARE_COMMAND) {
        cliError("Use 'help otc' to display the detailed help menu.");
        return CLI_FAILED;
    }
    // In check-only mode the options are validated and nothing is captured.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    const bool seenFolder = options.seen("-o"), seenScript = options.seen("-fwcli"),
               seenMargin = options.seen("-margin");
    const char* folder = options.text("-o");
    const char* scriptName = options.text("-fwcli");
    const std::string base = seenFolder ? folder : kDefaultBase;
    cliDebug("Total number of targets %d", static_cast<int>(count));

    std::vector<std::string> script;
    // The script is read before any folder is made or device is selected, so a bad script leaves
    // nothing behind.
    if (seenScript && !readScript(scriptName, &script))
        return CLI_FAILED;

    RunRecord run;
    run.startTime = localTimeText();
    if (seenScript)
        run.script = scriptName;
    if (!makeFolder(base)) {
        cliError("Failed to create folder");
        return CLI_FAILED;
    }

    int result = CLI_OK;
    Walk walk(base, seenScript ? &script : nullptr, seenMargin != 0, &run);
    {
        // The scope restores the selection from before the capture when this block ends, before
        // the manifest is written.
        CliSelectionScope keep(cliSelectedDevice());
        // `n` is the 1-based number used in folder names; the entry is fetched at n - 1.
        for (uint32_t n = 1; n <= count; ++n) {
            if (cliOtcStopRequested()) {
                run.interrupted = true;
                break;
            }
            DeviceListEntry* entry = cliDeviceAt(n - 1);
            // A null entry is skipped, and its number is not given to another device.
            if (entry == nullptr)
                continue;
            if (!walk.device(n, entry)) {
                result = CLI_FAILED;
                break;
            }
            // A stop seen during a device ends the loop after it; that device's finished steps
            // stay in the record.
            if (walk.stopped()) {
                run.interrupted = true;
                break;
            }
        }
    }
    if (result != CLI_OK)
        cliError("Failed to create folder");
    // Failed step commands do not change the result. Only a capture failure, an interruption, a
    // folder failure, or a failure writing the manifest or report does.
    if (walk.captureFailed() || run.interrupted)
        result = CLI_FAILED;
    run.complete = result == CLI_OK;
    run.exitStatus = result;
    run.endTime = localTimeText();
    // The manifest is written even after a failure or interruption, so a partial run is still
    // described.
    if (!writeManifest(base, renderManifest(run)))
        result = CLI_FAILED;
    // The report is made from the manifest just written and the step files.
    else if (!cliWriteCaptureReport(base))
        result = CLI_FAILED;
    // Returns CLI_OK, or CLI_FAILED if the run failed at any point.
    return result;
}

int cliOtcHelp() {
    cliPrintLine("Perform One Time capture:");
    cliPrintLine("This command will capture all basic device logs in one simple command for debugging");
    cliPrintLine("%4s %s", " ", "otc [-o <output folder>] [-fwcli <commands.txt>]");
    cliPrintLine("%8s %s", "", "-o     : Output folder name where the contents to be generated.");
    cliPrintLine("%8s %s", "", "-fwcli : Use the script for executing additional Firmware CLI Commands ");
    cliPrintLine("%8s %s", "",
                 "-margin: Also margin the lanes of the Gen4/Gen5 downstream links (PCIe switches).");
    // These notes refer to the append mode of the step files: an existing file with the same name
    // grows instead of being replaced.
    cliPrintLine("%8s %s", "", "NOTE: (*) Command will append all data into the existing file,.");
    cliPrintLine("%8s %s", "", "          If the file name that it generates is existing.");
    return 0;
}
