// The `lm` command: lane margining at the receiver through the port's
// margining registers. Every lane that received a margin command is sent back
// to normal settings on every way out, and the port's ASPM and autonomous
// speed/width settings are restored once they were changed.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/device_lock.h"
#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/util.h"
#include "switch/port/port_commands.h"

namespace port {

namespace {

// Status linkSpeedOk returns when the speed field is neither 4 nor 5. Because it is nonzero, every
// caller treats it like a failed register access and stops.
constexpr uint32_t kStatusNotGen45 = 8192;
constexpr uint32_t kRegDevType = 0x68;
constexpr uint32_t kRegLink = 0x78;
constexpr uint32_t kRegLink2 = 0x98;
constexpr uint32_t kRegReady = 0xD44;
constexpr uint32_t kRegLane = 0xD48;
constexpr uint32_t kNoCommand = 0x9C38;
// Marks a LaneResult slot that was never filled. A direction that did not run keeps this value in
// both of its slots, and both printers skip any direction whose step slot still holds it.
constexpr uint32_t kNone = 0xFFFFFFFF;

// Holds two slots per Direction. v[2*d] is the last payload the receiver returned for direction d,
// and v[2*d+1] is the last step that passed; for example, kUp (2) fills v[4] and v[5].
struct LaneResult {
    uint32_t v[8] = {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
};

// Ties one port's per-lane margining registers to a receiver number. rcv must be set by
// receiverNumber before any command is sent, because it is ORed into every control word and
// compared against every status.
struct Margin {
    Switch& sw;
    uint32_t port;
    uint32_t rcv = 0;

    // Each lane has its own register at kRegLane plus 4 bytes per lane (lane 3 is at kRegLane +
    // 12). The control word is written, the code waits, the same register is read back, and its
    // upper 16 bits become the status. A nonzero return is the port access status and leaves
    // *status untouched.
    uint32_t exchange(uint32_t lane, uint32_t control, uint32_t waitMs, uint32_t* status) {
        uint32_t s = portWrite(sw, port, kRegLane + 4 * lane, control);
        if (s != 0)
            return s;
        TesselSleepMs(waitMs);
        uint32_t v = 0;
        s = portRead(sw, port, kRegLane + 4 * lane, &v);
        if (s != 0)
            return s;
        *status = v >> 16;
        return 0;
    }
    // The status half must echo kNoCommand exactly, or 1 is returned. report and control2 both end
    // with this step, so a lane is idle again before its next command.
    uint32_t noCommand(uint32_t lane) {
        uint32_t st = 0, s = exchange(lane, kNoCommand, 10, &st);
        if (s != 0)
            return s;
        if (st != kNoCommand) {
            cliDebug("slmNoCommandPerLane command mismatch: valueRead=%x valueWrite=%x", st, kNoCommand);
            return 1;
        }
        return 0;
    }
    // A report command (type 1): payload masked by `mask`.
    uint32_t report(uint32_t lane, uint32_t code, uint32_t mask, uint32_t* out) {
        // The status must carry margin type 1 in bits 3-5 and this port's receiver in bits 0-2.
        // The payload is status bits 8-15, so a mask of 0x1F keeps only the low five bits of that
        // byte.
        uint32_t st = 0, s = exchange(lane, rcv | code, 10, &st);
        if (s != 0)
            return s;
        if (((st >> 3) & 7) != 1 || (st & 7) != rcv) {
            cliDebug("status=%x, marginTypeRead=%x, receiverNumberRead=%x", st, (st >> 3) & 7, st & 7);
            return 1;
        }
        *out = (st >> 8) & mask;
        // *out has already been written at this point, but a failed no-command still makes the
        // whole report fail.
        return noCommand(lane);
    }
    // A type-2 command whose payload is echoed.
    uint32_t control2(uint32_t lane, uint32_t control, uint32_t waitMs) {
        uint32_t st = 0, s = exchange(lane, control, waitMs, &st);
        if (s != 0)
            return s;
        // The payload is bits 8-15 of the control word. When its top two bits are both set, as in
        // the error-count-limit setup, only the low six bits must come back. For example, with ec
        // 4 the payload is 0xC4, and an echo of 0x04 or 0xC4 passes. Otherwise the whole byte must
        // match.
        uint32_t payload = (control >> 8) & 0xFF;
        bool limit = (payload & 0xC0) == 0xC0;
        uint32_t got = (st >> 8) & 0xFF;
        // The receiver is checked against control & 7 rather than against rcv; every caller ORs
        // rcv into those low bits.
        if (((st >> 3) & 7) != 2 || (st & 7) != (control & 7) ||
            (limit ? (got & 0x3F) != (payload & 0x3F) : got != payload)) {
            if (limit)
                cliDebug("status=%x, marginTypeRead=%x, receiverNumberRead=%x, errorCountLimitRead=%x", st,
                         (st >> 3) & 7, st & 7, got & 0x3F);
            else
                cliDebug("status=%x, marginTypeRead=%x, receiverNumberRead=%x, response=%x", st,
                         (st >> 3) & 7, st & 7, got);
            return 1;
        }
        return noCommand(lane);
    }
    // Both fixed commands go through control2, so each echo is checked and followed by a
    // no-command.
    uint32_t clearErrorLog(uint32_t lane) { return control2(lane, rcv | 0x5510, 10); }
    uint32_t goToNormal(uint32_t lane) { return control2(lane, rcv | 0x0F10, 10); }
    // Best effort after a lane was margined: no command, clear error log, no
    // command, normal settings, no command.
    void restoreLane(uint32_t lane) {
        CliCleanupScope cleanup; // runs whole after a stop signal too
        cliNoteDeviceState("the margined lanes are back in normal settings");
        noCommand(lane);
        uint32_t st = 0;
        // These go through exchange, not control2, so a wrong echo does not cut the sequence
        // short. Every step is sent whatever the previous one returned.
        exchange(lane, rcv | 0x5510, 10, &st);
        noCommand(lane);
        exchange(lane, rcv | 0x0F10, 10, &st);
        noCommand(lane);
    }
};

// Reads kRegLink and takes the speed field from bits 16-19. When link is given it receives the
// whole register, even if the speed check then fails, so performMargining can keep the low half
// for restoring.
uint32_t linkSpeedOk(Switch& sw, uint32_t p, uint32_t* link = nullptr) {
    uint32_t v = 0, s = portRead(sw, p, kRegLink, &v);
    if (s != 0)
        return s;
    if (link != nullptr)
        *link = v;
    uint32_t speed = (v >> 16) & 0xF;
    return speed == 4 || speed == 5 ? 0 : kStatusNotGen45;
}

// The port type sits in bits 20-23 of kRegDevType. Type 5 maps to receiver 6 and type 6 to
// receiver 1. Any other type returns 1 and leaves *rcv unchanged.
uint32_t receiverNumber(Switch& sw, uint32_t p, uint32_t* rcv) {
    uint32_t v = 0, s = portReadStable(sw, p, kRegDevType, &v);
    if (s != 0)
        return s;
    uint32_t t = (v >> 20) & 0xF;
    if (t == 5)
        *rcv = 6;
    else if (t == 6)
        *rcv = 1;
    else
        return 1; // no receiver for other port types
    return 0;
}

// Runs five reports in a fixed order and stops at the first failure. The outputs are written only
// when all five succeed. Voltage values go into the upper 16 bits and timing values into the lower
// 16; for example, 32 voltage steps and 6 timing steps give *steps = 0x00200006.
uint32_t capacities(Switch& sw, uint32_t p, uint32_t lane, uint32_t* caps, uint32_t* steps,
                    uint32_t* offsets) {
    uint32_t s = linkSpeedOk(sw, p);
    if (s != 0)
        return s;
    Margin m{sw, p};
    if ((s = receiverNumber(sw, p, &m.rcv)) != 0)
        return s;
    uint32_t c = 0, vs = 0, ts = 0, vo = 0, to = 0;
    if ((s = m.report(lane, 0x8808, 0x1F, &c)) != 0 || (s = m.report(lane, 0x8908, 0x7F, &vs)) != 0 ||
        (s = m.report(lane, 0x8A08, 0x3F, &ts)) != 0 || (s = m.report(lane, 0x8C08, 0x7F, &vo)) != 0 ||
        (s = m.report(lane, 0x8B08, 0x7F, &to)) != 0)
        return s;
    *caps = c;
    *steps = (vs << 16) | ts;
    *offsets = (vo << 16) | to;
    return 0;
}

// The enumerator values 0-3 pick the LaneResult slots and the column order of every printout.
enum Direction { kRight, kLeft, kUp, kDown };

// Steps one direction of one lane until the receiver reports too many errors
// or the limit is reached.
uint32_t stepMargin(Margin& m, uint32_t lane, Direction d, uint32_t limit, uint32_t* step, uint32_t* status) {
    bool timing = d == kRight || d == kLeft;
    // The receiver's step count for this axis is capped at the user's limit. With 32 steps
    // reported and -vs 6, offsets 0 to 5 are tried. With a limit of 0 the loop never runs.
    uint32_t n = 0, s = timing ? m.report(lane, 0x8A08, 0x3F, &n) : m.report(lane, 0x8908, 0x7F, &n);
    if (s != 0)
        return s;
    if (limit < n)
        n = limit;
    *status = 0;
    uint32_t k = 0;
    while (k < n) {
        // A stop signal ends the stepping; the caller puts the lane back.
        if (cliInterrupted() != 0)
            return 1;
        // The step goes into bits 8-13 for timing (n is at most 63) and bits 8-14 for voltage (n
        // is at most 127, so k<<8 stays below bit 15). Left adds bit 14 and down adds bit 15. For
        // example, kLeft with k=3 and rcv=1 gives 0x4319.
        uint32_t control;
        switch (d) {
        case kRight:
            control = m.rcv | ((k << 8) & 0x3F00) | 0x18;
            break;
        case kLeft:
            control = m.rcv | ((k << 8) & 0x3F00) | 0x4018;
            break;
        case kUp:
            control = m.rcv | ((k << 8) & 0x7F00) | 0x20;
            break;
        default:
            control = m.rcv | ((k << 8) & 0xFFFF) | 0x8020;
            break;
        }
        uint32_t st = 0;
        if ((s = portWrite(m.sw, m.port, kRegLane + 4 * lane, control)) != 0) {
            cliDebug("Step Margin - orrinPCIeConfigurationSpaceWrite");
            return s;
        }
        // Each step waits 110 ms in total before its result is read.
        TesselSleepMs(10);
        TesselSleepMs(100);
        uint32_t v = 0;
        if ((s = portRead(m.sw, m.port, kRegLane + 4 * lane, &v)) != 0) {
            cliDebug("Step Margin - orrinPCIeConfigurationSpaceRead");
            return s;
        }
        st = v >> 16;
        // A timing step must answer with margin type 3 and a voltage step with type 4, from this
        // receiver. Anything else returns 1 and the caller restores the lane.
        if (((st >> 3) & 7) != (timing ? 3u : 4u) || (st & 7) != m.rcv) {
            cliDebug("status=%x, marginTypeRead=%x, receiverNumberRead=%x", st, (st >> 3) & 7, st & 7);
            return 1;
        }
        uint32_t payload = (st >> 8) & 0xFF;
        *status = payload;
        // The execution status is the payload's top two bits. Values 0, 1 and 3 stop the stepping
        // without counting this step. Only 2 falls through: the lane gets a no-command and a
        // cleared error log before the next step.
        uint32_t exec = payload >> 6;
        if (exec == 3) {
            cliDebug("Step Margin Execution Status is NAK Received. Unsupported Lane Margining Command was "
                     "issued");
            break;
        }
        if (exec == 1) {
            cliDebug("Step Margin Execution Status is Set up for a Margin in Progress. ");
            break;
        }
        if (exec == 0) {
            cliDebug("Step Margin Execution Status is Too Many errors. ");
            cliDebug("Error Count %d is more than the User Set Error Count", payload & 0x1F);
            break;
        }
        if ((s = m.noCommand(lane)) != 0) {
            cliDebug("Step Margin failed at slmNoCommandPerLane");
            return s;
        }
        if ((s = m.clearErrorLog(lane)) != 0) {
            cliDebug("Step Margin failed at slmClearErrorLog ");
            return s;
        }
        // After the loop, k is the number of steps that passed. If steps 0-2 pass and step 3
        // reports too many errors, k=3 and *step=2. If no step passed, or the loop never ran,
        // *step is 0xFF and *status keeps the last payload, or 0.
        ++k;
    }
    *step = k == 0 ? 0xFF : k - 1;
    // Back to normal settings after the direction (results not examined).
    m.clearErrorLog(lane);
    // Returns 0 even if these two commands fail.
    m.goToNormal(lane);
    return 0;
}

// One lane: error limit, capabilities, then timing and voltage margining.
// Any failure after the first margin command sends the lane back to normal
// settings before the status is returned.
uint32_t marginLane(Margin& m, uint32_t lane, uint32_t ec, uint32_t ts, uint32_t vs, LaneResult* r) {
    cliDebug("Performing Lane Margining on port %x lane %x", m.port, lane);
    // The error count limit travels in the low six bits of a payload whose top two bits are set.
    // lmExecute caps ec at 63, so ec<<8 stays inside the payload byte. For example, ec 4 with rcv
    // 1 sends 0xC411.
    uint32_t s = m.control2(lane, m.rcv | (ec << 8) | 0xC010, 100);
    if (s != 0) {
        cliDebug("Failed to set up Error Count Limit at lane %u", lane);
        m.restoreLane(lane);
        return s;
    }
    uint32_t caps = 0;
    if ((s = m.report(lane, 0x8808, 0x1F, &caps)) != 0) {
        cliDebug("Failed to get Report Capabilities at lane %u", lane);
        m.restoreLane(lane);
        return s;
    }
    // Right always runs. Left runs when caps bit 2 is set, up when bit 0 is set, and down when
    // bits 0 and 1 are both set. A failure in any direction restores the lane and skips the rest,
    // so later slots stay kNone.
    struct Plan {
        Direction d;
        bool run;
    } plan[] = {
        {kRight, true}, {kLeft, (caps & 4) != 0}, {kUp, (caps & 1) != 0}, {kDown, (caps & 1) && (caps & 2)}};
    for (const Plan& p : plan) {
        if (!p.run)
            continue;
        if (p.d == kRight)
            cliDebug((caps & 4) ? "Starting Time Margining at Right at Lane %d ....."
                                : "Starting Time Margining at Lane %d .....",
                     lane);
        else if (p.d == kLeft)
            cliDebug("Starting Time Margining at Left at Lane %d .....", lane);
        else if (p.d == kUp)
            cliDebug((caps & 2) ? "Starting Voltage Margining at Up at Lane %d ....."
                                : "Starting Voltage Margining at Lane %d .....",
                     lane);
        else
            cliDebug("Starting Voltage Margining at Down at Lane %d .....", lane);
        uint32_t step = 0xFF, status = 0;
        // Timing directions are capped by ts and voltage directions by vs.
        s = stepMargin(m, lane, p.d, p.d == kRight || p.d == kLeft ? ts : vs, &step, &status);
        if (s != 0) {
            m.restoreLane(lane);
            return s;
        }
        // The index 2*p.d relies on the Direction values 0-3.
        r->v[2 * p.d] = status;
        r->v[2 * p.d + 1] = step;
    }
    return 0;
}

// Checks come first: speed, the ready bit, the receiver, then the second link register. A failure
// there returns before any register is written. After that, every way out writes both saved
// control halves back, the second link register first.
uint32_t performMargining(Switch& sw, uint32_t port, uint16_t mask, uint32_t ec, uint32_t ts, uint32_t vs,
                          std::vector<LaneResult>* out) {
    uint32_t link = 0, link2 = 0;
    uint32_t s = linkSpeedOk(sw, port, &link);
    if (s != 0)
        return s;
    uint32_t v = 0;
    if ((s = portRead(sw, port, kRegReady, &v)) != 0)
        return s;
    // A clear bit 16 in kRegReady ends the run with 1, before any write.
    if ((v & (1u << 16)) == 0)
        return 1;
    Margin m{sw, port};
    if ((s = receiverNumber(sw, port, &m.rcv)) != 0)
        return s;
    if ((s = portRead(sw, port, kRegLink2, &link2)) != 0)
        return s;
    // ASPM off and autonomous width changes off (link control), then
    // autonomous speed changes off (link control 2); only the control halves
    // are written.
    const uint32_t savedControl = link & 0xFFFF, savedControl2 = link2 & 0xFFFF;
    // Only the low 16 bits are written, so the status half of the value read is not written back.
    // If the write fails, the saved half is still written back.
    if ((s = portWrite(sw, port, kRegLink, (savedControl & ~3u) | 0x200)) != 0) {
        portWrite(sw, port, kRegLink, savedControl);
        return s;
    }
    // On failure, both registers are put back in the reverse order of writing.
    if ((s = portWrite(sw, port, kRegLink2, savedControl2 | 0x20)) != 0) {
        portWrite(sw, port, kRegLink2, savedControl2);
        portWrite(sw, port, kRegLink, savedControl);
        return s;
    }
    // On a terminal one redrawn line says which lane is being margined, of how
    // many; it is blanked before the results print. Elsewhere the results are the
    // only output, as always.
    const bool showLane = cliProgressRedraws() && !jsonIsActive();
    // Counts the requested lanes for the progress line; for example, mask 0x000F gives 4.
    const unsigned asked = static_cast<unsigned>(__builtin_popcount(mask & 0xFFFF));
    unsigned done = 0;
    // The loop stops at the first failing lane. Later lanes get neither margining nor a result
    // entry, but the restore below still runs.
    for (uint32_t lane = 0; lane < 16 && s == 0; ++lane) {
        if ((mask >> lane & 1) == 0)
            continue;
        if (showLane) {
            if (done > 0)
                cliEraseLine();
            cliPrintLine("Margining lane %u (%u of %u lanes)...", lane, done + 1, asked);
        }
        // The entry is pushed before margining so marginLane can fill out->back(). Entry i belongs
        // to the i-th set bit of the mask, which lmExecute reads as lane a+i because its mask is
        // contiguous.
        out->push_back(LaneResult{});
        s = marginLane(m, lane, ec, ts, vs, &out->back());
        ++done;
    }
    if (showLane && done > 0)
        cliEraseLine();
    // Runs whatever s is; the status of these writes is not checked.
    portWrite(sw, port, kRegLink2, savedControl2);
    portWrite(sw, port, kRegLink, savedControl);
    return s;
}

// The text must be decimal for cliIsDecimal and at most five characters long, so atoi's result is
// at most 99999.
bool laneNumber(const char* text, uint32_t* out) {
    if (!cliIsDecimal(text) || std::strlen(text) > 5)
        return false;
    *out = uint32_t(std::atoi(text));
    return true;
}

// The key serves as both names of the JSON entry.
void addStr(JsonNode* n, const char* key, const std::string& v) {
    jsonAddKeyString(n, key, key, v.c_str());
}

// ---- lm -units / -eye: the step results in units of the unit interval and
// millivolts, from the step counts and maximum offsets the receiver reports
// (-show): a timing step is maxTimingOffset / timingSteps percent of one UI,
// a voltage step maxVoltageOffset * 10 / voltageSteps mV (the maximum voltage
// offset is reported in hundredths of a volt). Step s is the last offset that
// passed, so the margin is s steps; no passed step is a margin of 0.

struct LaneScale {
    // Stays false when capacities failed for the lane. lmExecute then refuses to print units for
    // the whole run.
    bool ok = false;
    double uiPerStep = 0; // percent of one UI
    double mvPerStep = 0; // millivolts
};

// Every array is indexed by Direction.
struct LaneMargins {
    uint32_t lane = 0;
    bool have[4] = {};
    double value[4] = {}; // right and left in %UI, up and down in mV
    uint32_t status[4] = {};
};

// A direction counts only when its step slot was filled and the scale is known; status is copied
// only in that case too. For example, at 6.25 mV per step, an up step of 7 gives 43.75 mV, and a
// step of 0xFF gives 0.
LaneMargins toUnits(uint32_t lane, const LaneResult& r, const LaneScale& sc) {
    LaneMargins m;
    m.lane = lane;
    for (int d = 0; d < 4; ++d) {
        const uint32_t step = r.v[2 * d + 1];
        if (step == kNone || !sc.ok)
            continue;
        m.have[d] = true;
        m.status[d] = r.v[2 * d];
        const double steps = step == 0xFF ? 0 : double(step);
        m.value[d] = steps * (d < 2 ? sc.uiPerStep : sc.mvPerStep);
    }
    return m;
}

// The eye's width (%UI) and height (mV); a direction not measured counts as
// its partner (one-sided receivers), none as 0.
double eyeWidth(const LaneMargins& m) {
    // For example, right 10 %UI with left not measured gives a width of 20. With neither measured
    // the width is 0.
    const double r = m.have[0] ? m.value[0] : 0, l = m.have[1] ? m.value[1] : r;
    return r + l;
}
double eyeHeight(const LaneMargins& m) {
    const double u = m.have[2] ? m.value[2] : 0, d = m.have[3] ? m.value[3] : u;
    return u + d;
}

// The lane with the least margin: the narrowest eye, then the lowest. None
// (lanes.size()) when every lane has the same eye: no lane is weaker then.
size_t weakestLane(const std::vector<LaneMargins>& lanes) {
    // Lanes are ordered by width, then by height. Exact ties keep the earlier lane.
    auto less = [&](size_t i, size_t j) {
        const double a = eyeWidth(lanes[i]), b = eyeWidth(lanes[j]);
        return a < b || (a == b && eyeHeight(lanes[i]) < eyeHeight(lanes[j]));
    };
    size_t w = 0;
    bool allSame = true;
    // allSame turns false as soon as a lane differs from the current weakest. With a single lane,
    // or none, this returns lanes.size(), so no lane is marked. For example, widths 20, 20 and 15
    // give index 2.
    for (size_t i = 1; i < lanes.size(); ++i) {
        if (less(i, w) || less(w, i))
            allSame = false;
        if (less(i, w))
            w = i;
    }
    return allSame ? lanes.size() : w;
}

// Unmeasured directions show a dash instead of a number.
std::string unitCell(const LaneMargins& m, int d) {
    return m.have[d] ? strf("%.2f", m.value[d]) : std::string("-");
}

// A text eye: '#' inside the measured diamond, '.' outside, the axes through
// the centre; one column is 2.5 %UI (the full width is one UI), one row a
// fifth of `mvScale` (the largest voltage margin of the lanes shown, so that
// their eyes compare).
void printEye(const LaneMargins& m, double mvScale) {
    // The eye has 41 columns (-20 to 20, times 2.5 %UI, giving ±50 %UI) and 11 rows. In each
    // quadrant the half-axes come from that side's margins. If either half-axis is 0, nothing in
    // that quadrant is inside.
    constexpr int kHalfWidth = 20, kHalfHeight = 5;
    const double r = m.have[0] ? m.value[0] : 0, l = m.have[1] ? m.value[1] : r;
    const double u = m.have[2] ? m.value[2] : 0, d = m.have[3] ? m.value[3] : u;
    // printUnits passes at least 1, so the fallback applies only to other callers.
    const double mvPerRow = mvScale > 0 ? mvScale / kHalfHeight : 1;
    for (int row = kHalfHeight; row >= -kHalfHeight; --row) {
        // "%+7.1f mV " is 11 characters wide, so unlabelled rows get 11 blanks to keep the eye's
        // columns aligned.
        std::string line = row == kHalfHeight    ? strf("%+7.1f mV ", mvScale)
                           : row == -kHalfHeight ? strf("%+7.1f mV ", -mvScale)
                                                 : std::string(11, ' ');
        const double y = row * mvPerRow;
        for (int col = -kHalfWidth; col <= kHalfWidth; ++col) {
            const double x = col * 2.5;
            const double rx = x >= 0 ? r : l, ry = y >= 0 ? u : d;
            // For example, with r=10, u=20 and mvScale 40 (8 mV per row), row 1 and column 2 give
            // 5/10 + 8/20 = 0.9, which prints '#'.
            const bool inside = rx > 0 && ry > 0 && std::fabs(x) / rx + std::fabs(y) / ry <= 1.0;
            char c = inside ? '#' : '.';
            // Axis characters replace only points outside the diamond. At the centre, row 0 wins
            // over column 0.
            if (!inside && row == 0)
                c = '-';
            else if (!inside && col == 0)
                c = '|';
            line += c;
        }
        cliPrintLine("%s", line.c_str());
    }
    // Eleven blanks, then 21 and 20 columns, span exactly the 41 eye columns under the rows.
    cliPrintLine("%11s%-21s%20s", "", "-50 %UI", "+50 %UI");
}

int printUnits(uint32_t port, const std::vector<LaneMargins>& lanes, const std::vector<LaneScale>& scales,
               bool eye) {
    // When no lane is weakest, weak equals lanes.size() and no index matches it.
    const size_t weak = weakestLane(lanes);
    // In JSON mode, each lane becomes one object with null for unmeasured directions, and no text
    // is printed.
    if (jsonIsActive()) {
        JsonNode root, list;
        jsonInitObject("lane-margins", "lane-margins", &root);
        jsonAddInteger(&root, "port", "port", int32_t(port));
        jsonInitArray("lanes", "lanes", &list);
        static const char* kKeys[4] = {"right-ui-percent", "left-ui-percent", "up-mv", "down-mv"};
        for (size_t i = 0; i < lanes.size(); ++i) {
            const LaneMargins& m = lanes[i];
            JsonNode o;
            jsonInitObject("lane", "", &o);
            jsonAddInteger(&o, "lane", "lane", int32_t(m.lane));
            for (int d = 0; d < 4; ++d) {
                if (m.have[d])
                    jsonAddNumber(&o, kKeys[d], kKeys[d], m.value[d], 2);
                else
                    jsonAddNull(&o, kKeys[d], kKeys[d]);
            }
            jsonAddNumber(&o, "eye-width-ui-percent", "eye-width-ui-percent", eyeWidth(m), 2);
            jsonAddNumber(&o, "eye-height-mv", "eye-height-mv", eyeHeight(m), 2);
            jsonAddNumber(&o, "ui-percent-per-step", "ui-percent-per-step", scales[i].uiPerStep, 4);
            jsonAddNumber(&o, "mv-per-step", "mv-per-step", scales[i].mvPerStep, 4);
            jsonAddBoolean(&o, "weakest", "weakest", i == weak);
            jsonAppend(&list, &o);
        }
        jsonAppend(&root, &list);
        // If jsonCollections returns null, the built node is not attached anywhere.
        if (JsonNode* c = jsonCollections())
            jsonAppend(c, &root);
        return 0;
    }
    cliPrintLine("%s", "");
    cliPrintLine("Margins of port %u (timing in %% of one UI, voltage in mV):", port);
    cliPrintLine("%-5s %-9s %-9s %-9s %-9s %-9s %-9s %s", "Lane", "Right", "Left", "Up", "Down", "Width",
                 "Height", "Weakest");
    cliPrintLine("----- --------- --------- --------- --------- --------- --------- -------");
    for (size_t i = 0; i < lanes.size(); ++i) {
        const LaneMargins& m = lanes[i];
        std::string line = strf("%-5u %-9s %-9s %-9s %-9s %-9.2f %-9.2f %s", m.lane, unitCell(m, 0).c_str(),
                                unitCell(m, 1).c_str(), unitCell(m, 2).c_str(), unitCell(m, 3).c_str(),
                                eyeWidth(m), eyeHeight(m), i == weak ? "*" : "");
        // Trailing blanks are trimmed because the Weakest column is empty for most lanes.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        cliPrintLine("%s", line.c_str());
    }
    if (eye) {
        // Every eye is drawn on one shared scale: the largest up or down margin of any lane, and
        // at least 1 mV.
        double mvScale = 0;
        for (const LaneMargins& m : lanes)
            for (int d = 2; d < 4; ++d)
                if (m.have[d] && m.value[d] > mvScale)
                    mvScale = m.value[d];
        if (mvScale <= 0)
            mvScale = 1;
        for (size_t i = 0; i < lanes.size(); ++i) {
            cliPrintLine("%s", "");
            cliPrintLine("Lane %u%s", lanes[i].lane, i == weak ? " (weakest)" : "");
            printEye(lanes[i], mvScale);
        }
    }
    return 0;
}

} // namespace

// The null entry ends the table.
const CommandOption kLmOptions[] = {
    {"-port", OPT_DEC32, "the port to margin (decimal port number)"},
    {"-ec", OPT_DEC32, "error count limit in decimal"},
    {"-ts", OPT_DEC32, "number of time steps in decimal"},
    {"-vs", OPT_DEC32, "number of voltage steps in decimal"},
    {"-ln", OPT_STRING, "lane numbers in decimal: a number, a range (0-3) or a list"},
    {"-show", OPT_FLAG, "display the lanes' margining capabilities"},
    {"-units", OPT_FLAG, "margins in % of one UI and mV, the weakest lane marked"},
    {"-eye", OPT_FLAG, "as -units, with a text eye per lane"},
    {nullptr, 0, nullptr},
};

// The order is: selection, argument count and parsing; a check-only run returns before the device
// is touched. Then come the port's properties, option checks, the lane range and the active-lane
// check, before either -show or margining runs.
int lmExecute(ArgWord argWord, char** words) {
    Switch sw;
    if (!selectedSwitch(&sw)) {
        cliError("Select valid device. Device is not selected.");
        return 1;
    }
    if (argWordCount(argWord) < 2) {
        cliError("Invalid command syntax or unknown argument(s) specified.");
        cliError("Use 'help lm' to display the detailed help menu.");
        return 1;
    }
    OptionValues v(kLmOptions);
    if (v.parse(argWord, words) != CLI_OK) {
        cliError("Invalid command or syntax specified.");
        return 1;
    }
    const bool seenPort = v.seen("-port"), seenEc = v.seen("-ec"), seenTs = v.seen("-ts"),
               seenVs = v.seen("-vs"), seenLn = v.seen("-ln"), seenShow = v.seen("-show"),
               seenUnits = v.seen("-units"), seenEye = v.seen("-eye");
    const uint32_t port = v.u32("-port"), ec = v.u32("-ec"), ts = v.u32("-ts"), vs = v.u32("-vs");
    const char* ln = v.text("-ln");
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    PortProperties P;
    if (!loadProperties(sw, &P, "Unable to get the port properties for the given switch. "))
        return 1;
    const PortEntry* e = findEntry(P, port);
    if (e == nullptr) {
        cliError("Invalid port number given. ");
        return 1;
    }
    if (!seenPort) {
        cliError("'-port' must be specified for lane margin operation.");
        return 1;
    }
    if (!seenLn || ln == nullptr) {
        cliError("Invalid argument. '-ln' option must be used with '-port'");
        return 1;
    }
    if (seenShow && (seenEc || seenTs || seenVs)) {
        cliError("Invalid argument. '-show' should not be used with other options");
        return 1;
    }
    if (seenShow && (seenUnits || seenEye)) {
        cliError("Invalid argument. '-show' should not be used with other options");
        return 1;
    }
    // ec must fit the six bits that control2 compares for the error count limit.
    if (ec > 63) {
        cliError("Invalid error count. Valid range is 0 to 63");
        return 1;
    }
    // "5" gives a=b=5 and "0-3" gives a=0, b=3. Text with a second dash fails, because what
    // follows the first dash is not decimal.
    uint32_t a = 0, b = 0;
    const char* dash = std::strchr(ln, '-');
    if (dash == nullptr) {
        if (!laneNumber(ln, &a) || a >= e->maxWidth) {
            cliError("Invalid lane number specified.");
            return 1;
        }
        b = a;
    } else {
        std::string first(ln, size_t(dash - ln));
        if (!laneNumber(first.c_str(), &a)) {
            cliError("Invalid start lane number specified.");
            return 1;
        }
        if (!laneNumber(dash + 1, &b)) {
            cliError("Invalid end lane number specified.");
            return 1;
        }
        if (b < a) {
            cliError("Invalid lane range specified.");
            return 1;
        }
        if (b >= e->maxWidth) {
            cliError("Invalid lane number specified.");
            return 1;
        }
    }
    // Keeping b at 15 or below keeps 1u<<i inside the 16-bit mask.
    if (b - a + 1 > 16 || b > 15) {
        cliError(seenShow ? "More than 16 lanes in one port is wrong."
                          : "More than 16 lanes in one port is wrong setting");
        return 1;
    }
    // For ports at most 16 lanes wide, the lane bits in activeLanes start at port % 16; for
    // example, port 18 lane 2 checks bit 4. Wider ports start at bit 0.
    const uint32_t o = e->maxWidth <= 16 ? port % 16 : 0;
    for (uint32_t i = a; i <= b; ++i) {
        if (o + i >= 16 || ((e->activeLanes >> (o + i)) & 1) == 0) {
            cliError("Target lane %d on Port %d is not active \n", o + i, port);
            return 1;
        }
    }
    bool json = jsonIsActive();
    JsonNode root;
    // Each lane is reported on its own. A failing lane sets result to 1, but the remaining lanes
    // are still read. JSON keys count from 0 at lane a.
    if (seenShow) {
        int result = 0;
        if (json)
            jsonInitObject("lane-margining-show-capacities", "lane-margining-show-capacities", &root);
        for (uint32_t lane = a; lane <= b; ++lane) {
            uint32_t caps = 0, steps = 0, offsets = 0;
            uint32_t s = capacities(sw, port, lane, &caps, &steps, &offsets);
            std::string key = "LaneIndex:" + std::to_string(lane - a);
            JsonNode o2;
            if (json)
                jsonInitObject(key.c_str(), key.c_str(), &o2);
            if (s != 0) {
                result = 1;
                cliError("Failed to get lane margin Capacities for the port %d lane %d - status %x\n", port,
                         lane, s);
                if (json)
                    addStr(&o2, "lane-margin-capacities",
                           strf("Failed to get lane margin Capacities for the port %u lane %u - status %x",
                                port, lane, s));
            } else if (json) {
                addStr(&o2, "lane", std::to_string(lane));
                addStr(&o2, "margin-control-capabilities", strf("%x", caps));
                addStr(&o2, "voltage-steps", std::to_string(steps >> 16));
                addStr(&o2, "timing-steps", std::to_string(steps & 0xFFFF));
                addStr(&o2, "volate-offset", std::to_string(offsets >> 16));
                addStr(&o2, "timing-offset", std::to_string(offsets & 0xFFFF));
            } else {
                cliPrintLine("%-20s : %d", "Lane", lane);
                cliPrintLine("%-20s : %x", "marginControlCapabilities", caps);
                cliPrintLine("%-20s : %d", "Voltage Steps", steps >> 16);
                cliPrintLine("%-20s : %d", "Timing Steps", steps & 0xFFFF);
                cliPrintLine("%-20s : %d", "Voltage Offset", offsets >> 16);
                cliPrintLine("%-20s : %d\n", "Timing Offset", offsets & 0xFFFF);
            }
            if (json) {
                jsonAppend(&root, &o2);
                jsonRelease(&o2);
            }
        }
        if (json) {
            if (JsonNode* c = jsonCollections())
                jsonAppend(c, &root);
            jsonRelease(&root);
        }
        return result;
    }
    uint16_t mask = 0;
    // For example, a=2 and b=4 give mask 0x1C.
    for (uint32_t i = a; i <= b; ++i)
        mask = uint16_t(mask | (1u << i));
    // Margining changes the receivers of a live link: one run at a time.
    CliDeviceLock lock;
    // If the lock cannot be taken or a stop signal is already pending, the command returns 1
    // before any register is written.
    if (!lock.acquire(cliSelectedDevice()) || cliInterrupted() != 0)
        return 1;
    const bool units = seenUnits || seenEye;
    if (ts == 0 && vs == 0)
        cliWarn("No timing or voltage steps were asked for (-ts, -vs): no offset is tried and every "
                "direction reports step ff.");
    // The scale of every lane, from what the receiver reports (as -show prints it).
    std::vector<LaneScale> scales;
    // Scales are read before margining in lane order a..b, so scales[i] lines up with results[i].
    if (units) {
        for (uint32_t lane = a; lane <= b; ++lane) {
            uint32_t caps = 0, steps = 0, offsets = 0;
            LaneScale sc;
            if (capacities(sw, port, lane, &caps, &steps, &offsets) == 0) {
                const uint32_t vSteps = steps >> 16, tSteps = steps & 0xFFFF;
                // For example, a voltage offset of 20 with 32 voltage steps gives 200 mV over 32
                // steps, or 6.25 mV per step. Zero steps give a scale of 0.
                const double maxUi = double(offsets & 0xFFFF), maxMv = double(offsets >> 16) * 10.0;
                sc.uiPerStep = tSteps != 0 ? maxUi / tSteps : 0;
                sc.mvPerStep = vSteps != 0 ? maxMv / vSteps : 0;
                sc.ok = true;
            }
            scales.push_back(sc);
        }
    }
    cliPrintLine("Measuring the lane margining, it's going to take a while...");
    std::vector<LaneResult> results;
    uint32_t s = performMargining(sw, port, mask, ec, ts, vs, &results);
    // After a failure nothing measured is printed, not even the lanes that finished.
    if (s != 0) {
        cliError("Failed to perform lane margin port %d - status %x\n", port, s);
        return 1;
    }
    if (units) {
        std::vector<LaneMargins> lanes;
        // i is bounded by both sizes. A lane whose capacities failed ends the units output with 1,
        // even though its margining ran.
        for (size_t i = 0; i < results.size() && i < scales.size(); ++i) {
            if (!scales[i].ok) {
                cliError("Failed to get lane margin Capacities for the port %d lane %d - status %x\n", port,
                         a + uint32_t(i), 1u);
                return 1;
            }
            lanes.push_back(toUnits(a + uint32_t(i), results[i], scales[i]));
        }
        if (lanes.empty())
            return 0;
        return printUnits(port, lanes, scales, seenEye != 0);
    }
    static const char* kSteps[4] = {
        "Time Margining Right completed at Step", "Time Margining Left completed at Step",
        "Voltage Margining Up completed at Step", "Voltage Margining Down completed at Step"};
    static const char* kStatus[4] = {
        "Time Margin Right Execution Status is", "Time Margin left Execution Status is",
        "Voltage Margin Up Execution Status is", "Voltage Margin Down Execution Status is"};
    static const char* kStepKeys[4] = {"time-margining-right-completed", "time-margining-left-completed",
                                       "voltage-margining-up-completed", "voltage-margining-down-completed"};
    static const char* kStatusKeys[4] = {"time-margining-right-execution", "time-margining-left-execution",
                                         "voltage-margining-up-execution",
                                         "voltage-margining-down-execution"};
    if (json)
        jsonInitObject("lane-margining-show", "lane-margining-show", &root);
    // Raw output prints the step and the status in hex. A step of ff means no offset passed.
    for (size_t i = 0; i < results.size(); ++i) {
        const LaneResult& r = results[i];
        uint32_t lane = a + uint32_t(i);
        JsonNode o2;
        std::string key = "LaneIndex:" + std::to_string(i);
        if (json) {
            jsonInitObject(key.c_str(), key.c_str(), &o2);
            addStr(&o2, "result", strf("Result for lane %u at port %u", lane, port));
        } else {
            cliPrintLine("\nResult for lane %d at port %d", lane, port);
        }
        for (int d = 0; d < 4; ++d) {
            if (r.v[2 * d + 1] == kNone)
                continue;
            if (json) {
                addStr(&o2, kStepKeys[d], strf("%s %x", kSteps[d], r.v[2 * d + 1]));
                addStr(&o2, kStatusKeys[d], strf("%s %x", kStatus[d], r.v[2 * d]));
            } else {
                cliPrintLine("%-20s : %x", kSteps[d], r.v[2 * d + 1]);
                cliPrintLine("%-20s : %x", kStatus[d], r.v[2 * d]);
            }
        }
        if (json) {
            jsonAppend(&root, &o2);
            jsonRelease(&o2);
        }
    }
    if (json) {
        if (JsonNode* c = jsonCollections())
            jsonAppend(c, &root);
        jsonRelease(&root);
    }
    return 0;
}

// Prints fixed text only and touches no device.
int lmHelp() {
    cliPrintLine("Lane Margining Operations ");
    cliPrintLine("This command perform lane margining operation");
    cliPrintLine("%s", "");
    cliPrintLine("%4s %s", " ", "lm -port <port number> -ln <lane numbers> [-show]");
    cliPrintLine("%4s %s", " ", "   [-ec <error count>] [-ts <num time steps>]");
    cliPrintLine("%4s %s", " ", "   [-vs <num voltage steps>] ]");
    cliPrintLine("%7s %s", " ", "-show  : Display report capabilities information");
    cliPrintLine("%7s %s", " ", "-port  : Port Number in decimal");
    cliPrintLine("%7s %s", " ", "-ln    : Lane numbers in decimal");
    cliPrintLine("%7s %s", " ", "-ec    : Error count in decimal");
    cliPrintLine("%7s %s", " ", "-ts    : Number of time steps in decimal");
    cliPrintLine("%7s %s", " ", "-vs    : Number of voltage steps in decimal");
    cliPrintLine("%7s %s", " ", "-units : Margins in % of one UI and mV, the weakest lane marked");
    cliPrintLine("%7s %s", " ", "-eye   : -units with a text eye per lane");
    cliPrintLine("%7s %s", " ", "Example : 1) lm -port 0 -ln 0 -show");
    cliPrintLine("%7s %s", " ", "          2) lm -port 0 -ln 0-3 -ec 4 -ts 6 -vs 32");
    return 0;
}

} // namespace port
