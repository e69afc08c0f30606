// What the flash engine tells the person running a command, and how it learns
// that the command is to stop: through a report the command provides (the
// console's is in switch/flash_session.h). The engine itself never writes to
// the console, so it runs the same under the shell, a test or a benchmark.
#pragma once

#include <cstdint>

class FlashReport {
  public:
    enum class Kind { Line, Error, Warning, Debug };

    virtual ~FlashReport() = default;
    // One line of the given kind (without its newline).
    virtual void say(Kind kind, const char* text) = 0;
    // The next line replaces the last one where lines are redrawn in place.
    virtual void eraseLine() = 0;
    // Whether lines are redrawn in place (a terminal).
    virtual bool redraws() const = 0;
    // Whether debug lines are wanted (they are not even formatted otherwise).
    virtual bool debugging() const = 0;
    // Whether a stop signal asks the command to end at the next safe point.
    virtual bool stopRequested() const = 0;

    // The progress of a phase of `total` bytes: progressStart when it starts;
    // progressDue says whether a line for `done` bytes is due, and
    // progressLine prints `text` with the progress of `done` appended.
    virtual void progressStart(uint64_t total) = 0;
    virtual bool progressDue(uint64_t done) = 0;
    virtual void progressLine(const char* text, uint64_t done) = 0;
};
