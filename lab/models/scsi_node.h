// The SCSI face shared by the lab's SCSI targets (expanders, the in-band
// switch, a disk): the node's identity (sg number, SCSI id, peripheral type,
// host adapter slot), the commands every SCSI target answers alike (INQUIRY
// with the standard data and the vital product data pages 0x00, 0x80 and
// 0x83, REQUEST SENSE in fixed or descriptor format, TEST UNIT READY),
// fixed-format sense, the transport faults, and
// per-node counters kept in the device folder (LAB/<device>/scsi-counters.bin:
// commands, data bytes in, data bytes out, answers other than GOOD; u64 LE
// each), so a test sees exactly what reached the node.
//
// Transport faults of every SCSI-reached device (n: how many commands of a
// process the fault hits, counted from the process's first command):
//   vanish                  the node is gone (open and every command fail)
//   vanish-after N          the node is gone after N commands of a process
//   busy [n]                BUSY without sense (default: every command)
//   busy-ua [n]             BUSY with UNIT ATTENTION / 0x29 sense (default 1)
//   check-ua [n]            CHECK CONDITION, UNIT ATTENTION / 0x29 (default 1)
//   illegal-write [n]       ILLEGAL REQUEST 0x2C/0x00 on data-out commands (default 1)
//   status S [n]            status byte S without sense (default: every command)
//   short-sense [n]         CHECK CONDITION UNIT ATTENTION with only 8 sense bytes (default 1)
//   host-timeout [n]        the host adapter reports a timeout (default: every command)
//   short-transfer [n]      data-in commands move 4 bytes less (default: every command)
//
// As a real logical unit does, INQUIRY never reports a unit attention: the
// faults that answer UNIT ATTENTION (check-ua, busy-ua, short-sense) pass it
// by and hit the next command. A REQUEST SENSE that check-ua hits returns the
// unit attention as its sense data (GOOD status), as a pending condition is
// reported to a host that asks for it.
#pragma once

#include "lab/lab.h"
#include "lab/model.h"
#include "lab/state.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lab {

namespace scsi {
constexpr uint8_t kGood = 0x00;
constexpr uint8_t kCheckCondition = 0x02;
constexpr uint8_t kBusy = 0x08;
constexpr uint8_t kKeyIllegalRequest = 0x5;
constexpr uint8_t kKeyUnitAttention = 0x6;
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscInvalidField = 0x24;
constexpr uint8_t kAscInvalidParameterField = 0x26;
constexpr uint8_t kAscPowerOnReset = 0x29;
constexpr uint8_t kAscCommandSequence = 0x2C;
constexpr const char* kCountersFile = "scsi-counters.bin";
enum NodeCounter : unsigned { kCommands, kBytesIn, kBytesOut, kNotGood, kNodeCounters };
} // namespace scsi

// The faults above with their argument counts, for a DeviceType's list.
std::vector<FaultInfo> scsiTransportFaults();
// Checks the arguments of the transport faults of a device.
bool validateScsiFaults(const DeviceSpec& spec, std::string* error);
// Factory state of the node counters.
bool resetScsiCounters(const std::string& stateDir, std::string* error);
// Reads the counters of a device folder (for tests and veldlab show).
bool readScsiCounters(const std::string& stateDir, uint64_t out[scsi::kNodeCounters], std::string* error);

// CHECK CONDITION with fixed-format sense.
ScsiResult checkCondition(uint8_t key, uint8_t asc, uint8_t ascq = 0);
ScsiResult goodResult(uint32_t transferred);

class ScsiNode : public ScsiTargetModel {
  public:
    // peripheralType: 13 enclosure services, 0 disk.
    static std::unique_ptr<DeviceMemory> openCounters(const std::string& stateDir, std::string* error);
    ScsiNode(const DeviceSpec& spec, int peripheralType, std::unique_ptr<DeviceMemory> counters);

    unsigned sgNumber() const override { return spec_.scsi ? spec_.scsi->sg : 0; }
    tessel::platform::ScsiId scsiId() const override;
    std::string adapterPciSlot() const override { return spec_.scsi ? spec_.scsi->adapter : ""; }
    bool present() const override;
    ScsiResult command(const uint8_t* cdb, unsigned cdbLength, tessel::platform::SgDirection direction,
                       uint8_t* data, uint32_t dataLength) final;
    std::vector<std::string> describeCounters() const;

  protected:
    // The identifier of the logical unit in vital product data page 0x83
    // (an NAA 5 designator: the device's SAS address where it has one).
    virtual uint64_t naaIdentifier() const;
    // RECEIVE DIAGNOSTIC RESULTS (0x1C) and SEND DIAGNOSTIC (0x1D), after the
    // transport faults. An enclosure services target without pages of its
    // own serves page 0 (listing only itself) and the default self-test; a
    // disk refuses both.
    virtual ScsiResult diagnostic(const uint8_t* cdb, unsigned cdbLength, bool toDevice, uint8_t* data,
                                  uint32_t dataLength);
    // The command after the transport faults: everything but INQUIRY,
    // REQUEST SENSE, TEST UNIT READY and the diagnostic commands.
    virtual ScsiResult execute(const uint8_t* cdb, unsigned cdbLength, bool toDevice, uint8_t* data,
                               uint32_t dataLength) = 0;
    DeviceSpec spec_;

  private:
    bool hits(const char* fault);
    ScsiResult inquiry(const uint8_t* cdb, unsigned cdbLength, uint8_t* data, uint32_t dataLength) const;
    ScsiResult requestSense(const uint8_t* cdb, unsigned cdbLength, uint8_t* data, uint32_t dataLength,
                            bool unitAttention) const;
    int peripheralType_;
    std::unique_ptr<DeviceMemory> counters_;
    mutable unsigned seen_[8] = {}; // commands each counted fault has hit in this process
    uint64_t processCommands_ = 0;  // commands this process sent to the node
};

} // namespace lab

namespace lab {

// Configuration pages of buffer 0xE6 kept in a device file
// (LAB/<device>/config-pages.bin): 32 slots of {u16 page, u8 region, u8 used,
// u16 length, u16 0, 1024 data bytes}. Region 0 (any) and 4 (any default)
// match every region.
class ConfigPageStore {
  public:
    struct Page {
        uint16_t page;
        uint8_t region;
        std::vector<uint8_t> data; // whole page; its first two bytes are the length
    };
    static constexpr unsigned kSlots = 32;
    static constexpr unsigned kSlotSize = 1032;
    static constexpr uint32_t kMaxPage = 1024;
    static bool reset(const std::string& stateDir, const std::vector<Page>& factory, std::string* error);
    static std::unique_ptr<ConfigPageStore> open(const std::string& stateDir,
                                                 const std::vector<Page>& factory, std::string* error);
    // The page's bytes, or false when the device has no such page.
    bool read(uint16_t page, uint8_t region, std::vector<uint8_t>* out) const;
    // Replaces (or adds) the page; false when it does not fit.
    bool write(uint16_t page, uint8_t region, const uint8_t* data, uint32_t length);

  private:
    explicit ConfigPageStore(std::unique_ptr<DeviceMemory> m) : mem_(std::move(m)) {}
    std::unique_ptr<DeviceMemory> mem_;
};

// Reads a region-style buffer: data-in of [offset, offset + length) from
// `bytes` (size `size`), refusing ranges outside with ILLEGAL REQUEST.
ScsiResult readBytes(const uint8_t* bytes, uint64_t size, uint32_t offset, uint8_t* data, uint32_t length);
// The 4-byte descriptor answer: the size, big-endian.
ScsiResult descriptorSize(uint32_t size, uint8_t* data, uint32_t length);

} // namespace lab
