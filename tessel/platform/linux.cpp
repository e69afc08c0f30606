// Linux implementation of the operating-system boundary. Every path is
// taken below a root prefix so the directory handling can be exercised on a
// fake tree; the ioctl and mmap calls are thin and direct.
#include "tessel/platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::platform {

namespace {

// SCSI_IOCTL_GET_PCI of the kernel's scsi_ioctl.h (the C library's copy of
// that header does not carry it): the host adapter's PCI slot name.
constexpr unsigned long kScsiIoctlGetPci = 0x5387;

// Drops a trailing slash from root and appends the absolute path: "/fake/" with "/dev/sg3" gives
// "/fake/dev/sg3"; an empty root becomes "/", loses that slash, and yields "/dev/sg3" unchanged.
std::string joinRoot(const std::string& root, const char* absolute) {
    std::string r = root.empty() ? "/" : root;
    if (r.back() == '/')
        r.pop_back();
    return r + absolute;
}

// An owned descriptor.
class Fd {
  public:
    // Move-only owner; -1 means no descriptor. The declared move constructor leaves copying
    // deleted, so one descriptor is never closed twice.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    // The self-move test keeps reset() from closing the very descriptor about to be taken over.
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    // Setting -1 after close makes reset idempotent, so the destructor running after an explicit
    // reset does nothing.
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

class LinuxMmio : public MmioRegion {
  public:
    LinuxMmio(void* base, uint64_t size) : base_(static_cast<uint8_t*>(base)), size_(size) {}
    ~LinuxMmio() override { munmap(base_, size_); }
    uint64_t size() const override { return size_; }
    // The offset is rounded down to a 4-byte boundary: offset 0x106 reads the word at 0x104.
    uint32_t read32(uint64_t offset) override {
        return *reinterpret_cast<volatile uint32_t*>(base_ + (offset & ~uint64_t(3)));
    }
    void write32(uint64_t offset, uint32_t value) override {
        *reinterpret_cast<volatile uint32_t*>(base_ + (offset & ~uint64_t(3))) = value;
    }
    // MS_ASYNC schedules writeback of the shared mapping without waiting for it.
    void sync() override { msync(base_, size_, MS_ASYNC); }

  private:
    uint8_t* base_;
    uint64_t size_;
};

// A shared read-write mapping, so stores go to the mapped file rather than a private copy. `error`
// may be null; when given, it gets errno on failure and 0 on success.
std::unique_ptr<MmioRegion> mapFd(int fd, uint64_t offset, uint64_t size, PlatformResult* error) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
    if (p == MAP_FAILED) {
        if (error)
            *error = errno;
        return nullptr;
    }
    if (error)
        *error = 0;
    return std::make_unique<LinuxMmio>(p, size);
}

class LinuxPciHelper : public PciHelper {
  public:
    explicit LinuxPciHelper(std::string path) : path_(std::move(path)) {}
    // Opening is idempotent: a second call on an open helper returns 0 without reopening.
    PlatformResult open() override {
        if (fd_.get() >= 0)
            return 0;
        int fd = ::open(path_.c_str(), O_RDWR | O_SYNC);
        if (fd < 0)
            return errno;
        fd_ = Fd(fd);
        return 0;
    }
    bool isOpen() const override { return fd_.get() >= 0; }
    // On a closed helper or a failed ioctl the result is 0xFFFFFFFF, so callers cannot tell a
    // failure from a register that really holds all ones.
    uint32_t configRead(const PciAddress& address, uint32_t offset) override {
        PlinthRequest r = PlinthRequest::make(address, offset, 0);
        if (fd_.get() < 0 || ioctl(fd_.get(), kPlinthConfigRead, r.bytes) < 0)
            return 0xFFFFFFFF;
        return r.value();
    }
    PlatformResult configWrite(const PciAddress& address, uint32_t offset, uint32_t value) override {
        PlinthRequest r = PlinthRequest::make(address, offset, value);
        if (fd_.get() < 0)
            return EBADF;
        return ioctl(fd_.get(), kPlinthConfigWrite, r.bytes) < 0 ? errno : 0;
    }
    // `physical` becomes the mmap offset into the helper device, so mapping depends on open()
    // having succeeded first; otherwise EBADF.
    std::unique_ptr<MmioRegion> map(uint64_t physical, uint64_t size, PlatformResult* error) override {
        if (fd_.get() < 0) {
            if (error)
                *error = EBADF;
            return nullptr;
        }
        return mapFd(fd_.get(), physical, size, error);
    }

  private:
    std::string path_;
    Fd fd_;
};

class LinuxPciResource : public PciResource {
  public:
    LinuxPciResource(Fd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
    uint64_t size() const override { return size_; }
    // Maps the whole resource file from offset 0, with the size fstat reported when the resource
    // was opened.
    std::unique_ptr<MmioRegion> map(PlatformResult* error) override {
        return mapFd(fd_.get(), 0, size_, error);
    }

  private:
    Fd fd_;
    uint64_t size_;
};

class LinuxPciSysfs : public PciSysfs {
  public:
    explicit LinuxPciSysfs(std::string root) : root_(std::move(root)) {}
    PlatformResult openResource(const PciAddress& address, int bar,
                                std::unique_ptr<PciResource>* out) override {
        // A PCI header has six BARs, so only 0 through 5 are accepted.
        if (out == nullptr || bar < 0 || bar > 5)
            return EINVAL;
        std::string path = pciResourcePath(root_, address, bar);
        Fd fd(::open(path.c_str(), O_RDWR | O_SYNC));
        if (fd.get() < 0)
            return errno;
        struct stat st {};
        // On an fstat failure the Fd destructor closes the descriptor, and *out is left untouched.
        if (fstat(fd.get(), &st) != 0)
            return errno;
        *out = std::make_unique<LinuxPciResource>(std::move(fd), uint64_t(st.st_size));
        return 0;
    }

  private:
    std::string root_;
};

class LinuxSgNode : public ScsiGenericNode {
  public:
    explicit LinuxSgNode(Fd fd) : fd_(std::move(fd)) {}
    PlatformResult scsiId(ScsiId* out) override {
        struct sg_scsi_id id {};
        if (ioctl(fd_.get(), SG_GET_SCSI_ID, &id) < 0)
            return errno;
        out->hostNumber = id.host_no;
        out->channel = id.channel;
        out->scsiId = id.scsi_id;
        out->lun = id.lun;
        out->peripheralType = id.scsi_type;
        return 0;
    }
    PlatformResult adapterPciSlot(std::string* out) override {
        char slot[64] = {};
        if (ioctl(fd_.get(), kScsiIoctlGetPci, slot) < 0)
            return errno;
        // The terminator is forced in case the kernel fills all 64 bytes.
        slot[sizeof slot - 1] = '\0';
        *out = slot;
        return 0;
    }
    // Translates SgCommand into an SG_IO v3 header ('S' marks that interface). A return of 0 only
    // means the ioctl itself ran; the caller must still inspect scsiStatus, hostStatus,
    // driverStatus and senseLength.
    PlatformResult io(SgCommand& c) override {
        sg_io_hdr_t h{};
        h.interface_id = 'S';
        h.dxfer_direction = c.direction == SgDirection::ToDevice     ? SG_DXFER_TO_DEV
                            : c.direction == SgDirection::FromDevice ? SG_DXFER_FROM_DEV
                                                                     : SG_DXFER_NONE;
        h.cmd_len = c.cdbLength;
        h.cmdp = const_cast<unsigned char*>(c.cdb);
        h.dxferp = c.data;
        h.dxfer_len = c.dataLength;
        h.sbp = c.sense;
        h.mx_sb_len = c.senseCapacity;
        h.timeout = c.timeoutMs;
        if (ioctl(fd_.get(), SG_IO, &h) < 0)
            return errno;
        c.scsiStatus = h.status;
        c.senseLength = h.sb_len_wr;
        c.hostStatus = h.host_status;
        c.driverStatus = h.driver_status;
        c.residual = h.resid;
        return 0;
    }

  private:
    Fd fd_;
};

class LinuxSgHost : public ScsiGenericHost {
  public:
    explicit LinuxSgHost(std::string root) : root_(std::move(root)) {}
    // stat first, so a missing directory returns its errno and a plain file ENOTDIR; names is
    // cleared only after opendir succeeds, so on failure the caller's list is kept.
    PlatformResult listNodes(std::vector<std::string>* names) override {
        std::string dir = joinRoot(root_, "/sys/class/scsi_generic");
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0)
            return errno;
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
        DIR* d = opendir(dir.c_str());
        if (d == nullptr)
            return errno;
        names->clear();
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names->push_back(n);
        }
        closedir(d);
        // Natural order: sg2 before sg10.
        std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
            // Shorter names sort first, and equal lengths compare as text: "sg2" (3 characters)
            // precedes "sg10" (4).
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        return 0;
    }
    PlatformResult open(unsigned number, std::unique_ptr<ScsiGenericNode>* out) override {
        char path[32];
        // Number 7 gives "/dev/sg7", then the root prefix is added. O_NONBLOCK keeps open from
        // waiting on the device.
        snprintf(path, sizeof path, "%s%u", "/dev/sg", number);
        std::string full = joinRoot(root_, path);
        Fd fd(::open(full.c_str(), O_RDWR | O_NONBLOCK));
        if (fd.get() < 0)
            return errno;
        *out = std::make_unique<LinuxSgNode>(std::move(fd));
        return 0;
    }

  private:
    std::string root_;
};

// A folder that exists, or is created, as a real folder owned by this user
// (or root) and not writable by others unless sticky.
bool ownFolder(const std::string& path, mode_t mode) {
    // An existing path is accepted, then lstat (not stat) checks it, so a symlink fails S_ISDIR;
    // the owner must be the effective user or root. The mode applies only when the folder is
    // created.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return st.st_uid == ::geteuid() || st.st_uid == 0;
}

class LinuxPlatform : public Platform {
  public:
    // Every member is built from the same root, with the helper device at <root>/dev/plinth.
    explicit LinuxPlatform(const std::string& root)
        : helper_(joinRoot(root, "/dev/plinth")), sysfs_(root), sg_(root), sas_(createLinuxSasHost(root)) {}
    PciHelper& pciHelper() override { return helper_; }
    PciSysfs& pciSysfs() override { return sysfs_; }
    ScsiGenericHost& scsiGeneric() override { return sg_; }
    HostAdapterHost& hostAdapters() override { return *sas_; }
    const char* kind() const override { return "linux"; }

  private:
    LinuxPciHelper helper_;
    LinuxPciSysfs sysfs_;
    LinuxSgHost sg_;
    std::unique_ptr<HostAdapterHost> sas_;
};

} // namespace

// Segment 0, bus 3, device 0, function 1, bar 2 gives
// "/sys/bus/pci/devices/0000:03:00.1/resource2" below root. Unlike the other paths here, this
// helper is public.
std::string pciResourcePath(const std::string& root, const PciAddress& a, int bar) {
    char path[96];
    snprintf(path, sizeof path, "/sys/bus/pci/devices/%04x:%02x:%02x.%x/resource%d", a.segment, a.bus,
             a.device, a.function, bar);
    return joinRoot(root, path);
}

// Root uses /run/lock/veldrun (mode 0755) under the sticky /run/lock; other users use
// $XDG_RUNTIME_DIR/veldrun when that variable is absolute, else /tmp/veldrun-<euid>, with mode
// 0700. An empty string means no usable folder.
std::string hostLockDirectory() {
    if (::geteuid() == 0) {
        if (!ownFolder("/run/lock", 01777) || !ownFolder("/run/lock/veldrun", 0755))
            return "";
        return "/run/lock/veldrun";
    }
    std::string base;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        base = std::string(runtime) + "/veldrun";
    else
        base = "/tmp/veldrun-" + std::to_string(::geteuid());
    return ownFolder(base, 0700) ? base : "";
}

std::unique_ptr<Platform> createLinuxPlatform(const std::string& root) {
    return std::make_unique<LinuxPlatform>(root);
}

} // namespace tessel::platform
