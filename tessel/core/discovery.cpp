// Library discovery: empty the table and let each transport look.
#include "tessel/base/device.h"
#include "tessel/base/logger.h"

#include <cstring>

namespace tessel {

// Clears the table and records the mode and port name. It then runs the serial scan alone in
// serial mode, or the PCIe and SCSI scans otherwise. The scans' own statuses are ignored: the
// result depends only on how many devices ended up in the table.
uint32_t slibiDiscoverDevices(uint32_t mode, const char* serialPortName) {
    TesselLibraryState* state = libraryState();
    if (state == nullptr)
        return TESSEL_STATUS_NOT_INITIALIZED;
    Logger& log = logger(Module::Others);
    log.enter("slibiDiscoverDevices (%X, %X)", mode, serialPortName != nullptr ? 1u : 0u);
    log.debug("Library Version %2d:%2d:%2d:%2d:%2d", 4, 15, 0, 0, 0);

    // Old handles are gone from here on. Clearing also released the previous port name, so a null
    // name leaves it empty and TesselSerialPortName then returns nullptr.
    clearDeviceTable();
    state->discoveryMode = mode;
    state->discoveryNotes = 0;
    // At most 2048 bytes are copied, and strnlen stops there even when the string has no NUL
    // within them.
    if (serialPortName != nullptr)
        state->serialPortName.assign(serialPortName, strnlen(serialPortName, 2048));

    if (mode == TESSEL_DISCOVERY_SERIAL) {
        sdbiDiscoverDevices(); // only the named port
    } else {
        pcisiDiscoverDevices(); // controllers are not discovered by this library
        bsdiDiscoverDevices();
    }

    log.debug("Number of valid device found : %d", int(state->deviceCount));
    // Zero devices gives TESSEL_STATUS_NO_DEVICES whatever the scans returned.
    uint32_t result = state->deviceCount == 0 ? TESSEL_STATUS_NO_DEVICES : TESSEL_STATUS_SUCCESS;
    log.exit("slibiDiscoverDevices (%X)", result);
    return result;
}

// Notes accumulate as bits until the next discovery resets them to 0.
void noteDiscovery(uint32_t note) {
    TesselLibraryState* state = libraryState();
    if (state != nullptr)
        state->discoveryNotes |= note;
}

} // namespace tessel

TesselStatus TesselGetDiscoveryNotes(uint32_t* notes) {
    const tessel::TesselLibraryState* state = tessel::libraryState();
    if (state == nullptr)
        return TESSEL_STATUS_NOT_INITIALIZED;
    if (notes == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    *notes = state->discoveryNotes;
    return TESSEL_STATUS_SUCCESS;
}

TesselStatus TesselDiscoverDevices(uint32_t mode, const char* serialPortName) {
    return tessel::slibiDiscoverDevices(mode, serialPortName);
}

const char* TesselSerialPortName() {
    const tessel::TesselLibraryState* state = tessel::libraryState();
    if (state == nullptr || state->serialPortName.empty())
        return nullptr;
    return state->serialPortName.c_str();
}
