/*
 * Renders test draws through WebGPU and reads the pixels back. Opening creates the device, the
 * pipeline layout and a placeholder texture group that later calls share. A configuration or a
 * shader text becomes a module, and Finish builds the pipeline on it; failures come back as text
 * in the result instead of stopping the caller. Draw packs the bytes of its cells into three
 * buffers and encodes one render pass over a new colour and depth target. Both targets stay in the
 * object until the next Draw, so the read calls need a Draw before them.
 */
#include "tests/gfx/gx_gpu.h"

#include <cstring>
#include <mutex>

#include "halden/gfx/device.h"
#include "halden/gfx/shader_gen.h"
#include "halden/webgpu/device_globals.h"

namespace gxgpu {

namespace {


hw::BindGroupLayout make_layout(const hw::GpuContext& g, const char* label,
                                const std::vector<WGPUBindGroupLayoutEntry>& entries) {
  WGPUBindGroupLayoutDescriptor d{};
  d.label = hw::ToWgpu(label);
  d.entryCount = entries.size();
  d.entries = entries.data();
  return hw::BindGroupLayout(g.wgpu().DeviceCreateBindGroupLayout(g.device(), &d));
}

// Rounds the size up to a multiple of 256, so 1 becomes 256, 256 stays and 257 becomes 512.
// CopyDst is added here because Draw fills these buffers with QueueWriteBuffer, which requires it.
hw::Buffer make_buffer(const hw::GpuContext& g, std::uint64_t size, WGPUBufferUsage usage) {
  WGPUBufferDescriptor d{};
  d.size = (size + 255) & ~std::uint64_t{255};
  d.usage = usage | WGPUBufferUsage_CopyDst;
  return hw::Buffer(g.wgpu().DeviceCreateBuffer(g.device(), &d));
}

}  // namespace

Gpu::Gpu(hw::GpuContext ctx) : ctx_(std::move(ctx)) {}

// Clears the global device only while it is still this object's, so destroying an older Gpu does
// not unset the device of one opened later. The body runs before the members are destroyed, so
// ctx_ is still valid here.
Gpu::~Gpu() {
  if (halden::webgpu::g_device == ctx_.device()) halden::webgpu::g_device = nullptr;
}

std::unique_ptr<Gpu> Gpu::Open(WGPUBackendType backend) {
  // The error list exists before the context because the callback needs it at creation. Callback
  // and Gpu share ownership, so errors raised while the rest of Open runs are collected too, and
  // the list lives as long as either holds it.
  auto errors = std::make_shared<std::vector<std::string>>();
  hw::ContextOptions opt;
  opt.backend = backend;
  opt.label = "gx-tests";
  opt.onUncapturedError = [errors](WGPUErrorType, std::string_view msg) { errors->emplace_back(msg); };
  std::unique_ptr<Gpu> gpu(new Gpu(hw::GpuContext::Create(opt)));
  gpu->errors_ = errors;
  const hw::GpuContext& g = gpu->ctx_;
  const hw::Procs& w = g.wgpu();
  halden::webgpu::g_device = g.device();
  halden::webgpu::g_backendType = g.backend();
  halden::gx::probe_wgsl_pointer_parameters(w, g.instance());

  // Both storage buffers are visible to the vertex stage alone. A minimum size of 0 leaves the
  // check of the bound size to draw time, since the sizes differ from cell to cell.
  gpu->staticLayout_ = make_layout(
      g, "GX static", {buffer_entry(0, WGPUShaderStage_Vertex, WGPUBufferBindingType_ReadOnlyStorage, false, 0),
                       buffer_entry(1, WGPUShaderStage_Vertex, WGPUBufferBindingType_ReadOnlyStorage, false, 0)});
  // The dynamic offset lets one bind group serve all cells of a Draw; the offset passed with each
  // draw selects the block.
  gpu->uniformLayout_ =
      make_layout(g, "GX uniform",
                  {buffer_entry(0, WGPUShaderStage_Vertex | WGPUShaderStage_Fragment, WGPUBufferBindingType_Uniform,
                                true, 0)});
  // Map k has its texture at binding 2k and its sampler at 2k + 1, so map 3 uses 6 and 7, and
  // eight maps make 16 entries. The placeholder group below and Textures() must number their
  // entries the same way.
  std::vector<WGPUBindGroupLayoutEntry> tex;
  for (std::uint32_t k = 0; k < 8; ++k) {
    WGPUBindGroupLayoutEntry t{};
    t.binding = 2 * k;
    t.visibility = WGPUShaderStage_Fragment;
    t.texture.sampleType = WGPUTextureSampleType_Float;
    t.texture.viewDimension = WGPUTextureViewDimension_2D;
    WGPUBindGroupLayoutEntry s{};
    s.binding = 2 * k + 1;
    s.visibility = WGPUShaderStage_Fragment;
    s.sampler.type = WGPUSamplerBindingType_Filtering;
    tex.push_back(t);
    tex.push_back(s);
  }
  gpu->textureLayout_ = make_layout(g, "GX Texture Bind Group Layout", tex);
  // The position in this array is the group number, and Draw binds by the same numbers: 0 static,
  // 1 uniform, 2 textures.
  WGPUBindGroupLayout groups[3] = {gpu->staticLayout_.get(), gpu->uniformLayout_.get(), gpu->textureLayout_.get()};
  WGPUPipelineLayoutDescriptor pl{};
  pl.label = hw::ToWgpu("GX Pipeline Layout");
  pl.bindGroupLayoutCount = 3;
  pl.bindGroupLayouts = groups;
  gpu->layout_ = hw::PipelineLayout(w.DeviceCreatePipelineLayout(g.device(), &pl));

  // This texture is never written. WebGPU gives unwritten texels the value zero, so a map bound to
  // it samples as transparent black.
  WGPUTextureDescriptor td{};
  td.usage = WGPUTextureUsage_TextureBinding;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {1, 1, 1};
  td.format = WGPUTextureFormat_RGBA8Unorm;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  gpu->emptyTexture_ = hw::Texture(w.DeviceCreateTexture(g.device(), &td));
  gpu->emptyView_ = hw::TextureView(w.TextureCreateView(gpu->emptyTexture_.get(), nullptr));
  WGPUSamplerDescriptor sd{};
  sd.addressModeU = sd.addressModeV = sd.addressModeW = WGPUAddressMode_ClampToEdge;
  sd.magFilter = sd.minFilter = WGPUFilterMode_Nearest;
  sd.mipmapFilter = WGPUMipmapFilterMode_Nearest;
  sd.lodMaxClamp = 32.0f;
  sd.maxAnisotropy = 1;
  gpu->sampler_ = hw::Sampler(w.DeviceCreateSampler(g.device(), &sd));
  std::vector<WGPUBindGroupEntry> be;
  for (std::uint32_t k = 0; k < 8; ++k) {
    WGPUBindGroupEntry t{};
    t.binding = 2 * k;
    t.textureView = gpu->emptyView_.get();
    WGPUBindGroupEntry s{};
    s.binding = 2 * k + 1;
    s.sampler = gpu->sampler_.get();
    be.push_back(t);
    be.push_back(s);
  }
  WGPUBindGroupDescriptor bd{};
  bd.layout = gpu->textureLayout_.get();
  bd.entryCount = be.size();
  bd.entries = be.data();
  gpu->emptyTextures_ = hw::BindGroup(w.DeviceCreateBindGroup(g.device(), &bd));
  return gpu;
}

// Swapping empties the shared vector but keeps the same object, so the callback goes on appending
// to the list that the next call will return.
std::vector<std::string> Gpu::TakeErrors() {
  std::vector<std::string> out;
  out.swap(*errors_);
  return out;
}

namespace {
// Error scopes are the device's, not a thread's: compiles on several compile
// workers would pop each other's scopes.
std::mutex g_scopeMutex;
}  // namespace

// The lock covers both the scope here and the one Finish opens. The module's scope is popped
// before Finish starts, so module errors and pipeline errors are caught separately; the module's
// message is then put in front of what Finish collected.
Compiled Gpu::Compile(const halden::gx::PipelineConfig& config) {
  std::lock_guard lock(g_scopeMutex);
  ctx_.PushErrorScope();
  hw::ShaderModule module(halden::gx::build_shader(config.shaderConfig));
  auto err = ctx_.PopErrorScope();
  Compiled c = Finish(std::move(module), config);
  if (err) c.errors = err->message + "\n" + c.errors;
  return c;
}

// Same sequence as Compile, but the module comes from the given text, so config affects just the
// pipeline state that Finish derives from it.
Compiled Gpu::CompileSource(const std::string& wgsl, const halden::gx::PipelineConfig& config) {
  std::lock_guard lock(g_scopeMutex);
  ctx_.PushErrorScope();
  hw::ShaderModule module = ctx_.CreateWgslModule(wgsl, "GX test shader");
  auto err = ctx_.PopErrorScope();
  Compiled c = Finish(std::move(module), config);
  if (err) c.errors = err->message + "\n" + c.errors;
  return c;
}

// Callers must hold g_scopeMutex, because this pushes and pops an error scope of its own. The
// formats and sample count set here must match the attachments Draw creates, or the pipeline
// cannot be used in its pass.
Compiled Gpu::Finish(hw::ShaderModule module, const halden::gx::PipelineConfig& config) {
  Compiled c;
  // Errors are kept as "line:column text", one per line; warnings and infos are dropped. The
  // pipeline is attempted even after errors, so one result can carry both kinds of message.
  for (const auto& m : ctx_.CompilationMessages(module.get()))
    if (m.type == WGPUCompilationMessageType_Error)
      c.errors += std::to_string(m.line) + ":" + std::to_string(m.column) + " " + m.text + "\n";
  const hw::Procs& w = ctx_.wgpu();
  WGPUColorTargetState color{};
  color.format = WGPUTextureFormat_RGBA8Unorm;
  color.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState fragment{};
  fragment.module = module.get();
  fragment.entryPoint = hw::ToWgpu("fs_main");
  fragment.targetCount = 1;
  fragment.targets = &color;
  WGPURenderPipelineDescriptor d{};
  d.label = hw::ToWgpu("GX test pipeline");
  d.layout = layout_.get();
  d.vertex.module = module.get();
  d.vertex.entryPoint = hw::ToWgpu("vs_main");
  // The low two bits of flags choose the topology: 0 or 4 gives a triangle list, while 1, 2, 3 or
  // 5 gives a strip. No vertex buffers are declared, since vertex data arrives through the storage
  // buffers of group 0.
  d.primitive.topology = (config.shaderConfig.flags & 3) ? WGPUPrimitiveTopology_TriangleStrip
                                                         : WGPUPrimitiveTopology_TriangleList;
  d.primitive.cullMode = WGPUCullMode_None;
  d.multisample.count = 1;
  // All bits are set because a sample whose mask bit is 0 is never written.
  d.multisample.mask = 0xFFFFFFFFu;
  d.fragment = &fragment;
  // Depth is always written (z texture writes frag_depth) and never tested.
  WGPUDepthStencilState depth{};
  depth.format = WGPUTextureFormat_Depth32Float;
  depth.depthWriteEnabled = WGPUOptionalBool_True;
  depth.depthCompare = WGPUCompareFunction_Always;
  // Depth32Float has no stencil aspect, so both faces are set to the state that neither tests nor
  // changes stencil.
  for (WGPUStencilFaceState* f : {&depth.stencilFront, &depth.stencilBack})
    *f = {WGPUCompareFunction_Always, WGPUStencilOperation_Keep, WGPUStencilOperation_Keep, WGPUStencilOperation_Keep};
  d.depthStencil = &depth;
  // A separate scope turns a failed pipeline creation into text in c.errors, so it does not reach
  // the uncaptured error list that TakeErrors returns.
  ctx_.PushErrorScope();
  c.pipeline = hw::RenderPipeline(w.DeviceCreateRenderPipeline(ctx_.device(), &d));
  if (auto err = ctx_.PopErrorScope()) c.errors += err->message;
  // Moved last, because the descriptor above uses the raw handle that module owns.
  c.module = std::move(module);
  return c;
}

// Cells hold borrowed pipeline and texture group handles, which must stay valid through this call.
// The buffers are sized in a first pass and filled in a second, so both passes must round in the
// same way. Cells are drawn in list order, and where rectangles overlap the later one overwrites
// colour and depth, as there is no blending and the depth test always passes.
void Gpu::Draw(const std::vector<Cell>& cells, std::uint32_t width, std::uint32_t height) {
  const hw::Procs& w = ctx_.wgpu();
  WGPUTextureDescriptor td{};
  td.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {width, height, 1};
  td.format = WGPUTextureFormat_RGBA8Unorm;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  target_ = hw::Texture(w.DeviceCreateTexture(ctx_.device(), &td));
  hw::TextureView view(w.TextureCreateView(target_.get(), nullptr));
  td.format = WGPUTextureFormat_Depth32Float;
  depth_ = hw::Texture(w.DeviceCreateTexture(ctx_.device(), &td));
  hw::TextureView depthView(w.TextureCreateView(depth_.get(), nullptr));

  // One buffer of each kind for all cells; each cell's bytes at an aligned offset.
  constexpr std::uint64_t kAlign = 256;
  // Rounds up to the 256-byte offset alignment. Callers add 4 first, so at least four zero bytes
  // follow the data and an empty vector still gets a valid 256-byte range. For example, 252 bytes
  // take 256, and 253 take 512.
  auto round = [](std::uint64_t n) { return (n + kAlign - 1) & ~(kAlign - 1); };
  std::uint64_t vsize = 0, asize = 0;
  for (const Cell& c : cells) {
    vsize += round(c.vertices.size() + 4);
    asize += round(c.arrays.size() + 4);
  }
  const std::uint64_t usize = cells.size() * kUniformBinding;
  hw::Buffer vbuf = make_buffer(ctx_, vsize, WGPUBufferUsage_Storage);
  hw::Buffer abuf = make_buffer(ctx_, asize, WGPUBufferUsage_Storage);
  hw::Buffer ubuf = make_buffer(ctx_, usize, WGPUBufferUsage_Uniform);
  struct Placed {
    std::uint64_t v, a, u;
  };
  std::vector<Placed> placed;
  std::uint64_t vo = 0, ao = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    std::vector<std::uint8_t> v = c.vertices, a = c.arrays, u = c.uniform;
    v.resize(round(v.size() + 4));
    a.resize(round(a.size() + 4));
    // Pads a short block with zeros and cuts a longer one to 4096 bytes, so block i starts at i *
    // 4096; cell 2 is at 8192.
    u.resize(kUniformBinding);
    w.QueueWriteBuffer(ctx_.queue(), vbuf.get(), vo, v.data(), v.size());
    w.QueueWriteBuffer(ctx_.queue(), abuf.get(), ao, a.data(), a.size());
    w.QueueWriteBuffer(ctx_.queue(), ubuf.get(), i * kUniformBinding, u.data(), u.size());
    // The sizes added below are those after padding. Cells with 100 and 300 vertex bytes take 256
    // and 512, so they start at 0 and 256 and fill the 768 bytes counted above.
    placed.push_back({vo, ao, i * kUniformBinding});
    vo += v.size();
    ao += a.size();
  }
  // The group shows one 4096-byte window at offset 0, and the dynamic offset moves that window for
  // each cell.
  hw::BindGroup uniformGroup = uniform_bind_group(ctx_, uniformLayout_.get(), ubuf.get(), kUniformBinding);

  hw::CommandEncoder encoder(w.DeviceCreateCommandEncoder(ctx_.device(), nullptr));
  WGPURenderPassColorAttachment color{};
  color.view = view.get();
  // A 2D view must have the undefined slice; the 0 left by zero initialisation would name a slice
  // of a 3D texture and fail validation.
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  color.loadOp = WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  color.clearValue = {0, 0, 0, 0};
  WGPURenderPassDescriptor pd{};
  pd.colorAttachmentCount = 1;
  pd.colorAttachments = &color;
  WGPURenderPassDepthStencilAttachment da{};
  da.view = depthView.get();
  da.depthLoadOp = WGPULoadOp_Clear;
  da.depthStoreOp = WGPUStoreOp_Store;
  da.depthClearValue = 1.0f;
  pd.depthStencilAttachment = &da;
  hw::RenderPassEncoder pass(w.CommandEncoderBeginRenderPass(encoder.get(), &pd));
  // Owns the per-cell storage groups until the commands have been submitted.
  std::vector<hw::BindGroup> keep;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    w.RenderPassEncoderSetBindGroup(pass.get(), 2, c.textures ? c.textures : emptyTextures_.get(), 0, nullptr);
    // Each cell sees its own bytes from offset 0 of its storage bindings.
    WGPUBindGroupEntry se[2]{};
    se[0].binding = 0;
    se[0].buffer = vbuf.get();
    se[0].offset = placed[i].v;
    se[0].size = round(c.vertices.size() + 4);
    se[1].binding = 1;
    se[1].buffer = abuf.get();
    se[1].offset = placed[i].a;
    se[1].size = round(c.arrays.size() + 4);
    WGPUBindGroupDescriptor sd{};
    sd.layout = staticLayout_.get();
    sd.entryCount = 2;
    sd.entries = se;
    keep.emplace_back(w.DeviceCreateBindGroup(ctx_.device(), &sd));
    w.RenderPassEncoderSetPipeline(pass.get(), c.pipeline);
    w.RenderPassEncoderSetBindGroup(pass.get(), 0, keep.back().get(), 0, nullptr);
    // Dynamic offsets are 32-bit in the API, so the uniform offset is narrowed from 64 bits here.
    const std::uint32_t dyn = std::uint32_t(placed[i].u);
    w.RenderPassEncoderSetBindGroup(pass.get(), 1, uniformGroup.get(), 1, &dyn);
    w.RenderPassEncoderSetViewport(pass.get(), float(c.x), float(c.y), float(c.width), float(c.height), 0.0f, 1.0f);
    // The viewport scales the cell's clip space to its rectangle, and the scissor discards
    // whatever would fall outside it. The rectangle must lie within the target, or WebGPU rejects
    // the scissor.
    w.RenderPassEncoderSetScissorRect(pass.get(), c.x, c.y, c.width, c.height);
    w.RenderPassEncoderDraw(pass.get(), c.vertexCount, c.instanceCount, 0, 0);
  }
  w.RenderPassEncoderEnd(pass.get());
  ctx_.Submit(hw::CommandBuffer(w.CommandEncoderFinish(encoder.get(), nullptr)));
}

// The 4 is the bytes per texel, which holds for RGBA8 colour and for 32-bit float depth alike.
std::vector<std::uint8_t> Gpu::ReadTarget() { return ctx_.ReadTexture(target_.get(), 4); }
std::vector<std::uint8_t> Gpu::ReadDepth() { return ctx_.ReadTexture(depth_.get(), 4); }

// Image i becomes map i. Images past the eighth are uploaded but not bound, and an empty list
// yields the placeholder in all eight maps.
hw::BindGroup Gpu::Textures(const std::vector<Image>& maps) {
  const hw::Procs& w = ctx_.wgpu();
  std::vector<WGPUTextureView> views;
  for (const Image& image : maps) {
    WGPUTextureDescriptor td{};
    td.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
    td.dimension = WGPUTextureDimension_2D;
    td.size = {image.width, image.height, 1};
    td.format = WGPUTextureFormat_RGBA8Unorm;
    td.mipLevelCount = 1;
    td.sampleCount = 1;
    hw::Texture texture(w.DeviceCreateTexture(ctx_.device(), &td));
    WGPUTexelCopyTextureInfo dst{};
    dst.texture = texture.get();
    WGPUTexelCopyBufferLayout layout{};
    // Rows are tightly packed, so rgba must hold width * height * 4 bytes; a 2 x 3 image has 8
    // bytes per row and 24 in total.
    layout.bytesPerRow = image.width * 4;
    layout.rowsPerImage = image.height;
    w.QueueWriteTexture(ctx_.queue(), &dst, image.rgba.data(), image.rgba.size(), &layout, &td.size);
    hw::TextureView view(w.TextureCreateView(texture.get(), nullptr));
    // The raw handle is taken before ownership moves into images_. That list is never trimmed, so
    // the textures and views last as long as the Gpu and memory grows with each call.
    views.push_back(view.get());
    images_.emplace_back(std::move(texture), std::move(view));
  }
  std::vector<WGPUBindGroupEntry> be;
  for (std::uint32_t k = 0; k < 8; ++k) {
    WGPUBindGroupEntry t{};
    t.binding = 2 * k;
    t.textureView = k < views.size() ? views[k] : emptyView_.get();
    WGPUBindGroupEntry s{};
    s.binding = 2 * k + 1;
    s.sampler = sampler_.get();
    be.push_back(t);
    be.push_back(s);
  }
  WGPUBindGroupDescriptor bd{};
  bd.layout = textureLayout_.get();
  bd.entryCount = be.size();
  bd.entries = be.data();
  return hw::BindGroup(w.DeviceCreateBindGroup(ctx_.device(), &bd));
}

}  // namespace gxgpu
