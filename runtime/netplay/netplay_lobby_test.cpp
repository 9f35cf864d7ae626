/*
 * Runs the lobby without its screens, as PIRROW_LOBBY_TEST asks: `host` opens a two-player room
 * and starts once two members are in it, `join` browses and joins the first room found. LobbyTest
 * takes a fresh snapshot and one step per call, so it has to be called repeatedly. Once the phase
 * is Launching, it takes the plan and restarts into the session.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/netplay/netplay_lobby.h"
#include "runtime/netplay/netplay_start.h"
#include "runtime/netplay/netplay_ui.h"

namespace NetplayUi {

namespace {
bool g_restarting = false;
}

bool LobbyTest() {
  static const std::string mode = [] {
    const char* v = std::getenv("PIRROW_LOBBY_TEST");
    return std::string(v ? v : "");
  }();
  static bool begun = false;
  static std::string lastMessage;
  if (mode != "host" && mode != "join") return false;
  if (!begun) {
    begun = true;
    std::fprintf(stderr, "[runtime] netplay test: %s\n", mode.c_str());
    if (mode == "host") NetplayLobby::Host(2, 0);
    else NetplayLobby::Browse();
    return true;
  }
  const NetplayLobby::Snapshot snap = NetplayLobby::Get();
  using NetplayLobby::Phase;
  if (mode == "host" && snap.phase == Phase::Hosting && snap.members.size() >= 2) {
    NetplayLobby::Start();
  } else if (mode == "join" && snap.phase == Phase::Browsing && !snap.rooms.empty()) {
    const NetplayLobby::Room& room = snap.rooms.front();
    std::fprintf(stderr, "[runtime] netplay test: joining '%s' at %s%s\n", NetplayLobby::Printable(room.name).c_str(),
                 room.address.c_str(), room.tailscale ? " (Tailscale)" : "");
    NetplayLobby::Join(room.id);
  }
  if (snap.phase == Phase::Failed) {
    // The phase can stay Failed over many calls, so a message is printed only when it differs from
    // the last one.
    if (snap.message == lastMessage) return true;
    lastMessage = snap.message;
    std::fprintf(stderr, "[runtime] netplay test: failed: %s\n", snap.message.c_str());
  }
  if (snap.phase == Phase::Launching && !g_restarting) {
    NetplayLobby::Plan plan;
    if (NetplayLobby::TakePlan(plan)) {
      g_restarting = true;
      NetplayStart::Restart(plan);
    }
  }
  return true;
}

}  // namespace NetplayUi
