// The boot flow: find the compressed image in the blob named by BOOT_INFO, inflate it
// to its run address and hand over to it. Every check that fails prints its message,
// posts 0x58F and requests recovery.
#include <stdint.h>

#include "core/bootstatus.h"
#include "core/le.h"
#include "core/zdec.h"
#include "core/zlbc.h"
#include "hw.h"

static uint32_t timerNow(void) {
    return rd32(TIMER_COUNT);
}

static void post(uint32_t code) {
    bootStatusPost(code, 1);
}

static void __attribute__((noreturn)) fail(void) {
    post(BOOT_STATUS_ERROR);
    recoveryRequest(BOOT_RECOVERY_CODE);
}

void mainBoot(void) {
    bootPrintf("BOOT: entry %u usec\n", (unsigned)timerNow());
    post(BOOT_STATUS_ENTRY);

    mmuSetup();

    uint32_t blobAddr = rd32(BOOT_INFO_ADDR);
    uint32_t blobSize = rd32(BOOT_INFO_ADDR + 4);
    bootPrintf("BOOT: BlobAddr=0x%08x BlobSize=%u\n", (unsigned)blobAddr, (unsigned)blobSize);
    if (blobAddr == 0 || blobSize == 0) {
        bootPrintf("BOOT: ERROR - no compressed blob info in BOOT_INFO\n");
        fail();
    }
    if (blobSize < ZLBC_DESCRIPTOR_SIZE) {
        bootPrintf("BOOT: ERROR - blob size %u too small for descriptor\n", (unsigned)blobSize);
        fail();
    }
    // The blob must neither wrap around the address space nor reach into the
    // decompression area, which is zeroed and overwritten below.
    uint32_t blobEnd = blobAddr + blobSize;
    if (blobEnd < blobAddr || (blobAddr < BOOT_DEST + BOOT_MAX_DECOMP && blobEnd > BOOT_DEST)) {
        bootPrintf("BOOT: ERROR - blob at 0x%08x (%u bytes) overlaps the decompression area or wraps\n",
                   (unsigned)blobAddr, (unsigned)blobSize);
        fail();
    }

    const uint8_t* blob = (const uint8_t*)(uintptr_t)blobAddr;
    ZlbcDescriptor d;
    if (!zlbcFindDescriptor(blob, blobSize, &d)) {
        bootPrintf("BOOT: ERROR - ZLBC descriptor not found in blob at 0x%08x (%u bytes)\n",
                   (unsigned)blobAddr, (unsigned)blobSize);
        fail();
    }
    uint32_t descAddr = blobAddr + d.offset;
    bootPrintf("BOOT: ZLBC descriptor at 0x%08x compSize=%u decompSize=%u elfOff=%u\n", (unsigned)descAddr,
               (unsigned)d.compSize, (unsigned)d.decompSize, (unsigned)d.elfOff);
    if (d.decompSize > BOOT_MAX_DECOMP) {
        bootPrintf("BOOT: ERROR - decompressedSize %u exceeds max %u (would overlap staging at 0x%08x)\n",
                   (unsigned)d.decompSize, (unsigned)BOOT_MAX_DECOMP, (unsigned)BOOT_STAGING);
        fail();
    }

    uint32_t src = descAddr + ZLBC_DESCRIPTOR_SIZE;
    bootPrintf("BOOT: decompressing src=0x%08x (%u bytes) -> dst=0x%08x (max %u)\n", (unsigned)src,
               (unsigned)d.compSize, (unsigned)BOOT_DEST, (unsigned)BOOT_MAX_DECOMP);
    uint32_t started = timerNow();
    zeroArea(BOOT_DEST, BOOT_MAX_DECOMP);
    post(BOOT_STATUS_DECOMPRESS);

    ZlibDecResult res;
    // An image shorter than decompSize is corrupt: part of it is missing.
    int status = zlibDecInflateImage((const uint8_t*)(uintptr_t)src, d.compSize, (uint8_t*)BOOT_DEST,
                                     BOOT_MAX_DECOMP, d.decompSize, &res);
    if (status != ZDEC_OK) {
        bootPrintf("BOOT: ERROR - zlibDecDecompressBuffer failed status=%d in=%u out=%u\n", status,
                   (unsigned)res.consumed, (unsigned)res.produced);
        // Show at most the 16 bytes that still lie inside the blob.
        uint32_t left = blobEnd - src;
        uint32_t n = left < 16u ? left : 16u;
        char hex[16 * 3 + 1];
        char* h = hex;
        static const char digits[] = "0123456789abcdef";
        for (uint32_t i = 0; i < n; i++) {
            uint8_t v = blob[d.offset + ZLBC_DESCRIPTOR_SIZE + i];
            if (i != 0) {
                *h++ = ' ';
            }
            *h++ = digits[v >> 4];
            *h++ = digits[v & 15u];
        }
        *h = 0;
        bootPrintf("BOOT: first 16 bytes at compressedAddr 0x%08x: %s\n", (unsigned)src, hex);
        fail();
    }

    post(BOOT_STATUS_DECOMPRESSED);
    uint32_t finished = timerNow();
    bootPrintf("BOOT TIMING: decompress=%u us\n", (unsigned)(finished - started));
    bootPrintf("BOOT: handoff %u usec\n", (unsigned)timerNow());
    post(BOOT_STATUS_HANDOFF);

    cacheCleanInvalidateAll();
    // The image is new code: drop any instruction-cache lines and predictions for it.
    __asm__ volatile("mcr p15, 0, %0, c7, c5, 0\n\t" // ICIALLU
                     "mcr p15, 0, %0, c7, c5, 6\n\t" // BPIALL
                     "dsb\n\t"
                     "isb" ::"r"(0)
                     : "memory");
    // An even address: the branch enters the image in ARM state.
    void (*image)(void) = (void (*)(void))(uintptr_t)BOOT_DEST;
    image();

    bootPrintf("BOOT: FATAL - image returned to mainBoot\n");
    recoveryRequest(BOOT_RECOVERY_CODE);
}
