// The lockstep session's per-frame costs: one datagram built and parsed, one
// memory slice hashed, and a frame of two free-running sessions.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "bench/guest_memory_fixture.h"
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
