// Decodes a synthetic firmware trace of 64 MiB (or the MiB given as the first
// argument), written by the lab's trace writer, with the shell's decoder into
// a sink that counts the text it is handed in 64 KiB pieces, and prints:
//   - the decode's throughput in MB/s of trace (goal: at least 200 MB/s),
//   - its time against floors measured in the same run over the same bytes:
//     a memchr pass (the machine's memory speed) and a plain walk of the
//     statement words with the same bounds checks but no rendering,
//   - the text produced per trace byte,
//   - resident memory holding the trace and the peak while decoding (the
//     kernel's peak mark is reset after the trace is written), the growth
//     against the trace size (the decoder keeps only its block table, the
//     compiled formats and one output piece besides the trace), and
//     getrusage's maxrss (which the reset also restarts).
// Each pass is timed in wall time and in this thread's CPU time, the best of
// five runs of each. Exits 1 when the decode fails or its CPU-time
// throughput misses 200 MB/s.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "cli/output.h"
#include "fwsvc/trace/decode.h"
#include "lab/models/expander_trace.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

long maxRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKiB(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long v = -1;
    const size_t n = strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, field, n) == 0 && line[n] == ':')
            v = strtol(line + n + 1, nullptr, 10);
    std::fclose(f);
    return v;
}

// Resets the kernel's peak-RSS mark (VmHWM) to the current RSS.
bool resetPeak() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr)
        return false;
    bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

class CountingSink : public extrace::TraceSink {
  public:
    void text(const char* data, size_t length) override {
        bytes += length;
        last = data[length - 1];
    }
    size_t bytes = 0;
    char last = 0;
};

// The fwtrace command's sink: the text through the print channel, as the
// command prints it (cliPrintText), or as it printed it before: 1 KiB pieces
// through cliPrint("%.*s").
class PrintSink : public extrace::TraceSink {
  public:
    explicit PrintSink(bool pieces) : pieces_(pieces) {}
    void text(const char* data, size_t length) override {
        bytes += length;
        if (!pieces_) {
            cliPrintText(data, length);
            return;
        }
        for (size_t at = 0; at < length; at += 1024) {
            const size_t n = length - at < 1024 ? length - at : 1024;
            cliPrint("%.*s", int(n), data + at);
        }
    }
    size_t bytes = 0;

  private:
    bool pieces_;
};

// Standard output to /dev/null while alive (what the print path writes is
// thrown away; the stdio work is still done).
class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
        }
    }

  private:
    int saved_ = -1;
};

// Wall time and this thread's CPU time of one pass, the best of five of each.
// On a machine shared with other work the CPU time is the steadier figure.
struct Times {
    double wall = 1e9, cpu = 1e9;
};

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

template <class F> Times best(F&& f) {
    Times t;
    for (int i = 0; i < 5; ++i) {
        const double c0 = threadCpu();
        const Clock::time_point a = Clock::now();
        f();
        const Clock::time_point b = Clock::now();
        const double c1 = threadCpu();
        t.wall = std::min(t.wall, seconds(a, b));
        t.cpu = std::min(t.cpu, c1 - c0);
    }
    return t;
}

// The statement area walked with the decoder's bounds but without rendering.
size_t walk(const std::vector<uint8_t>& t) {
    uint32_t s = 0;
    memcpy(&s, t.data() + 12, 4);
    size_t offset = 16 + size_t(s), statements = 0;
    while (offset < t.size() && t.size() - offset >= 4) {
        uint32_t w;
        memcpy(&w, t.data() + offset, 4);
        offset += 4;
        if (w > 0x04FFFFFF)
            continue;
        uint32_t n = w >> 24;
        if (offset + 4ull * n > t.size())
            continue;
        offset += 4 * n;
        ++statements;
    }
    return statements;
}

} // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? size_t(strtoul(argv[1], nullptr, 10)) : 64;
    if (mib == 0)
        mib = 64;
    const size_t size = mib << 20;
    std::vector<uint8_t> trace;
    const Times writer = best([&] { trace = lab::extrace::syntheticTrace(size, 1); });
    // The writer's own copies are gone; the peak from here on is the decode's.
    const bool peakReset = resetPeak();
    const long rssBefore = statusKiB("VmRSS");

    volatile size_t sink = 0;
    Times scan = best([&] {
        const uint8_t* p = trace.data();
        size_t left = trace.size(), hits = 0;
        while (const void* z = memchr(p, 0x5A, left)) {
            ++hits;
            size_t used = size_t(static_cast<const uint8_t*>(z) - p) + 1;
            p += used;
            left -= used;
        }
        sink = hits;
    });
    size_t statements = 0;
    Times walked = best([&] { statements = walk(trace); });

    CountingSink out;
    bool ok = true;
    Times decode = best([&] {
        CountingSink s;
        extrace::TraceDecoder d;
        ok = ok && d.open(trace.data(), trace.size(), s) == extrace::TraceStatus::Ok;
        d.decodeStatements(s);
        out = s;
    });
    const long peakAfter = statusKiB("VmHWM");
    (void)sink;
    // Through the command's print path, now and as it was.
    Times printed, pieces;
    {
        QuietStdout quiet;
        printed = best([&] {
            PrintSink s(false);
            extrace::TraceDecoder d;
            ok = ok && d.open(trace.data(), trace.size(), s) == extrace::TraceStatus::Ok;
            d.decodeStatements(s);
        });
        pieces = best([&] {
            PrintSink s(true);
            extrace::TraceDecoder d;
            ok = ok && d.open(trace.data(), trace.size(), s) == extrace::TraceStatus::Ok;
            d.decodeStatements(s);
        });
    }

    const double mb = double(size) / 1e6;
    const double rate = mb / decode.wall, cpuRate = mb / decode.cpu;
    std::printf("trace: %zu MiB, %zu statements, %zu bytes of text (%.2f per trace byte)\n", mib, statements,
                out.bytes, double(out.bytes) / double(size));
    std::printf("%-16s %10s %10s %10s %10s %16s\n", "pass", "wall ms", "MB/s", "cpu ms", "MB/s (cpu)",
                "decode / pass");
    auto row = [&](const char* name, const Times& t) {
        std::printf("%-16s %10.1f %10.1f %10.1f %10.1f %9.1f / %4.1f\n", name, t.wall * 1e3, mb / t.wall,
                    t.cpu * 1e3, mb / t.cpu, decode.wall / t.wall, decode.cpu / t.cpu);
    };
    row("decode", decode);
    row("print path", printed);
    row("1 KiB %.*s", pieces);
    row("floor memchr", scan);
    row("floor word walk", walked);
    std::printf("decode throughput: %.1f MB/s wall, %.1f MB/s cpu (goal >= 200 MB/s)\n", rate, cpuRate);
    std::printf(
        "through the print path: %.1f MB/s cpu (goal >= 400 MB/s); the earlier 1 KiB pieces: %.1f MB/s "
        "cpu (%.2f x)\n",
        mb / printed.cpu, mb / pieces.cpu, pieces.cpu / printed.cpu);
    std::printf("lab writer: %.1f ms cpu (the lab's own work of making the trace)\n", writer.cpu * 1e3);
    if (peakReset && rssBefore > 0 && peakAfter > 0)
        std::printf(
            "memory: RSS %ld KiB holding the trace, peak %ld KiB while decoding; peak growth %.4f x trace "
            "size\n",
            rssBefore, peakAfter, double(peakAfter - rssBefore) * 1024.0 / double(size));
    std::printf("getrusage maxrss: %ld KiB (the peak since the reset)\n", maxRssKiB());
    if (!ok || out.bytes == 0) {
        std::fprintf(stderr, "bench_trace_decode: the decode failed\n");
        return 1;
    }
    return cpuRate >= 200.0 ? 0 : 1;
}
