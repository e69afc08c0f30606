// The lab's PCIe switch: one switch core (the chip's internal AXI address
// space, its identification registers, the per-port configuration register
// window and the host-written registers) and the faces through which a host
// reaches it. The PCIe face is a small PCI hierarchy: the upstream port
// (type-1 header, 64-bit memory BAR0), downstream ports on the internal bus
// (type-1, no BAR) and endpoints below some of them.
//
// BAR0 of the upstream port holds the CHIME-AXI indirect window
// (address/data/control registers) and three fixed BAR0-to-AXI translation
// windows; everything else of BAR0 reads as zero and ignores writes, as the
// unimplemented space of the chip does.
//
// lab.json fields of a "switch" device (numbers as JSON integers or strings
// like "0xC034"):
//   "device-id"        0xC010, 0xC012 (Orrin), 0xC030, 0xC034 (Orrin2)   required
//   "revision"         PCI revision id, 0..0xFF                          required
//   "lanes"            lanes of the part; gives the product code          optional
//   "product-code"     bits 31..16 of port register 0xB7C (overrides lanes)
//   "mode-strap"       bits 1..0 of the mode strap register 0xFFF000B0    default 0
//   "ses-ep-disable"   bit 22 of 0xFFF00174 (first generation)            default true
//   "bar0"             physical base of BAR0 (16 MiB aligned)             default by address
//   "downstream-ports" number of downstream ports, 1..32                  default 4
//   "endpoints"        [{"port": k, "vendor": v, "device": d, "class": c,
//                        "header-type": 0}]  functions below downstream port k
#pragma once

#include "lab/lab.h"
#include "lab/model.h"
#include "lab/state.h"
#include "tessel/platform/clock.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lab {

// AXI addresses of the switch (all 32-bit registers).
namespace sw {
constexpr uint32_t kAxiChipId = 0xFFF00000;       // 15..0 vendor, 31..16 device id
constexpr uint32_t kAxiRevision = 0xFFF00004;     // revision id in 15..0
constexpr uint32_t kAxiModeStrap = 0xFFF000B0;    // bits 1..0
constexpr uint32_t kAxiSesEpDisable = 0xFFF00174; // bit 22
constexpr uint32_t kSesEpDisableBit = 1u << 22;
constexpr uint32_t kAxiPortWindow = 0x60800000; // + port * 0x1000 + offset
constexpr uint32_t kPortStride = 0x1000;
constexpr uint32_t kPortCount = 96;
constexpr uint32_t kPortProductCode = 0xB7C; // product code in bits 31..16

// BAR0 of the upstream port.
constexpr uint64_t kBar0Size = 0x1000000; // 16 MiB
constexpr uint64_t kChimeAddress = 0x9F0100;
constexpr uint64_t kChimeData = 0x9F0104;
constexpr uint64_t kChimeControl = 0x9F0108;
constexpr uint32_t kChimeStartWrite = 1;
constexpr uint32_t kChimeStartRead = 2;
constexpr uint32_t kChimeBusy = 0x4;
constexpr uint32_t kChimeDataValid = 0x8;

// The BAR0-AXI translation windows (inclusive at both ends).
struct AxiWindow {
    uint32_t axiFirst;
    uint32_t axiLast;
    uint64_t bar0Offset; // BAR0 offset of axiFirst
};
constexpr AxiWindow kWindows[] = {
    {0x10000000, 0x10400000, 0x300000},
    {0x2A000000, 0x2A100000, 0x100000},
    {0x60800000, 0x60801000, 0x800000},
};
} // namespace sw

struct SwitchEndpointSpec {
    unsigned port = 0;
    uint16_t vendor = 0;
    uint16_t device = 0;
    uint32_t classCode = 0; // 24 bits: base, sub, interface
    uint8_t headerType = 0;
};

struct SwitchSpec {
    uint16_t deviceId = 0;
    uint8_t revision = 0;
    uint32_t productCode = 0;
    uint32_t modeStrap = 0;
    bool sesEpDisable = true;
    uint64_t bar0 = 0;
    unsigned downstreamPorts = 4;
    std::vector<SwitchEndpointSpec> endpoints;
};

// Parses the switch fields of a device of lab.json.
bool parseSwitchSpec(const DeviceSpec& spec, SwitchSpec* out, std::string* error);

// A block of AXI space served by a part of the switch (the flash controller,
// SRAM, ...). Later faces and units register their blocks with the core.
class AxiBlock {
  public:
    virtual ~AxiBlock() = default;
    virtual bool contains(uint32_t address) const = 0;
    virtual uint32_t read32(uint32_t address) = 0;
    virtual void write32(uint32_t address, uint32_t value) = 0;
    // True when a read of `address` fails on the chip's bus (the indirect
    // window then never reports read data).
    virtual bool readFails(uint32_t) const { return false; }
};

// The state of a switch that outlives a host process and is shared by every
// process using the lab: LAB/<device>/registers.bin, a file of fixed size
// mapped shared (lab/state.h):
//
//   0x00000  "VLABSW01", slots of the register table (u32), hierarchy
//            functions (u32)
//   0x00040  CHIME-AXI address, data and control registers (u32 each)
//   0x01000  configuration registers the host wrote, per function of the
//            PCIe hierarchy: 1024 words of 8 bytes (bit 32 set: written;
//            bits 31..0: the value)
//   0x83000  host-written AXI registers: a RegisterTable of 131072 slots
namespace sw {
constexpr const char* kStateFile = "registers.bin";
constexpr uint32_t kRegisterSlots = 1u << 17;
// Functions of the hierarchy: the upstream port (0), the downstream ports
// (1 + k) and the endpoints below them (33 + k).
constexpr unsigned kHierarchyFunctions = 65;
constexpr unsigned kUpstreamFunction = 0;
constexpr unsigned kFirstDownstreamFunction = 1;
constexpr unsigned kFirstEndpointFunction = 33;
constexpr uint64_t kStateChime = 0x40;
constexpr uint64_t kStateConfig = 0x1000;
constexpr uint64_t kStateConfigBytes = uint64_t(kHierarchyFunctions) * 1024 * 8;
constexpr uint64_t kStateRegisters = kStateConfig + kStateConfigBytes;
constexpr uint64_t kStateSize = kStateRegisters + RegisterTable::bytesFor(kRegisterSlots);
static_assert(kStateRegisters == 0x83000 && kStateSize == 0x183000);
enum ChimeRegister : unsigned { kChimeAddressReg, kChimeDataReg, kChimeControlReg };
} // namespace sw

// The switch chip itself: AXI address space with its identification
// registers, per-port configuration registers and host-written registers,
// and the shared state of the faces (registers.bin above).
class SwitchCore {
  public:
    // Opens the device's state (creating it when missing); nullptr with
    // *error naming the file when it cannot.
    static std::unique_ptr<SwitchCore> open(const DeviceSpec& device, const SwitchSpec& spec,
                                            const std::string& stateDir, std::string* error);
    // Factory state: no host-written registers (veldlab init and reset).
    static bool resetState(const std::string& stateDir, std::string* error);
    ~SwitchCore();
    SwitchCore(const SwitchCore&) = delete;
    SwitchCore& operator=(const SwitchCore&) = delete;

    const SwitchSpec& spec() const { return spec_; }
    const DeviceSpec& device() const { return device_; }
    bool secondGeneration() const { return (spec_.deviceId & 0xC0F0) == 0xC030; }

    uint32_t axiRead(uint32_t address);
    void axiWrite(uint32_t address, uint32_t value);
    void addBlock(std::unique_ptr<AxiBlock> block) { blocks_.push_back(std::move(block)); }
    // True when the host's read of `address` fails. A face asks this before
    // axiRead; both count as one access of the memory path.
    bool axiReadFails(uint32_t address);

    // The memory path between the host and the chip. Fault
    // "access-fail-after N [M]": the first N accesses of a process work, the
    // next M (default: all) fail. After a firmware restart the agent may
    // take the link down until a time of the lab's clock. Fault "kill-after
    // N [SIGNAL]": the N-th access of a process first sends that process the
    // signal (INT, TERM, HUP or PIPE; default INT), so a test interrupts a
    // command at an exact point without racing it. A failed read
    // returns nothing (all ones where a path shows data); a write is lost.
    void setClock(tessel::platform::Clock* clock) { clock_ = clock; }
    void linkDownUntil(uint64_t ns) { linkDownUntilNs_ = ns; }

    // A register of the CHIME-AXI window.
    std::atomic_ref<uint32_t> chimeRegister(sw::ChimeRegister r) {
        return state_->word32(sw::kStateChime + 4 * uint64_t(r));
    }
    // A configuration register the host wrote into function `fn` of the
    // hierarchy (false: never written, the function's own value holds).
    bool configWritten(unsigned fn, uint32_t offset, uint32_t* value);
    void writeConfig(unsigned fn, uint32_t offset, uint32_t value);
    // AXI registers the host wrote.
    uint32_t hostRegisters() const { return registers_.used(); }

  private:
    SwitchCore(const DeviceSpec& device, const SwitchSpec& spec, std::unique_ptr<DeviceMemory> state);
    std::atomic_ref<uint64_t> configWord(unsigned fn, uint32_t offset) {
        return state_->word64(sw::kStateConfig + (uint64_t(fn) * 1024 + (offset / 4) % 1024) * 8);
    }
    DeviceSpec device_;
    SwitchSpec spec_;
    std::unique_ptr<DeviceMemory> state_;
    RegisterTable registers_;
    bool fullReported_ = false;
    std::vector<std::unique_ptr<AxiBlock>> blocks_;
    // The memory path (see linkDownUntil).
    bool pathAccessFails();
    tessel::platform::Clock* clock_ = nullptr;
    uint64_t linkDownUntilNs_ = 0;
    bool failAfterSet_ = false;
    uint64_t failAfter_ = 0;
    uint64_t failCount_ = 0; // 0 = every access after the N-th
    uint64_t pathAccesses_ = 0;
    // "kill-after N [SIGNAL]": the N-th access of a process sends the process
    // that signal (default SIGINT) just before it is made.
    uint64_t killAfter_ = 0;
    int killSignal_ = 0;
    uint64_t killAccesses_ = 0;
    bool readCounted_ = false; // axiReadFails counted the read axiRead serves next
};

// The PCIe face: the upstream port with BAR0 and the hierarchy below it.
class SwitchPcieFace {
  public:
    explicit SwitchPcieFace(SwitchCore& core);
    ~SwitchPcieFace();
    void endpoints(Endpoints& out);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The SCSI face (second generation, in-band): an enclosure-services target on
// a SCSI generic node serving memory, firmware regions and configuration
// pages (lab/models/switch_scsi.cpp).
class SwitchScsiFace {
  public:
    static bool validate(const DeviceSpec& device, std::string* error);
    static bool resetState(const DeviceSpec& device, const SwitchSpec& spec, const std::string& stateDir,
                           std::string* error);
    static std::unique_ptr<SwitchScsiFace> open(SwitchCore& core, const std::string& stateDir,
                                                tessel::platform::Clock* clock, std::string* error);
    ~SwitchScsiFace();
    void endpoints(Endpoints& out);
    std::vector<std::string> describe() const;
    // The enclosure-services target (also reached through a host adapter).
    ScsiTargetModel* target();

  private:
    SwitchScsiFace();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace lab
