// The exclusive device lock (see device_lock.h).
#include "cli/device_lock.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <unistd.h>

#include "cli/interrupt.h"
#include "cli/output.h"

namespace {

// Zero makes acquire try the flock once and fail at once when another run holds it.
uint32_t g_waitSeconds = 0;
// Identities whose lock this process holds (a command inside a command, such
// as otc, takes the same lock again without waiting on itself).
std::set<std::string> g_held;

// Reads the process id the holder wrote at the start of the file, at most 31 bytes so the buffer
// stays terminated. It gives 0 when the file is empty or cannot be read, and atoi also gives 0 for
// text that is not a number.
int readHolder(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    return std::atoi(text);
}

// A serial-reached device is named by its port: the port's real path (links
// resolved, so two names of one port are one device), its slashes made dashes.
std::string serialIdentity() {
    const char* port = TesselSerialPortName();
    if (port == nullptr)
        return "serial-unknown";
    // With a null buffer, realpath allocates the resolved path, which is freed once copied. When
    // resolution fails, the port name is used as given.
    char* real = ::realpath(port, nullptr);
    std::string path = real != nullptr ? real : port;
    std::free(real);
    // Each '/' becomes '-' and any character other than a letter, digit, '.' or '_' becomes '_',
    // so "/dev/ttyUSB-0" gives "serial-dev-ttyUSB_0".
    std::string name = "serial";
    for (char c : path)
        name += (c == '/' ? '-' : (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_') ? c : '_');
    return name;
}

} // namespace

void cliSetDeviceLockWait(uint32_t seconds) {
    g_waitSeconds = seconds;
}

uint32_t cliDeviceLockWait() {
    return g_waitSeconds;
}

// The entry and its record must be non-null; acquire checks both before calling. The cases are
// tried in order: PCI reach, serial reach, the record's SAS address, the entry's expander SAS
// address, then a name from the handle type and handle. For example, SAS high 0x500605b0 and low
// 0x00027200 combine to 0x500605b000027200.
std::string cliDeviceIdentity(const DeviceListEntry* entry) {
    const TesselDeviceInfo* r = entry->record;
    char name[96];
    const uint64_t sas = (uint64_t(r->sasAddressHigh) << 32) | r->sasAddressLow;
    const uint64_t expanderSas = (uint64_t(entry->sasAddressHigh) << 32) | entry->sasAddressLow;
    if (r->handleType == TESSEL_HANDLE_TYPE_PCI)
        std::snprintf(name, sizeof name, "pci-%04x-%02x-%02x.%x", r->pciSegment, r->pciBus, r->pciDevice,
                      r->pciFunction);
    else if (r->handleType == TESSEL_HANDLE_TYPE_SDB)
        return serialIdentity();
    else if (sas != 0)
        std::snprintf(name, sizeof name, "sas-%016llx", static_cast<unsigned long long>(sas));
    else if (expanderSas != 0)
        std::snprintf(name, sizeof name, "sas-%016llx", static_cast<unsigned long long>(expanderSas));
    else
        std::snprintf(name, sizeof name, "reach-%x-handle-%u", r->handleType, r->handle);
    return name;
}

bool CliDeviceLock::acquire(const DeviceListEntry* entry) {
    if (entry == nullptr || entry->record == nullptr)
        return false;
    const std::string identity = cliDeviceIdentity(entry);
    // A nested acquire leaves fd_ at -1 and only sets nested_, so its destructor leaves the outer
    // holder's lock and set entry alone.
    if (g_held.count(identity) != 0) {
        nested_ = true;
        return true;
    }
    const char* dir = TesselLockDirectory();
    if (dir == nullptr) {
        cliError("Unable to lock device '%s': the lock folder cannot be created.", entry->displayName);
        return false;
    }
    const std::string path = std::string(dir) + "/" + identity + ".lock";
    // O_NOFOLLOW refuses a symbolic link at the lock path. The file is made if absent and is not
    // removed when released; only the flock marks ownership.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        cliError("Unable to lock device '%s' (%s): %s.", entry->displayName, path.c_str(),
                 std::strerror(errno));
        return false;
    }
    // Monotonic nanoseconds, so a wait of 5 seconds gives the current time plus 5,000,000,000.
    const uint64_t deadline = TesselMonotonicNs() + uint64_t(g_waitSeconds) * 1000000000ull;
    for (;;) {
        // The flock does not block, so the loop can check the deadline and stop signals between
        // tries, every 100 ms.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        // EINTR counts like a busy lock: the loop tries again unless the deadline has passed or a
        // signal is pending.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            cliError("Unable to lock device '%s' (%s): %s.", entry->displayName, path.c_str(),
                     std::strerror(errno));
            ::close(fd);
            return false;
        }
        if (g_waitSeconds == 0 || TesselMonotonicNs() >= deadline || cliInterrupted() != 0) {
            const int holder = readHolder(fd);
            cliError("Device '%s' (%s) is in use by another veldrun run (process %d).", entry->displayName,
                     identity.c_str(), holder);
            ::close(fd);
            return false;
        }
        TesselSleepMs(100);
    }
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
    // Truncating first keeps a shorter process id from leaving digits of a longer earlier one
    // behind it.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text, size_t(n), 0) != n) {
        // The lock holds without the process id; the message of a second run shows 0.
    }
    fd_ = fd;
    identity_ = identity;
    g_held.insert(identity);
    return true;
}

// Only the outermost holder gets past this check: it erases the identity and closes the
// descriptor, which drops the flock. A nested holder, or one that never took a lock, does nothing.
CliDeviceLock::~CliDeviceLock() {
    if (nested_ || fd_ < 0)
        return;
    g_held.erase(identity_);
    ::close(fd_);
}
