// The lab switch's PCIe ports as the chip shows them in its AXI space: one
// 4 KiB configuration window per lane port at 0x60800000 + port * 0x1000
// (type-1 header, capability chain 0x34 -> 0xB0 -> 0x48 -> 0x68 with the PCI
// Express capability at 0x68, extended capabilities from 0x100 with the lane
// margining capability at 0xD40 and AER at 0xFB4), the port enable and
// station registers, error counters, the LTSSM debug registers, the
// performance monitor and the margining responder of every lane, plus the
// chip registers the port diagnostics read (lane-enable strap, SBR load
// status, clock modes, switch id).
//
// lab.json field "ports" of a switch (optional; without it port 0 is the
// upstream port x16 and every 16 lanes after it a downstream port x16, one per
// "downstream-ports"):
//   [{"port": n, "type": "upstream"|"downstream"|"fabric"|"management",
//     "max-width": w, "width": w (0 = link down), "max-speed": 1..5,
//     "speed": 1..5, "enabled": true, "clock": "common"|"sris"|"ssc"|"ssc-sris",
//     "slot": n, "mps": code, "mrrs": code, "mpss": code, "aspm": 0..3,
//     "errors": {"receiver": n, "bad-tlp": n, "bad-dllp": n, "recovery": n,
//                "link-down": n, "device-status": bits, "uncorrectable": bits,
//                "correctable": bits},
//     "eye": [{"lane": l, "right": s, "left": s, "up": s, "down": s}]}]
// Downstream ports are numbered in order; the k-th downstream port's secondary
// bus is the bus below downstream port k of the PCIe face.
// "lane-enable": the lane-enable strap (0xFFF001A0), "switch-id": 0..63.
//
// Mutable state lives in LAB/<device>/ports.bin so that every process sees
// what the host wrote (cleared counters, lane settings, the monitor).
#pragma once

#include "lab/lab.h"
#include "lab/models/scsi_node.h"
#include "lab/models/switch.h"

#include <memory>
#include <string>
#include <vector>

namespace lab {

// The port unit as a block of the switch core; nullptr with *error set when
// the state file or the "ports" field cannot be used.
std::unique_ptr<AxiBlock> createPortUnit(SwitchCore& core, const std::string& stateDir,
                                         tessel::platform::Clock* clock, std::string* error);
// Checks the "ports" field and the port faults of a switch device.
bool validatePortSpec(const DeviceSpec& device, std::string* error);
// Factory state of ports.bin.
bool resetPortState(const std::string& stateDir, std::string* error);
// Lines for `veldlab show`: lanes away from normal settings, monitor state,
// LTSSM select registers, the port registers the host wrote.
std::vector<std::string> describePorts(const DeviceSpec& device, const std::string& stateDir);
// The firmware's configuration pages about the ports (region 0), served by
// the SCSI face: 0xE022 (virtual downstream port mapping on; one 28-byte
// record {host port, physical port} per downstream port and one naming no
// port), 0xE00F (56-byte records: host port, bitmap of its downstream ports
// at byte 16) and 0xE00E (24-byte port records from byte 68: port, type 3
// host or 0 downstream, slot = the profile's slot + 100, so a test can tell
// the page's slot from the register's).
std::vector<ConfigPageStore::Page> portConfigPages(const DeviceSpec& device, const SwitchSpec& spec);
// The physical slot numbers of the downstream ports, in the order of the
// PCIe face's downstream port functions.
std::vector<uint32_t> downstreamSlots(const DeviceSpec& device, const SwitchSpec& spec);
// The faults of the port unit.
std::vector<FaultInfo> portUnitFaults();

} // namespace lab
