// The `ltssm` command: samples the link training state machine of one port
// (or of every port) through the station's LTSSM debug registers at a fixed
// interval on the platform clock, and puts the select register back as it
// found it on every way out.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/device_lock.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/output.h"
#include "switch/port/port_commands.h"

namespace port {

namespace {

struct StateName {
    uint16_t code;
    const char* name;
};

// The codes use 12 bits, with the high nibble giving the major state group, so summarise can find
// the Recovery group as code >> 8 == 4. Every code appears once, though some names repeat. Each
// name ends in a blank, which bareName strips.
const StateName kStates[] = {
    {0x000, "Detect.Quiet "},
    {0x001, "Detect.Active "},
    {0x002, "Detect.Rate "},
    {0x003, "Detect.Wait12ms "},
    {0x004, "Detect.P1_Req "},
    {0x005, "Detect.Donest "},
    {0x006, "Detect.P0_Req "},
    {0x007, "Detect.RateOk "},
    {0x009, "Detect.SpcOp "},
    {0x00A, "Detect.DET_WAIT_P1_ST "},
    {0x00B, "Detect.DET_WAIT_RATE_ST "},
    {0x101, "Polling.P0_Req "},
    {0x103, "Polling.Active "},
    {0x106, "Polling.Done "},
    {0x107, "Polling.Config "},
    {0x10A, "Polling.TxEIOS "},
    {0x10B, "Polling.Compliance "},
    {0x10E, "Polling.EIdle "},
    {0x10F, "Polling.Speed "},
    {0x200, "CFG.Idle "},
    {0x201, "CFG.LW_Start_Dn "},
    {0x202, "CFG.LN_Wait_Dn "},
    {0x203, "CFG.LW_Accept_Dn "},
    {0x204, "CFG.TxIdle "},
    {0x206, "CFG.LN_Accept_Dn "},
    {0x207, "CFG.Complete_Dn "},
    {0x208, "CFG.LN_Wait_Up "},
    {0x20C, "CFG.LN_Accept_Up "},
    {0x20E, "CFG.Done_St "},
    {0x20F, "CFG.TxCtlSkip "},
    {0x210, "CFG.LW_Start_Up "},
    {0x211, "CFG.XLinkArb_Won "},
    {0x214, "CFG.TxSDSM "},
    {0x218, "CFG.LW_Accept_Up "},
    {0x21C, "CFG.Complete_Up "},
    {0x300, "L0_Idle "},
    {0x301, "L0 "},
    {0x302, "L0s "},
    {0x303, "L0_TxEIOS "},
    {0x304, "LinkDown "},
    {0x305, "LDWait "},
    {0x307, "L1 "},
    {0x309, "L0_Recovery "},
    {0x30B, "L2 "},
    {0x30D, "ActRec "},
    {0x400, "Recovery.Idle "},
    {0x401, "Recovery.RcvrLock "},
    {0x402, "Recovery.TxEIOS "},
    {0x403, "Recovery.RcvrCfg "},
    {0x405, "Recovery.EqPh1_Dn "},
    {0x407, "Recovery.Speed "},
    {0x408, "Recovery.TxEIEOS "},
    {0x409, "Recovery.Reset "},
    {0x40A, "Recovery.Disable "},
    {0x40B, "Recovery.TxIdle "},
    {0x40C, "Recovery.ErrCfg "},
    {0x40D, "Recovery.TxSDSM "},
    {0x40E, "Recovery.ErrDet "},
    {0x40F, "Recovery.Loopback "},
    {0x410, "Recovery.EqPh3_Up "},
    {0x411, "Recovery.EqPh0_Up "},
    {0x415, "Recovery.EqPh2_Dn "},
    {0x417, "Recovery.EqPh3_Dn "},
    {0x418, "Recovery.EqPh2_Up "},
    {0x419, "Recovery.EqPh1_Up "},
    {0x41E, "Recovery.TxCtlSKP "},
    {0x41F, "Recovery.MyEqPhase "},
    {0x500, "LB_Idle "},
    {0x501, "LB_Entry "},
    {0x504, "LB_SlvEntry "},
    {0x506, "LB_TxEIOS "},
    {0x509, "LB_ActMst "},
    {0x50A, "LB_ActSlv "},
    {0x50B, "LB_ExitSt "},
    {0x50C, "LB_Speed "},
    {0x50F, "LB_Eidle "},
    {0x600, "HR_Idle "},
    {0x601, "HR_Dir "},
    {0x602, "HR_Rcv "},
    {0x603, "HR_Tx "},
    {0x604, "HR_TxEIOS_1 "},
    {0x605, "HR_TxEIEOS "},
    {0x606, "HR_RcvWait "},
    {0x607, "HR_TxEIOS "},
    {0x700, "DISABLE_Idle "},
    {0x701, "DISABLE_TxTS1 "},
    {0x703, "DISABLE_TxEIOS "},
    {0x704, "DISABLE_Done "},
    {0x706, "DISABLE_P1_Req "},
    {0x707, "DISABLE_WaitEIOS "},
    {0x709, "DISABLE_TxEIEOS "},
    {0x70E, "DISABLE_RateOk "},
    {0x70F, "DISABLE_Rate "},
    {0x800, "LP_Idle "},
    {0x801, "LP_L0sEntry "},
    {0x802, "LP_L0sIdle "},
    {0x803, "LP_L0sTxFTS "},
    {0x804, "LP_L0sTxSKP "},
    {0x80A, "LP_L0sTxEIE "},
    {0x80C, "LP_L0sTxSDSM "},
    {0x900, "LP_Idle "},
    {0x905, "LP_L1RxEIOS "},
    {0x906, "LP_L1Idle "},
    {0xA00, "LP_Idle "},
    {0xA08, "LP_L2RxEIOS "},
    {0xA09, "LP_L2Rate "},
    {0xA0D, "LP_L2RateOk "},
    {0xA0F, "LP_L2Idle "},
};

// Linear scan of the table; any code not listed maps to "Unknown State ".
const char* stateName(uint32_t code) {
    for (const StateName& s : kStates)
        if (s.code == code)
            return s.name;
    return "Unknown State ";
}

// The state name without its trailing blank.
std::string bareName(uint32_t code) {
    std::string n = stateName(code);
    while (!n.empty() && n.back() == ' ')
        n.pop_back();
    return n;
}

// Samples of the trace: when `codes` is given they are collected there
// instead of printed.
int traceBody(const uint32_t* handle, bool gen2, uint32_t p, uint32_t a, uint32_t count, uint32_t interval,
              std::vector<uint32_t>* codes) {
    // The port's index within its group of 16 goes into bits 20-23 or bits 28-31, depending on the
    // mode. For example, port 18 gives 0x30200000 when gen2 is set and 0x20100000 otherwise.
    uint32_t select = gen2 ? (((p % 16) << 20) | 0x30000000) : (((p % 16) << 28) | 0x100000);
    uint32_t status;
    // Without gen2, the select word is written once and each sample is read from the same address.
    // With gen2, it is written before every sample and the sample is read 4 bytes higher.
    if (!gen2 && (status = TesselSwitchMemoryWrite(handle, a, &select, 4)) != 0) {
        cliError("TesselSwitchMemoryWrite failed with status %x", status);
        return 1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t v = 0;
        if (gen2 && (status = TesselSwitchMemoryWrite(handle, a, &select, 4)) != 0) {
            cliError("TesselSwitchMemoryWrite failed with status %x", status);
            return 1;
        }
        if ((status = TesselSwitchMemoryRead(handle, gen2 ? a + 4 : a, &v, 4)) != 0) {
            cliError("TesselSwitchMemoryRead failed with status %x", status);
            return 1;
        }
        // Only the low 12 bits are looked up. Without gen2, the printed hex value shows 18 bits.
        uint32_t code = v & 0xFFF;
        if (codes != nullptr)
            codes->push_back(code);
        else
            cliPrintLine("Port %d: Counter %d,  State - %s (%x)", p, i, stateName(code),
                         gen2 ? code : (v & 0x3FFFF));
        // The wait follows every sample, including the last, so count samples take about count ×
        // interval ms.
        TesselSleepMs(interval);
    }
    return 0;
}

// One port: the select register is saved first and written back on every
// way out after that (best effort when the trace failed).
int tracePort(Switch& sw, uint32_t p, uint32_t count, uint32_t interval,
              std::vector<uint32_t>* codes = nullptr) {
    // Each group of 16 ports has its own register, 0x10000 apart; for example, port 18 uses
    // 0x60810BB0.
    const uint32_t a = 0x60800BB0 + 0x10000 * (p / 16);
    uint32_t saved = 0;
    uint32_t status = TesselSwitchMemoryRead(sw.handle, a, &saved, 4);
    // If the first read fails, nothing has been written, so there is nothing to put back.
    if (status != 0) {
        cliError("TesselSwitchMemoryRead failed with status %x", status);
        return 1;
    }
    int result = traceBody(sw.handle, sw.gen2, p, a, count, interval, codes);
    // The write-back status is not checked; the result of the trace is returned.
    TesselSwitchMemoryWrite(sw.handle, a, &saved, 4);
    return result;
}

// ---- ltssm -summary: the samples collapsed into runs of one state ----

struct StateRun {
    uint32_t code;
    uint32_t samples;
};

struct TraceSummary {
    std::vector<StateRun> runs;
    uint32_t recoveries = 0; // entries into the Recovery states from another major state
};

// Equal neighbouring codes merge into one run. A recovery is counted when a run enters group 4
// from another group, but not for the first run. For example, 301, 301, 401, 403, 301, 401 gives
// five runs and 2 recoveries.
TraceSummary summarise(const std::vector<uint32_t>& codes) {
    TraceSummary t;
    for (uint32_t code : codes) {
        if (!t.runs.empty() && t.runs.back().code == code) {
            ++t.runs.back().samples;
            continue;
        }
        const bool recovery = (code >> 8) == 4;
        const bool wasRecovery = !t.runs.empty() && (t.runs.back().code >> 8) == 4;
        if (recovery && !wasRecovery && !t.runs.empty())
            ++t.recoveries;
        t.runs.push_back({code, 1});
    }
    return t;
}

// Times multiply in 64 bits so that samples × interval cannot overflow. Transitions are the number
// of runs minus one, and the function returns before the table when no sample was taken.
void printSummary(uint32_t p, uint32_t interval, size_t samples, const TraceSummary& t) {
    cliPrintLine("Port %u: %zu samples, %u ms apart", p, samples, interval);
    if (t.runs.empty())
        return;
    cliPrintLine("  %-4s %-26s %-6s %-8s %s", "#", "State", "Code", "Samples", "Time (ms, sampled)");
    for (size_t i = 0; i < t.runs.size(); ++i) {
        const StateRun& r = t.runs[i];
        cliPrintLine("  %-4zu %-26s %-6X %-8u %llu", i + 1, bareName(r.code).c_str(), r.code, r.samples,
                     static_cast<unsigned long long>(uint64_t(r.samples) * interval));
    }
    cliPrintLine("  Transitions: %zu, recoveries: %u, last state: %s", t.runs.size() - 1, t.recoveries,
                 bareName(t.runs.back().code).c_str());
}

// complete is false when the trace stopped early. The samples taken before the failure are still
// summarised. An empty trace gets 0 transitions and a null last state.
JsonNode summaryJson(uint32_t p, uint32_t interval, size_t samples, const TraceSummary& t, bool ok) {
    JsonNode o, runs;
    jsonInitObject("port", "", &o);
    jsonAddInteger(&o, "port", "port", int32_t(p));
    jsonAddInteger(&o, "samples", "samples", int32_t(samples));
    jsonAddInteger(&o, "interval-ms", "interval-ms", int32_t(interval));
    jsonAddBoolean(&o, "complete", "complete", ok);
    jsonInitArray("runs", "runs", &runs);
    for (const StateRun& r : t.runs) {
        JsonNode run;
        jsonInitObject("run", "", &run);
        jsonAddKeyString(&run, "state", "state", bareName(r.code).c_str());
        jsonAddInteger(&run, "code", "code", int32_t(r.code));
        jsonAddInteger(&run, "samples", "samples", int32_t(r.samples));
        jsonAddNumber(&run, "time-ms", "time-ms", double(uint64_t(r.samples) * interval), 0);
        jsonAppend(&runs, &run);
    }
    jsonAppend(&o, &runs);
    jsonAddInteger(&o, "transitions", "transitions", int32_t(t.runs.empty() ? 0 : t.runs.size() - 1));
    jsonAddInteger(&o, "recoveries", "recoveries", int32_t(t.recoveries));
    if (t.runs.empty())
        jsonAddNull(&o, "last-state", "last-state");
    else
        jsonAddKeyString(&o, "last-state", "last-state", bareName(t.runs.back().code).c_str());
    return o;
}

// Traces the ports and prints (or adds to the JSON document) their summaries.
int summarisePorts(Switch& sw, const std::vector<uint32_t>& ports, uint32_t count, uint32_t interval) {
    const bool json = jsonIsActive();
    JsonNode root, list;
    if (json) {
        jsonInitObject("ltssm-summary", "ltssm-summary", &root);
        jsonInitArray("ports", "ports", &list);
    }
    int result = 0;
    for (size_t i = 0; i < ports.size(); ++i) {
        std::vector<uint32_t> codes;
        const int rc = tracePort(sw, ports[i], count, interval, &codes);
        if (rc != 0)
            result = 1;
        const TraceSummary t = summarise(codes);
        if (json) {
            JsonNode o = summaryJson(ports[i], interval, codes.size(), t, rc == 0);
            jsonAppend(&list, &o);
        } else {
            if (i != 0)
                cliPrintLine("%s", "");
            printSummary(ports[i], interval, codes.size(), t);
        }
    }
    if (json) {
        jsonAppend(&root, &list);
        if (JsonNode* c = jsonCollections())
            jsonAppend(c, &root);
    }
    return result;
}

} // namespace

// The null entry ends the table.
const CommandOption kLtssmOptions[] = {
    {"-all", OPT_FLAG, "trace every port"},
    {"-p", OPT_DEC32, "trace this port (decimal port number)"},
    {"-t", OPT_DEC32, "interval between samples in milliseconds (default 100)"},
    {"-c", OPT_DEC32, "number of samples (default 16)"},
    {"-summary", OPT_FLAG, "the samples collapsed into the states passed, with counts"},
    {nullptr, 0, nullptr},
};

// A bare command is accepted by the parser; -t defaults to 100 ms and -c to 16 samples. The lock
// is taken before the properties are loaded. With -all and without -summary, every port is traced
// even after one of them fails.
int ltssmExecute(ArgWord argWord, char** words) {
    Switch sw;
    if (!selectedSwitch(&sw)) {
        cliError("Select valid device. Device is not selected.");
        return 1;
    }
    OptionValues v(kLtssmOptions);
    int rc = v.parse(argWord, words);
    if (rc != CLI_OK && rc != CLI_OPT_BARE_COMMAND) {
        cliError("Invalid command syntax or unknown argument(s) specified.");
        cliError("Use 'help ltssm' to display the detailed help menu.");
        return 1;
    }
    const bool seenAll = v.seen("-all"), seenP = v.seen("-p"), seenSummary = v.seen("-summary");
    const uint32_t p = v.u32("-p"), t = v.u32("-t", 100), c = v.u32("-c", 16);
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    if (seenAll && seenP) {
        cliError("Invalid command specified. Only one of '-all' or '-p' allowed.");
        return 1;
    }
    // The trace selects the port to sample in a shared register (and puts the
    // old value back): one run at a time.
    CliDeviceLock lock;
    if (!lock.acquireSelected())
        return 1;
    PortProperties P;
    if (!loadProperties(sw, &P, "Unable to get the port properties for the given switch."))
        return 1;
    if (!seenAll) {
        if (findEntry(P, p) == nullptr) {
            cliError("Invalid port value specified. Port '%d' is not configured or not available.", p);
            return 1;
        }
        if (seenSummary)
            return summarisePorts(sw, {p}, c, t);
        return tracePort(sw, p, c, t);
    }
    if (seenSummary) {
        std::vector<uint32_t> ports;
        for (const PortEntry& e : P.entries)
            ports.push_back(e.port);
        return summarisePorts(sw, ports, c, t);
    }
    int result = 0;
    for (const PortEntry& e : P.entries)
        if (tracePort(sw, e.port, c, t) != 0)
            result = 1;
    return result;
}

// Prints fixed text only and touches no device.
int ltssmHelp() {
    cliPrintLine("Ltssm operations:");
    cliPrintLine("This command will perform the Ltssm check");
    cliPrintLine("%4s %s", " ", "ltssm -p <port number> [-t <interval time>] [-c <counter>]");
    cliPrintLine("%4s %s", " ", "To perform the LTSSM check");
    cliPrintLine("%9s %s", " ", "ltssm ");
    cliPrintLine("%13s %s", " ", " -p : Port number in decimal value.");
    cliPrintLine("%13s %s", " ", " -t : Interval count in ms. Default is 100 ms.");
    cliPrintLine("%13s %s", " ", " -c : Number of steps to execute and default is 16 counts.");
    cliPrintLine("%13s %s", " ", " -summary : The samples collapsed into the states passed, with counts.");
    return 0;
}

} // namespace port
