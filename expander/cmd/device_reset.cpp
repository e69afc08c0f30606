// Expander reset through buffer 0xE9 and rediscovery.
#include "expander/cmd/device_reset.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/device.h"
#include "cli/output.h"
#include "fwsvc/proto/buffer.h"
#include "tessel/bytes.h"

namespace excmd {

namespace {

constexpr unsigned kRediscoveryTries = 5;
constexpr uint32_t kRediscoveryPauseMs = 5000;

bool pageAddress(uint8_t region, uint64_t* address) {
    std::vector<uint8_t> page;
    // A missing page is an expected answer here; its message goes to the debug channel.
    OutputChannels saved = g_out;
    g_out.error = g_out.debug;
    int rc = exproto::readConfigPage(cliSelectedDevice(), 0xFE00, region, &page);
    g_out = saved;
    if (rc != 0 || page.size() < 12)
        return false;
    *address = uint64_t(bytes::le32(page.data() + 4)) << 32 | bytes::le32(page.data() + 8);
    return true;
}

// Selects the expander of the device list with this address.
bool selectByAddress(uint64_t address) {
    const CliShellServices* shell = cliShellServices();
    if (shell == nullptr)
        return false;
    for (uint32_t i = 0; i < shell->deviceCount(); ++i) {
        DeviceListEntry* e = shell->deviceAt(i);
        if (e != nullptr && e->record != nullptr && (e->family & TESSEL_FAMILY_MASK_EXPANDER) != 0 &&
            tesselSasAddress(*e->record) == address) {
            cliSetSelectedDevice(e);
            return true;
        }
    }
    return false;
}

} // namespace

uint64_t rememberedSasAddress(bool* fallback) {
    uint64_t address = 0;
    *fallback = false;
    if (pageAddress(2, &address) || pageAddress(1, &address))
        return address;
    *fallback = true;
    DeviceListEntry* e = cliSelectedDevice();
    return e != nullptr && e->record != nullptr ? tesselSasAddress(*e->record) : 0;
}

int resetExpander(ResetKind kind, ResetVoice voice, const ResetSay& sayTo) {
    const ResetSay say = sayTo ? sayTo : [](const char*, const char* text) { cliPrintLine("%s", text); };
    bool fallback = false;
    const uint64_t address = rememberedSasAddress(&fallback);
    const bool download = voice == ResetVoice::Download;
    const bool resetCommand = voice == ResetVoice::ResetCommand;
    const char* kindName = kind == ResetKind::Watchdog ? "Soft" : "Hard";
    say("reset", download ? " - Resetting the device..." : "Resetting the expander...");
    // The reset command of the vendor command buffer, in data mode.
    const uint8_t type = kind == ResetKind::Watchdog ? TESSEL_BUFFER_RESET_SOFT : TESSEL_BUFFER_RESET_HARD;
    if (TesselBufferReset(cliSelectedHandle(), TESSEL_BUFFER_MODE_DATA, type) != TESSEL_STATUS_SUCCESS) {
        if (download)
            cliError("Failed to issue %s Reset.", kindName);
        else
            cliError("Reset Failed.");
        return 1;
    }
    if (download) {
        char line[64];
        snprintf(line, sizeof line, " - %s Reset was issued successfully.", kindName);
        say("reset", line);
    }
    const CliShellServices* shell = cliShellServices();
    if (resetCommand && cliOneCommandRun()) {
        // One command per process: nothing uses the device list afterwards.
        TesselSleepMs(kRediscoveryPauseMs);
        if (cliSelectedDevice() != nullptr) {
            say("result", "Reset was issued successfully.");
            return 0;
        }
    } else {
        // The entries of the device list are replaced by every discovery.
        cliSetSelectedDevice(nullptr);
        for (unsigned attempt = 0; attempt < kRediscoveryTries; ++attempt) {
            TesselSleepMs(kRediscoveryPauseMs);
            OutputChannels saved = g_out;
            if (!resetCommand)
                g_out.error = g_out.debug; // an empty list while the device is away is expected
            int rc = shell != nullptr ? shell->rediscover() : 1;
            g_out = saved;
            if (rc == 0 && selectByAddress(address)) {
                if (resetCommand)
                    say("result", "Reset completed successfully.");
                return 0;
            }
        }
    }
    if (download) {
        cliError("Reset has been issued but unable to discover the device after the reset. ");
        if (fallback)
            cliError("Manufacturing region was not available. WWID might have changed after the reset.");
        else
            cliError("The device may still be in discovery process or the device is not yet up");
    } else if (fallback || resetCommand) {
        // The reset command says so whether or not the address came from the
        // manufacturing region: a device that did not come back is a failure.
        cliError("Reset has been issued but unable to discover the device after the reset. ");
    }
    return 15;
}

} // namespace excmd
