// Expander firmware images and the expander flash table: the image header and
// its checks (signature, size, checksum), the walk over chained images, the
// Tolvan ECC form, the manufacturing/configuration region validator, the
// flash table and the choice of the running firmware version. All integers
// are little-endian. Every length and offset read from an image or from the
// device is checked against the data before use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "switch/image/verdict.h"

namespace eximage {

constexpr uint32_t kHeaderSize = 84;
constexpr uint32_t kSignature1 = 0xC0EABAA0;
constexpr uint32_t kSignature2 = 0xC0BAEAA0;
constexpr uint32_t kSignature3 = 0xC0BAA0EA;
constexpr uint32_t kOffsetSequence = 28;
constexpr uint32_t kOffsetVersion = 36;
constexpr uint32_t kOffsetNameBlock = 52;
constexpr uint32_t kOffsetSize = 56;
constexpr uint32_t kOffsetNext = 76;
constexpr uint32_t kOffsetFlashTable = 80;
constexpr unsigned kMaxChain = 64;
constexpr unsigned kMaxTableEntries = 16;

enum ChainedType : uint8_t { kConfigPages = 1, kSignedBlock = 3, kFirmwareComponent = 4, kBlock256 = 5 };

// The version word as "%02d.%02d.%02d.%02d" (bytes 39, 38, 37, 36).
std::string versionText(uint32_t version);

// The checks print nothing: their verdicts carry the reason and the lines
// (trace and the reason's messages) for the caller to print
// (imgcheck::report). Result 0 valid, 1 invalid.
imgcheck::Verdict vskiFwImgValidateSignature(const uint8_t* header);
imgcheck::Verdict tolvaniFwImgValidateSignature(const uint8_t* header);
imgcheck::Verdict vskiFwImgValidateChecksum(const uint8_t* image, uint32_t size);
imgcheck::Verdict tolvaniFwImgValidateChecksum(const uint8_t* image, uint32_t size);
imgcheck::Verdict vskiFwImgValidate(const uint8_t* image, uint32_t length);
imgcheck::Verdict tolvaniFwImgValidate(const uint8_t* image, uint32_t length);

bool vskiFwImgHasChainedImages(const uint8_t* image, uint32_t length);
// 0 with *offset of the chained header of that type, 1 when there is none.
int vskiFwImgGetConcatenatedImageByImageType(const uint8_t* image, uint32_t length, uint8_t type,
                                             uint32_t* offset);
int tolvaniFwImgGetConcatenatedImageByImageType(const uint8_t* image, uint32_t length, uint8_t type,
                                                uint32_t* offset);

// True for a header whose words at 0, 24 and 36 are all ones.
bool headerErased(const uint8_t* header);

// The Tolvan ECC form: the plain image of an ECC image (its even bytes), when
// that half-length copy has valid signature words.
bool eccPlainForm(const uint8_t* image, uint32_t length, std::vector<uint8_t>* plain);

// Manufacturing and configuration regions (3 to 5): 0 valid, 1 invalid.
int configRegionValidate(const uint8_t* region, uint32_t length);

// Image details of the download command ("%18s : ..." lines), as lines to print.
imgcheck::Lines imageDetails(const uint8_t* image, uint32_t length);

// The flash table.
struct FlashEntry {
    uint8_t regionId = 0;
    uint8_t flags = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
};
// Parses the table at `tableOffset` of `data`: false unless the entry count
// is 1..16 and the whole table lies inside the data.
bool parseFlashTable(const uint8_t* data, uint32_t length, uint32_t tableOffset, uint16_t* version,
                     std::vector<FlashEntry>* entries);
// "Bootloader", "Firmware Copy 1", ... or "Unknown".
const char* regionName(unsigned index);
// Address of a Tolvan region from its flags byte and region id.
uint32_t tolvanRegionBase(uint8_t flags, uint8_t regionId);

// The Vesko/Pym choice of the running version from the headers of the
// bootloader and the two firmware copies. *message: the words between
// "Vesko/Pym " and " Version selected".
uint32_t veskoRunningVersion(const uint8_t* bootloader, const uint8_t* copy1, const uint8_t* copy2,
                             const char** message);

} // namespace eximage
