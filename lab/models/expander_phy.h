// The phys, route table and reset of a lab expander, shared by its register
// face (memory through buffer 0xC2) and its SMP face (through a host adapter):
// both read and change the same state, kept in LAB/<device>/phys.bin so every
// process sees it.
//
// Per phy: enabled or disabled, negotiated and hardware/programmed link rates,
// what is attached (type, SAS address, phy, protocols), routing attribute,
// zone group, end-device frame buffering, four error counters (invalid dword,
// running disparity, loss of dword sync, reset sequence failure), a link reset
// in progress (bit 0 of the control register stays set for a number of
// polls) and a hard reset in progress (bit 1 for 500 ms on the lab clock).
// The last three phys are virtual. The route table has 2048 entries.
// An expander reset is counted and, with `reset-ms`, keeps the expander away
// (no SCSI node, no SMP answers) for that many milliseconds of the lab clock.
//
// Register map (Vesko generation 3 and Pym generation 3.5 layouts):
//   phy block         0x50008000 + (p/4)*0x10000 + (p%4)*0x400 (Vesko);
//                     0x50080000 + t0*0x100000 + t1*0x4000 (Pym, by the phy table)
//   control/state     block + 24 (Vesko) / + 96 (Pym): reads 3 when disabled,
//                     bit 0 during a link reset, bit 1 during a hard reset;
//                     write 1 link reset (enables), 2 hard reset, 3 disable
//   error counters    block + 48..+60 (Vesko) / + 192, 208, 224, 240 (Pym)
//   link-rate limits  (((p/4)*64 + p%4) + 0x140020) * 0x400 + 8
//   phy state block   0xC0000000 + p*0x100000 (0xB0000000 + (p%4)*0x100000 for
//                     the virtual phys): DISCOVER bytes 8..59 at +64 as
//                     host-order words, zone word at +340, EDFB timing at +480
//   EDFB words        0xC3800054..0xC3800060
//   route table       index 0xA0000008, command 0xA000000C (0x24 latches the
//                     entry), entry data 0xA0000020..0xA0000037
//
// SMP functions: REPORT GENERAL, REPORT MANUFACTURER INFORMATION, DISCOVER,
// REPORT PHY ERROR LOG, REPORT EXPANDER ROUTE TABLE LIST, PHY CONTROL (link
// reset, hard reset, disable, clear error log) and the vendor end-device
// frame buffering report (0x43), and the vendor secure status (0x48: an
// 8-byte response whose second word is the secure state).
//
// lab.json fields of the expander used here: "reset-ms" (default 0: the
// expander's own reset time applies), a longer time away after a reset;
// "secure-status" (0 unsecured, the default; 1 configurable secure; 2 hard
// secure; other values up to 255 are states the tool does not know).
// Faults:
//   link-reset-stuck P     bit 0 of phy P's control register never clears after a link reset
//   route-retry N          the first N route-entry data reads of a process fail
//   phy-count V            the phy-count register (0xC3800104) reports V phys
//   smp-result F R         SMP function F answers function result R
//   smp-silent             SMP requests get no answer
#pragma once

#include "lab/lab.h"
#include "lab/state.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lab {

struct PhyModelSpec {
    enum class Layout { Vesko, Pym, Tolvan };
    Layout layout = Layout::Tolvan;
    uint32_t phys = 0;
    uint64_t sasAddress = 0;
    uint32_t componentId = 0;
    uint32_t revision = 0;
    uint32_t resetMs = 0;
    uint32_t secureStatus = 0; // 0 unsecured, 1 configurable secure, 2 hard secure
};

// Reads "reset-ms" and "secure-status" of an expander's lab.json object;
// false with a message.
bool parsePhyModelFields(const DeviceSpec& spec, PhyModelSpec* out, std::string* error);
// The phys whose end-device frame buffering error recovery is set when the
// lab is made (bit p for phy p), for an expander of `phys` phys.
uint64_t factoryErrlMap(uint32_t phys);
std::vector<FaultInfo> phyModelFaults();

class ExpanderPhys : public SmpTargetModel {
  public:
    static constexpr uint32_t kMaxPhys = 128;
    static constexpr uint32_t kRouteEntries = 2048;
    struct Phy; // one record of phys.bin
    static bool reset(const std::string& stateDir, const PhyModelSpec& s, std::string* error);
    static std::unique_ptr<ExpanderPhys> open(const std::string& stateDir, const PhyModelSpec& s,
                                              const DeviceSpec& device, Lab& lab, std::string* error);

    enum class Access { NotMine, Done, Failed };
    Access readRegister(uint32_t address, uint32_t* value);
    Access writeRegister(uint32_t address, uint32_t value);

    // SmpTargetModel.
    uint64_t sasAddress() const override { return s_.sasAddress; }
    bool smpPresent() const override { return !away(); }
    bool smp(const uint8_t* request, uint32_t length, std::vector<uint8_t>* response) override;

    // An expander reset: away for reset-ms of the lab clock.
    void startReset();
    bool away() const;
    std::vector<std::string> describe() const;

  private:
    ExpanderPhys(PhyModelSpec s, const DeviceSpec& device, Lab& lab, std::unique_ptr<DeviceMemory> mem);
    Phy* phy(uint32_t p);
    uint32_t count() const;
    bool isVirtual(uint32_t p) const;
    uint32_t block(uint32_t p) const;
    uint32_t controlRead(uint32_t p);
    void control(uint32_t p, uint32_t operation);
    void discoverBytes(uint32_t p, uint8_t frame[120]);
    uint8_t* route(uint32_t index);
    uint32_t faultResult(uint8_t function) const;

    PhyModelSpec s_;
    DeviceSpec device_;
    Lab& lab_;
    std::unique_ptr<DeviceMemory> mem_;
    uint8_t latched_[24] = {};
    unsigned routeFailures_ = 0;
};

} // namespace lab
