// Conversion entry points of the XML image tools, used by the xmltobin,
// bintoxml and xmltoxml commands and by the flash commands that accept XML
// (dl -m with an XML file, ul -b 0xEF -x, sbr -u -x).
#pragma once

#include <cstdint>
#include <vector>

struct XmlToBinOptions {
    bool unitOnly = false;      // -u: only unit-specific pages
    bool genericOnly = false;   // -g: only the other pages
    bool internalDebug = false; // keep the stage files under fixed names in the current directory
};

// XML (MANUFACTURING or SBR) to its binary image file. schema may be null (the
// input's xsi:noNamespaceSchemaLocation is used). Prints the summary. 0 or 1.
int xmltoolsXmlToBin(const char* inputXml, const char* schema, const char* outputBin,
                     const XmlToBinOptions* options = nullptr);

// The same conversion into memory (no output file, no summary); isSbr tells the kind.
int xmltoolsXmlToImage(const char* inputXml, const char* schema, std::vector<uint8_t>* image, bool* isSbr,
                       const XmlToBinOptions* options = nullptr);

// Binary image to XML, driven by a template XML naming the schema and pages. 0 or 1.
int xmltoolsBinToXml(const char* templateXml, const char* schema, const char* inputBin, const char* outputXml,
                     bool internalDebug = false);

// The query step alone: the template with every queried value filled in. 0, 30
// when the user abandoned the questions, or 1.
int xmltoolsXmlToXml(const char* templateXml, const char* schema, const char* outputXml,
                     bool internalDebug = false);

// Result of an abandoned query step.
constexpr int kXmlQueryAbandoned = 30;
