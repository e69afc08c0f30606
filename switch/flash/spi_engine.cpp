// The SPI flash engine (see spi_engine.h).
//
// Byte order of the manual cycles: an n-byte cycle shifts the low n bytes of
// the data register most significant byte first, in both directions. A buffer
// cycle of n bytes therefore carries the buffer's first byte in bits
// 8n-1..8n-8, and a short value (opcode, address) is a plain integer whose
// low n bytes go out most significant first.
#include "switch/flash/spi_engine.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <cstdarg>
#include <cstdio>

#include "switch/flash/flash_clock.h"
#include "switch/flash/report.h"

#define FLASH_PRINTF(f, a) __attribute__((format(printf, f, a)))
#include "tessel/bytes.h"
#include "tessel/tessel.h"

namespace {

// ---------------------------------------------------------------------------
// What the engine says, through the record's report
// ---------------------------------------------------------------------------

FLASH_PRINTF(3, 0) void sayV(FlashReport* r, FlashReport::Kind kind, const char* fmt, va_list args) {
    if (r == nullptr || (kind == FlashReport::Kind::Debug && !r->debugging()))
        return;
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    r->say(kind, text);
}

#define FLASH_SAY(name, kind)                                                                                \
    [[maybe_unused]] FLASH_PRINTF(2, 3) void name(FlashReport* r, const char* fmt, ...) {                    \
        va_list args;                                                                                        \
        va_start(args, fmt);                                                                                 \
        sayV(r, kind, fmt, args);                                                                            \
        va_end(args);                                                                                        \
    }                                                                                                        \
    [[maybe_unused]] FLASH_PRINTF(2, 3) void name(const SpiParams* p, const char* fmt, ...) {                \
        va_list args;                                                                                        \
        va_start(args, fmt);                                                                                 \
        sayV(p->report, kind, fmt, args);                                                                    \
        va_end(args);                                                                                        \
    }
FLASH_SAY(sayLine, FlashReport::Kind::Line)
FLASH_SAY(sayError, FlashReport::Kind::Error)
FLASH_SAY(sayWarn, FlashReport::Kind::Warning)
FLASH_SAY(sayDebug, FlashReport::Kind::Debug)
#undef FLASH_SAY

void sayEraseLine(const SpiParams* p) {
    if (p->report != nullptr)
        p->report->eraseLine();
}

bool stopRequested(const SpiParams* p) {
    return p->report != nullptr && p->report->stopRequested();
}

// Controller registers.
constexpr uint32_t kRegReadData = 0x78;
constexpr uint32_t kRegIoMode = 0x7C;
constexpr uint32_t kRegWriteData = 0x80;
constexpr uint32_t kRegCommand = 0x84;
constexpr uint32_t kCmdBusy = 1u << 16;

// Deadlines of the status waits, milliseconds.
constexpr uint32_t kDeadlineCycle = 1000;
constexpr uint32_t kDeadlineStatus = 1000;
constexpr uint32_t kDeadlinePageProgram = 50;
constexpr uint32_t kDeadlineBlockErase = 10000;
constexpr uint32_t kDeadlineStatusWrite = 2000;
// Polls of a manual cycle's busy bit made without a pause.
constexpr unsigned kImmediateCyclePolls = 8;
// The wait for a page program or block erase: what the first sleep leaves
// before the expected end, how long after it the part counts as late, and
// the pause between polls of a late part.
constexpr uint64_t kSleepGuardUs = 20;
constexpr uint64_t kSpinSlackUs = 100;
// Shortest sleep between two status polls of a busy part.
constexpr uint32_t kMinPollSleepUs = 10;
// The platform's sleeps last longer than asked; what is assumed before
// anything is measured, and the most one measurement counts.
constexpr uint32_t kFirstOvershootUs = 50;
constexpr uint64_t kMaxOvershootUs = 1000;
constexpr uint32_t kProgramPollUs = 50;
constexpr uint32_t kErasePollUs = 1000;

constexpr uint32_t k16MiB = 0x1000000;
constexpr uint32_t k64KiB = 0x10000;
constexpr uint32_t k256KiB = 0x40000;

constexpr uint8_t kMfrSpansion = 0x01;
constexpr uint8_t kMfrMicron = 0x20;
constexpr uint8_t kMfrIssi = 0x9D;
constexpr uint8_t kMfrMacronix = 0xC2;
constexpr uint8_t kMfrWinbond = 0xEF;

// The table of known parts.
const SpiFlashInfo kKnownParts[] = {
    {0x4000000, 512, 0x01, 1, 0x34, 0x6C, 6000, 0x0102204D, 0x4183, 1, 0x40000, 256, 1, 0xDC, 6000},
    {0x2000000, 256, 0x01, 1, 0x34, 0x6C, 6000, 0x0102194D, 0x4187, 1, 0x40000, 128, 1, 0xDC, 6000},
    {0x1000000, 256, 0x01, 1, 0x32, 0x6B, 6000, 0x0120184D, 0x4187, 1, 0x40000, 64, 1, 0xD8, 6000},
    {0x1000000, 256, 0x9D, 1, 0x32, 0x6B, 6000, 0x9D70189D, 0x8183, 1, 0x10000, 256, 1, 0xD8, 6000},
    {0x2000000, 256, 0x9D, 1, 0x34, 0x6C, 6000, 0x9D70199D, 0x8183, 1, 0x10000, 512, 1, 0xDC, 6000},
    {0x2000000, 256, 0xEF, 1, 0x34, 0x6C, 6000, 0xEF601900, 0x8183, 1, 0x10000, 512, 1, 0xDC, 6000},
    {0x1000000, 256, 0xEF, 1, 0x32, 0x6B, 6000, 0xEF601800, 0x8182, 1, 0x1000, 4096, 1, 0x20, 6000},
};

uint8_t mfr(const SpiParams* p) {
    return static_cast<uint8_t>(p->flashInfo.manufacturer);
}

// Block-protection bits of the status register.
uint8_t protectionMask(const SpiParams* p) {
    return (mfr(p) == kMfrSpansion || mfr(p) == kMfrMicron) ? 0x1C : 0x3C;
}

// Manufacturers whose quad-enable bit the engine knows.
bool quadCapable(const SpiParams* p) {
    uint8_t m = mfr(p);
    return m == kMfrSpansion || m == kMfrWinbond || m == kMfrIssi || m == kMfrMacronix;
}

bool quadAllowed(const SpiParams* p) {
    return (p->modeFlags & kSpiModeNoQuadMask) == 0 && quadCapable(p);
}

void at(SpiParams* p, const char* operation, uint64_t offset) {
    p->failedOperation = operation;
    p->failedOffset = offset;
}

int rd(SpiParams* p, uint32_t offset, uint32_t* value) {
    return p->accessors->read32(p->device, p->controllerBase + offset, value) == 0 ? SSPI_OK : SSPI_FAILURE;
}
int wr(SpiParams* p, uint32_t offset, uint32_t value) {
    return p->accessors->write32(p->device, p->controllerBase + offset, value) == 0 ? SSPI_OK : SSPI_FAILURE;
}

uint32_t csBits(const SpiParams* p) {
    return uint32_t(p->chipSelect) << 7;
}

// One cycle that sends a short value and waits for it.
int sendWait(SpiParams* p, uint32_t value, unsigned n, bool hold, bool end) {
    int r = sspiSendValue(p, value, n, hold, end);
    return r != SSPI_OK ? r : sspiIsManualCommandComplete(p);
}

// A one-byte command on its own transaction.
int command(SpiParams* p, uint8_t opcode) {
    return sendWait(p, opcode, 1, false, true);
}

// Reads a one-byte register (0x05, 0x35, 0x15).
int readRegister(SpiParams* p, uint8_t opcode, uint8_t* value) {
    int r = sendWait(p, opcode, 1, true, false);
    if (r != SSPI_OK)
        return r;
    uint32_t v = 0;
    r = sspiReadValue(p, &v, 1, false, true);
    *value = uint8_t(v);
    return r;
}

// Status read and its interpretation (busy 7, errors 11).
int statusOf(SpiParams* p, bool testProtection, uint8_t* raw) {
    uint8_t s = 0;
    int r = readRegister(p, 0x05, &s);
    if (r != SSPI_OK)
        return r;
    if (raw != nullptr)
        *raw = s;
    if (testProtection) {
        if ((s & protectionMask(p)) != 0) {
            sayError(p, "Flash is write protected and cannot be programmed (%x).", s);
            return SSPI_FAILURE;
        }
        if (mfr(p) == kMfrSpansion) {
            if (s & 0x40) {
                sayError(p, "Program error occurred in the flash (%x).", s);
                return SSPI_FAILURE;
            }
            if (s & 0x20) {
                sayError(p, "Erase error occurred in the flash (%x).", s);
                return SSPI_FAILURE;
            }
        }
    }
    return (s & 0x01) ? SSPI_BUSY : SSPI_OK;
}

// Spansion parts keep E_ERR/P_ERR (and WIP) set until the status is cleared.
int clearSpansionStatus(SpiParams* p) {
    return mfr(p) == kMfrSpansion ? command(p, 0x30) : SSPI_OK;
}

bool above16MiB(uint64_t a) {
    return a >= k16MiB;
}
bool winbond4ByteBracket(const SpiParams* p, uint64_t a) {
    return above16MiB(a) && mfr(p) == kMfrWinbond;
}

// Sends opcode and address (3 or 4 bytes) of a read, program or erase. A
// cycle carries up to four bytes: with a 3-byte address the opcode and the
// address go out in one cycle (opcode first), with a 4-byte address in two.
int opcodeAndAddress(SpiParams* p, uint8_t opcode, uint32_t a, bool opcodeHold, bool addressHold,
                     bool addressEnd) {
    if (!above16MiB(a))
        return sendWait(p, uint32_t(opcode) << 24 | (a & 0xFFFFFF), 4, addressHold, addressEnd);
    int r = sendWait(p, opcode, 1, opcodeHold, false);
    if (r != SSPI_OK)
        return r;
    return sendWait(p, a, above16MiB(a) ? 4 : 3, addressHold, addressEnd);
}

// Waits for the end of a page program or block erase, on the platform's
// clock and within `deadlineMs`. A part takes about the same time for every
// page (block), so the wait sleeps through the time this part was seen busy
// the last times, less what the platform's sleeps overshoot, then polls the
// status; while the part is still busy it sleeps a sixteenth of the learnt
// busy time between polls (at least kMinPollSleepUs, at most `pollUs`; once
// the learnt time has passed well, `pollUs`), so a wait costs about two
// status reads whatever the host's timer does. Under virtual time (or the first time)
// nothing is known and the first poll comes at once.
int waitOperation(SpiParams* p, uint32_t* busyUs, uint32_t pollUs, uint32_t deadlineMs) {
    const uint64_t start = flashNowNs();
    const uint64_t deadline = start + uint64_t(deadlineMs) * 1000000;
    const uint64_t limitUs = uint64_t(deadlineMs) * 1000;
    const uint64_t overshoot = p->sleepOvershootUs;
    bool slept = false;
    if (*busyUs > overshoot + kSleepGuardUs) {
        const uint32_t ask = uint32_t(*busyUs - overshoot - kSleepGuardUs);
        flashSleepUs(ask);
        slept = true;
        // The overshoot is a running mean of what the sleeps overshot, each
        // counting at most 1 ms (a host busy elsewhere stretches single
        // sleeps a lot).
        const uint64_t took = (flashNowNs() - start) / 1000;
        const uint64_t over = std::min<uint64_t>(took > ask ? took - ask : 0, kMaxOvershootUs);
        const uint64_t next =
            over < overshoot ? overshoot - (overshoot - over) / 8 : overshoot + (over - overshoot) / 8;
        p->sleepOvershootUs = uint32_t(next);
    } else if (overshoot == 0 && *busyUs != 0) {
        p->sleepOvershootUs = kFirstOvershootUs; // nothing measured yet
    }
    // Past this the part is late: polls follow every `pollUs`.
    const uint64_t lateAt = start + (uint64_t(*busyUs) + 2 * overshoot + kSpinSlackUs) * 1000;
    const uint32_t step = std::max<uint32_t>(kMinPollSleepUs, std::min<uint32_t>(*busyUs / 16, pollUs));
    for (unsigned poll = 0;; ++poll) {
        const int r = sspiCheckStatus(p, true);
        const uint64_t now = flashNowNs();
        if (r != SSPI_BUSY) {
            if (r == SSPI_OK) {
                // Seen busy before: the end is known to a poll, and the
                // estimate follows it (upwards only by an eighth at a time,
                // as a host that was busy elsewhere makes one wait look long).
                // Ready at the first poll after a sleep: the part may have
                // been ready for a while, so the next sleep is shorter.
                const uint64_t seenUs = std::min((now - start) / 1000, limitUs);
                const uint64_t est = *busyUs;
                uint64_t next;
                if (est == 0)
                    next = seenUs;
                else if (slept && poll == 0)
                    next = est - est / 16 - 1;
                else if (seenUs <= est)
                    next = seenUs;
                else
                    next = est + std::min(seenUs - est, est / 8 + 1);
                *busyUs = uint32_t(next);
            }
            return r;
        }
        if (now >= deadline) {
            sayError(p, "The flash on chip select %d is still busy after %u ms.", p->userChipSelect,
                     deadlineMs);
            return SSPI_FAILURE;
        }
        flashSleepUs(now >= lateAt ? pollUs : step);
    }
}

// Program one chunk that lies inside one page (n bytes, rounded up to whole
// words padded with 0xFF). The caller has waited for ready.
int programChunk(SpiParams* p, uint32_t a, const uint8_t* data, uint32_t n, bool quad) {
    int r = clearSpansionStatus(p);
    if (r == SSPI_OK && winbond4ByteBracket(p, a))
        r = command(p, 0xB7);
    if (r != SSPI_OK)
        return r;
    uint8_t opcode;
    if (!above16MiB(a)) {
        opcode = quad ? 0x32 : 0x02;
        if (quad)
            sayDebug(p, "Performing Quad mode instructions 24 bit address mode...");
    } else {
        opcode = quad ? 0x34 : 0x12;
        if (quad)
            sayDebug(p, "Performing Quad mode instructions for 32 bit address mode...");
    }
    // Write enable without reading the status back: a page program that the
    // part ignored (write enable lost) fails the read-back spot check after
    // it, which retries the page and then fails the write.
    r = sendWait(p, 0x06, 1, false, true);
    if (r != SSPI_OK)
        return r;
    r = opcodeAndAddress(p, opcode, a, false, true, false);
    if (r == SSPI_OK && quad)
        r = wr(p, kRegIoMode, 2);
    const uint32_t words = (n + 3) / 4;
    for (uint32_t w = 0; r == SSPI_OK && w < words; ++w) {
        uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        std::memcpy(b, data + 4 * w, std::min<uint32_t>(4, n - 4 * w));
        r = sendWait(p, bytes::be32(b), 4, false, w + 1 == words);
    }
    if (quad) {
        int r2 = wr(p, kRegIoMode, 0);
        if (r == SSPI_OK)
            r = r2;
    }
    if (r != SSPI_OK)
        return r;
    r = waitOperation(p, &p->programBusyUs, kProgramPollUs, kDeadlinePageProgram);
    if (r == SSPI_OK && winbond4ByteBracket(p, a))
        r = command(p, 0xE9);
    return r;
}

// Reads up to 8 bytes inside one page with the controller already in single
// I/O mode (a program leaves it there): the spot check's read.
int readWords(SpiParams* p, uint32_t a, uint32_t n, uint8_t* out) {
    const bool bracket = winbond4ByteBracket(p, a);
    int r = SSPI_OK;
    if (bracket && (r = command(p, 0xB7)) != SSPI_OK)
        return r;
    r = opcodeAndAddress(p, above16MiB(a) ? 0x13 : 0x03, a, true, false, false);
    if (r == SSPI_OK)
        r = sspiManualDataTransfer(p, 0, nullptr, 0, out, n);
    if (r == SSPI_OK && bracket)
        r = command(p, 0xE9);
    return r;
}

// Read-back spot check of one programmed chunk: the first word that is not
// all ones, and the word after it when the chunk has one.
int readBackCheck(SpiParams* p, uint32_t a, const uint8_t* data, uint32_t n, unsigned* budget) {
    const uint32_t words = (n + 3) / 4;
    uint8_t padded[8];
    uint32_t i = 0;
    auto word = [&](uint32_t k, uint8_t* out) {
        uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        std::memcpy(b, data + 4 * k, std::min<uint32_t>(4, n - 4 * k));
        std::memcpy(out, b, 4);
    };
    for (; i < words; ++i) {
        word(i, padded);
        if (bytes::le32(padded) != 0xFFFFFFFF)
            break;
    }
    if (i == words)
        return SSPI_OK;
    const bool second = i + 1 < words;
    if (second)
        word(i + 1, padded + 4);
    uint8_t got[8] = {};
    if (readWords(p, a + 4 * i, second ? 8 : 4, got) != SSPI_OK)
        return SSPI_FAILURE;
    if (std::memcmp(got, padded, second ? 8 : 4) == 0)
        return SSPI_OK;
    if (--*budget == 0)
        return SSPI_VERIFY_FAILED;
    sayDebug(p, "Debug read value is [0] '%08x' != '%08x', [1] '%08x' != '%08x'", bytes::le32(padded),
             bytes::le32(got), second ? bytes::le32(padded + 4) : 0u, second ? bytes::le32(got + 4) : 0u);
    return SSPI_MISMATCH;
}

// Programs [offset, offset + length) in chunks that never cross a page, with
// the read-back check (a budget of three tries per chunk).
int programRange(SpiParams* p, uint32_t offset, const uint8_t* data, uint32_t length, bool quad,
                 bool progress) {
    const uint32_t page = p->flashInfo.page;
    uint32_t done = 0;
    bool ready = false;
    if (progress && p->report != nullptr)
        p->report->progressStart(length);
    while (done < length) {
        const uint32_t a = offset + done;
        const uint32_t n = std::min(page - a % page, length - done);
        at(p, "page program", a);
        // A stop signal ends a write between two pages. The bytes an erase
        // preserves (progress off) are always programmed back whole.
        if (progress && stopRequested(p))
            return SSPI_FAILURE;
        // Erased data needs no programming.
        bool erased = true;
        for (uint32_t k = 0; k < n && erased; ++k)
            erased = data[done + k] == 0xFF;
        if (erased) {
            done += n;
            continue;
        }
        unsigned budget = 3;
        for (;;) {
            // The previous chunk ended with the part ready and no cycle
            // outstanding; only the first chunk and a retry wait here.
            int r = SSPI_OK;
            if (!ready) {
                r = sspiWaitReady(p, 1, true, kDeadlineStatus);
                if (r == SSPI_OK)
                    r = sspiIsManualCommandComplete(p);
                if (r != SSPI_OK)
                    return r;
            }
            if (progress && a % page == 0 && p->report != nullptr && p->report->progressDue(done)) {
                char text[64];
                std::snprintf(text, sizeof text, "CS%d Write starting address: 0x%X...", p->userChipSelect,
                              a);
                p->report->progressLine(text, done);
            }
            ready = false;
            r = programChunk(p, a, data + done, n, quad);
            if (r != SSPI_OK)
                return r;
            at(p, "read-back check", a);
            r = readBackCheck(p, a, data + done, n, &budget);
            if (r == SSPI_MISMATCH) {
                sayDebug(p, "Retry Happening for the address '%x'\n", a);
                at(p, "page program", a);
                continue;
            }
            if (r != SSPI_OK) {
                sayError(p, "Failed to perform the read back check. '%d'", r);
                return r;
            }
            ready = true;
            break;
        }
        done += n;
    }
    return SSPI_OK;
}

// ---- SFDP -----------------------------------------------------------------

int findBasicTableHeader(SpiParams* p, uint8_t count, uint8_t* header) {
    for (uint32_t i = 1; i <= uint32_t(count) + 1; ++i) {
        uint8_t h[8];
        int r = sspiReadSfdp(p, 8 * i, h, 8);
        if (r != SSPI_OK)
            return r;
        if (h[0] == 0x00 && h[7] == 0xFF && (h[2] > 0 || h[1] > 0)) {
            std::memcpy(header, h, 8);
            return SSPI_OK;
        }
    }
    return SSPI_FAILURE;
}

int sspiDiscoverViaSfdp(SpiParams* p) {
    uint8_t head[8];
    int r = sspiReadSfdp(p, 0, head, 8);
    if (r != SSPI_OK)
        return r;
    uint32_t sig = bytes::le32(head);
    if (sig != 0x50444653) {
        sayDebug(p, "Invalid SFDP Signature '%08X'.", sig);
        return SSPI_BAD_SFDP;
    }
    uint8_t ph[8];
    r = findBasicTableHeader(p, head[6], ph);
    if (r != SSPI_OK)
        return r;
    const uint32_t dwords = ph[3];
    const uint32_t pointer = uint32_t(ph[4]) | uint32_t(ph[5]) << 8 | uint32_t(ph[6]) << 16;
    uint8_t table[64];
    std::memset(table, 0, sizeof table);
    const uint32_t n = std::min<uint32_t>(64, 4 * dwords);
    r = sspiReadSfdp(p, pointer, table, n);
    if (r != SSPI_OK)
        return r;
    sayDebug(p, "Device is discovered on SFDP path.");
    // Density (DWORD 2): accepted only when it gives 1 byte .. 4 GiB - 1.
    if (dwords < 2)
        return SSPI_FAILURE;
    const uint32_t density = bytes::le32(table + 4);
    uint64_t size;
    if (density & 0x80000000u) {
        const uint32_t bitsLog = density & 0x7FFFFFFF;
        if (bitsLog < 3 || bitsLog > 34)
            return SSPI_FAILURE;
        size = uint64_t(1) << (bitsLog - 3);
    } else {
        size = (uint64_t(density) + 1) / 8;
    }
    if (size == 0 || size > 0xFFFFFFFFull)
        return SSPI_FAILURE;
    // Page size (DWORD 11, bits 7..4): 64 .. 1024 bytes, else 256.
    uint32_t page = 256;
    if (dwords >= 11) {
        const unsigned pn = table[40] >> 4;
        if (pn >= 6 && pn <= 10)
            page = 1u << pn;
    }
    // The size 0xD8 erases (erase types in DWORDs 8 and 9).
    uint32_t unit = 0;
    if (dwords >= 9)
        for (unsigned t = 0; t < 4; ++t) {
            const uint8_t sizeLog = table[28 + 2 * t];
            const uint8_t opcode = table[29 + 2 * t];
            if (opcode == 0xD8 && sizeLog >= 12 && sizeLog <= 20)
                unit = 1u << sizeLog;
        }
    p->flashInfo.size = uint32_t(size);
    p->flashInfo.page = uint16_t(page);
    p->flashInfo.capabilityFlags = uint16_t((p->flashInfo.capabilityFlags & 0xF8F5) | 0x10A);
    p->eraseUnit = unit != 0 ? unit : k64KiB;
    p->preserveUnit = unit != 0 ? unit : k256KiB;
    return SSPI_OK;
}

void controllerInit(SpiParams* p) {
    static const uint32_t kGlobal[][2] = {{0xE0, 0x80},     {0xE4, 0},         {0xE8, 0x100600},
                                          {0xEC, 0xFFFFFF}, {0xF0, 0x3030000}, {0xF4, 0x1F}};
    for (const auto& w : kGlobal)
        wr(p, w[0], w[1]);
    const uint32_t block = 24 * uint32_t(p->chipSelect);
    static const uint32_t kBlock[][2] = {
        {0x04, 1}, {0x08, 0}, {0x0C, 0x100600}, {0x10, 0x282828}, {0x14, 0x3030000}};
    for (const auto& w : kBlock)
        wr(p, block + w[0], w[1]);
    for (uint32_t off : {0x80u, 0x84u, 0x88u, 0x8Cu, 0x90u, 0xFCu, 0x100u, 0x104u, 0x108u, 0x10Cu})
        wr(p, off, 0);
}

// The erase unit of a part of the table.
void setEraseUnit(SpiParams* p) {
    if (mfr(p) == kMfrSpansion && p->flashInfo.sectorSize == k256KiB)
        p->eraseUnit = p->preserveUnit = k256KiB;
    else
        p->eraseUnit = p->preserveUnit = k64KiB;
}

} // namespace

// ---------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------

namespace {
int accRead8(const uint32_t* d, uint32_t a, uint8_t* v) {
    return TesselSwitchMemoryRead(d, a, v, 1) == 0 ? 0 : 1;
}
int accRead16(const uint32_t* d, uint32_t a, uint16_t* v) {
    return TesselSwitchMemoryRead(d, a, v, 2) == 0 ? 0 : 1;
}
int accRead32(const uint32_t* d, uint32_t a, uint32_t* v) {
    uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (TesselSwitchMemoryRead(d, a, b, 4) != 0)
        return 1;
    *v = bytes::le32(b);
    return 0;
}
int accWrite8(const uint32_t* d, uint32_t a, uint8_t v) {
    return TesselSwitchMemoryWrite(d, a, &v, 1) == 0 ? 0 : 1;
}
int accWrite16(const uint32_t* d, uint32_t a, uint16_t v) {
    return TesselSwitchMemoryWrite(d, a, &v, 2) == 0 ? 0 : 1;
}
int accWrite32(const uint32_t* d, uint32_t a, uint32_t v) {
    uint8_t b[4];
    bytes::putLe32(b, v);
    return TesselSwitchMemoryWrite(d, a, b, 4) == 0 ? 0 : 1;
}
const RegisterAccessTable kDeviceAccessors = {accRead8,  accRead16,  accRead32,
                                              accWrite8, accWrite16, accWrite32};
} // namespace

const RegisterAccessTable* ssDeviceAccessors() {
    return &kDeviceAccessors;
}

const SpiFlashInfo* sspiKnownParts(size_t* count) {
    *count = sizeof kKnownParts / sizeof kKnownParts[0];
    return kKnownParts;
}

// ---------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------

int sspiIsManualCommandComplete(SpiParams* p) {
    const uint64_t deadline = flashNowMs() + kDeadlineCycle;
    // A cycle takes microseconds: the first few polls follow each other at
    // once, later ones 1 ms apart.
    for (unsigned poll = 0;; ++poll) {
        uint32_t v = 0xFFFFFFFF;
        if (rd(p, kRegCommand, &v) != SSPI_OK)
            return SSPI_FAILURE;
        if ((v & kCmdBusy) == 0)
            return SSPI_OK;
        if (flashNowMs() >= deadline)
            break;
        if (poll >= kImmediateCyclePolls)
            flashSleepMs(1);
    }
    for (int i = 0; i < 3; ++i)
        sayError(p, "sspiIsManualCommandComplete() Timeout has occurred.");
    return SSPI_FAILURE;
}

int sspiSendValue(SpiParams* p, uint32_t value, unsigned n, bool hold, bool end) {
    if (n < 1 || n > 4)
        return SSPI_BAD_PARAMETERS;
    if (wr(p, kRegWriteData, value) != SSPI_OK)
        return SSPI_FAILURE;
    uint32_t cmd = n * 8 | 0x13000 | csBits(p) | (end ? 0x800 : 0) | (hold ? 0x4000 : 0);
    return wr(p, kRegCommand, cmd);
}

int sspiReadValue(SpiParams* p, uint32_t* out, unsigned n, bool hold, bool end) {
    if (n < 1 || n > 4) {
        sayError(p, "Internal error. Buffered read requested in manual mode cycle access.");
        return SSPI_FAILURE;
    }
    uint32_t cmd = n * 8 | 0x12000 | csBits(p) | (end ? 0x800 : 0) | (hold ? 0x4000 : 0);
    if (wr(p, kRegCommand, cmd) != SSPI_OK)
        return SSPI_FAILURE;
    int r = sspiIsManualCommandComplete(p);
    if (r != SSPI_OK)
        return r;
    uint32_t v = 0;
    if (rd(p, kRegReadData, &v) != SSPI_OK)
        return SSPI_FAILURE;
    *out = n == 4 ? v : (v & ((1u << (8 * n)) - 1));
    return SSPI_OK;
}

int sspiManualDataTransfer(SpiParams* p, unsigned flags, const uint8_t* tx, uint32_t txLength, uint8_t* rx,
                           uint32_t rxLength) {
    const bool hold = (flags & 1) != 0;
    const bool keepOpen = (flags & 2) != 0;
    for (uint32_t done = 0; done < txLength;) {
        const uint32_t n = std::min<uint32_t>(4, txLength - done);
        uint32_t word = 0;
        for (uint32_t i = 0; i < n; ++i)
            word = word << 8 | tx[done + i];
        if (wr(p, kRegWriteData, word) != SSPI_OK)
            return SSPI_FAILURE;
        uint32_t cmd = n * 8 | csBits(p) | (hold ? 0x15000 : 0x11000);
        if (done + n == txLength && !keepOpen && rxLength == 0)
            cmd |= 0x800;
        if (wr(p, kRegCommand, cmd) != SSPI_OK)
            return SSPI_FAILURE;
        int r = sspiIsManualCommandComplete(p);
        if (r != SSPI_OK)
            return r;
        done += n;
    }
    for (uint32_t done = 0; done < rxLength;) {
        const uint32_t n = std::min<uint32_t>(4, rxLength - done);
        uint32_t cmd = n * 8 | csBits(p) | 0x10000;
        if (done + n == rxLength)
            cmd |= 0x800;
        if (wr(p, kRegCommand, cmd) != SSPI_OK)
            return SSPI_FAILURE;
        int r = sspiIsManualCommandComplete(p);
        if (r != SSPI_OK)
            return r;
        uint32_t v = 0;
        if (rd(p, kRegReadData, &v) != SSPI_OK)
            return SSPI_FAILURE;
        for (uint32_t i = 0; i < n; ++i)
            rx[done + i] = uint8_t(v >> (8 * (n - 1 - i)));
        done += n;
    }
    return SSPI_OK;
}

int sspiCheckStatus(SpiParams* p, bool testProtection) {
    return statusOf(p, testProtection, nullptr);
}

int sspiWaitReady(SpiParams* p, uint32_t intervalMs, bool testProtection, uint32_t deadlineMs) {
    const uint64_t deadline = flashNowMs() + deadlineMs;
    for (;;) {
        int r = sspiCheckStatus(p, testProtection);
        if (r != SSPI_BUSY)
            return r;
        if (flashNowMs() >= deadline) {
            sayError(p, "The flash on chip select %d is still busy after %u ms.", p->userChipSelect,
                     deadlineMs);
            return SSPI_FAILURE;
        }
        flashSleepMs(intervalMs);
    }
}

int sspiSendCommandWEN(SpiParams* p, bool hold) {
    int r = sendWait(p, 0x06, 1, hold, true);
    if (r != SSPI_OK)
        return r;
    const uint64_t deadline = flashNowMs() + kDeadlineStatus;
    for (;;) {
        uint8_t s = 0;
        r = statusOf(p, true, &s);
        if (r == SSPI_OK) {
            if ((s & 0x02) == 0) {
                sayError(p, "The flash on chip select %d did not accept write enable (status %x).",
                         p->userChipSelect, s);
                return SSPI_FAILURE;
            }
            return SSPI_OK;
        }
        if (r != SSPI_BUSY)
            return r;
        if (flashNowMs() >= deadline) {
            sayError(p, "The flash on chip select %d is still busy after %u ms.", p->userChipSelect,
                     kDeadlineStatus);
            return SSPI_FAILURE;
        }
        flashSleepMs(1);
    }
}

int sspiSendCommandWRDI(SpiParams* p) {
    int r = command(p, 0x04);
    return r != SSPI_OK ? r : sspiWaitReady(p, 1, true, kDeadlineStatus);
}

int sspiReadJedecId(SpiParams* p, uint32_t* id) {
    const uint8_t op = 0x9F;
    uint8_t b[4] = {};
    int r = sspiManualDataTransfer(p, 0, &op, 1, b, 4);
    if (r != SSPI_OK)
        return r;
    *id = bytes::be32(b);
    return SSPI_OK;
}

int sspiReadSfdp(SpiParams* p, uint32_t address, uint8_t* buffer, uint32_t length) {
    std::memset(buffer, 0, length);
    const uint8_t tx[5] = {0x5A, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address), 0};
    return sspiManualDataTransfer(p, 0, tx, 5, buffer, length);
}

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

int sspiIdentify(SpiParams* p) {
    if (p == nullptr || p->controllerBase == 0 || p->accessors == nullptr) {
        sayError(p != nullptr ? p->report : static_cast<FlashReport*>(nullptr),
                 "Invalid parameters for the SPI Parameters. ");
        return SSPI_BAD_PARAMETERS;
    }
    if (p->chipSelect > 4) {
        sayError(p, "Invalid chip select value specified. CS value is %d and max allowed is %d",
                 p->chipSelect, 4);
        return SSPI_BAD_CHIP_SELECT;
    }
    at(p, "identification", 0);
    p->protectionCleared = false;
    controllerInit(p);
    wr(p, kRegIoMode, 0);
    p->flashInfo.jedecId = 0;
    p->flashInfo.manufacturer = 0;
    uint32_t id = 0;
    int r = sspiReadJedecId(p, &id);
    if (r != SSPI_OK) {
        sayDebug(p, "Unable to get the device id SPI Error Code: '%d'", r);
        return r;
    }
    sayDebug(p, "Identified device id is '%08X'", id);
    p->flashInfo.jedecId = id;
    if (id == 0 || id == 0xFFFFFFFF) {
        sayDebug(p, "Unable to get the device id SPI Error Code: '%d'", SSPI_NO_ID);
        return SSPI_NO_ID;
    }
    p->flashInfo.manufacturer = uint16_t(id >> 24);
    for (const SpiFlashInfo& row : kKnownParts)
        if (row.jedecId == id) {
            p->flashInfo = row;
            setEraseUnit(p);
            p->failedOperation = nullptr;
            return SSPI_OK;
        }
    if (sspiDiscoverViaSfdp(p) != SSPI_OK) {
        sayWarn(p,
                "Unable to get extended device details for Flash ID=%08x'. Using as generic device without "
                "knowing flash size.",
                id);
        p->flashInfo.size = 0x800000;
        p->flashInfo.page = 256;
        p->eraseUnit = k64KiB;
        p->preserveUnit = k256KiB;
    }
    p->failedOperation = nullptr;
    return SSPI_OK;
}

int sspiClearBlockProtection(SpiParams* p) {
    int r = command(p, 0x06);
    if (r == SSPI_OK)
        r = sspiWaitReady(p, 1, false, kDeadlineStatus);
    uint8_t status = 0, config = 0;
    if (r == SSPI_OK)
        r = readRegister(p, 0x05, &status);
    if (r == SSPI_OK && mfr(p) == kMfrSpansion)
        r = readRegister(p, 0x35, &config);
    if (r != SSPI_OK)
        return r;
    uint8_t target = status;
    switch (mfr(p)) {
    case kMfrSpansion:
    case kMfrWinbond:
        target = status & 0xE3;
        break;
    case kMfrIssi:
    case kMfrMacronix:
        target = status & 0xC3;
        break;
    default:
        break;
    }
    sayDebug(p, "BP - Current Status = %x, Config = %x\n", status, config);
    if (target == status) {
        p->protectionCleared = true;
        return SSPI_OK;
    }
    r = sendWait(p, 0x01, 1, false, false);
    if (r != SSPI_OK)
        return r;
    const uint8_t regs[2] = {target, config};
    r = sspiManualDataTransfer(p, 0, regs, mfr(p) == kMfrSpansion ? 2 : 1, nullptr, 0);
    if (r == SSPI_OK)
        r = sspiWaitReady(p, 1, false, kDeadlineStatusWrite);
    if (r != SSPI_OK)
        return r;
    const uint8_t mask = protectionMask(p);
    uint8_t now = 0;
    bool clear = false;
    for (int i = 0; i < 101 && !clear; ++i) {
        flashSleepMs(100);
        r = readRegister(p, 0x05, &now);
        if (r != SSPI_OK)
            return r;
        clear = (now & mask) == 0;
    }
    if (!clear) {
        sayError(p, "Flash is write protected and cannot be programmed (%x).", now);
        return SSPI_FAILURE;
    }
    r = readRegister(p, 0x05, &now);
    if (r != SSPI_OK)
        return r;
    sayDebug(p, "BP - Read back Register is %x, Masked value is %x\n", now, now & mask);
    if ((now & mask) != (target & mask)) {
        sayError(p, "Chip set is block protected with non-volatile option. BP values can't be cleared.");
        return SSPI_NON_VOLATILE;
    }
    sayDebug(p, "Block protection has been cleared successfully");
    p->protectionCleared = true;
    return SSPI_OK;
}

int sspiActivateQuadMode(SpiParams* p, bool enable) {
    // Parts whose quad-enable bit is not known here are driven single-I/O;
    // no register is touched.
    if (!quadCapable(p))
        return SSPI_OK;
    const bool winbond = mfr(p) == kMfrWinbond;
    const bool spansion = mfr(p) == kMfrSpansion;
    int r = sspiSendCommandWEN(p, false);
    uint8_t status = 0, config = 0;
    if (r == SSPI_OK)
        r = readRegister(p, 0x05, &status);
    if (r == SSPI_OK && (spansion || winbond))
        r = readRegister(p, 0x35, &config);
    if (r != SSPI_OK)
        return r;
    // QE: Spansion CR1 bit 1, Winbond SR2 bit 1, ISSI/Macronix SR1 bit 6.
    const bool inSecond = spansion || winbond;
    const uint8_t bit = inSecond ? 0x02 : 0x40;
    const uint8_t wanted = enable ? bit : 0;
    sayDebug(p, "Current Status = %x, Config = %x\n", status, config);
    if (((inSecond ? config : status) & bit) == wanted)
        return SSPI_OK;
    uint8_t newStatus = status, newConfig = config;
    if (inSecond)
        newConfig = uint8_t((config & ~bit) | wanted);
    else
        newStatus = uint8_t((status & ~bit) | wanted);
    const uint8_t op = winbond ? 0x31 : 0x01;
    r = sspiManualDataTransfer(p, 2, &op, 1, nullptr, 0);
    if (r != SSPI_OK)
        return r;
    uint8_t regs[2];
    uint32_t n;
    if (winbond) {
        regs[0] = newConfig;
        n = 1;
    } else if (spansion) {
        regs[0] = newStatus;
        regs[1] = newConfig;
        n = 2;
    } else {
        regs[0] = newStatus;
        n = 1;
    }
    r = sspiManualDataTransfer(p, 0, regs, n, nullptr, 0);
    if (r == SSPI_OK)
        r = sspiWaitReady(p, 1, true, kDeadlineStatusWrite);
    if (r != SSPI_OK)
        return r;
    r = readRegister(p, 0x05, &status);
    sayDebug(p, " sspiActivateQuadMode status= %x\n", r);
    if (r != SSPI_OK)
        return r;
    if (inSecond) {
        r = readRegister(p, 0x35, &config);
        if (r != SSPI_OK)
            return r;
    }
    sayDebug(p, "Read back Register is %x, Config Register is %x\n", status, config);
    const uint8_t reg = inSecond ? config : status;
    if ((reg & bit) != wanted) {
        sayError(p, "Quad mode modifications failed '%x' & '%x' != %x ", reg, bit, wanted);
        return SSPI_VERIFY_FAILED;
    }
    sayDebug(p, "Quad mode has been %s successfully.", enable ? "activated" : "deactivated");
    return SSPI_OK;
}

int sspiEraseSector(SpiParams* p, uint32_t a) {
    at(p, "block erase", a);
    int r = sspiSendCommandWEN(p, false);
    if (r != SSPI_OK)
        return r;
    r = opcodeAndAddress(p, above16MiB(a) ? 0xDC : 0xD8, a, true, false, true);
    if (r != SSPI_OK)
        return r;
    return waitOperation(p, &p->eraseBusyUs, kErasePollUs, kDeadlineBlockErase);
}

int sspiEraseChip(SpiParams* p) {
    at(p, "chip erase", 0);
    int r = wr(p, kRegIoMode, 0);
    if (r == SSPI_OK)
        r = clearSpansionStatus(p);
    if (r == SSPI_OK)
        r = sspiSendCommandWEN(p, false);
    if (r == SSPI_OK)
        r = sspiClearBlockProtection(p);
    // Writing the status register drops the write enable: ask again.
    if (r == SSPI_OK)
        r = sspiSendCommandWEN(p, false);
    if (r == SSPI_OK)
        r = command(p, 0x60);
    if (r != SSPI_OK)
        return r;
    static const char kSpinner[] = "\\|/-";
    sayLine(p, "CS%d: Erasing complete flash %c", p->userChipSelect, kSpinner[0]);
    const uint64_t perSize = uint64_t(40000) * ((uint64_t(p->flashInfo.size) + 0x1FFFFF) / 0x200000);
    const uint64_t started = flashNowMs();
    const uint64_t budget = std::max<uint64_t>(400000, perSize);
    const uint64_t deadline = started + budget;
    // On a terminal the spinner line is redrawn every half second; elsewhere a
    // line every 10 s says how long the erase has taken so far.
    const bool redraws = p->report != nullptr && p->report->redraws();
    for (unsigned k = 1;; ++k) {
        r = sspiCheckStatus(p, true);
        if (r != SSPI_BUSY)
            return r;
        if (flashNowMs() >= deadline) {
            sayError(p, "The flash on chip select %d is still busy after its chip erase deadline.",
                     p->userChipSelect);
            return SSPI_FAILURE;
        }
        if (redraws || k % 20 == 0) {
            sayEraseLine(p);
            sayLine(p, "CS%d: Erasing complete flash %c %llu s elapsed (the part is given up to %llu s)",
                    p->userChipSelect, kSpinner[k % 4],
                    static_cast<unsigned long long>((flashNowMs() - started) / 1000),
                    static_cast<unsigned long long>(budget / 1000));
        }
        flashSleepMs(500);
    }
}

int sspiEraseRange(SpiParams* p, uint32_t offset, uint32_t length) {
    if (length == 0)
        return SSPI_OK;
    if (!bytes::rangeFits(offset, length, p->flashInfo.size))
        return SSPI_BAD_PARAMETERS;
    at(p, "erase", offset);
    int r = wr(p, kRegIoMode, 0);
    if (r == SSPI_OK)
        r = clearSpansionStatus(p);
    if (r == SSPI_OK && !p->protectionCleared)
        r = sspiClearBlockProtection(p);
    if (r != SSPI_OK)
        return r;
    const uint64_t end = uint64_t(offset) + length;
    const uint64_t area = p->preserveUnit != 0 ? p->preserveUnit : k256KiB;
    const uint64_t step = p->eraseUnit != 0 ? p->eraseUnit : k64KiB;
    bool first = true;
    std::vector<uint8_t> keep;
    for (uint64_t a = offset - offset % area; a < end; a += area) {
        // A stop signal ends the erase between two areas, never between an
        // area's erase and the write-back of the bytes it preserves.
        if (stopRequested(p))
            return SSPI_FAILURE;
        const uint64_t areaEnd = std::min<uint64_t>(a + area, p->flashInfo.size);
        // Bytes of the area outside the range are read first (whole words,
        // 0xFF inside the range) and programmed back after the erase.
        const uint64_t headEnd =
            offset > a ? std::min<uint64_t>((uint64_t(offset) + 3) & ~uint64_t(3), areaEnd) : a;
        const uint64_t tailStart = end < areaEnd ? (end & ~uint64_t(3)) : areaEnd;
        keep.assign(areaEnd - a, 0xFF);
        if (headEnd > a) {
            at(p, "preserving read", a);
            r = sspiRead(p, uint32_t(a), uint32_t(headEnd - a), keep.data());
            if (r != SSPI_OK)
                return r;
        }
        if (tailStart < areaEnd) {
            at(p, "preserving read", tailStart);
            r = sspiRead(p, uint32_t(tailStart), uint32_t(areaEnd - tailStart),
                         keep.data() + (tailStart - a));
            if (r != SSPI_OK)
                return r;
        }
        for (uint64_t k = std::max<uint64_t>(a, offset); k < std::min<uint64_t>(areaEnd, end); ++k)
            keep[k - a] = 0xFF;
        for (uint64_t s = a; s < areaEnd; s += step) {
            if (first)
                sayLine(p, "CS%d: Erasing sector containing offset 0x%x...", p->userChipSelect, uint32_t(s));
            else {
                sayEraseLine(p);
                sayLine(p, "CS%d: Erasing sector containing offset 0x%x...", p->userChipSelect, uint32_t(s));
            }
            first = false;
            r = sspiEraseSector(p, uint32_t(s));
            if (r != SSPI_OK)
                return SSPI_FAILURE;
        }
        bool anyKept = false;
        for (uint8_t b : keep)
            if (b != 0xFF) {
                anyKept = true;
                break;
            }
        if (anyKept) {
            r = programRange(p, uint32_t(a), keep.data(), uint32_t(keep.size()), false, false);
            if (r != SSPI_OK)
                return r;
        }
    }
    return SSPI_OK;
}

int sspiRead(SpiParams* p, uint32_t offset, uint32_t length, uint8_t* buffer) {
    if (offset % 4 != 0) {
        sayError(p, "Invalid flash write buffer offset alignment.");
        return SSPI_FAILURE;
    }
    if (!bytes::rangeFits(offset, length, p->flashInfo.size))
        return SSPI_BAD_PARAMETERS;
    int r = wr(p, kRegIoMode, 0);
    if (r != SSPI_OK)
        return r;
    const uint32_t page = p->flashInfo.page;
    for (uint32_t done = 0; done < length;) {
        const uint32_t a = offset + done;
        uint32_t n = std::min(page, length - done);
        if (a < k16MiB && uint64_t(a) + n > k16MiB)
            n = k16MiB - a; // never cross 16 MiB with a 3-byte address
        if (p->failedOperation != nullptr)
            p->failedOffset = a;
        const bool bracket = winbond4ByteBracket(p, a);
        if (bracket && (r = command(p, 0xB7)) != SSPI_OK)
            return r;
        r = opcodeAndAddress(p, above16MiB(a) ? 0x13 : 0x03, a, true, false, false);
        if (r == SSPI_OK)
            r = sspiManualDataTransfer(p, 0, nullptr, 0, buffer + done, n);
        if (r != SSPI_OK)
            return r;
        if (bracket && (r = command(p, 0xE9)) != SSPI_OK)
            return r;
        done += n;
    }
    return SSPI_OK;
}

int sspiWrite(SpiParams* p, uint32_t offset, const uint8_t* data, uint32_t length) {
    if (offset % 4 != 0) {
        sayError(p, "Invalid flash write buffer offset alignment.");
        return SSPI_FAILURE;
    }
    if (!bytes::rangeFits(offset, length, p->flashInfo.size))
        return SSPI_BAD_PARAMETERS;
    at(p, "write", offset);
    int r = wr(p, kRegIoMode, 0);
    if (r == SSPI_OK)
        r = clearSpansionStatus(p);
    if (r == SSPI_OK && !p->protectionCleared)
        r = sspiClearBlockProtection(p);
    if (r != SSPI_OK)
        return r;
    const bool quad = quadAllowed(p);
    r = sspiActivateQuadMode(p, (p->modeFlags & kSpiModeNoQuadMask) == 0);
    if (r != SSPI_OK) {
        sayError(p, "Configuration register action failed.");
        return r;
    }
    sayLine(p, "CS%d Write starting address: 0x%X...", p->userChipSelect, offset);
    r = programRange(p, offset, data, length, quad, true);
    if (r != SSPI_OK)
        return r;
    at(p, "write disable", offset + length);
    return sspiSendCommandWRDI(p);
}

// ---------------------------------------------------------------------------
// Wrappers
// ---------------------------------------------------------------------------

namespace {

// Fills the record for the user's chip select n of the session's switch.
void mapChipSelect(FlashSession& s, uint32_t n, SpiParams* p) {
    const bool orrin2 = s.family == TESSEL_FAMILY_ORRIN2;
    std::memset(p, 0, sizeof *p);
    p->accessors = ssDeviceAccessors();
    p->device = s.handle;
    p->report = s.report;
    p->controllerBase = (orrin2 && n >= 3) ? kSpiController1 : kSpiController0;
    p->chipSelect = uint8_t(p->controllerBase == kSpiController1 ? n - 3 : n);
    p->userChipSelect = uint8_t(n);
    std::memset(s.transferBuffer, 0, sizeof s.transferBuffer);
    p->transferBuffer = s.transferBuffer;
    p->transferBufferSize = sizeof s.transferBuffer;
    const uint32_t unit = orrin2 ? 0x4000000 : 0x2000000;
    if (n == 0) {
        p->windowBase = 0x10000000;
        p->windowSize = 0x8000000;
    } else {
        p->windowBase = 0x18000000 + (n - 1) * unit;
        p->windowSize = unit;
    }
}

// The mode flags of one operation: a write's quad choice, or the show
// command's variant (single I/O, only the low byte changed).
void applyMode(SpiParams* p, bool quad, bool show) {
    if (show)
        p->modeFlags = (p->modeFlags & 0x3E) | 0x80;
    else
        p->modeFlags = (p->modeFlags & 0xFF5FFC3F) | 0xA00100 | (quad ? 0 : kSpiModeSingleIo);
}

void reportFailure(const SpiParams& p) {
    if (p.failedOperation != nullptr)
        sayError(&p, "Flash %s failed on chip select %d at flash offset 0x%08llX.", p.failedOperation,
                 p.userChipSelect, static_cast<unsigned long long>(p.failedOffset));
}

// The session's record of the chip select, its part identified by the first
// operation of the command that needs it. nullptr (message printed: an error
// for the show variant, a debug line otherwise) when it cannot be.
SpiParams* sessionPart(FlashSession& s, bool quad, uint32_t cs, bool show) {
    int r = SSPI_BAD_CHIP_SELECT;
    if (cs > 4)
        sayError(s.report, "Invalid chip select value specified. CS value is %d and max allowed is %d",
                 static_cast<int>(cs), 4);
    if (cs <= 4 && s.handle != nullptr) {
        SpiParams& p = s.part[cs];
        if (s.identified[cs]) {
            // The session may have been copied: the record points into this one.
            p.device = s.handle;
            p.report = s.report;
            p.transferBuffer = s.transferBuffer;
            applyMode(&p, quad, show);
            p.failedOperation = nullptr;
            return &p;
        }
        mapChipSelect(s, cs, &p);
        applyMode(&p, quad, show);
        r = sspiIdentify(&p);
        if (r == SSPI_OK) {
            s.identified[cs] = true;
            return &p;
        }
    }
    if (show)
        sayError(s.report, "Flash initialization failed with error code %d", r);
    else
        sayDebug(s.report, "Flash initialization failed with error code %d", r);
    return nullptr;
}

// The part for an operation that is not the show command's.
SpiParams* operationPart(FlashSession& s, bool quad, uint32_t cs) {
    SpiParams* p = sessionPart(s, quad, cs, false);
    if (p == nullptr)
        sayError(s.report, "Unable to initialize the flash device handlers.");
    return p;
}

bool rangeOk(const SpiParams& p, uint32_t offset, uint32_t length) {
    if (bytes::rangeFits(offset, length, p.flashInfo.size))
        return true;
    sayError(&p, "Invalid flash length specified. Flash size is '%d' and given Offset '%d' to '%d' bytes",
             static_cast<int>(p.flashInfo.size), static_cast<int>(offset), static_cast<int>(length));
    return false;
}

} // namespace

int ssFlashOpInitialize(FlashSession& session, bool quadAllowed, uint32_t chipSelect, SpiParams* record) {
    const SpiParams* p = sessionPart(session, quadAllowed, chipSelect, false);
    if (p == nullptr)
        return 1;
    if (record != nullptr)
        *record = *p;
    return 0;
}

int ssFlashOpInitializeForShow(FlashSession& session, uint32_t chipSelect, SpiParams* record) {
    const SpiParams* p = sessionPart(session, false, chipSelect, true);
    if (p == nullptr)
        return 1;
    if (record != nullptr)
        *record = *p;
    return 0;
}

int ssFlashOpEraseComplete(FlashSession& session, uint32_t chipSelect) {
    SpiParams* p = operationPart(session, false, chipSelect);
    if (p == nullptr)
        return 1;
    if (sspiEraseChip(p) != SSPI_OK) {
        reportFailure(*p);
        sayError(p, "Unable to complete the flash device erase operation.");
        return 1;
    }
    return 0;
}

int ssFlashOpErasePartial(FlashSession& session, uint32_t chipSelect, uint32_t offset, uint32_t length) {
    SpiParams* p = operationPart(session, false, chipSelect);
    if (p == nullptr || !rangeOk(*p, offset, length))
        return 1;
    if (sspiEraseRange(p, offset, length) != SSPI_OK) {
        reportFailure(*p);
        sayError(p, "Unable to complete the flash erase operation for the offset %08x and size %d", offset,
                 static_cast<int>(length));
        return 1;
    }
    return 0;
}

namespace {

// What a download or program checks before the flash is touched: the data,
// the offset's alignment, the part and the range.
SpiParams* prepareWrite(FlashSession& s, bool quadAllowed, uint32_t chipSelect, const uint8_t* data,
                        uint32_t offset, uint32_t length) {
    if (data == nullptr) {
        sayError(s.report, "Invalid data specified. Data is null for the download operation.");
        return nullptr;
    }
    if (offset % 4 != 0) {
        sayError(s.report, "Invalid flash write buffer offset alignment.");
        return nullptr;
    }
    SpiParams* p = operationPart(s, quadAllowed, chipSelect);
    return p != nullptr && rangeOk(*p, offset, length) ? p : nullptr;
}

} // namespace

int ssFlashOpDownload(FlashSession& session, bool quadAllowed, uint32_t chipSelect, const uint8_t* data,
                      uint32_t offset, uint32_t length) {
    // Everything is checked before anything is erased.
    SpiParams* p = prepareWrite(session, quadAllowed, chipSelect, data, offset, length);
    if (p == nullptr)
        return 1;
    if (sspiEraseRange(p, offset, length) != SSPI_OK) {
        reportFailure(*p);
        sayError(p, "Unable to complete the flash erase operation for the offset %08x and size %d", offset,
                 static_cast<int>(length));
        return 1;
    }
    if (sspiWrite(p, offset, data, length) != SSPI_OK) {
        reportFailure(*p);
        sayError(p, "Unable to complete the flash write operation. Flash write failed.");
        return 1;
    }
    return 0;
}

int ssFlashOpProgram(FlashSession& session, bool quadAllowed, uint32_t chipSelect, const uint8_t* data,
                     uint32_t offset, uint32_t length) {
    SpiParams* p = prepareWrite(session, quadAllowed, chipSelect, data, offset, length);
    if (p == nullptr)
        return 1;
    const int rc = sspiWrite(p, offset, data, length);
    if (rc != SSPI_OK) {
        reportFailure(*p);
        return rc;
    }
    return 0;
}

int ssFlashOpUpload(FlashSession& session, uint32_t chipSelect, uint8_t* buffer, uint32_t offset,
                    uint32_t length) {
    if (buffer == nullptr) {
        sayError(session.report, "Invalid data specified. Data is null for the upload operation.");
        return 1;
    }
    SpiParams* p = operationPart(session, false, chipSelect);
    if (p == nullptr || !rangeOk(*p, offset, length))
        return 1;
    at(p, "read", offset);
    if (sspiRead(p, offset, length, buffer) != SSPI_OK) {
        reportFailure(*p);
        sayError(p, "Unable to complete the flash read operation. Flash read failed.");
        return 1;
    }
    return 0;
}
