// Feeds arbitrary bytes to the tokeniser as one command line and the words it
// yields to the option parser, with a table holding every option type. The
// parser must never read past its words or write past its results.
#include "cli/output.h"
#include "shell/registry.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {
void quiet(const char*, ...) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Messages are not under test here; keep the output small.
    g_out = OutputChannels{quiet, quiet, quiet, quiet, quiet, quiet};

    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.c_str(); // the tokeniser reads up to the first zero byte
    uint32_t count = 0;
    char** words = nullptr;
    if (cliTokenizeCommand(line.c_str(), &count, &words) != 0)
        return 0;

    int seen[8] = {};
    char* str1 = nullptr;
    char* str2 = nullptr;
    uint32_t hex = 0, dec = 0, optDec = 0;
    uint32_t pair[2] = {};
    static OptionWordList list;
    list.count = 0;
    const OptionDescriptor table[] = {
        {"-a", OPT_FLAG, &seen[0], nullptr, nullptr, nullptr, nullptr},
        {"-f", OPT_STRING, &seen[1], &str1, nullptr, nullptr, nullptr},
        {"-x", OPT_HEX32, &seen[2], nullptr, &hex, nullptr, nullptr},
        {"-n", OPT_DEC32, &seen[3], nullptr, &dec, nullptr, nullptr},
        {"-w", OPT_HEX64, &seen[4], nullptr, nullptr, pair, nullptr},
        {"-o", OPT_OPT_STRING, &seen[5], &str2, nullptr, nullptr, nullptr},
        {"-l", OPT_WORD_LIST, &seen[6], nullptr, nullptr, nullptr, &list},
        {"-d", OPT_OPT_DEC32, &seen[7], nullptr, &optDec, nullptr, nullptr},
        {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    cliParseOptionTable(count, words, table);
    cliFreeTokens(count, words);
    return 0;
}
