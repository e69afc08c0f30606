// The device types a lab.json may name. A new model adds its DeviceType
// here.
#include "lab/lab.h"

namespace lab {

extern const DeviceType kPciFunctionType; // models/pci_function.cpp
extern const DeviceType kSwitchType;      // models/switch_core.cpp
extern const DeviceType kExpanderType;    // models/expander.cpp
extern const DeviceType kScsiDiskType;    // models/scsi_disk.cpp
extern const DeviceType kHostAdapterType; // host_adapter.cpp

const std::vector<const DeviceType*>& deviceTypes() {
    static const std::vector<const DeviceType*> types = {
        &kPciFunctionType, &kSwitchType, &kExpanderType, &kScsiDiskType, &kHostAdapterType,
    };
    return types;
}

} // namespace lab
