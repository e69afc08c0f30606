// Host adapters of a lab (see host_adapter.h).
#include "lab/host_adapter.h"

#include "lab/state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace lab {

namespace tp = tessel::platform;

namespace {

using json = nlohmann::ordered_json;

// An absent "kind" gives Hba. Only the exact strings "hba" and "raid" are accepted; on anything
// else *kind stays Hba and *error is set.
bool parseKind(const DeviceSpec& d, tp::HostAdapterKind* kind, std::string* error) {
    *kind = tp::HostAdapterKind::Hba;
    auto it = d.raw.find("kind");
    if (it == d.raw.end())
        return true;
    if (it->is_string() && *it == "hba")
        return true;
    if (it->is_string() && *it == "raid") {
        *kind = tp::HostAdapterKind::Raid;
        return true;
    }
    *error = "field 'kind': must be \"hba\" or \"raid\"";
    return false;
}

// A missing or non-array field gives an empty list, and non-string elements are skipped without
// notice.
std::vector<std::string> namesOf(const DeviceSpec& d, const char* field) {
    std::vector<std::string> names;
    auto it = d.raw.find(field);
    if (it != d.raw.end() && it->is_array())
        for (const auto& n : *it)
            if (n.is_string())
                names.push_back(n.get<std::string>());
    return names;
}
std::vector<std::string> expanderNames(const DeviceSpec& d) {
    return namesOf(d, "expanders");
}
// Switches whose enclosure-services target the adapter reaches.
std::vector<std::string> switchNames(const DeviceSpec& d) {
    return namesOf(d, "switches");
}

// --------------------------------------------------------------------------
// Diagnostic buffer (trace type 0) of the adapter.
// --------------------------------------------------------------------------
namespace diag {

// Size of diag-state.bin. The k* offsets below are byte offsets of 32-bit words in it.
constexpr uint64_t kStateSize = 64;
// State words.
constexpr uint64_t kUniqueId = 0, kSize = 4, kFlags = 8, kRelease = 12, kTriggerType = 16, kTrigger0 = 20,
                   kTrigger1 = 24;
// The first four are bits of the kFlags word; kReleased and kReleasedByUser are bits of the
// kRelease word.
constexpr uint32_t kOwned = 0x1, kValid = 0x2, kFirmwareAccessing = 0x4, kDynamic = 0x8;
constexpr uint32_t kReleased = 0x1, kReleasedByUser = 0x2;
// What the adapter's firmware writes: 32-byte trace records.
constexpr uint32_t kRecord = 32;
constexpr uint32_t kRecordMagic = 0x45435254; // "TRCE"
// The largest buffer the adapter takes.
constexpr uint32_t kMaxSize = 0x4003FF;

std::string statePath(const std::string& dir) {
    return dir + "/diag-state.bin";
}
std::string contentsPath(const std::string& dir) {
    return dir + "/diag-trace.bin";
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// The trace the adapter's firmware leaves in a buffer of `size` bytes:
// records of a magic word, a sequence number, a timestamp and a 16-byte text.
std::vector<uint8_t> traceContents(uint32_t size, uint32_t uniqueId) {
    // Only whole 32-byte slots get a record. Example: size 100 gives records at 0, 32 and 64 (seq
    // 0 to 2), and bytes 96 to 99 stay 0. Each record holds the magic, seq, the registering unique
    // id and seq*1000+7. The text "event " plus 8 hex digits is 14 characters, so it fits the
    // 16-byte bound with its terminator.
    std::vector<uint8_t> out(size, 0);
    for (uint32_t at = 0, seq = 0; at + kRecord <= size; at += kRecord, ++seq) {
        uint8_t* r = out.data() + at;
        put32(r, kRecordMagic);
        put32(r + 4, seq);
        put32(r + 8, uniqueId);
        put32(r + 12, seq * 1000u + 7u);
        snprintf(reinterpret_cast<char*>(r + 16), 16, "event %08x", seq);
    }
    return out;
}

// Writes to a .tmp file and renames it over the contents file, so a reader sees either the old or
// the complete new trace. On any failure the temp file is removed and the old contents stay.
bool writeContents(const std::string& dir, const std::vector<uint8_t>& data) {
    std::string path = contentsPath(dir), tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// The unlink result is ignored, so a missing contents file (no buffer registered) is not an error.
bool resetState(const std::string& dir, std::string* error) {
    unlink(contentsPath(dir).c_str());
    return DeviceMemory::reset(statePath(dir), kStateSize, 0, nullptr, error);
}

} // namespace diag

// "expanders" must be present as an array (it may be empty), while "switches" is optional. The
// PCIe reach is checked last, after the fields and faults.
bool validate(const DeviceSpec& d, std::string* error) {
    tp::HostAdapterKind kind;
    if (!parseKind(d, &kind, error))
        return false;
    auto it = d.raw.find("expanders");
    if (it == d.raw.end() || !it->is_array()) {
        *error = "field 'expanders': must be an array of device names";
        return false;
    }
    for (const auto& n : *it) {
        if (!n.is_string() || !validDeviceName(n.get<std::string>())) {
            *error = "field 'expanders': must be an array of device names";
            return false;
        }
    }
    if (auto sw = d.raw.find("switches"); sw != d.raw.end()) {
        bool ok = sw->is_array();
        for (const auto& n : ok ? *sw : json::array())
            ok = ok && n.is_string() && validDeviceName(n.get<std::string>());
        if (!ok) {
            *error = "field 'switches': must be an array of device names";
            return false;
        }
    }
    for (const FaultSpec& f : d.faults) {
        if (f.name == "diag-read-fail") {
            char* end = nullptr;
            // The comma expression runs strtoul and then requires that it stopped at the
            // terminator, so "16" and "0x10" pass and "16k" fails. The empty() test is needed
            // because for "" strtoul leaves end at the string's own terminator, which would pass.
            if (f.args.size() != 1 || f.args[0].empty() || (strtoul(f.args[0].c_str(), &end, 0), *end != 0)) {
                *error = "fault 'diag-read-fail': the argument is a piece number";
                return false;
            }
        }
    }
    if (!d.pcie) {
        *error = "field 'reach': a host adapter is reached over PCIe (\"pcie\")";
        return false;
    }
    return true;
}

// A new lab starts with no buffer registered and no trace file.
bool initState(const DeviceSpec&, const std::string& dir, std::string* error) {
    return diag::resetState(dir, error);
}

// Lab device of a host adapter: it exposes no endpoints of its own, and describe() lists the names
// it has behind it (the switches line only when there are any).
class HostAdapterDevice : public Device {
  public:
    explicit HostAdapterDevice(const DeviceSpec& d) : spec_(d) {}
    void endpoints(Endpoints&) override {}
    std::vector<std::string> describe() const override {
        std::string line = "expanders behind it:";
        for (const std::string& n : expanderNames(spec_))
            line += " " + n;
        std::vector<std::string> out = {line};
        if (!switchNames(spec_).empty()) {
            std::string sw = "switches behind it:";
            for (const std::string& n : switchNames(spec_))
                sw += " " + n;
            out.push_back(sw);
        }
        return out;
    }

  private:
    DeviceSpec spec_;
};

std::unique_ptr<Device> create(const DeviceSpec& d, Lab&, std::string*) {
    return std::make_unique<HostAdapterDevice>(d);
}

std::vector<FaultInfo> faults() {
    return {
        {"smp-fail", 0, 0, "every SMP exchange fails at the adapter"},
        {"smp-oversize", 0, 0, "the adapter reports a response longer than the space given"},
        {"diag-query-fail", 0, 0, "diagnostic-buffer queries fail at the adapter"},
        {"diag-extended-query-fail", 0, 0, "extended diagnostic-buffer queries (release information) fail"},
        {"diag-old-generation", 0, 0, "the adapter has no extended query: it answers with success and zeros"},
        {"diag-read-fail", 1, 1,
         "a diagnostic-buffer read that reaches 64 KiB piece K fails (K counts from 0); arg: K"},
        {"diag-no-dynamic", 0, 0, "the driver does not support dynamic buffer allocation"},
        {"diag-hostile-size", 0, 0, "queries report a registered buffer of 0xFFFFFFF0 bytes"},
    };
}

// Per-open view of one adapter. Every diag call reopens the state file through state() instead of
// caching it, so processes sharing the lab see one buffer state.
class LabHostAdapter : public tp::HostAdapter {
  public:
    LabHostAdapter(Lab& lab, const DeviceSpec& spec) : lab_(lab), spec_(spec) {}

    // Expanders appear with their SAS address only while their SMP target is present; present
    // switch targets follow with address 0. Always returns 0.
    tp::PlatformResult listExpanders(std::vector<tp::SasExpanderInfo>* out) override {
        out->clear();
        for (const std::string& name : expanderNames(spec_)) {
            SmpTargetModel* t = smpTarget(name);
            if (t == nullptr || !t->smpPresent())
                continue;
            out->push_back({name, t->sasAddress()});
        }
        // Switches have no SMP target; the adapter lists their targets too.
        for (const std::string& name : switchNames(spec_)) {
            ScsiTargetModel* t = scsiTarget(name);
            if (t != nullptr && t->present())
                out->push_back({name, 0});
        }
        return 0;
    }

    // The fault is checked before the state, so diag-query-fail wins over EINVAL. The dynamic bit
    // is added to the reported flags only, never stored. The hostile size applies only while a
    // buffer is registered (unique id nonzero).
    tp::PlatformResult diagQuery(uint32_t bufferType, tp::DiagBufferState* out) override {
        if (spec_.hasFault("diag-query-fail"))
            return EIO;
        auto st = state();
        if (!st || bufferType != 0)
            return EINVAL;
        *out = {};
        out->uniqueId = word(*st, diag::kUniqueId);
        out->size = word(*st, diag::kSize);
        out->flags = uint16_t(word(*st, diag::kFlags));
        if (!spec_.hasFault("diag-no-dynamic"))
            out->flags |= diag::kDynamic;
        if (out->uniqueId != 0 && spec_.hasFault("diag-hostile-size"))
            out->size = 0xFFFFFFF0;
        return 0;
    }

    // Sizes 1 to kMaxSize are accepted. Registering again with the same size replaces the unique
    // id and the contents, while a different size is refused. The contents are written before any
    // state word, so an EIO leaves the state untouched; the unique id is stored last.
    tp::PlatformResult diagRegister(const tp::DiagRegistration& r) override {
        auto st = state();
        if (!st || r.bufferType != 0 || r.uniqueId == 0 || r.size == 0 || r.size > diag::kMaxSize)
            return EINVAL;
        uint32_t id = word(*st, diag::kUniqueId);
        if (id != 0 && r.size != word(*st, diag::kSize))
            return EINVAL;
        // The firmware fills the buffer at once in the lab.
        if (!diag::writeContents(lab_.stateDir(spec_.name), diag::traceContents(r.size, r.uniqueId)))
            return EIO;
        setWord(*st, diag::kSize, r.size);
        setWord(*st, diag::kFlags, diag::kOwned | diag::kValid | diag::kFirmwareAccessing);
        setWord(*st, diag::kRelease, 0);
        setWord(*st, diag::kTriggerType, 0);
        setWord(*st, diag::kTrigger0, 0);
        setWord(*st, diag::kTrigger1, 0);
        setWord(*st, diag::kUniqueId, r.uniqueId);
        return 0;
    }

    tp::PlatformResult diagRead(uint32_t bufferType, uint32_t uniqueId, uint32_t offset, uint8_t* data,
                                uint32_t length) override {
        auto st = state();
        if (!st || bufferType != 0 || uniqueId == 0 || uniqueId != word(*st, diag::kUniqueId) ||
            data == nullptr)
            return EINVAL;
        uint32_t size = word(*st, diag::kSize);
        // The sum is taken in 64 bits: with offset 0xFFFFFFF0 and length 0x20 a 32-bit sum would
        // wrap to 0x10 and pass.
        if (uint64_t(offset) + length > size)
            return EINVAL;
        // Piece K starts at K*65536, and the read fails when that start lies in [offset,
        // offset+length). Example: K=1 fails a read at 0x8000 of 0x10000 bytes, which covers
        // 0x10000, but not a read starting at 0x10001.
        if (const FaultSpec* f = spec_.fault("diag-read-fail")) {
            uint64_t piece = strtoull(f->args.empty() ? "0" : f->args[0].c_str(), nullptr, 0);
            uint64_t at = piece * 65536;
            if (at >= offset && at < uint64_t(offset) + length)
                return EIO;
        }
        FILE* file = fopen(diag::contentsPath(lab_.stateDir(spec_.name)).c_str(), "rb");
        if (file == nullptr)
            return EIO;
        // A short read, such as a trace file shorter than the recorded size, is reported as EIO.
        bool ok = fseek(file, long(offset), SEEK_SET) == 0 && fread(data, 1, length, file) == length;
        fclose(file);
        return ok ? 0 : EIO;
    }

    // Only the firmware-accessing bit is cleared; owned and valid stay set and the trace stays
    // readable until unregister.
    tp::PlatformResult diagRelease(uint32_t bufferType, uint32_t uniqueId) override {
        auto st = state();
        if (!st || bufferType != 0 || uniqueId == 0 || uniqueId != word(*st, diag::kUniqueId))
            return EINVAL;
        setWord(*st, diag::kFlags, word(*st, diag::kFlags) & ~diag::kFirmwareAccessing);
        setWord(*st, diag::kRelease, diag::kReleased | diag::kReleasedByUser);
        return 0;
    }

    // The id must match; the state is then reset the same way initState does, deleting the trace
    // file.
    tp::PlatformResult diagUnregister(uint32_t bufferType, uint32_t uniqueId) override {
        auto st = state();
        if (!st || bufferType != 0 || uniqueId == 0 || uniqueId != word(*st, diag::kUniqueId))
            return EINVAL;
        std::string error;
        return diag::resetState(lab_.stateDir(spec_.name), &error) ? 0 : EIO;
    }

    // Fault checks come before the state check, and diag-old-generation answers success with zeros
    // without looking at the state. Unlike the other calls, a unique id of 0 is accepted here, and
    // it matches while no buffer is registered.
    tp::PlatformResult diagExtendedQuery(uint32_t bufferType, uint32_t uniqueId,
                                         tp::DiagReleaseState* out) override {
        if (spec_.hasFault("diag-extended-query-fail"))
            return EIO;
        *out = {};
        if (spec_.hasFault("diag-old-generation"))
            return 0;
        auto st = state();
        if (!st || bufferType != 0 || uniqueId != word(*st, diag::kUniqueId))
            return EINVAL;
        out->releaseCondition = uint16_t(word(*st, diag::kRelease));
        out->triggerType = word(*st, diag::kTriggerType);
        out->triggerData[0] = word(*st, diag::kTrigger0);
        out->triggerData[1] = word(*st, diag::kTrigger1);
        return 0;
    }

    // Checks run in this order: target present (ENODEV), arguments (EINVAL), fault (EIO), target
    // failure (ETIMEDOUT). The response is cut to responseCapacity. responseLength is the number
    // of bytes copied, or 1028 under smp-oversize whatever the capacity.
    tp::PlatformResult smp(const std::string& expander, tp::SmpExchange& x) override {
        SmpTargetModel* t = smpTarget(expander);
        if (t == nullptr || !t->smpPresent())
            return ENODEV;
        if (x.request == nullptr || x.requestLength == 0 ||
            (x.response == nullptr && x.responseCapacity != 0))
            return EINVAL;
        if (spec_.hasFault("smp-fail"))
            return EIO;
        std::vector<uint8_t> response;
        if (!t->smp(x.request, x.requestLength, &response))
            return ETIMEDOUT;
        uint32_t n = response.size() < x.responseCapacity ? uint32_t(response.size()) : x.responseCapacity;
        if (n != 0)
            memcpy(x.response, response.data(), n);
        x.responseLength = spec_.hasFault("smp-oversize") ? 1028 : n;
        return 0;
    }

    // The command is counted before it runs. Byte counts and the residual use the transfer clamped
    // to dataLength: for example dataLength 512 and transferred 600 count 512 and leave residual
    // 0. Any other direction counts no bytes. Sense is cut to senseCapacity and reported only when
    // a sense buffer was given.
    tp::PlatformResult scsi(const std::string& expander, tp::SgCommand& c) override {
        ScsiTargetModel* t = scsiTarget(expander);
        if (t == nullptr || !t->present())
            return ENODEV;
        if (c.cdb == nullptr || c.cdbLength == 0 || c.cdbLength > 16 ||
            (c.dataLength != 0 && c.data == nullptr))
            return EINVAL;
        lab_.counters().add(Counter::ScsiCommands);
        ScsiResult r = t->command(c.cdb, c.cdbLength, c.direction, c.data, c.dataLength);
        uint32_t moved = r.transferred > c.dataLength ? c.dataLength : r.transferred;
        if (c.direction == tp::SgDirection::FromDevice)
            lab_.counters().add(Counter::ScsiBytesIn, moved);
        else if (c.direction == tp::SgDirection::ToDevice)
            lab_.counters().add(Counter::ScsiBytesOut, moved);
        c.scsiStatus = r.status;
        size_t senseLen = r.sense.size() < c.senseCapacity ? r.sense.size() : c.senseCapacity;
        if (c.sense != nullptr && senseLen > 0)
            memcpy(c.sense, r.sense.data(), senseLen);
        c.senseLength = c.sense != nullptr ? uint8_t(senseLen) : 0;
        c.hostStatus = r.hostStatus;
        c.driverStatus = senseLen > 0 ? 0x08 : 0;
        c.residual = int32_t(c.dataLength - moved);
        return 0;
    }

  private:
    // The open error is dropped; a null result makes each caller return EINVAL.
    std::unique_ptr<DeviceMemory> state() {
        std::string error;
        return DeviceMemory::open(diag::statePath(lab_.stateDir(spec_.name)), diag::kStateSize, 0, nullptr,
                                  &error);
    }
    static uint32_t word(DeviceMemory& m, uint64_t at) { return m.word32(at).load(); }
    static void setWord(DeviceMemory& m, uint64_t at, uint32_t v) { m.word32(at).store(v); }
    // Only names listed in the spec's "expanders" or "switches" fields are reached; any other lab
    // device gives null.
    Device* behind(const std::string& name) {
        for (const std::string& n : expanderNames(spec_))
            if (n == name)
                return lab_.device(name);
        for (const std::string& n : switchNames(spec_))
            if (n == name)
                return lab_.device(name);
        return nullptr;
    }
    // The expander's SMP target while the expander is there (not resetting).
    SmpTargetModel* smpTarget(const std::string& name) {
        Device* d = behind(name);
        if (d == nullptr || (d->scsiFace() != nullptr && !d->scsiFace()->present()))
            return nullptr;
        return d->smpFace();
    }
    ScsiTargetModel* scsiTarget(const std::string& name) {
        Device* d = behind(name);
        return d != nullptr ? d->scsiFace() : nullptr;
    }
    Lab& lab_;
    DeviceSpec spec_;
};

// listAdapters lists only host-adapter devices with a PCIe reach, and an invalid kind falls back
// to Hba. open() looks only at the type, not at the reach.
class LabHostAdapterHost : public tp::HostAdapterHost {
  public:
    explicit LabHostAdapterHost(Lab& lab) : lab_(lab) {}
    tp::PlatformResult listAdapters(std::vector<tp::HostAdapterInfo>* out) override {
        out->clear();
        for (const DeviceSpec& d : lab_.spec().devices) {
            if (d.type != "host-adapter" || !d.pcie)
                continue;
            tp::HostAdapterInfo a;
            a.name = d.name;
            std::string error;
            parseKind(d, &a.kind, &error);
            a.address = d.pcie->address;
            a.addressKnown = true;
            out->push_back(a);
        }
        return 0;
    }
    tp::PlatformResult open(const std::string& name, std::unique_ptr<tp::HostAdapter>* out) override {
        const DeviceSpec* d = lab_.spec().device(name);
        if (d == nullptr || d->type != "host-adapter")
            return ENOENT;
        *out = std::make_unique<LabHostAdapter>(lab_, *d);
        return 0;
    }

  private:
    Lab& lab_;
};

} // namespace

// The extern declaration gives this namespace-scope const object external linkage, which a const
// object would otherwise lack.
extern const DeviceType kHostAdapterType;
const DeviceType kHostAdapterType = {
    "host-adapter", "an HBA or RAID controller with SAS expanders behind it (SMP and SCSI pass-through)",
    true,           false,
    false,          faults(),
    validate,       initState,
    create,         nullptr,
};

// The returned host keeps a reference to lab, so lab must outlive it.
std::unique_ptr<tp::HostAdapterHost> createLabHostAdapters(Lab& lab) {
    return std::make_unique<LabHostAdapterHost>(lab);
}

} // namespace lab
