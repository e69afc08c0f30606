// The shell's routines of the expander buffer protocol: the library's buffer
// operations on the selected device, with the shell's chunks, console polling
// and messages.
#include "fwsvc/proto/buffer.h"

#include "cli/device.h"
#include "cli/output.h"
#include "tessel/bytes.h"

namespace exproto {

namespace {

// Expander memory address read by tolvanEccFlash. The bit below, in the little-endian word found
// there, reports ECC flash.
constexpr uint32_t kTolvanStraps = 0x44200000;
constexpr uint32_t kEccPowerOnSense = 1u << 4;
// The manufacturing region's pause after each chunk written.
constexpr uint32_t kManufacturingPauseShortMs = 1000; // images below one chunk
// Used for manufacturing images of one write chunk or more; writeRegion chooses between the two
// pauses.
constexpr uint32_t kManufacturingPauseMs = 5000;

// The message of a region read that stopped short (also the read before an erase).
void reportReadFault(const TesselBufferFault& fault) {
    // The fault's step picks the message: a size over the library's bound, a failed allocation, or
    // else the offset where reading stopped.
    if (fault.step == TESSEL_BUFFER_STEP_LIMIT)
        cliError("The region size '%x' reported by the device is not supported.", fault.size);
    else if (fault.step == TESSEL_BUFFER_STEP_ALLOCATE)
        cliError("Error in allocating memory.");
    else
        cliError("Unable to read the region offset '%x'.", fault.offset);
}

// A null device maps to family 0, which fails the switch-mask test, so readChunkFor picks the
// expander chunks.
uint32_t familyOf(const DeviceListEntry* device) {
    return device != nullptr ? device->family : 0;
}

} // namespace

uint32_t readChunkFor(uint8_t buffer, uint32_t family) {
    if (buffer == kManufacturing)
        return kManufacturingChunk;
    if (buffer == kTrace)
        return (family & TESSEL_FAMILY_MASK_SWITCH) != 0 ? 0 : kTraceChunk;
    return kReadChunk;
}

int regionSize(const DeviceListEntry* device, uint8_t buffer, uint32_t* size) {
    return TesselBufferGetSize(cliDeviceHandle(device), buffer, size) == TESSEL_STATUS_SUCCESS ? 0 : 1;
}

bool tolvanEccFlash(const DeviceListEntry* device) {
    if (familyOf(device) != TESSEL_FAMILY_TOLVAN)
        return false;
    uint8_t b[4] = {};
    // A failed memory read counts as no ECC, so sizes stay unhalved.
    if (TesselExpanderMemoryRead(cliDeviceHandle(device), kTolvanStraps, b, 4) != 0)
        return false;
    bool ecc = (bytes::le32(b) & kEccPowerOnSense) != 0;
    cliDebug(ecc ? "ECC Power-on-Sense is enabled." : "ECC Power-on-Sense is disabled.");
    return ecc;
}

int shownRegionSize(const DeviceListEntry* device, uint8_t buffer, uint32_t* size) {
    if (regionSize(device, buffer, size) != 0)
        return 1;
    // Covers the contiguous ids from kBootloader to kPendingImage and the first three flash-table
    // regions. A reported 0x400000 shows as 0x200000 on an ECC Tolvan, matching eccPlainForm's
    // half-length copy.
    bool image = (buffer >= kBootloader && buffer <= kPendingImage) ||
                 (buffer >= kRegionBase && buffer <= kRegionBase + 2);
    if (image && tolvanEccFlash(device))
        *size /= 2;
    return 0;
}

int readRegion(const DeviceListEntry* device, uint8_t buffer, std::vector<uint8_t>* out, uint32_t chunk) {
    if (chunk == 0)
        chunk = readChunkFor(buffer, familyOf(device));
    TesselBufferFault fault{};
    const uint32_t status = TesselBufferReadRegion(cliDeviceHandle(device), buffer, chunk, out, &fault);
    if (status == TESSEL_STATUS_SUCCESS)
        return 0;
    reportReadFault(fault);
    return 1;
}

int writeRegion(const DeviceListEntry* device, uint8_t buffer, const uint8_t* data, uint32_t size) {
    uint32_t pauseMs = 0;
    // A 0x10000-byte manufacturing image waits 1000 ms after its single chunk. A 0x100000-byte one
    // waits 5000 ms after each of its four chunks. Other buffers get no pause.
    if (buffer == kManufacturing)
        pauseMs = size < kWriteChunk ? kManufacturingPauseShortMs : kManufacturingPauseMs;
    TesselBufferFault fault{};
    if (TesselBufferWriteRegion(cliDeviceHandle(device), buffer, data, size, kWriteChunk, pauseMs, &fault) ==
        TESSEL_STATUS_SUCCESS)
        return 0;
    if (fault.step == TESSEL_BUFFER_STEP_LIMIT)
        cliError("The image size '%x' is larger than a region can be.", size);
    else
        cliError("write buffer command failed.");
    return 1;
}

int eraseRegion(const DeviceListEntry* device, uint8_t buffer) {
    TesselBufferFault fault{};
    const uint32_t status =
        TesselBufferEraseRegion(cliDeviceHandle(device), buffer, readChunkFor(buffer, familyOf(device)), &fault);
    if (status == TESSEL_STATUS_SUCCESS)
        return 0;
    // The erase reads the region first, so only a fault at the erase step is reported as a write
    // failure; earlier faults get the read messages.
    if (fault.step == TESSEL_BUFFER_STEP_ERASE)
        cliError("write buffer command failed.");
    else
        reportReadFault(fault);
    return 1;
}

int readConfigPage(const DeviceListEntry* device, uint16_t page, uint8_t region, std::vector<uint8_t>* out) {
    TesselBufferFault fault{};
    const uint32_t status = TesselBufferReadConfigPage(cliDeviceHandle(device), page, region, out, &fault);
    if (status == TESSEL_STATUS_SUCCESS)
        return 0;
    if (fault.step == TESSEL_BUFFER_STEP_ALLOCATE)
        cliError("Unable to allocate memory.");
    else
        cliError("Unable to read the configuration page '%x'.", page);
    return 1;
}

int writeConfigPage(const DeviceListEntry* device, uint16_t page, const uint8_t* data, uint16_t length) {
    if (TesselBufferWriteConfigPage(cliDeviceHandle(device), page, data, length) != TESSEL_STATUS_SUCCESS) {
        cliError("write buffer command failed.");
        return 1;
    }
    return 0;
}

void ConsoleSession::prepare(const std::string& text, uint8_t out[85]) const {
    // Uses the current counter without advancing it, so the buffer carries the sequence number the
    // next run will send.
    TesselConsolePrepareCommand(text.c_str(), sequence_, out);
}

namespace {

// Prints the printable characters and line feeds of each record as it comes.
uint32_t printRecord(void* context, const uint8_t* data, uint32_t length) {
    // Drops every byte except line feeds and 0x20 to 0x7E, so carriage returns and tabs vanish
    // too.
    std::string chunk;
    for (uint32_t i = 0; i < length; ++i) {
        char c = char(data[i]);
        if (c == '\n' || (c >= 0x20 && c < 0x7F))
            chunk += c;
    }
    cliPrint("%s", chunk.c_str());
    // context is run's optional printed string; when it is null, the text is only printed.
    if (auto* printed = static_cast<std::string*>(context))
        printed->append(chunk);
    return 0;
}

} // namespace

int ConsoleSession::run(const DeviceListEntry* device, const std::vector<std::string>& words,
                        std::string* printed) {
    std::string text;
    for (const std::string& w : words)
        text += w + " ";
    // The limit counts the command without the blank that joining adds.
    if (text.size() - (text.empty() ? 0 : 1) > kTextSize) {
        cliError("Diagnostic CLI command is too long for execution.");
        return 1;
    }
    const uint16_t sequence = sequence_;
    // The counter advances before sending, so a failed command still uses its number. It wraps
    // from 65535 to 0.
    sequence_ = uint16_t(sequence_ + 1);
    // Silence for the whole budget ends the output; it is no failure.
    const TesselConsolePolling polling{kEmptyBudget, kEmptyPauseMs, 0};
    TesselBufferFault fault{};
    const uint32_t status = TesselConsoleCommand(cliDeviceHandle(device), text.c_str(), sequence, &polling,
                                                 printRecord, printed, &fault);
    if (status == TESSEL_STATUS_SUCCESS)
        return 0;
    // A fault at the command step, or with no step recorded, is reported as a write failure; any
    // later step failed while reading the output.
    if (fault.step == TESSEL_BUFFER_STEP_COMMAND || fault.step == TESSEL_BUFFER_STEP_NONE) {
        cliError("Failed to write the CLI command.");
        cliError("write buffer command failed.");
    } else {
        cliError("Failed to read the buffer from firmware.");
    }
    return 1;
}

ConsoleSession& consoleSession() {
    // Built on the first call and kept for the process, so every console command shares one
    // counter.
    static ConsoleSession session;
    return session;
}

} // namespace exproto
