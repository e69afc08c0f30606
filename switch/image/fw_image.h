// Switch firmware images: the 60-byte header, the signature words of both
// generations, the checksum, the walk over chained images and the contents
// listing. Integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "switch/image/verdict.h"

namespace fwimg {

constexpr uint32_t kHeaderSize = 60;
constexpr uint32_t kSignature1 = 0x5AEAA503;
constexpr uint32_t kSignature2 = 0xA55AEAA5;
constexpr uint32_t kSignature3Orrin = 0x5AA55AEA;
constexpr uint32_t kSignature3Orrin2 = 0x41A55A32;
constexpr uint32_t kOffsetSize = 48;
constexpr uint32_t kOffsetPayload = 52;
constexpr uint32_t kOffsetNext = 56;

constexpr uint32_t kIdSbrBootloader = 0xBFAE289B;
constexpr uint32_t kIdConfigPages = 0x03FCDA7A;
constexpr uint8_t kTypeSignedBlock = 3;
constexpr uint8_t kTypeFirmwareStatus = 4;
constexpr uint8_t kTypeKeyUpdate = 6;
constexpr uint8_t kTypeSmm = 9;

// At most this many chained headers are walked.
constexpr unsigned kMaxChainedImages = 64;

// Device families for the signature rule (0 = no device selected: either
// generation's word 3 passes).
constexpr uint32_t kFamilyOrrin = 0x801;
constexpr uint32_t kFamilyOrrin2 = 0x802;

// The checks print nothing: their verdicts carry the reason and the lines
// for the caller to print (imgcheck::report).
//
// Result 0 valid, 1 invalid.
imgcheck::Verdict orriniFwImgValidate(const uint8_t* image, uint32_t length, uint32_t deviceFamily = 0);
// header: at least 16 bytes. 0 passes, 1 fails; the debug line of the
// comparison goes to *trace when one is given.
int orriniFwImgValidateSignature(const uint8_t* header, uint32_t deviceFamily = 0,
                                 imgcheck::Lines* trace = nullptr);
int orrin2iFwImgValidateSignature(const uint8_t* header, imgcheck::Lines* trace = nullptr);
imgcheck::Verdict orriniFwImgValidateChecksum(const uint8_t* image, uint32_t size);
bool orriniFwImgHasChainedImages(const uint8_t* image, uint32_t length);
// 0 found (offset of the chained header from the start of the image), 1 not
// found; the verbose entry line goes to *trace when one is given.
int orriniFwImgGetConcatenatedImageByImageType(const uint8_t* image, uint32_t length, uint8_t type,
                                               uint32_t* offset, imgcheck::Lines* trace = nullptr);
int orriniFwImgGetConcatenatedImageByIdSpecificData(const uint8_t* image, uint32_t length, uint32_t id,
                                                    uint32_t* offset, imgcheck::Lines* trace = nullptr);

// True when a chained header is one of the given type (marker rule of byte 3).
bool chainedHeaderIsType(const uint8_t* header, uint8_t type);

// The chain walk over any storage: `read` fills 60 bytes of a header at an
// offset (false on failure). Starts at `first` (0 or 0xFFFFFFFF: none); every
// next offset must lie above the current one, every header wholly below
// `limit`, and at most kMaxChainedImages headers are read. 0 found, 1 not.
using HeaderReader = std::function<bool(uint64_t offset, uint8_t* header)>;
using HeaderMatch = std::function<bool(const uint8_t* header)>;
int walkChain(uint64_t first, uint64_t limit, const HeaderReader& read, const HeaderMatch& match,
              uint64_t* found);

// Version text "%02d.%02d.%02d.%02d" of a header.
void versionText(const uint8_t* header, char* out, size_t size);

// The contents listing of the download and upload commands, as lines to print
// (with the lookups' verbose lines among them).
imgcheck::Lines fwImgContents(const uint8_t* image, uint32_t length);

} // namespace fwimg
