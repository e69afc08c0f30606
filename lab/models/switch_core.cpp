// The lab's switch core: lab.json fields, the AXI address map of the chip
// (identification registers, mode strap, per-port configuration registers,
// host-written registers) and the "switch" device type.
#include "lab/models/firmware_console.h"
#include "lab/models/scsi_node.h"
#include "lab/models/spdm_slots.h"
#include "lab/models/switch.h"
#include "lab/models/switch_firmware.h"
#include "lab/models/switch_flash.h"
#include "lab/models/switch_ports.h"
#include "lab/models/switch_straps.h"
#include "lab/sdb_device.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace lab {

namespace {

// The signal of the "kill-after" fault: INT, TERM, HUP or PIPE (0 otherwise).
int killSignalOf(const std::string& name) {
    // Any other name, including an empty one, gives 0. The constructor then treats a 0 signal as
    // no kill fault at all, so pathAccessFails never counts or signals.
    return name == "INT"    ? SIGINT
           : name == "TERM" ? SIGTERM
           : name == "HUP"  ? SIGHUP
           : name == "PIPE" ? SIGPIPE
                            : 0;
}

using json = nlohmann::ordered_json;

// Reads one number field of a lab.json object into *out. A missing key is an error only when
// required. Otherwise it returns true and leaves *out untouched, so callers needing a default must
// set it themselves. The key looked up and the field name shown in errors differ for nested
// objects such as "endpoints[2].port". A value readNumber refuses gets an error naming the bound
// in hexadecimal: max 0xFFFF gives "must be a number from 0 to 0xffff".
bool numField(const json& obj, const char* key, const std::string& field, uint64_t max, uint64_t* out,
              bool required, std::string* error) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (required) {
            *error = "field '" + field + "': missing";
            return false;
        }
        return true;
    }
    if (!readNumber(*it, max, out)) {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(max));
        *error = "field '" + field + "': must be a number from 0 to " + buf;
        return false;
    }
    return true;
}

// Two-digit decimal groups written as hexadecimal digits (104 -> 0x0104).
uint32_t decimalAsHex(unsigned n) {
    // Each pass takes the lowest decimal digit and places it one hex nibble higher. For 104 the
    // digits 4, 0 and 1 go to shifts 0, 4 and 8, giving 0x104. An input of 0 gives 0.
    uint32_t v = 0;
    for (unsigned shift = 0; n != 0; shift += 4, n /= 10)
        v |= uint32_t(n % 10) << shift;
    return v;
}

// The product code a part of `lanes` lanes carries in its port register 0xB7C.
bool productCodeFor(uint16_t deviceId, uint8_t revision, unsigned lanes, uint32_t* code) {
    // Given parseSwitchSpec's 0xC0xx check, this mask test is true exactly for the 0xC03x ids.
    // Every other id takes the first-generation rule below.
    bool gen2 = (deviceId & 0xC0F0) == 0xC030;
    if (!gen2) {
        // The first generation knows only these six lane counts. Its code is 0xA000 plus the lane
        // count written decimal-as-hex, so 48 lanes gives 0xA048.
        switch (lanes) {
        case 24:
        case 32:
        case 48:
        case 64:
        case 80:
        case 96:
            *code = 0xA000 | decimalAsHex(lanes);
            return true;
        default:
            return false;
        }
    }
    // The 0xC030 part at revision 0xA0 uses a fixed table. A lane count missing from it fails
    // rather than falling through to the general rule below.
    if (deviceId == 0xC030 && revision == 0xA0) {
        static const struct {
            unsigned lanes;
            uint32_t code;
        } a0[] = {{72, 0x48}, {88, 0x64}, {104, 0x80}, {136, 0x96}, {144, 0x128}};
        for (const auto& r : a0)
            if (r.lanes == lanes) {
                *code = r.code;
                return true;
            }
        return false;
    }
    // Other second-generation parts carry the lane count itself decimal-as-hex, so 104 lanes gives
    // 0x104. Zero and counts above three digits are refused.
    if (lanes == 0 || lanes > 999)
        return false;
    *code = decimalAsHex(lanes);
    return true;
}

} // namespace

// Parses and checks one switch entry; *out is written only on success. Field order matters. Device
// id and revision come first because the lane count maps to a product code through them.
// downstream-ports must be known before endpoint ports are checked against it. The scratch
// variable v is reused across fields, so each optional field either tests contains() or resets v
// before reading.
bool parseSwitchSpec(const DeviceSpec& d, SwitchSpec* out, std::string* error) {
    const json& raw = d.raw;
    SwitchSpec s;
    uint64_t v = 0;
    if (!numField(raw, "device-id", "device-id", 0xFFFF, &v, true, error))
        return false;
    s.deviceId = uint16_t(v);
    // Any 0xC0xx id passes this test. The ids named in the message are examples, not the accepted
    // set.
    if ((s.deviceId & 0xFF00) != 0xC000) {
        *error = "field 'device-id': a switch device id is 0xC0xx (0xC010, 0xC012, 0xC030, 0xC034)";
        return false;
    }
    if (!numField(raw, "revision", "revision", 0xFF, &v, true, error))
        return false;
    s.revision = uint8_t(v);
    // An explicit product-code wins over one derived from lanes. With both given, a lane count
    // that maps to no part is still accepted and the derived code is dropped.
    bool haveCode = raw.contains("product-code");
    if (haveCode) {
        if (!numField(raw, "product-code", "product-code", 0xFFFF, &v, true, error))
            return false;
        s.productCode = uint32_t(v);
    }
    if (raw.contains("lanes")) {
        if (!numField(raw, "lanes", "lanes", 999, &v, true, error))
            return false;
        uint32_t code = 0;
        if (!productCodeFor(s.deviceId, s.revision, unsigned(v), &code) && !haveCode) {
            *error = "field 'lanes': no part of this device id and revision has " + std::to_string(v) +
                     " lanes (give 'product-code' instead)";
            return false;
        }
        if (!haveCode)
            s.productCode = code;
    } else if (!haveCode) {
        *error = "field 'lanes': missing (or give 'product-code')";
        return false;
    }
    if (!numField(raw, "mode-strap", "mode-strap", 3, &v, false, error))
        return false;
    // Without the contains() test, a missing key would leave v holding the previous field's value
    // (product code or lane count), because numField does not touch it.
    s.modeStrap = raw.contains("mode-strap") ? uint32_t(v) : 0;
    // Only a JSON boolean is accepted here; 0 or 1 as a number is refused.
    if (auto it = raw.find("ses-ep-disable"); it != raw.end()) {
        if (!it->is_boolean()) {
            *error = "field 'ses-ep-disable': must be true or false";
            return false;
        }
        s.sesEpDisable = it->get<bool>();
    }
    if (raw.contains("downstream-ports")) {
        if (!numField(raw, "downstream-ports", "downstream-ports", 32, &v, true, error))
            return false;
        if (v == 0) {
            *error = "field 'downstream-ports': must be a number from 1 to 32";
            return false;
        }
        s.downstreamPorts = unsigned(v);
    }
    PciAddress a = d.pcie ? d.pcie->address : PciAddress{};
    // The internal bus plus one bus per downstream port must fit below 256. At bus 250, five ports
    // need 250 + 1 + 5 = 256 and are refused. Without a pcie reach, a zero address is used and
    // this check is skipped.
    if (d.pcie && unsigned(a.bus) + 1 + s.downstreamPorts > 255) {
        *error = "field 'downstream-ports': the buses below the switch would pass bus 255";
        return false;
    }
    // The default BAR0 sets bit 46, puts the segment's low byte in bits 32-39 and the bus in bits
    // 24-31. Segment 0, bus 3 gives 0x400003000000. Only bits 24 and up are set, so the default is
    // always a multiple of 16 MiB.
    s.bar0 = (uint64_t(1) << 46) | (uint64_t(a.segment & 0xFF) << 32) | (uint64_t(a.bus) << 24);
    if (raw.contains("bar0")) {
        if (!numField(raw, "bar0", "bar0", (uint64_t(1) << 52) - 1, &v, true, error))
            return false;
        // The mask test relies on sw::kBar0Size being a power of two. Per the message, any set bit
        // below 16 MiB is refused.
        if (v == 0 || (v & (sw::kBar0Size - 1)) != 0) {
            *error = "field 'bar0': must be a nonzero address aligned to 16 MiB";
            return false;
        }
        s.bar0 = v;
    }
    if (auto it = raw.find("endpoints"); it != raw.end()) {
        if (!it->is_array()) {
            *error = "field 'endpoints': must be an array";
            return false;
        }
        // Endpoints are checked in array order. The duplicate-port test therefore only looks back
        // at entries already accepted, and the error names the later of two entries on one port.
        for (size_t i = 0; i < it->size(); ++i) {
            const json& e = (*it)[i];
            std::string f = "endpoints[" + std::to_string(i) + "]";
            if (!e.is_object()) {
                *error = "field '" + f + "': must be an object";
                return false;
            }
            SwitchEndpointSpec ep;
            if (!numField(e, "port", f + ".port", 31, &v, true, error))
                return false;
            ep.port = unsigned(v);
            // The port field accepts 0 to 31, but the real limit is the switch's own
            // downstreamPorts. For example, port 4 on a four-port switch is refused.
            if (ep.port >= s.downstreamPorts) {
                *error = "field '" + f + ".port': the switch has " + std::to_string(s.downstreamPorts) +
                         " downstream ports";
                return false;
            }
            for (const auto& e2 : s.endpoints)
                if (e2.port == ep.port) {
                    *error = "field '" + f + ".port': another endpoint is below the same port";
                    return false;
                }
            // Vendor stops at 0xFFFE, one below the field's full 16-bit range.
            if (!numField(e, "vendor", f + ".vendor", 0xFFFE, &v, true, error))
                return false;
            ep.vendor = uint16_t(v);
            if (!numField(e, "device", f + ".device", 0xFFFF, &v, true, error))
                return false;
            ep.device = uint16_t(v);
            if (!numField(e, "class", f + ".class", 0xFFFFFF, &v, true, error))
                return false;
            ep.classCode = uint32_t(v);
            // header-type is optional. Resetting v makes a missing one 0 rather than the class
            // code just read.
            v = 0;
            if (!numField(e, "header-type", f + ".header-type", 0x7F, &v, false, error))
                return false;
            ep.headerType = uint8_t(v);
            s.endpoints.push_back(ep);
        }
    }
    *out = std::move(s);
    return true;
}

// ---------------------------------------------------------------------------

namespace {

// The register file starts with this 8-byte magic. The register slot count follows at offset 8 and
// the hierarchy function count at offset 12, both as little-endian 32-bit values.
const char kStateMagic[8] = {'V', 'L', 'A', 'B', 'S', 'W', '0', '1'};

void put32le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The factory state: the header, nothing written by the host.
void stateFactory(uint8_t* data, uint64_t) {
    // The size argument is ignored; only these 16 header bytes are set.
    memcpy(data, kStateMagic, sizeof kStateMagic);
    put32le(data + 8, sw::kRegisterSlots);
    put32le(data + 12, sw::kHierarchyFunctions);
}

std::string statePath(const std::string& stateDir) {
    return stateDir + "/" + sw::kStateFile;
}

} // namespace

// Opens or creates the device's register file through DeviceMemory::open, with stateFactory as the
// initializer. A file whose magic or counts differ from sw::kRegisterSlots and
// sw::kHierarchyFunctions is refused rather than read with the wrong layout.
std::unique_ptr<SwitchCore> SwitchCore::open(const DeviceSpec& device, const SwitchSpec& spec,
                                             const std::string& stateDir, std::string* error) {
    std::string path = statePath(stateDir);
    auto state = DeviceMemory::open(path, sw::kStateSize, 0, stateFactory, error);
    if (!state)
        return nullptr;
    const uint8_t* h = state->data();
    // Both counts are compared as well as the magic, so a file with another slot count or function
    // count is refused.
    if (memcmp(h, kStateMagic, sizeof kStateMagic) != 0 || get32le(h + 8) != sw::kRegisterSlots ||
        get32le(h + 12) != sw::kHierarchyFunctions) {
        *error = path + ": not the register file of a switch (veldlab reset puts the factory state back)";
        return nullptr;
    }
    return std::unique_ptr<SwitchCore>(new SwitchCore(device, spec, std::move(state)));
}

// Writes the factory header back through the same initializer; initState uses this when resetting
// the device.
bool SwitchCore::resetState(const std::string& stateDir, std::string* error) {
    return DeviceMemory::reset(statePath(stateDir), sw::kStateSize, 0, stateFactory, error);
}

// Both faults are read once here. strtoull with base 0 takes decimal, 0x hex and leading-zero
// octal. access-fail-after given only N leaves failCount_ at 0, which pathAccessFails reads as
// "all further accesses fail".
SwitchCore::SwitchCore(const DeviceSpec& device, const SwitchSpec& spec, std::unique_ptr<DeviceMemory> state)
    : device_(device), spec_(spec), state_(std::move(state)),
      registers_(state_->data() + sw::kStateRegisters, sw::kRegisterSlots) {
    if (const FaultSpec* f = device_.fault("access-fail-after"); f != nullptr && !f->args.empty()) {
        failAfterSet_ = true;
        failAfter_ = std::strtoull(f->args[0].c_str(), nullptr, 0);
        failCount_ = f->args.size() > 1 ? std::strtoull(f->args[1].c_str(), nullptr, 0) : 0;
    }
    if (const FaultSpec* f = device_.fault("kill-after"); f != nullptr && !f->args.empty()) {
        killAfter_ = std::strtoull(f->args[0].c_str(), nullptr, 0);
        killSignal_ = killSignalOf(f->args.size() > 1 ? f->args[1] : "INT");
    }
}

// Decides whether one host memory access fails, and counts it. The kill fault counts every access
// and signals this process at exactly the N-th. A link-down window then fails accesses while the
// clock is before its end, and these do not count toward access-fail-after. Only after both checks
// does the access-fail-after counter advance and decide.
bool SwitchCore::pathAccessFails() {
    if (killSignal_ != 0 && ++killAccesses_ == killAfter_)
        ::kill(::getpid(), killSignal_);
    if (linkDownUntilNs_ != 0 && clock_ != nullptr && clock_->nowNs() < linkDownUntilNs_)
        return true;
    if (!failAfterSet_)
        return false;
    const uint64_t k = ++pathAccesses_;
    // With N=3 and M=2, accesses 1-3 work. Accesses 4 and 5 fail, since 4-3 and 5-3 are at most 2.
    // From 6 on they work again. With M=0, everything from 4 on fails.
    return k > failAfter_ && (failCount_ == 0 || k - failAfter_ <= failCount_);
}

// Runs a read's failure checks ahead of axiRead so a path can report failure instead of data. On
// success it sets readCounted_, so the next axiRead does not count the same access twice; on
// failure the flag stays clear. Only the first block containing the address is asked.
bool SwitchCore::axiReadFails(uint32_t address) {
    readCounted_ = false;
    if (pathAccessFails())
        return true;
    for (const auto& b : blocks_)
        if (b->contains(address)) {
            if (b->readFails(address))
                return true;
            break;
        }
    readCounted_ = true;
    return false;
}

SwitchCore::~SwitchCore() = default;

// A slot whose high 32 bits are zero was never written by the host, and false is returned. The
// acquire load pairs with writeConfig's release store.
bool SwitchCore::configWritten(unsigned fn, uint32_t offset, uint32_t* value) {
    uint64_t w = configWord(fn, offset).load(std::memory_order_acquire);
    if ((w >> 32) == 0)
        return false;
    *value = uint32_t(w);
    return true;
}

void SwitchCore::writeConfig(unsigned fn, uint32_t offset, uint32_t value) {
    // The written mark (1 in the high word) and the value go in one atomic store, so a reader
    // never sees the mark without its value.
    configWord(fn, offset).store((uint64_t(1) << 32) | value, std::memory_order_release);
}

uint32_t SwitchCore::axiRead(uint32_t address) {
    // readCounted_ is cleared at once so the skip covers only this one read. A read without a
    // successful axiReadFails before it counts itself and shows all ones when it fails.
    const bool counted = readCounted_;
    readCounted_ = false;
    if (!counted && pathAccessFails())
        return 0xFFFFFFFF;
    // Blocks are asked before the identification registers, so a block covering one of those
    // addresses answers instead.
    for (auto& b : blocks_)
        if (b->contains(address))
            return b->read32(address);
    switch (address) {
    case sw::kAxiChipId:
        // The device id sits in the top half with 0x1000 below it, so device 0xC030 reads
        // 0xC0301000.
        return 0x1000u | (uint32_t(spec_.deviceId) << 16);
    case sw::kAxiRevision:
        return spec_.revision;
    case sw::kAxiModeStrap:
        // parseSwitchSpec already limits the strap to 0-3; the mask keeps the read to two bits
        // regardless.
        return spec_.modeStrap & 3;
    case sw::kAxiSesEpDisable:
        return spec_.sesEpDisable ? sw::kSesEpDisableBit : 0;
    default:
        break;
    }
    if (address >= sw::kAxiPortWindow && address < sw::kAxiPortWindow + sw::kPortCount * sw::kPortStride) {
        // Each port's slice of the window repeats the chip id at offset 0 and holds the product
        // code in its upper half at sw::kPortProductCode. A code of 0x104 reads as 0x01040000.
        uint32_t off = (address - sw::kAxiPortWindow) % sw::kPortStride;
        if (off == sw::kPortProductCode)
            return spec_.productCode << 16;
        if (off == 0)
            return 0x1000u | (uint32_t(spec_.deviceId) << 16);
    }
    uint32_t value = 0;
    // Anything else comes from the host-written register map at the word-aligned address. An
    // address never written reads 0.
    return registers_.read(address & ~3u, &value) ? value : 0;
}

// Follows axiRead's order. A failing path drops the write silently, then blocks come first.
// Identification, strap and per-port identity addresses ignore writes, and whatever remains goes
// to the register map.
void SwitchCore::axiWrite(uint32_t address, uint32_t value) {
    if (pathAccessFails())
        return; // lost on the way
    for (auto& b : blocks_)
        if (b->contains(address)) {
            b->write32(address, value);
            return;
        }
    switch (address) {
    case sw::kAxiChipId:
    case sw::kAxiRevision:
    case sw::kAxiModeStrap:
    case sw::kAxiSesEpDisable:
        return; // straps and identification are read-only
    default:
        break;
    }
    if (address >= sw::kAxiPortWindow && address < sw::kAxiPortWindow + sw::kPortCount * sw::kPortStride) {
        uint32_t off = (address - sw::kAxiPortWindow) % sw::kPortStride;
        if (off == sw::kPortProductCode || off == 0)
            return;
    }
    // Aligning to a word makes a write to address 6 land in the slot read at address 4.
    address &= ~3u;
    // fullReported_ limits the message to once per core; later writes to addresses with no slot
    // are still lost.
    if (!registers_.write(address, value) && !fullReported_) {
        // The chip's register space is not this sparse; say so once rather
        // than lose writes without a word.
        fullReported_ = true;
        fprintf(stderr,
                "lab: %s: no room for another host-written register (%u kept); writes to new addresses are "
                "lost\n",
                state_->path().c_str(), sw::kRegisterSlots);
    }
}

// ---------------------------------------------------------------------------
// The device type
// ---------------------------------------------------------------------------

namespace {

// Joins the core to the faces it is reached through: a PCIe face when the device has a pcie reach,
// an optional SCSI face, and a serial debug port on second-generation parts. core_ is declared
// first, so it is built before the faces that take it by reference and destroyed after them.
class SwitchDevice : public Device {
  public:
    SwitchDevice(std::unique_ptr<SwitchCore> core, std::unique_ptr<SwitchScsiFace> scsi)
        : core_(std::move(core)),
          pcie_(core_->device().pcie ? std::make_unique<SwitchPcieFace>(*core_) : nullptr),
          scsi_(std::move(scsi)) {
        // The second generation has a serial debug port in front of the same core.
        if (core_->secondGeneration()) {
            SwitchCore* c = core_.get();
            const DeviceSpec& d = c->device();
            // The port goes through the same axiRead and axiWrite as the other faces, so the
            // core's path faults apply to serial accesses too. The lambdas hold a raw core
            // pointer, which stays valid because sdb_ is destroyed before core_. The port is named
            // after the serial reach if given, otherwise after the device.
            sdb_ = std::make_unique<SdbPort>(
                d, d.serial ? d.serial->port : d.name, [c](uint32_t a) { return c->axiRead(a); },
                [c](uint32_t a, uint32_t v) { c->axiWrite(a, v); });
        }
    }
    // The firmware agent and the flash side, as blocks of the core.
    bool attachUnits(const std::string& stateDir, Timing timing, tessel::platform::Clock* clock,
                     Counters* counters, std::string* error) {
        // The clock is set first because the core's link-down check reads the time through it.
        core_->setClock(clock);
        auto agent = std::make_unique<FirmwareAgent>(*core_, stateDir, clock);
        // The raw pointer stays valid after the move because the core owns the agent from then on.
        // It is handed to the flash unit.
        FirmwareAgent* agentPtr = agent.get();
        core_->addBlock(std::move(agent));
        auto flashUnit = flash::createFlashUnit(*core_, agentPtr, stateDir, timing, clock, error, counters);
        // On failure, blocks already added stay in the core; create() then discards the whole
        // device.
        if (!flashUnit)
            return false;
        core_->addBlock(std::move(flashUnit));
        // Blocks are searched in the order added, so where two blocks cover one address the
        // earlier one answers.
        core_->addBlock(createStrapBlock(*core_));
        auto ports = createPortUnit(*core_, stateDir, clock, error);
        if (!ports)
            return false;
        core_->addBlock(std::move(ports));
        // Kept for describe(), which reads the port and firmware-agent state files from this
        // directory.
        stateDir_ = stateDir;
        return true;
    }
    void endpoints(Endpoints& out) override {
        if (pcie_)
            pcie_->endpoints(out);
        if (scsi_)
            scsi_->endpoints(out);
        // A second-generation part always has sdb_, but it is listed as a serial endpoint only
        // when the device has a serial reach.
        if (sdb_ && core_->device().serial)
            out.serial.push_back(sdb_.get());
    }
    SerialModel* serialFace() override { return sdb_.get(); }
    ScsiTargetModel* scsiFace() override { return scsi_ ? scsi_->target() : nullptr; }
    std::vector<std::string> describe() const override {
        const SwitchCore& core = *core_;
        const SwitchSpec& s = core.spec();
        // snprintf cuts any line longer than 159 characters.
        char line[160];
        snprintf(
            line, sizeof line, "%s switch, device %04x, revision %02x, product code %04x, mode strap %u%s",
            core.secondGeneration() ? "Orrin2" : "Orrin", s.deviceId, s.revision, s.productCode, s.modeStrap,
            core.secondGeneration() ? "" : (s.sesEpDisable ? ", SES endpoint disabled" : ""));
        std::vector<std::string> lines{line};
        if (core.device().pcie) {
            snprintf(line, sizeof line, "BAR0 at 0x%llx, %u downstream port(s), %zu endpoint(s)",
                     static_cast<unsigned long long>(s.bar0), s.downstreamPorts, s.endpoints.size());
            lines.push_back(line);
        }
        for (const std::string& l : describePorts(core.device(), stateDir_))
            lines.push_back(l);
        FirmwareAgentCounters agent;
        if (readFirmwareAgentCounters(stateDir_, &agent)) {
            // When saved registers are present, the state comes from bits 29-31 of scratchpad 1 as
            // last saved. Otherwise it comes from the separately saved state counter.
            const uint32_t state = agent.registersSaved ? (agent.sp1 >> 29) & 7 : agent.state;
            snprintf(line, sizeof line, "firmware agent: %s, processor %s, watchdog %s, %llu violation(s)",
                     state == fw::kStateReady  ? "READY"
                     : state == fw::kStateIdle ? "IDLE"
                                               : "not ready",
                     agent.held ? "held in reset" : "running", (agent.watchdog & 1) != 0 ? "on" : "off",
                     static_cast<unsigned long long>(agent.violations));
            lines.push_back(line);
        }
        snprintf(line, sizeof line, "%u host-written register(s)", core.hostRegisters());
        lines.push_back(line);
        std::vector<flash::ChipSpec> chips;
        std::string ignored;
        // The parse error is dropped; on failure no flash lines are printed.
        if (flash::parseFlashSpecs(core.device(), &chips, &ignored))
            for (const flash::ChipSpec& c : chips) {
                snprintf(line, sizeof line, "flash chip select %u: %s, JEDEC id %08x, %llu MiB, %s", c.cs,
                         c.part.name, c.part.jedec, static_cast<unsigned long long>(c.part.size >> 20),
                         c.factory ? "factory contents" : "erased at first");
                lines.push_back(line);
            }
        if (scsi_)
            for (const std::string& l : scsi_->describe())
                lines.push_back(l);
        return lines;
    }

  private:
    std::unique_ptr<SwitchCore> core_;
    std::unique_ptr<SwitchPcieFace> pcie_;
    std::unique_ptr<SwitchScsiFace> scsi_;
    std::unique_ptr<SdbPort> sdb_;
    std::string stateDir_;
};

// Checks a switch entry without touching state: the spec, flash, firmware faults, SCSI, serial,
// port faults, straps and port spec, stopping at the first error. SCSI and serial reaches need a
// second-generation id, using the same mask test as productCodeFor.
bool validate(const DeviceSpec& d, std::string* error) {
    SwitchSpec s;
    if (!parseSwitchSpec(d, &s, error))
        return false;
    std::vector<flash::ChipSpec> chips;
    if (!flash::parseFlashSpecs(d, &chips, error) || !flash::validateFlashFaults(d, error) ||
        !validateFirmwareFaults(d, error))
        return false;
    if (d.scsi && !SwitchScsiFace::validate(d, error))
        return false;
    if (d.scsi && (s.deviceId & 0xC0F0) != 0xC030) {
        *error = "field 'reach.scsi': only a second-generation switch (0xC03x) is reached over SCSI";
        return false;
    }
    if (d.serial && (s.deviceId & 0xC0F0) != 0xC030) {
        *error = "field 'reach.serial': only a second-generation switch (0xC03x) has a serial debug port";
        return false;
    }
    if (!sdb::checkPortFaults(d, error) || !validateStraps(d, error) || !validatePortSpec(d, error))
        return false;
    for (size_t i = 0; i < d.faults.size(); ++i) {
        const FaultSpec& f = d.faults[i];
        uint64_t address = 0;
        // fsm-stuck's optional argument is passed to readNumber as a json value so it gets the
        // usual 32-bit range check.
        if (f.name == "fsm-stuck" && !f.args.empty() && !readNumber(json(f.args[0]), 0xFFFFFFFF, &address)) {
            *error = "field 'faults[" + std::to_string(i) +
                     "].args': fault 'fsm-stuck' takes an AXI address " + "from 0 to 0xffffffff (got '" +
                     f.args[0] + "')";
            return false;
        }
    }
    return true;
}

// Returns the device's state to factory: register file, flash, ports and, with a SCSI reach, the
// SCSI face, which needs the parsed spec. It stops at the first failure, leaving later parts as
// they were.
bool initState(const DeviceSpec& d, const std::string& stateDir, std::string* error) {
    if (!SwitchCore::resetState(stateDir, error) || !flash::initFlashState(d, stateDir, error) ||
        !resetPortState(stateDir, error))
        return false;
    SwitchSpec s;
    if (d.scsi && (!parseSwitchSpec(d, &s, error) || !SwitchScsiFace::resetState(d, s, stateDir, error)))
        return false;
    return true;
}

// Builds a running switch in order: spec, register file, optional SCSI face, then the device and
// its blocks. Any failure returns nullptr and frees what was built. The SCSI face is opened first
// so it can be handed to the device.
std::unique_ptr<Device> create(const DeviceSpec& d, Lab& lab, std::string* error) {
    SwitchSpec s;
    if (!parseSwitchSpec(d, &s, error))
        return nullptr;
    // Each device keeps its files in its own state directory, looked up by its name.
    auto core = SwitchCore::open(d, s, lab.stateDir(d.name), error);
    if (!core)
        return nullptr;
    std::unique_ptr<SwitchScsiFace> scsi;
    if (d.scsi) {
        scsi = SwitchScsiFace::open(*core, lab.stateDir(d.name), &lab.clock(), error);
        if (!scsi)
            return nullptr;
    }
    auto device = std::make_unique<SwitchDevice>(std::move(core), std::move(scsi));
    if (!device->attachUnits(lab.stateDir(d.name), lab.timing(), &lab.clock(), &lab.counters(), error))
        return nullptr;
    return device;
}

// The internal bus below the upstream port and one bus below each downstream port.
bool buses(const DeviceSpec& d, unsigned* first, unsigned* last) {
    SwitchSpec s;
    std::string error;
    // With the upstream port on bus 0 and four downstream ports, first is 1 and last is 5. A parse
    // failure returns false with no message.
    if (!d.pcie || !parseSwitchSpec(d, &s, &error))
        return false;
    *first = unsigned(d.pcie->address.bus) + 1;
    *last = *first + s.downstreamPorts;
    return true;
}

std::vector<FaultInfo> switchFaults() {
    // Each entry holds the fault name, then two counts that match the fewest and most arguments
    // its text lists (kill-after takes N and an optional signal, so 1 and 2), then the help text.
    std::vector<FaultInfo> faults = {
        {"fsm-stuck", 0, 1,
         "the CHIME-AXI FSM-busy bit never clears; arg: the outstanding AXI address (default 0x2a000010)"},
        {"data-valid-never", 0, 0, "CHIME-AXI reads never set the read-data-valid bit"},
        {"no-bar0-resource", 0, 0,
         "the upstream port's BAR0 has no sysfs resource file and cannot be mapped"},
        {"no-helper-driver", 0, 0, "the PCI helper driver /dev/plinth is not loaded (affects the whole lab)"},
        {"bar0-map-at-zero", 0, 1,
         "BAR0 cannot be mapped at its base; the helper driver's mapping at offset 0 reaches this BAR0 "
         "(arg 'self', the default) or another function's memory (arg 'other')"},
        {"flash-bp", 1, 3,
         "the part on chip select CS has block-protection bits set (clearable); they protect the range its "
         "datasheet gives; args: CS [STATUS=0x1C [CONFIG=0]] (status register 1 bits, second register bits)"},
        {"flash-bp-locked", 1, 3,
         "block protection set with SRWD and WP# low: it cannot be cleared; args: CS [STATUS=0x1C "
         "[CONFIG=0]]"},
        {"flash-slow-chip-erase", 1, 2,
         "a chip erase on chip select CS stays busy MS ms on the lab's clock (virtual under instant); args: "
         "CS "
         "[MS=1000000]"},
        {"spi-busy-reads", 1, 1,
         "the SPI controllers' command register reads busy K times after every manual cycle; arg: K"},
        {"flash-wip-stuck", 1, 1,
         "the part stays busy after its next program, erase or status write; arg: CS"},
        {"flash-no-part", 1, 1, "nothing answers on chip select CS (every byte reads 0xFF); arg: CS"},
        {"flash-program-fail", 1, 1, "page programs fail (Spansion: P_ERR); arg: CS"},
        {"flash-stuck-bits", 1, 1, "bit 0 of every programmed byte stays 0; arg: CS"},
        {"flash-read-glitch", 1, 1,
         "the first read after a page program returns one wrong byte, once; arg: CS"},
        {"flash-erase-fail", 1, 1, "erases fail (Spansion: E_ERR); arg: CS"},
        {"flash-wel-dropped", 1, 1, "write enable does not set WEL; arg: CS"},
        {"flash-power-cut", 1, 2,
         "the host process is killed right after the N-th program or erase on chip select CS; args: CS "
         "[N=1]"},
        {"flash-window-flip", 2, 2,
         "window reads of flash offset OFFSET on chip select CS return bit 0 of that byte flipped; args: CS "
         "OFFSET"},
        {"flash-power-cut-read", 2, 3,
         "the host process is killed at the N-th window read of flash offset OFFSET on chip select CS; args: "
         "CS OFFSET [N=1]"},
        {"fw-never-ready", 0, 0, "the firmware never reaches READY"},
        {"fw-no-ack", 0, 0, "the firmware never toggles its acknowledge bit"},
        {"fw-never-idle", 0, 0, "the firmware acknowledges but never goes IDLE (keeps the SPI bus)"},
        {"fw-outstanding-stuck", 0, 0, "the outstanding-request bit of scratchpad 1 never clears"},
        {"doorbell-stuck", 0, 1, "the doorbell reads a constant value; arg: the value (default 1)"},
        {"fw-scratchpad-read-fail", 0, 1,
         "reads of a firmware scratchpad fail (all ones where the path shows data); arg: 1 or 2 (default 1)"},
        {"fw-read-fail", 1, 1,
         "reads of a firmware register fail (all ones where the path shows data); arg: watchdog, iop-reset, "
         "doorbell, scratchpad1 or scratchpad2"},
        {"fw-write-lost", 1, 1,
         "writes to a firmware register do not take and the host is not told; arg: doorbell, watchdog or "
         "iop-reset"},
        {"fw-link-down", 1, 1,
         "after every firmware restart every memory access fails for MS ms of the lab's clock; arg: MS"},
        {"kill-after", 1, 2,
         "the N-th memory access of a process first sends that process a signal; args: N [INT|TERM|HUP|PIPE] "
         "(default INT)"},
        {"access-fail-after", 1, 2,
         "the first N memory accesses of a process work, the next M (default: all) fail; args: N [M]"},
        {"temperature-fail", 0, 0, "the temperature sensor never sets its valid bit"},
        {"reset-no-return", 0, 0, "after a SCSI reset the node does not come back in this process"},
    };
    // The other units' faults are appended after the switch's own, so this table comes first in
    // the list.
    for (const FaultInfo& scsi : scsiTransportFaults())
        faults.push_back(scsi);
    for (const FaultInfo& f : sdb::portFaults())
        faults.push_back(f);
    for (const FaultInfo& f : portUnitFaults())
        faults.push_back(f);
    // The firmware services of the SCSI face (switch_scsi.cpp).
    for (const FaultInfo& f : console::serviceFaults())
        faults.push_back(f);
    for (const FaultInfo& f : spdm::faults())
        faults.push_back(f);
    return faults;
}

} // namespace

// A namespace-scope const has internal linkage by default. This extern declaration gives
// kSwitchType external linkage so other files can refer to it.
extern const DeviceType kSwitchType;
// switchFaults() runs once, during static initialization of this object.
const DeviceType kSwitchType = {
    "switch",
    "an Orrin or Orrin2 PCIe switch (upstream port with BAR0, downstream ports, endpoints; an Orrin2 also "
    "in-band over SCSI and on a serial debug port)",
    true,
    true,
    true,
    switchFaults(),
    validate,
    initState,
    create,
    buses,
};

} // namespace lab
