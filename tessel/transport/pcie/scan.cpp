// The PCIe scan: probe device 0, function 0 of every bus of 16 segments,
// keep switch upstream ports, map their BARs and add them to the device table.
#include "tessel/base/trace.h"
#include "tessel/transport/pcie/pcie.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace tessel {

using namespace pcie;

namespace {

// The value a configuration read returns when no function answers at the address; both the scan
// and readConfigCopy treat it as absence.
constexpr uint32_t kNoFunction = 0xFFFFFFFF;
// Segments 0 to 15 and buses 0 to 255 are probed, 16 × 256 = 4096 addresses in all, with one dword
// read each before any vendor filtering.
constexpr unsigned kSegments = 16;
constexpr unsigned kBuses = 256;

// Yields the current platform's PCI helper, or null when no platform is current, so callers can
// report NOT_INITIALIZED instead of dereferencing.
platform::PciHelper* helper() {
    platform::Platform* p = platform::current();
    return p != nullptr ? &p->pciHelper() : nullptr;
}

// Reads the first 256 bytes of configuration space; false when dword 0
// reads all ones.
bool readConfigCopy(platform::PciHelper& h, const PciAddress& a, uint8_t out[256]) {
    // Sixty-four dword reads fill the buffer little-endian; only dword 0 is checked for all ones,
    // so a later all-ones register is stored as read.
    for (uint32_t off = 0; off < 256; off += 4) {
        uint32_t v = h.configRead(a, off);
        if (off == 0 && v == kNoFunction)
            return false;
        bytes::putLe32(out + off, v);
    }
    return true;
}

// A switch found below an already-added switch is still added (its upstream
// port is its own device); only an entry with the candidate's own address
// refuses it.
uint32_t orriniCheckAlreadyAdded(const PciAddress& a) {
    TesselLibraryState* state = libraryState();
    if (state == nullptr)
        return TESSEL_STATUS_NOT_INITIALIZED;
    // Null table slots and non-PCI handle types are skipped, so a host-adapter device that records
    // the same PCI numbers never blocks a switch.
    for (auto& d : state->devices) {
        if (!d || d->handleType != TESSEL_HANDLE_TYPE_PCI)
            continue;
        const TesselDeviceInfo& i = d->info;
        TLOG_DEBUG(Switch, "Checking %x.%x.%x.%x in %x.%x.%x.%x", a.segment, a.bus, a.device, a.function,
                   i.pciSegment, i.pciBus, i.pciDevice, i.pciFunction);
        if (i.pciSegment == a.segment && i.pciBus == a.bus && i.pciDevice == a.device &&
            i.pciFunction == a.function)
            return TESSEL_STATUS_NOT_QUALIFIED;
    }
    return TESSEL_STATUS_SUCCESS;
}

// Storage controllers are offered the function first; this library carries
// no controller support, so none is claimed.
bool pcisControllerClaims(const PciAddress&, const uint8_t[256]) {
    return false;
}

// The configuration copy goes first to the controller claim, then to the switch-upstream test, and
// only a candidate reaches orrinAddDevice; an unreadable function reports FAILED and a
// non-candidate NOT_QUALIFIED.
uint32_t pcisNrvnQualifyPCIDevice(const PciAddress& a) {
    FunctionTrace trace(Module::Switch, "pcisNrvnQualifyPCIDevice",
                        {{"Seg", a.segment},
                         {"Bus", uint32_t(a.bus)},
                         {"Dev", uint32_t(a.device)},
                         {"Func", uint32_t(a.function)}});
    platform::PciHelper* h = helper();
    if (h == nullptr)
        return trace.exit(TESSEL_STATUS_NOT_INITIALIZED);
    uint8_t config[256];
    if (!readConfigCopy(*h, a, config))
        return trace.exit(TESSEL_STATUS_FAILED);
    if (pcisControllerClaims(a, config))
        return trace.exit(TESSEL_STATUS_SUCCESS);
    if (!pcisIsSwitchUpstreamCandidate(config))
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    return trace.exit(orrinAddDevice(a, config));
}

// The scan calls this once per address; it forwards to the qualifier and returns its status
// unchanged.
uint32_t pcisiConfigureAndAddDevice(const PciAddress& a) {
    return pcisNrvnQualifyPCIDevice(a);
}

} // namespace

namespace pcie {

// Device ids are matched by masked compare: the first mask ignores bit 1, so 0xC010 and 0xC012
// match; the second ignores bit 2, so 0xC030 and 0xC034 match. The header type byte at 0x0E must
// also equal exactly 1, so a value with bit 7 set is refused.
bool pcisIsSwitchUpstreamCandidate(const uint8_t config[256]) {
    uint16_t deviceId = bytes::le16(config + 2);
    bool switchId = (deviceId & 0xFFFD) == 0xC010 || (deviceId & 0xFFFB) == 0xC030;
    return switchId && config[0x0E] == 1;
}

// Fills out->bars[0..lastIndex] in two passes: the first reads each BAR register and works out
// type, size and physical address, the second maps the memory BARs. lastIndex is inclusive and
// must be below kBarCount; with stopAt64 the first 64-bit BAR ends the first pass, so later
// registers are not read.
uint32_t pcisEnumerateAndMapBars(const PciAddress& a, unsigned lastIndex, bool stopAt64, BarSet* out) {
    platform::Platform* p = platform::current();
    if (p == nullptr || out == nullptr)
        return TESSEL_STATUS_NOT_INITIALIZED;
    if (lastIndex >= kBarCount)
        return TESSEL_STATUS_FAILED;
    platform::PciHelper& h = p->pciHelper();
    for (unsigned i = 0; i <= lastIndex; ++i) {
        BarRecord& r = out->bars[i];
        // Clearing physical and the mapping first means a register reading 0 or all ones leaves an
        // entry that the mapping pass skips.
        r.physical = 0;
        r.mapped.reset();
        // BAR i sits at 0x10 + 4·i, so BAR0 is at 0x10 and BAR1 at 0x14.
        uint32_t reg = 0x10 + 4 * i;
        uint32_t v = h.configRead(a, reg);
        if (v == 0 || v == kNoFunction)
            continue;
        r.registerOffset = reg;
        if (v & 1) {
            // I/O BAR: size it by writing all ones, then restore the register.
            h.configWrite(a, reg, 0xFFFFFFFC);
            uint32_t s = h.configRead(a, reg);
            r.memory = 0;
            // The two's complement of the writable bits gives the size: a readback of 0xFFFFFF01
            // masks to 0xFFFFFF00, and 0 − 0xFFFFFF00 = 0x100 bytes.
            r.size = uint32_t(0u - (s & ~3u));
            r.physical = v & ~3u;
            h.configWrite(a, reg, v);
            continue;
        }
        r.memory = 1;
        r.resource.reset();
        // Memory BAR sizes come from the platform's sysfs resource instead of a write-ones probe;
        // a BAR whose resource cannot be opened keeps physical 0 and is never mapped.
        if (p->pciSysfs().openResource(a, int(i), &r.resource) != 0 || !r.resource) {
            r.resource.reset();
            TLOG_DEBUG(Switch, "[%04x:%02x:%02x.%x] could not open sysfs path for BAR%d resource", a.segment,
                       a.bus, a.device, a.function, int(i));
            continue;
        }
        r.size = r.resource->size();
        // Bits 0 to 3 hold type and prefetch flags, not address, so they are masked off.
        r.physical = v & ~0xFu;
        if (v & 0x4) {
            r.is64 = 1;
            if (i + 1 < kBarCount) {
                // The next register holds bits 32 to 63: a low register of 0xF000000C with a high
                // register of 0x1 gives physical 0x1F0000000.
                uint32_t high = h.configRead(a, reg + 4);
                r.physical |= uint64_t(high) << 32;
            }
            if (stopAt64)
                break;
            ++i; // the high half is not a BAR of its own
        }
    }
    // Map the memory BARs through the helper driver. I/O BARs are port
    // numbers, not physical memory, and are never mapped.
    for (unsigned i = 0; i <= lastIndex; ++i) {
        BarRecord& r = out->bars[i];
        if (r.physical == 0 || !r.memory)
            continue;
        // Aligns the base down to the size, which relies on a power-of-two size: physical
        // 0xF0004000 with size 0x10000 maps from 0xF0000000, while a size of 0 maps from the
        // physical address itself.
        uint64_t mapBase = r.size != 0 ? r.physical & ~(r.size - 1) : r.physical;
        r.mapped = h.map(mapBase, r.size);
        r.mappedAtZero = false;
        if (!r.mapped) {
            // A failed fixed-address map is retried at offset 0, and mappedAtZero records that the
            // range is not the one asked for, so orrinAddDevice can verify it before any use.
            r.mapped = h.map(0, r.size); // the driver's own choice of range
            r.mappedAtZero = r.mapped != nullptr;
        }
        uint32_t high = uint32_t(r.physical >> 32);
        // The logged low half drops the page offset, bits 0 to 11.
        uint32_t low = uint32_t(r.physical) & ~0xFFFu;
        if (r.mapped)
            TLOG_DEBUG(Switch, "Mapping '%08x%08x' for BAR%d (Success), bytes %x", high, low, int(i),
                       uint32_t(r.size));
        else
            TLOG_DEBUG(Switch, "Mapping '%08x%08x' for BAR%d (Failed)", high, low, int(i));
    }
    return TESSEL_STATUS_SUCCESS;
}

// A BAR0 mapping the driver chose itself (file offset 0) is kept only when the
// switch's chip id read through it names the function being added.
static bool bar0ReachesThisSwitch(PciSwitchTransport& t, const uint8_t config[256]) {
    // Dword 0 of the configuration copy holds the vendor id in its low half and the device id in
    // its high half; the mapping is accepted only if the register read succeeds and returns that
    // same dword.
    uint32_t chipId = 0;
    const uint32_t status = pciRegisterRead32(t, kRegChipId, &chipId);
    const uint32_t expected = bytes::le32(config); // vendor id, device id
    TLOG_DEBUG(Switch, "BAR0 mapped at the driver's offset 0: chip id %08x (status %x), expected %08x",
               chipId, status, expected);
    return status == TESSEL_STATUS_SUCCESS && chipId == expected;
}

// Builds a context and switch transport for one function, fills identity and location from the
// configuration copy, maps the BARs, vets a BAR0 mapped at offset 0, refuses duplicates and hands
// the context to the device table. Every early return frees both allocations through their
// unique_ptrs.
uint32_t orrinAddDevice(const PciAddress& a, const uint8_t config[256]) {
    FunctionTrace trace(Module::Switch, "orrinAddDevice",
                        {{"Seg", a.segment},
                         {"Bus", uint32_t(a.bus)},
                         {"Dev", uint32_t(a.device)},
                         {"Func", uint32_t(a.function)}});
    TLOG_DEBUG(Switch, "orrinAddDevice (%x:%x:%x:%x)", a.segment, a.bus, a.device, a.function);
    auto context = std::unique_ptr<DeviceContext>(new (std::nothrow) DeviceContext());
    auto transport = std::unique_ptr<PciSwitchTransport>(new (std::nothrow) PciSwitchTransport());
    if (!context || !transport)
        return trace.exit(TESSEL_STATUS_NO_MEMORY);
    PciSwitchTransport& t = *transport;
    TesselDeviceInfo& info = context->info;
    context->handleType = TESSEL_HANDLE_TYPE_PCI;
    info.handleType = TESSEL_HANDLE_TYPE_PCI;
    context->deviceClass = TESSEL_DEVICE_CLASS_SWITCH;
    info.deviceClass = TESSEL_DEVICE_CLASS_SWITCH;
    // Vendor id from bytes 0–1, device id from bytes 2–3 (stored in two fields), revision from
    // byte 8.
    info.identity4 = bytes::le16(config + 0);
    info.identity1 = bytes::le16(config + 2);
    info.identity3 = bytes::le16(config + 2);
    info.identity2 = config[8];
    info.pciSegment = a.segment;
    info.pciBus = a.bus;
    info.pciDevice = a.device;
    info.pciFunction = a.function;
    t.address = a;
    memcpy(t.config, config, sizeof t.config);

    // The header type is checked again here, independently of any test a caller made; on refusal
    // the info filled above is discarded with the context.
    if (config[0x0E] != 1)
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);

    // A type-1 header has two BAR registers.
    uint32_t status = pcisEnumerateAndMapBars(a, 1, true, &t.bars);
    // A missing BAR0 is reported as NOT_QUALIFIED before the enumeration status is looked at. With
    // stopAt64 a 64-bit BAR0 ends enumeration before BAR1 is read.
    if (t.bar0() == nullptr) {
        TLOG_DEBUG(Switch, "Orrin PCI Device '%x:%x:%x' not added as there is no BAR0 region available.",
                   a.bus, a.device, a.function);
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    }
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    if (t.bars.bars[0].mappedAtZero && !bar0ReachesThisSwitch(t, config)) {
        // Whatever the driver mapped at offset 0 is not this switch: no
        // register write may go there.
        t.bars.bars[0].mapped.reset();
        TLOG_DEBUG(Switch, "Orrin PCI Device '%x:%x:%x' not added as there is no BAR0 region available.",
                   a.bus, a.device, a.function);
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    }
    // The duplicate check comes after mapping, so a function already in the table is still probed
    // and mapped once more before it is refused.
    status = orriniCheckAlreadyAdded(a);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);

    context->transport = std::move(transport);
    // The raw pointer is taken before addDevice receives the owning pointer, so the switch-mode
    // and lane-count reads can still reach the context once the table holds it.
    DeviceContext* added = context.get();
    status = addDevice(context);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status); // context still owned here and released
    // Their results are not checked; the device stays added whatever they return.
    orrinGetSwitchMode(added);
    orrinGetLaneCount(added);
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

} // namespace pcie

// Opens the PCI helper, then reads dword 0 at every segment and bus with device and function left
// as a default PciAddress holds them; functions answering with one of two vendor ids go to the
// qualifier. Per-address failures are only logged, so once the helper opens the scan returns
// SUCCESS.
uint32_t pcisiDiscoverDevices() {
    // The scan's own lines belong to the others logger, nested under the
    // discovery coordinator's.
    FunctionTrace trace(Module::Others, "pcisiDiscoverDevices");
    platform::PciHelper* h = helper();
    if (h == nullptr)
        return trace.exit(TESSEL_STATUS_NOT_INITIALIZED);
    // The host-only note is recorded before the helper is opened, so it is kept even when opening
    // fails.
    if (const platform::Platform* p = platform::current();
        p != nullptr && std::strcmp(p->kind(), "linux") == 0)
        noteDiscovery(TESSEL_DISCOVERY_NOTE_HOST_ONLY);
    if (const platform::PlatformResult opened = h->open(); opened != 0) {
        TLOG_DEBUG(Others, "Unable to open the driver instance. Please restart the application.");
        // Absence errors (ENOENT, ENODEV, ENXIO) and permission errors (EACCES, EPERM) each leave
        // their own note; any other error leaves only the log line.
        if (opened == ENOENT || opened == ENODEV || opened == ENXIO)
            noteDiscovery(TESSEL_DISCOVERY_NOTE_PCI_HELPER_MISSING);
        else if (opened == EACCES || opened == EPERM)
            noteDiscovery(TESSEL_DISCOVERY_NOTE_PCI_HELPER_DENIED);
        return trace.exit(TESSEL_STATUS_FAILED);
    }
    Logger& log = logger(Module::Others);
    for (unsigned seg = 0; seg < kSegments; ++seg) {
        for (unsigned bus = 0; bus < kBuses; ++bus) {
            log.debug("pcisiDiscoverDevices  ---- Seg:bus %2x:%2x", seg, bus);
            PciAddress a;
            a.segment = seg;
            a.bus = uint16_t(bus);
            uint32_t sig = h->configRead(a, 0);
            if (sig == kNoFunction)
                continue;
            log.debug("              Dev found sig=%lx  seg:bus(%02x:%02X).", static_cast<unsigned long>(sig),
                      seg, bus);
            // The vendor id is the low 16 bits of dword 0.
            uint16_t vendor = uint16_t(sig);
            if (vendor != 0x1000 && vendor != 0x14E4)
                continue;
            uint32_t status = pcisiConfigureAndAddDevice(a);
            log.debug("pcisiConfigureAndAddDevice (%x:%x) status=%x", seg, bus, status);
        }
    }
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

} // namespace tessel

using namespace tessel;

// Reads one configuration dword for a caller holding any valid device handle; the address is
// passed separately and need not belong to that device.
TesselStatus TesselPciConfigRead(const uint32_t* handle, uint32_t segment, uint32_t bus, uint32_t device,
                                 uint32_t function, uint32_t offset, uint32_t* value) {
    FunctionTrace trace(
        Module::Switch, "TesselPciConfigRead",
        {{"Seg", segment}, {"Bus", bus}, {"Dev", device}, {"Func", function}, {"Offset", offset}});
    DeviceContext* d = nullptr;
    uint32_t status = dispatchDevice(handle, kClassesAll, &d, TESSEL_STATUS_UNKNOWN_DEVICE_CLASS);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    // Offsets must be dword-aligned and inside the 4096-byte extended space, so 0x100 passes while
    // 0x102 and 0x1000 fail; bus, device and function are bounded to 8, 5 and 3 bits, while
    // segment is passed through unchecked.
    if (value == nullptr || offset >= 4096 || (offset & 3) != 0 || bus > 0xFF || device > 0x1F ||
        function > 7)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    *value = 0xFFFFFFFF;
    // The output is preset to all ones, so when the helper is missing or cannot be opened the call
    // still returns SUCCESS with the value an absent function gives.
    platform::PciHelper* h = helper();
    if (h == nullptr || (!h->isOpen() && h->open() != 0))
        return trace.exit(TESSEL_STATUS_SUCCESS);
    PciAddress a;
    a.segment = segment;
    a.bus = uint16_t(bus);
    a.device = uint16_t(device);
    a.function = uint16_t(function);
    *value = h->configRead(a, offset);
    return trace.exit(TESSEL_STATUS_SUCCESS);
}
