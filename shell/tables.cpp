// The command tables, the registries that give a device its table by
// (family, handle type), and the help groups that list them.
//
// A table carries only the commands whose executors are linked in, so `help`
// always lists what works; each command module adds its rows here.
#include "shell/registry.h"

#include <cstring>

#include "shell/devices.h"
#include "xmltools/commands.h"

// Commands that need no device.
const CommandEntry g_globalCommands[] = {
    {"list", "Lists all the compatible devices", cliListHelp, 1, cliListExecute},
    {"select", "Select a device from the discovered list", cliSelectHelp, 1, cliSelectExecute},
    {"xmltobin", "Converts XML image to binary", xmltobinHelp, 1, xmltobinExecute},
    {"bintoxml", "Converts binary image to XML", bintoxmlHelp, 1, bintoxmlExecute},
    {"xmltoxml", "Converts XML image to XML with new schema", xmltoxmlHelp, 1, xmltoxmlExecute},
    {"help", "Lists the available commands", cliHelpHelp, 1, cliHelpExecute},
    {"quit", "Quits from the application", cliQuitHelp, 1, cliQuitExecute},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

// Expanders of families 0x401/0x402 reached through SCSI.
const CommandEntry g_expanderGen1Commands[] = {
    {nullptr, nullptr, nullptr, 0, nullptr},
};

// Expanders of family 0x403 reached through SCSI.
const CommandEntry g_expanderGen2Commands[] = {
    {nullptr, nullptr, nullptr, 0, nullptr},
};

// Switches reached through SCSI.
const CommandEntry g_switchScsiCommands[] = {
    {nullptr, nullptr, nullptr, 0, nullptr},
};

// Switches reached through the serial debug port.
const CommandEntry g_switchSerialCommands[] = {
    {nullptr, nullptr, nullptr, 0, nullptr},
};

// Switches reached through PCIe.
const CommandEntry g_switchPcieCommands[] = {
    {nullptr, nullptr, nullptr, 0, nullptr},
};

namespace {
constexpr uint32_t kHandleSerial = 0x101;
constexpr uint32_t kHandlePcie = 0x1006;
} // namespace

const CommandRegistryRow g_expanderRegistryFirst[] = {
    {0x401, kCliHandleTypeMaskScsi, g_expanderGen1Commands},
    {0x402, kCliHandleTypeMaskScsi, g_expanderGen1Commands},
    {0, 0, nullptr},
};

const CommandRegistryRow g_expanderRegistrySecond[] = {
    {0x403, kCliHandleTypeMaskScsi, g_expanderGen2Commands},
    {0, 0, nullptr},
};

const CommandRegistryRow g_switchRegistry[] = {
    {0x801, kCliHandleTypeMaskScsi, g_switchScsiCommands},
    {0x802, kCliHandleTypeMaskScsi, g_switchScsiCommands},
    {0x801, kHandleSerial, g_switchSerialCommands},
    {0x801, kHandlePcie, g_switchPcieCommands},
    {0x802, kHandleSerial, g_switchSerialCommands},
    {0x802, kHandlePcie, g_switchPcieCommands},
    {0, 0, nullptr},
};

const HelpGroup g_helpGroups[] = {
    {"Generic/Offline", nullptr, g_globalCommands},
    {"Halden Expanders", "SCSI Inband", g_expanderGen1Commands},
    {"Ostra Expanders", "SCSI Inband", g_expanderGen2Commands},
    {"KRV 70xxx/KRV 71xxx Switches", "SCSI Inband", g_switchScsiCommands},
    {"KRV 70xxx/KRV 71xxx Switches", "SDB/Debug Serial", g_switchSerialCommands},
    {"KRV 70xxx/KRV 71xxx Switches", "Direct PCIe", g_switchPcieCommands},
};
const uint32_t g_helpGroupCount = sizeof(g_helpGroups) / sizeof(g_helpGroups[0]);

const CommandEntry* cliRegistryLookup(const CommandRegistryRow* registry, uint32_t family,
                                      uint32_t handleType) {
    const uint32_t normalised = cliNormaliseHandleType(handleType);
    for (const CommandRegistryRow* row = registry; row->family != 0 || row->handleType != 0 || row->table;
         ++row) {
        if (row->family == family && row->handleType == normalised)
            return row->table;
    }
    return nullptr;
}

const CommandEntry* cliExpanderCommandTable(uint32_t family, uint32_t handleType) {
    const CommandEntry* table = cliRegistryLookup(g_expanderRegistryFirst, family, handleType);
    return table ? table : cliRegistryLookup(g_expanderRegistrySecond, family, handleType);
}

const CommandEntry* cliSwitchCommandTable(uint32_t family, uint32_t handleType) {
    return cliRegistryLookup(g_switchRegistry, family, handleType);
}

const CommandEntry* cliFindCommand(const CommandEntry* table, const char* word) {
    if (table == nullptr || word == nullptr)
        return nullptr;
    for (const CommandEntry* row = table; row->name != nullptr; ++row) {
        if (row->help == nullptr || row->execute == nullptr)
            return nullptr;
        if (std::strcmp(row->name, word) == 0)
            return row;
    }
    return nullptr;
}
