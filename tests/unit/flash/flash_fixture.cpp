/*
 * Sends the library's output channels into one process-wide string and builds switch labs for
 * flash tests. A lab.json is assembled from switch entries, then parsed, turned into per-device
 * state under a temporary directory and saved. The library then starts and discovers devices
 * through the TESSEL_LAB variable. SetUp swaps the channels and remembers that variable, and
 * TearDown shuts the library down and restores both. After start, selectDevice copies one device
 * record and newCommand builds a fresh flash session over it, while the access state survives
 * between commands. Flash contents are read and written directly in each device's per-chip-select
 * files.
 */
#include "flash_fixture.h"

#include "cli/output.h"
#include "lab/lab.h"
#include "switch/flash/spi_engine.h"
#include "switch/flash_session.h"
#include "switch/module.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace flashtest {

namespace {

// Channels in force before SetUp replaced them, restored by TearDown. This is kept apart from
// CaptureScope's own saved copy, so a scope inside a fixture test nests correctly. g_debug gates
// the debug and verbose channels.
OutputChannels g_saved;
bool g_debug = false;

// Formats into a 4096-byte buffer, so vsnprintf truncates longer messages. The va_list is consumed
// here, so each channel starts a fresh one per call.
CLI_PRINTF(2, 0) void append(const char* prefix, const char* fmt, va_list args, bool line) {
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, args);
    captured() += prefix;
    captured() += buf;
    if (line)
        captured() += "\n";
}

// Defines one printf-style channel. A gated channel drops its message unless g_debug is set:
// capDebug with g_debug false returns without touching captured().
#define FT_CHANNEL(fn, prefix, line, gate)                                                                   \
    CLI_PRINTF(1, 2) void fn(const char* fmt, ...) {                                                         \
        if (gate && !g_debug)                                                                                \
            return;                                                                                          \
        va_list args;                                                                                        \
        va_start(args, fmt);                                                                                 \
        append(prefix, fmt, args, line);                                                                     \
        va_end(args);                                                                                        \
    }
// Same order as the initialisers of g_out in SetUp and CaptureScope. Only the print channel adds
// no newline.
FT_CHANNEL(capPrint, "", false, false)
FT_CHANNEL(capLine, "", true, false)
FT_CHANNEL(capWarn, "WARN!! ", true, false)
FT_CHANNEL(capError, "ERROR: ", true, false)
FT_CHANNEL(capDebug, "DEBUG: ", true, true)
FT_CHANNEL(capVerbose, "VERBOSE: ", true, true)

} // namespace

// A function-local static, built on first use and shared by every test. SetUp and CaptureScope
// clear it, but TearDown does not, so it can still be inspected after a scope ends.
std::string& captured() {
    static std::string s;
    return s;
}

std::string switchJson(const std::string& name, unsigned bus, const std::string& fields,
                       const std::string& flash, const std::string& faults) {
    // For example, name "sw" and bus 4 give {"name": "sw", "type": "switch", "reach": {... "bus":
    // 4 ...}, <fields>, "flash": [<flash>]}. fields is pasted raw as JSON members, and the faults
    // key is left out when faults is empty.
    std::string s = "{\"name\": \"" + name +
                    "\", \"type\": \"switch\", \"reach\": {\"pcie\": {\"segment\": 0, " +
                    "\"bus\": " + std::to_string(bus) + ", \"device\": 0, \"function\": 0}}, " + fields +
                    ", \"flash\": [" + flash + "]";
    if (!faults.empty())
        s += ", \"faults\": [" + faults + "]";
    return s + "}";
}

std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // Spreads the seed by multiplying it with 2654435761, so consecutive seeds start far apart.
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // Each byte takes the top 8 bits of the next 32-bit linear congruential step, because the
        // low bits of a power-of-two-modulus generator repeat with short periods.
        s[i] = char(x >> 24);
    }
    return s;
}

// g_out is copied in the initialiser before being replaced. The destructor sets g_debug back to
// false, not to its earlier value.
CaptureScope::CaptureScope(bool withDebug) : saved_(g_out) {
    g_debug = withDebug;
    g_out = {capPrint, capLine, capWarn, capError, capDebug, capVerbose};
    captured().clear();
}

CaptureScope::~CaptureScope() {
    g_out = saved_;
    g_debug = false;
}

void FlashFixture::SetUp() {
    if (const char* lab = getenv("TESSEL_LAB"))
        savedLab_ = lab;
    // The lab directory lies inside the temporary directory, and newCommand leaves the session
    // default here because no record has been taken yet.
    labDir_ = dir_.file("lab");
    g_saved = g_out;
    g_out = {capPrint, capLine, capWarn, capError, capDebug, capVerbose};
    captured().clear();
    newCommand();
}

void FlashFixture::TearDown() {
    // Clears the shell selection and rebuilds the session before the library exits. Output is
    // restored only after TesselExit, so messages printed during exit are still captured.
    cliSetSelectedDevice(nullptr);
    newCommand();
    TesselExit();
    g_out = g_saved;
    g_debug = false;
    // An empty but set TESSEL_LAB is treated like an unset one and is removed.
    if (!savedLab_.empty())
        setenv("TESSEL_LAB", savedLab_.c_str(), 1);
    else
        unsetenv("TESSEL_LAB");
}

// Devices are joined with ", ", so two entries A and B give {"format": 1, "devices": [A, B]}. The
// state and spec are written before TESSEL_LAB points at the lab and the library initialises. A
// failed ASSERT returns from this helper only.
void FlashFixture::start(const std::vector<std::string>& devices, uint32_t select, bool debug) {
    g_debug = debug;
    std::string text = "{\"format\": 1, \"devices\": [";
    for (size_t i = 0; i < devices.size(); ++i)
        text += (i ? ", " : "") + devices[i];
    text += "]}";
    lab::LabSpec spec;
    std::string error;
    ASSERT_TRUE(lab::parseLabJson(text, "lab.json", &spec, &error)) << error;
    ASSERT_TRUE(lab::initLabState(labDir_, spec, &error)) << error;
    ASSERT_TRUE(lab::saveLabSpec(labDir_, spec, &error)) << error;
    setenv("TESSEL_LAB", labDir_.c_str(), 1);
    ASSERT_EQ(TesselInitialize(), 0u) << TesselInitializeErrorText();
    ASSERT_EQ(TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr), 0u);
    selectDevice(select);
}

void FlashFixture::selectDevice(uint32_t index) {
    // Fills record_ from the library. entry_ points at it for both of its record slots, and the
    // family comes from identity1.
    ASSERT_EQ(TesselGetDeviceInfo(index, sizeof record_, &record_), 0u);
    entry_ = DeviceListEntry{};
    entry_.record = &record_;
    entry_.recordSecond = &record_;
    entry_.family = switchFamily(record_.identity1);
    // The flash layers get the session and nothing of the shell: no device
    // is selected.
    access_ = FlashAccessState{};
    newCommand();
}

// Starts from a default session and stays that way if no device was selected.
void FlashFixture::newCommand() {
    session_ = FlashSession{};
    if (entry_.record == nullptr)
        return;
    session_.handle = &record_.handle;
    session_.family = entry_.family;
    session_.switchMode = record_.revisionOrMode;
    // The revision is the low byte of identity2: 0x12B0 gives 0xB0.
    session_.revision = record_.identity2 & 0xFF;
    session_.handleType = record_.handleType;
    // Every session shares access_, which is how the held flash state carries over between
    // commands.
    session_.access = &access_;
    session_.report = &consoleFlashReport();
}

std::string FlashFixture::stateDir(const std::string& device) const {
    return labDir_ + "/" + device;
}

std::string FlashFixture::flashPath(const std::string& device, unsigned cs) const {
    return stateDir(device) + "/flash-cs" + std::to_string(cs) + ".bin";
}

std::string FlashFixture::readFlash(const std::string& device, unsigned cs) const {
    return veldtest::readFile(flashPath(device, cs));
}

// Near the end of the file the read comes back short. With a 4096-byte file, offset 4000 and
// length 200 give 96 bytes, and an offset past the end gives an empty string.
std::string FlashFixture::readFlash(const std::string& device, unsigned cs, uint64_t offset,
                                    uint64_t length) const {
    std::ifstream f(flashPath(device, cs), std::ios::binary);
    f.seekg(std::streamoff(offset));
    std::string s(length, '\0');
    f.read(s.data(), std::streamsize(length));
    s.resize(size_t(f.gcount()));
    return s;
}

void FlashFixture::writeFlash(const std::string& device, unsigned cs, uint64_t offset,
                              const std::string& data) const {
    // Opening for both in and out keeps the file's contents. If the file does not exist, the
    // stream fails and nothing is written.
    std::fstream f(flashPath(device, cs), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(data.data(), std::streamsize(data.size()));
}

} // namespace flashtest
