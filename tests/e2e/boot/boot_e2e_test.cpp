// veldboot in the emulator: the real ARM ELF boots from its entry point on a
// Cortex-A15 model of the chip; the tests check what the UART shows, what the
// boot-status and recovery registers receive, what lands in RAM and how the MMU is
// left at hand-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "boot/core/mmu.h"
#include <unicorn/unicorn.h>

#include "sim/sim.h"
#include "tests/e2e/boot/blob.h"

using namespace bootblob;
using veldsim::BootConfig;
using veldsim::BootRun;

namespace {

// 0x49C000 is 4833280, the "max" the transcripts print. It is the length of the decompression area
// from the image base (0xB4000) up to the staging area: 0xB4000 + 0x49C000 = 0x550000. So the size
// one past it is the first that must be refused.
constexpr uint32_t kMaxDecomp = 0x49C000;
// Where the tables are expected in RAM; the startup test compares both TTBR0 and the builder's
// level-1 address against it.
constexpr uint32_t kTtb = 0x7EA000;

// The format attribute lets the compiler check each call's arguments against its format string.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    // Output longer than 511 characters is cut off by vsnprintf, not overflowed; every expected
    // line here is far shorter.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Reads four bytes little-endian, the inverse of put32. For example, bytes 43 42 4c 5a give
// 0x5A4C4243.
uint32_t get32(const std::string& s, size_t off) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; b--) {
        v = (v << 8) | static_cast<uint8_t>(s[off + b]);
    }
    return v;
}

// Each line as the UART shows it: line feed then carriage return.
std::string uartLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        // Line feed comes before carriage return, so a transcript built with "\r\n" would never
        // match.
        out += l + "\n\r";
    }
    return out;
}

// The transcript of a successful boot of a blob at 0x550000 with the descriptor at
// descOffset; the harness's timer advances 1000 us per read.
std::string successTranscript(const std::string& blob, uint32_t descOffset = 0) {
    // The descriptor's address in target memory is the staging address plus its offset in the
    // blob. The compressed source printed below starts 16 bytes later, past the descriptor.
    uint32_t desc = veldsim::kStaging + descOffset;
    // compSize is read back from the blob rather than recomputed, so specs that override it still
    // yield a matching transcript.
    uint32_t compSize = get32(blob, descOffset + 4);
    // The times follow from the harness's 1000 us per timer read: entry at 1000, decompression
    // taking 1000, and hand-off at 4000.
    return uartLines({
        "BOOT: entry 1000 usec",
        fmt("BOOT: BlobAddr=0x%08x BlobSize=%zu", veldsim::kStaging, blob.size()),
        fmt("BOOT: ZLBC descriptor at 0x%08x compSize=%u decompSize=%u elfOff=%u", desc, compSize,
            get32(blob, descOffset + 8), get32(blob, descOffset + 12)),
        fmt("BOOT: decompressing src=0x%08x (%u bytes) -> dst=0x000b4000 (max 4833280)", desc + 16, compSize),
        "BOOT TIMING: decompress=1000 us",
        "BOOT: handoff 4000 usec",
    });
}

// Boot-status values for the codes in order, each post toggling bit 31 of its register
// (both registers start at 0 in the harness).
std::vector<veldsim::RegWrite> statusSequence(const std::vector<uint32_t>& codesOnA) {
    // The harness starts both registers at 0, so the B register gets a single post with bit 31
    // set. After that, each code on A sets bit 31 only if the previous A value had it clear. For
    // {0x580, 0x582} this gives 0x80000580, then 0x582.
    std::vector<veldsim::RegWrite> seq = {{veldsim::kBootStatusB, 0x80000600}};
    uint32_t prev = 0;
    for (uint32_t c : codesOnA) {
        uint32_t v = c | (~prev & 0x80000000u);
        seq.push_back({veldsim::kBootStatusA, v});
        prev = v;
    }
    return seq;
}

void expectStatus(const BootRun& run, const std::vector<uint32_t>& codesOnA) {
    auto want = statusSequence(codesOnA);
    // This is an ASSERT so that a shorter run.status stops the test before the loop indexes past
    // its end.
    ASSERT_EQ(run.status.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(run.status[i].addr, want[i].addr) << "post " << i;
        EXPECT_EQ(run.status[i].value, want[i].value) << "post " << i;
    }
}

// cfg is taken by value so the caller's config is not changed when the blob is stored into it.
BootRun boot(const std::string& blob, BootConfig cfg = {}) {
    cfg.blob = bytes(blob);
    return veldsim::runBoot(VELDBOOT_ELF, cfg);
}

// Discards the builder's log output so the host-side table build prints nothing.
void quiet(void*, const char*, ...) {}

// The tables the builder produces for the ELF's own layout, built on the host.
std::vector<uint8_t> expectedTables(const BootRun& run, uint32_t* l1) {
    // mem stands for the MMU_TABLE_BYTES of target RAM that start at kTtb. mmuInit is given both
    // the host buffer and that target address, and the test later compares it against run.ram at
    // kTtb.
    std::vector<uint8_t> mem(MMU_TABLE_BYTES, 0);
    MmuBook book;
    MmuBuilder b;
    mmuInit(&b, mem.data(), kTtb, &book, quiet, nullptr);
    // The layout comes from the linked ELF's own symbols, so the host build matches whatever
    // addresses the link produced.
    MmuLayout layout = {run.symbols.at("__ram_code_start"),
                        run.symbols.at("__ram_code_end") - run.symbols.at("__ram_code_start"),
                        run.symbols.at("__ram_data_start")};
    // EXPECT rather than ASSERT, because a helper returning a value cannot use ASSERT. A build
    // failure is still reported, and the comparison then fails as well.
    EXPECT_EQ(mmuBuildTables(&b, mmuStaticRegions, &layout), MMU_OK);
    *l1 = b.l1Phys;
    return mem;
}

} // namespace

// Parameterised on the image size in bytes.
class BootHandoff : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BootHandoff, InflatesImageAndEntersItInArmState) {
    std::string image = makeImage(GetParam());
    std::string blob = makeBlob(image);
    BootRun run = boot(blob);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.uart, successTranscript(blob));
    expectStatus(run, {0x580, 0x582, 0x583, 0x584});
    EXPECT_TRUE(run.recovery.empty());
    EXPECT_TRUE(run.watchdog.empty());

    ASSERT_TRUE(run.handedOff);
    EXPECT_EQ(run.pc, veldsim::kImageBase);
    // CPSR bit 5 is the Thumb bit and bits 4:0 are the mode; 0x13 is supervisor.
    EXPECT_EQ(run.handoffCpsr & 0x20u, 0u) << "image entered in Thumb state";
    EXPECT_EQ(run.handoffCpsr & 0x1Fu, 0x13u) << "still in supervisor mode";

    // The image byte for byte, and the rest of the area up to the staging area zeroed.
    ASSERT_EQ(std::memcmp(run.ram.data() + veldsim::kImageBase, image.data(), image.size()), 0);
    const uint8_t* rest = run.ram.data() + veldsim::kImageBase + image.size();
    // This is zero when the image is kMaxDecomp bytes. all_of is then true on the empty range, so
    // the largest case checks only the image bytes.
    size_t restLen = kMaxDecomp - image.size();
    EXPECT_TRUE(std::all_of(rest, rest + restLen, [](uint8_t v) { return v == 0; }));

    // The main stack stayed within its 0x800 bytes: the mode stacks below it are untouched.
    const uint8_t* modeStacks = run.ram.data() + 0x7E8400;
    EXPECT_TRUE(std::all_of(modeStacks, modeStacks + 0x400, [](uint8_t v) { return v == 0; }));
}

// The sizes run from 64 KiB up to exactly the largest size the boot stage accepts.
INSTANTIATE_TEST_SUITE_P(Sizes, BootHandoff, ::testing::Values(0x10000u, 0x100000u, 0x400000u, kMaxDecomp));

TEST(BootStartup, ProgramsTimerVectorsAndMmu) {
    std::string blob = makeBlob(makeImage(0x8000));
    BootRun run = boot(blob);
    ASSERT_TRUE(run.handedOff) << run.uart;

    // Timer started with a 1 us tick.
    ASSERT_EQ(run.timer.size(), 3u);
    EXPECT_EQ(run.timer[0].addr, 0x10u);
    EXPECT_EQ(run.timer[0].value, 200u);
    EXPECT_EQ(run.timer[1].addr, 0x0Cu);
    EXPECT_EQ(run.timer[1].value, 1u);
    EXPECT_EQ(run.timer[2].addr, 0x14u);
    EXPECT_EQ(run.timer[2].value, 8u);

    // VBAR is expected at the start of RAM_CODE, which is also where the __vectors symbol lies.
    EXPECT_EQ(run.vbar, 0x660000u);
    EXPECT_EQ(run.sctlr & 0x2000u, 0u) << "high vectors still selected";
    EXPECT_EQ(run.sctlr & 0x1805u, 0x1805u) << "MMU, caches and branch prediction enabled";
    EXPECT_EQ(run.ttbcr, 0xB0002000u);
    EXPECT_EQ(run.mair0, 0x44044F4Fu);
    EXPECT_EQ(run.mair1, 0xCCCCCCCCu);
    EXPECT_EQ(run.dacr, 0x55555555u);

    // Layout: RAM_DATA on the 4 KiB boundary right after RAM_CODE.
    uint32_t codeStart = run.symbols.at("__ram_code_start");
    uint32_t codeEnd = run.symbols.at("__ram_code_end");
    EXPECT_EQ(codeStart, 0x660000u);
    // This rounds the end of code up to the next 4 KiB boundary: 0x661234 becomes 0x662000, while
    // an already aligned 0x662000 stays the same.
    EXPECT_EQ(run.symbols.at("__ram_data_start"), (codeEnd + 0xFFFu) & ~0xFFFu);
    EXPECT_EQ(run.symbols.at("__vectors"), 0x660000u);

    // The translation tables in the chip's TTB are exactly the builder's.
    uint32_t l1 = 0;
    // The emulated chip must hold byte for byte the tables the host builder makes from the same
    // layout. A change to the builder or to the linker layout shows up here.
    auto want = expectedTables(run, &l1);
    EXPECT_EQ(run.ttbr0, l1);
    EXPECT_EQ(l1, kTtb);
    EXPECT_EQ(std::memcmp(run.ram.data() + kTtb, want.data(), want.size()), 0);
}

TEST(BootStartup, RunningTimerIsLeftAlone) {
    BootConfig cfg;
    // When the timer is already counting, the boot stage must not program it; run.timer must then
    // stay empty.
    cfg.timerRunningAt = 50000;
    BootRun run = boot(makeBlob(makeImage(0x1000)), cfg);
    ASSERT_TRUE(run.handedOff) << run.uart;
    EXPECT_TRUE(run.timer.empty());
    // The start-up's check read 51000; mainBoot's reads follow.
    EXPECT_EQ(run.uart.rfind("BOOT: entry 52000 usec\n\r", 0), 0u) << run.uart;
    EXPECT_NE(run.uart.find("BOOT: handoff 55000 usec\n\r"), std::string::npos) << run.uart;
}

TEST(BootStartup, ChipC030RevA0KeepsDataCacheOff) {
    struct Case {
        uint32_t id, rev;
        bool dcache;
    } cases[] = {{0xC0300000, 0xA0, false}, {0xC0300000, 0xA1, true}, {0xC0310000, 0xA0, true}};
    std::string blob = makeBlob(makeImage(0x2000));
    for (const auto& c : cases) {
        BootConfig cfg;
        cfg.chipId = c.id;
        cfg.chipRev = c.rev;
        BootRun run = boot(blob, cfg);
        ASSERT_TRUE(run.handedOff) << run.uart;
        EXPECT_EQ((run.sctlr & 0x4u) != 0, c.dcache) << std::hex << c.id << " rev " << c.rev;
        // MMU, instruction cache and branch prediction (bits 0, 11 and 12) must be on in every
        // case, whatever happens to the data cache.
        EXPECT_EQ(run.sctlr & 0x1801u, 0x1801u);
    }
}

// ---- failures: message, 0x58F, watchdog off, recovery 0x2E000002 ----

struct FailCase {
    const char* name;
    BootConfig cfg;
    std::string blob;
    // When decompressStarted is true, the status sequence includes 0x582 before 0x58F; when false
    // it goes straight from 0x580 to 0x58F.
    std::vector<std::string> tail; // the lines after "BOOT: BlobAddr=..."
    bool decompressStarted;
};

void expectFailure(const FailCase& c) {
    SCOPED_TRACE(c.name);
    BootConfig cfg = c.cfg;
    BootRun run = boot(c.blob, cfg);
    ASSERT_EQ(run.error, "");
    // infoAddr and infoSize override what BOOT_INFO reports. Without them the expected line uses
    // the real blob address and size, so that line shows what the boot stage was told.
    uint32_t addr = cfg.infoAddr.value_or(cfg.blobAddr);
    uint32_t size = cfg.infoSize.value_or(static_cast<uint32_t>(c.blob.size()));
    std::vector<std::string> lines = {"BOOT: entry 1000 usec",
                                      fmt("BOOT: BlobAddr=0x%08x BlobSize=%u", addr, size)};
    lines.insert(lines.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(run.uart, uartLines(lines));
    if (c.decompressStarted) {
        expectStatus(run, {0x580, 0x582, 0x58F});
    } else {
        expectStatus(run, {0x580, 0x58F});
    }
    // A single write of 0 to the watchdog and a single recovery request are expected, however the
    // boot failed.
    EXPECT_EQ(run.watchdog, std::vector<uint32_t>{0});
    EXPECT_EQ(run.recovery, std::vector<uint32_t>{0x2E000002});
    EXPECT_FALSE(run.handedOff);
}

TEST(BootFailure, BlobInfoChecks) {
    std::string good = makeBlob(makeImage(0x1000));
    BootConfig noAddr;
    noAddr.infoAddr = 0;
    BootConfig noSize;
    noSize.infoSize = 0;
    BootConfig tiny;
    // 15 is one byte short of the 16-byte descriptor.
    tiny.infoSize = 15;
    BootConfig overlap;
    // The blob starts at 0x540000, inside the decompression area that ends at 0x550000. Its 65537
    // bytes also run past that end.
    overlap.infoAddr = 0x540000;
    overlap.infoSize = 0x10001;
    for (const FailCase& c : {
             FailCase{
                 "no address", noAddr, good, {"BOOT: ERROR - no compressed blob info in BOOT_INFO"}, false},
             FailCase{"no size", noSize, good, {"BOOT: ERROR - no compressed blob info in BOOT_INFO"}, false},
             FailCase{
                 "too small", tiny, good, {"BOOT: ERROR - blob size 15 too small for descriptor"}, false},
             FailCase{
                 "reaches into the image area",
                 overlap,
                 good,
                 {"BOOT: ERROR - blob at 0x00540000 (65537 bytes) overlaps the decompression area or wraps"},
                 false},
         }) {
        expectFailure(c);
    }
}

TEST(BootFailure, DescriptorChecks) {
    std::string image = makeImage(0x1000);
    std::string stream = deflateRaw(image);

    std::string noMagic = makeBlobFromStream(stream, 0x1000);
    // Overwrites the low byte of the little-endian magic, so no offset in the blob holds a
    // descriptor.
    noMagic[0] = 'X';
    BlobSpec zeroComp;
    zeroComp.compSize = 0;
    // Only the 16 descriptor bytes are kept, with compSize 0 and no stream header behind them; the
    // search must report no descriptor.
    std::string onlyDesc = makeBlobFromStream("", 0x1000, zeroComp).substr(0, 16);
    BlobSpec tooBig;
    tooBig.decompSize = kMaxDecomp + 1;
    BlobSpec farElf;
    // 0x40001 is one past the largest elfOff the case name allows. Such a descriptor is treated as
    // not found rather than printed.
    farElf.elfOff = 0x40001;

    for (const FailCase& c : {
             FailCase{"no magic",
                      {},
                      noMagic,
                      {fmt("BOOT: ERROR - ZLBC descriptor not found in blob at 0x00550000 (%zu bytes)",
                           noMagic.size())},
                      false},
             FailCase{"16-byte blob with compSize 0",
                      {},
                      onlyDesc,
                      {"BOOT: ERROR - ZLBC descriptor not found in blob at 0x00550000 (16 bytes)"},
                      false},
             FailCase{"elfOff above 0x40000",
                      {},
                      makeBlobFromStream(stream, 0x1000, farElf),
                      {fmt("BOOT: ERROR - ZLBC descriptor not found in blob at 0x00550000 (%zu bytes)",
                           24 + stream.size())},
                      false},
             FailCase{"decompSize too large",
                      {},
                      makeBlobFromStream(stream, 0x1000, tooBig),
                      {fmt("BOOT: ZLBC descriptor at 0x00550000 compSize=%zu decompSize=4833281 elfOff=0",
                           8 + stream.size()),
                       "BOOT: ERROR - decompressedSize 4833281 exceeds max 4833280 (would overlap staging at "
                       "0x00550000)"},
                      false},
         }) {
        expectFailure(c);
    }
}

TEST(BootFailure, DecompressionFailures) {
    std::string image = makeImage(0x4000);
    std::string stream = deflateRaw(image);
    uint32_t compSize = static_cast<uint32_t>(8 + stream.size());
    std::string descLine =
        fmt("BOOT: ZLBC descriptor at 0x00550000 compSize=%u decompSize=16384 elfOff=0", compSize);
    std::string decLine =
        fmt("BOOT: decompressing src=0x00550010 (%u bytes) -> dst=0x000b4000 (max 4833280)", compSize);

    // A deflate stream with an invalid block type (3) right at its start.
    std::string corrupt = stream;
    // 0x07 sets the final-block bit and both block-type bits, giving block type 3.
    corrupt[0] = static_cast<char>(0x07);
    std::string corruptBlob = makeBlobFromStream(corrupt, 0x4000);
    // The dump starts with the 8-byte stream header: the magic as 43 42 4c 5a and the size 0x4000
    // little-endian as 00 40 00 00. It then shows the first 8 stream bytes.
    std::string firstBytes = "43 42 4c 5a 00 40 00 00";
    for (int i = 0; i < 8; i++) {
        firstBytes += fmt(" %02x", static_cast<uint8_t>(corrupt[i]));
    }

    BlobSpec declaresTooMuch;
    // Only the stream header's size is raised; the descriptor's decompSize remains 0x4000, so the
    // descriptor check passes.
    declaresTooMuch.headerSize = kMaxDecomp + 1;
    std::string bigBlob = makeBlobFromStream(stream, 0x4000, declaresTooMuch);
    std::string bigFirst =
        fmt("43 42 4c 5a %02x %02x %02x %02x", (kMaxDecomp + 1) & 0xFF, ((kMaxDecomp + 1) >> 8) & 0xFF,
            ((kMaxDecomp + 1) >> 16) & 0xFF, (kMaxDecomp + 1) >> 24);
    for (int i = 0; i < 8; i++) {
        bigFirst += fmt(" %02x", static_cast<uint8_t>(stream[i]));
    }

    // A stream that inflates to 1024 bytes under a descriptor that says 65536.
    std::string shortImage = makeImage(0x400);
    std::string shortStream = deflateRaw(shortImage);
    BlobSpec saysMore;
    saysMore.decompSize = 0x10000;
    // The stream header still says 0x400 because headerSize defaults to the image size; only the
    // descriptor claims 0x10000.
    std::string shortBlob = makeBlobFromStream(shortStream, 0x400, saysMore);
    uint32_t shortComp = static_cast<uint32_t>(8 + shortStream.size());
    std::string shortFirst = "43 42 4c 5a 00 04 00 00";
    for (int i = 0; i < 8; i++) {
        shortFirst += fmt(" %02x", static_cast<uint8_t>(shortStream[i]));
    }

    for (const FailCase& c : {
             FailCase{
                 "image shorter than decompSize",
                 {},
                 shortBlob,
                 {fmt("BOOT: ZLBC descriptor at 0x00550000 compSize=%u decompSize=65536 elfOff=0", shortComp),
                  fmt("BOOT: decompressing src=0x00550010 (%u bytes) -> dst=0x000b4000 (max 4833280)",
                      shortComp),
                  fmt("BOOT: ERROR - zlibDecDecompressBuffer failed status=2 in=%u out=1024", shortComp),
                  "BOOT: first 16 bytes at compressedAddr 0x00550010: " + shortFirst},
                 true},
             FailCase{"corrupt stream",
                      {},
                      corruptBlob,
                      {descLine, decLine, "BOOT: ERROR - zlibDecDecompressBuffer failed status=2 in=9 out=0",
                       "BOOT: first 16 bytes at compressedAddr 0x00550010: " + firstBytes},
                      true},
             FailCase{"stream declares more than the capacity",
                      {},
                      bigBlob,
                      {descLine, decLine, "BOOT: ERROR - zlibDecDecompressBuffer failed status=3 in=0 out=0",
                       "BOOT: first 16 bytes at compressedAddr 0x00550010: " + bigFirst},
                      true},
         }) {
        expectFailure(c);
    }
}

// ---- data aborts after hand-off: resumed or recovery, by BOOT_INFO byte 0x3A ----

namespace {

// ARM code at the image base: three loads from 0x1000 (low RAM below the mapped
// regions keeps the level-1 default attributes without the access flag, so each
// load aborts) - in ARM state, as a 16-bit Thumb and as a
// 32-bit Thumb instruction - each followed by writing 'A', 'B', 'C' to the UART.
const uint8_t kAbortImage[] = {
    0x00, 0x00, 0x01, 0xe3, 0x00, 0x00, 0x40, 0xe3, // movw r0, #0x1000; movt r0, #0
    0x00, 0x30, 0x00, 0xe3, 0x05, 0x3a, 0x42, 0xe3, // movw r3, #0; movt r3, #0x2a05
    0x00, 0x10, 0x90, 0xe5,                         // ldr r1, [r0]
    0x41, 0x20, 0xa0, 0xe3, 0x00, 0x20, 0x83, 0xe5, // mov r2, #'A'; str r2, [r3]
    0x01, 0x40, 0x8f, 0xe2, 0x14, 0xff, 0x2f, 0xe1, // add r4, pc, #1; bx r4
    0x01, 0x68,                                     // ldr r1, [r0]       (Thumb, 16-bit)
    0x42, 0x22, 0x1a, 0x60,                         // movs r2, #'B'; str r2, [r3]
    0xd0, 0xf8, 0x00, 0x10,                         // ldr.w r1, [r0]     (Thumb, 32-bit)
    0x43, 0x22, 0x1a, 0x60,                         // movs r2, #'C'; str r2, [r3]
    0xfe, 0xe7,                                     // b .
};
// The address of the final "b ." (the last 2 bytes of the image), where the run stops once all
// three loads have been resumed.
constexpr uint32_t kAbortImageEnd = veldsim::kImageBase + sizeof(kAbortImage) - 2;

} // namespace

TEST(BootAbort, ResumesAfterEachKindOfInstructionWhenAllowed) {
    std::string image(reinterpret_cast<const char*>(kAbortImage), sizeof kAbortImage);
    std::string blob = makeBlob(image);
    BootConfig cfg;
    cfg.stopAtHandoff = false;
    cfg.stopAt = kAbortImageEnd;
    // Sets bit 0 of BOOT_INFO byte 0x3A. After the run that byte is expected to read 0x05, with
    // 0x04 added. Without the flag it reads 0x04 alone.
    cfg.abortFlags = 0x01;
    BootRun run = boot(blob, cfg);
    ASSERT_EQ(run.error, "") << std::hex << run.pc << " " << run.cpsr << "\n" << run.uart;
    ASSERT_TRUE(run.stoppedAt) << run.uart;
    // "ABC" proves that each of the three aborted loads (ARM, 16-bit Thumb, 32-bit Thumb) was
    // resumed at the following instruction.
    EXPECT_EQ(run.uart, successTranscript(blob) + "ABC");
    EXPECT_EQ(run.ram[veldsim::kBootInfo + 0x3A], 0x05);
    EXPECT_TRUE(run.recovery.empty());
    EXPECT_EQ(run.cpsr & 0x20u, 0x20u) << "returned to Thumb state";
}

TEST(BootAbort, RequestsRecoveryWithoutResumeFlag) {
    std::string image(reinterpret_cast<const char*>(kAbortImage), sizeof kAbortImage);
    std::string blob = makeBlob(image);
    BootConfig cfg;
    cfg.stopAtHandoff = false;
    cfg.stopAt = kAbortImageEnd;
    BootRun run = boot(blob, cfg);
    ASSERT_EQ(run.error, "");
    // The first abort already ends in recovery, so the run never reaches the final loop.
    EXPECT_FALSE(run.stoppedAt);
    EXPECT_EQ(run.ram[veldsim::kBootInfo + 0x3A], 0x04);
    EXPECT_EQ(run.recovery, std::vector<uint32_t>{0x2E000002});
    EXPECT_EQ(run.watchdog, std::vector<uint32_t>{0});
    // Everything the UART printed after the normal boot lines; it must start with the fatal report
    // for exception 4.
    std::string tail = run.uart.substr(successTranscript(blob).size());
    EXPECT_EQ(tail.rfind("BOOT: FATAL - exception 4 ", 0), 0u) << tail;
}

// ---- start-up checks and vectors ----

TEST(BootStartup, OtherProcessorTypeWaitsForever) {
    BootConfig cfg;
    // The Cortex-A9 model reports MIDR part 0xC09 instead of the expected Cortex-A15. The boot
    // stage then writes nothing at all, and the run ends at the 2 s timeout.
    cfg.cpuModel = UC_CPU_ARM_CORTEX_A9; // MIDR part 0xC09
    cfg.timeoutUs = 2000000;
    BootRun run = boot(makeBlob(makeImage(0x1000)), cfg);
    EXPECT_EQ(run.uart, "");
    EXPECT_TRUE(run.status.empty());
    EXPECT_TRUE(run.timer.empty());
    EXPECT_TRUE(run.recovery.empty());
    EXPECT_FALSE(run.handedOff);
}

TEST(BootStartup, ResetVectorBranchesToFlashBase) {
    BootConfig cfg;
    // Starts at the vector table rather than the ELF entry. The reset vector's branch is expected
    // to leave the PC at 0x10000000.
    cfg.entry = 0x660000;
    BootRun run = boot(makeBlob(makeImage(0x1000)), cfg);
    EXPECT_EQ(run.pc, 0x10000000u);
    EXPECT_NE(run.error, "") << "nothing is mapped at the flash base in the harness";
    EXPECT_EQ(run.uart, "");
}

TEST(BootHandoffReturn, ImageThatReturnsEndsInRecovery) {
    // The image returns straight to its caller. All four success statuses are posted before the
    // return, and the return then triggers the fatal message and recovery.
    const std::string image("\x1e\xff\x2f\xe1", 4); // bx lr
    std::string blob = makeBlob(image);
    BootConfig cfg;
    cfg.stopAtHandoff = false;
    BootRun run = boot(blob, cfg);
    ASSERT_EQ(run.error, "");
    EXPECT_TRUE(run.handedOff);
    EXPECT_EQ(run.uart, successTranscript(blob) + "BOOT: FATAL - image returned to mainBoot\n\r");
    expectStatus(run, {0x580, 0x582, 0x583, 0x584});
    EXPECT_EQ(run.watchdog, std::vector<uint32_t>{0});
    EXPECT_EQ(run.recovery, std::vector<uint32_t>{0x2E000002});
}

TEST(BootHandoffSearch, FindsDescriptorInsideBlobAndIgnoresALaterOne) {
    std::string image = makeImage(0x3000);
    BlobSpec spec;
    spec.descOffset = 0x104;
    spec.tail = 64;
    std::string blob = makeBlob(image, spec);
    for (size_t i = 0; i < spec.descOffset; i++) {
        // Fills the bytes before the descriptor with values from 0x00 to 0x66 in steps of 0x11, so
        // no four of them form the magic.
        blob[i] = static_cast<char>(0x11 * (i % 7));
    }
    // A second, valid-looking descriptor in the tail claiming a different size.
    size_t second = (blob.size() - 48) & ~size_t{3};
    put32(blob, second, 0x5A4C4243);
    put32(blob, second + 4, 16);
    put32(blob, second + 8, 0x1000);
    put32(blob, second + 12, static_cast<uint32_t>(second));
    BootRun run = boot(blob);
    ASSERT_TRUE(run.handedOff) << run.uart;
    // The transcript is built for the descriptor at 0x104. Accepting the tail descriptor instead
    // would print its compSize 16 and decompSize 0x1000, and the test would fail.
    EXPECT_EQ(run.uart, successTranscript(blob, spec.descOffset));
    EXPECT_EQ(std::memcmp(run.ram.data() + veldsim::kImageBase, image.data(), image.size()), 0);
}
