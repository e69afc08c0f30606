// Tessel: the device-access library's exported interface. Status codes,
// handle types, device classes and family codes, the device information
// record, and the exported Tessel* operations. Every operation returns a
// library status code (TesselStatus).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// ---------------------------------------------------------------------------
// Status codes
// ---------------------------------------------------------------------------
using TesselStatus = uint32_t;

enum : uint32_t {
    TESSEL_STATUS_SUCCESS = 0,
    TESSEL_STATUS_FAILED = 1,
    TESSEL_STATUS_NOT_QUALIFIED = 2,
    TESSEL_STATUS_NOT_AVAILABLE = 5,
    TESSEL_STATUS_ALREADY_INITIALIZED = 6,
    TESSEL_STATUS_INVALID_SIZE = 8,
    TESSEL_STATUS_INVALID_INDEX = 9,
    TESSEL_STATUS_NOT_INITIALIZED = 11,
    TESSEL_STATUS_NO_MEMORY = 16,
    TESSEL_STATUS_WRONG_DEVICE_CLASS = 18,
    TESSEL_STATUS_INVALID_PARAMETER = 24,
    TESSEL_STATUS_NO_DEVICES = 32,
    TESSEL_STATUS_UNKNOWN_DEVICE_CLASS = 34,
    TESSEL_STATUS_UNMAPPED_ADDRESS = 38, // switch address outside the BAR0-AXI windows
    TESSEL_STATUS_INVALID_HANDLE = 48,
    // TESSEL_LAB names a lab that cannot be opened; see TesselInitializeErrorText().
    TESSEL_STATUS_LAB_UNAVAILABLE = 0x4C,
    // The PCI helper driver /dev/plinth cannot be opened (raw BAR access).
    TESSEL_STATUS_PLINTH_NOT_LOADED = 0xD00E0001,
};

// ---------------------------------------------------------------------------
// Handle types, device classes, families
// ---------------------------------------------------------------------------
enum : uint32_t {
    TESSEL_HANDLE_TYPE_SDB = 0x101,
    TESSEL_HANDLE_TYPE_PCI = 0x1006,
    TESSEL_HANDLE_TYPE_SCSI_ON_SCSI_GENERIC = 0x101002,
    TESSEL_HANDLE_TYPE_SCSI_ON_HBA_INTERFACE = 0x101003,
    TESSEL_HANDLE_TYPE_SCSI_ON_RAID_INTERFACE = 0x101004,
    TESSEL_HANDLE_TYPE_MASK_SCSI = 0x100000,
};

enum : uint32_t {
    TESSEL_DEVICE_CLASS_CONTROLLER = 1,
    TESSEL_DEVICE_CLASS_EXPANDER = 2,
    TESSEL_DEVICE_CLASS_SWITCH = 3,
};

enum : uint32_t {
    TESSEL_FAMILY_MASK_EXPANDER = 0x400,
    TESSEL_FAMILY_MASK_SWITCH = 0x800,
    TESSEL_FAMILY_VESKO_GEN3 = 0x401,   // Vesko expanders, generation 3
    TESSEL_FAMILY_VESKO_GEN3_5 = 0x402, // Vesko/Pym expanders, generation 3.5
    TESSEL_FAMILY_TOLVAN = 0x403,       // Tolvan expanders, generation 4
    TESSEL_FAMILY_ORRIN = 0x801,        // Orrin switches
    TESSEL_FAMILY_ORRIN2 = 0x802,       // Orrin2 switches
};

// Switch mode (revision-or-mode field of a switch's record).
enum : uint32_t {
    SWITCH_MODE_UNKNOWN = 0,
    SWITCH_MODE_BASE = 1,
    SWITCH_MODE_iSSW = 2,
    SWITCH_MODE_BASE_WITH_iSSW = 3,
};

// Library version 4.15.0.0.
constexpr uint32_t TESSEL_LIBRARY_VERSION = 0x040F0000;

// ---------------------------------------------------------------------------
// Device information record: copied out whole by TesselGetDeviceInfo. The
// layout is fixed; the offsets are checked below.
// ---------------------------------------------------------------------------
constexpr size_t TESSEL_DEVICE_INFO_SIZE = 512;
constexpr size_t TESSEL_DEVICE_INFO_CLASS_DATA_SIZE = 440;

struct TesselDeviceInfo {
    uint32_t handle;
    uint32_t handleType;
    uint32_t sasAddressLow;
    uint32_t sasAddressHigh;
    uint32_t secondSasAddressLow; // expanders: copy of the SAS address
    uint32_t secondSasAddressHigh;
    uint32_t firmwareVersion; // byte 3 major, byte 0 last
    uint32_t componentId;     // expanders
    uint32_t revisionOrMode;  // expanders: component revision; switches: switch mode
    uint16_t identity1;       // expanders: phy count (low); switches: PCI device id
    uint16_t identity2;       // expanders: phy count (high); switches: PCI revision id
    uint16_t identity3;       // expanders: host adapter bus; switches: PCI device id (copy)
    uint16_t identity4;       // expanders: host adapter device; switches: PCI vendor id
    uint16_t hostPciFunction; // expanders: host adapter function
    uint16_t reserved1;       // alignment of the next field; always 0
    uint32_t hostPciDomain;   // expanders: host adapter domain
    uint8_t stateByte1;       // expanders: component id recognised; switches: lane count bits 7..0
    uint8_t stateByte2;       // expanders: firmware version unreadable; switches: lane count bits 15..8
    uint16_t stateRest;       // switches: lane count bits 31..16
    uint16_t pciBus;          // switches: bus of the switch (PCIe) or its host adapter (SCSI)
    uint16_t pciDevice;
    uint16_t pciFunction;
    uint16_t reserved2; // alignment of the next field; always 0
    uint32_t pciSegment;
    uint8_t classData[TESSEL_DEVICE_INFO_CLASS_DATA_SIZE]; // data of the class modules
    uint32_t deviceClass;                                  // last field: 1 controller, 2 expander, 3 switch
};

static_assert(sizeof(TesselDeviceInfo) == TESSEL_DEVICE_INFO_SIZE);
static_assert(offsetof(TesselDeviceInfo, handle) == 0);
static_assert(offsetof(TesselDeviceInfo, handleType) == 4);
static_assert(offsetof(TesselDeviceInfo, sasAddressLow) == 8);
static_assert(offsetof(TesselDeviceInfo, sasAddressHigh) == 12);
static_assert(offsetof(TesselDeviceInfo, secondSasAddressLow) == 16);
static_assert(offsetof(TesselDeviceInfo, secondSasAddressHigh) == 20);
static_assert(offsetof(TesselDeviceInfo, firmwareVersion) == 24);
static_assert(offsetof(TesselDeviceInfo, componentId) == 28);
static_assert(offsetof(TesselDeviceInfo, revisionOrMode) == 32);
static_assert(offsetof(TesselDeviceInfo, identity1) == 36);
static_assert(offsetof(TesselDeviceInfo, identity2) == 38);
static_assert(offsetof(TesselDeviceInfo, identity3) == 40);
static_assert(offsetof(TesselDeviceInfo, identity4) == 42);
static_assert(offsetof(TesselDeviceInfo, hostPciFunction) == 44);
static_assert(offsetof(TesselDeviceInfo, hostPciDomain) == 48);
static_assert(offsetof(TesselDeviceInfo, stateByte1) == 52);
static_assert(offsetof(TesselDeviceInfo, stateByte2) == 53);
static_assert(offsetof(TesselDeviceInfo, stateRest) == 54);
static_assert(offsetof(TesselDeviceInfo, pciBus) == 56);
static_assert(offsetof(TesselDeviceInfo, pciDevice) == 58);
static_assert(offsetof(TesselDeviceInfo, pciFunction) == 60);
static_assert(offsetof(TesselDeviceInfo, pciSegment) == 64);
static_assert(offsetof(TesselDeviceInfo, classData) == 68);
static_assert(offsetof(TesselDeviceInfo, deviceClass) == TESSEL_DEVICE_INFO_SIZE - 4);

// A switch's lane count is one u32 over the two state bytes and the u16 after them.
inline uint32_t tesselLaneCount(const TesselDeviceInfo& info) {
    return uint32_t(info.stateByte1) | (uint32_t(info.stateByte2) << 8) | (uint32_t(info.stateRest) << 16);
}
inline void tesselSetLaneCount(TesselDeviceInfo& info, uint32_t lanes) {
    info.stateByte1 = uint8_t(lanes);
    info.stateByte2 = uint8_t(lanes >> 8);
    info.stateRest = uint16_t(lanes >> 16);
}
// An expander's phy count is identity words 1 and 2 read together as one u32.
inline uint32_t tesselPhyCount(const TesselDeviceInfo& info) {
    return uint32_t(info.identity1) | (uint32_t(info.identity2) << 16);
}
inline uint64_t tesselSasAddress(const TesselDeviceInfo& info) {
    return (uint64_t(info.sasAddressHigh) << 32) | info.sasAddressLow;
}

// ---------------------------------------------------------------------------
// SCSI and SMP request records (pass-through)
// ---------------------------------------------------------------------------
enum : uint32_t {
    TESSEL_SCSI_DIRECTION_WRITE = 1, // data to the device
    TESSEL_SCSI_DIRECTION_READ = 2,  // data from the device (any other value reads too)
};

struct ScsiRequest {
    uint32_t reserved0;
    uint8_t lun; // controller transports only
    uint8_t reserved1[8];
    uint8_t cdbLength; // every caller uses 10
    uint8_t cdb[32];
    uint8_t sense[252]; // filled by the controller transports
    uint32_t direction; // TESSEL_SCSI_DIRECTION_*
    uint8_t* data;      // owned by the caller
    uint32_t dataLength;
    uint8_t scsiStatus;      // set by the controller transports
    uint32_t timeoutSeconds; // 0 = transport default; controller transports only
    uint8_t logicalDrive;    // controller transports only
};

constexpr uint32_t TESSEL_SMP_REQUEST_SIZE = 2080;
constexpr uint32_t TESSEL_SMP_FRAME_SIZE = 1028;
constexpr uint32_t TESSEL_SMP_MAX_REQUEST = 1024;

struct SmpRequest {
    uint32_t totalSize;     // 2080 in the copy the library builds
    uint32_t requestLength; // bytes, at most 1024
    uint64_t sasAddress;    // filled by the library
    uint16_t reserved0;
    uint16_t responseLength; // in: space wanted; out: bytes returned
    uint8_t reserved1[4];
    uint8_t request[TESSEL_SMP_FRAME_SIZE];
    uint8_t response[TESSEL_SMP_FRAME_SIZE];
};
static_assert(sizeof(SmpRequest) == TESSEL_SMP_REQUEST_SIZE);
static_assert(offsetof(SmpRequest, request) == 24);

// ---------------------------------------------------------------------------
// Life cycle, configuration and logging
// ---------------------------------------------------------------------------

// The sink receives each finished library log line (with its line end, if any).
using TesselLogSink = void (*)(const char* line);

// 0; 6 already initialised; 16 no memory; TESSEL_STATUS_LAB_UNAVAILABLE when
// TESSEL_LAB names a lab that cannot be opened (nothing is initialised then).
TesselStatus TesselInitialize();
TesselStatus TesselExit();
TesselStatus TesselRegisterLogCallback(TesselLogSink sink);
TesselStatus TesselGetLibraryVersion(uint32_t* version);
// flags: 1 firmware trace, 2 health logs, 4 core dump, 8 "debuginfo" output.
TesselStatus TesselCollectDeviceLogs(uint32_t flags, const char* baseFolder);

// Lab selection (chosen once in TesselInitialize from the TESSEL_LAB variable).
// 1 while the library runs against a device lab, else 0.
int TesselLabActive();
// The lab directory while a lab is active, else nullptr.
const char* TesselLabDirectory();
// Text of the last failed TesselInitialize (names the lab path and the
// reason), or "" when the last initialisation succeeded.
const char* TesselInitializeErrorText();

// Clock. Every sleep, deadline and duration of the library and the commands
// uses these, so a device lab can run them in virtual time. They use the
// clock of the platform chosen by TesselInitialize (a lab with timing
// "instant" advances a virtual clock instead of waiting), or the host's
// monotonic clock while the library is not initialised.
// Monotonic time in nanoseconds since an unspecified origin.
uint64_t TesselMonotonicNs();
// Pause for at least the given time on that clock.
void TesselSleepMs(uint32_t milliseconds);
void TesselSleepUs(uint32_t microseconds);

// Interruption. The program notes a stop signal (SIGINT, SIGTERM, SIGHUP,
// SIGPIPE) here from its signal handler; while it is pending the clock's
// sleeps return early and the loops of the library and of the commands stop
// at their next safe point. Between TesselCleanupBegin and TesselCleanupEnd
// (nested) nothing is pending, so what a command gives back is given back
// whole.
void TesselNoteInterrupt(int signal); // async-signal-safe
int TesselInterruptPending();         // the signal, or 0 (0 while cleanup runs)
int TesselInterruptSignal();          // the signal noted, or 0
void TesselClearInterrupt();
void TesselCleanupBegin();
void TesselCleanupEnd();
int TesselCleanupRunning(); // 1 while cleanup runs

// The folder of the exclusive device locks: /run/lock/veldrun for root,
// $XDG_RUNTIME_DIR/veldrun otherwise (/tmp/veldrun-UID without it), or a
// folder of the lab while a lab is active. Created when missing; nullptr
// when it cannot be.
const char* TesselLockDirectory();

// ---------------------------------------------------------------------------
// Device table
// ---------------------------------------------------------------------------
// 0 with the count; 1 when the table is empty (count untouched); 11; 24.
TesselStatus TesselGetDeviceCount(uint32_t* count);
// 0 with a copy of the record at 0-based index; 8 wrong size; 9 bad index; 11; 24.
TesselStatus TesselGetDeviceInfo(uint32_t index, uint32_t recordSize, TesselDeviceInfo* record);

// ---------------------------------------------------------------------------
// Discovery and device operations (implemented by the transports and class
// modules; every one resolves the handle first: 11, 48)
// ---------------------------------------------------------------------------
enum : uint32_t {
    TESSEL_DISCOVERY_FULL = 1,
    TESSEL_DISCOVERY_SERIAL = 2,
};
// 0 at least one device; 32 none; 11.
TesselStatus TesselDiscoverDevices(uint32_t mode, const char* serialPortName);
// What the last discovery found missing or refused on its way, as flags, so a caller
// can say why nothing was found. Each transport reports what its platform told it.
enum : uint32_t {
    TESSEL_DISCOVERY_NOTE_PCI_HELPER_MISSING = 0x1, // the PCI helper driver node does not exist
    TESSEL_DISCOVERY_NOTE_PCI_HELPER_DENIED = 0x2,  // it exists but may not be opened
    TESSEL_DISCOVERY_NOTE_SG_NONE = 0x4,            // no SCSI generic node exists
    TESSEL_DISCOVERY_NOTE_SG_DENIED = 0x8,          // SCSI generic nodes that may not be opened
    TESSEL_DISCOVERY_NOTE_SERIAL_MISSING = 0x10,    // the serial port does not exist
    TESSEL_DISCOVERY_NOTE_SERIAL_DENIED = 0x20,     // it may not be opened
    TESSEL_DISCOVERY_NOTE_SERIAL_LOCKED = 0x40,     // another process holds its lock
    TESSEL_DISCOVERY_NOTE_SERIAL_SILENT = 0x80,     // opened, but nothing answered
    TESSEL_DISCOVERY_NOTE_SERIAL_UNUSABLE = 0x100,  // not a terminal, or its settings are refused
    TESSEL_DISCOVERY_NOTE_HOST_ONLY = 0x200,        // the host's own nodes were searched: no device lab
};
// 0 with the flags of the last discovery (0 before any); 11; 24.
TesselStatus TesselGetDiscoveryNotes(uint32_t* notes);
// The serial port named at the last serial discovery (the port through which
// every serial-reached device is reached), or nullptr when there is none.
const char* TesselSerialPortName();

TesselStatus TesselScsiPassthrough(const uint32_t* handle, ScsiRequest* request);
TesselStatus TesselSmpPassthrough(const uint32_t* handle, SmpRequest* request);
TesselStatus TesselSwitchMemoryRead(const uint32_t* handle, uint32_t address, void* buffer, uint32_t size);
TesselStatus TesselSwitchMemoryWrite(const uint32_t* handle, uint32_t address, const void* buffer,
                                     uint32_t size);
TesselStatus TesselExpanderMemoryRead(const uint32_t* handle, uint32_t address, void* buffer, uint32_t size);
TesselStatus TesselExpanderMemoryWrite(const uint32_t* handle, uint32_t address, const void* buffer,
                                       uint32_t size);
// One configuration dword of any PCI function of the host through the PCI
// helper driver (segment, bus, device, function; offset dword aligned, below
// 4096). The handle only has to be valid. A function that does not answer,
// or a helper driver that cannot be opened, reads 0xFFFFFFFF with status 0.
TesselStatus TesselPciConfigRead(const uint32_t* handle, uint32_t segment, uint32_t bus, uint32_t device,
                                 uint32_t function, uint32_t offset, uint32_t* value);
// Temperature (classes 1, 2, 3; 34 for any other class). Switches give tenths
// of a degree Celsius, read from the chip's temperature sensor register.
TesselStatus TesselGetTemperature(const uint32_t* handle, int32_t* celsius);

// ---------------------------------------------------------------------------
// SPDM certificate slots of a switch reached through SCSI. Each operation is
// one vendor command on the switch's vendor command buffer (0xE9). Switch
// class only (18); a handle type that is not reached through SCSI gives 5.
// ---------------------------------------------------------------------------
constexpr uint32_t TESSEL_SPDM_INFO_SIZE = 80;       // the information record
constexpr uint32_t TESSEL_SPDM_CSR_SIZE = 1024;      // a slot's certificate signing request
constexpr uint32_t TESSEL_SPDM_CHAIN_MAX = 4096;     // the switch's certificate chain buffer
constexpr uint32_t TESSEL_SPDM_MAX_SLOT_ENTRIES = 8; // SPDM has at most 8 slots
enum : uint32_t {
    TESSEL_STATUS_FILE_TOO_LARGE = 20, // an import chain above TESSEL_SPDM_CHAIN_MAX
    TESSEL_STATUS_FILE_ACCESS = 25,    // a file that cannot be opened, read or written
};

// The 80-byte information record (slot group 0, slot 0).
TesselStatus TesselSwitchSpdmGetInfo(const uint32_t* handle, uint8_t record[TESSEL_SPDM_INFO_SIZE]);
// The CSR the switch makes for (group, slot): 1024 bytes.
TesselStatus TesselSwitchSpdmExportCsr(const uint32_t* handle, uint8_t slot, uint8_t group,
                                       uint8_t csr[TESSEL_SPDM_CSR_SIZE]);
// Imports a DER certificate chain into (group, slot): 1 for an empty chain,
// 20 above 4096 bytes (nothing is sent).
TesselStatus TesselSwitchSpdmImportChain(const uint32_t* handle, uint8_t slot, uint8_t group,
                                         const uint8_t* chain, uint32_t length);
// The certificate chain of (group, slot): the information record's entry of
// that group and slot gives the length; 1 when there is no such entry or its
// length is above 4096. *length gets the chain's length.
TesselStatus TesselSwitchSpdmReadChain(const uint32_t* handle, uint8_t slot, uint8_t group,
                                       uint8_t chain[TESSEL_SPDM_CHAIN_MAX], uint32_t* length);
// Invalidates (group, slot).
TesselStatus TesselSwitchSpdmInvalidateSlot(const uint32_t* handle, uint8_t slot, uint8_t group);

// ---------------------------------------------------------------------------
// Diagnostic buffer of the host adapter that reaches a switch (handle type
// 0x101003). Switch class only (18); any other reach gives 5 without touching
// an adapter; a host whose adapter driver has no diagnostic-buffer requests
// gives 5 as well.
// ---------------------------------------------------------------------------
enum : uint8_t { TESSEL_DIAG_BUFFER_TRACE = 0 };
enum : uint16_t {
    TESSEL_DIAG_FLAG_APP_OWNED = 0x1,
    TESSEL_DIAG_FLAG_VALID_DATA = 0x2,
    TESSEL_DIAG_FLAG_FW_ACCESSING = 0x4,
    TESSEL_DIAG_FLAG_DYNAMIC_ALLOCATION = 0x8,
};
enum : uint16_t {
    TESSEL_DIAG_RELEASED = 0x1,
    TESSEL_DIAG_RELEASED_BY_USER = 0x2,
    TESSEL_DIAG_RELEASED_BY_SYSFS = 0x8,
};
// Unique id used when a caller gives 0: this OR the buffer type.
constexpr uint32_t TESSEL_DIAG_DEFAULT_UNIQUE_ID = 0xABCDEF00;
// Pieces of a diagnostic-buffer read.
constexpr uint32_t TESSEL_DIAG_READ_PIECE = 65536;
constexpr uint32_t TESSEL_DIAG_PRODUCT_DATA_SIZE = 92;

struct DiagBufferQuery {
    uint8_t reserved0;
    uint8_t bufferType;        // in
    uint16_t applicationFlags; // out: TESSEL_DIAG_FLAG_*
    uint8_t reserved1[96];
    uint32_t totalBufferSize; // out, bytes
    uint32_t reserved2;
    uint32_t uniqueId; // in and out; 0 after the query: no buffer registered
    uint8_t reserved3[32];
};
static_assert(sizeof(DiagBufferQuery) == 144);
static_assert(offsetof(DiagBufferQuery, applicationFlags) == 2);
static_assert(offsetof(DiagBufferQuery, totalBufferSize) == 100);
static_assert(offsetof(DiagBufferQuery, uniqueId) == 108);

struct DiagBufferReleaseInfo {
    uint16_t releaseCondition; // TESSEL_DIAG_RELEASED*
    uint16_t reserved;
    uint32_t triggerType;
    uint32_t triggerData[2];
};
static_assert(sizeof(DiagBufferReleaseInfo) == 16);

TesselStatus TesselSwitchDiagBufferQuery(const uint32_t* handle, DiagBufferQuery* query);
TesselStatus TesselSwitchDiagBufferRegister(const uint32_t* handle, uint8_t bufferType, uint8_t extendedType,
                                            uint32_t size, uint32_t diagFlags,
                                            const uint8_t productData[TESSEL_DIAG_PRODUCT_DATA_SIZE],
                                            uint32_t* uniqueId);
TesselStatus TesselSwitchDiagBufferRead(const uint32_t* handle, uint8_t bufferType, uint32_t* size,
                                        uint8_t* destination, uint32_t* uniqueId);
TesselStatus TesselSwitchDiagBufferRelease(const uint32_t* handle, uint8_t bufferType, uint32_t* uniqueId);
TesselStatus TesselSwitchDiagBufferUnregister(const uint32_t* handle, uint8_t bufferType, uint32_t* uniqueId);
TesselStatus TesselSwitchDiagBufferExtendedQuery(const uint32_t* handle, uint8_t bufferType,
                                                 DiagBufferReleaseInfo* info, uint32_t* uniqueId);

// ---------------------------------------------------------------------------
// Buffer protocol of a device reached through SCSI: READ BUFFER and WRITE
// BUFFER on the numbered buffers the device firmware implements. The library
// builds every CDB of it; callers give buffer ids, offsets, lengths, chunk
// sizes and the console's polling. Expander and switch classes (18 for any
// other); a handle type not reached through SCSI fails (1); a failed command
// gives its status (1). Offsets and lengths of the CDBs are 24 bits wide: a
// region above TESSEL_BUFFER_MAX_SIZE, as the device reports it or as a
// caller gives it, is refused with TESSEL_STATUS_INVALID_SIZE before any data
// moves. Buffers the library fills are zeroed first.
// ---------------------------------------------------------------------------
constexpr uint32_t TESSEL_BUFFER_MAX_SIZE = 0xFFFFFF;

// Buffer ids.
enum : uint8_t {
    TESSEL_BUFFER_DOWNLOAD = 0x00,       // firmware download slot (also holds an image header)
    TESSEL_BUFFER_REGION_BASE = 0x80,    // + flash-table region index 0..63
    TESSEL_BUFFER_MEMORY = 0xC2,         // device memory (TesselExpanderMemoryRead and the like)
    TESSEL_BUFFER_CONSOLE = 0xC4,        // firmware console
    TESSEL_BUFFER_NETWORK = 0xC5,        // network information
    TESSEL_BUFFER_BOOTLOADER = 0xE0,     // bootloader image
    TESSEL_BUFFER_ACTIVE_IMAGE = 0xE1,   // the image that runs after a reset
    TESSEL_BUFFER_PENDING_IMAGE = 0xE2,  // the image a download leaves when no reset follows
    TESSEL_BUFFER_MANUFACTURING = 0xE3,  // manufacturing data region
    TESSEL_BUFFER_HEALTH_LOGS = 0xE5,    // health logs, binary entries
    TESSEL_BUFFER_CONFIG_PAGES = 0xE6,   // configuration pages (page and region addressing)
    TESSEL_BUFFER_TRACE = 0xE7,          // firmware trace buffer
    TESSEL_BUFFER_VENDOR_COMMAND = 0xE9, // vendor command buffer (reset, SPDM)
    TESSEL_BUFFER_HEALTH_TEXT = 0xEA,    // health logs rendered as text by the firmware
    TESSEL_BUFFER_UNIT_DATA = 0xEF,      // switches: unit-specific data region
};

// Buffer modes of a single read.
enum : uint8_t {
    TESSEL_BUFFER_MODE_VENDOR = 0x01,
    TESSEL_BUFFER_MODE_DATA = 0x02,
};

// Reset types of TesselBufferReset (first data byte).
enum : uint8_t {
    TESSEL_BUFFER_RESET_HARD = 0,
    TESSEL_BUFFER_RESET_SOFT = 1, // the watchdog reset
};

// Where a procedure of several buffer commands stopped.
enum : uint32_t {
    TESSEL_BUFFER_STEP_NONE = 0,
    TESSEL_BUFFER_STEP_SIZE = 1,     // the size query, or a configuration page's 4-byte header
    TESSEL_BUFFER_STEP_LIMIT = 2,    // a size refused: above TESSEL_BUFFER_MAX_SIZE, or an empty page
    TESSEL_BUFFER_STEP_ALLOCATE = 3, // no memory for the data
    TESSEL_BUFFER_STEP_TRANSFER = 4, // a data command (read or write) at offset, of length
    TESSEL_BUFFER_STEP_COMMAND = 5,  // the console's command could not be sent
    TESSEL_BUFFER_STEP_PROTOCOL = 6, // a console record that overruns its buffer or the output cap
    TESSEL_BUFFER_STEP_SINK = 7,     // the console's sink refused the output
    TESSEL_BUFFER_STEP_SILENCE = 8,  // the console stayed silent for its whole budget
    TESSEL_BUFFER_STEP_ERASE = 9,    // the erase mark (four bytes of 0xFF at offset 0)
};
struct TesselBufferFault {
    uint32_t step;   // TESSEL_BUFFER_STEP_*
    uint32_t offset; // of the failing command
    uint32_t length; // of the failing command
    uint32_t size;   // of the region or page (0 before it is known)
};

// The size the device reports for a buffer (descriptor mode: 4 bytes, one
// big-endian number), as it comes.
TesselStatus TesselBufferGetSize(const uint32_t* handle, uint8_t buffer, uint32_t* size);
// One read of `length` bytes at `offset` (24 bits each) in vendor or data
// mode (24 for another mode), e.g. an image header or the network information.
TesselStatus TesselBufferRead(const uint32_t* handle, uint8_t mode, uint8_t buffer, uint32_t offset,
                              uint8_t* data, uint32_t length);
// A whole region: the size query, then data reads at offsets 0, chunk, ...
// of min(chunk, remaining) bytes (chunk 0: the whole size in one read) into
// *data. A size of 0 gives an empty region. On failure *data is empty and
// *fault (optional) says where it stopped.
TesselStatus TesselBufferReadRegion(const uint32_t* handle, uint8_t buffer, uint32_t chunk,
                                    std::vector<uint8_t>* data, TesselBufferFault* fault);
// Data writes at offsets 0, chunk, ... (chunk 0: all in one write), pausing
// pauseMs after each; the first failure stops the write.
TesselStatus TesselBufferWriteRegion(const uint32_t* handle, uint8_t buffer, const uint8_t* data,
                                     uint32_t size, uint32_t chunk, uint32_t pauseMs,
                                     TesselBufferFault* fault);
// The erase of a region: four bytes of 0xFF written at offset 0, which the
// firmware takes as the erase. TesselBufferEraseRegion reads the region first
// (in chunks of `chunk`), which proves that the buffer exists.
TesselStatus TesselBufferMarkErased(const uint32_t* handle, uint8_t buffer);
TesselStatus TesselBufferEraseRegion(const uint32_t* handle, uint8_t buffer, uint32_t chunk,
                                     TesselBufferFault* fault);
// A configuration page of a region (0 any, 1 configuration, 2 manufacturing,
// 3 unit data, 4 any default): its 4-byte header, whose first two bytes
// (little-endian) give the page's length L, then the page whole (L bytes,
// header included). A length of 0 is refused (1).
TesselStatus TesselBufferReadConfigPage(const uint32_t* handle, uint16_t page, uint8_t region,
                                        std::vector<uint8_t>* data, TesselBufferFault* fault);
// Writes a configuration page (region byte 0).
TesselStatus TesselBufferWriteConfigPage(const uint32_t* handle, uint16_t page, const uint8_t* data,
                                         uint16_t length);
// The reset command of the vendor command buffer: WRITE BUFFER in vendor or
// data mode with a parameter length of 3 and the data {type, 1, 0, 0}.
TesselStatus TesselBufferReset(const uint32_t* handle, uint8_t mode, uint8_t resetType);

// The firmware console: a command buffer written to the console buffer, then
// output records read until the last one.
constexpr uint32_t TESSEL_CONSOLE_COMMAND_SIZE = 85; // the command buffer
constexpr uint32_t TESSEL_CONSOLE_TEXT_MAX = 81;     // command text that travels in it
constexpr uint32_t TESSEL_CONSOLE_RECORD_SIZE = 1024;
constexpr uint32_t TESSEL_CONSOLE_RECORD_HEADER = 6;
constexpr uint32_t TESSEL_CONSOLE_OUTPUT_MAX = 1u << 20; // output of one command
// How a caller polls: empty records in a row before it stops, the pause
// after each, and whether that silence fails the exchange (else it ends it).
struct TesselConsolePolling {
    uint32_t emptyBudget;
    uint32_t emptyPauseMs;
    uint32_t silenceFails; // 1: the exchange fails when the budget runs out
};
// Receives the data of each record that carries some: 0 to go on,
// TESSEL_CONSOLE_SINK_DONE to end the exchange after this record, any other
// value fails the exchange with that status.
constexpr uint32_t TESSEL_CONSOLE_SINK_DONE = 0xFFFFFFFF;
using TesselConsoleSink = uint32_t (*)(void* context, const uint8_t* data, uint32_t length);
// The 85-byte command buffer of `text` (its first 81 bytes) with a sequence
// number (big-endian in bytes 2-3).
TesselStatus TesselConsolePrepareCommand(const char* text, uint16_t sequence,
                                         uint8_t out[TESSEL_CONSOLE_COMMAND_SIZE]);
// Sends `text` with `sequence` and passes the output to the sink. The caller
// keeps its own sequence counter and checks the text's length.
TesselStatus TesselConsoleCommand(const uint32_t* handle, const char* text, uint16_t sequence,
                                  const TesselConsolePolling* polling, TesselConsoleSink sink, void* context,
                                  TesselBufferFault* fault);

// Standard commands to the enclosure-services target of a device reached
// through SCSI (the same classes and handle types as the buffer operations).
// INQUIRY: the standard data (evpd 0) or the vital product data page `page`
// (evpd 1), `length` bytes asked for and moved.
TesselStatus TesselScsiInquiry(const uint32_t* handle, uint8_t evpd, uint8_t page, uint8_t* data,
                               uint8_t length);
// RECEIVE DIAGNOSTIC RESULTS of an enclosure-services page, `length` bytes
// asked for and moved.
TesselStatus TesselScsiReceiveDiagnostic(const uint32_t* handle, uint8_t page, uint8_t* data,
                                         uint16_t length);
