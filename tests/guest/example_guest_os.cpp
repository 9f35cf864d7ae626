// The example guest's OS demo (guest 0x80014000-0x80014FFF): reports through
// the SDK's OSReport, an alarm set with OSSetAlarm that fires at the safe point
// of the decrementer write, and, when asked, the C library's exit, all reached
// through the OS replacements' registrations as translated code reaches them.
#include <cstdlib>
#include <cstring>

#include "runtime/core/contract.h"
#include "runtime/core/memory.h"
#include "runtime/core/det_clock.h"

namespace {

constexpr uint32_t kOsReport = 0x8014B5D4;
constexpr uint32_t kOsSetAlarm = 0x80149F94;
constexpr uint32_t kPpcMtdec = 0x8014910C;
constexpr uint32_t kOsGetSystemTime = 0x80150C64;
constexpr uint32_t kOsGetTime = 0x80150C44;
constexpr uint32_t kExit = 0x801398C0;
constexpr uint32_t kAlarmHandler = 0x80014100;

constexpr uint32_t kAlarm = 0x80266000;     // the OSAlarm record
constexpr uint32_t kFiredAt = 0x80266040;   // system time the handler saw (8 bytes)
constexpr uint32_t kFiredFlag = 0x80266048; // the alarm address once fired
constexpr uint32_t kStrings = 0x80266100;
constexpr uint32_t kAlarmTicks = 40500;     // 1 ms of the 40.5 MHz time base

uint32_t PutString(uint32_t& at, const char* s) {
  const uint32_t start = at;
  do Memory::Write8(at++, uint8_t(*s));
  while (*s++);
  at = (at + 3) & ~3u;
  return start;
}

uint64_t SystemTime(CpuContext* ctx) {
  InvokeDirectCpu<kOsGetSystemTime>(ctx);  // bl OSGetSystemTime
  return (uint64_t(ctx->r[3]) << 32) | ctx->r[4];
}

}  // namespace

// AlarmHandler(r3 = alarm, r4 = context): records when it ran.
void func_80014100(CpuContext* ctx) {
  const uint32_t alarm = ctx->r[3];
  const uint64_t now = SystemTime(ctx);
  Memory::Write32(kFiredAt, uint32_t(now >> 32));
  Memory::Write32(kFiredAt + 4, uint32_t(now));
  Memory::Write32(kFiredFlag, alarm);
}

// OsDemo: reports with variable arguments, a repeated report, an alarm, and exit.
void func_80014000(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;

  uint32_t at = kStrings;
  const uint32_t fmtArgs = PutString(at, "[example] os demo: %s, %d, %lld, %5.2f\n");
  const uint32_t word = PutString(at, "reports");
  const uint32_t fmtTick = PutString(at, "[example] tick\n");
  const uint32_t fmtSize = PutString(at, "[example] signed size %zd, long %ld\n");
  const uint32_t fmtAlarm = PutString(at, "[example] alarm fired %lld ticks after it was set (due after %u)\n");

  ctx->r[3] = fmtArgs;
  ctx->r[4] = word;
  ctx->r[5] = 0xFFFFFFF9;  // -7
  ctx->r[6] = 0;           // skipped: the 64-bit value starts in r7
  ctx->r[7] = 0x00000001;
  ctx->r[8] = 0x00000002;
  ctx->f[1] = 3.14159;
  InvokeDirectCpu<kOsReport>(ctx);
  for (int i = 0; i < 3; ++i) {
    ctx->r[3] = fmtTick;
    InvokeDirectCpu<kOsReport>(ctx);
  }
  ctx->r[3] = fmtSize;
  ctx->r[4] = 0xFFFFFFFF;
  ctx->r[5] = 0xFFFFFFFE;
  InvokeDirectCpu<kOsReport>(ctx);

  Memory::Write32(kFiredFlag, 0);
  const uint64_t setAt = SystemTime(ctx);
  ctx->r[3] = kAlarm;
  ctx->r[5] = 0;
  ctx->r[6] = kAlarmTicks;
  ctx->r[7] = kAlarmHandler;
  InvokeDirectCpu<kOsSetAlarm>(ctx);
  // A busy wait as the game's own: read the time base, and write the
  // decrementer as its alarm code does; each write is a safe point.
  while (Memory::Read32(kFiredFlag) == 0) {
    InvokeDirectCpu<kOsGetTime>(ctx);  // bl OSGetTime
    InvokeDirectCpu<kPpcMtdec>(ctx);
  }
  const uint64_t delay = ((uint64_t(Memory::Read32(kFiredAt)) << 32) | Memory::Read32(kFiredAt + 4)) - setAt;
  ctx->r[3] = fmtAlarm;
  ctx->r[5] = uint32_t(delay >> 32);
  ctx->r[6] = uint32_t(delay);
  ctx->r[7] = kAlarmTicks;
  InvokeDirectCpu<kOsReport>(ctx);

  if (const char* status = std::getenv("EXAMPLE_EXIT_STATUS")) {
    ctx->r[3] = uint32_t(std::atoi(status));
    InvokeDirectCpu<kExit>(ctx);  // bl exit: does not return
  }
  ctx->lr = savedLr;
}
