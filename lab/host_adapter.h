// Host adapters of a lab: HBA and RAID controllers with expanders behind them.
//
// A "host-adapter" device of lab.json is reached over PCIe (its PCI function
// is the adapter's location) and names the expander devices behind it:
//   "kind"       "hba" (default) or "raid"
//   "expanders"  names of expander devices of the same lab.json
// The adapter carries SMP frames to an expander's SMP target and SCSI
// commands to its enclosure-services target (the same target its SCSI generic
// node reaches). An expander that is resetting is not listed and does not
// answer.
//
// Faults:
//   smp-fail        every SMP exchange fails at the adapter
//   smp-oversize    the adapter reports a response longer than the space given
#pragma once

#include "lab/lab.h"
#include "tessel/platform/host_adapter.h"

#include <memory>

namespace lab {

// The host-adapter facility of a lab's platform.
std::unique_ptr<tessel::platform::HostAdapterHost> createLabHostAdapters(Lab& lab);

} // namespace lab
