// The switch's SPI flash engine: the switch's SPI controller driven through
// 32-bit register accesses of the selected device (manual command cycles),
// identification of the flash part (table of known parts, then SFDP), block
// protection, quad mode, erase, program with read-back spot check, read, and
// the flash-operation wrappers the commands call.
//
// The engine runs only while the switch firmware has given the SPI bus to the
// host (flash/arbitration.h); it does not arbitrate itself.
#pragma once

#include <cstddef>
#include <cstdint>

// Six switch-register accessors of the selected device: read 8/16/32, write
// 8/16/32. 0 success, 1 failure.
struct RegisterAccessTable {
    int (*read8)(uint32_t address, uint8_t* value);
    int (*read16)(uint32_t address, uint16_t* value);
    int (*read32)(uint32_t address, uint32_t* value);
    int (*write8)(uint32_t address, uint8_t value);
    int (*write16)(uint32_t address, uint16_t value);
    int (*write32)(uint32_t address, uint32_t value);
};

// The accessors over the library's memory operations on the selected device.
const RegisterAccessTable* ssSelectedDeviceAccessors();

// Parameters of one flash part (the rows of the table of known parts and the
// record's copy).
struct SpiFlashInfo {
    uint32_t size;         // bytes
    uint16_t page;         // program buffer, chunk of reads and writes
    uint16_t manufacturer; // first byte of the JEDEC id
    uint8_t constant1;     // 1
    uint8_t quadProgram;   // 0x32 / 0x34
    uint8_t quadRead;      // 0x6B / 0x6C
    uint32_t constant6000; // 6000
    uint32_t jedecId;      // manufacturer in 31..24
    uint16_t capabilityFlags;
    uint8_t constant1b;  // 1
    uint32_t sectorSize; // erase sector size
    uint32_t sectorCount;
    uint8_t constant1c;     // 1
    uint8_t eraseOpcode;    // sector-erase opcode
    uint16_t constant6000b; // 6000
};

// The SPI flash device record.
struct SpiParams {
    const RegisterAccessTable* accessors;
    uint32_t controllerBase; // 0x2A0C0000 or 0x2A0D0000
    uint8_t* transferBuffer; // 512-byte scratch buffer
    uint16_t transferBufferSize;
    uint8_t chipSelect; // on the controller
    uint32_t windowBase;
    uint32_t windowSize;
    uint32_t modeFlags;
    SpiFlashInfo flashInfo;
    // What the engine adds: the user's chip select (0..4), the size the
    // 0xD8/0xDC opcodes really erase, the area whose bytes outside an erase
    // range are preserved, and where the last failure happened.
    uint8_t userChipSelect;
    uint32_t eraseUnit;
    uint32_t preserveUnit;
    const char* failedOperation; // "page program", ...; nullptr when nothing failed
    uint64_t failedOffset;
    // How long this part has been seen busy after a page program and after a
    // block erase, and how much longer than asked the platform's sleeps last
    // (microseconds, learnt while it works): the wait sleeps through most of
    // the busy time before it polls the status.
    uint32_t programBusyUs;
    uint32_t eraseBusyUs;
    uint32_t sleepOvershootUs;
};

// Engine results.
enum : int {
    SSPI_OK = 0,
    SSPI_NON_VOLATILE = 2,
    SSPI_BAD_PARAMETERS = 3,
    SSPI_BAD_CHIP_SELECT = 4,
    SSPI_NO_ID = 6,
    SSPI_BUSY = 7,
    SSPI_FAILURE = 11,
    SSPI_VERIFY_FAILED = 13,
    SSPI_MISMATCH = 20,
    SSPI_BAD_SFDP = 24,
};

constexpr uint32_t kSpiController0 = 0x2A0C0000;
constexpr uint32_t kSpiController1 = 0x2A0D0000;
constexpr uint32_t kSpiModeSingleIo = 0x80;
constexpr uint32_t kSpiModeNoQuadMask = 0xC0;

// The table of known parts.
const SpiFlashInfo* sspiKnownParts(size_t* count);

// Engine operations on an initialised record.
int sspiIdentify(SpiParams* p);
int sspiEraseChip(SpiParams* p);
int sspiEraseRange(SpiParams* p, uint32_t offset, uint32_t length);
int sspiEraseSector(SpiParams* p, uint32_t address);
int sspiWrite(SpiParams* p, uint32_t offset, const uint8_t* data, uint32_t length);
int sspiRead(SpiParams* p, uint32_t offset, uint32_t length, uint8_t* buffer);
int sspiClearBlockProtection(SpiParams* p);
int sspiActivateQuadMode(SpiParams* p, bool enable);

// Primitives.
int sspiIsManualCommandComplete(SpiParams* p);
int sspiSendValue(SpiParams* p, uint32_t value, unsigned bytes, bool hold, bool end);
int sspiReadValue(SpiParams* p, uint32_t* out, unsigned bytes, bool hold, bool end);
int sspiManualDataTransfer(SpiParams* p, unsigned flags, const uint8_t* tx, uint32_t txLength, uint8_t* rx,
                           uint32_t rxLength);
int sspiCheckStatus(SpiParams* p, bool testProtection);
int sspiWaitReady(SpiParams* p, uint32_t intervalMs, bool testProtection, uint32_t deadlineMs);
int sspiSendCommandWEN(SpiParams* p, bool hold);
int sspiSendCommandWRDI(SpiParams* p);
int sspiReadJedecId(SpiParams* p, uint32_t* id);
int sspiReadSfdp(SpiParams* p, uint32_t address, uint8_t* buffer, uint32_t length);

// Wrappers (0 success, 1 failure; every failure prints its message).
int ssFlashOpInitialize(bool quadAllowed, uint32_t chipSelect, SpiParams* record, bool reuse);
// The show command's variant: no reuse, quad never allowed, only the low byte
// of the mode flags changed, the failure printed as an error.
int ssFlashOpInitializeForShow(uint32_t chipSelect, SpiParams* record);
int ssFlashOpEraseComplete(uint32_t chipSelect);
int ssFlashOpErasePartial(uint32_t chipSelect, uint32_t offset, uint32_t length);
int ssFlashOpDownload(bool quadAllowed, uint32_t chipSelect, const uint8_t* data, uint32_t offset,
                      uint32_t length);
int ssFlashOpUpload(uint32_t chipSelect, uint8_t* buffer, uint32_t offset, uint32_t length);
// Programs a range that the caller has erased (no erase of its own): 0, 1 when
// the data, alignment, identification or range is refused (message printed),
// or the engine's result of a failed program.
int ssFlashOpProgram(bool quadAllowed, uint32_t chipSelect, const uint8_t* data, uint32_t offset,
                     uint32_t length);

// Forgets the remembered record (a new discovery, a test).
void ssFlashOpForgetRecord();
