// SPDM certificate slots of the lab's in-band switch (see spdm_slots.h).
#include "lab/models/spdm_slots.h"

#include "lab/models/scsi_node.h"

#include <cstring>

namespace lab::spdm {

namespace {

// The state file is kStateSize = 0x1000 + 8 × 0x2000 = 0x11000 bytes. Each entry needs kEChain (16
// + 1024 = 1040) plus kChainMax (4096) = 5136 bytes, which fits in its 0x2000.
constexpr uint64_t kHeaderSize = 0x1000;
constexpr uint64_t kEntrySize = 0x2000;
constexpr uint64_t kStateSize = kHeaderSize + kEntries * kEntrySize;
constexpr uint32_t kMagic = 0x4D445053; // "SPDM"

// Header fields.
constexpr unsigned kHMagic = 0, kHGroups = 4, kHSlots = 5, kHVersion = 6, kHVersion3 = 7, kHAsym = 8,
                   kHHash = 12;
// Entry fields.
constexpr unsigned kEUsed = 0, kEFlags = 1, kEGroup = 2, kESlot = 3, kEChainLength = 4, kECsrLength = 8,
                   kECsr = 16, kEChain = kECsr + kCsrMax;

// These are bits of an entry's kEFlags byte. Import (0x12) sets kHoldsChain and invalidate (0x14)
// clears it. kSealed comes only from the factory table, and it makes both of those sub-commands
// refuse the slot.
constexpr uint8_t kHoldsChain = 0x01, kSealed = 0x02;

// Asymmetric: ECDSA P-256 and P-384; hash: SHA-256 and SHA-384.
constexpr uint32_t kFactoryAsym = (1u << 4) | (1u << 7);
constexpr uint32_t kFactoryHash = (1u << 0) | (1u << 1);

constexpr uint8_t kKeyNotReady = 0x2;
// This is the ASC returned when an import's data length is 0 or larger than kChainMax.
constexpr uint8_t kAscParameterListLength = 0x1A;

// Installed by setMaterialMaker and read only by fill. While it is null, fill leaves every slot
// without a CSR or chain.
MaterialMaker g_maker = nullptr;

// Little-endian helpers for the state file's multi-byte fields; for example, put16(p, 0x1234)
// stores 0x34 and then 0x12.
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct FactorySlot {
    uint8_t group, slot, flags;
};
// fill places these slots in entries 0 to 3 in table order, and the header's slot count (4) is
// taken from this array's size.
constexpr FactorySlot kFactory[] = {{0, 0, kHoldsChain}, {0, 1, 0}, {1, 0, kHoldsChain | kSealed}, {1, 1, 0}};

// Builds the complete factory image. Every factory slot is marked used with its group and slot
// even when no material is made, and entries 4 to 7 stay zero (unused). A slot given no chain
// keeps only its kSealed bit, so (1,0) then stays sealed but reports no chain. Returns false only
// when the maker fails or its material is too large.
bool fill(const DeviceSpec& d, uint8_t* data, bool useMaker, std::string* error) {
    memset(data, 0, kStateSize);
    put32(data + kHMagic, kMagic);
    data[kHGroups] = 2;
    data[kHSlots] = uint8_t(sizeof kFactory / sizeof kFactory[0]);
    data[kHVersion] = 0x21; // 1.2
    data[kHVersion3] = 0x00;
    put32(data + kHAsym, kFactoryAsym);
    put32(data + kHHash, kFactoryHash);
    unsigned i = 0;
    for (const FactorySlot& f : kFactory) {
        uint8_t* e = data + kHeaderSize + kEntrySize * i++;
        e[kEUsed] = 1;
        e[kEGroup] = f.group;
        e[kESlot] = f.slot;
        if (!useMaker || g_maker == nullptr)
            continue;
        SlotMaterial m;
        if (!g_maker(d.name, f.group, f.slot, (f.flags & kHoldsChain) != 0, &m, error))
            return false;
        // The size check runs before anything is written, so the uint16_t casts and the copies
        // below stay within the entry: 1024 and 4096 both fit in 16 bits.
        if (m.csr.size() > kCsrMax || m.chain.size() > kChainMax) {
            *error = "SPDM material of slot " + std::to_string(f.group) + "/" + std::to_string(f.slot) +
                     " does not fit its buffers";
            return false;
        }
        put16(e + kECsrLength, uint16_t(m.csr.size()));
        if (!m.csr.empty())
            memcpy(e + kECsr, m.csr.data(), m.csr.size());
        if (!m.chain.empty()) {
            e[kEFlags] = f.flags;
            put16(e + kEChainLength, uint16_t(m.chain.size()));
            memcpy(e + kEChain, m.chain.data(), m.chain.size());
        } else {
            e[kEFlags] = f.flags & kSealed;
        }
    }
    return true;
}

// Scans the 8 entries linearly and returns the first used one with this group and slot. Unused
// entries never match, so a pair the factory never made gives nullptr.
uint8_t* entryOf(DeviceMemory& state, uint8_t group, uint8_t slot) {
    for (unsigned i = 0; i < kEntries; ++i) {
        uint8_t* e = state.data() + kHeaderSize + kEntrySize * i;
        if (e[kEUsed] != 0 && e[kEGroup] == group && e[kESlot] == slot)
            return e;
    }
    return nullptr;
}

// The 80-byte information record as the firmware answers it, with the faults.
void infoRecord(const DeviceSpec& d, DeviceMemory& state, uint8_t* out) {
    // Record layout: byte 0 holds the group count, byte 1 the slot count, bytes 4 and 5 the
    // version, bytes 8 to 15 the two algorithm words, and from byte 16 one 8-byte record per used
    // entry (flags at +0, group at +4, slot at +5, chain length at +6). With at most 8 records
    // this fills exactly 16 + 64 = 80 bytes.
    const uint8_t* h = state.data();
    memset(out, 0, 80);
    out[0] = h[kHGroups];
    out[1] = h[kHSlots];
    out[4] = h[kHVersion];
    out[5] = h[kHVersion3];
    uint32_t asym = get32(h + kHAsym), hash = get32(h + kHHash);
    unsigned n = 0;
    for (unsigned i = 0; i < kEntries && n < 8; ++i) {
        const uint8_t* e = h + kHeaderSize + kEntrySize * i;
        if (e[kEUsed] == 0)
            continue;
        uint8_t* r = out + 16 + 8 * n++;
        r[0] = e[kEFlags];
        r[4] = e[kEGroup];
        r[5] = e[kESlot];
        put16(r + 6, get16(e + kEChainLength));
    }
    // The faults overwrite the record after it is built. spdm-hostile-info comes after the other
    // count edits, so it overrides them. The chain-length fault edits the first record, which is
    // slot (0,0) only while that slot sits in entry 0. The algorithm words are stored last so that
    // both algorithm faults' changes land.
    if (d.hasFault("spdm-slot-count-12"))
        out[1] = 12;
    if (d.hasFault("spdm-chain-length-5000"))
        put16(out + 16 + 6, 5000);
    if (d.hasFault("spdm-algorithm-bits")) {
        asym |= (1u << 10) | (1u << 12);
        hash |= (1u << 10) | (1u << 12);
    }
    if (d.hasFault("spdm-no-groups"))
        out[0] = 0;
    if (d.hasFault("spdm-hostile-info")) {
        out[0] = 255, out[1] = 255;
        asym = hash = 0xFFFFFFFF;
        for (unsigned i = 0; i < 8; ++i)
            put16(out + 16 + 8 * i + 6, 0xFFFF);
    }
    put32(out + 8, asym);
    put32(out + 12, hash);
}

} // namespace

void setMaterialMaker(MaterialMaker maker) {
    g_maker = maker;
}

std::string path(const std::string& dir) {
    return dir + "/spdm.bin";
}

uint64_t stateSize() {
    return kStateSize;
}

// The image is built in memory first, so a maker failure returns false before DeviceMemory::reset
// is called.
bool resetState(const DeviceSpec& d, const std::string& dir, std::string* error) {
    std::vector<uint8_t> contents(kStateSize);
    if (!fill(d, contents.data(), true, error))
        return false;
    return DeviceMemory::reset(
        path(dir), kStateSize, 0,
        [&contents](uint8_t* data, uint64_t) { memcpy(data, contents.data(), contents.size()); }, error);
}

// The initializer captures its own copy of the spec. It ignores fill's error because without a
// maker fill cannot return false.
std::unique_ptr<DeviceMemory> openState(const DeviceSpec& d, const std::string& dir, std::string* error) {
    // A missing file gets the slots without key material (no maker here).
    DeviceSpec spec = d;
    return DeviceMemory::open(
        path(dir), kStateSize, 0,
        [spec](uint8_t* data, uint64_t) {
            std::string ignored;
            fill(spec, data, false, &ignored);
        },
        error);
}

bool isSpdmCommand(const uint8_t* cdb) {
    // Requires buffer 0xE9 in byte 2, a value of 1 in the low five bits of byte 1, and a
    // sub-command of 0x10 to 0x14 in byte 5.
    return cdb[2] == 0xE9 && (cdb[1] & 0x1F) == 1 && cdb[5] >= 0x10 && cdb[5] <= 0x14;
}

ScsiResult command(const DeviceSpec& d, DeviceMemory& state, const uint8_t* cdb, bool write, uint8_t* data,
                   uint32_t length) {
    const uint8_t slot = cdb[3], group = cdb[4], sub = cdb[5];
    // Bytes 6 to 8 hold a big-endian 24-bit length that must equal the host's data length; for
    // example, 00 00 50 gives 80, the only length sub-command 0x10 accepts.
    const uint32_t cdbLength = uint32_t(cdb[6]) << 16 | uint32_t(cdb[7]) << 8 | cdb[8];
    if (cdbLength != length)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    if (sub == 0x10) {
        if (write || length != 80)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        if (d.hasFault("spdm-info-fail"))
            return checkCondition(0x4, 0x44); // HARDWARE ERROR, INTERNAL TARGET FAILURE
        infoRecord(d, state, data);
        return goodResult(80);
    }
    // Every sub-command other than 0x10 needs an existing entry for the addressed group and slot.
    uint8_t* e = entryOf(state, group, slot);
    if (e == nullptr)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    switch (sub) {
    case 0x11: { // the slot's CSR, zero-padded to 1024 bytes
        if (write || length != kCsrMax)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        uint16_t n = get16(e + kECsrLength);
        // n > kCsrMax rejects an out-of-range stored length, so the copy never reads past the CSR
        // field.
        if (n == 0 || n > kCsrMax)
            return checkCondition(kKeyNotReady, 0x04); // no key material: not ready
        memset(data, 0, length);
        memcpy(data, e + kECsr, n);
        return goodResult(length);
    }
    case 0x12: { // import a chain: the length is the 16 bits of bytes 7-8
        // A zero byte 6 caps the length at 16 bits. For example, 00 10 00 (4096) is accepted,
        // while 00 10 01 (4097) is refused with ASC 0x1A.
        if (!write || cdb[6] != 0)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        if (length == 0 || length > kChainMax)
            return checkCondition(scsi::kKeyIllegalRequest, kAscParameterListLength);
        if (e[kEFlags] & kSealed)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        // The whole buffer is cleared first because sub-command 0x13 returns all kChainMax bytes;
        // without this, a shorter chain would leave the tail of the previous one behind.
        memset(e + kEChain, 0, kChainMax);
        memcpy(e + kEChain, data, length);
        put16(e + kEChainLength, uint16_t(length));
        e[kEFlags] |= kHoldsChain;
        return goodResult(length);
    }
    case 0x13: { // the chain buffer
        if (write || length != kChainMax)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        // The full buffer is returned whatever the stored length; the chain length is reported
        // only in the information record.
        memcpy(data, e + kEChain, kChainMax);
        return goodResult(length);
    }
    case 0x14: { // invalidate: the value 1
        // The 4-byte value is read little-endian, so only the bytes 01 00 00 00 invalidate a slot.
        if (!write || length != 4 || get32(data) != 1 || (e[kEFlags] & kSealed))
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        memset(e + kEChain, 0, kChainMax);
        put16(e + kEChainLength, 0);
        e[kEFlags] &= uint8_t(~kHoldsChain);
        return goodResult(4);
    }
    default:
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    }
}

// These names match the hasFault checks in infoRecord and command.
std::vector<FaultInfo> faults() {
    return {
        {"spdm-slot-count-12", 0, 0, "the SPDM information record says 12 slot entries"},
        {"spdm-chain-length-5000", 0, 0, "slot group 0 slot 0 reports a certificate chain of 5000 bytes"},
        {"spdm-algorithm-bits", 0, 0, "bits 10 and 12 are set in both SPDM algorithm words"},
        {"spdm-info-fail", 0, 0, "the SPDM information request ends in CHECK CONDITION"},
        {"spdm-no-groups", 0, 0, "the SPDM information record says 0 slot groups"},
        {"spdm-hostile-info", 0, 0,
         "the SPDM information record says 255 groups and slots, chains of 65535 bytes and every algorithm "
         "bit"},
    };
}

} // namespace lab::spdm
