// Shared parts of the phy, route and reset commands.
#include "expander/cmd/sas.h"

#include <cstdio>
#include <cstring>

#include "cli/device.h"
#include "cli/output.h"
#include "cli/util.h"
#include "tessel/tessel.h"

namespace excmd {

namespace {

// Highest phy count phyCountValid accepts.
constexpr uint32_t kMaxFamilyPhys = 48;
// regLinkReset polls up to 20 times at 100 ms, so it waits about 2 s at most.
constexpr uint32_t kLinkResetPolls = 20;
constexpr uint32_t kLinkResetPollMs = 100;
// regHardReset waits this long once before its single check.
constexpr uint32_t kHardResetWaitMs = 500;

// Family 0x402 phy table: (t0, t1) of phy p.
void pymBlockIndex(uint32_t p, uint32_t* t0, uint32_t* t1) {
    // Examples: p=2 gives (3,6), p=30 gives (3,2), p=41 gives (5,1).
    if (p < 4) {
        *t0 = 3, *t1 = 4 + p;
    } else if (p < 12) {
        *t0 = 0, *t1 = p - 4;
    } else if (p < 20) {
        *t0 = 1, *t1 = p - 12;
    } else if (p < 28) {
        *t0 = 2, *t1 = p - 20;
    } else if (p < 32) {
        *t0 = 3, *t1 = p - 28;
    } else {
        *t0 = 4 + (p - 32) / 8, *t1 = (p - 32) % 8;
    }
}

} // namespace

// Returns 0 when no device is selected, so parsePhy then refuses every phy number.
uint32_t phyCount() {
    DeviceListEntry* e = cliSelectedDevice();
    return e != nullptr ? e->phyCount : 0;
}

uint32_t family() {
    DeviceListEntry* e = cliSelectedDevice();
    return e != nullptr ? e->family : 0;
}

// The last three phys of the selected device, e.g. 9, 10 and 11 when there are 12; with fewer than
// 3 phys, none are virtual.
bool isVirtualPhy(uint32_t phy) {
    uint32_t n = phyCount();
    return n >= 3 && phy >= n - 3 && phy < n;
}

bool phyCountValid() {
    if (phyCount() > kMaxFamilyPhys) {
        cliError("Invalid Phy number found.");
        return false;
    }
    return true;
}

// Reads 4 bytes; returns false when no device handle is selected or the library reports an error.
bool regRead(uint32_t address, uint32_t* value) {
    const uint32_t* h = cliSelectedHandle();
    return h != nullptr && TesselExpanderMemoryRead(h, address, value, 4) == TESSEL_STATUS_SUCCESS;
}

bool regWrite(uint32_t address, uint32_t value) {
    const uint32_t* h = cliSelectedHandle();
    return h != nullptr && TesselExpanderMemoryWrite(h, address, &value, 4) == TESSEL_STATUS_SUCCESS;
}

// Reads count words, which is count*4 bytes.
bool regReadBlock(uint32_t address, uint32_t* words, uint32_t count) {
    const uint32_t* h = cliSelectedHandle();
    return h != nullptr && TesselExpanderMemoryRead(h, address, words, count * 4) == TESSEL_STATUS_SUCCESS;
}

// Sends an SMP request through the library and copies the response into frame. The outputs are
// reset first, so every failure path leaves defined values. It returns true only when the
// passthrough succeeds, at least 4 bytes come back and response byte 2, copied into result, is
// zero.
bool smp(const uint8_t* request, uint32_t requestLength, uint8_t* frame, uint32_t length, uint32_t* status,
         uint8_t* result, uint32_t* returned) {
    *status = TESSEL_STATUS_FAILED;
    *result = 0;
    if (returned != nullptr)
        *returned = 0;
    const uint32_t* h = cliSelectedHandle();
    // Oversized requests or responses are never sent; status stays TESSEL_STATUS_FAILED.
    if (h == nullptr || requestLength > TESSEL_SMP_MAX_REQUEST || length > TESSEL_SMP_FRAME_SIZE)
        return false;
    SmpRequest r;
    memset(&r, 0, sizeof r);
    r.totalSize = TESSEL_SMP_REQUEST_SIZE;
    r.requestLength = requestLength;
    memcpy(r.request, request, requestLength);
    r.responseLength = uint16_t(length);
    memset(frame, 0, length);
    *status = TesselSmpPassthrough(h, &r);
    if (*status != TESSEL_STATUS_SUCCESS)
        return false;
    // The library returns host-order words; frame byte k is bits (3 - k mod 4) * 8 of word k / 4.
    uint32_t n = r.responseLength < length ? r.responseLength : length;
    // Only whole words are copied; a remainder stays zero from the memset. For n=10, bytes 0 to 7
    // are filled and returned is 8.
    for (uint32_t k = 0; k + 4 <= n; k += 4) {
        uint32_t w;
        memcpy(&w, r.response + k, 4);
        frame[k] = uint8_t(w >> 24);
        frame[k + 1] = uint8_t(w >> 16);
        frame[k + 2] = uint8_t(w >> 8);
        frame[k + 3] = uint8_t(w);
    }
    if (returned != nullptr)
        *returned = n & ~3u;
    if (n < 4)
        return false;
    *result = frame[2];
    return *result == 0;
}

// Base of the phy's register block. The other families group phys in fours, e.g. phy 6 gives
// 0x50008000 + 0x10000 + 0x800 = 0x50018800.
uint32_t phyBlock(uint32_t phy) {
    if (family() == TESSEL_FAMILY_VESKO_GEN3_5) {
        uint32_t t0 = 0, t1 = 0;
        pymBlockIndex(phy, &t0, &t1);
        return 0x50080000 + t0 * 0x100000 + t1 * 0x4000;
    }
    return 0x50008000 + (phy / 4) * 0x10000 + (phy % 4) * 0x400;
}

uint32_t phyControlAddress(uint32_t phy) {
    return phyBlock(phy) + (family() == TESSEL_FAMILY_VESKO_GEN3_5 ? 96 : 24);
}

// The counter stride is 16 bytes on the table family and 4 bytes otherwise.
uint32_t phyCounterAddress(uint32_t phy, uint32_t counter) {
    if (family() == TESSEL_FAMILY_VESKO_GEN3_5)
        return phyBlock(phy) + 192 + 16 * counter;
    return phyBlock(phy) + 48 + 4 * counter;
}

// Virtual phys use phy % 4 in a separate address range.
uint32_t phyStateBlock(uint32_t phy) {
    if (isVirtualPhy(phy))
        return 0xB0000000 + (phy % 4) * 0x100000;
    return 0xC0000000 + phy * 0x100000;
}

uint32_t linkRateLimitAddress(uint32_t phy) {
    // For example, phy 5 gives (64+1+0x140020)*0x400+8 = 0x50018408.
    return (((phy / 4) * 64 + (phy % 4)) + 0x140020) * 0x400 + 8;
}

// Codes 8 to 11 have fixed texts, and 12 has one only in the SMP variant. Any other code is
// printed as its decimal value, where limitText returns "Unknown" instead.
std::string rateText(uint32_t code, bool smpVariant) {
    switch (code) {
    case 8:
        return "01.5";
    case 9:
        return "03.0";
    case 10:
        return "06.0";
    case 11:
        return "12.0";
    case 12:
        if (smpVariant)
            return "22.5";
        break;
    default:
        break;
    }
    return std::to_string(code);
}

const char* limitText(uint32_t code, bool smpVariant) {
    switch (code) {
    case 8:
        return "01.5";
    case 9:
        return "03.0";
    case 10:
        return "06.0";
    case 11:
        return "12.0";
    case 12:
        return smpVariant ? "22.5" : "Unknown";
    default:
        return "Unknown";
    }
}

// Uses bits 16 to 23 of reg. For example, b=0x0C gives min 10 and max 10, b=0x33 gives 9 to 11,
// and b=0 also falls back to 9 to 11.
void programmedLimits(uint32_t reg, uint32_t* min, uint32_t* max) {
    uint32_t b = (reg >> 16) & 0xFF;
    if ((b & 0x30) != 0) {
        *min = 9;
        *max = (b & 0x03) ? 11 : (b & 0x0C) ? 10 : 9;
    } else if ((b & 0x0C) != 0) {
        *min = 10;
        *max = (b & 0x03) ? 11 : 10;
    } else if ((b & 0x03) != 0) {
        *min = 11;
        *max = 11;
    } else {
        *min = 9;
        *max = 11;
    }
}

// Accepts only one or two decimal digits, so "07" passes and "100" is refused before the range
// check.
bool parsePhy(const char* word, uint32_t* phy) {
    size_t n = word != nullptr ? strlen(word) : 0;
    if (n == 0 || n > 2 || !cliIsDecimal(word)) {
        cliError("Invalid Phy number specified.");
        return false;
    }
    uint32_t p = cliParseDecimal(word);
    if (p >= phyCount()) {
        cliError("Invalid Phy number specified. Phy number is not in the range.");
        return false;
    }
    *phy = p;
    return true;
}

// Phy-control request with the phy in byte 9 and the operation in byte 10. A 4-byte response is
// enough because smp checks only byte 2. quiet suppresses the error message.
bool smpPhyControl(uint32_t phy, uint8_t operation, bool quiet) {
    uint8_t request[40] = {0x40, 0x91, 0x00, 0x09};
    request[9] = uint8_t(phy);
    request[10] = operation;
    uint8_t frame[4];
    uint32_t status = 0;
    uint8_t result = 0;
    if (smp(request, sizeof request, frame, sizeof frame, &status, &result))
        return true;
    if (!quiet)
        cliError("SMP Phy control error Status=%x, FR=%x", status, result);
    return false;
}

// frame must hold 120 bytes; result receives response byte 2.
bool smpDiscover(uint32_t phy, uint8_t frame[120], uint8_t* result) {
    uint8_t request[12] = {0x40, 0x10, 30, 0x02};
    request[9] = uint8_t(phy);
    uint32_t status = 0;
    return smp(request, sizeof request, frame, 120, &status, result);
}

// Writes 1 to the control register, then succeeds once a read shows bit 0 cleared.
bool regLinkReset(uint32_t phy) {
    if (!regWrite(phyControlAddress(phy), 1))
        return false;
    for (uint32_t i = 0; i < kLinkResetPolls; ++i) {
        cliSleepMs(kLinkResetPollMs);
        uint32_t v = 0;
        if (regRead(phyControlAddress(phy), &v) && (v & 1) == 0)
            return true;
    }
    return false;
}

// Writes 2 and checks bit 1 only once, after the wait.
bool regHardReset(uint32_t phy) {
    if (!regWrite(phyControlAddress(phy), 2))
        return false;
    cliSleepMs(kHardResetWaitMs);
    uint32_t v = 0;
    return regRead(phyControlAddress(phy), &v) && (v & 2) == 0;
}

// Zeroes counters 0 to 3 in order and stops at the first failed write.
bool regClearCounters(uint32_t phy) {
    for (uint32_t i = 0; i < 4; ++i)
        if (!regWrite(phyCounterAddress(phy, i), 0))
            return false;
    return true;
}

// Active only when JSON output is on and a collection exists; the node is initialised either way.
SasJson::SasJson(const char* name) : active_(jsonIsActive() && jsonCollections() != nullptr) {
    jsonInitObject(name, name, &node_);
}

void SasJson::add(const char* key, const char* text) {
    if (active_)
        jsonAddKeyString(&node_, key, key, text);
}

// Clearing active_ makes a second finish a no-op, so the node is appended only once.
void SasJson::finish() {
    if (active_) {
        jsonAppend(jsonCollections(), &node_);
        active_ = false;
    }
}

} // namespace excmd
