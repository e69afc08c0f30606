// The ERRL figure of `phy -edfb` on register-reached expanders: the lab keeps
// the error-recovery bits in page 0xFF15 of its manufacturing region, in the
// layout of each family, and veldrun shows them for phys with end-device frame
// buffering; a page too short for the family's layout shows none.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/lab.h"

namespace {

using veldtest::RunResult;
using Lines = std::vector<std::string>;

const char* kVesko =
    R"({"name": "exp", "type": "expander", "reach": {"scsi": {"sg": 1, "adapter": "0000:3b:00.0"}},
  "family": "vesko", "component-id": "0x233", "revision": 2, "sas-address": "0x500605b000027300"})";
const char* kPym =
    R"({"name": "exp", "type": "expander", "reach": {"scsi": {"sg": 1, "adapter": "0000:5e:00.0"}},
  "family": "pym", "component-id": "0x23C", "revision": 0, "sas-address": "0x500605b0000273ff"})";

constexpr uint32_t kMfg = 0x40000, kMfgSize = 0x10000;

class ErrlE2E : public veldtest::LabTest {
  protected:
    void makeLab(const char* device) {
        labName_ = "lab" + std::to_string(++labs_);
        selector_ = {"-i", "1"};
        RunResult r = initLab("empty");
        ASSERT_EQ(r.status, 0) << r.err;
        veldtest::writeFile(lab() + "/lab.json",
                            std::string("{\"format\": 1, \"timing\": \"instant\", \"devices\": [") + device +
                                "]}");
    }
    // Rows of phys 0-7 of `phy -edfb`.
    Lines rows() {
        RunResult r = veldrun({"phy", "-edfb"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        Lines lines = veldtest::lines(r.out);
        // Banner and lab warning (6 lines), then the five header lines.
        return lines.size() < 19 ? Lines{} : Lines(lines.begin() + 11, lines.begin() + 19);
    }
    // Page 0xFF15 as the lab's flash holds it: the first current record of the
    // manufacturing region, from its length field on.
    std::vector<uint8_t> flashPage() {
        const std::string flash = veldtest::readFile(lab() + "/exp/flash.bin");
        if (flash.size() < kMfg + kMfgSize)
            return {};
        const auto* region = reinterpret_cast<const uint8_t*>(flash.data()) + kMfg;
        for (uint32_t at = region[3]; at + 8 <= kMfgSize && region[at] != 0xFF;) {
            const uint32_t length = uint32_t(region[at + 4] | region[at + 5] << 8);
            if ((region[at] & 1) != 0 && region[at + 6] == 0x15 && region[at + 7] == 0xFF)
                return std::vector<uint8_t>(region + at + 4, region + at + 4 + length);
            at += 4 + length;
        }
        return {};
    }
    static uint32_t word(const std::vector<uint8_t>& p, size_t at) {
        return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
               uint32_t(p[at + 3]) << 24;
    }

    int labs_ = 0;
};

// Phys 0-7 have end devices and frame buffering on the even ones; the
// factory marks error recovery for phys 0 and 4.
const Lines kFactoryRows = {
    "00  12.0  Y  5000c50000001000  End   1  1  ", "01  12.0  Y  5000c50000001001  End   0  0  ",
    "02  12.0  Y  5000c50000001002  End   1  0  ", "03  12.0  Y  5000c50000001003  End   0  0  ",
    "04  12.0  Y  5000c50000001004  End   1  1  ", "05  12.0  Y  5000c50000001005  End   0  0  ",
    "06  12.0  Y  5000c50000001006  End   1  0  ", "07  12.0  Y  5000c50000001007  End   0  0  ",
};

TEST_F(ErrlE2E, TheFactoryPageOfEachFamilyGivesTheFigure) {
    struct Case {
        const char* name;
        const char* device;
        size_t pageLength;
        size_t lowWord; // the word of phys 0-31
    } cases[] = {
        {"vesko", kVesko, 16, 8}, {"pym", kPym, 24, 8}, // two more words after the figure's words
    };
    for (const Case& c : cases) {
        makeLab(c.device);
        EXPECT_EQ(rows(), kFactoryRows) << c.name;
        const std::vector<uint8_t> page = flashPage();
        ASSERT_EQ(page.size(), c.pageLength) << c.name;
        EXPECT_EQ(word(page, c.lowWord), 0x11u) << c.name;
        EXPECT_EQ(word(page, c.lowWord + 4), 0u) << c.name;

        RunResult r = veldrun({"--json", dir_.file("o.json"), "phy", "-edfb"});
        ASSERT_EQ(r.status, 0) << r.err;
        nlohmann::json doc = nlohmann::json::parse(veldtest::readFile(dir_.file("o.json")), nullptr, false);
        ASSERT_FALSE(doc.is_discarded());
        const auto& phys = doc["tessel"]["collections"]["phy-edfb"];
        EXPECT_EQ(phys["phy:00"]["errl"], 1) << c.name;
        EXPECT_EQ(phys["phy:02"]["errl"], 0) << c.name;
        EXPECT_EQ(phys["phy:04"]["errl"], 1) << c.name;
    }
}

TEST_F(ErrlE2E, AWrittenPageChangesTheFigureAndAShortOneClearsIt) {
    makeLab(kVesko);
    // Bits of phys 1, 2 and 6: phy 1 has no frame buffering, so only 2 and 6 show.
    veldtest::writeFile(dir_.file("p.bin"), std::string("\x10\x00\x15\xff\x00\x00\x00\x00\x46\x00\x00\x00"
                                                        "\x00\x00\x00\x00",
                                                        16));
    ASSERT_EQ(veldrun({"cfg", "-n", "FF15", "-w", "p.bin"}).status, 0);
    Lines expected = kFactoryRows;
    expected[0] = "00  12.0  Y  5000c50000001000  End   1  0  ";
    expected[2] = "02  12.0  Y  5000c50000001002  End   1  1  ";
    expected[4] = "04  12.0  Y  5000c50000001004  End   1  0  ";
    expected[6] = "06  12.0  Y  5000c50000001006  End   1  1  ";
    EXPECT_EQ(rows(), expected);

    // On the second generation the figure's words sit two words before the
    // end: a 12-byte page is too short and shows no error recovery at all.
    makeLab(kPym);
    veldtest::writeFile(dir_.file("s.bin"),
                        std::string("\x0c\x00\x15\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12));
    ASSERT_EQ(veldrun({"cfg", "-n", "FF15", "-w", "s.bin"}).status, 0);
    for (const std::string& row : rows())
        EXPECT_EQ(row.substr(row.size() - 3), "0  ") << row;
}

} // namespace
