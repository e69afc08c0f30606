// The switch's flash side in the lab: the SPI controllers (manual command
// cycles, data registers, I/O mode, busy bit, the initialisation writes), the
// serial NOR parts on their chip selects (identification, SFDP, status and
// configuration registers per manufacturer, write enable, page program,
// erase, 4-byte addressing, quad program, faults) and the memory-mapped read
// windows of each chip select. The firmware agent that shares the SPI bus is
// in switch_firmware.h.
//
// Written from the JEDEC standards (JESD216 for SFDP) and the parts'
// datasheets, independently of the tool's flash engine.
//
// lab.json: the switch's "flash" field lists the parts:
//   "flash": [{"cs": 0, "part": "0xEF601900", "contents": "factory"}]
//   cs        user chip select 0..4 (Orrin2 chip selects 3 and 4 sit on the
//             second controller as its chip selects 0 and 1)
//   part      a JEDEC id of the table of known parts ("0x0102204D", ...),
//             "sfdp" (a part the table does not know, described by SFDP) or
//             "plain" (unknown, without SFDP)
//   contents  "erased" (default), "factory" (chip select 0: SBR copies,
//             flash table, firmware regions; see lab/images.h) or
//             "factory-table1-corrupt" (the same with copy 1's flash table
//             overwritten by garbage; copy 2's table is intact)
//   id        JEDEC id of an "sfdp"/"plain" part           default 0xC8401800 / 0xC8401700
//   size      bytes of an "sfdp"/"plain" part              default 16 MiB / 8 MiB
//   sfdp      variant of the SFDP tables of an "sfdp" part:
//             {"signature": "good"|"bad", "headers": 1|2, "bfpt-dwords": 9..16,
//              "density": raw DWORD 2, "page-n": N of DWORD 11 (0..15),
//              "erase-d8-n": N of the 0xD8 erase type (0 = no 0xD8 entry)}
//
// The flash of chip select n is the file LAB/<device>/flash-cs<n>.bin,
// mapped shared: what a test finds there is exactly what the part holds.
#pragma once

#include "lab/lab.h"
#include "tessel/platform/clock.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace lab {

class SwitchCore;
class FirmwareAgent;
class AxiBlock;

namespace flash {

constexpr uint32_t kController0 = 0x2A0C0000;
constexpr uint32_t kController1 = 0x2A0D0000;
constexpr uint32_t kControllerSpan = 0x200;
constexpr uint32_t kRegReadData = 0x78;
constexpr uint32_t kRegIoMode = 0x7C;
constexpr uint32_t kRegWriteData = 0x80;
constexpr uint32_t kRegCommand = 0x84;
constexpr uint32_t kCmdStart = 1u << 16;
constexpr uint32_t kCmdEnd = 1u << 11;
constexpr uint32_t kCmdTransmit = 1u << 12;

constexpr uint32_t kWindowCs0 = 0x10000000;
constexpr uint32_t kWindowCs0Size = 0x08000000;
constexpr uint32_t kWindowCsN = 0x18000000;

constexpr unsigned kMaxChipSelects = 5;

// Manufacturers whose register layout differs.
constexpr uint8_t kSpansion = 0x01;
constexpr uint8_t kMicron = 0x20;
constexpr uint8_t kIssi = 0x9D;
constexpr uint8_t kMacronix = 0xC2;
constexpr uint8_t kWinbond = 0xEF;

// One part the lab models.
struct PartInfo {
    uint32_t jedec = 0;     // manufacturer in bits 31..24, then three id bytes
    uint64_t size = 0;      // bytes
    uint32_t page = 256;    // program buffer
    uint32_t eraseUnit = 0; // what 0xD8/0xDC erases
    bool sfdp = false;      // answers RDSFDP with tables
    // Typical busy times (datasheet), microseconds.
    uint32_t pageProgramUs = 700;
    uint32_t blockEraseUs = 150000;
    uint32_t chipEraseMs = 80000;
    uint32_t statusWriteUs = 5000;
    const char* name = "";
};

// The table of known parts (seven rows) as the lab models them.
const std::vector<PartInfo>& knownParts();

struct SfdpVariant {
    bool goodSignature = true;
    unsigned headers = 1;     // 2: a vendor table's header comes before the BFPT's
    unsigned bfptDwords = 16; // 9..16
    uint32_t density = 0;     // raw DWORD 2; 0 = from the size
    unsigned pageN = 8;       // DWORD 11 bits 7..4
    unsigned eraseD8N = 16;   // 0xD8 erase type size exponent; 0 = none listed
};

// The SFDP address space of a part (header, parameter headers, BFPT).
std::vector<uint8_t> buildSfdp(const SfdpVariant& v, uint64_t size);

struct ChipSpec {
    unsigned cs = 0;
    PartInfo part;
    bool factory = false;
    bool corruptTable1 = false; // factory contents with copy 1's flash table overwritten
    SfdpVariant sfdp;
};

// Faults of one chip (from the switch's faults; the first argument names the
// chip select).
struct ChipFaults {
    bool bpSet = false;           // BP bits set at power-up, clearable
    bool bpLocked = false;        // BP bits set, SRWD set and WP# low: not clearable
    uint8_t bpStatus = 0x1C;      // the protection bits of status register 1 they set
    uint8_t bpConfig = 0;         // bits set in the second register (Spansion CR1, Winbond SR2)
    uint64_t slowChipEraseMs = 0; // a chip erase stays busy this long on the lab's clock (0: the part's time)
    bool wipStuck = false;        // WIP never clears after a program, erase or status write
    bool noPart = false;          // nothing answers: every byte reads 0xFF
    bool programPerr = false;     // page program fails (Spansion P_ERR; others: nothing programmed)
    bool stuckBits = false;       // bit 0 of every programmed byte stays 0
    bool readGlitch = false;      // the first read after a page program returns one wrong byte, once
    bool eraseFail = false;       // erase fails (Spansion E_ERR; others: nothing erased)
    bool welDropped = false;      // WREN does not set WEL
    uint64_t powerCutAfter = 0;   // the host process dies after this many programs/erases (0 = never)
    // Window reads of the word holding this flash offset return its byte with
    // bit 0 flipped (what a disturbed cell shows after programming).
    bool windowFlip = false;
    uint64_t windowFlipAt = 0;
    // The host process dies at the N-th window read of the word holding this
    // flash offset (0 = never), e.g. during the read-back after a download.
    uint64_t windowCutCount = 0;
    uint64_t windowCutAt = 0;
};

// Parses the "flash" field of a switch device.
bool parseFlashSpecs(const DeviceSpec& d, std::vector<ChipSpec>* out, std::string* error);
// Checks the flash faults of a switch device (names and chip-select arguments).
bool validateFlashFaults(const DeviceSpec& d, std::string* error);

// A serial NOR part on one chip select.
class NorChip {
  public:
    NorChip(const ChipSpec& spec, std::span<uint8_t> memory, ChipFaults faults, Timing timing,
            tessel::platform::Clock* clock, Counters* counters = nullptr);

    const PartInfo& part() const { return spec_.part; }
    std::span<uint8_t> memory() { return mem_; }

    // The controller's view: chip select asserted by the first cycle, bytes in
    // both directions, released by the end of the transaction.
    void transmit(uint8_t byte, unsigned ioMode);
    uint8_t receive();
    void release();

    // Window reads (memory-mapped flash), aliasing modulo the size.
    uint32_t windowRead32(uint64_t offset) const;

  private:
    uint8_t manufacturer() const { return uint8_t(spec_.part.jedec >> 24); }
    bool busy();
    void startBusy(uint64_t microseconds);
    unsigned addressBytes(uint8_t opcode) const;
    // The address range the BP bits protect as the part's datasheet defines
    // it ([lo, hi), empty when lo == hi).
    void protectedRange(uint64_t* lo, uint64_t* hi) const;
    bool overlapsProtected(uint64_t address, uint64_t length) const;
    uint8_t status1();
    void writeStatus(const std::vector<uint8_t>& data, bool second);
    void execute();
    void operationDone();

    ChipSpec spec_;
    std::span<uint8_t> mem_;
    ChipFaults faults_;
    Timing timing_;
    tessel::platform::Clock* clock_;
    Counters* counters_; // the lab's erase and program counts (nullptr: not counted)
    std::vector<uint8_t> sfdp_;
    // Registers: sr1 (WIP and WEL live in busy state and wel_), sr2 (Spansion
    // CR1 / Winbond SR2), sr3 (Winbond).
    uint8_t sr1_ = 0;
    uint8_t sr2_ = 0;
    uint8_t sr3_ = 0;
    bool wel_ = false;
    bool wpLow_ = false;
    bool fourByteMode_ = false;
    bool errorLatched_ = false; // Spansion E_ERR/P_ERR keep WIP set
    bool stuckBusy_ = false;
    unsigned busyPolls_ = 0;   // instant timing: status reads left while busy
    uint64_t busyUntilNs_ = 0; // datasheet timing
    bool glitchArmed_ = false;
    bool glitchUsed_ = false;
    uint64_t operations_ = 0;
    mutable uint64_t windowCutReads_ = 0;
    // The transaction in progress.
    bool selected_ = false;
    std::vector<uint8_t> tx_;
    bool dataNotQuad_ = false;
    uint64_t rxIndex_ = 0;
};

// The SPI controllers, the chips and the read windows of one switch: one
// AxiBlock for the switch core. The flash files are created with their
// factory contents when missing. Switch fault "spi-busy-reads K": the manual
// command register reads busy K times after each cycle (default 0).
std::unique_ptr<AxiBlock> createFlashUnit(SwitchCore& core, FirmwareAgent* agent, const std::string& stateDir,
                                          Timing timing, tessel::platform::Clock* clock, std::string* error,
                                          Counters* counters = nullptr);
// Factory state of the flash side: every chip's file anew, no controller log.
bool initFlashState(const DeviceSpec& d, const std::string& stateDir, std::string* error);

// The file of chip select cs in a device folder.
std::string flashFilePath(const std::string& stateDir, unsigned cs);
// The file recording the SPI controllers' initialisation writes ("0x2a0c00e0 0x00000080" lines).
std::string controllerLogPath(const std::string& stateDir);

} // namespace flash
} // namespace lab
