// The switch's strap, status and sensor registers as the lab models them: the
// unique silicon id, the UTP registers, PLL lock status, the clock
// configuration reset status (boot status and the SBR slot the hardware
// booted from), the system error status, the power-on sense straps of both
// generations, the link-speed straps, the secure-boot state and the
// temperature sensor.
//
// lab.json fields of a "switch":
//   "straps"       {"0xFFF000A0": "0x80080000", ...}  replaces the default
//                  value of a register of this block (read-only to the host)
//   "temperature"  the sensor's reading in tenths of a degree Celsius
//                  (-400..1250, default 452)
// Fault "temperature-fail": the sensor never sets its valid bit.
//
// Temperature sensor 0xFFF00200: bit 31 valid, bits 15..0 tenths of a
// degree Celsius (signed).
#pragma once

#include "lab/models/switch.h"

#include <memory>
#include <string>

namespace lab {

namespace straps {
constexpr uint32_t kTemperatureSensor = 0xFFF00200;
constexpr uint32_t kCcrResetStatus = 0xFFF000A0;
constexpr uint32_t kPowerOnSense = 0xFFF0000C;
} // namespace straps

// Checks the "straps" and "temperature" fields.
bool validateStraps(const DeviceSpec& d, std::string* error);
std::unique_ptr<AxiBlock> createStrapBlock(const SwitchCore& core);

} // namespace lab
