// The lab's firmware console (buffer 0xC4).
#include "lab/models/firmware_console.h"

#include "lab/lab.h"
#include "lab/models/scsi_node.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace lab::console {

namespace {

// A command frame is 85 bytes: a 4-byte header whose bytes 2-3 hold the sequence, then 81 command
// bytes.
constexpr uint32_t kFrame = 85;
constexpr uint32_t kCommandBytes = 81;
// The console state keeps its counters in words 0-3 and the output stream from byte 64 on.
constexpr uint32_t kStream = 64;
// A record carries at most 1018 data bytes after its 6-byte header, 1024 bytes in all.
constexpr size_t kRecordData = 1018;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Each command is also accepted with one trailing space; any other text is echoed back as unknown.
std::string answer(const std::string& text, uint32_t version) {
    if (text == "help" || text == "help ")
        return "Commands:\n  help     this list\n  version  firmware version\n  big      a long answer\n"
               "  ubminfo  backplane (UBM) controllers\n  phyinfo ubm  phys and their UBM drive bays\n";
    if (text == "version" || text == "version ") {
        char v[64];
        snprintf(v, sizeof v, "Firmware version %02u.%02u.%02u.%02u\n", version >> 24, (version >> 16) & 0xFF,
                 (version >> 8) & 0xFF, version & 0xFF);
        return v;
    }
    // Universal Backplane Management (SFF-TA-1005): one controller behind the
    // expander's I2C port and the drive bays it reports, four phys per bay.
    if (text == "ubminfo" || text == "ubminfo ") {
        return "UBM controllers: 1\n"
               "  Controller 0: I2C address 0xA0, UBM spec 1.0, status OK\n"
               "  Backplane type: 8 drive bays, 2 ports\n"
               "  Port route table: 8 entries, checksum OK\n";
    }
    if (text == "phyinfo ubm" || text == "phyinfo ubm ") {
        std::string out = "Phy  Bay  Drive type  Presence  Link\n";
        for (int phy = 0; phy < 8; ++phy) {
            char l[64];
            snprintf(l, sizeof l, "%3d  %3d  %-10s  %-8s  %s\n", phy, phy / 4, phy < 4 ? "SAS" : "NVMe",
                     phy % 4 == 0 ? "present" : "empty", phy % 4 == 0 ? "up" : "down");
            out += l;
        }
        return out;
    }
    if (text == "big" || text == "big ") {
        std::string out;
        for (int i = 0; i < 50; ++i) {
            char l[64];
            snprintf(l, sizeof l, "line %02d of a long console answer........\n", i);
            out += l;
        }
        return out;
    }
    return "Unknown command '" + text + "'.\n";
}

} // namespace

ScsiResult write(uint8_t* c, const uint8_t* data, uint32_t length, uint32_t version, const DeviceSpec& spec) {
    // A frame of any other length is refused before the state changes, so the counters count only
    // accepted frames.
    if (length != kFrame)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    uint32_t sequence = uint32_t(data[2]) << 8 | data[3];
    // Word 1 (the last sequence) moves to word 2 before word 1 takes the new big-endian sequence,
    // and word 0 counts the command.
    putLe32(c + 8, le32(c + 4));
    putLe32(c + 4, sequence);
    putLe32(c, le32(c) + 1);
    // The command text ends at its first zero byte or after 81 bytes.
    std::string text(reinterpret_cast<const char*>(data + 4),
                     strnlen(reinterpret_cast<const char*>(data + 4), kCommandBytes));
    const std::string out = answer(text, version);
    std::vector<uint8_t> stream;
    size_t at = 0;
    const bool noLast = spec.hasFault("console-no-last");
    bool first = true;
    // The do-while always gives at least one record. "big" answers 50 lines of 41 bytes, 2050
    // bytes, which go out as records of 1018, 1018 and 14 bytes, 2068 bytes with their headers;
    // only the last gets flag 0x08 unless console-no-last is set.
    do {
        size_t n = out.size() - at < kRecordData ? out.size() - at : kRecordData;
        uint8_t h[6] = {0, 0, 0, 0, uint8_t(n), uint8_t(n >> 8)};
        if (at + n == out.size() && !noLast)
            h[0] = 0x08;
        // The console-length fault rewrites only the first record's length to 2000, while its data
        // stays n bytes.
        if (first && spec.hasFault("console-length"))
            h[4] = uint8_t(2000), h[5] = uint8_t(2000 >> 8);
        first = false;
        stream.insert(stream.end(), h, h + 6);
        stream.insert(stream.end(), out.begin() + long(at), out.begin() + long(at + n));
        at += n;
    } while (at < out.size());
    // The stream is cut to fit after byte 64, the old stream is zeroed first, and word 3 records
    // the bytes kept, which read then uses as the end of the stream.
    const uint32_t room = uint32_t(kSize - kStream);
    const uint32_t n = stream.size() < room ? uint32_t(stream.size()) : room;
    memset(c + kStream, 0, room);
    memcpy(c + kStream, stream.data(), n);
    putLe32(c + 12, n);
    return goodResult(kFrame);
}

ScsiResult read(const uint8_t* c, uint32_t offset, uint8_t* data, uint32_t length) {
    // The whole requested length is always returned: bytes past the stream, and any offset past
    // it, read as zero.
    memset(data, 0, length);
    const uint32_t streamLength = le32(c + 12);
    if (offset < streamLength) {
        uint32_t n = streamLength - offset < length ? streamLength - offset : length;
        memcpy(data, c + kStream + offset, n);
    }
    return goodResult(length);
}

uint32_t commands(const uint8_t* c) {
    return le32(c);
}

uint32_t lastSequence(const uint8_t* c) {
    return le32(c + 4);
}

std::vector<FaultInfo> serviceFaults() {
    return {
        {"console-no-last", 0, 0, "console output never sets the last-record flag"},
        {"console-length", 0, 0, "the first console record claims 2000 data bytes"},
        {"hostile-trace", 0, 0,
         "the trace buffer (0xE7) carries hostile formats, 33 blocks, an unterminated string and a "
         "misaligned tail"},
        {"hostile-health", 0, 0,
         "the health logs carry control bytes (0xEA) and no end entry but a trailing fragment (0xE5)"},
    };
}

} // namespace lab::console
