// Host adapters (HBA and RAID controllers) with SAS expanders behind them: the
// expanders an adapter sees, SMP and SCSI pass-through to them, and the
// adapter's diagnostic-buffer operations. On Linux the HBA side is the
// kernel's SAS transport class (/sys/class/sas_expander and the expanders'
// bsg nodes); a lab serves its own adapters.
#pragma once

#include "tessel/platform/scsi_generic.h"
#include "tessel/platform/types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessel::platform {

enum class HostAdapterKind { Hba, Raid };

// One expander an adapter sees.
struct SasExpanderInfo {
    std::string id;          // the adapter's name for it ("expander-0:1" on Linux)
    uint64_t sasAddress = 0; // the expander's SAS address
};

// One SMP exchange: the request frame goes out as it is; the response frame
// comes back into `response` (at most responseCapacity bytes).
struct SmpExchange {
    const uint8_t* request = nullptr;
    uint32_t requestLength = 0;
    uint8_t* response = nullptr;
    uint32_t responseCapacity = 0;
    uint32_t timeoutMs = 0;
    // Out: response bytes received (never above responseCapacity).
    uint32_t responseLength = 0;
};

// Diagnostic buffer of an adapter: host memory the adapter's firmware fills
// with its trace. The adapter keeps one buffer per type.
struct DiagBufferState {
    uint32_t uniqueId = 0; // 0: no buffer registered
    uint32_t size = 0;     // registered size in bytes
    uint16_t flags =
        0; // bit 0 owned by an application, 1 valid data, 2 firmware accessing, 3 dynamic allocation
};
// Why and how a buffer was released (an adapter generation without it answers
// with zeros).
struct DiagReleaseState {
    uint16_t releaseCondition = 0; // bit 0 released, 1 by the user, 3 through sysfs
    uint32_t triggerType = 0;
    uint32_t triggerData[2] = {0, 0};
};
struct DiagRegistration {
    uint32_t bufferType = 0;
    uint32_t extendedType = 0;
    uint32_t size = 0; // bytes, nonzero
    uint32_t diagFlags = 0;
    uint32_t uniqueId = 0;
    uint8_t productData[92] = {};
};

class HostAdapter {
  public:
    virtual ~HostAdapter() = default;
    // The expanders behind the adapter (present now).
    virtual PlatformResult listExpanders(std::vector<SasExpanderInfo>* out) = 0;
    virtual PlatformResult smp(const std::string& expander, SmpExchange& exchange) = 0;
    // SCSI command to the expander's enclosure-services target; the same
    // in/out fields as an SG_IO exchange.
    virtual PlatformResult scsi(const std::string& expander, SgCommand& command) = 0;
    // Diagnostic-buffer operations. An adapter whose driver has no such
    // requests answers ENOTSUP to each (the default).
    virtual PlatformResult diagQuery(uint32_t /*bufferType*/, DiagBufferState* /*out*/) {
        return ENOTSUP_RESULT;
    }
    virtual PlatformResult diagRegister(const DiagRegistration&) { return ENOTSUP_RESULT; }
    // `length` bytes of the buffer from `offset` (one driver request).
    virtual PlatformResult diagRead(uint32_t /*bufferType*/, uint32_t /*uniqueId*/, uint32_t /*offset*/,
                                    uint8_t* /*data*/, uint32_t /*length*/) {
        return ENOTSUP_RESULT;
    }
    virtual PlatformResult diagRelease(uint32_t /*bufferType*/, uint32_t /*uniqueId*/) {
        return ENOTSUP_RESULT;
    }
    virtual PlatformResult diagUnregister(uint32_t /*bufferType*/, uint32_t /*uniqueId*/) {
        return ENOTSUP_RESULT;
    }
    virtual PlatformResult diagExtendedQuery(uint32_t /*bufferType*/, uint32_t /*uniqueId*/,
                                             DiagReleaseState* /*out*/) {
        return ENOTSUP_RESULT;
    }

    // ENOTSUP, without pulling errno.h into every includer.
    static constexpr PlatformResult ENOTSUP_RESULT = 95;
};

// An adapter as the host lists it.
struct HostAdapterInfo {
    std::string name; // "host0" on Linux, the device name in a lab
    HostAdapterKind kind = HostAdapterKind::Hba;
    PciAddress address; // the adapter's PCI function
    bool addressKnown = false;
};

class HostAdapterHost {
  public:
    virtual ~HostAdapterHost() = default;
    // Adapters with expanders behind them, in a stable order.
    virtual PlatformResult listAdapters(std::vector<HostAdapterInfo>* out) = 0;
    // ENOENT for an unknown adapter; ENOTSUP for a kind the host cannot drive.
    virtual PlatformResult open(const std::string& name, std::unique_ptr<HostAdapter>* out) = 0;
};

// A host without adapters (platforms that have none).
class NoHostAdapters : public HostAdapterHost {
  public:
    PlatformResult listAdapters(std::vector<HostAdapterInfo>* out) override {
        out->clear();
        return 0;
    }
    PlatformResult open(const std::string&, std::unique_ptr<HostAdapter>*) override { return 2; } // ENOENT
};
inline HostAdapterHost& noHostAdapters() {
    static NoHostAdapters none;
    return none;
}

// The kernel's SAS transport class below `root`: expanders of
// /sys/class/sas_expander, SMP through /dev/bsg/<expander>. The SG_IO request
// on a bsg node goes through `ioctlFn` (the real ioctl unless a test gives its
// own). RAID adapters are not driven on Linux (open answers ENOTSUP). The
// diagnostic-buffer requests need the adapter vendor's management driver,
// which this host side does not have: they answer ENOTSUP.
using BsgIoctlFn = int (*)(int fd, unsigned long request, void* header);
std::unique_ptr<HostAdapterHost> createLinuxSasHost(const std::string& root, BsgIoctlFn ioctlFn = nullptr);

} // namespace tessel::platform
