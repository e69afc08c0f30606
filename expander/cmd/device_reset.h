// Reset of the selected expander through the firmware's vendor command buffer
// (0xE9), with rediscovery of the device afterwards: the expander's SAS
// address is remembered before the reset (configuration page 0xFE00 of the
// manufacturing region, then of the configuration region, else the device
// record) and the device with that address becomes the selected device again.
#pragma once

#include <cstdint>

namespace excmd {

enum class ResetKind { Hard, Watchdog };
enum class ResetVoice { Download, Command };

// The SAS address an expander will have after a reset; *fallback is set when
// neither page could be read and the device record's address is used.
uint64_t rememberedSasAddress(bool* fallback);

// 0 reset issued and the device selected again; 1 the reset could not be
// issued; 15 the reset was issued but the device was not found again. The
// messages are those of the caller's voice.
int resetExpander(ResetKind kind, ResetVoice voice);

} // namespace excmd
