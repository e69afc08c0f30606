/*
 * Converts between the text of XML image elements and their bytes, and assembles those bytes into
 * manufacturing and SBR images. makeNode builds a DataNode from a schema element's attributes.
 * cxbiSetNodeData turns the node's text into little-endian bytes, and processNode first packs any
 * child elements into their parent's bytes. cxbProcessPageData runs this over a page and sets its
 * length and checksum, then buildMfgImage or buildSbrImage lays the pages out, so pages must be
 * processed before they are built. In the other direction, walkMfgPages splits a manufacturing
 * image into BinaryPage views and readPageValues turns bytes back into element text.
 */
#include "xmltools/page_model.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "cli/output.h"
#include "cli/util.h"
#include "switch/image/sbr_image.h"

namespace xt {

namespace {

// Accepted hex digits in either case. allOf checks text against this set, and hexValue depends on
// that check, since it maps every non-decimal character through toupper.
const char kHexDigits[] = "0123456789ABCDEFabcdef";

// Drops leading and trailing whitespace. Empty or all-space input gives an empty string because b
// meets e.
std::string trimmed(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
        --e;
    }
    return s.substr(b, e - b);
}

// The explicit zero check is needed because strchr also finds the set's terminator, so an embedded
// NUL would otherwise pass. An empty string passes, so callers that need content check for
// emptiness separately.
bool allOf(const std::string& s, const char* set) {
    for (char c : s) {
        if (c == 0 || std::strchr(set, c) == nullptr) {
            return false;
        }
    }
    return true;
}

bool isDigits(const std::string& s) {
    return !s.empty() && allOf(s, "0123456789");
}

// Folds hex digits into a value four bits at a time, e.g. "1A" gives 26. Only the last eight
// digits survive in 32 bits, so callers cap the digit count first.
uint32_t hexValue(const std::string& digits) {
    uint32_t v = 0;
    for (char c : digits) {
        v = v << 4 |
            static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                              : (std::toupper(c) - 'A' + 10));
    }
    return v;
}

// Decimal text of a FORMAT dec element rewritten as hexadecimal digits.
int decimalToHex(const std::string& text, const DataNode& node, const std::string& page, std::string* hex) {
    // Only plain decimal digits are accepted: signs, inner spaces or an empty string fail here.
    if (!isDigits(text)) {
        cliError("Invalid content for element '%s' in page '%s'", node.name.c_str(), page.c_str());
        return 1;
    }
    // Leading zeros are stripped so the length check counts only significant digits. An all-zero
    // text becomes "0".
    size_t first = text.find_first_not_of('0');
    std::string significant = first == std::string::npos ? "0" : text.substr(first);
    // The length check keeps strtoull from overflowing before the range check. Eleven or more
    // significant digits already exceed 4294967295, and ten-digit values are compared numerically,
    // so 4294967296 is rejected.
    if (significant.size() > 10 || std::strtoull(significant.c_str(), nullptr, 10) > 0xFFFFFFFFull) {
        cliError("Maximum value supported for Decimal format is 4294967295 (i.e. 0XFFFFFFFF).");
        cliError("Invalid content for element '%s' in page '%s'", node.name.c_str(), page.c_str());
        return 1;
    }
    char buf[16];
    // The value goes back as uppercase hex without leading zeros, e.g. "255" becomes "FF", so the
    // hex path that follows handles both formats alike.
    std::snprintf(buf, sizeof buf, "%llX", std::strtoull(significant.c_str(), nullptr, 10));
    *hex = buf;
    return 0;
}

// Fills node.data with count units of width bytes each, every unit stored little-endian.
int setNumber(DataNode& node, const std::string& textIn, const std::string& page) {
    std::string text = textIn;
    // FORMAT dec applies to numbers (BYTE, WORD, DWORD, ByteArray), not to ByteString.
    if (node.decimal && node.kind == TextKind::Number && decimalToHex(textIn, node, page, &text) != 0) {
        return 1;
    }
    // Empty text passes here and ends up as all zeros after padding.
    if (!allOf(text, kHexDigits)) {
        cliError("Invalid content \"%s\" in page \"%s\".", text.c_str(), page.c_str());
        return 1;
    }
    // need is the number of hex digits the element holds: 8 for a DWORD of count 1, or 2 per entry
    // of a ByteArray.
    const size_t unitDigits = 2 * static_cast<size_t>(node.width);
    const size_t need = unitDigits * node.count;
    // Longer text is accepted only when the surplus digits at the front are zeros: for a BYTE,
    // "00FF" trims to "FF" but "01FF" fails. The found-size message rounds an odd digit count up
    // to whole bytes.
    if (text.size() > need) {
        size_t excess = text.size() - need;
        if (text.find_first_not_of('0') < excess) {
            cliError("Invalid content for element \"%s\" in page \"%s\".", node.name.c_str(), page.c_str());
            cliError("Expected maximum %d BYTES, %zu BYTES found.", static_cast<int>(need / 2),
                     (text.size() + 1) / 2);
            return 1;
        }
        text.erase(0, excess);
    }
    // Short text is zero-padded on the left so it keeps its magnitude, e.g. "F" in a WORD becomes
    // "000F".
    text.insert(0, need - text.size(), '0');
    node.data.assign(static_cast<size_t>(node.width) * node.count, 0);
    for (uint32_t i = 0; i < node.count; ++i) {
        // Numbers read the text as one big-endian value, so unit 0 takes the rightmost digits and
        // the whole array ends up little-endian. ByteString keeps text order, so unit 0 takes the
        // leftmost pair. With text "1234" and count 2, a ByteArray gets bytes 34 12 and a
        // ByteString gets 12 34.
        size_t start = node.kind == TextKind::ByteString ? i * unitDigits : need - (i + 1) * unitDigits;
        uint32_t v = hexValue(text.substr(start, unitDigits));
        for (uint32_t b = 0; b < node.width; ++b) {
            node.data[i * node.width + b] = static_cast<uint8_t>(v >> (8 * b));
        }
    }
    return 0;
}

// Parses a BIT element's value. Here count is the field's width in bits, not a number of units.
int setBit(DataNode& node, const std::string& textIn, const std::string& page) {
    const uint32_t bits = node.count;
    if (bits < 1 || bits > 32) {
        cliError("Invalid content for element \"%s\" in page \"%s\".", node.name.c_str(), page.c_str());
        cliError("BIT length %u of element \"%s\" is outside 1 to 32.", bits, node.name.c_str());
        return 1;
    }
    std::string text = textIn;
    if (node.decimal && decimalToHex(textIn, node, page, &text) != 0) {
        return 1;
    }
    if (!allOf(text, kHexDigits)) {
        cliError("Invalid content \"%s\" in page \"%s\".", text.c_str(), page.c_str());
        return 1;
    }
    // One hex digit per four bits, rounded up, so 5 bits allow 2 digits. Leading zero digits
    // beyond that are trimmed as in setNumber.
    const size_t maxDigits = (bits + 3) / 4;
    if (text.size() > maxDigits) {
        size_t excess = text.size() - maxDigits;
        if (text.find_first_not_of('0') < excess) {
            cliError("Invalid content for element \"%s\" in page \"%s\".", node.name.c_str(), page.c_str());
            if (bits == 1) {
                cliError("Expected maximum 1 BIT, %d BITS found.", static_cast<int>(text.size() * 4));
            } else {
                cliError("Expected maximum %d BITS, %d BITS found.", static_cast<int>(bits),
                         static_cast<int>(text.size() * 4));
            }
            return 1;
        }
        text.erase(0, excess);
    }
    // The digit limit alone is too loose when bits is not a multiple of four (5 bits allow "3F"),
    // so the value is also checked against 2^bits - 1. 64-bit arithmetic keeps the shift defined
    // at 32 bits, and empty text counts as 0.
    uint64_t v = text.empty() ? 0 : hexValue(text);
    if (v > ((1ull << bits) - 1)) {
        cliError("parseXMLFile: Invalid BIT Value %s", textIn.c_str());
        return 1;
    }
    // The value always takes four bytes whatever its bit width, and packChildren reads them back
    // with getLe.
    node.data.assign(4, 0);
    for (int b = 0; b < 4; ++b) {
        node.data[b] = static_cast<uint8_t>(v >> (8 * b));
    }
    return 0;
}

int setIp(DataNode& node, const std::string& text, const std::string& page) {
    node.data.clear();
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        size_t dot = text.find('.', pos);
        std::string p = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        bool last = part == 3;
        if (!isDigits(p) || p.size() > 3 || std::atoi(p.c_str()) > 255 ||
            (last != (dot == std::string::npos))) {
            cliError("Invalid content for element \"%s\" in page \"%s\".", node.name.c_str(), page.c_str());
            return 1;
        }
        node.data.push_back(static_cast<uint8_t>(std::atoi(p.c_str())));
        // After the last part dot is npos and pos wraps to 0, but the loop ends there.
        pos = dot + 1;
    }
    // An IPAddress element declared with any LENGTH other than 4 is rejected, even when its text
    // parses.
    if (node.count != 4) {
        cliError("Invalid content for element \"%s\" in page \"%s\".", node.name.c_str(), page.c_str());
        return 1;
    }
    return 0;
}

// Appends a code point as UTF-8.
void appendUtf8(std::string& out, uint32_t cp) {
    // Uses one to four bytes depending on the range. utf16ToText passes only values up to
    // U+10FFFF, with surrogates already replaced.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Appends the low bytes of value, least significant first. Callers pass 2 or 4.
void putLe(std::vector<uint8_t>& v, uint32_t value, int bytes) {
    for (int b = 0; b < bytes; ++b) {
        v.push_back(static_cast<uint8_t>(value >> (8 * b)));
    }
}

// Reads little-endian, but never more than four bytes, so p must cover the smaller of bytes and 4.
uint32_t getLe(const uint8_t* p, uint32_t bytes) {
    uint32_t v = 0;
    for (uint32_t b = 0; b < bytes && b < 4; ++b) {
        v |= static_cast<uint32_t>(p[b]) << (8 * b);
    }
    return v;
}

// Bit fields may sit only inside single BYTE, WORD or DWORD numbers, never in a ByteArray or
// ByteString.
bool isBitParentKind(const DataNode& n) {
    return n.kind == TextKind::Number && (n.tag == "BYTE" || n.tag == "WORD" || n.tag == "DWORD");
}

int processNode(DataNode& node, const std::string& page);

// Packs the children of a parent into its bytes; positions are tracked in bits.
int packChildren(DataNode& parent, const std::string& page) {
    if (parent.kind != TextKind::Number && parent.kind != TextKind::ByteString) {
        cliError("Invalid element \"%s\" in page \"%s\"", parent.name.c_str(), page.c_str());
        return 1;
    }
    // The parent's bytes start at zero, so gaps between children stay zero and bit children can be
    // ORed in.
    const uint64_t parentBytes = static_cast<uint64_t>(parent.width) * parent.count;
    parent.data.assign(parentBytes, 0);
    // p is the next free bit position. Children without OFFSET follow on from the previous child.
    uint64_t p = 0;
    for (DataNode& child : parent.children) {
        // Each child builds its own bytes first, recursively, before they are placed in the
        // parent.
        if (processNode(child, page) != 0) {
            return 1;
        }
        if (child.kind == TextKind::Bit) {
            // A bit child's OFFSET counts bits, and an OFFSET of 0 is treated as no OFFSET.
            uint64_t o = child.offset != 0 ? child.offset : p;
            // Offsets may skip forward but may never overlap an earlier child.
            if (o < p) {
                cliError("Offset validation failed for element \"%s\" in parent element \"%s\".",
                         child.name.c_str(), parent.name.c_str());
                return 1;
            }
            // E.g. in a BYTE parent, a 3-bit field at offset 6 would reach bit 9, past the 8 bits
            // available, so it fails.
            if (!isBitParentKind(parent) || o + child.count > 8 * parentBytes) {
                cliError("BIT: Offset Validation Failed in %s", parent.name.c_str());
                return 1;
            }
            uint32_t v = getLe(child.data.data(), 4);
            // Bit positions count from the lowest bit of byte 0, so offset 10 lands in byte 1, bit
            // 2. Only set bits are written.
            for (uint32_t b = 0; b < child.count; ++b) {
                if ((v >> b) & 1u) {
                    uint64_t bit = o + b;
                    parent.data[bit / 8] = static_cast<uint8_t>(parent.data[bit / 8] | (1u << (bit % 8)));
                }
            }
            p = o + child.count;
        } else {
            // Other children use a byte OFFSET. Without one they start at the next whole byte
            // after the last bit used, so after a 3-bit field (p = 3) the child starts at byte 1.
            uint64_t o = child.offset != 0 ? child.offset : (p + 7) / 8;
            if (o * 8 < p) {
                cliError("Offset validation failed for element \"%s\" in parent element \"%s\".",
                         child.name.c_str(), parent.name.c_str());
                return 1;
            }
            uint64_t size = child.data.size();
            if (o + size > parentBytes) {
                cliError("Offset Validation Failed in %s; ", parent.name.c_str());
                return 1;
            }
            std::memcpy(parent.data.data() + o, child.data.data(), size);
            // p moves to the first bit after the copied bytes.
            p = (o + size) * 8;
        }
    }
    return 0;
}

// Leaf elements take their own text; parents ignore theirs and are built from their children.
int processNode(DataNode& node, const std::string& page) {
    if (node.hasChildren()) {
        return packChildren(node, page);
    }
    return cxbiSetNodeData(node, node.text, page);
}

} // namespace

// Decodes strict UTF-8 into UTF-16 code units and returns false on the first malformed sequence,
// so no replacement characters are made. On failure, units holds whatever was decoded before the
// error.
bool utf8ToUtf16(const std::string& text, std::vector<uint16_t>* units) {
    units->clear();
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t b = static_cast<uint8_t>(text[i]);
        size_t len;
        uint32_t cp;
        uint32_t min;
        if (b < 0x80) {
            // min is the smallest value each sequence length may encode, used by the overlong
            // check.
            len = 1, cp = b, min = 0;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1Fu, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0Fu, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07u, min = 0x10000;
        } else {
            return false; // a continuation byte or 0xF8..0xFF where a character starts
        }
        if (n - i < len) {
            return false; // cut short
        }
        for (size_t k = 1; k < len; ++k) {
            const uint8_t c = static_cast<uint8_t>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (c & 0x3Fu);
        }
        // Overlong forms, UTF-16 surrogates and values above U+10FFFF are not UTF-8.
        if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        // Values above the BMP become a surrogate pair, e.g. U+1F600 gives 0xD83D 0xDE00.
        if (cp >= 0x10000) {
            units->push_back(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            units->push_back(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            units->push_back(static_cast<uint16_t>(cp));
        }
        i += len;
    }
    return true;
}

// Reads units little-endian UTF-16 code units and returns UTF-8. It sets *unpaired when a lone
// surrogate was met and replaced by U+FFFD.
std::string utf16ToText(const uint8_t* p, size_t units, bool* unpaired) {
    std::string out;
    *unpaired = false;
    for (size_t i = 0; i < units; ++i) {
        const uint32_t u = static_cast<uint32_t>(p[2 * i] | p[2 * i + 1] << 8);
        uint32_t cp = u;
        // A high surrogate combines with the next unit only when that unit is a low surrogate;
        // otherwise each unit is taken on its own. The i + 1 check keeps the lookahead within
        // units.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const uint32_t lo = static_cast<uint32_t>(p[2 * i + 2] | p[2 * i + 3] << 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            *unpaired = true;
            cp = 0xFFFD;
        }
        // This covers tab, newline and carriage return too, which all come out as '?'.
        if (cp < 0x20 || cp == 0x7F || cp == 0xFFFE || cp == 0xFFFF) {
            out.push_back('?'); // not written as text in an XML document
        } else {
            appendUtf8(out, cp);
        }
    }
    return out;
}

// UNICHARV has a variable size: the bytes actually written, including the terminating zero unit.
// Every other kind takes width times count bytes, which is 0 for BIT (width 0).
uint32_t DataNode::byteSize() const {
    if (width == kUnicharWidth) {
        return static_cast<uint32_t>(data.size());
    }
    return width * count;
}

// Maps an element tag to its text kind and unit width in bytes. Unknown tags return false and
// leave the outputs untouched. BIT has width 0 because its size is counted in bits.
bool kindForTag(const std::string& tag, TextKind* kind, uint32_t* width) {
    static const std::map<std::string, std::pair<TextKind, uint32_t>> kTags = {
        {"BYTE", {TextKind::Number, 1}},
        {"WORD", {TextKind::Number, 2}},
        {"DWORD", {TextKind::Number, 4}},
        {"ByteArray", {TextKind::Number, 1}},
        {"ByteString", {TextKind::ByteString, 1}},
        {"IPAddress", {TextKind::IpAddress, 1}},
        {"CHAR", {TextKind::BlankPad, 1}},
        {"CHAR_NULL_PAD", {TextKind::NulPad, 1}},
        {"UNICHARV", {TextKind::Unichar, kUnicharWidth}},
        {"BIT", {TextKind::Bit, 0}},
    };
    auto it = kTags.find(tag);
    if (it == kTags.end()) {
        return false;
    }
    *kind = it->second.first;
    *width = it->second.second;
    return true;
}

// Maps a schema type name to the element tag used for it. STRING_ followed by digits becomes a
// NUL-padded string; any other type gives an empty string.
std::string tagForSchemaType(const std::string& type) {
    static const std::map<std::string, std::string> kTypes = {
        {"U8", "BYTE"},
        {"BYTE", "BYTE"},
        {"U16", "WORD"},
        {"WORD", "WORD"},
        {"U32", "DWORD"},
        {"DWORD", "DWORD"},
        {"U64", "ByteArray"},
        {"ByteArray", "ByteArray"},
        {"ByteString", "ByteString"},
        {"IPAddress", "IPAddress"},
        {"CHAR", "CHAR"},
        {"CHAR_NULL_PAD", "CHAR_NULL_PAD"},
        {"UNICHARV", "UNICHARV"},
        {"BIT", "BIT"},
    };
    auto it = kTypes.find(type);
    if (it != kTypes.end()) {
        return it->second;
    }
    // STRING_48 maps here even without its own entry, but a bare "STRING_" does not, because
    // isDigits rejects empty text.
    if (type.rfind("STRING_", 0) == 0 && isDigits(type.substr(7))) {
        return "CHAR_NULL_PAD";
    }
    return "";
}

// Default LENGTH for a schema type, or 0 for types not listed. U64 means eight one-byte ByteArray
// units, and STRING_ sizes without an entry also give 0.
uint32_t defaultLengthForType(const std::string& type) {
    static const std::map<std::string, uint32_t> kLengths = {
        {"U8", 1},
        {"BYTE", 1},
        {"U16", 1},
        {"WORD", 1},
        {"U32", 1},
        {"DWORD", 1},
        {"CHAR", 1},
        {"CHAR_NULL_PAD", 1},
        {"UNICHARV", 1},
        {"IPAddress", 4},
        {"U64", 8},
        {"STRING_4", 4},
        {"STRING_20", 20},
        {"STRING_32", 32},
        {"STRING_64", 64},
        {"STRING_128", 128},
        {"STRING_256", 256},
        // Our own element-kind types: one unit unless the schema says otherwise.
        {"ByteArray", 1},
        {"ByteString", 1},
        {"BIT", 1},
    };
    auto it = kLengths.find(type);
    return it == kLengths.end() ? 0 : it->second;
}

// Builds a leaf's description from schema attribute text. The tag selects kind and width, LENGTH
// and OFFSET are optional decimals, and FORMAT dec and QUERY true are each recognized in three
// spellings.
int makeNode(const std::string& tag, const std::string& name, const std::string& lengthText,
             const std::string& offsetText, const std::string& format, const std::string& query,
             const std::string& pageName, DataNode* node) {
    node->name = name;
    node->tag = tag;
    if (!kindForTag(tag, &node->kind, &node->width)) {
        cliError("Invalid element \"%s\" in page \"%s\"", name.c_str(), pageName.c_str());
        return 1;
    }
    // Blank attributes take the fallback. The nine-digit cap keeps strtoul well inside 32 bits.
    auto number = [&](const std::string& text, uint32_t fallback, uint32_t* out) {
        std::string t = trimmed(text);
        if (t.empty()) {
            *out = fallback;
            return true;
        }
        if (!isDigits(t) || t.size() > 9) {
            return false;
        }
        *out = static_cast<uint32_t>(std::strtoul(t.c_str(), nullptr, 10));
        return true;
    };
    // An IPAddress defaults to four parts; every other kind defaults to one unit.
    uint32_t fallbackLength = node->kind == TextKind::IpAddress ? 4 : 1;
    if (!number(lengthText, fallbackLength, &node->count) || !number(offsetText, 0, &node->offset) ||
        (node->count == 0 && node->kind != TextKind::Unichar)) {
        cliError("Invalid element \"%s\" in page \"%s\"", name.c_str(), pageName.c_str());
        return 1;
    }
    // Keep one element within what a page can hold; a huge LENGTH is a broken schema.
    if (static_cast<uint64_t>(node->count) *
            (node->width == kUnicharWidth ? 2 : std::max<uint32_t>(node->width, 1)) >
        0x10000) {
        // Reached when count times the bytes per unit exceeds 65536, with UNICHARV counted at two
        // bytes and BIT at one. E.g. a DWORD with LENGTH 16385 is 65540 bytes and fails.
        cliError("Invalid element \"%s\" in page \"%s\"", name.c_str(), pageName.c_str());
        return 1;
    }
    node->decimal = format == "dec" || format == "Dec" || format == "DEC";
    node->query = query == "TRUE" || query == "true" || query == "True";
    return 0;
}

// Turns element text into node.data according to its kind, returning 1 after reporting any error.
// String kinds keep their whitespace because spaces are content; all other kinds are trimmed
// first.
int cxbiSetNodeData(DataNode& node, const std::string& textIn, const std::string& pageName) {
    std::string text =
        node.kind == TextKind::BlankPad || node.kind == TextKind::NulPad || node.kind == TextKind::Unichar
            ? textIn
            : trimmed(textIn);
    switch (node.kind) {
    case TextKind::Number:
    case TextKind::ByteString:
        return setNumber(node, text, pageName);
    case TextKind::Bit:
        return setBit(node, text, pageName);
    case TextKind::IpAddress:
        return setIp(node, text, pageName);
    case TextKind::BlankPad:
    case TextKind::NulPad:
        // Text longer than LENGTH fails. Shorter text is padded with spaces for CHAR or zeros for
        // CHAR_NULL_PAD, so "ab" in a CHAR of 4 gives 'a' 'b' ' ' ' '. NUL-padded text of exactly
        // LENGTH gets no terminator.
        if (text.size() > node.count) {
            cliError("Invalid content for element \"%s\" in page \"%s\".", node.name.c_str(),
                     pageName.c_str());
            return 1;
        }
        node.data.assign(node.count, node.kind == TextKind::BlankPad ? ' ' : 0);
        std::memcpy(node.data.data(), text.data(), text.size());
        return 0;
    case TextKind::Unichar: {
        std::vector<uint16_t> units;
        if (!utf8ToUtf16(text, &units)) {
            cliError("Invalid content for element \"%s\" in page \"%s\".", node.name.c_str(),
                     pageName.c_str());
            cliError("The text of element \"%s\" is not valid UTF-8.", node.name.c_str());
            return 1;
        }
        // The limit counts UTF-16 units without the terminator, so a character outside the BMP
        // uses two of LENGTH.
        if (units.size() > node.count) {
            cliError("Invalid content for element \"%s\" in page \"%s\".", node.name.c_str(),
                     pageName.c_str());
            return 1;
        }
        node.data.clear();
        node.data.reserve(2 * units.size() + 2);
        for (uint16_t u : units) {
            node.data.push_back(static_cast<uint8_t>(u));
            node.data.push_back(static_cast<uint8_t>(u >> 8));
        }
        // A zero unit always ends the text; readNode relies on it to find the element's size when
        // reading back.
        node.data.push_back(0);
        node.data.push_back(0);
        return 0;
    }
    }
    // Reached only for a kind value outside the listed enumerators.
    return 1;
}

// Packs a date and time into one word: years since 2000 in bits 0-7, month in 8-11, day in 12-16,
// hour in 17-21 and minute in 22-27. Each field is masked so an out-of-range part cannot spill
// into its neighbours.
uint32_t timestampWord(int year, int month, int day, int hour, int minute) {
    return (static_cast<uint32_t>(year - 2000) & 0xFF) | (static_cast<uint32_t>(month) & 0xF) << 8 |
           (static_cast<uint32_t>(day) & 0x1F) << 12 | (static_cast<uint32_t>(hour) & 0x1F) << 17 |
           (static_cast<uint32_t>(minute) & 0x3F) << 22;
}

// Uses the current local time unless SOURCE_DATE_EPOCH holds up to twelve decimal digits. In that
// case that many seconds since the epoch are used, so repeated builds can produce identical
// stamps.
uint32_t currentTimestampWord() {
    time_t now = std::time(nullptr);
    const char* fixed = std::getenv("SOURCE_DATE_EPOCH");
    if (fixed != nullptr && isDigits(fixed) && std::strlen(fixed) <= 12) {
        now = static_cast<time_t>(std::strtoll(fixed, nullptr, 10));
    }
    struct tm t {};
    localtime_r(&now, &t);
    return timestampWord(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
}

// Sums every node byte plus the low and high bytes of the page length and id, modulo 256. Pad
// bytes are zero, so this matches what walkMfgPages recomputes over the length, id and data
// fields. A node of width 0 fails here.
int calculatePageChecksum(PageRecord& page) {
    uint8_t sum = 0;
    for (const DataNode& n : page.nodes) {
        if (n.width == 0) {
            cliError("Invalid element \"%s\" in page \"%s\"", n.name.c_str(), page.name.c_str());
            return 1;
        }
        for (uint8_t b : n.data) {
            sum = static_cast<uint8_t>(sum + b);
        }
    }
    sum = static_cast<uint8_t>(sum + (page.length & 0xFF) + ((page.length >> 8) & 0xFF) + (page.id & 0xFF) +
                               (page.id >> 8));
    page.checksum = sum;
    cliDebug("Page '%s' Checksum = %d", page.name.c_str(), sum);
    return 0;
}

// Processes every top-level element and sets the page length. For manufacturing pages the length
// counts the 4 bytes of length and id fields plus the data, rounded up to a multiple of 4. For SBR
// pages it is the bare data.
int cxbProcessPageData(PageRecord& page, bool sbr) {
    uint64_t length = sbr ? 0 : 4;
    for (DataNode& n : page.nodes) {
        if (n.kind == TextKind::Bit) {
            cliError("Invalid element \"%s\" in page \"%s\"", n.name.c_str(), page.name.c_str());
            return 1;
        }
        if (processNode(n, page.name) != 0) {
            return 1;
        }
        // For these two page ids, a four-byte element named timestamp is overwritten with the
        // build time, whatever its text said.
        if ((page.id == 0xFF0F || page.id == 0xE007) && n.name == "timestamp" && n.data.size() == 4) {
            uint32_t ts = currentTimestampWord();
            for (int b = 0; b < 4; ++b) {
                n.data[b] = static_cast<uint8_t>(ts >> (8 * b));
            }
        }
        length += n.byteSize();
    }
    if (!sbr) {
        // E.g. 4 header bytes plus 9 data bytes make 13, so 3 pad bytes bring it to 16.
        uint32_t pad = static_cast<uint32_t>((4 - length % 4) % 4);
        cliDebug("numBytesToRoundOff = %d", static_cast<int>(pad));
        length += pad;
        // The limit follows from the 16-bit length field in the page header.
        if (length > 0xFFFF) {
            cliError("Page \"%s\" is %llu bytes long; a page holds at most 65535 bytes.", page.name.c_str(),
                     static_cast<unsigned long long>(length));
            return 1;
        }
    } else if (length > sbr::kMaxSize) {
        cliError("Page \"%s\" is %llu bytes long; it does not fit an SBR image.", page.name.c_str(),
                 static_cast<unsigned long long>(length));
        return 1;
    }
    page.length = static_cast<uint32_t>(length);
    // SBR pages carry no per-page checksum.
    return sbr ? 0 : calculatePageChecksum(page);
}

// Concatenates the node bytes. For manufacturing pages the result is sized to length minus the 4
// header bytes, which appends the zero padding counted by cxbProcessPageData.
std::vector<uint8_t> pageData(const PageRecord& page, bool sbr) {
    std::vector<uint8_t> out;
    for (const DataNode& n : page.nodes) {
        out.insert(out.end(), n.data.begin(), n.data.end());
    }
    if (!sbr && page.length >= 4) {
        out.resize(page.length - 4, 0);
    }
    return out;
}

// Writes an 8-byte region header. Each page then gets a header of a fixed byte, its checksum, two
// 0xFF bytes and its little-endian length and id, followed by its padded data.
int buildMfgImage(const std::vector<PageRecord>& pages, uint32_t regionType, const std::string& product,
                  std::vector<uint8_t>* image) {
    std::vector<uint8_t>& out = *image;
    out.clear();
    uint8_t rt = static_cast<uint8_t>(regionType);
    // A region type whose low byte is 0 or 0xFF is replaced by 0x10.
    if (rt == 0 || rt == 0xFF) {
        rt = 0x10;
    }
    out = {0xF9, 0x04, rt, 0x08, 0xFF, 0xFF, 0x00, 0x01};
    for (const PageRecord& p : pages) {
        out.push_back(0xF9);
        out.push_back(p.checksum);
        out.push_back(0xFF);
        out.push_back(0xFF);
        putLe(out, p.length, 2);
        putLe(out, p.id, 2);
        std::vector<uint8_t> d = pageData(p, false);
        out.insert(out.end(), d.begin(), d.end());
    }
    // For products other than the one tested here, header bytes 6 and 7 take the total image size;
    // the tested product keeps the value written above.
    if (product != "Orrin") {
        if (out.size() > 0xFFFF) {
            cliError("The MANUFACTURING image of %zu bytes does not fit the 16-bit region size field.",
                     out.size());
            return 1;
        }
        out[6] = static_cast<uint8_t>(out.size());
        out[7] = static_cast<uint8_t>(out.size() >> 8);
    }
    return 0;
}

namespace {
// Size written into an unused index-table entry that precedes used ones.
constexpr uint32_t kUnusedEntrySize = 4;

// Index of the last true entry, or -1 when no entry is used.
int lastUsedEntry(const std::vector<bool>& used) {
    int last = -1;
    for (size_t i = 0; i < used.size(); ++i) {
        if (used[i]) {
            last = static_cast<int>(i);
        }
    }
    return last;
}
} // namespace

// Lays out an SBR image: a fixed area up to the settings start holding the signature, index table
// and SoC settings. Each page's data follows in index-table order, recorded as an offset and size
// entry, and a four-byte checksum word ends the image. The first generation always takes its own
// fixed signature instead of the one passed in.
int buildSbrImage(const std::vector<PageRecord>& pages, const std::string& product, uint32_t signature,
                  std::vector<uint8_t>* image) {
    sbr::Generation g;
    if (product == "Orrin") {
        g = sbr::Generation::Orrin;
        signature = sbr::kOrrinSignature;
    } else if (product == "Orrin2") {
        g = sbr::Generation::Orrin2;
    } else {
        cliError("Unknown product name in the SBR file %s\n", product.c_str());
        return 1;
    }
    std::vector<uint8_t>& out = *image;
    out.assign(sbr::kSettingsStart, 0);
    sbr::putLe32(out.data(), signature);
    // running is the next section's offset relative to the settings start. The second generation
    // first reserves 4 bytes there, matching the resize below.
    uint32_t running = g == sbr::Generation::Orrin ? 0 : 4;
    std::vector<bool> used(sbr::entryCount(g), false);
    bool socSeen = false;
    if (g == sbr::Generation::Orrin2) {
        cliDebug("Incremented the reserved 4 byte for the offset.");
        out.resize(sbr::kSettingsStart + 4, 0);
    }
    // Sections follow each other in index-table order, whatever the document
    // order: the size rule of the second generation counts from entry 0's offset.
    std::vector<const PageRecord*> ordered;
    for (const PageRecord& p : pages) {
        ordered.push_back(&p);
    }
    std::stable_sort(ordered.begin(), ordered.end(), [g](const PageRecord* a, const PageRecord* b) {
        return sbr::entryForPage(g, a->name.c_str()) < sbr::entryForPage(g, b->name.c_str());
    });
    for (const PageRecord* pp : ordered) {
        const PageRecord& p = *pp;
        std::vector<uint8_t> d = pageData(p, true);
        if (p.name == "sbrSettingsSoC") {
            // The SoC page is copied into the fixed area after the header rather than added as a
            // section. It may appear once and must have exactly the generation's size.
            if (socSeen || d.size() != sbr::socSize(g)) {
                cliError("Size of the %s region must be %u Bytes but found %d", p.name.c_str(),
                         sbr::socSize(g), static_cast<int>(d.size()));
                return 1;
            }
            socSeen = true;
            std::memcpy(out.data() + sbr::headerSize(g), d.data(), d.size());
            continue;
        }
        // Every other page name must map to an index-table entry, each used at most once.
        int entry = sbr::entryForPage(g, p.name.c_str());
        if (entry < 0) {
            cliError("Unknown page name in the SBR file %s\n", p.name.c_str());
            return 1;
        }
        if (used[entry]) {
            cliError("Page %s is specified more than once in the SBR file.", p.name.c_str());
            return 1;
        }
        used[entry] = true;
        // A required size of 0 means any size is allowed.
        uint32_t required = sbr::requiredPageSize(p.name.c_str());
        if (required != 0 && d.size() != required) {
            cliError("Size of the %s region must be %u Bytes but found %d", p.name.c_str(), required,
                     static_cast<int>(d.size()));
            return 1;
        }
        if (d.empty()) {
            used[entry] = false; // an empty section has no entry
            continue;
        }
        // The 4 counts the checksum word that will follow, so the finished image stays within
        // kMaxSize.
        if (out.size() + d.size() + 4 > sbr::kMaxSize) {
            cliError("Region SBR size (%zu bytes) is more than the maximum size.", out.size() + d.size() + 4);
            return 1;
        }
        // Entry offsets are absolute within the image: the settings start plus running.
        sbr::writeEntry(out.data(), static_cast<uint32_t>(entry),
                        {sbr::kSettingsStart + running, static_cast<uint32_t>(d.size())});
        out.insert(out.end(), d.begin(), d.end());
        running += static_cast<uint32_t>(d.size());
    }
    // Sections in later entries without entry 0 are refused; a lone entry 0, or no sections at
    // all, passes.
    if (g == sbr::Generation::Orrin2 && lastUsedEntry(used) > 0 && !used[0]) {
        cliError("An Orrin2 SBR with settings sections needs a non-empty sbrPcieStnHwSettings page.");
        return 1;
    }
    // Dropping back to the settings start also removes the 4 bytes reserved earlier.
    if (g == sbr::Generation::Orrin2 && lastUsedEntry(used) < 0) {
        out.resize(sbr::kSettingsStart); // no sections: the checksum word follows the SoC area
    }
    // Entries left empty before the last used one are marked unused (offset 0,
    // nonzero size): an all-zero entry would end the table for every reader.
    int lastUsed = lastUsedEntry(used);
    // E.g. with entries 0 and 3 used, entries 1 and 2 become offset 0, size 4. Entries after the
    // last used one stay all zero and end the table.
    for (int i = 0; i < lastUsed; ++i) {
        sbr::IndexEntry e = sbr::readEntry(out.data(), static_cast<uint32_t>(i));
        if (e.offset == 0 && e.size == 0) {
            sbr::writeEntry(out.data(), static_cast<uint32_t>(i), {0, kUnusedEntrySize});
        }
    }
    // The final word holds kChecksumTarget minus cliSum8 of the whole image so far in its low
    // byte, with zeros above.
    const uint8_t sum = cliSum8(out.data(), static_cast<uint32_t>(out.size()));
    // The checksum word always follows the last section: the size rule of the
    // image counts it, so it must never overwrite section data.
    if (g == sbr::Generation::Orrin) {
        cliDebug("DWORD needs to be added for checksum.");
    }
    putLe(out, static_cast<uint8_t>(sbr::kChecksumTarget - sum), 4);
    return 0;
}

namespace {

// Copies bytes, replacing any byte outside printable ASCII with '?', so text read back from an
// image is plain ASCII.
std::string printable(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '?');
    }
    return s;
}

// Decimal elements of at most eight bytes print as one unsigned little-endian value. Other
// elements print as hex from the highest unit down, two digits per byte, which is the text form
// setNumber parses. A ByteArray of count 2 holding 34 12 prints "1234".
std::string formatNumber(const DataNode& n, const uint8_t* p) {
    char buf[24];
    const uint32_t size = n.width * n.count;
    if (n.decimal && size <= 8) {
        // Decimal elements come back in decimal (a value above 32 bits, which the
        // way to binary refuses, shows in full rather than being misread as hex).
        unsigned long long v = 0;
        for (uint32_t b = 0; b < size; ++b) {
            v |= static_cast<unsigned long long>(p[b]) << (8 * b);
        }
        std::snprintf(buf, sizeof buf, "%llu", v);
        return buf;
    }
    std::string s;
    for (uint32_t i = n.count; i-- > 0;) {
        std::snprintf(buf, sizeof buf, "%0*X", static_cast<int>(2 * n.width),
                      getLe(p + i * n.width, n.width));
        s += buf;
    }
    return s;
}

int readNode(DataNode& n, const uint8_t* p, size_t avail, size_t* used);

// Mirrors packChildren, walking the same bit and byte positions to set each child's text from the
// parent's bytes.
void readChildren(DataNode& parent) {
    const uint64_t parentBytes = parent.data.size();
    uint64_t pos = 0;
    for (DataNode& c : parent.children) {
        char buf[16];
        if (c.kind == TextKind::Bit) {
            uint64_t o = c.offset != 0 ? c.offset : pos;
            uint32_t v = 0;
            // Bits beyond the 32nd, or past the parent's end, are not read.
            for (uint32_t b = 0; b < c.count && b < 32 && o + b < 8 * parentBytes; ++b) {
                uint64_t bit = o + b;
                v |= static_cast<uint32_t>((parent.data[bit / 8] >> (bit % 8)) & 1u) << b;
            }
            // Decimal bit fields print in decimal, others in unpadded hex.
            std::snprintf(buf, sizeof buf, c.decimal ? "%u" : "%X", v);
            c.text = buf;
            pos = o + c.count;
        } else {
            uint64_t o = c.offset != 0 ? c.offset : (pos + 7) / 8;
            size_t used = 0;
            // A child starting past the parent's end keeps its previous text and counts as zero
            // bytes.
            if (o < parentBytes) {
                readNode(c, parent.data.data() + o, parentBytes - o, &used);
            }
            pos = (o + used) * 8;
        }
    }
}

// Sets n.data and n.text from at most avail bytes at p and stores in *used how many it took.
// Returns 1 when they do not fit or the node is a BIT, which appears only inside a parent.
int readNode(DataNode& n, const uint8_t* p, size_t avail, size_t* used) {
    size_t size;
    if (n.kind == TextKind::Unichar) {
        // A UNICHARV's size is found by scanning two bytes at a time for a zero unit, and includes
        // that unit. If no zero unit lies within avail, it fails.
        size = 0;
        while (size + 2 <= avail && (p[size] != 0 || p[size + 1] != 0)) {
            size += 2;
        }
        if (size + 2 > avail) {
            return 1;
        }
        size += 2;
    } else {
        size = static_cast<size_t>(n.width) * n.count;
        if (n.kind == TextKind::Bit || size > avail) {
            return 1;
        }
    }
    n.data.assign(p, p + size);
    *used = size;
    char buf[32];
    switch (n.kind) {
    case TextKind::Number:
        // Parents show no text of their own; their children carry the values.
        if (n.hasChildren()) {
            readChildren(n);
            n.text.clear();
        } else {
            n.text = formatNumber(n, p);
        }
        break;
    case TextKind::ByteString:
        n.text.clear();
        // Every byte prints in order as two hex digits, matching the text order setNumber uses for
        // ByteString.
        for (size_t i = 0; i < size; ++i) {
            std::snprintf(buf, sizeof buf, "%02X", p[i]);
            n.text += buf;
        }
        if (n.hasChildren()) {
            readChildren(n);
            n.text.clear();
        }
        break;
    case TextKind::IpAddress:
        // Text is written only for four-byte addresses; otherwise it is left as it was.
        if (n.count == 4) {
            std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
            n.text = buf;
        }
        break;
    case TextKind::BlankPad: {
        // Trailing spaces of CHAR are padding and are dropped. NUL-padded text below ends at the
        // first zero byte.
        size_t e = size;
        while (e > 0 && p[e - 1] == ' ') {
            --e;
        }
        n.text = printable(p, e);
        break;
    }
    case TextKind::NulPad: {
        size_t e = 0;
        while (e < size && p[e] != 0) {
            ++e;
        }
        n.text = printable(p, e);
        break;
    }
    case TextKind::Unichar: {
        bool unpaired = false;
        // size includes the terminator, so one unit fewer is decoded.
        n.text = utf16ToText(p, size / 2 - 1, &unpaired);
        if (unpaired) {
            cliWarn("Element \"%s\" holds an unpaired UTF-16 surrogate; it is shown as U+FFFD.",
                    n.name.c_str());
        }
        break;
    }
    case TextKind::Bit:
        return 1;
    }
    return 0;
}

} // namespace

// Reads top-level elements one after another from data, each starting where the previous one
// ended. Fails on the first element that does not fit in what remains.
int readPageValues(std::vector<DataNode>& nodes, const uint8_t* data, size_t length) {
    size_t pos = 0;
    for (DataNode& n : nodes) {
        size_t used = 0;
        if (pos > length || readNode(n, data + pos, length - pos, &used) != 0) {
            return 1;
        }
        pos += used;
    }
    return 0;
}

// Splits a manufacturing image into page views after the 8-byte region header, reversing
// buildMfgImage's layout. A page's length counts its length and id fields, so the next page starts
// 4 + length bytes on (length 16 at offset 8 moves to 28). Walking stops at a length of 0, 0xFFFF
// or under 4, or one that runs past the image. The views point into image, which must outlive
// them.
std::vector<BinaryPage> walkMfgPages(const uint8_t* image, size_t length) {
    std::vector<BinaryPage> pages;
    size_t i = 8;
    while (image != nullptr && i + 8 <= length) {
        uint16_t len = static_cast<uint16_t>(image[i + 4] | image[i + 5] << 8);
        if (len == 0 || len == 0xFFFF || len < 4 || i + 4 + len > length) {
            break;
        }
        // The checksum is recomputed over the length, id and data fields and compared with the
        // stored byte. A mismatch, or a first byte with bit 0 clear, is recorded in the page
        // rather than ending the walk.
        const uint8_t sum = cliSum8(image + i + 4, len);
        BinaryPage p{};
        p.offset = i;
        p.length = len;
        p.id = static_cast<uint16_t>(image[i + 6] | image[i + 7] << 8);
        p.checksumOk = sum == image[i + 1];
        p.typeOk = (image[i] & 1u) != 0;
        p.data = image + i + 8;
        p.dataLength = len - 4u;
        pages.push_back(p);
        i += 4 + static_cast<size_t>(len);
    }
    return pages;
}

} // namespace xt
