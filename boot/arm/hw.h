// Registers of the chip and of the processor that the boot stage uses.
#ifndef VELDBOOT_HW_H
#define VELDBOOT_HW_H

#include <stdint.h>

#define UART_BASE 0x2A050000u
#define UART_DATA (UART_BASE + 0x00u)
#define UART_LSR (UART_BASE + 0x14u)
#define UART_LSR_TX_EMPTY 0x40u

#define TIMER_BASE 0x2A0A0000u
#define TIMER_COUNT (TIMER_BASE + 0x0Cu)

#define BOOT_STATUS_REG_A 0xFFF00A14u // selector nonzero
#define BOOT_STATUS_REG_B 0xFFF00A18u // selector zero
#define CHIP_ID_REG 0xFFF00000u       // bits 31-16 chip id
#define CHIP_REV_REG 0xFFF00004u      // bits 7-0 revision
#define RECOVERY_REG 0xFFE80000u
#define WATCHDOG_CTRL 0xFFEB0014u

#define BOOT_INFO_ADDR 0x7FFF80u
#define BOOT_INFO_ABORT_FLAGS (BOOT_INFO_ADDR + 0x3Au)
#define ABORT_FLAG_RESUME 0x01u
#define ABORT_FLAG_HAPPENED 0x04u

#define BOOT_DEST 0xB4000u
#define BOOT_MAX_DECOMP 0x49C000u
#define BOOT_STAGING 0x550000u

#define CHIP_ID_CACHE_WORKAROUND 0xC030u
#define CHIP_REV_CACHE_WORKAROUND 0xA0u

static inline uint32_t rd32(uint32_t addr) {
    return *(volatile uint32_t*)(uintptr_t)addr;
}
static inline void wr32(uint32_t addr, uint32_t v) {
    *(volatile uint32_t*)(uintptr_t)addr = v;
}
static inline uint8_t rd8(uint32_t addr) {
    return *(volatile uint8_t*)(uintptr_t)addr;
}
static inline void wr8(uint32_t addr, uint8_t v) {
    *(volatile uint8_t*)(uintptr_t)addr = v;
}

#define SCTLR_M 0x0001u
#define SCTLR_C 0x0004u
#define SCTLR_Z 0x0800u
#define SCTLR_I 0x1000u
#define SCTLR_MMU_ON_BITS 0x1805u

static inline uint32_t readSctlr(void) {
    uint32_t v;
    __asm__ volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
    return v;
}
static inline void writeSctlr(uint32_t v) {
    __asm__ volatile("mcr p15, 0, %0, c1, c0, 0\n\tisb" ::"r"(v) : "memory");
}
static inline void writeTtbcr(uint32_t v) {
    __asm__ volatile("mcr p15, 0, %0, c2, c0, 2" ::"r"(v));
}
static inline void writeMair0(uint32_t v) {
    __asm__ volatile("mcr p15, 0, %0, c10, c2, 0" ::"r"(v));
}
static inline void writeMair1(uint32_t v) {
    __asm__ volatile("mcr p15, 0, %0, c10, c2, 1" ::"r"(v));
}
static inline void writeDacr(uint32_t v) {
    __asm__ volatile("mcr p15, 0, %0, c3, c0, 0" ::"r"(v));
}
static inline void writeTtbr0(uint32_t lo, uint32_t hi) {
    __asm__ volatile("mcrr p15, 0, %0, %1, c2" ::"r"(lo), "r"(hi) : "memory");
}
static inline void invalidateTlbAndBranchPredictor(void) {
    __asm__ volatile("dsb\n\t"
                     "mcr p15, 0, %0, c8, c7, 0\n\t" // TLBIALL
                     "mcr p15, 0, %0, c7, c5, 6\n\t" // BPIALL
                     "dsb\n\t"
                     "isb" ::"r"(0)
                     : "memory");
}

// Clean and invalidate every data cache level by set and way (start.S, ARM state).
void cacheCleanInvalidateAll(void);

// Zeroes [addr, addr + size) in 32-byte steps of one eight-register store each
// (start.S, ARM state). size is a multiple of 32, addr word-aligned.
void zeroArea(uint32_t addr, uint32_t size);

// Board-level helpers (status.c, uart.c).
void bootStatusPost(uint32_t code, uint32_t selector);
void recoveryRequest(uint32_t code) __attribute__((noreturn));
void bootPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void bootVprintf(void* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void uartPutc(char c);

// MMU set-up (mmu_hw.c): builds the tables and enables the MMU; requests recovery on failure.
void mmuSetup(void);

void mainBoot(void) __attribute__((noreturn));

#endif
