// Phys, route table and reset of the lab's expanders (see expander_phy.h).
#include "lab/models/expander_phy.h"

#include <cstdio>
#include <cstring>

namespace lab {

namespace {

using json = nlohmann::ordered_json;

// phys.bin: a header, kMaxPhys phy records, the route table.
constexpr uint64_t kHeader = 64;
// phys.bin layout: a 64-byte header, one 64-byte record per phy up to kMaxPhys, then the route
// table in 24-byte entries.
constexpr uint64_t kPhyRecord = 64;
constexpr uint64_t kRouteEntry = 24;
constexpr uint64_t kRouteBase = kHeader + ExpanderPhys::kMaxPhys * kPhyRecord;
constexpr uint64_t kFileSize = kRouteBase + ExpanderPhys::kRouteEntries * kRouteEntry;
constexpr const char* kMagic = "VLABPHY1";
// Header fields.
constexpr uint64_t kRouteIndex = 8;
constexpr uint64_t kChangeCount = 12;
constexpr uint64_t kAwayUntil = 16;
constexpr uint64_t kResets = 24;

constexpr uint64_t kNsPerMs = 1000000;
// A hard reset shows in the control register for 500 ms; a link reset keeps bit 0 set for two
// reads.
constexpr uint64_t kHardResetNs = 500 * kNsPerMs;
constexpr uint8_t kLinkResetPolls = 2;
constexpr uint8_t kPollsNever = 0xFF;

// Family 0x402 phy table: (t0, t1) of phy p.
void pymBlockIndex(uint32_t p, uint32_t* t0, uint32_t* t1) {
    // Phys 0..3 map to group 3, slots 4..7; phys 4..27 fill groups 0..2 eight at a time; phys
    // 28..31 take group 3, slots 0..3; from phy 32 on, groups of eight start at group 4. Example:
    // p = 33 gives t0 = 4, t1 = 1.
    if (p < 4) {
        *t0 = 3, *t1 = 4 + p;
    } else if (p < 12) {
        *t0 = 0, *t1 = p - 4;
    } else if (p < 20) {
        *t0 = 1, *t1 = p - 12;
    } else if (p < 28) {
        *t0 = 2, *t1 = p - 20;
    } else if (p < 32) {
        *t0 = 3, *t1 = p - 28;
    } else {
        *t0 = 4 + (p - 32) / 8, *t1 = (p - 32) % 8;
    }
}

uint32_t linkRateRegister(uint32_t p) {
    // Example: p = 5 gives (64 + 1) + 0x140020 = 0x140061, times 0x400 is 0x50018400, plus 8 is
    // 0x50018408, which is block(5) + 8 for the layouts without the table.
    return (((p / 4) * 64 + (p % 4)) + 0x140020) * 0x400 + 8;
}

// Programmed limits of byte 2 of the link-rate-limit register.
void programmedLimits(uint32_t reg, uint8_t* min, uint8_t* max) {
    // The highest set pair chooses the minimum (bits 4-5: 9, bits 2-3: 10, bits 0-1: 11), lower
    // pairs raise the maximum, and no bits gives 9..11. The factory values 0x150000, 0x040000 and
    // 0x050000 give 9..11, 10..10 and 10..11.
    uint32_t b = (reg >> 16) & 0xFF;
    if ((b & 0x30) != 0) {
        *min = 9;
        *max = (b & 0x03) ? 11 : (b & 0x0C) ? 10 : 9;
    } else if ((b & 0x0C) != 0) {
        *min = 10;
        *max = (b & 0x03) ? 11 : 10;
    } else if ((b & 0x03) != 0) {
        *min = 11;
        *max = 11;
    } else {
        *min = 9;
        *max = 11;
    }
}

// Writes the low n bytes of v most significant first.
void putBe(uint8_t* p, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        p[i] = uint8_t(v >> (8 * (n - 1 - i)));
}
uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// False when the fault has no argument i or it is not a number up to max.
bool faultNumber(const FaultSpec& f, size_t i, uint64_t max, uint64_t* out) {
    return f.args.size() > i && readNumber(json(f.args[i]), max, out);
}

} // namespace

// Laid out byte for byte in phys.bin, so writes through a Phy pointer change the persisted state
// directly; the assert keeps it exactly one record long.
struct ExpanderPhys::Phy {
    uint8_t disabled;
    uint8_t rate; // negotiated rate while enabled and attached
    uint8_t hwMin, hwMax;
    uint8_t progMin, progMax; // unused: the link-rate register holds them
    uint8_t attachedType;     // 0 none, 1 end device, 2 expander
    uint8_t initiator;        // DISCOVER byte 14
    uint8_t target;           // DISCOVER byte 15
    uint8_t attachedPhy;
    uint8_t routing; // 0 direct, 1 subtractive, 2 table
    uint8_t zoneGroup;
    uint8_t zoneValid;
    uint8_t edfb;
    uint8_t errl;
    uint8_t resetPolls; // polls left with bit 0 set (0xFF: never clears)
    uint64_t attachedSas;
    uint32_t counters[4];
    uint64_t hardResetUntil;
    uint32_t linkRateReg;
    uint32_t linkResets;
    uint32_t hardResets;
    uint32_t pad2;
};
static_assert(sizeof(ExpanderPhys::Phy) == kPhyRecord);

// Only the fields present are read; an absent field leaves out unchanged, and an out-of-range
// value stops with an error.
bool parsePhyModelFields(const DeviceSpec& spec, PhyModelSpec* out, std::string* error) {
    uint64_t v = 0;
    if (auto it = spec.raw.find("reset-ms"); it != spec.raw.end()) {
        if (!readNumber(*it, 600000, &v)) {
            *error = "field 'reset-ms': must be a number from 0 to 600000";
            return false;
        }
        out->resetMs = uint32_t(v);
    }
    if (auto it = spec.raw.find("secure-status"); it != spec.raw.end()) {
        if (!readNumber(*it, 255, &v)) {
            *error = "field 'secure-status': must be a number from 0 to 255";
            return false;
        }
        out->secureStatus = uint32_t(v);
    }
    return true;
}

uint64_t factoryErrlMap(uint32_t phys) {
    // Phys 0 and 4 of the first eight (those with an end device), never a virtual phy.
    const uint32_t firstVirtual = phys >= 3 ? phys - 3 : phys;
    uint64_t map = 0;
    for (uint32_t p = 0; p < 8 && p < firstVirtual; ++p)
        if (p % 4 == 0)
            map |= uint64_t(1) << p;
    return map;
}

std::vector<FaultInfo> phyModelFaults() {
    return {
        {"link-reset-stuck", 1, 1,
         "bit 0 of a phy's control register never clears after a link reset; arg: phy"},
        {"route-retry", 1, 1, "the first N route-entry data reads of a process fail; arg: N"},
        {"phy-count", 1, 1, "the phy-count register reports another number of phys; arg: phys"},
        {"smp-result", 2, 2, "an SMP function answers a function result; args: function, result"},
        {"smp-silent", 0, 0, "SMP requests get no answer"},
    };
}

namespace {

void phyFactory(const PhyModelSpec& s, uint8_t* data, uint64_t size) {
    memset(data, 0, size);
    memcpy(data, kMagic, 8);
    // The cases below are tested in order, so the virtual check wins: with 12 phys, phys 9..11 are
    // virtual rather than links to another expander.
    uint32_t n = s.phys < ExpanderPhys::kMaxPhys ? s.phys : ExpanderPhys::kMaxPhys;
    uint32_t firstVirtual = n >= 3 ? n - 3 : n;
    for (uint32_t p = 0; p < n; ++p) {
        ExpanderPhys::Phy ph{};
        ph.hwMin = 8;
        ph.hwMax = 11;
        // Cycling through three link-rate values gives the phys programmed limits 9..11, 10..10
        // and 10..11 in turn.
        ph.linkRateReg = (p % 3 == 0) ? 0x150000 : (p % 3 == 1) ? 0x040000 : 0x050000;
        ph.counters[0] = p * 3;
        ph.counters[1] = p;
        ph.counters[2] = p / 2;
        ph.counters[3] = p % 2;
        if (p >= firstVirtual) {
            ph.attachedType = 1;
            ph.target = 0x08; // the enclosure-services target
            ph.attachedSas = s.sasAddress + 1 + (p - firstVirtual);
            ph.rate = 11;
            ph.counters[0] = ph.counters[1] = ph.counters[2] = ph.counters[3] = 0;
        } else if (p < 8) {
            ph.attachedType = 1;
            ph.target = 0x08;
            ph.attachedSas = 0x5000C50000001000ull + p;
            ph.rate = 11;
            ph.zoneValid = 1;
            ph.zoneGroup = 8;
            ph.edfb = p % 2 == 0 ? 1 : 0;
            ph.errl = uint8_t((factoryErrlMap(n) >> p) & 1);
        } else if (p < 12) {
            ph.attachedType = 2;
            ph.initiator = 0x02;
            ph.target = 0x02;
            ph.attachedSas = 0x500605B0000A0000ull;
            ph.attachedPhy = uint8_t(p - 8);
            ph.routing = 2;
            ph.rate = 11;
            ph.zoneValid = 1;
            ph.zoneGroup = 1;
        } else if (p < 16) {
            ph.attachedType = 1;
            ph.target = 0x01; // SATA device
            ph.attachedSas = 0x500605B0000B0000ull + p;
            ph.rate = 10;
        }
        memcpy(data + kHeader + p * kPhyRecord, &ph, sizeof ph);
    }
    // Route entries: the devices beyond the expander on phys 8..11, and one
    // beyond phy 40 when the expander has it.
    uint32_t entries = 0;
    // Six entries exist only with more than 12 phys. An entry is: SAS address low and high words,
    // word 8 bit 16 as enable, and a 48-bit phy map with bits 0..31 in word 16 and 32..47 in word
    // 20; i % 4 spreads them over phys 8..11 (i = 5 sets phy 9).
    for (uint32_t i = 0; i < 6 && n > 12; ++i) {
        uint8_t* e = data + kRouteBase + entries * kRouteEntry;
        uint64_t sas = 0x5000C50012340000ull + i;
        putLe32(e, uint32_t(sas));
        putLe32(e + 4, uint32_t(sas >> 32));
        putLe32(e + 8, 1u << 16);
        putLe32(e + 16, 1u << (8 + i % 4));
        ++entries;
    }
    // Over 43 phys implies over 12, so this entry always lands at index 6; bit 8 of the high map
    // word is phy 40.
    if (n > 43) {
        uint8_t* e = data + kRouteBase + entries * kRouteEntry;
        uint64_t sas = 0x5000C500123400F0ull;
        putLe32(e, uint32_t(sas));
        putLe32(e + 4, uint32_t(sas >> 32));
        putLe32(e + 8, 1u << 16);
        putLe32(e + 20, 1u << (40 - 32));
    }
}

} // namespace

bool ExpanderPhys::reset(const std::string& stateDir, const PhyModelSpec& s, std::string* error) {
    return DeviceMemory::reset(
        stateDir + "/phys.bin", kFileSize, 0, [s](uint8_t* d, uint64_t size) { phyFactory(s, d, size); },
        error);
}

std::unique_ptr<ExpanderPhys> ExpanderPhys::open(const std::string& stateDir, const PhyModelSpec& s,
                                                 const DeviceSpec& device, Lab& lab, std::string* error) {
    auto mem = DeviceMemory::open(
        stateDir + "/phys.bin", kFileSize, 0, [s](uint8_t* d, uint64_t size) { phyFactory(s, d, size); },
        error);
    if (!mem)
        return nullptr;
    // A file of the right size but without the magic is refused rather than read as phy records.
    if (memcmp(mem->data(), kMagic, 8) != 0) {
        *error = stateDir + "/phys.bin: not a phy state file (veldlab reset puts the factory contents back)";
        return nullptr;
    }
    return std::unique_ptr<ExpanderPhys>(new ExpanderPhys(s, device, lab, std::move(mem)));
}

ExpanderPhys::ExpanderPhys(PhyModelSpec s, const DeviceSpec& device, Lab& lab,
                           std::unique_ptr<DeviceMemory> mem)
    : s_(s), device_(device), lab_(lab), mem_(std::move(mem)) {}

uint32_t ExpanderPhys::count() const {
    return s_.phys < kMaxPhys ? s_.phys : kMaxPhys;
}

ExpanderPhys::Phy* ExpanderPhys::phy(uint32_t p) {
    return reinterpret_cast<Phy*>(mem_->data() + kHeader + p * kPhyRecord);
}

bool ExpanderPhys::isVirtual(uint32_t p) const {
    // With fewer than three phys none is virtual.
    return count() >= 3 && p >= count() - 3 && p < count();
}

uint32_t ExpanderPhys::block(uint32_t p) const {
    if (s_.layout == PhyModelSpec::Layout::Pym) {
        uint32_t t0 = 0, t1 = 0;
        pymBlockIndex(p, &t0, &t1);
        // Example: p = 2 gives t0 = 3, t1 = 6, so 0x50080000 + 0x300000 + 0x18000 = 0x50398000.
        return 0x50080000 + t0 * 0x100000 + t1 * 0x4000;
    }
    // Four phys per 0x10000 page, 0x400 apart: p = 5 gives 0x50018400.
    return 0x50008000 + (p / 4) * 0x10000 + (p % 4) * 0x400;
}

uint8_t* ExpanderPhys::route(uint32_t index) {
    return mem_->data() + kRouteBase + uint64_t(index) * kRouteEntry;
}

bool ExpanderPhys::away() const {
    uint64_t until = 0;
    memcpy(&until, mem_->data() + kAwayUntil, 8);
    // A stored 0 means no reset has started.
    return until != 0 && lab_.clock().nowNs() < until;
}

void ExpanderPhys::startReset() {
    uint64_t until = lab_.clock().nowNs() + uint64_t(s_.resetMs) * kNsPerMs;
    // 0 means not away, so a computed 0 is stored as 1; with reset-ms 0 the time equals now and
    // away() is already false.
    if (until == 0)
        until = 1;
    mem_->word64(kAwayUntil).store(until);
    mem_->word32(kResets).fetch_add(1);
    mem_->word32(kChangeCount).fetch_add(1);
}

uint32_t ExpanderPhys::controlRead(uint32_t p) {
    Phy* ph = phy(p);
    // A disabled phy reads 3 regardless of pending resets.
    if (ph->disabled)
        return 3;
    uint32_t v = 0;
    // Each read uses up one poll, so after a link reset reads give 1, 1, then 0; a stuck phy never
    // counts down.
    if (ph->resetPolls != 0) {
        v |= 1;
        if (ph->resetPolls != kPollsNever)
            ph->resetPolls = uint8_t(ph->resetPolls - 1);
    }
    if (ph->hardResetUntil != 0 && lab_.clock().nowNs() < ph->hardResetUntil)
        v |= 2;
    return v;
}

// Phy operations shared by the control register and PHY CONTROL: 1 link
// reset (enables the phy), 2 hard reset, 3 disable, 5 clear the error log.
void ExpanderPhys::control(uint32_t p, uint32_t operation) {
    Phy* ph = phy(p);
    switch (operation) {
    case 1: {
        ph->disabled = 0;
        ph->linkResets += 1;
        bool stuck = false;
        // Every link-reset-stuck fault whose phy argument equals p makes the reset stick.
        for (const FaultSpec& f : device_.faults) {
            uint64_t v = 0;
            if (f.name == "link-reset-stuck" && faultNumber(f, 0, 255, &v) && v == p)
                stuck = true;
        }
        ph->resetPolls = stuck ? kPollsNever : kLinkResetPolls;
        break;
    }
    case 2:
        ph->hardResets += 1;
        ph->hardResetUntil = lab_.clock().nowNs() + kHardResetNs;
        break;
    case 3:
        ph->disabled = 1;
        // Pending polls are dropped so the disabled phy reads only 3.
        ph->resetPolls = 0;
        break;
    case 5:
        memset(ph->counters, 0, sizeof ph->counters);
        break;
    // Unknown operations return before the change count, so they leave no trace.
    default:
        return;
    }
    // Each accepted operation bumps the change count that DISCOVER and every SMP response carry.
    mem_->word32(kChangeCount).fetch_add(1);
}

// The DISCOVER response of phy p (120 bytes, big-endian frame).
void ExpanderPhys::discoverBytes(uint32_t p, uint8_t f[120]) {
    memset(f, 0, 120);
    Phy* ph = phy(p);
    f[0] = 0x41;
    f[1] = 0x10;
    // 28: the dwords after the first 8 bytes of the 120-byte frame.
    f[3] = (120 - 8) / 4;
    putBe(f + 4, getLe32(mem_->data() + kChangeCount) & 0xFFFF, 2);
    f[9] = uint8_t(p);
    // A disabled phy reports rate 1 and no attached device even when the record keeps one.
    bool attached = ph->attachedType != 0 && !ph->disabled;
    f[12] = uint8_t((attached ? ph->attachedType : 0) << 4);
    f[13] = ph->disabled ? 1 : attached ? ph->rate : 0;
    f[14] = attached ? ph->initiator : 0;
    f[15] = attached ? ph->target : 0;
    putBe(f + 16, s_.sasAddress, 8);
    putBe(f + 24, attached ? ph->attachedSas : 0, 8);
    f[32] = attached ? ph->attachedPhy : 0;
    uint8_t pmin = 0, pmax = 0;
    programmedLimits(ph->linkRateReg, &pmin, &pmax);
    // Programmed limit in the high nibble, hardware limit in the low one: phy 0's factory record
    // gives 0x98 and 0xBB.
    f[40] = uint8_t(pmin << 4 | (ph->hwMin & 0xF));
    f[41] = uint8_t(pmax << 4 | (ph->hwMax & 0xF));
    f[44] = ph->routing & 0xF;
    f[60] = ph->zoneValid ? 1 : 0;
    f[63] = ph->zoneGroup;
}

ExpanderPhys::Access ExpanderPhys::readRegister(uint32_t address, uint32_t* value) {
    // Answered only while a phy-count fault with a valid argument exists; the count sits in bits
    // 16..22.
    if (s_.layout != PhyModelSpec::Layout::Tolvan && address == 0xC3800104) {
        const FaultSpec* f = device_.fault("phy-count");
        uint64_t v = 0;
        if (f == nullptr || !faultNumber(*f, 0, 127, &v))
            return Access::NotMine;
        *value = uint32_t(v & 0x7F) << 16;
        return Access::Done;
    }
    // The Tolvan layout owns no register except the phy-count one above.
    if (s_.layout == PhyModelSpec::Layout::Tolvan)
        return Access::NotMine;
    // Phy 0's state block holds the expander's own SAS address at these two
    // words; the expander core answers them (its address can change).
    if (address == 0xC0000048 || address == 0xC000004C)
        return Access::NotMine;
    const uint32_t n = count();
    const bool pym = s_.layout == PhyModelSpec::Layout::Pym;
    // Route table.
    if (address == 0xA0000008) {
        *value = getLe32(mem_->data() + kRouteIndex);
        return Access::Done;
    }
    // Data window 0xA0000020..0xA0000037: the 24 bytes latched by writing 0x24 to 0xA000000C.
    if (address == 0xA000000C) {
        *value = 0;
        return Access::Done;
    }
    if (address >= 0xA0000020 && address < 0xA0000038) {
        if (const FaultSpec* f = device_.fault("route-retry")) {
            uint64_t failures = 0;
            // The failures counted here live in this object, not in phys.bin, so only the first N
            // reads made through this object fail.
            if (faultNumber(*f, 0, 1000000, &failures) && routeFailures_ < failures) {
                ++routeFailures_;
                return Access::Failed;
            }
        }
        *value = getLe32(latched_ + (address - 0xA0000020));
        return Access::Done;
    }
    // EDFB enable words.
    if (address >= 0xC3800054 && address < 0xC3800064) {
        // Four words of 32 phys each; bit p - 32w of word w is phy p's EDFB flag.
        uint32_t w = (address - 0xC3800054) / 4, v = 0;
        for (uint32_t p = 32 * w; p < n && p < 32 * (w + 1); ++p)
            if (phy(p)->edfb)
                v |= 1u << (p - 32 * w);
        *value = v;
        return Access::Done;
    }
    // Control register at block + 24 (+96 for the table layout), the four counters at +48 + 4i
    // (+192 + 16i), then the link-rate register and the 4 KiB state block.
    for (uint32_t p = 0; p < n; ++p) {
        uint32_t b = block(p);
        if (address == b + (pym ? 96u : 24u)) {
            *value = controlRead(p);
            return Access::Done;
        }
        for (uint32_t i = 0; i < 4; ++i) {
            if (address == b + (pym ? 192 + 16 * i : 48 + 4 * i)) {
                *value = phy(p)->counters[i];
                return Access::Done;
            }
        }
        if (address == linkRateRegister(p)) {
            *value = phy(p)->linkRateReg;
            return Access::Done;
        }
        // Virtual phys reuse 0xB0000000 pages by p % 4; others get their own 0xC0000000 page. Phy
        // 0's SAS words at 0x48/0x4C were already handed off above.
        uint32_t state = isVirtual(p) ? 0xB0000000 + (p % 4) * 0x100000 : 0xC0000000 + p * 0x100000;
        if (address >= state && address < state + 0x1000) {
            uint32_t off = address - state;
            // Offsets 64..115 read the DISCOVER frame from its byte 8 as big-endian words: offset
            // 64 returns bytes 8..11.
            if (off >= 64 && off < 116) {
                uint8_t f[120];
                discoverBytes(p, f);
                const uint8_t* w = f + 8 + (off - 64);
                *value = uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3];
            } else if (off == 340) {
                *value = (phy(p)->zoneValid ? 1u << 24 : 0) | phy(p)->zoneGroup;
            } else if (off == 480) {
                *value = 0x00000100;
            } else {
                *value = 0;
            }
            return Access::Done;
        }
    }
    return Access::NotMine;
}

ExpanderPhys::Access ExpanderPhys::writeRegister(uint32_t address, uint32_t value) {
    if (s_.layout == PhyModelSpec::Layout::Tolvan)
        return Access::NotMine;
    const uint32_t n = count();
    const bool pym = s_.layout == PhyModelSpec::Layout::Pym;
    if (address == 0xA0000008) {
        mem_->word32(kRouteIndex).store(value);
        return Access::Done;
    }
    if (address == 0xA000000C) {
        uint32_t index = getLe32(mem_->data() + kRouteIndex);
        // Writing 0x24 latches the entry at the stored index; any other value, or an index past
        // the table, clears the latch.
        if (value == 0x24 && index < kRouteEntries)
            memcpy(latched_, route(index), sizeof latched_);
        else
            memset(latched_, 0, sizeof latched_);
        return Access::Done;
    }
    if (address >= 0xC3800054 && address < 0xC3800064) {
        uint32_t w = (address - 0xC3800054) / 4;
        for (uint32_t p = 32 * w; p < n && p < 32 * (w + 1); ++p)
            phy(p)->edfb = (value >> (p - 32 * w)) & 1;
        return Access::Done;
    }
    for (uint32_t p = 0; p < n; ++p) {
        uint32_t b = block(p);
        if (address == b + (pym ? 96u : 24u)) {
            // Only operations 1..3 run here; other values are taken and ignored, so clearing the
            // error log needs PHY CONTROL.
            if (value >= 1 && value <= 3)
                control(p, value);
            return Access::Done;
        }
        for (uint32_t i = 0; i < 4; ++i) {
            if (address == b + (pym ? 192 + 16 * i : 48 + 4 * i)) {
                phy(p)->counters[i] = value;
                return Access::Done;
            }
        }
        if (address == linkRateRegister(p)) {
            phy(p)->linkRateReg = value;
            return Access::Done;
        }
    }
    return Access::NotMine;
}

// The first smp-result fault naming this function wins; 0 means none, so a result of 0 cannot be
// injected.
uint32_t ExpanderPhys::faultResult(uint8_t function) const {
    for (const FaultSpec& f : device_.faults) {
        uint64_t fn = 0, result = 0;
        if (f.name == "smp-result" && faultNumber(f, 0, 255, &fn) && fn == function &&
            faultNumber(f, 1, 255, &result))
            return uint32_t(result);
    }
    return 0;
}

bool ExpanderPhys::smp(const uint8_t* req, uint32_t length, std::vector<uint8_t>* out) {
    // false means no answer at all: the expander is away, the smp-silent fault is set, the request
    // is too short or its frame type is not 0x40.
    if (away() || device_.hasFault("smp-silent") || length < 4 || req[0] != 0x40)
        return false;
    const uint8_t function = req[1];
    const uint32_t n = count();
    auto frame = [&](size_t size) {
        out->assign(size, 0);
        (*out)[0] = 0x41;
        (*out)[1] = function;
        (*out)[3] = uint8_t(size >= 8 ? (size - 8) / 4 : 0);
        if (size >= 6)
            putBe(out->data() + 4, getLe32(mem_->data() + kChangeCount) & 0xFFFF, 2);
    };
    auto phyArgument = [&](uint32_t* p) {
        // The phy id is request byte 9; a request under 12 bytes or an id at or past count gets
        // result 0x10.
        if (length < 12 || req[9] >= n) {
            (*out)[2] = 0x10; // PHY DOES NOT EXIST
            return false;
        }
        *p = req[9];
        return true;
    };
    // An injected result replaces the function's answer with a bare 4-byte frame.
    if (uint32_t r = faultResult(function); r != 0) {
        frame(4);
        (*out)[2] = uint8_t(r);
        return true;
    }
    switch (function) {
    case 0x00: { // REPORT GENERAL
        frame(72);
        uint8_t* f = out->data();
        putBe(f + 6, kRouteEntries, 2);
        f[9] = uint8_t(n);
        // The logical identifier is the SAS address with its low six bits set.
        putBe(f + 12, s_.sasAddress | 0x3F, 8); // enclosure logical identifier
        return true;
    }
    case 0x01: { // REPORT MANUFACTURER INFORMATION
        frame(60);
        uint8_t* f = out->data();
        f[8] = 0x01; // SAS-1.1 format
        memcpy(f + 12, "VELDLAB ", 8);
        char product[17];
        // 16 characters plus the terminator fill 17 bytes; memcpy takes the 16, e.g. component
        // 0x402 gives "EXP0402" and nine spaces.
        snprintf(product, sizeof product, "EXP%04X         ", s_.componentId & 0xFFFF);
        memcpy(f + 20, product, 16);
        memcpy(f + 36, "0001", 4);
        memcpy(f + 40, "VELDLAB ", 8);
        putBe(f + 48, s_.componentId, 2);
        f[50] = uint8_t(s_.revision);
        return true;
    }
    case 0x10: { // DISCOVER
        frame(120);
        uint32_t p = 0;
        if (!phyArgument(&p))
            return true;
        discoverBytes(p, out->data());
        return true;
    }
    case 0x11: { // REPORT PHY ERROR LOG
        frame(28);
        uint32_t p = 0;
        if (!phyArgument(&p))
            return true;
        uint8_t* f = out->data();
        f[9] = uint8_t(p);
        for (int i = 0; i < 4; ++i)
            putBe(f + 12 + 4 * i, phy(p)->counters[i], 4);
        return true;
    }
    case 0x91: { // PHY CONTROL
        frame(4);
        (*out)[3] = 0;
        uint32_t p = 0;
        if (length < 12 || req[9] >= n) {
            (*out)[2] = 0x10;
            return true;
        }
        p = req[9];
        uint8_t op = req[10];
        if (op != 1 && op != 2 && op != 3 && op != 5) {
            (*out)[2] = 0x13; // UNKNOWN PHY OPERATION
            return true;
        }
        control(p, op);
        // Unlike the register path, SMP finishes the link reset at once, so the control register
        // next reads 0.
        if (op == 1)
            phy(p)->resetPolls = 0; // the function returns once the link reset is done
        return true;
    }
    case 0x22: { // REPORT EXPANDER ROUTE TABLE LIST
        // Maximum descriptors from bytes 8..9 and start index from 10..11; a short request gives
        // 0, and a maximum of 0 returns no descriptors.
        uint32_t maxDescriptors = length >= 10 ? uint32_t(req[8]) << 8 | req[9] : 0;
        uint32_t start = length >= 12 ? uint32_t(req[10]) << 8 | req[11] : 0;
        uint32_t last = 0;
        bool any = false;
        // last is the highest entry with a non-zero SAS address. Example: entries 0..6 used, start
        // 2, maximum 10 gives count 5 and last index 6.
        for (uint32_t i = 0; i < kRouteEntries; ++i) {
            uint8_t* e = route(i);
            if (getLe32(e) != 0 || getLe32(e + 4) != 0)
                last = i, any = true;
        }
        uint32_t count = 0;
        if (any && start <= last)
            count = last - start + 1;
        if (count > maxDescriptors)
            count = maxDescriptors;
        if (count > 62)
            count = 62;
        frame(32 + 16 * size_t(count));
        uint8_t* f = out->data();
        f[10] = 4; // descriptor length in dwords
        f[11] = uint8_t(count);
        putBe(f + 12, start, 2);
        // With no descriptors the reported last index equals start.
        putBe(f + 14, count != 0 ? start + count - 1 : start, 2);
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t* e = route(start + i);
            uint8_t* d = f + 32 + 16 * i;
            uint64_t sas = uint64_t(getLe32(e + 4)) << 32 | getLe32(e);
            bool enabled = (getLe32(e + 8) & (1u << 16)) != 0;
            // A disabled entry still takes a descriptor but reports SAS address 0.
            putBe(d, enabled ? sas : 0, 8);
            uint64_t map = uint64_t(getLe32(e + 20) & 0xFFFF) << 32 | getLe32(e + 16);
            putBe(d + 8, map, 6);
        }
        return true;
    }
    case 0x43: { // vendor: end-device frame buffering configuration
        frame(104);
        uint8_t* f = out->data();
        uint64_t edfb = 0, errl = 0;
        // Bitmaps cover only the first 64 phys: EDFB in bytes 8..15, error-log flags in 16..23.
        for (uint32_t p = 0; p < n && p < 64; ++p) {
            if (phy(p)->edfb)
                edfb |= uint64_t(1) << p;
            if (phy(p)->errl)
                errl |= uint64_t(1) << p;
        }
        putBe(f + 8, edfb, 8);
        putBe(f + 16, errl, 8);
        return true;
    }
    case 0x48: { // vendor: secure status, the second word of an 8-byte response
        frame(8);
        putBe(out->data() + 4, s_.secureStatus, 4);
        return true;
    }
    default:
        frame(4);
        (*out)[2] = 0x01; // UNKNOWN SMP FUNCTION
        return true;
    }
}

std::vector<std::string> ExpanderPhys::describe() const {
    uint32_t disabled = 0;
    // phy() is non-const; describe only reads through it.
    auto* self = const_cast<ExpanderPhys*>(this);
    for (uint32_t p = 0; p < count(); ++p)
        disabled += self->phy(p)->disabled ? 1 : 0;
    char line[160];
    snprintf(line, sizeof line, "phys %u (%u disabled), expander resets %u%s", count(), disabled,
             getLe32(mem_->data() + kResets), away() ? ", resetting now" : "");
    return {line};
}

} // namespace lab
