// Registration of the expander command module: identification (through the
// model table of fwsvc/models.h), command tables by (family, handle type) and
// help groups.
#include "expander/module.h"

#include <cstdio>

#include "cli/output.h"
#include "expander/cmd/flash.h"
#include "expander/cmd/sas.h"
#include "expander/cmd/sasaddr.h"
#include "expander/cmd/show.h"
#include "fwsvc/cfg.h"
#include "fwsvc/trace/commands.h"

namespace {

// The model-table row of the record's component gives the family and the name.
int expanderIdentify(DeviceListEntry* entry) {
    // Fills the list entry from the discovery record. The SAS address halves and the phy count are
    // copied before the model lookup, so they are set even when identification fails. Returns 0
    // with family and displayName filled when the model table knows the (componentId,
    // revisionOrMode) pair, and 3 otherwise.
    const TesselDeviceInfo* r = entry->record;
    cliVerbose("Entry >> edIsQualifyAndAssignHal");
    cliVerbose("Entry>> edEnumerateComponentListAndQualify");
    entry->sasAddressLow = r->sasAddressLow;
    entry->sasAddressHigh = r->sasAddressHigh;
    // The count comes from tesselPhyCount over the whole record. It is stored as it is and is
    // echoed as an int in the verbose line below.
    entry->phyCount = tesselPhyCount(*r);
    cliVerbose("edEnumerateComponentListAndQualify :: (%x, %x, %d)", r->componentId, r->revisionOrMode,
               static_cast<int>(entry->phyCount));
    // Stays 0 unless expanderModelName finds the pair. It reaches the entry only after the null
    // check below.
    uint32_t family = 0;
    const char* name = expanderModelName(r->componentId, r->revisionOrMode, &family);
    // An unknown pair leaves entry->family and entry->displayName as they were, and the shell gets
    // 3 instead of 0.
    if (name == nullptr)
        return 3;
    entry->family = family;
    // Passing the name through "%s" copies it as data. snprintf cuts it to the displayName buffer
    // and always ends it with a zero byte.
    snprintf(entry->displayName, sizeof entry->displayName, "%s", name);
    cliVerbose("Entry>> edEnumerateExpanderPlatformHal");
    return 0;
}

// Maps each family to a command table and accepts SCSI handles only. TESSEL_FAMILY_VESKO_GEN3 and
// TESSEL_FAMILY_VESKO_GEN3_5 share the first-generation table, and TESSEL_FAMILY_TOLVAN gets the
// second. The all-zero row ends the list, so it must stay last.
const FamilyDescriptor kExpanderFamilies[] = {
    {TESSEL_FAMILY_VESKO_GEN3, kCliHandleTypeMaskScsi, g_expanderGen1Commands, nullptr, nullptr, nullptr},
    {TESSEL_FAMILY_VESKO_GEN3_5, kCliHandleTypeMaskScsi, g_expanderGen1Commands, nullptr, nullptr, nullptr},
    {TESSEL_FAMILY_TOLVAN, kCliHandleTypeMaskScsi, g_expanderGen2Commands, nullptr, nullptr, nullptr},
    {0, 0, nullptr, nullptr, nullptr, nullptr},
};

// Groups are listed in this order. Their count reaches the module through the sizeof expression in
// g_expanderModule, so a row added here needs no count kept by hand. Unlike the command tables,
// this array has no terminating row.
const HelpGroup kExpanderHelpGroups[] = {
    {"Halden Expanders", "SCSI Inband", g_expanderGen1Commands},
    {"Ostra Expanders", "SCSI Inband", g_expanderGen2Commands},
};

} // namespace

// Expanders of families 0x401/0x402 reached through SCSI.
const CommandEntry g_expanderGen1Commands[] = {
    {"show", "Shows FW/Manufacturing/Temperature information", excmd::showHelp, 1, excmd::showExecute,
     excmd::kShowOptions},
    {"reset", "Resets the target/counters/phy", expanderResetHelp, 1, expanderResetRegisterCommand,
     excmd::kResetOptions},
    {"ul", "Uploads the image into file", excmd::ulHelp, 1, excmd::ulExecute, excmd::kUlOptions},
    {"dl", "Downloads the image into Expander", excmd::dlHelp, 1, excmd::dlExecute, excmd::kDlOptions},
    {"erase", "Erases the flash regions", excmd::eraseHelp, 1, excmd::eraseExecute, excmd::kEraseOptions},
    {"phy", "Shows phy related information", expanderPhyRegisterHelp, 1, expanderPhyRegisterCommand,
     excmd::kPhyRegisterOptions},
    {"fwtrace", "Prints the expander firmware trace contents", expanderFwtraceHelp, 1, expanderFwtraceExecute,
     nullptr},
    {"fwlogs", "Prints the expander firmware health logs", expanderFwlogsHelp, 1, expanderFwlogsExecute,
     g_expanderFwlogsOptions},
    {"cfg", "Reads configuration pages", excmd::cfgHelp, 1, excmd::cfgExecute, excmd::kCfgOptions},
    {"cli", "Executes UART CLI command", excmd::cliHelpExpander, 1, excmd::cliExecute, nullptr},
    {"sasaddr", "Gets or sets the expander SAS address", excmd::sasaddrHelpRegister, 1,
     excmd::sasaddrExecuteRegister, excmd::kSasaddrRegisterOptions},
    {"route", "Prints route table attributes", expanderRouteHelp, 1, expanderRouteRegisterCommand, nullptr},
    {"mem", "Memory Read/Write", excmd::memHelp, 1, excmd::memExecute, excmd::kMemOptions},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

// Expanders of family 0x403 reached through SCSI.
const CommandEntry g_expanderGen2Commands[] = {
    {"show", "Shows FW/Manufacturing/Temperature information", excmd::showHelp, 1, excmd::showExecute,
     excmd::kShowTolvanOptions},
    {"ul", "Uploads the image into file", excmd::ulHelp, 1, excmd::ulExecute, excmd::kUlOptions},
    {"dl", "Downloads the image into Expander", excmd::dlHelp, 1, excmd::dlExecute, excmd::kDlOptions},
    {"erase", "Erases the flash regions", excmd::eraseHelp, 1, excmd::eraseExecute, excmd::kEraseOptions},
    {"fwtrace", "Prints the expander firmware trace contents", expanderFwtraceHelp, 1, expanderFwtraceExecute,
     nullptr},
    {"fwlogs", "Prints the expander firmware health logs", expanderFwlogsHelp, 1, expanderFwlogsExecute,
     g_expanderFwlogsOptions},
    {"cfg", "Reads configuration pages", excmd::cfgHelp, 1, excmd::cfgExecute, excmd::kCfgOptions},
    {"cli", "Executes UART CLI command", excmd::cliHelpExpander, 1, excmd::cliExecute, nullptr},
    {"phy", "Phy operations", expanderPhySmpHelp, 1, expanderPhySmpCommand, excmd::kPhySmpOptions},
    {"route", "Route Table Information", expanderRouteHelp, 1, expanderRouteSmpCommand, nullptr},
    {"reset", "Resets the target/counters/phy", expanderResetHelp, 1, expanderResetSmpCommand,
     excmd::kResetOptions},
    {"sasaddr", "Gets or sets the expander SAS address", excmd::sasaddrHelpSmp, 1, excmd::sasaddrExecuteSmp,
     excmd::kSasaddrSmpOptions},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

// Binds the module name, device class, label, identify function, family table and help groups.
// Inside this module the two command tables are reached only through kExpanderFamilies and
// kExpanderHelpGroups, so a new table must be listed in both to be dispatched and shown.
const CliModule g_expanderModule = {
    "expander",          TESSEL_DEVICE_CLASS_EXPANDER,
    "Expander",          expanderIdentify,
    kExpanderFamilies,   nullptr,
    kExpanderHelpGroups, sizeof(kExpanderHelpGroups) / sizeof(kExpanderHelpGroups[0]),
};
