// Output files of the switch commands, written whole or not at all: the bytes
// go to a temporary file in the target's folder, every write and the close are
// checked, and the file is renamed over the target only when complete.
#pragma once

#include <cstddef>
#include <cstdint>

enum class OutputFileResult { Written, OpenFailed, WriteFailed };

OutputFileResult writeOutputFile(const char* name, const uint8_t* data, size_t length);
