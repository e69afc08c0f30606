// The lab's switch flash: SPI controllers, NOR parts and read windows (see
// switch_flash.h).
#include "lab/models/switch_flash.h"

#include "lab/images.h"
#include "lab/models/switch.h"
#include "lab/models/switch_firmware.h"
#include "lab/state.h"
#include "tessel/bytes.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace lab::flash {

namespace {

using json = nlohmann::ordered_json;

// Both constants are 64-bit, so products such as 256 * MiB, and sizes compared or shifted against
// them in protectedRange, never wrap in 32-bit arithmetic.
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;

// Status polls a busy part answers "busy" with under instant timing.
constexpr unsigned kInstantPolls = 1;

} // namespace

// The table is a function-local static, built on the first call and shared afterwards.
// parseFlashSpecs matches a "part" string, read as a number, against each entry's jedec field.
// receive() then answers the 0x9F id read with that same value, most significant byte first.
const std::vector<PartInfo>& knownParts() {
    // Typical times from the parts' datasheets (page program, 64/256 KiB
    // block erase, chip erase, status-register write).
    static const std::vector<PartInfo> parts = {
        {0x0102204D, 64 * MiB, 512, 256 * KiB, false, 340, 520000, 103000, 140000,
         "Spansion 512 Mbit, 256 KiB sectors"},
        {0x0102194D, 32 * MiB, 256, 256 * KiB, false, 250, 520000, 103000, 140000,
         "Spansion 256 Mbit, 256 KiB sectors"},
        {0x0120184D, 16 * MiB, 256, 256 * KiB, false, 250, 520000, 33000, 140000,
         "Spansion 128 Mbit, 256 KiB sectors"},
        {0x9D70189D, 16 * MiB, 256, 64 * KiB, false, 200, 150000, 45000, 2000, "ISSI 128 Mbit"},
        {0x9D70199D, 32 * MiB, 256, 64 * KiB, false, 200, 150000, 90000, 2000, "ISSI 256 Mbit"},
        {0xEF601900, 32 * MiB, 256, 64 * KiB, false, 400, 150000, 80000, 10000, "Winbond 256 Mbit"},
        {0xEF601800, 16 * MiB, 256, 64 * KiB, false, 400, 150000, 40000, 10000, "Winbond 128 Mbit"},
    };
    // The reference stays valid for the whole program because the vector is static.
    return parts;
}

// Builds a 256-byte SFDP image filled with 0xFF: the header at offset 0, one or two parameter
// headers from offset 8, and the basic table at 0x40. receive() serves opcode 0x5A from this
// buffer, so every byte not written here reads as 0xFF.
std::vector<uint8_t> buildSfdp(const SfdpVariant& v, uint64_t size) {
    std::vector<uint8_t> s(0x100, 0xFF);
    // SFDP header: signature, revision 1.6, NPH, access protocol.
    const char* sig = v.goodSignature ? "SFDP" : "SFDQ";
    std::memcpy(s.data(), sig, 4);
    s[4] = 6;
    s[5] = 1;
    // The count byte is headers minus one. parseFlashSpecs turns 0 into 1 and caps headers at 2,
    // so this byte is 0 or 1.
    s[6] = uint8_t(v.headers - 1);
    s[7] = 0xFF;
    // The header area ends at offset 24 at most, so the basic table at 0x40 never overlaps it.
    const uint32_t bfpt = 0x40;
    unsigned h = 8;
    // With two headers, the vendor header takes offset 8 and the basic header moves to 16, which
    // is the order the count byte promises.
    if (v.headers > 1) {
        // A vendor parameter header (4-byte address instruction table) first.
        uint8_t vendor[8] = {0x84, 0x00, 0x01, 0x02, 0x80, 0x00, 0x00, 0xFF};
        std::memcpy(s.data() + h, vendor, 8);
        h += 8;
    }
    // The fourth byte carries the basic table's length in dwords, and the fifth carries its
    // offset, 0x40.
    uint8_t basic[8] = {0x00, 0x06, 0x01, uint8_t(v.bfptDwords), uint8_t(bfpt), 0x00, 0x00, 0xFF};
    std::memcpy(s.data() + h, basic, 8);
    // Basic flash parameter table.
    uint8_t* t = s.data() + bfpt;
    // The 16 dwords are first set to 0xFF and then the table's own dwords are zeroed, so fields
    // left unwritten below read as 0 inside the table and as 0xFF beyond it.
    std::memset(t, 0xFF, 4 * 16);
    for (unsigned i = 0; i < v.bfptDwords; ++i)
        bytes::putLe32(t + 4 * i, 0);
    // This is written whatever the table length, because parseFlashSpecs raises bfpt-dwords to at
    // least 2, which keeps dwords 0 and 1 inside the table.
    bytes::putLe32(t + 0, 0xFFF320E5);
    uint32_t density = v.density;
    // A density of 0 means "derive it from the size", as bits minus one. For 16 MiB that is 2^27 -
    // 1 = 0x07FFFFFF. At the 256 MiB maximum, 0x7FFFFFFF still fits in 32 bits.
    if (density == 0)
        density = uint32_t(size * 8 - 1);
    bytes::putLe32(t + 4, density);
    // The erase-type dwords, at offsets 28 and 32, exist only in tables of 9 dwords or more. With
    // eraseD8N = 16, the second one becomes 0xD810, which lists opcode 0xD8 with a 2^16 = 64 KiB
    // unit. A value of 0 leaves that type unlisted.
    if (v.bfptDwords >= 9) {
        // Erase types 1 and 2 (4 KiB 0x20, 32 KiB 0x52), 3 (0xD8 when listed).
        bytes::putLe32(t + 28, 0x520F200C);
        bytes::putLe32(t + 32, v.eraseD8N != 0 ? (0xD800u | v.eraseD8N) : 0);
    }
    // The page size exponent goes in bits 7..4. For example, pageN 8 gives 0x81, which announces
    // 256-byte pages.
    if (v.bfptDwords >= 11)
        bytes::putLe32(t + 40, uint32_t(v.pageN & 0xF) << 4 | 0x1);
    // A part whose table is shorter keeps 0xFF after it.
    for (unsigned i = v.bfptDwords; i < 16; ++i)
        bytes::putLe32(t + 4 * i, 0xFFFFFFFF);
    return s;
}

// --------------------------------------------------------------------------
// lab.json
// --------------------------------------------------------------------------

namespace {

// An absent key succeeds and leaves *out untouched, so every caller loads its default into v
// first. On a bad value, the error names field.key and the allowed range.
bool num(const json& obj, const char* key, uint64_t max, uint64_t* out, const std::string& field,
         std::string* error) {
    auto it = obj.find(key);
    if (it == obj.end())
        return true;
    if (!readNumber(*it, max, out)) {
        *error = "field '" + field + "." + key + "': must be a number from 0 to " + std::to_string(max);
        return false;
    }
    return true;
}

// These are the faults that act on a single part and take its chip select as their first argument.
// chipFaultName, faultsFor and validateFlashFaults all read this list.
const char* const kChipFaults[] = {"flash-bp",
                                   "flash-bp-locked",
                                   "flash-wip-stuck",
                                   "flash-no-part",
                                   "flash-program-fail",
                                   "flash-stuck-bits",
                                   "flash-read-glitch",
                                   "flash-erase-fail",
                                   "flash-wel-dropped",
                                   "flash-power-cut",
                                   "flash-window-flip",
                                   "flash-power-cut-read",
                                   "flash-slow-chip-erase"};

bool chipFaultName(const std::string& n) {
    for (const char* f : kChipFaults)
        if (n == f)
            return true;
    return false;
}

// Builds one part's faults from every chip fault whose first argument parses, base 0, to this chip
// select. Entries without arguments are skipped. When a fault appears twice, flags stay set and
// the later entry's numbers win.
ChipFaults faultsFor(const DeviceSpec& d, unsigned cs) {
    ChipFaults f;
    for (const FaultSpec& s : d.faults) {
        if (!chipFaultName(s.name) || s.args.empty())
            continue;
        if (std::strtoul(s.args[0].c_str(), nullptr, 0) != cs)
            continue;
        // Both protection faults share the status and config values. The constructor ORs them into
        // sr1_, masked to bits 6..2, and into sr2_ as given.
        if (s.name == "flash-bp" || s.name == "flash-bp-locked") {
            (s.name == "flash-bp" ? f.bpSet : f.bpLocked) = true;
            if (s.args.size() > 1)
                f.bpStatus = uint8_t(std::strtoul(s.args[1].c_str(), nullptr, 0));
            if (s.args.size() > 2)
                f.bpConfig = uint8_t(std::strtoul(s.args[2].c_str(), nullptr, 0));
        } else if (s.name == "flash-slow-chip-erase")
            f.slowChipEraseMs = s.args.size() > 1 ? std::strtoull(s.args[1].c_str(), nullptr, 0) : 1000000;
        else if (s.name == "flash-wip-stuck")
            f.wipStuck = true;
        else if (s.name == "flash-no-part")
            f.noPart = true;
        else if (s.name == "flash-program-fail")
            f.programPerr = true;
        else if (s.name == "flash-stuck-bits")
            f.stuckBits = true;
        else if (s.name == "flash-read-glitch")
            f.readGlitch = true;
        else if (s.name == "flash-erase-fail")
            f.eraseFail = true;
        else if (s.name == "flash-wel-dropped")
            f.welDropped = true;
        else if (s.name == "flash-power-cut")
            f.powerCutAfter = s.args.size() > 1 ? std::strtoull(s.args[1].c_str(), nullptr, 0) : 1;
        else if (s.name == "flash-window-flip") {
            // The flip position is a byte offset. windowRead32 matches its aligned word and flips
            // bit 0 of the byte at offset & 3.
            f.windowFlip = true;
            f.windowFlipAt = s.args.size() > 1 ? std::strtoull(s.args[1].c_str(), nullptr, 0) : 0;
        } else if (s.name == "flash-power-cut-read") {
            // The offset defaults to 0 and the count to 1, so without arguments the first window
            // read of word 0 kills the process.
            f.windowCutAt = s.args.size() > 1 ? std::strtoull(s.args[1].c_str(), nullptr, 0) : 0;
            f.windowCutCount = s.args.size() > 2 ? std::strtoull(s.args[2].c_str(), nullptr, 0) : 1;
        }
    }
    return f;
}

} // namespace

// Checks arguments entry by entry and stops at the first bad one, with an error that names its
// index. Fault names that are neither spi-busy-reads nor in kChipFaults pass untouched.
bool validateFlashFaults(const DeviceSpec& d, std::string* error) {
    for (size_t i = 0; i < d.faults.size(); ++i) {
        const FaultSpec& f = d.faults[i];
        uint64_t reads = 0;
        // spi-busy-reads takes exactly one argument, the number of command-register reads that
        // still show the start bit after a cycle.
        if (f.name == "spi-busy-reads" &&
            (f.args.size() != 1 || !readNumber(json(f.args[0]), 100000, &reads))) {
            *error = "field 'faults[" + std::to_string(i) +
                     "].args': fault 'spi-busy-reads' takes the count of busy reads, 0 to 100000";
            return false;
        }
        if (!chipFaultName(f.name))
            continue;
        // The f.args.empty() test comes first in the condition below, so end is only examined once
        // strtoul has set it.
        char* end = nullptr;
        unsigned long cs = f.args.empty() ? 99 : std::strtoul(f.args[0].c_str(), &end, 0);
        // end at the start of the string means no digits were parsed, and a non-NUL *end means
        // trailing text. So "2" and "0x2" pass, while "2x" and "" fail.
        if (f.args.empty() || end == f.args[0].c_str() || *end != 0 || cs >= kMaxChipSelects) {
            *error = "field 'faults[" + std::to_string(i) + "].args': fault '" + f.name +
                     "' takes the chip select 0..4 first";
            return false;
        }
        // Register values of the protection faults, and the chip erase's time.
        const uint64_t max = f.name == "flash-slow-chip-erase" ? 3600000000ull : 0xFF;
        const bool numbers =
            f.name == "flash-bp" || f.name == "flash-bp-locked" || f.name == "flash-slow-chip-erase";
        for (size_t k = 1; numbers && k < f.args.size(); ++k) {
            uint64_t v = 0;
            if (!readNumber(json(f.args[k]), max, &v)) {
                *error = "field 'faults[" + std::to_string(i) + "].args': fault '" + f.name +
                         "' takes numbers from 0 to " + std::to_string(max) +
                         " after the chip select (got '" + f.args[k] + "')";
                return false;
            }
        }
    }
    return true;
}

// Fills *out from the device's optional "flash" array. An absent key yields an empty list and
// success. out is cleared first, so a failure leaves the entries parsed before the bad one in it.
bool parseFlashSpecs(const DeviceSpec& d, std::vector<ChipSpec>* out, std::string* error) {
    out->clear();
    auto it = d.raw.find("flash");
    if (it == d.raw.end())
        return true;
    if (!it->is_array()) {
        *error = "field 'flash': must be an array";
        return false;
    }
    for (size_t i = 0; i < it->size(); ++i) {
        const json& e = (*it)[i];
        std::string f = "flash[" + std::to_string(i) + "]";
        if (!e.is_object()) {
            *error = "field '" + f + "': must be an object";
            return false;
        }
        ChipSpec c;
        uint64_t v = 0;
        // error must be empty on entry. When "cs" is absent, num is never called and the "missing"
        // message is written. When num fails, its own range message is kept.
        if (!e.contains("cs") || !num(e, "cs", kMaxChipSelects - 1, &v, f, error)) {
            if (error->empty())
                *error = "field '" + f + ".cs': missing";
            return false;
        }
        c.cs = unsigned(v);
        // Each chip select may carry one part only; each later entry is checked against all
        // earlier ones.
        for (const ChipSpec& other : *out)
            if (other.cs == c.cs) {
                *error = "field '" + f + ".cs': another part is on the same chip select";
                return false;
            }
        std::string part = e.contains("part") && e["part"].is_string() ? e["part"].get<std::string>() : "";
        // The two generic kinds start from built-in defaults: 16 MiB with an SFDP table, or 8 MiB
        // without one. A 64 KiB erase unit applies to both. "id", "size" and "sfdp" may override
        // these defaults.
        if (part == "sfdp" || part == "plain") {
            bool sfdp = part == "sfdp";
            c.part.jedec = sfdp ? 0xC8401800 : 0xC8401700;
            c.part.size = sfdp ? 16 * MiB : 8 * MiB;
            c.part.page = 256;
            c.part.eraseUnit = 64 * KiB;
            c.part.sfdp = sfdp;
            c.part.name = sfdp ? "unknown part with SFDP" : "unknown part without SFDP";
            v = c.part.jedec;
            if (!num(e, "id", 0xFFFFFFFF, &v, f, error))
                return false;
            c.part.jedec = uint32_t(v);
            v = c.part.size;
            if (!num(e, "size", 256 * MiB, &v, f, error))
                return false;
            // v & (v - 1) is zero only for powers of two. For example, 96 KiB gives 0x18000 &
            // 0x17FFF = 0x10000 and is rejected. A size of 0 passes that test but fails the 64 KiB
            // minimum.
            if (v < 64 * KiB || (v & (v - 1)) != 0) {
                *error = "field '" + f + ".size': must be a power of two from 64 KiB to 256 MiB";
                return false;
            }
            c.part.size = v;
            // The sfdp object is read for "plain" parts too. Since c.part.sfdp stays false for
            // them, no table is built, but erase-d8-n still changes their erase unit.
            if (auto s = e.find("sfdp"); s != e.end()) {
                if (!s->is_object()) {
                    *error = "field '" + f + ".sfdp': must be an object";
                    return false;
                }
                if (s->contains("signature"))
                    c.sfdp.goodSignature = (*s)["signature"] == "good";
                v = c.sfdp.headers;
                if (!num(*s, "headers", 2, &v, f + ".sfdp", error))
                    return false;
                // A header count of 0 is treated as 1, because the basic header is always written.
                c.sfdp.headers = v == 0 ? 1 : unsigned(v);
                v = c.sfdp.bfptDwords;
                if (!num(*s, "bfpt-dwords", 16, &v, f + ".sfdp", error))
                    return false;
                // Tables shorter than 2 dwords are raised to 2, so the density dword always
                // exists.
                c.sfdp.bfptDwords = v < 2 ? 2 : unsigned(v);
                // The density defaults to 0, which tells buildSfdp to derive it from the size.
                v = 0;
                if (!num(*s, "density", 0xFFFFFFFF, &v, f + ".sfdp", error))
                    return false;
                c.sfdp.density = uint32_t(v);
                v = c.sfdp.pageN;
                if (!num(*s, "page-n", 15, &v, f + ".sfdp", error))
                    return false;
                c.sfdp.pageN = unsigned(v);
                v = c.sfdp.eraseD8N;
                if (!num(*s, "erase-d8-n", 31, &v, f + ".sfdp", error))
                    return false;
                c.sfdp.eraseD8N = unsigned(v);
                // Only exponents 12..20 (4 KiB to 1 MiB) replace the erase unit. For example, 18
                // gives 256 KiB for 0xD8/0xDC erases, while other values keep 64 KiB. execute()
                // aligns erases with a mask, so the unit must stay a power of two.
                if (c.sfdp.eraseD8N >= 12 && c.sfdp.eraseD8N <= 20)
                    c.part.eraseUnit = uint32_t(1) << c.sfdp.eraseD8N;
            }
        } else {
            uint64_t id = 0;
            bool found = false;
            // The string is read as a number, for example "0xEF601800", and looked up by JEDEC id.
            if (readNumber(json(part), 0xFFFFFFFF, &id))
                for (const PartInfo& p : knownParts())
                    if (p.jedec == id) {
                        c.part = p;
                        found = true;
                    }
            if (!found) {
                *error = "field '" + f +
                         ".part': must be a JEDEC id of the table of known parts, \"sfdp\" or "
                         "\"plain\" (got '" +
                         part + "')";
                return false;
            }
        }
        // "factory-table1-corrupt" sets both flags. factoryOf applies either one only to chip
        // select 0.
        if (auto s = e.find("contents"); s != e.end()) {
            if (*s != "erased" && *s != "factory" && *s != "factory-table1-corrupt") {
                *error = "field '" + f +
                         ".contents': must be \"erased\", \"factory\" or \"factory-table1-corrupt\"";
                return false;
            }
            c.factory = *s != "erased";
            c.corruptTable1 = *s == "factory-table1-corrupt";
        }
        out->push_back(c);
    }
    return true;
}

std::string flashFilePath(const std::string& stateDir, unsigned cs) {
    return stateDir + "/" + flashFileName(cs);
}
// FlashUnit::log appends controller register writes to this file, and initFlashState empties it.
std::string controllerLogPath(const std::string& stateDir) {
    return stateDir + "/spi-controller-writes";
}

// --------------------------------------------------------------------------
// Flash files
// --------------------------------------------------------------------------

namespace {

// The closure captures the ChipSpec by value, so it outlives the caller's vector. Only chip select
// 0 gets the factory layout; other parts keep the erased fill. The 196-byte overwrite at offset 4
// runs only when 200 bytes exist, and writes a fixed pattern that changes from byte to byte.
MemoryFactory factoryOf(const ChipSpec& c, bool orrin2) {
    return [c, orrin2](uint8_t* data, uint64_t size) {
        if (c.factory && c.cs == 0)
            images::layFactoryCs0(data, size, orrin2);
        // Copy 1's table (at +4) overwritten: an entry count no table has,
        // entries pointing nowhere.
        if (c.corruptTable1 && c.cs == 0 && size >= 4 + 196)
            for (uint32_t i = 0; i < 196; ++i)
                data[4 + i] = uint8_t(0xA5 ^ (i * 7));
    };
}

bool orrin2Of(const DeviceSpec& d) {
    SwitchSpec s;
    std::string ignored;
    // A device whose switch spec fails to parse counts as not orrin2; the error is discarded. For
    // example, an id of 0xC032 masks to 0xC030 and matches, while 0xC042 masks to 0xC040 and does
    // not.
    return parseSwitchSpec(d, &s, &ignored) && (s.deviceId & 0xC0F0) == 0xC030;
}

// Truncates a file in place (processes that have it open keep the same file).
void emptyFile(const std::string& path) {
    // Without O_CREAT, a missing file stays missing. A failed open is ignored.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

} // namespace

// Rewrites every configured part's file at its size, with erased fill and factory contents. It
// then empties the controller log and the firmware agent's file, which clears registersSaved so
// the agent's registers start again from their power-on values. The first failure stops the
// function, and files reset before it stay reset.
bool initFlashState(const DeviceSpec& d, const std::string& stateDir, std::string* error) {
    std::vector<ChipSpec> chips;
    if (!parseFlashSpecs(d, &chips, error))
        return false;
    const bool orrin2 = orrin2Of(d);
    for (const ChipSpec& c : chips)
        if (!DeviceMemory::reset(flashFilePath(stateDir, c.cs), c.part.size, kErasedFlash,
                                 factoryOf(c, orrin2), error))
            return false;
    emptyFile(controllerLogPath(stateDir));
    emptyFile(stateDir + "/firmware-agent");
    return true;
}

// --------------------------------------------------------------------------
// NOR part
// --------------------------------------------------------------------------

NorChip::NorChip(const ChipSpec& spec, std::span<uint8_t> memory, ChipFaults faults, Timing timing,
                 tessel::platform::Clock* clock, Counters* counters)
    : spec_(spec), mem_(memory), faults_(faults), timing_(timing), clock_(clock), counters_(counters) {
    // The SFDP image is built once per part, from its variant and size.
    if (spec_.part.sfdp)
        sfdp_ = buildSfdp(spec_.sfdp, spec_.part.size);
    // The status value is masked to 0x7C, so the stored sr1_ never holds WIP or WEL; status1()
    // computes those two bits.
    if (faults_.bpSet || faults_.bpLocked) {
        sr1_ |= faults_.bpStatus & 0x7C;
        sr2_ |= faults_.bpConfig;
    }
    // The lock sets bit 7 and holds WP# low, so execute() refuses every later status-register
    // write.
    if (faults_.bpLocked) {
        sr1_ |= 0x80; // SRWD / SRP0
        wpLow_ = true;
    }
}

// The part is busy while the wip fault holds it, while an error is latched (only a busy 0x30 on a
// kSpansion part clears the latch), while instant polls remain, or until the datasheet deadline
// passes on the lab's clock.
bool NorChip::busy() {
    if (stuckBusy_ || errorLatched_)
        return true;
    if (busyPolls_ > 0)
        return true;
    return busyUntilNs_ != 0 && clock_ != nullptr && clock_->nowNs() < busyUntilNs_;
}

// For example, a 340 µs page program under datasheet timing sets a deadline of now + 340000 ns.
// The wip fault sets stuckBusy_, which makes busy() true from then on for this object.
void NorChip::startBusy(uint64_t microseconds) {
    // Instant timing: the part answers "busy" to a few status reads.
    // Datasheet timing: busy for the part's typical time on the lab's clock.
    if (timing_ == Timing::Datasheet && clock_ != nullptr)
        busyUntilNs_ = clock_->nowNs() + microseconds * 1000;
    else
        busyPolls_ = kInstantPolls;
    if (faults_.wipStuck)
        stuckBusy_ = true;
}

// These opcodes always carry a 4-byte address. All others follow the mode set by 0xB7 and cleared
// by 0xE9.
unsigned NorChip::addressBytes(uint8_t op) const {
    switch (op) {
    case 0x13:
    case 0x12:
    case 0x34:
    case 0xDC:
    case 0x21:
    case 0x0C:
        return 4;
    default:
        return fourByteMode_ ? 4 : 3;
    }
}

// Writes the protected range as [*lo, *hi); lo == hi means nothing is protected.
void NorChip::protectedRange(uint64_t* lo, uint64_t* hi) const {
    // Block protection as the parts' datasheets define it: BP bits select a
    // power-of-two part of the array at the top (or, with the top/bottom bit,
    // at the bottom); the largest BP value protects everything.
    const uint64_t size = mem_.size();
    uint64_t length = 0;
    bool bottom = false;
    bool complement = false;
    auto doubling = [&](unsigned bp, uint64_t first) {
        // first << (bp - 1), everything once that reaches the size
        if (bp == 0)
            return uint64_t(0);
        // The guard keeps the shift below 64 bits. For example, a 16 MiB part with first = size /
        // 64 = 256 KiB and bp = 3 gives 1 MiB, capped at the size.
        const uint64_t l = bp - 1 >= 40 ? size : first << (bp - 1);
        return l >= size ? size : l;
    };
    switch (manufacturer()) {
    case kSpansion: {
        // S25FL-S: BP2..0 in SR1 bits 4..2, 1/64 of the array doubling up to
        // all at 7; CR1 bit 5 (TBPROT) moves the range to the bottom.
        const unsigned bp = (sr1_ >> 2) & 7;
        // On a 64 MiB part, bp 1 protects 1 MiB, bp 6 protects 32 MiB, and bp 7 protects all of
        // it.
        length = bp == 7 ? size : doubling(bp, size / 64);
        bottom = (sr2_ & 0x20) != 0;
        break;
    }
    case kWinbond:
        if (size <= 16 * MiB) {
            // W25Q128: BP2..0 bits 4..2, TB bit 5, SEC bit 6 (4 KiB sectors up
            // to 32 KiB instead of 1/64 of the array), CMP in SR2 bit 6.
            const unsigned bp = (sr1_ >> 2) & 7;
            // With SEC set, bp 2 protects 8 KiB and bp 4 protects 32 KiB. bp 5 would give 64 KiB
            // but is capped at 32 KiB.
            if (bp == 7)
                length = size;
            else if ((sr1_ & 0x40) != 0)
                length = std::min<uint64_t>(doubling(bp, 4 * KiB), 32 * KiB);
            else
                length = doubling(bp, size / 64);
            bottom = (sr1_ & 0x20) != 0;
        } else {
            // W25Q256: BP3..0 bits 5..2 in 64 KiB blocks doubling, TB bit 6.
            length = doubling((sr1_ >> 2) & 0xF, 64 * KiB);
            bottom = (sr1_ & 0x40) != 0;
        }
        complement = (sr2_ & 0x40) != 0;
        break;
    case kMicron:
        // BP3 in bit 6, TB in bit 5; 64 KiB blocks doubling.
        length = doubling(((sr1_ >> 2) & 7) | ((sr1_ >> 3) & 8), 64 * KiB);
        bottom = (sr1_ & 0x20) != 0;
        break;
    default:
        // ISSI IS25WP and the like: BP3..0 in bits 5..2, 64 KiB blocks
        // doubling, protected from the top.
        length = doubling((sr1_ >> 2) & 0xF, 64 * KiB);
        break;
    }
    // Without the bottom bit, the range ends at the top of the array: [size - length, size).
    if (bottom) {
        *lo = 0;
        *hi = length;
    } else {
        *lo = size - length;
        *hi = size;
    }
    // CMP inverts the range. For example, the top 1 MiB of a 16 MiB part becomes [0, 15 MiB).
    if (complement && length != 0 && length != size) {
        if (bottom) {
            *lo = length;
            *hi = size;
        } else {
            *lo = 0;
            *hi = size - length;
        }
    } else if (complement) {
        // CMP with nothing protected protects everything, and the other way round
        *lo = 0;
        *hi = length == 0 ? size : 0;
    }
}

// An empty range never overlaps. The test is half-open on both sides.
bool NorChip::overlapsProtected(uint64_t address, uint64_t length) const {
    uint64_t lo = 0, hi = 0;
    protectedRange(&lo, &hi);
    return lo < hi && address < hi && address + length > lo;
}

// Bits 7..2 come from the stored register, while WIP and WEL are computed on every read. On
// kSpansion parts the latched error bits 6 and 5 show up here.
uint8_t NorChip::status1() {
    uint8_t s = sr1_ & 0xFC;
    if (busy())
        s |= 0x01;
    if (wel_)
        s |= 0x02;
    return s;
}

// The first byte after release() starts a new transaction. The quad test runs before the byte is
// stored. For 0x32 with a 3-byte address, the first data byte arrives when tx_ holds 4 bytes, and
// any data byte sent with ioMode other than 2 marks the transfer.
void NorChip::transmit(uint8_t byte, unsigned ioMode) {
    if (!selected_) {
        selected_ = true;
        tx_.clear();
        rxIndex_ = 0;
        dataNotQuad_ = false;
    }
    if (!tx_.empty()) {
        uint8_t op = tx_[0];
        if ((op == 0x32 || op == 0x34) && tx_.size() >= 1 + addressBytes(op) && ioMode != 2)
            dataNotQuad_ = true;
    }
    tx_.push_back(byte);
}

// k counts the bytes read within this selection. A read with no opcode sent, or from an absent
// part, gives 0xFF.
uint8_t NorChip::receive() {
    if (!selected_) {
        selected_ = true;
        tx_.clear();
        rxIndex_ = 0;
    }
    if (faults_.noPart)
        return 0xFF;
    uint8_t out = 0xFF;
    uint8_t op = tx_.empty() ? 0 : tx_[0];
    uint64_t k = rxIndex_++;
    switch (op) {
    case 0x9F: {
        // For example, id 0xEF601800 reads as EF, 60, 18, 00, and any further byte reads as 0xFF.
        if (k < 4)
            out = uint8_t(spec_.part.jedec >> (24 - 8 * k));
        break;
    }
    // Each status read uses up one instant poll. With kInstantPolls = 1, the first read after a
    // program shows WIP set and the next shows it clear.
    case 0x05:
        out = status1();
        if (busyPolls_ > 0)
            --busyPolls_;
        break;
    case 0x35:
        out = sr2_;
        break;
    case 0x15:
        out = sr3_;
        break;
    case 0x03:
    case 0x13: {
        unsigned n = addressBytes(op);
        // A busy part, or an incomplete address, reads as 0xFF. Reads past the end wrap to offset
        // 0.
        if (busy() || tx_.size() < 1 + n)
            break;
        uint64_t a = 0;
        for (unsigned i = 0; i < n; ++i)
            a = a << 8 | tx_[1 + i];
        out = mem_[(a + k) % mem_.size()];
        // The glitch flips bit 0 of the first byte of one read after a program, and only once per
        // object, because glitchUsed_ is set here.
        if (glitchArmed_ && k == 0) {
            out ^= 0x01;
            glitchArmed_ = false;
            glitchUsed_ = true;
        }
        break;
    }
    case 0x5A: {
        // An SFDP read needs the opcode, 3 address bytes and one dummy byte. Bytes beyond the
        // table, or reads from a part without one, give 0xFF.
        if (tx_.size() < 5 || sfdp_.empty())
            break;
        uint64_t a = uint64_t(tx_[1]) << 16 | uint64_t(tx_[2]) << 8 | tx_[3];
        if (a + k < sfdp_.size())
            out = sfdp_[a + k];
        break;
    }
    default:
        break;
    }
    return out;
}

// Commands take effect only here, when chip select is released, and only if some byte was sent. A
// missing part executes nothing.
void NorChip::release() {
    if (selected_ && !tx_.empty() && !faults_.noPart)
        execute();
    selected_ = false;
    tx_.clear();
    rxIndex_ = 0;
}

// Status register 2 keeps only the bits in 0x7B. On kSpansion parts, bits 6 and 5 (the latched
// errors) survive a status write, so only 0x30 clears them.
void NorChip::writeStatus(const std::vector<uint8_t>& d, bool second) {
    if (d.empty())
        return;
    if (second) { // Winbond 0x31: status register 2
        sr2_ = d[0] & 0x7B;
        return;
    }
    if (manufacturer() == kSpansion) {
        sr1_ = uint8_t((d[0] & 0x9C) | (sr1_ & 0x60));
        if (d.size() >= 2)
            sr2_ = d[1];
    } else {
        sr1_ = d[0] & 0xFC;
        if (manufacturer() == kWinbond && d.size() >= 2)
            sr2_ = d[1] & 0x7B;
    }
}

// Counts every program or erase attempt, refused ones included. With powerCutAfter N, the Nth
// attempt kills the process after stdio buffers are flushed.
void NorChip::operationDone() {
    ++operations_;
    if (faults_.powerCutAfter != 0 && operations_ >= faults_.powerCutAfter) {
        // The part keeps what is done so far (the file is mapped shared);
        // the host loses power.
        std::fflush(nullptr);
        ::kill(::getpid(), SIGKILL);
    }
}

void NorChip::execute() {
    const uint8_t op = tx_[0];
    const bool spansion = manufacturer() == kSpansion;
    // A busy part drops every command, even write enable. 0x30 clears a latched error but not
    // stuckBusy_ or a pending deadline.
    if (busy()) {
        if (op == 0x30 && spansion) {
            sr1_ &= uint8_t(~0x60);
            errorLatched_ = false;
        }
        return; // a busy part ignores everything else
    }
    auto address = [&](unsigned n, uint64_t* a) {
        if (tx_.size() < 1 + n)
            return false;
        *a = 0;
        for (unsigned i = 0; i < n; ++i)
            *a = *a << 8 | tx_[1 + i];
        return true;
    };
    switch (op) {
    // With the WEL-dropped fault, write enable never takes, so every program, erase and status
    // write is refused.
    case 0x06:
        wel_ = !faults_.welDropped;
        return;
    case 0x04:
        wel_ = false;
        return;
    case 0x30:
        if (spansion)
            sr1_ &= uint8_t(~0x60);
        return;
    case 0xB7:
        fourByteMode_ = true;
        return;
    case 0xE9:
        fourByteMode_ = false;
        return;
    case 0x01:
    case 0x31: {
        // WEL is consumed even when the write is then refused, whether because 0x31 is sent to a
        // non-kWinbond part or because the register is locked.
        if (!wel_)
            return;
        wel_ = false;
        if (op == 0x31 && manufacturer() != kWinbond)
            return;
        if (wpLow_ && (sr1_ & 0x80) != 0)
            return; // SRWD with WP# low: the status register is locked
        writeStatus(std::vector<uint8_t>(tx_.begin() + 1, tx_.end()), op == 0x31);
        startBusy(spec_.part.statusWriteUs);
        return;
    }
    case 0x02:
    case 0x12:
    case 0x32:
    case 0x34: {
        if (!wel_)
            return;
        wel_ = false;
        const unsigned n = addressBytes(op);
        uint64_t a = 0;
        if (!address(n, &a))
            return;
        // Protection is judged on the page that holds the start address. The failure still
        // consumes WEL and counts as an operation.
        if (overlapsProtected((a % mem_.size()) - (a % mem_.size()) % spec_.part.page, spec_.part.page) ||
            faults_.programPerr) {
            if (spansion) {
                sr1_ |= 0x40; // P_ERR; WIP stays set until CLSR
                errorLatched_ = true;
            }
            operationDone();
            return;
        }
        std::vector<uint8_t> data(tx_.begin() + 1 + n, tx_.end());
        const uint32_t page = spec_.part.page;
        uint64_t start = a;
        // Only the last page's worth of data is kept. For example, 300 bytes at 0x1000 on a
        // 256-byte page become the last 256 bytes starting at 0x102C. These wrap within the page:
        // byte 212 lands at 0x1000.
        if (data.size() > page) {
            start += data.size() - page;
            data.erase(data.begin(), data.end() - page);
        }
        bool quad = op == 0x32 || op == 0x34;
        bool qe = false;
        // The quad-enable bit is sr2 bit 1 on kSpansion/kWinbond parts and sr1 bit 6 on
        // kIssi/kMacronix. Other makers never enable quad, so their quad programs always corrupt
        // the data.
        switch (manufacturer()) {
        case kSpansion:
        case kWinbond:
            qe = (sr2_ & 0x02) != 0;
            break;
        case kIssi:
        case kMacronix:
            qe = (sr1_ & 0x40) != 0;
            break;
        default:
            qe = false;
        }
        const bool corrupt = quad && (!qe || dataNotQuad_);
        const uint64_t size = mem_.size();
        const uint64_t base = (start % size) - (start % size) % page;
        const uint64_t column = start % page;
        for (size_t i = 0; i < data.size(); ++i) {
            uint8_t b = data[i];
            if (corrupt)
                b = uint8_t(b << 1 | b >> 7); // lanes mixed up
            if (faults_.stuckBits)
                b &= 0xFE;
            // The AND means programming can only clear bits. Writing 0xFF over data leaves it
            // unchanged; setting bits again needs an erase.
            mem_[base + (column + i) % page] &= b;
        }
        // The glitch is armed again after each successful program, until one read has used it.
        glitchArmed_ = faults_.readGlitch && !glitchUsed_;
        if (counters_ != nullptr)
            counters_->add(Counter::FlashPrograms);
        startBusy(spec_.part.pageProgramUs);
        operationDone();
        return;
    }
    case 0xD8:
    case 0xDC:
    case 0x20:
    case 0x21: {
        if (!wel_)
            return;
        wel_ = false;
        uint64_t a = 0;
        if (!address(addressBytes(op), &a))
            return;
        // Opcodes 0x20/0x21 erase 4 KiB; the others use the part's erase unit. For example, unit
        // 64 KiB and address 0x12345 give base 0x10000. The memset length is clipped, so a unit
        // larger than the part erases only the part.
        const uint64_t unit = (op == 0x20 || op == 0x21) ? 4 * KiB : spec_.part.eraseUnit;
        const uint64_t base = (a % mem_.size()) & ~(unit - 1);
        if (overlapsProtected(base, unit) || faults_.eraseFail) {
            if (spansion) {
                sr1_ |= 0x20; // E_ERR
                errorLatched_ = true;
            }
            operationDone();
            return;
        }
        std::memset(mem_.data() + base, 0xFF, std::min<uint64_t>(unit, mem_.size() - base));
        if (counters_ != nullptr)
            counters_->add(Counter::FlashErases);
        startBusy(spec_.part.blockEraseUs);
        operationDone();
        return;
    }
    case 0x60:
    case 0xC7: {
        if (!wel_)
            return;
        wel_ = false;
        // A chip erase is ignored while any block is protected.
        if (overlapsProtected(0, mem_.size()) || faults_.eraseFail) {
            if (spansion) {
                sr1_ |= 0x20;
                errorLatched_ = true;
            }
            operationDone();
            return;
        }
        std::memset(mem_.data(), 0xFF, mem_.size());
        if (counters_ != nullptr)
            counters_->add(Counter::FlashErases);
        // chipEraseMs is converted to microseconds; for example, 40000 ms becomes 40000000 µs.
        startBusy(uint64_t(spec_.part.chipEraseMs) * 1000);
        if (faults_.slowChipEraseMs != 0 && clock_ != nullptr) {
            // Busy on the lab's clock whatever the timing: virtual time under
            // instant, so a deadline of minutes passes in no real time.
            busyPolls_ = 0;
            busyUntilNs_ = clock_->nowNs() + faults_.slowChipEraseMs * 1000000;
        }
        operationDone();
        return;
    }
    default:
        return;
    }
}

// Reads through the mapped window ignore SPI state and busy time. Offsets wrap modulo the size,
// and a word that would cross the end is read from offset 0 instead. For example, windowFlipAt
// 0x102 matches word 0x100 and XORs it with 1 << 16.
uint32_t NorChip::windowRead32(uint64_t offset) const {
    uint64_t o = offset % mem_.size();
    if (o + 4 > mem_.size())
        o = 0;
    uint32_t word = bytes::le32(mem_.data() + o);
    if (faults_.windowCutCount != 0 && (faults_.windowCutAt & ~uint64_t(3)) == o &&
        ++windowCutReads_ >= faults_.windowCutCount) {
        std::fflush(nullptr);
        ::kill(::getpid(), SIGKILL);
    }
    if (faults_.windowFlip && (faults_.windowFlipAt & ~uint64_t(3)) == o)
        word ^= 1u << (8 * (faults_.windowFlipAt & 3));
    return word;
}

// --------------------------------------------------------------------------
// Controllers and windows
// --------------------------------------------------------------------------

class FlashUnit : public AxiBlock {
  public:
    // agent may be null; then no SPI cycle is counted against firmware. busyReads comes from the
    // spi-busy-reads fault.
    FlashUnit(bool orrin2, FirmwareAgent* agent, std::string logPath, unsigned busyReads)
        : orrin2_(orrin2), agent_(agent), logPath_(std::move(logPath)), busyReads_(busyReads) {}
    ~FlashUnit() override {
        if (logFd_ >= 0)
            ::close(logFd_);
    }

    // The chip's span points into memory's mapping, so the DeviceMemory is kept here alongside the
    // chip.
    void addChip(unsigned cs, std::unique_ptr<NorChip> chip, std::unique_ptr<DeviceMemory> memory) {
        chips_[cs] = std::move(chip);
        memories_.push_back(std::move(memory));
    }

    // A window is claimed only for chip selects that carry a part. Controller 1 exists only on
    // orrin2.
    bool contains(uint32_t a) const override {
        if (a >= kController0 && a < kController0 + kControllerSpan)
            return true;
        if (orrin2_ && a >= kController1 && a < kController1 + kControllerSpan)
            return true;
        // A chip select's read window exists when a part sits on it.
        return a >= kWindowCs0 && a < windowEnd() && chips_.count(windowChipSelect(a)) != 0;
    }

    // Offsets drop their low two bits. After a cycle, the command register shows the start bit for
    // busyReads reads; for example, spi-busy-reads 3 makes the fourth read show done. Other
    // offsets return the last value written there, or 0.
    uint32_t read32(uint32_t a) override {
        if (a >= kWindowCs0 && a < windowEnd())
            return windowRead(a);
        Controller& c = controller(a);
        uint32_t off = (a - base(a)) & ~3u;
        switch (off) {
        case kRegReadData:
            return c.readData;
        case kRegIoMode:
            return c.ioMode;
        case kRegWriteData:
            return c.writeData;
        case kRegCommand:
            if (c.busyReads > 0) {
                --c.busyReads;
                return c.command | kCmdStart;
            }
            return c.command & ~kCmdStart;
        default: {
            auto it = c.regs.find(off);
            return it == c.regs.end() ? 0 : it->second;
        }
        }
    }

    // Writes to the windows and to the read-data register are dropped and not logged. A command
    // with the start bit runs a cycle instead of being logged. Every other write is stored and
    // logged.
    void write32(uint32_t a, uint32_t v) override {
        if (a >= kWindowCs0 && a < windowEnd())
            return; // the read windows ignore writes
        Controller& c = controller(a);
        const uint32_t b = base(a);
        uint32_t off = (a - b) & ~3u;
        switch (off) {
        case kRegReadData:
            return;
        case kRegIoMode:
            c.ioMode = v;
            return;
        case kRegWriteData:
            c.writeData = v;
            return;
        case kRegCommand:
            c.command = v;
            if ((v & kCmdStart) != 0) {
                // Controller 1's chip selects start at 3, so its select field 0 addresses cs 3.
                cycle(c, b == kController1 ? 3 : 0, v);
                return;
            }
            break;
        default:
            c.regs[off] = v;
            break;
        }
        log(a, v);
    }

  private:
    struct Controller {
        uint32_t readData = 0;
        uint32_t writeData = 0;
        uint32_t ioMode = 0;
        uint32_t command = 0;
        unsigned busyReads = 0;
        std::map<uint32_t, uint32_t> regs;
    };

    // Each chip select's window is 64 MiB on orrin2 and 32 MiB otherwise. windowEnd() covers
    // windows for cs 1..4 after kWindowCsN.
    uint32_t unit() const { return orrin2_ ? 0x04000000 : 0x02000000; }
    uint32_t windowEnd() const { return kWindowCsN + 4 * unit(); }
    uint32_t base(uint32_t a) const { return (orrin2_ && a >= kController1) ? kController1 : kController0; }
    Controller& controller(uint32_t a) { return base(a) == kController1 ? ctl_[1] : ctl_[0]; }

    // For example, on orrin2 the address kWindowCsN + 0x04000010 falls in cs 2.
    unsigned windowChipSelect(uint32_t a) const { return a < kWindowCsN ? 0 : 1 + (a - kWindowCsN) / unit(); }

    uint32_t windowRead(uint32_t a) {
        const unsigned cs = windowChipSelect(a);
        // The offset stays within one window. windowRead32 then wraps it by the part size, so a
        // part smaller than its window shows again and again.
        const uint64_t off = a < kWindowCsN ? a - kWindowCs0 : (a - kWindowCsN) % unit();
        auto it = chips_.find(cs);
        if (it == chips_.end())
            return 0xFFFFFFFF;
        return it->second->windowRead32(off & ~uint64_t(3));
    }

    // Bits 5..3 give the byte count n and bits 9..7 the chip select. The agent counts every
    // started cycle, even one with an invalid count. A count outside 1..4 leaves the data register
    // untouched.
    void cycle(Controller& c, unsigned csBase, uint32_t v) {
        const unsigned n = (v >> 3) & 7;
        const unsigned cs = csBase + ((v >> 7) & 7);
        if (agent_ != nullptr)
            agent_->countSpiCycle();
        // The cycle takes a few reads of the command register to finish.
        c.busyReads = busyReads_;
        if (n < 1 || n > 4)
            return;
        auto it = chips_.find(cs);
        NorChip* chip = it == chips_.end() ? nullptr : it->second.get();
        // The low n bytes of the data register, most significant byte first.
        if ((v & kCmdTransmit) != 0) {
            // For n = 3 and writeData 0x00ABCDEF, the bytes AB, CD and EF are sent in that order.
            // A missing part drops them.
            for (unsigned i = 0; i < n; ++i)
                if (chip != nullptr)
                    chip->transmit(uint8_t(c.writeData >> (8 * (n - 1 - i))), c.ioMode);
        } else {
            // The first byte received ends up highest. For example, n = 2 on an id read of
            // 0xEF601800 gives 0xEF60. A missing part gives 0xFF per byte.
            uint32_t r = 0;
            for (unsigned i = 0; i < n; ++i)
                r = r << 8 | (chip != nullptr ? chip->receive() : 0xFF);
            c.readData = r;
        }
        // Without the end bit, the selection stays open and the next cycle's bytes join the same
        // command.
        if ((v & kCmdEnd) != 0 && chip != nullptr)
            chip->release();
    }

    // The file is opened on first use, in append mode, and the descriptor is kept. A line is at
    // most 22 characters, so it fits the 32-byte buffer. Open and write failures are ignored.
    void log(uint32_t a, uint32_t v) {
        if (logFd_ < 0)
            logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (logFd_ < 0)
            return;
        char line[32];
        int len = std::snprintf(line, sizeof line, "0x%08x 0x%08x\n", a, v);
        if (::write(logFd_, line, size_t(len)) != len) {
            // a lost log line only weakens a test's view
        }
    }

    bool orrin2_;
    FirmwareAgent* agent_;
    std::string logPath_;
    int logFd_ = -1;
    unsigned busyReads_ = 0;
    Controller ctl_[2];
    std::map<unsigned, std::unique_ptr<NorChip>> chips_;
    std::vector<std::unique_ptr<DeviceMemory>> memories_;
};

// Builds the unit from the device's parts: each part's file is opened at its size with the same
// factory callback, and each part gets its own faults. Any error returns nullptr, and parts
// already added are freed with the unit.
std::unique_ptr<AxiBlock> createFlashUnit(SwitchCore& core, FirmwareAgent* agent, const std::string& stateDir,
                                          Timing timing, tessel::platform::Clock* clock, std::string* error,
                                          Counters* counters) {
    std::vector<ChipSpec> chips;
    if (!parseFlashSpecs(core.device(), &chips, error))
        return nullptr;
    unsigned busyReads = 0;
    // Only the first argument is read, as base 0 with strtoul.
    if (const FaultSpec* f = core.device().fault("spi-busy-reads"); f != nullptr && !f->args.empty())
        busyReads = unsigned(std::strtoul(f->args[0].c_str(), nullptr, 0));
    auto unit =
        std::make_unique<FlashUnit>(core.secondGeneration(), agent, controllerLogPath(stateDir), busyReads);
    for (const ChipSpec& c : chips) {
        auto memory = DeviceMemory::open(flashFilePath(stateDir, c.cs), c.part.size, kErasedFlash,
                                         factoryOf(c, core.secondGeneration()), error);
        if (!memory)
            return nullptr;
        // The span covers exactly the c.part.size bytes that DeviceMemory::open was asked to map.
        auto chip = std::make_unique<NorChip>(c, std::span<uint8_t>(memory->data(), c.part.size),
                                              faultsFor(core.device(), c.cs), timing, clock, counters);
        unit->addChip(c.cs, std::move(chip), std::move(memory));
    }
    return unit;
}

} // namespace lab::flash
