// Least forms until the input layer's remote, binding and latch parts exist:
// no devices, no bindings, no script.
#include "runtime/input/input_services.h"

namespace WiiRemoteInput {
void ConfigureSdlHints(bool) {}
void Poll() {}
void HideRemotesFromPad(PADStatus*, uint32_t) {}
bool ScriptedPadButtons(uint16_t&) { return false; }
uint32_t EffectiveKind(uint32_t) { return 0; }
bool ReadKpadSample(uint32_t, KpadSample&) { return false; }
}  // namespace WiiRemoteInput

namespace InputBindings {
void Apply(PADStatus*) {}
bool InputBlocked() { return false; }
}  // namespace InputBindings
