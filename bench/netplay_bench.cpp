// The lockstep session's per-frame costs: one datagram built and parsed, one
// memory slice hashed, and a frame of two free-running sessions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "bench/guest_memory_fixture.h"
#include "runtime/netplay/netplay_lobby.h"
#include "runtime/netplay/netplay_session.h"
#include "tests/netplay/fault_transport.h"

namespace {

void BM_SessionDatagramRoundTrip(benchmark::State& state) {
  // A typical datagram: one block of three Wii Remote frames with pads, the last a repeat.
  std::vector<uint8_t> out;
  NetplayWire::Record a, b;
  a.valid = b.valid = 1;
  a.sample.buttons = 0x0800;
  a.sample.accelY = b.sample.accelY = -1.0f;
  a.pad.valid = b.pad.valid = 1;
  b.sample.buttons = 0x0402;
  size_t blocks = 0;
  for (auto _ : state) {
    out.clear();
    NetplayWire::AppendHeader(out, NetplayWire::kTypeInputs, 1, 77);
    for (int i = 0; i < 4; ++i) NetplayWire::PutU32(out, 100);
    out.push_back(1);
    out.push_back(1);
    NetplayWire::PutU32(out, 98);
    out.push_back(3);
    NetplayWire::AppendRecord(out, a);
    NetplayWire::AppendRecord(out, b);
    out.push_back(NetplayWire::SameRecord(b, b) ? NetplayWire::kRepeat : 0);
    for (int i = 0; i < 7; ++i) NetplayWire::PutU32(out, uint32_t(i));
    const NetplayWire::Inputs in = NetplayWire::ParseInputs(out.data(), out.size());
    blocks += in.blocks.size();
    benchmark::DoNotOptimize(in);
  }
  if (blocks != size_t(state.iterations())) state.SkipWithError("parse lost the block");
}
BENCHMARK(BM_SessionDatagramRoundTrip);

void BM_SessionFrameSliceHash(benchmark::State& state) {
  EnsureGuestMemory();
  uint32_t slice = 0;
  for (auto _ : state) benchmark::DoNotOptimize(NetplaySession::SliceHash(slice++ % NetplaySession::kSlices));
  state.SetBytesProcessed(int64_t(state.iterations()) * 0x160000);
}
BENCHMARK(BM_SessionFrameSliceHash)->Unit(benchmark::kMicrosecond);

void BM_LockstepLoopbackFrame(benchmark::State& state) {
  // The host runs on its own thread as fast as the guest lets it; the timed
  // loop is the guest's frames.
  static netplay_test::Hub* hub = new netplay_test::Hub(1);  // outlives the network threads
  static uint16_t nextPort = 6000;
  auto& hostEnd = hub->Add(nextPort++);
  auto& guestEnd = hub->Add(nextPort++);
  NetplaySession::Environment env;
  env.now = [] { return NetplaySession::Clock::now(); };
  env.wait = [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d) {
    cv.wait_for(lock, d);
  };
  env.sampleLocal = [] { return FrameInput::Remotes{}; };
  env.sampleLocalPad = [] { return FrameInput::Pad{}; };
  env.sliceHash = [](uint32_t s) { return uint64_t(s); };
  NetplaySession::Config hc;
  hc.id = 5;
  NetplaySession::Config gc = hc;
  gc.slot = 1;
  auto host = std::make_unique<NetplaySession::Session>(hc, hostEnd, env);
  auto guest = std::make_unique<NetplaySession::Session>(gc, guestEnd, env, hostEnd.address());
  std::atomic<bool> stop{false}, stopGame{false};
  std::atomic<uint32_t> guestFrame{0};
  std::thread hn([&] { while (!stop) host->NetworkPass(); });
  std::thread gn([&] { while (!stop) guest->NetworkPass(); });
  // The host stays at most two frames ahead, so its input for every frame the
  // guest asks for is always on its way.
  std::thread hostGame([&] {
    FrameInput::Remotes r;
    FrameInput::Pads p;
    for (uint32_t f = 0;; ++f) {
      while (!stopGame && f > guestFrame + 2) std::this_thread::yield();
      if (stopGame) break;
      host->Frame(f, r, p);
    }
  });
  FrameInput::Remotes r;
  FrameInput::Pads p;
  uint32_t f = 0;
  for (auto _ : state) {
    guest->Frame(f, r, p);
    guestFrame = ++f;
  }
  stopGame = true;
  hostGame.join();
  stop = true;
  hn.join();
  gn.join();
}
BENCHMARK(BM_LockstepLoopbackFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

namespace {

// Opens the socket on the first free port from 41000 up; 0 when none is.
uint16_t OpenFreePort(Netplay::UdpSocket& socket) {
  for (uint16_t port = 41000; port < 42000; ++port)
    if (socket.Open(port)) return port;
  return 0;
}

// One chunk round of a 131072-byte bundle: 128 SaveChunks sent over 127.0.0.1
// and taken by a member lobby's dispatch, with no worker and no broadcast.
void BM_LobbyChunkRound(benchmark::State& state) {
  Netplay::UdpSocket host;
  NetplayLobby::State member;
  member.runWorker = false;
  member.refreshTargets = false;
  const uint16_t hostPort = OpenFreePort(host);
  const uint16_t memberPort = OpenFreePort(member.socket);
  if (!hostPort || !memberPort) {
    state.SkipWithError("no loopback ports");
    return;
  }
  member.phase = NetplayLobby::Phase::Transfer;
  member.joinedRoom = 77;
  member.hostAddress = {0x7F000001u, hostPort};
  member.bundle.assign(131072, 0);
  std::vector<std::vector<uint8_t>> chunks;
  for (uint32_t i = 0; i < 128; ++i) {
    NetplayLobby::Writer w;
    w.U32(i * 1024);
    w.U16(1024);
    w.bytes.resize(w.bytes.size() + 1024, uint8_t(i));
    chunks.push_back(NetplayLobby::Packet(NetplayLobby::Type::SaveChunk, 77, w.bytes));
  }
  const Netplay::Address to{0x7F000001u, memberPort};
  std::vector<uint8_t> buffer(NetplayLobby::kReceiveBuffer);
  for (auto _ : state) {
    member.received.assign(128, false);
    // In groups of 32: a socket's default receive buffer holds fewer than 128 at once.
    size_t got = 0;
    for (size_t group = 0; group < chunks.size(); group += 32) {
      for (size_t i = group; i < group + 32; ++i) host.SendTo(to, chunks[i].data(), chunks[i].size());
      for (size_t i = group; i < group + 32; ++i) {
        Netplay::Address from;
        const int n = member.socket.ReceiveFrom(from, buffer.data(), buffer.size(), 200);
        if (n <= 0) break;
        std::lock_guard lock(member.mutex);
        member.DispatchLocked(from, buffer.data(), size_t(n));
        ++got;
      }
    }
    if (got != chunks.size() || !std::all_of(member.received.begin(), member.received.end(), [](bool b) { return b; })) {
      state.SkipWithError("chunks were lost on loopback");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 131072);
}
BENCHMARK(BM_LobbyChunkRound)->Unit(benchmark::kMicrosecond);

}  // namespace
