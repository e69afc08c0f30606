// The shell's device list and the selected device: `list` and `select`, the
// start-up selection of the command-line target, and the console and JSON
// listings.
#include "cli/json.h"
#include "cli/output.h"
#include "cli/util.h"
#include "shell/cli.h"
#include "shell/devices.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Holds the discovered entries in discovery order; positions below g_deviceCount are filled, the
// rest stay nullptr, and position i is what the user sees as index i + 1.
DeviceListEntry* g_devices[kCliMaxDevices] = {};
uint32_t g_deviceCount = 0;

// Family bits of the entry itself; the listings and the WWID search test the expander bit before
// the switch bit, so an entry with both set is treated as an expander there.
bool isExpander(const DeviceListEntry* e) {
    return (e->family & TESSEL_FAMILY_MASK_EXPANDER) != 0;
}
bool isSwitch(const DeviceListEntry* e) {
    return (e->family & TESSEL_FAMILY_MASK_SWITCH) != 0;
}
// Any handle type with a bit of the SCSI mask counts, which covers the SG, HBA and RAID forms that
// modeText names.
bool isScsi(uint32_t handleType) {
    return (handleType & TESSEL_HANDLE_TYPE_MASK_SCSI) != 0;
}

// "SG", "HBA", "RAID", "SDB" or "" by handle type.
const char* modeText(uint32_t handleType) {
    switch (handleType) {
    case TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC:
        return "SG";
    case TESSEL_HANDLE_TYPE_SCSI_ON_HBA_INTERFACE:
        return "HBA";
    case TESSEL_HANDLE_TYPE_SCSI_ON_RAID_INTERFACE:
        return "RAID";
    case TESSEL_HANDLE_TYPE_SDB:
        return "SDB";
    default:
        return "";
    }
}

// High word first, eight lowercase hex digits each: high 0x5000ABCD, low 0x12 gives
// "5000abcd:00000012", the colon form the WWID parser accepts.
void formatWwid(uint32_t high, uint32_t low, char* out, size_t size) {
    snprintf(out, size, "%08x:%08x", high, low);
}

void formatVersion(uint32_t v, char* out, size_t size) {
    snprintf(out, size, "%02d.%02d.%02d.%02d", static_cast<int>((v >> 24) & 0xFF),
             static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
             static_cast<int>(v & 0xFF));
}

// Uppercase hex, two digits at least per field; wider segment values print in full and widen the
// column.
void formatSwitchLocation(const TesselDeviceInfo* r, char* out, size_t size) {
    snprintf(out, size, "%02X:%02X:%02X:%02X", r->pciSegment, r->pciBus, r->pciDevice, r->pciFunction);
}

// The count-dependent error of an index outside the list.
void indexOutOfRange() {
    // The wording depends on the list size: with 5 devices the message reads "between '1' to '5'",
    // with 0 it reports that nothing was discovered.
    if (g_deviceCount == 0)
        cliError("There are no devices discovered.");
    else if (g_deviceCount == 1)
        cliError("Invalid index value specified. The valid index value is '1'");
    else if (g_deviceCount == 2)
        cliError("Invalid index value specified. The valid index value should be '1' or '2'");
    else
        cliError("Invalid index value specified. The valid index value should be between '1' to '%d'",
                 static_cast<int>(g_deviceCount));
}

// Accepts nullptr so the release loop can pass every slot, filled or not; the record goes before
// the entry that points to it.
void releaseEntry(DeviceListEntry* e) {
    if (e == nullptr)
        return;
    delete e->record; // recordSecond is the same record
    delete e;
}

void printRow(uint32_t n, const char* name, const char* wwid, const char* version, const char* location,
              const char* type, const char* mode) {
    cliPrintLine("%3d) %-19s %-18s %-16s %-12s %-20s %-8s", static_cast<int>(n), name, wwid, version,
                 location, type, mode);
}

} // namespace

void cliDeviceListAppend(DeviceListEntry* entry) {
    // A null entry, or one arriving when all kCliMaxDevices slots are taken, is not stored and the
    // count stays unchanged.
    if (entry != nullptr && g_deviceCount < kCliMaxDevices)
        g_devices[g_deviceCount++] = entry;
}

uint32_t cliDeviceCount() {
    return g_deviceCount;
}

// Takes the 0-based position, so a user index n is looked up as n - 1.
DeviceListEntry* cliDeviceAt(uint32_t position) {
    return position < g_deviceCount ? g_devices[position] : nullptr;
}

bool cliDeviceSelected() {
    return cliSelectedDevice() != nullptr;
}

const char* cliSelectedDeviceName() {
    // Without a selection the prompt shows the program name instead of a device.
    return cliSelectedDevice() != nullptr ? cliSelectedDevice()->displayName : kVeldrunProgram;
}

const CommandEntry* cliSelectedDeviceTable() {
    return cliSelectedDevice() != nullptr ? cliSelectedDevice()->table : nullptr;
}

void cliAddSelectedInterfaceToJson() {
    const DeviceListEntry* selected = cliSelectedDevice();
    if (selected == nullptr || selected->record == nullptr)
        return;
    const TesselDeviceInfo* r = selected->record;
    // An expander's address comes from the entry's own two words joined as high << 32 | low; every
    // other family takes the address from its record.
    uint64_t sas = isExpander(selected)
                       ? (static_cast<uint64_t>(selected->sasAddressHigh) << 32) | selected->sasAddressLow
                       : tesselSasAddress(*r);
    jsonAddInterface(selected->family, r->handleType, sas);
}

int cliReleaseDeviceList() {
    // Walks all slots rather than only the counted ones, so every slot is nullptr afterwards; the
    // selection is cleared last because it would otherwise point at a freed entry.
    for (uint32_t i = 0; i < kCliMaxDevices; ++i) {
        releaseEntry(g_devices[i]);
        g_devices[i] = nullptr;
    }
    g_deviceCount = 0;
    cliSetSelectedDevice(nullptr);
    return 0;
}

// Discovery rebuilds the list first, so the index, location or WWID is matched against freshly
// claimed entries.
int cliSelectTarget(const ShellOptions* options) {
    if (disciInitiateFullDiscovery(options) != 0)
        return 1;
    const uint32_t kind = options != nullptr ? options->targetKind : TARGET_NONE;
    switch (kind) {
    case TARGET_NONE:
        return 0;
    case TARGET_INDEX: {
        const uint32_t index = options->targetIndex;
        // The index is 1-based: with 3 devices, -i 3 selects position 2 and records 3 as
        // selectedIndex, while -i 0 or -i 4 fails.
        if (index >= 1 && index <= g_deviceCount) {
            cliSetSelectedDevice(g_devices[index - 1]);
            cliSelectedDevice()->selectedIndex = index;
            return 0;
        }
        // The failure sets the shell's last error before its messages, then points at --list and
        // prints the usage.
        g_shell.lastError = SHELL_STATUS_SYNTAX_ERROR;
        indexOutOfRange();
        cliError("'--list' command displays the valid list of devices.");
        cliPrintUsage();
        return 1;
    }
    case TARGET_PCI: {
        const ShellPciAddress& p = options->pci;
        for (uint32_t i = 0; i < g_deviceCount; ++i) {
            DeviceListEntry* e = g_devices[i];
            const TesselDeviceInfo* r = e->record;
            // Only switch entries with a PCI or SCSI handle type are searched, and all four
            // location fields must match; the first match in list order wins.
            if (!isSwitch(e) || (r->handleType != TESSEL_HANDLE_TYPE_PCI && !isScsi(r->handleType)))
                continue;
            if (r->pciSegment == p.segment && r->pciBus == p.bus && r->pciDevice == p.device &&
                r->pciFunction == p.function) {
                cliSetSelectedDevice(e);
                return 0;
            }
        }
        // The message shows bus, device and function in hex but not the segment.
        cliError("Unable to locate the given PCI location '%x:%x:%x'", p.bus, p.device, p.function);
        return 1;
    }
    case TARGET_WWID: {
        for (uint32_t i = 0; i < g_deviceCount; ++i) {
            DeviceListEntry* e = g_devices[i];
            const TesselDeviceInfo* r = e->record;
            bool match = false;
            // A switch matches only when its handle type has bit 0x1000 set and the record's SAS
            // words equal the option's; an expander compares the address kept in its entry.
            if (isSwitch(e))
                match = (r->handleType & 0x1000) != 0 && r->sasAddressLow == options->wwidLow &&
                        r->sasAddressHigh == options->wwidHigh;
            else if (isExpander(e))
                match = e->sasAddressLow == options->wwidLow && e->sasAddressHigh == options->wwidHigh;
            if (match) {
                cliSetSelectedDevice(e);
                return 0;
            }
        }
        char wwid[32];
        formatWwid(options->wwidHigh, options->wwidLow, wwid, sizeof wwid);
        cliError("Unable to locate the given WWID/SAS Address '%s'", wwid);
        return 1;
    }
    // Discovery returned 0, which means the list is not empty, so position 0 holds an entry.
    case TARGET_SDB:
        cliSetSelectedDevice(g_devices[0]);
        return 0;
    default:
        cliError("Device is not selected due to unknown parsing type.");
        return 1;
    }
}

// Console listing: a header line, then one row per entry numbered from 1; an empty list gives an
// error and 1.
int cliPrintDeviceList() {
    if (g_deviceCount == 0) {
        cliError("There are no devices discovered.");
        return 1;
    }
    cliPrintLine("  %-22s %-18s %-16s %-12s %-20s %-8s", "DeviceId/RevId", "WWID", "FwVersion", "PCIAddr",
                 "Type", "Mode");
    // The row number comes from the position even when a row is skipped, so the printed numbers
    // always agree with select -i.
    for (uint32_t i = 0; i < g_deviceCount && i < kCliMaxDevices; ++i) {
        DeviceListEntry* e = g_devices[i];
        const TesselDeviceInfo* r = e->record;
        const uint32_t n = i + 1;
        char wwid[32], version[64], location[32];
        if (isExpander(e)) {
            cliVerbose("ENTRY>> ediPrintExpanderDevice");
            // An expander whose handle type lacks bit 0x1000 prints no row, yet its number stays
            // used.
            if ((r->handleType & 0x1000) == 0)
                continue;
            formatWwid(e->sasAddressHigh, e->sasAddressLow, wwid, sizeof wwid);
            formatVersion(r->firmwareVersion, version, sizeof version);
            // An expander's address column is built from the host PCI domain and function with two
            // identity fields between them.
            snprintf(location, sizeof location, "%02X:%02X:%02X:%02X", r->hostPciDomain, r->identity3,
                     r->identity4, r->hostPciFunction);
            printRow(n, e->displayName, wwid, version, location, "Expander", modeText(r->handleType));
        } else if (isSwitch(e) && isScsi(r->handleType)) {
            formatWwid(r->sasAddressHigh, r->sasAddressLow, wwid, sizeof wwid);
            formatVersion(r->firmwareVersion, version, sizeof version);
            formatSwitchLocation(r, location, sizeof location);
            printRow(n, e->displayName, wwid, version, location, "Switch", modeText(r->handleType));
        } else if (isSwitch(e)) {
            // The device's descriptor may supply its own version text; without one the packed
            // firmware version is printed.
            if (e->descriptor != nullptr && e->descriptor->versionText != nullptr)
                e->descriptor->versionText(e, version, sizeof version);
            else
                formatVersion(r->firmwareVersion, version, sizeof version);
            const bool pcie = r->handleType == TESSEL_HANDLE_TYPE_PCI;
            if (pcie)
                formatSwitchLocation(r, location, sizeof location);
            else
                snprintf(location, sizeof location, "-");
            printRow(n, e->displayName, "-", version, location, "Switch", pcie ? "PCI" : "SDB");
        } else {
            // An entry of no known family keeps its number with a note line in place of a row.
            cliPrintLine("  %d) Unsupported device. Device family unknown.", static_cast<int>(n));
        }
    }
    return 0;
}

// The JSON listing builds one object per entry, copies it into the "list-devices" array and
// releases the local object each time.
int cliWriteDeviceListJson() {
    JsonNode list;
    jsonInitArray("list-devices", "list-devices", &list);
    for (uint32_t i = 0; i < g_deviceCount && i < kCliMaxDevices; ++i) {
        const DeviceListEntry* e = g_devices[i];
        const TesselDeviceInfo* r = e->record;
        const int n = static_cast<int>(i + 1);
        char wwid[32], version[64], location[48];
        JsonNode obj;
        if (isExpander(e)) {
            jsonInitObject("expander-device", "expander-device", &obj);
            jsonAddInteger(&obj, "target-index", "target-index", n);
            jsonAddKeyString(&obj, "device/revid", "device/revid", e->displayName);
            formatWwid(e->sasAddressHigh, e->sasAddressLow, wwid, sizeof wwid);
            jsonAddKeyString(&obj, "wwid", "wwid", wwid);
            formatVersion(r->firmwareVersion, version, sizeof version);
            jsonAddKeyString(&obj, "fw-version", "fw-version", version);
            snprintf(location, sizeof location, "%02X:%02X:%02X:%02X", r->hostPciDomain, r->identity3,
                     r->identity4, r->hostPciFunction);
            jsonAddKeyString(&obj, "pcie-address", "pcie-address", location);
            // The "type" key is written for an expander only when its handle type is SCSI.
            if (isScsi(r->handleType))
                jsonAddKeyString(&obj, "type", "type", "Expander");
            jsonAddKeyString(&obj, "mode", "mode", modeText(r->handleType));
        } else if (isSwitch(e)) {
            jsonInitObject("switch-device", "switch-device", &obj);
            jsonAddInteger(&obj, "target-index", "target-index", n);
            jsonAddKeyString(&obj, "device/revid", "device/revid", e->displayName);
            if (isScsi(r->handleType)) {
                formatWwid(r->sasAddressHigh, r->sasAddressLow, wwid, sizeof wwid);
                jsonAddKeyString(&obj, "wwid", "wwid", wwid);
                formatVersion(r->firmwareVersion, version, sizeof version);
                jsonAddKeyString(&obj, "fw-version", "fw-version", version);
                // Lowercase hex here, while the console listing prints the same fields in
                // uppercase.
                snprintf(location, sizeof location, "%02x:%02x:%02x:%02x", r->pciSegment, r->pciBus,
                         r->pciDevice, r->pciFunction);
                jsonAddKeyString(&obj, "pcie-address", "pcie-address", location);
                jsonAddKeyString(&obj, "type", "type", "swicth");
                jsonAddKeyString(&obj, "mode", "mode", modeText(r->handleType));
            } else if (r->handleType == TESSEL_HANDLE_TYPE_PCI) {
                jsonAddKeyString(&obj, "wwid", "wwid", "Unknown");
                jsonAddKeyString(&obj, "fw-version", "fw-version", "Unknown");
                snprintf(location, sizeof location, "(%02x:%02x:%02x:%02x-PCI)", r->pciSegment, r->pciBus,
                         r->pciDevice, r->pciFunction);
                jsonAddKeyString(&obj, "pcie-address", "pcie-address", location);
                // The slot as lspci -D and sysfs write it, which -pci takes too.
                snprintf(location, sizeof location, "%04x:%02x:%02x.%x", r->pciSegment, r->pciBus,
                         r->pciDevice, r->pciFunction);
                jsonAddKeyString(&obj, "pci-slot", "pci-slot", location);
                jsonAddKeyString(&obj, "type", "type", "swicth");
                jsonAddKeyString(&obj, "mode", "mode", "PCI");
            } else {
                // A serial-port switch reports the SAS address from its record but no firmware
                // version or PCI address.
                formatWwid(r->sasAddressHigh, r->sasAddressLow, wwid, sizeof wwid);
                jsonAddKeyString(&obj, "wwid", "wwid", wwid);
                jsonAddKeyString(&obj, "fw-version", "fw-version", "Not Supported");
                jsonAddKeyString(&obj, "pcie-address", "pcie-address", "-");
                jsonAddKeyString(&obj, "type", "type", "swicth");
                jsonAddKeyString(&obj, "mode", "mode", "SDB");
            }
        } else {
            // An unsupported entry gets a console line and is left out of the array, since
            // continue skips the append.
            cliPrintLine("%d)   Device not supported. Unknown device family", n);
            continue;
        }
        jsonAppend(&list, &obj);
        jsonRelease(&obj);
    }
    JsonNode* collections = jsonCollections();
    // Without a collections node the array is built and released without being stored.
    if (collections != nullptr)
        jsonAppend(collections, &list);
    jsonRelease(&list);
    return 0;
}

int cliListExecute(ArgWord argWord, char** /*words*/) {
    const uint32_t runMode = argWordRunMode(argWord);
    // The batch check comes first, so a batch file's `list` is refused even with valid arguments.
    if (runMode == RUN_MODE_BATCH) {
        cliError("'list' command cannot be used with Batch mode.");
        return 1;
    }
    // The count includes the word "list" itself, so any further word is an error.
    if (argWordCount(argWord) > 1) {
        cliError("Invalid argument(s) specified.");
        return 1;
    }
    // While a serial-port device is selected, the list is not rediscovered; it is shown as it
    // stands.
    const bool serialSelected = cliSelectedDevice() != nullptr && cliSelectedDevice()->record != nullptr &&
                                cliSelectedDevice()->record->handleType == TESSEL_HANDLE_TYPE_SDB;
    if (!serialSelected && disciInitiateFullDiscovery(nullptr) != 0)
        return 1;
    // The selection is cleared before printing, so after a non-interactive `list` no device is
    // selected.
    cliSetSelectedDevice(nullptr);
    if (jsonIsActive())
        return cliWriteDeviceListJson();
    if (cliPrintDeviceList() != 0) {
        cliError("Unable to list the devices.");
        return 1;
    }
    cliPrintLine("%s", "");
    // Only the interactive mode goes on to ask for a target; the other modes end after the
    // listing.
    if (runMode != RUN_MODE_INTERACTIVE)
        return 0;
    if (g_deviceCount == 0) {
        cliError("Discovery failed. Unable to discover any supported device(s).");
        return 1;
    }
    uint32_t index = 0;
    // The prompt accepts 1 to the list size, so index - 1 always names a filled position.
    if (cliPromptNumber(1, "Enter the target index to connect with : ",
                        "Invalid value specified. Specify valid input.", 1, g_deviceCount, 0, &index) != 0)
        return 1;
    cliSetSelectedDevice(g_devices[index - 1]);
    return 0;
}

int cliListHelp() {
    cliPrintLine("List Command:");
    cliPrintLine("Lists all the supported device information and can choose the target to connect with.");
    cliPrintLine("Example : list");
    return 0;
}

// The entry of nullptrs ends the table.
const CommandOption g_selectOptions[] = {
    {"-i", OPT_DEC32, "the index of the device in the device list (from 1)"},
    {nullptr, 0, nullptr},
};

int cliSelectExecute(ArgWord argWord, char** words) {
    const uint32_t count = argWordCount(argWord);
    // The count includes "select": "select -i 2" is 3 words, "select -i" is 2, and "select" alone
    // or four or more words fail.
    if (count == 1 || count >= 4) {
        cliError("Invalid command syntax. Specify the '-i' option with valid index value.");
        return 1;
    }
    if (!cliOptionIs(g_selectOptions, words[1], "-i")) {
        cliError("Invalid option '%s' specified.", words[1]);
        cliOptionRefused(words[1]);
        return 1;
    }
    if (count < 3) {
        cliError("'-i' option requires a mandatory index value to be specified.");
        return 1;
    }
    if (!cliIsDecimal(words[2])) {
        cliError("Invalid index value specified.");
        return 1;
    }
    // A check-only pass stops after the syntax checks and leaves the selection unchanged.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    // Digits beyond the 32-bit range are out of range like any other large index.
    errno = 0;
    // Leading zeros are accepted: "007" selects index 7, while a value too large for strtoull sets
    // ERANGE and fails like any index outside the list.
    const unsigned long long index = std::strtoull(words[2], nullptr, 10);
    // On any failure the selection made before stays as it was.
    if (errno == 0 && index >= 1 && index <= g_deviceCount) {
        cliSetSelectedDevice(g_devices[index - 1]);
        return 0;
    }
    indexOutOfRange();
    return 1;
}

// Help text only; it selects nothing and always returns 0.
int cliSelectHelp() {
    cliPrintLine("Select Command:");
    cliPrintLine("Select a supported device by specifying the device index.");
    cliPrintLine("Example : select -i 1");
    return 0;
}
