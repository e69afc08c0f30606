// The lab's side of the serial debug port: frame boundaries in the byte
// stream and the answers of a port in front of a word-addressed memory,
// with its content faults.
#include "lab/lab.h"
#include "lab/sdb_device.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// frameLength returns 0 while the bytes so far are only a frame's start, the frame's byte count
// once it is complete (trailing bytes are not counted), and -1 for a malformed start: an unknown
// command, a width other than 1, 2 or 4, or a byte other than 0x0D where the terminator belongs.
TEST(SdbLabFrames, Lengths) {
    struct Case {
        Bytes data;
        long length;
    } cases[] = {
        {{}, 0},
        {{0x0D}, 1},
        {{'n'}, 0},
        {{'n', 0x0D}, 2},
        {{'n', 'n'}, -1},
        {{'G'}, 0},
        {{'G', 4, 0, 0, 0}, 0},
        {{'G', 4, 0x10, 0, 0, 0, 0x0D, 'n'}, 7},
        {{'G', 3, 0, 0, 0, 0, 0x0D}, -1},
        {{'G', 4, 0, 0, 0, 0, 0x0A}, -1},
        {{'P', 2, 0, 0, 0, 0x10, 0xAB, 0xCD}, 0},
        {{'P', 2, 0, 0, 0, 0x10, 0xAB, 0xCD, 0x0D}, 9},
        {{'P', 4, 0, 0, 0, 0x10, 0x0D, 0x0D, 0x0D, 0x0D, 0x0D}, 11},
        {{'P', 1, 0, 0, 0, 0x10, 0x7F, 0x00}, -1},
        {{'x', 0x0D}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lab::sdb::frameLength(c.data.data(), c.data.size()), c.length)
            << ::testing::PrintToString(c.data);
}

// A port over a little map of 32-bit words.
struct Fixture {
    std::map<uint32_t, uint32_t> words;
    lab::DeviceSpec spec;
    // Declared last so it is destroyed first, before the words its callbacks reach through this.
    std::unique_ptr<lab::SdbPort> port;
    Fixture(std::initializer_list<lab::FaultSpec> faults = {}) {
        spec.name = "sw";
        spec.faults = std::move(faults);
        port = std::make_unique<lab::SdbPort>(
            spec, "sw", [this](uint32_t a) { return words[a]; },
            [this](uint32_t a, uint32_t v) { words[a] = v; });
    }
    std::vector<Bytes> frame(const Bytes& f) { return port->frame(f); }
};

std::vector<Bytes> one(const Bytes& reply) {
    return {reply};
}
std::vector<Bytes> none() {
    return {};
}

// Read frame with a big-endian address: g(4, 0x100) gives 'G', 4, 0, 0, 1, 0, 0x0D.
Bytes g(unsigned width, uint32_t a) {
    return {'G', uint8_t(width), uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a), 0x0D};
}

TEST(SdbLabPort, AnswersFromTheWords) {
    Fixture f;
    f.words[0x100] = 0x11223344;
    f.words[0x104] = 0x55667788;
    // A reply is the value big-endian, then the 0x3E trailer.
    EXPECT_EQ(f.frame(g(4, 0x100)), one({0x11, 0x22, 0x33, 0x44, 0x3E}));
    // 'n' reads the word after the last one read, here 0x104; the next 'n' reaches the unset
    // 0x108.
    EXPECT_EQ(f.frame({'n', 0x0D}), one({0x55, 0x66, 0x77, 0x88, 0x3E}));
    EXPECT_EQ(f.frame({'n', 0x0D}), one({0, 0, 0, 0, 0x3E}));
    // Byte lanes are little-endian inside a word: offset 1 of 0x11223344 is 0x33.
    EXPECT_EQ(f.frame(g(1, 0x101)), one({0x33, 0x3E}));
    EXPECT_EQ(f.frame(g(2, 0x102)), one({0x11, 0x22, 0x3E}));
    // A 16-bit access across a word boundary takes a byte of each word.
    EXPECT_EQ(f.frame(g(2, 0x103)), one({0x88, 0x11, 0x3E}));
    // A bare CR is accepted but answered with nothing.
    EXPECT_EQ(f.frame({0x0D}), none());
    // Narrow writes change only their bytes.
    EXPECT_EQ(f.frame({'P', 1, 0, 0, 1, 0x01, 0x0D, 0x0D}), one({0x3E}));
    EXPECT_EQ(f.words[0x100], 0x11220D44u);
    // 0x1311 puts 0x11 in offset 2 and 0x13 in offset 3.
    EXPECT_EQ(f.frame({'P', 2, 0, 0, 1, 0x02, 0x13, 0x11, 0x0D}), one({0x3E}));
    EXPECT_EQ(f.words[0x100], 0x13110D44u);
    EXPECT_EQ(f.frame({'P', 4, 0, 0, 1, 0x04, 0xDE, 0xAD, 0xBE, 0xEF, 0x0D}), one({0x3E}));
    EXPECT_EQ(f.words[0x104], 0xDEADBEEFu);
}

TEST(SdbLabPort, ContentFaults) {
    {
        Fixture f{{"sdb-short", {"1"}}};
        // The first reply loses its last value byte and trailer; the next read is whole again.
        EXPECT_EQ(f.frame(g(4, 0)), one({0, 0, 0}));
        EXPECT_EQ(f.frame(g(4, 0)), one({0, 0, 0, 0, 0x3E}));
    }
    {
        // The write is done but its reply is dropped.
        Fixture f{{"sdb-drop", {"P"}}};
        EXPECT_EQ(f.frame({'P', 1, 0, 0, 0, 0, 9, 0x0D}), none());
        EXPECT_EQ(f.words[0], 9u); // the write itself happened
        EXPECT_EQ(f.frame(g(1, 0)), one({9, 0x3E}));
    }
    {
        Fixture f{{"sdb-wake-only", {}}};
        // Only the read of 0x10000000 is answered; the 0xFFF00000 read and 'n' get nothing.
        EXPECT_EQ(f.frame(g(4, 0x10000000)).size(), 1u);
        EXPECT_EQ(f.frame(g(4, 0xFFF00000)), none());
        EXPECT_EQ(f.frame({'n', 0x0D}), none());
    }
    {
        Fixture f{{"sdb-n-ignored", {}}, {"sdb-drop-trailer", {}}};
        f.words[4] = 0x01020304;
        // The unset word 0 reads as zero with no trailer, and 'n' gets no answer even though word
        // 4 holds a value.
        EXPECT_EQ(f.frame(g(4, 0)), one({0, 0, 0, 0}));
        EXPECT_EQ(f.frame({'n', 0x0D}), none());
    }
    {
        Fixture f{{"sdb-drop-byte", {}}};
        f.words[0] = 0x01020304;
        // The first reply loses its leading value byte; the second is complete.
        EXPECT_EQ(f.frame(g(4, 0)), one({2, 3, 4, 0x3E}));
        EXPECT_EQ(f.frame(g(4, 0)), one({1, 2, 3, 4, 0x3E}));
    }
    {
        Fixture f{{"sdb-silent", {}}};
        // Not even the read at 0x10000000 is answered.
        EXPECT_EQ(f.frame(g(4, 0x10000000)), none());
    }
}

TEST(SdbLabPort, OnlySecondGenerationSwitchesHaveThePort) {
    // The text stops after "device-id": so each case appends its own id and closes the object.
    const std::string base = R"({"format": 1, "devices": [{"name": "sw", "type": "switch",
        "reach": {"serial": {"port": "ttyS9"}}, "revision": "0xB0", "lanes": 96, "device-id": )";
    lab::LabSpec spec;
    std::string error;
    EXPECT_TRUE(lab::parseLabJson(base + "\"0xC034\"}]}", "lab.json", &spec, &error)) << error;
    EXPECT_FALSE(lab::parseLabJson(base + "\"0xC010\"}]}", "lab.json", &spec, &error));
    EXPECT_EQ(error,
              "lab.json: device 'sw': field 'reach.serial': only a second-generation switch (0xC03x) has a "
              "serial debug port");
}

} // namespace
