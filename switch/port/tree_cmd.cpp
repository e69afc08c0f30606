// `scan -tree`: the PCIe topology of the selected switch as a tree, in the
// manner of `lspci -t`: the host, the switch below its upstream port, the
// switch's other ports and the device found below each downstream port. Each
// port's link state is written on its edge; a link that trained below the
// port's capability says so ("Gen3 x8 (downgraded from Gen4 x16)").
#include <string>
#include <vector>

#include "cli/json.h"
#include "cli/output.h"
#include "switch/port/port_commands.h"

namespace port {

namespace {

// Uses the same type codes as the port command's host test: 3 and 5.
bool isHostEntry(const PortEntry& e) {
    return e.type == 3 || e.type == 5;
}

// Formats a PCI address in hex, so segment 0, bus 3, device 0, function 0 gives "0000:03:00.0".
std::string address(uint32_t segment, uint32_t bus, uint32_t device, uint32_t function) {
    return strf("%04x:%02x:%02x.%x", segment, bus, device, function);
}

// The device found below a downstream port: "0000:03:00.0 144D:A808 class 0108".
std::string endpointText(const Switch& sw, const PortEntry& e) {
    // The device is addressed at the port's secondary bus, device 0, function 0. The class shows
    // the low byte of classCode followed by subclass, so classCode 0x01 with subclass 0x08 prints
    // "0108".
    return strf("%s %04X:%04X class %02X%02X", address(sw.segment, e.dsSecondary, 0, 0).c_str(), e.vendor,
                e.device, e.classCode & 0xFF, e.subclass);
}

// "port 16" for a downstream port, "port 116 (Mgmt)" for the others.
std::string portLabel(const PortEntry& e) {
    // Disabled ports and the downstream types 0 and 6 get the bare label; any other enabled type
    // adds its type text.
    if (!e.enabled || e.type == 0 || e.type == 6)
        return strf("port %u", e.port);
    return strf("port %u (%s)", e.port, portTypeText(e.type));
}

// JSON twin of endpointText, using the same address and class rule.
JsonNode endpointJson(const Switch& sw, const PortEntry& e) {
    JsonNode d;
    jsonInitObject("device", "device", &d);
    jsonAddKeyString(&d, "address", "address", address(sw.segment, e.dsSecondary, 0, 0).c_str());
    jsonAddKeyString(&d, "vendor-id", "vendor-id", strf("%04X", e.vendor).c_str());
    jsonAddKeyString(&d, "device-id", "device-id", strf("%04X", e.device).c_str());
    jsonAddKeyString(&d, "class", "class", strf("%02X%02X", e.classCode & 0xFF, e.subclass).c_str());
    return d;
}

} // namespace

// Loads the properties, finds the upstream port, then writes either the JSON tree or the text tree
// and returns 0; only a failed load returns 1.
int scanTree(Switch& sw) {
    PortProperties P;
    if (!loadProperties(sw, &P, "Unable to get the port properties for the given switch."))
        return 1;
    // The upstream port is the first enabled host entry; any later host entries are listed among
    // the switch's ports.
    const PortEntry* upstream = nullptr;
    for (const PortEntry& e : P.entries)
        if (e.enabled && isHostEntry(e)) {
            upstream = &e;
            break;
        }
    const std::string self = address(sw.segment, sw.bus, sw.device, sw.function);
    const std::string switchText = strf("switch %s %04X", self.c_str(), sw.deviceId);

    if (jsonIsActive()) {
        JsonNode root, host, node, ports;
        jsonInitObject("scan-tree", "scan-tree", &root);
        jsonInitObject("host", "host", &host);
        // Without an upstream port, both the host's link and the switch's upstream-port are null.
        if (upstream != nullptr) {
            JsonNode link = linkJson("link", *upstream);
            jsonAppend(&host, &link);
        } else {
            jsonAddNull(&host, "link", "link");
        }
        jsonInitObject("switch", "switch", &node);
        jsonAddKeyString(&node, "address", "address", self.c_str());
        jsonAddKeyString(&node, "device-id", "device-id", strf("%04X", sw.deviceId).c_str());
        if (upstream != nullptr)
            jsonAddInteger(&node, "upstream-port", "upstream-port", int32_t(upstream->port));
        else
            jsonAddNull(&node, "upstream-port", "upstream-port");
        jsonInitArray("ports", "ports", &ports);
        for (const PortEntry& e : P.entries) {
            // The skip compares addresses, so only the chosen upstream entry is left out.
            if (&e == upstream)
                continue;
            JsonNode o;
            jsonInitObject("port", "", &o);
            jsonAddInteger(&o, "port", "port", int32_t(e.port));
            jsonAddKeyString(&o, "type", "type", e.enabled ? portTypeText(e.type) : "-");
            JsonNode link = linkJson("link", e);
            jsonAppend(&o, &link);
            // The device object is written only when the port is enabled, its width is non-zero
            // and a device is attached; otherwise "device" is null.
            if (e.enabled && e.width != 0 && e.attached) {
                JsonNode d = endpointJson(sw, e);
                jsonAppend(&o, &d);
            } else {
                jsonAddNull(&o, "device", "device");
            }
            jsonAppend(&ports, &o);
        }
        jsonAppend(&node, &ports);
        jsonAppend(&host, &node);
        jsonAppend(&root, &host);
        if (JsonNode* c = jsonCollections())
            jsonAppend(c, &root);
        return 0;
    }

    cliPrintLine("host");
    // The upstream link is printed on the edge from the host to the switch; without one, the
    // switch line has no link.
    if (upstream != nullptr)
        cliPrintLine(" \\-[%s]-port %u: %s", linkText(*upstream).c_str(), upstream->port, switchText.c_str());
    else
        cliPrintLine(" \\-%s", switchText.c_str());
    std::vector<const PortEntry*> children;
    for (const PortEntry& e : P.entries)
        if (&e != upstream)
            children.push_back(&e);
    for (size_t i = 0; i < children.size(); ++i) {
        const PortEntry& e = *children[i];
        // Every child but the last gets "+-", and the last gets "\-", in the manner of lspci -t.
        const char* branch = i + 1 < children.size() ? "+-" : "\\-";
        std::string line = strf("    %s%s-[%s]", branch, portLabel(e).c_str(), linkText(e).c_str());
        // Uses the same condition as the JSON device object, so both views show the same devices.
        if (e.enabled && e.width != 0 && e.attached)
            line += "-" + endpointText(sw, e);
        cliPrintLine("%s", line.c_str());
    }
    return 0;
}

} // namespace port
