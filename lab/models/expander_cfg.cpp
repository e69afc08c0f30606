// The lab expander's page records, enclosure services pages and reset state.
#include "lab/models/expander_cfg.h"

#include "lab/models/scsi_node.h"

#include <array>
#include <cstring>

namespace lab::excfg {

namespace {

// Writes v low byte first; put32, get16 and get32 use the same little-endian order, so a value
// stored with put32 reads back unchanged with get32.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Copies s into a field of exactly width bytes, padding with spaces or cutting it off at width,
// and adds no terminating zero.
std::vector<uint8_t> text(const char* s, size_t width) {
    std::vector<uint8_t> b(width, ' ');
    memcpy(b.data(), s, strlen(s) < width ? strlen(s) : width);
    return b;
}
void append(std::vector<uint8_t>& b, const std::vector<uint8_t>& more) {
    b.insert(b.end(), more.begin(), more.end());
}

} // namespace

// Lays the records out as an 8-byte header followed by one record after another, each being a
// 4-byte record header and then the page. The page is the 16-bit length, the 16-bit page code and
// the body. findPage reads this layout back.
std::vector<uint8_t> buildPageRegion(const std::vector<PageRecord>& records, uint32_t regionSize,
                                     uint8_t type) {
    constexpr uint32_t kHeader = 8;
    // Bytes that no record fills keep 0xFF. A region smaller than 9 bytes is returned all 0xFF,
    // with no valid header.
    std::vector<uint8_t> r(regionSize, 0xFF);
    if (regionSize < kHeader + 1)
        return r;
    memset(r.data(), 0, kHeader);
    r[0] = 0x01; // valid
    r[1] = 0x02; // version
    r[2] = type;
    // Byte 3 holds the offset of the first record, and findPage starts from that offset.
    r[3] = uint8_t(kHeader);
    uint32_t at = kHeader;
    for (const PageRecord& rec : records) {
        // The length counts its own two bytes and the page code as well as the body. For example,
        // an 8-byte body gives a length of 12, and the record takes 16 bytes.
        const uint32_t length = uint32_t(rec.body.size()) + 4;
        // The extra byte keeps room for the 0xFF end marker. A record that does not fit ends the
        // list, and no later record is written even if it would fit. The check is done in 64 bits
        // so that a large body cannot wrap it around.
        if (uint64_t(at) + length + 4 + 1 > regionSize)
            break;
        // Bit 0 marks the record as current, and findPage skips records without it.
        r[at] = rec.current ? 0xF9 : 0xF8;
        r[at + 2] = 0;
        r[at + 3] = 0;
        put16(r, at + 4, uint16_t(length));
        put16(r, at + 6, rec.page);
        if (!rec.body.empty())
            memcpy(r.data() + at + 8, rec.body.data(), rec.body.size());
        // The checksum is the 8-bit sum of the page bytes, from the length field to the end of the
        // body, and is stored in record byte 1.
        uint8_t sum = 0;
        for (uint32_t k = 4; k < length + 4; ++k)
            sum = uint8_t(sum + r[at + k]);
        r[at + 1] = sum;
        at += length + 4;
    }
    r[at] = 0xFF; // end of the list
    // Bytes 6 and 7 hold the used size, including the end marker. For two records of 16 and 12
    // bytes this is 8 + 28 + 1 = 37.
    put16(r, 6, uint16_t(at + 1 < 0xFFFF ? at + 1 : 0xFFFE));
    return r;
}

// Builds the record list for buildPageRegion. The SAS address and the logical id are stored as a
// high 32-bit word followed by a low one, which is the layout sasFromRegion and
// logicalIdFromRegion read back.
std::vector<PageRecord> manufacturingPages(uint64_t sas, uint32_t version,
                                           const std::vector<uint8_t>& edfbBody) {
    std::vector<PageRecord> p;
    auto words = [](uint64_t v) {
        std::vector<uint8_t> b(8);
        put32(b, 0, uint32_t(v >> 32));
        put32(b, 4, uint32_t(v));
        return b;
    };
    p.push_back({0xFE00, words(sas)});
    // The logical id is the SAS address with its low byte replaced by 0x3F.
    p.push_back({0xFE01, words((sas & ~0xFFull) | 0x3F)}); // enclosure logical id
    {
        std::vector<uint8_t> b(4, 0);
        append(b, text("VLAB-SN-000172", 16));
        p.push_back({0xFE02, b});
    }
    p.push_back({0xFE05, {0x00, 0x06, 0x05, 0xB0, 0x12, 0x34, 0, 0}}); // MAC address at page bytes 4..9
    {
        std::vector<uint8_t> b;
        append(b, text("VELDLAB", 8));
        append(b, text("SAS EXPANDER", 16));
        append(b, text("0001", 4));
        b.resize(b.size() + 4, 0);
        p.push_back({0xFF01, b}); // 40-byte page
    }
    {
        // Manufacturing image version: page bytes 8..11 associated firmware
        // revision, 12..15 revision, 16 time stamp, 20..39 product name, 40.. platform name.
        std::vector<uint8_t> b(4, 0);
        b.push_back(uint8_t(version >> 24)), b.push_back(uint8_t(version >> 16)),
            b.push_back(uint8_t(version >> 8)), b.push_back(uint8_t(version));
        b.push_back(1), b.push_back(2), b.push_back(3), b.push_back(4);
        // 2026-03-14 09:26: year 26 (bits 7-0), month 3 (11-8), day 14 (16-12),
        // hour 9 (21-17), minute 26 (27-22).
        uint32_t stamp = 26u | 3u << 8 | 14u << 12 | 9u << 17 | 26u << 22;
        b.resize(b.size() + 4);
        put32(b, b.size() - 4, stamp);
        append(b, text("VLAB Expander Board", 20));
        const char platform[] = "  VLAB-PLATFORM-2U";
        // sizeof includes the terminating zero, so 19 bytes are added.
        b.insert(b.end(), platform, platform + sizeof platform); // with its zero byte
        p.push_back({0xFF0F, b});
    }
    {
        // TCP/IP: page bytes 4..7 the static address; byte 28 nonzero: DHCP.
        std::vector<uint8_t> b(28, 0);
        b[0] = 10, b[1] = 0, b[2] = 0, b[3] = 42;
        p.push_back({0xFF27, b});
    }
    // edfbBody is stored as given, with no check on its size.
    p.push_back({0xFF15, edfbBody});                  // end-device frame buffering settings
    // Both 0xAA01 records are written. findPage skips the first because its current bit is clear,
    // and returns the second.
    p.push_back({0xAA01, {1, 2, 3, 4, 5, 6}, false}); // a record that is no longer current
    p.push_back({0xAA01, {1, 2, 3, 4, 5, 7}});
    p.push_back({0x4A42, {0xDE, 0xAD, 0xBE, 0xEF}}); // a page missing from the name table
    return p;
}

// Records for a configuration region, in the same record format as manufacturingPages.
std::vector<PageRecord> configurationPages() {
    std::vector<PageRecord> p;
    p.push_back({0xFF03, {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}});
    p.push_back({0xFF0A, {0x02, 0x00}}); // a 6-byte page
    return p;
}

// Walks the records that start at the offset in header byte 3 and copies the first current record
// with a matching page code into out. It returns false on an invalid header, on the end marker, on
// a length under 4 or running past size, and after 4096 records.
bool findPage(const uint8_t* region, uint64_t size, uint16_t page, std::vector<uint8_t>* out) {
    if (size < 8 || region[0] == 0xFF)
        return false;
    uint64_t at = region[3];
    for (unsigned guard = 0; guard < 4096 && at + 8 <= size; ++guard) {
        const uint8_t* rec = region + at;
        if (rec[0] == 0xFF)
            return false;
        uint32_t length = get16(rec + 4);
        if (length < 4 || at + 4 + length > size)
            return false;
        // Only a record with bit 0 set can match, so a record that is not current is stepped over.
        if ((rec[0] & 1) != 0 && get16(rec + 6) == page) {
            // out receives the page from its length field onward, so the body starts at out byte
            // 4.
            out->assign(rec + 4, rec + 4 + length);
            return true;
        }
        at += 4 + length;
    }
    return false;
}

uint64_t sasFromRegion(const uint8_t* region, uint64_t size) {
    std::vector<uint8_t> p;
    // Twelve bytes are needed: 4 for the length and page code, and 8 for the two words. A missing
    // or short page gives 0.
    if (!findPage(region, size, 0xFE00, &p) || p.size() < 12)
        return 0;
    return uint64_t(get32(p.data() + 4)) << 32 | get32(p.data() + 8);
}

uint64_t logicalIdFromRegion(const uint8_t* region, uint64_t size) {
    std::vector<uint8_t> p;
    if (!findPage(region, size, 0xFE01, &p) || p.size() < 12)
        return 0;
    return uint64_t(get32(p.data() + 4)) << 32 | get32(p.data() + 8);
}

namespace {

// Element types of the enclosure in the order of the configuration page:
// {type, possible elements, subenclosure}; the temperature sensors come
// after other types.
struct ElementType {
    // The count is the number of individual elements. The overall element of each type is not
    // counted here, but it takes a slot of its own in the status and control pages.
    uint8_t type, count, subenclosure;
};

// One enclosure has 4 types with 8 elements. Two enclosures have 6 types with 10 elements, and
// these add one cooling element and one temperature element in subenclosure 1.
std::vector<ElementType> elementTypes(bool twoEnclosures) {
    std::vector<ElementType> types = {{0x02, 2, 0}, {0x03, 3, 0}, {0x04, 2, 0}, {0x0E, 1, 0}};
    if (twoEnclosures)
        types.insert(types.end(), {{0x03, 1, 1}, {0x04, 1, 1}});
    return types;
}

constexpr uint8_t kTypeTemperature = 0x04;
constexpr uint8_t kTypeCooling = 0x03;
constexpr uint8_t kTypePowerSupply = 0x02;
constexpr uint8_t kTypeEnclosure = 0x0E;
// Element status codes.
constexpr uint8_t kStatusOk = 0x01;
constexpr uint8_t kStatusNotAvailable = 0x07;
// Encoded as 300 in units of ten. statusElement places bits 10-8 (value 1) in byte 1 and the low
// byte (value 44) in byte 2.
constexpr unsigned kFanRpmTens = 300; // 3000 rpm

// A type's first sensor reads "not available" when the type has more than one.
bool sensorAvailable(const ElementType& t, unsigned i) {
    // With two enclosures, the first sensor of subenclosure 0 is unavailable because that type has
    // 2 sensors. The single sensor of subenclosure 1 is available.
    return t.type != kTypeTemperature || !(i == 0 && t.count > 1);
}

// Unlike put16 and put32, this helper writes the most significant byte first, which is the order
// the diagnostic pages use.
void putBe(std::vector<uint8_t>& b, size_t at, uint64_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i)
        b[at + i] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

// One enclosure descriptor: process 1 of 1, logical identifier (bytes
// 4-11), vendor (12-19), product (20-35) and revision (36-39).
std::vector<uint8_t> enclosureDescriptor(uint8_t subenclosure, uint8_t headers, uint64_t logicalId,
                                         const char* product) {
    // The 36 bytes that follow byte 3 give the descriptor length of 36.
    std::vector<uint8_t> d(40, 0);
    d[0] = 0x11;
    d[1] = subenclosure;
    d[2] = headers;
    d[3] = uint8_t(d.size() - 4);
    putBe(d, 4, logicalId, 8);
    std::vector<uint8_t> t = text("VELDLAB", 8);
    append(t, text(product, 16));
    append(t, text("0001", 4));
    memcpy(d.data() + 12, t.data(), t.size());
    return d;
}

// The status element of individual element i of type t with its stored state.
std::array<uint8_t, 4> statusElement(const ElementType& t, unsigned i, uint8_t state, int temperature) {
    // The status element starts as OK. The stored state bits then add predicted failure, disabled
    // and ident for every type, and fail and warn bits by type.
    std::array<uint8_t, 4> e = {kStatusOk, 0, 0, 0};
    if (state & kSesPredictedFailure)
        e[0] |= 0x40;
    if (state & kSesDisabled)
        e[0] |= 0x20;
    if (state & kSesIdent)
        e[1] |= 0x80;
    switch (t.type) {
    case kTypePowerSupply:
        if (state & kSesFail)
            e[3] |= 0x40;
        e[3] |= 0x20; // requested on
        break;
    case kTypeCooling:
        e[1] |= uint8_t((kFanRpmTens >> 8) & 0x07);
        e[2] = uint8_t(kFanRpmTens);
        e[3] = 0x20 | 0x03; // requested on, speed code 3
        if (state & kSesFail)
            e[3] |= 0x40;
        break;
    case kTypeTemperature:
        if (state & kSesFail)
            e[1] |= 0x40;
        if (!sensorAvailable(t, i)) {
            e[0] = uint8_t((e[0] & 0xF0) | kStatusNotAvailable); // the temperature field stays 00h
            break;
        }
        // The temperature is reported with an offset of 20 and clamped to the range 1..255. For
        // example, 35 is reported as 55 and -30 is reported as 1.
        e[2] = uint8_t(temperature + 20 < 1 ? 1 : (temperature + 20 > 255 ? 255 : temperature + 20));
        break;
    case kTypeEnclosure:
        if (state & kSesFail)
            e[2] |= 0x02, e[3] |= 0x02; // failure indication, failure requested
        if (state & kSesWarn)
            e[2] |= 0x01, e[3] |= 0x01; // warning indication, warning requested
        break;
    default:
        break;
    }
    return e;
}

// Applies one selected control element to the stored state of its element.
uint8_t applyControl(const ElementType& t, const uint8_t* c, uint8_t state) {
    // Every bit handled here is set or cleared from the control element, so a selected element
    // with all bits clear clears the stored state.
    auto set = [&](uint8_t bit, bool on) { state = on ? uint8_t(state | bit) : uint8_t(state & ~bit); };
    set(kSesPredictedFailure, (c[0] & 0x40) != 0);
    set(kSesDisabled, (c[0] & 0x20) != 0);
    set(kSesIdent, (c[1] & 0x80) != 0); // RQST IDENT of every type here
    switch (t.type) {
    case kTypePowerSupply:
    case kTypeCooling:
        set(kSesFail, (c[3] & 0x40) != 0);
        break;
    case kTypeTemperature:
        set(kSesFail, (c[1] & 0x40) != 0);
        break;
    case kTypeEnclosure:
        set(kSesFail, (c[3] & 0x02) != 0);
        set(kSesWarn, (c[3] & 0x01) != 0);
        break;
    default:
        break;
    }
    return state;
}

// Page 0 lists the supported pages 0, 1 and 2. Page 1 describes the enclosures and the element
// types. Page 2 reports one overall element and the individual elements of every type, in the
// order of elementTypes. The state is read by running element index. Any other code gives just the
// 4-byte header.
std::vector<uint8_t> diagnosticPage(uint8_t pageCode, Enclosure& enc) {
    const std::vector<ElementType> types = elementTypes(enc.twoEnclosures);
    // Page 1 has an 8-byte header. Pages 0 and 2 start with 4 bytes, and page 2 grows to 8 further
    // down.
    std::vector<uint8_t> page(pageCode == 1 ? 8 : 4, 0);
    page[0] = pageCode;
    if (pageCode == 0) {
        page.insert(page.end(), {0x00, 0x01, 0x02});
    } else if (pageCode == 1) {
        page[1] = enc.twoEnclosures ? 1 : 0; // secondary subenclosures; generation code 0
        unsigned primary = 0;
        // Counts the types in subenclosure 0: 4 types, with the remaining 2 in subenclosure 1.
        for (const ElementType& t : types)
            primary += t.subenclosure == 0;
        append(page, enclosureDescriptor(0, uint8_t(primary), enc.logicalId, "SAS EXPANDER"));
        if (enc.twoEnclosures)
            append(page, enclosureDescriptor(1, uint8_t(types.size() - primary), enc.logicalId + 1,
                                             "SUBENCLOSURE"));
        // The type descriptor headers of every enclosure follow the last
        // enclosure descriptor; no type descriptor texts.
        for (const ElementType& t : types)
            page.insert(page.end(), {t.type, t.count, t.subenclosure, 0});
    } else if (pageCode == 2) {
        page[1] = enc.faulty ? 0x01 : 0x00;
        page.resize(8, 0); // generation code 0
        unsigned element = 0;
        const uint8_t* state = enc.state != nullptr ? enc.state->bytes() : nullptr;
        for (const ElementType& t : types) {
            page.insert(page.end(), {0, 0, 0, 0}); // the overall element: unsupported
            for (unsigned i = 0; i < t.count; ++i, ++element) {
                // Without a state file, or past kMaxElements, an element reads as state 0, which
                // means OK with no bits set.
                uint8_t st = state != nullptr && element < EnclosureState::kMaxElements ? state[element] : 0;
                std::array<uint8_t, 4> e = statusElement(t, i, st, enc.temperature);
                page.insert(page.end(), e.begin(), e.end());
            }
        }
    }
    // The page length excludes the 4-byte header. For example, page 2 with one enclosure is 8 + 4
    // × (4 + 8) = 56 bytes, so the length is 52; page 1 is 8 + 40 + 16 = 64 bytes, so the length
    // is 60.
    putBe(page, 2, page.size() - 4, 2);
    return page;
}

} // namespace

ScsiResult receiveDiagnostic(const uint8_t* cdb, unsigned cdbLength, uint8_t* data, uint32_t length,
                             Enclosure& enc) {
    // In byte 1, only the PCV bit may be set.
    if (cdbLength < 6 || (cdb[1] & 0xFE) != 0)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    // PCV 0: the page the last SEND DIAGNOSTIC asked for (page 0 after a self-test).
    uint8_t pageCode = cdb[2];
    // With PCV clear, the page code is taken from the one stored by sendDiagnostic. A stored value
    // above 2 is read as 0.
    if ((cdb[1] & 1) == 0) {
        if (pageCode != 0)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        pageCode = enc.state != nullptr ? enc.state->bytes()[EnclosureState::kLastPage] : 0;
        if (pageCode > 2)
            pageCode = 0;
    }
    // The allocation length must equal the transfer length exactly, and a mismatch is rejected.
    const uint32_t allocation = uint32_t(cdb[3]) << 8 | cdb[4];
    if (allocation != length)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    if (pageCode > 2)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    std::vector<uint8_t> page = diagnosticPage(pageCode, enc);
    // The whole allocation moves, zero-filled after the page.
    memset(data, 0, length);
    // A page longer than the allocation is cut off to fit it.
    memcpy(data, page.data(), page.size() < length ? page.size() : length);
    return goodResult(length);
}

// Accepts a default self-test, or a parameter list holding page 0 or the enclosure control page 2.
// After each accepted call except an empty list, it records the page code that receiveDiagnostic
// with PCV clear will return.
ScsiResult sendDiagnostic(const uint8_t* cdb, unsigned cdbLength, const uint8_t* data, uint32_t length,
                          Enclosure& enc) {
    if (cdbLength < 6)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    const uint8_t selfTestCode = cdb[1] >> 5;
    const bool pf = (cdb[1] & 0x10) != 0;
    const bool selfTest = (cdb[1] & 0x04) != 0;
    const uint32_t listLength = uint32_t(cdb[3]) << 8 | cdb[4];
    // The parameter list length must equal the transfer length, and the bit at 0x08 in byte 1 must
    // be clear.
    if (listLength != length || (cdb[1] & 0x08) != 0)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    uint8_t* state = enc.state != nullptr ? enc.state->bytes() : nullptr;
    if (selfTest) {
        // The default self-test passes at once; it takes no parameter list.
        if (selfTestCode != 0 || listLength != 0)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
        if (state != nullptr)
            state[EnclosureState::kLastPage] = 0;
        return goodResult(0);
    }
    // With the self-test bit clear, only codes 0 to 2 are accepted.
    if (selfTestCode != 0 && selfTestCode != 1 && selfTestCode != 2) // background tests
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    // An empty list succeeds and leaves the stored page code unchanged.
    if (listLength == 0)
        return goodResult(0);
    if (!pf || listLength < 4)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    const uint32_t pageLength = uint32_t(data[2]) << 8 | data[3];
    // The page must fit inside the list, and any bytes after it are ignored.
    if (uint64_t(pageLength) + 4 > listLength)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidParameterField);
    const uint8_t pageCode = data[0];
    if (pageCode == 0x02) {
        // Enclosure control: the expected generation code, then an overall
        // and the individual control elements of every type in the order of
        // the configuration page.
        const std::vector<ElementType> types = elementTypes(enc.twoEnclosures);
        unsigned elements = 0;
        for (const ElementType& t : types)
            elements += 1 + t.count;
        // The generation code in bytes 4..7 must be 0, matching the 0 that page 2 reports. The
        // length may be at most one element per slot, overall elements included: 52 for one
        // enclosure and 68 for two.
        if (pageLength < 4 || (uint32_t(data[4]) | data[5] | data[6] | data[7]) != 0 ||
            pageLength > 4 + 4 * elements)
            return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidParameterField);
        // A short page is accepted, and elements that lie beyond end are skipped and keep their
        // state.
        const uint32_t end = 4 + pageLength; // control elements lie in [8, end)
        uint32_t at = 8;
        unsigned element = 0;
        for (const ElementType& t : types) {
            // Each type's overall element still advances the offset, so that the individual
            // elements line up with the status page.
            at += 4; // the overall control element is not acted on
            for (unsigned i = 0; i < t.count; ++i, ++element, at += 4) {
                // The element index is still advanced for skipped elements, so each element keeps
                // its fixed slot in the state.
                if (at + 4 > end || state == nullptr || element >= EnclosureState::kMaxElements)
                    continue;
                const uint8_t* c = data + at;
                // Only elements with SELECT set change their state.
                if ((c[0] & 0x80) != 0) // SELECT
                    state[element] = applyControl(t, c, state[element]);
            }
        }
    } else if (pageCode != 0x00) {
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidParameterField);
    }
    // This is reached for page 0 or page 2, and page 2 is recorded even if no element was
    // selected.
    if (state != nullptr)
        state[EnclosureState::kLastPage] = pageCode;
    return goodResult(length);
}

// Sets up the state file for the enclosure at kSize bytes in stateDir.
bool EnclosureState::reset(const std::string& stateDir, std::string* error) {
    return DeviceMemory::reset(path(stateDir), kSize, 0, nullptr, error);
}

// Returns null when the memory cannot be opened. Otherwise the returned object owns the mapping.
std::unique_ptr<EnclosureState> EnclosureState::open(const std::string& stateDir, std::string* error) {
    auto m = DeviceMemory::open(path(stateDir), kSize, 0, nullptr, error);
    if (!m)
        return nullptr;
    return std::unique_ptr<EnclosureState>(new EnclosureState(std::move(m)));
}

// Works like EnclosureState::reset, but uses this type's path and kSize.
bool ResetState::reset(const std::string& stateDir, std::string* error) {
    return DeviceMemory::reset(path(stateDir), kSize, 0, nullptr, error);
}

// Returns null when the memory cannot be opened. Otherwise the returned object owns the mapping.
std::unique_ptr<ResetState> ResetState::open(const std::string& stateDir, std::string* error) {
    auto m = DeviceMemory::open(path(stateDir), kSize, 0, nullptr, error);
    if (!m)
        return nullptr;
    return std::unique_ptr<ResetState>(new ResetState(std::move(m)));
}

} // namespace lab::excfg
