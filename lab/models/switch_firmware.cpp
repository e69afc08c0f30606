// The lab's switch firmware agent (see switch_firmware.h).
#include "lab/models/switch_firmware.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace lab {

namespace {
// How long the firmware takes to answer a request and to boot after a
// restart, on the lab's clock.
constexpr uint64_t kRequestDelayNs = 50ull * 1000 * 1000;
// Both delays run on the lab's clock. Without a clock, settle() completes pending work at once.
constexpr uint64_t kBootDelayNs = 200ull * 1000 * 1000;
// Scratchpad 1 holds the firmware state in bits 29-31 and the outstanding-request bit in bit 28.
// Bit 27 is the acknowledge bit, toggled once per answered request.
constexpr uint32_t kStateShift = 29;
constexpr uint32_t kOutstanding = 1u << 28;
constexpr uint32_t kAck = 1u << 27;

// Replaces bits 29-31 and keeps the rest. withState(0x18000000, 2) gives 0x58000000, leaving the
// ack and outstanding bits untouched.
uint32_t withState(uint32_t sp1, uint32_t state) {
    return (sp1 & ~(7u << kStateShift)) | (state << kStateShift);
}
} // namespace

// Reads the name/value pairs save() writes; it returns false only when the file cannot be opened.
// Unknown names are skipped, and reading stops at the first pair that does not parse. Fields
// absent from the file keep their defaults.
bool readFirmwareAgentCounters(const std::string& stateDir, FirmwareAgentCounters* out) {
    std::ifstream in(stateDir + "/firmware-agent");
    if (!in)
        return false;
    FirmwareAgentCounters c;
    std::string name;
    uint64_t value = 0;
    // Only a watchdog line sets registersSaved. save() writes watchdog, iop-reset, sp1 and sp2
    // together, so its files always carry all four.
    while (in >> name >> value) {
        if (name == "violations")
            c.violations = value;
        else if (name == "requests")
            c.requests = value;
        else if (name == "restarts")
            c.restarts = value;
        else if (name == "soft-resets")
            c.softResets = value;
        else if (name == "hard-resets")
            c.hardResets = value;
        else if (name == "state")
            c.state = uint32_t(value);
        else if (name == "held")
            c.held = value != 0;
        else if (name == "watchdog")
            c.watchdog = uint32_t(value), c.registersSaved = true;
        else if (name == "iop-reset")
            c.iopReset = uint32_t(value);
        else if (name == "sp1")
            c.sp1 = uint32_t(value);
        else if (name == "sp2")
            c.sp2 = uint32_t(value);
    }
    *out = c;
    return true;
}

bool validateFirmwareFaults(const DeviceSpec& d, std::string* error) {
    // Accepts only a whole string that strtoull reads in base 0, with no leading minus, nothing
    // left over, no overflow and at most max. "0x10" gives 16; "12ms" and "" fail.
    auto number = [](const std::string& text, uint64_t max, uint64_t* out) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
        if (text.empty() || text[0] == '-' || end == text.c_str() || *end != 0 || errno != 0 || v > max)
            return false;
        *out = v;
        return true;
    };
    // Checks the firmware agent's faults and the core's kill-after and access-fail-after; other
    // fault names pass through untouched.
    for (size_t i = 0; i < d.faults.size(); ++i) {
        const FaultSpec& f = d.faults[i];
        const std::string field = "field 'faults[" + std::to_string(i) + "].args': fault '" + f.name + "' ";
        uint64_t v = 0;
        // An empty argument list is allowed here; the constructor then fails scratchpad 1.
        if (f.name == "fw-scratchpad-read-fail" && !f.args.empty() && f.args[0] != "1" && f.args[0] != "2") {
            *error = field + "takes the scratchpad 1 or 2 (got '" + f.args[0] + "')";
            return false;
        }
        if (f.name == "fw-read-fail" &&
            (f.args.size() != 1 ||
             (f.args[0] != "watchdog" && f.args[0] != "iop-reset" && f.args[0] != "doorbell" &&
              f.args[0] != "scratchpad1" && f.args[0] != "scratchpad2"))) {
            *error = field + "takes the register watchdog, iop-reset, doorbell, scratchpad1 or scratchpad2";
            return false;
        }
        if (f.name == "fw-write-lost" &&
            (f.args.size() != 1 ||
             (f.args[0] != "doorbell" && f.args[0] != "watchdog" && f.args[0] != "iop-reset"))) {
            *error = field + "takes the register doorbell, watchdog or iop-reset";
            return false;
        }
        // The upper bound of 3600000 ms is one hour; the constructor turns the value into
        // nanoseconds.
        if (f.name == "fw-link-down" && (f.args.size() != 1 || !number(f.args[0], 3600000, &v))) {
            *error = field + "takes the milliseconds the link stays down, 0 to 3600000";
            return false;
        }
        // N must be at least 1 because the core increments its access count before comparing, so a
        // count of 0 would never match.
        if (f.name == "kill-after" && (f.args.empty() || !number(f.args[0], UINT64_MAX / 2, &v) || v == 0 ||
                                       (f.args.size() > 1 && f.args[1] != "INT" && f.args[1] != "TERM" &&
                                        f.args[1] != "HUP" && f.args[1] != "PIPE"))) {
            *error = field + "takes the access count (1 or more) and the signal INT, TERM, HUP or PIPE";
            return false;
        }
        if (f.name == "access-fail-after") {
            bool ok = !f.args.empty() && f.args.size() <= 2;
            for (size_t k = 0; ok && k < f.args.size(); ++k)
                ok = number(f.args[k], UINT64_MAX / 2, &v);
            if (!ok) {
                *error =
                    field + "takes the count of accesses that work, then the count that fail (default: all)";
                return false;
            }
        }
    }
    return true;
}

// Builds the agent from the spec and faults, then restores counters and any register values an
// earlier process saved. Fault effects on scratchpad 1 are applied again on top of restored
// values. It ends with save(), so the file reflects this process from the start.
FirmwareAgent::FirmwareAgent(SwitchCore& core, const std::string& stateDir, tessel::platform::Clock* clock)
    : core_(core), path_(stateDir + "/firmware-agent"), clock_(clock) {
    const SwitchSpec& s = core.spec();
    const DeviceSpec& d = core.device();
    secondGeneration_ = core.secondGeneration();
    // Masking bit 4 lets revisions 0xA0 and 0xB0 both pass. ownsBus treats these as holding the
    // bus until IDLE, and other second-generation revisions as never holding it.
    handshakeRevision_ = secondGeneration_ && (s.revision & ~0x10u) == 0xA0;
    // Base mode: the second generation's strap 0; the first generation's
    // strap 0 with the SES endpoint disabled.
    baseMode_ = secondGeneration_ ? (s.modeStrap & 3) == 0 : ((s.modeStrap & 3) == 0 && s.sesEpDisable);
    neverReady_ = d.hasFault("fw-never-ready");
    noAck_ = d.hasFault("fw-no-ack");
    neverIdle_ = d.hasFault("fw-never-idle");
    outstandingStuck_ = d.hasFault("fw-outstanding-stuck");
    if (const FaultSpec* f = d.fault("doorbell-stuck")) {
        doorbellStuck_ = true;
        if (!f->args.empty())
            doorbellStuckValue_ = uint32_t(std::strtoul(f->args[0].c_str(), nullptr, 0));
    }
    if (const FaultSpec* f = d.fault("fw-scratchpad-read-fail"))
        failingScratchpad_ = !f->args.empty() && f->args[0] == "2" ? fw::kScratchpad2 : fw::kScratchpad1;
    if (const FaultSpec* f = d.fault("fw-read-fail"); f != nullptr && !f->args.empty()) {
        const std::string& r = f->args[0];
        failingRead_ = r == "watchdog"      ? fw::kWatchdog
                       : r == "iop-reset"   ? fw::kIopReset
                       : r == "doorbell"    ? fw::kDoorbell
                       : r == "scratchpad1" ? fw::kScratchpad1
                                            : fw::kScratchpad2;
    }
    if (const FaultSpec* f = d.fault("fw-write-lost"); f != nullptr && !f->args.empty()) {
        doorbellWriteLost_ = f->args[0] == "doorbell";
        watchdogWriteLost_ = f->args[0] == "watchdog";
        iopResetWriteLost_ = f->args[0] == "iop-reset";
    }
    if (const FaultSpec* f = d.fault("fw-link-down"); f != nullptr && !f->args.empty())
        linkDownNs_ = std::strtoull(f->args[0].c_str(), nullptr, 0) * 1000000ull;
    // A fresh agent starts READY with nothing outstanding, or in state 0 under fw-never-ready. A
    // saved state found below replaces this.
    sp1_ = withState(0, neverReady_ ? 0 : fw::kStateReady);
    if (outstandingStuck_)
        sp1_ |= kOutstanding;
    FirmwareAgentCounters old;
    if (readFirmwareAgentCounters(stateDir, &old)) {
        counters_.violations = old.violations;
        counters_.requests = old.requests;
        counters_.restarts = old.restarts;
        counters_.softResets = old.softResets;
        counters_.hardResets = old.hardResets;
        if (old.registersSaved) {
            // What the chip was left in by an earlier process.
            watchdog_ = old.watchdog;
            iopReset_ = old.iopReset;
            sp1_ = old.sp1;
            sp2_ = old.sp2;
            if (neverReady_)
                sp1_ = withState(sp1_, 0);
            if (outstandingStuck_)
                sp1_ |= kOutstanding;
        }
    }
    counters_.state = (sp1_ >> kStateShift) & 7;
    counters_.held = (iopReset_ & fw::kIopHoldBits) != 0;
    save();
}

uint64_t FirmwareAgent::now() const {
    return clock_ != nullptr ? clock_->nowNs() : 0;
}

// The soft-reset registers differ by generation, so each part answers only to its own set. Other
// addresses fall through to other blocks or to the core.
bool FirmwareAgent::contains(uint32_t a) const {
    return a == fw::kWatchdog || a == fw::kIopReset || a == fw::kDoorbell || a == fw::kScratchpad1 ||
           a == fw::kScratchpad2 || a == fw::kResetEnable || a == fw::kResetGenerate ||
           (secondGeneration_ &&
            (a == fw::kSoftReset2Prep || a == fw::kSoftReset2Arm || a == fw::kSoftReset2Go)) ||
           (!secondGeneration_ && (a == fw::kSoftResetPrep || a == fw::kSoftResetArm));
}

bool FirmwareAgent::readFails(uint32_t a) const {
    return (failingScratchpad_ != 0 && a == failingScratchpad_) || (failingRead_ != 0 && a == failingRead_);
}

// Whether the firmware holds the SPI bus. It never does in base mode or while the processor is
// held in reset. Otherwise a first-generation part always does. A second-generation part does only
// on handshake revisions, and then until it reports IDLE.
bool FirmwareAgent::ownsBus() const {
    if (baseMode_)
        return false;
    if ((iopReset_ & fw::kIopHoldBits) != 0)
        return false;
    if (!secondGeneration_)
        return true;
    if (!handshakeRevision_)
        return false;
    return ((sp1_ >> kStateShift) & 7) != fw::kStateIdle;
}

void FirmwareAgent::countSpiCycle() {
    if (!ownsBus())
        return;
    // Each SPI cycle the host runs while the firmware holds the bus counts as one violation and is
    // saved at once.
    ++counters_.violations;
    save();
}

// Completes pending work once the clock reaches settleAtNs_. A pending restart is finished before
// a pending request, so both can complete in one call.
void FirmwareAgent::settle() {
    if (clock_ != nullptr && clock_->nowNs() < settleAtNs_)
        return;
    if (restartPending_) {
        restartPending_ = false;
        if (!neverReady_)
            sp1_ = withState(sp1_, fw::kStateReady);
    }
    if (requestPending_) {
        requestPending_ = false;
        if (!doorbellStuck_)
            doorbell_ = 0;
        if (!noAck_)
            sp1_ ^= kAck;
        // A request made while the outstanding bit is set acts as its reset: the bit clears unless
        // stuck, and the state returns to READY. Otherwise the answered request moves to IDLE,
        // which fw-never-idle and fw-no-ack both prevent.
        if ((sp1_ & kOutstanding) != 0) {
            // RESET of the outstanding request
            if (!outstandingStuck_)
                sp1_ &= ~kOutstanding;
            if (!neverReady_)
                sp1_ = withState(sp1_, fw::kStateReady);
        } else if (!neverIdle_ && !noAck_) {
            sp1_ = withState(sp1_, fw::kStateIdle);
        }
        ++counters_.requests;
    }
    counters_.state = (sp1_ >> kStateShift) & 7;
    counters_.held = (iopReset_ & fw::kIopHoldBits) != 0;
    save();
}

// Only doorbell and scratchpad 1 reads advance pending work, so a host polling either one sees the
// answer once its delay has passed. Other reads return current values unchanged.
uint32_t FirmwareAgent::read32(uint32_t a) {
    if (readFails(a))
        return 0xFFFFFFFF; // what a failed read shows on a path that returns data
    switch (a) {
    case fw::kWatchdog:
        return watchdog_;
    case fw::kIopReset:
        return iopReset_;
    case fw::kDoorbell:
        if (requestPending_ || restartPending_)
            settle();
        // Under doorbell-stuck the read shows the fault's value, 1 unless an argument was given,
        // whatever doorbell_ holds.
        return doorbellStuck_ ? doorbellStuckValue_ : doorbell_;
    case fw::kScratchpad1:
        if (requestPending_ || restartPending_)
            settle();
        return sp1_;
    case fw::kScratchpad2:
        return sp2_;
    case fw::kResetEnable:
        return resetEnable_;
    case fw::kSoftReset2Prep:
    case fw::kSoftResetPrep:
        return softPrep_;
    case fw::kSoftReset2Arm:
    case fw::kSoftResetArm:
        return softArm_;
    default:
        return 0;
    }
}

// Lost-write faults are checked first, so such a write neither stores nor triggers anything. Of
// the plain stores, only watchdog, iop-reset and scratchpad 2 are saved; the other registers live
// in this process only.
void FirmwareAgent::write32(uint32_t a, uint32_t v) {
    if ((a == fw::kDoorbell && doorbellWriteLost_) || (a == fw::kWatchdog && watchdogWriteLost_) ||
        (a == fw::kIopReset && iopResetWriteLost_))
        return; // the write does not take
    switch (a) {
    case fw::kWatchdog:
        watchdog_ = v;
        save();
        // First-generation soft reset: write 1 to the arm register, then 0x21 to the watchdog. The
        // arm is used up, so a second 0x21 does nothing until armed again.
        if (!secondGeneration_ && v == 0x21 && softArm_ == 1) {
            softArm_ = 0;
            ++counters_.softResets;
            restart();
        }
        return;
    case fw::kSoftReset2Prep:
    case fw::kSoftResetPrep:
        softPrep_ = v;
        return;
    case fw::kSoftReset2Arm:
    case fw::kSoftResetArm:
        softArm_ = v;
        return;
    case fw::kSoftReset2Go:
        // The second generation uses its own go register: writing 0x41 while armed with 1 restarts
        // the processor.
        if (v == 0x41 && softArm_ == 1) {
            softArm_ = 0;
            ++counters_.softResets;
            restart();
        }
        return;
    case fw::kIopReset: {
        bool wasHeld = (iopReset_ & fw::kIopHoldBits) != 0;
        iopReset_ = v;
        bool held = (v & fw::kIopHoldBits) != 0;
        // Only a change from held to released boots the firmware; writing another held value or
        // releasing twice does nothing more. Unlike restart(), this path starts no fw-link-down
        // window.
        if (wasHeld && !held) {
            // Out of reset: the firmware boots and comes up READY.
            sp1_ = withState(sp1_ & ~kOutstanding, 0);
            if (outstandingStuck_)
                sp1_ |= kOutstanding;
            restartPending_ = true;
            settleAtNs_ = now() + kBootDelayNs;
            ++counters_.restarts;
        }
        counters_.held = held;
        save();
        return;
    }
    case fw::kDoorbell:
        // A write of 1 starts a request only when none is pending. Other values and repeated
        // writes are ignored.
        if (v == 1 && !requestPending_) {
            doorbell_ = 1;
            requestPending_ = true;
            settleAtNs_ = now() + kRequestDelayNs;
        }
        return;
    case fw::kScratchpad2:
        sp2_ = v;
        save();
        return;
    case fw::kResetEnable:
        resetEnable_ = v;
        return;
    case fw::kResetGenerate:
        // Writing 2 restarts the processor as a hard reset; other values are ignored.
        if (v == 2) {
            ++counters_.hardResets;
            restart();
        }
        return;
    default:
        return;
    }
}

// The processor restarts; the firmware is READY when next asked.
void FirmwareAgent::restart() {
    // Clears the outstanding bit and sets state 0 until the boot delay passes;
    // fw-outstanding-stuck sets the bit again at once. With fw-link-down, every core access fails
    // for the configured time from now.
    sp1_ = withState(sp1_ & ~kOutstanding, 0);
    if (outstandingStuck_)
        sp1_ |= kOutstanding;
    restartPending_ = true;
    settleAtNs_ = now() + kBootDelayNs;
    ++counters_.restarts;
    counters_.state = 0;
    if (linkDownNs_ != 0)
        core_.linkDownUntil(now() + linkDownNs_);
    save();
}

void FirmwareAgent::save() {
    // Fixed-width lines rewritten in place (no truncation), so a count that
    // changes often costs one pwrite.
    // A restart under way completes whether or not this process stays to see
    // it: the next process finds the firmware booted.
    const uint32_t keptSp1 = restartPending_ && !neverReady_ ? withState(sp1_, fw::kStateReady) : sp1_;
    // Field widths are fixed: 20 digits for counts, 10 for registers, one digit for state and
    // held. Every write therefore has the same length and fully covers the previous text without
    // truncating the file.
    char text[480];
    int n = std::snprintf(text, sizeof text,
                          "violations %020llu\nrequests %020llu\nrestarts %020llu\nsoft-resets %020llu\n"
                          "hard-resets %020llu\nstate %u\nheld %d\nwatchdog %010u\niop-reset %010u\n"
                          "sp1 %010u\nsp2 %010u\n",
                          static_cast<unsigned long long>(counters_.violations),
                          static_cast<unsigned long long>(counters_.requests),
                          static_cast<unsigned long long>(counters_.restarts),
                          static_cast<unsigned long long>(counters_.softResets),
                          static_cast<unsigned long long>(counters_.hardResets), counters_.state & 7,
                          counters_.held ? 1 : 0, watchdog_, iopReset_, keptSp1, sp2_);
    // The file is opened on the first save and kept open for the agent's lifetime; the destructor
    // closes it.
    if (fd_ < 0)
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0 || n <= 0)
        return;
    if (::pwrite(fd_, text, size_t(n), 0) != n) {
        // the counters stay in this process only
    }
}

FirmwareAgent::~FirmwareAgent() {
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace lab
