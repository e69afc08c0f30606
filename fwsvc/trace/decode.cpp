// Decoders of the firmware trace buffer and the health log.
#include "fwsvc/trace/decode.h"

#include <bit>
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
    cache_.assign(kCacheSlots, CacheSlot{});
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

// A little-endian word of the statement area (one load on a little-endian host).
inline uint32_t word32(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    } else {
        return bytes::le32(p);
    }
}

// The time stamp "<dd:hh:mm:ss.mmm> " from the day count (argument 1) and the
// milliseconds of the day (argument 2), as a step of the decoder's own time
// stamp form. Every field has its fixed width: the days of a 32-bit count of
// milliseconds are at most 49, and the other fields are below their limits.
char* timeStampStep(char* o, const uint32_t* args, const FormatStep&, const CompiledFormat&) {
    const uint32_t a = args[0], b = args[1];
    const uint32_t milliseconds = b % 1000u;
    o[0] = '<';
    memcpy(o + 1, kDigitPairs + 2 * (a / 86400000u), 2);
    o[3] = ':';
    memcpy(o + 4, kDigitPairs + 2 * ((b / 3600000u) % 24), 2);
    o[6] = ':';
    memcpy(o + 7, kDigitPairs + 2 * ((b / 60000u) % 60), 2);
    o[9] = ':';
    memcpy(o + 10, kDigitPairs + 2 * ((b / 1000u) % 60), 2);
    o[12] = '.';
    o[13] = char('0' + milliseconds / 100);
    memcpy(o + 14, kDigitPairs + 2 * (milliseconds % 100), 2);
    o[16] = '>';
    o[17] = ' ';
    return o + 18;
}

// The decoder's own forms: the arguments in hexadecimal ("0x%X" words, a line
// end in the shell's style) and the time stamp.
void ownForms(TraceStyle style, CompiledFormat* hexadecimal, CompiledFormat* stamp) {
    std::string text;
    for (unsigned n = 1; n <= 4; ++n) {
        text += n == 1 ? "0x%X" : " 0x%X";
        compileFormat(text.data(), text.size(), &hexadecimal[n]);
        if (style == TraceStyle::Shell)
            appendLineEnd(&hexadecimal[n]);
    }
    // One step of its own before the end (its code is not used).
    literalFormat("", 0, stamp);
    FormatStep step;
    step.render = timeStampStep;
    stamp->steps.insert(stamp->steps.begin(), step);
    stamp->bound = 18;
}

[[gnu::always_inline]] inline char* render(char* o, const StatementFormat& s, uint32_t argCount,
                                           const uint32_t* args) {
    if (s.kind == StatementFormat::Unchecked) [[likely]]
        return renderUnchecked(o, *s.format, args);
    if (s.kind == StatementFormat::Nothing)
        return o;
    o += renderCompiled(o, kStatementCap, *s.format, args, argCount);
    if (argCount == 0)
        *o++ = '\n';
    return o;
}

} // namespace

char* renderStatement(char* o, const StatementFormat& s, uint32_t argCount, const uint32_t* args) {
    return render(o, s, argCount, args);
}

// Compiled formats are kept up to this many bytes in all; past it a format is
// compiled again for every statement that uses it.
constexpr size_t kCompiledCacheBytes = 32u << 20;

StatementFormat TraceDecoder::lookUp(uint32_t word, bool* stable) {
    const uint32_t argCount = word >> 24;
    const uint8_t subsystem = uint8_t(word >> 16);
    const uint16_t field = uint16_t(word);
    const bool shell = style_ == TraceStyle::Shell;
    StatementFormat r;
    *stable = true;
    // No format: the arguments in hexadecimal, nothing without arguments.
    if (argCount != 0) {
        r.kind = StatementFormat::Unchecked;
        r.format = &hexadecimal_[argCount];
    }
    if (field == 0 || firstBlock_[subsystem] == 0)
        return r;
    const uint32_t number = uint32_t(field) - 1;
    SubsystemBlock& b = blocks_[firstBlock_[subsystem] - 1];
    if (number >= b.stringCount || number >= b.strings.size())
        return r;
    const auto& str = b.strings[number];
    const char* text = reinterpret_cast<const char*>(b.data.data() + str.first);
    if (argCount == 2 && str.second >= 6 && memcmp(text, "TSTAMP", 6) == 0) {
        r.kind = StatementFormat::Unchecked;
        r.format = &timeStamp_;
        return r;
    }
    // Statements with arguments: the format; without: the format and a line
    // end, or in the library's style the text as it is and a line end.
    const bool line = argCount == 0;
    auto compile = [&](CompiledFormat* f) {
        if (line && !shell)
            literalFormat(text, str.second, f);
        else
            compileFormat(text, str.second, f, shell);
        if (line && f->bound <= kStatementCap)
            appendLineEnd(f);
    };
    const size_t slot = 2 * size_t(number) + (line ? 1 : 0);
    if (b.compiled.size() != 2 * b.strings.size())
        b.compiled.resize(2 * b.strings.size());
    if (b.compiled[slot] != nullptr) {
        r.format = b.compiled[slot].get();
    } else if (compiledBytes_ >= kCompiledCacheBytes) {
        compile(&scratch_);
        r.format = &scratch_;
        *stable = false;
    } else {
        auto f = std::make_unique<CompiledFormat>();
        compile(f.get());
        compiledBytes_ += sizeof(CompiledFormat) + f->text.size() + f->pieces.size() * sizeof(FormatPiece) +
                          f->steps.size() * sizeof(FormatStep);
        b.compiled[slot] = std::move(f);
        r.format = b.compiled[slot].get();
    }
    // A line end was added above only when the rendering fits; otherwise the
    // bounded rendering gets it after.
    const size_t bound = r.format->bound - (r.format->lineEnd ? 1 : 0);
    r.kind = bound <= kStatementCap ? StatementFormat::Unchecked : StatementFormat::Bounded;
    return r;
}

inline const StatementFormat& TraceDecoder::statementFormat(uint32_t word) {
    CacheSlot& slot = cache_[(word ^ (word >> 10) ^ (word >> 20)) & (kCacheSlots - 1)];
    if (slot.word == word) [[likely]]
        return slot.value;
    return missed(slot, word);
}

const StatementFormat& TraceDecoder::missed(CacheSlot& slot, uint32_t word) {
    bool stable = true;
    StatementFormat f = lookUp(word, &stable);
    if (!stable) {
        // Compiled into the scratch format: good for this statement only.
        scratchFormat_ = f;
        return scratchFormat_;
    }
    slot.word = word;
    slot.value = f;
    return slot.value;
}

void TraceDecoder::decodeStatements(TraceSink& sink) {
    if (data_ == nullptr || size_ < kTraceHeaderSize)
        return;
    if (cache_.size() != kCacheSlots)
        cache_.assign(kCacheSlots, CacheSlot{});
    ownForms(style_, hexadecimal_, &timeStamp_);
    // The arguments a statement carries, by its argument count, as masks of
    // two 64-bit halves of the four words after the statement word; the
    // words past the arguments read as 0.
    static constexpr uint64_t kArgMask[5][2] = {
        {0, 0}, {0xFFFFFFFFull, 0}, {~0ull, 0}, {~0ull, 0xFFFFFFFFull}, {~0ull, ~0ull}};
    constexpr size_t kPiece = 64 * 1024;
    std::unique_ptr<char[]> out(new char[kPiece + kStatementRoom]);
    char* const begin = out.get();
    char* o = begin;
    const uint8_t* const data = data_;
    const size_t size = size_;
    size_t offset = kTraceHeaderSize + size_t(header_.stringsLength);
    while (offset < size && size - offset >= 4) {
        const uint32_t word = word32(data + offset);
        offset += 4;
        if (word > kMaxStatementWord)
            continue;
        const uint32_t n = word >> 24;
        const size_t left = size - offset;
        if (left < 4ull * n)
            continue;
        uint32_t args[kArgSlots] = {};
        if (std::endian::native == std::endian::little && left >= 16) {
            // Four words are there to read: taken whole and masked.
            uint64_t halves[2];
            memcpy(halves, data + offset, 16);
            halves[0] &= kArgMask[n][0];
            halves[1] &= kArgMask[n][1];
            memcpy(args, halves, 16);
        } else {
            for (uint32_t k = 0; k < n; ++k)
                args[k] = word32(data + offset + 4 * k);
        }
        offset += 4 * n;
        o = render(o, statementFormat(word), n, args);
        if (size_t(o - begin) >= kPiece) {
            sink.text(begin, size_t(o - begin));
            o = begin;
        }
    }
    if (o != begin)
        sink.text(begin, size_t(o - begin));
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
