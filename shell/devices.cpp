// The shell's device list and selection, as far as they exist without the device
// library: the library hooks succeed, discovery finds no device, and so every
// selection ends with the discovery failure. The device library replaces the inside
// of this file; the interface in shell/devices.h stays.
#include "shell/devices.h"

#include "shell/cli.h"
#include "shell/json.h"
#include "shell/output.h"

namespace {

// The shell's device list. Entries arrive with the device library; the count is kept
// so the list logic below already reads as it will.
uint32_t g_deviceCount = 0;
bool g_selected = false;

} // namespace

int cliLibraryInitialise() {
    return 0;
}

void cliLibraryExit() {}

int disciInitiateFullDiscovery(const ShellOptions* /*options*/) {
    cliVerbose(">> disciInitiateFullDiscovery()");
    cliReleaseDeviceList();
    // No transport is linked in yet: the library reports no devices.
    if (g_deviceCount == 0) {
        cliError("Discovery failed. Unable to discover any supported device(s).");
        return 1;
    }
    return 0;
}

int cliSelectTarget(const ShellOptions* options) {
    if (disciInitiateFullDiscovery(options) != 0)
        return 1;
    // Unreachable until discovery can find a device.
    if (options->targetKind == TARGET_NONE)
        return 0;
    cliError("Device is not selected due to unknown parsing type.");
    return 1;
}

uint32_t cliDeviceCount() {
    return g_deviceCount;
}

bool cliDeviceSelected() {
    return g_selected;
}

const char* cliSelectedDeviceName() {
    return kVeldrunProgram;
}

const CommandEntry* cliSelectedDeviceTable() {
    return nullptr;
}

void cliAddSelectedInterfaceToJson() {}

int cliReleaseDeviceList() {
    g_deviceCount = 0;
    g_selected = false;
    return 0;
}

int cliPrintDeviceList() {
    if (g_deviceCount == 0) {
        cliError("There are no devices discovered.");
        return 1;
    }
    return 0;
}

int cliWriteDeviceListJson() {
    JsonNode list;
    jsonInitArray("list-devices", "list-devices", &list);
    JsonNode* collections = jsonCollections();
    if (collections != nullptr)
        jsonAppend(collections, &list);
    jsonRelease(&list);
    return 0;
}

int cliListExecute(ArgWord argWord, char** /*words*/) {
    if (argWordRunMode(argWord) == RUN_MODE_BATCH) {
        cliError("'list' command cannot be used with Batch mode.");
        return 1;
    }
    if (argWordCount(argWord) > 1) {
        cliError("Invalid argument(s) specified.");
        return 1;
    }
    if (disciInitiateFullDiscovery(nullptr) != 0)
        return 1;
    g_selected = false;
    if (jsonIsActive())
        return cliWriteDeviceListJson();
    if (cliPrintDeviceList() != 0) {
        cliError("Unable to list the devices.");
        return 1;
    }
    cliPrintLine("%s", "");
    if (argWordRunMode(argWord) != RUN_MODE_INTERACTIVE)
        return 0;
    if (g_deviceCount == 0) {
        cliError("Discovery failed. Unable to discover any supported device(s).");
        return 1;
    }
    return 0;
}
