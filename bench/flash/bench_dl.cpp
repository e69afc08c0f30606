// The switch's firmware download as the user runs it: `veldrun dl -f <1 MiB
// image> -r 1 -s` against a lab switch under timing "datasheet": the full
// rewrite (-full), the same image again (nothing to write: against a plain
// read of the region), one of the image's 16 erase units changed (against
// 1/16 of the full download plus the read of the region) and the header page
// changed, each with the lab's erase and page-program counts; and prints
//   - over PCIe: wall time divided by the floor of the flash work: the region's
//     block erases and the image's page programs at the part's datasheet busy
//     times (the engine sleeps through a busy time it has learnt and polls near
//     its end, so no polling interval rounds them up), plus the read-back of
//     the image, measured in the same run as `veldrun ul -f` of the same range
//     (goal <= 1.05);
//   - over the serial debug port at 115200 baud: wall time divided by the
//     line-rate floor (10 bits a byte of the frames on the wire, counted from
//     the server's trace) plus the erase floor, during which the line is idle.
//     The serial image is 16 KiB by default (BENCH_DL_SERIAL_SIZE=bytes changes
//     it; 64 KiB takes minutes, 1 MiB more than an hour on the line).
// Usage: bench_dl [--no-serial | --serial-only]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lab/models/switch_flash.h"
#include "tests/support/run.h"
#include "tests/support/served.h"

namespace {

constexpr double kBaud = 115200.0;
constexpr uint32_t kChained = 1024 + 128; // the builder's SBR bootloader and status images
constexpr uint32_t kRegion = 0x200000;    // firmware copy 1 of the factory table
constexpr uint32_t kRegionAt = 0x200000;
constexpr const char* kPart = "0xEF601900"; // the demo switches' part
constexpr uint32_t kPage = 256, kEraseUnit = 0x10000;

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int fail(const std::string& what) {
    std::fprintf(stderr, "bench_dl: %s\n", what.c_str());
    return 1;
}

struct Floors {
    double erase = 0, program = 0;
};

Floors flashFloors(uint32_t imageBytes) {
    lab::flash::PartInfo info{};
    for (const auto& k : lab::flash::knownParts())
        if (k.jedec == std::strtoul(kPart, nullptr, 16))
            info = k;
    Floors f;
    f.erase = (kRegion / kEraseUnit) * (info.blockEraseUs / 1e6);
    f.program = ((imageBytes + kPage - 1) / kPage) * (info.pageProgramUs / 1e6);
    return f;
}

void countTrace(const std::string& path, uint64_t* out, uint64_t* in) {
    *out = *in = 0;
    for (const std::string& l : veldtest::lines(veldtest::readFile(path))) {
        const uint64_t bytes = l.size() > 4 ? (l.size() - 4) / 3 : 0;
        if (l.rfind("recv", 0) == 0)
            *out += bytes;
        else if (l.rfind("send", 0) == 0)
            *in += bytes;
    }
}

struct Lab {
    veldtest::TempDir dir;
    std::string path() const { return dir.file("lab"); }
    bool make() {
        if (veldtest::run(veldtest::binPath("veldlab"), {"init", path(), "--profile", "demo"}).status != 0)
            return false;
        std::string json = veldtest::readFile(path() + "/lab.json");
        const size_t at = json.find("\"instant\"");
        if (at == std::string::npos)
            return false;
        json.replace(at, 9, "\"datasheet\"");
        veldtest::writeFile(path() + "/lab.json", json);
        return true;
    }
    std::string firmware(uint32_t total) {
        const std::string file = dir.file("fw-" + std::to_string(total) + ".bin");
        char size[32];
        std::snprintf(size, sizeof size, "0x%x", total - kChained);
        if (veldtest::run(veldtest::binPath("veldlab"),
                          {"make-firmware", "orrin2", file, "--fw-version", "1.2.5.0", "--size", size})
                .status != 0)
            return "";
        return file;
    }
    // Reads and clears the lab's counters; the part's erases and page programs.
    void stats(uint64_t* erases = nullptr, uint64_t* programs = nullptr) {
        veldtest::RunResult r = veldtest::run(veldtest::binPath("veldlab"), {"stats", path(), "--reset"});
        for (const std::string& l : veldtest::lines(r.out)) {
            unsigned long long v = 0;
            char name[64];
            if (std::sscanf(l.c_str(), "%63s %llu", name, &v) != 2)
                continue;
            if (erases != nullptr && std::strcmp(name, "flash-erases") == 0)
                *erases = v;
            if (programs != nullptr && std::strcmp(name, "flash-programs") == 0)
                *programs = v;
        }
    }
    veldtest::RunResult veldrun(const std::vector<std::string>& args) {
        veldtest::RunOptions o;
        o.cwd = dir.path();
        o.env["TESSEL_LAB"] = path();
        return veldtest::run(veldtest::binPath("veldrun"), args, o);
    }
};

} // namespace

int main(int argc, char** argv) {
    const bool serial = !(argc > 1 && std::strcmp(argv[1], "--no-serial") == 0);
    const bool pcieToo = !(argc > 1 && std::strcmp(argv[1], "--serial-only") == 0);

    // Over PCIe: switch 2 of the demo lab (second generation, part 0xEF601900).
    double t0 = 0;
    veldtest::RunResult r;
    if (pcieToo) {
        Lab pcie;
        if (!pcie.make())
            return fail("veldlab init failed");
        const uint32_t image = 1u << 20;
        const std::string fw = pcie.firmware(image);
        if (fw.empty())
            return fail("veldlab make-firmware failed");
        const std::string flashFile = pcie.path() + "/orrin2-b0/flash-cs0.bin";
        struct Run {
            double wall = 0;
            uint64_t erases = 0, programs = 0;
        };
        auto download = [&](bool full, Run* out) {
            pcie.stats();
            std::vector<std::string> args = {"-i", "2", "dl", "-f", fw, "-r", "1", "-s"};
            if (full)
                args.push_back("-full");
            t0 = nowSeconds();
            r = pcie.veldrun(args);
            out->wall = nowSeconds() - t0;
            pcie.stats(&out->erases, &out->programs);
            return r.status == 0 && r.out.find("Post validation of the image is successful.") != std::string::npos;
        };
        Run full, same, oneUnit, header;
        if (!download(true, &full))
            return fail("dl -full over PCIe failed:\n" + r.out + r.err);
        if (!download(false, &same) || r.out.find("already up to date") == std::string::npos)
            return fail("dl of the same image over PCIe failed:\n" + r.out + r.err);
        // One byte of unit 5 of the copy changed behind the tool's back: one
        // unit of the image's 16 differs (the header's unit is rewritten too).
        auto flip = [&](uint32_t at) {
            std::string bytes = veldtest::readFile(flashFile);
            bytes[at] = char(~uint8_t(bytes[at]));
            veldtest::writeFile(flashFile, bytes);
        };
        flip(kRegionAt + 5 * kEraseUnit + 0x100);
        if (!download(false, &oneUnit))
            return fail("dl of one differing unit over PCIe failed:\n" + r.out + r.err);
        flip(kRegionAt + 0x10); // the header page only
        if (!download(false, &header))
            return fail("dl of a differing header over PCIe failed:\n" + r.out + r.err);
        char range[64];
        std::snprintf(range, sizeof range, "0x%x", image);
        t0 = nowSeconds();
        r = pcie.veldrun(
            {"-i", "2", "ul", "-f", "-offset", "0x200000", "-size", range, "-o", "back.bin", "-s"});
        const double read = nowSeconds() - t0;
        if (r.status != 0 || veldtest::readFile(pcie.dir.file("back.bin")) != veldtest::readFile(fw))
            return fail("ul over PCIe failed");
        std::snprintf(range, sizeof range, "0x%x", kRegion);
        t0 = nowSeconds();
        r = pcie.veldrun(
            {"-i", "2", "ul", "-f", "-offset", "0x200000", "-size", range, "-o", "region.bin", "-s"});
        const double regionRead = nowSeconds() - t0;
        if (r.status != 0)
            return fail("ul of the region over PCIe failed");
        const Floors f = flashFloors(image);
        const double floor = f.erase + f.program + read;
        std::printf("dl -f of a 1 MiB firmware image into region 1 (2 MiB), part %s, timing datasheet\n",
                    kPart);
        std::printf("%-22s %9s %9s %9s %9s %9s %8s\n", "download", "wall s", "erase s", "prog s", "read s",
                    "floor s", "ratio");
        std::printf("%-22s %9.3f %9.3f %9.3f %9.3f %9.3f %8.3f  (goal <= 1.05)\n", "-full", full.wall, f.erase,
                    f.program, read, floor, full.wall / floor);
        std::printf("%-22s %9.3f %39s %9.3f %8.3f  (floor: ul of the region; goal <= 1.1)\n", "same image",
                    same.wall, "", regionRead, same.wall / regionRead);
        const double sixteenth = full.wall / 16 + regionRead;
        std::printf("%-22s %9.3f %39s %9.3f %8.3f  (floor: 1/16 of -full + ul of the region; goal <= 1)\n",
                    "1 of 16 units differs", oneUnit.wall, "", sixteenth, oneUnit.wall / sixteenth);
        std::printf("%-22s %9.3f %39s %9.3f %8.3f\n", "header page differs", header.wall, "", sixteenth,
                    header.wall / sixteenth);
        std::printf("lab counters: erases / page programs: -full %llu / %llu, same image %llu / %llu, "
                    "1 of 16 units %llu / %llu, header page %llu / %llu\n",
                    static_cast<unsigned long long>(full.erases), static_cast<unsigned long long>(full.programs),
                    static_cast<unsigned long long>(same.erases), static_cast<unsigned long long>(same.programs),
                    static_cast<unsigned long long>(oneUnit.erases),
                    static_cast<unsigned long long>(oneUnit.programs),
                    static_cast<unsigned long long>(header.erases),
                    static_cast<unsigned long long>(header.programs));
    }
    if (!serial)
        return 0;

    // Over the serial debug port of the same kind of switch at 115200 baud.
    const char* sizeText = std::getenv("BENCH_DL_SERIAL_SIZE");
    const uint32_t serialImage = sizeText != nullptr ? uint32_t(std::strtoul(sizeText, nullptr, 0)) : 0x4000;
    Lab sdb;
    if (!sdb.make())
        return fail("veldlab init failed");
    const std::string sfw = sdb.firmware(serialImage);
    if (sfw.empty())
        return fail("veldlab make-firmware failed");
    const std::string trace = sdb.dir.file("trace");
    double swall = 0;
    {
        veldtest::ServedSdb server(sdb.path(), "orrin2-b0", trace);
        if (!server.ok())
            return fail(server.error());
        t0 = nowSeconds();
        r = sdb.veldrun({"-sdb", server.path(), "dl", "-f", sfw, "-r", "1", "-s"});
        swall = nowSeconds() - t0;
        if (r.status != 0 || r.out.find("Post validation of the image is successful.") == std::string::npos)
            return fail("dl over the serial port failed:\n" + r.out + r.err);
    }
    uint64_t out = 0, in = 0;
    countTrace(trace, &out, &in);
    const double line = double(out + in) * 10.0 / kBaud;
    const Floors sf = flashFloors(serialImage);
    std::printf("\ndl -f of a %u-byte firmware image over the serial debug port at 115200 baud\n",
                serialImage);
    std::printf("%-10s %9s %12s %9s %9s %9s %8s\n", "reach", "wall s", "wire bytes", "line s", "erase s",
                "floor s", "ratio");
    std::printf("%-10s %9.3f %12llu %9.3f %9.3f %9.3f %8.3f\n", "serial", swall,
                static_cast<unsigned long long>(out + in), line, sf.erase, line + sf.erase,
                swall / (line + sf.erase));
    std::printf("load average %s", veldtest::readFile("/proc/loadavg").c_str());
    return 0;
}
