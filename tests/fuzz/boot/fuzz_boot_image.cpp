// veldboot's image lookup on the host build of its portable core, as the boot
// stage runs it: the ZLBC descriptor search over the firmware blob, then the
// inflate wrapper over the compressed data the descriptor names; and the
// wrapper once more over the raw input, so the inflater meets arbitrary
// streams too.
//
// Checks: the search returns the first position the descriptor rules accept
// (compared with a plain reading of those rules); the wrapper never reports
// more input used than given or more output than room, and its status is one
// of its own. The output room ends where its heap block ends, so ASan catches
// a write past it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/zdec.h"
#include "core/zlbc.h"

namespace {

// Most output the target gives the inflater (the boot stage has 4.6 MiB).
constexpr uint32_t kMaxRoom = 1u << 20;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The descriptor rules of core/zlbc.h, read plainly.
bool referenceSearch(const uint8_t* blob, uint32_t size, ZlbcDescriptor* out) {
    for (uint64_t pos = 0; pos + ZLBC_DESCRIPTOR_SIZE <= size; pos += 4) {
        const uint8_t* d = blob + pos;
        const uint64_t following = size - pos - ZLBC_DESCRIPTOR_SIZE;
        const uint32_t compSize = le32(d + 4);
        const uint32_t decompSize = le32(d + 8);
        const uint32_t elfOff = le32(d + 12);
        if (le32(d) == ZLBC_MAGIC && compSize != 0 && decompSize != 0 && compSize <= following &&
            elfOff >= pos && elfOff <= ZLBC_MAX_ELF_OFF) {
            *out = ZlbcDescriptor{uint32_t(pos), compSize, decompSize, elfOff};
            return true;
        }
    }
    return false;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz: boot image: %s\n", what);
    std::abort();
}

// The output area: one heap block for the whole run (a fresh large block for
// every input would cost more than the inflating). The room given ends at
// the block's end, so a write past the room hits ASan's redzone.
uint8_t* outputRoom(uint32_t room) {
    static uint8_t* const block = new uint8_t[kMaxRoom];
    return block + (kMaxRoom - room);
}

void inflateInto(const uint8_t* src, uint32_t srcLen, uint32_t room) {
    if (room == 0) {
        room = 1;
    }
    ZlibDecResult result{};
    const int status = zlibDecDecompressBuffer(src, srcLen, outputRoom(room), room, &result);
    if (status < ZDEC_OK || status > ZDEC_BAD_ARGUMENT) {
        fail("status outside the wrapper's own");
    }
    if (result.consumed > srcLen || result.produced > room) {
        fail("more input used or output produced than given");
    }
    if (status == ZDEC_OK && result.consumed <= ZDEC_HEADER_SIZE) {
        fail("a finished stream that used no deflate data");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) {
        return 0;
    }
    const uint32_t n = static_cast<uint32_t>(size);
    ZlbcDescriptor found{};
    ZlbcDescriptor expected{};
    const bool hit = zlbcFindDescriptor(data, n, &found) != 0;
    if (hit != referenceSearch(data, n, &expected)) {
        fail("search and descriptor rules disagree on finding one");
    }
    if (hit) {
        if (found.offset != expected.offset || found.compSize != expected.compSize ||
            found.decompSize != expected.decompSize || found.elfOff != expected.elfOff) {
            fail("search and descriptor rules disagree on the descriptor");
        }
        const uint32_t room = found.decompSize < kMaxRoom ? found.decompSize : kMaxRoom;
        inflateInto(data + found.offset + ZLBC_DESCRIPTOR_SIZE, found.compSize, room);
    }
    if (n >= 8) {
        const uint32_t declared = le32(data + 4);
        inflateInto(data, n, declared < kMaxRoom ? declared : kMaxRoom);
    }
    return 0;
}
