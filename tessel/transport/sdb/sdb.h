// The serial debug port (SDB): a host serial port on which a device's boot
// firmware answers a small register-access protocol. This header holds the
// port settings, the port itself (open, lock, raw mode, the reader thread and
// its receive buffer), the command frames and the transport object of a
// device reached this way. Library-internal.
#pragma once

#include "tessel/base/device.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessel::sdb {

// Enumeration ends with this status when the port cannot be opened.
constexpr uint32_t kStatusOpenFailed = 60;

// Port settings. The port name comes from the caller of discovery; the other
// values from tessel.ini (SDB_SPEED_INDEX, SDB_DATA_BITS, SDB_STOP_BITS,
// SDB_PARITY, SDB_FLOW_CONTROL), with these defaults.
struct SerialSettings {
    std::string port;
    int speedIndex = 12; // 115200 baud
    int stopBits = 0;    // 0: one stop bit; 1 or 2: two
    int dataBits = 8;
    int parity = 0;      // 0 none, 1 odd, 2 even
    int flowControl = 0; // 0 or -1 none, 2 RTS/CTS (1, XON/XOFF, is refused)
    std::string invalid; // a tessel.ini value that is not a whole number ("" = none)
};

// Baud rate of a speed index; 0 for an index that is refused (8, <1, >13).
uint32_t baudForSpeedIndex(int index);

// Checks every setting; false with a one-line reason naming the setting.
bool checkSettings(const SerialSettings& settings, std::string* why);

// Settings of the active configuration (tessel.ini) for `port`. A key whose
// value is not a whole number is named in `invalid`, so the open refuses it
// instead of silently using the default.
SerialSettings settingsFromConfig(const std::string& port);

// A whole number, optionally negative ("12", "-1"); false for anything else.
bool parseSettingValue(const std::string& text, int* out);

// The host side of the port: two descriptors (read and write), an exclusive
// lock, and a reader thread that moves arriving bytes into a receive buffer
// shared with the command side under a mutex. While a receive waits for a
// reply, the command side takes the read descriptor out of the reader's
// epoll set and reads the reply itself, so a reply costs one wake-up of the
// waiting thread instead of the reader's wake-up and a hand-off to it.
class SerialPort {
  public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // 0, or 1 with *why naming the reason (the descriptors opened so far
    // are closed again).
    uint32_t open(const SerialSettings& settings, std::string* why);
    // After a failed open: what kept the port from use, as a TESSEL_DISCOVERY_NOTE_SERIAL_* flag.
    uint32_t openFailureNote() const { return openFailureNote_; }
    // Stops and joins the reader, then unlocks and closes both descriptors.
    void close();
    bool isOpen() const { return readFd_ >= 0; }
    const SerialSettings& settings() const { return settings_; }
    uint32_t baud() const { return baud_; }

    // Empties the receive buffer.
    void flush();
    // 0 when every byte went out in one write.
    uint32_t send(const uint8_t* data, size_t count);
    // Waits until `wanted` bytes are buffered or the receive deadline
    // (100 ms + 20 bit times per wanted byte) passes, then takes up to
    // `wanted` bytes (the rest stays buffered). 0 when exactly `wanted`
    // bytes were taken; *got (optional) tells how many.
    uint32_t receive(uint8_t* out, size_t wanted, size_t* got = nullptr);
    // Lets `ns` pass while the line may deliver bytes (they are buffered).
    void settle(uint64_t ns);
    // Deadline of a receive of `bytes` bytes, in nanoseconds.
    uint64_t receiveBudgetNs(size_t bytes) const;

  private:
    void readerLoop();
    // Waits on the condition variable for at most `ns` of real time and
    // counts the time waited on the library's clock, so a lab running in
    // virtual time sees it pass. Called with the lock held.
    void waitFor(std::unique_lock<std::mutex>& lock, uint64_t ns);
    // Waits for the read descriptor for at most `ns` of real time (counted on
    // the library's clock like waitFor) and moves what arrived into the
    // buffer. Called with the lock held; the reader is kept off the descriptor.
    void readDirect(std::unique_lock<std::mutex>& lock, uint64_t ns);
    // Reads what the descriptor holds now into the buffer (lock held).
    // false when the other end hung up or the read failed.
    bool drain();
    // Puts the read descriptor into the reader's epoll set or takes it out
    // (lock held).
    void watchRead(bool on);

    SerialSettings settings_;
    uint32_t openFailureNote_ = 0;
    uint32_t baud_ = 0;
    int readFd_ = -1;
    int writeFd_ = -1;
    int stopFd_ = -1; // eventfd that wakes the reader when the port closes
    int epollFd_ = -1; // the reader's wait: stopFd_, and readFd_ while watched
    bool watched_ = false;       // readFd_ is in the reader's epoll set
    bool commandReading_ = false; // a receive reads the descriptor itself
    // When the last send's bytes went out (the host's clock) and how many:
    // a reply is due once the line has carried them and the reply. Used by
    // the command's thread only (send and receive).
    uint64_t sentAtNs_ = 0;
    size_t sentBytes_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<uint8_t> buffer_; // bytes received and not yet taken, from head_ on
    size_t head_ = 0;
};

// The command side of the protocol on an open port.
class SdbLink {
  public:
    explicit SdbLink(std::unique_ptr<SerialPort> port) : port_(std::move(port)) {}
    SerialPort& port() { return *port_; }

    // Reads 1, 2 or 4 bytes at `address`; the value in host order. Up to 6
    // attempts. 0 or 1.
    uint32_t read(uint32_t address, unsigned width, uint32_t* value);
    // Writes 1, 2 or 4 bytes; 0 when the device's reply byte came back.
    uint32_t write(uint32_t address, unsigned width, uint32_t value);
    // The wake-up byte (CR).
    uint32_t wake();
    // Close and open again with the stored settings (status 60 on failure).
    uint32_t reconnect();

    // The short 'n' frame is used only right after a successful 32-bit read
    // of the previous word.
    bool lastReadValid() const { return lastValid_; }
    uint32_t lastReadAddress() const { return lastAddress_; }

  private:
    std::unique_ptr<SerialPort> port_;
    uint32_t lastAddress_ = 0;
    bool lastValid_ = false;
};

// Frames of the protocol (multi-byte fields big-endian, CR = 0x0D).
constexpr uint8_t kCr = 0x0D;
std::vector<uint8_t> readFrame(uint32_t address, unsigned width); // 'G' w addr CR
std::vector<uint8_t> readNextFrame();                             // 'n' CR
std::vector<uint8_t> writeFrame(uint32_t address, unsigned width, uint32_t value);

// Transport of a device reached over the serial debug port.
class SdbTransport : public TransportData {
  public:
    explicit SdbTransport(std::unique_ptr<SdbLink> link) : link_(std::move(link)) {}
    ~SdbTransport() override;
    void close() override;
    uint32_t memoryRead(uint32_t address, uint8_t* buffer, uint32_t size, unsigned width) override;
    uint32_t memoryWrite(uint32_t address, const uint8_t* buffer, uint32_t size, unsigned width) override;
    bool narrowAccess() const override { return true; }
    SdbLink* link() { return link_.get(); }

  private:
    std::unique_ptr<SdbLink> link_;
};

// Serial enumeration on the port named in the library state: 0 device
// added; 1 nothing answering or not qualified; 60 the port cannot be opened.
uint32_t sdbEnumerate(const std::string& port);

} // namespace tessel::sdb
