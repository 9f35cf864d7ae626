// What the GX layers use of the graphics device: staging buffers, render-pass
// recording, the frame worker and the window sizes. The device installs its
// implementation with set_device_services(); until then the calls behave as a
// device with no frame worker, no open pass and a zero-sized target.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "halden/gfx/byte_buffer.h"
#include "halden/render_types.h"

namespace halden::gx {
struct DrawData;
struct PipelineConfig;
}
namespace halden::gfx::clear {
struct PipelineConfig;
struct DrawData;
}
namespace halden::gfx::tex_palette_conv {
struct ConvRequest;
}
namespace halden::gfx {
struct TextureRef;
}
typedef struct WGPURenderPassEncoderImpl* WGPURenderPassEncoder;
typedef struct WGPUCommandEncoderImpl* WGPUCommandEncoder;
typedef struct WGPUBindGroupImpl* WGPUBindGroup;
typedef struct WGPUBindGroupLayoutImpl* WGPUBindGroupLayout;
typedef struct WGPUSamplerImpl* WGPUSampler;
typedef struct WGPUBufferImpl* WGPUBuffer;
struct WGPUBindGroupDescriptor;
struct WGPUSamplerDescriptor;

namespace halden {

// Serialises use of the device, the staging batch and recording state between
// the game thread and the frame worker.
std::recursive_mutex& renderer_gpu_mutex();

// Blocks until the frame worker has taken the frame sealed last; returns the
// nanoseconds waited.
std::uint64_t wait_for_frame_worker_sealed();

}  // namespace halden

namespace halden::gfx {

// Thrown by the draw path when a draw does not fit the current staging batch;
// caught only inside the command processor.
struct StagingBatchFull {};

// A draw or allocation that does not fit even a fresh staging batch.
class StagingCapacityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Range {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// A reservation in the uniform staging buffer: a view to fill and its place.
struct MappedUniform {
  ByteBuffer buffer;  // not owned: length 0, capacity = the reserved bytes
  Range range;
};

struct StagingNeed {
  std::uint64_t vertex = 0, uniform = 0, index = 0, storage = 0;
};

class DeviceServices {
 public:
  virtual ~DeviceServices() = default;
  virtual std::uint64_t wait_for_frame_worker_sealed() = 0;
  virtual bool staging_has_space(const StagingNeed& need) = 0;
  virtual Range push_verts(const std::uint8_t* data, std::uint64_t size) = 0;
  virtual void split_staging_batch() = 0;
  virtual void push_draw_command(const halden::gx::DrawData& draw) = 0;
  virtual void set_viewport(const halden::webgpu::Viewport& vp) = 0;
  virtual void set_scissor(const ClipRect& rect) = 0;
  virtual std::uint64_t get_render_target_size() = 0;  // width in the low half
  // The renderer frame-buffer size (width in the low half).
  virtual std::uint64_t get_frame_buffer_size() { return get_render_target_size(); }
  virtual bool is_offscreen() = 0;
  virtual std::uint64_t configured_fb_size() = 0;  // width in the low half
  virtual std::uint32_t current_frame() = 0;
  // Sample count of the pass being recorded, else the configured one.
  virtual std::uint32_t get_sample_count() { return 1; }
  // Reserves `size` bytes of uniform staging at the uniform alignment.
  virtual MappedUniform map_uniform(std::uint32_t size);
  // Pipeline ids: XXH3-64 of the record's bytes seeded with its shader type;
  // the device starts or finds the pipeline's compilation, never blocking.
  virtual std::uint64_t pipeline_ref(const halden::gx::PipelineConfig& config);
  virtual std::uint64_t pipeline_ref(const clear::PipelineConfig& config);

  // The draw path. Defaults: nothing is staged or recorded, so a device that
  // does not draw keeps compiling.
  virtual Range push_indices(const std::uint8_t* data, std::uint64_t size);
  virtual Range push_uniform(const std::uint8_t* data, std::uint64_t size);
  virtual Range push_storage(const std::uint8_t* data, std::uint64_t size);
  // Byte counts rounded up to the offset alignments (0 gives the alignment).
  virtual std::uint64_t staging_uniform_bytes(std::uint64_t size);
  virtual std::uint64_t staging_storage_bytes(std::uint64_t size);
  // The last command of the current pass when it is a GX draw, else null.
  virtual halden::gx::DrawData* get_last_draw_command() { return nullptr; }
  virtual void push_draw_command(const clear::DrawData& draw) { (void)draw; }
  virtual void queue_palette_conv(const tex_palette_conv::ConvRequest& request) { (void)request; }
  // Sets the pipeline on the pass unless it is the one last set; false when
  // the pipeline cannot be had (the caller then encodes nothing).
  virtual bool bind_pipeline(std::uint64_t id, WGPURenderPassEncoder pass, std::uint64_t& last,
                             bool persistent);
  // Cached per frame; an id is only good within the frame that produced it.
  virtual std::uint64_t bind_group_ref(const WGPUBindGroupDescriptor& descriptor);
  virtual WGPUBindGroup find_bind_group(std::uint64_t id) { (void)id; return nullptr; }
  virtual WGPUSampler sampler_ref(const WGPUSamplerDescriptor& descriptor);

  // Frame-buffer copies and offscreen targets; the defaults record nothing.
  // The rectangle is clamped to the target in place.
  virtual void resolve_pass(std::shared_ptr<TextureRef> texture, ClipRect& rect, bool clearColor, bool clearAlpha,
                            bool clearDepth, std::array<float, 4> clearColorValue, float clearDepthValue,
                            std::uint32_t format, const float* exactRect, bool boxFilter, const std::uint32_t* weights,
                            bool opaqueAlpha, float rowRatio, bool clampTop, bool clampBottom, bool persistent);
  virtual bool add_resolve_patch(const std::shared_ptr<TextureRef>& copy, const std::shared_ptr<TextureRef>& target,
                                 std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
  virtual void begin_offscreen(std::uint32_t width, std::uint32_t height);
  virtual void end_offscreen();
  // Submits the batch first when the counts do not fit it.
  virtual void ensure_staging_space(const StagingNeed& need) { (void)need; }
  // Within the frame: ends the batch, encodes the passes recorded so far,
  // lets `encode` add to the encoder, submits, runs `submitted` and resumes
  // the frame. False when nothing could be submitted.
  virtual bool submit_recorded_passes(const char* encoderLabel, const char* commandBufferLabel,
                                      const std::function<void(WGPUCommandEncoder)>& encode,
                                      const std::function<void()>& submitted);
};

// The id of a bind group: XXH3-64 of the layout, the entry count and each
// entry's binding, buffer, offset, size, sampler and view (never padding or
// chain pointers).
std::uint64_t bind_group_key(const WGPUBindGroupDescriptor& descriptor);

// Installs the device (null uninstalls); returns the previous one.
DeviceServices* set_device_services(DeviceServices* services);

bool staging_has_space(const StagingNeed& need);
Range push_verts(const std::uint8_t* data, std::uint64_t size);
void split_staging_batch();
void push_draw_command(const halden::gx::DrawData& draw);
void set_viewport(const halden::webgpu::Viewport& vp);
void set_scissor(const ClipRect& rect);
std::uint64_t get_render_target_size();
std::uint64_t get_frame_buffer_size();
bool is_offscreen();
std::uint32_t current_frame();
std::uint32_t get_sample_count();
MappedUniform map_uniform(std::uint32_t size);
std::uint64_t pipeline_ref(const halden::gx::PipelineConfig& config);
std::uint64_t pipeline_ref(const clear::PipelineConfig& config);

Range push_indices(const std::uint8_t* data, std::uint64_t size);
Range push_uniform(const std::uint8_t* data, std::uint64_t size);
Range push_storage(const std::uint8_t* data, std::uint64_t size);
// Throw StagingCapacityError "Staging allocation size overflow" when rounding overflows.
std::uint64_t staging_uniform_bytes(std::uint64_t size);
std::uint64_t staging_storage_bytes(std::uint64_t size);
halden::gx::DrawData* get_last_draw_command();
void push_draw_command(const clear::DrawData& draw);
void queue_palette_conv(const tex_palette_conv::ConvRequest& request);
bool bind_pipeline(std::uint64_t id, WGPURenderPassEncoder pass, std::uint64_t& last, bool persistent);
std::uint64_t bind_group_ref(const WGPUBindGroupDescriptor& descriptor);
WGPUBindGroup find_bind_group(std::uint64_t id);
WGPUSampler sampler_ref(const WGPUSamplerDescriptor& descriptor);
void resolve_pass(std::shared_ptr<TextureRef> texture, ClipRect& rect, bool clearColor, bool clearAlpha,
                  bool clearDepth, std::array<float, 4> clearColorValue, float clearDepthValue, std::uint32_t format,
                  const float* exactRect, bool boxFilter, const std::uint32_t* weights, bool opaqueAlpha,
                  float rowRatio, bool clampTop, bool clampBottom, bool persistent);
bool add_resolve_patch(const std::shared_ptr<TextureRef>& copy, const std::shared_ptr<TextureRef>& target,
                       std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
void begin_offscreen(std::uint32_t width, std::uint32_t height);
void end_offscreen();
// Changes each time the staging buffers are submitted and remapped (frame.cpp).
std::uint64_t staging_epoch();
void ensure_staging_space(const StagingNeed& need);
bool submit_recorded_passes(const char* encoderLabel, const char* commandBufferLabel,
                            const std::function<void(WGPUCommandEncoder)>& encode,
                            const std::function<void()>& submitted);
// The uniform staging data of the batch being encoded; conversion passes
// bind their parameter ranges from it.
extern WGPUBuffer g_uniformBuffer;
// Draws appended to an earlier draw record (game thread).
extern std::uint32_t g_mergedDrawCallCount;
// Group 0 (vertex and storage staging) and group 1 (the uniform block, one
// dynamic offset) of every GX and clear pipeline, and the 16-bit index
// staging buffer; the device sets them at start-up and keeps them alive.
extern WGPUBindGroupLayout g_staticBindGroupLayout;
extern WGPUBindGroupLayout g_uniformBindGroupLayout;
extern WGPUBindGroup g_staticBindGroup;
extern WGPUBindGroup g_uniformBindGroup;
extern WGPUBuffer g_indexBuffer;
// The storage-buffer offset alignment (256 until the device sets it).
void set_storage_alignment(std::uint32_t alignment);
std::uint32_t storage_alignment();
// The renderer statistics record (halden_get_stats): words 0 and 1 are the
// pipelines queued or compiling and those created, changed atomically
// (std::atomic_ref); the frame recording fills the rest.
extern std::uint32_t g_stats[11];

// The device's minimum uniform-buffer offset alignment (a power of two; 64
// until the device reads its limits and sets it).
void set_uniform_alignment(std::uint32_t alignment);
std::uint32_t uniform_alignment();
// `size` rounded up to the uniform alignment.
std::uint32_t align_uniform(std::uint32_t size);

// GPU debug groups are not recorded in this system.
void push_debug_group(std::string_view text);
void insert_debug_marker(std::string_view text);

}  // namespace halden::gfx

extern "C" void halden_pop_debug_group();

namespace halden::gx {
// Where the projection and matrices lie in a recorded uniform block, for
// frame interpolation to rewrite them.
struct InterpolatedUniformLayout {
  std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  std::uint64_t projOffset = 0;
  std::uint64_t postexOffset = 0;
  std::uint64_t nrmOffset = 0;
  std::uint64_t currentPnMtx = 0;
  bool pnMtxIndexed = false;
};
struct InterpolationRecord {
  std::uint64_t words[3]{};
};
struct FrameInterpolationDrawIdentity;
namespace detail {
// 0: frame interpolation is off; otherwise the interpolation rate.
extern std::uint32_t g_frameInterpolationFps;
}
bool frame_interpolation_replay_safe();
// Adds position-matrix slots (bits 0-9) to the draw recorded last.
void extend_interpolation_draw(std::uint16_t mask);
InterpolationRecord record_interpolation_draw(const FrameInterpolationDrawIdentity& identity,
                                              const float (&proj)[4][4], std::uint16_t pnMask,
                                              const InterpolatedUniformLayout& layout);
}  // namespace halden::gx

namespace halden::vi {
// The guest's configured frame-buffer size (width in the low half): the
// installed device's answer, else the render mode's (halden/window/vi.h).
std::uint64_t configured_fb_size();
}
