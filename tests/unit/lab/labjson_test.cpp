// lab.json: round trip through save and load, and the messages for
// malformed files (they name the file, the device and the field).
#include "lab/lab.h"

#include "tests/support/run.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Two devices that cover the parser's number forms (a hex string "0x3a" and plain numbers), a
// device with config, bars and a fault beside one with only a reach, and unknown fields at device
// level ("note") and top level ("comment") that later tests expect to be kept in raw and extra.
const char* const kTwoDevices = R"({
  "format": 1,
  "profile": "test",
  "timing": "datasheet",
  "devices": [
    {"name": "bridge", "type": "pci-function",
     "reach": {"pcie": {"segment": 1, "bus": "0x3a", "device": 0, "function": 0}},
     "config": {"0x00": "0xc0301000"},
     "bars": [{"index": 0, "kind": "mem64", "size": "0x100000", "base": "0x3800000000"}],
     "faults": [{"name": "vanish"}],
     "note": "kept as written"},
    {"name": "other", "type": "pci-function", "reach": {"pcie": {"bus": 2, "device": 0, "function": 1}}}
  ],
  "comment": "unknown top-level fields survive"
})";

// Parses text that must be refused and returns the message. "LAB/lab.json" is the name passed in,
// so every expected message starts with that prefix. EXPECT_FALSE records a failure but does not
// stop, so the caller still compares the message; the text is streamed to show which input parsed.
std::string parseError(const std::string& text) {
    lab::LabSpec spec;
    std::string error;
    EXPECT_FALSE(lab::parseLabJson(text, "LAB/lab.json", &spec, &error)) << text;
    return error;
}

// Wraps one device object, or several joined by commas such as "{...}, {...}", in the smallest
// document the parser accepts: format 1 and a devices array.
std::string withDevice(const std::string& device) {
    return R"({"format": 1, "devices": [)" + device + "]}";
}

} // namespace

// Checks that each field lands in the typed spec: "0x3a" is read as 58, segment 1 is kept, and a
// PCIe reach leaves scsi empty.
TEST(LabJson, ParsesDevicesReachAndFaults) {
    lab::LabSpec spec;
    std::string error;
    ASSERT_TRUE(lab::parseLabJson(kTwoDevices, "lab.json", &spec, &error)) << error;
    EXPECT_EQ(spec.profile, "test");
    EXPECT_EQ(spec.timing, lab::Timing::Datasheet);
    ASSERT_EQ(spec.devices.size(), 2u);
    const lab::DeviceSpec& d = spec.devices[0];
    EXPECT_EQ(d.name, "bridge");
    ASSERT_TRUE(d.pcie.has_value());
    EXPECT_EQ(d.pcie->address.segment, 1u);
    EXPECT_EQ(d.pcie->address.bus, 0x3a);
    EXPECT_FALSE(d.scsi.has_value());
    EXPECT_TRUE(d.hasFault("vanish"));
    // Faults belong to each device separately; the second device lists none, so the first device's
    // "vanish" must not leak onto it.
    EXPECT_FALSE(spec.devices[1].hasFault("vanish"));
    EXPECT_EQ(spec.devices[1].pcie->address.function, 1);
}

// Saves a spec into a directory, loads it back and expects the same serialized text, the same
// added fault and the same unknown fields.
TEST(LabJson, SaveAndLoadRoundTrip) {
    veldtest::TempDir dir;
    lab::LabSpec spec;
    std::string error;
    ASSERT_TRUE(lab::parseLabJson(kTwoDevices, "lab.json", &spec, &error)) << error;
    // Adds a fault after parsing, as {name, args}, so the round trip carries a change that was
    // never in the source text.
    spec.devices[1].faults.push_back({"vanish", {}});
    ASSERT_TRUE(lab::saveLabSpec(dir.path(), spec, &error)) << error;

    lab::LabSpec back;
    ASSERT_TRUE(lab::loadLabSpec(dir.path(), &back, &error)) << error;
    // Comparing labJsonText of both specs catches any field that save or load drops, reorders or
    // rewrites.
    EXPECT_EQ(lab::labJsonText(back), lab::labJsonText(spec));
    EXPECT_TRUE(back.devices[1].hasFault("vanish"));
    EXPECT_EQ(back.devices[0].raw["note"], "kept as written");
    EXPECT_EQ(back.extra["comment"], "unknown top-level fields survive");
    // The file is readable by hand: fields in a fixed order, indented.
    std::string text = veldtest::readFile(dir.file("lab.json"));
    // rfind(prefix, 0) == 0 is a starts-with test. It pins the first keys, their order and their
    // two-space indent.
    EXPECT_EQ(text.rfind("{\n  \"format\": 1,\n  \"profile\": \"test\",\n  \"timing\": \"datasheet\",\n", 0),
              0u);
    EXPECT_EQ(text.back(), '\n');
    // No temporary file is left behind.
    int entries = 0;
    // Counts every entry in the directory. Exactly one, lab.json, means saving left no other file
    // behind.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

// loadLabSpec takes a directory and reads lab.json inside it. The error names the path that
// failed: the missing directory itself, the missing lab.json within an existing directory, or a
// regular file given where a directory was expected.
TEST(LabJson, MissingDirectoryAndFile) {
    veldtest::TempDir dir;
    lab::LabSpec spec;
    std::string error;
    EXPECT_FALSE(lab::loadLabSpec(dir.file("none"), &spec, &error));
    EXPECT_EQ(error, dir.file("none") + ": No such file or directory");
    EXPECT_FALSE(lab::loadLabSpec(dir.path(), &spec, &error));
    EXPECT_EQ(error, dir.file("lab.json") + ": No such file or directory");
    veldtest::writeFile(dir.file("plain"), "x");
    EXPECT_FALSE(lab::loadLabSpec(dir.file("plain"), &spec, &error));
    EXPECT_EQ(error, dir.file("plain") + ": not a directory");
}

// Each case pairs a malformed document with the exact message, which names the file, then the
// device (by 'name' once one is read, by position "#1" before), then the field path such as
// 'faults[0].args'.
TEST(LabJson, MalformedFilesNameFileDeviceAndField) {
    const std::string fn = R"("name": "fn", "type": "pci-function")";
    const std::string pcie = R"("reach": {"pcie": {"bus": 1, "device": 0, "function": 0}})";
    // A message that ends in a space is matched as a prefix only; see the loop below.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"{\"format\": 1,",
         "LAB/lab.json: not valid JSON: parse error at line 1, column 14: syntax error while "
         "parsing object key - unexpected end of input; expected string literal"},
        {"[]", "LAB/lab.json: the top level must be a JSON object"},
        {R"({"format": 2, "devices": []})", "LAB/lab.json: field 'format': must be 1 (got 2)"},
        {R"({"devices": [], "timing": "fast"})",
         "LAB/lab.json: field 'timing': must be \"instant\" or \"datasheet\" (got \"fast\")"},
        {R"({"format": 1})", "LAB/lab.json: field 'devices': missing"},
        {R"({"devices": {}})", "LAB/lab.json: field 'devices': must be an array"},
        {withDevice(R"({"type": "pci-function"})"),
         "LAB/lab.json: device #1: field 'name': missing or not a string"},
        {withDevice(R"({"name": "../up", "type": "pci-function"})"),
         "LAB/lab.json: device #1: field 'name': '../up' is not a usable device name (1 to 64 letters, "
         "digits, "
         "'-', '_', '.', not starting with '.')"},
        {withDevice(R"({"name": "fn", "type": "toaster", )" + pcie + "}"),
         "LAB/lab.json: device 'fn': field 'type': unknown device type 'toaster' (known: "},
        {withDevice("{" + fn + "}"), "LAB/lab.json: device 'fn': field 'reach': missing"},
        {withDevice("{" + fn + R"(, "reach": {"pcie": {"bus": 256, "device": 0, "function": 0}}})"),
         "LAB/lab.json: device 'fn': field 'reach.pcie.bus': must be a number from 0 to 255 (got 256)"},
        {withDevice("{" + fn + R"(, "reach": {"pcie": {"bus": "0xZ1", "device": 0, "function": 0}}})"),
         "LAB/lab.json: device 'fn': field 'reach.pcie.bus': must be a number from 0 to 255 (got \"0xZ1\")"},
        {withDevice("{" + fn + R"(, "reach": {"pcie": {"bus": 1, "function": 0}}})"),
         "LAB/lab.json: device 'fn': field 'reach.pcie.device': missing"},
        {withDevice("{" + fn + R"(, "reach": {"scsi": {"sg": 1}}})"),
         "LAB/lab.json: device 'fn': field 'reach.scsi': a pci-function device cannot be reached over SCSI"},
        {withDevice("{" + fn + R"(, "reach": {"usb": {}}})"),
         "LAB/lab.json: device 'fn': field 'reach.usb': unknown way of reach (use \"pcie\", \"scsi\" or "
         "\"serial\")"},
        {withDevice("{" + fn + "," + pcie + R"(, "faults": [{"name": "melt"}]})"),
         "LAB/lab.json: device 'fn': field 'faults[0].name': unknown fault 'melt' for a pci-function device"},
        {withDevice("{" + fn + "," + pcie + R"(, "faults": [{"name": "vanish", "args": ["x"]}]})"),
         "LAB/lab.json: device 'fn': field 'faults[0].args': fault 'vanish' takes 0 arguments (got 1)"},
        {withDevice("{" + fn + "," + pcie + R"(, "config": {"0x02": 1}})"),
         "LAB/lab.json: device 'fn': field 'config.0x02': the offset must be dword aligned and below 0x1000"},
        // Model fields read numbers like every other field: decimal or "0x" hexadecimal,
        // never octal ("010" is ten) and never with leading white space.
        {withDevice("{" + fn + "," + pcie + R"(, "config": {"010": 1}})"),
         "LAB/lab.json: device 'fn': field 'config.010': the offset must be dword aligned and below 0x1000"},
        {withDevice("{" + fn + "," + pcie + R"(, "bars": [{"index": "\t1", "size": 16, "base": 16}]})"),
         "LAB/lab.json: device 'fn': field 'bars[0].index': must be a number from 0 to 5"},
        {withDevice("{" + fn + "," + pcie + R"(, "config": {"0x04": "0x100000000"}})"),
         "LAB/lab.json: device 'fn': field 'config.0x04': must be a 32-bit value"},
        {withDevice("{" + fn + "," + pcie +
                    R"(, "bars": [{"index": 0, "size": "0x1800", "base": "0x1000"}]})"),
         "LAB/lab.json: device 'fn': field 'bars[0].size': must be a power of two from 16 to 2147483648"},
        {withDevice("{" + fn + "," + pcie +
                    R"(, "bars": [{"index": 0, "size": "0x1000", "base": "0x1800"}]})"),
         "LAB/lab.json: device 'fn': field 'bars[0].base': must be a nonzero address aligned to the size"},
        {withDevice("{" + fn + "," + pcie +
                    R"(, "bars": [{"index": 5, "kind": "mem64", "size": 16, "base": 16}]})"),
         "LAB/lab.json: device 'fn': field 'bars[0].index': a 64-bit BAR needs the next BAR register too"},
        {withDevice(
             R"({"name": "sw", "type": "switch", "device-id": "0xC034", "revision": "0xB0", "lanes": 144, )" +
             pcie + R"(, "faults": [{"name": "fsm-stuck", "args": ["0x2a00zz10"]}]})"),
         "LAB/lab.json: device 'sw': field 'faults[0].args': fault 'fsm-stuck' takes an AXI address from 0 "
         "to "
         "0xffffffff (got '0x2a00zz10')"},
        {withDevice("{" + fn + "," + pcie + "}, {" + fn +
                    R"(, "reach": {"pcie": {"bus": 2, "device": 0, "function": 0}}})"),
         "LAB/lab.json: device 'fn': field 'name': another device has the same name"},
        {withDevice("{" + fn + "," + pcie + R"(}, {"name": "fn2", "type": "pci-function", )" + pcie + "}"),
         "LAB/lab.json: device 'fn2': field 'reach.pcie': another device has the same PCI address"},
    };
    // Runs every case through parseError, which also fails the test if a case parses.
    for (const Case& c : cases) {
        std::string got = parseError(c.text);
        // Only the 'toaster' case ends with a space ("(known: "), so the list of known device
        // types after it is not pinned down here.
        if (c.message.back() == ' ')
            EXPECT_EQ(got.rfind(c.message, 0), 0u) << got;
        else
            EXPECT_EQ(got, c.message);
    }
}

// Covers bus ranges: a switch owns the buses below it, no other device may sit on them or claim
// them, and device names may not collide with the lab's own files.
TEST(LabJson, DevicesMayNotHideOneAnotherOrTheLabsOwnFiles) {
    // Builds one PCIe device object at segment:bus:device.0. The switch type also gets the
    // device-id, revision and lanes fields a switch needs.
    auto device = [](const std::string& name, const std::string& type, unsigned segment, unsigned bus,
                     unsigned dev) {
        std::string d = R"({"name": ")" + name + R"(", "type": ")" + type +
                        R"(", "reach": {"pcie": {"segment": )" + std::to_string(segment) + R"(, "bus": )" +
                        std::to_string(bus) + R"(, "device": )" + std::to_string(dev) +
                        R"(, "function": 0}})";
        if (type == "switch")
            d += R"(, "device-id": "0xC034", "revision": "0xB0", "lanes": 104)";
        return d + "}";
    };
    // A switch at bus 4 with its default four downstream ports takes buses 5 to 9.
    const std::string sw = device("sw", "switch", 0, 4, 0);
    // An empty message means the device list must parse without error.
    struct Case {
        std::string devices;
        std::string message; // "" = accepted
    } cases[] = {
        {sw + "," + device("fn", "pci-function", 0, 6, 0),
         "LAB/lab.json: device 'fn': field 'reach.pcie': bus 0000:06 lies below device 'sw' (buses 0000:05 "
         "to "
         "0000:09)"},
        {device("fn", "pci-function", 0, 9, 0) + "," + sw,
         "LAB/lab.json: device 'sw': field 'reach.pcie': the buses 0000:05 to 0000:09 below it hold device "
         "'fn' "
         "(0000:09:00.0)"},
        {sw + "," + device("sw2", "switch", 0, 4, 1),
         "LAB/lab.json: device 'sw2': field 'reach.pcie': the buses 0000:05 to 0000:09 below it overlap the "
         "buses 0000:05 to 0000:09 of device 'sw'"},
        {sw + "," + device("sw2", "switch", 0, 2, 0),
         "LAB/lab.json: device 'sw2': field 'reach.pcie': the buses 0000:03 to 0000:07 below it hold device "
         "'sw' (0000:04:00.0)"},
        {sw + "," + device("sw2", "switch", 0, 1, 0),
         "LAB/lab.json: device 'sw2': field 'reach.pcie': the buses 0000:02 to 0000:06 below it hold device "
         "'sw' (0000:04:00.0)"},
        // Beside the switch on its own bus, past its last bus, another segment: no conflict.
        {sw + "," + device("fn", "pci-function", 0, 4, 1) + "," + device("fn2", "pci-function", 0, 10, 0) +
             "," + device("sw2", "switch", 1, 4, 0) + "," + device("sw3", "switch", 0, 10, 1),
         ""},
        {device("counters", "pci-function", 0, 1, 0),
         "LAB/lab.json: device #1: field 'name': 'counters' is the name of a file the lab keeps for itself "
         "(lab.json, counters, clock), not a usable device name"},
        {device("lab.json", "pci-function", 0, 1, 0),
         "LAB/lab.json: device #1: field 'name': 'lab.json' is the name of a file the lab keeps for itself "
         "(lab.json, counters, clock), not a usable device name"},
        {device("fn", "pci-function", 0, 1, 0) + "," + device("lab.json.tmp.4242", "pci-function", 0, 2, 0),
         "LAB/lab.json: device #2: field 'name': 'lab.json.tmp.4242' is the name of a file the lab keeps for "
         "itself (lab.json, counters, clock), not a usable device name"},
        {device("clock", "pci-function", 0, 1, 0),
         "LAB/lab.json: device #1: field 'name': 'clock' is the name of a file the lab keeps for itself "
         "(lab.json, counters, clock), not a usable device name"},
        {device("Counters", "pci-function", 0, 1, 0) + "," + device("lab.json2", "pci-function", 0, 2, 0),
         ""},
    };
    // Each list is parsed on its own into a fresh spec.
    for (const Case& c : cases) {
        lab::LabSpec spec;
        std::string error;
        bool ok = lab::parseLabJson(withDevice(c.devices), "LAB/lab.json", &spec, &error);
        // Acceptance must match an empty expected message. The error is compared even on success,
        // so a successful parse must leave error empty.
        EXPECT_EQ(ok, c.message.empty()) << c.devices;
        EXPECT_EQ(error, c.message);
    }
}

// Only a regular file is read. The first two cases would otherwise block or never end; the last
// two place the size limit exactly.
TEST(LabJson, OnlyARegularFileOfBoundedSizeIsRead) {
    veldtest::TempDir dir;
    std::string path = dir.file("lab.json");
    lab::LabSpec spec;
    std::string error;
    // With no writer, opening a FIFO for reading would wait, so the type has to be refused before
    // any read.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); // must not wait for a writer
    EXPECT_FALSE(lab::loadLabSpec(dir.path(), &spec, &error));
    EXPECT_EQ(error, path + ": not a regular file");
    std::filesystem::remove(path);
    // The link resolves to a character device that never reaches end of file, so it must be
    // refused as not regular rather than read up to the limit.
    std::filesystem::create_symlink("/dev/zero", path); // must not read for ever
    EXPECT_FALSE(lab::loadLabSpec(dir.path(), &spec, &error));
    EXPECT_EQ(error, path + ": not a regular file");
    std::filesystem::remove(path);
    std::string big = R"({"format": 1, "devices": []})";
    // Pads a valid document with spaces to exactly kLabJsonLimit bytes. It is accepted, so the
    // limit is inclusive, and one more byte is refused with a message that names 4 MiB.
    big += std::string(lab::kLabJsonLimit - big.size(), ' ');
    veldtest::writeFile(path, big);
    EXPECT_TRUE(lab::loadLabSpec(dir.path(), &spec, &error)) << error;
    veldtest::writeFile(path, big + " ");
    EXPECT_FALSE(lab::loadLabSpec(dir.path(), &spec, &error));
    EXPECT_EQ(error, path + ": larger than 4 MiB");
}

// Values a parser could choke on: an exponent past every integer type, a field of the wrong JSON
// type, and bytes that are not UTF-8.
TEST(LabJson, HostileValuesAreRefusedOrWrittenSafely) {
    // A number beyond every integer type is a clear error, not a crash.
    std::string e = parseError("{\"fns\": 9e677777777777777777777777}");
    EXPECT_EQ(e.rfind("LAB/lab.json: not valid JSON: ", 0), 0u) << e;
    // The overflow is reported through the same "not valid JSON" path, with the parser's own
    // wording kept in the message.
    EXPECT_NE(e.find("number overflow"), std::string::npos) << e;
    // "kind" given as the number 5 instead of a string yields a field error, not a type exception.
    EXPECT_EQ(parseError(withDevice(R"({"name": "fn", "type": "pci-function", )"
                                    R"("reach": {"pcie": {"bus": 1, "device": 0, "function": 0}}, )"
                                    R"("bars": [{"index": 0, "kind": 5, "size": 16, "base": 16}]})")),
              "LAB/lab.json: device 'fn': field 'bars[0].kind': must be \"mem32\", \"mem64\" or \"io\"");
    // A fault argument that is not UTF-8 (from a command line) is written with
    // replacement characters, and the file still loads.
    lab::LabSpec spec;
    std::string error;
    ASSERT_TRUE(lab::parseLabJson(withDevice(R"({"name": "fn", "type": "pci-function", )"
                                             R"("reach": {"pcie": {"bus": 1, "device": 0, "function": 0}}})"),
                                  "lab.json", &spec, &error))
        << error;
    // "\xff\xfe" is not valid UTF-8. Serialization must still produce text, and the test expects
    // U+FFFD (EF BF BD in UTF-8) in its place.
    spec.devices[0].faults.push_back({"vanish", {std::string("\xff\xfe")}});
    std::string text = lab::labJsonText(spec);
    EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos);
    lab::LabSpec back;
    // The reparse fails only on the argument count, which shows the written text was valid JSON
    // and reached field checks.
    EXPECT_FALSE(lab::parseLabJson(text, "lab.json", &back, &error)); // vanish takes no argument...
    EXPECT_EQ(error,
              "lab.json: device 'fn': field 'faults[0].args': fault 'vanish' takes 0 arguments (got 1)");
}
