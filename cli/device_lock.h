// The exclusive lock of a device for one command run. A command that changes
// a device or takes its flash holds it from before its first device access
// that matters to its end, so two runs (two processes, or a script and a user)
// never work on one device at once. The lock is a flock on a file named by the
// device's identity in the folder of TesselLockDirectory(); the holder writes
// its process id into the file. The kernel drops the lock when the process
// ends, however it ends.
//
// The identity is the same for every command and every module, whatever the
// command does: a PCIe-reached switch is named by its PCI segment, bus,
// device and function; a device reached in-band over SCSI (through a SCSI
// generic node or a host adapter) by its SAS address, so its two ways of
// reach share one lock; a serial-reached device by the real path of its port.
#pragma once

#include <cstdint>
#include <string>

#include "cli/device.h"

// How long a command waits for a lock another run holds (seconds; 0 = fail at once).
void cliSetDeviceLockWait(uint32_t seconds);
uint32_t cliDeviceLockWait();

// The identity the lock is named by, e.g. "pci-0000-03-00.0", "sas-500605b000027200"
// or "serial-dev-pts-3".
std::string cliDeviceIdentity(const DeviceListEntry* entry);

class CliDeviceLock {
  public:
    CliDeviceLock() = default;
    ~CliDeviceLock();
    CliDeviceLock(const CliDeviceLock&) = delete;
    CliDeviceLock& operator=(const CliDeviceLock&) = delete;
    // Takes the lock of `entry`; prints the error and returns false when
    // another run holds it (after the wait, if one is set) or the lock file
    // cannot be made. Taking a lock this process holds already succeeds.
    bool acquire(const DeviceListEntry* entry);

    // Takes the lock of the selected device (false without a selection).
    bool acquireSelected() { return acquire(cliSelectedDevice()); }

  private:
    int fd_ = -1;
    bool nested_ = false;
    std::string identity_;
};
