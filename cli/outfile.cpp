// Output files written whole or not at all: a temporary file in the final
// file's folder renamed over it when complete, or a direct write to a target
// that is not a regular file. See cli/outfile.h.
#include "cli/outfile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Temporary files that exist right now, so that an exit that skips the
// destructors (exit(), a signal) can still remove them. Fixed storage: the
// signal path must not allocate.
constexpr int kLiveSlots = 16;
char g_live[kLiveSlots][PATH_MAX];
bool g_atexitInstalled = false;

void removeLiveAtExit() {
    cliOutputFilesAbandonAll();
}

void registerLive(const std::string& path) {
    if (!g_atexitInstalled) {
        g_atexitInstalled = true;
        atexit(removeLiveAtExit);
    }
    if (path.size() >= PATH_MAX)
        return;
    for (auto& slot : g_live) {
        if (slot[0] == '\0') {
            memcpy(slot, path.c_str(), path.size() + 1);
            return;
        }
    }
}

void unregisterLive(const std::string& path) {
    for (auto& slot : g_live) {
        if (slot[0] != '\0' && path == slot) {
            slot[0] = '\0';
            return;
        }
    }
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that a write to name creates when name does not exist: name itself,
// or, for a dangling symbolic link, the path the link (chain) points to, so
// that the link is kept. "" when the chain is too long or unreadable.
std::string creationPath(const std::string& name) {
    std::string path = name;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return path;
        std::vector<char> link(PATH_MAX + 1);
        const ssize_t n = readlink(path.c_str(), link.data(), PATH_MAX);
        if (n <= 0)
            return "";
        std::string next(link.data(), static_cast<size_t>(n));
        path = next[0] == '/' ? next : folderOf(path) + "/" + next;
    }
    errno = ELOOP;
    return "";
}

mode_t currentUmask() {
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

} // namespace

CliOutputFile::~CliOutputFile() {
    abandon();
}

void CliOutputFile::fail(int error) {
    if (error_ == 0)
        error_ = error != 0 ? error : EIO;
}

int CliOutputFile::openDescriptor(int fd) {
    abandon();
    error_ = 0;
    written_ = 0;
    direct_ = true;
    if (fd < 0) {
        fail(EBADF);
        errno = error_;
        return 1;
    }
    fd_ = fd;
    return 0;
}

int CliOutputFile::open(const char* name) {
    abandon();
    error_ = 0;
    written_ = 0;
    direct_ = false;
    if (name == nullptr || name[0] == '\0') {
        fail(ENOENT);
        errno = error_;
        return 1;
    }
    struct stat info {};
    if (stat(name, &info) == 0 && !S_ISREG(info.st_mode)) {
        // A device, FIFO, terminal or folder: written in place, never replaced.
        // A folder refuses the open (EISDIR).
        fd_ = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) {
            fail(errno);
            errno = error_;
            return 1;
        }
        direct_ = true;
        return 0;
    }
    mode_t mode = 0666 & ~currentUmask();
    if (stat(name, &info) == 0) {
        // A regular file, perhaps behind links: the file itself is replaced.
        char* real = realpath(name, nullptr);
        if (real == nullptr) {
            fail(errno);
            errno = error_;
            return 1;
        }
        target_ = real;
        free(real);
        mode = info.st_mode & 07777;
    } else {
        if (errno != ENOENT) {
            fail(errno);
            errno = error_;
            return 1;
        }
        target_ = creationPath(name);
        if (target_.empty()) {
            fail(errno);
            errno = error_;
            return 1;
        }
    }
    std::string pattern = folderOf(target_) + "/." + baseOf(target_) + ".XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    fd_ = mkostemp(temp.data(), O_CLOEXEC);
    if (fd_ < 0) {
        fail(errno);
        target_.clear();
        errno = error_;
        return 1;
    }
    temporary_ = temp.data();
    registerLive(temporary_);
    if (fchmod(fd_, mode) != 0) {
        // The file stays private to the user; the data is still written.
    }
    return 0;
}

int CliOutputFile::write(const void* data, size_t length) {
    if (fd_ < 0 && error_ == 0)
        fail(EBADF);
    if (error_ != 0)
        return 1;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd_, bytes + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail(n < 0 ? errno : ENOSPC);
            return 1;
        }
        done += static_cast<size_t>(n);
        written_ += static_cast<uint64_t>(n);
    }
    return 0;
}

int CliOutputFile::commit() {
    if (fd_ < 0) {
        fail(EBADF);
        errno = error_;
        return 1;
    }
    if (error_ == 0 && fsync(fd_) != 0 && !(direct_ && (errno == EINVAL || errno == EROFS)))
        fail(errno); // devices, FIFOs and terminals have nothing to flush
    if (::close(fd_) != 0 && error_ == 0)
        fail(errno);
    fd_ = -1;
    if (error_ == 0 && !direct_ && rename(temporary_.c_str(), target_.c_str()) != 0)
        fail(errno);
    if (error_ != 0) {
        abandon();
        errno = error_;
        return 1;
    }
    unregisterLive(temporary_);
    temporary_.clear();
    target_.clear();
    return 0;
}

void CliOutputFile::abandon() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        unregisterLive(temporary_);
        temporary_.clear();
    }
    target_.clear();
}

int cliSaveOutputFile(const char* name, const void* data, size_t length, uint64_t* written) {
    CliOutputFile out;
    if (written != nullptr)
        *written = 0;
    if (out.open(name) != 0)
        return 1;
    const int rc = out.write(data, length) != 0 || out.commit() != 0 ? 2 : 0;
    if (written != nullptr)
        *written = out.written();
    return rc;
}

void cliOutputFilesAbandonAll() {
    for (auto& slot : g_live) {
        if (slot[0] != '\0') {
            unlink(slot);
            slot[0] = '\0';
        }
    }
}
