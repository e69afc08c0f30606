// Image builders of the lab: switch firmware images (with chained images),
// SBR images of both generations, flash tables and the factory contents of a
// switch's chip select 0. Written from the formats' descriptions, separately
// from the tool's own parsers, so that a misreading of a format does not hide
// on both sides. Also used by tests to make good and hostile files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lab::images {

// ---- firmware images ------------------------------------------------------
constexpr uint32_t kFwHeaderSize = 60;
constexpr uint32_t kFwWord1 = 0x5AEAA503;
constexpr uint32_t kFwWord2 = 0xA55AEAA5;
constexpr uint32_t kFwWord3Orrin = 0x5AA55AEA;
constexpr uint32_t kFwWord3Orrin2 = 0x41A55A32;
constexpr uint32_t kIdSbrBootloader = 0xBFAE289B;
constexpr uint32_t kIdConfigPages = 0x03FCDA7A;

struct ChainedImage {
    uint8_t marker = 0x7F; // byte 3
    uint8_t type = 0;      // byte 5
    uint32_t idData = 0;   // word at 8
    uint32_t size = 128;   // whole chained image, header included (multiple of 4)
    // Words at 60 and 64 (the firmware status image of type 4).
    bool statusWords = false;
    uint32_t status = 0xFFFFFFFF;
    uint32_t status2 = 0xFFFFFFFF;
};

struct FirmwareSpec {
    bool orrin2 = true;
    uint8_t version[4] = {1, 2, 3, 4}; // first component first
    uint32_t size = 4096;              // main image, multiple of 4, >= 64
    std::vector<ChainedImage> chained;
    uint32_t seed = 1; // payload pattern
};

// A whole firmware file: the main image (checksum fixed so that its words sum
// to 0) followed by the chained images, each linked from the one before.
std::vector<uint8_t> buildFirmware(const FirmwareSpec& spec);

// ---- SBR images -----------------------------------------------------------
enum class SbrKind { Orrin, Orrin2, Orrin2Alt };

struct SbrSpec {
    SbrKind kind = SbrKind::Orrin2;
    uint32_t version = 0x01020304;
    // Index-table entries {offset, size}; settings bytes follow the SoC area.
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    uint32_t padTo = 0; // file length (0 = the size the table gives)
};

// An SBR with a byte sum of 0x5B over the size its index table gives.
std::vector<uint8_t> buildSbr(const SbrSpec& spec);

// ---- flash table and factory contents ----------------------------------------
struct RegionSpec {
    uint8_t id;
    uint32_t offset;
    uint32_t size;
};

// The standard region layout of chip select 0.
std::vector<RegionSpec> standardRegions();

// The 196-byte flash table (version, count, entries).
std::vector<uint8_t> buildFlashTable(uint16_t version, const std::vector<RegionSpec>& regions);

// Lays the factory contents of chip select 0 into flash (erased beforehand):
// both SBR/bootloader copies (table at +4, SBR at +0x400), firmware copy 1
// (version 1.2.3.4, active) and copy 2 (version 1.2.3.3).
void layFactoryCs0(uint8_t* flash, uint64_t size, bool orrin2);

} // namespace lab::images
