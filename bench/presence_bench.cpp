// Cost of one presence change on the main thread, which holds the client's
// mutex meanwhile: the JSON build and one send to a live link whose far end
// (a thread here, the Discord client in play) keeps reading.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "runtime/overlay/overlay_services.h"

namespace {

// The Discord client's side: answers the handshake with READY, then reads
// everything until the link closes.
void Peer(int fd) {
  char buffer[65536];
  uint8_t header[8];
  if (recv(fd, header, 8, MSG_WAITALL) != 8) return;
  const uint32_t length = uint32_t(header[4]) | uint32_t(header[5]) << 8 | uint32_t(header[6]) << 16 |
                          uint32_t(header[7]) << 24;
  if (length > sizeof buffer || recv(fd, buffer, length, MSG_WAITALL) != ssize_t(length)) return;
  const std::string ready = R"({"cmd":"DISPATCH","data":{"v":1},"evt":"READY","nonce":null})";
  const uint8_t reply[8] = {1, 0, 0, 0, uint8_t(ready.size()), 0, 0, 0};
  if (send(fd, reply, 8, MSG_NOSIGNAL) != 8 || send(fd, ready.data(), ready.size(), MSG_NOSIGNAL) < 0) return;
  while (recv(fd, buffer, sizeof buffer, 0) > 0) {}
}

void BM_PresenceSetActivity(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  std::thread peer(Peer, fds[1]);
  if (!DiscordPresence::detail::AdoptConnection(fds[0], "112233445566778899")) {
    state.SkipWithError("handshake failed");
  } else {
    DiscordPresence::Activity full;
    full.details = "Tarvik: Ostrevan";
    full.state = "World 3 - Velquor Marshes";
    full.large_image = "world_map";
    full.large_text = "Velquor Marshes";
    full.small_image = "tarvik";
    full.small_text = "Tarvik, level 12";
    full.start = 1766131200;
    full.end = 1766134800;
    full.party_size = 2;
    full.party_max = 4;
    for (auto _ : state) DiscordPresence::SetActivity(full);
  }
  DiscordPresence::Shutdown();
  peer.join();
  close(fds[1]);
}
BENCHMARK(BM_PresenceSetActivity);

}  // namespace
