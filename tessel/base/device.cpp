// The device table, handle resolution, the dispatch rule and the exported
// table operations.
#include "tessel/base/device.h"

#include "tessel/base/trace.h"

#include <cstring>
#include <new>

namespace tessel {

namespace {
// Set by setControllerClose. When it is null, clearDeviceTable releases controller contexts
// without any close call, and their transports are not closed either.
ControllerCloseFn g_controllerClose = nullptr;

// Switches match on all four PCI location fields; every other class matches on host domain,
// identity words 3 and 4, and host function.
bool sameHostAdapter(const TesselDeviceInfo& a, const TesselDeviceInfo& b) {
    // Expanders keep the host adapter location in identity words 3/4, the
    // host function and domain; switches in the PCI location fields.
    if (a.deviceClass == TESSEL_DEVICE_CLASS_SWITCH)
        return a.pciSegment == b.pciSegment && a.pciBus == b.pciBus && a.pciDevice == b.pciDevice &&
               a.pciFunction == b.pciFunction;
    return a.hostPciDomain == b.hostPciDomain && a.identity3 == b.identity3 && a.identity4 == b.identity4 &&
           a.hostPciFunction == b.hostPciFunction;
}
} // namespace

void setControllerClose(ControllerCloseFn fn) {
    g_controllerClose = fn;
}

// Duplicates are looked for only among SCSI handle types. A duplicate needs the same class, the
// same SAS address for expanders and switches, and the same host adapter. The first match ends the
// search.
uint32_t addDevice(std::unique_ptr<DeviceContext>& context) {
    TesselLibraryState* state = libraryState();
    if (state == nullptr)
        return TESSEL_STATUS_NOT_INITIALIZED;
    if (!context)
        return TESSEL_STATUS_INVALID_PARAMETER;
    DeviceContext& fresh = *context;

    if (isScsiHandleType(fresh.handleType)) {
        for (auto& existing : state->devices) {
            if (!existing || !isScsiHandleType(existing->handleType))
                continue;
            if (existing->deviceClass != fresh.deviceClass)
                continue;
            if ((fresh.deviceClass == TESSEL_DEVICE_CLASS_EXPANDER ||
                 fresh.deviceClass == TESSEL_DEVICE_CLASS_SWITCH) &&
                (existing->info.sasAddressLow != fresh.info.sasAddressLow ||
                 existing->info.sasAddressHigh != fresh.info.sasAddressHigh))
                continue;
            if (!sameHostAdapter(existing->info, fresh.info))
                continue;
            // The same device. Prefer the path that could read the firmware version.
            if (existing->info.stateByte2 != 0 && fresh.info.stateByte2 == 0) {
                existing->handleType = fresh.handleType;
                existing->info.handleType = fresh.info.handleType;
                // The path given up is closed as the table would close it at clear time.
                if (existing->transport)
                    existing->transport->close();
                existing->transport = std::move(fresh.transport);
                existing->info.firmwareVersion = fresh.info.firmwareVersion;
                existing->info.stateByte2 = 0;
            }
            return TESSEL_STATUS_NOT_QUALIFIED;
        }
    }

    try {
        // Reserving first means a failed allocation returns NO_MEMORY with the context still owned
        // by the caller, and the push_back below cannot throw.
        state->devices.reserve(state->devices.size() + 1);
    } catch (const std::bad_alloc&) {
        return TESSEL_STATUS_NO_MEMORY;
    }
    // Handles are 1-based. With 3 devices the new one gets handle 4 and lands at index 3, which
    // resolveHandle maps back as devices[4 - 1].
    fresh.info.handle = state->deviceCount + 1;
    state->devices.push_back(std::move(context));
    state->deviceCount += 1;
    return TESSEL_STATUS_SUCCESS;
}

uint32_t resolveHandle(const uint32_t* handle, DeviceContext** out) {
    TesselLibraryState* state = libraryState();
    if (state == nullptr)
        return TESSEL_STATUS_NOT_INITIALIZED;
    if (handle == nullptr || out == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    uint32_t h = *handle;
    // Handle 0, a handle past the count or the table size, and an emptied slot are all refused.
    if (h == 0 || h > state->deviceCount || h > state->devices.size() || !state->devices[h - 1])
        return TESSEL_STATUS_INVALID_HANDLE;
    *out = state->devices[h - 1].get();
    return TESSEL_STATUS_SUCCESS;
}

// Without state there is nothing to close, so the call still reports success.
uint32_t clearDeviceTable() {
    TesselLibraryState* state = libraryState();
    if (state == nullptr)
        return TESSEL_STATUS_SUCCESS;
    for (auto& ctx : state->devices) {
        if (!ctx)
            continue;
        if (ctx->deviceClass == TESSEL_DEVICE_CLASS_CONTROLLER) {
            if (g_controllerClose != nullptr)
                g_controllerClose(*ctx);
        } else if (ctx->transport) {
            ctx->transport->close();
        }
        ctx.reset();
    }
    state->devices.clear();
    state->devices.shrink_to_fit();
    state->serialPortName.clear();
    // Resetting the count makes handles start again at 1 after the next discovery.
    state->deviceCount = 0;
    return TESSEL_STATUS_SUCCESS;
}

uint32_t dispatchDevice(const uint32_t* handle, uint32_t allowed, DeviceContext** out,
                        uint32_t wrongClassStatus) {
    DeviceContext* ctx = nullptr;
    uint32_t status = resolveHandle(handle, &ctx);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    uint32_t cls = ctx->deviceClass;
    // The class below 32 check keeps classBit from shifting 1u by 32 or more. For example, class
    // 40 fails the check and yields wrongClassStatus.
    bool fits = cls < 32 && (allowed & classBit(cls)) != 0;
    if (!fits)
        return wrongClassStatus;
    *out = ctx;
    return TESSEL_STATUS_SUCCESS;
}

} // namespace tessel

using namespace tessel;

TesselStatus TesselGetDeviceCount(uint32_t* count) {
    FunctionTrace trace(Module::Others, "TesselGetDeviceCount", {{"Count", static_cast<const void*>(count)}});
    TesselLibraryState* state = libraryState();
    if (state == nullptr)
        return trace.exit(TESSEL_STATUS_NOT_INITIALIZED);
    if (count == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    // With an empty table the caller gets FAILED and *count is left unchanged.
    if (state->deviceCount == 0)
        return trace.exit(TESSEL_STATUS_FAILED);
    *count = state->deviceCount;
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

TesselStatus TesselGetDeviceInfo(uint32_t index, uint32_t recordSize, TesselDeviceInfo* record) {
    FunctionTrace trace(
        Module::Others, "TesselGetDeviceInfo",
        {{"Index", index}, {"Size", recordSize}, {"Record", static_cast<const void*>(record)}});
    TesselLibraryState* state = libraryState();
    if (state == nullptr)
        return trace.exit(TESSEL_STATUS_NOT_INITIALIZED);
    // The checks run in this order, so a wrong size is reported before a bad index or a null
    // record. The index is 0-based, unlike handles.
    if (recordSize != sizeof(TesselDeviceInfo))
        return trace.exit(TESSEL_STATUS_INVALID_SIZE);
    if (index >= state->deviceCount)
        return trace.exit(TESSEL_STATUS_INVALID_INDEX);
    if (record == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    if (index >= state->devices.size() || !state->devices[index])
        return trace.exit(TESSEL_STATUS_INVALID_HANDLE);
    *record = state->devices[index]->info;
    return trace.exit(TESSEL_STATUS_SUCCESS);
}
