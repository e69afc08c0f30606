// The document stages of the conversion: the complete document built inside the
// default document, and the page list made straight from the complete document,
// against the step-by-step results (a copied complete document; the peppered
// document read by cxbiParseXmlFile) that -internal-debug writes out.
#include <gtest/gtest.h>

#include <libxml/tree.h>

#include <string>
#include <vector>

#include "capture.h"
#include "tests/support/run.h"
#include "xmltools/schema.h"

using namespace xt;

namespace {

// Dumping with formatting on gives an indented text form, so comparing the two strings compares
// whole documents. The buffer libxml allocates is released with xmlFree.
std::string serialized(xmlDoc* doc) {
    xmlChar* buf = nullptr;
    int size = 0;
    xmlDocDumpFormatMemory(doc, &buf, &size, 1);
    std::string s(reinterpret_cast<const char*>(buf), static_cast<size_t>(size));
    xmlFree(buf);
    return s;
}

// Children are compared recursively, with a path such as page/field/child built from the names for
// failure messages. The size ASSERT returns only from this level, so sibling comparisons in the
// caller go on.
void expectSameNodes(const std::vector<DataNode>& a, const std::vector<DataNode>& b,
                     const std::string& where) {
    ASSERT_EQ(a.size(), b.size()) << where;
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string at = where + "/" + a[i].name;
        EXPECT_EQ(a[i].name, b[i].name) << at;
        EXPECT_EQ(a[i].tag, b[i].tag) << at;
        EXPECT_EQ(a[i].width, b[i].width) << at;
        EXPECT_EQ(a[i].kind, b[i].kind) << at;
        EXPECT_EQ(a[i].count, b[i].count) << at;
        EXPECT_EQ(a[i].offset, b[i].offset) << at;
        EXPECT_EQ(a[i].decimal, b[i].decimal) << at;
        EXPECT_EQ(a[i].query, b[i].query) << at;
        EXPECT_EQ(a[i].data, b[i].data) << at;
        EXPECT_EQ(a[i].text, b[i].text) << at;
        expectSameNodes(a[i].children, b[i].children, at);
    }
}

struct Stages {
    XmlDocPtr input;
    SchemaModel model;
    RootInfo info;
};

// Reads data/xml/<name>.xml and the matching .xsd, then the root information of the input. EXPECT
// is used because ASSERT cannot be used in a function that returns a value.
Stages load(const std::string& name) {
    Stages s;
    const std::string dir = veldtest::srcPath("data/xml/");
    s.input = parseXmlFile(dir + name + ".xml");
    EXPECT_NE(s.input, nullptr);
    EXPECT_EQ(loadSchema(dir + name + ".xsd", &s.model), 0);
    EXPECT_EQ(readRootInfo(s.input.get(), &s.info), 0);
    return s;
}

} // namespace

// The copy is made first, from the untouched defaults document; only then is the same document
// completed in place. The two results must serialize identically.
TEST(Stages, CompleteInPlaceEqualsCopiedComplete) {
    for (const char* name : {"vesko_mfg", "orrin_sbr", "orrin2_sbr"}) {
        SCOPED_TRACE(name);
        xtest::Capture cap;
        Stages s = load(name);
        XmlDocPtr defaults = createDefaultDoc(s.model);
        XmlDocPtr copied = comCreateCompleteXml(s.input.get(), defaults.get(), s.model, s.info);
        ASSERT_NE(copied, nullptr) << xtest::Capture::text();
        // Root attributes are set on the defaults before completing in place, so both documents
        // serialize with the same root element.
        setRootAttributes(xmlDocGetRootElement(defaults.get()), s.info);
        ASSERT_EQ(comCompleteInPlace(s.input.get(), defaults.get(), s.model, s.info), 0);
        EXPECT_EQ(serialized(defaults.get()), serialized(copied.get()));
    }
}

TEST(Stages, PagesFromCompleteEqualPeppered) {
    for (const char* name : {"vesko_mfg", "orrin_sbr", "orrin2_sbr"}) {
        SCOPED_TRACE(name);
        xtest::Capture cap;
        // SOURCE_DATE_EPOCH is pinned so both documents are made under the same timestamp.
        setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
        Stages s = load(name);
        XmlDocPtr complete = createDefaultDoc(s.model);
        ASSERT_EQ(comCompleteInPlace(s.input.get(), complete.get(), s.model, s.info), 0);
        XmlDocPtr peppered = createPepperedDoc(complete.get(), s.model);
        ASSERT_NE(peppered, nullptr);
        const bool sbr = s.model.root == "SBR";
        // Both paths are compared with and without data, and they must agree on page count, fields
        // and every node.
        for (bool withData : {false, true}) {
            std::vector<PageRecord> viaPeppered;
            std::vector<PageRecord> direct;
            ASSERT_EQ(cxbiParseXmlFile(peppered.get(), sbr, withData, &viaPeppered), 0);
            ASSERT_EQ(pagesFromComplete(complete.get(), s.model, withData, true, &direct), 0);
            ASSERT_EQ(direct.size(), viaPeppered.size());
            // A non-empty result keeps the comparison loop from passing vacuously.
            ASSERT_FALSE(direct.empty());
            for (size_t i = 0; i < direct.size(); ++i) {
                EXPECT_EQ(direct[i].name, viaPeppered[i].name);
                EXPECT_EQ(direct[i].id, viaPeppered[i].id);
                EXPECT_EQ(direct[i].unit, viaPeppered[i].unit);
                EXPECT_EQ(direct[i].length, viaPeppered[i].length);
                EXPECT_EQ(direct[i].checksum, viaPeppered[i].checksum);
                expectSameNodes(direct[i].nodes, viaPeppered[i].nodes, direct[i].name);
            }
        }
        unsetenv("SOURCE_DATE_EPOCH");
    }
}

TEST(Stages, PagesFromCompleteRefusesWhatPepperingRefuses) {
    xtest::Capture cap;
    Stages s = load("vesko_mfg");
    XmlDocPtr complete = createDefaultDoc(s.model);
    ASSERT_EQ(comCompleteInPlace(s.input.get(), complete.get(), s.model, s.info), 0);
    // An element the page does not declare, as a peppered document would refuse it.
    xmlNode* page = xmlDocGetRootElement(complete.get())->children;
    ASSERT_NE(page, nullptr);
    xmlNewChild(page, nullptr, reinterpret_cast<const xmlChar*>("stranger"), nullptr);
    std::vector<PageRecord> pages;
    EXPECT_EQ(pagesFromComplete(complete.get(), s.model, true, true, &pages), kPepperFailed);
    EXPECT_TRUE(cap.has("ERROR: Invalid Xml File.\nElement stranger not found in XSD for page " +
                        pageNameOf(page, false) + ".\n"))
        << xtest::Capture::text();
}
