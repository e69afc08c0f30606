// The lab's implementation of the operating-system boundary: PCI helper,
// PCI sysfs, MMIO and SCSI generic served by the device models of a lab.
#pragma once

#include "tessel/platform/platform.h"

#include <memory>
#include <string>

namespace lab {

class Lab;

// Opens the lab in `dir` and returns a platform serving its devices.
// On failure *error names the path and the reason.
std::unique_ptr<tessel::platform::Platform> createLabPlatform(const std::string& dir, std::string* error);

// A platform over an already opened lab (tests).
std::unique_ptr<tessel::platform::Platform> createLabPlatform(std::unique_ptr<Lab> lab);

// The lab behind a platform made by createLabPlatform, else nullptr.
Lab* labOf(tessel::platform::Platform* platform);

} // namespace lab
