// The switch's SPI flash engine: the switch's SPI controller driven through
// 32-bit register accesses of one switch (manual command cycles),
// identification of the flash part (table of known parts, then SFDP), block
// protection, quad mode, erase, program with read-back spot check, read, and
// the flash-operation wrappers the commands call.
//
// The engine runs only while the switch firmware has given the SPI bus to the
// host (flash/arbitration.h); it does not arbitrate itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "switch/flash/session.h"
#include "switch/flash/spi_params.h"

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

// The accessors over the library's memory operations on a switch's handle.
const RegisterAccessTable* ssDeviceAccessors();

// Wrappers on the command's flash session: 0 success, 1 failure, and every
// failure prints its message. The first wrapper that needs a chip select's
// part identifies it into the session; later ones of the command use that
// record (no second identification).
//
// The record of the chip select, copied to *record (may be null), with the
// mode flags of the caller's quad choice.
int ssFlashOpInitialize(FlashSession& session, bool quadAllowed, uint32_t chipSelect, SpiParams* record);
// The show command's variant: quad never allowed, only the low byte of the
// mode flags changed, the failure printed as an error.
int ssFlashOpInitializeForShow(FlashSession& session, uint32_t chipSelect, SpiParams* record);
int ssFlashOpEraseComplete(FlashSession& session, uint32_t chipSelect);
int ssFlashOpErasePartial(FlashSession& session, uint32_t chipSelect, uint32_t offset, uint32_t length);
int ssFlashOpDownload(FlashSession& session, bool quadAllowed, uint32_t chipSelect, const uint8_t* data,
                      uint32_t offset, uint32_t length);
int ssFlashOpUpload(FlashSession& session, uint32_t chipSelect, uint8_t* buffer, uint32_t offset,
                    uint32_t length);
// Programs a range that the caller has erased (no erase of its own): 0, 1 when
// the data, alignment, identification or range is refused (message printed),
// or the engine's result of a failed program.
int ssFlashOpProgram(FlashSession& session, bool quadAllowed, uint32_t chipSelect, const uint8_t* data,
                     uint32_t offset, uint32_t length);
