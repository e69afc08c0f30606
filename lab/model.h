// Device models: the other side of the wire. The lab's platform backends
// dispatch every access to the model that owns the address (a PCI function,
// a SCSI generic node, a serial port). A device of lab.json creates one or
// more endpoints of these kinds.
#pragma once

#include "tessel/platform/scsi_generic.h"
#include "tessel/platform/types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lab {

using tessel::platform::PciAddress;

// One base address register of a modelled PCI function.
struct BarInfo {
    bool present = false;
    bool memory = true; // false: I/O BAR
    bool is64 = false;
    uint64_t physical = 0; // base address the lab assigned
    uint64_t size = 0;     // bytes (a power of two)
};

// A PCI function: answers configuration dword reads and writes and MMIO on
// its memory BARs.
class PciFunctionModel {
  public:
    virtual ~PciFunctionModel() = default;
    virtual PciAddress address() const = 0;
    // offset: dword aligned, below 4096 (the backend checks both).
    virtual uint32_t configRead(uint32_t offset) = 0;
    virtual void configWrite(uint32_t offset, uint32_t value) = 0;
    virtual BarInfo bar(int index) const = 0; // index 0..5
    // offset: dword aligned, below the BAR's size (the backend checks both).
    virtual uint32_t mmioRead32(int bar, uint64_t offset) = 0;
    virtual void mmioWrite32(int bar, uint64_t offset, uint32_t value) = 0;
    // How the helper driver maps BAR0 of this function: normally at its
    // physical base. A fault makes that mapping fail; the driver's fallback
    // mapping at file offset 0 then reaches this BAR0 (Self) or another
    // function's memory (Other).
    enum class HelperMapAtZero { None, Self, Other };
    virtual HelperMapAtZero helperMapAtZero() const { return HelperMapAtZero::None; }
};

// The result of one SCSI command at the target.
struct ScsiResult {
    uint8_t status = 0;         // 0 GOOD, 2 CHECK CONDITION, 8 BUSY
    std::vector<uint8_t> sense; // fixed-format sense when status is 2 (or 8 with sense)
    uint32_t transferred = 0;   // data bytes actually moved
    uint16_t hostStatus = 0;    // host adapter status (0x03: the command timed out)
};

// A SCSI target behind a SCSI generic node.
class ScsiTargetModel {
  public:
    virtual ~ScsiTargetModel() = default;
    virtual unsigned sgNumber() const = 0; // n of /dev/sg<n>
    virtual tessel::platform::ScsiId scsiId() const = 0;
    virtual std::string adapterPciSlot() const = 0; // "" when the kernel would not answer
    // Executes one CDB. data has dataLength bytes: read from for ToDevice,
    // written to for FromDevice.
    virtual ScsiResult command(const uint8_t* cdb, unsigned cdbLength,
                               tessel::platform::SgDirection direction, uint8_t* data,
                               uint32_t dataLength) = 0;
    // False while a fault makes the node vanish.
    virtual bool present() const { return true; }
};

// An expander's SMP target, reached through a host adapter: one request
// frame in, one response frame out (big-endian SAS frames, CRC not carried).
class SmpTargetModel {
  public:
    virtual ~SmpTargetModel() = default;
    virtual uint64_t sasAddress() const = 0;
    // False while the expander is away (a fault, a reset in progress).
    virtual bool smpPresent() const = 0;
    // False when the target does not answer (the exchange fails); otherwise
    // *response holds the whole response frame.
    virtual bool smp(const uint8_t* request, uint32_t length, std::vector<uint8_t>* response) = 0;
};

// A serial debug port endpoint (served on a pseudo-terminal by veldlab).
// Requests and replies are whole frames; the lab counts frames and bytes.
class SerialModel {
  public:
    virtual ~SerialModel() = default;
    virtual std::string portName() const = 0;
    // Handles one request frame and returns the reply frames (possibly none).
    virtual std::vector<std::vector<uint8_t>> frame(const std::vector<uint8_t>& request) = 0;
};

} // namespace lab
