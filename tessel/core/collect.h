// The per-class collections of TesselCollectDeviceLogs: what the library alone
// can fetch from one device into its folder.
#pragma once

#include <cstdint>
#include <string>

namespace tessel {

struct DeviceContext;

// Fills `folder` (ends with '/', exists) for one expander or switch. A buffer
// the device does not have is left out; TESSEL_STATUS_FAILED when a file could
// not be written whole on the host, else 0.
uint32_t collectDeviceLogs(DeviceContext& device, uint32_t flags, const std::string& folder);

} // namespace tessel
