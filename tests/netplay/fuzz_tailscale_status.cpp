// Any text as the Tailscale client's status output: every peer entry found is
// an IPv4 address the lobby can send to, and finding them stays in the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/netplay/known_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto peers = NetplayLobby::TailscalePeers(text);
  for (const auto& p : peers) {
    Netplay::Address a;
    if (!Netplay::ParseAddress(p, NetplayLobby::kLobbyPort, a) || text.find(p) == std::string_view::npos) std::abort();
  }
  if (NetplayLobby::CollectTargets({}, peers).size() > peers.size()) std::abort();
  return 0;
}
