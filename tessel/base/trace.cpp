/*
 * FunctionTrace writes a function-entry line through the module's logger, listing each argument as
 * name=hex value, and later one exit line with the status. exit() writes only once, and the
 * destructor reports TESSEL_STATUS_FAILED when exit() was never called.
 */
#include "tessel/base/trace.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace tessel {

FunctionTrace::FunctionTrace(Module module, const char* name, std::initializer_list<TraceArg> args)
    : module_(module), name_(name) {
    Logger& l = logger(module_);
    if (!l.enabled(LogOp::Enter))
        return;
    std::string text;
    for (const TraceArg& a : args) {
        char item[96];
        snprintf(item, sizeof item, "%s%s=%" PRIx64, text.empty() ? "" : ", ", a.name, a.value);
        text += item;
    }
    l.enter("%s (%s)", name_, text.c_str());
}

uint32_t FunctionTrace::exit(uint32_t status) {
    if (!exited_) {
        exited_ = true;
        logger(module_).exit("%s (Status=%x)", name_, status);
    }
    return status;
}

FunctionTrace::~FunctionTrace() {
    if (!exited_)
        exit(TESSEL_STATUS_FAILED);
}

} // namespace tessel
