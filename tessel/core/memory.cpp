// The one memory dispatch of the library: every memory access of a switch or
// an expander goes to the transport object the device context holds.
#include "tessel/base/device.h"
#include "tessel/base/trace.h"

namespace tessel {

// Base-class default for reads: a transport that does not override memoryRead answers "not
// available", the same status checkAccess gives a device that has no transport at all.
uint32_t TransportData::memoryRead(uint32_t, uint8_t*, uint32_t, unsigned) {
    return TESSEL_STATUS_NOT_AVAILABLE;
}

// Write counterpart of the default above: a transport that only overrides memoryRead still rejects
// every write with "not available".
uint32_t TransportData::memoryWrite(uint32_t, const uint8_t*, uint32_t, unsigned) {
    return TESSEL_STATUS_NOT_AVAILABLE;
}

namespace {

// Checks shared by the 32-bit reads and writes: 0 or the status to return.
uint32_t checkAccess(DeviceContext* device, const void* buffer, uint32_t address, uint32_t size) {
    if (device == nullptr || buffer == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    // A zero size is tested before the word check on purpose: 0 % 4 is 0, so without this step an
    // empty request would pass as valid; it reports FAILED rather than INVALID_PARAMETER.
    if (size == 0)
        return TESSEL_STATUS_FAILED;
    // Only whole 32-bit words are accepted (8 bytes passes, 6 is rejected), and the span from
    // address over size bytes must pass addressRangeFits.
    if (size % 4 != 0 || !addressRangeFits(address, size))
        return TESSEL_STATUS_INVALID_PARAMETER;
    // The transport is checked last, so a malformed request reports INVALID_PARAMETER even on a
    // device without a transport.
    if (!device->transport)
        return TESSEL_STATUS_NOT_AVAILABLE;
    return TESSEL_STATUS_SUCCESS;
}

} // namespace

uint32_t bsdiMemoryRead32(DeviceContext* device, uint32_t address, void* buffer, uint32_t size) {
    FunctionTrace trace(
        Module::Switch, "bsdiMemoryRead32",
        {{"Address", address}, {"Buffer", static_cast<const void*>(buffer)}, {"SizeInBytes", size}});
    const uint32_t status = checkAccess(device, buffer, address, size);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    // The whole buffer goes to the transport in one call with access width 4, so a 16-byte read is
    // a single memoryRead(address, buffer, 16, 4).
    return trace.exit(device->transport->memoryRead(address, static_cast<uint8_t*>(buffer), size, 4));
}

uint32_t bsdiMemoryWrite32(DeviceContext* device, uint32_t address, const void* buffer, uint32_t size) {
    FunctionTrace trace(Module::Switch, "bsdiMemoryWrite32",
                        {{"Address", address}, {"Buffer", buffer}, {"SizeInBytes", size}});
    const uint32_t status = checkAccess(device, buffer, address, size);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    return trace.exit(device->transport->memoryWrite(address, static_cast<const uint8_t*>(buffer), size, 4));
}

// One access of `width` bytes: size and width passed to the transport are equal. Widths other than
// 4 need a transport whose narrowAccess() is true. Unlike the bsdi functions, there is no trace
// and no word-multiple check.
uint32_t memoryAccessRead(DeviceContext* device, uint32_t address, uint8_t* buffer, unsigned width) {
    if (device == nullptr || buffer == nullptr || !addressRangeFits(address, width))
        return TESSEL_STATUS_INVALID_PARAMETER;
    if (!device->transport || (width != 4 && !device->transport->narrowAccess()))
        return TESSEL_STATUS_NOT_AVAILABLE;
    return device->transport->memoryRead(address, buffer, width, width);
}

// Mirrors memoryAccessRead step for step, ending in memoryWrite instead.
uint32_t memoryAccessWrite(DeviceContext* device, uint32_t address, const uint8_t* buffer, unsigned width) {
    if (device == nullptr || buffer == nullptr || !addressRangeFits(address, width))
        return TESSEL_STATUS_INVALID_PARAMETER;
    if (!device->transport || (width != 4 && !device->transport->narrowAccess()))
        return TESSEL_STATUS_NOT_AVAILABLE;
    return device->transport->memoryWrite(address, buffer, width, width);
}

} // namespace tessel
