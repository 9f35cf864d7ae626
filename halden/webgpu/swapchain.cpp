// The swap chain: surface format and present mode, the render targets sized
// by the window (clamped to the adapter and a pixel budget), vsync, the copy
// pipelines that present them and HDR output.
#include <algorithm>
#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "halden/log.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/surface.h"

namespace halden::webgpu {

// resize_swapchain replaces these three together, at one size. g_frameBuffer and the depth buffer
// carry the configured sample count, while the resolved one always has a single sample.
TextureWithSampler g_frameBuffer, g_frameBufferResolved, g_depthBuffer;
BindGroupLayout g_CopyBindGroupLayout;
RenderPipeline g_CopyPipeline, g_PresentPipeline;
BindGroup g_CopyBindGroup;
bool g_hdrActive = false;
void (*g_beforeRenderTargetsReplaced)() = nullptr;
std::uint64_t (*g_configuredFbSize)() = nullptr;

namespace {
const Module Log{"halden::gpu"};

// Written by the frame start that takes the request, read by the presenter.
std::atomic<bool> g_vsyncEnabled{false};
// -1 means no request is waiting, 0 asks for off and 1 for on. A newer request overwrites one not
// yet taken.
std::atomic<int> g_vsyncRequest{-1};
// Read only by setup_presentation; g_hdrActive tells what was actually set up.
bool g_hdrRequested = false;
std::atomic<float> g_hdrPaperWhiteNits{200.0f}, g_hdrPeakNits{1000.0f};
// Holds arrays that Dawn allocated. They are valid only while g_haveCapabilities is set and must
// go back through free_capabilities.
WGPUSurfaceCapabilities g_surfaceCapabilities{};
bool g_haveCapabilities = false;

// While set, and with a bind group present, current_present_source returns this image instead of
// the frame buffer. The handles below keep it alive.
bool g_overrideActive = false;
BindGroup g_overrideBindGroup;
Texture g_overrideTexture;
WGPUExtent3D g_overrideSize{0, 1, 1};
WGPUTextureFormat g_overrideFormat = WGPUTextureFormat_Undefined;

bool known(std::uint32_t m) { return m != 0 && m != 0xFFFFFFFFu; }

// Zeroing the record after freeing it drops the dangling array pointers and sets the counts to 0,
// so a second call frees nothing and offers() finds nothing.
void free_capabilities() {
  if (g_haveCapabilities) LoadedProcs().SurfaceCapabilitiesFreeMembers(g_surfaceCapabilities);
  g_surfaceCapabilities = {};
  g_haveCapabilities = false;
}

bool offers(WGPUTextureFormat format) {
  for (std::size_t i = 0; i < g_surfaceCapabilities.formatCount; ++i)
    if (g_surfaceCapabilities.formats[i] == format) return true;
  return false;
}

// Needs the capabilities that setup_presentation read, and uses the vsync state as it is now, so a
// caller that changes vsync must store it first.
WGPUPresentMode choose_configured_present_mode() {
  bool warned = false;
  const WGPUPresentMode mode =
      choose_present_mode(g_vsyncEnabled.load(std::memory_order_acquire), g_backendType,
                          g_surfaceCapabilities.presentModes, g_surfaceCapabilities.presentModeCount, &warned);
  if (warned)
    Log.report(HALDEN_LOG_WARNING,
               "Surface supports neither Immediate nor Mailbox; falling back to Fifo. Presentation is capped at the "
               "display refresh rate, so the game may run slower than its own pace and frame interpolation cannot "
               "exceed the refresh rate.");
  return mode;
}

Sampler linear_clamp_sampler(const char* label) {
  WGPUSamplerDescriptor desc{};
  desc.label = ToWgpu(label);
  desc.addressModeU = desc.addressModeV = desc.addressModeW = WGPUAddressMode_ClampToEdge;
  desc.magFilter = desc.minFilter = WGPUFilterMode_Linear;
  desc.mipmapFilter = WGPUMipmapFilterMode_Linear;
  desc.lodMinClamp = 0.0f;
  desc.lodMaxClamp = 1000.0f;
  // WebGPU requires at least 1 here; the zero left by the initializer would be rejected.
  desc.maxAnisotropy = 1;
  return Sampler(LoadedProcs().DeviceCreateSampler(g_device, &desc));
}

// Works on a copy, so the HDR format never reaches g_graphicsConfig. The render textures keep the
// SDR surface format while only the swap chain becomes RGBA16Float.
void configure_surface() {
  WGPUSurfaceConfiguration config = g_graphicsConfig.surface;
  config.device = g_device;
  if (g_hdrActive) config.format = WGPUTextureFormat_RGBA16Float;
  LoadedProcs().SurfaceConfigure(g_surface.get(), &config);
  g_surfaceConfigured = true;
}

// A 2D texture with a view of all of it and a linear clamping sampler.
TextureWithSampler make_target(const WGPUTextureDescriptor& desc, const char* viewLabel, const char* samplerLabel) {
  const Procs& w = LoadedProcs();
  TextureWithSampler out;
  out.texture.reset(w.DeviceCreateTexture(g_device, &desc));
  WGPUTextureViewDescriptor view{};
  view.label = ToWgpu(viewLabel);
  view.dimension = WGPUTextureViewDimension_2D;
  // The zero-initialized counts would ask for a view of no levels and no layers. The UNDEFINED
  // values mean all that remain.
  view.mipLevelCount = WGPU_MIP_LEVEL_COUNT_UNDEFINED;
  view.arrayLayerCount = WGPU_ARRAY_LAYER_COUNT_UNDEFINED;
  out.view.reset(w.TextureCreateView(out.texture.get(), &view));
  out.size = desc.size;
  out.format = desc.format;
  out.sampler = linear_clamp_sampler(samplerLabel);
  return out;
}

void create_depth_target(std::uint32_t width, std::uint32_t height) {
  WGPUTextureDescriptor desc{};
  desc.label = ToWgpu("Depth texture");
  desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment;
  desc.dimension = WGPUTextureDimension_2D;
  desc.size = {width, height, 1};
  desc.format = g_graphicsConfig.depthFormat;
  desc.mipLevelCount = 1;
  // All attachments of a render pass must have the same sample count, so this follows the value
  // that create_render_texture uses for the multisampled frame buffer.
  desc.sampleCount = g_graphicsConfig.msaaSamples;
  g_depthBuffer = make_target(desc, "Depth texture view", "Depth sampler");
}
}  // namespace

const char* texture_format_name(WGPUTextureFormat format) {
  switch (format) {
    case WGPUTextureFormat_RGBA8Unorm: return "RGBA8Unorm";
    case WGPUTextureFormat_RGBA8UnormSrgb: return "RGBA8UnormSrgb";
    case WGPUTextureFormat_BGRA8Unorm: return "BGRA8Unorm";
    case WGPUTextureFormat_BGRA8UnormSrgb: return "BGRA8UnormSrgb";
    case WGPUTextureFormat_RGBA16Float: return "RGBA16Float";
    case WGPUTextureFormat_RGB10A2Unorm: return "RGB10A2Unorm";
    case WGPUTextureFormat_Depth32Float: return "Depth32Float";
    case WGPUTextureFormat_Undefined: return "Undefined";
    default: return "";
  }
}

const char* present_mode_name(WGPUPresentMode mode) {
  switch (mode) {
    case WGPUPresentMode_Fifo: return "Fifo";
    case WGPUPresentMode_FifoRelaxed: return "FifoRelaxed";
    case WGPUPresentMode_Immediate: return "Immediate";
    case WGPUPresentMode_Mailbox: return "Mailbox";
    default: return "Undefined";
  }
}

// Takes the first 8-bit RGBA or BGRA entry in the surface's own order and answers an sRGB entry
// with its Unorm twin, so no sRGB encoding is applied on write. {RGB10A2Unorm, BGRA8UnormSrgb}
// gives BGRA8Unorm. Without such an entry the first format is used, and an empty list gives
// Undefined.
WGPUTextureFormat choose_surface_format(const WGPUTextureFormat* formats, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    switch (formats[i]) {
      case WGPUTextureFormat_RGBA8Unorm:
      case WGPUTextureFormat_BGRA8Unorm: return formats[i];
      case WGPUTextureFormat_RGBA8UnormSrgb: return WGPUTextureFormat_RGBA8Unorm;
      case WGPUTextureFormat_BGRA8UnormSrgb: return WGPUTextureFormat_BGRA8Unorm;
      default: break;
    }
  }
  return count ? formats[0] : WGPUTextureFormat_Undefined;
}

WGPUPresentMode choose_present_mode(bool vsync, WGPUBackendType backend, const WGPUPresentMode* modes,
                                    std::size_t count, bool* warned) {
  const auto has = [&](WGPUPresentMode m) { return std::find(modes, modes + count, m) != modes + count; };
  if (warned) *warned = false;
  // With vsync on but no Fifo in the list, the choice falls through to the modes below, as if
  // vsync were off.
  if (vsync && has(WGPUPresentMode_Fifo)) return WGPUPresentMode_Fifo;
  if (backend == WGPUBackendType_Metal) {
    if (has(WGPUPresentMode_Immediate)) return WGPUPresentMode_Immediate;
  } else {
    // Mailbox comes first because it does not tear; Immediate may. On Metal only Immediate is
    // considered.
    if (has(WGPUPresentMode_Mailbox)) return WGPUPresentMode_Mailbox;
    if (has(WGPUPresentMode_Immediate)) return WGPUPresentMode_Immediate;
  }
  if (warned) *warned = true;
  return WGPUPresentMode_Fifo;
}

// Scales the other side along with the one that is too long, keeping the aspect ratio up to
// rounding down. With a limit of 8192, 10000x5000 becomes 8192x4096. The height test then sees the
// reduced size, and a very thin shape keeps at least 1 pixel.
Extent2D clamp_to_adapter(Extent2D size, std::uint32_t m) {
  if (!known(m)) return size;
  if (size.width > m) {
    // The product is formed in 64 bits because height times limit can exceed 32 bits.
    size.height = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t{size.height} * m / size.width));
    size.width = m;
  }
  if (size.height > m) {
    size.width = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t{size.width} * m / size.height));
    size.height = m;
  }
  return size;
}

Extent2D clamp_render_target_size(Extent2D size, std::uint32_t m) {
  using namespace render_size_limits;
  size = clamp_to_adapter(size, m);
  // A zero side is returned as it is; the divisions below need both sides to be non-zero.
  if (size.width == 0 || size.height == 0) return size;
  const double d = known(m) ? std::min(m, kMaxFramebufferDimension) : kMaxFramebufferDimension;
  // One factor serves both sides, the smallest that any limit demands, so the shape is kept.
  double s = std::min({1.0, d / size.width, d / size.height});
  const std::uint64_t pixels = std::uint64_t{size.width} * size.height;
  // The square root turns a ratio of areas into a ratio of sides. 8192x8192 has 67,108,864 pixels,
  // which gives a factor of 0.703125 and a result of 5760x5760, exactly the budget. 7680x4320 also
  // meets it exactly and stays unchanged.
  if (pixels > kMaxFramebufferPixels) s = std::min(s, std::sqrt(double(kMaxFramebufferPixels) / double(pixels)));
  if (s < 1.0) {
    size.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(size.width * s)));
    size.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(size.height * s)));
  }
  return size;
}

// Fits the largest rectangle of the given aspect into the target and centres it. The comparison is
// written as a negated "greater than" so that a NaN aspect is refused too.
Viewport calculate_present_viewport_for_aspect(std::uint32_t width, std::uint32_t height, float aspect) {
  if (width == 0 || height == 0 || !(aspect > 0.0f)) return {};
  const float inv = 1.0f / aspect;
  // Tries the full width first. A 1000x1000 target with aspect 2 gives a height of 500, so the
  // bars lie above and below, 250 each.
  std::uint64_t h = static_cast<std::uint64_t>(std::max(1.0, std::round(double(width) * double(inv))));
  std::uint64_t w = width;
  // Too tall for the target, so the full height is used and the width follows. 1920x1080 with
  // aspect 4:3 first gives 1440 rows, then 1080 rows by 1440 columns, starting at x = 240.
  if (h >= height) {
    h = height;
    w = static_cast<std::uint64_t>(std::clamp(std::round(double(aspect) * double(height)), 1.0, double(width)));
  }
  // The halves are integer divisions, so the origin stays on whole pixels and an odd leftover
  // pixel goes to the right or bottom.
  return {float((width - w) / 2), float((height - h) / 2), float(w), float(h), 0.0f, 1.0f};
}

Viewport calculate_present_viewport(std::uint32_t width, std::uint32_t height, std::uint32_t sourceWidth,
                                    std::uint32_t sourceHeight) {
  if (!width || !height || !sourceWidth || !sourceHeight) return {};
  const float a = float(sourceWidth) / float(sourceHeight);
  if (!(a > 0.0f)) return {};
  return calculate_present_viewport_for_aspect(width, height, a);
}

std::string hdr_fragment_body(float paperWhiteNits, float peakNits) {
  const float p = std::isnan(paperWhiteNits) ? 80.0f : std::max(paperWhiteNits, 80.0f);
  const float l = std::isnan(peakNits) ? p : std::max(peakNits, p);
  // The boost grows with the fourth power of luminance, so mid-tones hardly change while full
  // white reaches the peak. With 200 and 1000 nits, k is 4 and s is 2.5: white gives 1 * 5 * 2.5 =
  // 12.5, which is 1000 nits, and a linear grey of 0.5 gives 1.5625, or 125 nits.
  const float k = l / p - 1.0f;
  const float s = p * 0.0125f;
  return fmt::format(
      "let sdr = pow(max(color.rgb, vec3<f32>(0.0)), vec3<f32>(2.2));\n"
      "  let lum = 0.2126 * sdr.r + 0.7152 * sdr.g + 0.0722 * sdr.b;\n"
      "  let lum2 = lum * lum;\n"
      "  let boost = 1.0 + {:.6f} * lum2 * lum2;\n"
      "  return vec4<f32>(sdr * boost * {:.6f}, 1.0);",
      k, s);
}

// `fragmentBody` is placed after `color` has been sampled and must return the final vec4 itself.
// The vertex stage needs no buffer: one oversized triangle covers the screen, and its coordinates
// of 0 to 2 come to exactly 0 to 1 inside the visible part.
RenderPipeline create_copy_pipeline(WGPUTextureFormat format, const std::string& fragmentBody) {
  const Procs& w = LoadedProcs();
  // Texture coordinates are interpolated with perspective: compatibility
  // devices offer no other interpolation.
  std::string code = R"(@group(0) @binding(0) var efb_sampler : sampler;
@group(0) @binding(1) var efb_texture : texture_2d<f32>;
struct VertexOut {
  @builtin(position) pos : vec4<f32>,
  @location(0) uv : vec2<f32>,
};
@vertex fn vs_main(@builtin(vertex_index) i : u32) -> VertexOut {
  var pos = array<vec2<f32>, 3>(vec2<f32>(-1.0, 1.0), vec2<f32>(-1.0, -3.0), vec2<f32>(3.0, 1.0));
  var uv = array<vec2<f32>, 3>(vec2<f32>(0.0, 0.0), vec2<f32>(0.0, 2.0), vec2<f32>(2.0, 0.0));
  var out : VertexOut;
  out.pos = vec4<f32>(pos[i], 0.0, 1.0);
  out.uv = uv[i];
  return out;
}
@fragment fn fs_main(in : VertexOut) -> @location(0) vec4<f32> {
  let color = textureSample(efb_texture, efb_sampler, in.uv);
  )";
  code += fragmentBody;
  code += "\n}\n";
  WGPUShaderSourceWGSL source{};
  source.chain.sType = WGPUSType_ShaderSourceWGSL;
  // Only a view of `code`, which must stay alive and unchanged until the module has been created.
  source.code = ToWgpu(code);
  WGPUShaderModuleDescriptor moduleDesc{};
  moduleDesc.nextInChain = &source.chain;
  moduleDesc.label = ToWgpu("XFB Copy Module");
  ShaderModule module(w.DeviceCreateShaderModule(g_device, &moduleDesc));

  // Made once and shared by later pipelines, so the same bind group works with both the SDR copy
  // pipeline and the HDR one.
  if (!g_CopyBindGroupLayout) {
    WGPUBindGroupLayoutEntry entries[2]{};
    entries[0].binding = 0;
    entries[0].visibility = WGPUShaderStage_Fragment;
    entries[0].sampler.type = WGPUSamplerBindingType_Filtering;
    entries[1].binding = 1;
    entries[1].visibility = WGPUShaderStage_Fragment;
    entries[1].texture.sampleType = WGPUTextureSampleType_Float;
    entries[1].texture.viewDimension = WGPUTextureViewDimension_2D;
    WGPUBindGroupLayoutDescriptor desc{};
    desc.entryCount = 2;
    desc.entries = entries;
    g_CopyBindGroupLayout.reset(w.DeviceCreateBindGroupLayout(g_device, &desc));
  }
  WGPUBindGroupLayout layouts[] = {g_CopyBindGroupLayout.get()};
  WGPUPipelineLayoutDescriptor layoutDesc{};
  layoutDesc.bindGroupLayoutCount = 1;
  layoutDesc.bindGroupLayouts = layouts;
  PipelineLayout layout(w.DeviceCreatePipelineLayout(g_device, &layoutDesc));

  WGPUColorTargetState target{};
  target.format = format;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState fragment{};
  fragment.module = module.get();
  fragment.entryPoint = ToWgpu("fs_main");
  fragment.targetCount = 1;
  fragment.targets = &target;
  WGPURenderPipelineDescriptor desc{};
  desc.layout = layout.get();
  desc.vertex.module = module.get();
  desc.vertex.entryPoint = ToWgpu("vs_main");
  desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  desc.multisample.count = 1;
  // All samples enabled; the zero left by the initializer would mask out every pixel.
  desc.multisample.mask = 0xFFFFFFFFu;
  desc.fragment = &fragment;
  return RenderPipeline(w.DeviceCreateRenderPipeline(g_device, &desc));
}

// Needs g_CopyBindGroupLayout, which create_copy_pipeline makes, so a copy pipeline has to be
// created first. The binding numbers match the shader: sampler 0, texture 1.
BindGroup create_copy_bind_group(WGPUTextureView view, WGPUSampler sampler) {
  WGPUBindGroupEntry entries[2]{};
  entries[0].binding = 0;
  entries[0].sampler = sampler;
  entries[1].binding = 1;
  entries[1].textureView = view;
  WGPUBindGroupDescriptor desc{};
  desc.layout = g_CopyBindGroupLayout.get();
  desc.entryCount = 2;
  desc.entries = entries;
  return BindGroup(LoadedProcs().DeviceCreateBindGroup(g_device, &desc));
}

BindGroup create_copy_bind_group(const TextureWithSampler& texture) {
  return create_copy_bind_group(texture.view.get(), texture.sampler.get());
}

// A multisampled texture cannot be bound to the shader's texture_2d<f32>, so with MSAA the
// resolved copy is the one presented.
const TextureWithSampler& present_source() {
  return g_graphicsConfig.msaaSamples > 1 ? g_frameBufferResolved : g_frameBuffer;
}

// Returns handle copies with references of their own, so the caller may go on using them after a
// resize or after the override is cleared.
PresentSource current_present_source() {
  PresentSource out;
  if (g_overrideActive && g_overrideBindGroup) {
    out.bindGroup = g_overrideBindGroup;
    out.texture = g_overrideTexture;
    out.size = g_overrideSize;
    out.format = g_overrideFormat;
    return out;
  }
  const TextureWithSampler& source = present_source();
  out.bindGroup = g_CopyBindGroup;
  out.texture = source.texture;
  out.size = source.size;
  out.format = source.format;
  return out;
}

// Takes over the passed handles and stays in force until clear_present_source_override, which
// resize_swapchain also calls when it changes a size.
void set_present_source_override(BindGroup bindGroup, Texture texture, WGPUExtent3D size, WGPUTextureFormat format) {
  g_overrideBindGroup = std::move(bindGroup);
  g_overrideTexture = std::move(texture);
  g_overrideSize = size;
  g_overrideFormat = format;
  g_overrideActive = true;
}

void clear_present_source_override() {
  g_overrideActive = false;
  g_overrideBindGroup.reset();
  g_overrideTexture.reset();
  g_overrideSize = {0, 1, 1};
  g_overrideFormat = WGPUTextureFormat_Undefined;
}

TextureWithSampler create_render_texture(std::uint32_t width, std::uint32_t height, bool multisampled) {
  const Extent2D size = clamp_to_adapter({width, height}, g_graphicsConfig.maxTextureDimension);
  // Tests the sizes as passed, because clamping can turn a zero side into 1: 0x20000 with a limit
  // of 8192 would come out as 1x8192.
  if (width == 0 || height == 0)
    Log.fatal("Invalid render texture size! {}x{}, multisampled {}, format {}", width, height, multisampled,
              static_cast<std::uint32_t>(g_graphicsConfig.surface.format));
  WGPUTextureDescriptor desc{};
  desc.label = ToWgpu("Render texture");
  desc.usage = WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding |
               WGPUTextureUsage_RenderAttachment;
  desc.dimension = WGPUTextureDimension_2D;
  desc.size = {size.width, size.height, 1};
  desc.format = g_graphicsConfig.surface.format;
  desc.mipLevelCount = 1;
  desc.sampleCount = multisampled ? g_graphicsConfig.msaaSamples : 1;
  return make_target(desc, "Render texture view", "Render sampler");
}

bool setup_presentation() {
  const Procs& w = LoadedProcs();
  // The query below overwrites the record, so the arrays of an earlier set-up have to be freed
  // first.
  free_capabilities();
  const WGPUStatus status = w.SurfaceGetCapabilities(g_surface.get(), g_adapter, &g_surfaceCapabilities);
  if (status != WGPUStatus_Success) {
    Log.report(HALDEN_LOG_ERROR, "Failed to get surface capabilities: {}", "Error");
    return false;
  }
  g_haveCapabilities = true;
  // Both lists are checked before giving up, so one run logs both problems.
  bool ok = true;
  if (g_surfaceCapabilities.formatCount == 0) {
    Log.report(HALDEN_LOG_ERROR, "Surface has no formats");
    ok = false;
  }
  if (g_surfaceCapabilities.presentModeCount == 0) {
    Log.report(HALDEN_LOG_ERROR, "Surface has no present modes");
    ok = false;
  }
  if (!ok) return false;
  const WGPUTextureFormat format =
      choose_surface_format(g_surfaceCapabilities.formats, g_surfaceCapabilities.formatCount);
  const WGPUPresentMode mode = choose_configured_present_mode();
  Log.report(HALDEN_LOG_INFO, "Using surface format {}, present mode {}", texture_format_name(format),
             present_mode_name(mode));

  const HaldenWindowSize size = window_size();
  GraphicsConfig config;
  config.surface.format = format;
  // What the surface cannot offer is left out (the Null surface has no CopySrc).
  config.surface.usage = (WGPUTextureUsage_CopySrc | WGPUTextureUsage_RenderAttachment) &
                         (g_surfaceCapabilities.usages ? g_surfaceCapabilities.usages : ~WGPUTextureUsage{0});
  config.surface.width = size.native_fb_width;
  config.surface.height = size.native_fb_height;
  config.surface.alphaMode = WGPUCompositeAlphaMode_Auto;
  config.surface.presentMode = mode;
  config.depthFormat = WGPUTextureFormat_Depth32Float;
  // A configured 0 becomes 1, since a texture or pipeline needs at least one sample.
  config.msaaSamples = std::max<std::uint32_t>(1, halden::g_config.msaa);
  config.textureAnisotropy = static_cast<std::uint16_t>(halden::g_config.maxTextureAnisotropy);
  WGPULimits limits{};
  if (w.AdapterGetLimits(g_adapter, &limits) == WGPUStatus_Success)
    config.maxTextureDimension = limits.maxTextureDimension2D;
  // Must be in place before resize_swapchain, which takes the formats, sample count and size limit
  // from it.
  g_graphicsConfig = config;

  g_CopyPipeline = create_copy_pipeline(format, "return vec4<f32>(color.rgb, 1.0);");
  // The handle copy takes a second reference to the same pipeline; HDR replaces only this one
  // below.
  g_PresentPipeline = g_CopyPipeline;
  g_hdrActive = false;
  if (g_hdrRequested) {
    if (!offers(WGPUTextureFormat_RGBA16Float)) {
      Log.report(HALDEN_LOG_WARNING, "HDR requested but the surface offers no RGBA16Float format; staying SDR");
    } else {
      const float p = g_hdrPaperWhiteNits.load(), l = g_hdrPeakNits.load();
      // Repeats the clamping of hdr_fragment_body so that the log shows the values in effect.
      const float pw = std::isnan(p) ? 80.0f : std::max(p, 80.0f);
      g_PresentPipeline = create_copy_pipeline(WGPUTextureFormat_RGBA16Float, hdr_fragment_body(p, l));
      g_hdrActive = true;
      Log.report(HALDEN_LOG_INFO, "HDR output on: scRGB float16 swapchain, paper white {} nits, peak {} nits", pw,
                 std::isnan(l) ? pw : std::max(l, pw));
    }
  }
  SurfaceLock lock;
  // The surface size already equals the stored one, so what leads to the first allocation is the
  // missing frame buffer. With targets of the right size already there, `force` still configures
  // the surface.
  resize_swapchain(size.fb_width, size.fb_height, size.native_fb_width, size.native_fb_height, true);
  return true;
}

// Drops this module's references to the targets, pipelines and layout, along with any override.
// The surface itself is left to release_surface.
void release_presentation() {
  g_CopyBindGroup.reset();
  g_frameBuffer = {};
  g_frameBufferResolved = {};
  g_depthBuffer = {};
  clear_present_source_override();
  g_PresentPipeline.reset();
  g_CopyPipeline.reset();
  g_CopyBindGroupLayout.reset();
  if (g_initialized || g_haveCapabilities) free_capabilities();
}

// False means there is no usable surface: no device, a window that cannot be presented to, or a
// failed creation. In the second case the surface is released, and a later call makes a new one
// once the window is back.
bool refresh_surface(bool recreate) {
  if (!g_instance || !g_device) return false;
  if (!window_presentable()) {
    release_surface();
    return false;
  }
  if ((recreate || !g_surface) && !create_surface()) return false;
  // The last configured surface size stands in for both sizes when there is no window to ask.
  std::uint32_t fbw = g_graphicsConfig.surface.width, fbh = g_graphicsConfig.surface.height;
  std::uint32_t pw = fbw, ph = fbh;
  if (window_of_surface()) {
    const HaldenWindowSize size = window_size();
    fbw = size.fb_width;
    fbh = size.fb_height;
    pw = size.native_fb_width;
    ph = size.native_fb_height;
  }
  // Forced, because a newly made surface is unconfigured even when no size has changed. A zero
  // size, as a minimized window may report, skips this and still returns true.
  if (fbw && fbh) resize_swapchain(fbw, fbh, pw, ph, true);
  return true;
}

// The first size is for the render targets, the second for the swap chain; they may differ. A zero
// in any of them leaves everything as it was.
void resize_swapchain(std::uint32_t width, std::uint32_t height, std::uint32_t surfaceWidth,
                      std::uint32_t surfaceHeight, bool force) {
  if (!g_surface || !g_device || !width || !height || !surfaceWidth || !surfaceHeight) return;
  Extent2D requested{width, height};
  if (g_configuredFbSize && !window_frame_buffer_line_target()) {
    const std::uint64_t fb = g_configuredFbSize();
    const std::uint32_t fw = static_cast<std::uint32_t>(fb), fh = static_cast<std::uint32_t>(fb >> 32);
    // The configured size is a minimum for each side separately: a 1280x1024 window with 1920x1080
    // configured asks for 1920x1080. It counts only when both halves are non-zero.
    if (fw && fh) requested = {std::max(requested.width, fw), std::max(requested.height, fh)};
  }
  const std::uint32_t m = g_graphicsConfig.maxTextureDimension;
  const Extent2D target = clamp_render_target_size(requested, m);
  if (!(target == requested))
    Log.report(HALDEN_LOG_WARNING,
               "Render target {}x{} exceeds the safe framebuffer budget (adapter max {}, practical max {} / {} "
               "pixels); clamping to {}x{}",
               requested.width, requested.height, m, render_size_limits::kMaxFramebufferDimension,
               render_size_limits::kMaxFramebufferPixels, target.width, target.height);
  const bool sameSurface =
      surfaceWidth == g_graphicsConfig.surface.width && surfaceHeight == g_graphicsConfig.surface.height;
  const bool sameTarget = g_frameBuffer.texture && g_frameBuffer.size.width == target.width &&
                          g_frameBuffer.size.height == target.height;
  // Sizes are unchanged, so the targets and their contents are kept. At most the surface is
  // configured again, which is how a changed present mode reaches it.
  if (sameSurface && sameTarget) {
    if (!force && g_surfaceConfigured) return;
    configure_surface();
    return;
  }
  // Runs while the old targets still exist, so the layers above can let go of them before they are
  // replaced.
  if (g_beforeRenderTargetsReplaced) g_beforeRenderTargetsReplaced();
  clear_present_source_override();
  Log.report(HALDEN_LOG_INFO, "Render target {}x{} for a {}x{} surface", target.width, target.height, surfaceWidth,
             surfaceHeight);
  // Stored first, because configure_surface reads the size from here.
  g_graphicsConfig.surface.width = surfaceWidth;
  g_graphicsConfig.surface.height = surfaceHeight;
  configure_surface();
  if (!sameTarget) {
    // The bind group holds a reference to the old texture's view, so it is dropped before the new
    // textures are made and rebuilt once they exist.
    g_CopyBindGroup.reset();
    g_frameBuffer = create_render_texture(target.width, target.height, true);
    g_frameBufferResolved = create_render_texture(target.width, target.height, false);
    create_depth_target(target.width, target.height);
    g_CopyBindGroup = create_copy_bind_group(present_source());
  }
}

// Before initialization the value is stored directly, and setup_presentation picks its mode from
// it. Afterwards it only waits in g_vsyncRequest until take_vsync_change collects it.
void request_vsync(bool on) {
  if (!g_initialized) {
    g_vsyncEnabled.store(on, std::memory_order_release);
    return;
  }
  g_vsyncRequest.store(on ? 1 : 0);
}
bool vsync_enabled() { return g_vsyncEnabled.load(std::memory_order_acquire); }
bool vsync_change_pending() { return g_vsyncRequest.load() >= 0; }

bool take_vsync_change() {
  // The exchange reads and clears in one step, so a request made at the same moment is either
  // taken now or left for the next call, never lost.
  const int request = g_vsyncRequest.exchange(-1);
  if (request < 0) return false;
  g_vsyncEnabled.store(request == 1, std::memory_order_release);
  if (!g_surface || !g_device) return false;
  const WGPUPresentMode mode = choose_configured_present_mode();
  if (mode == g_graphicsConfig.surface.presentMode) return false;
  Log.report(HALDEN_LOG_INFO, "Present mode {} (V-Sync {})", present_mode_name(mode), request == 1 ? "on" : "off");
  // Only recorded here. True tells the caller that the surface must be configured again, for
  // instance through refresh_surface, before the mode takes effect.
  g_graphicsConfig.surface.presentMode = mode;
  return true;
}

// Stores the wish and nothing more: pipelines and surface format change at the next
// setup_presentation. The values are kept as given and clamped where they are used.
void request_hdr(bool enabled, float whiteNits, float peakNits) {
  g_hdrRequested = enabled;
  g_hdrPaperWhiteNits.exchange(whiteNits);
  g_hdrPeakNits.exchange(peakNits);
}

}  // namespace halden::webgpu
