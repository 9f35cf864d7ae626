// A CPU stand-in for the graphics device: staging buffers with a settable
// capacity, a recorder of the commands a pass receives, window sizes, the frame
// counter and a logger that keeps every line.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "halden/gfx/device.h"
#include "halden/gfx/gx.h"
#include "halden/gfx/tex_palette_conv.h"
#include "halden/gx/command_processor.h"
#include "halden/log.h"

namespace gxtest {

struct LogLine {
  HaldenLogLevel level;
  std::string module;
  std::string text;
};

// One resolve_pass call as the device received it.
struct Resolve {
  std::shared_ptr<halden::gfx::TextureRef> texture;
  halden::gfx::ClipRect rect{};
  bool clearColor = false, clearAlpha = false, clearDepth = false;
  std::array<float, 4> clearColorValue{};
  float clearDepth_ = 0;
  std::uint32_t format = 0;
  bool hasExact = false;
  std::array<float, 4> exact{};
  bool boxFilter = false;
  std::array<std::uint32_t, 3> weights{};
  bool opaqueAlpha = false;
  float rowRatio = 0;
  bool clampTop = false, clampBottom = false, persistent = false;
  halden::gfx::Range uniform{};  // the conversion block, pushed when the device converts
};

struct Command {
  enum Kind { Draw, Viewport, Scissor, Split, Clear, PaletteConv, ResolvePass } kind;
  Resolve resolve{};
  halden::gx::DrawData draw{};
  halden::gfx::clear::DrawData clear{};
  halden::webgpu::Viewport viewport{};
  halden::gfx::ClipRect scissor{};
  halden::gfx::tex_palette_conv::ConvRequest palette{};
};

class TestDevice : public halden::gfx::DeviceServices {
 public:
  TestDevice();
  ~TestDevice() override;

  // Staging: vertex bytes one batch holds.
  std::uint64_t vertexCapacity = 1 << 20;
  std::vector<std::uint8_t> vertices;  // bytes pushed in the current batch
  std::uint64_t batchUsed = 0;
  std::vector<Command> commands;
  std::uint32_t renderWidth = 640, renderHeight = 480;
  std::uint32_t fbWidth = 640, fbHeight = 480;
  bool offscreen = false;
  std::uint32_t frame = 1;
  int waits = 0;
  int splits = 0;
  std::uint32_t sampleCount = 1;
  // Uniform staging: reservations at the uniform alignment, zero-filled.
  std::vector<std::uint8_t> uniforms = std::vector<std::uint8_t>(1 << 20);
  std::uint32_t uniformUsed = 0;
  // pipeline_ref calls, and the ids they returned.
  int pipelineRefs = 0;
  std::vector<std::uint64_t> pipelineIds;

  // Index, storage and uniform staging of the current batch.
  std::vector<std::uint8_t> indices, storage;
  std::uint64_t indexCapacity = 1 << 20, storageCapacity = 16 << 20, uniformCapacity = 1 << 20;
  std::uint64_t uniformPushed = 0;
  // Bind groups and samplers asked for, and the distinct ones made.
  int bindGroupRefs = 0, samplerRefs = 0;
  std::vector<std::uint64_t> bindGroupIds;
  std::vector<WGPUSamplerDescriptor> samplers;
  // Pipelines bound by bind_pipeline (the double binds any id).
  int pipelineBinds = 0;

  std::vector<halden::gx::DrawData> draws() const;
  // The indices of a recorded draw, as the double's staging holds them.
  std::vector<std::uint16_t> draw_indices(const halden::gx::DrawData& d) const;

  std::uint64_t wait_for_frame_worker_sealed() override;
  bool staging_has_space(const halden::gfx::StagingNeed& need) override;
  halden::gfx::Range push_verts(const std::uint8_t* data, std::uint64_t size) override;
  void split_staging_batch() override;
  void push_draw_command(const halden::gx::DrawData& draw) override;
  void set_viewport(const halden::webgpu::Viewport& vp) override;
  void set_scissor(const halden::gfx::ClipRect& rect) override;
  std::uint64_t get_render_target_size() override;
  bool is_offscreen() override;
  std::uint64_t configured_fb_size() override;
  std::uint32_t current_frame() override;
  std::uint32_t get_sample_count() override;
  halden::gfx::MappedUniform map_uniform(std::uint32_t size) override;
  std::uint64_t pipeline_ref(const halden::gx::PipelineConfig& config) override;
  std::uint64_t pipeline_ref(const halden::gfx::clear::PipelineConfig& config) override;
  halden::gfx::Range push_indices(const std::uint8_t* data, std::uint64_t size) override;
  halden::gfx::Range push_uniform(const std::uint8_t* data, std::uint64_t size) override;
  halden::gfx::Range push_storage(const std::uint8_t* data, std::uint64_t size) override;
  halden::gx::DrawData* get_last_draw_command() override;
  void push_draw_command(const halden::gfx::clear::DrawData& draw) override;
  bool bind_pipeline(std::uint64_t id, WGPURenderPassEncoder pass, std::uint64_t& last, bool persistent) override;
  std::uint64_t bind_group_ref(const WGPUBindGroupDescriptor& descriptor) override;
  WGPUBindGroup find_bind_group(std::uint64_t id) override;
  WGPUSampler sampler_ref(const WGPUSamplerDescriptor& descriptor) override;
  void resolve_pass(std::shared_ptr<halden::gfx::TextureRef> texture, halden::gfx::ClipRect& rect, bool clearColor,
                    bool clearAlpha, bool clearDepth, std::array<float, 4> clearColorValue, float clearDepthValue,
                    std::uint32_t format, const float* exactRect, bool boxFilter, const std::uint32_t* weights,
                    bool opaqueAlpha, float rowRatio, bool clampTop, bool clampBottom, bool persistent) override;
  bool add_resolve_patch(const std::shared_ptr<halden::gfx::TextureRef>& copy,
                         const std::shared_ptr<halden::gfx::TextureRef>& target, std::uint32_t x, std::uint32_t y,
                         std::uint32_t width, std::uint32_t height) override;
  // Palette conversions are recorded in order with the pass's commands.
  void queue_palette_conv(const halden::gfx::tex_palette_conv::ConvRequest& request) override;
  void begin_offscreen(std::uint32_t width, std::uint32_t height) override;
  void end_offscreen() override;
  // The resolves recorded in this frame, in order.
  std::vector<Resolve> resolves() const;
  struct Patch {
    std::shared_ptr<halden::gfx::TextureRef> copy, target;
    std::uint32_t x, y, width, height;
  };
  std::vector<Patch> patches;

 private:
  halden::gfx::DeviceServices* previous_;
};

// Every log line since the last clear.
std::vector<LogLine>& captured_log();
void install_log_capture();
// Lines whose text contains needle.
std::vector<std::string> log_lines_with(const std::string& needle);

// Fresh decoded state, CP cache and command buffer for one test.
void reset_gx();

// Big-endian command streams, written the way the GX API writes them.
class Stream {
 public:
  Stream& u8(std::uint8_t v);
  Stream& u16(std::uint16_t v);
  Stream& u32(std::uint32_t v);
  Stream& u64(std::uint64_t v);
  Stream& f32(float v);
  Stream& bp(std::uint32_t reg, std::uint32_t value);
  Stream& cp(std::uint8_t reg, std::uint32_t value);
  Stream& xf(std::uint16_t addr, const std::vector<std::uint32_t>& words);
  Stream& xff(std::uint16_t addr, const std::vector<float>& words);
  Stream& ext(std::uint16_t sub);
  Stream& array_base(std::uint32_t n, const void* p, std::uint32_t size, bool hostOrder);
  Stream& draw(std::uint8_t opcode, std::uint16_t count, std::uint32_t vertexBytes);
  std::vector<std::uint8_t> bytes;
};

// Decodes a big-endian stream; returns process()'s result.
std::uint32_t run(const Stream& s);
std::uint32_t run(const std::vector<std::uint8_t>& bytes);

}  // namespace gxtest
