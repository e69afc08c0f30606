// The selected device of the shell's device list.
#include "cli/device.h"

namespace {
// Not owned by this file: it points at an entry of the shell's device list, and the shell's
// rediscovery clears the selection along with the list.
DeviceListEntry* g_selected = nullptr;
const CliShellServices* g_services = nullptr;
} // namespace

DeviceListEntry* cliSelectedDevice() {
    return g_selected;
}

// Null when either the entry or its record is missing, so a caller must check the result before
// passing it to a library operation.
const uint32_t* cliDeviceHandle(const DeviceListEntry* entry) {
    return entry != nullptr && entry->record != nullptr ? &entry->record->handle : nullptr;
}

const uint32_t* cliSelectedHandle() {
    return cliDeviceHandle(g_selected);
}

void cliSetSelectedDevice(DeviceListEntry* entry) {
    g_selected = entry;
}

const CliShellServices* cliShellServices() {
    return g_services;
}

void cliSetShellServices(const CliShellServices* services) {
    g_services = services;
}

// False when no services are installed and also when the shell left the oneCommandRun callback
// empty.
bool cliOneCommandRun() {
    return g_services != nullptr && g_services->oneCommandRun != nullptr && g_services->oneCommandRun();
}
