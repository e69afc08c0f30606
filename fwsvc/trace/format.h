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

struct CompiledFormat;

// One step of the unchecked renderer: a literal run (possibly empty), then a
// conversion, or the end. How a conversion is rendered is decided when the
// format is compiled, so that rendering a statement does not examine flags
// again: a conversion without a precision and with no flags but '-' and '0'
// is a body (what it prints) in a layout (how the width is filled), and
// anything else takes the general path of its piece.
struct FormatStep {
    enum Body : uint8_t { Unsigned, Signed, HexLower, HexUpper, Octal, Char, Pointer, kBodies };
    enum Layout : uint8_t {
        Plain, // no width
        Right, // blanks, then the body
        Left,  // the body, then blanks
        Zeros, // the sign, zeros, then the digits
        kLayouts
    };
    static constexpr uint8_t kEnd = 0;
    static constexpr uint8_t kBlankLower = 1; // %#x: a blank, then %x
    static constexpr uint8_t kBlankUpper = 2; // %#X: a blank, then %X
    static constexpr uint8_t kBlankOctal = 3; // %#o: a blank, then %o
    static constexpr uint8_t kGeneral = 4;
    static constexpr uint8_t kFirstField = 8;
    static constexpr uint8_t field(Body body, Layout layout) {
        return uint8_t(kFirstField + unsigned(body) * unsigned(kLayouts) + unsigned(layout));
    }
    uint8_t code = kEnd;
    // The function that renders the conversion (the code's; its argument is
    // args[arg]), nullptr at the end. A renderer of a form of its own may
    // stand here too (the decoder's time stamp, which takes two arguments).
    using Render = char* (*)(char* out, const uint32_t* args, const FormatStep& step,
                             const CompiledFormat& format);
    Render render = nullptr;
    // The argument the conversion takes, counted from 0; arguments past the
    // last one a statement can carry all read slot kArgSlots - 1 (always 0).
    uint8_t arg = 0;
    uint8_t width = 0;
    uint16_t piece = 0;  // the conversion's piece
    uint16_t offset = 0; // the literal run in CompiledFormat::text
    uint16_t length = 0;
};

// Argument slots of the unchecked renderer: a statement's (at most 4)
// arguments, then zeros; a conversion past them reads the last slot.
constexpr unsigned kArgSlots = 5;
// Bytes past a rendering that the unchecked renderer may overwrite (it moves
// short runs in fixed-size pieces), and that it may read past a literal.
constexpr size_t kRenderSlack = 64;

struct CompiledFormat {
    // Literal bytes, unprintable ones already '.', then kRenderSlack zero bytes.
    std::string text;
    std::vector<FormatPiece> pieces;
    // The same pieces as steps of the unchecked renderer, the last one End.
    std::vector<FormatStep> steps;
    // The longest text any arguments can render (unbounded).
    size_t bound = 0;
    // A line end was appended (appendLineEnd); bound counts it.
    bool lineEnd = false;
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
// A line end after everything else (outside the format's own text and cap).
void appendLineEnd(CompiledFormat* format);
// A format of literal text only: text (at most kFormatCap of length bytes; a
// zero byte ends it) as it is shown, unprintable bytes as '.'.
void literalFormat(const char* text, size_t length, CompiledFormat* out);
// Renders a compiled format with args[0..count) into out[0..cap); returns the
// number of bytes written.
size_t renderCompiled(char* out, size_t cap, const CompiledFormat& format, const uint32_t* args,
                      unsigned count);
// The same rendering without a bound, for the trace decoder's hot loop: out
// has room for format.bound + kRenderSlack bytes; args holds kArgSlots words,
// those past the statement's arguments 0. Returns the end of the text.
char* renderUnchecked(char* out, const CompiledFormat& format, const uint32_t* args);

// For the decoder's own fixed forms: "0x" and the upper-case hexadecimal
// digits of v without leading zeros, at o; returns the end of what it wrote
// and may overwrite up to 16 bytes past that end.
char* putHexUpper0x(char* o, uint32_t v);
// The characters "00" to "99", two for each value below 100.
extern const char kDigitPairs[201];

// Compile and render in one step.
size_t renderFormatInto(char* out, size_t cap, const char* fmt, size_t fmtLength, const uint32_t* args,
                        unsigned count);
// Appends the rendering to out, at most `cap` bytes.
void renderFormat(std::string* out, const char* fmt, size_t fmtLength, const uint32_t* args, unsigned count,
                  size_t cap = kStatementCap);

} // namespace extrace
