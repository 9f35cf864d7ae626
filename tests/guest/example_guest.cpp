// The example guest program: guest functions of the example disc written by
// hand the way the translator writes them (one host function per guest
// function, guest registers met in the CpuContext at calls and exits), with its
// own registration tables (generated from its manifest), symbol map and the
// identity of the disc.
#include <cstdio>
#include <string>

#include "example_guest/disc_identity.h"
#include "runtime/core/contract.h"
#include "runtime/core/guest_entry_points.h"
#include "runtime/platform/guest_memory_base.h"
#include "runtime/core/guest_symbol_map.h"
#include "runtime/core/memory.h"
#include "tests/guest/guest_support.h"

using namespace ExampleDisc;
using ExampleGuest::LoadWord;
using ExampleGuest::StoreWord;

// ---------------------------------------------------------------------------
// Identity and symbol map
// ---------------------------------------------------------------------------
const char kLogicDolSha256[65] = EXAMPLE_DISC_SHA256;
const uint32_t kExpectedLogicAllocCallWord = kAllocCallWord;
const uint32_t kExpectedLogicFreeCallWord = kFreeCallWord;

#define EXAMPLE_ADDRESS(address, name) address,
#define EXAMPLE_NAME(address, name) name,
const uint32_t kGuestMapSymbolAddresses[] = {
    0x80011A8C, 0x80011B78, 0x80011C1C, 0x800E796C, 0x800E7AE8, 0x8014B0AC, 0x8014FD08,
    0x80200000, EXAMPLE_DISC_MODULE_SYMBOLS(EXAMPLE_ADDRESS)};
const char* const kGuestMapSymbolNames[] = {
    "memset", "memcpy", "main", "ModuleFreeCall", "ModuleAllocCall", "OSSaveContext", "OSInitThreadSystem",
    "greeting", EXAMPLE_DISC_MODULE_SYMBOLS(EXAMPLE_NAME)};
const uint32_t kGuestMapSymbolCount = sizeof kGuestMapSymbolAddresses / sizeof kGuestMapSymbolAddresses[0];
static_assert(sizeof kGuestMapSymbolNames / sizeof kGuestMapSymbolNames[0] ==
              sizeof kGuestMapSymbolAddresses / sizeof kGuestMapSymbolAddresses[0]);

namespace {

constexpr uint32_t kReportNative = 0x80011D00;  // the example's own report routine, replaced natively


}  // namespace

// ---------------------------------------------------------------------------
// Translated functions
// ---------------------------------------------------------------------------

// module_twice: add r3, r3, r3; blr
void EXAMPLE_FUNC_MODULE_TWICE(CpuContext* ctx) { ctx->r[3] = ctx->r[3] + ctx->r[3]; }

// module_table_sum: the word at module_table + 8, doubled by module_twice.
void EXAMPLE_FUNC_MODULE_TABLE_SUM(CpuContext* ctx) {
  uint32_t r1 = ctx->r[1];
  const uint32_t r0 = ctx->lr;
  StoreWord(r1 - 16, r1);  // stwu r1, -16(r1)
  r1 -= 16;
  StoreWord(r1 + 20, r0);
  const uint32_t r9 = kModuleTable;  // lis/addi module_table@ha/@l
  ctx->r[3] = LoadWord(r9 + 8);
  ctx->r[0] = r0;
  ctx->r[1] = r1;
  ctx->r[9] = r9;
  EXAMPLE_FUNC_MODULE_TWICE(ctx);  // bl module_twice (it does not read LR)
  ctx->r[0] = LoadWord(r1 + 20);
  ctx->r[1] = r1 + 16;
  ctx->lr = ctx->r[0];
}

// module_scale: mulli r3, r3, 3; addi r3, r3, 7; blr
void EXAMPLE_FUNC_MODULE_SCALE(CpuContext* ctx) { ctx->r[3] = ctx->r[3] * 3 + 7; }

// The game's entry: checks the disc ID that start-up seeded and the linked
// code module at its placed address, calls two module functions through
// function pointers (as the game reaches loaded modules) and reports.
void func_80011C1C(CpuContext* ctx) {
  uint32_t r1 = ctx->r[1];
  StoreWord(r1 - 32, r1);  // stwu r1, -32(r1)
  StoreWord(r1 + 4, ctx->lr);
  r1 -= 32;
  ctx->r[1] = r1;
  ctx->lr = 0x80011C2C;
  InvokeDirectCpu<0x80021000>(ctx);  // bl showcase (example_guest_showcase.cpp): the run without a test driver
  if (ctx->r[3] != 0) {
    ctx->lr = LoadWord(r1 + 36);
    ctx->r[1] = r1 + 32;
    return;
  }
  const uint32_t r31 = LoadWord(0x80000000);                     // lis r31, 0x8000; lwz r31, 0(r31)
  const uint32_t r30 = LoadWord(kModuleScale) == kModuleScaleFirstWord;  // the module's first word
  ctx->r[1] = r1;
  ctx->r[3] = 5;
  ctx->ctr = kModuleScale;
  ctx->lr = 0x80011C40;
  InvokeIndirectCpu(ctx->ctr, ctx);  // bctrl
  const uint32_t r29 = ctx->r[3];
  ctx->ctr = kModuleTableSum;
  ctx->lr = 0x80011C50;
  InvokeIndirectCpu(ctx->ctr, ctx);  // bctrl
  ctx->r[7] = ctx->r[3];
  ctx->r[3] = kGreeting;
  ctx->r[4] = r31;
  ctx->r[5] = r29;
  ctx->r[6] = r30;
  ctx->r[29] = r29;
  ctx->r[30] = r30;
  ctx->r[31] = r31;
  ctx->lr = 0x80011C70;
  InvokeDirectCpu<kReportNative>(ctx);  // bl report
  ctx->lr = 0x80011C72;
  InvokeDirectCpu<0x8001D000>(ctx);  // bl netplay_demo (example_guest_netplay.cpp): under a session only it runs
  if (ctx->r[3] != 0) {
    ctx->lr = LoadWord(r1 + 36);
    ctx->r[1] = r1 + 32;
    return;
  }
  ctx->lr = 0x80011C74;
  InvokeDirectCpu<0x80012000>(ctx);  // bl disc_demo
  ctx->lr = 0x80011C7C;
  InvokeDirectCpu<0x80012800>(ctx);  // bl retrace_demo (before anything of the host's time reaches memory)
  InvokeDirectCpu<0x80015000>(ctx);  // bl video_demo (example_guest_video.cpp), before the card's times
  ctx->lr = 0x80011C80;
  InvokeDirectCpu<0x80012400>(ctx);  // bl card_demo
  ctx->lr = 0x80011C88;
  InvokeDirectCpu<0x80017000>(ctx);  // bl audio_demo (example_guest_audio.cpp), when asked
  InvokeDirectCpu<0x80018000>(ctx);  // bl nand_demo (example_guest_nand.cpp)
  InvokeDirectCpu<0x8001A000>(ctx);  // bl gx_stream_demo (example_guest_gx_stream.cpp)
  InvokeDirectCpu<0x8001F000>(ctx);  // bl gx_bridge_demo (example_guest_gx_bridge.cpp)
  InvokeDirectCpu<0x8001B000>(ctx);  // bl ios_demo (example_guest_ios.cpp)
  InvokeDirectCpu<0x8001E000>(ctx);  // bl net_demo (example_guest_net.cpp; only given its peers' ports)
  ctx->lr = 0x80011C84;
  InvokeDirectCpu<0x80015400>(ctx);  // bl pad_demo (example_guest_pad.cpp; only with EXAMPLE_PAD_FRAMES)
  InvokeDirectCpu<0x80020000>(ctx);  // bl remote_demo (example_guest_wii_remote.cpp; only with EXAMPLE_REMOTE_FRAMES)
  InvokeDirectCpu<0x8001C000>(ctx);  // bl overlay_demo (example_guest_overlay.cpp; only with EXAMPLE_OVERLAY_FRAMES)
  ctx->lr = 0x80011C88;
  InvokeDirectCpu<0x80014000>(ctx);  // bl os_demo (example_guest_os.cpp); may end the process
  ctx->lr = LoadWord(r1 + 36);
  ctx->r[1] = r1 + 32;
}

// OSSaveContext(r3 = context): the non-volatile registers, cr, lr (also as
// srr0), srr1, ctr, xer, r1, r2 and the GQRs; 1 as the saved r3; returns 0.
void func_8014B0AC(CpuContext* ctx) {
  const uint32_t c = ctx->r[3];
  for (int n = 13; n < 32; ++n) StoreWord(c + 4 * n, ctx->r[n]);
  for (int n = 1; n < 8; ++n) StoreWord(c + 0x1A4 + 4 * n, ctx->gqr[n]);
  StoreWord(c + 0x80, ctx->cr);
  StoreWord(c + 0x84, ctx->lr);
  StoreWord(c + 0x198, ctx->lr);
  StoreWord(c + 0x19C, ctx->srr1);
  StoreWord(c + 0x88, ctx->ctr);
  StoreWord(c + 0x8C, ctx->xer);
  StoreWord(c + 0x04, ctx->r[1]);
  StoreWord(c + 0x08, ctx->r[2]);
  StoreWord(c + 0x0C, 1);
  ctx->r[0] = 1;
  ctx->r[3] = 0;
}

// The thread-system initialisation: nothing to do in the example.
void func_8014FD08(CpuContext*) {}

// ---------------------------------------------------------------------------
// The native report routine: r3 = greeting text, r4 = disc game code,
// r5 = module_scale(5), r6 = module code found at its place, r7 = table sum.
// ---------------------------------------------------------------------------
namespace {

void ExampleReport(CpuContext* ctx) {
  std::string text;
  for (uint32_t a = ctx->r[3]; text.size() < 256; ++a) {
    const uint8_t* p = Memory::GetPointer(a, 1);
    if (*p == 0) break;
    text += char(*p);
  }
  const uint32_t code = ctx->r[4];
  const char id[5] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code), 0};
  std::printf("[guest] %s: disc %s, module_scale(5) = %u, module code %s, table sum 0x%08X\n", text.c_str(), id,
              ctx->r[5], ctx->r[6] ? "in place" : "MISSING", ctx->r[7]);
  std::fflush(stdout);
}

// The translated functions register through the generated tables
// (example_guest.manifest); the native routine registers here.
const bool kRegistered = [] {
  TranslatedFunctionRegistry::Register({kReportNative, "ExampleReport", 0, 0, 0,
                                        reinterpret_cast<const void*>(&ExampleReport), ExampleReport, 1,
                                        kTranslatedKindNative});
  return true;
}();

}  // namespace
