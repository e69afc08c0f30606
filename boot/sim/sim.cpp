/*
 * Emulates the boot stage in Unicorn: runBoot maps RAM and five device pages whose MMIO callbacks
 * share one Sim, loads the ELF, writes the blob and BOOT_INFO, then starts the CPU. Device
 * callbacks log register writes into the BootRun, and code hooks note hand-off, stop at chosen
 * addresses and count instructions. interruptHook performs exception entry, stores the vector in
 * Sim and stops the emulator. runBoot restarts at that vector until a run ends without one, then
 * reads back registers and RAM.
 */
#include "sim/sim.h"

#include <elf.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace veldsim {
namespace {

constexpr uint32_t kUart = 0x2A050000;
constexpr uint32_t kTimer = 0x2A0A0000;
constexpr uint32_t kChipPage = 0xFFF00000;
constexpr uint32_t kRecoveryPage = 0xFFE80000;
constexpr uint32_t kWatchdogPage = 0xFFEB0000;
constexpr uint32_t kPage = 0x1000;

// This is the state every callback reaches through its user pointer; it lives on runBoot's stack
// for the whole emulation.
struct Sim {
    const BootConfig* cfg = nullptr;
    BootRun* run = nullptr;
    uc_engine* uc = nullptr;
    bool timerStarted = false;
    uint32_t timerValue = 0;
    uint32_t statusA = 0, statusB = 0;
    uint32_t resumeAt = 0; // exception vector to continue at after an emulated entry
    bool resume = false;
    bool counting = false; // instructions are being counted
    // Set for an exception interruptHook cannot model; it is reported only when Unicorn itself
    // returned no error.
    std::string fault;
};

uint64_t uartRead(uc_engine*, uint64_t off, unsigned, void*) {
    return off == 0x14 ? 0x60 : 0; // line status: transmitter empty
}

void uartWrite(uc_engine*, uint64_t off, unsigned, uint64_t value, void* user) {
    auto* s = static_cast<Sim*>(user);
    // Offset 0 is the transmit register; only its low byte is kept, and writes to other offsets
    // are ignored.
    if (off == 0) {
        s->run->uart.push_back(static_cast<char>(value & 0xFF));
    }
}

uint64_t timerRead(uc_engine*, uint64_t off, unsigned, void* user) {
    auto* s = static_cast<Sim*>(user);
    // Reads of offset 0x0C give the counter once it has started and 0 before; other offsets always
    // read 0.
    if (off != 0x0C || !s->timerStarted) {
        return 0;
    }
    // Each read advances the counter: with timerStep 1000 and timerRunningAt 0, reads after the
    // start yield 1000, 2000, 3000.
    s->timerValue += s->cfg->timerStep;
    return s->timerValue;
}

void timerWrite(uc_engine*, uint64_t off, unsigned, uint64_t value, void* user) {
    auto* s = static_cast<Sim*>(user);
    s->run->timer.push_back({static_cast<uint32_t>(off), static_cast<uint32_t>(value)});
    // Writing 1 to offset 0x0C starts the counter; no write stops it.
    if (off == 0x0C && value == 1) {
        s->timerStarted = true;
    }
}

uint64_t chipRead(uc_engine*, uint64_t off, unsigned, void* user) {
    auto* s = static_cast<Sim*>(user);
    switch (off) {
    case 0x000:
        return s->cfg->chipId;
    case 0x004:
        return s->cfg->chipRev;
    // Offsets 0xA14 and 0xA18 of this page are kBootStatusA and kBootStatusB, which read back the
    // last value written.
    case 0xA14:
        return s->statusA;
    case 0xA18:
        return s->statusB;
    default:
        return 0;
    }
}

void chipWrite(uc_engine*, uint64_t off, unsigned, uint64_t value, void* user) {
    auto* s = static_cast<Sim*>(user);
    auto v = static_cast<uint32_t>(value);
    // Each status write is stored and logged under its full address, in order; writes to other
    // offsets vanish.
    if (off == 0xA14) {
        s->statusA = v;
        s->run->status.push_back({kBootStatusA, v});
    } else if (off == 0xA18) {
        s->statusB = v;
        s->run->status.push_back({kBootStatusB, v});
    }
}

uint64_t zeroRead(uc_engine*, uint64_t, unsigned, void*) {
    return 0;
}

void recoveryWrite(uc_engine* uc, uint64_t off, unsigned, uint64_t value, void* user) {
    auto* s = static_cast<Sim*>(user);
    // A write to offset 0 logs its value and ends the run; runBoot does not restart because resume
    // is not set.
    if (off == 0) {
        s->run->recovery.push_back(static_cast<uint32_t>(value));
        uc_emu_stop(uc);
    }
}

void watchdogWrite(uc_engine*, uint64_t off, unsigned, uint64_t value, void* user) {
    auto* s = static_cast<Sim*>(user);
    if (off == 0x14) {
        s->run->watchdog.push_back(static_cast<uint32_t>(value));
    }
}

// Declared with its default argument here so that interruptHook can read VBAR before the
// definition further down.
uint64_t readCp(uc_engine* uc, uint32_t crn, uint32_t crm, uint32_t opc1, uint32_t opc2, bool is64 = false);

uint32_t readCpsr(uc_engine* uc) {
    uint32_t v = 0;
    uc_reg_read(uc, UC_ARM_REG_CPSR, &v);
    return v;
}

void handoffHook(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    auto* s = static_cast<Sim*>(user);
    // The first arrival at kImageBase records the hand-off and CPSR, and the run stops there only
    // with stopAtHandoff; later arrivals change nothing.
    if (address == kImageBase && s->cfg->stopAtHandoff && !s->run->handedOff) {
        s->run->handedOff = true;
        s->run->handoffCpsr = readCpsr(uc);
        uc_emu_stop(uc);
    } else if (address == kImageBase && !s->run->handedOff) {
        s->run->handedOff = true;
        s->run->handoffCpsr = readCpsr(uc);
    }
    // The same function serves the stopAt hook, so stopAt is checked on each call and stops the
    // run at every arrival.
    if (s->cfg->stopAt != 0 && address == s->cfg->stopAt) {
        s->run->stoppedAt = true;
        uc_emu_stop(uc);
    }
}

// Counts every executed instruction from BootConfig::countFrom on.
void countHook(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto* s = static_cast<Sim*>(user);
    // Counting switches on at the first arrival at countFrom and stays on; that instruction is
    // itself counted.
    if (!s->counting && address == s->cfg->countFrom) {
        s->counting = true;
    }
    if (s->counting) {
        s->run->instructions++;
    }
}

// Unicorn reports processor exceptions to a hook instead of taking them, so the
// harness performs the ARMv7 exception entry itself: switch to the exception's mode
// (banking SP and LR), save CPSR in its SPSR, set its LR, mask interrupts, enter the
// vector in ARM state (SCTLR.TE is 0). The fault status and address registers are not
// modelled.
void interruptHook(uc_engine* uc, uint32_t intno, void* user) {
    auto* s = static_cast<Sim*>(user);
    uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    uint32_t cpsr = readCpsr(uc);
    uint32_t mode, offset, lr;
    switch (intno) {
    case 2: // supervisor call: PC already points after the instruction
        mode = 0x13;
        offset = 0x08;
        lr = pc;
        break;
    case 3: // prefetch abort
    case 7: // breakpoint
        mode = 0x17;
        offset = 0x0C;
        lr = pc + 4;
        break;
    case 4: // data abort
        mode = 0x17;
        offset = 0x10;
        // In ARM state, with PC reading 0x1000, LR becomes 0x1008 for a data abort and 0x1004 for
        // a prefetch abort or breakpoint.
        lr = pc + 8;
        break;
    default:
        // Any other exception number ends the run with the fault text instead of entering a
        // vector.
        s->fault = "exception " + std::to_string(intno) + " not modelled";
        uc_emu_stop(uc);
        return;
    }
    // CP15 c12, c0, opc1 0, opc2 0 is VBAR; the vector is VBAR plus the exception offset, so with
    // VBAR 0 a data abort goes to 0x10.
    uint32_t vbar = static_cast<uint32_t>(readCp(uc, 12, 0, 0, 0));
    uint32_t newCpsr = (cpsr & ~0x0600FC3Fu) | mode | 0x80u | (mode == 0x17 ? 0x100u : 0u);
    // CPSR is written first so that SPSR and LR land in the new mode's banked registers.
    uc_reg_write(uc, UC_ARM_REG_CPSR, &newCpsr);
    uc_reg_write(uc, UC_ARM_REG_SPSR, &cpsr);
    uc_reg_write(uc, UC_ARM_REG_LR, &lr);
    s->resumeAt = vbar + offset;
    s->resume = true;
    // Emulation stops here and runBoot's loop starts it again at resumeAt.
    uc_emu_stop(uc);
}

// Loads the ELF's segments into the emulator's RAM (none when uc is null) and reads
// its symbols.
bool loadElf(uc_engine* uc, const std::string& path, uint32_t& entry,
             std::map<std::string, uint32_t>& symbols, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (f.size() < sizeof(Elf32_Ehdr)) {
        error = "cannot read " + path;
        return false;
    }
    Elf32_Ehdr eh;
    std::memcpy(&eh, f.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
        eh.e_machine != EM_ARM) {
        error = path + " is not a 32-bit ARM ELF";
        return false;
    }
    entry = eh.e_entry;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf32_Phdr ph;
        size_t off = eh.e_phoff + size_t{i} * eh.e_phentsize;
        if (off + sizeof ph > f.size()) {
            error = "bad program header";
            return false;
        }
        std::memcpy(&ph, f.data() + off, sizeof ph);
        // Only PT_LOAD segments with file bytes are copied; bytes between p_filesz and p_memsz are
        // left as the RAM already holds them.
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) {
            continue;
        }
        // Segments go to p_paddr, and the 64-bit sum stops an overflow from passing: p_paddr
        // 0x7FF000 with p_memsz 0x2000 ends at 0x801000 and is refused.
        if (size_t{ph.p_offset} + ph.p_filesz > f.size() || uint64_t{ph.p_paddr} + ph.p_memsz > kRamSize) {
            error = "segment outside the file or RAM";
            return false;
        }
        // With no engine the headers are only checked, as elfSymbols needs.
        if (uc != nullptr) {
            uc_mem_write(uc, ph.p_paddr, f.data() + ph.p_offset, ph.p_filesz);
        }
    }
    // Symbols, for the tests' view of the layout.
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf32_Shdr sh;
        size_t off = eh.e_shoff + size_t{i} * eh.e_shentsize;
        if (off + sizeof sh > f.size()) {
            break;
        }
        std::memcpy(&sh, f.data() + off, sizeof sh);
        if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= eh.e_shnum) {
            continue;
        }
        Elf32_Shdr strh;
        std::memcpy(&strh, f.data() + eh.e_shoff + size_t{sh.sh_link} * eh.e_shentsize, sizeof strh);
        for (size_t s = sh.sh_offset;
             s + sizeof(Elf32_Sym) <= size_t{sh.sh_offset} + sh.sh_size && s + sizeof(Elf32_Sym) <= f.size();
             s += sizeof(Elf32_Sym)) {
            Elf32_Sym sym;
            std::memcpy(&sym, f.data() + s, sizeof sym);
            size_t nameOff = size_t{strh.sh_offset} + sym.st_name;
            if (sym.st_name == 0 || nameOff >= f.size()) {
                continue;
            }
            const char* name = reinterpret_cast<const char*>(f.data() + nameOff);
            // strnlen stops at the file end when a name lacks its terminator; a repeated name
            // keeps the value of its last entry.
            symbols[std::string(name, strnlen(name, f.size() - nameOff))] = sym.st_value;
        }
    }
    return true;
}

uint64_t readCp(uc_engine* uc, uint32_t crn, uint32_t crm, uint32_t opc1, uint32_t opc2, bool is64) {
    uc_arm_cp_reg r{};
    r.cp = 15;
    r.is64 = is64 ? 1 : 0;
    r.crn = crn;
    r.crm = crm;
    r.opc1 = opc1;
    r.opc2 = opc2;
    // Unicorn fills r.val from the register the fields select; is64 selects the 64-bit form used
    // for TTBR0.
    uc_reg_read(uc, UC_ARM_REG_CP_REG, &r);
    return r.val;
}

} // namespace

std::map<std::string, uint32_t> elfSymbols(const std::string& elfPath, std::string* error) {
    std::map<std::string, uint32_t> symbols;
    uint32_t entry = 0;
    std::string err;
    // Every failure in loadElf returns before symbols are read, so a failed load yields an empty
    // map; with error null the reason is dropped.
    if (!loadElf(nullptr, elfPath, entry, symbols, err) && error != nullptr) {
        *error = err;
    }
    return symbols;
}

BootRun runBoot(const std::string& elfPath, const BootConfig& config) {
    BootRun run;
    Sim s;
    s.cfg = &config;
    s.run = &run;
    // A nonzero timerRunningAt makes the counter run from the start, as if the boot stage found it
    // already started.
    s.timerStarted = config.timerRunningAt != 0;
    s.timerValue = config.timerRunningAt;
    s.counting = config.countFrom == 0;
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK) {
        run.error = "uc_open failed";
        return run;
    }
    s.uc = uc;
    uc_ctl_set_cpu_model(uc, config.cpuModel >= 0 ? config.cpuModel : int{UC_CPU_ARM_CORTEX_A15});
    uc_mem_map(uc, 0, kRamSize, UC_PROT_ALL);
    uc_mmio_map(uc, kUart, kPage, uartRead, &s, uartWrite, &s);
    uc_mmio_map(uc, kTimer, kPage, timerRead, &s, timerWrite, &s);
    uc_mmio_map(uc, kChipPage, kPage, chipRead, &s, chipWrite, &s);
    uc_mmio_map(uc, kRecoveryPage, kPage, zeroRead, &s, recoveryWrite, &s);
    uc_mmio_map(uc, kWatchdogPage, kPage, zeroRead, &s, watchdogWrite, &s);

    uint32_t entry = 0;
    if (!loadElf(uc, elfPath, entry, run.symbols, run.error)) {
        uc_close(uc);
        return run;
    }
    if (!config.blob.empty()) {
        if (uint64_t{config.blobAddr} + config.blob.size() > kRamSize) {
            run.error = "blob does not fit in RAM";
            uc_close(uc);
            return run;
        }
        uc_mem_write(uc, config.blobAddr, config.blob.data(), config.blob.size());
    }
    // BOOT_INFO is the last 0x80 bytes of RAM, holding words 0 and 1 little-endian and the abort
    // flags at 0x3A, with the rest zero. With the defaults and a 4096-byte blob, bytes 0 to 7 are
    // 00 00 55 00 00 10 00 00.
    uint8_t info[0x80] = {};
    uint32_t words[2] = {config.infoAddr.value_or(config.blobAddr),
                         config.infoSize.value_or(static_cast<uint32_t>(config.blob.size()))};
    for (int w = 0; w < 2; w++) {
        for (int b = 0; b < 4; b++) {
            info[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
        }
    }
    info[0x3A] = config.abortFlags;
    uc_mem_write(uc, kBootInfo, info, sizeof info);

    uc_hook h1, h2;
    uc_hook_add(uc, &h1, UC_HOOK_CODE, reinterpret_cast<void*>(handoffHook), &s, kImageBase, kImageBase);
    if (config.stopAt != 0) {
        uc_hook h3;
        uc_hook_add(uc, &h3, UC_HOOK_CODE, reinterpret_cast<void*>(handoffHook), &s, config.stopAt,
                    config.stopAt);
    }
    uc_hook h4;
    // Begin 1 with end 0 makes Unicorn apply a hook everywhere; here it receives every processor
    // exception.
    uc_hook_add(uc, &h4, UC_HOOK_INTR, reinterpret_cast<void*>(interruptHook), &s, 1, 0);
    if (config.countInstructions) {
        uc_hook_add(uc, &h2, UC_HOOK_CODE, reinterpret_cast<void*>(countHook), &s, 1, 0);
    }

    uint32_t cpsr = 0x1D3; // supervisor mode, IRQ and FIQ masked, ARM state
    uc_reg_write(uc, UC_ARM_REG_CPSR, &cpsr);
    if (config.entry != 0) {
        entry = config.entry;
    }
    // A run ends through uc_emu_stop from a hook or callback, an emulator error, or after
    // timeoutUs microseconds; count 0 sets no instruction limit.
    uc_err err = uc_emu_start(uc, entry, 0xFFFFFFFF, config.timeoutUs, 0);
    // Each emulated exception restarts at its vector with a fresh timeout, so the total time can
    // exceed timeoutUs.
    while (err == UC_ERR_OK && s.resume) {
        s.resume = false;
        err = uc_emu_start(uc, s.resumeAt, 0xFFFFFFFF, config.timeoutUs, 0);
    }
    if (err != UC_ERR_OK) {
        run.error = uc_strerror(err);
    } else if (!s.fault.empty()) {
        run.error = s.fault;
    }
    uc_reg_read(uc, UC_ARM_REG_PC, &run.pc);
    run.cpsr = readCpsr(uc);
    run.sctlr = static_cast<uint32_t>(readCp(uc, 1, 0, 0, 0));
    run.ttbcr = static_cast<uint32_t>(readCp(uc, 2, 0, 0, 2));
    run.dacr = static_cast<uint32_t>(readCp(uc, 3, 0, 0, 0));
    run.mair0 = static_cast<uint32_t>(readCp(uc, 10, 2, 0, 0));
    run.mair1 = static_cast<uint32_t>(readCp(uc, 10, 2, 0, 1));
    run.vbar = static_cast<uint32_t>(readCp(uc, 12, 0, 0, 0));
    run.ttbr0 = readCp(uc, 0, 2, 0, 0, true);
    run.ram.resize(kRamSize);
    uc_mem_read(uc, 0, run.ram.data(), kRamSize);
    uc_close(uc);
    return run;
}

} // namespace veldsim
