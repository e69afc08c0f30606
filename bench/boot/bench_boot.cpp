// Prints the instructions veldboot executes from its entry point to the image's first
// instruction, per KiB of inflated image, for a 1 MiB and a 4 MiB image (a 4 KiB image
// shows the fixed cost: start-up, tables and zeroing the whole image area). The counts
// come from the emulator and hold across machines.
#include <cstdio>
#include <string>

#include "sim/sim.h"
#include "tests/e2e/boot/blob.h"

int main(int argc, char** argv) {
    std::string elf = argc > 1 ? argv[1] : VELDBOOT_ELF;
    std::printf("%-8s %12s %14s %12s\n", "image", "deflate", "instructions", "instr/KiB");
    for (uint32_t size : {0x1000u, 0x100000u, 0x400000u}) {
        std::string image = bootblob::makeImage(size);
        std::string blob = bootblob::makeBlob(image);
        veldsim::BootConfig cfg;
        cfg.blob = bootblob::bytes(blob);
        cfg.countInstructions = true;
        veldsim::BootRun run = veldsim::runBoot(elf, cfg);
        if (!run.handedOff || !run.error.empty()) {
            std::fprintf(stderr, "boot of %u bytes failed: %s\n%s", size, run.error.c_str(),
                         run.uart.c_str());
            return 1;
        }
        std::printf("%-8s %12zu %14llu %12.1f\n",
                    size == 0x1000u     ? "4 KiB"
                    : size == 0x100000u ? "1 MiB"
                                        : "4 MiB",
                    blob.size() - 24, static_cast<unsigned long long>(run.instructions),
                    static_cast<double>(run.instructions) / (size / 1024.0));
    }
    return 0;
}
