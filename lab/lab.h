// A device lab: a directory holding lab.json (devices, how each is reached,
// profile, timing mode, faults) and one state folder per device
// (LAB/<device>/). Loading validates lab.json completely and reports the
// first problem naming the file, the device and the field.
#pragma once

#include "lab/counters.h"
#include "lab/model.h"
#include "tessel/platform/clock.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace lab {

// --------------------------------------------------------------------------
// lab.json
// --------------------------------------------------------------------------
constexpr int kLabFormat = 1;

struct FaultSpec {
    std::string name;
    std::vector<std::string> args;
    bool operator==(const FaultSpec&) const = default;
};

struct PcieReach {
    PciAddress address;
};
struct ScsiReach {
    unsigned sg = 0;     // n of /dev/sg<n>, 0..4095
    std::string adapter; // host adapter PCI slot "DDDD:BB:DD.F", "" = none reported
};
struct SerialReach {
    std::string port; // name the lab serves the port under
};

struct DeviceSpec {
    std::string name;
    std::string type;
    std::optional<PcieReach> pcie;
    std::optional<ScsiReach> scsi;
    std::optional<SerialReach> serial;
    std::vector<FaultSpec> faults;
    // The whole device object as written in lab.json (type-specific fields).
    nlohmann::ordered_json raw;

    bool hasFault(const std::string& fault) const;
    const FaultSpec* fault(const std::string& fault) const;
};

enum class Timing { Instant, Datasheet };

struct LabSpec {
    int format = kLabFormat;
    std::string profile;
    Timing timing = Timing::Instant;
    std::vector<DeviceSpec> devices;
    // Top-level fields this version does not know are kept and written back.
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();

    DeviceSpec* device(const std::string& name);
    const DeviceSpec* device(const std::string& name) const;
};

const char* timingName(Timing t);

// Parses and validates lab.json text. `file` names the file in messages.
bool parseLabJson(const std::string& text, const std::string& file, LabSpec* out, std::string* error);
// The lab.json text for a spec (pretty-printed, stable field order).
std::string labJsonText(const LabSpec& spec);
// LAB/lab.json
std::string labJsonPath(const std::string& dir);
// lab.json is read whole; a larger file is refused.
constexpr uint64_t kLabJsonLimit = uint64_t(4) << 20;
bool loadLabSpec(const std::string& dir, LabSpec* out, std::string* error);
// Writes LAB/lab.json atomically (temporary file, then rename).
bool saveLabSpec(const std::string& dir, const LabSpec& spec, std::string* error);

// A number of lab.json: a non-negative JSON integer or a string in decimal
// or with "0x" in hexadecimal ("31", "0x1F"); false above `max` or for
// anything else. Every number field of lab.json is read with it.
bool readNumber(const nlohmann::ordered_json& v, uint64_t max, uint64_t* out);

// True for names usable as a device's state folder: 1..64 characters of
// letters, digits, '-', '_' and '.', not starting with '.'.
bool validDeviceName(const std::string& name);
// True for names of the files the lab keeps at its top level beside the
// device folders (lab.json, its temporary files, counters); no device may
// take one.
bool reservedLabName(const std::string& name);

// --------------------------------------------------------------------------
// Device types
// --------------------------------------------------------------------------
class Lab;

struct FaultInfo {
    const char* name;
    unsigned minArgs;
    unsigned maxArgs;
    const char* help; // one line: what the fault does and its arguments
};

// What a device of lab.json provides to the lab's backends.
struct Endpoints {
    std::vector<PciFunctionModel*> pci;
    std::vector<ScsiTargetModel*> scsi;
    std::vector<SerialModel*> serial;
};

class Device {
  public:
    virtual ~Device() = default;
    virtual void endpoints(Endpoints& out) = 0;
    // The device's serial debug port (served by veldlab serve-sdb), or
    // nullptr when it has none.
    virtual SerialModel* serialFace() { return nullptr; }
    // Lines for "veldlab show" (state summary), without line ends.
    virtual std::vector<std::string> describe() const { return {}; }
    // The device's SCSI target and SMP target as a host adapter reaches them
    // (an expander behind an adapter), or nullptr.
    virtual ScsiTargetModel* scsiFace() { return nullptr; }
    virtual SmpTargetModel* smpFace() { return nullptr; }
};

struct DeviceType {
    const char* type; // value of "type" in lab.json
    const char* description;
    bool allowPcie;
    bool allowScsi;
    bool allowSerial;
    std::vector<FaultInfo> faults;
    // Checks the type-specific fields of spec.raw. The message names the field
    // only ("field 'config.0x00': ..."); the loader adds file and device.
    bool (*validate)(const DeviceSpec& spec, std::string* error);
    // Writes the factory state into the device's state folder (veldlab init
    // and reset). Files that exist are rewritten in place, so processes that
    // have them open see the factory state at once.
    bool (*initState)(const DeviceSpec& spec, const std::string& stateDir, std::string* error);
    // Creates the model on a loaded lab (state folder exists).
    std::unique_ptr<Device> (*create)(const DeviceSpec& spec, Lab& lab, std::string* error);
    // The PCI buses a device takes below its own address (a switch's internal
    // bus and the buses below its downstream ports), first to last; false
    // when it takes none. Called on a validated spec. Two devices whose buses
    // overlap, or a device on a bus another one takes, are refused.
    bool (*buses)(const DeviceSpec& spec, unsigned* first, unsigned* last);
};

// Every device type the lab knows (lab/types.cpp lists them).
const std::vector<const DeviceType*>& deviceTypes();
const DeviceType* findDeviceType(const std::string& type);

// --------------------------------------------------------------------------
// A loaded lab
// --------------------------------------------------------------------------
class Lab {
  public:
    // Loads LAB/lab.json and creates every device model. Devices without a
    // state folder get their factory state first.
    static std::unique_ptr<Lab> open(const std::string& dir, std::string* error);
    ~Lab();

    const std::string& dir() const { return dir_; }
    const LabSpec& spec() const { return spec_; }
    Timing timing() const { return spec_.timing; }
    Counters& counters() { return counters_; }
    // The lab's clock (lab/clock.h): shared virtual time with timing
    // "instant", the host's clock with "datasheet". Models take busy times
    // and delays from it, the same clock the library's sleeps advance.
    tessel::platform::Clock& clock() { return *clock_; }
    // LAB/<device>
    std::string stateDir(const std::string& device) const { return dir_ + "/" + device; }

    const Endpoints& endpoints() const { return endpoints_; }
    PciFunctionModel* pciFunction(const PciAddress& address) const;
    ScsiTargetModel* scsiTarget(unsigned sg) const;
    SerialModel* serialPort(const std::string& name) const;
    Device* device(const std::string& name) const;

    // One serial exchange with the frame and byte counters applied.
    std::vector<std::vector<uint8_t>> serialExchange(SerialModel& port, const std::vector<uint8_t>& request);

  private:
    static std::unique_ptr<Lab> openInner(const std::string& dir, std::string* error);
    Lab(std::string dir, LabSpec spec);
    std::string dir_;
    LabSpec spec_;
    Counters counters_;
    std::unique_ptr<tessel::platform::Clock> ownClock_; // the virtual clock, when the lab keeps one
    tessel::platform::Clock* clock_ = nullptr;
    std::vector<std::pair<std::string, std::unique_ptr<Device>>> devices_;
    Endpoints endpoints_;
    // PCI functions by address (segment's low byte, bus, device, function),
    // built once all devices exist: every configuration access looks one up.
    std::unordered_map<uint64_t, PciFunctionModel*> pciIndex_;
    static uint64_t pciKey(const PciAddress& a);
};

// Creates the factory state of every device of a lab (veldlab init), or puts
// it back in place (veldlab reset, under the lab's lock).
bool initLabState(const std::string& dir, const LabSpec& spec, std::string* error);

} // namespace lab
