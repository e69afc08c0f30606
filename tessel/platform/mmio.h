// MMIO region: a mapped window of device memory (a BAR or a physical range),
// accessed as 32-bit words at byte offsets from its start.
#pragma once

#include <cstdint>

namespace tessel::platform {

class MmioRegion {
  public:
    virtual ~MmioRegion() = default;
    // Size of the mapping in bytes.
    virtual uint64_t size() const = 0;
    // 32-bit load/store at a dword-aligned offset below size(). The caller
    // checks the offset; an access outside the mapping is a programming error.
    virtual uint32_t read32(uint64_t offset) = 0;
    virtual void write32(uint64_t offset, uint32_t value) = 0;
    // Asynchronous synchronisation of the mapping (msync MS_ASYNC); used
    // before a raw BAR read and after a raw BAR write.
    virtual void sync() {}
};

} // namespace tessel::platform
