// The batch-file reader.
#include "cli/batch.h"

#include <cstdio>
#include <sys/stat.h>

#include "cli/command.h"
#include "cli/output.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

int batchReadFailed(const char* fileName) {
    cliError("Invalid file '%s' specified. Unable to open the file.", fileName);
    cliError("Batch failed in parsing the script file.");
    return 1;
}

// Reads the whole batch file, refusing sizes outside 3 .. 2 MiB before reading.
int readBatchFile(const char* fileName, std::unique_ptr<char[]>* contents, size_t* length) {
    FilePtr file(std::fopen(fileName, "rb"));
    if (!file) {
        cliError("Failed to open the specified file %s", fileName);
        return batchReadFailed(fileName);
    }
    struct stat st {};
    if (fstat(fileno(file.get()), &st) != 0 || st.st_size < 0) {
        cliError("Unable to get the file handle");
        return batchReadFailed(fileName);
    }
    if (st.st_size == 0) {
        cliError("File length is not sufficient, size is less than 1 Byte");
        return batchReadFailed(fileName);
    }
    if (st.st_size < static_cast<off_t>(kCliMinBatchFileSize) ||
        st.st_size > static_cast<off_t>(kCliMaxBatchFileSize)) {
        cliError("Invalid file '%s' specified. Invalid file length or Max size supported is '%d' bytes.",
                 fileName, static_cast<int>(kCliMaxBatchFileSize));
        cliError("Batch failed in parsing the script file.");
        return 1;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    std::unique_ptr<char[]> buffer(new char[size + 1]);
    if (std::fread(buffer.get(), 1, size, file.get()) != size) {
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
        if (lineLength > kCliMaxBatchLine) {
            cliError("Invalid file contents for the batch script. Line length should not exceed '%d'",
                     static_cast<int>(kCliMaxBatchLine));
            return CLI_FAILED;
        }
        data[pos_] = '\0'; // the end byte is dropped (the buffer has room at the very end)
        ++pos_;
        char* text = data + start;
        if (lineLength == 0 || text[0] == '#')
            continue;
        *line = text;
        return CLI_OK;
    }
    return CLI_NOTHING_DONE;
}
