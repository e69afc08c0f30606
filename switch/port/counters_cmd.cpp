// The `counters` command: the switch's link error counters and the PCIe
// error status of every port or one port, and clearing the counters.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/device_lock.h"
#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/output.h"
#include "switch/port/port_commands.h"

namespace port {

namespace {

// One port's snapshot, filled by getStatistic. The port number is kept three ways: whole, as
// station (p >> 4) and as the index within the station (p & 15). getStatistic resets the struct at
// entry, so a field it never reached after an early return reads as zero.
struct ErrStatistic {
    uint8_t station = 0, portInStation = 0;
    uint16_t port = 0;
    uint32_t constant = 0xFFFFFFFF;
    uint32_t receiver = 0, badTlp = 0, badDllp = 0, recovery = 0, linkDown = 0, linkDown2 = 0;
    uint8_t devStatus = 0;
    uint32_t uncorrectable = 0, correctable = 0;
};

// Ports below this count pass the range check in getStatistic: 128 when the switch is not gen2;
// for gen2, 144 when the device id is 0xC030 and 48 otherwise.
uint32_t portLimit(const Switch& sw) {
    if (!sw.gen2)
        return 128;
    return sw.deviceId == 0xC030 ? 144 : 48;
}

// The error counters and status of one port (spciGetPciPortErrorStatistic).
uint32_t getStatistic(Switch& sw, uint32_t p, ErrStatistic* s) {
    *s = ErrStatistic{};
    uint32_t v = 0;
    // The stable read of word 0xB7C on port 0 comes before any per-port work. It only feeds the
    // debug line below, but when it fails the call ends with 1 before the port is checked.
    if (portReadStable(sw, 0, 0xB7C, &v) != 0)
        return 1;
    cliDebug("ChipId=0x%x", v >> 16);
    cliDebug("Numlanes = %d", sw.laneCount);
    // Out of range or disabled gives kStatusInvalidPort rather than 1, so a caller can tell a bad
    // port from a failed register access.
    if (p >= portLimit(sw) || !isPortEnabled(sw, p))
        return kStatusInvalidPort;
    // Worked example for p = 37: station 2 and index 5, and below st = 32 (the station's first
    // port) with q = 5.
    s->station = uint8_t(p >> 4);
    s->portInStation = uint8_t(p & 0xF);
    s->port = uint16_t(p);
    uint32_t st = p & ~15u, q = p & 15u, status;
    if ((status = portRead(sw, p, 0xFAC, &s->badTlp)) != 0 ||
        (status = portRead(sw, p, 0xFB0, &s->badDllp)) != 0)
        return status;
    // The receiver counter is station-wide behind a selector. The index goes into bits 24 to 27 (q
    // = 5 writes 0x05000000) and the same register is read back. Without the write, the read would
    // show whichever port was last selected.
    if ((status = portWrite(sw, st, 0xBF4, q << 24)) != 0 || (status = portRead(sw, st, 0xBF4, &v)) != 0)
        return status;
    // Only the low 8 bits hold the receiver count and the low 16 bits the recovery count. kWatched
    // declares the same widths for wrap handling.
    s->receiver = v & 0xFF;
    if ((status = portWrite(sw, st, 0xBC4, q << 24)) != 0 || (status = portRead(sw, st, 0xBC4, &v)) != 0)
        return status;
    s->recovery = v & 0xFFFF;
    // The link-down select is a 16-bit field: the port within the station.
    if ((status = portWrite(sw, st, 0x254, (p << 12) & 0xFFFF)) != 0 ||
        (status = portRead(sw, st, 0x254, &v)) != 0)
        return status;
    // For p = 37 the selector written was (37 << 12) & 0xFFFF = 0x5000, i.e. index 5 in bits 12 to
    // 15. From the value read back, bits 3 to 7 become linkDown (5 bits) and bits 8 to 9 become
    // linkDown2.
    s->linkDown = (v >> 3) & 0x1F;
    s->linkDown2 = (v >> 8) & 3;
    if ((status = portRead(sw, p, 0x70, &v)) != 0)
        return status;
    // Bits 16 to 19 of the word read at 0x70 are kept; printOne and jsonOne map bit i to
    // kDevStatus[i].
    s->devStatus = uint8_t((v >> 16) & 0xF);
    if ((status = portRead(sw, p, 0xFB8, &s->uncorrectable)) != 0 ||
        (status = portRead(sw, p, 0xFC4, &s->correctable)) != 0)
        return status;
    // Zero means every register access succeeded. Any other value is the first failing status, and
    // the fields after it stay zero.
    return 0;
}

// Clears the counters of port p: the station's selected receiver-error and
// recovery counters, then the port's own bad-TLP and bad-DLLP counters.
uint32_t clearPort(Switch& sw, uint32_t p) {
    // st addresses the station's first port, whose register space holds the selectors; q is the
    // port's index inside the station.
    uint32_t st = p & ~15u, q = p & 15u, status;
    // The station's register space is read as a whole for the two selectors.
    static uint32_t space[1024];
    // The counter of reads is raised by the 1024 words of the block read, which bypasses portRead.
    sw.reads += 1024;
    if ((status = TesselSwitchMemoryRead(sw.handle, portAddress(st, 0), space, sizeof space)) != 0)
        return status;
    // Each selector write keeps the bits read from the station space, puts q in bits 24 to 27 (the
    // mask 0xF0FFFFFF clears just those) and sets the top bit. The bad-TLP and bad-DLLP counters
    // are then zeroed directly on the port.
    if ((status = portWrite(sw, st, 0xBF4, (q << 24) | (space[0xBF4 / 4] & 0xF0FFFFFF) | 0x80000000)) != 0)
        return status;
    if ((status = portWrite(sw, st, 0xBC4, (q << 24) | (space[0xBC4 / 4] & 0xF0FFFFFF) | 0x80000000)) != 0)
        return status;
    // Any failure stops the sequence, so a port can be left with only its station counters
    // cleared.
    if ((status = portWrite(sw, p, 0xFAC, 0)) != 0 || (status = portWrite(sw, p, 0xFB0, 0)) != 0)
        return status;
    return 0;
}

// The Yes/No text shared by the text and JSON printouts of status bits.
const char* yn(bool b) {
    return b ? "Yes" : "No";
}

// A status bit position and the label printed for it. The tables below are walked in order, so
// their order is the output order.
struct Bit {
    unsigned bit;
    const char* label;
};
// Bits tested in the uncorrectable status word (read at 0xFB8). Positions absent from the table
// are never shown.
const Bit kUncorrectable[] = {{4, "Data Link Protocol"},     {5, "Surprise Down"},
                              {12, "Poisoned TLP Received"}, {13, "Flow Control Protocol"},
                              {14, "Completion Timeout"},    {15, "Completer Abort Status"},
                              {16, "Unexpected Completion"}, {17, "Receiver Overflow"},
                              {18, "Malformed TLP"},         {19, "ECRC Error"},
                              {20, "Unsupported Request"},   {21, "ACS Violation"},
                              {22, "Uncorrectable Internal"}};
// Bits tested in the correctable status word (read at 0xFC4). jsonOne shortens one of these
// labels; printOne prints them as written.
const Bit kCorrectable[] = {{0, "Reciever"},
                            {6, "Bad TLP"},
                            {7, "Bad DLLP"},
                            {8, "Replay Num Rollover"},
                            {12, "Replay Timer"},
                            {13, "Advisory Non-Fatal"},
                            {14, "Corrected Internal"},
                            {15, "Header log Overflow"}};
// Indexed by bit 0 to 3 of devStatus; both printers loop over exactly these four entries.
const char* kDevStatus[] = {"Correctable Error", "Non-Fatal Error", "Fatal Error", "Unsupported Request"};

// Text report of one port: the five counters as 8-digit lower-case hex, then a Yes/No line for
// each known status bit.
void printOne(const ErrStatistic& s) {
    cliPrintLine("Error Counters: Port '%d'", s.port);
    cliPrintLine("-------------------------------------");
    cliPrintLine("%25s : %08x ", "Port Receiver", s.receiver);
    cliPrintLine("%25s : %08x ", "Bad TLP", s.badTlp);
    cliPrintLine("%25s : %08x ", "Bad DLLP", s.badDllp);
    cliPrintLine("%25s : %08x ", "Recovery Diagnostics", s.recovery);
    cliPrintLine("%25s : %08x ", "Link Down", s.linkDown);
    cliPrintLine("\nError Status:");
    cliPrintLine("----------------");
    cliPrintLine("Link error detected?");
    // Bit i of devStatus selects kDevStatus[i]; for example devStatus 0x5 prints Yes for the first
    // and third entries.
    for (unsigned i = 0; i < 4; ++i)
        cliPrintLine("  %-25s : %s ", kDevStatus[i], yn((s.devStatus >> i) & 1));
    cliPrintLine("\nUncorrectable error detected?");
    for (const Bit& b : kUncorrectable)
        cliPrintLine("  %-25s : %s ", b.label, yn((s.uncorrectable >> b.bit) & 1));
    cliPrintLine("\nCorrectable error detected?");
    for (const Bit& b : kCorrectable)
        cliPrintLine("  %-25s : %s ", b.label, yn((s.correctable >> b.bit) & 1));
}

// JSON form of printOne with the same sections. The whole tree is appended to the shell's
// collection only when jsonCollections returns one.
void jsonOne(const ErrStatistic& s) {
    JsonNode root, counters, status;
    jsonInitObject("error-counters", "error-counters", &root);
    std::string key = "Error Counters: Port-" + std::to_string(s.port);
    jsonInitObject(key.c_str(), key.c_str(), &counters);
    const std::pair<const char*, uint32_t> vals[] = {{"Port Receiver", s.receiver},
                                                     {"Bad TLP", s.badTlp},
                                                     {"Bad DLLP", s.badDllp},
                                                     {"Recovery Diagnostics", s.recovery},
                                                     {"Link Down", s.linkDown}};
    // Counters are stored as 8-digit lower-case hex strings, not numbers, matching the text
    // report.
    for (const auto& v : vals)
        jsonAddKeyString(&counters, v.first, v.first, strf("%08x", v.second).c_str());
    jsonAppend(&root, &counters);
    jsonRelease(&counters);
    jsonInitObject("Error Status", "Error Status", &status);
    JsonNode link, unc, cor;
    jsonInitObject("Link error detected?", "Link error detected?", &link);
    for (unsigned i = 0; i < 4; ++i)
        jsonAddKeyString(&link, kDevStatus[i], kDevStatus[i], yn((s.devStatus >> i) & 1));
    jsonInitObject("Uncorrectable error detected?", "Uncorrectable error detected?", &unc);
    for (const Bit& b : kUncorrectable)
        jsonAddKeyString(&unc, b.label, b.label, yn((s.uncorrectable >> b.bit) & 1));
    jsonInitObject("Correctable error detected?", "Correctable error detected?", &cor);
    for (const Bit& b : kCorrectable) {
        // Only the JSON key for "Replay Num Rollover" is shortened to "Replay Num Roll"; the text
        // report keeps the full label.
        const char* label = std::strcmp(b.label, "Replay Num Rollover") == 0 ? "Replay Num Roll" : b.label;
        jsonAddKeyString(&cor, label, label, yn((s.correctable >> b.bit) & 1));
    }
    // The three status groups go into "Error Status" in the same order as the text report, and
    // each child is appended before its node is released.
    jsonAppend(&status, &link);
    jsonAppend(&status, &unc);
    jsonAppend(&status, &cor);
    jsonRelease(&link);
    jsonRelease(&unc);
    jsonRelease(&cor);
    jsonAppend(&root, &status);
    jsonRelease(&status);
    if (JsonNode* c = jsonCollections())
        jsonAppend(c, &root);
    jsonRelease(&root);
}

// Table of every configured port, enabled or not, in the order of P.entries. Disabled ports and
// ports whose read failed show "-" in every column. A failed read marks the result 1 but does not
// stop the table.
int showAll(Switch& sw, const PortProperties& P) {
    bool json = jsonIsActive();
    int result = 0;
    JsonNode root;
    if (json)
        jsonInitObject("port-error-counters", "port-error-counters", &root);
    else {
        cliPrintLine("%-12s %-12s %-12s %-12s %-12s %-12s %-12s", "Port#", "PortRx", "BadTLP", "BadDLLP",
                     "RecDiag", "LinkDown", "SerdesError");
        cliPrintLine("%s %s %s %s %s %s %s", "------------", "------------", "------------", "------------",
                     "------------", "------------", "------------");
    }
    for (size_t i = 0; i < P.entries.size(); ++i) {
        const PortEntry& e = P.entries[i];
        ErrStatistic s;
        bool have = false;
        // Only enabled ports are read; a disabled port is shown with have still false.
        if (e.enabled) {
            uint32_t status = getStatistic(sw, e.port, &s);
            if (status == 0)
                have = true;
            else {
                result = 1;
                cliDebug("Unable to get the Error counters failed with status %x on Port %d!!!", status,
                         e.port);
            }
        }
        if (json) {
            // The JSON key counts entries ("Counter-0", "Counter-1", and so on), not port numbers;
            // the port number goes into "port#".
            std::string key = "Counter-" + std::to_string(i);
            JsonNode o;
            jsonInitObject(key.c_str(), key.c_str(), &o);
            jsonAddInteger(&o, "port#", "port#", int32_t(e.port));
            const std::pair<const char*, uint32_t> vals[] = {{"PortRx", s.receiver},
                                                             {"BadTLP", s.badTlp},
                                                             {"BadDLLP", s.badDllp},
                                                             {"RecDiag", s.recovery},
                                                             {"LinkDown", s.linkDown}};
            for (const auto& v : vals)
                jsonAddKeyString(&o, v.first, v.first, have ? strf("%08X", v.second).c_str() : "-");
            // SerdesError is never read from the switch: it is written as zeros when the counters
            // were read, and as "-" otherwise.
            jsonAddKeyString(&o, "SerdesError", "SerdesError", have ? "00000000" : "-");
            jsonAppend(&root, &o);
            jsonRelease(&o);
        } else if (have) {
            // Upper-case hex in JSON above, lower-case here. The last column is a literal zero.
            cliPrintLine("%-12d %08x     %08x     %08x     %08x     %08x     %08x     ", e.port, s.receiver,
                         s.badTlp, s.badDllp, s.recovery, s.linkDown, 0u);
        } else {
            cliPrintLine("%-12d %8s     %8s     %8s     %8s     %8s     %8s     ", e.port, "-", "-", "-", "-",
                         "-", "-");
        }
    }
    if (json) {
        if (JsonNode* c = jsonCollections())
            jsonAppend(c, &root);
        jsonRelease(&root);
    }
    // The error line comes after the full table, so partial results are still shown.
    if (result != 0)
        cliError("Unable to get the error counters of every enabled port.");
    return result;
}

// ---- counters -watch: deltas and rates between samples ----

constexpr uint32_t kMaxWatchSeconds = 3600;
// Together with kMaxWatchSeconds, this bounds one watch run as checked in countersExecute; 3600
// seconds times 1000 still fits the uint32_t millisecond sleep.
constexpr uint32_t kMaxWatchSamples = 100000;

// The five counters of the table, with the width of each counter register: a
// delta is taken modulo that width, so a counter that wrapped still gives the
// errors counted in the interval.
struct CounterField {
    // Column and JSON key name of the counter.
    const char* name;
    // Width of the counter in bits, used as the wrap modulus.
    unsigned bits;
    // Pointer to the ErrStatistic field that holds the counter, so one loop covers all five
    // counters.
    uint32_t ErrStatistic::*value;
};
const CounterField kWatched[] = {{"PortRx", 8, &ErrStatistic::receiver},
                                 {"BadTLP", 32, &ErrStatistic::badTlp},
                                 {"BadDLLP", 32, &ErrStatistic::badDllp},
                                 {"RecDiag", 16, &ErrStatistic::recovery},
                                 {"LinkDown", 5, &ErrStatistic::linkDown}};
// Sizes the per-port delta array; adding a row to kWatched widens the table and the JSON without
// other changes.
constexpr size_t kWatchedCount = sizeof(kWatched) / sizeof(kWatched[0]);

// The 64-bit arithmetic keeps 1 << 32 exact. Example with bits 8, previous 250, current 4: (4 +
// 256 - 250) % 256 = 10. A counter that was cleared in between also reads as a wrap.
uint32_t counterDelta(uint32_t previous, uint32_t current, unsigned bits) {
    const uint64_t modulus = uint64_t(1) << bits;
    return uint32_t((uint64_t(current) + modulus - uint64_t(previous)) % modulus);
}

// have stays false for disabled ports and for failed reads, and such a port gets no deltas in that
// interval.
struct WatchSample {
    bool have = false; // the statistic was read
    ErrStatistic stat;
};

// One sample of every port of `ports`; false when any enabled port failed.
bool sampleAll(Switch& sw, const std::vector<const PortEntry*>& ports, std::vector<WatchSample>* out) {
    bool ok = true;
    // The vector is refilled from scratch each call, so a stale have from an earlier sample can
    // never survive.
    out->assign(ports.size(), WatchSample{});
    for (size_t i = 0; i < ports.size(); ++i) {
        // Disabled ports are skipped without counting as a failure.
        if (!ports[i]->enabled)
            continue;
        uint32_t status = getStatistic(sw, ports[i]->port, &(*out)[i].stat);
        if (status == 0) {
            (*out)[i].have = true;
        } else {
            ok = false;
            cliDebug("Unable to get the Error counters failed with status %x on Port %d!!!", status,
                     ports[i]->port);
        }
    }
    return ok;
}

// A delta strictly above the threshold, recorded with its interval number and reported only after
// all intervals.
struct ThresholdHit {
    uint32_t interval;
    uint32_t port;
    const char* counter;
    uint32_t delta;
};

// A cell of the watch table: "0", or "*DELTA (RATE/s)" for a counter that moved.
std::string watchCell(uint32_t delta, double seconds) {
    if (delta == 0)
        return "0";
    return strf("*%u (%.2f/s)", delta, seconds > 0 ? delta / seconds : 0.0);
}

// Takes a baseline sample, then per interval sleeps, samples again and reports the deltas to the
// previous sample. Result is 1 if any read failed, any delta exceeded the threshold, or a stop
// came before all samples.
int watchCounters(Switch& sw, const PortProperties& P, const PortEntry* only, uint32_t seconds,
                  uint32_t samples, bool useThreshold, uint32_t threshold) {
    // Either every configured port or only the entry `only` points to. The match is by address, so
    // `only` must point into P.entries.
    std::vector<const PortEntry*> ports;
    for (const PortEntry& e : P.entries)
        if (only == nullptr || &e == only)
            ports.push_back(&e);
    const bool json = jsonIsActive();
    int result = 0;
    std::vector<ThresholdHit> hits;
    std::vector<WatchSample> previous, current;
    // A failed baseline leaves those ports without have, so their first interval shows no deltas.
    if (!sampleAll(sw, ports, &previous))
        result = 1;
    // Rates use measured monotonic time, not `seconds`, so read time and late wakeups are counted
    // in the interval.
    uint64_t previousNs = TesselMonotonicNs();

    JsonNode root, intervals;
    if (json) {
        jsonInitObject("error-counter-watch", "error-counter-watch", &root);
        jsonAddInteger(&root, "interval-seconds", "interval-seconds", int32_t(seconds));
        jsonAddInteger(&root, "samples", "samples", int32_t(samples));
        if (useThreshold)
            jsonAddNumber(&root, "threshold", "threshold", threshold, 0);
        else
            jsonAddNull(&root, "threshold", "threshold");
        jsonInitArray("intervals", "intervals", &intervals);
    } else {
        cliPrintLine(
            "Error counter deltas every %u s; * marks a counter that moved (delta and rate per second).",
            seconds);
    }
    uint32_t done = 0;
    // k counts from 1 and is the interval number shown and stored in hits.
    for (uint32_t k = 1; k <= samples; ++k) {
        TesselSleepMs(seconds * 1000);
        // A stop signal ends the watch after the intervals already shown.
        if (cliInterrupted() != 0)
            break;
        // A failed sample still becomes the next baseline after the swap, so the affected port
        // also gets no deltas in the following interval.
        if (!sampleAll(sw, ports, &current))
            result = 1;
        const uint64_t nowNs = TesselMonotonicNs();
        const double elapsed = double(nowNs - previousNs) / 1e9;
        previousNs = nowNs;
        ++done;
        JsonNode interval, rows;
        if (json) {
            jsonInitObject("interval", "", &interval);
            jsonAddInteger(&interval, "interval", "interval", int32_t(k));
            jsonAddNumber(&interval, "elapsed-seconds", "elapsed-seconds", elapsed, 3);
            jsonInitArray("ports", "ports", &rows);
        } else {
            cliPrintLine("%s", "");
            cliPrintLine("Interval %u of %u (%u s):", k, samples, seconds);
            cliPrintLine("%-8s %-16s %-16s %-16s %-16s %s", "Port#", "PortRx", "BadTLP", "BadDLLP", "RecDiag",
                         "LinkDown");
            cliPrintLine("-------- ---------------- ---------------- ---------------- ---------------- "
                         "----------------");
        }
        for (size_t i = 0; i < ports.size(); ++i) {
            const PortEntry& e = *ports[i];
            // Deltas need both ends of the interval; one failed read blanks the port for this
            // interval only.
            const bool have = previous[i].have && current[i].have;
            uint32_t delta[kWatchedCount] = {};
            bool moved = false;
            if (have) {
                for (size_t c = 0; c < kWatchedCount; ++c) {
                    delta[c] = counterDelta(previous[i].stat.*kWatched[c].value,
                                            current[i].stat.*kWatched[c].value, kWatched[c].bits);
                    moved = moved || delta[c] != 0;
                    // The comparison is strictly greater, so a delta equal to the threshold is not
                    // a hit.
                    if (useThreshold && delta[c] > threshold)
                        hits.push_back({k, e.port, kWatched[c].name, delta[c]});
                }
            }
            if (json) {
                JsonNode o;
                jsonInitObject("port", "", &o);
                jsonAddInteger(&o, "port", "port", int32_t(e.port));
                // Three states: "disabled" for ports never read, "failed" for enabled ports
                // missing either sample, "read" otherwise.
                jsonAddKeyString(&o, "status", "status", !e.enabled ? "disabled" : have ? "read" : "failed");
                if (have) {
                    JsonNode deltas, rates;
                    jsonInitObject("deltas", "deltas", &deltas);
                    jsonInitObject("rates-per-second", "rates-per-second", &rates);
                    for (size_t c = 0; c < kWatchedCount; ++c) {
                        jsonAddNumber(&deltas, kWatched[c].name, kWatched[c].name, delta[c], 0);
                        jsonAddNumber(&rates, kWatched[c].name, kWatched[c].name,
                                      elapsed > 0 ? delta[c] / elapsed : 0.0, 2);
                    }
                    jsonAppend(&o, &deltas);
                    jsonAppend(&o, &rates);
                    jsonAddBoolean(&o, "moved", "moved", moved);
                }
                jsonAppend(&rows, &o);
            } else if (have) {
                std::string line = strf("%-8u", e.port);
                for (size_t c = 0; c < kWatchedCount; ++c)
                    line += strf(" %-16s", watchCell(delta[c], elapsed).c_str());
                // Each cell is padded to 16 characters, so the padding after the last column is
                // trimmed.
                while (!line.empty() && line.back() == ' ')
                    line.pop_back();
                cliPrintLine("%s", line.c_str());
            } else {
                cliPrintLine("%-8u %s", e.port,
                             e.enabled ? "- (the counters could not be read)" : "- (disabled)");
            }
        }
        if (json) {
            jsonAppend(&interval, &rows);
            jsonAppend(&intervals, &interval);
        }
        // The new sample becomes the baseline; the old baseline's storage is reused and
        // overwritten by the next sampleAll.
        previous.swap(current);
    }
    if (json) {
        jsonAppend(&root, &intervals);
        JsonNode above;
        jsonInitArray("above-threshold", "above-threshold", &above);
        // Hits are gathered over the whole run and listed in the order they were found: by
        // interval, then by port, then by counter.
        for (const ThresholdHit& h : hits) {
            JsonNode o;
            jsonInitObject("hit", "", &o);
            jsonAddInteger(&o, "interval", "interval", int32_t(h.interval));
            jsonAddInteger(&o, "port", "port", int32_t(h.port));
            jsonAddKeyString(&o, "counter", "counter", h.counter);
            jsonAddNumber(&o, "delta", "delta", h.delta, 0);
            jsonAppend(&above, &o);
        }
        jsonAppend(&root, &above);
        if (JsonNode* c = jsonCollections())
            jsonAppend(c, &root);
    }
    if (result != 0)
        cliError("Unable to get the error counters of every enabled port.");
    // Each hit is also printed as an error, and any hit makes the result 1.
    if (!hits.empty()) {
        for (const ThresholdHit& h : hits)
            cliError("Port %u: %s rose by %u in interval %u, above the threshold %u.", h.port, h.counter,
                     h.delta, h.interval, threshold);
        result = 1;
    }
    // done counts completed intervals; stopping early by signal makes the result 1 even when all
    // reads succeeded.
    if (done < samples)
        result = 1;
    return result;
}

} // namespace

// The option table ends with a row whose name is nullptr. -n and -threshold only count with
// -watch, which countersExecute checks.
const CommandOption kCountersOptions[] = {
    {"-clear", OPT_FLAG, "clear the error counters (of all ports, or of the port of -p)"},
    {"-p", OPT_DEC32, "the counters of this port (decimal port number)"},
    {"-watch", OPT_DEC32, "watch the counters: deltas and rates every given number of seconds"},
    {"-n", OPT_DEC32, "with -watch: the number of samples (default 1)"},
    {"-threshold", OPT_DEC32, "with -watch: end with status 1 when a delta exceeds this number"},
    {nullptr, 0, nullptr},
};

int countersExecute(ArgWord argWord, char** words) {
    OptionValues v(kCountersOptions);
    // A lone command word means no options, so parsing is skipped and every option reads as not
    // seen.
    if (argWordCount(argWord) > 1) {
        int rc = v.parse(argWord, words);
        if (rc != CLI_OK)
            return 1;
    }
    const bool seenClear = v.seen("-clear"), seenP = v.seen("-p"), seenWatch = v.seen("-watch"),
               seenCount = v.seen("-n"), seenThreshold = v.seen("-threshold");
    // Values are read before validation; -n defaults to 1 when absent, and the others read as 0.
    const uint32_t p = v.u32("-p"), seconds = v.u32("-watch"), samples = v.u32("-n", 1),
                   threshold = v.u32("-threshold");
    // In check-only mode the options have been parsed, but no switch is touched.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    Switch sw;
    if (!selectedSwitch(&sw)) {
        cliError("Select valid device. Device is not selected.");
        return 1;
    }
    // This check runs before any -watch range check, so a stray -n is reported even when -watch is
    // absent.
    if ((seenCount || seenThreshold) && !seenWatch) {
        cliError("Invalid argument. '-n' and '-threshold' are options of '-watch'.");
        cliError("Use 'help counters' to display the detailed help menu.");
        return 1;
    }
    if (seenWatch) {
        if (seenClear) {
            cliError("Invalid argument. '-watch' should not be used with '-clear'.");
            cliError("Use 'help counters' to display the detailed help menu.");
            return 1;
        }
        // The interval bounds run from 1 to kMaxWatchSeconds. Zero is refused along with any value
        // over 3600.
        if (seconds < 1 || seconds > kMaxWatchSeconds) {
            cliError("Invalid interval. Valid range is 1 to %u seconds.", kMaxWatchSeconds);
            return 1;
        }
        if (samples < 1 || samples > kMaxWatchSamples) {
            cliError("Invalid sample count. Valid range is 1 to %u.", kMaxWatchSamples);
            return 1;
        }
    }
    // Clearing changes the counters: one run at a time. Reading needs no lock.
    CliDeviceLock lock;
    // The lock is taken only for -clear. Watch and plain display run without it.
    if (seenClear && !lock.acquireSelected())
        return 1;
    PortProperties P;
    if (!loadProperties(sw, &P, "Unable to get the port properties for the given switch."))
        return 1;
    // Watch mode ends the command here; -p narrows it to one port, which must be configured and
    // enabled.
    if (seenWatch) {
        const PortEntry* only = nullptr;
        if (seenP) {
            only = findEntry(P, p);
            if (only == nullptr) {
                cliError("Invalid port value specified. Port '%d' is not configured or not available.", p);
                return 1;
            }
            if (!only->enabled) {
                cliError("The port is currently disabled.");
                return 1;
            }
        }
        return watchCounters(sw, P, only, seconds, samples, seenThreshold != 0, threshold);
    }
    // With no options, the all-ports table is shown.
    if (!seenP && !seenClear)
        return showAll(sw, P);
    // -clear without -p clears every enabled port. A failure is reported per port and the loop
    // goes on; the success line prints only when all ports cleared.
    if (!seenP) {
        int result = 0;
        for (const PortEntry& e : P.entries) {
            if (!e.enabled)
                continue;
            cliPrintLine("Clearing Port '%d'...", e.port);
            if (clearPort(sw, e.port) != 0) {
                cliError("Unable to clear error counters for port '%d'.", e.port);
                result = 1;
            }
        }
        if (result == 0)
            cliPrintLine("Error counters have been cleared successfully.");
        return result;
    }
    // From here -p was given: the port must be in the loaded properties and enabled before it is
    // cleared or read.
    const PortEntry* e = findEntry(P, p);
    if (e == nullptr) {
        cliError("Invalid port value specified. Port '%d' is not configured or not available.", p);
        return 1;
    }
    if (!e->enabled) {
        cliError("The port is currently disabled.");
        return 1;
    }
    if (seenClear) {
        cliPrintLine("Clearing Port '%d'...", p);
        if (clearPort(sw, p) != 0) {
            cliError("Unable to clear error counters for port '%d'.", p);
            return 1;
        }
        cliPrintLine("Error counters for port '%d' have been cleared successfully.", p);
        return 0;
    }
    // The single-port report goes to JSON when that output is active, otherwise to text.
    ErrStatistic s;
    uint32_t status = getStatistic(sw, p, &s);
    if (status != 0) {
        cliError("Unable to get the Error counters failed with status %x on Port %d!!!\n", status, p);
        return 1;
    }
    if (jsonIsActive())
        jsonOne(s);
    else
        printOne(s);
    return 0;
}

// Prints the usage text; it always returns 0.
int countersHelp() {
    cliPrintLine("Error counters:");
    cliPrintLine("This command will display Error counters for the given ports");
    cliPrintLine("%4s %s", " ", "counters [-p <port number>] [-clear]");
    cliPrintLine("%9s %s", " ", "To display error counters for all ports");
    cliPrintLine("%13s %s", " ", "counters ");
    cliPrintLine("%9s %s", " ", "To display error counters for given port");
    cliPrintLine("%13s %s", " ", "counters -p <port number>");
    cliPrintLine("%13s %s", " ", " -p : Port number in decimal value.");
    cliPrintLine("%9s %s", " ", "To clear error counters for all available ports");
    cliPrintLine("%13s %s", " ", " counters -clear");
    cliPrintLine("%9s %s", " ", "To clear error counters for given port");
    cliPrintLine("%13s %s", " ", " counters -p <port number> -clear");
    cliPrintLine("%9s %s", " ",
                 "To watch the counters: deltas and rates every SECONDS, COUNT times (default 1)");
    cliPrintLine("%13s %s", " ",
                 " counters [-p <port number>] -watch <seconds> [-n <count>] [-threshold <n>]");
    cliPrintLine("%13s %s", " ", " -threshold : the command ends with 1 when a delta exceeds n.");
    cliPrintLine("%4s %s", " ", "Example : counters -p 0");
    return 0;
}

} // namespace port
