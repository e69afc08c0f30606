// Expanders behind a host adapter (handle types 0x101003 HBA and 0x101004
// RAID): the transport data of such a device, its SCSI commands and SMP
// exchanges through the platform's host-adapter facility, and the discovery of
// the expanders an adapter sees. Library-internal.
#pragma once

#include "tessel/base/device.h"
#include "tessel/platform/platform.h"

#include <string>

namespace tessel::scsi {

class AdapterTransport : public TransportData {
  public:
    std::string adapter;  // the platform's name of the host adapter
    std::string expander; // the adapter's name of the expander
    platform::PciAddress address;
    bool addressKnown = false;

    // One SCSI command to the expander's enclosure-services target: 0 or 1.
    uint32_t execute(const uint8_t* cdb, uint8_t cdbLength, bool toDevice, uint8_t* data, uint32_t length,
                     uint8_t* scsiStatus, uint8_t* sense, uint32_t senseCapacity);
    uint32_t memoryRead(uint32_t address, uint8_t* buffer, uint32_t size, unsigned width) override;
    uint32_t memoryWrite(uint32_t address, const uint8_t* buffer, uint32_t size, unsigned width) override;
};

// bsdiPerformScsiPassthrough for handle types 0x101003/0x101004.
uint32_t adapterScsiPassthrough(DeviceContext* device, ScsiRequest* request);
// The SMP driver of handle types 0x101003/0x101004 (fills the response and its length).
uint32_t adapterSmpDriver(DeviceContext& device, SmpRequest& request);
// Finds the expanders behind every host adapter, qualifies each with
// edmQualifyExpanderOnSmpInterface and adds it to the device table.
uint32_t edmiDiscoverAdapterExpanders();

} // namespace tessel::scsi
