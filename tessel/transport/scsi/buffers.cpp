// The buffer protocol of the library: READ BUFFER / WRITE BUFFER on the
// buffers of the device firmware (region size, chunked region read and
// write, configuration pages, the firmware console, the version probe).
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

void cdbDescriptor(uint8_t cdb[10], uint8_t buffer) {
    memset(cdb, 0, 10);
    cdb[0] = kOpReadBuffer;
    cdb[1] = kModeDescriptor;
    cdb[2] = buffer;
    cdb[8] = 4;
}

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

void cdbVendor(uint8_t cdb[10], bool write, uint8_t buffer, uint32_t offset, uint32_t length) {
    cdbData(cdb, write, buffer, offset, length);
    cdb[1] = kModeVendor;
}

void cdbConfigPage(uint8_t cdb[10], bool write, uint16_t page, uint16_t length, uint8_t region) {
    memset(cdb, 0, 10);
    cdb[0] = write ? kOpWriteBuffer : kOpReadBuffer;
    cdb[1] = kModeVendor;
    cdb[2] = kBufferConfigPages;
    bytes::putBe16(cdb + 3, page);
    bytes::putBe16(cdb + 5, length);
    cdb[7] = region;
}

uint32_t memoryReadByBuffer(const CdbRunner& run, uint32_t address, uint8_t* buffer, uint32_t size) {
    uint32_t done = 0;
    std::vector<uint8_t> chunk;
    while (done < size) {
        uint32_t n = size - done < kMemoryChunk ? size - done : kMemoryChunk;
        chunk.assign(n, 0);
        bytes::putLe32(chunk.data(), 0xDEADBEEF);
        uint8_t cdb[10] = {kOpReadBuffer, kModeVendor, kBufferMemory};
        bytes::putBe32(cdb + 3, address + done);
        bytes::putBe16(cdb + 7, uint16_t(n));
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

uint32_t memoryWriteByBuffer(const CdbRunner& run, uint32_t address, const uint8_t* buffer, uint32_t size) {
    for (uint32_t off = 0; off < size; off += 4) {
        uint8_t word[4];
        memcpy(word, buffer + off, 4);
        uint8_t cdb[10] = {kOpWriteBuffer, kModeVendor, kBufferMemory};
        bytes::putBe32(cdb + 3, address + off);
        bytes::putBe16(cdb + 7, 4);
        uint32_t status = run(cdb, true, word, 4);
        if (status != TESSEL_STATUS_SUCCESS) {
            TLOG_DEBUG(Scsi, "Memory write failed for Address=%x, Status=%x", address + off, status);
            return status;
        }
    }
    return TESSEL_STATUS_SUCCESS;
}

uint32_t scsiBufferCommand(DeviceContext* device, const uint8_t cdb[10], bool write, uint8_t* data,
                           uint32_t length) {
    ScsiRequest r;
    memset(&r, 0, sizeof r);
    r.cdbLength = 10;
    memcpy(r.cdb, cdb, 10);
    r.direction = write ? TESSEL_SCSI_DIRECTION_WRITE : TESSEL_SCSI_DIRECTION_READ;
    r.data = data;
    r.dataLength = length;
    return bsdiPerformScsiPassthrough(device, &r);
}

} // namespace tessel::scsi

namespace tessel {

using namespace scsi;

uint32_t bsdiGetRegionSize(DeviceContext* device, uint8_t buffer, uint32_t* size) {
    FunctionTrace trace(Module::Scsi, "bsdiGetRegionSize", {{"BufferId", uint32_t(buffer)}});
    if (device == nullptr || size == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    uint8_t cdb[10];
    cdbDescriptor(cdb, buffer);
    uint8_t data[4] = {};
    uint32_t status = scsiBufferCommand(device, cdb, false, data, 4);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    *size = bytes::be32(data);
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

uint32_t bsdiGetRegion(DeviceContext* device, uint8_t buffer, std::vector<uint8_t>* out, uint32_t chunk) {
    FunctionTrace trace(Module::Scsi, "bsdiGetRegion", {{"BufferId", uint32_t(buffer)}, {"Chunk", chunk}});
    if (device == nullptr || out == nullptr || chunk == 0 || chunk > kMax24)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    out->clear();
    uint32_t size = 0;
    uint32_t status = bsdiGetRegionSize(device, buffer, &size);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    if (size > kMaxRegionSize || size > kMax24 + 1) {
        TLOG_DEBUG(Scsi, "NRVN SCSI region too large. BufferId=%x, TotalSize=%x", buffer, size);
        return trace.exit(TESSEL_STATUS_INVALID_SIZE);
    }
    try {
        out->assign(size, 0);
    } catch (const std::bad_alloc&) {
        return trace.exit(TESSEL_STATUS_NO_MEMORY);
    }
    for (uint32_t offset = 0; offset < size;) {
        uint32_t n = size - offset < chunk ? size - offset : chunk;
        uint8_t cdb[10];
        cdbData(cdb, false, buffer, offset, n);
        status = scsiBufferCommand(device, cdb, false, out->data() + offset, n);
        if (status != TESSEL_STATUS_SUCCESS) {
            TLOG_DEBUG(
                Scsi,
                "NRVN SCSI Get region failed. BufferId=%x, Offset=%x, ChunkSize=%x, TotalSize=%x, Status=%x, "
                "Scsistatus=%x.",
                buffer, offset, n, size, status, 0);
            out->clear();
            return trace.exit(status);
        }
        offset += n;
    }
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

uint32_t bsdiGetRegionHead(DeviceContext* device, uint8_t buffer, uint8_t* data, uint32_t length) {
    if (device == nullptr || data == nullptr || length == 0 || length > kMax24)
        return TESSEL_STATUS_INVALID_PARAMETER;
    memset(data, 0, length);
    uint8_t cdb[10];
    cdbVendor(cdb, false, buffer, 0, length);
    return scsiBufferCommand(device, cdb, false, data, length);
}

uint32_t bsdiDownloadRegion(DeviceContext* device, uint8_t buffer, const uint8_t* data, uint32_t size) {
    FunctionTrace trace(Module::Scsi, "bsdiDownloadRegion", {{"BufferId", uint32_t(buffer)}, {"Size", size}});
    if (device == nullptr || (data == nullptr && size != 0))
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    if (size > kMax24 + 1)
        return trace.exit(TESSEL_STATUS_INVALID_SIZE);
    std::vector<uint8_t> chunk;
    for (uint32_t offset = 0; offset < size;) {
        uint32_t n = size - offset < kWriteChunk ? size - offset : kWriteChunk;
        chunk.assign(data + offset, data + offset + n);
        uint8_t cdb[10];
        cdbData(cdb, true, buffer, offset, n);
        uint32_t status = scsiBufferCommand(device, cdb, true, chunk.data(), n);
        if (status != TESSEL_STATUS_SUCCESS)
            return trace.exit(status);
        offset += n;
    }
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

uint32_t bsdiGetConfigPage(DeviceContext* device, uint16_t page, uint8_t region, std::vector<uint8_t>* out) {
    FunctionTrace trace(Module::Scsi, "bsdiGetConfigPage",
                        {{"Page", uint32_t(page)}, {"Region", uint32_t(region)}});
    if (device == nullptr || out == nullptr)
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    out->clear();
    uint8_t head[4] = {};
    uint8_t cdb[10];
    cdbConfigPage(cdb, false, page, 4, region);
    uint32_t status = scsiBufferCommand(device, cdb, false, head, 4);
    if (status != TESSEL_STATUS_SUCCESS) {
        TLOG_DEBUG(Scsi,
                   "NRVN SCSI CFG Request Failed(Header). Page=%x, Region=%x, Status=%x, Scsistatus=%x.",
                   page, region, status, 0);
        return trace.exit(status);
    }
    uint16_t length = bytes::le16(head);
    if (length == 0)
        return trace.exit(TESSEL_STATUS_FAILED);
    out->assign(length, 0);
    cdbConfigPage(cdb, false, page, length, region);
    status = scsiBufferCommand(device, cdb, false, out->data(), length);
    if (status != TESSEL_STATUS_SUCCESS) {
        TLOG_DEBUG(
            Scsi, "NRVN SCSI CFG Request Failed. Page=%x, Region=%x, TotalSize=%x, Status=%x, Scsistatus=%x.",
            page, region, length, status, 0);
        out->clear();
        return trace.exit(status);
    }
    return trace.exit(TESSEL_STATUS_SUCCESS);
}

uint32_t bsdScsiPrepareCommandBuffer(const char* command, uint16_t sequence, uint8_t out[85]) {
    if (command == nullptr || out == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    memset(out, 0, kConsoleCommandSize);
    bytes::putBe16(out + 2, sequence);
    size_t n = strnlen(command, kConsoleTextSize);
    memcpy(out + 4, command, n);
    return TESSEL_STATUS_SUCCESS;
}

namespace {
uint16_t g_consoleSequence = 0;
} // namespace

uint32_t bsdScsiWriteCliCommandBuffer(DeviceContext* device, const char* command) {
    uint8_t buffer[kConsoleCommandSize];
    uint32_t status = bsdScsiPrepareCommandBuffer(command, g_consoleSequence, buffer);
    if (status != TESSEL_STATUS_SUCCESS)
        return status;
    g_consoleSequence = uint16_t(g_consoleSequence + 1);
    uint8_t cdb[10];
    cdbVendor(cdb, true, kBufferConsole, 0, kConsoleCommandSize);
    return scsiBufferCommand(device, cdb, true, buffer, kConsoleCommandSize);
}

uint32_t bsdScsiReadCliCommandBuffer(DeviceContext* device, uint32_t offset, uint32_t size, uint8_t* buffer) {
    if (device == nullptr || buffer == nullptr || size == 0 || size > kMax24 || offset > kMax24)
        return TESSEL_STATUS_INVALID_PARAMETER;
    memset(buffer, 0, size);
    uint8_t cdb[10];
    cdbVendor(cdb, false, kBufferConsole, offset, size);
    return scsiBufferCommand(device, cdb, false, buffer, size);
}

uint32_t bsdScsiGetFirmwareCliOutput(DeviceContext* device, const char* command, uint8_t* buffer,
                                     uint32_t bufferLength, const char* folder) {
    FunctionTrace trace(Module::Scsi, "bsdScsiGetFirmwareCliOutput",
                        {{"Buffer", static_cast<const void*>(buffer)}, {"Length", bufferLength}});
    if (device == nullptr || command == nullptr || (buffer == nullptr && folder == nullptr))
        return trace.exit(TESSEL_STATUS_INVALID_PARAMETER);
    if (strlen(command) > kConsoleTextSize) {
        TLOG_DEBUG(Scsi, "Input Command Too long");
        return trace.exit(TESSEL_STATUS_NOT_AVAILABLE);
    }
    uint32_t status = bsdScsiWriteCliCommandBuffer(device, command);
    if (status != TESSEL_STATUS_SUCCESS)
        return trace.exit(status);
    FILE* file = nullptr;
    if (folder != nullptr) {
        if (mkdir(folder, 0755) != 0 && errno != EEXIST)
            return trace.exit(25);
        std::string path = std::string(folder) + "/" + command + ".log";
        file = fopen(path.c_str(), "wb");
        if (file == nullptr)
            return trace.exit(25);
    }
    if (buffer != nullptr)
        memset(buffer, 0, bufferLength);
    uint32_t copied = 0, total = 0, offset = 0, emptyBudget = kConsoleEmptyBudget;
    uint8_t record[kConsoleRecordSize];
    status = TESSEL_STATUS_SUCCESS;
    for (;;) {
        status = bsdScsiReadCliCommandBuffer(device, offset, kConsoleRecordSize, record);
        if (status != TESSEL_STATUS_SUCCESS) {
            TLOG_DEBUG(Scsi, "Read Cli Command Fail");
            break;
        }
        uint32_t length = bytes::le16(record + 4);
        if (length > kConsoleRecordSize - kConsoleRecordHeader) {
            status = TESSEL_STATUS_FAILED;
            break;
        }
        const uint8_t* payload = record + kConsoleRecordHeader;
        if (buffer != nullptr && copied < bufferLength) {
            uint32_t n = bufferLength - copied < length ? bufferLength - copied : length;
            memcpy(buffer + copied, payload, n);
            copied += n;
        }
        if (file != nullptr && length != 0 && fwrite(payload, 1, length, file) != length) {
            status = 25;
            break;
        }
        total += length;
        if (record[0] & kConsoleLastRecord)
            break;
        // A firmware that keeps answering empty records has nothing more to say.
        if (length == 0) {
            TesselSleepMs(kConsoleEmptyPauseMs);
            if (--emptyBudget == 0) {
                status = TESSEL_STATUS_FAILED;
                break;
            }
        } else {
            emptyBudget = kConsoleEmptyBudget;
        }
        if (buffer != nullptr && copied >= bufferLength)
            break;
        offset += length + kConsoleRecordHeader;
        if (total > kConsoleOutputCap || offset > kMax24) {
            status = TESSEL_STATUS_FAILED;
            break;
        }
    }
    if (file != nullptr && fclose(file) != 0 && status == TESSEL_STATUS_SUCCESS)
        status = 25;
    return trace.exit(status);
}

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
        if (v != 0 && v != 0xFFFFFFFF) {
            *version = v;
            TLOG_DEBUG(Scsi, "Norvane SCSI Device - Firmware Version=%x", v);
            return trace.exit(TESSEL_STATUS_SUCCESS);
        }
    }
    return trace.exit(TESSEL_STATUS_FAILED);
}

} // namespace tessel
