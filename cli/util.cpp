// Shared utilities: number parsing, text routines, files with fixed messages,
// temporary names, folder creation, time stamps and byte sums.
#include "cli/util.h"

#include "cli/outfile.h"
#include "cli/output.h"
#include "tessel/tessel.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool isDecimalDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only characters that isHexDigit accepted reach here; anything else falls through to the
// uppercase branch.
uint32_t hexValue(char c) {
    if (isDecimalDigit(c)) {
        return static_cast<uint32_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<uint32_t>(c - 'a' + 10);
    }
    return static_cast<uint32_t>(c - 'A' + 10);
}

// The six characters the C locale's isspace accepts, tested directly on the char.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

// ---- number and address parsing ----

bool cliIsDecimal(const char* text) {
    // An empty string is not a number; signs, spaces and every other non-digit are refused.
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (!isDecimalDigit(*p)) {
            return false;
        }
    }
    return true;
}

bool cliIsDecimal10(const char* text) {
    // Bounds the length only: ten digits is the width of the largest 32-bit value, and the value
    // itself is not checked.
    return cliIsDecimal(text) && strlen(text) <= 10;
}

bool cliIsHex(const char* text) {
    if (text == nullptr) {
        return false;
    }
    // Only a lowercase 0x prefix is skipped here, while cliParseHex32 takes 0X too; a bare "0x"
    // leaves an empty string and is refused.
    if (text[0] == '0' && text[1] == 'x') {
        text += 2;
    }
    if (text[0] == '\0') {
        return false;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (!isHexDigit(*p)) {
            return false;
        }
    }
    return true;
}

int cliParseHex32(const char* text, uint32_t* value) {
    if (text == nullptr || value == nullptr) {
        return 1;
    }
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
    }
    if (text[0] == '\0') {
        *value = 0; // a bare prefix reads as 0
        return 0;
    }
    // The digits after the prefix, e.g. "0x1F" gives 31; more than 8 digits or any non-hex
    // character is refused.
    return cliParseHexDigits(text, strlen(text), value);
}

int cliParseHexDigits(const char* text, size_t length, uint32_t* value) {
    // Nine digits would shift bits out of the 32-bit result, so the length is capped before any
    // work.
    if (text == nullptr || value == nullptr || length == 0 || length > 8) {
        return 1;
    }
    uint32_t result = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!isHexDigit(text[i])) {
            return 1;
        }
        // Each digit shifts the result one nibble left: "1A" gives 0x1, then 0x10 | 0xA = 26.
        result = (result << 4) | hexValue(text[i]);
    }
    *value = result;
    return 0;
}

// A null text reads as 0, so 0 stands both for "0" and for a refusal.
uint32_t cliParseDecimal(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    // Only leading spaces and tabs are skipped; a trailing space or any other character returns 0.
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    uint32_t result = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (!isDecimalDigit(*p)) {
            return 0;
        }
        result = result * 10u + static_cast<uint32_t>(*p - '0');
    }
    return result;
}

bool cliMemoryRangeValid(uint32_t address, uint64_t dwords) {
    // The cap of 2^30 words keeps 4 * dwords within 64 bits. For example, 4 words at 0xFFFFFFF0
    // end at 0x100000000 and are refused, while 3 words end at 0xFFFFFFFC and pass. Zero words
    // pass at any address.
    return dwords <= 0x40000000u && uint64_t(address) + 4u * dwords < 0x100000000ull;
}

const char* cliFormatWwid(uint64_t wwid) {
    // One static buffer: each call overwrites the previous text, so a caller must use or copy it
    // before the next call.
    static char text[24];
    snprintf(text, sizeof text, "%08x:%08x", static_cast<uint32_t>(wwid >> 32), static_cast<uint32_t>(wwid));
    return text;
}

// Linear scan up to the row with a null name; the first row with the key wins.
const char* cliLookupName(const CliNameRow* table, uint32_t key, const char* fallbackPrefix) {
    if (table != nullptr) {
        for (const CliNameRow* row = table; row->name != nullptr; ++row) {
            if (row->key == key) {
                return row->name;
            }
        }
    }
    if (fallbackPrefix == nullptr) {
        return nullptr;
    }
    // Static like cliFormatWwid; key 0x2a with prefix "Page" gives "Page #2a", and %02x only sets
    // a minimum width, so 0x1ff gives "#1ff".
    static char text[1024];
    snprintf(text, sizeof text, "%s #%02x", fallbackPrefix, key);
    return text;
}

// ---- text ----

char* cliTrim(char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    // The trimmed text is moved to the start of the caller's buffer, so the returned pointer is
    // the argument itself; an all-space text becomes empty.
    char* start = text;
    while (isSpace(*start)) {
        ++start;
    }
    size_t length = strlen(start);
    while (length > 0 && isSpace(start[length - 1])) {
        --length;
    }
    // memmove, because the source and the destination overlap whenever leading spaces were
    // skipped.
    memmove(text, start, length);
    text[length] = '\0';
    return text;
}

void cliToUpper(char* text) {
    if (text == nullptr) {
        return;
    }
    for (char* p = text; *p != '\0'; ++p) {
        *p = upper(*p);
    }
}

// Returns 0 for equal, like strcmp; a null pointer is never equal, not even to another null.
int cliEqualsNoCase(const char* a, const char* b) {
    if (a == nullptr || b == nullptr || strlen(a) != strlen(b)) {
        return 1;
    }
    for (; *a != '\0'; ++a, ++b) {
        // Only ASCII letters are folded, so other bytes must match exactly.
        if (upper(*a) != upper(*b)) {
            return 1;
        }
    }
    return 0;
}

char** cliSplit(char* text, char delimiter, uint32_t* count) {
    // *count is zeroed first, so a caller sees 0 on every refusal below.
    if (count != nullptr) {
        *count = 0;
    }
    if (text == nullptr || delimiter == '\0' || count == nullptr) {
        cliError("Invalid string or delimiter");
        return nullptr;
    }
    const size_t length = strlen(text);
    // Two adjacent delimiters would make an empty field in the middle, so the whole text is
    // refused.
    for (size_t i = 0; i + 1 < length; ++i) {
        if (text[i] == delimiter && text[i + 1] == delimiter) {
            cliDebug("continuous '/'s are not allowed.");
            return nullptr;
        }
    }
    std::vector<char*> fields;
    // Empty text gives no fields. Each delimiter becomes a terminator. A trailing delimiter adds
    // no field, so "a/b/" gives "a" and "b", while a leading one gives an empty first field.
    if (length > 0) {
        fields.push_back(text);
        for (size_t i = 0; i < length; ++i) {
            if (text[i] == delimiter) {
                text[i] = '\0';
                if (i + 1 < length) {
                    fields.push_back(text + i + 1);
                }
            }
        }
    }
    // One extra slot holds the terminating nullptr. If the allocation fails, nullptr is returned
    // while the text has already been split.
    char** result = new (std::nothrow) char*[fields.size() + 1];
    if (result == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        result[i] = fields[i];
    }
    result[fields.size()] = nullptr;
    *count = static_cast<uint32_t>(fields.size());
    return result;
}

// ---- files ----

int cliOpenRegularFile(const char* name, uint64_t* size) {
    if (name == nullptr)
        return -1;
    // Non-blocking, so a FIFO or a terminal cannot hold the program at open;
    // then only a regular file is accepted.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info {};
    // A descriptor that is not a regular file is closed, and errno is set to EINVAL so a caller
    // that reports errno names the refusal; -2 keeps this apart from an open failure.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        close(fd);
        errno = EINVAL;
        return -2;
    }
    // Blocking mode is restored for the reads that follow; if F_GETFL fails, the flag simply stays
    // set.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (size != nullptr)
        *size = static_cast<uint64_t>(info.st_size);
    return fd;
}

int cliReadWholeFd(int fd, uint8_t* buffer, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        // read may return fewer bytes than asked, so the loop continues from done. EINTR retries,
        // while end of file (0) before length or any other error gives 1.
        const ssize_t got = read(fd, buffer + done, static_cast<size_t>(length - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 1;
        done += static_cast<uint64_t>(got);
    }
    return 0;
}

int cliReadFile(const char* name, uint8_t** buffer, uint32_t* length) {
    if (buffer == nullptr || length == nullptr) {
        return 1;
    }
    *buffer = nullptr;
    *length = 0;
    uint64_t fileSize = 0;
    const int fd = cliOpenRegularFile(name, &fileSize);
    // -1 is an open failure and gets its own message; -2 (not a regular file) and an oversized
    // file share the next one.
    if (fd == -1) {
        cliError("Failed to open the specified file %s", name != nullptr ? name : "");
        return 1;
    }
    // The 256 MiB cap keeps the size within the 32-bit length the caller receives.
    if (fd < 0 || fileSize > kCliMaxFileSize) {
        cliError("Unable to get the file handle");
        if (fd >= 0)
            close(fd);
        return 1;
    }
    // An empty file is refused; *buffer and *length stay nullptr and 0 on every failure, since
    // they were reset on entry.
    if (fileSize < 1) {
        cliError("File length is not sufficient, size is less than 1 Byte");
        close(fd);
        return 1;
    }
    const auto size = static_cast<uint32_t>(fileSize);
    auto* data = new (std::nothrow) uint8_t[size];
    if (data == nullptr || cliReadWholeFd(fd, data, size) != 0) {
        cliError("File read operation failed");
        delete[] data;
        close(fd);
        return 1;
    }
    close(fd);
    *buffer = data;
    *length = size;
    return 0;
}

int cliWriteFile(const char* name, const uint8_t* buffer, uint32_t length) {
    // Whole or not at all: see cli/outfile.h.
    uint64_t written = 0;
    const int rc = cliSaveOutputFile(name, buffer, buffer != nullptr ? length : 0, &written);
    // Return 1 from the save means it could not open; other non-zero results are reported with the
    // count actually written.
    if (rc == 1) {
        cliError("Unable to open the file/folder for write buffer and/or permissions not available.");
        return 1;
    }
    // A null buffer saves an empty output and is still reported as a failure.
    if (rc != 0 || buffer == nullptr) {
        cliError("Write failed. Written size '%d' and actual size '%d' bytes.", static_cast<int>(written),
                 static_cast<int>(length));
        cliError("Unable to write the contents to the file '%s'", name);
        return 1;
    }
    return 0;
}

int cliWriteText(FILE* file, const char* text) {
    if (file == nullptr || text == nullptr) {
        return 1;
    }
    const size_t length = strlen(text);
    // A short fwrite count is the only failure reported here.
    size_t written = fwrite(text, 1, length, file);
    if (written != length) {
        cliError("Write failed. Written size '%d' and actual size '%d' bytes.", static_cast<int>(written),
                 static_cast<int>(length));
        return 1;
    }
    return 0;
}

int cliTempFileName(char* name, size_t nameSize, const char* extension) {
    if (name == nullptr || nameSize == 0) {
        return 1;
    }
    // In $TMPDIR (default /tmp), never the working directory, which may be
    // read-only or hold the user's own files. The file is created under its
    // unique name at once (mode 0600) and kept, so no other process can take
    // the name between choosing and using it.
    const char* folder = getenv("TMPDIR");
    // A relative or unset TMPDIR falls back to /tmp.
    if (folder == nullptr || folder[0] != '/') {
        folder = "/tmp";
    }
    std::string pattern = folder;
    // folder starts with '/', so pattern is never empty when back() is read.
    if (pattern.back() != '/') {
        pattern += '/';
    }
    pattern += "TMPXXXXXX";
    int suffix = 0;
    if (extension != nullptr && extension[0] != '\0') {
        pattern += '.';
        pattern += extension;
        // The suffix tells mkostemps how many characters follow the XXXXXX: extension "bin" adds
        // ".bin", and suffix is 4.
        suffix = static_cast<int>(strlen(extension) + 1);
    }
    // The terminator needs one more byte, so the pattern must be shorter than nameSize.
    if (pattern.size() >= nameSize) {
        cliError("Unable to create a temporary file");
        return 1;
    }
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    const int fd = mkostemps(temp.data(), suffix, O_CLOEXEC);
    if (fd < 0) {
        cliError("Unable to create a temporary file");
        return 1;
    }
    close(fd);
    cliVerbose("filename - %s", temp.data());
    // Copies the terminator pushed above as well; the size was checked against nameSize before.
    memcpy(name, temp.data(), temp.size());
    return 0;
}

int cliMakeFolder(const char* path) {
    // Creates every missing folder of the path, parents first, directly with
    // mkdir(2): the name never reaches a command interpreter.
    if (path == nullptr || path[0] == '\0') {
        return 1;
    }
    std::string current = path;
    // Each prefix that ends before a '/' or at the end is created in turn: "a/b/c" creates "a",
    // "a/b", "a/b/c". Starting at 1 keeps a leading '/' from giving an empty prefix.
    for (size_t i = 1; i <= current.size(); ++i) {
        if (i < current.size() && current[i] != '/') {
            continue;
        }
        std::string part = current.substr(0, i);
        // Prefixes ending in '/' come from "//" or a trailing slash and name a folder already
        // handled.
        if (part.back() == '/') {
            continue;
        }
        if (mkdir(part.c_str(), 0777) != 0) {
            int error = errno;
            struct stat info {};
            // An existing directory counts as done; an existing file of the same name fails.
            if (error == EEXIST && stat(part.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                continue;
            }
            cliDebug("Unable to create the folder '%s': %s", part.c_str(), strerror(error));
            return 1;
        }
    }
    return 0;
}

bool cliFileIsReadable(const char* name) {
    if (name == nullptr) {
        return false;
    }
    struct stat info {};
    // stat first, so a missing path is false; access checks read permission for the real user id.
    return stat(name, &info) == 0 && access(name, R_OK) == 0;
}

// ---- time and delays ----

void cliDateTime(char* text, size_t size) {
    if (text == nullptr || size == 0) {
        return;
    }
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // tm_mon counts from 0 and tm_year from 1900, hence the adjustments.
    snprintf(text, size, "%02d/%02d/%02d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
             local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
}

const char* cliTimestamp() {
    static char text[32];
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // strftime returns 0 when the text does not fit; the buffer is then emptied rather than left
    // partly written.
    if (strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", &local) == 0) {
        text[0] = '\0';
    }
    return text;
}

// Through the library's clock, so a device lab in virtual time does not wait.
void cliSleepMs(uint32_t milliseconds) {
    TesselSleepMs(milliseconds);
}

// ---- sums and tests ----

uint32_t cliSum32(const uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr) {
        return 0;
    }
    uint32_t sum = 0;
    // Little-endian 32-bit words added modulo 2^32: bytes 01 00 00 00 02 00 00 00 sum to 3. Bytes
    // after the last whole word are not added.
    for (uint32_t i = 0; i + 4 <= length; i += 4) {
        sum += static_cast<uint32_t>(buffer[i]) | static_cast<uint32_t>(buffer[i + 1]) << 8 |
               static_cast<uint32_t>(buffer[i + 2]) << 16 | static_cast<uint32_t>(buffer[i + 3]) << 24;
    }
    return sum;
}

uint8_t cliSum8(const uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr) {
        return 0;
    }
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        // The sum wraps modulo 256: 0xFF + 0x02 gives 0x01.
        sum = static_cast<uint8_t>(sum + buffer[i]);
    }
    return sum;
}

bool cliIsErased(const uint8_t* buffer, uint32_t length) {
    // An empty buffer does not count as erased; erased flash reads as 0xFF.
    if (buffer == nullptr || length == 0) {
        return false;
    }
    for (uint32_t i = 0; i < length; ++i) {
        if (buffer[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

size_t cliEditDistance(const char* a, const char* b) {
    // Optimal string alignment: three rows of the distance table.
    const size_t n = strlen(a), m = strlen(b);
    // before holds row i-2, which the transposition case needs. The two swaps after each row
    // rotate it: before gets row i-1 and previous gets row i.
    std::vector<size_t> before(m + 1), previous(m + 1), current(m + 1);
    for (size_t j = 0; j <= m; ++j)
        previous[j] = j;
    for (size_t i = 1; i <= n; ++i) {
        current[0] = i;
        for (size_t j = 1; j <= m; ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            size_t d = std::min(std::min(previous[j] + 1, current[j - 1] + 1), previous[j - 1] + cost);
            // A swap of neighbours costs one edit, so "ab" against "ba" gives 1, not 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d = std::min(d, before[j - 2] + 1);
            current[j] = d;
        }
        before.swap(previous);
        previous.swap(current);
    }
    // With an empty a the loop never runs, and the distance is the length of b.
    return previous[m];
}

void CliNearestWord::consider(const char* candidate) {
    // An exact match is no misspelling and is never suggested.
    if (word_ == nullptr || candidate == nullptr || candidate[0] == '\0' || strcmp(word_, candidate) == 0)
        return;
    // The distance must be shorter than the word without its leading dashes: "-z" is one
    // edit from every one-letter option and suggests none of them.
    const size_t d = cliEditDistance(word_, candidate);
    // distance_ starts at 3, so the first candidate within 2 is taken, and only a strictly smaller
    // distance replaces it. For "--hlep", "--help" is 1 edit away, below 4, the length of "hlep".
    if (d < distance_ && d <= 2 && d < strlen(word_ + strspn(word_, "-"))) {
        distance_ = d;
        // Only the pointer is kept, so the candidate's text must outlive this object.
        best_ = candidate;
    }
}

void CliNearestWord::suggest() const {
    if (best_ != nullptr)
        cliPrintLine("Did you mean '%s'?", best_);
}
