// `pcicfg`: the first 256 bytes of configuration space of a switch port or
// of any PCI function of the host; `scan`: the host's PCI functions of
// segments 0 and 1 through the PCI helper driver.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/json.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/util.h"
#include "switch/port/port_commands.h"

namespace port {

namespace {

// Prints the 256 bytes as 16 rows of 16, each row led by its hex offset. Byte off comes from dword
// off/4 shifted right by 8*(off%4), so the lowest byte of each dword prints first. For example,
// off 6 takes bits 16–23 of dwords[1].
void dump(const uint32_t dwords[64]) {
    for (unsigned line = 0; line < 16; ++line) {
        cliPrint("%02x: ", line * 16);
        for (unsigned b = 0; b < 16; ++b) {
            unsigned off = line * 16 + b;
            cliPrint("%02x ", (dwords[off / 4] >> (8 * (off % 4))) & 0xFF);
        }
        cliPrintLine("%s", "");
    }
}

// Reads exactly len characters of s, which need not end in a NUL, as 1 to 4 hex digits in either
// case. The value is stored in *out only when it is at most max; on any failure *out is left as it
// was. Four digits cap the value at 0xFFFF, so v cannot overflow.
bool hexField(const char* s, size_t len, uint32_t max, uint32_t* out) {
    if (len == 0 || len > 4)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < len; ++i) {
        char c = s[i];
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0)
            return false;
        v = v * 16 + uint32_t(d);
    }
    if (v > max)
        return false;
    *out = v;
    return true;
}

// bus:device:function or segment:bus:device:function in hexadecimal.
bool parseLocation(const char* text, uint32_t out[4]) {
    // Splits the text on colons into at most four fields, each parsed by hexField with a 0xFFFF
    // ceiling. An empty field, as in "0::1" or a trailing colon, fails because hexField refuses
    // length 0.
    uint32_t parts[4];
    size_t n = 0;
    const char* p = text;
    while (n < 4) {
        const char* colon = std::strchr(p, ':');
        size_t len = colon != nullptr ? size_t(colon - p) : std::strlen(p);
        if (!hexField(p, len, 0xFFFF, &parts[n]))
            return false;
        ++n;
        if (colon == nullptr)
            break;
        p = colon + 1;
    }
    if (n == 4 && std::strchr(p, ':') != nullptr)
        return false;
    // Three fields are bus:device:function on segment 0, so "3:0:1" gives {0, 3, 0, 1}. Four
    // fields are copied as given, and one or two fields are refused.
    if (n == 3) {
        out[0] = 0;
        out[1] = parts[0];
        out[2] = parts[1];
        out[3] = parts[2];
    } else if (n == 4) {
        for (int i = 0; i < 4; ++i)
            out[i] = parts[i];
    } else {
        return false;
    }
    // Segment may be up to 0xFFFF, bus up to 0xFF, device up to 0x1F and function up to 7. For
    // example, "1:20:0" is refused because device 0x20 is above 0x1F. out has already been written
    // when this returns false.
    return out[1] <= 0xFF && out[2] <= 0x1F && out[3] <= 7;
}

// Every option-parsing failure calls this, while the later location, port and read failures do
// not.
void hint() {
    cliError("Use 'help pcicfg' to display the detailed help menu.");
}

} // namespace

// -port's value is checked as a port number of up to 3 digits: the row's type says
// a decimal value, which the completion and the manual page show.
const CommandOption kPcicfgOptions[] = {
    {"-port", OPT_DEC32, "the configuration space of this port (decimal port number)"},
    {"-pci", OPT_STRING, "the configuration space of the PCI function at bus:device:function (hex)"},
    {nullptr, 0, nullptr},
};

// Validates all options first and returns CLI_NOTHING_DONE when only a check is asked for. It then
// dumps 64 dwords, either of a host PCI function (-pci wins when both options are given) or from
// the switch memory of a port, which is port 0 when -port is absent.
int pcicfgExecute(ArgWord argWord, char** words) {
    // A selected switch is needed even for -pci, because host reads also go through sw.handle.
    Switch sw;
    if (!selectedSwitch(&sw)) {
        cliError("Select valid device. Device is not selected.");
        return 1;
    }
    const char* pciText = nullptr;
    const char* portText = nullptr;
    bool seenPci = false, seenPort = false;
    uint32_t n = argWordCount(argWord);
    // Every option takes a value: the words come in pairs.
    for (uint32_t i = 1; i < n; i += 2) {
        const char* w = words[i];
        if (cliFindOption(kPcicfgOptions, w) == nullptr) {
            cliError("Unknown '%s' command line option specified.", w);
            cliOptionRefused(w);
            hint();
            return 1;
        }
        const bool isPci = cliOptionIs(kPcicfgOptions, w, "-pci");
        const bool isPort = cliOptionIs(kPcicfgOptions, w, "-port");
        // Each option may appear once. The seen flags are set before the value is checked, but
        // every failure returns at once, so this never sees a flag from a failed option.
        if ((isPci && seenPci) || (isPort && seenPort)) {
            cliError("'%s' option is specified multiple times.", w);
            hint();
            return 1;
        }
        // The value is the next word unless the words have run out or that word starts with '-'.
        // In that case the option counts as having no value, so "-port -1" is reported as a
        // missing port.
        const char* value = i + 1 < n ? words[i + 1] : nullptr;
        if (value != nullptr && value[0] == '-')
            value = nullptr;
        if (isPort) {
            seenPort = true;
            if (value == nullptr) {
                cliError("'%s' should have a valid port value. Invalid command specified.", w);
                hint();
                return 1;
            }
            size_t len = std::strlen(value);
            // Only 1 to 3 decimal digits are accepted, so the largest port that passes is 999.
            // Whether the port exists is checked only after the properties are loaded.
            if (len < 1 || len > 3 || !cliIsDecimal(value)) {
                cliError("'%s' has an invalid port value. Invalid command specified.", w);
                hint();
                return 1;
            }
            portText = value;
        } else {
            seenPci = true;
            if (value == nullptr) {
                cliError("'%s' should have a valid value. Invalid command specified.", w);
                hint();
                return 1;
            }
            pciText = value;
        }
    }
    // In check-only mode nothing touches the device; the -pci text is not even parsed.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    uint32_t dwords[64];
    if (pciText != nullptr) {
        uint32_t loc[4];
        if (!parseLocation(pciText, loc)) {
            cliError(
                "Invalid PCI location value specified. Must have valid PCI location in BB:DD:FF format.");
            return 1;
        }
        // Reads offsets 0, 4, …, 252 one dword at a time. A failed read, or an all-ones first
        // dword, ends the command before anything is printed.
        for (unsigned i = 0; i < 64; ++i) {
            uint32_t status =
                TesselPciConfigRead(sw.handle, loc[0], loc[1], loc[2], loc[3], 4 * i, &dwords[i]);
            if (status != 0 || (i == 0 && dwords[0] == 0xFFFFFFFF)) {
                cliError("Invalid PCI location or the device is unresponsive.");
                return 1;
            }
        }
        dump(dwords);
        return 0;
    }
    // The text was checked to be 1 to 3 decimal digits, so p is 0 to 999. Without -port it is 0.
    uint32_t p = portText != nullptr ? uint32_t(std::atoi(portText)) : 0;
    PortProperties P;
    if (!loadProperties(sw, &P, "Unable to get the port properties for the given switch."))
        return 1;
    // The port must have an entry in the loaded port properties before any of its memory is read.
    if (findEntry(P, p) == nullptr) {
        cliError("Invalid port value specified. Port '%d' is not configured or not available.", p);
        return 1;
    }
    // Nothing unread is ever shown: any failed read ends the command.
    std::memset(dwords, 0xFF, sizeof dwords);
    // Each dword comes from the switch address that portAddress gives for port p and byte offset
    // 4*i.
    for (unsigned i = 0; i < 64; ++i) {
        if (TesselSwitchMemoryRead(sw.handle, portAddress(p, 4 * i), &dwords[i], 4) != 0) {
            cliError("Unable to read the configuration space of port %d.", p);
            return 1;
        }
    }
    dump(dwords);
    return 0;
}

// Each line pads a single space to 4, 8 or 12 columns with "%Ns" to indent the text. Always
// returns 0.
int pcicfgHelp() {
    cliPrintLine("%4s %s", " ", "PCIe Config Space Access:");
    cliPrintLine("%4s %s", " ", "This command will display PCIe configuration for various ports/devices");
    cliPrintLine("%8s %s", " ", "To display this devices configuration space");
    cliPrintLine("%12s %s", " ", "pcicfg");
    cliPrintLine("%8s %s", " ", "To display PCIe config space for any (including system's) devices");
    cliPrintLine("%12s %s", " ", "pcicfg -pci <BB:DD:FF>");
    cliPrintLine("%12s %s", " ", "-pci Bus:Device:Function in hex values in the same format i.e. XX:XX:XX");
    cliPrintLine("%12s %s", " ", "Note: For this command to work, Plinth driver should be loaded.");
    cliPrintLine("%8s %s", " ", "To display PCIe config space of the port");
    cliPrintLine("%12s %s", " ", "pcicfg -port <Port Number>");
    cliPrintLine("%12s %s", " ", "-port : Port number in decimal value.");
    return 0;
}

// ---------------------------------------------------------------------------

const CommandOption kScanOptions[] = {
    {"-all", OPT_FLAG, "every PCI device of the host"},
    {"-nrvn", OPT_FLAG, "every PCI device of the maker in the host"},
    {"-tree", OPT_FLAG, "this switch's ports and the devices below them as a tree"},
    {nullptr, 0, nullptr},
};

// Takes no option or exactly one from kScanOptions, and -tree is handed to scanTree. Otherwise it
// reads dword 0 of every function on segments 0 and 1 (2×256×32×8 = 131072 reads) and prints the
// ones that pass the mode's filter. Each printed row is also added as a JSON object when JSON
// output is active.
int scanExecute(ArgWord argWord, char** words) {
    Switch sw;
    if (!selectedSwitch(&sw)) {
        cliError("Select valid device. Device is not selected.");
        return 1;
    }
    enum { Hierarchy, All, Nrvn } mode = Hierarchy;
    uint32_t n = argWordCount(argWord);
    const char* option = n == 2 ? words[1] : nullptr;
    // More than one argument, or one not in kScanOptions, is refused before any device access.
    if (n > 2 || (option != nullptr && cliFindOption(kScanOptions, option) == nullptr)) {
        cliError("Invalid argument(s) specified.");
        // words[1] exists here because either n > 2 or option is non-null. It is reported as
        // refused only when that word itself is unknown, not when the only fault is extra words.
        if (cliFindOption(kScanOptions, words[1]) == nullptr)
            cliOptionRefused(words[1]);
        return 1;
    }
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    // -tree returns before the table header and the JSON root are set up.
    if (cliOptionIs(kScanOptions, option, "-tree"))
        return scanTree(sw);
    if (cliOptionIs(kScanOptions, option, "-all"))
        mode = All;
    else if (cliOptionIs(kScanOptions, option, "-nrvn"))
        mode = Nrvn;
    const char* objName = mode == Hierarchy ? "scan-device"
                          : mode == All     ? "scan-all-devices"
                                            : "scan-nrvn-devices";
    bool json = jsonIsActive();
    JsonNode root;
    if (json)
        jsonInitObject(objName, objName, &root);
    cliPrintLine("%-15s %-15s %-15s %-15s", "Seg:B:D:F", "DeviceId", "VendorId", "ClassCode");
    cliPrintLine("%s %s %s %s ", "---------------", "---------------", "---------------", "---------------");
    int listed = 0;
    for (uint32_t seg = 0; seg < 2; ++seg)
        for (uint32_t bus = 0; bus < 256; ++bus)
            for (uint32_t dev = 0; dev < 32; ++dev)
                for (uint32_t fn = 0; fn < 8; ++fn) {
                    uint32_t id = 0;
                    // A failed read skips the function silently, so a segment that cannot be
                    // reached does not stop the scan.
                    if (TesselPciConfigRead(sw.handle, seg, bus, dev, fn, 0, &id) != 0)
                        continue;
                    // The upper 16 bits of dword 0 are what the table prints as DeviceId.
                    uint32_t d = id >> 16;
                    bool show;
                    // All mode shows every function whose dword 0 is not all ones. Nrvn mode only
                    // compares the low 16 bits, printed as VendorId, with 0x1000. The default mode
                    // needs a present function whose d passes one of three bit tests. For example,
                    // 0xC030 passes the first (0xC030 & 0x0F0F is 0), and 0x00B2 passes the third.
                    if (mode == All)
                        show = id != 0xFFFFFFFF;
                    else if (mode == Nrvn)
                        show = (id & 0xFFFF) == 0x1000;
                    else
                        show = id != 0xFFFFFFFF && ((d & 0x0F0F) == 0 || (d & 0x0F0B) == 0 ||
                                                    ((d & 0xFD00) == 0 && (d & 0xFF) == 0xB2));
                    if (!show)
                        continue;
                    // Dword 0 is read again for the printed ids, and offset 8 for the class, whose
                    // top byte is printed as ClassCode. If either read fails the function is
                    // skipped and not counted.
                    uint32_t id2 = 0, cls = 0;
                    if (TesselPciConfigRead(sw.handle, seg, bus, dev, fn, 0, &id2) != 0 ||
                        TesselPciConfigRead(sw.handle, seg, bus, dev, fn, 8, &cls) != 0)
                        continue;
                    cliPrint("%04X:%02X:%02X:%02X  ", seg, bus, dev, fn);
                    cliPrint("%04X            ", id2 >> 16);
                    cliPrint("%04X            ", id2 & 0xFFFF);
                    cliPrintLine("%X            ", cls >> 24);
                    if (json) {
                        // Keys run "Device-0", "Device-1", … in print order, because listed counts
                        // only the rows actually printed.
                        std::string key = "Device-" + std::to_string(listed);
                        JsonNode o;
                        jsonInitObject(key.c_str(), key.c_str(), &o);
                        char buf[32];
                        snprintf(buf, sizeof buf, "%04X:%02X:%02X:%02X", seg, bus, dev, fn);
                        jsonAddKeyString(&o, "Seg:B:D:F", "Seg:B:D:F", buf);
                        snprintf(buf, sizeof buf, "%04X", id2 >> 16);
                        jsonAddKeyString(&o, "DeviceId", "DeviceId", buf);
                        snprintf(buf, sizeof buf, "%04X", id2 & 0xFFFF);
                        jsonAddKeyString(&o, "VendorId", "VendorId", buf);
                        snprintf(buf, sizeof buf, "%X", cls >> 24);
                        jsonAddKeyString(&o, "ClassCode", "ClassCode", buf);
                        jsonAppend(&root, &o);
                        jsonRelease(&o);
                    }
                    ++listed;
                }
    if (json) {
        // The root is appended only when a collection exists, but it is released either way.
        if (JsonNode* c = jsonCollections())
            jsonAppend(c, &root);
        jsonRelease(&root);
    }
    return 0;
}

// Prints the usage lines for each scan mode at indents 4 and 8, and always returns 0.
int scanHelp() {
    cliPrintLine("%4s %s", " ", "Scan devices in the topology");
    cliPrintLine("%4s %s", " ", "This command will display PCIe devices in the topology");
    cliPrintLine("%8s %s", " ", "To display PCIe devices in this device hierarchy");
    cliPrintLine("%8s %s", " ", "scan");
    cliPrintLine("%8s %s", " ", "To display all the devices in the topology");
    cliPrintLine("%8s %s", " ", "scan -all");
    cliPrintLine("%8s %s", " ", "To display all the norvane devices in the topology");
    cliPrintLine("%8s %s", " ", "scan -nrvn");
    cliPrintLine("%8s %s", " ", "To display this switch's ports and the devices below them as a tree");
    cliPrintLine("%8s %s", " ", "scan -tree");
    return 0;
}

} // namespace port
