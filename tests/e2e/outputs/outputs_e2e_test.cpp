// Every command that writes a file the user names, against the targets that
// break naive writers: a full disk, a symbolic link, a device node and a
// read-only working folder. A failure must be reported (exit status 1 and the
// command's own message), leave a file that was there before unchanged, and
// neither create nor remove anything else; a link stays a link.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "tests/support/lab.h"

namespace fs = std::filesystem;
using veldtest::RunResult;

namespace {

const std::string kXml = veldtest::srcPath("data/xml");

// One file-writing command; OUT stands for the output path, IN for a binary
// SBR image made in the set-up.
struct Writer {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> failure; // lines (or line beginnings) printed when the save fails
};

const std::vector<Writer>& writers() {
    static const std::vector<Writer> w = {
        {"ul -f (PCIe switch)",
         {"-i", "2", "ul", "-f", "-o", "OUT", "-offset", "0", "-size", "100", "-s"},
         {"ERROR: Unable to write the contents to the file 'OUT'",
          "ERROR: Image has been uploaded but unable to save."}},
        {"ul -b (in-band switch)",
         {"-i", "7", "ul", "-b", "EF", "-o", "OUT", "-s"},
         {"ERROR: Unable to write the contents to the file 'OUT'",
          "ERROR: Image has been uploaded but unable to save."}},
        {"ul -r (expander)",
         {"-i", "5", "ul", "-r", "1", "-o", "OUT", "-s"},
         {"ERROR: Unable to write the contents to the file 'OUT'",
          "ERROR: Image has been uploaded but unable to save."}},
        {"sbr -u -b",
         {"-i", "2", "sbr", "-u", "-b", "OUT"},
         {"ERROR: Unable to write the contents to the file 'OUT'", "ERROR: Failed to upload the SBR image."}},
        {"sbr -u -x",
         {"-i", "2", "sbr", "-u", "-x", kXml + "/orrin2_sbr.xml", "-xsd", kXml + "/orrin2_sbr.xsd", "-o",
          "OUT"},
         {"ERROR: Unable to Save SBR Output XML doc.", "ERROR: Failed to create XML output"}},
        {"mem -o (PCIe switch)",
         {"-i", "1", "mem", "-rd", "1000", "4", "-o", "OUT"},
         {"ERROR: Write failed. Written size '0' and actual size '16' bytes.",
          "ERROR: Unable to write the contents to the file 'OUT'"}},
        {"mem -o (in-band switch)",
         {"-i", "7", "mem", "-rd", "A0000100", "2", "-o", "OUT"},
         {"ERROR: Write failed. Written size '0' and actual size '8' bytes.",
          "ERROR: Unable to write the contents to the file 'OUT'"}},
        {"bintoxml",
         {"bintoxml", "-x", kXml + "/orrin2_sbr.xml", "-b", "IN", "-o", "OUT"},
         {"ERROR: Unable to Save SBR Output XML doc.", "ERROR: Failed to create the output XML file 'OUT'."}},
        {"xmltoxml",
         {"xmltoxml", "-x", kXml + "/vesko_mfg.xml", "-o", "OUT"},
         {"ERROR: Unable to save the output XML file 'OUT'.",
          "ERROR: Failed to create the output XML file."}},
        {"xmltobin",
         {"xmltobin", "-x", kXml + "/vesko_mfg.xml", "-o", "OUT"},
         {"ERROR: Unable to generate a Bin file", "ERROR: Failed to create the binary output."}},
        {"--json", {"--json", "OUT", "--list"}, {"ERROR: Write failed. Written size '0' and actual size '"}},
        {"--log", {"--log", "OUT", "--list"}, {"ERROR: Unable to write to the log file 'OUT'."}},
    };
    return w;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Every entry below a folder, links not followed: path -> kind and contents.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = e.path().lexically_relative(dir).string();
        const fs::file_status s = e.symlink_status();
        if (fs::is_symlink(s))
            out[rel] = "link:" + fs::read_symlink(e.path()).string();
        else if (fs::is_character_file(s))
            out[rel] = "chr";
        else if (fs::is_regular_file(s)) {
            const std::string data = veldtest::readFile(e.path().string());
            out[rel] = data.size() <= 64 ? "file:" + data
                                         : "file of " + std::to_string(data.size()) + " bytes, hash " +
                                               std::to_string(std::hash<std::string>{}(data));
        } else
            out[rel] = "dir";
    }
    return out;
}

bool hasLineStart(const RunResult& r, const std::string& start) {
    for (const std::string& l : veldtest::lines(r.out))
        if (l.compare(0, start.size(), start) == 0)
            return true;
    return false;
}

class OutputsE2E : public veldtest::LabTest {
  protected:
    void SetUp() override {
        RunResult r = initLab("demo");
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* d : {"work", "out", "tmp"})
            fs::create_directory(dir_.file(d));
        runOptions_.stdinText = "\n\n\n"; // the questions of the XML query step, answered with the defaults
        runOptions_.env["TMPDIR"] = dir_.file("tmp");
        runOptions_.unsetEnv = {"XTOOLS_SUPPORT_FILES"};
        r = veldrunIn(dir_.file("work"), {"-i", "2", "sbr", "-u", "-b", dir_.file("in.bin")});
        ASSERT_EQ(r.status, 0) << r.out;
    }
    void TearDown() override {
        for (const std::string& m : mounts_)
            umount2(m.c_str(), MNT_DETACH);
    }
    RunResult runWriter(const Writer& w, const std::string& out, const std::string& cwd) {
        std::vector<std::string> args;
        for (const std::string& a : w.args)
            args.push_back(a == "OUT" ? out : a == "IN" ? dir_.file("in.bin") : a);
        return veldrunIn(cwd, args);
    }
    // A small tmpfs at path; false when it cannot be mounted (not root).
    bool mountTmpfs(const std::string& path, const char* options) {
        fs::create_directories(path);
        if (mount("tmpfs", path.c_str(), "tmpfs", 0, options) != 0)
            return false;
        mounts_.push_back(path);
        return true;
    }
    // Checks a failed save: status, messages, and that the folders look as before.
    void expectFailure(const Writer& w, const RunResult& r, const std::string& out) {
        EXPECT_EQ(r.status, 1) << w.name << "\n" << r.out;
        for (const std::string& line : w.failure)
            EXPECT_TRUE(hasLineStart(r, replaced(line, "OUT", out))) << w.name << ": " << line << "\n"
                                                                     << r.out;
    }
    std::vector<std::string> mounts_;
};

TEST_F(OutputsE2E, AFullDiskFailsEverySaveAndKeepsTheOldFile) {
    const std::string disk = dir_.file("disk");
    if (!mountTmpfs(disk, "size=64k"))
        GTEST_SKIP() << "cannot mount a tmpfs for the full disk: " << strerror(errno);
    const std::string target = disk + "/target";
    veldtest::writeFile(target, "old");
    // Fill the disk to the last block.
    {
        FILE* f = fopen((disk + "/filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string block(4096, 'f');
        while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
        }
        fclose(f);
    }
    const auto disk0 = tree(disk), work0 = tree(dir_.file("work"));
    for (const Writer& w : writers()) {
        // The log is truncated when it is set up and then appended to, message
        // by message (it is a record of the run, readable while it runs); the
        // block the truncation frees takes this short log. Below it fails on a
        // new file.
        if (w.args[0] == "--log")
            continue;
        RunResult r = runWriter(w, target, dir_.file("work"));
        expectFailure(w, r, target);
        EXPECT_EQ(tree(disk), disk0) << w.name;
        EXPECT_EQ(tree(dir_.file("work")), work0) << w.name;
        EXPECT_EQ(tree(dir_.file("tmp")).size(), 0u) << w.name;
    }
    const Writer& log = writers().back();
    RunResult r = runWriter(log, disk + "/new.log", dir_.file("work"));
    expectFailure(log, r, disk + "/new.log");
}

TEST_F(OutputsE2E, ALinkStaysALinkToTheNewFile) {
    const std::string real = dir_.file("out/real");
    const std::string link = dir_.file("work/link");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    for (const Writer& w : writers()) {
        veldtest::writeFile(real, "old");
        RunResult r = runWriter(w, link, dir_.file("work"));
        EXPECT_EQ(r.status, 0) << w.name << "\n" << r.out;
        const auto work = tree(dir_.file("work")), out = tree(dir_.file("out"));
        EXPECT_EQ(work, (std::map<std::string, std::string>{{"link", "link:" + real}})) << w.name;
        ASSERT_EQ(out.size(), 1u) << w.name;
        EXPECT_NE(out.at("real"), "file:old") << w.name;
        EXPECT_GT(out.at("real").size(), 5u) << w.name;
    }
}

TEST_F(OutputsE2E, ADeviceNodeOrALinkToOneIsNeverRemoved) {
    // A node made here when allowed; a link to /dev/full otherwise (and also).
    const std::string node = dir_.file("work/full");
    const bool madeNode = mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
    const std::string link = dir_.file("work/stdout");
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    const auto work0 = tree(dir_.file("work"));
    std::vector<std::string> targets = {link};
    if (madeNode)
        targets.push_back(node);
    for (const std::string& target : targets) {
        for (const Writer& w : writers()) {
            RunResult r = runWriter(w, target, dir_.file("work"));
            expectFailure(w, r, target);
            EXPECT_EQ(tree(dir_.file("work")), work0) << w.name << " " << target;
            EXPECT_EQ(tree(dir_.file("tmp")).size(), 0u) << w.name;
        }
    }
    struct stat st {};
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    if (!madeNode)
        GTEST_SKIP() << "device node not made (not root); the link to /dev/full was checked";
}

TEST_F(OutputsE2E, AReadOnlyWorkingFolderHoldsNoTemporaryFiles) {
    // Read-only even for root: a tmpfs remounted read-only; else a folder
    // without write permission.
    const std::string ro = dir_.file("ro");
    if (mountTmpfs(ro, "size=64k")) {
        ASSERT_EQ(mount("tmpfs", ro.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
    } else {
        fs::create_directory(ro);
        chmod(ro.c_str(), 0555);
        if (access(ro.c_str(), W_OK) == 0)
            GTEST_SKIP() << "cannot make a read-only folder";
    }
    for (const Writer& w : writers()) {
        const std::string out = dir_.file("out/result");
        RunResult r = runWriter(w, out, ro);
        EXPECT_EQ(r.status, 0) << w.name << "\n" << r.out;
        EXPECT_GT(veldtest::readFile(out).size(), 0u) << w.name;
        EXPECT_EQ(tree(dir_.file("out")).size(), 1u) << w.name;
        EXPECT_EQ(tree(dir_.file("tmp")).size(), 0u) << w.name;
        fs::remove(out);
        // An output in the read-only folder itself fails before anything is written.
        r = runWriter(w, "here", ro);
        EXPECT_EQ(r.status, 1) << w.name << "\n" << r.out;
        EXPECT_EQ(tree(ro).size(), 0u) << w.name;
    }
}

} // namespace
