// veldrun's expander commands against labs of one expander: dl, ul and erase
// checked against the lab's flash file byte for byte; cfg, mem and cli; show
// in text and JSON; sasaddr -set checked against the manufacturing region.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lab/models/expander_image.h"
#include "tests/support/lab.h"

namespace {

using veldtest::RunResult;
using Bytes = std::vector<uint8_t>;

// The lab's flash layout of an expander (region id: offset, size) with the
// default region size of 0x100000.
constexpr uint32_t kCopy1 = 0x100000, kCopy2 = 0x200000, kCopySize = 0x100000;
// The manufacturing region: 64 KiB at 0x40000. Region 3 of ul and erase and buffer E3 of ul all
// cover exactly these bytes, so the tests compare their files against this window of flash.bin.
constexpr uint32_t kMfg = 0x040000, kMfgSize = 0x10000;
// Buffer 85 of dl -i lands at kConfig2, and region 6 ("Log 1") spans kLog1 for kLogSize bytes, the
// same offset and size show -ftbl prints for that row.
constexpr uint32_t kConfig2 = 0x060000, kLog1 = 0x080000, kLogSize = 0x40000;

// Device text with its closing brace left off, so device() can append more fields. Its sas-address
// and firmware-version are the values the sasaddr and show tests expect to read back, such as
// 500605B000027300 and 03.01.05.00.
const char* kVesko =
    R"({"name": "exp", "type": "expander", "reach": {"scsi": {"sg": 1, "adapter": "0000:3b:00.0"}},
  "family": "vesko", "component-id": "0x233", "revision": 2, "sas-address": "0x500605b000027300",
  "firmware-version": "0x03010500")";
// A second family of expander. Unlike Vesko, it accepts show -pos, refuses sasaddr -nr, and has
// the smaller image that the no-reset download test uses.
const char* kTolvan =
    R"({"name": "exp", "type": "expander", "reach": {"scsi": {"sg": 1, "adapter": "0000:3b:00.0"}},
  "family": "tolvan", "component-id": "0x246", "revision": 1, "sas-address": "0x500605b0000272bf",
  "firmware-version": "0x04020100")";

// The extra text must begin with a comma. For example, device(kVesko, ", \"temperature\": 0") ends
// in ..."firmware-version": "0x03010500", "temperature": 0}.
std::string device(const char* base, const std::string& extra = "") {
    return std::string(base) + extra + "}";
}

// The conversions run over the whole range, so zero bytes inside firmware or region images survive
// the trip through files read and written as strings.
Bytes toBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
std::string toString(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Builds a firmware image with the lab's own image builder. The default size of 0x8000 is the
// 32768 that the download test expects in "FW Image Size". The same seed and chain give the same
// bytes on each call, so a second call can stand in for the first.
Bytes image(uint32_t version, uint32_t size = 0x8000, uint32_t seed = 9) {
    lab::eximg::ImageSpec spec;
    spec.size = size;
    spec.version = version;
    spec.seed = seed;
    spec.chain = {{1, 0x400, 0}, {4, 0x100, 0xFFFFFFFF}};
    return lab::eximg::buildImage(spec);
}

// A manufacturing or configuration region judged by the region rules, with
// the test's own walk: an erased header (eight 0xFF bytes) is invalid; byte 3
// is the offset of the first record; a record is flags (0xFF ends the list),
// a checksum byte, two more bytes, a length L (16 bits) and L - 2 further
// bytes, and its checksum is the 8-bit sum of the L bytes from its byte 4.
// The walk goes on while a record's checksum byte lies inside the region; a
// region that ends after at least one good record is valid.
::testing::AssertionResult regionValid(const Bytes& region) {
    // Rules applied in order: at least eight header bytes, then a header that is not erased, then
    // the record walk.
    if (region.size() < 8)
        return ::testing::AssertionFailure() << "shorter than its header";
    if (std::all_of(region.begin(), region.begin() + 8, [](uint8_t b) { return b == 0xFF; }))
        return ::testing::AssertionFailure() << "erased header";
    // The walk starts at the offset held in header byte 3. In hostileRegion that byte is 0x08, so
    // the first record sits just past the 8-byte header.
    size_t at = region[3];
    unsigned good = 0;
    // The flags byte and the checksum byte of the next record must both lie inside the region, or
    // else the walk stops and the count of good records decides.
    while (at + 2 <= region.size()) {
        // An 0xFF flags byte ends the list as a success whatever the count, including zero records
        // right after the header.
        if (region[at] == 0xFF)
            return ::testing::AssertionSuccess() << good << " records";
        // The 16-bit length at record bytes 4 and 5 must be readable. Otherwise the walk stops and
        // only the records already checked count.
        if (at + 6 > region.size())
            break;
        // The length is little-endian. Bytes 12, 0 give L = 12, and the hostile third record's
        // 0xF0, 0xFF give L = 0xFFF0 = 65520.
        const size_t length = size_t(region[at + 4]) | size_t(region[at + 5]) << 8;
        // A record whose L bytes run past the region stops the walk without failing it. At offset
        // 36 with L = 65520, 36 + 4 + 65520 exceeds 65536, so the hostile region ends there with
        // two good records.
        if (at + 4 + length > region.size())
            break;
        // The sum wraps at 8 bits, and it covers bytes 4 to 4 + L - 1 of the record, that is, the
        // length field and everything after it.
        uint8_t sum = 0;
        for (size_t k = at + 4; k < at + 4 + length; ++k)
            sum = uint8_t(sum + region[k]);
        if (sum != region[at + 1])
            return ::testing::AssertionFailure()
                   << "record at " << at << ": checksum " << int(region[at + 1]) << ", sum " << int(sum);
        ++good;
        // The next record follows directly: a record at 8 with L = 8 gives 20, and one at 20 with
        // L = 12 gives 36.
        at += 4 + length;
    }
    if (good == 0)
        return ::testing::AssertionFailure() << "no complete record";
    return ::testing::AssertionSuccess() << good << " records, then the region ends";
}

// Each test builds its own lab with makeLab and runs veldrun and veldlab through the helpers of
// veldtest::LabTest. The readers below open the device's files under exp/ again on every call, so
// each one sees the state left by the last run.
class ExpanderCmds : public veldtest::LabTest {
  protected:
    // A fresh lab (a new folder each time) of the devices given as lab.json text.
    void makeLab(const std::string& devices) {
        // A new name on each call gives a new folder. Tests that call makeLab twice, or once per
        // case, never see the flash or counters of the lab before.
        labName_ = "lab" + std::to_string(++labs_);
        selector_ = {"-i", "1"};
        // The lab starts empty, and its lab.json is then replaced with the test's own device list.
        RunResult r = initLab("empty");
        ASSERT_EQ(r.status, 0) << r.err;
        // Timing is instant, so the runs do not wait on simulated delays such as resets.
        veldtest::writeFile(lab() + "/lab.json",
                            "{\"format\": 1, \"timing\": \"instant\", \"devices\": [" + devices + "]}");
        // The devices' state files hold their factory contents from here on.
        r = veldlab({"reset", lab()});
        // Without the reset after the write, the state files would not match the new device list.
        // Every later comparison against flash.bin depends on these factory contents.
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The whole flash file of the single device "exp", in which the region constants above are
    // offsets.
    Bytes flash() { return toBytes(veldtest::readFile(lab() + "/exp/flash.bin")); }
    Bytes slot() { return toBytes(veldtest::readFile(lab() + "/exp/slot.bin")); }
    // The sum is taken in 64 bits, so at + n cannot wrap when the check against the size is made.
    Bytes range(const Bytes& b, uint32_t at, uint32_t n) {
        EXPECT_LE(uint64_t(at) + n, b.size());
        return Bytes(b.begin() + at, b.begin() + at + n);
    }
    // The first eight bytes of the SCSI counter file, read in host byte order as the number of
    // commands the device has answered. A missing or shorter file gives 0.
    uint64_t commands() {
        std::string raw = veldtest::readFile(lab() + "/exp/scsi-counters.bin");
        uint64_t c = 0;
        if (raw.size() >= 8)
            memcpy(&c, raw.data(), 8);
        return c;
    }
    // Lines of standard output after the banner.
    std::vector<std::string> body(const RunResult& r) {
        // The banner line itself is left out, because started only becomes true after that line
        // has been skipped. Output with no banner gives an empty body.
        std::vector<std::string> all = veldtest::lines(r.out);
        std::vector<std::string> out;
        bool started = false;
        for (const std::string& l : all) {
            if (started)
                out.push_back(l);
            if (l.rfind("WARN!! Using the device lab", 0) == 0)
                started = true;
        }
        return out;
    }
    // The JSON goes to out.json in the test folder, which is read after the run. Parsing with
    // exceptions off turns bad or missing text into a discarded value that callers test with
    // is_discarded. The exit status is not checked here.
    nlohmann::json json(const std::vector<std::string>& args) {
        std::vector<std::string> a = {"--json", file("out.json")};
        a.insert(a.end(), args.begin(), args.end());
        veldrun(a);
        return nlohmann::json::parse(veldtest::readFile(file("out.json")), nullptr, false);
    }
    // Numbers the labs of one test, for makeLab's folder names.
    int labs_ = 0;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// --------------------------------------------------------------------------
// dl
// --------------------------------------------------------------------------

TEST_F(ExpanderCmds, FirmwareDownloadWithResetLandsInTheRunningCopyByteForByte) {
    makeLab(device(kVesko));
    Bytes img = image(0x03020000);
    veldtest::writeFile(file("fw.bin"), toString(img));
    // -s lets the run go ahead without the two questions that the declined-reset test answers by
    // hand.
    RunResult r = veldrun({"dl", "-f", "fw.bin", "-s"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> b = body(r);
    // Only the last 13 lines are compared, so whatever the run prints before the firmware details
    // does not matter.
    std::vector<std::string> tail(b.end() - 13, b.end());
    EXPECT_EQ(
        tail,
        (std::vector<std::string>{
            "Replace firmware details, ", "     FW Image Size : 32768", "        FW Version : 03.02.00.00",
            "      Concatenated : YES", "      Config Pages : YES", "      Signed Block : NO",
            " - Downloading the image...", " - Image has been sent to firmware.",
            " - Resetting the device...", " - Hard Reset was issued successfully.",
            " - Post validating image by uploading back.", " - Post validation of the image is successful.",
            "Image has been downloaded successfully. Restart the system to make the fresh image active."}))
        << r.out;
    Bytes f = flash();
    // With a reset, the image lands in copy 1 at 0x100000. The 16 bytes after it must still be
    // erased (0xFF), which shows that nothing past the image's 32768 bytes was written.
    EXPECT_EQ(range(f, kCopy1, uint32_t(img.size())), img);
    EXPECT_EQ(range(f, kCopy1 + uint32_t(img.size()), 16), Bytes(16, 0xFF));
    EXPECT_EQ(range(slot(), 0, uint32_t(img.size())), img);
    // The rediscovered device runs the new version.
    RunResult list = veldtest::run(veldtest::binPath("veldrun"), {"--list"}, labOptions());
    EXPECT_TRUE(contains(list.out, "03.02.00.00")) << list.out;
}

TEST_F(ExpanderCmds, FirmwareDownloadWithoutResetIsComparedAgainstThePendingCopy) {
    makeLab(device(kTolvan));
    Bytes before = flash();
    // A 0x6000-byte image, so the check also covers a size other than the default.
    Bytes img = image(0x04030000, 0x6000);
    veldtest::writeFile(file("fw.bin"), toString(img));
    // With -nr, the image goes to copy 2 at 0x200000, and post validation uploads that copy
    // instead of the running one.
    RunResult r = veldrun({"dl", "-f", "fw.bin", "-s", "-nr"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, " - Post validation of the image is successful.")) << r.out;
    EXPECT_FALSE(contains(r.out, "Reset")) << r.out;
    Bytes f = flash();
    EXPECT_EQ(range(f, kCopy2, uint32_t(img.size())), img);
    EXPECT_EQ(range(f, kCopy1, kCopySize), range(before, kCopy1, kCopySize)); // the running copy is untouched
}

TEST_F(ExpanderCmds, DeclinedResetCountsAsNoResetAndTheDownloadSucceeds) {
    makeLab(device(kVesko));
    Bytes img = image(0x03020000);
    veldtest::writeFile(file("fw.bin"), toString(img));
    // The first answer accepts the download and the second declines the reset. The run then
    // behaves like -nr: it succeeds and writes copy 2.
    RunResult r = veldrun({"dl", "-f", "fw.bin"}, "Yes\nNo\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "'Reset' operation aborted by user.")) << r.out;
    EXPECT_TRUE(contains(r.out, " - Post validation of the image is successful.")) << r.out;
    EXPECT_EQ(range(flash(), kCopy2, uint32_t(img.size())), img);
}

TEST_F(ExpanderCmds, RefusedImagesChangeNothing) {
    makeLab(device(kVesko));
    Bytes good = image(0x03020000);
    Bytes badSum = good;
    // Flipping one byte in the middle of the image is enough to break its checksum.
    badSum[0x200] ^= 0x55;
    // 0x110000 = 1114112 is larger than the region size 0x100000 = 1048576, the two numbers in the
    // expected message. -nv skips validation, so the size check is what refuses the file.
    Bytes big = image(0x03020000, 0x110000);
    veldtest::writeFile(file("bad.bin"), toString(badSum));
    veldtest::writeFile(file("big.bin"), toString(big));
    const Bytes flashBefore = flash(), slotBefore = slot();
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    } cases[] = {
        {{"dl", "-f", "bad.bin", "-s"}, "", "ERROR: Firmware validation failed."},
        {{"dl", "-f", "bad.bin"}, "No\n", "'Download' operation aborted by user."},
        {{"dl", "-f", "big.bin", "-s", "-nv"},
         "",
         "ERROR: Specified image size '1114112' is greater than the actual region size '1048576'"},
    };
    for (const Case& c : cases) {
        RunResult r = veldrun(c.args, c.input);
        EXPECT_EQ(r.status, 1) << c.args[2];
        EXPECT_TRUE(contains(r.out + r.err, c.message)) << c.args[2] << "\n" << r.out << r.err;
        // The checksum line is required only in the first case. The second case declines before
        // validating, and the third uses big.bin.
        EXPECT_TRUE(
            contains(r.out + r.err, "Invalid firmware image. Firmware does not have valid checksum.") ||
            c.args[2] != "bad.bin" || c.input == "No\n")
            << r.err;
    }
    // None of the three refusals may touch the flash or the slot.
    EXPECT_EQ(flash(), flashBefore);
    EXPECT_EQ(slot(), slotBefore);
}

TEST_F(ExpanderCmds, DownloadSyntaxIsRefusedBeforeAnyDeviceAccess) {
    makeLab(device(kVesko));
    veldtest::writeFile(file("fw.bin"), "x");
    veldtest::writeFile(file("d.bin"), "x");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"dl", "-f", "fw.bin", "-nr", "-wd"},
         "Invalid option specified. Option '-nr' and '-wd' can not be combined together."},
        {{"dl", "-m", "d.bin", "-xsd", "s.xsd"}, "Xsd file must be provided with an Xml file"},
        {{"dl", "-i", "d.bin"}, "Invalid option specified. Buffer ID is not specified."},
        {{"dl", "-f", "fw.bin", "-b", "E3"},
         "Invalid option specified. Buffer ID is not supported for '-f' or '-m' option."},
        {{"dl", "-f", "fw.bin", "-m", "d.bin"},
         "Invalid command. '-f' / '-m' / '-i' options cannot be combined with each other."},
        {{"dl", "-f", "-s"}, "Invalid command. Option '-f' must require a file name."},
        {{"dl", "-i", "d.bin", "-b", "1FF"},
         "'-b' has an invalid buffer ID value. Buffer ID value must be an Hex value with only two digits"},
        {{"dl", "-m", "d.bin", "-nv"},
         "Invalid option specified. Option '-nv' is not supported for '-m' or '-i' options."},
        {{"dl", "-s"}, "Invalid operation. There is no operation command specified."},
        {{"dl", "-x"}, "Unknown '-x' command line option specified."},
        {{"dl", "-s", "-s", "-f", "fw.bin"}, "Invalid command. '-s' option is specified multiple times."},
        {{"ul", "-r", "64", "-o", "out.bin"},
         "Unable to upload the region. Possibly region is not available."},
        {{"ul", "-r", "1", "-b", "E3", "-o", "out.bin"},
         "Invalid command. Options '-r' and '-b' can not be used together."},
        {{"ul", "-r", "1"}, "Invalid command. Option '-o' is mandatory."},
        {{"ul", "-b", "E3", "-o", "o.bin", "-nv"},
         "Invalid command. Validation is not supported for buffer upload."},
        {{"erase", "-r", "64"}, "Unable to erase the region. Possibly region is not available."},
    };
    // What a run costs without touching the device: the discovery at start-up.
    uint64_t before = commands();
    // A bare dl is itself refused, so the commands it costs are those of discovery alone. Each
    // case below must cost exactly that many, which shows that no syntax check reached the device.
    veldrun({"dl"});
    const uint64_t discovery = commands() - before;
    for (const Case& c : cases) {
        before = commands();
        RunResult r = veldrun(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_TRUE(contains(r.out + r.err, "ERROR: " + c.message)) << c.message << "\n" << r.out;
        EXPECT_EQ(commands() - before, discovery) << c.message;
    }
}

TEST_F(ExpanderCmds, ManufacturingAndBufferDownloadsLandInTheirRegions) {
    makeLab(device(kVesko));
    // i * 7 + 1 taken mod 256 gives bytes 1, 8, 15 and so on, with byte 37 wrapping to 4. The
    // pattern is not constant, so a shifted or truncated write would show.
    Bytes mfg(0x2000);
    for (size_t i = 0; i < mfg.size(); ++i)
        mfg[i] = uint8_t(i * 7 + 1);
    veldtest::writeFile(file("mfg.bin"), toString(mfg));
    RunResult r = veldrun({"dl", "-m", "mfg.bin", "-s", "-nr"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Image has been downloaded successfully.")) << r.out;
    EXPECT_EQ(range(flash(), kMfg, uint32_t(mfg.size())), mfg);

    Bytes cfg(0x800, 0x3C);
    veldtest::writeFile(file("cfg.bin"), toString(cfg));
    // Buffer 85 holds the configuration copy at kConfig2 (0x60000), where the 0x800 bytes of 0x3C
    // must appear.
    r = veldrun({"dl", "-i", "cfg.bin", "-b", "85", "-s", "-nr"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, " - Post validation of the image is successful.")) << r.out;
    EXPECT_EQ(range(flash(), kConfig2, uint32_t(cfg.size())), cfg);

    // DD is two hex digits and passes the syntax check, so the refusal comes from the firmware.
    r = veldrun({"dl", "-i", "cfg.bin", "-b", "DD", "-s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out + r.err,
                         "ERROR: Invalid Buffer id specified. Buffer id is not supported by firmware."))
        << r.err;
}

TEST_F(ExpanderCmds, XmlManufacturingDataIsConvertedBeforeTheDownload) {
    makeLab(device(kVesko));
    const std::string xml = veldtest::srcPath("data/xml/vesko_mfg.xml");
    const std::string xsd = veldtest::srcPath("data/xml/vesko_mfg.xsd");
    // The same conversion by the offline tool gives the bytes the region must hold.
    RunResult r =
        veldtest::veldrun({"xmltobin", "-x", xml, "-s", xsd, "-o", "ref.bin"}, "\n\n\n", dir_.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Bytes reference = toBytes(veldtest::readFile(file("ref.bin")));
    ASSERT_FALSE(reference.empty());
    // dl -m with -xsd converts the XML the same way and must put the reference bytes at the start
    // of the manufacturing region.
    r = veldrun({"dl", "-m", xml, "-xsd", xsd, "-s", "-nr"}, "\n\n\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Image has been downloaded successfully.")) << r.out;
    EXPECT_EQ(range(flash(), kMfg, uint32_t(reference.size())), reference);
}

TEST_F(ExpanderCmds, ResetThatNeverComesBackIsReported) {
    // The reset-lost fault keeps the device from coming back after the reset. Both the rediscovery
    // and the upload for post validation then fail, and the run ends with status 1.
    makeLab(device(kVesko, R"(, "faults": [{"name": "reset-lost"}])"));
    veldtest::writeFile(file("fw.bin"), toString(image(0x03020000)));
    RunResult r = veldrun({"dl", "-f", "fw.bin", "-s"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(
        contains(r.out + r.err, "Reset has been issued but unable to discover the device after the reset. "))
        << r.err;
    EXPECT_TRUE(
        contains(r.out + r.err, "The device may still be in discovery process or the device is not yet up"))
        << r.err;
    EXPECT_TRUE(contains(r.out + r.err, "Post validation failed. Unable to upload the image.")) << r.err;
}

// --------------------------------------------------------------------------
// ul and erase
// --------------------------------------------------------------------------

TEST_F(ExpanderCmds, UploadWritesTheRegionAndValidatesIt) {
    makeLab(device(kVesko));
    // Region 1 is the running copy, so the saved file must equal the whole 1 MiB at kCopy1.
    RunResult r = veldrun({"ul", "-r", "1", "-o", "copy1.bin", "-s"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(r), (std::vector<std::string>{"Region has been uploaded successfully.",
                                                 "   Firmware Copy 1 : Valid Image",
                                                 "Image has been saved successfully."}));
    EXPECT_EQ(toBytes(veldtest::readFile(file("copy1.bin"))), range(flash(), kCopy1, kCopySize));

    // Log regions get no validation; the run reports that, and it uploads anyway.
    r = veldrun({"ul", "-r", "6", "-o", "log.bin", "-s"});
    EXPECT_TRUE(contains(r.out,
                         "             Log 1 : Ignored\nImage validation skipped as there is no validation "
                         "can be done for this region."))
        << r.out;
    // Buffer E3 uploads the same 64 KiB as region 3.
    r = veldrun({"ul", "-b", "E3", "-o", "mfg.bin", "-s"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(toBytes(veldtest::readFile(file("mfg.bin"))), range(flash(), kMfg, kMfgSize));
    // In JSON the upload reports its region, the result of validation and a size of 65536.
    nlohmann::json doc = json({"ul", "-r", "3", "-o", "m.bin", "-s"});
    ASSERT_FALSE(doc.is_discarded());
    const auto& up = doc["tessel"]["collections"]["upload"];
    EXPECT_EQ(up["region"], 3);
    EXPECT_EQ(up["validation"], "valid");
    EXPECT_EQ(up["size"], int(kMfgSize));
}

TEST_F(ExpanderCmds, EraseEmptiesTheRegionOnlyAfterConsent) {
    makeLab(device(kVesko));
    const Bytes before = flash();
    // The region is validated and shown before the question. Answering No gives status 1 and
    // leaves every byte of flash as it was.
    RunResult r = veldrun({"erase", "-r", "3"}, "No\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "     Manufacturing : Valid Image")) << r.out;
    EXPECT_EQ(flash(), before);
    r = veldrun({"erase", "-r", "6", "-s", "-nv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(r), (std::vector<std::string>{"Region has been erased successfully."}));
    // After the erase the whole log region is 0xFF, the erased value that regionValid treats as an
    // empty header.
    EXPECT_EQ(range(flash(), kLog1, kLogSize), Bytes(kLogSize, 0xFF));
    r = veldrun({"erase", "-r", "3", "-s"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(range(flash(), kMfg, kMfgSize), Bytes(kMfgSize, 0xFF));
}

// --------------------------------------------------------------------------
// sasaddr
// --------------------------------------------------------------------------

TEST_F(ExpanderCmds, SasAddressSetRewritesOnlyItsRecordAndKeepsTheRegionValid) {
    makeLab(device(kVesko));
    // Captured before the refused call, so the comparison below also shows that the refused
    // address changed nothing.
    const Bytes before = range(flash(), kMfg, kMfgSize);
    RunResult r = veldrun({"sasaddr", "-set", "500605B00002733E"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out + r.err, "LSB bytes mask value(s) are not proper")) << r.err;

    // Only the low 32 bits differ from the current 500605B000027300; the high word 500605B0 stays
    // the same.
    r = veldrun({"sasaddr", "-set", "500605B0ABCDEF7F"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r), (std::vector<std::string>{
                           "Current SAS Address  : 500605B000027300", "Setting SAS Address...",
                           "SAS address changed successfully.", "SAS Address          : 500605B0ABCDEF7F",
                           "Resetting the expander...", "Reset completed successfully."}));
    // The record at 8 holds flags and sum, two bytes, the length at 12..13, the page id at 14..15,
    // the high word at 16..19 and the low word at 20..23. Only the sum at 9 and the low word
    // change.
    const Bytes after = range(flash(), kMfg, kMfgSize);
    EXPECT_TRUE(regionValid(after));
    // The 0xFE00 record is the first: header 8 bytes, record {flags, sum, 0, 0, 12, 0xFE00, high, low}.
    std::vector<size_t> changed;
    for (size_t i = 0; i < after.size(); ++i)
        if (after[i] != before[i])
            changed.push_back(i);
    EXPECT_EQ(changed, (std::vector<size_t>{8 + 1, 8 + 12, 8 + 13, 8 + 14, 8 + 15}))
        << "only the checksum and the low word";
    // 0xABCDEF7F is stored little-endian: 7F EF CD AB.
    EXPECT_EQ(range(after, 8 + 12, 4), (Bytes{0x7F, 0xEF, 0xCD, 0xAB}));
    r = veldrun({"sasaddr"});
    EXPECT_EQ(body(r), (std::vector<std::string>{"SAS Address          : 500605B0ABCDEF7F",
                                                 "Enclosure Logical ID : 500605B00002733F"}));
    nlohmann::json doc = json({"sasaddr"});
    EXPECT_EQ(doc["tessel"]["collections"]["sas-address"]["sas-address"], "500605B0ABCDEF7F");
}

TEST_F(ExpanderCmds, EnclosureIdSetWithoutResetAsksForARestart) {
    makeLab(device(kVesko));
    // -encl sets the enclosure logical ID instead of the SAS address. With -nr, the run asks for a
    // restart instead of resetting the expander.
    RunResult r = veldrun({"sasaddr", "-encl", "-set", "500605B0000000FF", "-nr"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(
        r.out, "Enclosure Logical ID changed successfully.\nEnclosure Logical ID : 500605B0000000FF\n"
               "Restart the system for the changes to take effect."))
        << r.out;
    const Bytes after = range(flash(), kMfg, kMfgSize);
    EXPECT_TRUE(regionValid(after));
    // -nr is a register-variant option; the Tolvan table refuses it.
    makeLab(device(kTolvan));
    r = veldrun({"sasaddr", "-set", "500605B0000000FF", "-nr"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out + r.err, "Invalid command syntax or unknown argument(s) specified.")) << r.err;
}

// --------------------------------------------------------------------------
// cfg, mem, cli
// --------------------------------------------------------------------------

TEST_F(ExpanderCmds, ConfigPageReadShowsWordAndByteDumps) {
    makeLab(device(kVesko));
    // The first word fe00000c reads as page id FE00 and length 0x0c, followed by the SAS address
    // 500605b0 00027300 of the device text.
    RunResult r = veldrun({"cfg", "-n", "FE00", "-f", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(r),
              (std::vector<std::string>{"SAS Address Identification Configuration Page (0xFE00)",
                                        "                 0        4        8        C",
                                        "00000000: fe00000c 500605b0 00027300            .... ...P .s.."}));
    // Without -f, the bytes are dumped one by one: 06 00 is the length 6, 0a ff is page 0xFF0A in
    // little-endian order, and 02 00 is its data.
    r = veldrun({"cfg", "-n", "FF0A"});
    EXPECT_EQ(body(r), (std::vector<std::string>{"Spin-up Control Configuration Page (0xFF0A)", "",
                                                 "          0  1  2  3  4  5  6  7  ",
                                                 "00000000 06 00 0a ff 02 00 "}));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } refusals[] = {
        {{"cfg", "-n", "FFFF"},
         "Invalid page number 'ffff' specified. Page number should be in xxxx format."},
        {{"cfg", "-n", "FE00", "-f", "5"}, "Invalid region specified. Please specify valid region."},
        {{"cfg", "-n", "FE00", "-n", "FE01"}, "Argument -n cannot be used multiple times."},
        {{"cfg", "-f"}, "Argument -f requires mandatory parameter."},
        {{"cfg", "-q"}, "Invalid or unknown option '-q' specified."},
        {{"cfg", "-n", "1234"}, "Error in reading the config page."},
    };
    for (const Case& c : refusals) {
        RunResult x = veldrun(c.args);
        EXPECT_NE(x.status, 0);
        EXPECT_TRUE(contains(x.out + x.err, "ERROR: " + c.message)) << c.message << "\n" << x.out;
    }
}

TEST_F(ExpanderCmds, ConfigPageWriteRoundTrip) {
    makeLab(device(kVesko));
    // The page format the writer checks: length 12 in bytes 0..1 and page id 0x1234 in bytes 2..3,
    // both little-endian, then 8 data bytes, for 12 bytes in all.
    Bytes page = {12, 0, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 8};
    veldtest::writeFile(file("page.bin"), toString(page));
    RunResult r = veldrun({"cfg", "-n", "1234", "-w", "page.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Config page 0x1234 has been written successfully (12 bytes).")) << r.out;
    nlohmann::json doc = json({"cfg", "-n", "1234"});
    // Reading the page back through JSON must give exactly the 12 written bytes.
    std::vector<int> data = doc["tessel"]["collections"]["config-page"]["data"];
    EXPECT_EQ(data, std::vector<int>(page.begin(), page.end()));
    // The file claims a length of 20 but holds only 4 bytes, so the write is refused.
    veldtest::writeFile(file("bad.bin"), toString(Bytes{20, 0, 1, 2}));
    r = veldrun({"cfg", "-n", "1234", "-w", "bad.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out + r.err, "Its first two bytes must hold its length")) << r.err;
}

TEST_F(ExpanderCmds, DumpAllListsCurrentRecordsAndFallsBackToTheRunningImage) {
    makeLab(device(kVesko));
    RunResult r = veldrun({"cfg", "-dumpall"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        contains(r.out, "\n\nSAS Address Identification Configuration Page (0xFE00) / Buffer Id 0xE3\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\n\nPage Id 0x4A42 / Buffer Id 0xE3\n")) << r.out;
    // The non-current 0xAA01 record (…05 06) is skipped; the current one (…05 07) is shown.
    EXPECT_TRUE(contains(r.out, "00000008 05 07 ")) << r.out;
    EXPECT_FALSE(contains(r.out, "00000008 05 06 ")) << r.out;

    // With the manufacturing region erased, dumpall still succeeds by falling back to the running
    // image's pages, which it shows under buffer 0xE1.
    makeLab(device(kVesko, R"(, "erased-regions": [3])"));
    r = veldrun({"cfg", "-dumpall"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Phy Enable and Routing Configuration Page (0xFF03) / Buffer Id 0xE1"))
        << r.out;
}

// A manufacturing region written by hand: a short 0xFE00 record (L = 8), a
// good one, then a record whose length runs far past the region.
Bytes hostileRegion() {
    // Everything not written below stays 0xFF, so the list of records ends right after the third
    // record's 12 bytes.
    Bytes r(kMfgSize, 0xFF);
    // Header byte 3 is 0x08, the first record's offset that regionValid follows.
    Bytes head = {0x01, 0x02, 0x02, 0x08, 0, 0, 0x00, 0x01};
    std::copy(head.begin(), head.end(), r.begin());
    // Gives each record the checksum regionValid expects: the 8-bit sum of its bytes from index 4.
    auto put = [&](size_t at, Bytes rec) {
        uint8_t sum = 0;
        for (size_t k = 4; k < rec.size(); ++k)
            sum = uint8_t(sum + rec[k]);
        rec[1] = sum;
        std::copy(rec.begin(), rec.end(), r.begin() + long(at));
    };
    // L = 8 covers only the length, the page id 0xFE00 and four 0xAA bytes. This FE00 record has
    // no room for the low word.
    put(8, {0xF9, 0, 0, 0, 8, 0, 0x00, 0xFE, 0xAA, 0xAA, 0xAA, 0xAA});
    // A complete FE00 record at 8 + 4 + 8 = 20. Its words B0 05 06 50 and 00 73 02 00 are the
    // device's address 500605B000027300 in little-endian order.
    put(20, {0xF9, 0, 0, 0, 12, 0, 0x00, 0xFE, 0xB0, 0x05, 0x06, 0x50, 0x00, 0x73, 0x02, 0x00});
    // At 20 + 4 + 12 = 36 the length 0xFFF0 runs far past the 64 KiB region; its page id is
    // 0x1111.
    put(36, {0xF9, 0, 0, 0, 0xF0, 0xFF, 0x11, 0x11, 1, 2, 3, 4});
    return r;
}

TEST_F(ExpanderCmds, HostileManufacturingRecordsAreWalkedWithinTheRegion) {
    makeLab(device(kVesko));
    const Bytes hostile = hostileRegion();
    veldtest::writeFile(file("mfg.bin"), toString(hostile));
    // -s -nr writes the hand-made region into flash without resetting or asking.
    ASSERT_EQ(veldrun({"dl", "-m", "mfg.bin", "-s", "-nr"}).status, 0);
    RunResult r = veldrun({"cfg", "-dumpall"});
    EXPECT_EQ(r.status, 0) << r.out;
    // Both FE00 records must be listed, the short one and the complete one. The page whose length
    // runs past the region must not appear.
    size_t first = r.out.find("SAS Address Identification Configuration Page (0xFE00) / Buffer Id 0xE3");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SAS Address Identification Configuration Page (0xFE00)", first + 1),
              std::string::npos);
    EXPECT_FALSE(contains(r.out, "0x1111")) << r.out;

    // Setting the address must write into the complete record at 20. The short record at 8 and all
    // bytes from 36 on must stay as they were.
    r = veldrun({"sasaddr", "-set", "500605B0ABCDEF7F", "-nr"});
    ASSERT_EQ(r.status, 0) << r.out;
    const Bytes after = range(flash(), kMfg, kMfgSize);
    EXPECT_TRUE(regionValid(after));
    EXPECT_EQ(range(after, 8, 12), range(hostile, 8, 12)) << "the short record is left alone";
    EXPECT_EQ(range(after, 20 + 12, 4), (Bytes{0x7F, 0xEF, 0xCD, 0xAB}));
    EXPECT_EQ(range(after, 36, kMfgSize - 36), range(hostile, 36, kMfgSize - 36));
}

TEST_F(ExpanderCmds, MemoryReadAndVerifiedWrite) {
    makeLab(device(kVesko));
    RunResult r = veldrun({"mem", "-rd", "C380002C"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(r), (std::vector<std::string>{"                 0        4        8        C",
                                                 "c380002c: 02330200                              ..3."}));
    // -v reads the word back after the write and prints it.
    r = veldrun({"mem", "-wd", "A0000100", "1234ABCD", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(r), (std::vector<std::string>{"Read Back: a0000100=1234abcd"}));
    // Two dwords saved to a file: 0x1234ABCD as CD AB 34 12, then the next, never written, word as
    // zeros.
    r = veldrun({"mem", "-rd", "A0000100", "2", "-o", "words.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(veldtest::readFile(file("words.bin")), std::string("\xCD\xAB\x34\x12\0\0\0\0", 8));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } refusals[] = {
        {{"mem", "-rd", "A0000102"}, "Invalid address value specified. Address must be Dword aligned."},
        {{"mem", "-rd", "A0000100", "1025"}, "Invalid size specified. Size must be between 1 to 1024"},
        {{"mem", "-rd", "A0000100", "x"}, "Invalid integer value specified for Size."},
        {{"mem", "-rd", "FFFFFFFC", "2"}, "Invalid range of operation."},
        // Ranges that end exactly at 2^32 are refused as in the PCIe form.
        {{"mem", "-rd", "FFFFFFFC", "1"}, "Invalid range of operation."},
        {{"mem", "-rd", "FFFFF000", "1024"}, "Invalid range of operation."},
        {{"mem", "-wd", "A0000100"}, "Invalid command. Invalid data value specified for write."},
        {{"mem", "-rd"}, "Invalid command syntax or unknown argument(s) specified."},
        {{"mem", "-xx", "A0000100"}, "Invalid or unknown command specified."},
    };
    for (const Case& c : refusals) {
        RunResult x = veldrun(c.args);
        EXPECT_NE(x.status, 0);
        EXPECT_TRUE(contains(x.out + x.err, "ERROR: " + c.message)) << c.message << "\n" << x.out;
    }
}

TEST_F(ExpanderCmds, ConsoleCommandsTooLongForTheFrameAreRefusedNotCut) {
    makeLab(device(kVesko));
    RunResult r = veldrun({"cli", "version"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(r), (std::vector<std::string>{"Firmware version 03.01.05.00"}));
    // The first four bytes of the console file, saved to show that the refused command leaves them
    // unchanged.
    const std::string console0 = veldtest::readFile(lab() + "/exp/console.bin").substr(0, 4);
    // 82 characters of command text: refused, nothing reaches the console.
    r = veldrun({"cli", std::string(41, 'a'), std::string(40, 'b')});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out + r.err, "ERROR: Diagnostic CLI command is too long for execution.")) << r.err;
    EXPECT_EQ(veldtest::readFile(lab() + "/exp/console.bin").substr(0, 4), console0);
    // 81 characters fit the frame whole.
    r = veldrun({"cli", std::string(40, 'a'), std::string(40, 'b')});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(
        contains(r.out, "Unknown command '" + std::string(40, 'a') + " " + std::string(40, 'b') + "'."))
        << r.out;
    nlohmann::json doc = json({"cli", "version"});
    EXPECT_EQ(doc["tessel"]["collections"]["cli"]["output"], "Firmware version 03.01.05.00\n");
}

// --------------------------------------------------------------------------
// show
// --------------------------------------------------------------------------

TEST_F(ExpanderCmds, ShowOfAVeskoExpander) {
    makeLab(device(kVesko));
    RunResult r = veldrun({"show"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> b = body(r);
    // 16 fixed lines plus a final system time that changes between runs. That line is checked by
    // its prefix only and then dropped.
    ASSERT_EQ(b.size(), 17u) << r.out;
    EXPECT_EQ(b.back().rfind("System Time               : ", 0), 0u) << b.back();
    b.pop_back();
    EXPECT_EQ(
        b,
        (std::vector<std::string>{
            "Expander State            : OK", "Firmware Version          : 03.01.05.00",
            "SAS Address               : 500605b0:00027300", "Product Id                : VSK3036 C0",
            "MAC Address               : 00-06-05-B0-12-34", "IP Address                : 10.0.0.42",
            "Mfg. Vendor Id            : VELDLAB", "Mfg. Product Id           : SAS EXPANDER",
            "Mfg. Revision Level       : 0001", "Mfg. Associated FW Rev    : 03:01:05:00",
            "Mfg. Revision             : 01:02:03:04", "Product Name              : VLAB Expander Board",
            "Platform Name             : VLAB-PLATFORM-2U", "Time Stamp                : 03/14/26  09:26",
            "Platform Serial           : VLAB-SN-000172", "Temperature *C/*F         : 35.0 *C / 95.0 *F"}));
    r = veldrun({"show", "-ftbl"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Rows of the flash table match the layout constants: region 1 at 0x100000 with size 0x100000,
    // and region 6 at 0x80000 with size 0x40000.
    EXPECT_TRUE(contains(r.out, "1       Firmware Copy 1      0x01  0x0100000   0x0100000   Yes\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "6       Log 1                0x06  0x0080000   0x0040000   No\n")) << r.out;
    // -pos is refused for a Vesko expander, while the Tolvan test accepts it.
    r = veldrun({"show", "-pos"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out + r.err, "ERROR: Invalid argument(s) specified.")) << r.err;
}

TEST_F(ExpanderCmds, ShowOfATolvanExpanderInJson) {
    // A temperature of 36 gives 36 * 9 / 5 + 32 = 96.8 *F. The Vesko default of 35 gives 95.0.
    makeLab(device(kTolvan, R"(, "temperature": 36)"));
    nlohmann::json doc = json({"show", "-all"});
    ASSERT_FALSE(doc.is_discarded());
    const auto& s = doc["tessel"]["collections"]["show-info"];
    EXPECT_EQ(s["expander-state"], "OK");
    EXPECT_EQ(s["firmware-version"], "04.02.01.00");
    EXPECT_EQ(s["sas-address"], "500605b0:000272bf");
    EXPECT_EQ(s["product-id"], "TLV4024 B0");
    EXPECT_EQ(s["secure-status"], "Unknown"); // no SMP on a SCSI generic node
    EXPECT_EQ(s["fw-platform-name"], "VELDLAB-PLATFORM");
    EXPECT_EQ(s["fw-version-name"], "VELDLAB EXPANDER FIRMWARE");
    EXPECT_EQ(s["temperature-c-f"], "36.0 *C / 96.8 *F");
    EXPECT_EQ(s["time-stamp"], "03/14/26  09:26");
    doc = json({"show", "-ftbl"});
    const auto& t = doc["tessel"]["collections"]["show-info"]["flash-table"];
    // The flash table of this family has 8 entries, read by index.
    EXPECT_EQ(t["count"], 8);
    EXPECT_EQ(t["entries"][6]["data"], "No");
    EXPECT_EQ(t["entries"][1]["chip"], "SPI");
    RunResult r = veldrun({"show", "-pos"});
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "           Boot Interface : 0 (XMEM)\n              XMEM Enable : 1\n"))
        << r.out;
}

TEST_F(ExpanderCmds, ShowReadsTheEnclosurePagesSafely) {
    struct Case {
        std::string extra;
        std::string state, temperature;
    } cases[] = {
        {R"(, "faults": [{"name": "enclosure-faulty"}])", "FAULTY", "35.0 *C / 95.0 *F"},
        {R"(, "faults": [{"name": "ses-two-enclosures"}])", "OK", "35.0 *C / 95.0 *F"},
        {R"(, "temperature": 0)", "OK", ""},
    };
    // Each case starts from its own lab, so one case's fault never affects the next.
    for (const Case& c : cases) {
        makeLab(device(kVesko, c.extra));
        RunResult r = veldrun({"show"});
        EXPECT_EQ(r.status, 0) << c.extra;
        // A faulty enclosure sets the state to FAULTY. Two enclosures still read as OK. A
        // temperature of 0 leaves the temperature text empty while the run still succeeds.
        EXPECT_TRUE(contains(r.out, "Expander State            : " + c.state + "\n")) << c.extra << r.out;
        EXPECT_TRUE(contains(r.out, "Temperature *C/*F         : " + c.temperature + "\n"))
            << c.extra << r.out;
    }
}

} // namespace
