// The netplay interface's entry points that exist without the screens: the
// scripted lobby of PIRROW_LOBBY_TEST, driven once per frame.
#pragma once

namespace NetplayUi {

// PIRROW_LOBBY_TEST=host opens a room for two and starts it once a member is
// in; =join joins the first room found. Both restart into the session. True
// while the switch is on.
bool LobbyTest();

}  // namespace NetplayUi
