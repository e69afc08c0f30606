// Shell discovery: run the library's discovery and claim every expander and
// switch into the shell's device list with its family, display name and command
// table.
#include "shell/cli.h"
#include "shell/devices.h"
#include "shell/output.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

struct ExpanderModel {
    uint32_t componentId;
    uint32_t revision;
    uint32_t family;
    const char* name;
};

// Expander components and the revisions that exist of each.
const ExpanderModel kExpanderModels[] = {
    // Vesko, generation 3
    {0x230, 0, 0x401, "VSK3012 A0"},
    {0x230, 1, 0x401, "VSK3012 B0"},
    {0x230, 2, 0x401, "VSK3012 C0"},
    {0x230, 3, 0x401, "VSK3012 C1"},
    {0x231, 0, 0x401, "VSK3024 A0"},
    {0x231, 1, 0x401, "VSK3024 B0"},
    {0x231, 2, 0x401, "VSK3024 C0"},
    {0x231, 3, 0x401, "VSK3024 C1"},
    {0x232, 0, 0x401, "VSK3028 A0"},
    {0x232, 1, 0x401, "VSK3028 B0"},
    {0x232, 2, 0x401, "VSK3028 C0"},
    {0x232, 3, 0x401, "VSK3028 C1"},
    {0x233, 0, 0x401, "VSK3036 A0"},
    {0x233, 1, 0x401, "VSK3036 B0"},
    {0x233, 2, 0x401, "VSK3036 C0"},
    {0x233, 3, 0x401, "VSK3036 C1"},
    {0x235, 0, 0x401, "VSK3040 A0"},
    {0x235, 1, 0x401, "VSK3040 B0"},
    {0x235, 2, 0x401, "VSK3040 C0"},
    {0x235, 3, 0x401, "VSK3040 C1"},
    {0x236, 0, 0x401, "VSK3048 A0"},
    {0x236, 1, 0x401, "VSK3048 B0"},
    {0x236, 2, 0x401, "VSK3048 C0"},
    {0x236, 3, 0x401, "VSK3048 C1"},
    // Vesko/Pym, generation 3.5
    {0x238, 0, 0x402, "PYM3512 A0"},
    {0x238, 1, 0x402, "PYM3512 B0"},
    {0x238, 2, 0x402, "PYM3512 C0"},
    {0x238, 3, 0x402, "PYM3512 C1"},
    {0x239, 0, 0x402, "PYM3524 A0"},
    {0x239, 1, 0x402, "PYM3524 B0"},
    {0x239, 2, 0x402, "PYM3524 C0"},
    {0x239, 3, 0x402, "PYM3524 C1"},
    {0x23A, 0, 0x402, "PYM3528 A0"},
    {0x23A, 1, 0x402, "PYM3528 B0"},
    {0x23A, 2, 0x402, "PYM3528 C0"},
    {0x23A, 3, 0x402, "PYM3528 C1"},
    {0x23B, 0, 0x402, "PYM3536 A0"},
    {0x23B, 1, 0x402, "PYM3536 B0"},
    {0x23B, 2, 0x402, "PYM3536 C0"},
    {0x23B, 3, 0x402, "PYM3536 C1"},
    {0x23C, 0, 0x402, "PYM3540 A0"},
    {0x23C, 1, 0x402, "PYM3540 B0"},
    {0x23C, 2, 0x402, "PYM3540 C0"},
    {0x23C, 3, 0x402, "PYM3540 C1"},
    {0x23D, 0, 0x402, "PYM3548 A0"},
    {0x23D, 1, 0x402, "PYM3548 B0"},
    {0x23D, 2, 0x402, "PYM3548 C0"},
    {0x23D, 3, 0x402, "PYM3548 C1"},
    // Tolvan, generation 4
    {0x240, 0, 0x403, "TLV4024 A0"},
    {0x240, 1, 0x403, "TLV4024 B0"},
    {0x242, 0, 0x403, "TLV4028 A0"},
    {0x242, 1, 0x403, "TLV4028 B0"},
    {0x244, 0, 0x403, "TLV4036 A0"},
    {0x244, 1, 0x403, "TLV4036 B0"},
    {0x246, 0, 0x403, "TLV4048 A0"},
    {0x246, 1, 0x403, "TLV4048 B0"},
};
static_assert(sizeof(kExpanderModels) / sizeof(kExpanderModels[0]) == 56);

DeviceListEntry* newEntry(TesselDeviceInfo* record) {
    auto* entry = new (std::nothrow) DeviceListEntry{};
    if (entry == nullptr)
        return nullptr;
    entry->record = record;
    entry->recordSecond = record;
    return entry;
}

// The model-table row of the record's component gives the family and the name.
bool edEnumerateComponentListAndQualify(DeviceListEntry* entry) {
    const TesselDeviceInfo* r = entry->record;
    cliVerbose("Entry>> edEnumerateComponentListAndQualify");
    entry->sasAddressLow = r->sasAddressLow;
    entry->sasAddressHigh = r->sasAddressHigh;
    entry->phyCount = tesselPhyCount(*r);
    cliVerbose("edEnumerateComponentListAndQualify :: (%x, %x, %d)", r->componentId, r->revisionOrMode,
               static_cast<int>(entry->phyCount));
    uint32_t family = 0;
    const char* name = cliExpanderModelName(r->componentId, r->revisionOrMode, &family);
    if (name == nullptr)
        return false;
    entry->family = family;
    snprintf(entry->displayName, sizeof entry->displayName, "%s", name);
    return true;
}

bool edEnumerateExpanderPlatformHal(DeviceListEntry* entry, const CommandRegistryRow* registry) {
    cliVerbose("Entry>> edEnumerateExpanderPlatformHal");
    const CommandEntry* table = cliRegistryLookup(registry, entry->family, entry->record->handleType);
    if (table == nullptr) {
        cliVerbose("Entry>> edEnumerateExpanderPlatformHal: Unable to find Target platform");
        return false;
    }
    entry->table = table;
    return true;
}

bool edIsQualifyAndAssignHal(DeviceListEntry* entry) {
    cliVerbose("Entry >> edIsQualifyAndAssignHal");
    if (!edEnumerateComponentListAndQualify(entry))
        return false;
    if (edEnumerateExpanderPlatformHal(entry, g_expanderRegistryFirst) ||
        edEnumerateExpanderPlatformHal(entry, g_expanderRegistrySecond))
        return true;
    cliDebug("Expander is identified but failed to allocate HAL.");
    cliVerbose("Exit << edIsQualifyAndAssignHal");
    return false;
}

void edAddDeviceIntoGlobalArray(DeviceListEntry* entry) {
    cliDeviceListAppend(entry);
    cliVerbose("<< edAddDeviceIntoGlobalArray (Device Added: WWID %x:%x)", entry->sasAddressHigh,
               entry->sasAddressLow);
}

void sdAddDeviceIntoGlobalArray(DeviceListEntry* entry) {
    cliDeviceListAppend(entry);
    cliVerbose("<< sdAddDeviceIntoGlobalArray (Device Added: WWID %x:%x)", entry->sasAddressHigh,
               entry->sasAddressLow);
}

} // namespace

const char* cliExpanderModelName(uint32_t componentId, uint32_t revision, uint32_t* family) {
    for (const ExpanderModel& m : kExpanderModels) {
        if (m.componentId == componentId && m.revision == revision) {
            if (family != nullptr)
                *family = m.family;
            return m.name;
        }
    }
    return nullptr;
}

uint32_t cliExpanderModelCount() {
    return sizeof(kExpanderModels) / sizeof(kExpanderModels[0]);
}

uint32_t cliSwitchFamily(uint16_t deviceId) {
    if ((deviceId & 0xF0F0) == 0xC030)
        return TESSEL_FAMILY_ORRIN2;
    if ((deviceId & 0xFF00) == 0xC000)
        return TESSEL_FAMILY_ORRIN;
    return 0;
}

void cliSwitchDisplayName(uint32_t family, uint32_t lanes, uint8_t revision, char* out, size_t size) {
    char model[64];
    char rev[8];
    snprintf(model, sizeof model, "%s%03d", family == TESSEL_FAMILY_ORRIN2 ? "KRV71" : "KRV70",
             static_cast<int>(lanes));
    snprintf(rev, sizeof rev, "%02X", revision);
    snprintf(out, size, "%s %s", model, rev);
}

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
    uint32_t count = 0;
    if (TesselGetDeviceCount(&count) != TESSEL_STATUS_SUCCESS || count == 0)
        return 1;
    for (uint32_t i = 0; i < count; ++i) {
        auto* record = new (std::nothrow) TesselDeviceInfo{};
        if (record == nullptr)
            continue;
        int claimed = 3;
        if (TesselGetDeviceInfo(i, sizeof *record, record) == TESSEL_STATUS_SUCCESS) {
            if (record->deviceClass == TESSEL_DEVICE_CLASS_EXPANDER)
                claimed = ediClaimExpanderDevice(record);
            else if (record->deviceClass == TESSEL_DEVICE_CLASS_SWITCH)
                claimed = sdiClaimSwitchDevice(record);
        }
        if (claimed != 0)
            delete record;
    }
    cliVerbose("Exit << discClaimDiscoveredDevices");
    return 0;
}

int ediClaimExpanderDevice(TesselDeviceInfo* record) {
    cliVerbose("Entering >> ediClaimExpanderDevice()");
    if (record == nullptr)
        return 3;
    DeviceListEntry* entry = newEntry(record);
    if (entry == nullptr)
        return 3;
    if (cliDeviceCount() >= kCliMaxDevices || !edIsQualifyAndAssignHal(entry)) {
        cliVerbose("<< edIsQualifyAndAssignHal (Ignored & Not Qualified)");
        delete entry; // the record stays with the caller
        return 3;
    }
    edAddDeviceIntoGlobalArray(entry);
    cliVerbose("Exiting << ediClaimExpanderDevice(Qualified, status %x)", 0u);
    return 0;
}

int sdiClaimSwitchDevice(TesselDeviceInfo* record) {
    cliVerbose(">> sdiClaimSwitchDevice()");
    if (record == nullptr)
        return 3;
    DeviceListEntry* entry = newEntry(record);
    if (entry == nullptr)
        return 3;
    entry->family = cliSwitchFamily(record->identity1);
    if (entry->family != 0 && cliDeviceCount() < kCliMaxDevices) {
        cliSwitchDisplayName(entry->family, tesselLaneCount(*record), static_cast<uint8_t>(record->identity2),
                             entry->displayName, sizeof entry->displayName);
        const bool second = entry->family == TESSEL_FAMILY_ORRIN2;
        entry->flashChipSelects = second ? 6 : 5;
        entry->sbrComponentTable = second ? sbr::Generation::Orrin2 : sbr::Generation::Orrin;
        const CommandEntry* table = cliSwitchCommandTable(entry->family, record->handleType);
        if (table != nullptr) {
            entry->table = table;
            sdAddDeviceIntoGlobalArray(entry);
            cliVerbose("<< sdiAddSwitch (Qualified, status %x)", 0u);
            return 0;
        }
        cliDebug("Switch is identified but failed to allocate HAL.");
    }
    cliVerbose("<< sdiClaimSwitchDevice (Ignored & Not Qualified)");
    delete entry; // the record stays with the caller
    return 3;
}
