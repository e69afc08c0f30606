// SPDM certificate slots of the lab's in-band switch: the responder behind
// the vendor command buffer 0xE9 (sub-commands 0x10-0x14) and its state file.
//
// The slots' key material is real: a PKCS#10 certificate signing request per
// slot (signed with the slot's own key) and, for the slots that hold one at
// the factory, a DER certificate chain (a self-signed root and a leaf it
// signs). A crypto library makes them when the lab tool creates or resets the
// state (`veldlab init`, `veldlab reset`), through the maker installed with
// setMaterialMaker; the models only serve the stored bytes. State made
// without a maker (a device added to lab.json by hand and opened first by
// another program) has no CSRs and no factory chains until the next reset.
//
// State file spdm.bin: a 4 KiB header (group count, slot count, version,
// algorithm words), then 8 slot entries of 8 KiB each: flags (bit 0 holds a
// chain, bit 1 sealed), group, slot, chain length, the CSR's length and bytes
// (at most 1024), the chain (at most 4096).
//
// Factory slots: groups 0 and 1 with slots 0 and 1 each (4 entries, slot
// count 4); (0,0) holds a chain, (1,0) holds a sealed chain. A sealed slot
// refuses imports and invalidation.
//
// Faults: spdm-slot-count-12 (the record says 12 slot entries),
// spdm-chain-length-5000 (slot (0,0) reports a 5000-byte chain),
// spdm-algorithm-bits (bits 10 and 12 set in both algorithm words),
// spdm-info-fail (sub-command 0x10 ends in CHECK CONDITION), spdm-no-groups
// (a slot group count of 0), spdm-hostile-info (counts 255, chain lengths
// 65535, every algorithm bit set).
#pragma once

#include "lab/lab.h"
#include "lab/model.h"
#include "lab/state.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lab::spdm {

constexpr uint32_t kCsrMax = 1024;
constexpr uint32_t kChainMax = 4096;
constexpr unsigned kEntries = 8;

// What the maker gives for one slot.
struct SlotMaterial {
    std::vector<uint8_t> csr;   // DER PKCS#10 request, at most kCsrMax bytes
    std::vector<uint8_t> chain; // DER certificates one after the other (empty: none)
};
// Makes the material of slot (group, slot) of the device named `device`;
// withChain asks for a certificate chain as well. False with *error on failure.
using MaterialMaker = bool (*)(const std::string& device, unsigned group, unsigned slot, bool withChain,
                               SlotMaterial* out, std::string* error);
void setMaterialMaker(MaterialMaker maker);

std::string path(const std::string& dir);
uint64_t stateSize();
// Puts the factory slots into the state file of `dir` (material from the
// maker, when one is installed).
bool resetState(const DeviceSpec& d, const std::string& dir, std::string* error);
std::unique_ptr<DeviceMemory> openState(const DeviceSpec& d, const std::string& dir, std::string* error);

// One command of the vendor command buffer with a sub-command of 0x10-0x14.
ScsiResult command(const DeviceSpec& d, DeviceMemory& state, const uint8_t* cdb, bool write, uint8_t* data,
                   uint32_t length);
bool isSpdmCommand(const uint8_t* cdb);

std::vector<FaultInfo> faults();

} // namespace lab::spdm
