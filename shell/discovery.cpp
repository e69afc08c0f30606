// Shell discovery: run the library's discovery and claim every device into the
// shell's device list through the command module of its class, which gives its
// family, display name and command table.
#include "cli/output.h"
#include "shell/cli.h"
#include "shell/devices.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

DeviceListEntry* newEntry(TesselDeviceInfo* record) {
    auto* entry = new (std::nothrow) DeviceListEntry{};
    if (entry == nullptr)
        return nullptr;
    entry->record = record;
    entry->recordSecond = record;
    return entry;
}

// Set once the list is full and a further device was left out, so the
// warning is given once per discovery.
bool g_listFullReported = false;

} // namespace

uint32_t discPerformDiscovery(const ShellOptions* options) {
    cliVerbose("Entry >> discPerformDiscovery");
    uint32_t status;
    if (options != nullptr && options->targetKind == TARGET_SDB) {
        char port[2048] = {};
        snprintf(port, sizeof port, "%s", options->serialPort);
        status = TesselDiscoverDevices(TESSEL_DISCOVERY_SERIAL, port);
        cliVerbose("discPerformDiscovery : TesselDiscoverDevices status = %x", status);
    } else {
        status = TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr);
    }
    cliVerbose("Exit >> discPerformDiscovery (Staus = 0x%08x)", status);
    return status;
}

int disciInitiateFullDiscovery(const ShellOptions* options) {
    cliVerbose(">> disciInitiateFullDiscovery()");
    cliReleaseDeviceList();
    if (discPerformDiscovery(options) == TESSEL_STATUS_SUCCESS)
        discClaimDiscoveredDevices();
    if (cliDeviceCount() == 0) {
        cliError("Discovery failed. Unable to discover any supported device(s).");
        return 1;
    }
    return 0;
}

int discClaimDiscoveredDevices() {
    cliVerbose("Enter >> discClaimDiscoveredDevices");
    g_listFullReported = false;
    uint32_t count = 0;
    if (TesselGetDeviceCount(&count) != TESSEL_STATUS_SUCCESS || count == 0)
        return 1;
    for (uint32_t i = 0; i < count; ++i) {
        auto* record = new (std::nothrow) TesselDeviceInfo{};
        if (record == nullptr)
            continue;
        int claimed = 3;
        if (TesselGetDeviceInfo(i, sizeof *record, record) == TESSEL_STATUS_SUCCESS) {
            claimed = cliClaimDevice(record);
        }
        if (claimed != 0)
            delete record;
    }
    cliVerbose("Exit << discClaimDiscoveredDevices");
    return 0;
}

int cliClaimDevice(TesselDeviceInfo* record) {
    if (record == nullptr)
        return 3;
    for (uint32_t m = 0; m < cliModuleCount(); ++m) {
        const CliModule* module = cliModuleAt(m);
        if (module->deviceClass == 0 || module->deviceClass != record->deviceClass ||
            module->identify == nullptr)
            continue;
        DeviceListEntry* entry = newEntry(record);
        if (entry == nullptr)
            return 3;
        if (module->identify(entry) != 0) {
            cliVerbose("<< %s claim (Ignored & Not Qualified)", module->name);
            delete entry; // the record stays with the caller
            return 3;
        }
        const FamilyDescriptor* row = cliFindFamilyDescriptor(entry->family, record->handleType);
        if (row == nullptr) {
            cliDebug("%s is identified but failed to allocate HAL.", module->kindName);
            delete entry;
            return 3;
        }
        entry->table = row->table;
        entry->descriptor = row;
        if (row->claim != nullptr && row->claim(entry) != 0) {
            delete entry;
            return 3;
        }
        if (cliDeviceCount() >= kCliMaxDevices) {
            if (!g_listFullReported)
                cliWarn("More than %u supported devices found; only the first %u are listed.",
                        static_cast<unsigned>(kCliMaxDevices), static_cast<unsigned>(kCliMaxDevices));
            g_listFullReported = true;
            delete entry;
            return 3;
        }
        cliDeviceListAppend(entry);
        cliVerbose("<< %s added (Device Added: WWID %x:%x)", module->name, entry->sasAddressHigh,
                   entry->sasAddressLow);
        return 0;
    }
    return 3;
}

int ediClaimExpanderDevice(TesselDeviceInfo* record) {
    if (record == nullptr || record->deviceClass != TESSEL_DEVICE_CLASS_EXPANDER)
        return 3;
    return cliClaimDevice(record);
}

int sdiClaimSwitchDevice(TesselDeviceInfo* record) {
    if (record == nullptr || record->deviceClass != TESSEL_DEVICE_CLASS_SWITCH)
        return 3;
    return cliClaimDevice(record);
}
