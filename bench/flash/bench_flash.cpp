// Flash engine benchmark: programs a 1 MiB image into lab parts of two kinds
// (256-byte and 512-byte pages) through the engine and reads it back, then
// prints
//   - register accesses per KiB programmed (and read) divided by the minimum
//     the SPI protocol needs (goal <= 1.02; lab timing "instant"; beside it
//     the engine's earlier floor), and
//   - the same program with the SPI controller's busy bit set for two reads
//     after every cycle (lab fault spi-busy-reads), against the same floor:
//     what a slow controller costs in polls;
//   - wall time of the erase and of the program under timing "datasheet"
//     divided by the floor: the sum of the parts' modelled busy times (the
//     engine sleeps through most of a busy time it has learnt and polls the
//     status without a pause near its end, so no polling interval rounds the
//     floor up; goal <= 1.05), and divided by the busy time plus the register
//     accesses the protocol needs at the cost one access took in the same
//     run's read-back (what is left is the host's sleep and wake-up latency);
//   - the wall time of the read-back, and the register accesses per KiB
//     programmed under "datasheet" against the protocol's floor (goal <= 1.10).
// Figures under "datasheet" are real time: a loaded host (see the load
// average printed) stretches them.
// Usage: bench_flash [--no-datasheet]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/device.h"
#include "cli/output.h"
#include "lab/lab.h"
#include "lab/models/switch_flash.h"
#include "switch/flash/spi_engine.h"
#include "switch/flash_session.h"
#include "switch/module.h"
#include "tessel/tessel.h"

namespace {

uint64_t g_accesses = 0;
const RegisterAccessTable* g_inner = nullptr;

int cRead8(const uint32_t* d, uint32_t a, uint8_t* v) {
    ++g_accesses;
    return g_inner->read8(d, a, v);
}
int cRead16(const uint32_t* d, uint32_t a, uint16_t* v) {
    ++g_accesses;
    return g_inner->read16(d, a, v);
}
int cRead32(const uint32_t* d, uint32_t a, uint32_t* v) {
    ++g_accesses;
    return g_inner->read32(d, a, v);
}
int cWrite8(const uint32_t* d, uint32_t a, uint8_t v) {
    ++g_accesses;
    return g_inner->write8(d, a, v);
}
int cWrite16(const uint32_t* d, uint32_t a, uint16_t v) {
    ++g_accesses;
    return g_inner->write16(d, a, v);
}
int cWrite32(const uint32_t* d, uint32_t a, uint32_t v) {
    ++g_accesses;
    return g_inner->write32(d, a, v);
}
const RegisterAccessTable kCounting = {cRead8, cRead16, cRead32, cWrite8, cWrite16, cWrite32};

CLI_PRINTF(1, 2) void quiet(const char*, ...) {}

struct Part {
    const char* id;
    unsigned cs;
};
const Part kParts[] = {{"0xEF601900", 1}, {"0x0102204D", 2}};
constexpr uint32_t kImage = 1u << 20;
constexpr uint32_t kOffset = 0x100000;

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Starts the library on a fresh lab with one switch holding both parts.
bool startLab(const std::string& dir, const char* timing, TesselDeviceInfo* record, DeviceListEntry* entry,
              unsigned busyReads = 0) {
    std::string flash;
    for (const Part& p : kParts)
        flash += std::string(flash.empty() ? "" : ", ") + "{\"cs\": " + std::to_string(p.cs) +
                 ", \"part\": \"" + p.id + "\"}";
    if (busyReads != 0)
        flash += "], \"faults\": [{\"name\": \"spi-busy-reads\", \"args\": [\"" + std::to_string(busyReads) +
                 "\"]}";
    std::string text =
        std::string("{\"format\": 1, \"timing\": \"") + timing +
        "\", \"devices\": [{\"name\": \"sw\", \"type\": \"switch\", \"reach\": {\"pcie\": "
        "{\"segment\": 0, \"bus\": 4, \"device\": 0, \"function\": 0}}, \"device-id\": \"0xC034\", "
        "\"revision\": \"0xB0\", \"lanes\": 96, \"flash\": [" +
        flash + "]}]}";
    lab::LabSpec spec;
    std::string error;
    if (!lab::parseLabJson(text, "lab.json", &spec, &error) || !lab::initLabState(dir, spec, &error) ||
        !lab::saveLabSpec(dir, spec, &error)) {
        std::fprintf(stderr, "bench_flash: %s\n", error.c_str());
        return false;
    }
    setenv("TESSEL_LAB", dir.c_str(), 1);
    if (TesselInitialize() != 0 || TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr) != 0 ||
        TesselGetDeviceInfo(0, sizeof *record, record) != 0) {
        std::fprintf(stderr, "bench_flash: the lab switch cannot be reached\n");
        return false;
    }
    *entry = DeviceListEntry{};
    entry->record = record;
    entry->recordSecond = record;
    entry->family = switchFamily(record->identity1);
    cliSetSelectedDevice(entry);
    return true;
}

// Register accesses the SPI protocol needs per page of `page` bytes: write
// enable (one cycle), opcode and 3-byte address (one 4-byte cycle), one cycle
// per data word, the busy-to-ready status reads (busy once, then ready), and
// the spot check of two words (opcode and address, two read cycles). A cycle
// is a data write, a command write and one completion read; a read cycle is
// a command write, a completion read and the data read; a status read is two
// cycles.
double programFloorPerPage(uint32_t page) {
    const double cycle = 3, statusRead = 3 + 3;
    return cycle + cycle + (page / 4) * cycle + 2 * statusRead + (cycle + 2 * cycle);
}
// The engine's earlier floor (what it did): write enable read back by a
// status read, opcode and address in two cycles, and an I/O-mode write before
// the spot check. Printed beside the protocol's floor.
double oldFloorPerPage(uint32_t page) {
    const double cycle = 3, statusRead = 3 + 3;
    return cycle + statusRead + 2 * cycle + (page / 4) * cycle + 2 * statusRead + (2 * cycle + 2 * cycle);
}
// A read: opcode and 3-byte address in one cycle, one read cycle per word.
double readFloorPerPage(uint32_t page) {
    return 3 + (page / 4) * 3.0;
}

} // namespace

int main(int argc, char** argv) {
    bool datasheet = !(argc > 1 && std::strcmp(argv[1], "--no-datasheet") == 0);
    g_out = {quiet, quiet, quiet, quiet, quiet, quiet};
    std::vector<uint8_t> image(kImage);
    uint32_t x = 12345;
    for (auto& b : image) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    char tmpl[] = "/tmp/bench_flash.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string root = tmpl;
    TesselDeviceInfo record{};
    DeviceListEntry entry{};

    std::printf("register accesses per KiB, timing instant (floor: the SPI protocol's need; old: the "
                "engine's earlier floor)\n");
    std::printf("%-16s %10s %10s %8s %10s %8s %10s %10s %8s\n", "part", "prog/KiB", "floor", "ratio", "old",
                "ratio", "read/KiB", "floor", "ratio");
    for (unsigned busyReads : {0u, 2u}) {
        if (!startLab(root + "/instant" + std::to_string(busyReads), "instant", &record, &entry, busyReads))
            return 1;
        for (const Part& part : kParts) {
            FlashSession session = flashSessionOf(&entry);
            SpiParams p;
            if (ssFlashOpInitialize(session, false, part.cs, &p) != 0 ||
                sspiEraseRange(&p, kOffset, kImage) != SSPI_OK)
                return 1;
            g_inner = p.accessors;
            p.accessors = &kCounting;
            g_accesses = 0;
            if (sspiWrite(&p, kOffset, image.data(), kImage) != SSPI_OK)
                return 1;
            const double progPerKiB = double(g_accesses) / (kImage / 1024);
            const double progFloor = programFloorPerPage(p.flashInfo.page) * (1024.0 / p.flashInfo.page);
            const double oldFloor = oldFloorPerPage(p.flashInfo.page) * (1024.0 / p.flashInfo.page);
            std::vector<uint8_t> back(kImage);
            g_accesses = 0;
            if (sspiRead(&p, kOffset, kImage, back.data()) != SSPI_OK || back != image)
                return 1;
            const double readPerKiB = double(g_accesses) / (kImage / 1024);
            const double readFloor = readFloorPerPage(p.flashInfo.page) * (1024.0 / p.flashInfo.page);
            const std::string name = std::string(part.id) + (busyReads != 0 ? " busy2" : "");
            std::printf("%-16s %10.1f %10.1f %8.3f %10.1f %8.3f %10.1f %10.1f %8.3f\n", name.c_str(),
                        progPerKiB, progFloor, progPerKiB / progFloor, oldFloor, progPerKiB / oldFloor,
                        readPerKiB, readFloor, readPerKiB / readFloor);
        }
        cliSetSelectedDevice(nullptr);
        TesselExit();
    }

    if (datasheet) {
        double load = 0;
        if (FILE* f = std::fopen("/proc/loadavg", "r")) {
            if (std::fscanf(f, "%lf", &load) != 1)
                load = 0;
            std::fclose(f);
        }
        std::printf("\ntiming datasheet, host load average %.2f\n", load);
        std::printf("%-16s %9s %9s %7s %9s %9s %7s %9s %7s %8s\n", "part", "erase s", "floor s", "ratio",
                    "prog s", "floor s", "ratio", "+io s", "ratio", "read s");
        if (!startLab(root + "/datasheet", "datasheet", &record, &entry))
            return 1;
        std::vector<double> accessesPerKiB;
        for (const Part& part : kParts) {
            lab::flash::PartInfo info{};
            for (const auto& k : lab::flash::knownParts())
                if (k.jedec == std::strtoul(part.id, nullptr, 16))
                    info = k;
            FlashSession session = flashSessionOf(&entry);
            SpiParams p;
            if (ssFlashOpInitialize(session, false, part.cs, &p) != 0)
                return 1;
            const double t0 = nowSeconds();
            if (sspiEraseRange(&p, kOffset, kImage) != SSPI_OK)
                return 1;
            g_inner = p.accessors;
            p.accessors = &kCounting;
            g_accesses = 0;
            const double t1 = nowSeconds();
            if (sspiWrite(&p, kOffset, image.data(), kImage) != SSPI_OK)
                return 1;
            const double t2 = nowSeconds();
            accessesPerKiB.push_back(double(g_accesses) / (kImage / 1024) /
                                     (programFloorPerPage(p.flashInfo.page) * (1024.0 / p.flashInfo.page)));
            std::vector<uint8_t> back(kImage);
            g_accesses = 0;
            if (sspiRead(&p, kOffset, kImage, back.data()) != SSPI_OK || back != image)
                return 1;
            const double t3 = nowSeconds();
            const double perAccess = (t3 - t2) / double(g_accesses);
            const double pages = double(kImage / p.flashInfo.page);
            const double eraseFloor = double(kImage / info.eraseUnit) * info.blockEraseUs / 1e6;
            const double progFloor = pages * info.pageProgramUs / 1e6;
            const double ioFloor = progFloor + pages * programFloorPerPage(p.flashInfo.page) * perAccess;
            std::printf("%-16s %9.3f %9.3f %7.3f %9.3f %9.3f %7.3f %9.3f %7.3f %8.3f\n", part.id, t1 - t0,
                        eraseFloor, (t1 - t0) / eraseFloor, t2 - t1, progFloor, (t2 - t1) / progFloor,
                        ioFloor, (t2 - t1) / ioFloor, t3 - t2);
        }
        for (size_t k = 0; k < accessesPerKiB.size(); ++k)
            std::printf("%-16s register accesses per KiB programmed / the protocol's floor: %.3f (goal <= 1.10)\n",
                        kParts[k].id, accessesPerKiB[k]);
        cliSetSelectedDevice(nullptr);
        TesselExit();
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
