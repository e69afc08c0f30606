// The trace renderer against a plain reference kept here: a format is parsed
// by the renderer's rules and each conversion is rendered by snprintf from a
// conversion spec built here (never from the device text), the arguments as
// 32-bit words. Both of the renderer's paths (the bounded one and the
// unchecked one the decoder uses for formats whose every rendering fits) must
// agree with it byte for byte, for a table of odd formats and for formats
// put together at random; whole traces decode as the reference decodes them;
// and the decoded text of the lab's traces is pinned by digests taken from
// the decoder before it was made fast.
#include "fwsvc/trace/decode.h"
#include "fwsvc/trace/format.h"
#include "lab/models/expander_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Reference renderer
// ---------------------------------------------------------------------------

// The conversion specs handed to snprintf are built here from the parsed
// flags, width and precision and one conversion letter of a fixed set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string referenceRender(const std::string& format, const uint32_t* args, unsigned count,
                            bool blankAlternate, size_t cap = extrace::kStatementCap) {
    const size_t length = strnlen(format.data(), std::min(format.size(), extrace::kFormatCap));
    const char* f = format.data();
    std::string out;
    unsigned next = 0;
    auto literal = [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k)
            out.push_back(extrace::shown(uint8_t(f[k])));
    };
    auto argument = [&]() { return next < count ? args[next++] : (++next, 0u); };
    size_t i = 0;
    while (i < length) {
        if (f[i] != '%') {
            literal(i, i + 1);
            ++i;
            continue;
        }
        const size_t start = i++;
        if (i < length && f[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        if (blankAlternate && i + 1 < length && f[i] == '#' && strchr("xXo", f[i + 1]) != nullptr) {
            char spec[3] = {'%', f[i + 1], 0};
            char buf[32];
            snprintf(buf, sizeof buf, spec, argument());
            out += ' ';
            out += buf;
            i += 2;
            continue;
        }
        std::string flags;
        while (i < length && strchr("-+ #0", f[i]) != nullptr)
            flags.push_back(f[i++]);
        bool bad = false;
        auto number = [&]() {
            unsigned digits = 0, v = 0;
            while (i < length && f[i] >= '0' && f[i] <= '9') {
                if (digits < 2)
                    v = v * 10 + unsigned(f[i] - '0');
                ++digits;
                ++i;
            }
            bad = bad || digits > 2;
            return v > extrace::kWidthCap ? extrace::kWidthCap : v;
        };
        const unsigned width = number();
        int precision = -1;
        if (i < length && f[i] == '.') {
            ++i;
            precision = int(number());
        }
        while (i < length && (f[i] == 'h' || f[i] == 'l'))
            ++i;
        if (bad || i >= length) {
            const size_t upTo = i < length ? i + 1 : length;
            literal(start, upTo);
            i = upTo;
            continue;
        }
        const char c = f[i++];
        if (strchr("diuoxXcps", c) == nullptr) {
            literal(start, i);
            continue;
        }
        const uint32_t arg = argument();
        const bool minus = flags.find('-') != std::string::npos;
        char buf[256];
        if (c == 'c' || c == 'p' || c == 's') {
            // Text in a field of blanks: the shown character, or the pointer form.
            char text[16];
            if (c == 'c')
                snprintf(text, sizeof text, "%c", extrace::shown(uint8_t(arg)));
            else if (arg == 0)
                snprintf(text, sizeof text, "(nil)");
            else
                snprintf(text, sizeof text, "0x%x", arg);
            snprintf(buf, sizeof buf, minus ? "%-*s" : "%*s", int(width), text);
        } else {
            // Integers: printf's own flags, of those that apply to the conversion.
            const bool isSigned = c == 'd' || c == 'i';
            std::string spec = "%";
            for (char flag : flags)
                if (flag == '-' || flag == '0' || (isSigned ? (flag == '+' || flag == ' ') : flag == '#'))
                    spec.push_back(flag);
            spec += "*";
            if (precision >= 0)
                spec += ".*";
            spec.push_back(c == 'i' ? 'd' : c);
            if (precision >= 0) {
                if (isSigned)
                    snprintf(buf, sizeof buf, spec.c_str(), int(width), precision, int32_t(arg));
                else
                    snprintf(buf, sizeof buf, spec.c_str(), int(width), precision, arg);
            } else if (isSigned) {
                snprintf(buf, sizeof buf, spec.c_str(), int(width), int32_t(arg));
            } else {
                snprintf(buf, sizeof buf, spec.c_str(), int(width), arg);
            }
        }
        out += buf;
    }
    if (out.size() > cap)
        out.resize(cap);
    return out;
}
#pragma GCC diagnostic pop

// Both renderer paths for one format and argument list; empty when they agree
// with the reference, otherwise what went wrong.
std::string compare(const std::string& format, const uint32_t* args, unsigned count, bool blankAlternate,
                    size_t cap) {
    const std::string expected = referenceRender(format, args, count, blankAlternate, cap);
    extrace::CompiledFormat compiled;
    extrace::compileFormat(format.data(), format.size(), &compiled, blankAlternate);
    std::vector<char> out(extrace::kStatementCap + extrace::kRenderSlack + 64, 'Z');
    const size_t n = extrace::renderCompiled(out.data(), cap, compiled, args, count);
    if (std::string(out.data(), n) != expected)
        return "bounded: \"" + std::string(out.data(), n) + "\" expected \"" + expected + "\"";
    if (compiled.bound <= extrace::kStatementCap) {
        // The unchecked path: every argument past the count reads as 0.
        uint32_t slots[extrace::kArgSlots] = {};
        for (unsigned k = 0; k < count && k < extrace::kArgSlots - 1; ++k)
            slots[k] = args[k];
        std::fill(out.begin(), out.end(), 'Z');
        const char* end = extrace::renderUnchecked(out.data(), compiled, slots);
        const std::string text(out.data(), size_t(end - out.data()));
        const std::string full = referenceRender(format, args, count, blankAlternate);
        if (text != full)
            return "unchecked: \"" + text + "\" expected \"" + full + "\"";
        if (text.size() > compiled.bound)
            return "unchecked: longer than the bound";
        // Nothing is written past the text and the slack.
        for (size_t k = text.size() + extrace::kRenderSlack; k < out.size(); ++k)
            if (out[k] != 'Z')
                return "unchecked: written past the slack";
    }
    return "";
}

// A small pseudo-random sequence (xorshift), the same on every run.
struct Random {
    uint32_t x = 0x2545F491;
    uint32_t operator()() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
};

// Arguments that reach the edges: 0, all ones, the sign bit, small and any.
uint32_t edgyArgument(Random& r) {
    switch (r() % 7) {
    case 0:
        return 0;
    case 1:
        return 0xFFFFFFFF;
    case 2:
        return 0x80000000;
    case 3:
        return r() % 10;
    case 4:
        return r() % 100000000;
    case 5:
        return 0x7FFFFFFF;
    default:
        return r();
    }
}

// A format put together from pieces that exercise the parser: conversions,
// flags, widths of one to three digits, precisions, length modifiers,
// unknown conversions, unprintable bytes and a '%' at the end.
std::string randomFormat(Random& r) {
    static const char* const kPieces[] = {
        "%",    "%%",  "d",   "i",    "u",      "o",     "x",      "X",    "c",     "s",     "p",   "n",
        "f",    "*",   "$",   "l",    "h",      "ll",    "hh",     "L",    "q",     "#",     "-",   "+",
        " ",    "0",   "1",   "2",    "5",      "9",     "64",     "65",   "99",    "100",   ".",   ".0",
        ".5",   ".64", "ab",  "\n",   "\x01",   "\x7f",  "\xff",   "\t",   "%#x",   "%#X",   "%#o", "%-8s",
        "%05x", "%+d", "% d", "%.0d", "%#5o",   "%#08x", "%-#10X", "%5u",  "%-5d",  "%02d",  "%c",  "%d",
        "%u",   "%x",  "%X",  "%o",   "%-064d", "%0-5x", "%+ d",   "% +i", "%#.0o", "%#.3x", "%3c", "%-12p",
    };
    std::string f;
    const unsigned n = r() % 14;
    for (unsigned k = 0; k < n; ++k)
        f += kPieces[r() % (sizeof kPieces / sizeof kPieces[0])];
    return f;
}

TEST(TraceRenderReference, OddFormatsRenderAsTheReference) {
    const char* const formats[] = {
        "%d|%i|%u|%x|%X|%o|%c|%p|%s",
        "%5d|%-5d|%05d|%+d|% d|%+ d|%-+6d|%0-6d",
        "%.3d|%.0d|%8.3x|%.0x|%#.0o|%#o|%#5o|%#08x|%#X|%-#10x",
        "%#x %#X %#o",
        "%64d|%99d|%-64x|%.64u|%64.64d|%064x|%-064u",
        "%99999d|%100d|%.123d|%d",
        "%n%hn|%*d|%.*s|%1$d|%f %e %g %a %Lf|%q %k|%d",
        "%lx %llu %hd %hhx %ld %lld",
        "[%12s|%-8p|%3c|%-3c|%012p|%012c]",
        "100%% done%%|%5%|end %",
        "end %-08",
        ("a\x07"
         "b\x1b[2Jc\x7f\xff\r\td\n"),
        "TSTAMP %d",
        "",
        "%d%d%d%d%d%d%d",
    };
    const uint32_t argumentSets[][4] = {
        {0, 0, 0, 0},
        {uint32_t(-7), 42, 0xFFFFFFFF, 0x80000000},
        {0x1F, 0xBEEF, 8, 'O'},
        {0x7FFFFFFF, 1, 0x1B, 99999},
    };
    for (const char* format : formats)
        for (const auto& args : argumentSets)
            for (unsigned count = 0; count <= 4; ++count)
                for (bool blank : {true, false})
                    for (size_t cap : {extrace::kStatementCap, size_t(0), size_t(1), size_t(7)})
                        EXPECT_EQ(compare(format, args, count, blank, cap), "")
                            << "format \"" << format << "\" count " << count << " blank " << blank << " cap "
                            << cap;
}

TEST(TraceRenderReference, RandomFormatsRenderAsTheReference) {
    Random r;
    for (int k = 0; k < 20000; ++k) {
        const std::string format = randomFormat(r);
        uint32_t args[4];
        for (uint32_t& a : args)
            a = edgyArgument(r);
        const unsigned count = r() % 5;
        const bool blank = (r() & 1) != 0;
        const size_t cap = k % 8 == 0 ? size_t(r() % 40) : extrace::kStatementCap;
        const std::string problem = compare(format, args, count, blank, cap);
        ASSERT_EQ(problem, "") << "format \"" << format << "\" count " << count << " blank " << blank;
    }
}

// ---------------------------------------------------------------------------
// Whole traces against the reference
// ---------------------------------------------------------------------------

class Collect : public extrace::TraceSink {
  public:
    void text(const char* d, size_t n) override { out.append(d, n); }
    std::string out;
};

std::string decode(const std::vector<uint8_t>& trace, extrace::TraceStyle style) {
    Collect sink;
    extrace::TraceDecoder d(style);
    if (d.open(trace.data(), trace.size(), sink) == extrace::TraceStatus::Ok)
        d.decodeStatements(sink);
    return sink.out;
}

struct Statement {
    uint8_t subsystem;
    uint16_t number;
    unsigned count;
    uint32_t args[4];
};

// What a statement prints, by the decoding rules, with the reference renderer.
std::string referenceStatement(const std::vector<lab::extrace::TraceBlock>& blocks, const Statement& s,
                               extrace::TraceStyle style) {
    const bool shell = style == extrace::TraceStyle::Shell;
    const std::string* format = nullptr;
    for (const auto& b : blocks)
        if (b.subsystem == s.subsystem && !b.strings.empty()) {
            if (s.number < b.strings.size())
                format = &b.strings[s.number];
            break;
        }
    std::string out;
    if (format == nullptr) {
        char buf[16];
        for (unsigned k = 0; k < s.count; ++k) {
            snprintf(buf, sizeof buf, k == 0 ? "0x%X" : " 0x%X", s.args[k]);
            out += buf;
        }
        if (s.count != 0 && shell)
            out += '\n';
        return out;
    }
    if (s.count == 0 && !shell) {
        for (size_t k = 0; k < format->size() && k < extrace::kFormatCap; ++k)
            out.push_back(extrace::shown(uint8_t((*format)[k])));
        return out + "\n";
    }
    if (s.count == 2 && format->compare(0, 6, "TSTAMP") == 0) {
        char buf[64];
        const uint32_t a = s.args[0], b = s.args[1];
        snprintf(buf, sizeof buf, "<%02u:%02u:%02u:%02u.%03u> ", a / 86400000u, (b / 3600000u) % 24,
                 (b / 60000u) % 60, (b / 1000u) % 60, b % 1000u);
        return buf;
    }
    out = referenceRender(*format, s.args, s.count, shell);
    if (s.count == 0)
        out += '\n';
    return out;
}

TEST(TraceRenderReference, RandomTracesDecodeAsTheReference) {
    Random r;
    for (int trace = 0; trace < 30; ++trace) {
        lab::extrace::TraceWriter w;
        for (uint16_t b = 1; b <= 3; ++b) {
            lab::extrace::TraceBlock block;
            block.subsystem = b;
            block.strings.push_back("TSTAMP" + randomFormat(r));
            // Twenty 64-wide fields: a format whose rendering may exceed the
            // statement cap, so it is rendered within the bound.
            std::string wide;
            for (int k = 0; k < 20; ++k)
                wide += "%64x";
            block.strings.push_back(wide + randomFormat(r));
            for (int k = 2; k < 12; ++k)
                block.strings.push_back(randomFormat(r));
            w.blocks.push_back(block);
        }
        std::vector<Statement> statements;
        for (int k = 0; k < 3000; ++k) {
            Statement s{uint8_t(r() % 5), uint16_t(r() % 14), r() % 5, {}};
            for (uint32_t& a : s.args)
                a = edgyArgument(r);
            w.statement(s.subsystem, s.number, s.args, s.count);
            statements.push_back(s);
        }
        const std::vector<uint8_t> bytes = w.build();
        for (extrace::TraceStyle style : {extrace::TraceStyle::Shell, extrace::TraceStyle::Library}) {
            std::string expected;
            for (const Statement& s : statements)
                expected += referenceStatement(w.blocks, s, style);
            const std::string text = decode(bytes, style);
            ASSERT_EQ(text.size(), expected.size()) << "trace " << trace;
            ASSERT_TRUE(text == expected)
                << "trace " << trace << " differs at byte "
                << std::mismatch(text.begin(), text.end(), expected.begin()).first - text.begin();
        }
    }
}

// ---------------------------------------------------------------------------
// The lab's traces, pinned
// ---------------------------------------------------------------------------

uint64_t fnv1a(const std::string& s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

TEST(TraceRenderReference, LabTracesDecodeToTheirPinnedText) {
    // Length and FNV-1a digest of the text, in the shell's and the library's
    // style, as the decoder printed them before it was made fast.
    struct Case {
        const char* name;
        std::vector<uint8_t> trace;
        size_t shellLength;
        uint64_t shellDigest;
        size_t libraryLength;
        uint64_t libraryDigest;
    } cases[] = {
        {"demo", lab::extrace::demoTrace(), 301, 0xbbf65b9274987c07ull, 298, 0x40b2bd17dc642335ull},
        {"hostile", lab::extrace::hostileTrace(), 408, 0x76ec5280dfe2b389ull, 404, 0x109462aca6d331c7ull},
        {"synthetic 1", lab::extrace::syntheticTrace(1 << 20, 1), 2384117, 0x71cf96213876af48ull, 2384194,
         0xdfadf1f4be609f2eull},
        {"synthetic 2", lab::extrace::syntheticTrace(1 << 20, 2), 2388282, 0x1cb5b5bbe51ed6b6ull, 2388345,
         0x9883239ccf98b476ull},
        {"synthetic 7", lab::extrace::syntheticTrace(1 << 20, 7), 2381748, 0x3fe0dedf7b7f94beull, 2381583,
         0x33b1ee7b3675dafeull},
    };
    for (const Case& c : cases) {
        const std::string shell = decode(c.trace, extrace::TraceStyle::Shell);
        EXPECT_EQ(shell.size(), c.shellLength) << c.name;
        EXPECT_EQ(fnv1a(shell), c.shellDigest) << c.name;
        const std::string library = decode(c.trace, extrace::TraceStyle::Library);
        EXPECT_EQ(library.size(), c.libraryLength) << c.name;
        EXPECT_EQ(fnv1a(library), c.libraryDigest) << c.name;
    }
}

} // namespace
