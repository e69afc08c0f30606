// Port register access, the capability walk and the port properties collection.
#include "switch/port/port_access.h"

#include <cstdarg>
#include <cstdio>

#include "cli/device.h"
#include "cli/output.h"

namespace port {

namespace {

constexpr uint32_t kBitmapBits = 160; // five dwords

// One configuration page (region 0) of a switch reached over SCSI, at least
// its 4-byte header.
bool readConfigPage(Switch& sw, uint16_t page, std::vector<uint8_t>* out) {
    // A page shorter than its 4-byte header counts as a failure as well. Clearing the buffer means
    // a caller that ignores the result walks no records.
    if (TesselBufferReadConfigPage(sw.handle, page, 0, out, nullptr) != TESSEL_STATUS_SUCCESS ||
        out->size() < 4) {
        out->clear();
        return false;
    }
    return true;
}

uint32_t le32(const std::vector<uint8_t>& p, size_t at) {
    // Little-endian dword at byte at. Callers keep at+4 within the page.
    return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
}

// Port records of page 0xE00E: 24 bytes from byte 68 (second generation) or
// 16 bytes from byte 52 (first); only whole records inside the page count.
template <typename F> void forEachPortRecord(const Switch& sw, const std::vector<uint8_t>& page, F&& f) {
    // Records are laid out back to back. Each record gives the port in byte 0, a type in byte 1
    // and a dword at byte 4. The loop bound drops a trailing partial record, so le32 never reads
    // past the page.
    const size_t size = sw.gen2 ? 24 : 16;
    for (size_t at = sw.gen2 ? 68 : 52; at + size <= page.size(); at += size)
        f(page[at], page[at + 1], le32(page, at + 4));
}

// Host bitmaps, host ports and slots of a switch in synthetic mode, from its
// configuration pages.
void completeFromPages(Switch& sw, PortProperties& P) {
    // Starts every entry unassigned, so only ports named by a host bitmap below get a host port.
    for (PortEntry& e : P.entries)
        e.hostPort = 255;
    // Finds the host entry for a port number taken from a page. Type 5, which the type page can
    // store, also counts as a host.
    auto hostEntry = [&](uint32_t port) -> PortEntry* {
        for (PortEntry& e : P.entries)
            if ((e.type == kHost || e.type == 5) && e.port == port)
                return &e;
        return nullptr;
    };
    // Marks every entry whose bit is set in h's bitmap, within both 160 bits and totalPorts, as
    // owned by h. For example, port 37 is bit 5 of bitmap[1].
    auto assignHost = [&](const PortEntry& h) {
        for (PortEntry& e : P.entries)
            if (e.port < kBitmapBits && e.port < P.totalPorts &&
                ((h.bitmap[e.port / 32] >> (e.port % 32)) & 1))
                e.hostPort = uint8_t(h.port);
    };
    std::vector<uint8_t> page;
    bool mapped = false;
    // On the second generation, this page is used only when its byte 4 is 1. In that case mapped
    // is set even if no record follows, so page 0xE00F is not consulted.
    if (sw.gen2 && readConfigPage(sw, 0xE022, &page) && page.size() > 4 && page[4] == 1) {
        mapped = true;
        // The records are 28 bytes each, from byte 8. The host port is at +0 and the physical port
        // at +4; a physical port of 255 is skipped.
        for (size_t at = 8; at + 28 <= page.size(); at += 28) {
            uint32_t host = page[at], phys = page[at + 4];
            if (phys == 255)
                continue;
            // Bounds the bit index so that bitmap[phys / 32] stays inside the five dwords.
            if (phys >= kBitmapBits || phys >= P.totalPorts) {
                cliDebug("Virtual port mapping names physical port %u beyond the switch's ports; ignored",
                         phys);
                continue;
            }
            // Each record adds one bit to the host's bitmap, then reassigns ownership from the
            // whole bitmap so far.
            if (PortEntry* h = hostEntry(host)) {
                h->bitmap[phys / 32] |= 1u << (phys % 32);
                assignHost(*h);
            }
        }
    }
    // Used when no mapping was taken from 0xE022. Each record replaces the whole bitmap of the
    // host named in its first byte, rather than adding to it.
    if (!mapped && readConfigPage(sw, 0xE00F, &page)) {
        // The record size and the number of bitmap dwords at +16 differ by generation: 56 bytes
        // with 5 dwords, or 48 bytes with 4.
        const size_t size = sw.gen2 ? 56 : 48;
        const unsigned dwords = sw.gen2 ? 5 : 4;
        for (size_t at = 4; at + size <= page.size(); at += size) {
            if (PortEntry* h = hostEntry(page[at])) {
                for (unsigned d = 0; d < dwords; ++d)
                    h->bitmap[d] = le32(page, at + 16 + 4 * d);
                assignHost(*h);
            }
        }
    }
    // Page 0xE00E gives slot numbers, but only for records of type 0 or 6. They are applied to
    // downstream entries with the same port number.
    if (readConfigPage(sw, 0xE00E, &page)) {
        forEachPortRecord(sw, page, [&](uint8_t port, uint8_t type, uint32_t slot) {
            if (type != 0 && type != 6)
                return;
            for (PortEntry& e : P.entries)
                if ((e.type == kDownstream || e.type == 6) && e.port == port)
                    e.slot = uint16_t(slot);
        });
    }
}

constexpr uint32_t kRegLaneEnable = 0xFFF001A0;
constexpr uint32_t kRegSbrStatus = 0xFFF000A0;
constexpr uint32_t kRegClockMode = 0xFFF00160;
constexpr uint32_t kRegSwitchId = 0x609F0000;

} // namespace

bool selectedSwitch(Switch* out) {
    // Fails when no device is selected or it has no device record. Nothing in out is changed then.
    DeviceListEntry* e = cliSelectedDevice();
    if (e == nullptr || e->record == nullptr)
        return false;
    const TesselDeviceInfo& r = *e->record;
    out->handle = cliSelectedHandle();
    out->deviceId = r.identity1;
    out->revision = uint8_t(r.identity2);
    // The masked identity decides the generation. For example, 0xC030 and 0xC034 both mask to
    // 0xC030, which are the two device ids maxPorts knows.
    out->gen2 = (r.identity1 & 0xC0F0) == 0xC030;
    out->laneCount = tesselLaneCount(r);
    out->handleType = r.handleType;
    out->mode = r.revisionOrMode;
    out->segment = r.pciSegment;
    out->bus = r.pciBus;
    out->device = r.pciDevice;
    out->function = r.pciFunction;
    return true;
}

uint32_t axiRead(Switch& sw, uint32_t address, uint32_t* value) {
    // The counter counts every hardware read, including those made through the stable variants on
    // a cache miss.
    ++sw.reads;
    return TesselSwitchMemoryRead(sw.handle, address, value, 4);
}

uint32_t axiWrite(Switch& sw, uint32_t address, uint32_t value) {
    ++sw.writes;
    // Dropping the cached value makes the next stable read of this address fetch what was just
    // written.
    sw.cache.erase(address);
    return TesselSwitchMemoryWrite(sw.handle, address, &value, 4);
}

uint32_t axiReadStable(Switch& sw, uint32_t address, uint32_t* value) {
    // A cache hit returns status 0 and does not count as a read.
    auto it = sw.cache.find(address);
    if (it != sw.cache.end()) {
        *value = it->second;
        return 0;
    }
    uint32_t status = axiRead(sw, address, value);
    // Only successful reads are cached, so a failed register is tried again on its next use.
    if (status == 0)
        sw.cache[address] = *value;
    return status;
}

uint32_t portRead(Switch& sw, uint32_t port, uint32_t offset, uint32_t* value) {
    return axiRead(sw, portAddress(port, offset), value);
}
uint32_t portReadStable(Switch& sw, uint32_t port, uint32_t offset, uint32_t* value) {
    return axiReadStable(sw, portAddress(port, offset), value);
}
uint32_t portWrite(Switch& sw, uint32_t port, uint32_t offset, uint32_t value) {
    return axiWrite(sw, portAddress(port, offset), value);
}

uint32_t findCapability(Switch& sw, uint32_t port, uint32_t id, bool extended, unsigned instance,
                        uint32_t* offset) {
    uint32_t v = 0;
    // Register 0x04 of the port's configuration space: bit 20 of this dword says whether a
    // capability list exists. All ones means nothing answered.
    uint32_t status = portReadStable(sw, port, 0x04, &v);
    if (status != 0) {
        cliDebug("Failed to read Configuration Space register 0x%x", 0x04);
        return status;
    }
    if (v == 0xFFFFFFFF || (v & (1u << 20)) == 0)
        return 1;
    uint32_t ptr;
    if (extended) {
        ptr = 0x100;
    } else {
        status = portReadStable(sw, port, 0x34, &v);
        if (status != 0) {
            cliDebug("Failed to read Configuration Space register 0x%x", 0x34);
            return status;
        }
        // The standard list starts from the pointer at 0x34, with its low two bits dropped.
        ptr = v & 0xFC;
    }
    // Counts matches of extended id 0x0009 only. Any other id returns on its first match.
    unsigned seen = 0;
    const unsigned hops = extended ? kMaxExtendedHops : kMaxStandardHops;
    for (unsigned hop = 0; hop < hops; ++hop) {
        // A pointer outside the list's space ends the search as not found.
        if (extended ? (ptr < 0x100 || ptr > 0xFFC) : (ptr < 0x40 || ptr > 0xFC))
            return 1;
        uint32_t capId, next;
        if (!extended && ptr == 0xB0) {
            // The switch's 0xB0 slot must not be read; its entry is known.
            capId = 0x03;
            next = 0x48;
        } else {
            status = portReadStable(sw, port, ptr, &v);
            if (status != 0) {
                cliDebug("Failed to read Configuration Space register 0x%x", ptr);
                return status;
            }
            if (v == 0 || v == 0xFFFFFFFF)
                return 1;
            // Extended headers carry a 16-bit id and the next pointer in bits 31:20. Standard ones
            // carry an 8-bit id and the next pointer in bits 15:8.
            capId = extended ? (v & 0xFFFF) : (v & 0xFF);
            next = extended ? (v >> 20) & 0xFFC : (v >> 8) & 0xFC;
        }
        if (capId == id) {
            // seen is compared before it is incremented. Instance 0 takes the first 0x0009 entry,
            // instance 1 the second.
            if (!(extended && id == 0x0009) || seen++ == instance) {
                *offset = ptr;
                return 0;
            }
        }
        if (next == 0)
            return 1;
        ptr = next;
    }
    return 1; // a list longer than the space allows loops
}

uint32_t maxPorts(const Switch& sw) {
    // The first generation always allows 96. The second generation allows only the two known ids,
    // and 0 makes the collection loop look at no port.
    if (!sw.gen2)
        return 96;
    if (sw.deviceId == 0xC030)
        return 144;
    if (sw.deviceId == 0xC034)
        return 48;
    return 0;
}

int isPortEnabled(Switch& sw, uint32_t port) {
    uint32_t reg, bit = port % 32;
    // Ports below 96, or below 128 on the second generation, sit in consecutive enable registers
    // from 0x30C. For example, port 70 is bit 6 of 0x314.
    if (port < 96 || (sw.gen2 && port < 128)) {
        reg = 0x30C + 4 * (port / 32);
    } else if (sw.gen2) {
        // Register 0x324 holds ports 128..143 only.
        if (port >= 144 || (port >= sw.laneCount && sw.deviceId != 0xC030))
            return 0;
        // Port 130 is bit 2 here, because bit is port % 32. Ports at or beyond laneCount are
        // rejected unless the device is 0xC030.
        reg = 0x324;
    } else if (port == 116 || port == 117) {
        reg = 0x318;
        bit = port - 116;
    } else {
        return 0;
    }
    uint32_t v = 0;
    // Every enable register is read through port 0's window.
    uint32_t status = portReadStable(sw, 0, reg, &v);
    if (status != 0) {
        cliDebug("read PSB PORT SPACE fail, status=0x%x", status);
        return 0;
    }
    return (v >> bit) & 1;
}

uint32_t totalPorts(Switch& sw) {
    uint32_t total = 0;
    if (sw.gen2) {
        uint32_t v = 0;
        if (axiReadStable(sw, kRegLaneEnable, &v) == 0) {
            cliDebug("LaneEnable - data '%d'", v);
            // The low three bits pick a count from the table. For example, 0xC030 with e = 2 gives
            // 104 ports. 0xC034 with e = 1 gives 0, which falls through to the lane count.
            uint32_t e = v & 7;
            static const uint32_t c030[] = {144, 136, 104, 88, 72};
            static const uint32_t c034[] = {48, 0, 32, 24, 16};
            if (sw.deviceId == 0xC030 && e <= 4)
                total = c030[e];
            else if (sw.deviceId == 0xC034 && e <= 4)
                total = c034[e];
        }
    }
    if (total == 0)
        total = sw.laneCount;
    // Used when both the strap and the lane count give nothing: 128 on the first generation, else
    // the device's maximum.
    if (total == 0)
        total = !sw.gen2 ? 128 : sw.deviceId == 0xC030 ? 144 : sw.deviceId == 0xC034 ? 48 : 0;
    return total;
}

namespace {

// Fills an entry from the port's PCI Express capability; a failed read ends
// the fill and leaves the remaining fields as they are.
void fillEntry(Switch& sw, uint32_t g, uint32_t cap, PortEntry* e) {
    uint32_t v = 0;
    // Each read depends on the one before it, so a failure returns with later fields left at the
    // values collectPort reset them to.
    if (portReadStable(sw, g, cap + 0x00, &v) != 0)
        return;
    // Bits 23:20 of the first capability dword select the role. Values not listed map to
    // management.
    uint32_t t = (v >> 20) & 0xF;
    e->type = t == 5                         ? kHost
              : (t == 6 || t == 0 || t == 1) ? kDownstream
              : (t == 7 || t == 8)           ? kFabric
                                             : kManagement;
    if (portReadStable(sw, g, cap + 0x04, &v) != 0)
        return;
    e->mpss = v & 7;
    if (portReadStable(sw, g, cap + 0x08, &v) != 0)
        return;
    e->mrrs = (v >> 12) & 7;
    e->mps = (v >> 5) & 7;
    if (portReadStable(sw, g, cap + 0x0C, &v) != 0)
        return;
    e->port = v >> 24;
    e->maxSpeed = v & 0xF;
    e->maxWidth = (v >> 4) & 0x3F;
    if (portReadStable(sw, g, cap + 0x10, &v) != 0)
        return;
    e->speed = (v >> 16) & 0xF;
    e->width = (v >> 20) & 0x3F;
    // Clock mode has 2 bits per port and 16 ports per register. For example, port 37 reads the
    // register at +8, bits 11:10.
    uint32_t station = g / 16;
    if (axiReadStable(sw, kRegClockMode + 4 * station, &v) != 0)
        return;
    e->clockMode = (v >> (2 * (g % 16))) & 3;
    // Active lanes come from register 0x330 of the first port of the port's 16-port group.
    if (portReadStable(sw, g & ~15u, 0x330, &v) != 0)
        return;
    e->activeLanes = uint16_t(v);
}

bool collectPort(Switch& sw, uint32_t g, bool withSbr, PortEntry* e) {
    *e = PortEntry{};
    e->port = g;
    e->maxSpeed = sw.gen2 ? 5 : 4;
    cliDebug(withSbr ? "Port configuration collection for port is '%d'"
                     : "[Manual] Port configuration collection for port is '%d'",
             g);
    uint32_t cap = 0;
    if (findCapability(sw, g, kCapIdPcie, false, 0, &cap) == 0)
        fillEntry(sw, g, cap, e);
    // A zero width read from the link register is replaced by 16. The collection loop advances by
    // maxWidth, and a zero would keep it on the same port.
    if (e->maxWidth == 0) {
        cliDebug("Internal issue. Port '%d' didn't get the proper link width. Using default link width.", g);
        e->maxWidth = 16;
    }
    if ((sw.handleType & TESSEL_HANDLE_TYPE_MASK_SCSI) != 0 && sw.mode == SWITCH_MODE_iSSW) {
        // aspPopulatePortTypeFromCfgPage: the firmware's own view of the port's role.
        if (!sw.typePageRead) {
            // The type page is read at most once per Switch, even when the read fails.
            sw.typePageRead = true;
            readConfigPage(sw, 0xE00E, &sw.typePage);
        }
        // The firmware type from the page overrides the type derived from the capability. Values
        // such as 5 or 6 then stay as stored.
        forEachPortRecord(sw, sw.typePage, [&](uint8_t port, uint8_t type, uint32_t) {
            if (port == g)
                e->type = type;
        });
    }
    e->enabled = uint32_t(isPortEnabled(sw, g));
    return true;
}

bool hasPcie(Switch& sw, uint32_t port) {
    uint32_t cap = 0;
    return findCapability(sw, port, kCapIdPcie, false, 0, &cap) == 0;
}

} // namespace

uint32_t getPortProperties(Switch& sw, int selector, PortProperties* out) {
    *out = PortProperties{};
    PortProperties& P = *out;
    // bound starts at the part's port count and grows, in the loop below, over gaps and disabled
    // ports.
    P.totalPorts = totalPorts(sw);
    uint32_t sbr = 0;
    if (axiReadStable(sw, kRegSbrStatus, &sbr) != 0) {
        cliDebug("Unable to perform the memory read for the CCR Reset status.");
        return kStatusInvalidPort;
    }
    // The preliminary values an SBR image would give are replaced by the
    // port registers below whenever they read; the registers are the source.
    const bool withSbr = ((sbr >> 28) & 7) == 0;
    const uint32_t maxP = maxPorts(sw);
    if (selector < 0) {
        uint32_t bound = P.totalPorts;
        uint32_t g = 0;
        // Ports are visited by their first lane. For example, an enabled x16 port 0 leads to port
        // 16, then an x4 port 16 leads to port 20.
        while (g < bound && g < maxP) {
            P.lastPort = g;
            // Ports without a PCI Express capability are skipped up to the next one that has it.
            // The gap widens bound, so gaps do not use up the port count.
            if (!hasPcie(sw, g)) {
                uint32_t n = g + 1;
                while (n < maxP && !hasPcie(sw, n))
                    ++n;
                // No further port below maxP has the capability, so the walk ends.
                if (n >= maxP)
                    break;
                bound += n - g;
                g = n;
                P.lastPort = g;
            }
            PortEntry e;
            collectPort(sw, g, withSbr, &e);
            // A disabled port is still listed, but its lanes are added to bound so it does not
            // count toward totalPorts.
            if (!e.enabled)
                bound += e.maxWidth;
            P.entries.push_back(e);
            g += e.maxWidth;
        }
        // On the first generation, port 116 is always added. Port 117 is added only when 116
        // reports width 1.
        if (!sw.gen2) {
            PortEntry e;
            collectPort(sw, 116, withSbr, &e);
            bool second = e.maxWidth == 1;
            P.entries.push_back(e);
            if (second) {
                collectPort(sw, 117, withSbr, &e);
                P.entries.push_back(e);
            }
        }
    } else {
        uint32_t g = uint32_t(selector);
        // A single-port request reports maxP as lastPort.
        P.lastPort = maxP;
        bool extra = !sw.gen2 && (g == 116 || g == 117);
        // An invalid port only logs. The call still returns 0 with no entries.
        if (!extra && (g >= 256 || !hasPcie(sw, g))) {
            cliDebug(withSbr ? "Not a valid port index:%d"
                             : "[Manual] Failed to get port information from config space. Port '%d'",
                     g);
        } else {
            PortEntry e;
            collectPort(sw, g, withSbr, &e);
            P.entries.push_back(e);
        }
    }

    // Completion.
    uint32_t v = 0;
    // Entries are already collected here, so a failed read returns 0 and leaves counts, buses and
    // bitmaps unset.
    if (axiReadStable(sw, kRegSwitchId, &v) != 0) {
        cliDebug("Unable to get the PMG Switch Identifiation details.");
        return 0;
    }
    uint32_t switchId = (v >> 16) & 0x3F;
    for (PortEntry& e : P.entries) {
        // For example, switch id 3 and port 20 give a global id of 0x314.
        e.globalId = (switchId << 8) | e.port;
        // Types 5 and 6 from the type page count in none of the totals.
        switch (e.type) {
        case kHost:
            ++P.hostCount;
            break;
        case kDownstream:
            ++P.downstreamCount;
            break;
        case kFabric:
            ++P.fabricCount;
            break;
        case kManagement:
            ++P.managementCount;
            break;
        default:
            break;
        }
    }
    // Only the first host entry is used, and hostPortNumber is 0 when there is no host.
    const PortEntry* firstHost = nullptr;
    for (const PortEntry& e : P.entries)
        if (e.type == kHost) {
            firstHost = &e;
            break;
        }
    const uint32_t hostPortNumber = firstHost != nullptr ? firstHost->port : 0;
    for (PortEntry& e : P.entries) {
        // Dword 0x18 packs the primary, secondary and subordinate bus numbers and the latency
        // timer, one byte each from the low end.
        if (portReadStable(sw, e.port, 0x18, &v) == 0) {
            e.primaryBus = uint8_t(v);
            e.secondaryBus = uint8_t(v >> 8);
            e.subordinateBus = uint8_t(v >> 16);
            e.latency = uint8_t(v >> 24);
            cliDebug("[Port %d] Bus numbers Primary =%x, Secondary = %x, Sub = %x\n", e.port, e.primaryBus,
                     e.secondaryBus, e.subordinateBus);
        }
    }
    for (PortEntry& e : P.entries) {
        // Downstream ports whose link reports speed 0 keep the defaults for the fields below.
        if (e.type != kDownstream || e.speed == 0)
            continue;
        if (portReadStable(sw, e.port, 0x18, &v) == 0) {
            e.dsSecondary = uint8_t(v >> 8);
            e.dsSubordinate = uint8_t(v >> 16);
        }
        // The slot number is bits 31:19 of 0x7C. On SCSI synthetic-mode switches it may be
        // overwritten from page 0xE00E.
        if (portReadStable(sw, e.port, 0x7C, &v) == 0)
            e.slot = uint16_t((v >> 19) & 0x1FFF);
        e.hostPort = uint8_t(hostPortNumber);
        // The attached function is probed only when the handle is not SDB, the link has width, and
        // the mode is not synthetic.
        if (sw.handleType == TESSEL_HANDLE_TYPE_SDB || e.width == 0 || sw.mode == SWITCH_MODE_iSSW)
            continue;
        // The attached function sits on the switch's own segment.
        uint32_t id = 0;
        // Reads device 0, function 0 on the secondary bus. A failed read or an id of 0 or all ones
        // means nothing is attached.
        if (TesselPciConfigRead(sw.handle, sw.segment, e.dsSecondary, 0, 0, 0x00, &id) != 0 || id == 0 ||
            id == 0xFFFFFFFF)
            continue;
        uint32_t sub = 0, cls = 0;
        if (TesselPciConfigRead(sw.handle, sw.segment, e.dsSecondary, 0, 0, 0x2C, &sub) != 0 ||
            TesselPciConfigRead(sw.handle, sw.segment, e.dsSecondary, 0, 0, 0x08, &cls) != 0)
            continue;
        e.attached = 1;
        e.vendor = uint16_t(id);
        e.device = uint16_t(id >> 16);
        e.subVendor = uint16_t(sub);
        e.subDevice = uint16_t(sub >> 16);
        e.revision = uint8_t(cls);
        e.progIf = uint8_t(cls >> 8);
        e.subclass = uint8_t(cls >> 16);
        e.classCode = cls >> 24;
    }
    // On SCSI synthetic-mode switches, the pages set host ownership and slots, replacing the
    // single-host hostPort given above.
    if ((sw.handleType & TESSEL_HANDLE_TYPE_MASK_SCSI) != 0 && sw.mode == SWITCH_MODE_iSSW) {
        completeFromPages(sw, P);
        return 0;
    }
    // Any other host count leaves every bitmap empty. The single host then gets every downstream
    // or type-6 port below 160.
    if (P.hostCount == 1) {
        for (PortEntry& h : P.entries) {
            if (h.type != kHost)
                continue;
            for (const PortEntry& e : P.entries)
                if ((e.type == kDownstream || e.type == 6) && e.port < 160)
                    h.bitmap[e.port / 32] |= 1u << (e.port % 32);
        }
    }
    return 0;
}

const PortEntry* findEntry(const PortProperties& props, uint32_t port) {
    for (const PortEntry& e : props.entries)
        if (e.port == port)
            return &e;
    return nullptr;
}

std::string strf(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    // Output longer than 255 characters is cut off.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

const char* sizeText(uint32_t code) {
    static const char* t[] = {"128", "256", "512", "1024", "2048", "4096"};
    // Code n stands for 128 << n. For example, 3 gives "1024".
    return code <= 5 ? t[code] : "-";
}
const char* speedText(uint32_t code) {
    static const char* t[] = {"Gen1", "Gen2", "Gen3", "Gen4", "Gen5"};
    return code >= 1 && code <= 5 ? t[code - 1] : "-";
}
const char* widthText(uint32_t width) {
    switch (width) {
    case 1:
        return "x1";
    case 2:
        return "x2";
    case 4:
        return "x4";
    case 8:
        return "x8";
    case 16:
        return "x16";
    default:
        return "-";
    }
}

LinkState linkState(const PortEntry& e) {
    // The checks run in order, so a disabled port reads as disabled even when its link is trained.
    if (!e.enabled)
        return LinkState::Disabled;
    if (e.width == 0)
        return LinkState::Down;
    // For example, a Gen4 x16 port that trained at Gen3 x8 is degraded.
    if (e.speed < e.maxSpeed || e.width < e.maxWidth)
        return LinkState::Degraded;
    return LinkState::Up;
}

namespace {
std::string speedWidth(uint32_t speed, uint32_t width) {
    // The width is printed as a number, so widths that widthText shows as "-" still appear here.
    return strf("%s x%u", speedText(speed), width);
}
} // namespace

std::string linkText(const PortEntry& e) {
    switch (linkState(e)) {
    case LinkState::Disabled:
        return "disabled";
    case LinkState::Down:
        return "down";
    case LinkState::Degraded:
        return speedWidth(e.speed, e.width) + " (downgraded from " + speedWidth(e.maxSpeed, e.maxWidth) + ")";
    case LinkState::Up:
        break;
    }
    return speedWidth(e.speed, e.width);
}

const char* linkStateWord(LinkState s) {
    switch (s) {
    case LinkState::Up:
        return "up";
    case LinkState::Degraded:
        return "degraded";
    case LinkState::Down:
        return "down";
    case LinkState::Disabled:
        break;
    }
    return "disabled";
}

// Both capability-derived types and the raw values 5 and 6 found in the type page are covered.
const char* portTypeText(uint32_t type) {
    switch (type) {
    case 0:
    case 6:
        return "Down";
    case 1:
        return "Fab";
    case 2:
        return "Mgmt";
    case 3:
    case 5:
        return "Host";
    default:
        return "-";
    }
}

} // namespace port
