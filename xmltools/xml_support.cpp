/*
 * Parses outside XML safely and gives small accessors over libxml2 trees. parseXmlFile reads the
 * whole file through readWholeFile, with a size limit, then hands the bytes to parseXmlMemory,
 * which calls xmlToolsInit first so that external loads are refused before any parse. The only
 * shared state is that one-time flag and the process-wide libxml2 handlers it installs. The
 * attribute helpers all go through findAttr and attrText, and the text helpers look only at an
 * element's direct children.
 */
#include "xmltools/xml_support.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/outfile.h"
#include "cli/output.h"
#include "cli/util.h"

namespace xt {

namespace {

// Installed as the external entity loader: returning null makes every external load fail, and the
// refusal is only logged at debug level.
xmlParserInputPtr refuseExternal(const char* url, const char*, xmlParserCtxtPtr) {
    cliDebug("Refused to load the external resource '%s'.", url != nullptr ? url : "");
    return nullptr;
}

// Drops libxml2's generic error output; parseXmlMemory reports the parser context's last error
// itself instead.
void quietGeneric(void*, const char*, ...) {}

// NONET blocks network fetches, NOBLANKS drops ignorable whitespace-only text, so indentation does
// not appear as text, and NOCDATA merges CDATA into plain text nodes.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOCDATA;

enum class ReadResult { Ok, OpenFailed, NotRegular, TooLarge, ReadFailed };

// Reads a whole regular file of at most limit bytes.
ReadResult readWholeFile(const std::string& path, size_t limit, std::vector<uint8_t>* out) {
    uint64_t size = 0;
    const int fd = cliOpenRegularFile(path.c_str(), &size);
    // cliOpenRegularFile tells an open failure (-1) apart from other negative values, which mean
    // the path is not a regular file.
    if (fd == -1) {
        return ReadResult::OpenFailed;
    }
    if (fd < 0) { // a directory, FIFO or device: never opened for a blocking read
        return ReadResult::NotRegular;
    }
    // The size is checked before anything is allocated: with a 20 MiB file and the 16 MiB limit,
    // the result is TooLarge and no buffer is resized.
    if (size > limit) {
        close(fd);
        return ReadResult::TooLarge;
    }
    // Exactly the size reported at open is read; the cast cannot lose bits because size is at most
    // limit, itself a size_t.
    out->resize(static_cast<size_t>(size));
    const int failed = cliReadWholeFd(fd, out->data(), out->size());
    close(fd);
    return failed == 0 ? ReadResult::Ok : ReadResult::ReadFailed;
}

} // namespace

void xmlToolsInit() {
    static bool done = false;
    if (done) {
        return;
    }
    // Setting the flag first means later calls return at once; the loader and error handler stay
    // in place for the whole process.
    done = true;
    xmlInitParser();
    xmlSetExternalEntityLoader(refuseExternal);
    xmlSetGenericErrorFunc(nullptr, quietGeneric);
}

XmlDocPtr parseXmlMemory(const char* data, size_t size, const std::string& name) {
    xmlToolsInit();
    // Checked before the cast to int in the read call; 16 MiB fits comfortably in an int.
    if (size > kMaxXmlFileSize) {
        cliError("XML file '%s' is larger than the supported maximum of %zu bytes.", name.c_str(),
                 kMaxXmlFileSize);
        return nullptr;
    }
    // A private context, so the error read after a failed parse belongs to this parse only.
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) {
        cliError("Error:Calloc failed...");
        return nullptr;
    }
    XmlDocPtr doc(
        xmlCtxtReadMemory(ctxt, data, static_cast<int>(size), name.c_str(), nullptr, kParseOptions));
    if (doc == nullptr) {
        // Only the last error is reported, with trailing newlines stripped so that the message
        // stays on one line.
        const xmlError* e = xmlCtxtGetLastError(ctxt);
        if (e != nullptr && e->message != nullptr) {
            std::string msg = e->message;
            while (!msg.empty() && msg.back() == '\n') {
                msg.pop_back();
            }
            cliError("XML parse error in '%s' line %d: %s", name.c_str(), e->line, msg.c_str());
        }
    }
    xmlFreeParserCtxt(ctxt);
    // Any DOCTYPE is refused, internal or external subset; returning null frees the parsed
    // document through XmlDocPtr.
    if (doc != nullptr && (doc->intSubset != nullptr || doc->extSubset != nullptr)) {
        cliError("XML file '%s' carries a document type declaration, which is not supported.", name.c_str());
        return nullptr;
    }
    // A document without a root element yields null with no message of its own.
    if (doc != nullptr && xmlDocGetRootElement(doc.get()) == nullptr) {
        return nullptr;
    }
    return doc;
}

XmlDocPtr parseXmlFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    switch (readWholeFile(path, kMaxXmlFileSize, &bytes)) {
    case ReadResult::Ok:
        break;
    case ReadResult::OpenFailed:
        cliError("Unable to open the XML file '%s'.", path.c_str());
        return nullptr;
    case ReadResult::NotRegular:
        cliError("'%s' is not a regular file.", path.c_str());
        return nullptr;
    case ReadResult::TooLarge:
        cliError("XML file '%s' is larger than the supported maximum of %zu bytes.", path.c_str(),
                 kMaxXmlFileSize);
        return nullptr;
    case ReadResult::ReadFailed:
        cliError("Unable to read the XML file '%s'.", path.c_str());
        return nullptr;
    }
    return parseXmlMemory(reinterpret_cast<const char*>(bytes.data()), bytes.size(), path);
}

bool readBinaryFile(const std::string& path, std::vector<uint8_t>* out, std::string* reason) {
    switch (readWholeFile(path, kMaxBinaryFileSize, out)) {
    case ReadResult::Ok:
        // A zero-byte file gets the same reason as a path that is not a regular file.
        if (!out->empty()) {
            return true;
        }
        *reason = "is not a regular non-empty file";
        return false;
    case ReadResult::OpenFailed:
        *reason = "cannot be opened";
        return false;
    case ReadResult::NotRegular:
        *reason = "is not a regular non-empty file";
        return false;
    case ReadResult::TooLarge:
        *reason = "is larger than the supported maximum of 16 MiB";
        return false;
    case ReadResult::ReadFailed:
        *reason = "cannot be read";
        return false;
    }
    return false;
}

std::string nodeName(const xmlNode* n) {
    return n != nullptr && n->name != nullptr ? reinterpret_cast<const char*>(n->name) : "";
}

namespace {

// The attribute of that name: without a namespace (ns null) or in namespace ns.
// The same lookup as xmlHasNsProp without its DTD defaults (our documents have no DTD).
const xmlAttr* findAttr(const xmlNode* n, const char* name, const char* ns) {
    if (n == nullptr || n->type != XML_ELEMENT_NODE) {
        return nullptr;
    }
    for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
        if (std::strcmp(reinterpret_cast<const char*>(a->name), name) != 0) {
            continue;
        }
        // With ns null only attributes without a namespace match; otherwise the namespace href
        // must equal ns, so a same-named attribute in another namespace is skipped.
        if (ns == nullptr ? a->ns == nullptr
                          : a->ns != nullptr && a->ns->href != nullptr &&
                                std::strcmp(reinterpret_cast<const char*>(a->ns->href), ns) == 0) {
            return a;
        }
    }
    return nullptr;
}

} // namespace

// An attribute's value: its single text child read in place, else libxml2's
// concatenation of its children.
std::string attrText(const xmlAttr* a) {
    if (a == nullptr || a->children == nullptr) {
        return "";
    }
    const xmlNode* c = a->children;
    // Fast path for the usual single text child, read without allocating; several children or
    // entity references go through xmlNodeListGetString, which substitutes entity content.
    if (c->next == nullptr && (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)) {
        return c->content != nullptr ? reinterpret_cast<const char*>(c->content) : "";
    }
    xmlChar* s = xmlNodeListGetString(a->doc, a->children, 1);
    if (s == nullptr) {
        return "";
    }
    std::string r = reinterpret_cast<const char*>(s);
    xmlFree(s);
    return r;
}

bool isNamed(const xmlNode* n, const char* name) {
    return n != nullptr && n->name != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

std::string attr(const xmlNode* n, const char* name) {
    return attrText(findAttr(n, name, nullptr));
}
bool hasAttr(const xmlNode* n, const char* name) {
    return findAttr(n, name, nullptr) != nullptr;
}
std::string nsAttr(const xmlNode* n, const char* name, const char* ns) {
    return attrText(findAttr(n, name, ns));
}
bool hasNsAttr(const xmlNode* n, const char* name, const char* ns) {
    return findAttr(n, name, ns) != nullptr;
}

std::string text(const xmlNode* n) {
    std::string s;
    // Direct children only: for <a>x<b>y</b>z</a> the result is "xz". n must not be null.
    for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr) {
            s += reinterpret_cast<const char*>(c->content);
        }
    }
    return s;
}

void setText(xmlNode* n, const std::string& value) {
    xmlNode* c = n->children;
    while (c != nullptr) {
        xmlNode* next = c->next;
        // Text, CDATA and entity reference children are removed; element children stay where they
        // are.
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE || c->type == XML_ENTITY_REF_NODE) {
            xmlUnlinkNode(c);
            xmlFreeNode(c);
        }
        c = next;
    }
    if (!value.empty()) {
        xmlNode* t = xmlNewDocTextLen(n->doc, reinterpret_cast<const xmlChar*>(value.data()),
                                      static_cast<int>(value.size()));
        // The new text goes before the first remaining child: <a>x<b/></a> set to "y" becomes
        // <a>y<b/></a>. An empty value leaves no text node at all.
        if (n->children != nullptr) {
            xmlAddPrevSibling(n->children, t);
        } else {
            xmlAddChild(n, t);
        }
    }
}

std::vector<xmlNode*> elementChildren(const xmlNode* n) {
    std::vector<xmlNode*> v;
    for (xmlNode* c = n != nullptr ? n->children : nullptr; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            v.push_back(c);
        }
    }
    return v;
}

bool hasElementChildren(const xmlNode* n) {
    // Unlike elementChildren, n must not be null here.
    for (xmlNode* c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            return true;
        }
    }
    return false;
}

int lineOf(const xmlNode* n) {
    return static_cast<int>(xmlGetLineNo(const_cast<xmlNode*>(n)));
}

int saveDoc(xmlDoc* doc, const std::string& path) {
    // Serialised in memory first, then written whole through the checked
    // output-file writer: a full disk or a failing device is a failure, and
    // nothing but our own temporary file is ever removed.
    xmlChar* text = nullptr;
    int size = 0;
    // Format flag 1 indents the output; a null buffer or negative size is reported as ENOMEM.
    xmlDocDumpFormatMemoryEnc(doc, &text, &size, "UTF-8", 1);
    if (text == nullptr || size < 0) {
        xmlFree(text);
        errno = ENOMEM;
        return 1;
    }
    const int rc = cliSaveOutputFile(path.c_str(), text, static_cast<size_t>(size));
    // errno from the write is kept across xmlFree, so a caller reporting the failure sees the
    // write's cause.
    const int error = errno;
    xmlFree(text);
    errno = error;
    return rc == 0 ? 0 : 1;
}

} // namespace xt
