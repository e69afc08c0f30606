// Any bytes as an expander image, a region of flash-table data and a
// configuration region: validation of both families, the chained walks, the
// ECC form, the table at the header's offset, the region validator and the
// image details. Nothing may read outside the input.
#include "fuzz_support.h"
#include "fwsvc/image/image.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    veldfuzz::silenceOutput();
    std::vector<uint8_t> image(data, data + size); // exactly the input, so overruns are seen
    const uint8_t* p = image.data();
    uint32_t length = uint32_t(image.size());
    (void)eximage::vskiFwImgValidate(p, length);
    (void)eximage::tolvaniFwImgValidate(p, length);
    uint32_t at = 0;
    for (uint8_t type = 0; type < 8; ++type) {
        eximage::vskiFwImgGetConcatenatedImageByImageType(p, length, type, &at);
        eximage::tolvaniFwImgGetConcatenatedImageByImageType(p, length, type, &at);
    }
    std::vector<uint8_t> plain;
    eximage::eccPlainForm(p, length, &plain);
    eximage::configRegionValidate(p, length);
    (void)eximage::imageDetails(p, length);
    if (length >= eximage::kHeaderSize) {
        uint32_t offset = uint32_t(p[80] | p[81] << 8 | p[82] << 16 | uint32_t(p[83]) << 24);
        std::vector<eximage::FlashEntry> entries;
        uint16_t version = 0;
        eximage::parseFlashTable(p, length, offset, &version, &entries);
        eximage::parseFlashTable(p, length, offset % (length + 1), &version, &entries);
    }
    if (length >= 3 * eximage::kHeaderSize) {
        const char* message = nullptr;
        eximage::veskoRunningVersion(p, p + eximage::kHeaderSize, p + 2 * eximage::kHeaderSize, &message);
    }
    return 0;
}
