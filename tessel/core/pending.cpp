// Stand-ins for the transport and class-module implementations that the
// dispatch hands over to. Each answers "not available" (5); a module that
// implements one of these functions removes its stand-in from this file.
#include "tessel/core/device.h"
#include "tessel/core/trace.h"
#include "tessel/transport/pcie/pcie.h"

namespace tessel {

uint32_t bsdiPerformScsiPassthrough(DeviceContext* device, ScsiRequest* request) {
    if (device == nullptr || request == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    return TESSEL_STATUS_NOT_AVAILABLE;
}
uint32_t edmiPerformSmpPassthrough(DeviceContext* device, SmpRequest*) {
    if (device == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    return TESSEL_STATUS_NOT_AVAILABLE;
}
uint32_t ctrlGetTemperatureValue(DeviceContext*, int32_t*) {
    return TESSEL_STATUS_NOT_AVAILABLE;
}
uint32_t bsdScsiGetTemperatureValue(DeviceContext*, int32_t*) {
    return TESSEL_STATUS_NOT_AVAILABLE;
}
uint32_t stiGetTemperature(DeviceContext*, int32_t*) {
    return TESSEL_STATUS_NOT_AVAILABLE;
}

// Identification by chip registers: the expander test lands with the SCSI
// transport; until then only the switch test runs.
uint32_t bsdiQualifyNorvaneScsiDevice(DeviceContext* device) {
    if (device == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    return pcie::orriniRegisterBasedQualifSwitch(device) == TESSEL_STATUS_SUCCESS ? TESSEL_STATUS_SUCCESS
                                                                                   : TESSEL_STATUS_NOT_QUALIFIED;
}

// Transport scans of the discovery coordinator.
uint32_t bsdiDiscoverDevices() {
    FunctionTrace trace(Module::Scsi, "bsdiDiscoverDevices");
    return trace.exit(TESSEL_STATUS_FAILED);
}

} // namespace tessel
