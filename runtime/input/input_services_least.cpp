// Least forms until the input layer's remote part exists: no devices.
#include "runtime/input/input_services.h"

namespace WiiRemoteInput {
void ConfigureSdlHints(bool) {}
void Poll() {}
void HideRemotesFromPad(PADStatus*, uint32_t) {}
}  // namespace WiiRemoteInput
