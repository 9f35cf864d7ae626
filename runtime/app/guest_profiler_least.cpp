// Least form until the guest profiler exists: no trigger is read.
#include "runtime/app/guest_profiler.h"

namespace GuestProfiler {
void OnFramePresented() {}
}  // namespace GuestProfiler
