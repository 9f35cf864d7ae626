// Least form of frame interpolation: the target is remembered, no extra
// frames are made.
#include "halden/gfx/device.h"
#include "halden/gx/frame_interpolation.h"

namespace halden::gx {
namespace detail {
std::uint32_t g_frameInterpolationFps = 0;
}
void set_frame_interpolation_fps(std::uint32_t fps) { detail::g_frameInterpolationFps = fps; }
void report_producer_paced(bool) {}
// Nothing is recorded for extra frames.
InterpolationRecord record_interpolation_draw(const FrameInterpolationDrawIdentity&, const float (&)[4][4],
                                              std::uint16_t, const InterpolatedUniformLayout&) {
  return {};
}
bool frame_interpolation_replay_safe() { return false; }
void extend_interpolation_draw(std::uint16_t) {}
void get_frame_interpolation_diagnostics(HaldenFrameInterpolationDiagnostics& out) {
  out = {};
  out.targetFps = detail::g_frameInterpolationFps;
}
}  // namespace halden::gx
