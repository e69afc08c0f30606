// Boot-status posts and the recovery request.
#include "core/bootstatus.h"
#include "hw.h"

void bootStatusPost(uint32_t code, uint32_t selector) {
    // A nonzero selector posts to register A, and zero posts to register B.
    uint32_t reg = selector ? BOOT_STATUS_REG_A : BOOT_STATUS_REG_B;
    wr32(reg, bootStatusValue(rd32(reg), code));
}

void recoveryRequest(uint32_t code) {
    // The watchdog is stopped before the code is written, and then the core spins forever.
    wr32(WATCHDOG_CTRL, 0);
    wr32(RECOVERY_REG, code);
    for (;;) {
        __asm__ volatile("" ::: "memory");
    }
}
