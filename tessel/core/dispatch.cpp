// Exported device operations: each resolves the handle, checks the device
// class and handle type, and hands over to its module's implementation.
#include "tessel/base/device.h"
#include "tessel/base/trace.h"

namespace tessel {
namespace {

// Access width of a transfer: 4 for multiples of 4 (the 32-bit path), else 2
// or 1, which only a transport with narrow accesses has.
unsigned accessWidth(uint32_t size) {
    // Size 8 gives 4, 6 gives 2 and 7 gives 1. Because the width divides the size, the loops below
    // end exactly at size.
    return size % 4 == 0 ? 4 : size % 2 == 0 ? 2 : 1;
}

// Shared by the switch and expander read exports, which differ only in the traced name; both
// accept either class.
uint32_t memoryRead(const char* name, const uint32_t* handle, uint32_t address, void* buffer, uint32_t size) {
    FunctionTrace trace(
        Module::Switch, name,
        {{"Address", address}, {"Buffer", static_cast<const void*>(buffer)}, {"SizeInBytes", size}});
    DeviceContext* d = nullptr;
    uint32_t status = dispatchDevice(handle, kClassesExpanderSwitch, &d);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    // An empty transfer is TESSEL_STATUS_FAILED, not an invalid parameter, and it is checked
    // before the buffer pointer.
    if (size == 0)
        return trace.exit(TESSEL_STATUS_FAILED);
    if (buffer == nullptr || !addressRangeFits(address, size))
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    auto* bytes = static_cast<uint8_t*>(buffer);
    const unsigned width = accessWidth(size);
    // A multiple of 4 goes to the 32-bit path in one call for the whole buffer.
    if (width == 4) {
        status = bsdiMemoryRead32(d, address, buffer, size);
        if (status != TESSEL_STATUS_SUCCESS)
            logger(Module::Switch)
                .debug("Memory Read failed for Address=%x, SizeInBytes=%x, Status=%x", address, size, status);
        return trace.exit(status);
    }
    // Narrow widths need a transport that offers them; otherwise the result is
    // TESSEL_STATUS_NOT_AVAILABLE and nothing is read.
    if (!d->transport || !d->transport->narrowAccess())
        return trace.exit(TESSEL_STATUS_NOT_AVAILABLE);
    // Size 6 reads 2 bytes at address, address + 2 and address + 4. It stops at the first failure,
    // with the earlier bytes already in the buffer.
    for (uint32_t i = 0; i < size; i += width) {
        status = memoryAccessRead(d, address + i, bytes + i, width);
        if (status != TESSEL_STATUS_SUCCESS) {
            logger(Module::Switch)
                .debug("%u Memory Read failed for Address=%x, SizeInBytes=%x, Status=%x",
                       width == 1 ? 2u : 3u, address + i, width, status);
            return trace.exit(status);
        }
    }
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

uint32_t memoryWrite(const char* name, const uint32_t* handle, uint32_t address, const void* buffer,
                     uint32_t size) {
    FunctionTrace trace(Module::Switch, name,
                        {{"Address", address}, {"Buffer", buffer}, {"SizeInBytes", size}});
    DeviceContext* d = nullptr;
    uint32_t status = dispatchDevice(handle, kClassesExpanderSwitch, &d);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    if (size == 0)
        return trace.exit(TESSEL_STATUS_FAILED);
    if (buffer == nullptr || !addressRangeFits(address, size))
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    const unsigned width = accessWidth(size);
    // The transport check comes before the loop, so a narrow write is refused before any byte
    // reaches the device.
    if (width != 4 && (!d->transport || !d->transport->narrowAccess()))
        return trace.exit(TESSEL_STATUS_NOT_AVAILABLE);
    // One access at a time, so a failure names the address that failed.
    for (uint32_t i = 0; i < size; i += width) {
        // Unlike the read, 32-bit writes are split too: 12 bytes become three 4-byte writes at
        // address, +4 and +8. Writes before a failure stay done.
        status = width == 4 ? bsdiMemoryWrite32(d, address + i, bytes + i, 4)
                            : memoryAccessWrite(d, address + i, bytes + i, width);
        if (status != TESSEL_STATUS_SUCCESS) {
            logger(Module::Switch)
                .debug("Memory write failed for Address=%x, Status=%x", address + i, status);
            return trace.exit(status);
        }
    }
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

} // namespace
} // namespace tessel

using namespace tessel;

// Accepts any expander or switch. Only the four handle types listed go to the SCSI module; any
// other handle type gives TESSEL_STATUS_FAILED.
TesselStatus TesselScsiPassthrough(const uint32_t* handle, ScsiRequest* request) {
    FunctionTrace trace(Module::Scsi, "TesselScsiPassthrough",
                        {{"Request", static_cast<const void*>(request)}});
    DeviceContext* d = nullptr;
    uint32_t status = dispatchDevice(handle, kClassesExpanderSwitch, &d);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    switch (d->handleType) {
    case TESSEL_HANDLE_TYPE_SDB:
    case TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC:
    case TESSEL_HANDLE_TYPE_SCSI_ON_HBA_INTERFACE:
    case TESSEL_HANDLE_TYPE_SCSI_ON_RAID_INTERFACE:
        return trace.exit(bsdiPerformScsiPassthrough(d, request));
    default:
        return trace.exit(TESSEL_STATUS_FAILED);
    }
}

// Expanders only: a switch gets the wrong-class status. SMP goes out only over the HBA or RAID
// interface handle types; any other, the SCSI generic node included, gives
// TESSEL_STATUS_NOT_AVAILABLE.
TesselStatus TesselSmpPassthrough(const uint32_t* handle, SmpRequest* request) {
    FunctionTrace trace(Module::Expander, "TesselSmpPassthrough",
                        {{"Request", static_cast<const void*>(request)}});
    DeviceContext* d = nullptr;
    uint32_t status = dispatchDevice(handle, kClassesExpander, &d);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    switch (d->handleType) {
    case TESSEL_HANDLE_TYPE_SCSI_ON_HBA_INTERFACE:
    case TESSEL_HANDLE_TYPE_SCSI_ON_RAID_INTERFACE:
        return trace.exit(edmiPerformSmpPassthrough(d, request));
    default:
        return trace.exit(TESSEL_STATUS_NOT_AVAILABLE);
    }
}

TesselStatus TesselSwitchMemoryRead(const uint32_t* handle, uint32_t address, void* buffer, uint32_t size) {
    return memoryRead("TesselSwitchMemoryRead", handle, address, buffer, size);
}
TesselStatus TesselExpanderMemoryRead(const uint32_t* handle, uint32_t address, void* buffer, uint32_t size) {
    return memoryRead("TesselExpanderMemoryRead", handle, address, buffer, size);
}
TesselStatus TesselSwitchMemoryWrite(const uint32_t* handle, uint32_t address, const void* buffer,
                                     uint32_t size) {
    return memoryWrite("TesselSwitchMemoryWrite", handle, address, buffer, size);
}
TesselStatus TesselExpanderMemoryWrite(const uint32_t* handle, uint32_t address, const void* buffer,
                                       uint32_t size) {
    return memoryWrite("TesselExpanderMemoryWrite", handle, address, buffer, size);
}

TesselStatus TesselGetTemperature(const uint32_t* handle, int32_t* celsius) {
    FunctionTrace trace(Module::Others, "TesselGetTemperature",
                        {{"Celsius", static_cast<const void*>(celsius)}});
    DeviceContext* d = nullptr;
    // All three classes pass, and a class outside them gives TESSEL_STATUS_UNKNOWN_DEVICE_CLASS
    // instead of the default status. A bad handle is reported before a null output pointer.
    uint32_t status = dispatchDevice(handle, kClassesAll, &d, TESSEL_STATUS_UNKNOWN_DEVICE_CLASS);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    if (celsius == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    // The default branch serves the switch, the one class left after the dispatch check.
    switch (d->deviceClass) {
    case TESSEL_DEVICE_CLASS_CONTROLLER:
        return trace.exit(ctrlGetTemperatureValue(d, celsius));
    case TESSEL_DEVICE_CLASS_EXPANDER:
        return trace.exit(bsdScsiGetTemperatureValue(d, celsius));
    default:
        return trace.exit(stiGetTemperature(d, celsius));
    }
}
