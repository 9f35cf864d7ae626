// Display lists: recording with the mirror saved and restored, nested calls,
// and replay through the command processor.
#include <cstring>

#include "halden/gfx/device.h"
#include "halden/gx/command_processor.h"
#include "halden/gx/gx_api_internal.h"

using namespace halden::gx::api;
namespace fifo = halden::gx::fifo;

namespace {
// There is one save slot, so recordings cannot nest: a second begin would overwrite the first
// saved state.
GXData sSavedGXData;

// Puts the former value back also when the replay throws, so a list replayed inside another leaves
// the flag set.
struct ReplayScope {
  bool previous = fifo::g_replayingDisplayList;
  ReplayScope() { fifo::g_replayingDisplayList = true; }
  ~ReplayScope() { fifo::g_replayingDisplayList = previous; }
};
}  // namespace

namespace halden::gx {
// process returns the bytes it decoded; a short count means that the batch ran full, and decoding
// resumes there after a split.
void process_display_list(const void* data, u32 size, bool bigEndian) {
  ReplayScope scope;
  const auto* p = static_cast<const u8*>(data);
  u32 n = fifo::process(p, size, bigEndian);
  while (n < size) {
    gfx::split_staging_batch();
    const u32 r = fifo::process(p + n, size - n, bigEndian);
    if (r == 0)
      throw gfx::StagingCapacityError("display list draw does not fit after capacity submission");
    n += r;
  }
}
}  // namespace halden::gx

void GXBeginDisplayList(void* buffer, u32 size) {
  // Flushed before capture starts, so earlier state goes to the FIFO and not into the list.
  flush_if_dirty();
  if (__gx->dlSaveContext) std::memcpy(&sSavedGXData, &sGXData, sizeof sGXData);
  __gx->inDisplayList = 1;
  fifo::begin_display_list(static_cast<u8*>(buffer), size);
}

u32 GXEndDisplayList() {
  // Must precede the end of capture, as this state belongs to the list.
  flush_if_dirty();
  const u32 size = fifo::end_display_list();
  if (__gx->dlSaveContext) std::memcpy(&sGXData, &sSavedGXData, sizeof sGXData);
  __gx->inDisplayList = 0;
  return size;
}

bool GXDisplayListIsEmpty() {
  // A first packet that did not fit leaves position 0, hence the overflow test.
  return fifo::in_display_list() && fifo::detail::sDlWritePos == 0 && !fifo::detail::sDlOverflow &&
         __gx->dirtyState == 0;
}

void GXCallDisplayList(const void* list, u32 size) {
  flush_if_dirty();
  send_flush_prim_if_needed();
  // While recording, the called list is copied in, not run.
  if (fifo::in_display_list()) {
    fifo::write_bytes(list, size);
    return;
  }
  fifo::drain();
  halden::gx::process_display_list(list, size, true);
}

void GXCallDisplayListLE(const void* list, u32 size) {
  flush_if_dirty();
  send_flush_prim_if_needed();
  fifo::drain();
  halden::gx::process_display_list(list, size, false);
}
