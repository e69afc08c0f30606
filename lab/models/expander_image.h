// The lab's builders of expander flash contents: image headers with their
// signatures and checksum, chained images, the flash table inside the
// bootloader, manufacturing and configuration regions, and the ECC form.
// Written from the format description, independently of the tool's parsers.
// All integers little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lab::eximg {

constexpr uint32_t kSig1 = 0xC0EABAA0;
constexpr uint32_t kSig2 = 0xC0BAEAA0;
constexpr uint32_t kSig3 = 0xC0BAA0EA;
constexpr uint32_t kHeaderSize = 84;
constexpr uint32_t kChecksumWord = 20; // a header word the format leaves to the image

struct Chained {
    uint8_t type = 0;
    uint32_t size = 0x400;
    uint32_t wordAfterHeader = 0; // the word that follows its header
    std::vector<uint8_t> payload; // when given: the bytes after its header (instead of the word)
};

struct ImageSpec {
    uint32_t size = 0x10000; // multiple of 4
    uint32_t version = 0;    // word 36
    uint32_t sequence = 0;   // word 28
    uint32_t tableOffset = 0xFFFFFFFF;
    std::vector<uint8_t> table; // placed at tableOffset when given
    std::vector<Chained> chain;
    // Name block (at the offset in word 52): the version name at block byte
    // 12 (zero-terminated), the platform name's length at byte 44 and the
    // platform name from byte 52.
    std::string name = "VELDLAB EXPANDER FIRMWARE";
    std::string platform = "VELDLAB-PLATFORM";
    uint32_t seed = 1;
};

std::vector<uint8_t> buildImage(const ImageSpec& spec);
// Sets the checksum word so the 32-bit words of the first `size` bytes sum to 0.
void sealChecksum(std::vector<uint8_t>& image, uint32_t size);
// ECC form: every byte of the plain image at the even positions.
std::vector<uint8_t> eccForm(const std::vector<uint8_t>& plain);

struct Region {
    uint8_t id = 0;
    uint8_t flags = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
};
// Flash table: u16 version, u8 count, reserved byte, 12-byte entries.
std::vector<uint8_t> buildFlashTable(const std::vector<Region>& regions);

// A manufacturing or configuration region: a header of `headerLength` bytes
// (its byte 3), records {type, checksum, 0, 0, u16 length L, L - 2 bytes},
// then the end marker 0xFF.
struct Record {
    uint8_t type = 1;
    std::vector<uint8_t> body;
};
std::vector<uint8_t> buildConfigRegion(const std::vector<Record>& records, uint32_t regionSize);

} // namespace lab::eximg
