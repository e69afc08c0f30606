// The renderer of device-supplied format strings.
#include "expander/trace/format.h"

#include <cstring>

namespace extrace {

namespace {

// Appends with the output bound.
class Bounded {
  public:
    // Counts only the bytes this object appends; text already in out does not use up cap. Every
    // append path clamps to left_, so out grows by at most cap bytes.
    Bounded(std::string* out, size_t cap) : out_(out), left_(cap) {}
    void put(char c) {
        if (left_ == 0)
            return;
        out_->push_back(c);
        --left_;
    }
    // Truncates instead of refusing. For example, with 3 bytes left and n of 5, three bytes are
    // appended and left_ becomes 0.
    void put(const char* s, size_t n) {
        if (n > left_)
            n = left_;
        out_->append(s, n);
        left_ -= n;
    }
    void fill(char c, size_t n) {
        if (n > left_)
            n = left_;
        out_->append(n, c);
        left_ -= n;
    }
    // Copied device text: unprintable bytes become '.'.
    void text(const char* s, size_t n) {
        // Stops as soon as the budget runs out, and each byte passes through shown. Line feed and
        // tab are therefore kept, while other control bytes become '.'.
        for (size_t i = 0; i < n && left_ != 0; ++i)
            put(shown(uint8_t(s[i])));
    }
    bool full() const { return left_ == 0; }

  private:
    std::string* out_;
    size_t left_;
};

// Flags and sizes of one conversion. A precision of -1 means none was given, and a width of 0
// means no padding.
struct Spec {
    bool minus = false, plus = false, space = false, alt = false, zero = false;
    unsigned width = 0;
    int precision = -1;
};

// Digits of v in base (8, 10, 16) into buf from the end; returns the count.
size_t digits(uint32_t v, unsigned base, bool upper, char* end) {
    // Writes backwards from end, and the do-while makes 0 yield the single digit "0". A uint32_t
    // needs at most 11 octal digits, which fits the 16-byte buffers of the callers. For example,
    // 255 in base 16 gives "ff" and returns 2.
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    size_t n = 0;
    do {
        *--end = set[v % base];
        v /= base;
        ++n;
    } while (v != 0);
    return n;
}

// Pads the body (prefix + zeros + digits, or any text) to the width.
void emitPadded(Bounded& b, const Spec& s, const char* prefix, size_t prefixLength, size_t zeros,
                const char* body, size_t bodyLength) {
    // The pad is the width minus everything printed, never negative. It goes left unless the minus
    // flag is set. For example, width 6 with prefix "-" and body "42" gives a total of 3 and a pad
    // of 3, so "   -42".
    size_t total = prefixLength + zeros + bodyLength;
    size_t pad = s.width > total ? s.width - total : 0;
    if (!s.minus)
        b.fill(' ', pad);
    b.put(prefix, prefixLength);
    b.fill('0', zeros);
    b.put(body, bodyLength);
    if (s.minus)
        b.fill(' ', pad);
}

// Every conversion takes the same 32-bit word. Only d and i read it as signed, and u, o, x and X
// print it unsigned.
void emitInteger(Bounded& b, Spec s, char conversion, uint32_t arg) {
    char buf[16];
    char* end = buf + sizeof buf;
    bool negative = false;
    uint32_t magnitude = arg;
    unsigned base = 10;
    if (conversion == 'd' || conversion == 'i') {
        int32_t v = int32_t(arg);
        negative = v < 0;
        // Negating in unsigned arithmetic yields the magnitude without signed overflow, even for
        // 0x80000000. For example, arg 0xFFFFFFFE reads as -2 and gives magnitude 2.
        magnitude = negative ? 0u - arg : arg;
    } else if (conversion == 'o') {
        base = 8;
    } else if (conversion == 'x' || conversion == 'X') {
        base = 16;
    }
    size_t n = digits(magnitude, base, conversion == 'X', end);
    const char* body = end - n;
    // A precision of 0 prints no digits for 0.
    if (s.precision == 0 && magnitude == 0)
        n = 0;
    char prefix[3];
    size_t prefixLength = 0;
    if (conversion == 'd' || conversion == 'i') {
        if (negative)
            prefix[prefixLength++] = '-';
        else if (s.plus)
            prefix[prefixLength++] = '+';
        else if (s.space)
            prefix[prefixLength++] = ' ';
    } else if (s.alt && (conversion == 'x' || conversion == 'X') && arg != 0) {
        // "0x" or "0X" is added only for a nonzero argument. The conversion letter itself supplies
        // the case.
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = conversion;
    }
    size_t zeros = 0;
    // A given precision decides the zeros and overrides the zero flag. Otherwise the zero flag,
    // unless combined with minus, fills the width between the prefix and the digits. For example,
    // %05d of -42 has used 3, so zeros is 2 and the output is "-0042".
    if (s.precision >= 0) {
        if (size_t(s.precision) > n)
            zeros = size_t(s.precision) - n;
    } else if (s.zero && !s.minus) {
        size_t used = prefixLength + n;
        if (s.width > used)
            zeros = s.width - used;
    }
    // The alternate octal form starts with a 0.
    if (conversion == 'o' && s.alt && zeros == 0 && (n == 0 || body[0] != '0'))
        zeros = 1;
    emitPadded(b, s, prefix, prefixLength, zeros, body, n);
}

} // namespace

// i walks the format. strnlen stops it at fmtLength or at the first zero byte, and the loop ends
// once the output budget is full.
void renderFormat(std::string* out, const char* fmt, size_t fmtLength, const uint32_t* args, unsigned count,
                  size_t cap) {
    const size_t length = strnlen(fmt, fmtLength);
    Bounded b(out, cap);
    unsigned next = 0;
    // Past the last argument the lambda yields 0 but still advances next, so each conversion
    // consumes exactly one slot.
    auto argument = [&]() -> uint32_t { return next < count ? args[next++] : (++next, 0u); };
    size_t i = 0;
    while (i < length && !b.full()) {
        // Plain text up to the next '%'.
        const void* pct = memchr(fmt + i, '%', length - i);
        size_t stop = pct != nullptr ? size_t(static_cast<const char*>(pct) - fmt) : length;
        b.text(fmt + i, stop - i);
        i = stop;
        if (i >= length)
            break;
        // start keeps the position of the '%', so literal can copy the whole unrecognised
        // specification from there.
        const size_t start = i++; // at '%'
        auto literal = [&](size_t upTo) {
            b.text(fmt + start, upTo - start);
            i = upTo;
        };
        if (i < length && fmt[i] == '%') {
            b.put('%');
            ++i;
            continue;
        }
        // The three exact forms %#x, %#X and %#o print a blank and the plain conversion.
        if (i + 1 < length && fmt[i] == '#' &&
            (fmt[i + 1] == 'x' || fmt[i + 1] == 'X' || fmt[i + 1] == 'o')) {
            // Only these exact three-byte forms take this path with default flags. "%#08x", for
            // example, has '0' after '#' and goes through the general parser instead.
            b.put(' ');
            emitInteger(b, Spec{}, fmt[i + 1], argument());
            i += 2;
            continue;
        }
        Spec s;
        for (; i < length; ++i) {
            char c = fmt[i];
            if (c == '-')
                s.minus = true;
            else if (c == '+')
                s.plus = true;
            else if (c == ' ')
                s.space = true;
            else if (c == '#')
                s.alt = true;
            else if (c == '0')
                s.zero = true;
            else
                break;
        }
        bool bad = false;
        // Reads every digit but accumulates only the first three, and more than two digits marks
        // the conversion bad. The value is clamped to kWidthCap, so "%99d" pads to 64, while
        // "%100d" is copied literally.
        auto number = [&](unsigned* value) {
            unsigned n = 0, v = 0;
            while (i < length && fmt[i] >= '0' && fmt[i] <= '9') {
                v = n < 3 ? v * 10 + unsigned(fmt[i] - '0') : v;
                ++n;
                ++i;
            }
            if (n > 2)
                bad = true;
            *value = v > kWidthCap ? kWidthCap : v;
        };
        number(&s.width);
        // A '.' with no digits after it sets the precision to 0.
        if (i < length && fmt[i] == '.') {
            ++i;
            unsigned p = 0;
            number(&p);
            s.precision = int(p);
        }
        while (i < length && (fmt[i] == 'h' || fmt[i] == 'l'))
            ++i;
        // A bad width or precision, or a format that ends inside the specification, is copied from
        // '%' through the current byte and consumes no argument. For example, "%123d" appears
        // unchanged.
        if (bad || i >= length) {
            literal(i < length ? i + 1 : length);
            continue;
        }
        const char conversion = fmt[i++];
        switch (conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            emitInteger(b, s, conversion, argument());
            break;
        case 'c': {
            // Only the low byte of the argument is used. Width and the minus flag apply, while
            // precision and zero padding do not.
            char c = shown(uint8_t(argument()));
            emitPadded(b, s, "", 0, 0, &c, 1);
            break;
        }
        case 's':
        case 'p': {
            // The argument is never dereferenced: it is only printed in hex, and only width and
            // minus carry over. At most 8 digits plus "0x" fit the 16-byte buffer.
            uint32_t v = argument();
            char buf[16];
            size_t n = 0;
            if (v == 0) {
                memcpy(buf, "(nil)", 5);
                n = 5;
            } else {
                char* end = buf + sizeof buf;
                n = digits(v, 16, false, end);
                memmove(buf + 2, end - n, n);
                buf[0] = '0';
                buf[1] = 'x';
                n += 2;
            }
            Spec plain;
            plain.width = s.width;
            plain.minus = s.minus;
            emitPadded(b, plain, "", 0, 0, buf, n);
            break;
        }
        // i is already past the conversion byte, so the copy includes it. No argument is consumed,
        // so later conversions take the arguments this one would have used.
        default:
            // `*`, `$`, n, floating-point and anything unknown.
            literal(i);
            break;
        }
    }
}

} // namespace extrace
