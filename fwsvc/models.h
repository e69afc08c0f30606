// The model table of the expander components (Vesko, Pym and Tolvan).
#pragma once

#include <cstdint>

// Model name of an expander component (id, revision), or nullptr; *family gets its family.
const char* expanderModelName(uint32_t componentId, uint32_t revision, uint32_t* family);
// Number of rows of the expander model table.
uint32_t expanderModelCount();
