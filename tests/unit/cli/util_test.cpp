// Shared utilities: parsing, text, files, temporary names, folders, sums.
#include "cli/output.h"
#include "cli/util.h"
#include "tessel/tessel.h"
#include "tests/support/run.h"
#include "tests/unit/cli/child.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

using clibasetest::runInChild;

namespace {

// Uses stat, so a symbolic link to a folder counts as a folder.
bool isDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Uses lstat, so a link counts as present even when its target is missing.
bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

} // namespace

// An optional 0x or 0X prefix, then at most eight hex digits in any letter case; "0x" alone gives
// 0. Signs, blanks, a second prefix and a ninth digit are refused with 1.
TEST(CliParse, Hex32) {
    struct Case {
        const char* text;
        int result;
        uint32_t value;
    } cases[] = {
        {"0Xff", 0, 0xFF},
        {"0xff", 0, 0xFF},
        {"DEADBEEF", 0, 0xDEADBEEF},
        {"deadbeef", 0, 0xDEADBEEF},
        {"0xDeadBeef", 0, 0xDEADBEEF},
        {"0x", 0, 0},
        {"7", 0, 7},
        {"0xFFFFFFFF", 0, 0xFFFFFFFF},
        {"123456789", 1, 0},
        {"0x123456789", 1, 0},
        {"12g", 1, 0},
        {"-1", 1, 0},
        {" 1", 1, 0},
        {"0x0x1", 1, 0},
    };
    for (const Case& c : cases) {
        // No case expects this value, so each success must store its own result.
        uint32_t value = 0xA5A5A5A5;
        EXPECT_EQ(cliParseHex32(c.text, &value), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    uint32_t value = 0;
    EXPECT_EQ(cliParseHex32(nullptr, &value), 1);
}

// Leading blanks and tabs are skipped and leading zeros are allowed. Any other character,
// including an inner blank or a sign, gives 0, as do empty and all-blank text.
TEST(CliParse, Decimal) {
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {" 42", 42}, {"42", 42}, {"42a", 0}, {"", 0},   {"   ", 0},
        {"007", 7},  {"\t9", 9}, {"4 2", 0}, {"-3", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cliParseDecimal(c.text), c.value) << '"' << c.text << '"';
    }
    EXPECT_EQ(cliParseDecimal(nullptr), 0u);
}

// cliIsDecimal10 adds a limit of ten digits, so eleven fail. cliIsHex allows a 0x prefix but needs
// at least one digit after it. Empty text and null fail every test.
TEST(CliParse, Predicates) {
    struct Case {
        const char* text;
        bool decimal;
        bool decimal10;
        bool hex;
    } cases[] = {
        {"0123456789", true, true, true}, {"01234567890", true, false, true}, {"", false, false, false},
        {"12a", false, false, true},      {"0x1F", false, false, true},       {"0x", false, false, false},
        {"1G", false, false, false},      {"abcDEF", false, false, true},     {" 1", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cliIsDecimal(c.text), c.decimal) << c.text;
        EXPECT_EQ(cliIsDecimal10(c.text), c.decimal10) << c.text;
        EXPECT_EQ(cliIsHex(c.text), c.hex) << c.text;
    }
    EXPECT_FALSE(cliIsDecimal(nullptr));
    EXPECT_FALSE(cliIsHex(nullptr));
}

TEST(CliParse, WwidAndLookup) {
    EXPECT_STREQ(cliFormatWwid(0x0011223344556677ull), "00112233:44556677");
    EXPECT_STREQ(cliFormatWwid(0), "00000000:00000000");

    // The table ends at the row whose name is null. An unknown value gives the label, " #" and at
    // least two lowercase hex digits (0x1f gives "1f", 3 gives "03"), and a null label gives null.
    static const CliNameRow table[] = {{1, "one"}, {0x20, "thirty-two"}, {0, nullptr}};
    EXPECT_STREQ(cliLookupName(table, 0x20, "Region"), "thirty-two");
    EXPECT_STREQ(cliLookupName(table, 0x1f, "Region"), "Region #1f");
    EXPECT_STREQ(cliLookupName(table, 3, "Type"), "Type #03");
    EXPECT_EQ(cliLookupName(table, 3, nullptr), nullptr);
}

TEST(CliText, TrimUpperEquals) {
    struct TrimCase {
        const char* in;
        const char* out;
    } trims[] = {{"  ab c \t\n", "ab c"}, {"   ", ""}, {"x", "x"}, {"", ""}, {"\tx y", "x y"}};
    for (const TrimCase& c : trims) {
        std::vector<char> buffer(c.in, c.in + strlen(c.in) + 1);
        // The result is the buffer's own start even when leading blanks were cut, so the text is
        // moved within the buffer.
        char* result = cliTrim(buffer.data());
        EXPECT_EQ(result, buffer.data());
        EXPECT_STREQ(result, c.out) << '"' << c.in << '"';
    }
    EXPECT_EQ(cliTrim(nullptr), nullptr);

    char text[] = "dl -f Fw.bin 0x1f";
    cliToUpper(text);
    EXPECT_STREQ(text, "DL -F FW.BIN 0X1F");

    struct EqCase {
        const char* a;
        const char* b;
        int result;
    } eqs[] = {{"yes", "YES", 0}, {"Yes", "yEs", 0}, {"yes", "yes ", 1}, {"", "", 0},
               {"no", "ON", 1},   {"a1", "A1", 0},   {"[", "{", 1}};
    for (const EqCase& c : eqs) {
        // Returns 0 for equal and 1 otherwise, and null gives 1. "[" and "{" differ by the same
        // bit as two cases of a letter, yet count as different, so only letters are folded.
        EXPECT_EQ(cliEqualsNoCase(c.a, c.b), c.result) << c.a << " / " << c.b;
    }
    EXPECT_EQ(cliEqualsNoCase(nullptr, "a"), 1);
    EXPECT_EQ(cliEqualsNoCase("a", nullptr), 1);
}

TEST(CliText, Split) {
    struct Case {
        const char* text;
        std::vector<std::string> fields; // empty with ok=false: refused
        bool ok;
    } cases[] = {
        {"a:b:c", {"a", "b", "c"}, true},
        {"a:b:", {"a", "b"}, true},
        {"abc", {"abc"}, true},
        {"", {}, true},
        {"a::b", {}, false},
        {"a:b::", {}, false},
    };
    for (const Case& c : cases) {
        std::vector<char> buffer(c.text, c.text + strlen(c.text) + 1);
        uint32_t count = 99;
        // The returned array is released with delete[]. A trailing delimiter adds no field, and
        // empty text gives zero fields. An empty field inside the text, as in "a::b", refuses the
        // whole text with null.
        char** fields = cliSplit(buffer.data(), ':', &count);
        if (!c.ok) {
            EXPECT_EQ(fields, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(fields, nullptr) << c.text;
        ASSERT_EQ(count, c.fields.size()) << c.text;
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(fields[i], c.fields[i]) << c.text;
        }
        delete[] fields;
    }
}

TEST(CliText, SplitMessages) {
    auto r = runInChild([] {
        uint32_t count = 0;
        char text[] = "a:b";
        std::string report;
        report += cliSplit(nullptr, ':', &count) == nullptr ? "null " : "set ";
        // A '\0' delimiter is refused like null text, with the same error line.
        report += cliSplit(text, '\0', &count) == nullptr ? "null " : "set ";
        char twice[] = "x//y";
        report += cliSplit(twice, '/', &count) == nullptr ? "null" : "set";
        // Points the debug channel at the print-line function; until then the refusal of "x//y"
        // above prints nothing.
        g_out.debug = g_out.printLine; // make the debug level visible
        char again[] = "x//y";
        cliSplit(again, '/', &count);
        return report;
    });
    EXPECT_EQ(r.status, 100);
    EXPECT_EQ(r.report, "null null null");
    EXPECT_EQ(r.out, "ERROR: Invalid string or delimiter\n"
                     "ERROR: Invalid string or delimiter\n"
                     "continuous '/'s are not allowed.\n");
}

TEST(CliFiles, ReadFileMessages) {
    veldtest::TempDir dir;
    veldtest::writeFile(dir.file("empty"), "");
    veldtest::writeFile(dir.file("data"), std::string("\x01\x00\xFFz", 4));
    struct Case {
        std::string name;
        std::string out;
        int result;
    } cases[] = {
        {dir.file("missing"), "ERROR: Failed to open the specified file " + dir.file("missing") + "\n", 1},
        {dir.file("empty"), "ERROR: File length is not sufficient, size is less than 1 Byte\n", 1},
        {dir.path(), "ERROR: Unable to get the file handle\n", 1},
        {dir.file("data"), "", 0},
    };
    for (const Case& c : cases) {
        auto r = runInChild([&] {
            uint8_t* buffer = nullptr;
            uint32_t length = 0;
            // On success the buffer is allocated for delete[] and holds all four bytes, including
            // the 0x00, with the length set. On every failure the buffer stays null and one error
            // line is printed.
            int result = cliReadFile(c.name.c_str(), &buffer, &length);
            std::string report = std::to_string(result) + ":";
            if (buffer != nullptr) {
                report.append(reinterpret_cast<const char*>(buffer), length);
            }
            delete[] buffer;
            return report;
        });
        EXPECT_EQ(r.out, c.out) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(r.report, std::string("0:\x01\x00\xFFz", 6));
        } else {
            EXPECT_EQ(r.report, "1:");
        }
    }
}

TEST(CliFiles, WriteFileMessages) {
    veldtest::TempDir dir;
    const std::string good = dir.file("out.bin");
    veldtest::writeFile(good, "old contents that are longer");
    struct Case {
        std::string name;
        std::string out;
        std::string report;
    } cases[] = {
        {good, "", "0"},
        {dir.file("no/such/folder/x.bin"),
         "ERROR: Unable to open the file/folder for write buffer and/or permissions not available.\n", "1"},
        // The device accepts the open but fails every write: the loss must be reported.
        {"/dev/full",
         "ERROR: Write failed. Written size '0' and actual size '4' bytes.\n"
         "ERROR: Unable to write the contents to the file '/dev/full'\n",
         "1"},
    };
    for (const Case& c : cases) {
        auto r = runInChild([&] {
            const uint8_t data[] = {0xDE, 0xAD, 0x00, 0x01};
            // The longer old contents of out.bin are replaced, not overwritten in part, as the
            // check after the loop shows. /dev/full accepts the open but fails the write, which
            // reports the short count and then the file-level error.
            return std::to_string(cliWriteFile(c.name.c_str(), data, sizeof data));
        });
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.report, c.report) << c.name;
    }
    EXPECT_EQ(veldtest::readFile(good), std::string("\xDE\xAD\x00\x01", 4));

    auto r = runInChild([] {
        FILE* full = fopen("/dev/full", "w");
        // Without buffering, the failed write shows up in cliWriteText itself rather than only at
        // fclose.
        setvbuf(full, nullptr, _IONBF, 0);
        int result = cliWriteText(full, "abc");
        fclose(full);
        return std::to_string(result);
    });
    EXPECT_EQ(r.report, "1");
    EXPECT_EQ(r.out, "ERROR: Write failed. Written size '0' and actual size '3' bytes.\n");
}

TEST(CliFiles, TempFileName) {
    veldtest::TempDir dir;
    // In $TMPDIR, not in the working directory (here one nobody can write).
    auto r = runInChild(
        [&] {
            // The working directory is /proc, so only a name under $TMPDIR can succeed. Names are
            // "TMP", six letters or digits, and the optional extension. An 8-byte buffer is too
            // small and fails with 1 and one error line.
            setenv("TMPDIR", dir.path().c_str(), 1);
            char name[256];
            int result = cliTempFileName(name, sizeof name, "bin");
            char plain[256];
            int result2 = cliTempFileName(plain, sizeof plain, nullptr);
            char tiny[8];
            int result3 = cliTempFileName(tiny, sizeof tiny, "bin");
            return std::to_string(result) + " " + name + " " + std::to_string(result2) + " " + plain + " " +
                   std::to_string(result3);
        },
        "", "/proc");
    EXPECT_EQ(r.status, 100);
    std::smatch m;
    const std::string prefix = dir.path() + "/";
    ASSERT_TRUE(std::regex_match(
        r.report, m,
        std::regex("0 " + prefix + "(TMP[A-Za-z0-9]{6}\\.bin) 0 " + prefix + "(TMP[A-Za-z0-9]{6}) 1")))
        << r.report;
    // The files exist under their names, empty and private to the user: no
    // other process could take the name between choosing and creating it.
    for (int k : {1, 2}) {
        const std::string f = dir.file(m[k].str());
        ASSERT_TRUE(exists(f)) << f;
        struct stat st {};
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    EXPECT_EQ(r.out, "ERROR: Unable to create a temporary file\n");

    // Without $TMPDIR: /tmp.
    auto r2 = runInChild(
        [] {
            // Without $TMPDIR the name lies under /tmp. The file is created there, so the test
            // removes it.
            unsetenv("TMPDIR");
            char name[64];
            int result = cliTempFileName(name, sizeof name, "xml");
            std::string report = std::to_string(result) + " " + name;
            unlink(name);
            return report;
        },
        "", "/proc");
    EXPECT_TRUE(std::regex_match(r2.report, std::regex("0 /tmp/TMP[A-Za-z0-9]{6}\\.xml"))) << r2.report;

    // A folder that cannot take files.
    auto r3 = runInChild([] {
        setenv("TMPDIR", "/proc", 1);
        char name[64];
        return std::to_string(cliTempFileName(name, sizeof name, "bin"));
    });
    EXPECT_EQ(r3.report, "1");
    EXPECT_EQ(r3.out, "ERROR: Unable to create a temporary file\n");
}

TEST(CliFiles, MakeFolder) {
    veldtest::TempDir dir;
    // Missing parents are created, an existing folder returns 0 again, and a trailing slash is
    // accepted.
    EXPECT_EQ(cliMakeFolder(dir.file("a/b/c").c_str()), 0);
    EXPECT_TRUE(isDirectory(dir.file("a/b/c")));
    EXPECT_EQ(cliMakeFolder(dir.file("a/b/c").c_str()), 0); // existing folders are fine
    EXPECT_EQ(cliMakeFolder((dir.file("a/b/d") + "/").c_str()), 0);
    EXPECT_TRUE(isDirectory(dir.file("a/b/d")));

    // Shell metacharacters are part of the name and run nothing.
    const std::string marker = dir.file("pwned");
    const std::string hostile[] = {
        dir.file("x;touch " + marker),      dir.file("$(touch " + marker + ")"),
        dir.file("`touch " + marker + "`"), dir.file("sp ace && touch " + marker),
        dir.file("q'\"|touch " + marker),
    };
    for (const std::string& name : hostile) {
        // Each name becomes one folder with the characters in it, and the marker file must never
        // appear.
        EXPECT_EQ(cliMakeFolder(name.c_str()), 0) << name;
        EXPECT_TRUE(isDirectory(name)) << name;
    }
    EXPECT_FALSE(exists(marker));

    // A file in the way, and an empty name, fail.
    veldtest::writeFile(dir.file("file"), "x");
    // A file where a folder should be, a path through a file, an empty name and null each return
    // 1.
    EXPECT_EQ(cliMakeFolder(dir.file("file").c_str()), 1);
    EXPECT_EQ(cliMakeFolder(dir.file("file/sub").c_str()), 1);
    EXPECT_EQ(cliMakeFolder(""), 1);
    EXPECT_EQ(cliMakeFolder(nullptr), 1);

    // Relative names are created under the working directory.
    auto r = runInChild([] { return std::to_string(cliMakeFolder("rel/one")); }, "", dir.path());
    EXPECT_EQ(r.report, "0");
    EXPECT_TRUE(isDirectory(dir.file("rel/one")));
}

TEST(CliFiles, Readable) {
    veldtest::TempDir dir;
    veldtest::writeFile(dir.file("f"), "x");
    EXPECT_TRUE(cliFileIsReadable(dir.file("f").c_str()));
    EXPECT_FALSE(cliFileIsReadable(dir.file("g").c_str()));
    EXPECT_FALSE(cliFileIsReadable(nullptr));
}

TEST(CliTime, Formats) {
    char text[32];
    cliDateTime(text, sizeof text);
    // Both forms give two digits, two digits and four digits separated by slashes, then a 24-field
    // time with seconds.
    EXPECT_TRUE(std::regex_match(text, std::regex("\\d{2}/\\d{2}/\\d{4} \\d{2}:\\d{2}:\\d{2}"))) << text;
    EXPECT_TRUE(std::regex_match(cliTimestamp(), std::regex("\\d{2}/\\d{2}/\\d{4} \\d{2}:\\d{2}:\\d{2}")));
}

TEST(CliTime, SleepGoesThroughTheLibrarysClock) {
    // Under a lab in virtual time a minute's pause costs nothing and shows on
    // the library's clock as exactly one minute.
    veldtest::TempDir dir;
    veldtest::writeFile(dir.file("lab.json"), R"({"format": 1, "timing": "instant", "devices": []})");
    auto r = runInChild(
        [&] {
            // A lab folder whose lab.json asks for instant timing makes the library's clock
            // virtual. 60000 ms must read as exactly 60,000,000,000 ns on TesselMonotonicNs.
            setenv("TESSEL_LAB", dir.path().c_str(), 1);
            if (TesselInitialize() != 0)
                return std::string("init failed: ") + TesselInitializeErrorText();
            uint64_t before = TesselMonotonicNs();
            cliSleepMs(60000);
            uint64_t slept = TesselMonotonicNs() - before;
            TesselExit();
            return std::to_string(slept);
        },
        "", dir.path());
    EXPECT_EQ(r.status, 100);
    EXPECT_EQ(r.report, "60000000000");
}

TEST(CliSums, Table) {
    const uint8_t words[] = {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x77};
    // Bytes are added as little-endian 32-bit words modulo 2^32, so 1 + 0xFFFFFFFF gives 0. Bytes
    // after the last whole word are ignored, so a length of 3 gives 0.
    EXPECT_EQ(cliSum32(words, 4), 1u);
    EXPECT_EQ(cliSum32(words, 8), 0u);                     // wraps around
    EXPECT_EQ(cliSum32(words, 12), 0x40302010u);           // little-endian words
    EXPECT_EQ(cliSum32(words, sizeof words), 0x40302010u); // trailing byte ignored
    EXPECT_EQ(cliSum32(words, 3), 0u);

    const uint8_t bytes[] = {0x80, 0x80, 0x05};
    // 0x80 + 0x80 = 0x100 wraps to 0 in eight bits; adding 0x05 gives 5.
    EXPECT_EQ(cliSum8(bytes, 2), 0);
    EXPECT_EQ(cliSum8(bytes, 3), 5);
    EXPECT_EQ(cliSum8(bytes, 0), 0);

    const uint8_t erased[] = {0xFF, 0xFF, 0xFF};
    const uint8_t notErased[] = {0xFF, 0xFE, 0xFF};
    EXPECT_TRUE(cliIsErased(erased, 3));
    EXPECT_FALSE(cliIsErased(notErased, 3));
    // A zero length does not count as erased; every byte must be 0xFF.
    EXPECT_FALSE(cliIsErased(erased, 0));
}

TEST(CliNearestWord, DistanceAndChoice) {
    struct Distance {
        const char* a;
        const char* b;
        size_t d;
    } distances[] = {
        {"show", "show", 0},     {"shwo", "show", 1},  {"sho", "show", 1},
        {"shows", "show", 1},    {"dl", "ul", 1},      {"", "dl", 2},
        {"--lsit", "--list", 1}, {"erase", "ears", 2}, {"abc", "xyz", 3},
    };
    for (const Distance& c : distances) {
        // Distance is checked both ways. Swapping two neighbours, as in "shwo", costs 1, and "" to
        // "dl" costs the two insertions.
        EXPECT_EQ(cliEditDistance(c.a, c.b), c.d) << c.a << " " << c.b;
        EXPECT_EQ(cliEditDistance(c.b, c.a), c.d) << c.b << " " << c.a;
    }

    const char* const known[] = {"show", "dl", "ul", "erase", "--list", "--log", "-x", "-f"};
    struct Choice {
        const char* word;
        const char* best; // nullptr: nothing is near enough
    } choices[] = {
        {"shwo", "show"},    {"shw", "show"},         {"erasee", "erase"},
        {"--lst", "--list"}, {"--lg", "--log"},       {"xl", "dl"}, // the first of two at distance 1
        {"xy", nullptr},                                            // distance 2 is the whole word
        {"-z", nullptr}, // one letter after the dash is as near to every one-letter option
        {"-ff", "-f"},       {"frobnicate", nullptr}, {"show", nullptr}, // the word itself is known
    };
    for (const Choice& c : choices) {
        // Candidates are offered one by one with consider(). Where two are at the same distance,
        // the case for "xl" shows the first one offered is kept. best() returns null when no
        // candidate qualifies, and also when the word matches a candidate exactly.
        CliNearestWord nearest(c.word);
        for (const char* k : known)
            nearest.consider(k);
        if (c.best == nullptr)
            EXPECT_EQ(nearest.best(), nullptr) << c.word;
        else
            EXPECT_STREQ(nearest.best(), c.best) << c.word;
    }
}
