// SMP pass-through for expanders behind a controller, the frame conventions
// (big-endian frame words returned as host-order words) and the expander
// qualification that uses them.
#include "tessel/base/trace.h"
#include "tessel/bytes.h"
#include "tessel/transport/scsi/adapter.h"
#include "tessel/transport/scsi/scsi.h"

#include <cstring>
#include <memory>

namespace tessel {

namespace {

// Host adapters carry SMP unless controller management installs its own driver.
SmpDriverFn g_smpDriver = scsi::adapterSmpDriver;

// Only these two handle types reach a controller's SMP driver; edmiSmpExchange refuses every other
// handle type with TESSEL_STATUS_NOT_AVAILABLE before building a request.
bool controllerHandle(uint32_t type) {
    return type == TESSEL_HANDLE_TYPE_SCSI_ON_HBA_INTERFACE ||
           type == TESSEL_HANDLE_TYPE_SCSI_ON_RAID_INTERFACE;
}

// Phys of the known expander components, 0 for an unknown one.
uint32_t tolvanPhys(uint32_t id) {
    // Maps a component id from REPORT MANUFACTURER INFORMATION to a phy count; 0 means the id is
    // not in this table, so the caller tries veskoPhys next.
    switch (id) {
    case 0x240:
        return 48;
    case 0x242:
        return 40;
    case 0x244:
        return 32;
    case 0x246:
        return 24;
    default:
        return 0;
    }
}
// Two ids share each phy count here, for example 0x231 and 0x239 both give 44; 0 means neither
// table knows the id.
uint32_t veskoPhys(uint32_t id) {
    switch (id) {
    case 0x230:
    case 0x238:
        return 48;
    case 0x231:
    case 0x239:
        return 44;
    case 0x232:
    case 0x23A:
        return 40;
    case 0x233:
    case 0x23B:
        return 36;
    case 0x235:
    case 0x23C:
        return 28;
    case 0x236:
    case 0x23D:
        return 24;
    default:
        return 0;
    }
}

} // namespace

void setSmpDriver(SmpDriverFn fn) {
    // A null argument puts back the host adapter driver, so g_smpDriver is not left null by this
    // call.
    g_smpDriver = fn != nullptr ? fn : scsi::adapterSmpDriver;
}

void smpFrameToHostWords(const uint8_t* frame, uint32_t length, uint8_t* out) {
    // Only whole words are converted; with length 10 the loop handles bytes 0-7 and leaves bytes
    // 8-9 in out as they were.
    uint32_t words = length / 4;
    for (uint32_t i = 0; i < words; ++i) {
        uint32_t w = bytes::be32(frame + 4 * i);
        memcpy(out + 4 * i, &w, 4);
    }
}

uint32_t smpCopyResponse(const SmpRequest& exchanged, uint8_t* out, uint32_t outLength) {
    // n is the smallest of the bytes returned, the caller's room and one frame. For example, 70
    // returned into a 60-byte buffer gives 60.
    uint32_t n = exchanged.responseLength;
    if (n > outLength)
        n = outLength;
    if (n > TESSEL_SMP_FRAME_SIZE)
        n = TESSEL_SMP_FRAME_SIZE;
    if (n == 0)
        return 0;
    // The raw copy comes first so that a trailing partial word still holds the frame's bytes in
    // their original order. The word pass then overwrites only the whole words.
    memcpy(out, exchanged.response, n);
    smpFrameToHostWords(exchanged.response, n, out);
    return n;
}

uint8_t smpFrameByte(const uint8_t* words, uint32_t k) {
    uint32_t w;
    // Loads the host-order word that holds frame byte k; the buffer must therefore reach the end
    // of that whole word, not just byte k.
    memcpy(&w, words + (k / 4) * 4, 4);
    // A frame word is big-endian, so frame byte k is the (3 - k%4)-th byte from the low end. For k
    // = 1 the shift is 16, giving the second frame byte of word 0.
    return uint8_t(w >> ((3 - k % 4) * 8));
}

uint32_t edmiSmpExchange(DeviceContext* device, const uint8_t* request, uint32_t requestLength,
                         uint8_t* response, uint32_t responseLength, uint32_t* returned) {
    FunctionTrace trace(Module::Expander, "edmiPerformSmpPassthrough",
                        {{"RequestLength", requestLength}, {"ResponseLength", responseLength}});
    if (device == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    if (!controllerHandle(device->handleType)) {
        TLOG_DEBUG(Expander, "edmiPerformSmpPassthrough (Unsupported Handle)");
        return trace.exit(TESSEL_STATUS_NOT_AVAILABLE);
    }
    if (requestLength > TESSEL_SMP_MAX_REQUEST) {
        TLOG_DEBUG(Expander, "edmiPerformSmpPassthrough (Invalid Request Length %x)", requestLength);
        return trace.exit(TESSEL_STATUS_FAILED);
    }
    if ((request == nullptr && requestLength != 0) || (response == nullptr && responseLength != 0))
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    if (g_smpDriver == nullptr)
        return trace.exit(TESSEL_STATUS_FAILED);
    auto exchange = std::unique_ptr<SmpRequest>(new (std::nothrow) SmpRequest());
    if (!exchange)
        return trace.exit(TESSEL_STATUS_NO_MEMORY);
    exchange->totalSize = TESSEL_SMP_REQUEST_SIZE;
    exchange->requestLength = requestLength;
    exchange->sasAddress = tesselSasAddress(device->info);
    // The response limit given to the driver is capped at one frame, because the driver fills the
    // fixed response area of the request.
    exchange->responseLength =
        uint16_t(responseLength < TESSEL_SMP_FRAME_SIZE ? responseLength : TESSEL_SMP_FRAME_SIZE);
    if (requestLength != 0)
        memcpy(exchange->request, request, requestLength);
    // The driver fills the response and responseLength in *exchange. A nonzero status is passed
    // back as it is, and nothing is copied to the caller.
    uint32_t status = g_smpDriver(*device, *exchange);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    uint32_t n = smpCopyResponse(*exchange, response, responseLength);
    if (returned != nullptr)
        *returned = n;
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

uint32_t edmiPerformSmpPassthrough(DeviceContext* device, SmpRequest* request) {
    if (device == nullptr || request == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    uint8_t response[TESSEL_SMP_FRAME_SIZE] = {};
    uint32_t returned = 0;
    // A responseLength of 0 in the caller's request means a whole frame of room, and anything
    // larger is cut to one frame. On return the field holds the bytes actually copied.
    uint32_t room = request->responseLength == 0 ? TESSEL_SMP_FRAME_SIZE : request->responseLength;
    if (room > TESSEL_SMP_FRAME_SIZE)
        room = TESSEL_SMP_FRAME_SIZE;
    uint32_t status =
        edmiSmpExchange(device, request->request, request->requestLength, response, room, &returned);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    // The copied response is in host-order words, as edmiSmpExchange left it, not the raw frame.
    if (returned != 0)
        memcpy(request->response, response, returned);
    request->responseLength = uint16_t(returned);
    return TESSEL_STATUS_SUCCESS;
}

uint32_t edmQualifyExpanderOnSmpInterface(DeviceContext* device) {
    FunctionTrace trace(Module::Expander, "edmQualifyExpanderOnSmpInterface");
    if (device == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    TesselDeviceInfo& info = device->info;
    // REPORT MANUFACTURER INFORMATION.
    uint8_t request[4] = {0x40, 0x01, 0x00, 0x00};
    uint8_t rmi[60] = {};
    uint32_t status = edmiSmpExchange(device, request, 4, rmi, sizeof rmi);
    uint8_t function = smpFrameByte(rmi, 1), result = smpFrameByte(rmi, 2);
    // A function byte of 0 in the response, or a nonzero function result, means no valid reply
    // came back. The same check applies when the exchange itself failed.
    if (status != TESSEL_STATUS_SUCCESS || function == 0 || result != 0) {
        TLOG_DEBUG(Expander, "edmQualifyExpanderOnSmpInterface (SMP Function Failed=%x, Result=%x)", function,
                   result);
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    }
    // The component id is read big-endian from frame bytes 48-49, and the revision comes from byte
    // 50.
    uint32_t component = uint32_t(smpFrameByte(rmi, 48)) << 8 | smpFrameByte(rmi, 49);
    uint32_t revision = smpFrameByte(rmi, 50);
    uint32_t phys = tolvanPhys(component);
    if (phys == 0)
        phys = veskoPhys(component);
    // A component missing from both phy tables still qualifies. It only gets stateByte1 = 0 and,
    // further down, no firmware version query.
    bool identified = phys != 0;
    info.stateByte1 = identified ? 1 : 0;
    info.componentId = component;
    info.revisionOrMode = revision;
    // The expander class is set before REPORT GENERAL is sent, so a failure there returns
    // NOT_QUALIFIED with the class already recorded.
    device->deviceClass = TESSEL_DEVICE_CLASS_EXPANDER;
    info.deviceClass = TESSEL_DEVICE_CLASS_EXPANDER;
    // REPORT GENERAL: a failed exchange or function result fails qualification.
    request[1] = 0x00;
    uint8_t general[72] = {};
    status = edmiSmpExchange(device, request, 4, general, sizeof general);
    result = smpFrameByte(general, 2);
    if (status != TESSEL_STATUS_SUCCESS || result != 0) {
        TLOG_DEBUG(Expander, "edmQualifyExpanderOnSmpInterface (SMP Report Function Failed=%x, Result=%x)",
                   status, result);
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    }
    uint32_t generalPhys = smpFrameByte(general, 9);
    info.identity1 = uint16_t(generalPhys);
    info.identity2 = 0;
    if (identified) {
        uint32_t version = 0;
        // A failed version read does not fail qualification: stateByte2 is set to 1 instead and
        // firmwareVersion keeps its previous value.
        if (bsdiGetCurrentFirmwareVersion(device, &version) == TESSEL_STATUS_SUCCESS)
            info.firmwareVersion = version;
        else
            info.stateByte2 = 1;
    }
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

} // namespace tessel
