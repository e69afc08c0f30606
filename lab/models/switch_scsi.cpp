// The SCSI face of the lab's switch: a second-generation switch presents an
// enclosure-services target on a SCSI generic node. Memory through buffer
// 0xC2 reaches the same switch core as the PCIe face; the firmware regions
// (download slot 0x00, 0xE1 and 0xE2, also as flash-table regions 0x81 and
// 0x82) hold switch firmware images with their signature; configuration
// page 0xE000 carries the SAS address; 0xEF the unit data.
//
// lab.json fields of a "switch" reached over "scsi":
//   "sas-address"       64-bit SAS address                       required with scsi
//   "firmware-version"  version word at byte 28 of the images     default 0x02030405
//
// The firmware's services are those of the lab's expanders, from the same
// writers: the trace buffer 0xE7 and the health logs 0xE5 and 0xEA
// (lab/models/expander_trace.h), the console 0xC4
// (lab/models/firmware_console.h), and a configuration region of page records
// (lab/models/expander_cfg.h) carried as the chained "Config Pages" image
// (id-specific data 0x03FCDA7A) behind each firmware image: a 60-byte chained
// header, then the region. Buffers 0x80 and 0x81 are the two SBR/bootloader
// copies: the flash table 4 bytes in, the SBR 1024 bytes in. The services'
// faults are the expanders' ones: console-no-last, console-length,
// hostile-trace and hostile-health.
//
// Reset (WRITE BUFFER mode 1, buffer 0xE9, type in data byte 0: 1 soft,
// 0 hard): the processor restarts (through the core's reset registers) and
// the node is gone from the bus for 8 s of the lab's clock, so a host that
// rescans every 5 s finds it again on its second rescan. Fault
// "reset-no-return": it stays gone for the rest of the process.
//
// SPDM certificate slots on the vendor command buffer 0xE9, sub-commands
// 0x10-0x14: lab/models/spdm_slots.h (state file spdm.bin, its faults).
//
// State files: scsi-regions.bin (three 64 KiB regions: 0x00, 0xE1, 0xE2, then
// 4 KiB of unit data, then the 64 KiB SBR/bootloader copies 0x80 and 0x81),
// config-pages.bin, console.bin, scsi-counters.bin.
#include "lab/images.h"
#include "lab/models/expander_cfg.h"
#include "lab/models/expander_trace.h"
#include "lab/models/firmware_console.h"
#include "lab/models/scsi_node.h"
#include "lab/models/spdm_slots.h"
#include "lab/models/switch.h"
#include "lab/models/switch_ports.h"

#include <cstring>

namespace lab {

namespace {

using json = nlohmann::ordered_json;

constexpr uint32_t kRegion = 0x10000;
constexpr uint32_t kUnitData = 0x1000;
// Buffers 0x80 and 0x81 (SBR/boot loader copies 1 and 2, each with the flash
// table 4 bytes in) sit after Unit Data.
constexpr uint64_t kTableRegionAt = 3 * uint64_t(kRegion) + kUnitData;
constexpr uint64_t kRegionsSize = kTableRegionAt + 2 * uint64_t(kRegion);
constexpr uint32_t kImageSize = 0x4000;
// The chained configuration image behind each firmware image.
constexpr uint32_t kChainedHeader = 60;
constexpr uint32_t kConfigRegion = 0x400;
constexpr uint32_t kSbrAt = 0x400;

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct ScsiFields {
    uint64_t sasAddress = 0;
    uint32_t version = 0x02030405;
};

bool parseFields(const DeviceSpec& d, ScsiFields* out, std::string* error) {
    ScsiFields f;
    auto it = d.raw.find("sas-address");
    if (it == d.raw.end() || !readNumber(*it, UINT64_MAX, &f.sasAddress)) {
        *error = "field 'sas-address': a switch reached over SCSI needs its 64-bit SAS address";
        return false;
    }
    if (auto v = d.raw.find("firmware-version"); v != d.raw.end()) {
        uint64_t x = 0;
        if (!readNumber(*v, 0xFFFFFFFF, &x)) {
            *error = "field 'firmware-version': must be a number from 0 to 0xffffffff";
            return false;
        }
        f.version = uint32_t(x);
    }
    *out = f;
    return true;
}

// The firmware's configuration pages, as page records of its region.
std::vector<excfg::PageRecord> switchConfigRecords() {
    std::vector<excfg::PageRecord> p;
    p.push_back({0xE013, {0x01, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00}}); // a 12-byte page
    p.push_back({0xE010, {0x00, 0xC2, 0x01, 0x00}, false});                  // no longer current
    p.push_back({0xE010, {0x00, 0x96, 0x00, 0x00}});
    p.push_back({0x5A17, {0xCA, 0xFE}}); // a 6-byte page missing from the name table
    return p;
}

// A switch firmware image: 60-byte header with the signature words, the
// version at byte 28, the size at 48, the next-image offset at 56 (the chained
// configuration image right behind the main image), and a checksum word (byte
// 16) that makes the 32-bit words of the main image sum to 0.
void buildSwitchImage(uint8_t* out, uint32_t version, bool secondGeneration) {
    memset(out, 0, kImageSize);
    uint32_t x = 77;
    for (uint32_t i = 60; i < kImageSize; ++i) {
        x = x * 1103515245u + 12345;
        out[i] = uint8_t(x >> 16);
    }
    put32(out + 0, 0x000000EA);
    put32(out + 4, 0x5AEAA503);
    put32(out + 8, 0xA55AEAA5);
    put32(out + 12, secondGeneration ? 0x41A55A32 : 0x5AA55AEA);
    put32(out + 28, version);
    put32(out + 48, kImageSize);
    put32(out + 52, 60);
    put32(out + 56, kImageSize);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kImageSize; i += 4)
        sum += get32(out + i);
    put32(out + 16, 0u - sum);
    uint8_t* chained = out + kImageSize;
    memset(chained, 0, kChainedHeader);
    chained[3] = 0x7F;
    put32(chained + 8, images::kIdConfigPages);
    put32(chained + 48, kChainedHeader + kConfigRegion);
    put32(chained + 52, kChainedHeader);
    put32(chained + 56, 0xFFFFFFFF);
    std::vector<uint8_t> region = excfg::buildPageRegion(switchConfigRecords(), kConfigRegion, 1);
    memcpy(chained + kChainedHeader, region.data(), region.size());
}

std::vector<ConfigPageStore::Page> factoryPages(const ScsiFields& f) {
    std::vector<uint8_t> sas(16, 0);
    sas[0] = 16;
    put32(sas.data() + 4, uint32_t(f.sasAddress));
    put32(sas.data() + 8, uint32_t(f.sasAddress >> 32));
    std::vector<uint8_t> e007(16, 0xA5);
    e007[0] = 16, e007[1] = 0;
    std::vector<uint8_t> fe00(8, 0);
    fe00[0] = 8;
    return {{0xE000, 1, sas}, {0xE007, 2, e007}, {0xFE00, 2, fe00}};
}

// The factory pages and the firmware's pages about the ports (switch_ports.h).
std::vector<ConfigPageStore::Page> withPortPages(std::vector<ConfigPageStore::Page> pages,
                                                 const DeviceSpec& d, const SwitchSpec& s) {
    for (ConfigPageStore::Page& p : portConfigPages(d, s))
        pages.push_back(std::move(p));
    return pages;
}

class SwitchScsiNode : public ScsiNode {
  public:
    SwitchScsiNode(SwitchCore& core, const ScsiFields& f, std::unique_ptr<DeviceMemory> counters,
                   std::unique_ptr<DeviceMemory> regions, std::unique_ptr<ConfigPageStore> pages,
                   std::unique_ptr<DeviceMemory> console, std::unique_ptr<DeviceMemory> spdmSlots,
                   tessel::platform::Clock* clock)
        : ScsiNode(core.device(), 13, std::move(counters)), core_(core), fields_(f),
          regions_(std::move(regions)), pages_(std::move(pages)), console_(std::move(console)),
          spdm_(std::move(spdmSlots)), clock_(clock) {}

    bool present() const override {
        if (resetAtNs_ != 0) {
            if (core_.device().hasFault("reset-no-return"))
                return false;
            if (clock_ != nullptr && clock_->nowNs() < resetAtNs_ + kResetAbsenceNs)
                return false;
        }
        return ScsiNode::present();
    }

  protected:
    uint64_t naaIdentifier() const override { return fields_.sasAddress; }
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
        if (id == 0xC2 && mode == 1) {
            uint32_t address =
                uint32_t(cdb[3]) << 24 | uint32_t(cdb[4]) << 16 | uint32_t(cdb[5]) << 8 | cdb[6];
            uint32_t count = uint32_t(cdb[7]) << 8 | cdb[8];
            if (count != length || count % 4 != 0 || address % 4 != 0 ||
                uint64_t(address) + count > 0x100000000ull)
                return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
            for (uint32_t i = 0; i < count; i += 4) {
                if (!write && core_.axiReadFails(address + i))
                    return checkCondition(0x4, 0x44); // HARDWARE ERROR, INTERNAL TARGET FAILURE
                if (write)
                    core_.axiWrite(address + i, get32(data + i));
                else
                    put32(data + i, core_.axiRead(address + i));
            }
            return goodResult(count);
        }
        if (id == 0xE6 && mode == 1) {
            uint16_t page = uint16_t(cdb[3] << 8 | cdb[4]);
            uint16_t count = uint16_t(cdb[5] << 8 | cdb[6]);
            if (count != length)
                return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
            if (write)
                return pages_->write(page, cdb[7], data, length)
                           ? goodResult(length)
                           : checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
            std::vector<uint8_t> p;
            if (!pages_->read(page, cdb[7], &p) || length > p.size())
                return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
            if (length != 0)
                memcpy(data, p.data(), length);
            return goodResult(length);
        }
        if (id == 0xC4 && mode == 1)
            return write ? console::write(console_->data(), data, length, fields_.version, spec_)
                         : console::read(console_->data(), offset, data, length);
        if (id == 0xE9 && spdm::isSpdmCommand(cdb))
            return spdm::command(spec_, *spdm_, cdb, write, data, length);
        if (id == 0xE9 && write) {
            if (mode == 1 && length >= 1)
                reset(data[0] == 1);
            return goodResult(length);
        }
        uint8_t* bytes = nullptr;
        uint32_t size = 0;
        if (id == 0x00) {
            bytes = regions_->data(), size = kRegion;
        } else if (id == 0xE1) {
            bytes = regions_->data() + kRegion, size = kRegion;
        } else if (id == 0xE2 || id == 0x82) {
            bytes = regions_->data() + 2 * kRegion, size = kRegion;
        } else if (id == 0xEF) {
            bytes = regions_->data() + 3 * kRegion, size = kUnitData;
        } else if (id == 0x80 || id == 0x81) {
            bytes = regions_->data() + kTableRegionAt + uint64_t(id - 0x80) * kRegion, size = kRegion;
        } else if (id == 0xE5 || id == 0xE7 || id == 0xEA) {
            // Trace and health logs: read-only, made afresh for every command.
            std::vector<uint8_t> served = extrace::servedBuffer(spec_, id);
            if (mode == 3 && !write)
                return descriptorSize(uint32_t(served.size()), data, length);
            if ((mode != 1 && mode != 2) || write)
                return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
            return readBytes(served.data(), served.size(), offset, data, length);
        } else {
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        }
        if (mode == 3 && !write)
            return descriptorSize(size, data, length);
        if (mode != 1 && mode != 2)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        if (!write)
            return readBytes(bytes, size, offset, data, length);
        if (uint64_t(offset) + length > size)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        if (offset == 0 && length == 4 && get32(data) == 0xFFFFFFFF) {
            memset(bytes, 0xFF, size);
            return goodResult(4);
        }
        if (length != 0)
            memcpy(bytes + offset, data, length);
        return goodResult(length);
    }

  private:
    static constexpr uint64_t kResetAbsenceNs = 8ull * 1000 * 1000 * 1000;

    // The processor restarts through the core's own reset registers; the
    // node leaves the bus for a while.
    void reset(bool soft) {
        if (soft) {
            core_.axiWrite(0xFFEA0010, 0);
            core_.axiWrite(0xFFEA0008, 1);
            core_.axiWrite(0xFFEA0014, 0x41);
        } else {
            core_.axiWrite(0xFFF000F0, 2);
            core_.axiWrite(0xFFF000F4, 2);
        }
        resetAtNs_ = clock_ != nullptr ? clock_->nowNs() : 1;
        if (resetAtNs_ == 0)
            resetAtNs_ = 1;
    }

    SwitchCore& core_;
    ScsiFields fields_;
    std::unique_ptr<DeviceMemory> regions_;
    std::unique_ptr<ConfigPageStore> pages_;
    std::unique_ptr<DeviceMemory> console_;
    std::unique_ptr<DeviceMemory> spdm_;
    tessel::platform::Clock* clock_;
    uint64_t resetAtNs_ = 0;
};

MemoryFactory regionFactory(const ScsiFields& f, bool secondGeneration) {
    return [f, secondGeneration](uint8_t* data, uint64_t) {
        memset(data, 0xFF, kRegionsSize);
        for (int r = 0; r < 3; ++r)
            buildSwitchImage(data + uint64_t(r) * kRegion, f.version, secondGeneration);
        memset(data + 3 * uint64_t(kRegion), 0, 64);
        // The flash table as the firmware serves it in-band, not in id order:
        // Unit Data (0x40, buffer 0xEF), SBR/boot loader 1 (0, buffer 0x80),
        // firmware copy 1 (2, buffer 0x82); the SBR of the generation after it.
        images::SbrSpec sbrSpec;
        sbrSpec.kind = secondGeneration ? images::SbrKind::Orrin2Alt : images::SbrKind::Orrin;
        if (secondGeneration)
            sbrSpec.entries.push_back({0x1FC, 0x100});
        else
            sbrSpec.entries = {{0x1FC, 0x40}, {0x23C, 16}};
        const std::vector<uint8_t> sbrImage = images::buildSbr(sbrSpec);
        for (uint64_t copy = 0; copy < 2; ++copy) {
            uint8_t* t = data + kTableRegionAt + copy * kRegion;
            memset(t, 0, 4 + 196);
            t[4] = 0x02, t[5] = 0x01, t[6] = 3;
            const uint32_t entries[3][2] = {{0x40, kUnitData}, {0x00, kRegion}, {0x02, kRegion}};
            for (int i = 0; i < 3; ++i) {
                t[4 + 4 + 12 * i] = uint8_t(entries[i][0]);
                put32(t + 4 + 8 + 12 * i, entries[i][1]);
            }
            if (kSbrAt + sbrImage.size() <= kRegion)
                memcpy(t + kSbrAt, sbrImage.data(), sbrImage.size());
        }
    };
}

std::string regionsPath(const std::string& dir) {
    return dir + "/scsi-regions.bin";
}

} // namespace

struct SwitchScsiFace::Impl {
    std::unique_ptr<SwitchScsiNode> node;
};

bool SwitchScsiFace::validate(const DeviceSpec& d, std::string* error) {
    ScsiFields f;
    return parseFields(d, &f, error) && validateScsiFaults(d, error);
}

bool SwitchScsiFace::resetState(const DeviceSpec& d, const SwitchSpec& s, const std::string& dir,
                                std::string* error) {
    ScsiFields f;
    if (!parseFields(d, &f, error))
        return false;
    bool gen2 = (s.deviceId & 0xC0F0) == 0xC030;
    return DeviceMemory::reset(regionsPath(dir), kRegionsSize, 0xFF, regionFactory(f, gen2), error) &&
           ConfigPageStore::reset(dir, withPortPages(factoryPages(f), d, s), error) &&
           DeviceMemory::reset(console::path(dir), console::kSize, 0, nullptr, error) &&
           spdm::resetState(d, dir, error) && resetScsiCounters(dir, error);
}

std::unique_ptr<SwitchScsiFace> SwitchScsiFace::open(SwitchCore& core, const std::string& dir,
                                                     tessel::platform::Clock* clock, std::string* error) {
    ScsiFields f;
    if (!parseFields(core.device(), &f, error))
        return nullptr;
    auto regions = DeviceMemory::open(regionsPath(dir), kRegionsSize, 0xFF,
                                      regionFactory(f, core.secondGeneration()), error);
    if (!regions)
        return nullptr;
    auto pages =
        ConfigPageStore::open(dir, withPortPages(factoryPages(f), core.device(), core.spec()), error);
    if (!pages)
        return nullptr;
    auto consoleState = DeviceMemory::open(console::path(dir), console::kSize, 0, nullptr, error);
    if (!consoleState)
        return nullptr;
    auto spdmSlots = spdm::openState(core.device(), dir, error);
    if (!spdmSlots)
        return nullptr;
    auto counters = ScsiNode::openCounters(dir, error);
    if (!counters)
        return nullptr;
    auto face = std::unique_ptr<SwitchScsiFace>(new SwitchScsiFace());
    face->impl_ = std::make_unique<Impl>();
    face->impl_->node =
        std::make_unique<SwitchScsiNode>(core, f, std::move(counters), std::move(regions), std::move(pages),
                                         std::move(consoleState), std::move(spdmSlots), clock);
    return face;
}

SwitchScsiFace::SwitchScsiFace() = default;
SwitchScsiFace::~SwitchScsiFace() = default;

ScsiTargetModel* SwitchScsiFace::target() {
    return impl_->node.get();
}

void SwitchScsiFace::endpoints(Endpoints& out) {
    out.scsi.push_back(impl_->node.get());
}

std::vector<std::string> SwitchScsiFace::describe() const {
    return impl_->node->describeCounters();
}

} // namespace lab
