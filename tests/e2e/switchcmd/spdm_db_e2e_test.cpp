// veldrun's spdm and db on a switch reached over SCSI: the lab's switch sits
// on its SCSI generic node and behind a host adapter (device 1 through the
// adapter, device 2 through the node). Certificate requests and chains are
// checked with the openssl tool and against the lab's slot file; the
// diagnostic buffer against the adapter's state files, decoded here.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/lab.h"

namespace {

using veldtest::RunResult;
using Lines = std::vector<std::string>;

// Device indexes handed to veldrunOn. Both name the same switch, so a result read through one path
// can be checked against state written through the other.
const char* kViaAdapter = "1";
const char* kViaNode = "2";

// Builds the lab profile with the two fault lists spliced in as raw JSON text. Each argument is a
// comma-separated list of fault objects, or empty for an empty array. For example, switchFaults =
// {"name": "spdm-no-groups"} puts that one fault on the switch and none on the adapter.
std::string labJson(const std::string& switchFaults, const std::string& adapterFaults) {
    return std::string(R"({"format": 1, "timing": "instant", "devices": [
 {"name": "hba-0", "type": "host-adapter", "reach": {"pcie": {"segment": 0, "bus": 134, "device": 0, "function": 0}},
  "kind": "hba", "expanders": [], "switches": ["sw"], "faults": [)") +
           adapterFaults + R"(]},
 {"name": "sw", "type": "switch", "reach": {"scsi": {"sg": 5, "adapter": "0000:5e:00.0"}},
  "device-id": "0xC030", "revision": "0xB0", "lanes": 144, "mode-strap": 0,
  "sas-address": "0x500605b0000a0c00", "firmware-version": "0x02030405", "faults": [)" +
           switchFaults + "]}]}";
}

// The openssl tool, found on PATH.
std::string openssl() {
    // An unset PATH falls back to /usr/bin:/bin. A set but empty PATH gives one empty entry, which
    // is searched as the current directory.
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The <= lets a trailing colon produce a final empty entry: "/a::/b:" is searched as /a, ., /b
    // and . in that order.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/openssl";
        // The first entry holding an executable openssl wins, and later entries are not looked at.
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // Reached only when no entry held an executable openssl. This path is returned whether or not
    // that file exists.
    return "/usr/bin/openssl";
}

// Little-endian read: bytes 0x34 0x12 at `at` give 0x1234. The caller must keep at + 1 inside s,
// since no size check is made here.
uint32_t le16(const std::string& s, size_t at) {
    return uint8_t(s[at]) | uint32_t(uint8_t(s[at + 1])) << 8;
}
// Two 16-bit halves, low half first: bytes 78 56 34 12 give 0x12345678. Needs four bytes from
// `at`.
uint32_t le32(const std::string& s, size_t at) {
    return le16(s, at) | le16(s, at + 2) << 16;
}

// The DER elements (certificates) one after the other in `der`; empty when
// the bytes are not a sequence of definite-length elements.
std::vector<std::string> derElements(const std::string& der) {
    std::vector<std::string> out;
    size_t at = 0;
    // An empty input leaves the loop at once and yields an empty list, the same result as
    // malformed bytes. A count check such as the 2u one in
    // FactoryChainsAreCertificatesOpensslParses fails for both.
    while (at < der.size()) {
        // Each element must begin with the 0x30 tag and still have its two header bytes. Anything
        // else discards every element found so far.
        if (der.size() - at < 2 || uint8_t(der[at]) != 0x30)
            return {};
        // Short form: a length byte below 0x80 is the content length itself, with a two-byte
        // header.
        size_t length = uint8_t(der[at + 1]), header = 2;
        // Long form: the low seven bits count the length bytes that follow. For 0x82 0x03 0x10, n
        // is 2, length is 0x0310 = 784 and header is 4, so the element spans 788 bytes.
        if (length & 0x80) {
            size_t n = length & 0x7F;
            // Zero length bytes (the indefinite form) are refused, as are more than three length
            // bytes and a header cut off by the end of the input.
            if (n == 0 || n > 3 || der.size() - at < 2 + n)
                return {};
            length = 0;
            for (size_t i = 0; i < n; ++i)
                length = length << 8 | uint8_t(der[at + 2 + i]);
            header = 2 + n;
        }
        // An element running past the end empties the whole result rather than returning a
        // truncated certificate.
        if (der.size() - at < header + length)
            return {};
        // The copy keeps the tag and length header, so each piece is a complete DER certificate
        // that openssl can read on its own.
        out.push_back(der.substr(at, header + length));
        at += header + length;
    }
    return out;
}

// The lab's slot file: a 4 KiB header, then 8 KiB per slot entry (used,
// flags, group, slot, chain length at 4, the chain at 16 + 1024).
struct LabSlot {
    // Stays false in the value labSlot returns when no entry matches; chain is then empty and
    // flags 0.
    bool used = false;
    uint8_t flags = 0;
    std::string chain;
};
// Scans the eight entries in order and returns the first whose used byte is nonzero and whose
// group and slot bytes match. Entry i starts at 0x1000 + 0x2000 * i, so entry 3 starts at 0x7000.
LabSlot labSlot(const std::string& file, unsigned group, unsigned slot) {
    for (unsigned i = 0; i < 8; ++i) {
        size_t e = 0x1000 + 0x2000 * size_t(i);
        // An entry the file is too short to hold in full is skipped, so a truncated file reads as
        // having no such slot.
        if (file.size() < e + 0x2000 || file[e] == 0 || uint8_t(file[e + 2]) != group ||
            uint8_t(file[e + 3]) != slot)
            continue;
        LabSlot s;
        s.used = true;
        s.flags = uint8_t(file[e + 1]);
        // The chain length is the 16-bit value at offset 4 and the chain starts at offset 1040.
        // substr clamps a length that runs past the end of the file.
        s.chain = file.substr(e + 16 + 1024, le16(file, e + 4));
        return s;
    }
    return {};
}

class SpdmDb : public veldtest::LabTest {
  protected:
    void makeLab(const std::string& switchFaults = "", const std::string& adapterFaults = "") {
        // Each call wipes the lab directory first, so a test that calls this in a loop starts
        // every case from the factory state with only that case's faults.
        std::filesystem::remove_all(lab());
        RunResult r = initLab("empty");
        ASSERT_EQ(r.status, 0) << r.err;
        // The empty lab's profile is replaced before the reset, so the reset builds state for this
        // switch and adapter with the given faults.
        veldtest::writeFile(lab() + "/lab.json", labJson(switchFaults, adapterFaults));
        // The slot material is made by veldlab when it puts the factory state in.
        r = veldlab({"reset", lab()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Output after the banner and the lab warning.
    static Lines body(const RunResult& r) {
        // Lines up to and including the one starting with the lab warning are dropped. Output
        // without that warning gives an empty list.
        Lines out;
        bool started = false;
        for (const std::string& l : veldtest::lines(r.out)) {
            if (started)
                out.push_back(l);
            // rfind at position 0 matches only at the start, so this is a prefix test. The flag is
            // set after the push, which leaves the warning line itself out.
            if (l.rfind("WARN!! Using the device lab", 0) == 0)
                started = true;
        }
        return out;
    }
    nlohmann::json json(const char* index, const std::vector<std::string>& command, int status) {
        // --json and the output file go before the command words, so the command's document lands
        // in out.json in the test directory.
        std::vector<std::string> args = {"--json", file("out.json")};
        args.insert(args.end(), command.begin(), command.end());
        RunResult r = veldrunOn(index, args);
        // A status mismatch is recorded with EXPECT, so the document is still parsed and returned
        // for the caller's own checks.
        EXPECT_EQ(r.status, status) << r.out << r.err;
        // With exceptions off, invalid or missing output parses to a discarded value instead of
        // throwing, and the EXPECT below reports it.
        nlohmann::json doc = nlohmann::json::parse(veldtest::readFile(file("out.json")), nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << veldtest::readFile(file("out.json"));
        return doc;
    }
    // The switch's slot file, in the directory named after the switch "sw" in the profile; labSlot
    // decodes it.
    std::string slots() { return veldtest::readFile(lab() + "/sw/spdm.bin"); }
    RunResult tool(const std::vector<std::string>& args) {
        veldtest::RunOptions o;
        // openssl runs in the test directory, so relative names in its arguments resolve there.
        o.cwd = dir_.path();
        return veldtest::run(openssl(), args, o);
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// --------------------------------------------------------------------------
// spdm
// --------------------------------------------------------------------------

TEST_F(SpdmDb, InformationShowsVersionAlgorithmsAndEverySlotEntry) {
    makeLab();
    // The text form is read through the SCSI node and the JSON form below through the adapter, so
    // both paths must report the same slot table.
    RunResult r = veldrunOn(kViaNode, {"spdm", "-i"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Group 0 slot 0 and group 1 slot 0 hold factory chains, and only group 1 slot 0 is sealed.
    // The imported-chain and refusal tests rely on slot 0/1 being empty and slot 1/0 being sealed.
    const Lines want = {
        "",
        "Security Protocol Details:",
        "-------------------------",
        "Security Protocol : SPDM - 1.02.00",
        "Slot Group Count : 2",
        "Slot Count : 4",
        "Base Algorithm : TPM_ALG_ECDSA_ECC_NIST_P256, TPM_ALG_ECDSA_ECC_NIST_P384",
        "Hash Algorithm : TPM_ALG_SHA_256, TPM_ALG_SHA_384",
        "",
        "Slot Status Details:",
        "--------------------",
        "Slot Group No : 0",
        "Slot No : 0",
        "Is Empty : No",
        "Sealed : No",
        "",
        "Slot Group No : 0",
        "Slot No : 1",
        "Is Empty : Yes",
        "Sealed : No",
        "",
        "Slot Group No : 1",
        "Slot No : 0",
        "Is Empty : No",
        "Sealed : Yes",
        "",
        "Slot Group No : 1",
        "Slot No : 1",
        "Is Empty : Yes",
        "Sealed : No",
        "",
    };
    EXPECT_EQ(body(r), want);

    nlohmann::json doc = json(kViaAdapter, {"spdm", "-i"}, 0);
    const nlohmann::json& d = doc["tessel"]["collections"]["Security Protocol Details"];
    EXPECT_EQ(d["Security Protocol"], "SPDM - 1.02.00");
    EXPECT_EQ(d["Slot Group Count"], 2);
    EXPECT_EQ(d["Slot Count"], 4);
    EXPECT_EQ(d["Hash Algorithm"], "TPM_ALG_SHA_256, TPM_ALG_SHA_384");
    // The JSON holds the four slot entries in the order printed above, so index 2 is group 1 slot
    // 0, the sealed one.
    ASSERT_EQ(d["Slot Status Details:"].size(), 4u);
    EXPECT_EQ(d["Slot Status Details:"][2]["Slot Group No"], 1);
    EXPECT_EQ(d["Slot Status Details:"][2]["Sealed"], "Yes");
}

TEST_F(SpdmDb, EverySlotsCsrVerifiesWithOpenssl) {
    makeLab();
    // All four group and slot pairs. The file name carries both digits, so group 0 slot 1 writes
    // csr01.der.
    for (const char* g : {"0", "1"}) {
        for (const char* s : {"0", "1"}) {
            const std::string name = std::string("csr") + g + s + ".der";
            RunResult r = veldrunOn(kViaNode, {"spdm", "-ulcert", name, "-sg", g, "-s", s});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(body(r), Lines{"Upload CSR request successful."});
            EXPECT_EQ(veldtest::readFile(file(name)).size(),
                      1024u); // the whole exchange, as the device sent it
            // req -verify checks the request's signature against the public key inside it, so a
            // nonzero status means the device's CSR does not verify.
            RunResult v = tool({"req", "-inform", "DER", "-in", file(name), "-verify", "-noout"});
            EXPECT_EQ(v.status, 0) << name << ": " << v.out << v.err;
        }
    }
    // Each slot has a key of its own.
    EXPECT_NE(veldtest::readFile(file("csr00.der")), veldtest::readFile(file("csr01.der")));
}

TEST_F(SpdmDb, FactoryChainsAreCertificatesOpensslParses) {
    makeLab();
    for (const char* g : {"0", "1"}) {
        const std::string name = std::string("chain") + g + ".der";
        // Chains are read through the adapter path, while the expected bytes come straight from
        // the lab's slot file.
        RunResult r = veldrunOn(kViaAdapter, {"spdm", "-get", name, "-sg", g, "-s", "0"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(body(r), Lines{"Successfully read the slot certificate chain."});
        const std::string chain = veldtest::readFile(file(name));
        // *g - '0' turns the one-digit string into the group number, so "1" selects group 1.
        EXPECT_EQ(chain, labSlot(slots(), unsigned(*g - '0'), 0).chain);
        const std::vector<std::string> certs = derElements(chain);
        // Exactly two certificates: the first must name the root CA and the second the slot, the
        // order the loop below checks.
        ASSERT_EQ(certs.size(), 2u) << name;
        for (size_t i = 0; i < certs.size(); ++i) {
            // Each certificate goes to its own file, such as chain1.der0 and chain1.der1, and x509
            // reads each file separately.
            const std::string one = file(name + std::to_string(i));
            veldtest::writeFile(one, certs[i]);
            RunResult p = tool({"x509", "-inform", "DER", "-in", one, "-noout", "-subject"});
            EXPECT_EQ(p.status, 0) << p.err;
            EXPECT_TRUE(contains(p.out, i == 0 ? "root CA" : "slot")) << p.out;
        }
    }
}

TEST_F(SpdmDb, AnImportedChainReadsBackByteForByteAndInvalidationEmptiesTheSlot) {
    makeLab();
    // A fresh self-signed P-384 certificate in DER, valid for 30 days. Its private key is written
    // but not used afterwards.
    RunResult made = tool({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384", "-nodes",
                           "-keyout", file("key.pem"), "-subj", "/CN=imported", "-days", "30", "-outform",
                           "DER", "-out", file("mine.der")});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string mine = veldtest::readFile(file("mine.der"));

    // Group 0 slot 1 is empty in the factory state, so the download lands in a free slot and is
    // then read back through the other path.
    RunResult r = veldrunOn(kViaNode, {"spdm", "-dlcert", "mine.der", "-sg", "0", "-s", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r), Lines{"Download Certificate request successful."});
    LabSlot held = labSlot(slots(), 0, 1);
    EXPECT_EQ(held.chain, mine);
    // Bit 0 of the entry's flags byte is set while the slot holds this chain, and the invalidation
    // below clears it again.
    EXPECT_EQ(held.flags & 1, 1);

    r = veldrunOn(kViaAdapter, {"spdm", "-get", "back.der", "-sg", "0", "-s", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(veldtest::readFile(file("back.der")), mine);
    r = veldrunOn(kViaNode, {"spdm", "-sltstatus", "-sg", "0", "-s", "1"});
    EXPECT_EQ(body(r), (Lines{"Slot Status Details :", "---------------------", "", "Slot Group : 0",
                              "Slot : 1", "Is Empty : No", "Sealed : No"}));

    // -f is required; without it the same command is refused, as a case in
    // RefusalsAndTheirMessages shows.
    r = veldrunOn(kViaNode, {"spdm", "-invalidateslt", "-sg", "0", "-s", "1", "-f"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r), Lines{"Successfully invalidated slot certificate chain."});
    held = labSlot(slots(), 0, 1);
    EXPECT_TRUE(held.chain.empty());
    EXPECT_EQ(held.flags & 1, 0);

    // Here the status collection is a single object, not the array that -i produces.
    nlohmann::json doc = json(kViaNode, {"spdm", "-sltstatus", "-sg", "0", "-s", "1"}, 0);
    EXPECT_EQ(doc["tessel"]["collections"]["Slot Status Details:"]["Is Empty"], "Yes");
}

TEST_F(SpdmDb, RefusalsAndTheirMessages) {
    makeLab();
    // 5000 bytes is above the 4096-byte download limit; the byte value is only filler.
    veldtest::writeFile(file("big.der"), std::string(5000, '\x30'));
    struct Case {
        std::vector<std::string> args;
        std::string line;
        bool onStdout; // the -ulcert/-dlcert outcomes go to the print channel
    };
    // Every case runs through the SCSI node. It must exit with status 1 and print its line
    // somewhere after the lab warning; other lines may come before or after it.
    const std::vector<Case> cases = {
        {{"spdm"}, "ERROR: Invalid syntax. Use 'help spdm' for the detailed syntax.", false},
        {{"spdm", "-i", "-sltstatus"}, "ERROR: Invalid syntax. spdm operations cannot be combined.", false},
        {{"spdm", "-x"}, "ERROR: Invalid command syntax or unknown argument(s) specified.", false},
        {{"spdm", "-sltstatus", "-sg", "256", "-s", "0"}, "ERROR: Invalid value specified for '-sg'", false},
        {{"spdm", "-sltstatus", "-sg", "0", "-s", "300"}, "ERROR: Invalid value specified for '-s'", false},
        {{"spdm", "-sltstatus", "-sg", "0"},
         "ERROR: Invalid options used. '-sg' and '-s' both must be specified together.",
         false},
        {{"spdm", "-i", "-sg", "0", "-s", "0"},
         "ERROR: '-i' cannot be combined with other spdm options.",
         false},
        {{"spdm", "-get", "x.der", "-sg", "0", "-s", "0", "-f"},
         "ERROR: '-get' cannot be combined with other spdm options.",
         false},
        {{"spdm", "-invalidateslt", "-sg", "0", "-s", "0"},
         "ERROR: This is a destructive command and invalidates the slot. Please use '-f' option to confirm.",
         false},
        {{"spdm", "-sltstatus", "-sg", "2", "-s", "0"}, "ERROR: Invalid value specified for '-sg'", false},
        // Slot 3 is below the slot count, but group 0 has no slot 3.
        {{"spdm", "-get", "x.der", "-sg", "0", "-s", "3"}, "ERROR: Invalid value specified for '-s'", false},
        {{"spdm", "-dlcert", "big.der", "-sg", "0", "-s", "1"}, "File size is more than 4096 bytes.", true},
        {{"spdm", "-dlcert", "missing.der", "-sg", "0", "-s", "1"}, "File open/read failed.", true},
        {{"spdm", "-dlcert", "big.der", "-sg", "0", "-s", "1"}, "File size is more than 4096 bytes.", true},
        // A sealed slot takes no chain and cannot be invalidated.
        {{"spdm", "-invalidateslt", "-sg", "1", "-s", "0", "-f"},
         "ERROR: Certificate chain slot invalidate failed.",
         false},
        {{"spdm", "-ulcert", "nodir/csr.der", "-sg", "0", "-s", "0"}, "File open failed.", true},
    };
    for (const Case& c : cases) {
        RunResult r = veldrunOn(kViaNode, c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        const Lines got = body(r);
        EXPECT_NE(std::find(got.begin(), got.end(), c.line), got.end()) << c.line << "\n" << r.out << r.err;
    }
    // No refused -get may have written a non-empty x.der.
    EXPECT_FALSE(veldtest::readFile(file("x.der")).size() > 0);
    veldtest::writeFile(file("small.der"), std::string(100, '\x30'));
    // Group 1 slot 0 is sealed, so even a 100-byte file is refused there.
    RunResult r = veldrunOn(kViaNode, {"spdm", "-dlcert", "small.der", "-sg", "1", "-s", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r), Lines{"Download Certificate request failed."});
    // The sealed slot's factory chain, well over 100 bytes, must still be in place after the
    // refused download.
    EXPECT_EQ(labSlot(slots(), 1, 0).chain.size() > 100, true); // the factory chain stays
}

TEST_F(SpdmDb, FaultyInformationRecordsGiveTheBoundedOutput) {
    struct Case {
        const char* fault;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines; // lines the output (stdout and stderr) must hold
        size_t entries;                 // "Slot Group No" lines of -i
    };
    // Nine named algorithms followed by these 23 Unknown entries, 32 in all, are expected in the
    // hostile record's base algorithm line.
    const std::string unknown23 = [] {
        std::string s;
        for (int i = 0; i < 23; ++i)
            s += ", Unknown";
        return s;
    }();
    // Each case names a switch fault, the command, the exit status, lines that must appear, and
    // how many group 0 and group 1 entries were printed. That count is zero wherever the command
    // is not a successful -i.
    const std::vector<Case> cases = {
        {"spdm-no-groups", {"spdm", "-i"}, 1, {"ERROR: SPDM is not supported"}, 0},
        {"spdm-info-fail",
         {"spdm", "-sltstatus", "-sg", "0", "-s", "0"},
         1,
         {"request failed.", "ERROR: SPDM is not supported"},
         0},
        {"spdm-slot-count-12", {"spdm", "-i"}, 0, {"Slot Count : 12"}, 8},
        {"spdm-algorithm-bits",
         {"spdm", "-i"},
         0,
         {"Base Algorithm : TPM_ALG_ECDSA_ECC_NIST_P256, TPM_ALG_ECDSA_ECC_NIST_P384, Unknown, Unknown",
          "Hash Algorithm : TPM_ALG_SHA_256, TPM_ALG_SHA_384, Unknown, Unknown"},
         4},
        {"spdm-chain-length-5000",
         {"spdm", "-get", "c.der", "-sg", "0", "-s", "0"},
         1,
         {"ERROR: Certificate chain upload failed."},
         0},
        {"spdm-hostile-info",
         {"spdm", "-i"},
         0,
         {"Slot Group Count : 255", "Slot Count : 255",
          "Base Algorithm : TPM_ALG_RSASSA_2048, TPM_ALG_RSAPSS_2048, TPM_ALG_RSASSA_3072, "
          "TPM_ALG_RSAPSS_3072, "
          "TPM_ALG_ECDSA_ECC_NIST_P256, TPM_ALG_RSASSA_4096, TPM_ALG_RSAPSS_4096, "
          "TPM_ALG_ECDSA_ECC_NIST_P384, "
          "TPM_ALG_ECDSA_ECC_NIST_P521" +
              unknown23},
         8},
        {"spdm-hostile-info",
         {"spdm", "-get", "c.der", "-sg", "0", "-s", "0"},
         1,
         {"ERROR: Certificate chain upload failed."},
         0},
    };
    for (const Case& c : cases) {
        // spdm-hostile-info appears twice, once for -i and once for -get, so a failure there is
        // told apart by which checks failed.
        SCOPED_TRACE(c.fault);
        // Each case starts from a fresh lab carrying only its own fault on the switch.
        makeLab(std::string(R"({"name": ")") + c.fault + "\"}");
        RunResult r = veldrunOn(kViaNode, c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const Lines all = body(r);
        for (const std::string& want : c.lines)
            EXPECT_NE(std::find(all.begin(), all.end(), want), all.end()) << want << "\n" << r.out << r.err;
        // Only lines for groups 0 and 1 are counted, so even the record reporting 255 groups is
        // expected to give 8 such lines.
        EXPECT_EQ(size_t(std::count(all.begin(), all.end(), "Slot Group No : 0") +
                         std::count(all.begin(), all.end(), "Slot Group No : 1")),
                  c.entries);
        struct stat st {};
        // The -i cases never create c.der either, so this check holds for every case.
        EXPECT_NE(stat(file("c.der").c_str(), &st), 0) << "a failed read leaves no file";
    }
}

// --------------------------------------------------------------------------
// db
// --------------------------------------------------------------------------

// The adapter's buffer state (unique id, size, flags) from its state file.
struct AdapterBuffer {
    // All zero when the state file is missing or shorter than 12 bytes. After unregister, a zero
    // uniqueId is read as nothing registered.
    uint32_t uniqueId = 0, size = 0, flags = 0;
};

class Db : public SpdmDb {
  protected:
    AdapterBuffer buffer() {
        // Three little-endian words at offsets 0, 4 and 8 of the adapter's state file, in the
        // field order of AdapterBuffer.
        std::string s = veldtest::readFile(lab() + "/hba-0/diag-state.bin");
        if (s.size() < 12)
            return {};
        return {le32(s, 0), le32(s, 4), le32(s, 8)};
    }
    // The registered buffer's contents as the adapter holds them. The unregister step checks that
    // this file is gone.
    std::string contents() { return veldtest::readFile(lab() + "/hba-0/diag-trace.bin"); }
    void fault(const std::vector<std::string>& args) {
        // Adds a fault to the adapter: {"diag-read-fail", "2"} runs veldlab fault <lab> hba-0
        // diag-read-fail 2.
        std::vector<std::string> a = {"fault", lab(), "hba-0"};
        a.insert(a.end(), args.begin(), args.end());
        RunResult r = veldlab(a);
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(Db, RegisterQueryReleaseReadUnregister) {
    makeLab();
    // -size is in KiB here: 512 registers 524288 bytes, as the next check reads from the state
    // file.
    RunResult r = veldrunOn(kViaAdapter, {"db", "-register", "-trace", "-size", "512"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r), Lines{"Buffer successfully registered."});
    EXPECT_EQ(buffer().size, 512u * 1024);
    // The unique id recorded for the registration; it drops to 0 on unregister.
    EXPECT_EQ(buffer().uniqueId, 0xABCDEF00u);

    r = veldrunOn(kViaAdapter, {"db", "-query", "-trace"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r),
              (Lines{"A 512 KiB trace buffer is currently registered", "Buffer owned by an application.",
                     "Buffer contains valid data.", "Driver supports Dynamic Buffer Allocation.",
                     "Application can register buffer with different size at run time.",
                     "Buffer being accessed by firmware.", "", "Buffer successfully queried."}));

    // Release clears bit 2 (value 4) of the flags word while the registration itself stays, which
    // the JSON query below still reports.
    r = veldrunOn(kViaAdapter, {"db", "-release", "-trace"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r).back(), "Buffer released successfully.");
    EXPECT_EQ(buffer().flags & 4, 0u);

    nlohmann::json doc = json(kViaAdapter, {"db", "-query", "-trace"}, 0);
    const nlohmann::json& q = doc["tessel"]["collections"]["db-query"];
    EXPECT_EQ(q["db-query-registration"], "A 512 KiB trace buffer is currently registered");
    EXPECT_EQ(q["db-query-buffer-access"], "Buffer released by firmware.");
    EXPECT_EQ(q["db-extended-query"]["db-extended-query-status"], "Buffer released by user");
    EXPECT_EQ(q["db-query-status"], "Buffer successfully queried");

    // The read follows the release; AdapterFaults reads in the same order.
    r = veldrunOn(kViaAdapter, {"db", "-read", "-trace", "-file", "trace.bin"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r).back(), "Buffer read successfully.");
    const std::string read = veldtest::readFile(file("trace.bin"));
    ASSERT_EQ(read.size(), 512u * 1024);
    EXPECT_EQ(read, contents());
    // 32-byte trace records numbered in order across every 64 KiB piece.
    for (uint32_t i = 0; i < read.size() / 32; ++i) {
        ASSERT_EQ(le32(read, 32 * i), 0x45435254u) << i;
        ASSERT_EQ(le32(read, 32 * i + 4), i);
    }

    r = veldrunOn(kViaAdapter, {"db", "-unregister", "-trace"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(body(r).back(), "Buffer unregistered successfully.");
    EXPECT_EQ(buffer().uniqueId, 0u);
    struct stat st {};
    // Unregistering removes the adapter's trace file, so stat fails.
    EXPECT_NE(stat((lab() + "/hba-0/diag-trace.bin").c_str(), &st), 0);

    // With nothing registered the query is refused with status 1.
    r = veldrunOn(kViaAdapter, {"db", "-query", "-trace"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r), Lines{"ERROR: No buffer registered."});
}

TEST_F(Db, RefusalsBeforeTheAdapterIsAsked) {
    makeLab();
    struct Case {
        std::vector<std::string> args;
        Lines err;
    };
    // Each case must exit with 1 and print exactly these lines. Size 0 with nothing registered is
    // the one case answered with error code 1.
    const std::vector<Case> cases = {
        {{"db"},
         {"ERROR: Invalid command syntax or unknown argument(s) specified.",
          "ERROR: Use 'help db' to display the detailed help menu."}},
        {{"db", "-flush"}, {"ERROR: Unknown '-flush' operation code specified."}},
        {{"db", "-query"}, {"ERROR: Buffer Type should be provided for all operations"}},
        {{"db", "-query", "-trace", "-trace"},
         {"ERROR: '-trace' buffer option is specified multiple times."}},
        {{"db", "-query", "-trace", "-size", "512"}, {"ERROR: Unknown '-size' command specified."}},
        {{"db", "-query", "-trace", "-x"}, {"ERROR: Unknown '-x' command line option specified."}},
        {{"db", "-register", "-trace", "-b"}, {"ERROR: Invalid argument provided, provide buffer size"}},
        {{"db", "-register", "-trace", "-size"},
         {"ERROR: Invalid command. '-size' option must have a value."}},
        {{"db", "-register", "-trace", "-size", "12k"}, {"ERROR: Invalid integer for -size argument"}},
        {{"db", "-register", "-trace", "-size", "6"}, {"ERROR: Size provided by user is not proper"}},
        {{"db", "-register", "-trace", "-size", "4100"}, {"ERROR: Maximum supported buffer size is 4MB."}},
        // Values beyond 32 bits are refused, not wrapped to 4 or 0.
        {{"db", "-register", "-trace", "-size", "4294967300", "-b"},
         {"ERROR: Maximum supported buffer size is 4MB."}},
        {{"db", "-register", "-trace", "-size", "4294967296"},
         {"ERROR: Maximum supported buffer size is 4MB."}},
        {{"db", "-register", "-trace", "-size", "00000000004"},
         {"ERROR: Maximum supported buffer size is 4MB."}},
        {{"db", "-read", "-trace"}, {"ERROR: Output file should be specified"}},
        {{"db", "-read", "-trace", "-file", "-b"},
         {"ERROR: Invalid command. '-file' option must require a file name."}},
        // Nothing is registered: release is never asked.
        {{"db", "-release", "-trace"}, {"ERROR: No buffer registered."}},
        {{"db", "-register", "-trace", "-size", "0"},
         {"ERROR: Unable to register the buffer - Error Code 1."}},
    };
    for (const Case& c : cases) {
        RunResult r = veldrunOn(kViaAdapter, c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(body(r), c.err) << r.out;
    }
    // No case left a registration behind: the unique id is still 0.
    EXPECT_EQ(buffer().uniqueId, 0u);
}

TEST_F(Db, SizeLimitsAndTheRegisteredSize) {
    makeLab();
    // 4096 KiB registers 4194304 bytes, which is 4 MiB.
    RunResult r = veldrunOn(kViaAdapter, {"db", "-register", "-trace", "-size", "4096"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(buffer().size, 4194304u);
    // Size 0 reuses the registered size; another size is refused.
    r = veldrunOn(kViaAdapter, {"db", "-register", "-trace", "-size", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A size other than the registered one is refused with error code 1 and leaves the registered
    // size unchanged.
    r = veldrunOn(kViaAdapter, {"db", "-register", "-trace", "-size", "512"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r), Lines{"ERROR: Unable to register the buffer - Error Code 1."});
    EXPECT_EQ(buffer().size, 4194304u);
    // Unregistering first lets the next registration choose a new size.
    ASSERT_EQ(veldrunOn(kViaAdapter, {"db", "-unregister", "-trace"}).status, 0);
    // With -b the size is taken as bytes: 4195324 is stored as given, 1020 bytes above 4 MiB,
    // whereas 4100 KiB without -b was refused.
    r = veldrunOn(kViaAdapter, {"db", "-register", "-trace", "-size", "4195324", "-b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(buffer().size, 4195324u);
}

TEST_F(Db, AdapterFaults) {
    makeLab();
    // A registered and then released 256 KiB buffer is the starting state for every fault step
    // below.
    ASSERT_EQ(veldrunOn(kViaAdapter, {"db", "-register", "-trace", "-size", "256"}).status, 0);
    ASSERT_EQ(veldrunOn(kViaAdapter, {"db", "-release", "-trace"}).status, 0);

    // The faulted read fails with error code 1 and must leave no t.bin behind.
    fault({"diag-read-fail", "2"});
    RunResult r = veldrunOn(kViaAdapter, {"db", "-read", "-trace", "-file", "t.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r).back(), "ERROR: Unable to read the buffer - Error Code 1.");
    struct stat st {};
    EXPECT_NE(stat(file("t.bin").c_str(), &st), 0);

    // The query still succeeds, but shows the firmware-release line without the user-release
    // status that the unfaulted query in RegisterQueryReleaseReadUnregister reports.
    fault({"diag-old-generation"});
    r = veldrunOn(kViaAdapter, {"db", "-query", "-trace"});
    EXPECT_EQ(r.status, 0);
    Lines b = body(r);
    EXPECT_NE(std::find(b.begin(), b.end(), "Buffer released by firmware."), b.end());
    EXPECT_EQ(std::find(b.begin(), b.end(), "Buffer released by user"), b.end());

    fault({"diag-no-dynamic"});
    r = veldrunOn(kViaAdapter, {"db", "-query", "-trace"});
    b = body(r);
    EXPECT_NE(std::find(b.begin(), b.end(), "Driver does not support Dynamic Buffer Allocation."), b.end());

    // A failed extended query turns the whole query into status 1.
    fault({"diag-extended-query-fail"});
    r = veldrunOn(kViaAdapter, {"db", "-query", "-trace"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r).back(), "ERROR: Unable to issue extended query ioctl - Error Code 1.");

    // A size the adapter reports above any registrable buffer is not allocated.
    fault({"diag-hostile-size"});
    // Clearing removes the faults added above before diag-hostile-size is set again, so the read
    // below sees only that fault.
    RunResult c = veldlab({"clear-faults", lab(), "hba-0"});
    ASSERT_EQ(c.status, 0) << c.err;
    fault({"diag-hostile-size"});
    r = veldrunOn(kViaAdapter, {"db", "-read", "-trace", "-file", "t.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r).back(), "ERROR: Unable to allocate memory for buffer.");

    // With the query failing, the error appears in the JSON collection under query-status as well
    // as in the status 1 that json() checks.
    fault({"diag-query-fail"});
    nlohmann::json doc = json(kViaAdapter, {"db", "-query", "-trace"}, 1);
    EXPECT_EQ(doc["tessel"]["collections"]["db-query"]["query-status"],
              "Unable to query the buffer - Error Code 1.");
}

TEST_F(Db, ASwitchOnItsScsiNodeHasNoDiagnosticBuffer) {
    makeLab();
    // The adapter's state bytes are kept to show that the refusal did not touch them.
    const std::string before = veldtest::readFile(lab() + "/hba-0/diag-state.bin");
    // Device 2 reaches the same switch through its SCSI node, not through the adapter.
    RunResult r = veldrunOn(kViaNode, {"db", "-register", "-trace", "-size", "512"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        body(r),
        (Lines{"ERROR: Unable to register the buffer - Error Code 5.",
               "ERROR: Diagnostic buffers are kept by a host adapter's management driver; this switch is not "
               "reached through a host adapter."}));
    EXPECT_EQ(veldtest::readFile(lab() + "/hba-0/diag-state.bin"), before);
}

TEST_F(Db, HelpPagesOfBothCommands) {
    makeLab();
    RunResult r = veldrunOn(kViaAdapter, {"help", "db"});
    ASSERT_EQ(r.status, 0) << r.err;
    Lines b = body(r);
    // Exact lines, including leading and trailing spaces, so any change to the help layout fails
    // here.
    EXPECT_NE(std::find(b.begin(), b.end(), "     db -register -trace {-size <size> [-b]} "), b.end());
    EXPECT_NE(std::find(b.begin(), b.end(), "     db -read -trace -file sample.bin"), b.end());
    r = veldrunOn(kViaAdapter, {"help", "spdm"});
    ASSERT_EQ(r.status, 0) << r.err;
    b = body(r);
    EXPECT_NE(std::find(b.begin(), b.end(), "Spdm Operations :"), b.end());
    EXPECT_NE(std::find(b.begin(), b.end(), "           -f  : Use force to invalidate the slot."), b.end());
}

} // namespace
