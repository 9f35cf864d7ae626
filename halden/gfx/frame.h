// The recording of a frame: staging buffers filled by the recording thread,
// the render passes and their commands, closing a batch into the shared GPU
// buffers, sealing the frame for the frame worker and encoding its passes.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "halden/gfx/device.h"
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
  webgpu::TextureView colorView, resolveView, depthView;
  WGPUExtent3D targetSize{0, 1, 1};
  std::uint32_t sampleCount = 1;
  bool clearColor = false, clearDepth = false;
  std::array<float, 4> clearColorValue{0, 0, 0, 0};
  float clearDepthValue = 0.0f;
  bool persistent = false;
  std::vector<Command> commands;
};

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
void render(SealedFrame& sealed, WGPUCommandEncoder encoder, int subFrame, bool final);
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


