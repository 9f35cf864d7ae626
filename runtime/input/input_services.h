// What start-up and the retrace step use of the input layer.
#pragma once

#include <cstdint>

namespace FrameInput {
// Latches the input snapshot of one frame.
void Latch(uint32_t frame);
}

namespace WiiRemoteInput {
// The input library's hints for Wii Remote support; before the window exists.
void ConfigureSdlHints(bool enabled);
}
