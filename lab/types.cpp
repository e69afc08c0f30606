// The device types a lab.json may name. A new model adds its DeviceType
// here.
#include "lab/lab.h"

namespace lab {

extern const DeviceType kPciFunctionType; // models/pci_function.cpp
extern const DeviceType kSwitchType;      // models/switch_core.cpp

const std::vector<const DeviceType*>& deviceTypes() {
    static const std::vector<const DeviceType*> types = {
        &kPciFunctionType,
        &kSwitchType,
    };
    return types;
}

} // namespace lab
