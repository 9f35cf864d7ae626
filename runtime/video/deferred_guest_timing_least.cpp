// Least form until the guest-RAM write tracking exists: no renderer reads
// guest RAM, so there are no hooks to install.
#include "runtime/video/deferred_guest_timing.h"

namespace GxGuestWrite {
void InstallHaldenHooks() {}
}  // namespace GxGuestWrite
