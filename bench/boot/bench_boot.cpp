// Instructions veldboot executes from its entry point to the image's first
// instruction, set against the instructions zlib's raw inflate alone needs for the
// same stream (the inflate-alone program: the same zlib build, compiler flags and
// heap, counted from its call of inflateInit2 to its return from inflateEnd). Both
// run in the same emulator, so the counts and the ratio hold across machines.
//
// The 4 KiB image shows the fixed cost: start-up, tables, zeroing the whole image
// area and the cache maintenance. Goals: a fixed cost of at most 1.0 M instructions
// and, for the 1 MiB image, at most 1.2 times inflate alone. Exits 1 when a goal is
// missed or a run fails.
#include <cstdio>
#include <string>

#include "sim/sim.h"
#include "tests/e2e/boot/blob.h"

namespace {

constexpr double kFixedGoal = 1.0e6;
constexpr double kRatioGoal = 1.2;

bool count(const std::string& elf, const std::string& blob, uint32_t countFrom, uint64_t* instructions) {
    veldsim::BootConfig cfg;
    cfg.blob = bootblob::bytes(blob);
    cfg.countInstructions = true;
    cfg.countFrom = countFrom;
    veldsim::BootRun run = veldsim::runBoot(elf, cfg);
    if (!run.handedOff || !run.error.empty()) {
        std::fprintf(stderr, "%s: run of a %zu-byte blob failed: %s\n%s", elf.c_str(), blob.size(),
                     run.error.c_str(), run.uart.c_str());
        return false;
    }
    *instructions = run.instructions;
    return true;
}

// Address of a function of the inflate-alone program (Thumb: without bit 0).
bool functionAddress(const std::string& elf, const char* name, uint32_t* addr) {
    std::string error;
    auto symbols = veldsim::elfSymbols(elf, &error);
    auto it = symbols.find(name);
    if (it == symbols.end()) {
        std::fprintf(stderr, "%s: no symbol %s %s\n", elf.c_str(), name, error.c_str());
        return false;
    }
    *addr = it->second & ~1u;
    return true;
}

const char* label(uint32_t size) {
    switch (size) {
    case 0x1000u:
        return "4 KiB";
    case 0x10000u:
        return "64 KiB";
    case 0x100000u:
        return "1 MiB";
    default:
        return "4 MiB";
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string bootElf = argc > 1 ? argv[1] : VELDBOOT_ELF;
    std::string inflateElf = argc > 2 ? argv[2] : INFLATE_ALONE_ELF;
    uint32_t inflateEntry = 0;
    if (!functionAddress(inflateElf, "inflateAlone", &inflateEntry)) {
        return 1;
    }

    std::printf("veldboot: instructions from reset to hand-off against zlib's raw inflate alone\n");
    std::printf("%-8s %9s %12s %14s %12s %8s\n", "image", "deflate", "boot", "inflate alone", "boot-inflate",
                "ratio");
    uint64_t fixed = 0;
    double ratio1M = 0;
    for (uint32_t size : {0x1000u, 0x10000u, 0x100000u, 0x400000u}) {
        std::string blob = bootblob::makeBlob(bootblob::makeImage(size));
        uint64_t boot = 0, inflate = 0;
        if (!count(bootElf, blob, 0, &boot) || !count(inflateElf, blob, inflateEntry, &inflate)) {
            return 1;
        }
        double ratio = static_cast<double>(boot) / static_cast<double>(inflate);
        std::printf("%-8s %9zu %12llu %14llu %12lld %8.3f\n", label(size), blob.size() - 24,
                    static_cast<unsigned long long>(boot), static_cast<unsigned long long>(inflate),
                    static_cast<long long>(boot) - static_cast<long long>(inflate), ratio);
        if (size == 0x1000u) {
            fixed = boot;
        } else if (size == 0x100000u) {
            ratio1M = ratio;
        }
    }
    bool fixedMet = static_cast<double>(fixed) <= kFixedGoal;
    bool ratioMet = ratio1M <= kRatioGoal;
    std::printf("fixed cost (4 KiB image, reset to hand-off): %.3f M instructions (goal <= %.1f M): %s\n",
                static_cast<double>(fixed) / 1e6, kFixedGoal / 1e6, fixedMet ? "met" : "MISSED");
    std::printf("1 MiB image: %.3f x inflate alone (goal <= %.2f): %s\n", ratio1M, kRatioGoal,
                ratioMet ? "met" : "MISSED");
    return fixedMet && ratioMet ? 0 : 1;
}
