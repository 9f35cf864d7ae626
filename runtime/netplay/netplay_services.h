// What start-up uses of netplay: a session handed over by a restart or
// described in the environment, started before the guest.
#pragma once

#include "runtime/netplay/netplay_session.h"
#include "runtime/netplay/netplay_start.h"

namespace NetplayUi {
void OnSessionStall();
// The netplay screens' say over a local Wii Remote sample before the game sees it.
void FilterGameInput(uint32_t port, WiiRemoteInput::KpadSample& sample);
}
