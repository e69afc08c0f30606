// The model table of the expander components: the family and the display name
// of each (component id, revision). The expander module identifies its devices
// with it, and the firmware services tell the families apart with it.
#include "fwsvc/models.h"

namespace {

// One row per component and revision. The table gives every revision of a generation the same
// family value, and name is the display text.
struct ExpanderModel {
    uint32_t componentId;
    uint32_t revision;
    uint32_t family;
    const char* name;
};

// Expander components and the revisions that exist of each.
const ExpanderModel kExpanderModels[] = {
    // Vesko, generation 3
    {0x230, 0, 0x401, "VSK3012 A0"},
    {0x230, 1, 0x401, "VSK3012 B0"},
    {0x230, 2, 0x401, "VSK3012 C0"},
    {0x230, 3, 0x401, "VSK3012 C1"},
    {0x231, 0, 0x401, "VSK3024 A0"},
    {0x231, 1, 0x401, "VSK3024 B0"},
    {0x231, 2, 0x401, "VSK3024 C0"},
    {0x231, 3, 0x401, "VSK3024 C1"},
    {0x232, 0, 0x401, "VSK3028 A0"},
    {0x232, 1, 0x401, "VSK3028 B0"},
    {0x232, 2, 0x401, "VSK3028 C0"},
    {0x232, 3, 0x401, "VSK3028 C1"},
    {0x233, 0, 0x401, "VSK3036 A0"},
    {0x233, 1, 0x401, "VSK3036 B0"},
    {0x233, 2, 0x401, "VSK3036 C0"},
    {0x233, 3, 0x401, "VSK3036 C1"},
    {0x235, 0, 0x401, "VSK3040 A0"},
    {0x235, 1, 0x401, "VSK3040 B0"},
    {0x235, 2, 0x401, "VSK3040 C0"},
    {0x235, 3, 0x401, "VSK3040 C1"},
    {0x236, 0, 0x401, "VSK3048 A0"},
    {0x236, 1, 0x401, "VSK3048 B0"},
    {0x236, 2, 0x401, "VSK3048 C0"},
    {0x236, 3, 0x401, "VSK3048 C1"},
    // Vesko/Pym, generation 3.5
    {0x238, 0, 0x402, "PYM3512 A0"},
    {0x238, 1, 0x402, "PYM3512 B0"},
    {0x238, 2, 0x402, "PYM3512 C0"},
    {0x238, 3, 0x402, "PYM3512 C1"},
    {0x239, 0, 0x402, "PYM3524 A0"},
    {0x239, 1, 0x402, "PYM3524 B0"},
    {0x239, 2, 0x402, "PYM3524 C0"},
    {0x239, 3, 0x402, "PYM3524 C1"},
    {0x23A, 0, 0x402, "PYM3528 A0"},
    {0x23A, 1, 0x402, "PYM3528 B0"},
    {0x23A, 2, 0x402, "PYM3528 C0"},
    {0x23A, 3, 0x402, "PYM3528 C1"},
    {0x23B, 0, 0x402, "PYM3536 A0"},
    {0x23B, 1, 0x402, "PYM3536 B0"},
    {0x23B, 2, 0x402, "PYM3536 C0"},
    {0x23B, 3, 0x402, "PYM3536 C1"},
    {0x23C, 0, 0x402, "PYM3540 A0"},
    {0x23C, 1, 0x402, "PYM3540 B0"},
    {0x23C, 2, 0x402, "PYM3540 C0"},
    {0x23C, 3, 0x402, "PYM3540 C1"},
    {0x23D, 0, 0x402, "PYM3548 A0"},
    {0x23D, 1, 0x402, "PYM3548 B0"},
    {0x23D, 2, 0x402, "PYM3548 C0"},
    {0x23D, 3, 0x402, "PYM3548 C1"},
    // Tolvan, generation 4
    {0x240, 0, 0x403, "TLV4048 A0"},
    {0x240, 1, 0x403, "TLV4048 B0"},
    {0x242, 0, 0x403, "TLV4040 A0"},
    {0x242, 1, 0x403, "TLV4040 B0"},
    {0x244, 0, 0x403, "TLV4032 A0"},
    {0x244, 1, 0x403, "TLV4032 B0"},
    {0x246, 0, 0x403, "TLV4024 A0"},
    {0x246, 1, 0x403, "TLV4024 B0"},
};
// Pins the row count at 56, so adding or removing a row also needs this number changed.
static_assert(sizeof(kExpanderModels) / sizeof(kExpanderModels[0]) == 56);

} // namespace

// A linear search returns the first row that matches both id and revision: (0x231, 2) gives
// "VSK3024 C0" with family 0x401. A missing pair returns nullptr and leaves *family untouched.
// family may be nullptr when only the name is wanted.
const char* expanderModelName(uint32_t componentId, uint32_t revision, uint32_t* family) {
    // Revisions differ per id (Tolvan rows stop at 1), so an unlisted revision of a known id also
    // returns nullptr.
    for (const ExpanderModel& m : kExpanderModels) {
        if (m.componentId == componentId && m.revision == revision) {
            if (family != nullptr)
                *family = m.family;
            return m.name;
        }
    }
    return nullptr;
}

// Counts the array itself, 56 rows as the table stands.
uint32_t expanderModelCount() {
    return sizeof(kExpanderModels) / sizeof(kExpanderModels[0]);
}
