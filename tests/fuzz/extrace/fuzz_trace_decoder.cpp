// Any bytes as a firmware trace buffer, a binary health log, health-log text
// and a format string with arguments. Nothing may read outside the input; the
// decoded text holds only bytes a terminal shows as they are (printable, line
// feed, tab), and one rendered format never exceeds its bound.
#include "expander/trace/decode.h"
#include "expander/trace/format.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void requireShown(const char* data, size_t length) {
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
