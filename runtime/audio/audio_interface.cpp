/*
 * Records what the game programs for audio DMA: one call sets the block, another the callback, and
 * a third marks it running and opens the output. The state lives in g_ai, whose lock each function
 * drops before it calls OpenOutput. The callback and the initialised mark are also kept in the
 * library's words in guest memory.
 */
#include "runtime/audio/audio_interface.h"

#include <cstdio>

#include "runtime/audio/audio_output.h"
#include "runtime/audio/audio_replacements.h"
#include "runtime/audio/mix_memory.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"

AiState g_ai;

namespace {

constexpr uint32_t kOutputRate = 32000;

}  // namespace

bool OpenOutput(uint32_t rate, const char* caller) {
  if (AudioBackend::Instance().Init(rate, 2)) return true;
  std::fprintf(stderr, "[audio] %s: %s\n", caller, "audio backend init failed");
  return false;
}

void AIInit_801240b0(CpuContext* ctx) {
  const uint32_t stack = ctx->r[3];
  // Read before the words are written, since both tests below depend on it: a second AIInit keeps
  // the registered callback and only sets the rate and opens the output.
  const uint32_t initialised = AxDspHle::ReadGuestU32OrZero(kAiInitializedWord);
  {
    std::lock_guard lock(g_ai.lock);
    g_ai.sampleRate = kOutputRate;
    if (initialised != 1) {
      g_ai.dmaCallback = 0;
      g_ai.callbackMissingLogged = false;
      g_ai.readFailureLogged = false;
    }
  }
  if (initialised != 1) {
    Memory::TryWrite32(kAiDmaCallbackWord, 0);
    Memory::TryWrite32(kAiInCallbackWord, 0);
    Memory::TryWrite32(kAiCallbackStackWord, stack);
    Memory::TryWrite32(kAiInitializedWord, 1);
  }
  if (!OpenOutput(kOutputRate, "AIInit")) return;
  std::fprintf(stderr, "[audio] AIInit_801240b0 called: Audio subsystem initialized (HLE)\n");
}

void AIInitDMA_80123fcc(CpuContext* ctx) {
  const uint32_t start = ctx->r[3], length = ctx->r[4];
  std::lock_guard lock(g_ai.lock);
  // The running flag stays: a game that programs the next block from its
  // callback keeps streaming.
  g_ai.dmaStart = start;
  // Reported as a physical address on a 32-byte boundary: 0x80345678 becomes 0x00345660, while
  // dmaStart keeps the full address.
  g_ai.reportedStart = start & 0x1FFFFFE0u;
  // Rounds down to whole 32-byte units below 1 MiB: 0x283 becomes 0x280.
  g_ai.dmaLength = length & 0xFFFE0u;
  g_ai.bytesLeft = g_ai.dmaLength;
}

void AIRegisterDMACallback_80123f88(CpuContext* ctx) {
  const uint32_t callback = ctx->r[3];
  const uint32_t previous = AxDspHle::ReadGuestU32OrZero(kAiDmaCallbackWord);
  Memory::TryWrite32(kAiDmaCallbackWord, callback);
  {
    std::lock_guard lock(g_ai.lock);
    g_ai.dmaCallback = callback;
    g_ai.callbackMissingLogged = false;
  }
  ctx->r[3] = previous;
}

void AIStartDMA_80124048(CpuContext*) {
  {
    std::lock_guard lock(g_ai.lock);
    g_ai.sampleRate = kOutputRate;
    // Set whether or not the output then opens; a failed open does not clear it.
    g_ai.dmaRunning = true;
    g_ai.bytesLeft = g_ai.dmaLength;
    g_ai.nextEventTick = 0;
  }
  OpenOutput(kOutputRate, "AIStartDMA");
}

void AIClockInit_801A1138() {
  uint32_t rate;
  {
    // Copied out so that the lock is free again while the device opens.
    std::lock_guard lock(g_ai.lock);
    rate = g_ai.sampleRate;
  }
  OpenOutput(rate, "__AIClockInit");
}

uint32_t AICheckInit_80124094() { return AxDspHle::ReadGuestU32OrZero(kAiInitializedWord); }

uint32_t AIGetDMABytesLeft_8012405c() {
  std::lock_guard lock(g_ai.lock);
  return g_ai.bytesLeft;
}

uint32_t AIGetDMAStartAddr_8012406c() {
  std::lock_guard lock(g_ai.lock);
  return g_ai.reportedStart;
}

uint32_t AIGetDMALength_80124084() {
  std::lock_guard lock(g_ai.lock);
  return g_ai.dmaLength;
}

uint32_t AIGetDSPSampleRate_8012409c() {
  std::lock_guard lock(g_ai.lock);
  // A code, not a rate: 48000 gives 1, 32000 gives 0.
  return g_ai.sampleRate == 48000 ? 1 : 0;
}
