// Shared utilities of the shell and the command modules: parsing, text, files,
// temporary names, folders, time stamps and sums. Messages go through g_out.error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Number and address parsing.
bool cliIsDecimal(const char* text);
bool cliIsDecimal10(const char* text);
bool cliIsHex(const char* text);
int cliParseHex32(const char* text, uint32_t* value); // 0 ok, 1 refused
// Exactly length characters, 1 to 8 hexadecimal digits (either case), no prefix.
int cliParseHexDigits(const char* text, size_t length, uint32_t* value); // 0 ok, 1 refused
uint32_t cliParseDecimal(const char* text);
const char* cliFormatWwid(uint64_t wwid); // "%08x:%08x", static buffer
// The range of a memory read of dwords 32-bit words at address: true when it
// ends below 2^32 (computed in 64 bits; a range that reaches 0x100000000 is
// refused). Shared by every form of mem.
bool cliMemoryRangeValid(uint32_t address, uint64_t dwords);

struct CliNameRow {
    uint32_t key;
    const char* name;
};
// rows end with a row whose name is nullptr
const char* cliLookupName(const CliNameRow* table, uint32_t key, const char* fallbackPrefix);

// Text.
char* cliTrim(char* text);
void cliToUpper(char* text);
int cliEqualsNoCase(const char* a, const char* b); // 0 equal, 1 not
// Splits in place; returns a newly allocated array of pointers into text (caller frees
// the array with delete[]) or nullptr; *count receives the number of fields.
char** cliSplit(char* text, char delimiter, uint32_t* count);

// The known word nearest to a mistyped one: each candidate is weighed by its edit
// distance (insertions, deletions, substitutions, swaps of neighbours); the first
// candidate of the smallest distance wins when that distance is at most 2 and shorter
// than the word itself without its leading dashes.
class CliNearestWord {
  public:
    explicit CliNearestWord(const char* word) : word_(word) {}
    void consider(const char* candidate);
    const char* best() const { return best_; }
    // Prints "Did you mean '<best>'?" when there is one.
    void suggest() const;

  private:
    const char* word_;
    const char* best_ = nullptr;
    size_t distance_ = 3;
};
size_t cliEditDistance(const char* a, const char* b);

// Files. Buffers returned are allocated with new[] and owned by the caller.
// Files read whole are regular files of at most this size; anything else (a
// directory, FIFO, device) is refused without blocking.
inline constexpr uint64_t kCliMaxFileSize = 256u * 1024 * 1024;
// Opens a regular file for reading without blocking on FIFOs or devices: the
// descriptor (blocking again) and *size; -1 when it cannot be opened (errno),
// -2 when it is not a regular file.
int cliOpenRegularFile(const char* name, uint64_t* size);
// Reads exactly length bytes: 0, or 1 on an error or early end.
int cliReadWholeFd(int fd, uint8_t* buffer, uint64_t length);
int cliReadFile(const char* name, uint8_t** buffer, uint32_t* length);
// Writes a whole output file through CliOutputFile (cli/outfile.h): a regular
// file is replaced only when complete, a device or FIFO is written in place, and
// a failure removes nothing but the temporary file.
int cliWriteFile(const char* name, const uint8_t* buffer, uint32_t length);
int cliWriteText(FILE* file, const char* text);
// Creates an empty file with a unique name "TMPxxxxxx[.extension]" in $TMPDIR
// (default /tmp; mode 0600) and gives its path; the caller writes it and removes it.
int cliTempFileName(char* name, size_t nameSize, const char* extension);
int cliMakeFolder(const char* path);
bool cliFileIsReadable(const char* name);

// Time and delays.
void cliDateTime(char* text, size_t size); // "%02d/%02d/%02d %02d:%02d:%02d"
const char* cliTimestamp();                // "%m/%d/%Y %H:%M:%S", static buffer
void cliSleepMs(uint32_t milliseconds);    // TesselSleepMs: the library's clock

// Sums and tests.
uint32_t cliSum32(const uint8_t* buffer, uint32_t length);
uint8_t cliSum8(const uint8_t* buffer, uint32_t length);
bool cliIsErased(const uint8_t* buffer, uint32_t length);
