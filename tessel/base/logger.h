// The library's five loggers (one per module), the shared indent depth and
// the sink. Each logger has six operations, each switched on by the level
// bits of tessel.ini; disabled operations do nothing.
#pragma once

#include "tessel/tessel.h"

#include <cstdint>

#define TESSEL_PRINTF(fmtIdx, argIdx) __attribute__((format(printf, fmtIdx, argIdx)))

namespace tessel {

enum class Module : unsigned { Expander, Scsi, Controller, Switch, Others };
constexpr unsigned kModuleCount = 5;

enum class LogOp : unsigned { Debug = 0, Info = 1, Verbose = 2, Enter = 3, Exit = 4, Dump = 5 };
constexpr unsigned kLogOpCount = 6;

// Level bits of tessel.ini.
constexpr uint32_t kLevelDebug = 1;   // debug and informational
constexpr uint32_t kLevelVerbose = 2; // verbose and dump
constexpr uint32_t kLevelTrace = 4;   // informational, function entry and exit

class Logger {
  public:
    bool enabled(LogOp op) const { return enabled_[unsigned(op)]; }
    void enable(LogOp op) { enabled_[unsigned(op)] = true; }

    void debug(const char* fmt, ...) TESSEL_PRINTF(2, 3);
    void info(const char* fmt, ...) TESSEL_PRINTF(2, 3);
    void verbose(const char* fmt, ...) TESSEL_PRINTF(2, 3);
    void enter(const char* fmt, ...) TESSEL_PRINTF(2, 3);
    void exit(const char* fmt, ...) TESSEL_PRINTF(2, 3);
    void dump(const void* buffer, uint32_t size);

  private:
    bool enabled_[kLogOpCount] = {};
};

// The logger of a module. Before the loggers exist (or after TesselExit) a
// logger with every operation disabled.
Logger& logger(Module m);

// Creates five fresh loggers (all disabled), keeps the sink (installing the
// do-nothing sink if there is none) and applies the configuration read by
// the last initialisation, if any.
void createLoggers();
// Releases the loggers and the sink.
void destroyLoggers();
bool loggersExist();

// The sink; nullptr until the loggers are first created.
TesselLogSink currentSink();
void setSink(TesselLogSink sink);
// The built-in sinks.
void nullSink(const char* line);
void consoleSink(const char* line);
void fileSink(const char* line);
// File name used by the file sink (nullptr: "tessel.log").
void setLogFileName(const char* name);

// The indent depth shared by all loggers (never reset).
int indentDepth();
void setIndentDepth(int depth); // tests only

} // namespace tessel

// Shorthands: TLOG_DEBUG(Others, "fmt", ...).
#define TLOG_DEBUG(mod, ...) ::tessel::logger(::tessel::Module::mod).debug(__VA_ARGS__)
#define TLOG_INFO(mod, ...) ::tessel::logger(::tessel::Module::mod).info(__VA_ARGS__)
#define TLOG_VERBOSE(mod, ...) ::tessel::logger(::tessel::Module::mod).verbose(__VA_ARGS__)
#define TLOG_DUMP(mod, buf, size) ::tessel::logger(::tessel::Module::mod).dump(buf, size)
