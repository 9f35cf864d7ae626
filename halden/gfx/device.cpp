#include "halden/gfx/device.h"

#include <xxhash.h>

#include "halden/gfx/pipeline_config.h"
#include "halden/window/vi.h"

namespace {
halden::gfx::DeviceServices* g_services = nullptr;
std::uint32_t g_uniformAlignment = 64;
// Stands in for the uniform staging buffer while no device is installed.
alignas(16) std::uint8_t g_uniformScratch[8192];

template <typename T>
std::uint64_t pipeline_hash(const T& config, halden::gfx::ShaderType type) {
  return XXH3_64bits_withSeed(&config, sizeof(T), static_cast<std::uint64_t>(type));
}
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

RendererStats g_stats;

MappedUniform DeviceServices::map_uniform(std::uint32_t size) {
  const std::uint32_t n = size <= sizeof(g_uniformScratch) ? size : 0;
  return {ByteBuffer::view(g_uniformScratch, n), Range{0, n}};
}
std::uint64_t DeviceServices::pipeline_ref(const halden::gx::PipelineConfig& config) {
  return pipeline_hash(config, ShaderType::GX);
}
std::uint64_t DeviceServices::pipeline_ref(const clear::PipelineConfig& config) {
  return pipeline_hash(config, ShaderType::Clear);
}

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
std::uint32_t get_sample_count() { return g_services ? g_services->get_sample_count() : 1; }
MappedUniform map_uniform(std::uint32_t size) {
  if (g_services) return g_services->map_uniform(size);
  const std::uint32_t n = size <= sizeof(g_uniformScratch) ? size : 0;
  return {ByteBuffer::view(g_uniformScratch, n), Range{0, n}};
}
std::uint64_t pipeline_ref(const halden::gx::PipelineConfig& config) {
  return g_services ? g_services->pipeline_ref(config) : pipeline_hash(config, ShaderType::GX);
}
std::uint64_t pipeline_ref(const clear::PipelineConfig& config) {
  return g_services ? g_services->pipeline_ref(config) : pipeline_hash(config, ShaderType::Clear);
}

void set_uniform_alignment(std::uint32_t alignment) {
  if (alignment && (alignment & (alignment - 1)) == 0) g_uniformAlignment = alignment;
}
std::uint32_t uniform_alignment() { return g_uniformAlignment; }
std::uint32_t align_uniform(std::uint32_t size) {
  return (size + g_uniformAlignment - 1) & ~(g_uniformAlignment - 1);
}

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
