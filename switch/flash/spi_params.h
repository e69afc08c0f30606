// The records the SPI flash engine works on: the register accessors of a
// switch, the parameters of a flash part, and the flash device record that
// ties a chip select of a switch to its identified part.
#pragma once

#include <cstdint>

class FlashReport;

// Six switch-register accessors: read 8/16/32, write 8/16/32, each on the
// switch whose library handle it is given. 0 success, 1 failure.
struct RegisterAccessTable {
    int (*read8)(const uint32_t* device, uint32_t address, uint8_t* value);
    int (*read16)(const uint32_t* device, uint32_t address, uint16_t* value);
    int (*read32)(const uint32_t* device, uint32_t address, uint32_t* value);
    int (*write8)(const uint32_t* device, uint32_t address, uint8_t value);
    int (*write16)(const uint32_t* device, uint32_t address, uint16_t value);
    int (*write32)(const uint32_t* device, uint32_t address, uint32_t value);
};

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
    const uint32_t* device;  // the switch's library handle, given to the accessors
    FlashReport* report;     // where the engine's lines go (nullptr: nowhere)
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
    // The block protection was found clear or cleared since the part was
    // identified: later erases and writes of the command do not clear it again.
    bool protectionCleared;
    // How long this part has been seen busy after a page program and after a
    // block erase, and how much longer than asked the platform's sleeps last
    // (microseconds, learnt while it works): the wait sleeps through most of
    // the busy time before it polls the status.
    uint32_t programBusyUs;
    uint32_t eraseBusyUs;
    uint32_t sleepOvershootUs;
};
