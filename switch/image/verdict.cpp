/*
 * Formats and gathers check output as ordered lines tagged with a channel, and records why a check
 * refused. refuse sets the reason and adds the message on the error channel, and text joins the
 * lines of one channel.
 */
#include "switch/image/verdict.h"

#include <cstdarg>
#include <cstdio>

namespace imgcheck {

// The first vsnprintf only measures and uses up args, so the copy is needed for the second pass. A
// length of 0 or a format error leaves the text empty, yet the line is still added. The buffer
// gets one extra byte for the terminator, which is trimmed off afterwards.
void Lines::addV(Channel channel, const char* fmt, va_list args) {
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    std::string text;
    if (n > 0) {
        text.resize(size_t(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, again);
        text.resize(size_t(n));
    }
    va_end(again);
    lines_.push_back({channel, std::move(text)});
}

void Lines::add(Channel channel, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    addV(channel, fmt, args);
    va_end(args);
}

// Returns *this, so a check can refuse and return in one statement.
Verdict& Verdict::refuse(Reason why, const char* fmt, ...) {
    reason = why;
    va_list args;
    va_start(args, fmt);
    lines.addV(Channel::Error, fmt, args);
    va_end(args);
    return *this;
}

void Lines::append(const Lines& more) {
    lines_.insert(lines_.end(), more.lines_.begin(), more.lines_.end());
}

std::string Lines::text(Channel channel) const {
    std::string out;
    for (const Line& line : lines_) {
        if (line.channel == channel) {
            out += line.text;
            out += '\n';
        }
    }
    return out;
}

const char* reasonName(Reason reason) {
    switch (reason) {
    case Reason::None:
        return "None";
    case Reason::TooShort:
        return "TooShort";
    case Reason::Signature:
        return "Signature";
    case Reason::SizeField:
        return "SizeField";
    case Reason::BeyondData:
        return "BeyondData";
    case Reason::AboveMaximum:
        return "AboveMaximum";
    case Reason::NotDwordAligned:
        return "NotDwordAligned";
    case Reason::Checksum:
        return "Checksum";
    }
    return "Unknown";
}

} // namespace imgcheck
