// The shell's side of device access: the library's life cycle, discovery into the
// shell's device list, the selected device and the start-up target selection, the
// `list` and `select` commands and the two forms of the device listing.
//
// Everything the run modes, the dispatcher and the command modules need from the
// device list goes through this interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli/device.h"
#include "shell/registry.h"
#include "tessel/tessel.h"

struct ShellOptions;

// The shell's device list holds at most this many entries.
inline constexpr uint32_t kCliMaxDevices = 256;

// Library life cycle. A TESSEL_LAB that names a lab that cannot be opened ends the
// program with an error naming the path (exit status 1); an active lab is announced
// with a warning line. Exit is called once by cliExit.
int cliLibraryInitialise();
// Offers rediscovery and the device list to the command modules (cli/device.h).
void cliInstallShellServices(const ShellOptions* options);
void cliLibraryExit();

// --------------------------------------------------------------------------
// Discovery and claiming
// --------------------------------------------------------------------------
// Empties the device list, discovers (serial mode when the options name a serial port)
// and claims every supported device. 0 when the list is not empty; 1 after the error
// "Discovery failed. Unable to discover any supported device(s).".
int disciInitiateFullDiscovery(const ShellOptions* options);
// The library discovery; returns the library status.
uint32_t discPerformDiscovery(const ShellOptions* options);
// Claims every expander and switch of the library's table: 0, or 1 when the library
// reports no devices.
int discClaimDiscoveredDevices();
// 0 claimed (the entry owns the record), 3 not claimed (the caller keeps the record).
// A record is claimed by the module of its device class: the module identifies it,
// the descriptor row of (family, handle type) gives its command table.
int cliClaimDevice(TesselDeviceInfo* record);
int ediClaimExpanderDevice(TesselDeviceInfo* record);
int sdiClaimSwitchDevice(TesselDeviceInfo* record);

// Appends a claimed entry to the device list (used by the claim functions).
void cliDeviceListAppend(DeviceListEntry* entry);

// --------------------------------------------------------------------------
// The list and the selected device
// --------------------------------------------------------------------------
// Start-up selection of the command-line target: discovery, then the device of the
// target kind. 0 selected (or kind 0: discovered, nothing selected); 1 after its messages.
int cliSelectTarget(const ShellOptions* options);

// Number of devices in the shell's device list.
uint32_t cliDeviceCount();
// Entry at a 0-based position, or nullptr.
DeviceListEntry* cliDeviceAt(uint32_t position);
// True when a device is selected.
bool cliDeviceSelected();
// Display name of the selected device for the prompt, or "veldrun" when none.
const char* cliSelectedDeviceName();
// Command table of the selected device; nullptr when none is selected.
const CommandEntry* cliSelectedDeviceTable();
// Adds the selected device's interface description to the JSON document.
void cliAddSelectedInterfaceToJson();

// Releases every entry of the device list and clears the selection. Returns 0.
int cliReleaseDeviceList();
// The device list on the console (1 when it is empty) or into the JSON document.
int cliPrintDeviceList();
int cliWriteDeviceListJson();

// The `list` executor. The interactive start calls it with ArgWord 0x10000
// (run mode 1 in the high half, no words).
int cliListExecute(ArgWord argWord, char** words);
int cliListHelp();
// The `select` executor and its one option, -i <index>.
extern const CommandOption g_selectOptions[];
int cliSelectExecute(ArgWord argWord, char** words);
int cliSelectHelp();
