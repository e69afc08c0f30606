// Thin wrapper over zlib's raw inflate for the compressed image.
//
// The compressed data starts with its own 8-byte header (magic 0x5A4C4243 and the
// uncompressed size, little-endian words) followed by a raw deflate stream (no zlib
// header, 32 KiB window).
#ifndef VELDBOOT_ZDEC_H
#define VELDBOOT_ZDEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZDEC_OK = 0,
    ZDEC_BAD_HEADER = 1,   // bad header or source shorter than 9 bytes
    ZDEC_CORRUPT = 2,      // corrupt (or truncated) deflate data
    ZDEC_NO_ROOM = 3,      // declared size above capacity, or the stream needs more room
    ZDEC_NO_MEMORY = 4,    // out of memory or inflate initialisation failure
    ZDEC_BAD_ARGUMENT = 5, // bad arguments or any other failure
};

#define ZDEC_HEADER_SIZE 8u

typedef struct ZlibDecResult {
    uint32_t consumed; // source bytes used, including the 8-byte header
    uint32_t produced; // bytes written to the destination
} ZlibDecResult;

int zlibDecDecompressBuffer(const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t dstCap,
                            ZlibDecResult* out);

// zlibDecDecompressBuffer for an image whose size the descriptor gives (decompSize):
// a stream that ends before that many bytes came out has lost part of the image and
// is ZDEC_CORRUPT, with *out as the wrapper reported it. Every other result is the
// wrapper's.
int zlibDecInflateImage(const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t dstCap,
                        uint32_t decompSize, ZlibDecResult* out);

// The allocator the inflater uses. The default is the program's own heap
// (zdecDefaultAlloc/zdecDefaultFree); tests install failing ones.
typedef void* (*ZdecAllocFn)(void* opaque, unsigned items, unsigned size);
typedef void (*ZdecFreeFn)(void* opaque, void* address);
void zdecSetAllocator(ZdecAllocFn alloc, ZdecFreeFn release, void* opaque);
void* zdecDefaultAlloc(void* opaque, unsigned items, unsigned size);
void zdecDefaultFree(void* opaque, void* address);

#ifdef __cplusplus
}
#endif

#endif
