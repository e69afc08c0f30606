// Host adapters of a lab (see host_adapter.h).
#include "lab/host_adapter.h"

#include <cerrno>
#include <cstring>

namespace lab {

namespace tp = tessel::platform;

namespace {

using json = nlohmann::ordered_json;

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

std::vector<std::string> expanderNames(const DeviceSpec& d) {
    std::vector<std::string> names;
    auto it = d.raw.find("expanders");
    if (it != d.raw.end() && it->is_array())
        for (const auto& n : *it)
            if (n.is_string())
                names.push_back(n.get<std::string>());
    return names;
}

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
    if (!d.pcie) {
        *error = "field 'reach': a host adapter is reached over PCIe (\"pcie\")";
        return false;
    }
    return true;
}

bool initState(const DeviceSpec&, const std::string&, std::string*) {
    return true;
}

class HostAdapterDevice : public Device {
  public:
    explicit HostAdapterDevice(const DeviceSpec& d) : spec_(d) {}
    void endpoints(Endpoints&) override {}
    std::vector<std::string> describe() const override {
        std::string line = "expanders behind it:";
        for (const std::string& n : expanderNames(spec_))
            line += " " + n;
        return {line};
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
    };
}

class LabHostAdapter : public tp::HostAdapter {
  public:
    LabHostAdapter(Lab& lab, const DeviceSpec& spec) : lab_(lab), spec_(spec) {}

    tp::PlatformResult listExpanders(std::vector<tp::SasExpanderInfo>* out) override {
        out->clear();
        for (const std::string& name : expanderNames(spec_)) {
            SmpTargetModel* t = smpTarget(name);
            if (t == nullptr || !t->smpPresent())
                continue;
            out->push_back({name, t->sasAddress()});
        }
        return 0;
    }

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
    Device* behind(const std::string& name) {
        for (const std::string& n : expanderNames(spec_))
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

extern const DeviceType kHostAdapterType;
const DeviceType kHostAdapterType = {
    "host-adapter", "an HBA or RAID controller with SAS expanders behind it (SMP and SCSI pass-through)",
    true,           false,
    false,          faults(),
    validate,       initState,
    create,         nullptr,
};

std::unique_ptr<tp::HostAdapterHost> createLabHostAdapters(Lab& lab) {
    return std::make_unique<LabHostAdapterHost>(lab);
}

} // namespace lab
