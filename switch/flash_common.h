// Pieces shared by the flash-based and buffer-based flash commands of a
// switch: files read whole, the JSON result object of a command, reads
// through a chip select's flash window with the progress line, and the
// checks of configuration images and of uploaded regions.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/json.h"
#include "switch/flash/session.h"

namespace swflash {

// A file read whole (messages of the shared file reader on failure).
class FileData {
  public:
    bool load(const char* name);
    const uint8_t* data() const { return bytes_.data(); }
    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }

  private:
    std::vector<uint8_t> bytes_;
};

// The command's result object of the JSON document; appended to the document
// when the command ends, if anything was added and JSON output is on.
class JsonObject {
  public:
    explicit JsonObject(const char* name);
    ~JsonObject();
    JsonObject(const JsonObject&) = delete;
    JsonObject& operator=(const JsonObject&) = delete;
    void add(const char* key, const char* text);

  private:
    JsonNode node_;
    bool used_ = false;
};

// A chip select's memory-mapped flash window. Reads are bounded by the
// smaller of the window and the flash size (when known).
class FlashWindow {
  public:
    // The window of an identified part of the session's switch.
    FlashWindow(const FlashSession& session, const SpiParams& identified);
    // The window of the chip select on the session's switch, bounded by the
    // part's size when the session has identified it.
    FlashWindow(const FlashSession& session, uint32_t chipSelect);
    // 128 bytes per memory read; with progress, the line "<label> %d of %d
    // bytes..." (label "Uploading buffer" for uploads, "Verifying" for the
    // read-back of a download, "Comparing" for the compare read before one) with
    // its percentage, redrawn in place on a terminal (not in JSON mode). A failed
    // read prints "Memory read failed. Flash upload operation aborted.".
    bool read(uint64_t offset, uint8_t* buffer, uint32_t length, bool progress,
              const char* label = "Uploading buffer") const;
    uint32_t base() const { return base_; }
    uint64_t limit() const { return limit_; }

  private:
    const uint32_t* device_ = nullptr;
    uint32_t base_ = 0;
    uint64_t limit_ = 0;
};

// A result line of a command: printed on the console, but not in JSON mode,
// where the command's result object carries it instead.
void resultLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The configuration image check: page chain with 8-bit sums, bounded by the image.
bool configImageValid(const uint8_t* image, uint32_t length);

// Validation of an uploaded region by region id, and the "Save Region"
// question. 0 go on, 1 abandoned.
int validateRegionImage(uint32_t regionId, const uint8_t* data, uint32_t length, bool noValidation,
                        bool silent, uint32_t family);

} // namespace swflash
