/*
 * Runs the GX draw path on a WebGPU device with an offscreen colour and depth target instead of a
 * window. Open creates the device and points process-wide globals at its objects, and the
 * destructor clears them, so two instances must not be in use together. Between begin_frame and
 * end_frame, draws, clears, state changes and copies are recorded as commands with their vertex,
 * index, storage and uniform bytes. encode_passes uploads those bytes and replays the commands as
 * render passes. end_frame submits the result and returns the pixels, while submit_recorded_passes
 * submits in mid-frame and lets recording go on over the same target.
 */
#include "tests/gx/gx_gpu_device.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cstring>

#include "halden/gx_api.h"
#include "halden/gfx/logical_render_state.h"
#include "halden/gfx/pipeline_cache.h"
#include "halden/gfx/shader_gen.h"
#include "halden/gfx/depth_peek.h"
#include "halden/gfx/efb_ram.h"
#include "halden/gfx/tex_copy_conv.h"
#include "halden/gfx/tex_palette_conv.h"
#include "halden/gfx/texture.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/device_globals.h"
#include "halden/webgpu/surface.h"
#include "tests/gfx/gx_gpu.h"

namespace gxtest {

namespace hw = halden::webgpu;
namespace gfx = halden::gfx;
namespace gx = halden::gx;

namespace {

// Bytes visible through the uniform binding from its dynamic offset. encode_passes adds as many to
// the end of the uniform buffer, so a binding at the last offset used still lies inside it.
constexpr std::uint64_t kUniformBinding = 4096;


// Adds extra zero bytes and rounds the size up to a multiple of 256: 300 bytes with 4 extra become
// 304, then 512. A nonzero extra also gives a valid buffer when nothing was recorded, as 0 + 4
// becomes 256. CopyDst is added because QueueWriteBuffer requires it.
hw::Buffer upload(const hw::GpuContext& g, const std::vector<std::uint8_t>& bytes, std::uint64_t extra,
                  WGPUBufferUsage usage) {
  std::vector<std::uint8_t> data = bytes;
  data.resize(((data.size() + extra) + 255) & ~std::size_t{255});
  WGPUBufferDescriptor d{};
  d.size = data.size();
  d.usage = usage | WGPUBufferUsage_CopyDst;
  hw::Buffer b(g.wgpu().DeviceCreateBuffer(g.device(), &d));
  g.wgpu().QueueWriteBuffer(g.queue(), b.get(), 0, data.data(), data.size());
  return b;
}

// With 64-bit pointers the chain takes 8 bytes and the label 16, which makes the 24 skipped here.
// The rest is hashed as raw memory, including the padding at the end, so equal settings give equal
// keys only if descriptors are zeroed before being filled in.
std::uint64_t sampler_key(const WGPUSamplerDescriptor& d) {
  // Everything but the label and chain.
  return XXH3_64bits_withSeed(reinterpret_cast<const std::uint8_t*>(&d) + 24, sizeof(d) - 24, 0);
}

}  // namespace

GpuDevice::GpuDevice(hw::GpuContext ctx) : ctx_(std::move(ctx)) {}

std::unique_ptr<GpuDevice> GpuDevice::Open(WGPUBackendType backend, std::uint32_t width, std::uint32_t height,
                                           WGPUFeatureLevel level) {
  // Shared with the callback because the context is created before the GpuDevice exists. Errors
  // raised during creation are kept too, and the list lives as long as either holder.
  auto errors = std::make_shared<std::vector<std::string>>();
  hw::ContextOptions opt;
  opt.backend = backend;
  opt.featureLevel = level;
  opt.label = "gx-gpu-device";
  opt.onUncapturedError = [errors](WGPUErrorType, std::string_view msg) { errors->emplace_back(msg); };
  // BC textures when the adapter has them, so block-compressed replacements draw.
  std::unique_ptr<GpuDevice> dev;
  opt.requiredFeatures.push_back(WGPUFeatureName_TextureCompressionBC);
  try {
    dev.reset(new GpuDevice(hw::GpuContext::Create(opt)));
  } catch (const std::runtime_error&) {
    // A failed creation is taken to mean that the adapter lacks the feature. The second attempt
    // asks for none, and if it throws as well the exception reaches the caller.
    opt.requiredFeatures.clear();
    dev.reset(new GpuDevice(hw::GpuContext::Create(opt)));
  }
  dev->errors_ = errors;
  dev->width_ = width;
  dev->height_ = height;
  dev->renderWidth = dev->fbWidth = width;
  dev->renderHeight = dev->fbHeight = height;
  const hw::GpuContext& g = dev->ctx_;
  hw::g_device = g.device();
  hw::g_backendType = g.backend();
  hw::g_graphicsConfig = {};
  gx::probe_wgsl_pointer_parameters(g.wgpu(), g.instance());
  gfx::set_texture_device({g.device(), g.queue(), WGPUTextureFormat_RGBA8Unorm});
  // What the copy readbacks and depth snapshots wait and write through.
  g.wgpu().InstanceAddRef(g.instance());
  // g_instance takes over the reference added above and releases it on reset, so the context's own
  // reference is unaffected.
  hw::g_instance.reset(g.instance());
  hw::g_queue = g.queue();

  auto layout = [&](const char* name, const std::vector<WGPUBindGroupLayoutEntry>& entries) {
    WGPUBindGroupLayoutDescriptor d{};
    d.label = {name, WGPU_STRLEN};
    d.entryCount = entries.size();
    d.entries = entries.data();
    return hw::BindGroupLayout(g.wgpu().DeviceCreateBindGroupLayout(g.device(), &d));
  };
  // Vertex-only storage: compatibility devices may offer none to fragments.
  dev->staticLayout_ =
      layout("GX Static Bind Group Layout",
             {gxgpu::buffer_entry(0, WGPUShaderStage_Vertex, WGPUBufferBindingType_ReadOnlyStorage, false, 0),
              gxgpu::buffer_entry(1, WGPUShaderStage_Vertex, WGPUBufferBindingType_ReadOnlyStorage, false, 0)});
  dev->uniformLayout_ =
      layout("GX Uniform Bind Group Layout",
             {gxgpu::buffer_entry(0, WGPUShaderStage_Vertex | WGPUShaderStage_Fragment, WGPUBufferBindingType_Uniform,
                           true, kUniformBinding)});
  gfx::g_staticBindGroupLayout = dev->staticLayout_.get();
  gfx::g_uniformBindGroupLayout = dev->uniformLayout_.get();
  // 256 is the largest offset alignment a WebGPU device may demand, so offsets aligned to it are
  // accepted by any adapter.
  gfx::set_storage_alignment(256);
  gfx::set_uniform_alignment(256);
  // The presentation layout a display copy's bind group is made on.
  hw::g_CopyBindGroupLayout = gxgpu::present_bind_group_layout(g.wgpu(), g.device());
  WGPUSamplerDescriptor presentSampler{};
  presentSampler.addressModeU = presentSampler.addressModeV = presentSampler.addressModeW = WGPUAddressMode_ClampToEdge;
  presentSampler.magFilter = presentSampler.minFilter = WGPUFilterMode_Linear;
  presentSampler.lodMaxClamp = 32.0f;
  // WebGPU rejects a sampler whose maxAnisotropy is below 1, so the zero from the initialiser
  // cannot stay.
  presentSampler.maxAnisotropy = 1;
  hw::g_frameBuffer.sampler = hw::Sampler(g.wgpu().DeviceCreateSampler(g.device(), &presentSampler));
  // These calls take no arguments, so whatever they need of the device, queue and layouts has to
  // be in the globals by now.
  gx::initialize();
  gfx::depth_peek::initialize();
  gfx::tex_copy_conv::initialize();
  gfx::tex_palette_conv::initialize();
  return dev;
}

GpuDevice::~GpuDevice() {
  // The modules shut down while the device, queue and instance globals are still set; those three
  // are cleared at the very end.
  gfx::efb_ram::shutdown();
  gfx::depth_peek::shutdown();
  gfx::tex_copy_conv::shutdown();
  gfx::tex_palette_conv::shutdown();
  gx::shutdown();
  gx::clear_shader_module_cache();
  gfx::shutdown_pipeline_cache();
  gx::g_emptyTextureBindGroup = nullptr;
  // The layout globals are raw handles borrowed from staticLayout_ and uniformLayout_, so they
  // must not outlive those members.
  gfx::g_staticBindGroupLayout = gfx::g_uniformBindGroupLayout = nullptr;
  gfx::g_staticBindGroup = gfx::g_uniformBindGroup = nullptr;
  gfx::g_indexBuffer = nullptr;
  groups_.clear();
  samplers_.clear();
  hw::clear_present_source_override();
  hw::g_CopyBindGroupLayout.reset();
  hw::g_frameBuffer.sampler.reset();
  target_.reset();
  depth_.reset();
  targetView_.reset();
  depthView_.reset();
  gfx::g_uniformBuffer = nullptr;
  // The queue, instance and device globals are cleared only while they still hold this context's
  // handles, so values installed since by another context survive.
  if (hw::g_queue == ctx_.queue()) hw::g_queue = nullptr;
  if (hw::g_instance.get() == ctx_.instance()) hw::g_instance.reset();
  if (hw::g_device == ctx_.device()) hw::g_device = nullptr;
}

std::vector<std::string> GpuDevice::take_errors() {
  std::vector<std::string> out;
  // Swapping empties the shared vector without replacing it, so the error callback keeps appending
  // to the same one and each error is returned once.
  out.swap(*errors_);
  return out;
}

std::uint64_t GpuDevice::pipeline_ref(const gx::PipelineConfig& config) {
  ++pipelineRefs;
  // The lambda owns a copy of the config, so it can still create the pipeline after the caller's
  // object is gone.
  gx::PipelineConfig copy = config;
  return gfx::find_pipeline(gfx::ShaderType::GX, config,
                            [copy] { return hw::RenderPipeline(gx::create_pipeline(copy)); });
}
std::uint64_t GpuDevice::pipeline_ref(const gfx::clear::PipelineConfig& config) {
  ++pipelineRefs;
  gfx::clear::PipelineConfig copy = config;
  return gfx::find_pipeline(gfx::ShaderType::Clear, config,
                            [copy] { return hw::RenderPipeline(gfx::clear::create_pipeline(copy)); });
}
// last is the id already set on this pass, and a repeat costs nothing. A new pass has no pipeline,
// so the caller must reset last with it. On false neither the pass nor last has changed, and the
// draw has to be skipped.
bool GpuDevice::bind_pipeline(std::uint64_t id, WGPURenderPassEncoder pass, std::uint64_t& last, bool persistent) {
  if (id == last) return true;
  hw::RenderPipeline p;
  if (!gfx::obtain_draw_pipeline(id, persistent, p) || !p) return false;
  ctx_.wgpu().RenderPassEncoderSetPipeline(pass, p.get());
  last = id;
  ++pipelineBinds;
  return true;
}
std::uint64_t GpuDevice::bind_group_ref(const WGPUBindGroupDescriptor& d) {
  ++bindGroupRefs;
  // The base class supplies the id, and the GPU object is created only the first time that id
  // appears. Groups stay in groups_ until the destructor, so an id remains usable in later frames.
  const std::uint64_t id = DeviceServices::bind_group_ref(d);
  for (const auto& [k, g] : groups_)
    if (k == id) return id;
  groups_.emplace_back(id, hw::BindGroup(ctx_.wgpu().DeviceCreateBindGroup(ctx_.device(), &d)));
  return id;
}
WGPUBindGroup GpuDevice::find_bind_group(std::uint64_t id) {
  for (const auto& [k, g] : groups_)
    if (k == id) return g.get();
  // The id did not come from bind_group_ref on this device.
  return nullptr;
}
WGPUSampler GpuDevice::sampler_ref(const WGPUSamplerDescriptor& d) {
  ++samplerRefs;
  const std::uint64_t key = sampler_key(d);
  for (const auto& [k, s] : samplers_)
    if (k == key) return s.get();
  // samplers keeps the descriptor of each distinct sampler, while samplers_ owns the GPU objects.
  // The returned handle stays valid when either vector grows.
  samplers.push_back(d);
  samplers_.emplace_back(key, hw::Sampler(ctx_.wgpu().DeviceCreateSampler(ctx_.device(), &d)));
  return samplers_.back().second.get();
}
void GpuDevice::set_viewport(const hw::Viewport& vp) {
  // Dropping repeats keeps commands down to real changes. The remembered value is also what
  // submit_recorded_passes records again after emptying the list.
  if (std::memcmp(&vp, &lastViewport_, sizeof(vp)) == 0) return;
  lastViewport_ = vp;
  TestDevice::set_viewport(vp);
}
void GpuDevice::set_scissor(const gfx::ClipRect& rect) {
  if (std::memcmp(&rect, &lastScissor_, sizeof(rect)) == 0) return;
  lastScissor_ = rect;
  TestDevice::set_scissor(rect);
}

void GpuDevice::begin_frame() {
  commands.clear();
  vertices.clear();
  indices.clear();
  storage.clear();
  uniformUsed = 0;
  batchUsed = 0;
  ++frame;
  const gx::MappedRenderState m = gx::map_logical_render_state();
  gx::GXState& s = gx::g_gxState;
  // A changed mapping means state derived from the old viewport or scissor is stale, so it is
  // marked dirty before the new values are stored.
  if (std::memcmp(&m.viewport, &s.renderViewport, sizeof(m.viewport)) != 0 ||
      std::memcmp(&m.scissor, &s.renderScissor, sizeof(m.scissor)) != 0)
    s.stateDirty = true;
  s.renderViewport = m.viewport;
  s.renderScissor = m.scissor;
  // Forgetting the previous values makes the two setters below record again even if nothing
  // changed since the last frame; the emptied command list would otherwise begin without a
  // viewport or scissor.
  lastViewport_ = {};
  lastScissor_ = {};
  set_viewport(m.viewport);
  set_scissor(m.scissor);
}

void GpuDevice::resolve_pass(std::shared_ptr<gfx::TextureRef> texture, gfx::ClipRect& rect, bool clearColor,
                             bool clearAlpha, bool clearDepth, std::array<float, 4> clearColorValue,
                             float clearDepthValue, std::uint32_t format, const float* exactRect, bool boxFilter,
                             const std::uint32_t* weights, bool opaqueAlpha, float rowRatio, bool clampTop,
                             bool clampBottom, bool persistent) {
  TestDevice::resolve_pass(std::move(texture), rect, clearColor, clearAlpha, clearDepth, clearColorValue,
                           clearDepthValue, format, exactRect, boxFilter, weights, opaqueAlpha, rowRatio, clampTop,
                           clampBottom, persistent);
  const gfx::tex_copy_conv::UVTransform u = gfx::tex_copy_conv::make_uv_transform(
      rect, exactRect, width_, height_, weights, opaqueAlpha, rowRatio, clampTop, clampBottom);
  // The base call has just appended the resolve, so back() is that command. The transform has to
  // be pushed now because encode_passes uploads the uniforms before it replays anything.
  commands.back().resolve.uniform = push_uniform(reinterpret_cast<const std::uint8_t*>(&u), sizeof u);
}

void GpuDevice::encode_passes(WGPUCommandEncoder encoder) {
  const hw::Procs& w = ctx_.wgpu();
  vertexBuffer_ = upload(ctx_, vertices, 4, WGPUBufferUsage_Storage);
  storageBuffer_ = upload(ctx_, storage, 4, WGPUBufferUsage_Storage);
  // Only the first uniformUsed bytes of uniforms belong to this batch.
  std::vector<std::uint8_t> u(uniforms.begin(), uniforms.begin() + uniformUsed);
  uniformBuffer_ = upload(ctx_, u, kUniformBinding, WGPUBufferUsage_Uniform);
  indexBuffer_ = upload(ctx_, indices, 4, WGPUBufferUsage_Index);
  gfx::g_indexBuffer = indexBuffer_.get();
  gfx::g_uniformBuffer = uniformBuffer_.get();
  WGPUBindGroupEntry se[2]{};
  se[0].binding = 0;
  se[0].buffer = vertexBuffer_.get();
  se[0].size = WGPU_WHOLE_SIZE;
  se[1].binding = 1;
  se[1].buffer = storageBuffer_.get();
  se[1].size = WGPU_WHOLE_SIZE;
  WGPUBindGroupDescriptor sd{};
  sd.layout = staticLayout_.get();
  sd.entryCount = 2;
  sd.entries = se;
  staticGroup_ = hw::BindGroup(w.DeviceCreateBindGroup(ctx_.device(), &sd));
  uniformGroup_ = gxgpu::uniform_bind_group(ctx_, uniformLayout_.get(), uniformBuffer_.get(), kUniformBinding);
  gfx::g_staticBindGroup = staticGroup_.get();
  gfx::g_uniformBindGroup = uniformGroup_.get();

  // Created once and kept, since later passes and batches load what earlier ones drew. Copies
  // sample the target, hence TextureBinding, and the final readback needs CopySrc.
  if (!target_) {
    WGPUTextureDescriptor td{};
    td.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc | WGPUTextureUsage_TextureBinding;
    td.dimension = WGPUTextureDimension_2D;
    td.size = {width_, height_, 1};
    td.format = WGPUTextureFormat_RGBA8Unorm;
    td.mipLevelCount = 1;
    td.sampleCount = 1;
    target_ = hw::Texture(w.DeviceCreateTexture(ctx_.device(), &td));
    targetView_ = hw::TextureView(w.TextureCreateView(target_.get(), nullptr));
    // The depth texture reuses the descriptor with its usages, because depth copies sample it as
    // well.
    td.format = WGPUTextureFormat_Depth32Float;
    depth_ = hw::Texture(w.DeviceCreateTexture(ctx_.device(), &td));
    depthView_ = hw::TextureView(w.TextureCreateView(depth_.get(), nullptr));
  }

  hw::RenderPassEncoder pass;
  gx::DrawEncodeState state;
  hw::Viewport viewport{};
  gfx::ClipRect scissor{};
  const auto begin = [&] {
    WGPURenderPassColorAttachment color{};
    color.view = targetView_.get();
    color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
    // end_frame sets clearNext_ and the first pass begun afterwards consumes it, so the passes
    // after a copy or a mid-frame submission load instead of clearing.
    color.loadOp = clearNext_ ? WGPULoadOp_Clear : WGPULoadOp_Load;
    color.storeOp = WGPUStoreOp_Store;
    color.clearValue = {0, 0, 0, 0};
    WGPURenderPassDepthStencilAttachment da{};
    da.view = depthView_.get();
    da.depthLoadOp = clearNext_ ? WGPULoadOp_Clear : WGPULoadOp_Load;
    da.depthStoreOp = WGPUStoreOp_Store;
    da.depthClearValue = 0.0f;  // reversed depth: 0 is the far plane
    WGPURenderPassDescriptor pd{};
    pd.colorAttachmentCount = 1;
    pd.colorAttachments = &color;
    pd.depthStencilAttachment = &da;
    clearNext_ = false;
    pass = hw::RenderPassEncoder(w.CommandEncoderBeginRenderPass(encoder, &pd));
    // A pass inherits nothing from the one before it. The groups are bound again, state returns to
    // an id no pipeline is expected to have, and the last viewport and scissor are set again.
    w.RenderPassEncoderSetBindGroup(pass.get(), 0, gfx::g_staticBindGroup, 0, nullptr);
    w.RenderPassEncoderSetBindGroup(pass.get(), 2, gx::g_emptyTextureBindGroup, 0, nullptr);
    state = {~std::uint64_t{0}, gx::g_emptyTextureBindGroup, false};
    // Zero width means that no viewport command has been replayed yet, and the pass keeps WebGPU's
    // default of the whole target.
    if (viewport.width > 0)
      w.RenderPassEncoderSetViewport(pass.get(), viewport.left, viewport.top, viewport.width, viewport.height,
                                     viewport.znear, viewport.zfar);
    if (scissor.width > 0)
      w.RenderPassEncoderSetScissorRect(pass.get(), std::uint32_t(scissor.x), std::uint32_t(scissor.y),
                                        std::uint32_t(scissor.width), std::uint32_t(scissor.height));
  };
  // A pass's palette conversions run before it, as the device runs them; a
  // pass ended by a persistent resolve waits for its pipelines.
  bool persistent = false;
  const auto convert_before = [&](std::size_t from) {
    std::size_t i = from;
    // Looks ahead to the next resolve or the end of the list. This has to happen before begin,
    // because an encoder cannot open another pass while one is still open.
    for (; i < commands.size() && commands[i].kind != Command::ResolvePass; ++i)
      if (commands[i].kind == Command::PaletteConv) gfx::tex_palette_conv::run(encoder, commands[i].palette);
    persistent = i < commands.size() && commands[i].resolve.persistent;
  };
  convert_before(0);
  begin();
  const WGPUExtent3D size{width_, height_, 1};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Command& c = commands[i];
    switch (c.kind) {
      case Command::Draw: gx::render(c.draw, pass.get(), state, persistent, nullptr); break;
      case Command::Clear: gfx::clear::render(c.clear, pass.get(), size, state.pipeline); break;
      case Command::Viewport:
        viewport = c.viewport;
        w.RenderPassEncoderSetViewport(pass.get(), c.viewport.left, c.viewport.top, c.viewport.width,
                                       c.viewport.height, c.viewport.znear, c.viewport.zfar);
        break;
      case Command::Scissor:
        scissor = c.scissor;
        w.RenderPassEncoderSetScissorRect(pass.get(), std::uint32_t(c.scissor.x), std::uint32_t(c.scissor.y),
                                          std::uint32_t(c.scissor.width), std::uint32_t(c.scissor.height));
        break;
      case Command::ResolvePass: {
        // The copy samples the attachments of this pass and records on the same encoder, so the
        // pass must end first. Afterwards the conversions for the next stretch run, and begin
        // opens a pass that loads the target.
        w.RenderPassEncoderEnd(pass.get());
        pass = hw::RenderPassEncoder();
        gfx::tex_copy_conv::ConvRequest r;
        r.format = c.resolve.format;
        // Depth formats read the depth attachment; the others read colour.
        r.source = gfx::tex_copy_conv::is_depth_format(r.format) ? depthView_.get() : targetView_.get();
        r.uniform = c.resolve.uniform;
        r.destination = c.resolve.texture;
        r.linear = c.resolve.boxFilter;
        if (gfx::tex_copy_conv::needs_conversion(r.format))
          gfx::tex_copy_conv::run(encoder, r);
        else
          gfx::tex_copy_conv::blit(encoder, r);
        convert_before(i + 1);
        begin();
        break;
      }
      // Palette conversions land here and are skipped, since convert_before ran them ahead of
      // their pass.
      default: break;
    }
  }
  // begin has always left a pass open, so a frame without commands still gets its clear.
  w.RenderPassEncoderEnd(pass.get());
}

bool GpuDevice::submit_recorded_passes(const char*, const char*, const std::function<void(WGPUCommandEncoder)>& encode,
                                       const std::function<void()>& submitted) {
  const hw::Procs& w = ctx_.wgpu();
  hw::CommandEncoder encoder(w.DeviceCreateCommandEncoder(ctx_.device(), nullptr));
  encode_passes(encoder.get());
  // The caller's commands follow the recorded passes on the same encoder, so they see everything
  // drawn so far. submitted runs only once the work is in the queue.
  encode(encoder.get());
  ctx_.Submit(hw::CommandBuffer(w.CommandEncoderFinish(encoder.get(), nullptr)));
  submitted();
  gfx::depth_peek::after_submit();
  gfx::efb_ram::after_submit();
  // The frame goes on in a fresh batch that loads what was drawn.
  commands.clear();
  vertices.clear();
  indices.clear();
  storage.clear();
  uniformUsed = 0;
  batchUsed = 0;
  // The base setters are called directly because the overrides would find these values unchanged
  // and drop them, leaving the new batch without a viewport or scissor.
  TestDevice::set_viewport(lastViewport_);
  TestDevice::set_scissor(lastScissor_);
  return true;
}

std::vector<std::uint8_t> GpuDevice::end_frame() {
  const hw::Procs& w = ctx_.wgpu();
  gfx::efb_ram::seal_async_downloads();
  hw::CommandEncoder encoder(w.DeviceCreateCommandEncoder(ctx_.device(), nullptr));
  encode_passes(encoder.get());
  // Encoded after the last pass has ended, so the snapshot holds the final depth of the frame.
  gfx::depth_peek::encode_frame_snapshot(encoder.get(), depthView_.get(), {width_, height_, 1}, 1,
                                         gfx::depth_peek::capture_frame_mapping());
  gfx::efb_ram::encode_async_downloads(encoder.get());
  ctx_.Submit(hw::CommandBuffer(w.CommandEncoderFinish(encoder.get(), nullptr)));
  gfx::depth_peek::after_submit();
  gfx::efb_ram::after_submit();
  gfx::efb_ram::cancel();
  // Set only here, so a mid-frame submission never clears. The recorded commands stay readable
  // until the next begin_frame.
  clearNext_ = true;
  // Four bytes per RGBA8 pixel: a 640 by 480 target gives 1228800 bytes.
  return ctx_.ReadTexture(target_.get(), 4);
}

}  // namespace gxtest
