// Least forms until the input layer's remote and latch parts exist: no
// devices, nothing to latch, no script.
#include "runtime/input/input_services.h"

namespace FrameInput {
void Latch(uint32_t) {}
bool LatchedPads(PADStatus*) { return false; }
}  // namespace FrameInput

namespace WiiRemoteInput {
void ConfigureSdlHints(bool) {}
void Poll() {}
void HideRemotesFromPad(PADStatus*, uint32_t) {}
bool ScriptedPadButtons(uint16_t&) { return false; }
}  // namespace WiiRemoteInput
