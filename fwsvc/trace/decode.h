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
    // Compiled forms of the strings, made when a statement first uses them.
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
    // The compiled format of a statement, or nullptr; *timeStamp is set when
    // the format begins with TSTAMP, *text and *textLength to the string.
    const CompiledFormat* compiledFormat(uint8_t subsystem, uint16_t field, bool* timeStamp,
                                         const char** text, uint32_t* textLength);
    TraceStyle style_;
    CompiledFormat scratch_;
    // Per subsystem id: index + 1 of the first block that answers it, 0 for none.
    uint8_t firstBlock_[256] = {};
    size_t compiledBytes_ = 0;

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    TraceHeader header_;
    std::vector<SubsystemBlock> blocks_;
};

// Room one rendered statement needs: the bounded rendering and a line end.
constexpr size_t kStatementRoom = kStatementCap + 1;

// Renders one statement (its compiled format or nullptr, whether the format
// begins with TSTAMP, and its arguments) in the given style into out, which
// has kStatementRoom bytes; returns the length. The library style needs the
// format's text (at most kFormatCap bytes are used) for statements without
// arguments.
size_t renderStatement(char* out, const CompiledFormat* format, bool timeStamp, uint32_t argCount,
                       const uint32_t* args, TraceStyle style = TraceStyle::Shell, const char* text = nullptr,
                       uint32_t textLength = 0);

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
