// The library-style conversion entry used by the flash commands (dl -m with an
// XML file): the image in memory, valid for the switch's SBR validation.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture.h"
#include "switch/image/sbr_image.h"
#include "tests/support/run.h"
#include "xmltools/xmltools.h"

namespace {

// Runs the body in a fresh working directory (stage files are made there).
class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override { std::filesystem::current_path(saved_); }
    veldtest::TempDir dir_;
    std::filesystem::path saved_;
};

} // namespace

TEST_F(InTempDir, XmlToImageBuildsValidSbrImagesAndLeavesNoFiles) {
    struct Case {
        const char* xml;
        uint32_t family;
    };
    for (const Case& c :
         {Case{"orrin_sbr.xml", sbr::kFamilyOrrin}, Case{"orrin2_sbr.xml", sbr::kFamilyOrrin2}}) {
        xtest::Capture cap;
        std::vector<uint8_t> image;
        bool isSbr = false;
        std::string path = veldtest::srcPath("data/xml/") + c.xml;
        ASSERT_EQ(xmltoolsXmlToImage(path.c_str(), nullptr, &image, &isSbr), 0) << xtest::Capture::text();
        EXPECT_TRUE(isSbr);
        EXPECT_EQ(
            sbr::orriniFwImgValidateSBR(image.data(), static_cast<uint32_t>(image.size()), c.family).result(),
            0);
        EXPECT_FALSE(cap.has("Image Details")); // no summary from the in-memory entry
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(InTempDir, XmlToImageFailsOnAMissingSchema) {
    xtest::Capture cap;
    std::vector<uint8_t> image;
    std::string path = veldtest::srcPath("data/xml/orrin_sbr.xml");
    EXPECT_EQ(xmltoolsXmlToImage(path.c_str(), "absent.xsd", &image, nullptr), 1);
    EXPECT_TRUE(cap.has("ERROR: XmlError: XML generation failed. Invalid XSD (absent.xsd) path.\n"))
        << xtest::Capture::text();
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}
