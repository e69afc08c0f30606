// Captures everything the code under test prints through the output channels.
#pragma once

#include <string>

namespace xtest {

// While alive, every channel appends to text(); errors and warnings keep their prefixes.
class Capture {
  public:
    // withDebug: also record the debug and verbose channels.
    explicit Capture(bool withDebug = true);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    static std::string& text();
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
};

} // namespace xtest
