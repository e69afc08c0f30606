// Helpers shared by the expander commands.
#include "fwsvc/cmd_util.h"

#include <cctype>
#include <cstring>

namespace excmd {

void syntaxError(const char* command, const char* message) {
    cliError("%s", message);
    cliPrintLine("Use 'help %s' to display the detailed help menu.", command);
}

void genericSyntaxError(const char* command) {
    syntaxError(command, "Invalid command syntax or unknown argument(s) specified.");
}

// Skips an optional "0x" or "0X" prefix, then accepts one or two hex digits; for example, "0x1F"
// gives 1*16+15 = 31. A bare "0x" or three digits fail, and *id is written only on success.
bool parseBufferId(const char* text, uint8_t* id) {
    if (text == nullptr)
        return false;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    size_t n = strlen(text);
    if (n == 0 || n > 2)
        return false;
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!isxdigit(static_cast<unsigned char>(text[i])))
            return false;
        char c = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
        v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    *id = static_cast<uint8_t>(v);
    return true;
}

// Accepts 0 to 99 with no sign: "07" gives 7, "100" fails on length, and *value is left untouched
// on failure.
bool parseSmallDecimal(const char* text, uint32_t* value) {
    if (text == nullptr)
        return false;
    size_t n = strlen(text);
    if (n == 0 || n > 2)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i])))
            return false;
        v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    *value = v;
    return true;
}

// JSON activity is sampled once here, so whether the node is later appended does not follow
// changes made after construction.
JsonResult::JsonResult(const char* key) : active_(jsonIsActive()) {
    jsonInitObject(key, key, &node_);
}

// The node is released on every path, but it is appended only when JSON was active at construction
// and a collections node exists.
JsonResult::~JsonResult() {
    if (active_ && jsonCollections() != nullptr)
        jsonAppend(jsonCollections(), &node_);
    jsonRelease(&node_);
}

void JsonResult::add(const char* key, const std::string& text) {
    if (active_)
        jsonAddKeyString(&node_, key, key, text.c_str());
}

void JsonResult::add(const char* key, int32_t value) {
    if (active_)
        jsonAddInteger(&node_, key, key, value);
}

void JsonResult::addHex(const char* key, uint32_t value) {
    // The unsigned value is passed to the writer as int32_t.
    if (active_)
        jsonAddHexInteger(&node_, key, key, static_cast<int32_t>(value), 1);
}

} // namespace excmd
