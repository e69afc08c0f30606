// The renderer of device-supplied format strings.
#include "fwsvc/trace/format.h"

#include <cstring>

namespace extrace {

const char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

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

// Writes without a bound, into a buffer the caller sized from the format's
// bound.
class Unchecked {
  public:
    explicit Unchecked(char* out) : at_(out) {}
    void put(const char* s, size_t n) {
        memcpy(at_, s, n);
        at_ += n;
    }
    void putDigits(const char* s, size_t n) { put(s, n); }
    void put(char c) { *at_++ = c; }
    void fill(char c, size_t n) {
        memset(at_, c, n);
        at_ += n;
    }
    char* at() const { return at_; }

  private:
    char* at_;
};

const char* const kPairs = kDigitPairs;

// Decimal digits of v (1 to 10): independent comparisons added up, a short
// chain for the processor (the digit count decides where the next text goes).
inline unsigned decimalLength(uint32_t v) {
    return 1u + unsigned(v >= 10) + unsigned(v >= 100) + unsigned(v >= 1000) + unsigned(v >= 10000) +
           unsigned(v >= 100000) + unsigned(v >= 1000000) + unsigned(v >= 10000000) +
           unsigned(v >= 100000000) + unsigned(v >= 1000000000);
}

// The n decimal digits of v into the bytes before end.
inline void decimalBackwards(uint32_t v, char* end) {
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
}

// Digits of v into the bytes before end; returns their count.
size_t decimalDigits(uint32_t v, char* end) {
    const unsigned n = decimalLength(v);
    decimalBackwards(v, end);
    return n;
}

// Up to 16 characters held in a register, the first in the lowest byte, and
// their count: the unchecked renderer builds numbers this way and stores
// them with one 16-byte move (building them in memory and moving them from
// there would make the processor wait for the small stores).
__extension__ typedef unsigned __int128 Chars16;
struct Chars {
    Chars16 text;
    unsigned length;
};

inline char* put(char* o, const Chars& c) {
    memcpy(o, &c.text, 16);
    return o + c.length;
}

// The hexadecimal digits of v without leading zeros.
inline Chars hexChars(uint32_t v, bool upper) {
    const unsigned n = unsigned(32 - __builtin_clz(v | 1) + 3) / 4;
    // Spread the nibbles one to a byte, least significant in byte 0.
    uint64_t x = v;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
    // The most significant first in memory, then to characters: nibbles of
    // 10 and above get the distance from '9' + 1 to 'a' or 'A'.
    x = __builtin_bswap64(x);
    const uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
    x += 0x3030303030303030ull + letters * (upper ? 7u : 39u);
    // Drop the leading zeros: the last n characters to the front.
    x >>= 8 * (8 - n);
    return {x, n};
}

inline char* hexDigits(char* o, uint32_t v, bool upper) {
    return put(o, hexChars(v, upper));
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

inline Chars octalChars(uint32_t v) {
    // The least significant digit goes in first and ends up last.
    Chars16 text = 0;
    unsigned n = 0;
    do {
        text = (text << 8) | Chars16('0' + (v & 7));
        v >>= 3;
        ++n;
    } while (v != 0);
    return {text, n};
}

inline char* octalDigits(char* o, uint32_t v) {
    return put(o, octalChars(v));
}

// The pointer form: "0x" and lower-case digits, or "(nil)" for 0.
inline Chars pointerChars(uint32_t v) {
    if (v == 0) {
        Chars16 nil = 0;
        memcpy(&nil, "(nil)", 5);
        return {nil, 5};
    }
    const Chars digits = hexChars(v, false);
    return {Chars16('0') | Chars16('x') << 8 | digits.text << 16, digits.length + 2};
}

// Pads prefix + zeros + body to the width.
template <class W>
void emitPadded(W& b, unsigned width, bool minus, const char* prefix, size_t prefixLength, size_t zeros,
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

template <class W> void emitInteger(W& b, const P& s, char conversion, uint32_t arg) {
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

template <class W> void emitChar(W& b, const P& p, uint32_t arg) {
    const char c = shown(uint8_t(arg));
    emitPadded(b, p.width, (p.flags & P::kMinus) != 0, "", 0, 0, &c, 1);
}

template <class W> void emitPointer(W& b, const P& p, uint32_t arg) {
    char buf[16];
    const Chars c = pointerChars(arg);
    memcpy(buf, &c.text, 16);
    emitPadded(b, p.width, (p.flags & P::kMinus) != 0, "", 0, 0, buf, c.length);
}

// The unchecked renderer's code for a conversion piece.
uint8_t stepCode(const P& p) {
    using S = FormatStep;
    if (p.flags == P::kBlank)
        return p.conversion == 'x' ? S::kBlankLower : p.conversion == 'X' ? S::kBlankUpper : S::kBlankOctal;
    S::Body body = S::Unsigned;
    switch (p.conversion) {
    case 'c':
        body = S::Char;
        break;
    case 'p':
        body = S::Pointer;
        break;
    case 'u':
        body = S::Unsigned;
        break;
    case 'd':
    case 'i':
        body = S::Signed;
        break;
    case 'x':
        body = S::HexLower;
        break;
    case 'X':
        body = S::HexUpper;
        break;
    default:
        body = S::Octal;
        break;
    }
    const bool minus = (p.flags & P::kMinus) != 0;
    if (body == S::Char || body == S::Pointer) {
        // Only the width and '-' count; the field is filled with blanks.
        return S::field(body, p.width == 0 ? S::Plain : minus ? S::Left : S::Right);
    }
    if (p.precision >= 0 || (p.flags & ~(P::kMinus | P::kZero)) != 0)
        return S::kGeneral;
    if (p.width == 0)
        return p.flags == 0 ? S::field(body, S::Plain) : S::kGeneral;
    // '-' wins over '0'.
    return S::field(body, minus ? S::Left : (p.flags & P::kZero) ? S::Zeros : S::Right);
}

// The function of a step's code (below, with the renderers it names).
FormatStep::Render stepRender(uint8_t code);

// The longest rendering of a conversion: a blank or a two-byte prefix, an
// octal zero, and eleven digits or a precision of up to 64, or the width.
size_t conversionBound(const P& p) {
    const size_t digits = p.precision > 11 ? size_t(p.precision) : 11;
    const size_t body = 3 + digits;
    return p.width > body ? p.width : body;
}

void addConversion(CompiledFormat* f, P s) {
    s.kind = P::Conversion;
    f->pieces.push_back(s);
}

} // namespace

namespace {

void compilePieces(const char* fmt, size_t fmtLength, CompiledFormat* f, bool blankAlternate) {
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
            addConversion(f, s);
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
            addConversion(f, s);
            break;
        case 's':
            s.conversion = 'p';
            addConversion(f, s);
            break;
        default:
            // `*`, `$`, n, floating-point and anything unknown.
            addLiteral(f, fmt + start, i - start);
            break;
        }
    }
}

} // namespace

void compileFormat(const char* fmt, size_t fmtLength, CompiledFormat* f, bool blankAlternate) {
    f->text.clear();
    f->pieces.clear();
    f->bound = 0;
    f->lineEnd = false;
    compilePieces(fmt, fmtLength, f, blankAlternate);
    f->steps.clear();
    size_t bound = 0;
    unsigned next = 0; // the argument the next conversion takes
    FormatStep step;
    for (size_t k = 0; k < f->pieces.size(); ++k) {
        const P& p = f->pieces[k];
        if (p.kind == P::Literal) {
            // Literals are merged when added: at most one before each conversion.
            step.offset = p.offset;
            step.length = p.length;
            bound += p.length;
            continue;
        }
        step.code = stepCode(p);
        step.render = stepRender(step.code);
        step.width = p.width;
        step.arg = uint8_t(next < kArgSlots - 1 ? next : kArgSlots - 1);
        step.piece = uint16_t(k);
        ++next;
        bound += conversionBound(p);
        f->steps.push_back(step);
        step = FormatStep{};
    }
    f->steps.push_back(step); // End, with the trailing literal
    f->bound = bound;
    // Room for the fixed-size moves of the unchecked renderer.
    f->text.append(kRenderSlack, '\0');
}

void appendLineEnd(CompiledFormat* f) {
    // The text ends with the last literal run, then the slack: the line end
    // goes between them, and the final step's run is made to end with it.
    f->text.resize(f->text.size() - kRenderSlack);
    FormatStep& last = f->steps.back();
    if (last.length == 0)
        last.offset = uint16_t(f->text.size());
    f->text.push_back('\n');
    last.length = uint16_t(last.length + 1);
    if (!f->pieces.empty() && f->pieces.back().kind == P::Literal) {
        f->pieces.back().length = uint16_t(f->pieces.back().length + 1);
    } else {
        P p;
        p.offset = uint16_t(f->text.size() - 1);
        p.length = 1;
        f->pieces.push_back(p);
    }
    f->bound += 1;
    f->lineEnd = true;
    f->text.append(kRenderSlack, '\0');
}

void literalFormat(const char* text, size_t length, CompiledFormat* f) {
    f->text.clear();
    f->pieces.clear();
    f->steps.clear();
    const size_t n = text == nullptr ? 0 : strnlen(text, length < kFormatCap ? length : kFormatCap);
    addLiteral(f, text, n);
    FormatStep end;
    end.length = uint16_t(n);
    f->steps.push_back(end);
    f->bound = n;
    f->lineEnd = false;
    f->text.append(kRenderSlack, '\0');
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
        case 'c':
            emitChar(b, p, arg);
            break;
        case 'p':
            emitPointer(b, p, arg);
            break;
        default:
            emitInteger(b, p, p.conversion, arg);
            break;
        }
    }
    return size_t(b.at() - out);
}

namespace {

// The decimal digits of v, at least minDigits (at most 10) of them, made as
// independent pairs (divisions by constants, which the compiler turns into
// multiplications): the low eight digits in one word, the top two in
// another; the leading zeros are shifted out.
inline Chars decimalChars(uint32_t v, unsigned minDigits = 1) {
    auto pair = [](uint32_t k) {
        uint16_t two;
        memcpy(&two, kPairs + 2 * k, 2);
        return uint64_t(two);
    };
    const uint32_t high = v / 100000000; // 0 to 42
    const uint32_t low = v % 100000000;
    const uint32_t a = low / 10000, b = low % 10000;
    const uint64_t eight = pair(a / 100) | pair(a % 100) << 16 | pair(b / 100) << 32 | pair(b % 100) << 48;
    const unsigned length = decimalLength(v);
    const unsigned n = length > minDigits ? length : minDigits;
    if (n <= 8)
        return {Chars16(eight >> (8 * (8 - n))), n};
    const uint64_t top = pair(high) >> (8 * (10 - n));
    return {Chars16(top) | Chars16(eight) << (8 * (n - 8)), n};
}

// What a body prints and whether a minus sign goes before it.
struct BodyText {
    Chars chars;
    bool negative;
};

template <FormatStep::Body B> inline BodyText bodyText(uint32_t arg) {
    using S = FormatStep;
    if constexpr (B == S::Unsigned || B == S::Signed) {
        const bool negative = B == S::Signed && int32_t(arg) < 0;
        return {decimalChars(negative ? 0u - arg : arg), negative};
    } else if constexpr (B == S::HexLower || B == S::HexUpper) {
        return {hexChars(arg, B == S::HexUpper), false};
    } else if constexpr (B == S::Octal) {
        return {octalChars(arg), false};
    } else if constexpr (B == S::Char) {
        return {{Chars16(uint8_t(shown(uint8_t(arg)))), 1}, false};
    } else {
        return {pointerChars(arg), false};
    }
}

// One body in its layout at o; fills are written 64 bytes wide (the width is
// at most 64) and the body 16 bytes wide, within the renderer's slack.
template <FormatStep::Body B, FormatStep::Layout L>
inline char* field(char* o, uint32_t arg, unsigned width) {
    using S = FormatStep;
    static_assert(kWidthCap <= 64 && kRenderSlack >= 64);
    const BodyText t = bodyText<B>(arg);
    const unsigned used = t.chars.length + (t.negative ? 1 : 0);
    const unsigned pad = L == S::Plain || width <= used ? 0 : width - used;
    if constexpr (L == S::Right) {
        memset(o, ' ', 64);
        o += pad;
    }
    // The sign is written always and kept only for a negative value.
    *o = '-';
    o += t.negative ? 1 : 0;
    if constexpr (L == S::Zeros) {
        memset(o, '0', 64);
        o += pad;
    }
    o = put(o, t.chars);
    if constexpr (L == S::Left) {
        memset(o, ' ', 64);
        o += pad;
    }
    return o;
}

using S = FormatStep;

template <S::Body B, S::Layout L>
char* fieldStep(char* o, const uint32_t* args, const S& step, const CompiledFormat&) {
    return field<B, L>(o, args[step.arg], step.width);
}

template <bool kUpper>
char* blankHexStep(char* o, const uint32_t* args, const S& step, const CompiledFormat&) {
    *o++ = ' ';
    return hexDigits(o, args[step.arg], kUpper);
}

char* blankOctalStep(char* o, const uint32_t* args, const S& step, const CompiledFormat&) {
    *o++ = ' ';
    return octalDigits(o, args[step.arg]);
}

char* generalStep(char* o, const uint32_t* args, const S& step, const CompiledFormat& f) {
    Unchecked w(o);
    const P& p = f.pieces[step.piece];
    emitInteger(w, p, p.conversion, args[step.arg]);
    return w.at();
}

template <S::Body B> S::Render fieldRender(uint8_t layout) {
    switch (layout) {
    case S::Plain:
        return fieldStep<B, S::Plain>;
    case S::Right:
        return fieldStep<B, S::Right>;
    case S::Left:
        return fieldStep<B, S::Left>;
    default:
        return fieldStep<B, S::Zeros>;
    }
}

// The function of a step's code.
S::Render stepRender(uint8_t code) {
    switch (code) {
    case S::kEnd:
        return nullptr;
    case S::kBlankLower:
        return blankHexStep<false>;
    case S::kBlankUpper:
        return blankHexStep<true>;
    case S::kBlankOctal:
        return blankOctalStep;
    case S::kGeneral:
        return generalStep;
    default:
        break;
    }
    const uint8_t layout = uint8_t((code - S::kFirstField) % S::kLayouts);
    switch ((code - S::kFirstField) / S::kLayouts) {
    case S::Unsigned:
        return fieldRender<S::Unsigned>(layout);
    case S::Signed:
        return fieldRender<S::Signed>(layout);
    case S::HexLower:
        return fieldRender<S::HexLower>(layout);
    case S::HexUpper:
        return fieldRender<S::HexUpper>(layout);
    case S::Octal:
        return fieldRender<S::Octal>(layout);
    case S::Char:
        return fieldRender<S::Char>(layout);
    default:
        return fieldRender<S::Pointer>(layout);
    }
}

} // namespace

char* renderUnchecked(char* o, const CompiledFormat& f, const uint32_t* args) {
    const char* text = f.text.data();
    const S* step = f.steps.data();
    // One step: the literal run in two 16-byte moves (a longer one whole),
    // then the conversion through its function. The step is written out six
    // times over, so that each of a format's first six conversions is called
    // from a place of its own: the processor then predicts each call from the
    // format instead of guessing among all of them at one place.
#define VELD_TRACE_STEP                                                                                      \
    memcpy(o, text + step->offset, 32);                                                                      \
    if (step->length > 32)                                                                                   \
        memcpy(o, text + step->offset, step->length);                                                        \
    o += step->length;                                                                                       \
    if (step->render == nullptr)                                                                             \
        return o;                                                                                            \
    o = step->render(o, args, *step, f);                                                                     \
    ++step;
    for (;;) {
        VELD_TRACE_STEP
        VELD_TRACE_STEP
        VELD_TRACE_STEP
        VELD_TRACE_STEP
        VELD_TRACE_STEP
        VELD_TRACE_STEP
    }
#undef VELD_TRACE_STEP
}

char* putHexUpper0x(char* o, uint32_t v) {
    o[0] = '0';
    o[1] = 'x';
    return hexDigits(o + 2, v, true);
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
