// Our Dear ImGui WebGPU backend encoding an overlay of about 4000 vertices
// into a render pass on the Null back end (Dawn validates, draws nothing).
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdio>

#include "halden/gfx/imgui_wgpu.h"
#include "halden/webgpu/gpu_context.h"

namespace hw = halden::webgpu;

// The interface is laid out once, before the timed loop, and its draw data is replayed each round,
// so the time covers encoding, finishing and submitting a pass but no ImGui layout.
static void BM_ImGuiRenderOverlay(benchmark::State& state) {
  hw::ContextOptions opt;
  opt.backend = WGPUBackendType_Null;
  hw::GpuContext gpu = hw::GpuContext::Create(opt);
  const hw::Procs& w = gpu.wgpu();
  // Another benchmark may have left its own context current.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx);
  ImGuiIO& io = ImGui::GetIO();
  // Without a file name ImGui neither loads nor saves window settings, so an earlier run cannot
  // change the layout.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1280, 720);
  halden::imgui::wgpu::InitInfo info;
  info.procs = &w;
  info.device = gpu.device();
  info.queue = gpu.queue();
  halden::imgui::wgpu::init(info);
  halden::imgui::wgpu::create_device_objects();

  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(10, 10));
  ImGui::SetNextWindowSize(ImVec2(1200, 680));
  ImGui::Begin("settings");
  char line[64];
  for (int i = 0; i < 56; ++i) {
    // The longest line, "Setting 55: value 2035, pacing", has 30 characters and fits the buffer.
    std::snprintf(line, sizeof line, "Setting %02d: value %d, pacing", i, i * 37);
    ImGui::TextUnformatted(line);
  }
  ImGui::End();
  ImGui::Render();
  // The draw data belongs to the context and stays valid until its next NewFrame, which the loop
  // does not call.
  ImDrawData* dd = ImGui::GetDrawData();
  state.counters["vertices"] = dd->TotalVtxCount;

  WGPUTextureDescriptor td{};
  td.usage = WGPUTextureUsage_RenderAttachment;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {1280, 720, 1};
  td.format = WGPUTextureFormat_RGBA8Unorm;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  hw::Texture target(w.DeviceCreateTexture(gpu.device(), &td));
  hw::TextureView view(w.TextureCreateView(target.get(), nullptr));
  WGPURenderPassColorAttachment color{};
  color.view = view.get();
  // A 2D view needs the undefined value; the zero left by the initializer would name a slice and
  // fail validation.
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  color.loadOp = WGPULoadOp_Load;
  color.storeOp = WGPUStoreOp_Store;
  WGPURenderPassDescriptor rp{};
  rp.colorAttachmentCount = 1;
  rp.colorAttachments = &color;
  for (auto _ : state) {
    // WebGPU encoders and command buffers serve once, so each round makes new ones. The pass has
    // to end before the encoder is finished.
    hw::CommandEncoder enc(w.DeviceCreateCommandEncoder(gpu.device(), nullptr));
    hw::RenderPassEncoder pass(w.CommandEncoderBeginRenderPass(enc.get(), &rp));
    halden::imgui::wgpu::render_draw_data(dd, pass.get());
    w.RenderPassEncoderEnd(pass.get());
    gpu.Submit(hw::CommandBuffer(w.CommandEncoderFinish(enc.get(), nullptr)));
  }
  // The backend shuts down while its ImGui context and the device still exist. Destroying the
  // current context leaves none current, so the previous one, possibly null, is restored last.
  halden::imgui::wgpu::shutdown();
  ImGui::DestroyContext(ctx);
  ImGui::SetCurrentContext(previous);
}
BENCHMARK(BM_ImGuiRenderOverlay);
