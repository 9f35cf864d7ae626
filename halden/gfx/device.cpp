#include "halden/gfx/device.h"

#include "halden/window/vi.h"

namespace {
halden::gfx::DeviceServices* g_services = nullptr;
}

namespace halden {

std::recursive_mutex& renderer_gpu_mutex() {
  static std::recursive_mutex m;
  return m;
}

std::uint64_t wait_for_frame_worker_sealed() {
  return g_services ? g_services->wait_for_frame_worker_sealed() : 0;
}

}  // namespace halden

namespace halden::gfx {

DeviceServices* set_device_services(DeviceServices* services) {
  DeviceServices* old = g_services;
  g_services = services;
  return old;
}

bool staging_has_space(const StagingNeed& need) {
  return g_services ? g_services->staging_has_space(need) : false;
}
Range push_verts(const std::uint8_t* data, std::uint64_t size) {
  return g_services ? g_services->push_verts(data, size) : Range{};
}
void split_staging_batch() {
  if (g_services) g_services->split_staging_batch();
}
void push_draw_command(const halden::gx::DrawData& draw) {
  if (g_services) g_services->push_draw_command(draw);
}
void set_viewport(const halden::webgpu::Viewport& vp) {
  if (g_services) g_services->set_viewport(vp);
}
void set_scissor(const ClipRect& rect) {
  if (g_services) g_services->set_scissor(rect);
}
std::uint64_t get_render_target_size() {
  return g_services ? g_services->get_render_target_size() : 0;
}
bool is_offscreen() { return g_services && g_services->is_offscreen(); }
std::uint32_t current_frame() { return g_services ? g_services->current_frame() : 0; }

void push_debug_group(std::string_view) {}
void insert_debug_marker(std::string_view) {}

}  // namespace halden::gfx

extern "C" void halden_pop_debug_group() {}

namespace halden::vi {
std::uint64_t configured_fb_size() {
  if (g_services) return g_services->configured_fb_size();
  const Size size = render_mode_size();
  return std::uint64_t{size.height} << 32 | size.width;
}
}  // namespace halden::vi

namespace halden::window {
void (*g_onRenderTargetResized)() = nullptr;
}
