// Small helpers shared by the expander flash, configuration, show and SAS
// address commands: the syntax-error pair, a scope that moves messages of the
// error channel to the debug channel, hexadecimal option values and the JSON
// result object of a command.
#pragma once

#include <cstdint>
#include <string>

#include "cli/json.h"
#include "cli/output.h"

namespace excmd {

// The error, then "Use 'help <command>' to display the detailed help menu.".
void syntaxError(const char* command, const char* message);
// "Invalid command syntax or unknown argument(s) specified." and the pointer to help.
void genericSyntaxError(const char* command);

// While it lives, errors go to the debug channel (an expected failure, such as
// a page a device may not have, or a validator run only to show a verdict).
class QuietErrors {
  public:
    QuietErrors() : saved_(g_out) { g_out.error = g_out.debug; }
    ~QuietErrors() { g_out = saved_; }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

  private:
    OutputChannels saved_;
};

// One or two hexadecimal digits, with an optional "0x" prefix.
bool parseBufferId(const char* text, uint8_t* id);
// One or two decimal digits.
bool parseSmallDecimal(const char* text, uint32_t* value);

// A command's result object for the JSON document: filled while the command
// runs and appended to "collections" when it goes out of scope (only while
// JSON output is active).
class JsonResult {
  public:
    explicit JsonResult(const char* key);
    ~JsonResult();
    JsonResult(const JsonResult&) = delete;
    JsonResult& operator=(const JsonResult&) = delete;
    void add(const char* key, const std::string& text);
    void add(const char* key, int32_t value);
    void addHex(const char* key, uint32_t value);
    JsonNode* node() { return &node_; }
    bool active() const { return active_; }

  private:
    JsonNode node_;
    bool active_;
};

} // namespace excmd
