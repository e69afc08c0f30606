// The ZLBC descriptor that marks the compressed image inside the firmware blob.
//
//   offset 0   magic 0x5A4C4243 (bytes 'C' 'B' 'L' 'Z' in memory)
//   offset 4   compSize   bytes of compressed data right after the descriptor
//   offset 8   decompSize size of the inflated image
//   offset 12  elfOff     offset, not below the descriptor's own position, at most 0x40000
#ifndef VELDBOOT_ZLBC_H
#define VELDBOOT_ZLBC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZLBC_MAGIC 0x5A4C4243u
#define ZLBC_DESCRIPTOR_SIZE 16u
#define ZLBC_MAX_ELF_OFF 0x40000u

typedef struct ZlbcDescriptor {
    uint32_t offset; // position of the descriptor inside the blob
    uint32_t compSize;
    uint32_t decompSize;
    uint32_t elfOff;
} ZlbcDescriptor;

// Looks at offsets 0, 4, 8, ... up to and including size - 16 and takes the first
// position holding a valid descriptor. A position whose other fields pass but whose
// elfOff lies above 0x40000 is skipped and the search goes on. Returns 1 and fills
// *out when found, 0 otherwise (also for a blob shorter than 16 bytes).
int zlbcFindDescriptor(const uint8_t* blob, uint32_t size, ZlbcDescriptor* out);

#ifdef __cplusplus
}
#endif

#endif
