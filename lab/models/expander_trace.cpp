// The lab's writers of expander trace buffers and health logs.
#include "lab/models/expander_trace.h"

#include "lab/lab.h"

#include <cstring>

namespace lab::extrace {

namespace {

// Appends v as four little-endian bytes, the byte order of every field in these buffers.
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
// Appends the low byte and then the high byte of v, little-endian.
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// Overwrites the four bytes at `at` with v, little-endian; `at` + 4 must not pass the end of b, so
// it is used only on fields that are already written.
void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// Subsystems 1 and 2 hold the format strings that the demo, variant and synthetic traces refer to;
// subsystem 3 sets countOverride 0 and has no strings, so build pads its data to four bytes.
std::vector<TraceBlock> demoBlocks() {
    return {
        {1,
         {"TSTAMP", "Expander firmware started, version %d.%d.%d.%d\n", "Heartbeat", "Task %s state %#x\n",
          "Temperature %d C\n", "Boot reason %-8s|%5u|%-5d|%05x\n"}},
        {2, {"Phy %d link up at rate 0x%02x\n", "Phy %u error counters: %u %u\n", "Phy %02d: %c%c%c\n"}},
        {3, {}, false, 0}, // a block without strings matches no subsystem
    };
}

} // namespace

void TraceWriter::statement(uint8_t subsystem, uint16_t number, std::initializer_list<uint32_t> args) {
    statement(subsystem, number, args.begin(), unsigned(args.size()));
}

void TraceWriter::statement(uint8_t subsystem, uint16_t number, const uint32_t* args, unsigned count) {
    // The statement word puts the argument count in the top byte, the subsystem in the next byte
    // and the string number plus one in the low 16 bits, then one word per argument follows;
    // string 3 of subsystem 1 with two arguments gives 0x02010004.
    put32(statements_, uint32_t(count) << 24 | uint32_t(subsystem) << 16 | uint16_t(number + 1));
    for (unsigned i = 0; i < count; ++i)
        put32(statements_, args[i]);
}

// word and raw skip the statement encoding, so a test can put any word or an odd number of bytes
// into the statement area.
void TraceWriter::word(uint32_t w) {
    put32(statements_, w);
}

void TraceWriter::raw(std::initializer_list<uint8_t> b) {
    statements_.insert(statements_.end(), b.begin(), b.end());
}

std::vector<uint8_t> TraceWriter::build() const {
    std::vector<uint8_t> area;
    for (const TraceBlock& b : blocks) {
        std::vector<uint8_t> data = {0x5A, 0xA5}; // two bytes the reader skips
        for (size_t i = 0; i < b.strings.size(); ++i) {
            data.insert(data.end(), b.strings[i].begin(), b.strings[i].end());
            // Every string gets its zero byte, except the last one of a block marked
            // lastUnterminated.
            if (!(b.lastUnterminated && i + 1 == b.strings.size()))
                data.push_back(0);
        }
        // A block with no strings and a zero count still carries four data bytes: the two marker
        // bytes and two zeros.
        if (b.strings.empty() && b.countOverride == 0)
            data.resize(4, 0);
        // Each block is a 16-byte header followed by its data; the header holds the subsystem, the
        // string count, the data length, 0xC0DE0000 with the subsystem in its low bits, and a zero
        // word. The count and length take the overrides when those are not negative. Block 3 of
        // the demo comes to 16 + 4 = 20 bytes.
        put16(area, b.subsystem);
        put16(area, uint16_t(b.countOverride >= 0 ? b.countOverride : int64_t(b.strings.size())));
        put32(area, uint32_t(b.lengthOverride >= 0 ? b.lengthOverride : int64_t(data.size())));
        put32(area, 0xC0DE0000u | b.subsystem);
        put32(area, 0);
        area.insert(area.end(), data.begin(), data.end());
    }
    // The buffer header is four words (version, total length, flags, strings-area length S), then
    // the blocks, then the statements exactly as written.
    std::vector<uint8_t> out;
    put32(out, version);
    put32(out, 0); // total length, set below
    put32(out, flags);
    put32(out, uint32_t(stringsLengthOverride >= 0 ? stringsLengthOverride : int64_t(area.size())));
    out.insert(out.end(), area.begin(), area.end());
    out.insert(out.end(), statements_.begin(), statements_.end());
    // The total length is known only once everything is appended, so it is patched into word 1
    // last.
    set32(out, 4, uint32_t(out.size()));
    return out;
}

std::vector<uint8_t> demoTrace() {
    TraceWriter w;
    w.blocks = demoBlocks();
    // Each statement names a format by subsystem and string number; this one is string 0 of
    // subsystem 1, "TSTAMP", with two argument words.
    w.statement(1, 0, {90000000, 3723004});
    w.statement(1, 1, {4, 2, 1, 0});
    w.statement(1, 0, {90000000, 3724010});
    w.statement(1, 2, {});
    w.statement(1, 3, {0x20001000, 0x1F});
    w.statement(1, 3, {0, 0});
    // Arguments are raw 32-bit words: -5 is stored as 0xFFFFFFFB, and its sign comes back only
    // through the %d conversion that reads it.
    w.statement(1, 4, {uint32_t(-5)});
    w.statement(1, 5, {0x40, 7, uint32_t(-3), 0xAB});
    w.statement(2, 0, {3, 0x0B});
    w.statement(2, 1, {3, 0, 2});
    // The third %c receives 0x1B, so the formatted output carries an ESC byte.
    w.statement(2, 2, {7, 'O', 'K', 0x1B});
    w.statement(9, 0, {0xDEAD});     // unknown subsystem
    w.statement(2, 40, {1, 2, 3});   // no such string
    w.statement(3, 0, {1, 2, 3, 4}); // block without strings
    // Count byte 5 is one more than the four arguments a statement may carry.
    w.word(0x05000001);              // not a statement
    w.statement(1, 2, {});
    return w.build();
}

std::vector<uint8_t> hostileTrace() {
    TraceWriter w;
    TraceBlock formats;
    formats.subsystem = 1;
    // Subsystem 1's strings are given as they stand; string 6 is written without its zero byte
    // because lastUnterminated is set below.
    formats.strings = {"%n%n%n%n",
                       "a%*d|%99999d|%f|%.*s|%1$x|%lld|%hhx|%Lf|%q|%",
                       "%s%s%s%s\n",
                       "bell\x07 esc\x1b[2J del\x7f high\xff\n",
                       "%64d|%99d|%-64x|%.64u\n",
                       "%%n %%s %5%\n",
                       "never terminated %n%s%s%s"};
    formats.lastUnterminated = true;
    w.blocks.push_back(formats);
    // 33 blocks in all: the 33rd (subsystem 33) is past the decoder's table.
    for (uint16_t k = 2; k <= 33; ++k)
        w.blocks.push_back({k, {"block " + std::to_string(k) + " %d\n"}});
    // String 0 is written first with no arguments and then with four words, so its %n conversions
    // find either nothing or plain numbers.
    w.statement(1, 0, {});
    w.statement(1, 0, {1, 2, 3, 4});
    w.statement(1, 1, {5, 6, 7, 8});
    w.statement(1, 2, {0x1000, 0, 0x2000});
    w.statement(1, 3, {});
    w.statement(1, 4, {uint32_t(-1), 99, 0xABCD, 12});
    w.statement(1, 5, {1});
    w.statement(1, 6, {1, 2}); // unterminated: no format
    w.statement(1, 7, {1});    // past the string count
    w.statement(32, 0, {32});  // the 32nd block
    w.statement(33, 0, {33});  // the ignored 33rd block
    w.word(0x05000001);        // above 0x04FFFFFF
    w.word(0xFFFFFFFF);
    w.word(0x01010000); // string number field 0
    w.word(0x11);       // its argument, read as a statement word
    w.word(0x04010002); // four arguments, but only one word and a tail remain
    w.word(0x12345678);
    w.raw({0x01, 0x02, 0x03}); // misaligned tail
    return w.build();
}

bool traceVariant(const std::string& name, std::vector<uint8_t>* out) {
    TraceWriter w;
    w.blocks = demoBlocks();
    w.statement(1, 2, {});
    // Every variant starts from the demo strings and one statement of string 2 of subsystem 1.
    if (name == "version-2") {
        w.version = 2;
    } else if (name == "strings-full" || name == "strings-over") {
        // These variants patch S (word 3) of a finished buffer: size - 16 makes the strings area
        // cover everything after the 16-byte header, statements included, and size - 15 runs one
        // byte past the end.
        std::vector<uint8_t> b = w.build();
        set32(b, 12, uint32_t(b.size() - 16 + (name == "strings-over" ? 1 : 0)));
        *out = b;
        return true;
    } else if (name == "block-huge") {
        TraceBlock huge;
        huge.subsystem = 4;
        huge.strings = {"huge %d\n"};
        huge.lengthOverride = 0xFFFFFFF0;
        // The huge block is inserted after subsystem 1's block, so subsystem 2's block follows a
        // header that claims 0xFFFFFFF0 bytes.
        w.blocks.insert(w.blocks.begin() + 1, huge);
        w.statement(4, 0, {4});
    } else if (name == "short") {
        *out = {1, 0, 0, 0, 10, 0, 0, 0, 1, 0};
        return true;
    } else {
        // An unknown name leaves *out untouched.
        return false;
    }
    *out = w.build();
    return true;
}

std::vector<uint8_t> syntheticTrace(size_t size, uint32_t seed) {
    TraceWriter w;
    w.blocks = demoBlocks();
    // This is a 32-bit xorshift generator with shifts 13, 17 and 5; a zero seed is replaced by 1
    // because the sequence from zero stays zero.
    uint32_t x = seed ? seed : 1;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    // The header and strings, then the statements written in place: a trace
    // of many MiB is written once into a buffer of its final size.
    std::vector<uint8_t> b = w.build();
    const size_t header = b.size();
    b.resize(size, 0xFF); // words above 0x04FFFFFF fill the rest
    struct Kind {
        uint8_t subsystem;
        uint16_t number;
        unsigned count;
    } kinds[] = {{1, 0, 2}, {1, 1, 4}, {1, 2, 0}, {1, 3, 2}, {1, 4, 1},
                 {1, 5, 4}, {2, 0, 2}, {2, 1, 3}, {2, 2, 4}, {9, 0, 1}};
    // Little-endian words stored through a plain pointer (stores through the
    // vector would make the compiler reload its data pointer every byte).
    uint8_t* const p = b.data();
    auto store = [p](size_t at, uint32_t v) {
        const uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        memcpy(p + at, le, 4);
    };
    size_t at = header;
    // Each statement needs 20 bytes of room, the size of the longest (a word and four arguments),
    // so fewer than 20 bytes of 0xFF can remain at the end.
    while (at + 20 <= size) {
        // Kind {9, 0, 1} names subsystem 9, which has no block among the demo strings.
        const Kind& k = kinds[next() % (sizeof kinds / sizeof kinds[0])];
        // All four arguments are drawn whatever the kind's count, five draws per statement, and a
        // braced list is evaluated left to right, so a given seed always yields the same bytes.
        uint32_t args[4] = {next() % 100000000, next() % 86400000, next() & 0x7F, next()};
        store(at, uint32_t(k.count) << 24 | uint32_t(k.subsystem) << 16 | uint16_t(k.number + 1));
        at += 4;
        for (unsigned i = 0; i < k.count; ++i, at += 4)
            store(at, args[i]);
    }
    // The total length field is `at`, the end of the last whole statement, so the 0xFF tail lies
    // outside it.
    if (size >= 8)
        set32(b, 4, uint32_t(at)); // the total length: header, strings and statements
    return b;
}

namespace {

// Each entry is 64 bytes: 24 bytes of fixed fields (two time words, a filler word, sequence,
// 0x0001, code, 0x0409, 0x02, 0x05) and then ten data words, zero-padded after the given ones;
// more than ten data words would make the entry longer.
std::vector<uint8_t> entry(uint32_t t0, uint32_t t1, uint16_t sequence, uint32_t code,
                           std::initializer_list<uint32_t> data) {
    std::vector<uint8_t> e;
    put32(e, t0);
    put32(e, t1);
    put32(e, 0x0BADF00D); // not printed
    put16(e, sequence);
    put16(e, 0x0001);
    put32(e, code);
    put16(e, 0x0409);
    e.push_back(0x02);
    e.push_back(0x05);
    size_t n = 0;
    for (uint32_t d : data) {
        put32(e, d);
        ++n;
    }
    for (; n < 10; ++n)
        put32(e, 0);
    return e;
}

} // namespace

std::vector<uint8_t> healthLog(bool hostile) {
    std::vector<uint8_t> log;
    auto add = [&log](const std::vector<uint8_t>& e) { log.insert(log.end(), e.begin(), e.end()); };
    // There are three entries, in sequence order 1 to 3; the third has time words 0xFFFFFFFF and
    // 0, so it is not the all-ones end entry.
    add(entry(0x00001000, 0x00000002, 1, 0x10000001, {0x41204243, 0x0000001F}));
    add(entry(0x00002000, 0x00000002, 2, 0x20000005, {0x6C6C6548, 0x1B07006F, 3}));
    add(entry(0xFFFFFFFF, 0x00000000, 3, 0x30000007, {0x7F7E2120}));
    if (hostile) {
        log.resize(log.size() + 40, 0x41); // a trailing fragment, no end entry
        return log;
    }
    add(entry(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFFFFFF, {0xFFFFFFFF})); // end
    add(entry(0x00003000, 0x00000002, 4, 0x40000000, {}));                // after the end
    // The five entries take 320 bytes; the log is filled with 0xFF up to 0x800 bytes, which is
    // room for 32 entries.
    log.resize(0x800, 0xFF);
    return log;
}

std::vector<uint8_t> logRegion(bool current, uint32_t size) {
    std::vector<uint8_t> r;
    put32(r, kLogRegionSignature);
    put32(r, current ? 1u : 0u);
    // The header is two words zero-padded to 64 bytes, so entries start at offset 64.
    r.resize(64, 0);
    auto add = [&r](const std::vector<uint8_t>& e) { r.insert(r.end(), e.begin(), e.end()); };
    if (current) {
        add(entry(0x00005000, 0x00000003, 0x21, 0x50000011, {0x4B4E494C, 0x00000007}));
        add(entry(0x00006000, 0x00000003, 0x22, 0x50000012, {0x20505548, 0x00000002, 0x41}));
    } else {
        add(entry(0x00000100, 0x00000001, 0x11, 0x40000001, {0x444C4F20}));
    }
    add(entry(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFFFFFF, {0xFFFFFFFF})); // end
    // Entries beyond size are cut off, which can drop the end entry; a larger size is filled with
    // 0xFF as erased flash. The current region is 64 + 3 × 64 = 256 bytes, so a size of 4096 adds
    // 3840 bytes of 0xFF.
    if (r.size() > size)
        r.resize(size);
    r.resize(size, 0xFF);
    return r;
}

std::vector<uint8_t> edfbSettingsBody(uint64_t errl, bool secondGeneration) {
    std::vector<uint8_t> b;
    put32(b, 0x00000064); // frame buffering time-out
    // The 64 error-recovery bits go out low word first: phys 0-31, then phys 32-63.
    put32(b, uint32_t(errl));
    put32(b, uint32_t(errl >> 32));
    if (secondGeneration) {
        put32(b, 0x00000000);
        put32(b, 0x00000000);
    }
    return b;
}

std::vector<uint8_t> healthText(bool hostile) {
    std::string t = "Health log: 3 entries\n"
                    "0001\t00000002:00001000\tExpander started\n"
                    "0002\t00000002:00002000\tPhy 3 link up\n"
                    "0003\t00000000:ffffffff\tTemperature 41 C\n";
    if (hostile) {
        t += "esc \x1b[2J\x1b]0;title\x07 nul ";
        // push_back is needed here because a NUL inside a string literal would end the appended
        // text at that point.
        t.push_back('\0');
        t += " high \xff\xfe cr\r\n";
    }
    return std::vector<uint8_t>(t.begin(), t.end());
}

std::vector<uint8_t> servedBuffer(const DeviceSpec& spec, uint8_t id) {
    if (id == 0xE7) {
        std::vector<uint8_t> out;
        // A trace-variant fault with a known name comes first; if it has no argument or an unknown
        // name, the hostile-trace fault chooses between hostileTrace and demoTrace.
        if (const FaultSpec* f = spec.fault("trace-variant");
            f != nullptr && !f->args.empty() && traceVariant(f->args[0], &out))
            return out;
        return spec.hasFault("hostile-trace") ? hostileTrace() : demoTrace();
    }
    if (id == 0xE5)
        return healthLog(spec.hasFault("hostile-health"));
    // Any id other than 0xE5 and 0xE7, not only 0xEA, gets the text health log.
    return healthText(spec.hasFault("hostile-health"));
}

} // namespace lab::extrace
