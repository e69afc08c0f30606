// The buffer protocol, once: the READ BUFFER / WRITE BUFFER CDBs and the
// procedures of several commands built on them (region size, chunked region
// read and write, region erase, configuration pages, the console exchange,
// vendor memory access). Every procedure sends its commands through the
// runner it is given; the library's routines, the exported operations and
// the transports' memory access are thin entries over these.
#include "tessel/base/trace.h"
#include "tessel/bytes.h"
#include "tessel/transport/scsi/scsi.h"

#include <cstring>
#include <new>
#include <vector>

namespace tessel::scsi {

namespace {

uint32_t smaller(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// A zero-filled buffer of `size` bytes; false when there is no memory.
bool zeroFilled(std::vector<uint8_t>* out, uint32_t size) {
    try {
        // Catching bad_alloc turns a failed allocation into a false return, which callers report
        // as TESSEL_STATUS_NO_MEMORY.
        out->assign(size, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Room for the data of one console record.
constexpr uint32_t kConsoleRecordData = kConsoleRecordSize - kConsoleRecordHeader;

} // namespace

// --------------------------------------------------------------------------
// CDBs
// --------------------------------------------------------------------------

void cdbDescriptor(uint8_t cdb[10], uint8_t buffer) {
    memset(cdb, 0, 10);
    cdb[0] = kOpReadBuffer;
    cdb[1] = kModeDescriptor;
    cdb[2] = buffer;
    // Sets an allocation length of 4 (low byte of bytes 6–8), matching the 4-byte descriptor read
    // by bufferRegionSize.
    cdb[8] = 4;
}

// Offset and length are each 24-bit big-endian, in bytes 3–5 and 6–8. Higher bits are dropped; for
// example, offset 0x012345 becomes 01 23 45. This is why callers hold both within kMaxRegionSize.
void cdbData(uint8_t cdb[10], bool write, uint8_t buffer, uint32_t offset, uint32_t length) {
    memset(cdb, 0, 10);
    cdb[0] = write ? kOpWriteBuffer : kOpReadBuffer;
    cdb[1] = kModeData;
    cdb[2] = buffer;
    cdb[3] = uint8_t(offset >> 16);
    cdb[4] = uint8_t(offset >> 8);
    cdb[5] = uint8_t(offset);
    cdb[6] = uint8_t(length >> 16);
    cdb[7] = uint8_t(length >> 8);
    cdb[8] = uint8_t(length);
}

// Same layout as data mode, with only the mode byte changed to vendor.
void cdbVendor(uint8_t cdb[10], bool write, uint8_t buffer, uint32_t offset, uint32_t length) {
    cdbData(cdb, write, buffer, offset, length);
    cdb[1] = kModeVendor;
}

// The page number is big-endian in bytes 3–4, the length in bytes 5–6 and the region in byte 7.
// The length is limited to 16 bits.
void cdbConfigPage(uint8_t cdb[10], bool write, uint16_t page, uint16_t length, uint8_t region) {
    memset(cdb, 0, 10);
    cdb[0] = write ? kOpWriteBuffer : kOpReadBuffer;
    cdb[1] = kModeVendor;
    cdb[2] = kBufferConfigPages;
    bytes::putBe16(cdb + 3, page);
    bytes::putBe16(cdb + 5, length);
    cdb[7] = region;
}

// The 32-bit address is big-endian in bytes 3–6 and the 16-bit length in bytes 7–8.
void cdbMemory(uint8_t cdb[10], bool write, uint32_t address, uint16_t length) {
    memset(cdb, 0, 10);
    cdb[0] = write ? kOpWriteBuffer : kOpReadBuffer;
    cdb[1] = kModeVendor;
    cdb[2] = kBufferMemory;
    bytes::putBe32(cdb + 3, address);
    bytes::putBe16(cdb + 7, length);
}

void cdbReset(uint8_t cdb[10], uint8_t mode) {
    // Parameter list length 3; four data bytes travel with it.
    cdbData(cdb, true, kBufferVendorCommand, 0, 3);
    // The caller's mode overrides the data mode that cdbData set.
    cdb[1] = mode;
}

// Slot, group and sub-command fill bytes 3–5, and a 24-bit big-endian length fills bytes 6–8.
void cdbSpdm(uint8_t cdb[10], bool write, uint8_t slot, uint8_t group, uint8_t subCommand, uint32_t length) {
    memset(cdb, 0, 10);
    cdb[0] = write ? kOpWriteBuffer : kOpReadBuffer;
    cdb[1] = kModeVendor;
    cdb[2] = kBufferVendorCommand;
    cdb[3] = slot;
    cdb[4] = group;
    cdb[5] = subCommand;
    cdb[6] = uint8_t(length >> 16);
    cdb[7] = uint8_t(length >> 8);
    cdb[8] = uint8_t(length);
}

void cdbInquiry(uint8_t cdb[6], bool evpd, uint8_t page, uint8_t allocation) {
    memset(cdb, 0, 6);
    cdb[0] = kOpInquiry;
    cdb[1] = evpd ? 0x01 : 0x00;
    // The page byte is sent only with EVPD. The allocation length is byte 4.
    cdb[2] = evpd ? page : 0;
    cdb[4] = allocation;
}

void cdbReceiveDiagnostic(uint8_t cdb[6], uint8_t page, uint16_t allocation) {
    memset(cdb, 0, 6);
    cdb[0] = kOpReceiveDiagnostic;
    cdb[1] = 0x01; // page code valid
    cdb[2] = page;
    bytes::putBe16(cdb + 3, allocation);
}

// --------------------------------------------------------------------------
// Procedures
// --------------------------------------------------------------------------

void noteFault(TesselBufferFault* fault, uint32_t step, uint32_t offset, uint32_t length, uint32_t size) {
    // A null fault is allowed, so every procedure that reports through this function accepts null.
    if (fault == nullptr)
        return;
    fault->step = step;
    fault->offset = offset;
    fault->length = length;
    fault->size = size;
}

// The size is the big-endian value of all four descriptor bytes; for example, 00 01 00 00 gives
// 65536. *size is written only on success.
uint32_t bufferRegionSize(const CdbRunner& run, uint8_t buffer, uint32_t* size) {
    uint8_t cdb[10];
    cdbDescriptor(cdb, buffer);
    uint8_t data[4] = {};
    uint32_t status = run(cdb, false, data, 4);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    *size = bytes::be32(data);
    return TESSEL_STATUS_SUCCESS;
}

uint32_t bufferReadOnce(const CdbRunner& run, uint8_t mode, uint8_t buffer, uint32_t offset, uint8_t* data,
                        uint32_t length) {
    // Only vendor or data mode is accepted. Offset and length must each fit within kMaxRegionSize.
    if ((mode != kModeVendor && mode != kModeData) || data == nullptr || length == 0 ||
        length > kMaxRegionSize || offset > kMaxRegionSize)
        return TESSEL_STATUS_INVALID_PARAMETER;
    // Zeroing means bytes the device does not send stay zero.
    memset(data, 0, length);
    uint8_t cdb[10];
    cdbData(cdb, false, buffer, offset, length);
    cdb[1] = mode;
    return run(cdb, false, data, length);
}

// Reads the size, checks it against the limit, allocates zeros, then reads in chunks. On any
// transfer failure `out` is emptied, so a caller never sees partial data.
uint32_t bufferReadRegion(const CdbRunner& run, uint8_t buffer, uint32_t chunk, std::vector<uint8_t>* out,
                          TesselBufferFault* fault) {
    noteFault(fault, TESSEL_BUFFER_STEP_NONE, 0, 0, 0);
    out->clear();
    uint32_t size = 0;
    uint32_t status = bufferRegionSize(run, buffer, &size);
    if (status != TESSEL_STATUS_SUCCESS) {
        noteFault(fault, TESSEL_BUFFER_STEP_SIZE, 0, 4, 0);
        return status;
    }
    // The device's size decides nothing until it is known to fit the CDB.
    if (size > kMaxRegionSize) {
        noteFault(fault, TESSEL_BUFFER_STEP_LIMIT, 0, 0, size);
        return TESSEL_STATUS_INVALID_SIZE;
    }
    if (!zeroFilled(out, size)) {
        noteFault(fault, TESSEL_BUFFER_STEP_ALLOCATE, 0, 0, size);
        return TESSEL_STATUS_NO_MEMORY;
    }
    // A chunk of 0 means one transfer of the whole region.
    if (chunk == 0)
        chunk = size;
    for (uint32_t offset = 0; offset < size;) {
        // Example: size 10 and chunk 4 give transfers of 4, 4 and 2 bytes at offsets 0, 4 and 8.
        const uint32_t n = smaller(chunk, size - offset);
        uint8_t cdb[10];
        cdbData(cdb, false, buffer, offset, n);
        status = run(cdb, false, out->data() + offset, n);
        if (status != TESSEL_STATUS_SUCCESS) {
            noteFault(fault, TESSEL_BUFFER_STEP_TRANSFER, offset, n, size);
            out->clear();
            return status;
        }
        offset += n;
    }
    return TESSEL_STATUS_SUCCESS;
}

// Null data is allowed only with size 0, and then no command is sent. A chunk of 0 means one
// transfer of the whole region.
uint32_t bufferWriteRegion(const CdbRunner& run, uint8_t buffer, const uint8_t* data, uint32_t size,
                           uint32_t chunk, uint32_t pauseMs, TesselBufferFault* fault) {
    noteFault(fault, TESSEL_BUFFER_STEP_NONE, 0, 0, size);
    if (data == nullptr && size != 0)
        return TESSEL_STATUS_INVALID_PARAMETER;
    if (size > kMaxRegionSize) {
        noteFault(fault, TESSEL_BUFFER_STEP_LIMIT, 0, 0, size);
        return TESSEL_STATUS_INVALID_SIZE;
    }
    if (chunk == 0)
        chunk = size;
    std::vector<uint8_t> piece;
    for (uint32_t offset = 0; offset < size;) {
        const uint32_t n = smaller(chunk, size - offset);
        // The runner's data pointer is writable; the caller's data is not.
        piece.assign(data + offset, data + offset + n);
        uint8_t cdb[10];
        cdbData(cdb, true, buffer, offset, n);
        uint32_t status = run(cdb, true, piece.data(), n);
        if (status != TESSEL_STATUS_SUCCESS) {
            noteFault(fault, TESSEL_BUFFER_STEP_TRANSFER, offset, n, size);
            return status;
        }
        offset += n;
        // The pause follows every chunk, including the last.
        if (pauseMs != 0)
            TesselSleepMs(pauseMs);
    }
    return TESSEL_STATUS_SUCCESS;
}

uint32_t bufferMarkErased(const CdbRunner& run, uint8_t buffer, TesselBufferFault* fault) {
    uint8_t ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t cdb[10];
    cdbData(cdb, true, buffer, 0, 4);
    // A 4-byte data-mode write of 0xFF at offset 0 of the buffer.
    uint32_t status = run(cdb, true, ff, 4);
    if (status != TESSEL_STATUS_SUCCESS)
        noteFault(fault, TESSEL_BUFFER_STEP_ERASE, 0, 4, 0);
    return status;
}

// Reads the full region first, so an unreadable region is never marked.
uint32_t bufferEraseRegion(const CdbRunner& run, uint8_t buffer, uint32_t chunk, TesselBufferFault* fault) {
    std::vector<uint8_t> region;
    uint32_t status = bufferReadRegion(run, buffer, chunk, &region, fault);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    status = bufferMarkErased(run, buffer, fault);
    // bufferMarkErased records a size of 0, so the size of the region that was read is put in its
    // place.
    if (status != TESSEL_STATUS_SUCCESS && fault != nullptr)
        fault->size = uint32_t(region.size());
    return status;
}

uint32_t bufferReadConfigPage(const CdbRunner& run, uint16_t page, uint8_t region, std::vector<uint8_t>* out,
                              TesselBufferFault* fault) {
    noteFault(fault, TESSEL_BUFFER_STEP_NONE, 0, 0, 0);
    out->clear();
    uint8_t head[4] = {};
    uint8_t cdb[10];
    // The 4-byte header comes first. Its first two bytes hold the page length, little-endian; for
    // example, 34 12 gives 0x1234.
    cdbConfigPage(cdb, false, page, 4, region);
    uint32_t status = run(cdb, false, head, 4);
    if (status != TESSEL_STATUS_SUCCESS) {
        noteFault(fault, TESSEL_BUFFER_STEP_SIZE, 0, 4, 0);
        return status;
    }
    const uint16_t length = bytes::le16(head);
    // A zero length fails at the limit step without a second command.
    if (length == 0) {
        noteFault(fault, TESSEL_BUFFER_STEP_LIMIT, 0, 0, 0);
        return TESSEL_STATUS_FAILED;
    }
    if (!zeroFilled(out, length)) {
        noteFault(fault, TESSEL_BUFFER_STEP_ALLOCATE, 0, 0, length);
        return TESSEL_STATUS_NO_MEMORY;
    }
    cdbConfigPage(cdb, false, page, length, region);
    status = run(cdb, false, out->data(), length);
    if (status != TESSEL_STATUS_SUCCESS) {
        // The fault records length as both the transfer length and the total size, since a page is
        // read in one transfer.
        noteFault(fault, TESSEL_BUFFER_STEP_TRANSFER, 0, length, length);
        out->clear();
        return status;
    }
    return TESSEL_STATUS_SUCCESS;
}

uint32_t bufferWriteConfigPage(const CdbRunner& run, uint16_t page, const uint8_t* data, uint16_t length) {
    if (data == nullptr && length != 0)
        return TESSEL_STATUS_INVALID_PARAMETER;
    // The copy is needed because the runner takes a writable data pointer.
    std::vector<uint8_t> copy(data, data + length);
    uint8_t cdb[10];
    // A page is always written with region byte 0.
    cdbConfigPage(cdb, true, page, length, 0);
    return run(cdb, true, copy.data(), length);
}

uint32_t bufferReset(const CdbRunner& run, uint8_t mode, uint8_t resetType) {
    if (mode != kModeVendor && mode != kModeData)
        return TESSEL_STATUS_INVALID_PARAMETER;
    uint8_t cdb[10];
    cdbReset(cdb, mode);
    uint8_t data[4] = {resetType, 0x01, 0x00, 0x00};
    // The four data bytes are the reset type, then 0x01, then two zeros.
    return run(cdb, true, data, sizeof data);
}

void consolePrepare(const char* text, uint16_t sequence, uint8_t out[kConsoleCommandSize]) {
    // Bytes 0–1 stay zero. The sequence is big-endian in bytes 2–3, and the text starts at byte 4.
    memset(out, 0, kConsoleCommandSize);
    bytes::putBe16(out + 2, sequence);
    // strnlen caps the text at kConsoleTextSize; longer text is cut short. The zero fill ends
    // shorter text.
    const size_t n = strnlen(text, kConsoleTextSize);
    memcpy(out + 4, text, n);
}

uint32_t consoleSend(const CdbRunner& run, const char* text, uint16_t sequence) {
    uint8_t command[kConsoleCommandSize];
    consolePrepare(text, sequence, command);
    uint8_t cdb[10];
    // The command block is always written at offset 0 of the console buffer, in vendor mode.
    cdbVendor(cdb, true, kBufferConsole, 0, kConsoleCommandSize);
    return run(cdb, true, command, kConsoleCommandSize);
}

// Sends the command, then polls fixed-size records at increasing offsets. Each record has a flag
// byte 0 and a little-endian data length in bytes 4–5. The exchange ends on the last-record flag,
// a done sink, an exhausted empty-record budget, or the output and offset caps.
uint32_t consoleExchange(const CdbRunner& run, const char* text, uint16_t sequence,
                         const TesselConsolePolling& polling, TesselConsoleSink sink, void* context,
                         TesselBufferFault* fault) {
    noteFault(fault, TESSEL_BUFFER_STEP_NONE, 0, 0, 0);
    uint32_t status = consoleSend(run, text, sequence);
    if (status != TESSEL_STATUS_SUCCESS) {
        noteFault(fault, TESSEL_BUFFER_STEP_COMMAND, 0, kConsoleCommandSize, 0);
        return status;
    }
    // budget counts consecutive empty records and is restored after each non-empty one.
    uint32_t offset = 0, total = 0, budget = polling.emptyBudget;
    uint8_t record[kConsoleRecordSize];
    for (;;) {
        memset(record, 0, sizeof record);
        uint8_t cdb[10];
        cdbVendor(cdb, false, kBufferConsole, offset, kConsoleRecordSize);
        status = run(cdb, false, record, kConsoleRecordSize);
        if (status != TESSEL_STATUS_SUCCESS) {
            noteFault(fault, TESSEL_BUFFER_STEP_TRANSFER, offset, kConsoleRecordSize, total);
            return status;
        }
        // The length is the device's: it must lie inside the record read.
        const uint32_t length = bytes::le16(record + 4);
        if (length > kConsoleRecordData) {
            noteFault(fault, TESSEL_BUFFER_STEP_PROTOCOL, offset, length, total);
            return TESSEL_STATUS_FAILED;
        }
        uint32_t verdict = 0;
        // Empty records are never passed to the sink.
        if (length != 0 && sink != nullptr) {
            verdict = sink(context, record + kConsoleRecordHeader, length);
            if (verdict != 0 && verdict != TESSEL_CONSOLE_SINK_DONE) {
                noteFault(fault, TESSEL_BUFFER_STEP_SINK, offset, length, total);
                return verdict;
            }
        }
        total += length;
        // The last-record flag is checked after delivery, so the final record's data still reaches
        // the sink.
        if ((record[0] & kConsoleLastRecord) != 0)
            return TESSEL_STATUS_SUCCESS;
        if (length == 0) {
            // A firmware that keeps answering empty records has nothing more to say.
            TesselSleepMs(polling.emptyPauseMs);
            // Example: with emptyBudget 3, the third empty record in a row ends the exchange after
            // its pause. With a budget of 0, the first empty record ends it.
            if (budget == 0 || --budget == 0) {
                if (polling.silenceFails != 0) {
                    noteFault(fault, TESSEL_BUFFER_STEP_SILENCE, offset, 0, total);
                    return TESSEL_STATUS_FAILED;
                }
                return TESSEL_STATUS_SUCCESS;
            }
        } else {
            budget = polling.emptyBudget;
        }
        // A done sink ends the exchange only after its record has been counted and the flag
        // checked.
        if (verdict == TESSEL_CONSOLE_SINK_DONE)
            return TESSEL_STATUS_SUCCESS;
        // The next offset skips this record's header and data. An empty record leaves the offset
        // unchanged, so the same place is polled again.
        offset += length + kConsoleRecordHeader;
        // A firmware that never stops talking: bounded output, 24-bit offsets.
        if (total > kConsoleOutputCap || offset > kMaxRegionSize) {
            noteFault(fault, TESSEL_BUFFER_STEP_PROTOCOL, offset, 0, total);
            return TESSEL_STATUS_FAILED;
        }
    }
}

// Reads device memory in pieces of at most kMemoryChunk bytes, each sent with a 16-bit length.
// Each piece goes through a scratch vector and is copied to the caller only after its command
// succeeds, so a failure leaves later bytes of `buffer` untouched.
uint32_t memoryReadByBuffer(const CdbRunner& run, uint32_t address, uint8_t* buffer, uint32_t size) {
    uint32_t done = 0;
    std::vector<uint8_t> chunk;
    while (done < size) {
        const uint32_t n = smaller(kMemoryChunk, size - done);
        chunk.assign(n, 0);
        bytes::putLe32(chunk.data(), 0xDEADBEEF);
        uint8_t cdb[10];
        cdbMemory(cdb, false, address + done, uint16_t(n));
        uint32_t status = run(cdb, false, chunk.data(), n);
        if (status != TESSEL_STATUS_SUCCESS) {
            TLOG_DEBUG(Scsi, "Memory Read failed for Address=%x, SizeInBytes=%x, Status=%x", address + done,
                       n, status);
            return status;
        }
        memcpy(buffer + done, chunk.data(), n);
        done += n;
    }
    return TESSEL_STATUS_SUCCESS;
}

// Writes one 4-byte word per command at address + off. Four bytes are copied at each step, so
// `buffer` must hold `size` rounded up to a multiple of 4.
uint32_t memoryWriteByBuffer(const CdbRunner& run, uint32_t address, const uint8_t* buffer, uint32_t size) {
    for (uint32_t off = 0; off < size; off += 4) {
        uint8_t word[4];
        memcpy(word, buffer + off, 4);
        uint8_t cdb[10];
        cdbMemory(cdb, true, address + off, 4);
        uint32_t status = run(cdb, true, word, 4);
        if (status != TESSEL_STATUS_SUCCESS) {
            TLOG_DEBUG(Scsi, "Memory write failed for Address=%x, Status=%x", address + off, status);
            return status;
        }
    }
    return TESSEL_STATUS_SUCCESS;
}

} // namespace tessel::scsi
