// The `port` command: every port of the switch as tables (configuration and
// link, host ports, downstream ports with their attached devices), one port
// in detail, or the same as JSON.
#include <cstdio>
#include <string>

#include "cli/command.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/output.h"
#include "switch/port/port_access.h"
#include "switch/port/port_commands.h"

namespace port {

namespace {

// Maps a clock-mode code to its column text: codes 0 to 3 index the table, and any larger value,
// for example 4, prints "-" instead of reading past the array.
const char* clockText(uint32_t c) {
    static const char* t[] = {"Common", "SRIS", "SSC", "SSC/SRIS"};
    return c <= 3 ? t[c] : "-";
}
// Speed codes start at 1, so code 3 reads t[2], "Gen3 (8.0 GT/s)"; 0 and anything above 5 give
// "-". The single-port text view uses this.
const char* maxSpeedText(uint32_t code) {
    static const char* t[] = {"Gen1 (2.5 GT/s)", "Gen2 (5.0 GT/s)", "Gen3 (8.0 GT/s)", "Gen4 (16.0GT/s)",
                              "Gen5 (32.0GT/s)"};
    return code >= 1 && code <= 5 ? t[code - 1] : "-";
}
// Same codes and range as maxSpeedText; only the Gen4 and Gen5 strings differ, with a blank before
// "GT/s". The single-port JSON view uses this.
const char* maxSpeedJson(uint32_t code) {
    static const char* t[] = {"Gen1 (2.5 GT/s)", "Gen2 (5.0 GT/s)", "Gen3 (8.0 GT/s)", "Gen4 (16.0 GT/s)",
                              "Gen5 (32.0 GT/s)"};
    return code >= 1 && code <= 5 ? t[code - 1] : "-";
}
// Type codes 3 and 5 are the ones detailType names "Host/Upstream"; every host filter in this file
// goes through this test.
bool isHost(const PortEntry& e) {
    return e.type == 3 || e.type == 5;
}
// Type codes 0 and 6, named "Downstream" by detailType. A port that is neither host nor
// downstream, such as fabric or management, shows up only in the all-ports table and the JSON
// configuration list.
bool isDown(const PortEntry& e) {
    return e.type == 0 || e.type == 6;
}
// The active lanes of a port as "a,b,c,"; only bits of the 16-lane station.
std::string laneList(const PortEntry& e) {
    std::string s;
    // Lane i of the port maps to bit (port % 16 + i) of activeLanes. Example: port 20 with
    // maxWidth 4 checks bits 4 to 7, and activeLanes 0x30 gives "0,1,".
    for (uint32_t i = 0; i < e.maxWidth; ++i) {
        uint32_t bit = e.port % 16 + i;
        // A port near the top of its station runs out of bits: port 30 with maxWidth 4 checks bits
        // 14 and 15 and then stops, so lanes 2 and 3 are never reported.
        if (bit >= 16)
            break;
        if ((e.activeLanes >> bit) & 1)
            s += std::to_string(i) + ",";
    }
    return s;
}
// The set bitmap bits of a host entry from 0 to the last port examined.
std::string bitmapList(const PortEntry& e, uint32_t last, bool table) {
    std::string s;
    // Bit b sits in word b / 32 at position b % 32; the loop ends at the last examined port or at
    // bit 159, whichever comes first.
    for (uint32_t b = 0; b <= last && b < 160; ++b)
        if ((e.bitmap[b / 32] >> (b % 32)) & 1) {
            // The table form puts a blank before each number (" 3, 4,"), and the JSON form puts ",
            // " after each ("3, 4, "), which the JSON writers later cut back by two characters.
            s += table ? strf(" %u,", b) : strf("%u, ", b);
        }
    return s;
}
// True when some non-host entry names this host in hostPort. printHosts lists the bitmap only for
// such hosts, so a host that no downstream port points at gets an empty column.
bool namedAsHost(const PortProperties& P, const PortEntry& h) {
    for (const PortEntry& e : P.entries)
        if (e.hostPort == h.port && !isHost(e))
            return true;
    return false;
}

// Prints the legend, the header and one row per entry in P's order; sw is not read.
void printTable(const Switch& sw, const PortProperties& P) {
    cliPrintLine("Port:  Port number in decimal                Stn: Station number in decimal");
    cliPrintLine("Type:  Port type Down-Downstream, Host-Upstream, Fab-Fabric Mode, Mgmt-Management");
    cliPrintLine("MRR:   Max Read Request Size in Bytes        MPSS: Max Payload Size Supported in Bytes ");
    cliPrintLine("MPS:   Max Payload Size in Bytes             Width: Link Width by Negotiated/Maximum");
    cliPrintLine("Speed: Link Speed by Negotiated/Maximum      ClkMode: Clock Mode");
    cliPrintLine("PBus:  Primary Bus number in hex,            Stat: Link Status");
    cliPrintLine("%s", "");
    cliPrintLine("%-3s %-5s %-5s %-5s %-5s %-5s %-13s %-10s %-8s %-4s %-8s %-12s", "Stn", "Port", "Type",
                 "MRR", "MPS", "MPSS", "LinkSpeed", "LinkWidth", "ClkMode", "PBus", "Stat", "Active Lanes");
    cliPrintLine(
        "--- ----- ----- ----- ----- ----- ------------- ---------- -------- ---- -------- ------------");
    for (const PortEntry& e : P.entries) {
        // The station is port / 16, so port 37 prints station 2.
        cliPrint("%-3d %-5d ", e.port / 16, e.port);
        // A disabled port still gets its station and port cells, then dashes with "Disabled" in
        // the Stat column, and skips every field lookup.
        if (!e.enabled) {
            cliPrint("%-5s %-5s %-5s %-5s %-13s %-10s %-8s %-4s %-8s %-5s", "-", "-", "-", "-", "-", "-", "-",
                     "-", "Disabled", "-");
            cliPrintLine("%s", "");
            continue;
        }
        cliPrint("%-5s %-5s %-5s %-5s ", portTypeText(e.type), sizeText(e.mrrs), sizeText(e.mps),
                 sizeText(e.mpss));
        // A width of 0 is taken to mean the link is down: the negotiated speed is replaced by "-",
        // and Stat prints "Down" further on.
        cliPrint("%-5s/ ", e.width != 0 ? speedText(e.speed) : "-");
        cliPrint("%-5s  ", speedText(e.maxSpeed));
        cliPrint("%-4s/ ", widthText(e.width));
        cliPrint("%-4s ", widthText(e.maxWidth));
        cliPrint("%-8s ", clockText(e.clockMode));
        cliPrint("%02X   ", e.primaryBus);
        cliPrint("%-8s ", e.width != 0 ? "Up" : "Down");
        // laneList ends in a trailing comma; an empty string leaves the column blank.
        cliPrintLine("%s", laneList(e).c_str());
    }
    (void)sw;
}

void printHosts(const Switch& sw, const PortProperties& P) {
    // The SCSI bit of the switch handle type, together with the host count, decides whether host
    // groups can be shown.
    bool scsi = (sw.handleType & TESSEL_HANDLE_TYPE_MASK_SCSI) != 0;
    // With two or more hosts, the table is printed only for a SCSI handle; otherwise a single
    // explanatory line replaces it.
    if (!(P.hostCount < 2 || scsi)) {
        cliPrintLine("\n\nDownstream to Upstream configured groups can not be displayed in this mode. \n");
        return;
    }
    cliPrintLine("%s", "");
    cliPrintLine("Host Ports: ");
    cliPrintLine("BusPrim:  Primary Bus number in hex,            BusSec: Secondary Bus number in hex");
    cliPrintLine("BusSub:   Subordinate Bus number in hex,        Assigned DS Ports: In decimal");
    cliPrintLine("%s", "");
    cliPrintLine("%-5s %-8s %-8s %-8s  %-17s", "Port", "BusPrim", "BusSec", "BusSub", "Assigned DS Ports");
    cliPrintLine("----- -------------------------- -----------------------------------------");
    for (const PortEntry& e : P.entries) {
        if (!isHost(e))
            continue;
        cliPrint("%-5d ", e.port);
        cliPrint("%-2X       ", e.primaryBus);
        cliPrint("%-2X       ", e.secondaryBus);
        cliPrint("%-2X       ", e.subordinateBus);
        // The assigned ports are printed only when a downstream-side entry names this host, and
        // only up to P.lastPort.
        if (namedAsHost(P, e))
            cliPrint("%s", bitmapList(e, P.lastPort, true).c_str());
        cliPrintLine("%s", "");
    }
}

// Lists only the entries isDown accepts; disabled ones keep their port number and show dashes.
void printDownstream(const Switch& sw, const PortProperties& P) {
    bool scsi = (sw.handleType & TESSEL_HANDLE_TYPE_MASK_SCSI) != 0;
    cliPrintLine("%s", "");
    cliPrintLine("Downstream Ports: ");
    cliPrintLine("Port:  Port number in decimal,                   DSBuses: Downstream bus range");
    cliPrintLine(
        "PhysSlot: Chassis Physical slot in decimal,      HostPort : Associated Host Port in decimal");
    cliPrintLine("VID: Vendor ID,                                  DID : Device ID");
    cliPrintLine("SVD: Sub-vendor ID,                              SID : Sub-device ID");
    cliPrintLine("Attached Device Details: All values are in hex");
    cliPrintLine("%s", "");
    cliPrintLine("%-5s %-12s %-10s %-10s %-s", "", "", "", "",
                 "           Attached Device Details              ");
    cliPrintLine("%-5s %-12s %-10s %-10s %-s", "Port", " DSBuses", " PhysSlot", "HostPort",
                 "VID  DID  SVD  SID  ClassCode SubClassCode");
    cliPrintLine("----- ------------ ---------- ---------- ---------------------------------------------");
    for (const PortEntry& e : P.entries) {
        if (!isDown(e))
            continue;
        cliPrint("%-5d ", e.port);
        if (!e.enabled) {
            cliPrintLine("%-12s %-10s %-10s %-s ", "-", "-", "-", "-");
            continue;
        }
        // The downstream range prints as hex secondary and subordinate bus joined by "->", so
        // buses 3 to 5 print as "  3->5".
        cliPrint("%3X", e.dsSecondary);
        cliPrint("->");
        cliPrint("%-3X     ", e.dsSubordinate);
        cliPrint("%-10d ", e.slot);
        // The host-port cell: with the SCSI bit it is written whenever hosts exist, and 255 prints
        // "-". Without that bit, a number appears only with exactly one host, and every other case
        // prints "-". With the SCSI bit and no hosts, no cell is written.
        if (scsi) {
            if (P.hostCount != 0) {
                if (e.hostPort == 255)
                    cliPrint("%-10s ", "-");
                else
                    cliPrint("%-10d ", e.hostPort);
            }
        } else if (P.hostCount == 1 && e.hostPort != 255) {
            cliPrint("%-10d ", e.hostPort);
        } else {
            cliPrint("%-10s ", "-");
        }
        // Device IDs appear only when a device is attached; otherwise six dash cells keep the
        // columns aligned.
        if (e.attached) {
            cliPrint("%04X %04X %04X %04X ", e.vendor, e.device, e.subVendor, e.subDevice);
            cliPrint("%04X      %04X      ", e.classCode, e.subclass);
        } else {
            cliPrint("%-4s %-4s %-4s %-4s %-10s%-10s", "-", "-", "-", "-", "-", "-");
        }
        cliPrintLine("%s", "");
    }
}

// Returns a literal for known codes. For any other code it formats into the caller's buf and
// returns that pointer, so buf must outlive the use; code 9, for example, yields
// "Unknown/Unconfigured (0x9)".
const char* detailType(uint32_t t, char* buf, size_t size) {
    switch (t) {
    case 0:
    case 6:
        return "Downstream";
    case 1:
        return "Fabric";
    case 2:
        return "Management";
    case 3:
    case 5:
        return "Host/Upstream";
    default:
        snprintf(buf, size, "Unknown/Unconfigured (0x%x)", t);
        return buf;
    }
}

// Codes 0 to 5 go through sizeText, and larger codes print raw in hex, so 7 prints "Unknown
// (0x7)".
void sizeDetail(const char* label, uint32_t code) {
    if (code <= 5)
        cliPrintLine("%25s : %s", label, sizeText(code));
    else
        cliPrintLine("%25s : Unknown (0x%X) ", label, code);
}

// Prints one port as "label : value" lines, with the labels right-aligned to 25 columns.
void printDetail(const PortProperties& P, const PortEntry& e) {
    char buf[64];
    // As in the tables, a non-zero negotiated width means the link is up; the negotiated speed and
    // width lines appear only then.
    bool up = e.width != 0;
    cliPrintLine("%25s : %d", "Port Number", e.port);
    cliPrintLine("%25s : %d", "Station Number", e.port / 16);
    cliPrintLine("%25s : %s", "Port Type", detailType(e.type, buf, sizeof buf));
    sizeDetail("Max Read Request Size", e.mrrs);
    sizeDetail("Max Payload Size", e.mps);
    sizeDetail("Max Payload Size Support", e.mpss);
    cliPrintLine("%25s : %s", "Link Status", up ? "Up (Active)" : "Down");
    cliPrintLine("%25s : %s", "Max Link Speed", maxSpeedText(e.maxSpeed));
    if (up)
        cliPrintLine("%25s : %s", "Negotiated Link Speed", maxSpeedText(e.speed));
    cliPrintLine("%25s : %s", "Maximum Link Width", widthText(e.maxWidth));
    if (up)
        cliPrintLine("%25s : %s", "Negotiated Link Width", widthText(e.width));
    cliPrintLine("%25s : %s", "Clocking Mode", clockText(e.clockMode));
    // Host ports show their bus numbers and assigned downstream ports, then return. Every other
    // type, fabric and management included, falls through to the downstream section.
    if (isHost(e)) {
        cliPrintLine("%25s : ", "Upstream Configurations");
        cliPrintLine("%25s : 0x%02X", "Bus Number Primary", e.primaryBus);
        cliPrintLine("%25s : 0x%02X", "Bus Number Secondary", e.secondaryBus);
        cliPrintLine("%25s : 0x%02X", "Bus Number Subordinate", e.subordinateBus);
        cliPrintLine("%25s : %s", "Downstream Ports", bitmapList(e, P.lastPort, true).c_str());
        return;
    }
    cliPrintLine("%25s : ", "Downstream Configurations");
    cliPrintLine("%25s : 0x%02X", "Primary Bus Number", e.primaryBus);
    cliPrintLine("%25s : Secondary Bus 0x%02X to Subordinate Bus 0x%02X", "Bus Configuration", e.dsSecondary,
                 e.dsSubordinate);
    cliPrintLine("%25s : %d (Decimal)", "Chassis Phys SlotNum", e.slot);
    // The host port is shown only when the switch has exactly one host; 255 prints "-".
    if (P.hostCount == 1) {
        if (e.hostPort == 255)
            cliPrintLine("%25s : %s", "Host Port Number", "-");
        else
            cliPrintLine("%25s : %d", "Host Port Number", e.hostPort);
    }
    // Attached-device fields take priority. Without them, an up link prints a note instead, and a
    // down link prints nothing more.
    if (e.attached) {
        cliPrintLine("%25s : ", "Attached Device Details");
        cliPrintLine("%25s : 0x%04X", "Vendor ID", e.vendor);
        cliPrintLine("%25s : 0x%04X", "Device ID", e.device);
        cliPrintLine("%25s : 0x%04X", "SubVendor ID", e.subVendor);
        cliPrintLine("%25s : 0x%04X", "SubDevice ID", e.subDevice);
        cliPrintLine("%25s : 0x%04X", "Class Code", e.classCode);
        cliPrintLine("%25s : 0x%04X", "SubClass Code", e.subclass);
        cliPrintLine("%25s : 0x%04X", "Programming Interface", e.progIf);
    } else if (up) {
        cliPrintLine("%25s : %s", "Attached Device", "Not available in this mode");
    }
}

// Adds a string value, passing the key as both the name and the label, as every jsonAddKeyString
// call here does.
void addStr(JsonNode* n, const char* key, const std::string& v) {
    jsonAddKeyString(n, key, key, v.c_str());
}

// Builds one "port-information" object with two children: the configuration of every entry, and
// the connections split into upstream and downstream lists. Each child node is appended to its
// parent before it is released, inner nodes first.
void jsonAll(const Switch& sw, const PortProperties& P) {
    JsonNode info, all, conn, ups, downs;
    jsonInitObject("port-information", "port-information", &info);
    jsonInitObject("port-all-configuration", "port-all-configuration", &all);
    for (size_t i = 0; i < P.entries.size(); ++i) {
        const PortEntry& e = P.entries[i];
        // Keys carry the entry's position in P.entries, so the third entry is "port-index:2".
        std::string key = "port-index:" + std::to_string(i);
        JsonNode o;
        jsonInitObject(key.c_str(), key.c_str(), &o);
        addStr(&o, "station", std::to_string(e.port / 16));
        addStr(&o, "port", std::to_string(e.port));
        // Disabled ports keep their station and port number; every other field becomes "-", and
        // the link status becomes "Disabled".
        bool en = e.enabled != 0;
        addStr(&o, "port-type", en ? portTypeText(e.type) : "-");
        addStr(&o, "max-read-request-size", en ? sizeText(e.mrrs) : "-");
        addStr(&o, "max-payload-size", en ? sizeText(e.mps) : "-");
        addStr(&o, "max-payload-size-supported", en ? sizeText(e.mpss) : "-");
        addStr(&o, "negotiated-link-speed", en && e.width != 0 ? speedText(e.speed) : "-");
        addStr(&o, "max-link-speed", en ? speedText(e.maxSpeed) : "-");
        addStr(&o, "negotiated-link-width", en ? widthText(e.width) : "-");
        addStr(&o, "max-link-width", en ? widthText(e.maxWidth) : "-");
        addStr(&o, "clock-mode", en ? clockText(e.clockMode) : "-");
        addStr(&o, "primary-bus", en ? strf("%02X", e.primaryBus) : "-");
        addStr(&o, "link-status", !en ? "Disabled" : e.width != 0 ? "Up" : "Down");
        addStr(&o, "active-lanes", en ? laneList(e) : "-");
        jsonAppend(&all, &o);
        jsonRelease(&o);
    }
    jsonAppend(&info, &all);
    jsonRelease(&all);
    jsonInitObject("port-all-connection", "port-all-connection", &conn);
    jsonInitObject("ports-upstream", "ports-upstream", &ups);
    jsonInitObject("ports-downstream", "ports-downstream", &downs);
    // The upstream and downstream lists number their keys separately, so the first host and the
    // first downstream port are both "port-index:0".
    size_t hi = 0, di = 0;
    for (const PortEntry& e : P.entries) {
        if (isHost(e)) {
            std::string key = "port-index:" + std::to_string(hi++);
            JsonNode o;
            jsonInitObject(key.c_str(), key.c_str(), &o);
            addStr(&o, "port", std::to_string(e.port));
            addStr(&o, "primary-bus", strf("%x", e.primaryBus));
            addStr(&o, "secondary-bus", strf("%x", e.secondaryBus));
            addStr(&o, "subordinate-bus", strf("%x", e.subordinateBus));
            std::string list = bitmapList(e, P.lastPort, false);
            // Drops the trailing ", " of the JSON bitmap form, so "3, 4, " becomes "3, 4"; an
            // empty list becomes "-".
            if (list.size() >= 2)
                list.resize(list.size() - 2);
            addStr(&o, "assigned-ds-ports", list.empty() ? "-" : list);
            jsonAppend(&ups, &o);
            jsonRelease(&o);
        } else if (isDown(e)) {
            std::string key = "port-index:" + std::to_string(di++);
            JsonNode o;
            jsonInitObject(key.c_str(), key.c_str(), &o);
            // Host entries report their buses whether enabled or not, but downstream entries
            // report them only when enabled.
            bool known = e.enabled != 0;
            addStr(&o, "port", std::to_string(e.port));
            addStr(&o, "global-ds-secondary-bus", known ? strf("%X", e.dsSecondary) : "-");
            addStr(&o, "global-ds-subordinate-bus", known ? strf("%X", e.dsSubordinate) : "-");
            addStr(&o, "chassis-phy-slot", known ? std::to_string(e.slot) : "-");
            addStr(&o, "host-port",
                   known && P.hostCount == 1 && e.hostPort != 255 ? std::to_string(e.hostPort) : "-");
            // Device fields need both an enabled port and an attached device.
            bool a = known && e.attached;
            addStr(&o, "attached-device-vid", a ? strf("%X", e.vendor) : "-");
            addStr(&o, "attached-device-did", a ? strf("%X", e.device) : "-");
            addStr(&o, "attached-device-svd", a ? strf("%X", e.subVendor) : "-");
            addStr(&o, "attached-device-sid", a ? strf("%X", e.subDevice) : "-");
            addStr(&o, "class-code", a ? strf("%X", e.classCode) : "-");
            addStr(&o, "sub-class-code", a ? strf("%X", e.subclass) : "-");
            jsonAppend(&downs, &o);
            jsonRelease(&o);
        }
    }
    jsonAppend(&conn, &ups);
    jsonAppend(&conn, &downs);
    jsonRelease(&ups);
    jsonRelease(&downs);
    jsonAppend(&info, &conn);
    jsonRelease(&conn);
    // The result is attached only when jsonCollections returns a node, but info is released in
    // either case.
    if (JsonNode* c = jsonCollections())
        jsonAppend(c, &info);
    jsonRelease(&info);
    (void)sw;
}

// String twin of sizeDetail: codes 0 to 5 go through sizeText, and larger codes become "Unknown
// (0x..)".
std::string sizeJson(uint32_t code) {
    return code <= 5 ? std::string(sizeText(code)) : strf("Unknown (0x%X)", code);
}

// JSON form of printDetail, with the same fields and conditions. The upstream or downstream
// object, chosen by port type, is nested inside "port-configurations".
void jsonDetail(const PortProperties& P, const PortEntry& e) {
    char buf[64];
    bool up = e.width != 0;
    JsonNode o;
    jsonInitObject("port-configurations", "port-configurations", &o);
    addStr(&o, "port number", std::to_string(e.port));
    addStr(&o, "station number", std::to_string(e.port / 16));
    // Host ports are spelled "Host/UpStream" here instead of using detailType's text.
    addStr(&o, "port type", isHost(e) ? "Host/UpStream" : detailType(e.type, buf, sizeof buf));
    addStr(&o, "max read request size", sizeJson(e.mrrs));
    addStr(&o, "max payload size", sizeJson(e.mps));
    addStr(&o, "max payload size support", sizeJson(e.mpss));
    addStr(&o, "link status", up ? "Up (Active)" : "Down");
    addStr(&o, "max link speed", maxSpeedJson(e.maxSpeed));
    addStr(&o, "negotiated link speed", up ? maxSpeedJson(e.speed) : "-");
    addStr(&o, "maximum link width", widthText(e.maxWidth));
    addStr(&o, "negotiated link width", up ? widthText(e.width) : "-");
    addStr(&o, "clocking mode", clockText(e.clockMode));
    JsonNode c;
    if (isHost(e)) {
        jsonInitObject("upstream-configurations", "upstream-configurations", &c);
        addStr(&c, "bus number primary", strf("0x%02X", e.primaryBus));
        addStr(&c, "bus number secondary", strf("0x%02X", e.secondaryBus));
        addStr(&c, "bus number subordinate", strf("0x%02X", e.subordinateBus));
        std::string list = bitmapList(e, P.lastPort, false);
        if (list.size() >= 2)
            list.resize(list.size() - 2);
        addStr(&c, "downstream ports", list.empty() ? "-" : list);
    } else {
        // As in printDetail, every non-host type, fabric and management included, gets the
        // downstream object.
        jsonInitObject("Downstream-configurations", "Downstream-configurations", &c);
        addStr(&c, "primary bus number", strf("0x%02X", e.primaryBus));
        addStr(&c, "secondary bus", strf("0x%02X", e.dsSecondary));
        addStr(&c, "subordinate bus", strf("0x%02X", e.dsSubordinate));
        addStr(&c, "chassis phys slotnum", std::to_string(e.slot));
        addStr(&c, "host port number",
               P.hostCount == 1 && e.hostPort != 255 ? std::to_string(e.hostPort) : "-");
        // The attached-device object is nested inside the downstream object and includes the
        // programming interface, which the all-ports JSON leaves out.
        if (e.attached) {
            JsonNode a;
            jsonInitObject("Attached Device Details", "Attached Device Details", &a);
            addStr(&a, "vendor id", strf("0x%04X", e.vendor));
            addStr(&a, "device id", strf("0x%04X", e.device));
            addStr(&a, "subvendor id", strf("0x%04X", e.subVendor));
            addStr(&a, "subdevice id", strf("0x%04X", e.subDevice));
            addStr(&a, "class code", strf("0x%04X", e.classCode));
            addStr(&a, "subclass code", strf("0x%04X", e.subclass));
            addStr(&a, "programming interface", strf("0x%04X", e.progIf));
            jsonAppend(&c, &a);
            jsonRelease(&a);
        }
    }
    jsonAppend(&o, &c);
    jsonRelease(&c);
    if (JsonNode* col = jsonCollections())
        jsonAppend(col, &o);
    jsonRelease(&o);
}

// A line without the blanks that pad its last column.
std::string trimmed(std::string s) {
    // Strips only trailing blanks, so a row whose Degraded cell is empty loses the padding of its
    // Link column; leading and inner spacing is kept.
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// The links of every port, the ones that trained below their capability marked.
void printLinks(const PortProperties& P) {
    // The header goes through the same format and trimming as the rows, so both keep the same
    // column widths.
    cliPrintLine("%s",
                 trimmed(strf("%-5s %-3s %-5s %-36s %s", "Port", "Stn", "Type", "Link", "Degraded")).c_str());
    cliPrintLine("----- --- ----- ------------------------------------ --------");
    for (const PortEntry& e : P.entries) {
        // A disabled port shows "-" as its type but still gets its link text and degraded mark
        // from linkText and isDegraded.
        const char* type = e.enabled ? portTypeText(e.type) : "-";
        std::string line = strf("%-5u %-3u %-5s %-36s %s", e.port, e.port / 16, type, linkText(e).c_str(),
                                isDegraded(e) ? "*" : "");
        cliPrintLine("%s", trimmed(line).c_str());
    }
}

// Builds "port-links", which holds a "ports" array with one object per entry: the number, station
// and type, plus the nested linkJson object.
void jsonLinks(const PortProperties& P) {
    JsonNode root, ports;
    jsonInitObject("port-links", "port-links", &root);
    jsonInitArray("ports", "ports", &ports);
    for (const PortEntry& e : P.entries) {
        JsonNode o;
        jsonInitObject("port", "", &o);
        jsonAddInteger(&o, "port", "port", int32_t(e.port));
        jsonAddInteger(&o, "station", "station", int32_t(e.port / 16));
        jsonAddKeyString(&o, "type", "type", e.enabled ? portTypeText(e.type) : "-");
        JsonNode link = linkJson("link", e);
        jsonAppend(&o, &link);
        jsonAppend(&ports, &o);
    }
    jsonAppend(&root, &ports);
    if (JsonNode* c = jsonCollections())
        jsonAppend(c, &root);
}

} // namespace

// The status comes from linkState. A Degraded link counts as up, so its negotiated generation and
// width are written as numbers; every other state writes null for both.
JsonNode linkJson(const char* key, const PortEntry& e) {
    JsonNode o;
    jsonInitObject(key, key, &o);
    const LinkState state = linkState(e);
    const bool up = state == LinkState::Up || state == LinkState::Degraded;
    jsonAddKeyString(&o, "status", "status", linkStateWord(state));
    if (up) {
        jsonAddInteger(&o, "negotiated-gen", "negotiated-gen", int32_t(e.speed));
        jsonAddInteger(&o, "negotiated-width", "negotiated-width", int32_t(e.width));
    } else {
        jsonAddNull(&o, "negotiated-gen", "negotiated-gen");
        jsonAddNull(&o, "negotiated-width", "negotiated-width");
    }
    // The maximum generation and width are always written as raw codes, whatever the link state.
    jsonAddInteger(&o, "max-gen", "max-gen", int32_t(e.maxSpeed));
    jsonAddInteger(&o, "max-width", "max-width", int32_t(e.maxWidth));
    jsonAddBoolean(&o, "degraded", "degraded", state == LinkState::Degraded);
    jsonAddKeyString(&o, "text", "text", linkText(e).c_str());
    return o;
}

// Any non-zero result from getPortProperties prints failure and returns false; callers then return
// 1.
bool loadProperties(Switch& sw, PortProperties* props, const char* failure) {
    if (getPortProperties(sw, -1, props) != 0) {
        cliError("%s", failure);
        return false;
    }
    return true;
}

// Option table for the port command; the all-null row ends it.
const CommandOption kPortOptions[] = {
    {"-p", OPT_DEC32, "the properties of this port (decimal port number)"},
    {"-links", OPT_FLAG, "every port's link, links trained below their capability marked"},
    {nullptr, 0, nullptr},
};

// Parses the options and stops in check-only mode, then selects the switch and takes one of three
// views: -links, all ports (no -p) or one port (-p). Each view loads the properties itself and
// picks JSON or text through jsonIsActive.
int portExecute(ArgWord argWord, char** words) {
    OptionValues v(kPortOptions);
    int rc = v.parse(argWord, words);
    // A bare "port" with no options is valid and shows all ports; every other parse failure stops
    // here.
    if (rc != CLI_OK && rc != CLI_OPT_BARE_COMMAND) {
        cliError("Use 'help port' to display the detailed help menu.");
        return 1;
    }
    const bool seenP = v.seen("-p"), seenLinks = v.seen("-links");
    // p is read whether or not -p was given, but it is used only in the -p branch.
    const uint32_t p = v.u32("-p");
    // In check-only mode the options are validated, but no switch is touched.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    Switch sw;
    if (!selectedSwitch(&sw)) {
        cliError("Select valid device. Device is not selected.");
        return 1;
    }
    PortProperties P;
    const char* failure = "Unable to get the port properties for the given switch.";
    // -links is tested first, so "-links -p 5" is rejected as a conflict instead of showing port
    // 5.
    if (seenLinks) {
        if (seenP) {
            cliError("Invalid command specified. Only one of '-links' or '-p' allowed.");
            cliError("Use 'help port' to display the detailed help menu.");
            return 1;
        }
        if (!loadProperties(sw, &P, failure))
            return 1;
        if (jsonIsActive())
            jsonLinks(P);
        else
            printLinks(P);
        return 0;
    }
    if (!seenP) {
        if (!loadProperties(sw, &P, failure))
            return 1;
        if (jsonIsActive()) {
            jsonAll(sw, P);
            return 0;
        }
        printTable(sw, P);
        printHosts(sw, P);
        printDownstream(sw, P);
        return 0;
    }
    if (!loadProperties(sw, &P, failure))
        return 1;
    // A port with no entry in P is reported by its number, and the command returns 1.
    const PortEntry* e = findEntry(P, p);
    if (e == nullptr) {
        cliError("Invalid port value specified. Port '%d' is not configured or not available.", p);
        return 1;
    }
    if (jsonIsActive())
        jsonDetail(P, *e);
    else
        printDetail(P, *e);
    return 0;
}

// Prints the usage text and always returns 0.
int portHelp() {
    cliPrintLine("Port properties:");
    cliPrintLine("This command will display the PCIe port properties of the switch");
    cliPrintLine("%4s %s", " ", "port [-p <port number>]");
    cliPrintLine("%8s %s", " ", "To display the properties of all ports");
    cliPrintLine("%12s %s", " ", "port");
    cliPrintLine("%8s %s", " ", "To display the properties of one port");
    cliPrintLine("%12s %s", " ", "port -p <port number>");
    cliPrintLine("%12s %s", " ", "-p : Port number in decimal value.");
    cliPrintLine("%8s %s", " ",
                 "To display every port's link, the links trained below their capability marked");
    cliPrintLine("%12s %s", " ", "port -links");
    return 0;
}

} // namespace port
