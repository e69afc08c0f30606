// Host adapters on Linux through the kernel's SAS transport class. Every
// expander the SAS HBA drivers have found is listed in /sys/class/sas_expander
// as "expander-<host>:<n>"; its SAS address is in
// /sys/class/sas_device/<name>/sas_address and it has a bsg node
// /dev/bsg/<name> that carries SMP frames: an SG_IO request with a version 4
// header, protocol SCSI, subprotocol SCSI transport, the request frame as the
// data-out buffer and the response frame as the data-in buffer. An adapter is
// the SCSI host ("host<n>") the expanders hang from; its PCI function is the
// PCI address in the expander's device path. RAID controllers are driven by
// their own management drivers, which this build does not carry.
#include "tessel/platform/host_adapter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/bsg.h>
#include <map>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tessel::platform {

namespace {

constexpr uint32_t kSmpDefaultTimeoutMs = 20000;

std::string joinRoot(const std::string& root, const std::string& absolute) {
    std::string r = root.empty() ? "/" : root;
    if (r.back() == '/')
        r.pop_back();
    return r + absolute;
}

// "expander-<host>:<n>" → host.
bool expanderHost(const std::string& name, unsigned* host) {
    const char* prefix = "expander-";
    if (name.compare(0, strlen(prefix), prefix) != 0)
        return false;
    unsigned h = 0, n = 0;
    char tail = 0;
    if (sscanf(name.c_str() + strlen(prefix), "%u:%u%c", &h, &n, &tail) != 2)
        return false;
    *host = h;
    return true;
}

// The first line of a small sysfs attribute.
bool readAttribute(const std::string& path, std::string* out) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    char line[128] = {};
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!ok)
        return false;
    line[strcspn(line, "\r\n")] = '\0';
    *out = line;
    return true;
}

bool parseSasAddress(const std::string& text, uint64_t* out) {
    if (text.size() < 3 || text.size() > 18 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    uint64_t v = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        char c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = unsigned(c - 'A' + 10);
        else
            return false;
        v = v << 4 | d;
    }
    *out = v;
    return true;
}

// "DDDD:BB:DD.F" exactly.
bool parsePciComponent(const std::string& c, PciAddress* out) {
    unsigned d = 0, b = 0, dev = 0, f = 0;
    int used = 0;
    if (c.size() != 12 || sscanf(c.c_str(), "%4x:%2x:%2x.%1x%n", &d, &b, &dev, &f, &used) != 4 ||
        used != int(c.size()) || dev > 0x1F || f > 7)
        return false;
    out->segment = d;
    out->bus = uint16_t(b);
    out->device = uint16_t(dev);
    out->function = uint16_t(f);
    return true;
}

// The PCI function in the device path of a class entry: the last PCI address
// before the "host<n>" component.
bool adapterAddress(const std::string& classEntry, PciAddress* out) {
    char target[PATH_MAX] = {};
    ssize_t n = readlink(classEntry.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return false;
    std::string path(target, size_t(n));
    bool found = false;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        std::string component = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (component.compare(0, 4, "host") == 0)
            return found;
        PciAddress a;
        if (parsePciComponent(component, &a)) {
            *out = a;
            found = true;
        }
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    return found;
}

// Names of /sys/class/sas_expander by host, in natural order.
std::map<unsigned, std::vector<std::string>> expandersByHost(const std::string& root) {
    std::map<unsigned, std::vector<std::string>> out;
    DIR* d = opendir(joinRoot(root, "/sys/class/sas_expander").c_str());
    if (d == nullptr)
        return out;
    while (struct dirent* e = readdir(d)) {
        unsigned host = 0;
        if (expanderHost(e->d_name, &host))
            out[host].push_back(e->d_name);
    }
    closedir(d);
    for (auto& [host, names] : out)
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
    return out;
}

int realIoctl(int fd, unsigned long request, void* header) {
    return ioctl(fd, request, header);
}

class LinuxSasAdapter : public HostAdapter {
  public:
    LinuxSasAdapter(std::string root, unsigned host, BsgIoctlFn fn)
        : root_(std::move(root)), host_(host), fn_(fn) {}

    PlatformResult listExpanders(std::vector<SasExpanderInfo>* out) override {
        out->clear();
        auto all = expandersByHost(root_);
        for (const std::string& name : all[host_]) {
            SasExpanderInfo e;
            e.id = name;
            std::string text;
            if (!readAttribute(joinRoot(root_, "/sys/class/sas_device/" + name + "/sas_address"), &text) ||
                !parseSasAddress(text, &e.sasAddress))
                continue; // an expander without its address cannot be told apart
            out->push_back(e);
        }
        return 0;
    }

    PlatformResult smp(const std::string& expander, SmpExchange& x) override {
        unsigned host = 0;
        if (!expanderHost(expander, &host) || host != host_ || x.request == nullptr || x.requestLength == 0 ||
            (x.response == nullptr && x.responseCapacity != 0))
            return EINVAL;
        int fd = ::open(joinRoot(root_, "/dev/bsg/" + expander).c_str(), O_RDWR);
        if (fd < 0)
            return errno;
        // The command block is not used by the SAS transport; it must exist.
        uint8_t unused[16] = {};
        struct sg_io_v4 h;
        memset(&h, 0, sizeof h);
        h.guard = 'Q';
        h.protocol = BSG_PROTOCOL_SCSI;
        h.subprotocol = BSG_SUB_PROTOCOL_SCSI_TRANSPORT;
        h.request_len = sizeof unused;
        h.request = uintptr_t(unused);
        h.dout_xfer_len = x.requestLength;
        h.dout_xferp = uintptr_t(x.request);
        h.din_xfer_len = x.responseCapacity;
        h.din_xferp = uintptr_t(x.response);
        h.timeout = x.timeoutMs != 0 ? x.timeoutMs : kSmpDefaultTimeoutMs;
        int rc = fn_(fd, SG_IO, &h);
        int saved = errno;
        ::close(fd);
        if (rc < 0)
            return saved != 0 ? saved : EIO;
        if (h.driver_status != 0 || h.transport_status != 0 || h.device_status != 0)
            return EIO;
        // The bytes that came back: the capacity less what the transfer left over.
        if (h.din_resid < 0 || uint32_t(h.din_resid) > x.responseCapacity)
            return EIO;
        x.responseLength = x.responseCapacity - uint32_t(h.din_resid);
        return 0;
    }

    // The enclosure-services target of an expander behind a SAS HBA is a SCSI
    // generic node of its own; this path carries SMP only.
    PlatformResult scsi(const std::string&, SgCommand&) override { return ENOTSUP_RESULT; }

  private:
    std::string root_;
    unsigned host_;
    BsgIoctlFn fn_;
};

class LinuxSasHost : public HostAdapterHost {
  public:
    LinuxSasHost(std::string root, BsgIoctlFn fn) : root_(std::move(root)), fn_(fn) {}
    PlatformResult listAdapters(std::vector<HostAdapterInfo>* out) override {
        out->clear();
        for (const auto& [host, names] : expandersByHost(root_)) {
            HostAdapterInfo a;
            a.name = "host" + std::to_string(host);
            a.kind = HostAdapterKind::Hba;
            a.addressKnown =
                !names.empty() &&
                adapterAddress(joinRoot(root_, "/sys/class/sas_expander/" + names[0]), &a.address);
            out->push_back(a);
        }
        return 0;
    }
    PlatformResult open(const std::string& name, std::unique_ptr<HostAdapter>* out) override {
        unsigned host = 0;
        char tail = 0;
        if (sscanf(name.c_str(), "host%u%c", &host, &tail) != 1)
            return ENOENT;
        *out = std::make_unique<LinuxSasAdapter>(root_, host, fn_);
        return 0;
    }

  private:
    std::string root_;
    BsgIoctlFn fn_;
};

} // namespace

std::unique_ptr<HostAdapterHost> createLinuxSasHost(const std::string& root, BsgIoctlFn ioctlFn) {
    return std::make_unique<LinuxSasHost>(root, ioctlFn != nullptr ? ioctlFn : realIoctl);
}

} // namespace tessel::platform
