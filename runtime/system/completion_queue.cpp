// The one completion queue of the console services' guest callbacks, drained
// at the guest OS's alarm processing so that each callback runs at a safe point.
#include <cstdio>
#include <deque>
#include <mutex>

#include "runtime/core/cpu_context.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/system/completion_pumps.h"

namespace {

std::mutex g_pendingNandCallbackMutex;
std::deque<PendingNandCallback> g_pendingNandCallbacks;
thread_local int g_nandCallbackDrainDepth = 0;

struct DrainDepthScope {
  DrainDepthScope() { ++g_nandCallbackDrainDepth; }
  ~DrainDepthScope() { --g_nandCallbackDrainDepth; }
};

const TranslatedFunctionInfo* Lookup(uint32_t callback) {
  if (TranslatedFunctionRegistry::lookupPublished_.load(std::memory_order_acquire)) return ResolveThroughMemo(callback);
  return TranslatedFunctionRegistry::FindByAddressPtrSlow(callback);
}

}  // namespace

void NandQueueIosCallback(uint32_t callback, int32_t result, uint32_t argument) {
  if (callback == 0) return;
  std::lock_guard lock(g_pendingNandCallbackMutex);
  g_pendingNandCallbacks.push_back({callback, result, argument});
}

size_t PendingNandCallbackCount() {
  std::lock_guard lock(g_pendingNandCallbackMutex);
  return g_pendingNandCallbacks.size();
}

bool NandProcessPendingCallbacks(CpuContext* ctx, int count) {
  if (count <= 0 || g_nandCallbackDrainDepth != 0) return false;
  DrainDepthScope depth;
  const int limit = count >= 65 ? count : 64;
  bool took = false;
  for (int n = 0; n < limit; ++n) {
    PendingNandCallback entry;
    {
      std::lock_guard lock(g_pendingNandCallbackMutex);
      if (g_pendingNandCallbacks.empty()) return took;
      entry = g_pendingNandCallbacks.front();
      g_pendingNandCallbacks.pop_front();
    }
    took = true;
    if (entry.callback == 0) continue;
    if (!Lookup(entry.callback)) {
      std::fprintf(stderr, "[nand] InvokeNandCallback: callback 0x%08X not found in registry\n", entry.callback);
      continue;
    }
    if (ctx) {
      CpuContext copy = *ctx;
      copy.r[3] = uint32_t(entry.result);
      copy.r[4] = entry.argument;
      CpuContextScope scope(&copy);
      InvokeIndirectCpu(entry.callback, &copy);
    } else {
      CpuContext* persistent = GetPersistentCpuContext();
      persistent->r[3] = uint32_t(entry.result);
      persistent->r[4] = entry.argument;
      InvokeIndirectCpu(entry.callback, persistent);
    }
  }
  return true;
}
