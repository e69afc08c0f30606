// The switch firmware as the lab models it, as far as the host's flash access
// is concerned: the first generation's watchdog and processor-reset register,
// and the second generation's scratchpad-and-doorbell request protocol with
// READY and IDLE states and a processor restart.
//
// Registers (AXI addresses):
//   0xFFE80014  watchdog control, bit 0 enabled (first generation)
//   0x60000008  processor reset: bits 0x22 hold the ARM processor in reset
//   0x609F0820  doorbell: the host writes 1 to ring; the firmware clears it
//   0x609F0830  scratchpad 1 (firmware): state in 31..29 (1 READY, 3 IDLE),
//               bit 28 outstanding request, bit 27 acknowledge toggle
//   0x609F0834  scratchpad 2 (host): request word
//   0xFFF000F0  reset enable, 0xFFF000F4 reset generate: 2 restarts the processor
//               (a hard reset)
//   0xFFEA0010, 0xFFEA0008, 0xFFEA0014  second generation's soft reset: 0x41
//               written to 0xFFEA0014 while 0xFFEA0008 holds 1 restarts it
//   0xFFE80010, 0xFFE80004  first generation's soft reset: 0x21 written to the
//               watchdog control while 0xFFE80004 holds 1 restarts it
//
// A doorbell with an outstanding request pending is a RESET request: the
// firmware clears the outstanding bit and stays READY. Otherwise it is the
// prepare-reset request: the firmware goes IDLE and leaves the SPI bus. Each
// request toggles the acknowledge bit. A request takes effect 50 ms after the
// ring and a restart 200 ms after the reset, on the lab's clock.
//
// The firmware uses the SPI bus whenever it runs: on the first generation
// unless the processor is held in reset; on the second generation revisions
// 0xA0/0xB0 unless it is IDLE or held. Other second-generation revisions and
// base-mode switches run no firmware that touches the flash. Every SPI cycle
// the host makes while the firmware owns the bus counts as a violation.
//
// Counters and state go to LAB/<device>/firmware-agent ("name value" lines:
// violations, requests, restarts, soft-resets, hard-resets, state, held,
// watchdog, iop-reset, sp1, sp2), rewritten when they change. The registers
// survive across processes until the device is reset (`veldlab reset`): a
// run that ends with the firmware IDLE, the processor held or the watchdog
// off leaves the next run a switch in that state, as real hardware would.
//
// Faults (switch faults): fw-never-ready, fw-no-ack, fw-never-idle,
// fw-outstanding-stuck, doorbell-stuck [value];
//   fw-scratchpad-read-fail [1|2]  reads of scratchpad 1 (default) or 2 fail on
//                                  the chip's bus (all ones where a path shows data)
//   fw-read-fail REG               reads of REG (watchdog, iop-reset, doorbell,
//                                  scratchpad1 or scratchpad2) fail the same way
//   fw-write-lost REG              writes to REG (doorbell, watchdog or
//                                  iop-reset) do not take; the host is not told
//   fw-link-down MS                after every restart the memory path is down
//                                  for MS ms of the lab's clock (in the process
//                                  that restarted it): every access fails
// The switch core's "access-fail-after N [M]" (lab/models/switch.h) belongs to
// the same group; validateFirmwareFaults checks all four.
#pragma once

#include "lab/models/switch.h"
#include "tessel/platform/clock.h"

#include <cstdint>
#include <string>

namespace lab {

namespace fw {
constexpr uint32_t kWatchdog = 0xFFE80014;
constexpr uint32_t kIopReset = 0x60000008;
constexpr uint32_t kIopHoldBits = 0x22;
constexpr uint32_t kDoorbell = 0x609F0820;
constexpr uint32_t kScratchpad1 = 0x609F0830;
constexpr uint32_t kScratchpad2 = 0x609F0834;
constexpr uint32_t kResetEnable = 0xFFF000F0;
constexpr uint32_t kResetGenerate = 0xFFF000F4;
constexpr uint32_t kSoftReset2Prep = 0xFFEA0010;
constexpr uint32_t kSoftReset2Arm = 0xFFEA0008;
constexpr uint32_t kSoftReset2Go = 0xFFEA0014;
constexpr uint32_t kSoftResetPrep = 0xFFE80010;
constexpr uint32_t kSoftResetArm = 0xFFE80004;
constexpr uint32_t kStateReady = 1;
constexpr uint32_t kStateIdle = 3;
} // namespace fw

struct FirmwareAgentCounters {
    uint64_t violations = 0;
    uint64_t requests = 0;
    uint64_t restarts = 0;
    uint64_t softResets = 0;
    uint64_t hardResets = 0;
    uint32_t state = 0;
    bool held = false;
    // The registers a real chip keeps until it is reset: present once a
    // process has saved them (a reset of the device empties the file).
    bool registersSaved = false;
    uint32_t watchdog = 1;
    uint32_t iopReset = 0;
    uint32_t sp1 = 0;
    uint32_t sp2 = 0;
};

// Reads LAB/<device>/firmware-agent.
bool readFirmwareAgentCounters(const std::string& stateDir, FirmwareAgentCounters* out);

// Checks the arguments of the firmware and memory-path faults of a switch.
bool validateFirmwareFaults(const DeviceSpec& d, std::string* error);

class FirmwareAgent : public AxiBlock {
  public:
    FirmwareAgent(SwitchCore& core, const std::string& stateDir, tessel::platform::Clock* clock);
    ~FirmwareAgent() override;
    FirmwareAgent(const FirmwareAgent&) = delete;
    FirmwareAgent& operator=(const FirmwareAgent&) = delete;
    bool contains(uint32_t address) const override;
    bool readFails(uint32_t address) const override;
    uint32_t read32(uint32_t address) override;
    void write32(uint32_t address, uint32_t value) override;

    // True while the running firmware drives the SPI bus.
    bool ownsBus() const;
    void countSpiCycle();

  private:
    void settle();
    void restart();
    void save();
    uint64_t now() const;

    SwitchCore& core_;
    bool secondGeneration_;
    bool handshakeRevision_;
    bool baseMode_;
    std::string path_;
    int fd_ = -1;
    bool neverReady_, noAck_, neverIdle_, outstandingStuck_;
    bool doorbellStuck_ = false;
    uint32_t doorbellStuckValue_ = 1;
    uint32_t failingScratchpad_ = 0; // address whose reads fail, 0 = none
    uint32_t failingRead_ = 0;       // the same for fw-read-fail
    bool doorbellWriteLost_ = false, watchdogWriteLost_ = false, iopResetWriteLost_ = false;
    uint64_t linkDownNs_ = 0; // the memory path's down time after a restart
    uint32_t watchdog_ = 1;
    uint32_t iopReset_ = 0;
    uint32_t doorbell_ = 0;
    uint32_t sp1_;
    uint32_t sp2_ = 0;
    uint32_t resetEnable_ = 0;
    uint32_t softPrep_ = 0;
    uint32_t softArm_ = 0;
    tessel::platform::Clock* clock_;
    uint64_t settleAtNs_ = 0; // a pending request or restart takes effect from this time
    bool requestPending_ = false;
    bool restartPending_ = false;
    FirmwareAgentCounters counters_;
};

} // namespace lab
