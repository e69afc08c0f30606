// A log sink that keeps every line, for the logger and library tests.
#pragma once

#include <string>
#include <vector>

namespace tesseltest {

inline std::vector<std::string>& captured() {
    static std::vector<std::string> lines;
    return lines;
}
inline void captureSink(const char* line) {
    captured().push_back(line);
}

} // namespace tesseltest
