/*
 * Records a frame as a list of render passes and turns it into WebGPU commands. begin_frame waits
 * for a mapped staging buffer and opens a pass on the EFB; the GX layers then go through
 * GfxDevice, which appends commands to the current pass and bytes to four staging areas. end_frame
 * copies those bytes to the shared GPU buffers, and the passes are encoded by render, directly or
 * from a SealedFrame; after_submit must follow the submission. If staging runs out or the CPU
 * needs a copy at once, the batch is submitted early and recording resumes in an equivalent pass.
 * Offsets into staging hold for one batch only.
 */
#include "halden/gfx/frame.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include <absl/container/flat_hash_map.h>
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "halden/gfx/depth_peek.h"
#include "halden/gfx/efb_ram.h"
#include "halden/gfx/frame_capture.h"
#include "halden/gfx/frame_interpolation_internal.h"
#include "halden/gfx/frame_worker.h"
#include "halden/gfx/tex_copy_conv.h"
#include "halden/gfx/tex_palette_conv.h"
#include "halden/gfx/gx.h"
#include "halden/gfx/pipeline_cache.h"
#include "halden/gfx/texture.h"
#include "halden/gfx/texture_replacement.h"
#include "halden/gfx/logical_render_state.h"
#include "halden/gfx/copy_textures.h"
#include "halden/gfx/draw_data.h"
#include "halden/gfx/gx_state.h"
#include "halden/log.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/surface.h"
#include "halden/window/vi.h"
#include "halden/window/window.h"

namespace halden::gfx {

// Entries 2 and 3 are the batch's draw and merged draw counts, 4 to 7 the bytes staged per kind.
// They are rewritten whenever a batch closes, so after a split they describe the latest batch, not
// the whole frame.
std::uint32_t g_stats[11]{};

namespace {
const Module Log{"halden::gfx"};
namespace hw = halden::webgpu;

const hw::Procs& W() { return hw::LoadedProcs(); }

// Frame counter: 0xFFFFFFFF outside initialize/shutdown.
std::uint32_t g_frameIndex = 0xFFFFFFFFu;
// Offset alignments for uniform and storage ranges; initialize replaces these defaults with the
// device's limits when it can read them.
std::uint32_t g_uniformAlign = 256, g_storageAlign = 256;
// The limits staging_has_space checks against. Tests may lower them; the areas within the staging
// buffer keep their physical sizes.
std::array<std::uint64_t, 4> g_capacity = kStagingCapacity;
std::array<std::uint64_t, 4> g_highWater{};
// The epoch numbers the open batch. Whoever keeps a staged range compares epochs to find out
// whether its offset still means anything.
std::uint64_t g_epoch = 0, g_splitCount = 0;
// During a batch these are views into the mapped staging buffer, not owned memory, so they must be
// reset before that buffer is unmapped or released.
std::array<ByteBuffer, 4> g_staging;
hw::Buffer g_sharedBuffers[4];
// Used in turn, so the CPU can fill one while the GPU still copies from the earlier ones.
hw::Buffer g_stagingBuffers[3];
std::uint64_t g_currentStagingBuffer = 0;
std::uint32_t g_unmappedFailures = 0;
hw::BindGroupLayout g_staticLayout, g_uniformLayout;
hw::BindGroup g_staticGroup, g_uniformGroup;

// State 0 is unmapped, 1 a map requested, 2 mapped and writable. The generation pairs a callback
// with its request: a result for an older generation is ignored.
struct StagingMapState {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t generation = 0;
  std::uint32_t state = 0;
  // Declares the buffer unmapped and makes a callback still under way stale.
  void reset() {
    {
      std::lock_guard lock(mutex);
      ++generation;
      state = 0;
    }
    cv.notify_all();
  }
  void wait_for_progress() {
    std::unique_lock lock(mutex);
    // Waits a millisecond at most, since the callback may need the waiting thread itself to
    // process events; begin_frame_impl does that between waits.
    cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return state != 1; });
  }
} s_mapping;

std::vector<RenderPass> g_passes;
// Index of the pass being recorded, -1 outside a batch; with -1 commands are dropped with a
// warning.
int g_currentPass = -1;
// The last viewport and scissor recorded. WebGPU forgets both at the end of a pass, so code that
// opens a pass records them again.
webgpu::Viewport g_cachedViewport{};
ClipRect g_cachedScissor{};
std::uint32_t g_drawCallCount = 0, g_mergedDrawCallCount = 0;
std::atomic<bool> g_offscreen{false};

// Command storage recycled between frames; the frame worker gives back the
// storage of the passes it encoded.
std::mutex g_commandListPoolMutex;
std::vector<std::vector<Command>> g_commandListPool;

// The main frame-buffer pass set aside while drawing offscreen, with the
// leading staging bytes its commands use.
std::optional<RenderPass> g_suspendedEfbPass;
// If the batch splits while drawing offscreen, these bytes move to the next batch at the same
// offsets.
std::array<std::uint64_t, 4> g_suspendedEfbBytes{};
webgpu::Viewport g_suspendedEfbViewport{};
ClipRect g_suspendedEfbScissor{};
struct OffscreenTargets {
  hw::TextureWithSampler color, depth;
};
// Keyed by the width in the upper 32 bits and the height in the lower.
absl::flat_hash_map<std::uint64_t, OffscreenTargets> g_offscreenCache;
hw::TextureWithSampler g_offscreenColor, g_offscreenDepth;

// Copy-source snapshots, one per staging buffer so that consecutive batches
// never share one; and the scratch textures of patches by size.
std::shared_ptr<TextureRef> g_resolveSourceSnapshotPools[3];
std::uint64_t g_recordingSnapshotSlot = 0;
absl::flat_hash_map<std::uint64_t, std::shared_ptr<TextureRef>> g_patchScratch;

struct CachedBindGroup {
  hw::BindGroup group;
  std::uint32_t lastUsed = 0;
};
absl::flat_hash_map<std::uint64_t, CachedBindGroup> g_cachedBindGroups;
// Groups taken from the cache that recorded draws may still name; seal_frame hands them to the
// frame so that they outlive its encoding.
std::vector<hw::BindGroup> g_retiredBindGroups;
absl::flat_hash_map<std::uint64_t, hw::Sampler> g_samplers;

// Hashes the fields one by one, so padding bytes, the label and the chain pointer cannot give
// equal samplers different keys.
std::uint64_t sampler_key(const WGPUSamplerDescriptor& d) {
  XXH3_state_t st;
  XXH3_64bits_reset(&st);
  const auto put = [&](const auto& v) { XXH3_64bits_update(&st, &v, sizeof v); };
  put(d.addressModeU);
  put(d.addressModeV);
  put(d.addressModeW);
  put(d.magFilter);
  put(d.minFilter);
  put(d.mipmapFilter);
  put(d.lodMinClamp);
  put(d.lodMaxClamp);
  put(d.compare);
  put(d.maxAnisotropy);
  return XXH3_64bits_digest(&st);
}

// Range offsets have 32 bits, hence the upper clamp. The result is also a multiple of 4, so a
// limit of 1003 becomes 1000 and rounding the final copy up to 4 bytes stays within the area.
std::uint64_t usable(std::uint64_t capacity) {
  return std::min<std::uint64_t>(capacity, 0xFFFFFFFFull) & ~std::uint64_t{3};
}

void on_map(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata, void*) {
  auto* generation = static_cast<std::uint64_t*>(userdata);
  bool current = false;
  {
    std::lock_guard lock(s_mapping.mutex);
    // Only the newest request counts; a callback for a buffer that was reset meanwhile must not
    // mark its successor as mapped.
    if (*generation == s_mapping.generation && s_mapping.state == 1) {
      // Failure returns the state to 0, which begin_frame_impl reads as an aborted start instead
      // of waiting forever.
      s_mapping.state = status == WGPUMapAsyncStatus_Success ? 2 : 0;
      current = true;
    }
  }
  // The number was allocated by the requester and is freed whether or not the result was current.
  delete generation;
  if (!current) return;
  s_mapping.cv.notify_all();
  const std::string_view text = hw::FromWgpu(message);
  if (status == WGPUMapAsyncStatus_CallbackCancelled || status == WGPUMapAsyncStatus_Aborted)
    Log.report(HALDEN_LOG_WARNING, "Buffer mapping {}: {}",
               status == WGPUMapAsyncStatus_Aborted ? "Aborted" : "CallbackCancelled", text);
  else if (status != WGPUMapAsyncStatus_Success)
    Log.fatal("Buffer mapping failed: {} {}", static_cast<std::uint32_t>(status), text);
}

// Null outside a batch. The pointer goes stale as soon as a pass is pushed or erased, so fetch it
// again after any call that may split the batch.
RenderPass* current_pass() {
  return g_currentPass >= 0 && std::size_t(g_currentPass) < g_passes.size() ? &g_passes[g_currentPass] : nullptr;
}

void record(const Command& command) {
  RenderPass* pass = current_pass();
  if (!pass) {
    Log.report(HALDEN_LOG_WARNING, "Dropping command {}", command_type_name(command.type));
    return;
  }
  pass->commands.push_back(command);
}

void record_viewport(const webgpu::Viewport& vp) {
  Command c;
  c.type = CommandType::SetViewport;
  c.viewport = vp;
  record(c);
}
void record_scissor(const ClipRect& rect) {
  Command c;
  c.type = CommandType::SetScissor;
  c.scissor = rect;
  record(c);
}

hw::Buffer make_buffer(const char* label, WGPUBufferUsage usage, std::uint64_t size, bool mapped = false) {
  WGPUBufferDescriptor desc{};
  desc.label = hw::ToWgpu(label);
  desc.usage = usage;
  desc.size = size;
  desc.mappedAtCreation = mapped;
  return hw::Buffer(W().DeviceCreateBuffer(hw::g_device, &desc));
}

// Needs the current staging buffer mapped. The epoch is raised first, so ranges from the previous
// batch are recognisably old. If no mapped range is returned, the four areas stay ordinary empty
// buffers.
void open_staging_batch() {
  ++g_epoch;
  // The snapshot slot follows the staging buffer even after close_staging_batch has moved on to
  // the next one.
  g_recordingSnapshotSlot = g_currentStagingBuffer;
  auto* base = static_cast<std::uint8_t*>(
      W().BufferGetMappedRange(g_stagingBuffers[g_currentStagingBuffer].get(), 0, kStagingBufferSize));
  for (int k = 0; k < 4; ++k) {
    g_staging[k].reset();
    if (base) g_staging[k] = ByteBuffer::view(base + kStagingAreaOffset[k], kStagingCapacity[k]);
  }
}

// Ends CPU access to the batch and encodes the copies into the shared buffers. They must precede
// the passes in the encoder, since the draws read the shared buffers.
void close_staging_batch(WGPUCommandEncoder encoder) {
  static const std::uint8_t zeros[kUniformTail]{};
  // The uniform binding spans kUniformTail bytes from a draw's offset, so padding after the last
  // block keeps that window within data written by this batch.
  g_staging[kUniform].append(zeros, kUniformTail);
  for (int k = 0; k < 4; ++k) g_highWater[k] = std::max(g_highWater[k], g_staging[k].size);
  WGPUBuffer staging = g_stagingBuffers[g_currentStagingBuffer].get();
  // A buffer must be unmapped before commands using it are submitted.
  W().BufferUnmap(staging);
  s_mapping.reset();
  for (int k = 0; k < 4; ++k) {
    // WebGPU copies whole multiples of 4 bytes: 10 staged bytes are copied as 12.
    const std::uint64_t size = (g_staging[k].size + 3) & ~std::uint64_t{3};
    if (size) W().CommandEncoderCopyBufferToBuffer(encoder, staging, kStagingAreaOffset[k], g_sharedBuffers[k].get(), 0, size);
    g_stats[4 + k] = static_cast<std::uint32_t>(g_staging[k].size);
    g_staging[k].reset();
  }
  g_currentStagingBuffer = (g_currentStagingBuffer + 1) % 3;
  // The next buffer's map is requested now so that it has the rest of the frame to complete. It
  // depends on the reset above, as a request is made only in state 0.
  map_staging_buffer();
}

// Opens a batch and its EFB pass. With newFrame the pass clears and frame interpolation starts
// over; without it the pass loads what is there. False means no staging was mapped, and nothing
// has been recorded.
bool begin_frame_impl(bool newFrame, bool keepPresentOverride) {
  // Does nothing if the map is already requested or complete, which is the usual case after
  // close_staging_batch.
  map_staging_buffer();
  for (;;) {
    std::uint32_t state;
    {
      std::lock_guard lock(s_mapping.mutex);
      state = s_mapping.state;
    }
    if (state == 2) break;
    if (state == 0) {
      // Reports the first 64 failures, then one in 256, so a persistent failure stays visible
      // without filling the log.
      if (g_unmappedFailures < 64 || g_unmappedFailures % 256 == 0)
        Log.report(HALDEN_LOG_WARNING, "begin_frame aborted: staging buffer unmapped (frame={} occurrences={})",
                   g_frameIndex, g_unmappedFailures + 1);
      ++g_unmappedFailures;
      return false;
    }
    // The map callback may be delivered here. Device loss is checked in every round because a lost
    // device might never complete the map.
    if (hw::g_instance) W().InstanceProcessEvents(hw::g_instance.get());
    hw::fail_if_device_lost();
    s_mapping.wait_for_progress();
  }
  open_staging_batch();
  if (newFrame) gx::begin_frame_interpolation();
  g_drawCallCount = g_mergedDrawCallCount = 0;
  if (!keepPresentOverride) hw::clear_present_source_override();

  // A suspended pass still here was left by an unfinished offscreen section; a split takes its own
  // aside before calling, so it is not dropped.
  if (g_suspendedEfbPass) {
    release_render_pass(*g_suspendedEfbPass);
    g_suspendedEfbPass.reset();
    g_suspendedEfbBytes = {};
  }

  RenderPass pass;
  const hw::TextureWithSampler& fb = hw::g_frameBuffer;
  set_efb_targets(pass);
  const gx::GXState& s = gx::g_gxState;
  pass.clearColorValue = {s.clearColor[0], s.clearColor[1], s.clearColor[2], s.clearColor[3]};
  // The 24-bit clear depth becomes a fraction below 1 and is then reversed, since near is 1 and
  // far is 0 in this renderer: 4194304 gives 0.25, stored as 0.75, and 0 gives 1.
  const float z = std::min(static_cast<float>(s.clearDepth) * (1.0f / 16777216.0f), 0.99999994f);
  pass.clearDepthValue = 1.0f - z;
  // A resumed frame must not clear, or the draws submitted before the split would be lost.
  pass.clearColor = pass.clearDepth = newFrame;
  push_render_pass(std::move(pass));
  g_currentPass = static_cast<int>(g_passes.size()) - 1;

  if (fb.texture) {
    // The EFB may have changed size since the last frame, so the viewport and scissor are mapped
    // again from the logical ones, and the GX state is marked dirty when the result differs.
    const gx::MappedRenderState mapped = gx::map_logical_render_state();
    gx::GXState& state = gx::g_gxState;
    if (!(mapped.viewport == state.renderViewport) ||
        std::memcmp(&mapped.scissor, &state.renderScissor, sizeof mapped.scissor) != 0)
      state.stateDirty = true;
    state.renderViewport = mapped.viewport;
    state.renderScissor = mapped.scissor;
    g_cachedViewport = mapped.viewport;
    g_cachedScissor = mapped.scissor;
  } else {
    g_cachedViewport = {0, 0, float(fb.size.width), float(fb.size.height), 0, 1};
    g_cachedScissor = {0, 0, std::int32_t(fb.size.width), std::int32_t(fb.size.height)};
  }
  // The new pass starts with WebGPU's default viewport and scissor; the cached values are put into
  // it explicitly.
  record_viewport(g_cachedViewport);
  record_scissor(g_cachedScissor);
  begin_pipeline_frame();
  return true;
}

// Closes the batch for recording without encoding its passes. Only the final batch of a frame
// advances the frame counter, so the batches a split creates share one index.
void end_batch_impl(WGPUCommandEncoder encoder, bool final) {
  if (final && g_offscreen) Log.fatal("end_frame called while offscreen rendering is active");
  // The extra frames' uniform copies are rewritten while the staging is still mapped.
  if (final)
    gx::finalize_frame_interpolation();
  else
    gx::drop_pending_frame_interpolation_uniforms();
  // Everything that writes staging has to come before this call, which unmaps the buffer.
  close_staging_batch(encoder);
  g_stats[2] = g_drawCallCount;
  g_stats[3] = g_mergedDrawCallCount;
  // Array ranges cached by the GX side point into the batch just closed and must be staged again.
  ++gx::g_arrayUploadEpoch;
  g_currentPass = -1;
  end_pipeline_frame();
  if (final) ++g_frameIndex;
}

constexpr const char* kRenderPassLabels[16] = {
    "Render pass 0",  "Render pass 1",  "Render pass 2",  "Render pass 3",  "Render pass 4",  "Render pass 5",
    "Render pass 6",  "Render pass 7",  "Render pass 8",  "Render pass 9",  "Render pass 10", "Render pass 11",
    "Render pass 12", "Render pass 13", "Render pass 14", "Render pass 15"};

// Copies between the first mip levels. The source coordinates are cast to unsigned, so callers
// must pass non-negative ones inside the texture.
void copy_texture(WGPUCommandEncoder encoder, WGPUTexture from, std::int32_t fx, std::int32_t fy, WGPUTexture to,
                  std::uint32_t tx, std::uint32_t ty, std::uint32_t width, std::uint32_t height) {
  WGPUTexelCopyTextureInfo src{};
  src.texture = from;
  src.origin = {std::uint32_t(fx), std::uint32_t(fy), 0};
  src.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyTextureInfo dst{};
  dst.texture = to;
  dst.origin = {tx, ty, 0};
  dst.aspect = WGPUTextureAspect_All;
  const WGPUExtent3D extent{width, height, 1};
  W().CommandEncoderCopyTextureToTexture(encoder, &src, &dst, &extent);
}

// The copy that follows a pass, then its patches.
void encode_resolve(const RenderPass& pass, WGPUCommandEncoder encoder) {
  const bool isDepth = tex_copy_conv::is_depth_format(pass.copyFormat);
  WGPUTexture sourceTexture = pass.copySourceTexture.get();
  webgpu::TextureView sourceView = isDepth ? pass.copySourceDepthView : pass.copySourceColorView;
  std::int32_t ox = 0, oy = 0;
  // The wanted region is first copied into the snapshot, and the rest of the function reads that
  // instead. A plain copy then subtracts the region's origin; the transform for the shader paths
  // was already shifted when the pass was recorded.
  if (pass.useSnapshot && pass.snapshot && pass.snapshot->texture) {
    copy_texture(encoder, sourceTexture, pass.snapshotOrigin[0], pass.snapshotOrigin[1],
                 pass.snapshot->texture.get(), 0, 0, pass.snapshotExtent[0], pass.snapshotExtent[1]);
    sourceTexture = pass.snapshot->texture.get();
    sourceView = pass.snapshot->view;
    ox = pass.snapshotOrigin[0];
    oy = pass.snapshotOrigin[1];
  }
  tex_copy_conv::ConvRequest request;
  request.format = pass.copyFormat;
  request.source = sourceView.get();  // the pass keeps the view alive until it is encoded
  request.uniform = pass.copyUniform;
  request.destination = pass.resolveTarget;
  request.linear = pass.linearFilter;  // opaque alpha travels in the transform's flags
  // Colour is read from the resolved target; depth from the multisampled one.
  request.sampleCount = isDepth ? pass.sampleCount : 1;
  request.clearDepth = pass.clearDepthValue;
  // A format conversion wins over a blit, and a blit over a plain copy. The plain copy cannot
  // scale or filter, which is why customBlit is set for any size or position mismatch.
  if (pass.needsConversion)
    tex_copy_conv::run(encoder, request);
  else if (pass.customBlit)
    tex_copy_conv::blit(encoder, request);
  else if (pass.resolveTarget->texture && sourceTexture)
    copy_texture(encoder, sourceTexture, pass.copyRect.x - ox, pass.copyRect.y - oy,
                 pass.resolveTarget->texture.get(), 0, 0, std::uint32_t(pass.copyRect.width),
                 std::uint32_t(pass.copyRect.height));
  // Patches read the finished copy, so they come after it. Each is scaled into its scratch texture
  // and copied out before the next one starts, because patches of equal size share one scratch
  // texture.
  for (const RenderPass::Patch& patch : pass.patches) {
    if (!patch.target || !patch.scratch) continue;
    tex_copy_conv::ConvRequest blit;
    blit.format = 6;
    blit.source = pass.resolveTarget->view.get();
    blit.uniform = patch.uniform;
    blit.destination = patch.scratch;
    blit.linear = true;
    tex_copy_conv::blit(encoder, blit);
    copy_texture(encoder, patch.scratch->texture.get(), 0, 0, patch.target->texture.get(), patch.x, patch.y,
                 patch.width, patch.height);
  }
}

// QXM_PASS_LOG: batch splits and the recorded passes on standard error.
bool pass_log_on() {
  // The environment is read once; changing the variable later has no effect.
  static const bool on = std::getenv("QXM_PASS_LOG") != nullptr;
  return on;
}

// Every 300th encode prints its passes, 12 times in all. Encodes run on the
// frame worker and on the recording thread.
void log_passes(const std::vector<RenderPass>& passes) {
  static std::atomic<std::uint32_t> calls{0}, logged{0};
  const std::uint32_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
  // Only calls 300, 600 and so on reach the second counter, so the output ends after call 3600.
  if (call % 300 != 0 || logged.fetch_add(1, std::memory_order_relaxed) >= 12) return;
  std::fprintf(stderr, "[qxmpass] frame call %u: %zu passes\n", call, passes.size());
  for (std::size_t i = 0; i < passes.size(); ++i) {
    const RenderPass& p = passes[i];
    std::fprintf(stderr,
                 "[qxmpass]   #%u clearColor %d clearDepth %d cmds %zu size %ux%u resolve %d copySrc %d rgba "
                 "%.2f,%.2f,%.2f,%.2f\n",
                 unsigned(i), int(p.clearColor), int(p.clearDepth), p.commands.size(), p.targetSize.width,
                 p.targetSize.height, int(p.resolveTarget != nullptr), int(bool(p.copySourceTexture)),
                 p.clearColorValue[0], p.clearColorValue[1], p.clearColorValue[2], p.clearColorValue[3]);
  }
}

// Viewports whose top or size changed, 24 lines in all.
void log_viewport(std::size_t pass, const WGPUExtent3D& target, const webgpu::Viewport& vp) {
  static std::atomic<bool> done{false};
  static std::mutex mutex;
  static std::uint32_t logged = 0;
  // The last viewport logged; read without the lock, so an unchanged
  // viewport (nearly every one) costs three loads.
  static std::atomic<float> top{-1.0f}, width{-1.0f}, height{-1.0f};
  const auto same = [&] {
    return vp.top == top.load(std::memory_order_relaxed) && vp.width == width.load(std::memory_order_relaxed) &&
           vp.height == height.load(std::memory_order_relaxed);
  };
  if (done.load(std::memory_order_relaxed) || same()) return;
  std::lock_guard lock(mutex);
  // The comparison is repeated under the lock, since another thread may have logged the same
  // viewport between the first test and here.
  if (logged >= 24 || same()) return;
  done.store(++logged >= 24, std::memory_order_relaxed);
  Log.report(HALDEN_LOG_INFO, "[gpuvp] pass {} target {}x{} viewport {},{} {}x{}", pass, target.width, target.height,
             vp.left, vp.top, vp.width, vp.height);
  top.store(vp.top, std::memory_order_relaxed);
  width.store(vp.width, std::memory_order_relaxed);
  height.store(vp.height, std::memory_order_relaxed);
}

// The commands of the frame's last pass that leave something behind: the
// clears after its last draw (a copy's clear of the EFB) are dead when
// nothing reads the EFB before the next frame clears all of it.
std::size_t live_commands(const RenderPass& pass) {
  std::size_t end = pass.commands.size();
  while (end > 0) {
    const Command& c = pass.commands[end - 1];
    if (c.type == CommandType::Draw && c.shaderType == 1) break;
    if (c.type != CommandType::Draw && c.type != CommandType::SetViewport && c.type != CommandType::SetScissor) break;
    --end;
  }
  return end;
}

// `foldLast`: the copy ending the last pass but one is drawn by the present
// straight from the EFB, and the last pass (dead work only) is left out so
// that the EFB still holds what the copy would read.
// `depthUnread`: nothing reads the EFB's depth before the next frame clears
// it, so its clears are left out.
void render_impl(std::vector<RenderPass>& passes, WGPUCommandEncoder encoder, int subFrame, bool final,
                 bool lastClearsDead = false, bool foldLast = false, bool depthUnread = false) {
  const hw::Procs& w = W();
  // A subFrame of -1 means a plain encode, and 0 upwards the extra pictures of one frame. Work
  // that needs doing once per frame is guarded by subFrame <= 0.
  if (subFrame <= 0 && pass_log_on()) log_passes(passes);
  for (std::size_t i = 0; i < passes.size(); ++i) {
    RenderPass& pass = passes[i];
    const bool last = i + 1 == passes.size();
    if (foldLast && last) continue;
    // Conversions write the palette textures this pass samples and need the encoder for
    // themselves, so they run before the render pass begins.
    if (subFrame <= 0)
      for (const tex_palette_conv::ConvRequest& conv : pass.paletteConversions) tex_palette_conv::run(encoder, conv);
    const bool hasWork = pass.clearColor || pass.clearDepth || !pass.commands.empty();
    if (last && pass.resolveTarget) Log.fatal("Final render pass must not have resolve target");
    // A pass without clears or commands is still opened when a copy follows it, though only in the
    // first sub-frame; the last pass is opened even when empty.
    if (!last && !hasWork && !(subFrame <= 0 && pass.resolveTarget)) continue;
    if (!pass.colorView) continue;
    WGPURenderPassColorAttachment color{};
    color.view = pass.colorView.get();
    // WebGPU demands the undefined value for views that are not three-dimensional.
    color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
    // With multisampling, ending the pass resolves the colour into this view, which is what later
    // copies read; otherwise it is null.
    color.resolveTarget = pass.resolveView.get();
    color.loadOp = pass.clearColor ? WGPULoadOp_Clear : WGPULoadOp_Load;
    color.storeOp = WGPUStoreOp_Store;
    color.clearValue = {pass.clearColorValue[0], pass.clearColorValue[1], pass.clearColorValue[2],
                        pass.clearColorValue[3]};
    WGPURenderPassDepthStencilAttachment depth{};
    depth.view = pass.depthView.get();
    // The shortcut applies to the main depth buffer alone; offscreen passes keep their depth
    // clears.
    const bool clearDepth = pass.clearDepth && !(depthUnread && pass.depthView.get() == hw::g_depthBuffer.view.get());
    depth.depthLoadOp = clearDepth ? WGPULoadOp_Clear : WGPULoadOp_Load;
    depth.depthStoreOp = WGPUStoreOp_Store;
    depth.depthClearValue = pass.clearDepthValue;
    WGPURenderPassDescriptor desc{};
    desc.label = hw::ToWgpu(i < 16 ? kRenderPassLabels[i] : "Render pass");
    desc.colorAttachmentCount = 1;
    desc.colorAttachments = &color;
    desc.depthStencilAttachment = pass.depthView ? &depth : nullptr;
    hw::RenderPassEncoder rp(w.CommandEncoderBeginRenderPass(encoder, &desc));
    // Bind groups do not carry over between passes, so the shared ones are set again in each.
    if (g_staticGroup) w.RenderPassEncoderSetBindGroup(rp.get(), 0, g_staticGroup.get(), 0, nullptr);
    // Draws that sample nothing leave group 2 alone: it starts out empty.
    if (gx::g_emptyTextureBindGroup)
      w.RenderPassEncoderSetBindGroup(rp.get(), 2, gx::g_emptyTextureBindGroup, 0, nullptr);
    // Starts with a pipeline id no draw should carry, so the first draw sets its pipeline instead
    // of taking it for already bound.
    gx::DrawEncodeState state{~std::uint64_t{0}, gx::g_emptyTextureBindGroup, false};
    const std::int64_t tw = pass.targetSize.width, th = pass.targetSize.height;
    const std::size_t commandCount = last && lastClearsDead ? live_commands(pass) : pass.commands.size();
    for (std::size_t k = 0; k < commandCount; ++k) {
      const Command& c = pass.commands[k];
      switch (c.type) {
        case CommandType::SetViewport:
          // Depth is reversed, so the near and far ends swap as well: a range of 0.2 to 0.7
          // becomes 0.3 to 0.8.
          w.RenderPassEncoderSetViewport(rp.get(), c.viewport.left, c.viewport.top, c.viewport.width,
                                         c.viewport.height, 1.0f - c.viewport.zfar, 1.0f - c.viewport.znear);
          log_viewport(i, pass.targetSize, c.viewport);
          break;
        case CommandType::SetScissor: {
          const ClipRect& r = c.scissor;
          // WebGPU rejects a scissor that leaves the attachment. On a 640-wide target x = -10 with
          // width 50 becomes 0 with width 40, and x = 700 becomes an empty scissor at 640. The
          // sums use 64 bits so that large extents cannot wrap.
          const std::int64_t left = std::clamp<std::int64_t>(r.x, 0, tw);
          const std::int64_t top = std::clamp<std::int64_t>(r.y, 0, th);
          const std::int64_t right = std::min<std::int64_t>(std::int64_t{r.x} + r.width, tw);
          const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{r.y} + r.height, th);
          const std::int64_t sw = right < left ? 0 : right - left, sh = bottom < top ? 0 : bottom - top;
          w.RenderPassEncoderSetScissorRect(rp.get(), std::uint32_t(left), std::uint32_t(top), std::uint32_t(sw),
                                            std::uint32_t(sh));
          break;
        }
        case CommandType::Draw:
          if (c.shaderType == 1) {
            gx::DrawData draw;
            // Commands hold the draw as raw bytes, so it is copied out into a proper object before
            // use.
            std::memcpy(&draw, c.draw, sizeof draw);
            // A sub-frame draws with the draw's rewritten uniform copy when it has one.
            const Range replacement =
                subFrame >= 0 && subFrame < 3 ? std::bit_cast<Range>(draw.interpolation.words[subFrame]) : Range{};
            gx::render(draw, rp.get(), state, pass.persistent, replacement.size ? &replacement : nullptr);
          } else {
            clear::DrawData draw;
            std::memcpy(&draw, c.draw, sizeof draw);
            // Clears share the bound-pipeline record with GX draws, so a GX draw after a clear
            // knows that its pipeline has to be set again.
            clear::render(draw, rp.get(), pass.targetSize, state.pipeline);
          }
          break;
        default: break;
      }
    }
    // The pass must be ended before the encoder accepts the copies of encode_resolve.
    w.RenderPassEncoderEnd(rp.get());
    rp.reset();
    // When folding, the copy of the last pass but one is skipped, because the present draws it
    // from the EFB.
    if (pass.resolveTarget && !(foldLast && i + 2 == passes.size())) encode_resolve(pass, encoder);
  }
  // Only the last encode of a frame may give the storage back; earlier sub-frames have to leave
  // the passes intact for the next one.
  if (final) {
    for (RenderPass& pass : passes) release_render_pass(pass);
    passes.clear();
  }
}

hw::BindGroupLayout make_layout(const WGPUBindGroupLayoutEntry* entries, std::size_t count, const char* label) {
  WGPUBindGroupLayoutDescriptor desc{};
  desc.label = hw::ToWgpu(label);
  desc.entryCount = count;
  desc.entries = entries;
  return hw::BindGroupLayout(W().DeviceCreateBindGroupLayout(hw::g_device, &desc));
}
}  // namespace

const char* command_type_name(CommandType type) {
  switch (type) {
    case CommandType::SetViewport: return "SetViewport";
    case CommandType::SetScissor: return "SetScissor";
    case CommandType::Draw: return "Draw";
    default: return "DebugMarker";
  }
}

// Kept out of the header. The special members are defined below it because destroying or moving
// the pointer needs the complete type.
struct SealedFrame::Record {
  std::vector<RenderPass> passes;
  // Groups dropped from the cache while the frame was recorded: its draws
  // may still name them, so they live until the frame is gone.
  std::vector<hw::BindGroup> retired;
};
SealedFrame::SealedFrame() : record_(std::make_unique<Record>()) {}
SealedFrame::~SealedFrame() = default;
SealedFrame::SealedFrame(SealedFrame&&) noexcept = default;
SealedFrame& SealedFrame::operator=(SealedFrame&&) noexcept = default;
std::vector<RenderPass>& SealedFrame::passes() {
  // A moved-from frame has no record, so one is made on demand and the object can be used again.
  if (!record_) record_ = std::make_unique<Record>();
  return record_->passes;
}

// Appends data with zero padding and returns its range, padding included. The padding goes behind
// the data, so a range starts aligned only while every earlier one in the buffer was padded the
// same way. Length 48 at alignment 256 gives 208 bytes of padding and a range of 256; alignment 0
// means none.
Range stage_bytes(ByteBuffer& buffer, const void* data, std::uint64_t length, std::uint32_t alignment) {
  static const std::uint8_t zeros[256]{};
  const std::uint64_t offset = buffer.size;
  // Empty data still takes one aligned block, so the caller gets a usable, non-empty range.
  if (length == 0 && alignment) {
    for (std::uint64_t left = alignment; left;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, sizeof zeros);
      buffer.append(zeros, n);
      left -= n;
    }
    return {std::uint32_t(offset), alignment};
  }
  // The outer remainder turns a full alignment into zero: 512 bytes at 256 need no padding.
  const std::uint64_t pad = alignment ? (alignment - length % alignment) % alignment : 0;
  if (length) buffer.append(data, length);
  for (std::uint64_t left = pad; left;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, sizeof zeros);
    buffer.append(zeros, n);
    left -= n;
  }
  return {std::uint32_t(offset), std::uint32_t(length + pad)};
}

// Like stage_bytes, but hands out the zeroed space for the caller to fill in place. The window is
// valid until the batch closes or an owned buffer grows.
Range reserve_bytes(ByteBuffer& buffer, std::uint64_t length, std::uint32_t alignment, ByteBuffer& window) {
  const std::uint64_t total =
      length == 0 && alignment ? alignment : length + (alignment ? (alignment - length % alignment) % alignment : 0);
  const std::uint64_t offset = buffer.size;
  if (buffer.size + total > buffer.capacity) {
    // Grows an owned buffer (outside a batch); a view never gets here.
    ByteBuffer zero = ByteBuffer::zeroed(total);
    buffer.append(zero.data, total);
  } else {
    // Mapped memory holds whatever an earlier batch left there, and callers may leave gaps.
    std::memset(buffer.data + offset, 0, total);
    buffer.size += total;
  }
  // Taken after the append, because growing may have moved the buffer.
  window = ByteBuffer::view(buffer.data + offset, total);
  return {std::uint32_t(offset), std::uint32_t(total)};
}

// The size stage_bytes really consumes: with alignment 256, both 0 and 48 give 256, and 257 gives
// 512. Use it to add up a need before asking for space.
std::uint64_t round_up_staging(std::uint64_t size, std::uint32_t alignment) {
  if (alignment == 0) return size;
  if (size == 0) return alignment;
  const std::uint64_t rem = size % alignment;
  if (rem == 0) return size;
  const std::uint64_t add = alignment - rem;
  if (size > std::numeric_limits<std::uint64_t>::max() - add) throw StagingCapacityError("Staging allocation size overflow");
  return size + add;
}

// True when the request fits into the open batch and false when a new batch would help. It throws
// when not even a new one holds the request next to the retained bytes. With capacity 1000 and 900
// used, a request of 200 returns false and one of 1200 throws.
bool staging_fits(const std::array<std::uint64_t, 4>& used, const std::array<std::uint64_t, 4>& request,
                  const std::array<std::uint64_t, 4>& capacity, const std::array<std::uint64_t, 4>& retained,
                  std::uint32_t uniformAlignment) {
  // Uniform space is held back for 32 copy transforms of 48 bytes and the closing padding: at
  // alignment 256 that is 8192 bytes plus kUniformTail.
  const std::uint64_t reserve = 32 * round_up_staging(48, uniformAlignment) + kUniformTail;
  std::array<std::uint64_t, 4> cap;
  for (int k = 0; k < 4; ++k) cap[k] = usable(capacity[k]);
  const auto never = [&] {
    // The tests subtract from the capacity after checking the order, as adding the sizes could
    // overflow.
    if (retained[kVertex] > cap[kVertex] || request[kVertex] > cap[kVertex] - retained[kVertex]) return true;
    if (cap[kUniform] < reserve || retained[kUniform] > cap[kUniform] - reserve ||
        request[kUniform] > cap[kUniform] - reserve - retained[kUniform])
      return true;
    if (retained[kIndex] > cap[kIndex] || request[kIndex] > cap[kIndex] - retained[kIndex]) return true;
    if (retained[kStorage] > cap[kStorage] || request[kStorage] > cap[kStorage] - retained[kStorage]) return true;
    return false;
  };
  if (never()) throw StagingCapacityError("GPU operation exceeds staging capacity including retained EFB data");
  return used[kVertex] <= cap[kVertex] && request[kVertex] <= cap[kVertex] - used[kVertex] &&
         used[kUniform] <= cap[kUniform] - reserve && request[kUniform] <= cap[kUniform] - reserve - used[kUniform] &&
         used[kIndex] <= cap[kIndex] && request[kIndex] <= cap[kIndex] - used[kIndex] &&
         used[kStorage] <= cap[kStorage] && request[kStorage] <= cap[kStorage] - used[kStorage];
}

// Requests a map of the current staging buffer unless one is pending or done. The state is set
// under the lock, but the request is made outside it, because a spontaneous callback would take
// the same mutex.
void map_staging_buffer() {
  std::uint64_t generation;
  {
    std::lock_guard lock(s_mapping.mutex);
    if (s_mapping.state != 0) return;
    s_mapping.state = 1;
    generation = ++s_mapping.generation;
  }
  WGPUBufferMapCallbackInfo info{};
  info.mode = WGPUCallbackMode_AllowSpontaneous;
  info.callback = on_map;
  // Freed by on_map, which also compares it with the current generation.
  info.userdata1 = new std::uint64_t(generation);
  W().BufferMapAsync(g_stagingBuffers[g_currentStagingBuffer].get(), WGPUMapMode_Write, 0, kStagingBufferSize, info);
}

std::uint32_t staging_map_state() {
  std::lock_guard lock(s_mapping.mutex);
  return s_mapping.state;
}
std::uint64_t staging_map_generation() {
  std::lock_guard lock(s_mapping.mutex);
  return s_mapping.generation;
}
// Feeds a map result through the same handler as the real callback, so an outdated generation is
// ignored here too.
void deliver_staging_map_result(std::uint64_t generation, WGPUMapAsyncStatus status) {
  on_map(status, hw::ToWgpu(""), new std::uint64_t(generation), nullptr);
}

std::array<std::uint64_t, 4> staging_usage() {
  return {g_staging[0].size, g_staging[1].size, g_staging[2].size, g_staging[3].size};
}
std::array<std::uint64_t, 4> staging_high_water() { return g_highWater; }
std::uint64_t staging_epoch() { return g_epoch; }
std::uint64_t staging_split_count() { return g_splitCount; }
void set_staging_capacity_limits_for_testing(const std::array<std::uint64_t, 4>& capacities) {
  // The areas have fixed places in the staging buffer, so a limit above the physical size would
  // let one run into the next.
  for (int k = 0; k < 4; ++k)
    if (capacities[k] > kStagingCapacity[k]) throw StagingCapacityError("Test staging capacity exceeds physical buffer");
  g_capacity = capacities;
  g_highWater = {};
}

WGPUBuffer shared_buffer(StagingKind kind) { return g_sharedBuffers[kind].get(); }
WGPUBindGroup static_bind_group() { return g_staticGroup.get(); }
WGPUBindGroupLayout static_bind_group_layout() { return g_staticLayout.get(); }
WGPUBindGroupLayout uniform_bind_group_layout() { return g_uniformLayout.get(); }
WGPUBindGroup uniform_bind_group() { return g_uniformGroup.get(); }

// Appends a pass, giving it recycled command storage unless it brings its own, as a suspended pass
// does. The reference is valid until the next push.
RenderPass& push_render_pass(RenderPass&& pass) {
  RenderPass& pushed = g_passes.emplace_back(std::move(pass));
  if (pushed.commands.capacity() == 0) {
    std::lock_guard lock(g_commandListPoolMutex);
    if (!g_commandListPool.empty()) {
      pushed.commands = std::move(g_commandListPool.back());
      g_commandListPool.pop_back();
      pushed.commands.clear();
    }
  }
  return pushed;
}

// Returns the command storage to the pool, which keeps at most 32 lists. Releasing the same pass
// again does nothing, since its storage is gone by then.
void release_render_pass(RenderPass& pass) {
  if (pass.commands.capacity() == 0) return;
  std::lock_guard lock(g_commandListPoolMutex);
  if (g_commandListPool.size() > 31) return;
  pass.commands.clear();
  g_commandListPool.push_back(std::move(pass.commands));
  pass.commands = {};
}

std::size_t command_list_pool_size() {
  std::lock_guard lock(g_commandListPoolMutex);
  return g_commandListPool.size();
}

// With multisampling the colour is drawn into the multisampled buffer and copies read the resolved
// one. Depth has no resolved form here, so depth copies read the multisampled buffer and need the
// sample count.
void set_efb_targets(RenderPass& pass) {
  const bool msaa = hw::g_graphicsConfig.msaaSamples >= 2;
  const hw::TextureWithSampler& copySource = msaa ? hw::g_frameBufferResolved : hw::g_frameBuffer;
  pass.colorView = hw::g_frameBuffer.view;
  pass.resolveView = msaa ? hw::g_frameBufferResolved.view : webgpu::TextureView();
  pass.depthView = hw::g_depthBuffer.view;
  pass.copySourceTexture = copySource.texture;
  pass.copySourceColorView = copySource.view;
  pass.copySourceDepthView = hw::g_depthBuffer.view;
  pass.targetSize = hw::g_frameBuffer.size;
  pass.sampleCount = hw::g_graphicsConfig.msaaSamples;
}

const std::vector<RenderPass>& recorded_passes() { return g_passes; }

// Packs the height into the upper 32 bits and the width into the lower. Before the EFB exists the
// window size stands in.
std::uint64_t main_frame_buffer_size() {
  const WGPUExtent3D s = hw::g_frameBuffer.size;
  if (s.width && s.height) return std::uint64_t{s.height} << 32 | s.width;
  const HaldenWindowSize size = window::get_window_size();
  return std::uint64_t{size.height} << 32 | size.width;
}

namespace {
// A pass on the same attachments as `from`, with default copy settings.
RenderPass same_targets(const RenderPass& from) {
  RenderPass pass;
  pass.colorView = from.colorView;
  pass.resolveView = from.resolveView;
  pass.depthView = from.depthView;
  pass.copySourceTexture = from.copySourceTexture;
  pass.copySourceColorView = from.copySourceColorView;
  pass.copySourceDepthView = from.copySourceDepthView;
  pass.targetSize = from.targetSize;
  pass.sampleCount = from.sampleCount;
  return pass;
}

hw::TextureWithSampler make_offscreen_texture(std::uint32_t width, std::uint32_t height, WGPUTextureFormat format,
                                              WGPUTextureUsage usage, const char* label) {
  const hw::Procs& w = W();
  WGPUTextureDescriptor desc{};
  desc.label = hw::ToWgpu(label);
  desc.usage = usage;
  desc.dimension = WGPUTextureDimension_2D;
  desc.size = {width, height, 1};
  desc.format = format;
  desc.mipLevelCount = 1;
  desc.sampleCount = 1;
  hw::TextureWithSampler out;
  out.texture.reset(w.DeviceCreateTexture(hw::g_device, &desc));
  out.view.reset(w.TextureCreateView(out.texture.get(), nullptr));
  out.size = desc.size;
  out.format = format;
  return out;
}

std::shared_ptr<TextureRef> make_snapshot_texture(std::uint32_t width, std::uint32_t height,
                                                  WGPUTextureFormat format) {
  const hw::Procs& w = W();
  WGPUTextureDescriptor desc{};
  desc.label = hw::ToWgpu("GX Copy Source Snapshot");
  desc.usage = WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
  desc.dimension = WGPUTextureDimension_2D;
  desc.size = {width, height, 1};
  desc.format = format;
  desc.mipLevelCount = 1;
  desc.sampleCount = 1;
  auto ref = std::make_shared<TextureRef>();
  // The texture is sampled by the copy shaders, filled by a texture copy and read by plain copies,
  // hence the three usages.
  ref->texture.reset(w.DeviceCreateTexture(hw::g_device, &desc));
  WGPUTextureViewDescriptor view{};
  view.label = hw::ToWgpu("GX Copy Source Snapshot view");
  view.format = format;
  view.dimension = WGPUTextureViewDimension_2D;
  view.mipLevelCount = 1;
  view.arrayLayerCount = 1;
  view.aspect = WGPUTextureAspect_All;
  ref->view.reset(w.TextureCreateView(ref->texture.get(), &view));
  ref->size = desc.size;
  ref->format = format;
  ref->mipCount = 1;
  return ref;
}

// The 48-byte copy transform the copy shaders read.
using UvTransform = tex_copy_conv::UVTransform;

Range push_uv_transform(const UvTransform& uv) {
  return stage_bytes(g_staging[kUniform], &uv, sizeof uv, g_uniformAlign);
}
}  // namespace

// Redirects drawing to a target of this size. The EFB pass in progress is taken out of the list
// and put back by end_offscreen_pass, so the offscreen passes run before it. A second begin
// without an end opens another target but leaves the suspended pass and the saved viewport alone.
void begin_offscreen_pass(std::uint32_t width, std::uint32_t height) {
  if (!g_offscreen.load(std::memory_order_acquire)) {
    // A pass with a copy pending stays in the list and runs where it is.
    RenderPass* pass = current_pass();
    if (pass && !pass->resolveTarget) {
      // All staging used so far counts as the suspended pass's, because its commands may refer to
      // any part of it.
      g_suspendedEfbBytes = {g_staging[0].size, g_staging[1].size, g_staging[2].size, g_staging[3].size};
      g_suspendedEfbPass.emplace(std::move(*pass));
      // The moved-from entry must go, or render would meet an empty pass where the EFB pass was.
      g_passes.erase(g_passes.begin() + g_currentPass);
      --g_currentPass;
    }
    g_suspendedEfbViewport = g_cachedViewport;
    g_suspendedEfbScissor = g_cachedScissor;
  }
  const std::uint64_t key = std::uint64_t{width} << 32 | height;
  // Targets of one size are created once and shared by later offscreen sections of that size.
  auto [it, inserted] = g_offscreenCache.try_emplace(key);
  if (inserted) {
    const WGPUTextureFormat colorFormat = hw::g_graphicsConfig.surface.format;
    const WGPUTextureFormat depthFormat = hw::g_graphicsConfig.depthFormat != WGPUTextureFormat_Undefined
                                              ? hw::g_graphicsConfig.depthFormat
                                              : WGPUTextureFormat_Depth32Float;
    it->second.color = make_offscreen_texture(width, height, colorFormat,
                                              WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst |
                                                  WGPUTextureUsage_TextureBinding |
                                                  WGPUTextureUsage_RenderAttachment,
                                              "Offscreen Color");
    // Sampled too: depth copies read it like the main depth buffer.
    it->second.depth = make_offscreen_texture(
        width, height, depthFormat, WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_TextureBinding,
        "Offscreen Depth");
  }
  // These copies hold references, so emptying the cache during the section does not free the
  // target.
  g_offscreenColor = it->second.color;
  g_offscreenDepth = it->second.depth;
  RenderPass pass;
  pass.colorView = g_offscreenColor.view;
  pass.depthView = g_offscreenDepth.view;
  pass.copySourceTexture = g_offscreenColor.texture;
  pass.copySourceColorView = g_offscreenColor.view;
  pass.copySourceDepthView = g_offscreenDepth.view;
  pass.targetSize = {width, height, 1};
  pass.sampleCount = 1;
  pass.clearColorValue = {0, 0, 0, 0};
  // Far in reversed depth.
  pass.clearDepthValue = 0.0f;
  push_render_pass(std::move(pass));
  g_currentPass = static_cast<int>(g_passes.size()) - 1;
  g_offscreen.store(true, std::memory_order_release);
  g_cachedViewport = {0, 0, float(width), float(height), 0, 1};
  g_cachedScissor = {0, 0, std::int32_t(width), std::int32_t(height)};
  record_viewport(g_cachedViewport);
  record_scissor(g_cachedScissor);
}

// Goes back to the EFB and restores its viewport and scissor. The suspended pass is appended after
// the offscreen passes, so its later draws can sample their results.
void end_offscreen_pass() {
  g_offscreen.store(false, std::memory_order_release);
  g_offscreenColor = {};
  g_offscreenDepth = {};
  if (g_suspendedEfbPass) {
    push_render_pass(std::move(*g_suspendedEfbPass));
    g_suspendedEfbPass.reset();
    g_suspendedEfbBytes = {};
  } else {
    // Without a suspended pass, because its copy was already pending, the EFB continues in a new
    // pass that loads the existing picture.
    RenderPass pass;
    pass.clearColor = pass.clearDepth = false;
    push_render_pass(std::move(pass));
  }
  g_currentPass = static_cast<int>(g_passes.size()) - 1;
  // Targets are set again for both cases: the new pass has none, and the suspended one still
  // carries those of its recording.
  set_efb_targets(g_passes[g_currentPass]);
  g_cachedViewport = g_suspendedEfbViewport;
  g_cachedScissor = g_suspendedEfbScissor;
  record_viewport(g_cachedViewport);
  record_scissor(g_cachedScissor);
}

// Ends the current pass with a copy into the texture and continues on the same targets in a new
// pass, which carries the requested clears. The rectangle is clamped in place, so the caller sees
// the area really copied. The transform is worked out now, while staging is open; the copy itself
// is encoded after the pass.
void record_resolve_pass(std::shared_ptr<TextureRef> texture, ClipRect& rect, bool clearColor, bool clearAlpha,
                  bool clearDepth, const std::array<float, 4>& clearColorValue, float clearDepthValue,
                  std::uint32_t copyFormat, const float* sourceRect, bool downsample, const std::uint32_t* copyFilter,
                  bool opaqueAlpha, float rowStride, bool clampTop, bool clampBottom, bool persistent) {
  if (!current_pass()) {
    Log.report(HALDEN_LOG_WARNING, "Dropping resolve pass without an active render pass");
    return;
  }
  // One block for the copy transform and one for the depth value of a drawn clear.
  const std::uint64_t uniformNeed = 2 * round_up_staging(48, g_uniformAlign);
  if (!staging_has_space({0, uniformNeed, 0, 0})) {
    split_staging_batch();
    if (!staging_has_space({0, uniformNeed, 0, 0}))
      throw StagingCapacityError("GPU operation still exceeds staging capacity after submission");
  }
  // Fetched only now, because a split replaces the list of passes and would leave an earlier
  // pointer dangling.
  RenderPass* P = current_pass();
  const std::int64_t W = P->targetSize.width, H = P->targetSize.height;
  if (W <= 0 || H <= 0) {
    Log.report(HALDEN_LOG_WARNING, "Dropping resolve pass with invalid target size {}x{}", W, H);
    return;
  }
  float x, y, w, h;
  // The exact rectangle may have fractional edges, for example from scaling, while rect holds the
  // whole pixels.
  if (sourceRect) {
    x = sourceRect[0], y = sourceRect[1], w = sourceRect[2], h = sourceRect[3];
  } else {
    x = float(rect.x), y = float(rect.y), w = float(rect.width), h = float(rect.height);
  }
  // The clamped rectangle is at least one pixel in each direction.
  const auto clampSpan = [](std::int64_t start, std::int64_t length, std::int64_t limit, std::int32_t& outStart,
                            std::int32_t& outLength) {
    // On a 640-pixel target, start -5 with length 20 gives 0 and 15; start 700 gives the last
    // pixel, 639 and 1; a span that ends before 0 gives 0 and 1.
    const std::int64_t s0 = start < 0 ? 0 : start < limit ? start : limit - 1;
    std::int64_t end = std::min(start + length, limit);
    if (start + length <= s0) end = s0 + 1;
    outStart = std::int32_t(s0);
    outLength = std::int32_t(end - s0);
  };
  clampSpan(rect.x, rect.width, W, rect.x, rect.width);
  clampSpan(rect.y, rect.height, H, rect.y, rect.height);
  // The same for fractional edges, except that the start may reach the limit itself and the length
  // is raised to 1 if it is smaller.
  const auto clampFloat = [](float start, float length, float limit, float& outStart, float& outLength) {
    const float s0 = start >= 0 ? std::min(start, limit) : 0.0f;
    float end = std::min(start + length, limit);
    if (start + length < s0) end = s0;
    outStart = s0;
    outLength = std::max(end - s0, 1.0f);
  };
  float ox, oy, sw, sh;
  clampFloat(x, w, float(W), ox, sw);
  clampFloat(y, h, float(H), oy, sh);

  P->resolveTarget = std::move(texture);
  // Accumulates, so a pass once marked as persistent stays so whatever a later copy asks for.
  P->persistent |= persistent;
  P->copyRect = rect;
  P->sourceRect[0] = ox, P->sourceRect[1] = oy, P->sourceRect[2] = sw, P->sourceRect[3] = sh;
  P->copyFormat = copyFormat;
  P->readsDepth |= tex_copy_conv::is_depth_format(copyFormat);
  P->downsample = downsample;
  P->opaqueAlpha = opaqueAlpha;
  // Without weights the middle row gets the full 64, which leaves the picture unchanged and counts
  // as no filter.
  const std::uint32_t filter[3] = {copyFilter ? copyFilter[0] : 0, copyFilter ? copyFilter[1] : 64,
                                   copyFilter ? copyFilter[2] : 0};
  std::copy(filter, filter + 3, P->copyFilter);
  P->filterActive = copyFilter && (filter[0] != 0 || filter[1] != 64 || filter[2] != 0);
  // Differences up to a hundredth of a pixel are taken for rounding noise and keep the cheaper
  // plain copy possible.
  const bool rectMismatch = std::fabs(ox - float(rect.x)) > 0.01f || std::fabs(oy - float(rect.y)) > 0.01f ||
                            std::fabs(sw - float(rect.width)) > 0.01f || std::fabs(sh - float(rect.height)) > 0.01f;
  const TextureRef* dest = P->resolveTarget.get();
  const bool sizeMismatch = !dest || std::fabs(float(dest->size.width) - sw) > 0.01f ||
                            std::fabs(float(dest->size.height) - sh) > 0.01f;
  P->needsConversion = tex_copy_conv::needs_conversion(copyFormat);
  P->customBlit = opaqueAlpha || rectMismatch || sizeMismatch || P->filterActive || downsample;
  // Resampling needs linear taps. With the row filter active the taps stay nearest, so
  // neighbouring rows are not blended twice, unless the copy is also downsampled.
  P->linearFilter = (P->customBlit && !P->filterActive) || downsample;

  // A colour copy of whole pixels, one to one, whose filter taps fall
  // clearly inside a row: the present can work its texels out itself
  // (tex_copy_conv::draw_folded).
  P->fold = {};
  // The edge value is the fraction of a tap's position within its row, measured from the row
  // border. A step of 1 gives 0.5, the middle; a step of 1.5 gives 0, right on a border, where
  // rounding would decide the row, so such copies are not folded.
  const float step = std::max(rowStride, 1.0f), edge = step + 0.5f - std::floor(step + 0.5f);
  if (!rectMismatch && !sizeMismatch && !P->needsConversion && !P->linearFilter && !downsample &&
      !tex_copy_conv::is_depth_format(copyFormat) && edge > 0.01f && edge < 0.99f) {
    // Row offsets of the outer taps: a step of 1 gives -1 and 1, a step of 2 gives -2 and 2.
    P->fold.above = std::int32_t(std::floor(0.5f - step));
    P->fold.below = std::int32_t(std::floor(0.5f + step));
    P->fold.x = rect.x, P->fold.y = rect.y;
    P->fold.width = std::uint32_t(rect.width), P->fold.height = std::uint32_t(rect.height);
    P->fold.top = clampTop ? rect.y : 0;
    // The last row that may be read, inclusive: 479 for an unclamped copy from a 480-row target.
    P->fold.bottom = std::int32_t(clampBottom ? rect.y + rect.height : H) - 1;
    for (int i = 0; i < 3; ++i) P->fold.weights[i] = P->filterActive ? float(filter[i]) : i == 1 ? 64.0f : 0.0f;
  }
  float Ws = float(W), Hs = float(H);
  // Colour copies that also clear read from a snapshot of the source; depth copies and copies
  // without a clear read the target directly.
  P->useSnapshot = !tex_copy_conv::is_depth_format(copyFormat) && (clearColor || clearAlpha || clearDepth);
  if (P->useSnapshot) {
    std::int64_t left = 0, top = 0, right = W, bottom = H;
    // The shader paths get the whole target, since their taps can reach outside the rectangle. A
    // plain copy needs only its own pixels, so x 10 with width 100 snapshots columns 10 to 109.
    if (!P->needsConversion && !P->customBlit) {
      const std::int64_t lin = P->linearFilter ? 1 : 0, vert = (P->filterActive || P->linearFilter) ? 1 : 0;
      left = std::clamp<std::int64_t>(std::int64_t(std::floor(ox)) - lin, 0, W - 1);
      top = std::clamp<std::int64_t>(std::int64_t(std::floor(oy)) - vert, 0, H - 1);
      right = std::max<std::int64_t>(std::min<std::int64_t>(std::int64_t(std::ceil(ox + sw)) + lin, W), left + 1);
      bottom = std::max<std::int64_t>(std::min<std::int64_t>(std::int64_t(std::ceil(oy + sh)) + vert, H), top + 1);
    }
    P->snapshotOrigin[0] = std::int32_t(left);
    P->snapshotOrigin[1] = std::int32_t(top);
    P->snapshotExtent[0] = std::uint32_t(right - left);
    P->snapshotExtent[1] = std::uint32_t(bottom - top);
    // One snapshot texture per staging buffer; copies within a batch share it, each refilling it
    // just before it is read.
    std::shared_ptr<TextureRef>& slot = g_resolveSourceSnapshotPools[g_recordingSnapshotSlot % 3];
    const WGPUTextureFormat format = hw::g_graphicsConfig.surface.format;
    if (!slot || slot->size.width < P->snapshotExtent[0] || slot->size.height < P->snapshotExtent[1] ||
        slot->format != format) {
      std::uint32_t nw = P->snapshotExtent[0], nh = P->snapshotExtent[1];
      // Grows in both directions and never shrinks, so alternating wide and tall copies settle on
      // one texture. Passes recorded earlier hold their own reference to the one replaced.
      if (slot) nw = std::max(nw, slot->size.width), nh = std::max(nh, slot->size.height);
      slot = make_snapshot_texture(nw, nh, format);
    }
    P->snapshot = slot;
    // From here on the source position is relative to the snapshot, and the divisors are the
    // snapshot's real size, which may exceed the region copied into it.
    ox -= float(left);
    oy -= float(top);
    Ws = float(slot->size.width);
    Hs = float(slot->size.height);
  }
  UvTransform uv;
  uv.offset[0] = ox / Ws, uv.offset[1] = oy / Hs;
  uv.scale[0] = sw / Ws, uv.scale[1] = sh / Hs;
  uv.copyFilter[0] = float(filter[0]), uv.copyFilter[1] = float(filter[1]), uv.copyFilter[2] = float(filter[2]);
  uv.copyFilter[3] = P->filterActive ? 1.0f : 0.0f;
  uv.flags[0] = opaqueAlpha ? 1.0f : 0.0f;
  uv.flags[1] = std::max(rowStride, 1.0f);
  // Taps are limited to the centres of the first and last rows. Unclamped on a 480-row source that
  // is 0.5 / 480 to 479.5 / 480, and with clamping the rows at the copy's own edges.
  uv.flags[2] = (clampTop ? oy + 0.5f : 0.5f) / Hs;
  uv.flags[3] = ((clampBottom ? oy + sh : Hs) - 0.5f) / Hs;
  P->copyUniform = push_uv_transform(uv);

  // A clear at the start of a pass covers the whole target, so it can stand in only for a copy of
  // the whole target, and for colour only if alpha is cleared too. Anything less is drawn as a
  // scissored quad below.
  const bool full = rect.x == 0 && rect.y == 0 && rect.width >= W && rect.height >= H;
  const std::uint32_t samples = P->sampleCount;
  RenderPass next = same_targets(*P);
  next.clearColorValue = clearColorValue;
  next.clearDepthValue = clearDepthValue;
  next.clearColor = clearColor && clearAlpha && full;
  next.clearDepth = clearDepth && full;
  const bool drawClear = ((clearColor || clearAlpha) && !next.clearColor) || (clearDepth && !next.clearDepth);
  push_render_pass(std::move(next));  // P is stale from here on
  g_currentPass = static_cast<int>(g_passes.size()) - 1;
  if (drawClear) {
    clear::PipelineConfig config;
    config.version = 3;
    config.msaaSamples = samples;
    config.clearColor = clearColor;
    config.clearAlpha = clearAlpha;
    config.clearDepth = clearDepth;
    clear::DrawData draw;
    draw.pipeline = pipeline_ref(config);
    // Uses the second block reserved at the top, so no split can come between the copy and its
    // clear.
    draw.uniformRange = stage_bytes(g_staging[kUniform], &clearDepthValue, sizeof clearDepthValue, g_uniformAlign);
    for (int i = 0; i < 4; ++i) draw.color[i] = clearColorValue[i];
    draw.hasScissor = !full;
    draw.scissor = rect;
    // Recorded ahead of the viewport and scissor, so the clear comes first in the new pass.
    push_draw_command(draw);
  }
  record_viewport(g_cachedViewport);
  record_scissor(g_cachedScissor);
}

// Adds a scaled version of a copy already recorded in this batch to part of another texture. It
// returns false, recording nothing, when the copy is not in the current pass list, for example
// after a split, or when the target does not fit.
bool record_resolve_patch(const std::shared_ptr<TextureRef>& copyTexture, std::shared_ptr<TextureRef> target,
                       std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  // The bounds are added in 64 bits so that a huge offset cannot wrap into range. The format is
  // fixed because the last step is a plain texture copy, which needs matching formats.
  if (!copyTexture || width == 0 || height == 0 || !target || target->format != WGPUTextureFormat_RGBA8Unorm ||
      std::uint64_t{target->size.width} < std::uint64_t{x} + width ||
      std::uint64_t{target->size.height} < std::uint64_t{y} + height || !current_pass())
    return false;
  RenderPass* owner = nullptr;
  // Searches from the newest pass, as a texture may be copied into several times and the patch
  // belongs to the latest.
  for (int i = g_currentPass; i >= 0; --i)
    if (g_passes[i].resolveTarget == copyTexture) {
      owner = &g_passes[i];
      break;
    }
  if (!owner) return false;
  // Shared by all patches of this size, which works because they are encoded one after another.
  std::shared_ptr<TextureRef>& scratch = g_patchScratch[std::uint64_t{width} << 32 | height];
  if (!scratch) scratch = new_conv_texture(width, height, 6, "GX resolve patch");
  if (!scratch) return false;
  const UvTransform neutral;  // identity offset and scale, no filter, no clamp
  const Range uniform = push_uv_transform(neutral);
  owner->patches.push_back({std::move(target), scratch, uniform, x, y, width, height});
  return true;
}

bool begin_frame() { return begin_frame_impl(true, false); }
bool resume_frame() { return begin_frame_impl(false, false); }
void end_frame(WGPUCommandEncoder encoder) { end_batch_impl(encoder, true); }
void end_batch(WGPUCommandEncoder encoder) { end_batch_impl(encoder, false); }

// Gives up the frame without encoding it: passes and staged bytes are dropped, and the frame index
// stays. Ranges cached by the GX side are made stale, as in a regular end of batch.
void abort_frame() {
  for (auto& b : g_staging) b.reset();
  // Only a mapped buffer is given up and the next one requested. If the map is still pending it
  // stays so, and the next begin_frame waits for it.
  if (staging_map_state() == 2) {
    W().BufferUnmap(g_stagingBuffers[g_currentStagingBuffer].get());
    s_mapping.reset();
    g_currentStagingBuffer = (g_currentStagingBuffer + 1) % 3;
    map_staging_buffer();
  }
  for (RenderPass& pass : g_passes) release_render_pass(pass);
  g_passes.clear();
  if (g_suspendedEfbPass) release_render_pass(*g_suspendedEfbPass);
  g_suspendedEfbPass.reset();
  g_suspendedEfbBytes = {};
  g_currentPass = -1;
  g_offscreen.store(false, std::memory_order_release);
  g_offscreenColor = {};
  g_offscreenDepth = {};
  ++gx::g_arrayUploadEpoch;
  hw::clear_present_source_override();
}

// Moves the recorded passes into an object that can be encoded elsewhere while the next frame is
// recorded. Call it after end_frame, when staging is closed. Bind groups retired during recording
// go along, since the draws refer to them by id.
void seal_frame(SealedFrame& sealed) {
  std::vector<RenderPass>& out = sealed.passes();
  sealed.record_->retired = std::move(g_retiredBindGroups);
  g_retiredBindGroups.clear();
  for (RenderPass& pass : out) release_render_pass(pass);
  out.clear();
  // A swap instead of a move, so the list's memory travels back and forth between recorder and
  // frame.
  std::swap(out, g_passes);
  g_currentPass = -1;
}

namespace {
bool g_copyFolding = true;
std::atomic<std::uint64_t> g_foldedCopies{0};

// The frame's display copy can be drawn by the present straight from the EFB
// when it is the picture shown, copied with nearest taps and no conversion,
// read by nothing else (no patch, no capture pending), and only dead work
// follows it: the last pass holds nothing but dead clears.
bool copy_foldable(const std::vector<RenderPass>& passes, const hw::PresentSource& source, bool lastClearsDead) {
  // At least two passes are needed: the one ending in the copy and the one opened behind it.
  if (!g_copyFolding || !lastClearsDead || passes.size() < 2 || !source.texture) return false;
  const RenderPass& copy = passes[passes.size() - 2];
  const RenderPass& last = passes.back();
  // A fold width of zero marks a copy that record_resolve_pass found unsuitable.
  return copy.fold.width && copy.resolveTarget && copy.resolveTarget->texture.get() == source.texture.get() &&
         copy.copySourceColorView && copy.patches.empty() && live_commands(last) == 0 &&
         last.paletteConversions.empty() && capture::requested_frame() == capture::kNoCapture;
}
}  // namespace

void set_copy_folding_for_testing(bool on) { g_copyFolding = on; }
std::uint64_t folded_copy_count() { return g_foldedCopies.load(std::memory_order_relaxed); }

// Encodes a sealed frame, once per sub-frame, with final set on the last call. A caller that
// passes fold offers to draw the display copy in the present and must do so when it comes back
// filled; with null neither that nor the depth shortcut is used.
void render(SealedFrame& sealed, WGPUCommandEncoder encoder, int subFrame, bool final,
            std::optional<tex_copy_conv::FoldedCopy>* fold) {
  std::vector<RenderPass>& passes = sealed.passes();
  webgpu::TextureView depth;
  WGPUExtent3D extent{0, 0, 1};
  std::uint32_t samples = 1;
  if (!passes.empty()) {
    // Taken before encoding, because a final encode empties the list of passes while the depth
    // snapshot afterwards still needs them.
    depth = passes.back().depthView;
    extent = passes.back().targetSize;
    samples = passes.back().sampleCount;
  }
  // Every frame opens with a clear of the whole EFB, so what the last pass
  // clears after its last draw is never seen: unless the EFB is the picture
  // shown, it is a target kept between frames, or a depth snapshot will read it.
  bool lastClearsDead = false, foldLast = false;
  // Cleared first, so an old result cannot pass for a fold of this frame.
  if (fold) fold->reset();
  // Every frame that reads depth clears it first: a frame that never reads it
  // (no depth test, no depth copy, no depth snapshot, no target kept) leaves
  // what its clears would write unseen.
  const bool depthUnread =
      fold && !depth_peek::snapshot_requested() &&
      std::none_of(passes.begin(), passes.end(), [](const RenderPass& p) { return p.readsDepth || p.persistent; });
  if (!passes.empty()) {
    const RenderPass& last = passes.back();
    // Dead clears depend on what is shown: if the present reads the EFB directly, a clear after
    // the last draw would be visible.
    const hw::PresentSource source = hw::current_present_source();
    lastClearsDead = !last.persistent && last.colorView.get() == hw::g_frameBuffer.view.get() &&
                     source.texture.get() != last.copySourceTexture.get() &&
                     source.texture.get() != hw::g_frameBuffer.texture.get() &&
                     !(final && depth_peek::snapshot_requested());
    foldLast = fold && copy_foldable(passes, source, lastClearsDead);
    if (foldLast) {
      const RenderPass& copy = passes[passes.size() - 2];
      *fold = copy.fold;
      (*fold)->source = copy.copySourceColorView;
      g_foldedCopies.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // A final call returns the command storage to the pool, after which the sealed frame is empty.
  render_impl(passes, encoder, subFrame, final, lastClearsDead, foldLast, depthUnread);
  if (final) {
    // Both read what the passes have just drawn, so they are encoded behind them, and once per
    // frame only.
    depth_peek::encode_frame_snapshot(encoder, depth.get(), extent, samples, depth_peek::capture_frame_mapping());
    efb_ram::encode_async_downloads(encoder);
  }
}
// Encodes the passes in place, without sealing and without leaving out dead clears.
void render(WGPUCommandEncoder encoder, int subFrame, bool final) {
  render_impl(g_passes, encoder, subFrame, final);
  if (final) {
    g_currentPass = -1;
    expire_bind_group_cache();
  }
}

// Call it after the queue submission: it requests maps of buffers the submitted commands write.
void after_submit() {
  depth_peek::after_submit();
  efb_ram::after_submit();
  if (hw::g_instance) W().InstanceProcessEvents(hw::g_instance.get());
}

// Runs on every 16th frame and drops groups unused for 33 frames or more. One last used in frame
// 100 survives the sweep at 128, being 28 frames old, and goes at 144. The unsigned difference
// stays right across a wrap of the counter.
void expire_bind_group_cache() {
  if (g_cachedBindGroups.empty() || g_frameIndex % 16 != 0) return;
  for (auto it = g_cachedBindGroups.begin(); it != g_cachedBindGroups.end();) {
    if (std::uint32_t(g_frameIndex - it->second.lastUsed) >= 33)
      g_cachedBindGroups.erase(it++);
    else
      ++it;
  }
}

void clear_caches() {
  g_offscreenCache.clear();
  // Retired instead of freed, since draws already recorded may still name these groups.
  for (auto& e : g_cachedBindGroups) g_retiredBindGroups.push_back(std::move(e.second.group));
  g_cachedBindGroups.clear();
}

// The production device the GX layers record into.
class GfxDevice final : public DeviceServices {
 public:
  std::uint64_t wait_for_frame_worker_sealed() override { return frames::wait_for_frame_worker_sealed(); }
  bool staging_has_space(const StagingNeed& need) override {
    // The suspended pass's bytes would move to a new batch, so they reduce what a split can gain.
    const std::array<std::uint64_t, 4> retained = g_suspendedEfbPass ? g_suspendedEfbBytes : std::array<std::uint64_t, 4>{};
    return staging_fits(staging_usage(), {need.vertex, need.uniform, need.index, need.storage}, g_capacity, retained,
                        g_uniformAlign);
  }
  Range push_verts(const std::uint8_t* data, std::uint64_t size) override {
    return stage_bytes(g_staging[kVertex], data, size, 0);
  }
  // Makes room by submitting everything recorded so far and going on in a fresh batch. To the
  // recorder it looks as if nothing happened, except that ranges staged before are invalid. Order
  // matters: save state, close and encode, submit, reopen, then put the state back over what
  // begin_frame_impl set up.
  void split_staging_batch() override {
    // The worker must have finished with the shared buffers and earlier frames before this batch
    // is submitted ahead of its turn.
    frames::wait_for_frame_worker();
    std::lock_guard lock(renderer_gpu_mutex());
    RenderPass* pass = current_pass();
    if (!pass) throw StagingCapacityError("Cannot split staging outside an active render pass");
    static std::uint32_t splitLogs = 0;  // under the renderer GPU mutex
    if (pass_log_on() && splitLogs < 20) {
      ++splitLogs;
      const std::array<std::uint64_t, 4> used = staging_usage();
      std::fprintf(stderr, "[qxmsplit] V %llu U %llu I %llu S %llu\n", static_cast<unsigned long long>(used[kVertex]),
                   static_cast<unsigned long long>(used[kUniform]), static_cast<unsigned long long>(used[kIndex]),
                   static_cast<unsigned long long>(used[kStorage]));
    }
    RenderPass continuation = same_targets(*pass);
    continuation.clearColor = continuation.clearDepth = false;
    // The halves of a split offscreen pass depend on contents kept between them, so the
    // continuation counts as persistent.
    continuation.persistent = pass->persistent || g_offscreen.load();
    const webgpu::Viewport vp = g_cachedViewport;
    const ClipRect sc = g_cachedScissor;
    // The GX state's applied ones too: the batch start below replaces them.
    const webgpu::Viewport gxViewport = gx::g_gxState.renderViewport;
    const ClipRect gxScissor = gx::g_gxState.renderScissor;
    // The suspended pass is recorded against the leading bytes of each kind:
    // they move to the same offsets of the next batch.
    std::optional<RenderPass> suspended = std::move(g_suspendedEfbPass);
    // Moving from an optional leaves it engaged; without the reset, begin_frame_impl would find a
    // pass to discard.
    g_suspendedEfbPass.reset();
    const std::array<std::uint64_t, 4> retainedSizes = g_suspendedEfbBytes;
    std::array<std::vector<std::uint8_t>, 4> retained;
    // The bytes are read from the mapped buffer, so they must be saved before the batch is closed.
    if (suspended)
      for (int k = 0; k < 4; ++k)
        retained[k].assign(g_staging[k].data, g_staging[k].data + std::min(retainedSizes[k], g_staging[k].size));
    hw::CommandEncoder encoder(W().DeviceCreateCommandEncoder(hw::g_device, nullptr));
    // Draws staged before the split cannot be drawn again for extra frames.
    gx::mark_frame_interpolation_replay_unsafe();
    end_batch_impl(encoder.get(), false);
    // Encoded as a plain picture, with the final flag so that the command storage returns to the
    // pool.
    render_impl(g_passes, encoder.get(), -1, true);
    g_currentPass = -1;
    expire_bind_group_cache();
    hw::CommandBuffer commands(W().CommandEncoderFinish(encoder.get(), nullptr));
    frames::submit_staging_commands(commands.get());
    after_submit();
    // The present override is kept because the frame is still the same one.
    if (!begin_frame_impl(false, true)) throw StagingCapacityError("Staging remap failed after capacity submission");
    // The batch start opened an EFB pass of its own, which the continuation replaces; drawing may
    // have been offscreen.
    for (RenderPass& opened : g_passes) release_render_pass(opened);
    g_passes.clear();
    push_render_pass(std::move(continuation));
    g_currentPass = 0;
    if (suspended) {
      g_suspendedEfbPass = std::move(suspended);
      g_suspendedEfbBytes = retainedSizes;
      // The staging areas are empty at this point, so the bytes land at their old offsets: a range
      // at 512 in the suspended pass is still right.
      for (int k = 0; k < 4; ++k) g_staging[k].append(retained[k].data(), retained[k].size());
    }
    g_cachedViewport = vp;
    g_cachedScissor = sc;
    // begin_frame_impl set these for the EFB, which would be wrong for an offscreen target.
    gx::g_gxState.renderViewport = gxViewport;
    gx::g_gxState.renderScissor = gxScissor;
    gx::g_gxState.stateDirty = true;
    record_viewport(vp);
    record_scissor(sc);
    ++g_splitCount;
  }
  void push_draw_command(const halden::gx::DrawData& draw) override {
    // The draw is stored as bytes within the command, so a larger DrawData must enlarge the
    // command too.
    static_assert(sizeof(halden::gx::DrawData) <= sizeof(Command::draw));
    Command c;
    c.type = CommandType::Draw;
    c.shaderType = 1;
    std::memcpy(c.draw, &draw, sizeof draw);
    record(c);
    // Tells render that this pass needs a cleared depth buffer.
    if (RenderPass* pass = current_pass()) pass->readsDepth |= draw.readsDepth;
    ++g_drawCallCount;
  }
  void set_viewport(const halden::webgpu::Viewport& vp) override {
    // Neither smaller nor larger counts as equal, so a NaN never causes a new command.
    const auto same = [](float a, float b) { return !(a < b) && !(a > b); };
    const webgpu::Viewport& c = g_cachedViewport;
    if (same(vp.left, c.left) && same(vp.top, c.top) && same(vp.width, c.width) && same(vp.height, c.height) &&
        same(vp.znear, c.znear) && same(vp.zfar, c.zfar))
      return;
    record_viewport(vp);
    g_cachedViewport = vp;
  }
  // Redundant scissors are filtered here, so consecutive draws with the same one add no commands.
  void set_scissor(const ClipRect& rect) override {
    if (std::memcmp(&rect, &g_cachedScissor, sizeof rect) == 0) return;
    record_scissor(rect);
    g_cachedScissor = rect;
  }
  std::uint64_t get_render_target_size() override {
    if (const RenderPass* pass = current_pass())
      return std::uint64_t{pass->targetSize.height} << 32 | pass->targetSize.width;
    return get_frame_buffer_size();
  }
  void queue_palette_conv(const tex_palette_conv::ConvRequest& request) override {
    RenderPass* pass = current_pass();
    if (!pass) {
      Log.report(HALDEN_LOG_WARNING, "Dropping palette conversion without an active render pass");
      return;
    }
    // Runs before the whole pass at encoding time, even if draws were already recorded in it.
    pass->paletteConversions.push_back(request);
  }
  bool is_offscreen() override { return g_offscreen.load(std::memory_order_acquire); }
  std::uint64_t get_frame_buffer_size() override { return main_frame_buffer_size(); }
  void resolve_pass(std::shared_ptr<TextureRef> texture, ClipRect& rect, bool clearColor, bool clearAlpha,
                    bool clearDepth, std::array<float, 4> clearColorValue, float clearDepthValue, std::uint32_t format,
                    const float* exactRect, bool boxFilter, const std::uint32_t* weights, bool opaqueAlpha,
                    float rowRatio, bool clampTop, bool clampBottom, bool persistent) override {
    record_resolve_pass(std::move(texture), rect, clearColor, clearAlpha, clearDepth, clearColorValue, clearDepthValue,
                        format, exactRect, boxFilter, weights, opaqueAlpha, rowRatio, clampTop, clampBottom,
                        persistent);
  }
  bool add_resolve_patch(const std::shared_ptr<TextureRef>& copy, const std::shared_ptr<TextureRef>& target,
                         std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) override {
    return record_resolve_patch(copy, target, x, y, width, height);
  }
  void begin_offscreen(std::uint32_t width, std::uint32_t height) override { begin_offscreen_pass(width, height); }
  void end_offscreen() override { end_offscreen_pass(); }
  std::uint64_t configured_fb_size() override {
    const vi::Size size = vi::render_mode_size();
    return std::uint64_t{size.height} << 32 | size.width;
  }
  std::uint32_t current_frame() override { return g_frameIndex; }
  std::uint32_t get_sample_count() override {
    if (const RenderPass* pass = current_pass()) return pass->sampleCount;
    return hw::g_graphicsConfig.msaaSamples;
  }
  std::uint64_t staging_uniform_bytes(std::uint64_t size) override { return round_up_staging(size, g_uniformAlign); }
  std::uint64_t staging_storage_bytes(std::uint64_t size) override { return round_up_staging(size, g_storageAlign); }
  MappedUniform map_uniform(std::uint32_t size) override {
    MappedUniform out;
    // The buffer is written in place, so the caller has to finish with it before the batch can
    // close or split.
    out.range = reserve_bytes(g_staging[kUniform], size, g_uniformAlign, out.buffer);
    return out;
  }
  Range push_indices(const std::uint8_t* data, std::uint64_t size) override {
    return stage_bytes(g_staging[kIndex], data, size, 0);
  }
  Range push_uniform(const std::uint8_t* data, std::uint64_t size) override {
    return stage_bytes(g_staging[kUniform], data, size, g_uniformAlign);
  }
  Range push_storage(const std::uint8_t* data, std::uint64_t size) override {
    return stage_bytes(g_staging[kStorage], data, size, g_storageAlign);
  }
  // Returns the newest command if it is a GX draw, so that it can be amended. Null if anything
  // else was recorded since. The pointer is stale after the next command.
  halden::gx::DrawData* get_last_draw_command() override {
    RenderPass* pass = current_pass();
    if (!pass || pass->commands.empty()) return nullptr;
    Command& c = pass->commands.back();
    if (c.type != CommandType::Draw || c.shaderType != 1) return nullptr;
    return reinterpret_cast<halden::gx::DrawData*>(c.draw);
  }
  void push_draw_command(const clear::DrawData& draw) override {
    static_assert(sizeof(clear::DrawData) <= sizeof(Command::draw));
    Command c;
    c.type = CommandType::Draw;
    // Marks the bytes as a clear; GX draws carry 1. render_impl picks the type to read back by
    // this number.
    c.shaderType = 0;
    std::memcpy(c.draw, &draw, sizeof draw);
    record(c);
    ++g_drawCallCount;
  }
  std::uint64_t pipeline_ref(const halden::gx::PipelineConfig& config) override {
    // The configuration is captured by value because the factory may run after the caller's copy
    // is gone.
    return find_pipeline(ShaderType::GX, config, [config] { return hw::RenderPipeline(gx::create_pipeline(config)); });
  }
  std::uint64_t pipeline_ref(const clear::PipelineConfig& config) override {
    return find_pipeline(ShaderType::Clear, config,
                         [config] { return hw::RenderPipeline(clear::create_pipeline(config)); });
  }
  // Sets the pipeline unless it is already bound in this pass. False tells the caller to skip the
  // draw because no pipeline could be obtained; last then keeps its value.
  bool bind_pipeline(std::uint64_t id, WGPURenderPassEncoder pass, std::uint64_t& last, bool persistent) override {
    if (id == last) return true;
    if (id == 0) return false;  // a draw recorded without a pipeline is dropped
    hw::RenderPipeline pipeline;
    if (!obtain_draw_pipeline(id, persistent, pipeline) || !pipeline) return false;
    W().RenderPassEncoderSetPipeline(pass, pipeline.get());
    last = id;
    return true;
  }
  // The id is computed from the descriptor's contents, so equal descriptors share one group. Each
  // request renews its age, which keeps it from expiring.
  std::uint64_t bind_group_ref(const WGPUBindGroupDescriptor& descriptor) override {
    const std::uint64_t id = bind_group_key(descriptor);
    auto [it, inserted] = g_cachedBindGroups.try_emplace(id);
    if (inserted) it->second.group.reset(W().DeviceCreateBindGroup(hw::g_device, &descriptor));
    it->second.lastUsed = g_frameIndex;
    return id;
  }
  // Null for an id that is unknown or has expired; no group is created here.
  WGPUBindGroup find_bind_group(std::uint64_t id) override {
    const auto it = g_cachedBindGroups.find(id);
    return it == g_cachedBindGroups.end() ? nullptr : it->second.group.get();
  }
  WGPUSampler sampler_ref(const WGPUSamplerDescriptor& descriptor) override {
    // Samplers are kept until shutdown, so the returned handle may be held that long.
    auto [it, inserted] = g_samplers.try_emplace(sampler_key(descriptor));
    if (inserted) it->second.reset(W().DeviceCreateSampler(hw::g_device, &descriptor));
    return it->second.get();
  }
  // May close the batch: a range staged before this call must not be used after it. Ask for the
  // whole need of an operation at once.
  void ensure_staging_space(const StagingNeed& need) override {
    if (!staging_has_space(need)) split_staging_batch();
  }
  bool submit_recorded_passes(const char* encoderLabel, const char* commandBufferLabel,
                              const std::function<void(WGPUCommandEncoder)>& encode,
                              const std::function<void()>& submitted) override {
    // Without a pass there is nothing to continue in, so the request is refused before anything is
    // submitted.
    return current_pass() && submit_and_continue(encoderLabel, commandBufferLabel, &encode, &submitted);
  }

 private:
  // Ends the batch, submits the passes recorded so far (and what `encode`
  // adds) and continues in an equivalent pass with the same viewport and
  // scissor; false when the staging could not be mapped again.
  bool submit_and_continue(const char* encoderLabel, const char* commandBufferLabel,
                           const std::function<void(WGPUCommandEncoder)>* encode,
                           const std::function<void()>* submitted) {
    // Copied now, because the encode below empties the list this pointer refers to.
    RenderPass* pass = current_pass();
    RenderPass continuation;
    continuation.colorView = pass->colorView;
    continuation.resolveView = pass->resolveView;
    continuation.depthView = pass->depthView;
    continuation.targetSize = pass->targetSize;
    continuation.sampleCount = pass->sampleCount;
    continuation.persistent = pass->persistent || g_offscreen;
    const webgpu::Viewport vp = g_cachedViewport;
    const ClipRect sc = g_cachedScissor;
    WGPUCommandEncoderDescriptor ed{};
    ed.label = hw::ToWgpu(encoderLabel ? encoderLabel : "");
    hw::CommandEncoder encoder(W().DeviceCreateCommandEncoder(hw::g_device, &ed));
    end_batch_impl(encoder.get(), false);
    render_impl(g_passes, encoder.get(), -1, true);
    g_currentPass = -1;
    expire_bind_group_cache();
    // The extra commands follow the passes in the same encoder, so they see everything drawn so
    // far.
    if (encode) (*encode)(encoder.get());
    WGPUCommandBufferDescriptor cd{};
    cd.label = hw::ToWgpu(commandBufferLabel ? commandBufferLabel : "");
    hw::CommandBuffer commands(W().CommandEncoderFinish(encoder.get(), &cd));
    frames::submit_staging_commands(commands.get());
    // Runs with the work submitted but recording still closed, so the callback must not record or
    // stage anything.
    if (submitted) (*submitted)();
    after_submit();
    if (!begin_frame_impl(false, true)) return false;
    // Drops the EFB pass the batch start opened and goes on in the saved targets.
    g_passes.clear();
    g_passes.push_back(std::move(continuation));
    g_currentPass = 0;
    g_cachedViewport = vp;
    g_cachedScissor = sc;
    // The next draw must apply its state afresh, since the batch start changed the applied
    // viewport and scissor.
    gx::g_gxState.stateDirty = true;
    record_viewport(vp);
    record_scissor(sc);
    return true;
  }
};

namespace {
GfxDevice g_device;
// Restored by shutdown, so the services present before initialize work again.
DeviceServices* g_previousServices = nullptr;

// Nothing may hold the old targets: the display copy goes with them.
void before_targets_replaced() {
  // The cached display copy and the offscreen targets belong to the old sizes and would otherwise
  // outlive the replacement.
  gx::clear_display_copy_cache();
  clear_caches();
}
std::uint64_t configured_size() { return vi::configured_fb_size(); }
}  // namespace

// Creates the buffers, layouts and bind groups, installs the device and starts the subsystems. The
// WebGPU device has to exist. Later steps use earlier ones, so keep the order: alignments before
// records are sized, buffers before bind groups, the device before the GX start-up.
void initialize() {
  const hw::Procs& w = W();
  g_frameIndex = 0;
  WGPULimits limits{};
  if (w.DeviceGetLimits(hw::g_device, &limits) == WGPUStatus_Success) {
    g_uniformAlign = limits.minUniformBufferOffsetAlignment;
    g_storageAlign = limits.minStorageBufferOffsetAlignment;
  }
  // The GX layers size their uniform and storage records by the same rule.
  set_uniform_alignment(g_uniformAlign);
  set_storage_alignment(g_storageAlign);
  static constexpr const char* labels[4] = {"Shared Vertex Buffer", "Shared Uniform Buffer", "Shared Index Buffer",
                                            "Shared Storage Buffer"};
  // Vertices are bound as storage: the vertex shader fetches them by itself instead of through
  // vertex buffers.
  static constexpr WGPUBufferUsage usages[4] = {WGPUBufferUsage_Storage, WGPUBufferUsage_Uniform,
                                                WGPUBufferUsage_Index, WGPUBufferUsage_Storage};
  // Copy source too, so that staged data can be read back.
  for (int k = 0; k < 4; ++k)
    g_sharedBuffers[k] =
        make_buffer(labels[k], usages[k] | WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc, kStagingCapacity[k]);
  // The first buffer starts mapped, so the first frame need not wait.
  for (int i = 0; i < 3; ++i) {
    const std::string label = "Staging Buffer " + std::to_string(i);
    g_stagingBuffers[i] = make_buffer(label.c_str(), WGPUBufferUsage_MapWrite | WGPUBufferUsage_CopySrc,
                                      kStagingBufferSize, i == 0);
  }
  g_currentStagingBuffer = 0;
  s_mapping.reset();
  {
    std::lock_guard lock(s_mapping.mutex);
    // Matches the first buffer's mapped creation. The reset above would otherwise leave it as
    // unmapped, and the first frame would request a map of a buffer that has one.
    s_mapping.state = 2;
  }

  WGPUBindGroupLayoutEntry statics[2]{};
  for (int i = 0; i < 2; ++i) {
    statics[i].binding = i;
    statics[i].visibility = WGPUShaderStage_Vertex;
    statics[i].buffer.type = WGPUBufferBindingType_ReadOnlyStorage;
  }
  g_staticLayout = make_layout(statics, 2, "Static bind group layout");
  WGPUBindGroupLayoutEntry uniform{};
  uniform.binding = 0;
  uniform.visibility = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment;
  uniform.buffer.type = WGPUBufferBindingType_Uniform;
  // One bind group serves every uniform block; a draw selects its own by offset.
  uniform.buffer.hasDynamicOffset = true;
  g_uniformLayout = make_layout(&uniform, 1, "Uniform bind group layout");
  WGPUBindGroupEntry sentries[2]{};
  sentries[0].binding = 0;
  sentries[0].buffer = g_sharedBuffers[kVertex].get();
  sentries[0].size = kStagingCapacity[kVertex];
  sentries[1].binding = 1;
  sentries[1].buffer = g_sharedBuffers[kStorage].get();
  sentries[1].size = kStagingCapacity[kStorage];
  WGPUBindGroupDescriptor sdesc{};
  sdesc.label = hw::ToWgpu("Static bind group");
  sdesc.layout = g_staticLayout.get();
  sdesc.entryCount = 2;
  sdesc.entries = sentries;
  g_staticGroup.reset(w.DeviceCreateBindGroup(hw::g_device, &sdesc));
  WGPUBindGroupEntry uentry{};
  uentry.binding = 0;
  uentry.buffer = g_sharedBuffers[kUniform].get();
  // The size of the window a draw sees from its offset, and the reason close_staging_batch pads by
  // the same amount.
  uentry.size = kUniformTail;
  WGPUBindGroupDescriptor udesc{};
  udesc.label = hw::ToWgpu("Uniform bind group");
  udesc.layout = g_uniformLayout.get();
  udesc.entryCount = 1;
  udesc.entries = &uentry;
  g_uniformGroup.reset(w.DeviceCreateBindGroup(hw::g_device, &udesc));

  hw::g_beforeRenderTargetsReplaced = before_targets_replaced;
  hw::g_configuredFbSize = configured_size;
  g_previousServices = set_device_services(&g_device);

  // Borrowed handles for the GX layers; the owning objects are above, and shutdown clears these
  // before it releases them.
  g_staticBindGroupLayout = g_staticLayout.get();
  g_uniformBindGroupLayout = g_uniformLayout.get();
  g_staticBindGroup = g_staticGroup.get();
  g_uniformBindGroup = g_uniformGroup.get();
  g_indexBuffer = g_sharedBuffers[kIndex].get();
  g_uniformBuffer = g_sharedBuffers[kUniform].get();
  depth_peek::initialize();
  tex_copy_conv::initialize();
  tex_palette_conv::initialize();
  set_texture_device({hw::g_device, hw::g_queue, hw::g_graphicsConfig.surface.format});
  texture_replacement::initialize();
  // After the device is installed: the GX start-up takes its sampler from it.
  gx::initialize();
  set_cached_pipeline_factories(
      [](const halden::gx::PipelineConfig& config) { return hw::RenderPipeline(gx::create_pipeline(config)); },
      [](const clear::PipelineConfig& config) { return hw::RenderPipeline(clear::create_pipeline(config)); });
  // Last, because the cache may build pipelines, for which the factories and layouts must be in
  // place.
  initialize_pipeline_cache();
}

// Takes everything down in roughly the reverse order: users of the device first, then the borrowed
// handles, then the buffers and groups behind them.
void shutdown() {
  // Makes a second call, or one without initialize, harmless.
  if (g_frameIndex == 0xFFFFFFFFu) return;
  // The compile workers go first: they use the shader modules.
  shutdown_pipeline_cache();
  set_cached_pipeline_factories(nullptr, nullptr);
  gx::clear_shader_module_cache();
  efb_ram::shutdown();
  depth_peek::shutdown();
  tex_copy_conv::shutdown();
  tex_palette_conv::shutdown();
  gx::shutdown();
  texture_replacement::shutdown();
  gx::shutdown_frame_interpolation();
  g_samplers.clear();
  set_texture_device({});
  g_staticBindGroupLayout = g_uniformBindGroupLayout = nullptr;
  g_staticBindGroup = g_uniformBindGroup = nullptr;
  g_indexBuffer = nullptr;
  g_uniformBuffer = nullptr;
  set_device_services(g_previousServices);
  hw::g_beforeRenderTargetsReplaced = nullptr;
  hw::g_configuredFbSize = nullptr;
  // The areas are views into a staging buffer released further down.
  for (auto& b : g_staging) b.reset();
  g_cachedBindGroups.clear();
  g_retiredBindGroups.clear();
  for (auto& b : g_sharedBuffers) b.reset();
  // Releasing a buffer can deliver a pending map callback; raising the generation first makes
  // on_map ignore it.
  s_mapping.reset();
  for (auto& b : g_stagingBuffers) b.reset();
  g_passes.clear();
  g_suspendedEfbPass.reset();
  g_suspendedEfbBytes = {};
  {
    std::lock_guard lock(g_commandListPoolMutex);
    g_commandListPool.clear();
  }
  g_currentPass = -1;
  g_offscreenCache.clear();
  g_offscreenColor = {};
  g_offscreenDepth = {};
  for (auto& snapshot : g_resolveSourceSnapshotPools) snapshot.reset();
  g_patchScratch.clear();
  g_staticGroup.reset();
  g_uniformGroup.reset();
  g_staticLayout.reset();
  g_uniformLayout.reset();
  g_offscreen = false;
  // Marks the renderer as not running, which the test at the top relies on.
  g_frameIndex = 0xFFFFFFFFu;
  g_currentStagingBuffer = 0;
  // Undoes limits set by a test, so the next initialize starts with the full capacity.
  g_capacity = kStagingCapacity;
}

}  // namespace halden::gfx

// Points at the live counters, not a copy: the values change under the caller whenever a batch
// closes.
const std::uint32_t* halden_get_stats() { return halden::gfx::g_stats; }
