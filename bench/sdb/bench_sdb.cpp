// Serial debug port benchmark.
//
// 1. Reads 64 KiB of a switch's memory over a port served by `veldlab
//    serve-sdb` with timing "datasheet" at 115200 baud, and prints
//    - bytes on the wire per 32-bit word read, against the protocol's minimum
//      (the 'n' frame path: 2 bytes out, 4 value bytes and the trailer in);
//    - the wall time against the line-rate floor of those bytes (10 bits a
//      byte; the protocol is half duplex, so every byte's time adds up).
//    The bytes are counted from the server's frame trace.
//    - the context switches per word of this process (getrusage: the command
//      side and the port's reader thread together).
//    Beside them, the bare latency of one such exchange over a pseudo-terminal
//    on this machine (a loaded machine adds wake-up latency to every word).
// 2. Runs the interactive `veldrun -sdb PORT`, lets it sit idle for 2 s with
//    the port open, and prints its CPU time against the wall time.
#include "tessel/tessel.h"

#include "tests/support/run.h"
#include "tests/support/served.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kBytes = 64 * 1024;
constexpr uint32_t kChunk = 4096;
constexpr uint32_t kBase = 0x10000000;
constexpr double kBaud = 115200.0;
constexpr double kMinBytesPerWord = 2 + 4 + 1;

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Bytes of the trace's "recv" and "send" lines from line `from` on.
void countTrace(const std::string& path, size_t from, uint64_t* out, uint64_t* in) {
    std::vector<std::string> lines = veldtest::lines(veldtest::readFile(path));
    *out = *in = 0;
    for (size_t i = from; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        uint64_t bytes = (l.size() - 4) / 3;
        if (l.rfind("recv", 0) == 0)
            *out += bytes;
        else if (l.rfind("send", 0) == 0)
            *in += bytes;
    }
}

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::string stat = veldtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::vector<std::string> f;
    std::string cur;
    for (size_t i = close + 2; i < stat.size(); ++i) {
        if (stat[i] == ' ') {
            f.push_back(cur);
            cur.clear();
        } else {
            cur += stat[i];
        }
    }
    // Fields after the name start at state (field 3): utime is 14, stime 15.
    if (f.size() < 13)
        return -1;
    return double(std::stoull(f[11]) + std::stoull(f[12])) / double(sysconf(_SC_CLK_TCK));
}

// The machine's own latency: microseconds of one exchange over a raw
// pseudo-terminal with a process that answers 5 bytes to every 2 at once
// (no line time), the exchange pattern of an 'n' read.
double ptyRoundTripUs(unsigned rounds) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return -1;
    struct termios tio {};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    pid_t child = fork();
    if (child == 0) {
        close(slave);
        uint8_t in[2], out[5] = {1, 2, 3, 4, 0x3E};
        for (unsigned r = 0; r < rounds; ++r) {
            size_t got = 0;
            while (got < 2) {
                ssize_t n = read(master, in + got, 2 - got);
                if (n <= 0)
                    _exit(1);
                got += size_t(n);
            }
            if (write(master, out, 5) != 5)
                _exit(1);
        }
        _exit(0);
    }
    close(master);
    const uint8_t frame[2] = {'n', 0x0D};
    double start = nowSeconds();
    for (unsigned r = 0; r < rounds; ++r) {
        if (write(slave, frame, 2) != 2)
            break;
        uint8_t reply[8];
        size_t got = 0;
        while (got < 5) {
            ssize_t n = read(slave, reply + got, sizeof reply - got);
            if (n <= 0)
                break;
            got += size_t(n);
        }
    }
    double us = (nowSeconds() - start) / rounds * 1e6;
    close(slave);
    waitpid(child, nullptr, 0);
    return us;
}

int fail(const char* what) {
    fprintf(stderr, "bench_sdb: %s\n", what);
    return 1;
}

} // namespace

int main() {
    veldtest::TempDir dir;
    std::string lab = dir.file("lab");
    if (veldtest::run(veldtest::binPath("veldlab"), {"init", lab}).status != 0)
        return fail("veldlab init failed");
    std::string json = veldtest::readFile(lab + "/lab.json");
    size_t at = json.find("\"instant\"");
    if (at == std::string::npos)
        return fail("lab.json has no timing");
    // BENCH_SDB_INSTANT=1 keeps timing "instant": no line time, only the
    // exchanges' own latency (for finding where time goes).
    const char* instant = getenv("BENCH_SDB_INSTANT");
    if (instant == nullptr || std::string(instant) != "1")
        json.replace(at, 9, "\"datasheet\"");
    veldtest::writeFile(lab + "/lab.json", json);

    std::string trace = dir.file("trace");
    veldtest::ServedSdb server(lab, "orrin2-b0", trace);
    if (!server.ok())
        return fail(server.error().c_str());

    // 1. 64 KiB over the port.
    setenv("TESSEL_LAB", lab.c_str(), 1);
    if (TesselInitialize() != 0)
        return fail("TesselInitialize failed");
    if (TesselDiscoverDevices(TESSEL_DISCOVERY_SERIAL, server.path().c_str()) != 0)
        return fail("no device on the served port");
    size_t mark = veldtest::lines(veldtest::readFile(trace)).size();
    uint32_t handle = 1;
    std::vector<uint8_t> buffer(kChunk);
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before); // every thread of this process: the command side and the reader
    double start = nowSeconds();
    for (uint32_t off = 0; off < kBytes; off += kChunk)
        if (TesselSwitchMemoryRead(&handle, kBase + off, buffer.data(), kChunk) != 0)
            return fail("memory read failed");
    double wall = nowSeconds() - start;
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    TesselExit();
    usleep(100000); // the trace's last line
    uint64_t out = 0, in = 0;
    countTrace(trace, mark, &out, &in);
    const double words = kBytes / 4.0;
    const double perWord = double(out + in) / words;
    const double floor = double(out + in) * 10.0 / kBaud;

    printf("Serial debug port, 64 KiB read at 115200 baud (timing %s)\n",
           instant != nullptr && std::string(instant) == "1" ? "instant" : "datasheet");
    printf("bytes host->device           %llu\n", static_cast<unsigned long long>(out));
    printf("bytes device->host           %llu\n", static_cast<unsigned long long>(in));
    printf("bytes per 32-bit word        %.3f\n", perWord);
    printf("  / protocol minimum (%.0f)   %.4f\n", kMinBytesPerWord, perWord / kMinBytesPerWord);
    printf("line-rate floor              %.3f s\n", floor);
    printf("wall time                    %.3f s\n", wall);
    printf("  / floor                    %.4f  (goal <= 1.10)\n", wall / floor);
    printf("time beyond the line per word %.1f us (host and server wake-ups)\n",
           (wall - floor) / words * 1e6);
    const double voluntary = double(after.ru_nvcsw - before.ru_nvcsw);
    const double involuntary = double(after.ru_nivcsw - before.ru_nivcsw);
    printf("context switches per word    %.3f (%.3f voluntary, %.3f involuntary; host process, all threads)\n",
           (voluntary + involuntary) / words, voluntary / words, involuntary / words);
    const double roundTrip = ptyRoundTripUs(4000);
    printf("this machine's bare pty exchange (2 bytes out, 5 back, no line time): %.1f us\n", roundTrip);
    printf("  wall / (floor + one bare exchange per word) %.4f\n", wall / (floor + words * roundTrip * 1e-6));
    std::string load = veldtest::readFile("/proc/loadavg");
    printf("load average                 %s", load.c_str());

    // 2. An idle veldrun with the port open.
    int in2[2], out2[2];
    if (pipe(in2) != 0 || pipe(out2) != 0)
        return fail("pipe failed");
    std::string veldrun = veldtest::binPath("veldrun");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in2[0], 0);
        dup2(out2[1], 1);
        close(in2[1]);
        close(out2[0]);
        setenv("TESSEL_LAB", lab.c_str(), 1);
        execl(veldrun.c_str(), veldrun.c_str(), "-sdb", server.path().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in2[0]);
    close(out2[1]);
    // Wait for the prompt: the device is selected and the port open.
    std::string seen;
    while (seen.find("> ") == std::string::npos) {
        struct pollfd p = {out2[0], POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return fail("veldrun shows no prompt");
        char buf[256];
        ssize_t n = read(out2[0], buf, sizeof buf);
        if (n <= 0)
            return fail("veldrun ended early");
        seen.append(buf, size_t(n));
    }
    double cpu0 = cpuSeconds(pid);
    double t0 = nowSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double cpu1 = cpuSeconds(pid);
    double idle = nowSeconds() - t0;
    (void)!write(in2[1], "quit\n", 5);
    close(in2[1]);
    char sink[256];
    while (read(out2[0], sink, sizeof sink) > 0) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
    printf(
        "idle veldrun with the port open: CPU %.3f s in %.3f s = %.2f %%  (goal < 2 %%; clock tick %.3f s)\n",
        cpu1 - cpu0, idle, 100.0 * (cpu1 - cpu0) / idle, 1.0 / double(sysconf(_SC_CLK_TCK)));
    return 0;
}
