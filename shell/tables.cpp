// The registries: the command modules linked into the shell, the global
// command table built from the shell's own commands and the modules' offline
// commands, the help groups, and the lookup of a device's command table by
// (family, handle type).
#include "shell/registry.h"

#include <cstring>
#include <vector>

#include "expander/module.h"
#include "shell/devices.h"
#include "shell/otc.h"
#include "shell/report.h"
#include "switch/module.h"
#include "xmltools/module.h"

namespace {

// Listing order of the help page: offline tools, expanders, switches.
const CliModule* const kModules[] = {&g_xmltoolsModule, &g_expanderModule, &g_switchModule};
constexpr uint32_t kModuleCount = sizeof(kModules) / sizeof(kModules[0]);

const CommandEntry kEnd{nullptr, nullptr, nullptr, 0, nullptr};

const std::vector<CommandEntry>& globalTable() {
    static const std::vector<CommandEntry> table = [] {
        std::vector<CommandEntry> rows;
        rows.push_back({"list", "Lists all the compatible devices", cliListHelp, 1, cliListExecute});
        rows.push_back({"select", "Select a device from the discovered list", cliSelectHelp, 1,
                        cliSelectExecute, g_selectOptions});
        rows.push_back({"otc", "One time log capture for all the compatible devices", cliOtcHelp, 1,
                        cliOtcExecute, g_otcOptions});
        // Not listed: the listing of the global commands stays as it was; `help
        // report`, the manual page and the shell guide describe it.
        rows.push_back({"report", "Writes the HTML report of a capture folder", cliReportHelp, 0,
                        cliReportExecute, g_reportOptions});
        for (const CliModule* m : kModules) {
            for (const CommandEntry* row = m->offlineCommands; row != nullptr && row->name != nullptr; ++row)
                rows.push_back(*row);
        }
        rows.push_back({"help", "Lists the available commands", cliHelpHelp, 1, cliHelpExecute});
        rows.push_back({"quit", "Quits from the application", cliQuitHelp, 1, cliQuitExecute});
        rows.push_back(kEnd);
        return rows;
    }();
    return table;
}

const std::vector<HelpGroup>& helpGroups() {
    static const std::vector<HelpGroup> groups = [] {
        std::vector<HelpGroup> list;
        list.push_back({"Generic/Offline", nullptr, globalTable().data()});
        for (const CliModule* m : kModules) {
            for (uint32_t g = 0; g < m->helpGroupCount; ++g)
                list.push_back(m->helpGroups[g]);
        }
        return list;
    }();
    return groups;
}

} // namespace

uint32_t cliModuleCount() {
    return kModuleCount;
}

const CliModule* cliModuleAt(uint32_t index) {
    return index < kModuleCount ? kModules[index] : nullptr;
}

const CommandEntry* cliGlobalCommands() {
    return globalTable().data();
}

bool cliIsOfflineCommand(const char* word) {
    if (word == nullptr)
        return false;
    // The report of a capture reads files only.
    if (std::strcmp(word, "report") == 0)
        return true;
    for (const CliModule* m : kModules) {
        for (const CommandEntry* row = m->offlineCommands; row != nullptr && row->name != nullptr; ++row) {
            if (std::strcmp(row->name, word) == 0)
                return true;
        }
    }
    return false;
}

uint32_t cliHelpGroupCount() {
    return static_cast<uint32_t>(helpGroups().size());
}

const HelpGroup* cliHelpGroupAt(uint32_t index) {
    return index < helpGroups().size() ? &helpGroups()[index] : nullptr;
}

const FamilyDescriptor* cliFindFamilyDescriptor(uint32_t family, uint32_t handleType) {
    const uint32_t normalised = cliNormaliseHandleType(handleType);
    for (const CliModule* m : kModules) {
        for (const FamilyDescriptor* row = m->families; row != nullptr && row->family != 0; ++row) {
            if (row->family == family && row->handleType == normalised)
                return row;
        }
    }
    return nullptr;
}

const CommandEntry* cliCommandTableFor(uint32_t family, uint32_t handleType) {
    const FamilyDescriptor* row = cliFindFamilyDescriptor(family, handleType);
    return row != nullptr ? row->table : nullptr;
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
