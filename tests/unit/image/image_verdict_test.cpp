// The image checks print nothing: each gives back a verdict (passed or the
// reason it refused, and its lines with their channels, in order) that the
// calling command prints. Every case here runs with the output channels and
// the standard streams watched, and asserts that nothing at all came out.
// Good images come from the lab's builders, written apart from the checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/output.h"
#include "fwsvc/image/image.h"
#include "lab/images.h"
#include "lab/models/expander_image.h"
#include "switch/image/fw_image.h"
#include "switch/image/sbr_image.h"
#include "switch/image/verdict.h"
#include "tessel/bytes.h"

namespace {

using imgcheck::Channel;
using imgcheck::Reason;
using imgcheck::Verdict;
using Bytes = std::vector<uint8_t>;

// ---- nothing printed ------------------------------------------------------

std::string g_printed; // whatever reached an output channel

// Formats the call into a 1024-byte buffer (longer output is cut by vsnprintf) and appends it to
// g_printed, so anything any channel prints stays visible until TearDown checks it.
CLI_PRINTF(1, 2) void record(const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    g_printed += text;
}

// Every output channel records, debug and verbose included, and standard
// output and error are captured; at the end of each test nothing may have
// come out of either.
class Silent : public ::testing::Test {
  protected:
    // Every entry of the channel table is replaced with record before the standard streams are
    // captured, so a print through a channel and a direct write to stdout or stderr are caught
    // apart and reported with their own message.
    void SetUp() override {
        // Kept so TearDown can put the real table back; without it the plain VerdictReport test
        // and later files would still print into g_printed.
        saved_ = g_out;
        g_out = OutputChannels{record, record, record, record, record, record};
        g_printed.clear();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    // Both captures are ended first, since printing anything while they are active would land in
    // them; only then is the channel table restored and the outputs judged.
    void TearDown() override {
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        g_out = saved_;
        EXPECT_EQ(g_printed, "") << "printed through the output channels";
        // With a failure the captured text holds gtest's own reports, so it is written back to the
        // real streams and the empty-stream checks are skipped; the channel check above still ran.
        if (HasFailure()) {
            // The test's own failure reports went into the capture too.
            std::fputs(out.c_str(), stdout);
            std::fputs(err.c_str(), stderr);
            return;
        }
        EXPECT_EQ(out, "") << "printed on standard output";
        EXPECT_EQ(err, "") << "printed on standard error";
    }

  private:
    OutputChannels saved_{};
};

// The lines of a verdict as "<channel>: <text>\n" (for whole-sequence checks).
std::string shown(const imgcheck::Lines& lines) {
    // Indexed by the channel's integer value, so the names must follow the order of
    // imgcheck::Channel: PrintLine, Warning, Error, Debug, Verbose.
    static const char* const kNames[] = {"print", "warn", "error", "debug", "verbose"};
    std::string s;
    for (const imgcheck::Line& l : lines.all())
        s += std::string(kNames[int(l.channel)]) + ": " + l.text + "\n";
    return s;
}

// Takes the image by value and returns the changed copy; `at + 4` must not exceed the size. For
// example, withWord(good, 48, 0) zeroes the header's size field and leaves good as it was.
Bytes withWord(Bytes b, uint32_t at, uint32_t value) {
    bytes::putLe32(b.data() + at, value);
    return b;
}

// Copies the first `length` bytes; `length` must not exceed b.size(). cut(good, 59) gives one byte
// less than the 60-byte (0x3c) header that the trace line reports.
Bytes cut(const Bytes& b, size_t length) {
    return Bytes(b.begin(), b.begin() + long(length));
}

// ---- switch firmware images ----------------------------------------------

TEST_F(Silent, FirmwareImageReasons) {
    const Bytes good = lab::images::buildFirmware(lab::images::FirmwareSpec{});
    // The default spec gives an Orrin2 image, as the cases that put good on an Orrin device show;
    // turning orrin2 off gives the Orrin image.
    lab::images::FirmwareSpec orrinSpec;
    orrinSpec.orrin2 = false;
    const Bytes orrin = lab::images::buildFirmware(orrinSpec);
    Bytes badSum = good;
    // Byte 200 lies past the 60-byte header, so signature and size fields stay valid and only the
    // checksum fails.
    badSum[200] ^= 0x40;
    // n is 4096 here, so n + 4 claims more than the file holds and n - 2 = 4094 is not a multiple
    // of 4.
    const uint32_t n = uint32_t(good.size());
    // A family of 0 is passed wherever the case does not depend on the device family; the named
    // family constants are used only for the cross-family cases.
    struct Case {
        const char* name;
        Bytes image;
        uint32_t family;
        Reason reason;
        const char* error; // the error lines, each ending in a line end
    } cases[] = {
        {"good", good, 0, Reason::None, ""},
        {"good, Orrin image on an Orrin device", orrin, fwimg::kFamilyOrrin, Reason::None, ""},
        {"empty", Bytes{}, 0, Reason::TooShort,
         "Invalid firmware or firmware size. Unable to validate the firmware.\n"},
        {"truncated header (59 bytes)", cut(good, 59), 0, Reason::TooShort,
         "Invalid firmware or firmware size. Unable to validate the firmware.\n"},
        {"bad signature word 1", withWord(good, 4, 0x5AEAA504), 0, Reason::Signature,
         "Invalid firmware header. Firmware does not have valid signature.\n"},
        {"Orrin2 image on an Orrin device", good, fwimg::kFamilyOrrin, Reason::Signature,
         "Invalid firmware header. Firmware does not have valid signature.\n"},
        {"Orrin image on an Orrin2 device", orrin, fwimg::kFamilyOrrin2, Reason::Signature,
         "Invalid firmware header. Firmware does not have valid signature.\n"},
        {"size field 0", withWord(good, 48, 0), 0, Reason::SizeField,
         "Invalid firmware or firmware size in the header.\n"},
        {"size field below one header", withWord(good, 48, 56), 0, Reason::SizeField,
         "Invalid firmware or firmware size in the header.\n"},
        {"length beyond the file", withWord(good, 48, n + 4), 0, Reason::BeyondData,
         "Invalid firmware or firmware size in the header.\n"},
        {"length beyond the file (one header only)", cut(good, 60), 0, Reason::BeyondData,
         "Invalid firmware or firmware size in the header.\n"},
        {"size not a multiple of 4", withWord(good, 48, n - 2), 0, Reason::NotDwordAligned,
         "Invalid firmware image. Firmware is not dword aligned.\n"},
        {"bad checksum", badSum, 0, Reason::Checksum,
         "Invalid firmware image. Firmware does not have valid checksum.\n"},
    };
    for (const Case& c : cases) {
        // Labels every failure inside the loop with the case's name, since each case runs the same
        // assertions.
        SCOPED_TRACE(c.name);
        const Verdict v = fwimg::orriniFwImgValidate(c.image.data(), uint32_t(c.image.size()), c.family);
        // Reasons are compared by name so that a failure prints readable reasons and not bare enum
        // values.
        EXPECT_EQ(imgcheck::reasonName(v.reason), imgcheck::reasonName(c.reason));
        // result() is the command's return value: 0 when the verdict passed, 1 for every refusal
        // reason.
        EXPECT_EQ(v.result(), c.reason == Reason::None ? 0 : 1);
        // text(Channel::Error) joins only the error lines, each ending in "\n", so a refusal is
        // expected to give exactly one such line.
        EXPECT_EQ(v.lines.text(Channel::Error), c.error);
        EXPECT_EQ(v.lines.text(Channel::Warning), "");
    }
}

TEST_F(Silent, FirmwareImageLinesInTheOrderTheyArise) {
    Bytes badSum = lab::images::buildFirmware(lab::images::FirmwareSpec{});
    // A single flipped bit at offset 100, past the header, lets the signature and size steps pass,
    // so the whole trace up to the checksum failure appears.
    badSum[100] ^= 1;
    const Verdict v = fwimg::orriniFwImgValidate(badSum.data(), uint32_t(badSum.size()), 0);
    // The lines keep the order they were added in, across channels: verbose entry lines, then the
    // signature debug line, then the checksum step and its error last.
    EXPECT_EQ(shown(v.lines),
              "verbose: orriniFwImgValidate (1, 4096)\n"
              "verbose: Size of chained header 3c, firmware header 3c,offset of image size in "
              "chain 30\n"
              "debug: Signatures 5aeaa503=5aeaa503, a55aeaa5=a55aeaa5, 41a55a32=41a55a32\n"
              "verbose: orriniFwImgValidateChecksum (1, 4096)\n"
              "error: Invalid firmware image. Firmware does not have valid checksum.\n");
    // The signature check alone: 0/1, its debug line only when asked for.
    imgcheck::Lines trace;
    // Checking this Orrin2 image against the Orrin family fails on the third word and returns 1.
    // The debug line is recorded only because a Lines pointer is given.
    EXPECT_EQ(fwimg::orriniFwImgValidateSignature(badSum.data(), fwimg::kFamilyOrrin, &trace), 1);
    EXPECT_EQ(shown(trace), "debug: Signatures 5aeaa503=5aeaa503, a55aeaa5=a55aeaa5, 41a55a32=5aa55aea\n");
    // The same image passes against its own family; with no Lines argument nothing is recorded.
    EXPECT_EQ(fwimg::orriniFwImgValidateSignature(badSum.data(), fwimg::kFamilyOrrin2), 0);
}

// One chained block of type 3 makes "Signed Block" YES, while every other lookup finds nothing.
TEST_F(Silent, FirmwareContentsListingIsLines) {
    lab::images::FirmwareSpec spec;
    lab::images::ChainedImage signedBlock;
    signedBlock.type = 3;
    spec.chained = {signedBlock};
    const Bytes img = lab::images::buildFirmware(spec);
    const imgcheck::Lines lines = fwimg::fwImgContents(img.data(), uint32_t(img.size()));
    // "FW Image Size" is the header's 4096, but each lookup's verbose line shows 4224, the length
    // of the whole buffer with the chained block appended.
    EXPECT_EQ(shown(lines), "print:      FW Image Size : 4096\n"
                            "print:         FW Version : 01.02.03.04\n"
                            "print:       Concatenated : YES\n"
                            "verbose: orriniFwImgGetConcatenatedImageByIdSpecificData (1, 4224, bfae289b)\n"
                            "print:     SBR Bootloader : NO\n"
                            "verbose: orriniFwImgGetConcatenatedImageByIdSpecificData (1, 4224, 3fcda7a)\n"
                            "print:       Config Pages : NO\n"
                            "verbose: orriniFwImgGetConcatenatedImageByImageType (1, 4224, 3)\n"
                            "print:       Signed Block : YES\n"
                            "verbose: orriniFwImgGetConcatenatedImageByImageType (1, 4224, 9)\n"
                            "print:                SMM : NO\n"
                            "verbose: orriniFwImgGetConcatenatedImageByImageType (1, 4224, 6)\n"
                            "print:    KeyUpdate Block : Not Available\n");
    // 59 bytes cannot hold the 60-byte header, so the listing is empty: no print lines and no
    // trace.
    EXPECT_TRUE(fwimg::fwImgContents(img.data(), 59).empty());
}

// ---- SBR images ----------------------------------------------------------

Bytes sbrImage(lab::images::SbrKind kind, std::vector<std::pair<uint32_t, uint32_t>> entries,
               uint32_t padTo = 0) {
    // Each entry is an index-table (offset, size) pair; 0x1FC is 508, where the first entry's data
    // starts. padTo of 0 leaves the file at its described size.
    lab::images::SbrSpec s;
    s.kind = kind;
    s.entries = std::move(entries);
    s.padTo = padTo;
    return lab::images::buildSbr(s);
}

TEST_F(Silent, SbrImageReasons) {
    using lab::images::SbrKind;
    // One entry at 0x1FC of 0x100 bytes: 0x1FC + 0x100 + 4 = 0x300, so the file is 768 bytes.
    const Bytes good = sbrImage(SbrKind::Orrin2, {{0x1FC, 0x100}}); // 0x300 bytes
    Bytes badSum = good;
    // 0x250 lies inside the single entry's data (0x1FC to 0x2FC), so only the checksum changes.
    badSum[0x250] ^= 1;
    Bytes claimsMore = good;
    // Shrinking the file to 600 bytes keeps it above the 508-byte minimum while the index table
    // still describes 768.
    claimsMore.resize(600);
    Bytes aboveMaximum = good;
    // The word at offset 8 is entry 0's size. This value makes the total 0x1FC + size + 4 =
    // 0x20004, which is 131076 bytes, the figure in the expected error.
    bytes::putLe32(aboveMaximum.data() + 8, 0x20004 - 0x1FC - 4);
    // Entry 1's words are at 12 and 16. The total is 508 + 0x100 + 0xFFFFFFF0 + 4 = 4294968048,
    // which is above 2^32, so the sum is kept wider than 32 bits and reported as it stands.
    Bytes wraps = good; // entry 1's size near 0xFFFFFFFF: never wraps to a small total
    bytes::putLe32(wraps.data() + 12, 0x300);
    bytes::putLe32(wraps.data() + 16, 0xFFFFFFF0);
    struct Case {
        const char* name;
        Bytes image;
        uint32_t family;
        Reason reason;
        const char* error;
    } cases[] = {
        {"good", good, 0, Reason::None, ""},
        {"good, padded beyond its size", sbrImage(SbrKind::Orrin2, {{0x1FC, 0x100}}, 0x400),
         sbr::kFamilyOrrin2, Reason::None, ""},
        {"good Orrin", sbrImage(SbrKind::Orrin, {{0x1FC, 0x40}}), sbr::kFamilyOrrin, Reason::None, ""},
        {"empty", Bytes{}, 0, Reason::TooShort, "Invalid SBR image. Image does not match the requirement.\n"},
        {"truncated (507 bytes)", cut(good, 507), 0, Reason::TooShort,
         "Invalid SBR image. Image does not match the requirement.\n"},
        {"Orrin SBR on an Orrin2 device", sbrImage(SbrKind::Orrin, {{0x1FC, 0x40}}), sbr::kFamilyOrrin2,
         Reason::Signature, "Invalid SBR image signature 'c0103dc4'\n"},
        {"unknown signature", withWord(good, 0, 0x12345678), 0, Reason::Signature,
         "Invalid SBR image signature '12345678'\n"},
        {"index table beyond the file", claimsMore, 0, Reason::BeyondData,
         "Invalid SBR image. Image size (600 bytes) is less than the size its index table describes (768 "
         "bytes).\n"},
        {"size above the maximum", aboveMaximum, 0, Reason::AboveMaximum,
         "Region SBR size (131076 bytes) is more than the maximum size.\n"},
        {"entry near 0xFFFFFFFF", wraps, 0, Reason::AboveMaximum,
         "Region SBR size (4294968048 bytes) is more than the maximum size.\n"},
        {"bad checksum", badSum, 0, Reason::Checksum,
         "Invalid SBR image. Checksum (768) of the image failed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict v = sbr::orriniFwImgValidateSBR(c.image.data(), uint32_t(c.image.size()), c.family);
        EXPECT_EQ(imgcheck::reasonName(v.reason), imgcheck::reasonName(c.reason));
        EXPECT_EQ(v.result(), c.reason == Reason::None ? 0 : 1);
        // Only the error channel is compared here; every refusal gives one error line, and the
        // passing cases give none.
        EXPECT_EQ(v.lines.text(Channel::Error), c.error);
    }
    // A region image carries the SBR behind 1024 bytes and is at least 1536 long.
    Bytes region(1024 + good.size(), 0xFF);
    // The SBR image starts 1024 bytes into a buffer filled with 0xFF; the region is 1024 + 768 =
    // 1792 bytes, above the 1536-byte minimum.
    std::copy(good.begin(), good.end(), region.begin() + 1024);
    EXPECT_TRUE(sbr::sbrValidateRegionImage(region.data(), uint32_t(region.size())).ok());
    // The same buffer with a length of 1535, one short of the minimum, is refused as too short
    // before the SBR image inside it is looked at.
    const Verdict shortRegion = sbr::sbrValidateRegionImage(region.data(), 1535);
    EXPECT_EQ(shortRegion.reason, Reason::TooShort);
    EXPECT_EQ(shortRegion.lines.text(Channel::Error),
              "Invalid SBR image. Image does not match the requirement.\n");
}

TEST_F(Silent, SbrSizeRulesGiveTheirLines) {
    using lab::images::SbrKind;
    // The entries run one after another: 508 + 0x10 = 524 = 0x20C. The zero-sized middle entry at
    // 0x300 adds nothing and only gives a warning line.
    Bytes orrin = sbrImage(SbrKind::Orrin, {{0x1FC, 0x10}, {0x300, 0}, {0x20C, 0x20}});
    uint32_t size = 0;
    Verdict v = sbr::sbrCalculateSize(orrin.data(), uint32_t(orrin.size()), &size);
    EXPECT_TRUE(v.ok());
    // 508 + 16 + 32 + 4 = 560, the first entry's offset plus each entry's size plus four more
    // bytes.
    EXPECT_EQ(size, 508u + 0x10 + 0x20 + 4);
    // The warning for the empty entry sits between the verbose lines of the entries around it, and
    // the image is not refused for it.
    EXPECT_EQ(shown(v.lines),
              "verbose: SBR Header Size '92'\n"
              "verbose: SBR Index Offset 508, Size 16\n"
              "warn: Possibly corrupted Index table Index 1, Offset 0x300, Size 0x0\n"
              "verbose: SBR Index Offset 524, Size 32\n"
              "verbose: SBR Header and SOC Size and other settings '560'\n"
              "debug: SBR Size calculation Actual Size is '560' bytes and Image size is '560'\n");

    const Bytes tooShort(507, 0);
    // 507 zero bytes are one short of 508, so the size rule refuses the image before reading any
    // signature; its message ends in a space before the line end.
    v = sbr::sbrCalculateSize(tooShort.data(), 507, &size);
    EXPECT_EQ(v.reason, Reason::TooShort);
    EXPECT_EQ(shown(v.lines), "error: Invalid SBR size. Size is lesser than the required minimum size. \n");

    // Any other signature: refused without a message of its own.
    const Bytes unknown = withWord(orrin, 0, 0x11111111);
    // A signature the size rule does not know gives Reason::Signature and no lines at all, so the
    // caller writes the message itself.
    v = sbr::sbrCalculateSize(unknown.data(), uint32_t(unknown.size()), &size);
    EXPECT_EQ(v.reason, Reason::Signature);
    EXPECT_TRUE(v.lines.empty());

    // The Orrin2 rule refuses an image without an Orrin2 signature.
    v = sbr::orrin2iSBRGetSBRSizeFromHeader(orrin.data(), &size);
    EXPECT_EQ(v.reason, Reason::Signature);
    EXPECT_EQ(shown(v.lines),
              "verbose: orrin2iSBRGetSBRSizeFromHeader (0)\n"
              "error: Invalid signature found for the SBR. GetSizeFromHeader has internal error\n");

    // The checksum check has no message of its own.
    orrin[600 - 100] ^= 1;
    v = sbr::orriniSBRValidateChecksum(orrin.data(), uint32_t(orrin.size()));
    EXPECT_EQ(v.reason, Reason::Checksum);
    EXPECT_EQ(shown(v.lines), "verbose: orriniSBRValidateChecksum\n");
}

// The summary includes the checksum check's own verbose line, in the order it arose, between the
// print lines.
TEST_F(Silent, SbrSummaryIsLines) {
    using lab::images::SbrKind;
    const Bytes orrin2 = sbrImage(SbrKind::Orrin2, {{0x1FC, 0x100}});
    // The two table rows run one after another: 0x7C + 0x180 = 0x1FC, where the builder's single
    // entry begins.
    EXPECT_EQ(shown(sbr::sbrSummary("a.bin", orrin2.data(), uint32_t(orrin2.size()))),
              "print:            File Name : a.bin\n"
              "print:            File Type : Orrin2 SBR\n"
              "print:           Image Size : 768 bytes\n"
              "print:          SBR Version : 01020304 (1.2.3.4)\n"
              "verbose: orriniSBRValidateChecksum\n"
              "print:           Validation : Checksum Good\n"
              "print: SBR Table: \n"
              "print: -------------------- ---------- -------- --------  \n"
              "print: Component            Available  Offset   Size      \n"
              "print: -------------------- ---------- -------- --------  \n"
              "print: SoC HW Settings      TRUE       007C     0180\n"
              "print: PSB PCIe Settings    TRUE       01FC     0100\n"
              "print: \n");
    // Three bytes are too few for a signature, so only the file name and "Unknown Image" are
    // listed, and no checksum is tried.
    EXPECT_EQ(shown(sbr::sbrSummary("b.bin", orrin2.data(), 3)),
              "print:            File Name : b.bin\n"
              "print:           Validation : Unknown Image\n");
}

// ---- expander firmware images --------------------------------------------

Bytes expanderImage() {
    // Size 0x4000 and version 0x04020100 come back in the details listing as 16384 and
    // 04.02.01.00.
    lab::eximg::ImageSpec spec;
    spec.size = 0x4000;
    spec.version = 0x04020100;
    // Two chained blocks, so the listing shows Concatenated, Config Pages and Signed Block as YES.
    spec.chain = {{1, 0x400, 0, {}}, {3, 0x200, 0, {}}};
    return lab::eximg::buildImage(spec);
}

TEST_F(Silent, ExpanderImageReasons) {
    const Bytes good = expanderImage();
    Bytes badSum = good;
    badSum[0x200] ^= 0x10;
    // The size word at offset 56 becomes 0x1002, which is not a multiple of 4. The lab then seals
    // a checksum over 0x1000 bytes, and both checks report the alignment. The Vesko/Pym check also
    // adds its checksum line, and the Tolvan one prints the size in hex.
    Bytes unaligned = withWord(good, 56, 0x1002);
    lab::eximg::sealChecksum(unaligned, 0x1000);
    const uint32_t n = uint32_t(good.size());
    struct Case {
        const char* name;
        Bytes image;
        Reason reason;
        const char* vesko;  // error lines of the Vesko/Pym check
        const char* tolvan; // and of the Tolvan one
    } cases[] = {
        {"good", good, Reason::None, "", ""},
        {"empty", Bytes{}, Reason::TooShort,
         "Invalid firmware or firmware size. Unable to validate the firmware.\n",
         "Invalid firmware or firmware size. Unable to validate the firmware.\n"},
        {"truncated header (83 bytes)", cut(good, 83), Reason::TooShort,
         "Invalid firmware or firmware size. Unable to validate the firmware.\n",
         "Invalid firmware or firmware size. Unable to validate the firmware.\n"},
        {"size field 0", withWord(good, 56, 0), Reason::SizeField,
         "Invalid firmware or firmware size. Unable to validate the firmware.\n",
         "Invalid firmware or firmware size. Unable to validate the firmware.\n"},
        {"bad signature word 3", withWord(good, 12, 0xC0BAA0EB), Reason::Signature,
         "Invalid firmware header. Firmware does not have valid signature.\n",
         "Invalid firmware header. Firmware does not have valid signature.\n"},
        {"length beyond the file", withWord(good, 56, n + 4), Reason::BeyondData,
         "Invalid firmware or firmware size in the header.\n",
         "Invalid firmware or firmware size in the header.\n"},
        {"size not a multiple of 4", unaligned, Reason::NotDwordAligned,
         "Invalid firmware image. Firmware is not dword aligned.\nInvalid image checksum.\n",
         "Invalid firmware image. Image size (1002) is not dword aligned.\n"},
        {"bad checksum", badSum, Reason::Checksum,
         "Invalid firmware image. Firmware does not have valid checksum.\nInvalid image checksum.\n",
         "Invalid firmware image. Firmware does not have valid checksum.\n"},
    };
    // Both families' checks get the same bytes and must agree on the reason; only the wording of
    // their error lines differs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t length = uint32_t(c.image.size());
        const Verdict vesko = eximage::vskiFwImgValidate(c.image.data(), length);
        const Verdict tolvan = eximage::tolvaniFwImgValidate(c.image.data(), length);
        EXPECT_EQ(imgcheck::reasonName(vesko.reason), imgcheck::reasonName(c.reason));
        EXPECT_EQ(imgcheck::reasonName(tolvan.reason), imgcheck::reasonName(c.reason));
        EXPECT_EQ(vesko.lines.text(Channel::Error), c.vesko);
        EXPECT_EQ(tolvan.lines.text(Channel::Error), c.tolvan);
    }
    // The two families' trace lines.
    EXPECT_EQ(shown(eximage::tolvaniFwImgValidate(badSum.data(), 0).lines),
              "verbose: Size of FW header 54, Chained header 54, Offset of image size in chain 38\n"
              "error: Invalid firmware or firmware size. Unable to validate the firmware.\n");
    // The signature check alone gives one debug line, with each expected word next to the word
    // found.
    EXPECT_EQ(shown(eximage::vskiFwImgValidateSignature(good.data()).lines),
              "debug: Signatures c0eabaa0=c0eabaa0, c0baeaa0=c0baeaa0, c0baa0ea=c0baa0ea\n");
}

TEST_F(Silent, ExpanderImageDetailsAreLines) {
    const Bytes good = expanderImage();
    EXPECT_EQ(shown(eximage::imageDetails(good.data(), uint32_t(good.size()))),
              "print:      FW Image Size : 16384\n"
              "print:         FW Version : 04.02.01.00\n"
              "print:       Concatenated : YES\n"
              "print:       Config Pages : YES\n"
              "print:       Signed Block : YES\n");
    // 83 bytes are one short of the 0x54-byte header named in the Tolvan trace, so the details are
    // empty.
    EXPECT_TRUE(eximage::imageDetails(good.data(), 83).empty());
}

// ---- printing a verdict --------------------------------------------------

// A table of output channels that notes each line with its channel.
struct Recorder {
    // A function-local static, because the put functions are static and have no Recorder object;
    // every Recorder shares it, so each test clears it first.
    static std::string& text() {
        static std::string s;
        return s;
    }
    // Instantiated once for each channel name, so each channel gets a plain function of the
    // OutputFn type that tags its line. A line longer than 255 characters is cut by vsnprintf.
    template <const char* Name> CLI_PRINTF(1, 2) static void put(const char* fmt, ...) {
        char line[256];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(line, sizeof line, fmt, args);
        va_end(args);
        text() += std::string(Name) + "|" + line + "\n";
    }
    // Declared in the order the test's brace initializer fills them, so each put<> lands in the
    // slot of the same name.
    OutputFn printLine, warning, error, debug, verbose;
};
// Arrays with static storage and linkage, which is what a const char* template argument of put
// requires.
constexpr char kPrint[] = "print", kWarn[] = "warn", kError[] = "error", kDebug[] = "debug",
               kVerbose[] = "verbose";

TEST(VerdictReport, PrintsEachLineOnItsChannelInOrderAndGivesTheResult) {
    // Recorder is an aggregate, so these functions fill printLine, warning, error, debug and
    // verbose in that order.
    Recorder out{Recorder::put<kPrint>, Recorder::put<kWarn>, Recorder::put<kError>, Recorder::put<kDebug>,
                 Recorder::put<kVerbose>};
    Recorder::text().clear();
    Verdict v;
    v.lines.add(Channel::Verbose, "entry (%d)", 1);
    v.lines.add(Channel::Warning, "odd entry %d", 2);
    v.lines.add(Channel::PrintLine, "%s", "");
    // The lines are formatted printf-style when added, so "%%" is stored as a single "%".
    v.lines.add(Channel::Debug, "100%% of %s", "it");
    // refuse records the reason and adds the formatted message as an error line after the earlier
    // lines.
    v.refuse(Reason::Checksum, "Checksum (%d) failed.", 768);
    // A refused verdict reports 1, and its lines are printed in the order they were added, each on
    // its own channel.
    EXPECT_EQ(imgcheck::report(v, out), 1);
    EXPECT_EQ(Recorder::text(), "verbose|entry (1)\n"
                                "warn|odd entry 2\n"
                                "print|\n"
                                "debug|100% of it\n"
                                "error|Checksum (768) failed.\n");
    // A caller that reroutes a channel (errors shown as warnings) before
    // printing has the verdict's lines follow it.
    Recorder::text().clear();
    // report calls whatever function is in the table's error slot when it runs, so after this copy
    // the checksum line goes out tagged "warn".
    out.error = out.warning;
    EXPECT_EQ(imgcheck::report(v, out), 1);
    EXPECT_EQ(Recorder::text().find("error|"), std::string::npos);
    EXPECT_NE(Recorder::text().find("warn|Checksum (768) failed.\n"), std::string::npos);
    // A default verdict has passed and reports 0.
    EXPECT_EQ(imgcheck::report(Verdict{}, out), 0);
}

} // namespace
