// Guest timing serviced while the main thread blocks outside the scheduler
// (the wait for the renderer's frame worker).
#pragma once

// Runs at most `limit` due retraces on a copy of the current context.
void VI_HLE_ProcessRetracesDeferred(int limit);

namespace GxGuestWrite {
// Hands the renderer the guest-RAM write generation and notify hooks.
void InstallHaldenHooks();
}
