// The SCSI generic transport: one node opened per command, its commands run
// under the shared runner and judge (command.cpp), and the device's memory
// through buffer 0xC2.
#include "tessel/base/trace.h"
#include "tessel/bytes.h"
#include "tessel/transport/scsi/adapter.h"
#include "tessel/transport/scsi/scsi.h"

#include <cstdio>
#include <cstring>

namespace tessel::scsi {

namespace {

// Runs SCSI commands on a generic node, parses adapter slot text and dispatches pass-through
// requests. Each execute opens the node afresh and checks, by SCSI address and peripheral type,
// that it is still the enclosure-services target seen at discovery. It then runs the command
// through runCommand with the node's io as the exchange, and closes the node. Memory reads and
// writes of width 4 are built on execute with 10-byte CDBs. bsdiPerformScsiPassthrough validates a
// request, routes it by handle type and fails on any nonzero SCSI status.
bool sameScsiId(const platform::ScsiId& a, const platform::ScsiId& b) {
    return a.hostNumber == b.hostNumber && a.channel == b.channel && a.scsiId == b.scsiId && a.lun == b.lun;
}

// Parses a hexadecimal field of at most `maxDigits` digits ending at `end`.
bool hexField(const char*& p, char end, unsigned maxDigits, uint32_t* out) {
    uint32_t v = 0;
    unsigned digits = 0;
    for (; *p != end; ++p) {
        char c = *p;
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = unsigned(c - 'A' + 10);
        else
            return false;
        // The count is checked before v grows, so at most 8 digits ever reach a uint32_t and it
        // cannot overflow; a ninth digit rejects the field.
        if (++digits > maxDigits)
            return false;
        v = v * 16 + d;
    }
    // An empty field, as in "0000::00.0", fails here.
    if (digits == 0)
        return false;
    // Steps past the separator so the next field starts on its first digit; with a '\0' end, p
    // stays on the terminator.
    if (end != '\0')
        ++p;
    *out = v;
    return true;
}

} // namespace

bool parseAdapterSlot(const char* text, platform::PciAddress* out) {
    if (text == nullptr)
        return false;
    const char* p = text;
    uint32_t domain = 0, bus = 0, device = 0, function = 0;
    // Example: "0000:3a:1f.7" gives domain 0, bus 0x3a, device 0x1F, function 7. The function
    // field allows one digit and must end the text, so trailing characters fail.
    if (!hexField(p, ':', 8, &domain) || !hexField(p, ':', 2, &bus) || !hexField(p, '.', 2, &device) ||
        !hexField(p, '\0', 1, &function))
        return false;
    // Device fits five bits and function three, so 0x20 or 8 are refused; bus cannot exceed 0xFF
    // after two digits, so the uint16_t casts below never truncate.
    if (device > 0x1F || function > 7)
        return false;
    out->segment = domain;
    out->bus = uint16_t(bus);
    out->device = uint16_t(device);
    out->function = uint16_t(function);
    return true;
}

uint32_t SgTransport::execute(const uint8_t* cdb, uint8_t cdbLength, bool toDevice, uint8_t* data,
                              uint32_t length) {
    platform::Platform* p = platform::current();
    if (p == nullptr)
        return TESSEL_STATUS_FAILED;
    std::unique_ptr<platform::ScsiGenericNode> handle;
    // A nonzero return and a success that yields no handle are both treated as failure.
    if (p->scsiGeneric().open(node, &handle) != 0 || !handle) {
        TLOG_DEBUG(Scsi, "Unable to open the SCSI generic node sg%u", node);
        return TESSEL_STATUS_FAILED;
    }
    platform::ScsiId now;
    // The node number alone could now name another device, so host, channel, id and lun must all
    // match the recorded id.
    if (handle->scsiId(&now) != 0 || now.peripheralType != kEnclosureServices || !sameScsiId(now, id)) {
        TLOG_DEBUG(Scsi, "sg%u is no longer the enclosure-services target found at discovery", node);
        return TESSEL_STATUS_FAILED;
    }
    const auto exchange = [&handle](platform::SgCommand& c) { return handle->io(c); };
    char who[16];
    // "sg" plus at most ten decimal digits and the terminator fit the 16 bytes.
    snprintf(who, sizeof who, "sg%u", node);
    uint32_t result = runCommand(exchange, cdb, cdbLength, toDevice, data, length, kSgTimeoutMs, who);
    handle.reset();
    return result;
}

uint32_t SgTransport::memoryRead(uint32_t address, uint8_t* buffer, uint32_t size, unsigned width) {
    // Only 32-bit access goes through the buffer path; other widths report NOT_AVAILABLE rather
    // than FAILED.
    if (width != 4)
        return TESSEL_STATUS_NOT_AVAILABLE;
    return memoryReadByBuffer([this](const uint8_t* cdb, bool write, uint8_t* data,
                                     uint32_t length) { return execute(cdb, 10, write, data, length); },
                              address, buffer, size);
}

uint32_t SgTransport::memoryWrite(uint32_t address, const uint8_t* buffer, uint32_t size, unsigned width) {
    if (width != 4)
        return TESSEL_STATUS_NOT_AVAILABLE;
    return memoryWriteByBuffer([this](const uint8_t* cdb, bool write, uint8_t* data,
                                      uint32_t length) { return execute(cdb, 10, write, data, length); },
                               address, buffer, size);
}

} // namespace tessel::scsi

namespace tessel {

using scsi::SgTransport;

uint32_t bsdiPerformScsiPassthrough(DeviceContext* device, ScsiRequest* request) {
    FunctionTrace trace(
        Module::Scsi, "bsdiPerformScsiPassthrough",
        {{"Device", static_cast<const void*>(device)}, {"Request", static_cast<const void*>(request)}});
    if (device == nullptr || request == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    switch (device->handleType) {
    case TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC: {
        SgTransport* t = device->transportAs<SgTransport>();
        if (t == nullptr)
            return trace.exit(TESSEL_STATUS_FAILED);
        uint8_t length = request->cdbLength;
        // A CDB must have between 1 and 16 bytes.
        if (length == 0 || length > 16)
            return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
        // A zero dataLength may come with a null data pointer; a nonzero one may not.
        if (request->dataLength != 0 && request->data == nullptr)
            return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
        uint32_t status = t->execute(request->cdb, length, request->direction == TESSEL_SCSI_DIRECTION_WRITE,
                                     request->data, request->dataLength);
        // A nonzero scsiStatus left in the request fails the call even when the transport reported
        // success.
        if (status != TESSEL_STATUS_SUCCESS || request->scsiStatus != 0)
            return trace.exit(TESSEL_STATUS_FAILED);
        return trace.exit(TESSEL_STATUS_SUCCESS);
    }
    case TESSEL_HANDLE_TYPE_SCSI_ON_HBA_INTERFACE:
    case TESSEL_HANDLE_TYPE_SCSI_ON_RAID_INTERFACE: {
        // Through the host adapter the expander sits behind.
        uint32_t status = scsi::adapterScsiPassthrough(device, request);
        if (status != TESSEL_STATUS_SUCCESS || request->scsiStatus != 0)
            return trace.exit(TESSEL_STATUS_FAILED);
        return trace.exit(TESSEL_STATUS_SUCCESS);
    }
    default:
        // An unrecognised handle type is logged as unsupported but returns FAILED.
        TLOG_DEBUG(Scsi, "**TESSEL_STATUS_UNSUPPORTED**");
        return trace.exit(TESSEL_STATUS_FAILED);
    }
}

} // namespace tessel
