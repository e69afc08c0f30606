// Transaction counters of a lab: every access through the lab's platform
// backends is counted. Counts are gathered in the process and added to the
// lab's counter file (LAB/counters) under an exclusive file lock, so two
// processes working on one lab at once both land in the totals. The counter
// file must be a regular file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace lab {

// "in" counts what travels from the device to the host, "out" the other way.
enum class Counter : unsigned {
    ConfigReads,
    ConfigWrites,
    MmioReads,
    MmioWrites,
    ScsiCommands,
    ScsiBytesIn,
    ScsiBytesOut,
    SerialFramesIn,
    SerialFramesOut,
    SerialBytesIn,
    SerialBytesOut,
    FlashErases,   // block, sector and chip erases a NOR part carried out
    FlashPrograms, // page programs a NOR part carried out
    Count_
};
constexpr unsigned kCounterCount = unsigned(Counter::Count_);

// Names used in the counter file and by "veldlab stats".
const char* counterName(Counter c);

using CounterValues = std::array<uint64_t, kCounterCount>;

class Counters {
  public:
    // dir: the lab directory ("" = counting disabled).
    explicit Counters(std::string dir = {}) : dir_(std::move(dir)) {}
    ~Counters() { flush(); }
    Counters(const Counters&) = delete;
    Counters& operator=(const Counters&) = delete;

    void add(Counter c, uint64_t n = 1) {
        pending_[unsigned(c)] += n;
        if (++pendingEvents_ >= kFlushEvery)
            flush();
    }
    // Adds the pending counts to the file. Returns false (with *error) when
    // the file cannot be updated; the pending counts are kept then.
    bool flush(std::string* error = nullptr);

    // Reads the totals of a lab (pending counts of this process not included).
    static bool read(const std::string& dir, CounterValues* out, std::string* error);
    // Sets every total of a lab to 0.
    static bool reset(const std::string& dir, std::string* error);
    // Reads the totals and sets them to 0 under one lock, so counts another
    // process adds in between are neither lost nor counted twice.
    static bool readAndReset(const std::string& dir, CounterValues* out, std::string* error);
    static std::string path(const std::string& dir) { return dir + "/counters"; }

  private:
    static constexpr unsigned kFlushEvery = 65536;
    std::string dir_;
    CounterValues pending_{};
    unsigned pendingEvents_ = 0;
};

} // namespace lab
