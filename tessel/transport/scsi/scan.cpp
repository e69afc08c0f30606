// The scan of SCSI generic nodes: every enclosure-services target the host's
// SCSI generic driver presents is qualified and joins the device table.
#include "tessel/base/trace.h"
#include "tessel/transport/scsi/adapter.h"
#include "tessel/transport/scsi/scsi.h"

#include <cerrno>
#include <string>

namespace tessel {

using namespace scsi;

namespace {

constexpr unsigned kMaxNode = 4095;

// "sg<n>" with n from 0 to 4095, nothing else.
bool parseNodeName(const std::string& name, unsigned* number) {
    if (name.size() < 3 || name.size() > 6 || name.compare(0, 2, "sg") != 0)
        return false;
    unsigned n = 0;
    for (size_t i = 2; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        n = n * 10 + unsigned(name[i] - '0');
    }
    if (n > kMaxNode)
        return false;
    *number = n;
    return true;
}

void probeNode(platform::ScsiGenericHost& host, unsigned number) {
    std::unique_ptr<platform::ScsiGenericNode> node;
    if (const platform::PlatformResult opened = host.open(number, &node); opened != 0 || !node) {
        TLOG_DEBUG(Scsi, "Unable to open /dev/sg%u", number);
        if (opened == EACCES || opened == EPERM)
            noteDiscovery(TESSEL_DISCOVERY_NOTE_SG_DENIED);
        return;
    }
    platform::ScsiId id;
    if (node->scsiId(&id) != 0) {
        TLOG_DEBUG(Scsi, "sg%u: no SCSI id", number);
        return; // the node closes as it goes out of scope
    }
    if (id.peripheralType != kEnclosureServices) {
        TLOG_DEBUG(Scsi, "sg%u: peripheral type %d, not an enclosure", number, id.peripheralType);
        return;
    }
    auto context = std::unique_ptr<DeviceContext>(new (std::nothrow) DeviceContext());
    auto transport = std::unique_ptr<SgTransport>(new (std::nothrow) SgTransport());
    if (!context || !transport)
        return;
    transport->node = number;
    transport->id = id;
    std::string slot;
    if (node->adapterPciSlot(&slot) == 0) {
        if (parseAdapterSlot(slot.c_str(), &transport->adapter))
            transport->adapterKnown = true;
        else
            TLOG_DEBUG(Scsi, "sg%u: host adapter '%s' is not a PCI address", number, slot.c_str());
    }
    transport->open = std::move(node);
    context->handleType = TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC;
    context->info.handleType = TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC;
    context->transport = std::move(transport);
    uint32_t status = bsdiQualifyNorvaneScsiDevice(context.get());
    // Between commands the context holds no open node.
    context->transport->close();
    if (status != TESSEL_STATUS_SUCCESS) {
        TLOG_DEBUG(Scsi, "sg%u is not qualified (Status=%x)", number, status);
        return;
    }
    context->handleType = TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC;
    context->info.handleType = TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC;
    status = addDevice(context);
    if (status != TESSEL_STATUS_SUCCESS)
        TLOG_DEBUG(Scsi, "sg%u not added to the device table (Status=%x)", number, status);
}

} // namespace

uint32_t bsdiDiscoverDevices() {
    FunctionTrace trace(Module::Scsi, "bsdiDiscoverDevices");
    TesselLibraryState* state = libraryState();
    platform::Platform* p = platform::current();
    if (state == nullptr || p == nullptr)
        return trace.exit(TESSEL_STATUS_NOT_INITIALIZED);
    if (state->discoveryMode == TESSEL_DISCOVERY_SERIAL) {
        // The serial debug port is enumerated by its own transport.
        uint32_t status = TESSEL_STATUS_NOT_AVAILABLE;
        TLOG_DEBUG(Scsi, "bsdiDiscoverDevices(SDB Status=%x)", status);
        return trace.exit(status);
    }
    // Expanders behind host adapters first, then the SCSI generic nodes (an
    // expander seen both ways at the same adapter is kept once).
    edmiDiscoverAdapterExpanders();
    platform::ScsiGenericHost& host = p->scsiGeneric();
    std::vector<std::string> names;
    if (host.listNodes(&names) != 0 || names.empty()) {
        noteDiscovery(TESSEL_DISCOVERY_NOTE_SG_NONE);
        return trace.exit(TESSEL_STATUS_SUCCESS); // no SCSI generic node: nothing to find
    }
    for (const std::string& name : names) {
        unsigned number = 0;
        if (!parseNodeName(name, &number))
            continue;
        probeNode(host, number);
    }
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

} // namespace tessel
