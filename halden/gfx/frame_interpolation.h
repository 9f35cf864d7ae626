// Frame interpolation as the renderer interface sets and reads it.
#pragma once
#include <cstdint>

#include "halden/halden.h"

namespace halden::gx {
namespace detail {
extern std::uint32_t g_frameInterpolationFps;  // 0 off
}
void set_frame_interpolation_fps(std::uint32_t fps);
// Whether the game thread met its frame budget.
void report_producer_paced(bool paced);
void get_frame_interpolation_diagnostics(HaldenFrameInterpolationDiagnostics& out);
}  // namespace halden::gx
