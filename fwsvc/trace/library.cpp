// Library forms of the trace and health-log readers.
#include "fwsvc/trace/library.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "fwsvc/image/image.h"
#include "fwsvc/models.h"
#include "fwsvc/trace/decode.h"
#include "tessel/bytes.h"

namespace extrace {
namespace {

// The address of the word that bsdScsiReadFlashTable reads on a Tolvan device to choose between
// kFlashBase and kTolvanFlashBase.
constexpr uint32_t kTolvanStraps = 0x44200000;
constexpr uint32_t kFlashBase = 0x10000000;
constexpr uint32_t kTolvanFlashBase = 0x50000000;

// A switch-class device gets the switch family mask directly; any other device's family comes from
// expanderModelName, and stays 0 if that call stores nothing through the pointer.
uint32_t familyOf(const TesselDeviceInfo* device) {
    if (device->deviceClass == TESSEL_DEVICE_CLASS_SWITCH)
        return TESSEL_FAMILY_MASK_SWITCH;
    uint32_t family = 0;
    expanderModelName(device->componentId, device->revisionOrMode, &family);
    return family;
}

// A whole buffer: the library's region read, with its size query and data
// reads of at most `chunk` bytes (0: all in one). A failed or refused size
// query gives TESSEL_STATUS_INVALID_SIZE; a failed data read 1.
uint32_t readWholeBuffer(const TesselDeviceInfo* device, uint8_t id, uint32_t chunk,
                         std::vector<uint8_t>* out) {
    if (device == nullptr || out == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    TesselBufferFault fault{};
    // The fault record tells the switch below at which step a failed read stopped, since the
    // status alone does not separate a size-query failure from a data-read failure.
    const uint32_t status = TesselBufferReadRegion(&device->handle, id, chunk, out, &fault);
    switch (status) {
    case TESSEL_STATUS_SUCCESS:
    // Out-of-memory is passed through unchanged, so callers can tell an allocation failure apart
    // from a device failure.
    case TESSEL_STATUS_NO_MEMORY:
        return status;
    default:
        return fault.step == TESSEL_BUFFER_STEP_TRANSFER ? TESSEL_STATUS_FAILED : TESSEL_STATUS_INVALID_SIZE;
    }
}

uint32_t memoryRead(const TesselDeviceInfo* device, uint32_t address, uint8_t* data, uint32_t size) {
    // The range is checked in 64 bits, so a read that would cross the top of the 32-bit space is
    // refused before reaching the device; for example, address 0xFFFFFFFC with size 8 fails here.
    if (!bytes::rangeFits(address, size, 0x100000000ull))
        return TESSEL_STATUS_INVALID_PARAMETER;
    return TesselExpanderMemoryRead(&device->handle, address, data, size);
}

// Where decoded text goes: the caller's buffer (as far as it fits, then a
// zero byte) or a file.
class TextOut {
  public:
    TextOut(char* buffer, uint32_t capacity, FILE* file)
        : buffer_(buffer), capacity_(capacity), file_(file) {}
    void add(const char* data, size_t length) {
        // needed_ counts every byte offered, even bytes that were cut off or failed to write, so
        // finish can report the full length a caller must provide.
        needed_ += length;
        if (file_ != nullptr) {
            if (length != 0 && fwrite(data, 1, length, file_) != length)
                failed_ = true;
            return;
        }
        // One byte of the buffer is always kept for the terminating zero; with capacity 10, at
        // most 9 text bytes are copied and later bytes are only counted.
        if (buffer_ == nullptr || capacity_ == 0 || used_ >= capacity_ - 1)
            return;
        const size_t room = capacity_ - 1 - used_;
        const size_t n = length < room ? length : room;
        memcpy(buffer_ + used_, data, n);
        used_ += n;
    }
    // Ends the text: closes the file or terminates the buffer; the status.
    uint32_t finish(uint32_t* length) {
        const uint64_t needed = needed_;
        if (file_ != nullptr) {
            // In file mode the file is closed here, so finish must be the last call on a TextOut;
            // a failed close counts as a failed write.
            const bool closed = fclose(file_) == 0;
            file_ = nullptr;
            *length = needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(needed);
            return failed_ || !closed ? TESSEL_STATUS_FAILED : TESSEL_STATUS_SUCCESS;
        }
        // used_ never exceeds capacity_ - 1, so the zero byte always lands inside the buffer.
        if (buffer_ != nullptr && capacity_ != 0)
            buffer_[used_] = '\0';
        // Needed text plus its zero byte must fit; with 10 bytes needed and capacity 10 the text
        // is cut, and the reported length is 10 plus kNeededSlack, saturated to 32 bits.
        if (needed + 1 > capacity_) {
            const uint64_t report = needed + kNeededSlack;
            *length = report > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(report);
            return kStatusBufferTooSmall;
        }
        *length = uint32_t(needed);
        return TESSEL_STATUS_SUCCESS;
    }

  private:
    char* buffer_;
    uint32_t capacity_;
    FILE* file_;
    size_t used_ = 0;
    uint64_t needed_ = 0;
    bool failed_ = false;
};

// Discards text; it receives whatever the decoder emits while opening, so only the decoded
// statements reach the caller's output.
class QuietSink : public TraceSink {
  public:
    void text(const char*, size_t) override {}
};

class TextOutSink : public TraceSink {
  public:
    explicit TextOutSink(TextOut& out) : out_(out) {}
    void text(const char* data, size_t length) override { out_.add(data, length); }

  private:
    TextOut& out_;
};

// Checks the output arguments: a length, and a buffer unless a file is named.
bool outputArgumentsValid(const char* buffer, const uint32_t* length, const char* file) {
    if (length == nullptr)
        return false;
    // A null buffer is accepted with a file, or with *length 0 as a size query; in that case
    // finish reports BufferTooSmall together with the needed length.
    return file != nullptr || buffer != nullptr || *length == 0;
}

// Opens the file for the text, or nullptr with *status set.
FILE* openOutput(const char* file, uint32_t* status) {
    *status = TESSEL_STATUS_SUCCESS;
    if (file == nullptr)
        return nullptr;
    // Mode "w" truncates an existing file; callers treat a null return with a success status as
    // buffer mode.
    FILE* f = fopen(file, "w");
    if (f == nullptr)
        *status = kStatusFileOpen;
    return f;
}

std::string folderFile(const char* folder, const char* name) {
    std::string path = folder;
    // A slash is added only when the folder is non-empty and lacks one: "logs" gives "logs/name",
    // while "" gives just "name".
    if (!path.empty() && path.back() != '/')
        path.push_back('/');
    return path + name;
}

uint32_t formatEntries(const uint8_t* logs, size_t size, char* buffer, uint32_t* length, const char* file) {
    if (!outputArgumentsValid(buffer, length, file) || (logs == nullptr && size != 0))
        return TESSEL_STATUS_INVALID_PARAMETER;
    uint32_t status = 0;
    FILE* f = openOutput(file, &status);
    if (status != 0)
        return status;
    TextOut out(buffer, *length, f);
    // Each line of each parsed entry is written followed by a line feed.
    for (const HealthEntry& e : parseHealthLog(logs, size)) {
        for (const std::string& l : healthEntryLines(e)) {
            out.add(l.data(), l.size());
            out.add("\n", 1);
        }
    }
    return out.finish(length);
}

uint32_t formatText(const uint8_t* text, size_t size, char* buffer, uint32_t* length, const char* file) {
    if (!outputArgumentsValid(buffer, length, file) || (text == nullptr && size != 0))
        return TESSEL_STATUS_INVALID_PARAMETER;
    uint32_t status = 0;
    FILE* f = openOutput(file, &status);
    if (status != 0)
        return status;
    TextOut out(buffer, *length, f);
    // An empty input still yields a single line feed.
    const std::string shown = size != 0 ? shownText(text, size) : std::string();
    out.add(shown.data(), shown.size());
    out.add("\n", 1);
    return out.finish(length);
}

} // namespace
} // namespace extrace

using namespace extrace;

uint32_t bsdScsiUploadTraceBuffer(const TesselDeviceInfo* device, std::vector<uint8_t>* out, uint32_t chunk) {
    // chunk is passed through; 0 asks for the whole buffer in one data read.
    return readWholeBuffer(device, kTraceBufferId, chunk, out);
}

uint32_t bsdScsiDecodeTraceBuffer(const uint8_t* trace, uint32_t size, char* buffer, uint32_t* length,
                                  const char* file) {
    if (!outputArgumentsValid(buffer, length, file))
        return TESSEL_STATUS_INVALID_PARAMETER;
    // This happens before the header and open checks, so their FAILED returns leave the caller
    // with an empty string.
    if (file == nullptr && buffer != nullptr && *length != 0)
        buffer[0] = '\0'; // empty text until something is decoded
    if (trace == nullptr || size < kTraceHeaderSize)
        return TESSEL_STATUS_FAILED;
    QuietSink quiet;
    TraceDecoder decoder(TraceStyle::Library);
    if (decoder.open(trace, size, quiet) != TraceStatus::Ok)
        return TESSEL_STATUS_FAILED;
    // The output file is opened only after the decoder accepts the header, so an undecodable trace
    // neither creates nor truncates the file.
    uint32_t status = 0;
    FILE* f = openOutput(file, &status);
    if (status != 0)
        return status;
    TextOut out(buffer, *length, f);
    TextOutSink sink(out);
    decoder.decodeStatements(sink);
    return out.finish(length);
}

uint32_t etiGetTraceBuffer(const TesselDeviceInfo* device, char* buffer, uint32_t* length,
                           const char* folder) {
    if (device == nullptr || !outputArgumentsValid(buffer, length, folder))
        return TESSEL_STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> trace;
    uint32_t status = bsdScsiUploadTraceBuffer(device, &trace, kTraceChunk);
    if (status != 0)
        return status;
    // Without a folder the text goes to the caller's buffer; with one, the buffer is ignored and
    // *length receives the byte count written to tracebuffer.txt.
    if (folder == nullptr)
        return bsdScsiDecodeTraceBuffer(trace.data(), uint32_t(trace.size()), buffer, length, nullptr);
    const std::string path = folderFile(folder, "tracebuffer.txt");
    return bsdScsiDecodeTraceBuffer(trace.data(), uint32_t(trace.size()), nullptr, length, path.c_str());
}

uint32_t bsdScsiUploadLogsRegion(const TesselDeviceInfo* device, uint8_t bufferId,
                                 std::vector<uint8_t>* out) {
    return readWholeBuffer(device, bufferId, kHealthChunk, out);
}

uint32_t bsdScsiReadFlashTable(const TesselDeviceInfo* device, std::vector<LogRegion>* regions) {
    if (device == nullptr || regions == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    regions->clear();
    const bool tolvan = familyOf(device) == TESSEL_FAMILY_TOLVAN;
    uint32_t base = kFlashBase;
    if (tolvan) {
        uint8_t straps[4] = {};
        if (memoryRead(device, kTolvanStraps, straps, 4) != 0)
            return TESSEL_STATUS_FAILED;
        // When bits 6 and 7 of the little-endian strap word equal 2, the flash is read from
        // kTolvanFlashBase.
        if (((bytes::le32(straps) >> 6) & 3) == 2)
            base = kTolvanFlashBase;
    }
    // The bootloader's header at the flash base names the table's offset.
    uint8_t header[eximage::kHeaderSize] = {};
    if (memoryRead(device, base, header, sizeof header) != 0)
        return TESSEL_STATUS_FAILED;
    const uint32_t tableOffset = bytes::le32(header + eximage::kOffsetFlashTable);
    // Room for a 4-byte lead and kMaxTableEntries entries of 12 bytes, read in a single memory
    // read.
    uint8_t table[4 + 12 * eximage::kMaxTableEntries] = {};
    // The table address is summed in 64 bits, so an offset that would wrap past 4 GiB fails here
    // rather than reading a low address.
    if (!bytes::rangeFits(uint64_t(base) + tableOffset, sizeof table, 0x100000000ull) ||
        memoryRead(device, base + tableOffset, table, sizeof table) != 0)
        return TESSEL_STATUS_FAILED;
    std::vector<eximage::FlashEntry> entries;
    if (!eximage::parseFlashTable(table, sizeof table, 0, nullptr, &entries))
        return TESSEL_STATUS_FAILED;
    for (const eximage::FlashEntry& e : entries) {
        // Tolvan entries take their base from the entry's flags and region id; on other devices
        // every offset is relative to the flash base.
        const uint64_t regionBase = tolvan ? eximage::tolvanRegionBase(e.flags, e.regionId) : base;
        // A region outside the 32-bit address space is left out.
        if (!bytes::rangeFits(regionBase + e.offset, e.size, 0x100000000ull))
            continue;
        // The check above guarantees that regionBase + offset fits in 32 bits, so the cast cannot
        // lose bits.
        regions->push_back({e.regionId, uint32_t(regionBase + e.offset), e.size});
    }
    return TESSEL_STATUS_SUCCESS;
}

bool bsdScsiLogsRegionIsCurrent(const TesselDeviceInfo* device, uint8_t regionId,
                                const std::vector<LogRegion>& table) {
    if (device == nullptr)
        return false;
    // Only the first table entry with the wanted id is examined, whatever its result.
    for (const LogRegion& r : table) {
        if (r.regionId != regionId)
            continue;
        // The size check ensures the 8 header bytes read next lie inside the region.
        if (r.size < kLogRegionHeaderSize)
            return false;
        uint8_t head[8] = {};
        if (memoryRead(device, r.address, head, sizeof head) != 0)
            return false;
        // A region is current when its first word is the signature and bit 0 of its second word is
        // set.
        return bytes::le32(head) == kLogRegionSignature && (bytes::le32(head + 4) & 1) != 0;
    }
    return false;
}

uint32_t bsdScsiUploadLogsRegionMemoryRead(const TesselDeviceInfo* device, std::vector<uint8_t>* out,
                                           LogRegion* region, RegionProgress progress, void* context) {
    if (device == nullptr || out == nullptr)
        return TESSEL_STATUS_INVALID_PARAMETER;
    out->clear();
    std::vector<LogRegion> table;
    uint32_t status = bsdScsiReadFlashTable(device, &table);
    if (status != 0)
        return status;
    const LogRegion* current = nullptr;
    // The first region is preferred; the second is used only when the first is not current.
    for (uint8_t id : {kLogRegionFirst, kLogRegionSecond}) {
        if (!bsdScsiLogsRegionIsCurrent(device, id, table))
            continue;
        // Because IsCurrent returns true only after finding this id in the same table, this search
        // always sets current; the pointer stays valid while table lives.
        for (const LogRegion& r : table)
            if (r.regionId == id) {
                current = &r;
                break;
            }
        if (current != nullptr)
            break;
    }
    if (current == nullptr)
        return kStatusNoLogRegion;
    if (region != nullptr)
        *region = *current;
    // This cannot underflow, since IsCurrent required the region size to be at least
    // kLogRegionHeaderSize.
    const uint32_t size = current->size - kLogRegionHeaderSize;
    // The size is bounded before allocating, and a failed allocation becomes NO_MEMORY instead of
    // an exception.
    if (size > kMaxFetch)
        return TESSEL_STATUS_INVALID_SIZE;
    try {
        out->assign(size, 0);
    } catch (const std::bad_alloc&) {
        return TESSEL_STATUS_NO_MEMORY;
    }
    const uint32_t start = current->address + kLogRegionHeaderSize;
    for (uint32_t done = 0; done < size;) {
        // Reads go in pieces of at most kMemoryPiece bytes; for a size of 2.5 pieces this gives
        // two full reads and one half read.
        const uint32_t n = size - done < kMemoryPiece ? size - done : kMemoryPiece;
        if (memoryRead(device, start + done, out->data() + done, n) != 0) {
            // On a failed read, partial data is discarded so callers never see a half-filled
            // buffer.
            out->clear();
            return TESSEL_STATUS_FAILED;
        }
        done += n;
        // Progress is reported after each piece with the bytes done so far, the total and the
        // start address.
        if (progress != nullptr)
            progress(context, done, size, start);
    }
    return TESSEL_STATUS_SUCCESS;
}

uint32_t bsdScsiFormatHealthLogs(const uint8_t* logs, uint32_t size, char* buffer, uint32_t* length,
                                 const char* file) {
    return formatEntries(logs, size, buffer, length, file);
}

uint32_t bsdScsiFormatDecodedHealthLogs(const uint8_t* text, uint32_t size, char* buffer, uint32_t* length,
                                        const char* file) {
    return formatText(text, size, buffer, length, file);
}

uint32_t bsdScsiGetHealthLogs(const TesselDeviceInfo* device, char* buffer, uint32_t* length, uint32_t form,
                              const char* folder) {
    if (device == nullptr || !outputArgumentsValid(buffer, length, folder))
        return TESSEL_STATUS_INVALID_PARAMETER;
    // Over an SDB handle the decoded form is read from the flash region through memory reads,
    // because no buffer upload is used there.
    const bool serial = device->handleType == TESSEL_HANDLE_TYPE_SDB;
    std::vector<uint8_t> data;
    uint32_t status = 0;
    switch (form) {
    case kHealthDecoded:
        status = serial ? bsdScsiUploadLogsRegionMemoryRead(device, &data)
                        : bsdScsiUploadLogsRegion(device, kHealthEntriesBufferId, &data);
        break;
    case kHealthText:
        // The text form exists only as an uploaded buffer, so it is refused on SDB handles.
        if (serial)
            return TESSEL_STATUS_NOT_AVAILABLE;
        status = bsdScsiUploadLogsRegion(device, kHealthTextBufferId, &data);
        break;
    case kHealthRegion:
        status = bsdScsiUploadLogsRegionMemoryRead(device, &data);
        break;
    default:
        return TESSEL_STATUS_INVALID_PARAMETER;
    }
    if (status != 0)
        return status;
    std::string path;
    const char* file = nullptr;
    if (folder != nullptr) {
        path = folderFile(folder, "healthlog.txt");
        file = path.c_str();
        // With a folder the caller's buffer is ignored and the text goes to healthlog.txt.
        buffer = nullptr;
    }
    // Only the text form is shown as plain text; both other forms are parsed as health entries.
    if (form == kHealthText)
        return formatText(data.data(), data.size(), buffer, length, file);
    return formatEntries(data.data(), data.size(), buffer, length, file);
}
