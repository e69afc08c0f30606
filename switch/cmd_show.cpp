// The switch's `show` command: what the switch is, what its flash holds
// (firmware copies, SBR slots, flash table, the SPI part) and how its straps
// and status registers read. The flash-based variant serves switches whose
// SPI controller and flash window the host reaches (PCIe, serial debug
// port); the in-band variant serves switches reached over SCSI.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/device.h"
#include "cli/device_lock.h"
#include "cli/json.h"
#include "cli/output.h"
#include "cli/util.h"
#include "switch/commands.h"
#include "switch/flash/arbitration.h"
#include "switch/flash/flash_table.h"
#include "switch/flash/spi_engine.h"
#include "switch/flash_session.h"
#include "switch/image/fw_image.h"
#include "switch/image/sbr_image.h"
#include "tessel/bytes.h"
#include "tessel/tessel.h"

namespace {

// Upper bound that parseShow enforces on the value after -cs; showSpi receives only values 0 to 4.
constexpr uint32_t kMaxChipSelect = 4;

// Printed after each parse error in parseShow so that every refused command ends with the same
// pointer to the help text.
void hint() {
    cliError("Use 'help show' to display the detailed help menu.");
}

// Reached only after ssShowExecute or ssShowInBandExecute has confirmed that a device is selected,
// so the dereference has a device behind it.
const TesselDeviceInfo* record() {
    return cliSelectedDevice()->record;
}

bool orrin2() {
    return cliSelectedDevice()->family == TESSEL_FAMILY_ORRIN2;
}

// Reads one 32-bit little-endian switch register. A failed read returns 0, so every flag and field
// derived from it in showHardware and secureBoot then prints as 0 rather than reporting an error.
uint32_t reg(uint32_t address) {
    uint8_t b[4] = {};
    if (TesselSwitchMemoryRead(cliSelectedHandle(), address, b, 4) != 0)
        return 0;
    return bytes::le32(b);
}

// Extracts the inclusive bit field [high..low], right-aligned. For example, bits(0x1C, 5, 2) gives
// (0x1C >> 2) & 0xF = 7. A width of 32 bits (high - low >= 31) uses the full mask, because
// shifting 1u by 32 would be undefined.
uint32_t bits(uint32_t value, unsigned high, unsigned low) {
    return (value >> low) & ((high - low >= 31) ? 0xFFFFFFFFu : ((1u << (high - low + 1)) - 1));
}

// Any mode value other than the two named ones, including unknown values, is reported as base
// mode.
const char* switchModeText(uint32_t mode) {
    if (mode == SWITCH_MODE_iSSW)
        return "Synthetic Mode";
    if (mode == SWITCH_MODE_BASE_WITH_iSSW)
        return "Base Mode with management FW";
    return "Base Mode";
}

// "%d *C / %d *F" of the switch's sensor, or "Not available".
std::string temperatureText() {
    // The sensor reports tenths of a degree. Integer division truncates toward zero, and
    // Fahrenheit is derived from the whole-degree value, not from the tenths. For example, 255
    // gives 25 *C and floor(45.0) + 32 = 77 *F, while -55 gives -5 *C and 23 *F.
    int32_t tenths = 0;
    if (TesselGetTemperature(cliSelectedHandle(), &tenths) != 0)
        return "Not available";
    const int c = tenths / 10;
    const int f = static_cast<int>(std::floor(c * 1.8)) + 32;
    char text[64];
    std::snprintf(text, sizeof text, "%d *C / %d *F", c, f);
    return text;
}

// The command's flash session. In base mode (no firmware owns the flash) the
// part on chip select 0 is identified before the window is read; the table
// reads are then bounded by the flash size.
FlashSession windowSession() {
    // A failed initialization is only logged at debug level. The session is still returned, and
    // later flash table reads report their own failures.
    FlashSession session = flashSessionOf(cliSelectedDevice());
    if (session.switchMode == SWITCH_MODE_BASE && ssFlashOpInitialize(session, false, 0, nullptr) != 0)
        cliDebug("Unable to initialize the flash device handlers.");
    return session;
}

// --------------------------------------------------------------------------
// Basic details
// --------------------------------------------------------------------------

int showBasic() {
    // In JSON mode each line becomes a key of one "show-info" object, which is appended to the
    // collections only if the command reaches its end. An early failure therefore emits nothing in
    // JSON.
    const TesselDeviceInfo* r = record();
    JsonNode info;
    jsonInitObject("show-info", "show-info", &info);
    const bool json = jsonIsActive();
    auto line = [&](const char* label, const char* key, const std::string& value) {
        if (json)
            jsonAddKeyString(&info, key, key, value.c_str());
        else
            cliPrintLine("%-20s : %s", label, value.c_str());
    };
    line("Product Details", "product-details", cliSelectedDevice()->displayName);
    line("Switch Mode", "switch-mode", switchModeText(r->revisionOrMode));
    // The location is printed only when at least one of segment, bus, device or function is
    // nonzero. An all-zero location is taken to mean that none is known.
    if (r->pciSegment != 0 || r->pciBus != 0 || r->pciDevice != 0 || r->pciFunction != 0) {
        char location[32];
        std::snprintf(location, sizeof location, "%02X:%02X:%02X:%02X", r->pciSegment, r->pciBus,
                      r->pciDevice, r->pciFunction);
        line("PCI Bus Location", "pci-address", location);
    }
    const FlashSession session = windowSession();
    std::vector<uint8_t> table;
    // Both firmware copies start as invalid. An entry's text is replaced only when its header
    // passes signature validation.
    std::string copies[2] = {"Invalid/Not available", "Invalid/Not available"};
    bool seen[2] = {false, false};
    // Flash table entries with id 2 and 3 are the two firmware copies, mapped to copies[0] and
    // copies[1] by e.id - 2. Entries with other ids are ignored, and a copy with no entry in the
    // table is not printed at all.
    if (ftbl::readFlashTable(session, &table) == 0) {
        for (uint32_t i = 0; i < ftbl::entryCount(table.data()); ++i) {
            const ftbl::Entry e = ftbl::entryAt(table.data(), i);
            if (e.id != 2 && e.id != 3)
                continue;
            uint8_t header[fwimg::kHeaderSize];
            // A header that cannot be read aborts the whole command with CLI_FAILED, including the
            // mode and location lines already gathered for JSON.
            if (!ftbl::windowRead(session, e.offset, header, sizeof header)) {
                cliError("Unable to get the firmware header.");
                return CLI_FAILED;
            }
            const int copy = e.id - 2;
            seen[copy] = true;
            imgcheck::Lines trace;
            const int signature =
                fwimg::orriniFwImgValidateSignature(header, cliSelectedDevice()->family, &trace);
            // The validation trace is reported whether or not the signature passed, so a failing
            // copy explains itself before its line shows "Invalid/Not available".
            imgcheck::report(trace, g_out);
            if (signature == 0) {
                char version[32];
                fwimg::versionText(header, version, sizeof version);
                copies[copy] = version;
            }
        }
    } else {
        // When the table itself cannot be read, both copies are still listed with their invalid
        // text, so that the output shows they could not be determined.
        seen[0] = seen[1] = true;
    }
    if (seen[0])
        line("FW Version (Copy 1)", "fw-version-copy-1", copies[0]);
    if (seen[1])
        line("FW Version (Copy 2)", "fw-version-copy-2", copies[1]);
    // Temperature is shown only in the two base modes and is omitted in synthetic mode.
    if (r->revisionOrMode == SWITCH_MODE_BASE || r->revisionOrMode == SWITCH_MODE_BASE_WITH_iSSW)
        line("Temperature", "temperature", temperatureText());
    line("System Time", "system-time", cliTimestamp());
    if (json)
        jsonAppend(jsonCollections(), &info);
    return CLI_OK;
}

// --------------------------------------------------------------------------
// -ftbl
// --------------------------------------------------------------------------

int showFlashTable() {
    // JSON output and text output go through separate flash table formatters. Only the text
    // formatter takes the generation flag.
    const FlashSession session = windowSession();
    if (jsonIsActive()) {
        JsonNode node;
        jsonInitObject("flash-table-info", "flash-table-info", &node);
        if (ftbl::displayFlashTableJson(session, &node) != 0)
            return CLI_FAILED;
        jsonAppend(jsonCollections(), &node);
        return CLI_OK;
    }
    return ftbl::displayFlashTable(session, orrin2()) == 0 ? CLI_OK : CLI_FAILED;
}

// --------------------------------------------------------------------------
// -spi
// --------------------------------------------------------------------------

// One status register of the part (opcode out, one byte in).
bool readStatus(SpiParams* p, uint8_t opcode, uint8_t* value) {
    // Sends the one-byte opcode and reads a single byte back. Only SSPI_OK counts as success, and
    // callers skip their lines silently on failure.
    return sspiManualDataTransfer(p, 0, &opcode, 1, value, 1) == SSPI_OK;
}

const char* yesNo(bool b) {
    return b ? "YES" : "No";
}

// Dispatches on the low byte of the JEDEC manufacturer code. Each branch reads the status register
// with opcode 0x05 and decodes it with that vendor's own bit layout. Some branches also read
// further registers (0x35, 0x15, 0x48). Unknown vendors get the raw ID and status byte only.
void manufacturerBlock(SpiParams* p) {
    const uint32_t id = p->flashInfo.manufacturer & 0xFF;
    uint8_t v = 0;
    switch (id) {
    case 0xC2:
        cliPrintLine("%25s : Macronix (0x%X)", "Manufacturer ID", id);
        if (readStatus(p, 0x05, &v)) {
            cliPrintLine("%25s : 0x%X", "Status Register", v);
            // Any nonzero bit in field 5..2 counts as protected. For example, status 0x1C gives
            // bits 7, which prints YES.
            cliPrintLine("%25s : %s", "Block Protected", yesNo(bits(v, 5, 2) != 0));
            cliPrintLine("%25s : %s", "Quad Mode", (v & 0x40) ? "Enabled" : "Disabled");
        }
        break;
    case 0x01:
        cliPrintLine("%25s : Spansion (0x%X)", "Manufacturer ID", id);
        if (readStatus(p, 0x05, &v)) {
            cliPrintLine("%25s : 0x%X", "Status Register", v);
            // This vendor's protection field is one bit narrower (4..2) than the Macronix and
            // Winbond field.
            cliPrintLine("%25s : %s", "Block Protected", yesNo(bits(v, 4, 2) != 0));
            cliPrintLine("%25s : %s", "Program Error", yesNo((v & 0x40) != 0));
            cliPrintLine("%25s : %s", "Erase Error", yesNo((v & 0x20) != 0));
        }
        if (readStatus(p, 0x35, &v)) {
            cliPrintLine("%25s : 0x%X", "Configuration Register", v);
            cliPrintLine("%25s : %s", "Quad Mode", (v & 0x02) ? "Enabled" : "Disabled");
        }
        break;
    case 0xEF:
        cliPrintLine("%25s : Winbond (0x%X)", "Manufacturer ID", id);
        if (readStatus(p, 0x05, &v)) {
            cliPrintLine("%25s : 0x%X", "Status Register", v);
            cliPrintLine("%25s : %s", "Block Protected", yesNo(bits(v, 5, 2) != 0));
        }
        if (readStatus(p, 0x35, &v)) {
            cliPrintLine("%25s : %s", "Quad Mode", (v & 0x02) ? "Enabled" : "Disabled");
            cliPrintLine("%25s : 0x%X", "Status Register 2", v);
        }
        if (readStatus(p, 0x15, &v))
            cliPrintLine("%25s : 0x%X", "Status Register 3", v);
        break;
    case 0x9D:
        cliPrintLine("%25s : Issi (0x%X)", "Manufacturer ID", id);
        if (readStatus(p, 0x05, &v)) {
            cliPrintLine("%25s : 0x%X", "Status Register", v);
            cliPrintLine("%25s : %s", "Block Protected", yesNo(bits(v, 5, 2) != 0));
            cliPrintLine("%25s : %s", "Flash Mode", (v & 0x40) ? "Quad" : "Single");
        }
        if (readStatus(p, 0x48, &v))
            cliPrintLine("%25s : 0x%X", "Function Register", v);
        break;
    case 0x20:
        cliPrintLine("%25s : Micron (0x%X)", "Manufacturer ID", id);
        if (readStatus(p, 0x05, &v)) {
            cliPrintLine("%25s : 0x%X", "Status Register", v);
            cliPrintLine("%25s : %s", "Block Protected", yesNo(bits(v, 4, 2) != 0));
        }
        break;
    default:
        cliPrintLine("%25s : 0x%X", "Manufacturer ID", id);
        if (readStatus(p, 0x05, &v))
            cliPrintLine("%25s : 0x%X", "Status Register", v);
        break;
    }
}

int showSpi(uint32_t chipSelect) {
    // Taking the flash restarts the firmware at release: one run at a time.
    CliDeviceLock lock;
    // A second show -spi or show -sbr on the same device fails here instead of waiting, because
    // the lock is held until this function returns.
    if (!lock.acquire(cliSelectedDevice()))
        return CLI_FAILED;
    cliPrintLine("Initializing the SPI flash...");
    FlashSession session = flashSessionOf(cliSelectedDevice());
    // The scope takes the flash for as long as it lives and gives it back when the function
    // returns on any path below.
    FlashAccessScope access(session);
    if (!access.acquired()) {
        cliError("Unable to hold the IOP in reset state.");
        return CLI_FAILED;
    }
    SpiParams p;
    // On identification failure only placeholder text is printed. The command fails without any of
    // the properties that follow.
    if (ssFlashOpInitializeForShow(session, chipSelect, &p) != 0) {
        cliPrintLine("%-20s : %s", "Manufacturer ID", "Unknown");
        cliPrintLine("%-20s : %s", "Mode Support", "Serial Mode");
        return CLI_FAILED;
    }
    // On the second generation, chip selects 3 and 4 belong to the second SPI controller and are
    // renumbered from 0. For example, -cs 4 prints SPI 1, chip select 1. Other families always
    // print SPI 0, chip select 0.
    const bool secondController = orrin2() && chipSelect > 2;
    cliPrintLine("SPI Flash Properties:");
    cliPrintLine("%25s : %d", "SPI", secondController ? 1 : 0);
    cliPrintLine("%25s : %d", "Chip Select",
                 static_cast<int>(orrin2() ? (secondController ? chipSelect - 3 : chipSelect) : 0));
    cliPrintLine("%25s : 0x%X", "Device ID", p.flashInfo.jedecId);
    manufacturerBlock(&p);
    // Each support line prints one bit of the capability word: bit 0 for lock/unlock, bit 1 for
    // bulk erase, and bits 2 to 5 for the CFI/SFDP features.
    const uint32_t caps = p.flashInfo.capabilityFlags;
    cliPrintLine("%25s : %x", "Bulk Erase Support", (caps >> 1) & 1);
    cliPrintLine("%25s : %x", "Lock/Unlock Support", caps & 1);
    cliPrintLine("%25s : %x", "CFI Support Support", (caps >> 2) & 1);
    cliPrintLine("%25s : %x", "SDFP Basic Support", (caps >> 3) & 1);
    cliPrintLine("%25s : %x", "SDFP Sector Map Support", (caps >> 4) & 1);
    cliPrintLine("%25s : %x", "SDFP 4-Byte Support", (caps >> 5) & 1);
    cliPrintLine("%25s : %x", "Suspend Capable", caps >> 7);
    cliPrintLine("%25s : 0x%X bytes", "Total Size", p.flashInfo.size);
    cliPrintLine("%25s : 0x%X bytes", "Page Size", p.flashInfo.page);
    // The number of erase units the part holds.
    const uint32_t unit = p.eraseUnit != 0 ? p.eraseUnit : 0x10000;
    cliPrintLine("%25s : 0x%X", "Total Erase Blocks", p.flashInfo.size / unit);
    return CLI_OK;
}

// --------------------------------------------------------------------------
// -hw
// --------------------------------------------------------------------------

void flag(const char* label, uint32_t value, unsigned bit) {
    // Prints a single bit of value as 0 or 1 under the given label.
    cliPrintLine("%25s : %d", label, static_cast<int>((value >> bit) & 1));
}

void showHardware() {
    // Register addresses and bit layouts differ by generation. gen2 chooses the layout for every
    // block below, and the second-generation path returns before the first-generation power-on
    // sense block.
    const uint32_t mode = record()->revisionOrMode;
    const bool gen2 = orrin2();
    cliPrintLine("Switch Info: ");
    cliPrintLine("%25s : %s", "Product Details", cliSelectedDevice()->displayName);
    cliPrintLine("%25s : %s", "Switch Mode", switchModeText(mode));
    cliPrintLine("%s", "");

    cliPrintLine("GEP 72-bit Unique Silicon Identification: ");
    // The 72-bit ID is printed high part first: the low byte of 0x609F0628, then 0x609F0624 and
    // 0x609F0620 as eight hex digits each, joined into one number.
    cliPrint("%25s : ", "Unique ID (0x609F0620)");
    cliPrint("0x%02X", reg(0x609F0628) & 0xFF);
    cliPrint("%08X", reg(0x609F0624));
    cliPrint("%08X\n", reg(0x609F0620));
    cliPrintLine("%25s : 0x%08X", "UTP Reg 0 (0x6080020C)", reg(0x6080020C));
    cliPrintLine("%25s : 0x%08X", "UTP Reg 4 (0x60800210)", reg(0x60800210));
    cliPrintLine("%25s : 0x%08X", "UTP Reg 8 (0x60800214)", reg(0x60800214));
    cliPrintLine("%25s : 0x%08X", "UTP Reg C (0x60800218)", reg(0x60800218));

    cliPrintLine("%s", "");
    cliPrintLine("PLL Status Register :");
    if (gen2) {
        const uint32_t v = reg(0xFFF00094);
        cliPrintLine("%25s : 0x%08X", "Reg Value (0xFFF00094)", v);
        flag("CpllSys Lock Status", v, 0);
        // Bits 1 to 8 hold the lock status of eight per-station PLLs. Bit 0 is the system PLL and
        // bit 9 is the SSC PLL.
        for (unsigned i = 0; i < 8; ++i) {
            char label[32];
            std::snprintf(label, sizeof label, "CpllS%u Lock Status", i);
            flag(label, v, 1 + i);
        }
        flag("CpllSsc Lock Status", v, 9);
    } else {
        const uint32_t v = reg(0xFFF00098);
        cliPrintLine("%25s : 0x%08X", "Reg Value (0xFFF00098)", v);
        flag("SysPll0 Lock Status", v, 0);
        flag("SysPll1 (S0PcePll)", v, 1);
        flag("SysPll2 (S1PcePll)", v, 2);
        flag("SysPll3 (S2PcePll)", v, 3);
        flag("SysPll4 (S3PcePll)", v, 4);
        flag("SscPll Lock Status", v, 5);
    }

    cliPrintLine("%s", "");
    cliPrintLine("Clock Configuration Reset Status :");
    const uint32_t ccr = reg(0xFFF000A0);
    cliPrintLine("%25s : 0x%08X", "Reg Value (0xFFF000A0)", ccr);
    // One reset-deassert bit per PCIe station: eight on the second generation and four otherwise,
    // at bits 0 upward.
    for (unsigned i = 0; i < (gen2 ? 8u : 4u); ++i) {
        char label[32];
        std::snprintf(label, sizeof label, "S%uPcePerstN", i);
        flag(label, ccr, i);
    }
    static const char* const kBootLoc[] = {"0x0000_0400", "0x0004_0400", "0x0008_0400",
                                           "0x000C_0400", "0x0010_0400", "0x0014_0400"};
    // The 3-bit field can hold 0 to 7. Only 0 to 5 have a table entry, and the guard prints
    // "Unknown" for the rest instead of indexing past the end.
    const uint32_t loc = bits(ccr, 21, 19);
    cliPrintLine("%25s : %s", "SBLHwBootLoc", loc < 6 ? kBootLoc[loc] : "Unknown");
    static const char* const kStat[] = {
        "SBL_HW_STAT_CHECKSUM_PASS", "SBL_HW_STAT_CHECKSUM_FAIL", "SBL_HW_STAT_SIG_FAIL",
        "SBL_HW_STAT_BOOT_LOADING",  "SBL_HW_STAT_BOOT_DISABLED", "SBL_HW_STAT_BOOT_DISABLED_SECBOOT_FAIL"};
    // Bits 30..28 give the boot loader status. As with the boot location, values 6 and 7 have no
    // name.
    const uint32_t stat = bits(ccr, 30, 28);
    cliPrintLine("%25s : %s", "SBLHWStat", stat < 6 ? kStat[stat] : "Unknown");
    flag("PCDValid", ccr, 31);

    cliPrintLine("%s", "");
    cliPrintLine("CCR System Error Status Register :");
    const uint32_t err = reg(0xFFF000A8);
    cliPrintLine("%25s : 0x%08X", "Reg Value (0xFFF000A8)", err);
    flag("SystemError", err, 0);
    flag("KrvFatalError", err, 1);
    // The first generation defines only bit 4 beyond the two common error bits. The second
    // generation adds watchdog, boot and per-station fatal bits.
    if (!gen2) {
        flag("DbgAck", err, 4);
    } else {
        flag("PorBisrTimeOut", err, 4);
        flag("ArmFlashSigFail", err, 5);
        flag("Watchdog0CPURst", err, 6);
        flag("Watchdog0SysRst", err, 7);
        flag("Watchdog1CPURst", err, 8);
        flag("Watchdog1SysRst", err, 9);
        flag("LocalCpuParityErr", err, 15);
        flag("SecureBootFail", err, 16);
        flag("SbrLoadFail", err, 18);
        // StationFatalError[i] is bit 20 + i, covering bits 20 to 28.
        for (unsigned i = 0; i < 9; ++i)
            cliPrintLine("      StationFatalError[%d] : %d", static_cast<int>(i),
                         static_cast<int>((err >> (20 + i)) & 1));
        flag("PsbStationFatal", err, 31);
    }
    cliPrintLine("%s", "");

    const uint32_t sense = reg(0xFFF0000C);
    if (gen2) {
        cliPrintLine("Power On Sense (PIN):");
        cliPrintLine("%25s : 0x%08X", "Reg Value (0xFFF0000C)", sense);
        cliPrintLine("%25s : %s", "SBRCsSel", (sense & 1) ? "SPI_CS_N[0]" : "SPI_FLASH_CS_N");
        // Bits 4..1 select the SBR. Values 0 to 5 load that single image, and 8 to 10 name a pair:
        // for example, 9 gives (9 - 8) * 2 = 2, so "Load SBR2 or SBR3". The values 6, 7 and 11 to
        // 15 all read as disabled.
        const uint32_t select = bits(sense, 4, 1);
        char text[64];
        if (select <= 5)
            std::snprintf(text, sizeof text, "Load SBR %u", select);
        else if (select >= 8 && select <= 10)
            std::snprintf(text, sizeof text, "Load SBR%u or SBR%u", (select - 8) * 2, (select - 8) * 2 + 1);
        else
            std::snprintf(text, sizeof text, "Disable SBL/SBR");
        cliPrint("%25s : %s", "SBR Image Select", text);
        cliPrint(" (0x%X)\n", select);
        cliPrintLine("%25s : %s", "SdbBaudRate",
                     (sense & 0x20) ? "TESSEL_BAUD_RATE_19200" : "TESSEL_BAUD_RATE_115200");
        cliPrintLine("%25s : %s", "UsePceClk", (sense & 0x40) ? "All SSC Isolation" : "All SRIS");
        cliPrintLine("%25s : 0x%X", "PortSel", bits(sense, 12, 7));
        for (unsigned i = 0; i < 8; ++i) {
            char label[16];
            std::snprintf(label, sizeof label, "Spare%u", i);
            flag(label, sense, 16 + i);
        }
        cliPrintLine("%25s : 0x%X", "DbgMode", bits(sense, 27, 24));
        cliPrintLine("%s", "");
        const uint32_t pcd = reg(0xFFF00010);
        cliPrintLine("Power On Sense (PCD): ");
        cliPrintLine("%25s : 0x%08X", "Reg Value (0xFFF00010)", pcd);
        cliPrintLine("%25s : 0x%X", "PCD RevID", bits(pcd, 3, 0));
        // Mapping for bits 6..4: 4 means hard secure, 5 adds debug ports, 6 and 7 mean tampered, 2
        // and 3 mean configurable, and 0 and 1 mean invalid. Only 4 and 5 count as secure.
        const uint32_t secure = bits(pcd, 6, 4);
        const char* secureText = secure == 4   ? "Hard Secure"
                                 : secure == 5 ? "Hard Secure with Debug Ports"
                                 : secure >= 6 ? "Tampered (Non-secure)"
                                 : secure >= 2 ? "Configurable Secure (Non-secure)"
                                               : "Invalid (Non-secure)";
        cliPrintLine("%25s : %s", "Secure Mode", secureText);
        flag("Disable PCIe Access", pcd, 7);
        cliPrintLine("%25s : 0x%X", "Lane Enable", bits(pcd, 10, 8));
        flag("CPU Core1 Disable", pcd, 13);
        cliPrintLine("%25s : %s", "Flash TRPH",
                     (pcd & (1u << 14)) ? "1(300us Reset Recovery)" : "0(38us Reset Recovery)");
        cliPrintLine("%25s : %s", "Jtag RevID", (pcd & (1u << 15)) ? "From PCD" : "From Hard Coded");
        cliPrintLine("%25s : 0x%04X", "Device ID", bits(pcd, 31, 16));
        const TesselDeviceInfo* r = record();
        // Parts whose identity matches these two values take the link speed cap from PCD bit 11.
        // All others read the strap field at bits 18..16 of 0xFFF001A8, where only 0, 3 and 4 have
        // a description.
        if ((r->identity1 & 0xFFFF) == 0xC030 && (r->identity2 & 0xFF) == 0xA0) {
            cliPrintLine("%25s : %s", "MaxLinkSpeed",
                         (pcd & (1u << 11)) ? "Upto PCI_DEVICE_LINK_SPEED_GEN_4"
                                            : "Upto PCI_DEVICE_LINK_SPEED_GEN_5");
        } else {
            const uint32_t speed = bits(reg(0xFFF001A8), 18, 16);
            cliPrintLine("%25s : %s", "MaxLinkSpeed",
                         speed == 3   ? "All ports enabled for upto Gen4 speed. Strap Gen4 asserted."
                         : speed == 4 ? "All ports enabled for upto Gen5 speed. Strap Gen5 asserted."
                         : speed == 0 ? "All ports default Gen1 speed. Strap Gen1 asserted."
                                      : "Unknown.");
        }
        return;
    }
    cliPrintLine("Power On Sense :");
    // Unlike the second-generation branch, this raw value prints without a 0x prefix.
    cliPrintLine("%25s : %08X", "Reg Value (0xFFF0000C)", sense);
    cliPrintLine("%25s : %s", "SBRCsSel", (sense & 1) ? "SPI_CS_N[0]" : "SPI_FLASH_CS_N");
    flag("SBLDisable", sense, 1);
    cliPrintLine("%25s : %s", "SdbBaudRate",
                 (sense & 4) ? "TESSEL_BAUD_RATE_19200" : "TESSEL_BAUD_RATE_115200");
    cliPrintLine("%25s : %s", "UsePceClk", (sense & 8) ? "All SSC Isolation" : "All SRIS");
    cliPrintLine("%25s : %d", "PortSel", static_cast<int>(bits(sense, 7, 4)));
    for (unsigned i = 0; i < 6; ++i) {
        char label[16];
        std::snprintf(label, sizeof label, "Spare%u", i);
        flag(label, sense, 9 + i);
    }
    flag("EfusePCDValid", sense, 15);
    cliPrintLine("%25s : 0x%X", "EfusePCD 3to0", bits(sense, 19, 16));
    static const char* const kProduct[] = {"Multi-Host IOC Enabled", "Storage Expansion Enabled",
                                           "Smart Switch Enabled", "Base Switch Enabled"};
    // The two-bit field can only be 0 to 3, so it always indexes one of the four product types.
    cliPrintLine("%25s : %s", "EfusePCD ProdType", kProduct[bits(sense, 21, 20)]);
    flag("Efuse SecureBoot", sense, 23);
    static const char* const kLanes[] = {"SBL_HW_ENABLE_LANE_NUM_96", "SBL_HW_ENABLE_LANE_NUM_80",
                                         "SBL_HW_ENABLE_LANE_NUM_64", "SBL_HW_ENABLE_LANE_NUM_48",
                                         "SBL_HW_ENABLE_LANE_NUM_32", "SBL_HW_ENABLE_LANE_NUM_24"};
    // Three bits can reach 7, but only the six lane counts 0 to 5 are named. Anything else prints
    // "Unknown".
    const uint32_t lanes = bits(sense, 26, 24);
    cliPrintLine("%25s : %s", "EnableLaneNumber", lanes < 6 ? kLanes[lanes] : "Unknown");
    static const char* const kSpeed[] = {"PCI_DEVICE_LINK_SPEED_GEN_1", "PCI_DEVICE_LINK_SPEED_GEN_2",
                                         "PCI_DEVICE_LINK_SPEED_GEN_3", "PCI_DEVICE_LINK_SPEED_GEN_4"};
    // Bits 17..16 can only be 0 to 3, which matches the four entries of kSpeed.
    cliPrintLine("%25s : %s", "MaxLinkSpeed", kSpeed[bits(reg(0xFFF00170), 17, 16)]);
}

// --------------------------------------------------------------------------
// Options
// --------------------------------------------------------------------------

struct ShowOptions {
    // Set by parseShow. At most one of sbr, ftbl, spi and hw survives parsing, and cs is accepted
    // only together with spi.
    bool sbr = false, ftbl = false, spi = false, hw = false, cs = false;
    // Meaningful only when cs is set. Otherwise showSpi receives the default 0.
    uint32_t chipSelect = 0;
};

// Parses the words after "show" against the variant's option table (the in-band
// one has only -sbr and -ftbl); 0 accepted.
int parseShow(uint32_t n, char** words, const CommandOption* table, ShowOptions* o) {
    // Starts at 1 because words[0] is the command word itself.
    for (uint32_t i = 1; i < n; ++i) {
        const char* w = words[i];
        // Words absent from the variant's table are refused here. That is how the in-band variant
        // rejects -spi, -hw and -cs.
        const CommandOption* row = cliFindOption(table, w);
        if (row == nullptr) {
            cliError("Invalid command. Unknown argument '%s' specified.", w);
            cliOptionRefused(w);
            hint();
            return 1;
        }
        if (cliRowIs(row, "-sbr"))
            o->sbr = true;
        else if (cliRowIs(row, "-ftbl"))
            o->ftbl = true;
        else if (cliRowIs(row, "-spi"))
            o->spi = true;
        else if (cliRowIs(row, "-hw"))
            o->hw = true;
        else if (cliRowIs(row, "-cs")) {
            o->cs = true;
            const char* v = i + 1 < n ? words[i + 1] : nullptr;
            // Accepts only up to 10 decimal digits, so strtoull cannot overflow. An empty value, a
            // missing value, "-1", "12345678901" and "5" are all refused by the check below.
            bool digits = v != nullptr && v[0] != '\0' && std::strlen(v) <= 10;
            for (const char* c = v; digits && *c != '\0'; ++c)
                digits = *c >= '0' && *c <= '9';
            const unsigned long long value = digits ? std::strtoull(v, nullptr, 10) : ~0ull;
            if (!digits || value > kMaxChipSelect) {
                cliError("Invalid chip select value. Chip select can be only between 0 to 4");
                hint();
                return 1;
            }
            o->chipSelect = uint32_t(value);
            // Skips the value word so that it is not looked up as an option.
            ++i;
        }
    }
    // Counts distinct modes, not words. Repeating the same flag, as in "-ftbl -ftbl", passes this
    // check, while "-ftbl -hw" fails it.
    if (int(o->sbr) + int(o->ftbl) + int(o->spi) + int(o->hw) > 1) {
        cliError("Invalid command or syntax.");
        hint();
        return 1;
    }
    if (o->cs && !o->spi) {
        cliError("Unknown command option '-cs' for the given syntax.");
        hint();
        return 1;
    }
    return 0;
}

// --------------------------------------------------------------------------
// The in-band variant
// --------------------------------------------------------------------------

// A whole region buffer (its size, then one read of all of it); an empty
// region counts as unreadable.
int readRegionBuffer(uint32_t bufferId, std::vector<uint8_t>* data) {
    // The region is read from offset 0 with no explicit length, so its whole contents land in
    // data. A successful read that returns nothing still returns 1. The same signature lets this
    // function be passed to the in-band flash table formatter as its region reader.
    if (TesselBufferReadRegion(cliSelectedHandle(), uint8_t(bufferId), 0, data, nullptr) !=
        TESSEL_STATUS_SUCCESS)
        return 1;
    return data->empty() ? 1 : 0;
}

// A configuration page of at least its 4-byte header.
bool readPage(uint16_t page, uint8_t region, std::vector<uint8_t>* out) {
    // Pages shorter than their 4-byte header are treated as failed reads, even when the call
    // itself succeeded.
    return TesselBufferReadConfigPage(cliSelectedHandle(), page, region, out, nullptr) ==
               TESSEL_STATUS_SUCCESS &&
           out->size() >= 4;
}

// Text of bytes [from, from + max) up to the first NUL; printable only.
std::string boundedText(const std::vector<uint8_t>& page, size_t from, size_t max) {
    std::string s;
    // Stops at the first NUL, at the end of the page or after max bytes, whichever comes first.
    // Bytes outside 0x20..0x7E become '.'. For example, "AB\x01C\0" yields "AB.C".
    for (size_t i = from; i < page.size() && i < from + max && page[i] != 0; ++i)
        s.push_back(page[i] >= 0x20 && page[i] < 0x7F ? char(page[i]) : '.');
    return s;
}

std::string trimLeft(const std::string& s) {
    // A string of only spaces yields an empty string, which callers print as "Not Available".
    const size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first);
}

std::string trimRight(std::string s) {
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

void secureBoot() {
    // The second generation keeps the enable flag and the status in separate registers. The status
    // index is the low two bits of 0xFFE80000.
    if (orrin2()) {
        const uint32_t enabled = reg(0xFFFF0504);
        cliPrintLine("%-25s : %s", "Secure Boot Enabled", enabled != 0 ? "YES" : "NO");
        if (enabled != 0) {
            static const char* const kStatus[] = {"Disabled", "Boot in Progress", "Failed", "Passed"};
            cliPrintLine("%-25s : %s", "Secure Boot Status", kStatus[reg(0xFFE80000) & 3]);
        }
        return;
    }
    // On other generations one register holds both: bit 0 is the enable, and the low two bits
    // index the status text.
    const uint32_t v = reg(0xFFF000A4);
    cliPrintLine("%-25s : %s", "Secure Boot Enabled", (v & 1) ? "YES" : "NO");
    if (v & 1) {
        static const char* const kStatus[] = {"Unknown", "Boot in Progress", "Failed", "Passed"};
        cliPrintLine("%-25s : %s", "Secure Boot Status", kStatus[v & 3]);
    }
}

int showInBandBasic() {
    const TesselDeviceInfo* r = record();
    std::vector<uint8_t> page;
    // Requires at least 48 bytes so that the fixed offsets up to 47 (revisions, time stamp,
    // product name) exist. The platform name runs from byte 40 to the end of the page.
    if (readPage(0xE007, 0, &page) && page.size() >= 48) {
        // Each 4-byte revision is printed most significant byte first: bytes 11 to 8, then bytes
        // 15 to 12.
        cliPrintLine("%-25s : %02d:%02d:%02d:%02d", "Mfg. Associated FW Rev", page[11], page[10], page[9],
                     page[8]);
        cliPrintLine("%-25s : %02d:%02d:%02d:%02d", "Mfg. Revision", page[15], page[14], page[13], page[12]);
        cliPrintLine("%-25s : %s", "Product Name", boundedText(page, 20, 20).c_str());
        std::string platform = trimLeft(boundedText(page, 40, page.size() - 40));
        cliPrintLine("%-25s : %s", "Platform Name", platform.empty() ? "Not Available" : platform.c_str());
        // The packed stamp prints fields in this order: bits 11..8, 16..12, 7..0, then 21..17 and
        // 27..22 after the gap.
        const uint32_t stamp = bytes::le32(page.data() + 16);
        cliPrintLine("%-25s : %02d/%02d/%02d  %02d:%02d", "Mfg. Time Stamp", bits(stamp, 11, 8),
                     bits(stamp, 16, 12), bits(stamp, 7, 0), bits(stamp, 21, 17), bits(stamp, 27, 22));
    }
    // Standard INQUIRY data and the unit serial number page.
    uint8_t inquiry[96] = {};
    const bool haveInquiry = TesselScsiInquiry(cliSelectedHandle(), 0, 0, inquiry, sizeof inquiry) == 0;
    uint8_t serial[64] = {};
    // Accepted only when the returned page code is 0x80 and its length byte is nonzero. The copy
    // is capped at the 60 bytes that follow the 4-byte header.
    if (TesselScsiInquiry(cliSelectedHandle(), 1, 0x80, serial, sizeof serial) == 0 && serial[1] == 0x80 &&
        serial[3] > 0) {
        std::vector<uint8_t> s(serial + 4, serial + 4 + std::min<size_t>(serial[3], sizeof serial - 4));
        cliPrintLine("%-25s : %s", "Platform Serial", trimRight(boundedText(s, 0, s.size())).c_str());
    } else {
        cliPrintLine("Unable to fetch serial number from Inquiry Page");
        cliPrintLine("%-25s : %s", "Platform Serial", "Not Available");
    }
    // The standard inquiry fields sit at fixed offsets: vendor at 8 to 15, product at 16 to 31 and
    // revision at 32 to 35. Each is trimmed of trailing padding spaces.
    std::vector<uint8_t> inq(inquiry, inquiry + sizeof inquiry);
    cliPrintLine("%-25s : %s", "Product Id",
                 haveInquiry ? trimRight(boundedText(inq, 16, 16)).c_str() : "Not Available");
    const uint32_t v = r->firmwareVersion;
    cliPrintLine("%-25s : %02d.%02d.%02d.%02d", "Firmware Version", v >> 24, (v >> 16) & 0xFF,
                 (v >> 8) & 0xFF, v & 0xFF);
    cliPrintLine("%-25s : %s", "SAS Address", cliFormatWwid(tesselSasAddress(*r)));
    cliPrintLine("%-25s : %s", "Vendor Id",
                 haveInquiry ? trimRight(boundedText(inq, 8, 8)).c_str() : "Not Available");
    cliPrintLine("%-25s : 0x%04X", "Mfg. Product Id", r->identity1);
    cliPrintLine("%-25s : %s", "Revision Level",
                 haveInquiry ? trimRight(boundedText(inq, 32, 4)).c_str() : "Not Available");
    std::vector<uint8_t> image;
    // Region 0xE1 is passed to the image contents check, and its report is printed only when the
    // region could be read and is not empty.
    if (readRegionBuffer(0xE1, &image) == 0)
        imgcheck::report(fwimg::fwImgContents(image.data(), uint32_t(image.size())), g_out);
    secureBoot();
    cliPrintLine("%-25s : %s", "Security Version Number", "Not Applicable/Unavailable");
    cliPrintLine("%-25s : %02X:%02X:%02X:%02X", "PCI Bus Location", r->pciSegment, r->pciBus, r->pciDevice,
                 r->pciFunction);
    int32_t tenths = 0;
    if (TesselGetTemperature(cliSelectedHandle(), &tenths) == 0) {
        // Fahrenheit is kept in tenths so that both scales show one decimal. For example, 255
        // gives 255 * 9 / 5 + 320 = 779, printed as "25.5 *C / 77.9 *F". std::abs keeps the tenths
        // digit positive for readings below zero.
        const int32_t f10 = tenths * 9 / 5 + 320;
        cliPrintLine("%-25s : %d.%d *C / %d.%d *F", "Temperature *C/*F", tenths / 10, std::abs(tenths % 10),
                     f10 / 10, std::abs(f10 % 10));
    } else {
        cliPrintLine("%-25s : %s", "Temperature *C/*F", "Not available");
    }
    return CLI_OK;
}

// The SBR of each SBR/bootloader copy, read whole through its region buffer
// (the SBR sits 1024 bytes into the region).
int showInBandSbr() {
    const uint32_t family = cliSelectedDevice()->family;
    // Copies 0 and 1 are read from region buffers 0x80 and 0x81.
    for (uint32_t copy = 0; copy < 2; ++copy) {
        cliPrintLine("%20s : %d", "SBR Region Id", static_cast<int>(copy));
        std::vector<uint8_t> region;
        uint32_t size = 0;
        const bool readable =
            readRegionBuffer(0x80 + copy, &region) == 0 && region.size() >= sbr::kRegionMinimum;
        const uint8_t* s = readable ? region.data() + sbr::kRegionPrefix : nullptr;
        const uint32_t length = readable ? uint32_t(region.size() - sbr::kRegionPrefix) : 0;
        // Any failure falls through to the same invalid lines: a short region, a signature that
        // does not match the device family, a size calculation that reports an error, or a
        // computed size larger than the bytes read. The loop then moves on to the next copy.
        if (!readable || !sbr::sbrSignatureMatchesDevice(bytes::le32(s), family) ||
            imgcheck::report(sbr::sbrCalculateSize(s, length, &size), g_out) != 0 || size > length) {
            cliPrintLine("%5s %20s : %s", "", "Validation", "Invalid/Unknown Image");
            cliPrintLine("%5s %20s : %s", "", "Image Size", "Unknown");
            cliPrintLine("%s", "");
            continue;
        }
        // The raw version word is followed by a dotted form built from bytes 507 down to 504 of
        // the SBR.
        cliPrintLine("%5s %20s : %08X (%d.%d.%d.%d)", "", "SBR Version", bytes::le32(s + sbr::kVersionOffset),
                     s[507], s[506], s[505], s[504]);
        // The checksum covers only the computed image size, not the rest of the region.
        const int checksum = imgcheck::report(sbr::orriniSBRValidateChecksum(s, size), g_out);
        cliPrintLine("%5s %20s : %s", "", "Validation", checksum == 0 ? "Checksum Good" : "Invalid checksum");
        cliPrintLine("%5s %20s : %d bytes", "", "Image Size", static_cast<int>(size));
        cliPrintLine("%s", "");
    }
    return CLI_OK;
}

} // namespace

// Option table for the flash-based variant, ended by the all-null row that cliFindOption scans up
// to.
const CommandOption g_ssShowOptions[] = {
    {"-sbr", OPT_FLAG, "the SBR images of every SBR region"},
    {"-ftbl", OPT_FLAG, "the flash table"},
    {"-spi", OPT_FLAG, "the SPI flash properties of a chip select"},
    {"-hw", OPT_FLAG, "CCR, power-on sense, silicon and miscellaneous details"},
    {"-cs", OPT_DEC32, "with -spi: chip select 0 to 4 (default 0)"},
    {nullptr, 0, nullptr},
};

// The in-band table offers only -sbr and -ftbl. Any other word fails in parseShow as an unknown
// argument.
const CommandOption g_ssShowInBandOptions[] = {
    {"-sbr", OPT_FLAG, "the SBR images of the SBR and boot loader regions"},
    {"-ftbl", OPT_FLAG, "the flash table"},
    {nullptr, 0, nullptr},
};

// After parsing, at most one mode flag can be set, so the if chain picks exactly one action. With
// no flag it falls back to the basic summary.
int ssShowExecute(ArgWord argWord, char** words) {
    if (cliSelectedDevice() == nullptr) {
        cliError("Please select valid device. Device is not selected.");
        return CLI_FAILED;
    }
    ShowOptions o;
    if (parseShow(argWordCount(argWord), words, g_ssShowOptions, &o) != 0)
        return CLI_FAILED;
    // In check-only mode the command stops after validation, without touching the device.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    if (o.sbr) {
        // The slots are read with the flash taken from the firmware, whose
        // release restarts it: one run at a time, as for -spi.
        CliDeviceLock lock;
        if (!lock.acquire(cliSelectedDevice()))
            return CLI_FAILED;
        FlashSession session = flashSessionOf(cliSelectedDevice());
        // -1 and 0 are passed as given to the SBR display. The lock is released when this scope
        // returns.
        return ssSbrShowInformation(session, -1, 0);
    }
    if (o.ftbl)
        return showFlashTable();
    if (o.spi)
        return showSpi(o.chipSelect);
    if (o.hw) {
        showHardware();
        return CLI_OK;
    }
    return showBasic();
}

// Serves switches reached over SCSI. Everything here goes through region buffers, configuration
// pages and inquiry data rather than the SPI engine.
int ssShowInBandExecute(ArgWord argWord, char** words) {
    if (cliSelectedDevice() == nullptr) {
        cliError("Please select valid device. Device is not selected.");
        return CLI_FAILED;
    }
    ShowOptions o;
    if (parseShow(argWordCount(argWord), words, g_ssShowInBandOptions, &o) != 0)
        return CLI_FAILED;
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    // The flash table is read through readRegionBuffer as a callback, not through a flash session.
    if (o.ftbl)
        return ftbl::displayFlashTableInBand(readRegionBuffer) == 0 ? CLI_OK : CLI_FAILED;
    if (o.sbr)
        return showInBandSbr();
    return showInBandBasic();
}

// Lists the flash-based variant's options. Keep it in step with g_ssShowOptions and parseShow.
int ssShowHelp() {
    cliPrintLine("Show operations: ");
    cliPrintLine("%4s %s", " ", "show [-sbr | -ftbl | -spi [-cs <Chip Select>] | -hw]");
    cliPrintLine("%8s %s", " ", "No option : Firmware versions, switch mode, temperature and system time");
    cliPrintLine("%8s %s", " ", "-sbr  : SBR images of every SBR region");
    cliPrintLine("%8s %s", " ", "-ftbl : Flash table");
    cliPrintLine("%8s %s", " ", "-spi  : SPI flash properties of a chip select (-cs, 0 to 4, default 0)");
    cliPrintLine("%8s %s", " ", "-hw   : CCR, power-on sense, silicon and miscellaneous details");
    return 0;
}

// Lists only the two in-band options, matching g_ssShowInBandOptions.
int ssShowInBandHelp() {
    cliPrintLine("Show operations: ");
    cliPrintLine("%4s %s", " ", "show [-sbr | -ftbl]");
    cliPrintLine("%8s %s", " ", "No option : Firmware, manufacturing and product information");
    cliPrintLine("%8s %s", " ", "-sbr  : SBR images of the SBR/bootloader regions");
    cliPrintLine("%8s %s", " ", "-ftbl : Flash table");
    return 0;
}
