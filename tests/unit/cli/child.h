// Test helpers: run a piece of shell code in a forked child with standard input
// fed from a text and standard output captured, so the program-wide output
// table and the streams of the test process stay untouched.
#pragma once

#include <functional>
#include <string>

namespace clibasetest {

struct ChildResult {
    int status = -1;    // exit status of the child (100 when the function returned)
    std::string out;    // everything the child wrote to standard output
    std::string report; // text the function returned
};

// Runs fn in a child process. stdinText becomes its standard input; cwd, when
// not empty, its working directory.
ChildResult runInChild(const std::function<std::string()>& fn, const std::string& stdinText = "",
                       const std::string& cwd = "");

// Parses a file with Python's json module (strict: raw control characters
// and invalid UTF-8 are refused). Returns "" and sets ok=false on failure,
// else the document re-serialised with sorted keys and ASCII escapes.
std::string parseJsonFile(const std::string& path, bool* ok);

} // namespace clibasetest
