// Boot-status codes and the value a post writes: the code with bit 31 set to the
// inverse of the register's previous bit 31, so every post shows as a change.
#ifndef VELDBOOT_BOOTSTATUS_H
#define VELDBOOT_BOOTSTATUS_H

#include <stdint.h>

#define BOOT_STATUS_CORE_START 0x600u
#define BOOT_STATUS_ENTRY 0x580u
#define BOOT_STATUS_DECOMPRESS 0x582u
#define BOOT_STATUS_DECOMPRESSED 0x583u
#define BOOT_STATUS_HANDOFF 0x584u
#define BOOT_STATUS_ERROR 0x58Fu
#define BOOT_RECOVERY_CODE 0x2E000002u

static inline uint32_t bootStatusValue(uint32_t previous, uint32_t code) {
    return (code & 0x7FFFFFFFu) | (~previous & 0x80000000u);
}

#endif
