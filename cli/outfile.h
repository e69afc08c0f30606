// Output files written whole or not at all.
//
// Every command that writes a file the user named (uploads, memory dumps, XML
// and binary images, the JSON document) goes through CliOutputFile:
//
//     CliOutputFile out;
//     if (out.open(name) != 0 || out.write(data, length) != 0 || out.commit() != 0) {
//         cliError("<the command's own failure message>");
//         return CLI_FAILED; // out's destructor removes its temporary file
//     }
//
// - A name that does not exist yet, or that names a regular file (also through
//   symbolic links), is written under a unique temporary name in the folder of
//   the final file. commit() flushes it to the disk (fsync), closes it and
//   renames it over the final file, so nothing half-written is ever visible and
//   a failure leaves what was there before. A link stays a link: the file it
//   points to is replaced. A new file gets the mode 0666 less the umask; a
//   replaced file keeps its mode.
// - A name that exists and is not a regular file (a device node such as
//   /dev/null or /dev/full, a FIFO, a terminal, /dev/stdout) is opened and
//   written directly. It is never created, renamed or removed.
// - Every write and the close are checked; the first failure is kept (error())
//   and later writes do nothing. abandon(), or destruction without commit(),
//   removes the temporary file and nothing else.
//
// The class prints nothing: the caller prints its command's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CliOutputFile {
  public:
    CliOutputFile() = default;
    ~CliOutputFile();
    CliOutputFile(const CliOutputFile&) = delete;
    CliOutputFile& operator=(const CliOutputFile&) = delete;

    // 0, or 1 when the file (or its temporary file) cannot be created or opened.
    int open(const char* name);
    // Writes to an open descriptor in place (it is closed at commit or
    // abandon, never removed): 0, or 1 when fd < 0.
    int openDescriptor(int fd);
    // 0, or 1 when this or an earlier write failed.
    int write(const void* data, size_t length);
    // Makes the file final: 0, or 1 when any write, the flush, the close or the
    // rename failed (the temporary file is then removed).
    int commit();
    // Drops what was written; a temporary file is removed.
    void abandon();

    bool isOpen() const { return fd_ >= 0; }
    // Bytes accepted so far.
    uint64_t written() const { return written_; }
    // errno of the first failure, 0 when none.
    int error() const { return error_; }

  private:
    void fail(int error);

    int fd_ = -1;
    bool direct_ = false;   // written in place (not a regular file)
    std::string target_;    // the final file (links resolved) when not direct
    std::string temporary_; // the temporary file while one exists
    uint64_t written_ = 0;
    int error_ = 0;
};

// Writes one buffer as a whole output file: 0, 1 when the file cannot be
// opened, 2 when writing or finishing it failed; *written (when given) gets the
// bytes accepted before a failure. Prints nothing.
int cliSaveOutputFile(const char* name, const void* data, size_t length, uint64_t* written = nullptr);

// Removes the temporary files of every output file still open. For a signal
// handler that ends the program: uses only async-signal-safe calls.
void cliOutputFilesAbandonAll();
