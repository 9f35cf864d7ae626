// The example guest waits for a few retraces the way the SDK's VIWaitForRetrace
// does: it sleeps on the retrace queue and the retrace wakes it. On the
// deterministic clock this is what the determinism hash lines follow.
#include <cstdio>

#include "tests/guest/guest_support.h"

using namespace ExampleGuest;

namespace {
constexpr uint32_t kViInit = 0x80155E08;
constexpr uint32_t kOsSleepThread = 0x801509A8;
constexpr uint32_t kRetraceQueue = 0x80279D5C;
constexpr uint32_t kRetraceReport = 0x80011D30;  // native: prints how often the guest woke
constexpr uint32_t kRetraces = 3;
}  // namespace

// RetraceDemo: VIInit, three VIWaitForRetrace calls, then a report.
void func_80012800(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;
  ctx->lr = 0x80012810;
  InvokeIndirectCpu(kViInit, ctx);  // bl VIInit
  uint32_t woke = 0;
  for (uint32_t i = 0; i < kRetraces; ++i) {
    ctx->r[3] = kRetraceQueue;
    ctx->lr = 0x80012820;
    InvokeIndirectCpu(kOsSleepThread, ctx);  // bl OSSleepThread
    ++woke;
  }
  ctx->r[3] = woke;
  InvokeDirectCpu<kRetraceReport>(ctx);
  ctx->lr = savedLr;
}

namespace {
void RetraceReport(CpuContext* ctx) {
  std::printf("[guest] retrace: woke %u time(s) on the retrace queue\n", ctx->r[3]);
  std::fflush(stdout);
}
const bool kRegistered = RegisterNative(kRetraceReport, "ExampleRetraceReport", RetraceReport);
}  // namespace
