// "pci-function": a plain PCI function whose configuration space comes from
// lab.json. It answers configuration reads and writes the way hardware does
// (read-only identity registers, BAR registers that report their size when
// written with all ones) and keeps its configuration space in
// LAB/<device>/config.bin, so writes persist between processes.
//
//   {"name": "host-bridge", "type": "pci-function",
//    "reach": {"pcie": {"segment": 0, "bus": 0, "device": 0, "function": 0}},
//    "config": {"0x00": "0x12378086", "0x08": "0x06000002"},
//    "bars": [{"index": 0, "kind": "mem32", "size": "0x1000", "base": "0xfe000000"}]}
#include "lab/lab.h"
#include "tessel/bytes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace lab {

namespace {

using json = nlohmann::ordered_json;

// Size of the whole configuration space file; initState writes exactly this many bytes, and
// parseConfig rejects any offset at or above it.
constexpr uint32_t kConfigSize = 4096;

// Accepts any 64-bit number; each caller then applies its own range check.
bool readNum(const json& v, uint64_t* out) {
    return readNumber(v, UINT64_MAX, out);
}

// One BAR as given in lab.json. A Mem64 entry sits at its own index, and the next slot stays not
// present because that register holds the upper half of the address.
struct Bar {
    bool present = false;
    enum Kind { Mem32, Mem64, Io } kind = Mem32;
    uint64_t size = 0;
    uint64_t base = 0;
};

// Fills `bars` by BAR index. Without a "bars" field every slot stays absent and parsing succeeds.
// On the first bad entry it stops and returns false with the message in `error`.
bool parseBars(const DeviceSpec& spec, Bar bars[6], std::string* error) {
    auto it = spec.raw.find("bars");
    if (it == spec.raw.end())
        return true;
    if (!it->is_array()) {
        *error = "field 'bars': must be an array";
        return false;
    }
    for (size_t i = 0; i < it->size(); ++i) {
        const json& b = (*it)[i];
        std::string f = "bars[" + std::to_string(i) + "]";
        uint64_t index = 0, size = 0, base = 0;
        if (!b.is_object() || !b.contains("index") || !readNum(b["index"], &index) || index > 5) {
            *error = "field '" + f + ".index': must be a number from 0 to 5";
            return false;
        }
        Bar bar;
        bar.present = true;
        std::string kind = "mem32";
        if (auto k = b.find("kind"); k != b.end()) {
            if (!k->is_string()) {
                *error = "field '" + f + ".kind': must be \"mem32\", \"mem64\" or \"io\"";
                return false;
            }
            kind = k->get<std::string>();
        }
        if (kind == "mem32")
            bar.kind = Bar::Mem32;
        else if (kind == "mem64")
            bar.kind = Bar::Mem64;
        else if (kind == "io")
            bar.kind = Bar::Io;
        else {
            *error = "field '" + f + ".kind': must be \"mem32\", \"mem64\" or \"io\" (got \"" + kind + "\")";
            return false;
        }
        // I/O BARs may be as small as 4 bytes and memory BARs as small as 16. Only a 64-bit BAR
        // may exceed 2 GiB, up to 1 TiB.
        uint64_t minSize = bar.kind == Bar::Io ? 4 : 16;
        uint64_t maxSize = bar.kind == Bar::Mem64 ? (uint64_t(1) << 40) : (uint64_t(1) << 31);
        // The power-of-two test clears the lowest set bit, so for 0x1000 the check is 0x1000 &
        // 0xFFF = 0, which passes, while 0x1800 & 0x17FF = 0x1000 fails.
        if (!b.contains("size") || !readNum(b["size"], &size) || size < minSize || size > maxSize ||
            (size & (size - 1)) != 0) {
            *error = "field '" + f + ".size': must be a power of two from " + std::to_string(minSize) +
                     " to " + std::to_string(maxSize);
            return false;
        }
        uint64_t maxBase = bar.kind == Bar::Mem64 ? UINT64_MAX : 0xFFFFFFFFull;
        // The base must be aligned to the size. Base 0xfe000000 with size 0x1000 has its low 12
        // bits clear and passes; 0xfe000800 would fail.
        if (!b.contains("base") || !readNum(b["base"], &base) || base == 0 || base > maxBase ||
            (base & (size - 1)) != 0) {
            *error = "field '" + f + ".base': must be a nonzero address aligned to the size";
            return false;
        }
        bar.size = size;
        bar.base = base;
        if (bars[index].present ||
            (index > 0 && bars[index - 1].present && bars[index - 1].kind == Bar::Mem64)) {
            *error = "field '" + f + ".index': BAR " + std::to_string(index) + " is given twice";
            return false;
        }
        if (bar.kind == Bar::Mem64) {
            if (index == 5 || bars[index + 1].present) {
                *error = "field '" + f + ".index': a 64-bit BAR needs the next BAR register too";
                return false;
            }
        }
        bars[index] = bar;
    }
    return true;
}

// Each key is an offset string handed to readNumber. Two spellings of the same offset, such as
// "0x0" and "0x00", land in one map entry, and the later one wins.
bool parseConfig(const DeviceSpec& spec, std::map<uint32_t, uint32_t>* out, std::string* error) {
    auto it = spec.raw.find("config");
    if (it == spec.raw.end())
        return true;
    if (!it->is_object()) {
        *error = "field 'config': must be an object of \"offset\": value";
        return false;
    }
    for (auto c = it->begin(); c != it->end(); ++c) {
        uint64_t off = 0, value = 0;
        std::string f = "config." + c.key();
        if (!readNum(json(c.key()), &off) || off >= kConfigSize || (off & 3) != 0) {
            *error = "field '" + f + "': the offset must be dword aligned and below 0x1000";
            return false;
        }
        if (!readNum(c.value(), &value) || value > 0xFFFFFFFFull) {
            *error = "field '" + f + "': must be a 32-bit value";
            return false;
        }
        (*out)[uint32_t(off)] = uint32_t(value);
    }
    return true;
}

// Low bits of a BAR register: bit 0 set marks I/O space, and memory type 10b in bits 2:1 (0x4)
// marks a 64-bit memory BAR.
uint32_t barFlags(const Bar& b) {
    return b.kind == Bar::Io ? 0x1 : (b.kind == Bar::Mem64 ? 0x4 : 0x0);
}

// Parses everything only to report errors; the parsed values are thrown away.
bool validate(const DeviceSpec& spec, std::string* error) {
    if (!spec.pcie) {
        *error = "field 'reach.pcie': a pci-function device needs a PCI address";
        return false;
    }
    Bar bars[6];
    std::map<uint32_t, uint32_t> config;
    return parseBars(spec, bars, error) && parseConfig(spec, &config, error);
}

void put32(uint8_t* p, uint32_t v) {
    bytes::putLe32(p, v);
}
uint32_t get32(const uint8_t* p) {
    return bytes::le32(p);
}

// Builds the factory configuration space: zeros, then the "config" dwords, then the BAR registers,
// which override any config value at 0x10..0x24. A Mem64 at base 0x100000000 writes 0x4 to its own
// register and 0x1 to the next.
bool initState(const DeviceSpec& spec, const std::string& stateDir, std::string* error) {
    Bar bars[6];
    std::map<uint32_t, uint32_t> config;
    if (!parseBars(spec, bars, error) || !parseConfig(spec, &config, error))
        return false;
    uint8_t space[kConfigSize] = {};
    for (auto [off, v] : config)
        put32(space + off, v);
    for (int i = 0; i < 6; ++i) {
        if (!bars[i].present)
            continue;
        put32(space + 0x10 + 4 * i, uint32_t(bars[i].base) | barFlags(bars[i]));
        if (bars[i].kind == Bar::Mem64)
            put32(space + 0x10 + 4 * (i + 1), uint32_t(bars[i].base >> 32));
    }
    std::string path = stateDir + "/config.bin";
    // Rewritten in place (no truncation), so a process that has it open never
    // reads a short file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    // ftruncate after the full pwrite cuts off any longer tail from an earlier file, leaving
    // exactly kConfigSize bytes.
    if (fd < 0 || pwrite(fd, space, sizeof space, 0) != ssize_t(sizeof space) ||
        ftruncate(fd, sizeof space) != 0) {
        *error = path + ": " + strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

// Configuration space is read from and written to the state file on every access, so other
// processes see writes at once. MMIO registers live only in this object.
class PciFunction : public Device, public PciFunctionModel {
  public:
    PciFunction(const DeviceSpec& spec, int fd, const Bar bars[6]) : spec_(spec), fd_(fd) {
        for (int i = 0; i < 6; ++i)
            bars_[i] = bars[i];
    }
    ~PciFunction() override { ::close(fd_); }

    void endpoints(Endpoints& out) override { out.pci.push_back(this); }
    std::vector<std::string> describe() const override {
        uint8_t b[4] = {};
        std::vector<std::string> lines;
        // Dword 0 holds vendor in its low half and device in its high half. For 0x12378086 this
        // gives "vendor 8086, device 1237".
        if (pread(fd_, b, 4, 0) == 4) {
            char line[80];
            snprintf(line, sizeof line, "vendor %04x, device %04x", get32(b) & 0xFFFF, get32(b) >> 16);
            lines.push_back(line);
        }
        return lines;
    }

    PciAddress address() const override { return spec_.pcie->address; }

    // An offset past the end of the file gives a short pread and reads as all ones, the same value
    // a vanished function returns.
    uint32_t configRead(uint32_t offset) override {
        if (spec_.hasFault("vanish"))
            return 0xFFFFFFFF;
        uint8_t b[4];
        if (pread(fd_, b, 4, off_t(offset)) != 4)
            return 0xFFFFFFFF;
        return get32(b);
    }

    void configWrite(uint32_t offset, uint32_t value) override {
        if (spec_.hasFault("vanish"))
            return;
        if (offset == 0x00 || offset == 0x08)
            return; // identity and class registers are read-only
        // The old value is needed only to keep the header type byte of dword 0x0C.
        uint32_t old = configRead(offset);
        // Keeps byte 2, the header type, from the stored value and takes the other three bytes
        // from the write.
        if (offset == 0x0C)
            value = (value & 0xFF00FFFF) | (old & 0x00FF0000); // header type is read-only
        for (int i = 0; i < 6; ++i) {
            const Bar& b = bars_[i];
            if (b.present && offset == 0x10u + 4u * unsigned(i)) {
                // Size-probe masking. All ones written to a 4 KiB Mem32 BAR give ~0xFFF & ~0xF =
                // 0xFFFFF000. All ones written to a 256-byte I/O BAR give 0xFFFFFF00 | 1 =
                // 0xFFFFFF01.
                value = (value & ~uint32_t(b.size - 1) & (b.kind == Bar::Io ? ~0x3u : ~0xFu)) | barFlags(b);
            } else if (b.present && b.kind == Bar::Mem64 && offset == 0x10u + 4u * unsigned(i + 1)) {
                // The upper dword of a Mem64 loses only the size bits above bit 31. A 1 TiB BAR
                // masks (2^40 - 1) >> 32 = 0xFF, so all ones read back as 0xFFFFFF00.
                value &= ~uint32_t((b.size - 1) >> 32);
            }
        }
        // A BAR register that is not implemented reads as zero whatever is written.
        if (offset >= 0x10 && offset < 0x28) {
            int i = int(offset - 0x10) / 4;
            // The upper dword of a Mem64 has no BAR entry of its own and must not be zeroed here.
            bool upperHalf = i > 0 && bars_[i - 1].present && bars_[i - 1].kind == Bar::Mem64;
            if (!bars_[i].present && !upperHalf)
                value = 0;
        }
        uint8_t b[4];
        put32(b, value);
        if (pwrite(fd_, b, 4, off_t(offset)) != 4) {
            // A failed state write is a lab fault; the access is lost like a dropped posted write.
        }
    }

    // Absent or out-of-range indexes return a default BarInfo. `physical` is the base from
    // lab.json, not whatever the host last wrote to the register.
    BarInfo bar(int index) const override {
        BarInfo info;
        if (index < 0 || index > 5 || !bars_[index].present)
            return info;
        const Bar& b = bars_[index];
        info.present = true;
        info.memory = b.kind != Bar::Io;
        info.is64 = b.kind == Bar::Mem64;
        info.physical = b.base;
        info.size = b.size;
        return info;
    }

    // Returns the last value this process wrote at that offset, or zero; nothing is kept in the
    // state file.
    uint32_t mmioRead32(int bar, uint64_t offset) override {
        auto it = mmio_[bar].find(offset);
        return it == mmio_[bar].end() ? 0 : it->second;
    }
    void mmioWrite32(int bar, uint64_t offset, uint32_t value) override { mmio_[bar][offset] = value; }

  private:
    DeviceSpec spec_;
    int fd_;
    Bar bars_[6];
    std::map<uint64_t, uint32_t> mmio_[6]; // registers written by the host (this process)
};

// Opens the config.bin that initState created; if it is missing, creation fails with the errno
// text.
std::unique_ptr<Device> create(const DeviceSpec& spec, Lab& lab, std::string* error) {
    Bar bars[6];
    if (!parseBars(spec, bars, error))
        return nullptr;
    std::string path = lab.stateDir(spec.name) + "/config.bin";
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return nullptr;
    }
    return std::make_unique<PciFunction>(spec, fd, bars);
}

} // namespace

extern const DeviceType kPciFunctionType;
// Registers the model under "pci-function" with its single fault, vanish, which configRead and
// configWrite check on every access.
const DeviceType kPciFunctionType = {
    "pci-function", "a plain PCI function with configuration space from lab.json",
    true,           false,
    false,          {{"vanish", 0, 0, "the function stops answering: configuration reads return all ones"}},
    validate,       initState,
    create,         nullptr,
};

} // namespace lab
