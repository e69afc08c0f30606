// Expanders behind host adapters: discovery through the platform's adapters,
// SCSI commands carried by the adapter (under the shared runner and judge of
// command.cpp) and SMP exchanges.
#include "tessel/transport/scsi/adapter.h"

#include "tessel/base/trace.h"
#include "tessel/bytes.h"
#include "tessel/transport/scsi/scsi.h"

#include <cstring>
#include <vector>

namespace tessel::scsi {

namespace {

constexpr uint32_t kAdapterTimeoutMs = 180000; // the controller transports' default (180 s)

// Only Raid maps to the RAID handle type; every other adapter kind is treated as an HBA.
uint32_t handleTypeOf(platform::HostAdapterKind kind) {
    return kind == platform::HostAdapterKind::Raid ? TESSEL_HANDLE_TYPE_SCSI_ON_RAID_INTERFACE
                                                   : TESSEL_HANDLE_TYPE_SCSI_ON_HBA_INTERFACE;
}

// The facility's not-supported result becomes NOT_AVAILABLE, and a zero result that leaves *out
// empty counts as FAILED like any other error.
uint32_t openAdapter(const std::string& name, std::unique_ptr<platform::HostAdapter>* out) {
    platform::Platform* p = platform::current();
    if (p == nullptr)
        return TESSEL_STATUS_NOT_INITIALIZED;
    int rc = p->hostAdapters().open(name, out);
    if (rc == platform::HostAdapter::ENOTSUP_RESULT)
        return TESSEL_STATUS_NOT_AVAILABLE;
    return rc == 0 && *out ? TESSEL_STATUS_SUCCESS : TESSEL_STATUS_FAILED;
}

// Builds a candidate device for one expander behind one adapter and keeps it only if a qualifier
// accepts it; every failure is logged and dropped, never returned.
void probeExpander(const platform::HostAdapterInfo& adapter, const platform::SasExpanderInfo& e) {
    auto context = std::unique_ptr<DeviceContext>(new (std::nothrow) DeviceContext());
    auto transport = std::unique_ptr<AdapterTransport>(new (std::nothrow) AdapterTransport());
    if (!context || !transport)
        return;
    transport->adapter = adapter.name;
    transport->expander = e.id;
    transport->address = adapter.address;
    transport->addressKnown = adapter.addressKnown;
    uint32_t type = handleTypeOf(adapter.kind);
    context->handleType = type;
    TesselDeviceInfo& info = context->info;
    info.handleType = type;
    info.sasAddressLow = uint32_t(e.sasAddress);
    info.sasAddressHigh = uint32_t(e.sasAddress >> 32);
    // Both SAS address slots carry the expander's single address.
    info.secondSasAddressLow = info.sasAddressLow;
    info.secondSasAddressHigh = info.sasAddressHigh;
    if (adapter.addressKnown) {
        info.hostPciDomain = adapter.address.segment;
        // identity3 and identity4 carry the adapter's bus and device here.
        info.identity3 = adapter.address.bus;
        info.identity4 = adapter.address.device;
        info.hostPciFunction = adapter.address.function;
        info.pciSegment = adapter.address.segment;
        info.pciBus = adapter.address.bus;
        info.pciDevice = adapter.address.device;
        info.pciFunction = adapter.address.function;
    }
    context->transport = std::move(transport);
    uint32_t status = edmQualifyExpanderOnSmpInterface(context.get());
    // The switch fallback runs only behind HBA adapters; an expander behind a RAID adapter that
    // fails qualification is dropped.
    if (status != TESSEL_STATUS_SUCCESS && adapter.kind == platform::HostAdapterKind::Hba) {
        // Not an expander: a second-generation switch presents its
        // enclosure-services target behind the adapter too. Its record
        // carries the adapter's location where a switch keeps it.
        TesselDeviceInfo fresh{};
        fresh.handleType = type;
        if (adapter.addressKnown) {
            fresh.pciSegment = adapter.address.segment;
            fresh.pciBus = adapter.address.bus;
            fresh.pciDevice = adapter.address.device;
            fresh.pciFunction = adapter.address.function;
        }
        // Replacing the whole record clears the SAS addresses and identity fields written above,
        // leaving only the handle type and, when known, the adapter's PCI location.
        info = fresh;
        status = orriniQualifySGSwitch(context.get());
    }
    if (status != TESSEL_STATUS_SUCCESS) {
        TLOG_DEBUG(Scsi, "%s/%s is not qualified (Status=%x)", adapter.name.c_str(), e.id.c_str(), status);
        return;
    }
    // The context is handed over only after qualification, so a refused candidate is freed on
    // return together with its transport.
    status = addDevice(context);
    if (status != TESSEL_STATUS_SUCCESS)
        TLOG_DEBUG(Scsi, "%s/%s not added to the device table (Status=%x)", adapter.name.c_str(),
                   e.id.c_str(), status);
}

} // namespace

// Each command opens the adapter afresh and releases it on return, so no adapter handle outlives
// one command; any open failure, NOT_AVAILABLE included, is reported as FAILED.
uint32_t AdapterTransport::execute(const uint8_t* cdb, uint8_t cdbLength, bool toDevice, uint8_t* data,
                                   uint32_t length, uint8_t* scsiStatus, uint8_t* sense,
                                   uint32_t senseCapacity) {
    std::unique_ptr<platform::HostAdapter> a;
    uint32_t status = openAdapter(adapter, &a);
    if (status != TESSEL_STATUS_SUCCESS)
        return TESSEL_STATUS_FAILED;
    // The same runner and judge as the SCSI generic node: the same retries.
    const auto exchange = [&](platform::SgCommand& c) { return a->scsi(expander, c); };
    // The "adapter/expander" label names the target in runCommand's logs.
    const std::string who = adapter + "/" + expander;
    CommandResult r;
    status = runCommand(exchange, cdb, cdbLength, toDevice, data, length, kAdapterTimeoutMs, who.c_str(), &r);
    // What the target answered last goes back to the caller.
    if (scsiStatus != nullptr)
        *scsiStatus = r.scsiStatus;
    if (sense != nullptr && senseCapacity != 0) {
        // Sense is truncated to the caller's capacity: 32 bytes of sense into an 18-byte buffer
        // copies 18.
        const uint32_t n = r.senseLength < senseCapacity ? r.senseLength : senseCapacity;
        memcpy(sense, r.sense, n);
    }
    return status;
}

// Only 4-byte access is carried; each command goes out as a 10-byte CDB, and the lambda collapses
// every non-success into FAILED, so callers never see the command's own status code.
uint32_t AdapterTransport::memoryRead(uint32_t address, uint8_t* buffer, uint32_t size, unsigned width) {
    if (width != 4)
        return TESSEL_STATUS_NOT_AVAILABLE;
    return memoryReadByBuffer(
        [this](const uint8_t* cdb, bool write, uint8_t* data, uint32_t length) {
            return execute(cdb, 10, write, data, length, nullptr, nullptr, 0) == TESSEL_STATUS_SUCCESS
                       ? TESSEL_STATUS_SUCCESS
                       : TESSEL_STATUS_FAILED;
        },
        address, buffer, size);
}

// Mirrors memoryRead in the write direction: 4-byte width only, 10-byte CDBs, failures collapsed
// to FAILED.
uint32_t AdapterTransport::memoryWrite(uint32_t address, const uint8_t* buffer, uint32_t size,
                                       unsigned width) {
    if (width != 4)
        return TESSEL_STATUS_NOT_AVAILABLE;
    return memoryWriteByBuffer(
        [this](const uint8_t* cdb, bool write, uint8_t* data, uint32_t length) {
            return execute(cdb, 10, write, data, length, nullptr, nullptr, 0) == TESSEL_STATUS_SUCCESS
                       ? TESSEL_STATUS_SUCCESS
                       : TESSEL_STATUS_FAILED;
        },
        address, buffer, size);
}

// Rejects an empty CDB or one longer than 16 bytes, and a nonzero data length without a buffer;
// any direction other than WRITE is sent as device-to-host, and sense returns into the request's
// own array up to its size.
uint32_t adapterScsiPassthrough(DeviceContext* device, ScsiRequest* request) {
    AdapterTransport* t = device->transportAs<AdapterTransport>();
    if (t == nullptr)
        return TESSEL_STATUS_FAILED;
    if (request->cdbLength == 0 || request->cdbLength > 16 ||
        (request->dataLength != 0 && request->data == nullptr))
        return TESSEL_STATUS_INVALID_PARAMETER;
    return t->execute(request->cdb, request->cdbLength, request->direction == TESSEL_SCSI_DIRECTION_WRITE,
                      request->data, request->dataLength, &request->scsiStatus, request->sense,
                      sizeof request->sense);
}

// Sends one SMP frame through the adapter and trims the reported response length to the room it
// offered.
uint32_t adapterSmpDriver(DeviceContext& device, SmpRequest& request) {
    AdapterTransport* t = device.transportAs<AdapterTransport>();
    if (t == nullptr)
        return TESSEL_STATUS_FAILED;
    std::unique_ptr<platform::HostAdapter> a;
    uint32_t status = openAdapter(t->adapter, &a);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    // A response length of 0 asks for a full frame, and anything above TESSEL_SMP_FRAME_SIZE is
    // clamped down to it.
    uint32_t room = request.responseLength == 0 ? TESSEL_SMP_FRAME_SIZE : request.responseLength;
    if (room > TESSEL_SMP_FRAME_SIZE)
        room = TESSEL_SMP_FRAME_SIZE;
    uint32_t requestLength = request.requestLength;
    // Oversized requests fail before the adapter is asked to send anything.
    if (requestLength > TESSEL_SMP_MAX_REQUEST)
        return TESSEL_STATUS_FAILED;
    platform::SmpExchange x;
    x.request = request.request;
    x.requestLength = requestLength;
    x.response = request.response;
    x.responseCapacity = room;
    x.timeoutMs = kAdapterTimeoutMs;
    if (a->smp(t->expander, x) != 0) {
        TLOG_DEBUG(Scsi, "%s/%s: SMP exchange failed", t->adapter.c_str(), t->expander.c_str());
        return TESSEL_STATUS_FAILED;
    }
    // A response longer than the room is reported as the room, so the caller never reads past the
    // buffer it offered.
    request.responseLength = uint16_t(x.responseLength < room ? x.responseLength : room);
    return TESSEL_STATUS_SUCCESS;
}

// Lists host adapters, asks each for its expanders and probes each expander in turn; an adapter
// that cannot be opened or listed is skipped.
uint32_t edmiDiscoverAdapterExpanders() {
    FunctionTrace trace(Module::Expander, "edmiDiscoverAdapterExpanders");
    platform::Platform* p = platform::current();
    if (p == nullptr)
        return trace.exit(TESSEL_STATUS_NOT_INITIALIZED);
    std::vector<platform::HostAdapterInfo> adapters;
    // A platform that cannot list adapters yields SUCCESS with nothing found, so this is not
    // treated as an error.
    if (p->hostAdapters().listAdapters(&adapters) != 0)
        return trace.exit(TESSEL_STATUS_SUCCESS);
    for (const platform::HostAdapterInfo& adapter : adapters) {
        std::unique_ptr<platform::HostAdapter> a;
        int rc = p->hostAdapters().open(adapter.name, &a);
        if (rc != 0 || !a) {
            TLOG_DEBUG(Scsi, "Host adapter %s cannot be driven (%d)", adapter.name.c_str(), rc);
            continue;
        }
        std::vector<platform::SasExpanderInfo> expanders;
        if (a->listExpanders(&expanders) != 0)
            continue;
        // The listing handle is released before probing, since each command the probe sends opens
        // the adapter again through openAdapter.
        a.reset();
        for (const platform::SasExpanderInfo& e : expanders)
            probeExpander(adapter, e);
    }
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

} // namespace tessel::scsi
