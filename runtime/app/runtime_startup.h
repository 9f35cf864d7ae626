// The process's life: start-up in a fixed order, the game's entry point, and
// the shut-down when it returns or a runtime exception reaches here.
#pragma once

#include <cstdint>
#include <string>

#include "halden/log.h"

int RuntimeMain(int argc, char** argv);

// The renderer's log sink: one "[halden] [level] [module] message" line.
void RuntimeHaldenLogCallback(HaldenLogLevel level, const char* module, const char* message, uint32_t length);

// Run on the main thread while it waits for the renderer's frame worker.
void ServiceGuestTimingDuringHaldenFrameWait();

namespace GraphicsInfo {
void Store(const std::string& adapterName, bool compatActive);
std::string AdapterName();
bool CompatActive();
}  // namespace GraphicsInfo
