// Binary image bytes through the binary-to-XML reading: the MANUFACTURING page
// walk with values read against the schema's pages, the SBR size rules,
// validation, summary and sections read through the index table.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "switch/image/sbr_image.h"
#include "xmltools/page_model.h"

// Returns 0 on every path, so no input is ever rejected by its result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const xtfuzz::Models& m = xtfuzz::models();
    // The page definitions are built once per process and shared by all inputs; each read below
    // copies a definition's nodes first, so the shared definitions stay unchanged.
    static const std::vector<xt::PageRecord> mfgPages = xtfuzz::pageDefinitions(m.mfg, m.mfgDefaults.get());
    static const std::vector<xt::PageRecord> orrinPages =
        xtfuzz::pageDefinitions(m.orrin, m.orrinDefaults.get());
    static const std::vector<xt::PageRecord> orrin2Pages =
        xtfuzz::pageDefinitions(m.orrin2, m.orrin2Defaults.get());

    // A walked page is read against each definition with a matching id, not only the first.
    for (const xt::BinaryPage& bp : xt::walkMfgPages(data, size)) {
        for (const xt::PageRecord& def : mfgPages) {
            if (def.id == bp.id) {
                std::vector<xt::DataNode> nodes = def.nodes;
                xt::readPageValues(nodes, bp.data, bp.dataLength);
            }
        }
    }

    const uint32_t len = static_cast<uint32_t>(size);
    (void)sbr::orriniFwImgValidateSBR(data, len);
    (void)sbr::sbrValidateRegionImage(data, len);
    (void)sbr::sbrSummary("fuzz.bin", data, len);
    if (size < sbr::kSettingsStart) {
        return 0;
    }
    // The generation comes from the first little-endian word; an unknown one ends the run.
    sbr::Generation g = sbr::generationOf(sbr::getLe32(data));
    if (g == sbr::Generation::None) {
        return 0;
    }
    for (const xt::PageRecord& def : g == sbr::Generation::Orrin ? orrinPages : orrin2Pages) {
        // The SoC settings page sits right after the header; the other pages are placed through
        // the index, and pages with no entry are skipped.
        uint64_t off = sbr::headerSize(g);
        uint64_t n = sbr::socSize(g);
        if (def.name != "sbrSettingsSoC") {
            int entry = sbr::entryForPage(g, def.name.c_str());
            if (entry < 0) {
                continue;
            }
            sbr::IndexEntry e = sbr::readEntry(data, static_cast<uint32_t>(entry));
            off = e.offset;
            n = e.size;
        }
        // The sum is taken in 64 bits, so an offset of 0xFFFFFFF0 with size 0x20 gives 0x100000010
        // and the page is skipped.
        if (off + n <= size) {
            std::vector<xt::DataNode> nodes = def.nodes;
            xt::readPageValues(nodes, data + off, static_cast<size_t>(n));
        }
    }
    return 0;
}
