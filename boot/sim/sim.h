// Runs the veldboot ELF in the Unicorn CPU emulator as a Cortex-A15 with the chip's
// memory map: 8 MiB of RAM (with BOOT_INFO at its top) and the devices the boot stage
// touches - UART (transcript captured), microsecond timer, boot-status, chip-id,
// watchdog and recovery registers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veldsim {

constexpr uint32_t kRamSize = 0x800000;
constexpr uint32_t kBootInfo = 0x7FFF80;
constexpr uint32_t kImageBase = 0xB4000;
constexpr uint32_t kStaging = 0x550000;
constexpr uint32_t kBootStatusA = 0xFFF00A14;
constexpr uint32_t kBootStatusB = 0xFFF00A18;

struct BootConfig {
    std::vector<uint8_t> blob; // placed at blobAddr
    uint32_t blobAddr = kStaging;
    std::optional<uint32_t> infoAddr; // BOOT_INFO word 0 (default: blobAddr)
    std::optional<uint32_t> infoSize; // BOOT_INFO word 1 (default: blob size)
    uint8_t abortFlags = 0;           // BOOT_INFO byte 0x3A
    uint32_t chipId = 0xC0310000;     // chip identification register
    uint32_t chipRev = 0x10;          // revision register
    uint32_t timerStep = 1000;        // microseconds the counter advances per read once started
    uint32_t timerRunningAt = 0;      // nonzero: the timer already runs and shows this value
    bool stopAtHandoff = true;        // stop when the image's first instruction is reached
    uint32_t stopAt = 0;              // or at this address (0: none)
    bool countInstructions = false;   // count executed instructions (slower)
    uint32_t countFrom = 0;           // count only from the first arrival here (0: from the start)
    int cpuModel = -1;                // Unicorn CPU model (default: Cortex-A15)
    uint32_t entry = 0;               // start address (0: the ELF entry point)
    uint64_t timeoutUs = 300000000;   // emulation time limit
};

struct RegWrite {
    uint32_t addr;
    uint32_t value;
};

struct BootRun {
    std::string error;              // emulator error text, empty when it stopped cleanly
    std::string uart;               // everything written to the UART
    std::vector<RegWrite> status;   // boot-status register writes, in order
    std::vector<uint32_t> recovery; // recovery-register writes
    std::vector<uint32_t> watchdog; // watchdog-control writes
    std::vector<RegWrite> timer;    // timer register writes (offset, value)
    bool handedOff = false;         // reached the image's first instruction
    uint32_t handoffCpsr = 0;       // CPSR there
    bool stoppedAt = false;         // reached BootConfig::stopAt
    uint32_t pc = 0, cpsr = 0;
    uint32_t sctlr = 0, ttbcr = 0, mair0 = 0, mair1 = 0, dacr = 0, vbar = 0;
    uint64_t ttbr0 = 0;
    std::vector<uint8_t> ram;                // RAM contents at the end
    uint64_t instructions = 0;               // when counted
    std::map<std::string, uint32_t> symbols; // ELF symbols of the boot stage
};

// Loads the ELF's segments into RAM, sets up BOOT_INFO and the blob, starts at the
// ELF entry in supervisor mode, ARM state, and runs until hand-off, stopAt, a write
// to the recovery register, an emulator error or the time limit.
BootRun runBoot(const std::string& elfPath, const BootConfig& config);

// The ELF's symbols without running it; on a file that cannot be read, an empty map
// and the reason in *error.
std::map<std::string, uint32_t> elfSymbols(const std::string& elfPath, std::string* error = nullptr);

} // namespace veldsim
