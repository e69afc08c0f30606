// Downloads a 4 MiB firmware image into a lab expander with `veldrun dl -f
// img -s -nr` and prints, from the lab's counters of the expander's node:
//   - SCSI commands issued / the fewest the download needs (goal 1.00): one
//     header probe of the running image, the running image read whole (a
//     size query and one read per 256 KiB), the image written in 256 KiB
//     chunks, and the pending copy read back whole for the comparison,
//   - data bytes written to the device / the image size (goal 1.00),
//   - the wall time of the run with the lab's "instant" timing.
// The ratios hold across machines. Exits 1 when a ratio misses its goal or
// the download fails.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lab/models/expander_image.h"
#include "lab/models/scsi_node.h"
#include "tests/support/run.h"

namespace {

constexpr uint32_t kImage = 4u << 20;
constexpr uint32_t kRegion = 4u << 20;
constexpr uint32_t kChunk = 256u << 10;

bool counters(const std::string& dir, uint64_t out[lab::scsi::kNodeCounters]) {
    std::string error;
    if (!lab::readScsiCounters(dir, out, &error)) {
        std::fprintf(stderr, "bench_expander_dl: %s\n", error.c_str());
        return false;
    }
    return true;
}

uint64_t chunks(uint64_t size) {
    return (size + kChunk - 1) / kChunk;
}

} // namespace

int main() {
    veldtest::TempDir dir;
    const std::string labDir = dir.file("lab");
    veldtest::RunResult r =
        veldtest::run(veldtest::binPath("veldlab"), {"init", labDir, "--profile", "empty"});
    if (r.status != 0) {
        std::fprintf(stderr, "bench_expander_dl: %s", r.err.c_str());
        return 1;
    }
    veldtest::writeFile(labDir + "/lab.json",
                        R"({"format": 1, "timing": "instant", "devices": [{"name": "exp",
        "type": "expander", "reach": {"scsi": {"sg": 1, "adapter": "0000:3b:00.0"}}, "family": "vesko",
        "component-id": "0x233", "sas-address": "0x500605b000027300", "region-size": "0x400000",
        "image-size": "0x10000"}]})");
    lab::eximg::ImageSpec spec;
    spec.size = kImage;
    spec.version = 0x03020000;
    spec.chain = {{1, 0x400, 0}};
    std::vector<uint8_t> image = lab::eximg::buildImage(spec);
    veldtest::writeFile(dir.file("img.bin"), std::string(image.begin(), image.end()));

    veldtest::RunOptions o;
    o.cwd = dir.path();
    o.env["TESSEL_LAB"] = labDir;
    // Discovery alone, to subtract its commands from the download's.
    veldtest::RunResult list = veldtest::run(veldtest::binPath("veldrun"), {"--list"}, o);
    uint64_t a[lab::scsi::kNodeCounters] = {}, b[lab::scsi::kNodeCounters] = {},
             c[lab::scsi::kNodeCounters] = {};
    if (list.status != 0 || !counters(labDir + "/exp", a))
        return 1;
    list = veldtest::run(veldtest::binPath("veldrun"), {"--list"}, o);
    if (!counters(labDir + "/exp", b))
        return 1;
    const uint64_t discovery = b[lab::scsi::kCommands] - a[lab::scsi::kCommands];
    auto start = std::chrono::steady_clock::now();
    r = veldtest::run(veldtest::binPath("veldrun"), {"-i", "1", "dl", "-f", "img.bin", "-s", "-nr"}, o);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.status != 0 || !counters(labDir + "/exp", c)) {
        std::fprintf(stderr, "bench_expander_dl: the download failed\n%s%s", r.out.c_str(), r.err.c_str());
        return 1;
    }
    const uint64_t issued = c[lab::scsi::kCommands] - b[lab::scsi::kCommands] - discovery;
    const uint64_t minimum = 1 + (1 + chunks(kRegion)) + chunks(kImage) + (1 + chunks(kRegion));
    const uint64_t written = c[lab::scsi::kBytesOut] - b[lab::scsi::kBytesOut];
    const double commandRatio = double(issued) / double(minimum);
    const double byteRatio = double(written) / double(kImage);
    std::printf("expander dl of a %u MiB image (region %u MiB, -nr), lab timing instant\n", kImage >> 20,
                kRegion >> 20);
    std::printf("  SCSI commands      %llu issued / %llu minimum = %.2f (goal 1.00)\n",
                static_cast<unsigned long long>(issued), static_cast<unsigned long long>(minimum),
                commandRatio);
    std::printf("  bytes written      %llu / %u image = %.2f (goal 1.00)\n",
                static_cast<unsigned long long>(written), kImage, byteRatio);
    std::printf("  discovery          %llu commands per run (not counted above)\n",
                static_cast<unsigned long long>(discovery));
    std::printf("  wall time          %.3f s for the whole veldrun run\n", seconds);
    return commandRatio <= 1.0 && byteRatio <= 1.0 ? 0 : 1;
}
