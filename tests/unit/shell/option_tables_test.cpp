// Every command of every command table (the global table and the table of every
// family and handle type) parses exactly the words of its one option table: the
// executor does not refuse a row's word (given a value of the row's type) as no
// option, it refuses a made-up word, and the completion at the prompt offers the
// table's words and no others. The executors run with the option check on, so they
// stop once their words are accepted and touch no device.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "capture.h"
#include "cli/completion.h"
#include "cli/device.h"
#include "cli/module.h"
#include "shell/devices.h"
#include "shell/registry.h"

namespace {

// A record the shell claims as a device of family and handle type; nothing is behind it.
TesselDeviceInfo* recordFor(uint32_t family, uint32_t handleType) {
    auto* r = new TesselDeviceInfo{};
    r->handleType =
        handleType == kCliHandleTypeMaskScsi ? TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC : handleType;
    if ((family & TESSEL_FAMILY_MASK_SWITCH) != 0) {
        const uint16_t id = family == TESSEL_FAMILY_ORRIN2 ? 0xC034 : 0xC012;
        r->identity1 = r->identity3 = id;
        r->identity2 = 0xB0;
        r->identity4 = 0x1000;
        tesselSetLaneCount(*r, 48);
        r->deviceClass = TESSEL_DEVICE_CLASS_SWITCH;
    } else {
        r->componentId = family == TESSEL_FAMILY_TOLVAN       ? 0x240
                         : family == TESSEL_FAMILY_VESKO_GEN3 ? 0x230
                                                              : 0x238;
        r->revisionOrMode = 1;
        r->sasAddressLow = 0x11223344;
        r->sasAddressHigh = 0x50060000;
        r->identity1 = 36; // phy count
        r->deviceClass = TESSEL_DEVICE_CLASS_EXPANDER;
    }
    return r;
}

// A value of the row's type: a word the type accepts.
std::vector<std::string> valueFor(int type) {
    switch (type) {
    case OPT_FLAG:
        return {};
    case OPT_HEX32:
    case OPT_DEC32:
    case OPT_OPT_DEC32:
        return {"1"};
    case OPT_HEX64:
        return {"500605B000000001"};
    default:
        return {"value"};
    }
}

struct CheckedRun {
    int rc;
    uint32_t refused;
    std::string lastRefused;
};

// Runs the executor of row on words with the option check on.
CheckedRun runChecked(const CommandEntry& row, std::vector<std::string> words) {
    std::vector<char*> ptrs;
    for (std::string& w : words)
        ptrs.push_back(w.data());
    CliOptionCheck check;
    cliSetOptionCheck(&check);
    CheckedRun run{};
    testing::internal::CaptureStdout();
    run.rc = row.execute(static_cast<ArgWord>(ptrs.size()), ptrs.data());
    testing::internal::GetCapturedStdout();
    cliSetOptionCheck(nullptr);
    run.refused = check.refused;
    run.lastRefused = check.lastRefused != nullptr ? check.lastRefused : "";
    return run;
}

std::set<std::string> tableWords(const CommandOption* options) {
    std::set<std::string> words;
    for (const CommandOption* o = options; o != nullptr && o->word != nullptr; ++o)
        words.insert(o->word);
    return words;
}

class OptionTablesTest : public shelltest::ShellTest {
  protected:
    void TearDown() override {
        cliSetSelectedDevice(nullptr);
        cliReleaseDeviceList();
    }

    // The rows of table, each checked against its option table; tables lists the
    // tables the dispatcher searches (for the completion).
    void checkTable(const CommandEntry* table, const std::vector<const CommandEntry*>& tables,
                    const std::string& where) {
        for (const CommandEntry* row = table; row->name != nullptr; ++row) {
            if (row->help == nullptr || row->execute == nullptr)
                break;
            const std::string name = row->name;
            SCOPED_TRACE(where + " " + name);
            std::set<std::string> words;
            for (const CommandOption* o = row->options; o != nullptr && o->word != nullptr; ++o) {
                EXPECT_TRUE(words.insert(o->word).second) << "twice in the table: " << o->word;
                EXPECT_TRUE(o->description != nullptr && o->description[0] != '\0')
                    << "no description: " << o->word;
                EXPECT_GE(o->type, OPT_FLAG);
                EXPECT_LE(o->type, OPT_OPT_DEC32);
                std::vector<std::string> line{name, o->word};
                for (const std::string& v : valueFor(o->type))
                    line.push_back(v);
                const CheckedRun run = runChecked(*row, line);
                EXPECT_EQ(run.refused, 0u) << "refused its own option " << o->word;
            }
            if (!words.empty()) {
                const CheckedRun run = runChecked(*row, {name, "-no-such-option", "1"});
                EXPECT_EQ(run.refused, 1u) << "a made-up word is not refused as no option";
                EXPECT_EQ(run.lastRefused, "-no-such-option");
                EXPECT_NE(run.rc, CLI_OK);
                EXPECT_NE(run.rc, CLI_NOTHING_DONE);
            }
            if (row->listed == 0)
                continue;
            // The first table holding the word is the one the dispatcher runs.
            const CommandEntry* found = nullptr;
            for (const CommandEntry* t : tables) {
                found = cliFindCommand(t, row->name);
                if (found != nullptr)
                    break;
            }
            if (found != row)
                continue;
            const CliCompletion c = cliCompleteCommandLine(name + " -", tables.data(), tables.size());
            EXPECT_EQ(std::set<std::string>(c.candidates.begin(), c.candidates.end()),
                      tableWords(row->options));
        }
    }
};

TEST_F(OptionTablesTest, EveryCommandParsesExactlyTheWordsOfItsTable) {
    // One claimed device for every (family, handle type) row of every module.
    struct Device {
        DeviceListEntry* entry;
        std::string where;
    };
    std::vector<Device> devices;
    for (uint32_t m = 0; m < cliModuleCount(); ++m) {
        for (const FamilyDescriptor* f = cliModuleAt(m)->families; f != nullptr && f->family != 0; ++f) {
            const uint32_t before = cliDeviceCount();
            ASSERT_EQ(cliClaimDevice(recordFor(f->family, f->handleType)), 0) << std::hex << f->family;
            ASSERT_EQ(cliDeviceCount(), before + 1);
            DeviceListEntry* e = cliDeviceAt(before);
            ASSERT_EQ(e->table, f->table) << std::hex << f->family << " " << f->handleType;
            char where[64];
            snprintf(where, sizeof where, "family %#x handle type %#x:", f->family, f->handleType);
            devices.push_back({e, where});
        }
    }
    ASSERT_FALSE(devices.empty());

    // The global commands, with no device selected and with devices in the list.
    checkTable(cliGlobalCommands(), {cliGlobalCommands()}, "global:");
    for (const Device& d : devices) {
        cliSetSelectedDevice(d.entry);
        checkTable(d.entry->table, {cliGlobalCommands(), d.entry->table}, d.where);
        cliSetSelectedDevice(nullptr);
    }
}

TEST_F(OptionTablesTest, ThePortCommandsOfTheSwitchTablesShareOneArrayEach) {
    // The port commands of the three switch tables share one array each.
    std::set<std::string> shared{"port", "counters", "ltssm", "pcicfg", "perf"};
    std::vector<const CommandEntry*> switchTables;
    for (uint32_t m = 0; m < cliModuleCount(); ++m) {
        for (const FamilyDescriptor* f = cliModuleAt(m)->families; f != nullptr && f->family != 0; ++f) {
            if ((f->family & TESSEL_FAMILY_MASK_SWITCH) != 0)
                switchTables.push_back(f->table);
        }
    }
    ASSERT_FALSE(switchTables.empty());
    for (const std::string& name : shared) {
        std::set<const CommandOption*> arrays;
        for (const CommandEntry* t : switchTables) {
            const CommandEntry* row = cliFindCommand(t, name.c_str());
            ASSERT_NE(row, nullptr) << name;
            arrays.insert(row->options);
        }
        EXPECT_EQ(arrays.size(), 1u) << name;
    }
}

} // namespace
