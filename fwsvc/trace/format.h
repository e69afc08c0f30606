// The renderer of device-supplied format strings. Firmware trace statements
// carry printf-like formats taken from the trace buffer itself; they are
// untrusted text, so they are never handed to printf. This renderer knows the
// conversions a firmware statement can use, takes every argument as one
// 32-bit word, and copies anything else literally.
//
// A format is compiled once into pieces (literal text already made
// printable, and conversions with their flags) and then rendered for each
// statement that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace extrace {

// Largest rendered text of one statement, and the longest format used (longer
// formats are cut to this many bytes).
constexpr size_t kStatementCap = 1024;
constexpr size_t kFormatCap = 1023;
// Largest field width and precision; more than two digits makes the
// conversion literal.
constexpr unsigned kWidthCap = 64;

// True for a device text byte shown as it is (printable, line feed, tab);
// any other byte is shown as '.'.
inline bool shownAsIs(uint8_t c) {
    return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t';
}
inline char shown(uint8_t c) {
    return shownAsIs(c) ? char(c) : '.';
}

// One piece of a compiled format.
struct FormatPiece {
    enum Kind : uint8_t { Literal, Conversion };
    Kind kind = Literal;
    char conversion = 0; // d i u o x X c p ('s' is compiled as 'p')
    uint8_t flags = 0;   // kMinus | kPlus | kSpace | kAlt | kZero | kBlank
    uint8_t width = 0;
    int8_t precision = -1;
    uint16_t offset = 0; // literal: its bytes in CompiledFormat::text
    uint16_t length = 0;
    static constexpr uint8_t kMinus = 1, kPlus = 2, kSpace = 4, kAlt = 8, kZero = 16;
    // The exact forms %#x, %#X and %#o: a blank, then the plain conversion.
    static constexpr uint8_t kBlank = 32;
};

struct CompiledFormat {
    std::string text; // literal bytes, unprintable ones already '.'
    std::vector<FormatPiece> pieces;
};

// Compiles fmt (at most kFormatCap of fmtLength bytes; a zero byte ends it):
//   d i u o x X c   one 32-bit argument (a missing argument is 0)
//   s p             the pointer form of the argument: "0x..." or "(nil)"
//   %%              a percent sign
//   flags - + space # 0; width and precision of up to two digits (at most 64);
//   length modifiers hh h l ll are ignored
//   %#x %#X %#o     exactly these: a blank, then the plain conversion
// Anything else (`*`, `$`, n, floating-point, other conversions, a width of
// three digits or more, a '%' at the end) is copied literally. Bytes that are
// not printable are shown as '.'. Without blankAlternate, %#x, %#X and %#o
// keep their usual alternate form (the library's text decode).
void compileFormat(const char* fmt, size_t fmtLength, CompiledFormat* out, bool blankAlternate = true);
// Renders a compiled format with args[0..count) into out[0..cap); returns the
// number of bytes written.
size_t renderCompiled(char* out, size_t cap, const CompiledFormat& format, const uint32_t* args,
                      unsigned count);

// Compile and render in one step.
size_t renderFormatInto(char* out, size_t cap, const char* fmt, size_t fmtLength, const uint32_t* args,
                        unsigned count);
// Appends the rendering to out, at most `cap` bytes.
void renderFormat(std::string* out, const char* fmt, size_t fmtLength, const uint32_t* args, unsigned count,
                  size_t cap = kStatementCap);

} // namespace extrace
