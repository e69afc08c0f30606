// The selected device of the shell's device list.
#include "cli/device.h"

namespace {
DeviceListEntry* g_selected = nullptr;
const CliShellServices* g_services = nullptr;
} // namespace

DeviceListEntry* cliSelectedDevice() {
    return g_selected;
}

const uint32_t* cliSelectedHandle() {
    return g_selected != nullptr && g_selected->record != nullptr ? &g_selected->record->handle : nullptr;
}

void cliSetSelectedDevice(DeviceListEntry* entry) {
    g_selected = entry;
}

const CliShellServices* cliShellServices() {
    return g_services;
}

void cliSetShellServices(const CliShellServices* services) {
    g_services = services;
}

namespace {
CliRediscoverFn g_rediscover = nullptr;
bool g_oneCommand = false;
} // namespace

void cliSetRediscover(CliRediscoverFn fn) {
    g_rediscover = fn;
}

int cliRediscoverExpander(uint64_t sasAddress) {
    return g_rediscover != nullptr ? g_rediscover(sasAddress) : 1;
}

bool cliOneCommandRun() {
    return g_oneCommand;
}

void cliSetOneCommandRun(bool oneCommand) {
    g_oneCommand = oneCommand;
}
