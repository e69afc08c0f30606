// The renderer of device-supplied format strings.
#include "fwsvc/trace/format.h"

#include <cstring>

namespace extrace {

namespace {

using P = FormatPiece;

// Literal text is kept made printable, adjacent literals merged.
void addLiteral(CompiledFormat* f, const char* s, size_t n) {
    if (n == 0)
        return;
    const size_t at = f->text.size();
    f->text.resize(at + n);
    for (size_t i = 0; i < n; ++i)
        f->text[at + i] = shown(uint8_t(s[i]));
    if (!f->pieces.empty() && f->pieces.back().kind == P::Literal) {
        f->pieces.back().length = uint16_t(f->pieces.back().length + n);
        return;
    }
    P p;
    p.kind = P::Literal;
    p.offset = uint16_t(at);
    p.length = uint16_t(n);
    f->pieces.push_back(p);
}

// Writes into a caller's buffer with the output bound.
class Bounded {
  public:
    Bounded(char* out, size_t cap) : at_(out), end_(out + cap) {}
    void put(const char* s, size_t n) {
        n = clamp(n);
        copy(at_, s, n);
        at_ += n;
    }
    // A short run (the digits of a number) copied as one move.
    void putDigits(const char* s, size_t n) {
        n = clamp(n);
        memcpy(at_, s, n);
        at_ += n;
    }
    void put(char c) {
        if (at_ != end_)
            *at_++ = c;
    }
    void fill(char c, size_t n) {
        n = clamp(n);
        memset(at_, c, n);
        at_ += n;
    }
    size_t left() const { return size_t(end_ - at_); }
    char* at() const { return at_; }

  private:
    size_t clamp(size_t n) const { return n < left() ? n : left(); }
    // Most pieces are a few bytes long: copied with fixed-size moves (two
    // overlapping ones cover any length between the move and twice it).
    static void copy(char* d, const char* s, size_t n) {
        if (n >= 8 && n <= 16) {
            memcpy(d, s, 8);
            memcpy(d + n - 8, s + n - 8, 8);
        } else if (n >= 4 && n < 8) {
            memcpy(d, s, 4);
            memcpy(d + n - 4, s + n - 4, 4);
        } else if (n < 4) {
            for (size_t i = 0; i < n; ++i)
                d[i] = s[i];
        } else {
            memcpy(d, s, n);
        }
    }
    char* at_;
    char* end_;
};

// Digits of v into the bytes before end; returns their count.
size_t decimalDigits(uint32_t v, char* end) {
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char* p = end;
    while (v >= 100) {
        const uint32_t r = v % 100;
        v /= 100;
        p -= 2;
        memcpy(p, kPairs + 2 * r, 2);
    }
    if (v >= 10) {
        p -= 2;
        memcpy(p, kPairs + 2 * v, 2);
    } else {
        *--p = char('0' + v);
    }
    return size_t(end - p);
}
size_t powerOfTwoDigits(uint32_t v, unsigned bits, bool upper, char* end) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const uint32_t mask = (1u << bits) - 1;
    size_t n = 0;
    do {
        *--end = set[v & mask];
        v >>= bits;
        ++n;
    } while (v != 0);
    return n;
}

// Pads prefix + zeros + body to the width.
void emitPadded(Bounded& b, unsigned width, bool minus, const char* prefix, size_t prefixLength, size_t zeros,
                const char* body, size_t bodyLength) {
    const size_t total = prefixLength + zeros + bodyLength;
    const size_t pad = width > total ? width - total : 0;
    if (pad != 0 && !minus)
        b.fill(' ', pad);
    if (prefixLength != 0)
        b.put(prefix, prefixLength);
    if (zeros != 0)
        b.fill('0', zeros);
    b.put(body, bodyLength);
    if (pad != 0 && minus)
        b.fill(' ', pad);
}

void emitInteger(Bounded& b, const P& s, char conversion, uint32_t arg) {
    char buf[16];
    char* end = buf + sizeof buf;
    const bool isSigned = conversion == 'd' || conversion == 'i';
    const bool negative = isSigned && int32_t(arg) < 0;
    const uint32_t magnitude = negative ? 0u - arg : arg;
    size_t n = 0;
    if (conversion == 'x' || conversion == 'X')
        n = powerOfTwoDigits(magnitude, 4, conversion == 'X', end);
    else if (conversion == 'o')
        n = powerOfTwoDigits(magnitude, 3, false, end);
    else
        n = decimalDigits(magnitude, end);
    const char* body = end - n;
    if (s.flags == 0 && s.width == 0 && s.precision < 0) {
        // The common plain conversion: sign and digits.
        if (negative)
            b.put('-');
        b.putDigits(body, n);
        return;
    }
    const bool alt = (s.flags & P::kAlt) != 0;
    const bool minus = (s.flags & P::kMinus) != 0;
    // A precision of 0 prints no digits for 0.
    if (s.precision == 0 && magnitude == 0)
        n = 0;
    char prefix[2];
    size_t prefixLength = 0;
    if (isSigned) {
        if (negative)
            prefix[prefixLength++] = '-';
        else if (s.flags & P::kPlus)
            prefix[prefixLength++] = '+';
        else if (s.flags & P::kSpace)
            prefix[prefixLength++] = ' ';
    } else if (alt && (conversion == 'x' || conversion == 'X') && arg != 0) {
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = conversion;
    }
    size_t zeros = 0;
    if (s.precision >= 0) {
        if (size_t(s.precision) > n)
            zeros = size_t(s.precision) - n;
    } else if ((s.flags & P::kZero) && !minus) {
        const size_t used = prefixLength + n;
        if (s.width > used)
            zeros = s.width - used;
    }
    // The alternate octal form starts with a 0.
    if (conversion == 'o' && alt && zeros == 0 && (n == 0 || body[0] != '0'))
        zeros = 1;
    emitPadded(b, s.width, minus, prefix, prefixLength, zeros, body, n);
}

} // namespace

void compileFormat(const char* fmt, size_t fmtLength, CompiledFormat* f, bool blankAlternate) {
    f->text.clear();
    f->pieces.clear();
    if (fmt == nullptr || fmtLength == 0)
        return;
    const size_t length = strnlen(fmt, fmtLength < kFormatCap ? fmtLength : kFormatCap);
    size_t i = 0;
    while (i < length) {
        // Plain text up to the next '%'.
        const void* pct = memchr(fmt + i, '%', length - i);
        const size_t stop = pct != nullptr ? size_t(static_cast<const char*>(pct) - fmt) : length;
        addLiteral(f, fmt + i, stop - i);
        i = stop;
        if (i >= length)
            break;
        const size_t start = i++; // at '%'
        if (i < length && fmt[i] == '%') {
            addLiteral(f, "%", 1);
            ++i;
            continue;
        }
        P s;
        s.kind = P::Conversion;
        if (blankAlternate && i + 1 < length && fmt[i] == '#' &&
            (fmt[i + 1] == 'x' || fmt[i + 1] == 'X' || fmt[i + 1] == 'o')) {
            s.flags = P::kBlank;
            s.conversion = fmt[i + 1];
            f->pieces.push_back(s);
            i += 2;
            continue;
        }
        for (; i < length; ++i) {
            const char c = fmt[i];
            if (c == '-')
                s.flags |= P::kMinus;
            else if (c == '+')
                s.flags |= P::kPlus;
            else if (c == ' ')
                s.flags |= P::kSpace;
            else if (c == '#')
                s.flags |= P::kAlt;
            else if (c == '0')
                s.flags |= P::kZero;
            else
                break;
        }
        bool bad = false;
        auto number = [&]() -> unsigned {
            unsigned n = 0, v = 0;
            while (i < length && fmt[i] >= '0' && fmt[i] <= '9') {
                if (n < 2)
                    v = v * 10 + unsigned(fmt[i] - '0');
                ++n;
                ++i;
            }
            if (n > 2)
                bad = true;
            return v > kWidthCap ? kWidthCap : v;
        };
        s.width = uint8_t(number());
        if (i < length && fmt[i] == '.') {
            ++i;
            s.precision = int8_t(number());
        }
        while (i < length && (fmt[i] == 'h' || fmt[i] == 'l'))
            ++i;
        if (bad || i >= length) {
            // Copied literally up to and including the character that made it so.
            const size_t upTo = i < length ? i + 1 : length;
            addLiteral(f, fmt + start, upTo - start);
            i = upTo;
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
        case 'c':
        case 'p':
            s.conversion = conversion;
            f->pieces.push_back(s);
            break;
        case 's':
            s.conversion = 'p';
            f->pieces.push_back(s);
            break;
        default:
            // `*`, `$`, n, floating-point and anything unknown.
            addLiteral(f, fmt + start, i - start);
            break;
        }
    }
}

size_t renderCompiled(char* out, size_t cap, const CompiledFormat& f, const uint32_t* args, unsigned count) {
    Bounded b(out, cap);
    unsigned next = 0;
    for (const P& p : f.pieces) {
        if (b.left() == 0)
            break;
        if (p.kind == P::Literal) {
            b.put(f.text.data() + p.offset, p.length);
            continue;
        }
        const uint32_t arg = next < count ? args[next] : 0u; // a missing argument is 0
        ++next;
        if (p.flags & P::kBlank) {
            b.put(' ');
            emitInteger(b, P{}, p.conversion, arg);
            continue;
        }
        switch (p.conversion) {
        case 'c': {
            const char c = shown(uint8_t(arg));
            emitPadded(b, p.width, (p.flags & P::kMinus) != 0, "", 0, 0, &c, 1);
            break;
        }
        case 'p': {
            char buf[16];
            size_t n = 5;
            const char* body = "(nil)";
            if (arg != 0) {
                n = powerOfTwoDigits(arg, 4, false, buf + sizeof buf);
                body = buf + sizeof buf - n - 2;
                buf[sizeof buf - n - 2] = '0';
                buf[sizeof buf - n - 1] = 'x';
                n += 2;
            }
            emitPadded(b, p.width, (p.flags & P::kMinus) != 0, "", 0, 0, body, n);
            break;
        }
        default:
            emitInteger(b, p, p.conversion, arg);
            break;
        }
    }
    return size_t(b.at() - out);
}

size_t renderFormatInto(char* out, size_t cap, const char* fmt, size_t fmtLength, const uint32_t* args,
                        unsigned count) {
    CompiledFormat f;
    compileFormat(fmt, fmtLength, &f);
    return renderCompiled(out, cap, f, args, count);
}

void renderFormat(std::string* out, const char* fmt, size_t fmtLength, const uint32_t* args, unsigned count,
                  size_t cap) {
    const size_t old = out->size();
    out->resize(old + cap);
    const size_t n = renderFormatInto(out->data() + old, cap, fmt, fmtLength, args, count);
    out->resize(old + n);
}

} // namespace extrace
