// The library's routines of the buffer protocol (bsdi*, bsdScsi*) and the
// exported operations (TesselBuffer*, TesselConsole*): thin entries over the
// one implementation in protocol.cpp, each with its own chunk sizes, console
// polling and log lines.
#include "tessel/base/trace.h"
#include "tessel/bytes.h"
#include "tessel/transport/scsi/scsi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tessel::scsi {

// Sends a 10-byte CDB through the device's pass-through. The fixed CDB length is what gives this
// function the CdbRunner signature that the protocol procedures call.
uint32_t scsiBufferCommand(DeviceContext* device, const uint8_t cdb[10], bool write, uint8_t* data,
                           uint32_t length) {
    return scsiDeviceCommand(device, cdb, 10, write, data, length);
}

// Resolves a handle through the expander/switch dispatch and accepts it only if its handle type is
// reached through SCSI. When the dispatch fails, its status is returned unchanged and *out is not
// inspected.
uint32_t scsiDeviceOf(const uint32_t* handle, DeviceContext** out) {
    uint32_t status = dispatchDevice(handle, kClassesExpanderSwitch, out);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    // A non-SCSI handle type yields TESSEL_STATUS_FAILED even though *out has already been filled
    // in.
    return isScsiHandleType((*out)->handleType) ? TESSEL_STATUS_SUCCESS : TESSEL_STATUS_FAILED;
}

// Builds one pass-through request for a CDB of any length: 6 bytes on the inquiry and diagnostic
// paths, 10 for buffer commands. The direction follows `write`, so on a read `data` is the
// destination.
uint32_t scsiDeviceCommand(DeviceContext* device, const uint8_t* cdb, uint8_t cdbLength, bool write,
                           uint8_t* data, uint32_t length) {
    ScsiRequest r;
    // Zeroing first leaves every field not set below at zero, including the CDB bytes past
    // cdbLength.
    memset(&r, 0, sizeof r);
    r.cdbLength = cdbLength;
    memcpy(r.cdb, cdb, cdbLength);
    r.direction = write ? TESSEL_SCSI_DIRECTION_WRITE : TESSEL_SCSI_DIRECTION_READ;
    r.data = data;
    r.dataLength = length;
    return bsdiPerformScsiPassthrough(device, &r);
}

// Binds a device to a CdbRunner so the protocol procedures, which only know runners, reach this
// device's pass-through. The lambda captures the pointer, so the device must outlive every use of
// the runner.
CdbRunner deviceRunner(DeviceContext* device) {
    return [device](const uint8_t cdb[10], bool write, uint8_t* data, uint32_t length) {
        return scsiBufferCommand(device, cdb, write, data, length);
    };
}

} // namespace tessel::scsi

namespace tessel {

using namespace scsi;

uint32_t bsdiGetRegionSize(DeviceContext* device, uint8_t buffer, uint32_t* size) {
    FunctionTrace trace(Module::Scsi, "bsdiGetRegionSize", {{"BufferId", uint32_t(buffer)}});
    if (device == nullptr || size == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    // bufferRegionSize writes *size only when the descriptor read succeeds.
    return trace.exit(bufferRegionSize(deviceRunner(device), buffer, size));
}

// Reads a whole region in pieces of `chunk` bytes. Here chunk 0 is rejected, whereas in the
// exported read it means one transfer of the whole region.
uint32_t bsdiGetRegion(DeviceContext* device, uint8_t buffer, std::vector<uint8_t>* out, uint32_t chunk) {
    FunctionTrace trace(Module::Scsi, "bsdiGetRegion", {{"BufferId", uint32_t(buffer)}, {"Chunk", chunk}});
    if (device == nullptr || out == nullptr || chunk == 0)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    // The fault record tells which step failed, which picks the log line after the call.
    TesselBufferFault fault{};
    uint32_t status = bufferReadRegion(deviceRunner(device), buffer, chunk, out, &fault);
    // Only the limit and transfer steps are logged. Size and allocation failures return their
    // status without a log line.
    if (fault.step == TESSEL_BUFFER_STEP_LIMIT)
        TLOG_DEBUG(Scsi, "NRVN SCSI region too large. BufferId=%x, TotalSize=%x", buffer, fault.size);
    else if (fault.step == TESSEL_BUFFER_STEP_TRANSFER)
        TLOG_DEBUG(
            Scsi,
            "NRVN SCSI Get region failed. BufferId=%x, Offset=%x, ChunkSize=%x, TotalSize=%x, Status=%x, "
            "Scsistatus=%x.",
            buffer, fault.offset, fault.length, fault.size, status, 0);
    return trace.exit(status);
}

// Reads the first `length` bytes of a buffer in vendor mode with one command at offset 0, without
// a trace. bufferReadOnce rejects null data and a zero or oversized length.
uint32_t bsdiGetRegionHead(DeviceContext* device, uint8_t buffer, uint8_t* data, uint32_t length) {
    if (device == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    return bufferReadOnce(deviceRunner(device), kModeVendor, buffer, 0, data, length);
}

// Writes `size` bytes using the fixed chunk size kWriteChunk, with no pause between chunks. A size
// of 0 with null data is accepted and sends no command.
uint32_t bsdiDownloadRegion(DeviceContext* device, uint8_t buffer, const uint8_t* data, uint32_t size) {
    FunctionTrace trace(Module::Scsi, "bsdiDownloadRegion", {{"BufferId", uint32_t(buffer)}, {"Size", size}});
    if (device == nullptr || (data == nullptr && size != 0))
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    return trace.exit(bufferWriteRegion(deviceRunner(device), buffer, data, size, kWriteChunk, 0, nullptr));
}

// Reads a configuration page in two commands: a 4-byte header that gives the page length, then the
// full page.
uint32_t bsdiGetConfigPage(DeviceContext* device, uint16_t page, uint8_t region, std::vector<uint8_t>* out) {
    FunctionTrace trace(Module::Scsi, "bsdiGetConfigPage",
                        {{"Page", uint32_t(page)}, {"Region", uint32_t(region)}});
    if (device == nullptr || out == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    TesselBufferFault fault{};
    uint32_t status = bufferReadConfigPage(deviceRunner(device), page, region, out, &fault);
    // Header and body failures get different log lines. The limit step (a zero length) and
    // allocation failures are not logged.
    if (fault.step == TESSEL_BUFFER_STEP_SIZE)
        TLOG_DEBUG(Scsi,
                   "NRVN SCSI CFG Request Failed(Header). Page=%x, Region=%x, Status=%x, Scsistatus=%x.",
                   page, region, status, 0);
    else if (fault.step == TESSEL_BUFFER_STEP_TRANSFER)
        TLOG_DEBUG(
            Scsi, "NRVN SCSI CFG Request Failed. Page=%x, Region=%x, TotalSize=%x, Status=%x, Scsistatus=%x.",
            page, region, fault.size, status, 0);
    return trace.exit(status);
}

// Fills the command block that the console buffer expects. `out` must hold 85 bytes.
uint32_t bsdScsiPrepareCommandBuffer(const char* command, uint16_t sequence, uint8_t out[85]) {
    if (command == nullptr || out == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    consolePrepare(command, sequence, out);
    return TESSEL_STATUS_SUCCESS;
}

namespace {

// The library's console sequence counter (each process starts at 0).
uint16_t g_consoleSequence = 0;

// Returns the current value, then advances the counter. The uint16_t cast wraps it from 65535 back
// to 0.
uint16_t nextConsoleSequence() {
    const uint16_t sequence = g_consoleSequence;
    g_consoleSequence = uint16_t(g_consoleSequence + 1);
    return sequence;
}

// Where the library's console exchange puts the output: the caller's buffer
// (zeroed first; the exchange ends when it is full) and a file.
struct ConsoleOutput {
    // Null means only the file receives output.
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;
    // Bytes already copied into buffer; it never exceeds capacity.
    uint32_t copied = 0;
    // Stays null until the runner wrapper opens the log file, which happens only after the command
    // has been sent and only if a folder was given.
    FILE* file = nullptr;

    // Sink for consoleExchange. It copies as much of each record as still fits into the buffer and
    // writes the whole record to the file. It returns TESSEL_CONSOLE_SINK_DONE once the buffer is
    // full, which ends the exchange. A short file write ends the exchange with
    // TESSEL_STATUS_FILE_ACCESS.
    static uint32_t take(void* context, const uint8_t* data, uint32_t length) {
        auto* o = static_cast<ConsoleOutput*>(context);
        if (o->buffer != nullptr && o->copied < o->capacity) {
            // Example: capacity 100, copied 90 and length 30 give n = 10. The buffer is then full,
            // and the other 20 bytes reach only the file.
            const uint32_t n = o->capacity - o->copied < length ? o->capacity - o->copied : length;
            memcpy(o->buffer + o->copied, data, n);
            o->copied += n;
        }
        if (o->file != nullptr && fwrite(data, 1, length, o->file) != length)
            return TESSEL_STATUS_FILE_ACCESS;
        // Without a buffer the sink never reports done. A file-only exchange therefore runs until
        // the last-record flag or the empty-record budget stops it.
        if (o->buffer != nullptr && o->copied >= o->capacity)
            return TESSEL_CONSOLE_SINK_DONE;
        return 0;
    }
};

} // namespace

uint32_t bsdScsiWriteCliCommandBuffer(DeviceContext* device, const char* command) {
    if (command == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    // Sends the command and does not read its output. Each call consumes one value of the
    // library's sequence counter.
    return consoleSend(deviceRunner(device), command, nextConsoleSequence());
}

// Reads `size` raw bytes of the console buffer at `offset` in one vendor-mode command. No record
// parsing is done, so the caller sees record headers as well as text.
uint32_t bsdScsiReadCliCommandBuffer(DeviceContext* device, uint32_t offset, uint32_t size, uint8_t* buffer) {
    if (device == nullptr || buffer == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    return bufferReadOnce(deviceRunner(device), kModeVendor, kBufferConsole, offset, buffer, size);
}

// Runs a console command and collects its output in the caller's buffer, in a file under `folder`,
// or in both. At least one of the two must be given.
uint32_t bsdScsiGetFirmwareCliOutput(DeviceContext* device, const char* command, uint8_t* buffer,
                                     uint32_t bufferLength, const char* folder) {
    FunctionTrace trace(Module::Scsi, "bsdScsiGetFirmwareCliOutput",
                        {{"Buffer", static_cast<const void*>(buffer)}, {"Length", bufferLength}});
    if (device == nullptr || command == nullptr || (buffer == nullptr && folder == nullptr))
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    // A command longer than kConsoleTextSize is refused here; consolePrepare alone would cut it
    // short instead.
    if (strlen(command) > kConsoleTextSize) {
        TLOG_DEBUG(Scsi, "Input Command Too long");
        return trace.exit(TESSEL_STATUS_NOT_AVAILABLE);
    }
    ConsoleOutput out;
    if (folder != nullptr) {
        // A folder that already exists is accepted. Any other mkdir failure ends the call before
        // anything is sent.
        if (mkdir(folder, 0755) != 0 && errno != EEXIST)
            return trace.exit(TESSEL_STATUS_FILE_ACCESS);
    }
    // Zeroing means any part of the buffer beyond the output received stays zero.
    if (buffer != nullptr)
        memset(buffer, 0, bufferLength);
    out.buffer = buffer;
    out.capacity = bufferLength;
    const CdbRunner run = deviceRunner(device);
    // The file is opened once the command has gone out.
    bool sent = false;
    // Wraps the runner so the log file `folder/command.log` is created on the first successful
    // command, which is the console send. If the send fails, no file is created. If fopen fails,
    // the wrapper reports TESSEL_STATUS_FILE_ACCESS, and consoleExchange treats that as a failed
    // send.
    const CdbRunner withFile = [&](const uint8_t cdb[10], bool write, uint8_t* data, uint32_t length) {
        uint32_t status = run(cdb, write, data, length);
        if (status == TESSEL_STATUS_SUCCESS && !sent) {
            sent = true;
            if (folder != nullptr) {
                std::string path = std::string(folder) + "/" + command + ".log";
                out.file = fopen(path.c_str(), "wb");
                if (out.file == nullptr)
                    return uint32_t(TESSEL_STATUS_FILE_ACCESS);
            }
        }
        return status;
    };
    // silenceFails is 1, so running out of the empty-record budget makes the exchange fail instead
    // of succeed.
    const TesselConsolePolling polling{kConsoleEmptyBudget, kConsoleEmptyPauseMs, 1};
    TesselBufferFault fault{};
    uint32_t status =
        consoleExchange(withFile, command, nextConsoleSequence(), polling, ConsoleOutput::take, &out, &fault);
    // Only a failed record read is logged. The returned status covers every step.
    if (fault.step == TESSEL_BUFFER_STEP_TRANSFER)
        TLOG_DEBUG(Scsi, "Read Cli Command Fail");
    // The file is closed on every path after the exchange. A close failure replaces the status
    // only when the exchange itself succeeded.
    if (out.file != nullptr && fclose(out.file) != 0 && status == TESSEL_STATUS_SUCCESS)
        status = TESSEL_STATUS_FILE_ACCESS;
    return trace.exit(status);
}

// Tries the headers of four buffers in a fixed order: active image, download, pending image, then
// region base. It reports the first little-endian 32-bit word at byte 36 that is neither 0 nor all
// ones. A buffer whose header read fails is skipped.
uint32_t bsdiGetCurrentFirmwareVersion(DeviceContext* device, uint32_t* version) {
    FunctionTrace trace(Module::Scsi, "bsdiGetCurrentFirmwareVersion",
                        {{"Device", static_cast<const void*>(device)}});
    if (device == nullptr || version == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    static const uint8_t kIds[] = {kBufferActiveImage, kBufferDownload, kBufferPendingImage,
                                   kBufferRegionBase};
    *version = 0;
    for (uint8_t id : kIds) {
        uint8_t header[256];
        if (bsdiGetRegionHead(device, id, header, sizeof header) != TESSEL_STATUS_SUCCESS)
            continue;
        uint32_t v = bytes::le32(header + 36);
        // A value of 0 or 0xFFFFFFFF is passed over and the next buffer is tried. *version was set
        // to 0 beforehand, so a failure leaves it at 0.
        if (v != 0 && v != 0xFFFFFFFF) {
            *version = v;
            TLOG_DEBUG(Scsi, "Norvane SCSI Device - Firmware Version=%x", v);
            return trace.exit(TESSEL_STATUS_SUCCESS);
        }
    }
    // Reached only when no buffer gave a usable value.
    return trace.exit(TESSEL_STATUS_FAILED);
}

} // namespace tessel

using namespace tessel;

namespace {

// Runs `op` with the runner of a device of the table reached through SCSI
// (expander or switch class; 1 for a handle type not reached through SCSI)
// and gives its status to the function trace.
template <typename Op> uint32_t onBufferDevice(FunctionTrace& trace, const uint32_t* handle, Op&& op) {
    DeviceContext* d = nullptr;
    // When the handle does not resolve to a SCSI device, its status is returned and op never runs.
    uint32_t status = scsiDeviceOf(handle, &d);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    // Both paths end in trace.exit, so every exported buffer entry has its status traced.
    return trace.exit(op(deviceRunner(d)));
}

} // namespace

TesselStatus TesselBufferGetSize(const uint32_t* handle, uint8_t buffer, uint32_t* size) {
    FunctionTrace trace(Module::Scsi, "TesselBufferGetSize", {{"BufferId", uint32_t(buffer)}});
    // The handle is resolved before the null check on size, so a bad handle takes precedence over
    // a null pointer.
    return onBufferDevice(trace, handle, [&](const CdbRunner& run) {
        return size == nullptr ? uint32_t(TESSEL_STATUS_INVALID_PARAMETER)
                               : bufferRegionSize(run, buffer, size);
    });
}

TesselStatus TesselBufferRead(const uint32_t* handle, uint8_t mode, uint8_t buffer, uint32_t offset,
                              uint8_t* data, uint32_t length) {
    FunctionTrace trace(
        Module::Scsi, "TesselBufferRead",
        {{"Mode", uint32_t(mode)}, {"BufferId", uint32_t(buffer)}, {"Offset", offset}, {"Length", length}});
    return onBufferDevice(trace, handle, [&](const CdbRunner& run) {
        // All argument checks (mode, null data, length and offset range) are bufferReadOnce's.
        return bufferReadOnce(run, mode, buffer, offset, data, length);
    });
}

TesselStatus TesselBufferReadRegion(const uint32_t* handle, uint8_t buffer, uint32_t chunk,
                                    std::vector<uint8_t>* data, TesselBufferFault* fault) {
    FunctionTrace trace(Module::Scsi, "TesselBufferReadRegion",
                        {{"BufferId", uint32_t(buffer)}, {"Chunk", chunk}});
    // The fault is cleared before the handle is resolved, so a caller sees STEP_NONE when the
    // handle itself is rejected.
    noteFault(fault, TESSEL_BUFFER_STEP_NONE, 0, 0, 0);
    return onBufferDevice(trace, handle, [&](const CdbRunner& run) {
        // Here chunk 0 reads the region in a single transfer, unlike bsdiGetRegion, which refuses
        // it.
        return data == nullptr ? uint32_t(TESSEL_STATUS_INVALID_PARAMETER)
                               : bufferReadRegion(run, buffer, chunk, data, fault);
    });
}

TesselStatus TesselBufferWriteRegion(const uint32_t* handle, uint8_t buffer, const uint8_t* data,
                                     uint32_t size, uint32_t chunk, uint32_t pauseMs,
                                     TesselBufferFault* fault) {
    FunctionTrace trace(Module::Scsi, "TesselBufferWriteRegion",
                        {{"BufferId", uint32_t(buffer)}, {"Size", size}, {"Chunk", chunk}});
    // The fault's size is preset to the total size before anything is sent.
    noteFault(fault, TESSEL_BUFFER_STEP_NONE, 0, 0, size);
    return onBufferDevice(trace, handle, [&](const CdbRunner& run) {
        return bufferWriteRegion(run, buffer, data, size, chunk, pauseMs, fault);
    });
}

TesselStatus TesselBufferMarkErased(const uint32_t* handle, uint8_t buffer) {
    FunctionTrace trace(Module::Scsi, "TesselBufferMarkErased", {{"BufferId", uint32_t(buffer)}});
    // Writes four 0xFF bytes at offset 0 of the buffer, and keeps no fault record.
    return onBufferDevice(trace, handle,
                          [&](const CdbRunner& run) { return bufferMarkErased(run, buffer, nullptr); });
}

TesselStatus TesselBufferEraseRegion(const uint32_t* handle, uint8_t buffer, uint32_t chunk,
                                     TesselBufferFault* fault) {
    FunctionTrace trace(Module::Scsi, "TesselBufferEraseRegion",
                        {{"BufferId", uint32_t(buffer)}, {"Chunk", chunk}});
    noteFault(fault, TESSEL_BUFFER_STEP_NONE, 0, 0, 0);
    // The whole region is read before it is marked erased. If that read fails, nothing is written.
    return onBufferDevice(trace, handle,
                          [&](const CdbRunner& run) { return bufferEraseRegion(run, buffer, chunk, fault); });
}

TesselStatus TesselBufferReadConfigPage(const uint32_t* handle, uint16_t page, uint8_t region,
                                        std::vector<uint8_t>* data, TesselBufferFault* fault) {
    FunctionTrace trace(Module::Scsi, "TesselBufferReadConfigPage",
                        {{"Page", uint32_t(page)}, {"Region", uint32_t(region)}});
    noteFault(fault, TESSEL_BUFFER_STEP_NONE, 0, 0, 0);
    return onBufferDevice(trace, handle, [&](const CdbRunner& run) {
        return data == nullptr ? uint32_t(TESSEL_STATUS_INVALID_PARAMETER)
                               : bufferReadConfigPage(run, page, region, data, fault);
    });
}

TesselStatus TesselBufferWriteConfigPage(const uint32_t* handle, uint16_t page, const uint8_t* data,
                                         uint16_t length) {
    FunctionTrace trace(Module::Scsi, "TesselBufferWriteConfigPage",
                        {{"Page", uint32_t(page)}, {"Length", uint32_t(length)}});
    // The page is written in one command with region byte 0.
    return onBufferDevice(
        trace, handle, [&](const CdbRunner& run) { return bufferWriteConfigPage(run, page, data, length); });
}

TesselStatus TesselBufferReset(const uint32_t* handle, uint8_t mode, uint8_t resetType) {
    FunctionTrace trace(Module::Scsi, "TesselBufferReset",
                        {{"Mode", uint32_t(mode)}, {"ResetType", uint32_t(resetType)}});
    // bufferReset accepts only vendor or data mode.
    return onBufferDevice(trace, handle,
                          [&](const CdbRunner& run) { return bufferReset(run, mode, resetType); });
}

TesselStatus TesselConsolePrepareCommand(const char* text, uint16_t sequence,
                                         uint8_t out[TESSEL_CONSOLE_COMMAND_SIZE]) {
    return bsdScsiPrepareCommandBuffer(text, sequence, out);
}

// Uses the caller's sequence, polling and sink. The library's own sequence counter is not touched.
TesselStatus TesselConsoleCommand(const uint32_t* handle, const char* text, uint16_t sequence,
                                  const TesselConsolePolling* polling, TesselConsoleSink sink, void* context,
                                  TesselBufferFault* fault) {
    FunctionTrace trace(Module::Scsi, "TesselConsoleCommand", {{"Sequence", uint32_t(sequence)}});
    noteFault(fault, TESSEL_BUFFER_STEP_NONE, 0, 0, 0);
    return onBufferDevice(trace, handle, [&](const CdbRunner& run) {
        return text == nullptr || polling == nullptr
                   ? uint32_t(TESSEL_STATUS_INVALID_PARAMETER)
                   : consoleExchange(run, text, sequence, *polling, sink, context, fault);
    });
}

namespace {

// A 6-byte data-in command into `data` (zeroed first) on a SCSI device.
uint32_t dataInCommand(const uint32_t* handle, const uint8_t (&cdb)[6], uint8_t* data, uint32_t length) {
    DeviceContext* d = nullptr;
    // Handle resolution comes before the checks on data and length.
    uint32_t status = scsiDeviceOf(handle, &d);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    if (data == nullptr || length == 0)
        return TESSEL_STATUS_INVALID_PARAMETER;
    // Zeroing means any part of `data` the device does not fill stays zero.
    memset(data, 0, length);
    return scsiDeviceCommand(d, cdb, sizeof cdb, false, data, length);
}

} // namespace

// The page code is sent only when evpd is nonzero. The allocation length is a single byte, so at
// most 255 bytes are asked for.
TesselStatus TesselScsiInquiry(const uint32_t* handle, uint8_t evpd, uint8_t page, uint8_t* data,
                               uint8_t length) {
    FunctionTrace trace(Module::Scsi, "TesselScsiInquiry",
                        {{"Evpd", uint32_t(evpd)}, {"Page", uint32_t(page)}, {"Length", uint32_t(length)}});
    uint8_t cdb[6];
    cdbInquiry(cdb, evpd != 0, page, length);
    return trace.exit(dataInCommand(handle, cdb, data, length));
}

// Sends RECEIVE DIAGNOSTIC RESULTS with the page-code-valid bit set and a 16-bit allocation
// length.
TesselStatus TesselScsiReceiveDiagnostic(const uint32_t* handle, uint8_t page, uint8_t* data,
                                         uint16_t length) {
    FunctionTrace trace(Module::Scsi, "TesselScsiReceiveDiagnostic",
                        {{"Page", uint32_t(page)}, {"Length", uint32_t(length)}});
    uint8_t cdb[6];
    cdbReceiveDiagnostic(cdb, page, length);
    return trace.exit(dataInCommand(handle, cdb, data, length));
}
