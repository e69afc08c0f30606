/*
 * Decides when a phase's progress line is printed and builds its text. A CliProgress keeps the
 * total and its start time from construction. due() gates each update: every call when the line is
 * redrawn, otherwise once per tenth of the total. text() then formats the percentage, the KiB
 * figures, the rate and the time left.
 */
#include "cli/progress.h"

#include <cstdio>

#include <unistd.h>

#include "cli/output.h"
#include "tessel/tessel.h"

bool cliProgressRedraws() {
    return cliConsoleChannelInPlace() && cliLogFilePath() == nullptr && ::isatty(STDOUT_FILENO) == 1;
}

// Redrawing is decided once here, so a phase keeps one style even if the output changes while it
// runs.
CliProgress::CliProgress(uint64_t total) : total_(total), startNs_(TesselMonotonicNs()), redraws_(cliProgressRedraws()) {}

bool CliProgress::due(uint64_t done) {
    if (redraws_)
        return true;
    // With total 1000 and done 250, step is 2; since 2 is not below nextStep_ 1, the line prints
    // and nextStep_ becomes 3, so a jump over several steps prints one line. A zero total gives
    // step 10, which always prints.
    const int step = total_ == 0 ? 10 : static_cast<int>(done * 10 / total_);
    if (step < nextStep_ && done < total_)
        return false;
    nextStep_ = step + 1;
    return true;
}

std::string CliProgress::text(uint64_t done, bool bytes) const {
    // Short enough that the write's line stays within 80 columns, the width the
    // redraw blanks.
    const unsigned percent = total_ == 0 ? 100u : static_cast<unsigned>(done * 100 / total_);
    std::string out = " " + std::to_string(percent) + "%";
    std::string figures;
    if (bytes)
        figures = std::to_string(done / 1024) + "/" + std::to_string((total_ + 1023) / 1024) + " KiB";
    const uint64_t elapsedNs = TesselMonotonicNs() - startNs_;
    // The rate waits for 0.1 s and some progress, so rate is never zero when it divides the bytes
    // left.
    if (elapsedNs >= 100000000ull && done > 0) {
        const double rate = static_cast<double>(done) / (static_cast<double>(elapsedNs) / 1e9);
        const double left = static_cast<double>(total_ - done) / rate;
        char text[64];
        std::snprintf(text, sizeof text, "%.0f KiB/s, %.0f s left", rate / 1024.0, left);
        figures += figures.empty() ? text : std::string(", ") + text;
    }
    if (!figures.empty())
        out += bytes ? " (" + figures + ")" : ", " + figures;
    return out;
}
