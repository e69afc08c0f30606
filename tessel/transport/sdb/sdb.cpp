// The serial debug port protocol: command frames, reads with their retries,
// writes, the transport object of a device on the port and the serial
// enumeration of discovery.
#include "tessel/transport/sdb/sdb.h"
#include "tessel/base/trace.h"
#include "tessel/platform/clock.h"
#include "tessel/transport/pcie/pcie.h"

#include <new>

namespace tessel::sdb {

namespace {

constexpr unsigned kReadAttempts = 6;
constexpr uint32_t kWakeProbeAddress = 0x10000000;
// After the wake-up byte the device may print a prompt or noise; it is let
// arrive for this long and thrown away before the first command.
constexpr uint64_t kWakeSettleNs = 10 * 1000000ull;

void putBe(std::vector<uint8_t>& f, uint32_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;)
        f.push_back(uint8_t(value >> (8 * i)));
}

uint32_t getBe(const uint8_t* p, unsigned width) {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v = (v << 8) | p[i];
    return v;
}

uint8_t widthCode(unsigned width) {
    return uint8_t(width);
}

} // namespace

std::vector<uint8_t> readFrame(uint32_t address, unsigned width) {
    std::vector<uint8_t> f{'G', widthCode(width)};
    putBe(f, address, 4);
    f.push_back(kCr);
    return f;
}

std::vector<uint8_t> readNextFrame() {
    return {'n', kCr};
}

std::vector<uint8_t> writeFrame(uint32_t address, unsigned width, uint32_t value) {
    std::vector<uint8_t> f{'P', widthCode(width)};
    putBe(f, address, 4);
    putBe(f, value, width);
    f.push_back(kCr);
    return f;
}

// ---------------------------------------------------------------------------

uint32_t SdbLink::read(uint32_t address, unsigned width, uint32_t* value) {
    if (width != 1 && width != 2 && width != 4)
        return TESSEL_STATUS_INVALID_PARAMETER;
    SerialPort& p = *port_;
    for (unsigned attempt = 0; attempt < kReadAttempts; ++attempt) {
        // 'n' only right after a successful 32-bit read of the word before;
        // any failed attempt clears that, so a retry is a full frame.
        bool next = width == 4 && lastValid_ && address == lastAddress_ + 4;
        lastValid_ = false;
        std::vector<uint8_t> frame = next ? readNextFrame() : readFrame(address, width);
        p.flush();
        if (p.send(frame.data(), frame.size()) != TESSEL_STATUS_SUCCESS)
            return TESSEL_STATUS_FAILED;
        // The value and the byte after it, which has no meaning for the host:
        // it is taken off the line (or its wait ends) and dropped. The
        // attempt succeeds when the whole value came.
        uint8_t reply[5];
        size_t got = 0;
        p.receive(reply, width + 1, &got);
        if (got < width)
            continue;
        *value = getBe(reply, width);
        if (width == 4) {
            lastAddress_ = address;
            lastValid_ = true;
        }
        return TESSEL_STATUS_SUCCESS;
    }
    return TESSEL_STATUS_FAILED;
}

uint32_t SdbLink::write(uint32_t address, unsigned width, uint32_t value) {
    if (width != 1 && width != 2 && width != 4)
        return TESSEL_STATUS_INVALID_PARAMETER;
    lastValid_ = false;
    SerialPort& p = *port_;
    std::vector<uint8_t> frame = writeFrame(address, width, value);
    p.flush();
    if (p.send(frame.data(), frame.size()) != TESSEL_STATUS_SUCCESS)
        return TESSEL_STATUS_FAILED;
    // The reply byte's value means nothing to the host, but without it the
    // write cannot be taken as done.
    uint8_t ack = 0;
    return p.receive(&ack, 1);
}

uint32_t SdbLink::wake() {
    lastValid_ = false;
    SerialPort& p = *port_;
    const uint8_t cr = kCr;
    p.flush();
    uint32_t status = p.send(&cr, 1);
    p.flush();
    p.settle(kWakeSettleNs);
    return status;
}

uint32_t SdbLink::reconnect() {
    SerialSettings settings = port_->settings();
    port_->close();
    lastValid_ = false;
    std::string why;
    if (port_->open(settings, &why) != TESSEL_STATUS_SUCCESS) {
        TLOG_DEBUG(Others, "SDB Serial port '%s' cannot be opened again: %s", settings.port.c_str(),
                   why.c_str());
        return kStatusOpenFailed;
    }
    return TESSEL_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------

SdbTransport::~SdbTransport() {
    close();
}

void SdbTransport::close() {
    if (link_)
        link_->port().close();
}

uint32_t SdbTransport::memoryRead(uint32_t address, uint8_t* buffer, uint32_t size, unsigned width) {
    if (!link_ || !link_->port().isOpen())
        return TESSEL_STATUS_NOT_AVAILABLE;
    for (uint32_t done = 0; done < size; done += width) {
        uint32_t value = 0;
        uint32_t status = link_->read(address + done, width, &value);
        if (status != TESSEL_STATUS_SUCCESS) {
            const char* prefix = width == 1 ? "2 " : width == 2 ? "3 " : "";
            TLOG_DEBUG(Switch, "%sMemory Read failed for Address=%x, SizeInBytes=%x, Status=%x", prefix,
                       address + done, width, status);
            return status;
        }
        for (unsigned i = 0; i < width; ++i)
            buffer[done + i] = uint8_t(value >> (8 * i));
    }
    return TESSEL_STATUS_SUCCESS;
}

uint32_t SdbTransport::memoryWrite(uint32_t address, const uint8_t* buffer, uint32_t size, unsigned width) {
    if (!link_ || !link_->port().isOpen())
        return TESSEL_STATUS_NOT_AVAILABLE;
    for (uint32_t done = 0; done < size; done += width) {
        uint32_t value = 0;
        for (unsigned i = 0; i < width; ++i)
            value |= uint32_t(buffer[done + i]) << (8 * i);
        uint32_t status = link_->write(address + done, width, value);
        if (status != TESSEL_STATUS_SUCCESS) {
            TLOG_DEBUG(Switch, "Memory write failed for Address=%x, Status=%x", address + done, status);
            return status;
        }
    }
    return TESSEL_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------

// Identification of the device behind the port by its chip registers. The
// SCSI qualification works through buffer commands a serial port does not
// carry; the switch's register test is the one that applies here.
static uint32_t qualifySerialDevice(DeviceContext* device) {
    return pcie::orriniRegisterBasedQualifSwitch(device) == TESSEL_STATUS_SUCCESS
               ? TESSEL_STATUS_SUCCESS
               : TESSEL_STATUS_NOT_QUALIFIED;
}

uint32_t sdbEnumerate(const std::string& portName) {
    FunctionTrace trace(Module::Others, "sdbEnumerate");
    Logger& log = logger(Module::Others);
    TesselLibraryState* state = libraryState();
    if (state == nullptr)
        return trace.exit(TESSEL_STATUS_NOT_INITIALIZED);

    log.debug("SDB enumerating state is %x", 1u);
    SerialSettings settings = settingsFromConfig(portName);
    log.debug("SDB Serial port is '%s'\n", settings.port.c_str());
    auto port = std::unique_ptr<SerialPort>(new (std::nothrow) SerialPort());
    if (!port)
        return trace.exit(TESSEL_STATUS_NO_MEMORY);
    std::string why;
    if (port->open(settings, &why) != TESSEL_STATUS_SUCCESS) {
        log.debug("SDB Serial port '%s' cannot be used: %s", settings.port.c_str(), why.c_str());
        noteDiscovery(port->openFailureNote());
        return trace.exit(kStatusOpenFailed);
    }
    auto link = std::unique_ptr<SdbLink>(new (std::nothrow) SdbLink(std::move(port)));
    if (!link)
        return trace.exit(TESSEL_STATUS_NO_MEMORY);

    log.debug("SDB enumerating state is %x", 2u);
    uint32_t probe = 0;
    link->wake();
    if (state->discoveryMode != TESSEL_DISCOVERY_SERIAL ||
        link->read(kWakeProbeAddress, 4, &probe) != TESSEL_STATUS_SUCCESS) {
        log.debug("SDB Serial port '%s': no device answers", settings.port.c_str());
        noteDiscovery(TESSEL_DISCOVERY_NOTE_SERIAL_SILENT);
        link->port().close();
        return trace.exit(TESSEL_STATUS_FAILED);
    }

    log.debug("SDB enumerating state is %x", 3u);
    auto context = std::unique_ptr<DeviceContext>(new (std::nothrow) DeviceContext());
    auto transport = std::unique_ptr<SdbTransport>(new (std::nothrow) SdbTransport(std::move(link)));
    if (!context || !transport)
        return trace.exit(TESSEL_STATUS_NO_MEMORY);
    context->handleType = TESSEL_HANDLE_TYPE_SDB;
    context->info.handleType = TESSEL_HANDLE_TYPE_SDB;
    context->deviceClass = TESSEL_DEVICE_CLASS_EXPANDER;
    context->info.deviceClass = TESSEL_DEVICE_CLASS_EXPANDER;
    context->transport = std::move(transport);
    if (qualifySerialDevice(context.get()) != TESSEL_STATUS_SUCCESS ||
        addDevice(context) != TESSEL_STATUS_SUCCESS) {
        if (context && context->transport)
            context->transport->close();
        return trace.exit(TESSEL_STATUS_FAILED);
    }
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

} // namespace tessel::sdb

namespace tessel {

uint32_t sdbiDiscoverDevices() {
    TesselLibraryState* state = libraryState();
    if (state == nullptr)
        return TESSEL_STATUS_NOT_INITIALIZED;
    uint32_t status = sdb::sdbEnumerate(state->serialPortName);
    TLOG_DEBUG(Scsi, "bsdiDiscoverDevices(SDB Status=%x)", status);
    return status;
}

} // namespace tessel
