// Register access to the PCIe ports of the selected switch: the per-port
// register window, the bounded capability walk every port command shares,
// the port-enable test, the part's port counts, and the collection of the
// port properties record (link state, sizes, clocking, buses, attached
// devices, host bitmaps).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cli/output.h"
#include "tessel/tessel.h"

namespace port {

constexpr uint32_t kPortWindow = 0x60800000;
constexpr uint32_t kPortStride = 0x1000;
constexpr uint32_t kStatusInvalidPort = 60; // port out of range or disabled; SBR status unreadable
constexpr uint32_t kCapIdPcie = 0x10;
// Walk bounds: a standard list has at most 48 capabilities in 192 bytes, an
// extended list at most 960 in 3840 bytes.
constexpr unsigned kMaxStandardHops = 48;
constexpr unsigned kMaxExtendedHops = 960;

// The selected switch and the registers read during one command. Values of
// registers that cannot change while the command runs are read once.
struct Switch {
    const uint32_t* handle = nullptr;
    uint16_t deviceId = 0;
    uint8_t revision = 0;
    bool gen2 = false;
    uint32_t laneCount = 0;
    uint32_t handleType = 0;
    uint32_t mode = 0;
    uint32_t segment = 0;
    uint32_t bus = 0, device = 0, function = 0; // the upstream port's PCI location
    uint64_t reads = 0;                         // register reads made
    uint64_t writes = 0;                        // register writes made
    std::map<uint32_t, uint32_t> cache;
    bool typePageRead = false; // synthetic mode: page 0xE00E read once
    std::vector<uint8_t> typePage;
};

// The selected device as a switch; false (with nothing printed) when none is selected.
bool selectedSwitch(Switch* out);

// One 32-bit register of the switch's address space; 0 or the library status.
uint32_t axiRead(Switch& sw, uint32_t address, uint32_t* value);
uint32_t axiWrite(Switch& sw, uint32_t address, uint32_t value);
// The same for a register that does not change during the command: read once.
uint32_t axiReadStable(Switch& sw, uint32_t address, uint32_t* value);
// Port register r of port p: 0x60800000 + p * 0x1000 + r.
inline uint32_t portAddress(uint32_t port, uint32_t offset) {
    return kPortWindow + port * kPortStride + offset;
}
uint32_t portRead(Switch& sw, uint32_t port, uint32_t offset, uint32_t* value);
uint32_t portReadStable(Switch& sw, uint32_t port, uint32_t offset, uint32_t* value);
uint32_t portWrite(Switch& sw, uint32_t port, uint32_t offset, uint32_t value);

// Capability search: 0 found (*offset set), 1 not found, else the failing
// read's status. The walk is bounded (48 standard / 960 extended hops),
// pointers are dword-masked and must lie at 0x40 or above (standard) or 0x100
// or above (extended); the standard pointer 0xB0 is never read.
uint32_t findCapability(Switch& sw, uint32_t port, uint32_t id, bool extended, unsigned instance,
                        uint32_t* offset);

// 1 enabled, 0 disabled or unreadable.
int isPortEnabled(Switch& sw, uint32_t port);
// Ports of the part: the lane-enable strap, else the lane count, else the part's default.
uint32_t totalPorts(Switch& sw);
// Ports the collection may look at: 96, 144 (0xC030), 48 (0xC034), else 0.
uint32_t maxPorts(const Switch& sw);

enum PortType : uint32_t { kDownstream = 0, kFabric = 1, kManagement = 2, kHost = 3 };

struct PortEntry {
    uint32_t type = 0;
    uint32_t port = 0;
    uint32_t enabled = 0;
    uint32_t globalId = 0;
    uint32_t mrrs = 0;
    uint32_t mps = 0;
    uint32_t mpss = 4;
    uint32_t speed = 0;
    uint32_t maxSpeed = 0;
    uint32_t width = 0;
    uint32_t maxWidth = 16;
    uint32_t clockMode = 0;
    uint8_t primaryBus = 0, secondaryBus = 0, subordinateBus = 0, latency = 0;
    uint32_t bitmap[5] = {}; // host ports: assigned downstream ports
    uint8_t dsSecondary = 0, dsSubordinate = 0;
    uint8_t hostPort = 255;
    uint16_t slot = 0;
    uint32_t attached = 0;
    uint16_t vendor = 0, device = 0;
    uint8_t revision = 0, progIf = 0, subclass = 0;
    uint32_t classCode = 0;
    uint16_t subVendor = 0, subDevice = 0;
    uint16_t activeLanes = 0;
};

struct PortProperties {
    uint32_t totalPorts = 0;
    uint32_t hostCount = 0, downstreamCount = 0, fabricCount = 0, managementCount = 0;
    uint32_t lastPort = 0;
    std::vector<PortEntry> entries;
};

// Collects every port (selector -1) or one port. 0; 60 when the SBR load
// status cannot be read; 16 without memory.
uint32_t getPortProperties(Switch& sw, int selector, PortProperties* out);

// The entry of port n, or nullptr.
const PortEntry* findEntry(const PortProperties& props, uint32_t port);

// printf into a string.
std::string strf(const char* fmt, ...) CLI_PRINTF(1, 2);

// Texts shared by the port commands.
const char* sizeText(uint32_t code);   // "128".."4096", "-" above 5
const char* speedText(uint32_t code);  // "Gen1".."Gen5", "-"
const char* widthText(uint32_t width); // "x1".."x16", "-"

// The state of a port's link, compared with what the port is capable of.
enum class LinkState { Up, Degraded, Down, Disabled };
LinkState linkState(const PortEntry& e);
// A link that trained below its maximum speed or width.
inline bool isDegraded(const PortEntry& e) {
    return linkState(e) == LinkState::Degraded;
}
// "Gen4 x16", "Gen3 x8 (downgraded from Gen4 x16)", "down" or "disabled".
std::string linkText(const PortEntry& e);
// "up", "degraded", "down", "disabled".
const char* linkStateWord(LinkState s);
// "Down", "Fab", "Mgmt", "Host" or "-".
const char* portTypeText(uint32_t type);

} // namespace port
