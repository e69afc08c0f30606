// Raw BAR access through the helper driver's mappings.
#include "tessel/transport/pcie/bar_access.h"

#include "tessel/base/trace.h"
#include "tessel/transport/pcie/pcie.h"

using namespace tessel;
using namespace tessel::pcie;

namespace {

// Finds the mapping to use: the handle's BAR0 or a fresh enumeration of the
// function kept in `scratch` for the duration of the access.
uint32_t pcidiBarMapping(const uint32_t* handle, const TesselPciAddress* function, uint32_t barIndex,
                         BarSet& scratch, platform::MmioRegion** out) {
    // Nothing is checked or touched until both the platform and the library state exist, so a call
    // before initialization fails without reading any pointer argument.
    platform::Platform* p = platform::current();
    if (p == nullptr || libraryState() == nullptr)
        return TESSEL_STATUS_NOT_INITIALIZED;
    if (function == nullptr || out == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    // The helper driver is opened on first use; a nonzero result from open ends the access before
    // any handle or BAR is looked at.
    if (!p->pciHelper().isOpen() && p->pciHelper().open() != 0) {
        TLOG_DEBUG(Switch, "Plinth driver is not loaded. Please load the drver and rerun the application");
        TLOG_DEBUG(Switch, "Plinth driver is not loaded. Please load the drver and rerun the command");
        return TESSEL_STATUS_PLINTH_NOT_LOADED;
    }
    *out = nullptr;
    // A null handle pointer or a zero handle skips resolution and the access uses the function
    // address alone.
    if (handle != nullptr && *handle != 0) {
        DeviceContext* d = nullptr;
        // A handle that does not resolve fails the whole access with the resolver's status, even
        // though the function address alone could have served.
        uint32_t status = resolveHandle(handle, &d);
        if (status != TESSEL_STATUS_SUCCESS)
            return status;
        // Only BAR 0 can reuse the transport's mapping; any other index, a transport that is not a
        // PciSwitchTransport, or a missing BAR0 mapping falls through to enumeration.
        if (barIndex == 0) {
            if (auto* t = d->transportAs<PciSwitchTransport>(); t != nullptr && t->bar0() != nullptr) {
                *out = t->bar0();
                return TESSEL_STATUS_SUCCESS;
            }
        }
    }
    // Valid indexes are 0 to 5; the check comes after the handle path, which accepts index 0 only.
    if (barIndex >= kBarCount) {
        TLOG_DEBUG(Switch, "Invalid BAR Index value.");
        TLOG_DEBUG(Switch, "BAR initialization failed");
        return TESSEL_STATUS_FAILED;
    }
    PciAddress a;
    a.segment = function->segment;
    a.bus = function->bus;
    a.device = function->device;
    a.function = function->function;
    // With stopAt64 false, a 64-bit BAR below barIndex has its high half skipped instead of ending
    // the enumeration.
    if (pcisEnumerateAndMapBars(a, barIndex, false, &scratch) != TESSEL_STATUS_SUCCESS) {
        TLOG_DEBUG(Switch, "BAR initialization failed");
        return TESSEL_STATUS_FAILED;
    }
    *out = scratch.bars[barIndex].mapped.get();
    // The region just stored is owned by scratch, so the pointer is valid only while the caller's
    // BarSet lives, and it is null when that BAR was not mapped.
    return TESSEL_STATUS_SUCCESS;
}

} // namespace

TesselStatus TesselPciBarRead(const uint32_t* handle, const TesselPciAddress* function, uint32_t barIndex,
                              uint32_t offset, uint32_t* value) {
    FunctionTrace trace(Module::Switch, "TesselPciBarRead", {{"BarIndex", barIndex}, {"Offset", offset}});
    // A null output pointer is rejected before the driver is opened or any BAR is enumerated.
    if (value == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    BarSet scratch;
    platform::MmioRegion* m = nullptr;
    uint32_t status = pcidiBarMapping(handle, function, barIndex, scratch, &m);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    if (m == nullptr) {
        TLOG_DEBUG(Switch, "[PCIDiag] Internal Error. Mapped Address is NULL. Adress %08x", offset);
        return trace.exit(TESSEL_STATUS_FAILED);
    }
    // The dword rounded down from offset must fit: in a 0x1000-byte mapping, offset 0xFFE reads at
    // 0xFFC while 0x1000 is rejected.
    if (!inMapping(m, offset))
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    // sync comes before the read here and after the write in TesselPciBarWrite; offset 0x13 reads
    // the dword at 0x10.
    m->sync();
    *value = m->read32(offset & ~3u);
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

TesselStatus TesselPciBarWrite(const uint32_t* handle, const TesselPciAddress* function, uint32_t barIndex,
                               uint32_t offset, uint32_t value) {
    FunctionTrace trace(Module::Switch, "TesselPciBarWrite",
                        {{"BarIndex", barIndex}, {"Offset", offset}, {"Value", value}});
    BarSet scratch;
    platform::MmioRegion* m = nullptr;
    uint32_t status = pcidiBarMapping(handle, function, barIndex, scratch, &m);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    if (m == nullptr) {
        TLOG_DEBUG(Switch, "[PCIDiag] Internal Error. Mapped Address is NULL. MW32 %08x = %08x", offset,
                   value);
        return trace.exit(TESSEL_STATUS_FAILED);
    }
    if (!inMapping(m, offset))
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    // The write also goes to the rounded-down dword, so offset 0x13 writes at 0x10.
    m->write32(offset & ~3u, value);
    m->sync();
    return trace.exit(TESSEL_STATUS_SUCCESS);
}
