// The exclusive device lock across every command that changes a device, on
// every way of reach. A run that holds a device (a second veldrun waiting at
// its confirmation prompt, or this test holding the lock file) keeps every
// other run that wants to change the device off it: the other run fails at
// once with the one message naming the device and the holder's process id,
// and the device is left as it was. Reads that change nothing go on, and
// other devices are not held up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/lab.h"
#include "tests/support/served.h"

namespace {

using veldtest::RunResult;
using Words = std::vector<std::string>;

// Entries of the demo lab's device list.
constexpr const char* kOrrin = "1";      // orrin-96, PCIe
constexpr const char* kOrrin2 = "2";     // orrin2-b0, PCIe
constexpr const char* kTolvanHba = "3";  // tolvan-hba, behind a host adapter
constexpr const char* kTolvan = "4";     // tolvan-24, SCSI generic
constexpr const char* kVesko = "5";      // vesko-36, SCSI generic
constexpr const char* kSwitchScsi = "7"; // orrin2-inband, SCSI generic

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string joined(const Words& words) {
    std::string out;
    for (const std::string& w : words)
        out += w + " ";
    return out;
}

class DeviceLockE2E : public veldtest::LabTest {
  protected:
    void SetUp() override {
        RunResult r = initLab("demo");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string lockPath(const std::string& identity) const { return lab() + "/locks/" + identity + ".lock"; }
    // The process id written in a lock file (0 while there is none).
    int holder(const std::string& identity) const {
        return std::atoi(veldtest::readFile(lockPath(identity)).c_str());
    }
    // Every state file of a lab device, by name (the transaction counters aside).
    std::map<std::string, std::string> state(const std::string& device) const {
        std::map<std::string, std::string> out;
        const std::string folder = lab() + "/" + device;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name[0] != '.' && !contains(name, "counters"))
                    out[name] = veldtest::readFile(folder + "/" + name);
            }
            closedir(d);
        }
        return out;
    }
    // The names of the files that differ between two states ("" when none).
    static std::string changed(const std::map<std::string, std::string>& before,
                               const std::map<std::string, std::string>& after) {
        std::string out;
        for (const auto& [name, bytes] : after) {
            auto it = before.find(name);
            if (it == before.end() || it->second != bytes)
                out += name + " ";
        }
        return out;
    }
    // Expects `words` on `device` to be refused by the lock `identity` that
    // process `pid` holds.
    void expectLocked(const char* device, const Words& words, const std::string& identity, int pid) {
        const RunResult r = veldrunOn(device, words, "yes\n");
        EXPECT_EQ(r.status, 1) << joined(words) << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "ERROR: Device '") &&
                    contains(r.out, "' (" + identity + ") is in use by another veldrun run (process " +
                                        std::to_string(pid) + ").\n"))
            << joined(words) << "\n"
            << r.out;
        EXPECT_FALSE(contains(r.out, "SPI access")) << joined(words) << "\n" << r.out;
    }
};

// A second veldrun waits at its confirmation prompt holding the device; the
// runs started meanwhile are refused at once, reads and other devices go on;
// then the first is answered and does its work.
TEST_F(DeviceLockE2E, TwoRunsOnOneDeviceOneProceedsTheOtherFailsAtOnceOtherDevicesProceed) {
    const std::string fw = dir_.file("fw.bin");
    ASSERT_EQ(veldlab({"make-firmware", "orrin2", fw, "--fw-version", "1.2.9.0", "--size", "0x20000"}).status,
              0);
    const std::string image = veldtest::readFile(fw);
    ASSERT_FALSE(image.empty());
    ASSERT_FALSE(contains(veldtest::readFile(lab() + "/orrin2-b0/flash-cs0.bin"), image));

    struct Case {
        const char* device;
        std::string labDevice;
        std::string identity;
        Words first; // waits at its prompt holding the lock
        std::string answer;
        std::string firstSays;
        std::vector<Words> refused; // on the same device while the first waits
        std::vector<Words> reads;   // on the same device: go on
        const char* other;          // another device
        Words otherChange;          // goes on there
        std::string busy;           // a state file the first run itself may still be writing
    };
    const std::vector<Case> cases = {
        {kOrrin2,
         "orrin2-b0",
         "pci-0001-20-00.0",
         {"dl", "-f", fw, "-r", "2"},
         "yes\n",
         "Image has been downloaded successfully.\n",
         {{"dl", "-f", fw, "-r", "1", "-s"},
          {"erase", "-r", "4", "-s"},
          {"sbr", "-e", "-r", "1", "-s"},
          {"ul", "-r", "1", "-o", "copy.bin", "-s"},
          {"mem", "-wd", "FFF00000", "0"},
          {"counters", "-clear"},
          {"ltssm", "-p", "0"},
          {"show", "-spi"}},
         {{"show"}, {"mem", "-rd", "FFF00000"}, {"counters"}},
         kOrrin,
         {"counters", "-clear"},
         "registers.bin"},
        {kSwitchScsi,
         "orrin2-inband",
         "sas-500605b0000a0c00",
         {"erase", "-m"},
         "no\n",
         "'Erase' operation aborted by user.\n",
         {{"erase", "-r", "1", "-s"},
          {"dl", "-f", fw, "-s"},
          {"mem", "-wd", "0", "0"},
          {"reset", "-s"},
          {"cli", "help"},
          {"spdm", "-invalidateslt", "-sg", "0", "-s", "1", "-f"},
          {"db", "-register", "-trace"}},
         {{"show"}, {"mem", "-rd", "0"}},
         kVesko,
         {"cli", "help"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity);
        int answer[2];
        ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
        RunResult firstRun;
        std::thread first([&] {
            veldtest::RunOptions o = labOptions();
            o.stdinFd = answer[0];
            Words args = {"-i", c.device};
            args.insert(args.end(), c.first.begin(), c.first.end());
            firstRun = veldtest::run(veldtest::binPath("veldrun"), args, o);
        });
        // The first run writes its process id into the lock file once it holds
        // the device; it then waits at its prompt for this test's answer.
        int pid = 0;
        for (int i = 0; i < 3000 && pid == 0; ++i) {
            pid = holder(c.identity);
            if (pid == 0)
                ::usleep(10000);
        }
        EXPECT_NE(pid, 0) << "the first run never took the lock";
        EXPECT_NE(pid, ::getpid());
        if (pid != 0) {
            // The first run reads the flash through its window after it took
            // the lock (its registers may still change); the flash and the
            // firmware agent (no IDLE request, no restart) stay as they were.
            std::map<std::string, std::string> before = state(c.labDevice);
            before.erase(c.busy);
            for (const Words& w : c.refused) {
                expectLocked(c.device, w, c.identity, pid);
                std::map<std::string, std::string> after = state(c.labDevice);
                after.erase(c.busy);
                EXPECT_EQ(changed(before, after), "") << joined(w) << "changed the device";
            }
            for (const Words& w : c.reads) {
                const RunResult r = veldrunOn(c.device, w);
                EXPECT_EQ(r.status, 0) << joined(w) << "\n" << r.out;
            }
            const RunResult r = veldrunOn(c.other, c.otherChange);
            EXPECT_EQ(r.status, 0) << joined(c.otherChange) << "\n" << r.out;
        }
        ASSERT_EQ(::write(answer[1], c.answer.data(), c.answer.size()), ssize_t(c.answer.size()));
        ::close(answer[1]);
        first.join();
        ::close(answer[0]);
        EXPECT_TRUE(contains(firstRun.out, c.firstSays)) << firstRun.out;
        EXPECT_FALSE(contains(firstRun.out, "is in use by another veldrun run")) << firstRun.out;
    }
    // The winner's download landed byte for byte.
    EXPECT_TRUE(contains(veldtest::readFile(lab() + "/orrin2-b0/flash-cs0.bin"), image));
}

// Every command that changes an expander takes its lock, whichever way the
// expander is reached; its reads do not.
TEST_F(DeviceLockE2E, EveryChangeOfAnExpanderTakesItsLockAndReadsDoNot) {
    veldtest::writeFile(dir_.file("page.bin"), std::string(16, '\x01'));
    struct Case {
        const char* device;
        std::string labDevice;
        std::string identity;
    };
    for (const Case& c : {Case{kTolvan, "tolvan-24", "sas-500605b0000272bf"},
                          Case{kTolvanHba, "tolvan-hba", "sas-500605b0000274ff"},
                          Case{kVesko, "vesko-36", "sas-500605b000027300"}}) {
        SCOPED_TRACE(c.identity);
        // A run learns the device's lock file; then this test holds it.
        ASSERT_EQ(veldrunOn(c.device, {"cli", "help"}).status, 0);
        const int fd = ::open(lockPath(c.identity).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << lockPath(c.identity);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        const std::string pid = std::to_string(::getpid());
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        ASSERT_EQ(::pwrite(fd, (pid + "\n").data(), pid.size() + 1, 0), ssize_t(pid.size() + 1));

        std::vector<Words> refused = {{"erase", "-r", "1", "-s"},
                                      {"reset", "-wd"},
                                      {"reset", "-perrall"},
                                      {"phy", "-off", "1"},
                                      {"phy", "-on", "1"},
                                      {"sasaddr", "-set", "500605B000027200"},
                                      {"cfg", "-n", "FE00", "-w", "page.bin"},
                                      {"cli", "help"}};
        std::vector<Words> reads = {{"show"}, {"phy", "-err"}, {"sasaddr"}};
        if (c.device == kVesko) { // memory and the route-table registers: the first generation
            refused.push_back({"mem", "-wd", "0", "0"});
            refused.push_back({"route"});
            reads.push_back({"mem", "-rd", "0"});
        }
        const std::map<std::string, std::string> before = state(c.labDevice);
        for (const Words& w : refused) {
            expectLocked(c.device, w, c.identity, ::getpid());
            EXPECT_EQ(changed(before, state(c.labDevice)), "") << joined(w) << "changed the expander";
        }
        for (const Words& w : reads) {
            const RunResult r = veldrunOn(c.device, w);
            EXPECT_EQ(r.status, 0) << joined(w) << "\n" << r.out;
        }
        ::close(fd);
        const RunResult r = veldrunOn(c.device, {"cli", "help"});
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

// A device reached through its serial debug port is named by its port (the
// real path, slashes made dashes): a change takes that lock, a second run is
// refused by it, and reads go on.
TEST_F(DeviceLockE2E, ASerialReachedSwitchIsNamedByItsPort) {
    veldtest::ServedSdb server(lab(), "orrin2-b0");
    ASSERT_TRUE(server.ok()) << server.error();
    char real[4096];
    ASSERT_NE(::realpath(server.path().c_str(), real), nullptr);
    std::string identity = "serial";
    for (const char* c = real; *c != '\0'; ++c)
        identity += *c == '/' ? '-' : *c;
    auto serial = [&](const Words& words) {
        Words args = {"-sdb", server.path()};
        args.insert(args.end(), words.begin(), words.end());
        return veldrun(args);
    };
    RunResult r = serial({"mem", "-wd", "FFF00000", "0"});
    ASSERT_EQ(r.status, 0) << r.out;
    const int fd = ::open(lockPath(identity).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << lockPath(identity);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string pid = std::to_string(::getpid());
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, (pid + "\n").data(), pid.size() + 1, 0), ssize_t(pid.size() + 1));
    r = serial({"mem", "-wd", "FFF00000", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        contains(r.out, "' (" + identity + ") is in use by another veldrun run (process " + pid + ").\n"))
        << r.out;
    r = serial({"mem", "-rd", "FFF00000"});
    EXPECT_EQ(r.status, 0) << r.out;
    ::close(fd);
}

} // namespace
