// Exception handling: called from the common entry in start.S with the vector code
// (1 undefined instruction, 2 supervisor call, 3 prefetch abort, 4 data abort,
// 5 reserved) and the saved state. Returns the address to resume at; only a data
// abort with the resume flag set in BOOT_INFO returns.
#include <stdint.h>

#include "core/bootstatus.h"
#include "hw.h"

typedef struct ExcFrame {
    uint32_t dfsr, dfar, ifsr, ifar, isr, sctlr, spsr;
    uint32_t sp, lr; // of the interrupted mode
    uint32_t pad[3];
    uint32_t r[13];
    uint32_t excLr; // link register of the exception mode
} ExcFrame;
_Static_assert(sizeof(ExcFrame) == 26 * 4, "frame layout matches start.S");

#define EXC_DATA_ABORT 4u
#define PSR_T 0x20u

uint32_t excHandler(uint32_t code, ExcFrame* f) {
    if (code == EXC_DATA_ABORT) {
        uint8_t flags = rd8(BOOT_INFO_ABORT_FLAGS);
        wr8(BOOT_INFO_ABORT_FLAGS, (uint8_t)(flags | ABORT_FLAG_HAPPENED));
        // The abort link register is the faulting instruction + 8; resume after it.
        uint32_t resume = f->excLr - 4u;
        if (f->spsr & PSR_T) {
            uint16_t first = *(volatile uint16_t*)(uintptr_t)(f->excLr - 8u);
            if (first < 0xE800u) {
                resume = f->excLr - 6u; // 16-bit Thumb instruction
            }
        }
        if (flags & ABORT_FLAG_RESUME) {
            return resume;
        }
    }
    bootPrintf("BOOT: FATAL - exception %u DFSR=0x%08x DFAR=0x%08x IFSR=0x%08x IFAR=0x%08x LR=0x%08x\n",
               (unsigned)code, (unsigned)f->dfsr, (unsigned)f->dfar, (unsigned)f->ifsr, (unsigned)f->ifar,
               (unsigned)f->excLr);
    recoveryRequest(BOOT_RECOVERY_CODE);
}
