// The guest profiler's once-per-frame hook.
#pragma once

namespace GuestProfiler {
// Reads the profiling trigger on its first call and starts the sampler when asked.
void OnFramePresented();
}  // namespace GuestProfiler
