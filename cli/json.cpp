// The JSON output document: node operations, the fixed skeleton of the
// document and the writer that lays it out (indentation 3 + 6 per level).
#include "cli/json.h"

#include "cli/outfile.h"
#include "cli/output.h"
#include "cli/util.h"
#include "cli/version.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

namespace {

// Holds the output file and the five sections gathered during the run. They stay apart until
// jsonWriteDocument copies them into one tree.
struct JsonDocument {
    // The output file: its temporary file exists from creation on and replaces
    // the named file when the document is written at exit (cli/outfile.h).
    CliOutputFile file;
    // Each program argument after the program name becomes a string element here. It is copied
    // into the utility section at write time.
    JsonNode arguments;
    // Commands add their results here. It is written only when it has at least one member.
    JsonNode collections;
    JsonNode interface;
    // Log lines collect here and are written inside the status section.
    JsonNode logs;
    JsonNode utility;
};

// Null means no document is active. Every add function that goes through this pointer then does
// nothing, and jsonWriteDocument moves the document out again.
std::unique_ptr<JsonDocument> g_document;

// "-" as the file name: the document gets the process's standard output to itself
// and everything else that would go there goes to standard error instead (also
// what other code or a child process writes to descriptor 1), so a pipe reads the
// document alone. -1 when the descriptors cannot be rearranged.
int takeStandardOutput() {
    // Flushing first keeps text already buffered for standard output from reaching the document
    // after the swap.
    fflush(stdout);
    // The copy takes the lowest free descriptor at 3 or above, so it never takes 0, 1 or 2, and it
    // is closed in child processes on exec.
    const int document = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (document < 0)
        return -1;
    // On failure the copy is closed and -1 returned, and descriptor 1 stays where it was.
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(document);
        return -1;
    }
    return document;
}

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// Resets every field, so a reused node loses its old children and values. A null node is ignored,
// and a null name or key becomes empty.
void initNode(const char* name, const char* key, uint32_t kind, JsonNode* node) {
    if (node == nullptr) {
        return;
    }
    node->name = orEmpty(name);
    node->key = orEmpty(key);
    node->kind = kind;
    node->text.clear();
    node->integer = 0;
    node->hexFlag = 0;
    node->children.clear();
}

bool isContainer(const JsonNode& node) {
    return node.kind == JSON_OBJECT || node.kind == JSON_ARRAY;
}

// Length of the valid UTF-8 sequence starting at p (1 to 4), or 0 when the
// bytes there are not valid UTF-8 (overlong forms, surrogates and code points
// above U+10FFFF included).
size_t utf8SequenceLength(const unsigned char* p, size_t available) {
    unsigned char c = p[0];
    size_t length;
    uint32_t minimum;
    uint32_t code;
    // Only lead bytes C2 to DF, E0 to EF and F0 to F4 can start a sequence. C0 and C1 could only
    // give overlong two-byte forms, and F5 and up would go past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        minimum = 0x80;
        code = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        minimum = 0x800;
        code = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        minimum = 0x10000;
        code = c & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text counts as invalid, so its lead byte is escaped
    // on its own.
    if (available < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (p[i] & 0x3Fu);
    }
    // The minimum rejects overlong forms that the lead-byte ranges let through: E0 80 80 decodes
    // to 0, below 0x800. ED A0 80 decodes to 0xD800, a surrogate, and is rejected too.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Appends text as a quoted JSON string. Control characters get their short
// escapes or \u00XX; bytes that are not part of valid UTF-8 are written as
// \u00XX so the document always stays valid JSON.
void appendQuoted(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    out += '"';
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        unsigned char c = bytes[i];
        // ASCII is handled byte by byte; only bytes 0x80 and up go through the UTF-8 check.
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
                break;
            }
            ++i;
            continue;
        }
        size_t length = utf8SequenceLength(bytes + i, size - i);
        if (length == 0) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    out += '"';
}

void appendIndent(std::string& out, int indent) {
    out.append(static_cast<size_t>(indent), ' ');
}

void renderNode(std::string& out, const JsonNode& node, int indent, bool inArray);

// Members are joined by a comma and newline, with none after the last; the caller adds the final
// newline and the closing bracket. The parent's kind decides whether the children are rendered as
// array elements, without keys.
void renderMembers(std::string& out, const JsonNode& parent, int indent) {
    const bool isArray = parent.kind == JSON_ARRAY;
    for (size_t i = 0; i < parent.children.size(); ++i) {
        renderNode(out, parent.children[i], indent, isArray);
        if (i + 1 < parent.children.size()) {
            out += ",\n";
        }
    }
}

void renderScalarValue(std::string& out, const JsonNode& node) {
    switch (node.kind) {
    case JSON_INTEGER:
        if (node.hexFlag != 0) {
            char text[16];
            // The hex form is written as a quoted string, not a JSON number. The value is cast to
            // 32 bits first, so -1 becomes "0xFFFFFFFF".
            snprintf(text, sizeof text, "0x%X", static_cast<uint32_t>(node.integer));
            out += '"';
            out += text;
            out += '"';
        } else {
            out += std::to_string(node.integer);
        }
        break;
    case JSON_BOOLEAN:
        out += node.integer != 0 ? "true" : "false";
        break;
    case JSON_NUMBER:
        // Empty text means the value was not finite when added. It is written as null because JSON
        // has no NaN or infinity.
        out += node.text.empty() ? "null" : node.text;
        break;
    case JSON_STRING_MEMBER:
    case JSON_STRING_ELEMENT:
        appendQuoted(out, node.text);
        break;
    default:
        out += "null";
        break;
    }
}

// A member of an object always needs a key; one without a key is written with
// the empty key so the object stays valid JSON.
void renderKey(std::string& out, const JsonNode& node) {
    appendQuoted(out, node.key);
    out += ": ";
}

void renderNode(std::string& out, const JsonNode& node, int indent, bool inArray) {
    switch (node.kind) {
    case JSON_OBJECT:
    case JSON_ARRAY: {
        // A named object, and any array, inside an array is wrapped in braces.
        const bool wrap = inArray && (node.kind == JSON_ARRAY || !node.key.empty());
        if (wrap) {
            appendIndent(out, indent);
            out += "{\n";
            renderNode(out, node, indent + 3, false);
            out += '\n';
            appendIndent(out, indent);
            out += '}';
            return;
        }
        // An unkeyed object inside an array is written bare. An array reaching this point is never
        // inside an array, so it always gets its key.
        appendIndent(out, indent);
        if (node.kind == JSON_OBJECT) {
            if (!inArray) {
                renderKey(out, node);
            }
            out += "{\n";
        } else {
            renderKey(out, node);
            out += "[\n";
        }
        // Members sit 6 spaces in from their container's line, so members of the root's members,
        // which are at 3, are at 9.
        renderMembers(out, node, indent + 6);
        out += '\n';
        appendIndent(out, indent);
        out += node.kind == JSON_OBJECT ? '}' : ']';
        return;
    }
    case JSON_STRING_ELEMENT:
        // Outside an array, a string element still gets its key, usually empty, giving "": "text".
        appendIndent(out, indent);
        if (!inArray) {
            renderKey(out, node);
        }
        renderScalarValue(out, node);
        return;
    default: {
        // null, integer, boolean and string member
        const bool keyed = node.kind == JSON_STRING_MEMBER || !node.key.empty();
        appendIndent(out, indent);
        // The integers added by jsonAddIntegerArray have an empty key, so inside an array they
        // come out as bare numbers. An integer keyed "exit-code" inside an array would come out as
        // { "exit-code": 0 }.
        if (inArray && keyed) {
            // A keyed value inside an array is written as a one-member object.
            out += "{ ";
            renderKey(out, node);
            renderScalarValue(out, node);
            out += " }";
        } else {
            if (!inArray) {
                renderKey(out, node);
            }
            renderScalarValue(out, node);
        }
        return;
    }
    }
}

// Moves the child in. Returns 1 when the parent is null, is not a container, or the push runs out
// of memory; scalars cannot hold children.
int appendChild(JsonNode* parent, JsonNode&& child) {
    if (parent == nullptr) {
        return 1;
    }
    if (!isContainer(*parent)) {
        cliError("[SJson] Object '%s' <-- '%s' can only be added into Named array or object",
                 parent->key.c_str(), child.key.c_str());
        return 1;
    }
    try {
        parent->children.push_back(std::move(child));
    } catch (const std::bad_alloc&) {
        cliError("[SJson] Element copy failed in creation '%s'", child.name.c_str());
        return 1;
    }
    return 0;
}

JsonNode makeNode(const char* name, const char* key, uint32_t kind) {
    JsonNode node;
    initNode(name, key, kind, &node);
    return node;
}

} // namespace

void jsonInitObject(const char* name, const char* key, JsonNode* node) {
    initNode(name, key, JSON_OBJECT, node);
}
void jsonInitArray(const char* name, const char* key, JsonNode* node) {
    initNode(name, key, JSON_ARRAY, node);
}
void jsonInitNull(const char* name, const char* key, JsonNode* node) {
    initNode(name, key, JSON_NULL, node);
}

// The key is required. Null or empty text adds a null member under that key, so the output shows
// "key": null rather than "key": "".
int jsonAddKeyString(JsonNode* parent, const char* name, const char* key, const char* text) {
    if (key == nullptr || key[0] == '\0') {
        cliError("[Json] Invalid Key value pair. Key and value should not be empty.");
        return 1;
    }
    if (text == nullptr || text[0] == '\0') {
        return appendChild(parent, makeNode(name, key, JSON_NULL));
    }
    JsonNode node = makeNode(name, key, JSON_STRING_MEMBER);
    node.text = text;
    return appendChild(parent, std::move(node));
}

// The element gets an empty key, so it renders bare inside an array. Empty text is refused with an
// error rather than added.
int jsonAddString(JsonNode* parent, const char* name, const char* text) {
    if (text == nullptr || text[0] == '\0') {
        cliError("[SJson] String object is NULL. String value should not be empty.");
        return 1;
    }
    JsonNode node = makeNode(name, "", JSON_STRING_ELEMENT);
    node.text = text;
    return appendChild(parent, std::move(node));
}

int jsonAddInteger(JsonNode* parent, const char* name, const char* key, int32_t value) {
    return jsonAddHexInteger(parent, name, key, value, 0);
}

int jsonAddHexInteger(JsonNode* parent, const char* name, const char* key, int32_t value, uint32_t hexFlag) {
    JsonNode node = makeNode(name, key, JSON_INTEGER);
    node.integer = value;
    node.hexFlag = hexFlag != 0 ? 1 : 0;
    return appendChild(parent, std::move(node));
}

// Each byte is added as an unkeyed integer named after key. The loop stops at the first failure
// and leaves the bytes added so far in place. A null array is accepted only with a count of 0.
int jsonAddIntegerArray(JsonNode* parent, const char* key, const uint8_t* bytes, uint32_t count) {
    if (bytes == nullptr && count != 0) {
        return 1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (jsonAddInteger(parent, key, "", bytes[i]) != 0) {
            return 1;
        }
    }
    return 0;
}

int jsonAddBoolean(JsonNode* parent, const char* name, const char* key, int flag) {
    JsonNode node = makeNode(name, key, JSON_BOOLEAN);
    node.integer = flag != 0 ? 1 : 0;
    return appendChild(parent, std::move(node));
}

// Decimals are clamped to 0 to 9, so 3.14159 gives "3.14" with 2 and "3" with -1. A non-finite
// value leaves the text empty, which renders as null.
int jsonAddNumber(JsonNode* parent, const char* name, const char* key, double value, int decimals) {
    JsonNode node = makeNode(name, key, JSON_NUMBER);
    if (std::isfinite(value)) {
        char text[64];
        snprintf(text, sizeof text, "%.*f", decimals < 0 ? 0 : decimals > 9 ? 9 : decimals, value);
        node.text = text;
    }
    return appendChild(parent, std::move(node));
}

int jsonAddNull(JsonNode* parent, const char* name, const char* key) {
    return appendChild(parent, makeNode(name, key, JSON_NULL));
}

// Copies the whole child tree, so later changes to the source do not reach the parent.
// jsonWriteDocument appends each section this way.
int jsonAppend(JsonNode* parent, const JsonNode* child) {
    if (parent == nullptr || child == nullptr) {
        return 1;
    }
    if (!isContainer(*parent)) {
        cliError("[SJson] Object '%s' <-- '%s' can only be added into Named array or object",
                 parent->key.c_str(), child->key.c_str());
        return 1;
    }
    try {
        JsonNode copy = *child;
        parent->children.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
        cliError("[SJson] Element copy failed in creation '%s'", child->name.c_str());
        return 1;
    }
    return 0;
}

void jsonRelease(JsonNode* node) {
    if (node != nullptr) {
        // Swapping with an empty vector frees the children's storage, which clear alone would
        // keep.
        std::vector<JsonNode>().swap(node->children);
    }
}

// Only the root's members are written, inside braces at indent 3; the root's own key and kind
// never appear.
std::string jsonRender(const JsonNode& root) {
    std::string out = "{\n";
    renderMembers(out, root, 3);
    out += "\n}";
    return out;
}

bool jsonIsActive() {
    return g_document != nullptr;
}

// Null when no document is active, so callers must check the result before adding to it.
JsonNode* jsonCollections() {
    return g_document != nullptr ? &g_document->collections : nullptr;
}

int jsonCreateDocument(const char* fileName) {
    // The old document is dropped before the new file is opened. If the open then fails, no
    // document is active and what the old one had gathered is lost.
    if (g_document != nullptr) {
        // A second document replaces the first one.
        g_document.reset();
    }
    auto document = std::make_unique<JsonDocument>();
    const bool toStandardOutput = fileName != nullptr && std::strcmp(fileName, "-") == 0;
    // For "-", the document writes to the saved copy of standard output; for any other name it
    // writes to the named file through its temporary file.
    const int opened = toStandardOutput ? document->file.openDescriptor(takeStandardOutput())
                                        : document->file.open(fileName);
    if (opened != 0) {
        cliError("Unable to create JSON output file. Error creating.");
        return 1;
    }
    // The names appear only in error messages; the keys are what the written document shows.
    jsonInitArray("command_line_argument", "arguments", &document->arguments);
    jsonInitObject("collections", "collections", &document->collections);
    jsonInitObject("interface", "interface", &document->interface);
    jsonInitArray("logs", "logs", &document->logs);
    jsonInitObject("utility", "utility", &document->utility);
    // Only a fully set-up document is installed, so a failed open never leaves a half-made one
    // active.
    g_document = std::move(document);
    return 0;
}

void jsonAddArguments(int argc, char** argv) {
    if (g_document == nullptr || argv == nullptr) {
        return;
    }
    // Starts at 1 to skip the program name. Empty arguments are skipped because jsonAddString
    // would refuse them with an error.
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && argv[i][0] != '\0') {
            jsonAddString(&g_document->arguments, "argument", argv[i]);
        }
    }
}

void jsonAddLog(const char* text) {
    if (g_document == nullptr || text == nullptr || text[0] == '\0') {
        return;
    }
    jsonAddString(&g_document->logs, "log", text);
}

// Handle types are matched by value within each family group; an unmatched type stays "unknown". A
// family outside both groups adds nothing at all.
void jsonAddInterface(uint32_t family, uint32_t handleType, uint64_t sasAddress) {
    if (g_document == nullptr) {
        return;
    }
    JsonNode* interface = &g_document->interface;
    const char* type = "unknown";
    if (family == 0x801 || family == 0x802) {
        switch (handleType) {
        case 0x101002:
            type = "inband-sg";
            break;
        case 0x101003:
            type = "inband-hba";
            break;
        case 0x101:
            type = "serial-debug";
            break;
        case 0x1006:
            type = "pcie";
            break;
        default:
            break;
        }
        jsonAddKeyString(interface, "ial-type", "ial-type", type);
    } else if (family >= 0x401 && family <= 0x403) {
        switch (handleType) {
        case 0x101003:
            type = "inband-hba";
            break;
        case 0x101:
            type = "serial-debug";
            break;
        case 0x101002:
            type = "inband-sg";
            break;
        case 0x101004:
            type = "inband-raid";
            break;
        default:
            break;
        }
        jsonAddKeyString(interface, "ial-type", "ial-type", type);
        // The wwid member is added only for the second family group, and only when bit 0x1000 of
        // the handle type is set.
        if ((handleType & 0x1000) != 0) {
            jsonAddKeyString(interface, "wwid", "wwid", cliFormatWwid(sasAddress));
        }
    }
}

// Can succeed once only: after the move below, a later call finds no document and returns 1.
int jsonWriteDocument(int exitCode) {
    if (g_document == nullptr) {
        return 1;
    }
    // Take the document out of the program-wide state first: errors printed
    // while writing must not be recorded in a document that is being written.
    std::unique_ptr<JsonDocument> document = std::move(g_document);

    // The tree is built from copies. The utility object holds version, timestamp, interface if it
    // has members, arguments and system. Collections follow if not empty, then status with the
    // exit code, the result word and the logs, all under one tessel object.
    JsonNode tessel;
    jsonInitObject("tessel", "tessel", &tessel);

    JsonNode& utility = document->utility;
    jsonAddKeyString(&utility, "version", "version", kVeldrunVersion);
    jsonAddKeyString(&utility, "timestamp", "timestamp", cliTimestamp());
    if (!document->interface.children.empty()) {
        jsonAppend(&utility, &document->interface);
    }
    jsonAppend(&utility, &document->arguments);
    jsonAddKeyString(&utility, "system", "system", "linux");
    jsonAppend(&tessel, &utility);

    if (!document->collections.children.empty()) {
        jsonAppend(&tessel, &document->collections);
    }

    JsonNode status;
    jsonInitObject("status", "status", &status);
    jsonAddInteger(&status, "exit-code", "exit-code", exitCode);
    if (exitCode != 0) {
        jsonAddKeyString(&status, "status", "status", "failed");
    } else {
        jsonAddKeyString(&status, "status", "status", "success");
        // This line is added before the logs are copied into status, so it is written as the last
        // log.
        jsonAddString(&document->logs, "log", "Operation completed successfully.");
    }
    jsonAppend(&status, &document->logs);
    jsonAppend(&tessel, &status);

    JsonNode root;
    // The root's empty key is never written, since jsonRender writes only its members.
    jsonInitObject("ROOT_NODE", "", &root);
    jsonAppend(&root, &tessel);

    const std::string text = jsonRender(root);
    // Commit runs only after a complete write. On either failure, the message compares the bytes
    // the file took with the rendered size.
    if (document->file.write(text.data(), text.size()) != 0 || document->file.commit() != 0) {
        cliError("Write failed. Written size '%d' and actual size '%d' bytes.",
                 static_cast<int>(document->file.written()), static_cast<int>(text.size()));
        return 1;
    }
    return 0;
}
