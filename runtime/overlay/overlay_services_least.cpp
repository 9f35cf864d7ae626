// Least forms until the settings overlay and Discord presence exist: no
// overlay is drawn, no start-up screen is shown and no presence connects.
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

namespace DiscordPresence {
void Initialize(const std::string&, const std::string&) {}
void Shutdown() {}
}  // namespace DiscordPresence
