// A device's serial debug port served by `veldlab serve-sdb` for the length
// of a test: starts the server, reads the terminal's path from its first
// line, and stops it with SIGTERM.
#pragma once

#include <string>
#include <sys/types.h>

namespace veldtest {

class ServedSdb {
  public:
    // Starts `veldlab serve-sdb lab device [--trace tracePath]`. ok() tells
    // whether the server printed its terminal's path.
    ServedSdb(const std::string& lab, const std::string& device, const std::string& tracePath = "");
    ~ServedSdb();
    ServedSdb(const ServedSdb&) = delete;
    ServedSdb& operator=(const ServedSdb&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // What the server wrote to standard error before its first line (when it
    // failed to start).
    const std::string& error() const { return error_; }
    // Sends SIGTERM and waits; the exit status (128 + signal when killed).
    int stop();

  private:
    pid_t pid_ = -1;
    std::string path_;
    std::string error_;
    int status_ = -1;
};

} // namespace veldtest
