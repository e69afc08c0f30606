// veldlab: create device labs, show them, inject and clear faults, put
// devices back to their factory state, and read the transaction counters.
#include "lab/counters.h"
#include "lab/images.h"
#include "lab/lab.h"
#include "lab/sdb_server.h"
#include "lab/state.h"
#include "tools/veldlab/commands.h"
#include "tools/veldlab/spdm_material.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <veld_build_id.h>

#ifndef VELD_PROFILE_DIR
// Used only when neither VELDLAB_PROFILES nor the installed folder is found. The default is a
// relative path, so it resolves against the working directory at run time unless the build defines
// it.
#define VELD_PROFILE_DIR "data/profiles"
#endif
#ifndef VELD_PROFILE_DIR_FROM_BIN
// Joined to the folder of the running executable and normalized by profileDir: a program in
// PREFIX/bin gives PREFIX/share/veldrun/profiles.
#define VELD_PROFILE_DIR_FROM_BIN "../share/veldrun/profiles"
#endif

namespace {

using veldlab::kVersionOption;

// The format attribute lets the compiler check the arguments against fmt at each call.
int fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints "veldlab: " and the message on stderr and returns 1, so a command can end with `return
// fail(...)` and exit with status 1 for run-time failures, as opposed to usageError's 2 for a
// wrong command line.
int fail(const char* fmt, ...) {
    fputs("veldlab: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    return 1;
}

// The usage page: one line per command of the command table.
std::string usageText() {
    std::string text = "Usage: veldlab COMMAND LAB [ARGS]\n"
                       "\n"
                       "Commands:\n";
    // Each row of the table gives one line: name and arguments padded to 32 columns, then the
    // summary. A line longer than 255 characters is cut short by snprintf.
    for (const veldlab::CommandInfo& c : veldlab::kCommands) {
        char line[256];
        snprintf(line, sizeof line, "  %-32s %s\n", (std::string(c.name) + " " + c.arguments).c_str(),
                 c.summary);
        text += line;
    }
    return text + "\n'veldlab COMMAND --help' describes one command; 'veldlab --version' names the build.\n"
                  "Point veldrun at a lab with TESSEL_LAB=LAB.\n";
}

int usageError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Like fail, but adds the hint to use --help and returns 2, the exit status for a wrong command
// line.
int usageError(const char* fmt, ...) {
    fputs("veldlab: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputs("\nUse 'veldlab --help' for the list of commands.\n", stderr);
    return 2;
}

// Matches the help words anywhere in the arguments, even where an option expects a value: 'init
// LAB --profile -h' shows the help instead of using a profile named "-h".
bool wantsHelp(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--help" || a == "-h")
            return true;
    return false;
}

// VELDLAB_PROFILES when set; else the profiles installed with the program (found
// from the program's own place, so an unpacked installation works wherever it is);
// else those of the source tree the program was built from.
std::string profileDir() {
    const char* env = getenv("VELDLAB_PROFILES");
    // An empty value counts as unset.
    if (env != nullptr && env[0] != '\0')
        return env;
    std::error_code ec;
    // On failure ec is set, and the installed folder is skipped for the built-in one.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const std::filesystem::path installed =
            (program.parent_path() / VELD_PROFILE_DIR_FROM_BIN).lexically_normal();
        // The error_code form of is_directory makes an error count as "not a directory" instead of
        // throwing.
        if (std::filesystem::is_directory(installed, ec))
            return installed.string();
    }
    return VELD_PROFILE_DIR;
}

// Profile names are the file names without ".json", sorted. A missing or unreadable folder gives
// an empty list, because the error_code form of directory_iterator then yields no entries instead
// of throwing.
std::vector<std::string> profileNames() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(profileDir(), ec))
        if (e.path().extension() == ".json")
            names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Takes the lab's lock and loads lab.json under it, so a change written back
// before the lock is released cannot lose another process's change. A
// missing lab is reported by the loader (naming the folder or lab.json)
// before the lock file would be created in it.
bool lockAndLoad(const std::string& dir, lab::LabLock* lock, lab::LabSpec* spec, std::string* error) {
    // The short-circuit order matters: the lock is only taken if the first load succeeds. The
    // second load replaces *spec, so the caller edits what lab.json held once the lock was held.
    return lab::loadLabSpec(dir, spec, error) && lock->acquire(dir, error) &&
           lab::loadLabSpec(dir, spec, error);
}

// Joins the ways a device is reached with ", ". For example, PCIe segment 0, bus 3, device 0,
// function 1 plus SCSI sg2 gives "pcie 0000:03:00.1, scsi sg2". A device with none of the three
// gives an empty string.
std::string reachText(const lab::DeviceSpec& d) {
    std::string s;
    char buf[64];
    if (d.pcie) {
        const auto& a = d.pcie->address;
        snprintf(buf, sizeof buf, "pcie %04x:%02x:%02x.%x", a.segment, a.bus, a.device, a.function);
        s += buf;
    }
    if (d.scsi) {
        snprintf(buf, sizeof buf, "%sscsi sg%u", s.empty() ? "" : ", ", d.scsi->sg);
        s += buf;
        if (!d.scsi->adapter.empty())
            s += " (adapter " + d.scsi->adapter + ")";
    }
    if (d.serial)
        s += (s.empty() ? "" : ", ") + std::string("serial ") + d.serial->port;
    return s;
}

// ---------------------------------------------------------------------------

int cmdInit(const std::vector<std::string>& args) {
    // Help is checked before parsing, so it works whatever else is on the line.
    if (wantsHelp(args)) {
        printf("Usage: veldlab init LAB [--profile NAME]\n"
               "\n"
               "Creates the lab directory LAB with LAB/lab.json taken from the profile NAME\n"
               "(default: demo) and the factory state of every device in LAB/<device>/.\n"
               "NAME is a profile of %s (set VELDLAB_PROFILES to use another folder)\n"
               "or the path of a profile file.\n",
               profileDir().c_str());
        std::vector<std::string> names = profileNames();
        if (!names.empty()) {
            printf("Profiles:");
            for (const std::string& n : names)
                printf(" %s", n.c_str());
            printf("\n");
        }
        return 0;
    }
    std::string dir, profile = "demo";
    // --profile takes the next word; when it is given twice the last one wins.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--profile") {
            if (i + 1 >= args.size())
                return usageError("%s needs a profile name.", "--profile");
            profile = args[++i];
        } else if (!args[i].empty() && args[i][0] == '-') {
            return usageError("init: unknown option '%s'.", args[i].c_str());
        } else if (dir.empty()) {
            dir = args[i];
        } else {
            return usageError("init: unexpected argument '%s'.", args[i].c_str());
        }
    }
    if (dir.empty())
        return usageError("%s: the lab directory is missing.", "init");

    std::string profilePath, profileName = profile;
    // A slash marks a file path, and the recorded profile name is its stem: "./my/lab.json"
    // records "lab". A bare name must pass validDeviceName and is looked up as
    // profileDir()/NAME.json.
    if (profile.find('/') != std::string::npos) {
        profilePath = profile;
        profileName = std::filesystem::path(profile).stem().string();
    } else {
        if (!lab::validDeviceName(profile))
            return fail("'%s' is not a profile name.", profile.c_str());
        profilePath = profileDir() + "/" + profile + ".json";
    }
    struct stat st {};
    // The stat call gives a "no such profile" message naming both the word given and the path
    // tried. readRegularFile then applies the size limit.
    if (stat(profilePath.c_str(), &st) != 0)
        return fail("%s: no such profile (%s).", profile.c_str(), profilePath.c_str());
    std::string text, error;
    if (!lab::readRegularFile(profilePath, lab::kLabJsonLimit, &text, &error))
        return fail("%s", error.c_str());
    lab::LabSpec spec;
    if (!lab::parseLabJson(text, profilePath, &spec, &error))
        return fail("%s", error.c_str());
    // The name is stored in the spec and saved with it, so 'show' can print which profile the lab
    // came from.
    spec.profile = profileName;

    // This early check refuses an existing lab before any folder is created. The check under the
    // lock below is the one that decides.
    if (stat(lab::labJsonPath(dir).c_str(), &st) == 0)
        return fail("%s already exists; remove the lab first.", lab::labJsonPath(dir).c_str());
    std::error_code ec;
    // create_directories also succeeds when the folder already exists.
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return fail("%s: %s", dir.c_str(), ec.message().c_str());
    {
        // Two inits of one folder at once: one creates the lab, the other finds it.
        lab::LabLock lock;
        if (!lock.acquire(dir, &error))
            return fail("%s", error.c_str());
        if (stat(lab::labJsonPath(dir).c_str(), &st) == 0)
            return fail("%s already exists; remove the lab first.", lab::labJsonPath(dir).c_str());
        // These run in order while the lock is held: device state, then lab.json, then counters.
        // The first failure stops the rest.
        if (!lab::initLabState(dir, spec, &error) || !lab::saveLabSpec(dir, spec, &error) ||
            !lab::Counters::reset(dir, &error))
            return fail("%s", error.c_str());
    }
    // Prove the new lab opens.
    if (!lab::Lab::open(dir, &error))
        return fail("%s", error.c_str());
    printf("Created lab %s from profile %s with %zu device(s).\n", dir.c_str(), profileName.c_str(),
           spec.devices.size());
    return 0;
}

// Opens the lab without taking its lock and only reads it.
int cmdShow(const std::vector<std::string>& args) {
    if (wantsHelp(args)) {
        printf("Usage: veldlab show LAB\n"
               "\n"
               "Lists the lab's profile, timing mode and devices: each device's type, how\n"
               "it is reached, a summary of its state and its injected faults.\n");
        return 0;
    }
    if (args.size() != 1)
        return usageError("%s takes exactly one argument, the lab directory.", "show");
    std::string error;
    auto l = lab::Lab::open(args[0], &error);
    if (!l)
        return fail("%s", error.c_str());
    const lab::LabSpec& spec = l->spec();
    printf("Lab: %s\n", l->dir().c_str());
    printf("Profile: %s\n", spec.profile.empty() ? "(none)" : spec.profile.c_str());
    printf("Timing: %s\n", lab::timingName(spec.timing));
    printf("Devices: %zu\n", spec.devices.size());
    for (const lab::DeviceSpec& d : spec.devices) {
        printf("  %s (%s): %s\n", d.name.c_str(), d.type.c_str(), reachText(d).c_str());
        // State lines are printed only for devices the opened lab provides. A spec device without
        // one gets its header and faults only.
        if (lab::Device* dev = l->device(d.name))
            for (const std::string& line : dev->describe())
                printf("      %s\n", line.c_str());
        // Fault arguments are joined with spaces: fault "x" with arguments "1" and "2" prints
        // "fault: x 1 2".
        for (const lab::FaultSpec& f : d.faults) {
            std::string a;
            for (const std::string& x : f.args)
                a += " " + x;
            printf("      fault: %s%s\n", f.name.c_str(), a.c_str());
        }
    }
    return 0;
}

int cmdFault(const std::vector<std::string>& args) {
    if (wantsHelp(args)) {
        printf("Usage: veldlab fault LAB DEVICE FAULT [ARGS]\n"
               "\n"
               "Injects FAULT into DEVICE of the lab (recorded in LAB/lab.json); it stays\n"
               "until 'veldlab clear-faults'. Setting a fault again replaces its arguments.\n"
               "\n"
               "Faults by device type:\n");
        // The help lists the faults of every device type the lab code reports.
        for (const lab::DeviceType* t : lab::deviceTypes()) {
            printf("  %s:\n", t->type);
            for (const lab::FaultInfo& f : t->faults)
                printf("    %-24s %s\n", f.name, f.help);
        }
        return 0;
    }
    // The fourth and later words are the fault's own arguments.
    if (args.size() < 3)
        return usageError("%s needs the lab directory, a device and a fault.", "fault");
    const std::string& dir = args[0];
    lab::LabSpec spec;
    lab::LabLock lock;
    std::string error;
    // The lock is a local and lasts until the function returns, which covers the save below.
    if (!lockAndLoad(dir, &lock, &spec, &error))
        return fail("%s", error.c_str());
    lab::DeviceSpec* d = spec.device(args[1]);
    if (d == nullptr)
        return fail("%s: no device '%s'.", lab::labJsonPath(dir).c_str(), args[1].c_str());
    const lab::DeviceType* type = lab::findDeviceType(d->type);
    const lab::FaultInfo* info = nullptr;
    // Scans the device type's fault table by exact name.
    for (const lab::FaultInfo& f : type->faults)
        if (args[2] == f.name)
            info = &f;
    if (info == nullptr) {
        std::string known;
        for (const lab::FaultInfo& f : type->faults)
            known += std::string(known.empty() ? "" : ", ") + f.name;
        return fail("a %s device has no fault '%s' (known: %s).", d->type.c_str(), args[2].c_str(),
                    known.empty() ? "none" : known.c_str());
    }
    lab::FaultSpec f;
    f.name = args[2];
    f.args.assign(args.begin() + 3, args.end());
    // Both bounds are inclusive. For a fault with minArgs 1 and maxArgs 2, three arguments fail
    // with "takes 1 to 2 arguments (got 3)".
    if (f.args.size() < info->minArgs || f.args.size() > info->maxArgs) {
        std::string range = std::to_string(info->minArgs);
        if (info->maxArgs != info->minArgs)
            range += " to " + std::to_string(info->maxArgs);
        return fail("fault '%s' takes %s arguments (got %zu).", f.name.c_str(), range.c_str(), f.args.size());
    }
    // Every entry with the same name gets the new arguments, so setting a fault again never adds a
    // second entry.
    bool replaced = false;
    for (lab::FaultSpec& old : d->faults)
        if (old.name == f.name) {
            old = f;
            replaced = true;
        }
    if (!replaced)
        d->faults.push_back(f);
    // Validate the result as a whole before it replaces lab.json.
    lab::LabSpec check;
    // The spec is serialized and parsed again under the lab.json path, so any error names that
    // file. The parsed copy is thrown away and only spec is saved.
    if (!lab::parseLabJson(lab::labJsonText(spec), lab::labJsonPath(dir), &check, &error))
        return fail("%s", error.c_str());
    if (!lab::saveLabSpec(dir, spec, &error))
        return fail("%s", error.c_str());
    printf("Fault '%s' set on device '%s'.\n", f.name.c_str(), d->name.c_str());
    return 0;
}

int cmdClearFaults(const std::vector<std::string>& args) {
    if (wantsHelp(args)) {
        printf("Usage: veldlab clear-faults LAB [DEVICE]\n"
               "\n"
               "Removes every injected fault of DEVICE, or of all devices when no device is given.\n");
        return 0;
    }
    // Takes the lab folder and at most one device.
    if (args.empty() || args.size() > 2)
        return usageError("%s needs the lab directory and at most one device.", "clear-faults");
    const std::string& dir = args[0];
    lab::LabSpec spec;
    lab::LabLock lock;
    std::string error;
    if (!lockAndLoad(dir, &lock, &spec, &error))
        return fail("%s", error.c_str());
    size_t removed = 0;
    if (args.size() == 2) {
        lab::DeviceSpec* d = spec.device(args[1]);
        if (d == nullptr)
            return fail("%s: no device '%s'.", lab::labJsonPath(dir).c_str(), args[1].c_str());
        // The count is taken before clearing. A device without faults gives "Removed 0 fault(s)."
        // and still rewrites lab.json.
        removed = d->faults.size();
        d->faults.clear();
    } else {
        for (lab::DeviceSpec& d : spec.devices) {
            removed += d.faults.size();
            d.faults.clear();
        }
    }
    if (!lab::saveLabSpec(dir, spec, &error))
        return fail("%s", error.c_str());
    printf("Removed %zu fault(s).\n", removed);
    return 0;
}

int cmdStats(const std::vector<std::string>& args) {
    if (wantsHelp(args)) {
        printf("Usage: veldlab stats LAB [--reset]\n"
               "\n"
               "Prints the lab's transaction counters: configuration reads and writes, MMIO\n"
               "reads and writes, SCSI commands and data bytes, serial frames and bytes\n"
               "(\"in\" is device to host). With --reset the counters are set to 0 after printing.\n");
        return 0;
    }
    // --reset may appear anywhere among the words.
    std::string dir;
    bool reset = false;
    for (const std::string& a : args) {
        if (a == "--reset")
            reset = true;
        else if (!a.empty() && a[0] == '-')
            return usageError("stats: unknown option '%s'.", a.c_str());
        else if (dir.empty())
            dir = a;
        else
            return usageError("stats: unexpected argument '%s'.", a.c_str());
    }
    if (dir.empty())
        return usageError("%s: the lab directory is missing.", "stats");
    lab::LabSpec spec;
    std::string error;
    // The spec is loaded without a lock and used only to make sure the lab exists and parses
    // before its counters are touched.
    if (!lab::loadLabSpec(dir, &spec, &error))
        return fail("%s", error.c_str());
    lab::CounterValues values{};
    if (!(reset ? lab::Counters::readAndReset(dir, &values, &error)
                : lab::Counters::read(dir, &values, &error)))
        return fail("%s", error.c_str());
    // Prints one line per counter in the order of lab::Counter, with the name padded to 18
    // columns.
    for (unsigned i = 0; i < lab::kCounterCount; ++i)
        printf("%-18s %llu\n", lab::counterName(lab::Counter(i)), static_cast<unsigned long long>(values[i]));
    if (reset)
        printf("Counters reset.\n");
    return 0;
}

int cmdReset(const std::vector<std::string>& args) {
    if (wantsHelp(args)) {
        printf("Usage: veldlab reset LAB [DEVICE]\n"
               "\n"
               "Puts the factory state back into DEVICE, or into every device when no device\n"
               "is given: registers the host wrote, flash contents and the other files of\n"
               "LAB/<device>/. Processes using the lab see the factory state at once, as\n"
               "after a power cycle. Faults and counters are left as they are.\n");
        return 0;
    }
    if (args.empty() || args.size() > 2)
        return usageError("%s needs the lab directory and at most one device.", "reset");
    const std::string& dir = args[0];
    lab::LabSpec spec;
    lab::LabLock lock;
    std::string error;
    if (!lockAndLoad(dir, &lock, &spec, &error))
        return fail("%s", error.c_str());
    // chosen holds only the devices to reset. lab.json is never saved here, which is why faults
    // stay, while initLabState rewrites the state of just those devices.
    lab::LabSpec chosen;
    if (args.size() == 2) {
        const lab::DeviceSpec* d = spec.device(args[1]);
        if (d == nullptr)
            return fail("%s: no device '%s'.", lab::labJsonPath(dir).c_str(), args[1].c_str());
        // A copy of the device's spec. The lock stays held while its state is rewritten.
        chosen.devices.push_back(*d);
    } else {
        chosen.devices = spec.devices;
    }
    if (!lab::initLabState(dir, chosen, &error))
        return fail("%s", error.c_str());
    printf("Reset %zu device(s) to factory state.\n", chosen.devices.size());
    return 0;
}

int cmdServeSdb(const std::vector<std::string>& args) {
    if (wantsHelp(args)) {
        printf("Usage: veldlab serve-sdb LAB DEVICE [--trace FILE]\n"
               "\n"
               "Opens a pseudo-terminal pair and serves the serial debug port of DEVICE on it\n"
               "until SIGTERM or SIGINT. The first line printed is the terminal's path, the port\n"
               "to give veldrun (veldrun -sdb PATH). Frames are answered from the device's state\n"
               "in LAB, shared with every other process using the lab. With timing \"datasheet\"\n"
               "bytes take their line time at the speed the host sets on the terminal.\n"
               "\n"
               "  --trace FILE   write every frame received and sent to FILE, one line each:\n"
               "                 \"recv\", \"send\" or \"skip\" and the bytes in hexadecimal\n");
        return 0;
    }
    std::vector<std::string> positional;
    lab::SdbServeOptions options;
    // Plain words are collected in order and checked as a pair after the loop. The value after
    // --trace is taken even if it starts with '-'.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--trace") {
            if (i + 1 >= args.size())
                return usageError("%s needs a file name.", "--trace");
            options.tracePath = args[++i];
        } else if (!args[i].empty() && args[i][0] == '-') {
            return usageError("serve-sdb: unknown option '%s'.", args[i].c_str());
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 2)
        return usageError("%s needs the lab directory and a device.", "serve-sdb");
    std::string error;
    std::unique_ptr<lab::Lab> lab = lab::Lab::open(positional[0], &error);
    if (!lab)
        return fail("%s", error.c_str());
    // serveSdb writes to stdout and, by the help text, runs until SIGTERM or SIGINT. A nonzero
    // result ends with the error it filled in.
    if (lab::serveSdb(*lab, positional[1], options, stdout, &error) != 0)
        return fail("%s", error.c_str());
    return 0;
}

// "veldlab 4.15.0 (<build>)": the answer to --version.
void printVersion() {
    // VELD_RELEASE and VELD_BUILD_ID come from veld_build_id.h.
    printf("veldlab %s (%s)\n", VELD_RELEASE, VELD_BUILD_ID);
}

// A word of digits and dots with at least one dot: a firmware version, not an option.
bool looksDotted(const std::string& word) {
    return !word.empty() && word.find('.') != std::string::npos &&
           word.find_first_not_of("0123456789.") == std::string::npos;
}

} // namespace

int cmdMakeFirmware(const std::vector<std::string>& args) {
    if (wantsHelp(args)) {
        printf("Usage: veldlab make-firmware orrin|orrin2 FILE [--fw-version A.B.C.D] [--size BYTES]\n"
               "\n"
               "Writes a switch firmware image of the first (orrin) or second (orrin2)\n"
               "generation to FILE, made by the lab's image builder: the main image of BYTES\n"
               "bytes (default 65536, a multiple of 4) with its checksum fixed, followed by a\n"
               "chained SBR bootloader image and the status image that marks the copy active.\n"
               "Version default 1.2.4.0. The file is what dl -f of veldrun takes.\n"
               "(--version A.B.C.D is still taken for the firmware version, but deprecated.)\n");
        return 0;
    }
    // words takes the generation and the output file; version and size start at their defaults.
    std::vector<std::string> words;
    std::string version = "1.2.4.0";
    unsigned long long size = 0x10000;
    for (size_t i = 0; i < args.size(); ++i) {
        // --version followed by a dotted version is the old name of --fw-version;
        // alone it is the program's --version.
        if (args[i] == kVersionOption && !(i + 1 < args.size() && looksDotted(args[i + 1]))) {
            printVersion();
            return 0;
        }
        if (args[i] == kVersionOption)
            fprintf(stderr, "veldlab: make-firmware: --version is deprecated for the firmware version; "
                            "use --fw-version.\n");
        // --fw-version and the old --version share one path, so whichever comes last sets the
        // version.
        if (args[i] == "--fw-version" || args[i] == kVersionOption || args[i] == "--size") {
            if (i + 1 >= args.size())
                return usageError("make-firmware: %s needs a value.", args[i].c_str());
            if (args[i] != "--size") {
                version = args[++i];
            } else {
                char* end = nullptr;
                // Base 0 accepts decimal, "0x" hex and leading-zero octal: "0x10000" and "65536"
                // both give 65536.
                size = std::strtoull(args[++i].c_str(), &end, 0);
                // This rejects a value with no digits, one with trailing characters, one outside
                // 64 to 0x4000000 (67108864), and one that is not a multiple of 4. "-4" wraps to a
                // huge unsigned value in strtoull and fails the range check.
                if (end == args[i].c_str() || *end != 0 || size < 64 || size > 0x4000000 || size % 4 != 0)
                    return usageError("make-firmware: --size must be a multiple of 4 from 64 to 67108864.");
            }
        } else if (!args[i].empty() && args[i][0] == '-') {
            return usageError("make-firmware: unknown option '%s'.", args[i].c_str());
        } else {
            words.push_back(args[i]);
        }
    }
    // Exactly two plain words are needed, and the first must be a known generation.
    if (words.size() != 2 || (words[0] != "orrin" && words[0] != "orrin2"))
        return usageError("make-firmware needs the generation (orrin or orrin2) and the file.");
    unsigned v[4] = {0, 0, 0, 0};
    char tail = 0;
    if (std::sscanf(version.c_str(), "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4 || v[0] > 255 ||
        v[1] > 255 || v[2] > 255 || v[3] > 255)
        return usageError("make-firmware: --fw-version must be A.B.C.D with numbers from 0 to 255.");
    lab::images::FirmwareSpec f;
    f.orrin2 = words[0] == "orrin2";
    for (int k = 0; k < 4; ++k)
        f.version[k] = uint8_t(v[k]);
    f.size = uint32_t(size);
    f.seed = 0x5EED0000u ^ (v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]);
    // Two chained images follow the main one, in this order: a 1024-byte SBR bootloader image,
    // then a 128-byte status image with status words.
    lab::images::ChainedImage sbrBoot;
    sbrBoot.idData = lab::images::kIdSbrBootloader;
    sbrBoot.size = 1024;
    lab::images::ChainedImage status;
    status.type = 4;
    status.statusWords = true;
    status.size = 128;
    f.chained = {sbrBoot, status};
    const std::vector<uint8_t> image = lab::images::buildFirmware(f);
    // "wb" truncates an existing file.
    FILE* out = std::fopen(words[1].c_str(), "wb");
    if (out == nullptr)
        return fail("%s: %s", words[1].c_str(), std::strerror(errno));
    const bool written = std::fwrite(image.data(), 1, image.size(), out) == image.size();
    // fclose is checked as well as fwrite, because a write still buffered can fail at close.
    if (std::fclose(out) != 0 || !written)
        return fail("%s: write failed.", words[1].c_str());
    printf("Wrote %s: %s firmware %s, %zu bytes.\n", words[1].c_str(), words[0].c_str(), version.c_str(),
           image.size());
    return 0;
}

int main(int argc, char** argv) {
    // The SPDM material maker is registered before dispatch, so it is in place for whichever
    // command runs.
    veldlab::installSpdmMaterialMaker();
    // The handler of each row of the command table, in its order.
    using Handler = int (*)(const std::vector<std::string>&);
    // Handlers are matched to kCommands by index. The static_assert checks only that the counts
    // agree, not that the order matches.
    static constexpr Handler kHandlers[] = {cmdInit,  cmdShow,  cmdFault,    cmdClearFaults,
                                            cmdReset, cmdStats, cmdServeSdb, cmdMakeFirmware};
    static_assert(sizeof(kHandlers) / sizeof(kHandlers[0]) == veldlab::kCommandCount);

    // With no command, the usage page goes to stderr with the usage-error status 2; asking for
    // help sends it to stdout with status 0.
    if (argc < 2) {
        fputs(usageText().c_str(), stderr);
        return 2;
    }
    std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (cmd == kVersionOption) {
        printVersion();
        return 0;
    }
    // A command word must match a table name exactly; there are no prefixes or aliases.
    for (unsigned i = 0; i < veldlab::kCommandCount; ++i) {
        if (cmd == veldlab::kCommands[i].name)
            return kHandlers[i](args);
    }
    return usageError("unknown command '%s'.", cmd.c_str());
}
