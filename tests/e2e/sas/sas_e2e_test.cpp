// veldrun against labs with expanders behind host adapters: discovery lists
// them as "HBA"/"RAID", the phy, route and reset commands agree whether they
// read registers (Vesko) or send SMP functions (Tolvan), and what they change
// is checked in the lab's phy state file; an expander reset makes the node
// vanish and come back on the lab's virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/lab.h"

namespace {

using veldtest::RunResult;

// phys.bin of a lab expander: a 64-byte header, 64-byte phy records.
constexpr size_t kHeader = 64;
constexpr size_t kPhyRecord = 64;

const char* kTolvan =
    R"({"name": "tlv", "type": "expander", "reach": {"scsi": {"sg": 1, "adapter": "0000:86:00.0"}},
  "family": "tolvan", "component-id": "0x240", "revision": 1, "sas-address": "0x500605b0000272bf",
  "firmware-version": "0x04020100")";
const char* kVesko =
    R"({"name": "vsk", "type": "expander", "reach": {"scsi": {"sg": 2, "adapter": "0000:3b:00.0"}},
  "family": "vesko", "component-id": "0x230", "revision": 2, "sas-address": "0x500605b000027300",
  "firmware-version": "0x03010500")";

std::string adapter(const char* kind = "hba") {
    return std::string(R"({"name": "hba", "type": "host-adapter", "kind": ")") + kind +
           R"(", "reach": {"pcie": {"segment": 0, "bus": 134, "device": 0, "function": 0}}, "expanders": ["tlv"]})";
}
std::string device(const char* text, const std::string& extra = "") {
    return std::string(text) + extra + "}";
}

class SasE2E : public veldtest::LabTest {
  protected:
    // A fresh lab of the devices given as lab.json text.
    void makeLabOf(const std::string& devices) {
        labName_ = "lab" + std::to_string(++labs_);
        RunResult r = initLab("empty");
        ASSERT_EQ(r.status, 0) << r.err;
        veldtest::writeFile(lab() + "/lab.json",
                            "{\"format\": 1, \"timing\": \"instant\", \"devices\": [" + devices + "]}");
    }
    // The two expanders: 1) Tolvan behind the adapter, 2) Vesko on its SCSI generic node.
    void makeBoth(const std::string& tolvanExtra = "", const std::string& veskoExtra = "") {
        makeLabOf(adapter() + ", " + device(kTolvan, tolvanExtra) + ", " + device(kVesko, veskoExtra));
    }
    // The command's output without the banner and the lab warning.
    std::vector<std::string> body(const RunResult& r) {
        std::vector<std::string> lines = veldtest::lines(r.out);
        if (lines.size() < 6)
            return {};
        return std::vector<std::string>(lines.begin() + 6, lines.end());
    }
    std::vector<std::string> run(int index, const std::string& command, int wantStatus = 0) {
        std::vector<std::string> args = {"-i", std::to_string(index)};
        size_t at = 0;
        while (at <= command.size()) {
            size_t sp = command.find(' ', at);
            args.push_back(command.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
            if (sp == std::string::npos)
                break;
            at = sp + 1;
        }
        RunResult r = veldrun(args);
        EXPECT_EQ(r.status, wantStatus) << command << "\n" << r.out << r.err;
        return body(r);
    }
    std::string phys(const std::string& dev) { return veldtest::readFile(lab() + "/" + dev + "/phys.bin"); }
    uint8_t phyByte(const std::string& dev, uint32_t p, size_t offset) {
        std::string s = phys(dev);
        size_t at = kHeader + p * kPhyRecord + offset;
        return at < s.size() ? uint8_t(s[at]) : 0xEE;
    }
    uint32_t phyWord(const std::string& dev, uint32_t p, size_t offset) {
        std::string s = phys(dev);
        uint32_t v = 0xEEEEEEEE;
        size_t at = kHeader + p * kPhyRecord + offset;
        if (at + 4 <= s.size())
            memcpy(&v, s.data() + at, 4);
        return v;
    }
    uint32_t resets(const std::string& dev) {
        std::string s = phys(dev);
        uint32_t v = 0;
        if (s.size() >= 28)
            memcpy(&v, s.data() + 24, 4);
        return v;
    }
    uint64_t clockNs() {
        std::string raw = veldtest::readFile(lab() + "/clock");
        uint64_t ns = 0;
        if (raw.size() == 8)
            memcpy(&ns, raw.data(), 8);
        return ns;
    }

    int labs_ = 0;
};

// Phy record fields.
constexpr size_t kDisabled = 0;
constexpr size_t kCounters = 24;
constexpr size_t kLinkRate = 48;
constexpr size_t kHardResets = 56;

// --------------------------------------------------------------------------
// Discovery through a host adapter
// --------------------------------------------------------------------------

TEST_F(SasE2E, ExpandersBehindAnAdapterAreListedByItsKindOncePerExpander) {
    struct Case {
        const char* kind;
        const char* type;
    };
    for (const Case& c : {Case{"hba", "HBA"}, Case{"raid", "RAID"}}) {
        SCOPED_TRACE(c.kind);
        makeLabOf(adapter(c.kind) + ", " + device(kTolvan) + ", " + device(kVesko));
        RunResult r = veldrun({"--list"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> rows = body(r);
        ASSERT_EQ(rows.size(), 3u) << r.out;
        // The Tolvan's own SCSI generic node sits at the adapter's slot: the
        // same expander, kept once, by the adapter's path.
        EXPECT_NE(
            rows[1].find("TLV4048 B0          500605b0:000272bf  04.02.01.00      00:86:00:00  Expander"),
            std::string::npos)
            << rows[1];
        EXPECT_EQ(rows[1].substr(rows[1].find("Expander") + 21, 8),
                  std::string(c.type) + std::string(8 - strlen(c.type), ' '));
        EXPECT_NE(rows[2].find("00:3B:00:00  Expander             SG"), std::string::npos) << rows[2];
    }
}

TEST_F(SasE2E, ATolvanOnlyOnItsScsiGenericNodeHasNoSmpPath) {
    makeLabOf(device(kTolvan));
    std::vector<std::string> rows = run(1, "phy -da");
    ASSERT_EQ(rows.size(), 5u + 48u);
    for (uint32_t p = 0; p < 48; ++p)
        EXPECT_EQ(rows[5 + p].substr(4),
                  " ------------ Unavailable - SMP Function Result 0x00 ------------  ")
            << rows[5 + p];
    run(1, "route", 1);
    run(1, "phy -off 2", 1);
    EXPECT_EQ(phyByte("tlv", 2, kDisabled), 0);
}

TEST_F(SasE2E, AnAdapterWhoseSmpFailsQualifiesNothing) {
    makeLabOf(
        device(adapter().substr(0, adapter().size() - 1).c_str(), R"(, "faults": [{"name": "smp-fail"}])") +
        ", " + device(kTolvan) + ", " + device(kVesko));
    RunResult r = veldrun({"--list"});
    std::vector<std::string> rows = body(r);
    ASSERT_EQ(rows.size(), 3u) << r.out;
    // Without SMP the expander is not qualified through the adapter; its
    // SCSI generic node still finds it.
    EXPECT_NE(rows[1].find("TLV4048 B0"), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find("00:86:00:00  Expander             SG"), std::string::npos) << rows[1];
}

// --------------------------------------------------------------------------
// Registers and SMP agree
// --------------------------------------------------------------------------

TEST_F(SasE2E, PhyControlAndListingsAgreeOverRegistersAndSmp) {
    makeBoth();
    // The same changes through both ways of reach.
    for (int index : {1, 2}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(run(index, "phy -off 2"),
                  (std::vector<std::string>{"Current State : Enabled", "Changed State : Disabled"}));
        EXPECT_EQ(run(index, "phy -off 2"), (std::vector<std::string>{"Phy already disabled"}));
        run(index, "reset -perr 5");
        run(index, "reset -ph 6");
    }
    // What the devices hold afterwards.
    for (const char* dev : {"tlv", "vsk"}) {
        SCOPED_TRACE(dev);
        EXPECT_EQ(phyByte(dev, 2, kDisabled), 1);
        EXPECT_EQ(phyByte(dev, 3, kDisabled), 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(phyWord(dev, 5, kCounters + 4 * i), 0u);
        EXPECT_EQ(phyWord(dev, 4, kCounters), 12u); // untouched: 3 x phy number
        EXPECT_EQ(phyWord(dev, 6, kHardResets), 1u);
        EXPECT_EQ(phyWord(dev, 7, kHardResets), 0u);
    }
    // The listings of both variants show the same phys.
    std::vector<std::string> smpDa = run(1, "phy -da"), regDa = run(2, "phy -da");
    ASSERT_EQ(smpDa.size(), 5u + 48u);
    ASSERT_EQ(regDa.size(), smpDa.size());
    for (size_t i = 0; i < 5 + 45; ++i) // the virtual phys' own addresses differ
        EXPECT_EQ(smpDa[i], regDa[i]) << i;
    EXPECT_EQ(regDa[5 + 2], "02  D  -     8   N  0000000000000000  00  None  0 0 0 0 0 0 0 0 ");
    EXPECT_EQ(regDa[5 + 8], "08  T  12.0  1   Y  500605b0000a0000  00  Exp   1 0 0 1 0 0 0 0 ");
    EXPECT_EQ(regDa[5 + 12], "12  D  06.0  UZ  Y  500605b0000b000c  00  End   0 0 0 0 0 0 1 0 ");
    EXPECT_EQ(regDa[5 + 47].substr(0, 8), "47* D  1");
    EXPECT_EQ(run(1, "phy -speed"), run(2, "phy -speed"));
    std::vector<std::string> route = run(2, "route");
    EXPECT_EQ(run(1, "route"), route);
    EXPECT_EQ(route, (std::vector<std::string>{
                         "",
                         "Index  WWID               EntryState   PhyMap         ",
                         "0      5000C50012340000   1            8 ",
                         "1      5000C50012340001   1            9 ",
                         "2      5000C50012340002   1            10 ",
                         "3      5000C50012340003   1            11 ",
                         "4      5000C50012340004   1            8 ",
                         "5      5000C50012340005   1            9 ",
                         "6      5000C500123400F0   1            40 ",
                     }));
    // Error counters: the same numbers in each variant's layout.
    std::vector<std::string> smpErr = run(1, "phy -err"), regErr = run(2, "phy -err");
    ASSERT_EQ(smpErr.size(), 2u + 48u);
    ASSERT_EQ(regErr.size(), 1u + 48u);
    EXPECT_EQ(regErr[0], "Phy  InvalidWordCount  DisparityErrorCount LossSyncCount  ResetSeqFailCount");
    EXPECT_EQ(regErr[1 + 4], "04   0x0000000c        0x00000004        0x00000002     0x00000000      ");
    EXPECT_EQ(smpErr[2 + 4], "04   0x0000000c          0x00000004          0x00000002          0x00000000");
    EXPECT_EQ(regErr[1 + 5], "05   0x00000000        0x00000000        0x00000000     0x00000000      ");
    EXPECT_EQ(smpErr[2 + 5], "05   0x00000000          0x00000000          0x00000000          0x00000000");
    // Back on through both.
    for (int index : {1, 2})
        EXPECT_EQ(run(index, "phy -on 2"),
                  (std::vector<std::string>{"Current State : Disabled", "Changed State : Enabled"}));
    EXPECT_EQ(phyByte("tlv", 2, kDisabled), 0);
    EXPECT_EQ(phyByte("vsk", 2, kDisabled), 0);
}

TEST_F(SasE2E, JsonObjectsOfTheListingsAndTheControls) {
    makeBoth();
    std::string file = dir_.file("out.json");
    for (int index : {1, 2}) {
        SCOPED_TRACE(index);
        RunResult r = veldrun({"-i", std::to_string(index), "--json", file, "phy", "-da"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("ATTACHED"), std::string::npos) << "the table is left out in JSON mode";
        nlohmann::json j = nlohmann::json::parse(veldtest::readFile(file));
        const nlohmann::json& d = j["tessel"]["collections"]["phy-details"];
        ASSERT_EQ(d.size(), 48u) << j.dump();
        EXPECT_EQ(d["phy:08"]["attached-type"], "Exp");
        EXPECT_EQ(d["phy:08"]["link-rate"], "12.0");
        EXPECT_EQ(d["phy:08"]["routing"], "T");
        EXPECT_EQ(d["phy:08"]["smp-target"], 1);
        EXPECT_EQ(d["phy:47"]["virtual"], true);

        r = veldrun({"-i", std::to_string(index), "--json", file, "phy", "-off", "3"});
        ASSERT_EQ(r.status, 0) << r.err;
        j = nlohmann::json::parse(veldtest::readFile(file));
        EXPECT_EQ(j["tessel"]["collections"]["phy-control"]["changed-state"], "Changed State : Disabled")
            << j.dump();

        r = veldrun({"-i", std::to_string(index), "--json", file, "route"});
        ASSERT_EQ(r.status, 0) << r.err;
        j = nlohmann::json::parse(veldtest::readFile(file));
        EXPECT_EQ(j["tessel"]["collections"]["route-table"]["index:6"]["phy-map"], "40") << j.dump();
        EXPECT_EQ(j["tessel"]["collections"]["route-table"]["index:0"]["wwid"], "5000C50012340000");

        r = veldrun({"-i", std::to_string(index), "--json", file, "phy", "-err"});
        ASSERT_EQ(r.status, 0) << r.err;
        j = nlohmann::json::parse(veldtest::readFile(file));
        EXPECT_EQ(j["tessel"]["collections"]["phy-errors"]["phy:04"]["invalid-dword-count"], "0xC")
            << j.dump();
    }
    EXPECT_EQ(phyByte("tlv", 3, kDisabled), 1);
    EXPECT_EQ(phyByte("vsk", 3, kDisabled), 1);
}

// --------------------------------------------------------------------------
// The register map, as the expanders document it
// --------------------------------------------------------------------------

// Register addresses of a few phys of each register-variant family, written
// out from the expanders' register description (not computed the way the
// tool or the lab computes them): the phy block, its control/state register,
// its four error counters, its phy state block and its link-rate-limit
// register ((((p / 4) x 64 + p mod 4) + 0x140020) x 0x400 + 8 in both
// families: the formula follows the 0x401 block layout only).
struct PhyAddresses {
    uint32_t phy;
    uint32_t block;
    uint32_t control;
    uint32_t counters[4];
    uint32_t state;
    uint32_t linkRate;
    bool isVirtual;
};
// clang-format off
// Family 0x401 (Vesko, 48 phys): block 0x50008000 + (p / 4) x 0x10000 + (p mod 4) x 0x400,
// control at +24, counters at +48, +52, +56, +60.
const PhyAddresses kVeskoMap[] = {
    {0,  0x50008000, 0x50008018, {0x50008030, 0x50008034, 0x50008038, 0x5000803C}, 0xC0000000, 0x50008008, false},
    {5,  0x50018400, 0x50018418, {0x50018430, 0x50018434, 0x50018438, 0x5001843C}, 0xC0500000, 0x50018408, false},
    {14, 0x50038800, 0x50038818, {0x50038830, 0x50038834, 0x50038838, 0x5003883C}, 0xC0E00000, 0x50038808, false},
    {23, 0x50058C00, 0x50058C18, {0x50058C30, 0x50058C34, 0x50058C38, 0x50058C3C}, 0xC1700000, 0x50058C08, false},
    {46, 0x500B8800, 0x500B8818, {0x500B8830, 0x500B8834, 0x500B8838, 0x500B883C}, 0xB0200000, 0x500B8808, true},
};
// Family 0x402 (Pym, 48 phys): block 0x50080000 + t0 x 0x100000 + t1 x 0x4000 by the
// phy table, control at +96, counters at +192, +208, +224, +240. (t0, t1) of the rows:
// (3, 6), (0, 0), (1, 1), (2, 7), (3, 2), (4, 1), (5, 4), (5, 6).
const PhyAddresses kPymMap[] = {
    {2,  0x50398000, 0x50398060, {0x503980C0, 0x503980D0, 0x503980E0, 0x503980F0}, 0xC0200000, 0x50008808, false},
    {4,  0x50080000, 0x50080060, {0x500800C0, 0x500800D0, 0x500800E0, 0x500800F0}, 0xC0400000, 0x50018008, false},
    {13, 0x50184000, 0x50184060, {0x501840C0, 0x501840D0, 0x501840E0, 0x501840F0}, 0xC0D00000, 0x50038408, false},
    {27, 0x5029C000, 0x5029C060, {0x5029C0C0, 0x5029C0D0, 0x5029C0E0, 0x5029C0F0}, 0xC1B00000, 0x50068C08, false},
    {30, 0x50388000, 0x50388060, {0x503880C0, 0x503880D0, 0x503880E0, 0x503880F0}, 0xC1E00000, 0x50078808, false},
    {33, 0x50484000, 0x50484060, {0x504840C0, 0x504840D0, 0x504840E0, 0x504840F0}, 0xC2100000, 0x50088408, false},
    {44, 0x50590000, 0x50590060, {0x505900C0, 0x505900D0, 0x505900E0, 0x505900F0}, 0xC2C00000, 0x500B8008, false},
    {46, 0x50598000, 0x50598060, {0x505980C0, 0x505980D0, 0x505980E0, 0x505980F0}, 0xB0200000, 0x500B8808, true},
};
// clang-format on

TEST_F(SasE2E, PhyRegistersOfBothLayoutsFollowTheDocumentedMap) {
    struct Family {
        const char* name;
        std::string device;
        const PhyAddresses* map;
        size_t rows;
    };
    const Family families[] = {
        {"vesko", device(kVesko), kVeskoMap, std::size(kVeskoMap)},
        {"pym",
         R"({"name": "vsk", "type": "expander", "reach": {"scsi": {"sg": 2, "adapter": "0000:3b:00.0"}},
  "family": "pym", "component-id": "0x238", "revision": 0, "sas-address": "0x500605b0000273c0"})",
         kPymMap, std::size(kPymMap)},
    };
    auto hex = [](uint32_t v) {
        char b[12];
        snprintf(b, sizeof b, "%08X", v);
        return std::string(b);
    };
    // One word through the generic memory command, which knows no phy map.
    auto readWords = [&](uint32_t address, uint32_t count) {
        RunResult r = veldrun({"-i", "1", "mem", "-rd", hex(address), std::to_string(count), "-o", "w.bin"});
        EXPECT_EQ(r.status, 0) << hex(address) << "\n" << r.out;
        std::string raw = veldtest::readFile(dir_.file("w.bin"));
        std::vector<uint32_t> words(count, 0xEEEEEEEE);
        if (raw.size() == 4 * count)
            memcpy(words.data(), raw.data(), raw.size());
        return words;
    };
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        makeLabOf(f.device);
        veldrun({"--list"}); // the device's state files exist from here on
        // Each phy of the table gets counters and an attached SAS address of its own.
        std::string state = phys("vsk");
        auto counter = [](uint32_t p, int i) { return 0xC0DE0000u | p << 8 | uint32_t(i); };
        auto attached = [](uint32_t p) { return 0x5000ABCD00000000ull + p; };
        // Byte 2 = 0x03: programmed minimum and maximum both 12.0 (no factory phy has that).
        auto linkLimits = [](uint32_t p) { return 0x00030000u | p; };
        for (size_t k = 0; k < f.rows; ++k) {
            const uint32_t p = f.map[k].phy;
            char* rec = state.data() + kHeader + p * kPhyRecord;
            rec[6] = 1; // an end device
            const uint64_t sas = attached(p);
            memcpy(rec + 16, &sas, 8);
            for (int i = 0; i < 4; ++i) {
                const uint32_t c = counter(p, i);
                memcpy(rec + kCounters + 4 * i, &c, 4);
            }
            const uint32_t limits = linkLimits(p);
            memcpy(rec + kLinkRate, &limits, 4);
        }
        veldtest::writeFile(lab() + "/vsk/phys.bin", state);

        // The lab answers at the documented addresses.
        for (size_t k = 0; k < f.rows; ++k) {
            const PhyAddresses& a = f.map[k];
            SCOPED_TRACE(a.phy);
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(readWords(a.counters[i], 1)[0], counter(a.phy, i)) << "counter " << i;
            // DISCOVER bytes 24..31 (attached SAS address) at state block + 64 + 16,
            // frame byte k in bits (3 - k mod 4) x 8 of its word.
            const std::vector<uint32_t> w = readWords(a.state + 80, 2);
            EXPECT_EQ(uint64_t(w[0]) << 32 | w[1], attached(a.phy));
            EXPECT_EQ(readWords(a.linkRate, 1)[0], linkLimits(a.phy));
            ASSERT_EQ(veldrun({"-i", "1", "mem", "-wd", hex(a.control), "00000003"}).status, 0);
            EXPECT_EQ(phyByte("vsk", a.phy, kDisabled), 1) << "disabled through " << hex(a.control);
            EXPECT_EQ(readWords(a.control, 1)[0], 3u);
            ASSERT_EQ(veldrun({"-i", "1", "mem", "-wd", hex(a.control), "00000001"}).status, 0);
            EXPECT_EQ(phyByte("vsk", a.phy, kDisabled), 0) << "enabled by a link reset";
        }

        // The tool reads and changes the same registers.
        const std::vector<std::string> errors = run(1, "phy -err");
        const std::vector<std::string> listing = run(1, "phy -da");
        const std::vector<std::string> speeds = run(1, "phy -speed");
        for (size_t k = 0; k < f.rows; ++k) {
            const uint32_t p = f.map[k].phy;
            SCOPED_TRACE(p);
            char row[128];
            snprintf(row, sizeof row, "%02u   0x%08x        0x%08x        0x%08x     0x%08x      ", p,
                     counter(p, 0), counter(p, 1), counter(p, 2), counter(p, 3));
            EXPECT_NE(std::find(errors.begin(), errors.end(), row), errors.end()) << row;
            char number[4], address[20];
            snprintf(number, sizeof number, "%02u", p);
            snprintf(address, sizeof address, "%016llx", static_cast<unsigned long long>(attached(p)));
            auto line = std::find_if(listing.begin(), listing.end(),
                                     [&](const std::string& l) { return l.rfind(number, 0) == 0; });
            ASSERT_NE(line, listing.end());
            EXPECT_NE(line->find(address), std::string::npos) << *line;
            snprintf(row, sizeof row, "%02u%s  %-8s %-10s %-10s %-10s %-10s", p,
                     f.map[k].isVirtual ? "* " : "  ", "Y", "01.5", "12.0", "12.0", "12.0");
            EXPECT_NE(std::find(speeds.begin(), speeds.end(), row), speeds.end()) << row;
            if (f.map[k].isVirtual)
                continue;
            EXPECT_EQ(run(1, "phy -off " + std::to_string(p)),
                      (std::vector<std::string>{"Current State : Enabled", "Changed State : Disabled"}));
            for (size_t j = 0; j < f.rows; ++j)
                EXPECT_EQ(phyByte("vsk", f.map[j].phy, kDisabled), j <= k && !f.map[j].isVirtual ? 1 : 0)
                    << "phy " << f.map[j].phy;
        }
    }
}

// --------------------------------------------------------------------------
// Refusals and faults
// --------------------------------------------------------------------------

TEST_F(SasE2E, RefusedArgumentsChangeNothing) {
    makeBoth();
    struct Case {
        int index;
        const char* command;
        const char* message;
    };
    const Case cases[] = {
        {2, "phy -on 47", "ERROR: Phy On/Off operation cannot be performed for this Phy"},
        {1, "phy -off 46", "ERROR: Phy On/Off operation cannot be performed for this Phy"},
        {2, "phy -off 48", "ERROR: Invalid Phy number specified. Phy number is not in the range."},
        {2, "phy -off 100", "ERROR: Invalid Phy number specified."},
        {2, "phy -off x", "ERROR: Invalid Phy number specified."},
        {2, "phy -da -err", "ERROR: Argument '-da' cannot be used with other arguments."},
        {2, "phy -rl 3", "ERROR: Invalid/Unknown argument '-rl' specified."},
        {1, "phy -bogus", "ERROR: Invalid/Unknown argument '-bogus' specified."},
        {1, "route all", "ERROR: Invalid command. Command does not require any arguments."},
        {2, "reset -pl", "ERROR: Invalid Phy number specified."},
    };
    veldrun({"--list"}); // the devices' state files exist from here on
    std::string before = phys("tlv") + phys("vsk");
    ASSERT_FALSE(before.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<std::string> args = {"-i", std::to_string(c.index)};
        std::string cmd = c.command;
        size_t at = 0;
        while (true) {
            size_t sp = cmd.find(' ', at);
            args.push_back(cmd.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
            if (sp == std::string::npos)
                break;
            at = sp + 1;
        }
        RunResult r = veldrun(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(phys("tlv") + phys("vsk"), before);
}

TEST_F(SasE2E, AnOversizedSmpLengthIsCappedAndTooManyPhysAreRefused) {
    // The adapter claims 1028 response bytes whatever was asked for: only the
    // space the command gave is filled and read.
    makeLabOf(device(adapter().substr(0, adapter().size() - 1).c_str(),
                     R"(, "faults": [{"name": "smp-oversize"}])") +
              ", " + device(kTolvan) + ", " +
              device(kVesko, R"(, "faults": [{"name": "phy-count", "args": ["100"]}])"));
    std::vector<std::string> da = run(1, "phy -da");
    ASSERT_EQ(da.size(), 5u + 48u);
    EXPECT_EQ(da[5 + 8], "08  T  12.0  1   Y  500605b0000a0000  00  Exp   1 0 0 1 0 0 0 0 ");
    EXPECT_EQ(run(1, "phy -err").size(), 2u + 48u);
    // A record with 100 phys is more than the family has.
    for (const char* command : {"phy -da", "reset -pla", "phy -off 2"}) {
        RunResult r;
        std::vector<std::string> args = {"-i", "2"};
        std::string c = command;
        for (size_t at = 0, sp; at != std::string::npos; at = sp == std::string::npos ? sp : sp + 1) {
            sp = c.find(' ', at);
            args.push_back(c.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
        }
        r = veldrun(args);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE((r.out + r.err).find("ERROR: Invalid Phy number found."), std::string::npos)
            << command << r.out;
    }
}

TEST_F(SasE2E, AStuckLinkResetFailsAfterTwentyPolls) {
    makeBoth("", R"(, "faults": [{"name": "link-reset-stuck", "args": ["3"]}])");
    uint64_t t0 = clockNs();
    EXPECT_EQ(run(2, "reset -pl 3", 1), (std::vector<std::string>{"Phy 03 link reset : Failed"}));
    EXPECT_EQ(clockNs() - t0, 20u * 100'000'000u);
    EXPECT_EQ(run(2, "reset -pl 4"), (std::vector<std::string>{"Phy 04 link reset : Successful"}));
    // "All" runs over every real phy and skips the three virtual ones.
    std::vector<std::string> all = run(2, "reset -pla", 1);
    ASSERT_EQ(all.size(), 45u);
    EXPECT_EQ(all[3], "Phy 03 link reset : Failed");
    EXPECT_EQ(all[44], "Phy 44 link reset : Successful");
    std::vector<std::string> smpAll = run(1, "reset -pha");
    ASSERT_EQ(smpAll.size(), 45u);
    EXPECT_EQ(smpAll[0], "Phy '00' - Issued reset successfully.");
    EXPECT_EQ(phyWord("tlv", 44, kHardResets), 1u);
    EXPECT_EQ(phyWord("tlv", 45, kHardResets), 0u);
}

TEST_F(SasE2E, RouteReadsAreRetriedThenGivenUp) {
    makeBoth("", R"(, "faults": [{"name": "route-retry", "args": ["9"]}])");
    EXPECT_EQ(run(2, "route").size(), 9u);
    makeBoth("", R"(, "faults": [{"name": "route-retry", "args": ["10"]}])");
    EXPECT_EQ(run(2, "route", 1), std::vector<std::string>{"ERROR: Unable to get the route table entry."});
    RunResult r = veldrun({"-i", "2", "route"});
    EXPECT_NE((r.out + r.err).find("ERROR: Unable to get the route table entry."), std::string::npos)
        << r.err;
}

TEST_F(SasE2E, AnEmptyRouteTableAndAFailingSmpFunction) {
    makeBoth(R"(, "faults": [{"name": "smp-result", "args": ["0x22", "2"]}])", R"(, "phys": 12)");
    EXPECT_EQ(run(2, "route"), (std::vector<std::string>{"There are no route table entries."}));
    RunResult r = veldrun({"-i", "1", "route"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find("ERROR: Unable to get the route table data Status=0, Function Result=2"),
              std::string::npos)
        << r.err;
}

// --------------------------------------------------------------------------
// Expander reset on the lab's clock
// --------------------------------------------------------------------------

TEST_F(SasE2E, AResetExpanderVanishesAndIsFoundAgain) {
    for (int index : {1, 2}) {
        SCOPED_TRACE(index);
        makeBoth(R"(, "reset-ms": 7000)", R"(, "reset-ms": 7000)");
        const char* dev = index == 1 ? "tlv" : "vsk";
        veldtest::writeFile(dir_.file("batch.txt"), "reset -e\nphy -off 2\n");
        uint64_t t0 = clockNs();
        RunResult r = veldrun({"-i", std::to_string(index), "--batch", dir_.file("batch.txt")});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Resetting the expander...\nReset completed successfully.\n"), std::string::npos)
            << r.out;
        // Away for 7 s: the first look after 5 s misses it, the second finds it.
        EXPECT_EQ(clockNs() - t0, 10'000'000'000u);
        EXPECT_EQ(resets(dev), 1u);
        // The command after the reset ran on the expander found again.
        EXPECT_EQ(phyByte(dev, 2, kDisabled), 1);
    }
}

TEST_F(SasE2E, AResetExpanderThatStaysAwayIsAFailure) {
    makeBoth(R"(, "reset-ms": 60000)");
    veldtest::writeFile(dir_.file("batch.txt"), "reset -e\n");
    uint64_t t0 = clockNs();
    RunResult r = veldrun({"-i", "1", "--batch", dir_.file("batch.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err)
                  .find("ERROR: Reset has been issued but unable to discover the device after the reset."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(clockNs() - t0, 25'000'000'000u);
    // One command per process: no rediscovery, the reset is issued and the node goes away.
    makeBoth("", R"(, "reset-ms": 60000)");
    RunResult one = veldrun({"-i", "2", "reset", "-wd"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(body(one),
              (std::vector<std::string>{"Resetting the expander...", "Reset was issued successfully."}));
    EXPECT_EQ(resets("vsk"), 1u);
    RunResult list = veldrun({"--list"});
    EXPECT_EQ(list.out.find("SG"), std::string::npos) << list.out;
}

// `show` of a Tolvan behind the adapter: the secure status comes from the
// vendor SMP function 0x48 (the second word of its 8-byte response); an
// unknown state and a failed exchange both show "Unknown".
TEST_F(SasE2E, ShowReportsTheSecureStatusFromSmp) {
    struct Case {
        const char* extra;
        const char* shown;
    };
    for (const Case& c :
         {Case{"", "Unsecured"}, Case{R"(, "secure-status": 1)", "Configurable Secure"},
          Case{R"(, "secure-status": 2)", "Hard Secure"}, Case{R"(, "secure-status": 7)", "Unknown"},
          Case{R"(, "faults": [{"name": "smp-result", "args": ["0x48", "2"]}])", "Unknown"}}) {
        SCOPED_TRACE(c.extra);
        makeBoth(c.extra);
        std::vector<std::string> out = run(1, "show -rev");
        EXPECT_NE(std::find(out.begin(), out.end(), std::string("Secure Status             : ") + c.shown),
                  out.end())
            << ::testing::PrintToString(out);
    }
}

} // namespace
