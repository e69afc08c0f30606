// SCSI generic host: the nodes of /sys/class/scsi_generic and /dev/sgN.
#pragma once

#include "tessel/platform/types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessel::platform {

// What SG_GET_SCSI_ID reports for a node.
struct ScsiId {
    int hostNumber = 0;
    int channel = 0;
    int scsiId = 0;
    int lun = 0;
    int peripheralType = 0; // 13 = enclosure services, 0 = disk
};

enum class SgDirection { None, ToDevice, FromDevice };

// One SG_IO exchange.
struct SgCommand {
    // In.
    const uint8_t* cdb = nullptr;
    uint8_t cdbLength = 0;
    SgDirection direction = SgDirection::None;
    uint8_t* data = nullptr;
    uint32_t dataLength = 0;
    uint8_t* sense = nullptr; // sense buffer of senseCapacity bytes
    uint8_t senseCapacity = 0;
    uint32_t timeoutMs = 0;
    // Out.
    uint8_t scsiStatus = 0;  // 2 CHECK CONDITION, 8 BUSY, ...
    uint8_t senseLength = 0; // sense bytes written
    uint16_t hostStatus = 0;
    uint16_t driverStatus = 0;
    int32_t residual = 0; // bytes not transferred
};

class ScsiGenericNode {
  public:
    virtual ~ScsiGenericNode() = default;
    virtual PlatformResult scsiId(ScsiId* out) = 0;
    // Host adapter PCI slot as the kernel gives it ("0000:03:00.0").
    virtual PlatformResult adapterPciSlot(std::string* out) = 0;
    // Issues one SG_IO. A nonzero result means the ioctl itself failed.
    virtual PlatformResult io(SgCommand& command) = 0;
};

class ScsiGenericHost {
  public:
    virtual ~ScsiGenericHost() = default;
    // Entry names of /sys/class/scsi_generic ("sg0", ...), unfiltered and
    // sorted by name. ENOENT/ENOTDIR when the class directory is missing.
    virtual PlatformResult listNodes(std::vector<std::string>* names) = 0;
    // Opens /dev/sg<number> read-write, non-blocking.
    virtual PlatformResult open(unsigned number, std::unique_ptr<ScsiGenericNode>* out) = 0;
};

} // namespace tessel::platform
