/*
 * Answers guest system calls on the host, mainly with fixed results and a line on stderr.
 * Functions without a CpuContext take and return plain values; those given one work on the guest
 * registers, with r3 carrying arguments and results and r13 as the base for guest globals, and
 * several fall back to the persistent context when handed null. Little state outlives a call: the
 * font encoding, HID2 inside a context, the log flags and counters, and a few words in guest
 * memory. The two IPC register accessors are the exception to faked success, as they end the
 * process.
 */
#include "runtime/os/hardware_stubs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "runtime/os/os_hooks.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/guest_entry_points.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/memory.h"
#include "runtime/os/interrupts.h"
#include "runtime/os/reset_button.h"

// Shared by the getter, the setter and the character step in OSGetFontTexel, where the value 1
// turns on two-byte characters.
uint32_t g_fontEncode = 0;

namespace {

// The format is used even when no values follow, so a literal percent sign must be doubled. A line
// goes out in three writes, so output from another thread can land in the middle of it.
template <class... V>
void Log(const char* tag, const char* format, V... values) {
  std::fputs(tag, stderr);
  std::fprintf(stderr, format, values...);
  std::fputc('\n', stderr);
}

// The caller owns the flag, one per message. The text is printed through %s, so percent signs in
// it are harmless. The flag is a plain bool and gives no protection between threads.
void LogOnce(bool& logged, const char* text) {
  if (logged) return;
  logged = true;
  std::fprintf(stderr, "[os] %s\n", text);
}

// The first `limit` calls log; these run on the main thread only.
bool Counted(uint32_t& count, uint32_t limit) { return count < limit && ++count <= limit; }

bool g_fontEncodeLogged = false, g_loadFontLogged = false, g_texelLogged = false, g_initFontLogged = false;
// Atomic, unlike its neighbours: the exchange lets exactly one caller see false, so one line
// appears even if threads race.
std::atomic<bool> g_consoleTypeLogged{false};
bool g_resetCodeLogged = false;
std::atomic<uint32_t> g_hid2LogCount{0};
// One counter per call, so a busy EXISelect cannot use up the log lines of the others.
uint32_t g_exiSelectLogs = 0, g_exiDeselectLogs = 0, g_exiImmLogs = 0, g_exiDmaLogs = 0, g_exiSyncLogs = 0,
         g_exiUnlockLogs = 0;

constexpr uint32_t kDefaultHid2 = 0x10000000;
// Guest address that stands for "no callback set": OSSetPowerCallback stores it in place of 0 and
// reports it back as 0.
constexpr uint32_t kDefaultPowerCallback = 0x80276544;

}  // namespace

// --- Font -------------------------------------------------------------------

uint32_t OSGetFontEncode_HLE_801b00a0() {
  LogOnce(g_fontEncodeLogged, "OSGetFontEncode: reporting the configured encoding (no VI DTV register read)");
  return g_fontEncode;
}

uint32_t OSSetFontEncode_HLE_801b00f0(uint32_t encoding) {
  const uint32_t previous = g_fontEncode;
  // Only 0 and 1 are accepted, and the old value is returned either way. From 0, a call with 1
  // returns 0 and stores 1; a following call with 7 returns 1 and changes nothing.
  if (encoding <= 1) g_fontEncode = encoding;
  return previous;
}

uint32_t OSLoadFont_HLE_801b0480(uint32_t, uint32_t) {
  LogOnce(g_loadFontLogged, "OSLoadFont: no console ROM font available; reporting failure");
  return 0;
}

uint32_t OSGetFontTexel_HLE(uint32_t string, uint32_t, int32_t, int32_t, uint32_t width) {
  LogOnce(g_texelLogged, "OSGetFontTexel: no console ROM font; characters are skipped");
  // A zero width address means there is nowhere to store the width. Otherwise the character is
  // reported as 0 wide, which fits its not being drawn.
  if (width) Memory::Write32(width, 0);
  const uint8_t c = MemoryInline::ReadResolvedFallback<uint8_t>(string);
  // The pointer stays on the terminator, so a caller walking the string by the returned address
  // does not run past its end.
  if (c == 0) return string;
  // These are the Shift JIS lead byte ranges. With encoding 1, byte 0x82 advances the string by 2
  // and 0xB1 by 1; with encoding 0 both advance it by 1.
  const bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
  return string + (g_fontEncode == 1 && lead ? 2 : 1);
}

uint32_t OSInitFont_HLE_801b0d60() {
  LogOnce(g_initFontLogged, "OSInitFont: no console ROM font available; reporting failure (RomFont stays unloaded)");
  return 0;
}

// --- Start-up and hardware initialisation -------------------------------------

void OSInitAlarm_RecompModLateInit_801a961c(CpuContext* ctx) { func_8014FD08(ctx); }

uint32_t OS____InitMemoryProtection_801a7dfc(uint32_t r3, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  Log("[os] ", "OS____InitMemoryProtection_801a7dfc called (stubbed): r3=0x%" PRIx32, r3);
  return 0;
}

uint32_t OS__GetConsoleType_8019f33c(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  const uint32_t mem2 = Memory::Read32(0x80003118);
  // The size word is read on every call; only the log is limited to once. 0x04000000 is 64 MB
  // (shifted right by 20 it gives 64) and yields 0x12; another size, such as 0x08000000, yields
  // 0x10000012.
  const uint32_t type = mem2 == 0x04000000 ? 0x00000012 : 0x10000012;
  if (!g_consoleTypeLogged.exchange(true))
    Log("[os] ", "OSGetConsoleType: MEM2=%" PRIu32 " MB, returning 0x%" PRIx32, mem2 >> 20, type);
  return type;
}

uint32_t OSGetResetCode_801a8a50() {
  LogOnce(g_resetCodeLogged, "OSGetResetCode_801a8a50 called: returning 0 (Cold Boot)");
  return 0;
}

// The game polls the button once per frame, which makes this the profiler's frame hook.
void OSGetResetButtonState_Gc(CpuContext* ctx) {
  // Runs on every call without checking for a new frame, so polling twice in one frame would count
  // as two.
  OsHooks::FramePresented();
  (ctx ? ctx : GetPersistentCpuContext())->r[3] = 0;
}

void OS____PSInit_801a04a0() { Log("[os] ", "OS____PSInit_801a04a0 called (stubbed)"); }
void __init_hardware_80006348() { Log("[os] ", "__init_hardware_80006348 called (stubbed)"); }
void SIInit_801b2de0() { Log("[os] ", "SIInit_801b2de0 called: skipping MMIO register setup and controller detection"); }

void HLE_SISetSamplingRate_801b3acc(uint32_t msec) {
  Log("[os] ", "HLE_SISetSamplingRate_801b3acc called: msec=%" PRIu32 ": Stubbed success.", msec);
}

uint32_t HLE_VIGetTvFormat_801bacd8() {
  Log("[os] ", "HLE_VIGetTvFormat_801bacd8 called: returning VI_PAL (1)");
  return 1;
}

void __OSInitSTM_HLE_801ab848(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  Log("[os] ", "__OSInitSTM_HLE_801ab848 called: initializing STM state");
  const uint32_t r13 = ctx->r[13];
  // Without a base in r13 the subtractions below would wrap to addresses such as 0xFFFF8CA4, so
  // the call returns 0 and writes nothing.
  if (r13 == 0) {
    ctx->r[3] = 0;
    return;
  }
  // Three adjacent words below r13. With r13 = 0x80400000 they lie at 0x803F8CA4, 0x803F8CA8 and
  // 0x803F8CAC.
  Memory::Write32(r13 - 29532, 1);
  Memory::Write32(r13 - 29528, 0x00535401);
  Memory::Write32(r13 - 29524, 0x00535402);
  ctx->r[3] = 1;
}

// --- Special registers ----------------------------------------------------------

void PPCMfhid0_8012e574() { Log("[os] ", "PPCMfhid0 called (stubbed) - Move From HID0"); }
void PPCMthid0_8012e57c() { Log("[os] ", "PPCMthid0 called (stubbed) - Move To HID0"); }
void PPCSync_8012e59c() {}
void PPCMtmmcr0_8012e5b8() { Log("[os] ", "PPCMtmmcr0 called (stubbed) - Move To MMCR0"); }
void PPCMtmmcr1_8012e5c0() { Log("[os] ", "PPCMtmmcr1 called (stubbed) - Move To MMCR1"); }
void PPCMtpmc1_8012e5c8() { Log("[os] ", "PPCMtpmc1 called (stubbed) - Move To PMC1"); }
void PPCMtpmc2_8012e5d0() { Log("[os] ", "PPCMtpmc2 called (stubbed) - Move To PMC2"); }
void PPCMtpmc3_8012e5d8() { Log("[os] ", "PPCMtpmc3 called (stubbed) - Move To PMC3"); }
void PPCMtpmc4_8012e5e0() { Log("[os] ", "PPCMtpmc4 called (stubbed) - Move To PMC4"); }
void PPCMtwpar_8012e64c() { Log("[os] ", "PPCMtwpar called (stubbed) - Move To Write Pipe Address Register"); }
void PPCDisableSpeculation_8012e654() { Log("[os] ", "PPCDisableSpeculation called (stubbed)"); }
void PPCMfwpar_8012e640() { Log("[os] ", "PPCMfwpar called (stubbed) - Move From Write Pipe Address Register"); }
void PPCMthid4_8012e684() { Log("[os] ", "PPCMthid4 called (stubbed) - Move To HID4"); }

uint32_t PPCMfhid2_8012e630_impl() {
  // No current context is an answer here, not a fatal stop.
  CpuContext* current = g_currentCpuContext;
  if (!current) return kDefaultHid2;
  // Zero counts as "not set yet" and the default is stored, so a guest that wrote 0 reads back
  // 0x10000000.
  if (current->hid2 == 0) current->hid2 = kDefaultHid2;
  return current->hid2;
}

// The value comes from the current context, while the result goes into r3 of the one passed in.
// PPCMthid2 writes to the context it is given, so a written value can be relied on to read back
// only when that context is the current one.
void PPCMfhid2_HLE_8012e630(CpuContext* ctx) {
  const uint32_t v = PPCMfhid2_8012e630_impl();
  if (ctx) ctx->r[3] = v;
}

void PPCMthid2_8012e638(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  ctx->hid2 = ctx->r[3];
  // The counter goes on rising past 4, unlike in Counted, which stops at its limit; the atomic add
  // gives each caller its own number.
  if (g_hid2LogCount.fetch_add(1) < 4) Log("[os] ", "PPCMthid2 set HID2=0x%" PRIx32, ctx->hid2);
}

// --- EXI bus: no device answers -------------------------------------------------

uint32_t EXIInit_80168fa0() {
  Log("[os] ", "EXIInit_80168fa0 called: skipping MMIO register setup");
  return 0;
}

uint32_t EXISelect_801689d0(uint32_t channel, uint32_t device, uint32_t frequency) {
  if (Counted(g_exiSelectLogs, 10))
    Log("[os] ", "EXISelect_801689d0 called: channel=%" PRIu32 " device=%" PRIu32 " freq=%" PRIu32 " (stubbed success)",
        channel, device, frequency);
  return 1;
}

uint32_t EXIDeselect_80168b00(uint32_t channel) {
  if (Counted(g_exiDeselectLogs, 10))
    Log("[os] ", "EXIDeselect_80168b00 called: channel=%" PRIu32 " (stubbed success)", channel);
  return 1;
}

void SetExiInterruptMask_80167e78(uint32_t, uint32_t) {}

uint32_t EXIImm_80167f68(uint32_t channel, uint32_t buffer, uint32_t length, uint32_t type, uint32_t) {
  // Types 0 and 2 get their buffer filled with zeros, so the caller does not go on with stale
  // bytes. With type 0, length 4 and buffer 0x80001000, the bytes up to 0x80001003 are cleared;
  // type 1 leaves the buffer alone.
  if ((type == 0 || type == 2) && length != 0) {
    for (uint32_t k = 0; k < length; ++k) {
      try {
        Memory::Write8(buffer + k, 0);
      } catch (const Memory::AccessViolation&) {
        // The first byte that cannot be written ends the loop. Bytes already cleared stay cleared,
        // the log names the start of the buffer rather than the failing byte, and the call still
        // returns 1.
        Log("[os] ", "EXIImm: Failed to write to guest buffer 0x%" PRIx32, buffer);
        break;
      }
    }
  }
  if (Counted(g_exiImmLogs, 5))
    Log("[os] ", "EXIImm_80167f68 called: chan=%" PRIu32 " len=%" PRIu32 " type=%" PRIu32 " (stubbed success)", channel,
        length, type);
  return 1;
}

uint32_t EXIDma_80168288(uint32_t channel, uint32_t, uint32_t length, uint32_t, uint32_t) {
  if (Counted(g_exiDmaLogs, 5))
    Log("[os] ", "EXIDma_80168288 called: chan=%" PRIu32 " len=%" PRIu32 " (stubbed success)", channel, length);
  return 1;
}

uint32_t EXISync_80168380(uint32_t channel) {
  if (Counted(g_exiSyncLogs, 5)) Log("[os] ", "EXISync_80168380 called: chan=%" PRIu32 " (stubbed success)", channel);
  return 1;
}

uint32_t EXIUnlock_80169260(uint32_t channel) {
  if (Counted(g_exiUnlockLogs, 5))
    Log("[os] ", "EXIUnlock_80169260 called: chan=%" PRIu32 " (stubbed success)", channel);
  return 1;
}

// --- Services of the earlier Wii targets -----------------------------------------

void GKI_delay_HLE_801301b4(CpuContext* ctx) {
  // Sleeping blocks the host thread, and with it all guest code that runs there, so the delay is
  // held to 10 ms. A request of 0 gives 1, 5 gives 5 and 500 gives 10; a null context gives 1.
  const uint32_t ms = ctx ? std::clamp<uint32_t>(ctx->r[3], 1, 10) : 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void BTM_IsDeviceUp_HLE_8013a300(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  // An absolute guest address, not one relative to r13, so it holds only for a game image with
  // this layout.
  Memory::Write8(0x80557866, 5);
  ctx->r[3] = 1;
}

void OSSetPowerCallback_801ab75c(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t callback = ctx->r[3];
  Log("[os] ", "OSSetPowerCallback_801ab75c called: newCB=0x%" PRIx32, callback);
  // Interrupts stay off while the old callback is read and the new one stored, so the exchange is
  // not split. The restore stands after the catch, so an access violation cannot leave them off.
  const uint32_t level = OS__DisableInterrupts_801a65ac();
  try {
    const uint32_t slot = ctx->r[13] - 29512, flag = ctx->r[13] - 29520;
    uint32_t old = kDefaultPowerCallback;
    Memory::TryRead32(slot, old);
    // Zero is never stored here. If the slot holds the default, setting 0x80300000 returns 0;
    // setting 0 next puts the default back and returns 0x80300000.
    Memory::Write32(slot, callback ? callback : kDefaultPowerCallback);
    // Set only when still zero, so another non-zero value already there is kept.
    if (Memory::Read32(flag) == 0) Memory::Write32(flag, 1);
    ctx->r[3] = old == kDefaultPowerCallback ? 0 : old;
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("os", "OSSetPowerCallback", e);
  }
  OS__RestoreInterrupts_801a65d4(int32_t(level));
}

void IPCWriteReg_80193020(uint32_t index, uint32_t value) {
  std::fprintf(stderr, "IPCWriteReg_80193020 called: idx=%" PRIu32 " val=0x%" PRIx32 "\n", index, value);
  std::fputs("[os] IPC hardware access detected - stub the caller instead!\n", stderr);
  std::fflush(stderr);
  // The function is declared noreturn and must not come back. The flush comes first because abort
  // need not write out buffered output.
  std::abort();
}

uint32_t IPCReadReg_80193010(uint32_t index) {
  std::fprintf(stderr, "IPCReadReg_80193010 called: idx=%" PRIu32 "\n", index);
  std::fputs("[os] IPC hardware access detected - stub the caller instead!\n", stderr);
  std::fflush(stderr);
  std::abort();
}

void IPCCltInit_80193478(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  Log("[os] ", "IPCCltInit_80193478 called: calling IPCInit for buffer setup");
  // The guest routine must run before the slot is read, because the lines below advance the buffer
  // start as it stands after that setup.
  InvokeIndirectCpu(0x80295074, ctx);
  const uint32_t slot = ctx->r[13] - 28452;
  const uint32_t old = Memory::Read32(slot);
  // Takes 4096 bytes off the low end of the buffer: a start of 0x90001000 becomes 0x90002000.
  Memory::Write32(slot, old + 4096);
  Log("[os] ", "IPCCltInit: IPC buffer lo advanced from 0x%" PRIx32 " to 0x%" PRIx32, old, old + 4096);
  // Replaces whatever the guest routine left in r3, so its own result does not reach the caller.
  ctx->r[3] = 0;
}

uint32_t OS__IsTitleInstalled(uint32_t titleHigh, uint32_t titleLow) {
  std::fprintf(stderr, "[hle] CINS: OSIsTitleInstalled(0x%08X%08X) -> 1 (stubbed as installed)\n", titleHigh, titleLow);
  return 1;
}

uint32_t OS__CheckInstall(uint32_t blocks, uint32_t titleHigh, uint32_t titleLow, uint32_t result) {
  std::fprintf(stderr, "[hle] OS__CheckInstall(blocks=%u, 0x%08X%08X) -> success (stubbed)\n", blocks, titleHigh,
               titleLow);
  // A zero address means the caller wants no result word. The return value is 0 in both cases.
  if (result) Memory::Write32(result, 3);
  return 0;
}

uint32_t Stub_8002001C(uint32_t a, int32_t b) {
  std::fprintf(stderr, "[hle] Stub_8002001C(0x%08x, %d)\n", a, b);
  return 0;
}
