// The example guest's netplay demo, run alone while a session is active: for
// 300 retraces it reads the pads through PADRead and folds ports 0 and 1 into
// guest memory, and its rig folds the latched Wii Remote records of players 1
// and 2, then both are printed. With EXAMPLE_NETPLAY_PICTURE set every frame
// also shows a clearing display copy, so the settings overlay (and with it the
// session's strip) is drawn over a picture as in a game. With
// EXAMPLE_NETPLAY_POKE set the rig changes a byte only this demo knows at
// session frame 100, so the memory hashes of the devices part. Under PIRROW_LOBBY_TEST (no session yet) it waits for
// retraces while its rig drives the lobby test, until the lobby restarts the
// program into the session or gives up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "halden/halden.h"
#include "runtime/app/window_events.h"
#include "runtime/input/frame_input.h"
#include "runtime/netplay/netplay_session.h"
#include "runtime/netplay/netplay_ui.h"
#include "tests/guest/guest_support.h"

using namespace ExampleGuest;

namespace {

constexpr uint32_t kViInit = 0x80155E08;
constexpr uint32_t kPadInit = 0x80158698;
constexpr uint32_t kPadRead = 0x801587E8;
constexpr uint32_t kOsSleepThread = 0x801509A8;
constexpr uint32_t kGxCopyDisp = 0x8016C7B0;
constexpr uint32_t kViSetNextFrameBuffer = 0x8015746C;
constexpr uint32_t kViFlush = 0x8015733C;
constexpr uint32_t kRetraceQueue = 0x80279D5C;
constexpr uint32_t kRigActive = 0x8001DF00;  // native: r3 = 1 while a session is active
constexpr uint32_t kRigFrame = 0x8001DF10;   // native: pumps events, folds the latched remotes, pokes
constexpr uint32_t kRigReport = 0x8001DF20;  // native: prints the folds
constexpr uint32_t kRigLobby = 0x8001DF30;   // native: pumps events, one lobby test frame; r3 = 0 when done

constexpr uint32_t kRecords = 0x8026B000;     // PADStatus[4], 48 bytes
constexpr uint32_t kPadFold = 0x8026B040;     // two words: ports 0 and 1 pad buttons, OR-ed
constexpr uint32_t kRemoteFold = 0x8026B048;  // two words: players 1 and 2 remote buttons, OR-ed
constexpr uint32_t kPoked = 0x8026B080;       // the byte the poke changes
constexpr uint32_t kFrameBuffer = 0x80400000;  // the XFB the video and overlay demos use too

}  // namespace

// NetplayDemo: r3 = 1 when it ran.
void func_8001D000(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;
  InvokeDirectCpu<kRigActive>(ctx);
  if (ctx->r[3] == 0) {
    ctx->lr = savedLr;
    return;
  }
  if (ctx->r[3] == 2) {  // the lobby test: retraces until the restart
    ctx->lr = 0x8001D008;
    InvokeIndirectCpu(kViInit, ctx);  // bl VIInit
    do {
      ctx->r[3] = kRetraceQueue;
      ctx->lr = 0x8001D040;
      InvokeIndirectCpu(kOsSleepThread, ctx);  // bl OSSleepThread: VIWaitForRetrace
      InvokeDirectCpu<kRigLobby>(ctx);
    } while (ctx->r[3] != 0);
    ctx->r[3] = 1;
    ctx->lr = savedLr;
    return;
  }
  for (uint32_t a = kPadFold; a < kPadFold + 16; a += 4) StoreWord(a, 0);
  ctx->lr = 0x8001D010;
  InvokeIndirectCpu(kViInit, ctx);  // bl VIInit
  ctx->lr = 0x8001D014;
  InvokeIndirectCpu(kPadInit, ctx);  // bl PADInit
  static const bool picture = std::getenv("EXAMPLE_NETPLAY_PICTURE") != nullptr;
  for (uint32_t n = 0; n < 300; ++n) {
    if (picture) {
      CallGuest(ctx, kGxCopyDisp, {kFrameBuffer, 1});
      CallGuest(ctx, kViSetNextFrameBuffer, {kFrameBuffer});
      CallGuest(ctx, kViFlush, {});
    }
    ctx->r[3] = kRetraceQueue;
    ctx->lr = 0x8001D020;
    InvokeIndirectCpu(kOsSleepThread, ctx);  // bl OSSleepThread: VIWaitForRetrace
    InvokeDirectCpu<kRigFrame>(ctx);
    ctx->r[3] = kRecords;
    ctx->lr = 0x8001D030;
    InvokeIndirectCpu(kPadRead, ctx);  // bl PADRead
    for (uint32_t port = 0; port < 2; ++port) {
      const uint32_t buttons = LoadWord(kRecords + 12 * port) >> 16;  // lhz r0, 0(rN)
      StoreWord(kPadFold + 4 * port, LoadWord(kPadFold + 4 * port) | buttons);
    }
  }
  InvokeDirectCpu<kRigReport>(ctx);
  ctx->r[3] = 1;
  ctx->lr = savedLr;
}

namespace {

bool LobbyTestMode() {
  const char* mode = std::getenv("PIRROW_LOBBY_TEST");
  return mode && (std::string_view(mode) == "host" || std::string_view(mode) == "join");
}

void RigActive(CpuContext* ctx) { ctx->r[3] = NetplaySession::Active() ? 1 : LobbyTestMode() ? 2 : 0; }

// Stands in for the netplay screens' frame until they exist; gives up after 60 s.
void RigLobby(CpuContext* ctx) {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
  ProcessHaldenEvents(halden_update());
  const bool running = NetplayUi::LobbyTest();
  if (running && Clock::now() > end) std::fprintf(stderr, "[guest] netplay: the lobby did not finish in time\n");
  ctx->r[3] = running && Clock::now() <= end ? 1 : 0;
}

void RigFrame(CpuContext*) {
  ProcessHaldenEvents(halden_update());
  for (uint32_t p = 0; p < 2; ++p)
    StoreWord(kRemoteFold + 4 * p, LoadWord(kRemoteFold + 4 * p) | FrameInput::Get(p).sample.buttons);
  static const bool poke = std::getenv("EXAMPLE_NETPLAY_POKE") != nullptr;
  if (poke && NetplaySession::GetStatus().frame == 100) StoreByte(kPoked, uint8_t(LoadByte(kPoked) + 1));
}

void RigReport(CpuContext*) {
  std::printf("[guest] netplay: 300 frames, player 1 pad buttons 0x%04x, player 2 pad buttons 0x%04x\n",
              LoadWord(kPadFold), LoadWord(kPadFold + 4));
  std::printf("[guest] netplay: 300 frames, player 1 buttons 0x%04x, player 2 buttons 0x%04x\n", LoadWord(kRemoteFold),
              LoadWord(kRemoteFold + 4));
  std::fflush(stdout);
  // The network thread goes on resending meanwhile, so the other device gets
  // the input of its last frames before this one ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

const bool kRegistered = RegisterNative(kRigActive, "ExampleNetplayRigActive", RigActive) &&
                         RegisterNative(kRigFrame, "ExampleNetplayRigFrame", RigFrame) &&
                         RegisterNative(kRigReport, "ExampleNetplayRigReport", RigReport) &&
                         RegisterNative(kRigLobby, "ExampleNetplayRigLobby", RigLobby);

}  // namespace
