// SBR layout: size rules of both generations, minimum and maximum sizes, the
// checksum, validation by device, and SBR images built from pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "capture.h"
#include "cli/output.h"
#include "switch/image/sbr_image.h"
#include "xmltools/page_model.h"

using Bytes = std::vector<uint8_t>;

namespace {

// The result of a check, its lines printed through the output channels as the
// calling command prints them.
int printed(const imgcheck::Verdict& verdict) {
    // The value report returns is what the tests compare: 0 where the check passed and 1 where it
    // failed. Its lines go out through g_out, so the messages a check prints can be looked for
    // with has().
    return imgcheck::report(verdict, g_out);
}

// The buffer is all zeros, so every table entry is unused until writeEntry fills it; the signature
// goes in at offset 0 through putLe32.
Bytes blank(uint32_t signature, size_t size) {
    Bytes b(size, 0);
    sbr::putLe32(b.data(), signature);
    return b;
}

// Makes the byte sum of the first size bytes 0x5B by adjusting the byte at size - 4.
void fixChecksum(Bytes& b, size_t size) {
    // The byte is cleared first so its old value does not enter the sum. For example, if the other
    // bytes sum to 0x60 mod 256, it becomes 0x5B - 0x60 = 0xFB, and 0x60 + 0xFB = 0x15B, which is
    // 0x5B in a byte.
    b[size - 4] = 0;
    // The sum is truncated to a byte, so it is the byte sum mod 256; size must be at least 4 and
    // no more than b.size().
    uint8_t sum = static_cast<uint8_t>(std::accumulate(b.begin(), b.begin() + static_cast<long>(size), 0u));
    b[size - 4] = static_cast<uint8_t>(0x5B - sum);
}

} // namespace

// The Orrin2 total comes from the first entry alone: 0x1FC + 0x100 + 4 = 0x300, which here equals
// the buffer length.
TEST(SbrSize, Orrin2FirstEntrySetsTheTotal) {
    xtest::Capture cap;
    Bytes b = blank(sbr::kOrrin2Signature, 0x300);
    sbr::writeEntry(b.data(), 0, {0x1FC, 0x100});
    uint32_t size = 0;
    ASSERT_EQ(printed(sbr::sbrCalculateSize(b.data(), static_cast<uint32_t>(b.size()), &size)), 0);
    EXPECT_EQ(size, 0x300u);
}

// Orrin sums the sizes of used entries. An entry with offset 0 counts as unused, and one with a
// nonzero offset but size 0 draws a warning and adds nothing.
TEST(SbrSize, OrrinAddsSizesAndSkipsUnusedEntries) {
    xtest::Capture cap;
    Bytes b = blank(sbr::kOrrinSignature, 1024);
    sbr::writeEntry(b.data(), 0, {0x1FC, 0x10});
    sbr::writeEntry(b.data(), 1, {0, 0x40});  // unused: skipped
    sbr::writeEntry(b.data(), 2, {0x300, 0}); // corrupted: warned and ignored
    sbr::writeEntry(b.data(), 3, {0x20C, 0x20});
    uint32_t size = 0;
    ASSERT_EQ(printed(sbr::sbrCalculateSize(b.data(), static_cast<uint32_t>(b.size()), &size)), 0);
    // 508 is 0x1FC, the offset where the first section starts, so the total is 508 + 16 + 32 + 4 =
    // 560.
    EXPECT_EQ(size, 508u + 0x10 + 0x20 + 4);
    EXPECT_TRUE(cap.has("WARN!! Possibly corrupted Index table Index 2, Offset 0x300, Size 0x0\n"));
}

// 508 bytes is the smallest length accepted, and 507 is refused.
TEST(SbrSize, MinimumAndMaximum) {
    xtest::Capture cap;
    Bytes b = blank(sbr::kOrrin2Signature, 508);
    uint32_t size = 0;
    EXPECT_EQ(printed(sbr::sbrCalculateSize(b.data(), 508, &size)), 0);
    EXPECT_EQ(printed(sbr::sbrCalculateSize(b.data(), 507, &size)), 1);
    EXPECT_TRUE(cap.has("ERROR: Invalid SBR size. Size is lesser than the required minimum size. \n"));
    // The entry makes the total 0x1FC + (0x20004 - 0x1FC - 4) + 4 = 0x20004 = 131076 bytes, just
    // over the limit. The buffer is only 508 bytes long, so this size comes from the table alone.
    sbr::writeEntry(b.data(), 0, {0x1FC, 0x20004 - 0x1FC - 4});
    EXPECT_EQ(printed(sbr::sbrCalculateSize(b.data(), 508, &size)), 1);
    EXPECT_TRUE(cap.has("ERROR: Region SBR size (131076 bytes) is more than the maximum size.\n"));
    // Huge table values do not wrap around.
    sbr::writeEntry(b.data(), 0, {0xFFFFFFF0u, 0x20});
    // In 32 bits, 0xFFFFFFF0 + 0x20 would come to 0x10; the call must still fail.
    EXPECT_EQ(printed(sbr::sbrCalculateSize(b.data(), 508, &size)), 1);
    // A signature of neither generation is refused.
    Bytes bad = blank(0x12345678, 600);
    EXPECT_EQ(printed(sbr::sbrCalculateSize(bad.data(), 600, &size)), 1);
}

// The file is 0x400 bytes, but the computed SBR size is 0x300, and the checksum is fixed over
// those 0x300 bytes only.
TEST(SbrValidate, ChecksumOverComputedSizeAndSignatureByDevice) {
    xtest::Capture cap;
    Bytes b = blank(sbr::kOrrin2SignatureAlt, 0x400); // file longer than the SBR
    sbr::writeEntry(b.data(), 0, {0x1FC, 0x100});
    fixChecksum(b, 0x300);
    b[0x3F0] = 0x77; // beyond the computed size: not covered
    EXPECT_EQ(printed(sbr::orriniFwImgValidateSBR(b.data(), static_cast<uint32_t>(b.size()))), 0);
    EXPECT_EQ(
        printed(sbr::orriniFwImgValidateSBR(b.data(), static_cast<uint32_t>(b.size()), sbr::kFamilyOrrin2)),
        0);
    // The alternate Orrin2 signature is accepted for the Orrin2 family and by default, but refused
    // when Orrin is required.
    EXPECT_EQ(
        printed(sbr::orriniFwImgValidateSBR(b.data(), static_cast<uint32_t>(b.size()), sbr::kFamilyOrrin)),
        1);
    EXPECT_TRUE(cap.has("ERROR: Invalid SBR image signature 'c034a23b'\n"));
    // Flipping one bit inside the summed range breaks the checksum; 768 in the message is 0x300,
    // the length that was summed.
    b[0x200] ^= 1;
    EXPECT_EQ(printed(sbr::orriniFwImgValidateSBR(b.data(), static_cast<uint32_t>(b.size()))), 1);
    EXPECT_TRUE(cap.has("ERROR: Invalid SBR image. Checksum (768) of the image failed.\n"));
    // 507 is below the 508-byte minimum.
    EXPECT_EQ(printed(sbr::orriniFwImgValidateSBR(b.data(), 507)), 1);
    EXPECT_TRUE(cap.has("ERROR: Invalid SBR image. Image does not match the requirement.\n"));
    // A table describing more than the image holds is refused, never summed past the end.
    Bytes shortImg = blank(sbr::kOrrinSignature, 600);
    // The table describes 0x1FC + 0x200 + 4 = 0x400 = 1024 bytes, more than the 600 bytes given.
    sbr::writeEntry(shortImg.data(), 0, {0x1FC, 0x200});
    EXPECT_EQ(printed(sbr::orriniFwImgValidateSBR(shortImg.data(), 600)), 1);
    // Region image: the SBR behind a 1024-byte prefix, region at least 1536 bytes.
    Bytes region(1024 + b.size(), 0xFF);
    std::copy(b.begin(), b.end(), region.begin() + 1024);
    // b still carries the bit flipped at 0x200 above. Flipping it again restores the checksummed
    // bytes, so the SBR inside the region is valid.
    region[1024 + 0x200] ^= 1;
    EXPECT_EQ(printed(sbr::sbrValidateRegionImage(region.data(), static_cast<uint32_t>(region.size()))), 0);
    // 1535 is one byte below the 1536-byte region minimum.
    EXPECT_EQ(printed(sbr::sbrValidateRegionImage(region.data(), 1535)), 1);
}

// 0x230 = 560 bytes, the Image Size shown. The SoC row at 005C/01A0 appears though no entry was
// written for it, and it ends at 0x5C + 0x1A0 = 0x1FC, where the first written entry starts.
TEST(SbrSummary, ComponentTable) {
    xtest::Capture cap(false);
    Bytes b = blank(sbr::kOrrinSignature, 0x230);
    sbr::writeEntry(b.data(), 0, {0x1FC, 0x10});
    sbr::writeEntry(b.data(), 8, {0x20C, 0x2});
    // Bytes 504..507 hold the version, printed as 01020304: the byte at 507 is the most
    // significant.
    b[504] = 4;
    b[505] = 3;
    b[506] = 2;
    b[507] = 1;
    fixChecksum(b, b.size());
    imgcheck::report(sbr::sbrSummary("x.bin", b.data(), static_cast<uint32_t>(b.size())), g_out);
    const char* expected = "           File Name : x.bin\n"
                           "           File Type : Orrin SBR\n"
                           "          Image Size : 560 bytes\n"
                           "         SBR Version : 01020304 (1.2.3.4)\n"
                           "          Validation : Checksum Good\n"
                           "SBR Table: \n"
                           "-------------------- ---------- -------- --------  \n"
                           "Component            Available  Offset   Size      \n"
                           "-------------------- ---------- -------- --------  \n"
                           "SoC HW Settings      TRUE       005C     01A0\n"
                           "PSB PCIe Settings    TRUE       01FC     0010\n"
                           "PSWX2 HW Settings    TRUE       020C     0002\n"
                           "\n";
    EXPECT_EQ(xtest::Capture::text(), expected);
    xtest::Capture again(false);
    // An unknown signature is reported as Unknown Image rather than as a failed checksum.
    Bytes unknown = blank(0x11111111, 600);
    imgcheck::report(sbr::sbrSummary("y.bin", unknown.data(), 600), g_out);
    EXPECT_TRUE(again.has("          Validation : Unknown Image\n"));
    // 100 bytes is below the 508-byte minimum.
    Bytes tiny = blank(sbr::kOrrin2Signature, 100);
    imgcheck::report(sbr::sbrSummary("z.bin", tiny.data(), 100), g_out);
    EXPECT_TRUE(again.has("          Validation : Invalid SBR (Min size mismatch)\n"));
}

namespace {

// Each page holds one ByteArray node named data, of the given length, with the text "5A". EXPECT
// is used rather than ASSERT because gtest's ASSERT needs a void function.
xt::PageRecord sbrPage(const std::string& name, size_t bytes) {
    xt::PageRecord p;
    p.name = name;
    xt::DataNode n;
    EXPECT_EQ(xt::makeNode("ByteArray", "data", std::to_string(bytes), "", "", "", name, &n), 0);
    n.text = "5A";
    p.nodes.push_back(n);
    EXPECT_EQ(xt::cxbProcessPageData(p, true), 0);
    return p;
}

} // namespace

// Orrin's SoC section is 416 bytes (0x1A0) and Orrin2's is 384. The cases mix optional sections,
// and each must still pass validation for its own family.
TEST(SbrBuild, BothGenerationsPassValidation) {
    struct Case {
        const char* product;
        uint32_t family;
        std::vector<xt::PageRecord> pages;
    };
    xtest::Capture cap;
    Case cases[] = {
        {"Orrin", sbr::kFamilyOrrin, {sbrPage("sbrSettingsSoC", 416)}},
        {"Orrin",
         sbr::kFamilyOrrin,
         {sbrPage("sbrSettingsSoC", 416), sbrPage("sbrPcieStnHwSettings", 20), sbrPage("sbrSettingsPsw0", 16),
          sbrPage("sbrSettingsPswX2", 2), sbrPage("sbrSettingsPsbSerdes", 7)}},
        {"Orrin", sbr::kFamilyOrrin, {sbrPage("sbrSettingsSoC", 416), sbrPage("sbrSettingsPsbSerdes", 7)}},
        {"Orrin2",
         sbr::kFamilyOrrin2,
         {sbrPage("sbrSettingsSoC", 384), sbrPage("sbrPcieStnHwSettings", 12), sbrPage("sbrSettingsPsw8", 16),
          sbrPage("sbrM0ProcessorImage", 33)}},
        // Document order other than table order: sections still follow the table.
        {"Orrin2",
         sbr::kFamilyOrrin2,
         {sbrPage("sbrSettingsPsw8", 16), sbrPage("sbrSettingsSoC", 384),
          sbrPage("sbrPcieStnHwSettings", 12)}},
        {"Orrin2", sbr::kFamilyOrrin2, {sbrPage("sbrSettingsSoC", 384)}},
    };
    for (Case& c : cases) {
        Bytes img;
        // A failed build stops the whole test, and the captured messages are shown with the
        // failure.
        ASSERT_EQ(xt::buildSbrImage(c.pages, c.product, sbr::kOrrin2Signature, &img), 0)
            << xtest::Capture::text();
        EXPECT_EQ(
            printed(sbr::orriniFwImgValidateSBR(img.data(), static_cast<uint32_t>(img.size()), c.family)), 0)
            << c.product << " " << c.pages.size() << "\n"
            << xtest::Capture::text();
        uint32_t size = 0;
        ASSERT_EQ(printed(sbr::sbrCalculateSize(img.data(), static_cast<uint32_t>(img.size()), &size)), 0);
        // The computed size must equal the built length exactly, with no padding after the last
        // section.
        EXPECT_EQ(size, img.size());
    }
}

// Each case names the one message the builder must print when it refuses the pages: a wrong
// section size, a page name the product lacks, an unknown product, or a missing PCIe page.
TEST(SbrBuild, SizeRulesAndUnknownNames) {
    struct Case {
        const char* product;
        std::vector<xt::PageRecord> pages;
        const char* message;
    };
    xtest::Capture setup;
    Case cases[] = {
        {"Orrin2",
         {sbrPage("sbrSettingsPsw1", 15)},
         "ERROR: Size of the sbrSettingsPsw1 region must be 16 Bytes but found 15\n"},
        {"Orrin",
         {sbrPage("sbrSettingsPswX2", 4)},
         "ERROR: Size of the sbrSettingsPswX2 region must be 2 Bytes but found 4\n"},
        {"Orrin2",
         {sbrPage("sbrSettingsPswX2", 2)},
         "ERROR: Unknown page name in the SBR file sbrSettingsPswX2\n\n"},
        {"Orrin",
         {sbrPage("sbrM0ProcessorImage", 2)},
         "ERROR: Unknown page name in the SBR file sbrM0ProcessorImage\n\n"},
        {"Tolvan",
         {sbrPage("sbrSettingsPsw1", 16)},
         "ERROR: Unknown product name in the SBR file Tolvan\n\n"},
        {"Orrin",
         {sbrPage("sbrSettingsSoC", 400)},
         "ERROR: Size of the sbrSettingsSoC region must be 416 Bytes but found 400\n"},
        {"Orrin2",
         {sbrPage("sbrSettingsSoC", 384), sbrPage("sbrSettingsPsw1", 16)},
         "ERROR: An Orrin2 SBR with settings sections needs a non-empty sbrPcieStnHwSettings page.\n"},
    };
    for (Case& c : cases) {
        // A fresh Capture for each case keeps one case's messages from matching another's.
        xtest::Capture cap;
        Bytes img;
        EXPECT_EQ(xt::buildSbrImage(c.pages, c.product, sbr::kOrrin2Signature, &img), 1);
        EXPECT_TRUE(cap.has(c.message)) << xtest::Capture::text();
    }
}
