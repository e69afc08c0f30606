// The device a command runs on: one claimed entry of the shell's device list,
// as the command modules see it. The shell owns the list and sets the selected
// entry; executors read it through cliSelectedDevice.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli/command.h"
#include "tessel/tessel.h"

struct FamilyDescriptor;

inline constexpr size_t kCliDisplayNameSize = 256; // up to 255 characters

// One claimed device.
struct DeviceListEntry {
    TesselDeviceInfo* record;       // the shell's copy of the library record; owned by the entry
    TesselDeviceInfo* recordSecond; // the same record
    uint32_t family;                // 0x401, 0x402, 0x403, 0x801, 0x802
    const CommandEntry* table;      // the command table of (family, handle type)
    char displayName[kCliDisplayNameSize];
    uint32_t phyCount;      // expanders
    uint32_t selectedIndex; // set when selected with -i
    uint32_t sasAddressLow; // expanders
    uint32_t sasAddressHigh;
    const FamilyDescriptor* descriptor; // the module row that claimed the device
};

// The selected entry, or nullptr.
DeviceListEntry* cliSelectedDevice();
// Handle of the selected device (for the library operations), or nullptr.
const uint32_t* cliSelectedHandle();
// Handle of a listed device, or nullptr (no entry or no record).
const uint32_t* cliDeviceHandle(const DeviceListEntry* entry);
// Sets the selected entry (nullptr: none). Used by the shell's selection and by
// a module that works on a listed device for a moment (firmware version text).
void cliSetSelectedDevice(DeviceListEntry* entry);

// What the shell offers a command that changes the set of devices (a reset
// after which the device leaves and comes back): the run mode, a full
// rediscovery of the device list, the list's entries and the `list` display.
struct CliShellServices {
    uint32_t (*runMode)();                        // the shell's run mode (1 interactive, 2 one-line, 3 batch)
    int (*rediscover)();                          // 0 when the new list is not empty; clears the selection
    uint32_t (*deviceCount)();                    // entries of the device list
    DeviceListEntry* (*deviceAt)(uint32_t index); // 0-based
    int (*printDeviceList)();                     // the `list` command of the interactive mode
    bool (*oneCommandRun)();                      // true while it runs one command given on its command line
};
// Installed by the shell at start; nullptr until then (and in unit tests).
const CliShellServices* cliShellServices();
void cliSetShellServices(const CliShellServices* services);

// Selects an entry for the life of the scope and gives the previous selection back.
class CliSelectionScope {
  public:
    explicit CliSelectionScope(DeviceListEntry* entry) : previous_(cliSelectedDevice()) {
        cliSetSelectedDevice(entry);
    }
    ~CliSelectionScope() { cliSetSelectedDevice(previous_); }
    CliSelectionScope(const CliSelectionScope&) = delete;
    CliSelectionScope& operator=(const CliSelectionScope&) = delete;

  private:
    DeviceListEntry* previous_;
};

// True while the shell runs one command given on its command line (false
// without the shell's services).
bool cliOneCommandRun();
