// Exported device operations: each resolves the handle, checks the device
// class and handle type, and hands over to its module's implementation.
#include "tessel/core/device.h"
#include "tessel/core/trace.h"

namespace tessel {
namespace {

bool isSdb(const DeviceContext* d) {
    return d->handleType == TESSEL_HANDLE_TYPE_SDB;
}

uint32_t memoryRead(const char* name, const uint32_t* handle, uint32_t address, void* buffer, uint32_t size) {
    FunctionTrace trace(
        Module::Switch, name,
        {{"Address", address}, {"Buffer", static_cast<const void*>(buffer)}, {"SizeInBytes", size}});
    DeviceContext* d = nullptr;
    uint32_t status = dispatchDevice(handle, kClassesExpanderSwitch, &d);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    if (size == 0)
        return trace.exit(TESSEL_STATUS_FAILED);
    if (buffer == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (size % 4 == 0) {
        status = bsdiMemoryRead32(d, address, buffer, size);
        if (status != TESSEL_STATUS_SUCCESS)
            logger(Module::Switch)
                .debug("Memory Read failed for Address=%x, SizeInBytes=%x, Status=%x", address, size, status);
        return trace.exit(status);
    }
    if (!isSdb(d))
        return trace.exit(TESSEL_STATUS_NOT_AVAILABLE);
    if (size % 2 != 0) {
        for (uint32_t i = 0; i < size; ++i) {
            status = sdbMemoryRead8(d, address + i, &bytes[i]);
            if (status != TESSEL_STATUS_SUCCESS) {
                logger(Module::Switch)
                    .debug("2 Memory Read failed for Address=%x, SizeInBytes=%x, Status=%x", address + i, 1u,
                           status);
                return trace.exit(status);
            }
        }
        return trace.exit(TESSEL_STATUS_SUCCESS);
    }
    for (uint32_t i = 0; i < size; i += 2) {
        uint16_t v = 0;
        status = sdbMemoryRead16(d, address + i, &v);
        if (status != TESSEL_STATUS_SUCCESS) {
            logger(Module::Switch)
                .debug("3 Memory Read failed for Address=%x, SizeInBytes=%x, Status=%x", address + i, 2u,
                       status);
            return trace.exit(status);
        }
        bytes[i] = uint8_t(v);
        bytes[i + 1] = uint8_t(v >> 8);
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
    if (buffer == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (size % 4 == 0) {
        for (uint32_t i = 0; i < size; i += 4) {
            status = bsdiMemoryWrite32(d, address + i, bytes + i, 4);
            if (status != TESSEL_STATUS_SUCCESS) {
                logger(Module::Switch)
                    .debug("Memory write failed for Address=%x, Status=%x", address + i, status);
                return trace.exit(status);
            }
        }
        return trace.exit(TESSEL_STATUS_SUCCESS);
    }
    if (!isSdb(d))
        return trace.exit(TESSEL_STATUS_NOT_AVAILABLE);
    if (size % 2 != 0) {
        for (uint32_t i = 0; i < size; ++i) {
            status = sdbMemoryWrite8(d, address + i, bytes[i]);
            if (status != TESSEL_STATUS_SUCCESS) {
                logger(Module::Switch)
                    .debug("Memory write failed for Address=%x, Status=%x", address + i, status);
                return trace.exit(status);
            }
        }
        return trace.exit(TESSEL_STATUS_SUCCESS);
    }
    for (uint32_t i = 0; i < size; i += 2) {
        uint16_t v = uint16_t(bytes[i] | (bytes[i + 1] << 8));
        status = sdbMemoryWrite16(d, address + i, v);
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
    uint32_t status = dispatchDevice(handle, kClassesAll, &d, TESSEL_STATUS_UNKNOWN_DEVICE_CLASS);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    if (celsius == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    switch (d->deviceClass) {
    case TESSEL_DEVICE_CLASS_CONTROLLER:
        return trace.exit(ctrlGetTemperatureValue(d, celsius));
    case TESSEL_DEVICE_CLASS_EXPANDER:
        return trace.exit(bsdScsiGetTemperatureValue(d, celsius));
    default:
        return trace.exit(stiGetTemperature(d, celsius));
    }
}
