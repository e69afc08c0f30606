#include "cli/progress.h"

#include <cstdio>

#include <unistd.h>

#include "cli/output.h"
#include "tessel/tessel.h"

bool cliProgressRedraws() {
    return cliConsoleChannelInPlace() && cliLogFilePath() == nullptr && ::isatty(STDOUT_FILENO) == 1;
}

CliProgress::CliProgress(uint64_t total) : total_(total), startNs_(TesselMonotonicNs()), redraws_(cliProgressRedraws()) {}

bool CliProgress::due(uint64_t done) {
    if (redraws_)
        return true;
    const int step = total_ == 0 ? 10 : static_cast<int>(done * 10 / total_);
    if (step < nextStep_ && done < total_)
        return false;
    nextStep_ = step + 1;
    return true;
}

std::string CliProgress::text(uint64_t done, bool bytes) const {
    const unsigned percent = total_ == 0 ? 100u : static_cast<unsigned>(done * 100 / total_);
    std::string out = " " + std::to_string(percent) + "%";
    if (bytes)
        out += " (" + std::to_string(done) + " of " + std::to_string(total_) + " bytes";
    const uint64_t elapsedNs = TesselMonotonicNs() - startNs_;
    if (elapsedNs >= 100000000ull && done > 0) {
        const double rate = static_cast<double>(done) / (static_cast<double>(elapsedNs) / 1e9);
        const double left = static_cast<double>(total_ - done) / rate;
        char figures[64];
        std::snprintf(figures, sizeof figures, ", %.1f KiB/s, %.0f s left", rate / 1024.0, left);
        out += figures;
    }
    if (bytes)
        out += ")";
    return out;
}
