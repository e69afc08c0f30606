// Device state shared between processes: device memory files (created with
// factory contents, mapped shared, reset in place), the register table in
// shared memory, and the size-limited reader of the lab's files.
#include "lab/state.h"

#include "tests/support/run.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Factory contents of the tests: a signature at the start of erased flash.
void signature(uint8_t* data, uint64_t) {
    memcpy(data, "SIG", 3);
}

std::string erasedWithSignature(size_t size) {
    std::string s(size, '\xff');
    s.replace(0, 3, "SIG");
    return s;
}

// Waits for a forked child and returns its exit status (-1: it did not exit).
int waitChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A one-way signal between processes: one side waits until the other posts.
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

} // namespace

TEST(DeviceMemory, CreatedOnceWithFactoryContentsAndKeptAfterwards) {
    veldtest::TempDir dir;
    std::string path = dir.file(lab::flashFileName(1));
    EXPECT_EQ(path, dir.file("flash-cs1.bin"));
    std::string error;
    {
        auto m = lab::DeviceMemory::open(path, 10000, lab::kErasedFlash, signature, &error);
        ASSERT_TRUE(m) << error;
        EXPECT_EQ(m->size(), 10000u);
        EXPECT_EQ(m->path(), path);
        EXPECT_EQ(veldtest::readFile(path), erasedWithSignature(10000));
        memcpy(m->data() + 5000, "\x12\x34", 2); // seen in the file at once
        EXPECT_EQ(veldtest::readFile(path).substr(4999, 4), "\xff\x12\x34\xff");
    }
    // Opened again: the contents stay, the factory is not applied again.
    auto m = lab::DeviceMemory::open(path, 10000, lab::kErasedFlash, nullptr, &error);
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->data()[5000], 0x12);
    EXPECT_EQ(memcmp(m->data(), "SIG", 3), 0);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(DeviceMemory, RefusesFilesThatAreNotItsOwn) {
    veldtest::TempDir dir;
    std::string error;
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
        std::string message; // after "<path>: "
    } cases[] = {
        {"short", [](const std::string& p) { veldtest::writeFile(p, std::string(100, 'x')); },
         "holds 100 bytes, the device has 4096 (veldlab reset puts the factory contents back)"},
        {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
         "not a regular file"},
        {"dir", [](const std::string& p) { std::filesystem::create_directory(p); }, strerror(EISDIR)},
    };
    for (const Case& c : cases) {
        std::string path = dir.file(c.name);
        c.make(path);
        EXPECT_FALSE(lab::DeviceMemory::open(path, 4096, 0, nullptr, &error)) << c.name;
        EXPECT_EQ(error, path + ": " + c.message);
    }
    EXPECT_FALSE(lab::DeviceMemory::open(dir.file("empty"), 0, 0, nullptr, &error));
    EXPECT_EQ(error, dir.file("empty") + ": a device memory needs at least one byte");
    EXPECT_FALSE(lab::DeviceMemory::open(dir.file("none/flash-cs0.bin"), 16, 0, nullptr, &error));
    EXPECT_EQ(error, dir.file("none/flash-cs0.bin") + ": No such file or directory");
}

TEST(DeviceMemory, ResetPutsFactoryContentsInPlaceOrReplacesAFileOfAnotherSize) {
    veldtest::TempDir dir;
    std::string path = dir.file("flash-cs0.bin");
    std::string error;
    auto m = lab::DeviceMemory::open(path, 8192, lab::kErasedFlash, signature, &error);
    ASSERT_TRUE(m) << error;
    memset(m->data() + 100, 0, 6000); // programmed across two pages
    ASSERT_TRUE(lab::DeviceMemory::reset(path, 8192, lab::kErasedFlash, signature, &error)) << error;
    // The open mapping sees the factory contents: the same file was rewritten.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data()), 8192), erasedWithSignature(8192));
    EXPECT_EQ(veldtest::readFile(path), erasedWithSignature(8192));

    // A part of another size (lab.json changed) gets a new file; the old
    // mapping keeps the old one.
    ASSERT_TRUE(lab::DeviceMemory::reset(path, 4096, lab::kErasedFlash, nullptr, &error)) << error;
    EXPECT_EQ(veldtest::readFile(path), std::string(4096, '\xff'));
    EXPECT_EQ(m->data()[0], 'S');
    // A missing file is created.
    std::string other = dir.file("buffer.bin");
    ASSERT_TRUE(lab::DeviceMemory::reset(other, 64, 0, nullptr, &error)) << error;
    EXPECT_EQ(veldtest::readFile(other), std::string(64, '\0'));
    // Something that is not a file is left alone and named.
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(lab::DeviceMemory::reset(fifo, 64, 0, nullptr, &error));
    EXPECT_EQ(error, fifo + ": not a regular file");
}

TEST(DeviceMemory, TwoProcessesSeeEachOthersWritesAtOnce) {
    veldtest::TempDir dir;
    std::string path = dir.file("flash-cs0.bin");
    std::string error;
    auto mine = lab::DeviceMemory::open(path, 1 << 16, lab::kErasedFlash, nullptr, &error);
    ASSERT_TRUE(mine) << error;
    Gate childWrote, parentWrote;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto m = lab::DeviceMemory::open(path, 1 << 16, lab::kErasedFlash, nullptr, nullptr);
        if (!m)
            _exit(2);
        memcpy(m->data() + 0x8000, "child", 5);
        childWrote.post();
        if (!parentWrote.wait())
            _exit(3);
        _exit(memcmp(m->data() + 0x100, "parent", 6) == 0 ? 0 : 4);
    }
    ASSERT_TRUE(childWrote.wait());
    EXPECT_EQ(memcmp(mine->data() + 0x8000, "child", 5), 0);
    memcpy(mine->data() + 0x100, "parent", 6);
    parentWrote.post();
    EXPECT_EQ(waitChild(child), 0);
    // The file holds both writes byte for byte, erased everywhere else.
    std::string want(1 << 16, '\xff');
    want.replace(0x100, 6, "parent");
    want.replace(0x8000, 5, "child");
    EXPECT_EQ(veldtest::readFile(path), want);
}

TEST(DeviceMemory, ProcessesCreatingItAtOnceShareOneFile) {
    veldtest::TempDir dir;
    std::string path = dir.file("flash-cs0.bin");
    constexpr int kProcesses = 8;
    Gate start;
    pid_t children[kProcesses];
    for (int i = 0; i < kProcesses; ++i) {
        children[i] = fork();
        ASSERT_GE(children[i], 0);
        if (children[i] == 0) {
            start.wait();
            auto m = lab::DeviceMemory::open(path, 4096, lab::kErasedFlash, signature, nullptr);
            if (!m)
                _exit(2);
            m->data()[100 + i] = uint8_t(i);
            _exit(0);
        }
    }
    for (int i = 0; i < kProcesses; ++i)
        start.post();
    for (pid_t c : children)
        EXPECT_EQ(waitChild(c), 0);
    // Every process wrote into the one file; none replaced another's.
    std::string want = erasedWithSignature(4096);
    for (int i = 0; i < kProcesses; ++i)
        want[size_t(100 + i)] = char(i);
    EXPECT_EQ(veldtest::readFile(path), want);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(RegisterTable, KeepsRegistersUntilEverySlotIsTaken) {
    alignas(8) uint8_t words[lab::RegisterTable::bytesFor(8)] = {};
    lab::RegisterTable t(words, 8);
    uint32_t v = 7;
    EXPECT_FALSE(t.read(0, &v));
    EXPECT_EQ(v, 7u);
    // Addresses that share their low bits, address 0 and the last address.
    const uint32_t addresses[] = {0, 0x10000000, 0x2A000000, 0x60800B7C, 0xFFFFFFFC, 0x20000, 0x40000, 0x4};
    for (uint32_t i = 0; i < 8; ++i)
        ASSERT_TRUE(t.write(addresses[i], 0xA0000000 + i)) << i;
    EXPECT_EQ(t.used(), 8u);
    EXPECT_TRUE(t.write(0x2A000000, 0xCAFE)); // updating a register takes no slot
    EXPECT_FALSE(t.write(0x8, 1));            // a ninth register finds no slot
    for (uint32_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(t.read(addresses[i], &v)) << i;
        EXPECT_EQ(v, addresses[i] == 0x2A000000 ? 0xCAFEu : 0xA0000000 + i);
    }
    EXPECT_FALSE(t.read(0x8, &v));
}

TEST(RegisterTable, TwoProcessesWritingAtOnceKeepEveryRegister) {
    veldtest::TempDir dir;
    constexpr uint32_t kSlots = 4096;
    constexpr uint32_t kEach = 1500;
    std::string error;
    auto m = lab::DeviceMemory::open(dir.file("registers.bin"), lab::RegisterTable::bytesFor(kSlots), 0,
                                     nullptr, &error);
    ASSERT_TRUE(m) << error;
    Gate start;
    pid_t children[2];
    for (uint32_t c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            auto mem = lab::DeviceMemory::open(dir.file("registers.bin"),
                                               lab::RegisterTable::bytesFor(kSlots), 0, nullptr, nullptr);
            if (!mem)
                _exit(2);
            lab::RegisterTable t(mem->data(), kSlots);
            start.wait();
            // Interleaved addresses: both processes claim slots in the same runs.
            for (uint32_t i = 0; i < kEach; ++i)
                if (!t.write(0x10000000 + 8 * i + 4 * c, i * 2 + c))
                    _exit(3);
            _exit(0);
        }
    }
    start.post();
    start.post();
    for (pid_t c : children)
        EXPECT_EQ(waitChild(c), 0);
    lab::RegisterTable t(m->data(), kSlots);
    EXPECT_EQ(t.used(), 2 * kEach);
    for (uint32_t i = 0; i < 2 * kEach; ++i) {
        uint32_t v = 0;
        ASSERT_TRUE(t.read(0x10000000 + 4 * i, &v)) << i;
        EXPECT_EQ(v, i);
    }
}

TEST(LabFiles, ReadWholeRegularFilesOnlyAndUpToTheLimit) {
    veldtest::TempDir dir;
    std::string text, error;
    veldtest::writeFile(dir.file("ok"), "{}\n");
    ASSERT_TRUE(lab::readRegularFile(dir.file("ok"), 3, &text, &error)) << error;
    EXPECT_EQ(text, "{}\n");
    EXPECT_FALSE(lab::readRegularFile(dir.file("ok"), 2, &text, &error));
    EXPECT_EQ(error, dir.file("ok") + ": larger than 2 bytes");
    veldtest::writeFile(dir.file("big"), std::string((1 << 20) + 1, ' '));
    EXPECT_FALSE(lab::readRegularFile(dir.file("big"), 1 << 20, &text, &error));
    EXPECT_EQ(error, dir.file("big") + ": larger than 1 MiB");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0); // must not wait for a writer
    EXPECT_FALSE(lab::readRegularFile(dir.file("fifo"), 100, &text, &error));
    EXPECT_EQ(error, dir.file("fifo") + ": not a regular file");
    std::filesystem::create_symlink("/dev/zero", dir.file("zero"));
    EXPECT_FALSE(lab::readRegularFile(dir.file("zero"), 100, &text, &error));
    EXPECT_EQ(error, dir.file("zero") + ": not a regular file");
    EXPECT_FALSE(lab::readRegularFile(dir.file("none"), 100, &text, &error));
    EXPECT_EQ(error, dir.file("none") + ": No such file or directory");
    EXPECT_EQ(text, "{}\n"); // untouched by the failures
}
