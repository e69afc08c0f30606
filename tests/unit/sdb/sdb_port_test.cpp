// The serial port and frames without a device: settings tables, frame bytes,
// raw mode on a pseudo-terminal, the lock, the receive deadline, closing.
#include "tessel/transport/sdb/sdb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/file.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tessel::sdb;

// A pseudo-terminal pair: the test plays the device on the master side.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    Pty() {
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0)
            path = name;
    }
    ~Pty() {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
    void deviceSends(const std::vector<uint8_t>& bytes) const {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Bytes the host sent, waiting up to 1 s for `count`.
    std::vector<uint8_t> hostSent(size_t count) const {
        std::vector<uint8_t> got;
        for (int i = 0; i < 100 && got.size() < count; ++i) {
            uint8_t buf[64];
            int flags = fcntl(master, F_GETFL);
            fcntl(master, F_SETFL, flags | O_NONBLOCK);
            ssize_t n = read(master, buf, sizeof buf);
            fcntl(master, F_SETFL, flags);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
            else
                usleep(10000);
        }
        return got;
    }
};

SerialSettings settingsFor(const std::string& port) {
    SerialSettings s;
    s.port = port;
    return s;
}

unsigned threadCount() {
    unsigned n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

TEST(SdbSettings, ValueTables) {
    struct Case {
        int speed, data, stop, parity, flow;
        bool ok;
        const char* reasonPart;
    } cases[] = {
        {12, 8, 0, 0, 0, true, ""},
        {1, 5, 1, 1, -1, true, ""},
        {13, 7, 2, 2, 2, true, ""},
        {7, 6, 0, 0, 0, true, ""},
        {9, 8, 0, 0, 0, true, ""},
        {8, 8, 0, 0, 0, false, "speed index 8"},
        {14, 8, 0, 0, 0, false, "speed index 14"},
        {0, 8, 0, 0, 0, false, "speed index 0"},
        {12, 4, 0, 0, 0, false, "data bits 4"},
        {12, 9, 0, 0, 0, false, "data bits 9"},
        {12, 8, 3, 0, 0, false, "stop bits 3"},
        {12, 8, -1, 0, 0, false, "stop bits -1"},
        {12, 8, 0, 3, 0, false, "parity 3"},
        {12, 8, 0, 0, 1, false, "XON/XOFF"},
        {12, 8, 0, 0, 3, false, "flow control 3"},
    };
    for (const Case& c : cases) {
        SerialSettings s;
        s.speedIndex = c.speed;
        s.dataBits = c.data;
        s.stopBits = c.stop;
        s.parity = c.parity;
        s.flowControl = c.flow;
        std::string why;
        EXPECT_EQ(checkSettings(s, &why), c.ok) << c.speed << " " << c.data << " " << c.stop;
        EXPECT_NE(why.find(c.reasonPart), std::string::npos) << why;
    }
    const uint32_t bauds[] = {0, 110,   300,   600,   1200,   2400,   4800, 9600,
                              0, 19200, 38400, 57600, 115200, 230400, 0};
    for (int i = 0; i <= 14; ++i)
        EXPECT_EQ(baudForSpeedIndex(i), bauds[i]) << i;
}

TEST(SdbSettings, ConfigValues) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {{"12", true, 12},  {"-1", true, -1},  {"+2", true, 2}, {"0", true, 0},       {"", false, 0},
                 {"0x4", false, 0}, {"1 2", false, 0}, {"-", false, 0}, {"9999999", false, 0}};
    for (const Case& c : cases) {
        int v = 777;
        EXPECT_EQ(parseSettingValue(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(SdbFrames, BytesAreBigEndianWithCr) {
    EXPECT_EQ(readFrame(0x12345678, 4), (std::vector<uint8_t>{'G', 4, 0x12, 0x34, 0x56, 0x78, 0x0D}));
    EXPECT_EQ(readFrame(0xFFF00000, 1), (std::vector<uint8_t>{'G', 1, 0xFF, 0xF0, 0x00, 0x00, 0x0D}));
    EXPECT_EQ(readNextFrame(), (std::vector<uint8_t>{'n', 0x0D}));
    EXPECT_EQ(writeFrame(0x2A000010, 4, 0xDE0D1113),
              (std::vector<uint8_t>{'P', 4, 0x2A, 0x00, 0x00, 0x10, 0xDE, 0x0D, 0x11, 0x13, 0x0D}));
    EXPECT_EQ(writeFrame(0x10, 2, 0xABCD), (std::vector<uint8_t>{'P', 2, 0, 0, 0, 0x10, 0xAB, 0xCD, 0x0D}));
    EXPECT_EQ(writeFrame(0x10, 1, 0x7F), (std::vector<uint8_t>{'P', 1, 0, 0, 0, 0x10, 0x7F, 0x0D}));
}

// Raw mode: CR, LF, XON and XOFF travel as data in both directions.
TEST(SdbPort, RawModeKeepsControlBytes) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    SerialPort port;
    std::string why;
    ASSERT_EQ(port.open(settingsFor(pty.path), &why), 0u) << why;
    const std::vector<uint8_t> bytes = {0xDE, 0x0D, 0x11, 0x13, 0xAD, 0x0A};
    pty.deviceSends(bytes);
    std::vector<uint8_t> got(6);
    ASSERT_EQ(port.receive(got.data(), got.size()), 0u);
    EXPECT_EQ(got, bytes);
    ASSERT_EQ(port.send(bytes.data(), bytes.size()), 0u);
    EXPECT_EQ(pty.hostSent(bytes.size()), bytes);
}

// A receive takes what it wanted and leaves the rest; a short one fails once
// its deadline passes and hands over what came.
TEST(SdbPort, ReceiveTakesWantedAndTimesOut) {
    Pty pty;
    SerialPort port;
    std::string why;
    ASSERT_EQ(port.open(settingsFor(pty.path), &why), 0u) << why;
    EXPECT_EQ(port.baud(), 115200u);
    EXPECT_EQ(port.receiveBudgetNs(5), 100000000u + 5 * 20 * 8680u);
    pty.deviceSends({1, 2, 3, 4, 5, 6});
    uint8_t buf[8] = {};
    ASSERT_EQ(port.receive(buf, 4), 0u);
    EXPECT_EQ(buf[3], 4);
    size_t got = 0;
    EXPECT_EQ(port.receive(buf, 4, &got), 1u);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(buf[0], 5);
    EXPECT_EQ(buf[1], 6);
    // Bytes that arrive one at a time, further apart than a byte time, still
    // make one receive.
    std::thread device([&] {
        for (uint8_t b : {9, 8, 7, 6}) {
            usleep(5000);
            pty.deviceSends({b});
        }
    });
    EXPECT_EQ(port.receive(buf, 4), 0u);
    device.join();
    EXPECT_EQ(buf[0], 9);
    EXPECT_EQ(buf[3], 6);
    // Flush empties the buffer.
    pty.deviceSends({1, 2});
    usleep(20000);
    port.flush();
    EXPECT_EQ(port.receive(buf, 1, &got), 1u);
    EXPECT_EQ(got, 0u);
}

TEST(SdbPort, RefusedOpens) {
    Pty pty;
    std::string why;
    {
        SerialPort port;
        SerialSettings s = settingsFor(pty.path);
        s.speedIndex = 8;
        EXPECT_EQ(port.open(s, &why), 1u);
        EXPECT_EQ(why, "speed index 8 is not supported (1-7, 9-13)");
        EXPECT_FALSE(port.isOpen());
    }
    {
        SerialPort port;
        SerialSettings s = settingsFor(pty.path);
        s.flowControl = 1;
        EXPECT_EQ(port.open(s, &why), 1u);
        EXPECT_NE(why.find("flow control 1 (XON/XOFF) is not supported"), std::string::npos) << why;
    }
    {
        SerialPort port;
        EXPECT_EQ(port.open(settingsFor("/nonexistent/tty"), &why), 1u);
        EXPECT_EQ(why, "cannot open it: No such file or directory");
    }
    {
        SerialPort port;
        EXPECT_EQ(port.open(settingsFor("/dev/null"), &why), 1u);
        EXPECT_EQ(why, "not a terminal");
    }
}

// A port another process holds locked cannot be opened; once it is free it can.
TEST(SdbPort, LockedByAnotherProcess) {
    Pty pty;
    int holder[2];
    ASSERT_EQ(pipe(holder), 0);
    pid_t child = fork();
    if (child == 0) {
        int fd = open(pty.path.c_str(), O_RDWR | O_NOCTTY);
        flock(fd, LOCK_EX);
        char c = 1;
        (void)!write(holder[1], &c, 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(holder[0], &c, 1), 1);
    SerialPort port;
    std::string why;
    EXPECT_EQ(port.open(settingsFor(pty.path), &why), 1u);
    EXPECT_EQ(why, "locked by another process");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(port.open(settingsFor(pty.path), &why), 0u) << why;
    // A second opener in this process is refused too while the first holds it.
    SerialPort second;
    EXPECT_EQ(second.open(settingsFor(pty.path), &why), 1u);
    port.close();
    EXPECT_EQ(second.open(settingsFor(pty.path), &why), 0u) << why;
    close(holder[0]);
    close(holder[1]);
}

// Close stops and joins the reader before the descriptors go: no thread is
// left behind, and bytes arriving at close time touch nothing freed.
TEST(SdbPort, CloseJoinsTheReader) {
    Pty pty;
    const unsigned before = threadCount();
    for (int i = 0; i < 50; ++i) {
        auto port = std::make_unique<SerialPort>();
        std::string why;
        ASSERT_EQ(port->open(settingsFor(pty.path), &why), 0u) << why;
        EXPECT_EQ(threadCount(), before + 1);
        pty.deviceSends({0x55, 0xAA});
        port.reset();
        EXPECT_EQ(threadCount(), before);
    }
}

// A device that never answers: the read gives up after its attempts, each a
// full frame, and the next one is a full frame again.
TEST(SdbLink, SilentDeviceFailsWithFullFrames) {
    Pty pty;
    auto port = std::make_unique<SerialPort>();
    std::string why;
    ASSERT_EQ(port->open(settingsFor(pty.path), &why), 0u) << why;
    SdbLink link(std::move(port));
    uint32_t value = 0;
    EXPECT_EQ(link.read(0x100, 4, &value), 1u);
    EXPECT_FALSE(link.lastReadValid());
    std::vector<uint8_t> sent = pty.hostSent(6 * 7);
    ASSERT_EQ(sent.size(), 6u * 7);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(std::vector<uint8_t>(sent.begin() + long(7 * i), sent.begin() + long(7 * i + 7)),
                  readFrame(0x100, 4));
    // A write whose reply byte never comes fails.
    EXPECT_EQ(link.write(0x100, 4, 1), 1u);
}

} // namespace
