// Least forms until the settings overlay exists: no overlay is drawn and no
// start-up screen is shown.
#include "runtime/overlay/overlay_services.h"

namespace settings_overlay {
void InitializeRuntimeSettings() {}
void HandleEvents(const HaldenEvent*) {}
void Draw() {}
void AdvancePresentedFrame() {}
bool StartupScreenVisible() { return false; }
bool VSync() { return true; }
void ReleaseControllers() {}
}  // namespace settings_overlay
