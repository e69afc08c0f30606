// Taking the switch's SPI flash from the running switch firmware and giving
// it back. First generation: the watchdog is disabled and the ARM processor
// held in reset. Second generation, revisions A0 and B0: the firmware is asked
// through the scratchpad-and-doorbell protocol to go IDLE, and restarted at
// release. Base-mode switches run no firmware that needs it.
//
// Every flash operation is framed by a FlashAccessScope on the command's
// session, which releases the flash on every exit path.
#pragma once

#include <cstdint>

#include "cli/interrupt.h"
#include "switch/flash/session.h"

// On a session (the device and what the process holds of its access).
// 0 success, 1 failure.
int ssSPIAccessAcquire(FlashSession& session);
int ssSPIAccessRelease(FlashSession& session);
// 0, or the failing access's status (1 after a failed read).
int ssSwitchIOPResetHold(const FlashSession& session);
int ssSwitchIOPResetRelease(const FlashSession& session);
int ssOrrin2iSPIAccessAcquire(const FlashSession& session);
int ssOrrin2iSPIAccessRelease(const FlashSession& session);
int orrin2iPutFirmwareIdle(const FlashSession& session); // 0 or 3
int orrin2iSwitchWriteOperation(const FlashSession& session, uint32_t requestCode,
                                uint32_t state);                                    // 0, 1 or 3
int orrin2iPollScratchPad1Register(const FlashSession& session, uint32_t previous); // 0 or 1
int orrin2iRingDoorbell(const FlashSession& session);                               // 0, 1 or 3

// The same operations on the selected device, with the session the command
// layer keeps for it (switch/flash_session.cpp): the names and results the
// commands have always used. No selected device: acquire and release 1, the
// second generation's acquire 0.
int ssSPIAccessAcquire();
int ssSPIAccessRelease();
int ssSwitchIOPResetHold();
int ssSwitchIOPResetRelease();
int ssOrrin2iSPIAccessAcquire();
int ssOrrin2iSPIAccessRelease();

// Takes the session's flash for its lifetime and gives it back on every way
// out of the command (a refusal, a "No" answer, a failure, a stop signal).
class FlashAccessScope {
  public:
    explicit FlashAccessScope(FlashSession& session)
        : session_(session), acquired_(ssSPIAccessAcquire(session) == 0) {}
    ~FlashAccessScope() { release(); }
    FlashAccessScope(const FlashAccessScope&) = delete;
    FlashAccessScope& operator=(const FlashAccessScope&) = delete;
    bool acquired() const { return acquired_; }
    // Gives the flash back now and reports the result (0 when nothing was
    // held). Runs whole even after a stop signal.
    int release() {
        if (!acquired_)
            return 0;
        acquired_ = false;
        CliCleanupScope cleanup;
        const int rc = ssSPIAccessRelease(session_);
        cliNoteDeviceState(rc == 0 ? "the flash was given back to the switch firmware"
                                   : "giving the flash back to the switch firmware failed");
        return rc;
    }
    // A hardware reset restarted the firmware: nothing is left to give back.
    void forget() { acquired_ = false; }

  private:
    FlashSession& session_;
    bool acquired_;
};
