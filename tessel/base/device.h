// Device contexts, the device table and the dispatch rule of the exported
// device operations. Library-internal.
#pragma once

#include "tessel/tessel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessel {

// The transport of a context: one object per way of reach (PCIe upstream
// port, SCSI generic node, serial debug port), in tessel/transport/<kind>/.
// It holds what the way of reach needs (mappings, node, port) and performs the
// device's memory accesses. close() runs when the table is cleared.
class TransportData {
  public:
    virtual ~TransportData() = default;
    virtual void close() {}
    // Reads or writes `size` bytes of the device's address space at `address`
    // in accesses of `width` bytes (1, 2 or 4). The caller has checked that
    // size is a non-zero multiple of width and that the range does not pass
    // 2^32. Bytes are in the device's (little-endian) order. A transport
    // without accesses of that width answers 5 (not available).
    virtual uint32_t memoryRead(uint32_t address, uint8_t* buffer, uint32_t size, unsigned width);
    virtual uint32_t memoryWrite(uint32_t address, const uint8_t* buffer, uint32_t size, unsigned width);
    // True when the transport has 8- and 16-bit accesses (the serial debug port).
    virtual bool narrowAccess() const { return false; }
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
    std::string serialPortName;  // up to 2048 bytes, set by serial discovery
    uint32_t discoveryNotes = 0; // TESSEL_DISCOVERY_NOTE_* of the last discovery
};

// Records what a transport found missing during discovery (nothing without state).
void noteDiscovery(uint32_t note);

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
// The memory dispatch: the device's transport performs the accesses
// (tessel/core/memory.cpp). Size a non-zero multiple of 4; a range that would
// pass 2^32 is refused (24).
// --------------------------------------------------------------------------
uint32_t bsdiMemoryRead32(DeviceContext* device, uint32_t address, void* buffer, uint32_t size);
uint32_t bsdiMemoryWrite32(DeviceContext* device, uint32_t address, const void* buffer, uint32_t size);
// One access of 1, 2 or 4 bytes through the device's transport.
uint32_t memoryAccessRead(DeviceContext* device, uint32_t address, uint8_t* buffer, unsigned width);
uint32_t memoryAccessWrite(DeviceContext* device, uint32_t address, const uint8_t* buffer, unsigned width);
// True when [address, address + size) stays below 2^32.
inline bool addressRangeFits(uint32_t address, uint32_t size) {
    return uint64_t(address) + size <= (uint64_t(1) << 32);
}

// --------------------------------------------------------------------------
// Implementations the dispatch hands over to (provided by the transports and
// class modules; tessel/core/pending.cpp holds stand-ins that answer 5 until
// each module lands).
// --------------------------------------------------------------------------
uint32_t bsdiPerformScsiPassthrough(DeviceContext* device, ScsiRequest* request);
uint32_t edmiPerformSmpPassthrough(DeviceContext* device, SmpRequest* request);
uint32_t ctrlGetTemperatureValue(DeviceContext* device, int32_t* celsius);
uint32_t bsdScsiGetTemperatureValue(DeviceContext* device, int32_t* celsius);
uint32_t stiGetTemperature(DeviceContext* device, int32_t* celsius);
// Discovery: the coordinator and the transport scans it runs.
uint32_t slibiDiscoverDevices(uint32_t mode, const char* serialPortName);
uint32_t pcisiDiscoverDevices();
uint32_t bsdiDiscoverDevices();
// Serial discovery: only the port named in the library state
// (tessel/transport/sdb/).
uint32_t sdbiDiscoverDevices();
// Identification of a device reached over SCSI or the serial debug port:
// expander identification by chip registers, then the switch's.
uint32_t bsdiQualifyNorvaneScsiDevice(DeviceContext* device);

} // namespace tessel
