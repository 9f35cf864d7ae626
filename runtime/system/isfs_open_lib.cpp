// The SDK's file-system library start-up. Past the title's data folder it
// replays the SDK's own I/O heap set-up; the small-data offsets, the two
// routines and the heap size belong to the SDK build these were written for.
#include <cstdio>

#include "runtime/core/cpu_context.h"
#include "runtime/core/direct_call_stubs.h"
#include "runtime/core/memory.h"
#include "runtime/system/nand_functions.h"
#include "runtime/system/nand_host_files.h"

namespace {

constexpr uint32_t kHeapSize = 0x1540;
constexpr uint32_t kReturnAddress = 0x80293C70;
constexpr uint32_t kAllocateArena = 0x802950F0;
constexpr uint32_t kCreateHeap = 0x80296710;

}  // namespace

void ISFS_OpenLib_Initialize(CpuContext* ctx) {
  char title[40];
  std::snprintf(title, sizeof title, "title/00010000/%08x/data", RuntimeNand::CurrentTessaryTitleIdLo());
  RuntimeNand::CreateDirectoryPath(RuntimeNand::GetNandBasePath() / title);
  if (!ctx || ctx->r[13] == 0) return;
  const uint32_t s = ctx->r[13];
  const uint32_t first = Memory::Read32(s - 0x7B5C);
  if (first != 0) {
    Memory::Write32(s - 0x6F38, Memory::Read32(s - 0x6F24));
    Memory::Write32(s - 0x6F34, Memory::Read32(s - 0x6F20));
  }
  const uint32_t length = (Memory::Read32(s - 0x6F38) + 31) & ~31u;
  Memory::Write32(s - 0x6F40, length);
  Memory::Write32(s - 0x7B60, 1);
  if (length == 0) return;
  const uint32_t r3 = ctx->r[3], r4 = ctx->r[4], r5 = ctx->r[5], lr = ctx->lr;
  if (first != 0) {
    if (Memory::Read32(s - 0x6F34) < length + kHeapSize) return;
    ctx->r[3] = length + kHeapSize;
    ctx->lr = kReturnAddress;
    InvokeDirectCpu<kAllocateArena>(ctx);
    Memory::Write32(s - 0x7B5C, 0);
  }
  ctx->r[3] = length;
  ctx->r[4] = kHeapSize;
  ctx->lr = kReturnAddress;
  InvokeDirectCpu<kCreateHeap>(ctx);
  Memory::Write32(s - 0x6F30, ctx->r[3]);
  ctx->r[3] = r3;
  ctx->r[4] = r4;
  ctx->r[5] = r5;
  ctx->lr = lr;
}

void ISFS_OpenLib_HLE_80169BCC(CpuContext* ctx) {
  ISFS_OpenLib_Initialize(ctx);
  if (ctx) ctx->r[3] = 0;
}
