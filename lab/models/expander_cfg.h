// What the lab's expander firmware keeps beside its flash regions: the page
// records of the manufacturing and configuration regions (and the pages the
// firmware serves from them through buffer 0xE6), the SCSI enclosure services
// pages (configuration and enclosure status, with the temperature sensors),
// and the reset through the vendor command buffer 0xE9: the pending image
// becomes the running one, the node is gone for a while, and the SAS address
// comes back from the flashed manufacturing data.
//
// Region layout (all integers little-endian): an 8-byte header {flags (bit 0
// region valid), version, type, offset of the first record, 0, 0, u16 size of
// the used area}, then records {flags (bit 0 current: 0xF9, else 0xF8), checksum (8-bit sum of
// the record's bytes 4..L+3), 0, 0, u16 L, u16 page id, L - 4 page bytes}; a
// record occupies L + 4 bytes and the page the firmware serves is the record
// from its length field on. A flags byte of 0xFF ends the list.
#pragma once

#include "lab/model.h"
#include "lab/state.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lab::excfg {

struct PageRecord {
    uint16_t page = 0;
    std::vector<uint8_t> body; // the page bytes after its length and id
    bool current = true;
};

// A region of `regionSize` bytes holding the records, erased (0xFF) after the end marker.
std::vector<uint8_t> buildPageRegion(const std::vector<PageRecord>& records, uint32_t regionSize,
                                     uint8_t type);

// The manufacturing pages of an expander with this SAS address; edfbBody is
// the body of its page 0xFF15 (expander_trace.h).
std::vector<PageRecord> manufacturingPages(uint64_t sasAddress, uint32_t version,
                                           const std::vector<uint8_t>& edfbBody);
// The configuration pages of the configuration regions.
std::vector<PageRecord> configurationPages();

// The page served from a region: the first current record of that page id
// that lies wholly inside the region (the record from its length field on).
bool findPage(const uint8_t* region, uint64_t size, uint16_t page, std::vector<uint8_t>* out);

// The enclosure services of an expander: RECEIVE DIAGNOSTIC RESULTS (opcode
// 0x1C) of page 0 (supported pages), 1 (configuration) and 2 (enclosure
// status), and SEND DIAGNOSTIC (0x1D) with page 0, page 2 (enclosure
// control) or a default self-test. The element types: power supplies (2),
// cooling (3), temperature sensors (2; the first one "not available") and
// the enclosure (1); a secondary subenclosure adds a cooling element and a
// sensor. Control requests the enclosure control page selects (identify,
// fail/warning indicators, disable, predicted failure) change the element
// states the status page reports, kept in LAB/<device>/ses.bin: one byte per
// element (kSes* bits), and the page code of the last SEND DIAGNOSTIC (which
// a RECEIVE DIAGNOSTIC RESULTS with PCV 0 returns).
constexpr uint8_t kSesIdent = 0x01;
constexpr uint8_t kSesFail = 0x02;
constexpr uint8_t kSesWarn = 0x04;
constexpr uint8_t kSesDisabled = 0x08;
constexpr uint8_t kSesPredictedFailure = 0x10;

class EnclosureState {
  public:
    static constexpr uint64_t kSize = 64;
    static constexpr unsigned kMaxElements = 48;
    static constexpr unsigned kLastPage = 63; // byte: page code of the last SEND DIAGNOSTIC
    static std::string path(const std::string& stateDir) { return stateDir + "/ses.bin"; }
    static bool reset(const std::string& stateDir, std::string* error);
    static std::unique_ptr<EnclosureState> open(const std::string& stateDir, std::string* error);
    uint8_t* bytes() { return mem_->data(); }

  private:
    explicit EnclosureState(std::unique_ptr<DeviceMemory> m) : mem_(std::move(m)) {}
    std::unique_ptr<DeviceMemory> mem_;
};

struct Enclosure {
    int temperature = 35; // degrees Celsius of the sensors that are available
    bool faulty = false;  // the status page's UNRECOV bit
    bool twoEnclosures = false;
    uint64_t logicalId = 0; // the enclosure logical identifier (manufacturing page 0xFE01)
    EnclosureState* state = nullptr;
};

ScsiResult receiveDiagnostic(const uint8_t* cdb, unsigned cdbLength, uint8_t* data, uint32_t length,
                             Enclosure& enclosure);
ScsiResult sendDiagnostic(const uint8_t* cdb, unsigned cdbLength, const uint8_t* data, uint32_t length,
                          Enclosure& enclosure);

// Reset state of a device (LAB/<device>/reset.bin, 32 bytes): u64 virtual
// time until which the node is gone (all ones: it never comes back), u64 SAS
// address taken from the manufacturing data at the last reset (0: none), u64
// number of resets, u64 1 while a download waits for a reset.
class ResetState {
  public:
    static constexpr uint64_t kGoneNs = 3000000000ull; // how long a reset node stays gone
    static constexpr uint64_t kSize = 32;
    static std::string path(const std::string& stateDir) { return stateDir + "/reset.bin"; }
    static bool reset(const std::string& stateDir, std::string* error);
    static std::unique_ptr<ResetState> open(const std::string& stateDir, std::string* error);

    // Gone until the stored time; a time further ahead than one reset's
    // absence (a lab switched between clocks) is not waited for.
    bool goneAt(uint64_t nowNs) {
        const uint64_t until = mem_->word64(0).load();
        return until == ~0ull || (nowNs < until && until - nowNs <= kGoneNs);
    }
    uint64_t sasAddress() { return mem_->word64(8).load(); }
    uint64_t resets() { return mem_->word64(16).load(); }
    void record(uint64_t goneUntilNs, uint64_t sasAddress) {
        mem_->word64(0).store(goneUntilNs);
        mem_->word64(8).store(sasAddress);
        mem_->word64(16).fetch_add(1);
    }
    void markPending() { mem_->word64(24).store(1); }
    bool takePending() { return mem_->word64(24).exchange(0) != 0; }

  private:
    explicit ResetState(std::unique_ptr<DeviceMemory> m) : mem_(std::move(m)) {}
    std::unique_ptr<DeviceMemory> mem_;
};

// The SAS address of the current 0xFE00 record of a manufacturing region (0 when none).
uint64_t sasFromRegion(const uint8_t* region, uint64_t size);
// The enclosure logical identifier of its current 0xFE01 record (0 when none).
uint64_t logicalIdFromRegion(const uint8_t* region, uint64_t size);

} // namespace lab::excfg
