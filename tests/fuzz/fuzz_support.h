// Shared pieces of the fuzz targets: output channels that format every message
// and drop it, a scratch working directory, files in memory reachable by path
// (for readers that take a file name) and a reader that takes an input apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veldfuzz {

// Points every output channel at a sink that formats the message into a
// scratch buffer (so its arguments are read as the format says) and drops it.
void silenceOutput();

// While it lives, the working directory is a scratch directory of the
// process (made on first use on /dev/shm when it exists, removed at exit), so
// files the code under test writes under relative names land there. The
// working directory is restored afterwards: libFuzzer reads corpus folders
// given by relative names between inputs.
class InScratchDir {
  public:
    InScratchDir();
    ~InScratchDir();
    InScratchDir(const InScratchDir&) = delete;
    InScratchDir& operator=(const InScratchDir&) = delete;
    // Removes every file in the scratch directory (only while inside it).
    void clear();
};

// A file held in memory (memfd) with the given contents, opened by path
// through /proc/self/fd. The file goes away with the object.
class MemFile {
  public:
    MemFile(const void* data, size_t size);
    explicit MemFile(const std::string& text) : MemFile(text.data(), text.size()) {}
    ~MemFile();
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    const char* path() const { return path_; }
    // The whole current contents (after the code under test wrote to it).
    std::string contents() const;

  private:
    int fd_ = -1;
    char path_[40] = {};
};

// Takes an input apart front to back; reads past the end give zeros and
// empty strings.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t left() const { return size_ - pos_; }
    uint8_t byte();
    uint16_t le16();
    uint32_t le32();
    // Up to n bytes.
    std::string bytes(size_t n);
    // The bytes up to the next `end` byte (which is consumed, not returned),
    // or up to the end of the input.
    std::string until(uint8_t end);
    // Everything that is left.
    std::string rest();

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace veldfuzz
