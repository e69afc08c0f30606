// veldrun's dl, ul and erase on switches of a lab: every operation is checked
// against the lab's flash file byte for byte (what was asked changed, nothing
// else did), the firmware agent owns the flash again after every way out
// (refusal, unreadable file, "No", failure), faults end in the right message
// and result, and a power cut in the middle of a download leaves the other
// firmware copy and the flash tables intact and a rerun succeeds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/lab.h"
#include "tests/support/served.h"

namespace {

using veldtest::RunResult;
using Bytes = std::string; // file contents

// The flash profile's second-generation A0 switch (the firmware is put IDLE
// for flash work and restarted at release): Winbond 16 MiB on chip select 0.
const std::string kA0 = "orrin2-a0-flash";
constexpr uint32_t kFlashSize = 0x1000000;
// Regions of the factory flash table (index: id, offset, size).
constexpr uint32_t kCopy1 = 0x200000, kCopy2 = 0x400000, kCopySize = 0x200000;
constexpr uint32_t kConfig1 = 0x600000, kConfig2 = 0x610000, kOem1 = 0x660000, kSmallRegion = 0x10000;
constexpr uint32_t kTables = 0x80000; // both SBR/bootloader copies with their flash tables

struct Agent {
    uint64_t violations = 0, requests = 0, restarts = 0, state = 0, held = 0;
};

class SwitchFlashE2E : public veldtest::LabTest {
  protected:
    void makeLab(const std::string& profile) {
        RunResult r = initLab(profile);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A firmware image of the lab's builder.
    std::string firmware(const std::string& name, const std::string& version, const std::string& size,
                         const std::string& generation = "orrin2") {
        const std::string path = dir_.file(name);
        RunResult r = veldlab({"make-firmware", generation, path, "--version", version, "--size", size});
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }
    std::string file(const std::string& name, const Bytes& content) {
        veldtest::writeFile(dir_.file(name), content);
        return dir_.file(name);
    }
    Bytes flash(const std::string& device) {
        return veldtest::readFile(lab() + "/" + device + "/flash-cs0.bin");
    }
    Agent agent(const std::string& device) {
        Agent a;
        std::istringstream in(veldtest::readFile(lab() + "/" + device + "/firmware-agent"));
        std::string name;
        uint64_t value = 0;
        while (in >> name >> value) {
            if (name == "violations")
                a.violations = value;
            else if (name == "requests")
                a.requests = value;
            else if (name == "restarts")
                a.restarts = value;
            else if (name == "state")
                a.state = value;
            else if (name == "held")
                a.held = value;
        }
        return a;
    }
    // The firmware owns its flash: not IDLE, the processor not held, every
    // IDLE request followed by the restart of the release, and no SPI cycle
    // made while the firmware had the bus.
    void expectFirmwareOwnsFlash(const std::string& device, const std::string& context) {
        Agent a = agent(device);
        EXPECT_NE(a.state, 3u) << context << ": the firmware was left IDLE";
        EXPECT_EQ(a.held, 0u) << context;
        EXPECT_EQ(a.requests, a.restarts) << context << ": an IDLE request without the release's restart";
        EXPECT_EQ(a.violations, 0u) << context;
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

Bytes erasedWith(Bytes flash, uint32_t at, uint32_t size, const Bytes& data) {
    flash.replace(at, size, std::string(size, '\xFF'));
    flash.replace(at, data.size(), data);
    return flash;
}

Bytes placedAt(Bytes flash, uint32_t at, const Bytes& data) {
    flash.replace(at, data.size(), data);
    return flash;
}

// Compares two flash images and names the first differing offset.
void expectSameFlash(const Bytes& got, const Bytes& want, const std::string& context) {
    ASSERT_EQ(got.size(), want.size()) << context;
    if (got == want)
        return;
    size_t i = 0;
    while (i < got.size() && got[i] == want[i])
        ++i;
    ADD_FAILURE() << context << ": the flash differs first at 0x" << std::hex << i;
}

// A configuration image: header (first page at byte 8), two pages with their
// 8-bit sums over the length field and the data, the end marker.
Bytes configImage() {
    Bytes b(8, '\0');
    b[0] = 0x43;
    b[3] = 8;
    for (int page = 0; page < 2; ++page) {
        Bytes p(4 + 16, '\0');
        p[0] = char(1 + page);
        p[4] = 16; // length, little-endian, counted from the length field
        for (int i = 6; i < 20; ++i)
            p[i] = char(0x10 * page + i);
        uint8_t sum = 0;
        for (int i = 4; i < 20; ++i)
            sum = uint8_t(sum + uint8_t(p[i]));
        p[1] = char(sum);
        b += p;
    }
    b += '\xFF';
    return b;
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n, '\0');
    for (size_t i = 0; i < n; ++i)
        b[i] = char(uint8_t(seed + i * 13 + (i >> 8)));
    return b;
}

// --------------------------------------------------------------------------
// The job: a firmware download lands, shows, and reads back
// --------------------------------------------------------------------------

TEST_F(SwitchFlashE2E, FirmwareDownloadToRegion1LandsByteForByteAndUploadReturnsIt) {
    makeLab("demo");
    const std::string fw = firmware("fw.bin", "1.2.5.0", "0x20000");
    const Bytes image = veldtest::readFile(fw);
    const Bytes before = flash("orrin2-b0");

    RunResult r = veldrun({"-i", "2", "dl", "-f", fw, "-r", "1", "-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Image has been downloaded successfully.\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Post validating image by uploading back.\n"));
    EXPECT_TRUE(contains(r.out, "Post validation of the image is successful.\n"));
    EXPECT_TRUE(contains(r.out, "        FW Version : 01.02.05.00\n")) << r.out;
    EXPECT_EQ(r.err, "");
    expectSameFlash(flash("orrin2-b0"), erasedWith(before, kCopy1, kCopySize, image), "dl -f -r 1");

    // Into a pipe: no cursor escapes, and each phase of the write (a run of
    // units that differ) prints its opening line and then at most one line per
    // 10 %, with the percentage and the bytes done, not one line per page.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    size_t phases = 0, inPhase = 0;
    for (const std::string& line : veldtest::lines(r.out)) {
        if (line.rfind("CS0 Write starting address: ", 0) != 0)
            continue;
        if (line.find('%') == std::string::npos) {
            ++phases;
            inPhase = 0;
            continue;
        }
        EXPECT_LE(++inPhase, 10u) << r.out;
        EXPECT_TRUE(contains(line, " KiB")) << line;
        EXPECT_LE(line.size(), 80u) << line;
    }
    EXPECT_GE(phases, 1u) << r.out;
    // The read-back of the download says what it is.
    EXPECT_TRUE(contains(r.out, "Verifying 132224 of 132224 bytes... 100%\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "Uploading buffer 132224 of 132224")) << r.out;

    RunResult list = veldrun({"--list"});
    EXPECT_TRUE(contains(list.out, "  2) KRV71096 B0         -                  01.02.05.00 ")) << list.out;

    const std::string out = dir_.file("back.bin");
    char size[32];
    snprintf(size, sizeof size, "0x%zx", image.size());
    r = veldrun({"-i", "2", "ul", "-f", "-offset", "0x200000", "-size", size, "-o", out, "-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Binary has been saved successfully into file '" + out + "'\n")) << r.out;
    EXPECT_EQ(veldtest::readFile(out), image);
}

// --------------------------------------------------------------------------
// Every operation against the flash file
// --------------------------------------------------------------------------

TEST_F(SwitchFlashE2E, EveryOperationChangesWhatWasAskedAndNothingElse) {
    makeLab("flash");
    const std::string fw = firmware("fw.bin", "1.2.7.1", "0x3000");
    const Bytes fwBytes = veldtest::readFile(fw);
    const Bytes cfg = configImage();
    const std::string cfgFile = file("cfg.bin", cfg);
    const Bytes oem = pattern(0x1234, 3);
    const std::string oemFile = file("oem.bin", oem);
    const Bytes pkg = pattern(0x1800, 9);
    const std::string pkgFile = file("pkg.bin", pkg);

    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string line; // a line the output must hold
        std::function<Bytes(const Bytes&)> expect;
    };
    const std::vector<Case> cases = {
        {"dl -f -r 2",
         {"dl", "-f", fw, "-r", "2", "-s"},
         "Post validation of the image is successful.",
         [&](const Bytes& b) { return erasedWith(b, kCopy2, kCopySize, fwBytes); }},
        {"dl -c -r 2",
         {"dl", "-c", cfgFile, "-r", "2", "-s"},
         "Image has been downloaded successfully.",
         [&](const Bytes& b) { return erasedWith(b, kConfig2, kSmallRegion, cfg); }},
        {"dl -c (Config 1)",
         {"dl", "-c", cfgFile, "-s"},
         "Post validation of the image is successful.",
         [&](const Bytes& b) { return erasedWith(b, kConfig1, kSmallRegion, cfg); }},
        {"dl -i -r 8",
         {"dl", "-i", oemFile, "-r", "8", "-s"},
         "Post validation of the image is successful.",
         [&](const Bytes& b) { return erasedWith(b, kOem1, kSmallRegion, oem); }},
        {"dl -p -o",
         {"dl", "-p", pkgFile, "-o", "0x800100", "-s"},
         "Download complete flash successfully done.",
         [&](const Bytes& b) { return erasedWith(b, 0x800100, uint32_t(pkg.size()), pkg); }},
        {"erase -r 4",
         {"erase", "-r", "4", "-s"},
         "Flash region has been erased successfully.",
         [&](const Bytes& b) { return erasedWith(b, kConfig1, kSmallRegion, ""); }},
        {"erase -f -offset -size",
         {"erase", "-f", "-offset", "0x400102", "-size", "0x1f3", "-s"},
         "Complete flash has been erased successfully.",
         [&](const Bytes& b) { return erasedWith(b, 0x400102, 0x1f3, ""); }},
    };
    for (const Case& c : cases) {
        const Bytes before = flash(kA0);
        std::vector<std::string> args = {"-i", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = veldrun(args);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.out, c.line + "\n")) << c.what << "\n" << r.out;
        expectSameFlash(flash(kA0), c.expect(before), c.what);
        expectFirmwareOwnsFlash(kA0, c.what);
    }
}

TEST_F(SwitchFlashE2E, UploadsReturnTheFlashBytesAndChangeNothing) {
    makeLab("flash");
    const Bytes before = flash(kA0);
    struct Case {
        std::vector<std::string> args;
        uint32_t at, size;
    };
    const std::vector<Case> cases = {
        {{"ul", "-r", "3", "-o", "out.bin", "-s"}, kCopy2, kCopySize},
        {{"ul", "-f", "-offset", "0x1FF0", "-size", "0x24", "-o", "out.bin", "-s"}, 0x1FF0, 0x24},
        // A range that ends exactly at the end of the flash is inside it.
        {{"ul", "-f", "-offset", "0xFFFF00", "-size", "0x100", "-o", "out.bin", "-s"},
         kFlashSize - 0x100,
         0x100},
        {{"ul", "-f", "-o", "out.bin", "-s"}, 0, kFlashSize},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-i", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = veldrun(args);
        EXPECT_EQ(r.status, 0) << c.args[1] << " " << r.out << r.err;
        EXPECT_EQ(veldtest::readFile(dir_.file("out.bin")), before.substr(c.at, c.size)) << c.args[1];
        expectSameFlash(flash(kA0), before, "ul");
        expectFirmwareOwnsFlash(kA0, "ul");
    }
    RunResult r = veldrun({"-i", "1", "ul", "-r", "2", "-o", "out.bin", "-s"});
    EXPECT_TRUE(contains(r.out, "Image validation,\n   Firmware Copy 1 : Valid Image\n")) << r.out;
}

TEST_F(SwitchFlashE2E, RegionUploadsStayInsideTheIdentifiedPart) {
    makeLab("flash");
    // A 1 MiB part on chip select 1 of the base-mode switch (index 2): region
    // index 2 (0x200000, 2 MiB) lies beyond it, where the window only repeats
    // the part.
    const std::string labFile = lab() + "/lab.json";
    nlohmann::json doc = nlohmann::json::parse(veldtest::readFile(labFile));
    for (auto& device : doc["devices"])
        for (auto& chip : device["flash"])
            if (chip["part"] == "sfdp")
                chip["size"] = 0x100000;
    veldtest::writeFile(labFile, doc.dump(1));
    ASSERT_EQ(veldlab({"reset", lab()}).status, 0);
    RunResult r = veldrun({"-i", "2", "ul", "-r", "2", "-o", "out.bin", "-cs", "1", "-s"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(
        r.out,
        "ERROR: Region index 2 (offset 0x200000, 2097152 bytes) lies beyond the flash (1048576 bytes).\n"))
        << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("out.bin")));
    // Inside the part the same region table reads fine.
    r = veldrun({"-i", "2", "ul", "-r", "0", "-o", "out.bin", "-cs", "1", "-s"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The erased 32 MiB part on chip select 1 of the other switch holds no
    // firmware in region 2: the upload saves the bytes and succeeds, so the
    // reason is a warning, never an ERROR line beside exit status 0.
    r = veldrun({"-i", "1", "ul", "-r", "2", "-o", "out.bin", "-cs", "1", "-s"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "WARN!! Invalid firmware header. Firmware does not have valid signature.\n"
                                "Image validation,\n"
                                "   Firmware Copy 1 : Failed/Invalid image\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "ERROR")) << r.out;
    EXPECT_EQ(veldtest::readFile(dir_.file("out.bin")).size(), 0x200000u);
}

TEST_F(SwitchFlashE2E, RecoveryWritesTheImageAtTheStartAndResetsTheSwitch) {
    makeLab("flash");
    const std::string fw = firmware("fw.bin", "1.2.7.2", "0x3000");
    const Bytes image = veldtest::readFile(fw);
    const Bytes before = flash(kA0);
    RunResult r = veldrun({"-i", "1", "dl", "-f", fw, "-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* line :
         {"Flash has been erased successfully.", "Post validation of the image is successful.",
          "Firmware downloaded successfully and performing reset.", "HW reset issued successfully.",
          "KRV71xxx SPI access released."})
        EXPECT_TRUE(contains(r.out, std::string(line) + "\n")) << line << "\n" << r.out;
    // Second generation: only the image's length from offset 0 is erased.
    expectSameFlash(flash(kA0), placedAt(before, 0, image), "recovery");
    const Agent a = agent(kA0);
    EXPECT_NE(a.state, 3u);
    EXPECT_EQ(a.restarts, 1u);
    EXPECT_EQ(a.violations, 0u);
}

// --------------------------------------------------------------------------
// Refusals: nothing written, the flash given back (or never taken)
// --------------------------------------------------------------------------

TEST_F(SwitchFlashE2E, RefusalsUnreadableFilesAndNoAnswersLeaveTheFlashToTheFirmware) {
    makeLab("flash");
    const std::string fw = firmware("fw.bin", "1.2.7.1", "0x3000");
    const std::string pkgFile = file("pkg.bin", pattern(0x100, 1));
    const std::string missing = dir_.file("missing.bin");
    // A configuration image whose page claims more bytes than the file holds.
    Bytes truncated = configImage().substr(0, 20);
    const std::string truncatedCfg = file("truncated-cfg.bin", truncated);
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string message; // on the console (errors carry "ERROR: ")
    };
    const std::vector<Case> cases = {
        {{"dl", "-f", fw, "-r", "1", "-cs", "5"},
         "",
         "ERROR: '-cs' has an invalid chip select. Chip select value should be between 0 to 4"},
        {{"dl", "-f", fw, "-r", "100"},
         "",
         "ERROR: '-r' has an invalid region value. Region value must be an integer with only two digits"},
        {{"dl", "-f", fw, "-c", fw},
         "",
         "ERROR: Invalid command. '-f' / '-c' / '-i'  / '-p' options cannot be combined with each other."},
        {{"dl", "-f", missing, "-r", "1"}, "", "ERROR: Failed to open the specified file " + missing},
        {{"dl", "-f", dir_.path(), "-r", "1"}, "", "ERROR: Unable to get the file handle"},
        {{"dl", "-f", fw, "-r", "1"}, "no\n", "'FW Download' operation aborted by user."},
        {{"dl", "-i", fw, "-r", "8"}, "no\n", "'Image Download' operation aborted by user."},
        {{"dl", "-p", pkgFile, "-o", "0x10001"}, "", "ERROR: Invalid flash write buffer offset alignment."},
        {{"dl", "-p", pkgFile}, "No\n", "Operation aborted."},
        {{"erase", "-r", "4"}, "no\n", "'Erase region' operation aborted by user."},
        {{"dl", "-c", truncatedCfg, "-s"}, "", "      Config Image : Invalid / Validation Failed"},
        {{"erase", "-r", "12", "-s"},
         "",
         "ERROR: Invalid region index (12). Flash does not have a valid region to erase."},
        {{"erase", "-f"}, "no\n", "'Complete Flash Erase' operation aborted by user."},
        {{"ul", "-f", "-o", "out.bin"}, "no\n", "'Complete Flash Upload' operation aborted by user."},
        {{"ul", "-f", "-offset", "0xFFFF00", "-size", "0x101", "-o", "out.bin", "-s"},
         "",
         "ERROR: Invalid range. Offset and Size does not fall under the Flash size."},
        {{"ul", "-f", "-offset", "0xFFFFFF00", "-size", "0x200", "-o", "out.bin", "-s"},
         "",
         "ERROR: Invalid range. Offset and Size does not fall under the Flash size."},
    };
    const Bytes before = flash(kA0);
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-i", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string what;
        for (const std::string& a : c.args)
            what += a + " ";
        RunResult r = veldrun(args, c.input);
        EXPECT_EQ(r.status, 1) << what << r.out;
        EXPECT_TRUE(contains(r.out, c.message + "\n")) << what << "\n" << r.out;
        expectSameFlash(flash(kA0), before, what);
        expectFirmwareOwnsFlash(kA0, what);
    }
}

// --------------------------------------------------------------------------
// Faults
// --------------------------------------------------------------------------

TEST_F(SwitchFlashE2E, PostValidationCatchesABitFlippedOnTheWayBack) {
    // The body is read back before the header page is written: a flip there
    // leaves the copy with an erased header. A flip in the header page shows
    // in the read-back of the whole image, after the header was written.
    struct Case {
        const char* offset;
        bool headerWritten;
    };
    for (const Case& c : {Case{"0x200801", false}, Case{"0x200011", true}}) {
        labName_ = std::string("lab-") + c.offset;
        makeLab("flash");
        const std::string fw = firmware("fw.bin", "1.2.7.1", "0x3000");
        ASSERT_EQ(veldlab({"fault", lab(), kA0, "flash-window-flip", "0", c.offset}).status, 0);
        RunResult r = veldrun({"-i", "1", "dl", "-f", fw, "-r", "1", "-s"});
        EXPECT_EQ(r.status, 1) << c.offset;
        EXPECT_EQ(contains(r.out, "Image has been downloaded successfully.\n"), c.headerWritten)
            << c.offset << r.out;
        EXPECT_TRUE(contains(r.out, "ERROR: Post validation failed. Image is not identical.\n")) << r.out;
        EXPECT_FALSE(contains(r.out, "Post validation of the image is successful."));
        const Bytes header = flash(kA0).substr(kCopy1, 256);
        if (c.headerWritten)
            EXPECT_EQ(header, veldtest::readFile(fw).substr(0, 256)) << c.offset;
        else
            EXPECT_EQ(header, std::string(256, '\xFF')) << c.offset;
        expectFirmwareOwnsFlash(kA0, c.offset);
    }
}

TEST_F(SwitchFlashE2E, ProgramFailureEndsInTheWriteErrorAndTheJsonDocumentCarriesIt) {
    makeLab("flash");
    const std::string fw = firmware("fw.bin", "1.2.7.1", "0x3000");
    ASSERT_EQ(veldlab({"fault", lab(), kA0, "flash-program-fail", "0"}).status, 0);
    const std::string json = dir_.file("out.json");
    RunResult r = veldrun({"-i", "1", "--json", json, "dl", "-f", fw, "-r", "1", "-s"});
    EXPECT_EQ(r.status, 1) << r.out;
    expectFirmwareOwnsFlash(kA0, "program failure");
    nlohmann::json doc = nlohmann::json::parse(veldtest::readFile(json), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << veldtest::readFile(json);
    const std::string text = doc.dump();
    EXPECT_TRUE(contains(text, "Unable to complete the flash write operation. Flash write failed")) << text;
    const nlohmann::json& object = doc["tessel"]["collections"]["download-firmware"];
    ASSERT_TRUE(object.is_object()) << text;
    EXPECT_EQ(object["download"], "Unable to complete the flash write operation. Flash write failed.");

    // Without JSON: the same error on the console, and the region holds no image.
    r = veldrun({"-i", "1", "dl", "-f", fw, "-r", "1", "-s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "ERROR: Unable to complete the flash write operation. Flash write failed ("))
        << r.out;
    EXPECT_FALSE(contains(r.out, "Image has been downloaded successfully."));
}

TEST_F(SwitchFlashE2E, SuccessfulDownloadInJsonHasDownloadAndPostValidation) {
    makeLab("flash");
    const std::string fw = firmware("fw.bin", "1.2.7.1", "0x3000");
    const std::string json = dir_.file("out.json");
    RunResult r = veldrun({"-i", "1", "--json", json, "dl", "-f", fw, "-r", "2", "-s"});
    EXPECT_EQ(r.status, 0) << r.out;
    nlohmann::json doc = nlohmann::json::parse(veldtest::readFile(json), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    const nlohmann::json& object = doc["tessel"]["collections"]["download-firmware"];
    EXPECT_EQ(object["download"], "Image has been downloaded successfully.") << doc.dump();
    EXPECT_EQ(object["post-validation"], "Post validation of the image is successful.");
    // The object carries the results instead of the console.
    EXPECT_FALSE(contains(r.out, "Post validation of the image is successful.")) << r.out;
    EXPECT_FALSE(contains(r.out, "Image has been downloaded successfully.")) << r.out;
}

// --------------------------------------------------------------------------
// Power cut in the middle of a firmware download
// --------------------------------------------------------------------------

TEST_F(SwitchFlashE2E, PowerCutDuringDownloadKeepsTheOtherCopyAndTablesAndARerunSucceeds) {
    // The full rewrite (-full; the points below are counted in its order):
    // region 1 is 2 MiB: 32 erases of 64 KiB, then the pages of the image.
    // The rerun compares first and writes what the cut left different.
    const std::string size = "0x20000";
    struct Point {
        std::string what;
        std::vector<std::string> fault;
        bool copy1Complete; // the cut came after the last page
    };
    const std::vector<Point> points = {
        {"during the erase", {"flash-power-cut", "0", "5"}, false},
        {"in the middle of programming", {"flash-power-cut", "0", "300"}, false},
        // The last word of the image is read once, by the body's read-back
        // (the header page is not written yet). The last word of the header
        // page is read by the pre-validation (the image there before) and
        // then by the post-validation, which reads only the header page: the
        // body was read back before it.
        {"during the body's read-back", {"flash-power-cut-read", "0", "0x22047C", "1"}, false},
        {"during post-validation", {"flash-power-cut-read", "0", "0x2000FC", "2"}, true},
    };
    for (const Point& p : points) {
        labName_ = "lab-" + std::to_string(&p - points.data());
        makeLab("flash");
        const std::string fw = firmware("fw.bin", "1.2.9.0", size);
        const Bytes image = veldtest::readFile(fw);
        ASSERT_EQ(kCopy1 + image.size() - 4, 0x22047Cu) << "the image's last word moved";
        const Bytes before = flash(kA0);
        std::vector<std::string> fault = {"fault", lab(), kA0};
        fault.insert(fault.end(), p.fault.begin(), p.fault.end());
        ASSERT_EQ(veldlab(fault).status, 0);

        RunResult r = veldrun({"-i", "1", "dl", "-f", fw, "-r", "1", "-s", "-full"});
        EXPECT_EQ(r.status, 128 + 9) << p.what << ": the process was not cut\n" << r.out;
        const Bytes cut = flash(kA0);
        EXPECT_EQ(cut.substr(0, kTables), before.substr(0, kTables)) << p.what << ": flash tables changed";
        EXPECT_EQ(cut.substr(kCopy2, kCopySize), before.substr(kCopy2, kCopySize))
            << p.what << ": copy 2 changed";
        EXPECT_EQ(cut.substr(kCopy2), before.substr(kCopy2)) << p.what << ": beyond copy 1 changed";

        ASSERT_EQ(veldlab({"clear-faults", lab()}).status, 0);
        // The next run reads the table and judges copy 1 without crashing.
        r = veldrun({"-i", "1", "ul", "-r", "2", "-o", "copy1.bin", "-s"});
        EXPECT_EQ(r.status, 0) << p.what << r.out << r.err;
        EXPECT_TRUE(contains(r.out, p.copy1Complete ? "   Firmware Copy 1 : Valid Image\n"
                                                    : "   Firmware Copy 1 : Failed/Invalid image\n"))
            << p.what << "\n"
            << r.out;
        r = veldrun({"-i", "1", "ul", "-r", "3", "-o", "copy2.bin", "-s"});
        EXPECT_TRUE(contains(r.out, "   Firmware Copy 2 : Valid Image\n")) << p.what << r.out;
        EXPECT_EQ(veldrun({"--list"}).status, 0) << p.what;

        // The same download again.
        r = veldrun({"-i", "1", "dl", "-f", fw, "-r", "1", "-s"});
        EXPECT_EQ(r.status, 0) << p.what << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Post validation of the image is successful.\n")) << p.what;
        expectSameFlash(flash(kA0), erasedWith(before, kCopy1, kCopySize, image), p.what + ", rerun");
        // The cut run's IDLE request never saw its release; those of the two
        // region uploads (which identify the part) and of the rerun did.
        const Agent a = agent(kA0);
        EXPECT_NE(a.state, 3u) << p.what;
        EXPECT_EQ(a.restarts, 3u) << p.what;
        EXPECT_EQ(a.violations, 0u) << p.what;
    }
}

// --------------------------------------------------------------------------
// The flash table's second copy, and the serial debug port
// --------------------------------------------------------------------------

TEST_F(SwitchFlashE2E, CorruptedCopy1TableFallsBackToCopy2ForRegions) {
    makeLab("flash");
    const std::string fw = firmware("fw.bin", "1.2.8.0", "0x3000");
    const std::string device = "orrin2-table1-corrupt";
    const Bytes before = flash(device);
    RunResult r = veldrun({"-i", "3", "dl", "-f", fw, "-r", "2", "-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expectSameFlash(flash(device), erasedWith(before, kCopy2, kCopySize, veldtest::readFile(fw)), "table 2");
}

TEST_F(SwitchFlashE2E, DownloadOverTheSerialDebugPortLandsByteForByte) {
    makeLab("demo");
    const std::string fw = firmware("fw.bin", "1.2.6.0", "0x800");
    const Bytes before = flash("orrin2-b0");
    auto server = std::make_unique<veldtest::ServedSdb>(lab(), "orrin2-b0");
    ASSERT_TRUE(server->ok()) << server->error();
    RunResult r = veldrun({"-sdb", server->path(), "dl", "-f", fw, "-r", "2", "-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Post validation of the image is successful.\n")) << r.out;
    expectSameFlash(flash("orrin2-b0"), erasedWith(before, kCopy2, kCopySize, veldtest::readFile(fw)),
                    "serial");
    r = veldrun({"-sdb", server->path(), "ul", "-f", "-offset", "0x400000", "-size", "0x900", "-o",
                 "back.bin", "-s"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(veldtest::readFile(dir_.file("back.bin")), flash("orrin2-b0").substr(kCopy2, 0x900));
}

// --------------------------------------------------------------------------
// Downloads that write only the erase units that differ
// --------------------------------------------------------------------------

// The lab's flash counters since the last call (read and reset).
struct FlashWork {
    uint64_t erases = 0, programs = 0;
};

FlashWork takeFlashWork(const std::string& labDir) {
    RunResult r = veldtest::run(veldtest::binPath("veldlab"), {"stats", labDir, "--reset"});
    FlashWork w;
    std::istringstream in(r.out);
    std::string name;
    uint64_t value = 0;
    while (in >> name >> value) {
        if (name == "flash-erases")
            w.erases = value;
        else if (name == "flash-programs")
            w.programs = value;
    }
    return w;
}

// Region 1 (firmware copy 1, 2 MiB: 32 erase units of 64 KiB) written with
// `dl -i` (no image format involved), from the same starting point each time:
// the flash ends as the full rewrite leaves it, and the lab's part carries out
// only the erases and page programs of the units that differ.
TEST_F(SwitchFlashE2E, DiffDownloadsEraseAndProgramOnlyTheUnitsThatDiffer) {
    constexpr uint32_t kImage = 0x40000, kUnit = 0x10000, kPagesPerUnit = kUnit / 256;
    const Bytes base = pattern(kImage, 11);
    Bytes oneUnit = base;
    oneUnit[0x28000] = char(~uint8_t(oneUnit[0x28000])); // unit 2
    Bytes headerOnly = base;
    headerOnly[0x10] = char(~uint8_t(headerOnly[0x10])); // unit 0, the header page
    struct Case {
        const char* what;
        Bytes image;
        bool full;
        uint64_t erases, programs;
        const char* line; // what the run says about the comparison
    };
    const std::vector<Case> cases = {
        {"identical", base, false, 0, 0, "Flash region is already up to date; nothing was erased or written.\n"},
        // The header's unit is rewritten whenever anything changed (erased
        // first, header page last), besides the unit that differs.
        {"one unit differs", oneUnit, false, 2, 2 * kPagesPerUnit, "Erase units skipped: 30 of 32; "},
        {"the header page differs", headerOnly, false, 1, kPagesPerUnit, "Erase units skipped: 31 of 32; "},
        {"-full", base, true, 32, kImage / 256, "Image has been downloaded successfully.\n"},
    };
    makeLab("flash");
    const std::string baseFile = file("base.bin", base);
    for (const Case& c : cases) {
        // Copy 1 holds `base` (rest of the region erased).
        RunResult r = veldrun({"-i", "1", "dl", "-i", baseFile, "-r", "2", "-s", "-full"});
        ASSERT_EQ(r.status, 0) << c.what << r.out;
        const Bytes before = flash(kA0);
        ASSERT_EQ(before.substr(kCopy1, kImage), base);
        takeFlashWork(lab());

        std::vector<std::string> args = {"-i", "1", "dl", "-i", file("new.bin", c.image), "-r", "2", "-s"};
        if (c.full)
            args.push_back("-full");
        r = veldrun(args);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.out, c.line)) << c.what << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "Post validation of the image is successful.\n")) << c.what << r.out;
        EXPECT_EQ(contains(r.out, "Erase units skipped: "), !c.full) << c.what << r.out;
        expectSameFlash(flash(kA0), erasedWith(before, kCopy1, kCopySize, c.image), c.what);
        const FlashWork w = takeFlashWork(lab());
        EXPECT_EQ(w.erases, c.erases) << c.what;
        EXPECT_EQ(w.programs, c.programs) << c.what;
        expectFirmwareOwnsFlash(kA0, c.what);
    }
}

// A region whose units beyond the image hold old bytes: the comparison
// covers the whole region, so they are erased as the full rewrite erases them;
// the image's own units are the same, so its header is never touched.
TEST_F(SwitchFlashE2E, DiffDownloadErasesOldBytesBeyondTheImage) {
    makeLab("flash");
    const Bytes longer = pattern(0x50000, 3), shorter = pattern(0x20000, 3);
    ASSERT_EQ(veldrun({"-i", "1", "dl", "-i", file("long.bin", longer), "-r", "2", "-s"}).status, 0);
    const Bytes before = flash(kA0);
    takeFlashWork(lab());
    RunResult r = veldrun({"-i", "1", "dl", "-i", file("short.bin", shorter), "-r", "2", "-s"});
    EXPECT_EQ(r.status, 0) << r.out;
    expectSameFlash(flash(kA0), erasedWith(before, kCopy1, kCopySize, shorter), "shorter image");
    // Units 2 to 4 held the longer image's tail.
    EXPECT_TRUE(contains(r.out, "Erase units skipped: 29 of 32; ")) << r.out;
    const FlashWork w = takeFlashWork(lab());
    EXPECT_EQ(w.erases, 3u);
    EXPECT_EQ(w.programs, 0u);
}

// A firmware download cut short after it started erasing leaves copy 1
// with an erased header page (its signature check fails), whether the new
// image differs in one unit or in many; a rerun completes it.
TEST_F(SwitchFlashE2E, ADiffDownloadCutShortLeavesACopyThatFailsItsSignatureCheck) {
    for (const char* cutAt : {"1", "2", "40"}) {
        labName_ = std::string("lab-") + cutAt;
        makeLab("flash");
        const std::string oldFw = firmware("old.bin", "1.2.9.0", "0x30000");
        const std::string newFw = firmware("new.bin", "1.2.9.7", "0x30000");
        ASSERT_EQ(veldrun({"-i", "1", "dl", "-f", oldFw, "-r", "1", "-s"}).status, 0);
        const Bytes before = flash(kA0);
        ASSERT_EQ(veldlab({"fault", lab(), kA0, "flash-power-cut", "0", cutAt}).status, 0);
        RunResult r = veldrun({"-i", "1", "dl", "-f", newFw, "-r", "1", "-s"});
        EXPECT_EQ(r.status, 128 + 9) << cutAt << ": the process was not cut\n" << r.out;
        const Bytes cut = flash(kA0);
        EXPECT_EQ(cut.substr(kCopy1, 256), std::string(256, '\xFF')) << cutAt;
        EXPECT_EQ(cut.substr(0, kCopy1), before.substr(0, kCopy1)) << cutAt;
        EXPECT_EQ(cut.substr(kCopy2), before.substr(kCopy2)) << cutAt;
        ASSERT_EQ(veldlab({"clear-faults", lab()}).status, 0);
        r = veldrun({"-i", "1", "ul", "-r", "2", "-o", "copy1.bin", "-s"});
        EXPECT_TRUE(contains(r.out, "   Firmware Copy 1 : Failed/Invalid image\n")) << cutAt << r.out;
        r = veldrun({"-i", "1", "dl", "-f", newFw, "-r", "1", "-s"});
        EXPECT_EQ(r.status, 0) << cutAt << r.out;
        expectSameFlash(flash(kA0), erasedWith(before, kCopy1, kCopySize, veldtest::readFile(newFw)),
                        std::string("rerun after a cut at ") + cutAt);
    }
}

} // namespace

namespace {

// --------------------------------------------------------------------------
// The in-band switch: buffers through the switch firmware
// --------------------------------------------------------------------------

// LAB/orrin2-inband/scsi-regions.bin: buffer 0x00, 0xE1, 0xE2 (64 KiB each),
// 0xEF (4 KiB), then 0x80 with the flash table (entries 0x40, 0, 2).
constexpr uint32_t kSlot = 0x00000, kActive = 0x10000, kPending = 0x20000, kUnitData = 0x30000;
constexpr uint32_t kBufferRegion = 0x10000, kUnitDataSize = 0x1000;

class InBandFlashE2E : public SwitchFlashE2E {
  protected:
    // The demo list: two PCIe switches, the expander behind the host adapter,
    // three expanders on SCSI generic nodes, then the in-band switch.
    static constexpr const char* kInBand = "7";
    Bytes regions() { return veldtest::readFile(lab() + "/orrin2-inband/scsi-regions.bin"); }
};

Bytes placed(Bytes all, uint32_t at, const Bytes& data) {
    all.replace(at, data.size(), data);
    return all;
}

TEST_F(InBandFlashE2E, EveryBufferOperationChangesWhatWasAskedAndNothingElse) {
    makeLab("demo");
    const std::string fw = firmware("fw.bin", "2.3.4.6", "0x2000");
    const Bytes fwBytes = veldtest::readFile(fw);
    const Bytes image = pattern(0x1500, 5);
    const std::string imageFile = file("image.bin", image);
    Bytes unit = pattern(0x200, 7);
    unit[2] = 0x30;
    const std::string unitFile = file("unit.bin", unit);
    Bytes erasedUnit(kUnitDataSize, '\xFF');
    erasedUnit[2] = 0x30;

    struct Case {
        std::vector<std::string> args;
        std::string line;
        std::function<Bytes(const Bytes&)> expect;
    };
    const std::vector<Case> cases = {
        {{"dl", "-f", fw, "-s"},
         " - Post validation of the image is successful.",
         [&](const Bytes& b) { return placed(b, kSlot, fwBytes); }},
        {{"dl", "-i", imageFile, "-b", "E2", "-s"},
         " - Post validation of the image is successful.",
         [&](const Bytes& b) { return placed(b, kPending, image); }},
        {{"dl", "-m", unitFile, "-s"},
         "Image has been downloaded successfully.",
         [&](const Bytes& b) { return placed(b, kUnitData, unit); }},
        {{"erase", "-m", "-s"},
         "Region has been erased successfully.",
         [&](const Bytes& b) { return placed(b, kUnitData, erasedUnit); }},
        // Entry 0 of the table is Unit Data (id 0x40, buffer 0xEF), not buffer 0x80.
        {{"erase", "-r", "0", "-s"},
         "Region has been erased successfully.",
         [&](const Bytes& b) { return placed(b, kUnitData, Bytes(kUnitDataSize, '\xFF')); }},
        {{"erase", "-r", "2", "-s"},
         "Region has been erased successfully.",
         [&](const Bytes& b) { return placed(b, kPending, Bytes(kBufferRegion, '\xFF')); }},
    };
    for (const Case& c : cases) {
        const Bytes before = regions();
        std::vector<std::string> args = {"-i", kInBand};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = veldrun(args);
        EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args[1] << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.out, c.line + "\n")) << r.out;
        expectSameFlash(regions(), c.expect(before), c.args[0] + " " + c.args[1]);
    }
}

TEST_F(InBandFlashE2E, UploadsReturnTheBufferBytesAndRefusalsChangeNothing) {
    makeLab("demo");
    const Bytes before = regions();
    RunResult r = veldrun({"-i", kInBand, "ul", "-b", "E1", "-o", "e1.bin", "-s"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(veldtest::readFile(dir_.file("e1.bin")), before.substr(kActive, kBufferRegion));
    r = veldrun({"-i", kInBand, "ul", "-r", "2", "-o", "r2.bin", "-s"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Image validation,\n   Firmware Copy 1 : Valid Image\n")) << r.out;
    EXPECT_EQ(veldtest::readFile(dir_.file("r2.bin")), before.substr(kPending, kBufferRegion));

    const std::string fw = firmware("fw.bin", "2.3.4.6", "0x2000");
    const std::string noRegionType = file("bad.bin", pattern(0x40, 1));
    struct Case {
        std::vector<std::string> args;
        std::string input, message;
    };
    const std::vector<Case> cases = {
        {{"dl", "-f", fw, "-b", "1"},
         "",
         "ERROR: Invalid option specified. Buffer ID is not supported for '-f' or '-m' option."},
        {{"dl", "-i", fw}, "", "ERROR: Invalid option specified. Buffer ID is not specified."},
        {{"dl", "-m", noRegionType, "-s"}, "", "ERROR: Image does not have valid Region Type"},
        {{"dl", "-f", fw}, "no\n", "'Download' operation aborted by user."},
        {{"erase", "-m"}, "no\n", "'Erase' operation aborted by user."},
        {{"erase", "-r", "3", "-s"},
         "",
         "ERROR: Invalid region index (3). Flash does not have a valid region to erase."},
        {{"ul", "-b", "E1", "-o", "x.bin", "-nv"},
         "",
         "ERROR: Invalid command. Validation is not supported for buffer upload."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-i", kInBand};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = veldrun(args, c.input);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, c.message + "\n")) << r.out;
        expectSameFlash(regions(), before, c.message);
    }
}

} // namespace
