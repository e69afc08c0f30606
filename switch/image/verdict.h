// What an image check gives back instead of printing: whether the image
// passed, the reason when it did not, and every line the check has for the
// user (trace lines, warnings, the reason's message), each with the output
// channel it belongs on, in the order the check came upon them.
//
// The image formats (switch firmware, SBR, expander firmware) print nothing
// themselves and link nothing of the console. The command that ran a check
// prints its lines with report() at the point of its own output where the
// check ran, so the same messages come out on the same channels in the same
// order as if the check had printed them.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

namespace imgcheck {

// The output channels a line can belong on (the console's print line,
// warning, error, debug and verbose operations).
enum class Channel : uint8_t { PrintLine, Warning, Error, Debug, Verbose };

struct Line {
    Channel channel;
    std::string text; // without the channel's prefix and line end
};

// Lines in the order they were added. A routine that gives lines back expects
// its caller to print them: discarding them is a compile error.
class [[nodiscard]] Lines {
  public:
    void add(Channel channel, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void addV(Channel channel, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));
    void append(const Lines& more);
    const std::vector<Line>& all() const { return lines_; }
    bool empty() const { return lines_.empty(); }
    // The texts of the lines of one channel, each followed by a line end.
    std::string text(Channel channel) const;

  private:
    std::vector<Line> lines_;
};

// Why a check refused its data.
enum class Reason : uint8_t {
    None,            // the check passed
    TooShort,        // no data, or less than the format's minimum length
    Signature,       // signature words other than the expected ones
    SizeField,       // a size field below the format's minimum
    BeyondData,      // a size field or index table describing more than the data holds
    AboveMaximum,    // a described size above the format's maximum
    NotDwordAligned, // a size that is not a multiple of 4
    Checksum,        // the checksum does not come out
};

// "None", "TooShort", ... (for test and debug output).
const char* reasonName(Reason reason);

struct [[nodiscard]] Verdict {
    Reason reason = Reason::None;
    Lines lines;

    bool ok() const { return reason == Reason::None; }
    // The result of the formats' operations: 0 passed, 1 refused.
    int result() const { return ok() ? 0 : 1; }
    // Refuses for reason, with the reason's message on the error channel.
    Verdict& refuse(Reason why, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
};

// Prints lines through a table of output channels shaped like the console's
// (printf-style printLine, warning, error, debug and verbose members; callers
// pass g_out). The table is read line by line as it stands then, so a
// caller's rerouting of a channel (errors shown as warnings, or kept quiet)
// applies to the lines as it would have to the check's own printing.
template <class Channels> void report(const Lines& lines, const Channels& out) {
    for (const Line& line : lines.all()) {
        const char* text = line.text.c_str();
        switch (line.channel) {
        case Channel::PrintLine:
            out.printLine("%s", text);
            break;
        case Channel::Warning:
            out.warning("%s", text);
            break;
        case Channel::Error:
            out.error("%s", text);
            break;
        case Channel::Debug:
            out.debug("%s", text);
            break;
        case Channel::Verbose:
            out.verbose("%s", text);
            break;
        }
    }
}

// Prints a verdict's lines; returns its result (0 passed, 1 refused).
template <class Channels> int report(const Verdict& verdict, const Channels& out) {
    report(verdict.lines, out);
    return verdict.result();
}

} // namespace imgcheck
