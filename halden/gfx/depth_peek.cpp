/*
 * Turns a frame's depth texture into an array of 24-bit Z values with a compute pass and brings it
 * back to the CPU without blocking. A request raises a flag; encode_frame_snapshot consumes it,
 * claims one of three slots and records the dispatch and copy, after_submit starts the map, and
 * on_map publishes the values that read_latest serves. A slot goes through state 0 (free), 1
 * (encoded) and 2 (mapping), then back to 0. g_mutex guards the flag, the timing, the slot states
 * and the latest snapshot.
 */
#include "halden/gfx/depth_peek.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "halden/gfx/device.h"
#include "halden/gfx/gx_state.h"
#include "halden/log.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/device_globals.h"
#include "halden/webgpu/gpu_context.h"

namespace halden::gfx::depth_peek {
namespace {
namespace hw = halden::webgpu;
const Module Log{"halden::gfx::depth_peek"};
const hw::Procs& W() { return hw::LoadedProcs(); }

// The depth target is bound as an unfilterable float texture: compatibility
// devices refuse loads from texture_depth_2d, and this is valid everywhere.
constexpr const char* kShader = R"(
struct Params {
  dstSize: vec2u,
  srcSize: vec2u,
  offset: vec2f,
  scale: vec2f,
};
@group(0) @binding(0) var depth_tex: texture_2d<f32>;
@group(0) @binding(1) var<storage, read_write> out_z: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn gx_z24(d: f32) -> u32 {
  return min(u32(clamp(1.0 - d, 0.0, 1.0) * 16777215.0 + 0.5), 0xFFFFFFu);
}
@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) id: vec3u) {
  if (id.x >= params.dstSize.x || id.y >= params.dstSize.y) { return; }
  let p = floor(params.offset + (vec2f(id.xy) + 0.5) * params.scale);
  let src = clamp(vec2i(p), vec2i(0), vec2i(params.srcSize) - vec2i(1));
  out_z[id.y * params.dstSize.x + id.x] = gx_z24(textureLoad(depth_tex, src, 0).r);
}
)";

// One snapshot in flight. The shader writes storage, which is copied to readback because WebGPU
// lets a MapRead buffer be combined only with CopyDst usage. The buffers are kept between
// snapshots and rebuilt when the frame-buffer size changes.
struct Slot {
  hw::Buffer storage, readback, params;
  std::uint32_t width = 0, height = 0;
  std::uint64_t size = 0;
  // 0 is free, 1 is encoded but not yet mapping, 2 is waiting for on_map. Only a slot in state 0
  // may be claimed.
  std::uint8_t state = 0;
};
// The last snapshot that finished, row by row without padding. The shader inverts depth: 0.0 is
// stored as 0xFFFFFF, 0.5 as 0x800000 and 1.0 as 0.
struct Latest {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> data;
};

// Three slots let new snapshots be encoded while earlier ones are still mapping. The array is
// static, so the slot pointers handed to on_map stay valid.
Slot g_slots[3];
Latest g_latest;
std::mutex g_mutex;
bool g_snapshotRequested = false;
// Earliest time, on the now_nanos clock, at which another request may be served.
std::uint64_t g_nextSnapshotTime = 0;
std::uint32_t g_nextSlot = 0;
hw::BindGroupLayout g_bindGroupLayout;
hw::ComputePipeline g_pipeline;
// Replaces the steady clock when set, so tests can control the snapshot interval.
std::uint64_t (*g_clock)() = nullptr;

std::uint64_t now_nanos() {
  if (g_clock) return g_clock();
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

hw::Buffer make_buffer(const char* label, WGPUBufferUsage usage, std::uint64_t size) {
  WGPUBufferDescriptor d{};
  d.label = hw::ToWgpu(label);
  d.usage = usage;
  d.size = size;
  return hw::Buffer(W().DeviceCreateBuffer(hw::g_device, &d));
}


// Runs when a readback map finishes, fails or is cancelled, possibly inside another WebGPU call,
// and takes g_mutex itself. The slot is freed on success and failure alike; a failure leaves the
// previous snapshot readable.
void on_map(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata, void*) {
  Slot& slot = *static_cast<Slot*>(userdata);
  std::lock_guard lock(g_mutex);
  // reset_locked puts slots back to 0, so a callback arriving after a reset publishes nothing.
  if (slot.state != 2) return;
  if (status == WGPUMapAsyncStatus_Success) {
    const std::uint64_t count = std::uint64_t{slot.width} * slot.height;
    const void* p = W().BufferGetConstMappedRange(slot.readback.get(), 0, slot.size);
    if (p) {
      g_latest.width = slot.width;
      g_latest.height = slot.height;
      g_latest.data.resize(count);
      std::memcpy(g_latest.data.data(), p, count * 4);
    }
    // The buffer must be unmapped before a later submit can copy into it again, so this happens
    // even when no range was returned.
    W().BufferUnmap(slot.readback.get());
  } else if (status != WGPUMapAsyncStatus_CallbackCancelled && status != WGPUMapAsyncStatus_Aborted) {
    // Cancelled and aborted maps are expected when buffers are released, so they are not logged.
    Log.report(HALDEN_LOG_WARNING, "Depth Peek readback mapping failed {}: {}", hw::map_status_name(status),
               hw::FromWgpu(message));
  }
  slot.state = 0;
}

// The caller must hold g_mutex, which is not recursive. The buffers, the pipeline and g_clock are
// left as they are.
void reset_locked() {
  g_snapshotRequested = false;
  g_nextSlot = 0;
  g_nextSnapshotTime = 0;
  g_latest = Latest{};
  for (Slot& s : g_slots) s.state = 0;
}
}  // namespace

// Builds the layout and pipeline on g_device, which must exist by now. Old objects are dropped
// first, so a second call rebuilds them. The three entries must match the shader's bindings 0 to
// 2.
void initialize() {
  const hw::Procs& w = W();
  g_pipeline.reset();
  g_bindGroupLayout.reset();
  WGPUBindGroupLayoutEntry e[3]{};
  e[0].binding = 0;
  e[0].visibility = WGPUShaderStage_Compute;
  e[0].texture.sampleType = WGPUTextureSampleType_UnfilterableFloat;
  e[0].texture.viewDimension = WGPUTextureViewDimension_2D;
  e[1].binding = 1;
  e[1].visibility = WGPUShaderStage_Compute;
  e[1].buffer.type = WGPUBufferBindingType_Storage;
  e[2].binding = 2;
  e[2].visibility = WGPUShaderStage_Compute;
  e[2].buffer.type = WGPUBufferBindingType_Uniform;
  // Lets WebGPU reject a parameter buffer smaller than the shader's 32-byte struct.
  e[2].buffer.minBindingSize = sizeof(Params);
  WGPUBindGroupLayoutDescriptor ld{};
  ld.label = hw::ToWgpu("Depth Peek Bind Group Layout");
  ld.entryCount = 3;
  ld.entries = e;
  g_bindGroupLayout.reset(w.DeviceCreateBindGroupLayout(hw::g_device, &ld));
  WGPUShaderSourceWGSL src{};
  src.chain.sType = WGPUSType_ShaderSourceWGSL;
  src.code = hw::ToWgpu(kShader);
  WGPUShaderModuleDescriptor md{};
  md.nextInChain = &src.chain;
  md.label = hw::ToWgpu("Depth Peek Shader");
  hw::ShaderModule module(w.DeviceCreateShaderModule(hw::g_device, &md));
  WGPUBindGroupLayout layout = g_bindGroupLayout.get();
  WGPUPipelineLayoutDescriptor pl{};
  pl.bindGroupLayoutCount = 1;
  pl.bindGroupLayouts = &layout;
  hw::PipelineLayout pipelineLayout(w.DeviceCreatePipelineLayout(hw::g_device, &pl));
  WGPUComputePipelineDescriptor cd{};
  cd.label = hw::ToWgpu("Depth Peek Pipeline");
  cd.layout = pipelineLayout.get();
  cd.compute.module = module.get();
  cd.compute.entryPoint = hw::ToWgpu("cs_main");
  g_pipeline.reset(w.DeviceCreateComputePipeline(hw::g_device, &cd));
}

bool pipeline_ready() { return bool(g_pipeline); }

// State is cleared under the lock, but the GPU objects are released after it: releasing a buffer
// can cancel a pending map, whose callback takes g_mutex.
void shutdown() {
  {
    std::lock_guard lock(g_mutex);
    reset_locked();
  }
  g_pipeline.reset();
  g_bindGroupLayout.reset();
  for (Slot& s : g_slots) s = Slot{};
}

// Requests do not add up: several made before the next snapshot are served by one.
void request_snapshot() {
  std::lock_guard lock(g_mutex);
  g_snapshotRequested = true;
}

bool snapshot_requested() {
  std::lock_guard lock(g_mutex);
  return g_snapshotRequested;
}

// Gives pending map callbacks a chance to run. Do not call it with g_mutex held, since on_map
// locks it.
void poll() {
  if (hw::g_instance) W().InstanceProcessEvents(hw::g_instance.get());
}

// Returns false and leaves z untouched when no snapshot has finished or the point lies outside it.
// The value may be several frames old.
bool read_latest(std::uint16_t x, std::uint16_t y, std::uint32_t& z) {
  std::lock_guard lock(g_mutex);
  if (x >= g_latest.width || y >= g_latest.height || g_latest.data.empty()) return false;
  // The shader already caps its output at 24 bits; the mask matters for values given through
  // testing::set_latest.
  z = g_latest.data[std::size_t{y} * g_latest.width + x] & 0xFFFFFF;
  return true;
}

FrameMapping capture_frame_mapping() {
  const std::uint64_t fb = vi::configured_fb_size();
  // The size is packed with the width in the low 32 bits and the height in the high 32 bits.
  return {std::uint32_t(fb), std::uint32_t(fb >> 32), gx::g_gxState.viewportPolicy};
}

// Policy 2 samples one to one from the top left corner. Policy 0 keeps the aspect ratio and
// centres the picture; other values stretch each axis on its own. For a 640x480 frame in a
// 1920x1080 target the ratios are 3 and 2.25, so policy 0 uses scale 2.25 and offset (240, 0),
// while stretching uses (3, 2.25) with no offset.
Params snapshot_params(const FrameMapping& m, WGPUExtent3D extent) {
  Params p{{m.width, m.height}, {extent.width, extent.height}, {0, 0}, {1, 1}};
  // A zero size would divide by zero below, so it keeps the one-to-one values.
  if (m.viewportPolicy != 2 && m.width && m.height) {
    const float sx = float(extent.width) / float(m.width), sy = float(extent.height) / float(m.height);
    if (m.viewportPolicy == 0) {
      const float s = std::min(sx, sy);
      p.scale[0] = p.scale[1] = s;
      p.offset[0] = (float(extent.width) - s * float(m.width)) / 2.0f;
      p.offset[1] = (float(extent.height) - s * float(m.height)) / 2.0f;
    } else {
      p.scale[0] = sx;
      p.scale[1] = sy;
    }
  }
  return p;
}

// Records the snapshot into the caller's encoder. The caller submits that encoder and then calls
// after_submit, which starts the readback.
void encode_frame_snapshot(WGPUCommandEncoder encoder, WGPUTextureView depthView, WGPUExtent3D extent,
                           std::uint32_t sampleCount, const FrameMapping& mapping) {
  const std::uint64_t now = now_nanos();
  {
    std::lock_guard lock(g_mutex);
    if (!g_snapshotRequested || now < g_nextSnapshotTime) return;
    // The request and the interval are spent before the checks below, so an unusable target or a
    // lack of free slots drops the request rather than retrying it next frame.
    g_snapshotRequested = false;
    g_nextSnapshotTime = now + kSnapshotIntervalNanos;
  }
  if (!mapping.width || !mapping.height || !depthView || !extent.width || !extent.height || sampleCount > 1 ||
      !g_pipeline)
    return;
  const Params params = snapshot_params(mapping, extent);
  const std::uint64_t size = std::uint64_t{mapping.width} * mapping.height * 4;
  Slot* slot = nullptr;
  {
    std::lock_guard lock(g_mutex);
    // Starts at the slot after the one used last and takes the first free one; with none free the
    // snapshot is skipped instead of waiting for the GPU.
    for (std::uint32_t i = 0; i < 3 && !slot; ++i) {
      Slot& s = g_slots[(g_nextSlot + i) % 3];
      if (s.state == 0) slot = &s;
    }
    if (!slot) return;
    if (!slot->storage || slot->width != mapping.width || slot->height != mapping.height || slot->size != size) {
      *slot = Slot{};
      slot->storage = make_buffer("Depth Peek Storage Buffer", WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc, size);
      slot->readback =
          make_buffer("Depth Peek Readback Buffer", WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, size);
      slot->params = make_buffer("Depth Peek Params Buffer", WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst, 32);
      slot->width = mapping.width;
      slot->height = mapping.height;
      slot->size = size;
    }
    // Slot 2 is followed by slot 0. State 1 then keeps the slot from being claimed again and marks
    // it for after_submit.
    g_nextSlot = std::uint32_t(slot - g_slots + 1) % 3;
    slot->state = 1;
  }
  const hw::Procs& w = W();
  w.QueueWriteBuffer(hw::g_queue, slot->params.get(), 0, &params, sizeof params);
  WGPUBindGroupEntry e[3]{};
  e[0].binding = 0;
  e[0].textureView = depthView;
  e[1].binding = 1;
  e[1].buffer = slot->storage.get();
  e[1].size = size;
  e[2].binding = 2;
  e[2].buffer = slot->params.get();
  e[2].size = 32;
  WGPUBindGroupDescriptor bd{};
  bd.label = hw::ToWgpu("Depth Peek Bind Group");
  bd.layout = g_bindGroupLayout.get();
  bd.entryCount = 3;
  bd.entries = e;
  hw::BindGroup group(w.DeviceCreateBindGroup(hw::g_device, &bd));
  WGPUComputePassDescriptor pd{};
  pd.label = hw::ToWgpu("Depth Peek Compute Pass");
  hw::ComputePassEncoder pass(w.CommandEncoderBeginComputePass(encoder, &pd));
  w.ComputePassEncoderSetPipeline(pass.get(), g_pipeline.get());
  w.ComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  // Rounds up to whole 8x8 groups: 640x480 needs 80x60 groups, and a width of 641 needs 81. The
  // shader returns early for the invocations beyond the edge.
  w.ComputePassEncoderDispatchWorkgroups(pass.get(), (mapping.width + 7) / 8, (mapping.height + 7) / 8, 1);
  w.ComputePassEncoderEnd(pass.get());
  w.CommandEncoderCopyBufferToBuffer(encoder, slot->storage.get(), 0, slot->readback.get(), 0, size);
}

// Call after the encoder has been submitted: WebGPU rejects a submit that uses a buffer with a map
// pending.
void after_submit() {
  std::vector<Slot*> maps;
  {
    std::lock_guard lock(g_mutex);
    for (Slot& s : g_slots)
      if (s.state == 1) {
        s.state = 2;
        maps.push_back(&s);
      }
  }
  // Maps outside the lock because a spontaneous callback may run inside BufferMapAsync and would
  // deadlock on g_mutex.
  for (Slot* s : maps) {
    WGPUBufferMapCallbackInfo info{};
    info.mode = WGPUCallbackMode_AllowSpontaneous;
    info.callback = on_map;
    info.userdata1 = s;
    W().BufferMapAsync(s->readback.get(), WGPUMapMode_Read, 0, s->size, info);
  }
}

namespace testing {
void reset() {
  std::lock_guard lock(g_mutex);
  reset_locked();
}
bool snapshot_requested() {
  std::lock_guard lock(g_mutex);
  return g_snapshotRequested;
}
void set_latest(std::uint32_t width, std::uint32_t height, std::vector<std::uint32_t> values) {
  std::lock_guard lock(g_mutex);
  g_latest = {width, height, std::move(values)};
}
// Null restores the steady clock; reset() does not. g_clock is not guarded by g_mutex, so set it
// while no other thread is encoding.
void set_clock(std::uint64_t (*now)()) { g_clock = now; }
}  // namespace testing

}  // namespace halden::gfx::depth_peek
