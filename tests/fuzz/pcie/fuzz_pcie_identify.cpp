// Device data of a PCIe switch through a fake platform that answers from the
// fuzz input: the configuration space of one function, the writable bits of
// its BAR registers (BAR sizing), the sizes of its sysfs resources, which
// platform calls fail, and the value of every MMIO read. The library scans
// for it, qualifies it, maps its BARs, identifies it (generation, switch
// mode, lane count), qualifies it again by its chip registers, and serves
// raw BAR and switch memory accesses on it.
//
// The fake platform replaces the one TesselInitialize chose: the target is
// linked with --wrap for tessel::platform::current() and the library's time
// functions, so every caller outside the library's selection point reaches
// the fake and its virtual clock.
//
// Checks: the library never touches configuration space at an unaligned
// offset or past 4 KiB, never reads or writes MMIO outside a mapping, and
// never reports a lane count for a switch the rules give none.
//
// Input: segment, bus, flags (failing platform calls, large resources, the
// full scan instead of the scan's steps for the one function), the BAR0 and BAR1 resource sizes (le32 each),
// the writable bits of the two BAR registers (le32 each), 64 bytes of
// configuration space, a count of accesses after discovery (each: kind, BAR,
// offset le32), then the MMIO read values (le32 each; zero once used up).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "tessel/base/device.h"
#include "tessel/platform/platform.h"
#include "tessel/transport/pcie/bar_access.h"
#include "tessel/transport/pcie/pcie.h"

namespace tp = tessel::platform;

namespace {

[[noreturn]] void fail(const char* what, uint64_t a, uint64_t b) {
    std::fprintf(stderr, "fuzz: fake platform: %s (0x%llx, 0x%llx)\n", what,
                 static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
    std::abort();
}

enum Flags : uint8_t {
    kHelperMissing = 1,   // the helper driver does not open
    kNoResource0 = 2,     // BAR0's resource file does not open
    kNoResource1 = 4,     // BAR1's resource file does not open
    kMapFailsFirst = 8,   // the first map request fails
    kMapFailsAlways = 16, // every map request fails
    kLargeResources = 32, // resource sizes count 4 KiB pages
    kFullScan = 64,       // discovery scans all 16 segments of 256 buses
};

// What the input says about the device; reset for every input.
struct Device {
    tp::PciAddress address;
    uint8_t flags = 0;
    uint64_t resourceSize[2] = {};
    uint32_t barMask[2] = {};
    uint8_t config[4096] = {};
    veldfuzz::Input mmio{nullptr, 0};
    unsigned mapRequests = 0;
};
Device g_device;

class FakeMmio : public tp::MmioRegion {
  public:
    explicit FakeMmio(uint64_t size) : size_(size) {}
    uint64_t size() const override { return size_; }
    uint32_t read32(uint64_t offset) override {
        check(offset);
        return g_device.mmio.le32();
    }
    void write32(uint64_t offset, uint32_t) override { check(offset); }

  private:
    void check(uint64_t offset) const {
        if ((offset & 3) != 0 || offset > size_ || size_ - offset < 4) {
            fail("MMIO access outside the mapping", offset, size_);
        }
    }
    uint64_t size_;
};

class FakeHelper : public tp::PciHelper {
  public:
    tp::PlatformResult open() override {
        if (g_device.flags & kHelperMissing) {
            return 2; // ENOENT
        }
        open_ = true;
        return 0;
    }
    bool isOpen() const override { return open_; }
    uint32_t configRead(const tp::PciAddress& address, uint32_t offset) override {
        checkOffset(offset);
        if (!(address == g_device.address)) {
            return 0xFFFFFFFF;
        }
        uint32_t v;
        std::memcpy(&v, g_device.config + offset, 4);
        return v;
    }
    tp::PlatformResult configWrite(const tp::PciAddress& address, uint32_t offset, uint32_t value) override {
        checkOffset(offset);
        if (!(address == g_device.address)) {
            return 0;
        }
        uint32_t old;
        std::memcpy(&old, g_device.config + offset, 4);
        if (offset == 0x10 || offset == 0x14) {
            // A BAR register keeps its type bits; only its writable address bits change.
            const uint32_t mask = g_device.barMask[(offset - 0x10) / 4] & ~0xFu;
            value = (old & ~mask) | (value & mask);
        }
        std::memcpy(g_device.config + offset, &value, 4);
        return 0;
    }
    std::unique_ptr<tp::MmioRegion> map(uint64_t, uint64_t size, tp::PlatformResult* error) override {
        if (error) {
            *error = 0;
        }
        const bool first = g_device.mapRequests++ == 0;
        if (size == 0 || (g_device.flags & kMapFailsAlways) || (first && (g_device.flags & kMapFailsFirst))) {
            if (error) {
                *error = 6; // ENXIO
            }
            return nullptr;
        }
        return std::make_unique<FakeMmio>(size);
    }
    void reset() { open_ = false; }

  private:
    static void checkOffset(uint32_t offset) {
        if ((offset & 3) != 0 || offset >= 4096) {
            fail("configuration access at a bad offset", offset, 0);
        }
    }
    bool open_ = false;
};

class FakeResource : public tp::PciResource {
  public:
    explicit FakeResource(uint64_t size) : size_(size) {}
    uint64_t size() const override { return size_; }
    std::unique_ptr<tp::MmioRegion> map(tp::PlatformResult* error) override {
        if (error) {
            *error = 0;
        }
        return std::make_unique<FakeMmio>(size_);
    }

  private:
    uint64_t size_;
};

class FakeSysfs : public tp::PciSysfs {
  public:
    tp::PlatformResult openResource(const tp::PciAddress& address, int bar,
                                    std::unique_ptr<tp::PciResource>* out) override {
        if (out == nullptr || bar < 0 || bar > 5) {
            fail("resource of a bad BAR", uint64_t(bar), 0);
        }
        if (!(address == g_device.address) || bar > 1 || (bar == 0 && (g_device.flags & kNoResource0)) ||
            (bar == 1 && (g_device.flags & kNoResource1))) {
            return 2; // ENOENT
        }
        *out = std::make_unique<FakeResource>(g_device.resourceSize[bar]);
        return 0;
    }
};

class NoScsi : public tp::ScsiGenericHost {
  public:
    tp::PlatformResult listNodes(std::vector<std::string>* names) override {
        names->clear();
        return 0;
    }
    tp::PlatformResult open(unsigned, std::unique_ptr<tp::ScsiGenericNode>*) override { return 2; }
};

// Virtual time: the CHIME waits cost nothing.
class VirtualClock : public tp::Clock {
  public:
    uint64_t nowNs() override { return now_; }
    void sleepNs(uint64_t ns) override { now_ += ns; }

  private:
    uint64_t now_ = 0;
};

class FakePlatform : public tp::Platform {
  public:
    tp::PciHelper& pciHelper() override { return helper_; }
    tp::PciSysfs& pciSysfs() override { return sysfs_; }
    tp::ScsiGenericHost& scsiGeneric() override { return scsi_; }
    tp::Clock& clock() override { return clock_; }
    const char* kind() const override { return "fuzz"; }
    FakeHelper helper_;

  private:
    FakeSysfs sysfs_;
    NoScsi scsi_;
    VirtualClock clock_;
};

FakePlatform g_platform;

void loadDevice(veldfuzz::Input& in) {
    g_device = Device();
    g_device.address.segment = in.byte() & 0x0F;
    g_device.address.bus = in.byte();
    g_device.flags = in.byte();
    const unsigned unit = (g_device.flags & kLargeResources) ? 12 : 0;
    g_device.resourceSize[0] = uint64_t(in.le32()) << unit;
    g_device.resourceSize[1] = uint64_t(in.le32()) << unit;
    g_device.barMask[0] = in.le32();
    g_device.barMask[1] = in.le32();
    const std::string config = in.bytes(64);
    std::memcpy(g_device.config, config.data(), config.size());
    g_platform.helper_.reset();
}

// Lane counts the identification rules can give a switch found by the scan:
// a table entry (or the table's default) for the first generation and for
// 0xC030 revision A0, the four hexadecimal digits of the product code read as
// a decimal number for the others, 0 when no station answered.
bool plausibleLaneCount(const TesselDeviceInfo& info) {
    const uint32_t lanes = tesselLaneCount(info);
    const bool gen2 = tessel::pcie::isSecondGeneration(info.identity1);
    if (gen2 && !(info.identity1 == 0xC030 && info.identity2 == 0xA0)) {
        return lanes <= 9999;
    }
    static const uint32_t kCounts[] = {0, 24, 32, 48, 64, 72, 80, 88, 96, 104, 136, 144};
    for (uint32_t c : kCounts) {
        if (lanes == c) {
            return true;
        }
    }
    return false;
}

} // namespace

// Every caller of tessel::platform::current() outside library.cpp lands here.
extern "C" tp::Platform* __wrap__ZN6tessel8platform7currentEv() {
    return tessel::libraryState() != nullptr ? &g_platform : nullptr;
}

// The library's time functions live beside the selection point and ask the
// platform chosen there; the transports' calls land here instead, on the fake
// platform's virtual clock.
extern "C" uint64_t __wrap__Z17TesselMonotonicNsv() {
    return g_platform.clock().nowNs();
}
extern "C" void __wrap__Z13TesselSleepMsj(uint32_t milliseconds) {
    g_platform.clock().sleepNs(uint64_t(milliseconds) * 1000000u);
}
extern "C" void __wrap__Z13TesselSleepUsj(uint32_t microseconds) {
    g_platform.clock().sleepNs(uint64_t(microseconds) * 1000u);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        veldfuzz::silenceOutput();
        veldfuzz::InScratchDir scratch; // no tessel.ini there: logging stays off
        if (TesselInitialize() != TESSEL_STATUS_SUCCESS || tp::current() != &g_platform) {
            std::fprintf(stderr, "fuzz: the fake platform is not in place\n");
            std::abort();
        }
        return true;
    }();
    (void)ready;

    veldfuzz::Input in(data, size);
    loadDevice(in);
    const unsigned accesses = in.byte() % 8;
    struct Access {
        uint8_t kind;
        uint8_t bar;
        uint32_t offset;
    } list[8];
    for (unsigned i = 0; i < accesses; ++i) {
        list[i].kind = in.byte();
        list[i].bar = in.byte();
        list[i].offset = in.le32();
    }
    g_device.mmio = veldfuzz::Input(data + (size - in.left()), in.left());

    if (g_device.flags & kFullScan) {
        TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr);
    } else {
        // The scan's steps for the one function (the whole scan reads 4096
        // buses, which would slow every input down): its configuration
        // space, the switch test, then adding it (BARs, mode, lane count).
        uint8_t config[256];
        std::memcpy(config, g_device.config, sizeof config);
        if (g_platform.helper_.open() == 0 && tessel::pcie::pcisIsSwitchUpstreamCandidate(config)) {
            tessel::pcie::orrinAddDevice(g_device.address, config);
        }
    }
    uint32_t count = 0;
    if (TesselGetDeviceCount(&count) != TESSEL_STATUS_SUCCESS) {
        count = 0;
    }
    for (uint32_t index = 0; index < count; ++index) {
        TesselDeviceInfo info{};
        if (TesselGetDeviceInfo(index, sizeof info, &info) != TESSEL_STATUS_SUCCESS) {
            continue;
        }
        if (!plausibleLaneCount(info)) {
            fail("lane count outside the rules", tesselLaneCount(info), info.identity1);
        }
        TesselPciAddress fn{info.pciBus, info.pciDevice, info.pciFunction, info.pciSegment};
        for (unsigned i = 0; i < accesses; ++i) {
            const Access& a = list[i];
            uint32_t value = 0;
            uint8_t buffer[16] = {};
            const uint32_t* handle = (a.kind & 8) ? &info.handle : nullptr;
            switch (a.kind % 4) {
            case 0:
                TesselPciBarRead(handle, &fn, a.bar % 8, a.offset, &value);
                break;
            case 1:
                TesselPciBarWrite(handle, &fn, a.bar % 8, a.offset, a.offset);
                break;
            case 2:
                TesselSwitchMemoryRead(&info.handle, a.offset, buffer, 4u * (1 + a.bar % 4));
                break;
            default: {
                tessel::DeviceContext* device = nullptr;
                if (tessel::resolveHandle(&info.handle, &device) == TESSEL_STATUS_SUCCESS) {
                    tessel::pcie::orriniRegisterBasedQualifSwitch(device);
                }
                break;
            }
            }
        }
    }
    tessel::clearDeviceTable();
    return 0;
}
