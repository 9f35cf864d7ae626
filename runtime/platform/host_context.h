// The runtime's only layer over host fibers, used by the guest fiber manager.
// A handle is an opaque fiber pointer; null means none.
#pragma once

#include <cstdint>

#include "runtime/platform/fibers.h"

namespace HostContext {

using Handle = void*;
using StartRoutine = void (*)(void* parameter);

// Makes the calling thread a fiber (or takes the fiber it already is).
bool InitializeScheduler(Handle* out);
// Turns the thread back, only if InitializeScheduler converted it.
void ShutdownScheduler(Handle handle);
Handle Create(uint64_t stackSize, StartRoutine routine, void* parameter);
void Destroy(Handle handle);
bool IsCurrent(Handle handle);
// Returns when some fiber switches back to the caller's, with the MXCSR then
// in force (read by the switch itself).
uint32_t Switch(Handle handle);
// The calling thread's fiber, null when it is not one.
inline Handle Current() { return GetCurrentFiber(); }

}  // namespace HostContext
