// Switch access shared by every way of reach: the 32-bit memory dispatch by
// handle type, the per-port register window, and identification by chip
// registers (generation, switch mode, lane count).
#include "tessel/base/trace.h"
#include "tessel/transport/pcie/pcie.h"

#include <cstdio>
#include <cstdlib>

namespace tessel {

using namespace pcie;
using bytes::le32;
using bytes::putLe32;

namespace {

// First generation: product code 0xA0nn for nn lanes.
bool laneCountGen1(uint32_t code, uint32_t* lanes) {
    // Recognized codes store their lane count and return true; any other code still stores 96 and
    // returns false, so the record keeps a value while the caller tries the next station.
    switch (code) {
    case 0xA024:
        *lanes = 24;
        return true;
    case 0xA032:
        *lanes = 32;
        return true;
    case 0xA048:
        *lanes = 48;
        return true;
    case 0xA064:
        *lanes = 64;
        return true;
    case 0xA080:
        *lanes = 80;
        return true;
    case 0xA096:
        *lanes = 96;
        return true;
    default:
        *lanes = 96;
        return false;
    }
}

// Second generation, revision A0 of 0xC030.
bool laneCountGen2A0(uint32_t code, uint32_t* lanes) {
    // Cases are keyed by the raw product code, not by the lane count: 0x64 gives 88 lanes. Unknown
    // codes store 144 and return false.
    switch (code) {
    case 0x48:
        *lanes = 72;
        return true;
    case 0x64:
        *lanes = 88;
        return true;
    case 0x80:
        *lanes = 104;
        return true;
    case 0x96:
        *lanes = 136;
        return true;
    case 0x128:
        *lanes = 144;
        return true;
    default:
        *lanes = 144;
        return false;
    }
}

// Second generation B0 (or 0xC034): the hexadecimal digits of the code read
// as a decimal number (0x144 -> 144).
uint32_t hexDigitsAsDecimal(uint32_t code) {
    // snprintf writes the hex digits and strtoul parses them in base 10, so 0x144 gives 144;
    // parsing stops at the first letter digit, so 0x1A4 gives 1.
    char text[16];
    snprintf(text, sizeof text, "%x", code);
    return uint32_t(strtoul(text, nullptr, 10));
}

} // namespace

namespace pcie {

uint32_t switchRead32(DeviceContext* device, uint32_t address, uint32_t* value) {
    uint8_t b[4];
    // The buffer is seeded with the caller's value, so a read that leaves the buffer untouched
    // hands that value back unchanged.
    bytes::putLe32(b, *value);
    uint32_t status = bsdiMemoryRead32(device, address, b, 4);
    // On failure *value keeps whatever the caller passed in.
    if (status == TESSEL_STATUS_SUCCESS)
        *value = bytes::le32(b);
    return status;
}

uint32_t switchWrite32(DeviceContext* device, uint32_t address, uint32_t value) {
    uint8_t b[4];
    bytes::putLe32(b, value);
    return bsdiMemoryWrite32(device, address, b, 4);
}

uint32_t orrinPortRegisterRead(DeviceContext* device, uint32_t port, uint32_t offset, uint32_t* value) {
    // Port 32 at offset 0xB7C is 0x60800000 + 0x20000 + 0xB7C = 0x60820B7C; the sum is 32-bit and
    // wraps for large ports.
    return switchRead32(device, kPortWindowBase + port * kPortWindowStride + offset, value);
}

uint32_t orrinPortRegisterWrite(DeviceContext* device, uint32_t port, uint32_t offset, uint32_t value) {
    return switchWrite32(device, kPortWindowBase + port * kPortWindowStride + offset, value);
}

// --------------------------------------------------------------------------
// Identification
// --------------------------------------------------------------------------

uint32_t orrinGetSwitchMode(DeviceContext* device) {
    FunctionTrace trace(Module::Switch, "orrinGetSwitchMode",
                        {{"Context", static_cast<const void*>(device)}});
    if (device == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    TesselDeviceInfo& info = device->info;
    // Resetting to unknown first means every early return, a failed strap read included, leaves
    // the mode unknown.
    info.revisionOrMode = SWITCH_MODE_UNKNOWN;
    uint32_t strap = 0;
    uint32_t status = switchRead32(device, kRegModeStrap, &strap);
    if (status != TESSEL_STATUS_SUCCESS) {
        TLOG_DEBUG(Switch, "orrinGetSwitchMode (Read Switch Mode Failed=%x)", status);
        return trace.exit(status);
    }
    // Only the two low strap bits choose the mode.
    uint32_t m = strap & 3;
    // identity1 must already be filled; on the second generation every strap value goes through
    // the table, with 3 giving unknown.
    if (isSecondGeneration(info.identity1)) {
        static const uint32_t kGen2[4] = {SWITCH_MODE_BASE, SWITCH_MODE_iSSW, SWITCH_MODE_BASE_WITH_iSSW,
                                          SWITCH_MODE_UNKNOWN};
        info.revisionOrMode = kGen2[m];
        return trace.exit(TESSEL_STATUS_SUCCESS);
    }
    // On the first generation strap 1 is iSSW and strap 0 depends on the SES endpoint-disable bit;
    // straps 2 and 3 leave the mode unknown yet still return success.
    if (m == 1) {
        info.revisionOrMode = SWITCH_MODE_iSSW;
    } else if (m == 0) {
        uint32_t ses = 0;
        status = switchRead32(device, kRegSesEpDisable, &ses);
        if (status != TESSEL_STATUS_SUCCESS) {
            TLOG_DEBUG(Switch, "orrinGetSwitchMode (Read Switch SES ep disable Failed=%x)", status);
            return trace.exit(status);
        }
        // Bit 22 set gives base mode, clear gives base with iSSW.
        info.revisionOrMode = (ses & kSesEpDisableBit) ? SWITCH_MODE_BASE : SWITCH_MODE_BASE_WITH_iSSW;
    }
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

uint32_t orrinGetLaneCount(DeviceContext* device) {
    FunctionTrace trace(Module::Switch, "orrinGetLaneCount", {{"Context", static_cast<const void*>(device)}});
    if (device == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    TesselDeviceInfo& info = device->info;
    // Uses identity1 and the low byte of identity2, so these must be stored before this runs.
    uint16_t deviceId = info.identity1;
    uint8_t revision = uint8_t(info.identity2);
    uint32_t status = TESSEL_STATUS_FAILED;
    // Stations are read at ports 0, 16, ..., 80; a failed read moves on, and its status becomes
    // the result if no later station settles it.
    for (uint32_t station = 0; station < 6; ++station) {
        uint32_t value = 0;
        status = orrinPortRegisterRead(device, 16 * station, kPortRegProductCode, &value);
        if (status != TESSEL_STATUS_SUCCESS)
            continue;
        // The product code is the upper 16 bits of the register.
        uint32_t code = value >> 16;
        uint32_t lanes = 0;
        if (!isSecondGeneration(deviceId)) {
            bool ok = laneCountGen1(code, &lanes);
            // The count is stored even for an unknown code, so after all stations fail the record
            // may hold the table's default.
            tesselSetLaneCount(info, lanes);
            if (ok)
                return trace.exit(TESSEL_STATUS_SUCCESS);
            status = TESSEL_STATUS_FAILED;
        } else if (revision == 0xA0 && deviceId == 0xC030) {
            bool ok = laneCountGen2A0(code, &lanes);
            tesselSetLaneCount(info, lanes);
            if (ok)
                return trace.exit(TESSEL_STATUS_SUCCESS);
            status = TESSEL_STATUS_FAILED;
        } else if (revision == 0xB0 || deviceId == 0xC034) {
            tesselSetLaneCount(info, hexDigitsAsDecimal(code));
            return trace.exit(TESSEL_STATUS_SUCCESS);
        } else {
            return trace.exit(TESSEL_STATUS_SUCCESS); // other revisions: the lane count is not set
        }
    }
    // Reached only when no station settled it: the last read failure, or 1 when the last readable
    // code was unrecognized.
    return trace.exit(status);
}

uint32_t orriniRegisterBasedQualifSwitch(DeviceContext* device) {
    FunctionTrace trace(Module::Switch, "orriniRegisterBasedQualifSwitch",
                        {{"Context", static_cast<const void*>(device)}});
    if (device == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    TLOG_DEBUG(Switch, "Qualify Orrin Switch with Handle type = %x", device->handleType);
    uint32_t chipId = 0, revision = 0;
    // Both identification reads go through switchRead32, whatever the handle type.
    uint32_t status = switchRead32(device, kRegChipId, &chipId);
    if (status != TESSEL_STATUS_SUCCESS) {
        TLOG_DEBUG(Switch, "orriniRegisterBasedQualifSwitch (DevId Read Failed=%x)", status);
        return trace.exit(status);
    }
    status = switchRead32(device, kRegRevision, &revision);
    if (status != TESSEL_STATUS_SUCCESS) {
        TLOG_DEBUG(Switch, "orriniRegisterBasedQualifSwitch (Revision Failed=%x)", status);
        return trace.exit(status);
    }
    TLOG_DEBUG(Switch, "Orrin component signatures ChipId=%x, RevisonId=%x", chipId, revision);
    // The low 16 bits are the vendor and the high 16 bits the device id; any other vendor, or a
    // device id whose high byte is not 0xC0, fails before the context is changed.
    uint16_t vendor = uint16_t(chipId);
    uint16_t deviceId = uint16_t(chipId >> 16);
    if (vendor != 0x1000 || (deviceId >> 8) != 0xC0) {
        TLOG_DEBUG(Switch, "orriniRegisterBasedQualifSwitch (Assign Product=%x)", chipId);
        return trace.exit(TESSEL_STATUS_FAILED);
    }
    // Identity fields are written before the mode and lane-count calls because those calls read
    // identity1 and identity2.
    TesselDeviceInfo& info = device->info;
    info.identity4 = vendor;
    info.identity1 = deviceId;
    info.identity3 = deviceId;
    info.identity2 = uint16_t(revision);
    device->deviceClass = TESSEL_DEVICE_CLASS_SWITCH;
    info.deviceClass = TESSEL_DEVICE_CLASS_SWITCH;
    // Results of these two calls are discarded; the switch stays qualified with whatever mode and
    // lane count they left.
    orrinGetSwitchMode(device);
    orrinGetLaneCount(device);
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

} // namespace pcie

} // namespace tessel
