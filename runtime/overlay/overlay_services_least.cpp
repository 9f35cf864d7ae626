// Least forms until the settings overlay exists: no overlay is drawn and no
// start-up screen is shown.
#include "runtime/overlay/overlay_services.h"

#include "runtime/input/controller_mapping_wizard.h"
#include "runtime/input/input_bindings.h"

namespace settings_overlay {
// The real overlay's start-up does the same: bindings from Config.toml, then
// the wizard's mappings (SDL takes them before its gamepad part starts).
void InitializeRuntimeSettings() {
  InputBindings::Reload();
  controller_mapping_wizard::LoadPersistedMappings();
}
void HandleEvents(const HaldenEvent*) {}
void Draw() {}
void AdvancePresentedFrame() {}
bool StartupScreenVisible() { return false; }
void NotifyStrapInputAccepted() {}
bool VSync() { return true; }
void ReleaseControllers() {}
}  // namespace settings_overlay
