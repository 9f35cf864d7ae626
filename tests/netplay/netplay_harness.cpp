// A runtime without screens or disc for netplay runs: start-up's netplay steps,
// then either the lobby test switch on a 16 ms frame loop (PIRROW_LOBBY_TEST),
// or, after the restart into a session, 300 lockstep frames whose latched input
// of every player is folded into one digest.
//   NETPLAY_HARNESS_WHERE=1  prints the user-data folder and the NAND root.
//   NETPLAY_HARNESS_SECONDS  the lobby's time limit (default 60).
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "runtime/config/runtime_config_file.h"
#include "runtime/input/frame_input.h"
#include "runtime/netplay/netplay_session.h"
#include "runtime/netplay/netplay_start.h"
#include "runtime/netplay/netplay_ui.h"
#include "runtime/system/nand_root.h"

namespace {

int RunSession(NetplaySession::Config config, int file) {
  config.file = file;
  if (!NetplaySession::Start(config)) return 3;
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  constexpr uint32_t kFrames = 300;
  for (uint32_t frame = 0; frame < kFrames; ++frame) {
    FrameInput::Latch(frame);
    for (uint32_t p = 0; p < config.players; ++p) {
      const FrameInput::Remote& r = FrameInput::Get(p);
      const uint32_t fold[3] = {frame, r.present, r.sample.buttons};
      XXH3_64bits_update(state, fold, sizeof fold);
    }
  }
  const uint64_t digest = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  std::printf("[harness] %u frames, digest %016llx\n", kFrames, static_cast<unsigned long long>(digest));
  std::fflush(stdout);
  // The network thread goes on resending, so the other device gets our last frames.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return 0;
}

}  // namespace

int main() {
  if (std::getenv("NETPLAY_HARNESS_WHERE")) {
    std::printf("userdata=%s\nnand=%s\n", RuntimeConfigFile::ApplicationDataDirectory().c_str(),
                RuntimeNandPath::DiscoverNandRootPath().c_str());
    return 0;
  }
  NetplaySession::Config config;
  int file = 0;
  if (NetplayStart::TakePendingSession(config, file)) return RunSession(config, file);
  const char* limit = std::getenv("NETPLAY_HARNESS_SECONDS");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit ? std::atoi(limit) : 60);
  while (NetplayUi::LobbyTest()) {
    if (std::chrono::steady_clock::now() > end) {
      std::fprintf(stderr, "[harness] the lobby did not finish in time\n");
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  std::fprintf(stderr, "[harness] PIRROW_LOBBY_TEST is neither host nor join\n");
  return 1;
}
