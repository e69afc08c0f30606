// The host side of a serial debug port: settings, opening and locking the
// terminal, raw mode, the reader thread and the receive buffer.
#include "tessel/base/config.h"
#include "tessel/base/logger.h"
#include "tessel/platform/clock.h"
#include "tessel/transport/sdb/sdb.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace tessel::sdb {

namespace {

constexpr uint64_t kNsPerMs = 1000000ull;
// A receive waits this long beyond the line time of the bytes it wants.
constexpr uint64_t kReceiveMarginNs = 100 * kNsPerMs;
constexpr uint64_t kBitTimesPerByte = 20;
// Longest single wait on the condition variable; the deadline is checked
// on the library's clock between waits.
constexpr uint64_t kWaitSliceNs = 20 * kNsPerMs;
// A receive reads the port without sleeping from this long before its reply
// is due on the line until this long after: a sleep through that time would
// add a scheduler wake-up to every exchange (tens of microseconds on a busy
// host, against about 600 us of line time per word at 115200 baud). Beyond
// it the receive sleeps on the descriptor as before, so a silent device
// costs one bounded spin, not a busy wait.
constexpr uint64_t kSpinLeadNs = 40000;
constexpr uint64_t kSpinTailNs = 60000;
// The reader's poll wakes at least this often (ms) while the line is idle.
constexpr int kReaderPollMs = 1000;
// Bytes nobody takes (a device that talks without being asked) are dropped
// beyond this much; every command empties the buffer anyway.
constexpr size_t kBufferLimit = 1024 * 1024;

struct SpeedEntry {
    int index;
    uint32_t baud;
    speed_t speed;
};
constexpr SpeedEntry kSpeeds[] = {
    {1, 110, B110},      {2, 300, B300},      {3, 600, B600},        {4, 1200, B1200},
    {5, 2400, B2400},    {6, 4800, B4800},    {7, 9600, B9600},      {9, 19200, B19200},
    {10, 38400, B38400}, {11, 57600, B57600}, {12, 115200, B115200}, {13, 230400, B230400},
};

speed_t speedConstant(int index) {
    for (const SpeedEntry& e : kSpeeds)
        if (e.index == index)
            return e.speed;
    return B0;
}

void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int settingFromConfig(const char* key, const std::optional<std::string>& value, int fallback,
                      std::string* invalid) {
    if (!value)
        return fallback;
    int v = 0;
    if (parseSettingValue(*value, &v))
        return v;
    if (invalid->empty())
        *invalid = std::string(key) + " = '" + *value + "' is not a whole number";
    return fallback;
}

// Raw mode: input flags assigned (no CR/LF translation, no XON/XOFF, no
// stripping), no output processing, no canonical input, echo or signals.
bool configure(int fd, const SerialSettings& s, std::string* why) {
    struct termios tio {};
    if (tcgetattr(fd, &tio) != 0) {
        *why = std::string("cannot read the terminal settings: ") + strerror(errno);
        return false;
    }
    tio.c_iflag = IGNBRK | IGNPAR;
    if (s.parity != 0)
        tio.c_iflag |= INPCK;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = CREAD | CLOCAL;
    switch (s.dataBits) {
    case 5:
        tio.c_cflag |= CS5;
        break;
    case 6:
        tio.c_cflag |= CS6;
        break;
    case 7:
        tio.c_cflag |= CS7;
        break;
    default:
        tio.c_cflag |= CS8;
        break;
    }
    if (s.flowControl == 2)
        tio.c_cflag |= CRTSCTS;
    if (s.parity == 1)
        tio.c_cflag |= PARENB | PARODD;
    else if (s.parity == 2)
        tio.c_cflag |= PARENB;
    if (s.stopBits == 1 || s.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    speed_t speed = speedConstant(s.speedIndex);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    tcflush(fd, TCIOFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        *why = std::string("cannot apply the terminal settings: ") + strerror(errno);
        return false;
    }
    return true;
}

// The low-latency flag and RTS are wishes: a pseudo-terminal and some USB
// adapters refuse both (ENOTTY), and the port works without them.
void setLowLatency(int fd, const std::string& port) {
    struct serial_struct ss {};
    if (ioctl(fd, TIOCGSERIAL, &ss) == 0) {
        ss.flags |= ASYNC_LOW_LATENCY;
        if (ioctl(fd, TIOCSSERIAL, &ss) == 0)
            return;
    }
    TLOG_DEBUG(Others, "SDB Serial port '%s': low-latency flag not set (%s); continuing", port.c_str(),
               strerror(errno));
}

void raiseRts(int fd, const std::string& port) {
    int bits = TIOCM_RTS;
    if (ioctl(fd, TIOCMBIS, &bits) != 0)
        TLOG_DEBUG(Others, "SDB Serial port '%s': RTS not raised (%s); continuing", port.c_str(),
                   strerror(errno));
}

} // namespace

uint32_t baudForSpeedIndex(int index) {
    for (const SpeedEntry& e : kSpeeds)
        if (e.index == index)
            return e.baud;
    return 0;
}

bool parseSettingValue(const std::string& text, int* out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    if (i == text.size() || text.size() - i > 6)
        return false;
    int v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
    }
    *out = negative ? -v : v;
    return true;
}

bool checkSettings(const SerialSettings& s, std::string* why) {
    if (!s.invalid.empty()) {
        *why = s.invalid;
        return false;
    }
    if (baudForSpeedIndex(s.speedIndex) == 0) {
        *why = "speed index " + std::to_string(s.speedIndex) + " is not supported (1-7, 9-13)";
        return false;
    }
    if (s.dataBits < 5 || s.dataBits > 8) {
        *why = "data bits " + std::to_string(s.dataBits) + " is not supported (5-8)";
        return false;
    }
    if (s.stopBits < 0 || s.stopBits > 2) {
        *why = "stop bits " + std::to_string(s.stopBits) + " is not supported (0, 1 or 2)";
        return false;
    }
    if (s.parity < 0 || s.parity > 2) {
        *why = "parity " + std::to_string(s.parity) + " is not supported (0 none, 1 odd, 2 even)";
        return false;
    }
    if (s.flowControl == 1) {
        *why = "flow control 1 (XON/XOFF) is not supported: the bytes 0x11 and 0x13 of binary register "
               "values would be taken as flow control (use 0 for none or 2 for RTS/CTS)";
        return false;
    }
    if (s.flowControl != 0 && s.flowControl != -1 && s.flowControl != 2) {
        *why = "flow control " + std::to_string(s.flowControl) + " is not supported (0 none, 2 RTS/CTS)";
        return false;
    }
    return true;
}

SerialSettings settingsFromConfig(const std::string& port) {
    SerialSettings s;
    s.port = port;
    if (const TesselDebugConfig* c = activeDebugConfig()) {
        s.speedIndex = settingFromConfig("SDB_SPEED_INDEX", c->sdbSpeedIndex, s.speedIndex, &s.invalid);
        s.dataBits = settingFromConfig("SDB_DATA_BITS", c->sdbDataBits, s.dataBits, &s.invalid);
        s.stopBits = settingFromConfig("SDB_STOP_BITS", c->sdbStopBits, s.stopBits, &s.invalid);
        s.parity = settingFromConfig("SDB_PARITY", c->sdbParity, s.parity, &s.invalid);
        s.flowControl = settingFromConfig("SDB_FLOW_CONTROL", c->sdbFlowControl, s.flowControl, &s.invalid);
    }
    return s;
}

// ---------------------------------------------------------------------------

SerialPort::~SerialPort() {
    close();
}

namespace {

// What an open's errno says about the port, as a discovery note.
uint32_t openErrnoNote(int error) {
    if (error == ENOENT || error == ENODEV || error == ENXIO || error == ENOTDIR)
        return TESSEL_DISCOVERY_NOTE_SERIAL_MISSING;
    if (error == EACCES || error == EPERM)
        return TESSEL_DISCOVERY_NOTE_SERIAL_DENIED;
    return TESSEL_DISCOVERY_NOTE_SERIAL_UNUSABLE;
}

} // namespace

uint32_t SerialPort::open(const SerialSettings& settings, std::string* why) {
    close();
    settings_ = settings;
    openFailureNote_ = TESSEL_DISCOVERY_NOTE_SERIAL_UNUSABLE;
    if (!checkSettings(settings, why))
        return TESSEL_STATUS_FAILED;
    baud_ = baudForSpeedIndex(settings.speedIndex);
    const char* name = settings.port.c_str();
    readFd_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (readFd_ < 0) {
        openFailureNote_ = openErrnoNote(errno);
        *why = std::string("cannot open it: ") + strerror(errno);
        return TESSEL_STATUS_FAILED;
    }
    writeFd_ = ::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (writeFd_ < 0) {
        openFailureNote_ = openErrnoNote(errno);
        *why = std::string("cannot open it for writing: ") + strerror(errno);
        close();
        return TESSEL_STATUS_FAILED;
    }
    if (!isatty(readFd_)) {
        *why = "not a terminal";
        close();
        return TESSEL_STATUS_FAILED;
    }
    setLowLatency(readFd_, settings.port);
    setLowLatency(writeFd_, settings.port);
    if (flock(readFd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            openFailureNote_ = TESSEL_DISCOVERY_NOTE_SERIAL_LOCKED;
        *why = errno == EWOULDBLOCK ? std::string("locked by another process")
                                    : std::string("cannot lock it: ") + strerror(errno);
        close();
        return TESSEL_STATUS_FAILED;
    }
    if (!configure(readFd_, settings, why) || !configure(writeFd_, settings, why)) {
        close();
        return TESSEL_STATUS_FAILED;
    }
    raiseRts(writeFd_, settings.port);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        *why = std::string("cannot create the reader's wake-up: ") + strerror(errno);
        close();
        return TESSEL_STATUS_FAILED;
    }
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event stopEvent {};
    stopEvent.events = EPOLLIN;
    stopEvent.data.fd = stopFd_;
    if (epollFd_ < 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, stopFd_, &stopEvent) != 0) {
        *why = std::string("cannot create the reader's wait: ") + strerror(errno);
        close();
        return TESSEL_STATUS_FAILED;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        buffer_.clear();
        head_ = 0;
        commandReading_ = false;
        watched_ = false;
        watchRead(true);
    }
    try {
        reader_ = std::thread(&SerialPort::readerLoop, this);
    } catch (const std::system_error& e) {
        *why = std::string("cannot start the reader: ") + e.what();
        close();
        return TESSEL_STATUS_FAILED;
    }
    return TESSEL_STATUS_SUCCESS;
}

void SerialPort::close() {
    // The reader is stopped and joined before its descriptor and buffer go.
    if (reader_.joinable()) {
        uint64_t one = 1;
        ssize_t written = ::write(stopFd_, &one, sizeof one);
        (void)written; // an eventfd counter cannot overflow from one write
        reader_.join();
    }
    if (readFd_ >= 0)
        flock(readFd_, LOCK_UN);
    closeFd(readFd_);
    closeFd(writeFd_);
    closeFd(stopFd_);
    closeFd(epollFd_);
    std::lock_guard<std::mutex> lock(mutex_);
    watched_ = false;
    buffer_.clear();
    buffer_.shrink_to_fit();
    head_ = 0;
}

void SerialPort::watchRead(bool on) {
    if (on == watched_ || readFd_ < 0 || epollFd_ < 0)
        return;
    struct epoll_event e {};
    e.events = EPOLLIN;
    e.data.fd = readFd_;
    if (epoll_ctl(epollFd_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, readFd_, &e) == 0)
        watched_ = on;
}

bool SerialPort::drain() {
    uint8_t chunk[4096];
    for (;;) {
        ssize_t got = ::read(readFd_, chunk, sizeof chunk);
        if (got > 0) {
            if (buffer_.size() - head_ + size_t(got) > kBufferLimit) {
                buffer_.clear();
                head_ = 0;
            }
            buffer_.insert(buffer_.end(), chunk, chunk + got);
            if (size_t(got) < sizeof chunk)
                return true;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 && errno == EAGAIN;
    }
}

void SerialPort::readerLoop() {
    bool hungUp = false;
    for (;;) {
        struct epoll_event events[2];
        // After a hang-up (the other end of a pseudo-terminal closed) the
        // port reports it on every wait; it stays out of the set and is
        // looked at again now and then.
        int n = epoll_wait(epollFd_, events, 2, hungUp ? 100 : kReaderPollMs);
        if (n < 0 && errno != EINTR)
            return;
        bool data = false;
        for (int k = 0; k < n; ++k) {
            if (events[k].data.fd == stopFd_)
                return;
            data = true;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (hungUp) {
            hungUp = false;
            if (!commandReading_)
                watchRead(true);
            continue;
        }
        // A receive reading the descriptor itself takes what came.
        if (!data || commandReading_)
            continue;
        if (!drain()) {
            hungUp = true;
            watchRead(false);
        }
    }
}

void SerialPort::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    buffer_.clear();
    head_ = 0;
}

uint32_t SerialPort::send(const uint8_t* data, size_t count) {
    if (writeFd_ < 0)
        return TESSEL_STATUS_FAILED;
    ssize_t n;
    do {
        n = ::write(writeFd_, data, count);
    } while (n < 0 && errno == EINTR);
    sentAtNs_ = platform::realClock().nowNs();
    sentBytes_ = count;
    return n == ssize_t(count) ? TESSEL_STATUS_SUCCESS : TESSEL_STATUS_FAILED;
}

uint64_t SerialPort::receiveBudgetNs(size_t bytes) const {
    uint64_t bitNs = baud_ != 0 ? 1000000000ull / baud_ : 0;
    return kReceiveMarginNs + kBitTimesPerByte * bitNs * bytes;
}

void SerialPort::waitFor(std::unique_lock<std::mutex>& lock, uint64_t ns) {
    platform::Clock& clock = platform::activeClock();
    platform::Clock& host = platform::realClock();
    uint64_t before = clock.nowNs();
    uint64_t hostBefore = host.nowNs();
    arrived_.wait_for(lock, std::chrono::nanoseconds(ns));
    uint64_t waited = host.nowNs() - hostBefore;
    uint64_t passed = clock.nowNs() - before;
    if (passed < waited) {
        // A clock in virtual time did not see the real wait; let it pass
        // there too, so deadlines on it expire.
        lock.unlock();
        clock.sleepNs(waited - passed);
        lock.lock();
    }
}

void SerialPort::readDirect(std::unique_lock<std::mutex>& lock, uint64_t ns) {
    platform::Clock& clock = platform::activeClock();
    platform::Clock& host = platform::realClock();
    const uint64_t before = clock.nowNs();
    const uint64_t hostBefore = host.nowNs();
    struct pollfd fd = {readFd_, POLLIN, 0};
    struct timespec limit = {time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
    lock.unlock();
    int n = ppoll(&fd, 1, &limit, nullptr);
    lock.lock();
    bool quiet = n <= 0;
    if (n > 0 && (fd.revents & POLLIN) != 0)
        quiet = !drain() && buffer_.size() == head_;
    else if (n > 0)
        quiet = true; // hung up or an error: nothing to read
    if (quiet && n > 0) {
        // A port that reports a hang-up on every poll: wait out the slice
        // instead of turning round at once.
        const uint64_t left = host.nowNs() - hostBefore < ns ? ns - (host.nowNs() - hostBefore) : 0;
        if (left != 0)
            arrived_.wait_for(lock, std::chrono::nanoseconds(left));
    }
    const uint64_t waited = host.nowNs() - hostBefore;
    const uint64_t passed = clock.nowNs() - before;
    if (passed < waited) {
        // A clock in virtual time did not see the real wait; let it pass
        // there too, so deadlines on it expire.
        lock.unlock();
        clock.sleepNs(waited - passed);
        lock.lock();
    }
}

uint32_t SerialPort::receive(uint8_t* out, size_t wanted, size_t* got) {
    platform::Clock& clock = platform::activeClock();
    const uint64_t deadline = clock.nowNs() + receiveBudgetNs(wanted);
    std::unique_lock<std::mutex> lock(mutex_);
    // The reply is read here; the reader stays off the descriptor until the
    // receive ends (what it read before is in the buffer).
    commandReading_ = true;
    watchRead(false);
    // When the reply's last byte is due: the line carries the request, then
    // the reply (10 bit times a byte). 0 when unknown.
    platform::Clock& host = platform::realClock();
    const uint64_t byteNs = baud_ != 0 ? 10 * 1000000000ull / baud_ : 0;
    const uint64_t due = sentAtNs_ != 0 && byteNs != 0 ? sentAtNs_ + byteNs * (sentBytes_ + wanted) : 0;
    for (;;) {
        if (buffer_.size() - head_ >= wanted || readFd_ < 0)
            break;
        uint64_t now = clock.nowNs();
        if (now >= deadline)
            break;
        uint64_t slice = std::min(deadline - now, kWaitSliceNs);
        if (due != 0) {
            const uint64_t h = host.nowNs();
            if (h + kSpinLeadNs >= due && h <= due + kSpinTailNs) {
                // Near the due time: look at the descriptor without sleeping.
                struct pollfd fd = {readFd_, POLLIN, 0};
                lock.unlock();
                const int n = poll(&fd, 1, 0);
                lock.lock();
                if (n > 0 && (fd.revents & POLLIN) != 0)
                    drain();
                else if (n > 0)
                    slice = 0; // hung up or an error: the sleeping read handles it
                if (slice != 0)
                    continue;
            } else if (h + kSpinLeadNs < due) {
                slice = std::min<uint64_t>(slice, due - kSpinLeadNs - h);
            }
        }
        readDirect(lock, slice == 0 ? 1 : slice);
    }
    commandReading_ = false;
    watchRead(true);
    size_t take = std::min(wanted, buffer_.size() - head_);
    if (take != 0)
        memcpy(out, buffer_.data() + head_, take);
    head_ += take;
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    }
    if (got != nullptr)
        *got = take;
    return take == wanted ? TESSEL_STATUS_SUCCESS : TESSEL_STATUS_FAILED;
}

void SerialPort::settle(uint64_t ns) {
    platform::Clock& clock = platform::activeClock();
    const uint64_t deadline = clock.nowNs() + ns;
    std::unique_lock<std::mutex> lock(mutex_);
    for (uint64_t now = clock.nowNs(); now < deadline; now = clock.nowNs())
        waitFor(lock, std::min(deadline - now, kWaitSliceNs));
}

} // namespace tessel::sdb
