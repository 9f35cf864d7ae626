// Least form until the netplay screens exist: a stalled session draws nothing
// and no screen takes the game's input.
#include "runtime/netplay/netplay_services.h"

namespace NetplayUi {
void OnSessionStall() {}
void FilterGameInput(uint32_t, WiiRemoteInput::KpadSample&) {}
}
