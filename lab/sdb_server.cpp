// veldlab serve-sdb: a device's serial debug port on a pseudo-terminal.
#include "lab/sdb_server.h"

#include "lab/sdb_device.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

namespace lab {

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr uint64_t kBitsPerByte = 10; // start, 8 data, stop
// How long before a reply is due the server stops sleeping and waits it out.
constexpr uint64_t kSpinNs = 40000;

uint64_t hostNowNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * kNsPerSecond + uint64_t(ts.tv_nsec);
}

// Waits until the host's monotonic time `due` (absolute, so pacing errors do
// not add up); false when a stop signal arrives first.
bool waitUntil(uint64_t due, int signals) {
    for (;;) {
        uint64_t now = hostNowNs();
        if (now >= due)
            return true;
        // The last stretch is waited out without sleeping: a timed sleep
        // ends tens of microseconds late on a busy host, and every reply
        // would be that much later than its line time.
        if (due - now <= kSpinNs)
            continue;
        const uint64_t sleepNs = due - now - kSpinNs;
        struct timespec left {};
        left.tv_sec = time_t(sleepNs / kNsPerSecond);
        left.tv_nsec = long(sleepNs % kNsPerSecond);
        struct pollfd p = {signals, POLLIN, 0};
        int n = ppoll(&p, 1, &left, nullptr);
        if (n > 0)
            return false;
    }
}

// Takes the stop signal off the descriptor, so it is not delivered once the
// signal mask is restored.
void consumeSignal(int signals) {
    struct signalfd_siginfo info {};
    ssize_t n = ::read(signals, &info, sizeof info);
    (void)n;
}

uint32_t baudOf(speed_t s) {
    static const struct {
        speed_t speed;
        uint32_t baud;
    } table[] = {{B110, 110},       {B300, 300},       {B600, 600},       {B1200, 1200},    {B2400, 2400},
                 {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},  {B57600, 57600},
                 {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    for (const auto& e : table)
        if (e.speed == s)
            return e.baud;
    return 115200;
}

class Trace {
  public:
    bool open(const std::string& path, std::string* error) {
        if (path.empty())
            return true;
        file_ = fopen(path.c_str(), "we");
        if (file_ == nullptr) {
            *error = path + ": " + strerror(errno);
            return false;
        }
        return true;
    }
    ~Trace() {
        if (file_ != nullptr)
            fclose(file_);
    }
    // One line per frame: "recv" (host to device), "send" (device to host)
    // or "skip" (bytes that start no frame), then the bytes in hexadecimal.
    void line(const char* what, const uint8_t* data, size_t size) {
        if (file_ == nullptr)
            return;
        fputs(what, file_);
        for (size_t i = 0; i < size; ++i)
            fprintf(file_, " %02x", data[i]);
        fputc('\n', file_);
        fflush(file_);
    }

  private:
    FILE* file_ = nullptr;
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Writes all bytes to the non-blocking master; bytes the terminal cannot take
// (nobody reads the port) are lost, as on a line without a listener.
void writeOut(int master, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(master, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= size_t(n);
    }
}

} // namespace

int serveSdb(Lab& lab, const std::string& name, const SdbServeOptions& options, FILE* out,
             std::string* error) {
    Device* device = lab.device(name);
    const DeviceSpec* spec = lab.spec().device(name);
    if (device == nullptr || spec == nullptr) {
        *error = "no device '" + name + "' in " + labJsonPath(lab.dir());
        return 1;
    }
    SerialModel* port = device->serialFace();
    if (port == nullptr) {
        *error = "device '" + name + "' has no serial debug port";
        return 1;
    }
    Trace trace;
    if (!trace.open(options.tracePath, error))
        return 1;

    uint64_t delayNs = 0;
    unsigned delayLeft = ~0u;
    if (const FaultSpec* f = spec->fault("sdb-delay")) {
        uint64_t v = 0;
        if (!f->args.empty() && readNumber(nlohmann::ordered_json(f->args[0]), 3600000, &v))
            delayNs = v * 1000000ull;
        if (f->args.size() > 1 && readNumber(nlohmann::ordered_json(f->args[1]), 0xFFFFFFFF, &v))
            delayLeft = unsigned(v);
    }
    uint64_t byteGapNs = 0;
    if (const FaultSpec* f = spec->fault("sdb-byte-delay")) {
        uint64_t v = 0;
        if (!f->args.empty() && readNumber(nlohmann::ordered_json(f->args[0]), 60000000, &v))
            byteGapNs = v * 1000ull;
    }
    const bool paced = lab.timing() == Timing::Datasheet;
    // Replies are due at microsecond times; the default timer slack (50 us)
    // would add to every one of them.
    if (paced || byteGapNs != 0)
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    // SIGTERM and SIGINT end the loop through a signal descriptor.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t previous;
    if (sigprocmask(SIG_BLOCK, &stopSignals, &previous) != 0) {
        *error = std::string("cannot block SIGTERM/SIGINT: ") + strerror(errno);
        return 1;
    }
    struct Restore {
        sigset_t mask;
        ~Restore() { sigprocmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    Fd signals;
    signals.fd = signalfd(-1, &stopSignals, SFD_CLOEXEC);

    Fd master;
    master.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master.fd < 0 || grantpt(master.fd) != 0 || unlockpt(master.fd) != 0 || signals.fd < 0) {
        *error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
        return 1;
    }
    char path[128];
    if (ptsname_r(master.fd, path, sizeof path) != 0) {
        *error = std::string("cannot name the pseudo-terminal: ") + strerror(errno);
        return 1;
    }
    // The server keeps the terminal open itself, so the port stays usable
    // between host processes. It starts raw (no echo of replies back to the
    // device, no CR/LF translation) until the host sets it up.
    Fd terminal;
    terminal.fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.fd < 0) {
        *error = std::string(path) + ": " + strerror(errno);
        return 1;
    }
    struct termios tio {};
    tcgetattr(terminal.fd, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcsetattr(terminal.fd, TCSANOW, &tio);
    fcntl(master.fd, F_SETFL, fcntl(master.fd, F_GETFL) | O_NONBLOCK);

    fprintf(out, "%s\n", path);
    fflush(out);

    std::vector<uint8_t> pending;
    uint8_t chunk[4096];
    for (;;) {
        struct pollfd fds[2] = {{signals.fd, POLLIN, 0}, {master.fd, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = std::string("poll: ") + strerror(errno);
            return 1;
        }
        if (fds[0].revents != 0) {
            consumeSignal(signals.fd);
            break;
        }
        if (fds[1].revents == 0)
            continue;
        ssize_t got = ::read(master.fd, chunk, sizeof chunk);
        const uint64_t arrived = hostNowNs();
        if (got <= 0) {
            // EIO: no terminal side is open (cannot happen while the server
            // holds it); EAGAIN: nothing after all.
            if (got < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
                *error = std::string("read: ") + strerror(errno);
                return 1;
            }
            continue;
        }
        pending.insert(pending.end(), chunk, chunk + got);
        size_t at = 0;
        while (at < pending.size()) {
            long length = sdb::frameLength(pending.data() + at, pending.size() - at);
            if (length == 0)
                break;
            if (length < 0) {
                trace.line("skip", pending.data() + at, 1);
                ++at;
                continue;
            }
            std::vector<uint8_t> request(pending.begin() + long(at), pending.begin() + long(at) + length);
            at += size_t(length);
            trace.line("recv", request.data(), request.size());
            uint64_t byteNs = 0;
            if (paced) {
                struct termios now {};
                tcgetattr(master.fd, &now);
                byteNs = kBitsPerByte * kNsPerSecond / baudOf(cfgetospeed(&now));
            }
            // The request is on the device once its own bytes have crossed the line.
            uint64_t due = arrived + byteNs * request.size();
            for (const std::vector<uint8_t>& reply : lab.serialExchange(*port, request)) {
                if (delayNs != 0 && delayLeft > 0) {
                    if (delayLeft != ~0u)
                        --delayLeft;
                    due = std::max(due, hostNowNs()) + delayNs;
                }
                if (byteGapNs == 0) {
                    // The reply reaches the host when its last byte has crossed
                    // the line; it is handed over whole at that time.
                    due += byteNs * reply.size();
                    if (!waitUntil(due, signals.fd)) {
                        consumeSignal(signals.fd);
                        return 0;
                    }
                    trace.line("send", reply.data(), reply.size());
                    writeOut(master.fd, reply.data(), reply.size());
                } else {
                    trace.line("send", reply.data(), reply.size());
                    for (uint8_t b : reply) {
                        due += std::max(byteNs, byteGapNs);
                        if (!waitUntil(due, signals.fd)) {
                            consumeSignal(signals.fd);
                            return 0;
                        }
                        writeOut(master.fd, &b, 1);
                    }
                }
            }
        }
        pending.erase(pending.begin(), pending.begin() + long(at));
    }
    return 0;
}

} // namespace lab
