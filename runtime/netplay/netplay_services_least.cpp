// Least forms until netplay exists: no session is ever handed over or
// described, so none starts.
#include "runtime/netplay/netplay_services.h"

namespace NetplaySession {
bool LoadConfigFromEnvironment(Config&) { return false; }
void Start(const Config&) {}
void SetStallHandler(void (*)()) {}
bool Active() { return false; }
}  // namespace NetplaySession

namespace NetplayStart {
bool TakePendingSession(NetplaySession::Config&, int&) { return false; }
}

namespace NetplayUi {
void OnSessionStall() {}
void FilterGameInput(uint32_t, WiiRemoteInput::KpadSample&) {}
}
