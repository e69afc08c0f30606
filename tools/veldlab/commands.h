// veldlab's commands: the command words, their arguments and option words. The
// usage page and the dispatch of veldlab, the bash completion script and the
// manual page are all made from this table.
#pragma once

namespace veldlab {

struct OptionInfo {
    const char* word;  // nullptr in the unused entries
    const char* value; // name of the value the option takes; nullptr for a flag
};

struct CommandInfo {
    const char* name;
    const char* arguments; // what follows the command word, as the usage page shows it
    const char* summary;   // one line of the usage page
    OptionInfo options[2]; // options besides --help and -h
};

inline constexpr CommandInfo kCommands[] = {
    {"init", "LAB [--profile NAME]", "create a lab with factory device contents", {{"--profile", "NAME"}}},
    {"show", "LAB", "list the lab's devices, how each is reached, and faults", {}},
    {"fault", "LAB DEVICE FAULT [ARGS]", "inject a fault into a device", {}},
    {"clear-faults", "LAB [DEVICE]", "remove the faults of one device or of all devices", {}},
    {"reset", "LAB [DEVICE]", "put the factory state back into one device or all devices", {}},
    {"stats", "LAB [--reset]", "print the transaction counters (and set them to 0)", {{"--reset", nullptr}}},
    {"serve-sdb",
     "LAB DEVICE [--trace FILE]",
     "serve the device's serial debug port on a pseudo-terminal",
     {{"--trace", "FILE"}}},
    {"make-firmware",
     "orrin|orrin2 FILE [--fw-version A.B.C.D] [--size BYTES]",
     "write a switch firmware image made by the lab's image builder",
     {{"--fw-version", "A.B.C.D"}, {"--size", "BYTES"}}},
};
inline constexpr unsigned kCommandCount = sizeof(kCommands) / sizeof(kCommands[0]);

// Every command, and veldlab itself, takes these for its help page.
inline constexpr const char* kHelpOptions[] = {"--help", "-h"};
// veldlab alone takes this for its program, release and build.
inline constexpr const char* kVersionOption = "--version";

} // namespace veldlab
