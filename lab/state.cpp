// Device memories (files of a device folder mapped shared), the register
// table kept in one, the lab's lock and the size-limited file reader.
#include "lab/state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lab {

namespace {

// An owned file descriptor.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// An owned shared mapping.
struct Mapping {
    uint8_t* data = nullptr;
    uint64_t size = 0;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (data != nullptr)
            munmap(data, size);
    }
    uint8_t* release() {
        uint8_t* d = data;
        data = nullptr;
        return d;
    }
};

bool fail(std::string* error, const std::string& text) {
    if (error != nullptr)
        *error = text;
    return false;
}

bool failErrno(std::string* error, const std::string& path, int err) {
    return fail(error, path + ": " + strerror(err));
}

std::string sizeText(uint64_t bytes) {
    if (bytes != 0 && bytes % (uint64_t(1) << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

bool mapShared(int fd, uint64_t size, const std::string& path, Mapping* m, std::string* error) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return failErrno(error, path, errno);
    m->data = static_cast<uint8_t*>(p);
    m->size = size;
    return true;
}

// Writes `fill` into every page that does not hold it already, so the pages
// of a sparse file that were never written stay holes.
void fillPages(uint8_t* data, uint64_t size, uint8_t fill) {
    constexpr uint64_t kPage = 4096;
    for (uint64_t off = 0; off < size; off += kPage) {
        uint64_t n = std::min(kPage, size - off);
        uint8_t* p = data + off;
        if (p[0] != fill || memcmp(p, p + 1, n - 1) != 0)
            memset(p, fill, n);
    }
}

void putFactory(uint8_t* data, uint64_t size, uint8_t fill, const MemoryFactory& factory) {
    fillPages(data, size, fill);
    if (factory)
        factory(data, size);
}

// Writes a new file with the factory contents beside `path`, then puts it in
// place: `replace` renames it over whatever is there; otherwise it is linked
// only when `path` does not exist yet (another process that created it first
// wins, and its file is kept).
bool createFile(const std::string& path, uint64_t size, uint8_t fill, const MemoryFactory& factory,
                bool replace, std::string* error) {
    std::string tmp = path + ".new." + std::to_string(getpid());
    Fd f(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (f.fd < 0)
        return failErrno(error, path, errno);
    bool ok = false;
    int err = 0;
    if (ftruncate(f.fd, off_t(size)) != 0) {
        err = errno;
    } else {
        Mapping m;
        if (!mapShared(f.fd, size, tmp, &m, error)) {
            unlink(tmp.c_str());
            return false;
        }
        putFactory(m.data, size, fill, factory);
        ok = true;
    }
    if (ok) {
        if (replace)
            ok = rename(tmp.c_str(), path.c_str()) == 0;
        else
            ok = link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST;
        err = errno;
    }
    unlink(tmp.c_str());
    if (!ok)
        return failErrno(error, path, err);
    return true;
}

// Opens an existing device memory; *missing is set when there is none.
bool openExisting(const std::string& path, Fd* f, struct stat* st, bool* missing, std::string* error) {
    *missing = false;
    // O_NONBLOCK: a FIFO in place of the file must not stop the opening.
    f->fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (f->fd < 0) {
        if (errno == ENOENT) {
            *missing = true;
            return false;
        }
        return failErrno(error, path, errno);
    }
    if (fstat(f->fd, st) != 0)
        return failErrno(error, path, errno);
    if (!S_ISREG(st->st_mode))
        return fail(error, path + ": not a regular file");
    return true;
}

} // namespace

std::string flashFileName(unsigned cs) {
    return "flash-cs" + std::to_string(cs) + ".bin";
}

std::unique_ptr<DeviceMemory> DeviceMemory::open(const std::string& path, uint64_t size, uint8_t fill,
                                                 const MemoryFactory& factory, std::string* error) {
    if (size == 0) {
        fail(error, path + ": a device memory needs at least one byte");
        return nullptr;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fd f;
        struct stat st {};
        bool missing = false;
        if (!openExisting(path, &f, &st, &missing, error)) {
            if (!missing)
                return nullptr;
            if (attempt == 1 || !createFile(path, size, fill, factory, false, error)) {
                if (attempt == 1)
                    failErrno(error, path, ENOENT);
                return nullptr;
            }
            continue;
        }
        if (uint64_t(st.st_size) != size) {
            fail(error, path + ": holds " + std::to_string(st.st_size) + " bytes, the device has " +
                            std::to_string(size) + " (veldlab reset puts the factory contents back)");
            return nullptr;
        }
        Mapping m;
        if (!mapShared(f.fd, size, path, &m, error))
            return nullptr;
        return std::unique_ptr<DeviceMemory>(new DeviceMemory(path, m.release(), size));
    }
    return nullptr;
}

bool DeviceMemory::reset(const std::string& path, uint64_t size, uint8_t fill, const MemoryFactory& factory,
                         std::string* error) {
    if (size == 0)
        return fail(error, path + ": a device memory needs at least one byte");
    Fd f;
    struct stat st {};
    bool missing = false;
    if (openExisting(path, &f, &st, &missing, error)) {
        if (uint64_t(st.st_size) == size) {
            Mapping m;
            if (!mapShared(f.fd, size, path, &m, error))
                return false;
            putFactory(m.data, size, fill, factory);
            return true;
        }
    } else if (!missing) {
        return false;
    }
    return createFile(path, size, fill, factory, true, error);
}

DeviceMemory::~DeviceMemory() {
    munmap(data_, size_);
}

// ---------------------------------------------------------------------------

namespace {

// Spreads the addresses of a region over the whole table (neighbouring
// registers and regions that start at round addresses do not pile up).
uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
}

} // namespace

RegisterTable::RegisterTable(uint8_t* words, uint32_t slots)
    : words_(reinterpret_cast<uint64_t*>(words)), mask_(slots - 1) {}

// A slot holds the register's address with bit 0 set in its low half (0: the
// slot is free) and the value in its high half.
bool RegisterTable::read(uint32_t address, uint32_t* value) const {
    uint32_t key = address | 1;
    uint32_t start = mix(address >> 2);
    for (uint64_t i = 0; i <= mask_; ++i) {
        uint64_t w = std::atomic_ref<uint64_t>(words_[(start + i) & mask_]).load(std::memory_order_acquire);
        if (w == 0)
            return false;
        if (uint32_t(w) == key) {
            *value = uint32_t(w >> 32);
            return true;
        }
    }
    return false;
}

bool RegisterTable::write(uint32_t address, uint32_t value) {
    uint32_t key = address | 1;
    uint64_t word = (uint64_t(value) << 32) | key;
    uint32_t start = mix(address >> 2);
    for (uint64_t i = 0; i <= mask_; ++i) {
        std::atomic_ref<uint64_t> slot(words_[(start + i) & mask_]);
        uint64_t w = slot.load(std::memory_order_acquire);
        if (w == 0 && slot.compare_exchange_strong(w, word, std::memory_order_acq_rel))
            return true;
        // w: what the slot holds (another process may just have claimed it).
        if (uint32_t(w) == key) {
            slot.store(word, std::memory_order_release);
            return true;
        }
    }
    return false;
}

uint32_t RegisterTable::used() const {
    uint32_t n = 0;
    for (uint64_t i = 0; i <= mask_; ++i)
        if (std::atomic_ref<uint64_t>(words_[i]).load(std::memory_order_relaxed) != 0)
            ++n;
    return n;
}

// ---------------------------------------------------------------------------

LabLock::~LabLock() {
    if (fd_ >= 0)
        ::close(fd_); // releases the lock
}

bool LabLock::acquire(const std::string& dir, std::string* error) {
    std::string p = path(dir);
    fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd_ < 0)
        return failErrno(error, p, errno);
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int err = errno;
            ::close(fd_);
            fd_ = -1;
            return failErrno(error, p, err);
        }
    }
    return true;
}

bool readRegularFile(const std::string& path, uint64_t limit, std::string* out, std::string* error) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (f.fd < 0)
        return failErrno(error, path, errno);
    struct stat st {};
    if (fstat(f.fd, &st) != 0)
        return failErrno(error, path, errno);
    if (!S_ISREG(st.st_mode))
        return fail(error, path + ": not a regular file");
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failErrno(error, path, errno);
        }
        if (n == 0)
            break;
        text.append(buf, size_t(n));
        if (text.size() > limit) // checked while reading: the file may grow
            return fail(error, path + ": larger than " + sizeText(limit));
    }
    *out = std::move(text);
    return true;
}

} // namespace lab
