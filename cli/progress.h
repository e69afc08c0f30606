// Progress of a long phase of a command (a flash write, a read-back, an upload).
//
// On a terminal the phase's line is redrawn in place, with the percentage, the
// KiB done of the total, the rate and the time left. Anywhere else (a pipe, a
// file, a log file, an otc capture) no cursor escapes are written: the line is
// printed once per 10 % and at the end, so each phase of a 1 MiB download to a
// file is a dozen lines, not thousands.
#pragma once

#include <cstdint>
#include <string>

// True when progress lines may be redrawn: the print channel is the console's
// own, no log file records the output, and standard output is a terminal.
bool cliProgressRedraws();

class CliProgress {
  public:
    explicit CliProgress(uint64_t total);
    // Whether the line for `done` bytes is due: always on a terminal; otherwise
    // when `done` reaches the next 10 % step, and at the end.
    bool due(uint64_t done);
    // " 45% (460/1024 KiB, 199 KiB/s, 3 s left)", or without the bytes
    // " 45%, 199 KiB/s, 3 s left" for lines that already count them; the rate and
    // the time left once 0.1 s has passed on the platform clock.
    std::string text(uint64_t done, bool bytes = true) const;

  private:
    uint64_t total_;
    uint64_t startNs_;
    int nextStep_ = 1; // the next 10 % step a line is printed for, when not redrawing (the
                       // phase's opening line is the caller's)
    bool redraws_;
};
