// Decoders of what the firmware keeps for service: the binary trace buffer
// (header, embedded format strings by subsystem, compact statements) and the
// health log (64-byte entries). Both work on bytes read from the device and
// check every length, count and offset against the buffer they came in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fwsvc/trace/format.h"

namespace extrace {

// ---- Trace buffer ----------------------------------------------------------

constexpr size_t kTraceHeaderSize = 16;
constexpr size_t kBlockHeaderSize = 16;
constexpr size_t kMaxBlocks = 32;
constexpr uint32_t kMaxStatementWord = 0x04FFFFFF;

struct TraceHeader {
    uint32_t version = 0;
    uint32_t length = 0;
    bool stringsIncluded = false;
    uint32_t stringsLength = 0; // S
};

enum class TraceStatus {
    Ok,
    TooSmall,       // fewer than 16 bytes
    BadVersion,     // version other than 1
    StringsTooLong, // S greater than the buffer size minus 16
};

// One subsystem block of the strings area, with its strings indexed once.
struct SubsystemBlock {
    uint16_t subsystem = 0;
    uint16_t stringCount = 0;
    uint32_t dataLength = 0;
    uint32_t reserved = 0;
    std::vector<uint8_t> data;
    // Offset and length of string i in data; only strings that end in a zero
    // byte inside the block are here.
    std::vector<std::pair<uint32_t, uint32_t>> strings;
    // Compiled forms of the strings, made when a statement first uses them:
    // two for string i, at 2i for statements with arguments and at 2i + 1 for
    // those without (which end with a line end, and in the library's style
    // are the string's text as it is).
    std::vector<std::unique_ptr<CompiledFormat>> compiled;
};

// How statements are rendered. Shell: %#x, %#X and %#o print a blank and
// the plain conversion, a statement without arguments is its format rendered
// and a line end, the hexadecimal fallback ends its line. Library: the
// alternate forms keep their usual meaning, a statement without arguments
// is its format text as it is and a line end, the fallback gets no line end.
enum class TraceStyle { Shell, Library };

// Receives the decoded text and the decoder's debug lines.
class TraceSink {
  public:
    virtual ~TraceSink() = default;
    virtual void text(const char* data, size_t length) = 0;
    virtual void debug(const std::string& /*line*/) {}
};

// What a statement word (its argument count, subsystem and string number)
// resolves to, and so how the statement is rendered.
struct StatementFormat {
    enum Kind : uint8_t {
        Nothing,   // no format and no arguments
        Unchecked, // the format rendered unchecked: any rendering fits kStatementCap
        Bounded,   // the format rendered within kStatementCap (and a line end without arguments)
    };
    Kind kind = Nothing;
    // The statement's whole form: the device's format, or the decoder's own
    // (the hexadecimal fallback, the time stamp, the library's plain text),
    // with the line end the statement gets.
    const CompiledFormat* format = nullptr;
};

class TraceDecoder {
  public:
    explicit TraceDecoder(TraceStyle style = TraceStyle::Shell) : style_(style) {}
    // Reads the header and the strings area; the buffer must stay valid
    // until decodeStatements has run.
    TraceStatus open(const uint8_t* data, size_t size, TraceSink& sink);
    const TraceHeader& header() const { return header_; }
    const std::vector<SubsystemBlock>& blocks() const { return blocks_; }
    // Renders every statement of the statement area to the sink.
    void decodeStatements(TraceSink& sink);

  private:
    // What a statement word resolves to, looked up once per word and then
    // kept in a small direct-mapped table: a trace repeats a few statement
    // words millions of times.
    const StatementFormat& statementFormat(uint32_t word);
    // The lookup itself, by the block table; *stable is false when the
    // format was compiled into the scratch format.
    StatementFormat lookUp(uint32_t word, bool* stable);
    TraceStyle style_;
    CompiledFormat scratch_;
    StatementFormat scratchFormat_;
    // The decoder's own forms: the arguments in hexadecimal (by count) and
    // the time stamp.
    CompiledFormat hexadecimal_[5];
    CompiledFormat timeStamp_;
    // Per subsystem id: index + 1 of the first block that answers it, 0 for none.
    uint8_t firstBlock_[256] = {};
    size_t compiledBytes_ = 0;
    struct CacheSlot {
        uint32_t word = ~0u; // never a statement word
        StatementFormat value;
    };
    static constexpr size_t kCacheSlots = 1024;
    std::vector<CacheSlot> cache_;
    // A word not in the table: looked up and put in its slot.
    const StatementFormat& missed(CacheSlot& slot, uint32_t word);

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    TraceHeader header_;
    std::vector<SubsystemBlock> blocks_;
};

// Room one rendered statement needs: the bounded rendering, a line end, and
// the bytes the unchecked renderer may write past its text.
constexpr size_t kStatementRoom = kStatementCap + 1 + kRenderSlack;

// Renders one statement (what its word resolves to and its arguments) into
// out, which has kStatementRoom bytes; args holds kArgSlots words, those
// past the statement's arguments 0. Returns the end of the text.
char* renderStatement(char* out, const StatementFormat& format, uint32_t argCount, const uint32_t* args);

// ---- Health log ------------------------------------------------------------

constexpr size_t kHealthEntrySize = 64;

struct HealthEntry {
    uint32_t timestamp0 = 0; // word at 0
    uint32_t timestamp1 = 0; // word at 4, printed first
    uint16_t sequence = 0;
    uint16_t qualifier = 0;
    uint32_t code = 0;
    uint16_t locale = 0;
    uint8_t argumentType = 0;
    uint8_t logClass = 0;
    uint32_t data[10] = {};
};

// The entries of a binary health log, up to the end entry (both timestamp
// words 0, or both all ones) or the last whole 64-byte entry.
std::vector<HealthEntry> parseHealthLog(const uint8_t* data, size_t size);
// The printed lines of one entry, in order.
std::vector<std::string> healthEntryLines(const HealthEntry& e);
// The firmware's rendered text as it is shown: printable bytes, line feeds
// and tabs as they are, any other byte as '.'.
std::string shownText(const uint8_t* data, size_t size);

} // namespace extrace
