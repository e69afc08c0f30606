// Element text to bytes and back, packing of children, page lengths, padding,
// checksums and the MANUFACTURING page walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "xmltools/page_model.h"

using namespace xt;
using Bytes = std::vector<uint8_t>;

namespace {

DataNode node(const std::string& tag, const std::string& length = "", const std::string& format = "",
              const std::string& offset = "", const std::string& name = "elem") {
    DataNode n;
    EXPECT_EQ(makeNode(tag, name, length, offset, format, "", "Page", &n), 0);
    return n;
}

struct TextCase {
    const char* tag;
    const char* length;
    const char* format;
    const char* text;
    Bytes expected;
};

struct RefusedCase {
    const char* tag;
    const char* length;
    const char* format;
    const char* text;
    std::vector<std::string> messages;
};

} // namespace

TEST(SetNodeData, TextBecomesBytes) {
    const TextCase cases[] = {
        {"DWORD", "2", "", "1122334455667788", {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {"ByteString", "4", "", "01020304", {0x01, 0x02, 0x03, 0x04}},
        {"ByteArray", "4", "", "01020304", {0x04, 0x03, 0x02, 0x01}},
        {"WORD", "", "", "1", {0x01, 0x00}},
        {"WORD", "", "", "0002345", {0x45, 0x23}},
        {"WORD", "", "", "", {0x00, 0x00}},
        {"DWORD", "", "dec", "4294967295", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"WORD", "", "dec", "4660", {0x34, 0x12}},
        {"WORD", "2", "", "123", {0x23, 0x01, 0x00, 0x00}},
        {"IPAddress", "", "", "192.168.1.20", {192, 168, 1, 20}},
        {"CHAR", "6", "", "ab", {'a', 'b', ' ', ' ', ' ', ' '}},
        {"CHAR_NULL_PAD", "5", "", "ab", {'a', 'b', 0, 0, 0}},
        {"UNICHARV", "8", "", "Hi", {'H', 0, 'i', 0, 0, 0}},
        // UTF-16LE code units: U+00E9, U+4E2D, and U+1F600 as the surrogate pair D83D DE00.
        {"UNICHARV", "8", "", "\u00e9", {0xE9, 0x00, 0, 0}},
        {"UNICHARV", "8", "", "\u4e2d", {0x2D, 0x4E, 0, 0}},
        {"UNICHARV", "2", "", "\U0001F600", {0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
        {"UNICHARV", "4", "", "a\u00e9\u4e2d\u00ff", {'a', 0, 0xE9, 0, 0x2D, 0x4E, 0xFF, 0, 0, 0}},
        {"UNICHARV", "3", "", "", {0, 0}},
        {"BIT", "3", "", "7", {7, 0, 0, 0}},
        {"BIT", "3", "", "0007", {7, 0, 0, 0}},
        {"BIT", "32", "", "FFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " '" + c.text + "'");
        xtest::Capture cap;
        DataNode n = node(c.tag, c.length, c.format);
        ASSERT_EQ(cxbiSetNodeData(n, c.text, "Page"), 0) << xtest::Capture::text();
        EXPECT_EQ(n.data, c.expected);
    }
}

TEST(SetNodeData, RefusedTextsNameElementAndPage) {
    const RefusedCase cases[] = {
        {"WORD",
         "",
         "",
         "12345",
         {"ERROR: Invalid content for element \"elem\" in page \"Page\".\n",
          "ERROR: Expected maximum 2 BYTES, 3 BYTES found.\n"}},
        {"DWORD",
         "",
         "dec",
         "4294967296",
         {"ERROR: Maximum value supported for Decimal format is 4294967295 (i.e. 0XFFFFFFFF).\n"}},
        {"WORD", "", "dec", "12A", {"ERROR: Invalid content for element 'elem' in page 'Page'\n"}},
        {"BYTE", "", "", "G1", {"ERROR: Invalid content \"G1\" in page \"Page\".\n"}},
        {"BYTE", "", "", "0x12", {"ERROR: Invalid content \"0x12\" in page \"Page\".\n"}},
        {"BIT", "3", "", "8", {"ERROR: parseXMLFile: Invalid BIT Value 8\n"}},
        {"BIT", "1", "", "10", {"ERROR: Expected maximum 1 BIT, 8 BITS found.\n"}},
        {"BIT", "5", "", "100", {"ERROR: Expected maximum 5 BITS, 12 BITS found.\n"}},
        {"CHAR", "3", "", "abcd", {"ERROR: Invalid content for element \"elem\" in page \"Page\".\n"}},
        {"CHAR_NULL_PAD",
         "3",
         "",
         "abcd",
         {"ERROR: Invalid content for element \"elem\" in page \"Page\".\n"}},
        {"UNICHARV", "3", "", "abcd", {"ERROR: Invalid content for element \"elem\" in page \"Page\".\n"}},
        // LENGTH counts UTF-16 code units: three characters, four units.
        {"UNICHARV",
         "3",
         "",
         "ab\U0001F600",
         {"ERROR: Invalid content for element \"elem\" in page \"Page\".\n"}},
        {"IPAddress", "", "", "1.2.3", {"ERROR: Invalid content for element \"elem\" in page \"Page\".\n"}},
        {"IPAddress",
         "",
         "",
         "1.2.3.256",
         {"ERROR: Invalid content for element \"elem\" in page \"Page\".\n"}},
        {"IPAddress",
         "",
         "",
         "1.2.3.4.5",
         {"ERROR: Invalid content for element \"elem\" in page \"Page\".\n"}},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " '" + c.text + "'");
        xtest::Capture cap;
        DataNode n = node(c.tag, c.length, c.format);
        EXPECT_EQ(cxbiSetNodeData(n, c.text, "Page"), 1);
        for (const std::string& m : c.messages) {
            EXPECT_TRUE(cap.has(m)) << xtest::Capture::text();
        }
    }
}

TEST(SetNodeData, UnicharvRefusesTextThatIsNotUtf8) {
    // Cut short, a lone continuation byte, an overlong '/', an encoded surrogate
    // (U+D800), a value above U+10FFFF, a byte that never starts a character.
    for (const char* text : {"a\xC3", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        xtest::Capture cap;
        DataNode n = node("UNICHARV", "16");
        EXPECT_EQ(cxbiSetNodeData(n, text, "Page"), 1);
        EXPECT_TRUE(cap.has("ERROR: Invalid content for element \"elem\" in page \"Page\".\n"));
        EXPECT_TRUE(cap.has("ERROR: The text of element \"elem\" is not valid UTF-8.\n"));
    }
}

TEST(ReadBack, UnicharvDecodesUtf16) {
    struct Case {
        Bytes units; // without the terminator
        std::string text;
        bool unpaired;
    };
    const Case cases[] = {
        {{'H', 0, 0xE9, 0x00}, "H\u00e9", false},
        {{0x2D, 0x4E, 0x87, 0x65}, "\u4e2d\u6587", false},
        {{0x3D, 0xD8, 0x00, 0xDE, '!', 0}, "\U0001F600!", false},
        // Unpaired surrogates: a low one alone, a high one before a non-surrogate, a high one last.
        {{0x00, 0xDE, 'a', 0}, "\ufffda", true},
        {{0x3D, 0xD8, 'a', 0}, "\ufffda", true},
        {{'a', 0, 0x3D, 0xD8}, "a\ufffd", true},
        // Characters an XML document cannot hold as text.
        {{0x01, 0, 0x7F, 0, 0xFF, 0xFF, 0x80, 0}, "???\u0080", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bool unpaired = false;
        EXPECT_EQ(utf16ToText(c.units.data(), c.units.size() / 2, &unpaired), c.text);
        EXPECT_EQ(unpaired, c.unpaired);
        // Through the page reading, with the warning for an unpaired surrogate.
        xtest::Capture cap;
        std::vector<DataNode> nodes = {node("UNICHARV", "8")};
        Bytes data = c.units;
        data.insert(data.end(), {0, 0});
        ASSERT_EQ(readPageValues(nodes, data.data(), data.size()), 0);
        EXPECT_EQ(nodes[0].text, c.text);
        EXPECT_EQ(
            cap.has("WARN!! Element \"elem\" holds an unpaired UTF-16 surrogate; it is shown as U+FFFD.\n"),
            c.unpaired)
            << xtest::Capture::text();
    }
}

TEST(SetNodeData, BitLengthAbove32IsRefused) {
    xtest::Capture cap;
    DataNode n = node("BIT", "33");
    EXPECT_EQ(cxbiSetNodeData(n, "1", "Page"), 1);
}

TEST(SchemaTypes, DefaultLengthsAndTags) {
    EXPECT_EQ(defaultLengthForType("U64"), 8u);
    EXPECT_EQ(defaultLengthForType("IPAddress"), 4u);
    EXPECT_EQ(defaultLengthForType("STRING_20"), 20u);
    EXPECT_EQ(defaultLengthForType("STRING_256"), 256u);
    EXPECT_EQ(defaultLengthForType("STRING_4"), 4u);
    EXPECT_EQ(defaultLengthForType("U16"), 1u);
    EXPECT_EQ(defaultLengthForType("Unknown"), 0u);
    EXPECT_EQ(tagForSchemaType("U16"), "WORD");
    EXPECT_EQ(tagForSchemaType("U64"), "ByteArray");
    EXPECT_EQ(tagForSchemaType("STRING_32"), "CHAR_NULL_PAD");
    EXPECT_EQ(tagForSchemaType("float"), "");
}

namespace {

PageRecord pageWith(std::vector<DataNode> nodes, uint16_t id = 0x0010) {
    PageRecord p;
    p.name = "Page";
    p.id = id;
    p.nodes = std::move(nodes);
    return p;
}

DataNode withText(DataNode n, const std::string& t) {
    n.text = t;
    return n;
}

DataNode parentOf(DataNode parent, std::vector<DataNode> children) {
    parent.children = std::move(children);
    return parent;
}

} // namespace

TEST(ProcessPage, PaddingToFourAndPageLength) {
    xtest::Capture cap;
    PageRecord p = pageWith({withText(node("WORD"), "1234"), withText(node("DWORD"), "A0B0C0D0")});
    ASSERT_EQ(cxbProcessPageData(p, false), 0);
    EXPECT_EQ(p.length, 12u); // 4 + 6 data + 2 padding
    Bytes data = pageData(p, false);
    EXPECT_EQ(data, (Bytes{0x34, 0x12, 0xD0, 0xC0, 0xB0, 0xA0, 0, 0}));
    uint8_t sum = static_cast<uint8_t>(0x34 + 0x12 + 0xD0 + 0xC0 + 0xB0 + 0xA0 + 12 + 0x10);
    EXPECT_EQ(p.checksum, sum);
    EXPECT_TRUE(cap.has("numBytesToRoundOff = 2"));
    // SBR pages have neither the header length nor padding.
    PageRecord s = pageWith({withText(node("WORD"), "1234"), withText(node("DWORD"), "A0B0C0D0")});
    ASSERT_EQ(cxbProcessPageData(s, true), 0);
    EXPECT_EQ(s.length, 6u);
    EXPECT_EQ(pageData(s, true).size(), 6u);
}

TEST(ProcessPage, BitsPackIntoEachParentWidth) {
    xtest::Capture cap;
    PageRecord p = pageWith({
        parentOf(node("BYTE"), {withText(node("BIT", "1"), "1"), withText(node("BIT", "3"), "5"),
                                withText(node("BIT", "4"), "A")}),
        parentOf(node("WORD"), {withText(node("BIT", "3"), "3"), withText(node("BIT", "5", "", "4"), "1F"),
                                withText(node("BIT", "1", "", "15"), "1")}),
        parentOf(node("DWORD"),
                 {withText(node("BIT", "10"), "3FF"), withText(node("BIT", "8", "", "24"), "81")}),
    });
    ASSERT_EQ(cxbProcessPageData(p, false), 0) << xtest::Capture::text();
    // BYTE: 1 | 5<<1 | A<<4 = 0xAB; WORD: 3 | 1F<<4 | 1<<15 = 0x81F3; DWORD: 3FF | 81<<24.
    EXPECT_EQ(pageData(p, false), (Bytes{0xAB, 0xF3, 0x81, 0xFF, 0x03, 0x00, 0x81, 0}));
}

TEST(ProcessPage, ByteChildrenAtOffsets) {
    xtest::Capture cap;
    PageRecord p = pageWith({parentOf(
        node("ByteArray", "8"), {withText(node("BYTE"), "04"), withText(node("BYTE", "", "", "2"), "1B"),
                                 withText(node("WORD", "", "", "4"), "F0E0")})});
    ASSERT_EQ(cxbProcessPageData(p, false), 0) << xtest::Capture::text();
    EXPECT_EQ(pageData(p, false), (Bytes{0x04, 0, 0x1B, 0, 0xE0, 0xF0, 0, 0}));
}

TEST(ProcessPage, OffsetValidationFailures) {
    struct Case {
        PageRecord page;
        const char* message;
    };
    Case cases[] = {
        {pageWith(
             {parentOf(node("WORD", "", "", "", "ctl"), {withText(node("BIT", "4", "", "8", "a"), "1"),
                                                         withText(node("BIT", "2", "", "4", "b"), "1")})}),
         "ERROR: Offset validation failed for element \"b\" in parent element \"ctl\".\n"},
        {pageWith(
             {parentOf(node("BYTE", "", "", "", "ctl"), {withText(node("BIT", "4", "", "6", "a"), "1")})}),
         "ERROR: BIT: Offset Validation Failed in ctl\n"},
        {pageWith({parentOf(node("ByteArray", "4", "", "", "map"),
                            {withText(node("WORD", "", "", "3", "w"), "1")})}),
         "ERROR: Offset Validation Failed in map; \n"},
        {pageWith({parentOf(node("ByteArray", "4", "", "", "map"),
                            {withText(node("BIT", "1", "", "", "b"), "1")})}),
         "ERROR: BIT: Offset Validation Failed in map\n"},
        {pageWith({withText(node("BIT", "1", "", "", "loose"), "1")}),
         "ERROR: Invalid element \"loose\" in page \"Page\"\n"},
    };
    for (Case& c : cases) {
        xtest::Capture cap;
        EXPECT_NE(cxbProcessPageData(c.page, false), 0);
        EXPECT_TRUE(cap.has(c.message)) << xtest::Capture::text();
    }
}

TEST(ProcessPage, TimestampFilledOnlyInTimestampPages) {
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    uint32_t expected = currentTimestampWord();
    for (uint16_t id : {uint16_t{0xE007}, uint16_t{0xFF0F}, uint16_t{0x0010}}) {
        xtest::Capture cap;
        PageRecord p = pageWith({withText(node("DWORD", "", "", "", "timestamp"), "0")}, id);
        ASSERT_EQ(cxbProcessPageData(p, false), 0);
        uint32_t word = p.nodes[0].data[0] | p.nodes[0].data[1] << 8 | p.nodes[0].data[2] << 16 |
                        static_cast<uint32_t>(p.nodes[0].data[3]) << 24;
        EXPECT_EQ(word, id == 0x0010 ? 0u : expected);
    }
    unsetenv("SOURCE_DATE_EPOCH");
    // 2026-12-12 21:09: year 26, month 12, day 12, hour 21, minute 9.
    EXPECT_EQ(timestampWord(2026, 12, 12, 21, 9), 26u | 12u << 8 | 12u << 12 | 21u << 17 | 9u << 22);
}

TEST(ReadBack, ValuesFormatAsTheyWereWritten) {
    xtest::Capture cap;
    std::vector<DataNode> nodes = {
        withText(node("DWORD", "2"), "1122334455667788"),
        withText(node("ByteString", "4"), "01020304"),
        withText(node("ByteArray", "3"), "0A0B0C"),
        withText(node("WORD", "", "dec"), "4660"),
        withText(node("DWORD", "2", "dec"), "4294967295"),
        withText(node("ByteArray", "3", "dec"), "65536"),
        withText(node("IPAddress"), "10.0.0.1"),
        withText(node("CHAR", "6"), "ab"),
        withText(node("CHAR_NULL_PAD", "6"), "cd"),
        withText(node("UNICHARV", "8"), "Hi"),
        withText(node("UNICHARV", "4"), "\u00e9\u4e2d\U0001F600"),
        parentOf(node("WORD"), {withText(node("BIT", "3"), "5"), withText(node("BIT", "4", "", "8"), "C")}),
    };
    PageRecord p = pageWith(nodes);
    ASSERT_EQ(cxbProcessPageData(p, true), 0) << xtest::Capture::text();
    Bytes data = pageData(p, true);
    std::vector<DataNode> back = nodes;
    for (DataNode& n : back) {
        n.text.clear();
        for (DataNode& c : n.children) {
            c.text.clear();
        }
    }
    ASSERT_EQ(readPageValues(back, data.data(), data.size()), 0);
    for (size_t i = 0; i + 1 < nodes.size(); ++i) {
        EXPECT_EQ(back[i].text, nodes[i].text) << i;
    }
    EXPECT_EQ(back.back().children[0].text, "5");
    EXPECT_EQ(back.back().children[1].text, "C");
    // Too little data for the definition is reported, not read past.
    EXPECT_EQ(readPageValues(back, data.data(), data.size() - 3), 1);
}

namespace {

Bytes mfgImage(std::vector<PageRecord> pages, const std::string& product = "Vesko") {
    Bytes img;
    EXPECT_EQ(buildMfgImage(pages, 0x10, product, &img), 0);
    return img;
}

} // namespace

TEST(MfgImage, HeaderAndSizeField) {
    xtest::Capture cap;
    PageRecord p = pageWith({withText(node("WORD"), "1234"), withText(node("DWORD"), "A0B0C0D0")});
    ASSERT_EQ(cxbProcessPageData(p, false), 0);
    Bytes img = mfgImage({p});
    ASSERT_EQ(img.size(), 8u + 4 + 12);
    EXPECT_EQ(Bytes(img.begin(), img.begin() + 8), (Bytes{0xF9, 0x04, 0x10, 0x08, 0xFF, 0xFF, 24, 0}));
    EXPECT_EQ(Bytes(img.begin() + 8, img.begin() + 16),
              (Bytes{0xF9, p.checksum, 0xFF, 0xFF, 12, 0, 0x10, 0}));
    Bytes orrin = mfgImage({p}, "Orrin");
    EXPECT_EQ(orrin[6], 0x00);
    EXPECT_EQ(orrin[7], 0x01);
    Bytes rt;
    ASSERT_EQ(buildMfgImage({p}, 0xFF, "Vesko", &rt), 0);
    EXPECT_EQ(rt[2], 0x10);
    ASSERT_EQ(buildMfgImage({p}, 0x2A, "Vesko", &rt), 0);
    EXPECT_EQ(rt[2], 0x2A);
}

TEST(MfgImage, PageWalkChecksumsAndEnd) {
    xtest::Capture cap;
    PageRecord a = pageWith({withText(node("DWORD"), "11111111")}, 0x0001);
    PageRecord b = pageWith({withText(node("DWORD"), "22222222")}, 0x0002);
    ASSERT_EQ(cxbProcessPageData(a, false), 0);
    ASSERT_EQ(cxbProcessPageData(b, false), 0);
    Bytes img = mfgImage({a, b});
    std::vector<BinaryPage> pages = walkMfgPages(img.data(), img.size());
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_TRUE(pages[0].checksumOk && pages[1].checksumOk);
    EXPECT_EQ(pages[1].id, 2);
    img[9] ^= 0x01; // first page's checksum byte
    pages = walkMfgPages(img.data(), img.size());
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_FALSE(pages[0].checksumOk);
    EXPECT_TRUE(pages[1].checksumOk);
    img[8 + 12 + 4] = 0xFF; // second page's length: erased flash ends the walk
    img[8 + 12 + 5] = 0xFF;
    EXPECT_EQ(walkMfgPages(img.data(), img.size()).size(), 1u);
    img[8 + 12 + 4] = 0x40; // a length past the end of the image ends it too
    img[8 + 12 + 5] = 0x00;
    EXPECT_EQ(walkMfgPages(img.data(), img.size()).size(), 1u);
    EXPECT_TRUE(walkMfgPages(img.data(), 8).empty());
}
