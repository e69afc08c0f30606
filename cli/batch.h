// The batch-file reader: size limits, the whole-file read and the split into
// command lines (ends at LF, CR, a zero byte or 0xFF; empty and '#' lines skipped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

inline constexpr uint32_t kCliMaxBatchLine = 4096;        // bytes of one batch-file line
inline constexpr uint32_t kCliMinBatchFileSize = 3;       // bytes
inline constexpr uint32_t kCliMaxBatchFileSize = 2097152; // bytes (2 MiB)

class CliBatchFile {
  public:
    // Reads the whole file, refusing sizes outside 3 .. 2 MiB before reading.
    // 0, or 1 after the error messages.
    int open(const char* fileName);
    // The next command line (a line that is neither empty nor a comment): 0 with
    // *line pointing into the file's buffer, 3 at the end, 1 after the error for
    // a line longer than kCliMaxBatchLine bytes.
    int nextLine(char** line);

  private:
    std::unique_ptr<char[]> data_;
    size_t length_ = 0;
    size_t pos_ = 0;
};
