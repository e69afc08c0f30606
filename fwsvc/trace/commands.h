// The fwtrace and fwlogs commands: fetch the firmware trace buffer and the
// health log of the selected device and print them decoded. Their executors
// and help pages are declared with the other executors the switch module
// shares (fwsvc/commands.h).
#pragma once

#include "fwsvc/commands.h"
