// Device state shared between processes. Every process that opens a lab maps
// the same files of the device folders (LAB/<device>/) with MAP_SHARED, so a
// write by one process (veldrun, veldlab serve-sdb, a test) is seen by every
// other at once, and what a device holds can be compared byte for byte with
// an image (`cmp LAB/sw/flash-cs0.bin image.bin`).
//
// - DeviceMemory: a file of a fixed number of bytes (flash contents of one
//   chip select, a SCSI buffer, a register file), created with the device's
//   factory contents the first time it is opened.
// - RegisterTable: 32-bit registers at sparse 32-bit addresses, kept in a
//   fixed number of slots of a DeviceMemory (no growth, no lock: every slot is
//   one 64-bit word changed atomically).
// - LabLock: the lab's lock, held while lab.json is changed and while device
//   state is created or reset.
// - readRegularFile: reads a whole file of the lab with a size limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lab {

// Lays the factory contents into a device memory that holds `fill` in every
// byte when it is called.
using MemoryFactory = std::function<void(uint8_t* data, uint64_t size)>;

// Erased NOR flash reads 0xFF.
constexpr uint8_t kErasedFlash = 0xFF;

// The file of the flash part on chip select `cs`: "flash-cs<cs>.bin".
std::string flashFileName(unsigned cs);

class DeviceMemory {
  public:
    // Opens the device memory at `path` (a file in a device folder) and maps
    // it shared. A missing file is created with the factory contents (`fill`
    // in every byte, then `factory` when given); two processes creating it at
    // once end up with the same single file. An existing file must be a
    // regular file of exactly `size` bytes. On failure *error names the file.
    static std::unique_ptr<DeviceMemory> open(const std::string& path, uint64_t size, uint8_t fill,
                                              const MemoryFactory& factory, std::string* error);
    // Puts the factory contents into the device memory at `path`. A file of
    // the right size is rewritten in place, so processes that have it mapped
    // see the factory contents at once; a missing file or one of another size
    // is replaced as a whole (a process mapping the old one keeps it).
    static bool reset(const std::string& path, uint64_t size, uint8_t fill, const MemoryFactory& factory,
                      std::string* error);

    ~DeviceMemory();
    DeviceMemory(const DeviceMemory&) = delete;
    DeviceMemory& operator=(const DeviceMemory&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    const std::string& path() const { return path_; }

    // A 32-bit or 64-bit word of the memory for state that several processes
    // change at once (offset aligned to the word's size, inside the memory).
    std::atomic_ref<uint32_t> word32(uint64_t offset) {
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(data_ + offset));
    }
    std::atomic_ref<uint64_t> word64(uint64_t offset) {
        return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(data_ + offset));
    }

  private:
    DeviceMemory(std::string path, uint8_t* data, uint64_t size)
        : path_(std::move(path)), data_(data), size_(size) {}
    std::string path_;
    uint8_t* data_;
    uint64_t size_;
};

// 32-bit registers at dword-aligned 32-bit addresses in `slots` 64-bit words
// of shared memory (a power of two). A register that was never written reads
// as absent. Several processes may read and write at once: a slot holds its
// address and value in one word, claimed and updated atomically. Slots are
// never given back (only a reset of the memory empties them).
class RegisterTable {
  public:
    static constexpr uint64_t bytesFor(uint32_t slots) { return uint64_t(slots) * 8; }

    RegisterTable() = default;
    // `words`: 8-byte aligned, bytesFor(slots) bytes, zero = empty.
    RegisterTable(uint8_t* words, uint32_t slots);

    // False when the register was never written.
    bool read(uint32_t address, uint32_t* value) const;
    // False when every slot holds another register (the write is lost).
    bool write(uint32_t address, uint32_t value);
    // Registers written so far.
    uint32_t used() const;

  private:
    uint64_t* words_ = nullptr;
    uint32_t mask_ = 0;
};

// The lab's lock: an exclusive flock on LAB/.lock, released on destruction.
class LabLock {
  public:
    LabLock() = default;
    ~LabLock();
    LabLock(const LabLock&) = delete;
    LabLock& operator=(const LabLock&) = delete;
    // Waits for the lock. On failure *error names the lock file.
    bool acquire(const std::string& dir, std::string* error);
    static std::string path(const std::string& dir) { return dir + "/.lock"; }

  private:
    int fd_ = -1;
};

// Reads the whole regular file at `path` into *out. Refuses (with a message
// naming the file) anything that is not a regular file, such as a FIFO or a
// link to /dev/zero, without blocking on it, and files above `limit` bytes.
bool readRegularFile(const std::string& path, uint64_t limit, std::string* out, std::string* error);

} // namespace lab
