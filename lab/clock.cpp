// Virtual time of a lab, shared by its processes through LAB/clock.
#include "lab/clock.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lab {

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free,
              "the shared virtual time needs lock-free 64-bit atomics");

namespace {
constexpr size_t kClockFileSize = sizeof(uint64_t);
} // namespace

VirtualClock::~VirtualClock() {
    if (mapping_ != nullptr)
        munmap(mapping_, kClockFileSize);
}

std::unique_ptr<VirtualClock> VirtualClock::open(const std::string& dir) {
    auto clock = std::make_unique<VirtualClock>();
    int fd = ::open(path(dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return clock;
    // Extending a short file fills it with zeros; a file that already has its
    // eight bytes keeps them, so two processes creating it at once agree.
    struct stat st {};
    bool sized = fstat(fd, &st) == 0 &&
                 (st.st_size >= off_t(kClockFileSize) || ftruncate(fd, off_t(kClockFileSize)) == 0);
    if (sized) {
        void* m = mmap(nullptr, kClockFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED)
            clock->mapping_ = m;
    }
    ::close(fd); // the mapping stays valid
    return clock;
}

uint64_t* VirtualClock::value() {
    return mapping_ != nullptr ? static_cast<uint64_t*>(mapping_) : &local_;
}

uint64_t VirtualClock::nowNs() {
    return std::atomic_ref<uint64_t>(*value()).load(std::memory_order_acquire);
}

void VirtualClock::sleepNs(uint64_t ns) {
    std::atomic_ref<uint64_t> now(*value());
    uint64_t old = now.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        next = old > UINT64_MAX - ns ? UINT64_MAX : old + ns;
    } while (!now.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed));
}

} // namespace lab
