// The JSON output document: a tree of nodes built while the program runs and
// written in one pass by the exit routine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum JsonKind : uint32_t {
    JSON_NULL = 0,
    JSON_OBJECT = 1,
    JSON_STRING_ELEMENT = 2,
    JSON_INTEGER = 3,
    JSON_STRING_MEMBER = 4,
    JSON_ARRAY = 5,
    JSON_BOOLEAN = 6,
    JSON_NUMBER = 7, // a decimal number; text holds it as written
};

struct JsonNode {
    std::string name; // identifier used in error messages; never written
    std::string key;  // may be empty
    uint32_t kind = JSON_NULL;
    std::string text;     // string value, kept as given; escaped when the document is written
    int32_t integer = 0;  // integer value, or boolean flag
    uint32_t hexFlag = 0; // integers: 0 decimal, 1 "0x%X" string
    std::vector<JsonNode> children;
};

void jsonInitObject(const char* name, const char* key, JsonNode* node);
void jsonInitArray(const char* name, const char* key, JsonNode* node);
void jsonInitNull(const char* name, const char* key, JsonNode* node);
int jsonAddKeyString(JsonNode* parent, const char* name, const char* key, const char* text);
int jsonAddString(JsonNode* parent, const char* name, const char* text);
int jsonAddInteger(JsonNode* parent, const char* name, const char* key, int32_t value);
int jsonAddHexInteger(JsonNode* parent, const char* name, const char* key, int32_t value, uint32_t hexFlag);
int jsonAddIntegerArray(JsonNode* parent, const char* key, const uint8_t* bytes, uint32_t count);
int jsonAddBoolean(JsonNode* parent, const char* name, const char* key, int flag);
// A number with a fraction (rates, percentages), written with `decimals` digits after
// the point; a value that is not finite is written as null.
int jsonAddNumber(JsonNode* parent, const char* name, const char* key, double value, int decimals);
int jsonAddNull(JsonNode* parent, const char* name, const char* key);
int jsonAppend(JsonNode* parent, const JsonNode* child);
void jsonRelease(JsonNode* node);

// The document of this process (one per run, created by --json).
bool jsonIsActive();
// fileName "-" writes the document to standard output and sends every other output
// of the process there to standard error.
int jsonCreateDocument(const char* fileName);
int jsonWriteDocument(int exitCode);
void jsonAddArguments(int argc, char** argv);
// Appends text as it is to "logs" (a string element named "log"). The console
// error channel calls it with "Error: " and the message.
void jsonAddLog(const char* text);
// Fills "interface" for the selected device.
void jsonAddInterface(uint32_t family, uint32_t handleType, uint64_t sasAddress);
// The "collections" object to which commands append their result objects; nullptr when inactive.
JsonNode* jsonCollections();

// Writes one node tree in the document's layout (indentation 3 + 6k); used by the writer and tests.
// Every key and string is written with JSON escaping; the result is always valid JSON.
std::string jsonRender(const JsonNode& root);
