// Least forms until the input layer's remote, binding and latch parts exist:
// no devices, nothing to latch, no bindings, no script.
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

namespace InputBindings {
void Apply(PADStatus*) {}
bool InputBlocked() { return false; }
}  // namespace InputBindings
