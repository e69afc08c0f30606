/*
 * Checks and describes firmware images held in memory. The header at offset 0 carries three
 * signature words, an image size and a link to chained headers. Validation tests the length, the
 * signature for the device family, the size field against the data and a zero 32-bit word sum over
 * the stated size, and returns a verdict whose lines carry the trace instead of printing it.
 * walkChain follows the links with a caller's reader and matcher, walkImage binds it to the image
 * bytes, and fwImgContents turns the header and the lookups into summary lines.
 */
#include "switch/image/fw_image.h"

#include <cstdio>

#include "tessel/bytes.h"

namespace fwimg {

namespace {

using imgcheck::Channel;
using imgcheck::Lines;
using imgcheck::Reason;
using imgcheck::Verdict;

// Reads a little-endian word at a byte offset with no bounds check; callers pass offsets inside a
// header or inside a size they have already checked.
uint32_t le(const uint8_t* p, uint32_t offset) {
    return bytes::le32(p + offset);
}

// A walk over an image in memory.
int walkImage(const uint8_t* image, uint32_t length, const HeaderMatch& match, uint32_t* offset) {
    if (image == nullptr || length < kHeaderSize)
        return 1;
    uint64_t found = 0;
    auto read = [&](uint64_t at, uint8_t* h) {
        if (!bytes::rangeFits(at, kHeaderSize, length))
            return false;
        for (uint32_t i = 0; i < kHeaderSize; ++i)
            h[i] = image[at + i];
        return true;
    };
    // The walk starts at the link stored in the header at offset 0, so that header itself is never
    // matched; the reader refuses any header that does not fit inside the image.
    if (walkChain(le(image, kOffsetNext), length, read, match, &found) != 0)
        return 1;
    *offset = uint32_t(found);
    return 0;
}

// The debug line of the signature comparison.
void signatureLine(Lines* trace, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t want3) {
    if (trace != nullptr)
        trace->add(Channel::Debug, "Signatures %x=%x, %x=%x, %x=%x", w1, kSignature1, w2, kSignature2, w3,
                   want3);
}

} // namespace

int walkChain(uint64_t first, uint64_t limit, const HeaderReader& read, const HeaderMatch& match,
              uint64_t* found) {
    // A first link of 0 or all ones, or one that would overlap the header at offset 0, ends the
    // walk as not found.
    if (first == 0 || first == 0xFFFFFFFF || first < kHeaderSize)
        return 1;
    uint64_t current = first;
    uint8_t header[kHeaderSize];
    for (unsigned n = 0; n < kMaxChainedImages; ++n) {
        if (!bytes::rangeFits(current, kHeaderSize, limit) || !read(current, header))
            return 1;
        if (match(header)) {
            *found = current;
            return 0;
        }
        // Later links are relative to the current header: a first link of 0x1000 whose header
        // holds a next field of 0x2000 puts the next header at 0x3000.
        const uint32_t next = le(header, kOffsetNext);
        if (next == 0 || next == 0xFFFFFFFF)
            return 1;
        current += next; // 64-bit: always above the current offset
    }
    return 1;
}

bool chainedHeaderIsType(const uint8_t* h, uint8_t type) {
    // Byte 3 marks a chained header when its low seven bits are all set or when it is exactly
    // 0xEA; byte 5 holds the type.
    const bool marker = (h[3] & 0x7F) == 0x7F || h[3] == 0xEA;
    return marker && h[5] == type;
}

int orriniFwImgValidateSignature(const uint8_t* h, uint32_t deviceFamily, Lines* trace) {
    if (deviceFamily == kFamilyOrrin2)
        return orrin2iFwImgValidateSignature(h, trace);
    const uint32_t w1 = le(h, 4), w2 = le(h, 8), w3 = le(h, 12);
    // Outside the Orrin2 family the third word must be kSignature3Orrin, except that a family of 0
    // also accepts kSignature3Orrin2 when the image carries it.
    const uint32_t want3 =
        (deviceFamily == 0 && w3 == kSignature3Orrin2) ? kSignature3Orrin2 : kSignature3Orrin;
    signatureLine(trace, w1, w2, w3, want3);
    return (w1 == kSignature1 && w2 == kSignature2 && w3 == want3) ? 0 : 1;
}

int orrin2iFwImgValidateSignature(const uint8_t* h, Lines* trace) {
    const uint32_t w1 = le(h, 4), w2 = le(h, 8), w3 = le(h, 12);
    signatureLine(trace, w1, w2, w3, kSignature3Orrin2);
    return (w1 == kSignature1 && w2 == kSignature2 && w3 == kSignature3Orrin2) ? 0 : 1;
}

Verdict orriniFwImgValidateChecksum(const uint8_t* image, uint32_t size) {
    Verdict v;
    v.lines.add(Channel::Verbose, "orriniFwImgValidateChecksum (%d, %d)", image != nullptr ? 1 : 0,
                static_cast<int>(size));
    if (size % 4 != 0)
        return v.refuse(Reason::NotDwordAligned, "Invalid firmware image. Firmware is not dword aligned.");
    uint32_t sum = 0;
    // The sum wraps modulo 2^32: words 0x00000001 and 0xFFFFFFFF add up to 0, so a two-word image
    // holding them passes.
    for (uint32_t i = 0; i < size; i += 4)
        sum += le(image, i);
    if (sum != 0)
        return v.refuse(Reason::Checksum, "Invalid firmware image. Firmware does not have valid checksum.");
    return v;
}

Verdict orriniFwImgValidate(const uint8_t* image, uint32_t length, uint32_t deviceFamily) {
    Verdict v;
    v.lines.add(Channel::Verbose, "orriniFwImgValidate (%d, %d)", image != nullptr ? 1 : 0,
                static_cast<int>(length));
    v.lines.add(Channel::Verbose,
                "Size of chained header %x, firmware header %x,offset of image size in chain %x", kHeaderSize,
                kHeaderSize, kOffsetSize);
    // Checks run in order (length, signature, size field, checksum), and the first refusal
    // returns.
    if (image == nullptr || length < kHeaderSize)
        return v.refuse(Reason::TooShort,
                        "Invalid firmware or firmware size. Unable to validate the firmware.");
    if (orriniFwImgValidateSignature(image, deviceFamily, &v.lines) != 0)
        return v.refuse(Reason::Signature,
                        "Invalid firmware header. Firmware does not have valid signature.");
    const uint32_t size = le(image, kOffsetSize);
    // A size below the header is a bad field and one beyond the data means a truncated image;
    // bytes past the stated size are not summed.
    if (size < kHeaderSize || size > length)
        return v.refuse(size < kHeaderSize ? Reason::SizeField : Reason::BeyondData,
                        "Invalid firmware or firmware size in the header.");
    Verdict sum = orriniFwImgValidateChecksum(image, size);
    // Every earlier check has passed here, so the result's reason is the checksum's and its lines
    // follow the earlier ones.
    v.reason = sum.reason;
    v.lines.append(sum.lines);
    return v;
}

bool orriniFwImgHasChainedImages(const uint8_t* image, uint32_t length) {
    if (image == nullptr || length < kHeaderSize)
        return false;
    // The image counts as chained only when the link in header 0 is neither 0 nor all ones; the
    // link is not followed here.
    const uint32_t next = le(image, kOffsetNext);
    return next != 0 && next != 0xFFFFFFFF;
}

int orriniFwImgGetConcatenatedImageByImageType(const uint8_t* image, uint32_t length, uint8_t type,
                                               uint32_t* offset, Lines* trace) {
    if (trace != nullptr)
        trace->add(Channel::Verbose, "orriniFwImgGetConcatenatedImageByImageType (%d, %d, %d)",
                   image != nullptr ? 1 : 0, static_cast<int>(length), type);
    return walkImage(
        image, length, [type](const uint8_t* h) { return chainedHeaderIsType(h, type); }, offset);
}

int orriniFwImgGetConcatenatedImageByIdSpecificData(const uint8_t* image, uint32_t length, uint32_t id,
                                                    uint32_t* offset, Lines* trace) {
    if (trace != nullptr)
        trace->add(Channel::Verbose, "orriniFwImgGetConcatenatedImageByIdSpecificData (%d, %d, %x)",
                   image != nullptr ? 1 : 0, static_cast<int>(length), id);
    // Matches a chained header by the word at byte 8.
    return walkImage(
        image, length, [id](const uint8_t* h) { return le(h, 8) == id; }, offset);
}

void versionText(const uint8_t* h, char* out, size_t size) {
    // Bytes 31 down to 28 are printed most significant first: bytes 28..31 holding 4, 3, 2, 1 give
    // 01.02.03.04.
    std::snprintf(out, size, "%02d.%02d.%02d.%02d", h[31], h[30], h[29], h[28]);
}

Lines fwImgContents(const uint8_t* image, uint32_t length) {
    Lines out;
    if (image == nullptr || length < kHeaderSize)
        return out;
    out.add(Channel::PrintLine, "%18s : %d", "FW Image Size", static_cast<int>(le(image, kOffsetSize)));
    out.add(Channel::PrintLine, "%18s : %02d.%02d.%02d.%02d", "FW Version", image[31], image[30], image[29],
            image[28]);
    const bool chained = orriniFwImgHasChainedImages(image, length);
    out.add(Channel::PrintLine, "%18s : %s", "Concatenated", chained ? "YES" : "NO");
    if (!chained)
        return out;
    // The found offsets are discarded; only whether each lookup succeeded is shown.
    uint32_t off = 0;
    // Each lookup's verbose line comes before the line that shows its answer.
    auto row = [&](const char* name, int found, const char* yes, const char* no) {
        out.add(Channel::PrintLine, "%18s : %s", name, found == 0 ? yes : no);
    };
    int found = orriniFwImgGetConcatenatedImageByIdSpecificData(image, length, kIdSbrBootloader, &off, &out);
    row("SBR Bootloader", found, "YES", "NO");
    found = orriniFwImgGetConcatenatedImageByIdSpecificData(image, length, kIdConfigPages, &off, &out);
    row("Config Pages", found, "YES", "NO");
    found = orriniFwImgGetConcatenatedImageByImageType(image, length, kTypeSignedBlock, &off, &out);
    row("Signed Block", found, "YES", "NO");
    found = orriniFwImgGetConcatenatedImageByImageType(image, length, kTypeSmm, &off, &out);
    row("SMM", found, "YES", "NO");
    found = orriniFwImgGetConcatenatedImageByImageType(image, length, kTypeKeyUpdate, &off, &out);
    row("KeyUpdate Block", found, "Available", "Not Available");
    return out;
}

} // namespace fwimg
