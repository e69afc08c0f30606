/*
 * Implements the shared fuzz helpers: a printf-style sink that formats each message and drops it,
 * a scratch working directory made once per process and removed at exit, memfd-backed files
 * reachable by a /proc path, and a front-to-back input reader. InScratchDir keeps the previous
 * working directory as a descriptor in g_home so that its destructor can return there with fchdir.
 */
#include "fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/output.h"

namespace veldfuzz {

namespace {

CLI_PRINTF(1, 2) void formatAndDrop(const char* format, ...) {
    // Static so that every channel shares one buffer; vsnprintf truncates at 4096 bytes but still
    // reads every argument the format names.
    static char buffer[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
}

} // namespace

void silenceOutput() {
    g_out = OutputChannels{formatAndDrop, formatAndDrop, formatAndDrop,
                           formatAndDrop, formatAndDrop, formatAndDrop};
}

namespace {

std::string g_scratch;
// Each constructor overwrites this, so only one InScratchDir may be alive at a time.
int g_home = -1; // the working directory to return to

void removeScratch() {
    if (g_scratch.empty()) {
        return;
    }
    if (DIR* d = opendir(g_scratch.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                unlink((g_scratch + "/" + e->d_name).c_str());
            }
        }
        closedir(d);
    }
    rmdir(g_scratch.c_str());
}

} // namespace

InScratchDir::InScratchDir() {
    if (g_scratch.empty()) {
        struct stat st {};
        // Uses /dev/shm only when it exists as a directory, otherwise /tmp.
        std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/veldfuzz-XXXXXX";
        // mkdtemp replaces the XXXXXX in pattern's own buffer, so pattern then holds the created
        // path.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("fuzz: scratch directory");
            std::abort();
        }
        g_scratch = pattern;
        std::atexit(removeScratch);
    }
    g_home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_home < 0 || chdir(g_scratch.c_str()) != 0) {
        std::perror("fuzz: entering the scratch directory");
        std::abort();
    }
}

InScratchDir::~InScratchDir() {
    if (fchdir(g_home) != 0) {
        std::perror("fuzz: leaving the scratch directory");
        std::abort();
    }
    close(g_home);
}

// Unlinks relative names, so this only reaches the scratch directory while a guard has made it
// current.
void InScratchDir::clear() {
    if (DIR* d = opendir(".")) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                unlink(e->d_name);
            }
        }
        closedir(d);
    }
}

MemFile::MemFile(const void* data, size_t size) {
    fd_ = memfd_create("veldfuzz", 0);
    if (fd_ < 0) {
        std::perror("fuzz: memfd_create");
        std::abort();
    }
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    // write may return fewer bytes than asked, hence the loop; for size 0 nothing is written and
    // the file stays empty.
    while (done < size) {
        ssize_t n = write(fd_, p + done, size - done);
        if (n <= 0) {
            std::perror("fuzz: write to memfd");
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
    std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
}

MemFile::~MemFile() {
    close(fd_);
}

std::string MemFile::contents() const {
    std::string out;
    char buffer[65536];
    off_t at = 0;
    for (;;) {
        // pread takes an explicit offset, so the descriptor's own position, which the code under
        // test may use, is left unchanged.
        ssize_t n = pread(fd_, buffer, sizeof buffer, at);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

uint8_t Input::byte() {
    return pos_ < size_ ? data_[pos_++] : 0;
}

uint16_t Input::le16() {
    uint16_t lo = byte();
    // The low byte is read first in its own statement, so the order is fixed: bytes 0x34 0x12 give
    // 0x1234.
    return static_cast<uint16_t>(lo | byte() << 8);
}

uint32_t Input::le32() {
    uint32_t lo = le16();
    return lo | static_cast<uint32_t>(le16()) << 16;
}

std::string Input::bytes(size_t n) {
    n = n < left() ? n : left();
    if (n == 0) {
        return "";
    }
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
}

// For "ab\0c", this returns "ab" and leaves the reader at 'c'; with no terminator, everything left
// is returned.
std::string Input::until(uint8_t end) {
    if (left() == 0) {
        return "";
    }
    const void* hit = std::memchr(data_ + pos_, end, left());
    size_t n =
        hit != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - (data_ + pos_)) : left();
    std::string out = bytes(n);
    if (hit != nullptr) {
        ++pos_;
    }
    return out;
}

std::string Input::rest() {
    return bytes(left());
}

} // namespace veldfuzz

// libFuzzer writes a crashing input under -artifact_prefix, by default into
// the working directory at the time of the crash, which may be the scratch
// directory; without a prefix given, the directory the run started in is used.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        // 17 is the length of "-artifact_prefix=".
        if (std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0) {
            return 0;
        }
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        return 0;
    }
    // Static because *argv points into args after return, and the new entry points into prefix.
    static std::string prefix = std::string("-artifact_prefix=") + cwd + "/";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.push_back(prefix.data());
    // Keeps the argument array null-terminated, while argc counts only the added prefix.
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    return 0;
}
