// The flat interface's EFB flushes: with a copy pending, wait for the frame
// worker and bring the copies to guest RAM within the frame.
#include "halden/gfx/efb_ram.h"
#include "halden/gfx/frame_worker.h"

namespace halden::frames {
namespace {
void wait_idle() {
  while (!wait_for_frame_worker_for(1000)) {
  }
}
}  // namespace

bool flush_efb_copies_to_ram() {
  if (!gfx::efb_ram::has_pending(nullptr)) return true;
  wait_idle();
  return gfx::efb_ram::download_pending(nullptr, "GX CPU-visible EFB copy encoder",
                                        "GX CPU-visible EFB copy command buffer");
}

bool flush_efb_copy_to_ram(const void* destination) {
  if (!destination || !gfx::efb_ram::has_pending(destination)) return false;
  wait_idle();
  return gfx::efb_ram::download_pending(destination, "GX demanded EFB copy encoder",
                                        "GX demanded EFB copy command buffer");
}
}  // namespace halden::frames
