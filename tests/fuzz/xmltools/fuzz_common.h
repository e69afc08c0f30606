// Shared set-up of the XML tool fuzz targets: silent output channels and the
// schema models of our example schemas, loaded once.
#pragma once

#include "xmltools/schema.h"

namespace xtfuzz {

struct Models {
    xt::SchemaModel mfg;
    xt::SchemaModel orrin;
    xt::SchemaModel orrin2;
    xt::XmlDocPtr mfgDefaults;
    xt::XmlDocPtr orrinDefaults;
    xt::XmlDocPtr orrin2Defaults;
};

// Loads the models on first use and silences every output channel.
const Models& models();

// Page records (properties only) of a schema's default document.
std::vector<xt::PageRecord> pageDefinitions(const xt::SchemaModel& model, xmlDoc* defaults);

} // namespace xtfuzz
