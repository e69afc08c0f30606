// The shell's side of the expander buffer protocol.
#include "fwsvc/proto/buffer.h"

#include <cstring>
#include <new>

#include "cli/device.h"
#include "cli/output.h"
#include "tessel/bytes.h"

namespace exproto {

namespace {

constexpr uint32_t kMaxAllocation = 64u << 20;
constexpr uint32_t kTolvanStraps = 0x44200000;
constexpr uint32_t kEccPowerOnSense = 1u << 4;

} // namespace

void cdbDescriptor(uint8_t cdb[10], uint8_t buffer) {
    memset(cdb, 0, 10);
    cdb[0] = 0x3C;
    cdb[1] = 0x03;
    cdb[2] = buffer;
    cdb[8] = 4;
}

void cdbData(uint8_t cdb[10], bool write, uint8_t buffer, uint32_t offset, uint32_t length) {
    memset(cdb, 0, 10);
    cdb[0] = write ? 0x3B : 0x3C;
    cdb[1] = 0x02;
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
    cdb[1] = 0x01;
}

void cdbConfigPage(uint8_t cdb[10], bool write, uint16_t page, uint16_t length, uint8_t region) {
    memset(cdb, 0, 10);
    cdb[0] = write ? 0x3B : 0x3C;
    cdb[1] = 0x01;
    cdb[2] = kConfigPages;
    bytes::putBe16(cdb + 3, page);
    bytes::putBe16(cdb + 5, length);
    cdb[7] = region;
}

uint32_t bufferCommand(const uint8_t cdb[10], bool write, uint8_t* data, uint32_t length) {
    const uint32_t* handle = cliSelectedHandle();
    if (handle == nullptr)
        return TESSEL_STATUS_INVALID_HANDLE;
    ScsiRequest r;
    memset(&r, 0, sizeof r);
    r.cdbLength = 10;
    memcpy(r.cdb, cdb, 10);
    r.direction = write ? TESSEL_SCSI_DIRECTION_WRITE : TESSEL_SCSI_DIRECTION_READ;
    r.data = data;
    r.dataLength = length;
    return TesselScsiPassthrough(handle, &r);
}

uint32_t readChunkFor(uint8_t buffer, uint32_t family, uint32_t size) {
    if (buffer == kManufacturing)
        return kManufacturingChunk;
    if (buffer == kTrace)
        return (family & 0x800) != 0 && size != 0 ? size : kTraceChunk;
    return kReadChunk;
}

int regionSize(uint8_t buffer, uint32_t* size) {
    uint8_t cdb[10];
    cdbDescriptor(cdb, buffer);
    uint8_t data[4] = {};
    if (bufferCommand(cdb, false, data, 4) != 0)
        return 1;
    *size = bytes::be32(data);
    return 0;
}

bool tolvanEccFlash() {
    DeviceListEntry* e = cliSelectedDevice();
    if (e == nullptr || e->family != TESSEL_FAMILY_TOLVAN)
        return false;
    uint8_t b[4] = {};
    if (TesselExpanderMemoryRead(cliSelectedHandle(), kTolvanStraps, b, 4) != 0)
        return false;
    bool ecc = (bytes::le32(b) & kEccPowerOnSense) != 0;
    cliDebug(ecc ? "ECC Power-on-Sense is enabled." : "ECC Power-on-Sense is disabled.");
    return ecc;
}

int shownRegionSize(uint8_t buffer, uint32_t* size) {
    if (regionSize(buffer, size) != 0)
        return 1;
    bool image = (buffer >= kBootloader && buffer <= kPendingImage) || (buffer >= 0x80 && buffer <= 0x82);
    if (image && tolvanEccFlash())
        *size /= 2;
    return 0;
}

int readRegion(uint8_t buffer, std::vector<uint8_t>* out, uint32_t chunk) {
    out->clear();
    uint32_t size = 0;
    if (regionSize(buffer, &size) != 0) {
        cliError("Unable to read the region offset '%x'.", 0u);
        return 1;
    }
    if (size > kMaxRegion || size > kMaxAllocation) {
        cliError("The region size '%x' reported by the device is not supported.", size);
        return 1;
    }
    if (chunk == 0) {
        DeviceListEntry* e = cliSelectedDevice();
        chunk = readChunkFor(buffer, e != nullptr ? e->family : 0, size);
    }
    if (chunk > kMaxRegion)
        chunk = kMaxRegion;
    try {
        out->assign(size, 0);
    } catch (const std::bad_alloc&) {
        cliError("Error in allocating memory.");
        return 1;
    }
    for (uint32_t offset = 0; offset < size;) {
        uint32_t n = size - offset < chunk ? size - offset : chunk;
        uint8_t cdb[10];
        cdbData(cdb, false, buffer, offset, n);
        if (bufferCommand(cdb, false, out->data() + offset, n) != 0) {
            cliError("Unable to read the region offset '%x'.", offset);
            out->clear();
            return 1;
        }
        offset += n;
    }
    return 0;
}

int writeRegion(uint8_t buffer, const uint8_t* data, uint32_t size) {
    if (size > kMaxRegion + 1) {
        cliError("The image size '%x' is larger than a region can be.", size);
        return 1;
    }
    const uint32_t pauseMs = size < kWriteChunk ? 1000 : 5000;
    std::vector<uint8_t> chunk;
    for (uint32_t offset = 0; offset < size;) {
        uint32_t n = size - offset < kWriteChunk ? size - offset : kWriteChunk;
        chunk.assign(data + offset, data + offset + n);
        uint8_t cdb[10];
        cdbData(cdb, true, buffer, offset, n);
        if (bufferCommand(cdb, true, chunk.data(), n) != 0) {
            cliError("write buffer command failed.");
            return 1;
        }
        offset += n;
        if (buffer == kManufacturing)
            TesselSleepMs(pauseMs);
    }
    return 0;
}

int eraseRegion(uint8_t buffer) {
    std::vector<uint8_t> region;
    if (readRegion(buffer, &region) != 0)
        return 1;
    uint8_t ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t cdb[10];
    cdbData(cdb, true, buffer, 0, 4);
    if (bufferCommand(cdb, true, ff, 4) != 0) {
        cliError("write buffer command failed.");
        return 1;
    }
    return 0;
}

int readConfigPage(uint16_t page, uint8_t region, std::vector<uint8_t>* out) {
    out->clear();
    uint8_t head[4] = {};
    uint8_t cdb[10];
    cdbConfigPage(cdb, false, page, 4, region);
    if (bufferCommand(cdb, false, head, 4) != 0) {
        cliError("Unable to read the configuration page '%x'.", page);
        return 1;
    }
    uint16_t length = bytes::le16(head);
    if (length == 0) {
        cliError("Unable to read the configuration page '%x'.", page);
        return 1;
    }
    try {
        out->assign(length, 0);
    } catch (const std::bad_alloc&) {
        cliError("Unable to allocate memory.");
        return 1;
    }
    cdbConfigPage(cdb, false, page, length, region);
    if (bufferCommand(cdb, false, out->data(), length) != 0) {
        cliError("Unable to read the configuration page '%x'.", page);
        out->clear();
        return 1;
    }
    return 0;
}

int writeConfigPage(uint16_t page, const uint8_t* data, uint16_t length) {
    std::vector<uint8_t> copy(data, data + length);
    uint8_t cdb[10];
    cdbConfigPage(cdb, true, page, length, 0);
    if (bufferCommand(cdb, true, copy.data(), length) != 0) {
        cliError("write buffer command failed.");
        return 1;
    }
    return 0;
}

void ConsoleSession::prepare(const std::string& text, uint8_t out[85]) const {
    memset(out, 0, kCommandSize);
    bytes::putBe16(out + 2, sequence_);
    size_t n = text.size() < kTextSize ? text.size() : kTextSize;
    memcpy(out + 4, text.data(), n);
}

int ConsoleSession::run(const std::vector<std::string>& words, std::string* printed) {
    std::string text;
    for (const std::string& w : words)
        text += w + " ";
    // The limit counts the command without the blank that joining adds.
    if (text.size() - (text.empty() ? 0 : 1) > kTextSize) {
        cliError("Diagnostic CLI command is too long for execution.");
        return 1;
    }
    uint8_t command[kCommandSize];
    prepare(text, command);
    sequence_ = uint16_t(sequence_ + 1);
    uint8_t cdb[10];
    cdbVendor(cdb, true, kConsole, 0, kCommandSize);
    if (bufferCommand(cdb, true, command, kCommandSize) != 0) {
        cliError("Failed to write the CLI command.");
        cliError("write buffer command failed.");
        return 1;
    }
    uint32_t offset = 0, total = 0, budget = kEmptyBudget;
    uint8_t record[kRecordSize];
    for (;;) {
        memset(record, 0, sizeof record);
        cdbVendor(cdb, false, kConsole, offset, kRecordSize);
        if (bufferCommand(cdb, false, record, kRecordSize) != 0) {
            cliError("Failed to read the buffer from firmware.");
            return 1;
        }
        uint32_t length = bytes::le16(record + 4);
        if (length > kRecordSize - kRecordHeader) {
            cliError("Failed to read the buffer from firmware.");
            return 1;
        }
        if (length != 0) {
            std::string chunk;
            for (uint32_t i = 0; i < length; ++i) {
                char c = char(record[kRecordHeader + i]);
                if (c == '\n' || (c >= 0x20 && c < 0x7F))
                    chunk += c;
            }
            cliPrint("%s", chunk.c_str());
            if (printed != nullptr)
                printed->append(chunk);
            budget = kEmptyBudget;
        } else {
            TesselSleepMs(kEmptyPauseMs);
            --budget;
        }
        total += length;
        if ((record[0] & 0x08) != 0 || budget == 0)
            break;
        offset += length + kRecordHeader;
        if (total > kOutputCap || offset > kMaxRegion) {
            cliError("Failed to read the buffer from firmware.");
            return 1;
        }
    }
    return 0;
}

ConsoleSession& consoleSession() {
    static ConsoleSession session;
    return session;
}

} // namespace exproto
