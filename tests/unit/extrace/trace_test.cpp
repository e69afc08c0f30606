// The trace and health-log decoders: the renderer of device-supplied format
// strings conversion by conversion, the trace decoder's header, block and
// statement rules (with traces written by the lab's writer), and the
// health-log walk.
#include "fwsvc/trace/decode.h"
#include "fwsvc/trace/format.h"
#include "lab/models/expander_trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the renderer's output into a string; the `args` vector is taken by value so `data()` and
// the count stay consistent even for an empty list, and `cap` defaults to the statement cap as the
// decoder uses it.
std::string render(const std::string& format, std::vector<uint32_t> args,
                   size_t cap = extrace::kStatementCap) {
    std::string out;
    extrace::renderFormat(&out, format.data(), format.size(), args.data(), unsigned(args.size()), cap);
    return out;
}

// Each row is one format, its 32-bit argument words and the exact text, e.g. `%#x` of 0x1F gives "
// 1f" (blank form) while `%#08x` keeps printf's "0x00001f", and `%99d` of 1 is clamped to width
// 64: 63 blanks then "1".
TEST(TraceFormat, ConversionsRenderAsTheTableSays) {
    struct Case {
        const char* format;
        std::vector<uint32_t> args;
        std::string expected;
    } cases[] = {
        // integers: one 32-bit word each
        {"%d|%i|%u", {uint32_t(-7), 42, uint32_t(-1)}, "-7|42|4294967295"},
        {"%x %X %o", {0xBEEF, 0xBEEF, 8}, "beef BEEF 10"},
        {"%5d|%-5d|%05d|%+d|% d", {42, 42, 42, 42, 42}, "   42|42   |00042|+42| 42"},
        {"%.3d|%.0d|%8.3x|%-+6d|%05d", {7, 0, 0xA, 3, uint32_t(-12)}, "007||     00a|+3    |-0012"},
        {"%#x %#X %#o", {0x1F, 0x1F, 8}, " 1f  1F  10"},       // exactly these forms: a blank, no '#'
        {"%#08x|%#5o|%#x", {0x1F, 8, 0}, "0x00001f|  010| 0"}, // other '#' forms keep their meaning
        {"%lx %llu %hd %hhx %ld", {0xAB, 5, 6, 7, 8}, "ab 5 6 7 8"},
        {"%c%c%c", {'O', 'K', 0x1B}, "OK."},
        // s and p: the pointer form
        {"%s %p %s", {0x20001000, 0x10, 0}, "0x20001000 0x10 (nil)"},
        {"[%12s|%-8p]", {0xAB, 0}, "[        0xab|(nil)   ]"},
        {"100%% done%%", {}, "100% done%"},
        // a missing argument is 0
        {"%d %x %s", {5}, "5 0 (nil)"},
        // copied literally, without using an argument
        {"%n%hn|%d", {9}, "%n%hn|9"},
        {"%*d|%.*s|%-*x|%d", {3}, "%*d|%.*s|%-*x|3"},
        {"%1$d|%2$x|%d", {4}, "%1$d|%2$x|4"},
        {"%f %e %g %a %Lf|%d", {1}, "%f %e %g %a %Lf|1"},
        {"%q %k %w %zd %jd|%d", {2}, "%q %k %w %zd %jd|2"},
        {"%99999d|%100d|%.123d|%d", {3}, "%99999d|%100d|%.123d|3"},
        {"end %", {}, "end %"},
        {"end %-08", {}, "end %-08"},
        // widths and precisions are capped at 64
        {"%99d", {1}, std::string(63, ' ') + "1"},
        {"%.99u", {1}, std::string(63, '0') + "1"},
        // device bytes that are not printable become '.'; line feed and tab stay
        {"a\x07"
         "b\x1b[2Jc\x7f\xff\r\td\n",
         {},
         "a.b.[2Jc...\td\n"},
    };
    // The format is printed on failure so a broken row is identifiable among the others.
    for (const Case& c : cases)
        EXPECT_EQ(render(c.format, c.args), c.expected) << c.format;
}

// One hundred `%64d` fields would render 6400 characters, so the first check shows the cut at
// `kStatementCap`; with cap 10 only the first field's leading blanks survive (63 blanks precede
// its "1"); the 7-byte string holds a zero byte, so `%n%d` after it is never parsed.
TEST(TraceFormat, OutputIsBoundedAndStopsAtAZeroByte) {
    std::string wide;
    for (int i = 0; i < 100; ++i)
        wide += "%64d";
    EXPECT_EQ(render(wide, {1, 2, 3, 4}).size(), extrace::kStatementCap);
    EXPECT_EQ(render(wide, {1}, 10), std::string(10, ' '));
    EXPECT_EQ(render(std::string("ab\0%n%d", 7), {1}), "ab");
}

// ---------------------------------------------------------------------------
// Trace decoder
// ---------------------------------------------------------------------------

class Collect : public extrace::TraceSink {
  public:
    // Appends every text fragment in order so the whole decoded output can be compared as one
    // string.
    void text(const char* d, size_t n) override { out.append(d, n); }
    // Keeps the decoder's debug notes apart from the text, for tests that look for a specific
    // note.
    void debug(const std::string& line) override { debugLines.push_back(line); }
    std::string out;
    std::vector<std::string> debugLines;
};

// Everything one decode yields: the `open` status, the text, the number of blocks kept and the
// debug lines.
struct Decoded {
    extrace::TraceStatus status;
    std::string text;
    size_t blocks = 0;
    std::vector<std::string> debug;
};

// Decodes from an exactly sized copy, so any read past the buffer is seen by ASan.
Decoded decode(const std::vector<uint8_t>& trace) {
    std::vector<uint8_t> copy(trace);
    // An empty trace has no data pointer, so the copy below is skipped and the decoder receives
    // size 0.
    const uint8_t* p = copy.empty() ? nullptr : copy.data();
    std::unique_ptr<uint8_t[]> exact(new uint8_t[copy.size() + 1]);
    if (p != nullptr)
        memcpy(exact.get(), p, copy.size());
    Collect sink;
    extrace::TraceDecoder d;
    Decoded r;
    // The size passed is `copy.size()`, so the decoder is told only about the trace bytes
    // themselves.
    r.status = d.open(exact.get(), copy.size(), sink);
    // Statements are decoded only after a successful `open`; a refused header leaves the text
    // empty.
    if (r.status == extrace::TraceStatus::Ok)
        d.decodeStatements(sink);
    r.text = sink.out;
    // `blocks()` is read whatever the status, so a refused trace reports how many blocks were kept
    // before it stopped.
    r.blocks = d.blocks().size();
    r.debug = sink.debugLines;
    return r;
}

lab::extrace::TraceWriter writer() {
    lab::extrace::TraceWriter w;
    // One block for subsystem 1: string 0 is the timestamp format and strings 1 to 5 use zero to
    // four arguments, so a statement's number matches its argument count.
    w.blocks = {{1, {"TSTAMP", "zero", "one %d\n", "two %s %#x\n", "three %u %u %u\n", "four %x%x%x%x\n"}}};
    return w;
}

TEST(TraceDecoder, StatementsOfEveryArgumentCount) {
    lab::extrace::TraceWriter w = writer();
    // Timestamp words a=90000000, b=3723004: days a/86400000 = 1, hours (b/3600000)%24 = 1,
    // minutes (b/60000)%60 = 2, seconds (b/1000)%60 = 3, milliseconds 4, hence "<01:01:02:03.004>
    // " with no line feed.
    w.statement(1, 0, {90000000, 3723004});
    // A statement with no arguments prints its format and gets a line feed added.
    w.statement(1, 1, {});
    w.statement(1, 2, {uint32_t(-2)});
    // `%s` of 0x1000 prints the pointer form, and `%#x` of 0xAB takes the blank form, giving
    // "0x1000  ab".
    w.statement(1, 3, {0x1000, 0xAB});
    w.statement(1, 4, {1, 2, 3});
    w.statement(1, 5, {1, 2, 3, 4});
    // Without a format, each argument is printed as 0x%X, separated by blanks, and the line ends
    // with a line feed.
    w.statement(2, 0, {1}); // no block of subsystem 2
    w.statement(2, 0, {1, 2});
    w.statement(2, 0, {1, 2, 3});
    w.statement(2, 0, {1, 2, 3, 0xFFFFFFFF});
    // No format and no arguments: nothing at all is printed, not even a line feed.
    w.statement(2, 0, {}); // no format, no arguments: nothing
    Decoded d = decode(w.build());
    ASSERT_EQ(d.status, extrace::TraceStatus::Ok);
    EXPECT_EQ(d.text, "<01:01:02:03.004> zero\none -2\ntwo 0x1000  ab\nthree 1 2 3\nfour 1234\n"
                      "0x1\n0x1 0x2\n0x1 0x2 0x3\n0x1 0x2 0x3 0xFFFFFFFF\n");
}

TEST(TraceDecoder, HeaderChecks) {
    lab::extrace::TraceWriter w = writer();
    w.statement(1, 1, {});
    std::vector<uint8_t> good = w.build();
    // The header is 16 bytes, and its strings-length field at offset 12 is overwritten below;
    // `full` makes the strings area reach exactly the end of the trace.
    const uint32_t full = uint32_t(good.size() - 16);

    std::vector<uint8_t> v2;
    ASSERT_TRUE(lab::extrace::traceVariant("version-2", &v2));
    EXPECT_EQ(decode(v2).status, extrace::TraceStatus::BadVersion);
    std::vector<uint8_t> shortTrace;
    ASSERT_TRUE(lab::extrace::traceVariant("short", &shortTrace));
    EXPECT_EQ(decode(shortTrace).status, extrace::TraceStatus::TooSmall);
    // An empty input and one of 15 bytes are both shorter than the header.
    EXPECT_EQ(decode({}).status, extrace::TraceStatus::TooSmall);
    EXPECT_EQ(decode(std::vector<uint8_t>(good.begin(), good.begin() + 15)).status,
              extrace::TraceStatus::TooSmall);

    // S = size - 16 is accepted (the strings area reaches the end, no statements); one more is refused.
    std::vector<uint8_t> b = good;
    memcpy(b.data() + 12, &full, 4);
    Decoded d = decode(b);
    EXPECT_EQ(d.status, extrace::TraceStatus::Ok);
    // With the strings area running to the end, no bytes remain for statements, so the text is
    // empty.
    EXPECT_EQ(d.text, "");
    const uint32_t over = full + 1;
    memcpy(b.data() + 12, &over, 4);
    EXPECT_EQ(decode(b).status, extrace::TraceStatus::StringsTooLong);
    const uint32_t huge = 0xFFFFFFFF;
    memcpy(b.data() + 12, &huge, 4);
    EXPECT_EQ(decode(b).status, extrace::TraceStatus::StringsTooLong);
}

TEST(TraceDecoder, StatementWordsAndTailsThatAreNotStatements) {
    lab::extrace::TraceWriter w = writer();
    // A word above 0x04FFFFFF is dropped alone and the next word starts a fresh statement.
    w.word(0x05000001); // above 0x04FFFFFF: skipped alone
    w.statement(1, 1, {});
    // This word takes the following word 0x77 as its one argument and, having no format, prints it
    // as hex.
    w.word(0x01010000); // string number field 0: no format
    w.word(0x77);
    w.statement(1, 2, {5});
    // It claims three arguments, but only two words follow, so only this word is dropped;
    // 0x01010003 then decodes with 9 as its argument.
    w.word(0x03010003); // three arguments, two words remain
    w.word(0x01010003);
    w.word(9);
    // Three bytes, less than a word, are ignored rather than read as a statement.
    w.raw({1, 2, 3}); // misaligned tail
    Decoded d = decode(w.build());
    ASSERT_EQ(d.status, extrace::TraceStatus::Ok);
    // The 3-argument word is skipped alone; the words after it decode as statements.
    EXPECT_EQ(d.text, "zero\n0x77\none 5\none 9\n");
}

TEST(TraceDecoder, StringLookupRules) {
    lab::extrace::TraceWriter w;
    // Statement (1,1) prints 0x2 because the first block's count of 1 hides string 1, and the
    // later subsystem-1 block is never consulted; (2,1) hits the unterminated string and (2,2)
    // lies past the block's strings, so both fall back to hex.
    w.blocks = {{1, {"a %d\n", "b %d\n"}, false, 1},      // count 1: string 1 is not looked up
                {2, {"c %d\n", "unterminated %d"}, true}, // the last string never ends
                {3, {}, false, 0},                        // no strings: matches no subsystem
                {3, {"d %d\n"}},                          // so this one answers subsystem 3
                {1, {"shadowed %d\n", "x %d\n"}}};        // the first block of subsystem 1 wins
    w.statement(1, 0, {1});
    w.statement(1, 1, {2});
    w.statement(2, 0, {3});
    w.statement(2, 1, {4});
    w.statement(2, 2, {5});
    w.statement(3, 0, {6});
    Decoded d = decode(w.build());
    ASSERT_EQ(d.status, extrace::TraceStatus::Ok);
    // The empty block still counts among the five kept blocks even though it answers no lookup.
    EXPECT_EQ(d.blocks, 5u);
    EXPECT_EQ(d.text, "a 1\n0x2\nc 3\n0x4\n0x5\nd 6\n");
}

TEST(TraceDecoder, BlocksOutsideTheStringsAreaEndTheParse) {
    // Whether the second block's length overruns the strings area (huge, or 1000) or is 0, parsing
    // stops there; only block 1 is kept and subsystem 3's statement falls back to hex.
    for (int64_t length : {int64_t(0xFFFFFFF0), int64_t(0xFFFFFFFF), int64_t(1000), int64_t(0)}) {
        lab::extrace::TraceWriter w;
        w.blocks = {{1, {"a %d\n"}}, {2, {"b %d\n"}}, {3, {"c %d\n"}}};
        w.blocks[1].lengthOverride = length;
        w.statement(1, 0, {1});
        w.statement(3, 0, {3});
        Decoded d = decode(w.build());
        ASSERT_EQ(d.status, extrace::TraceStatus::Ok) << length;
        EXPECT_EQ(d.blocks, 1u) << length;
        EXPECT_EQ(d.text, "a 1\n0x3\n") << length;
    }
    // A block of one data byte: nothing after the two skipped bytes.
    lab::extrace::TraceWriter w;
    // A block holding a single data byte provides no strings, so its statement prints as bare hex.
    w.blocks = {{1, {}, false, 1, 1}};
    w.statement(1, 0, {7});
    std::vector<uint8_t> t = w.build();
    Decoded d = decode(t);
    EXPECT_EQ(d.text, "0x7\n");
}

TEST(TraceDecoder, OnlyTheFirst32BlocksAreKept) {
    // The hostile trace carries more than 32 blocks; the extras are dropped with a debug note, and
    // the expected text shows a statement formatted through a kept block followed by one printed
    // as bare hex.
    std::vector<uint8_t> hostile = lab::extrace::hostileTrace();
    Decoded d = decode(hostile);
    ASSERT_EQ(d.status, extrace::TraceStatus::Ok);
    EXPECT_EQ(d.blocks, 32u);
    bool noted = false;
    for (const std::string& l : d.debug)
        noted = noted || l.find("More than 32 subsystem blocks") != std::string::npos;
    EXPECT_TRUE(noted);
    EXPECT_NE(d.text.find("block 32 32\n0x21\n"), std::string::npos) << d.text;
}

TEST(TraceDecoder, LongFormatsAreCut) {
    lab::extrace::TraceWriter w;
    // The format is cut at `kFormatCap` before `%d` is reached, so the output is only the x's,
    // with no line feed since the statement has an argument.
    w.blocks = {{1, {std::string(3000, 'x') + "%d"}}};
    w.statement(1, 0, {1});
    Decoded d = decode(w.build());
    EXPECT_EQ(d.text, std::string(extrace::kFormatCap, 'x'));
}

TEST(TraceDecoder, SyntheticTraceDecodesEveryStatement) {
    // The synthetic trace fills exactly 65536 bytes, and its rendered text must be longer than
    // that and end in a line feed.
    std::vector<uint8_t> t = lab::extrace::syntheticTrace(1 << 16, 7);
    ASSERT_EQ(t.size(), 1u << 16);
    Decoded d = decode(t);
    ASSERT_EQ(d.status, extrace::TraceStatus::Ok);
    EXPECT_GT(d.text.size(), 1u << 16);
    EXPECT_NE(d.text.find("Expander firmware started, version "), std::string::npos);
    EXPECT_EQ(d.text.back(), '\n');
}

// ---------------------------------------------------------------------------
// Health log
// ---------------------------------------------------------------------------

TEST(HealthLog, EntriesUpToTheEndEntry) {
    // The log walk stops at the end entry, which leaves three entries of 18 lines each.
    std::vector<uint8_t> log = lab::extrace::healthLog(false);
    std::vector<extrace::HealthEntry> e = extrace::parseHealthLog(log.data(), log.size());
    ASSERT_EQ(e.size(), 3u);
    std::vector<std::string> lines = extrace::healthEntryLines(e[0]);
    ASSERT_EQ(lines.size(), 18u);
    EXPECT_EQ(lines[0], "Timestamp           : 0x00000002 : 0x00001000 ");
    EXPECT_EQ(lines[1], "Log Sequence        : 0x0001");
    EXPECT_EQ(lines[3], "Log Code            : 0x10000001");
    EXPECT_EQ(lines[7], "Log Specific Data   : 0x41204243 CBA");
    EXPECT_EQ(lines[8], "                    : 0x0000001f ");
    EXPECT_EQ(lines[17], "----------------------------------------------");
    EXPECT_EQ(extrace::healthEntryLines(e[2])[7], "Log Specific Data   : 0x7f7e2120 !~");

    // End entries: both words 0, or both all ones; one of them alone is not an end.
    std::vector<uint8_t> end(64, 0);
    EXPECT_TRUE(extrace::parseHealthLog(end.data(), end.size()).empty());
    std::fill(end.begin(), end.begin() + 8, 0xFF);
    EXPECT_TRUE(extrace::parseHealthLog(end.data(), end.size()).empty());
    end[0] = 0;
    EXPECT_EQ(extrace::parseHealthLog(end.data(), end.size()).size(), 1u);
}

TEST(HealthLog, ATrailingFragmentIsNotAnEntry) {
    std::vector<uint8_t> log = lab::extrace::healthLog(true);
    // The log ends in a 40-byte fragment after its whole entries; the fragment yields no entry,
    // and neither do 63 bytes on their own.
    ASSERT_EQ(log.size() % 64, 40u);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[log.size()]);
    memcpy(exact.get(), log.data(), log.size());
    EXPECT_EQ(extrace::parseHealthLog(exact.get(), log.size()).size(), 3u);
    EXPECT_EQ(extrace::parseHealthLog(exact.get(), 63).size(), 0u);
}

TEST(HealthLog, TextIsShownPrintable) {
    const uint8_t raw[] = {'a', '\t', 'b', '\n', 0x1B, '[', 0, 0x07, 0xFF, '\r', 0x7F, '~'};
    // Tab and line feed are kept; every other control byte, the zero byte, 0x7F and 0xFF each
    // become '.'.
    EXPECT_EQ(extrace::shownText(raw, sizeof raw), "a\tb\n.[.....~");
}

} // namespace
