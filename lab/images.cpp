// Image builders of the lab (see images.h).
#include "lab/images.h"

#include "tessel/bytes.h"

#include <cstring>

namespace lab::images {

namespace {

// Writes that would run past the end of v are skipped without notice, so truncated images keep
// their size.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t value) {
    if (at + 4 <= v.size())
        bytes::putLe32(v.data() + at, value);
}

// Sums only whole 32-bit words in both the range and the vector; a trailing partial word is
// ignored.
uint32_t wordSum(const std::vector<uint8_t>& v, size_t from, size_t length) {
    uint32_t sum = 0;
    for (size_t i = from; i + 4 <= from + length && i + 4 <= v.size(); i += 4)
        sum += bytes::le32(v.data() + i);
    return sum;
}

} // namespace

std::vector<uint8_t> buildFirmware(const FirmwareSpec& spec) {
    // Size is at least 64 and rounded up to a multiple of 4, e.g. 101 becomes 104. The filler
    // after the header comes from the seed alone, so the same seed gives the same bytes.
    uint32_t size = spec.size < 64 ? 64 : (spec.size + 3) & ~3u;
    std::vector<uint8_t> img(size, 0);
    uint32_t x = spec.seed * 2654435761u + 1;
    for (uint32_t i = kFwHeaderSize; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        img[i] = uint8_t(x >> 16);
    }
    img[3] = 0x00;
    put32(img, 4, kFwWord1);
    put32(img, 8, kFwWord2);
    put32(img, 12, spec.orrin2 ? kFwWord3Orrin2 : kFwWord3Orrin);
    put32(img, 16, 0); // checksum fix-up word
    img[28] = spec.version[3];
    img[29] = spec.version[2];
    img[30] = spec.version[1];
    img[31] = spec.version[0];
    put32(img, 48, size);
    put32(img, 52, kFwHeaderSize);
    put32(img, 56, spec.chained.empty() ? 0 : size);
    // With word 16 at 0, storing the negated sum makes the main image's words add to 0 mod 2^32.
    // The chained images appended afterwards are outside this sum.
    put32(img, 16, 0u - wordSum(img, 0, size));

    size_t at = img.size();
    size_t previousNextField = 0;
    for (size_t k = 0; k < spec.chained.size(); ++k) {
        const ChainedImage& c = spec.chained[k];
        uint32_t csize = c.size < 68 ? 68 : (c.size + 3) & ~3u;
        img.resize(at + csize, 0);
        uint8_t* h = img.data() + at;
        h[3] = c.marker;
        h[5] = c.type;
        bytes::putLe32(h + 8, c.idData);
        bytes::putLe32(h + 48, csize);
        bytes::putLe32(h + 52, kFwHeaderSize);
        bytes::putLe32(h + 56, 0xFFFFFFFF);
        if (c.statusWords) {
            bytes::putLe32(h + 60, c.status);
            bytes::putLe32(h + 64, c.status2);
        }
        // Each chained header's next field (word 56) gets the distance from that header to the
        // following one. Example: a main image of 0x10000 and a first chained image of 1024 bytes
        // give 0x10400 - 0x10000 = 0x400. The last header keeps 0xFFFFFFFF, and the main header's
        // word 56 already holds its own size as the distance to the first.
        if (k > 0)
            bytes::putLe32(img.data() + previousNextField, uint32_t(at - (previousNextField - 56)));
        previousNextField = at + 56;
        at += csize;
    }
    return img;
}

std::vector<uint8_t> buildSbr(const SbrSpec& spec) {
    const bool orrin = spec.kind == SbrKind::Orrin;
    const uint32_t entries = orrin ? 11 : 15;
    uint64_t total = 508;
    // Scanning stops at the first entry with both fields 0 and skips entries with only one field
    // 0. For kinds other than Orrin the first entry's offset replaces the 508 base. Example: Orrin
    // with {0x1FC,0x40},{0x23C,16} gives 508+64+16+4 = 592 bytes.
    for (size_t i = 0; i < spec.entries.size() && i < entries; ++i) {
        auto [off, sz] = spec.entries[i];
        if (off == 0 && sz == 0)
            break;
        if (off == 0 || sz == 0)
            continue;
        if (!orrin && i == 0)
            total = off;
        total += sz;
    }
    total += 4;
    // padTo can shorten the image below total; put32 then drops words past the end and the
    // checksum covers only the bytes kept. Below 508 the length is raised to 508.
    uint64_t length = spec.padTo != 0 ? spec.padTo : total;
    if (length < 508)
        length = 508;
    std::vector<uint8_t> s(length, 0);
    uint32_t sig = orrin ? 0xC0103DC4 : spec.kind == SbrKind::Orrin2 ? 0xC030A23B : 0xC034A23B;
    put32(s, 0, sig);
    for (size_t i = 0; i < spec.entries.size() && i < entries; ++i) {
        put32(s, 4 + 8 * i, spec.entries[i].first);
        put32(s, 8 + 8 * i, spec.entries[i].second);
    }
    for (size_t i = 4 + 8 * entries; i < 504 && i < s.size(); ++i)
        s[i] = uint8_t(i * 7);
    put32(s, 504, spec.version);
    for (size_t i = 508; i < total && i < s.size(); ++i)
        s[i] = uint8_t(i * 13 + 5);
    // Fix-up byte: the last byte before the final word keeps the sum at 0x5B.
    uint64_t covered = total < s.size() ? total : s.size();
    // Byte covered-5 is the last byte before the final four bytes. It is set so that all covered
    // bytes add up to 0x5B mod 256.
    size_t fix = covered >= 5 ? covered - 5 : 0;
    s[fix] = 0;
    uint8_t sum = 0;
    for (size_t i = 0; i < covered; ++i)
        sum = uint8_t(sum + s[i]);
    s[fix] = uint8_t(0x5B - sum);
    return s;
}

std::vector<RegionSpec> standardRegions() {
    return {
        {0, 0x000000, 0x40000}, {1, 0x040000, 0x40000}, {2, 0x200000, 0x200000}, {3, 0x400000, 0x200000},
        {4, 0x600000, 0x10000}, {5, 0x610000, 0x10000}, {6, 0x620000, 0x20000},  {7, 0x640000, 0x20000},
        {8, 0x660000, 0x10000}, {9, 0x670000, 0x10000}, {10, 0x680000, 0x80000}, {11, 0x700000, 0x10000},
    };
}

std::vector<uint8_t> buildFlashTable(uint16_t version, const std::vector<RegionSpec>& regions) {
    // 196 bytes hold a 4-byte head and 16 entries of 12 bytes. Byte 2 holds the full region count
    // even when more than 16 are given and only the first 16 are written.
    std::vector<uint8_t> t(196, 0);
    bytes::putLe16(t.data(), version);
    t[2] = uint8_t(regions.size());
    for (size_t i = 0; i < regions.size() && i < 16; ++i) {
        t[4 + 12 * i] = regions[i].id;
        put32(t, 8 + 12 * i, regions[i].size);
        put32(t, 12 + 12 * i, regions[i].offset);
    }
    return t;
}

void layFactoryCs0(uint8_t* flash, uint64_t size, bool orrin2) {
    std::vector<uint8_t> table = buildFlashTable(0x0102, standardRegions());
    SbrSpec sspec;
    sspec.kind = orrin2 ? SbrKind::Orrin2Alt : SbrKind::Orrin;
    if (orrin2)
        sspec.entries.push_back({0x1FC, 0x100});
    else
        sspec.entries = {{0x1FC, 0x40}, {0x23C, 16}};
    std::vector<uint8_t> sbrImage = buildSbr(sspec);
    // Both copies start where regions 0 and 1 of standardRegions start: 4 zero bytes, the table at
    // +4 and the SBR at +0x400. If a copy does not fit, the function returns before laying any
    // firmware.
    for (uint32_t copy : {0x000000u, 0x040000u}) {
        if (copy + 0x400 + sbrImage.size() > size)
            return;
        std::memset(flash + copy, 0, 4);
        std::memcpy(flash + copy + 4, table.data(), table.size());
        std::memcpy(flash + copy + 0x400, sbrImage.data(), sbrImage.size());
    }
    // The two firmware images go where regions 2 and 3 start. They differ in seed, in version[3]
    // (4 for the first, 3 for the second) and in their status words (all ones for the first, zero
    // for the second), and each is written only if it fits.
    for (int k = 0; k < 2; ++k) {
        FirmwareSpec f;
        f.orrin2 = orrin2;
        f.version[3] = uint8_t(k == 0 ? 4 : 3);
        f.size = 0x10000;
        f.seed = uint32_t(7 + k);
        ChainedImage sbrBoot;
        sbrBoot.idData = kIdSbrBootloader;
        sbrBoot.size = 1024;
        ChainedImage status;
        status.type = 4;
        status.statusWords = true;
        status.status = k == 0 ? 0xFFFFFFFF : 0;
        status.status2 = k == 0 ? 0xFFFFFFFF : 0;
        status.size = 128;
        f.chained = {sbrBoot, status};
        std::vector<uint8_t> fw = buildFirmware(f);
        uint32_t at = k == 0 ? 0x200000 : 0x400000;
        if (at + fw.size() <= size)
            std::memcpy(flash + at, fw.data(), fw.size());
    }
}

} // namespace lab::images
