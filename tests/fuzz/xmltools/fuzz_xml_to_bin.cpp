// XML document bytes through the whole XML-to-binary path.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "xmltools/page_model.h"

// Each stage that rejects the input returns 0, so only crashes and aborts inside the library count
// as findings.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first call loads the schemas and silences output; later calls reuse them.
    const xtfuzz::Models& m = xtfuzz::models();
    xt::XmlDocPtr doc = xt::parseXmlMemory(reinterpret_cast<const char*>(data), size, "fuzz.xml");
    if (doc == nullptr) {
        return 0;
    }
    xt::RootInfo info;
    if (xt::readRootInfo(doc.get(), &info) != 0) {
        return 0;
    }
    const bool sbr = info.kind == "SBR";
    // Any root kind other than "SBR" takes the mfg model. An SBR root whose product is "Orrin"
    // takes orrin, and any other product, such as "Orrin3", falls back to orrin2.
    const xt::SchemaModel& model = !sbr ? m.mfg : info.product == "Orrin" ? m.orrin : m.orrin2;
    xmlDoc* defaults = !sbr                      ? m.mfgDefaults.get()
                       : info.product == "Orrin" ? m.orrinDefaults.get()
                                                 : m.orrin2Defaults.get();
    // Fills the input document out with the chosen schema's defaults before peppering.
    xt::XmlDocPtr complete = xt::comCreateCompleteXml(doc.get(), defaults, model, info);
    if (complete == nullptr) {
        return 0;
    }
    xt::XmlDocPtr peppered = xt::createPepperedDoc(complete.get(), model);
    if (peppered == nullptr) {
        return 0;
    }
    std::vector<xt::PageRecord> pages;
    if (xt::cxbiParseXmlFile(peppered.get(), sbr, true, &pages) != 0) {
        return 0;
    }
    std::vector<uint8_t> image;
    if (sbr) {
        // The builders' results are not checked; building the image is the step being exercised.
        xt::buildSbrImage(pages, info.product, info.signatureValue, &image);
    } else {
        xt::buildMfgImage(pages, info.regionTypeValue, info.product, &image);
    }
    return 0;
}
