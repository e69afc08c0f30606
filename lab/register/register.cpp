// The lab backend of a program: registers the device lab's platform with the
// library before main, so that TesselInitialize can select it when TESSEL_LAB
// names a lab. Built as an object library and linked into the programs (and
// tests) that may run against a lab; the library itself does not link the lab.
#include "lab/backend.h"
#include "tessel/platform/platform.h"

namespace {

std::unique_ptr<tessel::platform::Platform> openLab(const std::string& dir, std::string* error) {
    return lab::createLabPlatform(dir, error);
}

const bool g_registered = [] {
    tessel::platform::registerLabPlatform(openLab);
    return true;
}();

} // namespace
