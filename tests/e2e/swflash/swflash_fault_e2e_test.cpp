// veldrun's flash commands against the lab's slower and less reliable
// hardware: a chip erase that outlasts its deadline ends the recovery download
// in the deadline's message in no real time, and a doorbell write the
// firmware never sees leaves the download going ahead beside the running
// firmware, as the not-acquired line says.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/lab.h"

namespace {

using veldtest::RunResult;

class SwitchFlashFaultE2E : public veldtest::LabTest {
  protected:
    void SetUp() override {
        RunResult r = initLab("flash");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string firmware(const std::string& generation) {
        const std::string path = dir_.file(generation + ".bin");
        RunResult r = veldlab({"make-firmware", generation, path, "--size", "0x20000"});
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }
    uint64_t counter(const std::string& device, const std::string& name) {
        std::istringstream in(veldtest::readFile(lab() + "/" + device + "/firmware-agent"));
        std::string n;
        uint64_t v = 0;
        while (in >> n >> v)
            if (n == name)
                return v;
        return ~uint64_t(0);
    }
    static bool contains(const std::string& s, const std::string& part) {
        return s.find(part) != std::string::npos;
    }
};

TEST_F(SwitchFlashFaultE2E, AChipEraseBeyondItsDeadlineEndsTheRecoveryInItsMessage) {
    ASSERT_EQ(veldlab({"fault", lab(), "orrin-base-flash", "flash-slow-chip-erase", "0", "1000000"}).status,
              0);
    const std::string fw = firmware("orrin");
    RunResult r = veldrun({"-i", "2", "dl", "-f", fw, "-s"});
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.status, 1) << all;
    EXPECT_TRUE(contains(all, "CS0: Erasing complete flash \\")) << all;
    EXPECT_TRUE(
        contains(all, "ERROR: The flash on chip select 0 is still busy after its chip erase deadline.\n"))
        << all;
    EXPECT_TRUE(
        contains(all, "ERROR: Flash chip erase failed on chip select 0 at flash offset 0x00000000.\n"));
    EXPECT_TRUE(contains(all, "ERROR: Unable to erase the complete flash.\n"));
    EXPECT_FALSE(contains(all, "Image has been downloaded successfully."));
    // The part erased; nothing was programmed while it was still busy.
    const std::string flash = veldtest::readFile(lab() + "/orrin-base-flash/flash-cs0.bin");
    EXPECT_EQ(flash.find_first_not_of('\xFF'), std::string::npos);
    EXPECT_EQ(counter("orrin-base-flash", "violations"), 0u);
}

TEST_F(SwitchFlashFaultE2E, ALostDoorbellWriteLeavesTheDownloadBesideTheRunningFirmware) {
    ASSERT_EQ(veldlab({"fault", lab(), "orrin2-a0-flash", "fw-write-lost", "doorbell"}).status, 0);
    const std::string fw = firmware("orrin2");
    RunResult r = veldrun({"-i", "1", "dl", "-f", fw, "-r", "1", "-s"});
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.status, 0) << all;
    EXPECT_TRUE(contains(all, "KRV71xxx SPI access not acquired. Proceeding with SPI FLASH access.\n"))
        << all;
    EXPECT_TRUE(contains(all, "KRV71xxx SPI access released.\n"));
    EXPECT_TRUE(contains(all, "Post validation of the image is successful.\n"));
    const std::string image = veldtest::readFile(fw);
    EXPECT_EQ(veldtest::readFile(lab() + "/orrin2-a0-flash/flash-cs0.bin").substr(0x200000, image.size()),
              image);
    EXPECT_EQ(counter("orrin2-a0-flash", "requests"), 0u);
    EXPECT_GT(counter("orrin2-a0-flash", "violations"), 0u);
    EXPECT_NE(counter("orrin2-a0-flash", "state"), 3u);
}

} // namespace
