// Flash access arbitration with the switch firmware (see arbitration.h).
#include "switch/flash/arbitration.h"

#include "cli/output.h"
#include "switch/flash/flash_clock.h"
#include "tessel/bytes.h"
#include "tessel/tessel.h"

namespace {

// Bit masks used below: bit 0 of the watchdog register turns it on. kIopHoldBits in the IOP reset
// register hold the processor. Bit 1 of the reset enable register must be set before reset
// generate is written.
constexpr uint32_t kRegWatchdog = 0xFFE80014;
constexpr uint32_t kRegIopReset = 0x60000008;
constexpr uint32_t kIopHoldBits = 0x22;
constexpr uint32_t kRegDoorbell = 0x609F0820;
constexpr uint32_t kRegScratchpad1 = 0x609F0830; // ORRIN2_REGISTER_MGMT_ARM_SCRATCHPAD_1
constexpr uint32_t kRegScratchpad2 = 0x609F0834; // ORRIN2_REGISTER_MGMT_ARM_SCRATCHPAD_2
constexpr uint32_t kRegResetEnable = 0xFFF000F0;
constexpr uint32_t kRegResetGenerate = 0xFFF000F4;
constexpr uint32_t kStateReady = 1;
constexpr uint32_t kStateIdle = 3;
// Scratchpad 1 carries the firmware state in its top three bits (stateOf), an outstanding-request
// flag in bit 28 and the firmware's acknowledge flag in bit 27, which the poll waits to see
// change.
constexpr uint32_t kOutstanding = 1u << 28;
constexpr uint32_t kAck = 1u << 27;

// The top three bits of scratchpad 1: for example 0x60000000 gives 3, the IDLE state.
uint32_t stateOf(uint32_t sp1) {
    return sp1 >> 29;
}

// A register read that fails also when the access was silently ignored (the
// BAR0 fall-back windows accept and ignore some addresses and leave the
// caller's bytes as they were): two reads with different preset values that
// both come back untouched count as a failure.
int readRegister(const FlashSession& s, uint32_t address, uint32_t* value) {
    // The first read that differs from its preset is taken as the value, so a register that really
    // holds the first preset still reads right: that read matches and is retried, and the second
    // read then returns the first preset, which differs from the second. A transport error returns
    // 1 at once, leaving the value untouched.
    const uint32_t* h = s.handle;
    uint32_t presets[2] = {0xA5C3E187u, 0x5A3C1E78u};
    uint32_t got[2];
    for (int i = 0; i < 2; ++i) {
        uint8_t b[4];
        bytes::putLe32(b, presets[i]);
        if (TesselSwitchMemoryRead(h, address, b, 4) != 0)
            return 1;
        got[i] = bytes::le32(b);
        if (got[i] != presets[i]) {
            *value = got[i];
            return 0;
        }
    }
    return 1;
}

// Any nonzero status of the memory write becomes 1. The write is not read back here; tookEffect
// does that for callers that need it.
int writeRegister(const FlashSession& s, uint32_t address, uint32_t value) {
    uint8_t b[4];
    bytes::putLe32(b, value);
    return TesselSwitchMemoryWrite(s.handle, address, b, 4) == 0 ? 0 : 1;
}

bool baseMode(const FlashSession& s) {
    return s.switchMode == SWITCH_MODE_BASE;
}

// Clearing 0x10 lets both 0xA0 and 0xB0 in the low byte match. For example revision 0xB0 gives
// 0xA0, while 0xA1 stays 0xA1 and does not match.
bool handshakeRevision(const FlashSession& s) {
    return ((s.revision & 0xFF) & ~0x10u) == 0xA0;
}

// A write whose completion the register path does not report (the indirect
// window posts it) is checked by reading the register back: true when the
// bits of `mask` read as written.
bool tookEffect(const FlashSession& s, uint32_t address, uint32_t value, uint32_t mask) {
    // A failed read counts as not taken effect. Only bits in mask are compared, so the register's
    // other fields need not match.
    uint32_t back = 0;
    return readRegister(s, address, &back) == 0 && (back & mask) == (value & mask);
}

int iopReset(const FlashSession& s, bool hold) {
    // Read-modify-write keeps the register's other bits and only sets or clears kIopHoldBits.
    // Example: v = 0x01 with hold gives want = 0x23; releasing 0x23 gives 0x01.
    uint32_t v = 0;
    if (readRegister(s, kRegIopReset, &v) != 0) {
        cliError("Unable to read the FMU region for reset.");
        return 1;
    }
    const uint32_t want = hold ? (v | kIopHoldBits) : (v & ~kIopHoldBits);
    // Already in the wanted state: nothing is written, so a repeated hold or release costs one
    // read.
    if (want == v)
        return 0;
    if (writeRegister(s, kRegIopReset, want) != 0)
        return 1;
    // The processor must really be held (or running again): the firmware
    // would otherwise drive the flash together with the host.
    if (!tookEffect(s, kRegIopReset, want, kIopHoldBits)) {
        cliError("Unable to %s the ARM processor: the reset register did not take the value %x.",
                 hold ? "hold" : "release", want);
        return 1;
    }
    return 0;
}

// Sets bit 0 only when it is clear. Failures are reported but not returned, and the caller's
// result stays as it was.
void enableWatchdog(const FlashSession& s) {
    uint32_t v = 0;
    if (readRegister(s, kRegWatchdog, &v) != 0) {
        cliError("Unable to read the watch dog register.");
        return;
    }
    if ((v & 1) == 0 &&
        (writeRegister(s, kRegWatchdog, v | 1) != 0 || !tookEffect(s, kRegWatchdog, v | 1, 1)))
        cliError("Unable to enable the watch dog register. Write failed.");
}

} // namespace

int ssSwitchIOPResetHold(const FlashSession& s) {
    return iopReset(s, true);
}

int ssSwitchIOPResetRelease(const FlashSession& s) {
    return iopReset(s, false);
}

int ssSPIAccessAcquire(FlashSession& s) {
    // Base mode succeeds without touching any register, so held and watchdogWasEnabled keep their
    // values.
    if (baseMode(s)) {
        cliDebug("System is in Basemode hence not disabling the Watchdog");
        return 0;
    }
    // Until now the firmware may have driven the SPI controller: a part the
    // session identified before is identified again, controller set up anew.
    for (bool& known : s.identified)
        known = false;
    // The second generation uses the firmware handshake instead of watchdog and reset, after the
    // identified flags have been cleared.
    if (s.family == TESSEL_FAMILY_ORRIN2)
        return ssOrrin2iSPIAccessAcquire(s);
    uint32_t wd = 0;
    if (readRegister(s, kRegWatchdog, &wd) != 0) {
        cliError("Unable to read the watch dog register.");
        return 1;
    }
    // Only an acquire while not held records the watchdog state. A second acquire would read the
    // watchdog already disabled, and recording that would leave it off at release.
    if (!s.access->held)
        s.access->watchdogWasEnabled = (wd & 1) != 0;
    // A watchdog left running would restart the held processor, and the chip
    // with it, in the middle of the flash work: the write is read back.
    if ((wd & 1) != 0 &&
        (writeRegister(s, kRegWatchdog, wd & ~1u) != 0 || !tookEffect(s, kRegWatchdog, wd & ~1u, 1))) {
        cliError("Unable to enable the watch dog register. Write failed.");
        return 1;
    }
    if (ssSwitchIOPResetHold(s) != 0) {
        // Leave the hardware as it was: the watchdog back on.
        if ((wd & 1) != 0 && !s.access->held)
            enableWatchdog(s);
        return 1;
    }
    // held is set only after the watchdog was disabled and the processor held, so release undoes a
    // complete acquire.
    s.access->held = true;
    cliPrintLine("SPI access acquired (Watch dog disabled and ARM processor held in reset)");
    return 0;
}

int ssSPIAccessRelease(FlashSession& s) {
    if (baseMode(s)) {
        cliDebug("System is in Basemode hence not disabling the Watchdog");
        return 0;
    }
    if (s.family == TESSEL_FAMILY_ORRIN2)
        return ssOrrin2iSPIAccessRelease(s);
    // The watchdog is turned back on before the processor leaves reset, and only if it was running
    // at the recorded acquire.
    if (s.access->watchdogWasEnabled)
        enableWatchdog(s);
    // held is cleared even when the reset release below fails, so the next acquire records the
    // watchdog state anew.
    s.access->held = false;
    if (ssSwitchIOPResetRelease(s) != 0)
        return 1;
    cliPrintLine("SPI access released.");
    return 0;
}

int ssOrrin2iSPIAccessAcquire(const FlashSession& s) {
    if (baseMode(s)) {
        cliDebug("System is in Basemode hence not disabling the Watchdog");
        return 0;
    }
    // Revisions outside the handshake pair get no arbitration, and the call reports success.
    if (!handshakeRevision(s))
        return 0;
    // A failure to put the firmware on IDLE is only reported: the function returns 0 either way
    // and flash access goes ahead.
    if (orrin2iPutFirmwareIdle(s) == 0)
        cliPrintLine("KRV71xxx SPI access acquired (Firmware has been put on IDLE state)");
    else
        cliPrintLine("KRV71xxx SPI access not acquired. Proceeding with SPI FLASH access.");
    return 0;
}

int ssOrrin2iSPIAccessRelease(const FlashSession& s) {
    if (baseMode(s)) {
        cliDebug("System is in Basemode hence not disabling the Watchdog");
        return 0;
    }
    if (handshakeRevision(s)) {
        // Restart the processor: reset enable, then reset generate.
        uint32_t v = 0;
        if (readRegister(s, kRegResetEnable, &v) != 0) {
            cliError("Unable to read the reset enable register of the switch.");
            return 1;
        }
        if ((v & 2) == 0 && writeRegister(s, kRegResetEnable, 2) != 0) {
            cliError("Unable to write the reset enable register of the switch.");
            return 1;
        }
        // The result of the reset generate write is not checked; the 500 ms pause follows before
        // any further access.
        writeRegister(s, kRegResetGenerate, 2);
        flashSleepMs(500);
    } else if (ssSwitchIOPResetRelease(s) != 0) {
        return 1;
    }
    cliPrintLine("KRV71xxx SPI access released.");
    return 0;
}

int orrin2iPutFirmwareIdle(const FlashSession& s) {
    uint32_t sp1 = 0;
    uint32_t last = 0;
    bool ready = false;
    // Up to five reads of scratchpad 1, with a pause of one second after each read that does not
    // show READY: about five seconds at most. A failed read counts as an attempt.
    for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
        if (readRegister(s, kRegScratchpad1, &sp1) == 0) {
            last = stateOf(sp1);
            if (last == kStateReady) {
                cliDebug("FW Advertised state:%d", static_cast<int>(last));
                ready = true;
                break;
            }
        }
        flashSleepMs(1000);
        cliDebug("FW Advertised state:%d", static_cast<int>(last));
    }
    if (!ready && last != kStateReady) {
        cliDebug("FW is not in READY state.");
        return 3;
    }
    cliDebug("FW is in READY state.");
    if (readRegister(s, kRegScratchpad1, &sp1) != 0)
        return 3;
    // A pending request is cleared first with request code 0, which must bring the firmware back
    // to READY. The flag must then read clear before code 1 asks for IDLE.
    if (sp1 & kOutstanding) {
        cliDebug("An outstanding request is pending. Issuing RESET command...");
        if (orrin2iSwitchWriteOperation(s, 0, kStateReady) != 0)
            return 3;
        cliDebug("RESET command is successful. FW is back to READY state. Checking if any request is "
                 "outstanding...");
        if (readRegister(s, kRegScratchpad1, &sp1) != 0 || (sp1 & kOutstanding) != 0)
            return 3;
    }
    cliDebug("No outstanding request is pending. Issuing IOP Prepare reset command to put the FW to IDLE "
             "state...");
    if (orrin2iSwitchWriteOperation(s, 1, kStateIdle) != 0) {
        cliPrintLine("KRV71xxx SPI access not acquired. Proceeding with SPI Flash access.");
        return 3;
    }
    cliDebug("FW has been put on IDLE state.");
    return 0;
}

int orrin2iSwitchWriteOperation(const FlashSession& s, uint32_t code, uint32_t state) {
    cliVerbose("orrin2iSwitchWriteOperation RequestCmd(%d) RequiredPollState(%d)", static_cast<int>(code),
               static_cast<int>(state));
    uint32_t sp2 = 0;
    if (readRegister(s, kRegScratchpad2, &sp2) != 0)
        return 3;
    cliVerbose("orrin2iSwitchWriteOperation - ORRIN2_REGISTER_MGMT_ARM_SCRATCHPAD_2 value:%x", sp2);
    // Codes above 1 are refused with 1 before anything is written.
    if (code > 1)
        return 1;
    // The request keeps bits 0 to 29 of scratchpad 2, sets bit 29 and flips bit 27 (kAck).
    // Example: scratchpad 2 reading 0 gives 0x28000000.
    const uint32_t request = ((sp2 & 0x3FFFFFFF) | 0x20000000) ^ kAck;
    // Scratchpad 1 is read before the request is posted, so its acknowledge bit becomes the
    // baseline the poll compares against.
    uint32_t sp1 = 0;
    if (readRegister(s, kRegScratchpad1, &sp1) != 0)
        return 3;
    cliVerbose("orrin2iSwitchWriteOperation - ORRIN2_REGISTER_MGMT_ARM_SCRATCHPAD_1 value:%x requestOp:%x",
               sp1, request);
    uint32_t back = 0;
    // The read-back value is only logged; it is not compared with the request.
    if (writeRegister(s, kRegScratchpad2, request) != 0 || readRegister(s, kRegScratchpad2, &back) != 0)
        return 3;
    cliDebug("orrin2iSwitchWriteOperation - Request has been written ORRIN2_REGISTER_MGMT_ARM_SCRATCHPAD_2 "
             "value:%x",
             back);
    if (orrin2iRingDoorbell(s) != 0)
        return 3;
    cliDebug("orrin2iSwitchWriteOperation - Doorbell has been rang");
    if (orrin2iPollScratchPad1Register(s, sp1) != 0)
        return 3;
    uint32_t now = 0;
    if (readRegister(s, kRegScratchpad1, &now) != 0)
        return 3;
    // An acknowledge alone is not enough: the state field must equal the requested state, for
    // example 3 after the IDLE request.
    if (stateOf(now) == state) {
        cliDebug("orrin2iSwitchWriteOperation - FW has been put on requested poll state");
        return 0;
    }
    return 3;
}

int orrin2iPollScratchPad1Register(const FlashSession& s, uint32_t previous) {
    cliVerbose("orrin2iPollScratchPad1Register Previous FWAckFlag (%d)", (previous & kAck) ? 1 : 0);
    // Five reads with a one-second pause after each miss, and failed reads count as attempts.
    // Example: a baseline with bit 27 set and a read of 0x20000000 returns 0.
    for (int i = 0; i < 5; ++i) {
        uint32_t v = 0;
        if (readRegister(s, kRegScratchpad1, &v) == 0) {
            cliVerbose("orrin2iPollScratchPad1Register dword:%x", v);
            if ((v & kAck) != (previous & kAck)) {
                cliDebug("FW has toggled the FwAckFlag");
                return 0;
            }
        }
        flashSleepMs(1000);
    }
    return 1;
}

int orrin2iRingDoorbell(const FlashSession& s) {
    uint32_t v = 0;
    bool ok = readRegister(s, kRegDoorbell, &v) == 0;
    // Any value other than 0 (or a failed read) means the doorbell is busy.
    for (int sleeps = 0; (!ok || v != 0) && sleeps < 5; ++sleeps) {
        flashSleepMs(1000);
        ok = readRegister(s, kRegDoorbell, &v) == 0;
    }
    // Still busy after the first read and five one-second pauses: 3, kept apart from 1 for a
    // failed doorbell write.
    if (!ok || v != 0)
        return 3;
    // Writing 1 rings the doorbell.
    return writeRegister(s, kRegDoorbell, 1) == 0 ? 0 : 1;
}
