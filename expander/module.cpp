// Registration of the expander command module: the model table, identification,
// command tables by (family, handle type) and help groups.
#include "expander/module.h"

#include <cstdio>

#include "cli/output.h"
#include "expander/cmd/cfg.h"
#include "expander/cmd/flash.h"
#include "expander/cmd/sas.h"
#include "expander/cmd/sasaddr.h"
#include "expander/cmd/show.h"
#include "expander/trace/commands.h"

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
    {0x240, 0, 0x403, "TLV4048 A0"},
    {0x240, 1, 0x403, "TLV4048 B0"},
    {0x242, 0, 0x403, "TLV4040 A0"},
    {0x242, 1, 0x403, "TLV4040 B0"},
    {0x244, 0, 0x403, "TLV4032 A0"},
    {0x244, 1, 0x403, "TLV4032 B0"},
    {0x246, 0, 0x403, "TLV4024 A0"},
    {0x246, 1, 0x403, "TLV4024 B0"},
};
static_assert(sizeof(kExpanderModels) / sizeof(kExpanderModels[0]) == 56);

// The model-table row of the record's component gives the family and the name.
int expanderIdentify(DeviceListEntry* entry) {
    const TesselDeviceInfo* r = entry->record;
    cliVerbose("Entry >> edIsQualifyAndAssignHal");
    cliVerbose("Entry>> edEnumerateComponentListAndQualify");
    entry->sasAddressLow = r->sasAddressLow;
    entry->sasAddressHigh = r->sasAddressHigh;
    entry->phyCount = tesselPhyCount(*r);
    cliVerbose("edEnumerateComponentListAndQualify :: (%x, %x, %d)", r->componentId, r->revisionOrMode,
               static_cast<int>(entry->phyCount));
    uint32_t family = 0;
    const char* name = expanderModelName(r->componentId, r->revisionOrMode, &family);
    if (name == nullptr)
        return 3;
    entry->family = family;
    snprintf(entry->displayName, sizeof entry->displayName, "%s", name);
    cliVerbose("Entry>> edEnumerateExpanderPlatformHal");
    return 0;
}

const FamilyDescriptor kExpanderFamilies[] = {
    {TESSEL_FAMILY_VESKO_GEN3, kCliHandleTypeMaskScsi, g_expanderGen1Commands, nullptr, nullptr, nullptr},
    {TESSEL_FAMILY_VESKO_GEN3_5, kCliHandleTypeMaskScsi, g_expanderGen1Commands, nullptr, nullptr, nullptr},
    {TESSEL_FAMILY_TOLVAN, kCliHandleTypeMaskScsi, g_expanderGen2Commands, nullptr, nullptr, nullptr},
    {0, 0, nullptr, nullptr, nullptr, nullptr},
};

const HelpGroup kExpanderHelpGroups[] = {
    {"Halden Expanders", "SCSI Inband", g_expanderGen1Commands},
    {"Ostra Expanders", "SCSI Inband", g_expanderGen2Commands},
};

const CommandOption kPhyRegisterOptions[] = {
    {"-da", OPT_FLAG},  {"-edfb", OPT_FLAG},  {"-on", OPT_DEC32}, {"-off", OPT_DEC32},
    {"-err", OPT_FLAG}, {"-speed", OPT_FLAG}, {nullptr, 0},
};
const CommandOption kPhySmpOptions[] = {
    {"-da", OPT_FLAG},  {"-edfb", OPT_FLAG},  {"-on", OPT_DEC32},   {"-off", OPT_DEC32},
    {"-err", OPT_FLAG}, {"-clear", OPT_FLAG}, {"-speed", OPT_FLAG}, {"-rl", OPT_DEC32},
    {"-rla", OPT_FLAG}, {"-rh", OPT_DEC32},   {"-rha", OPT_FLAG},   {nullptr, 0},
};
const CommandOption kResetOptions[] = {
    {"-e", OPT_FLAG},   {"-wd", OPT_FLAG},    {"-pl", OPT_DEC32},     {"-pla", OPT_FLAG}, {"-ph", OPT_DEC32},
    {"-pha", OPT_FLAG}, {"-perr", OPT_DEC32}, {"-perrall", OPT_FLAG}, {nullptr, 0},
};

} // namespace

// Expanders of families 0x401/0x402 reached through SCSI.
const CommandEntry g_expanderGen1Commands[] = {
    {"show", "Shows FW/Manufacturing/Temperature information", excmd::showHelp, 1, excmd::showExecute,
     excmd::kShowOptions},
    {"reset", "Resets the target/counters/phy", expanderResetHelp, 1, expanderResetRegisterCommand,
     kResetOptions},
    {"ul", "Uploads the image into file", excmd::ulHelp, 1, excmd::ulExecute, excmd::kUlOptions},
    {"dl", "Downloads the image into Expander", excmd::dlHelp, 1, excmd::dlExecute, excmd::kDlOptions},
    {"erase", "Erases the flash regions", excmd::eraseHelp, 1, excmd::eraseExecute, excmd::kEraseOptions},
    {"phy", "Shows phy related information", expanderPhyRegisterHelp, 1, expanderPhyRegisterCommand,
     kPhyRegisterOptions},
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
     excmd::kShowOptions},
    {"ul", "Uploads the image into file", excmd::ulHelp, 1, excmd::ulExecute, excmd::kUlOptions},
    {"dl", "Downloads the image into Expander", excmd::dlHelp, 1, excmd::dlExecute, excmd::kDlOptions},
    {"erase", "Erases the flash regions", excmd::eraseHelp, 1, excmd::eraseExecute, excmd::kEraseOptions},
    {"fwtrace", "Prints the expander firmware trace contents", expanderFwtraceHelp, 1, expanderFwtraceExecute,
     nullptr},
    {"fwlogs", "Prints the expander firmware health logs", expanderFwlogsHelp, 1, expanderFwlogsExecute,
     g_expanderFwlogsOptions},
    {"cfg", "Reads configuration pages", excmd::cfgHelp, 1, excmd::cfgExecute, excmd::kCfgOptions},
    {"cli", "Executes UART CLI command", excmd::cliHelpExpander, 1, excmd::cliExecute, nullptr},
    {"phy", "Phy operations", expanderPhySmpHelp, 1, expanderPhySmpCommand, kPhySmpOptions},
    {"route", "Route Table Information", expanderRouteHelp, 1, expanderRouteSmpCommand, nullptr},
    {"reset", "Resets the target/counters/phy", expanderResetHelp, 1, expanderResetSmpCommand, kResetOptions},
    {"sasaddr", "Gets or sets the expander SAS address", excmd::sasaddrHelpSmp, 1, excmd::sasaddrExecuteSmp,
     excmd::kSasaddrSmpOptions},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

const CliModule g_expanderModule = {
    "expander",          TESSEL_DEVICE_CLASS_EXPANDER,
    "Expander",          expanderIdentify,
    kExpanderFamilies,   nullptr,
    kExpanderHelpGroups, sizeof(kExpanderHelpGroups) / sizeof(kExpanderHelpGroups[0]),
};

const char* expanderModelName(uint32_t componentId, uint32_t revision, uint32_t* family) {
    for (const ExpanderModel& m : kExpanderModels) {
        if (m.componentId == componentId && m.revision == revision) {
            if (family != nullptr)
                *family = m.family;
            return m.name;
        }
    }
    return nullptr;
}

uint32_t expanderModelCount() {
    return sizeof(kExpanderModels) / sizeof(kExpanderModels[0]);
}
