// Any bytes from any sender at one lobby's host and member dispatch, then a
// pass of its timers: the readers stay inside the datagram, and whatever
// arrives leaves the state within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "runtime/netplay/netplay_lobby.h"

using namespace NetplayLobby;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const Clock::time_point start = Clock::now() + std::chrono::seconds(30);
  Clock::time_point now = start;
  State s;
  s.runWorker = false;
  s.refreshTargets = false;
  s.clock = [&] { return now; };
  s.sink = [](const Netplay::Address&, const std::vector<uint8_t>& packet) {
    if (packet.size() > kReceiveBuffer) std::abort();
  };
  // The first byte picks the side, its phase and the sender.
  const uint8_t pick = data[0];
  const Netplay::Address host{0x7F000001u, kLobbyPort};
  const Netplay::Address from = (pick & 0x80) ? host : Netplay::Address{0x64400000u | (pick & 0x3F), 4000};
  if (pick & 0x40) {
    s.roomId = 77;
    s.maxPlayers = 4;
    s.phase = (pick & 1) ? Phase::Transfer : Phase::Hosting;
    HostMember m;
    m.slot = 1;
    m.address = from;
    m.lastHeard = now;
    m.acked.assign(3, false);
    s.members.push_back(m);
    s.bundle.assign(2100, 0xAB);
  } else {
    static const Phase phases[] = {Phase::Browsing, Phase::Joining, Phase::InRoom, Phase::Transfer};
    s.phase = phases[pick & 3];
    s.joinedRoom = 77;
    s.hostAddress = host;
    s.slot = 1;
    s.lastHostHeard = now;
    if (s.phase == Phase::Transfer) {
      s.bundle.assign(2100, 0);
      s.received.assign(3, false);
    }
  }
  {
    std::lock_guard lock(s.mutex);
    s.DispatchLocked(from, data + 1, size - 1);
    now += std::chrono::milliseconds(150);
    s.TickLocked();
    if (s.rooms.size() > kMaxFoundRooms || s.targets.size() > kMaxLearnedTargets) std::abort();
    if (s.received.size() != ChunkCount(s.bundle.size()) && !s.received.empty()) std::abort();
  }
  return 0;
}
