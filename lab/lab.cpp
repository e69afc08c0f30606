// lab.json: loading, validation, saving; opening a lab.
#include "lab/lab.h"

#include "lab/clock.h"
#include "lab/state.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace lab {

using json = nlohmann::ordered_json;
using ordered = nlohmann::ordered_json;

namespace {

// Renders a JSON value as compact text for error messages, so any value a user wrote can be shown.
// Invalid UTF-8 becomes replacement characters instead of throwing. Text longer than 60 characters
// is cut to 57 characters plus "...", which keeps the result at 60.
std::string quoted(const json& v) {
    std::string s = v.dump(-1, ' ', false, json::error_handler_t::replace);
    if (s.size() > 60)
        s = s.substr(0, 57) + "...";
    return s;
}

// Error context shared by the parsers: the file name, the device being parsed and where to put the
// message. It is copied by value, so setting device on a copy leaves the caller's context
// unchanged.
struct Ctx {
    std::string file;
    std::string device; // "" = top level
    std::string* error;
    // Always returns false, so a parser can report a problem and give up in one statement with
    // "return c.fail(...)". With a null error pointer nothing is written, and the caller only sees
    // the false.
    bool fail(const std::string& field, const std::string& problem) const {
        if (error != nullptr) {
            std::string where = file + ": ";
            if (!device.empty())
                where += "device " + device + ": ";
            *error = where + "field '" + field + "': " + problem;
        }
        return false;
    }
};

// Reads key from obj as a number no greater than max, using readNumber's rules. field is the
// dotted path shown in messages. An optional field that is absent returns true and leaves *out
// untouched, so the caller's preset value stays.
bool numberField(const Ctx& c, const json& obj, const std::string& key, const std::string& field,
                 uint64_t max, uint64_t* out, bool required = true) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (required)
            return c.fail(field, "missing");
        return true;
    }
    if (!readNumber(*it, max, out))
        return c.fail(field,
                      "must be a number from 0 to " + std::to_string(max) + " (got " + quoted(*it) + ")");
    return true;
}

// Accepts only a full "segment:bus:device.function" text in hex. The trailing %c converts only if
// characters follow the fourth number. So "0000:03:00.0" gives 4 and passes, while "0000:03:00.0x"
// gives 5 and fails.
bool parseSlot(const std::string& s) {
    unsigned d, b, dev, f;
    char tail;
    return sscanf(s.c_str(), "%x:%x:%x.%x%c", &d, &b, &dev, &f, &tail) == 4;
}

// Fills dev's pcie, scsi and serial members from the "reach" object. Several keys may be present
// at once, giving a device more than one way in. Each key must be allowed by the device type, and
// an unknown key fails.
bool parseReach(const Ctx& c, const json& reach, const DeviceType& type, DeviceSpec* dev) {
    if (!reach.is_object())
        return c.fail("reach", "must be an object with \"pcie\", \"scsi\" or \"serial\"");
    if (reach.empty())
        return c.fail("reach", "names no way to reach the device");
    for (auto it = reach.begin(); it != reach.end(); ++it) {
        const std::string& k = it.key();
        const json& v = it.value();
        if (k == "pcie") {
            if (!type.allowPcie)
                return c.fail("reach.pcie",
                              std::string("a ") + type.type + " device cannot be reached over PCIe");
            if (!v.is_object())
                return c.fail("reach.pcie", "must be an object");
            // segment is optional and stays 0 when absent. bus, device and function are required
            // and are limited to 255, 31 and 7.
            uint64_t seg = 0, bus = 0, devn = 0, fn = 0;
            if (!numberField(c, v, "segment", "reach.pcie.segment", 0xFFFF, &seg, false) ||
                !numberField(c, v, "bus", "reach.pcie.bus", 255, &bus) ||
                !numberField(c, v, "device", "reach.pcie.device", 31, &devn) ||
                !numberField(c, v, "function", "reach.pcie.function", 7, &fn))
                return false;
            PcieReach r;
            r.address.segment = uint32_t(seg);
            r.address.bus = uint16_t(bus);
            r.address.device = uint16_t(devn);
            r.address.function = uint16_t(fn);
            dev->pcie = r;
        } else if (k == "scsi") {
            if (!type.allowScsi)
                return c.fail("reach.scsi",
                              std::string("a ") + type.type + " device cannot be reached over SCSI");
            if (!v.is_object())
                return c.fail("reach.scsi", "must be an object");
            uint64_t sg = 0;
            if (!numberField(c, v, "sg", "reach.scsi.sg", 65535, &sg))
                return false;
            ScsiReach r;
            r.sg = unsigned(sg);
            if (auto a = v.find("adapter"); a != v.end()) {
                // A PCI slot, or the name a kernel gives an adapter that is
                // not a PCI function ("virtio0", "adapter0").
                auto adapterName = [](const std::string& t) {
                    // A name is 1 to 32 characters, all of them letters or digits.
                    if (t.empty() || t.size() > 32)
                        return false;
                    for (char ch : t)
                        if (!isalnum(static_cast<unsigned char>(ch)))
                            return false;
                    return true;
                };
                // A string that is either a PCI slot or an adapter name is accepted. Anything
                // else, including a non-string, is refused and its value is quoted in the message.
                if (!a->is_string() ||
                    (!parseSlot(a->get<std::string>()) && !adapterName(a->get<std::string>())))
                    return c.fail("reach.scsi.adapter",
                                  "must be a PCI slot like \"0000:03:00.0\" or an adapter "
                                  "name like \"virtio0\" (got " +
                                      quoted(*a) + ")");
                r.adapter = a->get<std::string>();
            }
            dev->scsi = r;
        } else if (k == "serial") {
            if (!type.allowSerial)
                return c.fail("reach.serial",
                              std::string("a ") + type.type + " device cannot be reached over a serial port");
            // "port" must be a non-empty string. No other key of the serial object is read here.
            if (!v.is_object() || !v.contains("port") || !v["port"].is_string() ||
                v["port"].get<std::string>().empty())
                return c.fail("reach.serial.port", "must be a non-empty string");
            dev->serial = SerialReach{v["port"].get<std::string>()};
        } else {
            return c.fail("reach." + k, "unknown way of reach (use \"pcie\", \"scsi\" or \"serial\")");
        }
    }
    return true;
}

// Checks each fault against the list its device type declares and appends it to dev->faults in
// array order. The first bad entry stops the parse and is named by its index, as in
// "faults[2].name".
bool parseFaults(const Ctx& c, const json& faults, const DeviceType& type, DeviceSpec* dev) {
    if (!faults.is_array())
        return c.fail("faults", "must be an array");
    for (size_t i = 0; i < faults.size(); ++i) {
        std::string field = "faults[" + std::to_string(i) + "]";
        const json& f = faults[i];
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string())
            return c.fail(field + ".name", "missing or not a string");
        FaultSpec fs;
        fs.name = f["name"].get<std::string>();
        const FaultInfo* info = nullptr;
        // The scan runs over the whole list, so if two entries shared a name the last one would be
        // used.
        for (const FaultInfo& fi : type.faults)
            if (fs.name == fi.name)
                info = &fi;
        if (info == nullptr)
            return c.fail(field + ".name", "unknown fault '" + fs.name + "' for a " + type.type + " device");
        if (auto a = f.find("args"); a != f.end()) {
            if (!a->is_array())
                return c.fail(field + ".args", "must be an array");
            // Integer arguments are kept as their JSON text, so 5 becomes "5" and -3 becomes "-3".
            // Floats, booleans and nested values are refused.
            for (const json& arg : *a) {
                if (arg.is_string())
                    fs.args.push_back(arg.get<std::string>());
                else if (arg.is_number_integer())
                    fs.args.push_back(arg.dump());
                else
                    return c.fail(field + ".args", "must hold strings or integers (got " + quoted(arg) + ")");
            }
        }
        // The count must lie in [minArgs, maxArgs]. For example, with minArgs 1 and maxArgs 2 the
        // message reads "takes 1 to 2 arguments". When the two are equal the range part is left
        // out.
        if (fs.args.size() < info->minArgs || fs.args.size() > info->maxArgs)
            return c.fail(field + ".args",
                          "fault '" + fs.name + "' takes " + std::to_string(info->minArgs) +
                              (info->maxArgs != info->minArgs ? " to " + std::to_string(info->maxArgs)
                                                              : std::string()) +
                              " arguments (got " + std::to_string(fs.args.size()) + ")");
        dev->faults.push_back(std::move(fs));
    }
    return true;
}

// Parses devices[index] in this order: name, type, reach, faults, then the type's own validation.
// It stops at the first problem. dev may be partly filled on failure, so the caller discards it.
bool parseDevice(const Ctx& top, const json& d, size_t index, DeviceSpec* dev) {
    Ctx c = top;
    // Until the name is known, messages name the device by its 1-based position; index 0 shows as
    // "#1".
    c.device = "#" + std::to_string(index + 1);
    if (!d.is_object())
        return c.fail("devices[" + std::to_string(index) + "]", "must be an object");
    auto n = d.find("name");
    if (n == d.end() || !n->is_string())
        return c.fail("name", "missing or not a string");
    dev->name = n->get<std::string>();
    if (!validDeviceName(dev->name))
        return c.fail("name", "'" + dev->name +
                                  "' is not a usable device name (1 to 64 letters, digits, '-', '_', '.', "
                                  "not starting with '.')");
    if (reservedLabName(dev->name))
        return c.fail("name", "'" + dev->name + "' is the name of a file the lab keeps for itself (" +
                                  "lab.json, counters, clock), not a usable device name");
    // From here on, messages name the device by its quoted name instead of its position.
    c.device = "'" + dev->name + "'";
    auto t = d.find("type");
    if (t == d.end() || !t->is_string())
        return c.fail("type", "missing or not a string");
    dev->type = t->get<std::string>();
    const DeviceType* type = findDeviceType(dev->type);
    if (type == nullptr) {
        std::string known;
        for (const DeviceType* k : deviceTypes())
            known += std::string(known.empty() ? "" : ", ") + k->type;
        return c.fail("type", "unknown device type '" + dev->type + "' (known: " + known + ")");
    }
    auto r = d.find("reach");
    if (r == d.end())
        return c.fail("reach", "missing");
    if (!parseReach(c, *r, *type, dev))
        return false;
    if (auto f = d.find("faults"); f != d.end() && !parseFaults(c, *f, *type, dev))
        return false;
    // The whole JSON object is kept so that the type's validation and labJsonText can see keys
    // that are not parsed here.
    dev->raw = d;
    if (type->validate != nullptr) {
        std::string problem;
        if (!type->validate(*dev, &problem)) {
            // The type's problem text names its own field, so the message is built directly rather
            // than through fail, which would add a "field" part.
            if (c.error != nullptr)
                *c.error = c.file + ": device " + c.device + ": " + problem;
            return false;
        }
    }
    return true;
}

std::string errnoText(int err) {
    return strerror(err);
}

} // namespace

// Accepts a non-negative JSON integer, or a string of decimal digits, or "0x"/"0X" followed by hex
// digits. It then requires the value to be at most max. Signs, spaces, floats and empty strings
// are refused. For example, "0x1F" yields 31.
bool readNumber(const json& v, uint64_t max, uint64_t* out) {
    if (v.is_number_unsigned()) {
        *out = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i < 0)
            return false;
        *out = uint64_t(i);
    } else if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        if (s.empty())
            return false;
        int base = 10;
        size_t start = 0;
        // The prefix counts only when at least one digit follows it. "0x" alone stays decimal and
        // fails on the 'x'.
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            start = 2;
        }
        uint64_t value = 0;
        for (size_t i = start; i < s.size(); ++i) {
            char c = s[i];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = unsigned(c - '0');
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = unsigned(c - 'a' + 10);
            else if (base == 16 && c >= 'A' && c <= 'F')
                d = unsigned(c - 'A' + 10);
            else
                return false;
            // Refuses a value that would pass UINT64_MAX before multiplying. For example, 20 or
            // more decimal digits beyond 18446744073709551615 return false instead of wrapping.
            if (value > (UINT64_MAX - d) / unsigned(base))
                return false;
            value = value * unsigned(base) + d;
        }
        *out = value;
    } else {
        return false;
    }
    // Reached by every accepted form; *out is written even when it exceeds max and the result is
    // false.
    return *out <= max;
}

bool DeviceSpec::hasFault(const std::string& f) const {
    return fault(f) != nullptr;
}
// Returns the first fault with that name, or null. A fault listed twice is found only once.
const FaultSpec* DeviceSpec::fault(const std::string& f) const {
    for (const FaultSpec& fs : faults)
        if (fs.name == f)
            return &fs;
    return nullptr;
}

// A linear search that returns the first device with that name. After a successful parse, names
// are unique.
DeviceSpec* LabSpec::device(const std::string& name) {
    for (DeviceSpec& d : devices)
        if (d.name == name)
            return &d;
    return nullptr;
}
const DeviceSpec* LabSpec::device(const std::string& name) const {
    for (const DeviceSpec& d : devices)
        if (d.name == name)
            return &d;
    return nullptr;
}

// Any value other than Datasheet is shown as "instant".
const char* timingName(Timing t) {
    return t == Timing::Datasheet ? "datasheet" : "instant";
}

// Allows 1 to 64 ASCII letters, digits, '-', '_' or '.', with no leading dot. "sw-0.a" passes,
// while ".hidden", "a b" and a 65-character name fail.
bool validDeviceName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    for (char ch : name) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                  ch == '-' || ch == '_' || ch == '.';
        if (!ok)
            return false;
    }
    return true;
}

// rfind with position 0 is a prefix test, so "lab.json.bak" is reserved as well as "lab.json"
// itself.
bool reservedLabName(const std::string& name) {
    // lab.json is saved through "lab.json.tmp.<pid>"; the lab's lock is
    // ".lock" (no device name starts with '.').
    return name == "lab.json" || name.rfind("lab.json.", 0) == 0 || name == "counters" || name == "clock";
}

namespace {

// Formats a segment and bus as four and two hex digits; segment 0 with bus 3 gives "0000:03".
std::string busText(uint32_t segment, unsigned bus) {
    char buf[16];
    snprintf(buf, sizeof buf, "%04x:%02x", segment, bus);
    return buf;
}

std::string busRangeText(uint32_t segment, unsigned first, unsigned last) {
    return "buses " + busText(segment, first) + " to " + busText(segment, last);
}

// Every PCI address a device answers at must belong to it alone: a device on
// a bus that a switch takes below it, or two switches whose buses overlap,
// would hide one another.
bool checkBuses(const Ctx& c, const std::vector<DeviceSpec>& devices) {
    // The bus range a device takes below it. "any" is false for devices whose type reports no
    // range.
    struct Taken {
        const DeviceSpec* device;
        bool any;
        unsigned first, last;
    };
    std::vector<Taken> taken;
    // First pass: every device gets an entry, including devices without PCIe, so that taken[i]
    // lines up with devices[i].
    for (const DeviceSpec& d : devices) {
        Taken t{&d, false, 0, 0};
        const DeviceType* type = findDeviceType(d.type);
        if (d.pcie && type != nullptr && type->buses != nullptr)
            t.any = type->buses(d, &t.first, &t.last);
        taken.push_back(t);
    }
    for (size_t i = 0; i < taken.size(); ++i) {
        const DeviceSpec& d = *taken[i].device;
        if (!d.pcie)
            continue;
        Ctx dc = c;
        dc.device = "'" + d.name + "'";
        const PciAddress& a = d.pcie->address;
        // Each pair of devices is compared once, with the later device i against each earlier
        // device j. The message is reported for the later device.
        for (size_t j = 0; j < i; ++j) {
            const DeviceSpec& o = *taken[j].device;
            // Segments are compared on their low 8 bits only, the same key pciKey and the
            // duplicate-address check use.
            if (!o.pcie || (o.pcie->address.segment & 0xFF) != (a.segment & 0xFF))
                continue;
            const PciAddress& b = o.pcie->address;
            const Taken& ti = taken[i];
            const Taken& tj = taken[j];
            // Device i sits inside j's range. For example, a switch taking buses 4 to 8 and a
            // device at bus 5 fail here.
            if (tj.any && a.bus >= tj.first && a.bus <= tj.last)
                return dc.fail("reach.pcie", "bus " + busText(a.segment, a.bus) + " lies below device '" +
                                                 o.name + "' (" + busRangeText(b.segment, tj.first, tj.last) +
                                                 ")");
            // The reverse case: the earlier device lies inside the later device's range.
            if (ti.any && b.bus >= ti.first && b.bus <= ti.last) {
                char where[32];
                snprintf(where, sizeof where, "%04x:%02x:%02x.%x", b.segment, b.bus, b.device, b.function);
                return dc.fail("reach.pcie", "the " + busRangeText(a.segment, ti.first, ti.last) +
                                                 " below it hold device '" + o.name + "' (" + where + ")");
            }
            // Two ranges overlap when each starts no later than the other ends. For example, 4 to
            // 8 and 8 to 10 share bus 8 and fail.
            if (ti.any && tj.any && ti.first <= tj.last && tj.first <= ti.last)
                return dc.fail("reach.pcie", "the " + busRangeText(a.segment, ti.first, ti.last) +
                                                 " below it overlap the " +
                                                 busRangeText(b.segment, tj.first, tj.last) + " of device '" +
                                                 o.name + "'");
        }
    }
    return true;
}

// Parses lab.json text into *out. Checks run in this order: JSON syntax, top-level keys, each
// device, uniqueness of names and addresses, then bus ranges. *out is assigned only after every
// check passes.
bool parseLabJsonInner(const std::string& text, const std::string& file, LabSpec* out, std::string* error) {
    Ctx c{file, "", error};
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) { // syntax errors, numbers out of range
        if (error != nullptr) {
            std::string what = e.what();
            // Drop the library's "[json.exception.parse_error.101] " tag.
            size_t tag = what.find("] ");
            // The library's tag is removed only when the message starts with it.
            if (what.rfind("[json.exception", 0) == 0 && tag != std::string::npos)
                what = what.substr(tag + 2);
            *error = file + ": not valid JSON: " + what;
        }
        return false;
    }
    if (!doc.is_object()) {
        if (error != nullptr)
            *error = file + ": the top level must be a JSON object";
        return false;
    }
    LabSpec spec;
    spec.extra = json::object();
    // Walks the top-level keys in file order, so the first bad key is the one reported.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& k = it.key();
        const json& v = it.value();
        if (k == "format") {
            if (!v.is_number_integer() || v.get<int64_t>() != kLabFormat)
                return c.fail("format", "must be " + std::to_string(kLabFormat) + " (got " + quoted(v) + ")");
        } else if (k == "profile") {
            if (!v.is_string())
                return c.fail("profile", "must be a string");
            spec.profile = v.get<std::string>();
        } else if (k == "timing") {
            if (v == "instant")
                spec.timing = Timing::Instant;
            else if (v == "datasheet")
                spec.timing = Timing::Datasheet;
            else
                return c.fail("timing", "must be \"instant\" or \"datasheet\" (got " + quoted(v) + ")");
        } else if (k == "devices") {
            // handled below
        } else {
            // Unknown top-level keys are kept as they are and written back by labJsonText.
            spec.extra[k] = v;
        }
    }
    // "devices" is parsed after the loop, so problems in the other top-level keys are reported
    // before any device problem.
    auto devs = doc.find("devices");
    if (devs == doc.end())
        return c.fail("devices", "missing");
    if (!devs->is_array())
        return c.fail("devices", "must be an array");
    // These sets catch a second device with the same name, PCI address, sg number or serial port.
    // The SCSI adapter is not part of the sg key.
    std::set<std::string> names, serialPorts;
    std::set<std::tuple<uint32_t, uint16_t, uint16_t, uint16_t>> pcie;
    std::set<unsigned> sgs;
    for (size_t i = 0; i < devs->size(); ++i) {
        DeviceSpec d;
        if (!parseDevice(c, (*devs)[i], i, &d))
            return false;
        Ctx dc = c;
        dc.device = "'" + d.name + "'";
        if (!names.insert(d.name).second)
            return dc.fail("name", "another device has the same name");
        if (d.pcie) {
            const PciAddress& a = d.pcie->address;
            // Only the low byte of the segment enters the key, so segments 0x0000 and 0x0100 count
            // as the same address.
            if (!pcie.insert({a.segment & 0xFF, a.bus, a.device, a.function}).second)
                return dc.fail("reach.pcie", "another device has the same PCI address");
        }
        if (d.scsi && !sgs.insert(d.scsi->sg).second)
            return dc.fail("reach.scsi.sg",
                           "another device has SCSI generic node sg" + std::to_string(d.scsi->sg));
        if (d.serial && !serialPorts.insert(d.serial->port).second)
            return dc.fail("reach.serial.port", "another device has serial port '" + d.serial->port + "'");
        spec.devices.push_back(std::move(d));
    }
    // Bus ranges are checked once all devices are known, because a device may lie below a switch
    // listed after it.
    if (!checkBuses(c, spec.devices))
        return false;
    *out = std::move(spec);
    return true;
}
} // namespace

// Any std::exception thrown during parsing, including one from a type's validation, becomes a
// false return with the file name in front.
bool parseLabJson(const std::string& text, const std::string& file, LabSpec* out, std::string* error) {
    // Nothing thrown by the JSON library or a type's validation leaves the lab.
    try {
        return parseLabJsonInner(text, file, out, error);
    } catch (const std::exception& e) {
        if (error != nullptr)
            *error = file + ": " + e.what();
        return false;
    }
}

// Writes format, profile, timing and devices first, then the kept unknown keys. Within a device it
// writes name, type and reach first, then the other kept keys in their original order, then the
// parsed faults.
std::string labJsonText(const LabSpec& spec) {
    ordered doc = ordered::object();
    doc["format"] = kLabFormat;
    doc["profile"] = spec.profile;
    doc["timing"] = timingName(spec.timing);
    ordered devices = ordered::array();
    for (const DeviceSpec& d : spec.devices) {
        ordered o = ordered::object();
        o["name"] = d.name;
        o["type"] = d.type;
        // reach is copied from the kept JSON, so a hex string or an omitted segment is written
        // back as the user wrote it.
        if (d.raw.contains("reach"))
            o["reach"] = d.raw["reach"];
        for (auto it = d.raw.begin(); it != d.raw.end(); ++it) {
            const std::string& k = it.key();
            if (k == "name" || k == "type" || k == "reach" || k == "faults")
                continue;
            o[k] = it.value();
        }
        // Faults come from d.faults rather than the kept JSON, so faults added after loading are
        // saved. Every argument is written as a string. An empty list leaves the key out.
        if (!d.faults.empty()) {
            ordered fl = ordered::array();
            for (const FaultSpec& f : d.faults) {
                ordered fo = ordered::object();
                fo["name"] = f.name;
                if (!f.args.empty())
                    fo["args"] = f.args;
                fl.push_back(fo);
            }
            o["faults"] = fl;
        }
        devices.push_back(o);
    }
    doc["devices"] = devices;
    for (auto it = spec.extra.begin(); it != spec.extra.end(); ++it)
        doc[it.key()] = it.value();
    // Text that is not UTF-8 (a fault argument from a command line) is written
    // with replacement characters rather than refused.
    return doc.dump(2, ' ', false, ordered::error_handler_t::replace) + "\n";
}

std::string labJsonPath(const std::string& dir) {
    return dir + "/lab.json";
}

// The directory is checked first, so a missing lab or a plain file is reported against the
// directory rather than lab.json. The file is read with the size limit kLabJsonLimit.
bool loadLabSpec(const std::string& dir, LabSpec* out, std::string* error) {
    std::string path = labJsonPath(dir);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        if (error)
            *error = dir + ": " + errnoText(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (error)
            *error = dir + ": not a directory";
        return false;
    }
    std::string text;
    if (!readRegularFile(path, kLabJsonLimit, &text, error))
        return false;
    return parseLabJson(text, path, out, error);
}

// Writes the whole text to a temporary file, then renames it over lab.json. Readers see either the
// old file or the new one, never a partial write. On any failure the temporary file is removed and
// lab.json stays as it was.
bool saveLabSpec(const std::string& dir, const LabSpec& spec, std::string* error) {
    std::string path = labJsonPath(dir);
    // The process id keeps two processes that save the same lab from writing the same temporary
    // file.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    std::string text = labJsonText(spec);
    FILE* f = fopen(tmp.c_str(), "wb");
    if (f == nullptr) {
        if (error)
            *error = tmp + ": " + errnoText(errno);
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose is checked because buffered data may fail to reach the file only when it is closed.
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        // errno is taken before unlink, which may change it.
        int err = errno;
        unlink(tmp.c_str());
        if (error)
            *error = path + ": " + errnoText(err);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------

const DeviceType* findDeviceType(const std::string& type) {
    // Returns the first registered type whose name matches, or null.
    for (const DeviceType* t : deviceTypes())
        if (type == t->type)
            return t;
    return nullptr;
}

// For each device of spec, creates its state directory and lets its type write the factory state.
// It stops at the first failure. Directories made for earlier devices are kept.
bool initLabState(const std::string& dir, const LabSpec& spec, std::string* error) {
    for (const DeviceSpec& d : spec.devices) {
        const DeviceType* type = findDeviceType(d.type);
        if (type == nullptr)
            continue; // validated at load
        std::string stateDir = dir + "/" + d.name;
        std::error_code ec;
        // An existing directory is not an error, so this also runs for devices whose state
        // directory is already there.
        std::filesystem::create_directories(stateDir, ec);
        if (ec) {
            if (error)
                *error = stateDir + ": " + ec.message();
            return false;
        }
        // A thrown exception from the type's state setup becomes an error message for that state
        // directory.
        try {
            if (type->initState != nullptr && !type->initState(d, stateDir, error))
                return false;
        } catch (const std::exception& e) {
            if (error)
                *error = stateDir + ": " + e.what();
            return false;
        }
    }
    return true;
}

// Turns any std::exception raised while opening into a null result, with the message given against
// lab.json.
std::unique_ptr<Lab> Lab::open(const std::string& dir, std::string* error) {
    try {
        return openInner(dir, error);
    } catch (const std::exception& e) {
        if (error != nullptr)
            *error = labJsonPath(dir) + ": " + e.what();
        return nullptr;
    }
}

// Loads lab.json and creates factory state for any device that has none. It builds each device
// through its type and collects their endpoints. Then it indexes PCI functions by address. The
// first device that fails makes the whole open fail.
std::unique_ptr<Lab> Lab::openInner(const std::string& dir, std::string* error) {
    LabSpec spec;
    if (!loadLabSpec(dir, &spec, error))
        return nullptr;
    std::unique_ptr<Lab> lab(new Lab(dir, std::move(spec)));
    // Devices added to lab.json by hand get their factory state on first open.
    // Two processes may open such a lab at once (veldrun beside veldlab); the
    // lock makes one of them create the state while the other waits, so neither
    // reads a state file that is still being written.
    // Without a lock file (a read-only lab) it goes on unlocked: creating
    // missing state would fail there anyway, with its own message.
    LabLock lock;
    lock.acquire(dir, nullptr);
    for (const DeviceSpec& d : lab->spec_.devices) {
        const DeviceType* type = findDeviceType(d.type);
        std::string stateDir = lab->stateDir(d.name);
        struct stat st {};
        // Only a missing state directory is initialized, through a one-device spec, so state that
        // already exists is never rewritten.
        if (stat(stateDir.c_str(), &st) != 0) {
            LabSpec one;
            one.devices.push_back(d);
            if (!initLabState(dir, one, error))
                return nullptr;
        } else if (!S_ISDIR(st.st_mode)) {
            if (error)
                *error = stateDir + ": not a directory";
            return nullptr;
        }
        std::string problem;
        // The type builds the running device from its spec and the lab. A null result carries its
        // reason in problem.
        std::unique_ptr<Device> dev = type->create(d, *lab, &problem);
        if (!dev) {
            if (error)
                *error = labJsonPath(dir) + ": device '" + d.name + "': " + problem;
            return nullptr;
        }
        // Each device adds its PCI functions, SCSI targets and serial ports to the lab's shared
        // endpoint lists, in device order.
        dev->endpoints(lab->endpoints_);
        lab->devices_.emplace_back(d.name, std::move(dev));
    }
    // The first function listed at an address answers for it.
    for (PciFunctionModel* m : lab->endpoints_.pci)
        lab->pciIndex_.try_emplace(pciKey(m->address()), m);
    return lab;
}

// With datasheet timing the lab runs on real time. Otherwise it opens a virtual clock kept in the
// lab directory and owns it through ownClock_.
Lab::Lab(std::string dir, LabSpec spec) : dir_(std::move(dir)), spec_(std::move(spec)), counters_(dir_) {
    if (spec_.timing == Timing::Datasheet) {
        clock_ = &tessel::platform::realClock();
    } else {
        ownClock_ = VirtualClock::open(dir_);
        clock_ = ownClock_.get();
    }
}

// Counter updates are written out when the lab is destroyed.
Lab::~Lab() {
    counters_.flush();
}

// Packs an address into one key: the segment's low byte at bit 48, the bus at 32, the device at 16
// and the function at 0. For example, 0000:03:00.1 gives 0x300000001.
uint64_t Lab::pciKey(const PciAddress& a) {
    return (uint64_t{a.segment & 0xFF} << 48) | (uint64_t{a.bus} << 32) | (uint64_t{a.device} << 16) |
           uint64_t{a.function};
}

PciFunctionModel* Lab::pciFunction(const PciAddress& a) const {
    auto it = pciIndex_.find(pciKey(a));
    return it == pciIndex_.end() ? nullptr : it->second;
}

// A linear search that returns the first registered SCSI target with that sg number, or null.
ScsiTargetModel* Lab::scsiTarget(unsigned sg) const {
    for (ScsiTargetModel* m : endpoints_.scsi)
        if (m->sgNumber() == sg)
            return m;
    return nullptr;
}

SerialModel* Lab::serialPort(const std::string& name) const {
    for (SerialModel* m : endpoints_.serial)
        if (m->portName() == name)
            return m;
    return nullptr;
}

Device* Lab::device(const std::string& name) const {
    for (const auto& [n, d] : devices_)
        if (n == name)
            return d.get();
    return nullptr;
}

// Sends one request frame to a serial model and returns its reply frames. It counts one outgoing
// frame and its bytes, and each reply frame and its bytes. An empty reply list changes only the
// outgoing counters.
std::vector<std::vector<uint8_t>> Lab::serialExchange(SerialModel& port,
                                                      const std::vector<uint8_t>& request) {
    counters_.add(Counter::SerialFramesOut);
    counters_.add(Counter::SerialBytesOut, request.size());
    auto replies = port.frame(request);
    for (const auto& r : replies) {
        counters_.add(Counter::SerialFramesIn);
        counters_.add(Counter::SerialBytesIn, r.size());
    }
    return replies;
}

} // namespace lab
