// veldrun's switch commands sbr, show, mem and reset against a lab: what the
// user sees, what the flash file holds afterwards (byte for byte), and the
// state the firmware agent is left in.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "lab/images.h"
#include "lab/models/switch_firmware.h"
#include "tests/support/lab.h"
#include "tests/support/served.h"

namespace {

using veldtest::RunResult;

// Device 1: first generation, base mode, 16 MiB Spansion part.
// Device 2: second generation B0 with management firmware that hands the flash
// over (handshake), straps reporting a boot from SBR slot 1, a 1 MiB part on
// chip select 1 and a part on chip select 4.
// Device 3: second generation reached in-band over SCSI.
const char* const kProfile = R"({
  "format": 1,
  "timing": "instant",
  "devices": [
    {
      "name": "orrin-flash",
      "type": "switch",
      "reach": {"pcie": {"segment": 0, "bus": 1, "device": 0, "function": 0}},
      "device-id": "0xC010", "revision": "0xB0", "lanes": 96, "mode-strap": 0, "ses-ep-disable": true,
      "temperature": 255,
      "flash": [{"cs": 0, "part": "0x0120184D", "contents": "factory"}]
      FAULTS1
    },
    {
      "name": "orrin2-flash",
      "type": "switch",
      "reach": {"pcie": {"segment": 0, "bus": 32, "device": 0, "function": 0}},
      "device-id": "0xC034", "revision": "0xB0", "lanes": 96, "mode-strap": 1,
      "straps": {"0xFFF000A0": "0x800800FF"},
      "flash": [{"cs": 0, "part": "0xEF601800", "contents": "factory"},
                {"cs": 1, "part": "sfdp", "size": 1048576},
                {"cs": 4, "part": "0x9D70189D"}]
    },
    {
      "name": "orrin2-inband",
      "type": "switch",
      "reach": {"scsi": {"sg": 5, "adapter": "0000:5e:00.0"}},
      "device-id": "0xC030", "revision": "0xB0", "lanes": 144, "mode-strap": 0,
      "sas-address": "0x500605b0000a0c00", "firmware-version": "0x02030405"
      FAULTS3
    }
  ]
})";

// Start of SBR slot 2 on orrin2-flash. Slots lie 0x40000 apart, 0x400 past each boundary (slot 1
// at 0x40400, slot 0 at 0x400 on orrin-flash). Slot 2's region ends at 0xC0000, 261120 bytes
// later, the size big.bin is refused against.
constexpr uint32_t kSlot2 = 0x80400;

class SwitchCmdE2E : public veldtest::LabTest {
  protected:
    void makeLab(const std::string& faults1 = "", const std::string& faults3 = "") {
        std::string text = kProfile;
        // Each placeholder is replaced by a comma and a faults array, or removed when empty; 7 is
        // the length of "FAULTS1" and "FAULTS3". For faults3 = {"name": "reset-no-return"}, the
        // in-band device gains "faults": [{"name": "reset-no-return"}].
        text.replace(text.find("FAULTS1"), 7, faults1.empty() ? "" : ", \"faults\": [" + faults1 + "]");
        text.replace(text.find("FAULTS3"), 7, faults3.empty() ? "" : ", \"faults\": [" + faults3 + "]");
        // The profile is written into the test directory and initLab is given its path.
        veldtest::writeFile(dir_.file("profile.json"), text);
        RunResult r = initLab(dir_.file("profile.json"));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string flashPath(const std::string& device, int cs = 0) const {
        // One file per chip select, for example <lab>/orrin2-flash/flash-cs1.bin for the 1 MiB
        // part.
        return lab() + "/" + device + "/flash-cs" + std::to_string(cs) + ".bin";
    }
    std::string flash(const std::string& device, int cs = 0) {
        return veldtest::readFile(flashPath(device, cs));
    }
    void setFlash(const std::string& device, const std::string& bytes) {
        // Always writes chip select 0.
        veldtest::writeFile(flashPath(device), bytes);
    }
    lab::FirmwareAgentCounters agent(const std::string& device) {
        lab::FirmwareAgentCounters c;
        // An unreadable counters file records a failure and yields default-constructed counters.
        EXPECT_TRUE(lab::readFirmwareAgentCounters(lab() + "/" + device, &c));
        return c;
    }
    // The firmware runs (or restarts) and owns the flash again; it never lost
    // the bus to a host cycle.
    void expectFirmwareOwnsFlash(const std::string& device) {
        // Three checks together: a running firmware state, no hold on the flash and zero recorded
        // violations. A command that kept the flash, or touched it while the firmware owned it,
        // fails here.
        lab::FirmwareAgentCounters c = agent(device);
        EXPECT_NE(c.state, lab::fw::kStateIdle) << device;
        EXPECT_FALSE(c.held) << device;
        EXPECT_EQ(c.violations, 0u) << device;
    }
    // Output lines after the banner and the lab warning.
    std::vector<std::string> body(const RunResult& r) {
        std::vector<std::string> all = veldtest::lines(r.out);
        // The first six output lines are taken as the banner and the lab warning. Output shorter
        // than that yields an empty list.
        if (all.size() < 6)
            return {};
        return std::vector<std::string>(all.begin() + 6, all.end());
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        for (const std::string& l : lines)
            if (l == line)
                return true;
        return false;
    }
    nlohmann::json json(const std::string& name) {
        std::string text = veldtest::readFile(dir_.file(name));
        // With exceptions off, an invalid or missing document becomes a discarded value that fails
        // the EXPECT but is still returned.
        nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << text;
        return doc;
    }
    // Files in the working directory whose names start with "TMP".
    std::vector<std::string> temporaries() {
        std::vector<std::string> names;
        // Only the test directory is listed. A directory that cannot be opened yields an empty
        // list, the same as no temporaries left.
        if (DIR* d = opendir(dir_.path().c_str())) {
            while (dirent* e = readdir(d))
                if (std::strncmp(e->d_name, "TMP", 3) == 0)
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    static std::string sbrFile(lab::images::SbrKind kind, uint32_t version, uint32_t padTo = 0) {
        // Builds an SBR image with the lab's image builder. kind picks the generation whose
        // hardware signature it carries, and a nonzero padTo pads the file out, so the file can be
        // longer than the SBR: with padTo 0x400, validation reports 656 bytes.
        lab::images::SbrSpec s;
        s.kind = kind;
        s.version = version;
        // Every image gets the same two table entries, so only kind, version and padding vary
        // between tests.
        s.entries = {{0x1FC, 0x80}, {0x27C, 16}};
        s.padTo = padTo;
        std::vector<uint8_t> b = lab::images::buildSbr(s);
        return std::string(b.begin(), b.end());
    }
};

// --------------------------------------------------------------------------
// show
// --------------------------------------------------------------------------

TEST_F(SwitchCmdE2E, DeviceListShowsTheActiveFirmwareVersions) {
    makeLab();
    RunResult r = veldrun({"--list"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> b = body(r);
    ASSERT_GE(b.size(), 3u);
    EXPECT_NE(b[1].find("KRV70096 B0         -                  01.02.03.04"), std::string::npos) << b[1];
    EXPECT_NE(b[2].find("KRV71096 B0         -                  01.02.03.04"), std::string::npos) << b[2];
}

TEST_F(SwitchCmdE2E, ShowBasicDetailsOfBothGenerations) {
    makeLab();
    RunResult r = veldrun({"-i", "1", "show"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> b = body(r);
    // Six fixed lines plus a system time line whose value changes, so only that line's prefix is
    // compared below.
    ASSERT_EQ(b.size(), 7u) << r.out;
    EXPECT_EQ(
        std::vector<std::string>(b.begin(), b.begin() + 6),
        (std::vector<std::string>{"Product Details      : KRV70096 B0", "Switch Mode          : Base Mode",
                                  "PCI Bus Location     : 00:01:00:00", "FW Version (Copy 1)  : 01.02.03.04",
                                  "FW Version (Copy 2)  : 01.02.03.03",
                                  // 255 tenths: 25 degrees, floor(25 * 1.8) + 32
                                  "Temperature          : 25 *C / 77 *F"}));
    // rfind at position 0 is a prefix test, because the time itself differs from run to run.
    EXPECT_EQ(b[6].rfind("System Time          : ", 0), 0u) << b[6];

    // Management-firmware mode: no temperature line.
    r = veldrun({"-i", "2", "show"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    b = body(r);
    // Device 2 prints one line fewer; the missing one is temperature.
    ASSERT_EQ(b.size(), 6u) << r.out;
    EXPECT_EQ(b[1], "Switch Mode          : Synthetic Mode");
    // Device 2 sits on bus 32, shown as 20 in the location.
    EXPECT_EQ(b[2], "PCI Bus Location     : 00:20:00:00");
    EXPECT_EQ(b[3], "FW Version (Copy 1)  : 01.02.03.04");
    // show must hand the flash back to device 2's firmware after reading it.
    expectFirmwareOwnsFlash("orrin2-flash");
}

TEST_F(SwitchCmdE2E, ShowTemperatureNotAvailableWhenTheSensorFails) {
    // The fault goes on device 1 only, through the FAULTS1 placeholder.
    makeLab(R"({"name": "temperature-fail"})");
    RunResult r = veldrun({"-i", "1", "show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(body(r), "Temperature          : Not available")) << r.out;
}

TEST_F(SwitchCmdE2E, ShowJsonHoldsTheBasicDetails) {
    makeLab();
    RunResult r = veldrun({"-i", "1", "--json", dir_.file("out.json"), "show"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    nlohmann::json doc = json("out.json");
    const nlohmann::json& info = doc["tessel"]["collections"]["show-info"];
    EXPECT_EQ(info["product-details"], "KRV70096 B0");
    EXPECT_EQ(info["switch-mode"], "Base Mode");
    EXPECT_EQ(info["pci-address"], "00:01:00:00");
    EXPECT_EQ(info["fw-version-copy-1"], "01.02.03.04");
    EXPECT_EQ(info["fw-version-copy-2"], "01.02.03.03");
    EXPECT_EQ(info["temperature"], "25 *C / 77 *F");
    EXPECT_TRUE(info["system-time"].is_string());
    // With --json the details go to the document, leaving nothing on the console after the
    // warning.
    EXPECT_EQ(body(r), std::vector<std::string>{}) << r.out;
}

// A damaged copy-1 table is passed over for copy 2; damaged firmware shows as
// invalid; without any table both copies are invalid. Never garbage.
TEST_F(SwitchCmdE2E, ShowWithDamagedFlashTableOrFirmware) {
    makeLab();
    // Each case starts from the factory image, so erased ranges never carry over between cases.
    const std::string factory = flash("orrin-flash");
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> erased; // {offset, length} set to 0xFF
        const char* copy1;
        const char* copy2;
    } cases[] = {
        {"table copy 1 erased", {{0x4, 196}}, "01.02.03.04", "01.02.03.03"},
        {"both tables erased",
         {{0x4, 196}, {0x40004, 196}},
         "Invalid/Not available",
         "Invalid/Not available"},
        {"firmware copy 1 header erased", {{0x200000, 64}}, "Invalid/Not available", "01.02.03.03"},
    };
    for (const Case& c : cases) {
        std::string bytes = factory;
        // Erased bytes become 0xFF. {0x4, 196} covers table copy 1 and {0x40004, 196} table copy
        // 2; {0x200000, 64} is the start of firmware copy 1, at the offset the flash table lists
        // for it.
        for (auto [offset, length] : c.erased)
            bytes.replace(offset, length, std::string(length, '\xFF'));
        setFlash("orrin-flash", bytes);
        RunResult r = veldrun({"-i", "1", "show"});
        EXPECT_EQ(r.status, 0) << c.name << r.out << r.err;
        std::vector<std::string> b = body(r);
        // Both copies are checked in each case, so a damaged copy 1 must neither hide nor corrupt
        // copy 2.
        EXPECT_TRUE(has(b, std::string("FW Version (Copy 1)  : ") + c.copy1)) << c.name << "\n" << r.out;
        EXPECT_TRUE(has(b, std::string("FW Version (Copy 2)  : ") + c.copy2)) << c.name << "\n" << r.out;
    }
}

TEST_F(SwitchCmdE2E, ShowFlashTableTextAndJson) {
    makeLab();
    RunResult r = veldrun({"-i", "1", "show", "-ftbl"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> b = body(r);
    // b[0] to b[2] are the header, and b[7] is the row for entry 2, firmware copy 1 at 0x0200000;
    // the lines in between are not checked.
    ASSERT_GE(b.size(), 8u);
    EXPECT_EQ(b[0], "Flash Table Information: ");
    EXPECT_EQ(b[1], "Flash Table Version : 0x0102");
    EXPECT_EQ(b[2], "Total Flash Entries : 12");
    EXPECT_EQ(b[7], "2       Firmware Copy 1          0x02  0x0200000   0x0200000   Yes");

    // Device 2 gives the same version and count in JSON; entry 3 is firmware copy 2 at 0x0400000.
    r = veldrun({"-i", "2", "--json", dir_.file("t.json"), "show", "-ftbl"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const nlohmann::json t = json("t.json")["tessel"]["collections"]["flash-table-info"];
    EXPECT_EQ(t["flash-table-version"], "0x0102");
    EXPECT_EQ(t["total-flash-entries"], 12);
    EXPECT_EQ(t["flash-entry-3"]["region"], "Firmware Copy 2");
    EXPECT_EQ(t["flash-entry-3"]["region-offset"], "0x0400000");
    expectFirmwareOwnsFlash("orrin2-flash");
}

TEST_F(SwitchCmdE2E, ShowRefusesBadOptions) {
    makeLab();
    // Every case runs on device 2 and must print exactly its error, followed by this help hint.
    const std::string hint = "ERROR: Use 'help show' to display the detailed help menu.";
    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"show", "-cs", "1"}, "ERROR: Unknown command option '-cs' for the given syntax."},
        {{"show", "-spi", "-cs", "5"},
         "ERROR: Invalid chip select value. Chip select can be only between 0 to 4"},
        {{"show", "-spi", "-cs", "4294967296"},
         "ERROR: Invalid chip select value. Chip select can be only between 0 to 4"},
        {{"show", "-sbr", "-ftbl"}, "ERROR: Invalid command or syntax."},
        {{"show", "now"}, "ERROR: Invalid command. Unknown argument 'now' specified."},
    };
    // 4294967296 is 2^32 and is refused as out of range rather than wrapping to chip select 0.
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-i", "2"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        RunResult r = veldrun(args);
        EXPECT_EQ(r.status, 1) << c.error;
        EXPECT_EQ(body(r), (std::vector<std::string>{c.error, hint})) << r.out;
    }
    // None of the refusals may leave the flash held.
    expectFirmwareOwnsFlash("orrin2-flash");
}

TEST_F(SwitchCmdE2E, ShowSpiReportsTheControllerAndPart) {
    makeLab();
    // Chip select 4 on device 2 is reported as SPI 1, chip select 1; the part ID is the one the
    // profile sets at cs 4.
    RunResult r = veldrun({"-i", "2", "show", "-spi", "-cs", "4"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> b = body(r);
    EXPECT_TRUE(has(b, "                      SPI : 1")) << r.out;
    EXPECT_TRUE(has(b, "              Chip Select : 1")) << r.out;
    EXPECT_TRUE(has(b, "                Device ID : 0x9D70189D")) << r.out;
    EXPECT_TRUE(has(b, "          Manufacturer ID : Issi (0x9D)")) << r.out;
    EXPECT_TRUE(has(b, "               Total Size : 0x1000000 bytes")) << r.out;
    // 16 MiB in 64 KiB erase units.
    EXPECT_TRUE(has(b, "       Total Erase Blocks : 0x100")) << r.out;
    expectFirmwareOwnsFlash("orrin2-flash");

    // Device 1, without -cs, reports its chip select 0 part: 16 MiB over 0x40 erase blocks.
    r = veldrun({"-i", "1", "show", "-spi"});
    b = body(r);
    EXPECT_TRUE(has(b, "          Manufacturer ID : Spansion (0x1)")) << r.out;
    EXPECT_TRUE(has(b, "       Total Erase Blocks : 0x40")) << r.out; // 256 KiB units
}

TEST_F(SwitchCmdE2E, ShowHardwareDecodesTheStraps) {
    makeLab();
    // The 0xFFF000A0 value is the strap set in device 2's profile; the lines after it are the
    // tool's decoding.
    RunResult r = veldrun({"-i", "2", "show", "-hw"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> b = body(r);
    for (const char* line :
         {"   Reg Value (0xFFF000A0) : 0x800800FF", "             SBLHwBootLoc : 0x0004_0400",
          "                SBLHWStat : SBL_HW_STAT_CHECKSUM_PASS",
          "         SBR Image Select : Load SBR0 or SBR1 (0x8)", "                Device ID : 0xC034",
          "             MaxLinkSpeed : All ports enabled for upto Gen5 speed. Strap Gen5 asserted.",
          "      StationFatalError[8] : 0", "              S7PcePerstN : 1"})
        EXPECT_TRUE(has(b, line)) << line << "\n" << r.out;

    // Device 1 shows a different register set, and the S4PcePerstN line must be absent for it.
    r = veldrun({"-i", "1", "show", "-hw"});
    b = body(r);
    for (const char* line :
         {"   Reg Value (0xFFF0000C) : 00308000", "        EfusePCD ProdType : Base Switch Enabled",
          "             MaxLinkSpeed : PCI_DEVICE_LINK_SPEED_GEN_4", "       SysPll4 (S3PcePll) : 1"})
        EXPECT_TRUE(has(b, line)) << line << "\n" << r.out;
    EXPECT_FALSE(has(b, "              S4PcePerstN : 1")) << r.out;
}

TEST_F(SwitchCmdE2E, ShowOverTheSerialDebugPort) {
    makeLab();
    // ServedSdb serves device 2 on a path that veldrun reaches with -sdb, so no -i index is given.
    veldtest::ServedSdb server(lab(), "orrin2-flash");
    ASSERT_TRUE(server.ok()) << server.error();
    RunResult r = veldrun({"-sdb", server.path(), "show"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> b = body(r);
    EXPECT_TRUE(has(b, "FW Version (Copy 1)  : 01.02.03.04")) << r.out;
    EXPECT_TRUE(has(b, "FW Version (Copy 2)  : 01.02.03.03")) << r.out;
    r = veldrun({"-sdb", server.path(), "--json", dir_.file("s.json"), "show", "-sbr"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Only the first entry is the active SBR with a good checksum, the second is an invalid image,
    // and the collection has exactly six members.
    const nlohmann::json info = json("s.json")["tessel"]["collections"]["sbr-info"];
    EXPECT_EQ(info["sbr-device-1"]["image-type"], "Active SBR");
    EXPECT_EQ(info["sbr-device-1"]["validation"], "Checksum Good");
    EXPECT_EQ(info["sbr-device-2"]["validation"], "Invalid/Unknown Image");
    EXPECT_EQ(info.size(), 6u);
    EXPECT_FALSE(has(body(r), "       SBR Region Id : 0")) << r.out; // the document instead of the console
    expectFirmwareOwnsFlash("orrin2-flash");
}

TEST_F(SwitchCmdE2E, ShowInBand) {
    makeLab();
    RunResult r = veldrun({"-i", "3", "show"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> b = body(r);
    for (const char* line :
         {"Firmware Version          : 02.03.04.05", "SAS Address               : 500605b0:000a0c00",
          "Secure Boot Enabled       : NO", "Temperature *C/*F         : 45.2 *C / 113.3 *F"})
        EXPECT_TRUE(has(b, line)) << line << "\n" << r.out;
}

// --------------------------------------------------------------------------
// sbr
// --------------------------------------------------------------------------

TEST_F(SwitchCmdE2E, SbrInformationListsTheSlotsOfEachGeneration) {
    makeLab();
    // Device 1 lists regions up to 4 and none at 5. -r 5 is refused for it below but accepted for
    // device 2.
    RunResult r = veldrun({"-i", "1", "sbr", "-i"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> b = body(r);
    EXPECT_TRUE(has(b, "       SBR Region Id : 4")) << r.out;
    EXPECT_FALSE(has(b, "       SBR Region Id : 5")) << r.out;
    EXPECT_TRUE(has(b, "               SBR Version : 01020304 (1.2.3.4)")) << r.out;
    EXPECT_TRUE(has(b, "                Image Size : 592 bytes")) << r.out;
    EXPECT_TRUE(has(b, "             CCR HW Status : CHECKSUM_PASS")) << r.out;

    r = veldrun({"-i", "1", "sbr", "-i", "-r", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r),
              (std::vector<std::string>{
                  "ERROR: '-r' has an invalid region value. Region value must be an integer from 0 to 4",
                  "ERROR: Use 'help sbr' to display the detailed help menu."}));

    r = veldrun({"-i", "2", "sbr", "-i", "-r", "5"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The 1 MiB part on chip select 1: slots 4 and 5 lie beyond it.
    r = veldrun({"-i", "2", "sbr", "-i", "-cs", "1"});
    b = body(r);
    EXPECT_TRUE(has(b, "                Validation : Not Applicable (Beyond Flash Size)")) << r.out;
    EXPECT_FALSE(has(b, "                Image Type : Active SBR")) << r.out; // the hardware booted from CS0
    expectFirmwareOwnsFlash("orrin2-flash");
}

// sbr -d stopped by a signal at points spread over the erase and the writes:
// the flash is given back, nothing outside the slot changes, and the slot
// holds the new SBR's signature only once the whole SBR is written (its first
// page goes last).
TEST_F(SwitchCmdE2E, SbrDownloadInterruptedNeverLeavesAPartialSbrWithItsSignature) {
    makeLab();
    // The image carries version 5.6.7.8. The flash is not restored between kill points, so each
    // run starts from whatever the previous run left.
    const std::string image = sbrFile(lab::images::SbrKind::Orrin2, 0x05060708);
    veldtest::writeFile(dir_.file("new.bin"), image);
    const std::string factory = flash("orrin2-flash");
    int interrupted = 0;
    // Each point stops the run with the next of SIGINT, SIGTERM and SIGHUP.
    const char* const names[] = {"INT", "TERM", "HUP"};
    const int numbers[] = {SIGINT, SIGTERM, SIGHUP};
    unsigned k = 0;
    // Kill points are passed to the lab as kill-after values. At least five of the nine runs must
    // be cut short, as checked at the end.
    for (const char* n : {"300", "1500", "4000", "10000", "20000", "30000", "40000", "48000", "60000"}) {
        // Signals rotate with k: 300 uses SIGINT, 1500 SIGTERM, 4000 SIGHUP, and 10000 SIGINT
        // again.
        const unsigned sig = k++ % 3;
        // Clearing first keeps only this iteration's kill point active.
        ASSERT_EQ(veldlab({"clear-faults", lab()}).status, 0);
        ASSERT_EQ(veldlab({"fault", lab(), "orrin2-flash", "kill-after", n, names[sig]}).status, 0);
        // -s skips the confirmation prompt, so nothing waits on stdin before the flash work the
        // kill points fall in.
        RunResult r = veldrun({"-i", "2", "sbr", "-d", "-r", "2", "-b", "new.bin", "-s"});
        const std::string after = flash("orrin2-flash");
        expectFirmwareOwnsFlash("orrin2-flash");
        // Bytes before slot 2, and from 0xC0000 (the end of the slot's region) on, must match the
        // factory image whatever the outcome.
        EXPECT_EQ(after.substr(0, kSlot2), factory.substr(0, kSlot2)) << n;
        EXPECT_EQ(after.substr(kSlot2 + 0x40000 - 0x400), factory.substr(kSlot2 + 0x40000 - 0x400)) << n;
        // Only the image-sized start of the slot is judged here.
        const std::string slot = after.substr(kSlot2, image.size());
        // A run that finished before its kill point must have written the whole image.
        if (r.status == 0) {
            EXPECT_EQ(slot, image) << n;
            continue;
        }
        ++interrupted;
        // Exit status is 128 plus the signal number, for example 143 for SIGTERM (15).
        EXPECT_EQ(r.status, 128 + numbers[sig]) << n << r.out;
        EXPECT_NE(r.out.find(std::string("ERROR: 'sbr' was interrupted by SIG") + names[sig] + "; "),
                  std::string::npos)
            << n << r.out;
        // Matching first four bytes must mean the full image. This also holds when a run stopped
        // before touching a slot that an earlier run had completed.
        if (slot.substr(0, 4) == image.substr(0, 4)) {
            EXPECT_EQ(slot, image) << n << ": a partial SBR carries its signature";
        }
    }
    // Guards against kill points that all land after the command ends, which would leave the
    // interrupted path unchecked.
    EXPECT_GE(interrupted, 5);
}

TEST_F(SwitchCmdE2E, SbrDownloadWritesOnlyTheValidatedSizeOfTheSlot) {
    makeLab();
    const std::string before = flash("orrin2-flash");
    const std::string image = sbrFile(lab::images::SbrKind::Orrin2, 0x05060708);
    // Padding after the SBR's own size is not written.
    veldtest::writeFile(dir_.file("padded.bin"), image + std::string(0x1000, '\x11'));
    RunResult r =
        veldrun({"-i", "2", "--json", dir_.file("d.json"), "sbr", "-d", "-r", "2", "-b", "padded.bin", "-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> b = body(r);
    // The reported size is the image's own, without the file's 0x1000 padding bytes.
    EXPECT_TRUE(has(b, "            SBR Size : " + std::to_string(image.size()) + " bytes")) << r.out;
    EXPECT_TRUE(has(b, "SBR flash download successful.")) << r.out;
    std::string expected = before;
    // Only image.size() bytes at kSlot2 change; none of the 0x11 padding reaches the flash.
    expected.replace(kSlot2, image.size(), image);
    EXPECT_TRUE(flash("orrin2-flash") == expected);
    EXPECT_EQ(json("d.json")["tessel"]["collections"]["sbr-download"]["download"],
              "SBR flash download successful.");
    expectFirmwareOwnsFlash("orrin2-flash");

    // Reading the slot back shows the new version, so what was written parses as an SBR.
    r = veldrun({"-i", "2", "sbr", "-i", "-r", "2"});
    EXPECT_TRUE(has(body(r), "               SBR Version : 05060708 (5.6.7.8)")) << r.out;
}

// Slot 0 shares its erase unit with flash table copy 1: writing and erasing
// the slot keeps every byte outside it.
TEST_F(SwitchCmdE2E, SbrSlotZeroKeepsTheFlashTable) {
    makeLab();
    const std::string before = flash("orrin-flash");
    const std::string image = sbrFile(lab::images::SbrKind::Orrin, 0x01010101);
    veldtest::writeFile(dir_.file("o.bin"), image);
    // Slot 0 on device 1 sits at 0x400, after table copy 1 at 0x4 in the same erase unit.
    RunResult r = veldrun({"-i", "1", "sbr", "-d", "-r", "0", "-b", "o.bin", "-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string expected = before;
    // Everything outside the image's bytes at 0x400, table copy 1 included, must be unchanged.
    expected.replace(0x400, image.size(), image);
    EXPECT_TRUE(flash("orrin-flash") == expected);

    r = veldrun({"-i", "1", "sbr", "-e", "-r", "0", "-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(body(r), "SBR region '0' has been erased successfully.")) << r.out;
    // The erase must set exactly the written image's length at 0x400 to 0xFF.
    expected.replace(0x400, image.size(), std::string(image.size(), '\xFF'));
    EXPECT_TRUE(flash("orrin-flash") == expected);
    // The table copy is still there: the device list still reads the versions.
    r = veldrun({"-i", "1", "show"});
    EXPECT_TRUE(has(body(r), "FW Version (Copy 1)  : 01.02.03.04")) << r.out;
}

TEST_F(SwitchCmdE2E, SbrEraseOfAnEmptySlotErases128KiB) {
    makeLab();
    std::string bytes = flash("orrin2-flash");
    // Something to see go: a pattern over slot 2 and beyond.
    bytes.replace(0x80000, 0x40000, std::string(0x40000, '\x5A'));
    setFlash("orrin2-flash", bytes);
    // With the slot holding only the pattern, the size is reported as unknown.
    RunResult r = veldrun({"-i", "2", "sbr", "-e", "-r", "2", "-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(body(r), "            SBR Size : Unknown (Max size 128K will be erased)")) << r.out;
    // The pattern spans 0x80000 to 0xC0000, so the expected flash keeps 0x5A at 0x80000 to 0x80400
    // and from 0xA0400 on; only the 128 KiB from kSlot2 becomes 0xFF.
    bytes.replace(kSlot2, 0x20000, std::string(0x20000, '\xFF'));
    EXPECT_TRUE(flash("orrin2-flash") == bytes);
    expectFirmwareOwnsFlash("orrin2-flash");
}

// Refusals and a "No" answer change nothing and give the flash back.
TEST_F(SwitchCmdE2E, SbrRefusalsLeaveFlashAndFirmwareAsTheyWere) {
    makeLab();
    const std::string before = flash("orrin2-flash");
    // Padded to 0x3FC04 = 261124 bytes, four bytes more than the 261120-byte slot region.
    veldtest::writeFile(dir_.file("big.bin"), sbrFile(lab::images::SbrKind::Orrin2, 1, 0x3FC04));
    veldtest::writeFile(dir_.file("good.bin"), sbrFile(lab::images::SbrKind::Orrin2, 1));
    std::string bad = sbrFile(lab::images::SbrKind::Orrin2, 1);
    // Flipping the low bit of byte 600 keeps the file's layout but breaks its checksum.
    bad[600] ^= 1;
    veldtest::writeFile(dir_.file("bad.bin"), bad);
    // A first-generation image offered to a second-generation device fails on its hardware
    // signature.
    veldtest::writeFile(dir_.file("orrin.bin"), sbrFile(lab::images::SbrKind::Orrin, 1));
    // A table claiming more than the file holds.
    std::string shortFile = sbrFile(lab::images::SbrKind::Orrin2, 1).substr(0, 600);
    veldtest::writeFile(dir_.file("short.bin"), shortFile);
    // input is fed on stdin. A non-empty lastLine must appear in the raw output; the missing-file
    // case has none and only needs some output after the warning.
    struct Case {
        std::vector<std::string> words;
        std::string input;
        std::string lastLine;
    } cases[] = {
        {{"sbr", "-d", "-r", "2", "-b", "big.bin", "-s", "-nv"},
         "",
         "ERROR: SBR file 'big.bin' (261124 bytes) is larger than the SBR region (261120 bytes)."},
        {{"sbr", "-d", "-r", "2", "-b", "missing.bin", "-s"}, "", ""},
        {{"sbr", "-d", "-r", "2", "-b", "bad.bin", "-s"}, "", "ERROR: SBR File has invalid checksum."},
        {{"sbr", "-d", "-r", "2", "-b", "orrin.bin", "-s"}, "", "ERROR: SBR File has invalid HW signature."},
        {{"sbr", "-d", "-r", "2", "-b", "short.bin", "-s"}, "", "ERROR: SBR File has invalid index table."},
        {{"sbr", "-d", "-r", "2", "-b", "good.bin"}, "No\n", "'SBR Download' operation aborted by user."},
        {{"sbr", "-e", "-r", "1"}, "no\n", "'SBR Erase' operation aborted by user."},
        {{"sbr", "-d", "-i"}, "", "ERROR: Use 'help sbr' to display the detailed help menu."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-i", "2"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        // Cases without -s read the answer from stdin, and both "No" and "no" abort.
        RunResult r = veldrun(args, c.input);
        EXPECT_EQ(r.status, 1) << c.lastLine << r.out;
        std::vector<std::string> b = body(r);
        // Every refusal prints at least one line after the warning, the missing-file case
        // included.
        ASSERT_FALSE(b.empty()) << c.lastLine;
        if (!c.lastLine.empty()) {
            // The search covers all of r.out, not only body, and matches substrings, so a message
            // with extra text around it still counts.
            std::vector<std::string> all = veldtest::lines(r.out);
            bool found = false;
            for (const std::string& l : all)
                found = found || l.find(c.lastLine) != std::string::npos;
            EXPECT_TRUE(found) << c.lastLine << "\n" << r.out;
        }
        // Whatever the refusal, the flash stays byte-for-byte unchanged and the firmware holds it
        // again.
        EXPECT_TRUE(flash("orrin2-flash") == before) << c.lastLine;
        expectFirmwareOwnsFlash("orrin2-flash");
    }
}

TEST_F(SwitchCmdE2E, SbrOptionRulesTable) {
    makeLab();
    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"-i", "-e"},
         "Invalid command. '-i' / '-d' / '-u'  / '-e' / '-v' options cannot be combined with each other."},
        {{"-i", "-s"}, "Invalid command. '-i' and '-s' / '-nv' cannot be combined."},
        {{"-i", "-b", "x"}, "Invalid command. '-i' and '-x' or '-b' cannot be combined."},
        {{"-e", "-r", "1", "-nv"}, "Invalid command. '-e' and '-nv' cannot be combined."},
        {{"-e"}, "Invalid command. '-r' is mandatory for the command."},
        {{"-d"}, "Invalid command. '-x' or '-b' is required for the command operation."},
        {{"-d", "-b", "a", "-x", "b"}, "Invalid command. '-x' or '-b' cannot be combined."},
        {{"-u", "-x", "a"}, "Invalid command. '-xsd' / '-o' options are required for the command operation."},
        {{"-u", "-b", "a", "-s"}, "Invalid command. '-s' is not valid option for upload operation."},
        {{"-v", "-x", "a"}, "Invalid command. '-b' is only option supported."},
        {{"-v"}, "Invalid command. '-b' is required for the command operation."},
        {{"-v", "-b", "a", "-r", "1"}, "Invalid command. '-r' is not a valid option for validate operation."},
        {{"-i", "-cs", "5"}, "'-cs' has an invalid region value. Chip select value should be between 0 to 4"},
        {{"-e", "-r", "4294967298"},
         "Invalid command. '-r' option has invalid decimal value. Valid range is from 0 to 4294967295"},
    };
    // 4294967298 exceeds the 32-bit range its message states and is refused rather than wrapped to
    // 2.
    for (const Case& c : cases) {
        // Every case runs on device 1 and must print exactly its error with an ERROR prefix, then
        // the help hint.
        std::vector<std::string> args = {"-i", "1", "sbr"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        RunResult r = veldrun(args);
        EXPECT_EQ(r.status, 1) << c.error;
        EXPECT_EQ(body(r),
                  (std::vector<std::string>{"ERROR: " + c.error,
                                            "ERROR: Use 'help sbr' to display the detailed help menu."}))
            << r.out;
    }
}

TEST_F(SwitchCmdE2E, SbrValidateFileTouchesNoDevice) {
    makeLab();
    // padTo 0x400 makes a 1024-byte file whose SBR is 656 bytes; validation reports the SBR's
    // size, not the file's.
    veldtest::writeFile(dir_.file("good.bin"), sbrFile(lab::images::SbrKind::Orrin2, 0x01020A0B, 0x400));
    RunResult r = veldrun({"-i", "2", "--json", dir_.file("v.json"), "sbr", "-v", "-b", "good.bin"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Validating a file needs no flash; -i 2 is given so the agent's request count below shows the
    // device was left alone.
    EXPECT_EQ(body(r), (std::vector<std::string>{
                           "           File Name : good.bin", "         SBR Version : 01020A0B (1.2.10.11)",
                           "            SBR Size : 656 bytes", "          Validation : Good"}));
    nlohmann::json v = json("v.json")["tessel"]["collections"]["sbr-validate"];
    EXPECT_EQ(v["sbr-validation"], "Good");
    EXPECT_EQ(v["sbr-size"], 656);
    // No flash access was taken: the firmware was never asked for the flash.
    EXPECT_EQ(agent("orrin2-flash").requests, 0u);

    veldtest::writeFile(dir_.file("o.bin"), sbrFile(lab::images::SbrKind::Orrin, 1));
    // A first-generation image fails validation. This message writes 'HW Signature' with a capital
    // S, while the download refusal writes 'signature'; each is matched as printed.
    r = veldrun({"-i", "2", "sbr", "-v", "-b", "o.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r),
              (std::vector<std::string>{"           File Name : o.bin", "          Validation : FAILED",
                                        "ERROR: SBR File has invalid HW Signature."}));
}

TEST_F(SwitchCmdE2E, SbrUploadBinaryAndXml) {
    makeLab();
    RunResult r = veldrun({"-i", "2", "sbr", "-u", "-r", "1", "-b", "up.bin"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string up = veldtest::readFile(dir_.file("up.bin"));
    // 768 bytes is the size of slot 1's SBR in the factory flash, and the upload holds exactly
    // those bytes from 0x40400.
    ASSERT_EQ(up.size(), 768u);
    EXPECT_TRUE(flash("orrin2-flash").substr(0x40400, up.size()) == up);

    // An empty slot gives its first 128 KiB.
    r = veldrun({"-i", "2", "sbr", "-u", "-r", "3", "-nv", "-b", "empty.bin"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(body(r), "WARN!! SBR size is unknown. Uploading the entire SBR region.")) << r.out;
    // 0x20000 is 128 KiB, the same fallback size the erase uses for an SBR of unknown size.
    EXPECT_EQ(veldtest::readFile(dir_.file("empty.bin")).size(), 0x20000u);

    // Exporting slot 0 to XML takes the schema; the output only has to contain an XML declaration.
    r = veldrun({"-i", "2", "sbr", "-u", "-r", "0", "-x", veldtest::srcPath("data/xml/orrin2_sbr.xml"),
                 "-xsd", veldtest::srcPath("data/xml/orrin2_sbr.xsd"), "-o", "out.xml"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(body(r), "Image has been saved successfully in XML format.")) << r.out;
    EXPECT_NE(veldtest::readFile(dir_.file("out.xml")).find("<?xml"), std::string::npos);
    // No TMP files remain in the test directory after the export.
    EXPECT_EQ(temporaries(), std::vector<std::string>{});

    // Back to flash from XML (its schema beside it): slot 2 receives exactly
    // what xmltobin makes of the file, and nothing else changes.
    veldtest::writeFile(dir_.file("orrin2_sbr.xsd"),
                        veldtest::readFile(veldtest::srcPath("data/xml/orrin2_sbr.xsd")));
    // xmltobin gives the expected bytes, which the -x download below must write unchanged at
    // kSlot2.
    r = veldrun({"xmltobin", "-x", "out.xml", "-o", "conv.bin"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string converted = veldtest::readFile(dir_.file("conv.bin"));
    const std::string before = flash("orrin2-flash");
    // -x downloads from the XML file directly, and this must also leave no TMP files.
    r = veldrun({"-i", "2", "sbr", "-d", "-r", "2", "-x", "out.xml", "-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string expected = before;
    expected.replace(kSlot2, converted.size(), converted);
    EXPECT_TRUE(flash("orrin2-flash") == expected);
    r = veldrun({"-i", "2", "sbr", "-i", "-r", "2"});
    // The slot written from XML validates with a good checksum.
    EXPECT_TRUE(has(body(r), "                Validation : Checksum Good")) << r.out;
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    expectFirmwareOwnsFlash("orrin2-flash");
}

// --------------------------------------------------------------------------
// mem
// --------------------------------------------------------------------------

TEST_F(SwitchCmdE2E, MemRoundTripFileAndReadBackMismatch) {
    makeLab();
    // Address and data are hex, with or without 0x; -v reads the word back and prints it in lower
    // case.
    RunResult r = veldrun({"-i", "1", "mem", "-wd", "20001000", "DEADBEEF", "-v"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r), std::vector<std::string>{"Read Back: 20001000=deadbeef"});
    r = veldrun({"-i", "1", "mem", "-wd", "0x20001004", "0x12345678"});
    EXPECT_EQ(r.status, 0);
    // Without -v, a successful write prints nothing after the warning.
    EXPECT_EQ(body(r), std::vector<std::string>{});
    // Two dwords go to m.bin as 8 bytes, each word little-endian, so deadbeef is stored as EF BE
    // AD DE.
    r = veldrun({"-i", "1", "mem", "-rd", "20001000", "2", "-o", "m.bin"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r), std::vector<std::string>{"File 'm.bin' written successfully with '8' bytes."});
    EXPECT_EQ(veldtest::readFile(dir_.file("m.bin")), std::string("\xEF\xBE\xAD\xDE\x78\x56\x34\x12", 8));
    r = veldrun({"-i", "1", "mem", "-rd", "20001000", "2"});
    // The dump prints printable bytes as characters and others as dots: 12345678, stored as 78 56
    // 34 12, shows as xV4., and deadbeef as four dots.
    EXPECT_EQ(body(r),
              (std::vector<std::string>{"                 0        4        8        C",
                                        "20001000: deadbeef 12345678                     .... xV4."}))
        << r.out;
    // A read-only strap register does not take the value.
    r = veldrun({"-i", "1", "mem", "-wd", "FFF000A0", "1", "-v"});
    // The mismatch makes the command exit with 1 and print both values; the written 1 reads back
    // as 8000000f.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r),
              std::vector<std::string>{
                  "ERROR: Read back does not match. Written value = 00000001, Read back value = 8000000f"});
}

// The serial debug port and PCIe reach the same registers: what one writes,
// the other reads.
TEST_F(SwitchCmdE2E, MemOverTheSerialPortAndPcieSeeTheSameRegisters) {
    makeLab();
    veldtest::ServedSdb server(lab(), "orrin2-flash");
    ASSERT_TRUE(server.ok()) << server.error();
    // One word is written over the serial port and the next over PCIe, so each path has written
    // one of the two words read below.
    RunResult r = veldrun({"-sdb", server.path(), "mem", "-wd", "20001000", "CAFEF00D", "-v"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r), std::vector<std::string>{"Read Back: 20001000=cafef00d"});
    r = veldrun({"-i", "2", "mem", "-wd", "20001004", "0BADC0DE"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> expected{"                 0        4        8        C",
                                            "20001000: cafef00d 0badc0de                     .... ...."};
    r = veldrun({"-i", "2", "mem", "-rd", "20001000", "2"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r), expected) << r.out;
    // Both paths must dump the same two words.
    r = veldrun({"-sdb", server.path(), "mem", "-rd", "20001000", "2"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r), expected) << r.out;
}

TEST_F(SwitchCmdE2E, MemRefusals) {
    makeLab();
    const std::string hint = "ERROR: Use 'help mem' to display the detailed help menu.";
    // Sizes count dwords from 1 to 1024. 4294967297 is refused rather than wrapped to 1, and the
    // nine-digit hex address 123456789 does not fit in 32 bits.
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> lines;
    } cases[] = {
        {{"mem", "-rd"}, {"ERROR: Invalid command syntax or unknown argument(s) specified.", hint}},
        {{"mem", "-xx", "1000"}, {"ERROR: Invalid or unknown command specified.", hint}},
        {{"mem", "-rd", "1000", "0"}, {"ERROR: Invalid size specified. Size must be between 1 to 1024"}},
        {{"mem", "-rd", "1000", "1025"}, {"ERROR: Invalid size specified. Size must be between 1 to 1024"}},
        {{"mem", "-rd", "1000", "4294967297"},
         {"ERROR: Invalid size specified. Size must be between 1 to 1024"}},
        {{"mem", "-rd", "1000", "4x"},
         {"ERROR: Invalid command. Invalid integer value specified for Size.", hint}},
        {{"mem", "-rd", "1002"}, {"ERROR: Invalid address value specified. Address must be dword aligned."}},
        {{"mem", "-rd", "FFFFFFFC", "1"}, {"ERROR: Invalid range of operation."}},
        {{"mem", "-rd", "123456789"}, {"ERROR: Invalid command. Invalid Address value specified.", hint}},
        {{"mem", "-rd", "1000", "2", "-o", "a", "extra"},
         {"ERROR: Invalid command syntax or unknown argument(s) specified.", hint}},
        {{"mem", "-rd", "1000", "-o", "a", "extra"},
         {"ERROR: Invalid command. Invalid argument specified. ", hint}},
        {{"mem", "-rd", "1000", "2", "-x"}, {"ERROR: Invalid or unknown argument specified.", hint}},
        {{"mem", "-wd", "1000"}, {"ERROR: Invalid command. Invalid data value specified for write.", hint}},
        {{"mem", "-wd", "1000", "xyz"},
         {"ERROR: Invalid command. Invalid integer value specified for Data.", hint}},
        {{"mem", "-wd", "1000", "1", "-q"},
         {"ERROR: Invalid command. Invalid or unknown argument specified.", hint}},
        {{"mem", "-wd", "1001", "1"},
         {"ERROR: Invalid address value specified. Address must be dword aligned."}},
    };
    // Every case runs on device 1, exits with 1 and prints exactly its lines; some errors carry
    // the help hint and some do not.
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-i", "1"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        RunResult r = veldrun(args);
        EXPECT_EQ(r.status, 1) << c.lines[0];
        EXPECT_EQ(body(r), c.lines) << r.out;
    }
    // FFFFFFF8 with one dword is accepted, while FFFFFFFC with one dword was refused as out of
    // range above.
    RunResult r = veldrun({"-i", "1", "mem", "-rd", "FFFFFFF8", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
}

// --------------------------------------------------------------------------
// reset
// --------------------------------------------------------------------------

const std::vector<std::string> kResetWarnings = {
    "WARN!! Resetting the active device is not supported.",
    "WARN!! resetting shall cause the system to be unusable.",
    "WARN!! It is always recommended to restart the system.",
};

TEST_F(SwitchCmdE2E, ResetOverTheSerialPortRestartsTheFirmware) {
    makeLab();
    veldtest::ServedSdb server(lab(), "orrin2-flash");
    ASSERT_TRUE(server.ok()) << server.error();
    // -s skips the confirmation. The warnings still print, and this plain reset counts as one hard
    // reset.
    RunResult r = veldrun({"-sdb", server.path(), "reset", "-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> want = kResetWarnings;
    want.push_back("Reset has been issued successfully.");
    EXPECT_EQ(body(r), want);
    lab::FirmwareAgentCounters c = agent("orrin2-flash");
    EXPECT_EQ(c.hardResets, 1u);
    EXPECT_EQ(c.softResets, 0u);

    // -wd counts as a soft reset. With --json the success line goes to the document, so only the
    // warnings reach the console.
    r = veldrun({"-sdb", server.path(), "--json", dir_.file("r.json"), "reset", "-wd", "-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r), kResetWarnings);
    EXPECT_EQ(json("r.json")["tessel"]["collections"]["orrin-reset"]["reset"],
              "Reset has been issued successfully.");
    c = agent("orrin2-flash");
    EXPECT_EQ(c.softResets, 1u);
    // restarts counts both the hard and the soft reset.
    EXPECT_EQ(c.restarts, 2u);

    // Declined: result 1, nothing more, no reset.
    r = veldrun({"-sdb", server.path(), "reset"}, "n\n");
    // Declining ends with status 1 and leaves the restart count at 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r).back(), "'Reset' operation aborted by user.");
    EXPECT_EQ(agent("orrin2-flash").restarts, 2u);

    // -hw and -wd together are refused with or without -s, and neither attempt restarts the
    // firmware.
    for (const std::vector<std::string>& words : {std::vector<std::string>{"reset", "-hw", "-wd"},
                                                  std::vector<std::string>{"reset", "-hw", "-wd", "-s"}}) {
        std::vector<std::string> args = {"-sdb", server.path()};
        args.insert(args.end(), words.begin(), words.end());
        r = veldrun(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(body(r),
                  std::vector<std::string>{"ERROR: Invalid command. Reset operations cannot be combined."});
    }
    EXPECT_EQ(agent("orrin2-flash").restarts, 2u);
}

// A reset whose arming writes do not reach the switch is reported as failed,
// not as issued.
TEST_F(SwitchCmdE2E, ResetWhoseWritesFailIsReportedAsFailed) {
    makeLab();
    // The fault is set before the server starts. Both reset kinds then end with the warnings and a
    // failure line, and status 1.
    RunResult f = veldlab({"fault", lab(), "orrin2-flash", "sdb-drop", "P"});
    ASSERT_EQ(f.status, 0) << f.err;
    veldtest::ServedSdb server(lab(), "orrin2-flash");
    ASSERT_TRUE(server.ok()) << server.error();
    for (const char* kind : {"-wd", "-hw"}) {
        RunResult r = veldrun({"-sdb", server.path(), "reset", kind, "-s"});
        EXPECT_EQ(r.status, 1) << kind;
        std::vector<std::string> want = kResetWarnings;
        want.push_back("ERROR: Failed to issue reset.");
        EXPECT_EQ(body(r), want) << kind << "\n" << r.out;
    }
    // No reset reached the firmware, so the restart count is still 0.
    EXPECT_EQ(agent("orrin2-flash").restarts, 0u);
}

TEST_F(SwitchCmdE2E, ResetInBandFindsTheSwitchAgain) {
    makeLab();
    // One-line mode: the reset is sent and the command ends.
    RunResult r = veldrun({"-i", "3", "reset", "-s"});
    // One-line mode prints two progress lines before the usual success line.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> want = kResetWarnings;
    want.insert(want.end(), {" - Resetting the device...", " - Hard Reset was issued successfully.",
                             "Reset has been issued successfully."});
    EXPECT_EQ(body(r), want);
    // The in-band -s reset counts as a hard reset on device 3's agent.
    EXPECT_EQ(agent("orrin2-inband").hardResets, 1u);

    // Interactive: the switch leaves the bus and is found again on a later
    // rescan (on the lab's clock), still selected for the next command.
    r = veldrun({"--interactive", "-i", "3"}, "reset -wd -s\nshow\nquit\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The prompt directly after the success line carries device 3's product name, so the switch
    // was found again and is still selected; the following show reads its firmware version.
    EXPECT_NE(r.out.find(" - Soft Reset was issued successfully.\nReset has been issued successfully.\n"
                         "KRV71144 B0> "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Firmware Version          : 02.03.04.05"), std::string::npos) << r.out;
    EXPECT_EQ(agent("orrin2-inband").softResets, 1u);
}

TEST_F(SwitchCmdE2E, ResetInBandThatNeverComesBackListsTheDevices) {
    makeLab("", R"({"name": "reset-no-return"})");
    // Stdin answers the reset, then picks index 1 from the list offered once the switch does not
    // return, then quits.
    RunResult r = veldrun({"--interactive", "-i", "3"}, "reset -s\n1\nquit\n");
    EXPECT_NE(r.out.find("WARN!! Reset has been issued but unable to discover the device after the reset. \n"
                         "WARN!! The device may still be in discovery process or the device is not yet up\n"),
              std::string::npos)
        << r.out;
    // The list without the switch, for a new choice.
    EXPECT_NE(r.out.find("  2) KRV71096 B0"), std::string::npos) << r.out;
    // Device 3 is absent from the new list.
    EXPECT_EQ(r.out.find("  3) KRV71144 B0"), std::string::npos) << r.out;
    // The prompt after the choice carries device 1's product name, so index 1 selected the first
    // device.
    EXPECT_NE(r.out.find("Enter the target index to connect with : KRV70096 B0> "), std::string::npos)
        << r.out;
}

} // namespace
