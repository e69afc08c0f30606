// Registration of the XML image tools: xmltobin, bintoxml and xmltoxml run
// without a device and are listed with the shell's own commands.
#include "xmltools/module.h"

#include "xmltools/commands.h"

namespace {

const CommandEntry kXmlCommands[] = {
    {"xmltobin", "Converts XML image to binary", xmltobinHelp, 1, xmltobinExecute, g_xmltobinOptions},
    {"bintoxml", "Converts binary image to XML", bintoxmlHelp, 1, bintoxmlExecute, g_bintoxmlOptions},
    {"xmltoxml", "Converts XML image to XML with new schema", xmltoxmlHelp, 1, xmltoxmlExecute,
     g_xmltoxmlOptions},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

} // namespace

const CliModule g_xmltoolsModule = {
    "xmltools", 0, nullptr, nullptr, nullptr, kXmlCommands, nullptr, 0,
};
