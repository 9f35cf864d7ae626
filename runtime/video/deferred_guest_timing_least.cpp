// Least forms until the video interface's deferred retraces and the guest-RAM
// write tracking exist: with no frame worker nothing ever waits, and no
// renderer reads guest RAM.
#include "runtime/video/deferred_guest_timing.h"

void VI_HLE_ProcessRetracesDeferred(int) {}

namespace GxGuestWrite {
void InstallHaldenHooks() {}
}  // namespace GxGuestWrite
