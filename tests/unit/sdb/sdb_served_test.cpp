// The protocol against a switch served by `veldlab serve-sdb`: discovery on
// the port, register values shared with the PCIe path, the exact frames on
// the wire (the server's trace), access widths, and the port faults.
#include "tessel/tessel.h"
#include "tessel/transport/sdb/sdb.h"

#include "tests/support/lab.h"
#include "tests/support/served.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using veldtest::ServedSdb;

const char* const kDevice = "orrin2-b0";
constexpr uint32_t kScratch = 0x2A000100; // a register the host may write, inside a BAR0-AXI window

class SdbServed : public veldtest::LabTest {
  protected:
    void SetUp() override {
        auto r = initLab();
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override {
        if (initialised_)
            TesselExit();
        unsetenv("TESSEL_LAB");
        server_.reset();
    }
    std::string tracePath() const { return dir_.file("trace"); }
    void fault(const std::vector<std::string>& args) {
        std::vector<std::string> a = {"fault", lab(), kDevice};
        a.insert(a.end(), args.begin(), args.end());
        auto r = veldlab(a);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void serve() {
        server_ = std::make_unique<ServedSdb>(lab(), kDevice, tracePath());
        ASSERT_TRUE(server_->ok()) << server_->error();
    }
    void init() {
        setenv("TESSEL_LAB", lab().c_str(), 1);
        ASSERT_EQ(TesselInitialize(), 0u);
        initialised_ = true;
    }
    // Serves the device, initialises the library and discovers on the port.
    uint32_t discoverSerial() {
        if (!server_)
            serve();
        if (!initialised_)
            init();
        return TesselDiscoverDevices(TESSEL_DISCOVERY_SERIAL, server_->path().c_str());
    }
    std::vector<std::string> trace() { return veldtest::lines(veldtest::readFile(tracePath())); }
    // The reply to the wake-up read (32 bits at 0x10000000, the start of the
    // flash window) as the trace shows it, from the lab's flash file: the
    // first `valueBytes` bytes of the big-endian word, then the trailer.
    std::string probeReply(unsigned valueBytes = 4, bool trailer = true) {
        std::string flash = veldtest::readFile(lab() + "/" + kDevice + "/flash-cs0.bin");
        std::string line = "send";
        for (unsigned i = 0; i < valueBytes; ++i) {
            unsigned b = flash.size() >= 4 ? uint8_t(flash[3 - i]) : 0;
            char hex[8];
            snprintf(hex, sizeof hex, " %02x", b);
            line += hex;
        }
        return trailer ? line + " 3e" : line;
    }
    // Trace lines from now on.
    void markTrace() { traceMark_ = trace().size(); }
    std::vector<std::string> traceSinceMark() {
        auto t = trace();
        return std::vector<std::string>(t.begin() + long(std::min(traceMark_, t.size())), t.end());
    }
    uint32_t read32(uint32_t address, uint32_t* value) {
        uint8_t b[4] = {};
        uint32_t st = TesselSwitchMemoryRead(&handle_, address, b, 4);
        *value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        return st;
    }
    uint32_t write32(uint32_t address, uint32_t value) {
        uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        return TesselSwitchMemoryWrite(&handle_, address, b, 4);
    }

    std::unique_ptr<ServedSdb> server_;
    bool initialised_ = false;
    uint32_t handle_ = 1;
    size_t traceMark_ = 0;
};

TEST_F(SdbServed, DiscoversTheSwitchOnThePort) {
    ASSERT_EQ(discoverSerial(), 0u);
    uint32_t count = 0;
    ASSERT_EQ(TesselGetDeviceCount(&count), 0u);
    ASSERT_EQ(count, 1u);
    TesselDeviceInfo info{};
    ASSERT_EQ(TesselGetDeviceInfo(0, sizeof info, &info), 0u);
    EXPECT_EQ(info.handleType, uint32_t(TESSEL_HANDLE_TYPE_SDB));
    EXPECT_EQ(info.deviceClass, uint32_t(TESSEL_DEVICE_CLASS_SWITCH));
    EXPECT_EQ(info.identity1, 0xC034);
    EXPECT_EQ(info.identity2, 0xB0);
    // Wake-up CR, the probe read, then identification.
    std::vector<std::string> t = trace();
    ASSERT_GE(t.size(), 5u);
    EXPECT_EQ(t[0], "recv 0d");
    EXPECT_EQ(t[1], "recv 47 04 10 00 00 00 0d");
    EXPECT_EQ(t[2], probeReply());
    EXPECT_EQ(t[3], "recv 47 04 ff f0 00 00 0d");
    EXPECT_EQ(t[4], "send c0 34 10 00 3e");
}

// A register written over the port reads back over PCIe, and the reverse.
TEST_F(SdbServed, RegistersAreSharedWithPcie) {
    ASSERT_EQ(discoverSerial(), 0u);
    ASSERT_EQ(write32(kScratch, 0x0D11130A), 0u);
    uint32_t v = 0;
    ASSERT_EQ(read32(kScratch, &v), 0u);
    EXPECT_EQ(v, 0x0D11130Au);

    ASSERT_EQ(TesselDiscoverDevices(TESSEL_DISCOVERY_FULL, nullptr), 0u);
    uint32_t count = 0;
    ASSERT_EQ(TesselGetDeviceCount(&count), 0u);
    bool found = false;
    for (uint32_t i = 0; i < count; ++i) {
        TesselDeviceInfo info{};
        ASSERT_EQ(TesselGetDeviceInfo(i, sizeof info, &info), 0u);
        if (info.handleType != TESSEL_HANDLE_TYPE_PCI || info.identity1 != 0xC034)
            continue;
        found = true;
        handle_ = info.handle;
        ASSERT_EQ(read32(kScratch, &v), 0u);
        EXPECT_EQ(v, 0x0D11130Au);
        ASSERT_EQ(write32(kScratch + 4, 0x13110D00), 0u);
        // The chip id reads the same both ways.
        ASSERT_EQ(read32(0xFFF00000, &v), 0u);
        EXPECT_EQ(v, 0xC0341000u);
    }
    ASSERT_TRUE(found);

    ASSERT_EQ(TesselDiscoverDevices(TESSEL_DISCOVERY_SERIAL, server_->path().c_str()), 0u);
    handle_ = 1;
    ASSERT_EQ(read32(kScratch + 4, &v), 0u);
    EXPECT_EQ(v, 0x13110D00u);
    ASSERT_EQ(read32(0xFFF00000, &v), 0u);
    EXPECT_EQ(v, 0xC0341000u);
}

// 'n' follows only a good 32-bit read of the word before; any other command
// in between makes the next read a full frame again.
TEST_F(SdbServed, ReadNextFrameOnlyAfterTheWordBefore) {
    ASSERT_EQ(discoverSerial(), 0u);
    ASSERT_EQ(write32(kScratch, 0x11111111), 0u);
    ASSERT_EQ(write32(kScratch + 4, 0x22222222), 0u);
    ASSERT_EQ(write32(kScratch + 8, 0x33333333), 0u);
    uint32_t v = 0;
    uint8_t half[2];
    struct Case {
        const char* name;
        std::vector<std::string> frames; // recv lines expected
        std::function<void()> run;
    } cases[] = {
        {"A then A+4",
         {"recv 47 04 2a 00 01 00 0d", "recv 6e 0d"},
         [&] {
             ASSERT_EQ(read32(kScratch, &v), 0u);
             EXPECT_EQ(v, 0x11111111u);
             ASSERT_EQ(read32(kScratch + 4, &v), 0u);
             EXPECT_EQ(v, 0x22222222u);
         }},
        {"16-bit read between",
         {"recv 47 04 2a 00 01 00 0d", "recv 47 02 2a 00 01 08 0d", "recv 47 04 2a 00 01 04 0d"},
         [&] {
             ASSERT_EQ(read32(kScratch, &v), 0u);
             ASSERT_EQ(TesselSwitchMemoryRead(&handle_, kScratch + 8, half, 2), 0u);
             EXPECT_EQ(half[0], 0x33);
             ASSERT_EQ(read32(kScratch + 4, &v), 0u);
             EXPECT_EQ(v, 0x22222222u);
         }},
        {"write between",
         {"recv 47 04 2a 00 01 00 0d", "recv 50 04 2a 00 01 08 33 33 33 33 0d", "recv 47 04 2a 00 01 04 0d"},
         [&] {
             ASSERT_EQ(read32(kScratch, &v), 0u);
             ASSERT_EQ(write32(kScratch + 8, 0x33333333), 0u);
             ASSERT_EQ(read32(kScratch + 4, &v), 0u);
             EXPECT_EQ(v, 0x22222222u);
         }},
        {"not the next word",
         {"recv 47 04 2a 00 01 00 0d", "recv 47 04 2a 00 01 08 0d"},
         [&] {
             ASSERT_EQ(read32(kScratch, &v), 0u);
             ASSERT_EQ(read32(kScratch + 8, &v), 0u);
             EXPECT_EQ(v, 0x33333333u);
         }},
        {"larger transfer in words",
         {"recv 47 04 2a 00 01 00 0d", "recv 6e 0d", "recv 6e 0d"},
         [&] {
             uint8_t b[12];
             ASSERT_EQ(TesselSwitchMemoryRead(&handle_, kScratch, b, 12), 0u);
             EXPECT_EQ(b[0], 0x11);
             EXPECT_EQ(b[4], 0x22);
             EXPECT_EQ(b[8], 0x33);
         }},
    };
    for (const Case& c : cases) {
        markTrace();
        c.run();
        std::vector<std::string> recv;
        for (const std::string& l : traceSinceMark())
            if (l.rfind("recv", 0) == 0)
                recv.push_back(l);
        EXPECT_EQ(recv, c.frames) << c.name;
    }
}

// 8- and 16-bit accesses reach single bytes of a word; odd sizes go byte by
// byte, sizes of 2 mod 4 in halves.
TEST_F(SdbServed, NarrowAccesses) {
    ASSERT_EQ(discoverSerial(), 0u);
    ASSERT_EQ(write32(kScratch, 0xA1B2C3D4), 0u);
    uint8_t one = 0x0D;
    ASSERT_EQ(TesselSwitchMemoryWrite(&handle_, kScratch + 1, &one, 1), 0u);
    uint8_t two[2] = {0x13, 0x11};
    ASSERT_EQ(TesselSwitchMemoryWrite(&handle_, kScratch + 2, two, 2), 0u);
    uint32_t v = 0;
    ASSERT_EQ(read32(kScratch, &v), 0u);
    EXPECT_EQ(v, 0x11130DD4u);

    markTrace();
    uint8_t b[6] = {};
    ASSERT_EQ(TesselSwitchMemoryRead(&handle_, kScratch, b, 3), 0u);
    EXPECT_EQ(b[0], 0xD4);
    EXPECT_EQ(b[1], 0x0D);
    EXPECT_EQ(b[2], 0x13);
    ASSERT_EQ(TesselSwitchMemoryRead(&handle_, kScratch, b, 6), 0u);
    EXPECT_EQ(b[1], 0x0D);
    EXPECT_EQ(b[3], 0x11);
    std::vector<std::string> t = traceSinceMark();
    const std::vector<std::string> expected = {
        "recv 47 01 2a 00 01 00 0d", "send d4 3e",    "recv 47 01 2a 00 01 01 0d", "send 0d 3e",
        "recv 47 01 2a 00 01 02 0d", "send 13 3e",    "recv 47 02 2a 00 01 00 0d", "send 0d d4 3e",
        "recv 47 02 2a 00 01 02 0d", "send 11 13 3e", "recv 47 02 2a 00 01 04 0d", "send 00 00 3e",
    };
    EXPECT_EQ(t, expected);
}

TEST_F(SdbServed, ShortReplyIsRetried) {
    fault({"sdb-short", "2"});
    // The probe read loses two attempts to 3-byte replies and gets the third.
    ASSERT_EQ(discoverSerial(), 0u);
    std::vector<std::string> t = trace();
    ASSERT_GE(t.size(), 9u);
    const std::vector<std::string> expected = {
        "recv 0d",
        "recv 47 04 10 00 00 00 0d",
        probeReply(3, false),
        "recv 47 04 10 00 00 00 0d",
        probeReply(3, false),
        "recv 47 04 10 00 00 00 0d",
        probeReply(),
        "recv 47 04 ff f0 00 00 0d",
        "send c0 34 10 00 3e",
    };
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 9), expected);
}

// A failed 'n' attempt is retried as a full frame.
TEST_F(SdbServed, IgnoredReadNextIsRetriedAsFullFrame) {
    fault({"sdb-n-ignored"});
    ASSERT_EQ(discoverSerial(), 0u);
    ASSERT_EQ(write32(kScratch + 4, 0x44332211), 0u);
    uint32_t v = 0;
    ASSERT_EQ(read32(kScratch, &v), 0u);
    markTrace();
    ASSERT_EQ(read32(kScratch + 4, &v), 0u);
    EXPECT_EQ(v, 0x44332211u);
    EXPECT_EQ(traceSinceMark(),
              (std::vector<std::string>{"recv 6e 0d", "recv 47 04 2a 00 01 04 0d", "send 44 33 22 11 3e"}));
}

TEST_F(SdbServed, WriteWithoutReplyFails) {
    fault({"sdb-drop", "P"});
    ASSERT_EQ(discoverSerial(), 0u);
    EXPECT_EQ(write32(kScratch, 5), 1u);
    uint8_t b = 1;
    EXPECT_EQ(TesselSwitchMemoryWrite(&handle_, kScratch, &b, 1), 1u);
    uint32_t v = 0;
    EXPECT_EQ(read32(0xFFF00000, &v), 0u);
}

TEST_F(SdbServed, DevicesThatAreNotAdded) {
    struct Case {
        const char* fault;
    } cases[] = {{"sdb-silent"}, {"sdb-wake-only"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        veldlab({"clear-faults", lab()});
        fault({c.fault});
        server_ = std::make_unique<ServedSdb>(lab(), kDevice, tracePath());
        ASSERT_TRUE(server_->ok());
        EXPECT_EQ(discoverSerial(), uint32_t(TESSEL_STATUS_NO_DEVICES));
        uint32_t count = 0;
        EXPECT_EQ(TesselGetDeviceCount(&count), 1u);
        if (std::string(c.fault) == "sdb-wake-only") {
            // It answered the probe; the identification got nothing.
            std::vector<std::string> t = trace();
            ASSERT_GE(t.size(), 3u);
            EXPECT_EQ(t[2], probeReply());
        }
    }
}

// Noise after the wake-up byte is thrown away before the first command.
TEST_F(SdbServed, GarbageAfterWakeUpIsFlushed) {
    fault({"sdb-garbage"});
    ASSERT_EQ(discoverSerial(), 0u);
    TesselDeviceInfo info{};
    ASSERT_EQ(TesselGetDeviceInfo(0, sizeof info, &info), 0u);
    EXPECT_EQ(info.identity1, 0xC034);
    EXPECT_EQ(trace()[1], "send 0d 0a 00 ff 11 13 3e 20");
}

// Reply bytes further apart than a byte time (but within the deadline) make
// one good reply.
TEST_F(SdbServed, SpacedReplyBytes) {
    fault({"sdb-byte-delay", "15000"});
    ASSERT_EQ(discoverSerial(), 0u);
    uint32_t v = 0;
    ASSERT_EQ(read32(0xFFF00000, &v), 0u);
    EXPECT_EQ(v, 0xC0341000u);
}

TEST_F(SdbServed, ReplyLaterThanTheDeadlineFails) {
    ASSERT_EQ(discoverSerial(), 0u);
    // Restart the server with every reply a second late: every attempt gives up.
    TesselExit();
    initialised_ = false;
    server_.reset();
    fault({"sdb-delay", "1000"});
    serve();
    init();
    EXPECT_EQ(TesselDiscoverDevices(TESSEL_DISCOVERY_SERIAL, server_->path().c_str()),
              uint32_t(TESSEL_STATUS_NO_DEVICES));
}

// The protocol has no check: a value byte lost on the line, followed by the
// trailer, is taken as the value.
TEST_F(SdbServed, DroppedValueByteIsNotDetected) {
    ASSERT_EQ(discoverSerial(), 0u);
    ASSERT_EQ(write32(kScratch, 0x11223344), 0u);
    TesselExit();
    initialised_ = false;
    server_.reset();
    fault({"sdb-drop-byte", "1"});
    serve();
    auto port = std::make_unique<tessel::sdb::SerialPort>();
    tessel::sdb::SerialSettings s;
    s.port = server_->path();
    std::string why;
    ASSERT_EQ(port->open(s, &why), 0u) << why;
    tessel::sdb::SdbLink link(std::move(port));
    uint32_t v = 0;
    ASSERT_EQ(link.read(kScratch, 4, &v), 0u);
    EXPECT_EQ(v, 0x2233443Eu);
    ASSERT_EQ(link.read(kScratch, 4, &v), 0u);
    EXPECT_EQ(v, 0x11223344u);
}

// A reply that comes after its read gave up lands during the retry; the
// extra reply is thrown away before the next command.
TEST_F(SdbServed, LateReplyIsFlushedBeforeTheNextCommand) {
    ASSERT_EQ(discoverSerial(), 0u);
    ASSERT_EQ(write32(kScratch, 0xAAAA0001), 0u);
    ASSERT_EQ(write32(kScratch + 0x100, 0xBBBB0002), 0u);
    TesselExit();
    initialised_ = false;
    server_.reset();
    // The port on its own, without discovery: the first reply is 150 ms late.
    fault({"sdb-delay", "150", "1"});
    serve();
    auto port = std::make_unique<tessel::sdb::SerialPort>();
    tessel::sdb::SerialSettings s;
    s.port = server_->path();
    std::string why;
    ASSERT_EQ(port->open(s, &why), 0u) << why;
    tessel::sdb::SdbLink link(std::move(port));
    uint32_t v = 0;
    ASSERT_EQ(link.read(kScratch, 4, &v), 0u);
    EXPECT_EQ(v, 0xAAAA0001u);
    usleep(100000); // the retry's own reply arrives meanwhile
    ASSERT_EQ(link.read(kScratch + 0x100, 4, &v), 0u);
    EXPECT_EQ(v, 0xBBBB0002u);
    std::vector<std::string> recv;
    for (const std::string& l : trace())
        if (l.rfind("recv", 0) == 0)
            recv.push_back(l);
    EXPECT_EQ(recv, (std::vector<std::string>{"recv 47 04 2a 00 01 00 0d", "recv 47 04 2a 00 01 00 0d",
                                              "recv 47 04 2a 00 02 00 0d"}));
    // Reconnecting keeps working from the stored settings.
    ASSERT_EQ(link.reconnect(), 0u);
    ASSERT_EQ(link.read(kScratch, 4, &v), 0u);
    EXPECT_EQ(v, 0xAAAA0001u);
}

} // namespace
