// The lab's SAS expanders (Tolvan, Vesko, Pym) reached through a SCSI generic
// node: the expander core (chip-signature, SAS-address, phy-count and strap
// registers; the flash seen through the memory window) and its SCSI face
// (the firmware's buffers: flash regions, the download slot, memory,
// configuration pages, the console, network information, logs).
//
// lab.json fields of an "expander" device (numbers as JSON integers or strings):
//   "family"            "tolvan", "vesko" or "pym"                              required
//   "component-id"      bits 31..16 of the chip-signature register               required
//   "revision"          bits 15..8 of it                                         default 0
//   "sas-address"       64-bit SAS address                                       required
//   "phys"              phy count in the Vesko/Pym phy register                  default by component
//   "firmware-version"  version word of the firmware copies                      default 0x04010000
//   "region-size"       size of each firmware copy region (64 KiB multiple)      default 0x100000
//   "image-size"        size of the firmware images laid in                      default 0x10000
//   "slot"              "image" (download slot holds the running image) or "erased"
//   "erased-regions"    flash-table region ids whose contents are erased          default []
//   "flash-strap"       Tolvan: bits 7..6 of 0x44200000 (2: flash at 0x50000000, the
//                       regions above 2 also at 0x60000000; else 0x10000000 and 0x20000000) default 2
//   "ecc"               Tolvan: power-on sense reports ECC flash (bit 4 of 0x44200000) default false
//   "temperature"       degrees Celsius of the enclosure's temperature sensor     default 35
//   "trace-mib"         0: the demo trace in buffer 0xE7; 1 to 15: a synthetic trace of
//                       that many MiB (the lab writer's, as the decode benchmark uses)
//                       made once per process; READ BUFFER's 24-bit offset and
//                       length reach no further than 16 MiB                      default 0
//
// State files of LAB/<device>/: flash.bin (the flash, byte for byte), slot.bin
// (download slot), registers.bin (host-written registers), config-pages.bin,
// console.bin (last console command: count, sequence numbers, output),
// reset.bin and ses.bin (lab/models/expander_cfg.h), scsi-counters.bin, phys.bin (phys, route
// table, with the phy model's fields and faults: lab/models/expander_phy.h).
//
// Downloads and resets: data written to the download slot 0x00 also lands
// in the pending firmware copy (region 2, buffer 0xE2; a write at offset 0
// erases that region first; on an ECC Tolvan the plain form, the even
// bytes, is kept). A WRITE BUFFER of the vendor command buffer 0xE9
// resets the expander: after a download the pending copy becomes the
// running one (region 1, buffer 0xE1), the node is gone for 3 s of lab time, and the SAS address is
// taken from the 0xFE00 record of the manufacturing region (region 3, 0xE3).
//
// Faults besides the SCSI transport faults (lab/models/scsi_node.h):
//   no-buffer ID             the firmware does not implement buffer ID
//   region-size ID SIZE      the size query of buffer ID answers SIZE
//   component-id V           the chip-signature register reports component V
//   fail-read ID OFFSET      a data read of buffer ID at OFFSET fails
//   console-no-last          console output never sets the last-record flag
//   console-length           the first console record claims 2000 data bytes
//   hostile-trace            the trace buffer is written to break a careless decoder
//   trace-variant NAME       the trace header is broken (expander_trace.h lists the names)
//   hostile-health           the health logs carry control bytes and a trailing fragment
//   reset-lost               after a reset the node never comes back
//   enclosure-faulty         the enclosure status page reports UNRECOV (byte 1 bit 0)
//   ses-two-enclosures       the SES configuration page lists a secondary subenclosure
#include "lab/models/expander_cfg.h"
#include "lab/models/expander_image.h"
#include "lab/models/expander_phy.h"
#include "lab/models/expander_trace.h"
#include "lab/models/firmware_console.h"
#include "lab/models/scsi_node.h"

#include <cstring>

namespace lab {

namespace {

using json = nlohmann::ordered_json;

enum class Family { Tolvan, Vesko, Pym };

struct ExpanderSpec {
    Family family = Family::Tolvan;
    uint32_t componentId = 0;
    uint32_t revision = 0;
    uint64_t sasAddress = 0;
    uint32_t phys = 0;
    uint32_t version = 0x04010000;
    uint32_t regionSize = 0x100000;
    uint32_t imageSize = 0x10000;
    bool slotErased = false;
    std::vector<uint8_t> erasedRegions;
    uint32_t flashStrap = 2;
    bool ecc = false;
    int temperature = 35;
    uint32_t traceMiB = 0;
};

uint32_t defaultPhys(uint32_t id) {
    switch (id) {
    case 0x230:
    case 0x238:
    case 0x240:
        return 48;
    case 0x231:
    case 0x239:
        return 44;
    case 0x232:
    case 0x23A:
    case 0x242:
        return 40;
    case 0x233:
    case 0x23B:
        return 36;
    case 0x235:
    case 0x23C:
    case 0x244:
        return 32 - (id == 0x244 ? 0 : 4);
    case 0x236:
    case 0x23D:
    case 0x246:
        return 24;
    default:
        return 0;
    }
}

bool num(const json& raw, const char* key, uint64_t max, uint64_t* out, bool required, std::string* error) {
    auto it = raw.find(key);
    if (it == raw.end()) {
        if (required)
            *error = std::string("field '") + key + "': missing";
        return !required;
    }
    if (!readNumber(*it, max, out)) {
        *error = std::string("field '") + key + "': must be a number from 0 to " + std::to_string(max);
        return false;
    }
    return true;
}

bool parseExpander(const DeviceSpec& d, ExpanderSpec* out, std::string* error) {
    const json& raw = d.raw;
    ExpanderSpec s;
    auto f = raw.find("family");
    if (f == raw.end() || !f->is_string()) {
        *error = "field 'family': must be \"tolvan\", \"vesko\" or \"pym\"";
        return false;
    }
    std::string fam = f->get<std::string>();
    if (fam == "tolvan")
        s.family = Family::Tolvan;
    else if (fam == "vesko")
        s.family = Family::Vesko;
    else if (fam == "pym")
        s.family = Family::Pym;
    else {
        *error = "field 'family': must be \"tolvan\", \"vesko\" or \"pym\" (got '" + fam + "')";
        return false;
    }
    uint64_t v = 0;
    if (!num(raw, "component-id", 0xFFFF, &v, true, error))
        return false;
    s.componentId = uint32_t(v);
    v = 0;
    if (!num(raw, "revision", 0xFF, &v, false, error))
        return false;
    s.revision = uint32_t(v);
    if (!num(raw, "sas-address", UINT64_MAX, &s.sasAddress, true, error))
        return false;
    v = defaultPhys(s.componentId);
    if (!num(raw, "phys", 127, &v, false, error))
        return false;
    s.phys = uint32_t(v);
    v = s.version;
    if (!num(raw, "firmware-version", 0xFFFFFFFF, &v, false, error))
        return false;
    s.version = uint32_t(v);
    v = s.regionSize;
    if (!num(raw, "region-size", 0x1000000, &v, false, error))
        return false;
    if (v < 0x20000 || v % 0x10000 != 0) {
        *error = "field 'region-size': must be a multiple of 0x10000 from 0x20000 to 0x1000000";
        return false;
    }
    s.regionSize = uint32_t(v);
    v = s.imageSize;
    if (!num(raw, "image-size", s.regionSize, &v, false, error))
        return false;
    if (v < 0x2000 || v % 4 != 0) {
        *error = "field 'image-size': must be a multiple of 4 from 0x2000 to the region size";
        return false;
    }
    s.imageSize = uint32_t(v);
    if (auto it = raw.find("slot"); it != raw.end()) {
        if (!it->is_string() || (*it != "image" && *it != "erased")) {
            *error = "field 'slot': must be \"image\" or \"erased\"";
            return false;
        }
        s.slotErased = *it == "erased";
    }
    if (auto it = raw.find("erased-regions"); it != raw.end()) {
        if (!it->is_array()) {
            *error = "field 'erased-regions': must be an array of region ids";
            return false;
        }
        for (const auto& e : *it) {
            uint64_t id = 0;
            if (!readNumber(e, 10, &id)) {
                *error = "field 'erased-regions': region ids are 0 to 10";
                return false;
            }
            s.erasedRegions.push_back(uint8_t(id));
        }
    }
    v = s.flashStrap;
    if (!num(raw, "flash-strap", 3, &v, false, error))
        return false;
    s.flashStrap = uint32_t(v);
    if (auto it = raw.find("ecc"); it != raw.end()) {
        if (!it->is_boolean()) {
            *error = "field 'ecc': must be true or false";
            return false;
        }
        s.ecc = it->get<bool>();
    }
    v = uint64_t(s.temperature);
    if (!num(raw, "temperature", 200, &v, false, error))
        return false;
    s.temperature = int(v);
    v = 0;
    if (!num(raw, "trace-mib", 15, &v, false, error))
        return false;
    s.traceMiB = uint32_t(v);
    *out = s;
    return true;
}

// The flash layout: {id, offset, size}.
std::vector<eximg::Region> flashRegions(const ExpanderSpec& s) {
    uint8_t flags = (s.family == Family::Tolvan && s.flashStrap == 2) ? 1 : 0;
    std::vector<eximg::Region> r = {
        {0, flags, 0x40000, 0x000000},
        {1, flags, s.regionSize, 0x100000},
        {2, flags, s.regionSize, 0x100000 + s.regionSize},
        {3, flags, 0x10000, 0x040000},
        {4, flags, 0x10000, 0x050000},
        {5, flags, 0x10000, 0x060000},
        {6, flags, 0x40000, 0x080000},
        {7, flags, 0x40000, 0x0C0000},
    };
    return r;
}

uint64_t flashSize(const ExpanderSpec& s) {
    return 0x100000 + 2 * uint64_t(s.regionSize);
}

constexpr uint32_t kTableOffset = 0x1000;

std::vector<uint8_t> firmwareImage(const ExpanderSpec& s, bool running, uint32_t seed) {
    eximg::ImageSpec img;
    img.size = s.imageSize;
    img.version = s.version;
    img.sequence = 7;
    img.seed = seed;
    img.chain = {{1, 0x400, 0}, {3, 0x200, 0}, {4, 0x100, running ? 0xFFFFFFFFu : 0u}};
    // The configuration pages the image carries: a region right after the
    // chained header.
    img.chain[0].payload = excfg::buildPageRegion(excfg::configurationPages(), 0x400 - eximg::kHeaderSize, 1);
    return eximg::buildImage(img);
}

void flashFactory(const ExpanderSpec& s, uint8_t* data, uint64_t size) {
    memset(data, 0xFF, size);
    std::vector<eximg::Region> regions = flashRegions(s);
    eximg::ImageSpec boot;
    boot.size = 0x8000;
    boot.version = 0x01000000 | (s.version & 0x00FFFFFF);
    boot.tableOffset = kTableOffset;
    boot.table = eximg::buildFlashTable(regions);
    boot.name = "VELDLAB BOOTLOADER";
    boot.seed = 3;
    std::vector<uint8_t> images[3] = {eximg::buildImage(boot), firmwareImage(s, true, 5),
                                      firmwareImage(s, false, 5)};
    for (const eximg::Region& r : regions) {
        bool erased = false;
        for (uint8_t e : s.erasedRegions)
            erased = erased || e == r.id;
        if (erased)
            continue;
        std::vector<uint8_t> content;
        if (r.id <= 2)
            content = images[r.id];
        else if (r.id == 3)
            content = excfg::buildPageRegion(
                excfg::manufacturingPages(
                    s.sasAddress, s.version,
                    extrace::edfbSettingsBody(factoryErrlMap(s.phys), s.family == Family::Pym)),
                r.size, 2);
        else if (r.id == 4 || r.id == 5)
            content = excfg::buildPageRegion(excfg::configurationPages(), r.size, 1);
        else if (r.id == 7) // the current log region; region 6 is left erased (never used yet)
            content = extrace::logRegion(true, r.size);
        if (content.size() > r.size)
            content.resize(r.size);
        if (!content.empty() && uint64_t(r.offset) + content.size() <= size)
            memcpy(data + r.offset, content.data(), content.size());
    }
}

std::vector<ConfigPageStore::Page> factoryPages(const ExpanderSpec& s) {
    std::vector<ConfigPageStore::Page> pages;
    pages.push_back({0x0001, 1, {4, 0, 1, 0}}); // a page of just its header
    std::vector<uint8_t> p2(32);
    for (unsigned i = 0; i < p2.size(); ++i)
        p2[i] = uint8_t(i * 3);
    p2[0] = 32;
    p2[1] = 0;
    pages.push_back({0x0002, 1, p2});
    std::vector<uint8_t> sas(16, 0);
    sas[0] = 16;
    for (int i = 0; i < 4; ++i) {
        sas[4 + i] = uint8_t(s.sasAddress >> (8 * i));
        sas[8 + i] = uint8_t(s.sasAddress >> (32 + 8 * i));
    }
    pages.push_back({0xE000, 1, sas});
    return pages;
}

// What the phy model needs of the expander.
PhyModelSpec phyModelSpec(const DeviceSpec& d, const ExpanderSpec& s, std::string* error, bool* ok) {
    PhyModelSpec m;
    m.layout = s.family == Family::Tolvan ? PhyModelSpec::Layout::Tolvan
               : s.family == Family::Pym  ? PhyModelSpec::Layout::Pym
                                          : PhyModelSpec::Layout::Vesko;
    m.phys = s.phys;
    m.sasAddress = s.sasAddress;
    m.componentId = s.componentId;
    m.revision = s.revision;
    *ok = parsePhyModelFields(d, &m, error);
    return m;
}

// Console: the last command and its output (lab/models/firmware_console.h).
void consoleFactory(uint8_t*, uint64_t) {}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

class ExpanderNode : public ScsiNode {
  public:
    ExpanderNode(const DeviceSpec& d, const ExpanderSpec& s, std::unique_ptr<DeviceMemory> counters,
                 std::unique_ptr<DeviceMemory> flash, std::unique_ptr<DeviceMemory> slot,
                 std::unique_ptr<DeviceMemory> registers, std::unique_ptr<ConfigPageStore> pages,
                 std::unique_ptr<DeviceMemory> console, std::unique_ptr<excfg::ResetState> reset,
                 tessel::platform::Clock* clock, std::unique_ptr<ExpanderPhys> phys,
                 std::unique_ptr<excfg::EnclosureState> ses)
        : ScsiNode(d, 13, std::move(counters)), s_(s), flash_(std::move(flash)), slot_(std::move(slot)),
          registersMem_(std::move(registers)), registers_(registersMem_->data(), 4096),
          pages_(std::move(pages)), console_(std::move(console)), regions_(flashRegions(s)),
          reset_(std::move(reset)), clock_(clock), phys_(std::move(phys)), ses_(std::move(ses)) {}

    ExpanderPhys* phys() { return phys_.get(); }
    // A reset node is gone until the lab's clock has passed its return time
    // (and the phy model's own reset time, when the lab sets one).
    bool present() const override {
        return ScsiNode::present() && !reset_->goneAt(clock_->nowNs()) && !phys_->away();
    }

    std::vector<std::string> describe() const {
        static const char* kNames[] = {"Tolvan", "Vesko", "Pym"};
        char line[200];
        snprintf(line, sizeof line, "%s expander, component %03x revision %u, SAS address %016llx, %u phys",
                 kNames[int(s_.family)], s_.componentId, s_.revision,
                 static_cast<unsigned long long>(s_.sasAddress), s_.phys);
        std::vector<std::string> lines{line};
        snprintf(line, sizeof line,
                 "flash %llu bytes, firmware region 0x%x, console commands %u (last sequence %u)",
                 static_cast<unsigned long long>(flash_->size()), s_.regionSize,
                 console::commands(console_->data()), console::lastSequence(console_->data()));
        lines.push_back(line);
        for (const std::string& l : describeCounters())
            lines.push_back(l);
        for (const std::string& l : phys_->describe())
            lines.push_back(l);
        return lines;
    }

  protected:
    ScsiResult execute(const uint8_t* cdb, unsigned cdbLength, bool toDevice, uint8_t* data,
                       uint32_t length) override {
        if (cdbLength < 10 || (cdb[0] != 0x3C && cdb[0] != 0x3B))
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidOpcode);
        const bool write = cdb[0] == 0x3B;
        if (write != toDevice)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        const uint8_t mode = cdb[1] & 0x1F;
        const uint8_t id = cdb[2];
        const uint32_t offset = uint32_t(cdb[3]) << 16 | uint32_t(cdb[4]) << 8 | cdb[5];
        const uint32_t cdbLengthField = uint32_t(cdb[6]) << 16 | uint32_t(cdb[7]) << 8 | cdb[8];
        if (hasArg("no-buffer", id))
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        if (id == 0xC2 && mode == 1)
            return memory(cdb, write, data, length);
        if (id == 0xC4 && mode == 1)
            return write ? consoleWrite(data, length) : consoleRead(offset, data, length);
        if (id == 0xE6 && mode == 1)
            return configPage(cdb, write, data, length);
        if (id == 0xE9 && write) {
            if (mode == 2)
                phys_->startReset(); // counted; away longer only with "reset-ms"
            return vendorCommand(mode, cdbLengthField, data, length);
        }
        uint8_t* bytes = nullptr;
        uint64_t size = 0;
        std::vector<uint8_t> scratch;
        if (!buffer(id, &bytes, &size, &scratch))
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        if (mode == 3 && !write) {
            uint32_t reported = uint32_t(size);
            if (const FaultSpec* f = faultFor("region-size", id); f != nullptr && f->args.size() > 1) {
                uint64_t v = 0;
                readNumber(json(f->args[1]), 0xFFFFFFFF, &v);
                reported = uint32_t(v);
            }
            return descriptorSize(reported, data, length);
        }
        if (mode != 1 && mode != 2)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        if (cdbLengthField != length)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        if (!write) {
            if (const FaultSpec* f = faultFor("fail-read", id); f != nullptr && f->args.size() > 1) {
                uint64_t at = 0;
                readNumber(json(f->args[1]), 0xFFFFFFFF, &at);
                if (at == offset)
                    return checkCondition(0x3, 0x11); // MEDIUM ERROR, unrecovered read error
            }
            return readBytes(bytes, size, offset, data, length);
        }
        if (!scratch.empty() || id == 0xC5)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        if (uint64_t(offset) + length > size)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        // Four bytes of 0xFF at offset 0 erase the region.
        if (offset == 0 && length == 4 && le32(data) == 0xFFFFFFFF && id != 0x00) {
            memset(bytes, 0xFF, size);
            return goodResult(4);
        }
        if (length != 0)
            memcpy(bytes + offset, data, length);
        if (id == 0x00)
            pendingCopy(offset, data, length);
        return goodResult(length);
    }

    uint64_t naaIdentifier() const override { return sasAddress(); }

    // The enclosure services pages (expander_cfg.h).
    ScsiResult diagnostic(const uint8_t* cdb, unsigned cdbLength, bool toDevice, uint8_t* data,
                          uint32_t length) override {
        if (cdbLength < 6)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        excfg::Enclosure enclosure = this->enclosure();
        if (cdb[0] == 0x1C)
            return toDevice ? checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField)
                            : excfg::receiveDiagnostic(cdb, cdbLength, data, length, enclosure);
        if (length != 0 && !toDevice)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        return excfg::sendDiagnostic(cdb, cdbLength, data, length, enclosure);
    }

  private:
    // What the enclosure services pages report: the logical identifier is
    // the one of the manufacturing data (page 0xFE01) the firmware serves.
    excfg::Enclosure enclosure() {
        excfg::Enclosure e;
        e.temperature = s_.temperature;
        e.faulty = spec_.hasFault("enclosure-faulty");
        e.twoEnclosures = spec_.hasFault("ses-two-enclosures");
        if (const eximg::Region* m = region(3); m != nullptr)
            e.logicalId = excfg::logicalIdFromRegion(flash_->data() + m->offset, m->size);
        e.state = ses_.get();
        return e;
    }

    // The download slot's bytes also go to the pending firmware copy; the
    // first chunk (offset 0) erases that copy first.
    void pendingCopy(uint32_t offset, const uint8_t* data, uint32_t length) {
        const eximg::Region* r = region(2);
        if (r == nullptr)
            return;
        reset_->markPending();
        uint8_t* copy = flash_->data() + r->offset;
        if (offset == 0)
            memset(copy, 0xFF, r->size);
        if (s_.family == Family::Tolvan && s_.ecc) {
            // ECC flash: the firmware keeps the plain bytes (the even positions).
            for (uint32_t i = 0; i < length; i += 2)
                if (uint64_t(offset + i) / 2 < r->size)
                    copy[(offset + i) / 2] = data[i];
            return;
        }
        if (uint64_t(offset) + length <= r->size && length != 0)
            memcpy(copy + offset, data, length);
    }

    // WRITE BUFFER of 0xE9 in mode 2: {1 watchdog or 0 hard reset, 1, 0} with length 3.
    ScsiResult vendorCommand(uint8_t mode, uint32_t cdbLengthField, const uint8_t* data, uint32_t length) {
        if (mode != 2 && mode != 1)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        if (length < 3 || cdbLengthField != 3 || data[0] > 1 || data[1] != 1)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        const eximg::Region* running = region(1);
        const eximg::Region* pending = region(2);
        const eximg::Region* mfg = region(3);
        if (reset_->takePending() && running != nullptr && pending != nullptr &&
            running->size == pending->size)
            memcpy(flash_->data() + running->offset, flash_->data() + pending->offset, running->size);
        uint64_t sas = mfg != nullptr ? excfg::sasFromRegion(flash_->data() + mfg->offset, mfg->size) : 0;
        uint64_t until = spec_.hasFault("reset-lost") ? ~0ull : clock_->nowNs() + excfg::ResetState::kGoneNs;
        reset_->record(until, sas);
        return goodResult(length);
    }

    uint64_t sasAddress() const {
        uint64_t applied = reset_->sasAddress();
        return applied != 0 ? applied : s_.sasAddress;
    }

    bool hasArg(const char* fault, uint8_t id) const { return faultFor(fault, id) != nullptr; }
    const FaultSpec* faultFor(const char* fault, uint8_t id) const {
        for (const FaultSpec& f : spec_.faults) {
            uint64_t v = 0;
            if (f.name == fault && !f.args.empty() && readNumber(json(f.args[0]), 0xFF, &v) && v == id)
                return &f;
        }
        return nullptr;
    }

    const eximg::Region* region(uint8_t regionId) const {
        for (const eximg::Region& r : regions_)
            if (r.id == regionId)
                return &r;
        return nullptr;
    }

    bool buffer(uint8_t id, uint8_t** bytes, uint64_t* size, std::vector<uint8_t>* scratch) {
        int regionId = -1;
        if (id >= 0x80 && id < 0xC0)
            regionId = id - 0x80;
        else if (id >= 0xE0 && id <= 0xE3)
            regionId = id - 0xE0;
        if (regionId >= 0) {
            const eximg::Region* r = region(uint8_t(regionId));
            if (r == nullptr)
                return false;
            *bytes = flash_->data() + r->offset;
            *size = r->size;
            return true;
        }
        if (id == 0x00) {
            *bytes = slot_->data();
            *size = slot_->size();
            return true;
        }
        if (id == 0xC5) {
            scratch->assign(56, 0);
            (*scratch)[8] = 192, (*scratch)[9] = 168, (*scratch)[10] = 10,
            (*scratch)[11] = uint8_t(sgNumber());
        } else if (id == 0xE7 && s_.traceMiB != 0) {
            // A large synthetic trace, made on first use and kept: the host
            // reads it in many chunks.
            if (syntheticTrace_.empty())
                syntheticTrace_ = extrace::syntheticTrace(size_t(s_.traceMiB) << 20, 1);
            *bytes = syntheticTrace_.data();
            *size = syntheticTrace_.size();
            return true;
        } else if (id == 0xE5 || id == 0xE7 || id == 0xEA) {
            *scratch = extrace::servedBuffer(spec_, id); // expander_trace.cpp
        } else {
            return false;
        }
        *bytes = scratch->data();
        *size = scratch->size();
        return true;
    }

    uint32_t signatureRegister() const {
        uint32_t id = s_.componentId;
        for (const FaultSpec& f : spec_.faults) {
            uint64_t v = 0;
            if (f.name == "component-id" && !f.args.empty() && readNumber(json(f.args[0]), 0xFFFF, &v))
                id = uint32_t(v);
        }
        return id << 16 | (s_.revision & 0xFF) << 8;
    }

    uint32_t flashBase() const {
        if (s_.family == Family::Tolvan && s_.flashStrap == 2)
            return 0x50000000;
        return 0x10000000;
    }

    uint32_t read32(uint32_t address) {
        const bool tolvan = s_.family == Family::Tolvan;
        uint32_t base = flashBase();
        if (address >= base && uint64_t(address) - base + 4 <= flash_->size())
            return le32(flash_->data() + (address - base));
        // Tolvan's regions above 2 (flash-table flags of chip 0) appear in a
        // second window; the lab keeps them in the same flash.
        if (tolvan) {
            const uint32_t data = s_.flashStrap == 2 ? 0x60000000u : 0x20000000u;
            if (address >= data && uint64_t(address) - data + 4 <= flash_->size())
                return le32(flash_->data() + (address - data));
        }
        if (address == (tolvan ? 0x4340002Cu : 0xC380002Cu))
            return signatureRegister();
        if (address == (tolvan ? 0x40000048u : 0xC0000048u))
            return uint32_t(sasAddress() >> 32);
        if (address == (tolvan ? 0x4000004Cu : 0xC000004Cu))
            return uint32_t(sasAddress());
        if (!tolvan && address == 0xC3800104)
            return (s_.phys & 0x7F) << 16;
        if (tolvan && address == 0x44200000)
            return (s_.flashStrap & 3) << 6 | (s_.ecc ? 0x10u : 0u);
        uint32_t v = 0;
        return registers_.read(address, &v) ? v : 0;
    }

    ScsiResult memory(const uint8_t* cdb, bool write, uint8_t* data, uint32_t length) {
        uint32_t address = uint32_t(cdb[3]) << 24 | uint32_t(cdb[4]) << 16 | uint32_t(cdb[5]) << 8 | cdb[6];
        uint32_t count = uint32_t(cdb[7]) << 8 | cdb[8];
        if (count != length || count % 4 != 0 || address % 4 != 0 ||
            uint64_t(address) + count > 0x100000000ull)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        for (uint32_t i = 0; i < count; i += 4) {
            // Phys, route table and their registers first.
            uint32_t v = 0;
            ExpanderPhys::Access a = write ? phys_->writeRegister(address + i, le32(data + i))
                                           : phys_->readRegister(address + i, &v);
            if (a == ExpanderPhys::Access::Failed)
                return checkCondition(0x4, 0x44); // HARDWARE ERROR, internal target failure
            if (a == ExpanderPhys::Access::Done) {
                if (!write)
                    putLe32(data + i, v);
                continue;
            }
            if (write)
                registers_.write(address + i, le32(data + i));
            else
                putLe32(data + i, read32(address + i));
        }
        return goodResult(count);
    }

    ScsiResult configPage(const uint8_t* cdb, bool write, uint8_t* data, uint32_t length) {
        uint16_t page = uint16_t(cdb[3] << 8 | cdb[4]);
        uint16_t count = uint16_t(cdb[5] << 8 | cdb[6]);
        uint8_t region = cdb[7];
        if (count != length)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        if (write)
            return pages_->write(page, region, data, length)
                       ? goodResult(length)
                       : checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        std::vector<uint8_t> p;
        if (!pages_->read(page, region, &p) && !flashPage(page, region, &p))
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        if (length > p.size())
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        if (length != 0)
            memcpy(data, p.data(), length);
        return goodResult(length);
    }

    // Pages the firmware serves from the page records of its flash: region 2
    // (and 0xE3) the manufacturing region, region 1 the configuration region,
    // 0 and 4 either.
    bool flashPage(uint16_t page, uint8_t region, std::vector<uint8_t>* out) {
        const bool mfg = region == 0 || region == 2 || region == 4 || region == 0xE3;
        const bool cfg = region == 0 || region == 1 || region == 4;
        const eximg::Region* m = this->region(3);
        const eximg::Region* c = this->region(4);
        if (mfg && m != nullptr && excfg::findPage(flash_->data() + m->offset, m->size, page, out))
            return true;
        return cfg && c != nullptr && excfg::findPage(flash_->data() + c->offset, c->size, page, out);
    }

    ScsiResult consoleWrite(const uint8_t* data, uint32_t length) {
        return console::write(console_->data(), data, length, s_.version, spec_);
    }

    ScsiResult consoleRead(uint32_t offset, uint8_t* data, uint32_t length) {
        return console::read(console_->data(), offset, data, length);
    }

    ExpanderSpec s_;
    std::vector<uint8_t> syntheticTrace_; // buffer 0xE7 with "trace-mib"
    std::unique_ptr<DeviceMemory> flash_;
    std::unique_ptr<DeviceMemory> slot_;
    std::unique_ptr<DeviceMemory> registersMem_;
    RegisterTable registers_;
    std::unique_ptr<ConfigPageStore> pages_;
    std::unique_ptr<DeviceMemory> console_;
    std::vector<eximg::Region> regions_;
    std::unique_ptr<excfg::ResetState> reset_;
    tessel::platform::Clock* clock_;
    std::unique_ptr<ExpanderPhys> phys_;
    std::unique_ptr<excfg::EnclosureState> ses_;
};

class ExpanderDevice : public Device {
  public:
    explicit ExpanderDevice(std::unique_ptr<ExpanderNode> node) : node_(std::move(node)) {}
    void endpoints(Endpoints& out) override { out.scsi.push_back(node_.get()); }
    ScsiTargetModel* scsiFace() override { return node_.get(); }
    SmpTargetModel* smpFace() override { return node_->phys(); }
    std::vector<std::string> describe() const override { return node_->describe(); }

  private:
    std::unique_ptr<ExpanderNode> node_;
};

MemoryFactory slotFactory(const ExpanderSpec& s) {
    return [s](uint8_t* data, uint64_t size) {
        memset(data, 0xFF, size);
        if (s.slotErased)
            return;
        std::vector<uint8_t> img = firmwareImage(s, true, 5);
        memcpy(data, img.data(), img.size() < size ? img.size() : size);
    };
}

struct Files {
    std::string flash, slot, registers, console;
};
Files files(const std::string& dir) {
    return {dir + "/flash.bin", dir + "/slot.bin", dir + "/registers.bin", console::path(dir)};
}

void zeroFactory(uint8_t*, uint64_t) {}

bool validate(const DeviceSpec& d, std::string* error) {
    ExpanderSpec s;
    if (!parseExpander(d, &s, error) || !validateScsiFaults(d, error))
        return false;
    if (const FaultSpec* f = d.fault("trace-variant"); f != nullptr) {
        std::vector<uint8_t> probe;
        if (f->args.empty() || !extrace::traceVariant(f->args[0], &probe)) {
            *error = "fault 'trace-variant': version-2, strings-full, strings-over, block-huge or short";
            return false;
        }
    }
    bool ok = false;
    phyModelSpec(d, s, error, &ok);
    if (!ok)
        return false;
    if (!d.scsi) {
        *error = "field 'reach': an expander is reached over SCSI (\"scsi\")";
        return false;
    }
    return true;
}

bool initPhys(const DeviceSpec& d, const ExpanderSpec& s, const std::string& dir, std::string* error) {
    bool ok = false;
    PhyModelSpec m = phyModelSpec(d, s, error, &ok);
    return ok && ExpanderPhys::reset(dir, m, error);
}

bool initState(const DeviceSpec& d, const std::string& dir, std::string* error) {
    ExpanderSpec s;
    if (!parseExpander(d, &s, error))
        return false;
    Files f = files(dir);
    return DeviceMemory::reset(
               f.flash, flashSize(s), 0xFF,
               [s](uint8_t* data, uint64_t size) { flashFactory(s, data, size); }, error) &&
           DeviceMemory::reset(f.slot, s.regionSize, 0xFF, slotFactory(s), error) &&
           DeviceMemory::reset(f.registers, RegisterTable::bytesFor(4096), 0, zeroFactory, error) &&
           DeviceMemory::reset(f.console, console::kSize, 0, consoleFactory, error) &&
           ConfigPageStore::reset(dir, factoryPages(s), error) && excfg::ResetState::reset(dir, error) &&
           excfg::EnclosureState::reset(dir, error) && resetScsiCounters(dir, error) &&
           initPhys(d, s, dir, error);
}

std::unique_ptr<Device> create(const DeviceSpec& d, Lab& lab, std::string* error) {
    ExpanderSpec s;
    if (!parseExpander(d, &s, error))
        return nullptr;
    std::string dir = lab.stateDir(d.name);
    Files f = files(dir);
    auto flash = DeviceMemory::open(
        f.flash, flashSize(s), 0xFF, [s](uint8_t* data, uint64_t size) { flashFactory(s, data, size); },
        error);
    if (!flash)
        return nullptr;
    auto slot = DeviceMemory::open(f.slot, s.regionSize, 0xFF, slotFactory(s), error);
    if (!slot)
        return nullptr;
    auto registers = DeviceMemory::open(f.registers, RegisterTable::bytesFor(4096), 0, zeroFactory, error);
    if (!registers)
        return nullptr;
    auto console = DeviceMemory::open(f.console, lab::console::kSize, 0, consoleFactory, error);
    if (!console)
        return nullptr;
    auto pages = ConfigPageStore::open(dir, factoryPages(s), error);
    if (!pages)
        return nullptr;
    auto reset = excfg::ResetState::open(dir, error);
    if (!reset)
        return nullptr;
    auto counters = ScsiNode::openCounters(dir, error);
    if (!counters)
        return nullptr;
    bool ok = false;
    PhyModelSpec m = phyModelSpec(d, s, error, &ok);
    if (!ok)
        return nullptr;
    auto phys = ExpanderPhys::open(dir, m, d, lab, error);
    if (!phys)
        return nullptr;
    auto ses = excfg::EnclosureState::open(dir, error);
    if (!ses)
        return nullptr;
    return std::make_unique<ExpanderDevice>(std::make_unique<ExpanderNode>(
        d, s, std::move(counters), std::move(flash), std::move(slot), std::move(registers), std::move(pages),
        std::move(console), std::move(reset), &lab.clock(), std::move(phys), std::move(ses)));
}

std::vector<FaultInfo> expanderFaults() {
    std::vector<FaultInfo> f = scsiTransportFaults();
    f.push_back({"no-buffer", 1, 1, "the firmware does not implement a buffer; arg: buffer id"});
    f.push_back(
        {"region-size", 2, 2, "the size query of a buffer answers another size; args: buffer id, size"});
    f.push_back({"component-id", 1, 1, "the chip-signature register reports another component id; arg: id"});
    f.push_back({"fail-read", 2, 2, "a data read fails; args: buffer id, offset"});
    f.push_back({"console-no-last", 0, 0, "console output never sets the last-record flag"});
    f.push_back({"console-length", 0, 0, "the first console record claims 2000 data bytes"});
    f.push_back({"hostile-trace", 0, 0,
                 "the trace buffer (0xE7) carries hostile formats, 33 blocks, an unterminated string and a "
                 "misaligned tail"});
    f.push_back(
        {"trace-variant", 1, 1,
         "the trace buffer's header is broken; arg: version-2, strings-full, strings-over, block-huge or "
         "short"});
    f.push_back(
        {"hostile-health", 0, 0,
         "the health logs carry control bytes (0xEA) and no end entry but a trailing fragment (0xE5)"});
    f.push_back({"reset-lost", 0, 0, "after a reset the node never comes back"});
    f.push_back({"enclosure-faulty", 0, 0, "the enclosure status page reports UNRECOV"});
    f.push_back({"ses-two-enclosures", 0, 0, "the SES configuration page lists a secondary subenclosure"});
    for (const FaultInfo& p : phyModelFaults())
        f.push_back(p);
    return f;
}

} // namespace

extern const DeviceType kExpanderType;
const DeviceType kExpanderType = {
    "expander", "a Tolvan, Vesko or Pym SAS expander behind a SCSI generic node (enclosure services)",
    false,      true,
    false,      expanderFaults(),
    validate,   initState,
    create,     nullptr,
};

} // namespace lab
