// The SCSI face shared by the lab's SCSI targets.
#include "lab/models/scsi_node.h"

#include <cstdio>
#include <cstring>

namespace lab {

namespace {

using json = nlohmann::ordered_json;

// One transport fault. For "status", argument 0 is the status byte and the hit count moves to
// argument 1.
struct TransportFault {
    const char* name;
    unsigned defaultCount; // 0 = every command
    unsigned countArg;     // index of the count argument
    unsigned maxArgs;
    const char* help;
};

// Table order only sets the slot numbers; which fault wins on a command is decided by the else-if
// order in ScsiNode::command.
const TransportFault kFaults[] = {
    {"busy", 0, 0, 1, "BUSY without sense; arg: commands hit (default every command)"},
    {"busy-ua", 1, 0, 1, "BUSY with UNIT ATTENTION/0x29 sense; arg: commands hit (default 1)"},
    {"check-ua", 1, 0, 1, "CHECK CONDITION UNIT ATTENTION/0x29; arg: commands hit (default 1)"},
    {"illegal-write", 1, 0, 1,
     "ILLEGAL REQUEST 0x2C/0x00 on data-out commands; arg: commands hit (default 1)"},
    {"status", 0, 1, 2,
     "answer with status byte S and no sense; args: S, commands hit (default every command)"},
    {"short-sense", 1, 0, 1, "CHECK CONDITION with only 8 sense bytes; arg: commands hit (default 1)"},
    {"host-timeout", 0, 0, 1,
     "the host adapter reports a timeout; arg: commands hit (default every command)"},
    {"short-transfer", 0, 0, 1,
     "data-in commands move 4 bytes less; arg: commands hit (default every command)"},
};
constexpr unsigned kFaultCount = sizeof kFaults / sizeof kFaults[0];

// The index returned is the fault's slot in seen_, the per-fault hit counter kept by hits().
const TransportFault* findFault(const std::string& name, unsigned* index) {
    for (unsigned i = 0; i < kFaultCount; ++i)
        if (name == kFaults[i].name) {
            *index = i;
            return &kFaults[i];
        }
    return nullptr;
}

// Writes no factory content into the counter file.
void counterFactory(uint8_t*, uint64_t) {}

std::string counterPath(const std::string& stateDir) {
    return stateDir + "/" + scsi::kCountersFile;
}

// One 64-bit word per node counter, indexed by the scsi::k* counter numbers.
constexpr uint64_t kCounterBytes = 8 * scsi::kNodeCounters;

} // namespace

// Lists vanish and vanish-after, then the table entries. status and vanish-after carry 1 where the
// rest carry 0; both read their first argument as a required value (the status byte, N).
std::vector<FaultInfo> scsiTransportFaults() {
    std::vector<FaultInfo> out;
    out.push_back({"vanish", 0, 0, "the SCSI generic node is gone"});
    out.push_back({"vanish-after", 1, 1, "the node is gone after N commands of a process; arg: N"});
    for (const TransportFault& f : kFaults)
        out.push_back({f.name, f.name == std::string("status") ? 1u : 0u, f.maxArgs, f.help});
    return out;
}

// Checks only the transport faults and vanish-after; other fault names belong to the device model
// and are skipped. Every argument must be a number, with the status byte limited to 0xFF and
// everything else to 32 bits.
bool validateScsiFaults(const DeviceSpec& spec, std::string* error) {
    for (size_t i = 0; i < spec.faults.size(); ++i) {
        const FaultSpec& f = spec.faults[i];
        unsigned index = 0;
        if (findFault(f.name, &index) == nullptr && f.name != "vanish-after")
            continue;
        for (size_t a = 0; a < f.args.size(); ++a) {
            uint64_t v = 0;
            uint64_t max = (f.name == "status" && a == 0) ? 0xFF : 0xFFFFFFFF;
            if (!readNumber(json(f.args[a]), max, &v)) {
                *error = "field 'faults[" + std::to_string(i) + "].args': fault '" + f.name +
                         "' takes numbers (got '" + f.args[a] + "')";
                return false;
            }
        }
    }
    return true;
}

bool resetScsiCounters(const std::string& stateDir, std::string* error) {
    return DeviceMemory::reset(counterPath(stateDir), kCounterBytes, 0, counterFactory, error);
}

bool readScsiCounters(const std::string& stateDir, uint64_t out[scsi::kNodeCounters], std::string* error) {
    auto m = DeviceMemory::open(counterPath(stateDir), kCounterBytes, 0, counterFactory, error);
    if (!m)
        return false;
    for (unsigned i = 0; i < scsi::kNodeCounters; ++i)
        out[i] = m->word64(8 * i).load();
    return true;
}

// Fixed-format sense of 18 bytes. Response code 0x70, and an additional length of 10 covers bytes
// 8..17.
ScsiResult checkCondition(uint8_t key, uint8_t asc, uint8_t ascq) {
    ScsiResult r;
    r.status = scsi::kCheckCondition;
    r.sense.assign(18, 0);
    r.sense[0] = 0x70;
    r.sense[2] = key;
    r.sense[7] = 10; // additional sense length
    r.sense[12] = asc;
    r.sense[13] = ascq;
    return r;
}

ScsiResult goodResult(uint32_t transferred) {
    ScsiResult r;
    r.transferred = transferred;
    return r;
}

std::unique_ptr<DeviceMemory> ScsiNode::openCounters(const std::string& stateDir, std::string* error) {
    return DeviceMemory::open(counterPath(stateDir), kCounterBytes, 0, counterFactory, error);
}

ScsiNode::ScsiNode(const DeviceSpec& spec, int peripheralType, std::unique_ptr<DeviceMemory> counters)
    : spec_(spec), peripheralType_(peripheralType), counters_(std::move(counters)) {}

// vanish-after counts commands of this object, so of this process. With N = 3 the node answers
// three commands and is gone from the fourth check on. An unreadable N stays 0 and hides the node
// at once.
bool ScsiNode::present() const {
    if (spec_.hasFault("vanish"))
        return false;
    if (const FaultSpec* f = spec_.fault("vanish-after"); f != nullptr && !f->args.empty()) {
        uint64_t n = 0;
        readNumber(json(f->args[0]), 0xFFFFFFFF, &n);
        return processCommands_ < n;
    }
    return true;
}

// The sg number doubles as the target id; host, channel and LUN are fixed at zero.
tessel::platform::ScsiId ScsiNode::scsiId() const {
    tessel::platform::ScsiId id;
    unsigned sg = sgNumber();
    id.hostNumber = 0;
    id.channel = 0;
    id.scsiId = int(sg);
    id.lun = 0;
    id.peripheralType = peripheralType_;
    return id;
}

// A configured count of n lets the fault fire on the first n calls only; 0 fires on every call.
// Each call that returns true uses up one hit, so the order of the calls in command() matters.
bool ScsiNode::hits(const char* fault) {
    const FaultSpec* f = spec_.fault(fault);
    unsigned slot = 0;
    const TransportFault* info = findFault(fault, &slot);
    if (f == nullptr || info == nullptr)
        return false;
    uint64_t n = info->defaultCount;
    if (f->args.size() > info->countArg)
        readNumber(json(f->args[info->countArg]), 0xFFFFFFFF, &n);
    if (n != 0 && seen_[slot] >= n)
        return false;
    ++seen_[slot];
    return true;
}

std::vector<std::string> ScsiNode::describeCounters() const {
    char line[160];
    snprintf(line, sizeof line, "sg%u: %llu command(s), %llu byte(s) in, %llu byte(s) out, %llu not GOOD",
             sgNumber(), static_cast<unsigned long long>(counters_->word64(8 * scsi::kCommands).load()),
             static_cast<unsigned long long>(counters_->word64(8 * scsi::kBytesIn).load()),
             static_cast<unsigned long long>(counters_->word64(8 * scsi::kBytesOut).load()),
             static_cast<unsigned long long>(counters_->word64(8 * scsi::kNotGood).load()));
    return {line};
}

uint64_t ScsiNode::naaIdentifier() const {
    // NAA 5 with the lab's company identifier and the node number.
    return 0x50605B0F00000000ull | sgNumber();
}

namespace {

// Copies a page to the host: at most the allocation length and the buffer.
ScsiResult dataIn(const std::vector<uint8_t>& page, uint32_t allocation, uint8_t* data, uint32_t dataLength) {
    // Takes the smallest of the page size, the allocation length and the buffer. A 36-byte page
    // with allocation 255 and a 96-byte buffer moves 36 bytes.
    uint32_t n = uint32_t(page.size());
    if (allocation < n)
        n = allocation;
    if (dataLength < n)
        n = dataLength;
    if (n != 0 && data != nullptr)
        memcpy(data, page.data(), n);
    return goodResult(n);
}

void putBe16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

} // namespace

// Only the EVPD bit of byte 1 may be set. Without EVPD the standard 36-byte data is returned; with
// it, VPD pages 0x00, 0x80 and 0x83.
ScsiResult ScsiNode::inquiry(const uint8_t* cdb, unsigned cdbLength, uint8_t* data,
                             uint32_t dataLength) const {
    const bool evpd = (cdb[1] & 0x01) != 0;
    const uint8_t pageCode = cdb[2];
    const uint32_t allocation = uint32_t(cdb[3]) << 8 | cdb[4];
    // Reserved and obsolete bits (CMDDT among them) and a page code without
    // EVPD are invalid fields of the CDB.
    if (cdbLength < 6 || (cdb[1] & 0xFE) != 0 || (!evpd && pageCode != 0))
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    const uint8_t type = uint8_t(peripheralType_);
    std::vector<uint8_t> page;
    if (!evpd) {
        page.assign(36, 0);
        page[0] = type;
        page[2] = 0x06; // SPC-4
        page[3] = 0x02; // response data format 2
        // 31 = 36 - 5, the bytes after the length field.
        page[4] = 31;   // additional length
        memcpy(page.data() + 8, "VELDLAB ", 8);
        memcpy(page.data() + 16, peripheralType_ == 13 ? "SES TARGET      " : "DISK            ", 16);
        memcpy(page.data() + 32, "0001", 4);
    } else if (pageCode == 0x00) { // supported vital product data pages
        // Page length 3, followed by the three supported page codes.
        page = {type, 0x00, 0x00, 3, 0x00, 0x80, 0x83};
    } else if (pageCode == 0x80) { // unit serial number: the identifier in hexadecimal
        char serial[17];
        // Sixteen hexadecimal digits, one for each nibble of the 64-bit NAA identifier.
        snprintf(serial, sizeof serial, "%016llX", static_cast<unsigned long long>(naaIdentifier()));
        page = {type, 0x80, 0x00, 16};
        page.insert(page.end(), serial, serial + 16);
    } else if (pageCode == 0x83) { // device identification: one NAA designator of the logical unit
        // 4-byte page header, then a 4-byte designator header and the 8-byte NAA value, so the
        // page length is 12.
        page.assign(4 + 12, 0);
        page[0] = type;
        page[1] = 0x83;
        putBe16(page, 2, 12);
        page[4] = 0x01; // protocol identifier 0, code set binary
        page[5] = 0x03; // PIV 0, associated with the logical unit, designator type NAA
        page[7] = 8;
        const uint64_t naa = naaIdentifier();
        for (int i = 0; i < 8; ++i)
            page[8 + i] = uint8_t(naa >> (56 - 8 * i));
    } else {
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    }
    return dataIn(page, allocation, data, dataLength);
}

// `unitAttention` comes from a check-ua hit in command(). Allocation is byte 4 alone, as the CDB
// is the 6-byte form. Descriptor format gives 8 bytes (72h); fixed format gives 18 bytes (70h).
ScsiResult ScsiNode::requestSense(const uint8_t* cdb, unsigned cdbLength, uint8_t* data, uint32_t dataLength,
                                  bool unitAttention) const {
    if (cdbLength < 6 || (cdb[1] & 0xFE) != 0)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    const bool descriptor = (cdb[1] & 0x01) != 0;
    const uint8_t key = unitAttention ? scsi::kKeyUnitAttention : 0;
    const uint8_t asc = unitAttention ? scsi::kAscPowerOnReset : 0;
    std::vector<uint8_t> sense;
    if (descriptor) {
        sense.assign(8, 0); // response code 72h, no sense data descriptors
        sense[0] = 0x72;
        sense[1] = key;
        sense[2] = asc;
    } else {
        sense = checkCondition(key, asc).sense; // response code 70h, 18 bytes
    }
    return dataIn(sense, cdb[4], data, dataLength);
}

// Answers only for peripheral type 13, the SES target; every other type gets an invalid opcode.
// Only page 0 is handled in either direction.
ScsiResult ScsiNode::diagnostic(const uint8_t* cdb, unsigned cdbLength, bool toDevice, uint8_t* data,
                                uint32_t dataLength) {
    if (peripheralType_ != 13)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidOpcode);
    if (cdbLength < 6)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    const uint32_t length = uint32_t(cdb[3]) << 8 | cdb[4];
    if (cdb[0] == 0x1C) {
        // Page 0 only, with PCV set or as the result of the last SEND DIAGNOSTIC.
        if (toDevice || (cdb[1] & 0xFE) != 0 || cdb[2] != 0)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        // Page 0 with length 1, listing a single supported page: page 0.
        return dataIn({0x00, 0x00, 0x00, 0x01, 0x00}, length, data, dataLength);
    }
    // SEND DIAGNOSTIC: the default self-test, or page 0 with PF set.
    const bool selfTest = (cdb[1] & 0x04) != 0;
    if (selfTest)
        return (cdb[1] & 0xE8) == 0 && length == 0
                   ? goodResult(0)
                   : checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    if (length == 0)
        return goodResult(0);
    // A page sent to the device must be data-out with exactly `length` bytes, have PF (bit 4) set,
    // and hold at least the 4-byte page header.
    if (!toDevice || length != dataLength || (cdb[1] & 0x10) == 0 || length < 4)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    if (data[0] != 0x00)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidParameterField);
    return goodResult(length);
}

// Both counters rise before any fault is checked, so faulted commands also count toward
// vanish-after. In the else-if chain a fault that fires stops the later faults from using up their
// hits.
ScsiResult ScsiNode::command(const uint8_t* cdb, unsigned cdbLength, tessel::platform::SgDirection direction,
                             uint8_t* data, uint32_t dataLength) {
    const bool toDevice = direction == tessel::platform::SgDirection::ToDevice;
    counters_->word64(8 * scsi::kCommands).fetch_add(1);
    ++processCommands_;
    // An empty CDB becomes opcode 0xFF and falls through to execute().
    const uint8_t opcode = cdbLength >= 1 ? cdb[0] : 0xFF;
    // INQUIRY never reports a unit attention; REQUEST SENSE reports it as data.
    const bool inquiryCommand = opcode == 0x12;
    const bool senseCommand = opcode == 0x03;
    const bool attentionFree = inquiryCommand || senseCommand;
    ScsiResult r;
    if (hits("busy")) {
        r.status = scsi::kBusy;
    } else if (!attentionFree && hits("busy-ua")) {
        r = checkCondition(scsi::kKeyUnitAttention, scsi::kAscPowerOnReset);
        r.status = scsi::kBusy;
    } else if (!attentionFree && hits("check-ua")) {
        r = checkCondition(scsi::kKeyUnitAttention, scsi::kAscPowerOnReset);
    } else if (toDevice && hits("illegal-write")) {
        r = checkCondition(scsi::kKeyIllegalRequest, scsi::kAscCommandSequence, 0);
    } else if (hits("status")) {
        uint64_t s = 0;
        // The status byte is argument 0 of the fault; without arguments it is 0.
        readNumber(json(spec_.fault("status")->args.empty() ? "0" : spec_.fault("status")->args[0]), 0xFF,
                   &s);
        r.status = uint8_t(s);
    } else if (!attentionFree && hits("short-sense")) {
        r = checkCondition(scsi::kKeyUnitAttention, scsi::kAscPowerOnReset);
        // The sense still claims 10 additional bytes while only 8 are returned.
        r.sense.resize(8);
    } else if (hits("host-timeout")) {
        // 0x03 is the host status the fault table describes as a host adapter timeout.
        r.hostStatus = 0x03;
    } else if (inquiryCommand) {
        r = toDevice ? checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField)
                     : inquiry(cdb, cdbLength, data, dataLength);
    } else if (senseCommand) {
        r = toDevice ? checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField)
                     : requestSense(cdb, cdbLength, data, dataLength, hits("check-ua"));
    } else if (opcode == 0x00 && cdbLength >= 6) { // TEST UNIT READY
        r = goodResult(0);
    } else {
        r = (opcode == 0x1C || opcode == 0x1D) ? diagnostic(cdb, cdbLength, toDevice, data, dataLength)
                                               : execute(cdb, cdbLength, toDevice, data, dataLength);
        // Short-circuiting means a short-transfer hit is used up only on a GOOD data-in result
        // from execute() or diagnostic() that moved at least 4 bytes.
        if (!toDevice && r.status == scsi::kGood && r.transferred >= 4 && hits("short-transfer"))
            r.transferred -= 4;
    }
    // A host error counts as not GOOD even when the SCSI status is GOOD.
    if (r.status != scsi::kGood || r.hostStatus != 0)
        counters_->word64(8 * scsi::kNotGood).fetch_add(1);
    if (r.status == scsi::kGood) {
        // Byte counters never exceed the buffer the host supplied.
        uint32_t moved = r.transferred < dataLength ? r.transferred : dataLength;
        counters_->word64(8 * (toDevice ? scsi::kBytesOut : scsi::kBytesIn)).fetch_add(moved);
    }
    return r;
}

} // namespace lab

namespace lab {

namespace {

// Slot layout: bytes 0-1 hold the page number (little-endian), byte 2 the region, byte 3 the value
// 1 for a used slot, bytes 4-5 the length (little-endian), and the data starts at byte 8. Pages
// beyond kSlots, or longer than kMaxPage, are left out.
MemoryFactory pageFactory(const std::vector<ConfigPageStore::Page>& factory) {
    return [factory](uint8_t* data, uint64_t) {
        memset(data, 0, uint64_t(ConfigPageStore::kSlots) * ConfigPageStore::kSlotSize);
        unsigned slot = 0;
        for (const auto& p : factory) {
            if (slot >= ConfigPageStore::kSlots || p.data.size() > ConfigPageStore::kMaxPage)
                continue;
            uint8_t* s = data + uint64_t(slot++) * ConfigPageStore::kSlotSize;
            s[0] = uint8_t(p.page);
            s[1] = uint8_t(p.page >> 8);
            s[2] = p.region;
            s[3] = 1;
            s[4] = uint8_t(p.data.size());
            s[5] = uint8_t(p.data.size() >> 8);
            memcpy(s + 8, p.data.data(), p.data.size());
        }
    };
}

std::string pagePath(const std::string& stateDir) {
    return stateDir + "/config-pages.bin";
}

// Region 0 or 4 in a request matches a slot of any region.
bool regionMatches(uint8_t wanted, uint8_t held) {
    return wanted == 0 || wanted == 4 || wanted == held;
}

} // namespace

bool ConfigPageStore::reset(const std::string& stateDir, const std::vector<Page>& factory,
                            std::string* error) {
    return DeviceMemory::reset(pagePath(stateDir), uint64_t(kSlots) * kSlotSize, 0, pageFactory(factory),
                               error);
}

std::unique_ptr<ConfigPageStore> ConfigPageStore::open(const std::string& stateDir,
                                                       const std::vector<Page>& factory, std::string* error) {
    auto m =
        DeviceMemory::open(pagePath(stateDir), uint64_t(kSlots) * kSlotSize, 0, pageFactory(factory), error);
    if (!m)
        return nullptr;
    return std::unique_ptr<ConfigPageStore>(new ConfigPageStore(std::move(m)));
}

// Returns the first used slot with that page and a matching region; a stored length above kMaxPage
// is clamped.
bool ConfigPageStore::read(uint16_t page, uint8_t region, std::vector<uint8_t>* out) const {
    for (unsigned i = 0; i < kSlots; ++i) {
        const uint8_t* s = mem_->data() + uint64_t(i) * kSlotSize;
        if (s[3] != 1 || (s[0] | s[1] << 8) != page || !regionMatches(region, s[2]))
            continue;
        uint32_t length = uint32_t(s[4] | s[5] << 8);
        if (length > kMaxPage)
            length = kMaxPage;
        out->assign(s + 8, s + 8 + length);
        return true;
    }
    return false;
}

// Overwrites the first matching slot; otherwise it claims the first free slot and stores region 0
// or 4 as region 1. Returns false when the page is too long or every slot is taken.
bool ConfigPageStore::write(uint16_t page, uint8_t region, const uint8_t* data, uint32_t length) {
    if (length > kMaxPage)
        return false;
    uint8_t* target = nullptr;
    for (unsigned i = 0; i < kSlots && target == nullptr; ++i) {
        uint8_t* s = mem_->data() + uint64_t(i) * kSlotSize;
        if (s[3] == 1 && (s[0] | s[1] << 8) == page && regionMatches(region, s[2]))
            target = s;
    }
    for (unsigned i = 0; i < kSlots && target == nullptr; ++i) {
        uint8_t* s = mem_->data() + uint64_t(i) * kSlotSize;
        if (s[3] != 1) {
            target = s;
            target[0] = uint8_t(page);
            target[1] = uint8_t(page >> 8);
            target[2] = region == 0 || region == 4 ? 1 : region;
        }
    }
    if (target == nullptr)
        return false;
    target[4] = uint8_t(length);
    target[5] = uint8_t(length >> 8);
    if (length != 0)
        memcpy(target + 8, data, length);
    // The used flag is set only after the length and data are in place.
    target[3] = 1;
    return true;
}

ScsiResult readBytes(const uint8_t* bytes, uint64_t size, uint32_t offset, uint8_t* data, uint32_t length) {
    // The sum is taken in 64 bits, so it cannot wrap. With size 0x10000, offset 0xFFFF and length
    // 2, the result exceeds the size and is refused.
    if (uint64_t(offset) + length > size)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    if (length != 0)
        memcpy(data, bytes + offset, length);
    return goodResult(length);
}

// Sends the size as 4 big-endian bytes cut to `length`; a 2-byte buffer receives only the two high
// bytes.
ScsiResult descriptorSize(uint32_t size, uint8_t* data, uint32_t length) {
    uint8_t d[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    uint32_t n = length < 4 ? length : 4;
    memcpy(data, d, n);
    return goodResult(n);
}

} // namespace lab
