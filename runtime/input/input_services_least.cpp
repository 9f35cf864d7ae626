// Least forms until the input layer exists: no devices, nothing to latch.
#include "runtime/input/input_services.h"

namespace FrameInput {
void Latch(uint32_t) {}
}

namespace WiiRemoteInput {
void ConfigureSdlHints(bool) {}
}
