// The expander flash commands: dl (firmware image, manufacturing data or any
// file into a buffer), ul (a flash-table region or any buffer into a file) and
// erase (a flash-table region), all through the firmware's buffer protocol,
// with image validation before and read-back comparison after.
#pragma once

#include "cli/command.h"

namespace excmd {

int dlExecute(ArgWord argWord, char** words);
int dlHelp();
int ulExecute(ArgWord argWord, char** words);
int ulHelp();
int eraseExecute(ArgWord argWord, char** words);
int eraseHelp();

extern const CommandOption kDlOptions[];
extern const CommandOption kUlOptions[];
extern const CommandOption* const kEraseOptions;

} // namespace excmd
