/*
 * Moves finished EFB copies from GPU textures into guest RAM along two paths that both start in
 * schedule. Large, offscreen or overflow copies wait in g_pending until download_pending prepares
 * them, submits the frame's passes together with the readbacks and blocks on the maps. Small ones
 * go through g_asyncPending, are sealed while the staging batch is still open, get encoded with
 * the frame and are mapped by after_submit, and on_async_map lands them. g_asyncMutex guards the
 * slots, the async queue and the map count; it must be free wherever WebGPU may run a callback,
 * because on_async_map takes it.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "halden/gfx/device.h"
#include "halden/gfx/efb_ram.h"
#include "halden/gfx/tex_copy_conv.h"
#include "halden/gfx/texture.h"
#include "halden/guest_memory.h"
#include "halden/gfx/draw_data.h"
#include "halden/halden.h"
#include "halden/log.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/device_globals.h"
#include "halden/webgpu/gpu_context.h"

namespace halden::gfx::efb_ram {
namespace {
namespace hw = halden::webgpu;
const Module Log{"halden::gfx::efb_ram"};
using TexPtr = std::shared_ptr<TextureRef>;

const hw::Procs& W() { return hw::LoadedProcs(); }

// The texture is the source as rendered, which may differ in size from the guest's width x height;
// native is then a texture of exactly the guest size, filled from it by a blit. The uniform is an
// offset into the staging batch numbered uniformEpoch and means nothing in any other batch.
struct PendingCopy {
  void* dest = nullptr;
  std::uint32_t width = 0, height = 0, stride = 0, format = 0;
  TexPtr texture;
  TexPtr native;
  Range uniform;
  std::uint64_t uniformEpoch = 0;
};

// A copy whose readback is encoded but not yet landed. It lives in g_downloads from
// encode_downloads to complete_downloads and keeps the source textures alive meanwhile.
struct Download {
  PendingCopy copy;
  hw::Buffer buffer;
  std::uint32_t rowPitch = 0;
  std::uint64_t size = 0;
  std::uint32_t texWidth = 0, texHeight = 0;
  bool bgra = false;
};

// One destination's reusable readback. The state goes 0 to 1 in encode_async_downloads, 1 to 2 in
// after_submit and back to 0 in on_async_map; only a slot at 0 accepts a new copy, so a buffer is
// never a copy target while it is being mapped.
struct AsyncSlot {
  hw::Buffer buffer;
  TexPtr native;
  std::uint64_t bufferSize = 0;
  std::uint32_t rowPitch = 0;
  void* dest = nullptr;
  std::uint32_t format = 6;
  std::uint32_t width = 0, height = 0, stride = 0;
  std::uint32_t texWidth = 0, texHeight = 0;
  bool bgra = false;
  std::uint8_t state = 0;
};

std::vector<PendingCopy> g_pending;
std::vector<Download> g_downloads;
std::vector<PendingCopy> g_asyncPending;
std::vector<PendingCopy> g_asyncSealed;
// Keyed by guest address. Entries stay until shutdown, so the slot limits bound the number of
// distinct destinations seen, not the copies in flight.
std::unordered_map<void*, AsyncSlot> g_asyncSlots;
std::mutex g_asyncMutex;
int g_asyncMapsInFlight = 0;
// Raised by shutdown; a map callback carrying an older number returns without touching the slots.
std::uint64_t g_asyncGeneration = 1;

// The newest copy to a destination replaces a queued one in place, so a destination appears at
// most once per queue. Only start addresses are compared.
void enqueue(std::vector<PendingCopy>& queue, PendingCopy&& copy) {
  for (PendingCopy& e : queue)
    if (e.dest == copy.dest) {
      e = std::move(copy);
      return;
    }
  queue.push_back(std::move(copy));
}

// WebGPU wants bytesPerRow in multiples of 256 and a texel takes 4 bytes: width 100 gives 400
// bytes, rounded up to 512.
std::uint32_t row_pitch(std::uint32_t width) { return (width * 4 + 255) & ~255u; }

bool exact_size(const PendingCopy& c) {
  return c.texture->size.width == c.width && c.texture->size.height == c.height;
}

// Gives a copy of the wrong size its reduction texture and a transform in the current staging
// batch. A second call in the same batch changes nothing; after a batch change the texture is kept
// and only the transform is staged again. With reuse, the slot's texture serves frame after frame
// as long as the size matches.
void ensure_native_texture(PendingCopy& copy, TexPtr* reuse) {
  if (exact_size(copy)) return;
  if (copy.native && copy.uniformEpoch == staging_epoch()) return;
  if (!copy.native) {
    if (reuse && *reuse && (*reuse)->size.width == copy.width && (*reuse)->size.height == copy.height) {
      copy.native = *reuse;
    } else {
      copy.native = new_conv_texture(copy.width, copy.height, 6, "GX EFB RAM native readback");
      if (reuse) *reuse = copy.native;
    }
  }
  const tex_copy_conv::UVTransform xf{};
  copy.uniform = push_uniform(reinterpret_cast<const std::uint8_t*>(&xf), sizeof xf);
  copy.uniformEpoch = staging_epoch();
}

void encode_native_blit(WGPUCommandEncoder encoder, const PendingCopy& copy) {
  tex_copy_conv::ConvRequest r;
  r.format = 6;
  r.source = copy.texture->view.get();
  r.uniform = copy.uniform;
  r.destination = copy.native;
  r.linear = !tex_copy_conv::is_depth_format(copy.format);  // split depth bytes must not blend
  tex_copy_conv::blit(encoder, r);
}

// The texture a copy is read from: its reduction when it has one.
const TextureRef& read_texture(const PendingCopy& copy) { return copy.native ? *copy.native : *copy.texture; }

// The pitch must come from row_pitch of this texture's width, and the buffer must hold pitch times
// height bytes.
void record_readback(WGPUCommandEncoder encoder, const TextureRef& tex, WGPUBuffer buffer, std::uint32_t pitch) {
  WGPUTexelCopyTextureInfo src{};
  src.texture = tex.texture.get();
  src.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferInfo dst{};
  dst.buffer = buffer;
  dst.layout.bytesPerRow = pitch;
  dst.layout.rowsPerImage = tex.size.height;
  const WGPUExtent3D extent{tex.size.width, tex.size.height, 1};
  W().CommandEncoderCopyTextureToBuffer(encoder, &src, &dst, &extent);
}

// WebGPU lets MapRead be combined with CopyDst alone, so this buffer can be filled by a copy and
// read by the CPU but used for nothing else.
hw::Buffer make_readback(const char* label, std::uint64_t size) {
  WGPUBufferDescriptor d{};
  d.label = hw::ToWgpu(label);
  d.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
  d.size = size;
  return hw::Buffer(W().DeviceCreateBuffer(hw::g_device, &d));
}


// Refuses a landing that would leave guest memory; capped so a broken copy
// loop cannot flood the log.
bool destination_ok(const void* dest, std::uint64_t bytes) {
  if (in_guest_memory(dest, bytes)) return true;
  static int reports = 0;
  if (reports < 16) {
    ++reports;
    Log.report(HALDEN_LOG_WARNING, "Refusing EFB copy to {} ({} bytes): outside guest memory", dest, bytes);
  }
  return false;
}

// Shared between the waiting thread and the callback, so a callback that comes after the wait has
// timed out still writes to live memory. The status starts as an error: without a callback nothing
// counts as mapped.
struct SyncMapResult {
  std::mutex mutex;
  bool done = false;
  WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Error;
  std::string message;
};

void on_sync_map(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata, void*) {
  auto* r = static_cast<std::shared_ptr<SyncMapResult>*>(userdata);
  {
    std::lock_guard lock((*r)->mutex);
    (*r)->done = true;
    (*r)->status = status;
    // The view is valid only during the callback, so the text is copied, at most 512 bytes of it.
    const std::string_view text = hw::FromWgpu(message);
    (*r)->message.assign(text.substr(0, 512));
  }
  // Frees the heap-held pointer made in complete_downloads; the result itself lives on while the
  // waiter holds its own reference.
  delete r;
}

// Names the slot by key instead of by pointer, so a callback after shutdown finds no entry instead
// of a dangling slot.
struct AsyncMapContext {
  void* dest;
  std::uint64_t generation;
};

void on_async_map(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata, void*) {
  // Takes ownership first, so every early return below frees the context.
  std::unique_ptr<AsyncMapContext> ctx(static_cast<AsyncMapContext*>(userdata));
  std::lock_guard lock(g_asyncMutex);
  if (ctx->generation != g_asyncGeneration) return;
  auto it = g_asyncSlots.find(ctx->dest);
  if (it == g_asyncSlots.end() || it->second.state != 2) return;
  AsyncSlot& slot = it->second;
  g_asyncMapsInFlight = std::max(0, g_asyncMapsInFlight - 1);
  if (status == WGPUMapAsyncStatus_Success) {
    const auto* mapped =
        static_cast<const std::uint8_t*>(W().BufferGetConstMappedRange(slot.buffer.get(), 0, slot.bufferSize));
    if (mapped)
      land(slot.dest, slot.format, slot.width, slot.height, slot.stride, mapped, slot.texWidth, slot.texHeight,
           slot.rowPitch, slot.bgra ? BGRA : RGBA);
    // The buffer must be unmapped before a later frame can submit a copy into it.
    W().BufferUnmap(slot.buffer.get());
  } else if (status != WGPUMapAsyncStatus_CallbackCancelled && status != WGPUMapAsyncStatus_Aborted) {
    Log.report(HALDEN_LOG_WARNING, "Async EFB RAM readback mapping failed {}: {}", hw::map_status_name(status),
               hw::FromWgpu(message));
  }
  // A failed map also frees the slot, so the next copy to this destination can try again.
  slot.state = 0;
}

bool selected(const PendingCopy& c, const void* dest) { return !dest || c.dest == dest; }

}  // namespace

bool land(void* dest, std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
          const std::uint8_t* mapped, std::uint32_t texWidth, std::uint32_t texHeight, std::uint32_t rowPitch,
          HostPixelOrder order) {
  // A size of zero means there is nothing to encode for this format, and guest memory is left
  // untouched.
  const std::uint64_t size = encoded_size(format, width, height);
  if (!size) return false;
  if (!stride || stride <= width) {
    if (!destination_ok(dest, size)) return false;
    const bool ok = encode(dest, size, format, width, height, mapped, texWidth, texHeight, rowPitch, order);
    if (!ok)
      Log.report(HALDEN_LOG_ERROR, "Failed to encode async EFB RAM copy format=0x{:x} size={}x{}", format, width,
                 height);
    notify_guest_write(dest, size);
    return ok;
  }
  // The encoder writes tile rows back to back, so a strided copy is encoded into a packed block
  // first and then spread out row by row.
  std::vector<std::uint8_t> block(size);
  if (!encode(block.data(), size, format, width, height, mapped, texWidth, texHeight, rowPitch, order)) return false;
  // A height of 1 gives the bytes of one tile row, both for the copy and for the wider destination
  // texture.
  const std::uint64_t rowBytes = encoded_size(format, width, 1), dstRowBytes = encoded_size(format, stride, 1);
  const std::uint64_t rows = size / rowBytes;
  // The last row counts only its own bytes, not a full pitch. With 64-byte rows at a pitch of 256
  // and 4 rows the extent is 64 + 3 * 256 = 832, so a copy ending at the right edge of the last
  // row is not refused for the bytes beyond it.
  const std::uint64_t extent = rowBytes + dstRowBytes * (rows - 1);
  if (!destination_ok(dest, extent)) return false;
  for (std::uint64_t i = 0; i < rows; ++i)
    std::memcpy(static_cast<std::uint8_t*>(dest) + i * dstRowBytes, block.data() + i * rowBytes, rowBytes);
  notify_guest_write(dest, extent);
  return true;
}

void schedule(void* dest, std::uint32_t width, std::uint32_t height, std::uint32_t format, TexPtr texture,
              std::uint32_t stride) {
  if (!dest || !width || !height || !texture) return;
  // The encoder writes nothing for these formats, so a readback would only
  // keep a texture and a slot alive.
  if (!supports_format(format)) return;
  PendingCopy copy;
  copy.dest = dest;
  copy.width = width;
  copy.height = height;
  // A stride no wider than the copy means packed rows and is stored as 0; the later code tests
  // only for zero.
  copy.stride = stride > width ? stride : 0;
  copy.format = format;
  copy.texture = std::move(texture);
  const std::uint64_t size = encoded_size(format, width, height);
  const std::uint64_t limit = copy.stride ? kAsyncStridedByteLimit : kAsyncByteLimit;
  if (size == 0 || size > limit || is_offscreen()) {
    enqueue(g_pending, std::move(copy));
    return;
  }
  bool fill = false;
  {
    std::lock_guard lock(g_asyncMutex);
    // A destination that already has a slot stays asynchronous however full the table is; only new
    // destinations are turned away to the synchronous queue.
    if (!g_asyncSlots.contains(dest)) {
      const std::size_t maxSlots = copy.stride ? kAsyncStridedSlotLimit : kAsyncSlotLimit;
      if (g_asyncSlots.size() >= maxSlots) {
        enqueue(g_pending, std::move(copy));
        return;
      }
      g_asyncSlots.emplace(dest, AsyncSlot{});
      // The first readback lands frames later, so until then a packed destination holds 0xFF bytes
      // instead of whatever was there before.
      fill = !copy.stride;
    }
    if (fill && destination_ok(dest, size)) {
      std::memset(dest, 0xFF, size);
    } else {
      fill = false;
    }
    enqueue(g_asyncPending, std::move(copy));
  }
  if (fill) notify_guest_write(dest, size);
}

// Asks about the synchronous path only; asynchronous copies land by themselves and need no flush.
bool has_pending(const void* dest) {
  for (const PendingCopy& c : g_pending)
    if (selected(c, dest)) return true;
  for (const Download& d : g_downloads)
    if (selected(d.copy, dest)) return true;
  return false;
}

// Must run while the staging batch is open, because the reductions stage their transforms. The
// count comes first so that all the space is asked for at once: a batch split between two copies
// would invalidate the transforms already staged.
bool prepare_downloads(const void* dest) {
  std::uint64_t reductions = 0;
  bool any = false;
  for (const PendingCopy& c : g_pending)
    if (selected(c, dest)) {
      any = true;
      reductions += !exact_size(c);
    }
  if (!any) return false;
  if (reductions) ensure_staging_space({0, reductions * staging_uniform_bytes(48), 0, 0});
  for (PendingCopy& c : g_pending)
    if (selected(c, dest)) ensure_native_texture(c, nullptr);
  return true;
}

void encode_downloads(WGPUCommandEncoder encoder, const void* dest) {
  if (!g_downloads.empty())
    Log.fatal("Attempted to encode new EFB RAM downloads before completing the previous batch");
  for (auto it = g_pending.begin(); it != g_pending.end();) {
    if (!selected(*it, dest)) {
      ++it;
      continue;
    }
    Download d;
    d.copy = std::move(*it);
    // The copy leaves the queue here, so has_pending finds it through g_downloads from now on.
    it = g_pending.erase(it);
    if (d.copy.native) encode_native_blit(encoder, d.copy);
    const TextureRef& tex = read_texture(d.copy);
    d.rowPitch = row_pitch(tex.size.width);
    d.size = std::uint64_t{d.rowPitch} * tex.size.height;
    d.texWidth = tex.size.width;
    d.texHeight = tex.size.height;
    d.bgra = tex.format == WGPUTextureFormat_BGRA8Unorm;
    d.buffer = make_readback("GX EFB RAM copy readback", d.size);
    if (!d.buffer) continue;
    record_readback(encoder, tex, d.buffer.get(), d.rowPitch);
    g_downloads.push_back(std::move(d));
  }
}

// Waits for the maps one by one, up to five seconds each, after the submission that fills the
// buffers. One failure makes the result false but the remaining copies still land.
bool complete_downloads() {
  bool result = true;
  for (Download& d : g_downloads) {
    auto shared = std::make_shared<SyncMapResult>();
    WGPUBufferMapCallbackInfo info{};
    // The callback runs only inside InstanceWaitAny below, so this path needs no event processing
    // elsewhere.
    info.mode = WGPUCallbackMode_WaitAnyOnly;
    info.callback = on_sync_map;
    info.userdata1 = new std::shared_ptr<SyncMapResult>(shared);
    WGPUFutureWaitInfo wait{};
    wait.future = W().BufferMapAsync(d.buffer.get(), WGPUMapMode_Read, 0, d.size, info);
    const WGPUWaitStatus ws = W().InstanceWaitAny(hw::g_instance.get(), 1, &wait, 5'000'000'000ull);
    WGPUMapAsyncStatus ms;
    std::string message;
    bool done;
    {
      std::lock_guard lock(shared->mutex);
      done = shared->done;
      ms = shared->status;
      message = shared->message;
    }
    // A finished wait alone is not enough: the callback must have run and must have reported
    // success before the range is read.
    if (ws == WGPUWaitStatus_Success && done && ms == WGPUMapAsyncStatus_Success) {
      const PendingCopy& c = d.copy;
      const std::uint64_t size = encoded_size(c.format, c.width, c.height);
      const auto* mapped = static_cast<const std::uint8_t*>(W().BufferGetConstMappedRange(d.buffer.get(), 0, d.size));
      if (c.stride) {
        if (!land(c.dest, c.format, c.width, c.height, c.stride, mapped, d.texWidth, d.texHeight, d.rowPitch,
                  d.bgra ? BGRA : RGBA))
          result = false;
      } else if (destination_ok(c.dest, size)) {
        if (!encode(c.dest, size, c.format, c.width, c.height, mapped, d.texWidth, d.texHeight, d.rowPitch,
                    d.bgra ? BGRA : RGBA)) {
          Log.report(HALDEN_LOG_ERROR, "Failed to encode EFB RAM copy format=0x{:x} size={}x{}", c.format, c.width,
                     c.height);
          result = false;
        }
        notify_guest_write(c.dest, size);
      } else {
        result = false;
      }
      W().BufferUnmap(d.buffer.get());
    } else {
      Log.report(HALDEN_LOG_ERROR, "EFB RAM readback failed wait={} map={} message={}", hw::wait_status_name(ws),
                 done ? hw::map_status_name(ms) : "", message);
      result = false;
    }
  }
  g_downloads.clear();
  return result;
}

bool download_pending(const void* dest, const char* encoderLabel, const char* commandBufferLabel) {
  if (!has_pending(dest)) return false;
  // Draining can record further draws and copies, which must belong to the passes submitted below.
  if (fifo_pending_bytes() != 0) drain_fifo();
  std::lock_guard lock(renderer_gpu_mutex());
  if (!prepare_downloads(dest)) return false;
  bool ok = false;
  // The first callback runs after the passes are encoded, the second after the submission and
  // before the frame resumes. If the resume fails the result is false even though the bytes may
  // have landed.
  const bool submitted = submit_recorded_passes(
      encoderLabel, commandBufferLabel, [dest](WGPUCommandEncoder encoder) { encode_downloads(encoder, dest); },
      [&ok] { ok = complete_downloads(); });
  if (!submitted) {
    g_downloads.clear();
    return false;
  }
  return ok;
}

// Drops what is queued but keeps the slots with their buffers; sealed copies and maps in flight
// carry on.
void cancel() {
  g_pending.clear();
  g_downloads.clear();
  std::lock_guard lock(g_asyncMutex);
  g_asyncPending.clear();
}

void seal_async_downloads() {
  std::vector<PendingCopy> sealed;
  {
    std::lock_guard lock(g_asyncMutex);
    for (PendingCopy& c : g_asyncPending) {
      auto it = g_asyncSlots.find(c.dest);
      // The transform is staged here because the batch is unmapped by the time the sealed copies
      // are encoded.
      ensure_native_texture(c, it == g_asyncSlots.end() ? nullptr : &it->second.native);
    }
    sealed.swap(g_asyncPending);
  }
  g_asyncSealed = std::move(sealed);
}

void encode_async_downloads(WGPUCommandEncoder encoder) {
  if (g_asyncSealed.empty()) return;
  // Lets finished maps return their slots to idle before the states are tested. It has to come
  // before the lock, since the callbacks take the same mutex.
  if (hw::g_instance && g_asyncMapsInFlight > 0) W().InstanceProcessEvents(hw::g_instance.get());
  std::lock_guard lock(g_asyncMutex);
  for (PendingCopy& c : g_asyncSealed) {
    auto it = g_asyncSlots.find(c.dest);
    // While the slot's previous readback is still in flight this frame's copy is dropped; the
    // guest keeps the older bytes until a later copy gets through.
    if (it == g_asyncSlots.end() || it->second.state != 0) continue;
    AsyncSlot& slot = it->second;
    if (c.native) encode_native_blit(encoder, c);
    const TextureRef& tex = read_texture(c);
    const std::uint32_t pitch = row_pitch(tex.size.width);
    const std::uint64_t size = std::uint64_t{pitch} * tex.size.height;
    // The buffer is mapped over its whole size, so it is replaced when the size differs, not only
    // when it is too small.
    if (!slot.buffer || slot.bufferSize != size) {
      slot.buffer = make_readback("GX EFB RAM async readback", size);
      slot.bufferSize = slot.buffer ? size : 0;
      if (!slot.buffer) continue;
    }
    record_readback(encoder, tex, slot.buffer.get(), pitch);
    slot.rowPitch = pitch;
    slot.dest = c.dest;
    slot.format = c.format;
    slot.width = c.width;
    slot.height = c.height;
    slot.stride = c.stride;
    slot.texWidth = tex.size.width;
    slot.texHeight = tex.size.height;
    slot.bgra = tex.format == WGPUTextureFormat_BGRA8Unorm;
    slot.state = 1;
  }
  g_asyncSealed.clear();
}

void after_submit() {
  struct Start {
    void* dest;
    WGPUBuffer buffer;
    std::uint64_t size, generation;
  };
  // Maps are requested only after the submission, since WebGPU rejects submitting commands that
  // use a buffer with a map pending. The list is built under the lock and started outside it,
  // because a spontaneous callback may run within BufferMapAsync.
  std::vector<Start> starts;
  {
    std::lock_guard lock(g_asyncMutex);
    for (auto& [dest, slot] : g_asyncSlots)
      if (slot.state == 1) {
        slot.state = 2;
        ++g_asyncMapsInFlight;
        starts.push_back({dest, slot.buffer.get(), slot.bufferSize, g_asyncGeneration});
      }
  }
  for (const Start& s : starts) {
    WGPUBufferMapCallbackInfo info{};
    info.mode = WGPUCallbackMode_AllowSpontaneous;
    info.callback = on_async_map;
    info.userdata1 = new AsyncMapContext{s.dest, s.generation};
    W().BufferMapAsync(s.buffer, WGPUMapMode_Read, 0, s.size, info);
  }
  bool inFlight;
  {
    std::lock_guard lock(g_asyncMutex);
    inFlight = g_asyncMapsInFlight > 0;
  }
  if (inFlight && hw::g_instance) W().InstanceProcessEvents(hw::g_instance.get());
}

void abort_async() { g_asyncSealed.clear(); }

void shutdown() {
  cancel();
  g_asyncSealed.clear();
  std::unordered_map<void*, AsyncSlot> slots;
  {
    std::lock_guard lock(g_asyncMutex);
    // From here on late callbacks are stale. The slots move to a local table that dies after the
    // lock is released, as destroying a buffer can deliver its callback at once.
    ++g_asyncGeneration;
    slots.swap(g_asyncSlots);
    g_asyncMapsInFlight = 0;
  }
}

QueueCounts queue_counts() {
  std::lock_guard lock(g_asyncMutex);
  return {g_pending.size(), g_asyncPending.size(), g_asyncSealed.size(), g_asyncSlots.size(), g_asyncMapsInFlight};
}

int slot_state(const void* dest) {
  std::lock_guard lock(g_asyncMutex);
  auto it = g_asyncSlots.find(const_cast<void*>(dest));
  return it == g_asyncSlots.end() ? -1 : it->second.state;
}

}  // namespace halden::gfx::efb_ram
