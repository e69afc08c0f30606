// The firmware console the lab's SCSI-reached devices share (expanders and
// the in-band switch): a command arrives as one 85-byte frame through WRITE
// BUFFER of buffer 0xC4 {byte 0..1 unused, u16 big-endian sequence number,
// up to 81 command bytes, zero-filled}; the answer is read back through READ
// BUFFER of 0xC4 as a stream of records {flags (0x08: last record), 0, 0, 0,
// u16 little-endian data length, data}, each of at most 1018 data bytes.
//
// The firmware knows "help", "version" (its version word as four two-digit
// numbers) and "big" (50 lines); anything else is answered with
// "Unknown command '<text>'.".
//
// State (LAB/<device>/console.bin, kSize bytes, little-endian): u32 commands
// received, u32 last sequence number, u32 the sequence number before it,
// u32 length of the answer stream, the stream from byte 64.
//
// Faults of the device: console-no-last (no record carries the last flag),
// console-length (the first record claims 2000 data bytes).
#pragma once

#include "lab/lab.h"
#include "lab/model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lab {
struct DeviceSpec;
}

namespace lab::console {

constexpr uint64_t kSize = 0x10000;

inline std::string path(const std::string& stateDir) {
    return stateDir + "/console.bin";
}

// WRITE BUFFER of 0xC4 into the console state `area` (kSize bytes).
ScsiResult write(uint8_t* area, const uint8_t* data, uint32_t length, uint32_t version,
                 const DeviceSpec& spec);
// READ BUFFER of 0xC4 at `offset`: the answer stream, zero-filled past its end.
ScsiResult read(const uint8_t* area, uint32_t offset, uint8_t* data, uint32_t length);
// Commands received and the last sequence number, for the lab's description.
uint32_t commands(const uint8_t* area);
uint32_t lastSequence(const uint8_t* area);

// The faults of the firmware services (console, trace, health logs) for the
// fault list of a device type whose firmware serves them beside its own:
// console-no-last, console-length, hostile-trace, hostile-health.
std::vector<FaultInfo> serviceFaults();

} // namespace lab::console
