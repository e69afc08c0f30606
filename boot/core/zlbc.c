/*
 * Scans the blob at 4-byte steps for the first 16-byte little-endian descriptor that carries the
 * magic and passes the size and offset checks, then copies its fields out.
 */
#include "zlbc.h"

#include "le.h"

int zlbcFindDescriptor(const uint8_t* blob, uint32_t size, ZlbcDescriptor* out) {
    if (blob == 0 || out == 0 || size < ZLBC_DESCRIPTOR_SIZE) {
        return 0;
    }
    for (uint32_t pos = 0; pos <= size - ZLBC_DESCRIPTOR_SIZE; pos += 4) {
        const uint8_t* d = blob + pos;
        if (leGet32(d) != ZLBC_MAGIC) {
            continue;
        }
        uint32_t compSize = leGet32(d + 4);
        uint32_t decompSize = leGet32(d + 8);
        uint32_t elfOff = leGet32(d + 12);
        /* This is the room after the descriptor: with size 64 and pos 16, 32 bytes remain, so
           compSize may be at most 32. */
        uint32_t following = size - pos - ZLBC_DESCRIPTOR_SIZE;
        if (compSize == 0 || decompSize == 0 || compSize > following) {
            continue;
        }
        if (elfOff < pos || elfOff > ZLBC_MAX_ELF_OFF) {
            continue;
        }
        out->offset = pos;
        out->compSize = compSize;
        out->decompSize = decompSize;
        out->elfOff = elfOff;
        return 1;
    }
    return 0;
}
