// Helpers for tests that run the built programs: run a command line with an
// environment, standard input text and a working directory; capture stdout,
// stderr and the exit status. Also a temporary directory that removes itself.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace veldtest {

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    std::string out; // standard output
    std::string err; // standard error
};

struct RunOptions {
    std::string stdinText;                  // written to the program's standard input, then closed
    std::string cwd;                        // working directory ("" = current)
    std::map<std::string, std::string> env; // added to (or replacing in) the environment
    std::vector<std::string> unsetEnv;      // removed from the environment
    int stdinFd = -1; // when >= 0, the program's standard input instead of stdinText (the caller keeps it)
};

// Runs program with args (no shell involved).
RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {});

// Path of a built program, e.g. binPath("veldrun").
std::string binPath(const std::string& name);
// Path inside the source tree, e.g. srcPath("data/xml").
std::string srcPath(const std::string& rel);

// Splits text into lines (without the line ends; a final line end adds no empty line).
std::vector<std::string> lines(const std::string& text);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

} // namespace veldtest
