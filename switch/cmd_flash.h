// The switch's flash commands dl, ul and erase: the flash-based variant (the
// host drives the switch's SPI controller and reads through the flash window;
// PCIe and serial reach) and the buffer-based variant (the switch firmware does
// the flash work behind numbered buffers; in-band SCSI reach).
#pragma once

#include "cli/command.h"

// Flash-based.
extern const CommandOption g_swFlashDlOptions[];
extern const CommandOption g_swFlashUlOptions[];
extern const CommandOption g_swFlashEraseOptions[];
int swFlashDlExecute(ArgWord argWord, char** words);
int swFlashUlExecute(ArgWord argWord, char** words);
int swFlashEraseExecute(ArgWord argWord, char** words);
int swFlashDlHelp();
int swFlashUlHelp();
int swFlashEraseHelp();

// Buffer-based.
extern const CommandOption g_swBufferDlOptions[];
extern const CommandOption g_swBufferUlOptions[];
extern const CommandOption g_swBufferEraseOptions[];
int swBufferDlExecute(ArgWord argWord, char** words);
int swBufferUlExecute(ArgWord argWord, char** words);
int swBufferEraseExecute(ArgWord argWord, char** words);
int swBufferDlHelp();
int swBufferUlHelp();
int swBufferEraseHelp();
