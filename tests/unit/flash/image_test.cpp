// Firmware and SBR images: validation of good images made by the lab's own
// builders and of corrupted ones (short files, size fields beyond the file,
// chains that loop or run off the end), the chained-image lookups and the
// contents listing.
#include "flash_fixture.h"

#include "lab/images.h"
#include "lab/lab.h"
#include "switch/image/fw_image.h"
#include "switch/image/sbr_image.h"
#include "tessel/bytes.h"

namespace flashtest {
namespace {

using lab::images::ChainedImage;
using lab::images::FirmwareSpec;

// Chains four images after the main one: SBR bootloader, signed block (type 3), type 9 and key
// update (type 6). The lookup test finds them at 128-byte steps after the main image.
std::vector<uint8_t> chainedImage() {
    FirmwareSpec f;
    f.orrin2 = true;
    ChainedImage sbrBoot;
    sbrBoot.idData = lab::images::kIdSbrBootloader;
    ChainedImage signedBlock;
    signedBlock.type = 3;
    signedBlock.marker = 0xEA;
    ChainedImage smm;
    smm.type = 9;
    smm.marker = 0x3F; // not a chained-image marker: never found by type
    ChainedImage key;
    key.type = 6;
    key.marker = 0xFF;
    f.chained = {sbrBoot, signedBlock, smm, key};
    return lab::images::buildFirmware(f);
}

// Family 0 stands for no device, and the case names pair 0x802 with Orrin2 and 0x801 with Orrin. A
// case with an empty message passes the find check trivially, because find("") returns 0.
TEST(FirmwareImage, ValidationOfGoodAndCorruptedImages) {
    const std::vector<uint8_t> good = lab::images::buildFirmware(FirmwareSpec{});
    auto withSize = [&](uint32_t size) {
        std::vector<uint8_t> v = good;
        // Overwrites the little-endian 32-bit size field at byte 48 of the header.
        bytes::putLe32(v.data() + 48, size);
        return v;
    };
    std::vector<uint8_t> badSum = good;
    // Flipping one bit in byte 100 breaks the checksum while leaving the size field intact.
    badSum[100] ^= 1;
    std::vector<uint8_t> padded = good;
    padded.resize(good.size() + 64, 0x5A); // bytes after the size field are not summed
    FirmwareSpec orrin;
    orrin.orrin2 = false;
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        uint32_t family;
        int result;
        const char* message;
    } cases[] = {
        {"good, no device", good, 0, 0, ""},
        {"good, Orrin2 device", good, 0x802, 0, ""},
        {"Orrin2 image, Orrin device", good, 0x801, 1,
         "ERROR: Invalid firmware header. Firmware does not have valid signature."},
        {"Orrin image, no device", lab::images::buildFirmware(orrin), 0, 0, ""},
        {"Orrin image, Orrin2 device", lab::images::buildFirmware(orrin), 0x802, 1,
         "ERROR: Invalid firmware header. Firmware does not have valid signature."},
        {"1 byte", std::vector<uint8_t>(good.begin(), good.begin() + 1), 0, 1,
         "ERROR: Invalid firmware or firmware size. Unable to validate the firmware."},
        {"59 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 59), 0, 1,
         "ERROR: Invalid firmware or firmware size. Unable to validate the firmware."},
        {"size field 0", withSize(0), 0, 1, "ERROR: Invalid firmware or firmware size in the header."},
        {"size field 56", withSize(56), 0, 1, "ERROR: Invalid firmware or firmware size in the header."},
        {"size beyond the file", withSize(uint32_t(good.size()) + 4), 0, 1,
         "ERROR: Invalid firmware or firmware size in the header."},
        {"size not dword aligned", withSize(uint32_t(good.size()) - 2), 0, 1,
         "ERROR: Invalid firmware image. Firmware is not dword aligned."},
        {"bad checksum", badSum, 0, 1,
         "ERROR: Invalid firmware image. Firmware does not have valid checksum."},
        {"file longer than its size", padded, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scope per case, so captured() holds only this case's report.
        CaptureScope capture;
        const imgcheck::Verdict v =
            fwimg::orriniFwImgValidate(c.image.data(), uint32_t(c.image.size()), c.family);
        EXPECT_EQ(v.result(), c.result);
        // The verdict is checked first and only then printed, so the result and the message are
        // tested separately.
        imgcheck::report(v, g_out);
        EXPECT_NE(captured().find(c.message), std::string::npos) << captured();
    }
}

TEST(FirmwareImage, ChainedLookupsAndTheirBounds) {
    std::vector<uint8_t> img = chainedImage();
    const uint32_t n = uint32_t(img.size());
    // The chained images begin right after the main image, whose size is stored at byte 48.
    const uint32_t mainSize = bytes::le32(img.data() + 48);
    uint32_t off = 0;
    EXPECT_TRUE(fwimg::orriniFwImgHasChainedImages(img.data(), n));
    ASSERT_EQ(
        fwimg::orriniFwImgGetConcatenatedImageByIdSpecificData(img.data(), n, fwimg::kIdSbrBootloader, &off),
        0);
    EXPECT_EQ(off, mainSize);
    ASSERT_EQ(fwimg::orriniFwImgGetConcatenatedImageByImageType(img.data(), n, 3, &off), 0);
    // The signed block is the second header, at 128 past the first.
    EXPECT_EQ(off, mainSize + 128);
    // Type 9 is present, but its 0x3F marker keeps it from being matched.
    EXPECT_EQ(fwimg::orriniFwImgGetConcatenatedImageByImageType(img.data(), n, 9, &off), 1); // marker 0x3F
    ASSERT_EQ(fwimg::orriniFwImgGetConcatenatedImageByImageType(img.data(), n, 6, &off), 0);
    // The key block is the fourth header, so the walk passes the unmatched type 9 header on its
    // way there.
    EXPECT_EQ(off, mainSize + 3 * 128);
    // No config pages image is chained, so the lookup fails.
    EXPECT_EQ(
        fwimg::orriniFwImgGetConcatenatedImageByIdSpecificData(img.data(), n, fwimg::kIdConfigPages, &off),
        1);
    // The main image validates over its own size only.
    EXPECT_EQ(fwimg::orriniFwImgValidate(img.data(), n, 0).result(), 0);

    // Two headers pointing at each other (the second's offset wraps in 32 bits).
    std::vector<uint8_t> loop = img;
    // The field at 56 of each chained header gives the next header relative to it. This points the
    // first header at the second.
    bytes::putLe32(loop.data() + mainSize + 56, 128);
    // 0 - 128 wraps to 0xFFFFFF80, which points the second header back at the first. The test
    // expects failure, so the walk has to stop on the cycle.
    bytes::putLe32(loop.data() + mainSize + 128 + 56, uint32_t(0) - 128);
    EXPECT_EQ(fwimg::orriniFwImgGetConcatenatedImageByImageType(loop.data(), n, 6, &off), 1);
    // A chained header that does not fit in the image.
    std::vector<uint8_t> tail = img;
    // The main header's field at 56 is set to n - 59, so the next header would start 59 bytes
    // before the end, too close to fit. Id 0xFFFFFFFF matches nothing, which forces the walk to
    // reach it.
    bytes::putLe32(tail.data() + 56, n - 59);
    EXPECT_EQ(fwimg::orriniFwImgGetConcatenatedImageByIdSpecificData(tail.data(), n, 0xFFFFFFFF, &off), 1);
    // Short images answer without reading past their end.
    EXPECT_FALSE(fwimg::orriniFwImgHasChainedImages(img.data(), 59));
    EXPECT_EQ(fwimg::orriniFwImgGetConcatenatedImageByImageType(img.data(), 40, 3, &off), 1);
}

TEST(FirmwareImage, ContentsListing) {
    std::vector<uint8_t> img = chainedImage();
    {
        // Debug lines are left out so the comparison sees only the listing. The block ends before
        // the comparison, which restores the channels.
        CaptureScope capture(false);
        imgcheck::report(fwimg::fwImgContents(img.data(), uint32_t(img.size())), g_out);
    }
    // Labels are right-aligned to a fixed width. Config Pages and SMM read NO, matching the failed
    // lookups above.
    EXPECT_EQ(captured(), "     FW Image Size : 4096\n"
                          "        FW Version : 01.02.03.04\n"
                          "      Concatenated : YES\n"
                          "    SBR Bootloader : YES\n"
                          "      Config Pages : NO\n"
                          "      Signed Block : YES\n"
                          "               SMM : NO\n"
                          "   KeyUpdate Block : Available\n");
}

TEST(SbrImage, ValidationOfBuiltAndHostileImages) {
    using lab::images::SbrKind;
    using lab::images::SbrSpec;
    // padTo defaults to 0, meaning no padding.
    auto build = [](SbrKind kind, std::vector<std::pair<uint32_t, uint32_t>> entries, uint32_t padTo = 0) {
        SbrSpec s;
        s.kind = kind;
        s.entries = std::move(entries);
        s.padTo = padTo;
        return lab::images::buildSbr(s);
    };
    std::vector<uint8_t> claimsMore = build(SbrKind::Orrin2, {{0x1FC, 0x100}});
    // Cuts the image to 600 bytes while its table still describes the full image.
    claimsMore.resize(600);
    std::vector<uint8_t> huge = build(SbrKind::Orrin2, {{0x1FC, 0x100}});
    // Entry 1's size near 0xFFFFFFFF: the sum wraps to a small size in 32 bits.
    bytes::putLe32(huge.data() + 4 + 8, 0x300);
    // 0x300 + 0xFFFFFFF0 = 0x1000002F0, which is 0x2F0 in 32 bits. The validator has to report the
    // region size rather than accept the wrapped value.
    bytes::putLe32(huge.data() + 8 + 8, 0xFFFFFFF0);
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        uint32_t family;
        int result;
        const char* message;
    } cases[] = {
        {"Orrin2, first entry sets the size", build(SbrKind::Orrin2, {{0x1FC, 0x100}}), 0, 0, ""},
        {"Orrin2 alternative signature", build(SbrKind::Orrin2Alt, {{0x1FC, 0x100}}), 0x802, 0, ""},
        {"Orrin", build(SbrKind::Orrin, {{0x1FC, 0x40}, {0x23C, 16}}), 0x801, 0, ""},
        {"Orrin SBR, Orrin2 device", build(SbrKind::Orrin, {{0x1FC, 0x40}}), 0x802, 1,
         "ERROR: Invalid SBR image signature 'c0103dc4'"},
        {"padded beyond its size", build(SbrKind::Orrin2, {{0x1FC, 0x100}}, 0x400), 0, 0, ""},
        {"table claims more than the file", claimsMore, 0, 1, "ERROR: Invalid SBR image."},
        {"entry near 0xFFFFFFFF", huge, 0, 1, "ERROR: Region SBR size ("},
        {"507 bytes", std::vector<uint8_t>(507, 0), 0, 1,
         "ERROR: Invalid SBR image. Image does not match the requirement."},
    };
    // The "Region SBR size (" case matches only that prefix, because the rest of the message
    // carries numbers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureScope capture;
        const imgcheck::Verdict v =
            sbr::orriniFwImgValidateSBR(c.image.data(), uint32_t(c.image.size()), c.family);
        EXPECT_EQ(v.result(), c.result);
        imgcheck::report(v, g_out);
        EXPECT_NE(captured().find(c.message), std::string::npos) << captured();
    }
    std::vector<uint8_t> orrin2 = build(SbrKind::Orrin2, {{0x1FC, 0x100}});
    uint32_t size = 0;
    CaptureScope capture;
    // Scoped capture keeps anything the calculation prints off the console.
    EXPECT_EQ(sbr::sbrCalculateSize(orrin2.data(), uint32_t(orrin2.size()), &size).result(), 0);
    // The same single-entry image that validated in the first case.
    EXPECT_EQ(size, 0x300u);
}

// Each case puts its flash and fault entries into switch "sw" on bus 4. Parsing must fail with the
// expected text in the error, and the chip-select-5 case matches only the field name.
TEST(FlashLabJson, RefusesBadFlashFields) {
    struct Case {
        const char* flash;
        const char* faults;
        const char* message;
    } cases[] = {
        {"{\"cs\": 0, \"part\": \"0x12345678\"}", "", "field 'flash[0].part': must be a JEDEC id"},
        {"{\"cs\": 1, \"part\": \"plain\"}, {\"cs\": 1, \"part\": \"sfdp\"}", "",
         "field 'flash[1].cs': another part is on the same chip select"},
        {"{\"cs\": 5, \"part\": \"plain\"}", "", "field 'flash[0].cs'"},
        {"{\"cs\": 0, \"part\": \"plain\", \"contents\": \"full\"}", "",
         "field 'flash[0].contents': must be \"erased\", \"factory\" or \"factory-table1-corrupt\""},
        {"{\"cs\": 0, \"part\": \"plain\"}", "{\"name\": \"flash-bp\", \"args\": [\"7\"]}",
         "fault 'flash-bp' takes the chip select 0..4 first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flash);
        std::string text =
            "{\"format\": 1, \"devices\": [" + switchJson("sw", 4, kOrrin2Base, c.flash, c.faults) + "]}";
        lab::LabSpec spec;
        std::string error;
        EXPECT_FALSE(lab::parseLabJson(text, "lab.json", &spec, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}
} // namespace
} // namespace flashtest
