// Alarm passes over the guest's queue on the deterministic clock: fire order,
// limits, periodic re-arming, no nesting, the setter's argument rule, the
// queue's sentinel repair, the disable-count bracket and the pumps.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/disc/dvd_read_cache.h"
#include "runtime/os/alarm_replacements.h"
#include "runtime/core/det_clock.h"
#include "runtime/os/interrupts.h"
#include "runtime/os/os_records.h"
#include "runtime/os/time_calls.h"
#include "tests/os/guest_memory_fixture.h"

namespace {

// Drives OsHleInternal::ProcessAlarmQueue by hand: a test arms records in guest memory, moves the
// deterministic clock and then runs a pass with a limit. The handlers are host functions
// registered at made-up guest addresses, so a pass reaches them through the function registry as
// it would translated code. They report back through the globals below, because a handler receives
// nothing but a CPU context. AlarmTest empties the queue and sets the clock to 100000 before a
// test, which is why expected fire times read as 100000 plus the ticks. Arm first, then advance
// the clock, since the setter adds its ticks to the current time.
constexpr uint32_t kRecordHandler = 0x80010000;
constexpr uint32_t kNestingHandler = 0x80010010;
constexpr uint32_t kPeriodicHandler = 0x80010020;
constexpr uint32_t kDvdCallback = 0x80010030;
constexpr uint32_t kAlarms = 0x80300000;  // 40-byte records, 64 bytes apart

std::vector<uint32_t> g_fired;
int g_active = 0, g_maxActive = 0;
uint64_t g_periodicFireSeen = 0;
bool g_periodicQueued = false;
int g_dvdCalls = 0;

uint32_t Alarm(int i) { return kAlarms + 64 * uint32_t(i); }
// The firing time is a 64-bit value stored high word first at offset 8. The period at 24 and the
// start at 32 use the same layout.
uint64_t Fire(uint32_t alarm) { return (uint64_t(Memory::Read32(alarm + 8)) << 32) | Memory::Read32(alarm + 12); }

// A pass hands the alarm's address to its handler in r3, so the recorded values identify which
// alarms fired and in what order.
void RecordHandler(CpuContext* c) { g_fired.push_back(c->r[3]); }

// Writes the decrementer from inside a handler, as the game's alarm code would.
void NestingHandler(CpuContext* c) {
  // The count goes up before the decrementer write and down after it. If that write started
  // another pass, a second handler would enter with g_active at 2 and g_maxActive would keep that
  // peak.
  g_maxActive = std::max(g_maxActive, ++g_active);
  g_fired.push_back(c->r[3]);
  PPCMtdec_8012e594();
  --g_active;
}

bool InQueue(uint32_t alarm) {
  // The walk ends at a zero link, so it needs a properly terminated queue; a self-linked record
  // that doesn't match would loop forever.
  for (uint32_t a = Memory::Read32(kAlarmQueueHead); a; a = Memory::Read32(a + OsAlarm::kNext))
    if (a == alarm) return true;
  return false;
}

void PeriodicHandler(CpuContext* c) {
  g_fired.push_back(c->r[3]);
  // Queue membership and fire time are sampled while the handler runs. Reading them after the pass
  // could not tell re-arming before the handler from re-arming after it.
  g_periodicQueued = InQueue(c->r[3]);
  g_periodicFireSeen = Fire(c->r[3]);
}

void DvdCallback(CpuContext*) { ++g_dvdCalls; }

// Stand-ins for the game's insertion routine (next firing = last firing +
// period, or start when it has never fired) and its time conversion (no offset).
void InsertAlarm(CpuContext* c) {
  const uint32_t alarm = c->r[3];
  const uint64_t period = (uint64_t(Memory::Read32(alarm + 24)) << 32) | Memory::Read32(alarm + 28);
  const uint64_t start = (uint64_t(Memory::Read32(alarm + 32)) << 32) | Memory::Read32(alarm + 36);
  const uint64_t last = Fire(alarm);
  // With start 100050 and period 100, a zeroed record has last = 0 and gets 100050; the next call
  // finds last = 100050 and gets 100150. This relies on the record still holding its previous fire
  // time when it is inserted again.
  const uint64_t fire = last >= start ? last + period : start;
  // Reuse the setter's ordered insertion, then restore the period it clears.
  CpuContext call = *c;
  const uint64_t now = DetClock::Now();
  // The setter wants ticks relative to now, so the absolute time is converted back. For fire
  // 100150 at now 100050 it receives 100, split over r5 and r6 of the copied context.
  call.r[5] = uint32_t((fire - now) >> 32);
  call.r[6] = uint32_t(fire - now);
  OSSetAlarm_HLE_801a0870(&call);
  Memory::Write32(alarm + 24, uint32_t(period >> 32));
  Memory::Write32(alarm + 28, uint32_t(period));
}

void TimeToSystemTime(CpuContext*) {}

void Register(uint32_t address, const char* name, GuestInvokeFn fn) {
  TranslatedFunctionRegistry::Register(
      {address, name, 0, 0, 0, reinterpret_cast<const void*>(fn), fn, 1, kTranslatedKindNative});
}

class AlarmTest : public GuestMemoryTest {
 protected:
  void SetUp() override {
    GuestMemoryTest::SetUp();
    // The function-local static makes registration happen once per process, on the first test's
    // SetUp; later tests reuse the same entries.
    static const bool registered = [] {
      Register(kRecordHandler, "RecordHandler", RecordHandler);
      Register(kNestingHandler, "NestingHandler", NestingHandler);
      Register(kPeriodicHandler, "PeriodicHandler", PeriodicHandler);
      Register(kDvdCallback, "DvdCallback", DvdCallback);
      Register(kAlarmInsert, "InsertAlarm", InsertAlarm);
      Register(kTimeToSystemTime, "TimeToSystemTime", TimeToSystemTime);
      return true;
    }();
    (void)registered;
    DetClock::detail::g_enabled = true;
    DetClock::detail::g_now.store(100000);
    // The queue is a head word followed by a tail word, and zero in both means empty.
    Memory::Write32(kAlarmQueueHead, 0);
    Memory::Write32(kAlarmQueueHead + 4, 0);
    Memory::Write32(OsRecords::kReschedule, 0);
    Memory::Write32(OsRecords::kRunQueueHint, 0);
    Memory::Write64(kOsSystemTimeOffset, 0);
    // Clears sixteen 64-byte slots. A fire time left by an earlier test would look to InsertAlarm
    // like a previous firing and shift a periodic alarm by one period.
    for (uint32_t a = kAlarms; a < kAlarms + 64 * 16; a += 4) Memory::Write32(a, 0);
    g_fired.clear();
    g_active = g_maxActive = 0;
  }
  // The clock switch is global, so it is turned off again for whatever runs next in this process.
  void TearDown() override { DetClock::detail::g_enabled = false; }

  void Set(uint32_t alarm, uint64_t ticks, uint32_t handler) {
    // The 64-bit tick count travels in the r5:r6 pair and the handler in r7; r4 is skipped, as the
    // PowerPC calling convention does to align the pair.
    ctx.r[3] = alarm;
    ctx.r[5] = uint32_t(ticks >> 32);
    ctx.r[6] = uint32_t(ticks);
    ctx.r[7] = handler;
    OSSetAlarm_HLE_801a0870(&ctx);
  }
};

}  // namespace

TEST_F(AlarmTest, DueAlarmsRunInFireThenSetOrderUpToTheLimit) {
  // Ten due alarms: fire times 0, 5, 5, 5, 0... set out of order; equal ones keep their order.
  const uint64_t ticks[10] = {5, 0, 5, 0, 5, 2, 2, 0, 1, 1};
  for (int i = 0; i < 10; ++i) Set(Alarm(i), ticks[i], kRecordHandler);
  DetClock::detail::g_now.store(100005);
  EXPECT_TRUE(OsHleInternal::ProcessAlarmQueue(&ctx, 8));
  // Sorted by ticks with ties in setting order, the queue is 1, 3, 7 (0 ticks), 8, 9 (1), 5, 6
  // (2), 0, 2, 4 (5). The limit of 8 cuts it after Alarm(0), leaving 2 as head and 4 as tail
  // although both are due.
  const std::vector<uint32_t> expected = {Alarm(1), Alarm(3), Alarm(7), Alarm(8), Alarm(9), Alarm(5), Alarm(6), Alarm(0)};
  EXPECT_EQ(g_fired, expected);
  EXPECT_EQ(Memory::Read32(kAlarmQueueHead), Alarm(2));
  EXPECT_EQ(Memory::Read32(kAlarmQueueHead + 4), Alarm(4));
  EXPECT_EQ(Memory::Read32(Alarm(0) + OsAlarm::kHandler), 0u);  // taken alarms are idle
  EXPECT_EQ(Memory::Read32(OsRecords::kReschedule), 0u);
}

TEST_F(AlarmTest, FireTimeBoundaryAndClearedHandlers) {
  Set(Alarm(0), 10, kRecordHandler);
  Set(Alarm(1), 11, kRecordHandler);
  // An alarm is due when its fire time equals the clock: 100010 fires now, 100011 waits.
  DetClock::detail::g_now.store(100010);
  EXPECT_TRUE(OsHleInternal::ProcessAlarmQueue(&ctx, 8));
  EXPECT_EQ(g_fired, std::vector<uint32_t>{Alarm(0)});
  // A head whose handler guest code cleared is unlinked and counts against the limit.
  Memory::Write32(Alarm(1) + OsAlarm::kHandler, 0);
  // The clock stands at 100010, so one tick gives 100011, a tie with Alarm(1). Ties queue behind,
  // which keeps the cleared record at the head. The pass returns true for unlinking it, yet its
  // limit of 1 is used up and Alarm(2) stays queued without firing.
  Set(Alarm(2), 1, kRecordHandler);
  DetClock::detail::g_now.store(100020);
  EXPECT_TRUE(OsHleInternal::ProcessAlarmQueue(&ctx, 1));
  EXPECT_EQ(g_fired.size(), 1u);
  EXPECT_EQ(Memory::Read32(kAlarmQueueHead), Alarm(2));
  EXPECT_EQ(Memory::Read32(Alarm(2) + OsAlarm::kPrev), 0u);
}

TEST_F(AlarmTest, PeriodicAlarmIsReArmedBeforeItsHandler) {
  ctx.r[3] = Alarm(0);
  ctx.r[5] = 0;
  // The start is an absolute time, unlike the relative ticks of the plain setter.
  ctx.r[6] = 100050;  // start
  ctx.r[7] = 0;
  ctx.r[8] = 100;  // period
  ctx.r[9] = kPeriodicHandler;
  OS__SetPeriodicAlarm_801a08e0(&ctx);
  EXPECT_EQ(Fire(Alarm(0)), 100050u);
  DetClock::detail::g_now.store(100050);
  EXPECT_TRUE(OsHleInternal::ProcessAlarmQueue(&ctx, 8));
  EXPECT_EQ(g_fired, std::vector<uint32_t>{Alarm(0)});
  EXPECT_TRUE(g_periodicQueued);
  EXPECT_EQ(g_periodicFireSeen, 100150u);
  DetClock::detail::g_now.store(100149);
  EXPECT_FALSE(OsHleInternal::ProcessAlarmQueue(&ctx, 8));
  DetClock::detail::g_now.store(100150);
  EXPECT_TRUE(OsHleInternal::ProcessAlarmQueue(&ctx, 8));
  EXPECT_EQ(g_fired.size(), 2u);
}

TEST_F(AlarmTest, HandlersThatReachASafePointDoNotNest) {
  // The nested decrementer write takes no context argument, so ctx is made the current one for the
  // length of the test.
  CpuContextScope current(&ctx);
  Set(Alarm(0), 0, kNestingHandler);
  Set(Alarm(1), 0, kNestingHandler);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(OsHleInternal::ProcessAlarmQueue(&ctx, 8));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_fired, (std::vector<uint32_t>{Alarm(0), Alarm(1)}));
  // The firing order would be the same with nesting; the peak count is what tells the two apart.
  EXPECT_EQ(g_maxActive, 1);
}

TEST_F(AlarmTest, SetterTakesTheTicksOneRegisterEarlierWhenR7IsNoHandler) {
  for (uint32_t r7 : {0u, 0x60000000u}) {
    // Here the ticks sit in r4:r5 and the handler in r6, so 30 must come out as 100030.
    ctx.r[3] = Alarm(0);
    ctx.r[4] = 0;
    ctx.r[5] = 30;
    ctx.r[6] = kRecordHandler;
    ctx.r[7] = r7;  // 0, or an address outside every region and the registry
    OSSetAlarm_HLE_801a0870(&ctx);
    EXPECT_EQ(Memory::Read32(Alarm(0) + OsAlarm::kHandler), kRecordHandler);
    EXPECT_EQ(Fire(Alarm(0)), 100030u);
    // Empties the queue by hand so that the next round does not arm a record that is still linked.
    Memory::Write32(kAlarmQueueHead, 0);
    Memory::Write32(kAlarmQueueHead + 4, 0);
  }
  // The normal layout when r7 is a handler.
  ctx.r[5] = 0;
  ctx.r[6] = 40;
  ctx.r[7] = kRecordHandler;
  OSSetAlarm_HLE_801a0870(&ctx);
  EXPECT_EQ(Fire(Alarm(0)), 100040u);
}

TEST_F(AlarmTest, SelfLinkedHeadIsResetByTheNextOperation) {
  const uint32_t a = Alarm(5);
  Memory::Write32(kAlarmQueueHead, a);
  Memory::Write32(kAlarmQueueHead + 4, a);
  Memory::Write32(a + OsAlarm::kPrev, a);
  Memory::Write32(a + OsAlarm::kNext, a);
  testing::internal::CaptureStderr();
  Set(Alarm(0), 0, kRecordHandler);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[os] Alarm queue sentinel detected; resetting to empty before InsertAlarm\n"), std::string::npos);
  // The new alarm ends up as both head and tail, and the old record's own link is cleared too, so
  // nothing leads back into the loop.
  EXPECT_EQ(Memory::Read32(kAlarmQueueHead), Alarm(0));
  EXPECT_EQ(Memory::Read32(kAlarmQueueHead + 4), Alarm(0));
  EXPECT_EQ(Memory::Read32(a + OsAlarm::kNext), 0u);
}

TEST_F(AlarmTest, DisableCountBracketReportsUnderflow) {
  OS_HLE_BeginDeferredGuestCallbacks();
  EXPECT_EQ(Memory::Read32(OsRecords::kReschedule), 1u);
  OS_HLE_EndDeferredGuestCallbacks();
  testing::internal::CaptureStderr();
  // One End too many must leave the count at 0 instead of wrapping to 0xFFFFFFFF.
  OS_HLE_EndDeferredGuestCallbacks();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[os] scheduler disable count underflow during alarm callback\n");
  EXPECT_EQ(Memory::Read32(OsRecords::kReschedule), 0u);
}

TEST_F(AlarmTest, DeferredPassesOnlyWithInterruptsAndRealTime) {
  CpuContextScope current(&ctx);
  DetClock::detail::g_now.store(0);
  Set(Alarm(0), 0, kRecordHandler);  // due at 0, so also on the real time base
  OsHleInternal::g_interrupts_enabled = 1;
  OS_HLE_ProcessAlarmsDeferred(8);  // deterministic: nothing
  EXPECT_TRUE(g_fired.empty());
  DetClock::detail::g_enabled = false;
  OsHleInternal::g_interrupts_enabled = 0;
  OS_HLE_ProcessAlarmsDeferred(8);
  EXPECT_TRUE(g_fired.empty());
  OsHleInternal::g_interrupts_enabled = 1;
  // The handler gets its alarm address in r3, so this marker would be overwritten if the pass ran
  // on the caller's own context.
  ctx.r[3] = 0xABCD;
  OS_HLE_ProcessAlarmsDeferred(8);
  EXPECT_EQ(g_fired, std::vector<uint32_t>{Alarm(0)});
  EXPECT_EQ(ctx.r[3], 0xABCDu);  // ran on a copy
  EXPECT_EQ(Memory::Read32(OsRecords::kReschedule), 0u);
}

TEST_F(AlarmTest, LimitZeroPumpsNothingAndPassesDrainTheDiscQueue) {
  QueueDvdCallback(kDvdCallback, 0, 0);
  g_dvdCalls = 0;
  EXPECT_FALSE(OsHleInternal::ProcessAlarmQueue(&ctx, 0));
  EXPECT_EQ(PendingDvdCallbackCount(), 1u);
  // No alarm is queued here, so the true result comes from the disc callback alone; with that
  // drained, the following pass returns false.
  EXPECT_TRUE(OsHleInternal::ProcessAlarmQueue(&ctx, 8));
  EXPECT_EQ(g_dvdCalls, 1);
  EXPECT_FALSE(OsHleInternal::ProcessAlarmQueue(&ctx, 8));
}

TEST_F(AlarmTest, NextAlarmTicksOnTheTimeBaseScale) {
  // An empty queue answers the largest 64-bit value, so a caller taking a minimum needs no special
  // case.
  EXPECT_EQ(OsHleInternal::NextAlarmTicks(), ~0ull);
  Set(Alarm(0), 500, kRecordHandler);
  EXPECT_EQ(OsHleInternal::NextAlarmTicks(), 100500u);
  Memory::Write64(kOsSystemTimeOffset, 100000);
  EXPECT_EQ(OsHleInternal::NextAlarmTicks(), 500u);
  // The offset is subtracted from the fire time: 100500 - 100000 gives 500. With 200000 the
  // difference would be negative, and the answer is held at 0 instead of wrapping to a huge wait.
  Memory::Write64(kOsSystemTimeOffset, 200000);
  EXPECT_EQ(OsHleInternal::NextAlarmTicks(), 0u);
}
