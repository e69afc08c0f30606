#include <gtest/gtest.h>

#include "sim/sim.h"
#include "tests/e2e/boot/blob.h"

using namespace bootblob;

TEST(BootSmoke, Boots) {
    std::string image = makeImage(0x10000);
    veldsim::BootConfig cfg;
    cfg.blob = bytes(makeBlob(image));
    auto run = veldsim::runBoot(VELDBOOT_ELF, cfg);
    std::printf("err=%s pc=%08x cpsr=%08x\n%s\n", run.error.c_str(), run.pc, run.cpsr, run.uart.c_str());
    for (auto& w : run.status) std::printf("%08x <- %08x\n", w.addr, w.value);
    EXPECT_TRUE(run.handedOff);
}
