// The GPU objects every GX draw shares, texture samplers and bind groups, the
// pipelines of GX configurations and of the EFB clear, and draw encoding.
#include "halden/gfx/gx.h"
#include "halden/gfx/copy_textures.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <absl/container/flat_hash_map.h>
#include <xxhash.h>

#include "halden/gfx/pipeline_cache.h"
#include "halden/gfx/shader_gen.h"
#include "halden/gfx/texture.h"
#include "halden/log.h"
#include "halden/webgpu/device_globals.h"
#include "halden/webgpu/handles.h"

namespace halden::gx {
namespace {

const Module Log{"halden::gfx::gx"};

// WGPU_STRLEN tells WebGPU to read up to the terminator, so s must be null-terminated and stay
// alive until the create call that takes it returns.
WGPUStringView label(const char* s) { return {s, WGPU_STRLEN}; }
const webgpu::Procs& wgpu() { return webgpu::LoadedProcs(); }

webgpu::BindGroupLayout sTextureBindGroupLayout;
WGPUSampler sEmptySampler = nullptr;  // owned by the device's sampler cache
webgpu::Texture sEmptyTexture;
webgpu::TextureView sEmptyTextureView;
webgpu::BindGroup sEmptyBindGroup;
webgpu::PipelineLayout sPipelineLayout;

}  // namespace

// Borrowed from sEmptyBindGroup: it is set at the end of the bind group setup in initialize and is
// null again after shutdown, so users must not release it.
WGPUBindGroup g_emptyTextureBindGroup = nullptr;

WGPUBindGroupLayout texture_bind_group_layout() { return sTextureBindGroupLayout.get(); }
WGPUPipelineLayout gx_pipeline_layout() { return sPipelineLayout.get(); }

// Builds the layouts first, then the placeholders that fill unused slots, then the pipeline
// layout. gfx must already have its static and uniform bind group layouts and its sampler cache,
// because all three are used here. Pipelines made by build_pipeline depend on the layout this
// leaves behind.
void initialize() {
  const webgpu::Procs& w = wgpu();
  WGPUDevice device = webgpu::g_device;
  WGPUBindGroupLayoutEntry entries[16]{};
  // Texture map k takes bindings 2k and 2k+1, so map 3 has its texture at 6 and its sampler at 7.
  // The entries in build_bind_groups and the generated shaders must keep to the same numbering.
  for (u32 k = 0; k < 8; ++k) {
    WGPUBindGroupLayoutEntry& t = entries[2 * k];
    t.binding = 2 * k;
    t.visibility = WGPUShaderStage_Fragment;
    t.texture.sampleType = WGPUTextureSampleType_Float;
    t.texture.viewDimension = WGPUTextureViewDimension_2D;
    WGPUBindGroupLayoutEntry& s = entries[2 * k + 1];
    s.binding = 2 * k + 1;
    s.visibility = WGPUShaderStage_Fragment;
    s.sampler.type = WGPUSamplerBindingType_Filtering;
  }
  WGPUBindGroupLayoutDescriptor ld{};
  ld.label = label("GX Texture Bind Group Layout");
  ld.entryCount = 16;
  ld.entries = entries;
  sTextureBindGroupLayout = webgpu::BindGroupLayout(w.DeviceCreateBindGroupLayout(device, &ld));

  WGPUSamplerDescriptor sd{};
  sd.label = label("Empty sampler");
  sd.lodMinClamp = 0.0f;
  sd.lodMaxClamp = 32.0f;
  sd.maxAnisotropy = 1;
  sEmptySampler = gfx::sampler_ref(sd);

  // A bind group must supply every binding in its layout, so maps without a texture need something
  // to point at. This 1x1 texture is never written here, and WebGPU reads unwritten texels as
  // zero.
  WGPUTextureDescriptor td{};
  td.label = label("Empty texture");
  td.usage = WGPUTextureUsage_TextureBinding;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {1, 1, 1};
  td.format = WGPUTextureFormat_RGBA8Unorm;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  sEmptyTexture = webgpu::Texture(w.DeviceCreateTexture(device, &td));
  sEmptyTextureView = webgpu::TextureView(w.TextureCreateView(sEmptyTexture.get(), nullptr));

  WGPUBindGroupEntry be[16]{};
  for (u32 k = 0; k < 8; ++k) {
    be[2 * k].binding = 2 * k;
    be[2 * k].textureView = sEmptyTextureView.get();
    be[2 * k + 1].binding = 2 * k + 1;
    be[2 * k + 1].sampler = sEmptySampler;
  }
  WGPUBindGroupDescriptor bd{};
  bd.label = label("GX Empty Texture Bind Group");
  bd.layout = sTextureBindGroupLayout.get();
  bd.entryCount = 16;
  bd.entries = be;
  sEmptyBindGroup = webgpu::BindGroup(w.DeviceCreateBindGroup(device, &bd));
  g_emptyTextureBindGroup = sEmptyBindGroup.get();

  // The array index is the group number: 0 static data, 1 uniforms, 2 textures. render binds
  // uniforms at 1 and textures at 2, so this order can't change alone.
  WGPUBindGroupLayout groups[3] = {gfx::g_staticBindGroupLayout, gfx::g_uniformBindGroupLayout,
                                   sTextureBindGroupLayout.get()};
  WGPUPipelineLayoutDescriptor pd{};
  pd.label = label("GX Pipeline Layout");
  pd.bindGroupLayoutCount = 3;
  pd.bindGroupLayouts = groups;
  sPipelineLayout = webgpu::PipelineLayout(w.DeviceCreatePipelineLayout(device, &pd));
}

void release_texture_caches();  // texture_cache.cpp

// Drops the borrowed pointer before its owner, and the bind group before the view and texture it
// refers to. The sampler is only set to null because the device's sampler cache owns it. Textures
// held by the GX state are let go before the caches are emptied. Shader modules have their own
// clear_shader_module_cache.
void shutdown() {
  g_emptyTextureBindGroup = nullptr;
  sEmptyBindGroup = webgpu::BindGroup();
  sEmptyTextureView = webgpu::TextureView();
  sEmptyTexture = webgpu::Texture();
  sEmptySampler = nullptr;
  sPipelineLayout = webgpu::PipelineLayout();
  sTextureBindGroupLayout = webgpu::BindGroupLayout();
  for (gfx::TextureBind& b : g_gxState.textures) b.texture.reset();
  release_texture_caches();
  for (GXTexObj_& t : g_gxState.loadedTextures) t = GXTexObj_{};
  for (TlutSlot& t : g_gxState.tluts) t = TlutSlot{};
  clear_copy_texture_cache();
}

// The mask wraps map numbers into the eight slots, so 9 reads slot 1 instead of running past the
// array.
const gfx::TextureBind& get_texture(u32 map) { return g_gxState.textures[map & 7]; }


// ---------------------------------------------------------------------------
// Bind groups

BindGroupResult build_bind_groups(const ShaderInfo& info) {
  // Maps read by ordinary stages and by indirect stages share the same eight slots, so their union
  // decides what gets bound. With sampled bits 0b0101 and indirect bits 0b0010, maps is 0b0111.
  // When it is zero the caller gets a default result and no group is built.
  const u32 maps = u32((info.sampledTextures.bits | info.indStageTextures.bits) & 0xFF);
  if (maps == 0) return {};
  // The key is hashed and compared as raw bytes, so it must hold no padding: 16 bytes of masks, 64
  // of views and 96 of 32-bit words make the asserted 176. A new field has to keep that true.
  struct Key {
    u64 sampled, ind;
    u64 views[8];
    u32 mode0[8], mode1[8], tex[8];
  };
  static_assert(sizeof(Key) == 176);
  Key key{};
  key.sampled = info.sampledTextures.bits;
  key.ind = info.indStageTextures.bits;
  const auto& textures = g_gxState.textures;
  for (u32 m = 0; m < 8; ++m) {
    // Maps that are unused or have no texture keep their zeros from the initialiser, so leftover
    // state in them can't split otherwise equal keys.
    if (!(maps >> m & 1) || !textures[m].texture) continue;
    const gfx::TextureRef& t = *textures[m].texture;
    key.views[m] = reinterpret_cast<u64>(t.view.get());
    key.mode0[m] = textures[m].texObj.mode0;
    key.mode1[m] = textures[m].texObj.mode1;
    // Packs the texture properties that get_descriptor reads. Five mips with arbitrary mips and no
    // replacement give 5 << 8 | 2, or 1282.
    key.tex[m] = t.mipCount << 8 | u32{t.hasArbitraryMips} << 1 | u32{t.isReplacement};
  }
  struct Slot {
    bool valid;
    u32 frame;
    u64 hash;
    Key key;
    BindGroupResult result;
  };
  // Direct-mapped: the low ten bits of the hash choose one slot, and a colliding key simply
  // overwrites it. The table is static and has no lock, so calls must not overlap between threads.
  static Slot cache[1024]{};
  const u64 h = XXH3_64bits_withSeed(&key, sizeof(key), 0);
  const u32 f = gfx::current_frame();
  Slot& slot = cache[h & 1023];
  // An entry counts only in the frame that stored it. Later frames go through bind_group_ref
  // again, and a view address that has since been reused can't match an old entry. The memcmp
  // settles the case of two keys with equal hashes.
  if (slot.valid && slot.frame == f && slot.hash == h && std::memcmp(&slot.key, &key, sizeof(key)) == 0)
    return slot.result;
  WGPUBindGroupEntry entries[16]{};
  for (u32 m = 0; m < 8; ++m) {
    // A map the shader uses but which has no texture loaded gets the empty view and sampler, so
    // the group is still complete.
    const bool bound = (maps >> m & 1) && textures[m].texture;
    entries[2 * m].binding = 2 * m;
    entries[2 * m].textureView = bound ? textures[m].texture->view.get() : sEmptyTextureView.get();
    entries[2 * m + 1].binding = 2 * m + 1;
    entries[2 * m + 1].sampler = bound ? gfx::sampler_ref(textures[m].get_descriptor()) : sEmptySampler;
  }
  WGPUBindGroupDescriptor d{};
  d.label = label("GX Texture Bind Group");
  d.layout = sTextureBindGroupLayout.get();
  d.entryCount = 16;
  d.entries = entries;
  BindGroupResult r;
  r.id = gfx::bind_group_ref(d);
  r.handle = gfx::find_bind_group(r.id);
  slot = {true, f, h, key, r};
  return r;
}

// ---------------------------------------------------------------------------
// Pipelines

namespace {

// One shader module, possibly still being built. The first thread to ask for it inserts the entry
// with pending set and does the build, while others wait on ready. Both pending and module are
// written under sShaderModuleCacheMutex.
struct CachedShaderModule {
  std::condition_variable ready;
  webgpu::ShaderModule module;
  bool pending = true;
};
struct ShaderConfigHash {
  // Hashing and equality both work on the raw bytes of ShaderConfig. Padding and unused fields
  // must therefore be filled the same way each time, or equal configurations get separate modules.
  std::size_t operator()(const ShaderConfig& c) const { return XXH3_64bits_withSeed(&c, sizeof(c), 0); }
};
struct ShaderConfigEq {
  bool operator()(const ShaderConfig& a, const ShaderConfig& b) const {
    return std::memcmp(&a, &b, sizeof(ShaderConfig)) == 0;
  }
};
std::mutex sShaderModuleCacheMutex;
// Callers must hold sShaderModuleCacheMutex. The map is allocated once and never deleted, so no
// static destructor releases modules at process exit, when the device may be gone.
absl::flat_hash_map<ShaderConfig, std::shared_ptr<CachedShaderModule>, ShaderConfigHash, ShaderConfigEq>&
shader_modules() {
  static auto* m =
      new absl::flat_hash_map<ShaderConfig, std::shared_ptr<CachedShaderModule>, ShaderConfigHash, ShaderConfigEq>;
  return *m;
}
std::atomic<u64> sModulesGenerated{0};

WGPUCompareFunction depth_compare(const PipelineConfig& c) {
  if (!c.depthCompare) return WGPUCompareFunction_Always;
  // The order is reversed against GX: its less (1) becomes Greater and its greater (4) becomes
  // Less, because depth is stored with larger values nearer. Any change to the depth convention
  // must change this table too.
  static constexpr WGPUCompareFunction kFns[8] = {
      WGPUCompareFunction_Never,    WGPUCompareFunction_Greater,  WGPUCompareFunction_Equal,
      WGPUCompareFunction_GreaterEqual, WGPUCompareFunction_Less, WGPUCompareFunction_NotEqual,
      WGPUCompareFunction_LessEqual, WGPUCompareFunction_Always};
  if (c.depthFunc >= 8) Log.fatal("invalid depth fn {}", c.depthFunc);
  return kFns[c.depthFunc];
}

WGPUStencilFaceState stencil_face() {
  // Undefined selects WebGPU's defaults, which are compare always and keep, so stencil has no
  // effect.
  return {WGPUCompareFunction_Undefined, WGPUStencilOperation_Undefined, WGPUStencilOperation_Undefined,
          WGPUStencilOperation_Undefined};
}

}  // namespace

// Turns a GX configuration into a render pipeline and returns a reference the caller owns. The
// module is only borrowed. The descriptors point at locals such as blend, color and depth, which
// must stay in scope until the create call at the end. initialize must have run, since the
// pipeline layout comes from there.
WGPURenderPipeline build_pipeline(const PipelineConfig& config, ArrayRef<WGPUVertexBufferLayout> vertexBuffers,
                                  WGPUShaderModule module, const char* name) {
  WGPUDepthStencilState depth{};
  depth.format = webgpu::g_graphicsConfig.depthFormat;
  depth.depthWriteEnabled = config.depthUpdate ? WGPUOptionalBool_True : WGPUOptionalBool_False;
  depth.depthCompare = depth_compare(config);
  depth.stencilFront = depth.stencilBack = stencil_face();
  depth.stencilReadMask = depth.stencilWriteMask = 0xFFFFFFFFu;

  using F = WGPUBlendFactor;
  WGPUBlendState blend{};
  // One and Zero write the source unchanged, so mode 0 needs no further setup.
  blend.color = {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_Zero};
  switch (config.blendMode) {
    case 0: break;
    case 1: {
      u32 src = config.blendFacSrc, dst = config.blendFacDst;
      // Only pixel format 1 keeps the destination alpha factors. For other formats destination
      // alpha counts as 1.0, so factor 6 (destination alpha) becomes 1 (One) and factor 7 (its
      // inverse) becomes 0 (Zero).
      if (config.pixelFormat != 1) {
        if (src == 6) src = 1; else if (src == 7) src = 0;
        if (dst == 6) dst = 1; else if (dst == 7) dst = 0;
      }
      if (src >= 8) Log.fatal("invalid blend factor {}", src);
      if (dst >= 8) Log.fatal("invalid blend factor {}", dst);
      // Factors 2 and 3 mean the colour of the other side, which is why the source table has Dst
      // where the destination table has Src. The alpha tables use the matching alpha factors. With
      // src 4, dst 5 and a source alpha of 0.25, the result is 0.25 of the source plus 0.75 of the
      // destination.
      static constexpr F kColorSrc[8] = {WGPUBlendFactor_Zero, WGPUBlendFactor_One, WGPUBlendFactor_Dst,
                                         WGPUBlendFactor_OneMinusDst, WGPUBlendFactor_SrcAlpha,
                                         WGPUBlendFactor_OneMinusSrcAlpha, WGPUBlendFactor_DstAlpha,
                                         WGPUBlendFactor_OneMinusDstAlpha};
      static constexpr F kColorDst[8] = {WGPUBlendFactor_Zero, WGPUBlendFactor_One, WGPUBlendFactor_Src,
                                         WGPUBlendFactor_OneMinusSrc, WGPUBlendFactor_SrcAlpha,
                                         WGPUBlendFactor_OneMinusSrcAlpha, WGPUBlendFactor_DstAlpha,
                                         WGPUBlendFactor_OneMinusDstAlpha};
      static constexpr F kAlphaSrc[8] = {WGPUBlendFactor_Zero, WGPUBlendFactor_One, WGPUBlendFactor_DstAlpha,
                                         WGPUBlendFactor_OneMinusDstAlpha, WGPUBlendFactor_SrcAlpha,
                                         WGPUBlendFactor_OneMinusSrcAlpha, WGPUBlendFactor_DstAlpha,
                                         WGPUBlendFactor_OneMinusDstAlpha};
      static constexpr F kAlphaDst[8] = {WGPUBlendFactor_Zero, WGPUBlendFactor_One, WGPUBlendFactor_SrcAlpha,
                                         WGPUBlendFactor_OneMinusSrcAlpha, WGPUBlendFactor_SrcAlpha,
                                         WGPUBlendFactor_OneMinusSrcAlpha, WGPUBlendFactor_DstAlpha,
                                         WGPUBlendFactor_OneMinusDstAlpha};
      blend.color = {WGPUBlendOperation_Add, kColorSrc[src], kColorDst[dst]};
      blend.alpha = {WGPUBlendOperation_Add, kAlphaSrc[src], kAlphaDst[dst]};
      break;
    }
    case 2:
      // WebGPU has no logic operations, so these are blend equations that come close. Op 0 writes
      // zero, 4 scales the destination by one minus the source, 5 keeps the destination and 7
      // takes the larger value. Other ops copy the source. Max is valid only with both factors set
      // to One.
      switch (config.blendOp) {
        case 0: blend.color = {WGPUBlendOperation_Add, WGPUBlendFactor_Zero, WGPUBlendFactor_Zero}; break;
        case 4: blend.color = {WGPUBlendOperation_Add, WGPUBlendFactor_Zero, WGPUBlendFactor_OneMinusSrc}; break;
        case 5: blend.color = {WGPUBlendOperation_Add, WGPUBlendFactor_Zero, WGPUBlendFactor_One}; break;
        case 7: blend.color = {WGPUBlendOperation_Max, WGPUBlendFactor_One, WGPUBlendFactor_One}; break;
        default: blend.color = {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_Zero}; break;
      }
      break;
    case 3:
      // ReverseSubtract computes destination minus source, so 0.75 in the target and 0.25 from the
      // shader leave 0.5.
      blend.color = {WGPUBlendOperation_ReverseSubtract, WGPUBlendFactor_One, WGPUBlendFactor_One};
      break;
    default:
      Log.fatal("unsupported blend mode {}", config.blendMode);
  }
  // 0xFFFFFFFF means no constant alpha. Any other value makes the alpha written come from the
  // blend constant, which render sets from the draw's own dstAlpha. This must follow the switch
  // because it replaces the alpha equation mode 1 chose. The remaining modes reuse their colour
  // equation for alpha.
  if (config.dstAlpha != 0xFFFFFFFFu)
    blend.alpha = {WGPUBlendOperation_Add, WGPUBlendFactor_Constant, WGPUBlendFactor_Zero};
  else if (config.blendMode != 1)
    blend.alpha = blend.color;

  WGPUColorTargetState color{};
  color.format = webgpu::g_graphicsConfig.surface.format;
  color.blend = &blend;
  color.writeMask = (config.colorUpdate ? WGPUColorWriteMask_Red | WGPUColorWriteMask_Green | WGPUColorWriteMask_Blue
                                        : WGPUColorWriteMask_None) |
                    (config.alphaUpdate ? WGPUColorWriteMask_Alpha : WGPUColorWriteMask_None);

  WGPUCullMode cull = WGPUCullMode_None;
  switch (config.cullMode) {
    case 0: cull = WGPUCullMode_None; break;
    case 1: cull = WGPUCullMode_Front; break;
    case 2: cull = WGPUCullMode_Back; break;
    case 3: cull = WGPUCullMode_Front; break;
    default: Log.fatal("unsupported cull mode {}", config.cullMode);
  }

  WGPUFragmentState fragment{};
  fragment.module = module;
  fragment.entryPoint = label("fs_main");
  fragment.targetCount = 1;
  fragment.targets = &color;
  WGPURenderPipelineDescriptor d{};
  d.label = label(name);
  d.layout = sPipelineLayout.get();
  d.vertex.module = module;
  d.vertex.entryPoint = label("vs_main");
  d.vertex.bufferCount = vertexBuffers.count;
  d.vertex.buffers = vertexBuffers.data;
  d.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  d.primitive.frontFace = WGPUFrontFace_CW;
  d.primitive.cullMode = cull;
  d.depthStencil = &depth;
  d.multisample.count = config.msaaSamples;
  d.multisample.mask = 0xFFFFFFFFu;
  d.fragment = &fragment;
  return wgpu().DeviceCreateRenderPipeline(webgpu::g_device, &d);
}

// Gets or builds the shader module, then builds the pipeline. Threads that want the same shader
// share one build, while the build itself runs outside the lock so that other configurations can
// go ahead. The entry is a shared_ptr, so it survives clear_shader_module_cache being called in
// the middle.
WGPURenderPipeline create_pipeline(const PipelineConfig& config) {
  std::shared_ptr<CachedShaderModule> entry;
  WGPUShaderModule module = nullptr;
  {
    std::unique_lock lock(sShaderModuleCacheMutex);
    auto& cache = shader_modules();
    auto it = cache.find(config.shaderConfig);
    if (it != cache.end()) {
      entry = it->second;
      // The wait gives up the mutex while it sleeps, which lets the building thread take it to
      // store its result.
      entry->ready.wait(lock, [&] { return !entry->pending; });
      module = entry->module.get();
      // The entry keeps its own reference. This extra one is for hold below, so the module stays
      // alive through pipeline creation even if the cache is cleared.
      if (module) wgpu().ShaderModuleAddRef(module);
    } else {
      entry = std::make_shared<CachedShaderModule>();
      cache.emplace(config.shaderConfig, entry);
    }
  }
  // True just for the thread that inserted the entry. A waiter that finds a null module sees
  // pending already false, so a failed build is not tried again while its entry stays in the
  // cache.
  if (!module && entry->pending) {
    ++sModulesGenerated;
    WGPUShaderModule built = build_shader(config.shaderConfig);
    {
      std::lock_guard lock(sShaderModuleCacheMutex);
      entry->module = webgpu::ShaderModule(built);
      entry->pending = false;
    }
    entry->ready.notify_all();
    module = built;
    if (module) wgpu().ShaderModuleAddRef(module);
  }
  webgpu::ShaderModule hold(module);
  return build_pipeline(config, {}, module, "GX Pipeline");
}

void clear_shader_module_cache() {
  std::lock_guard lock(sShaderModuleCacheMutex);
  shader_modules().clear();
}

u64 shader_modules_generated() { return sModulesGenerated.load(); }

// Encodes one draw and uses state to skip binding a texture group or index buffer that is already
// set on this pass. If bind_pipeline returns false, the draw is dropped before anything else is
// encoded. Group 0, viewport and scissor are left to the caller. A non-null uniformRange replaces
// the draw's own uniform offset.
void render(const DrawData& data, WGPURenderPassEncoder pass, DrawEncodeState& state, bool persistent,
            const gfx::Range* uniformRange) {
  const webgpu::Procs& w = wgpu();
  if (!gfx::bind_pipeline(data.pipeline, pass, state.pipeline, persistent)) return;
  const u32 offset = uniformRange ? uniformRange->offset : data.uniformRange.offset;
  w.RenderPassEncoderSetBindGroup(pass, 1, gfx::g_uniformBindGroup, 1, &offset);
  // A null handle leaves group 2 as it is. The pipeline layout still requires a group there, so
  // the pass must already have one bound.
  if (data.bindGroups.handle && data.bindGroups.handle != state.textureBindGroup) {
    w.RenderPassEncoderSetBindGroup(pass, 2, data.bindGroups.handle, 0, nullptr);
    state.textureBindGroup = data.bindGroups.handle;
  }
  if (data.dstAlpha != 0xFFFFFFFFu) {
    // The factor is 1/255, so a dstAlpha of 128 becomes about 0.502. Red, green and blue can be
    // zero because build_pipeline uses the constant for alpha alone.
    const WGPUColor c{0, 0, 0, data.dstAlpha * 0.003921569};
    w.RenderPassEncoderSetBlendConstant(pass, &c);
  }
  if (!state.indexBufferSet) {
    w.RenderPassEncoderSetIndexBuffer(pass, gfx::g_indexBuffer, WGPUIndexFormat_Uint16, 0, WGPU_WHOLE_SIZE);
    state.indexBufferSet = true;
  }
  // The range offset is in bytes but WebGPU wants an index number, and each index takes two bytes:
  // offset 96 starts at index 48.
  w.RenderPassEncoderDrawIndexed(pass, data.indexCount, data.instanceCount, data.idxRange.offset / 2, 0, 0);
}

}  // namespace halden::gx

// ---------------------------------------------------------------------------
// Samplers

namespace halden::gfx {

// Translates the GX mode registers into a sampler. In mode0, bits 0-1 and 2-3 are the wraps, bit 4
// the magnification filter, bits 5-7 the minification code and bits 19-20 the anisotropy. mode1
// holds the LOD limits. Replacement textures and the configured anisotropy then adjust the result.
WGPUSamplerDescriptor TextureBind::get_descriptor() const {
  using halden::gx::u32;
  const u32 m0 = texObj.mode0, m1 = texObj.mode1, i0 = texObj.image0;
  WGPUSamplerDescriptor d{};
  d.label = {"Generated Filtering Sampler", WGPU_STRLEN};
  d.magFilter = (m0 >> 4 & 1) ? WGPUFilterMode_Linear : WGPUFilterMode_Nearest;
  const u32 code = m0 >> 5 & 7;
  // The minification code sets two things at once. Code 5 gives linear filtering within a level
  // and, through kMip, nearest between levels; code 6 is linear in both. Codes 3 and 7 fall back
  // to nearest without mipmaps.
  static constexpr WGPUFilterMode kMin[8] = {WGPUFilterMode_Nearest, WGPUFilterMode_Nearest,
                                             WGPUFilterMode_Nearest, WGPUFilterMode_Nearest,
                                             WGPUFilterMode_Linear,  WGPUFilterMode_Linear,
                                             WGPUFilterMode_Linear,  WGPUFilterMode_Nearest};
  // 0: no mipmaps.
  static constexpr int kMip[8] = {0, 1, 2, 0, 0, 1, 2, 0};
  d.minFilter = kMin[code];
  int mip = kMip[code];
  // Explicit sizes and formats in the object win over the register. The register stores size minus
  // one, so a field of 639 means 640.
  const u32 width = texObj.width ? texObj.width : ((i0 & 0x3FF) + 1) % 1024;
  const u32 height = texObj.height ? texObj.height : ((i0 >> 10 & 0x3FF) + 1) % 1024;
  const u32 format = texObj.format == 0xFFFFFFFFu ? (i0 >> 20 & 0xF) : texObj.format;
  if (width == 640 && height >= 448 && !(m0 >> 4 & 1) && format == 6)
    d.magFilter = d.minFilter = WGPUFilterMode_Linear;
  d.mipmapFilter = WGPUMipmapFilterMode_Undefined;
  // A replacement has its own mip chain, so the guest's LOD limits are ignored: five mips allow
  // levels 0 to 4.
  if (texture && texture->isReplacement) {
    d.minFilter = WGPUFilterMode_Linear;
    d.mipmapFilter = WGPUMipmapFilterMode_Linear;
    d.lodMinClamp = 0.0f;
    d.lodMaxClamp = texture->mipCount ? float(texture->mipCount - 1) : 0.0f;
  } else if (mip != 0) {
    // A minimum above the maximum is a validation error: the lower clamp
    // never exceeds the upper one.
    const float lo = float(m1 & 0xFF) * 0.0625f, hi = float(m1 >> 8 & 0xFF) * 0.0625f;
    d.lodMinClamp = std::min(lo, hi);
    d.lodMaxClamp = hi;
    d.mipmapFilter = (texture && texture->hasArbitraryMips) || mip == 2 ? WGPUMipmapFilterMode_Linear
                                                                        : WGPUMipmapFilterMode_Nearest;
  } else {
    // Pinning both limits to zero keeps sampling on the base level even if the texture has more.
    d.lodMinClamp = d.lodMaxClamp = 0.0f;
  }
  const u32 aniso = m0 >> 19 & 3;
  const u32 a = webgpu::g_graphicsConfig.textureAnisotropy;
  // WebGPU rejects anisotropy above 1 unless all three filters are linear. With a configured value
  // of 16, mode 1 gives 8 and mode 2 gives 16. With a value of 2, mode 1 stays at 1.
  const bool allLinear = d.magFilter == WGPUFilterMode_Linear && d.minFilter == WGPUFilterMode_Linear &&
                         d.mipmapFilter == WGPUMipmapFilterMode_Linear;
  d.maxAnisotropy = 1;
  if (allLinear && aniso == 1 && a / 2 >= 2) d.maxAnisotropy = std::uint16_t(a / 2);
  if (allLinear && aniso == 2 && a >= 2) d.maxAnisotropy = std::uint16_t(a);
  // Mode 3 names no wrap; it samples as mirror, the nearest mode.
  auto wrap = [](u32 v) {
    switch (v) {
      case 0: return WGPUAddressMode_ClampToEdge;
      case 1: return WGPUAddressMode_Repeat;
      case 2: return WGPUAddressMode_MirrorRepeat;
      default: {
        static std::atomic<u32> warned{0};
        halden::gx::Log.warn_capped(warned, "invalid wrap mode {}", v);
        return WGPUAddressMode_MirrorRepeat;
      }
    }
  };
  d.addressModeU = wrap(m0 & 3);
  d.addressModeV = wrap(m0 >> 2 & 3);
  d.addressModeW = WGPUAddressMode_Repeat;
  return d;
}

}  // namespace halden::gfx

// ---------------------------------------------------------------------------
// The EFB clear

namespace halden::gfx::clear {
namespace {
// One oversized triangle covers the whole target, since its corners reach -3 and 3 while the
// visible range is -1 to 1. The white output is multiplied by the blend constant, so the clear
// colour needs no uniform. Depth comes from the uniform buffer.
constexpr const char* kClearWgsl = R"(struct Uniform {
  depth: f32,
};
@group(1) @binding(0) var<uniform> ubuf: Uniform;

@vertex
fn vs_main(@builtin(vertex_index) index: u32) -> @builtin(position) vec4<f32> {
  var pos = array<vec2<f32>, 3>(vec2<f32>(-1.0, 1.0), vec2<f32>(-1.0, -3.0), vec2<f32>(3.0, 1.0));
  return vec4<f32>(pos[index], 0.0, 1.0);
}

struct FragmentOutput {
  @location(0) color: vec4<f32>,
  @builtin(frag_depth) depth: f32,
};

@fragment
fn fs_main() -> FragmentOutput {
  var out: FragmentOutput;
  out.color = vec4<f32>(1.0, 1.0, 1.0, 1.0);
  out.depth = ubuf.depth;
  return out;
}
)";
}  // namespace

// Builds a clear pipeline for one choice of colour, alpha and depth. The write masks and the depth
// write flag decide what changes, so the shader can output everything. The module and layout are
// released on return, as the pipeline keeps what it needs.
WGPURenderPipeline create_pipeline(const PipelineConfig& config) {
  const webgpu::Procs& w = webgpu::LoadedProcs();
  WGPUShaderSourceWGSL src{};
  src.chain.sType = WGPUSType_ShaderSourceWGSL;
  src.code = {kClearWgsl, WGPU_STRLEN};
  WGPUShaderModuleDescriptor md{};
  md.nextInChain = &src.chain;
  md.label = {"EFB Clear Module", WGPU_STRLEN};
  webgpu::ShaderModule module(w.DeviceCreateShaderModule(webgpu::g_device, &md));

  // The shader uses only group 1, but group 0 is listed so the uniforms keep the same index and
  // layout as in the GX pipelines.
  WGPUBindGroupLayout groups[2] = {g_staticBindGroupLayout, g_uniformBindGroupLayout};
  WGPUPipelineLayoutDescriptor pl{};
  pl.label = {"EFB Clear Pipeline Layout", WGPU_STRLEN};
  pl.bindGroupLayoutCount = 2;
  pl.bindGroupLayouts = groups;
  webgpu::PipelineLayout layout(w.DeviceCreatePipelineLayout(webgpu::g_device, &pl));

  WGPUBlendState blend{};
  blend.color = {WGPUBlendOperation_Add, WGPUBlendFactor_Constant, WGPUBlendFactor_Zero};
  blend.alpha = blend.color;
  WGPUColorTargetState color{};
  color.format = webgpu::g_graphicsConfig.surface.format;
  color.blend = &blend;
  color.writeMask = (config.clearColor ? WGPUColorWriteMask_Red | WGPUColorWriteMask_Green | WGPUColorWriteMask_Blue
                                       : WGPUColorWriteMask_None) |
                    (config.clearAlpha ? WGPUColorWriteMask_Alpha : WGPUColorWriteMask_None);
  WGPUDepthStencilState depth{};
  depth.format = webgpu::g_graphicsConfig.depthFormat;
  depth.depthWriteEnabled = config.clearDepth ? WGPUOptionalBool_True : WGPUOptionalBool_False;
  depth.depthCompare = WGPUCompareFunction_Always;
  depth.stencilFront = depth.stencilBack = {WGPUCompareFunction_Undefined, WGPUStencilOperation_Undefined,
                                            WGPUStencilOperation_Undefined, WGPUStencilOperation_Undefined};
  depth.stencilReadMask = depth.stencilWriteMask = 0xFFFFFFFFu;
  WGPUFragmentState fragment{};
  fragment.module = module.get();
  fragment.entryPoint = {"fs_main", WGPU_STRLEN};
  fragment.targetCount = 1;
  fragment.targets = &color;
  const std::string name = fmt::format("EFB Clear Pipeline (color {}, alpha {}, depth {})", bool(config.clearColor),
                                       bool(config.clearAlpha), bool(config.clearDepth));
  WGPURenderPipelineDescriptor d{};
  d.label = {name.data(), name.size()};
  d.layout = layout.get();
  d.vertex.module = module.get();
  d.vertex.entryPoint = {"vs_main", WGPU_STRLEN};
  d.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  d.depthStencil = &depth;
  d.multisample.count = config.msaaSamples;
  d.multisample.mask = 0xFFFFFFFFu;
  d.fragment = &fragment;
  return w.DeviceCreateRenderPipeline(webgpu::g_device, &d);
}

// Encodes the clear as a draw inside the pass. It changes the viewport, scissor and blend constant
// and doesn't restore them, so later GX draws need their viewport and scissor set again.
void render(const DrawData& data, WGPURenderPassEncoder pass, const WGPUExtent3D& size,
            std::uint64_t& boundPipeline) {
  const webgpu::Procs& w = webgpu::LoadedProcs();
  if (!bind_pipeline(data.pipeline, pass, boundPipeline, false)) return;
  const std::uint32_t offset = data.uniformRange.offset;
  w.RenderPassEncoderSetBindGroup(pass, 1, g_uniformBindGroup, 1, &offset);
  const WGPUColor c{data.color[0], data.color[1], data.color[2], data.color[3]};
  w.RenderPassEncoderSetBlendConstant(pass, &c);
  w.RenderPassEncoderSetViewport(pass, 0, 0, float(size.width), float(size.height), 0.0f, 1.0f);
  if (data.hasScissor) {
    const std::int64_t W = size.width, H = size.height;
    const std::int64_t x0 = std::clamp<std::int64_t>(data.scissor.x, 0, W);
    // The sum is made in 64 bits so a large width can't overflow, and clamping keeps the rectangle
    // inside the target, as WebGPU requires. On a 640-wide target, x -16 with width 100 gives 0 to
    // 84. A rectangle that ends up empty returns without drawing.
    const std::int64_t x1 = std::clamp<std::int64_t>(std::int64_t{data.scissor.x} + data.scissor.width, 0, W);
    const std::int64_t y0 = std::clamp<std::int64_t>(data.scissor.y, 0, H);
    const std::int64_t y1 = std::clamp<std::int64_t>(std::int64_t{data.scissor.y} + data.scissor.height, 0, H);
    if (x1 - x0 <= 0 || y1 - y0 <= 0) return;
    w.RenderPassEncoderSetScissorRect(pass, std::uint32_t(x0), std::uint32_t(y0), std::uint32_t(x1 - x0),
                                      std::uint32_t(y1 - y0));
  } else {
    w.RenderPassEncoderSetScissorRect(pass, 0, 0, size.width, size.height);
  }
  w.RenderPassEncoderDraw(pass, 3, 1, 0, 0);
}

}  // namespace halden::gfx::clear
