// Least forms of the device's frame-buffer copies and offscreen targets until
// the frame recording resolves passes: nothing is recorded.
#include "halden/gfx/device.h"
#include "halden/log.h"

namespace halden::gfx {
namespace {
const Module Log{"halden::gfx"};
}

void DeviceServices::resolve_pass(std::shared_ptr<TextureRef>, ClipRect, bool, bool, bool, std::array<float, 4>, float,
                                  std::uint32_t, const float*, bool, const std::uint32_t*, bool, float, bool, bool,
                                  bool) {
  // The count outlives the call, so the warning is logged for the first four dropped passes and a
  // caller that resolves each frame does not flood the log.
  static int reports = 0;
  if (reports < 4) {
    ++reports;
    Log.report(HALDEN_LOG_WARNING, "Dropping resolve pass without an active render pass");
  }
}
// Adds no patch and leaves both textures untouched; the false is the caller's sign to go on
// without one.
bool DeviceServices::add_resolve_patch(const std::shared_ptr<TextureRef>&, const std::shared_ptr<TextureRef>&,
                                       std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  return false;
}
void DeviceServices::begin_offscreen(std::uint32_t, std::uint32_t) {}
void DeviceServices::end_offscreen() {}
// Neither callback is run before false is returned, so work that a caller puts in them does not
// happen here.
bool DeviceServices::submit_recorded_passes(const char*, const char*, const std::function<void(WGPUCommandEncoder)>&,
                                            const std::function<void()>&) {
  return false;
}

}  // namespace halden::gfx
