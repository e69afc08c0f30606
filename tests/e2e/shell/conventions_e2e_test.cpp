// The conventions of the field's other tools, as a user meets them: --version of
// both programs, the JSON document on standard output (--json -), addresses copied
// from --list, lspci and sysfs, the reason beside a failed discovery, and the
// nearest known word after an unknown command or option.
#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/lab.h"

namespace {

using veldtest::RunResult;
using veldtest::veldlab;

// The text without its "System Time" lines (show prints the host's clock).
std::string withoutClock(const std::string& text) {
    std::string out;
    for (const std::string& line : veldtest::lines(text))
        if (line.rfind("System Time", 0) != 0)
            out += line + "\n";
    return out;
}

// ---- --version ----

TEST(ConventionsE2E, VersionNamesProgramReleaseAndBuild) {
    for (const char* program : {"veldrun", "veldlab"}) {
        veldtest::RunOptions o;
        o.unsetEnv = {"TESSEL_LAB"};
        const RunResult r = veldtest::run(veldtest::binPath(program), {"--version"}, o);
        EXPECT_EQ(r.status, 0) << program;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(std::string(program) + R"( 4\.15\.0 \([^()\n]+\)\n)")))
            << program << ": " << r.out;
        EXPECT_EQ(r.err, "") << program;
    }
    // Nothing else runs: no banner, no discovery, whatever else the line holds.
    veldtest::RunOptions o;
    o.unsetEnv = {"TESSEL_LAB"};
    const RunResult withTarget =
        veldtest::run(veldtest::binPath("veldrun"), {"-i", "1", "--version", "show"}, o);
    EXPECT_EQ(withTarget.status, 0);
    EXPECT_EQ(veldtest::lines(withTarget.out).size(), 1u) << withTarget.out;
}

TEST(ConventionsE2E, MakeFirmwareTakesFwVersionAndStillTheOldSpelling) {
    veldtest::TempDir dir;
    const RunResult plain =
        veldlab({"make-firmware", "orrin2", dir.file("new.bin"), "--fw-version", "1.2.5.0"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    const RunResult old = veldlab({"make-firmware", "orrin2", dir.file("old.bin"), "--version", "1.2.5.0"});
    ASSERT_EQ(old.status, 0) << old.err;
    EXPECT_EQ(old.err, "veldlab: make-firmware: --version is deprecated for the firmware version; use "
                       "--fw-version.\n");
    const RunResult other = veldlab({"make-firmware", "orrin2", dir.file("default.bin")});
    ASSERT_EQ(other.status, 0);
    // The old spelling gives the same image, and the version is in it.
    EXPECT_EQ(veldtest::readFile(dir.file("old.bin")), veldtest::readFile(dir.file("new.bin")));
    EXPECT_NE(veldtest::readFile(dir.file("default.bin")), veldtest::readFile(dir.file("new.bin")));
    // --version without a dotted value is the program's version.
    const RunResult version = veldlab({"make-firmware", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("veldlab 4.15.0 (", 0), 0u) << version.out;
    EXPECT_EQ(veldlab({"make-firmware", "orrin2", dir.file("x.bin"), "--fw-version", "1.2"}).status, 2);
}

// ---- the JSON document on standard output ----

// A lab of the demo profile in a temporary folder, made by veldlab.
class ConventionsLab : public veldtest::LabTest {
  protected:
    void SetUp() override {
        const RunResult r = initLab("demo");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // veldrun's standard output piped into Python's json module (run by bash, as a user
    // types it): Python prints the document's status, exit code and number of
    // collections, then bash prints veldrun's exit status.
    RunResult pipedToPython(const std::string& args) const {
        veldtest::RunOptions o;
        o.env = {{"TESSEL_LAB", lab()}, {"VELDRUN", veldtest::binPath("veldrun")}};
        return veldtest::run(
            "/bin/bash",
            {"-c", "\"$VELDRUN\" " + args +
                       " | python3 -c 'import json, sys; d = json.load(sys.stdin); "
                       "s = d[\"tessel\"][\"status\"]; print(s[\"status\"], s[\"exit-code\"], "
                       "len(d[\"tessel\"].get(\"collections\", {})))'"
                       "; echo veldrun ${PIPESTATUS[0]}"},
            o);
    }
};

TEST_F(ConventionsLab, JsonToStandardOutputReadsInAPipe) {
    struct Case {
        std::vector<std::string> args;
        std::string status; // what the document says, and how many collections it holds
        int exit;
        bool python; // also piped through Python's json module by bash, as a user types it
    } cases[] = {
        {{"--json", "-", "-i", "1", "show"}, "success 0 1", 0, true},
        {{"-j", "-", "-i", "9", "show"}, "failed 1 0", 1, true}, // selection fails
        {{"--json", "-", "--list"}, "success 0 1", 0, false},
        {{"--json", "-", "-i", "1", "frobnicate"}, "failed 1 0", 1, false}, // unknown command
        {{"--json", "-", "-i", "1", "--bogus"}, "failed 1 0", 1, false},    // option error, usage on stderr
    };
    for (const Case& c : cases) {
        const std::string words = ::testing::PrintToString(c.args);
        const RunResult r = veldrun(c.args);
        EXPECT_EQ(r.status, c.exit) << words;
        const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << words << "\n" << r.out;
        const nlohmann::json& status = doc["tessel"]["status"];
        EXPECT_EQ(status["status"].get<std::string>() + " " + std::to_string(status["exit-code"].get<int>()) +
                      " " +
                      std::to_string(doc["tessel"].value("collections", nlohmann::json::object()).size()),
                  c.status)
            << words;
        if (c.python) {
            std::string line;
            for (const std::string& w : c.args)
                line += " " + w;
            const RunResult piped = pipedToPython(line);
            EXPECT_EQ(piped.status, 0) << words;
            EXPECT_EQ(veldtest::lines(piped.out),
                      (std::vector<std::string>{c.status, "veldrun " + std::to_string(c.exit)}))
                << words << "\n"
                << piped.err;
        }
    }
}

TEST_F(ConventionsLab, JsonToStandardOutputMovesTheConsoleToStandardError) {
    const RunResult file = veldrun({"--json", dir_.file("show.json"), "-i", "1", "show"});
    const RunResult piped = veldrun({"--json", "-", "-i", "1", "show"});
    ASSERT_EQ(file.status, 0);
    ASSERT_EQ(piped.status, 0);
    // Standard output holds the document alone, standard error what the console showed.
    EXPECT_EQ(file.err, "");
    EXPECT_EQ(withoutClock(piped.err), withoutClock(file.out));
    const nlohmann::json doc = nlohmann::json::parse(piped.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << piped.out;
    nlohmann::json fromFile = nlohmann::json::parse(veldtest::readFile(dir_.file("show.json")));
    nlohmann::json collections = doc["tessel"]["collections"];
    collections["show-info"].erase("system-time");
    fromFile["tessel"]["collections"]["show-info"].erase("system-time");
    EXPECT_EQ(collections, fromFile["tessel"]["collections"]);
    EXPECT_EQ(doc["tessel"]["utility"]["arguments"][1], "-");
    // No file named "-" is made.
    EXPECT_NE(access(dir_.file("-").c_str(), F_OK), 0);
}

// ---- addresses copied from other tools ----

TEST_F(ConventionsLab, AddressFormsOfOtherToolsSelectTheSameDevice) {
    const RunResult list = veldrun({"--json", "-", "--list"});
    ASSERT_EQ(list.status, 0);
    const nlohmann::json devices = nlohmann::json::parse(list.out)["tessel"]["collections"]["list-devices"];
    ASSERT_GE(devices.size(), 4u);
    // Switch 2 of the demo lab sits in PCI domain 1; its slot is written as lspci -D and sysfs
    // write it, beside the listing's own fields, and as veldlab show prints it.
    const nlohmann::json& sw = devices[1]["switch-device"];
    EXPECT_EQ(sw["pcie-address"], "(01:20:00:00-PCI)");
    EXPECT_EQ(sw["pci-slot"], "0001:20:00.0");
    EXPECT_NE(veldlab({"show", lab()}).out.find("orrin2-b0 (switch): pcie 0001:20:00.0\n"),
              std::string::npos);
    // Expander 4's SAS address as the listing prints it.
    const nlohmann::json& ex = devices[3]["expander-device"];
    EXPECT_EQ(ex["wwid"], "500605b0:000272bf");
    EXPECT_EQ(ex.count("pci-slot"), 0u);

    const std::vector<std::vector<std::string>> groups[] = {
        {{"-i", "2"}, {"-pci", "1:20:0:0"}, {"-pci", sw["pci-slot"].get<std::string>()}},
        {{"-i", "4"}, {"-wwid", "500605b0000272bf"}, {"-wwid", ex["wwid"].get<std::string>()}},
    };
    for (const auto& forms : groups) {
        std::string first;
        for (const auto& target : forms) {
            std::vector<std::string> args = target;
            args.push_back("show");
            const RunResult r = veldrun(args);
            EXPECT_EQ(r.status, 0) << target[1] << r.out;
            if (first.empty())
                first = withoutClock(r.out);
            else
                EXPECT_EQ(withoutClock(r.out), first) << target[1];
        }
    }
}

// ---- did you mean ----

TEST_F(ConventionsLab, HelpOptionOfACommandPrintsItsHelpPage) {
    // "cmd --help" and "cmd -h" print what "help cmd" prints, and succeed; with more
    // words they are options like any other (and refused by commands that lack them).
    for (const char* word : {"--help", "-h"}) {
        for (const char* command : {"dl", "show", "lm", "otc", "xmltobin"}) {
            SCOPED_TRACE(std::string(command) + " " + word);
            const RunResult asked = veldrun({"-i", "1", command, word});
            const RunResult help = veldrun({"-i", "1", "help", command});
            EXPECT_EQ(asked.status, 0) << asked.out << asked.err;
            EXPECT_EQ(asked.out, help.out);
            EXPECT_EQ(asked.err, help.err);
        }
    }
    const RunResult r = veldrun({"-i", "1", "show", "-h", "-spi"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.find("Show operations:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ERROR: Invalid command. Unknown argument '-h' specified."), std::string::npos) << r.out;
}

TEST_F(ConventionsLab, UnknownWordsGetTheNearestKnownOne) {
    struct Case {
        std::vector<std::string> args;
        std::string error;      // the message the run already printed
        std::string suggestion; // the line right after it; "" for none
    } cases[] = {
        {{"--lsit"}, "ERROR: Invalid argument '--lsit'", "Did you mean '--list'?"},
        {{"-i", "1", "shwo"}, "ERROR: Invalid or unknown command 'shwo'", "Did you mean 'show'?"},
        {{"-i", "1", "dl", "-ff", "fw.bin"},
         "ERROR: Unknown '-ff' command line option specified.",
         "Did you mean '-f'?"},
        {{"-i", "1", "frobnicate"}, "ERROR: Invalid or unknown command 'frobnicate'", ""},
    };
    for (const Case& c : cases) {
        const RunResult r = veldrun(c.args);
        EXPECT_EQ(r.status, 1) << c.error;
        const std::vector<std::string> lines = veldtest::lines(r.out);
        const auto at = std::find(lines.begin(), lines.end(), c.error);
        ASSERT_NE(at, lines.end()) << r.out;
        ASSERT_NE(at + 1, lines.end());
        if (c.suggestion.empty())
            EXPECT_EQ(r.out.find("Did you mean"), std::string::npos) << r.out;
        else
            EXPECT_EQ(*(at + 1), c.suggestion);
    }
}

} // namespace
