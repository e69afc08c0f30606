// The library's life cycle as the shell sees it: initialise (with the device lab
// announced or its failure reported) and exit, and the route of the library's own
// log lines to the console.
#include "shell/devices.h"

#include "cli/output.h"
#include "shell/cli.h"

namespace {

void registerLibrarySink(void (*sink)(const char* line)) {
    TesselRegisterLogCallback(sink);
}

// Installed before the options are read, so "--verbose NULL" can route the
// library's lines to the console.
const bool g_sinkRegistrarInstalled = (cliSetLibrarySinkRegistrar(registerLibrarySink), true);

} // namespace

int cliLibraryInitialise() {
    (void)g_sinkRegistrarInstalled;
    const TesselStatus status = TesselInitialize();
    if (status == TESSEL_STATUS_LAB_UNAVAILABLE) {
        cliError("%s", TesselInitializeErrorText());
        cliExit(1);
    }
    if (status != TESSEL_STATUS_SUCCESS && status != TESSEL_STATUS_ALREADY_INITIALIZED)
        return 1;
    if (TesselLabActive()) {
        const char* dir = TesselLabDirectory();
        cliWarn("Using the device lab '%s': the devices are simulated, not hardware.",
                dir != nullptr ? dir : "");
    }
    return 0;
}

void cliLibraryExit() {
    TesselExit();
}
