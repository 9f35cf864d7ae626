// The example guest's video demo (guest 0x80015000-0x800150FF): the SDK's VI
// start-up with an NTSC 640x480 render mode, a post-retrace callback counting
// in guest memory, timed retrace waits, then display copies that each end a
// frame, all reached through the registered addresses as translated code
// reaches them.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/contract.h"
#include "tests/guest/guest_support.h"

using namespace ExampleGuest;

namespace {

constexpr uint32_t kViInit = 0x80155E08;
constexpr uint32_t kViConfigure = 0x80156780;
constexpr uint32_t kViSetNextFrameBuffer = 0x8015746C;
constexpr uint32_t kViSetBlack = 0x801574E0;
constexpr uint32_t kViFlush = 0x8015733C;
constexpr uint32_t kViSetPostRetraceCallback = 0x80155B24;
constexpr uint32_t kViWaitForRetrace = 0x801562B8;
constexpr uint32_t kViGetRetraceCount = 0x8015755C;
constexpr uint32_t kOsGetTime = 0x80150C44;
constexpr uint32_t kGxSetDispCopySrc = 0x8016BF40;
constexpr uint32_t kGxSetDispCopyDst = 0x8016C038;
constexpr uint32_t kGxCopyDisp = 0x8016C7B0;
constexpr uint32_t kRetraceCounter = 0x80015100;  // the post-retrace callback
constexpr uint32_t kTimingReport = 0x80011D40;    // native reports
constexpr uint32_t kFramesReport = 0x80011D50;

constexpr uint32_t kRenderMode = 0x80267000;  // GXRenderModeObj
constexpr uint32_t kCallbackCount = 0x80267100;
constexpr uint32_t kFrameBuffer = 0x80400000;
constexpr uint32_t kViRetraceCountWord = 0x80279D54;
constexpr uint32_t kViDisplayWidth = 0x8025BD5C;

inline void StoreHalf(uint32_t a, uint16_t v) {
  StoreByte(a, uint8_t(v >> 8));
  StoreByte(a + 1, uint8_t(v));
}
inline uint16_t LoadHalf(uint32_t a) { return uint16_t(LoadByte(a) << 8 | LoadByte(a + 1)); }

void Call(uint32_t target, CpuContext* ctx, uint32_t r3 = 0, uint32_t r4 = 0, uint32_t r5 = 0, uint32_t r6 = 0) {
  ctx->r[3] = r3;
  ctx->r[4] = r4;
  ctx->r[5] = r5;
  ctx->r[6] = r6;
  InvokeIndirectCpu(target, ctx);
}

uint64_t TimeBase(CpuContext* ctx) {
  Call(kOsGetTime, ctx);
  return uint64_t(ctx->r[3]) << 32 | ctx->r[4];
}

// VIGetRetraceCount; clears *ok when the guest's own count word disagreed with it.
uint32_t RetraceCount(CpuContext* ctx, uint32_t& ok) {
  const uint32_t word = LoadWord(kViRetraceCountWord);
  Call(kViGetRetraceCount, ctx);
  if (ctx->r[3] != word) ok = 0;
  return ctx->r[3];
}

void PutRenderMode() {
  StoreWord(kRenderMode + 0, 0);  // NTSC interlaced
  StoreHalf(kRenderMode + 4, 640);
  StoreHalf(kRenderMode + 6, 480);
  StoreHalf(kRenderMode + 8, 480);
  StoreHalf(kRenderMode + 10, 40);
  StoreHalf(kRenderMode + 12, 0);
  StoreHalf(kRenderMode + 14, 640);
  StoreHalf(kRenderMode + 16, 480);
  StoreWord(kRenderMode + 20, 1);  // double-strike off: interlaced frame buffer
  StoreByte(kRenderMode + 24, 0);
  StoreByte(kRenderMode + 25, 0);
  for (uint32_t i = 0; i < 24; ++i) StoreByte(kRenderMode + 26 + i, 6);
  const uint8_t vfilter[7] = {0, 0, 21, 22, 21, 0, 0};
  for (uint32_t i = 0; i < 7; ++i) StoreByte(kRenderMode + 50 + i, vfilter[i]);
}

}  // namespace

// RetraceCounter(r3 = retrace count): one more in the guest's counter.
void func_80015100(CpuContext* ctx) { StoreWord(kCallbackCount, LoadWord(kCallbackCount) + 1); }

// VideoDemo: VI set-up, 61 timed retrace waits, then display-copied frames.
void func_80015000(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;
  PutRenderMode();
  StoreWord(kCallbackCount, 0);
  Call(kViInit, ctx);
  Call(kViConfigure, ctx, kRenderMode);
  Call(kViSetNextFrameBuffer, ctx, kFrameBuffer);
  Call(kViSetBlack, ctx, 0);
  Call(kViFlush, ctx);
  Call(kViSetPostRetraceCallback, ctx, kRetraceCounter);

  Call(kViWaitForRetrace, ctx);
  const uint64_t before = TimeBase(ctx);
  const uint32_t callbacksBefore = LoadWord(kCallbackCount);
  for (int i = 0; i < 60; ++i) Call(kViWaitForRetrace, ctx);
  const uint64_t after = TimeBase(ctx);
  ctx->r[3] = uint32_t(after - before);
  ctx->r[4] = LoadWord(kCallbackCount) - callbacksBefore;
  InvokeDirectCpu<kTimingReport>(ctx);

  const char* frames = std::getenv("EXAMPLE_VIDEO_FRAMES");
  const uint32_t n = frames ? uint32_t(std::strtoul(frames, nullptr, 10)) : 8;
  // A slower game: this many milliseconds of host work before each frame's copy.
  const char* slow = std::getenv("EXAMPLE_VIDEO_SLOW_MS");
  const auto work = std::chrono::microseconds(slow ? int64_t(std::strtod(slow, nullptr) * 1000) : 0);
  uint32_t ok = 1;
  const uint32_t first = RetraceCount(ctx, ok);
  const uint64_t start = TimeBase(ctx);
  for (uint32_t i = 0; i < n; ++i) {
    for (const auto until = std::chrono::steady_clock::now() + work; std::chrono::steady_clock::now() < until;) {
    }
    Call(kGxSetDispCopySrc, ctx, 0, 0, 640, 480);
    Call(kGxSetDispCopyDst, ctx, 640, 480);
    Call(kGxCopyDisp, ctx, kFrameBuffer, 1);
  }
  const uint64_t elapsed = TimeBase(ctx) - start;
  const uint32_t last = RetraceCount(ctx, ok);
  ctx->r[3] = n;
  ctx->r[4] = last - first;
  ctx->r[5] = LoadHalf(kViDisplayWidth);
  ctx->r[6] = LoadHalf(kViDisplayWidth + 2);
  ctx->r[7] = ok;
  ctx->r[8] = uint32_t(elapsed >> 32);
  ctx->r[9] = uint32_t(elapsed);
  InvokeDirectCpu<kFramesReport>(ctx);
  ctx->lr = savedLr;
}

namespace {
void TimingReport(CpuContext* ctx) {
  std::printf("[guest] video: 60 waits in %u ticks, post-retrace callback ran %u times\n", ctx->r[3], ctx->r[4]);
  std::fflush(stdout);
}
void FramesReport(CpuContext* ctx) {
  std::printf("[guest] video: %u frames presented across %u retraces, VI mirror %ux%u, count %s\n", ctx->r[3],
              ctx->r[4], ctx->r[5], ctx->r[6], ctx->r[7] ? "ok" : "MISMATCH");
  // The whole loop on the guest's time base: frames that catch up after a
  // stall make up for it here, where a one-second window would count them twice.
  const unsigned long long ticks = uint64_t(ctx->r[8]) << 32 | ctx->r[9];
  std::printf("[guest] video: the frames took %llu ticks\n", ticks);
  std::fflush(stdout);
}
const bool kRegistered = RegisterNative(kTimingReport, "ExampleVideoTimingReport", TimingReport) &&
                         RegisterNative(kFramesReport, "ExampleVideoFramesReport", FramesReport);
}  // namespace
