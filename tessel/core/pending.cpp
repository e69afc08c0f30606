// Stand-ins for the transport and class-module implementations that the
// dispatch hands over to. Each answers "not available" (5); a module that
// implements one of these functions removes its stand-in from this file.
#include "tessel/base/device.h"
#include "tessel/base/trace.h"
#include "tessel/transport/pcie/pcie.h"

namespace tessel {

uint32_t ctrlGetTemperatureValue(DeviceContext*, int32_t*) {
    return TESSEL_STATUS_NOT_AVAILABLE;
}
uint32_t bsdScsiGetTemperatureValue(DeviceContext*, int32_t*) {
    return TESSEL_STATUS_NOT_AVAILABLE;
}

} // namespace tessel
