// Shell discovery: run the library's discovery and claim every device into the
// shell's device list through the command module of its class, which gives its
// family, display name and command table.
#include "cli/output.h"
#include "shell/cli.h"
#include "shell/devices.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

// Builds a zeroed list entry that points at record through both record and recordSecond. It
// returns null when allocation fails, so callers can give up without an exception.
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

// One line after a failed discovery: what the library found missing on its way, in
// the words a user can act on; nothing when it reports nothing missing.
void reportDiscoveryNotes(const ShellOptions* options) {
    uint32_t notes = 0;
    // Returns quietly when the library cannot give the notes or reports none, so the extra line
    // appears only when the library names a cause.
    if (TesselGetDiscoveryNotes(&notes) != TESSEL_STATUS_SUCCESS || notes == 0)
        return;
    // Outside the serial target the port shows as an empty name in the serial notes.
    const char* port = options != nullptr && options->targetKind == TARGET_SDB ? options->serialPort : "";
    std::string line;
    char part[1200];
    // add joins the parts with "; ". For example, SG_NONE together with SERIAL_SILENT gives "there
    // is no SCSI generic node ...; nothing answered on the serial port ...".
    const auto add = [&line](const char* text) {
        line += line.empty() ? "" : "; ";
        line += text;
    };
    if (notes & TESSEL_DISCOVERY_NOTE_PCI_HELPER_MISSING)
        add("the PCI helper driver node /dev/plinth is missing (switches over PCIe need its driver loaded)");
    if (notes & TESSEL_DISCOVERY_NOTE_PCI_HELPER_DENIED)
        add("the PCI helper driver node /dev/plinth may not be opened (run as root)");
    if (notes & TESSEL_DISCOVERY_NOTE_SG_NONE)
        add("there is no SCSI generic node /dev/sg* (in-band devices need the sg driver)");
    if (notes & TESSEL_DISCOVERY_NOTE_SG_DENIED)
        add("the SCSI generic nodes /dev/sg* may not be opened (run as root or as a member of the 'disk' "
            "group)");
    if (notes & TESSEL_DISCOVERY_NOTE_SERIAL_MISSING) {
        // part holds 1200 bytes; snprintf cuts a long port name short instead of writing past the
        // buffer.
        snprintf(part, sizeof part, "the serial port '%s' does not exist", port);
        add(part);
    }
    if (notes & TESSEL_DISCOVERY_NOTE_SERIAL_DENIED) {
        snprintf(part, sizeof part, "the serial port '%s' may not be opened (join the 'dialout' group)",
                 port);
        add(part);
    }
    if (notes & TESSEL_DISCOVERY_NOTE_SERIAL_LOCKED) {
        snprintf(part, sizeof part, "the serial port '%s' is locked by another process", port);
        add(part);
    }
    if (notes & TESSEL_DISCOVERY_NOTE_SERIAL_SILENT) {
        snprintf(part, sizeof part,
                 "nothing answered on the serial port '%s' (check the cable, the device's power and the "
                 "speed in tessel.ini)",
                 port);
        add(part);
    }
    if (notes & TESSEL_DISCOVERY_NOTE_SERIAL_UNUSABLE) {
        snprintf(part, sizeof part,
                 "the serial port '%s' is not a terminal or cannot take the settings of tessel.ini", port);
        add(part);
    }
    // Nothing at all to look through on the host itself: name the lab as the other way.
    const uint32_t nothingToLookThrough = TESSEL_DISCOVERY_NOTE_PCI_HELPER_MISSING |
                                          TESSEL_DISCOVERY_NOTE_SG_NONE | TESSEL_DISCOVERY_NOTE_HOST_ONLY;
    // The lab clause is added only when all three bits are set. PCI helper missing and no sg node,
    // without HOST_ONLY, gives no clause.
    if ((notes & nothingToLookThrough) == nothingToLookThrough)
        add("and no device lab is selected (TESSEL_LAB)");
    if (line.empty())
        return;
    // The first letter is raised and a full stop is added. A lone SG_NONE note therefore prints as
    // "There is no SCSI generic node /dev/sg* (in-band devices need the sg driver)."
    line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
    cliError("%s.", line.c_str());
}

} // namespace

uint32_t discPerformDiscovery(const ShellOptions* options) {
    cliVerbose("Entry >> discPerformDiscovery");
    uint32_t status;
    // A serial target (TARGET_SDB) searches only the given port. Every other target, and a null
    // options, runs the full discovery.
    if (options != nullptr && options->targetKind == TARGET_SDB) {
        char port[2048] = {};
        // Copies the port name into a local zeroed buffer, cut to 2047 characters, so the library
        // gets a writable, nul-terminated string.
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
    // The old list is released first, so every run starts from an empty list.
    cliReleaseDeviceList();
    if (discPerformDiscovery(options) == TESSEL_STATUS_SUCCESS)
        discClaimDiscoveredDevices();
    // Success is judged by the list, not the status. A discovery that returns success but claims
    // nothing still fails here and prints the notes.
    if (cliDeviceCount() == 0) {
        cliError("Discovery failed. Unable to discover any supported device(s).");
        reportDiscoveryNotes(options);
        return 1;
    }
    return 0;
}

int discClaimDiscoveredDevices() {
    cliVerbose("Enter >> discClaimDiscoveredDevices");
    // Cleared here so the list-full warning can appear once in each claiming pass.
    g_listFullReported = false;
    uint32_t count = 0;
    // Returns 1 on failure or zero devices; the caller looks only at the device count.
    if (TesselGetDeviceCount(&count) != TESSEL_STATUS_SUCCESS || count == 0)
        return 1;
    for (uint32_t i = 0; i < count; ++i) {
        auto* record = new (std::nothrow) TesselDeviceInfo{};
        if (record == nullptr)
            continue;
        // 3 is kept when the library cannot fill the record, so the record is deleted below like a
        // refused device.
        int claimed = 3;
        if (TesselGetDeviceInfo(i, sizeof *record, record) == TESSEL_STATUS_SUCCESS) {
            claimed = cliClaimDevice(record);
        }
        // Only a zero return leaves the record with the list entry; after any other result nothing
        // points at it.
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
        // Modules with class 0 or without identify are skipped. The first module of the matching
        // class decides alone: a refusal returns 3 without trying later modules.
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
        // The family set by identify, together with the record's handle type, picks the descriptor
        // row that supplies the command table.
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
        // The limit is checked only after identify and the claim hook have run. A device past the
        // limit is refused at this point and its entry is dropped.
        if (cliDeviceCount() >= kCliMaxDevices) {
            if (!g_listFullReported)
                cliWarn("More than %u supported devices found; only the first %u are listed.",
                        static_cast<unsigned>(kCliMaxDevices), static_cast<unsigned>(kCliMaxDevices));
            g_listFullReported = true;
            delete entry;
            return 3;
        }
        // From here the list holds the entry, and through it the record, which is why the caller
        // must not delete the record on a 0 return.
        cliDeviceListAppend(entry);
        cliVerbose("<< %s added (Device Added: WWID %x:%x)", module->name, entry->sasAddressHigh,
                   entry->sasAddressLow);
        return 0;
    }
    return 3;
}

int ediClaimExpanderDevice(TesselDeviceInfo* record) {
    // Only expander records go on to the generic claim; any other class returns 3 without
    // searching the modules.
    if (record == nullptr || record->deviceClass != TESSEL_DEVICE_CLASS_EXPANDER)
        return 3;
    return cliClaimDevice(record);
}

int sdiClaimSwitchDevice(TesselDeviceInfo* record) {
    // The same gate as for expanders, here for the switch class.
    if (record == nullptr || record->deviceClass != TESSEL_DEVICE_CLASS_SWITCH)
        return 3;
    return cliClaimDevice(record);
}
