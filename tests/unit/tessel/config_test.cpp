// tessel.ini: line rules, level values, sections and the cases that discard
// the whole configuration.
#include "tessel/base/config.h"

#include "tests/support/run.h"

#include <gtest/gtest.h>

using tessel::parseDebugConfig;
using tessel::parseLevel;
using tessel::TesselDebugConfig;

// An absent file gives no value at all, not an empty configuration.
TEST(TesselIni, MissingFileGivesNoConfiguration) {
    veldtest::TempDir dir;
    EXPECT_FALSE(tessel::readDebugConfig(dir.file("tessel.ini").c_str()).has_value());
}

// Text without any recognised key yields no configuration: empty text, bare words, comments and
// section headers alone all give none.
TEST(TesselIni, ShortOrKeylessFilesGiveNoConfiguration) {
    for (const char* text : {"", "a\n", "ab", "; only a comment\n", "[section]\n", "# x\n\n[a]\n[b]\n"}) {
        EXPECT_FALSE(parseDebugConfig(text).has_value()) << text;
    }
}

// Section names are ignored. Names and values are trimmed of blanks and tabs, a '#' after the
// value starts a comment, and an unknown key is skipped without spoiling the rest.
TEST(TesselIni, ReadsEveryKeyInAnySection) {
    auto c = parseDebugConfig("DEBUG_LOG_LEVEL_ALL = 1\n"
                              "[first]\n"
                              "DEBUG_LOG_LEVEL_HAL_EXPANDER=2\n"
                              "DEBUG_LOG_LEVEL_HAL_SCSI = 3\n"
                              "[second]\n"
                              "  DEBUG_LOG_LEVEL_HAL_CONTROLLER\t=\t5  \n"
                              "DEBUG_LOG_LEVEL_HAL_SWITCH = 6 # trailing comment\n"
                              "DEBUG_LOG_LEVEL_OTHERS = 7\n"
                              "DEBUG_LOG_FILE = /tmp/lib.log\n"
                              "UNKNOWN_KEY = 9\n");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->levelAll, 1u); // a key before any section counts
    EXPECT_EQ(c->levelExpander, 2u);
    EXPECT_EQ(c->levelScsi, 3u);
    EXPECT_EQ(c->levelController, 5u);
    EXPECT_EQ(c->levelSwitch, 6u);
    EXPECT_EQ(c->levelOthers, 7u);
    ASSERT_TRUE(c->logFile.has_value());
    EXPECT_EQ(*c->logFile, "/tmp/lib.log");
}

// DEBUG_LOG_FILE alone is enough to produce a configuration. Its value is kept as the literal text
// "NULL", and every level stays 0.
TEST(TesselIni, OnlyLogFileGivesAConfigurationWithoutLevels) {
    auto c = parseDebugConfig("[debug]\nDEBUG_LOG_FILE = NULL\n");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->levelAll | c->levelExpander | c->levelScsi | c->levelController | c->levelSwitch |
                  c->levelOthers,
              0u);
    EXPECT_EQ(c->logFile.value_or(""), "NULL");
}

// A key repeated in a later section replaces the earlier value.
TEST(TesselIni, LastValueOfARepeatedKeyWins) {
    auto c = parseDebugConfig("[a]\nDEBUG_LOG_LEVEL_OTHERS=4\n[b]\nDEBUG_LOG_LEVEL_OTHERS=2\n");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->levelOthers, 2u);
}

// parseLevel reads only decimal digits after leading blanks or tabs. Hex, trailing letters, a
// sign, inner blanks or an empty string all give 0, and leading zeros stay decimal, so "007" is 7.
TEST(TesselIni, LevelValues) {
    struct Case {
        const char* value;
        uint32_t level;
    } cases[] = {
        {"4", 4}, {"  7", 7}, {"\t12", 12}, {"0x4", 0}, {"4a", 0}, {"-1", 0}, {"4 5", 0}, {"", 0}, {"007", 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseLevel(c.value), c.level) << '"' << c.value << '"';
    // Through the file: the value is trimmed before it is read.
    auto c = parseDebugConfig("DEBUG_LOG_LEVEL_OTHERS = 0x4\nDEBUG_LOG_LEVEL_HAL_SCSI = 4   \n");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->levelOthers, 0u);
    EXPECT_EQ(c->levelScsi, 4u);
}

TEST(TesselIni, LineEndsAndCommentsAndSections) {
    // Carriage returns and zero bytes end lines too; ';' and '#' lines are comments;
    // a section line without ']' is ignored; a key without '=' has an empty value.
    std::string text = "; comment\r# another\r\n[open\rDEBUG_LOG_LEVEL_HAL_SWITCH = 2";
    text += '\0';
    text += "LONE_KEY\nDEBUG_LOG_FILE = a#b\n";
    auto c = parseDebugConfig(text);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->levelSwitch, 2u);
    // The '#' in "a#b" starts a comment even inside a value, leaving "a".
    EXPECT_EQ(c->logFile.value_or("?"), "a");
}

// One bad line discards everything, even after a valid key. A bad line has a control byte other
// than tab or a line end, a byte of 0x7F or above, or more than 4096 characters.
TEST(TesselIni, BadLinesDiscardTheWholeConfiguration) {
    // 4097 is one past the longest accepted line, and 4096 is exactly at the limit.
    std::string longLine(4097, 'x');
    std::string maxLine(4096, 'x');
    struct Case {
        std::string text;
        bool usable;
    } cases[] = {
        {"DEBUG_LOG_LEVEL_ALL = 7\nX = \x01\n", false},           // control character
        {"DEBUG_LOG_LEVEL_ALL = 7\n\x1b[0m\n", false},            // escape
        {"DEBUG_LOG_LEVEL_ALL = 7\nname = caf\xc3\xa9\n", false}, // not printable ASCII
        {"DEBUG_LOG_LEVEL_ALL = 7\nX=\x7f\n", false},             // DEL
        {"DEBUG_LOG_LEVEL_ALL = 7\n" + longLine + "\n", false},   // 4097 characters
        {"DEBUG_LOG_LEVEL_ALL = 7\n" + maxLine + "\n", true},     // 4096 characters
        {"DEBUG_LOG_LEVEL_ALL\t=\t7\n", true},                    // tabs are fine
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseDebugConfig(c.text).has_value(), c.usable) << c.text.substr(0, 40);
}
