// The per-class collections of TesselCollectDeviceLogs. Every device gets
// "device.txt" (what the library knows of it). A device reached through SCSI
// (an expander, or a switch's enclosure-services target) also gives, by flag:
// 1 the firmware trace buffer "trace.bin", 2 the health logs "health-entries.bin"
// and "health-text.bin", 8 the answer of the firmware console command
// "debuginfo" ("debuginfo.txt"); an expander's running firmware version (from
// its active image) goes into device.txt. Files are written under a temporary name in the device's folder
// and renamed when whole.
#include "tessel/core/collect.h"

#include "tessel/base/device.h"
#include "tessel/base/logger.h"
#include "tessel/base/trace.h"
#include "tessel/transport/scsi/scsi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tessel {

namespace {

// Buffer ids handed to bsdiGetRegion for the two health logs; the trace buffer uses
// scsi::kBufferTrace instead.
constexpr uint8_t kBufferHealthEntries = 0xE5;
constexpr uint8_t kBufferHealthText = 0xEA;
// Size of the zero-filled buffer given to the console command: 1 << 20 = 1048576 bytes. The answer
// is cut at its first NUL byte, or at this size when it has none.
constexpr uint32_t kConsoleAnswerLimit = 1u << 20;

// Writes data to folder + name whole or not at all.
bool writeWhole(const std::string& folder, const char* name, const uint8_t* data, size_t size) {
    // The temporary file sits in the same folder, hidden by a leading dot. mkstemp replaces the
    // six X's with a unique suffix and creates the file, so two writers never share it.
    std::string temp = folder + "." + name + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;
    // mkstemp creates the file with mode 0600; 0644 makes the finished file readable by others.
    bool ok = fchmod(fd, 0644) == 0;
    size_t done = 0;
    while (ok && done < size) {
        // write may take fewer bytes than asked, so the loop advances by n until all size bytes
        // are out. An interrupted call is retried, and a return of 0 counts as failure so the loop
        // cannot spin.
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += size_t(n);
    }
    // close runs even after a failed write, so the descriptor is released, and its own failure
    // also fails the file.
    ok = close(fd) == 0 && ok;
    // Only a whole file is renamed onto folder + name, replacing any file of that name. On failure
    // the temporary is removed and the target is left as it was.
    ok = ok && rename(temp.c_str(), (folder + name).c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        TLOG_DEBUG(Others, "Unable to write %s%s", folder.c_str(), name);
    }
    return ok;
}

bool writeText(const std::string& folder, const char* name, const std::string& text) {
    return writeWhole(folder, name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string versionText(uint32_t v) {
    char text[32];
    snprintf(text, sizeof text, "%02u.%02u.%02u.%02u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    return text;
}

// Builds the device.txt text: class, handle type and SAS address first. Then comes the PCI
// location, ids, mode and lane count for a switch, or the component id and revision for any other
// class. It ends with the version from the device record. Any class other than expander is
// labelled "switch".
std::string describe(const DeviceContext& d) {
    const TesselDeviceInfo& i = d.info;
    char line[160];
    std::string out;
    snprintf(line, sizeof line, "class: %s\n",
             d.deviceClass == TESSEL_DEVICE_CLASS_EXPANDER ? "expander" : "switch");
    out += line;
    snprintf(line, sizeof line, "handle type: 0x%X\n", d.handleType);
    out += line;
    snprintf(line, sizeof line, "sas address: %08x:%08x\n", i.sasAddressHigh, i.sasAddressLow);
    out += line;
    if (d.deviceClass == TESSEL_DEVICE_CLASS_SWITCH) {
        snprintf(line, sizeof line, "pci location: %04x:%02x:%02x.%x\n", i.pciSegment, i.pciBus, i.pciDevice,
                 i.pciFunction);
        out += line;
        snprintf(line, sizeof line, "pci device id: 0x%04X revision: 0x%02X\n", i.identity1, i.identity2);
        out += line;
        snprintf(line, sizeof line, "switch mode: %u\nlanes: %u\n", i.revisionOrMode, tesselLaneCount(i));
        out += line;
    } else {
        snprintf(line, sizeof line, "component id: 0x%X revision: %u\n", i.componentId, i.revisionOrMode);
        out += line;
    }
    out += "firmware version (record): " + versionText(i.firmwareVersion) + "\n";
    return out;
}

} // namespace

uint32_t collectDeviceLogs(DeviceContext& device, uint32_t flags, const std::string& folder) {
    FunctionTrace trace(Module::Others, "collectDeviceLogs",
                        {{"Handle", device.info.handle}, {"Flags", flags}});
    bool ok = true;
    std::string info = describe(device);
    // Only a device reached through SCSI is asked for buffers or the console; any other gets just
    // device.txt.
    if ((device.handleType & TESSEL_HANDLE_TYPE_MASK_SCSI) != 0) {
        uint32_t running = 0;
        // A failed version query leaves the line out rather than failing the collection.
        if (device.deviceClass == TESSEL_DEVICE_CLASS_EXPANDER &&
            bsdiGetCurrentFirmwareVersion(&device, &running) == TESSEL_STATUS_SUCCESS)
            info += "firmware version (running image): " + versionText(running) + "\n";
        std::vector<uint8_t> data;
        // A buffer the device cannot give is skipped without failing; only a host write failure
        // clears ok. writeWhole is evaluated before && ok, so one failure does not stop the later
        // files.
        if ((flags & 1) && bsdiGetRegion(&device, scsi::kBufferTrace, &data) == TESSEL_STATUS_SUCCESS)
            ok = writeWhole(folder, "trace.bin", data.data(), data.size()) && ok;
        if ((flags & 2) && bsdiGetRegion(&device, kBufferHealthEntries, &data) == TESSEL_STATUS_SUCCESS)
            ok = writeWhole(folder, "health-entries.bin", data.data(), data.size()) && ok;
        if ((flags & 2) && bsdiGetRegion(&device, kBufferHealthText, &data) == TESSEL_STATUS_SUCCESS)
            ok = writeWhole(folder, "health-text.bin", data.data(), data.size()) && ok;
        if (flags & 8) {
            std::vector<uint8_t> answer(kConsoleAnswerLimit);
            if (bsdScsiGetFirmwareCliOutput(&device, "debuginfo", answer.data(), uint32_t(answer.size()),
                                            nullptr) == TESSEL_STATUS_SUCCESS)
                ok = writeWhole(folder, "debuginfo.txt", answer.data(),
                                strnlen(reinterpret_cast<char*>(answer.data()), answer.size())) &&
                     ok;
        }
    }
    // device.txt is written last, after the running version was appended, and it is written
    // whatever happened to the other files.
    ok = writeText(folder, "device.txt", info) && ok;
    return trace.exit(ok ? TESSEL_STATUS_SUCCESS : TESSEL_STATUS_FAILED);
}

} // namespace tessel
