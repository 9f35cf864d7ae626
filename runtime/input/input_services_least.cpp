// Least forms until the input layer's remote, binding and latch parts exist:
// no devices and no bindings.
#include "runtime/input/input_services.h"

namespace WiiRemoteInput {
void ConfigureSdlHints(bool) {}
void Poll() {}
void HideRemotesFromPad(PADStatus*, uint32_t) {}
}  // namespace WiiRemoteInput

namespace InputBindings {
void Apply(PADStatus*) {}
bool InputBlocked() { return false; }
}  // namespace InputBindings
