// The Linux platform layer against a real kernel: one QEMU guest boot
// (boot-guest.sh) runs veldrun and the guest checker on real SCSI generic
// nodes, sysfs BARs and 16550 UARTs; each test judges a part of the guest's
// console output and what the host's ends of the devices hold afterwards
// (the ivshmem file, the lab behind the serial port).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tessel/tessel.h"
#include "tests/support/run.h"

namespace {

using veldtest::RunResult;

// A failed discovery on the guest: the message, then the line naming what the host
// lacks, which begins with the PCI helper driver node (the guest has none).
void expectDiscoveryFailedOnTheGuest(const std::vector<std::string>& body) {
    ASSERT_EQ(body.size(), 2u) << ::testing::PrintToString(body);
    EXPECT_EQ(body[0], "ERROR: Discovery failed. Unable to discover any supported device(s).");
    EXPECT_EQ(body[1].rfind("ERROR: The PCI helper driver node /dev/plinth is missing", 0), 0u) << body[1];
}

const std::string kDiscoveryFailed = "ERROR: Discovery failed. Unable to discover any supported device(s).";
const std::string kListHeader =
    "  DeviceId/RevId         WWID               FwVersion        PCIAddr      Type    "
    "             Mode    ";
const std::string kSdbRow =
    "  1) KRV71096 B0         -                  01.02.03.04      -            Switch    "
    "           SDB     ";
const std::string kTolvanRow =
    "  1) TLV4024 B0          500605b0:000272bf  04.02.01.00      00:00:00:00  Expander    "
    "         SG      ";
constexpr uint32_t kScratch = 0x2A000100;
constexpr uint32_t kScratchValue = 0x5A17C0DE;

struct Section {
    std::vector<std::string> lines;
    int rc = -1;
};

// Fields "key=value" of a checker line (the first word is the label).
std::map<std::string, std::string> fields(const std::string& line) {
    std::map<std::string, std::string> m;
    size_t i = 0;
    while (i < line.size()) {
        size_t end = line.find(' ', i);
        std::string word = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
        // A quoted value may hold no blanks here (slot names never do).
        size_t eq = word.find('=');
        if (eq != std::string::npos)
            m[word.substr(0, eq)] = word.substr(eq + 1);
        else if (m.empty() && !m.count("@label"))
            m["@label"] = word;
        if (end == std::string::npos)
            break;
        i = end + 1;
    }
    return m;
}

bool startsWith(const std::string& s, const std::string& p) {
    return s.rfind(p, 0) == 0;
}

class RealKernel : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new veldtest::TempDir();
        boot_ = new RunResult(veldtest::run(veldtest::srcPath("tests/realkernel/boot-guest.sh"),
                                            {VELD_BUILD_DIR, dir_->path()}));
        sections_ = new std::map<std::string, Section>();
        Section* current = nullptr;
        std::string name;
        for (std::string line : veldtest::lines(veldtest::readFile(dir_->file("console.log")))) {
            while (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (startsWith(line, "=== BEGIN ") && line.size() > 14) {
                name = line.substr(10, line.size() - 14);
                current = &(*sections_)[name];
            } else if (startsWith(line, "=== END ") && current != nullptr) {
                size_t at = line.find(" rc=");
                current->rc = at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 4);
                current = nullptr;
            } else if (current != nullptr) {
                current->lines.push_back(line);
            }
        }
    }
    static void TearDownTestSuite() {
        delete sections_;
        delete boot_;
        delete dir_;
    }

    void SetUp() override {
        ASSERT_EQ(boot_->status, 0) << "the guest run failed:\n"
                                    << boot_->err << "\nconsole:\n"
                                    << veldtest::readFile(dir_->file("console.log"));
    }

    // A section the guest printed; fails the test when it is missing.
    static const Section& section(const std::string& name) {
        static const Section none;
        auto it = sections_->find(name);
        EXPECT_NE(it, sections_->end()) << "no section '" << name << "' on the console";
        return it == sections_->end() ? none : it->second;
    }
    // veldrun's output after its five banner lines.
    static std::vector<std::string> body(const Section& s) {
        if (s.lines.size() < 5)
            return {};
        EXPECT_TRUE(startsWith(s.lines[2], "veldrun v")) << s.lines[2];
        return std::vector<std::string>(s.lines.begin() + 5, s.lines.end());
    }
    // The SCSI generic nodes as the checker saw them, by name.
    static std::map<std::string, std::map<std::string, std::string>> sgNodes() {
        std::map<std::string, std::map<std::string, std::string>> nodes;
        for (const std::string& l : section("sg").lines)
            if (startsWith(l, "sg"))
                nodes[l.substr(0, l.find(' '))] = fields(l);
        return nodes;
    }
    static std::string enclosureNode() {
        for (auto& [name, f] : sgNodes())
            if (f["type"] == "13")
                return name;
        return "";
    }

    static veldtest::TempDir* dir_;
    static RunResult* boot_;
    static std::map<std::string, Section>* sections_;
};

veldtest::TempDir* RealKernel::dir_ = nullptr;
RunResult* RealKernel::boot_ = nullptr;
std::map<std::string, Section>* RealKernel::sections_ = nullptr;

// On a machine without supported devices discovery fails cleanly: the
// message, exit status 1, and no hang (each step ran under a timeout).
TEST_F(RealKernel, DiscoveryWithoutSupportedDevicesFailsCleanly) {
    for (const char* name : {"list", "help", "scan-run"}) {
        SCOPED_TRACE(name);
        const Section& s = section(name);
        EXPECT_EQ(s.rc, 1);
        expectDiscoveryFailedOnTheGuest(body(s));
    }
}

// Every node answers SG_GET_SCSI_ID; the adapter's slot is a PCI address
// only for pvscsi, and only that one is taken as one.
TEST_F(RealKernel, ScsiIdsAndAdapterSlotsOfThreeAdapters) {
    auto nodes = sgNodes();
    ASSERT_EQ(nodes.size(), 5u) << ::testing::PrintToString(section("sg").lines);
    std::multiset<std::string> types;
    std::map<std::string, std::string> slotByKind;
    for (auto& [name, f] : nodes) {
        SCOPED_TRACE(name);
        EXPECT_EQ(f["id-rc"], "0");
        EXPECT_EQ(f["slot-rc"], "0");
        types.insert(f["type"]);
        std::string slot = f["slot"];
        ASSERT_GE(slot.size(), 2u);
        slot = slot.substr(1, slot.size() - 2); // the quotes
        if (f["type"] == "13") {
            EXPECT_EQ(slot, "adapter0"); // scsi_debug's pseudo adapter
            EXPECT_EQ(f["parsed"], "unknown");
            slotByKind["scsi_debug"] = slot;
        } else if (startsWith(slot, "virtio")) {
            EXPECT_EQ(f["parsed"], "unknown");
            slotByKind["virtio"] = slot;
        } else {
            // pvscsi: the PCI function itself, parsed to the same address.
            EXPECT_EQ(slot.size(), 12u);
            EXPECT_EQ(f["parsed"], slot);
            slotByKind["pvscsi"] = slot;
        }
    }
    EXPECT_EQ(types, (std::multiset<std::string>{"0", "0", "5", "5", "13"}));
    EXPECT_EQ(slotByKind.size(), 3u) << ::testing::PrintToString(section("sg").lines);
}

// With the library's log on, the scan visits every node, leaves disks and
// CD drives alone without a single command, and qualifies nothing: the
// enclosure refuses the vendor buffer commands (ILLEGAL REQUEST, not
// retried).
TEST_F(RealKernel, ScanVisitsEveryNodeAndCommandsOnlyTheEnclosure) {
    std::string encl = enclosureNode();
    ASSERT_FALSE(encl.empty());
    std::vector<std::string> log = section("scan-log").lines;
    auto has = [&](const std::string& text) {
        for (const std::string& l : log)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    };
    auto nodes = sgNodes();
    ASSERT_EQ(nodes.size(), 5u);
    for (auto& [name, f] : nodes) {
        SCOPED_TRACE(name);
        std::vector<std::string> commands;
        for (const std::string& l : log)
            if (l.find(" " + name + " CDB ") != std::string::npos)
                commands.push_back(l);
        if (name == encl) {
            ASSERT_FALSE(commands.empty());
            for (const std::string& c : commands)
                EXPECT_TRUE(c.find(" CDB 3c 03 00: status 2, sense 18 bytes (key ") != std::string::npos &&
                            c.find("), host 0, driver 8, resid 0: ") != std::string::npos)
                    << c;
            EXPECT_TRUE(has(name + ": host adapter 'adapter0' is not a PCI address"));
            EXPECT_TRUE(has(name + " is not qualified"));
        } else {
            EXPECT_TRUE(commands.empty()) << commands[0];
            EXPECT_TRUE(has(name + ": peripheral type " + f["type"] + ", not an enclosure"));
            EXPECT_FALSE(has(name + " is not qualified"));
        }
    }
    EXPECT_TRUE(has("Number of valid device found : 0"));
}

// SG_IO outcomes judged by the transport's rules on real targets: the
// enclosure's first TEST UNIT READY meets the UNIT ATTENTION 29h of its
// power-on (retried), the second succeeds; pvscsi answers a READ BUFFER with
// SCSI status 0 but host status 7 and a residual (a failure); the other
// targets refuse it with CHECK CONDITION. No READ BUFFER succeeds.
TEST_F(RealKernel, SgIoVerdictsOnRealTargets) {
    auto nodes = sgNodes();
    std::string encl = enclosureNode();
    ASSERT_FALSE(encl.empty());
    std::map<std::string, std::map<std::string, std::string>> seen; // "sgN cmd" -> fields
    for (const std::string& l : section("sgio").lines) {
        auto f = fields(l);
        seen[l.substr(0, l.find(' ')) + " " + f["cmd"]] = f;
    }
    ASSERT_EQ(seen.size(), 4 * nodes.size()) << ::testing::PrintToString(section("sgio").lines);
    for (auto& [name, node] : nodes) {
        SCOPED_TRACE(name);
        bool pvscsi = node["parsed"] != "unknown";
        for (const char* cmd : {"tur1", "tur2", "rb1", "rb2"}) {
            SCOPED_TRACE(cmd);
            auto& f = seen[name + " " + cmd];
            EXPECT_EQ(f.count("io-rc"), 0u);
            std::string c = cmd;
            if (name == encl && c == "tur1") {
                EXPECT_EQ(f["status"], "2");
                EXPECT_EQ(f["key"], "6");
                EXPECT_EQ(f["asc"], "29");
                EXPECT_EQ(f["verdict"], "retry");
            } else if (c == "tur1" || c == "tur2") {
                EXPECT_EQ(f["status"], "0");
                EXPECT_EQ(f["verdict"], "success");
            } else if (pvscsi) {
                EXPECT_EQ(f["status"], "0");
                EXPECT_EQ(f["host"], "7");
                EXPECT_EQ(f["resid"], "256");
                EXPECT_EQ(f["verdict"], "fail");
            } else {
                EXPECT_EQ(f["status"], "2");
                EXPECT_EQ(f["host"], "0");
                EXPECT_EQ(f["verdict"], "fail");
            }
        }
    }
}

// The sysfs BAR path: a free memory BAR opens, has its size, maps and takes
// 32-bit reads and writes (edu's registers, ivshmem's host file); a BAR
// claimed by a driver and an I/O BAR are refused by the kernel; a bridge
// without BARs has no resource file.
TEST_F(RealKernel, SysfsBars) {
    std::map<std::string, std::map<std::string, std::string>> bars;
    for (const std::string& l : section("bars").lines) {
        auto f = fields(l);
        size_t b = l.find(" bar");
        bars[f["@label"] + l.substr(b, l.find(' ', b + 1) - b)] = f;
    }
    auto& edu = bars["edu bar0"];
    EXPECT_EQ(edu["driver"], "none");
    EXPECT_EQ(edu["open"], "0");
    EXPECT_EQ(edu["size"], "1048576");
    EXPECT_EQ(edu["map"], "0");
    EXPECT_EQ(edu["read0"], "010000ed"); // identification: version 1.0, "edu"
    EXPECT_EQ(edu["wrote"], "12345678");
    EXPECT_EQ(edu["read"], "edcba987"); // the liveness register inverts

    auto& shm = bars["ivshmem bar2"];
    EXPECT_EQ(shm["open"], "0");
    EXPECT_EQ(shm["size"], "1048576");
    EXPECT_EQ(shm["map"], "0");
    EXPECT_EQ(shm["read0"], "03020100"); // the file's first bytes 00 01 02 03
    EXPECT_EQ(shm["read"], "c0ffee11");
    // The write reached the host's file, little-endian at offset 0x10.
    std::string file = veldtest::readFile(dir_->file("ivshmem.bin"));
    ASSERT_EQ(file.size(), 1u << 20);
    EXPECT_EQ(file.substr(0x10, 4), std::string("\x11\xee\xff\xc0", 4));
    EXPECT_EQ(file.substr(0x14, 4), std::string("\x14\x15\x16\x17", 4));

    // Memory BARs claimed by their drivers: mapping refused with EINVAL.
    for (const auto& [key, driver] : std::map<std::string, std::string>{{"virtio-scsi bar4", "virtio-pci"},
                                                                        {"pvscsi bar0", "vmw_pvscsi"}}) {
        SCOPED_TRACE(key);
        auto& f = bars[key];
        EXPECT_EQ(f["kind"], "mem");
        EXPECT_EQ(f["driver"], driver);
        EXPECT_EQ(f["open"], "0");
        EXPECT_EQ(f["map"], "EINVAL");
    }
    // An I/O BAR has a resource file that cannot be mapped.
    auto& io = bars["virtio-scsi bar0"];
    EXPECT_EQ(io["kind"], "io");
    EXPECT_EQ(io["open"], "0");
    EXPECT_EQ(io["size"], "64");
    EXPECT_EQ(io["map"], "ENODEV");

    bool port = false;
    for (auto& [key, f] : bars)
        if (startsWith(key, "switch-port")) {
            port = true;
            EXPECT_EQ(f["open"], "ENOENT") << key;
        }
    EXPECT_TRUE(port) << ::testing::PrintToString(section("bars").lines);
}

// A real /dev/sgN enclosure: a kernel SCSI target LUN (tcm_loop fabric,
// target_core_user backstore) whose handler answers with the lab's Tolvan
// expander. The scan's first command meets the lab's UNIT ATTENTION and is
// retried with the sense as the kernel passed it up; the next one moves no
// data (the kernel's target then reports no residual, the zero-filled size
// is refused); the second scan qualifies the expander, and memory reads and
// writes through the real SG_IO path return what the lab itself returns.
TEST_F(RealKernel, KernelTargetEnclosureAnsweredByTheLab) {
    std::map<std::string, std::map<std::string, std::string>> nodes;
    for (const std::string& l : section("tcmu-sg").lines)
        if (startsWith(l, "sg"))
            nodes[l.substr(0, l.find(' '))] = fields(l);
    std::string tcmu;
    for (auto& [name, f] : nodes)
        if (f["slot"] == "'tcm_loop_adapter_0'")
            tcmu = name;
    ASSERT_EQ(nodes.size(), 6u) << ::testing::PrintToString(section("tcmu-sg").lines);
    ASSERT_FALSE(tcmu.empty());
    EXPECT_EQ(nodes[tcmu]["type"], "13");
    EXPECT_EQ(nodes[tcmu]["parsed"], "unknown");

    const Section& first = section("tcmu-fault-list");
    EXPECT_EQ(first.rc, 1);
    expectDiscoveryFailedOnTheGuest(body(first));
    std::vector<std::string> commands;
    bool notQualified = false, refused = false;
    for (const std::string& l : section("tcmu-fault-log").lines) {
        size_t at = l.find(" " + tcmu + " CDB ");
        if (at != std::string::npos)
            commands.push_back(l.substr(at + 1));
        notQualified |= l.find(tcmu + " is not qualified") != std::string::npos;
        refused |= l.find("Region 0 has an unusable size 0") != std::string::npos;
    }
    ASSERT_GE(commands.size(), 2u) << ::testing::PrintToString(section("tcmu-fault-log").lines);
    EXPECT_EQ(commands[0], tcmu + " CDB 3c 03 00: status 2, sense 18 bytes (key 6, asc 29, ascq 0), host 0, "
                                  "driver 8, resid 0: retry");
    EXPECT_EQ(commands[1].substr(0, commands[1].find(',')), tcmu + " CDB 3c 03 00: status 0");
    // The short transfer: refused either by its residual or by its size.
    EXPECT_TRUE(refused || commands[1].find("resid 4") != std::string::npos) << commands[1];
    EXPECT_TRUE(notQualified);

    const Section& list = section("tcmu-list");
    EXPECT_EQ(list.rc, 0);
    std::vector<std::string> b = body(list);
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b[0], kListHeader);
    EXPECT_EQ(b[1], kTolvanRow);

    std::map<std::string, std::string> m;
    for (const std::string& l : section("tcmu-expander").lines)
        for (auto& [k, v] : fields(l))
            m[k] = v;
    EXPECT_EQ(m["discover"], "0");
    EXPECT_EQ(m["count"], "1");
    EXPECT_EQ(m["handle-type"], "101002");
    EXPECT_EQ(m["sas-read"], "0");
    EXPECT_EQ(m["sas"], "500605b0000272bf");
    EXPECT_EQ(m["big-read"], "0");
    EXPECT_EQ(m["write"], "0");
    EXPECT_EQ(m["read"], "0");
    EXPECT_EQ(m["value"], "a5c3e1f0");
    // The same reads against the lab itself (the guest's lab as it started).
    veldtest::RunOptions o;
    o.env["TESSEL_LAB"] = dir_->file("scsi-lab");
    RunResult host = veldtest::run(veldtest::binPath("realkernel_guest_check"),
                                   {"expander", "0x50000000", "131072", "0x40001000"}, o);
    ASSERT_EQ(host.status, 0) << host.out << host.err;
    std::map<std::string, std::string> h;
    for (const std::string& l : veldtest::lines(host.out))
        for (auto& [k, v] : fields(l))
            h[k] = v;
    EXPECT_EQ(h["sas"], m["sas"]);
    EXPECT_EQ(h["bytes"], "131072");
    EXPECT_EQ(m["bytes"], "131072");
    EXPECT_EQ(h["fnv"], m["fnv"]);
}

// Helpers for the sections of the standard tools and veldrun's commands.
std::string joined(const Section& s) {
    std::string all;
    for (const std::string& l : s.lines)
        all += l + "\n";
    return all;
}
std::string lower(std::string s) {
    for (char& c : s)
        c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}
// The value of a "label : value" line of veldrun's output (trailing blanks cut).
std::string labelled(const std::vector<std::string>& lines, const std::string& label) {
    for (const std::string& l : lines) {
        size_t colon = l.find(" : ");
        if (colon == std::string::npos)
            continue;
        std::string key = l.substr(0, colon);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        if (key == label) {
            std::string v = l.substr(colon + 3);
            while (!v.empty() && v.back() == ' ')
                v.pop_back();
            return v;
        }
    }
    return "";
}
// The number after `key` in the first line holding it (-1 when none).
long numberAfter(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : strtol(text.c_str() + at + key.size(), nullptr, 10);
}
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The standard SCSI tools (sg3-utils) on the kernel-target enclosure: the
// lab answers INQUIRY with its vital product data pages, REQUEST SENSE in
// both formats, the supported, configuration and enclosure status pages and
// the enclosure control page as a real enclosure does, refuses what it does
// not support as the standard says, and the tools' decodes agree with
// veldrun's: the identifier of page 0x83 is the WWID of the list, the
// enclosure logical identifier is the one `sasaddr` reads from page FE01, and
// the temperature is the one `show` prints.
TEST_F(RealKernel, StandardToolsAgreeWithTheLabsEnclosure) {
    ASSERT_EQ(section("peer-node").lines.size(), 1u);
    EXPECT_EQ(section("peer-node").lines[0].rfind("/dev/sg", 0), 0u) << section("peer-node").lines[0];
    std::vector<std::string> list = body(section("tcmu-list"));
    ASSERT_GE(list.size(), 2u);
    // "  1) TLV4024 B0          500605b0:000272bf  ..." -> 500605b0000272bf
    std::string wwid = list[1].substr(list[1].find("500605b0"), 17);
    wwid.erase(8, 1);

    const Section& inq = section("peer-inq");
    EXPECT_EQ(inq.rc, 0) << joined(inq);
    EXPECT_NE(joined(inq).find("PDT=13"), std::string::npos) << joined(inq);
    EXPECT_NE(joined(inq).find("VELDLAB"), std::string::npos) << joined(inq);

    const Section& vpd0 = section("peer-vpd0");
    EXPECT_EQ(vpd0.rc, 0) << joined(vpd0);
    EXPECT_NE(joined(vpd0).find("Unit serial number"), std::string::npos) << joined(vpd0);
    EXPECT_NE(joined(vpd0).find("Device identification"), std::string::npos) << joined(vpd0);
    const Section& vpd80 = section("peer-vpd80");
    EXPECT_EQ(vpd80.rc, 0) << joined(vpd80);
    EXPECT_NE(lower(joined(vpd80)).find(wwid), std::string::npos) << joined(vpd80);
    const Section& vpd83 = section("peer-vpd83");
    EXPECT_EQ(vpd83.rc, 0) << joined(vpd83);
    EXPECT_NE(joined(vpd83).find("NAA"), std::string::npos) << joined(vpd83);
    EXPECT_NE(lower(joined(vpd83)).find("0x" + wwid), std::string::npos) << joined(vpd83);
    // Unsupported page and a reserved CDB bit: CHECK CONDITION, ILLEGAL REQUEST.
    const Section& noPage = section("peer-vpd-unsupported");
    EXPECT_NE(noPage.rc, 0) << joined(noPage);
    EXPECT_NE(lower(joined(noPage)).find("illegal request"), std::string::npos) << joined(noPage);
    EXPECT_NE(lower(joined(noPage)).find("invalid field in cdb"), std::string::npos) << joined(noPage);
    const Section& cmddt = section("peer-inq-cmddt");
    EXPECT_NE(lower(joined(cmddt)).find("illegal request"), std::string::npos) << joined(cmddt);
    EXPECT_NE(lower(joined(cmddt)).find("invalid field in cdb"), std::string::npos) << joined(cmddt);

    // sg_ses with no page: the supported diagnostic pages.
    const Section& ses = section("peer-ses");
    EXPECT_EQ(ses.rc, 0) << joined(ses);
    EXPECT_NE(joined(ses).find("[0x1]"), std::string::npos) << joined(ses);
    EXPECT_NE(joined(ses).find("[0x2]"), std::string::npos) << joined(ses);
    const Section& senddiag = section("peer-senddiag");
    EXPECT_EQ(senddiag.rc, 0) << joined(senddiag);
    EXPECT_NE(lower(joined(senddiag)).find("configuration (ses)"), std::string::npos) << joined(senddiag);
    EXPECT_EQ(section("peer-selftest").rc, 0) << joined(section("peer-selftest"));

    // Page 1: the logical identifier at bytes 4-11 of the enclosure
    // descriptor is the one veldrun reads from page FE01.
    const Section& ses1 = section("peer-ses1");
    EXPECT_EQ(ses1.rc, 0) << joined(ses1);
    std::string ses1Text = joined(ses1);
    size_t at = ses1Text.find("enclosure logical identifier (hex): ");
    ASSERT_NE(at, std::string::npos) << ses1Text;
    std::string logicalId = ses1Text.substr(at + 36, 16);
    EXPECT_NE(ses1Text.find("enclosure vendor: VELDLAB"), std::string::npos) << ses1Text;
    const Section& sasaddr = section("v-sasaddr");
    EXPECT_EQ(sasaddr.rc, 0) << joined(sasaddr);
    EXPECT_EQ(lower(labelled(sasaddr.lines, "Enclosure Logical ID")), logicalId) << joined(sasaddr);
    EXPECT_EQ(lower(labelled(sasaddr.lines, "SAS Address")), wwid) << joined(sasaddr);

    // Page 2: every element OK but the first temperature sensor, which is
    // "not available"; the temperature is the one `show` prints.
    const Section& ses2 = section("peer-ses2");
    EXPECT_EQ(ses2.rc, 0) << joined(ses2);
    std::string ses2Text = joined(ses2);
    EXPECT_EQ(occurrences(ses2Text, "status: OK"), 7u) << ses2Text;
    EXPECT_EQ(occurrences(ses2Text, "status: Not available"), 1u) << ses2Text;
    long celsius = numberAfter(ses2Text, "Temperature=");
    const Section& show = section("v-show-all");
    EXPECT_EQ(show.rc, 0) << joined(show);
    std::string temperature = labelled(show.lines, "Temperature *C/*F");
    const long f10 = celsius * 18 + 320; // tenths of a degree Fahrenheit
    EXPECT_EQ(temperature, std::to_string(celsius) + ".0 *C / " + std::to_string(f10 / 10) + "." +
                               std::to_string(f10 % 10) + " *F")
        << ses2Text;
    EXPECT_EQ(labelled(show.lines, "Expander State"), "OK");

    // REQUEST SENSE: no sense, in fixed (70h) and descriptor (72h) format.
    const Section& fixed = section("peer-requests");
    EXPECT_EQ(fixed.rc, 0) << joined(fixed);
    EXPECT_NE(joined(fixed).find(" 70 00 00 00 00 00 00 0a"), std::string::npos) << joined(fixed);
    const Section& desc = section("peer-requests-desc");
    EXPECT_EQ(desc.rc, 0) << joined(desc);
    EXPECT_NE(joined(desc).find(" 72 00 00 00 00 00 00 00"), std::string::npos) << joined(desc);

    // Enclosure control: the requests land in the element states the status
    // page reports, and in the lab's own state (one byte per element: the
    // first power supply's fail bit 0x02, the second fan's identify 0x01).
    EXPECT_EQ(section("peer-ses-set").rc, 0) << joined(section("peer-ses-set"));
    EXPECT_EQ(section("peer-ses-get").lines, (std::vector<std::string>{"1", "1", "0"}))
        << joined(section("peer-ses-get"));
    std::string after = joined(section("peer-ses2-after"));
    EXPECT_EQ(occurrences(after, "Ident=1"), 1u) << after;
    EXPECT_EQ(occurrences(after, "Fail=1"), 1u) << after;
    const Section& state = section("peer-ses-state");
    ASSERT_EQ(state.lines.size(), 1u) << joined(state);
    std::string bytes = state.lines[0];
    while (!bytes.empty() && bytes.front() == ' ')
        bytes.erase(0, 1);
    EXPECT_EQ(bytes, "02 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00");
}

// lspci decodes the lab switch's downstream port configuration spaces
// (dumped on the host through the helper driver): each says its slot is
// implemented and names the physical slot the port's registers report,
// the slots of the lab's "ports" profile.
TEST_F(RealKernel, LspciSeesTheLabsDownstreamPortSlots) {
    const Section& s = section("peer-lspci");
    EXPECT_EQ(s.rc, 0) << joined(s);
    std::string text = joined(s);
    EXPECT_NE(text.find("Downstream Port (Slot+)"), std::string::npos) << text;
    EXPECT_EQ(text.find("Downstream Port (Slot-)"), std::string::npos) << text;
    for (const char* slot : {"Slot #3,", "Slot #4,", "Slot #5,"})
        EXPECT_NE(text.find(slot), std::string::npos) << slot << "\n" << text;
}

// veldrun's everyday commands through the real SG path print what the same
// commands print against the guest's lab directly (its state as it
// started), and the uploaded region holds the lab's flash bytes.
TEST_F(RealKernel, EverydayCommandsThroughTheKernelTarget) {
    veldtest::TempDir host;
    ASSERT_EQ(veldtest::run("/bin/cp", {"-a", dir_->file("scsi-lab"), host.file("lab")}).status, 0);
    veldtest::RunOptions o;
    o.env["TESSEL_LAB"] = host.file("lab");
    o.cwd = host.path();
    // The lab holds every device of its profile; the guest reaches only the
    // expander behind the kernel target (its entry 1).
    std::string index;
    for (const std::string& l :
         veldtest::lines(veldtest::run(veldtest::binPath("veldrun"), {"--list"}, o).out))
        if (l.find("500605b0:000272bf") != std::string::npos)
            index = std::to_string(atoi(l.c_str()));
    ASSERT_FALSE(index.empty());
    struct Case {
        const char* section;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"v-show-all", {"-i", index, "show", "-all"}}, {"v-show-ftbl", {"-i", index, "show", "-ftbl"}},
        {"v-sasaddr", {"-i", index, "sasaddr"}},       {"v-cfg", {"-i", index, "cfg", "-n", "FE00"}},
        {"v-cli", {"-i", index, "cli", "version"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        const Section& g = section(c.section);
        EXPECT_EQ(g.rc, 0) << joined(g);
        RunResult r = veldtest::run(veldtest::binPath("veldrun"), c.args, o);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The host run says it uses a lab after the banner; the guest's does not.
        std::vector<std::string> expected;
        for (const std::string& l : veldtest::lines(r.out))
            if (l.find("Using the device lab") == std::string::npos && l.rfind("System Time", 0) != 0)
                expected.push_back(l);
        std::vector<std::string> seen;
        for (const std::string& l : g.lines)
            if (l.rfind("System Time", 0) != 0)
                seen.push_back(l);
        ASSERT_GT(seen.size(), 5u) << joined(g);
        // The guest's lines after the banner are the host's last lines.
        std::vector<std::string> guest(seen.begin() + 5, seen.end());
        ASSERT_GE(expected.size(), guest.size()) << r.out;
        EXPECT_EQ(guest, std::vector<std::string>(expected.end() - long(guest.size()), expected.end()));
    }
    // A peer's READ BUFFER of the same region and of the SAS address registers.
    const Section& rb = section("peer-read-buffer");
    EXPECT_EQ(rb.rc, 0) << joined(rb);
    ASSERT_FALSE(rb.lines.empty());
    EXPECT_EQ(rb.lines.back(), "identical") << joined(rb);
    const Section& mem = section("peer-read-memory");
    EXPECT_EQ(mem.rc, 0) << joined(mem);
    EXPECT_NE(joined(mem).find("b0 05 06 50 bf 72 02 00"), std::string::npos) << joined(mem);
    const Section& ul = section("v-ul");
    EXPECT_EQ(ul.rc, 0) << joined(ul);
    const Section& file = section("v-ul-file");
    ASSERT_EQ(file.lines.size(), 2u) << joined(file);
    EXPECT_EQ(file.lines[0], "identical");
    // The digest of the lab's region 3 (flash bytes 0x40000..0x4FFFF), computed here.
    std::string flash = veldtest::readFile(dir_->file("scsi-lab/tolvan-24/flash.bin"));
    ASSERT_GE(flash.size(), 0x50000u);
    veldtest::TempDir t;
    {
        FILE* f = fopen(t.file("r3.bin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(flash.data() + 0x40000, 1, 0x10000, f), 0x10000u);
        fclose(f);
    }
    RunResult ck = veldtest::run("/bin/sh", {"-c", "md5sum <" + t.file("r3.bin")});
    ASSERT_EQ(ck.status, 0);
    EXPECT_EQ(file.lines[1] + "\n", ck.out);
}

// A one-time UNIT ATTENTION on the kernel-target enclosure: the handler
// opens the lab again with only that fault recorded. veldrun's run meets it
// on its first command, takes the sense the kernel passed up and retries;
// the lab's node counters show exactly one answer other than GOOD.
TEST_F(RealKernel, VeldrunRetriesAUnitAttentionThroughTheKernel) {
    auto counters = [](const Section& s) {
        std::map<std::string, long> m;
        for (const std::string& l : s.lines) {
            m["commands"] = numberAfter(l, "sg2: ");
            size_t at = l.find("byte(s) out, ");
            m["not-good"] = at == std::string::npos ? -1 : strtol(l.c_str() + at + 13, nullptr, 10);
        }
        return m;
    };
    const Section& arm = section("ua-arm");
    EXPECT_EQ(arm.rc, 0) << joined(arm);
    auto before = counters(arm);
    auto after = counters(section("ua-counters"));
    ASSERT_GE(before["commands"], 0) << joined(arm);
    ASSERT_GE(before["not-good"], 0) << joined(arm);
    EXPECT_EQ(after["not-good"], before["not-good"] + 1) << joined(section("ua-counters"));
    EXPECT_GT(after["commands"], before["commands"] + 1);

    const Section& run = section("ua-sasaddr");
    EXPECT_EQ(run.rc, 0) << joined(run);
    EXPECT_EQ(labelled(run.lines, "SAS Address"), labelled(section("v-sasaddr").lines, "SAS Address"));
    std::vector<std::string> log = section("ua-log").lines;
    ASSERT_GE(log.size(), 2u) << joined(section("ua-log"));
    EXPECT_NE(
        log[0].find(": status 2, sense 18 bytes (key 6, asc 29, ascq 0), host 0, driver 8, resid 0: retry"),
        std::string::npos)
        << log[0];
    EXPECT_NE(
        log[1].find(": status 0, sense 0 bytes (key 0, asc 0, ascq 0), host 0, driver 0, resid 0: good"),
        std::string::npos)
        << log[1];
    bool reloaded = false;
    for (const std::string& l : section("tcmu-handler-log").lines)
        reloaded |= l == "reloaded";
    EXPECT_TRUE(reloaded);
}

// veldrun -sdb through the kernel's 8250 driver to `veldlab serve-sdb` on the
// host: the served switch is listed with the version of the lab's factory
// image in its flash, a flash read returns the
// lab's flash bytes, and a register written over the port is what the lab's
// PCIe path reads afterwards.
TEST_F(RealKernel, SerialDebugPortThroughThe8250Driver) {
    const Section& list = section("sdb-list");
    EXPECT_EQ(list.rc, 0);
    EXPECT_EQ(body(list), (std::vector<std::string>{kListHeader, kSdbRow, ""}));

    const Section& mem = section("sdb-mem");
    EXPECT_EQ(mem.rc, 0);
    std::map<std::string, std::string> m;
    for (const std::string& l : mem.lines)
        for (auto& [k, v] : fields(l))
            m[k] = v;
    EXPECT_EQ(m["discover"], "0");
    EXPECT_EQ(m["count"], "1");
    EXPECT_EQ(m["handle-type"], "101");
    EXPECT_EQ(m["flash-read"], "0");
    std::string flash = veldtest::readFile(dir_->file("lab/orrin2-b0/flash-cs0.bin"));
    ASSERT_GE(flash.size(), 64u);
    std::string hex;
    for (size_t i = 0; i < 64; ++i) {
        char b[4];
        snprintf(b, sizeof b, "%02x", unsigned(uint8_t(flash[i])));
        hex += b;
    }
    EXPECT_EQ(m["flash"], hex);
    EXPECT_EQ(m["scratch-write"], "0");
    EXPECT_EQ(m["scratch-read"], "0");
    EXPECT_EQ(m["value"], "5a17c0de");
    EXPECT_FALSE(veldtest::readFile(dir_->file("sdb.trace")).empty());

    // The lab's PCIe face of the same switch holds the value.
    setenv("TESSEL_LAB", dir_->file("lab").c_str(), 1);
    ASSERT_EQ(TesselInitialize(), 0u);
    EXPECT_EQ(TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr), 0u);
    uint32_t count = 0;
    TesselGetDeviceCount(&count);
    bool found = false;
    for (uint32_t i = 0; i < count; ++i) {
        TesselDeviceInfo info{};
        if (TesselGetDeviceInfo(i, sizeof info, &info) != 0 || info.handleType != TESSEL_HANDLE_TYPE_PCI ||
            info.identity1 != 0xC034)
            continue;
        uint8_t b[4] = {};
        ASSERT_EQ(TesselSwitchMemoryRead(&info.handle, kScratch, b, 4), 0u);
        EXPECT_EQ(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24,
                  kScratchValue);
        found = true;
    }
    TesselExit();
    unsetenv("TESSEL_LAB");
    EXPECT_TRUE(found);
}

// The port's exclusive lock (another process holds it) and a device that
// never answers (a UART whose other end is QEMU's null device): both fail
// discovery with status 1, and the log says why.
TEST_F(RealKernel, SerialPortLockedOrSilent) {
    const Section& locked = section("sdb-locked");
    EXPECT_EQ(locked.rc, 1);
    EXPECT_EQ(body(locked),
              (std::vector<std::string>{
                  kDiscoveryFailed, "ERROR: The serial port '/dev/ttyS1' is locked by another process."}));
    bool lockLine = false;
    for (const std::string& l : section("sdb-locked-log").lines)
        lockLine |= l.find("SDB Serial port '/dev/ttyS1' cannot be used: locked by another process") !=
                    std::string::npos;
    EXPECT_TRUE(lockLine) << ::testing::PrintToString(section("sdb-locked-log").lines);

    const Section& silent = section("sdb-silent");
    EXPECT_EQ(silent.rc, 1);
    EXPECT_EQ(body(silent),
              (std::vector<std::string>{kDiscoveryFailed,
                                        "ERROR: Nothing answered on the serial port '/dev/ttyS2' (check "
                                        "the cable, the device's power and the speed in tessel.ini)."}));
    bool probed = false;
    for (const std::string& l : section("sdb-silent-log").lines)
        probed |= l.find("SDB Serial port '/dev/ttyS2': no device answers") != std::string::npos;
    EXPECT_TRUE(probed) << ::testing::PrintToString(section("sdb-silent-log").lines);
}

} // namespace
