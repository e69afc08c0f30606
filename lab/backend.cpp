// The lab's platform: every access is counted and handed to the model that
// owns the address. Accesses that real hardware would refuse are refused the
// same way (unknown functions read all ones, unbacked ranges do not map,
// missing nodes do not open).
#include "lab/backend.h"

#include "lab/host_adapter.h"
#include "lab/lab.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace lab {

namespace tp = tessel::platform;

namespace {

// Adapts a lab's device models to the platform interfaces that the rest of the program uses.
// LabPlatform owns the Lab and builds the PCI helper, the sysfs view, the SCSI generic host and
// the host adapters over it. The helper's and sysfs's map calls hand out LabMmio windows, each
// bound to one function's BAR and a base offset inside it. SCSI generic nodes wrap one target
// model each. The PCI helper must be opened before config accesses or maps succeed: until then
// config reads give all ones and writes and maps fail with EBADF.
class LabMmio : public tp::MmioRegion {
  public:
    LabMmio(Lab& lab, PciFunctionModel& fn, int bar, uint64_t start, uint64_t size)
        : lab_(lab), fn_(fn), bar_(bar), start_(start), size_(size) {}
    uint64_t size() const override { return size_; }
    uint32_t read32(uint64_t offset) override {
        check(offset, "read");
        lab_.counters().add(Counter::MmioReads);
        // The offset is rounded down to a word, so offset 0x13 reads the word at start_ + 0x10,
        // where start_ is the window's base inside the BAR.
        return fn_.mmioRead32(bar_, start_ + (offset & ~uint64_t(3)));
    }
    void write32(uint64_t offset, uint32_t value) override {
        check(offset, "write");
        lab_.counters().add(Counter::MmioWrites);
        fn_.mmioWrite32(bar_, start_ + (offset & ~uint64_t(3)), value);
    }

  private:
    // On hardware an access outside the mapping faults; here it stops the
    // program with a message instead of silently reading something.
    void check(uint64_t offset, const char* what) const {
        // With a 0x100-byte window, offset 0xFC passes because exactly four bytes remain, while
        // 0xFD fails because only three remain. The unaligned offset is refused even though its
        // rounded-down word would fit.
        if (offset > size_ || size_ - offset < 4) { // offset + 4 could wrap
            fprintf(stderr, "lab: MMIO %s at offset 0x%llx outside a mapping of 0x%llx bytes\n", what,
                    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size_));
            abort();
        }
    }
    Lab& lab_;
    PciFunctionModel& fn_;
    int bar_;
    uint64_t start_;
    uint64_t size_;
};

class LabPciHelper : public tp::PciHelper {
  public:
    explicit LabPciHelper(Lab& lab) : lab_(lab) {}
    // Any device in the spec with the fault makes every open fail, whichever device is meant, and
    // open_ then stays false.
    tp::PlatformResult open() override {
        // A device may carry the fault of a host without the helper driver.
        for (const DeviceSpec& d : lab_.spec().devices)
            if (d.hasFault("no-helper-driver"))
                return ENOENT;
        open_ = true;
        return 0;
    }
    bool isOpen() const override { return open_; }
    uint32_t configRead(const tp::PciAddress& address, uint32_t offset) override {
        lab_.counters().add(Counter::ConfigReads);
        // The read is counted even when refused. Unaligned offsets, or offsets past the 4 KiB
        // config space, read all ones, just as an absent function does.
        if (!open_ || (offset & 3) != 0 || offset >= 4096)
            return 0xFFFFFFFF;
        PciFunctionModel* fn = lab_.pciFunction(address);
        return fn == nullptr ? 0xFFFFFFFF : fn->configRead(offset);
    }
    tp::PlatformResult configWrite(const tp::PciAddress& address, uint32_t offset, uint32_t value) override {
        lab_.counters().add(Counter::ConfigWrites);
        if (!open_)
            return EBADF;
        if ((offset & 3) != 0 || offset >= 4096)
            return EINVAL;
        PciFunctionModel* fn = lab_.pciFunction(address);
        if (fn != nullptr)
            fn->configWrite(offset, value); // writes to absent functions vanish, as on a bus
        return 0;
    }
    // A mapping is a window of exactly `size` bytes. *error is 0 on success, EBADF when the helper
    // is not open, EINVAL for zero size and ENXIO when no BAR backs the range.
    std::unique_ptr<tp::MmioRegion> map(uint64_t physical, uint64_t size,
                                        tp::PlatformResult* error) override {
        if (error)
            *error = 0;
        if (!open_) {
            if (error)
                *error = EBADF;
            return nullptr;
        }
        if (size == 0) {
            if (error)
                *error = EINVAL;
            return nullptr;
        }
        using AtZero = PciFunctionModel::HelperMapAtZero;
        if (physical == 0) {
            // The driver's own choice of range (file offset 0): what a
            // helper-map fault of some function says it is, else nothing.
            for (PciFunctionModel* fn : lab_.endpoints().pci) {
                const AtZero at = fn->helperMapAtZero();
                if (at == AtZero::None)
                    continue;
                for (PciFunctionModel* other : lab_.endpoints().pci) {
                    // A Self fault searches only the faulted function's own BARs; any other fault
                    // searches every other function. The first present memory BAR large enough is
                    // mapped from its base.
                    if ((at == AtZero::Self) != (other == fn))
                        continue;
                    for (int i = 0; i < 6; ++i) {
                        BarInfo b = other->bar(i);
                        if (b.present && b.memory && size <= b.size)
                            return std::make_unique<LabMmio>(lab_, *other, i, 0, size);
                    }
                }
            }
        }
        // Only ranges inside one modelled memory BAR are backed.
        for (PciFunctionModel* fn : lab_.endpoints().pci) {
            for (int i = 0; i < 6; ++i) {
                BarInfo b = fn->bar(i);
                if (!b.present || !b.memory)
                    continue;
                // Skipping BAR0 here means a faulted function's BAR0 is reachable only through the
                // physical-zero path above.
                if (i == 0 && fn->helperMapAtZero() != AtZero::None)
                    continue; // the fault: BAR0 cannot be mapped at its base
                // The subtraction form avoids overflow. For a BAR at 0x1000 of size 0x2000, a
                // request at 0x2800 of size 0x800 has offset 0x1800, which is at most 0x2000 -
                // 0x800, so it maps; size 0x900 does not.
                if (physical >= b.physical && size <= b.size && physical - b.physical <= b.size - size)
                    return std::make_unique<LabMmio>(lab_, *fn, i, physical - b.physical, size);
            }
        }
        if (error)
            *error = ENXIO;
        return nullptr;
    }

  private:
    Lab& lab_;
    bool open_ = false;
};

class LabPciResource : public tp::PciResource {
  public:
    LabPciResource(Lab& lab, PciFunctionModel& fn, int bar, uint64_t size)
        : lab_(lab), fn_(fn), bar_(bar), size_(size) {}
    uint64_t size() const override { return size_; }
    // Always maps the whole BAR from its base and never reports an error.
    std::unique_ptr<tp::MmioRegion> map(tp::PlatformResult* error) override {
        if (error)
            *error = 0;
        return std::make_unique<LabMmio>(lab_, fn_, bar_, 0, size_);
    }

  private:
    Lab& lab_;
    PciFunctionModel& fn_;
    int bar_;
    uint64_t size_;
};

class LabPciSysfs : public tp::PciSysfs {
  public:
    explicit LabPciSysfs(Lab& lab) : lab_(lab) {}
    tp::PlatformResult openResource(const tp::PciAddress& address, int bar,
                                    std::unique_ptr<tp::PciResource>* out) override {
        // Argument checks come first, so a null out or a BAR index outside 0..5 gives EINVAL even
        // for an unknown function.
        if (out == nullptr || bar < 0 || bar > 5)
            return EINVAL;
        PciFunctionModel* fn = lab_.pciFunction(address);
        if (fn == nullptr || address.segment > 0xFFFF)
            return ENOENT;
        BarInfo b = fn->bar(bar);
        if (!b.present)
            return ENOENT;
        if (!b.memory)
            return EINVAL; // I/O resources cannot be mapped
        *out = std::make_unique<LabPciResource>(lab_, *fn, bar, b.size);
        return 0;
    }

  private:
    Lab& lab_;
};

class LabSgNode : public tp::ScsiGenericNode {
  public:
    LabSgNode(Lab& lab, ScsiTargetModel& target) : lab_(lab), target_(target) {}
    // Presence is checked on every call, so a node opened earlier starts failing with ENODEV once
    // its target goes away.
    tp::PlatformResult scsiId(tp::ScsiId* out) override {
        if (!target_.present())
            return ENODEV;
        *out = target_.scsiId();
        return 0;
    }
    tp::PlatformResult adapterPciSlot(std::string* out) override {
        if (!target_.present())
            return ENODEV;
        std::string slot = target_.adapterPciSlot();
        if (slot.empty())
            return ENOTTY;
        *out = slot;
        return 0;
    }
    tp::PlatformResult io(tp::SgCommand& c) override {
        if (!target_.present())
            return ENODEV;
        if (c.cdb == nullptr || c.cdbLength == 0 || c.cdbLength > 16 ||
            (c.dataLength != 0 && c.data == nullptr))
            return EINVAL;
        lab_.counters().add(Counter::ScsiCommands);
        ScsiResult r = target_.command(c.cdb, c.cdbLength, c.direction, c.data, c.dataLength);
        // The target's count is clamped to the caller's buffer. With dataLength 512, a transfer of
        // 600 gives moved 512 and residual 0, while a transfer of 100 gives residual 412. Commands
        // with no data direction add no bytes to either counter.
        uint32_t moved = r.transferred > c.dataLength ? c.dataLength : r.transferred;
        if (c.direction == tp::SgDirection::FromDevice)
            lab_.counters().add(Counter::ScsiBytesIn, moved);
        else if (c.direction == tp::SgDirection::ToDevice)
            lab_.counters().add(Counter::ScsiBytesOut, moved);
        c.scsiStatus = r.status;
        // Sense bytes are cut to senseCapacity. senseLength is 0 when there is no sense buffer,
        // and driverStatus follows the cut length.
        size_t senseLen = r.sense.size() < c.senseCapacity ? r.sense.size() : c.senseCapacity;
        if (c.sense != nullptr && senseLen > 0)
            memcpy(c.sense, r.sense.data(), senseLen);
        c.senseLength = c.sense != nullptr ? uint8_t(senseLen) : 0;
        c.hostStatus = r.hostStatus;
        c.driverStatus = senseLen > 0 ? 0x08 : 0; // DRIVER_SENSE
        c.residual = int32_t(c.dataLength - moved);
        // The call succeeds whenever the command reached the target; a failing command shows only
        // in scsiStatus, hostStatus and the sense data.
        return 0;
    }

  private:
    Lab& lab_;
    ScsiTargetModel& target_;
};

class LabSgHost : public tp::ScsiGenericHost {
  public:
    explicit LabSgHost(Lab& lab) : lab_(lab) {}
    tp::PlatformResult listNodes(std::vector<std::string>* names) override {
        names->clear();
        // Absent targets are left out, and sorting the numbers before building names puts sg2
        // before sg10.
        std::vector<unsigned> numbers;
        for (ScsiTargetModel* t : lab_.endpoints().scsi)
            if (t->present())
                numbers.push_back(t->sgNumber());
        std::sort(numbers.begin(), numbers.end());
        for (unsigned n : numbers)
            names->push_back("sg" + std::to_string(n));
        return 0;
    }
    tp::PlatformResult open(unsigned number, std::unique_ptr<tp::ScsiGenericNode>* out) override {
        ScsiTargetModel* t = lab_.scsiTarget(number);
        if (t == nullptr || !t->present())
            return ENOENT;
        *out = std::make_unique<LabSgNode>(lab_, *t);
        return 0;
    }

  private:
    Lab& lab_;
};

class LabPlatform : public tp::Platform {
  public:
    // lab_ is declared first, so it is set before helper_, sysfs_, sg_ and adapters_ take *lab_;
    // reordering the members would hand them an empty pointer.
    explicit LabPlatform(std::unique_ptr<Lab> lab)
        : lab_(std::move(lab)), helper_(*lab_), sysfs_(*lab_), sg_(*lab_),
          adapters_(createLabHostAdapters(*lab_)) {}
    tp::PciHelper& pciHelper() override { return helper_; }
    tp::PciSysfs& pciSysfs() override { return sysfs_; }
    tp::ScsiGenericHost& scsiGeneric() override { return sg_; }
    tp::HostAdapterHost& hostAdapters() override { return *adapters_; }
    tp::Clock& clock() override { return lab_->clock(); }
    const char* kind() const override { return "lab"; }
    // The device locks of a lab live in the lab, so runs on one lab exclude
    // each other and never touch the host's lock folder.
    std::string lockDirectory() override {
        const std::string locks = lab_->dir() + "/locks";
        // A folder that already exists is accepted; any other mkdir failure returns an empty
        // string. The 0777 mode is narrowed by the process umask.
        if (::mkdir(locks.c_str(), 0777) != 0 && errno != EEXIST)
            return "";
        return locks;
    }
    Lab* lab() { return lab_.get(); }

  private:
    std::unique_ptr<Lab> lab_;
    LabPciHelper helper_;
    LabPciSysfs sysfs_;
    LabSgHost sg_;
    std::unique_ptr<tp::HostAdapterHost> adapters_;
};

} // namespace

// Gives nullptr when Lab::open returns no lab, leaving *error to that call.
std::unique_ptr<tp::Platform> createLabPlatform(const std::string& dir, std::string* error) {
    std::unique_ptr<Lab> lab = Lab::open(dir, error);
    if (!lab)
        return nullptr;
    return std::make_unique<LabPlatform>(std::move(lab));
}

std::unique_ptr<tp::Platform> createLabPlatform(std::unique_ptr<Lab> lab) {
    if (!lab)
        return nullptr;
    return std::make_unique<LabPlatform>(std::move(lab));
}

// The dynamic_cast makes any platform that is not a LabPlatform give nullptr.
Lab* labOf(tp::Platform* platform) {
    auto* p = dynamic_cast<LabPlatform*>(platform);
    return p != nullptr ? p->lab() : nullptr;
}

} // namespace lab
