// The help page of cli in the table of switches reached through SCSI; the
// executor is the firmware services' (fwsvc/commands.h).
#include "cli/output.h"
#include "switch/commands.h"

int ssCliHelp() {
    cliPrintLine("CLI Command:");
    cliPrintLine("Executes a command of the switch firmware's console and prints its answer.");
    cliPrintLine("    cli <command words>");
    cliPrintLine("    Example : cli help");
    return 0;
}
