// XSD schema bytes through the schema reader and everything built from a
// schema alone: the page model, the default document, the peppered document,
// the page records with their packed default values and the image. An input
// document chooses its schema by name, so schemas are outside input too.
//
// Checks: the reader's bound holds (a schema expands to at most 50000
// elements; more is refused); the default document holds exactly one element
// per page and per declared element (nothing lost, nothing multiplied), and a MANUFACTURING
// image built from the defaults walks back to the same pages with valid
// checksums.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "xmltools/schema.h"

namespace {

// Most elements a schema may expand to (the reader refuses more).
constexpr size_t kSchemaElementLimit = 50000;

size_t countFields(const std::vector<xt::SchemaField>& fields) {
    size_t n = fields.size();
    for (const xt::SchemaField& f : fields) {
        n += countFields(f.children);
    }
    return n;
}

size_t countElements(const xmlNode* n) {
    size_t count = 0;
    for (const xmlNode* c = n; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            count += 1 + countElements(c->children);
        }
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        veldfuzz::silenceOutput();
        xt::xmlToolsInit();
        return true;
    }();
    (void)ready;

    veldfuzz::MemFile file(data, size);
    xt::SchemaModel model;
    if (xt::loadSchema(file.path(), &model) != 0) {
        return 0;
    }
    size_t fields = 0;
    for (const xt::SchemaPage& p : model.pages) {
        fields += countFields(p.fields);
    }
    if (fields > kSchemaElementLimit) {
        std::abort();
    }
    const size_t declared = 1 + model.pages.size() + fields;
    xt::XmlDocPtr defaults = xt::createDefaultDoc(model);
    if (defaults == nullptr || countElements(xmlDocGetRootElement(defaults.get())) != declared) {
        std::abort();
    }

    const bool sbr = model.root == "SBR";
    xt::XmlDocPtr peppered = xt::createPepperedDoc(defaults.get(), model);
    if (peppered == nullptr) {
        return 0;
    }
    std::vector<xt::PageRecord> pages;
    if (xt::cxbiParseXmlFile(peppered.get(), sbr, true, &pages) != 0) {
        return 0;
    }
    std::vector<uint8_t> image;
    if (sbr) {
        xt::buildSbrImage(pages, size % 2 != 0 ? "Orrin" : "Orrin2", 0xC034A23Bu, &image);
        return 0;
    }
    if (xt::buildMfgImage(pages, 0x10, "Vesko", &image) != 0) {
        return 0;
    }
    std::vector<xt::BinaryPage> walked = xt::walkMfgPages(image.data(), image.size());
    if (walked.size() != pages.size()) {
        std::abort();
    }
    for (size_t i = 0; i < walked.size(); ++i) {
        if (walked[i].id != pages[i].id || !walked[i].checksumOk || !walked[i].typeOk) {
            std::abort();
        }
        std::vector<xt::DataNode> nodes = pages[i].nodes;
        xt::readPageValues(nodes, walked[i].data, walked[i].dataLength);
    }
    return 0;
}
