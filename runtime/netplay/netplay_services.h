// What start-up uses of netplay: a session handed over by a restart or
// described in the environment, started before the guest.
#pragma once

#include <cstdint>

namespace WiiRemoteInput {
struct KpadSample;
}

namespace NetplaySession {

struct Config {
  bool handedOver = false;
  int32_t handOverValue = 0;
};

bool LoadConfigFromEnvironment(Config& config);
void Start(const Config& config);
void SetStallHandler(void (*handler)());
// Whether a session is running.
bool Active();

}  // namespace NetplaySession

namespace NetplayStart {
bool TakePendingSession(NetplaySession::Config& config, int& value);
}

namespace NetplayUi {
void OnSessionStall();
// The session's say over a local Wii Remote sample before the game sees it.
void FilterGameInput(uint32_t port, WiiRemoteInput::KpadSample& sample);
}
