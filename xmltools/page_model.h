// The page model of the XML image tools: typed data elements, how their text
// becomes bytes and back, packing of child elements into their parent, page
// lengths, padding and checksums, and the binary images built from pages (the
// MANUFACTURING region image and the SBR image). Independent of libxml2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xt {

enum class TextKind {
    Number,     // BYTE, WORD, DWORD, ByteArray: digits, least significant unit last
    ByteString, // digits in memory order
    IpAddress,  // dotted decimal
    BlankPad,   // CHAR
    NulPad,     // CHAR_NULL_PAD
    Unichar,    // UNICHARV: UTF-16LE code units and a 16-bit terminator
    Bit,        // BIT: a bit field inside a BYTE/WORD/DWORD parent
};

constexpr uint32_t kUnicharWidth = 0xFF; // marker width of UNICHARV

struct DataNode {
    std::string name;
    std::string tag;    // element kind: BYTE, WORD, ..., BIT
    uint32_t width = 0; // 0 for BIT, 1, 2, 4; strings 1; kUnicharWidth for UNICHARV
    TextKind kind = TextKind::Number;
    uint32_t count = 1;  // LENGTH (UNICHARV: UTF-16 code units, without the terminator)
    uint32_t offset = 0; // OFFSET (bits for BIT, bytes otherwise); 0 = after the previous child
    bool decimal = false;
    bool query = false;
    std::vector<uint8_t> data; // bytes (BIT: the value, little-endian, 4 bytes)
    std::string text;          // the element's text (input), or its value read back from a binary
    std::vector<DataNode> children;
    bool hasChildren() const { return !children.empty(); }
    // Bytes the element occupies (UNICHARV: its data).
    uint32_t byteSize() const;
};

struct PageRecord {
    std::string name;
    uint16_t id = 0;
    uint32_t length = 0; // page length field (MANUFACTURING: 4 + data + padding)
    uint8_t checksum = 0;
    bool unit = false;
    std::vector<DataNode> nodes; // top-level elements in document order
};

// Kind and width for an element tag; false for an unknown tag.
bool kindForTag(const std::string& tag, TextKind* kind, uint32_t* width);
// Element tag for a schema type (U8 -> BYTE, U16 -> WORD, STRING_32 -> CHAR_NULL_PAD, ...); "" if unknown.
std::string tagForSchemaType(const std::string& type);
// Default LENGTH of a schema type when the schema gives none.
uint32_t defaultLengthForType(const std::string& type);

// Builds a node from an element's kind tag and properties. Messages name the page.
// Returns 0 or 1.
int makeNode(const std::string& tag, const std::string& name, const std::string& lengthText,
             const std::string& offsetText, const std::string& format, const std::string& query,
             const std::string& pageName, DataNode* node);

// UNICHARV text: UTF-8 to UTF-16 code units (surrogate pairs above U+FFFF).
// false for anything that is not UTF-8 (bad sequences, overlong forms, encoded
// surrogates, values above U+10FFFF).
bool utf8ToUtf16(const std::string& text, std::vector<uint16_t>* units);
// UTF-16LE code units back to UTF-8 text. An unpaired surrogate becomes U+FFFD
// (and sets *unpaired); control characters, U+FFFE and U+FFFF, which an XML
// document cannot hold as text, become '?'.
std::string utf16ToText(const uint8_t* p, size_t units, bool* unpaired);

// Text to bytes for one element (children are not handled here). 0 or 1.
int cxbiSetNodeData(DataNode& node, const std::string& text, const std::string& pageName);

// Sets every node's data from its text (depth first), packs children into their
// parents with offset validation, fills the time stamp, computes the page length
// (MANUFACTURING pages: 4 + data, padded to a multiple of 4) and the checksum. 0 or 1.
int cxbProcessPageData(PageRecord& page, bool sbr);

// The page checksum: 8-bit sum of the top-level data, the page length and the page id.
int calculatePageChecksum(PageRecord& page);

// The top-level elements' bytes in order, plus the padding for MANUFACTURING pages.
std::vector<uint8_t> pageData(const PageRecord& page, bool sbr);

// Time stamp word of the given time (local time fields).
uint32_t timestampWord(int year, int month, int day, int hour, int minute);
// The current time stamp; SOURCE_DATE_EPOCH, when set, fixes the time (reproducible images).
uint32_t currentTimestampWord();

// MANUFACTURING region image from pages. regionType 0 or 0xFF becomes 0x10. The
// size field holds 0x0100 and is rewritten with the image size unless the product is Orrin.
int buildMfgImage(const std::vector<PageRecord>& pages, uint32_t regionType, const std::string& product,
                  std::vector<uint8_t>* image);

// SBR image from pages; product "Orrin" or "Orrin2"; signature for Orrin2 (Orrin uses its own).
int buildSbrImage(const std::vector<PageRecord>& pages, const std::string& product, uint32_t signature,
                  std::vector<uint8_t>* image);

// Reads the node values of a page back from its data bytes (the reverse of the
// packing); sets each node's text. Returns 0, or 1 when the data is too short
// for an element (the remaining elements keep empty text).
int readPageValues(std::vector<DataNode>& nodes, const uint8_t* data, size_t length);

// A page found by the MANUFACTURING page walk.
struct BinaryPage {
    size_t offset; // start of the page header in the image
    uint16_t id;
    uint16_t length; // page length field
    bool checksumOk;
    bool typeOk;         // bit 0 of the type byte
    const uint8_t* data; // length - 4 bytes
    size_t dataLength;
};
// Walks the pages of a MANUFACTURING region image from offset 8. Stops at a
// length of 0 or 0xFFFF or at the end of the image; a page that runs past the
// end of the image ends the walk too.
std::vector<BinaryPage> walkMfgPages(const uint8_t* image, size_t length);

} // namespace xt
