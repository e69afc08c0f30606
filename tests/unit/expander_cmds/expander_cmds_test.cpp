// Device data the expander commands parse: SES configuration and status
// pages (temperature), the page records of a manufacturing region (SAS
// address rewrite), device text.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "expander/cmd/sasaddr.h"
#include "expander/cmd/show.h"
#include "fwsvc/image/image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// SES page 1 with the given enclosure descriptors ({id, header count}) and type headers.
Bytes configurationPage(const std::vector<std::pair<uint8_t, uint8_t>>& enclosures,
                        const std::vector<std::pair<uint8_t, uint8_t>>& types) {
    Bytes p(8, 0);
    p[0] = 1;
    p[1] = uint8_t(enclosures.size() - 1);
    for (auto [id, headers] : enclosures) {
        Bytes d(12, 0);
        d[1] = id;
        d[2] = headers;
        d[3] = 8;
        p.insert(p.end(), d.begin(), d.end());
    }
    for (auto [type, count] : types)
        p.insert(p.end(), {type, count, 0, 0});
    p[2] = uint8_t((p.size() - 4) >> 8);
    p[3] = uint8_t(p.size() - 4);
    return p;
}

Bytes statusPage(const std::vector<uint8_t>& elementByte2) {
    Bytes p(8, 0);
    p[0] = 2;
    for (uint8_t b : elementByte2)
        p.insert(p.end(), {1, 0, b, 0});
    p[2] = uint8_t((p.size() - 4) >> 8);
    p[3] = uint8_t(p.size() - 4);
    return p;
}

TEST(SesTemperature, FindsTheFirstReadingSensorAfterOtherTypesAndEnclosures) {
    // Types: 2 power supplies, then 2 temperature sensors. Elements by index:
    // 0 overall(PS), 1-2 PS, 3 overall(temp), 4-5 sensors.
    Bytes status = statusPage({0, 0, 0, 0, 0, 55});
    int c = 0;
    ASSERT_TRUE(excmd::sesTemperature(configurationPage({{0, 2}}, {{0x02, 2}, {0x04, 2}}), status, &c));
    EXPECT_EQ(c, 35);
    // Two enclosures: the headers follow the second descriptor, their count is the sum.
    ASSERT_TRUE(
        excmd::sesTemperature(configurationPage({{0, 1}, {1, 1}}, {{0x02, 2}, {0x04, 2}}), status, &c));
    EXPECT_EQ(c, 35);
    // A reading of 20 or less is 0 degrees.
    ASSERT_TRUE(excmd::sesTemperature(configurationPage({{0, 2}}, {{0x02, 2}, {0x04, 2}}),
                                      statusPage({0, 0, 0, 0, 20, 0}), &c));
    EXPECT_EQ(c, 0);
}

TEST(SesTemperature, DeviceCountsAndLengthsNeverReachPastThePage) {
    int c = 0;
    Bytes status = statusPage({0, 0, 0, 0, 0, 55});
    struct Case {
        const char* what;
        Bytes configuration, status;
    } cases[] = {
        {"header count beyond the page", configurationPage({{0, 200}}, {{0x02, 2}}), status},
        {"element count beyond the status page", configurationPage({{0, 1}}, {{0x04, 250}}),
         statusPage({0, 0})},
        {"secondary enclosures that are not there",
         [] {
             Bytes p = configurationPage({{0, 1}}, {{0x04, 1}});
             p[1] = 255;
             return p;
         }(),
         status},
        {"page length beyond the bytes held",
         [] {
             Bytes p = configurationPage({{0, 1}}, {{0x04, 1}});
             p[2] = 0xFF;
             p.resize(14);
             return p;
         }(),
         status},
        {"empty pages", Bytes{}, Bytes{}},
    };
    for (const Case& k : cases)
        EXPECT_FALSE(excmd::sesTemperature(k.configuration, k.status, &c)) << k.what;
}

// A manufacturing region: header (first record at 8), then records.
Bytes region(const std::vector<Bytes>& records, size_t size = 256) {
    Bytes r(size, 0xFF);
    Bytes h = {0x01, 0x02, 0x02, 0x08, 0, 0, uint8_t(size), uint8_t(size >> 8)};
    std::copy(h.begin(), h.end(), r.begin());
    size_t at = 8;
    for (const Bytes& rec : records) {
        std::copy(rec.begin(), rec.end(), r.begin() + long(at));
        at += rec.size();
    }
    return r;
}

Bytes record(uint16_t page, Bytes body, uint8_t flags = 0xF9) {
    const uint16_t length = uint16_t(body.size() + 4);
    Bytes r = {flags, 0, 0, 0, uint8_t(length), uint8_t(length >> 8), uint8_t(page), uint8_t(page >> 8)};
    r.insert(r.end(), body.begin(), body.end());
    uint8_t sum = 0;
    for (size_t k = 4; k < r.size(); ++k)
        sum = uint8_t(sum + r[k]);
    r[1] = sum;
    return r;
}

TEST(SasAddressRewrite, OnlyWholeRecordsOfTheirPageWithRoomForTheAddress) {
    Bytes shortRecord = record(0xFE00, {0xAA, 0xAA, 0xAA, 0xAA});                  // L = 8
    Bytes good = record(0xFE00, {0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}); // L = 16
    Bytes stale = record(0xFE00, {0, 0, 0, 0, 0, 0, 0, 0}, 0xF8);                  // not current
    Bytes other = record(0x1234, {1, 2, 3, 4});
    Bytes r = region({shortRecord, good, stale, other});
    Bytes before = r;
    EXPECT_EQ(excmd::rewriteAddressRecords(r, 0xFE00, 0x500605B0ABCDEF7Full), 1u);
    EXPECT_EQ(eximage::configRegionValidate(r.data(), uint32_t(r.size())), 0);
    const size_t g = 8 + shortRecord.size();
    EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + long(g)), shortRecord);
    EXPECT_EQ(Bytes(r.begin() + long(g) + 8, r.begin() + long(g) + 16),
              (Bytes{0xB0, 0x05, 0x06, 0x50, 0x7F, 0xEF, 0xCD, 0xAB}));
    // The bytes of the record beyond the address stay, and the checksum covers them.
    EXPECT_EQ(Bytes(r.begin() + long(g) + 16, r.begin() + long(g) + 20), (Bytes{0x11, 0x22, 0x33, 0x44}));
    const size_t rest = g + good.size();
    EXPECT_EQ(Bytes(r.begin() + long(rest), r.end()), Bytes(before.begin() + long(rest), before.end()));
}

TEST(SasAddressRewrite, RecordsRunningPastTheRegionEndTheWalk) {
    // A record whose length runs past the end, then (unreachable) a good one.
    Bytes runaway = record(0xFE00, Bytes(8, 0));
    runaway[4] = 0xF0, runaway[5] = 0xFF;
    Bytes r = region({runaway, record(0xFE00, Bytes(8, 0))});
    Bytes before = r;
    EXPECT_EQ(excmd::rewriteAddressRecords(r, 0xFE00, 0x500605B0ABCDEF7Full), 0u);
    EXPECT_EQ(r, before);
    // A record ending exactly at the region end is rewritten; nothing past it is touched.
    Bytes tight = region({record(0xFE00, Bytes(8, 0))}, 8 + 16);
    EXPECT_EQ(excmd::rewriteAddressRecords(tight, 0xFE00, 0x500605B0ABCDEF7Full), 1u);
    EXPECT_EQ(tight.size(), 24u);
    Bytes tiny = {1, 2, 3};
    EXPECT_EQ(excmd::rewriteAddressRecords(tiny, 0xFE00, 1), 0u);
}

TEST(DeviceText, NonPrintableBytesShowAsDots) {
    const uint8_t raw[] = {'A', 0x00, 0x1B, '[', '2', 'J', 0x7F, 0xC3, 'z'};
    EXPECT_EQ(excmd::printableText(raw, sizeof raw), "A..[2J..z");
}

} // namespace
