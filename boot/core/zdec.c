/*
 * Unpacks the compressed image. The 8-byte header is checked against the destination capacity, and
 * then zlib's raw inflate runs in a single Z_FINISH call. The zlib results are mapped to ZDEC
 * codes. Allocation goes through replaceable function pointers that are shared by every call.
 */
#include "zdec.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "le.h"
#include "zlbc.h"

// zdecSetAllocator replaces these for all later decompressions. A null function restores the
// matching default.
static ZdecAllocFn gAlloc = zdecDefaultAlloc;
static ZdecFreeFn gFree = zdecDefaultFree;
static void* gOpaque = 0;

void* zdecDefaultAlloc(void* opaque, unsigned items, unsigned size) {
    (void)opaque;
    // A product items * size that does not fit in unsigned returns null instead of a short block.
    if (size != 0 && items > (unsigned)-1 / size) {
        return 0;
    }
    return malloc((size_t)items * size);
}

void zdecDefaultFree(void* opaque, void* address) {
    (void)opaque;
    free(address);
}

void zdecSetAllocator(ZdecAllocFn alloc, ZdecFreeFn release, void* opaque) {
    gAlloc = alloc ? alloc : zdecDefaultAlloc;
    gFree = release ? release : zdecDefaultFree;
    gOpaque = opaque;
}

// zlib's opaque value is ignored, and the allocator receives the one given to zdecSetAllocator.
static voidpf zdecZalloc(voidpf opaque, uInt items, uInt size) {
    (void)opaque;
    return gAlloc(gOpaque, items, size);
}

static void zdecZfree(voidpf opaque, voidpf address) {
    (void)opaque;
    gFree(gOpaque, address);
}

int zlibDecDecompressBuffer(const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t dstCap,
                            ZlibDecResult* out) {
    // out is checked first so that it can be zeroed before any later failure.
    if (out == 0) {
        return ZDEC_BAD_ARGUMENT;
    }
    out->consumed = 0;
    out->produced = 0;
    if (src == 0 || dst == 0 || dstCap == 0) {
        return ZDEC_BAD_ARGUMENT;
    }
    // The source must hold the header and at least one byte of stream.
    if (srcLen < ZDEC_HEADER_SIZE + 1 || leGet32(src) != ZLBC_MAGIC) {
        return ZDEC_BAD_HEADER;
    }
    // The declared uncompressed size is refused before inflating when it exceeds the capacity.
    if (leGet32(src + 4) > dstCap) {
        return ZDEC_NO_ROOM;
    }

    z_stream strm;
    memset(&strm, 0, sizeof strm);
    strm.zalloc = zdecZalloc;
    strm.zfree = zdecZfree;
    strm.next_in = (Bytef*)(uintptr_t)(src + ZDEC_HEADER_SIZE);
    strm.avail_in = srcLen - ZDEC_HEADER_SIZE;
    strm.next_out = dst;
    strm.avail_out = dstCap;
    // A negative window size selects raw deflate with a 32 KiB window.
    int rc = inflateInit2(&strm, -15);
    if (rc != Z_OK) {
        return ZDEC_NO_MEMORY;
    }
    rc = inflate(&strm, Z_FINISH);
    // The header plus the input inflate used. For example, srcLen 100 with 10 bytes left gives 8 +
    // 82 = 90.
    out->consumed = ZDEC_HEADER_SIZE + (srcLen - ZDEC_HEADER_SIZE - strm.avail_in);
    out->produced = (uint32_t)strm.total_out;
    int status;
    switch (rc) {
    case Z_STREAM_END:
        status = ZDEC_OK;
        break;
    case Z_DATA_ERROR:
        status = ZDEC_CORRUPT;
        break;
    case Z_BUF_ERROR:
        // With Z_FINISH a buffer error means either the output is full or the input
        // ran out before the stream ended. Only the first is "no room"; a stream that
        // stops early with room left is truncated, i.e. corrupt.
        status = strm.avail_out == 0 ? ZDEC_NO_ROOM : ZDEC_CORRUPT;
        break;
    case Z_MEM_ERROR:
        status = ZDEC_NO_MEMORY;
        break;
    default:
        status = ZDEC_BAD_ARGUMENT;
        break;
    }
    // Runs on every path after a successful init, releasing zlib's state through zdecZfree.
    inflateEnd(&strm);
    return status;
}

int zlibDecInflateImage(const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t dstCap,
                        uint32_t decompSize, ZlibDecResult* out) {
    int status = zlibDecDecompressBuffer(src, srcLen, dst, dstCap, out);
    // A stream that ended cleanly but short of the descriptor's size has lost part of the image.
    if (status == ZDEC_OK && out->produced < decompSize) {
        status = ZDEC_CORRUPT;
    }
    return status;
}
