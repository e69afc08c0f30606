// The JSON output document (cli/json.h) with keys and strings from the input:
// command-line arguments, log lines, the interface object and a tree of
// objects, arrays and values under "collections", written by the document
// writer as --json does.
//
// Input: a sequence of operations, each one byte and, where it takes text,
// the text up to the next zero byte. Every document written is parsed by
// nlohmann's JSON parser; every key and string that is valid UTF-8 must come
// back from the parser unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/json.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kMaxDepth = 24;
constexpr size_t kMaxOperations = 512;

// nlohmann's serializer drops invalid UTF-8 with one handler and replaces it
// with U+FFFD with the other: the two agree exactly when the text is valid.
bool isValidUtf8(const std::string& s) {
    const nlohmann::json j = s;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore) ==
           j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Collects every key and string of a document. A SAX handler, so that a key
// written twice in one object loses neither of its values.
struct StringCollector : nlohmann::json::json_sax_t {
    std::set<std::string> strings;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t& value) override {
        strings.insert(value);
        return true;
    }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t& value) override {
        strings.insert(value);
        return true;
    }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::json::exception& e) override {
        error = "at " + std::to_string(position) + " (" + token + "): " + e.what();
        return false;
    }
    std::string error;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (veldfuzz::silenceOutput(), true);
    (void)ready;

    // The document is written as --json FILE writes it: to a temporary file in the
    // target's folder, renamed over the target when complete. So the target is a
    // regular file in a folder of this process's own.
    static const std::string target = [] {
        static char folder[] = "/tmp/fuzz_json_output.XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            std::abort();
        }
        std::atexit([] {
            const std::string document = std::string(folder) + "/document.json";
            std::remove(document.c_str());
            rmdir(folder);
        });
        return std::string(folder) + "/document.json";
    }();
    if (jsonCreateDocument(target.c_str()) != 0) {
        std::abort();
    }
    std::vector<std::string> written; // keys and strings that must reach the document
    std::vector<std::string> arguments = {"veldrun"};

    // The tree under construction: a stack of open containers.
    std::vector<JsonNode> stack(1);
    jsonInitObject("fuzz", "fuzz", &stack[0]);
    auto closeTop = [&stack] {
        JsonNode done = std::move(stack.back());
        stack.pop_back();
        jsonAppend(&stack.back(), &done);
    };

    veldfuzz::Input in(data, size);
    for (size_t n = 0; in.left() > 0 && n < kMaxOperations; ++n) {
        const uint8_t op = in.byte();
        JsonNode* top = &stack.back();
        switch (op % 12) {
        case 0:
        case 1: {
            std::string key = in.until(0);
            if (stack.size() >= kMaxDepth) {
                break;
            }
            JsonNode child;
            if (op % 12 == 0) {
                jsonInitObject("object", key.c_str(), &child);
            } else {
                jsonInitArray("array", key.c_str(), &child);
            }
            written.push_back(key);
            stack.push_back(std::move(child));
            break;
        }
        case 2:
            if (stack.size() > 1) {
                closeTop();
            }
            break;
        case 3: {
            std::string key = in.until(0);
            std::string text = in.until(0);
            if (jsonAddKeyString(top, "string", key.c_str(), text.c_str()) == 0) {
                written.push_back(key);
                written.push_back(text);
            }
            break;
        }
        case 4: {
            std::string text = in.until(0);
            if (jsonAddString(top, "element", text.c_str()) == 0) {
                written.push_back(text);
            }
            break;
        }
        case 5:
        case 6: {
            std::string key = in.until(0);
            const int32_t value = static_cast<int32_t>(in.le32());
            if (jsonAddHexInteger(top, "integer", key.c_str(), value, op % 12 == 6) == 0) {
                written.push_back(key);
            }
            break;
        }
        case 7: {
            std::string key = in.until(0);
            if (jsonAddBoolean(top, "flag", key.c_str(), in.byte() & 1) == 0) {
                written.push_back(key);
            }
            break;
        }
        case 8: {
            std::string key = in.until(0);
            if (jsonAddNull(top, "null", key.c_str()) == 0) {
                written.push_back(key);
            }
            break;
        }
        case 9: {
            std::string text = in.until(0);
            jsonAddLog(text.c_str());
            written.push_back(text);
            break;
        }
        case 10:
            arguments.push_back(in.until(0));
            written.push_back(arguments.back());
            break;
        default: {
            const uint32_t family = in.le16();
            const uint32_t handleType = in.le32();
            uint64_t sas = in.le32();
            sas = sas << 32 | in.le32();
            jsonAddInterface(family, handleType, sas);
            break;
        }
        }
    }
    while (stack.size() > 1) {
        closeTop();
    }
    std::vector<char*> argv;
    for (std::string& a : arguments) {
        argv.push_back(a.data());
    }
    jsonAddArguments(static_cast<int>(argv.size()), argv.data());
    jsonAppend(jsonCollections(), &stack[0]);
    if (jsonWriteDocument(static_cast<int>(size % 3)) != 0) {
        std::abort();
    }

    std::string text;
    if (FILE* f = std::fopen(target.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            text.append(buf, n);
        }
        std::fclose(f);
    } else {
        std::fprintf(stderr, "fuzz: the JSON document was not written\n");
        std::abort();
    }
    StringCollector collector;
    if (!nlohmann::json::sax_parse(text, &collector)) {
        std::fprintf(stderr, "fuzz: the JSON document does not parse: %s\n%s\n", collector.error.c_str(),
                     text.c_str());
        std::abort();
    }
    for (const std::string& s : written) {
        if (!s.empty() && isValidUtf8(s) && collector.strings.count(s) == 0) {
            std::fprintf(stderr, "fuzz: '%s' is missing from the parsed document\n", s.c_str());
            std::abort();
        }
    }
    return 0;
}
