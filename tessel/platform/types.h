// Shared types of the operating-system boundary.
#pragma once

#include <cstdint>

namespace tessel::platform {

// A PCI function address: segment (domain), bus, device, function.
struct PciAddress {
    uint32_t segment = 0;
    uint16_t bus = 0;
    uint16_t device = 0;
    uint16_t function = 0;
    bool operator==(const PciAddress&) const = default;
};

// Results of platform calls: 0 on success, otherwise an errno value that
// explains the failure (ENOENT, EACCES, ENODEV, EIO, ...).
using PlatformResult = int;

} // namespace tessel::platform
