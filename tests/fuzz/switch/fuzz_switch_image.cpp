// Any bytes as a switch firmware image and as the flash-table region buffers
// an in-band switch returns: image validation for both generations and for no
// selected device, the chained-image lookups and the chain walk over storage,
// the contents listing, and the in-band flash-table read and display.
//
// Input: one control byte, then the bytes. Control bits 0-1 pick the device
// family the validation is judged for (none, first or second generation);
// bits 4-7 the chained image type the walk over storage looks for.
// Bit 2 picks the flash-table copy the bytes stand for: the in-band reader
// returns them for buffer 0x80 and nothing for 0x81 (the first copy), or a
// failure for 0x80 and the bytes for 0x81 (the second copy). For region
// buffers it returns a 4-byte window of the bytes chosen by the buffer id (or
// a failure), so the display's "Data?" column is driven from the input too.
//
// Checks: a chained image found lies wholly inside the image; the chain walk
// never asks for a header that does not lie wholly below its limit, and what
// it finds lies inside the bytes; a table read in-band fits the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "switch/flash/flash_table.h"
#include "switch/image/fw_image.h"

namespace {

std::vector<uint8_t> g_bytes;
uint32_t g_tableBuffer = 0x80; // the copy's buffer that holds the bytes

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz: switch image: %s\n", what);
    std::abort();
}

int regionReader(uint32_t bufferId, std::vector<uint8_t>* data) {
    data->clear();
    if (bufferId == g_tableBuffer) {
        *data = g_bytes;
        return 0;
    }
    if (bufferId == 0x80 || bufferId == 0x81 || g_bytes.empty() || (bufferId & 1) != 0)
        return 1;
    const size_t at = (size_t(bufferId) * 37) % g_bytes.size();
    const size_t n = g_bytes.size() - at < 4 ? g_bytes.size() - at : 4;
    data->assign(g_bytes.begin() + long(at), g_bytes.begin() + long(at + n));
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (veldfuzz::silenceOutput(), true);
    (void)ready;
    if (size < 1)
        return 0;
    static const uint32_t kFamilies[] = {0, fwimg::kFamilyOrrin, fwimg::kFamilyOrrin2, 0};
    const uint32_t family = kFamilies[data[0] & 3];
    g_tableBuffer = (data[0] & 4) != 0 ? 0x81 : 0x80;
    g_bytes.assign(data + 1, data + size); // exactly the bytes, so overruns are seen
    const uint8_t* p = g_bytes.data();
    const uint32_t length = uint32_t(g_bytes.size());

    (void)fwimg::orriniFwImgValidate(p, length, family);
    if (length >= 16) {
        imgcheck::Lines trace;
        fwimg::orriniFwImgValidateSignature(p, family, &trace);
        fwimg::orrin2iFwImgValidateSignature(p, &trace);
    }
    fwimg::orriniFwImgHasChainedImages(p, length);
    for (uint8_t type = 0; type < 12; ++type) {
        uint32_t offset = 0;
        if (fwimg::orriniFwImgGetConcatenatedImageByImageType(p, length, type, &offset) == 0 &&
            (uint64_t(offset) + fwimg::kHeaderSize > length))
            fail("chained image by type outside the image");
    }
    for (uint32_t id : {fwimg::kIdSbrBootloader, fwimg::kIdConfigPages}) {
        uint32_t offset = 0;
        if (fwimg::orriniFwImgGetConcatenatedImageByIdSpecificData(p, length, id, &offset) == 0 &&
            (uint64_t(offset) + fwimg::kHeaderSize > length))
            fail("chained image by id outside the image");
    }
    (void)fwimg::fwImgContents(p, length);

    // The walk over storage, as the flash commands run it over the flash.
    if (length >= fwimg::kHeaderSize) {
        const uint64_t first = uint64_t(p[fwimg::kOffsetNext]) | uint64_t(p[fwimg::kOffsetNext + 1]) << 8 |
                               uint64_t(p[fwimg::kOffsetNext + 2]) << 16 |
                               uint64_t(p[fwimg::kOffsetNext + 3]) << 24;
        const uint64_t limit = length;
        uint64_t found = 0;
        const int rc = fwimg::walkChain(
            first, limit,
            [&](uint64_t offset, uint8_t* header) {
                if (offset + fwimg::kHeaderSize > limit)
                    fail("chain walk read past its limit");
                for (uint32_t i = 0; i < fwimg::kHeaderSize; ++i)
                    header[i] = p[offset + i];
                return true;
            },
            [&](const uint8_t* header) { return fwimg::chainedHeaderIsType(header, data[0] >> 4); }, &found);
        if (rc == 0 && found + fwimg::kHeaderSize > limit)
            fail("chain walk found a header outside the bytes");
    }

    // The in-band flash table.
    std::vector<uint8_t> table;
    if (ftbl::readFlashTableInBand(regionReader, &table) == 0) {
        if (table.size() + 4 != g_bytes.size())
            fail("in-band table is not the buffer after its 4-byte prefix");
        ftbl::Entry e{};
        for (uint32_t id = 0; id < 16; ++id)
            ftbl::findRegion(table.data(), table.size(), id, &e);
    }
    ftbl::displayFlashTableInBand(regionReader);
    return 0;
}
