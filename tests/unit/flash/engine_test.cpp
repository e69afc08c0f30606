// The SPI flash engine end to end against the lab's NOR parts: identification
// of every known part and of SFDP variants, program and read-back of whole
// images, erase ranges with the bytes outside unchanged, unaligned programs,
// and the faults of the parts ending in a message, never a hang.
#include "flash_fixture.h"

#include "switch/flash/spi_engine.h"

#include <cstring>

namespace flashtest {
namespace {

std::string part(unsigned cs, const std::string& id, const std::string& extra = "") {
    return "{\"cs\": " + std::to_string(cs) + ", \"part\": \"" + id + "\"" + extra + "}";
}

class EngineTest : public FlashFixture {};

TEST_F(EngineTest, OneMebibyteImageReadsBackByteForByte) {
    start({switchJson("sw", 4, kOrrin2Base, part(1, "0xEF601900"))});
    std::string image = pattern(1 << 20, 1);
    ASSERT_EQ(ssFlashOpDownload(false, 1, reinterpret_cast<const uint8_t*>(image.data()), 0x100000,
                                uint32_t(image.size())),
              0)
        << captured();
    std::string flash = readFlash("sw", 1);
    ASSERT_EQ(flash.size(), 32u << 20);
    EXPECT_TRUE(flash.compare(0x100000, image.size(), image) == 0);
    EXPECT_EQ(flash.find_first_not_of('\xFF', 0), 0x100000u);
    std::string back(image.size(), '\0');
    ASSERT_EQ(ssFlashOpUpload(1, reinterpret_cast<uint8_t*>(back.data()), 0x100000, uint32_t(back.size())),
              0);
    EXPECT_EQ(back, image);
}

} // namespace
} // namespace flashtest
