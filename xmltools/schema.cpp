/*
 * Reads an XSD schema into a SchemaModel of pages and nested fields, and carries documents through
 * the steps that lead to page records. loadSchema walks the schema with XsdWalker.
 * createDefaultDoc turns the model into a document of default values, readRootInfo checks the
 * input's root attributes, and comCreateCompleteXml or comCompleteInPlace merge the input's values
 * into those defaults. createPepperedDoc rewrites a complete document into typed elements, which
 * cxbiParseXmlFile turns into PageRecords. pagesFromComplete reaches the same records straight
 * from the complete document. SchemaModel lookups go through a name index that indexPages must
 * rebuild after the page list changes.
 */
#include "xmltools/schema.h"

#include <libxml/xmlschemas.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>

#include "cli/output.h"

namespace xt {

namespace {

// True only for an element node whose namespace is the XSD namespace and whose local name matches,
// so same-named elements in other namespaces are ignored.
bool isXsd(const xmlNode* n, const char* local) {
    return n != nullptr && n->type == XML_ELEMENT_NODE && n->ns != nullptr && n->ns->href != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(n->ns->href), kXsdNs) == 0 && isNamed(n, local);
}

// Drops everything up to the first colon, so "xs:U8" gives "U8"; a name without a prefix comes
// back unchanged.
std::string localName(const std::string& qname) {
    size_t c = qname.find(':');
    return c == std::string::npos ? qname : qname.substr(c + 1);
}

// Only a regular file counts, so a directory of the same name is not taken as a schema; an empty
// path is refused without calling stat.
bool fileExists(const std::string& p) {
    struct stat st {};
    return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The schema is outside input (the document names it): named types used
// inside one another multiply, so the number of fields a schema may expand to
// is bounded, as is the nesting of sequence/choice/all groups.
constexpr size_t kMaxSchemaFields = 50000;
constexpr int kMaxGroupNesting = 32;

// One walker serves a whole schema: loadSchema fills types before any walk, error keeps the
// message of the failure that stopped the walk, and fields keeps counting across all pages, so the
// kMaxSchemaFields bound holds for the schema as a whole rather than per page.
struct XsdWalker {
    std::unordered_map<std::string, xmlNode*> types; // top-level complexType by name
    std::string error;
    size_t fields = 0; // fields expanded so far, over the whole schema

    // Element declarations inside a complexType (through sequence/choice/all).
    void collect(const xmlNode* container, std::vector<xmlNode*>* out, int nesting = 0) {
        // Only element declarations and sequence, choice and all groups are looked at. Groups
        // nested deeper than kMaxGroupNesting are skipped silently rather than reported, so their
        // elements simply do not appear as fields.
        for (xmlNode* c = container->children; c != nullptr; c = c->next) {
            if (isXsd(c, "element")) {
                out->push_back(c);
            } else if ((isXsd(c, "sequence") || isXsd(c, "choice") || isXsd(c, "all")) &&
                       nesting < kMaxGroupNesting) {
                collect(c, out, nesting + 1);
            }
        }
    }

    // The complexType that holds an element's content: inline, or named by its type.
    xmlNode* contentType(const xmlNode* decl, const std::string& typeName) {
        // An inline complexType wins over the type attribute. A name that is not a top-level
        // complexType (a simple type, or one unknown to the table) gives null, which makes the
        // element a leaf field.
        for (xmlNode* c = decl->children; c != nullptr; c = c->next) {
            if (isXsd(c, "complexType")) {
                return c;
            }
        }
        auto it = types.find(typeName);
        return it == types.end() ? nullptr : it->second;
    }
    // Convenience form that takes the type name from the declaration's own type attribute.
    xmlNode* contentType(const xmlNode* decl) { return contentType(decl, localName(attr(decl, "type"))); }

    // Fills f from one declaration and recurses into its children with depth + 1. It returns false
    // with error set, and f is then left partly filled.
    bool field(const xmlNode* decl, int depth, SchemaField* f) {
        // One pass over the declaration's attributes (a schema has one per element).
        std::string type;
        std::string vxType;
        std::string fixed;
        std::string deflt;
        bool hasFixed = false;
        // Attributes without a namespace are the XSD's own; those in kPropertyNs carry the tool's
        // properties; attributes in any other namespace are ignored.
        for (const xmlAttr* a = decl->properties; a != nullptr; a = a->next) {
            const char* an = reinterpret_cast<const char*>(a->name);
            if (a->ns == nullptr) {
                if (std::strcmp(an, "name") == 0) {
                    f->name = attrText(a);
                } else if (std::strcmp(an, "type") == 0) {
                    type = attrText(a);
                } else if (std::strcmp(an, "fixed") == 0) {
                    fixed = attrText(a);
                    hasFixed = true;
                } else if (std::strcmp(an, "default") == 0) {
                    deflt = attrText(a);
                }
            } else if (a->ns->href != nullptr &&
                       std::strcmp(reinterpret_cast<const char*>(a->ns->href), kPropertyNs) == 0) {
                // An unknown property name maps to null and is dropped without a message.
                std::string* to = std::strcmp(an, "TYPE") == 0     ? &vxType
                                  : std::strcmp(an, "LENGTH") == 0 ? &f->length
                                  : std::strcmp(an, "OFFSET") == 0 ? &f->offset
                                  : std::strcmp(an, "FORMAT") == 0 ? &f->format
                                  : std::strcmp(an, "QUERY") == 0  ? &f->query
                                                                   : nullptr;
                if (to != nullptr) {
                    *to = attrText(a);
                }
            }
        }
        // Top-level fields have depth 0, so at most nine levels (0 through 8) are accepted; a
        // tenth level fails here.
        if (f->name.empty() || depth > 8) {
            error = f->name.empty() ? "an element declaration without a name" : "elements nested too deeply";
            return false;
        }
        // The count rises once per field before its children are walked, so a named type holding
        // 10 fields that is used by 10 elements adds 110 to the count (10 parents plus 100
        // children).
        if (++fields > kMaxSchemaFields) {
            error = "the schema expands to more than " + std::to_string(kMaxSchemaFields) + " elements";
            return false;
        }
        const std::string typeName = localName(type);
        // The TYPE property overrides the XSD type, so a declaration with type="xs:U8" and
        // TYPE="U16" is treated as U16.
        f->type = vxType.empty() ? typeName : vxType;
        // An absent or empty LENGTH becomes the type's default, written as decimal text, so later
        // steps always find a LENGTH string.
        if (f->length.empty()) {
            f->length = std::to_string(defaultLengthForType(f->type));
        }
        // A fixed attribute wins over default even when its value is empty; hasFixed is needed
        // because an empty fixed cannot be told apart from a missing one by its text.
        f->value = hasFixed ? fixed : deflt;
        std::vector<xmlNode*> kids;
        if (xmlNode* ct = contentType(decl, typeName)) {
            collect(ct, &kids);
        }
        // The first child that fails ends the walk, and error keeps the message from the deepest
        // failing declaration.
        f->children.reserve(kids.size());
        for (xmlNode* k : kids) {
            SchemaField child;
            if (!field(k, depth + 1, &child)) {
                return false;
            }
            f->children.push_back(std::move(child));
        }
        return true;
    }
};

// Prints every structured error libxml2 reports while parsing the schema, whatever its level, with
// trailing newlines stripped so the message fits on one line.
void schemaErrorHandler(void*, xmlErrorPtr e) {
    if (e != nullptr && e->message != nullptr) {
        std::string msg = e->message;
        while (!msg.empty() && msg.back() == '\n') {
            msg.pop_back();
        }
        cliError("XmlError: %s", msg.c_str());
    }
}

// A leaf gets its fixed or default value as text. A field with children gets only child elements,
// so any value it declares is not written.
void addFieldElement(xmlNode* parent, const SchemaField& f) {
    xmlNode* e = xmlNewChild(parent, nullptr, reinterpret_cast<const xmlChar*>(f.name.c_str()), nullptr);
    if (f.children.empty()) {
        setText(e, f.value);
    }
    for (const SchemaField& c : f.children) {
        addFieldElement(e, c);
    }
}

void setProp(xmlNode* n, const char* name, const std::string& value) {
    xmlSetProp(n, reinterpret_cast<const xmlChar*>(name), reinterpret_cast<const xmlChar*>(value.c_str()));
}

// Takes PAGE elements that are direct children of n, or that sit inside CONFIGSET elements at any
// depth, in document order. Other elements are neither taken nor searched.
void collectPages(xmlNode* n, std::vector<xmlNode*>* out) {
    for (xmlNode* c = n->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) {
            continue;
        }
        if (isNamed(c, "PAGE")) {
            out->push_back(c);
        } else if (isNamed(c, "CONFIGSET")) {
            collectPages(c, out);
        }
    }
}

// Element children of a parent, with "the k-th child of a name" answered by
// counting for short child lists and through a name index for long ones (so
// that a long page stays linear).
class NamedChildren {
  public:
    // The name index is built only for lists longer than kLinearLimit. Its string_view keys point
    // into the libxml2 node names, so the object must not outlive the document it was built from.
    explicit NamedChildren(const xmlNode* parent) {
        for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
            if (c->type == XML_ELEMENT_NODE) {
                kids_.push_back(c);
            }
        }
        if (kids_.size() > kLinearLimit) {
            for (xmlNode* c : kids_) {
                index_[reinterpret_cast<const char*>(c->name)].push_back(c);
            }
        }
    }
    const std::vector<xmlNode*>& all() const { return kids_; }
    // The k-th (from 0) child named name, or null.
    xmlNode* nth(const char* name, size_t k) const {
        // Indexed lookups return the k-th element of the per-name list, which keeps document order
        // because the index was filled in that order.
        if (kids_.size() > kLinearLimit) {
            auto it = index_.find(name);
            return it != index_.end() && k < it->second.size() ? it->second[k] : nullptr;
        }
        for (xmlNode* c : kids_) {
            if (isNamed(c, name) && k-- == 0) {
                return c;
            }
        }
        return nullptr;
    }
    // How many children before position i share its name.
    size_t rank(size_t i) {
        // In indexed mode seen_ counts calls per name, so the answer is right only when rank is
        // called once for each position in increasing order, as mergeElements does. The linear
        // path counts again on every call; for children A, B, A, rank(2) is 1.
        const char* name = reinterpret_cast<const char*>(kids_[i]->name);
        if (kids_.size() > kLinearLimit) {
            return seen_[name]++;
        }
        size_t k = 0;
        for (size_t j = 0; j < i; ++j) {
            k += isNamed(kids_[j], name) ? 1 : 0;
        }
        return k;
    }

  private:
    static constexpr size_t kLinearLimit = 16;
    std::vector<xmlNode*> kids_;
    std::unordered_map<std::string_view, std::vector<xmlNode*>> index_;
    std::unordered_map<std::string_view, size_t> seen_;
};

// Merges the input's values into the default element, element by element: the
// k-th input element of a name replaces the k-th default element of that name.
bool mergeElements(xmlNode* dst, const xmlNode* src, const std::string& page) {
    // Matching is by name and occurrence, not by position. With two FOO elements in the input and
    // three in the defaults, the first two are replaced and the third keeps its default value.
    NamedChildren defaults(dst);
    NamedChildren inputs(src);
    for (size_t i = 0; i < inputs.all().size(); ++i) {
        xmlNode* c = inputs.all()[i];
        const char* name = reinterpret_cast<const char*>(c->name);
        xmlNode* match = defaults.nth(name, inputs.rank(i));
        if (match == nullptr) {
            cliError("Invalid Xml File.\nElement %s not found in XSD for page %s.\n", name, page.c_str());
            return false;
        }
        // Only attributes without a namespace are copied, and they overwrite the default's
        // attributes of the same name.
        for (xmlAttr* a = c->properties; a != nullptr; a = a->next) {
            if (a->ns == nullptr) {
                setProp(match, reinterpret_cast<const char*>(a->name), attrText(a));
            }
        }
        // An input element with children is merged one level down. If its default counterpart is a
        // leaf, that default has no children to match, and the first of them is reported as not
        // found.
        if (hasElementChildren(c)) {
            if (!mergeElements(match, c, page)) {
                return false;
            }
        } else if (!hasElementChildren(match)) {
            setText(match, text(c));
        }
    }
    return true;
}

// Rewrites each element of a complete page as a typed element such as BYTE, carrying NAME, LENGTH,
// OFFSET, FORMAT and QUERY. Elements keep the input's order rather than the schema's.
bool pepperElements(xmlNode* dstParent, const xmlNode* srcParent, const std::vector<SchemaField>& fields,
                    const std::string& page) {
    std::set<std::string> seen;
    for (xmlNode* c : elementChildren(srcParent)) {
        std::string name = nodeName(c);
        const SchemaField* f = nullptr;
        for (const SchemaField& cand : fields) {
            if (cand.name == name) {
                f = &cand;
                break;
            }
        }
        // The first field of the name is taken. A second element with the same name is refused, so
        // each field appears at most once under a parent.
        if (f == nullptr || !seen.insert(name).second) {
            cliError("Invalid Xml File.\nElement %s not found in XSD for page %s.\n", name.c_str(),
                     page.c_str());
            return false;
        }
        std::string tag = tagForSchemaType(f->type);
        if (tag.empty()) {
            cliError("Unknown type '%s' of element '%s' in page '%s'.", f->type.c_str(), name.c_str(),
                     page.c_str());
            return false;
        }
        xmlNode* e = xmlNewChild(dstParent, nullptr, reinterpret_cast<const xmlChar*>(tag.c_str()), nullptr);
        setProp(e, "NAME", name);
        setProp(e, "LENGTH", f->length);
        if (!f->offset.empty()) {
            setProp(e, "OFFSET", f->offset);
        }
        // FORMAT and QUERY in the document win over the schema's values. An empty attribute in the
        // document also wins, and then no property is written.
        std::string format = hasAttr(c, "FORMAT") ? attr(c, "FORMAT") : f->format;
        std::string query = hasAttr(c, "QUERY") ? attr(c, "QUERY") : f->query;
        if (!format.empty()) {
            setProp(e, "FORMAT", format);
        }
        if (!query.empty()) {
            setProp(e, "QUERY", query);
        }
        if (!f->children.empty()) {
            if (!pepperElements(e, c, f->children, page)) {
                return false;
            }
        } else {
            setText(e, text(c));
        }
    }
    return true;
}

// Builds DataNodes from a peppered page. The element name is the kind tag and the attributes are
// the properties. A leaf keeps its text for cxbProcessPageData to convert later.
int buildNodes(const xmlNode* parent, int depth, const std::string& page, std::vector<DataNode>* out) {
    for (xmlNode* c : elementChildren(parent)) {
        DataNode n;
        if (makeNode(nodeName(c), attr(c, "NAME"), attr(c, "LENGTH"), attr(c, "OFFSET"), attr(c, "FORMAT"),
                     attr(c, "QUERY"), page, &n) != 0) {
            return 1;
        }
        if (hasElementChildren(c)) {
            // An element with children at depth 8 fails without a message of its own, which caps
            // nesting at nine levels, as XsdWalker::field does.
            if (depth >= 8 || buildNodes(c, depth + 1, page, &n.children) != 0) {
                return 1;
            }
        } else {
            n.text = text(c);
        }
        out->push_back(std::move(n));
    }
    return 0;
}

} // namespace

// Accepts an optional 0x or 0X prefix followed by 1 to maxDigits hex digits, with no sign or
// spaces. maxDigits above 8 is refused, so the shifts cannot overflow 32 bits. "0x1F" with
// maxDigits 4 gives 0x1F, while "0x" gives false. On failure *value is left unchanged.
bool parseHexText(const std::string& text, size_t maxDigits, uint32_t* value) {
    size_t b = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
    const size_t digits = text.size() - b;
    if (digits == 0 || digits > maxDigits || maxDigits > 8) {
        return false;
    }
    uint32_t v = 0;
    for (size_t i = b; i < text.size(); ++i) {
        const char c = text[i];
        const uint32_t d = c >= '0' && c <= '9'   ? static_cast<uint32_t>(c - '0')
                           : c >= 'a' && c <= 'f' ? static_cast<uint32_t>(c - 'a' + 10)
                           : c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                                                  : 16u;
        if (d == 16u) {
            return false;
        }
        v = v << 4 | d;
    }
    *value = v;
    return true;
}

// At most four digits, so the value fits 16 bits and the narrowing cast loses nothing.
bool parseHex16(const std::string& text, uint16_t* value) {
    uint32_t v = 0;
    if (!parseHexText(text, 4, &v)) {
        return false;
    }
    *value = static_cast<uint16_t>(v);
    return true;
}

// emplace keeps the first position for a repeated name, so indexed lookups return the same page as
// the linear scan in findPage.
void SchemaModel::indexPages() {
    pageIndex_.clear();
    for (size_t i = 0; i < pages.size(); ++i) {
        pageIndex_.emplace(pages[i].name, i);
    }
    indexedPages_ = pages.size();
}

const SchemaPage* SchemaModel::findPage(const std::string& name) const {
    // The index is used only when it was built for the current page count. A name missing from the
    // index then gives null without a scan.
    if (indexedPages_ == pages.size() && indexedPages_ != 0) {
        auto it = pageIndex_.find(name);
        if (it == pageIndex_.end()) {
            return nullptr;
        }
        // The stored position is checked against the page's name before use; a mismatch falls back
        // to the linear scan below.
        if (it->second < pages.size() && pages[it->second].name == name) {
            return &pages[it->second];
        }
    }
    // No index (or a stale one): look through the pages.
    for (const SchemaPage& p : pages) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

// The name is tried as given, which means relative to the current directory, and then under the
// directory in XTOOLS_SUPPORT_FILES. "" means not found.
std::string findSchemaFile(const std::string& name) {
    if (name.empty()) {
        return "";
    }
    if (fileExists(name)) {
        return name;
    }
    const char* dir = std::getenv("XTOOLS_SUPPORT_FILES");
    if (dir != nullptr && *dir != 0) {
        std::string p = std::string(dir) + "/" + name;
        if (fileExists(p)) {
            return p;
        }
    }
    return "";
}

int loadSchema(const std::string& path, SchemaModel* model) {
    // A file that does not parse and a root that is not xs:schema both give the same message,
    // which is also used for the schema-parser failures below.
    XmlDocPtr xsd = parseXmlFile(path);
    if (xsd == nullptr) {
        cliError("Unable to create the schema parser context.");
        return 1;
    }
    xmlNode* root = xmlDocGetRootElement(xsd.get());
    if (!isXsd(root, "schema")) {
        cliError("Unable to create the schema parser context.");
        return 1;
    }
    XsdWalker w;
    xmlNode* rootDecl = nullptr;
    std::vector<xmlNode*> pageTypes;
    // Every named top-level complexType goes into the type table. Those that also carry the ID
    // property become MANUFACTURING pages, in schema order. If both root declarations exist, the
    // later one is used.
    for (xmlNode* c : elementChildren(root)) {
        if (isXsd(c, "complexType") && hasAttr(c, "name")) {
            w.types[attr(c, "name")] = c;
            if (hasNsAttr(c, "ID", kPropertyNs)) {
                pageTypes.push_back(c);
            }
        } else if (isXsd(c, "element") && (attr(c, "name") == "MANUFACTURING" || attr(c, "name") == "SBR")) {
            rootDecl = c;
        }
    }
    if (rootDecl == nullptr) {
        cliError("XmlError: The schema '%s' declares no MANUFACTURING or SBR root element.", path.c_str());
        return 1;
    }
    model->root = attr(rootDecl, "name");
    // On a failure below, pages stays partly filled and its index is not rebuilt, so findPage
    // falls back to scanning.
    model->pages.clear();
    // Builds one page. content is the complexType whose elements become fields, and props is the
    // node that carries ID and UNIT. For MANUFACTURING pages both are the page type; for SBR pages
    // they are the page's content type and its declaration.
    auto addPage = [&](const std::string& name, const xmlNode* content, const xmlNode* props) {
        SchemaPage p;
        p.name = name;
        p.id = nsAttr(props, "ID", kPropertyNs);
        std::string unit = nsAttr(props, "UNIT", kPropertyNs);
        // Only the three listed spellings of TRUE set the flag; any other text, including TRUE
        // with spaces around it, means false.
        p.unit = unit == "TRUE" || unit == "true" || unit == "True";
        std::vector<xmlNode*> decls;
        if (content != nullptr) {
            w.collect(content, &decls);
        }
        p.fields.reserve(decls.size());
        for (xmlNode* d : decls) {
            SchemaField f;
            if (!w.field(d, 0, &f)) {
                cliError("XmlError: Invalid schema '%s': %s in page %s.", path.c_str(), w.error.c_str(),
                         name.c_str());
                return false;
            }
            p.fields.push_back(std::move(f));
        }
        model->pages.push_back(std::move(p));
        return true;
    };
    if (model->root == "MANUFACTURING") {
        model->pages.reserve(pageTypes.size());
        for (xmlNode* t : pageTypes) {
            if (!addPage(attr(t, "name"), t, t)) {
                return 1;
            }
        }
    } else {
        // For SBR the pages are the element declarations in the root element's content, and each
        // page's fields come from that page element's own content type.
        std::vector<xmlNode*> decls;
        if (xmlNode* ct = w.contentType(rootDecl)) {
            w.collect(ct, &decls);
        }
        for (xmlNode* d : decls) {
            if (!addPage(attr(d, "name"), w.contentType(d), d)) {
                return 1;
            }
        }
    }
    // The index must be rebuilt after pages is refilled; without it findPage scans every page on
    // each lookup.
    model->indexPages();
    // Check that it is a schema libxml2 accepts (includes and imports are refused
    // by the entity loader: our schemas are single files). The schema parser may
    // change the document, so this runs after the walk above.
    xmlSchemaParserCtxtPtr pctxt = xmlSchemaNewDocParserCtxt(xsd.get());
    if (pctxt == nullptr) {
        cliError("Unable to create the schema parser context.");
        return 1;
    }
    xmlSchemaSetParserStructuredErrors(pctxt, schemaErrorHandler, nullptr);
    xmlSchemaPtr schema = xmlSchemaParse(pctxt);
    xmlSchemaFreeParserCtxt(pctxt);
    if (schema == nullptr) {
        cliError("Unable to create the schema parser context.");
        return 1;
    }
    xmlSchemaFree(schema);
    return 0;
}

XmlDocPtr createDefaultDoc(const SchemaModel& model) {
    // Gives the default document for the model. For SBR each page is an element named after the
    // page; for MANUFACTURING each page is a PAGE element with NAME, the schema's ID text as
    // given, and UNIT="TRUE" only when the schema sets the flag.
    XmlDocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    xmlNode* root =
        xmlNewDocNode(doc.get(), nullptr, reinterpret_cast<const xmlChar*>(model.root.c_str()), nullptr);
    xmlDocSetRootElement(doc.get(), root);
    const bool sbr = model.root == "SBR";
    for (const SchemaPage& p : model.pages) {
        xmlNode* page = xmlNewChild(root, nullptr,
                                    reinterpret_cast<const xmlChar*>(sbr ? p.name.c_str() : "PAGE"), nullptr);
        if (!sbr) {
            setProp(page, "NAME", p.name);
            setProp(page, "ID", p.id);
            if (p.unit) {
                setProp(page, "UNIT", "TRUE");
            }
        }
        for (const SchemaField& f : p.fields) {
            addFieldElement(page, f);
        }
    }
    return doc;
}

int readRootInfo(xmlDoc* input, RootInfo* info) {
    // Checks the input's root and fills info. The checks run in a fixed order (root name, schema
    // location, Product, SchemaVersion, then RegionType or Signature) and stop at the first
    // failure with return 1.
    xmlNode* root = xmlDocGetRootElement(input);
    std::string name = nodeName(root);
    if (name != "MANUFACTURING" && name != "SBR") {
        if (name != "SBR") {
            cliDebug("MFG Node not found for the Region Type ");
        }
        cliError("Invalid XML file specified.");
        return 1;
    }
    info->kind = name;
    if (!hasNsAttr(root, "noNamespaceSchemaLocation", kXsiNs)) {
        cliPrint("\n%d: element %s: Schemas validity error : element %s: 'xsi:noNamespaceSchemaLocation' is "
                 "required but missing\n",
                 lineOf(root), name.c_str(), name.c_str());
        return 1;
    }
    info->schemaLocation = nsAttr(root, "noNamespaceSchemaLocation", kXsiNs);
    info->product = attr(root, "Product");
    static const char* const kProducts[] = {"Dunmar", "Vesko", "Orrin", "Orrin2", "Tolvan"};
    bool known = false;
    // Product must equal one of the listed names exactly, case included; a missing attribute reads
    // as empty and is refused.
    for (const char* p : kProducts) {
        known = known || info->product == p;
    }
    if (!known) {
        cliError("XmlError: Element %s, Line %d, Schema validation error. Product attribute is missing.",
                 name.c_str(), lineOf(root));
        return 1;
    }
    if (!hasAttr(root, "SchemaVersion")) {
        cliError(
            "XmlError: Element %s, Line %d, Schema validation error. SchemaVersion attribute is missing.",
            name.c_str(), lineOf(root));
        return 1;
    }
    // SchemaVersion must be present, but its value is not checked.
    info->schemaVersion = attr(root, "SchemaVersion");
    if (name == "MANUFACTURING") {
        info->regionType = attr(root, "RegionType");
        info->regionTypeValue = 0;
        // RegionType is optional and gives 0 when absent. When present it must be hex that parses
        // and fits a byte: "0x1FF" parses to 511 and is refused.
        if (!info->regionType.empty() &&
            (!parseHexText(info->regionType, 8, &info->regionTypeValue) || info->regionTypeValue > 0xFF)) {
            cliError("XmlError: Element %s, Line %d, Invalid RegionType '%s'.", name.c_str(), lineOf(root),
                     info->regionType.c_str());
            return 1;
        }
        cliDebug("Region Type in Input XML is '%x'", info->regionTypeValue);
    } else {
        info->signature = attr(root, "Signature");
        // The comparison is case-sensitive, so "0xc030a23b" falls to the default branch. Any other
        // value, or no Signature at all, gives 0xC030A23B and only a debug message.
        if (info->signature == "0xC030A23B" || info->signature == "C030A23B") {
            info->signatureValue = 0xC030A23Bu;
        } else if (info->signature == "0xC034A23B" || info->signature == "C034A23B") {
            info->signatureValue = 0xC034A23Bu;
        } else {
            cliDebug("XmlError: Element %s, Line %d, Schema validation error. SBR Signature is missing. "
                     "Defaulting "
                     "to HLC Signature.",
                     name.c_str(), lineOf(root));
            info->signatureValue = 0xC030A23Bu;
        }
    }
    return 0;
}

// Declares the xsi namespace on root and writes the schema location, Product and SchemaVersion.
// RegionType and Signature are added by setCompleteRootExtras.
void setRootAttributes(xmlNode* root, const RootInfo& info) {
    xmlNsPtr xsi =
        xmlNewNs(root, reinterpret_cast<const xmlChar*>(kXsiNs), reinterpret_cast<const xmlChar*>("xsi"));
    xmlSetNsProp(root, xsi, reinterpret_cast<const xmlChar*>("noNamespaceSchemaLocation"),
                 reinterpret_cast<const xmlChar*>(info.schemaLocation.c_str()));
    setProp(root, "Product", info.product);
    setProp(root, "SchemaVersion", info.schemaVersion);
}

// Under an SBR root every element child is a page; under any other root only PAGE elements count,
// including those inside CONFIGSET groups.
std::vector<xmlNode*> pageElements(xmlDoc* doc) {
    std::vector<xmlNode*> pages;
    xmlNode* root = xmlDocGetRootElement(doc);
    if (nodeName(root) == "SBR") {
        pages = elementChildren(root);
    } else if (root != nullptr) {
        collectPages(root, &pages);
    }
    return pages;
}

// An SBR page is named by its element name, and a MANUFACTURING page by its NAME attribute, which
// reads as empty when absent.
std::string pageNameOf(const xmlNode* page, bool sbr) {
    return sbr ? nodeName(page) : attr(page, "NAME");
}

namespace {

// The input's pages by name, checked against the schema (comCreateCompleteXml's
// messages). false on failure.
bool inputPagesByName(xmlDoc* input, const SchemaModel& model,
                      std::unordered_map<std::string, xmlNode*>* pages) {
    // The map holds nodes of the input document, so it is valid only while that document lives.
    xmlNode* inRoot = xmlDocGetRootElement(input);
    const bool sbr = model.root == "SBR";
    if (nodeName(inRoot) != model.root) {
        cliError(sbr ? "SBR node not found in the XML."
                     : "MANUFACTURING node not found in Input.xml...  :(\n");
        return false;
    }
    for (xmlNode* p : pageElements(input)) {
        std::string name = pageNameOf(p, sbr);
        const SchemaPage* sp = model.findPage(name);
        if (sp == nullptr) {
            cliError("Invalid Xml File.\nPage %s not found in XSD file.\n", name.c_str());
            return false;
        }
        if (!sbr) {
            std::string unit = attr(p, "UNIT");
            // UNIT in the input may only repeat what the schema sets. A page whose schema has UNIT
            // may still omit it in the input.
            if ((unit == "TRUE" || unit == "true" || unit == "True") && !sp->unit) {
                cliError("Invalid Xml File.\nUnit flag present in xml but not in xsd for page %s.\n",
                         name.c_str());
                return false;
            }
            uint16_t inId = 0;
            uint16_t schemaId = 0;
            const std::string id = attr(p, "ID");
            // An ID that does not parse on either side is skipped without a message, and a
            // mismatch only warns, because later steps take the ID from the schema.
            if (hasAttr(p, "ID") && parseHex16(id, &inId) && parseHex16(sp->id, &schemaId) &&
                inId != schemaId) {
                cliWarn("Page %s: ID %s in the XML differs from the schema's %s; the schema's ID is used.",
                        name.c_str(), id.c_str(), sp->id.c_str());
            }
        }
        if (!pages->emplace(name, p).second) {
            cliError("Invalid Xml File.\nPage %s is specified more than once.\n", name.c_str());
            return false;
        }
    }
    return true;
}

// Root attributes of the complete document beyond those of setRootAttributes.
void setCompleteRootExtras(xmlNode* root, xmlDoc* input, const RootInfo& info, bool sbr) {
    // The values are copied from info, but only when the input carried the attribute, so a
    // defaulted Signature is not written into the complete document.
    xmlNode* inRoot = xmlDocGetRootElement(input);
    if (!sbr && hasAttr(inRoot, "RegionType")) {
        setProp(root, "RegionType", info.regionType);
    }
    if (sbr && hasAttr(inRoot, "Signature")) {
        setProp(root, "Signature", info.signature);
    }
}

// Merges each input page into the default page of the same name under root.
bool mergePages(xmlNode* root, const std::unordered_map<std::string, xmlNode*>& inputPages, bool sbr) {
    // Default pages without an input page of the same name keep their defaults.
    std::vector<xmlNode*> pages;
    if (sbr) {
        pages = elementChildren(root);
    } else {
        collectPages(root, &pages);
    }
    for (xmlNode* dp : pages) {
        std::string name = pageNameOf(dp, sbr);
        auto it = inputPages.find(name);
        if (it != inputPages.end() && !mergeElements(dp, it->second, name)) {
            return false;
        }
    }
    return true;
}

} // namespace

XmlDocPtr comCreateCompleteXml(xmlDoc* input, xmlDoc* defaults, const SchemaModel& model,
                               const RootInfo& info) {
    // The input's pages are checked before anything is built. On any failure the result is null
    // and a message has already been printed.
    const bool sbr = model.root == "SBR";
    std::unordered_map<std::string, xmlNode*> inputPages;
    if (!inputPagesByName(input, model, &inputPages)) {
        return nullptr;
    }
    XmlDocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    xmlNode* root =
        xmlNewDocNode(doc.get(), nullptr, reinterpret_cast<const xmlChar*>(model.root.c_str()), nullptr);
    xmlDocSetRootElement(doc.get(), root);
    setRootAttributes(root, info);
    setCompleteRootExtras(root, input, info, sbr);
    // Each default page is copied with its whole subtree, so the page order follows the defaults
    // (schema order) and not the input, and merging cannot change the defaults document.
    for (xmlNode* dp : pageElements(defaults)) {
        xmlAddChild(root, xmlDocCopyNode(dp, doc.get(), 1));
    }
    if (!mergePages(root, inputPages, sbr)) {
        return nullptr;
    }
    return doc;
}

// Unlike comCreateCompleteXml, this merges into the defaults document itself. After a failed merge
// that document may be partly changed.
int comCompleteInPlace(xmlDoc* input, xmlDoc* defaults, const SchemaModel& model, const RootInfo& info) {
    const bool sbr = model.root == "SBR";
    std::unordered_map<std::string, xmlNode*> inputPages;
    if (!inputPagesByName(input, model, &inputPages)) {
        return 1;
    }
    xmlNode* root = xmlDocGetRootElement(defaults);
    // Root attributes are written only when the defaults lack a schema location, as a document
    // from createDefaultDoc does.
    if (!hasNsAttr(root, "noNamespaceSchemaLocation", kXsiNs)) {
        setRootAttributes(root, info);
    }
    setCompleteRootExtras(root, input, info, sbr);
    return mergePages(root, inputPages, sbr) ? 0 : 1;
}

XmlDocPtr createPepperedDoc(xmlDoc* complete, const SchemaModel& model) {
    XmlDocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    // Option 2 copies the root element with its attributes and namespaces but without its
    // children, which are rebuilt page by page below.
    xmlNode* root = xmlDocCopyNode(xmlDocGetRootElement(complete), doc.get(), 2);
    xmlDocSetRootElement(doc.get(), root);
    const bool sbr = model.root == "SBR";
    for (xmlNode* p : pageElements(complete)) {
        std::string name = pageNameOf(p, sbr);
        const SchemaPage* sp = model.findPage(name);
        if (sp == nullptr) {
            cliError("Invalid Xml File.\nPage %s not found in XSD file.\n", name.c_str());
            return nullptr;
        }
        xmlNode* page = xmlNewChild(root, nullptr,
                                    reinterpret_cast<const xmlChar*>(sbr ? name.c_str() : "PAGE"), nullptr);
        if (!sbr) {
            setProp(page, "NAME", name);
            // The ID comes from the schema rather than the complete document, which matches the
            // warning in inputPagesByName.
            if (!sp->id.empty()) {
                setProp(page, "ID", sp->id);
            }
            if (sp->unit) {
                setProp(page, "UNIT", "TRUE");
            }
        }
        if (!pepperElements(page, p, sp->fields, name)) {
            return nullptr;
        }
    }
    return doc;
}

namespace {

// The field an element of the complete document stands for: the first field of
// that name. Long field lists are looked up through an index.
class FieldLookup {
  public:
    // The index is built only for lists longer than kLinearLimit, and emplace keeps the first
    // field of a repeated name, so both paths find the same field. fields_ is a reference, so the
    // vector must outlive the lookup.
    explicit FieldLookup(const std::vector<SchemaField>& fields) : fields_(fields) {
        if (fields.size() > kLinearLimit) {
            for (size_t i = 0; i < fields.size(); ++i) {
                index_.emplace(fields[i].name, i);
            }
        }
    }
    // Position of the field, or -1.
    long find(const char* name) const {
        if (fields_.size() > kLinearLimit) {
            auto it = index_.find(name);
            return it == index_.end() ? -1 : static_cast<long>(it->second);
        }
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].name == name) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

  private:
    static constexpr size_t kLinearLimit = 16;
    const std::vector<SchemaField>& fields_;
    std::unordered_map<std::string, size_t> index_;
};

// The data nodes of the elements under a complete-document parent, exactly as
// pepperElements followed by buildNodes makes them: kind and properties from
// the schema field, FORMAT and QUERY as given in the document or by the schema,
// the text from the document. 0, kPepperFailed, or 5 (an element the page model refuses).
int nodesFromComplete(const xmlNode* srcParent, const std::vector<SchemaField>& fields, int depth,
                      const std::string& page, std::vector<DataNode>* out) {
    // seen is kept by field position rather than by name, and because find returns the first field
    // of a name this refuses repeated elements just as pepperElements does.
    FieldLookup lookup(fields);
    std::vector<bool> seen(fields.size(), false);
    for (xmlNode* c = srcParent->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) {
            continue;
        }
        const char* name = reinterpret_cast<const char*>(c->name);
        long k = lookup.find(name);
        if (k < 0 || seen[static_cast<size_t>(k)]) {
            cliError("Invalid Xml File.\nElement %s not found in XSD for page %s.\n", name, page.c_str());
            return kPepperFailed;
        }
        seen[static_cast<size_t>(k)] = true;
        const SchemaField& f = fields[static_cast<size_t>(k)];
        std::string tag = tagForSchemaType(f.type);
        if (tag.empty()) {
            cliError("Unknown type '%s' of element '%s' in page '%s'.", f.type.c_str(), name, page.c_str());
            return kPepperFailed;
        }
        std::string format = hasAttr(c, "FORMAT") ? attr(c, "FORMAT") : f.format;
        std::string query = hasAttr(c, "QUERY") ? attr(c, "QUERY") : f.query;
        DataNode n;
        // The field's schema name and properties are used, so the node is the one buildNodes would
        // make from the peppered element.
        if (makeNode(tag, f.name, f.length, f.offset, format, query, page, &n) != 0) {
            return 5;
        }
        if (!f.children.empty()) {
            int rc = nodesFromComplete(c, f.children, depth + 1, page, &n.children);
            if (rc != 0) {
                return rc;
            }
            // The recursion runs first, so a page nested too deeply still reports a schema
            // mismatch in its children before the depth check returns 5.
            if (!n.children.empty() && depth >= 8) {
                return 5;
            }
        } else {
            n.text = text(c);
        }
        out->push_back(std::move(n));
    }
    return 0;
}

} // namespace

// Returns 0, kPepperFailed for a page or element missing from the schema, 2, 3 or 4 for a missing,
// unparsable or repeated page ID, 5 for an element the page model refuses, and 6 when
// cxbProcessPageData fails. withData asks for page lengths and checksums as well as nodes.
int pagesFromComplete(xmlDoc* complete, const SchemaModel& model, bool withData, bool checkIds,
                      std::vector<PageRecord>* pages) {
    pages->clear();
    const bool sbr = model.root == "SBR";
    std::unordered_map<uint16_t, std::string> ids;
    for (xmlNode* p : pageElements(complete)) {
        PageRecord rec;
        rec.name = pageNameOf(p, sbr);
        const SchemaPage* sp = model.findPage(rec.name);
        if (sp == nullptr) {
            cliError("Invalid Xml File.\nPage %s not found in XSD file.\n", rec.name.c_str());
            return kPepperFailed;
        }
        // Without checkIds, an ID that does not parse leaves rec.id at 0 without a message, and
        // repeated IDs are not looked for.
        if (!sbr && !checkIds) {
            parseHex16(sp->id, &rec.id);
            rec.unit = sp->unit;
        } else if (!sbr) {
            if (sp->id.empty()) {
                cliError("Page ID is missing for page \"%s\"", rec.name.c_str());
                return 2;
            }
            if (!parseHex16(sp->id, &rec.id)) {
                cliError("Invalid Page ID for page \"%s\"", rec.name.c_str());
                return 3;
            }
            if (!ids.emplace(rec.id, rec.name).second) {
                cliError("Duplicate page Id 0x%X", rec.id);
                cliError("Page ID \"%s\" is used for multiple pages", sp->id.c_str());
                return 4;
            }
            rec.unit = sp->unit;
        }
        int rc = nodesFromComplete(p, sp->fields, 0, rec.name, &rec.nodes);
        if (rc != 0) {
            return rc;
        }
        if (withData && cxbProcessPageData(rec, sbr) != 0) {
            return 6;
        }
        pages->push_back(std::move(rec));
    }
    return 0;
}

// Reads page records from a peppered document, with the same return codes as pagesFromComplete.
// IDs and UNIT come from the page attributes here rather than from the schema, and SBR pages keep
// id 0 and unit false.
int cxbiParseXmlFile(xmlDoc* peppered, bool sbr, bool withData, std::vector<PageRecord>* pages) {
    pages->clear();
    std::map<uint16_t, std::string> ids;
    for (xmlNode* p : pageElements(peppered)) {
        PageRecord rec;
        rec.name = pageNameOf(p, sbr);
        if (!sbr) {
            if (!hasAttr(p, "ID")) {
                cliError("Page ID is missing for page \"%s\"", rec.name.c_str());
                return 2;
            }
            if (!parseHex16(attr(p, "ID"), &rec.id)) {
                cliError("Invalid Page ID for page \"%s\"", rec.name.c_str());
                return 3;
            }
            // IDs are compared as numbers, so "0x10" and "10" on two pages are the same ID and the
            // second page is refused.
            auto ins = ids.emplace(rec.id, rec.name);
            if (!ins.second) {
                cliError("Duplicate page Id 0x%X", rec.id);
                cliError("Page ID \"%s\" is used for multiple pages", attr(p, "ID").c_str());
                return 4;
            }
            std::string unit = attr(p, "UNIT");
            rec.unit = unit == "TRUE" || unit == "true" || unit == "True";
        }
        if (buildNodes(p, 0, rec.name, &rec.nodes) != 0) {
            return 5;
        }
        if (withData && cxbProcessPageData(rec, sbr) != 0) {
            return 6;
        }
        pages->push_back(std::move(rec));
    }
    return 0;
}

} // namespace xt
