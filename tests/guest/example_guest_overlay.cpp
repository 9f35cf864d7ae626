// The example guest's overlay demo (guest 0x8001C000-0x8001CFFF, data
// 0x80271000), active only with EXAMPLE_OVERLAY_FRAMES: per frame the copy
// clear colour (200, 40, 90) set as the game's GXSetCopyClear sets it, one
// display copy with clear, VISetNextFrameBuffer, VIFlush, VIWaitForRetrace and
// PADRead, so the settings overlay is drawn and its shortcuts handled over a
// running game of a known colour. It reports when ten frames have run and
// whenever port 0's main-stick x changes.
#include <cstdio>
#include <cstdlib>

#include "tests/guest/guest_support.h"

using namespace ExampleGuest;

namespace {

constexpr uint32_t kPadInit = 0x80158698;
constexpr uint32_t kPadRead = 0x801587E8;
constexpr uint32_t kGxCopyDisp = 0x8016C7B0;
constexpr uint32_t kViSetNextFrameBuffer = 0x8015746C;
constexpr uint32_t kViFlush = 0x8015733C;
constexpr uint32_t kViWaitForRetrace = 0x801562B8;
constexpr uint32_t kReport = 0x8001CF00;  // native: r3 = 0 frames running, 1 stick x in r4

constexpr uint8_t kClear[4] = {200, 40, 90, 255};  // r, g, b, a

constexpr uint32_t kRecords = 0x80271000;  // PADStatus[4], 48 bytes
constexpr uint32_t kFrameBuffer = 0x80400000;

}  // namespace

// OverlayDemo.
void func_8001C000(CpuContext* ctx) {
  const char* frames = std::getenv("EXAMPLE_OVERLAY_FRAMES");
  if (!frames) return;
  const uint32_t savedLr = ctx->lr;
  const uint32_t n = uint32_t(std::strtoul(frames, nullptr, 10));
  CallGuest(ctx, kPadInit, {});
  int32_t lastX = 1000;
  for (uint32_t i = 0; i < n; ++i) {
    SetCopyClear(kClear, 0xFFFFFF);
    CallGuest(ctx, kGxCopyDisp, {kFrameBuffer, 1});
    CallGuest(ctx, kViSetNextFrameBuffer, {kFrameBuffer});
    CallGuest(ctx, kViFlush, {});
    CallGuest(ctx, kViWaitForRetrace, {});
    CallGuest(ctx, kPadRead, {kRecords});
    if (i == 10) CallGuest(ctx, kReport, {0});
    const int32_t x = int8_t(LoadByte(kRecords + 2));
    if (x != lastX) {
      lastX = x;
      CallGuest(ctx, kReport, {1, uint32_t(x)});
    }
  }
  ctx->lr = savedLr;
}

namespace {

void Report(CpuContext* ctx) {
  if (ctx->r[3] == 0)
    std::printf("[guest] overlay: frames running\n");
  else
    std::printf("[guest] overlay: stick x %d\n", int32_t(ctx->r[4]));
  std::fflush(stdout);
}

const bool kRegistered = RegisterNative(kReport, "ExampleOverlayReport", Report);

}  // namespace
