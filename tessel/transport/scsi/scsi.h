// The SCSI side of the library: the SCSI generic transport (one node opened
// per command), the one command runner and judge of both SCSI transports
// (command.cpp), the buffer protocol every expander and in-band switch
// operation ends in (its CDBs and procedures once, in protocol.cpp), the scan
// of SCSI generic nodes, and the qualification of what a node presents
// (expander or second-generation switch). Library-internal; the exported
// operations are in tessel/tessel.h.
#pragma once

#include "tessel/base/device.h"
#include "tessel/platform/platform.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tessel::scsi {

// SCSI status bytes.
constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint8_t kStatusBusy = 0x08;
// Peripheral device type of an enclosure-services target.
constexpr int kEnclosureServices = 13;

constexpr unsigned kMaxAttempts = 3;
constexpr uint32_t kBusyPauseMs = 1000;
constexpr uint32_t kSgTimeoutMs = 600000;
constexpr unsigned kSenseCapacity = 32;
// Sense bytes needed before key, ASC and ASCQ of fixed-format sense are used.
constexpr unsigned kFixedSenseMinimum = 14;
// Driver status bit that only says sense data came back.
constexpr uint16_t kDriverSense = 0x08;

// INQUIRY and RECEIVE DIAGNOSTIC RESULTS.
constexpr uint8_t kOpInquiry = 0x12;
constexpr uint8_t kOpReceiveDiagnostic = 0x1C;
// READ BUFFER / WRITE BUFFER.
constexpr uint8_t kOpReadBuffer = 0x3C;
constexpr uint8_t kOpWriteBuffer = 0x3B;
constexpr uint8_t kModeVendor = 0x01;
constexpr uint8_t kModeData = 0x02;
constexpr uint8_t kModeDescriptor = 0x03;

// Buffer ids (the table is the exported one).
constexpr uint8_t kBufferDownload = TESSEL_BUFFER_DOWNLOAD;
constexpr uint8_t kBufferRegionBase = TESSEL_BUFFER_REGION_BASE;
constexpr uint8_t kBufferMemory = TESSEL_BUFFER_MEMORY;
constexpr uint8_t kBufferConsole = TESSEL_BUFFER_CONSOLE;
constexpr uint8_t kBufferNetwork = TESSEL_BUFFER_NETWORK;
constexpr uint8_t kBufferBootloader = TESSEL_BUFFER_BOOTLOADER;
constexpr uint8_t kBufferActiveImage = TESSEL_BUFFER_ACTIVE_IMAGE;
constexpr uint8_t kBufferPendingImage = TESSEL_BUFFER_PENDING_IMAGE;
constexpr uint8_t kBufferManufacturing = TESSEL_BUFFER_MANUFACTURING;
constexpr uint8_t kBufferConfigPages = TESSEL_BUFFER_CONFIG_PAGES;
constexpr uint8_t kBufferTrace = TESSEL_BUFFER_TRACE;
constexpr uint8_t kBufferVendorCommand = TESSEL_BUFFER_VENDOR_COMMAND;

// SPDM sub-commands of the vendor command buffer (CDB byte 5).
constexpr uint8_t kSpdmInfo = 0x10;
constexpr uint8_t kSpdmExportCsr = 0x11;
constexpr uint8_t kSpdmImportChain = 0x12;
constexpr uint8_t kSpdmReadChain = 0x13;
constexpr uint8_t kSpdmInvalidate = 0x14;
// Slot entries of the SPDM information record: 8 bytes each from byte 16.
constexpr uint32_t kSpdmEntryOffset = 16;
constexpr uint32_t kSpdmEntrySize = 8;

// Largest memory read per command: the CDB's length field is 16 bits; whole words.
constexpr uint32_t kMemoryChunk = 65532;
// Offsets and lengths of the buffer CDBs are 24 bits wide: the one bound of
// a region, whether the device reports its size or a caller gives it.
constexpr uint32_t kMaxRegionSize = TESSEL_BUFFER_MAX_SIZE;
// Region read and write chunks of the library.
constexpr uint32_t kLibraryReadChunk = 0x10000;
constexpr uint32_t kWriteChunk = 0x40000;

// Console exchange.
constexpr uint32_t kConsoleCommandSize = TESSEL_CONSOLE_COMMAND_SIZE;
constexpr uint32_t kConsoleTextSize = TESSEL_CONSOLE_TEXT_MAX;
constexpr uint32_t kConsoleRecordSize = TESSEL_CONSOLE_RECORD_SIZE;
constexpr uint32_t kConsoleRecordHeader = TESSEL_CONSOLE_RECORD_HEADER;
constexpr uint8_t kConsoleLastRecord = 0x08;
constexpr uint32_t kConsoleOutputCap = TESSEL_CONSOLE_OUTPUT_MAX;
// Consecutive empty records before the library's console exchange gives up,
// and the pause after each.
constexpr uint32_t kConsoleEmptyBudget = 32;
constexpr uint32_t kConsoleEmptyPauseMs = 100;

// Transport data of a device reached through a SCSI generic node. No node
// stays open between commands: each command opens /dev/sg<n>, checks that
// the node is still the enclosure-services target seen at discovery, issues
// its SG_IO exchanges and closes the node again.
class SgTransport : public TransportData {
  public:
    unsigned node = 0;            // n of /dev/sg<n>
    platform::ScsiId id;          // as seen at discovery
    platform::PciAddress adapter; // host adapter (zeros when unknown)
    bool adapterKnown = false;
    // The node opened by the scan for its probe (closed before the device
    // joins the table).
    std::unique_ptr<platform::ScsiGenericNode> open;

    // One command: 0, or 1 for every failure (after the retry rules).
    uint32_t execute(const uint8_t* cdb, uint8_t cdbLength, bool toDevice, uint8_t* data, uint32_t length);

    uint32_t memoryRead(uint32_t address, uint8_t* buffer, uint32_t size, unsigned width) override;
    uint32_t memoryWrite(uint32_t address, const uint8_t* buffer, uint32_t size, unsigned width) override;
    void close() override { open.reset(); }
};

// --------------------------------------------------------------------------
// One SCSI command: the runner and the judge that both transports use (the
// SCSI generic node and the host adapter)
// --------------------------------------------------------------------------
// The judge's verdict on one completed exchange.
enum class Attempt { Success, Retry, RetryAfterPause, Fail };
// The verdict with what it was drawn from: the fixed-format sense key,
// additional sense code and qualifier when the sense holds them, and the
// host and driver status.
struct Judgement {
    Attempt verdict = Attempt::Fail;
    bool senseUsable = false; // at least 14 bytes of fixed-format sense (0x70/0x71)
    uint8_t senseKey = 0, asc = 0, ascq = 0;
    uint16_t hostStatus = 0, driverStatus = 0;
    const char* reason = ""; // for the library log
};
// Judges one completed exchange (the exchange itself was made). `sense` holds
// the senseLength bytes the target returned. Retried: UNIT ATTENTION with
// additional sense code 0x29 (after a pause when the status was BUSY), and on
// a write ILLEGAL REQUEST 0x2C with a qualifier whose low nibble is 0. Only
// GOOD with no host status, no driver status but the sense-valid bit and,
// for a read, no residual succeeds.
Judgement judge(const platform::SgCommand& c, const uint8_t* sense, bool toDevice);
inline Attempt judgeAttempt(const platform::SgCommand& c, const uint8_t* sense, bool toDevice) {
    return judge(c, sense, toDevice).verdict;
}

// Carries one exchange over the transport at hand: 0, or nonzero when the
// exchange itself could not be made (the command is then not retried).
using Exchange = std::function<int(platform::SgCommand& command)>;
// What the last attempt of a command returned.
struct CommandResult {
    uint8_t scsiStatus = 0;
    uint32_t senseLength = 0;
    uint8_t sense[kSenseCapacity] = {};
    uint16_t hostStatus = 0, driverStatus = 0;
    int32_t residual = 0;
    unsigned attempts = 0;
    Attempt verdict = Attempt::Fail;
};
// Runs one command under the judge: up to kMaxAttempts attempts while the
// judge asks for a retry, kBusyPauseMs on the platform clock before a retry
// after BUSY. 0, or 1 for every failure. `who` names the transport in the log.
uint32_t runCommand(const Exchange& exchange, const uint8_t* cdb, uint8_t cdbLength, bool toDevice,
                    uint8_t* data, uint32_t length, uint32_t timeoutMs, const char* who,
                    CommandResult* result = nullptr);

// "%x:%x:%x.%x" of a host adapter slot, accepted only when all four fields
// parse and nothing follows them.
bool parseAdapterSlot(const char* text, platform::PciAddress* out);

// --------------------------------------------------------------------------
// Buffer commands (through bsdiPerformScsiPassthrough)
// --------------------------------------------------------------------------
// CDBs of the buffer protocol (10 bytes). These builders (protocol.cpp, with
// cdbSpdm below) are the only place of the tree that lays out a READ BUFFER
// or WRITE BUFFER CDB.
void cdbDescriptor(uint8_t cdb[10], uint8_t buffer);
void cdbData(uint8_t cdb[10], bool write, uint8_t buffer, uint32_t offset, uint32_t length);
void cdbVendor(uint8_t cdb[10], bool write, uint8_t buffer, uint32_t offset, uint32_t length);
void cdbConfigPage(uint8_t cdb[10], bool write, uint16_t page, uint16_t length, uint8_t region);
void cdbMemory(uint8_t cdb[10], bool write, uint32_t address, uint16_t length);
void cdbReset(uint8_t cdb[10], uint8_t mode);

// SPDM vendor command: slot, group, sub-command and a 24-bit length.
void cdbSpdm(uint8_t cdb[10], bool write, uint8_t slot, uint8_t group, uint8_t subCommand, uint32_t length);

// One slot entry of the SPDM information record.
struct SpdmSlotEntry {
    uint8_t flags = 0;
    uint8_t group = 0;
    uint8_t slot = 0;
    uint16_t chainLength = 0;
};
// The entry of (group, slot) among the first min(count, 8) entries.
bool spdmFindEntry(const uint8_t record[80], uint8_t group, uint8_t slot, SpdmSlotEntry* out);

// One command on a device (through bsdiPerformScsiPassthrough), and one
// 10-byte buffer command.
uint32_t scsiDeviceCommand(DeviceContext* device, const uint8_t* cdb, uint8_t cdbLength, bool write,
                           uint8_t* data, uint32_t length);
uint32_t scsiBufferCommand(DeviceContext* device, const uint8_t cdb[10], bool write, uint8_t* data,
                           uint32_t length);
// The device of `handle` for the exported SCSI operations: expander or switch
// class (18), reached through SCSI (1 otherwise).
uint32_t scsiDeviceOf(const uint32_t* handle, DeviceContext** out);

// The standard commands the shell sends to an enclosure-services target
// (6-byte CDBs): INQUIRY (standard data, or a VPD page with evpd set) and
// RECEIVE DIAGNOSTIC RESULTS of an SES page (page code valid).
void cdbInquiry(uint8_t cdb[6], bool evpd, uint8_t page, uint8_t allocation);
void cdbReceiveDiagnostic(uint8_t cdb[6], uint8_t page, uint16_t allocation);

// --------------------------------------------------------------------------
// The buffer protocol, once. Each procedure carries its commands through a
// CdbRunner (one 10-byte CDB over the transport at hand: 0 or its status), so
// the library's own routines, the exported operations and both transports'
// memory access share it. Sizes and lengths from the device are checked
// before use; nothing is retried here (the runner's transport retries).
// --------------------------------------------------------------------------
using CdbRunner = std::function<uint32_t(const uint8_t cdb[10], bool write, uint8_t* data, uint32_t length)>;
// The runner of a device in the table (through bsdiPerformScsiPassthrough).
CdbRunner deviceRunner(DeviceContext* device);

// Fills a fault record (when given).
void noteFault(TesselBufferFault* fault, uint32_t step, uint32_t offset, uint32_t length, uint32_t size);

// The size query: 4 bytes of descriptor mode, one big-endian number.
uint32_t bufferRegionSize(const CdbRunner& run, uint8_t buffer, uint32_t* size);
// One vendor- or data-mode read of `length` bytes at `offset` (zero-filled first).
uint32_t bufferReadOnce(const CdbRunner& run, uint8_t mode, uint8_t buffer, uint32_t offset, uint8_t* data,
                        uint32_t length);
// The size query, then data reads of min(chunk, remaining) bytes (chunk 0:
// the whole size at once) into a zero-filled *out. Sizes above
// kMaxRegionSize: TESSEL_STATUS_INVALID_SIZE, nothing read.
uint32_t bufferReadRegion(const CdbRunner& run, uint8_t buffer, uint32_t chunk, std::vector<uint8_t>* out,
                          TesselBufferFault* fault);
// Data writes of min(chunk, remaining) bytes (chunk 0: all at once), pausing
// pauseMs on the platform clock after each.
uint32_t bufferWriteRegion(const CdbRunner& run, uint8_t buffer, const uint8_t* data, uint32_t size,
                           uint32_t chunk, uint32_t pauseMs, TesselBufferFault* fault);
// Four bytes of 0xFF at offset 0: the firmware's erase of the region.
uint32_t bufferMarkErased(const CdbRunner& run, uint8_t buffer, TesselBufferFault* fault);
// Reads the region once (proving that it exists), then marks it erased.
uint32_t bufferEraseRegion(const CdbRunner& run, uint8_t buffer, uint32_t chunk, TesselBufferFault* fault);
// Header (4 bytes), then the page whole.
uint32_t bufferReadConfigPage(const CdbRunner& run, uint16_t page, uint8_t region, std::vector<uint8_t>* out,
                              TesselBufferFault* fault);
uint32_t bufferWriteConfigPage(const CdbRunner& run, uint16_t page, const uint8_t* data, uint16_t length);
uint32_t bufferReset(const CdbRunner& run, uint8_t mode, uint8_t resetType);
// The 85-byte console command buffer: the sequence number and the first 81
// bytes of the text.
void consolePrepare(const char* text, uint16_t sequence, uint8_t out[kConsoleCommandSize]);
// Writes the command buffer to the console buffer.
uint32_t consoleSend(const CdbRunner& run, const char* text, uint16_t sequence);
// Sends the command and reads records from offset 0 until the one with the
// last flag, the sink's end or the polling budget. Record lengths above 1018
// and output beyond kConsoleOutputCap or 24-bit offsets fail.
uint32_t consoleExchange(const CdbRunner& run, const char* text, uint16_t sequence,
                         const TesselConsolePolling& polling, TesselConsoleSink sink, void* context,
                         TesselBufferFault* fault);

// Memory of a device reached through SCSI, through the vendor memory buffer
// (a 32-bit address in CDB bytes 3-6, a 16-bit length in bytes 7-8): reads in
// chunks of kMemoryChunk bytes, writes one 32-bit word per command. The
// first failing status is returned.
uint32_t memoryReadByBuffer(const CdbRunner& run, uint32_t address, uint8_t* buffer, uint32_t size);
uint32_t memoryWriteByBuffer(const CdbRunner& run, uint32_t address, const uint8_t* buffer, uint32_t size);

} // namespace tessel::scsi

namespace tessel {

uint32_t bsdiGetRegionSize(DeviceContext* device, uint8_t buffer, uint32_t* size);
// Reads the whole region in chunks of `chunk` bytes into *out (zero-filled first).
uint32_t bsdiGetRegion(DeviceContext* device, uint8_t buffer, std::vector<uint8_t>* out,
                       uint32_t chunk = scsi::kLibraryReadChunk);
// Reads the first `length` bytes of a region (vendor mode, offset 0).
uint32_t bsdiGetRegionHead(DeviceContext* device, uint8_t buffer, uint8_t* data, uint32_t length);
uint32_t bsdiDownloadRegion(DeviceContext* device, uint8_t buffer, const uint8_t* data, uint32_t size);
uint32_t bsdiGetConfigPage(DeviceContext* device, uint16_t page, uint8_t region, std::vector<uint8_t>* out);
uint32_t bsdScsiPrepareCommandBuffer(const char* command, uint16_t sequence, uint8_t out[85]);
uint32_t bsdScsiWriteCliCommandBuffer(DeviceContext* device, const char* command);
uint32_t bsdScsiReadCliCommandBuffer(DeviceContext* device, uint32_t offset, uint32_t size, uint8_t* buffer);
uint32_t bsdScsiGetFirmwareCliOutput(DeviceContext* device, const char* command, uint8_t* buffer,
                                     uint32_t bufferLength, const char* folder);
uint32_t bsdiGetCurrentFirmwareVersion(DeviceContext* device, uint32_t* version);

// SPDM certificate slots (buffers of the sizes in tessel/tessel.h).
uint32_t orrinSwitchGetSpdmInfo(DeviceContext* device, uint8_t* record);
uint32_t orrinSwitchExportSpdmCert(DeviceContext* device, uint8_t slot, uint8_t group, uint8_t* csr);
uint32_t orrinSwitchImportSpdmCert(DeviceContext* device, uint8_t slot, uint8_t group, const uint8_t* chain,
                                   uint32_t length);
uint32_t orrinSwitchReadSpdmCert(DeviceContext* device, uint8_t slot, uint8_t group, uint8_t* chain,
                                 uint32_t* length);
uint32_t orrinSwitchSPDMSlotMgmt(DeviceContext* device, uint8_t slot, uint8_t group);

// Qualification.
uint32_t bsdiQualifyNorvaneScsiDevice(DeviceContext* device);
uint32_t edmQualifyExpanderOnScsiGenericInterface(DeviceContext* device);
uint32_t tolvaniRegisterBasedQualifyExpander(DeviceContext* device);
uint32_t vskiRegisterBasedQualifyExpander(DeviceContext* device);
uint32_t orriniQualifySGSwitch(DeviceContext* device);
// Running firmware version from the flash table seen through the memory window.
uint32_t tolvanRegisterBasedGetActiveFirmwareVersion(DeviceContext* device, uint32_t* version);
uint32_t vskRegisterBasedGetActiveFirmwareVersion(DeviceContext* device, uint32_t* version);

// SMP frames: host-order words from big-endian frame bytes (whole words only).
void smpFrameToHostWords(const uint8_t* frame, uint32_t length, uint8_t* out);
// Copies the response of an SMP exchange to a caller's buffer: at most the
// bytes returned, the caller's length and one frame; whole words converted,
// a trailing partial word copied as it came. Returns the bytes copied.
uint32_t smpCopyResponse(const SmpRequest& exchanged, uint8_t* out, uint32_t outLength);

// The controller driver that carries SMP for handle types 0x101003/0x101004
// (controller management installs it; without one every exchange fails).
// It fills the response and its length in the request and returns 0.
using SmpDriverFn = uint32_t (*)(DeviceContext& device, SmpRequest& request);
void setSmpDriver(SmpDriverFn fn);
// One SMP exchange: the request frame (at most 1024 bytes) goes out with the
// device's SAS address; the response comes back as host-order words, at most
// responseLength bytes (*returned: the bytes copied).
uint32_t edmiSmpExchange(DeviceContext* device, const uint8_t* request, uint32_t requestLength,
                         uint8_t* response, uint32_t responseLength, uint32_t* returned = nullptr);
// Frame byte k of a response held as host-order words.
uint8_t smpFrameByte(const uint8_t* words, uint32_t k);
// Expander qualification through a controller (REPORT MANUFACTURER
// INFORMATION, REPORT GENERAL).
uint32_t edmQualifyExpanderOnSmpInterface(DeviceContext* device);

} // namespace tessel
