// The PCIe face of the lab's switch: the upstream port (type-1 header with a
// 64-bit memory BAR0 and a PCI Express capability), the downstream ports on
// the internal bus (type-1 headers without BARs) and the endpoints below them.
// BAR0 serves the CHIME-AXI indirect window and the BAR0-AXI translation
// windows of the switch core.
//
// Bus numbering below an upstream port at bus B: internal bus B+1 with
// downstream port k at device k; the bus below downstream port k is B+2+k.
#include "lab/models/switch.h"
#include "lab/models/switch_ports.h"

namespace lab {

namespace {

constexpr uint32_t kConfigDwords = 1024; // 4 KiB of configuration space

// PCI Express capability at 0x40 (the only capability of the list).
constexpr uint32_t kCapOffset = 0x40;
constexpr uint32_t kPortTypeEndpoint = 0x0;
constexpr uint32_t kPortTypeUpstream = 0x5;
constexpr uint32_t kPortTypeDownstream = 0x6;
constexpr uint32_t kSlotImplemented = 0x100; // PCI Express capabilities register, bit 8

// The factory configuration space of one modelled function.
class ConfigSpace {
  public:
    uint32_t read(uint32_t offset) const { return regs_[(offset / 4) % kConfigDwords]; }
    void set(uint32_t offset, uint32_t value) { regs_[(offset / 4) % kConfigDwords] = value; }

    // Standard header fields shared by every function of the hierarchy.
    void header(uint16_t vendor, uint16_t device, uint8_t revision, uint32_t classCode, uint8_t headerType,
                uint32_t portType, uint32_t linkWidth, uint32_t linkSpeed) {
        set(0x00, vendor | (uint32_t(device) << 16));
        set(0x04, 0x00100006); // memory space and bus master on; capability list present
        set(0x08, revision | (classCode << 8));
        set(0x0C, uint32_t(headerType) << 16);
        set(0x34, kCapOffset);
        // PCI Express capability: id 0x10, version 2, device/port type.
        set(kCapOffset + 0x00, 0x10 | ((0x2 | (portType << 4)) << 16));
        set(kCapOffset + 0x04, 0x00008022); // device capabilities: 512-byte payload, role-based errors
        set(kCapOffset + 0x0C, linkSpeed | (linkWidth << 4));         // link capabilities
        set(kCapOffset + 0x10, (linkSpeed | (linkWidth << 4)) << 16); // link status: trained at the maximum
    }

  private:
    uint32_t regs_[kConfigDwords] = {};
};

// A type-1 (bridge) or type-0 function with a configuration space that
// answers writes the way the hardware does: command, bus numbers and the
// memory windows are writable, identity registers are not; BAR registers
// report their size when written with all ones. What the host writes is kept
// in the switch's shared state (function `fn` of the hierarchy), so every
// process sees it.
class HierarchyFunction : public PciFunctionModel {
  public:
    HierarchyFunction(SwitchCore& core, unsigned fn, PciAddress address, ConfigSpace config,
                      uint64_t bar0Base, uint64_t bar0Size)
        : address_(address), config_(config), bar0Base_(bar0Base), bar0Size_(bar0Size), core_(core), fn_(fn) {
    }

    PciAddress address() const override { return address_; }
    uint32_t configRead(uint32_t offset) override {
        uint32_t value = 0;
        return core_.configWritten(fn_, offset, &value) ? value : config_.read(offset);
    }
    void configWrite(uint32_t offset, uint32_t value) override {
        bool bridge = (config_.read(0x0C) >> 16 & 0x7F) == 1;
        if (offset == 0x04) {
            set(offset, (configRead(offset) & 0xFFFF0000) | (value & 0x0547));
        } else if (offset == 0x10 && bar0Size_ != 0) {
            set(offset, (value & ~uint32_t(bar0Size_ - 1) & ~0xFu) | 0x4);
        } else if (offset == 0x14 && bar0Size_ != 0) {
            set(offset, value); // upper half of a 64-bit BAR below 4 GiB of size
        } else if (bridge && (offset == 0x18 || offset == 0x20 || offset == 0x24 || offset == 0x28 ||
                              offset == 0x2C || offset == 0x3C)) {
            set(offset, value);
        } else if (offset == kCapOffset + 0x08 || offset == kCapOffset + 0x10) {
            // device and link control: the status halves are write-one-to-clear; keep them
            uint32_t keep = configRead(offset) & 0xFFFF0000;
            set(offset, keep | (value & 0xFFFF));
        }
        // everything else is read-only
    }
    BarInfo bar(int index) const override {
        BarInfo info;
        if (index == 0 && bar0Size_ != 0) {
            info.present = true;
            info.memory = true;
            info.is64 = true;
            info.physical = bar0Base_;
            info.size = bar0Size_;
        }
        return info;
    }
    uint32_t mmioRead32(int, uint64_t) override { return 0; }
    void mmioWrite32(int, uint64_t, uint32_t) override {}

  protected:
    void set(uint32_t offset, uint32_t value) { core_.writeConfig(fn_, offset, value); }
    PciAddress address_;
    ConfigSpace config_;
    uint64_t bar0Base_;
    uint64_t bar0Size_;
    SwitchCore& core_;
    unsigned fn_;
};

// The upstream port: BAR0 is the switch's register window. The CHIME-AXI
// registers live in the switch's shared state: two processes using the
// window at once meet there as two host threads would on the chip.
class UpstreamPort : public HierarchyFunction {
  public:
    UpstreamPort(SwitchCore& core, PciAddress address, ConfigSpace config, bool bar0Resource)
        : HierarchyFunction(core, sw::kUpstreamFunction, address, config, core.spec().bar0, sw::kBar0Size),
          bar0Resource_(bar0Resource), addressReg_(core.chimeRegister(sw::kChimeAddressReg)),
          dataReg_(core.chimeRegister(sw::kChimeDataReg)),
          controlReg_(core.chimeRegister(sw::kChimeControlReg)) {
        if (const FaultSpec* f = core.device().fault("fsm-stuck")) {
            stuck_ = true;
            stuckAddress_ = 0x2A000010;
            uint64_t address = 0;
            if (!f->args.empty() && readNumber(nlohmann::ordered_json(f->args[0]), 0xFFFFFFFF, &address))
                stuckAddress_ = uint32_t(address); // checked when lab.json was read
        }
        neverValid_ = core.device().hasFault("data-valid-never");
        if (const FaultSpec* f = core.device().fault("bar0-map-at-zero"))
            atZero_ =
                !f->args.empty() && f->args[0] == "other" ? HelperMapAtZero::Other : HelperMapAtZero::Self;
    }

    HelperMapAtZero helperMapAtZero() const override { return atZero_; }

    BarInfo bar(int index) const override {
        // Without its resource file the BAR cannot be opened or mapped; the
        // register still holds its address.
        if (index == 0 && !bar0Resource_)
            return BarInfo{};
        return HierarchyFunction::bar(index);
    }

    uint32_t mmioRead32(int barIndex, uint64_t offset) override {
        if (barIndex != 0)
            return 0;
        switch (offset) {
        case sw::kChimeAddress:
            // The FSM is busy with the firmware's access, whose address it shows.
            return stuck_ ? stuckAddress_ : addressReg_.load();
        case sw::kChimeData:
            return dataReg_.load();
        case sw::kChimeControl:
            return stuck_ ? (controlReg_.load() | sw::kChimeBusy) : controlReg_.load();
        default:
            break;
        }
        uint32_t axi = 0;
        if (windowAddress(offset, &axi))
            return core_.axiRead(axi);
        return 0; // unimplemented BAR0 space
    }

    void mmioWrite32(int barIndex, uint64_t offset, uint32_t value) override {
        if (barIndex != 0)
            return;
        switch (offset) {
        case sw::kChimeAddress:
            if (!stuck_)
                addressReg_.store(value);
            return;
        case sw::kChimeData:
            if (!stuck_)
                dataReg_.store(value);
            return;
        case sw::kChimeControl:
            control(value);
            return;
        default:
            break;
        }
        uint32_t axi = 0;
        if (windowAddress(offset, &axi))
            core_.axiWrite(axi, value);
    }

  private:
    // The FSM runs one access per start command and completes it at once.
    void control(uint32_t value) {
        if (stuck_)
            return; // the FSM is busy with the firmware's access and takes no command
        uint32_t command = value & 3;
        if (command == 0) {
            controlReg_.store(0);
        } else if (command == sw::kChimeStartRead) {
            controlReg_.store(command);
            if (!neverValid_ && !core_.axiReadFails(addressReg_.load())) {
                dataReg_.store(core_.axiRead(addressReg_.load()));
                controlReg_.store(command | sw::kChimeDataValid);
            }
        } else if (command == sw::kChimeStartWrite) {
            controlReg_.store(command);
            core_.axiWrite(addressReg_.load(), dataReg_.load());
        } else {
            controlReg_.store(command); // both start bits: the FSM ignores the request
        }
    }

    static bool windowAddress(uint64_t offset, uint32_t* axi) {
        for (const sw::AxiWindow& w : sw::kWindows) {
            uint64_t span = uint64_t(w.axiLast) - w.axiFirst;
            if (offset >= w.bar0Offset && offset - w.bar0Offset <= span) {
                *axi = uint32_t(w.axiFirst + (offset - w.bar0Offset));
                return true;
            }
        }
        return false;
    }

    bool bar0Resource_;
    bool stuck_ = false;
    HelperMapAtZero atZero_ = HelperMapAtZero::None;
    bool neverValid_ = false;
    uint32_t stuckAddress_ = 0;
    std::atomic_ref<uint32_t> addressReg_;
    std::atomic_ref<uint32_t> dataReg_;
    std::atomic_ref<uint32_t> controlReg_;
};

} // namespace

struct SwitchPcieFace::Impl {
    std::vector<std::unique_ptr<PciFunctionModel>> functions;
};

SwitchPcieFace::SwitchPcieFace(SwitchCore& core) : impl_(std::make_unique<Impl>()) {
    const SwitchSpec& s = core.spec();
    PciAddress up = core.device().pcie->address;
    bool gen2 = core.secondGeneration();
    uint32_t speed = gen2 ? 5 : 4; // 32 GT/s or 16 GT/s
    unsigned internalBus = up.bus + 1u;
    unsigned lastBus = internalBus + s.downstreamPorts;

    ConfigSpace upCfg;
    upCfg.header(0x1000, s.deviceId, s.revision, 0x060400, 0x01, kPortTypeUpstream, 16, speed);
    upCfg.set(0x10, uint32_t(s.bar0) | 0x4);
    upCfg.set(0x14, uint32_t(s.bar0 >> 32));
    upCfg.set(0x18, up.bus | (internalBus << 8) | (lastBus << 16));
    impl_->functions.push_back(
        std::make_unique<UpstreamPort>(core, up, upCfg, !core.device().hasFault("no-bar0-resource")));

    const std::vector<uint32_t> slots = downstreamSlots(core.device(), s);
    for (unsigned k = 0; k < s.downstreamPorts; ++k) {
        ConfigSpace dn;
        dn.header(0x1000, s.deviceId, s.revision, 0x060400, 0x01, kPortTypeDownstream, 16, speed);
        // Slot implemented, with the physical slot number the port's own
        // registers report (slot capabilities bits 31..19).
        dn.set(kCapOffset + 0x00, dn.read(kCapOffset + 0x00) | kSlotImplemented << 16);
        dn.set(kCapOffset + 0x14, (k < slots.size() ? slots[k] & 0x1FFF : 0) << 19);
        unsigned below = internalBus + 1 + k;
        dn.set(0x18, internalBus | (below << 8) | (below << 16));
        PciAddress a = up;
        a.bus = uint16_t(internalBus);
        a.device = uint16_t(k);
        a.function = 0;
        impl_->functions.push_back(
            std::make_unique<HierarchyFunction>(core, sw::kFirstDownstreamFunction + k, a, dn, 0, 0));
    }

    for (const SwitchEndpointSpec& e : s.endpoints) {
        ConfigSpace ep;
        ep.header(e.vendor, e.device, 0x01, e.classCode, e.headerType, kPortTypeEndpoint, 4, speed);
        PciAddress a = up;
        a.bus = uint16_t(internalBus + 1 + e.port);
        a.device = 0;
        a.function = 0;
        impl_->functions.push_back(
            std::make_unique<HierarchyFunction>(core, sw::kFirstEndpointFunction + e.port, a, ep, 0, 0));
    }
}

SwitchPcieFace::~SwitchPcieFace() = default;

void SwitchPcieFace::endpoints(Endpoints& out) {
    for (auto& f : impl_->functions)
        out.pci.push_back(f.get());
}

} // namespace lab
