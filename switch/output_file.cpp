// Output files written whole or not at all (see output_file.h).
#include "switch/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

OutputFileResult writeOutputFile(const char* name, const uint8_t* data, size_t length) {
    if (name == nullptr || name[0] == '\0')
        return OutputFileResult::OpenFailed;
    // Only a regular file (or a new one) is replaced.
    struct stat st {};
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode))
        return OutputFileResult::OpenFailed;
    std::string target(name);
    size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string temp = folder + "/.veldrun-XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0)
        return OutputFileResult::OpenFailed;
    size_t done = 0;
    bool ok = true;
    while (ok && done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += size_t(n);
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    // Files made by the usual open get the mode the umask leaves.
    mode_t mask = umask(0);
    umask(mask);
    ok = ok && chmod(temp.c_str(), 0666 & ~mask) == 0;
    if (!ok || rename(temp.c_str(), name) != 0) {
        unlink(temp.c_str());
        return OutputFileResult::WriteFailed;
    }
    return OutputFileResult::Written;
}
