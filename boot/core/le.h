// Little-endian accessors for the fixed binary layouts the boot stage reads and
// writes (descriptors, translation-table entries, the boot-information record).
// Byte-wise so they work on any host and on unaligned addresses.
#ifndef VELDBOOT_LE_H
#define VELDBOOT_LE_H

#include <stdint.h>

static inline uint32_t leGet32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline void lePut32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

#endif
