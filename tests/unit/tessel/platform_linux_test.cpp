// The Linux platform against a fake tree: SCSI generic directory walking,
// node opening, PCI resource files and their mappings, the helper driver's
// request record.
#include "tessel/platform/platform.h"

#include "tests/support/run.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

using namespace tessel::platform;
namespace fs = std::filesystem;

namespace {

void touch(const std::string& path, size_t size = 0) {
    fs::create_directories(fs::path(path).parent_path());
    veldtest::writeFile(path, std::string(size, '\0'));
}

} // namespace

TEST(LinuxPlatform, ListsScsiGenericEntriesInNaturalOrder) {
    veldtest::TempDir root;
    for (const char* n : {"sg10", "sg2", "sg0", "sg4096", "notes"})
        fs::create_directories(root.file("sys/class/scsi_generic/") + n);
    auto p = createLinuxPlatform(root.path());
    std::vector<std::string> names;
    ASSERT_EQ(p->scsiGeneric().listNodes(&names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"sg0", "sg2", "sg10", "notes", "sg4096"}));
    // Root given with a trailing slash works the same.
    auto q = createLinuxPlatform(root.path() + "/");
    ASSERT_EQ(q->scsiGeneric().listNodes(&names), 0);
    EXPECT_EQ(names.size(), 5u);
}

TEST(LinuxPlatform, MissingOrNonDirectoryClassFolder) {
    veldtest::TempDir root;
    auto p = createLinuxPlatform(root.path());
    std::vector<std::string> names = {"stale"};
    EXPECT_EQ(p->scsiGeneric().listNodes(&names), ENOENT);
    touch(root.file("sys/class/scsi_generic"));
    EXPECT_EQ(p->scsiGeneric().listNodes(&names), ENOTDIR);
}

TEST(LinuxPlatform, OpensNodesBelowTheRoot) {
    veldtest::TempDir root;
    touch(root.file("dev/sg3"));
    auto p = createLinuxPlatform(root.path());
    std::unique_ptr<ScsiGenericNode> node;
    EXPECT_EQ(p->scsiGeneric().open(4, &node), ENOENT);
    ASSERT_EQ(p->scsiGeneric().open(3, &node), 0);
    ASSERT_TRUE(node);
    // A regular file is no SCSI generic node: the requests fail cleanly.
    ScsiId id;
    EXPECT_NE(node->scsiId(&id), 0);
    std::string slot;
    EXPECT_NE(node->adapterPciSlot(&slot), 0);
}

TEST(LinuxPlatform, ResourceFilePathSizeAndMapping) {
    veldtest::TempDir root;
    PciAddress a;
    a.segment = 0;
    a.bus = 0x3a;
    a.device = 0;
    a.function = 1;
    EXPECT_EQ(pciResourcePath("/", a, 0), "/sys/bus/pci/devices/0000:3a:00.1/resource0");
    touch(root.file("sys/bus/pci/devices/0000:3a:00.1/resource0"), 8192);
    auto p = createLinuxPlatform(root.path());
    std::unique_ptr<PciResource> res;
    EXPECT_EQ(p->pciSysfs().openResource(a, 1, &res), ENOENT);
    EXPECT_EQ(p->pciSysfs().openResource(a, 6, &res), EINVAL);
    ASSERT_EQ(p->pciSysfs().openResource(a, 0, &res), 0);
    EXPECT_EQ(res->size(), 8192u);
    auto region = res->map();
    ASSERT_TRUE(region);
    region->write32(0x1004, 0xA5A55A5A);
    EXPECT_EQ(region->read32(0x1004), 0xA5A55A5Au);
    region->sync();
    region.reset();
    // The store went through to the file, little-endian.
    std::string bytes = veldtest::readFile(root.file("sys/bus/pci/devices/0000:3a:00.1/resource0"));
    ASSERT_EQ(bytes.size(), 8192u);
    EXPECT_EQ(bytes.substr(0x1004, 4), std::string("\x5a\x5a\xa5\xa5", 4));
}

TEST(LinuxPlatform, HelperDriver) {
    veldtest::TempDir root;
    auto p = createLinuxPlatform(root.path());
    PciHelper& h = p->pciHelper();
    PciAddress a;
    EXPECT_EQ(h.open(), ENOENT);
    EXPECT_FALSE(h.isOpen());
    EXPECT_EQ(h.configRead(a, 0), 0xFFFFFFFFu);
    EXPECT_EQ(h.map(0, 4096), nullptr);
    // A regular file stands in for the driver: requests fail (all ones),
    // mapping at a file offset works.
    touch(root.file("dev/plinth"), 16384);
    ASSERT_EQ(h.open(), 0);
    EXPECT_TRUE(h.isOpen());
    EXPECT_EQ(h.configRead(a, 0), 0xFFFFFFFFu);
    EXPECT_NE(h.configWrite(a, 4, 1), 0);
    auto m = h.map(8192, 4096);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 4096u);
    m->write32(0, 0x11223344);
    m.reset();
    EXPECT_EQ(veldtest::readFile(root.file("dev/plinth")).substr(8192, 4), "\x44\x33\x22\x11");
}

TEST(PlinthRequest, Layout) {
    PciAddress a;
    a.segment = 0x1F2;
    a.bus = 0x81;
    a.device = 0x1c;
    a.function = 7;
    PlinthRequest r = PlinthRequest::make(a, 0x104, 0xDEADBEEF);
    const uint8_t want[24] = {0xF2, 0x81, 0x1c, 7,    0, 0, 0, 0, 0x04, 0x01, 0, 0,
                              0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0, 0,    0,    0, 0};
    EXPECT_EQ(0, memcmp(r.bytes, want, sizeof want));
    EXPECT_EQ(r.value(), 0xDEADBEEFu);
    EXPECT_EQ(r.offset(), 0x104u);
    EXPECT_EQ(r.address().segment, 0xF2u); // only the low 8 bits travel
}
