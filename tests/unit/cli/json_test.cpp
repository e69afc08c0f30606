// JSON node operations, the writer's layout and escaping, and the document.
#include "cli/json.h"
#include "cli/output.h"
#include "tests/support/run.h"
#include "tests/unit/cli/child.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>

using clibasetest::parseJsonFile;
using clibasetest::runInChild;

namespace {

// Builds the indentation of the expected layouts; for example blanks(9) is the nine spaces before
// a member of an object that is itself a member of the root.
std::string blanks(int n) {
    return std::string(static_cast<size_t>(n), ' ');
}

// Writes text to a file and parses it with Python's json module.
std::string parseText(const std::string& text, bool* ok) {
    // Each call gets its own temporary folder, so the parser reads only the text just written. The
    // text goes through a file because parseJsonFile takes a path.
    veldtest::TempDir dir;
    veldtest::writeFile(dir.file("doc.json"), text);
    return parseJsonFile(dir.file("doc.json"), ok);
}

} // namespace

// Renders a tree several levels deep and compares it with the expected text character by
// character. The expected indents are 3 for root members, 9 inside "a" and 15 for elements of
// "arr". An object that is an array element puts its brace on the element's line and indents its
// member only 3 more (18), while members one level further go 6 more (24).
TEST(CliJson, LayoutOfNestedAndWrappedElements) {
    JsonNode a;
    jsonInitObject("a", "a", &a);
    EXPECT_EQ(jsonAddKeyString(&a, "s", "s", "v"), 0);
    EXPECT_EQ(jsonAddInteger(&a, "n", "n", -5), 0);
    // The value is written as a quoted hexadecimal text in capitals: 255 gives "0xFF", and -1 on
    // the next line gives "0xFFFFFFFF", its 32-bit unsigned form.
    EXPECT_EQ(jsonAddHexInteger(&a, "h", "h", 255, 1), 0);
    EXPECT_EQ(jsonAddHexInteger(&a, "h2", "h2", -1, 1), 0);
    // Any nonzero value counts as true; 7 renders as true.
    EXPECT_EQ(jsonAddBoolean(&a, "b", "b", 7), 0);
    EXPECT_EQ(jsonAddNull(&a, "z", "z"), 0);
    EXPECT_EQ(jsonAddKeyString(&a, "e", "empty", ""), 0); // written as null

    JsonNode arr;
    jsonInitArray("arr", "arr", &arr);
    EXPECT_EQ(jsonAddString(&arr, "e1", "e1"), 0);
    JsonNode o;
    jsonInitObject("o", "o", &o);
    jsonAddKeyString(&o, "k", "k", "v");
    EXPECT_EQ(jsonAppend(&arr, &o), 0);
    // A keyed value added to an array cannot stand bare, so it is wrapped in a one-member object
    // written on one line: { "m": "x" }.
    EXPECT_EQ(jsonAddKeyString(&arr, "m", "m", "x"), 0);
    JsonNode inner;
    jsonInitArray("inner", "inner", &inner);
    const uint8_t bytes[] = {1, 200};
    // The two bytes become the bare elements of "inner". They are read as unsigned, so 200 is
    // written as 200.
    EXPECT_EQ(jsonAddIntegerArray(&inner, "inner", bytes, 2), 0);
    EXPECT_EQ(jsonAppend(&arr, &inner), 0);
    EXPECT_EQ(jsonAppend(&a, &arr), 0);

    JsonNode emptyObject;
    jsonInitObject("eo", "eo", &emptyObject);
    JsonNode root;
    // The root is an object with an empty key, so it renders as plain braces with no name in
    // front.
    jsonInitObject("ROOT_NODE", "", &root);
    jsonAppend(&root, &a);
    // An empty object renders as its opening brace, an empty line and its closing brace. The
    // parser still reads it as {}.
    jsonAppend(&root, &emptyObject);

    // The caller's nodes are copied: changing them afterwards changes nothing.
    jsonAddString(&arr, "late", "late");
    // Rendering after both releases still yields the full tree, including "o" inside "arr" but not
    // "late". So root keeps nothing that depends on these nodes after the append.
    jsonRelease(&arr);
    jsonRelease(&o);

    const std::string expected =
        "{\n" + blanks(3) + "\"a\": {\n" + blanks(9) + "\"s\": \"v\",\n" + blanks(9) + "\"n\": -5,\n" +
        blanks(9) + "\"h\": \"0xFF\",\n" + blanks(9) + "\"h2\": \"0xFFFFFFFF\",\n" + blanks(9) +
        "\"b\": true,\n" + blanks(9) + "\"z\": null,\n" + blanks(9) + "\"empty\": null,\n" + blanks(9) +
        "\"arr\": [\n" + blanks(15) + "\"e1\",\n" + blanks(15) + "{\n" + blanks(18) + "\"o\": {\n" +
        blanks(24) + "\"k\": \"v\"\n" + blanks(18) + "}\n" + blanks(15) + "},\n" + blanks(15) +
        "{ \"m\": \"x\" },\n" + blanks(15) + "{\n" + blanks(18) + "\"inner\": [\n" + blanks(24) + "1,\n" +
        blanks(24) + "200\n" + blanks(18) + "]\n" + blanks(15) + "}\n" + blanks(9) + "]\n" + blanks(3) +
        "},\n" + blanks(3) + "\"eo\": {\n" + "\n" + blanks(3) + "}\n" + "}";
    const std::string text = jsonRender(root);
    EXPECT_EQ(text, expected);
    bool ok = false;
    // Python re-serialises the text with sorted keys. The second check therefore compares values
    // independently of the writer's member order, and a parse failure shows the writer produced
    // invalid JSON.
    std::string parsed = parseText(text, &ok);
    ASSERT_TRUE(ok) << parsed;
    EXPECT_EQ(parsed,
              "{\"a\": {\"arr\": [\"e1\", {\"o\": {\"k\": \"v\"}}, {\"m\": \"x\"}, {\"inner\": [1, 200]}], "
              "\"b\": true, \"empty\": null, \"h\": \"0xFF\", \"h2\": \"0xFFFFFFFF\", \"n\": -5, \"s\": "
              "\"v\", \"z\": null}, \"eo\": {}}");
}

// Where the tree leaves out keys, the writer still has to produce valid JSON. An unnamed object
// inside an array is written as bare braces, a keyed value inside an array is wrapped in a
// one-member object, and keyless scalars inside an array are written bare.
TEST(CliJson, KeylessNodesStayValid) {
    // Nodes without a key where JSON needs one, and keyed values inside arrays.
    JsonNode root;
    jsonInitObject("ROOT_NODE", "", &root);
    JsonNode list;
    jsonInitArray("list", "list", &list);
    JsonNode anonymous;
    jsonInitObject("anon", "", &anonymous);
    jsonAddInteger(&anonymous, "x", "x", 1);
    jsonAppend(&list, &anonymous);
    jsonAddInteger(&list, "keyed", "keyed", 2);
    jsonAddBoolean(&list, "bare", "", 0);
    jsonAddNull(&list, "nothing", "");
    jsonAppend(&root, &list);
    // A keyless value inside an object gets the empty key "", so the object stays valid. The same
    // happens on the next line for jsonAddString, which takes no key at all.
    jsonAddInteger(&root, "nokey", "", 3);
    jsonAddString(&root, "element", "in an object");

    const std::string text = jsonRender(root);
    EXPECT_EQ(text, "{\n" + blanks(3) + "\"list\": [\n" + blanks(9) + "{\n" + blanks(15) + "\"x\": 1\n" +
                        blanks(9) + "},\n" + blanks(9) + "{ \"keyed\": 2 },\n" + blanks(9) + "false,\n" +
                        blanks(9) + "null\n" + blanks(3) + "],\n" + blanks(3) + "\"\": 3,\n" + blanks(3) +
                        "\"\": \"in an object\"\n}");
    bool ok = false;
    std::string parsed = parseText(text, &ok);
    // This is EXPECT rather than ASSERT because nothing after it depends on the parse.
    EXPECT_TRUE(ok) << parsed << "\n" << text;
}

// The decimals argument rounds the value: 4.6875 with 2 gives 4.69. A negative count acts as 0, so
// 3.0 with -4 gives "3". Large counts stop at nine places, so 0.1 with 12 gives 0.100000000. Large
// values get no exponent. Infinity and NaN have no JSON number form, so they are written as null.
TEST(CliJson, NumbersWithAFraction) {
    JsonNode root;
    jsonInitObject("ROOT_NODE", "", &root);
    const struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {{7.0, 2, "7.00"},           {4.6875, 2, "4.69"}, {-0.5, 1, "-0.5"},
                 {1e12, 0, "1000000000000"}, {3.0, -4, "3"},      {0.1, 12, "0.100000000"},
                 {INFINITY, 2, "null"},      {NAN, 2, "null"}};
    std::string expected = "{";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string key = "n" + std::to_string(i);
        EXPECT_EQ(jsonAddNumber(&root, key.c_str(), key.c_str(), cases[i].value, cases[i].decimals), 0);
        // The first member follows the brace after only a newline, and each later one after a
        // comma and a newline. Every member is indented three spaces.
        expected += std::string(i == 0 ? "\n" : ",\n") + "   \"" + key + "\": " + cases[i].text;
    }
    const std::string text = jsonRender(root);
    EXPECT_EQ(text, expected + "\n}");
    bool ok = false;
    std::string parsed = parseText(text, &ok);
    EXPECT_TRUE(ok) << parsed << "\n" << text;
}

TEST(CliJson, Escaping) {
    JsonNode root;
    jsonInitObject("ROOT_NODE", "", &root);
    jsonAddKeyString(&root, "q", "k\"ey\n",
                     "a\"b\\c\nd\te\x01"
                     "f\x7f\b\f\r\x1f");
    JsonNode list;
    jsonInitArray("list", "li\\st", &list);
    jsonAddString(&list, "e", "tab\there \"quoted\" back\\slash");
    // Valid UTF-8 sequences of two, three and four bytes are copied unchanged.
    jsonAddString(&list, "utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
    jsonAddString(&list, "bad",
                  "x\xff"
                  "y\xc3"
                  "z\xe2\x82"
                  "\xed\xa0\x80\xc0\xaf");
    jsonAppend(&root, &list);

    const std::string text = jsonRender(root);
    EXPECT_EQ(text, "{\n" + blanks(3) +
                        "\"k\\\"ey\\n\": \"a\\\"b\\\\c\\nd\\te\\u0001f\x7f\\b\\f\\r\\u001F\",\n" + blanks(3) +
                        "\"li\\\\st\": [\n" + blanks(9) + "\"tab\\there \\\"quoted\\\" back\\\\slash\",\n" +
                        blanks(9) + "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\",\n" + blanks(9) +
                        "\"x\\u00FFy\\u00C3z\\u00E2\\u0082\\u00ED\\u00A0\\u0080\\u00C0\\u00AF\"\n" +
                        blanks(3) + "]\n}");
    bool ok = false;
    std::string parsed = parseText(text, &ok);
    ASSERT_TRUE(ok) << parsed;
    // The parsed values are the original texts (valid UTF-8 kept, stray bytes as U+00XX).
    EXPECT_EQ(parsed,
              "{\"k\\\"ey\\n\": \"a\\\"b\\\\c\\nd\\te\\u0001f\\u007f\\b\\f\\r\\u001f\", \"li\\\\st\": "
              "[\"tab\\there \\\"quoted\\\" back\\\\slash\", \"caf\\u00e9 \\u20ac \\ud83d\\ude00\", "
              "\"x\\u00ffy\\u00c3z\\u00e2\\u0082\\u00ed\\u00a0\\u0080\\u00c0\\u00af\"]}");
}

TEST(CliJson, Refusals) {
    // The refusals print error lines through the program's output. Running them in a child keeps
    // those lines and any output state out of the test process and makes them available in r.out.
    auto r = runInChild([] {
        JsonNode root;
        jsonInitObject("ROOT_NODE", "", &root);
        std::string report;
        // Each refused call returns 1. An empty text and a null pointer are refused alike, both
        // for a bare string and for a key.
        report += std::to_string(jsonAddString(&root, "s", ""));
        report += std::to_string(jsonAddString(&root, "s", nullptr));
        report += std::to_string(jsonAddKeyString(&root, "k", "", "value"));
        report += std::to_string(jsonAddKeyString(&root, "k", nullptr, "value"));
        jsonAddInteger(&root, "number", "num", 4);
        JsonNode child;
        jsonInitObject("child", "kid", &child);
        // The root's first child is the integer "num", which cannot hold members. Both the append
        // and the boolean are refused, and the message names the integer's key and the refused
        // key. Afterwards the root still has one child, and that child has none.
        report += std::to_string(jsonAppend(&root.children[0], &child));
        report += std::to_string(jsonAddBoolean(&root.children[0], "flag", "flag", 1));
        report += " " + std::to_string(root.children.size()) + " " +
                  std::to_string(root.children[0].children.size());
        return report;
    });
    EXPECT_EQ(r.report, "111111 1 0");
    EXPECT_EQ(r.out, "ERROR: [SJson] String object is NULL. String value should not be empty.\n"
                     "ERROR: [SJson] String object is NULL. String value should not be empty.\n"
                     "ERROR: [Json] Invalid Key value pair. Key and value should not be empty.\n"
                     "ERROR: [Json] Invalid Key value pair. Key and value should not be empty.\n"
                     "ERROR: [SJson] Object 'num' <-- 'kid' can only be added into Named array or object\n"
                     "ERROR: [SJson] Object 'num' <-- 'flag' can only be added into Named array or object\n");
}

namespace {

// The written document with its time stamp replaced by TIMESTAMP.
std::string documentText(const std::string& path) {
    // The time stamp has the form dd/dd/dddd dd:dd:dd. It is replaced so the whole document can be
    // compared as fixed text.
    std::string text = veldtest::readFile(path);
    return std::regex_replace(text,
                              std::regex("\"timestamp\": \"\\d{2}/\\d{2}/\\d{4} \\d{2}:\\d{2}:\\d{2}\""),
                              "\"timestamp\": \"TIMESTAMP\"");
}

} // namespace

TEST(CliJsonDocument, SuccessWithoutInterfaceOrCollections) {
    veldtest::TempDir dir;
    const std::string path = dir.file("out.json");
    auto r = runInChild([&] {
        std::string report = std::to_string(jsonCreateDocument(path.c_str()));
        report += jsonIsActive() ? "A" : "-";
        // A size of 0 shows that creating the document makes the file but writes nothing into it
        // until jsonWriteDocument.
        report += std::to_string(veldtest::readFile(path).size());
        char program[] = "veldrun";
        char a1[] = "--json";
        char a2[] = "out \"1\".json";
        char a3[] = "help";
        char* argv[] = {program, a1, a2, a3, nullptr};
        // The count 4 includes the program name, which is left out. Only the three words after it
        // appear under "arguments", with their quotes escaped.
        jsonAddArguments(4, argv);
        // Exit code 0 yields status "success" with one default log line. After writing, the
        // document is no longer active, which the final "-" records.
        report += std::to_string(jsonWriteDocument(0));
        report += jsonIsActive() ? "A" : "-";
        return report;
    });
    EXPECT_EQ(r.report, "0A00-");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(documentText(path), "{\n"
                                  "   \"tessel\": {\n"
                                  "         \"utility\": {\n"
                                  "               \"version\": \"4.15.0.0\",\n"
                                  "               \"timestamp\": \"TIMESTAMP\",\n"
                                  "               \"arguments\": [\n"
                                  "                     \"--json\",\n"
                                  "                     \"out \\\"1\\\".json\",\n"
                                  "                     \"help\"\n"
                                  "               ],\n"
                                  "               \"system\": \"linux\"\n"
                                  "         },\n"
                                  "         \"status\": {\n"
                                  "               \"exit-code\": 0,\n"
                                  "               \"status\": \"success\",\n"
                                  "               \"logs\": [\n"
                                  "                     \"Operation completed successfully.\"\n"
                                  "               ]\n"
                                  "         }\n"
                                  "   }\n"
                                  "}");
    bool ok = false;
    std::string parsed = parseJsonFile(path, &ok);
    EXPECT_TRUE(ok) << parsed;
}

// A failing run: each cliError line is logged as "Error: ..." in place of the success line. The
// exit code 1 is reported as "failed". The arguments list is empty because jsonAddArguments is
// never called.
TEST(CliJsonDocument, FailureWithLogsInterfaceAndCollections) {
    veldtest::TempDir dir;
    const std::string path = dir.file("fail.json");
    auto r = runInChild([&] {
        jsonCreateDocument(path.c_str());
        cliError("Failed to open the specified file %s", "a\tb\n\"c\"\\\x01\xff.bin");
        // The 64-bit value is written as "wwid" in two 8-digit hex halves separated by a colon:
        // 0x5000000012345678 gives "50000000:12345678".
        jsonAddInterface(0x402, 0x101002, 0x5000000012345678ull);
        JsonNode list;
        jsonInitArray("list-devices", "list-devices", &list);
        JsonNode device;
        jsonInitObject("device", "device", &device);
        jsonAddInteger(&device, "index", "index", 1);
        jsonAddKeyString(&device, "name", "name", "Pym \"A\"");
        jsonAppend(&list, &device);
        // Nodes appended to jsonCollections() appear in a "collections" object placed between
        // "utility" and "status".
        jsonAppend(jsonCollections(), &list);
        cliError("second failure");
        return std::to_string(jsonWriteDocument(1));
    });
    EXPECT_EQ(r.report, "0");
    bool ok = false;
    std::string parsed = parseJsonFile(path, &ok);
    ASSERT_TRUE(ok) << parsed << "\n" << veldtest::readFile(path);
    std::string expected =
        "{\"tessel\": {\"collections\": {\"list-devices\": [{\"device\": {\"index\": 1, \"name\": "
        "\"Pym \\\"A\\\"\"}}]}, \"status\": {\"exit-code\": 1, \"logs\": [\"Error: Failed to open "
        "the specified file a\\tb\\n\\\"c\\\"\\\\\\u0001\\u00ff.bin\", \"Error: second failure\"], "
        "\"status\": \"failed\"}, \"utility\": {\"arguments\": [], \"interface\": {\"ial-type\": "
        "\"inband-sg\", \"wwid\": \"50000000:12345678\"}, \"system\": \"linux\", \"timestamp\": "
        "\"TIMESTAMP\", \"version\": \"4.15.0.0\"}}}";
    // The parsed output no longer has the key next to the time stamp, so the stamp is matched by
    // its form alone.
    EXPECT_EQ(
        std::regex_replace(parsed, std::regex("\\d{2}/\\d{2}/\\d{4} \\d{2}:\\d{2}:\\d{2}"), "TIMESTAMP"),
        expected);
    // Order inside "utility": the interface sits between the time stamp and the arguments.
    const std::string text = documentText(path);
    EXPECT_LT(text.find("\"timestamp\""), text.find("\"interface\""));
    EXPECT_LT(text.find("\"interface\""), text.find("\"arguments\""));
    EXPECT_LT(text.find("\"utility\""), text.find("\"collections\""));
    EXPECT_LT(text.find("\"collections\""), text.find("\"status\": {"));
}

// Expected results of jsonAddInterface, read from the table: families 0x401, 0x402 and 0x403 also
// get a "wwid", families 0x801 and 0x802 do not, and family 0x123 gets no "interface" object at
// all. A handle type not listed for a family yields "unknown".
TEST(CliJsonDocument, InterfaceTypes) {
    struct Case {
        uint32_t family;
        uint32_t handleType;
        std::string interface; // parsed "interface" object, or "" when absent
    } cases[] = {
        {0x802, 0x1006, "{\"ial-type\": \"pcie\"}"},
        {0x801, 0x101002, "{\"ial-type\": \"inband-sg\"}"},
        {0x801, 0x101003, "{\"ial-type\": \"inband-hba\"}"},
        {0x802, 0x101, "{\"ial-type\": \"serial-debug\"}"},
        {0x802, 0x101004, "{\"ial-type\": \"unknown\"}"},
        {0x401, 0x101003, "{\"ial-type\": \"inband-hba\", \"wwid\": \"5000ccab:00000001\"}"},
        {0x403, 0x101004, "{\"ial-type\": \"inband-raid\", \"wwid\": \"5000ccab:00000001\"}"},
        {0x403, 0x101, "{\"ial-type\": \"serial-debug\"}"},
        {0x402, 0x1006, "{\"ial-type\": \"unknown\", \"wwid\": \"5000ccab:00000001\"}"},
        {0x123, 0x1006, ""},
    };
    veldtest::TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.file("if.json");
        // Every case rewrites the same path in a fresh child. The child's report is ignored, and
        // only the written file is checked.
        runInChild([&] {
            jsonCreateDocument(path.c_str());
            jsonAddInterface(c.family, c.handleType, 0x5000CCAB00000001ull);
            return std::to_string(jsonWriteDocument(0));
        });
        bool ok = false;
        std::string parsed = parseJsonFile(path, &ok);
        ASSERT_TRUE(ok) << parsed;
        size_t at = parsed.find("\"interface\": ");
        if (c.interface.empty()) {
            EXPECT_EQ(at, std::string::npos) << parsed;
        } else {
            ASSERT_NE(at, std::string::npos) << parsed;
            // 13 is the length of "\"interface\": ". Only as many characters as the expected
            // object has are compared, so whatever follows it does not matter.
            EXPECT_EQ(parsed.substr(at + 13, c.interface.size()), c.interface) << std::hex << c.family;
        }
    }
}

// The folder does not exist, so creating the document fails. Creation returns 1, the document is
// not active, there are no collections to add to, and writing returns 1. One error line is
// printed.
TEST(CliJsonDocument, CreateFailure) {
    veldtest::TempDir dir;
    const std::string path = dir.file("missing/out.json");
    auto r = runInChild([&] {
        std::string report = std::to_string(jsonCreateDocument(path.c_str()));
        report += jsonIsActive() ? "A" : "-";
        report += jsonCollections() == nullptr ? "N" : "C";
        report += std::to_string(jsonWriteDocument(0));
        return report;
    });
    EXPECT_EQ(r.report, "1-N1");
    EXPECT_EQ(r.out, "ERROR: Unable to create JSON output file. Error creating.\n");
}

// Opening /dev/full succeeds, but every write to it fails. The write is reported as failed with
// both byte counts, which the pattern matches without fixing their values.
TEST(CliJsonDocument, WriteFailureIsReported) {
    auto r = runInChild([] {
        std::string report = std::to_string(jsonCreateDocument("/dev/full"));
        report += std::to_string(jsonWriteDocument(0));
        return report;
    });
    EXPECT_EQ(r.report, "01");
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("ERROR: Write failed\\. Written size '\\d+' and actual size "
                                           "'\\d+' bytes\\.\n")))
        << r.out;
}
