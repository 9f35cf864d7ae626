// GPU textures of the renderer: static textures converted from game data,
// palettes, frame-buffer copy targets and conversion targets, each a WebGPU
// texture with its views, shared through std::shared_ptr<TextureRef>.
#pragma once
#include <cstdint>
#include <memory>

#include "halden/gfx/byte_buffer.h"
#include "halden/gfx/texture_format.h"
#include "halden/webgpu/handles.h"

namespace halden::gfx {

struct TextureRef {
  webgpu::Texture texture;
  webgpu::TextureView view;            // all levels; for sampling and bind groups
  webgpu::TextureView attachmentView;  // the same view object for render and conversion targets, else empty
  WGPUExtent3D size{0, 0, 1};
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
  uint32_t mipCount = 0;
  uint32_t gxFormat = kNoGxFormat;  // console format write_texture converts; kNoGxFormat: host bytes
  bool hasArbitraryMips = false;
  bool isReplacement = false;
  // Members release in reverse order: attachmentView, view, texture.
};

// The device textures are made on and the colour format of render targets;
// the device set-up installs them before any GX work.
struct TextureDevice {
  WGPUDevice device = nullptr;
  WGPUQueue queue = nullptr;
  WGPUTextureFormat colorFormat = WGPUTextureFormat_RGBA8Unorm;
};
void set_texture_device(const TextureDevice& device);
// The largest texture side the installed device takes; 16384 (this machine's
// adapter) while none is installed. Sizes read from files are checked
// against it before any size arithmetic.
uint32_t max_texture_side();
// Textures created since start (every kind); without a device none are.
uint64_t textures_created();

// The creators return null while no texture device is installed.
// Creates a sampled texture and uploads every level of `data`: console bytes of
// GX format `format` (converted first; with `palette` set, `width` palette
// entries) or host bytes when `format` is kNoGxFormat.
std::shared_ptr<TextureRef> new_static_texture_2d(uint32_t width, uint32_t height, uint32_t mips, uint32_t format,
                                                  ArrayRef<uint8_t> data, bool palette, const char* label);
// A sampled texture without data, in the host format of `gxFormat`.
std::shared_ptr<TextureRef> new_dynamic_texture_2d(uint32_t width, uint32_t height, uint32_t mips,
                                                   uint32_t gxFormat, const char* label);
// An EFB copy target in the frame-buffer colour format.
std::shared_ptr<TextureRef> new_render_texture(uint32_t width, uint32_t height, uint32_t gxFormat,
                                               const char* label);
// A target of conversion passes, in the host format of `gxFormat`.
std::shared_ptr<TextureRef> new_conv_texture(uint32_t width, uint32_t height, uint32_t gxFormat,
                                             const char* label);
// A sampled texture of host format `format` (no console conversion), marked
// as a replacement; its data is uploaded with write_texture.
std::shared_ptr<TextureRef> new_replacement_texture(uint32_t width, uint32_t height, uint32_t mips,
                                                   WGPUTextureFormat format, const char* label);
// Converts (when the texture has a GX format) and uploads all levels again.
void write_texture(TextureRef& ref, ArrayRef<uint8_t> data);

}  // namespace halden::gfx
