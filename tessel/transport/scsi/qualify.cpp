// Qualification of what a SCSI generic node presents: the maker's expanders
// (image signature in a firmware region, then the chip-signature register)
// and second-generation switches (switch firmware signature, chip id). Also
// the running firmware version from the flash table seen through memory.
#include "tessel/base/trace.h"
#include "tessel/bytes.h"
#include "tessel/transport/pcie/pcie.h"
#include "tessel/transport/scsi/scsi.h"

#include <cstring>

namespace tessel {

using namespace scsi;

namespace {

// The three expander signature words; expanderSignatures compares them, in order, with the
// little-endian words at header offsets 4, 8 and 12. It ignores the word at offset 0.
constexpr uint32_t kExpSig1 = 0xC0EABAA0;
constexpr uint32_t kExpSig2 = 0xC0BAEAA0;
constexpr uint32_t kExpSig3 = 0xC0BAA0EA;
// Switch signature words: orriniQualifySGSwitch requires the first two to match exactly at offsets
// 4 and 8. It accepts either of the two third words at offset 12.
constexpr uint32_t kSwSig1 = 0x5AEAA503;
constexpr uint32_t kSwSig2 = 0xA55AEAA5;
constexpr uint32_t kSwSig3a = 0x5AA55AEA;
constexpr uint32_t kSwSig3b = 0x41A55A32;

// Header fields are read at offsets up to 80 (chain link at 76, table offset at 80), so 84 bytes
// cover the last word, bytes 80 to 83.
constexpr uint32_t kImageHeaderSize = 84;
// probeRegion reads at most this many bytes. A region of 100 bytes is read whole and leaves bytes
// 100 to 255 zero; a region of 4096 bytes yields its first 256.
constexpr uint32_t kProbeBytes = 256;
// Smallest region whose signature words can be looked at.
constexpr uint32_t kMinProbeRegion = 16;
// The flash seen through the memory window: tables and regions lie within.
constexpr uint32_t kFlashWindow = 0x2000000;
// With 12-byte entries after a 4-byte head, the largest table readFlashTable accepts is 4 + 12 *
// 16 = 196 bytes.
constexpr unsigned kMaxTableEntries = 16;
// Caps the number of hops in one chain walk, on top of the strictly increasing offset check.
constexpr unsigned kMaxChain = 64;

// Tolvan.
constexpr uint32_t kTolvanSignatureReg = 0x4340002C;
// SAS address words for Tolvan. If either read fails, tolvaniRegisterBasedQualifyExpander still
// qualifies but leaves the address fields untouched.
constexpr uint32_t kTolvanSasHigh = 0x40000048;
constexpr uint32_t kTolvanSasLow = 0x4000004C;
// Straps word: tolvanFlashBase moves the flash base to 0x50000000 when bits 6 and 7 read as 2.
constexpr uint32_t kTolvanStraps = 0x44200000;
// Vesko / Pym.
constexpr uint32_t kVeskoSignatureReg = 0xC380002C;
// Unlike Tolvan, a failed read of either Vesko SAS word makes vskiRegisterBasedQualifyExpander
// return not qualified.
constexpr uint32_t kVeskoSasHigh = 0xC0000048;
constexpr uint32_t kVeskoSasLow = 0xC000004C;
// Bits 16 to 22 of this word become the Vesko phy count, except for the two component ids that
// vski overrides.
constexpr uint32_t kVeskoPhyReg = 0xC3800104;

// Decodes the 4 bytes little-endian. *value is written only on success, so callers pre-set a
// default, e.g. straps = 0 gives the 0x10000000 flash base.
uint32_t read32(DeviceContext* d, uint32_t address, uint32_t* value) {
    uint8_t b[4] = {};
    uint32_t status = bsdiMemoryRead32(d, address, b, 4);
    if (status == TESSEL_STATUS_SUCCESS)
        *value = bytes::le32(b);
    return status;
}

// The first bytes of a region, through the size query and a data-mode read:
// 0 with the bytes; 2 when the region is too small or too large to be an
// image region; the failure status of a command otherwise.
uint32_t probeRegion(DeviceContext* d, uint8_t buffer, uint8_t out[kProbeBytes], uint32_t* got) {
    uint32_t size = 0;
    uint32_t status = bsdiGetRegionSize(d, buffer, &size);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    // Below 16 bytes the signature words at offsets 4 to 15 cannot all be present.
    if (size < kMinProbeRegion || size > kMaxRegionSize) {
        TLOG_DEBUG(Scsi, "Region %x has an unusable size %x", buffer, size);
        return TESSEL_STATUS_NOT_QUALIFIED;
    }
    uint32_t n = size < kProbeBytes ? size : kProbeBytes;
    // Zero-fills first so bytes past a short region compare as zero rather than stale stack data.
    memset(out, 0, kProbeBytes);
    status = bufferReadOnce(deviceRunner(d), kModeData, buffer, 0, out, n);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    *got = n;
    return TESSEL_STATUS_SUCCESS;
}

// The caller must supply at least 16 readable bytes.
bool expanderSignatures(const uint8_t* h) {
    return bytes::le32(h + 4) == kExpSig1 && bytes::le32(h + 8) == kExpSig2 &&
           bytes::le32(h + 12) == kExpSig3;
}

// A header counts as erased only when the words at 0, 24 and 36 are all ones. Offset 36 is also
// the version word the version readers return.
bool headerErased(const uint8_t* h) {
    return bytes::le32(h + 0) == 0xFFFFFFFF && bytes::le32(h + 24) == 0xFFFFFFFF &&
           bytes::le32(h + 36) == 0xFFFFFFFF;
}

// Matches when the low seven bits are all set (0x7F or 0xFF) or the byte is exactly 0xEA.
bool chainedMarker(uint8_t b3) {
    return (b3 & 0x7F) == 0x7F || b3 == 0xEA;
}

// Does nothing when the transport is not an SgTransport. An expander's adapter location goes to
// the host PCI fields and identity3/identity4; a switch's goes to its own PCI fields.
void copyAdapter(DeviceContext* d, bool expander) {
    SgTransport* t = d->transportAs<SgTransport>();
    if (t == nullptr)
        return;
    TesselDeviceInfo& info = d->info;
    if (expander) {
        info.hostPciDomain = t->adapter.segment;
        info.identity3 = t->adapter.bus;
        info.identity4 = t->adapter.device;
        info.hostPciFunction = t->adapter.function;
    } else {
        info.pciSegment = t->adapter.segment;
        info.pciBus = t->adapter.bus;
        info.pciDevice = t->adapter.device;
        info.pciFunction = t->adapter.function;
    }
}

// Splits the count into two 16-bit halves. Every count passed here is at most 127, so identity2
// ends up 0.
void setPhyCount(TesselDeviceInfo& info, uint32_t phys) {
    info.identity1 = uint16_t(phys);
    info.identity2 = uint16_t(phys >> 16);
}

// The single address read is stored as both the primary and the second SAS address.
void setSasAddress(TesselDeviceInfo& info, uint32_t high, uint32_t low) {
    info.sasAddressHigh = high;
    info.sasAddressLow = low;
    info.secondSasAddressHigh = high;
    info.secondSasAddressLow = low;
}

// The flash table read through the memory window: entries of 12 bytes.
struct FlashTable {
    uint32_t base = 0;
    std::vector<uint8_t> entries; // count * 12 bytes
    unsigned count = 0;
};

// The table offset is the bootloader header's word at 80, relative to base. It must be 4-aligned
// and, with the head and all entries, fit inside the flash window. For count 3, the read is 4 + 36
// = 40 bytes and entries keeps 36.
uint32_t readFlashTable(DeviceContext* d, uint32_t base, FlashTable* out) {
    uint8_t boot[kImageHeaderSize];
    uint32_t status = bsdiMemoryRead32(d, base, boot, sizeof boot);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    if (!expanderSignatures(boot)) {
        TLOG_DEBUG(Expander, "The bootloader header at %x has no valid signatures", base);
        return TESSEL_STATUS_FAILED;
    }
    uint32_t offset = bytes::le32(boot + 80);
    if (offset % 4 != 0 || !bytes::rangeFits(offset, 4, kFlashWindow))
        return TESSEL_STATUS_FAILED;
    uint8_t head[4];
    status = bsdiMemoryRead32(d, base + offset, head, 4);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    // The entry count is byte 2 of the table head. A count of 0 is rejected, so a returned table
    // always has at least one entry.
    unsigned count = head[2];
    if (count == 0 || count > kMaxTableEntries || !bytes::rangeFits(offset, 4 + 12 * count, kFlashWindow)) {
        TLOG_DEBUG(Expander, "Flash table at %x has an invalid entry count %u", offset, count);
        return TESSEL_STATUS_FAILED;
    }
    // Re-reads the head together with the entries so one read starting at the same offset covers
    // the whole table; the head is then dropped.
    std::vector<uint8_t> table(4 + 12 * count);
    status = bsdiMemoryRead32(d, base + offset, table.data(), uint32_t(table.size()));
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    out->base = base;
    out->count = count;
    out->entries.assign(table.begin() + 4, table.end());
    return TESSEL_STATUS_SUCCESS;
}

// A failed straps read falls through to the default 0x10000000.
uint32_t tolvanFlashBase(DeviceContext* d) {
    uint32_t straps = 0;
    if (read32(d, kTolvanStraps, &straps) == TESSEL_STATUS_SUCCESS && ((straps >> 6) & 3) == 2)
        return 0x50000000;
    return 0x10000000;
}

} // namespace

// Region base of a Tolvan flash-table entry (flags byte f, region id r).
uint32_t tolvanRegionBase(uint8_t flags, uint8_t regionId) {
    // Bit 0 of flags picks the 0x5xxxxxxx family and bits 1 to 3 give k. Flags 0x05 (bit 0, k=2)
    // gives 0x56000000 + 2 * 0x2000000 = 0x5A000000; flags 0x04 (k=2) gives 0x2A000000. k of 5 to
    // 7 lands on the family's default base.
    unsigned k = (flags >> 1) & 7;
    if (flags & 1) {
        if (k >= 1 && k <= 4)
            return 0x56000000 + k * 0x2000000;
        uint32_t base = 0x50000000;
        if (k == 0 && regionId > 2)
            base += 0x10000000;
        return base;
    }
    static const uint32_t kChips[] = {0x28000000, 0x2A000000, 0x2C000000, 0x2E000000};
    if (k >= 1 && k <= 4)
        return kChips[k - 1];
    if (k == 0 && regionId > 2)
        return 0x20000000;
    return 0x10000000;
}

// Looks only at entries with id 0 to 2. An image lies at its region base plus the entry's word at
// 8; the word at 4 bounds the chain walk. Every entry is examined, so when several qualify, the
// last one's version is kept.
uint32_t tolvanRegisterBasedGetActiveFirmwareVersion(DeviceContext* device, uint32_t* version) {
    FunctionTrace trace(Module::Expander, "tolvanRegisterBasedGetActiveFirmwareVersion");
    if (device == nullptr || version == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    FlashTable table;
    uint32_t status = readFlashTable(device, tolvanFlashBase(device), &table);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    bool found = false;
    for (unsigned i = 0; i < table.count; ++i) {
        const uint8_t* e = table.entries.data() + 12 * i;
        uint8_t id = e[0];
        if (id > 2)
            continue;
        uint32_t regionSize = bytes::le32(e + 4);
        uint32_t address = tolvanRegionBase(e[1], id) + bytes::le32(e + 8);
        uint8_t h[kImageHeaderSize];
        if (bsdiMemoryRead32(device, address, h, sizeof h) != TESSEL_STATUS_SUCCESS || !expanderSignatures(h))
            continue;
        // Walk the chained images for a type-4 component; read only its
        // header and the word after it.
        uint64_t offset = bytes::le32(h + 76);
        // Offsets must strictly grow. A chained header whose link word at 76 is 0 repeats the
        // offset and ends the walk.
        uint64_t previous = 0;
        for (unsigned n = 0; n < kMaxChain; ++n) {
            // offset is 64-bit, so address + offset + 88 past 4 GiB is caught instead of wrapping.
            // The all-ones test matters only for the first link.
            if (offset == 0 || offset == 0xFFFFFFFF || offset <= previous ||
                offset + kImageHeaderSize + 4 > regionSize ||
                address + offset + kImageHeaderSize + 4 > 0x100000000ull)
                break;
            uint8_t c[kImageHeaderSize + 4];
            if (bsdiMemoryRead32(device, uint32_t(address + offset), c, sizeof c) != TESSEL_STATUS_SUCCESS)
                break;
            // A matching type-4 component ends this image's walk even when its trailing word is
            // not all ones; that image then yields no version.
            if (chainedMarker(c[3]) && c[5] == 4) {
                if (bytes::le32(c + kImageHeaderSize) == 0xFFFFFFFF) {
                    *version = bytes::le32(h + 36);
                    found = true;
                    TLOG_DEBUG(Expander, "Tolvan firmware Version selected %08x", *version);
                }
                break;
            }
            previous = offset;
            offset += bytes::le32(c + 76);
        }
    }
    return trace.exit(found ? TESSEL_STATUS_SUCCESS : TESSEL_STATUS_FAILED);
}

// Keeps the first entry seen for each id 0 to 2, at table base plus its word at 8. A failed header
// read fails the whole call, and all three headers must be present.
uint32_t vskRegisterBasedGetActiveFirmwareVersion(DeviceContext* device, uint32_t* version) {
    FunctionTrace trace(Module::Expander, "vskRegisterBasedGetActiveFirmwareVersion");
    if (device == nullptr || version == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    FlashTable table;
    uint32_t status = readFlashTable(device, 0x10000000, &table);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    uint8_t headers[3][kImageHeaderSize];
    bool have[3] = {};
    for (unsigned i = 0; i < table.count; ++i) {
        const uint8_t* e = table.entries.data() + 12 * i;
        uint8_t id = e[0];
        uint32_t offset = bytes::le32(e + 8);
        if (id > 2 || have[id] || !bytes::rangeFits(offset, kImageHeaderSize, kFlashWindow))
            continue;
        if (bsdiMemoryRead32(device, table.base + offset, headers[id], kImageHeaderSize) !=
            TESSEL_STATUS_SUCCESS)
            return trace.exit(TESSEL_STATUS_FAILED);
        have[id] = true;
    }
    if (!have[0] || !have[1] || !have[2])
        return trace.exit(TESSEL_STATUS_FAILED);
    const uint8_t* boot = headers[0];
    const uint8_t* c1 = headers[1];
    const uint8_t* c2 = headers[2];
    // c2Gone needs both an erased header and an all-ones word at 56. s1Ones tests only c1's word
    // at 56.
    const bool c1Erased = headerErased(c1);
    const bool s1Ones = bytes::le32(c1 + 56) == 0xFFFFFFFF;
    const bool c2Gone = headerErased(c2) && bytes::le32(c2 + 56) == 0xFFFFFFFF;
    const uint8_t* chosen;
    const char* message; // the words between "Vesko/Pym " and " Version selected"
    // Order decides the result. Erased c1 with gone c2 yields c1 when its word 56 is not all ones,
    // else the bootloader. Erased c1 with present c2 and all-ones word 56 yields c2. Other cases
    // compare the word at 28: equal or c1 not all-ones picks c2, c1 all ones picks c1.
    if (!c1Erased && c2Gone) {
        chosen = c1, message = "Firmware Active";
    } else if (c1Erased && c2Gone && !s1Ones) {
        chosen = c1, message = "Firmware Active";
    } else if (c1Erased && c2Gone) {
        chosen = boot, message = "Bootloader firmware";
    } else if (c1Erased && s1Ones) {
        chosen = c2, message = "Firmware Backup";
    } else if (bytes::le32(c1 + 28) == bytes::le32(c2 + 28)) {
        chosen = c2, message = "Fast Boot Firmware Backup";
    } else if (bytes::le32(c1 + 28) == 0xFFFFFFFF) {
        chosen = c1, message = "Mix Active Firmware";
    } else {
        chosen = c2, message = "Fallback Backup Firmware";
    }
    *version = bytes::le32(chosen + 36);
    TLOG_DEBUG(Expander, "Vesko/Pym %s Version selected %08x", message, *version);
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

// Classifies from the signature register's upper 16 bits. Signature 0x02421234 gives component
// 0x242, 40 phys and revision 0x12. Once the component matches it always returns success, even if
// the SAS or version reads fail.
uint32_t tolvaniRegisterBasedQualifyExpander(DeviceContext* device) {
    FunctionTrace trace(Module::Expander, "tolvaniRegisterBasedQualifyExpander");
    if (device == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    uint32_t signature = 0;
    if (read32(device, kTolvanSignatureReg, &signature) != TESSEL_STATUS_SUCCESS)
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    uint32_t component = signature >> 16;
    uint32_t phys = 0;
    switch (component) {
    case 0x240:
        phys = 48;
        break;
    case 0x242:
        phys = 40;
        break;
    case 0x244:
        phys = 32;
        break;
    case 0x246:
        phys = 24;
        break;
    default:
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    }
    TesselDeviceInfo& info = device->info;
    info.componentId = component;
    info.revisionOrMode = (signature >> 8) & 0xFF;
    setPhyCount(info, phys);
    device->deviceClass = TESSEL_DEVICE_CLASS_EXPANDER;
    info.deviceClass = TESSEL_DEVICE_CLASS_EXPANDER;
    info.stateByte1 = 1;
    uint32_t high = 0, low = 0;
    if (read32(device, kTolvanSasHigh, &high) == TESSEL_STATUS_SUCCESS &&
        read32(device, kTolvanSasLow, &low) == TESSEL_STATUS_SUCCESS)
        setSasAddress(info, high, low);
    uint32_t version = 0;
    if (tolvanRegisterBasedGetActiveFirmwareVersion(device, &version) == TESSEL_STATUS_SUCCESS) {
        info.firmwareVersion = version;
    } else {
        // A version read failure still qualifies the device but records version 0 and sets
        // stateByte2.
        info.firmwareVersion = 0;
        info.stateByte2 = 1;
    }
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

// Fields are written as soon as the component matches, so a later failed read returns not
// qualified with partial expander data left in info.
uint32_t vskiRegisterBasedQualifyExpander(DeviceContext* device) {
    FunctionTrace trace(Module::Expander, "vskiRegisterBasedQualifyExpander");
    if (device == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    uint32_t signature = 0;
    if (read32(device, kVeskoSignatureReg, &signature) != TESSEL_STATUS_SUCCESS)
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    uint32_t component = signature >> 16;
    uint32_t phys = 0;
    switch (component) {
    case 0x230:
    case 0x238:
        phys = 48;
        break;
    case 0x231:
    case 0x239:
        phys = 44;
        break;
    case 0x232:
    case 0x23A:
        phys = 40;
        break;
    case 0x233:
    case 0x23B:
        phys = 36;
        break;
    case 0x235:
    case 0x23C:
        phys = 28;
        break;
    case 0x236:
    case 0x23D:
        phys = 24;
        break;
    default:
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    }
    TesselDeviceInfo& info = device->info;
    info.componentId = component;
    info.revisionOrMode = (signature >> 8) & 0xFF;
    setPhyCount(info, phys);
    device->deviceClass = TESSEL_DEVICE_CLASS_EXPANDER;
    info.deviceClass = TESSEL_DEVICE_CLASS_EXPANDER;
    info.stateByte1 = 1;
    uint32_t high = 0, low = 0;
    if (read32(device, kVeskoSasHigh, &high) != TESSEL_STATUS_SUCCESS ||
        read32(device, kVeskoSasLow, &low) != TESSEL_STATUS_SUCCESS)
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    setSasAddress(info, high, low);
    uint32_t phyReg = 0;
    if (read32(device, kVeskoPhyReg, &phyReg) != TESSEL_STATUS_SUCCESS)
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    // For example, a phyReg of 0x00300000 gives (0x0030) & 0x7F = 48 phys, replacing the table
    // value set above.
    phys = (phyReg >> 16) & 0x7F;
    if (component == 0x23D)
        phys = 27;
    else if (component == 0x23C)
        phys = 31;
    setPhyCount(info, phys);
    uint32_t version = 0;
    // The handle type the caller set chooses between the SCSI command path and the flash-table
    // walk.
    uint32_t status = isScsiHandleType(device->handleType)
                          ? bsdiGetCurrentFirmwareVersion(device, &version)
                          : vskRegisterBasedGetActiveFirmwareVersion(device, &version);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    info.firmwareVersion = version;
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

// Probes the four regions in order; a probe failure on any of them fails at once. The first region
// whose word at 4 is not all ones decides: it must carry the expander signatures. If every region
// is erased, the device is not qualified.
uint32_t edmQualifyExpanderOnScsiGenericInterface(DeviceContext* device) {
    FunctionTrace trace(Module::Expander, "edmQualifyExpanderOnScsiGenericInterface");
    if (device == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    static const uint8_t kIds[] = {kBufferDownload, kBufferBootloader, kBufferActiveImage,
                                   kBufferPendingImage};
    bool maker = false;
    for (uint8_t id : kIds) {
        uint8_t head[kProbeBytes];
        uint32_t got = 0;
        if (probeRegion(device, id, head, &got) != TESSEL_STATUS_SUCCESS) {
            TLOG_DEBUG(Expander, "Region probe of buffer %x failed", id);
            return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
        }
        if (bytes::le32(head + 4) == 0xFFFFFFFF)
            continue;
        if (!expanderSignatures(head))
            return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
        maker = true;
        break;
    }
    if (!maker)
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    // Vesko qualification runs only when Tolvan does not qualify; Tolvan writes no fields on
    // failure.
    if (tolvaniRegisterBasedQualifyExpander(device) != TESSEL_STATUS_SUCCESS &&
        vskiRegisterBasedQualifyExpander(device) != TESSEL_STATUS_SUCCESS)
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    // The handle type is set only after register qualification, so vski sees whatever handle type
    // the caller stored.
    device->handleType = TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC;
    device->info.handleType = TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC;
    copyAdapter(device, true);
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

// The first region whose word at 4 is not all ones decides. A mismatch there ends the search with
// isSwitch false, and a probe failure of any region fails at once.
uint32_t orriniQualifySGSwitch(DeviceContext* device) {
    FunctionTrace trace(Module::Switch, "orriniQualifySGSwitch");
    if (device == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    // The switch firmware signature in the first region that is not erased.
    static const uint8_t kIds[] = {kBufferDownload, kBufferActiveImage, kBufferPendingImage};
    bool isSwitch = false;
    for (uint8_t id : kIds) {
        uint8_t head[kProbeBytes];
        uint32_t got = 0;
        if (probeRegion(device, id, head, &got) != TESSEL_STATUS_SUCCESS)
            return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
        uint32_t w1 = bytes::le32(head + 4), w2 = bytes::le32(head + 8), w3 = bytes::le32(head + 12);
        if (w1 == 0xFFFFFFFF)
            continue;
        isSwitch = w1 == kSwSig1 && w2 == kSwSig2 && (w3 == kSwSig3a || w3 == kSwSig3b);
        break;
    }
    if (!isSwitch)
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    uint32_t status = pcie::orriniRegisterBasedQualifSwitch(device);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    // SAS address from configuration page 0xE000.
    std::vector<uint8_t> page;
    status = bsdiGetConfigPage(device, 0xE000, 0, &page);
    // A page shorter than 12 bytes cannot hold both address words at 4 and 8, so it is treated as
    // a failure.
    if (status == TESSEL_STATUS_SUCCESS && page.size() < 12)
        status = TESSEL_STATUS_FAILED;
    if (status != TESSEL_STATUS_SUCCESS) {
        TLOG_DEBUG(Switch, "orrinSGAssignSASAddress (ConfigPageFailed Status=%x)", status);
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    }
    device->info.sasAddressLow = bytes::le32(page.data() + 4);
    device->info.sasAddressHigh = bytes::le32(page.data() + 8);
    TLOG_DEBUG(Switch, "Orrin SCSI SAS Address=%x:%x", device->info.sasAddressHigh,
               device->info.sasAddressLow);
    // Firmware version: dword 28 of the first readable region header.
    static const uint8_t kVersionIds[] = {kBufferActiveImage, kBufferPendingImage, kBufferDownload,
                                          uint8_t(kBufferRegionBase + 2)};
    bool found = false;
    // sizeof gives the element count because the entries are single bytes. The !found test stops
    // at the first header whose word at 28 is neither 0 nor all ones; unreadable regions are
    // skipped.
    for (unsigned i = 0; i < sizeof kVersionIds && !found; ++i) {
        uint8_t head[256];
        if (bsdiGetRegionHead(device, kVersionIds[i], head, sizeof head) != TESSEL_STATUS_SUCCESS)
            continue;
        uint32_t v = bytes::le32(head + 28);
        if (v == 0 || v == 0xFFFFFFFF)
            continue;
        device->info.firmwareVersion = v;
        TLOG_DEBUG(Switch, "Orrin SCSI Device - Firmware Version=%x, from index=%x, region=%x", v, i,
                   kVersionIds[i]);
        found = true;
    }
    if (!found) {
        device->info.firmwareVersion = 0;
        return trace.exit(TESSEL_STATUS_NOT_QUALIFIED);
    }
    // Adapter fields are copied and the switch mode is queried only once a version is found. The
    // mode call's result is not checked.
    copyAdapter(device, false);
    pcie::orrinGetSwitchMode(device);
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

// Tries the expander path first. If that fails, it clears every info field except handleType,
// resets deviceClass to 0, and tries the switch path. Any switch failure status is reported as not
// qualified.
uint32_t bsdiQualifyNorvaneScsiDevice(DeviceContext* device) {
    FunctionTrace trace(Module::Scsi, "bsdiQualifyNorvaneScsiDevice");
    if (device == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    if (edmQualifyExpanderOnScsiGenericInterface(device) == TESSEL_STATUS_SUCCESS)
        return trace.exit(TESSEL_STATUS_SUCCESS);
    // A failed expander attempt may have left expander fields behind.
    TesselDeviceInfo keep = device->info;
    memset(&device->info, 0, sizeof device->info);
    device->info.handleType = keep.handleType;
    device->deviceClass = 0;
    uint32_t status = orriniQualifySGSwitch(device);
    return trace.exit(status == TESSEL_STATUS_SUCCESS ? TESSEL_STATUS_SUCCESS : TESSEL_STATUS_NOT_QUALIFIED);
}

} // namespace tessel
