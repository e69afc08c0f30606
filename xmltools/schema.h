// Schema side of the XML image tools: the pages and elements our XSD schemas
// declare (read by walking the XSD), the default document built from them, the
// complete document (defaults merged with the input), the peppered document
// (element kinds and properties added) and the page list built from it.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "xmltools/page_model.h"
#include "xmltools/xml_support.h"

namespace xt {

struct SchemaField {
    std::string name;
    std::string type;   // schema type (U16, STRING_32, ...) or the vx:TYPE of a parent
    std::string length; // vx:LENGTH or the type's default
    std::string offset; // vx:OFFSET
    std::string format; // vx:FORMAT
    std::string query;  // vx:QUERY
    std::string value;  // fixed or default value
    std::vector<SchemaField> children;
};

struct SchemaPage {
    std::string name;
    std::string id; // vx:ID (MANUFACTURING pages)
    bool unit = false;
    std::vector<SchemaField> fields;
};

struct SchemaModel {
    std::string root; // MANUFACTURING or SBR
    std::vector<SchemaPage> pages;
    // Rebuilds the page-name index of findPage; loadSchema calls it, and so must
    // anyone who changes pages afterwards.
    void indexPages();
    // The first page of that name, or null.
    const SchemaPage* findPage(const std::string& name) const;

  private:
    std::unordered_map<std::string, size_t> pageIndex_; // name -> first page of that name
    size_t indexedPages_ = 0;                           // pages.size() when the index was built
};

// Hexadecimal text: an optional "0x"/"0X" prefix, then 1 to maxDigits (at most 8)
// hexadecimal digits. false for anything else.
bool parseHexText(const std::string& text, size_t maxDigits, uint32_t* value);
// A page ID: the same with at most 4 digits.
bool parseHex16(const std::string& text, uint16_t* value);

// Finds a schema file: as written when it exists, else under $XTOOLS_SUPPORT_FILES.
// Returns "" when there is none.
std::string findSchemaFile(const std::string& name);

// Parses and checks the XSD and reads its page model. Messages on failure. 0 or 1.
int loadSchema(const std::string& path, SchemaModel* model);

// Default document: every page and element the schema declares with its value.
XmlDocPtr createDefaultDoc(const SchemaModel& model);

// Root attributes read from an input document.
struct RootInfo {
    std::string kind; // MANUFACTURING or SBR
    std::string schemaLocation;
    std::string product;
    std::string schemaVersion;
    std::string regionType; // MANUFACTURING
    std::string signature;  // SBR, as written
    uint32_t regionTypeValue = 0;
    uint32_t signatureValue = 0;
};
// Checks and reads the root's attributes (messages of the page model). 0 or 1.
int readRootInfo(xmlDoc* input, RootInfo* info);

// Sets the root attributes every document of a conversion carries: the xsi
// schema location, Product and SchemaVersion.
void setRootAttributes(xmlNode* root, const RootInfo& info);

// Page elements of a document (MANUFACTURING: PAGE elements, also inside
// CONFIGSET; SBR: the root's children).
std::vector<xmlNode*> pageElements(xmlDoc* doc);
// Page name of a page element.
std::string pageNameOf(const xmlNode* page, bool sbr);

// Complete document (comCreateCompleteXml). Messages on failure; null then.
XmlDocPtr comCreateCompleteXml(xmlDoc* input, xmlDoc* defaults, const SchemaModel& model,
                               const RootInfo& info);

// The same result built in the default document itself (no copy of its pages):
// defaults becomes the complete document. Same messages. 0 or 1.
int comCompleteInPlace(xmlDoc* input, xmlDoc* defaults, const SchemaModel& model, const RootInfo& info);

// Peppered document: element kinds and properties from the schema. Null on failure.
XmlDocPtr createPepperedDoc(xmlDoc* complete, const SchemaModel& model);

// Page list from a peppered document (cxbiParseXmlFile). withData: set data,
// pack, pad and checksum (false: only the element properties, for reading back).
// Returns 0, or a nonzero status.
int cxbiParseXmlFile(xmlDoc* peppered, bool sbr, bool withData, std::vector<PageRecord>* pages);

// Status of pagesFromComplete when the peppering step refuses the document.
constexpr int kPepperFailed = 0x10;
// The page list straight from the complete document: the same pages, checks and
// messages as createPepperedDoc followed by cxbiParseXmlFile, without building
// the peppered document. checkIds false leaves the MANUFACTURING page id checks
// (missing, invalid, used twice) to the caller. Returns 0, kPepperFailed (an
// element or page the schema does not declare, an unknown type) or
// cxbiParseXmlFile's status.
int pagesFromComplete(xmlDoc* complete, const SchemaModel& model, bool withData, bool checkIds,
                      std::vector<PageRecord>* pages);

} // namespace xt
