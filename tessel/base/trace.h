// Function entry and exit lines: every non-trivial library function writes
//   [FENTER ]: Name (Arg=hex, Arg=hex)
// on entry and
//   [FEXIT  ]: Name (Status=hex)
// when it returns, through its module's logger; pointers are logged as 0/1.
//
//   TesselStatus foo(uint32_t index, const void* buffer) {
//       tessel::FunctionTrace trace(tessel::Module::Others, "foo", {{"Index", index}, {"Buffer", buffer}});
//       ...
//       return trace.exit(status);
//   }
#pragma once

#include "tessel/base/logger.h"

#include <cstdint>
#include <initializer_list>

namespace tessel {

struct TraceArg {
    const char* name;
    uint64_t value;
    TraceArg(const char* n, uint64_t v) : name(n), value(v) {}
    TraceArg(const char* n, uint32_t v) : name(n), value(v) {}
    TraceArg(const char* n, int v) : name(n), value(uint32_t(v)) {}
    TraceArg(const char* n, const void* p) : name(n), value(p != nullptr ? 1 : 0) {}
};

class FunctionTrace {
  public:
    FunctionTrace(Module module, const char* name, std::initializer_list<TraceArg> args = {});
    // Writes the exit line (once) and returns status.
    uint32_t exit(uint32_t status);
    // A function left without exit() still writes its exit line (Status=1)
    // so the indent depth stays balanced.
    ~FunctionTrace();
    FunctionTrace(const FunctionTrace&) = delete;
    FunctionTrace& operator=(const FunctionTrace&) = delete;

  private:
    Module module_;
    const char* name_;
    bool exited_ = false;
};

} // namespace tessel
