// The switch side of the library: the PCIe scan and BAR mapping, the two
// PCIe register paths (CHIME-AXI indirect window and the direct BAR0-AXI
// windows), the per-port register window, switch identification (generation,
// mode, lane count) and the 32-bit memory dispatch by handle type.
// Library-internal; the exported operations are in tessel/tessel.h and
// tessel/transport/pcie/bar_access.h.
#pragma once

#include "tessel/base/device.h"
#include "tessel/platform/platform.h"

#include <cstdint>
#include <memory>

namespace tessel::pcie {

using platform::PciAddress;

// "%x:%x:%x:%x" style logging helpers use these fields directly.

// One base address register of a function.
struct BarRecord {
    uint8_t memory = 0;                              // 1 memory BAR, 0 I/O BAR
    uint64_t size = 0;                               // bytes
    uint8_t is64 = 0;                                // 1 for a 64-bit memory BAR
    uint64_t physical = 0;                           // bus address (low bits masked)
    uint32_t registerOffset = 0;                     // 0x10, 0x14, ...
    std::unique_ptr<platform::MmioRegion> mapped;    // null when unmapped
    bool mappedAtZero = false;                       // the driver's fallback mapping at offset 0
    std::unique_ptr<platform::PciResource> resource; // open sysfs resource file, or null
};

constexpr unsigned kBarCount = 6;

// The six BAR records of one function.
struct BarSet {
    BarRecord bars[kBarCount];
};

// Transport data of a switch reached through its PCIe upstream port.
class PciSwitchTransport : public TransportData {
  public:
    PciAddress address;
    BarSet bars;
    uint8_t config[256] = {}; // first 256 bytes of the upstream port's configuration space
    platform::MmioRegion* bar0() const { return bars.bars[0].mapped.get(); }

    // 32-bit accesses of the switch's address space through CHIME-AXI (or the
    // BAR0-AXI windows when the CHIME FSM stays busy).
    uint32_t memoryRead(uint32_t address, uint8_t* buffer, uint32_t size, unsigned width) override;
    uint32_t memoryWrite(uint32_t address, const uint8_t* buffer, uint32_t size, unsigned width) override;
};

// CHIME-AXI window (offsets into BAR0) and its control/status bits.
constexpr uint32_t kChimeAddressReg = 0x9F0100;
constexpr uint32_t kChimeDataReg = 0x9F0104;
constexpr uint32_t kChimeControlReg = 0x9F0108;
constexpr uint32_t kChimeCmdClear = 0;
constexpr uint32_t kChimeCmdWrite = 1;
constexpr uint32_t kChimeCmdRead = 2;
constexpr uint32_t kChimeFsmBusy = 0x4;
constexpr uint32_t kChimeReadDataValid = 0x8;
constexpr unsigned kChimeFsmWaitReads = 10;    // 1 ms apart
constexpr unsigned kChimeDataValidReads = 100; // back to back

// Switch registers (AXI addresses).
constexpr uint32_t kRegChipId = 0xFFF00000;
constexpr uint32_t kRegRevision = 0xFFF00004;
constexpr uint32_t kRegModeStrap = 0xFFF000B0;
constexpr uint32_t kRegSesEpDisable = 0xFFF00174;
constexpr uint32_t kSesEpDisableBit = 1u << 22;
constexpr uint32_t kPortWindowBase = 0x60800000;
constexpr uint32_t kPortWindowStride = 0x1000;
constexpr uint32_t kPortRegProductCode = 0xB7C;

// BAR0-AXI translation: 0 with *offset for an address inside a window; 1 for
// one of the two ignored addresses; 38 for every other address.
uint32_t bar0AxiTranslate(uint32_t address, uint32_t* offset);

// True for the second generation (Orrin2): (device id AND 0xC0F0) = 0xC030.
inline bool isSecondGeneration(uint16_t deviceId) {
    return (deviceId & 0xC0F0) == 0xC030;
}

// --------------------------------------------------------------------------
// Scan and BAR mapping
// --------------------------------------------------------------------------
// The switch test of the scan: device id of a switch and a type-1 header.
bool pcisIsSwitchUpstreamCandidate(const uint8_t config[256]);
uint32_t orrinAddDevice(const PciAddress& address, const uint8_t config[256]);
// Enumerates and maps the BARs of a function. `lastIndex`: the last BAR
// register examined; `stopAt64`: a 64-bit BAR ends the enumeration (switch
// path) instead of skipping its high half (raw access).
uint32_t pcisEnumerateAndMapBars(const PciAddress& address, unsigned lastIndex, bool stopAt64, BarSet* out);

// --------------------------------------------------------------------------
// Register paths of a PCIe-reached switch
// --------------------------------------------------------------------------
// True when the dword at `offset` (rounded down to a multiple of 4) lies
// inside the mapping.
inline bool inMapping(const platform::MmioRegion* m, uint32_t offset) {
    return uint64_t(offset & ~3u) + 4 <= m->size();
}

// Direct BAR0 access at a dword-aligned offset: 0; 1 without a BAR0 mapping
// (or an offset outside it).
uint32_t pciBar0Read32(PciSwitchTransport& t, uint32_t offset, uint32_t* value);
uint32_t pciBar0Write32(PciSwitchTransport& t, uint32_t offset, uint32_t value);
// 32-bit switch register access: CHIME-AXI, or the BAR0-AXI windows when the
// CHIME FSM stays busy (then 38 outside the windows).
uint32_t pciRegisterRead32(PciSwitchTransport& t, uint32_t address, uint32_t* value);
uint32_t pciRegisterWrite32(PciSwitchTransport& t, uint32_t address, uint32_t value);

// --------------------------------------------------------------------------
// Access through the context's transport (every way of reach)
// --------------------------------------------------------------------------
// One 32-bit register of the switch's address space through the context's transport.
uint32_t switchRead32(DeviceContext* device, uint32_t address, uint32_t* value);
uint32_t switchWrite32(DeviceContext* device, uint32_t address, uint32_t value);
// Port register window: 0x60800000 + port * 0x1000 + offset (modulo 2^32).
uint32_t orrinPortRegisterRead(DeviceContext* device, uint32_t port, uint32_t offset, uint32_t* value);
uint32_t orrinPortRegisterWrite(DeviceContext* device, uint32_t port, uint32_t offset, uint32_t value);

// --------------------------------------------------------------------------
// Identification
// --------------------------------------------------------------------------
uint32_t orriniRegisterBasedQualifSwitch(DeviceContext* device);
uint32_t orrinGetSwitchMode(DeviceContext* device);
// Maximum lanes of the part from the product code; 0 when a station gave a
// usable code, 1 otherwise (the record may still hold a default).
uint32_t orrinGetLaneCount(DeviceContext* device);

} // namespace tessel::pcie
