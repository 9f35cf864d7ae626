/*
 * Serves the guest's ARAM calls from one host buffer. Arguments arrive in the guest registers from
 * r3 up and results go back in r3. Both transfer calls end in AramCopy, which finishes the copy
 * before returning; the guest still learns of completion through a callback queued afterwards.
 */
#include "runtime/audio/aram.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/audio/audio_replacements.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/disc/dvd_read_cache.h"
#include "runtime/os/os_hooks.h"

namespace {

std::vector<uint8_t>& Aram() {
  static std::vector<uint8_t> aram(kAramSize, 0);
  return aram;
}

uint32_t g_arDmaCallback = 0;

constexpr uint32_t kTracedTransfers = 400;
uint32_t g_tracedTransfers = 0;

bool TraceIo() {
  static const bool on = std::getenv("TARVIK_TRACE_IO") != nullptr;
  return on;
}

}  // namespace

uint8_t* GcAramHostBase() { return Aram().data(); }

void QueueGuestCallback(uint32_t callback, uint32_t r3, uint32_t r4) { QueueDvdCallback(callback, int32_t(r3), r4); }

void AramCopy(uint32_t type, uint32_t main, uint32_t aram, uint32_t length) {
  std::vector<uint8_t>& buffer = Aram();
  // For example, 0xC0123456 and 0x00123456 both become 0x80123456.
  main = (main & 0x1FFFFFFu) | 0x80000000u;  // any mirror names the same bytes
  // Comparing length with the room left avoids the wrap that aram + length could suffer: at
  // 0xFFFF00 there are 0x100 bytes left, so a length of 0x200 is refused.
  if (aram >= kAramSize || length > kAramSize - aram || !Memory::Contains(main, length)) {
    std::fprintf(stderr, "[os] [aram] bad DMA type %u main 0x%08X aram 0x%08X len 0x%X\n", type, main, aram, length);
    return;
  }
  if (TraceIo() && g_tracedTransfers < kTracedTransfers) {
    ++g_tracedTransfers;
    std::fprintf(stderr, "[os] [aram] %s main 0x%08X aram 0x%08X len 0x%X\n", type ? "from-aram" : "to-aram", main, aram,
                 length);
  }
  if (length == 0) return;
  uint8_t* guest = Memory::GetPointer(main, length);
  if (type != 0) {
    std::memcpy(guest, buffer.data() + aram, length);
    // Only this direction changes guest memory, and the report comes after the bytes are in place.
    OsHooks::GuestRamWritten(main, length);
  } else {
    std::memcpy(buffer.data() + aram, guest, length);
  }
}

void ARInit_Gc(CpuContext* ctx) {
  Aram();
  std::fprintf(stderr, "[os] [aram] ARInit: %u MB host ARAM\n", 16u);
  ctx->r[3] = kAramUserBase;
}

void ARGetBaseAddress_Gc(CpuContext* ctx) { ctx->r[3] = kAramUserBase; }
void ARGetSize_Gc(CpuContext* ctx) { ctx->r[3] = kAramSize; }

void ARRegisterDMACallback_Gc(CpuContext* ctx) {
  const uint32_t previous = g_arDmaCallback;
  g_arDmaCallback = ctx->r[3];
  ctx->r[3] = previous;
}

// Copies finish inside the call that starts them, so no transfer is in progress when the guest
// asks.
void ARGetDMAStatus_Gc(CpuContext* ctx) { ctx->r[3] = 0; }

void ARStartDMA_Gc(CpuContext* ctx) {
  AramCopy(ctx->r[3], ctx->r[4], ctx->r[5], ctx->r[6]);
  // Queued even after a refused copy, so a guest waiting for completion still gets its callback.
  QueueDvdCallback(g_arDmaCallback, 0, 0);
}

void ARQInit_Gc(CpuContext*) {}

void ARQPostRequest_Gc(CpuContext* ctx) {
  const uint32_t request = ctx->r[3], owner = ctx->r[4], type = ctx->r[5];
  const uint32_t source = ctx->r[7], destination = ctx->r[8], length = ctx->r[9], callback = ctx->r[10];
  Memory::Write32(request + ArqRequest::kNext, 0);
  Memory::Write32(request + ArqRequest::kOwner, owner);
  Memory::Write32(request + ArqRequest::kType, type);
  Memory::Write32(request + ArqRequest::kSource, source);
  Memory::Write32(request + ArqRequest::kDestination, destination);
  Memory::Write32(request + ArqRequest::kLength, length);
  Memory::Write32(request + ArqRequest::kCallback, callback);
  // Source and destination change places with the type, while AramCopy takes the main memory
  // address first: for type 0 that is the source, otherwise the destination.
  if (type == 0) AramCopy(0, source, destination, length);
  else AramCopy(1, destination, source, length);
  // The callback receives the request's guest address in r3.
  QueueDvdCallback(callback, int32_t(request), 0);
}
