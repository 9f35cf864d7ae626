// The example guest's NAND demo (guest 0x80018000-0x800180FF), as a Wii game
// would use the SDK's NAND library: its registration table binds the runtime's
// NAND replacements at addresses of its own. It reads back the record the
// previous run saved (an asynchronous open and read whose callbacks run at an
// alarm pass), saves this run's record, and moves, inspects and deletes a note.
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/core/native_registration.h"
#include "runtime/system/nand_functions.h"
#include "tests/guest/guest_support.h"

using namespace ExampleGuest;

namespace {

// The SDK's NAND functions in this guest's own map.
constexpr uint32_t kNandInit = 0x80016000;
constexpr uint32_t kNandCreateDir = 0x80016010;
constexpr uint32_t kNandCreate = 0x80016020;
constexpr uint32_t kNandOpen = 0x80016030;
constexpr uint32_t kNandWrite = 0x80016040;
constexpr uint32_t kNandClose = 0x80016050;
constexpr uint32_t kNandOpenAsync = 0x80016060;
constexpr uint32_t kNandReadAsync = 0x80016070;
constexpr uint32_t kNandGetLength = 0x80016080;
constexpr uint32_t kNandMove = 0x80016090;
constexpr uint32_t kNandGetType = 0x800160A0;
constexpr uint32_t kNandDelete = 0x800160B0;
constexpr uint32_t kPpcMtdec = 0x8014910C;  // a safe point: alarm processing runs there
constexpr uint32_t kNandDone = 0x80018100;   // completion callback
constexpr uint32_t kNandReport = 0x80011D60; // native: prints what the demo saw

const NativeRegistrationRow kNandRows[] = {
    CORVATH_NATIVE_ROW(kNandInit, NANDInit_HLE, 0),
    CORVATH_NATIVE_ROW(kNandCreateDir, NANDCreateDir_HLE, 0),
    CORVATH_NATIVE_ROW(kNandCreate, NANDCreate_HLE, 0),
    CORVATH_NATIVE_ROW(kNandOpen, NANDOpen_HLE, 0),
    CORVATH_NATIVE_ROW(kNandWrite, NANDWrite_HLE, 0),
    CORVATH_NATIVE_ROW(kNandClose, NANDClose_HLE, 0),
    CORVATH_NATIVE_ROW(kNandOpenAsync, NANDOpenAsync_HLE, 0),
    CORVATH_NATIVE_ROW(kNandReadAsync, NANDReadAsync_HLE, 0),
    CORVATH_NATIVE_ROW(kNandGetLength, NANDGetLength_HLE, 0),
    CORVATH_NATIVE_ROW(kNandMove, NANDMove_HLE, 0),
    CORVATH_NATIVE_ROW(kNandGetType, NANDGetType_HLE, 0),
    CORVATH_NATIVE_ROW(kNandDelete, NANDDelete_HLE, 0),
};
const bool kRowsRegistered = RegisterNativeRows(kNandRows);

constexpr uint32_t kStrings = 0x80268000;
constexpr uint32_t kInfo = 0x80268200;     // NANDFileInfo
constexpr uint32_t kBlock = 0x80268300;    // NANDCommandBlock
constexpr uint32_t kRecord = 0x80268400;   // 64 bytes
constexpr uint32_t kLength = 0x80268500;
constexpr uint32_t kType = 0x80268504;
constexpr uint32_t kDoneCount = 0x80268508;
constexpr uint32_t kDoneResults = 0x80268510;  // one word per completion
constexpr uint32_t kDoneBlocks = 0x80268520;   // r4 of each completion

uint32_t Put(uint32_t& at, const char* s) {
  const uint32_t start = at;
  std::strcpy(reinterpret_cast<char*>(Bytes(at)), s);
  at = (at + uint32_t(std::strlen(s)) + 4) & ~3u;
  return start;
}

}  // namespace

// NandDone(r3 = result, r4 = command block).
void func_80018100(CpuContext* ctx) {
  const uint32_t n = LoadWord(kDoneCount);
  if (n < 4) {
    StoreWord(kDoneResults + 4 * n, ctx->r[3]);
    StoreWord(kDoneBlocks + 4 * n, ctx->r[4]);
  }
  StoreWord(kDoneCount, n + 1);
}

void func_80018000(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;
  uint32_t at = kStrings;
  const uint32_t folder = Put(at, "demo");
  const uint32_t save = Put(at, "demo/velquor.sav");
  const uint32_t note = Put(at, "demo/note.txt");
  const uint32_t archive = Put(at, "demo/archive");
  const uint32_t moved = Put(at, "demo/archive/note.txt");

  const int32_t init = CallGuest(ctx, kNandInit, {});
  CallGuest(ctx, kNandCreateDir, {folder});
  const int32_t created = CallGuest(ctx, kNandCreate, {save, 0x30, 0});

  // The previous run's record, read asynchronously; both callbacks run at an alarm pass.
  std::memset(Bytes(kRecord), 0, 64);
  StoreWord(kDoneCount, 0);
  const int32_t opened = CallGuest(ctx, kNandOpenAsync, {save, kInfo, 1, kNandDone, kBlock});
  const int32_t read = CallGuest(ctx, kNandReadAsync, {kInfo, kRecord, 64, kNandDone, kBlock});
  for (int pass = 0; LoadWord(kDoneCount) < 2 && pass < 1000; ++pass) InvokeDirectCpu<kPpcMtdec>(ctx);
  CallGuest(ctx, kNandClose, {kInfo});
  const std::string previous(reinterpret_cast<const char*>(Bytes(kRecord)), strnlen(reinterpret_cast<const char*>(Bytes(kRecord)), 64));
  unsigned run = 0;
  std::sscanf(previous.c_str(), "Velquor NAND save, run %u", &run);

  // This run's record.
  std::memset(Bytes(kRecord), 0, 64);
  std::snprintf(reinterpret_cast<char*>(Bytes(kRecord)), 64, "Velquor NAND save, run %u", run + 1);
  const int32_t writeOpen = CallGuest(ctx, kNandOpen, {save, kInfo, 2});
  const int32_t written = CallGuest(ctx, kNandWrite, {kInfo, kRecord, 64});
  const int32_t closed = CallGuest(ctx, kNandClose, {kInfo});
  CallGuest(ctx, kNandOpen, {save, kInfo, 1});
  const int32_t length = CallGuest(ctx, kNandGetLength, {kInfo, kLength});
  CallGuest(ctx, kNandClose, {kInfo});

  // A note moved into a folder, inspected there and deleted.
  CallGuest(ctx, kNandCreate, {note, 0x30, 0});
  CallGuest(ctx, kNandCreateDir, {archive});
  const int32_t move = CallGuest(ctx, kNandMove, {note, archive});
  StoreByte(kType, 0);
  const int32_t type = CallGuest(ctx, kNandGetType, {moved, kType});
  const int32_t deleted = CallGuest(ctx, kNandDelete, {moved});

  ctx->r[3] = uint32_t(init);
  ctx->r[4] = uint32_t(created);
  ctx->r[5] = uint32_t(opened);
  ctx->r[6] = uint32_t(read);
  ctx->r[7] = uint32_t(writeOpen);
  ctx->r[8] = uint32_t(written);
  ctx->r[9] = uint32_t(closed);
  ctx->r[10] = uint32_t(length);
  ctx->r[14] = uint32_t(move);
  ctx->r[15] = uint32_t(type);
  ctx->r[16] = uint32_t(deleted);
  std::snprintf(reinterpret_cast<char*>(Bytes(kRecord + 64)), 64, "%s", previous.c_str());
  InvokeDirectCpu<kNandReport>(ctx);
  ctx->lr = savedLr;
}

namespace {

void NandReport(CpuContext* ctx) {
  const uint32_t completions = LoadWord(kDoneCount);
  std::printf(
      "[guest] nand demo: init %d, create %d, open async %d, read async %d, %u callback(s) [%d %d] block 0x%08X, "
      "previous '%s', write open %d, write %d, close %d, length %d (%u bytes), move %d, type %d (%u), delete %d\n",
      int32_t(ctx->r[3]), int32_t(ctx->r[4]), int32_t(ctx->r[5]), int32_t(ctx->r[6]), completions,
      int32_t(LoadWord(kDoneResults)), int32_t(LoadWord(kDoneResults + 4)), LoadWord(kDoneBlocks),
      reinterpret_cast<const char*>(Bytes(kRecord + 64)), int32_t(ctx->r[7]), int32_t(ctx->r[8]), int32_t(ctx->r[9]),
      int32_t(ctx->r[10]), LoadWord(kLength), int32_t(ctx->r[14]), int32_t(ctx->r[15]), LoadByte(kType),
      int32_t(ctx->r[16]));
  std::fflush(stdout);
}

const bool kRegistered = RegisterNative(kNandReport, "ExampleNandReport", NandReport);

}  // namespace
