// The inflate-alone program: a measuring aid built beside veldboot with the same
// compiler flags, the same zlib build and the same heap, so the instructions that
// zlib's raw inflate needs for a stream can be counted on their own and set against
// the whole boot.
//
// It reads the blob from BOOT_INFO like veldboot, expects the ZLBC descriptor at the
// blob's start, inflates the raw deflate stream after the 8-byte stream header into
// the image area and branches to the image when exactly decompSize bytes came out.
// Anything else requests recovery. The instructions counted start at inflateAlone.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "core/bootstatus.h"
#include "core/le.h"
#include "core/zdec.h"
#include "core/zlbc.h"
#include "hw.h"

void inflateAloneMain(void) __attribute__((noreturn));

static voidpf heapAlloc(voidpf opaque, uInt items, uInt size) {
    (void)opaque;
    if (size != 0 && items > (uInt)-1 / size) {
        return 0;
    }
    return malloc((size_t)items * size);
}

static void heapFree(voidpf opaque, voidpf address) {
    (void)opaque;
    free(address);
}

// inflateInit2 (raw, 32 KiB window), one inflate with Z_FINISH, inflateEnd: the work
// zlib does for the stream, nothing else. Returns the bytes produced, or -1.
int32_t inflateAlone(const uint8_t* src, uint32_t len, uint8_t* dst, uint32_t cap) __attribute__((noinline));
int32_t inflateAlone(const uint8_t* src, uint32_t len, uint8_t* dst, uint32_t cap) {
    z_stream strm;
    memset(&strm, 0, sizeof strm);
    strm.zalloc = heapAlloc;
    strm.zfree = heapFree;
    strm.next_in = (Bytef*)(uintptr_t)src;
    strm.avail_in = len;
    strm.next_out = dst;
    strm.avail_out = cap;
    if (inflateInit2(&strm, -15) != Z_OK) {
        return -1;
    }
    int rc = inflate(&strm, Z_FINISH);
    int32_t produced = rc == Z_STREAM_END ? (int32_t)strm.total_out : -1;
    inflateEnd(&strm);
    return produced;
}

void inflateAloneMain(void) {
    const uint8_t* blob = (const uint8_t*)(uintptr_t)rd32(BOOT_INFO_ADDR);
    uint32_t blobSize = rd32(BOOT_INFO_ADDR + 4);
    if (blob != 0 && blobSize >= ZLBC_DESCRIPTOR_SIZE + ZDEC_HEADER_SIZE && leGet32(blob) == ZLBC_MAGIC) {
        uint32_t compSize = leGet32(blob + 4);
        uint32_t decompSize = leGet32(blob + 8);
        if (compSize > ZDEC_HEADER_SIZE && compSize <= blobSize - ZLBC_DESCRIPTOR_SIZE &&
            decompSize <= BOOT_MAX_DECOMP) {
            int32_t produced =
                inflateAlone(blob + ZLBC_DESCRIPTOR_SIZE + ZDEC_HEADER_SIZE, compSize - ZDEC_HEADER_SIZE,
                             (uint8_t*)BOOT_DEST, BOOT_MAX_DECOMP);
            if (produced >= 0 && (uint32_t)produced == decompSize) {
                void (*image)(void) = (void (*)(void))(uintptr_t)BOOT_DEST;
                image();
            }
        }
    }
    recoveryRequest(BOOT_RECOVERY_CODE);
}
