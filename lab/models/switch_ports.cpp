// The lab switch's PCIe ports (see switch_ports.h): configuration windows,
// capability chains, link state from the profile, error counters, LTSSM
// history, the performance monitor and the lane margining responder.
#include "lab/models/switch_ports.h"
#include "lab/state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace lab {

namespace {

using json = nlohmann::ordered_json;

// The nine stations of 16 ports each (144 / 16) own consecutive port numbers. A port's first
// station port is `port & ~15`, and its station index is `port / 16`.
constexpr uint32_t kMaxPorts = 144;
constexpr uint32_t kStations = kMaxPorts / 16;
constexpr uint32_t kWindowEnd = sw::kAxiPortWindow + kMaxPorts * sw::kPortStride;

// Chip registers beside the port windows.
constexpr uint32_t kAxiLaneEnable = 0xFFF001A0;
// contains() claims these chip registers, but write32 drops every address outside the port
// windows, so the host can only read them.
constexpr uint32_t kAxiSbrStatus = 0xFFF000A0;
constexpr uint32_t kAxiSbrChipSelect = 0xFFF0000C;
// Each of the nine stations has one word here, at 0xFFF00160 + 4 * station. It holds two
// clock-mode bits per port, with the station's port q at bits 2q+1..2q.
constexpr uint32_t kAxiClockMode = 0xFFF00160; // + 4 * station
constexpr uint32_t kAxiSwitchId = 0x609F0000;

// Capability layout of every port.
constexpr uint32_t kCapPm = 0x48;
constexpr uint32_t kCapLoop = 0x58; // only on a port with the cyclic-list fault
// Standard list: 0x34 points to 0xB0, then 0x48, then 0x68, which ends it. The extended list runs
// 0x100, 0x200, 0xD40, 0xFB4 and then ends.
constexpr uint32_t kCapExp = 0x68;
constexpr uint32_t kExtFirst = 0x100;
constexpr uint32_t kExtSecond = 0x200;
constexpr uint32_t kExtMargin = 0xD40;
constexpr uint32_t kExtAer = 0xFB4;
constexpr uint32_t kSlotImplemented = 0x100; // PCI Express capabilities register, bit 8

// ports.bin
constexpr uint64_t kStateSize = 0xC0000;
constexpr uint64_t kOffPoison = 0x10;        // reads of the never-to-be-read 0xB0
constexpr uint64_t kOffAspmViolation = 0x14; // margin steps sent while ASPM was on
constexpr uint64_t kOffMonitor = 0x100;      // per station: 1 running
constexpr uint64_t kOffMonitorStart = 0x200; // per station: u64 start time (ns)
constexpr uint64_t kOffReadout = 0x300;      // per station: read-out index
constexpr uint64_t kOffLtssmSample = 0x400;  // per port: samples taken
constexpr uint64_t kOffCleared = 0x1000;     // per port: bit 0 receiver, bit 1 recovery, bit 2 link down
constexpr uint64_t kOffLane = 0x2000;        // per port and lane: 0 normal settings, else the last step
constexpr uint64_t kOffErrLimit = 0x5000;    // per port and lane: error count limit + 1
constexpr uint64_t kOffWritten = 0x10000;    // per port: 1024 bits
constexpr uint64_t kOffValues = 0x20000;     // per port: 1024 words
// The per-port register store is 144 ports times 4096 bytes starting at 0x20000. It must end
// inside the 0xC0000-byte state file, and the smaller regions above all end before the next one
// starts.
static_assert(kOffValues + uint64_t(kMaxPorts) * 4096 <= kStateSize);
// stateFactory writes this into a new state file, and openState refuses any file that does not
// start with it.
const char kMagic[8] = {'V', 'L', 'A', 'B', 'P', 'T', '0', '1'};

// Margin limits in steps for one lane. right/left bound timing steps (type 3, payload bit 6 picks
// left) and up/down bound voltage steps (type 4, payload bit 7 picks down) in margin().
struct Eye {
    uint32_t right = 20, left = 20, up = 40, down = 40;
};

// One port as the profile describes it. A port listed without fields keeps these defaults, except
// that parseLayout sets speed and maxSpeed to the generation's top speed.
struct PortSpec {
    bool present = false;
    // parseLayout only ever stores 5, 6, 7 or 9 here.
    uint32_t type = 6; // PCIe device/port type: 5 upstream, 6 downstream, 7/8 fabric, 9 management
    uint32_t maxWidth = 16;
    uint32_t width = 16;
    uint32_t maxSpeed = 4;
    uint32_t speed = 4;
    bool enabled = true;
    // Index into {"common", "sris", "ssc", "ssc-sris"}. read32 packs it into the station's
    // clock-mode word.
    uint32_t clock = 0;
    uint32_t slot = 0;
    uint32_t mps = 1, mrrs = 2, mpss = 2;
    uint32_t aspm = 0;
    // Counters answered by registers: receiver (0xBF4, 8 bits), recovery (0xBC4, 16 bits),
    // link-down (0x254, 5 bits), badTlp at 0xFAC and badDllp at 0xFB0.
    uint32_t receiver = 0, badTlp = 0, badDllp = 0, recovery = 0, linkDown = 0;
    uint32_t devStatus = 0, uncorrectable = 0, correctable = 0;
    Eye eye[16];
    // Filled in by parseLayout only after every port is known, since the numbers follow port
    // order.
    uint32_t primaryBus = 0, secondaryBus = 0, subordinateBus = 0;
};

// Holds all 144 PortSpecs with 16 Eyes each. The validation and page helpers below allocate it
// with make_unique.
struct Layout {
    PortSpec ports[kMaxPorts];
    uint32_t laneEnable = 0;
    uint32_t switchId = 0;
};

// An absent key succeeds and leaves *out untouched, so callers preload *out with the default. A
// present key must pass readNumber with this max, or the error names the field as f.key.
bool num(const json& o, const char* key, uint64_t max, uint64_t* out, const std::string& f,
         std::string* error) {
    auto it = o.find(key);
    if (it == o.end())
        return true;
    if (!readNumber(*it, max, out)) {
        *error = "field '" + f + "." + key + "': must be a number from 0 to " + std::to_string(max);
        return false;
    }
    return true;
}

// Builds the Layout from the device profile. Without a "ports" array it places one upstream port
// and one downstream port per station. With the array, each entry names its port and overrides
// fields. The first generation's extra ports 116 and 117 are added, and bus numbers are assigned
// last.
bool parseLayout(const DeviceSpec& d, const SwitchSpec& s, Layout* out, std::string* error) {
    Layout& L = *out;
    // A device ID whose bits under mask 0xC0F0 equal 0xC030 marks the second generation, whose
    // ports default to speed 5 instead of 4.
    bool gen2 = (s.deviceId & 0xC0F0) == 0xC030;
    uint32_t topSpeed = gen2 ? 5 : 4;
    uint64_t v = 0;
    if (!num(d.raw, "lane-enable", 7, &v, "device", error))
        return false;
    L.laneEnable = uint32_t(d.raw.contains("lane-enable") ? v : 0);
    v = 0;
    if (!num(d.raw, "switch-id", 63, &v, "device", error))
        return false;
    L.switchId = uint32_t(v);
    auto it = d.raw.find("ports");
    if (it == d.raw.end()) {
        PortSpec& up = L.ports[0];
        up.present = true;
        up.type = 5;
        up.maxSpeed = up.speed = topSpeed;
        // Downstream ports go at 16, 32, … in order. The `< kMaxPorts` bound stops at port 128, so
        // at most eight are placed however large downstreamPorts is.
        for (unsigned k = 0; k < s.downstreamPorts && 16 * (k + 1) < kMaxPorts; ++k) {
            PortSpec& p = L.ports[16 * (k + 1)];
            p.present = true;
            p.maxSpeed = p.speed = topSpeed;
        }
    } else {
        if (!it->is_array()) {
            *error = "field 'ports': must be an array";
            return false;
        }
        // Entries naming the same port merge: later entries start from the fields earlier ones
        // set. Speed and max-speed are reset to the top speed first, and every counter a later
        // "errors" object leaves out goes back to 0.
        for (size_t i = 0; i < it->size(); ++i) {
            const json& e = (*it)[i];
            std::string f = "ports[" + std::to_string(i) + "]";
            if (!e.is_object() || !e.contains("port")) {
                *error = "field '" + f + "': must be an object with 'port'";
                return false;
            }
            if (!num(e, "port", kMaxPorts - 1, &v, f, error))
                return false;
            PortSpec& p = L.ports[v];
            p.present = true;
            p.maxSpeed = p.speed = topSpeed;
            if (auto t = e.find("type"); t != e.end()) {
                // A non-string type becomes "" and so fails like an unknown name. Type 8 can't be
                // written in a profile.
                std::string ts = t->is_string() ? t->get<std::string>() : "";
                if (ts == "upstream")
                    p.type = 5;
                else if (ts == "downstream")
                    p.type = 6;
                else if (ts == "fabric")
                    p.type = 7;
                else if (ts == "management")
                    p.type = 9;
                else {
                    *error = "field '" + f + ".type': upstream, downstream, fabric or management";
                    return false;
                }
            }
            // Each field starts from its current value, so an absent key keeps the default. Speed
            // is not checked against max-speed.
            struct {
                const char* key;
                uint64_t max;
                uint32_t* dst;
            } fields[] = {{"max-width", 63, &p.maxWidth},
                          {"max-speed", 15, &p.maxSpeed},
                          {"speed", 15, &p.speed},
                          {"slot", 0x1FFF, &p.slot},
                          {"mps", 7, &p.mps},
                          {"mrrs", 7, &p.mrrs},
                          {"mpss", 7, &p.mpss},
                          {"aspm", 3, &p.aspm}};
            for (auto& fl : fields) {
                v = *fl.dst;
                if (!num(e, fl.key, fl.max, &v, f, error))
                    return false;
                *fl.dst = uint32_t(v);
            }
            // Width defaults to the max-width just parsed. For example, {"max-width": 8} alone
            // gives an x8 port running at x8.
            v = p.maxWidth;
            if (!num(e, "width", 63, &v, f, error))
                return false;
            p.width = uint32_t(v);
            // Any value that is not a boolean counts as false and disables the port.
            if (auto en = e.find("enabled"); en != e.end())
                p.enabled = en->is_boolean() && en->get<bool>();
            if (auto c = e.find("clock"); c != e.end()) {
                std::string cs = c->is_string() ? c->get<std::string>() : "";
                static const char* names[] = {"common", "sris", "ssc", "ssc-sris"};
                bool found = false;
                // Picks the index of the matching name, which read32 later places as that port's
                // 2-bit clock mode.
                for (uint32_t k = 0; k < 4; ++k)
                    if (cs == names[k]) {
                        p.clock = k;
                        found = true;
                    }
                if (!found) {
                    *error = "field '" + f + ".clock': common, sris, ssc or ssc-sris";
                    return false;
                }
            }
            // Each counter starts from 0 whenever "errors" is present. Each maximum matches the
            // width of the register field it is read back through.
            if (auto er = e.find("errors"); er != e.end()) {
                std::string g = f + ".errors";
                struct {
                    const char* key;
                    uint64_t max;
                    uint32_t* dst;
                } counts[] = {{"receiver", 0xFF, &p.receiver},
                              {"bad-tlp", 0xFFFFFFFF, &p.badTlp},
                              {"bad-dllp", 0xFFFFFFFF, &p.badDllp},
                              {"recovery", 0xFFFF, &p.recovery},
                              {"link-down", 0x1F, &p.linkDown},
                              {"device-status", 0xF, &p.devStatus},
                              {"uncorrectable", 0xFFFFFFFF, &p.uncorrectable},
                              {"correctable", 0xFFFFFFFF, &p.correctable}};
                for (auto& c : counts) {
                    v = 0;
                    if (!num(*er, c.key, c.max, &v, g, error))
                        return false;
                    *c.dst = uint32_t(v);
                }
            }
            if (auto ey = e.find("eye"); ey != e.end()) {
                if (!ey->is_array()) {
                    *error = "field '" + f + ".eye': must be an array";
                    return false;
                }
                // Every entry must name a lane from 0 to 15. Sides it leaves out keep their
                // current values (20/20/40/40 by default), and the others accept 0 to 127.
                for (const json& l : *ey) {
                    if (!l.is_object() || !l.contains("lane") || !readNumber(l["lane"], 15, &v)) {
                        *error = "field '" + f + ".eye': entries need a 'lane' from 0 to 15";
                        return false;
                    }
                    Eye& eye = p.eye[v];
                    struct {
                        const char* key;
                        uint32_t* dst;
                    } sides[] = {
                        {"right", &eye.right}, {"left", &eye.left}, {"up", &eye.up}, {"down", &eye.down}};
                    for (auto& sd : sides) {
                        uint64_t x = *sd.dst;
                        if (!num(l, sd.key, 127, &x, f + ".eye", error))
                            return false;
                        *sd.dst = uint32_t(x);
                    }
                }
            }
        }
    }
    // The first generation's two extra ports (management, x1).
    if (!gen2 && !L.ports[116].present && !L.ports[117].present)
        for (uint32_t x : {116u, 117u}) {
            // Added as x1 management ports at speed 1 only when the profile lists neither port.
            // This also happens with the default layout.
            PortSpec& p = L.ports[x];
            p.present = true;
            p.type = 9;
            p.maxWidth = p.width = 1;
            p.maxSpeed = p.speed = 1;
        }
    // Bus numbers: the upstream port spans the internal bus and the buses
    // below it; the k-th downstream port owns the bus below downstream port k.
    unsigned upBus = d.pcie ? d.pcie->address.bus : 0;
    // Example: upstream bus 3 gives internal bus 4. The upstream port spans 4 up to 4 +
    // downstreamPorts, and each other present port, in port order, including management and fabric
    // ones, takes the next bus: 5, 6, … All values are kept to 8 bits.
    unsigned internal = upBus + 1;
    unsigned k = 0;
    for (uint32_t p = 0; p < kMaxPorts; ++p) {
        PortSpec& ps = L.ports[p];
        if (!ps.present)
            continue;
        if (ps.type == 5) {
            ps.primaryBus = upBus & 0xFF;
            ps.secondaryBus = internal & 0xFF;
            ps.subordinateBus = (internal + s.downstreamPorts) & 0xFF;
        } else {
            unsigned below = internal + 1 + k++;
            ps.primaryBus = internal & 0xFF;
            ps.secondaryBus = below & 0xFF;
            ps.subordinateBus = below & 0xFF;
        }
    }
    return true;
}

// A fault argument: decimal, or hexadecimal with 0x.
bool argNumber(const std::string& text, uint64_t max, uint64_t* out) {
    // strtoull with base 0 also reads a leading 0 as octal ("010" is 8). Trailing characters, an
    // empty string and values above max are rejected.
    if (text.empty())
        return false;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (end == nullptr || *end != 0 || v > max)
        return false;
    *out = v;
    return true;
}

// Fault arguments: a port and optionally an offset.
bool faultPort(const DeviceSpec& d, const char* name, uint32_t port, uint32_t* offset = nullptr) {
    // The first fault of this name whose first argument parses as this port decides. Its second
    // argument is rounded down to a word (0x10E gives 0x10C). A missing or unparsable offset
    // becomes 0xFFFFFFFF, which readFails takes to mean every offset.
    for (const FaultSpec& f : d.faults) {
        if (f.name != name || f.args.empty())
            continue;
        uint64_t p = 0;
        if (!argNumber(f.args[0], kMaxPorts - 1, &p) || p != port)
            continue;
        if (offset != nullptr) {
            uint64_t o = 0;
            *offset = f.args.size() > 1 && argNumber(f.args[1], 0xFFC, &o) ? uint32_t(o & ~3u) : 0xFFFFFFFF;
        }
        return true;
    }
    return false;
}

void stateFactory(uint8_t* data, uint64_t) {
    // Only the magic is written here, and openState checks it on every open.
    memcpy(data, kMagic, sizeof kMagic);
}

std::string statePath(const std::string& dir) {
    return dir + "/ports.bin";
}

// LTSSM histories: a link that trains to L0, and a port without a partner.
const uint32_t kTrainToL0[] = {0x000, 0x001, 0x103, 0x107, 0x201, 0x202, 0x203, 0x207, 0x200, 0x301};
const uint32_t kNoPartner[] = {0x000, 0x001};
// A trained link with the ltssm-recovery fault: after L0 it keeps going through Recovery.
const uint32_t kRecoveryCycle[] = {0x401, 0x403, 0x400, 0x301};

// Answers the AXI window of every port plus a few chip registers. A register the host wrote is
// kept in the state file as a value plus a bit in the port's written bitmap. A register never
// written is computed by factory() from the Layout and the active faults, and counters and
// margining results live in the same file.
class PortUnit : public AxiBlock {
  public:
    PortUnit(SwitchCore& core, Layout layout, std::unique_ptr<DeviceMemory> state,
             tessel::platform::Clock* clock)
        : core_(core), L_(std::move(layout)), state_(std::move(state)), clock_(clock) {
        gen2_ = core.secondGeneration();
    }

    // Claims the whole port window, including ports with no function, which read all ones from
    // factory().
    bool contains(uint32_t a) const override {
        if (a >= sw::kAxiPortWindow && a < kWindowEnd)
            return true;
        return a == kAxiLaneEnable || a == kAxiSbrStatus || a == kAxiSbrChipSelect || a == kAxiSwitchId ||
               (a >= kAxiClockMode && a < kAxiClockMode + 4 * kStations);
    }

    bool readFails(uint32_t a) const override {
        if (a < sw::kAxiPortWindow || a >= kWindowEnd)
            return false;
        // Same port and word-aligned offset split that read32 and write32 use, so a fault offset
        // matches exactly one register word.
        uint32_t port = (a - sw::kAxiPortWindow) / sw::kPortStride;
        uint32_t off = (a - sw::kAxiPortWindow) % sw::kPortStride & ~3u;
        uint32_t faultOff = 0;
        if (faultPort(core_.device(), "port-read-fail", port, &faultOff))
            return faultOff == 0xFFFFFFFF || faultOff == off;
        return false;
    }

    uint32_t read32(uint32_t a) override {
        a &= ~3u;
        if (a == kAxiLaneEnable)
            return L_.laneEnable;
        if (a == kAxiSbrStatus)
            return 0x70000000; // no SBR image loaded: the registers are the only source
        if (a == kAxiSbrChipSelect)
            return 0;
        if (a == kAxiSwitchId)
            return L_.switchId << 16;
        // Example: if port 17 uses "ssc" (index 2), station 1's word at 0xFFF00164 has bits 3..2
        // equal to 2, which gives 0x8 alone.
        if (a >= kAxiClockMode && a < kAxiClockMode + 4 * kStations) {
            uint32_t st = (a - kAxiClockMode) / 4, v = 0;
            for (uint32_t q = 0; q < 16; ++q)
                v |= (L_.ports[16 * st + q].clock & 3) << (2 * q);
            // Only one word in this range can equal sw::kAxiSesEpDisable, and on that word the
            // switch spec's flag overrides the computed bit.
            if (a == sw::kAxiSesEpDisable && !gen2_) {
                // Station 5's clock modes share this register with the first
                // generation's SES endpoint disable bit.
                v = (v & ~sw::kSesEpDisableBit) | (core_.spec().sesEpDisable ? sw::kSesEpDisableBit : 0);
            }
            return v;
        }
        // Everything else contains() accepted lies inside the port window.
        uint32_t port = (a - sw::kAxiPortWindow) / sw::kPortStride;
        uint32_t off = (a - sw::kAxiPortWindow) % sw::kPortStride;
        return portRead(port, off);
    }

    void write32(uint32_t a, uint32_t value) override {
        a &= ~3u;
        if (a < sw::kAxiPortWindow || a >= kWindowEnd)
            return; // straps and status are read-only
        uint32_t port = (a - sw::kAxiPortWindow) / sw::kPortStride;
        uint32_t off = (a - sw::kAxiPortWindow) % sw::kPortStride;
        portWrite(port, off, value);
    }

  private:
    // Atomic view of one word of the state file. Counters use fetch_add or fetch_or, so concurrent
    // updates through this file each take effect.
    std::atomic_ref<uint32_t> w32(uint64_t off) { return state_->word32(off); }
    bool written(uint32_t port, uint32_t off, uint32_t* value) {
        // One bit per register word: offset 0xD48 is bit 850, found in the bitmap word at +104
        // (850 / 32 = 26), bit 18. The port's values sit 4096 bytes apart, at the register's own
        // offset.
        uint32_t bit = off / 4;
        uint32_t word = w32(kOffWritten + port * 128 + (bit / 32) * 4).load();
        if ((word >> (bit % 32) & 1) == 0)
            return false;
        *value = w32(kOffValues + uint64_t(port) * 4096 + off).load();
        return true;
    }
    void store(uint32_t port, uint32_t off, uint32_t value) {
        uint32_t bit = off / 4;
        // The value is stored before the written bit is set. With both atomics sequentially
        // consistent, a reader that sees the bit also sees the value.
        w32(kOffValues + uint64_t(port) * 4096 + off).store(value);
        w32(kOffWritten + port * 128 + (bit / 32) * 4).fetch_or(1u << (bit % 32));
    }
    const PortSpec& spec(uint32_t port) const { return L_.ports[port]; }
    // A port that starts a configured link (first generation: lane ports
    // 0..95 and the two extra ports 116 and 117).
    bool exists(uint32_t port) const {
        // On the second generation, every present port counts.
        if (!spec(port).present)
            return false;
        return gen2_ || port < 96 || port == 116 || port == 117;
    }
    uint32_t maxWidthField(uint32_t port) const {
        // Holds the 6-bit maximum-width field of the link capabilities word, forced to 0 by the
        // port-width-zero fault.
        return faultPort(core_.device(), "port-width-zero", port) ? 0 : spec(port).maxWidth & 0x3F;
    }
    uint32_t linkStatus(uint32_t port) const {
        const PortSpec& p = spec(port);
        // Zero when the link can't train. Otherwise speed 4 at x16 gives 0x4 | 0x100 | 0x2000 =
        // 0x2104, which factory() places in the upper half of link control/status.
        if (p.width == 0 || !p.enabled)
            return 0;
        return (p.speed & 0xF) | (p.width & 0x3F) << 4 | 1u << 13;
    }
    // The default of a port register the host never wrote.
    uint32_t factory(uint32_t port, uint32_t off) {
        // Order matters. Offsets 0x00 and the product code answer for every port number. Port 0
        // and each station's first port then answer chip-wide bitmaps even when they have no
        // function. Only after that do missing ports read all ones and real ones walk the
        // capability chains.
        const PortSpec& p = spec(port);
        uint32_t station = port & ~15u;
        switch (off) {
        case 0x00:
            return 0x1000u | uint32_t(core_.spec().deviceId) << 16;
        case sw::kPortProductCode:
            return core_.spec().productCode << 16;
        default:
            break;
        }
        if (port == 0) {
            // Four words of enabled-port bits. 0x30C covers ports 0–31, 0x310 covers 32–63 and
            // 0x314 covers 64–95, while 0x318 sets only bits 0 and 1 for ports 116 and 117 (other
            // bits get q = kMaxPorts and are skipped).
            if (off >= 0x30C && off <= 0x318) {
                uint32_t v = 0;
                for (uint32_t b = 0; b < 32; ++b) {
                    uint32_t q = (off - 0x30C) / 4 * 32 + b;
                    if (off == 0x318) // the first generation's extra ports 116 and 117
                        q = b < 2 ? 116 + b : kMaxPorts;
                    if (q < kMaxPorts && exists(q) && spec(q).enabled)
                        v |= 1u << b;
                }
                return v;
            }
            if (off == 0x324) {
                // Enabled ports 128..143 map to bits 0..15.
                uint32_t v = 0;
                for (uint32_t b = 0; b < 16; ++b)
                    if (exists(128 + b) && spec(128 + b).enabled)
                        v |= 1u << b;
                return v;
            }
        }
        if (port == station && off == 0x330) { // active lanes of the station
            // Each enabled port sets one bit per lane starting at its own position, clipped to the
            // station. An x4 port at q=0 plus an x8 port at q=8 gives 0xFF0F.
            uint32_t v = 0;
            for (uint32_t q = 0; q < 16; ++q) {
                const PortSpec& s = spec(station + q);
                if (!exists(station + q) || !s.enabled)
                    continue;
                for (uint32_t l = 0; l < s.width && q + l < 16; ++l)
                    v |= 1u << (q + l);
            }
            return v;
        }
        if (!exists(port))
            return 0xFFFFFFFF; // no function behind this lane
        // With the cap-cycle fault, the PM capability points to 0x58, whose next pointer leads
        // back to 0x48, so a walker that follows the list never reaches 0x68.
        bool loop = faultPort(core_.device(), "cap-cycle", port);
        switch (off) {
        case 0x04:
            return 0x00100000;
        case 0x08:
            return 0x06040000u | core_.spec().revision;
        case 0x0C:
            return 0x00010000;
        case 0x18:
            return p.primaryBus | p.secondaryBus << 8 | p.subordinateBus << 16;
        case 0x34:
            return 0xB0;
        case 0xB0:
            // Each read here increments the poison counter that describePorts reports, even though
            // the value also continues the chain to 0x48.
            w32(kOffPoison).fetch_add(1);
            return 0x03 | kCapPm << 8; // VPD: reading it is counted, the tools must not
        case kCapPm:
            return 0x01 | (loop ? kCapLoop : kCapExp) << 8 | 0x0003 << 16;
        case kCapLoop:
            return 0x05 | kCapPm << 8;
        case kCapExp + 0x00:
            // A downstream port reports its physical slot (slot capabilities,
            // +0x14), so its capabilities say the slot is implemented.
            return 0x10 | (0x2 | p.type << 4 | (p.type == 6 ? kSlotImplemented : 0u)) << 16;
        case kCapExp + 0x04:
            return (p.mpss & 7) | 0x8000;
        case kCapExp + 0x08:
            // portRead keeps this upper half (devStatus) from factory even after the host writes
            // the register. Only the lower half holding mps and mrrs can change.
            return (p.mps & 7) << 5 | (p.mrrs & 7) << 12 | (p.devStatus & 0xF) << 16;
        case kCapExp + 0x0C:
            // The port number is reported in bits 31..24 of the link capabilities word.
            return (p.maxSpeed & 0xF) | maxWidthField(port) << 4 | (port & 0xFF) << 24;
        case kCapExp + 0x10:
            // The ASPM bits from the profile sit in the lower half, which the host may overwrite.
            // margin() reads this word through portRead to see whichever ASPM setting is current.
            return linkStatus(port) << 16 | (p.aspm & 3);
        case kCapExp + 0x14:
            // Takes the 13-bit physical slot number in bits 31..19, matching the 0x1FFF limit
            // parseLayout enforces.
            return (p.slot & 0x1FFF) << 19;
        case kCapExp + 0x30:
            return 0;
        case kExtFirst:
            // Each extended header takes its ID in bits 15..0, version 1 in bits 19..16 and the
            // next offset in bits 31..20. kExtAer's next offset is 0, which ends the list.
            return 0x0009 | 1u << 16 | kExtSecond << 20;
        case kExtSecond:
            return 0x0009 | 1u << 16 | kExtMargin << 20;
        case kExtMargin:
            return 0x0027 | 1u << 16 | kExtAer << 20;
        case kExtMargin + 4:
            return faultPort(core_.device(), "lm-not-ready", port) ? 0 : 1u << 16;
        case kExtAer:
            return 0x0001 | 2u << 16;
        case kExtAer + 4:
            return p.uncorrectable;
        case kExtAer + 0x10:
            return p.correctable;
        case 0xFAC:
            // Wraps modulo 2^32 when profile count plus growth overflows.
            return p.badTlp + errorGrowth(port);
        case 0xFB0:
            return p.badDllp;
        default:
            break;
        }
        // The 16 lane control/status words start at kExtMargin + 8. Their default has 0x9C38 in
        // both halves, the same control value margin() stores back unchanged.
        if (off >= kExtMargin + 8 && off < kExtMargin + 8 + 64)
            return 0x9C38u << 16 | 0x9C38;
        return 0;
    }

    // The bad TLPs a port with the counter-errors fault has counted so far:
    // RATE (default 10) per second of lab time, wrapping as the register does.
    uint32_t errorGrowth(uint32_t port) {
        // The first counter-errors fault for this port decides. A rate argument that fails to
        // parse skips that fault entirely. Example: rate 10 at 2500 ms of lab time gives 10 * 2500
        // / 1000 = 25, and with no clock the growth stays 0.
        for (const FaultSpec& f : core_.device().faults) {
            uint64_t p = 0, rate = 10;
            if (f.name != "counter-errors" || f.args.empty() || !argNumber(f.args[0], kMaxPorts - 1, &p) ||
                p != port)
                continue;
            if (f.args.size() > 1 && !argNumber(f.args[1], 0xFFC, &rate))
                continue;
            const uint64_t ms = clock_ != nullptr ? clock_->nowNs() / 1000000 : 0;
            return uint32_t(rate * ms / 1000);
        }
        return 0;
    }

    // Bit 0 zeroes the receiver count and bit 1 the recovery count. Only writes with bit 31 to
    // 0xBF4 or 0xBC4 set them, and nothing here clears them again.
    uint32_t clearedBits(uint32_t port) { return w32(kOffCleared + 4 * port).load(); }

    // Order matters. A station's first port answers the shared counter selects, LTSSM and monitor
    // registers before anything else. Margining words come next, and the generic
    // written-or-factory path comes last.
    uint32_t portRead(uint32_t port, uint32_t off) {
        uint32_t station = port & ~15u;
        uint32_t st = port / 16;
        uint32_t value = 0;
        if (port == station) {
            switch (off) {
            case 0xBF4: {
                // The selector in bits 27..24 of the last written value picks a port of the
                // station. For example, after writing 0x03000000 at port 16, the read returns
                // 0x03000000 | port 19's receiver count, or just the selector once that count was
                // cleared.
                uint32_t sel = written(port, off, &value) ? (value >> 24 & 0xF) : 0;
                uint32_t q = station + sel;
                uint32_t count = (clearedBits(q) & 1) ? 0 : spec(q).receiver & 0xFF;
                return sel << 24 | count;
            }
            case 0xBC4: {
                uint32_t sel = written(port, off, &value) ? (value >> 24 & 0xF) : 0;
                uint32_t q = station + sel;
                uint32_t count = (clearedBits(q) & 2) ? 0 : spec(q).recovery & 0xFFFF;
                return sel << 24 | count;
            }
            case 0x254: {
                // The selector is bits 15..12. Example: port 2 of the station with linkDown 3
                // reads 0x2000 | 3 << 3 | 1 << 8 = 0x2118.
                uint32_t sel = written(port, off, &value) ? (value >> 12 & 0xF) : 0;
                const PortSpec& q = spec(station + sel);
                return sel << 12 | (q.linkDown & 0x1F) << 3 | (q.linkDown != 0 ? 1u : 0u) << 8;
            }
            case 0xBB0:
            case 0xBB4:
                return ltssmRead(port, off);
            case 0x3E0:
                // Reads reflect only the running flag, never the value last written.
                return w32(kOffMonitor + 4 * st).load() ? 0x98000000 : 0;
            case 0x3E4:
                return monitorRead(st);
            default:
                break;
            }
        }
        // These words hold margin()'s last response, or the factory value until the first command.
        // A port with no function falls through to the plain store below.
        if (off >= kExtMargin + 8 && off < kExtMargin + 8 + 64 && exists(port)) {
            if (written(port, off, &value))
                return value;
            return factory(port, off);
        }
        // Host values replace factory ones, except the two registers whose upper status half must
        // keep following the profile.
        if (written(port, off, &value)) {
            // Registers whose status half stays the hardware's.
            if (exists(port) && (off == kCapExp + 0x08 || off == kCapExp + 0x10))
                return (factory(port, off) & 0xFFFF0000) | (value & 0xFFFF);
            return value;
        }
        return factory(port, off);
    }

    // Writes to 0x00 and the product code are dropped on every port. The station port's counter,
    // monitor and LTSSM registers have side effects. Margining writes go to the responder, and
    // everything else is stored as written.
    void portWrite(uint32_t port, uint32_t off, uint32_t value) {
        uint32_t station = port & ~15u;
        uint32_t st = port / 16;
        if (off == 0x00 || off == sw::kPortProductCode)
            return;
        if (port == station) {
            switch (off) {
            case 0xBF4:
            case 0xBC4:
                // Bit 31 clears the selected port's count for good (bit 0 for receiver, bit 1 for
                // recovery). The stored value drops bit 31, so later reads echo only the selector.
                if (value & 0x80000000)
                    w32(kOffCleared + 4 * (station + (value >> 24 & 0xF))).fetch_or(off == 0xBF4 ? 1u : 2u);
                store(port, off, value & 0x7FFFFFFF);
                return;
            case 0x3E0:
                // 0xD8000000 starts the station's monitor and records the start time, and
                // 0x40000000 stops it. Any other value is only stored.
                if (value == 0xD8000000) {
                    w32(kOffMonitor + 4 * st).store(1);
                    state_->word64(kOffMonitorStart + 8 * st).store(clock_ != nullptr ? clock_->nowNs() : 0);
                } else if (value == 0x40000000) {
                    w32(kOffMonitor + 4 * st).store(0);
                }
                store(port, off, value);
                return;
            case 0x3F0:
                // Rewinds the read-out so the next 0x3E4 read returns counter 0 again.
                if (value == 0x25)
                    w32(kOffReadout + 4 * st).store(0);
                store(port, off, value);
                return;
            case 0xBB0:
                store(port, off, value);
                return;
            default:
                break;
            }
        }
        if (off >= kExtMargin + 8 && off < kExtMargin + 8 + 64 && exists(port)) {
            // Only the lower 16 bits of the host's value reach the responder. margin() itself
            // writes the response half.
            margin(port, (off - kExtMargin - 8) / 4, value & 0xFFFF);
            return;
        }
        store(port, off, value);
    }

    // ---- LTSSM ----------------------------------------------------------
    uint32_t ltssmRead(uint32_t station, uint32_t off) {
        // The select word is the last value written to the station's 0xBB0. On the second
        // generation, bits 23..20 pick the port, both of bits 29..28 enable sampling, and 0xBB0
        // reads back the select. On the first generation, bits 31..28 pick the port, bit 20
        // enables, and 0xBB4 reads 0.
        uint32_t sel = 0;
        if (!written(station, 0xBB0, &sel))
            sel = 0;
        uint32_t q = gen2_ ? (sel >> 20 & 0xF) : (sel >> 28 & 0xF);
        if (off == 0xBB0 && gen2_)
            return sel;
        if (off == 0xBB4 && !gen2_)
            return 0;
        bool selecting = gen2_ ? (sel & 0x30000000) == 0x30000000 : (sel & 0x100000) != 0;
        if (!selecting)
            return off == 0xBB0 ? sel : 0;
        uint32_t port = station + q;
        const PortSpec& p = spec(port);
        // Every sampled read advances the port's own sample counter, so consecutive reads step
        // through the history. With ltssm-recovery, read n=11 returns kRecoveryCycle[1].
        uint32_t n = w32(kOffLtssmSample + 4 * port).fetch_add(1);
        uint32_t code;
        if (exists(port) && p.enabled && p.width != 0 && n >= std::size(kTrainToL0) &&
            faultPort(core_.device(), "ltssm-recovery", port))
            code = kRecoveryCycle[(n - std::size(kTrainToL0)) % std::size(kRecoveryCycle)];
        else if (exists(port) && p.enabled && p.width != 0)
            code = kTrainToL0[n < std::size(kTrainToL0) ? n : std::size(kTrainToL0) - 1];
        else
            code = kNoPartner[n % std::size(kNoPartner)];
        if (gen2_)
            return code;
        // The first generation's answer keeps the select's bits 31..20 and places the state code
        // in the low bits, with 0x5000 in between.
        return (sel & 0xFFF00000) | 0x5000 | code; // bits 17..12 carry unrelated debug bits
    }

    // ---- Performance monitor --------------------------------------------
    uint32_t monitorRead(uint32_t st) {
        // Each 0x3E4 read returns the next of 224 counters, wrapping. Counters 0–95 are ingress
        // TLP counts, six kinds for each of the station's 16 ports. Counters 96–191 are the same
        // for egress. Counters 192–207 are ingress DLLP counts per port and 208–223 egress.
        // Example: i=100 is egress, port q=0, kind 4.
        uint32_t i = w32(kOffReadout + 4 * st).fetch_add(1) % 224;
        uint64_t ms = 0;
        if (w32(kOffMonitor + 4 * st).load() && clock_ != nullptr) {
            uint64_t start = state_->word64(kOffMonitorStart + 8 * st).load();
            uint64_t now = clock_->nowNs();
            // A stopped monitor gives ms = 0, so every counter reads 0 until it is started again.
            ms = now > start ? (now - start) / 1000000 : 0;
        }
        uint32_t q, kind;
        bool egress;
        bool dllp = false;
        if (i < 192) {
            egress = i >= 96;
            q = (i % 96) / 6;
            kind = (i % 96) % 6;
        } else {
            dllp = true;
            egress = i >= 208;
            q = (i - 192) % 16;
            kind = 0;
        }
        uint32_t port = 16 * st + q;
        const PortSpec& p = spec(port);
        if (!exists(port) || !p.enabled || p.width == 0)
            return 0;
        // Traffic per millisecond grows with width and speed; egress carries
        // a little less than ingress. Headers of 5 dwords, payloads of 16.
        uint64_t h = uint64_t(p.width) * p.speed * (egress ? 900 : 1000);
        // Example: x16 at speed 4 ingress gives h = 64000 per millisecond. The payload kinds
        // multiply it by 21, so 5 header dwords plus 16 payload dwords.
        uint64_t rate;
        if (dllp)
            rate = h;
        else
            switch (kind) {
            case 0:
                rate = h;
                break; // PH
            case 1:
                rate = h * 21;
                break; // PDW
            case 2:
                rate = h / 4;
                break; // NPH
            case 3:
                rate = h / 4 * 6;
                break; // NPDW
            case 4:
                rate = h / 2;
                break; // CplH
            default:
                rate = h / 2 * 21;
                break; // CplW
            }
        uint64_t count = rate * ms;
        // Example: x16 at speed 4 egress gives h = 57600, and PDW over 1 ms is 1209600 - 2 * 57600
        // = 1094400.
        if (!dllp && egress && !gen2_ && (kind == 1 || kind == 3 || kind == 5)) {
            uint64_t headers = (kind == 1 ? h : kind == 3 ? h / 4 : h / 2) * ms;
            count -= 2 * headers; // the first generation counts egress dwords without two per header
        }
        return uint32_t(count); // 32-bit counters wrap
    }

    // ---- Lane margining responder ----------------------------------------
    void margin(uint32_t port, uint32_t lane, uint32_t control) {
        // The control word has the receiver in bits 2..0, the command type in bits 5..3 and the
        // payload in bits 15..8. The response echoes receiver and type unless a case changes them,
        // and is stored as response << 16 | control in the lane's word for portRead to return.
        uint32_t rcv = control & 7, type = control >> 3 & 7, payload = control >> 8 & 0xFF;
        uint32_t respRcv = rcv, respType = type, respPayload = payload;
        const Eye& eye = spec(port).eye[lane];
        uint64_t laneOff = kOffLane + (uint64_t(port) * 16 + lane) * 4;
        bool wrongRcv = faultPort(core_.device(), "lm-wrong-receiver", port);
        // This control value is stored unchanged in both halves, with no lane state touched.
        if (control == 0x9C38) {
            store(port, kExtMargin + 8 + 4 * lane, 0x9C38u << 16 | control);
            return;
        }
        switch (type) {
        case 1:
            switch (payload) {
            // Type 1 payloads 0x88..0x8C each get a fixed answer (0x89 gives 64, 0x8A gives 32),
            // and any other payload gets 0.
            case 0x88:
                respPayload = 0x07;
                break;
            case 0x89:
                respPayload = 0x7F & 64;
                break;
            case 0x8A:
                respPayload = 0x3F & 32;
                break;
            case 0x8B:
                respPayload = 50;
                break;
            case 0x8C:
                respPayload = 50;
                break;
            default:
                respPayload = 0;
                break;
            }
            break;
        case 2:
            // Payload 0x0F puts the lane back to normal settings, which describePorts no longer
            // lists. A payload with both top bits set stores its low 6 bits plus one as the lane's
            // error limit, so 0xC5 stores 6.
            if (payload == 0x0F)
                w32(laneOff).store(0);
            else if ((payload & 0xC0) == 0xC0)
                w32(kOffErrLimit + (uint64_t(port) * 16 + lane) * 4).store((payload & 0x3F) + 1);
            break;
        case 3:
        case 4: {
            uint32_t step, limit;
            if (type == 3) {
                step = payload & 0x3F;
                limit = (payload & 0x40) ? eye.left : eye.right;
            } else {
                step = payload & 0x7F;
                limit = (payload & 0x80) ? eye.down : eye.up;
            }
            // Bit 16 makes the saved step nonzero even for control 0, so describePorts lists the
            // lane as away from normal settings.
            w32(laneOff).store(control | 0x10000);
            // Reads link control through portRead, so ASPM bits the host wrote count as well as
            // the profile's aspm.
            if (spec(port).type != 0 && (portRead(port, kCapExp + 0x10) & 3) != 0)
                w32(kOffAspmViolation).fetch_add(1);
            uint32_t errLimit = w32(kOffErrLimit + (uint64_t(port) * 16 + lane) * 4).load();
            uint32_t errors = errLimit != 0 ? errLimit : 1;
            // Inside the eye the answer is 0x80. Beyond it the answer is the stored error limit
            // (limit + 1), or 1 when none was set, kept to 5 bits. Example: right = 20 with
            // payload 0x15 (step 21, right side) gives 1 without a limit.
            respPayload = step <= limit ? 0x80 : (errors & 0x1F);
            // The lm-wrong-receiver fault shifts only step responses, to the next receiver modulo
            // 8.
            if (wrongRcv)
                respRcv = (rcv + 1) & 7;
            break;
        }
        default:
            respPayload = 0;
            break;
        }
        uint32_t resp = respRcv | respType << 3 | respPayload << 8;
        store(port, kExtMargin + 8 + 4 * lane, resp << 16 | control);
    }

    // The core must outlive the unit. The Layout is a private copy, the state file is owned here,
    // and a null clock makes every time-based value 0.
    SwitchCore& core_;
    Layout L_;
    std::unique_ptr<DeviceMemory> state_;
    tessel::platform::Clock* clock_;
    bool gen2_ = false;
};

std::unique_ptr<DeviceMemory> openState(const std::string& dir, std::string* error) {
    // A failed open returns null with open's own error. A file that opens but lacks the magic is
    // rejected here.
    auto state = DeviceMemory::open(statePath(dir), kStateSize, 0, stateFactory, error);
    if (state && memcmp(state->data(), kMagic, sizeof kMagic) != 0) {
        *error =
            statePath(dir) + ": not the port state of a switch (veldlab reset puts the factory state back)";
        return nullptr;
    }
    return state;
}

} // namespace

std::unique_ptr<AxiBlock> createPortUnit(SwitchCore& core, const std::string& stateDir,
                                         tessel::platform::Clock* clock, std::string* error) {
    Layout layout;
    // The profile is parsed before the state file is opened, so a rejected profile never touches
    // the file.
    if (!parseLayout(core.device(), core.spec(), &layout, error))
        return nullptr;
    auto state = openState(stateDir, error);
    if (!state)
        return nullptr;
    return std::make_unique<PortUnit>(core, std::move(layout), std::move(state), clock);
}

bool validatePortSpec(const DeviceSpec& device, std::string* error) {
    SwitchSpec s;
    if (!parseSwitchSpec(device, &s, error))
        return false;
    // Parses the switch spec, then the port layout. The port-unit faults' arguments are checked
    // only after both succeed.
    auto layout = std::make_unique<Layout>();
    if (!parseLayout(device, s, layout.get(), error))
        return false;
    for (size_t i = 0; i < device.faults.size(); ++i) {
        const FaultSpec& f = device.faults[i];
        for (const FaultInfo& info : portUnitFaults()) {
            if (f.name != info.name)
                continue;
            uint64_t v = 0;
            // Every port-unit fault's first argument must name a port. A second argument is
            // checked against 0xFFC whether it is an offset or a counter-errors rate.
            if (!argNumber(f.args[0], kMaxPorts - 1, &v) ||
                (f.args.size() > 1 && !argNumber(f.args[1], 0xFFC, &v))) {
                *error = "field 'faults[" + std::to_string(i) + "].args': fault '" + f.name +
                         "' takes a port from 0 to 143" +
                         (info.maxArgs < 2                             ? ""
                          : std::string(info.name) == "counter-errors" ? " and a rate up to 4092"
                                                                       : " and an offset up to 0xffc");
                return false;
            }
        }
    }
    return true;
}

bool resetPortState(const std::string& stateDir, std::string* error) {
    // Rewrites the state file from stateFactory, with the same size and arguments openState uses.
    return DeviceMemory::reset(statePath(stateDir), kStateSize, 0, stateFactory, error);
}

// Reports the state file only, not the profile: the two counters, the stations whose monitor is
// running, each port's lanes with saved margin steps, and each port's host-written registers.
std::vector<std::string> describePorts(const DeviceSpec& device, const std::string& stateDir) {
    std::vector<std::string> lines;
    std::string error;
    auto state = openState(stateDir, &error);
    if (!state) {
        lines.push_back("ports: " + error);
        return lines;
    }
    char line[200];
    snprintf(line, sizeof line, "ports: capability reads at 0xB0: %u; margin steps with ASPM on: %u",
             state->word32(kOffPoison).load(), state->word32(kOffAspmViolation).load());
    lines.push_back(line);
    std::string running;
    for (uint32_t st = 0; st < kStations; ++st)
        if (state->word32(kOffMonitor + 4 * st).load())
            running += " " + std::to_string(st);
    lines.push_back("ports: performance monitor running on stations:" +
                    (running.empty() ? std::string(" none") : running));
    for (uint32_t p = 0; p < kMaxPorts; ++p) {
        std::string off;
        for (uint32_t l = 0; l < 16; ++l)
            if (state->word32(kOffLane + (uint64_t(p) * 16 + l) * 4).load() != 0)
                off += " " + std::to_string(l);
        if (!off.empty())
            lines.push_back("port " + std::to_string(p) + ": lanes away from normal settings:" + off);
        std::string regs;
        // The written bitmap is walked in bit order, so registers appear by rising offset. Port 16
        // with 0x2F written at 0x70 adds " 070=0000002F".
        for (uint32_t w = 0; w < 32; ++w) {
            uint32_t bits = state->word32(kOffWritten + p * 128 + w * 4).load();
            for (uint32_t b = 0; b < 32; ++b)
                if (bits >> b & 1) {
                    uint32_t o = (w * 32 + b) * 4;
                    snprintf(line, sizeof line, " %03X=%08X", o,
                             state->word32(kOffValues + uint64_t(p) * 4096 + o).load());
                    regs += line;
                }
        }
        if (!regs.empty())
            lines.push_back("port " + std::to_string(p) + ": host-written registers:" + regs);
    }
    (void)device;
    return lines;
}

std::vector<uint32_t> downstreamSlots(const DeviceSpec& device, const SwitchSpec& spec) {
    // A profile that fails to parse yields no slots. Otherwise the slots of downstream ports are
    // listed in port order, duplicates included.
    auto layout = std::make_unique<Layout>();
    std::string error;
    std::vector<uint32_t> slots;
    if (!parseLayout(device, spec, layout.get(), &error))
        return slots;
    for (uint32_t port = 0; port < kMaxPorts; ++port)
        if (layout->ports[port].present && layout->ports[port].type == 6)
            slots.push_back(layout->ports[port].slot);
    return slots;
}

// Builds three configuration pages as little-endian byte buffers whose first two bytes hold their
// own length. An unparsable profile gives no pages.
std::vector<ConfigPageStore::Page> portConfigPages(const DeviceSpec& device, const SwitchSpec& spec) {
    auto layout = std::make_unique<Layout>();
    std::string error;
    if (!parseLayout(device, spec, layout.get(), &error))
        return {};
    auto put32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) {
        for (int i = 0; i < 4; ++i)
            v[at + i] = uint8_t(x >> (8 * i));
    };
    auto finish = [](std::vector<uint8_t>& v) {
        v[0] = uint8_t(v.size());
        v[1] = uint8_t(v.size() >> 8);
    };
    // With no upstream port the host stays 0. With several, the last one in port order is used.
    uint32_t host = 0;
    std::vector<uint32_t> downs, all;
    for (uint32_t p = 0; p < kMaxPorts; ++p) {
        const PortSpec& ps = layout->ports[p];
        if (!ps.present)
            continue;
        if (ps.type == 5)
            host = p;
        else if (ps.type == 6)
            downs.push_back(p);
        if (all.size() < 38)
            all.push_back(p);
    }
    // An 8-byte header is followed by one 28-byte record per downstream port and a closing record,
    // so two downstream ports give 92 bytes, a length of 0x5C.
    std::vector<uint8_t> e022(8 + 28 * (downs.size() + 1), 0);
    e022[4] = 1;
    size_t at = 8;
    for (uint32_t p : downs) {
        e022[at] = uint8_t(host);
        e022[at + 4] = uint8_t(p);
        at += 28;
    }
    e022[at] = uint8_t(host);
    e022[at + 4] = 255; // a host port without a downstream port
    finish(e022);
    std::vector<uint8_t> e00f(4 + 56, 0);
    e00f[4] = uint8_t(host);
    // The downstream ports form a bitmap of five 32-bit words (160 bits cover all 144 ports),
    // written at bytes 20..39.
    uint32_t bitmap[5] = {};
    for (uint32_t p : downs)
        bitmap[p / 32] |= 1u << (p % 32);
    for (unsigned d = 0; d < 5; ++d)
        put32(e00f, 4 + 16 + 4 * d, bitmap[d]);
    finish(e00f);
    // A 68-byte header is followed by 24-byte records for the first 38 present ports. Each record
    // holds the port number, a role code (3 upstream, 0 downstream, 2 otherwise) and the slot plus
    // 100.
    std::vector<uint8_t> e00e(68 + 24 * all.size(), 0);
    at = 68;
    for (uint32_t p : all) {
        const PortSpec& ps = layout->ports[p];
        e00e[at] = uint8_t(p);
        e00e[at + 1] = ps.type == 5 ? 3 : ps.type == 6 ? 0 : 2;
        put32(e00e, at + 4, ps.slot + 100);
        at += 24;
    }
    finish(e00e);
    return {{0xE022, 0, e022}, {0xE00F, 0, e00f}, {0xE00E, 0, e00e}};
}

// validatePortSpec checks arguments only for faults named here. For an entry whose maxArgs is
// below 2, its error message describes only the port.
std::vector<FaultInfo> portUnitFaults() {
    return {
        {"port-read-fail", 1, 2,
         "reads of port PORT's registers fail (all, or only OFFSET); args: PORT [OFFSET]"},
        {"cap-cycle", 1, 1, "port PORT's capability list loops (0x48 -> 0x58 -> 0x48); arg: PORT"},
        {"port-width-zero", 1, 1, "port PORT's link capabilities give a maximum width of 0; arg: PORT"},
        {"lm-wrong-receiver", 1, 1,
         "port PORT's margining responder answers steps for another receiver; arg: PORT"},
        {"lm-not-ready", 1, 1, "port PORT's margining ready bit stays clear; arg: PORT"},
        {"ltssm-recovery", 1, 1,
         "port PORT's link, once trained to L0, keeps going through Recovery (RcvrLock, RcvrCfg, Idle) and "
         "back; arg: PORT"},
        {"counter-errors", 1, 2,
         "port PORT's bad-TLP counter grows by RATE (default 10) per second of lab time; args: PORT [RATE]"},
    };
}

} // namespace lab
