// The checks of the real-kernel test that reach the Linux platform layer
// directly: runs inside the QEMU guest (see boot-guest.sh), prints one line
// per observation, and leaves the judging to the host side
// (realkernel_test.cpp). Everything goes through the library's own code: the
// Linux platform of tessel/platform/, the SCSI transport's verdict and slot
// parser, and the exported memory operations for the serial port.
//
//   realkernel_guest_check sg            every SCSI generic node: id, adapter slot
//   realkernel_guest_check sgio          TEST UNIT READY and READ BUFFER on every
//                                        node, each judged
//   realkernel_guest_check locked PORT   veldrun -sdb PORT while the port is locked
//   realkernel_guest_check expander ADDR SIZE WADDR
//                                        the first expander on an sg node: SAS address, a SIZE-byte
//                                        memory read at ADDR, a word written at WADDR
//   realkernel_guest_check bars          sysfs BARs of the known QEMU devices
//   realkernel_guest_check sdb PORT      discovery, a flash read and a register
//                                        write/read over a serial debug port
//   realkernel_guest_check pcidump       (host side, with TESSEL_LAB) the first 256
//                                        configuration bytes of every function of
//                                        segment 0 through the helper driver, in the
//                                        hexadecimal dump form `lspci -F` reads
#include "tessel/platform/platform.h"
#include "tessel/tessel.h"
#include "tessel/transport/scsi/scsi.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace tp = tessel::platform;

// The scratch register of the served switch (writable, read back over PCIe
// by the host side).
constexpr uint32_t kScratch = 0x2A000100;
constexpr uint32_t kScratchValue = 0x5A17C0DE;
// The start of the switch's flash window.
constexpr uint32_t kFlashWindow = 0x10000000;
constexpr uint32_t kFlashBytes = 64;

const char* errnoName(int e) {
    switch (e) {
    case 0:
        return "0";
    case ENOENT:
        return "ENOENT";
    case EINVAL:
        return "EINVAL";
    case ENODEV:
        return "ENODEV";
    case EACCES:
        return "EACCES";
    case EPERM:
        return "EPERM";
    case EBUSY:
        return "EBUSY";
    case EIO:
        return "EIO";
    case ENXIO:
        return "ENXIO";
    case ENOTTY:
        return "ENOTTY";
    default:
        return "other";
    }
}

bool nodeNumber(const std::string& name, unsigned* n) {
    if (name.size() < 3 || name.compare(0, 2, "sg") != 0)
        return false;
    char* end = nullptr;
    unsigned long v = strtoul(name.c_str() + 2, &end, 10);
    if (*end != '\0')
        return false;
    *n = unsigned(v);
    return true;
}

std::string slotText(const tp::PciAddress& a) {
    char s[32];
    snprintf(s, sizeof s, "%04x:%02x:%02x.%x", a.segment, a.bus, a.device, a.function);
    return s;
}

// sg<n> type=<t> hcil=<h>:<c>:<i>:<l> slot-rc=<errno> slot='<text>' parsed=<address|unknown>
int checkSg(tp::Platform& p) {
    std::vector<std::string> names;
    int rc = p.scsiGeneric().listNodes(&names);
    if (rc != 0) {
        printf("list-rc=%s\n", errnoName(rc));
        return 1;
    }
    for (const std::string& name : names) {
        unsigned n = 0;
        if (!nodeNumber(name, &n))
            continue;
        std::unique_ptr<tp::ScsiGenericNode> node;
        rc = p.scsiGeneric().open(n, &node);
        if (rc != 0) {
            printf("%s open-rc=%s\n", name.c_str(), errnoName(rc));
            continue;
        }
        tp::ScsiId id;
        rc = node->scsiId(&id);
        std::string slot;
        int slotRc = node->adapterPciSlot(&slot);
        tp::PciAddress a;
        bool parsed = slotRc == 0 && tessel::scsi::parseAdapterSlot(slot.c_str(), &a);
        printf("%s id-rc=%s type=%d hcil=%d:%d:%d:%d slot-rc=%s slot='%s' parsed=%s\n", name.c_str(),
               errnoName(rc), id.peripheralType, id.hostNumber, id.channel, id.scsiId, id.lun,
               errnoName(slotRc), slot.c_str(), parsed ? slotText(a).c_str() : "unknown");
    }
    return 0;
}

const char* verdictName(tessel::scsi::Attempt a) {
    switch (a) {
    case tessel::scsi::Attempt::Success:
        return "success";
    case tessel::scsi::Attempt::Retry:
        return "retry";
    case tessel::scsi::Attempt::RetryAfterPause:
        return "retry-after-pause";
    case tessel::scsi::Attempt::Fail:
        break;
    }
    return "fail";
}

const char* verdictOf(tp::SgCommand& c, const uint8_t* sense, unsigned capacity) {
    if (c.senseLength > capacity)
        c.senseLength = uint8_t(capacity);
    return verdictName(tessel::scsi::judgeAttempt(c, sense, false));
}

// On every node two TEST UNIT READY commands (the first one meets a pending
// UNIT ATTENTION) and two READ BUFFER commands (vendor mode, memory buffer,
// 256 bytes), each judged by the transport's rules:
// sg<n> type=<t> cmd=<tur|rb><k> status=<s> host=<h> driver=<d> resid=<r> sense=<len> key=<k> asc=<a>
//   verdict=<v>
int checkSgIo(tp::Platform& p) {
    std::vector<std::string> names;
    if (p.scsiGeneric().listNodes(&names) != 0)
        return 1;
    for (const std::string& name : names) {
        unsigned n = 0;
        if (!nodeNumber(name, &n))
            continue;
        std::unique_ptr<tp::ScsiGenericNode> node;
        if (p.scsiGeneric().open(n, &node) != 0)
            continue;
        tp::ScsiId id;
        node->scsiId(&id);
        for (int k = 0; k < 4; ++k) {
            bool tur = k < 2;
            uint8_t cdb[10] = {};
            if (!tur) {
                cdb[0] = tessel::scsi::kOpReadBuffer;
                cdb[1] = tessel::scsi::kModeVendor;
                cdb[2] = tessel::scsi::kBufferMemory;
                cdb[7] = 1; // 256 bytes: length in bytes 7-8
            }
            uint8_t data[256] = {};
            uint8_t sense[32] = {};
            tp::SgCommand c;
            c.cdb = cdb;
            c.cdbLength = tur ? 6 : 10;
            c.direction = tur ? tp::SgDirection::None : tp::SgDirection::FromDevice;
            c.data = tur ? nullptr : data;
            c.dataLength = tur ? 0 : sizeof data;
            c.sense = sense;
            c.senseCapacity = sizeof sense;
            c.timeoutMs = 10000;
            const char* label = tur ? (k == 0 ? "tur1" : "tur2") : (k == 2 ? "rb1" : "rb2");
            int rc = node->io(c);
            if (rc != 0) {
                printf("%s type=%d cmd=%s io-rc=%s\n", name.c_str(), id.peripheralType, label, errnoName(rc));
                continue;
            }
            const char* verdict = verdictOf(c, sense, sizeof sense);
            unsigned len = c.senseLength;
            printf("%s type=%d cmd=%s status=%u host=%u driver=%u resid=%d sense=%u key=%x asc=%02x "
                   "verdict=%s\n",
                   name.c_str(), id.peripheralType, label, c.scsiStatus, c.hostStatus, c.driverStatus,
                   c.residual, len, len >= 3 ? sense[2] & 0x0F : 0, len >= 13 ? sense[12] : 0, verdict);
        }
    }
    return 0;
}

// Runs `veldrun -sdb PORT list` while this process holds the port's
// exclusive lock; returns veldrun's exit status.
int checkLocked(const char* port) {
    int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        printf("cannot lock %s: %s\n", port, strerror(errno));
        return 3;
    }
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        close(fd);
        execlp("veldrun", "veldrun", "-sdb", port, "list", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// "vendor device" of a PCI function from sysfs, e.g. "0x1234 0x11e8".
std::string ids(const std::string& dir) {
    std::string v, d;
    std::ifstream(dir + "/vendor") >> v;
    std::ifstream(dir + "/device") >> d;
    return v + " " + d;
}

// The name of the driver bound to a PCI function, or "none".
std::string driverName(const std::string& dir) {
    char target[256];
    ssize_t n = readlink((dir + "/driver").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return "none";
    target[n] = '\0';
    const char* slash = strrchr(target, '/');
    return slash != nullptr ? slash + 1 : target;
}

// Flags word of BAR `bar` from the function's "resource" file.
unsigned long barFlags(const std::string& dir, int bar) {
    std::ifstream f(dir + "/resource");
    std::string line;
    for (int i = 0; i <= bar && std::getline(f, line); ++i) {
        if (i == bar) {
            unsigned long long start = 0, end = 0, flags = 0;
            if (sscanf(line.c_str(), "%llx %llx %llx", &start, &end, &flags) == 3)
                return (unsigned long)flags;
        }
    }
    return 0;
}

bool parseSlot(const std::string& name, tp::PciAddress* a) {
    unsigned s, b, d, f;
    if (sscanf(name.c_str(), "%x:%x:%x.%x", &s, &b, &d, &f) != 4)
        return false;
    a->segment = s;
    a->bus = uint16_t(b);
    a->device = uint16_t(d);
    a->function = uint16_t(f);
    return true;
}

// One BAR through the platform: open, size, map and optionally a 32-bit
// write then read back at `offset`:
// <label> <slot> bar<n> kind=<io|mem|none> driver=<name|none> open=<errno> size=<n> map=<errno> [read0=<hex>]
//   [wrote=<hex> read=<hex>]
void checkBar(tp::Platform& p, const char* label, const std::string& slot, int bar, bool write,
              uint64_t offset, uint32_t value) {
    std::string dir = "/sys/bus/pci/devices/" + slot;
    tp::PciAddress a;
    if (!parseSlot(slot, &a))
        return;
    unsigned long flags = barFlags(dir, bar);
    printf("%s %s bar%d kind=%s driver=%s", label, slot.c_str(), bar,
           (flags & 0x100)   ? "io"
           : (flags & 0x200) ? "mem"
                             : "none",
           driverName(dir).c_str());
    std::unique_ptr<tp::PciResource> res;
    int rc = p.pciSysfs().openResource(a, bar, &res);
    printf(" open=%s", errnoName(rc));
    if (rc != 0 || !res) {
        printf("\n");
        return;
    }
    printf(" size=%llu", (unsigned long long)res->size());
    int mapRc = -1;
    std::unique_ptr<tp::MmioRegion> m = res->map(&mapRc);
    printf(" map=%s", m ? "0" : errnoName(mapRc));
    if (m) {
        printf(" region=%llu read0=%08x", (unsigned long long)m->size(), m->read32(0));
        if (write && offset + 4 <= m->size()) {
            m->write32(offset, value);
            m->sync();
            printf(" wrote=%08x read=%08x", value, m->read32(offset));
        }
    }
    printf("\n");
}

int checkBars(tp::Platform& p) {
    std::vector<std::string> slots;
    DIR* d = opendir("/sys/bus/pci/devices");
    if (d == nullptr)
        return 1;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            slots.push_back(e->d_name);
    closedir(d);
    std::sort(slots.begin(), slots.end());
    for (const std::string& s : slots) {
        std::string dir = "/sys/bus/pci/devices/" + s;
        std::string id = ids(dir);
        if (id == "0x1234 0x11e8") {
            // edu: the identification register at 0, and the liveness
            // register at 4 that answers the inverse of what was written.
            checkBar(p, "edu", s, 0, true, 4, 0x12345678);
        } else if (id == "0x1af4 0x1110") {
            // ivshmem-plain: BAR2 is the host file; BAR0 its registers.
            checkBar(p, "ivshmem", s, 2, true, 0x10, 0xC0FFEE11);
        } else if (id == "0x1af4 0x1004" || id == "0x1af4 0x1048") {
            // virtio-scsi: BAR0 is an I/O BAR when the device is transitional,
            // BAR4 the modern memory BAR its driver has claimed.
            checkBar(p, "virtio-scsi", s, 0, false, 0, 0);
            checkBar(p, "virtio-scsi", s, 4, false, 0, 0);
        } else if (id == "0x15ad 0x07c0") {
            checkBar(p, "pvscsi", s, 0, false, 0, 0);
        } else if (id == "0x104c 0x8232" || id == "0x104c 0x8233") {
            // The switch chain's upstream/downstream ports have no BAR.
            checkBar(p, "switch-port", s, 0, false, 0, 0);
        }
    }
    return 0;
}

void hexLine(const char* label, const uint8_t* b, uint32_t n) {
    printf("%s", label);
    for (uint32_t i = 0; i < n; ++i)
        printf("%02x", b[i]);
    printf("\n");
}

int checkSdb(const char* port) {
    if (TesselInitialize() != 0) {
        printf("initialize failed\n");
        return 1;
    }
    uint32_t st = TesselDiscoverDevices(TESSEL_DISCOVERY_SERIAL, port);
    uint32_t count = 0;
    TesselGetDeviceCount(&count);
    printf("discover=%x count=%u\n", st, count);
    if (count == 0) {
        TesselExit();
        return 1;
    }
    TesselDeviceInfo info{};
    TesselGetDeviceInfo(0, sizeof info, &info);
    printf("device handle-type=%x id=%04x\n", info.handleType, info.identity1);
    uint8_t flash[kFlashBytes] = {};
    st = TesselSwitchMemoryRead(&info.handle, kFlashWindow, flash, kFlashBytes);
    printf("flash-read=%x\n", st);
    hexLine("flash=", flash, kFlashBytes);
    uint8_t w[4] = {uint8_t(kScratchValue), uint8_t(kScratchValue >> 8), uint8_t(kScratchValue >> 16),
                    uint8_t(kScratchValue >> 24)};
    st = TesselSwitchMemoryWrite(&info.handle, kScratch, w, 4);
    uint8_t r[4] = {};
    uint32_t st2 = TesselSwitchMemoryRead(&info.handle, kScratch, r, 4);
    uint32_t v = uint32_t(r[0]) | uint32_t(r[1]) << 8 | uint32_t(r[2]) << 16 | uint32_t(r[3]) << 24;
    printf("scratch-write=%x scratch-read=%x value=%08x\n", st, st2, v);
    TesselExit();
    return 0;
}

// FNV-1a of a byte range (a short fingerprint of a large read).
uint64_t fnv1a(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// The first expander a full discovery finds on a SCSI generic node (a lab's
// host adapters are left out, the guest has none): its SAS address registers, a
// large memory read (several SCSI commands) as a fingerprint, and a word
// written and read back. Runs the same against a lab (TESSEL_LAB) on the
// host side for the comparison.
int checkExpander(uint32_t readAddress, uint32_t readSize, uint32_t writeAddress) {
    if (TesselInitialize() != 0) {
        printf("initialize failed\n");
        return 1;
    }
    uint32_t st = TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr);
    uint32_t count = 0;
    TesselGetDeviceCount(&count);
    printf("discover=%x count=%u\n", st, count);
    TesselDeviceInfo info{};
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i)
        found = TesselGetDeviceInfo(i, sizeof info, &info) == 0 &&
                info.deviceClass == TESSEL_DEVICE_CLASS_EXPANDER &&
                info.handleType == TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC;
    if (!found) {
        printf("no expander\n");
        TesselExit();
        return 1;
    }
    printf("expander handle-type=%x\n", info.handleType);
    uint8_t sas[8] = {};
    st = TesselExpanderMemoryRead(&info.handle, 0x40000048, sas, sizeof sas);
    printf("sas-read=%x sas=%02x%02x%02x%02x%02x%02x%02x%02x\n", st, sas[3], sas[2], sas[1], sas[0], sas[7],
           sas[6], sas[5], sas[4]);
    std::vector<uint8_t> big(readSize, 0);
    st = TesselExpanderMemoryRead(&info.handle, readAddress, big.data(), readSize);
    printf("big-read=%x bytes=%u fnv=%016llx\n", st, readSize,
           (unsigned long long)fnv1a(big.data(), big.size()));
    uint8_t w[4] = {0xF0, 0xE1, 0xC3, 0xA5};
    st = TesselExpanderMemoryWrite(&info.handle, writeAddress, w, 4);
    uint8_t r[4] = {};
    uint32_t st2 = TesselExpanderMemoryRead(&info.handle, writeAddress, r, 4);
    printf("write=%x read=%x value=%02x%02x%02x%02x\n", st, st2, r[3], r[2], r[1], r[0]);
    TesselExit();
    return 0;
}

// The lab's PCI functions of segment 0 as `lspci -x` prints them, so the
// guest's lspci decodes the lab's configuration spaces (lspci -F).
int dumpPci() {
    if (TesselInitialize() != 0) {
        printf("initialize failed\n");
        return 1;
    }
    tp::Platform* p = tp::current();
    if (p == nullptr || p->pciHelper().open() != 0) {
        printf("no helper driver\n");
        TesselExit();
        return 1;
    }
    for (unsigned bus = 0; bus < 256; ++bus)
        for (unsigned dev = 0; dev < 32; ++dev)
            for (unsigned fn = 0; fn < 8; ++fn) {
                tp::PciAddress a;
                a.bus = uint16_t(bus);
                a.device = uint16_t(dev);
                a.function = uint16_t(fn);
                uint32_t id = p->pciHelper().configRead(a, 0);
                if (id == 0xFFFFFFFF || id == 0)
                    continue;
                printf("0000:%02x:%02x.%x Device %04x:%04x\n", bus, dev, fn, id & 0xFFFF, id >> 16);
                for (unsigned off = 0; off < 256; off += 16) {
                    printf("%02x:", off);
                    for (unsigned k = 0; k < 16; k += 4) {
                        uint32_t v = p->pciHelper().configRead(a, off + k);
                        printf(" %02x %02x %02x %02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
                    }
                    printf("\n");
                }
                printf("\n");
            }
    TesselExit();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        return 2;
    std::string what = argv[1];
    if (what == "sdb")
        return argc == 3 ? checkSdb(argv[2]) : 2;
    if (what == "expander" && argc == 5)
        return checkExpander(uint32_t(strtoul(argv[2], nullptr, 0)), uint32_t(strtoul(argv[3], nullptr, 0)),
                             uint32_t(strtoul(argv[4], nullptr, 0)));
    if (what == "locked")
        return argc == 3 ? checkLocked(argv[2]) : 2;
    if (what == "pcidump")
        return dumpPci();
    std::unique_ptr<tp::Platform> p = tp::createLinuxPlatform("/");
    if (what == "sg")
        return checkSg(*p);
    if (what == "sgio")
        return checkSgIo(*p);
    if (what == "bars")
        return checkBars(*p);
    return 2;
}
