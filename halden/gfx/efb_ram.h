// EFB texture copies brought back into guest RAM: small copies are read back
// asynchronously and land a frame or more later from the map callback; the
// rest wait for an explicit flush within the frame and are dropped otherwise.
#pragma once
#include <cstdint>
#include <memory>

#include "halden/gfx/texture_encode.h"
#include "halden/webgpu/webgpu_abi.h"

namespace halden::gfx {
struct TextureRef;
}

namespace halden::gfx::efb_ram {

// Asynchronous readbacks: copies up to this many guest bytes (with a stride:
// the larger limit), to at most this many destinations.
inline constexpr std::uint64_t kAsyncByteLimit = 256, kAsyncStridedByteLimit = 16384;
inline constexpr std::size_t kAsyncSlotLimit = 32, kAsyncStridedSlotLimit = 512;

// Queues one copy; stride is the destination row width in texels when it
// exceeds width (a narrow copy into a wider texture), else 0.
void schedule(void* dest, std::uint32_t width, std::uint32_t height, std::uint32_t format,
              std::shared_ptr<TextureRef> texture, std::uint32_t stride);
// Whether a copy to dest (any copy for null) waits for a flush.
bool has_pending(const void* dest);
bool prepare_downloads(const void* dest);
void encode_downloads(WGPUCommandEncoder encoder, const void* dest);
bool complete_downloads();
// With the frame worker idle: drains the FIFO, submits the frame's passes and
// the synchronous downloads of dest (all for null) and resumes the frame.
bool download_pending(const void* dest, const char* encoderLabel, const char* commandBufferLabel);

// The frame's life cycle.
void cancel();
void seal_async_downloads();
void encode_async_downloads(WGPUCommandEncoder encoder);
void after_submit();
void abort_async();
void shutdown();

// What is queued, for tests and diagnostics.
struct QueueCounts {
  std::size_t pending = 0, asyncPending = 0, asyncSealed = 0, slots = 0;
  int mapsInFlight = 0;
};
QueueCounts queue_counts();
// Slot state of dest: -1 without a slot, else 0 idle, 1 encoded, 2 mapping.
int slot_state(const void* dest);

// Lands a mapped readback of a width x height copy in guest RAM: straight at
// dest, or tile row by tile row at the stride's pitch; notifies the hook.
bool land(void* dest, std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
          const std::uint8_t* mapped, std::uint32_t texWidth, std::uint32_t texHeight, std::uint32_t rowPitch,
          HostPixelOrder order);

}  // namespace halden::gfx::efb_ram
