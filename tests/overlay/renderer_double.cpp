/*
 * Stands in for the renderer at link time: calls that flip a switch are logged as text, and
 * queries answer from namespace variables a test sets beforehand. The display mode joins the two,
 * since setting it also changes what the next query returns. The state is global and outlives a
 * test, so call Reset before relying on the log or the defaults.
 */
#include "tests/overlay/renderer_double.h"

#include "halden/gfx/pipeline_cache.h"

namespace corvath::testing::renderer {
std::vector<std::string> calls;
int32_t grantedMode = -1;
uint32_t displayMode = 1;
uint32_t queuedPipelines = 0;
uint32_t backend = HALDEN_BACKEND_OPENGLES;
int pictureWidth = 640, pictureHeight = 480;
HaldenPresentTiming timing{};

void Reset() {
  // These values repeat the initializers above, so change both together.
  calls.clear();
  grantedMode = -1;
  displayMode = 1;
  queuedPipelines = 0;
  backend = HALDEN_BACKEND_OPENGLES;
  pictureWidth = 640;
  pictureHeight = 480;
  timing = {};
}

std::vector<std::string> Calls(const std::string& prefix) {
  std::vector<std::string> out;
  // rfind from position 0 can match only at the start, so "vsync" does not find "set_vsync(1)".
  for (const std::string& c : calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

namespace {
void Record(const char* name, long long value) { calls.push_back(std::string(name) + "(" + std::to_string(value) + ")"); }
}  // namespace
}  // namespace corvath::testing::renderer

namespace r = corvath::testing::renderer;

// The wrapped names are the mangled ones, so the wrappers have C linkage.
extern "C" {
void __wrap__Z23halden_set_display_modej(uint32_t mode) {
  // The log keeps the mode asked for: with grantedMode 0, a request for 2 logs
  // "set_display_mode(2)" but reads back as 0.
  r::Record("set_display_mode", mode);
  r::displayMode = r::grantedMode < 0 ? mode : uint32_t(r::grantedMode);
}
uint32_t __wrap__Z23halden_get_display_modev() { return r::displayMode; }
void __wrap__Z16halden_set_vsyncb(bool on) { r::Record("set_vsync", on); }
void __wrap__Z34halden_set_frame_interpolation_fpsj(uint32_t fps) { r::Record("set_frame_interpolation_fps", fps); }
void __wrap__Z30halden_set_disable_copy_filterb(bool on) { r::Record("set_disable_copy_filter", on); }
void __wrap__Z23HaldenSetTexturePatchesb(bool on) { r::Record("set_texture_patches", on); }
void __wrap__Z20HaldenGetPictureSizePjS_(uint32_t* w, uint32_t* h) {
  if (w) *w = r::pictureWidth;
  if (h) *h = r::pictureHeight;
}
uint32_t __wrap__Z18halden_get_backendv() { return r::backend; }
void __wrap__Z25halden_get_present_timingP19HaldenPresentTiming(HaldenPresentTiming* out) { *out = r::timing; }
bool __wrap__Z28halden_wait_for_frame_workerv() { return true; }
void __wrap_halden_set_skip_unready_pipelines(bool on) { r::Record("set_skip_unready_pipelines", on); }
uint32_t __wrap_halden_get_queued_pipeline_count() { return r::queuedPipelines; }
}
