// Registration of a command module with the shell. A module (switches,
// expanders, XML image tools) describes itself in one CliModule: the device
// class it claims, how it identifies a device of that class, one descriptor row
// per (family, handle type) with the command table and the module's routines,
// the commands it offers without a device, and its help groups.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli/command.h"
#include "cli/device.h"

// Handle type bit shared by every SCSI handle type; descriptor rows use it for "any SCSI".
inline constexpr uint32_t kCliHandleTypeMaskScsi = 0x100000;
inline uint32_t cliNormaliseHandleType(uint32_t handleType) {
    return (handleType & kCliHandleTypeMaskScsi) ? kCliHandleTypeMaskScsi : handleType;
}

struct FamilyDescriptor {
    uint32_t family;     // 0 ends a module's rows
    uint32_t handleType; // normalised: kCliHandleTypeMaskScsi stands for every SCSI handle type
    const CommandEntry* table;
    // Completes a claimed entry with what the family needs; 0 accepted, 3 refused. May be nullptr.
    int (*claim)(DeviceListEntry* entry);
    // Firmware version text for the device list; nullptr shows the record's version.
    void (*versionText)(DeviceListEntry* entry, char* out, size_t size);
    const void* familyData; // the module's own per-family constants
};

struct HelpGroup {
    const char* platformTitle;
    const char* interfaceTitle; // may be nullptr
    const CommandEntry* table;
};

struct CliModule {
    const char* name;
    uint32_t deviceClass; // the library device class the module claims; 0 for none
    const char* kindName; // "Switch", "Expander": used in the shell's claim messages
    // Identifies a record of deviceClass: sets family and display name (and the
    // expander fields); 0 identified, 3 not a device of this module.
    int (*identify)(DeviceListEntry* entry);
    const FamilyDescriptor* families;    // ends with a row whose family is 0; may be nullptr
    const CommandEntry* offlineCommands; // commands that need no device; may be nullptr
    const HelpGroup* helpGroups;
    uint32_t helpGroupCount;
};
