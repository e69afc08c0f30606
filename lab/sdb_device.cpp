// The device side of the serial debug port protocol.
#include "lab/sdb_device.h"

#include <cstdlib>

namespace lab {

namespace sdb {

// The first byte selects the frame shape. 'G' is 7 bytes (G, width, 4 address bytes, CR), and 'P'
// is 7 plus width, so a 2-byte write is 9 bytes.
long frameLength(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    auto sized = [&](size_t length, size_t sizeByte) -> long {
        // The width byte is checked as soon as it arrives, so a bad width is rejected without
        // waiting for the rest.
        if (size < 2)
            return 0;
        uint8_t w = data[sizeByte];
        if (w != 1 && w != 2 && w != 4)
            return -1;
        if (size < length)
            return 0;
        // A frame whose last byte is not CR yields -1; the caller drops only the first byte and
        // scans again.
        return data[length - 1] == kCr ? long(length) : -1;
    };
    switch (data[0]) {
    case kCr:
        return 1;
    case 'n':
        if (size < 2)
            return 0;
        return data[1] == kCr ? 2 : -1;
    case 'G':
        return sized(7, 1);
    case 'P':
        if (size < 2)
            return 0;
        // data[1] is used before validation, but sized rejects any width other than 1, 2 or 4
        // first.
        return sized(7 + size_t(data[1]), 1);
    default:
        return -1;
    }
}

std::vector<FaultInfo> portFaults() {
    return {
        {"sdb-silent", 0, 0, "the serial debug port answers nothing"},
        {"sdb-wake-only", 0, 0,
         "the serial debug port answers only the wake-up read (32 bits at 0x10000000)"},
        {"sdb-drop", 0, 1, "serial replies are dropped; arg: G, n or P to drop only those replies"},
        {"sdb-short", 0, 1, "the first COUNT (default 1) 32-bit serial read replies are 3 bytes long"},
        {"sdb-drop-byte", 0, 1,
         "the first COUNT (default 1) 32-bit serial read replies lose their first value byte"},
        {"sdb-drop-trailer", 0, 0, "serial read replies come without their trailer byte"},
        {"sdb-n-ignored", 0, 0, "the serial 'n' (read next word) frame gets no reply"},
        {"sdb-garbage", 0, 0, "the serial wake-up CR is answered with noise bytes"},
        {"sdb-delay", 1, 2,
         "serial replies are sent MS milliseconds late; args: MS [COUNT: only the first COUNT]"},
        {"sdb-byte-delay", 1, 1, "serial reply bytes are sent US microseconds apart; arg: US"},
    };
}

// Each fault's index names the field in the message. For numeric faults only the first argument
// has its own bound: 3600000 ms for sdb-delay, 60000000 µs for sdb-byte-delay and 0xFFFFFFFF for
// counts. Later arguments allow 0xFFFFFFFF, and faults of other names are skipped.
bool checkPortFaults(const DeviceSpec& device, std::string* error) {
    for (size_t i = 0; i < device.faults.size(); ++i) {
        const FaultSpec& f = device.faults[i];
        const std::string field = "field 'faults[" + std::to_string(i) + "].args': ";
        if (f.name == "sdb-drop") {
            // The whole string must be one of the three letters, so the find in dropped matches
            // only that letter.
            if (!f.args.empty() && f.args[0] != "G" && f.args[0] != "n" && f.args[0] != "P") {
                *error = field + "fault 'sdb-drop' takes G, n or P (got '" + f.args[0] + "')";
                return false;
            }
            continue;
        }
        uint64_t max = 0;
        if (f.name == "sdb-short" || f.name == "sdb-drop-byte" || f.name == "sdb-delay")
            max = f.name == "sdb-delay" ? 3600000 : 0xFFFFFFFF;
        else if (f.name == "sdb-byte-delay")
            max = 60000000;
        else
            continue;
        for (size_t a = 0; a < f.args.size(); ++a) {
            uint64_t v = 0;
            uint64_t limit = a == 0 ? max : 0xFFFFFFFF;
            if (!readNumber(nlohmann::ordered_json(f.args[a]), limit, &v)) {
                *error = field + "fault '" + f.name + "' takes numbers up to " + std::to_string(limit) +
                         " (got '" + f.args[a] + "')";
                return false;
            }
        }
    }
    return true;
}

} // namespace sdb

namespace {

// Yields `fallback` when there is no argument or the first does not parse.
unsigned countArg(const FaultSpec* f, unsigned fallback) {
    if (f == nullptr || f->args.empty())
        return fallback;
    uint64_t v = 0;
    return readNumber(nlohmann::ordered_json(f->args[0]), 0xFFFFFFFF, &v) ? unsigned(v) : fallback;
}

} // namespace

// Fault flags and counters are read once here; the countdowns then shrink with each 32-bit read
// reply. The timing faults are not read.
SdbPort::SdbPort(const DeviceSpec& device, std::string portName, Read32 read, Write32 write)
    : portName_(std::move(portName)), read_(std::move(read)), write_(std::move(write)) {
    silent_ = device.hasFault("sdb-silent");
    wakeOnly_ = device.hasFault("sdb-wake-only");
    if (const FaultSpec* f = device.fault("sdb-drop")) {
        if (f->args.empty())
            dropAll_ = true;
        else
            dropOnly_ = f->args[0];
    }
    if (const FaultSpec* f = device.fault("sdb-short"))
        shortLeft_ = countArg(f, 1);
    if (const FaultSpec* f = device.fault("sdb-drop-byte"))
        dropByteLeft_ = countArg(f, 1);
    dropTrailer_ = device.hasFault("sdb-drop-trailer");
    nIgnored_ = device.hasFault("sdb-n-ignored");
    garbage_ = device.hasFault("sdb-garbage");
}

// Unaligned or narrow reads take each byte from its containing word, little-endian. Reading 2
// bytes at 0x1002 takes bits 16..31 of the word at 0x1000, and a range crossing a word boundary
// reads two words.
uint32_t SdbPort::readBytes(uint32_t address, unsigned width) {
    if (width == 4 && (address & 3) == 0)
        return read_(address);
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        uint32_t a = address + i;
        uint32_t word = read_(a & ~3u);
        value |= ((word >> (8 * (a & 3))) & 0xFF) << (8 * i);
    }
    return value;
}

void SdbPort::writeBytes(uint32_t address, unsigned width, uint32_t value) {
    if (width == 4 && (address & 3) == 0) {
        write_(address, value);
        return;
    }
    // One read-modify-write per byte, re-reading the word each time so bytes written earlier in
    // the loop are kept.
    for (unsigned i = 0; i < width; ++i) {
        uint32_t a = address + i;
        uint32_t shift = 8 * (a & 3);
        uint32_t word = read_(a & ~3u);
        word = (word & ~(0xFFu << shift)) | (((value >> (8 * i)) & 0xFF) << shift);
        write_(a & ~3u, word);
    }
}

// Value bytes go most significant first. 0x11223344 gives 11 22 33 44 3E, sdb-short gives 11 22 33
// (no trailer), and sdb-drop-byte gives 22 33 44 3E. A short reply returns early, so the drop-byte
// count is not used up that time.
std::vector<uint8_t> SdbPort::readReply(uint32_t value, unsigned width, bool word) {
    std::vector<uint8_t> r;
    for (unsigned i = width; i-- > 0;)
        r.push_back(uint8_t(value >> (8 * i)));
    if (word && shortLeft_ > 0) {
        --shortLeft_;
        r.resize(3);
        return r;
    }
    if (word && dropByteLeft_ > 0) {
        --dropByteLeft_;
        r.erase(r.begin());
    }
    if (!dropTrailer_)
        r.push_back(sdb::kTrailer);
    return r;
}

bool SdbPort::dropped(uint8_t command) const {
    return dropAll_ || dropOnly_.find(char(command)) != std::string::npos;
}

// Returns the replies to send; an empty list means no answer, as for frames of an unexpected
// length.
std::vector<std::vector<uint8_t>> SdbPort::frame(const std::vector<uint8_t>& f) {
    if (f.empty() || silent_)
        return {};
    uint8_t command = f[0];
    if (command == sdb::kCr) {
        if (garbage_)
            return {sdb::kGarbage};
        return {};
    }
    auto be32 = [&](size_t at) {
        return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
    };
    std::vector<uint8_t> reply;
    if (command == 'G' && f.size() == 7) {
        unsigned width = f[1];
        uint32_t address = be32(2);
        // Under sdb-wake-only only a 32-bit read of the probe address is served, and the pointer
        // is left unchanged otherwise.
        if (wakeOnly_ && !(width == 4 && address == sdb::kWakeProbeAddress))
            return {};
        pointer_ = address;
        reply = readReply(readBytes(address, width), width, width == 4);
    } else if (command == 'n' && f.size() == 2) {
        if (nIgnored_ || wakeOnly_)
            return {};
        // The pointer moves 4 bytes whatever width the last 'G' used, and wraps at 32 bits.
        pointer_ += 4;
        reply = readReply(readBytes(pointer_, 4), 4, true);
    } else if (command == 'P' && f.size() >= 8) {
        if (wakeOnly_)
            return {};
        unsigned width = f[1];
        uint32_t address = be32(2);
        uint32_t value = 0;
        // Value bytes arrive most significant first; frameLength limits width to 4, so the value
        // fits.
        for (unsigned i = 0; i < width; ++i)
            value = (value << 8) | f[6 + i];
        writeBytes(address, width, value);
        reply = {sdb::kTrailer};
    } else {
        return {};
    }
    // Dropping happens after the access and after the countdowns are consumed, so a dropped 'P'
    // still writes and a dropped 'G' still moves the pointer.
    if (dropped(command))
        return {};
    return {reply};
}

} // namespace lab
