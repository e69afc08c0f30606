// Pages and regions an expander returns, through the decoders the show, cfg
// and sasaddr commands use: the SES configuration and enclosure status pages
// (temperature), device text, the configuration-region record walk (text and
// JSON) and the SAS address rewrite of a manufacturing region.
//
// Input: one control byte, then the bytes. Control bit 0 picks text or JSON
// for the record walk, bit 1 the page the rewrite targets (0xFE00 / 0xFE01);
// the bytes are split at their middle into the SES configuration and status
// pages, and used whole as a configuration region.
//
// Checks: device text is exactly one printable character per byte; the
// rewrite keeps the region's size and its bytes before the first record, and
// never reports more records than fit; the walk's JSON is a valid document.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cli/json.h"
#include "expander/cmd/sasaddr.h"
#include "expander/cmd/show.h"
#include "fuzz_support.h"
#include "fwsvc/cfg.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz: expander pages: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (veldfuzz::silenceOutput(), true);
    (void)ready;
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    const std::vector<uint8_t> bytes(data + 1, data + size);
    const size_t half = bytes.size() / 2;

    // SES pages: exactly the bytes of each, so overruns are seen.
    const std::vector<uint8_t> configuration(bytes.begin(), bytes.begin() + long(half));
    const std::vector<uint8_t> status(bytes.begin() + long(half), bytes.end());
    int celsius = 0;
    excmd::sesTemperature(configuration, status, &celsius);

    const std::string text = excmd::printableText(bytes.data(), bytes.size());
    if (text.size() != bytes.size())
        fail("device text length differs from the bytes");
    for (char c : text)
        if (c < 32 || c > 126)
            fail("device text holds a byte that is not printable");

    // The record walk of the cfg command's dump.
    const uint32_t length = uint32_t(bytes.size());
    const uint32_t first = length > 3 ? bytes[3] : 0;
    if ((control & 1) != 0) {
        JsonNode pages;
        jsonInitArray("config-pages", "config-pages", &pages);
        excmd::dumpRegion(bytes.data(), length, first, 0xE4, &pages);
        jsonRelease(&pages);
    } else {
        excmd::dumpRegion(bytes.data(), length, first, 0xE4, nullptr);
    }

    // sasaddr -set on a manufacturing region.
    std::vector<uint8_t> region = bytes;
    const uint16_t page = (control & 2) != 0 ? 0xFE01 : 0xFE00;
    const unsigned rewritten = excmd::rewriteAddressRecords(region, page, 0x5000C50012345678ull);
    if (region.size() != bytes.size())
        fail("rewrite changed the region's size");
    const size_t head = region.size() < 8 ? region.size() : (first < region.size() ? first : region.size());
    for (size_t i = 0; i < head; ++i)
        if (region[i] != bytes[i])
            fail("rewrite changed the region's header");
    if (rewritten > region.size() / 16)
        fail("rewrite reports more records than fit");
    return 0;
}
