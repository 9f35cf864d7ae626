#include "halden/gx/gx_fifo.h"

#include "halden/gfx/draw_data.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "halden/gfx/device.h"
#include "halden/gx/command_processor.h"
#include "halden/log.h"

namespace halden::gx::fifo {

namespace detail {
std::uint8_t* sBufferData = nullptr;
std::uint32_t sBufferSize = 0;
std::uint32_t sBufferCapacity = 0;
bool sInDisplayList = false;
bool sDlOverflow = false;
std::uint8_t* sDlBuffer = nullptr;
std::uint32_t sDlSize = 0;
std::uint32_t sDlWritePos = 0;
}  // namespace detail
using namespace detail;

namespace {
const Module Log{"halden::gx::fifo"};
constexpr std::uint32_t kInitialCapacity = 65536;

// Drops the first n bytes of the buffer, keeping the rest for the next drain.
void consume(std::uint32_t n) {
  n = std::min(n, sBufferSize);
  std::memmove(sBufferData, sBufferData + n, sBufferSize - n);
  sBufferSize -= n;
}

// Length of the draw packet at p, which the decode has just sized.
std::uint32_t refused_draw_length(const std::uint8_t* p, std::uint32_t left) {
  if (left < 3) return left;
  const std::uint32_t fmt = p[0] & 7;
  const GXState& s = g_gxState;
  const std::uint32_t vsize = s.lastVtxFmt == fmt ? s.lastVtxSize : calculate_last_vtx_size(fmt);
  const std::uint64_t len = 3 + std::uint64_t{std::uint32_t(p[1] << 8 | p[2])} * vsize;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(len, left));
}
}  // namespace

void init() {
  reset_cp_register_cache();
  std::free(sBufferData);
  // Emptied first: if the allocation fails, no stale size or capacity is left
  // pointing into freed storage, and the next append grows from nothing.
  sBufferData = nullptr;
  sBufferSize = 0;
  sBufferCapacity = 0;
  sBufferData = static_cast<std::uint8_t*>(std::malloc(kInitialCapacity));
  if (!sBufferData) throw std::bad_alloc();
  sBufferCapacity = kInitialCapacity;
  sInDisplayList = false;
  sDlOverflow = false;
  sDlBuffer = nullptr;
  sDlSize = 0;
  sDlWritePos = 0;
}

void write_data_grow(const void* src, std::uint32_t n) {
  const std::uint64_t need = std::uint64_t{sBufferSize} + n;
  if (need > 0xFFFFFFFFu) throw std::length_error("GX command buffer exceeds 4 GiB");
  const std::uint64_t cap = std::min<std::uint64_t>(
      std::max<std::uint64_t>(std::uint64_t{sBufferCapacity} * 2, need), 0xFFFFFFFFu);
  // On failure the buffer is left as it was.
  auto* p = static_cast<std::uint8_t*>(std::realloc(sBufferData, cap));
  if (!p) throw std::bad_alloc();
  sBufferData = p;
  sBufferCapacity = static_cast<std::uint32_t>(cap);
  std::memcpy(sBufferData + sBufferSize, src, n);
  sBufferSize += n;
}

void begin_display_list(std::uint8_t* buffer, std::uint32_t size) {
  sInDisplayList = true;
  sDlOverflow = false;
  sDlBuffer = buffer;
  sDlSize = size;
  sDlWritePos = 0;
}

std::uint32_t end_display_list() {
  sInDisplayList = false;
  const std::uint64_t rounded = (std::uint64_t{sDlWritePos} + 31) & ~std::uint64_t{31};
  const std::uint64_t fillEnd = std::min<std::uint64_t>(rounded, sDlSize);
  if (fillEnd > sDlWritePos) std::memset(sDlBuffer + sDlWritePos, 0, fillEnd - sDlWritePos);
  if (sDlOverflow) {
    Log.report(HALDEN_LOG_WARNING,
               "display list of {} bytes overflowed; packets after byte {} were dropped", sDlSize,
               sDlWritePos);
  }
  sDlOverflow = false;
  sDlBuffer = nullptr;
  sDlSize = 0;
  sDlWritePos = 0;
  return static_cast<std::uint32_t>(rounded);
}

bool in_display_list() { return sInDisplayList; }
const void* get_buffer_data() { return sBufferData; }
std::uint32_t get_buffer_size() { return sBufferSize; }
void clear_buffer() { sBufferSize = 0; }

namespace {
// The renderer drains this FIFO through hooks: it sits below.
const bool kFifoHooked = (gfx::install_fifo_hooks({&get_buffer_size, &drain}), true);
}  // namespace

void drain() {
  wait_for_frame_worker_sealed();
  if (sBufferSize == 0) return;
  // Everything process() decoded counts as consumed, also when it fails, so a
  // later drain never applies the same commands twice.
  std::uint32_t n = 0;
  bool kept = false;
  try {
    n = process(sBufferData, sBufferSize, true);
    while (n != sBufferSize) {
      gfx::split_staging_batch();
      if (n >= sBufferSize) break;
      const std::uint32_t r = process(sBufferData + n, sBufferSize - n, true);
      if (r == 0) {
        // Not even an empty batch holds this draw: drop it and keep what follows.
        consume(n + refused_draw_length(sBufferData + n, sBufferSize - n));
        kept = true;
        throw gfx::StagingCapacityError("FIFO draw does not fit after capacity submission");
      }
      n += r;
    }
  } catch (...) {
    // Where the decode stopped is unknown: the whole buffer counts as consumed.
    if (!kept) sBufferSize = 0;
    throw;
  }
  sBufferSize = 0;
}

}  // namespace halden::gx::fifo
