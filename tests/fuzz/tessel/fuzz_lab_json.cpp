// lab.json: parse and validate any bytes; what parses must write back to
// text that parses to the same text.
#include "lab/lab.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    lab::LabSpec spec;
    std::string error;
    if (!lab::parseLabJson(text, "lab.json", &spec, &error)) {
        if (error.empty())
            abort(); // every refusal explains itself
        return 0;
    }
    std::string once = lab::labJsonText(spec);
    lab::LabSpec again;
    if (!lab::parseLabJson(once, "lab.json", &again, &error) || lab::labJsonText(again) != once)
        abort();
    return 0;
}
