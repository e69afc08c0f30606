// Host adapters of a lab: HBA and RAID controllers with expanders behind them.
//
// A "host-adapter" device of lab.json is reached over PCIe (its PCI function
// is the adapter's location) and names the expander devices behind it:
//   "kind"       "hba" (default) or "raid"
//   "expanders"  names of expander devices of the same lab.json
//   "switches"   names of switch devices reached over "scsi" whose
//                enclosure-services target the adapter reaches too (optional)
// The adapter carries SMP frames to an expander's SMP target and SCSI
// commands to its enclosure-services target (the same target its SCSI generic
// node reaches). An expander that is resetting is not listed and does not
// answer.
//
// The adapter keeps a diagnostic (trace) buffer for its firmware: register
// with a size (a different size while one is registered, or a unique id of
// 0, is refused), query (unique id, size, flags: owned, valid data, firmware
// accessing, dynamic allocation), read in pieces, release (the firmware stops
// writing; release condition "by the user"), unregister. Registering fills
// the buffer at once with 32-byte trace records. State files
// diag-state.bin and, while a buffer is registered, diag-trace.bin (the
// buffer's contents).
//
// Faults:
//   smp-fail                  every SMP exchange fails at the adapter
//   smp-oversize              the adapter reports a response longer than the space given
//   diag-query-fail           diagnostic-buffer queries fail
//   diag-extended-query-fail  extended queries (release information) fail
//   diag-old-generation       no extended query: success with zeros
//   diag-read-fail K          the read that reaches 64 KiB piece K fails
//   diag-no-dynamic           no dynamic buffer allocation
//   diag-hostile-size         queries report a buffer of 0xFFFFFFF0 bytes
#pragma once

#include "lab/lab.h"
#include "tessel/platform/host_adapter.h"

#include <memory>

namespace lab {

// The host-adapter facility of a lab's platform.
std::unique_ptr<tessel::platform::HostAdapterHost> createLabHostAdapters(Lab& lab);

} // namespace lab
