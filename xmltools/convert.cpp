// xmltobin, bintoxml and xmltoxml conversions: stage files, schema lookup, the
// query step, the complete and peppered documents, image writing, summaries.
#include <libxml/tree.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

#include "cli/line_reader.h"
#include "cli/outfile.h"
#include "cli/output.h"
#include "switch/image/sbr_image.h"
#include "xmltools/page_model.h"
#include "xmltools/schema.h"
#include "xmltools/xml_support.h"
#include "xmltools/xmltools.h"

namespace xt {
namespace {

// The four stage documents of a conversion. The conversion works on them in
// memory; with -internal-debug each is also written under a fixed name in the
// current directory and stays there for inspection. Without it nothing is
// written: a file only to be deleted again would cost a serialisation of every
// stage and leave nothing behind.
class StageFiles {
  public:
    // Indexes into the fixed name table; Count sizes it.
    enum { Default, Queried, Complete, Peppered, Count };

    explicit StageFiles(bool keep) : keep_(keep) {}

    // A stage document's file name; "" when stages are not written.
    const char* path(int i) const {
        static const char* const kFixed[Count] = {"__gen_default.xml", "__gen_queried.xml",
                                                  "__gen_complete.xml", "__gen_peppered.xml"};
        // The empty name is the signal to skip: saveStage writes nothing for it, and
        // prepareDocuments skips building the peppered document when its first character is zero.
        return keep_ ? kFixed[i] : "";
    }

  private:
    bool keep_;
};

// Only these three spellings count as true; "1" or "yes" do not mark an element for query.
bool isTrue(const std::string& v) {
    return v == "TRUE" || v == "true" || v == "True";
}
bool isDec(const std::string& v) {
    return v == "dec" || v == "Dec" || v == "DEC";
}

void printRuleLine() {
    cliPrintLine("%s", std::string(74, '-').c_str());
}

// Name of the page an element belongs to (PAGE NAME or the SBR page element).
std::string enclosingPage(const xmlNode* n) {
    // Walks up through element ancestors. A PAGE ancestor gives its NAME attribute, and an
    // ancestor whose parent is SBR gives its own element name. It stops at the document node and
    // returns "" when neither is found.
    for (const xmlNode* p = n->parent; p != nullptr && p->type == XML_ELEMENT_NODE; p = p->parent) {
        if (nodeName(p) == "PAGE") {
            return attr(p, "NAME");
        }
        if (p->parent != nullptr && p->parent->type == XML_ELEMENT_NODE && nodeName(p->parent) == "SBR") {
            return nodeName(p);
        }
    }
    return "";
}

// Counts earlier element siblings with the same name. The first <MAC> gets 0 and the third gets 2,
// so only repeats show an index in the prompt.
int siblingIndex(const xmlNode* n) {
    int idx = 0;
    for (const xmlNode* s = n->prev; s != nullptr; s = s->prev) {
        if (s->type == XML_ELEMENT_NODE && nodeName(s) == nodeName(n)) {
            ++idx;
        }
    }
    return idx;
}

// Pre-order and depth-first, so prompts come in document order. The root itself is never tested,
// and the children of a marked element are still searched.
void collectQueried(xmlNode* n, std::vector<xmlNode*>* out) {
    for (xmlNode* c : elementChildren(n)) {
        if (isTrue(attr(c, "QUERY"))) {
            out->push_back(c);
        }
        collectQueried(c, out);
    }
}

// Asks for every element marked QUERY. 0, 30 abandoned, 1 failure.
// An answer is kept as element text: valid UTF-8 without control characters
// other than tab, so the document written from it parses again.
bool answerIsText(const char* answer) {
    // Any byte below 0x20 other than tab fails, so a line end left in the answer would also be
    // refused.
    for (const char* c = answer; *c != 0; ++c) {
        const auto b = static_cast<unsigned char>(*c);
        if (b < 0x20 && b != '\t') {
            return false;
        }
    }
    // xmlCheckUTF8 returns nonzero for a valid UTF-8 string.
    return xmlCheckUTF8(reinterpret_cast<const xmlChar*>(answer)) != 0;
}

int queryStep(xmlDoc* doc) {
    std::vector<xmlNode*> queried;
    collectQueried(xmlDocGetRootElement(doc), &queried);
    bool first = true;
    for (xmlNode* e : queried) {
        if (first) {
            // The header is printed once, and only when at least one element is queried.
            cliPrint("Please provide the following data elements.\nPress Enter key to accept the default "
                     "values...\n\n");
            first = false;
        }
        std::string value = text(e);
        int idx = siblingIndex(e);
        std::string prompt = nodeName(e) + " ";
        if (idx != 0) {
            prompt += "[" + std::to_string(idx) + "] ";
        }
        prompt += enclosingPage(e) + " ";
        // A prompt reads, for example, "SerialNumber [1] BoardInfo : 'ABC' ", where the quoted
        // value is the element's current text, offered as the default.
        prompt += ": '" + value + (isDec(attr(e, "FORMAT")) ? "'[Decimal] " : "' ");
        // Room for 255 characters, a line end and the terminator.
        char buf[258];
        if (cliReadAnswerLine(prompt.c_str(), buf, sizeof buf) != CLI_LINE_OK) {
            cliPrintLine("%s", "");
            printRuleLine();
            return kXmlQueryAbandoned;
        }
        size_t len = std::strlen(buf);
        bool complete = len > 0 && buf[len - 1] == '\n';
        // Text without a line end that is longer than 255 bytes is an over-long answer. The rest
        // of that line is discarded so it is not read as the next answer.
        if (!complete && len > 255) {
            cliDiscardAnswerRest();
            cliPrintLine("%s", "");
            printRuleLine();
            return kXmlQueryAbandoned;
        }
        // Strips every trailing CR and LF, so "abc\r\n" becomes "abc".
        while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) {
            buf[--len] = 0;
        }
        // Ctrl-C, Ctrl-D or Ctrl-Z abandons the step; so does an answer that
        // cannot stand as element text in the document written afterwards
        // (other control characters, bytes that are not UTF-8).
        if (std::strpbrk(buf, "\x03\x04\x1a") != nullptr || !answerIsText(buf)) {
            cliPrintLine("%s", "");
            printRuleLine();
            return kXmlQueryAbandoned;
        }
        // An empty answer (just Enter) keeps the element's current text.
        if (len > 0) {
            setText(e, buf);
        }
        cliPrintLine("%s", "");
        printRuleLine();
    }
    return 0;
}

// Finds the schema: -s as given, else the document's reference; then the
// XTOOLS_SUPPORT_FILES folder; last the folder of the XML file itself.
std::string resolveSchema(const char* schemaArg, xmlDoc* doc, const std::string& xmlPath,
                          std::string* wanted) {
    // -s wins. Otherwise the root's xsi:noNamespaceSchemaLocation is used, and may be empty.
    std::string name = schemaArg != nullptr
                           ? schemaArg
                           : nsAttr(xmlDocGetRootElement(doc), "noNamespaceSchemaLocation", kXsiNs);
    *wanted = name;
    std::string found = findSchemaFile(name);
    // The retry beside the XML is only for relative names and only when the XML path has a slash.
    // For example, "cfg/board.xml" with "board.xsd" tries "cfg/board.xsd", while a bare
    // "board.xml" gets no retry.
    if (found.empty() && !name.empty() && name[0] != '/') {
        size_t slash = xmlPath.rfind('/');
        if (slash != std::string::npos) {
            std::string beside = xmlPath.substr(0, slash + 1) + name;
            found = findSchemaFile(beside);
        }
    }
    return found;
}

// Writes a stage document when stages are kept (see StageFiles).
int saveStage(xmlDoc* doc, const std::string& path) {
    if (path.empty()) {
        return 0;
    }
    if (saveDoc(doc, path) != 0) {
        cliError("XmlError: Xml has been generated successfully however unable to save to a file.");
        cliError("XmlError code: %s", std::strerror(errno));
        return 1;
    }
    return 0;
}

// Documents and results shared by the steps of one conversion. defaults moves into complete once
// completion succeeds, so only one of the two owns that document afterwards.
struct Prepared {
    XmlDocPtr input;
    SchemaModel model;
    RootInfo info;
    XmlDocPtr defaults;
    XmlDocPtr complete;
    std::vector<PageRecord> pages; // from the complete document (pagesFromComplete)
    int pagesStatus = 0;           // its status
    bool sbr = false;
};

// Steps shared by xmltobin and bintoxml after the input is parsed: schema,
// default, complete and peppered documents.
int prepareDocuments(Prepared& p, const char* schemaArg, const std::string& xmlPath, StageFiles& stages,
                     bool toBinary) {
    // Without -s the input must carry a schema reference. readRootInfo is called here only for the
    // message it prints about the missing reference.
    if (schemaArg == nullptr &&
        !hasNsAttr(xmlDocGetRootElement(p.input.get()), "noNamespaceSchemaLocation", kXsiNs)) {
        RootInfo dummy;
        readRootInfo(p.input.get(), &dummy); // prints the missing-reference message
        return 1;
    }
    std::string wanted;
    std::string schema = resolveSchema(schemaArg, p.input.get(), xmlPath, &wanted);
    cliDebug("PtrXsdFileName = %s", schema.c_str());
    if (schema.empty()) {
        cliError("XmlError: XML generation failed. Invalid XSD (%s) path.", wanted.c_str());
        return 1;
    }
    if (loadSchema(schema, &p.model) != 0) {
        cliError("Unable to generate default Xml file.");
        return 1;
    }
    p.defaults = createDefaultDoc(p.model);
    if (p.defaults == nullptr) {
        cliError("XmlError: Unable to create the default XML document.");
        cliError("Unable to generate default Xml file.");
        return 1;
    }
    // The root name is checked only after the schema loaded and the default document was built, so
    // schema errors are reported first.
    std::string rootName = nodeName(xmlDocGetRootElement(p.input.get()));
    if (rootName != "MANUFACTURING" && rootName != "SBR") {
        cliError("Invalid XML file specified.");
        return 1;
    }
    if (readRootInfo(p.input.get(), &p.info) != 0) {
        return 1;
    }
    p.sbr = p.info.kind == "SBR";
    // The default document carries the input's root attributes, so that it is a
    // valid document of the schema like every other stage document.
    setRootAttributes(xmlDocGetRootElement(p.defaults.get()), p.info);
    if (saveStage(p.defaults.get(), stages.path(StageFiles::Default)) != 0) {
        cliError("Unable to generate default Xml file.");
        return 1;
    }
    if (p.sbr) {
        if (toBinary) {
            cliPrint("\nSBR : Xml to Binary conversion is in progress for %s... \n", p.info.product.c_str());
        } else {
            cliPrint("\nSBR : Binary to Xml conversion is in progress ... \n");
        }
    } else {
        cliPrint(toBinary ? "\nMANUFACTURING : Xml to Binary conversion is in progress ... \n"
                          : "\nMANUFACTURING : Binary to Xml conversion is in progress ... \n");
    }
    // The default document (saved above when stages are kept) becomes the complete one.
    if (comCompleteInPlace(p.input.get(), p.defaults.get(), p.model, p.info) == 0) {
        p.complete = std::move(p.defaults);
    }
    if (p.complete == nullptr || saveStage(p.complete.get(), stages.path(StageFiles::Complete)) != 0) {
        cliError("Unable to generate complete Xml file.");
        return 1;
    }
    // The pages are made straight from the complete document; the peppered
    // document itself is only built to be written out when stages are kept.
    const char* pepperedPath = stages.path(StageFiles::Peppered);
    if (!toBinary) {
        cliDebug("Creating peppered XML file '%s'", pepperedPath);
    }
    int rc = 0;
    // The peppered document is built only to be written out when stages are kept.
    if (*pepperedPath != 0) {
        XmlDocPtr peppered = createPepperedDoc(p.complete.get(), p.model);
        rc = peppered == nullptr || saveStage(peppered.get(), pepperedPath) != 0 ? 1 : 0;
    }
    if (rc == 0) {
        // Other page-list failures are reported where the page list is used.
        p.pagesStatus = pagesFromComplete(p.complete.get(), p.model, toBinary, toBinary, &p.pages);
        rc = p.pagesStatus == kPepperFailed ? 1 : 0;
    }
    if (!toBinary) {
        cliDebug("Creating peppered XML file '%s' completed with status = %x", pepperedPath,
                 static_cast<unsigned>(rc));
    }
    if (rc != 0) {
        cliError("Unable to generate Peppered Xml file.");
        return 1;
    }
    return 0;
}

// Bytes outside printable ASCII (0x20 to 0x7E) become '.'.
std::string printableText(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '.');
    }
    return s;
}

// MFG summary of a MANUFACTURING region image. 0 or 1.
int printMfgSummary(const char* fileName, const std::vector<uint8_t>& img) {
    // An image under 8 bytes, or with bit 0 of its first byte clear, gets no summary and still
    // returns 0.
    if (img.size() < 8 || (img[0] & 1u) == 0) {
        return 0;
    }
    cliPrintLine("%24s: %s", "File Name", fileName);
    cliPrintLine("%24s: %s", "File Type", "MFG");
    cliPrintLine("%24s: %d bytes", "Image Size", static_cast<int>(img.size()));
    // A little-endian 16-bit size from bytes 6 and 7; bytes 0x34 and 0x12 give 0x1234. An image
    // shorter than that size fails.
    const size_t regionSize = static_cast<size_t>(img[6] | img[7] << 8);
    if (img.size() < regionSize) {
        cliError("Invalid region header found. Region size '%d' is not matching with the actual size '%d'",
                 static_cast<int>(regionSize), static_cast<int>(img.size()));
        return 1;
    }
    for (const BinaryPage& bp : walkMfgPages(img.data(), regionSize)) {
        const uint8_t* d = img.data() + bp.offset + 4; // page-data offsets count from the length field
        const size_t dl = bp.length;
        // Only a page with this id, a valid type and at least 40 data bytes is summarised.
        if (bp.id == 0xE007 && bp.typeOk && dl >= 40) {
            cliPrintLine("%24s: %02d:%02d:%02d:%02d", "Mfg. Associated FW Rev", d[8], d[9], d[10], d[11]);
            cliPrintLine("%24s: %02d:%02d:%02d:%02d", "Mfg. Revision", d[12], d[13], d[14], d[15]);
            cliPrintLine("%24s: %s", "Product Name", printableText(d + 20, 20).c_str());
            // The platform name starts at byte 40 after any leading spaces and ends at a NUL or at
            // the page end. When it is empty, "Not Available" is printed.
            size_t s = 40;
            while (s < dl && d[s] == ' ') {
                ++s;
            }
            size_t e = s;
            while (e < dl && d[e] != 0) {
                ++e;
            }
            cliPrintLine("%24s: %s", "Platform Name",
                         e > s ? printableText(d + s, e - s).c_str() : "Not Available");
            const uint32_t ts = sbr::getLe32(d + 16);
            char line[64];
            // Prints the bit fields 8–11, 12–16, 0–7, 17–21 and 22–27 of the 32-bit value, in that
            // order.
            std::snprintf(line, sizeof line, "%02d/%02d/%02d  %02d:%02d", static_cast<int>((ts >> 8) & 0xF),
                          static_cast<int>((ts >> 12) & 0x1F), static_cast<int>(ts & 0xFF),
                          static_cast<int>((ts >> 17) & 0x1F), static_cast<int>((ts >> 22) & 0x3F));
            cliPrintLine("%24s: %s", "Mfg. Time Stamp", line);
        }
    }
    return 0;
}

// Builds the image from the input XML (steps 1 to 7 and the image of step 8).
int buildImage(const char* inputXml, const char* schemaArg, const XmlToBinOptions& opt,
               std::vector<uint8_t>* image, Prepared& p) {
    xmlToolsInit();
    StageFiles stages(opt.internalDebug);
    XmlDocPtr input = parseXmlFile(inputXml);
    if (input == nullptr) {
        cliError("Unable to Parse the input Xml file");
        return 1;
    }
    cliPrintLine(schemaArg != nullptr ? "XSD is picked up from user location"
                                      : "XSD is picked up from the XML reference");
    // The query step runs on the parsed input before any schema work, so answers become part of
    // every later stage.
    int q = queryStep(input.get());
    if (q == kXmlQueryAbandoned) {
        cliError("Invalid user input (Length/Type) specified.");
        return 1;
    }
    if (q != 0 || saveStage(input.get(), stages.path(StageFiles::Queried)) != 0) {
        cliError("Unable to parse the input XML file for input check.");
        return 1;
    }
    // The queried document goes on in memory (its line numbers stay those of the input file).
    p.input = std::move(input);
    if (prepareDocuments(p, schemaArg, inputXml, stages, true) != 0) {
        return 1;
    }
    // pages and pagesStatus come from pagesFromComplete in prepareDocuments.
    std::vector<PageRecord> pages = std::move(p.pages);
    int rc = p.pagesStatus;
    if (rc != 0) {
        cliError("Xml Parse Error Status=%x", static_cast<unsigned>(rc));
        return 1;
    }
    if (pages.empty()) {
        cliError("Invalid XML. Page node is not found on the XML");
        return 1;
    }
    // Filters only when exactly one of -u and -g is set. With -u, unit pages are kept (unit ==
    // true); with -g, the rest are kept (unit == false).
    if (opt.unitOnly != opt.genericOnly) {
        std::vector<PageRecord> kept;
        for (PageRecord& r : pages) {
            if (r.unit == opt.unitOnly) {
                kept.push_back(std::move(r));
            }
        }
        if (kept.empty()) {
            cliDebug(opt.unitOnly ? "Xml does not contain any unit page..."
                                  : "Xml does not contain any Non-unit page...");
            // Prints the fixed status 7 when the filter leaves no page.
            cliError("Xml Parse Error Status=%x", 7u);
            return 1;
        }
        pages = std::move(kept);
    }
    // The SBR builder takes the signature value and the MFG builder takes the region type, both
    // read by readRootInfo.
    if (p.sbr) {
        return buildSbrImage(pages, p.info.product, p.info.signatureValue, image);
    }
    return buildMfgImage(pages, p.info.regionTypeValue, p.info.product, image);
}

// Copies values read from a binary into the output page element, whose
// element children correspond one to one to the nodes.
void fillValues(xmlNode* parent, const std::vector<DataNode>& nodes) {
    // Pairs children and nodes by position. Any extra on either side is left untouched.
    std::vector<xmlNode*> kids = elementChildren(parent);
    for (size_t i = 0; i < kids.size() && i < nodes.size(); ++i) {
        if (nodes[i].hasChildren()) {
            fillValues(kids[i], nodes[i].children);
        } else {
            setText(kids[i], nodes[i].text);
        }
    }
}

// elementChildren returns a vector taken before the loop, so unlinking and freeing a child does
// not disturb the iteration. A removed node's whole subtree goes with it; other children are
// searched in turn.
void removeReserved(xmlNode* n) {
    for (xmlNode* c : elementChildren(n)) {
        std::string name = nodeName(c);
        if (name == "reserved" || name == "Reserved") {
            cliDebug("Removed the reserved node '%s'\n", name.c_str());
            xmlUnlinkNode(c);
            xmlFreeNode(c);
        } else {
            removeReserved(c);
        }
    }
}

// The root is named after the input's root kind (MANUFACTURING or SBR) and gets the same root
// attributes as the input.
XmlDocPtr newOutputDoc(const Prepared& p, xmlNode** root) {
    XmlDocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    *root = xmlNewDocNode(doc.get(), nullptr, reinterpret_cast<const xmlChar*>(p.info.kind.c_str()), nullptr);
    xmlDocSetRootElement(doc.get(), *root);
    setRootAttributes(*root, p.info);
    return doc;
}

int createMfgOutput(Prepared& p, const std::vector<uint8_t>& bin, const char* outputXml) {
    // A binary of 8 bytes or less is refused before any page is looked at.
    if (bin.size() <= 8) {
        cliError("There are no valid pages available on the binary.");
        return 1;
    }
    std::vector<xmlNode*> compPages = pageElements(p.complete.get());
    if (compPages.empty()) {
        cliError("There are no valid pages available on the binary.");
        return 1;
    }
    // Maps each schema page id to the index of its complete page. A missing, unparsable or
    // repeated id fails the whole conversion.
    std::map<uint16_t, size_t> byId;
    for (size_t i = 0; i < compPages.size(); ++i) {
        std::string name = attr(compPages[i], "NAME");
        const SchemaPage* sp = p.model.findPage(name);
        const std::string idText = sp != nullptr ? sp->id : "";
        uint16_t id = 0;
        if (idText.empty()) {
            cliError("Error: Page Id is missing for Page '%s'", name.c_str());
            cliError("The XML file failed Schema validation.");
            return 1;
        }
        if (!parseHex16(idText, &id)) {
            cliError("ERROR : Invalid Page ID for page \"%s\".", name.c_str());
            cliError("The XML file failed Schema validation.");
            return 1;
        }
        if (!byId.emplace(id, i).second) {
            cliError("ERROR : Page ID \"%s\" is used for multiple pages.", idText.c_str());
            cliError("The XML file failed Schema validation.");
            return 1;
        }
    }
    std::vector<PageRecord>& recs = p.pages;
    int rc = p.pagesStatus;
    // recs and compPages are matched by index, so their counts must be equal.
    if (rc != 0 || recs.size() != compPages.size()) {
        cliError("Xml Parse Error Status=%x", static_cast<unsigned>(rc));
        return 1;
    }
    xmlNode* root = nullptr;
    XmlDocPtr out = newOutputDoc(p, &root);
    char rt[8];
    // RegionType is taken from byte 2 of the binary, as two hex digits.
    std::snprintf(rt, sizeof rt, "%02X", bin[2]);
    xmlSetProp(root, reinterpret_cast<const xmlChar*>("RegionType"), reinterpret_cast<const xmlChar*>(rt));
    // Records pages already written, so only the first valid occurrence of an id is used.
    std::map<uint16_t, bool> done;
    size_t written = 0;
    // Pages are skipped, in this order, for a bad checksum, an invalid type, an id unknown to the
    // schema, or an id already used.
    for (const BinaryPage& bp : walkMfgPages(bin.data(), bin.size())) {
        if (!bp.checksumOk) {
            cliWarn("Page 0x%04X at offset 0x%zX has an invalid checksum; its values are skipped.", bp.id,
                    bp.offset);
            continue;
        }
        if (!bp.typeOk) {
            cliDebug("Page 0x%04X at offset 0x%zX is not marked valid; skipped.", bp.id, bp.offset);
            continue;
        }
        auto it = byId.find(bp.id);
        if (it == byId.end()) {
            cliWarn("Page 0x%04X of the binary is not defined in the schema; skipped.", bp.id);
            continue;
        }
        if (done[bp.id]) {
            cliWarn("Page 0x%04X appears more than once in the binary; only the first is used.", bp.id);
            continue;
        }
        // Values are read into a copy, so the stored record stays unchanged when a page is
        // skipped.
        PageRecord rec = recs[it->second];
        if (readPageValues(rec.nodes, bp.data, bp.dataLength) != 0) {
            cliWarn("Page '%s' (0x%04X) is shorter than its definition; skipped.", rec.name.c_str(), bp.id);
            continue;
        }
        done[bp.id] = true;
        // Each complete page is used once: it moves into the output document
        // (neither document has a dictionary, so names move with their nodes).
        xmlNode* page = compPages[it->second];
        // The complete page moves into the output, which is safe only because done stops the same
        // index from being reached twice.
        xmlUnlinkNode(page);
        xmlAddChild(root, page);
        fillValues(page, rec.nodes);
        removeReserved(page);
        ++written;
    }
    // Succeeds only if at least one page was written.
    if (written == 0) {
        cliError("There are no valid pages available on the binary.");
        return 1;
    }
    if (saveDoc(out.get(), outputXml) != 0) {
        cliError("Unable to save the output XML file '%s'.", outputXml);
        return 1;
    }
    return 0;
}

int createSbrOutput(Prepared& p, const std::vector<uint8_t>& bin, const char* binName,
                    const char* outputXml) {
    // The summary of the input is printed before any validation below.
    cliPrintLine("Input SBR Image:");
    imgcheck::report(sbr::sbrSummary(binName, bin.data(), static_cast<uint32_t>(bin.size())), g_out);
    // The generation comes from the first 32-bit little-endian word. An image under 4 bytes counts
    // as None.
    sbr::Generation g = bin.size() >= 4 ? sbr::generationOf(sbr::getLe32(bin.data())) : sbr::Generation::None;
    if (g == sbr::Generation::None || bin.size() < sbr::kSettingsStart) {
        cliError("Invalid  SBR file has been specified.");
        return 1;
    }
    // An Orrin image needs product "Orrin" in the template, and any other generation needs a
    // different product.
    if ((g == sbr::Generation::Orrin) != (p.info.product == "Orrin")) {
        cliError("The SBR image is for %s but the template is for %s.",
                 g == sbr::Generation::Orrin ? "Orrin" : "Orrin2", p.info.product.c_str());
        return 1;
    }
    uint32_t size = 0;
    // A size or checksum failure only warns; the conversion goes on.
    if (imgcheck::report(sbr::sbrCalculateSize(bin.data(), static_cast<uint32_t>(bin.size()), &size),
                         g_out) != 0 ||
        size > bin.size() || imgcheck::report(sbr::orriniSBRValidateChecksum(bin.data(), size), g_out) != 0) {
        cliWarn("Checksum of the SBR is invalid. Continuing to perform unsafe conversion...");
    }
    if (pageElements(p.input.get()).empty()) {
        cliError("XML does not contain any page. Invalid XML file specified.");
        return 1;
    }
    std::vector<PageRecord>& recs = p.pages;
    int rc = p.pagesStatus;
    std::vector<xmlNode*> compPages = pageElements(p.complete.get());
    if (rc != 0 || recs.size() != compPages.size()) {
        cliError("Xml Parse Error Status=%x", static_cast<unsigned>(rc));
        return 1;
    }
    xmlNode* root = nullptr;
    XmlDocPtr out = newOutputDoc(p, &root);
    if (out == nullptr) {
        cliError("Unable to Create SBR Output XML doc.");
        return 1;
    }
    // The Signature attribute is set only for Orrin2, from the image's first word, e.g.
    // "0x1234ABCD".
    if (g == sbr::Generation::Orrin2) {
        char sig[16];
        std::snprintf(sig, sizeof sig, "0x%08X", sbr::getLe32(bin.data()));
        xmlSetProp(root, reinterpret_cast<const xmlChar*>("Signature"),
                   reinterpret_cast<const xmlChar*>(sig));
    }
    for (size_t i = 0; i < recs.size(); ++i) {
        PageRecord& rec = recs[i];
        uint32_t off;
        uint32_t len;
        // The settings page sits right after the header. Every other page is placed through its
        // index entry.
        if (rec.name == "sbrSettingsSoC") {
            off = sbr::headerSize(g);
            len = sbr::socSize(g);
        } else {
            int entry = sbr::entryForPage(g, rec.name.c_str());
            if (entry < 0) {
                cliWarn("Page %s has no place in this SBR image; skipped.", rec.name.c_str());
                continue;
            }
            sbr::IndexEntry e = sbr::readEntry(bin.data(), static_cast<uint32_t>(entry));
            off = e.offset;
            len = e.size;
            cliDebug("SBR Running Offset for Page = %x, Size= %x, Name=%s\n", off, len, rec.name.c_str());
            cliDebug("Checking if it has empty node for %s (%x)", rec.name.c_str(), len);
            // An entry with offset 0 or size 0 is dropped silently, with only a debug line.
            if (off == 0 || len == 0) {
                cliDebug("Removing the empty node %s", rec.name.c_str());
                continue;
            }
            // Adds in 64 bits so that, for example, offset 0xFFFFFF00 plus size 0x200 cannot wrap
            // round to a small number and pass the check.
            if (static_cast<uint64_t>(off) + len > bin.size()) {
                cliWarn("Page %s lies outside the SBR image (offset 0x%X, size 0x%X); skipped.",
                        rec.name.c_str(), off, len);
                continue;
            }
        }
        // Values are read into the stored record itself, unlike the MFG path, which reads into a
        // copy.
        if (readPageValues(rec.nodes, bin.data() + off, len) != 0) {
            cliWarn("Page %s is shorter than its definition; skipped.", rec.name.c_str());
            continue;
        }
        xmlNode* page = compPages[i]; // used once: moves into the output document
        xmlUnlinkNode(page);
        xmlAddChild(root, page);
        fillValues(page, rec.nodes);
        removeReserved(page);
    }
    // The output is saved even when every page was skipped.
    if (saveDoc(out.get(), outputXml) != 0) {
        cliError("Unable to Save SBR Output XML doc.");
        return 1;
    }
    return 0;
}

int writeImageFile(const char* path, const std::vector<uint8_t>& image) {
    // Whole or not at all (cli/outfile.h): a failure leaves the file as it was.
    CliOutputFile out;
    if (out.open(path) != 0) {
        cliError("Invalid file name (%s) specified.", path);
        return 1;
    }
    if (out.write(image.data(), image.size()) != 0 || out.commit() != 0) {
        // Prints how many bytes had been written before the failure.
        cliError("%d -- failed", static_cast<int>(out.written()));
        return 1;
    }
    return 0;
}

} // namespace
} // namespace xt

using namespace xt;

// Builds the image without writing a file. isSbr is set even on failure; it stays false if
// preparation never set it.
int xmltoolsXmlToImage(const char* inputXml, const char* schema, std::vector<uint8_t>* image, bool* isSbr,
                       const XmlToBinOptions* options) {
    // Null options mean the defaults.
    XmlToBinOptions opt = options != nullptr ? *options : XmlToBinOptions{};
    Prepared p;
    int rc = buildImage(inputXml, schema, opt, image, p);
    if (isSbr != nullptr) {
        *isSbr = p.sbr;
    }
    return rc;
}

int xmltoolsXmlToBin(const char* inputXml, const char* schema, const char* outputBin,
                     const XmlToBinOptions* options) {
    XmlToBinOptions opt = options != nullptr ? *options : XmlToBinOptions{};
    Prepared p;
    std::vector<uint8_t> image;
    if (buildImage(inputXml, schema, opt, &image, p) != 0) {
        return 1;
    }
    if (writeImageFile(outputBin, image) != 0) {
        cliError("Unable to generate a Bin file");
        return 1;
    }
    // The SBR summary always follows. The MFG summary is skipped when the product is "Orrin".
    if (p.sbr) {
        cliPrintLine("SBR Image Details: ");
        imgcheck::report(sbr::sbrSummary(outputBin, image.data(), static_cast<uint32_t>(image.size())),
                         g_out);
        cliPrintLine("SBR Image '%s' has been created successfully.", outputBin);
    } else {
        if (p.info.product != "Orrin") {
            cliPrintLine("MFG Image Details: ");
            printMfgSummary(outputBin, image);
        }
        cliPrintLine("Config Image '%s' has been created successfully.", outputBin);
    }
    return 0;
}

// Parses the template and reads the binary before preparation, so a bad binary fails before any
// schema work. There is no query step here.
int xmltoolsBinToXml(const char* templateXml, const char* schema, const char* inputBin, const char* outputXml,
                     bool internalDebug) {
    xmlToolsInit();
    StageFiles stages(internalDebug);
    Prepared p;
    p.input = parseXmlFile(templateXml);
    if (p.input == nullptr) {
        cliError("Unable to Parse the input Xml file");
        return 1;
    }
    std::vector<uint8_t> bin;
    std::string reason;
    if (!readBinaryFile(inputBin, &bin, &reason)) {
        cliError("Invalid Binary file specified");
        cliError("The file '%s' %s.", inputBin, reason.c_str());
        return 1;
    }
    int rc = prepareDocuments(p, schema, templateXml, stages, false);
    if (rc == 0) {
        // The output is written whole or not at all (saveDoc).
        rc = p.sbr ? createSbrOutput(p, bin, inputBin, outputXml) : createMfgOutput(p, bin, outputXml);
    }
    cliDebug("Cleaning up all XML parser files status %x", static_cast<unsigned>(rc));
    return rc;
}

// Parses, asks for QUERY values and saves; no schema is loaded, and schema only selects the
// message printed.
int xmltoolsXmlToXml(const char* templateXml, const char* schema, const char* outputXml, bool internalDebug) {
    (void)internalDebug;
    xmlToolsInit();
    XmlDocPtr input = parseXmlFile(templateXml);
    if (input == nullptr) {
        cliError("Unable to Parse the input Xml file");
        return 1;
    }
    cliPrintLine(schema != nullptr ? "XSD is picked up from user location"
                                   : "XSD is picked up from the XML reference");
    int q = queryStep(input.get());
    if (q == kXmlQueryAbandoned) {
        cliError("Invalid user input (Length/Type) specified.");
        // Returns the abandon code itself, while xmltoolsXmlToBin returns 1 for the same case.
        return q;
    }
    if (q != 0) {
        cliError("Unable to parse the input XML file for input check.");
        return 1;
    }
    if (saveDoc(input.get(), outputXml) != 0) {
        cliError("Unable to save the output XML file '%s'.", outputXml);
        return 1;
    }
    return 0;
}
