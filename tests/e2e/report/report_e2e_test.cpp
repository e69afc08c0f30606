// The HTML report of a capture, as a browser sees it: a capture of the demo
// lab (one switch given a degraded link, error counts and a lane with a narrow
// eye) is opened in headless Chromium, whose serialised DOM must hold a row per
// device, the degraded port flagged, the counters that are not zero
// highlighted and an SVG eye per margined lane; its screenshot must not be
// blank. Hostile texts in a manifest reach the page only as text. `report
// FOLDER` refuses what is not a capture. When Chromium cannot run here the
// browser checks are skipped with the reason.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/support/lab.h"

namespace {

using veldtest::RunResult;

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool isFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Decodes a PNG (8-bit RGB or RGBA, not interlaced) with Python's zlib and
// prints the number of pixels that are not white and the number of colours.
const char* const kPngStats = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
pos, idat, w, h, ctype = 8, b"", 0, 0, 0
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
        assert depth == 8 and ctype in (2, 6) and interlace == 0
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
bpp = 3 if ctype == 2 else 4
raw = zlib.decompress(idat)
stride = w * bpp
prev = bytearray(stride)
ink, colours = 0, set()
for y in range(h):
    f = raw[y * (stride + 1)]
    line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    for x in range(0, stride, bpp):
        px = bytes(line[x:x + 3])
        colours.add(px)
        if px != b"\xff\xff\xff":
            ink += 1
    prev = line
print(ink, len(colours))
)PY";

class ReportE2E : public veldtest::LabTest {
  protected:
    void SetUp() override {
        RunResult r = initLab("demo");
        ASSERT_EQ(r.status, 0) << r.err;
        // The first switch: a link trained at Gen3 x8 of Gen4 x16 with errors, two
        // Gen4 x16 links, the second with a narrow eye on lane 2.
        nlohmann::json j = nlohmann::json::parse(veldtest::readFile(lab() + "/lab.json"));
        for (nlohmann::json& d : j["devices"])
            if (d["name"] == "orrin-96")
                d["ports"] = nlohmann::json::parse(R"J([
                    {"port": 0, "type": "upstream", "max-width": 16, "width": 16, "max-speed": 4, "speed": 4},
                    {"port": 16, "type": "downstream", "max-width": 16, "width": 8, "max-speed": 4, "speed": 3,
                     "errors": {"receiver": 5, "bad-tlp": 3}},
                    {"port": 32, "type": "downstream", "max-width": 16, "width": 16, "max-speed": 4, "speed": 4,
                     "eye": [{"lane": 2, "right": 3, "left": 2, "up": 5, "down": 4}]},
                    {"port": 48, "type": "downstream", "max-width": 16, "width": 16, "max-speed": 4, "speed": 4}
                ])J");
        veldtest::writeFile(lab() + "/lab.json", j.dump(2));
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // The capture, in an interactive session: steps of the demo lab's expanders
    // print errors (an expander without an SMP path), which a capture records and
    // goes on from.
    void capture(const std::string& folder) {
        RunResult r = veldrun({"-i", "1", "--interactive"}, "otc -o " + folder + " -margin\nquit\n");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(isFile(file(folder + "/report.html"))) << r.out;
    }
    // Chromium with the flags a container run needs; "" and *why set when it cannot run.
    std::string chromium(const std::vector<std::string>& args, std::string* why) {
        const char* const candidates[] = {"/usr/bin/chromium", "/usr/bin/chromium-browser"};
        std::string program;
        for (const char* c : candidates)
            if (isFile(c))
                program = c;
        if (program.empty()) {
            *why = "Chromium is not installed (Debian package 'chromium', scripts/install-deps)";
            return "";
        }
        std::vector<std::string> a{"120",
                                   program,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-dev-shm-usage",
                                   "--user-data-dir=" + file("chromium-profile")};
        a.insert(a.end(), args.begin(), args.end());
        veldtest::RunOptions o;
        o.env["HOME"] = dir_.path();
        RunResult r = veldtest::run("/usr/bin/timeout", a, o);
        if (r.status != 0) {
            *why = "Chromium did not run (status " + std::to_string(r.status) + "): " + r.err.substr(0, 400);
            return "";
        }
        return r.out;
    }
};

TEST_F(ReportE2E, TheCaptureReportOpensInChromium) {
    capture("cap");
    const std::string html = veldtest::readFile(file("cap/report.html"));
    // Self-contained: nothing to load, nothing to run.
    EXPECT_FALSE(contains(html, "<script")) << html.substr(0, 400);
    EXPECT_FALSE(contains(html, "http://") && !contains(html, "xmlns=\"http://www.w3.org/2000/svg\""));
    EXPECT_FALSE(contains(html, "https://"));
    EXPECT_FALSE(contains(html, "<link"));

    // The lanes margined, read from the capture's own lm tables: every row
    // under a "Margins of port" heading.
    size_t margined = 0;
    for (const char* folder : {"1-switch", "2-switch"}) {
        const std::string path = file(std::string("cap/") + folder + "/08_lane_margins.txt");
        if (!isFile(path))
            continue;
        bool inTable = false;
        for (const std::string& l : veldtest::lines(veldtest::readFile(path))) {
            if (l.rfind("Margins of port", 0) == 0)
                inTable = true;
            else if (inTable && std::regex_match(l, std::regex("[0-9]+ +[0-9.]+ .*")))
                ++margined;
            else if (inTable && l.empty())
                inTable = false;
        }
    }
    // Ports 32 and 48 of the first switch, and the second switch's Gen4 x16 downstream ports.
    EXPECT_EQ(margined, 64u);

    std::string why;
    const std::string dom = chromium({"--dump-dom", "file://" + file("cap/report.html")}, &why);
    if (dom.empty())
        GTEST_SKIP() << why;
    EXPECT_EQ(count(dom, "<tr class=\"device"), 7u) << dom.substr(0, 2000); // the demo lab's seven devices
    EXPECT_EQ(count(dom, "<tr class=\"device failed\">"), 1u);              // the Tolvan without SMP path
    EXPECT_TRUE(contains(dom, "<tr class=\"port degraded\"><td>16</td><td>1</td><td>Down</td>"
                              "<td>Gen3 x8 (downgraded from Gen4 x16)</td>"));
    EXPECT_EQ(count(dom, "<tr class=\"port degraded\">"), 1u);
    EXPECT_TRUE(
        contains(dom, "<tr><td>16</td><td class=\"nonzero\">5</td><td class=\"nonzero\">3</td><td>0</td>"));
    EXPECT_EQ(count(dom, "<svg class=\"eye\""), margined);
    EXPECT_TRUE(
        contains(dom, "<figure class=\"lane weakest\"><svg class=\"eye\" data-port=\"32\" data-lane=\"2\""));
    EXPECT_TRUE(contains(dom, "[Gen3 x8 (downgraded from Gen4 x16)]"));

    const std::string shot = file("report.png");
    chromium({"--screenshot=" + shot, "--window-size=1000,1400", "file://" + file("cap/report.html")}, &why);
    ASSERT_TRUE(isFile(shot)) << why;
    RunResult stats = veldtest::run("/usr/bin/python3", {"-c", kPngStats, shot});
    ASSERT_EQ(stats.status, 0) << stats.err;
    unsigned long ink = 0, colours = 0;
    ASSERT_EQ(std::sscanf(stats.out.c_str(), "%lu %lu", &ink, &colours), 2) << stats.out;
    EXPECT_GT(ink, 20000u) << stats.out; // text, tables and eyes, not a white page
    EXPECT_GT(colours, 16u) << stats.out;
}

TEST_F(ReportE2E, HostileTextsReachThePageAsText) {
    capture("cap");
    nlohmann::json m = nlohmann::json::parse(veldtest::readFile(file("cap/manifest.json")));
    m["devices"][0]["name"] = "<script>alert(\"x\")</script>";
    m["devices"][1]["name"] = "'\"><img src=x onerror=alert(1)>";
    m["devices"][2]["firmware-version"] = "</td></tr></table><script>alert(2)</script>";
    m["devices"][3]["steps"][0]["outcome"] = "<b onmouseover=alert(3)>x</b>";
    m["devices"][3]["steps"][0]["exit-status"] = 1;
    m["version"] = "&amp; <!-- -->";
    // A folder outside the capture is not read.
    m["devices"][4]["kind"] = "switch";
    m["devices"][4]["folder"] = "../../../etc";
    veldtest::writeFile(file("cap/manifest.json"), m.dump(1));
    RunResult r = veldrun({"report", "cap"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Report written to 'cap/report.html'.")) << r.out;

    const std::string html = veldtest::readFile(file("cap/report.html"));
    EXPECT_TRUE(contains(html, "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"));
    EXPECT_TRUE(contains(html, "&#39;&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"));
    EXPECT_TRUE(contains(html, "&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;&lt;script&gt;alert(2)&lt;/script&gt;"));
    EXPECT_TRUE(contains(html, "&lt;b onmouseover=alert(3)&gt;x&lt;/b&gt;"));
    EXPECT_TRUE(contains(html, "&amp;amp; &lt;!-- --&gt;"));
    EXPECT_FALSE(contains(html, "<script"));
    EXPECT_FALSE(contains(html, "<img"));
    EXPECT_FALSE(contains(html, "root:"));

    std::string why;
    const std::string dom = chromium({"--dump-dom", "file://" + file("cap/report.html")}, &why);
    if (dom.empty())
        GTEST_SKIP() << why;
    EXPECT_FALSE(contains(dom, "<script"));
    EXPECT_FALSE(contains(dom, "<img"));
    EXPECT_FALSE(contains(dom, "<b "));
    EXPECT_EQ(count(dom, "<tr class=\"device"), 7u); // the rows held: no cell was closed early
    EXPECT_TRUE(contains(dom, "&lt;script&gt;alert(\"x\")&lt;/script&gt;"));
}

TEST_F(ReportE2E, ReportRefusesWhatIsNotACapture) {
    ASSERT_EQ(mkdir(file("empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(file("bad").c_str(), 0755), 0);
    veldtest::writeFile(file("bad/manifest.json"), "{\"devices\": [");
    ASSERT_EQ(mkdir(file("list").c_str(), 0755), 0);
    veldtest::writeFile(file("list/manifest.json"), "[1, 2]");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"report"}, "ERROR: Invalid command syntax or unknown argument(s) specified."},
        {{"report", "empty"}, "ERROR: Unable to read the manifest 'empty/manifest.json'."},
        {{"report", "bad"}, "ERROR: The manifest 'bad/manifest.json' is not a capture manifest."},
        {{"report", "list"}, "ERROR: The manifest 'list/manifest.json' is not a capture manifest."},
    };
    for (const Case& c : cases) {
        RunResult r = veldrun(c.args);
        EXPECT_EQ(r.status, 1) << c.error;
        EXPECT_TRUE(contains(r.out + r.err, c.error + "\n")) << r.out << r.err;
    }
    EXPECT_FALSE(isFile(file("empty/report.html")));
    EXPECT_FALSE(isFile(file("bad/report.html")));

    // A step file that is a FIFO is not read (it would never end): the page says
    // nothing was captured.
    ASSERT_EQ(mkdir(file("fifo").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(file("fifo/1-switch").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(file("fifo/1-switch/01_port_properties.txt").c_str(), 0644), 0);
    veldtest::writeFile(file("fifo/manifest.json"),
                        R"({"devices": [{"index": 1, "kind": "switch", "folder": "1-switch", "name": "s",
                            "steps": [{"step": "01_port_properties", "words": ["port"], "exit-status": 0}]}]})");
    RunResult r = veldrun({"report", "fifo"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(veldtest::readFile(file("fifo/report.html")), "<p>No port table was captured.</p>"));
}

} // namespace
