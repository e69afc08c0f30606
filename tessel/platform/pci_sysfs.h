// PCI sysfs resource files: /sys/bus/pci/devices/SSSS:BB:DD.F/resourceN.
#pragma once

#include "tessel/platform/mmio.h"
#include "tessel/platform/types.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessel::platform {

// An open resource file of one BAR (kept open as long as its BAR record).
class PciResource {
  public:
    virtual ~PciResource() = default;
    // Size of the BAR's region in bytes (the file's size).
    virtual uint64_t size() const = 0;
    // Maps the whole region through the resource file. nullptr on failure.
    virtual std::unique_ptr<MmioRegion> map(PlatformResult* error = nullptr) = 0;
};

class PciSysfs {
  public:
    virtual ~PciSysfs() = default;
    // Opens resource file `bar` of the function (read-write, O_SYNC).
    virtual PlatformResult openResource(const PciAddress& address, int bar,
                                        std::unique_ptr<PciResource>* out) = 0;
};

// "/sys/bus/pci/devices/%04x:%02x:%02x.%x/resource%d" below root ("/" or a fake tree).
std::string pciResourcePath(const std::string& root, const PciAddress& address, int bar);

} // namespace tessel::platform
