// The lab's platform backends: a PCI function answering configuration reads
// from lab.json through the platform interface, BAR registers, mappings,
// faults, persistence, and the transaction counters (also across processes).
#include "lab/backend.h"
#include "lab/lab.h"

#include "tests/support/run.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using tessel::platform::PciAddress;

namespace {

// One PCI function at bus 5: a 32-bit memory BAR 0 of 64 KiB at 0xd0000000, and a 64-bit BAR 2 of
// 1 MiB at 0x3800000000 that fills configuration dwords 0x18 and 0x1c.
const char* const kLab = R"({
  "format": 1,
  "devices": [
    {"name": "fn", "type": "pci-function",
     "reach": {"pcie": {"segment": 0, "bus": 5, "device": 0, "function": 0}},
     "config": {"0x00": "0xc0341000", "0x08": "0x060400b0", "0x0c": "0x00010000", "0x40": "0x12345678"},
     "bars": [{"index": 0, "kind": "mem32", "size": "0x10000", "base": "0xd0000000"},
              {"index": 2, "kind": "mem64", "size": "0x100000", "base": "0x3800000000"}]}
  ]
})";

// Device, function and segment default to 0, so at(5) is 0000:05:00.0.
PciAddress at(uint16_t bus, uint16_t dev = 0, uint16_t fn = 0, uint32_t seg = 0) {
    PciAddress a;
    a.segment = seg;
    a.bus = bus;
    a.device = dev;
    a.function = fn;
    return a;
}

class LabBackendTest : public ::testing::Test {
  protected:
    // Each test starts from kLab with nothing left over from an earlier one.
    void SetUp() override { write(kLab); }
    void write(const std::string& text) {
        veldtest::writeFile(dir_.file("lab.json"), text);
        // Removes whatever the lab stored under the device's name "fn", so writes persisted by an
        // earlier opening cannot show through a freshly written lab.json.
        std::filesystem::remove_all(dir_.file("fn"));
    }
    // On failure this records the error text as a test failure and returns null, so callers still
    // ASSERT on the result before using it.
    std::unique_ptr<tessel::platform::Platform> open() {
        std::string error;
        auto p = lab::createLabPlatform(dir_.path(), &error);
        EXPECT_TRUE(p) << error;
        return p;
    }
    lab::CounterValues counters() {
        lab::CounterValues v{};
        std::string error;
        EXPECT_TRUE(lab::Counters::read(dir_.path(), &v, &error)) << error;
        return v;
    }
    // CounterValues is indexed by the Counter enumerator's value.
    uint64_t count(const lab::CounterValues& v, lab::Counter c) { return v[unsigned(c)]; }
    veldtest::TempDir dir_;
};

} // namespace

TEST_F(LabBackendTest, ConfigurationReadsComeFromLabJson) {
    auto p = open();
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->kind(), "lab");
    auto& h = p->pciHelper();
    // Until the helper is opened, every configuration read gives all ones, as if nothing answered.
    EXPECT_EQ(h.configRead(at(5), 0), 0xFFFFFFFFu); // the driver is not open yet
    ASSERT_EQ(h.open(), 0);
    EXPECT_EQ(h.configRead(at(5), 0x00), 0xc0341000u);
    EXPECT_EQ(h.configRead(at(5), 0x08), 0x060400b0u);
    EXPECT_EQ(h.configRead(at(5), 0x40), 0x12345678u);
    EXPECT_EQ(h.configRead(at(5), 0x10), 0xd0000000u);
    // The low half of BAR 2: address bits 0, plus 4 marking a 64-bit memory BAR.
    EXPECT_EQ(h.configRead(at(5), 0x18), 0x00000004u); // 64-bit memory BAR, low half
    // The high half holds 0x38, from base 0x3800000000.
    EXPECT_EQ(h.configRead(at(5), 0x1c), 0x38u);
    // A dword that lab.json leaves out reads 0, not all ones.
    EXPECT_EQ(h.configRead(at(5), 0x44), 0u);
    // What hardware refuses reads as all ones.
    EXPECT_EQ(h.configRead(at(6), 0), 0xFFFFFFFFu);              // no function there
    EXPECT_EQ(h.configRead(at(5, 1), 0), 0xFFFFFFFFu);           // other device number
    EXPECT_EQ(h.configRead(at(5), 0x41), 0xFFFFFFFFu);           // not dword aligned
    EXPECT_EQ(h.configRead(at(5), 0x1000), 0xFFFFFFFFu);         // beyond configuration space
    // Segment 0x100 has its low 8 bits clear, so it reaches the function in segment 0.
    EXPECT_EQ(h.configRead(at(5, 0, 0, 0x100), 0), 0xc0341000u); // only the low 8 segment bits travel
}

TEST_F(LabBackendTest, ConfigurationWritesBehaveLikeHardwareAndPersist) {
    {
        auto p = open();
        auto& h = p->pciHelper();
        ASSERT_EQ(h.open(), 0);
        // BAR sizing: all ones reads back the size mask with the type bits.
        EXPECT_EQ(h.configWrite(at(5), 0x10, 0xFFFFFFFF), 0);
        // 0xFFFF0000 is the mask of a 0x10000-byte BAR; a 32-bit memory BAR has no type bits set.
        EXPECT_EQ(h.configRead(at(5), 0x10), 0xFFFF0000u);
        EXPECT_EQ(h.configWrite(at(5), 0x18, 0xFFFFFFFF), 0);
        // The mask of the 0x100000-byte BAR, 0xFFF00000, keeps its 64-bit type bit 4.
        EXPECT_EQ(h.configRead(at(5), 0x18), 0xFFF00004u);
        // Puts BAR 0's base back, so the read after reopening shows 0xd0000000 again.
        EXPECT_EQ(h.configWrite(at(5), 0x10, 0xd0000000), 0);
        // Identity registers and the header type are read-only; an absent BAR stays 0.
        EXPECT_EQ(h.configWrite(at(5), 0x00, 0x11112222), 0);
        // Afterwards this dword reads 0xFF01FFFF: the header-type byte keeps its 0x01 while the
        // other bytes take the written ones.
        EXPECT_EQ(h.configWrite(at(5), 0x0c, 0xFFFFFFFF), 0);
        // BAR 1 is absent from lab.json, so it ignores even the sizing pattern and stays 0.
        EXPECT_EQ(h.configWrite(at(5), 0x14, 0xFFFFFFFF), 0);
        EXPECT_EQ(h.configWrite(at(5), 0x44, 0xCAFEF00D), 0);
        // Offset 0x46 is not dword aligned; a write there is refused with EINVAL, while an
        // unaligned read gives all ones.
        EXPECT_EQ(h.configWrite(at(5), 0x46, 1), EINVAL);
    }
    // A second platform opened on the same directory sees the writes made by the first, so they
    // were stored with the lab.
    auto p = open(); // a new process would see the same
    auto& h = p->pciHelper();
    ASSERT_EQ(h.open(), 0);
    EXPECT_EQ(h.configRead(at(5), 0x00), 0xc0341000u);
    EXPECT_EQ(h.configRead(at(5), 0x0c), 0xFF01FFFFu);
    EXPECT_EQ(h.configRead(at(5), 0x10), 0xd0000000u);
    EXPECT_EQ(h.configRead(at(5), 0x14), 0u);
    EXPECT_EQ(h.configRead(at(5), 0x44), 0xCAFEF00Du);
}

TEST_F(LabBackendTest, ResourceFilesAndPhysicalMappings) {
    auto p = open();
    std::unique_ptr<tessel::platform::PciResource> res;
    // Resource 1 has no BAR and bus 6 has no device; both give ENOENT.
    EXPECT_EQ(p->pciSysfs().openResource(at(5), 1, &res), ENOENT);
    EXPECT_EQ(p->pciSysfs().openResource(at(6), 0, &res), ENOENT);
    ASSERT_EQ(p->pciSysfs().openResource(at(5), 2, &res), 0);
    EXPECT_EQ(res->size(), 0x100000u);
    ASSERT_EQ(p->pciSysfs().openResource(at(5), 0, &res), 0);
    EXPECT_EQ(res->size(), 0x10000u);
    auto bar0 = res->map();
    ASSERT_TRUE(bar0);
    // Written through the resource file path, then read back through a physical mapping of the
    // same address.
    bar0->write32(0x100, 0xA1B2C3D4);

    auto& h = p->pciHelper();
    int error = 0;
    EXPECT_EQ(h.map(0xd0000000, 0x10000, &error), nullptr); // the driver is not open
    ASSERT_EQ(h.open(), 0);
    auto window = h.map(0xd0000000, 0x10000, &error);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->read32(0x100), 0xA1B2C3D4u); // the same registers through either path
    // Maps only the second half of BAR 0, from 0x8000 up, so its offset 0 is the full window's
    // 0x8000.
    auto part = h.map(0xd0008000, 0x1000);
    ASSERT_TRUE(part);
    part->write32(0, 7);
    EXPECT_EQ(window->read32(0x8000), 7u);
    // Ranges that no BAR backs do not map.
    EXPECT_EQ(h.map(0xd0000000, 0x20000, &error), nullptr);
    EXPECT_EQ(error, ENXIO);
    EXPECT_EQ(h.map(0, 0x1000, &error), nullptr);
    // Starts inside BAR 0 but ends 0x1000 past its end at 0xd0010000, so it is refused as well.
    EXPECT_EQ(h.map(0xd000f000, 0x2000, &error), nullptr);
}

TEST_F(LabBackendTest, VanishFaultAndNoScsiNodes) {
    std::string text = kLab;
    // Inserts a "faults" member just before "bars" in the same device object; the "vanish" fault
    // makes the opened function read as all ones.
    text.replace(text.find("\"bars\""), 0, "\"faults\": [{\"name\": \"vanish\"}], ");
    write(text);
    auto p = open();
    ASSERT_EQ(p->pciHelper().open(), 0);
    EXPECT_EQ(p->pciHelper().configRead(at(5), 0), 0xFFFFFFFFu);
    // Starts non-empty so the test shows that listNodes clears the list and does not just append
    // to it.
    std::vector<std::string> nodes = {"x"};
    EXPECT_EQ(p->scsiGeneric().listNodes(&nodes), 0);
    EXPECT_TRUE(nodes.empty());
    std::unique_ptr<tessel::platform::ScsiGenericNode> node;
    EXPECT_EQ(p->scsiGeneric().open(0, &node), ENOENT);
}

// Counts are kept in the process and only reach the counter file when the platform is destroyed.
TEST_F(LabBackendTest, CountersReachTheLabWhenThePlatformCloses) {
    ASSERT_TRUE(lab::Counters::reset(dir_.path(), nullptr));
    {
        auto p = open();
        auto& h = p->pciHelper();
        ASSERT_EQ(h.open(), 0);
        for (int i = 0; i < 5; ++i)
            h.configRead(at(5), 0);
        // The read of the absent bus 9 is counted with the five good ones, giving six config
        // reads.
        h.configRead(at(9), 0); // refused accesses count too
        h.configWrite(at(5), 0x44, 1);
        auto m = h.map(0xd0000000, 0x1000);
        m->write32(0, 1);
        m->read32(0);
        m->read32(4);
        // Read from the file while the platform is still open, so none of this process's counts
        // are there yet.
        EXPECT_EQ(count(counters(), lab::Counter::ConfigReads), 0u); // still pending in this process
    }
    lab::CounterValues v = counters();
    EXPECT_EQ(count(v, lab::Counter::ConfigReads), 6u);
    EXPECT_EQ(count(v, lab::Counter::ConfigWrites), 1u);
    EXPECT_EQ(count(v, lab::Counter::MmioReads), 2u);
    EXPECT_EQ(count(v, lab::Counter::MmioWrites), 1u);
    EXPECT_EQ(count(v, lab::Counter::ScsiCommands), 0u);
    // The counter file is text, one "name value" line per counter; the first 30 characters are the
    // two config lines.
    EXPECT_EQ(veldtest::readFile(lab::Counters::path(dir_.path())).substr(0, 30),
              "config-reads 6\nconfig-writes 1");
    ASSERT_TRUE(lab::Counters::reset(dir_.path(), nullptr));
    EXPECT_EQ(count(counters(), lab::Counter::ConfigReads), 0u);
}

TEST_F(LabBackendTest, AccessOutsideAMappingStopsTheProgram) {
    auto p = open();
    auto& h = p->pciHelper();
    ASSERT_EQ(h.open(), 0);
    auto m = h.map(0xd0000000, 0x1000);
    ASSERT_TRUE(m);
    // A mapping of 0x1000 bytes ends just before offset 0x1000, so a read there ends the process
    // with this message.
    EXPECT_DEATH(m->read32(0x1000), "lab: MMIO read at offset 0x1000 outside a mapping of 0x1000 bytes");
    // An offset whose end wraps past 2^64 is outside too.
    EXPECT_DEATH(m->write32(~uint64_t(0) - 1, 0),
                 "lab: MMIO write at offset 0xfffffffffffffffe outside a mapping of 0x1000 bytes");
}

TEST_F(LabBackendTest, CounterFileErrorsNameTheirCause) {
    // A counter file that is not a regular file is refused at once (a FIFO
    // would never give an end, a link to /dev/zero would never end).
    std::string path = lab::Counters::path(dir_.path());
    // Kind 0 makes the counter path a FIFO, kind 1 a symlink to /dev/zero; each loop first removes
    // the one before.
    for (int kind = 0; kind < 2; ++kind) {
        std::filesystem::remove(path);
        if (kind == 0)
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else
            std::filesystem::create_symlink("/dev/zero", path);
        SCOPED_TRACE(kind);
        lab::CounterValues v{};
        std::string error;
        EXPECT_FALSE(lab::Counters::read(dir_.path(), &v, &error));
        EXPECT_EQ(error, path + ": not a regular file");
        EXPECT_FALSE(lab::Counters::readAndReset(dir_.path(), &v, &error));
        EXPECT_EQ(error, path + ": not a regular file");
        EXPECT_FALSE(lab::Counters::reset(dir_.path(), &error));
        EXPECT_EQ(error, path + ": not a regular file");
        // An instance adds in memory; the file check happens at flush, which fails with the same
        // message.
        lab::Counters c(dir_.path());
        c.add(lab::Counter::ConfigReads);
        EXPECT_FALSE(c.flush(&error));
        EXPECT_EQ(error, path + ": not a regular file");
    }
}

TEST_F(LabBackendTest, TwoProcessesAtOnceAddUp) {
    ASSERT_TRUE(lab::Counters::reset(dir_.path(), nullptr));
    // Both children read at once; the total must still be exactly 2 × kReads, so the flushes
    // during the run must not lose counts.
    constexpr int kReads = 200000; // several flushes per process
    pid_t children[2];
    for (pid_t& child : children) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string error;
            auto p = lab::createLabPlatform(dir_.path(), &error);
            // _exit ends a child without the parent's gtest state running atexit handlers again;
            // exit codes 2 and 3 tell the parent which step failed.
            if (!p || p->pciHelper().open() != 0)
                _exit(2);
            for (int i = 0; i < kReads; ++i)
                if (p->pciHelper().configRead(at(5), 0) != 0xc0341000u)
                    _exit(3);
            // Destroying the platform flushes the last counts, which _exit would otherwise drop
            // because it runs no destructors.
            p.reset();
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(count(counters(), lab::Counter::ConfigReads), 2u * kReads);
}
