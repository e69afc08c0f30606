// The lab expander's page records, enclosure services pages and reset state.
#include "lab/models/expander_cfg.h"

#include "lab/models/scsi_node.h"

#include <cstring>

namespace lab::excfg {

namespace {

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
std::vector<uint8_t> text(const char* s, size_t width) {
    std::vector<uint8_t> b(width, ' ');
    memcpy(b.data(), s, strlen(s) < width ? strlen(s) : width);
    return b;
}
void append(std::vector<uint8_t>& b, const std::vector<uint8_t>& more) {
    b.insert(b.end(), more.begin(), more.end());
}

} // namespace

std::vector<uint8_t> buildPageRegion(const std::vector<PageRecord>& records, uint32_t regionSize,
                                     uint8_t type) {
    constexpr uint32_t kHeader = 8;
    std::vector<uint8_t> r(regionSize, 0xFF);
    if (regionSize < kHeader + 1)
        return r;
    memset(r.data(), 0, kHeader);
    r[0] = 0x01; // valid
    r[1] = 0x02; // version
    r[2] = type;
    r[3] = uint8_t(kHeader);
    uint32_t at = kHeader;
    for (const PageRecord& rec : records) {
        const uint32_t length = uint32_t(rec.body.size()) + 4;
        if (uint64_t(at) + length + 4 + 1 > regionSize)
            break;
        r[at] = rec.current ? 0xF9 : 0xF8;
        r[at + 2] = 0;
        r[at + 3] = 0;
        put16(r, at + 4, uint16_t(length));
        put16(r, at + 6, rec.page);
        if (!rec.body.empty())
            memcpy(r.data() + at + 8, rec.body.data(), rec.body.size());
        uint8_t sum = 0;
        for (uint32_t k = 4; k < length + 4; ++k)
            sum = uint8_t(sum + r[at + k]);
        r[at + 1] = sum;
        at += length + 4;
    }
    r[at] = 0xFF; // end of the list
    put16(r, 6, uint16_t(at + 1 < 0xFFFF ? at + 1 : 0xFFFE));
    return r;
}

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
        b.insert(b.end(), platform, platform + sizeof platform); // with its zero byte
        p.push_back({0xFF0F, b});
    }
    {
        // TCP/IP: page bytes 4..7 the static address; byte 28 nonzero: DHCP.
        std::vector<uint8_t> b(28, 0);
        b[0] = 10, b[1] = 0, b[2] = 0, b[3] = 42;
        p.push_back({0xFF27, b});
    }
    p.push_back({0xFF15, edfbBody});                  // end-device frame buffering settings
    p.push_back({0xAA01, {1, 2, 3, 4, 5, 6}, false}); // a record that is no longer current
    p.push_back({0xAA01, {1, 2, 3, 4, 5, 7}});
    p.push_back({0x4A42, {0xDE, 0xAD, 0xBE, 0xEF}}); // a page missing from the name table
    return p;
}

std::vector<PageRecord> configurationPages() {
    std::vector<PageRecord> p;
    p.push_back({0xFF03, {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}});
    p.push_back({0xFF0A, {0x02, 0x00}}); // a 6-byte page
    return p;
}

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
        if ((rec[0] & 1) != 0 && get16(rec + 6) == page) {
            out->assign(rec + 4, rec + 4 + length);
            return true;
        }
        at += 4 + length;
    }
    return false;
}

uint64_t sasFromRegion(const uint8_t* region, uint64_t size) {
    std::vector<uint8_t> p;
    if (!findPage(region, size, 0xFE00, &p) || p.size() < 12)
        return 0;
    return uint64_t(get32(p.data() + 4)) << 32 | get32(p.data() + 8);
}

ScsiResult receiveDiagnostic(const uint8_t* cdb, unsigned cdbLength, uint8_t* data, uint32_t length,
                             int temperature, bool faulty, bool twoEnclosures) {
    if (cdbLength < 6 || (cdb[1] & 1) == 0)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    const uint8_t pageCode = cdb[2];
    const uint32_t allocation = uint32_t(cdb[3]) << 8 | cdb[4];
    if (allocation != length)
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    // Element types of the enclosure: {type, possible elements}; the
    // temperature sensors come after other types.
    struct Type {
        uint8_t type, count;
    };
    const Type primary[] = {{0x02, 2}, {0x03, 3}, {0x04, 2}, {0x0E, 1}};
    const Type secondary[] = {{0x03, 1}, {0x04, 1}};
    std::vector<Type> types(std::begin(primary), std::end(primary));
    std::vector<uint8_t> page;
    if (pageCode == 1) {
        page.assign(8, 0);
        page[0] = 1;
        page[1] = twoEnclosures ? 1 : 0;
        auto descriptor = [&](uint8_t id, uint8_t headers, const char* vendor) {
            std::vector<uint8_t> d(4 + 36, 0);
            d[1] = id;
            d[2] = headers;
            d[3] = 36;
            memcpy(d.data() + 8, vendor, strlen(vendor) < 8 ? strlen(vendor) : 8);
            append(page, d);
        };
        descriptor(0, uint8_t(std::size(primary)), "VELDLAB");
        if (twoEnclosures)
            descriptor(1, uint8_t(std::size(secondary)), "VELDSUB");
        if (twoEnclosures)
            types.insert(types.end(), std::begin(secondary), std::end(secondary));
        // Headers of every enclosure follow the last enclosure descriptor.
        for (const Type& t : types) {
            uint8_t h[4] = {t.type, t.count, 0, 0};
            page.insert(page.end(), h, h + 4);
        }
    } else if (pageCode == 2) {
        if (twoEnclosures)
            types.insert(types.end(), std::begin(secondary), std::end(secondary));
        page.assign(8, 0);
        page[0] = 2;
        page[1] = faulty ? 0x01 : 0x00;
        for (const Type& t : types) {
            uint8_t overall[4] = {0, 0, 0, 0};
            page.insert(page.end(), overall, overall + 4);
            for (unsigned i = 0; i < t.count; ++i) {
                uint8_t e[4] = {0x01, 0, 0, 0};
                // A type's first sensor reads "not available" (0) when the
                // type has more than one; the others carry the temperature.
                if (t.type == 0x04 && !(i == 0 && t.count > 1))
                    e[2] =
                        uint8_t(temperature + 20 < 0 ? 0 : (temperature + 20 > 255 ? 255 : temperature + 20));
                page.insert(page.end(), e, e + 4);
            }
        }
    } else {
        return checkCondition(scsi::kKeyIllegalRequest, scsi::kAscInvalidField);
    }
    const uint32_t pageLength = uint32_t(page.size() - 4);
    page[2] = uint8_t(pageLength >> 8);
    page[3] = uint8_t(pageLength);
    memset(data, 0, length);
    memcpy(data, page.data(), page.size() < length ? page.size() : length);
    return goodResult(length);
}

bool ResetState::reset(const std::string& stateDir, std::string* error) {
    return DeviceMemory::reset(path(stateDir), kSize, 0, nullptr, error);
}

std::unique_ptr<ResetState> ResetState::open(const std::string& stateDir, std::string* error) {
    auto m = DeviceMemory::open(path(stateDir), kSize, 0, nullptr, error);
    if (!m)
        return nullptr;
    return std::unique_ptr<ResetState>(new ResetState(std::move(m)));
}

} // namespace lab::excfg
