// Diagnostic buffer of the host adapter that reaches a switch (handle type
// 0x101003): the six switch-class operations, carried out through the
// platform's host-adapter facility on the adapter the switch was found
// behind. The rules of registration (a size of 0 stands for the registered
// size, a different size or a size of 0 without a buffer fails, a unique id
// of 0 becomes the default) are kept here, so every adapter backend sees the
// same requests.
#include "tessel/base/device.h"
#include "tessel/base/trace.h"
#include "tessel/transport/scsi/adapter.h"

#include <cstring>

namespace tessel::scsi {

namespace {

// Result 0 becomes SUCCESS, the not-supported result NOT_AVAILABLE, and anything else FAILED.
uint32_t fromPlatform(platform::PlatformResult rc) {
    if (rc == 0)
        return TESSEL_STATUS_SUCCESS;
    return rc == platform::HostAdapter::ENOTSUP_RESULT ? TESSEL_STATUS_NOT_AVAILABLE : TESSEL_STATUS_FAILED;
}

// A unique id of 0 becomes the default id ORed with the buffer type, so buffer type 2 gives
// TESSEL_DIAG_DEFAULT_UNIQUE_ID | 2; any nonzero id passes through unchanged.
uint32_t defaultId(uint32_t id, uint8_t bufferType) {
    return id != 0 ? id : (TESSEL_DIAG_DEFAULT_UNIQUE_ID | bufferType);
}

// The adapter behind which the switch was found.
uint32_t diagAdapter(const uint32_t* handle, std::unique_ptr<platform::HostAdapter>* out) {
    // The handle must resolve to a switch-class device of the HBA handle type with an adapter
    // transport; switches reached over PCI or behind a RAID adapter get NOT_AVAILABLE.
    DeviceContext* d = nullptr;
    uint32_t status = dispatchDevice(handle, kClassesSwitch, &d);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    AdapterTransport* t = d->transportAs<AdapterTransport>();
    if (d->handleType != TESSEL_HANDLE_TYPE_SCSI_ON_HBA_INTERFACE || t == nullptr) {
        TLOG_DEBUG(Switch, "Diagnostic buffers are reached through a host adapter only (HandleType=%x)",
                   d->handleType);
        return TESSEL_STATUS_NOT_AVAILABLE;
    }
    platform::Platform* p = platform::current();
    if (p == nullptr)
        return TESSEL_STATUS_NOT_INITIALIZED;
    // The adapter is opened per operation and closed when the caller's unique_ptr goes out of
    // scope.
    platform::PlatformResult rc = p->hostAdapters().open(t->adapter, out);
    if (rc != 0 || !*out)
        return fromPlatform(rc != 0 ? rc : 1);
    return TESSEL_STATUS_SUCCESS;
}

// Passes the status through unchanged, adding a log line only when the adapter's driver lacks
// diagnostic-buffer requests.
uint32_t logged(uint32_t status, const char* what) {
    if (status == TESSEL_STATUS_NOT_AVAILABLE)
        TLOG_DEBUG(Switch, "%s: the host adapter's driver has no diagnostic-buffer requests", what);
    return status;
}

} // namespace

} // namespace tessel::scsi

using namespace tessel;
using namespace tessel::scsi;

TesselStatus TesselSwitchDiagBufferQuery(const uint32_t* handle, DiagBufferQuery* query) {
    FunctionTrace trace(Module::Switch, "TesselSwitchDiagBufferQuery");
    if (query == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    std::unique_ptr<platform::HostAdapter> a;
    uint32_t status = diagAdapter(handle, &a);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    platform::DiagBufferState s;
    status = logged(fromPlatform(a->diagQuery(query->bufferType, &s)), "query");
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    query->applicationFlags = s.flags;
    // With no unique id the buffer counts as unregistered, so the size reads as 0 while the flags
    // are still copied.
    query->totalBufferSize = s.uniqueId != 0 ? s.size : 0;
    query->uniqueId = s.uniqueId;
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

TesselStatus TesselSwitchDiagBufferRegister(const uint32_t* handle, uint8_t bufferType, uint8_t extendedType,
                                            uint32_t size, uint32_t diagFlags,
                                            const uint8_t productData[TESSEL_DIAG_PRODUCT_DATA_SIZE],
                                            uint32_t* uniqueId) {
    FunctionTrace trace(Module::Switch, "TesselSwitchDiagBufferRegister",
                        {{"BufferType", uint32_t(bufferType)}, {"Size", size}});
    if (uniqueId == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    std::unique_ptr<platform::HostAdapter> a;
    uint32_t status = diagAdapter(handle, &a);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    platform::DiagBufferState s;
    status = logged(fromPlatform(a->diagQuery(bufferType, &s)), "register");
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    // With a buffer registered, 0 takes the registered size and a different size fails, so 0x10000
    // registered and 0x8000 asked fails; with none registered, 0 fails because there is no size to
    // inherit.
    if (s.uniqueId != 0) {
        if (size == 0)
            size = s.size;
        else if (size != s.size) {
            TLOG_DEBUG(Switch, "A buffer of %x bytes is registered; %x bytes asked", s.size, size);
            return trace.exit(TESSEL_STATUS_FAILED);
        }
    } else if (size == 0) {
        TLOG_DEBUG(Switch, "No buffer is registered and no size is given");
        return trace.exit(TESSEL_STATUS_FAILED);
    }
    platform::DiagRegistration r;
    r.bufferType = bufferType;
    r.extendedType = extendedType;
    r.size = size;
    r.diagFlags = diagFlags;
    r.uniqueId = defaultId(*uniqueId, bufferType);
    // Null product data leaves the registration's product field as constructed.
    if (productData != nullptr)
        memcpy(r.productData, productData, sizeof r.productData);
    status = fromPlatform(a->diagRegister(r));
    // The id, possibly defaulted, is written back only on success.
    if (status == TESSEL_STATUS_SUCCESS)
        *uniqueId = r.uniqueId;
    return trace.exit(status);
}

TesselStatus TesselSwitchDiagBufferRead(const uint32_t* handle, uint8_t bufferType, uint32_t* size,
                                        uint8_t* destination, uint32_t* uniqueId) {
    FunctionTrace trace(Module::Switch, "TesselSwitchDiagBufferRead", {{"BufferType", uint32_t(bufferType)}});
    // Missing pointers or a zero size fail with FAILED, not INVALID_PARAMETER.
    if (size == nullptr || uniqueId == nullptr || destination == nullptr || *size == 0)
        return trace.exit(TESSEL_STATUS_FAILED);
    std::unique_ptr<platform::HostAdapter> a;
    uint32_t status = diagAdapter(handle, &a);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    *uniqueId = defaultId(*uniqueId, bufferType);
    // Reads go in pieces of at most TESSEL_DIAG_READ_PIECE, so a size of two and a half pieces
    // takes three reads, the last one half a piece; the first failure stops the loop with earlier
    // bytes already in destination.
    for (uint32_t offset = 0; offset < *size;) {
        uint32_t n = *size - offset < TESSEL_DIAG_READ_PIECE ? *size - offset : TESSEL_DIAG_READ_PIECE;
        status = fromPlatform(a->diagRead(bufferType, *uniqueId, offset, destination + offset, n));
        if (status != TESSEL_STATUS_SUCCESS) {
            TLOG_DEBUG(Switch, "Diagnostic buffer read failed at Offset=%x, Size=%x", offset, n);
            return trace.exit(logged(status, "read"));
        }
        offset += n;
    }
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

TesselStatus TesselSwitchDiagBufferRelease(const uint32_t* handle, uint8_t bufferType, uint32_t* uniqueId) {
    FunctionTrace trace(Module::Switch, "TesselSwitchDiagBufferRelease",
                        {{"BufferType", uint32_t(bufferType)}});
    if (uniqueId == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    std::unique_ptr<platform::HostAdapter> a;
    uint32_t status = diagAdapter(handle, &a);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    *uniqueId = defaultId(*uniqueId, bufferType);
    // The defaulted id is written back before the release is tried, so the caller sees it whether
    // or not the release succeeds.
    return trace.exit(logged(fromPlatform(a->diagRelease(bufferType, *uniqueId)), "release"));
}

TesselStatus TesselSwitchDiagBufferUnregister(const uint32_t* handle, uint8_t bufferType,
                                              uint32_t* uniqueId) {
    FunctionTrace trace(Module::Switch, "TesselSwitchDiagBufferUnregister",
                        {{"BufferType", uint32_t(bufferType)}});
    if (uniqueId == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    std::unique_ptr<platform::HostAdapter> a;
    uint32_t status = diagAdapter(handle, &a);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    *uniqueId = defaultId(*uniqueId, bufferType);
    // As with release, the defaulted id reaches the caller even when unregistering fails.
    return trace.exit(logged(fromPlatform(a->diagUnregister(bufferType, *uniqueId)), "unregister"));
}

TesselStatus TesselSwitchDiagBufferExtendedQuery(const uint32_t* handle, uint8_t bufferType,
                                                 DiagBufferReleaseInfo* info, uint32_t* uniqueId) {
    FunctionTrace trace(Module::Switch, "TesselSwitchDiagBufferExtendedQuery",
                        {{"BufferType", uint32_t(bufferType)}});
    if (info == nullptr || uniqueId == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    std::unique_ptr<platform::HostAdapter> a;
    uint32_t status = diagAdapter(handle, &a);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    platform::DiagReleaseState r;
    // Unlike the other operations, the extended query sends *uniqueId as given, without turning 0
    // into the default.
    status = logged(fromPlatform(a->diagExtendedQuery(bufferType, *uniqueId, &r)), "extended query");
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    // Zeroing first leaves every field except the condition, trigger type and two trigger words at
    // 0.
    memset(info, 0, sizeof *info);
    info->releaseCondition = r.releaseCondition;
    info->triggerType = r.triggerType;
    info->triggerData[0] = r.triggerData[0];
    info->triggerData[1] = r.triggerData[1];
    return trace.exit(TESSEL_STATUS_SUCCESS);
}
