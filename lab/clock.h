// The lab's clock. With timing "instant" a lab keeps virtual time: a sleep
// advances it at once instead of waiting, so the tool's fixed pauses and the
// devices' busy times cost no real time. With "datasheet" the lab uses the
// host's clock and everything takes its real time.
//
// Virtual time belongs to the lab, not to a process: its current value lives
// in LAB/clock (one 64-bit count of nanoseconds, mapped shared) and every
// process using the lab (veldrun, veldlab, a serving veldlab) reads and
// advances the same value. It only ever grows (sleeps add to it atomically),
// so it stays monotonic across processes and across runs, and a device state
// that records "busy until T" means the same T to every process.
#pragma once

#include "tessel/platform/clock.h"

#include <cstdint>
#include <memory>
#include <string>

namespace lab {

class VirtualClock : public tessel::platform::Clock {
  public:
    // A clock of this process only, starting at 0.
    VirtualClock() = default;
    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    // The virtual time of the lab in `dir` (LAB/clock, created at 0 when
    // missing). When the file cannot be created or mapped (a read-only lab)
    // the clock is kept in this process only, starting at 0.
    static std::unique_ptr<VirtualClock> open(const std::string& dir);
    static std::string path(const std::string& dir) { return dir + "/clock"; }

    uint64_t nowNs() override;
    // Adds `ns` to the virtual time at once (saturating); never waits.
    void sleepNs(uint64_t ns) override;
    // True when the time is shared through LAB/clock.
    bool shared() const { return mapping_ != nullptr; }

  private:
    uint64_t* value();
    void* mapping_ = nullptr; // LAB/clock mapped shared, or nullptr
    uint64_t local_ = 0;      // the value when not shared
};

} // namespace lab
