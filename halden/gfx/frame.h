// The recording of a frame: staging buffers filled by the recording thread,
// the render passes and their commands, closing a batch into the shared GPU
// buffers, sealing the frame for the frame worker and encoding its passes.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "halden/gfx/device.h"
#include "halden/gfx/tex_copy_conv.h"
#include "halden/gfx/tex_palette_conv.h"
#include "halden/gfx/texture.h"
#include "halden/webgpu/handles.h"
#include "halden/webgpu/webgpu_abi.h"

namespace halden::gfx {

enum class CommandType : std::uint32_t { SetViewport = 0, SetScissor = 1, Draw = 2, DebugMarker = 3 };
const char* command_type_name(CommandType type);

struct Command {
  CommandType type = CommandType::DebugMarker;
  std::uint8_t shaderType = 0;  // of a Draw: 0 clear, 1 GX
  union {
    halden::webgpu::Viewport viewport;
    ClipRect scissor;
    alignas(8) std::uint8_t draw[96];
  };
  Command() : draw{} {}
};

struct RenderPass {
  // A sub-rectangle the pass's copy is also written into, after the copy.
  struct Patch {
    std::shared_ptr<TextureRef> target, scratch;
    Range uniform;
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
  };
  webgpu::TextureView colorView, resolveView, depthView;
  // The single-sampled texture holding the pass's final colour: copies read it.
  webgpu::Texture copySourceTexture;
  webgpu::TextureView copySourceColorView, copySourceDepthView;
  WGPUExtent3D targetSize{0, 1, 1};
  std::uint32_t sampleCount = 1;
  // The copy that follows the pass; empty when there is none.
  std::shared_ptr<TextureRef> resolveTarget, snapshot;
  std::uint32_t copyFormat = 6;
  ClipRect copyRect{};
  std::int32_t snapshotOrigin[2]{};
  std::uint32_t snapshotExtent[2]{};
  float sourceRect[4]{};
  Range copyUniform;
  // The copy as the present would draw it from the source; width 0: it cannot.
  tex_copy_conv::FoldedCopy fold;
  std::uint32_t copyFilter[3]{0, 64, 0};
  std::array<float, 4> clearColorValue{0, 0, 0, 0};
  float clearDepthValue = 0.0f;
  std::vector<Command> commands;
  bool clearColor = true, clearDepth = true;
  bool persistent = false;
  // A draw in the pass tests depth, or its copy reads depth.
  bool readsDepth = false;
  bool downsample = false, filterActive = false, opaqueAlpha = false, needsConversion = false, customBlit = false,
       linearFilter = false, useSnapshot = false;
  std::vector<tex_palette_conv::ConvRequest> paletteConversions;
  std::vector<Patch> patches;
};

// The pass list of the frame being recorded (recording thread).
RenderPass& push_render_pass(RenderPass&& pass);
// Gives the pass's command storage back to the pool (at most 32 kept).
void release_render_pass(RenderPass& pass);
// Binds a pass to the main frame buffer.
void set_efb_targets(RenderPass& pass);
std::size_t command_list_pool_size();

// The production device's frame-buffer copies and offscreen targets, which
// gfx::resolve_pass, add_resolve_patch, begin_offscreen and end_offscreen
// (device.h) reach. Draws go to an offscreen colour and depth target of this
// size until the end; the main frame-buffer pass is set aside meanwhile.
void begin_offscreen_pass(std::uint32_t width, std::uint32_t height);
void end_offscreen_pass();
// The main frame buffer's size (width in the low half), else the window's.
std::uint64_t main_frame_buffer_size();

// Records a frame-buffer copy of `rect` (clamped in place) into `texture` at
// the end of the current pass, and continues in a new pass on the same
// target that clears the requested channels of the rectangle.
void record_resolve_pass(std::shared_ptr<TextureRef> texture, ClipRect& rect, bool clearColor, bool clearAlpha,
                         bool clearDepth, const std::array<float, 4>& clearColorValue, float clearDepthValue,
                         std::uint32_t copyFormat, const float* sourceRect, bool downsample,
                         const std::uint32_t* copyFilter, bool opaqueAlpha, float rowStride, bool clampTop,
                         bool clampBottom, bool persistent);
// Also writes the copy resolved into `copyTexture` earlier in this frame
// into (x, y) of `target`; false when nothing could be recorded.
bool record_resolve_patch(const std::shared_ptr<TextureRef>& copyTexture, std::shared_ptr<TextureRef> target,
                          std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

// The recording pass list (tests).
const std::vector<RenderPass>& recorded_passes();

// A recorded frame handed to the frame worker; owns its passes.
class SealedFrame {
 public:
  SealedFrame();
  ~SealedFrame();
  SealedFrame(SealedFrame&&) noexcept;
  SealedFrame& operator=(SealedFrame&&) noexcept;
  std::vector<RenderPass>& passes();

 private:
  friend void seal_frame(SealedFrame& sealed);
  struct Record;
  std::unique_ptr<Record> record_;
};

// Staging kinds, in this order in every array.
enum StagingKind : int { kVertex = 0, kUniform = 1, kIndex = 2, kStorage = 3 };
inline constexpr std::array<std::uint64_t, 4> kStagingCapacity{0x300000, 0x1800000, 0x200000, 0x800000};
inline constexpr std::array<std::uint64_t, 4> kStagingAreaOffset{0, 0x300000, 0x1B00000, 0x1D00000};
inline constexpr std::uint64_t kStagingBufferSize = 0x2500000;
inline constexpr std::uint32_t kUniformTail = 3840;

// A staging area on its own: the bytes appended and the alignment of pushes.
// Push pads after the data; a 0-byte push to an aligned kind reserves one block.
Range stage_bytes(ByteBuffer& buffer, const void* data, std::uint64_t length, std::uint32_t alignment);
// The same without writing the data (pads are zeroed); `window` points at it.
Range reserve_bytes(ByteBuffer& buffer, std::uint64_t length, std::uint32_t alignment, ByteBuffer& window);
// Rounds up to the alignment (a size of 0 gives the alignment); throws on overflow.
std::uint64_t round_up_staging(std::uint64_t size, std::uint32_t alignment);
// The capacity rule with explicit inputs; throws StagingCapacityError when the
// request can never fit.
bool staging_fits(const std::array<std::uint64_t, 4>& used, const std::array<std::uint64_t, 4>& request,
                  const std::array<std::uint64_t, 4>& capacity, const std::array<std::uint64_t, 4>& retained,
                  std::uint32_t uniformAlignment);

// The module's life cycle (with the device ready).
bool begin_frame();
bool resume_frame();
void end_frame(WGPUCommandEncoder encoder);
void end_batch(WGPUCommandEncoder encoder);
void seal_frame(SealedFrame& sealed);
// Discards the frame being recorded: its staging, passes and offscreen state.
void abort_frame();
// With `fold` the caller shows the frame at once and nothing else looks at
// the EFB afterwards: a display copy the present can draw straight from the
// EFB is left out and described there instead (its copy texture is not
// written), and depth clears are left out of a frame that never reads depth.
void render(SealedFrame& sealed, WGPUCommandEncoder encoder, int subFrame, bool final,
            std::optional<tex_copy_conv::FoldedCopy>* fold = nullptr);
// Off: every display copy is resolved (tests compare the two pictures).
void set_copy_folding_for_testing(bool on);
// Display copies left to the present so far.
std::uint64_t folded_copy_count();
void render(WGPUCommandEncoder encoder, int subFrame, bool final);
void after_submit();
void expire_bind_group_cache();
void clear_caches();

// Staging queries and the test switch.
std::array<std::uint64_t, 4> staging_usage();
std::array<std::uint64_t, 4> staging_high_water();
std::uint64_t staging_epoch();
std::uint64_t staging_split_count();
void set_staging_capacity_limits_for_testing(const std::array<std::uint64_t, 4>& capacities);
void map_staging_buffer();
// The mapping state (0 unmapped, 1 requested, 2 mapped) and its generation.
std::uint32_t staging_map_state();
std::uint64_t staging_map_generation();
// Delivers a map result as Dawn's callback would, for the given generation.
void deliver_staging_map_result(std::uint64_t generation, WGPUMapAsyncStatus status);

// The shared GPU buffers the recorded draws bind.
WGPUBuffer shared_buffer(StagingKind kind);
WGPUBindGroup static_bind_group();
WGPUBindGroupLayout static_bind_group_layout();
WGPUBindGroupLayout uniform_bind_group_layout();
WGPUBindGroup uniform_bind_group();


}  // namespace halden::gfx


