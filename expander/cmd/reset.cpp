// The `reset` command: resets of the whole expander (hard or watchdog, through
// the expander reset that dl and sasaddr use too, device_reset.h) and of its
// phys (link reset, hard reset, error counters).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/device.h"
#include "cli/device_lock.h"
#include "cli/output.h"
#include "cli/util.h"
#include "expander/cmd/device_reset.h"
#include "expander/cmd/sas.h"
#include "fwsvc/proto/buffer.h"
#include "tessel/tessel.h"

namespace excmd {

// One option per command.
const CommandOption kResetOptions[] = {
    {"-e", OPT_FLAG, "hard reset of the expander; it is found again afterwards"},
    {"-wd", OPT_FLAG, "watchdog (soft) reset of the expander"},
    {"-pl", OPT_DEC32, "link reset of this phy"},
    {"-pla", OPT_FLAG, "link reset of every phy"},
    {"-ph", OPT_DEC32, "hard reset of this phy"},
    {"-pha", OPT_FLAG, "hard reset of every phy"},
    {"-perr", OPT_DEC32, "clear the error counters of this phy"},
    {"-perrall", OPT_FLAG, "clear the error counters of every phy"},
    {nullptr, 0, nullptr},
};

} // namespace excmd

namespace {

using namespace excmd;

// Upper bound on phyCount for the -pla, -pha and -perrall forms. phyResets calls phyCountValid
// first, and that already refuses any count above 48.
constexpr uint32_t kMaxAllPhys = 81;

// One phy operation: what to do, whether it covers every phy, and the phy number, which is read
// only when all is false.
struct PhyReset {
    enum Kind { Link, Hard, Counters } kind;
    bool all;
    uint32_t phy;
};

// Resets one phy or phys 0 to phyCount-1 and reports each phy either as a JSON key "phy:NN" or as
// a printed line. A failure on any phy makes the result CLI_FAILED, but the loop goes on so that
// every phy is reported. smpVariant chooses SMP phy-control requests over direct register writes.
int phyResets(const PhyReset& r, bool smpVariant) {
    if (!phyCountValid())
        return CLI_FAILED;
    if (r.all && phyCount() > kMaxAllPhys) {
        cliError("Invalid Phy number found.");
        return CLI_FAILED;
    }
    SasJson json("phy-reset");
    int rc = CLI_OK;
    // A single phy gives a one-wide range, e.g. phy 5 gives first 5 and last 6. The all form with
    // phyCount 12 covers 0 to 11.
    uint32_t first = r.all ? 0 : r.phy, last = r.all ? phyCount() : r.phy + 1;
    for (uint32_t p = first; p < last; ++p) {
        // With 12 phys, phys 9 to 11 are skipped. A single virtual phy given to -pl, -ph or -perr
        // prints nothing and still returns CLI_OK.
        if (isVirtualPhy(p))
            continue; // virtual phys are not reset
        bool ok;
        char line[96];
        if (smpVariant) {
            // Operation byte for smpPhyControl: 1 for Link, 2 for Hard, 5 for Counters. The quiet
            // flag keeps smpPhyControl from printing its own error, because the per-phy line below
            // reports the outcome.
            uint8_t op = r.kind == PhyReset::Link ? 1 : r.kind == PhyReset::Hard ? 2 : 5;
            ok = smpPhyControl(p, op, true);
            if (r.kind == PhyReset::Counters)
                snprintf(line, sizeof line,
                         ok ? "Phy '%02u' errors have been cleared successfully."
                            : "Phy '%02u' errors failed to be cleared.",
                         p);
            else
                snprintf(line, sizeof line,
                         ok ? "Phy '%02u' - Issued reset successfully."
                            : "Phy '%02u' - Failed to issue the reset.",
                         p);
        } else {
            const char* what;
            if (r.kind == PhyReset::Link) {
                ok = regLinkReset(p);
                what = "link reset";
            } else if (r.kind == PhyReset::Hard) {
                ok = regHardReset(p);
                what = "reset";
            } else {
                ok = regClearCounters(p);
                what = "error counter reset";
            }
            // Register-path message, e.g. "Phy 03 link reset : Successful".
            snprintf(line, sizeof line, "Phy %02u %s : %s", p, what, ok ? "Successful" : "Failed");
        }
        if (!ok)
            rc = CLI_FAILED;
        char key[16];
        snprintf(key, sizeof key, "phy:%02u", p);
        if (json.active())
            json.add(key, line);
        else
            cliPrintLine("%s", line);
    }
    // Appends the object to the JSON output only when JSON is active; it is called even when no
    // phy was added.
    json.finish();
    return rc;
}

// Handles "reset <option> [phy]", with words[1] as the option and words[2] as the phy. Every usage
// error returns CLI_SYNTAX before the device is locked or touched.
int resetCommand(uint32_t argWord, char** words, bool smpVariant) {
    uint32_t count = argWordCount(argWord);
    if (count < 2) {
        cliError("Invalid command. Use 'help reset' to display the detailed help menu.");
        return CLI_SYNTAX;
    }
    const char* option = words[1];
    struct Row {
        const char* word;
        // Negative kinds mean whole-expander resets; the others are cast straight to
        // PhyReset::Kind.
        int kind; // -1 expander hard, -2 watchdog, else PhyReset::Kind
        bool all;
        bool takesPhy;
    };
    static const Row kRows[] = {
        {"-e", -1, false, false},
        {"-wd", -2, false, false},
        {"-pl", PhyReset::Link, false, true},
        {"-pla", PhyReset::Link, true, false},
        {"-ph", PhyReset::Hard, false, true},
        {"-pha", PhyReset::Hard, true, false},
        {"-perr", PhyReset::Counters, false, true},
        {"-perrall", PhyReset::Counters, true, false},
    };
    const Row* row = nullptr;
    // The loop does not stop at a match, so if several rows match, the last one is used.
    for (const Row& r : kRows)
        if (cliOptionIs(excmd::kResetOptions, option, r.word))
            row = &r;
    if (row == nullptr) {
        cliError("Invalid/Unknown argument '%s' specified.", option);
        cliOptionRefused(option);
        return CLI_SYNTAX;
    }
    // Words the option consumes, counting the command word. For "reset -pl 4", count and used are
    // both 3. "reset -pla 4" has count 3 and used 2, so it is refused below.
    uint32_t used = row->takesPhy ? 3 : 2;
    if (row->takesPhy && count < 3) {
        cliError("Invalid Phy number specified.");
        return CLI_SYNTAX;
    }
    if (count > used) {
        cliError("Argument '%s' cannot be used with other arguments.", option);
        return CLI_SYNTAX;
    }
    // In check-only mode, returns CLI_NOTHING_DONE after the words have been validated, without
    // parsing the phy or taking the lock.
    if (cliOptionCheckOnly())
        return CLI_NOTHING_DONE;
    // On the expander-reset path, kind and phy are never read. For single-phy forms, phy is filled
    // by parsePhy.
    PhyReset r{row->kind < 0 ? PhyReset::Link : PhyReset::Kind(row->kind), row->all, 0};
    // parsePhy checks the number against the selected device's phy count and prints its own error.
    if (row->kind >= 0 && row->takesPhy && !parsePhy(words[2], &r.phy))
        return CLI_SYNTAX;
    // Every reset changes the expander: one run at a time.
    CliDeviceLock lock;
    // If the lock cannot be taken, nothing is reset and CLI_FAILED is returned.
    if (!lock.acquireSelected())
        return CLI_FAILED;
    if (row->kind < 0) {
        // Kind -2 asks for the watchdog reset and -1 for the hard reset.
        int rc = expanderResetDevice(row->kind == -2);
        return rc;
    }
    return phyResets(r, smpVariant);
}

} // namespace

// Runs resetExpander and sends each message it reports through the lambda, either into the "reset"
// JSON object or to the console. A return of 1 becomes CLI_FAILED; every other code is passed
// through unchanged.
int expanderResetDevice(bool watchdog) {
    SasJson json("reset");
    int rc = resetExpander(watchdog ? ResetKind::Watchdog : ResetKind::Hard, ResetVoice::ResetCommand,
                           [&](const char* key, const char* text) {
                               if (json.active())
                                   json.add(key, text);
                               else
                                   cliPrintLine("%s", text);
                           });
    json.finish();
    return rc == 1 ? CLI_FAILED : rc;
}

int expanderResetRegisterCommand(uint32_t argWord, char** words) {
    // Register-based entry point; it differs from the SMP entry point only in the smpVariant flag.
    return resetCommand(argWord, words, false);
}

int expanderResetSmpCommand(uint32_t argWord, char** words) {
    return resetCommand(argWord, words, true);
}

// Prints the usage text and always returns 0.
int expanderResetHelp() {
    cliPrintLine("reset -e | -wd | -pl <phy> | -pla | -ph <phy> | -pha | -perr <phy> | -perrall");
    cliPrintLine("  -e           hard reset of the expander; it is found again afterwards");
    cliPrintLine("  -wd          watchdog (soft) reset of the expander");
    cliPrintLine("  -pl <phy>    link reset of a phy; -pla of every phy");
    cliPrintLine("  -ph <phy>    hard reset of a phy; -pha of every phy");
    cliPrintLine("  -perr <phy>  clear the error counters of a phy; -perrall of every phy");
    cliPrintLine("Virtual phys are not reset.");
    return 0;
}
