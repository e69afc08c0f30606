// The HTML report of a capture. Everything on the page comes from files of
// the capture folder, which are outside input: every text is escaped, file
// names are rebuilt from checked parts of the manifest (a device folder
// "<n>-switch" or "<n>-expander", a step name of letters, digits and '_'),
// and the files read are bounded in size.
#include "shell/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>

#include "cli/outfile.h"
#include "cli/output.h"
#include "cli/version.h"

namespace {

// The report is written into the capture folder, next to the manifest it is built from. The
// success message of cliReportExecute prints this same name.
constexpr const char* kReportName = "report.html";
constexpr const char* kManifestName = "manifest.json";
// A step file or manifest larger than this is not read whole: its last part is.
constexpr std::streamoff kMaxInput = 16 * 1024 * 1024;

using nlohmann::json;

// ---- reading the capture ----

// The file's text (its last kMaxInput bytes); false when it cannot be read or
// is not a regular file (a FIFO or a device would never end).
bool readText(const std::string& path, std::string* out) {
    // stat runs before the open so that a FIFO or a device node is refused without ever being
    // read.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // The size comes from seeking to the end. Example: a 20 MiB file gives start = 4 MiB, so only
    // the last 16 MiB are read.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0)
        return false;
    const std::streamoff start = size > kMaxInput ? size - kMaxInput : 0;
    in.seekg(start);
    out->assign(static_cast<size_t>(size - start), '\0');
    in.read(out->data(), static_cast<std::streamsize>(out->size()));
    // Reaching end of file counts as success, so a file that shrinks while it is read still yields
    // what was read.
    return static_cast<bool>(in) || in.eof();
}

// getline drops the '\n' and the trailing '\r' of CRLF text is removed. A last line without a
// newline is kept, and an empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Splits at any run of whitespace, so repeated blanks used to align columns never produce empty
// tokens.
std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> t;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        t.push_back(w);
    return t;
}

// rfind with position 0 can only match at index 0, so this tests the prefix without scanning the
// rest of the string.
bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The rows of the last table whose heading line starts with `heading`: the
// lines after the heading and its rule, up to an empty line.
std::vector<std::string> lastTable(const std::vector<std::string>& lines, const char* heading,
                                   const char* mustContain = nullptr) {
    // `at` starts at lines.size(), which means no heading was found. The loop keeps overwriting
    // it, so the last matching heading wins.
    size_t at = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (startsWith(lines[i], heading) &&
            (mustContain == nullptr || lines[i].find(mustContain) != std::string::npos))
            at = i;
    std::vector<std::string> rows;
    if (at == lines.size())
        return rows;
    // at + 2 skips the heading and the rule line under it. A blank-only line, or the end of the
    // text, closes the table.
    for (size_t i = at + 2; i < lines.size(); ++i) {
        if (lines[i].find_first_not_of(' ') == std::string::npos)
            break;
        rows.push_back(lines[i]);
    }
    return rows;
}

// At most 9 digits keeps the value below 10^9, so strtoul cannot overflow 32 bits. Signs, blanks
// and the empty string are rejected, and "0042" gives 42.
bool decimal(const std::string& s, uint32_t* out) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10));
    return true;
}

// At most 8 hex digits fit in 32 bits. A "0x" prefix is rejected because 'x' is not in the allowed
// set.
bool hex(const std::string& s, uint32_t* out) {
    if (s.empty() || s.size() > 8 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    *out = static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 16));
    return true;
}

// "Gen3" gives 3. Any other text, including "Gen6" or "gen3", gives 0.
uint32_t genOf(const std::string& s) {
    return s.size() == 4 && startsWith(s, "Gen") && s[3] >= '1' && s[3] <= '5' ? uint32_t(s[3] - '0') : 0;
}

// "x16" gives 16. "x" or "16" give 0, which callers treat as no width.
uint32_t widthOf(const std::string& s) {
    uint32_t w = 0;
    return s.size() >= 2 && s[0] == 'x' && decimal(s.substr(1), &w) ? w : 0;
}

// `attached` is set only when the id and class columns of the row parsed. Otherwise only the
// secondary bus is known.
struct CapturedDownstream {
    uint32_t secondaryBus = 0;
    bool attached = false;
    std::string vendor, device, classCode;
};

// The downstream table of `port`: the bus and the device below each port.
std::map<uint32_t, CapturedDownstream> parseDownstream(const std::vector<std::string>& lines) {
    std::map<uint32_t, CapturedDownstream> out;
    // Only a table whose "Port " heading also contains "VID  DID" is taken. This tells it apart
    // from other tables headed "Port".
    for (const std::string& row : lastTable(lines, "Port ", "VID  DID")) {
        std::vector<std::string> t = tokens(row);
        uint32_t port = 0;
        if (t.size() < 2 || !decimal(t[0], &port))
            continue;
        CapturedDownstream d;
        // The second column looks like "<hex>-><...>". The hex text before the arrow becomes
        // secondaryBus, and a row without an arrow is skipped.
        const size_t arrow = t[1].find("->");
        if (arrow == std::string::npos || !hex(t[1].substr(0, arrow), &d.secondaryBus))
            continue;
        // Without a host port column (over SCSI with no host port) the ids start one earlier.
        const size_t vid = t.size() >= 10 ? 4 : 3;
        uint32_t v = 0, cls = 0, sub = 0;
        if (t.size() >= vid + 6 && hex(t[vid], &v) && hex(t[vid + 1], &v) && hex(t[vid + 4], &cls) &&
            hex(t[vid + 5], &sub)) {
            d.attached = true;
            d.vendor = t[vid];
            d.device = t[vid + 1];
            // Class and subclass are each cut to their low byte. Example: cls 0x06 and sub 0x04
            // give "0604".
            char code[16];
            std::snprintf(code, sizeof code, "%02X%02X", cls & 0xFF, sub & 0xFF);
            d.classCode = code;
        }
        // A row with a bus but no ids is still stored, with attached false. A repeated port number
        // replaces the earlier row.
        out[port] = d;
    }
    return out;
}

struct CapturedCounters {
    uint32_t port = 0;
    bool have = false;
    uint32_t values[6] = {};
};

std::vector<CapturedCounters> parseCounters(const std::vector<std::string>& lines) {
    std::vector<CapturedCounters> out;
    // Each row needs a decimal port and six hex counters. A row with a bad counter is kept with
    // have = false, so it shows as dashes instead of disappearing.
    for (const std::string& row : lastTable(lines, "Port#")) {
        std::vector<std::string> t = tokens(row);
        CapturedCounters c;
        if (t.size() < 7 || !decimal(t[0], &c.port))
            continue;
        c.have = true;
        for (size_t i = 0; i < 6; ++i)
            if (!hex(t[i + 1], &c.values[i]))
                c.have = false;
        out.push_back(c);
    }
    return out;
}

// `weakest` comes from a '*' in the eighth column of the lane row.
struct CapturedLane {
    uint32_t lane = 0;
    double value[4] = {}; // right, left (%UI), up, down (mV); negative: not measured
    bool weakest = false;
};

// The lane tables of `lm -units`, the last one of every port.
std::map<uint32_t, std::vector<CapturedLane>> parseMargins(const std::vector<std::string>& lines) {
    std::map<uint32_t, std::vector<CapturedLane>> out;
    for (size_t i = 0; i < lines.size(); ++i) {
        uint32_t port = 0;
        // sscanf returns 1 only when the port number after the fixed text parsed, so every other
        // line is passed over.
        if (std::sscanf(lines[i].c_str(), "Margins of port %u (", &port) != 1)
            continue;
        std::vector<CapturedLane> lanes;
        // Lane rows start three lines below the heading. The first row with fewer than 7 tokens or
        // a non-decimal lane ends that table.
        for (size_t k = i + 3; k < lines.size(); ++k) {
            std::vector<std::string> t = tokens(lines[k]);
            CapturedLane l;
            if (t.size() < 7 || !decimal(t[0], &l.lane))
                break;
            for (int d = 0; d < 4; ++d) {
                char* end = nullptr;
                const double v = std::strtod(t[1 + d].c_str(), &end);
                // A "-", trailing text after the number, or a non-finite value all become -1,
                // which means not measured.
                l.value[d] = t[1 + d] == "-" || end == nullptr || *end != 0 || !std::isfinite(v) ? -1 : v;
            }
            l.weakest = t.size() >= 8 && t[7] == "*";
            lanes.push_back(l);
        }
        // A later table for the same port replaces the earlier one, so the last capture of each
        // port is drawn.
        out[port] = lanes;
    }
    return out;
}

// ---- writing HTML ----

std::string esc(const std::string& s) {
    std::string o;
    o.reserve(s.size());
    // The bytes are read as unsigned char, so UTF-8 bytes of 0x80 and above are not negative and
    // pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '&':
            o += "&amp;";
            break;
        case '<':
            o += "&lt;";
            break;
        case '>':
            o += "&gt;";
            break;
        case '"':
            o += "&quot;";
            break;
        case '\'':
            o += "&#39;";
            break;
        default:
            // Control characters other than tab would make the page invalid.
            if (c < 0x20 && c != '\t')
                o += "&#xFFFD;";
            else
                o += static_cast<char>(c);
        }
    }
    return o;
}

// A number with `decimals` digits after the point.
std::string fmt(int decimals, double v) {
    // fmt(2, 1.234) gives "1.23".
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// A member of a manifest object as text ("" when absent or not text or number).
std::string text(const json& o, const char* key) {
    // Integers become decimal text and booleans "true" or "false". Floats, arrays, objects and
    // null give "", as does a non-object.
    if (!o.is_object())
        return "";
    auto it = o.find(key);
    if (it == o.end())
        return "";
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_integer())
        return std::to_string(it->get<long long>());
    if (it->is_boolean())
        return it->get<bool>() ? "true" : "false";
    return "";
}

// A device folder the capture makes: "<n>-switch" or "<n>-expander".
bool validFolder(const std::string& f) {
    // Example: "3-switch" has its dash at 1, digits "3" and kind "switch", so it is valid.
    // "-switch" fails, and a number part longer than 9 digits fails. Since the number is digits
    // and the kind is one of two fixed words, the folder can hold no '/' or "..".
    const size_t dash = f.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 9)
        return false;
    if (f.substr(0, dash).find_first_not_of("0123456789") != std::string::npos)
        return false;
    const std::string kind = f.substr(dash + 1);
    return kind == "switch" || kind == "expander";
}

// 1 to 63 letters, digits or '_'. With no '/' or '.', a name can only address a file inside its
// device folder.
bool validStepName(const std::string& s) {
    return !s.empty() && s.size() < 64 &&
           s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
               std::string::npos;
}

// The words of a step, joined by blanks.
std::string stepWords(const json& step) {
    // Non-string elements are skipped. Example: ["lm","-units"] gives "lm -units".
    std::string w;
    auto it = step.find("words");
    if (it == step.end() || !it->is_array())
        return w;
    for (const json& x : *it)
        if (x.is_string())
            w += (w.empty() ? "" : " ") + x.get<std::string>();
    return w;
}

// Its class names (degraded, down, disabled, nonzero, failed, weakest, flag, edge) are the ones
// the writers below emit. The page's Content-Security-Policy allows inline styles, which is why
// the CSS can be embedded.
const char* kStyle = R"(body{font-family:sans-serif;margin:1.5em;color:#222;background:#fff}
h1{font-size:1.5em}h2{font-size:1.25em;border-bottom:1px solid #bbb;margin-top:1.6em}h3{font-size:1.05em}
table{border-collapse:collapse;margin:.5em 0}th,td{border:1px solid #ccc;padding:.2em .6em;text-align:left}
th{background:#eee}tr.degraded td{background:#fde2b8}tr.down td{color:#777}tr.disabled td{color:#999}
td.nonzero{background:#f8c4c4;font-weight:bold}tr.failed td{background:#f8d7d7}
.flag{color:#b00;font-weight:bold}ul.tree,ul.tree ul{list-style:none;padding-left:1.4em}
ul.tree li{border-left:1px solid #999;padding-left:.6em;margin:.15em 0}.edge{color:#555;font-size:.9em}
.edge.degraded{color:#b35c00;font-weight:bold}.eyes{display:flex;flex-wrap:wrap;gap:1em}
figure{margin:0;border:1px solid #ddd;padding:.4em}figure.weakest{border-color:#b00}
figcaption{font-size:.85em}svg.eye{background:#fafafa}
)";

// The whole page is built as one string, which cliWriteCaptureReport saves in a single write.
struct Page {
    std::string html;
    void add(const std::string& s) { html += s; }
};

// Width 0 stands for a link that is not up, since cliParseCapturedPorts sets speed and width only
// for "Up". Example: Gen3 x4 with maxima 4 and 16 gives "Gen3 x4 (downgraded from Gen4 x16)".
std::string linkText(const CapturedPort& p) {
    if (!p.enabled)
        return "disabled";
    if (p.width == 0)
        return "down";
    std::string t = "Gen" + std::to_string(p.speed) + " x" + std::to_string(p.width);
    if (p.speed < p.maxSpeed || p.width < p.maxWidth)
        t += " (downgraded from Gen" + std::to_string(p.maxSpeed) + " x" + std::to_string(p.maxWidth) + ")";
    return t;
}

// The tests follow the same order as linkText, and each returned word is a CSS class in kStyle.
const char* stateClass(const CapturedPort& p) {
    if (!p.enabled)
        return "disabled";
    if (p.width == 0)
        return "down";
    if (p.speed < p.maxSpeed || p.width < p.maxWidth)
        return "degraded";
    return "up";
}

void addTree(Page& pg, const std::string& switchName, const std::vector<CapturedPort>& ports,
             const std::map<uint32_t, CapturedDownstream>& down) {
    // The first enabled "Host" port is drawn as the edge from the host to the switch. Every other
    // port is listed under the switch.
    const CapturedPort* up = nullptr;
    for (const CapturedPort& p : ports)
        if (p.enabled && p.type == "Host") {
            up = &p;
            break;
        }
    pg.add("<h3>Topology</h3>\n<ul class=\"tree\"><li>host<ul><li>");
    if (up != nullptr)
        pg.add("<span class=\"edge " + std::string(stateClass(*up)) + "\">[" + esc(linkText(*up)) +
               "]</span> port " + std::to_string(up->port) + ": ");
    pg.add("switch " + esc(switchName) + "<ul>\n");
    for (const CapturedPort& p : ports) {
        // The upstream port is skipped by address, not by number, because `up` points into
        // `ports`.
        if (&p == up)
            continue;
        pg.add("<li class=\"tree-port\">port " + std::to_string(p.port) +
               (p.type != "Down" && p.enabled ? " (" + esc(p.type) + ")" : "") + " <span class=\"edge " +
               stateClass(p) + "\">[" + esc(linkText(p)) + "]</span>");
        auto d = down.find(p.port);
        // A device is named only when the link is up and its downstream row has parsed ids.
        if (p.enabled && p.width != 0 && d != down.end() && d->second.attached) {
            char bus[8];
            std::snprintf(bus, sizeof bus, "%02x", d->second.secondaryBus & 0xFF);
            pg.add(" &rarr; bus " + std::string(bus) + ": " + esc(d->second.vendor) + ":" +
                   esc(d->second.device) + " class " + esc(d->second.classCode));
        }
        pg.add("</li>\n");
    }
    pg.add("</ul></li></ul></li></ul>\n");
}

void addPorts(Page& pg, const std::vector<CapturedPort>& ports) {
    pg.add(
        "<h3>Ports</h3>\n<table class=\"ports\"><tr><th>Port</th><th>Station</th><th>Type</th><th>Link</th>"
        "<th>Degraded</th></tr>\n");
    for (const CapturedPort& p : ports) {
        const std::string cls = stateClass(p);
        // Station is port / 16. Example: port 35 is in station 2.
        pg.add("<tr class=\"port " + cls + "\"><td>" + std::to_string(p.port) + "</td><td>" +
               std::to_string(p.port / 16) + "</td><td>" + esc(p.type) + "</td><td>" + esc(linkText(p)) +
               "</td><td>" + (cls == "degraded" ? "<span class=\"flag\">degraded</span>" : "") +
               "</td></tr>\n");
    }
    pg.add("</table>\n");
}

void addCounters(Page& pg, const std::vector<CapturedCounters>& counters) {
    // The six names follow the column order stored in CapturedCounters::values.
    static const char* kNames[6] = {"PortRx", "BadTLP", "BadDLLP", "RecDiag", "LinkDown", "SerdesError"};
    pg.add("<h3>Error counters</h3>\n<table class=\"counters\"><tr><th>Port</th>");
    for (const char* n : kNames)
        pg.add(std::string("<th>") + n + "</th>");
    pg.add("</tr>\n");
    for (const CapturedCounters& c : counters) {
        pg.add("<tr><td>" + std::to_string(c.port) + "</td>");
        for (int i = 0; i < 6; ++i) {
            // An unparsed row shows dashes. Values were parsed from hex but are printed in
            // decimal, and any nonzero value is highlighted.
            if (!c.have)
                pg.add("<td>-</td>");
            else if (c.values[i] != 0)
                pg.add("<td class=\"nonzero\">" + std::to_string(c.values[i]) + "</td>");
            else
                pg.add("<td>0</td>");
        }
        pg.add("</tr>\n");
    }
    pg.add("</table>\n");
}

// One lane's eye: a diamond through the four margins; 2 px per %UI across
// (the whole width is one UI) and the port's largest voltage margin to the
// top and bottom edges.
std::string eyeSvg(uint32_t port, const CapturedLane& l, double mvScale) {
    // The centre is (100,60). A missing left margin mirrors the right one, and a missing down
    // margin mirrors the up one. Example: right 20 %UI gives x = 140, and up 25 mV with scale 50
    // gives y = 60 - 25 = 35.
    const double cx = 100, cy = 60, halfH = 50;
    const double r = std::max(0.0, l.value[0]), left = l.value[1] >= 0 ? l.value[1] : r;
    const double u = std::max(0.0, l.value[2]), d = l.value[3] >= 0 ? l.value[3] : u;
    // k maps the port's largest mV margin to halfH. Without the check, a scale of 0 would divide
    // by zero.
    const double k = mvScale > 0 ? halfH / mvScale : 0;
    std::string pts = fmt(1, cx + 2 * r) + "," + fmt(1, cy) + " " + fmt(1, cx) + "," + fmt(1, cy - u * k) +
                      " " + fmt(1, cx - 2 * left) + "," + fmt(1, cy) + " " + fmt(1, cx) + "," +
                      fmt(1, cy + d * k);
    const std::string stroke = l.weakest ? "#b00" : "#2a6";
    std::string s = "<figure class=\"lane" + std::string(l.weakest ? " weakest" : "") + "\">";
    s += "<svg class=\"eye\" data-port=\"" + std::to_string(port) + "\" data-lane=\"" +
         std::to_string(l.lane) +
         "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"120\" viewBox=\"0 0 200 120\">";
    s += "<title>port " + std::to_string(port) + " lane " + std::to_string(l.lane) + "</title>";
    s += "<line x1=\"0\" y1=\"60\" x2=\"200\" y2=\"60\" stroke=\"#bbb\"/>"
         "<line x1=\"100\" y1=\"0\" x2=\"100\" y2=\"120\" stroke=\"#bbb\"/>";
    s += "<polygon points=\"" + pts + "\" fill=\"" + stroke + "\" fill-opacity=\"0.35\" stroke=\"" + stroke +
         "\" stroke-width=\"2\"/></svg>";
    s += "<figcaption>Lane " + std::to_string(l.lane) +
         (l.weakest ? " <span class=\"flag\">weakest</span>" : "") + "<br>right " +
         (l.value[0] >= 0 ? fmt(2, l.value[0]) : "-") + " %UI, left " +
         (l.value[1] >= 0 ? fmt(2, l.value[1]) : "-") + " %UI<br>up " +
         (l.value[2] >= 0 ? fmt(2, l.value[2]) : "-") + " mV, down " +
         (l.value[3] >= 0 ? fmt(2, l.value[3]) : "-") + " mV</figcaption></figure>";
    return s;
}

void addMargins(Page& pg, const std::map<uint32_t, std::vector<CapturedLane>>& margins) {
    if (margins.empty())
        return;
    pg.add("<h3>Lane margins</h3>\n");
    for (const auto& [port, lanes] : margins) {
        // The scale starts at 1, so ports whose margins are all zero or unmeasured (-1) still get
        // a positive scale.
        double scale = 1;
        for (const CapturedLane& l : lanes)
            scale = std::max({scale, l.value[2], l.value[3]});
        pg.add("<p>Port " + std::to_string(port) + "</p><div class=\"eyes\">\n");
        for (const CapturedLane& l : lanes)
            pg.add(eyeSvg(port, l, scale) + "\n");
        pg.add("</div>\n");
    }
}

// The file of the step named `name` in a device folder, when its words match.
std::string stepFile(const std::string& base, const std::string& folder, const json& steps,
                     const char* words) {
    // Words must match exactly, for example "port". A later matching step overwrites an earlier
    // one, and a step whose name fails validStepName gives no path.
    std::string found;
    if (!steps.is_array())
        return found;
    for (const json& s : steps) {
        if (!s.is_object() || stepWords(s) != words)
            continue;
        const std::string name = text(s, "step");
        if (validStepName(name))
            found = base + "/" + folder + "/" + name + ".txt";
    }
    return found;
}

std::vector<std::string> stepLines(const std::string& path) {
    std::string t;
    // An empty path gives no lines, the same as a file that cannot be read, so callers draw
    // nothing for it.
    if (path.empty() || !readText(path, &t))
        return {};
    return splitLines(t);
}

std::string renderReport(const std::string& base, const json& m) {
    Page pg;
    // The policy blocks scripts and remote loads. Only inline styles and data: images are allowed.
    pg.add("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
           "'unsafe-inline'; "
           "img-src data:\"><title>Capture report</title><style>");
    pg.add(kStyle);
    pg.add("</style></head><body>\n<h1>Capture report</h1>\n<table class=\"run\">");
    const std::pair<const char*, const char*> run[] = {{"Tool", "tool"},
                                                       {"Version", "version"},
                                                       {"Started", "start-time"},
                                                       {"Ended", "end-time"},
                                                       {"Device lab", "lab"},
                                                       {"Complete", "complete"},
                                                       {"Interrupted", "interrupted"},
                                                       {"Exit status", "exit-status"}};
    // Every value is escaped, and an absent key gives an empty cell.
    for (const auto& [label, key] : run)
        pg.add(std::string("<tr><th>") + label + "</th><td>" + esc(text(m, key)) + "</td></tr>");
    pg.add("</table>\n");

    // `empty` stands in when "devices" or "steps" is missing or has the wrong type, so the loops
    // below simply see no elements.
    const json empty = json::array();
    auto devIt = m.find("devices");
    const json& devices = devIt != m.end() && devIt->is_array() ? *devIt : empty;
    pg.add(
        "<h2>Devices</h2>\n<table class=\"devices\"><tr><th>#</th><th>Kind</th><th>Name</th><th>Identity</th>"
        "<th>Family</th><th>Firmware</th><th>Reach</th><th>Failed steps</th></tr>\n");
    for (const json& d : devices) {
        if (!d.is_object())
            continue;
        std::string failed;
        auto st = d.find("steps");
        if (st != d.end() && st->is_array())
            for (const json& s : *st) {
                const std::string status = text(s, "exit-status");
                // Only exit statuses "0" and "3" count as not failed. A step with no status ("")
                // is listed as failed.
                if (status != "0" && status != "3")
                    failed += "<li>" + esc(text(s, "step")) + " (" + esc(stepWords(s)) +
                              "): " + esc(text(s, "outcome")) + "</li>";
            }
        if (!text(d, "error").empty())
            failed += "<li>" + esc(text(d, "error")) + "</li>";
        // The PCI address is shown when present, otherwise the WWID.
        const std::string identity =
            !text(d, "pci-address").empty() ? text(d, "pci-address") : text(d, "wwid");
        pg.add("<tr class=\"device" + std::string(failed.empty() ? "" : " failed") + "\"><td>" +
               esc(text(d, "index")) + "</td><td>" + esc(text(d, "kind")) + "</td><td>" +
               esc(text(d, "name")) + "</td><td>" + esc(identity) + "</td><td>" + esc(text(d, "family")) +
               "</td><td>" + esc(text(d, "firmware-version")) + "</td><td>" + esc(text(d, "reach")) +
               "</td><td>" + (failed.empty() ? "none" : "<ul>" + failed + "</ul>") + "</td></tr>\n");
    }
    pg.add("</table>\n");

    for (const json& d : devices) {
        // Detail sections are drawn only for switches, and only when the folder passes
        // validFolder, because the folder becomes part of every file path.
        if (!d.is_object() || text(d, "kind") != "switch")
            continue;
        const std::string folder = text(d, "folder");
        if (!validFolder(folder))
            continue;
        const json& steps = d.contains("steps") ? d["steps"] : empty;
        const std::string name =
            text(d, "name") + " (" +
            (!text(d, "pci-address").empty() ? text(d, "pci-address") : text(d, "wwid")) + ")";
        pg.add("<h2>Device " + esc(text(d, "index")) + ": " + esc(name) + "</h2>\n");
        // The port step's lines are joined back into text for cliParseCapturedPorts. The same
        // lines also feed parseDownstream.
        const std::vector<std::string> portLines = stepLines(stepFile(base, folder, steps, "port"));
        std::string joined;
        for (const std::string& l : portLines)
            joined += l + "\n";
        const std::vector<CapturedPort> ports = cliParseCapturedPorts(joined);
        if (ports.empty()) {
            pg.add("<p>No port table was captured.</p>\n");
        } else {
            addTree(pg, name, ports, parseDownstream(portLines));
            addPorts(pg, ports);
        }
        const std::vector<CapturedCounters> counters =
            parseCounters(stepLines(stepFile(base, folder, steps, "counters")));
        if (!counters.empty())
            addCounters(pg, counters);
        std::map<uint32_t, std::vector<CapturedLane>> margins;
        // The margin file name is fixed. It is read only when the manifest lists a step named
        // "08_lane_margins".
        const std::string marginFile = base + "/" + folder + "/08_lane_margins.txt";
        for (const json& s : steps)
            if (s.is_object() && text(s, "step") == "08_lane_margins") {
                margins = parseMargins(stepLines(marginFile));
                break;
            }
        addMargins(pg, margins);
    }
    pg.add("</body></html>\n");
    return pg.html;
}

} // namespace

// Only the last table headed "Stn " is used, with the port in column 2. A row containing
// "Disabled" is kept as a disabled port of type "-". Other rows need "/" at tokens 7 and 10:
// current/max speed in tokens 6 and 8, width in tokens 9 and 11, and the state in token 14.
std::vector<CapturedPort> cliParseCapturedPorts(const std::string& textIn) {
    std::vector<CapturedPort> out;
    for (const std::string& row : lastTable(splitLines(textIn), "Stn ")) {
        std::vector<std::string> t = tokens(row);
        CapturedPort p;
        if (t.size() < 3 || !decimal(t[1], &p.port))
            continue;
        if (std::find(t.begin(), t.end(), "Disabled") != t.end()) {
            p.type = "-";
            out.push_back(p);
            continue;
        }
        if (t.size() < 15 || t[7] != "/" || t[10] != "/")
            continue;
        p.enabled = true;
        p.type = t[2];
        p.maxSpeed = genOf(t[8]);
        p.maxWidth = widthOf(t[11]);
        // Only an "Up" state fills speed and width. A port in any other state keeps width 0, and
        // the writers show it as down.
        if (t[14] == "Up") {
            p.speed = genOf(t[6]);
            p.width = widthOf(t[9]);
        }
        out.push_back(p);
    }
    return out;
}

// Reads the manifest, parses it, renders the page and saves it. Each failure prints one error and
// returns false, and the report is written only after rendering succeeds.
bool cliWriteCaptureReport(const std::string& folder) {
    const std::string manifestPath = folder + "/" + kManifestName;
    std::string textIn;
    if (!readText(manifestPath, &textIn)) {
        cliError("Unable to read the manifest '%s'.", manifestPath.c_str());
        return false;
    }
    // Exceptions are turned off for parsing, so malformed JSON comes back as a discarded value
    // instead of throwing.
    const json m = json::parse(textIn, nullptr, false);
    if (m.is_discarded() || !m.is_object()) {
        cliError("The manifest '%s' is not a capture manifest.", manifestPath.c_str());
        return false;
    }
    std::string html;
    // Any std::exception from rendering is reported as a manifest that is not a capture manifest,
    // and no report file is written.
    try {
        html = renderReport(folder, m);
    } catch (const std::exception&) {
        cliError("The manifest '%s' is not a capture manifest.", manifestPath.c_str());
        return false;
    }
    const std::string target = folder + "/" + kReportName;
    if (cliSaveOutputFile(target.c_str(), html.data(), html.size()) != 0) {
        cliError("Unable to write the report '%s'.", target.c_str());
        return false;
    }
    return true;
}

// The table holds only its terminating row: report takes no options.
const CommandOption g_reportOptions[] = {{nullptr, 0, nullptr}};

int cliReportExecute(ArgWord argWord, char** words) {
    // Exactly two words are accepted: the command and a non-empty capture folder.
    if (argWordCount(argWord) != 2 || words[1] == nullptr || words[1][0] == '\0') {
        cliError("Invalid command syntax or unknown argument(s) specified.");
        cliError("Use 'help report' to display the detailed help menu.");
        return CLI_FAILED;
    }
    const std::string folder = words[1];
    if (!cliWriteCaptureReport(folder))
        return CLI_FAILED;
    cliPrintLine("Report written to '%s/%s'.", folder.c_str(), kReportName);
    return CLI_OK;
}

int cliReportHelp() {
    cliPrintLine("Capture report:");
    cliPrintLine("This command writes the HTML report of a capture made by otc");
    cliPrintLine("%4s %s", " ", "report <capture folder>");
    cliPrintLine("%8s %s", "", "Writes <capture folder>/report.html from its manifest.json and step files.");
    return 0;
}
