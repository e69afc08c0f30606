// The `perf` command: per-port TLP and DLLP counters of the switch's
// performance monitor, optionally around a statistics interval with the
// derived byte counts, rates and link utilisation. The monitor that the
// command started is stopped on every way out.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/device_lock.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/output.h"
#include "switch/port/port_commands.h"

namespace port {

namespace {

// Size of the per-port table. Ports are indexed up to generationPorts, at most 144, so 192 slots
// cover every generation.
constexpr unsigned kEntries = 192;
// kMonRunning is compared with what each station's 0x3E0 reads back. kMonStart and kMonStop are
// the words monitorControl writes there.
constexpr uint32_t kMonRunning = 0x98000000;
constexpr uint32_t kMonStart = 0xD8000000;
constexpr uint32_t kMonStop = 0x40000000;

// Indices into cur and prev. PH through CplW are the six words of each port's group in the counter
// block, and DLLP comes from a separate area of it.
enum Counter { PH, PDW, NPH, NPDW, CplH, CplW, DLLP };
// Indices into fig[dir]. LinkUtil is in hundredths of a percent, from 0 to 10000.
enum Figure {
    TotalBytes,
    TotalRate,
    PayloadRead,
    PayloadWrite,
    PayloadTotal,
    PayloadAvg,
    PayloadRate,
    LinkUtil
};

// Only entries with valid set are read, computed and printed. cur and prev hold raw 32-bit
// counters from two reads, and fig holds the figures derived from their difference.
struct PerfEntry {
    uint32_t valid = 0, speed = 0, maxSpeed = 0, width = 0, maxWidth = 0;
    uint32_t cur[2][7] = {}; // [ingress, egress]
    uint32_t prev[2][7] = {};
    uint64_t fig[2][8] = {};
};

// Entries are indexed directly by port number. An interval of 0 tells printRecord to skip the
// statistics tables.
struct PerfRecord {
    uint32_t partNumber = 0;
    uint32_t flags = 0; // bit 0 statistics, bit 1 monitor started here
    uint32_t interval = 0;
    std::vector<PerfEntry> entries = std::vector<PerfEntry>(kEntries);
};

// First-generation parts have 128 ports. Gen2 parts have 144 when the device id is 0xC030 and 48
// otherwise. Every count is a multiple of 16, matching the loops that step through stations of 16.
uint32_t generationPorts(const Switch& sw) {
    if (!sw.gen2)
        return 128;
    return sw.deviceId == 0xC030 ? 144 : 48;
}

// The first port of each group of 16 gets a set or cleared bit 29 of 0x768, and when starting also
// 0x327 ORed into 0x3F0. Every port then gets a read-modify-write of 0xF30. The start or stop word
// goes to each group's 0x3E0 last. The first failed access returns its status, and earlier writes
// stay in place.
uint32_t monitorControl(Switch& sw, bool start) {
    cliDebug(start ? "Reset & enable monitor with infinite sampling" : "Reset & disable monitor");
    const uint32_t ports = generationPorts(sw);
    uint32_t v = 0, s;
    for (uint32_t i = 0; i < ports; ++i) {
        if (i % 16 == 0) {
            if (start) {
                if ((s = portRead(sw, i, 0x3F0, &v)) != 0 || (s = portWrite(sw, i, 0x3F0, v | 0x327)) != 0)
                    return s;
            }
            if ((s = portRead(sw, i, 0x768, &v)) != 0 ||
                (s = portWrite(sw, i, 0x768, start ? (v | (1u << 29)) : (v & ~(1u << 29)))) != 0)
                return s;
        }
        // Starting sets 0x200040 in 0xF30. Stopping clears 0x40 but sets 0x200000 as well.
        if ((s = portRead(sw, i, 0xF30, &v)) != 0 ||
            (s = portWrite(sw, i, 0xF30, start ? (v | 0x200040) : ((v & ~0x40u) | 0x200000))) != 0)
            return s;
    }
    for (uint32_t i = 0; i < ports; i += 16)
        if ((s = portWrite(sw, i, 0x3E0, start ? kMonStart : kMonStop)) != 0)
            return s;
    return 0;
}

// A port counts as PCIe when findCapability returns 0 for kCapIdPcie.
bool hasPcie(Switch& sw, uint32_t p) {
    uint32_t cap = 0;
    return findCapability(sw, p, kCapIdPcie, false, 0, &cap) == 0;
}

uint32_t initialise(Switch& sw, PerfRecord* rec) {
    uint32_t total = totalPorts(sw), maxP = maxPorts(sw), ports = generationPorts(sw), v = 0, s;
    if ((s = portRead(sw, 0, 0xB7C, &v)) != 0)
        return s;
    // Two nibbles of port 0's 0xB7C are read as decimal digits. For example, v = 0x00870000 gives
    // 8*10 + 7 = 87.
    rec->partNumber = ((v >> 20) & 0xF) * 10 + ((v >> 16) & 0xF);
    cliDebug("Switch chipID = %x numlanes=%d totalPorts=%d, maxPorts=%d", v >> 16, sw.laneCount, total, maxP);
    // Port numbers at or above total or maxP are skipped, as are 116 and 117. A port without the
    // PCIe capability jumps ahead to the next port that has it, growing total by the distance, and
    // the walk ends if none is left below maxP. A port with a nonzero maxWidth w is marked valid
    // and covers w numbers: port 0 with width 4 makes port 4 the next one examined.
    for (uint32_t o = 0; o < ports; ++o) {
        if (!(o < total && o < maxP && o != 116 && o != 117))
            continue;
        if (!hasPcie(sw, o)) {
            uint32_t n = o + 1;
            while (n < maxP && !hasPcie(sw, n))
                ++n;
            if (n >= maxP)
                break;
            total += n - o;
            o = n;
        }
        PerfEntry& e = rec->entries[o];
        uint32_t cap = 0, link = 0;
        if ((s = portRead(sw, o, 0x74, &cap)) != 0 || (s = portRead(sw, o, 0x78, &link)) != 0)
            return s;
        // From 0x74, maxSpeed is bits 0–3 and maxWidth bits 4–9. From 0x78, speed is bits 16–19
        // and width bits 20–25. figures uses only speed and width.
        e.maxSpeed = cap & 0xF;
        e.maxWidth = (cap >> 4) & 0x3F;
        e.speed = (link >> 16) & 0xF;
        e.width = (link >> 20) & 0x3F;
        uint32_t w = e.maxWidth;
        if (w != 0) {
            e.valid = 1;
            if (!isPortEnabled(sw, o))
                total += w;
            o += w - 1;
        }
    }
    // Outside base mode, the monitor counts as running only when every station's 0x3E0 reads back
    // kMonRunning. A failed read counts as not running.
    bool running = false;
    if (sw.mode != SWITCH_MODE_BASE) {
        running = true;
        for (uint32_t i = 0; i < ports; i += 16)
            if ((s = portRead(sw, i, 0x3E0, &v)) != 0 || v != kMonRunning)
                running = false;
        cliDebug("sppGetPciePortPerformance - Performance Monitor running:%d", running ? 1 : 0);
    }
    // A monitor found running is left alone, and bit 1 is cleared so stopMonitor leaves it running
    // unless in base mode. Otherwise bit 1 is set before starting, so a failed start is still
    // stopped.
    if (running) {
        rec->flags &= ~2u;
        return 0;
    }
    rec->flags |= 2u;
    return monitorControl(sw, true);
}

// Writes 0x25 to each station's 0x3F0 first. It then reads 224 dwords per station from 0x3E4: 96
// ingress words (6 per port), 96 egress words, then 16 ingress and 16 egress DLLP counts. For
// example, egress CplH of port 3 is block[96 + 18 + 4] = block[118].
uint32_t readCounters(Switch& sw, PerfRecord* rec) {
    const uint32_t ports = generationPorts(sw);
    uint32_t s;
    for (uint32_t i = 0; i < ports; i += 16)
        if ((s = portWrite(sw, i, 0x3F0, 0x25)) != 0)
            return s;
    // One buffer is reused for each station. Successive reads of the same register fill successive
    // slots.
    std::vector<uint32_t> block(224);
    for (uint32_t st = 0; st < ports / 16; ++st) {
        for (uint32_t k = 0; k < 224; ++k) {
            if ((s = portRead(sw, 16 * st, 0x3E4, &block[k])) != 0)
                return s;
            cliVerbose("currStation = %d ptrCounter idx = %d, value = %x", st, k, block[k]);
        }
        for (uint32_t q = 0; q < 16; ++q) {
            PerfEntry& e = rec->entries[16 * st + q];
            if (!e.valid)
                continue;
            for (int dir = 0; dir < 2; ++dir) {
                for (int c = 0; c < 6; ++c)
                    e.cur[dir][c] = block[96 * dir + 6 * q + c];
                e.cur[dir][DLLP] = block[192 + 16 * dir + q];
            }
            if (!sw.gen2) {
                // The first generation counts egress dwords without two per header.
                e.cur[1][PDW] += 2 * e.cur[1][PH];
                e.cur[1][NPDW] += 2 * e.cur[1][NPH];
                e.cur[1][CplW] += 2 * e.cur[1][CplH];
            }
        }
    }
    return 0;
}

// Allows for one wrap of a 32-bit counter. For example, prev 0xFFFFFFF0 and cur 0x10 give 0x20.
uint64_t delta(uint32_t cur, uint32_t prev) {
    return cur >= prev ? uint64_t(cur - prev) : uint64_t(cur) + (uint64_t(1) << 32) - prev;
}

// Returns 1 when speed is 0 or above 5, and getCounters passes that on as a failure. full is width
// × per-lane figure × T and M is full/1000. For example, width 4, speed 3 and T 1000 give M =
// 4e12/1000 = 4e9.
uint32_t figures(const PerfEntry& e, int dir, uint32_t T, uint64_t out[8]) {
    static const uint64_t perLane[] = {
        0, 250000000ull, 500000000ull, 1000000000ull, 2000000000ull, 4000000000ull};
    if (e.speed == 0 || e.speed > 5)
        return 1;
    const unsigned __int128 full = (unsigned __int128)e.width * perLane[e.speed] * T;
    const uint64_t M = uint64_t(full / 1000);
    uint64_t d[7];
    for (int c = 0; c < 7; ++c)
        d[c] = delta(e.cur[dir][c], e.prev[dir][c]);
    uint64_t ph = d[PH];
    // When posted dwords are fewer than five per posted header, the header count used is replaced
    // by PDW/6.
    if (d[PDW] < 5 * ph)
        ph = d[PDW] / 6;
    // Payload is 4 bytes per dword left after taking 5 dwords per header, or 0 when that would go
    // below zero. For example, PH 2 and PDW 30 give 4*(30 − 10) = 80.
    uint64_t write = 4 * d[PDW] < 20 * ph ? 0 : 4 * (d[PDW] - 5 * ph);
    uint64_t read = 4 * d[CplW] >= 20 * d[CplH] ? 4 * (d[CplW] - 5 * d[CplH]) : 0;
    uint64_t payload = read + write;
    uint64_t tlps = d[CplH] + ph;
    // Total bytes count 8 per DLLP plus 4 per dword of posted, non-posted and completion TLPs.
    uint64_t total = 8 * d[DLLP] + 4 * (d[PDW] + d[NPDW] + d[CplW]);
    out[TotalBytes] = total;
    // Rates scale the interval totals by 1000/T, and are 0 when T is 0.
    out[TotalRate] = T != 0 ? total * 1000 / T : 0;
    out[PayloadRead] = read;
    out[PayloadWrite] = write;
    out[PayloadTotal] = payload;
    out[PayloadAvg] = tlps != 0 ? payload / tlps : 0;
    out[PayloadRate] = T != 0 ? payload * 1000 / T : 0;
    uint64_t util = 0;
    // Utilisation is clamped at 10000 and stays 0 when M rounds to 0. For example, total 1e9 with
    // M 4e9 gives 2500, shown as 25.0%.
    if (full > 999 && M != 0) {
        unsigned __int128 u = (unsigned __int128)total * 10000 / M;
        util = u > 10000 ? 10000 : uint64_t(u);
    }
    out[LinkUtil] = util;
    return 0;
}

// Without statistics, one read fills cur and prev is left as it was. With statistics, an interval
// of 0 is refused before any read. Otherwise it reads, copies cur to prev, sleeps, reads again and
// derives both directions of every valid port. Each step stops at the first nonzero status.
uint32_t getCounters(Switch& sw, PerfRecord* rec, bool stats, uint32_t interval) {
    if (stats && interval == 0)
        return TESSEL_STATUS_INVALID_PARAMETER;
    uint32_t s = readCounters(sw, rec);
    if (s != 0 || !stats)
        return s;
    // Only valid entries are copied, because only those are filled by readCounters.
    for (PerfEntry& e : rec->entries)
        if (e.valid)
            std::memcpy(e.prev, e.cur, sizeof e.prev);
    TesselSleepMs(interval);
    if ((s = readCounters(sw, rec)) != 0)
        return s;
    for (PerfEntry& e : rec->entries) {
        if (!e.valid)
            continue;
        for (int dir = 0; dir < 2; ++dir)
            if ((s = figures(e, dir, interval, e.fig[dir])) != 0)
                return s;
    }
    return 0;
}

// Uses binary units. The part after the point is the remainder scaled by 25 and shifted, that is
// remainder*100 per unit without zero-padding. For example, 1536 gives "1.50 KiB". Values at or
// above 2^40 print in TiB.
std::string readable(uint64_t a) {
    char buf[100];
    using ull = unsigned long long;
    if (a < 1024)
        snprintf(buf, sizeof buf, "%llu B", ull(a));
    else if (a < (1ull << 20))
        snprintf(buf, sizeof buf, "%llu.%llu KiB", ull(a >> 10), ull(((a & 0x3FF) * 25) >> 8));
    else if (a < (1ull << 30))
        snprintf(buf, sizeof buf, "%llu.%llu MiB", ull(a >> 20), ull(((a & 0xFFFFF) * 25) >> 18));
    else if (a > (1ull << 40) - 1)
        snprintf(buf, sizeof buf, "%llu.%llu TiB", ull(a >> 40), ull(((a & ((1ull << 40) - 1)) * 25) >> 38));
    else
        snprintf(buf, sizeof buf, "%llu.%llu GiB", ull(a >> 30), ull(((a & 0x3FFFFFFF) * 25) >> 28));
    return buf;
}

// Prints two rows per valid port, ingress then egress, with each raw counter in hex, taken from
// prev or cur. A blank line follows each egress row.
void counterTable(const PerfRecord& rec, bool previous) {
    cliPrintLine("Port    PH              PDW         NPH         NPDW        CplH        CplW        DLLP");
    cliPrintLine(
        "-----   ------          ------      ------      ------      ------      ------     -------");
    for (uint32_t p = 0; p < kEntries; ++p) {
        const PerfEntry& e = rec.entries[p];
        if (!e.valid)
            continue;
        for (int dir = 0; dir < 2; ++dir) {
            cliPrint(dir == 0 ? "%3d Ing  " : "%3d Eg  ", p);
            const uint32_t* c = previous ? e.prev[dir] : e.cur[dir];
            for (int k = 0; k < 7; ++k)
                cliPrint("%-13X", c[k]);
            cliPrint("%s", dir == 0 ? "\n" : "\n\n");
        }
    }
}

// Prints the prev table before the cur table. Without -stat, prev keeps its initial zeros, so the
// first table shows zeros. The four statistics tables follow only when interval is nonzero.
void printRecord(const PerfRecord& rec) {
    cliPrintLine("Port: Port number in decimal,      PH  : No of Posted Headers    ");
    cliPrintLine("PDW : No of Posted DWords,         NPH : No of Non-Posted Headers");
    cliPrintLine("NPDW: Non-Posted DWords,           CplH: No of Completion Header ");
    cliPrintLine("CplW: No of Completion DWords,     DLLP: No of Data Link Layer Packets\n");
    cliPrintLine("Pre-counter:\n");
    counterTable(rec, true);
    cliPrintLine("Current counter:");
    counterTable(rec, false);
    if (rec.interval == 0)
        return;
    using ull = unsigned long long;
    // Walks the valid ports and both directions, printing each row's label and letting print fill
    // in the figures.
    auto rows = [&](auto&& print) {
        for (uint32_t p = 0; p < kEntries; ++p) {
            const PerfEntry& e = rec.entries[p];
            if (!e.valid)
                continue;
            for (int dir = 0; dir < 2; ++dir) {
                cliPrint(dir == 0 ? "%3d Ing    " : "%3d Eg     ", p);
                print(e.fig[dir]);
                cliPrint("%s", dir == 0 ? "\n" : "\n\n");
            }
        }
    };
    cliPrintLine("Statistic:");
    cliPrintLine("Port       Link Util     Total Data    Total Rate    ");
    cliPrintLine("-------    ---------     ----------    ---------     ");
    rows([](const uint64_t* f) {
        cliPrint("%-12llu  %-12llu  %-12llu  ", ull(f[LinkUtil]), ull(f[TotalBytes]), ull(f[TotalRate]));
    });
    cliPrintLine("Statistic:");
    cliPrintLine("Port       Payload       Payload        Payload        ");
    cliPrintLine("Num        Total         Rate           Avg/TLP        ");
    cliPrintLine("-------    --------      -------        ---------     ");
    rows([](const uint64_t* f) {
        cliPrint("%-12llu  %-12llu  %-12llu  ", ull(f[PayloadTotal]), ull(f[PayloadRate]),
                 ull(f[PayloadAvg]));
    });
    cliPrintLine("Statistic Friendly Display:");
    cliPrintLine("Port                Link        Total        Total");
    cliPrintLine("Num                 Util        Data         Rate ");
    cliPrintLine("---------    -----------    ---------    ---------");
    rows([](const uint64_t* f) {
        // The whole percent comes from LinkUtil/100, and the digits after the point from
        // LinkUtil%100 with no zero-padding.
        cliPrint("%9llu.%llu%%  ", ull(f[LinkUtil] / 100), ull(f[LinkUtil] % 100));
        cliPrint("%10s  ", readable(f[TotalBytes]).c_str());
        cliPrint("%10s/S  ", readable(f[TotalRate]).c_str());
    });
    cliPrintLine("Statistic Friendly Display:");
    cliPrintLine("Port            Payload        Payload      Payload");
    cliPrintLine("Num             Total          Rate         Avg/TLP");
    cliPrintLine("--------   ------------  -------------  -----------");
    rows([](const uint64_t* f) {
        cliPrint("%10s  ", readable(f[PayloadTotal]).c_str());
        cliPrint("%10s/S  ", readable(f[PayloadRate]).c_str());
        cliPrint("%10s  ", readable(f[PayloadAvg]).c_str());
    });
}

// Stops the monitor when this command started it (or in base mode).
void stopMonitor(Switch& sw, const PerfRecord& rec) {
    // Stops when bit 1 says initialise tried to start the monitor, or when the switch is in base
    // mode whatever the flags say.
    bool stop = (rec.flags & 2u) != 0 || sw.mode == SWITCH_MODE_BASE;
    cliDebug(" sppGetPciePortPerformance - DoPerfMonitorStop:%d", stop ? 1 : 0);
    if (stop) {
        CliCleanupScope cleanup; // runs whole after a stop signal too
        monitorControl(sw, false);
        cliNoteDeviceState("the performance monitor was stopped");
    }
}

} // namespace

// Each option takes a decimal 32-bit value. -loop and -delay are required and -stat is optional.
const CommandOption kPerfOptions[] = {
    {"-loop", OPT_DEC32, "number of samples to take"},
    {"-delay", OPT_DEC32, "time before the first read, in milliseconds"},
    {"-stat", OPT_DEC32, "statistic time interval, in milliseconds"},
    {nullptr, 0, nullptr},
};

// The order is: selected switch, at least one argument, option parse, check-only return, then
// -loop and -delay required. After that it takes the device lock, runs initialise, and loops
// through sleep, interrupt check, read and print. Every exit after initialise goes through
// stopMonitor.
int perfExecute(ArgWord argWord, char** words) {
    Switch sw;
    if (!selectedSwitch(&sw)) {
        cliError("Select valid device. Device is not selected.");
        return 1;
    }
    if (argWordCount(argWord) < 2) {
        cliError("Invalid command syntax or unknown argument(s) specified.");
        cliError("Use 'help perf' to display the detailed help menu.");
        return 1;
    }
    OptionValues v(kPerfOptions);
    if (v.parse(argWord, words) != CLI_OK)
        return 1;
    const bool seenLoop = v.seen("-loop"), seenDelay = v.seen("-delay"), seenStat = v.seen("-stat");
    const uint32_t loops = v.u32("-loop"), delay = v.u32("-delay"), stat = v.u32("-stat");
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    // -loop 0 is accepted: the monitor is started if needed and then stopped, with nothing
    // printed.
    if (!seenLoop || !seenDelay) {
        cliError("Invalid command. Must specify number of loops and time delay");
        cliError("Use 'help perf' to display the detailed help menu.");
        return 1;
    }
    // The monitor is one per station: one run at a time.
    CliDeviceLock lock;
    // A lock failure or a pending stop signal returns before any register is touched.
    if (!lock.acquire(cliSelectedDevice()) || cliInterrupted() != 0)
        return 1;
    PerfRecord rec;
    uint32_t s = initialise(sw, &rec);
    // stopMonitor runs even when initialise fails. It acts only if bit 1 was set or the switch is
    // in base mode.
    if (s != 0) {
        stopMonitor(sw, rec);
        cliError("Port performance failed");
        return 1;
    }
    for (uint32_t i = 0; i < loops; ++i) {
        TesselSleepMs(delay);
        // A stop signal ends the sampling; the monitor is stopped.
        if (cliInterrupted() != 0) {
            stopMonitor(sw, rec);
            return 1;
        }
        // The interval is set on each pass so that printRecord prints statistics exactly when
        // getCounters computed them.
        rec.interval = seenStat ? stat : 0;
        s = getCounters(sw, &rec, seenStat != 0, stat);
        if (s != 0) {
            stopMonitor(sw, rec);
            cliError("Port performance failed STATUS 0x%x", s);
            return 1;
        }
        printRecord(rec);
    }
    stopMonitor(sw, rec);
    return 0;
}

// Prints the perf syntax and option lines, and always returns 0.
int perfHelp() {
    cliPrintLine("This command is used display the Orrin port performance.");
    cliPrintLine("%4s %s", " ",
                 "perf -loop <loops count> -delay <first read time delay> [-stat <stat time interval>]");
    cliPrintLine("%8s %s", " ", "-loop      : Number of test loops");
    cliPrintLine("%8s %s", " ", "-delay     : Time delay for first read in millisec");
    cliPrintLine("%8s %s", " ", "-stat      : Statistic time interval in millisec");
    return 0;
}

} // namespace port
