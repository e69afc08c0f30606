// Decoders of the firmware trace buffer and the health log.
#include "fwsvc/trace/decode.h"

#include <cstdio>
#include <cstring>

#include "fwsvc/trace/format.h"
#include "tessel/bytes.h"

namespace extrace {

TraceStatus TraceDecoder::open(const uint8_t* data, size_t size, TraceSink& sink) {
    data_ = data;
    size_ = size;
    blocks_.clear();
    compiledBytes_ = 0;
    memset(firstBlock_, 0, sizeof firstBlock_);
    header_ = TraceHeader{};
    if (size < kTraceHeaderSize)
        return TraceStatus::TooSmall;
    header_.version = bytes::le32(data);
    header_.length = bytes::le32(data + 4);
    header_.stringsIncluded = (data[8] & 1) != 0;
    header_.stringsLength = bytes::le32(data + 12);
    char line[160];
    snprintf(line, sizeof line, "Trace version %u, length %u, StringsIncluded %c, strings length %u",
             header_.version, header_.length, header_.stringsIncluded ? 'Y' : 'N', header_.stringsLength);
    sink.debug(line);
    if (header_.version != 1)
        return TraceStatus::BadVersion;
    if (uint64_t(header_.stringsLength) > size - kTraceHeaderSize)
        return TraceStatus::StringsTooLong;

    // Blocks must lie inside [16, 16 + S).
    const uint64_t end = kTraceHeaderSize + uint64_t(header_.stringsLength);
    uint64_t offset = kTraceHeaderSize;
    while (offset < end) {
        if (!bytes::rangeFits(offset, kBlockHeaderSize, end))
            break;
        const uint8_t* h = data + offset;
        uint32_t length = bytes::le32(h + 4);
        if (length == 0 || !bytes::rangeFits(offset + kBlockHeaderSize, length, end))
            break;
        if (blocks_.size() == kMaxBlocks) {
            snprintf(line, sizeof line,
                     "More than %zu subsystem blocks; the rest from offset %llu is ignored.", kMaxBlocks,
                     static_cast<unsigned long long>(offset));
            sink.debug(line);
            break;
        }
        SubsystemBlock b;
        b.subsystem = bytes::le16(h);
        b.stringCount = bytes::le16(h + 2);
        b.dataLength = length;
        b.reserved = bytes::le32(h + 8);
        const uint8_t* d = h + kBlockHeaderSize;
        b.data.assign(d, d + length);
        // Strings start after 2 skipped bytes; only the first stringCount are looked up.
        uint32_t at = 2;
        while (at < length && b.strings.size() < b.stringCount) {
            const void* zero = memchr(b.data.data() + at, 0, length - at);
            if (zero == nullptr)
                break; // unterminated: absent
            uint32_t n = uint32_t(static_cast<const uint8_t*>(zero) - (b.data.data() + at));
            b.strings.emplace_back(at, n);
            at += n + 1;
        }
        // Blocks without strings match no subsystem; the first block of an id answers it.
        if (b.stringCount != 0 && b.subsystem < 256 && firstBlock_[b.subsystem] == 0)
            firstBlock_[b.subsystem] = uint8_t(blocks_.size() + 1);
        blocks_.push_back(std::move(b));
        offset += kBlockHeaderSize + uint64_t(length);
    }
    return TraceStatus::Ok;
}

namespace {

// "0x" and upper-case hexadecimal digits of v, no leading zeros.
char* hexUpper(char* o, uint32_t v) {
    static const char kDigits[] = "0123456789ABCDEF";
    *o++ = '0';
    *o++ = 'x';
    int shift = 28;
    while (shift > 0 && ((v >> shift) & 0xF) == 0)
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        *o++ = kDigits[(v >> shift) & 0xF];
    return o;
}

// v in decimal with at least `width` digits (zeros in front).
char* decimal(char* o, uint32_t v, int width) {
    char tmp[10];
    int n = 0;
    do {
        tmp[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int k = n; k < width; ++k)
        *o++ = '0';
    while (n > 0)
        *o++ = tmp[--n];
    return o;
}

} // namespace

size_t renderStatement(char* out, const CompiledFormat* format, bool timeStamp, uint32_t argCount,
                       const uint32_t* args, TraceStyle style, const char* text, uint32_t textLength) {
    char* o = out;
    if (format == nullptr) {
        // No format: the arguments in hexadecimal, one line (the library adds no line end).
        if (argCount == 0 || argCount > 4)
            return 0;
        for (uint32_t k = 0; k < argCount; ++k) {
            if (k != 0)
                *o++ = ' ';
            o = hexUpper(o, args[k]);
        }
        if (style == TraceStyle::Shell)
            *o++ = '\n';
        return size_t(o - out);
    }
    if (argCount == 0 && style == TraceStyle::Library) {
        // The format's text as it is, then a line end.
        const size_t n =
            text == nullptr ? 0 : strnlen(text, textLength < kFormatCap ? textLength : kFormatCap);
        for (size_t i = 0; i < n; ++i)
            *o++ = shown(uint8_t(text[i]));
        *o++ = '\n';
        return size_t(o - out);
    }
    if (argCount == 2 && timeStamp) {
        // "<dd:hh:mm:ss.mmm> " from the day count and the milliseconds of the day.
        const uint32_t a = args[0], b = args[1];
        *o++ = '<';
        o = decimal(o, a / 86400000u, 2);
        *o++ = ':';
        o = decimal(o, (b / 3600000u) % 24, 2);
        *o++ = ':';
        o = decimal(o, (b / 60000u) % 60, 2);
        *o++ = ':';
        o = decimal(o, (b / 1000u) % 60, 2);
        *o++ = '.';
        o = decimal(o, b % 1000u, 3);
        *o++ = '>';
        *o++ = ' ';
        return size_t(o - out);
    }
    size_t n = renderCompiled(out, kStatementCap, *format, args, argCount);
    if (argCount == 0)
        out[n++] = '\n';
    return n;
}

// Compiled formats are kept up to this many bytes in all; past it a format is
// compiled again for every statement that uses it.
constexpr size_t kCompiledCacheBytes = 32u << 20;

const CompiledFormat* TraceDecoder::compiledFormat(uint8_t subsystem, uint16_t field, bool* timeStamp,
                                                   const char** textOut, uint32_t* textLength) {
    *timeStamp = false;
    *textOut = nullptr;
    *textLength = 0;
    if (field == 0)
        return nullptr;
    const uint32_t number = uint32_t(field) - 1;
    if (firstBlock_[subsystem] != 0) {
        SubsystemBlock& b = blocks_[firstBlock_[subsystem] - 1];
        if (number >= b.stringCount || number >= b.strings.size())
            return nullptr;
        const auto& s = b.strings[number];
        const char* text = reinterpret_cast<const char*>(b.data.data() + s.first);
        *timeStamp = s.second >= 6 && memcmp(text, "TSTAMP", 6) == 0;
        *textOut = text;
        *textLength = s.second;
        const bool blank = style_ == TraceStyle::Shell;
        if (b.compiled.size() != b.strings.size())
            b.compiled.resize(b.strings.size());
        if (b.compiled[number] != nullptr)
            return b.compiled[number].get();
        if (compiledBytes_ >= kCompiledCacheBytes) {
            compileFormat(text, s.second, &scratch_, blank);
            return &scratch_;
        }
        auto f = std::make_unique<CompiledFormat>();
        compileFormat(text, s.second, f.get(), blank);
        compiledBytes_ += sizeof(CompiledFormat) + f->text.size() + f->pieces.size() * sizeof(FormatPiece);
        b.compiled[number] = std::move(f);
        return b.compiled[number].get();
    }
    return nullptr;
}

void TraceDecoder::decodeStatements(TraceSink& sink) {
    if (data_ == nullptr || size_ < kTraceHeaderSize)
        return;
    constexpr size_t kPiece = 64 * 1024;
    std::vector<char> out(kPiece + kStatementRoom);
    size_t used = 0;
    size_t offset = kTraceHeaderSize + size_t(header_.stringsLength);
    while (offset < size_ && size_ - offset >= 4) {
        const uint32_t word = bytes::le32(data_ + offset);
        offset += 4;
        if (word > kMaxStatementWord)
            continue;
        const uint32_t n = word >> 24;
        if (!bytes::rangeFits(offset, 4ull * n, size_))
            continue;
        uint32_t args[4] = {};
        for (uint32_t k = 0; k < n; ++k)
            args[k] = bytes::le32(data_ + offset + 4 * k);
        offset += 4 * n;
        bool timeStamp = false;
        const char* text = nullptr;
        uint32_t textLength = 0;
        const CompiledFormat* f =
            compiledFormat(uint8_t(word >> 16), uint16_t(word), &timeStamp, &text, &textLength);
        used += renderStatement(out.data() + used, f, timeStamp, n, args, style_, text, textLength);
        if (used >= kPiece) {
            sink.text(out.data(), used);
            used = 0;
        }
    }
    if (used != 0)
        sink.text(out.data(), used);
}

std::vector<HealthEntry> parseHealthLog(const uint8_t* data, size_t size) {
    std::vector<HealthEntry> entries;
    for (size_t at = 0; size - at >= kHealthEntrySize && at < size; at += kHealthEntrySize) {
        const uint8_t* p = data + at;
        HealthEntry e;
        e.timestamp0 = bytes::le32(p);
        e.timestamp1 = bytes::le32(p + 4);
        if ((e.timestamp0 == 0 && e.timestamp1 == 0) ||
            (e.timestamp0 == 0xFFFFFFFF && e.timestamp1 == 0xFFFFFFFF))
            break;
        e.sequence = bytes::le16(p + 12);
        e.qualifier = bytes::le16(p + 14);
        e.code = bytes::le32(p + 16);
        e.locale = bytes::le16(p + 20);
        e.argumentType = p[22];
        e.logClass = p[23];
        for (int k = 0; k < 10; ++k)
            e.data[k] = bytes::le32(p + 24 + 4 * k);
        entries.push_back(e);
    }
    return entries;
}

std::vector<std::string> healthEntryLines(const HealthEntry& e) {
    std::vector<std::string> lines;
    char line[128];
    snprintf(line, sizeof line, "Timestamp           : 0x%08x : 0x%08x ", e.timestamp1, e.timestamp0);
    lines.push_back(line);
    snprintf(line, sizeof line, "Log Sequence        : 0x%04x", e.sequence);
    lines.push_back(line);
    snprintf(line, sizeof line, "Log Entry Qualifier : 0x%04x", e.qualifier);
    lines.push_back(line);
    snprintf(line, sizeof line, "Log Code            : 0x%08x", e.code);
    lines.push_back(line);
    snprintf(line, sizeof line, "Locale              : 0x%04x", e.locale);
    lines.push_back(line);
    snprintf(line, sizeof line, "Argument Type       : 0x%02x", e.argumentType);
    lines.push_back(line);
    snprintf(line, sizeof line, "Log Class           : 0x%02x", e.logClass);
    lines.push_back(line);
    for (int k = 0; k < 10; ++k) {
        int n = k == 0 ? snprintf(line, sizeof line, "Log Specific Data   : 0x%08x ", e.data[k])
                       : snprintf(line, sizeof line, "%20s: 0x%08x ", "", e.data[k]);
        std::string l(line, size_t(n));
        // The word's bytes in memory order, as characters when they are 33..126.
        for (int b = 0; b < 4; ++b) {
            uint8_t c = uint8_t(e.data[k] >> (8 * b));
            if (c >= 33 && c <= 126)
                l.push_back(char(c));
        }
        lines.push_back(l);
    }
    lines.push_back("----------------------------------------------");
    return lines;
}

std::string shownText(const uint8_t* data, size_t size) {
    std::string out(size, '.');
    for (size_t i = 0; i < size; ++i)
        out[i] = shown(data[i]);
    return out;
}

} // namespace extrace
