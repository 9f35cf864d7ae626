/*
 * Draws ImGui's draw data with WebGPU, using one pipeline, one sampler and a ring of buffer sets
 * held in the State that init makes and shutdown deletes. init only records the device;
 * create_device_objects builds the GPU objects, and new_frame calls it when the pipeline is
 * missing. render_draw_data packs all vertex and index lists into the next ring slot, sets the
 * pass state and issues an indexed draw for each visible command. Texture ids are WGPUTextureView
 * handles, whose bind groups are cached at first use.
 */
#include "halden/gfx/imgui_wgpu.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace halden::imgui::wgpu {
namespace {

// Compatibility-level WGSL: no storage, only a uniform, a sampler and a texture.
constexpr const char* kShader = R"(
struct Uniforms { mvp : mat4x4f };
@group(0) @binding(0) var<uniform> u : Uniforms;
@group(0) @binding(1) var s : sampler;
@group(1) @binding(0) var t : texture_2d<f32>;

struct VsOut {
  @builtin(position) pos : vec4f,
  @location(0) color : vec4f,
  @location(1) uv : vec2f,
};

@vertex fn vs_main(@location(0) pos : vec2f, @location(1) uv : vec2f, @location(2) color : vec4f) -> VsOut {
  var o : VsOut;
  o.pos = u.mvp * vec4f(pos, 0.0, 1.0);
  o.color = color;
  o.uv = uv;
  return o;
}

@fragment fn fs_main(in : VsOut) -> @location(0) vec4f {
  return in.color * textureSample(t, s, in.uv);
}
)";

// One slot of the ring. The staging vectors keep their memory between uses, and a capacity of 0
// means the buffer has not been made yet.
struct FrameResources {
  webgpu::Buffer vertices, indices, uniforms;
  std::uint64_t vertexCapacity = 0, indexCapacity = 0;  // in bytes
  webgpu::BindGroup common;
  std::vector<std::uint8_t> vtxStaging, idxStaging;
};

struct State {
  InitInfo info;
  webgpu::RenderPipeline pipeline;
  webgpu::BindGroupLayout commonLayout, textureLayout;
  webgpu::Sampler sampler;
  webgpu::Texture fontTexture;
  webgpu::TextureView fontView;
  std::vector<FrameResources> frames;
  std::uint64_t frameIndex = 0;
  // Keyed by the raw view handle; entries stay until invalidate_device_objects clears them all.
  std::unordered_map<WGPUTextureView, webgpu::BindGroup> textureGroups;
  // Counts finished create_device_objects calls; invalidation does not reset it.
  std::uint64_t builds = 0;
};
State* g = nullptr;

// One 4x4 matrix of 4-byte floats: 16 * 4. It must match Uniforms in the shader.
constexpr std::uint64_t kUniformBytes = 64;

// Rounds up to a multiple of 4, which WebGPU demands of buffer write sizes: 6 becomes 8, 8 stays
// 8.
std::uint64_t align4(std::uint64_t n) { return (n + 3) & ~std::uint64_t(3); }

webgpu::Buffer make_buffer(const char* label, WGPUBufferUsage usage, std::uint64_t size) {
  WGPUBufferDescriptor d{};
  d.label = webgpu::ToWgpu(label);
  // CopyDst is what permits QueueWriteBuffer on the buffer.
  d.usage = usage | WGPUBufferUsage_CopyDst;
  d.size = size;
  return webgpu::Buffer(g->info.procs->DeviceCreateBuffer(g->info.device, &d));
}

WGPUBindGroup texture_group(WGPUTextureView view) {
  auto it = g->textureGroups.find(view);
  if (it != g->textureGroups.end()) return it->second.get();
  WGPUBindGroupEntry e{};
  e.binding = 0;
  e.textureView = view;
  WGPUBindGroupDescriptor d{};
  d.label = webgpu::ToWgpu("imgui texture bind group");
  d.layout = g->textureLayout.get();
  d.entryCount = 1;
  d.entries = &e;
  // The cache owns the group; callers get a borrowed handle, valid until the cache is cleared.
  auto [pos, _] = g->textureGroups.emplace(
      view, webgpu::BindGroup(g->info.procs->DeviceCreateBindGroup(g->info.device, &d)));
  return pos->second.get();
}

void create_fonts_texture() {
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // Builds the atlas if needed. The pixels remain the atlas's own and are not freed here.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  const webgpu::Procs& w = *g->info.procs;
  g->fontTexture = upload_rgba8(w, g->info.device, g->info.queue, "imgui font texture", std::uint32_t(width),
                                std::uint32_t(height), pixels);
  g->fontView = webgpu::TextureView(w.TextureCreateView(g->fontTexture.get(), nullptr));
  // ImGui puts this id into the commands that draw with the atlas, and fonts_ready compares
  // against it.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(g->fontView.get()));
}

// Sets everything a draw needs except the texture group and the scissor, which change per command.
// It runs again in mid-pass when a command asks for a state reset.
void setup_render_state(ImDrawData* dd, WGPURenderPassEncoder pass, FrameResources& fr) {
  const webgpu::Procs& w = *g->info.procs;
  const float L = dd->DisplayPos.x, R = dd->DisplayPos.x + dd->DisplaySize.x;
  const float T = dd->DisplayPos.y, B = dd->DisplayPos.y + dd->DisplaySize.y;
  // Column by column, an orthographic projection with y pointing down. For a display at 0,0 of
  // 800x600, x 0 and 800 map to -1 and 1, y 0 and 600 to 1 and -1, and z 0 to 0.5. The caller has
  // already turned away empty displays, so no divisor is zero.
  const float mvp[16] = {2.0f / (R - L), 0, 0, 0, 0, 2.0f / (T - B), 0, 0, 0, 0, 0.5f, 0,
                         (R + L) / (L - R), (T + B) / (B - T), 0.5f, 1.0f};
  w.QueueWriteBuffer(g->info.queue, fr.uniforms.get(), 0, mvp, sizeof mvp);
  w.RenderPassEncoderSetViewport(pass, 0, 0, dd->FramebufferScale.x * dd->DisplaySize.x,
                                 dd->FramebufferScale.y * dd->DisplaySize.y, 0, 1);
  w.RenderPassEncoderSetVertexBuffer(pass, 0, fr.vertices.get(), 0, fr.vertexCapacity);
  w.RenderPassEncoderSetIndexBuffer(pass, fr.indices.get(),
                                    sizeof(ImDrawIdx) == 2 ? WGPUIndexFormat_Uint16 : WGPUIndexFormat_Uint32, 0,
                                    fr.indexCapacity);
  w.RenderPassEncoderSetPipeline(pass, g->pipeline.get());
  w.RenderPassEncoderSetBindGroup(pass, 0, fr.common.get(), 0, nullptr);
  const WGPUColor blend{0, 0, 0, 0};
  w.RenderPassEncoderSetBlendConstant(pass, &blend);
}
}  // namespace

// Works without State, so add_texture can use it with its own device. rgba must hold width *
// height * 4 bytes, tightly packed.
webgpu::Texture upload_rgba8(const webgpu::Procs& w, WGPUDevice device, WGPUQueue queue, const char* label,
                             std::uint32_t width, std::uint32_t height, const void* rgba) {
  WGPUTextureDescriptor td{};
  td.label = webgpu::ToWgpu(label);
  td.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {width, height, 1};
  td.format = WGPUTextureFormat_RGBA8Unorm;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  webgpu::Texture texture(w.DeviceCreateTexture(device, &td));
  WGPUTexelCopyTextureInfo dst{};
  dst.texture = texture.get();
  dst.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferLayout layout{};
  // Queue writes, unlike buffer-to-texture copies, need no 256-byte row alignment, so rows go up
  // unpadded.
  layout.bytesPerRow = width * 4;
  layout.rowsPerImage = height;
  WGPUExtent3D extent{width, height, 1};
  // Widened before multiplying so that the product is not formed in 32 bits.
  w.QueueWriteTexture(queue, &dst, rgba, std::size_t(width) * 4 * height, &layout, &extent);
  return texture;
}

bool init(const InitInfo& info) {
  // A second init is refused while a State lives. Zero frames would leave the ring empty and make
  // render_draw_data take a remainder by zero.
  if (g || !info.procs || !info.device || !info.queue || info.framesInFlight == 0) return false;
  g = new State;
  g->info = info;
  ImGuiIO& io = ImGui::GetIO();
  io.BackendRendererName = "halden_wgpu";
  // Tells ImGui that VtxOffset is honoured, so one list may hold more than 65536 vertices with
  // 16-bit indices.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  return true;
}

void shutdown() {
  if (!g) return;
  // Needs g and so comes before the delete; it also takes our id out of the atlas.
  invalidate_device_objects();
  ImGuiIO& io = ImGui::GetIO();
  io.BackendRendererName = nullptr;
  io.BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
  delete g;
  g = nullptr;
}

// Drops the GPU objects but keeps g and its device, so create_device_objects can build them again.
// With the pipeline gone, render_draw_data returns early instead of reaching into the empty ring.
void invalidate_device_objects() {
  if (!g) return;
  g->textureGroups.clear();
  g->frames.clear();
  g->pipeline = {};
  g->commonLayout = {};
  g->textureLayout = {};
  g->sampler = {};
  g->fontView = {};
  g->fontTexture = {};
  if (ImGui::GetCurrentContext()) ImGui::GetIO().Fonts->SetTexID(nullptr);
}

bool create_device_objects() {
  if (!g) return false;
  // Starting from nothing makes this a rebuild as well as a first build; cached bind groups must
  // go because they were made with the old layout.
  invalidate_device_objects();
  const webgpu::Procs& w = *g->info.procs;
  WGPUDevice dev = g->info.device;

  WGPUBindGroupLayoutEntry common[2]{};
  common[0].binding = 0;
  common[0].visibility = WGPUShaderStage_Vertex;
  common[0].buffer.type = WGPUBufferBindingType_Uniform;
  common[0].buffer.minBindingSize = kUniformBytes;
  common[1].binding = 1;
  common[1].visibility = WGPUShaderStage_Fragment;
  common[1].sampler.type = WGPUSamplerBindingType_Filtering;
  WGPUBindGroupLayoutDescriptor cl{};
  cl.label = webgpu::ToWgpu("imgui common layout");
  cl.entryCount = 2;
  cl.entries = common;
  g->commonLayout = webgpu::BindGroupLayout(w.DeviceCreateBindGroupLayout(dev, &cl));
  WGPUBindGroupLayoutEntry tex{};
  tex.binding = 0;
  tex.visibility = WGPUShaderStage_Fragment;
  tex.texture.sampleType = WGPUTextureSampleType_Float;
  tex.texture.viewDimension = WGPUTextureViewDimension_2D;
  WGPUBindGroupLayoutDescriptor tl{};
  tl.label = webgpu::ToWgpu("imgui texture layout");
  tl.entryCount = 1;
  tl.entries = &tex;
  g->textureLayout = webgpu::BindGroupLayout(w.DeviceCreateBindGroupLayout(dev, &tl));
  // Array order sets the group numbers: 0 for uniforms and sampler, 1 for the texture, as in the
  // shader. Only group 1 changes between draws.
  WGPUBindGroupLayout layouts[2] = {g->commonLayout.get(), g->textureLayout.get()};
  WGPUPipelineLayoutDescriptor pl{};
  pl.label = webgpu::ToWgpu("imgui pipeline layout");
  pl.bindGroupLayoutCount = 2;
  pl.bindGroupLayouts = layouts;
  // The layout and the shader module are needed only to make the pipeline, so they are locals.
  webgpu::PipelineLayout layout(w.DeviceCreatePipelineLayout(dev, &pl));

  WGPUShaderSourceWGSL src{};
  src.chain.sType = WGPUSType_ShaderSourceWGSL;
  src.code = webgpu::ToWgpu(kShader);
  WGPUShaderModuleDescriptor sd{};
  sd.nextInChain = &src.chain;
  sd.label = webgpu::ToWgpu("imgui shader");
  webgpu::ShaderModule module(w.DeviceCreateShaderModule(dev, &sd));

  WGPUVertexAttribute attrs[3]{};
  attrs[0] = {nullptr, WGPUVertexFormat_Float32x2, offsetof(ImDrawVert, pos), 0};
  attrs[1] = {nullptr, WGPUVertexFormat_Float32x2, offsetof(ImDrawVert, uv), 1};
  // Unorm8x4 turns each colour byte into 0 to 1, so 255 reaches the shader as 1.0.
  attrs[2] = {nullptr, WGPUVertexFormat_Unorm8x4, offsetof(ImDrawVert, col), 2};
  WGPUVertexBufferLayout vbl{};
  vbl.stepMode = WGPUVertexStepMode_Vertex;
  vbl.arrayStride = sizeof(ImDrawVert);
  vbl.attributeCount = 3;
  vbl.attributes = attrs;
  WGPUBlendState blend{};
  // Colours come with straight alpha, hence SrcAlpha here. The alpha line uses One so coverage
  // adds up: 0.5 drawn over an opaque target gives 0.5 + 1 * 0.5 = 1.
  blend.color = {WGPUBlendOperation_Add, WGPUBlendFactor_SrcAlpha, WGPUBlendFactor_OneMinusSrcAlpha};
  blend.alpha = {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_OneMinusSrcAlpha};
  WGPUColorTargetState target{};
  // Must equal the format of the attachment in the pass given to render_draw_data.
  target.format = g->info.renderTargetFormat;
  target.blend = &blend;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState fs{};
  fs.module = module.get();
  fs.entryPoint = webgpu::ToWgpu("fs_main");
  fs.targetCount = 1;
  fs.targets = &target;
  WGPURenderPipelineDescriptor rp{};
  rp.label = webgpu::ToWgpu("imgui pipeline");
  rp.layout = layout.get();
  rp.vertex.module = module.get();
  rp.vertex.entryPoint = webgpu::ToWgpu("vs_main");
  rp.vertex.bufferCount = 1;
  rp.vertex.buffers = &vbl;
  rp.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  rp.primitive.cullMode = WGPUCullMode_None;
  rp.multisample.count = 1;
  rp.multisample.mask = ~0u;
  rp.fragment = &fs;
  g->pipeline = webgpu::RenderPipeline(w.DeviceCreateRenderPipeline(dev, &rp));

  WGPUSamplerDescriptor smp{};
  smp.label = webgpu::ToWgpu("imgui sampler");
  smp.addressModeU = smp.addressModeV = smp.addressModeW = WGPUAddressMode_ClampToEdge;
  smp.magFilter = smp.minFilter = WGPUFilterMode_Linear;
  smp.mipmapFilter = WGPUMipmapFilterMode_Linear;
  smp.lodMaxClamp = 32.0f;
  smp.maxAnisotropy = 1;
  g->sampler = webgpu::Sampler(w.DeviceCreateSampler(dev, &smp));

  // Vertex and index buffers are left to the first draw in each slot, when their sizes are known.
  g->frames.resize(g->info.framesInFlight);
  for (FrameResources& fr : g->frames) {
    fr.uniforms = make_buffer("imgui uniforms", WGPUBufferUsage_Uniform, kUniformBytes);
    WGPUBindGroupEntry e[2]{};
    e[0].binding = 0;
    e[0].buffer = fr.uniforms.get();
    e[0].size = kUniformBytes;
    e[1].binding = 1;
    e[1].sampler = g->sampler.get();
    WGPUBindGroupDescriptor bd{};
    bd.label = webgpu::ToWgpu("imgui common bind group");
    bd.layout = g->commonLayout.get();
    bd.entryCount = 2;
    bd.entries = e;
    // The uniform buffer never grows, so this group stays valid while the vertex and index buffers
    // are replaced.
    fr.common = webgpu::BindGroup(w.DeviceCreateBindGroup(dev, &bd));
  }
  create_fonts_texture();
  ++g->builds;
  return true;
}

bool fonts_ready() {
  if (!g || !g->fontView) return false;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  // False also when the atlas has no fonts or carries another id, so the caller rebuilds and sets
  // the id anew.
  return !atlas->Fonts.empty() && atlas->TexID == reinterpret_cast<ImTextureID>(g->fontView.get());
}

void new_frame() {
  if (g && !g->pipeline) create_device_objects();
}

std::uint64_t device_object_builds() { return g ? g->builds : 0; }

// Works in two passes over the lists: the first joins them into one vertex and one index buffer,
// the second draws from those buffers with running offsets.
void render_draw_data(ImDrawData* dd, WGPURenderPassEncoder pass) {
  if (!g || !g->pipeline || !dd || !pass) return;
  const float fbW = dd->DisplaySize.x * dd->FramebufferScale.x;
  const float fbH = dd->DisplaySize.y * dd->FramebufferScale.y;
  // A window of zero size has no valid viewport, and without vertices there is nothing to upload.
  if (fbW <= 0 || fbH <= 0 || dd->TotalVtxCount == 0) return;
  const webgpu::Procs& w = *g->info.procs;
  // Moves on one slot per drawing call. With 12 slots, calls 0 to 11 take slots 0 to 11 and call
  // 12 reuses slot 0.
  FrameResources& fr = g->frames[g->frameIndex++ % g->frames.size()];

  const std::uint64_t vtxBytes = align4(std::uint64_t(dd->TotalVtxCount) * sizeof(ImDrawVert));
  const std::uint64_t idxBytes = align4(std::uint64_t(dd->TotalIdxCount) * sizeof(ImDrawIdx));
  // Grown with slack so a growing overlay does not reallocate every frame.
  if (fr.vertexCapacity < vtxBytes) {
    // At 20 bytes a vertex, 100 vertices need 2000 bytes and get 102000. The old contents need no
    // copying, since the whole buffer content is written below.
    fr.vertexCapacity = align4(vtxBytes + 5000 * sizeof(ImDrawVert));
    fr.vertices = make_buffer("imgui vertices", WGPUBufferUsage_Vertex, fr.vertexCapacity);
  }
  if (fr.indexCapacity < idxBytes) {
    fr.indexCapacity = align4(idxBytes + 10000 * sizeof(ImDrawIdx));
    fr.indices = make_buffer("imgui indices", WGPUBufferUsage_Index, fr.indexCapacity);
  }
  fr.vtxStaging.resize(vtxBytes);
  // Sized to the rounded length, so the upload stays inside the vector: three 16-bit indices take
  // 6 bytes, and 8 are written.
  fr.idxStaging.resize(idxBytes);
  std::size_t vo = 0, io = 0;
  for (int n = 0; n < dd->CmdListsCount; ++n) {
    const ImDrawList* list = dd->CmdLists[n];
    const std::size_t vb = std::size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert);
    const std::size_t ib = std::size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx);
    std::memcpy(fr.vtxStaging.data() + vo, list->VtxBuffer.Data, vb);
    std::memcpy(fr.idxStaging.data() + io, list->IdxBuffer.Data, ib);
    vo += vb;
    io += ib;
  }
  // Queue writes take effect before command buffers submitted later, so the data is in place when
  // this pass runs.
  w.QueueWriteBuffer(g->info.queue, fr.vertices.get(), 0, fr.vtxStaging.data(), vtxBytes);
  w.QueueWriteBuffer(g->info.queue, fr.indices.get(), 0, fr.idxStaging.data(), idxBytes);
  setup_render_state(dd, pass, fr);

  const ImVec2 off = dd->DisplayPos, scale = dd->FramebufferScale;
  // Indices in each list count from that list's first vertex. After a list of 100 vertices and 300
  // indices, the next list's first command draws from index 300 with base vertex 100.
  std::uint32_t globalVtx = 0, globalIdx = 0;
  for (int n = 0; n < dd->CmdListsCount; ++n) {
    const ImDrawList* list = dd->CmdLists[n];
    for (int c = 0; c < list->CmdBuffer.Size; ++c) {
      const ImDrawCmd& cmd = list->CmdBuffer[c];
      if (cmd.UserCallback) {
        // This value is a marker and not a real function, so it must not be called.
        if (cmd.UserCallback == ImDrawCallback_ResetRenderState)
          setup_render_state(dd, pass, fr);
        else
          cmd.UserCallback(list, &cmd);
        continue;
      }
      // From ImGui's display coordinates to pixels, then clamped, because WebGPU rejects a scissor
      // that reaches outside the attachment. A left edge of 10 at scale 2 gives 20.
      const float x0 = std::max(0.0f, (cmd.ClipRect.x - off.x) * scale.x);
      const float y0 = std::max(0.0f, (cmd.ClipRect.y - off.y) * scale.y);
      const float x1 = std::min(fbW, (cmd.ClipRect.z - off.x) * scale.x);
      const float y1 = std::min(fbH, (cmd.ClipRect.w - off.y) * scale.y);
      // Also keeps negative widths from the unsigned casts below, where they would not be
      // representable.
      if (x1 <= x0 || y1 <= y0 || cmd.ElemCount == 0) continue;
      auto view = reinterpret_cast<WGPUTextureView>(cmd.GetTexID());
      if (!view) continue;
      w.RenderPassEncoderSetBindGroup(pass, 1, texture_group(view), 0, nullptr);
      w.RenderPassEncoderSetScissorRect(pass, std::uint32_t(x0), std::uint32_t(y0), std::uint32_t(x1 - x0),
                                        std::uint32_t(y1 - y0));
      w.RenderPassEncoderDrawIndexed(pass, cmd.ElemCount, 1, cmd.IdxOffset + globalIdx,
                                     std::int32_t(cmd.VtxOffset + globalVtx), 0);
    }
    // Advanced only after all of the list's commands, which share the same base.
    globalVtx += std::uint32_t(list->VtxBuffer.Size);
    globalIdx += std::uint32_t(list->IdxBuffer.Size);
  }
}

}  // namespace halden::imgui::wgpu
