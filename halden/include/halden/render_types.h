// Small records the renderer passes between its layers.
#pragma once
#include <cstdint>

namespace halden::webgpu {
struct Viewport {
  float left = 0, top = 0, width = 0, height = 0, znear = 0, zfar = 0;
  bool operator==(const Viewport&) const = default;
};
}  // namespace halden::webgpu

namespace halden::gfx {
struct ClipRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ClipRect&) const = default;
};
}  // namespace halden::gfx
