// xmltobin, bintoxml and xmltoxml through veldrun on a machine without devices:
// images and summaries, round trips for every template, schema lookup, the
// query step, option errors, page selection, checksums and stage files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace fs = std::filesystem;
using veldtest::RunResult;
using veldtest::TempDir;

namespace {

// Directory of the template XML and schema files; the tests build each template's path as kData +
// "/" + name, and the support-folder test passes this same directory as XTOOLS_SUPPORT_FILES.
const std::string kData = veldtest::srcPath("data/xml");

// Runs veldrun in the temp directory with `input` as its standard input. SOURCE_DATE_EPOCH and TZ
// are pinned so the time stamp fields come out the same on every run; veskoMfgExpected relies on
// 1700000000 read in UTC. A caller's env entries win, because emplace never overwrites a key that
// is already there.
RunResult veld(const TempDir& dir, const std::vector<std::string>& args, const std::string& input = "",
               std::map<std::string, std::string> env = {}) {
    veldtest::RunOptions o;
    o.cwd = dir.path();
    o.stdinText = input;
    env.emplace("SOURCE_DATE_EPOCH", "1700000000");
    env.emplace("TZ", "UTC");
    o.env = env;
    // XTOOLS_SUPPORT_FILES is removed from the inherited environment, so a schema is found only
    // through the XML reference or -s, unless a test asks for the support folder.
    o.unsetEnv = {"XTOOLS_SUPPORT_FILES"};
    // When the caller passes XTOOLS_SUPPORT_FILES itself, the unset list is emptied, so the list
    // and env never name the same variable.
    if (env.count("XTOOLS_SUPPORT_FILES") != 0) {
        o.unsetEnv.clear();
    }
    return veldtest::run(veldtest::binPath("veldrun"), args, o);
}

// Matches a whole line of stdout exactly, so leading alignment spaces and trailing blanks are part
// of the check (for example "Product Name: VESKO-24 Expander   " with its three trailing spaces).
bool hasLine(const RunResult& r, const std::string& line) {
    std::vector<std::string> ls = veldtest::lines(r.out);
    return std::find(ls.begin(), ls.end(), line) != ls.end();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The whole file as raw bytes, for exact comparison with the encoder's images.
std::vector<uint8_t> bytesOf(const std::string& path) {
    std::string s = veldtest::readFile(path);
    return {s.begin(), s.end()};
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& b) {
    veldtest::writeFile(path, std::string(b.begin(), b.end()));
}

// Validates an output document with xmllint against the given schema; --nonet keeps the check from
// fetching anything over the network. A nonzero status records a failure with xmllint's stderr and
// is also returned, so a caller's EXPECT_EQ(..., 0) fails too.
int xmllint(const std::string& xsd, const std::string& xml) {
    RunResult r = veldtest::run("/usr/bin/xmllint", {"--noout", "--nonet", "--schema", xsd, xml});
    if (r.status != 0) {
        ADD_FAILURE() << r.err;
    }
    return r.status;
}

// Names in the directory that begin with "TMP" or "__gen_" (rfind(prefix, 0) == 0 is a prefix
// test). They are sorted so a vector comparison does not depend on directory order. Most tests
// expect none after a run; -internal-debug is the case where stage files stay.
std::vector<std::string> leftovers(const TempDir& dir) {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        std::string n = e.path().filename().string();
        if (n.rfind("TMP", 0) == 0 || n.rfind("__gen_", 0) == 0) {
            v.push_back(n);
        }
    }
    std::sort(v.begin(), v.end());
    return v;
}

// A copy of a template with text replaced.
std::string variant(const TempDir& dir, const std::string& templ, const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& edits) {
    // Each edit replaces only the first occurrence of `from`. A missing `from` is reported as a
    // test failure, but the file is still written with the remaining edits.
    std::string text = veldtest::readFile(kData + "/" + templ);
    for (const auto& [from, to] : edits) {
        size_t pos = text.find(from);
        EXPECT_NE(pos, std::string::npos) << from;
        if (pos != std::string::npos) {
            text.replace(pos, from.size(), to);
        }
    }
    // The copy goes into the temp directory under `name`; reusing a name overwrites the earlier
    // copy, which the case loops rely on with "case.xml".
    std::string path = dir.file(name);
    veldtest::writeFile(path, text);
    return path;
}

// One empty answer for each of the three QUERY elements of the Vesko template (sasAddress,
// boardSerial, assemblyNumber), so every question keeps its default.
const char* const kEnter3 = "\n\n\n";

// --------------------------------------------------------------------------
// A small encoder of the binary images, written from the image layouts and
// independent of the XML tools: the expected bytes of the example templates
// are built here value by value from the templates and their schemas.
// --------------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

// v as n little-endian bytes.
Bytes le(uint64_t v, size_t n) {
    // Takes the low 8*n bits, least significant byte first: le(0x0203, 2) gives {0x03, 0x02}.
    Bytes b;
    for (size_t i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}
// Hexadecimal digits as bytes in memory order (first two digits first).
Bytes hexBytes(const std::string& digits) {
    // Reads pairs of digits; a trailing odd digit is ignored because of the i + 1 check.
    // "DEADBEEF" gives DE AD BE EF.
    Bytes b;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return b;
}
// The same digits as a number: least significant byte first.
Bytes hexNumber(const std::string& digits) {
    // The bytes of hexBytes, reversed: "0050C2A1B2C3" gives C3 B2 A1 C2 50 00.
    Bytes b = hexBytes(digits);
    std::reverse(b.begin(), b.end());
    return b;
}
// Text padded to n bytes with pad.
Bytes text(const std::string& s, size_t n, char pad) {
    // Truncates when s is longer than n, otherwise pads: text("VELD", 8, ' ') is "VELD" followed
    // by four spaces.
    Bytes b(s.begin(), s.end());
    b.resize(n, static_cast<uint8_t>(pad));
    return b;
}
// Text as 16-bit characters with a 16-bit terminator.
Bytes text16(const std::string& s) {
    Bytes b;
    for (char c : s) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(0);
    }
    b.push_back(0);
    b.push_back(0);
    return b;
}
Bytes zeros(size_t n) {
    return Bytes(n, 0);
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The 8-bit wrap-around sum of b[from, to).
uint8_t sum8(const Bytes& b, size_t from, size_t to) {
    uint8_t s = 0;
    for (size_t i = from; i < to; ++i)
        s = static_cast<uint8_t>(s + b[i]);
    return s;
}

// The time stamp word: bits 7-0 year - 2000, 11-8 month, 16-12 day, 21-17 hour, 27-22 minute.
uint32_t timeStamp(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute) {
    // Seconds are dropped. For 2023-11-14 22:13: 23 | 11<<8 | 14<<12 | 22<<17 | 13<<22 = 0x17 +
    // 0xB00 + 0xE000 + 0x2C0000 + 0x3400000 = 0x036CEB17.
    return (year - 2000) | month << 8 | day << 12 | hour << 17 | minute << 22;
}

// A MANUFACTURING page: 0xF9, checksum, 0xFF, 0xFF, length, id, the data and
// zero padding to a multiple of 4; the length counts from the length field,
// the checksum is the 8-bit sum of the length, the id and the data.
Bytes mfgPage(uint16_t id, const Bytes& data) {
    // The two leading zero bytes reserve the length field; it is filled in after padding because
    // the length counts itself, the id and the padded data. With 2 data bytes: 2 + 2 + 2 = 6,
    // padded to 8, length 8, and the whole page is 4 + 8 = 12 bytes.
    Bytes body = cat({zeros(2), le(id, 2), data});
    body.resize((body.size() + 3) / 4 * 4, 0);
    const Bytes length = le(body.size(), 2);
    body[0] = length[0];
    body[1] = length[1];
    // The checksum is taken after the length is written, so it covers the length, the id, the data
    // and the padding. The page tests later walk pages by the same rule: next page = this page + 4
    // + length.
    return cat({{0xF9, sum8(body, 0, body.size()), 0xFF, 0xFF}, body});
}
// A MANUFACTURING region: the 8-byte region header (size = the whole image) and its pages.
Bytes mfgImage(uint8_t regionType, const std::vector<Bytes>& pages) {
    // Bytes 6-7 hold the image size, little-endian over 16 bits. They are written after the pages
    // are appended, so the size includes the 8-byte header and every page.
    Bytes out = {0xF9, 0x04, regionType, 0x08, 0xFF, 0xFF, 0, 0};
    for (const Bytes& p : pages)
        out.insert(out.end(), p.begin(), p.end());
    out[6] = static_cast<uint8_t>(out.size());
    out[7] = static_cast<uint8_t>(out.size() >> 8);
    return out;
}

// An SBR: signature, index table of `entries` entries, the SoC area up to
// byte 508, `gap` zero bytes, then the sections in the order given, each
// entered in the table at its entry; entries left empty before the last
// used one are unused (offset 0 and a nonzero size: the tools write 4).
// Last a 32-bit word whose low byte brings the byte sum to 0x5B.
Bytes sbrImage(uint32_t signature, size_t entries, const Bytes& soc, size_t gap,
               const std::vector<std::pair<size_t, Bytes>>& sections) {
    // The table holds 8 bytes per entry: a 4-byte offset, then a 4-byte size. The SoC area must
    // end the image at byte 508. For Orrin that is 4 + 88 + 416; for Orrin2 it is 4 + 120 + 384.
    Bytes out = le(signature, 4);
    Bytes table(8 * entries, 0);
    out.insert(out.end(), table.begin(), table.end());
    EXPECT_EQ(out.size() + soc.size(), 508u) << "SoC area";
    out.insert(out.end(), soc.begin(), soc.end());
    out.resize(out.size() + gap, 0);
    size_t last = 0;
    for (const auto& [entry, data] : sections) {
        // The offset is the image's current length, so sections lie back to back in the order
        // given. Because of the SoC area, every offset is at least 508.
        const Bytes e = cat({le(out.size(), 4), le(data.size(), 4)});
        std::copy(e.begin(), e.end(), out.begin() + static_cast<long>(4 + 8 * entry));
        out.insert(out.end(), data.begin(), data.end());
        last = std::max(last, entry);
    }
    // Only entries below the highest used one are checked; an empty entry there gets the low byte
    // of its size set to 4. Entries above the last used one stay all zero (Orrin's entry 10).
    for (size_t entry = 0; entry < last; ++entry)
        if (out[4 + 8 * entry] == 0 && out[5 + 8 * entry] == 0)
            out[8 + 8 * entry] = 4;
    // Sets the final byte so that the sum of every byte so far is 0x5B modulo 256. The three zero
    // bytes that follow leave that sum unchanged.
    out.push_back(static_cast<uint8_t>(0x5B - sum8(out, 0, out.size())));
    out.resize(out.size() + 3, 0);
    return out;
}

// PSW settings: portConfig (enable bit 0, width bits 8-4, speed bits 14-12),
// maxPayload, reserved, tuning (8 bytes).
Bytes psw(uint32_t enable, uint32_t width, uint32_t speed, uint32_t maxPayload,
          const Bytes& tuning = zeros(8)) {
    // psw(1, 0x10, 4, 256) packs 1 | 0x100 | 0x4000 = 0x4101 into the first word, followed by 00
    // 01, two reserved zero bytes and 8 tuning bytes: 16 bytes in all.
    return cat({le(enable | width << 4 | speed << 12, 4), le(maxPayload, 2), zeros(2), tuning});
}
const Bytes kPswDefault = psw(1, 0x10, 4, 256);

Bytes orrinExpected() {
    // The first word packs clock mode (low bits), spread spectrum (bit 4) and strap override (bits
    // 8 and up), then the 16-bit reference clock; the order matches the elements
    // BinToXml.ElementValuesComeFromTheBytes reads back.
    const Bytes soc = cat({le(1 | 1 << 4 | 0x5A << 8, 4), le(100, 2), zeros(406), le(0x01020304, 4)});
    // Eleven table entries with sections 0-6, 8 and 9. Entry 7 is left empty and so gets size 4;
    // entry 10 stays zero.
    return sbrImage(0xC0103DC4, 11, soc, 0,
                    {{0, cat({le(2, 4), le(1, 2), zeros(10)})},
                     {1, psw(1, 0x10, 4, 512, hexNumber("0102030405060708"))},
                     {2, psw(1, 8, 3, 256)},
                     {3, kPswDefault},
                     {4, kPswDefault},
                     {5, kPswDefault},
                     {6, kPswDefault},
                     {8, le(0x0203, 2)},
                     {9, cat({le(32, 4), hexBytes("00112233445566778899AABBCCDDEEFF0011223344556677")})}});
}

// Fifteen entries with 4 gap bytes after the SoC area; entries 10-12 are empty and get size 4.
// Entry 13 is 4 + 24 bytes; entry 14 is 4 + 48 + 16 = 68 bytes.
Bytes orrin2Expected() {
    const Bytes soc = cat({le(3 | 0 << 4 | 0xA5 << 8, 4), le(100, 2), zeros(374), le(0x02000105, 4)});
    // The M0 code's 16 bytes of digits are padded on the left to its 64 bytes.
    return sbrImage(
        0xC034A23B, 15, soc, 4,
        {{0, cat({le(1, 4), le(0 | 1 << 1, 2), zeros(10)})},
         {1, psw(1, 0x10, 5, 1024)},
         {2, kPswDefault},
         {3, kPswDefault},
         {4, kPswDefault},
         {5, kPswDefault},
         {6, kPswDefault},
         {7, kPswDefault},
         {8, kPswDefault},
         {9, psw(1, 0x10, 4, 256, hexNumber("A1A2A3A4A5A6A7A8"))},
         {13, cat({le(48, 4), zeros(24)})},
         {14, cat({le(0x00020003, 4), zeros(48), hexBytes("4D30494D470001000000000000000000")})}});
}

// The Vesko template with every question answered by Enter, made at
// SOURCE_DATE_EPOCH 1700000000 (2023-11-14 22:13:20) in UTC.
Bytes veskoMfgExpected() {
    // Four pages in template order: BoardInfo (0xE007), MfgHistory (0xFF0F), the page the errors
    // call ElementKinds (0x0010) and the unit page UnitIdentity (0x0020), inside a region of type
    // 0x10. BoardInfo and MfgHistory carry the time stamp.
    const Bytes stamp = le(timeStamp(2023, 11, 14, 22, 13), 4);
    return mfgImage(
        0x10,
        {mfgPage(0xE007, cat({le(0x0002, 2), zeros(2), hexBytes("04020A00"), hexBytes("01000300"), stamp,
                              text("VESKO-24 Expander", 20, ' '), text("Example 24-bay enclosure", 32, 0)})),
         mfgPage(0xFF0F, cat({stamp, le(12, 2), text16("line 3")})),
         mfgPage(0x0010, cat({le(1 | 5 << 1 | 0xC << 4, 1),
                              le(4 | 0x10 << 4 | 1 << 15, 2),
                              le(0x2A0 | 1 << 16 | 0x64u << 24, 4),
                              hexNumber("1122334455667788"),
                              hexNumber("0050C2A1B2C3"),
                              hexBytes("DEADBEEF"),
                              {10, 0, 0, 42},
                              text("VELD", 8, ' '),
                              text("EXP-24-B", 12, 0),
                              text16("Bay controller"),
                              le(6, 1),
                              le(85000, 4),
                              {0x04, 0, 0x1B, 0, 0xF0, 0xF0, 0, 0},
                              zeros(2)})),
         mfgPage(0x0020, cat({hexNumber("5000C50012345678"), text("SN1234567", 16, 0), le(4711, 4)}))});
}

// One round-trip case. PrintTo makes gtest name the parameter by its XML file. decimalLines are
// exact snippets that bintoxml must write. sbr turns on the SBR summary checks. expected is called
// inside each test.
struct Template {
    friend void PrintTo(const Template& t, std::ostream* os) { *os << t.xml; }
    const char* xml;
    const char* xsd;
    const char* stdinText;
    std::vector<std::string> decimalLines; // decimal-format elements as they must come back
    bool sbr;
    Bytes (*expected)(); // the image the template describes
};

} // namespace

class RoundTrip : public ::testing::TestWithParam<Template> {};

// Three conversions are compared against one encoded image: the template to binary, the encoder's
// bytes back to XML (schema-valid, decimal fields in decimal form, no reserved elements), and that
// XML to binary again.
TEST_P(RoundTrip, BinaryToXmlAndBackGivesTheSameImage) {
    const Template& t = GetParam();
    TempDir dir;
    std::string xml = kData + "/" + t.xml;
    std::string xsd = kData + "/" + t.xsd;
    const Bytes expected = t.expected();
    // stdinText answers the template's questions; the Orrin templates ask none and get empty
    // input.
    RunResult a = veld(dir, {"xmltobin", "-x", xml, "-o", "a.bin"}, t.stdinText);
    ASSERT_EQ(a.status, 0) << a.out;
    EXPECT_EQ(bytesOf(dir.file("a.bin")), expected);
    // Back to XML from the encoder's bytes, then to binary again.
    writeBytes(dir.file("e.bin"), expected);
    RunResult b = veld(dir, {"bintoxml", "-x", xml, "-b", "e.bin", "-o", "a.xml"});
    ASSERT_EQ(b.status, 0) << b.out;
    EXPECT_EQ(xmllint(xsd, dir.file("a.xml")), 0);
    std::string back = veldtest::readFile(dir.file("a.xml"));
    for (const std::string& line : t.decimalLines) {
        EXPECT_TRUE(contains(back, line)) << line << "\n" << back;
    }
    EXPECT_FALSE(contains(back, "<reserved>")) << back;
    // -s is needed because a.xml lies in the temp directory, where its schema reference alone does
    // not resolve (see SchemaFoundThroughSupportFolder).
    RunResult c = veld(dir, {"xmltobin", "-x", "a.xml", "-s", xsd, "-o", "b.bin"}, t.stdinText);
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(bytesOf(dir.file("b.bin")), expected);
    if (t.sbr) {
        EXPECT_TRUE(hasLine(a, "          Validation : Checksum Good")) << a.out;
        EXPECT_TRUE(hasLine(a, "SBR Image 'a.bin' has been created successfully.")) << a.out;
        EXPECT_TRUE(hasLine(b, "Input SBR Image:")) << b.out;
    }
    // No TMP or __gen_ stage files may remain after all three runs.
    EXPECT_TRUE(leftovers(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Templates, RoundTrip,
    ::testing::Values(Template{"vesko_mfg.xml",
                               "vesko_mfg.xsd",
                               kEnter3,
                               {"<maxTemperature>85000</maxTemperature>", "<fanCount>6</fanCount>",
                                "<rebuildCount FORMAT=\"dec\">12</rebuildCount>",
                                "<assemblyNumber QUERY=\"TRUE\" FORMAT=\"dec\">4711</assemblyNumber>",
                                "<counters>1122334455667788</counters>",
                                "<managementAddress>10.0.0.42</managementAddress>",
                                "<label>Bay controller</label>"},
                               false,
                               veskoMfgExpected},
                      Template{"orrin_sbr.xml",
                               "orrin_sbr.xsd",
                               "",
                               {"<maxPayload>512</maxPayload>", "<laneCount>32</laneCount>"},
                               true,
                               orrinExpected},
                      Template{"orrin2_sbr.xml",
                               "orrin2_sbr.xsd",
                               "",
                               {"<maxPayload>1024</maxPayload>", "<refClockMhz>100</refClockMhz>"},
                               true,
                               orrin2Expected}),
    [](const ::testing::TestParamInfo<Template>& info) {
        // Test name is the file name up to its first dot: "vesko_mfg.xml" gives "vesko_mfg".
        std::string n = info.param.xml;
        return n.substr(0, n.find('.'));
    });

// bintoxml on an image the test encodes with values of its own, none of them
// the template's: every element shows the value its bytes hold.
TEST(BinToXml, ElementValuesComeFromTheBytes) {
    // Every value differs from orrin2Expected, including the signature, so each element can only
    // have come from these bytes and not from the template's text.
    TempDir dir;
    // Clock mode 2, spread spectrum 1, strap override 0x3C, reference clock 125, version
    // 0x01020304; 4 + 2 + 374 + 4 = 384 bytes, which fits 15 entries.
    const Bytes soc = cat({le(2 | 1 << 4 | 0x3C << 8, 4), le(125, 2), zeros(374), le(0x01020304, 4)});
    // Section 0 packs station mode 0x12345678 and the station bits 1 (station0 set, station1
    // clear). PSW0 is disabled with width 4, speed 2 and payload 2048. Entry 13 holds a lane count
    // of 7.
    const Bytes image =
        sbrImage(0xC030A23B, 15, soc, 4,
                 {{0, cat({le(0x12345678, 4), le(1, 2), zeros(10)})},
                  {1, psw(0, 4, 2, 2048, hexNumber("0102030405060708"))},
                  {2, kPswDefault},
                  {3, kPswDefault},
                  {4, kPswDefault},
                  {5, kPswDefault},
                  {6, kPswDefault},
                  {7, kPswDefault},
                  {8, kPswDefault},
                  {9, kPswDefault},
                  {13, cat({le(7, 4), hexBytes("00112233445566778899AABBCCDDEEFF0011223344556677")})},
                  {14, cat({le(0x00030004, 4), zeros(64)})}});
    writeBytes(dir.file("t.bin"), image);
    RunResult r = veld(dir, {"bintoxml", "-x", kData + "/orrin2_sbr.xml", "-b", "t.bin", "-o", "t.xml"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(hasLine(r, "          Validation : Checksum Good")) << r.out;
    const std::string xml = veldtest::readFile(dir.file("t.xml"));
    EXPECT_EQ(xmllint(kData + "/orrin2_sbr.xsd", dir.file("t.xml")), 0);
    // In document order.
    const char* const expected[] = {
        "Signature=\"0xC030A23B\"",
        "<clockMode>2</clockMode>",
        "<spreadSpectrum>1</spreadSpectrum>",
        "<strapOverride>3C</strapOverride>",
        "<refClockMhz>125</refClockMhz>",
        "<sbrVersion>01020304</sbrVersion>",
        "<stationMode>12345678</stationMode>",
        "<station0>1</station0>",
        "<station1>0</station1>",
        "<sbrSettingsPsw0>",
        "<portEnable>0</portEnable>",
        "<linkWidth>4</linkWidth>",
        "<linkSpeed>2</linkSpeed>",
        "<maxPayload>2048</maxPayload>",
        "<tuning>0102030405060708</tuning>",
        "<sbrSettingsPsw1>",
        "<portEnable>1</portEnable>",
        "<linkWidth>10</linkWidth>",
        "<maxPayload>256</maxPayload>",
        "<laneCount>7</laneCount>",
        "<equalization>00112233445566778899AABBCCDDEEFF0011223344556677</equalization>",
        "<imageVersion>00030004</imageVersion>",
    };
    // Each part is searched from the start of the previous match, so the parts must appear in this
    // order. For example, PSW0's maxPayload 2048 must come before PSW1's 256.
    size_t at = 0;
    for (const char* part : expected) {
        const size_t found = xml.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n" << xml;
        at = found;
    }
}

TEST(XmlToBin, ManufacturingImageAndSummary) {
    TempDir dir;
    RunResult r = veld(dir, {"xmltobin", "-x", kData + "/vesko_mfg.xml", "-o", "out.bin"}, kEnter3);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> img = bytesOf(dir.file("out.bin"));
    // The first six bytes are fixed: the region header with type 0x10, and bytes 6-7 must equal
    // the file's length.
    ASSERT_GT(img.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(img.begin(), img.begin() + 6),
              (std::vector<uint8_t>{0xF9, 0x04, 0x10, 0x08, 0xFF, 0xFF}));
    EXPECT_EQ(img[6] | img[7] << 8, static_cast<int>(img.size()));
    // Each entry is one full stdout line. The Image Size entry always evaluates to nullptr,
    // because the concatenated string is never empty.
    const char* expected[] = {
        "XSD is picked up from the XML reference",
        "MFG Image Details: ",
        "               File Name: out.bin",
        "               File Type: MFG",
        "              Image Size: " + std::to_string(img.size()) == "" ? "" : nullptr,
        "  Mfg. Associated FW Rev: 04:02:10:00",
        "           Mfg. Revision: 01:00:03:00",
        "            Product Name: VESKO-24 Expander   ",
        "           Platform Name: Example 24-bay enclosure",
        "Config Image 'out.bin' has been created successfully.",
    };
    // Null entries are skipped; the Image Size line is checked separately below, with the file's
    // real size and its " bytes" suffix.
    for (const char* line : expected) {
        if (line != nullptr) {
            EXPECT_TRUE(hasLine(r, line)) << line << "\n" << r.out;
        }
    }
    EXPECT_TRUE(hasLine(r, "              Image Size: " + std::to_string(img.size()) + " bytes")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nMANUFACTURING : Xml to Binary conversion is in progress ... \n"));
    // The time stamp line is checked only for its shape: two-digit fields with the year printed as
    // 23, the year of SOURCE_DATE_EPOCH 1700000000.
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("\n         Mfg. Time Stamp: \\d\\d/\\d\\d/23  \\d\\d:\\d\\d\n")))
        << r.out;
}

TEST(XmlToBin, OrrinManufacturingKeepsTheSizeFieldAndPrintsNoSummary) {
    TempDir dir;
    // Only the Product attribute changes; the Vesko schema is given with -s because the copy lives
    // in the temp directory.
    std::string xml =
        variant(dir, "vesko_mfg.xml", "orrin.xml", {{"Product=\"Vesko\"", "Product=\"Orrin\""}});
    RunResult r = veld(dir, {"xmltobin", "-x", xml, "-s", kData + "/vesko_mfg.xsd", "-o", "o.bin"}, kEnter3);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> img = bytesOf(dir.file("o.bin"));
    // Bytes 6-7 must read 0x0100, little-endian, instead of the image size that the Vesko run
    // writes there.
    EXPECT_EQ(img[6], 0x00);
    EXPECT_EQ(img[7], 0x01);
    EXPECT_FALSE(contains(r.out, "MFG Image Details"));
    EXPECT_TRUE(hasLine(r, "Config Image 'o.bin' has been created successfully."));
}

TEST(XmlTools, OptionErrorsComeBeforeAnyFileIsRead) {
    // Each case gets its own temp directory and names files that do not exist ("none.xml"), so the
    // message can only come from option checking.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"xmltobin", "-x", "none.xml", "-o", "b.bin", "-u", "-g"},
         "ERROR: Unit & Generic can not be specified together."},
        {{"xmltobin"}, "ERROR: Invalid command syntax or unknown argument(s) specified."},
        {{"xmltobin", "-x", "none.xml", "-z"}, "ERROR: Unknown '-z' command line option specified."},
        {{"xmltobin", "-o", "b.bin", "-x"},
         "ERROR: Invalid option value. Option '-x' must require valid file name."},
        {{"xmltobin", "-x", "-o", "b.bin"},
         "ERROR: Invalid option value. Option '-x' must require a valid file name."},
        {{"xmltobin", "-x", "a.xml", "-x", "none.xml"}, "ERROR: Option '-x' is already specified."},
        {{"xmltobin", "-u", "-u", "-x", "none.xml"}, "ERROR: Option '-u' is already specified"},
        {{"xmltobin", "-o", "b.bin"}, "ERROR: Template/Input XML file name is mandatory."},
        {{"xmltobin", "-x", "none.xml"}, "ERROR: Output binary file name is mandatory."},
        {{"bintoxml", "-x", "none.xml", "-o", "o.xml"}, "ERROR: '-x', '-b' and '-o' options are mandatory."},
        {{"bintoxml", "-x", "none.xml", "-b", "a.bin", "-o", "o.xml", "-u"},
         "ERROR: Unknown '-u' command line option specified."},
        {{"xmltoxml", "-o", "o.xml"}, "ERROR: '-x', and '-o' options are mandatory."},
    };
    for (const Case& c : cases) {
        TempDir dir;
        RunResult r = veld(dir, c.args);
        // Option errors end with status 1; no "XSD is picked up" and no "Unable to" line shows
        // that no file was opened.
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_TRUE(hasLine(r, c.message)) << c.message << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, "XSD is picked up")) << r.out;
        EXPECT_FALSE(contains(r.out, "Unable to")) << r.out;
        EXPECT_FALSE(fs::exists(dir.file("b.bin")));
    }
}

TEST(XmlToBin, SchemaFoundThroughSupportFolder) {
    TempDir dir;
    // An unedited copy in the temp directory, where its reference "vesko_mfg.xsd" names a file
    // that is not there.
    std::string xml = variant(dir, "vesko_mfg.xml", "in.xml", {});
    // Without the support folder the lookup fails: status 1, no a.bin and no stage files.
    RunResult missing = veld(dir, {"xmltobin", "-x", "in.xml", "-o", "a.bin"}, kEnter3);
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(hasLine(missing, "ERROR: XmlError: XML generation failed. Invalid XSD (vesko_mfg.xsd) path."))
        << missing.out;
    EXPECT_TRUE(hasLine(missing, "ERROR: Failed to create the binary output."));
    EXPECT_FALSE(fs::exists(dir.file("a.bin")));
    EXPECT_TRUE(leftovers(dir).empty());

    // With XTOOLS_SUPPORT_FILES set to the data directory the same reference resolves. A bare -s
    // name is also found there, and both runs must give identical images.
    RunResult found =
        veld(dir, {"xmltobin", "-x", "in.xml", "-o", "a.bin"}, kEnter3, {{"XTOOLS_SUPPORT_FILES", kData}});
    EXPECT_EQ(found.status, 0) << found.out;
    EXPECT_TRUE(fs::exists(dir.file("a.bin")));
    RunResult named = veld(dir, {"xmltobin", "-x", "in.xml", "-s", "vesko_mfg.xsd", "-o", "b.bin"}, kEnter3,
                           {{"XTOOLS_SUPPORT_FILES", kData}});
    EXPECT_EQ(named.status, 0) << named.out;
    EXPECT_TRUE(hasLine(named, "XSD is picked up from user location"));
    EXPECT_EQ(bytesOf(dir.file("a.bin")), bytesOf(dir.file("b.bin")));
}

TEST(XmlToBin, EnterAtEveryQuestionKeepsTheInputValues) {
    TempDir dir;
    // Removes the QUERY attributes from the three queried elements, keeping FORMAT on
    // assemblyNumber, so this copy asks nothing.
    std::string plain =
        variant(dir, "vesko_mfg.xml", "plain.xml",
                {{"<sasAddress QUERY=\"TRUE\">", "<sasAddress>"},
                 {"<boardSerial QUERY=\"TRUE\">", "<boardSerial>"},
                 {"<assemblyNumber QUERY=\"TRUE\" FORMAT=\"dec\">", "<assemblyNumber FORMAT=\"dec\">"}});
    // The templates can give identical bytes because veld pins the time stamp for both runs.
    RunResult asked = veld(dir, {"xmltobin", "-x", kData + "/vesko_mfg.xml", "-o", "asked.bin"}, kEnter3);
    ASSERT_EQ(asked.status, 0) << asked.out;
    RunResult quiet = veld(dir, {"xmltobin", "-x", plain, "-s", kData + "/vesko_mfg.xsd", "-o", "plain.bin"});
    ASSERT_EQ(quiet.status, 0) << quiet.out;
    EXPECT_FALSE(contains(quiet.out, "Please provide"));
    EXPECT_EQ(bytesOf(dir.file("asked.bin")), bytesOf(dir.file("plain.bin")));
    // Each prompt line is followed by a rule of 74 dashes. The decimal element shows "[Decimal]"
    // after its quoted default.
    const std::string rule(74, '-');
    EXPECT_TRUE(contains(asked.out,
                         "Please provide the following data elements.\nPress Enter key to accept the default "
                         "values...\n\nsasAddress UnitIdentity : '5000C50012345678' \n" +
                             rule + "\nboardSerial UnitIdentity : 'SN1234567' \n" + rule +
                             "\nassemblyNumber UnitIdentity : '4711'[Decimal] \n" + rule + "\n"))
        << asked.out;
}

TEST(XmlToBin, AnswersReplaceValuesAndEndOfInputAbandons) {
    TempDir dir;
    // Answers arrive in prompt order: sasAddress, boardSerial, assemblyNumber. The decimal answer
    // 65535 must come back as decimal text.
    RunResult r = veld(dir, {"xmltobin", "-x", kData + "/vesko_mfg.xml", "-o", "a.bin"},
                       "5000C500AABBCCDD\nSN42\n65535\n");
    ASSERT_EQ(r.status, 0) << r.out;
    RunResult back = veld(dir, {"bintoxml", "-x", kData + "/vesko_mfg.xml", "-b", "a.bin", "-o", "a.xml"});
    ASSERT_EQ(back.status, 0) << back.out;
    std::string xml = veldtest::readFile(dir.file("a.xml"));
    EXPECT_TRUE(contains(xml, ">5000C500AABBCCDD</sasAddress>")) << xml;
    EXPECT_TRUE(contains(xml, ">SN42</boardSerial>")) << xml;
    EXPECT_TRUE(contains(xml, ">65535</assemblyNumber>")) << xml;

    // A single newline accepts the first default; the next question then meets end of input, which
    // fails the run without writing c.bin or stage files.
    RunResult gone = veld(dir, {"xmltobin", "-x", kData + "/vesko_mfg.xml", "-o", "c.bin"}, "\n");
    EXPECT_EQ(gone.status, 1);
    EXPECT_TRUE(hasLine(gone, "ERROR: Invalid user input (Length/Type) specified.")) << gone.out;
    EXPECT_TRUE(hasLine(gone, "ERROR: Failed to create the binary output."));
    EXPECT_FALSE(fs::exists(dir.file("c.bin")));
    EXPECT_TRUE(leftovers(dir).empty());
}

// An answer that cannot stand as element text (bytes that are not UTF-8,
// control characters) abandons the step: the document written from it would
// not parse again.
TEST(XmlToXml, AnswersThatAreNotTextAbandon) {
    // Three inputs that must be refused: 0xFF bytes inside the SAS address, control characters in
    // the serial, and a serial ending in a lead byte with no continuation byte.
    const std::string answers[] = {
        std::string("5000\xff\xff"
                    "C50012345679\nSN7\n12\n"),
        std::string("5000C50012345679\nSN\x01\x02\n12\n"),
        std::string("5000C50012345679\nSN\xc3\n12\n"),
    };
    for (const std::string& answer : answers) {
        TempDir dir;
        RunResult r = veld(dir, {"xmltoxml", "-x", kData + "/vesko_mfg.xml", "-o", "out.xml"}, answer);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(hasLine(r, "ERROR: Invalid user input (Length/Type) specified.")) << r.out;
        EXPECT_FALSE(fs::exists(dir.file("out.xml")));
        EXPECT_TRUE(leftovers(dir).empty());
    }
    TempDir dir;
    // A tab and a complete two-byte UTF-8 sequence are valid element text and must be written
    // unchanged.
    RunResult ok = veld(dir, {"xmltoxml", "-x", kData + "/vesko_mfg.xml", "-o", "out.xml"},
                        "5000C50012345679\nSN\tCaf\xc3\xa9\n12\n");
    ASSERT_EQ(ok.status, 0) << ok.out;
    EXPECT_TRUE(contains(veldtest::readFile(dir.file("out.xml")), ">SN\tCaf\xc3\xa9</boardSerial>"));
}

TEST(XmlToBin, InvalidContentFailsAndLeavesNoFiles) {
    TempDir dir;
    // Five digits need three bytes, but structVersion allows at most two, which is the second
    // error line below.
    std::string xml =
        variant(dir, "vesko_mfg.xml", "bad.xml", {{"<structVersion>0002<", "<structVersion>12345<"}});
    RunResult r =
        veld(dir, {"xmltobin", "-x", xml, "-s", kData + "/vesko_mfg.xsd", "-o", "bad.bin"}, kEnter3);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(hasLine(r, "ERROR: Invalid content for element \"structVersion\" in page \"BoardInfo\"."))
        << r.out;
    EXPECT_TRUE(hasLine(r, "ERROR: Expected maximum 2 BYTES, 3 BYTES found."));
    EXPECT_TRUE(hasLine(r, "ERROR: Failed to create the binary output."));
    EXPECT_FALSE(fs::exists(dir.file("bad.bin")));
    EXPECT_TRUE(leftovers(dir).empty());

    // A PAGE name that the schema lacks fails while the full XML document is generated, before any
    // binary is written.
    std::string foreign =
        variant(dir, "vesko_mfg.xml", "foreign.xml", {{"NAME=\"MfgHistory\"", "NAME=\"Unknown\""}});
    RunResult f =
        veld(dir, {"xmltobin", "-x", foreign, "-s", kData + "/vesko_mfg.xsd", "-o", "f.bin"}, kEnter3);
    EXPECT_EQ(f.status, 1);
    EXPECT_TRUE(contains(f.out, "ERROR: Invalid Xml File.\nPage Unknown not found in XSD file.\n")) << f.out;
    EXPECT_TRUE(hasLine(f, "ERROR: Unable to generate complete Xml file."));

    struct Case {
        std::vector<std::pair<std::string, std::string>> edits;
        const char* message;
    };
    // Each case is written afresh from the template into case.xml, so edits never add up across
    // cases. The messages may span several lines and are matched as substrings.
    const Case cases[] = {
        {{{"<vendor>VELD</vendor>", "<vendorX>VELD</vendorX>"}},
         "ERROR: Invalid Xml File.\nElement vendorX not found in XSD for page ElementKinds.\n"},
        {{{"<PAGE NAME=\"MfgHistory\" ID=\"FF0F\">", "<PAGE NAME=\"MfgHistory\" ID=\"FF0F\" UNIT=\"TRUE\">"}},
         "ERROR: Invalid Xml File.\nUnit flag present in xml but not in xsd for page MfgHistory.\n"},
        {{{"<fanCount>6</fanCount>", "<fanCount>300</fanCount>"}},
         "ERROR: Invalid content for element \"fanCount\" in page \"ElementKinds\".\n"},
        {{{"<mode>5</mode>", "<mode>9</mode>"}}, "ERROR: parseXMLFile: Invalid BIT Value 9\n"},
        {{{"Product=\"Vesko\"", "Product=\"Other\""}},
         "Schema validation error. Product attribute is missing.\n"},
    };
    for (const Case& c : cases) {
        std::string path = variant(dir, "vesko_mfg.xml", "case.xml", c.edits);
        RunResult r =
            veld(dir, {"xmltobin", "-x", path, "-s", kData + "/vesko_mfg.xsd", "-o", "c.bin"}, kEnter3);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_TRUE(contains(r.out, c.message)) << c.message << "\n" << r.out;
        EXPECT_FALSE(fs::exists(dir.file("c.bin")));
    }
    EXPECT_TRUE(leftovers(dir).empty());

    // Removing the schema reference, with no -s, fails schema validation itself; the numeric
    // prefix of that line is not fixed, hence the regex.
    std::string noref =
        variant(dir, "vesko_mfg.xml", "noref.xml", {{"xsi:noNamespaceSchemaLocation=\"vesko_mfg.xsd\"", ""}});
    RunResult n = veld(dir, {"xmltobin", "-x", noref, "-o", "n.bin"}, kEnter3);
    EXPECT_EQ(n.status, 1);
    EXPECT_TRUE(
        std::regex_search(n.out, std::regex("\n\\d+: element MANUFACTURING: Schemas validity error : element "
                                            "MANUFACTURING: 'xsi:noNamespaceSchemaLocation' is required but "
                                            "missing\n")))
        << n.out;
}

TEST(RoundTripText, UnicharvKeepsNonAsciiTextExactly) {
    TempDir dir;
    // Accented, CJK and one character outside the BMP (U+1F600, a surrogate pair).
    const std::string operatorName = "Ren\u00e9e \u4e2d\u6587 \U0001F600";
    const std::string label = "B\u00e4y \u00e9t\u00e9";
    std::string xml =
        variant(dir, "vesko_mfg.xml", "text.xml",
                {{"<operatorName>line 3</operatorName>", "<operatorName>" + operatorName + "</operatorName>"},
                 {"<label>Bay controller</label>", "<label>" + label + "</label>"}});
    std::string xsd = kData + "/vesko_mfg.xsd";
    RunResult a = veld(dir, {"xmltobin", "-x", xml, "-s", xsd, "-o", "a.bin"}, kEnter3);
    ASSERT_EQ(a.status, 0) << a.out;
    // UTF-16LE code units and the 16-bit terminator, as stored in the image.
    const std::vector<uint8_t> stored = {'R',  0,    'e',  0,    'n', 0, 0xE9, 0,    'e',  0,    ' ', 0,
                                         0x2D, 0x4E, 0x87, 0x65, ' ', 0, 0x3D, 0xD8, 0x00, 0xDE, 0,   0};
    std::vector<uint8_t> img = bytesOf(dir.file("a.bin"));
    EXPECT_NE(std::search(img.begin(), img.end(), stored.begin(), stored.end()), img.end());

    RunResult b = veld(dir, {"bintoxml", "-x", xml, "-s", xsd, "-b", "a.bin", "-o", "a.xml"});
    ASSERT_EQ(b.status, 0) << b.out;
    EXPECT_EQ(xmllint(xsd, dir.file("a.xml")), 0);
    std::string back = veldtest::readFile(dir.file("a.xml"));
    EXPECT_TRUE(contains(back, "<operatorName>" + operatorName + "</operatorName>")) << back;
    EXPECT_TRUE(contains(back, "<label>" + label + "</label>")) << back;
    // The regenerated image must equal the first byte for byte, so nothing is lost through the
    // round trip.
    RunResult c = veld(dir, {"xmltobin", "-x", "a.xml", "-s", xsd, "-o", "b.bin"}, kEnter3);
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(bytesOf(dir.file("b.bin")), img);

    // LENGTH counts UTF-16 code units: 16 characters fit LENGTH 16, but not when
    // the last one needs a surrogate pair.
    std::string e15;
    for (int i = 0; i < 15; ++i) {
        e15 += "\u00e9";
    }
    const std::string labelLine = "<label>Bay controller</label>";
    // Fifteen é plus one BMP character is 16 UTF-16 units, which is exactly LENGTH 16.
    std::string fits =
        variant(dir, "vesko_mfg.xml", "fits.xml", {{labelLine, "<label>" + e15 + "\u4e2d</label>"}});
    EXPECT_EQ(veld(dir, {"xmltobin", "-x", fits, "-s", xsd, "-o", "f.bin"}, kEnter3).status, 0);
    // Fifteen é plus U+1F600 is 15 + 2 = 17 units, one over the limit, so the element is refused
    // and l.bin is not written.
    std::string tooLong =
        variant(dir, "vesko_mfg.xml", "long.xml", {{labelLine, "<label>" + e15 + "\U0001F600</label>"}});
    RunResult l = veld(dir, {"xmltobin", "-x", tooLong, "-s", xsd, "-o", "l.bin"}, kEnter3);
    EXPECT_EQ(l.status, 1);
    EXPECT_TRUE(hasLine(l, "ERROR: Invalid content for element \"label\" in page \"ElementKinds\"."))
        << l.out;
    EXPECT_FALSE(fs::exists(dir.file("l.bin")));
}

TEST(BinToXml, UnpairedSurrogateIsShownAsReplacementCharacter) {
    TempDir dir;
    std::string xml = kData + "/vesko_mfg.xml";
    ASSERT_EQ(veld(dir, {"xmltobin", "-x", xml, "-o", "a.bin"}, kEnter3).status, 0);
    std::vector<uint8_t> img = bytesOf(dir.file("a.bin"));
    // "line 3" of operatorName: its second unit becomes a lone high surrogate.
    const std::vector<uint8_t> text = {'l', 0, 'i', 0, 'n', 0, 'e', 0, ' ', 0, '3', 0, 0, 0};
    auto at = std::search(img.begin(), img.end(), text.begin(), text.end());
    ASSERT_NE(at, img.end());
    const size_t pos = static_cast<size_t>(at - img.begin());
    // Replaces the unit 'i' with 0xD83D, a high surrogate followed by 'n', so it has no
    // low-surrogate partner.
    img[pos + 2] = 0x3D;
    img[pos + 3] = 0xD8;
    // Keep the page checksum right: find the page around it and recompute.
    size_t page = 8;
    // While the current page ends at or before the text, the text lies in a later page, so the
    // walk moves on.
    while (page + 4 + (img[page + 4] | img[page + 5] << 8) <= pos) {
        page += 4 + static_cast<size_t>(img[page + 4] | img[page + 5] << 8);
    }
    const size_t len = static_cast<size_t>(img[page + 4] | img[page + 5] << 8);
    // The same sum mfgPage uses: every byte from the length field over `len` bytes, stored at page
    // + 1.
    uint8_t sum = 0;
    for (size_t i = page + 4; i < page + 4 + len; ++i) {
        sum = static_cast<uint8_t>(sum + img[i]);
    }
    img[page + 1] = sum;
    writeBytes(dir.file("s.bin"), img);
    RunResult r = veld(dir, {"bintoxml", "-x", xml, "-b", "s.bin", "-o", "s.xml"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(hasLine(r,
                        "WARN!! Element \"operatorName\" holds an unpaired UTF-16 surrogate; it is shown as "
                        "U+FFFD."))
        << r.out;
    EXPECT_TRUE(contains(veldtest::readFile(dir.file("s.xml")), "<operatorName>l\ufffdne 3</operatorName>"));
    EXPECT_EQ(xmllint(kData + "/vesko_mfg.xsd", dir.file("s.xml")), 0);
}

TEST(XmlToBin, UnitAndGenericPageSelection) {
    TempDir dir;
    std::string xml = kData + "/vesko_mfg.xml";
    ASSERT_EQ(veld(dir, {"xmltobin", "-x", xml, "-o", "u.bin", "-u"}, kEnter3).status, 0);
    ASSERT_EQ(veld(dir, {"xmltobin", "-x", xml, "-o", "g.bin", "-g"}, kEnter3).status, 0);
    // Lists page ids by walking from offset 8: the id is at +6..7, and the next page is at +4 +
    // length. The walk stops when fewer than 8 bytes remain.
    auto ids = [&](const std::string& f) {
        std::vector<uint8_t> img = bytesOf(dir.file(f));
        std::vector<int> v;
        for (size_t i = 8; i + 8 <= img.size();) {
            int len = img[i + 4] | img[i + 5] << 8;
            v.push_back(img[i + 6] | img[i + 7] << 8);
            i += 4 + static_cast<size_t>(len);
        }
        return v;
    };
    // -u keeps only the unit page 0x0020; -g keeps the other three in template order.
    EXPECT_EQ(ids("u.bin"), (std::vector<int>{0x0020}));
    EXPECT_EQ(ids("g.bin"), (std::vector<int>{0xE007, 0xFF0F, 0x0010}));
    // -u on an SBR template fails, since unit selection applies only to expanders, as the help
    // text says.
    RunResult sbrUnit = veld(dir, {"xmltobin", "-x", kData + "/orrin_sbr.xml", "-o", "s.bin", "-u"});
    EXPECT_EQ(sbrUnit.status, 1);
    EXPECT_TRUE(hasLine(sbrUnit, "ERROR: Failed to create the binary output."));
}

TEST(BinToXml, BadPageChecksumSkipsThatPageAndErasedLengthEndsTheWalk) {
    TempDir dir;
    std::string xml = kData + "/vesko_mfg.xml";
    ASSERT_EQ(veld(dir, {"xmltobin", "-x", xml, "-o", "a.bin"}, kEnter3).status, 0);
    std::vector<uint8_t> img = bytesOf(dir.file("a.bin"));
    std::vector<uint8_t> bad = img;
    // Byte 8 opens the first page, so byte 9 is its checksum; XOR with 0x5A always changes it.
    bad[9] ^= 0x5A; // checksum of the first page (BoardInfo)
    writeBytes(dir.file("bad.bin"), bad);
    RunResult r = veld(dir, {"bintoxml", "-x", xml, "-b", "bad.bin", "-o", "bad.xml"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(
        hasLine(r, "WARN!! Page 0xE007 at offset 0x8 has an invalid checksum; its values are skipped."))
        << r.out;
    std::string out = veldtest::readFile(dir.file("bad.xml"));
    EXPECT_FALSE(contains(out, "NAME=\"BoardInfo\""));
    EXPECT_TRUE(contains(out, "NAME=\"MfgHistory\""));
    EXPECT_TRUE(contains(out, "NAME=\"UnitIdentity\""));
    EXPECT_EQ(xmllint(kData + "/vesko_mfg.xsd", dir.file("bad.xml")), 0);

    std::vector<uint8_t> erased = img;
    // The first page's length field is at 8 + 4; the second page starts 4 + that length after
    // offset 8.
    size_t second = 8 + 4 + (img[12] | img[13] << 8);
    // Length 0xFFFF, as in erased flash, ends the walk: only BoardInfo before it is converted.
    erased[second + 4] = 0xFF;
    erased[second + 5] = 0xFF;
    writeBytes(dir.file("erased.bin"), erased);
    RunResult e = veld(dir, {"bintoxml", "-x", xml, "-b", "erased.bin", "-o", "erased.xml"});
    ASSERT_EQ(e.status, 0) << e.out;
    std::string eout = veldtest::readFile(dir.file("erased.xml"));
    EXPECT_TRUE(contains(eout, "NAME=\"BoardInfo\""));
    EXPECT_FALSE(contains(eout, "NAME=\"MfgHistory\""));
    EXPECT_FALSE(contains(eout, "NAME=\"ElementKinds\""));

    // Only the 8-byte region header and no pages: the conversion fails and writes no output.
    writeBytes(dir.file("short.bin"), std::vector<uint8_t>(img.begin(), img.begin() + 8));
    RunResult s = veld(dir, {"bintoxml", "-x", xml, "-b", "short.bin", "-o", "short.xml"});
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(hasLine(s, "ERROR: There are no valid pages available on the binary.")) << s.out;
    EXPECT_TRUE(hasLine(s, "ERROR: Failed to create the output XML file 'short.xml'."));
    EXPECT_FALSE(fs::exists(dir.file("short.xml")));
    RunResult none = veld(dir, {"bintoxml", "-x", xml, "-b", "missing.bin", "-o", "m.xml"});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(hasLine(none, "ERROR: Invalid Binary file specified")) << none.out;
}

TEST(BinToXml, SbrWithBadChecksumConvertsWithWarning) {
    TempDir dir;
    std::string xml = kData + "/orrin2_sbr.xml";
    ASSERT_EQ(veld(dir, {"xmltobin", "-x", xml, "-o", "a.bin"}).status, 0);
    std::vector<uint8_t> img = bytesOf(dir.file("a.bin"));
    // Flipping one bit breaks the 0x5B byte sum. bintoxml warns and converts anyway, and its
    // output still passes the schema.
    img[600] ^= 0x01;
    writeBytes(dir.file("bad.bin"), img);
    RunResult r = veld(dir, {"bintoxml", "-x", xml, "-b", "bad.bin", "-o", "bad.xml"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(
        hasLine(r, "WARN!! Checksum of the SBR is invalid. Continuing to perform unsafe conversion..."))
        << r.out;
    EXPECT_TRUE(hasLine(r, "          Validation : Invalid checksum"));
    EXPECT_EQ(xmllint(kData + "/orrin2_sbr.xsd", dir.file("bad.xml")), 0);
    // An Orrin image with the Orrin2 template is refused.
    ASSERT_EQ(veld(dir, {"xmltobin", "-x", kData + "/orrin_sbr.xml", "-o", "o.bin"}).status, 0);
    // An image made from the Orrin template is refused by the Orrin2 template, with no output
    // written.
    RunResult mismatch = veld(dir, {"bintoxml", "-x", xml, "-b", "o.bin", "-o", "m.xml"});
    EXPECT_EQ(mismatch.status, 1);
    EXPECT_FALSE(fs::exists(dir.file("m.xml")));
    // 600 bytes of 0x11 are rejected as not an SBR image; the message holds two spaces after
    // "Invalid".
    std::vector<uint8_t> junk(600, 0x11);
    writeBytes(dir.file("junk.bin"), junk);
    RunResult j = veld(dir, {"bintoxml", "-x", xml, "-b", "junk.bin", "-o", "j.xml"});
    EXPECT_EQ(j.status, 1);
    EXPECT_TRUE(hasLine(j, "ERROR: Invalid  SBR file has been specified.")) << j.out;
}

// A conversion that fails before it writes its output leaves a file already
// there under that name as it was.
TEST(BinToXml, FailureBeforeWritingKeepsAnExistingOutputFile) {
    TempDir dir;
    writeBytes(dir.file("short.bin"), std::vector<uint8_t>(8, 0xF9));
    writeBytes(dir.file("junk.bin"), std::vector<uint8_t>(600, 0x11));
    struct Case {
        std::string xml;
        std::string bin;
        std::string error;
    };
    const Case cases[] = {
        {kData + "/vesko_mfg.xml", "short.bin", "ERROR: There are no valid pages available on the binary."},
        {kData + "/orrin2_sbr.xml", "junk.bin", "ERROR: Invalid  SBR file has been specified."},
    };
    for (const Case& c : cases) {
        // keep.xml is rewritten before each case, so each failure is checked against the same
        // known contents.
        veldtest::writeFile(dir.file("keep.xml"), "<kept/>\n");
        RunResult r = veld(dir, {"bintoxml", "-x", c.xml, "-b", c.bin, "-o", "keep.xml"});
        EXPECT_EQ(r.status, 1) << c.bin;
        EXPECT_TRUE(hasLine(r, c.error)) << r.out;
        EXPECT_TRUE(hasLine(r, "ERROR: Failed to create the output XML file 'keep.xml'.")) << r.out;
        ASSERT_TRUE(fs::exists(dir.file("keep.xml"))) << c.bin;
        EXPECT_EQ(veldtest::readFile(dir.file("keep.xml")), "<kept/>\n") << c.bin;
    }
}

TEST(XmlTools, InternalDebugKeepsStageFiles) {
    TempDir dir;
    // -internal-debug keeps the four stage files of the Vesko run, and each must be valid against
    // the schema.
    RunResult r =
        veld(dir, {"xmltobin", "-x", kData + "/vesko_mfg.xml", "-o", "a.bin", "-internal-debug"}, kEnter3);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(leftovers(dir), (std::vector<std::string>{"__gen_complete.xml", "__gen_default.xml",
                                                        "__gen_peppered.xml", "__gen_queried.xml"}));
    for (const char* f :
         {"__gen_complete.xml", "__gen_default.xml", "__gen_queried.xml", "__gen_peppered.xml"}) {
        EXPECT_EQ(xmllint(kData + "/vesko_mfg.xsd", dir.file(f)), 0) << f;
    }
    // The SBR run in the same directory checks three stage files against the Orrin2 schema.
    RunResult s = veld(dir, {"xmltobin", "-x", kData + "/orrin2_sbr.xml", "-o", "s.bin", "-internal-debug"});
    ASSERT_EQ(s.status, 0) << s.out;
    for (const char* f : {"__gen_complete.xml", "__gen_default.xml", "__gen_queried.xml"}) {
        EXPECT_EQ(xmllint(kData + "/orrin2_sbr.xsd", dir.file(f)), 0) << f;
    }
}

TEST(XmlToXml, QueriedValuesFilledIn) {
    TempDir dir;
    // The answers keep the SAS address default, set the serial to SN77 and keep the assembly
    // number default.
    RunResult r = veld(dir, {"xmltoxml", "-x", kData + "/vesko_mfg.xml", "-o", "out.xml"}, "\nSN77\n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(hasLine(r, "Successfully created XML file out.xml"));
    std::string out = veldtest::readFile(dir.file("out.xml"));
    EXPECT_TRUE(contains(out, ">SN77</boardSerial>")) << out;
    EXPECT_TRUE(contains(out, ">5000C50012345678</sasAddress>")) << out;
    EXPECT_EQ(xmllint(kData + "/vesko_mfg.xsd", dir.file("out.xml")), 0);
    // With empty input the first question meets end of input, and the run fails with status 1.
    RunResult gone = veld(dir, {"xmltoxml", "-x", kData + "/vesko_mfg.xml", "-o", "gone.xml"}, "");
    EXPECT_EQ(gone.status, 1);
    EXPECT_TRUE(hasLine(gone, "ERROR: Failed to create the output XML file."));
}

TEST(XmlTools, HostileDocumentsAreRefused) {
    TempDir dir;
    // An external entity in a DOCTYPE; the document is refused outright, and the output must not
    // contain the file's contents.
    veldtest::writeFile(
        dir.file("dtd.xml"),
        "<?xml version=\"1.0\"?>\n<!DOCTYPE MANUFACTURING [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>\n"
        "<MANUFACTURING>&e;</MANUFACTURING>\n");
    RunResult r = veld(dir, {"xmltobin", "-x", "dtd.xml", "-o", "a.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        hasLine(r, "ERROR: XML file 'dtd.xml' carries a document type declaration, which is not supported."))
        << r.out;
    EXPECT_FALSE(contains(r.out, "root:"));
    // 16 MiB of spaces plus the two tags is just over the 16777216-byte limit.
    std::string huge = "<MANUFACTURING>" + std::string(16u * 1024 * 1024, ' ') + "</MANUFACTURING>";
    veldtest::writeFile(dir.file("huge.xml"), huge);
    RunResult h = veld(dir, {"xmltobin", "-x", "huge.xml", "-o", "a.bin"});
    EXPECT_EQ(h.status, 1);
    EXPECT_TRUE(
        hasLine(h, "ERROR: XML file 'huge.xml' is larger than the supported maximum of 16777216 bytes."))
        << h.out;
    // An unclosed PAGE element is a parse error; no stage files may be left behind.
    veldtest::writeFile(dir.file("broken.xml"), "<MANUFACTURING><PAGE></MANUFACTURING>");
    RunResult b = veld(dir, {"xmltobin", "-x", "broken.xml", "-o", "a.bin"});
    EXPECT_EQ(b.status, 1);
    EXPECT_TRUE(hasLine(b, "ERROR: Unable to Parse the input Xml file")) << b.out;
    EXPECT_TRUE(leftovers(dir).empty());
}

// Eight named types, each holding eight elements of the next, would expand to
// 8^8 fields: the schema is refused instead of exhausting memory.
TEST(XmlTools, SchemaThatExpandsBeyondTheBoundIsRefused) {
    TempDir dir;
    std::string xsd = "<?xml version=\"1.0\"?>\n<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
                      "xmlns:vx=\"urn:veldrun:xmltools\">\n";
    // Types T0 to T7 each hold eight elements of the next type, and T7 holds strings: 8^8 =
    // 16777216 leaves, far over the 50000-element bound.
    for (int level = 0; level < 8; ++level) {
        xsd += "<xs:complexType name=\"T" + std::to_string(level) + "\"><xs:sequence>";
        for (int k = 0; k < 8; ++k)
            xsd += "<xs:element name=\"e" + std::to_string(k) + "\" type=\"" +
                   (level < 7 ? "T" + std::to_string(level + 1) : std::string("xs:string")) + "\"/>";
        xsd += "</xs:sequence></xs:complexType>\n";
    }
    // The page type has vx:ID E007, matching the PAGE element below; its single element "top"
    // pulls in the whole tree.
    xsd += "<xs:complexType name=\"Page\" vx:ID=\"E007\"><xs:sequence><xs:element name=\"top\" type=\"T0\"/>"
           "</xs:sequence></xs:complexType>\n<xs:element name=\"MANUFACTURING\"/>\n</xs:schema>\n";
    veldtest::writeFile(dir.file("bomb.xsd"), xsd);
    veldtest::writeFile(dir.file("bomb.xml"), "<?xml version=\"1.0\"?>\n<MANUFACTURING "
                                              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                              "xsi:noNamespaceSchemaLocation=\"bomb.xsd\">\n"
                                              "<PAGE NAME=\"Page\" ID=\"E007\"/>\n</MANUFACTURING>\n");
    RunResult r = veld(dir, {"xmltobin", "-x", "bomb.xml", "-o", "a.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(hasLine(r,
                        "ERROR: XmlError: Invalid schema 'bomb.xsd': the schema expands to more than 50000 "
                        "elements in page Page."))
        << r.out;
    // The refusal comes before any binary is written.
    EXPECT_FALSE(fs::exists(dir.file("a.bin")));
}

TEST(XmlTools, HelpPages) {
    TempDir dir;
    struct Case {
        const char* command;
        std::vector<std::string> lines;
    };
    // Each expected line must appear as a whole line of the help text; other lines may appear
    // around them.
    const Case cases[] = {
        {"xmltobin",
         {"XML To Binary operations:", "To convert template XML file to binary file,",
          "xmltobin -x <input.xml> -o <output.bin> [-s <schema.xsd>] [-u | -g]",
          "-x : Relative or absolute path of the XML file", "-o : Output binary file name.",
          "-s : Optional schema file name. If not specified, XML reference will be used",
          "-u : Generate only unit specific pages", "-g : Generate only Non-unit specific pages",
          "NOTE: By default all pages will be generated similar to using both -u and -g.",
          "      Options -u and -g are applicable only for expanders."}},
        {"bintoxml",
         {"Binary To XML operations:", "To convert binary to XML,",
          "bintoxml -x <template.xml> -b <input.bin> -o <output.xml> [-s <schema.xsd>]",
          "-b : Input binary file name.", "-o : Output XML file."}},
        {"xmltoxml",
         {"Template XML To XML operations:", "To process query tags and generate XML to XML,",
          "xmltoxml -x <template.xml> -o <output.xml> [-s <schema.xsd>]"}},
    };
    for (const Case& c : cases) {
        RunResult r = veld(dir, {"help", c.command});
        EXPECT_EQ(r.status, 0) << r.out;
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(hasLine(r, line)) << line << "\n" << r.out;
        }
    }
}
