// Device state through the lab's backends is the same for every process at
// once: a switch's AXI registers (BAR0 windows and the CHIME-AXI window), the
// configuration registers of its hierarchy and of a plain PCI function; the
// state file stays the same size whatever is written; a reset reaches open
// platforms at once.
#include "lab/backend.h"
#include "lab/lab.h"
#include "lab/models/switch.h"

#include "tests/support/run.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using tessel::platform::PciAddress;

namespace {

const char* const kLab = R"({
  "format": 1,
  "devices": [
    {"name": "sw", "type": "switch", "reach": {"pcie": {"segment": 0, "bus": 4, "device": 0, "function": 0}},
     "device-id": "0xC034", "revision": "0xB0", "lanes": 104},
    {"name": "fn", "type": "pci-function", "reach": {"pcie": {"bus": 1, "device": 0, "function": 0}},
     "config": {"0x00": "0x00021af4"}}
  ]
})";

PciAddress at(uint16_t bus, uint16_t dev = 0) {
    PciAddress a;
    a.bus = bus;
    a.device = dev;
    return a;
}

// BAR0 offsets of the switch.
constexpr uint64_t kWindow2A = 0x100000; // AXI 0x2A000000
constexpr uint64_t kWindow10 = 0x300000; // AXI 0x10000000

// One process's view of the lab: the platform and the switch's BAR0.
struct View {
    std::unique_ptr<tessel::platform::Platform> platform;
    std::unique_ptr<tessel::platform::PciResource> resource;
    std::unique_ptr<tessel::platform::MmioRegion> bar0;

    bool open(const std::string& dir) {
        platform = lab::createLabPlatform(dir, nullptr);
        if (!platform || platform->pciHelper().open() != 0 ||
            platform->pciSysfs().openResource(at(4), 0, &resource) != 0)
            return false;
        bar0 = resource->map();
        return bar0 != nullptr;
    }
    auto& helper() { return platform->pciHelper(); }
    // One AXI access through the CHIME-AXI window.
    uint32_t chimeRead(uint32_t axi) {
        bar0->write32(lab::sw::kChimeAddress, axi);
        bar0->write32(lab::sw::kChimeControl, lab::sw::kChimeStartRead);
        return bar0->read32(lab::sw::kChimeData);
    }
    void chimeWrite(uint32_t axi, uint32_t value) {
        bar0->write32(lab::sw::kChimeAddress, axi);
        bar0->write32(lab::sw::kChimeData, value);
        bar0->write32(lab::sw::kChimeControl, lab::sw::kChimeStartWrite);
    }
};

class Gate {
  public:
    Gate() {
        if (pipe(fds_) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~Gate() {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    void post() { (void)!write(fds_[1], "x", 1); }
    bool wait() {
        char c;
        return read(fds_[0], &c, 1) == 1;
    }

  private:
    int fds_[2];
};

class SharedStateTest : public ::testing::Test {
  protected:
    void SetUp() override { veldtest::writeFile(dir_.file("lab.json"), kLab); }
    veldtest::TempDir dir_;
};

} // namespace

TEST_F(SharedStateTest, TwoProcessesSeeEachOthersRegisterWritesAtOnce) {
    View parent;
    ASSERT_TRUE(parent.open(dir_.path())); // opened before the other process writes
    Gate childWrote, parentWrote;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        View v;
        if (!v.open(dir_.path()))
            _exit(2);
        v.bar0->write32(kWindow2A + 0x10, 0x11111111);
        v.chimeWrite(0x2A000100, 0x22222222);
        v.chimeWrite(0x60801004, 0x0000FFFF);                // a register of port 1's window
        v.helper().configWrite(at(4), 0x18, 0x00FF0504);     // upstream port: bus numbers
        v.helper().configWrite(at(5, 2), 0x04, 0x00000000);  // downstream port 2: command
        v.helper().configWrite(at(1), 0x44, 0xCAFEF00D);     // the plain function
        v.bar0->write32(lab::sw::kChimeAddress, 0x2A000200); // left in the window
        childWrote.post();
        if (!parentWrote.wait())
            _exit(3);
        bool ok = v.bar0->read32(kWindow10 + 0x20) == 0x33333333 && v.chimeRead(0x2A000204) == 0x44444444;
        _exit(ok ? 0 : 4);
    }
    ASSERT_TRUE(childWrote.wait());
    EXPECT_EQ(parent.bar0->read32(lab::sw::kChimeAddress), 0x2A000200u); // one window for both
    EXPECT_EQ(parent.bar0->read32(kWindow2A + 0x10), 0x11111111u);
    EXPECT_EQ(parent.chimeRead(0x2A000010), 0x11111111u);
    EXPECT_EQ(parent.bar0->read32(kWindow2A + 0x100), 0x22222222u);
    EXPECT_EQ(parent.chimeRead(0x60801004), 0x0000FFFFu);
    EXPECT_EQ(parent.helper().configRead(at(4), 0x18), 0x00FF0504u);
    EXPECT_EQ(parent.helper().configRead(at(5, 2), 0x04), 0x00100000u); // the status half is kept
    EXPECT_EQ(parent.helper().configRead(at(5, 1), 0x04), 0x00100006u); // factory value of port 1
    EXPECT_EQ(parent.helper().configRead(at(1), 0x44), 0xCAFEF00Du);
    parent.bar0->write32(kWindow10 + 0x20, 0x33333333);
    parent.chimeWrite(0x2A000204, 0x44444444);
    parentWrote.post();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SharedStateTest, ManyWritesKeepTheStateFileAtItsSize) {
    View v;
    ASSERT_TRUE(v.open(dir_.path()));
    std::string path = dir_.file("sw/registers.bin");
    uint64_t size = std::filesystem::file_size(path);
    EXPECT_EQ(size, lab::sw::kStateSize);
    for (uint32_t round = 0; round < 20; ++round)
        for (uint32_t i = 0; i < 1024; ++i)
            v.bar0->write32(kWindow10 + 4 * i, round << 16 | i); // the same 1024 registers, again and again
    EXPECT_EQ(std::filesystem::file_size(path), size);
    EXPECT_EQ(v.bar0->read32(kWindow10 + 4 * 1023), 19u << 16 | 1023);
    EXPECT_EQ(v.chimeRead(0x10000000 + 4 * 5), 19u << 16 | 5);
    auto l = lab::Lab::open(dir_.path(), nullptr);
    ASSERT_TRUE(l);
    std::vector<std::string> lines = l->device("sw")->describe();
    EXPECT_EQ(lines.back(), "1024 host-written register(s)");
}

TEST_F(SharedStateTest, AResetReachesOpenPlatformsAtOnce) {
    View v;
    ASSERT_TRUE(v.open(dir_.path()));
    v.chimeWrite(0x2A000010, 0x12345678);
    v.helper().configWrite(at(4), 0x18, 0x00FF0504);
    v.helper().configWrite(at(1), 0x44, 0xCAFEF00D);
    lab::LabSpec spec;
    std::string error;
    ASSERT_TRUE(lab::loadLabSpec(dir_.path(), &spec, &error)) << error;
    ASSERT_TRUE(lab::initLabState(dir_.path(), spec, &error)) << error;
    EXPECT_EQ(v.bar0->read32(lab::sw::kChimeAddress), 0u);
    EXPECT_EQ(v.bar0->read32(kWindow2A + 0x10), 0u);
    EXPECT_EQ(v.helper().configRead(at(4), 0x18), 0x00090504u); // factory bus numbers
    EXPECT_EQ(v.helper().configRead(at(1), 0x44), 0u);
    EXPECT_EQ(v.helper().configRead(at(1), 0x00), 0x00021af4u);
}

TEST_F(SharedStateTest, AStateFileOfAnotherKindIsRefusedByName) {
    ASSERT_TRUE(lab::Lab::open(dir_.path(), nullptr));
    std::string path = dir_.file("sw/registers.bin");
    std::string bytes = veldtest::readFile(path);
    bytes[0] = 'X';
    veldtest::writeFile(path, bytes);
    std::string error;
    EXPECT_FALSE(lab::Lab::open(dir_.path(), &error));
    EXPECT_EQ(error, dir_.file("lab.json") + ": device 'sw': " + path +
                         ": not the register file of a switch (veldlab reset puts the factory state back)");
    veldtest::writeFile(path, "short");
    EXPECT_FALSE(lab::Lab::open(dir_.path(), &error));
    EXPECT_EQ(error,
              dir_.file("lab.json") + ": device 'sw': " + path +
                  ": holds 5 bytes, the device has 1585152 (veldlab reset puts the factory contents back)");
    // A missing state file is created with the factory state.
    std::filesystem::remove(path);
    EXPECT_TRUE(lab::Lab::open(dir_.path(), &error)) << error;
    EXPECT_EQ(std::filesystem::file_size(path), lab::sw::kStateSize);
}
