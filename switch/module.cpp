// Registration of the switch command module: identification, command tables
// by (family, handle type), help groups and the device list's version text.
#include "switch/module.h"

#include <cstdio>
#include <cstring>

#include "cli/output.h"
#include "fwsvc/commands.h"
#include "switch/cmd_flash.h"
#include "switch/commands.h"
#include "switch/flash/flash_table.h"
#include "switch/flash/spi_engine.h"
#include "switch/flash_session.h"
#include "switch/port/port_commands.h"

namespace {

constexpr uint32_t kHandleSerial = TESSEL_HANDLE_TYPE_SDB;
constexpr uint32_t kHandlePcie = TESSEL_HANDLE_TYPE_PCI;

// Per-family data that descriptor rows point to and switchFamilyData gives back; each pairs a
// number with the SBR generation.
const SwitchFamilyData kOrrinData{5, sbr::Generation::Orrin};
const SwitchFamilyData kOrrin2Data{6, sbr::Generation::Orrin2};

// Version text of the active firmware copy of the switch's flash table. A
// base-mode switch's chip select 0 part is identified first (the flash size
// bounds the table reads).
bool sdiFirmwareVersionFromFlashTable(DeviceListEntry* entry, char* out, size_t size) {
    FlashSession session = flashSessionOf(entry);
    ftbl::activeFirmwareVersion(session, out, size);
    // False when the lookup left only the "Not Available" placeholder.
    return std::strcmp(out, "Not Available") != 0;
}

// The family comes from the low 16 bits of identity1. An unknown device returns 3 and leaves the
// display name unset.
int switchIdentify(DeviceListEntry* entry) {
    const TesselDeviceInfo* r = entry->record;
    entry->family = switchFamily(static_cast<uint16_t>(r->identity1));
    if (entry->family == 0)
        return 3;
    switchDisplayName(entry->family, tesselLaneCount(*r), static_cast<uint8_t>(r->identity2),
                      entry->displayName, sizeof entry->displayName);
    return 0;
}

// One row per family and handle type. The SCSI rows have no version-text routine. The zero-family
// row ends the table, and switchFamilyData's loop stops on it.
const FamilyDescriptor kSwitchFamilies[] = {
    {TESSEL_FAMILY_ORRIN, kCliHandleTypeMaskScsi, g_switchScsiCommands, nullptr, nullptr, &kOrrinData},
    {TESSEL_FAMILY_ORRIN2, kCliHandleTypeMaskScsi, g_switchScsiCommands, nullptr, nullptr, &kOrrin2Data},
    {TESSEL_FAMILY_ORRIN, kHandleSerial, g_switchSerialCommands, nullptr, sdiSwitchFirmwareVersionText,
     &kOrrinData},
    {TESSEL_FAMILY_ORRIN, kHandlePcie, g_switchPcieCommands, nullptr, sdiSwitchFirmwareVersionText,
     &kOrrinData},
    {TESSEL_FAMILY_ORRIN2, kHandleSerial, g_switchSerialCommands, nullptr, sdiSwitchFirmwareVersionText,
     &kOrrin2Data},
    {TESSEL_FAMILY_ORRIN2, kHandlePcie, g_switchPcieCommands, nullptr, sdiSwitchFirmwareVersionText,
     &kOrrin2Data},
    {0, 0, nullptr, nullptr, nullptr, nullptr},
};

// Each help group pairs a heading and a transport with the command table it lists.
const HelpGroup kSwitchHelpGroups[] = {
    {"KRV 70xxx/KRV 71xxx Switches", "SCSI Inband", g_switchScsiCommands},
    {"KRV 70xxx/KRV 71xxx Switches", "SDB/Debug Serial", g_switchSerialCommands},
    {"KRV 70xxx/KRV 71xxx Switches", "Direct PCIe", g_switchPcieCommands},
};

// The rows of the commands that switches reached over PCIe and over the
// serial debug port both carry, written once.
constexpr CommandEntry kShowRow{
    "show", "Shows FW/SBR/Flash table information", ssShowHelp, 1, ssShowExecute, g_ssShowOptions};
// These shared rows are copied by value into both the serial and the PCIe tables, so a change here
// reaches both.
constexpr CommandEntry kMemRow{"mem", "Reads/Writes memory", ssMemHelp, 1, ssMemExecute, excmd::kMemOptions};
constexpr CommandEntry kSbrRow{"sbr", "Performs SBR operations", ssSbrHelp, 1, ssSbrExecute, g_ssSbrOptions};
constexpr CommandEntry kFlashDlRow{
    "dl", "Downloads the Firmware/Flash image", swFlashDlHelp, 1, swFlashDlExecute, g_swFlashDlOptions};
constexpr CommandEntry kFlashUlRow{
    "ul", "Uploads Firmware/Flash image", swFlashUlHelp, 1, swFlashUlExecute, g_swFlashUlOptions};
constexpr CommandEntry kFlashEraseRow{"erase", "Erases specified region", swFlashEraseHelp,
                                      1,       swFlashEraseExecute,       g_swFlashEraseOptions};

} // namespace

// Switches reached through SCSI.
const CommandEntry g_switchScsiCommands[] = {
    {"show", "Shows FW/Manufacturing information", ssShowInBandHelp, 1, ssShowInBandExecute,
     g_ssShowInBandOptions},
    {"reset", "Performs various resets", ssResetHelp, 1, ssResetExecute, g_ssResetOptions},
    {"dl", "Downloads the Firmware/Flash image", swBufferDlHelp, 1, swBufferDlExecute, g_swBufferDlOptions},
    {"ul", "Uploads the Firmware/Flash images", swBufferUlHelp, 1, swBufferUlExecute, g_swBufferUlOptions},
    {"erase", "Erases the firmware/flash regions", swBufferEraseHelp, 1, swBufferEraseExecute,
     g_swBufferEraseOptions},
    // The firmware services shared with the expanders (fwsvc/commands.h).
    {"fwtrace", "Prints the switch firmware trace contents", expanderFwtraceHelp, 1, expanderFwtraceExecute,
     nullptr},
    {"fwlogs", "Prints the switch firmware health logs", expanderFwlogsHelp, 1, expanderFwlogsExecute,
     g_expanderFwlogsOptions},
    {"cfg", "Reads configuration pages", excmd::cfgHelp, 1, excmd::cfgExecute, excmd::kCfgOptions},
    {"cli", "Executes UART CLI command", ssCliHelp, 1, excmd::cliExecute, nullptr},
    {"mem", "Memory Read/Write", excmd::memHelp, 1, excmd::memExecute, excmd::kMemOptions},
    port::kPortRow,
    port::kCountersRow,
    port::kLtssmRow,
    port::kPcicfgRow,
    port::kPerfRow,
    {"db", "Diagnostic buffer operations", ssDbHelp, 1, ssDbExecute, g_ssDbOptions},
    {"spdm", "Shows & Download/Upload SPDM certification", ssSpdmHelp, 1, ssSpdmExecute, g_ssSpdmOptions},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

// Switches reached through the serial debug port.
const CommandEntry g_switchSerialCommands[] = {
    kShowRow,
    {"reset", "Performs various resets", ssResetHelp, 1, ssResetExecute, g_ssResetOptions},
    kMemRow,
    kSbrRow,
    kFlashDlRow,
    kFlashUlRow,
    kFlashEraseRow,
    port::kPortRow,
    port::kCountersRow,
    port::kLtssmRow,
    port::kPcicfgRow,
    port::kPerfRow,
    {nullptr, nullptr, nullptr, 0, nullptr},
};

// Switches reached through PCIe.
const CommandEntry g_switchPcieCommands[] = {
    kShowRow,         kMemRow,
    kSbrRow,          kFlashDlRow,
    kFlashUlRow,      kFlashEraseRow,
    port::kPcicfgRow, port::kScanRow,
    port::kPortRow,   port::kCountersRow,
    port::kLtssmRow,  port::kPerfRow,
    port::kLmRow,     {nullptr, nullptr, nullptr, 0, nullptr},
};

// The help-group count is taken from the array size, so adding a group needs no other edit.
const CliModule g_switchModule = {
    "switch",          TESSEL_DEVICE_CLASS_SWITCH,
    "Switch",          switchIdentify,
    kSwitchFamilies,   nullptr,
    kSwitchHelpGroups, sizeof(kSwitchHelpGroups) / sizeof(kSwitchHelpGroups[0]),
};

// Matches the entry's descriptor by address against this module's rows, not by family. A
// descriptor from any other table gives nullptr.
const SwitchFamilyData* switchFamilyData(const DeviceListEntry* entry) {
    if (entry == nullptr || entry->descriptor == nullptr)
        return nullptr;
    for (const FamilyDescriptor* row = kSwitchFamilies; row->family != 0; ++row) {
        if (row == entry->descriptor)
            return static_cast<const SwitchFamilyData*>(row->familyData);
    }
    return nullptr;
}

// The Orrin2 test must come first, because any ID it matches also passes the Orrin mask. Example:
// 0xC034 gives 0xC030 under 0xF0F0, so Orrin2. 0xC010 fails that test but gives 0xC000 under
// 0xFF00, so Orrin.
uint32_t switchFamily(uint16_t deviceId) {
    if ((deviceId & 0xF0F0) == 0xC030)
        return TESSEL_FAMILY_ORRIN2;
    if ((deviceId & 0xFF00) == 0xC000)
        return TESSEL_FAMILY_ORRIN;
    return 0;
}

// The lane count is padded to three digits and the revision shown as two hex digits. Example:
// Orrin2, 48 lanes, revision 0xB0 give "KRV71048 B0".
void switchDisplayName(uint32_t family, uint32_t lanes, uint8_t revision, char* out, size_t size) {
    char model[64];
    char rev[8];
    snprintf(model, sizeof model, "%s%03d", family == TESSEL_FAMILY_ORRIN2 ? "KRV71" : "KRV70",
             static_cast<int>(lanes));
    snprintf(rev, sizeof rev, "%02X", revision);
    snprintf(out, size, "%s %s", model, rev);
}

// Writes the placeholder first so out holds text on every return path, and writes it again
// whenever the flash-table lookup yields no version.
void sdiSwitchFirmwareVersionText(DeviceListEntry* entry, char* out, size_t size) {
    snprintf(out, size, "%s", "Not Available");
    if (entry == nullptr || entry->record == nullptr)
        return;
    // The flash table is read through the window of the switch's own
    // registers, on a session of this entry (the selection is left alone).
    if (!sdiFirmwareVersionFromFlashTable(entry, out, size))
        snprintf(out, size, "%s", "Not Available");
}
