// The example guest's memory-card demo: mount slot A, open the save (creating
// it on the first run), read what the previous run wrote, write this run's
// record and close, through the runtime's card replacements.
#include <cstdio>
#include <string>

#include "tests/guest/guest_support.h"

using namespace ExampleGuest;

namespace {

constexpr uint32_t kCardMountAsync = 0x801668F0;
constexpr uint32_t kCardOpen = 0x80167878;
constexpr uint32_t kCardCreateAsync = 0x80167B20;
constexpr uint32_t kCardReadAsync = 0x80168028;
constexpr uint32_t kCardWriteAsync = 0x8016838C;
constexpr uint32_t kCardClose = 0x80167994;
constexpr uint32_t kCardGetStatus = 0x8016884C;
constexpr uint32_t kDvdGetDriveStatus = 0x80154A10;  // drains the shared completion queue
constexpr uint32_t kCardDone = 0x80012600;            // completion callback
constexpr uint32_t kCardReport = 0x80011D20;          // native: prints what the demo saw

constexpr uint32_t kFileInfo = 0x80263000;
constexpr uint32_t kName = 0x80263040;
constexpr uint32_t kStat = 0x80263080;
constexpr uint32_t kBuffer = 0x80264000;  // 8 KiB
constexpr uint32_t kDone = 0x80263100;     // r4 of the last completion, 0xFFFFFFFF while pending


uint32_t Call(CpuContext* ctx, uint32_t target, std::initializer_list<uint32_t> args) {
  uint32_t r = 3;
  for (uint32_t a : args) ctx->r[r++] = a;
  InvokeIndirectCpu(target, ctx);
  return ctx->r[3];
}

// Waits for the callback the way the game polls: through the drive status.
uint32_t Await(CpuContext* ctx) {
  while (LoadWord(kDone) == 0xFFFFFFFF) InvokeIndirectCpu(kDvdGetDriveStatus, ctx);
  return LoadWord(kDone);
}

}  // namespace

// The completion callback (r3 = channel, r4 = result).
void func_80012600(CpuContext* ctx) { StoreWord(kDone, ctx->r[4]); }

void func_80012400(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;
  std::snprintf(reinterpret_cast<char*>(Bytes(kName)), 32, "tarvik_save");
  StoreWord(kDone, 0xFFFFFFFF);
  Call(ctx, kCardMountAsync, {0, 0, 0, kCardDone});
  Await(ctx);
  uint32_t previousRun = 0;
  int32_t open = int32_t(Call(ctx, kCardOpen, {0, kName, kFileInfo}));
  const bool created = open == -4;
  if (created) {
    StoreWord(kDone, 0xFFFFFFFF);
    Call(ctx, kCardCreateAsync, {0, kName, 8192, kFileInfo, kCardDone});
    Await(ctx);
  } else if (open == 0) {
    StoreWord(kDone, 0xFFFFFFFF);
    Call(ctx, kCardReadAsync, {kFileInfo, kBuffer, 512, 0, kCardDone});
    Await(ctx);
    previousRun = LoadWord(kBuffer);
  }
  StoreWord(kBuffer, previousRun + 1);
  std::snprintf(reinterpret_cast<char*>(Bytes(kBuffer + 4)), 64, "Velquor save, run %u", previousRun + 1);
  StoreWord(kDone, 0xFFFFFFFF);
  Call(ctx, kCardWriteAsync, {kFileInfo, kBuffer, 512, 0, kCardDone});
  const uint32_t written = Await(ctx);
  const uint32_t fileNo = LoadWord(kFileInfo + 4);
  const uint32_t status = Call(ctx, kCardGetStatus, {0, fileNo, kStat});
  const uint32_t closed = Call(ctx, kCardClose, {kFileInfo});
  ctx->r[3] = created;
  ctx->r[4] = previousRun;
  ctx->r[5] = written;
  ctx->r[6] = status;
  ctx->r[7] = closed;
  InvokeDirectCpu<kCardReport>(ctx);
  ctx->lr = savedLr;
}

namespace {

// r3 = created, r4 = the previous run's number, r5 = write result, r6 = status result, r7 = close result.
void CardReport(CpuContext* ctx) {
  const std::string name(reinterpret_cast<const char*>(Bytes(kStat)));
  std::printf("[guest] card: %s save %s (%u bytes), previous run %u, write %d, status %d, close %d\n",
              ctx->r[3] ? "created" : "opened", name.c_str(), LoadWord(kStat + 32), ctx->r[4], int32_t(ctx->r[5]),
              int32_t(ctx->r[6]), int32_t(ctx->r[7]));
  std::fflush(stdout);
}

const bool kRegistered = RegisterNative(kCardReport, "ExampleCardReport", CardReport);

}  // namespace
