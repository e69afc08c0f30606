// Little-endian accessors for the fixed binary layouts the boot stage reads and
// writes (descriptors, translation-table entries, the boot-information record).
// leGet32/lePut32 go byte by byte, so they work on any host and on unaligned
// addresses; leWord converts for whole-word accesses to aligned memory.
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

// A 32-bit value as the little-endian word to store to (or as loaded from) aligned
// memory: unchanged on a little-endian processor, byte-swapped on a big-endian one.
static inline uint32_t leWord(uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(v);
#else
    return v;
#endif
}

#endif
