/*
 * Maps a small context interface onto fibers and remembers per thread whether InitializeScheduler
 * converted it, so that ShutdownScheduler undoes only its own conversion.
 */
#include "runtime/platform/host_context.h"

#include "runtime/platform/fibers.h"

namespace HostContext {
namespace {
thread_local bool g_convertedScheduler = false;
}  // namespace

bool InitializeScheduler(Handle* out) {
  Handle handle = ConvertThreadToFiber(nullptr);
  g_convertedScheduler = handle != nullptr;
  // A null result covers a thread that already is a fiber; that fiber is used instead and is left
  // in place at shutdown.
  if (!handle) handle = GetCurrentFiber();
  *out = handle;
  return handle != nullptr;
}

void ShutdownScheduler(Handle handle) {
  if (handle && g_convertedScheduler) ConvertFiberToThread();
  g_convertedScheduler = false;
}

Handle Create(uint64_t stackSize, StartRoutine routine, void* parameter) {
  return CreateFiber(static_cast<size_t>(stackSize), routine, parameter);
}

void Destroy(Handle handle) {
  if (handle) DeleteFiber(handle);
}

bool IsCurrent(Handle handle) { return handle != nullptr && handle == GetCurrentFiber(); }

uint32_t Switch(Handle handle) { return SwitchToFiber(handle); }

}  // namespace HostContext
