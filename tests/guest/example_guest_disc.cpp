// The example guest's disc demo: the SDK's own file-system lookups written the
// way the translator writes guest code (DVDConvertPathToEntrynum, DVDFastOpen),
// calling the runtime's DVD replacements through the registry as the game does.
#include <cstdio>
#include <string>

#include "tests/guest/guest_support.h"

using namespace ExampleGuest;

namespace {

constexpr uint32_t kDvdInit = 0x8015298C;
constexpr uint32_t kDvdReadAsyncPrio = 0x80152898;
constexpr uint32_t kDvdGetDriveStatus = 0x80154A10;
constexpr uint32_t kDvdConvertPathToEntrynum = 0x80012100;
constexpr uint32_t kDvdFastOpen = 0x80012300;
constexpr uint32_t kReadDone = 0x80012200;
constexpr uint32_t kDiscReport = 0x80011D10;  // native: prints what the demo read

constexpr uint32_t kFileInfo = 0x80260000;
constexpr uint32_t kBuffer = 0x80261000;
constexpr uint32_t kDoneResult = 0x80262000;  // set by the read callback
constexpr uint32_t kPathGreeting = 0x80262100;
constexpr uint32_t kPathNumbers = 0x80262140;


uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }

void StoreString(uint32_t a, const char* s) {
  do StoreByte(a++, uint8_t(*s)); while (*s++);
}

}  // namespace

// DVDConvertPathToEntrynum(r3 = path): walks the table that start-up left at
// 0x80000038, one component at a time, comparing names without case; -1 when missing.
void func_80012100(CpuContext* ctx) {
  const uint32_t table = LoadWord(0x80000038);
  const uint32_t count = LoadWord(table + 8);
  const uint32_t names = table + count * 12;
  uint32_t path = ctx->r[3];
  uint32_t dir = 0;
  while (LoadByte(path) == '/') ++path;
  while (LoadByte(path) != 0) {
    uint32_t end = path;
    while (LoadByte(end) != 0 && LoadByte(end) != '/') ++end;
    uint32_t found = 0xFFFFFFFF;
    const uint32_t dirEnd = LoadWord(table + dir * 12 + 8);
    for (uint32_t i = dir + 1; i < dirEnd;) {
      const uint32_t word0 = LoadWord(table + i * 12);
      uint32_t name = names + (word0 & 0xFFFFFF);
      uint32_t p = path;
      while (p < end && Lower(LoadByte(p)) == Lower(LoadByte(name))) ++p, ++name;
      if (p == end && LoadByte(name) == 0) {
        found = i;
        break;
      }
      i = (word0 >> 24) ? LoadWord(table + i * 12 + 8) : i + 1;  // skip a subdirectory's subtree
    }
    if (found == 0xFFFFFFFF) {
      ctx->r[3] = 0xFFFFFFFF;
      return;
    }
    dir = found;
    path = end;
    while (LoadByte(path) == '/') ++path;
  }
  ctx->r[3] = dir;
}

// DVDFastOpen(r3 = entry number, r4 = file info): the start address and length
// from the table's file entry; 0 for a directory or an entry past the end.
void func_80012300(CpuContext* ctx) {
  const uint32_t table = LoadWord(0x80000038);
  const uint32_t entry = ctx->r[3];
  if (entry >= LoadWord(table + 8) || (LoadWord(table + entry * 12) >> 24) != 0) {
    ctx->r[3] = 0;
    return;
  }
  StoreWord(ctx->r[4] + 48, LoadWord(table + entry * 12 + 4));
  StoreWord(ctx->r[4] + 52, LoadWord(table + entry * 12 + 8));
  StoreWord(ctx->r[4] + 12, 0);
  ctx->r[3] = 1;
}

// The read's completion callback (r3 = result, r4 = file info).
void func_80012200(CpuContext* ctx) { StoreWord(kDoneResult, ctx->r[3]); }

// The demo: DVDInit, open by path, read asynchronously, poll the drive until
// the callback ran, then open by entry number and read a slice.
void func_80012000(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;
  StoreString(kPathGreeting, "/DATA/greeting.txt");
  StoreString(kPathNumbers, "data/numbers.bin");
  InvokeIndirectCpu(kDvdInit, ctx);

  ctx->r[3] = kPathGreeting;
  InvokeIndirectCpu(kDvdConvertPathToEntrynum, ctx);
  const uint32_t greetingEntry = ctx->r[3];
  ctx->r[4] = kFileInfo;
  InvokeIndirectCpu(kDvdFastOpen, ctx);
  const uint32_t length = LoadWord(kFileInfo + 52);
  StoreWord(kDoneResult, 0xFFFFFFFF);
  ctx->r[3] = kFileInfo;
  ctx->r[4] = kBuffer;
  ctx->r[5] = (length + 31) & ~31u;
  ctx->r[6] = 0;
  ctx->r[7] = kReadDone;
  ctx->r[8] = 2;
  InvokeIndirectCpu(kDvdReadAsyncPrio, ctx);
  const uint32_t queuedBefore = LoadWord(kDoneResult);
  while (LoadWord(kDoneResult) == 0xFFFFFFFF) InvokeIndirectCpu(kDvdGetDriveStatus, ctx);
  StoreByte(kBuffer + LoadWord(kDoneResult), 0);
  ctx->r[3] = 1;  // part 1: the greeting
  ctx->r[4] = greetingEntry;
  ctx->r[5] = LoadWord(kDoneResult);
  ctx->r[6] = queuedBefore;
  InvokeDirectCpu<kDiscReport>(ctx);

  ctx->r[3] = kPathNumbers;
  InvokeIndirectCpu(kDvdConvertPathToEntrynum, ctx);
  const uint32_t numbersEntry = ctx->r[3];
  ctx->r[4] = kFileInfo;
  InvokeIndirectCpu(kDvdFastOpen, ctx);
  StoreWord(kDoneResult, 0xFFFFFFFF);
  ctx->r[3] = kFileInfo;
  ctx->r[4] = kBuffer;
  ctx->r[5] = 32;
  ctx->r[6] = 16;
  ctx->r[7] = kReadDone;
  ctx->r[8] = 2;
  InvokeIndirectCpu(kDvdReadAsyncPrio, ctx);
  while (LoadWord(kDoneResult) == 0xFFFFFFFF) InvokeIndirectCpu(kDvdGetDriveStatus, ctx);
  ctx->r[3] = 2;  // part 2: a slice of the numbers
  ctx->r[4] = numbersEntry;
  ctx->r[5] = LoadWord(kDoneResult);
  ctx->r[6] = 0;
  InvokeDirectCpu<kDiscReport>(ctx);
  ctx->lr = savedLr;
}

namespace {

// r3 = part, r4 = entry number, r5 = bytes read, r6 = callback result seen before the poll.
void DiscReport(CpuContext* ctx) {
  std::string bytes;
  for (uint32_t i = 0; i < ctx->r[5] && i < 256; ++i) bytes += char(LoadByte(kBuffer + i));
  if (ctx->r[3] == 1) {
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\0')) bytes.pop_back();
    std::printf("[guest] disc: entry %u read %u byte(s) after the poll (before: 0x%08X): %s\n", ctx->r[4], ctx->r[5],
                ctx->r[6], bytes.c_str());
  } else {
    std::string hex;
    for (unsigned char c : bytes) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", c);
      hex += h;
    }
    std::printf("[guest] disc: entry %u slice of %u byte(s): %s\n", ctx->r[4], ctx->r[5], hex.c_str());
  }
  std::fflush(stdout);
}

const bool kRegistered = RegisterNative(kDiscReport, "ExampleDiscReport", DiscReport);

}  // namespace
