// The command layer's flash sessions (see flash_session.h) and the
// arbitration's operations on the selected device.
#include "switch/flash_session.h"

#include <map>
#include <string>

#include "cli/device_lock.h"
#include "switch/flash/arbitration.h"

namespace {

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
    return s;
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
