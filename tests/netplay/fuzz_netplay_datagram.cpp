// Arbitrary datagrams at a host and a guest session, from any sender: the
// parse stays inside the bytes and every ring entry keeps a tag that matches
// the frame it holds.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/netplay/netplay_session.h"

namespace {

struct Null final : NetplaySession::Transport {
  bool SendTo(const Netplay::Address&, const void*, size_t) override { return true; }
  int ReceiveFrom(Netplay::Address&, void*, size_t, int) override { return 0; }
};

NetplaySession::Environment Env() {
  NetplaySession::Environment env;
  env.now = [] { return NetplaySession::Clock::time_point(std::chrono::seconds(5)); };
  env.wait = [](std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::milliseconds) {};
  env.sampleLocal = [] { return FrameInput::Remotes{}; };
  env.sampleLocalPad = [] { return FrameInput::Pad{}; };
  env.sliceHash = [](uint32_t s) { return uint64_t(s); };
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static Null null;
  // The first byte picks the role and the sender's port, the rest is the datagram.
  NetplaySession::Config c;
  c.id = 77;
  c.players = uint8_t(2 + (data[0] & 1) + ((data[0] >> 1) & 1));
  c.slot = (data[0] & 4) ? 1 : 0;
  c.host = "h";
  NetplaySession::Session s(c, null, Env(), Netplay::Address{0x7F000001u, 1});
  FrameInput::Remotes r;
  FrameInput::Pads p;
  for (uint32_t f = 0; f < c.delay; ++f) s.Frame(f, r, p);
  for (int n = 0; n < 2; ++n)
    s.HandleDatagram(Netplay::Address{0x7F000001u, uint16_t(1 + (data[0] >> 4))}, data + 1, size - 1);
  for (uint32_t player = 0; player < 4; ++player) {
    const int32_t held = s.HeldThrough(player);
    NetplayWire::Record rec;
    // Every frame up to the held-through frame is there, under its own tag.
    for (int32_t f = int32_t(c.delay); f <= held && f < int32_t(c.delay) + 600; ++f)
      if (!s.StoredRecord(player, uint32_t(f), rec)) __builtin_trap();
    if (player < c.players && held < int32_t(c.delay) - 1) __builtin_trap();
  }
  s.GetStatus();
  return 0;
}
