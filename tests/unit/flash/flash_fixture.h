// A lab with switches and their flash parts, the library started on it over
// PCIe, a command's flash session on one of its switches (built from the
// device's record alone: no device is selected in the shell), and the output
// channels captured.
#pragma once

#include "cli/device.h"
#include "cli/output.h"
#include "switch/flash/session.h"
#include "tests/support/run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace flashtest {

// Captured output of the six channels ("ERROR: ", "WARN!! ", "DEBUG: " prefixes).
std::string& captured();

// Sends every output channel (debug and verbose too) into captured() for its
// lifetime, emptied first.
class CaptureScope {
  public:
    explicit CaptureScope(bool withDebug = true);
    ~CaptureScope();
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;

  private:
    OutputChannels saved_;
};

// One switch of lab.json on bus `bus` of segment 0.
std::string switchJson(const std::string& name, unsigned bus, const std::string& fields,
                       const std::string& flash, const std::string& faults = "");

constexpr const char* kOrrin2Base = "\"device-id\": \"0xC034\", \"revision\": \"0xB0\", \"lanes\": 96";
constexpr const char* kOrrinBase = "\"device-id\": \"0xC010\", \"revision\": \"0xB0\", \"lanes\": 96";

class FlashFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the lab, starts the library on it and selects device `select`
    // (0-based in discovery order).
    void start(const std::vector<std::string>& devices, uint32_t select = 0, bool debug = false);
    // Takes device `index` and starts a command on it (newCommand).
    void selectDevice(uint32_t index);
    // A new command's flash session on the selected switch, built from its
    // record alone: no part identified yet. The access state (what the
    // process holds of the switch's flash) carries over, as it does between
    // the commands of one interactive run.
    void newCommand();

    std::string flashPath(const std::string& device, unsigned cs) const;
    std::string stateDir(const std::string& device) const;
    std::string readFlash(const std::string& device, unsigned cs) const;
    std::string readFlash(const std::string& device, unsigned cs, uint64_t offset, uint64_t length) const;
    void writeFlash(const std::string& device, unsigned cs, uint64_t offset, const std::string& data) const;
    bool has(const std::string& text) const { return captured().find(text) != std::string::npos; }

    veldtest::TempDir dir_;
    std::string labDir_;
    std::string savedLab_;
    TesselDeviceInfo record_{};
    DeviceListEntry entry_{};
    FlashAccessState access_{};
    FlashSession session_{};
};

// A byte pattern that differs from page to page.
std::string pattern(size_t n, uint32_t seed);

} // namespace flashtest
