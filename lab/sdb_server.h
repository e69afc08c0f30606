// Serving a device's serial debug port on a pseudo-terminal (veldlab
// serve-sdb): the host opens the terminal's path like a serial port, and the
// frames it writes are answered from the device's core through the lab's
// shared state, so what the host writes over the port reads back over PCIe at
// once and the reverse.
//
// With timing "datasheet" the bytes take their line time at the speed the
// host set on the terminal (10 bits a byte): a request is taken as arrived
// after its own line time, and reply bytes leave one byte time apart. With
// "instant" replies go out at once. The fault sdb-delay holds replies back,
// sdb-byte-delay spaces reply bytes (both in real time: the host waits for
// them in real time).
#pragma once

#include "lab/lab.h"

#include <cstdio>
#include <string>

namespace lab {

struct SdbServeOptions {
    std::string tracePath; // "" = no trace; otherwise every frame received and sent
};

// Opens the pseudo-terminal pair, writes the terminal's path and a newline
// to `out`, and answers until SIGTERM or SIGINT arrives (then returns 0).
// Returns 1 with *error set when the device has no serial port or the
// terminal or trace file cannot be opened.
int serveSdb(Lab& lab, const std::string& device, const SdbServeOptions& options, FILE* out,
             std::string* error);

} // namespace lab
