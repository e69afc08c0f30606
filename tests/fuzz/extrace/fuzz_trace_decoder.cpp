// Any bytes as a firmware trace buffer, a binary health log, health-log text
// and a format string with arguments, through the decoders and through their
// library forms into a caller's buffer. Nothing may read outside the input or
// write outside the buffer; the decoded text holds only bytes a terminal
// shows as they are (printable, line feed, tab), and one rendered format
// never exceeds its bound.
#include "fuzz_support.h"
#include "fwsvc/trace/decode.h"
#include "fwsvc/trace/format.h"
#include "fwsvc/trace/library.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// The checks below run over every byte the decoders write; left out of the
// coverage instrumentation they neither slow the run nor add features of
// their own.
#if defined(__clang__)
#define VELD_FUZZ_ORACLE __attribute__((no_sanitize("coverage")))
#else
#define VELD_FUZZ_ORACLE
#endif

namespace {

VELD_FUZZ_ORACLE void requireShown(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (!extrace::shownAsIs(uint8_t(data[i])))
            abort();
}

class CheckingSink : public extrace::TraceSink {
  public:
    void text(const char* data, size_t length) override {
        requireShown(data, length);
        total += length;
    }
    size_t total = 0;
};

using Formatter = uint32_t (*)(const uint8_t*, uint32_t, char*, uint32_t*, const char*);

// A library form into a buffer whose size comes from the input: the text
// stays inside it, ends with a zero byte, and a too-small buffer reports a
// length above its size.
void libraryForm(Formatter format, const uint8_t* p, size_t size, uint32_t capacity) {
    std::vector<char> buffer(capacity + 8, 'Z');
    uint32_t length = capacity;
    const uint32_t status = format(p, uint32_t(size), buffer.data(), &length, nullptr);
    for (size_t i = capacity; i < buffer.size(); ++i)
        if (buffer[i] != 'Z')
            abort();
    if (status != 0 && status != extrace::kStatusBufferTooSmall && status != TESSEL_STATUS_FAILED)
        abort();
    if (status == TESSEL_STATUS_FAILED)
        return;
    if (capacity == 0)
        return;
    const size_t n = strnlen(buffer.data(), capacity);
    if (n == capacity)
        abort(); // not terminated
    requireShown(buffer.data(), n);
    if (status == 0 && length != n)
        abort();
    if (status == extrace::kStatusBufferTooSmall && length <= capacity)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    veldfuzz::silenceOutput();
    std::vector<uint8_t> input(data, data + size); // exactly the input, so overruns are seen
    const uint8_t* p = input.data();

    CheckingSink sink;
    extrace::TraceDecoder decoder;
    if (decoder.open(p, size, sink) == extrace::TraceStatus::Ok) {
        if (decoder.blocks().size() > extrace::kMaxBlocks)
            abort();
        decoder.decodeStatements(sink);
        // Each statement word gives at most one bounded rendering plus a line end.
        if (sink.total > (size / 4 + 1) * (extrace::kStatementCap + 1))
            abort();
    }

    for (const extrace::HealthEntry& e : extrace::parseHealthLog(p, size))
        for (const std::string& l : extrace::healthEntryLines(e))
            requireShown(l.data(), l.size());
    std::string text = extrace::shownText(p, size);
    requireShown(text.data(), text.size());

    // The library forms, into a buffer of a size taken from the input.
    const uint32_t capacity = size >= 2 ? uint32_t(p[size - 1]) << 4 | p[size - 2] % 16 : 0;
    libraryForm(bsdScsiDecodeTraceBuffer, p, size, capacity);
    libraryForm(bsdScsiFormatHealthLogs, p, size, capacity);
    libraryForm(bsdScsiFormatDecodedHealthLogs, p, size, capacity);

    // The input as a format, with its first words as arguments.
    uint32_t args[4] = {};
    if (size != 0)
        memcpy(args, p, size < sizeof args ? size : sizeof args);
    std::string out;
    extrace::renderFormat(&out, reinterpret_cast<const char*>(p), size, args, 4);
    if (out.size() > extrace::kStatementCap)
        abort();
    requireShown(out.data(), out.size());
    return 0;
}
