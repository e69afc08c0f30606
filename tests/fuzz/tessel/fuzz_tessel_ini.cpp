// tessel.ini: parse any bytes, then create the loggers from the result and
// write through every operation (the lines go to a sink that drops them).
#include "tessel/base/config.h"
#include "tessel/base/logger.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {
void dropSink(const char*) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto config = tessel::parseDebugConfig(text);
    if (config && config->logFile)
        config->logFile = "NULL"; // never create files from fuzz input
    tessel::setActiveDebugConfig(config);
    tessel::destroyLoggers();
    tessel::createLoggers();
    tessel::setSink(dropSink);
    for (unsigned m = 0; m < tessel::kModuleCount; ++m) {
        tessel::Logger& l = tessel::logger(tessel::Module(m));
        l.enter("f (%s)", text.c_str());
        l.debug("%s", text.c_str());
        l.info("%s", text.c_str());
        l.verbose("%zu", text.size());
        l.dump(data, uint32_t(size));
        l.exit("f (Status=%x)", 0u);
    }
    tessel::destroyLoggers();
    tessel::setActiveDebugConfig(std::nullopt);
    return 0;
}
