// Counter file: one "name value" line per counter, updated under flock.
#include "lab/counters.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lab {

namespace {

// Names in Counter order: counterName, readValues and writeValues map a name to a slot by its
// index here, so each name's index must equal its Counter value and the list must hold exactly
// kCounterCount names.
const char* const kNames[kCounterCount] = {
    "config-reads",      "config-writes",   "mmio-reads",       "mmio-writes",
    "scsi-commands",     "scsi-bytes-in",   "scsi-bytes-out",   "serial-frames-in",
    "serial-frames-out", "serial-bytes-in", "serial-bytes-out", "flash-erases",
    "flash-programs",
};

// error() of a counter file that is not a regular file.
constexpr int kNotRegular = -1;

// An open, locked counter file.
class LockedFile {
  public:
    // O_CREAT means a missing counter file is created and reads as all zeros. On any failure the
    // descriptor is closed and fd_ set to -1, so ok() is false and error() holds the errno or
    // kNotRegular.
    LockedFile(const std::string& path, int lockType) {
        // O_NONBLOCK: a FIFO in its place must not stop the opening.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        struct stat st {};
        if (fstat(fd_, &st) != 0)
            error_ = errno;
        else if (!S_ISREG(st.st_mode))
            error_ = kNotRegular;
        if (error_ != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        // flock is called without LOCK_NB, so this blocks until the lock is granted; only an
        // interrupted wait (EINTR) is retried.
        while (flock(fd_, lockType) != 0) {
            if (errno != EINTR) {
                error_ = errno;
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~LockedFile() {
        if (fd_ >= 0) {
            flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }
    int error() const { return error_; }

    // On failure error() gives the errno of the failed call.
    bool readValues(CounterValues* out) {
        out->fill(0);
        std::string text;
        char buf[4096];
        off_t pos = 0;
        for (;;) {
            ssize_t n = pread(fd_, buf, sizeof buf, pos);
            if (n < 0) {
                error_ = errno;
                return false;
            }
            if (n == 0)
                break;
            text.append(buf, size_t(n));
            pos += n;
        }
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            size_t sp = line.find(' ');
            if (sp == std::string::npos)
                continue;
            std::string name = line.substr(0, sp);
            for (unsigned i = 0; i < kCounterCount; ++i) {
                if (name == kNames[i])
                    (*out)[i] = strtoull(line.c_str() + sp + 1, nullptr, 10);
            }
        }
        return true;
    }

    // Truncates and rewrites every counter in kNames order. A pwrite that returns 0 is reported as
    // EIO so the loop cannot spin without progress.
    bool writeValues(const CounterValues& values) {
        std::string text;
        for (unsigned i = 0; i < kCounterCount; ++i)
            text += std::string(kNames[i]) + " " + std::to_string(values[i]) + "\n";
        if (ftruncate(fd_, 0) != 0) {
            error_ = errno;
            return false;
        }
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = pwrite(fd_, text.data() + done, text.size() - done, off_t(done));
            if (n <= 0) {
                error_ = n < 0 ? errno : EIO;
                return false;
            }
            done += size_t(n);
        }
        return true;
    }

  private:
    int fd_ = -1;
    int error_ = 0;
};

// An err of 0 is reported with EIO's text rather than the text for 0.
void setError(std::string* error, const std::string& path, int err) {
    if (error)
        *error = path + ": " + (err == kNotRegular ? "not a regular file" : strerror(err != 0 ? err : EIO));
}

} // namespace

const char* counterName(Counter c) {
    return unsigned(c) < kCounterCount ? kNames[unsigned(c)] : "?";
}

// pendingEvents_ is cleared first, so a failing flush is not retried on every add() but only after
// another kFlushEvery events. The read, add and write happen under one LOCK_EX, so two processes
// flushing at once both land in the totals. pending_ is cleared only after the write succeeds.
bool Counters::flush(std::string* error) {
    pendingEvents_ = 0;
    if (dir_.empty())
        return true;
    bool any = false;
    for (uint64_t v : pending_)
        any = any || v != 0;
    if (!any)
        return true;
    std::string p = path(dir_);
    LockedFile f(p, LOCK_EX);
    CounterValues totals{};
    if (!f.ok() || !f.readValues(&totals)) {
        setError(error, p, f.error());
        return false;
    }
    for (unsigned i = 0; i < kCounterCount; ++i)
        totals[i] += pending_[i];
    if (!f.writeValues(totals)) {
        setError(error, p, f.error());
        return false;
    }
    pending_.fill(0);
    return true;
}

// LOCK_SH lets readers run together while keeping out a flush halfway through its rewrite. A
// missing file is created (O_CREAT) and read as all zeros.
bool Counters::read(const std::string& dir, CounterValues* out, std::string* error) {
    std::string p = path(dir);
    LockedFile f(p, LOCK_SH);
    if (!f.ok() || !f.readValues(out)) {
        setError(error, p, f.error());
        return false;
    }
    return true;
}

bool Counters::reset(const std::string& dir, std::string* error) {
    std::string p = path(dir);
    LockedFile f(p, LOCK_EX);
    CounterValues zero{};
    if (!f.ok() || !f.writeValues(zero)) {
        setError(error, p, f.error());
        return false;
    }
    return true;
}

// Read and rewrite share one LOCK_EX, so no flush can slip in between them.
bool Counters::readAndReset(const std::string& dir, CounterValues* out, std::string* error) {
    std::string p = path(dir);
    LockedFile f(p, LOCK_EX);
    CounterValues zero{};
    if (!f.ok() || !f.readValues(out) || !f.writeValues(zero)) {
        setError(error, p, f.error());
        return false;
    }
    return true;
}

} // namespace lab
