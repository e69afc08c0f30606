// PCI helper driver (/dev/plinth): configuration dword access and mapping of
// physical address space.
#pragma once

#include "tessel/bytes.h"
#include "tessel/platform/mmio.h"
#include "tessel/platform/types.h"

#include <cstdint>
#include <memory>

namespace tessel::platform {

// The 24-byte request record exchanged with the helper driver. All bytes not
// named here are zero. Built and read with explicit little-endian accessors.
struct PlinthRequest {
    static constexpr unsigned kSize = 24;
    static constexpr unsigned kOffsetSegment = 0; // low 8 bits of the segment
    static constexpr unsigned kOffsetBus = 1;
    static constexpr unsigned kOffsetDevice = 2;
    static constexpr unsigned kOffsetFunction = 3;
    static constexpr unsigned kOffsetRegister = 8; // configuration byte offset, dword aligned
    static constexpr unsigned kOffsetValue = 12;   // written for a write, returned for a read
    uint8_t bytes[kSize] = {};

    static PlinthRequest make(const PciAddress& address, uint32_t offset, uint32_t value) {
        PlinthRequest r;
        r.bytes[kOffsetSegment] = uint8_t(address.segment);
        r.bytes[kOffsetBus] = uint8_t(address.bus);
        r.bytes[kOffsetDevice] = uint8_t(address.device);
        r.bytes[kOffsetFunction] = uint8_t(address.function);
        bytes::putLe32(r.bytes + kOffsetRegister, offset);
        bytes::putLe32(r.bytes + kOffsetValue, value);
        return r;
    }
    uint32_t value() const { return bytes::le32(bytes + kOffsetValue); }
    uint32_t offset() const { return bytes::le32(bytes + kOffsetRegister); }
    PciAddress address() const {
        PciAddress a;
        a.segment = bytes[kOffsetSegment];
        a.bus = bytes[kOffsetBus];
        a.device = bytes[kOffsetDevice];
        a.function = bytes[kOffsetFunction];
        return a;
    }
};
static_assert(sizeof(PlinthRequest) == PlinthRequest::kSize);

// ioctl request codes of the helper driver.
constexpr unsigned long kPlinthConfigRead = 0x1001;
constexpr unsigned long kPlinthConfigWrite = 0x1002;

class PciHelper {
  public:
    virtual ~PciHelper() = default;
    // Opens the driver (read-write, O_SYNC) if it is not open yet.
    virtual PlatformResult open() = 0;
    virtual bool isOpen() const = 0;
    // One configuration dword; 0xFFFFFFFF when the function does not answer or
    // the request fails (the driver never reports failure otherwise).
    virtual uint32_t configRead(const PciAddress& address, uint32_t offset) = 0;
    virtual PlatformResult configWrite(const PciAddress& address, uint32_t offset, uint32_t value) = 0;
    // Maps `size` bytes of physical address space starting at `physical`
    // (read-write, shared). nullptr on failure, with *error set when given.
    virtual std::unique_ptr<MmioRegion> map(uint64_t physical, uint64_t size,
                                            PlatformResult* error = nullptr) = 0;
};

} // namespace tessel::platform
