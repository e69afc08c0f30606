// Reset of the selected expander through the firmware's vendor command buffer
// (0xE9), with rediscovery of the device afterwards: the expander's SAS
// address is remembered before the reset (configuration page 0xFE00 of the
// manufacturing region, then of the configuration region, else the device
// record) and the device with that address becomes the selected device again.
#pragma once

#include <cstdint>
#include <functional>

namespace excmd {

enum class ResetKind { Hard, Watchdog };
// Who resets, which decides the messages: a download (dl), a command that
// changed what the expander takes at reset (sasaddr), or the reset command
// itself (reset -e / -wd). The reset command also lets the rediscovery's
// messages through, and a one-command run does not rediscover at all.
enum class ResetVoice { Download, Command, ResetCommand };

// The SAS address an expander will have after a reset; *fallback is set when
// neither page could be read and the device record's address is used.
uint64_t rememberedSasAddress(bool* fallback);

// Where the progress lines of a reset go: (key, text). Without one they are
// printed; the reset command puts them into its JSON object when JSON is on.
using ResetSay = std::function<void(const char* key, const char* text)>;

// 0 reset issued and the device selected again; 1 the reset could not be
// issued; 15 the reset was issued but the device was not found again. The
// messages are those of the caller's voice.
int resetExpander(ResetKind kind, ResetVoice voice, const ResetSay& say = nullptr);

} // namespace excmd
