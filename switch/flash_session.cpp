// The command layer's flash sessions (see flash_session.h) and the
// arbitration's operations on the selected device.
#include "switch/flash_session.h"

#include <map>
#include <optional>
#include <string>

#include "cli/device_lock.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "switch/flash/arbitration.h"
#include "switch/flash/report.h"

namespace {

// The flash engine's lines on the console's channels (so a log file, JSON
// mode and captures apply to them as to every other line), the shell's stop
// flag, and the progress meter of the phase in progress.
class ConsoleFlashReport final : public FlashReport {
  public:
    void say(Kind kind, const char* text) override {
        switch (kind) {
        case Kind::Line:
            cliPrintLine("%s", text);
            break;
        case Kind::Error:
            cliError("%s", text);
            break;
        case Kind::Warning:
            cliWarn("%s", text);
            break;
        case Kind::Debug:
            cliDebug("%s", text);
            break;
        }
    }
    void eraseLine() override { cliEraseLine(); }
    bool redraws() const override { return cliProgressRedraws(); }
    bool debugging() const override { return cliDebugEnabled(); }
    bool stopRequested() const override { return cliInterrupted() != 0; }
    void progressStart(uint64_t total) override { meter_.emplace(total); }
    bool progressDue(uint64_t done) override { return meter_ && meter_->due(done); }
    void progressLine(const char* text, uint64_t done) override {
        cliEraseLine();
        cliPrintLine("%s%s", text, meter_ ? meter_->text(done).c_str() : "");
    }

  private:
    std::optional<CliProgress> meter_;
};

// What this process holds of each device's flash access, by device identity.
// It is the process's own state (like the locks it holds), not the device's.
FlashAccessState& accessStateOf(const DeviceListEntry* entry) {
    static std::map<std::string, FlashAccessState> states;
    return states[cliDeviceIdentity(entry)];
}

} // namespace

FlashSession flashSessionOf(const DeviceListEntry* entry) {
    FlashSession s;
    if (entry == nullptr || entry->record == nullptr)
        return s;
    s.handle = &entry->record->handle;
    s.family = entry->family;
    s.switchMode = entry->record->revisionOrMode;
    s.revision = entry->record->identity2 & 0xFF;
    s.handleType = entry->record->handleType;
    s.access = &accessStateOf(entry);
    s.report = &consoleFlashReport();
    return s;
}

FlashReport& consoleFlashReport() {
    static ConsoleFlashReport report;
    return report;
}

namespace {

bool selectedSession(FlashSession* s) {
    *s = flashSessionOf(cliSelectedDevice());
    return s->access != nullptr;
}

} // namespace

int ssSPIAccessAcquire() {
    FlashSession s;
    return selectedSession(&s) ? ssSPIAccessAcquire(s) : 1;
}

int ssSPIAccessRelease() {
    FlashSession s;
    return selectedSession(&s) ? ssSPIAccessRelease(s) : 1;
}

int ssSwitchIOPResetHold() {
    FlashSession s;
    return selectedSession(&s) ? ssSwitchIOPResetHold(s) : 1;
}

int ssSwitchIOPResetRelease() {
    FlashSession s;
    return selectedSession(&s) ? ssSwitchIOPResetRelease(s) : 1;
}

int ssOrrin2iSPIAccessAcquire() {
    FlashSession s;
    return selectedSession(&s) ? ssOrrin2iSPIAccessAcquire(s) : 0;
}

int ssOrrin2iSPIAccessRelease() {
    FlashSession s;
    return selectedSession(&s) ? ssOrrin2iSPIAccessRelease(s) : 1;
}
