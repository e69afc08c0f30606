// The lab's writers of what expander firmware keeps for service: the binary
// trace buffer (header, subsystem blocks of format strings, statements) and
// the health logs (64-byte binary entries and the firmware's text form).
// Written from the format description, independently of the tool's decoders.
// All integers little-endian.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace lab {
struct DeviceSpec;
}

namespace lab::extrace {

struct TraceBlock {
    uint16_t subsystem = 0;
    std::vector<std::string> strings; // each written with its terminating zero byte
    bool lastUnterminated = false;    // the last string without its zero byte
    int64_t countOverride = -1;       // string count field; -1: the number of strings
    int64_t lengthOverride = -1;      // data length field; -1: the data's length
};

class TraceWriter {
  public:
    uint32_t version = 1;
    uint32_t flags = 1;                 // bit 0: strings included
    int64_t stringsLengthOverride = -1; // S; -1: the blocks' total
    std::vector<TraceBlock> blocks;

    // A statement of string `number` (counted from 0) of `subsystem`.
    void statement(uint8_t subsystem, uint16_t number, std::initializer_list<uint32_t> args);
    void statement(uint8_t subsystem, uint16_t number, const uint32_t* args, unsigned count);
    // Raw bytes of the statement area.
    void word(uint32_t w);
    void raw(std::initializer_list<uint8_t> b);
    size_t statementBytes() const { return statements_.size(); }

    std::vector<uint8_t> build() const;

  private:
    std::vector<uint8_t> statements_;
};

// The trace buffer a lab expander serves: a short firmware start-up with
// every statement form (time stamps, 0 to 4 arguments, pointer and
// alternate-form conversions, unknown subsystems).
std::vector<uint8_t> demoTrace();
// A trace written to break a careless decoder: %n, %*d, %99999d, %f,
// %s%s%s%s, %lld and $ formats, control bytes, 33 blocks, an unterminated
// string, statement words above 0x04FFFFFF and with string number 0,
// arguments past the end and a misaligned tail.
std::vector<uint8_t> hostileTrace();
// Header variants: "version-2", "strings-full" (S = size - 16),
// "strings-over" (S = size - 15), "block-huge" (a block length of
// 0xFFFFFFF0), "short" (10 bytes). False for an unknown name.
bool traceVariant(const std::string& name, std::vector<uint8_t>* out);
// A trace of exactly `size` bytes of statements over the demo strings, with
// arguments from a fixed pseudo-random sequence.
std::vector<uint8_t> syntheticTrace(size_t size, uint32_t seed = 1);

// Binary health log (buffer 0xE5): 32 entries' room, a few entries and an end
// entry; hostile: no end entry and a trailing fragment of 40 bytes.
std::vector<uint8_t> healthLog(bool hostile);
// The firmware's text form (buffer 0xEA); hostile: with ESC sequences, NUL,
// BEL and 0xFF bytes.
std::vector<uint8_t> healthText(bool hostile);

// A log region of the flash (regions 6 and 7) of `size` bytes: a 64-byte
// header (word 0 the signature 0xBBC0FFEE, bit 0 of word 1 set when the
// region is the current one), then 64-byte entries and an end entry;
// erased (0xFF) after that. The current region holds the newer entries.
constexpr uint32_t kLogRegionSignature = 0xBBC0FFEE;
std::vector<uint8_t> logRegion(bool current, uint32_t size);

// Body of the end-device frame buffering settings page 0xFF15 (the bytes after
// its length and id): a timing word, the error-recovery bits of phys 0-31 and
// of phys 32 and above; the second generation's page (family 0x402) carries
// two more words after them.
std::vector<uint8_t> edfbSettingsBody(uint64_t errl, bool secondGeneration);

// What a lab expander serves for buffer 0xE5, 0xE7 or 0xEA under the device's faults.
std::vector<uint8_t> servedBuffer(const DeviceSpec& spec, uint8_t id);

} // namespace lab::extrace
