// Device contexts, the device table and the dispatch rule of the exported
// device operations. Library-internal.
#pragma once

#include "tessel/tessel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessel {

// Transport data of a context (PCIe BARs, SCSI generic node, serial port).
// Each transport derives its own; close() runs when the table is cleared.
class TransportData {
  public:
    virtual ~TransportData() = default;
    virtual void close() {}
};

// Controller contexts are closed by the controller code instead.
using ControllerCloseFn = void (*)(struct DeviceContext& context);

struct DeviceContext {
    uint32_t handleType = 0; // the same value as info.handleType
    std::unique_ptr<TransportData> transport;
    TesselDeviceInfo info{};
    uint32_t deviceClass = 0; // the same value as info.deviceClass

    // Transport data of a given kind (nullptr when it is another kind).
    template <class T> T* transportAs() const { return dynamic_cast<T*>(transport.get()); }
};

// The library state: one per process, created by TesselInitialize.
struct TesselLibraryState {
    uint32_t deviceCount = 0;
    std::vector<std::unique_ptr<DeviceContext>> devices; // table order; slots may be empty
    uint32_t discoveryMode = 0;
    std::string serialPortName; // up to 2048 bytes, set by serial discovery
};

// The state, or nullptr when the library is not initialised.
TesselLibraryState* libraryState();

// --------------------------------------------------------------------------
// Table operations
// --------------------------------------------------------------------------
// 0 added (handle written into the record); 2 duplicate (not added, the
// context stays with the caller); 16; 11 without state.
uint32_t addDevice(std::unique_ptr<DeviceContext>& context);
// 0 with *out; 11; 48; 24 for a null handle pointer.
uint32_t resolveHandle(const uint32_t* handle, DeviceContext** out);
// Closes and releases every context, the array and the serial port name.
uint32_t clearDeviceTable();
// Installs the controller close routine (controller code).
void setControllerClose(ControllerCloseFn fn);

// --------------------------------------------------------------------------
// Dispatch rule
// --------------------------------------------------------------------------
// Class sets for dispatch.
constexpr uint32_t classBit(uint32_t deviceClass) {
    return 1u << deviceClass;
}
constexpr uint32_t kClassesController = classBit(TESSEL_DEVICE_CLASS_CONTROLLER);
constexpr uint32_t kClassesExpander = classBit(TESSEL_DEVICE_CLASS_EXPANDER);
constexpr uint32_t kClassesSwitch = classBit(TESSEL_DEVICE_CLASS_SWITCH);
constexpr uint32_t kClassesExpanderSwitch = kClassesExpander | kClassesSwitch;
constexpr uint32_t kClassesAll = kClassesController | kClassesExpander | kClassesSwitch;

// Steps 1 and 2 of the dispatch rule: resolve the handle (11, 48), then
// check the class: outside `allowed` gives `wrongClassStatus` (18 by
// default; 34 for operations that branch over all three classes and meet a
// class outside 1..3, 5 where an operation says so).
uint32_t dispatchDevice(const uint32_t* handle, uint32_t allowed, DeviceContext** out,
                        uint32_t wrongClassStatus = TESSEL_STATUS_WRONG_DEVICE_CLASS);

inline bool isScsiHandleType(uint32_t type) {
    return (type & TESSEL_HANDLE_TYPE_MASK_SCSI) != 0;
}

// --------------------------------------------------------------------------
// Implementations the dispatch hands over to (provided by the transports and
// class modules; tessel/core/pending.cpp holds stand-ins that answer 5 until
// each module lands).
// --------------------------------------------------------------------------
uint32_t bsdiPerformScsiPassthrough(DeviceContext* device, ScsiRequest* request);
uint32_t edmiPerformSmpPassthrough(DeviceContext* device, SmpRequest* request);
uint32_t bsdiMemoryRead32(DeviceContext* device, uint32_t address, void* buffer, uint32_t size);
uint32_t bsdiMemoryWrite32(DeviceContext* device, uint32_t address, const void* buffer, uint32_t size);
// 8- and 16-bit accesses (serial debug port only).
uint32_t sdbMemoryRead8(DeviceContext* device, uint32_t address, uint8_t* value);
uint32_t sdbMemoryRead16(DeviceContext* device, uint32_t address, uint16_t* value);
uint32_t sdbMemoryWrite8(DeviceContext* device, uint32_t address, uint8_t value);
uint32_t sdbMemoryWrite16(DeviceContext* device, uint32_t address, uint16_t value);
uint32_t ctrlGetTemperatureValue(DeviceContext* device, int32_t* celsius);
uint32_t bsdScsiGetTemperatureValue(DeviceContext* device, int32_t* celsius);
uint32_t stiGetTemperature(DeviceContext* device, int32_t* celsius);
// Discovery: the coordinator and the transport scans it runs.
uint32_t slibiDiscoverDevices(uint32_t mode, const char* serialPortName);
uint32_t pcisiDiscoverDevices();
uint32_t bsdiDiscoverDevices();

} // namespace tessel
