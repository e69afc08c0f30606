// Expander firmware images and the expander flash table.
#include "fwsvc/image/image.h"

#include <cstdio>

#include "tessel/bytes.h"

namespace eximage {

namespace {

using bytes::le32;
using imgcheck::Channel;
using imgcheck::Lines;
using imgcheck::Reason;
using imgcheck::Verdict;

// True only when all three words at offsets 4, 8 and 12 match, so the caller must pass at least 16
// readable bytes; validate checks for a whole header first.
bool signaturesValid(const uint8_t* h) {
    return le32(h + 4) == kSignature1 && le32(h + 8) == kSignature2 && le32(h + 12) == kSignature3;
}

// Tests byte 3 of a chained header: true when its low seven bits are all set (0x7F and 0xFF both
// pass) or when it is exactly 0xEA; 0x7E fails.
bool chainedMarker(uint8_t b3) {
    return (b3 & 0x7F) == 0x7F || b3 == 0xEA;
}

Verdict validateSignature(const uint8_t* h) {
    Verdict v;
    v.lines.add(Channel::Debug, "Signatures %x=%x, %x=%x, %x=%x", le32(h + 4), kSignature1, le32(h + 8),
                kSignature2, le32(h + 12), kSignature3);
    if (signaturesValid(h))
        return v;
    return v.refuse(Reason::Signature, "Invalid firmware header. Firmware does not have valid signature.");
}

// Adds the image as little-endian 32-bit words, wrapping modulo 2^32; a valid image sums to zero.
// Bytes after the last whole word are skipped, but validateChecksum refuses such sizes before
// summing.
uint32_t wordSum(const uint8_t* image, uint32_t size) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i + 4 <= size; i += 4)
        sum += le32(image + i);
    return sum;
}

// The checksum over size bytes. A size that is not a multiple of 4 has its own
// text on Tolvan (with the size).
Verdict validateChecksum(const uint8_t* image, uint32_t size, bool tolvan) {
    Verdict v;
    if (size % 4 != 0) {
        if (tolvan)
            return v.refuse(Reason::NotDwordAligned,
                            "Invalid firmware image. Image size (%x) is not dword aligned.", size);
        return v.refuse(Reason::NotDwordAligned, "Invalid firmware image. Firmware is not dword aligned.");
    }
    if (wordSum(image, size) != 0)
        return v.refuse(Reason::Checksum, "Invalid firmware image. Firmware does not have valid checksum.");
    return v;
}

// Bounded walk: 64-bit offsets, the whole header inside the image, strictly
// increasing offsets, at most kMaxChain steps.
int findChained(const uint8_t* image, uint32_t length, uint8_t type, uint32_t* offset) {
    if (image == nullptr || length < kHeaderSize)
        return 1;
    // Each next field is relative to the header holding it: next 0x1000 in the main header, then
    // 0x800 in the header found there, visits offsets 0x1000 and 0x1800.
    uint64_t at = le32(image + kOffsetNext);
    uint64_t previous = 0;
    for (unsigned n = 0; n < kMaxChain; ++n) {
        // Stops on an unset field (0 or all ones), on a zero step (at equal to previous), or when
        // the header would run past length. The 64-bit sum cannot wrap in 64 steps.
        if (at == 0 || at == 0xFFFFFFFF || at <= previous || at + kHeaderSize > length)
            return 1;
        const uint8_t* h = image + at;
        if (chainedMarker(h[3]) && h[5] == type) {
            *offset = uint32_t(at);
            return 0;
        }
        previous = at;
        at += le32(h + kOffsetNext);
    }
    return 1;
}

Verdict validate(const uint8_t* image, uint32_t length, bool tolvan) {
    Verdict v;
    if (tolvan)
        v.lines.add(Channel::Verbose,
                    "Size of FW header %x, Chained header %x, Offset of image size in chain %x", kHeaderSize,
                    kHeaderSize, kOffsetSize);
    else
        v.lines.add(Channel::Verbose,
                    "Size of chained header %x, firmware header %x,offset of image size in chain %x",
                    kHeaderSize, kHeaderSize, kOffsetSize);
    // Every family: an image or a size field below one header is invalid.
    if (image == nullptr || length < kHeaderSize)
        return v.refuse(Reason::TooShort,
                        "Invalid firmware or firmware size. Unable to validate the firmware.");
    if (le32(image + kOffsetSize) < kHeaderSize)
        return v.refuse(Reason::SizeField,
                        "Invalid firmware or firmware size. Unable to validate the firmware.");
    Verdict signature = validateSignature(image);
    v.lines.append(signature.lines);
    // The signature verdict's debug line and refusal text are both kept in v, and its reason is
    // copied.
    if (!signature.ok()) {
        v.reason = signature.reason;
        return v;
    }
    uint32_t size = le32(image + kOffsetSize);
    // The checksum covers the size from the header, not the buffer. A 0x2000-byte buffer whose
    // size field says 0x1800 is summed over its first 0x1800 bytes; a size field of 0x3000 is
    // refused here.
    if (length < size)
        return v.refuse(Reason::BeyondData, "Invalid firmware or firmware size in the header.");
    Verdict sum = validateChecksum(image, size, tolvan);
    v.lines.append(sum.lines);
    // The reason is copied on success too, so v is valid exactly when the checksum verdict is.
    v.reason = sum.reason;
    if (!sum.ok() && !tolvan)
        v.lines.add(Channel::Error, "Invalid image checksum.");
    return v;
}

} // namespace

std::string versionText(uint32_t v) {
    char text[32];
    snprintf(text, sizeof text, "%02d.%02d.%02d.%02d", int(v >> 24), int((v >> 16) & 0xFF),
             int((v >> 8) & 0xFF), int(v & 0xFF));
    return text;
}

Verdict vskiFwImgValidateSignature(const uint8_t* header) {
    return validateSignature(header);
}
Verdict tolvaniFwImgValidateSignature(const uint8_t* header) {
    return validateSignature(header);
}

Verdict vskiFwImgValidateChecksum(const uint8_t* image, uint32_t size) {
    return validateChecksum(image, size, false);
}
Verdict tolvaniFwImgValidateChecksum(const uint8_t* image, uint32_t size) {
    return validateChecksum(image, size, true);
}

Verdict vskiFwImgValidate(const uint8_t* image, uint32_t length) {
    return validate(image, length, false);
}
Verdict tolvaniFwImgValidate(const uint8_t* image, uint32_t length) {
    return validate(image, length, true);
}

// Reads only the main header's next field without walking the chain, so a set field counts as
// chained even when findChained would find no valid header.
bool vskiFwImgHasChainedImages(const uint8_t* image, uint32_t length) {
    if (image == nullptr || length < kHeaderSize)
        return false;
    uint32_t next = le32(image + kOffsetNext);
    return next != 0 && next != 0xFFFFFFFF;
}

int vskiFwImgGetConcatenatedImageByImageType(const uint8_t* image, uint32_t length, uint8_t type,
                                             uint32_t* offset) {
    return findChained(image, length, type, offset);
}
int tolvaniFwImgGetConcatenatedImageByImageType(const uint8_t* image, uint32_t length, uint8_t type,
                                                uint32_t* offset) {
    return findChained(image, length, type, offset);
}

// Reads the words at 0, 24 and 36, so at least 40 bytes must be readable.
bool headerErased(const uint8_t* h) {
    return le32(h) == 0xFFFFFFFF && le32(h + 24) == 0xFFFFFFFF && le32(h + 36) == 0xFFFFFFFF;
}

// The plain copy is the even-indexed bytes: for a 0x200-byte image, half[i] = image[2*i] for i up
// to 0xFF, and an odd last byte is dropped. Two headers' length keeps a whole header in the copy;
// *plain is untouched on failure.
bool eccPlainForm(const uint8_t* image, uint32_t length, std::vector<uint8_t>* plain) {
    if (image == nullptr || length < 2 * kHeaderSize)
        return false;
    std::vector<uint8_t> half(length / 2);
    for (uint32_t i = 0; i < half.size(); ++i)
        half[i] = image[2 * i];
    if (!signaturesValid(half.data()))
        return false;
    *plain = std::move(half);
    return true;
}

int configRegionValidate(const uint8_t* region, uint32_t length) {
    if (region == nullptr || length < 8)
        return 1;
    // A region whose first eight bytes are all 0xFF counts as erased, so invalid.
    bool erased = true;
    for (int i = 0; i < 8; ++i)
        erased = erased && region[i] == 0xFF;
    if (erased)
        return 1;
    // Byte 3 gives the first record's offset. A record has a sum byte at 1 and a 16-bit length l
    // at 4, and spans l + 4 bytes. The sum covers the l bytes from offset 4, length field
    // included: with region[3] = 8 and l = 6, bytes 12..17 are summed and the next record starts
    // at 18.
    uint64_t at = region[3];
    unsigned good = 0;
    while (at + 2 <= length) { // the checksum byte lies inside
        const uint8_t* r = region + at;
        // A record starting with 0xFF ends the list as valid, even before any record has been
        // checked.
        if (r[0] == 0xFF)
            return 0;
        if (at + 6 > length)
            break;
        uint32_t l = bytes::le16(r + 4);
        // An l below 2 would leave the length field outside the sum. A record that runs past
        // length ends the walk without failing it.
        if (at + uint64_t(l) + 4 > length || l < 2)
            break;
        uint8_t sum = 0;
        for (uint32_t k = 4; k <= l + 3; ++k)
            sum = uint8_t(sum + r[k]);
        if (sum != r[1])
            return 1;
        ++good;
        at += uint64_t(l) + 4;
    }
    // After a truncated record, the region is valid only if an earlier record matched its sum.
    return good > 0 ? 0 : 1;
}

Lines imageDetails(const uint8_t* image, uint32_t length) {
    Lines out;
    if (image == nullptr || length < kHeaderSize)
        return out;
    out.add(Channel::PrintLine, "%18s : %d", "FW Image Size", int(le32(image + kOffsetSize)));
    uint32_t v = le32(image + kOffsetVersion);
    out.add(Channel::PrintLine, "%18s : %02d.%02d.%02d.%02d", "FW Version", int(v >> 24),
            int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF));
    bool chained = vskiFwImgHasChainedImages(image, length);
    out.add(Channel::PrintLine, "%18s : %s", "Concatenated", chained ? "YES" : "NO");
    if (chained) {
        uint32_t at = 0;
        out.add(Channel::PrintLine, "%18s : %s", "Config Pages",
                findChained(image, length, kConfigPages, &at) == 0 ? "YES" : "NO");
        out.add(Channel::PrintLine, "%18s : %s", "Signed Block",
                findChained(image, length, kSignedBlock, &at) == 0 ? "YES" : "NO");
    }
    return out;
}

bool parseFlashTable(const uint8_t* data, uint32_t length, uint32_t tableOffset, uint16_t* version,
                     std::vector<FlashEntry>* entries) {
    // Layout: a 16-bit version, the count in byte 2, then 12-byte entries with the region id at 0,
    // flags at 1, size at 4 and offset at 8.
    if (data == nullptr || !bytes::rangeFits(tableOffset, 4, length))
        return false;
    const uint8_t* t = data + tableOffset;
    unsigned count = t[2];
    // With count 3, 4 + 36 = 40 bytes from tableOffset must fit. entries is cleared only after
    // these checks, so a false result leaves it as it was.
    if (count == 0 || count > kMaxTableEntries || !bytes::rangeFits(tableOffset, 4 + 12 * count, length))
        return false;
    if (version != nullptr)
        *version = bytes::le16(t);
    entries->clear();
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* e = t + 4 + 12 * i;
        FlashEntry f;
        f.regionId = e[0];
        f.flags = e[1];
        f.size = le32(e + 4);
        f.offset = le32(e + 8);
        entries->push_back(f);
    }
    return true;
}

const char* regionName(unsigned index) {
    static const char* kNames[] = {"Bootloader", "Firmware Copy 1", "Firmware Copy 2", "Manufacturing",
                                   "Config 1",   "Config 2",        "Log 1",           "Log 2",
                                   "OEM 1",      "OEM 2",           "Core Dump"};
    return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "Unknown";
}

uint32_t tolvanRegionBase(uint8_t flags, uint8_t regionId) {
    // Bit 0 chooses one of two address sets, and bits 1 to 3 give k. With bit 0 set and k = 2 the
    // base is 0x56000000 + 2 × 0x2000000 = 0x5A000000; with it clear and k = 3 the base is
    // kChips[2] = 0x2C000000. A k of 5 to 7, or 0 with region id up to 2, takes the lower
    // fallback.
    unsigned k = (flags >> 1) & 7;
    if (flags & 1) {
        if (k >= 1 && k <= 4)
            return 0x56000000 + k * 0x2000000;
        return k == 0 && regionId > 2 ? 0x60000000 : 0x50000000;
    }
    static const uint32_t kChips[] = {0x28000000, 0x2A000000, 0x2C000000, 0x2E000000};
    if (k >= 1 && k <= 4)
        return kChips[k - 1];
    return k == 0 && regionId > 2 ? 0x20000000 : 0x10000000;
}

uint32_t veskoRunningVersion(const uint8_t* boot, const uint8_t* c1, const uint8_t* c2,
                             const char** message) {
    // Each header needs kOffsetSize + 4 = 60 readable bytes. Copy 2 counts as gone only when it is
    // erased and its size word is also all ones.
    const bool c1Erased = headerErased(c1);
    const bool s1Ones = le32(c1 + kOffsetSize) == 0xFFFFFFFF;
    const bool c2Gone = headerErased(c2) && le32(c2 + kOffsetSize) == 0xFFFFFFFF;
    const uint8_t* chosen;
    // The branches are tried in order and the first match wins. Copy 1 erased with an all-ones
    // size word and copy 2 present picks copy 2 as "Firmware Backup". Two present copies with
    // equal sequence words pick copy 2 as "Fast Boot Firmware Backup".
    if (!c1Erased && c2Gone) {
        chosen = c1, *message = "Firmware Active";
    } else if (c1Erased && c2Gone && !s1Ones) {
        chosen = c1, *message = "Firmware Active";
    } else if (c1Erased && c2Gone) {
        chosen = boot, *message = "Bootloader firmware";
    } else if (c1Erased && s1Ones) {
        chosen = c2, *message = "Firmware Backup";
    } else if (le32(c1 + kOffsetSequence) == le32(c2 + kOffsetSequence)) {
        chosen = c2, *message = "Fast Boot Firmware Backup";
    } else if (le32(c1 + kOffsetSequence) == 0xFFFFFFFF) {
        chosen = c1, *message = "Mix Active Firmware";
    } else {
        chosen = c2, *message = "Fallback Backup Firmware";
    }
    return le32(chosen + kOffsetVersion);
}

} // namespace eximage
