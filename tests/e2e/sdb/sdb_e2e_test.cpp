// veldrun -sdb against a switch served by `veldlab serve-sdb`: the device
// list, selection, and the ways discovery on a port fails. The lab's
// counters show that serial discovery looks at nothing on PCIe or SCSI.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <pty.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/lab.h"
#include "tests/support/served.h"

namespace {

using veldtest::RunResult;
using veldtest::ServedSdb;

const char* const kDevice = "orrin2-b0";
const std::string kDiscoveryFailed = "ERROR: Discovery failed. Unable to discover any supported device(s).";
const std::string kSdbRow =
    "  1) KRV71096 B0         -                  01.02.03.04      -            Switch    "
    "           SDB     ";

class SdbE2E : public veldtest::LabTest {
  protected:
    void SetUp() override {
        RunResult r = initLab();
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Path of the file in the test directory where the served port writes its trace; the tests
    // read it as lines that start with "send" or "recv".
    std::string tracePath() const { return dir_.file("trace"); }
    // Output lines after the banner and the lab warning.
    std::vector<std::string> body(const RunResult& r) {
        std::vector<std::string> lines = veldtest::lines(r.out);
        // Output shorter than six lines gives an empty body, so it compares unequal to any
        // expected body with lines in it.
        if (lines.size() < 6)
            return {};
        return std::vector<std::string>(lines.begin() + 6, lines.end());
    }
    // Reads the counters that `veldlab stats` prints: each line with a space becomes a key (the
    // text before the first space) and a value (the last word, parsed by stol). For example,
    // "config-reads 0" becomes {"config-reads", 0}. With operator[], a counter the lab does not
    // print reads as 0.
    std::map<std::string, long> stats() {
        RunResult r = veldlab({"stats", lab()});
        std::map<std::string, long> m;
        for (const std::string& l : veldtest::lines(r.out)) {
            size_t sp = l.find(' ');
            if (sp != std::string::npos)
                m[l.substr(0, sp)] = std::stol(l.substr(l.find_last_of(' ') + 1));
        }
        return m;
    }
    // Enables the library's debug log into LOG in the working directory,
    // with extra tessel.ini lines.
    void iniWith(const std::string& extra) {
        // Each call rewrites tessel.ini as a whole, so a setting from an earlier case does not
        // carry over. The log path is absolute, inside the test directory.
        veldtest::writeFile(dir_.file("tessel.ini"), "DEBUG_LOG_LEVEL_ALL = 1\nDEBUG_LOG_FILE = " +
                                                         dir_.file("lib.log") + "\n" + extra);
    }
    std::string libraryLog() { return veldtest::readFile(dir_.file("lib.log")); }
};

TEST_F(SdbE2E, ListShowsTheSwitchReachedOverSdb) {
    auto server = std::make_unique<ServedSdb>(lab(), kDevice, tracePath());
    ASSERT_TRUE(server->ok()) << server->error();
    RunResult r = veldrun({"-sdb", server->path(), "list"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> b = body(r);
    // Two body lines are asserted before b[0] and b[1] are indexed.
    ASSERT_GE(b.size(), 2u) << r.out;
    EXPECT_EQ(b[0], "  DeviceId/RevId         WWID               FwVersion        PCIAddr      Type       "
                    "          Mode    ");
    // The whole row is compared, trailing spaces included, so any change of column width fails
    // here.
    EXPECT_EQ(b[1], kSdbRow);
    // The interactive shell starts with the switch selected.
    r = veldrun({"-sdb", server->path()}, "quit\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("KRV71096 B0> "), std::string::npos) << r.out;
    EXPECT_EQ(server->stop(), 0);
    // Everything went over the port: frames counted by the server, no
    // configuration or MMIO access by veldrun.
    auto s = stats();
    EXPECT_EQ(s["config-reads"], 0);
    EXPECT_EQ(s["mmio-reads"], 0);
    EXPECT_EQ(s["scsi-commands"], 0);
    EXPECT_GT(s["serial-frames-out"], 0);
    EXPECT_GT(s["serial-bytes-in"], 0);
}

TEST_F(SdbE2E, SilentPortFailsWithoutLookingElsewhere) {
    int master = -1, slave = -1;
    char name[128];
    // A fresh pseudo-terminal pair that nothing answers on; name is the slave's path, which
    // veldrun opens as its serial port.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    RunResult r = veldrun({"-sdb", name, "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r),
              (std::vector<std::string>{kDiscoveryFailed,
                                        "ERROR: Nothing answered on the serial port '" + std::string(name) +
                                            "' (check the cable, the device's power and the speed in "
                                            "tessel.ini)."}))
        << r.out << r.err;
    // The host sent the wake-up byte and six probe frames, nothing else.
    std::string sent;
    char buf[256];
    // The master is made non-blocking, so the loop stops at EAGAIN once the queued bytes are
    // drained, instead of waiting forever.
    fcntl(master, F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0)
        sent.append(buf, size_t(n));
    // The length is given explicitly because the probe holds NUL bytes, where a C-string
    // constructor would stop.
    std::string probe = std::string("G\x04\x10\x00\x00\x00\r", 7);
    // The expected bytes are one "\r" followed by six copies of the 7-byte probe, 43 bytes in all;
    // any extra byte fails the comparison.
    std::string expected = "\r";
    for (int i = 0; i < 6; ++i)
        expected += probe;
    EXPECT_EQ(sent, expected);
    close(master);
    close(slave);
    auto s = stats();
    EXPECT_EQ(s["config-reads"], 0);
    EXPECT_EQ(s["mmio-reads"], 0);
    EXPECT_EQ(s["scsi-commands"], 0);
    // A full discovery of the same lab does look at PCIe.
    veldrun({}, "quit\n");
    // A run with no arguments and "quit" on stdin does full discovery. A nonzero count here shows
    // that the zero counts above came from the -sdb path, and not from a lab that counts nothing.
    EXPECT_GT(stats()["config-reads"], 0);
}

// Ports that cannot be used: each fails discovery, and the library log says why.
TEST_F(SdbE2E, PortsThatCannotBeOpened) {
    auto server = std::make_unique<ServedSdb>(lab(), kDevice, tracePath());
    ASSERT_TRUE(server->ok()) << server->error();
    struct Case {
        const char* name;
        std::string ini;
        std::string port;
        std::string logText;
        std::string reason; // the line after the discovery failure, after the port's name
    } cases[] = {
        {"speed index 8", "SDB_SPEED_INDEX = 8\n", server->path(),
         "speed index 8 is not supported (1-7, 9-13)",
         "' is not a terminal or cannot take the settings of tessel.ini."},
        {"XON/XOFF", "SDB_FLOW_CONTROL = 1\n", server->path(), "flow control 1 (XON/XOFF) is not supported",
         "' is not a terminal or cannot take the settings of tessel.ini."},
        {"not a number", "SDB_PARITY = odd\n", server->path(), "SDB_PARITY = 'odd' is not a whole number",
         "' is not a terminal or cannot take the settings of tessel.ini."},
        {"missing port", "", dir_.file("no-such-tty"), "cannot open it: No such file or directory",
         "' does not exist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // lib.log is removed before each case, so the search below only finds lines from this
        // case's run.
        unlink(dir_.file("lib.log").c_str());
        iniWith(c.ini);
        RunResult r = veldrun({"-sdb", c.port, "list"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(body(r), (std::vector<std::string>{kDiscoveryFailed,
                                                     "ERROR: The serial port '" + c.port + c.reason}))
            << r.out << r.err;
        std::string log = libraryLog();
        // The expected log line is "SDB Serial port '<port>' cannot be used: <logText>", with the
        // port exactly as passed on the command line.
        EXPECT_NE(log.find("SDB Serial port '" + c.port + "' cannot be used: " + c.logText),
                  std::string::npos)
            << log;
    }
    // Nothing reached the device.
    EXPECT_EQ(veldtest::readFile(tracePath()), "");
    // The same port with good settings works.
    iniWith("SDB_SPEED_INDEX = 13\nSDB_PARITY = 0\nSDB_FLOW_CONTROL = -1\n");
    RunResult r = veldrun({"-sdb", server->path(), "list"});
    EXPECT_EQ(r.status, 0) << r.out;
    // After the good settings, the library log must show its enumerating-state line, so the port
    // really was used.
    EXPECT_NE(libraryLog().find("SDB enumerating state is 3"), std::string::npos);
}

TEST_F(SdbE2E, PortLockedByAnotherProcess) {
    auto server = std::make_unique<ServedSdb>(lab(), kDevice, tracePath());
    ASSERT_TRUE(server->ok()) << server->error();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    // The child opens the served port, takes an exclusive flock on it, signals the parent through
    // the pipe, then sleeps in pause() until it is killed.
    if (holder == 0) {
        int fd = open(server->path().c_str(), O_RDWR | O_NOCTTY);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c;
    // Blocking on the child's byte ensures veldrun starts only after the lock is held.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    iniWith("");
    RunResult r = veldrun({"-sdb", server->path(), "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r),
              (std::vector<std::string>{kDiscoveryFailed, "ERROR: The serial port '" + server->path() +
                                                              "' is locked by another process."}));
    EXPECT_NE(libraryLog().find("cannot be used: locked by another process"), std::string::npos);
    // The lock goes away when the killed child's descriptor closes at exit. waitpid reaps the
    // child before the port is tried again, so the second list can succeed.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    r = veldrun({"-sdb", server->path(), "list"});
    EXPECT_EQ(r.status, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(SdbE2E, DeviceAnsweringOnlyTheWakeUpReadIsNotListed) {
    // The fault is recorded in the lab before the server starts, so the served device answers
    // under it from the start.
    ASSERT_EQ(veldlab({"fault", lab(), kDevice, "sdb-wake-only"}).status, 0);
    auto server = std::make_unique<ServedSdb>(lab(), kDevice, tracePath());
    ASSERT_TRUE(server->ok()) << server->error();
    RunResult r = veldrun({"-sdb", server->path(), "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(body(r), std::vector<std::string>{kDiscoveryFailed});
    std::vector<std::string> t = veldtest::lines(veldtest::readFile(tracePath()));
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t[2].rfind("send ", 0), 0u) << t[2];
    // Only the length is compared, against a sample line of the same layout; the bytes sent are
    // not checked.
    EXPECT_EQ(t[2].size(), std::string("send 00 00 00 00 3e").size()) << t[2];
    EXPECT_EQ(t[3], "recv 47 04 ff f0 00 00 0d");
    // No trace line from index 3 onward is a send, so after that reply the host sent nothing more
    // to the device.
    for (size_t i = 3; i < t.size(); ++i)
        EXPECT_EQ(t[i].rfind("send", 0), std::string::npos) << t[i];
}

TEST_F(SdbE2E, ServeSdbRefusals) {
    RunResult r = veldlab({"serve-sdb", lab(), "orrin-96"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "veldlab: device 'orrin-96' has no serial debug port\n");
    r = veldlab({"serve-sdb", lab(), "nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "veldlab: no device 'nope' in " + lab() + "/lab.json\n");
    r = veldlab({"serve-sdb", lab()});
    // Leaving out the device is a usage error with status 2, distinct from the status 1 of the
    // refusals around it.
    EXPECT_EQ(r.status, 2);
    // The fault's argument is checked when it is recorded; "X" is not one of G, n or P, and the
    // error names the field path in lab.json.
    r = veldlab({"fault", lab(), kDevice, "sdb-drop", "X"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "veldlab: " + lab() + "/lab.json: device '" + kDevice +
                         "': field 'faults[0].args': fault 'sdb-drop' takes G, n or P (got 'X')\n");
    // A trace file in a directory that does not exist is refused before serving starts, and the
    // system's error text follows the path.
    r = veldlab({"serve-sdb", lab(), kDevice, "--trace", dir_.file("no/such/dir/trace")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "veldlab: " + dir_.file("no/such/dir/trace") + ": No such file or directory\n");
}

} // namespace
