// The batch-file reader.
#include "cli/batch.h"

#include <cstdio>
#include <unistd.h>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/util.h"

namespace {

// Closes a descriptor on every path.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

int batchReadFailed(const char* fileName) {
    cliError("Invalid file '%s' specified. Unable to open the file.", fileName);
    cliError("Batch failed in parsing the script file.");
    return 1;
}

// Reads the whole batch file, refusing sizes outside 3 .. 2 MiB before reading.
int readBatchFile(const char* fileName, std::unique_ptr<char[]>* contents, size_t* length) {
    uint64_t fileSize = 0;
    Fd file{cliOpenRegularFile(fileName, &fileSize)};
    // cliOpenRegularFile gives -1 when the open fails and another negative value for a file that
    // is not regular.
    if (file.fd == -1) {
        cliError("Failed to open the specified file %s", fileName);
        return batchReadFailed(fileName);
    }
    if (file.fd < 0) { // a directory, FIFO or device: never read from
        cliError("Unable to get the file handle");
        return batchReadFailed(fileName);
    }
    if (fileSize == 0) {
        cliError("File length is not sufficient, size is less than 1 Byte");
        return batchReadFailed(fileName);
    }
    // A 1- or 2-byte file passes the zero check but is refused here; sizes from 3 up to 2097152
    // bytes are read.
    if (fileSize < kCliMinBatchFileSize || fileSize > kCliMaxBatchFileSize) {
        cliError("Invalid file '%s' specified. Invalid file length or Max size supported is '%d' bytes.",
                 fileName, static_cast<int>(kCliMaxBatchFileSize));
        cliError("Batch failed in parsing the script file.");
        return 1;
    }
    const size_t size = static_cast<size_t>(fileSize);
    // The spare byte holds a terminator, so nextLine can write '\0' at data[length] for a last
    // line that has no end byte.
    std::unique_ptr<char[]> buffer(new char[size + 1]);
    if (cliReadWholeFd(file.fd, reinterpret_cast<uint8_t*>(buffer.get()), size) != 0) {
        cliError("File read operation failed");
        return batchReadFailed(fileName);
    }
    buffer[size] = '\0';
    *contents = std::move(buffer);
    *length = size;
    return 0;
}

bool isBatchLineEnd(unsigned char c) {
    return c == '\n' || c == '\r' || c == '\0' || c == 0xFF;
}

} // namespace

int CliBatchFile::open(const char* fileName) {
    // Old contents are dropped first, so after a failed open nextLine finds no data and returns
    // CLI_NOTHING_DONE.
    data_.reset();
    length_ = pos_ = 0;
    return readBatchFile(fileName, &data_, &length_);
}

int CliBatchFile::nextLine(char** line) {
    char* data = data_.get();
    while (data != nullptr && pos_ < length_) {
        const size_t start = pos_;
        while (pos_ < length_ && !isBatchLineEnd(static_cast<unsigned char>(data[pos_])))
            ++pos_;
        const size_t lineLength = pos_ - start;
        // The length is checked before anything is written, and a line of exactly 4096 bytes
        // passes.
        if (lineLength > kCliMaxBatchLine) {
            cliError("Invalid file contents for the batch script. Line length should not exceed '%d'",
                     static_cast<int>(kCliMaxBatchLine));
            return CLI_FAILED;
        }
        // A CRLF pair therefore ends the line at CR and yields an empty line at LF, which is
        // skipped below.
        data[pos_] = '\0'; // the end byte is dropped (the buffer has room at the very end)
        ++pos_;
        char* text = data + start;
        // Only a '#' in the very first byte marks a comment; after a blank it is part of a
        // command.
        if (lineLength == 0 || text[0] == '#')
            continue;
        *line = text;
        return CLI_OK;
    }
    return CLI_NOTHING_DONE;
}
