/*
 * Creates the 2D textures of the renderer and fills them with texel data. The public makers choose
 * format, usage and mip count and pass them to one common create, which builds the texture and its
 * view; where a console format is given, the bytes are converted before they are written through
 * the queue level by level. The device, its queue and its size limit are shared state set by
 * set_texture_device, which has to run first: until then the makers return null.
 */
#include "halden/gfx/texture.h"

#include <atomic>
#include <string>

#include "halden/gfx/texture_decode.h"

namespace halden::gfx {
namespace {

TextureDevice g_textureDevice;
constexpr uint32_t kDefaultMaxSide = 16384;
uint32_t g_maxSide = kDefaultMaxSide;
// Counts creations since the start and is not lowered when a texture is released.
std::atomic<uint64_t> g_created{0};

// WGPU_STRLEN tells WebGPU to look for the terminating zero; with a null pointer it stands for no
// label.
WGPUStringView view_of(const char* s) { return {s, WGPU_STRLEN}; }

std::shared_ptr<TextureRef> create(uint32_t width, uint32_t height, uint32_t mips, WGPUTextureFormat format,
                                   WGPUTextureUsage usage, uint32_t viewLevels, bool attachment,
                                   uint32_t gxFormat, const char* label) {
  // Without a device (tools and tests of the decoder alone) there is no texture.
  if (!g_textureDevice.device) return nullptr;
  const webgpu::Procs& wgpu = webgpu::LoadDawn();
  ++g_created;
  auto ref = std::make_shared<TextureRef>();
  WGPUTextureDescriptor desc{};
  desc.label = view_of(label);
  desc.usage = usage;
  desc.dimension = WGPUTextureDimension_2D;
  desc.size = {width, height, 1};
  desc.format = format;
  desc.mipLevelCount = mips;
  desc.sampleCount = 1;
  ref->texture.reset(wgpu.DeviceCreateTexture(g_textureDevice.device, &desc));

  // The descriptor only points at these characters, so the string must live until
  // TextureCreateView returns.
  const std::string viewLabel = std::string(label ? label : "") + " view";
  WGPUTextureViewDescriptor view{};
  view.label = {viewLabel.data(), viewLabel.size()};
  view.format = format;
  view.dimension = WGPUTextureViewDimension_2D;
  view.baseMipLevel = 0;
  view.mipLevelCount = viewLevels;
  view.baseArrayLayer = 0;
  view.arrayLayerCount = WGPU_ARRAY_LAYER_COUNT_UNDEFINED;
  view.aspect = WGPUTextureAspect_All;
  ref->view.reset(wgpu.TextureCreateView(ref->texture.get(), &view));
  if (attachment) {
    // The same view object, holding a reference of its own.
    wgpu.TextureViewAddRef(ref->view.get());
    // Both handles release the view when they go, so without the added reference it would be
    // released twice.
    ref->attachmentView.reset(ref->view.get());
  }
  ref->size = {width, height, 1};
  ref->format = format;
  ref->mipCount = mips;
  ref->gxFormat = gxFormat;
  return ref;
}

// Writes the levels of `data` that it covers, one queue write per level.
void upload_levels(const TextureRef& ref, ArrayRef<uint8_t> data, const char* label) {
  const webgpu::Procs& wgpu = webgpu::LoadDawn();
  for (const LevelUpload& l : plan_level_uploads(ref.format, ref.size.width, ref.size.height,
                                                 ref.size.depthOrArrayLayers, ref.mipCount, data.count, label)) {
    WGPUTexelCopyTextureInfo dst{};
    dst.texture = ref.texture.get();
    dst.mipLevel = l.level;
    dst.origin = {0, 0, 0};
    dst.aspect = WGPUTextureAspect_All;
    // The offset is 0 because the data pointer is already moved to the start of the level.
    const WGPUTexelCopyBufferLayout layout{0, l.bytesPerRow, l.rowsPerImage};
    const WGPUExtent3D extent{l.width, l.height, l.depth};
    wgpu.QueueWriteTexture(g_textureDevice.queue, &dst, data.data + l.offset, size_t(l.bytes), &layout, &extent);
  }
}

}  // namespace

void set_texture_device(const TextureDevice& device) {
  g_textureDevice = device;
  // Reset first, so that a null device or a failed limits query leaves 16384 and not the previous
  // device's limit.
  g_maxSide = kDefaultMaxSide;
  WGPULimits limits{};
  if (device.device && webgpu::LoadDawn().DeviceGetLimits(device.device, &limits) == WGPUStatus_Success &&
      limits.maxTextureDimension2D != 0 && limits.maxTextureDimension2D != WGPU_LIMIT_U32_UNDEFINED)
    g_maxSide = limits.maxTextureDimension2D;
}
uint32_t max_texture_side() { return g_maxSide; }
uint64_t textures_created() { return g_created.load(); }

// Made without contents. The usage allows queue writes and sampling, but not rendering into it or
// copying from it, and attachmentView stays empty.
std::shared_ptr<TextureRef> new_dynamic_texture_2d(uint32_t width, uint32_t height, uint32_t mips,
                                                   uint32_t gxFormat, const char* label) {
  const uint32_t levels = clamp_texture_mips(label, mips, width, height);
  return create(width, height, levels, host_format_for_gx(gxFormat),
                WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding, levels, false, gxFormat, label);
}

std::shared_ptr<TextureRef> new_render_texture(uint32_t width, uint32_t height, uint32_t gxFormat,
                                               const char* label) {
  // The format is the device's colour format; gxFormat is only recorded in the ref and does not
  // affect the choice.
  return create(width, height, 1, g_textureDevice.colorFormat,
                WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding |
                    WGPUTextureUsage_RenderAttachment,
                WGPU_MIP_LEVEL_COUNT_UNDEFINED, true, gxFormat, label);
}

std::shared_ptr<TextureRef> new_conv_texture(uint32_t width, uint32_t height, uint32_t gxFormat,
                                             const char* label) {
  // There is no CopyDst usage, so write_texture cannot fill this texture; its contents have to
  // come from a render pass.
  return create(width, height, 1, host_format_for_gx(gxFormat),
                WGPUTextureUsage_CopySrc | WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment,
                WGPU_MIP_LEVEL_COUNT_UNDEFINED, true, gxFormat, label);
}

std::shared_ptr<TextureRef> new_static_texture_2d(uint32_t width, uint32_t height, uint32_t mips, uint32_t format,
                                                  ArrayRef<uint8_t> data, bool palette, const char* label) {
  // Clamped here so that the creator below has nothing left to warn about.
  const uint32_t levels = clamp_texture_mips(label, mips, width, height);
  auto ref = new_dynamic_texture_2d(width, height, levels, format, label);
  if (!ref) return nullptr;
  // Declared outside the branch because data may be redirected into its storage, which must last
  // until upload_levels has run.
  ConvertedTexture converted;
  if (format != kNoGxFormat) {
    // A palette is converted by its width alone, as one row of entries. Other textures use the
    // clamped ref->mipCount, so no more levels are converted than the texture has.
    converted = palette ? convert_tlut(format, width, data) : convert_texture(format, width, height, ref->mipCount, data);
    // An empty conversion (host-layout data, or data the converter refused)
    // leaves the bytes as they are.
    if (!converted.data.empty()) {
      data = converted.data.ref();
      ref->hasArbitraryMips = converted.hasArbitraryMips;
    }
  }
  upload_levels(*ref, data, label ? label : "");
  return ref;
}

// The host format is given directly and the mip count is not clamped here, so the caller must pass
// a count valid for the size. With kNoGxFormat recorded, write_texture later uploads the bytes
// without conversion.
std::shared_ptr<TextureRef> new_replacement_texture(uint32_t width, uint32_t height, uint32_t mips,
                                                   WGPUTextureFormat format, const char* label) {
  auto ref = create(width, height, mips, format, WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding, mips,
                    false, kNoGxFormat, label);
  if (ref) ref->isReplacement = true;
  return ref;
}

// Size, mip count and format come from the ref, so data must be laid out for the texture as it was
// created. The conversion is always the one for textures, never the palette one. The texture needs
// CopyDst usage.
void write_texture(TextureRef& ref, ArrayRef<uint8_t> data) {
  ConvertedTexture converted;
  if (ref.gxFormat != kNoGxFormat) {
    converted = convert_texture(ref.gxFormat, ref.size.width, ref.size.height, ref.mipCount, data);
    ref.hasArbitraryMips = converted.hasArbitraryMips;
    if (!converted.data.empty()) data = converted.data.ref();
  }
  upload_levels(ref, data, nullptr);
}

}  // namespace halden::gfx
