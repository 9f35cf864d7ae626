// Least form of the overlay's display options until the settings overlay
// exists: values held for the process, not applied or saved.
#include "runtime/overlay/overlay_services.h"

namespace settings_overlay {
namespace {
struct Options {
  float renderScale = 1;
  int aspect = 1;
  bool showFps = false, frameGraph = false, spinningCoins = true, vsync = true;
} g_options;
}  // namespace

float RenderScale() { return g_options.renderScale; }
void SetRenderScale(float scale) { g_options.renderScale = scale; }
int Aspect() { return g_options.aspect; }
void SetAspect(int aspect) { g_options.aspect = aspect; }
bool ShowFps() { return g_options.showFps; }
void SetShowFps(bool on) { g_options.showFps = on; }
bool FrameGraph() { return g_options.frameGraph; }
void SetFrameGraph(bool on) { g_options.frameGraph = on; }
bool SpinningCoins() { return g_options.spinningCoins; }
void SetSpinningCoins(bool on) { g_options.spinningCoins = on; }
bool VSync() { return g_options.vsync; }
void SetVSync(bool on) { g_options.vsync = on; }
}  // namespace settings_overlay
