// The switch's `mem` and `reset` commands: 32-bit reads and writes of the
// switch's internal address space, and the hard, soft and in-band resets
// (with the rediscovery that finds an in-band switch again afterwards).
#include "switch/commands.h"

#include <cstring>
#include <vector>

#include "cli/device.h"
#include "cli/device_lock.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/util.h"
#include "fwsvc/commands.h"
#include "switch/flash/arbitration.h"
#include "tessel/bytes.h"
#include "tessel/tessel.h"

namespace {

// Upper bound of one read, in dwords: 1024 dwords are 4096 bytes. parseSize maps any count longer
// than four digits to one more than this bound, so memRead rejects it.
constexpr uint32_t kMaxDwords = 1024;
// The result scsiDeviceReset gives when the reset was issued but the device was not found again.
// ssResetExecute handles it apart from success and failure.
constexpr int kResetNotFound = 15;
// Run modes compared with the shell's runMode(). In interactive mode a device that is not found
// again leads to the device list being printed. In one-line mode no rediscovery is tried at all.
constexpr uint32_t kRunModeInteractive = 1;
constexpr uint32_t kRunModeOneLine = 2;

// Printed after every syntax error of `mem`, below the specific message.
void memHint() {
    cliError("Use 'help mem' to display the detailed help menu.");
}

// Decimal dword count: digits only. At most four digits count; anything
// longer is out of range.
bool parseSize(const char* text, bool* isDecimal, uint32_t* size) {
    *isDecimal = text[0] != '\0';
    // Every character is checked, so a single non-digit anywhere clears isDecimal. For example
    // "12a" and "-3" are not decimal, and an empty word starts as not decimal.
    for (const char* c = text; *c != '\0'; ++c)
        if (*c < '0' || *c > '9')
            *isDecimal = false;
    // On failure *size is left untouched, so the caller's default value stays in place.
    if (!*isDecimal)
        return false;
    // The value is taken from the digits only up to four of them. For example "0999" gives 999,
    // while "00010" has five digits and becomes 1025, which memRead then rejects even though its
    // value is 10.
    const size_t digits = std::strlen(text);
    *size = digits > 4 ? kMaxDwords + 1 : cliParseDecimal(text);
    // memReadForm ignores this result and goes by *isDecimal instead.
    return true;
}

// Does the checks in order (size, alignment, range), then reads the bytes once and either writes
// them to a file or hex-dumps them.
int memRead(uint32_t address, uint32_t size, const char* file) {
    // A check-only run stops here, before the size or address are validated and before the device
    // is touched.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    if (size < 1 || size > kMaxDwords) {
        cliError("Invalid size specified. Size must be between 1 to 1024");
        return CLI_FAILED;
    }
    // The address must be a multiple of four; for example 0x1002 is refused.
    if (address % 4 != 0) {
        cliError("Invalid address value specified. Address must be dword aligned.");
        return CLI_FAILED;
    }
    // The byte count is formed in 64 bits; at most 1024 × 4 = 4096 bytes reach the read.
    const uint64_t length = uint64_t(size) * 4;
    // The range check takes the dword count, not the byte length.
    if (!cliMemoryRangeValid(address, size)) {
        cliError("Invalid range of operation.");
        return CLI_FAILED;
    }
    // The buffer is zero-filled and sized to the full byte length the read fills.
    std::vector<uint8_t> data(length, 0);
    if (TesselSwitchMemoryRead(cliSelectedHandle(), address, data.data(), uint32_t(length)) != 0) {
        cliError("Unable to perform the read operation.");
        return CLI_FAILED;
    }
    // A file name comes only from the `-o` form; without it the data goes to the console.
    if (file != nullptr) {
        if (cliWriteFile(file, data.data(), uint32_t(length)) != 0)
            return CLI_FAILED;
        cliPrintLine("File '%s' written successfully with '%d' bytes.", file, static_cast<int>(length));
        return CLI_OK;
    }
    // Each dump row is labelled from the starting address, so offsets show as switch addresses.
    cliHexDump(data.data(), uint32_t(length), address);
    return CLI_OK;
}

// Handles `mem -rd ADDRESS [SIZE] [-o FILE]`. words[0] is the command, words[1] is -rd and
// words[2] the hex address. ssMemExecute already guarantees 3 to 6 words.
int memReadForm(uint32_t n, char** words) {
    uint32_t address = 0;
    if (cliParseHex32(words[2], &address) != 0) {
        cliError("Invalid command. Invalid Address value specified.");
        memHint();
        return CLI_FAILED;
    }
    // With only the address given, one dword is read.
    if (n == 3)
        return memRead(address, 1, nullptr);
    uint32_t size = 1;
    uint32_t optionAt = 3;
    bool sized = false;
    // A fourth word that starts with '-' is taken as an option, not a size, so a negative size
    // ends up at the option check.
    if (words[3][0] != '-') {
        bool decimal = false;
        parseSize(words[3], &decimal, &size);
        if (!decimal) {
            cliError("Invalid command. Invalid integer value specified for Size.");
            memHint();
            return CLI_FAILED;
        }
        sized = true;
        optionAt = 4;
    }
    // For example `mem -rd 1000 8` has four words and optionAt becomes 4, so 8 dwords are read
    // from 0x1000.
    if (optionAt >= n)
        return memRead(address, size, nullptr);
    // -o is the only option accepted after the address or size.
    if (!cliOptionIs(g_ssMemOptions, words[optionAt], "-o")) {
        cliError("Invalid or unknown argument specified.");
        memHint();
        return CLI_FAILED;
    }
    // -o must be followed by exactly one file name and nothing more. That makes five words without
    // a size (`mem -rd 1000 -o f`) and six with one.
    if (n != (sized ? 6u : 5u)) {
        cliError("Invalid command. Invalid argument specified. ");
        memHint();
        return CLI_FAILED;
    }
    // The last word is the file name, by the count check above.
    return memRead(address, size, words[n - 1]);
}

// Handles `mem -wd ADDRESS DATA [-v]`. The address and data are both hex, and -v can only be the
// fifth word. Syntax errors are reported before a check-only run returns; the alignment check
// comes only after it.
int memWriteForm(uint32_t n, char** words) {
    uint32_t address = 0;
    uint32_t data = 0;
    if (cliParseHex32(words[2], &address) != 0) {
        cliError("Invalid command. Invalid Address value specified.");
        memHint();
        return CLI_FAILED;
    }
    // Three words means the data word is missing.
    if (n == 3) {
        cliError("Invalid command. Invalid data value specified for write.");
        memHint();
        return CLI_FAILED;
    }
    if (cliParseHex32(words[3], &data) != 0) {
        cliError("Invalid command. Invalid integer value specified for Data.");
        memHint();
        return CLI_FAILED;
    }
    bool readBack = false;
    if (n > 4) {
        if (!cliOptionIs(g_ssMemOptions, words[4], "-v")) {
            cliError("Invalid command. Invalid or unknown argument specified.");
            memHint();
            return CLI_FAILED;
        }
        readBack = true;
    }
    // A check-only run returns here, after the syntax checks but before the alignment check, the
    // lock and any write.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    if (address % 4 != 0) {
        cliError("Invalid address value specified. Address must be dword aligned.");
        return CLI_FAILED;
    }
    // A write changes the device: one run at a time.
    CliDeviceLock lock;
    // When the lock cannot be taken nothing is written.
    if (!lock.acquireSelected())
        return CLI_FAILED;
    uint8_t bytes4[4];
    // The dword goes out little-endian: data 0x12345678 is sent as 78 56 34 12.
    bytes::putLe32(bytes4, data);
    if (TesselSwitchMemoryWrite(cliSelectedHandle(), address, bytes4, 4) != 0) {
        cliError("Unable to perform the write operation.");
        return CLI_FAILED;
    }
    // Without -v a successful write returns without reading anything back.
    if (!readBack)
        return CLI_OK;
    uint8_t back[4] = {};
    // The same address is read back and decoded little-endian, the same way it was written.
    if (TesselSwitchMemoryRead(cliSelectedHandle(), address, back, 4) != 0) {
        cliError("Unable to perform the read operation.");
        return CLI_FAILED;
    }
    const uint32_t value = bytes::le32(back);
    // A mismatch fails the command even though the write itself succeeded.
    if (value != data) {
        cliError("Read back does not match. Written value = %08x, Read back value = %08x", data, value);
        return CLI_FAILED;
    }
    cliPrintLine("Read Back: %08x=%08x", address, value);
    return CLI_OK;
}

// ---------------------------------------------------------------------------
// reset
// ---------------------------------------------------------------------------

int writeWord(uint32_t address, uint32_t value) {
    // Writes one little-endian dword to the selected device. Any nonzero status from the library
    // becomes 1, so callers only see 0 or 1.
    uint8_t b[4];
    bytes::putLe32(b, value);
    return TesselSwitchMemoryWrite(cliSelectedHandle(), address, b, 4) == 0 ? 0 : 1;
}

// Reads one dword. *value is written only when the read succeeds.
int readWord(uint32_t address, uint32_t* value) {
    uint8_t b[4] = {};
    if (TesselSwitchMemoryRead(cliSelectedHandle(), address, b, 4) != 0)
        return 1;
    *value = bytes::le32(b);
    return 0;
}

// Configuration page `page` of `region`, at least its 4-byte header; false
// when the device does not answer it.
bool readPage(uint16_t page, uint8_t region, std::vector<uint8_t>* out) {
    // Counts as success only when the library reports success and the page holds at least its
    // 4-byte header.
    return TesselBufferReadConfigPage(cliSelectedHandle(), page, region, out, nullptr) ==
               TESSEL_STATUS_SUCCESS &&
           out->size() >= 4;
}

// The SCSI reset of a switch (or expander) reached in-band, and the search
// for the device once it is back.
int scsiDeviceReset(bool soft) {
    // Reads the device's SAS address before the reset, issues the vendor reset, then polls
    // rediscovery for a device of the same class and address and selects it. The selected device
    // must be non-null; resetDevice reads it before calling here.
    DeviceListEntry* device = cliSelectedDevice();
    const bool expander = device->record->deviceClass == TESSEL_DEVICE_CLASS_EXPANDER;
    // Expanders and other in-band devices keep the address in different pages.
    const uint16_t page = expander ? 0xFE00 : 0xE000;
    // The class is saved before the reset because the selection is cleared during the search,
    // while the match still needs it.
    const uint32_t deviceClass = device->record->deviceClass;
    uint64_t sasAddress = 0;
    bool fromManufacturing = false;
    std::vector<uint8_t> data;
    // Region 2 is tried before region 1; the first one whose page has more than 11 bytes gives the
    // address. The low dword is at byte 4 and the high dword at byte 8. For example, 0x5000ABCD at
    // 8 and 0x12345678 at 4 give 0x5000ABCD12345678.
    for (uint8_t region : {uint8_t(2), uint8_t(1)}) {
        if (readPage(page, region, &data) && data.size() > 11) {
            sasAddress = (uint64_t(bytes::le32(data.data() + 8)) << 32) | bytes::le32(data.data() + 4);
            fromManufacturing = true;
            break;
        }
    }
    // Without a page, the address the device record holds is used. The warning at the end then
    // says the WWID may have changed.
    if (!fromManufacturing)
        sasAddress = tesselSasAddress(*device->record);

    const char* kind = soft ? "Soft" : "Hard";
    cliPrintLine(" - Resetting the device...");
    // The reset command of the vendor command buffer, in vendor mode.
    if (TesselBufferReset(cliSelectedHandle(), TESSEL_BUFFER_MODE_VENDOR,
                          soft ? TESSEL_BUFFER_RESET_SOFT : TESSEL_BUFFER_RESET_HARD) !=
        TESSEL_STATUS_SUCCESS) {
        cliError("Failed to issue %s Reset.", kind);
        return CLI_FAILED;
    }
    cliPrintLine(" - %s Reset was issued successfully.", kind);

    // Without shell services, or in one-line mode, the reset counts as done and no search follows.
    const CliShellServices* shell = cliShellServices();
    if (shell == nullptr || shell->runMode() == kRunModeOneLine)
        return CLI_OK;
    // Up to five rounds, each after a 5 s wait, so the search gives up after about 25 s.
    for (int attempt = 0; attempt < 5; ++attempt) {
        cliSleepMs(5000);
        shell->rediscover();
        // The selection is cleared each round, so that if no entry matches, no device is left
        // selected.
        cliSetSelectedDevice(nullptr);
        // An entry matches only when it has a record, the same device class and the same SAS
        // address as before the reset.
        for (uint32_t i = 0; i < shell->deviceCount(); ++i) {
            DeviceListEntry* entry = shell->deviceAt(i);
            if (entry != nullptr && entry->record != nullptr && entry->record->deviceClass == deviceClass &&
                tesselSasAddress(*entry->record) == sasAddress) {
                cliSetSelectedDevice(entry);
                return CLI_OK;
            }
        }
    }
    cliWarn("Reset has been issued but unable to discover the device after the reset. ");
    // The second warning depends on where the address came from: the record fallback or a
    // configuration page.
    if (!fromManufacturing)
        cliWarn("Manufacturing region was not available. WWID might have changed after the reset.");
    else
        cliWarn("The device may still be in discovery process or the device is not yet up");
    // Tells ssResetExecute that the reset went out but the device was not found again.
    return kResetNotFound;
}

// Hard or soft reset. Every access but the final trigger is checked: a
// failure there means the reset was not armed.
int resetDevice(bool soft, bool silent) {
    // The warnings print even in silent mode; only the confirmation is skipped. A nonzero answer
    // from cliConfirm abandons the reset before the device is touched.
    cliWarn("Resetting the active device is not supported.");
    cliWarn("resetting shall cause the system to be unusable.");
    cliWarn("It is always recommended to restart the system.");
    if (!silent && cliConfirm("Reset") != 0)
        return CLI_ABANDONED;
    const TesselDeviceInfo* record = cliSelectedDevice()->record;
    // Handles reached through SCSI take the in-band reset and its rediscovery; the rest are reset
    // through direct register writes.
    if ((record->handleType & TESSEL_HANDLE_TYPE_MASK_SCSI) != 0)
        return scsiDeviceReset(soft);
    if (soft) {
        // The identity bits select one of two register sets. In each set the first two writes must
        // succeed before the final write goes out.
        if ((record->identity1 & 0xC0F0) == 0xC030) {
            if (writeWord(0xFFEA0010, 0) != 0 || writeWord(0xFFEA0008, 1) != 0)
                return CLI_FAILED;
            writeWord(0xFFEA0014, 0x41);
        } else {
            if (writeWord(0xFFE80010, 0) != 0 || writeWord(0xFFE80004, 1) != 0)
                return CLI_FAILED;
            writeWord(0xFFE80014, 0x21);
        }
        // 500 ms pass before the command reports success.
        cliSleepMs(500);
        return CLI_OK;
    }
    // Hard reset: the enable register is read first. When its bit 1 is clear, the register is
    // written with 2; only then does the final write to the next register go out.
    uint32_t enable = 0;
    if (readWord(0xFFF000F0, &enable) != 0)
        return CLI_FAILED;
    if ((enable & 2) == 0 && writeWord(0xFFF000F0, 2) != 0)
        return CLI_FAILED;
    writeWord(0xFFF000F4, 2);
    cliSleepMs(500);
    return CLI_OK;
}

} // namespace

// Entry of `mem`. It needs a selected device and 3 to 6 words, and words[1] picks the read or
// write form.
int ssMemExecute(ArgWord argWord, char** words) {
    if (cliSelectedDevice() == nullptr) {
        cliError("Select valid device. Device is not selected.");
        return CLI_FAILED;
    }
    const uint32_t n = argWordCount(argWord);
    if (n < 3 || n > 6) {
        cliError("Invalid command syntax or unknown argument(s) specified.");
        memHint();
        return CLI_FAILED;
    }
    // The option table is shared with the firmware services' mem command.
    if (cliOptionIs(g_ssMemOptions, words[1], "-rd"))
        return memReadForm(n, words);
    if (cliOptionIs(g_ssMemOptions, words[1], "-wd"))
        return memWriteForm(n, words);
    cliError("Invalid or unknown command specified.");
    // A word that the table knows but that is neither -rd nor -wd (for example -o) only gets the
    // generic error. A word the table does not know is also reported as refused.
    if (cliFindOption(g_ssMemOptions, words[1]) == nullptr)
        cliOptionRefused(words[1]);
    memHint();
    return CLI_FAILED;
}

// Always returns 0.
int ssMemHelp() {
    cliPrintLine("Memory operations: ");
    cliPrintLine("To read dwords from the memory,");
    cliPrintLine("%4s %s", " ", "mem -rd <address> [size] [-o <file>]");
    cliPrintLine("%8s %s", " ", "-rd : Reads the memory from the specified address");
    cliPrintLine("%8s %s", " ", "Address: Address from which the memory to be read");
    cliPrintLine("%8s %s", " ", "Size: No. of dwords to read from the specified address. Default is 1 dword");
    cliPrintLine("%8s %s", " ", "-o: Optional argument. Dumps data to a specified binary file.");
    cliPrintLine("To Write dwords to the memory,");
    cliPrintLine("%4s %s", " ", "mem -wd <address> <data> [-v]");
    cliPrintLine("%8s %s", " ", "-wd : Writes the data to the specified address");
    cliPrintLine("%8s %s", " ", "Address: Address to which the dword value to be written");
    cliPrintLine("%8s %s", " ", "Data: Dword data that will be written");
    cliPrintLine("%8s %s", " ", "-v  : Optional argument. Reads the written data and displays");
    cliPrintLine("%4s %s", " ", "NOTE: Address should be dword aligned");
    cliPrintLine("%4s %s", " ", "NOTE: Size is no. of dwords. Eg: Size '1' will read '4' bytes of data");
    cliPrintLine("%4s %s", " ", "NOTE: Size must be between 1 to 1024");
    cliPrintLine("%4s %s", " ", "NOTE: Address and Data must be specified in hex.");
    cliPrintLine("%4s %s", " ", "NOTE: Size parameter must be specified in decimal.");
    return 0;
}

// mem takes its words as the firmware services' mem does (-rd ADDRESS [SIZE] [-o FILE],
// -wd ADDRESS DATA [-v]): one table for both.
const CommandOption* const g_ssMemOptions = excmd::kMemOptions;

// The table ends with the null entry that marks its end.
const CommandOption g_ssResetOptions[] = {
    {"-wd", OPT_FLAG, "warm (soft) reset"},
    {"-hw", OPT_FLAG, "hardware reset (also when no option is given)"},
    {"-s", OPT_FLAG, "silent mode, no questions asked"},
    {"--start-arm", OPT_FLAG, "give the flash back to the switch processor (restart it)"},
    {"--stop-arm", OPT_FLAG, "take the flash from the switch processor (halt it) until --start-arm"},
    {nullptr, 0, nullptr},
};

// Entry of `reset`. It parses the options, enforces a single operation, takes the device lock,
// runs the operation and reports the outcome on the console or as a JSON object.
int ssResetExecute(ArgWord argWord, char** words) {
    if (cliSelectedDevice() == nullptr) {
        cliError("Please select valid device. Device is not selected.");
        return CLI_FAILED;
    }
    OptionValues values(g_ssResetOptions);
    const int parsed = values.parse(argWord, words);
    // The flags are read before the parse result is checked; on a parse error they go unused.
    int wd = values.seen("-wd"), hw = values.seen("-hw"), silent = values.seen("-s");
    const int startArm = values.seen("--start-arm"), stopArm = values.seen("--stop-arm");
    // A bare `reset` becomes a confirmed hard reset: silent is forced off.
    if (parsed == CLI_OPT_BARE_COMMAND) {
        hw = 1;
        silent = 0;
    } else if (parsed != CLI_OK) {
        cliError("Use 'help reset' to display the detailed help menu.");
        return CLI_FAILED;
    }
    // A check-only run returns after parsing, before the combination check and the lock.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    // Only one of -hw, -wd, --start-arm and --stop-arm may be given; -s combines with any of them.
    // `reset -s` sets none of the four and still ends in a hard reset, because resetDevice then
    // gets soft as false.
    if (hw + wd + startArm + stopArm > 1) {
        cliError("Invalid command. Reset operations cannot be combined.");
        return CLI_FAILED;
    }
    // A reset (or taking and giving back the processor) changes the device.
    CliDeviceLock lock;
    // When the lock cannot be taken, no operation runs.
    if (!lock.acquireSelected())
        return CLI_FAILED;
    int result;
    // --start-arm gives the flash back to the switch processor and --stop-arm takes it. Neither of
    // them resets.
    if (startArm != 0)
        result = ssSPIAccessRelease();
    else if (stopArm != 0)
        result = ssSPIAccessAcquire();
    else
        result = resetDevice(wd != 0, silent != 0);

    // A declined confirmation fails the command without the success or failure message.
    if (result == CLI_ABANDONED)
        return CLI_FAILED;
    // When the device is not found again, an interactive shell prints its device list and returns
    // that result; otherwise the not-found code is passed on.
    if (result == kResetNotFound) {
        const CliShellServices* shell = cliShellServices();
        if (shell != nullptr && shell->runMode() == kRunModeInteractive)
            return shell->printDeviceList();
        return kResetNotFound;
    }
    const char* message = result == CLI_OK ? "Reset has been issued successfully." : "Failed to issue reset.";
    // With JSON output, the message is added as an object whatever the outcome, instead of being
    // printed.
    if (jsonIsActive()) {
        JsonNode object;
        jsonInitObject("orrin-reset", "orrin-reset", &object);
        jsonAddKeyString(&object, "reset", "reset", message);
        jsonAppend(jsonCollections(), &object);
    } else if (result == CLI_OK) {
        cliPrintLine("%s", message);
    } else {
        cliError("%s", message);
    }
    // Every result other than success, including failures from the flash take and give-back, ends
    // as CLI_FAILED.
    return result == CLI_OK ? CLI_OK : CLI_FAILED;
}

// Always returns 0.
int ssResetHelp() {
    cliPrintLine("Reset operations: ");
    cliPrintLine("To issue HW reset,");
    cliPrintLine("%4s %s", " ", "reset [-hw] [-s]");
    cliPrintLine("%8s %s", " ", "-hw : Issues HW reset");
    cliPrintLine("%8s %s", " ", "If argument is not specified HW reset will be issued.");
    cliPrintLine("%8s %s", " ", "-s : Silent mode. Performs the reset operation without confirmation.");
    cliPrintLine("To issue Warm/Soft reset,");
    cliPrintLine("%4s %s", " ", "reset -wd [-s]");
    cliPrintLine("%8s %s", " ", "-wd : Warm/Soft reset");
    cliPrintLine("%8s %s", " ", "-s : Silent mode. Performs the reset operation without confirmation.");
    return 0;
}
