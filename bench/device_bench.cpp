// Recording-thread costs of the gfx device: pushes into mapped staging
// memory, and a frame of GX-like draws recorded on the Null device; the time
// from closing a frame to its present in a window (with a display); and what
// an image of a frame costs against the least bare Dawn needs for it.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halden/gfx/frame.h"
#include "halden/gfx/frame_worker.h"
#include "halden/gx/command_processor.h"
#include "halden/gx_api.h"
#include "halden/halden.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/gpu_context.h"
#include "halden/webgpu/surface.h"

namespace {

namespace hw = halden::webgpu;
namespace gfx = halden::gfx;

// 1 MiB as 4096 pushes of 256 bytes into a window over mapped memory (the
// same bytes as BM_Memcpy512x512 copies at once).
void BM_StagingPushVerts(benchmark::State& state) {
  std::vector<std::uint8_t> mapped(gfx::kStagingCapacity[gfx::kVertex]);
  std::vector<std::uint8_t> src(256, 0x5A);
  for (auto _ : state) {
    halden::ByteBuffer area = halden::ByteBuffer::view(mapped.data(), mapped.size());
    for (int i = 0; i < 4096; ++i) benchmark::DoNotOptimize(gfx::stage_bytes(area, src.data(), src.size(), 0));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_StagingPushVerts);

// The gfx module on a Null device, for as long as the benchmark runs.
struct NullDevice {
  std::optional<hw::GpuContext> ctx;
  NullDevice() {
    hw::ContextOptions opt;
    opt.backend = WGPUBackendType_Null;
    ctx.emplace(hw::GpuContext::Create(opt));
    ctx->wgpu().InstanceAddRef(ctx->instance());
    hw::g_instance.reset(ctx->instance());
    hw::g_device = ctx->device();
    hw::g_queue = ctx->queue();
    hw::g_graphicsConfig = {};
    hw::g_graphicsConfig.surface.format = WGPUTextureFormat_RGBA8Unorm;
    hw::g_frameBuffer = hw::create_render_texture(640, 480, false);
    gfx::initialize();
  }
  ~NullDevice() {
    gfx::shutdown();
    hw::g_frameBuffer = {};
    hw::g_device = nullptr;
    hw::g_queue = nullptr;
    hw::g_instance.reset();
  }
  void close_frame() {
    const hw::Procs& w = ctx->wgpu();
    hw::CommandEncoder encoder(w.DeviceCreateCommandEncoder(hw::g_device, nullptr));
    gfx::end_frame(encoder.get());
    gfx::SealedFrame sealed;
    gfx::seal_frame(sealed);
    gfx::render(sealed, encoder.get(), -1, true);
    ctx->Submit(hw::CommandBuffer(w.CommandEncoderFinish(encoder.get(), nullptr)));
  }
};

// 1000 GX-like draws: 512 vertex bytes, 64 index bytes, a 256-byte uniform
// block, the draw command, and a viewport change every tenth draw.
void BM_RecordDraws(benchmark::State& state) {
  NullDevice device;
  std::vector<std::uint8_t> verts(512, 1), indices(64, 2), uniform(256, 3);
  const int draws = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    if (!gfx::begin_frame()) {
      state.SkipWithError("the staging buffer did not map");
      break;
    }
    state.ResumeTiming();
    for (int i = 0; i < draws; ++i) {
      if (i % 10 == 0) gfx::set_viewport({0, 0, 640.0f - float(i % 20), 480, 0, 1});
      const gfx::Range v = gfx::push_verts(verts.data(), verts.size());
      benchmark::DoNotOptimize(gfx::push_indices(indices.data(), indices.size()));
      gfx::MappedUniform u = gfx::map_uniform(256);
      u.buffer.append(uniform.data(), uniform.size());
      halden::gx::DrawData d;
      d.vertexCount = 16;
      d.vertRange = v;
      gfx::push_draw_command(d);
    }
    state.PauseTiming();
    device.close_frame();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RecordDraws)->Arg(1000)->Unit(benchmark::kMicrosecond);

// From halden_end_frame to the present that counts the frame: a cleared
// 640x480 frame on OpenGL ES in a window, presented at once (schedule 0, 0)
// with vsync off. Needs an X display (run under Xvfb); skipped without one.
bool HasDisplay(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return true;
  state.SkipWithError("no X display (run with DISPLAY set)");
  return false;
}

// The renderer on OpenGL ES in a window of its own, vsync off, images
// presented at once (schedule 0, 0).
bool StartWindowRenderer(benchmark::State& state, const char* name, std::uint32_t width, std::uint32_t height) {
  if (!HasDisplay(state)) return false;
  HaldenConfig config{};
  config.appName = name;
  config.desiredBackend = HALDEN_BACKEND_OPENGLES;
  config.windowWidth = width;
  config.windowHeight = height;
  config.logLevel = HALDEN_LOG_WARNING;
  const HaldenInfo info = halden_initialize(0, nullptr, &config);
  if (info.error || info.backend != HALDEN_BACKEND_OPENGLES) {
    state.SkipWithError("the OpenGL ES renderer did not start");
    if (!info.error) halden_shutdown();
    return false;
  }
  halden_set_vsync(false);
  halden_set_present_schedule(0, 0);
  GXInit(nullptr, 0);
  return true;
}

std::uint64_t TotalPresents() {
  HaldenPresentTiming t{};
  halden_get_present_timing(&t);
  return t.totalPresents;
}

void BM_PresentLatency(benchmark::State& state) {
  if (!StartWindowRenderer(state, "Corvath present latency", 640, 480)) return;
  GXSetCopyClear({30, 160, 250, 255}, 0xFFFFFF);
  const auto presents = TotalPresents;
  // Warm up: pipelines and surface textures exist before the first sample.
  for (int i = 0; i < 10; ++i) {
    halden_update();
    halden_begin_frame();
    halden_end_frame();
  }
  bool lost = false;
  for (auto _ : state) {
    halden_update();
    halden_begin_frame();
    const std::uint64_t before = presents();
    const auto start = std::chrono::steady_clock::now();
    halden_end_frame();
    while (presents() == before) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) {
        lost = true;
        break;
      }
      std::this_thread::yield();
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (lost) break;
  }
  halden_begin_frame();
  halden_wait_for_frame_worker();
  halden_shutdown();
  if (lost) state.SkipWithError("a frame was not presented within 2 s");
}
// A fixed count: the renderer starts once per run.
BENCHMARK(BM_PresentLatency)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

// The frame's target and window of the runtime's defaults: a 2.25 multiplier
// (1080 lines) at the cinema aspect in a 1920x1080 window.
constexpr std::uint32_t kWindowWidth = 1920, kWindowHeight = 1080;
constexpr std::uint32_t kTargetWidth = 2581, kTargetHeight = 1188;

// Bare Dawn on a surface of the window's size: clear an offscreen texture of
// the frame's target size, draw it into the surface texture in one pass,
// present. The least a presented frame of that size costs.
void BM_BareDawnPresent(benchmark::State& state) {
  if (!HasDisplay(state)) return;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    state.SkipWithError("SDL video did not start");
    return;
  }
  SDL_Window* window = SDL_CreateWindow("Corvath bare Dawn present", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                        kWindowWidth, kWindowHeight, SDL_WINDOW_SHOWN);
  const auto run = [&]() -> const char* {
    if (!window) return "no window";
    const auto source = hw::utils::SetupWindowAndGetSurfaceDescriptor(window);
    if (!source) return "no X11 surface source";
    hw::Instance instance = hw::GpuContext::NewInstance();
    const hw::Procs& w = hw::LoadedProcs();
    WGPUSurfaceDescriptor surfaceDesc{};
    surfaceDesc.nextInChain = source.get();
    hw::Surface surface(w.InstanceCreateSurface(instance.get(), &surfaceDesc));
    hw::ContextOptions opt;
    opt.backend = WGPUBackendType_OpenGLES;
    opt.instance = instance.get();
    opt.compatibleSurface = surface.get();
    hw::GpuContext gpu = hw::GpuContext::Create(opt);
    WGPUSurfaceCapabilities caps{};
    if (w.SurfaceGetCapabilities(surface.get(), gpu.adapter(), &caps) != WGPUStatus_Success || !caps.formatCount)
      return "no surface capabilities";
    WGPUSurfaceConfiguration config{};
    config.device = gpu.device();
    config.format = caps.formats[0];
    config.usage = WGPUTextureUsage_RenderAttachment;
    config.width = kWindowWidth;
    config.height = kWindowHeight;
    config.alphaMode = WGPUCompositeAlphaMode_Auto;
    config.presentMode = WGPUPresentMode_Fifo;
    for (std::size_t i = 0; i < caps.presentModeCount; ++i)
      if (caps.presentModes[i] == WGPUPresentMode_Immediate) config.presentMode = WGPUPresentMode_Immediate;
    w.SurfaceConfigure(surface.get(), &config);
    w.SurfaceCapabilitiesFreeMembers(caps);

    WGPUTextureDescriptor td{};
    td.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_TextureBinding;
    td.dimension = WGPUTextureDimension_2D;
    td.size = {kTargetWidth, kTargetHeight, 1};
    td.format = WGPUTextureFormat_RGBA8Unorm;
    td.mipLevelCount = 1;
    td.sampleCount = 1;
    hw::Texture target(w.DeviceCreateTexture(gpu.device(), &td));
    hw::TextureView targetView(w.TextureCreateView(target.get(), nullptr));
    WGPUSamplerDescriptor sd{};
    sd.addressModeU = sd.addressModeV = sd.addressModeW = WGPUAddressMode_ClampToEdge;
    sd.magFilter = sd.minFilter = WGPUFilterMode_Linear;
    sd.lodMaxClamp = 32;
    sd.maxAnisotropy = 1;
    hw::Sampler sampler(w.DeviceCreateSampler(gpu.device(), &sd));
    const hw::ShaderModule module = gpu.CreateWgslModule(R"(
@group(0) @binding(0) var s : sampler;
@group(0) @binding(1) var t : texture_2d<f32>;
struct VertexOut { @builtin(position) pos : vec4<f32>, @location(0) uv : vec2<f32> };
@vertex fn vs(@builtin(vertex_index) i : u32) -> VertexOut {
  var pos = array<vec2<f32>, 3>(vec2<f32>(-1.0, 1.0), vec2<f32>(-1.0, -3.0), vec2<f32>(3.0, 1.0));
  var out : VertexOut;
  out.pos = vec4<f32>(pos[i], 0.0, 1.0);
  out.uv = vec2<f32>((pos[i].x + 1.0) * 0.5, (1.0 - pos[i].y) * 0.5);
  return out;
}
@fragment fn fs(in : VertexOut) -> @location(0) vec4<f32> { return textureSample(t, s, in.uv); }
)");
    WGPUColorTargetState colorTarget{};
    colorTarget.format = config.format;
    colorTarget.writeMask = WGPUColorWriteMask_All;
    WGPUFragmentState fragment{};
    fragment.module = module.get();
    fragment.entryPoint = hw::ToWgpu("fs");
    fragment.targetCount = 1;
    fragment.targets = &colorTarget;
    WGPURenderPipelineDescriptor pd{};
    pd.vertex.module = module.get();
    pd.vertex.entryPoint = hw::ToWgpu("vs");
    pd.primitive.topology = WGPUPrimitiveTopology_TriangleList;
    pd.multisample.count = 1;
    pd.multisample.mask = 0xFFFFFFFFu;
    pd.fragment = &fragment;
    hw::RenderPipeline pipeline(w.DeviceCreateRenderPipeline(gpu.device(), &pd));
    hw::BindGroupLayout layout(w.RenderPipelineGetBindGroupLayout(pipeline.get(), 0));
    WGPUBindGroupEntry entries[2]{};
    entries[0].binding = 0;
    entries[0].sampler = sampler.get();
    entries[1].binding = 1;
    entries[1].textureView = targetView.get();
    WGPUBindGroupDescriptor bd{};
    bd.layout = layout.get();
    bd.entryCount = 2;
    bd.entries = entries;
    hw::BindGroup group(w.DeviceCreateBindGroup(gpu.device(), &bd));

    const auto frame = [&]() -> bool {
      WGPUSurfaceTexture st{};
      w.SurfaceGetCurrentTexture(surface.get(), &st);
      if (st.status != WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal &&
          st.status != WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal)
        return false;
      hw::Texture texture(st.texture);
      hw::TextureView view(w.TextureCreateView(texture.get(), nullptr));
      hw::CommandEncoder encoder(w.DeviceCreateCommandEncoder(gpu.device(), nullptr));
      WGPURenderPassColorAttachment color{};
      color.view = targetView.get();
      color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
      color.loadOp = WGPULoadOp_Clear;
      color.storeOp = WGPUStoreOp_Store;
      color.clearValue = {0.1, 0.6, 0.9, 1};
      WGPURenderPassDescriptor rp{};
      rp.colorAttachmentCount = 1;
      rp.colorAttachments = &color;
      w.RenderPassEncoderEnd(hw::RenderPassEncoder(w.CommandEncoderBeginRenderPass(encoder.get(), &rp)).get());
      color.view = view.get();
      hw::RenderPassEncoder pass(w.CommandEncoderBeginRenderPass(encoder.get(), &rp));
      w.RenderPassEncoderSetPipeline(pass.get(), pipeline.get());
      w.RenderPassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
      w.RenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
      w.RenderPassEncoderEnd(pass.get());
      gpu.Submit(hw::CommandBuffer(w.CommandEncoderFinish(encoder.get(), nullptr)));
      w.SurfacePresent(surface.get());
      return true;
    };
    for (int i = 0; i < 10; ++i) frame();
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      if (!frame()) return "no surface texture";
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    w.SurfaceUnconfigure(surface.get());
    return nullptr;
  };
  const char* error = nullptr;
  try {
    error = run();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  if (error) state.SkipWithError(error);
  if (window) SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
BENCHMARK(BM_BareDawnPresent)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// A frame of the example guest's shape (copy clear, display copy, no draws)
// at the default target, with 0 or 1 extra frames, presented at once
// (schedule 0, 0, vsync off): the time until all its images are counted as
// presented, per image.
void BM_FramePresent(benchmark::State& state) {
  if (!StartWindowRenderer(state, "Corvath frame present", kWindowWidth, kWindowHeight)) return;
  const std::uint32_t extra = std::uint32_t(state.range(0));
  halden_set_frame_interpolation_fps(extra ? 60 * (extra + 1) : 0);
  // The example guest's NTSC 640x480 render mode.
  GXRenderModeObj mode{};
  mode.fbWidth = 640;
  mode.efbHeight = mode.xfbHeight = 480;
  mode.viXOrigin = 40;
  mode.viWidth = 640;
  mode.viHeight = 480;
  mode.xFBmode = 1;
  VIConfigure(&mode);
  HaldenSetViewportFixedAspect(2.39f);
  VISetFrameBufferLines(1080.0f);
  static std::uint8_t xfb[640 * 480 * 2];
  const auto frame = [] {
    halden_update();
    halden_begin_frame();
    GXSetCopyClear({30, 160, 250, 255}, 0xFFFFFF);
    GXSetDispCopySrc(0, 0, 640, 480);
    GXSetDispCopyDst(640, 480);
    GXCopyDisp(xfb, true);
  };
  const auto presents = TotalPresents;
  // Warm up: the target's size settles, pipelines and images exist.
  for (int i = 0; i < 10; ++i) {
    frame();
    halden_end_frame();
  }
  std::uint32_t width = 0, height = 0;
  HaldenGetRenderSize(&width, &height);
  static std::string error;
  error.clear();
  if (width != kTargetWidth || height != kTargetHeight)
    error = "render target " + std::to_string(width) + "x" + std::to_string(height) + ", not the default target";
  std::uint64_t images = 0;
  for (auto _ : state) {
    if (!error.empty()) break;
    frame();
    const std::uint64_t before = presents();
    const auto start = std::chrono::steady_clock::now();
    halden_end_frame();
    while (presents() < before + 1 + extra) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) {
        error = "fewer images presented than the frame has";
        break;
      }
      std::this_thread::yield();
    }
    images += presents() - before;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           double(1 + extra));
  }
  state.counters["images_per_frame"] = double(images) / double(std::max<std::uint64_t>(state.iterations(), 1));
  state.counters["target_width"] = width;
  state.counters["target_height"] = height;
  halden_begin_frame();
  halden_wait_for_frame_worker();
  halden_set_frame_interpolation_fps(0);
  halden_shutdown();
  if (!error.empty()) state.SkipWithError(error.c_str());
}
BENCHMARK(BM_FramePresent)->Arg(0)->Arg(1)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
