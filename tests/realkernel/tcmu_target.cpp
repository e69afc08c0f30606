// A real SCSI generic enclosure for the real-kernel test: the user-space
// handler of a kernel SCSI target LUN (target_core_user, presented to the
// guest's SCSI layer by the tcm_loop fabric), answering with one of the
// lab's SCSI device models. The guest's /dev/sgN of that LUN then carries
// the tool's buffer commands through the kernel's SG_IO path to the model.
//
//   realkernel_tcmu_target LAB SG UIO
//
// LAB: the lab directory; SG: the device's node number in the lab; UIO: the
// backstore's /dev/uioN. Runs until killed; one line per command on standard
// error ("cdb 3c 02 e0 ... status 0 moved 256"). SIGHUP opens the lab again
// (its faults then count from the start, as for a new process) and prints
// "reloaded".
//
// The kernel's ring protocol: a mailbox at the start of the mapping, a ring
// of command entries after it, the data area behind; every iovec base is an
// offset from the mapping's start. The response overlays the request in the
// entry, so everything of the request is read before the response is written.
#include "lab/backend.h"
#include "tessel/platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

namespace tp = tessel::platform;

// The ring's layout (the kernel's target_core_user ABI, mailbox version 2):
// byte offsets, read and written with memcpy. The entry header is packed;
// the request's 64-bit fields sit at 8-byte offsets behind it.
constexpr size_t kMbCmdrOff = 4;   // u32: offset of the command ring
constexpr size_t kMbCmdrSize = 8;  // u32: its size
constexpr size_t kMbCmdHead = 12;  // u32: written by the kernel
constexpr size_t kMbCmdTail = 64;  // u32: written by the handler (own cache line)
constexpr size_t kEntLenOp = 0;    // u32: length (8-byte multiple) | opcode (low 3 bits)
constexpr size_t kEntUflags = 7;   // u8
constexpr size_t kReqIovCnt = 8;   // u32
constexpr size_t kReqCdbOff = 24;  // u64: CDB offset from the mapping's start (8-aligned in the request)
constexpr size_t kReqIov = 48;     // {u64 base (offset), u64 length} x iov_cnt
constexpr size_t kRspStatus = 8;   // u8
constexpr size_t kRspReadLen = 12; // u32
constexpr size_t kRspSense = 16;   // 96 bytes
constexpr size_t kSenseSize = 96;
constexpr uint32_t kOpMask = 7;
constexpr uint32_t kOpPad = 0;
constexpr uint32_t kOpCmd = 1;
constexpr uint8_t kUflagUnknownOp = 0x1;
constexpr uint8_t kUflagReadLen = 0x2;

template <typename T> T get(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}
template <typename T> void put(uint8_t* p, T v) {
    memcpy(p, &v, sizeof v);
}

struct Span {
    uint64_t offset;
    uint64_t length;
};

// CDB length by group code.
unsigned cdbLength(uint8_t opcode) {
    switch (opcode >> 5) {
    case 0:
        return 6;
    case 1:
    case 2:
        return 10;
    case 4:
        return 16;
    case 5:
        return 12;
    default:
        return 10;
    }
}

bool toDevice(uint8_t opcode) {
    return opcode == 0x3B /* WRITE BUFFER */ || opcode == 0x1D /* SEND DIAGNOSTIC */ ||
           opcode == 0x55 /* MODE SELECT(10) */ || opcode == 0x15 /* MODE SELECT(6) */;
}

std::vector<uint8_t> fixedSense(uint8_t key, uint8_t asc, uint8_t ascq) {
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

struct Reply {
    uint8_t status = 0;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data; // data-in
    uint32_t moved = 0;        // data-in bytes that count
};

class Target {
  public:
    explicit Target(tp::ScsiGenericNode* node) : node_(node) {}
    void replace(tp::ScsiGenericNode* node) { node_ = node; }

    // One command; `out` holds the data-out bytes (the whole data length).
    // Every command goes to the lab's model, INQUIRY and TEST UNIT READY
    // included: the kernel and the standard tools see the model's answers.
    Reply execute(const uint8_t* cdb, unsigned length, std::vector<uint8_t>& out) {
        Reply r;
        uint8_t sense[96] = {};
        tp::SgCommand c;
        c.cdb = cdb;
        c.cdbLength = uint8_t(length);
        bool write = toDevice(cdb[0]);
        c.direction = out.empty() ? tp::SgDirection::None
                                  : (write ? tp::SgDirection::ToDevice : tp::SgDirection::FromDevice);
        if (!write)
            out.assign(out.size(), 0);
        c.data = out.empty() ? nullptr : out.data();
        c.dataLength = uint32_t(out.size());
        c.sense = sense;
        c.senseCapacity = sizeof sense;
        c.timeoutMs = 60000;
        if (node_->io(c) != 0) {
            r.status = 2;
            r.sense = fixedSense(0x4, 0x44, 0x00); // internal target failure
            return r;
        }
        r.status = c.scsiStatus;
        r.sense.assign(sense, sense + c.senseLength);
        if (!write && c.direction == tp::SgDirection::FromDevice) {
            uint32_t moved =
                c.residual >= 0 && uint32_t(c.residual) <= c.dataLength ? c.dataLength - c.residual : 0;
            r.data = out;
            r.moved = moved;
        }
        return r;
    }

  private:
    tp::ScsiGenericNode* node_;
};

// SIGHUP: the handler opens the lab again before the next command, so the
// faults recorded in lab.json since (veldlab fault) take effect afresh.
volatile sig_atomic_t reloadRequested = 0;
void onHangup(int) {
    reloadRequested = 1;
}

struct LabNode {
    std::unique_ptr<tp::Platform> lab;
    std::unique_ptr<tp::ScsiGenericNode> node;
};

bool openLab(const char* dir, const char* sg, LabNode* out) {
    std::string error;
    LabNode n;
    n.lab = lab::createLabPlatform(dir, &error);
    if (!n.lab) {
        fprintf(stderr, "lab: %s\n", error.c_str());
        return false;
    }
    if (n.lab->scsiGeneric().open(unsigned(atoi(sg)), &n.node) != 0) {
        fprintf(stderr, "lab: no SCSI node sg%s\n", sg);
        return false;
    }
    *out = std::move(n);
    return true;
}

// Copies between the data spans of an entry and a buffer.
size_t gather(const uint8_t* base, const std::vector<Span>& spans, std::vector<uint8_t>* out) {
    size_t total = 0;
    for (const Span& v : spans)
        total += v.length;
    out->resize(total);
    size_t at = 0;
    for (const Span& v : spans) {
        memcpy(out->data() + at, base + v.offset, v.length);
        at += v.length;
    }
    return total;
}

void scatter(uint8_t* base, const std::vector<Span>& spans, const std::vector<uint8_t>& in, size_t n) {
    size_t at = 0;
    for (const Span& v : spans) {
        if (at >= n)
            break;
        size_t k = v.length < n - at ? v.length : n - at;
        memcpy(base + v.offset, in.data() + at, k);
        at += k;
    }
}

// Handles every entry between the tail and the head; true when any was handled.
bool drain(uint8_t* base, Target& target) {
    auto* head = reinterpret_cast<uint32_t*>(base + kMbCmdHead);
    auto* tail = reinterpret_cast<uint32_t*>(base + kMbCmdTail);
    const uint32_t ringOff = get<uint32_t>(base + kMbCmdrOff);
    const uint32_t ringSize = get<uint32_t>(base + kMbCmdrSize);
    bool any = false;
    while (__atomic_load_n(tail, __ATOMIC_ACQUIRE) != __atomic_load_n(head, __ATOMIC_ACQUIRE)) {
        uint8_t* e = base + ringOff + *tail;
        uint32_t lenOp = get<uint32_t>(e + kEntLenOp);
        uint32_t op = lenOp & kOpMask;
        if (op == kOpCmd) {
            const uint8_t* cdbp = base + get<uint64_t>(e + kReqCdbOff);
            unsigned length = cdbLength(cdbp[0]);
            uint8_t cdb[16] = {};
            memcpy(cdb, cdbp, length);
            std::vector<Span> spans(get<uint32_t>(e + kReqIovCnt));
            for (size_t i = 0; i < spans.size(); ++i) {
                spans[i].offset = get<uint64_t>(e + kReqIov + 16 * i);
                spans[i].length = get<uint64_t>(e + kReqIov + 16 * i + 8);
            }
            std::vector<uint8_t> data;
            size_t total = gather(base, spans, &data);
            Reply r = target.execute(cdb, length, data);
            // Data-in bytes the device did not move read as zeros, not as
            // what an earlier command left in the data area.
            if (!toDevice(cdb[0]) && total != 0) {
                std::vector<uint8_t> in(total, 0);
                if (r.status == 0)
                    memcpy(in.data(), r.data.data(), r.moved < total ? r.moved : total);
                scatter(base, spans, in, total);
            }
            // The response (it overlays the request).
            memset(e + kRspStatus, 0, kRspSense + kSenseSize - kRspStatus);
            e[kRspStatus] = r.status;
            if (!r.sense.empty())
                memcpy(e + kRspSense, r.sense.data(),
                       r.sense.size() < kSenseSize ? r.sense.size() : kSenseSize);
            if (r.status == 0 && !toDevice(cdb[0]) && total != 0 && r.moved < total) {
                // A short data-in transfer: the kernel reports the rest as residual.
                put<uint32_t>(e + kRspReadLen, r.moved);
                e[kEntUflags] |= kUflagReadLen;
            }
            fprintf(stderr, "cdb %02x %02x %02x length %zu status %u moved %u\n", cdb[0], cdb[1], cdb[2],
                    total, r.status, r.moved);
        } else if (op != kOpPad) {
            e[kEntUflags] |= kUflagUnknownOp;
        }
        __atomic_store_n(tail, (*tail + (lenOp & ~kOpMask)) % ringSize, __ATOMIC_RELEASE);
        any = true;
    }
    return any;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: realkernel_tcmu_target LAB SG UIO\n");
        return 2;
    }
    setvbuf(stderr, nullptr, _IOLBF, 0);
    LabNode current;
    if (!openLab(argv[1], argv[2], &current))
        return 1;
    struct sigaction sa = {};
    sa.sa_handler = onHangup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: the wait for the next command ends, the lab is opened again
    sigaction(SIGHUP, &sa, nullptr);
    const char* uio = argv[3];
    std::string sizePath = std::string("/sys/class/uio/") +
                           (strrchr(uio, '/') ? strrchr(uio, '/') + 1 : uio) + "/maps/map0/size";
    unsigned long long size = 0;
    FILE* f = fopen(sizePath.c_str(), "r");
    if (f == nullptr || fscanf(f, "%llx", &size) != 1) {
        fprintf(stderr, "%s: cannot read the mapping size\n", sizePath.c_str());
        return 1;
    }
    fclose(f);
    int fd = open(uio, O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "%s: %s\n", uio, strerror(errno));
        return 1;
    }
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        fprintf(stderr, "mmap: %s\n", strerror(errno));
        return 1;
    }
    auto* base = static_cast<uint8_t*>(map);
    Target target(current.node.get());
    fprintf(stderr, "ready: mailbox version %u, ring %u bytes\n", get<uint16_t>(base),
            get<uint32_t>(base + kMbCmdrSize));
    uint32_t one = 1;
    // Entries queued before the first wake-up are handled at once.
    if (drain(base, target))
        (void)!write(fd, &one, 4);
    for (;;) {
        uint32_t events = 0;
        if (reloadRequested) {
            reloadRequested = 0;
            LabNode fresh;
            if (!openLab(argv[1], argv[2], &fresh))
                return 1;
            target.replace(fresh.node.get());
            current.node.reset(); // the old node before its lab
            current.lab.reset();
            current = std::move(fresh);
            fprintf(stderr, "reloaded\n");
        }
        if (read(fd, &events, 4) != 4) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "%s: %s\n", uio, strerror(errno));
            return 1;
        }
        if (drain(base, target))
            (void)!write(fd, &one, 4);
    }
}
