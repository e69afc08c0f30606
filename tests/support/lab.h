// Running veldlab and veldrun from tests: a fixture that owns a temporary
// directory with a lab in it and runs veldrun there against that lab, and
// free functions for the runs that need no lab of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace veldtest {

// Runs the built veldlab with args, in the environment as it is.
RunResult veldlab(const std::vector<std::string>& args);

// Runs the built veldrun outside any lab of the test: TESSEL_LAB is removed
// from the environment unless env sets it; cwd "" is the current directory.
RunResult veldrun(const std::vector<std::string>& args, const std::string& input = "",
                  const std::string& cwd = "", const std::map<std::string, std::string>& env = {});

// A test with a directory of its own (dir_) holding a lab (lab(), the folder
// labName_ in it). veldrun runs with that directory as working directory and
// TESSEL_LAB naming the lab, after the words of selector_ (e.g. "-i", "1")
// and with what runOptions_ adds (environment, standard input).
class LabTest : public ::testing::Test {
  protected:
    std::string lab() const { return dir_.file(labName_); }
    std::string file(const std::string& name) const { return dir_.file(name); }

    // `veldlab init` of lab() with a profile (a name or a file), or with
    // veldlab's default profile when profile is "".
    RunResult initLab(const std::string& profile = "") const;
    RunResult veldlab(const std::vector<std::string>& args) const { return veldtest::veldlab(args); }

    // The options a veldrun run gets: runOptions_ with the working directory
    // (the test's directory unless runOptions_ names one), TESSEL_LAB, and
    // input on standard input when it is not "".
    RunOptions labOptions(const std::string& input = "") const;
    // veldrun selector_... args...
    RunResult veldrun(const std::vector<std::string>& args, const std::string& input = "") const;
    // The same run in another working directory.
    RunResult veldrunIn(const std::string& cwd, const std::vector<std::string>& args,
                        const std::string& input = "") const;
    // veldrun -i device words... (selector_ is not used).
    RunResult veldrunOn(const std::string& device, const std::vector<std::string>& words,
                        const std::string& input = "") const;

    TempDir dir_;
    std::string labName_ = "lab";
    std::vector<std::string> selector_;
    RunOptions runOptions_;
};

} // namespace veldtest
