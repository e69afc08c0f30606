/*
 * Loads three example schemas once, each with its default document, into a process-wide Models
 * after routing all six g_out channels to a no-op printer. pageDefinitions derives property-only
 * page records from a default document through its peppered form; any load or parse failure aborts
 * the run.
 */
#include "fuzz_common.h"

#include <cstdlib>

#include "cli/output.h"

namespace xtfuzz {
namespace {

CLI_PRINTF(1, 2) void silent(const char*, ...) {}

void load(const char* file, xt::SchemaModel* model, xt::XmlDocPtr* defaults) {
    if (xt::loadSchema(std::string(XT_SCHEMA_DIR) + "/" + file, model) != 0) {
        std::abort();
    }
    *defaults = xt::createDefaultDoc(*model);
}

} // namespace

const Models& models() {
    // The lambda runs only on the first call, and the static pointer keeps the models alive for
    // every later fuzz input.
    static Models* m = [] {
        g_out = {silent, silent, silent, silent, silent, silent};
        auto* models = new Models;
        load("vesko_mfg.xsd", &models->mfg, &models->mfgDefaults);
        load("orrin_sbr.xsd", &models->orrin, &models->orrinDefaults);
        load("orrin2_sbr.xsd", &models->orrin2, &models->orrin2Defaults);
        return models;
    }();
    return *m;
}

std::vector<xt::PageRecord> pageDefinitions(const xt::SchemaModel& model, xmlDoc* defaults) {
    std::vector<xt::PageRecord> recs;
    xt::XmlDocPtr peppered = xt::createPepperedDoc(defaults, model);
    // A root of "SBR" selects SBR parsing; the false argument asks for records without values.
    if (peppered == nullptr || xt::cxbiParseXmlFile(peppered.get(), model.root == "SBR", false, &recs) != 0) {
        std::abort();
    }
    return recs;
}

} // namespace xtfuzz
