// The renderer of device-supplied format strings. Firmware trace statements
// carry printf-like formats taken from the trace buffer itself; they are
// untrusted text, so they are never handed to printf. This renderer knows the
// conversions a firmware statement can use, takes every argument as one
// 32-bit word, and copies anything else literally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// Appends the rendering of fmt (fmtLength bytes, a zero byte ends it early)
// with the arguments args[0..count) to out, at most `cap` bytes.
//   d i u o x X c   one 32-bit argument (a missing argument is 0)
//   s p             the pointer form of the argument: "0x..." or "(nil)"
//   %%              a percent sign
//   flags - + space # 0; width and precision of up to two digits (at most 64);
//   length modifiers hh h l ll are ignored
//   %#x %#X %#o     exactly these: a blank, then the plain conversion
// Anything else (`*`, `$`, n, floating-point, other conversions, a width of
// three digits or more, a '%' at the end) is copied literally. Bytes that are
// not printable are shown as '.'.
void renderFormat(std::string* out, const char* fmt, size_t fmtLength, const uint32_t* args, unsigned count,
                  size_t cap = kStatementCap);

} // namespace extrace
