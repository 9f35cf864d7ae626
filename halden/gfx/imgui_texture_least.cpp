// Least form of the Dear ImGui texture upload until the ImGui renderer lands:
// ids are handed out in order and nothing is uploaded.
#include <atomic>

#include "halden/halden.h"

namespace {
constexpr std::uint32_t kMaxTextureSide = 8192;  // WebGPU's default 2-D limit
std::atomic<std::uint64_t> g_nextId{1};
}  // namespace

std::uint64_t halden_imgui_add_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) {
  if (width == 0 || height == 0 || width > kMaxTextureSide || height > kMaxTextureSide || !rgba) return 0;
  return g_nextId.fetch_add(1, std::memory_order_relaxed);
}
