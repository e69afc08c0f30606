// The device side of the serial debug port protocol, shared by every device
// core that has such a port: frame boundaries in the byte stream, the
// answers to 'G' (read 1, 2 or 4 bytes), 'n' (read the next word), 'P'
// (write) and the wake-up CR, and the content faults of a port.
//
//   'G' size addr(4) CR        -> size bytes big-endian, then one trailer byte
//   'n' CR                     -> the word after the device's pointer, trailer;
//                                 the pointer advances (a 'G' sets it)
//   'P' size addr(4) value CR  -> one byte
//   CR                         -> nothing
//
// Faults (lab.json faults of the device; the timing faults sdb-delay and
// sdb-byte-delay are applied by the server, lab/sdb_server.h):
//   sdb-silent            nothing is ever answered
//   sdb-wake-only         only the wake-up read (32 bits at 0x10000000) is answered
//   sdb-drop [G|n|P]      replies are dropped (only those to one command when given)
//   sdb-short [COUNT]     the first COUNT (default 1) 32-bit read replies are 3 bytes long
//   sdb-drop-byte [COUNT] the first COUNT (default 1) 32-bit read replies lose their
//                         first value byte (3 value bytes, then the trailer)
//   sdb-drop-trailer      read replies come without the trailer byte
//   sdb-n-ignored         'n' frames get no reply
//   sdb-garbage           the wake-up CR is answered with noise bytes
#pragma once

#include "lab/lab.h"
#include "lab/model.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lab {

namespace sdb {
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kTrailer = 0x3E; // '>', the device's prompt character
constexpr uint32_t kWakeProbeAddress = 0x10000000;
// The noise a device with fault sdb-garbage sends after the wake-up CR.
inline const std::vector<uint8_t> kGarbage = {0x0D, 0x0A, 0x00, 0xFF, 0x11, 0x13, 0x3E, 0x20};

// Length of the frame at the start of `data`: > 0 a whole frame of that
// many bytes; 0 more bytes are needed; -1 the first byte starts no frame
// (it is dropped and the stream looked at again).
long frameLength(const uint8_t* data, size_t size);

// The faults of the serial port that the lab's device types declare.
std::vector<FaultInfo> portFaults();
// Checks the arguments of the port's faults of a device; the message names
// the field ("field 'faults[2].args': ...").
bool checkPortFaults(const DeviceSpec& device, std::string* error);
} // namespace sdb

// The serial debug port of a device core: 32-bit accesses of the core's
// address space behind the frames. 8- and 16-bit accesses are made of the
// word that holds the bytes (the device's byte order is little-endian).
class SdbPort : public SerialModel {
  public:
    using Read32 = std::function<uint32_t(uint32_t address)>;
    using Write32 = std::function<void(uint32_t address, uint32_t value)>;
    SdbPort(const DeviceSpec& device, std::string portName, Read32 read, Write32 write);

    std::string portName() const override { return portName_; }
    std::vector<std::vector<uint8_t>> frame(const std::vector<uint8_t>& request) override;

  private:
    uint32_t readBytes(uint32_t address, unsigned width);
    void writeBytes(uint32_t address, unsigned width, uint32_t value);
    std::vector<uint8_t> readReply(uint32_t value, unsigned width, bool word);
    bool dropped(uint8_t command) const;

    std::string portName_;
    Read32 read_;
    Write32 write_;
    uint32_t pointer_ = 0;
    bool silent_ = false;
    bool wakeOnly_ = false;
    bool dropAll_ = false;
    std::string dropOnly_; // command letters whose replies are dropped
    unsigned shortLeft_ = 0;
    unsigned dropByteLeft_ = 0;
    bool dropTrailer_ = false;
    bool nIgnored_ = false;
    bool garbage_ = false;
};

} // namespace lab
