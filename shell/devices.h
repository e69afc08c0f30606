// The shell's side of device access: the library's life cycle, discovery into the
// shell's device list, the selected device and the start-up target selection.
//
// Everything the run modes and the dispatcher need from the device library goes
// through this small interface, so the library can be wired in behind it without
// touching the run modes. Until the library is linked in, initialisation succeeds,
// discovery finds no device, and selection reports the discovery failure.
#pragma once

#include <cstdint>

#include "shell/registry.h"

struct ShellOptions;

// Library life cycle. The run ignores the initialise status; exit is called once by cliExit.
int cliLibraryInitialise();
void cliLibraryExit();

// Empties the device list, discovers (serial mode when the options name a serial port)
// and claims every supported device. 0 when the list is not empty; 1 after the error
// "Discovery failed. Unable to discover any supported device(s).".
int disciInitiateFullDiscovery(const ShellOptions* options);

// Start-up selection of the command-line target: discovery, then the device of the
// target kind. 0 selected (or kind 0: discovered, nothing selected); 1 after its messages.
int cliSelectTarget(const ShellOptions* options);

// Number of devices in the shell's device list.
uint32_t cliDeviceCount();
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
