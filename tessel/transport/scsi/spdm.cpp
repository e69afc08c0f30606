// SPDM certificate slots of a switch reached through SCSI: each exchange is
// one vendor command on the vendor command buffer 0xE9 (slot in CDB byte 3,
// slot group in byte 4, the sub-command in byte 5, the length in bytes 6-8;
// the CDB is laid out with the other buffer CDBs, in protocol.cpp).
#include "tessel/base/device.h"
#include "tessel/base/trace.h"
#include "tessel/bytes.h"
#include "tessel/transport/scsi/scsi.h"

#include <cstring>
#include <vector>

namespace tessel::scsi {

bool spdmFindEntry(const uint8_t record[TESSEL_SPDM_INFO_SIZE], uint8_t group, uint8_t slot,
                   SpdmSlotEntry* out) {
    // The count in byte 1 is capped at TESSEL_SPDM_MAX_SLOT_ENTRIES, so a larger value from the
    // device cannot make the loop read past the fixed-size record.
    unsigned count = record[1] < TESSEL_SPDM_MAX_SLOT_ENTRIES ? record[1] : TESSEL_SPDM_MAX_SLOT_ENTRIES;
    for (unsigned i = 0; i < count; ++i) {
        // Entry i starts at byte 16 + 8*i; for i = 2 that is byte 32. Byte 0 holds the flags,
        // bytes 4 and 5 the group and slot, and bytes 6-7 the little-endian chain length.
        const uint8_t* e = record + kSpdmEntryOffset + kSpdmEntrySize * i;
        // The first entry that matches both group and slot wins, so any later duplicate is never
        // seen.
        if (e[4] == group && e[5] == slot) {
            out->flags = e[0];
            out->group = e[4];
            out->slot = e[5];
            out->chainLength = bytes::le16(e + 6);
            return true;
        }
    }
    return false;
}

} // namespace tessel::scsi

namespace tessel {

using namespace scsi;

uint32_t orrinSwitchGetSpdmInfo(DeviceContext* device, uint8_t* record) {
    FunctionTrace trace(Module::Switch, "orrinSwitchGetSpdmInfo");
    if (device == nullptr || record == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    // Zeroing the record first means that bytes the device does not transfer read as zero. This
    // matters to spdmFindEntry, which trusts the count in byte 1.
    memset(record, 0, TESSEL_SPDM_INFO_SIZE);
    uint8_t cdb[10];
    // The info query names no slot or group: both are 0, and only the sub-command and the length
    // select what comes back.
    cdbSpdm(cdb, false, 0, 0, kSpdmInfo, TESSEL_SPDM_INFO_SIZE);
    return trace.exit(scsiBufferCommand(device, cdb, false, record, TESSEL_SPDM_INFO_SIZE));
}

uint32_t orrinSwitchExportSpdmCert(DeviceContext* device, uint8_t slot, uint8_t group, uint8_t* csr) {
    FunctionTrace trace(Module::Switch, "orrinSwitchExportSpdmCert",
                        {{"Slot", uint32_t(slot)}, {"SlotGroup", uint32_t(group)}});
    if (device == nullptr || csr == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    // The CSR buffer is zeroed for its whole fixed size, so bytes the device does not send read as
    // zero.
    memset(csr, 0, TESSEL_SPDM_CSR_SIZE);
    uint8_t cdb[10];
    cdbSpdm(cdb, false, slot, group, kSpdmExportCsr, TESSEL_SPDM_CSR_SIZE);
    return trace.exit(scsiBufferCommand(device, cdb, false, csr, TESSEL_SPDM_CSR_SIZE));
}

uint32_t orrinSwitchImportSpdmCert(DeviceContext* device, uint8_t slot, uint8_t group, const uint8_t* chain,
                                   uint32_t length) {
    FunctionTrace trace(Module::Switch, "orrinSwitchImportSpdmCert",
                        {{"Slot", uint32_t(slot)}, {"SlotGroup", uint32_t(group)}, {"Length", length}});
    if (device == nullptr || (chain == nullptr && length != 0))
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    // An empty chain is rejected with TESSEL_STATUS_FAILED after the parameter check, so a null
    // chain with length 0 gets FAILED rather than INVALID_PARAMETER.
    if (length == 0)
        return trace.exit(TESSEL_STATUS_FAILED);
    if (length > TESSEL_SPDM_CHAIN_MAX)
        return trace.exit(TESSEL_STATUS_FILE_TOO_LARGE);
    // The chain is copied because scsiBufferCommand takes a writable data pointer and the caller's
    // chain is const.
    std::vector<uint8_t> data(chain, chain + length);
    uint8_t cdb[10];
    cdbSpdm(cdb, true, slot, group, kSpdmImportChain, length);
    cdb[6] = 0; // the import length is the 16 bits of bytes 7-8
    return trace.exit(scsiBufferCommand(device, cdb, true, data.data(), length));
}

uint32_t orrinSwitchReadSpdmCert(DeviceContext* device, uint8_t slot, uint8_t group, uint8_t* chain,
                                 uint32_t* length) {
    FunctionTrace trace(Module::Switch, "orrinSwitchReadSpdmCert",
                        {{"Slot", uint32_t(slot)}, {"SlotGroup", uint32_t(group)}});
    if (device == nullptr || chain == nullptr || length == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    *length = 0;
    uint8_t record[TESSEL_SPDM_INFO_SIZE];
    // The chain's true length comes only from the slot entry of the info record, so the info
    // record is read before the chain.
    uint32_t status = orrinSwitchGetSpdmInfo(device, record);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    SpdmSlotEntry entry;
    if (!spdmFindEntry(record, group, slot, &entry)) {
        TLOG_DEBUG(Switch, "orrinSwitchReadSpdmCert (no slot entry for SlotGroup=%x, Slot=%x)", group, slot);
        return trace.exit(TESSEL_STATUS_FAILED);
    }
    // The chain length is the device's; the chain buffer holds 4096 bytes.
    if (entry.chainLength > TESSEL_SPDM_CHAIN_MAX) {
        TLOG_DEBUG(Switch, "orrinSwitchReadSpdmCert (chain length %x above the buffer)", entry.chainLength);
        return trace.exit(TESSEL_STATUS_FAILED);
    }
    // The whole 4096-byte buffer is zeroed and then read at its full size. Only the first
    // entry.chainLength bytes are reported as the chain; the rest are whatever the device sent or
    // zero.
    memset(chain, 0, TESSEL_SPDM_CHAIN_MAX);
    uint8_t cdb[10];
    cdbSpdm(cdb, false, slot, group, kSpdmReadChain, TESSEL_SPDM_CHAIN_MAX);
    status = scsiBufferCommand(device, cdb, false, chain, TESSEL_SPDM_CHAIN_MAX);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    *length = entry.chainLength;
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

uint32_t orrinSwitchSPDMSlotMgmt(DeviceContext* device, uint8_t slot, uint8_t group) {
    FunctionTrace trace(Module::Switch, "orrinSwitchSPDMSlotMgmt",
                        {{"Slot", uint32_t(slot)}, {"SlotGroup", uint32_t(group)}});
    if (device == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    uint8_t value[4];
    // The invalidate command carries one 4-byte little-endian word with the value 1 as its data.
    bytes::putLe32(value, 1);
    uint8_t cdb[10];
    cdbSpdm(cdb, true, slot, group, kSpdmInvalidate, sizeof value);
    return trace.exit(scsiBufferCommand(device, cdb, true, value, sizeof value));
}

} // namespace tessel

using namespace tessel;

namespace {

// A switch reached through SCSI.
uint32_t spdmDevice(const uint32_t* handle, DeviceContext** out) {
    // dispatchDevice first limits the handle to the switch classes. The check that follows then
    // also requires a SCSI handle type; a switch reached any other way gets
    // TESSEL_STATUS_NOT_AVAILABLE.
    uint32_t status = dispatchDevice(handle, kClassesSwitch, out);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    return isScsiHandleType((*out)->handleType) ? TESSEL_STATUS_SUCCESS : TESSEL_STATUS_NOT_AVAILABLE;
}

} // namespace

// The exported SPDM operations each resolve the handle through spdmDevice and return its status
// unchanged on failure. Otherwise they pass their arguments straight to the matching internal
// routine.
TesselStatus TesselSwitchSpdmGetInfo(const uint32_t* handle, uint8_t record[TESSEL_SPDM_INFO_SIZE]) {
    DeviceContext* d = nullptr;
    uint32_t status = spdmDevice(handle, &d);
    return status != TESSEL_STATUS_SUCCESS ? status : orrinSwitchGetSpdmInfo(d, record);
}

TesselStatus TesselSwitchSpdmExportCsr(const uint32_t* handle, uint8_t slot, uint8_t group,
                                       uint8_t csr[TESSEL_SPDM_CSR_SIZE]) {
    DeviceContext* d = nullptr;
    uint32_t status = spdmDevice(handle, &d);
    return status != TESSEL_STATUS_SUCCESS ? status : orrinSwitchExportSpdmCert(d, slot, group, csr);
}

TesselStatus TesselSwitchSpdmImportChain(const uint32_t* handle, uint8_t slot, uint8_t group,
                                         const uint8_t* chain, uint32_t length) {
    DeviceContext* d = nullptr;
    uint32_t status = spdmDevice(handle, &d);
    return status != TESSEL_STATUS_SUCCESS ? status
                                           : orrinSwitchImportSpdmCert(d, slot, group, chain, length);
}

TesselStatus TesselSwitchSpdmReadChain(const uint32_t* handle, uint8_t slot, uint8_t group,
                                       uint8_t chain[TESSEL_SPDM_CHAIN_MAX], uint32_t* length) {
    DeviceContext* d = nullptr;
    uint32_t status = spdmDevice(handle, &d);
    return status != TESSEL_STATUS_SUCCESS ? status : orrinSwitchReadSpdmCert(d, slot, group, chain, length);
}

TesselStatus TesselSwitchSpdmInvalidateSlot(const uint32_t* handle, uint8_t slot, uint8_t group) {
    DeviceContext* d = nullptr;
    uint32_t status = spdmDevice(handle, &d);
    return status != TESSEL_STATUS_SUCCESS ? status : orrinSwitchSPDMSlotMgmt(d, slot, group);
}
