// The XML image tools' registration with the shell: three commands that need
// no device.
#pragma once

#include "cli/module.h"

extern const CliModule g_xmltoolsModule;
