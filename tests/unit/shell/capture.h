// Captures what the shell prints on standard output while a call runs.
#pragma once

#include <gtest/gtest.h>
#include <string>

#include "cli/output.h"
#include "shell/cli.h"

namespace shelltest {

template <class F> std::string captured(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Resets the output channels and the shell state before each test.
class ShellTest : public testing::Test {
  protected:
    void SetUp() override {
        cliOutputReset();
        g_shell = ShellState{};
    }
};

} // namespace shelltest
