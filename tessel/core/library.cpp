// Library life cycle: initialise, exit, log callback, version, platform
// selection (and with it the clock) and log collection.
#include "tessel/base/config.h"
#include "tessel/base/device.h"
#include "tessel/base/logger.h"
#include "tessel/base/trace.h"
#include "tessel/core/collect.h"
#include "tessel/platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <set>
#include <string>
#include <sys/stat.h>

namespace tessel {
namespace {

// Set only by a successful TesselInitialize and reset by TesselExit; nullptr means not
// initialised.
TesselLibraryState* g_state = nullptr;
// The platform whose clock and lock directory the library uses. It is empty before initialise and
// after exit, when the host clock stands in.
std::unique_ptr<platform::Platform> g_platform;
std::string g_labDir;
bool g_labActive = false;
// Why the last TesselInitialize failed, read by TesselInitializeErrorText; cleared at the start of
// each attempt.
std::string g_initError;
// Set by registerLabPlatform; it has to be installed before TesselInitialize for TESSEL_LAB to
// take effect.
platform::LabPlatformFactory g_labFactory = nullptr;

// Chooses the platform: the lab named by TESSEL_LAB, else Linux.
uint32_t selectPlatform() {
    const char* labDir = getenv("TESSEL_LAB");
    // An empty TESSEL_LAB counts as unset and gives the Linux platform rooted at "/".
    if (labDir == nullptr || labDir[0] == '\0') {
        g_platform = platform::createLinuxPlatform("/");
        g_labActive = false;
        g_labDir.clear();
        return TESSEL_STATUS_SUCCESS;
    }
    // A lab that is named but not registered is an error, not a fall-back to Linux.
    if (g_labFactory == nullptr) {
        g_initError = "TESSEL_LAB names the device lab '" + std::string(labDir) +
                      "', but this program was built without the lab.";
        return TESSEL_STATUS_LAB_UNAVAILABLE;
    }
    std::string error;
    auto p = g_labFactory(labDir, &error);
    // On failure g_platform is left as it was and the message goes to g_initError.
    if (!p) {
        g_initError =
            "Unable to open the device lab '" + std::string(labDir) + "' named by TESSEL_LAB: " + error;
        return TESSEL_STATUS_LAB_UNAVAILABLE;
    }
    g_platform = std::move(p);
    g_labActive = true;
    g_labDir = labDir;
    return TESSEL_STATUS_SUCCESS;
}

// Creates one folder (permissions 0777 less the umask); an existing
// directory is fine. False when the folder is not there afterwards.
bool makeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0)
        return true;
    struct stat st {};
    // mkdir failing with EEXIST is accepted only when the path is a directory; a file of that name
    // gives false.
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

TesselLibraryState* libraryState() {
    return g_state;
}

namespace platform {
Platform* current() {
    return g_platform.get();
}
void registerLabPlatform(LabPlatformFactory factory) {
    g_labFactory = factory;
}
Clock& activeClock() {
    return g_platform ? g_platform->clock() : realClock();
}
} // namespace platform

} // namespace tessel

using namespace tessel;

TesselStatus TesselInitialize() {
    // A second initialise is refused and leaves the running state untouched.
    if (g_state != nullptr)
        return TESSEL_STATUS_ALREADY_INITIALIZED;
    g_initError.clear();
    auto* state = new (std::nothrow) TesselLibraryState();
    if (state == nullptr)
        return TESSEL_STATUS_NO_MEMORY;
    // The platform is chosen before g_state is published. On failure the state is freed and the
    // library stays uninitialised, so a later call can try again.
    uint32_t status = selectPlatform();
    if (status != TESSEL_STATUS_SUCCESS) {
        delete state;
        return status;
    }
    g_state = state;
    // Config and loggers come after the state is set; the config file is opened by the relative
    // name "tessel.ini".
    setActiveDebugConfig(readDebugConfig("tessel.ini"));
    createLoggers();
    return TESSEL_STATUS_SUCCESS;
}

// The platform and logger teardown below runs whether or not the library was initialised, and the
// call always returns success.
TesselStatus TesselExit() {
    if (g_state != nullptr) {
        // The table is cleared, closing each transport, before the platform is reset below.
        clearDeviceTable();
        delete g_state;
        g_state = nullptr;
    }
    g_platform.reset(); // closes the lab (its counters reach the lab's file)
    g_labActive = false;
    g_labDir.clear();
    setActiveDebugConfig(std::nullopt);
    destroyLoggers();
    return TESSEL_STATUS_SUCCESS;
}

TesselStatus TesselRegisterLogCallback(TesselLogSink sink) {
    // Loggers are made on demand, so a sink can be registered before TesselInitialize; a null sink
    // leaves the current one.
    if (!loggersExist())
        createLoggers();
    if (sink != nullptr)
        setSink(sink);
    return TESSEL_STATUS_SUCCESS;
}

TesselStatus TesselGetLibraryVersion(uint32_t* version) {
    if (version == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    *version = TESSEL_LIBRARY_VERSION;
    return TESSEL_STATUS_SUCCESS;
}

int TesselLabActive() {
    return g_labActive ? 1 : 0;
}
const char* TesselLabDirectory() {
    return g_labActive ? g_labDir.c_str() : nullptr;
}
const char* TesselInitializeErrorText() {
    return g_initError.c_str();
}

// The library's clock: that of the platform, or the host's while the library
// is not initialised.
uint64_t TesselMonotonicNs() {
    return platform::activeClock().nowNs();
}
void TesselSleepMs(uint32_t milliseconds) {
    platform::activeClock().sleepNs(uint64_t(milliseconds) * 1000000u);
}
void TesselSleepUs(uint32_t microseconds) {
    platform::activeClock().sleepNs(uint64_t(microseconds) * 1000u);
}

void TesselNoteInterrupt(int signal) {
    platform::noteInterrupt(signal);
}
int TesselInterruptPending() {
    return platform::interruptPending();
}
int TesselInterruptSignal() {
    return platform::interruptSignal();
}
void TesselClearInterrupt() {
    platform::clearInterrupt();
}
void TesselCleanupBegin() {
    platform::cleanupBegin();
}
void TesselCleanupEnd() {
    platform::cleanupEnd();
}
int TesselCleanupRunning() {
    return platform::cleanupRunning() ? 1 : 0;
}

const char* TesselLockDirectory() {
    // Static, so the returned pointer outlives the call; each call overwrites it.
    static std::string dir;
    platform::Platform* p = platform::current();
    std::unique_ptr<platform::Platform> host;
    // When the library is uninitialised, a temporary Linux platform answers and is destroyed on
    // return, after its directory was copied.
    if (p == nullptr) {
        host = platform::createLinuxPlatform();
        p = host.get();
    }
    dir = p->lockDirectory();
    return dir.empty() ? nullptr : dir.c_str();
}

TesselStatus TesselCollectDeviceLogs(uint32_t flags, const char* baseFolder) {
    FunctionTrace trace(Module::Others, "TesselCollectDeviceLogs",
                        {{"Flags", flags}, {"BaseFolder", static_cast<const void*>(baseFolder)}});
    if (g_state == nullptr)
        return trace.exit(TESSEL_STATUS_NOT_INITIALIZED);
    if (baseFolder == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);

    // The run folder is named by local time as month-day-four-digit-year, then hour-minute-second.
    // Two calls within the same second share the folder, since an existing directory is accepted.
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%02d-%02d-%02d_%02d-%02d-%02d", local.tm_mon + 1, local.tm_mday,
             local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    std::string folder = std::string(baseFolder) + "/tessel-logs-" + stamp + "/";
    if (!makeFolder(folder)) {
        logger(Module::Others).debug("Unable to create the log folder %s (errno %d)", folder.c_str(), errno);
        return trace.exit(TESSEL_STATUS_FAILED);
    }

    uint32_t result = TESSEL_STATUS_SUCCESS;
    std::set<std::string> used;
    // Slots are visited in table order. An empty slot ends the whole call with
    // TESSEL_STATUS_INVALID_HANDLE and keeps the folders already written.
    for (auto& ctx : g_state->devices) {
        if (!ctx)
            return trace.exit(TESSEL_STATUS_INVALID_HANDLE);
        char name[96];
        const TesselDeviceInfo& info = ctx->info;
        // Any class other than expander or switch is named IOC and gets an empty folder, since
        // only expanders and switches are collected below.
        const char* kind = ctx->deviceClass == TESSEL_DEVICE_CLASS_EXPANDER ? "expander"
                           : ctx->deviceClass == TESSEL_DEVICE_CLASS_SWITCH ? "switch"
                                                                            : "IOC";
        // A switch reached over PCIe or the serial port has no SAS address:
        // its PCI location (or the way of reach) names its folder instead.
        if (info.sasAddressHigh != 0 || info.sasAddressLow != 0)
            snprintf(name, sizeof name, "%s_%08X_%08X", kind, info.sasAddressHigh, info.sasAddressLow);
        else if (ctx->handleType == TESSEL_HANDLE_TYPE_PCI)
            snprintf(name, sizeof name, "%s_pci_%04X_%02X_%02X_%X", kind, info.pciSegment, info.pciBus,
                     info.pciDevice, info.pciFunction);
        else
            snprintf(name, sizeof name, "%s_%08X", kind, info.handle);
        std::string unique = name;
        // A repeated name gets the first free suffix from 2: three devices named expander_X land
        // in expander_X, expander_X_2 and expander_X_3.
        for (unsigned n = 2; !used.insert(unique).second; ++n)
            unique = std::string(name) + "_" + std::to_string(n);
        // A folder that cannot be made fails the call, but the remaining devices are still
        // collected.
        if (!makeFolder(folder + unique + "/")) {
            logger(Module::Others)
                .debug("Unable to create the log folder %s%s (errno %d)", folder.c_str(), unique.c_str(),
                       errno);
            result = TESSEL_STATUS_FAILED;
            continue;
        }
        // What the device gives is collected; a buffer it does not have is
        // left out. A file the host could not write whole fails the call.
        if ((ctx->deviceClass == TESSEL_DEVICE_CLASS_EXPANDER ||
             ctx->deviceClass == TESSEL_DEVICE_CLASS_SWITCH) &&
            collectDeviceLogs(*ctx, flags, folder + unique + "/") != TESSEL_STATUS_SUCCESS)
            result = TESSEL_STATUS_FAILED;
    }
    return trace.exit(result);
}
