// Reads a 4 MiB firmware region of a lab expander with the shell's region
// reader and prints, from the lab's counters of the expander's node:
//   - SCSI commands issued / the minimum for the size and the chunk limit
//     (one size query and ceil(size / 256 KiB) data reads; goal 1.00),
//   - data bytes moved from the device / the region size (goal 1.00),
//   - the wall time of the read with the lab's "instant" timing.
// The two ratios hold across machines. Exits 1 when a ratio misses its goal
// or the read fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/device.h"
#include "fwsvc/proto/buffer.h"
#include "lab/lab.h"
#include "lab/models/scsi_node.h"
#include "tests/support/run.h"

namespace {

constexpr uint32_t kRegion = 4u << 20;

bool counters(const std::string& dir, uint64_t out[lab::scsi::kNodeCounters]) {
    std::string error;
    if (!lab::readScsiCounters(dir, out, &error)) {
        std::fprintf(stderr, "bench_scsi_region: %s\n", error.c_str());
        return false;
    }
    return true;
}

} // namespace

int main() {
    veldtest::TempDir dir;
    std::string labDir = dir.file("lab");
    std::string text = R"({"format": 1, "timing": "instant", "devices": [{"name": "exp", "type": "expander",
        "reach": {"scsi": {"sg": 1, "adapter": "0000:3b:00.0"}}, "family": "tolvan", "component-id": "0x246",
        "sas-address": "0x500605b0000272bf", "region-size": "0x400000", "image-size": "0x400000"}]})";
    lab::LabSpec spec;
    std::string error;
    if (!lab::parseLabJson(text, "lab.json", &spec, &error) || !lab::initLabState(labDir, spec, &error) ||
        !lab::saveLabSpec(labDir, spec, &error)) {
        std::fprintf(stderr, "bench_scsi_region: %s\n", error.c_str());
        return 1;
    }
    setenv("TESSEL_LAB", labDir.c_str(), 1);
    TesselDeviceInfo record{};
    if (TesselInitialize() != 0 || TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr) != 0 ||
        TesselGetDeviceInfo(0, sizeof record, &record) != 0) {
        std::fprintf(stderr, "bench_scsi_region: the lab expander was not found\n");
        return 1;
    }
    DeviceListEntry entry{};
    entry.record = &record;
    entry.recordSecond = &record;
    entry.family = TESSEL_FAMILY_TOLVAN;
    cliSetSelectedDevice(&entry);

    uint64_t before[lab::scsi::kNodeCounters], after[lab::scsi::kNodeCounters];
    if (!counters(labDir + "/exp", before))
        return 1;
    std::vector<uint8_t> region;
    auto t0 = std::chrono::steady_clock::now();
    int rc = exproto::readRegion(cliSelectedDevice(), 0x81, &region);
    auto t1 = std::chrono::steady_clock::now();
    if (!counters(labDir + "/exp", after))
        return 1;
    cliSetSelectedDevice(nullptr);
    TesselExit();
    if (rc != 0 || region.size() != kRegion) {
        std::fprintf(stderr, "bench_scsi_region: the region read failed\n");
        return 1;
    }
    const uint64_t commands = after[lab::scsi::kCommands] - before[lab::scsi::kCommands];
    const uint64_t bytesIn = after[lab::scsi::kBytesIn] - before[lab::scsi::kBytesIn];
    const uint64_t minimum = 1 + (kRegion + exproto::kReadChunk - 1) / exproto::kReadChunk;
    // The size query's 4 bytes are protocol, not region data.
    const double commandRatio = double(commands) / double(minimum);
    const double byteRatio = double(bytesIn - 4) / double(kRegion);
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    std::printf("read of a 4 MiB expander region (buffer 0x81, 256 KiB chunks), lab timing instant\n");
    std::printf("SCSI commands          %llu (minimum %llu)\n", static_cast<unsigned long long>(commands),
                static_cast<unsigned long long>(minimum));
    std::printf("commands / minimum     %.2f (goal 1.00)\n", commandRatio);
    std::printf("bytes moved / size     %.2f (goal 1.00)\n", byteRatio);
    std::printf("wall time              %.1f ms\n", ms);
    return commandRatio <= 1.0 && byteRatio <= 1.0 ? 0 : 1;
}
