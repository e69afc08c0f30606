// The conventions of the field's other tools, as a user meets them: --version of
// both programs, the JSON document on standard output (--json -), addresses copied
// from --list, lspci and sysfs, the reason beside a failed discovery, and the
// nearest known word after an unknown command or option.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace {

using veldtest::RunResult;

RunResult veldlab(const std::vector<std::string>& args) {
    return veldtest::run(veldtest::binPath("veldlab"), args);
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

} // namespace
