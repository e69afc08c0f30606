// The operating-system boundary: one object per process that hands out the
// facilities. TesselInitialize chooses the implementation once: the device
// lab when TESSEL_LAB names a lab directory, otherwise Linux. Only the
// transports (tessel/transport/) and that selection point use this header;
// everything else reaches the clock through TesselMonotonicNs and
// TesselSleepMs/TesselSleepUs of tessel/tessel.h.
#pragma once

#include "tessel/platform/clock.h"
#include "tessel/platform/host_adapter.h"
#include "tessel/platform/mmio.h"
#include "tessel/platform/pci_helper.h"
#include "tessel/platform/pci_sysfs.h"
#include "tessel/platform/scsi_generic.h"

#include <memory>
#include <string>

namespace tessel::platform {

// The host's folder of device locks: /run/lock/veldrun when running as root,
// else $XDG_RUNTIME_DIR/veldrun, else /tmp/veldrun-UID; created when missing
// (a folder of another owner, or a link, is refused: "" is returned).
std::string hostLockDirectory();

class Platform {
  public:
    virtual ~Platform() = default;
    virtual PciHelper& pciHelper() = 0;
    virtual PciSysfs& pciSysfs() = 0;
    virtual ScsiGenericHost& scsiGeneric() = 0;
    // Host adapters with expanders behind them; none unless the platform has some.
    virtual HostAdapterHost& hostAdapters() { return noHostAdapters(); }
    // Monotonic time and sleeps; the host's clock unless the platform keeps
    // its own (a lab in virtual time).
    virtual Clock& clock() { return realClock(); }
    // The folder of the exclusive device locks, created when missing (mode
    // 0700 below a user's own runtime folder); "" when it cannot be made.
    virtual std::string lockDirectory() { return hostLockDirectory(); }
    // "linux" or "lab".
    virtual const char* kind() const = 0;
};

// Linux implementation; every path is taken below `root` ("/" on a real
// host, a fake tree in tests).
std::unique_ptr<Platform> createLinuxPlatform(const std::string& root = "/");

// The platform chosen by TesselInitialize, or nullptr when the library is
// not initialised.
Platform* current();

// The device lab's platform over the lab in `dir` (nullptr and *error when it
// cannot be opened). The library does not link the lab: a program that may
// run against one links the lab backend (lab/register/register.cpp), which
// registers its factory before main; TesselInitialize uses it when TESSEL_LAB
// names a lab.
using LabPlatformFactory = std::unique_ptr<Platform> (*)(const std::string& dir, std::string* error);
void registerLabPlatform(LabPlatformFactory factory);

} // namespace tessel::platform
