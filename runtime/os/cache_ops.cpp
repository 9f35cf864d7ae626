/*
 * Carries out the SDK's cache calls as plain memory work. Range calls are widened to whole 32-byte
 * lines and reported through GuestRamWritten without moving a byte; the zeroing and locked-cache
 * calls change memory first and report only if that succeeded. Ranges outside guest memory are
 * logged and skipped instead of stopping the program.
 */
#include "runtime/os/cache_ops.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/os/os_hooks.h"

namespace {

constexpr uint64_t kLine = 32;

// Address 0x80001010 with length 0x20 touches two lines, so 0x80001000 with size 0x40 is reported.
void DcRangeOp(const char* name, uint32_t address, uint32_t length) {
  if (length == 0) return;
  const uint64_t start = address & ~(kLine - 1);
  const uint64_t end = (uint64_t(address) + length + kLine - 1) & ~(kLine - 1);
  // The sums are 64-bit, so a range running past the top of the address space is caught here
  // instead of wrapping to a low address.
  if (end <= start || uint64_t(address) + length > 0xFFFFFFE0u) return;
  const uint64_t size = end - start;
  if (Memory::Contains(uint32_t(start), size)) {
    OsHooks::GuestRamWritten(uint32_t(start), uint32_t(size));
    return;
  }
  std::fprintf(stderr, "[os] %s: range 0x%" PRIx64 " len=0x%" PRIx64 " outside guest memory; skipping\n", name, start,
               size);
}

void LogCopyFault(const char* name, const Memory::AccessViolation& e, uint64_t length) {
  std::fprintf(stderr, "[os] %s: memory access failed @0x%" PRIx32 " len=0x%" PRIx64 " (%s)\n", name, e.address, length,
               e.reason.c_str());
}

// Both ranges are resolved before a byte moves, so a fault leaves the destination as it was. The
// ranges may overlap. A zero length succeeds without a copy.
bool CopyGuestRange(uint32_t destination, uint32_t source, uint32_t length, const char* name) {
  if (length == 0) return true;
  try {
    uint8_t* to = Memory::GetPointer(destination, length);
    const uint8_t* from = Memory::GetPointer(source, length);
    std::memmove(to, from, length);
    return true;
  } catch (const Memory::AccessViolation& e) {
    LogCopyFault(name, e, length);
    return false;
  }
}

void BlockCopy(CpuContext* ctx, const char* name) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t blocks = ctx->r[5] & 0x7F;
  // A count of 0 stands for the full 128 blocks, 4096 bytes; a count of 3 gives 96.
  const uint32_t bytes = blocks ? blocks * 32 : 4096;
  if (CopyGuestRange(ctx->r[3], ctx->r[4], bytes, name)) OsHooks::GuestRamWritten(ctx->r[3], bytes);
}

}  // namespace

void DCInvalidateRange_801a1600(uint32_t a, uint32_t n) { DcRangeOp("DCInvalidateRange_801a1600", a, n); }
void DCFlushRange_801a162c(uint32_t a, uint32_t n) { DcRangeOp("DCFlushRange_801a162c", a, n); }
void DCStoreRange_801a165c(uint32_t a, uint32_t n) { DcRangeOp("DCStoreRange_801a165c", a, n); }
void DCFlushRangeNoSync_801a168c(uint32_t a, uint32_t n) { DcRangeOp("DCFlushRangeNoSync_801a168c", a, n); }
void DCStoreRangeNoSync_801a16b8(uint32_t a, uint32_t n) { DcRangeOp("DCStoreRangeNoSync_801a16b8", a, n); }
void Cache_Maintenance_Stub() {}

void DCZeroRange_HLE_801a16e4(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t address = ctx->r[3], length = ctx->r[4];
  if (length == 0) return;
  const uint32_t start = address & ~31u;
  // The bytes before the address in its first line are added before rounding up, so the last line
  // is covered too.
  const uint32_t size = (length + (address & 31u) + 31u) & ~31u;
  try {
    std::memset(Memory::GetPointer(start, size), 0, size);
  } catch (const Memory::AccessViolation& e) {
    LogCopyFault("DCZeroRange", e, size);
    return;
  }
  OsHooks::GuestRamWritten(start, size);
}

void LCLoadBlocks_HLE_801a1894(CpuContext* ctx) { BlockCopy(ctx, "LCLoadBlocks"); }
void LCStoreBlocks_HLE_801a18b8(CpuContext* ctx) { BlockCopy(ctx, "LCStoreBlocks"); }

uint32_t LCStoreData_HLE_801a18dc(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t destination = ctx->r[3], source = ctx->r[4], length = ctx->r[5];
  if (CopyGuestRange(destination, source, length, "LCStoreData") && length != 0)
    OsHooks::GuestRamWritten(destination, length);
  // Rounds up to 4096-byte pieces: 4096 gives 1, 4097 gives 2, and 0 gives 0.
  const uint32_t transactions = uint32_t((uint64_t(length) + 4095) / 4096);
  ctx->r[3] = transactions;
  return transactions;
}

// Copies are finished when the store call returns, so nothing is ever queued.
uint32_t LCQueueLength_HLE_801a197c() { return 0; }
void LCQueueWait_HLE_801a1988() {}
