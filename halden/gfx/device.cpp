/*
 * Routes graphics calls through one global DeviceServices pointer, so callers need not check
 * whether a device is installed. With no device, the calls give neutral answers such as empty
 * ranges, null handles, zero sizes or false. The base-class defaults give similar answers, so an
 * implementation that draws nothing overrides little beyond the pure virtual methods. Some work is
 * done here: viewports are corrected before they reach the device, staging sizes are rounded to
 * the alignments, and pipelines and bind groups get ids by hashing. The pointer and the alignments
 * are plain globals without a lock, so set them before other threads make calls.
 */
#include "halden/gfx/device.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "halden/gfx/pipeline_config.h"
#include "halden/gfx/texture.h"
#include "halden/log.h"
#include "halden/webgpu/webgpu_abi.h"
#include "halden/window/vi.h"

namespace {
const halden::Module g_log{"halden::gfx"};
// Not owned: set_device_services swaps the pointer and deletes nothing, so the installer must keep
// the object alive while it is installed.
halden::gfx::DeviceServices* g_services = nullptr;
// Both alignments must stay powers of two, because the rounding below works with bit masks. The
// setters ignore other values.
std::uint32_t g_uniformAlignment = 64;
std::uint32_t g_storageAlignment = 256;

// Rounds up to a multiple of alignment: 100 bytes at alignment 64 become 128, and 128 stays 128.
// Size 0 still takes one full unit.
std::uint64_t round_staging(std::uint64_t size, std::uint32_t alignment) {
  if (size == 0) return alignment;
  // Checked before adding, since the sum would wrap round to a small size and pass as a fitting
  // allocation.
  if (size > UINT64_MAX - (alignment - 1))
    throw halden::gfx::StagingCapacityError("Staging allocation size overflow");
  // The mask is widened to 64 bits before it is inverted; a 32-bit mask would clear the upper half
  // of the size.
  return (size + alignment - 1) & ~std::uint64_t{alignment - 1};
}
// Stands in for the uniform staging buffer while no device is installed.
alignas(16) std::uint8_t g_uniformScratch[8192];

// The viewport WebGPU accepts nearest to a game's: finite, extents at least 0
// and at most the largest texture side, inside twice that side either way,
// depths within 0-1 and in order. A negative extent (the console mirrors)
// spans the same pixels unmirrored.
halden::webgpu::Viewport acceptable_viewport(halden::webgpu::Viewport vp) {
  // Kept so that the warning can show what was asked for beside what is drawn.
  const halden::webgpu::Viewport in = vp;
  // Comes first because NaN fails every comparison and would pass through the clamps below.
  for (float* f : {&vp.left, &vp.top, &vp.width, &vp.height, &vp.znear, &vp.zfar})
    if (!std::isfinite(*f)) *f = 0.0f;
  // Moves the origin to the other edge: left 600 with width -640 becomes left -40 with width 640.
  if (vp.width < 0) vp.left += vp.width, vp.width = -vp.width;
  if (vp.height < 0) vp.top += vp.height, vp.height = -vp.height;
  // At least 1, so the limits below stay usable even if the reported texture side is 0.
  const float side = float(std::max<std::uint32_t>(halden::gfx::max_texture_side(), 1));
  vp.width = std::min(vp.width, side);
  vp.height = std::min(vp.height, side);
  // Needs the width already limited to side, which keeps the upper bound above the lower one as
  // std::clamp requires. With side 8192 and width 640, left may lie between -16384 and 15743.
  vp.left = std::clamp(vp.left, -2 * side, 2 * side - 1 - vp.width);
  vp.top = std::clamp(vp.top, -2 * side, 2 * side - 1 - vp.height);
  vp.znear = std::clamp(vp.znear, 0.0f, 1.0f);
  vp.zfar = std::clamp(vp.zfar, 0.0f, 1.0f);
  if (vp.znear > vp.zfar) std::swap(vp.znear, vp.zfar);
  // Compares bytes rather than floats, so a viewport that needed no change is passed on without a
  // warning.
  if (std::memcmp(&vp, &in, sizeof vp) != 0) {
    // One counter shared by all viewports, so the cap applies to the warning as a whole and not to
    // each distinct viewport.
    static std::atomic<std::uint32_t> warned{0};
    g_log.warn_capped(warned, "viewport {},{} {}x{} depth {}-{} drawn as {},{} {}x{} depth {}-{}", in.left, in.top,
                      in.width, in.height, in.znear, in.zfar, vp.left, vp.top, vp.width, vp.height, vp.znear, vp.zfar);
  }
  return vp;
}

// Hashes the raw bytes of the record, padding included, so equal configurations get equal ids only
// if their padding bytes match too. The shader type as seed keeps GX and clear records with the
// same bytes apart.
template <typename T>
std::uint64_t pipeline_hash(const T& config, halden::gfx::ShaderType type) {
  return XXH3_64bits_withSeed(&config, sizeof(T), static_cast<std::uint64_t>(type));
}
}

namespace halden {

// The mutex is created on first use, so it is ready even for code that runs during static
// initialisation. Being recursive, it can be locked again by the thread that holds it.
std::recursive_mutex& renderer_gpu_mutex() {
  static std::recursive_mutex m;
  return m;
}

std::uint64_t wait_for_frame_worker_sealed() {
  return g_services ? g_services->wait_for_frame_worker_sealed() : 0;
}

}  // namespace halden

namespace halden::gfx {

// Gives out the scratch array from its start each time, so a later call reuses the bytes of an
// earlier one. A request above 8192 bytes gets a view and range of size 0, so check the size
// before writing.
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

// The defaults for staged data return an empty range and do not read the pointer.
Range DeviceServices::push_indices(const std::uint8_t*, std::uint64_t) { return {}; }
Range DeviceServices::push_uniform(const std::uint8_t*, std::uint64_t) { return {}; }
Range DeviceServices::push_storage(const std::uint8_t*, std::uint64_t) { return {}; }
std::uint64_t DeviceServices::staging_uniform_bytes(std::uint64_t size) {
  return round_staging(size, g_uniformAlignment);
}
std::uint64_t DeviceServices::staging_storage_bytes(std::uint64_t size) {
  return round_staging(size, g_storageAlignment);
}
// Sets nothing on the pass and leaves last alone, so it succeeds only when the wanted pipeline is
// already the one recorded there.
bool DeviceServices::bind_pipeline(std::uint64_t id, WGPURenderPassEncoder, std::uint64_t& last, bool) {
  return id == last;
}
// Fields are fed in one at a time, and handles count by their pointer value, so an id means
// nothing once those objects are gone. Entry order matters: the same entries listed in another
// order give another id.
std::uint64_t bind_group_key(const WGPUBindGroupDescriptor& d) {
  XXH3_state_t st;
  XXH3_64bits_reset(&st);
  const auto put = [&](const auto& v) { XXH3_64bits_update(&st, &v, sizeof v); };
  put(d.layout);
  put(d.entryCount);
  for (std::size_t i = 0; i < d.entryCount; ++i) {
    const WGPUBindGroupEntry& e = d.entries[i];
    put(e.binding);
    put(e.buffer);
    put(e.offset);
    put(e.size);
    put(e.sampler);
    put(e.textureView);
  }
  // Setting the lowest bit keeps a key from being 0, which bind_group_ref returns when no device
  // is installed. Digests that differ only in that bit share a key.
  return XXH3_64bits_digest(&st) | 1;
}
std::uint64_t DeviceServices::bind_group_ref(const WGPUBindGroupDescriptor& d) { return bind_group_key(d); }
WGPUSampler DeviceServices::sampler_ref(const WGPUSamplerDescriptor&) { return nullptr; }

std::uint32_t g_mergedDrawCallCount = 0;
// These handles start null and are only defined here; the device fills them in.
WGPUBindGroupLayout g_staticBindGroupLayout = nullptr;
WGPUBindGroupLayout g_uniformBindGroupLayout = nullptr;
WGPUBindGroup g_staticBindGroup = nullptr;
WGPUBindGroup g_uniformBindGroup = nullptr;
WGPUBuffer g_indexBuffer = nullptr;

// Without a device the data is dropped and the range is empty, so offset 0 with size 0 does not
// point at staged bytes.
Range push_indices(const std::uint8_t* data, std::uint64_t size) {
  return g_services ? g_services->push_indices(data, size) : Range{};
}
Range push_uniform(const std::uint8_t* data, std::uint64_t size) {
  return g_services ? g_services->push_uniform(data, size) : Range{};
}
Range push_storage(const std::uint8_t* data, std::uint64_t size) {
  return g_services ? g_services->push_storage(data, size) : Range{};
}
// The fallback rounds as the base class does, so size estimates agree with a device that keeps the
// default. Both paths can throw StagingCapacityError.
std::uint64_t staging_uniform_bytes(std::uint64_t size) {
  return g_services ? g_services->staging_uniform_bytes(size) : round_staging(size, g_uniformAlignment);
}
std::uint64_t staging_storage_bytes(std::uint64_t size) {
  return g_services ? g_services->staging_storage_bytes(size) : round_staging(size, g_storageAlignment);
}
// The result can be null, so test it before trying to extend the last draw.
halden::gx::DrawData* get_last_draw_command() {
  return g_services ? g_services->get_last_draw_command() : nullptr;
}
void push_draw_command(const clear::DrawData& draw) {
  if (g_services) g_services->push_draw_command(draw);
}
void queue_palette_conv(const tex_palette_conv::ConvRequest& request) {
  if (g_services) g_services->queue_palette_conv(request);
}
// False tells the caller to encode nothing, which is also the answer when no device is installed.
bool bind_pipeline(std::uint64_t id, WGPURenderPassEncoder pass, std::uint64_t& last, bool persistent) {
  return g_services ? g_services->bind_pipeline(id, pass, last, persistent) : false;
}
std::uint64_t bind_group_ref(const WGPUBindGroupDescriptor& descriptor) {
  return g_services ? g_services->bind_group_ref(descriptor) : 0;
}
// Null without a device, as it is from the base class.
WGPUBindGroup find_bind_group(std::uint64_t id) { return g_services ? g_services->find_bind_group(id) : nullptr; }
WGPUSampler sampler_ref(const WGPUSamplerDescriptor& descriptor) {
  return g_services ? g_services->sampler_ref(descriptor) : nullptr;
}
// A device that draws no frame records no copies or offscreen targets.
void DeviceServices::resolve_pass(std::shared_ptr<TextureRef>, ClipRect&, bool, bool, bool, std::array<float, 4>, float,
                                  std::uint32_t, const float*, bool, const std::uint32_t*, bool, float, bool, bool,
                                  bool) {
  // Shared by all instances: the first four dropped passes are logged and later ones are silent,
  // so a game that copies every frame does not flood the log.
  static int reports = 0;
  if (reports < 4) {
    ++reports;
    g_log.report(HALDEN_LOG_WARNING, "Dropping resolve pass without an active render pass");
  }
}
// False reports that no patch was recorded.
bool DeviceServices::add_resolve_patch(const std::shared_ptr<TextureRef>&, const std::shared_ptr<TextureRef>&,
                                       std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  return false;
}
void DeviceServices::begin_offscreen(std::uint32_t, std::uint32_t) {}
void DeviceServices::end_offscreen() {}
// Runs neither callback, so work placed in submitted must not be counted on when the result is
// false.
bool DeviceServices::submit_recorded_passes(const char*, const char*, const std::function<void(WGPUCommandEncoder)>&,
                                            const std::function<void()>&) {
  return false;
}


// Hands the texture reference over to the device. Without a device nothing is recorded and rect is
// not clamped.
void resolve_pass(std::shared_ptr<TextureRef> texture, ClipRect& rect, bool clearColor, bool clearAlpha,
                  bool clearDepth, std::array<float, 4> clearColorValue, float clearDepthValue, std::uint32_t format,
                  const float* exactRect, bool boxFilter, const std::uint32_t* weights, bool opaqueAlpha,
                  float rowRatio, bool clampTop, bool clampBottom, bool persistent) {
  if (g_services)
    g_services->resolve_pass(std::move(texture), rect, clearColor, clearAlpha, clearDepth, clearColorValue,
                             clearDepthValue, format, exactRect, boxFilter, weights, opaqueAlpha, rowRatio, clampTop,
                             clampBottom, persistent);
}
bool add_resolve_patch(const std::shared_ptr<TextureRef>& copy, const std::shared_ptr<TextureRef>& target,
                       std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  return g_services && g_services->add_resolve_patch(copy, target, x, y, width, height);
}
void begin_offscreen(std::uint32_t width, std::uint32_t height) {
  if (g_services) g_services->begin_offscreen(width, height);
}
void end_offscreen() {
  if (g_services) g_services->end_offscreen();
}
void ensure_staging_space(const StagingNeed& need) {
  if (g_services) g_services->ensure_staging_space(need);
}
// False without a device, and then encode and submitted are not called.
bool submit_recorded_passes(const char* encoderLabel, const char* commandBufferLabel,
                            const std::function<void(WGPUCommandEncoder)>& encode,
                            const std::function<void()>& submitted) {
  return g_services && g_services->submit_recorded_passes(encoderLabel, commandBufferLabel, encode, submitted);
}
WGPUBuffer g_uniformBuffer = nullptr;

// Accepts only non-zero powers of two: 256 & 255 is 0 and passes, while 96 & 95 is 64 and is
// ignored, keeping the previous value.
void set_storage_alignment(std::uint32_t alignment) {
  if (alignment && (alignment & (alignment - 1)) == 0) g_storageAlignment = alignment;
}
std::uint32_t storage_alignment() { return g_storageAlignment; }

// Returns the previous device so that a caller can put it back later.
DeviceServices* set_device_services(DeviceServices* services) {
  DeviceServices* old = g_services;
  g_services = services;
  return old;
}

// Reports no space without a device. split_staging_batch does nothing in that case, so splitting
// and asking again cannot change the answer.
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
// The viewport is corrected here, so each implementation receives values WebGPU accepts. The
// scissor below is passed on unchanged.
void set_viewport(const halden::webgpu::Viewport& vp) {
  if (g_services) g_services->set_viewport(acceptable_viewport(vp));
}
void set_scissor(const ClipRect& rect) {
  if (g_services) g_services->set_scissor(rect);
}
// 0 means a target of zero width and height, since both are packed into the one value.
std::uint64_t get_render_target_size() {
  return g_services ? g_services->get_render_target_size() : 0;
}
std::uint64_t get_frame_buffer_size() { return g_services ? g_services->get_frame_buffer_size() : 0; }
bool is_offscreen() { return g_services && g_services->is_offscreen(); }
std::uint32_t current_frame() { return g_services ? g_services->current_frame() : 0; }
// Falls back to 1, the count of a target without multisampling, rather than 0.
std::uint32_t get_sample_count() { return g_services ? g_services->get_sample_count() : 1; }
// Without a device this uses the same scratch array and 8192-byte limit as the base class, so
// callers can still fill a block that is never drawn.
MappedUniform map_uniform(std::uint32_t size) {
  if (g_services) return g_services->map_uniform(size);
  const std::uint32_t n = size <= sizeof(g_uniformScratch) ? size : 0;
  return {ByteBuffer::view(g_uniformScratch, n), Range{0, n}};
}
// The id is the same hash with or without a device that keeps the default, so ids computed before
// installation still match.
std::uint64_t pipeline_ref(const halden::gx::PipelineConfig& config) {
  return g_services ? g_services->pipeline_ref(config) : pipeline_hash(config, ShaderType::GX);
}
std::uint64_t pipeline_ref(const clear::PipelineConfig& config) {
  return g_services ? g_services->pipeline_ref(config) : pipeline_hash(config, ShaderType::Clear);
}

// Follows the same power-of-two rule as the storage alignment.
void set_uniform_alignment(std::uint32_t alignment) {
  if (alignment && (alignment & (alignment - 1)) == 0) g_uniformAlignment = alignment;
}
std::uint32_t uniform_alignment() { return g_uniformAlignment; }
// Unlike staging_uniform_bytes, 0 stays 0 here. At alignment 64, a size of 100 gives 128.
std::uint32_t align_uniform(std::uint32_t size) {
  return (size + g_uniformAlignment - 1) & ~(g_uniformAlignment - 1);
}

void push_debug_group(std::string_view) {}
void insert_debug_marker(std::string_view) {}

}  // namespace halden::gfx

extern "C" void halden_pop_debug_group() {}


namespace halden::vi {
// The fallback packs the render mode the same way as a device does: 640x480 becomes 480 in the
// upper 32 bits and 640 in the lower. The height is widened before the shift so that it is not
// lost.
std::uint64_t configured_fb_size() {
  if (g_services) return g_services->configured_fb_size();
  const Size size = render_mode_size();
  return std::uint64_t{size.height} << 32 | size.width;
}
}  // namespace halden::vi
