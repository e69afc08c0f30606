// The switch command module's registration with the shell: identification of
// the two switch families, their command tables by way of reach, and the
// firmware-version text of the device list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli/module.h"
#include "switch/image/sbr_image.h"

extern const CliModule g_switchModule;

// What a switch family needs beyond its record.
struct SwitchFamilyData {
    uint32_t flashChipSelects;         // 5 Orrin, 6 Orrin2
    sbr::Generation sbrComponentTable; // names the family's SBR component table
};

// The family data of a claimed switch entry, or nullptr for any other entry.
const SwitchFamilyData* switchFamilyData(const DeviceListEntry* entry);

// Switch family of a PCI device id (0x801, 0x802) or 0 when it is no switch.
uint32_t switchFamily(uint16_t deviceId);
// Display name of a switch: "KRV70"/"KRV71", the lane count as three digits, a blank
// and the revision as two upper-case hexadecimal digits ("KRV71096 B0").
void switchDisplayName(uint32_t family, uint32_t lanes, uint8_t revision, char* out, size_t size);

// Firmware version text of a switch reached over PCIe or the serial port, from its
// flash table ("Not Available" when it cannot be read).
void sdiSwitchFirmwareVersionText(DeviceListEntry* entry, char* out, size_t size);

// Command tables by way of reach. Each ends with a row whose name is nullptr.
extern const CommandEntry g_switchScsiCommands[];   // switches over SCSI
extern const CommandEntry g_switchSerialCommands[]; // switches over the serial debug port
extern const CommandEntry g_switchPcieCommands[];   // switches over PCIe
