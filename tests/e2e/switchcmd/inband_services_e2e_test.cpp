// veldrun's fwtrace, fwlogs, cfg, cli and mem on a switch reached through
// SCSI (the demo lab's seventh device and one-switch labs with faults): text
// and JSON, the configuration page written and read back as the lab keeps it,
// the configuration region carried by the firmware image, the console, and
// memory words checked in the lab's register file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lab/images.h"
#include "tests/support/lab.h"

namespace {

using veldtest::RunResult;
using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// Runs veldrun against a device lab and checks the switch services: the help table, SBR display,
// firmware trace and health logs, configuration pages, the console and memory words. Every test
// first builds a lab with makeDemo or makeSwitchLab, which also set the selector that picks the
// device. It then runs commands and compares the text after the lab warning, the JSON file written
// by --json, or files the lab keeps in the device's directory. storedPage, heldRegister and le32
// read those lab files directly, so a write is checked where it lands and not only through the
// tool's own read-back.
const char* kInBand = "7"; // the demo list's in-band switch
const char* kDevice = "orrin2-inband";

// The device object is left open on purpose: makeSwitchLab appends a "faults" member and then
// closes the object, the devices array and the root object.
const char* kOneSwitch =
    R"({"name": "orrin2-inband", "type": "switch", "reach": {"scsi": {"sg": 5, "adapter": "0000:5e:00.0"}},
  "device-id": "0xC030", "revision": "0xB0", "lanes": 144, "mode-strap": 0,
  "sas-address": "0x500605b0000a0c00", "firmware-version": "0x02030405")";

class InBandServices : public veldtest::LabTest {
  protected:
    // The demo lab is selected by list number "7"; makeSwitchLab replaces this with "1" because
    // its lab holds this one switch only.
    InBandServices() { selector_ = {"-i", kInBand}; }
    void makeDemo() {
        RunResult r = initLab("demo");
        ASSERT_EQ(r.status, 0) << r.err;
        selector_ = {"-i", kInBand};
    }
    // A lab of the in-band switch alone, with the given faults.
    void makeSwitchLab(const std::string& faults) {
        RunResult r = initLab("empty");
        ASSERT_EQ(r.status, 0) << r.err;
        // Replaces the empty lab's lab.json with one device, whose faults are inserted unchanged
        // as JSON text, such as {"name": "hostile-trace"}.
        veldtest::writeFile(lab() + "/lab.json",
                            std::string("{\"format\": 1, \"timing\": \"instant\", \"devices\": [") +
                                kOneSwitch + ", \"faults\": [" + faults + "]}]}");
        selector_ = {"-i", "1"};
    }
    // Output after the banner and the lab warning.
    Lines body(const RunResult& r) {
        Lines all = veldtest::lines(r.out);
        Lines out;
        bool started = false;
        for (const std::string& l : all) {
            // The push is checked before the flag is set, so the warning line itself is left out.
            if (started)
                out.push_back(l);
            if (l.rfind("WARN!! Using the device lab", 0) == 0)
                started = true;
        }
        return out;
    }
    nlohmann::json json(const std::vector<std::string>& command, int status = 0) {
        // The --json option and its file come before the command words.
        std::vector<std::string> args = {"--json", file("out.json")};
        args.insert(args.end(), command.begin(), command.end());
        RunResult r = veldrun(args);
        EXPECT_EQ(r.status, status) << r.out << r.err;
        // Parsing with exceptions turned off turns bad JSON into a discarded value, which the next
        // line reports instead of aborting the test.
        nlohmann::json doc = nlohmann::json::parse(veldtest::readFile(file("out.json")), nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << veldtest::readFile(file("out.json"));
        return doc;
    }
    // Reads a file from the lab's device directory named kDevice; tests made with makeDemo and
    // with makeSwitchLab both use this path.
    std::string state(const std::string& name) {
        return veldtest::readFile(lab() + "/" + kDevice + "/" + name);
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Builds a little-endian 32-bit value from s[at]..s[at+3], starting from the highest byte; for
// example, the bytes 34 12 FE CA give 0xCAFE1234. The caller must keep at+3 inside s.
uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | uint8_t(s[at + size_t(i)]);
    return v;
}

// --------------------------------------------------------------------------
// The table
// --------------------------------------------------------------------------

TEST_F(InBandServices, TableListsTheServiceRowsAndTheSwitchHelpOfCli) {
    makeDemo();
    RunResult r = veldrun({"help"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Lines b = body(r);
    const Lines rows = {
        "show       - Shows FW/Manufacturing information",
        "reset      - Performs various resets",
        "dl         - Downloads the Firmware/Flash image",
        "ul         - Uploads the Firmware/Flash images",
        "erase      - Erases the firmware/flash regions",
        "fwtrace    - Prints the switch firmware trace contents",
        "fwlogs     - Prints the switch firmware health logs",
        "cfg        - Reads configuration pages",
        "cli        - Executes UART CLI command",
        "mem        - Memory Read/Write",
        "port       - PCIe Port properties",
        "counters   - Error Counters",
        "ltssm      - Ltssm operations",
        "pcicfg     - PCIe Configuration space access",
        "perf       - Port performance",
        "db         - Diagnostic buffer operations",
        "spdm       - Shows & Download/Upload SPDM certification",
    };
    // The rows must appear one after another and in this order, starting at the first row; the
    // ASSERT_GE keeps the slice below inside b.
    auto first = std::find(b.begin(), b.end(), rows.front());
    ASSERT_NE(first, b.end()) << r.out;
    ASSERT_GE(size_t(b.end() - first), rows.size()) << r.out;
    EXPECT_EQ(Lines(first, first + long(rows.size())), rows);

    r = veldrun({"help", "cli"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        body(r),
        (Lines{"CLI Command:", "Executes a command of the switch firmware's console and prints its answer.",
               "    cli <command words>", "    Example : cli help"}));
}

TEST_F(InBandServices, ShowSbrReadsBothSbrBootloaderCopies) {
    makeDemo();
    RunResult r = veldrun({"show", "-sbr"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Lines expected;
    // Each SBR copy prints a block of four lines followed by an empty line, so two copies give ten
    // lines.
    for (const char* copy : {"0", "1"}) {
        const Lines one = {
            std::string("       SBR Region Id : ") + copy, "               SBR Version : 01020304 (1.2.3.4)",
            "                Validation : Checksum Good", "                Image Size : 768 bytes", ""};
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(body(r), expected);
}

// --------------------------------------------------------------------------
// fwtrace, fwlogs
// --------------------------------------------------------------------------

const Lines kDemoTrace = {
    "Total trace buffer size '485' bytes",
    "<01:01:02:03.004> Expander firmware started, version 4.2.1.0",
    "<01:01:02:04.010> Heartbeat",
    "Task 0x20001000 state  1f",
    "Task (nil) state  0",
    "Temperature -5 C",
    "Boot reason 0x40    |    7|-3   |000ab",
    "Phy 3 link up at rate 0x0b",
    "Phy 3 error counters: 0 2",
    "Phy 07: OK.",
    "0xDEAD",
    "0x1 0x2 0x3",
    "0x1 0x2 0x3 0x4",
    "Heartbeat",
};

TEST_F(InBandServices, FwtraceDecodesTheSwitchTraceInTextAndJson) {
    makeDemo();
    RunResult r = veldrun({"fwtrace"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r), kDemoTrace);
    nlohmann::json doc = json({"fwtrace"});
    // In JSON, the opening "Total trace buffer size" line becomes the numeric "size", so "lines"
    // starts at the second text line.
    const nlohmann::json& t = doc["tessel"]["collections"]["firmware-trace"];
    EXPECT_EQ(t["size"], 485);
    EXPECT_EQ(t["lines"], nlohmann::json(Lines(kDemoTrace.begin() + 1, kDemoTrace.end())));
    EXPECT_EQ(doc["tessel"]["status"]["status"], "success");

    // Any argument to fwtrace is refused with status 1.
    r = veldrun({"fwtrace", "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out + r.err, "ERROR: Invalid command. Command does not require any arguments."))
        << r.out;
}

TEST_F(InBandServices, HostileSwitchTraceIsDecodedSafely) {
    // With the hostile-trace fault, the text must stay under 4096 bytes and start with a size line
    // of 1324. The %n sequences must appear as literal text, and the JSON must report 32
    // subsystems.
    makeSwitchLab(R"({"name": "hostile-trace"})");
    RunResult r = veldrun({"fwtrace"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_LT(r.out.size(), 4096u);
    const Lines b = body(r);
    ASSERT_FALSE(b.empty()) << r.out;
    EXPECT_EQ(b.front(), "Total trace buffer size '1324' bytes");
    EXPECT_TRUE(contains(r.out, "%n%n%n%n\n")) << r.out;
    nlohmann::json doc = json({"fwtrace"});
    EXPECT_EQ(doc["tessel"]["collections"]["firmware-trace"]["subsystems"], 32);
}

TEST_F(InBandServices, FwlogsInBothFormsAndJson) {
    makeDemo();
    RunResult r = veldrun({"fwlogs"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r), (Lines{"Health log: 3 entries", "0001\t00000002:00001000\tExpander started",
                              "0002\t00000002:00002000\tPhy 3 link up",
                              "0003\t00000000:ffffffff\tTemperature 41 C", ""}));
    // In -raw mode each entry is printed as a block of labelled fields; the first eight lines are
    // the first entry.
    r = veldrun({"fwlogs", "-raw"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Lines b = body(r);
    ASSERT_GE(b.size(), 8u) << r.out;
    EXPECT_EQ(Lines(b.begin(), b.begin() + 8),
              (Lines{"Timestamp           : 0x00000002 : 0x00001000 ", "Log Sequence        : 0x0001",
                     "Log Entry Qualifier : 0x0001", "Log Code            : 0x10000001",
                     "Locale              : 0x0409", "Argument Type       : 0x02",
                     "Log Class           : 0x05", "Log Specific Data   : 0x41204243 CBA"}));
    // There is one separator line for each of the three entries.
    EXPECT_EQ(std::count(b.begin(), b.end(), "----------------------------------------------"), 3);

    nlohmann::json doc = json({"fwlogs", "-raw"});
    const nlohmann::json& entries = doc["tessel"]["collections"]["health-log-entries"];
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1]["log-code"], "0x20000005");
    doc = json({"fwlogs"});
    // Index 3 is the third entry, because the "Health log" header line comes first, as it does in
    // the text.
    EXPECT_EQ(doc["tessel"]["collections"]["health-logs"]["lines"][3],
              "0003\t00000000:ffffffff\tTemperature 41 C");

    // Only -raw is accepted as an argument; any other word, such as -text, gives status 1.
    r = veldrun({"fwlogs", "-text"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out + r.err,
                         "ERROR: Invalid arguments specified. Command 'fwlogs -raw' is the valid argument."));
}

TEST_F(InBandServices, ControlBytesOfTheSwitchHealthTextAreShownAsDots) {
    makeSwitchLab(R"({"name": "hostile-health"})");
    RunResult r = veldrun({"fwlogs"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Control bytes in the health text are printed as dots, and the escape byte must never reach
    // the output.
    EXPECT_TRUE(contains(r.out, "esc .[2J.]0;title. nul . high .. cr.\n")) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// --------------------------------------------------------------------------
// cfg
// --------------------------------------------------------------------------

TEST_F(InBandServices, CfgReadsTheSasAddressPageInTextAndJson) {
    makeDemo();
    RunResult r = veldrun({"cfg", "-n", "E000"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Each dump row shows 16 bytes as four little-endian words; for example, the data bytes 00 0c
    // 0a 00 print as 000a0c00, and the first word 00000010 is 16.
    EXPECT_EQ(body(r), (Lines{"SAS Address Identification Unit Specific Configuration Page (0xE000)",
                              "                 0        4        8        C",
                              "00000000: 00000010 000a0c00 500605b0 00000000   .... .... ...P ...."}));
    // With -f 1, the page is read from region 1, and JSON reports that region together with the
    // raw bytes.
    nlohmann::json doc = json({"cfg", "-n", "E000", "-f", "1"});
    const nlohmann::json& page = doc["tessel"]["collections"]["config-page"];
    EXPECT_EQ(page["region"], 1);
    EXPECT_EQ(page["name"], "SAS Address Identification Unit Specific Configuration Page");
    EXPECT_EQ(page["data"],
              nlohmann::json({16, 0, 0, 0, 0x00, 0x0c, 0x0a, 0x00, 0xb0, 0x05, 0x06, 0x50, 0, 0, 0, 0}));
}

// The bytes the lab keeps for a page (LAB/<device>/config-pages.bin: slots of
// {u16 page, u8 region, u8 used, u16 length, u16 0, 1024 data bytes}).
Bytes storedPage(const std::string& store, uint16_t page) {
    constexpr size_t kSlot = 1032;
    for (size_t at = 0; at + kSlot <= store.size(); at += kSlot) {
        const uint16_t id = uint16_t(uint8_t(store[at]) | uint8_t(store[at + 1]) << 8);
        const uint16_t length = uint16_t(uint8_t(store[at + 4]) | uint8_t(store[at + 5]) << 8);
        if (store[at + 3] != 0 && id == page && length <= 1024)
            return Bytes(store.begin() + long(at + 8), store.begin() + long(at + 8 + length));
    }
    return {};
}

TEST_F(InBandServices, CfgWriteRoundTripLandsInTheSwitchPages) {
    makeDemo();
    // Bytes 0-1 (12, 0) are the page length and match the file size; bytes 2-3 (0x17, 0xE0) are
    // the page id 0xE017 in little-endian.
    const Bytes page = {12, 0, 0x17, 0xE0, 0xA1, 0xB2, 0xC3, 0xD4, 5, 6, 7, 8};
    veldtest::writeFile(file("page.bin"), std::string(page.begin(), page.end()));
    RunResult r = veldrun({"cfg", "-n", "E017", "-w", "page.bin"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r), (Lines{"Config page 0xE017 has been written successfully (12 bytes)."}));
    EXPECT_EQ(storedPage(state("config-pages.bin"), 0xE017), page);

    r = veldrun({"cfg", "-n", "E017"});
    EXPECT_EQ(r.status, 0);
    // Read back, the first four bytes 0C 00 17 E0 show as the word e017000c.
    EXPECT_EQ(body(r),
              (Lines{"MCTP Configuration Page (0xE017)", "                 0        4        8        C",
                     "00000000: e017000c d4c3b2a1 08070605            .... .... ...."}));

    // A file whose length field disagrees with its size is refused before anything is written.
    const std::string before = state("config-pages.bin");
    // The length field says 0x14 (20), but the file holds 4 bytes; the lab file is compared byte
    // for byte to prove nothing was written.
    veldtest::writeFile(file("bad.bin"), std::string("\x14\x00\x01\x02", 4));
    r = veldrun({"cfg", "-n", "E017", "-w", "bad.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out + r.err, "Its first two bytes must hold its length")) << r.out;
    EXPECT_EQ(state("config-pages.bin"), before);
}

// The image region holds two 0xE010 records, and only the current one is listed. A page with no
// known name, 0x5A17, is shown as a byte dump and has no "name" in JSON.
TEST_F(InBandServices, CfgDumpAllShowsTheCurrentRecordsOfTheImageRegion) {
    makeDemo();
    RunResult r = veldrun({"cfg", "-dumpall"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The second 0xE010 record is current; the first (00 c2 01 00) is not.
    EXPECT_EQ(body(r), (Lines{"", "", "GPIO Pin Configuration Page (0xE013) / Buffer Id 0x00",
                              "                 0        4        8        C",
                              "00000000: e013000c 00000001 00000090            .... .... ....", "", "",
                              "CLI (UART) Configuration Page (0xE010) / Buffer Id 0x00",
                              "                 0        4        8        C",
                              "00000000: e0100008 00009600                     .... ....", "", "",
                              "Page Id 0x5A17 / Buffer Id 0x00", "", "          0  1  2  3  4  5  6  7  ",
                              "00000000 06 00 17 5a ca fe "}));
    nlohmann::json doc = json({"cfg", "-dumpall"});
    const nlohmann::json& pages = doc["tessel"]["collections"]["config-pages"]["pages"];
    ASSERT_EQ(pages.size(), 3u) << doc.dump();
    EXPECT_EQ(pages[1]["page-id"], "0xE010");
    EXPECT_EQ(pages[1]["name"], "CLI (UART) Configuration Page");
    EXPECT_EQ(pages[1]["data"], nlohmann::json({8, 0, 0x10, 0xE0, 0, 0x96, 0, 0}));
    EXPECT_FALSE(pages[2].contains("name"));
}

// A firmware file whose chained configuration image holds `region`, the
// chained image being `chainedSize` bytes (header included).
std::string firmwareWithRegion(const std::string& path, const Bytes& region, uint32_t chainedSize) {
    lab::images::FirmwareSpec spec;
    spec.orrin2 = true;
    spec.size = 0x2000;
    if (chainedSize != 0) {
        lab::images::ChainedImage c;
        c.idData = lab::images::kIdConfigPages;
        c.size = chainedSize;
        spec.chained.push_back(c);
    }
    std::vector<uint8_t> img = lab::images::buildFirmware(spec);
    // The region starts kFwHeaderSize + spec.size bytes into the built image.
    const size_t payload = spec.size + lab::images::kFwHeaderSize;
    for (size_t i = 0; i < region.size() && payload + i < img.size(); ++i)
        img[payload + i] = region[i];
    veldtest::writeFile(path, std::string(img.begin(), img.end()));
    return path;
}

TEST_F(InBandServices, CfgDumpAllIsBoundedByTheChainedImage) {
    makeDemo();
    // Region: valid, type 1, first record at 8, stated size 0x40; one current
    // 0xE011 record of 12 bytes, then a record whose length runs far past.
    Bytes region = {0x01, 0x02, 0x01, 0x08, 0, 0, 0x40, 0x00};
    // Bytes 4-5 give the record length 12, and bytes 6-7 give the page id 0xE011.
    const Bytes good = {0xF9, 0, 0, 0, 12, 0, 0x11, 0xE0, 1, 2, 3, 4, 5, 6, 7, 8};
    // This record claims a length of 0xFFF0 under page id 0x2222, far more than the 0x40-byte
    // region holds.
    const Bytes runaway = {0xF9, 0, 0, 0, 0xF0, 0xFF, 0x22, 0x22, 9, 9, 9, 9};
    region.insert(region.end(), good.begin(), good.end());
    region.insert(region.end(), runaway.begin(), runaway.end());
    // The rest of the stated 0x40 bytes is padded with 0xFF.
    region.resize(0x40, 0xFF);

    // For a chainedSize of 60 + 0x20, the error reports an actual size of 32, so the region is
    // taken to be chainedSize minus 60.
    struct Case {
        uint32_t chainedSize;
        int status;
        Lines lines;
    } cases[] = {
        // The chained image holds the whole stated region: the runaway record ends the walk.
        {60 + 0x40,
         0,
         {"", "", "Standard Inquiry Data Configuration Page (0xE011) / Buffer Id 0x00",
          "                 0        4        8        C",
          "00000000: e011000c 04030201 08070605            .... .... ...."}},
        // The chained image ends before the region's stated size.
        {60 + 0x20,
         1,
         {"ERROR: Invalid region header found. Region size '64' is not matching with the actual size '32'"}},
        // No chained configuration image at all.
        {0, 1, {"ERROR: Firmware does not have the concatenated configuration image."}},
    };
    // Each case downloads its own firmware before cfg -dumpall, so the dump reads that case's
    // image.
    for (const Case& c : cases) {
        const std::string fw = firmwareWithRegion(file("fw.bin"), region, c.chainedSize);
        RunResult r = veldrun({"dl", "-f", fw, "-s"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = veldrun({"cfg", "-dumpall"});
        EXPECT_EQ(r.status, c.status) << c.chainedSize << "\n" << r.out << r.err;
        EXPECT_EQ(body(r), c.lines) << c.chainedSize;
        // In no case may the runaway record's page id be printed.
        EXPECT_FALSE(contains(r.out, "0x2222")) << r.out;
    }
}

// --------------------------------------------------------------------------
// cli
// --------------------------------------------------------------------------

TEST_F(InBandServices, CliTalksToTheSwitchConsole) {
    makeDemo();
    RunResult r = veldrun({"cli", "version"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The first word of console.bin counts the commands that reached the console.
    EXPECT_EQ(body(r), (Lines{"Firmware version 02.03.04.05"}));
    EXPECT_EQ(le32(state("console.bin"), 0), 1u); // one command reached the console

    r = veldrun({"cli", "big"});
    EXPECT_EQ(r.status, 0);
    const Lines b = body(r);
    ASSERT_EQ(b.size(), 50u) << r.out;
    EXPECT_EQ(b.back(), "line 49 of a long console answer........");

    // Too long for the frame: refused, nothing reaches the console.
    r = veldrun({"cli", std::string(41, 'a'), std::string(40, 'b')});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out + r.err, "ERROR: Diagnostic CLI command is too long for execution.")) << r.out;
    EXPECT_EQ(le32(state("console.bin"), 0), 2u);

    nlohmann::json doc = json({"cli", "help"});
    // JSON holds the command and the whole answer as one string, including its line breaks.
    EXPECT_EQ(doc["tessel"]["collections"]["cli"]["command"], "help");
    EXPECT_EQ(doc["tessel"]["collections"]["cli"]["output"],
              "Commands:\n  help     this list\n  version  firmware version\n  big      a long answer\n"
              "  ubminfo  backplane (UBM) controllers\n  phyinfo ubm  phys and their UBM drive bays\n");
}

TEST_F(InBandServices, CliWithAConsoleThatNeverEndsItsAnswerIsBounded) {
    // With the console-no-last fault, the answer is never marked as finished, yet the command
    // still ends with status 0 and prints the version line.
    makeSwitchLab(R"({"name": "console-no-last"})");
    RunResult r = veldrun({"cli", "version"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r), (Lines{"Firmware version 02.03.04.05"}));
}

// --------------------------------------------------------------------------
// mem
// --------------------------------------------------------------------------

// The value the lab's switch keeps for a host-written AXI register
// (registers.bin from 0x83000: a hash table of 8-byte slots {address | 1,
// value}, 0 free); -1 when none.
int64_t heldRegister(const std::string& registers, uint32_t address) {
    for (size_t at = 0x83000; at + 8 <= registers.size(); at += 8) {
        if (le32(registers, at) == (address | 1))
            return le32(registers, at + 4);
    }
    return -1;
}

TEST_F(InBandServices, MemWritesAndReadsTheSwitchCore) {
    makeDemo();
    // With -v, the word is read back after the write, and the value is then checked in the lab's
    // register file.
    RunResult r = veldrun({"mem", "-wd", "20000100", "CAFE1234", "-v"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r), (Lines{"Read Back: 20000100=cafe1234"}));
    EXPECT_EQ(heldRegister(state("registers.bin"), 0x20000100), 0xCAFE1234);

    r = veldrun({"mem", "-rd", "20000100", "2"});
    EXPECT_EQ(r.status, 0);
    // The second word was never written and reads as 0.
    EXPECT_EQ(body(r), (Lines{"                 0        4        8        C",
                              "20000100: cafe1234 00000000                     4... ...."}));
    r = veldrun({"mem", "-rd", "20000100", "2", "-o", "words.bin"});
    EXPECT_EQ(r.status, 0);
    // With -o, the words are written raw in little-endian, the same bytes that le32 reads back.
    EXPECT_EQ(veldtest::readFile(file("words.bin")), std::string("\x34\x12\xFE\xCA\0\0\0\0", 8));

    nlohmann::json doc = json({"mem", "-rd", "20000100"});
    EXPECT_EQ(doc["tessel"]["collections"]["memory-read"]["data"], nlohmann::json({"0xCAFE1234"}));
    doc = json({"mem", "-wd", "20000104", "5", "-v"});
    EXPECT_EQ(doc["tessel"]["collections"]["memory-write"]["read-back"], "0x5");
    EXPECT_EQ(heldRegister(state("registers.bin"), 0x20000104), 5);

    // Ranges that reach 2^32 are refused, also when they end exactly there.
    for (const auto& words : std::vector<std::vector<std::string>>{{"mem", "-rd", "FFFFFFFC", "2"},
                                                                   {"mem", "-rd", "FFFFFFFC", "1"},
                                                                   {"mem", "-rd", "FFFFF000", "1024"}}) {
        r = veldrun(words);
        EXPECT_EQ(r.status, 1) << words[2] << " " << words[3];
        EXPECT_TRUE(contains(r.out + r.err, "ERROR: Invalid range of operation.")) << r.out;
    }
    // FFFFFFF8 plus one word ends at 0xFFFFFFFC, below 2^32, so it is accepted.
    r = veldrun({"mem", "-rd", "FFFFFFF8", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
}

} // namespace
