// Our Dear ImGui renderer backend on WebGPU: the font atlas uploaded through
// the queue, one pipeline in the render-target format, vertex and index
// buffers for a number of frames in flight, a scissor per command and one
// bind group per texture view. ImTextureID is a WGPUTextureView.
#pragma once
#include <cstdint>

#include "halden/webgpu/gpu_context.h"

struct ImDrawData;

namespace halden::imgui::wgpu {

struct InitInfo {
  const webgpu::Procs* procs = nullptr;
  WGPUDevice device = nullptr;
  WGPUQueue queue = nullptr;
  std::uint32_t framesInFlight = 12;
  WGPUTextureFormat renderTargetFormat = WGPUTextureFormat_RGBA8Unorm;
};

// Needs a current ImGui context; sets the backend's name and flags.
bool init(const InitInfo& info);
void shutdown();
// (Re)builds the pipeline and the font texture from the current atlas.
bool create_device_objects();
void invalidate_device_objects();
// True when the font texture exists and the atlas knows it.
bool fonts_ready();
void new_frame();
// Draws into a pass over a target of the init format.
void render_draw_data(ImDrawData* data, WGPURenderPassEncoder pass);
// A width x height RGBA8Unorm texture (CopyDst, TextureBinding) holding
// `rgba`, rows of width x 4 bytes, written through the queue.
webgpu::Texture upload_rgba8(const webgpu::Procs& w, WGPUDevice device, WGPUQueue queue, const char* label,
                             std::uint32_t width, std::uint32_t height, const void* rgba);
// How often create_device_objects built the objects (for the scale logic).
std::uint64_t device_object_builds();

}  // namespace halden::imgui::wgpu
