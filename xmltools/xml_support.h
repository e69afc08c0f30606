// libxml2 helpers of the XML image tools: safe parsing of outside XML and XSD
// files (no network, no entity substitution, no DTD loading, no XInclude, a
// size limit), owned documents, attribute and text access, and saving.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace xt {

// Largest XML or XSD file the tools read.
constexpr size_t kMaxXmlFileSize = 16u * 1024 * 1024;
// Largest binary image bintoxml reads.
constexpr size_t kMaxBinaryFileSize = 16u * 1024 * 1024;
// Namespace of the page and element properties in our schemas (vx:ID, vx:LENGTH, ...).
constexpr const char* kPropertyNs = "urn:veldrun:xmltools";
constexpr const char* kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";
constexpr const char* kXsdNs = "http://www.w3.org/2001/XMLSchema";

struct XmlDocDeleter {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocDeleter>;

// Installs the process-wide libxml2 settings of the tools once (an external
// entity loader that refuses every load, quiet generic error output).
void xmlToolsInit();

// Reads and parses an XML file safely. On failure prints the reason (size,
// unreadable, parse errors, DTD present) and returns null.
XmlDocPtr parseXmlFile(const std::string& path);
XmlDocPtr parseXmlMemory(const char* data, size_t size, const std::string& name);

// Reads a whole binary file (at most kMaxBinaryFileSize). false on failure.
bool readBinaryFile(const std::string& path, std::vector<uint8_t>* out, std::string* reason);

std::string nodeName(const xmlNode* n);
std::string attr(const xmlNode* n, const char* name); // "" when absent
bool hasAttr(const xmlNode* n, const char* name);
std::string nsAttr(const xmlNode* n, const char* name, const char* ns);
bool hasNsAttr(const xmlNode* n, const char* name, const char* ns);
// The value of an attribute node ("" for null).
std::string attrText(const xmlAttr* a);
// Whether an element's name is the given one (false for null).
bool isNamed(const xmlNode* n, const char* name);
// The text of an element (its text and CDATA children concatenated).
std::string text(const xmlNode* n);
// Replaces the element's text with the given value (never parsed for entities).
void setText(xmlNode* n, const std::string& value);
std::vector<xmlNode*> elementChildren(const xmlNode* n);
bool hasElementChildren(const xmlNode* n);
int lineOf(const xmlNode* n);

// Saves indented UTF-8. 0 or 1.
int saveDoc(xmlDoc* doc, const std::string& path);

} // namespace xt
