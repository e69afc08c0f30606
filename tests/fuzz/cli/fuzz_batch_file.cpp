// Batch files through the shell's reader (cli/batch.h) and tokeniser, as the
// batch run mode reads them.
//
// Checks against a plain reference split of the same bytes: lines end at LF,
// CR, a zero byte or 0xFF; empty lines and lines starting with '#' are
// skipped; a line longer than kCliMaxBatchLine bytes fails the file at that
// point; files outside kCliMinBatchFileSize .. kCliMaxBatchFileSize bytes are
// refused before anything is read; the tokeniser refuses a line longer than
// kCliMaxCommandLength and otherwise splits it at blanks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "cli/command.h"
#include "fuzz_support.h"
#include "shell/cli.h"
#include "shell/registry.h"

namespace {

struct Expected {
    std::vector<std::string> lines;
    bool fails = false; // an over-long line follows the lines
};

Expected referenceSplit(const uint8_t* data, size_t size) {
    Expected e;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        const bool end = i == size || data[i] == '\n' || data[i] == '\r' || data[i] == 0 || data[i] == 0xFF;
        if (!end) {
            continue;
        }
        const size_t length = i - start;
        if (length > kCliMaxBatchLine) {
            e.fails = true;
            return e;
        }
        if (length > 0 && data[start] != '#') {
            e.lines.emplace_back(reinterpret_cast<const char*>(data + start), length);
        }
        start = i + 1;
    }
    return e;
}

std::vector<std::string> blankSplit(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        size_t end = line.find(' ', i);
        if (end == std::string::npos) {
            end = line.size();
        }
        if (end > i) {
            words.push_back(line.substr(i, end - i));
        }
        i = end + 1;
    }
    return words;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz: batch reader: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (veldfuzz::silenceOutput(), true);
    (void)ready;

    veldfuzz::MemFile file(data, size);
    CliBatchFile batch;
    const int opened = batch.open(file.path());
    const bool sizeOk = size >= kCliMinBatchFileSize && size <= kCliMaxBatchFileSize;
    if (opened != (sizeOk ? 0 : 1)) {
        fail("size limits");
    }
    if (opened != 0) {
        char* line = nullptr;
        if (batch.nextLine(&line) != CLI_NOTHING_DONE) {
            fail("lines from a refused file");
        }
        return 0;
    }

    const Expected expected = referenceSplit(data, size);
    size_t index = 0;
    for (;;) {
        char* line = nullptr;
        const int rc = batch.nextLine(&line);
        if (rc == CLI_NOTHING_DONE) {
            if (index != expected.lines.size() || expected.fails) {
                fail("ended early");
            }
            break;
        }
        if (rc != CLI_OK) {
            if (rc != CLI_FAILED || !expected.fails || index != expected.lines.size()) {
                fail("unexpected failure");
            }
            break;
        }
        if (index >= expected.lines.size() || expected.lines[index] != line) {
            fail("line differs from the reference split");
        }
        ++index;

        // The line as the shell runs it: words are the runs of anything but
        // blanks; a line longer than a command may be is refused.
        uint32_t count = 0;
        char** words = nullptr;
        const int tokenized = cliTokenizeCommand(line, &count, &words);
        if ((tokenized == CLI_FAILED) != (std::strlen(line) > kCliMaxCommandLength)) {
            fail("command length limit");
        }
        if (tokenized == CLI_OK) {
            if (blankSplit(line) != std::vector<std::string>(words, words + count)) {
                fail("tokeniser words differ from a blank split");
            }
            cliFreeTokens(count, words);
        }
    }
    return 0;
}
