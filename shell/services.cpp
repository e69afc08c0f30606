// The shell's services for command modules (cli/device.h): rediscovery and the
// device list, for commands after which a device leaves and comes back.
#include "cli/device.h"
#include "shell/cli.h"
#include "shell/devices.h"

namespace {

const ShellOptions* g_options = nullptr;

uint32_t runMode() {
    return g_shell.runMode;
}

int rediscover() {
    return disciInitiateFullDiscovery(g_options);
}

int printDeviceList() {
    return cliListExecute(static_cast<ArgWord>(RUN_MODE_INTERACTIVE) << 16, nullptr);
}

bool oneCommandRun() {
    return cliIsOneLineMode(g_shell.runMode);
}

const CliShellServices kServices = {runMode,     rediscover,      cliDeviceCount,
                                    cliDeviceAt, printDeviceList, oneCommandRun};

} // namespace

void cliInstallShellServices(const ShellOptions* options) {
    g_options = options;
    cliSetShellServices(&kServices);
}
