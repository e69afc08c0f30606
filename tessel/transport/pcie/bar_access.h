// Raw BAR access: one 32-bit read or write in a BAR of any PCI function,
// through the helper driver's mapping. Exported by the library (the shell
// does not use it).
#pragma once

#include "tessel/tessel.h"

#include <cstdint>

// A PCI function address as the raw BAR access takes it.
struct TesselPciAddress {
    uint16_t bus;
    uint16_t device;
    uint16_t function;
    uint32_t segment;
};

// When barIndex is 0 and the handle's BAR0 is mapped, that mapping is used;
// otherwise the BARs of the function up to barIndex are enumerated and mapped.
// 0; 1 failure (index above 5, enumeration failed, BAR without mapping);
// 24 null pointer or an offset outside the BAR; 0xD00E0001 without the
// helper driver; 11 / 48 for a handle that does not resolve (a null handle
// pointer or handle 0 uses the function address alone).
TesselStatus TesselPciBarRead(const uint32_t* handle, const TesselPciAddress* function, uint32_t barIndex,
                              uint32_t offset, uint32_t* value);
TesselStatus TesselPciBarWrite(const uint32_t* handle, const TesselPciAddress* function, uint32_t barIndex,
                               uint32_t offset, uint32_t value);
