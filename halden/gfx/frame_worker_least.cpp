// Least form of the frame worker and presenter: no worker thread, so the
// frame is always idle; a frame opens while the window can be presented and
// first follows any pending resize; nothing is drawn or presented.
#include "halden/gfx/frame_worker.h"
#include "halden/window/window.h"

namespace halden::gfx {
void initialize() {}
void shutdown() {}
}  // namespace halden::gfx

namespace halden::frames {

bool begin_frame() {
  window::pump_events();
  if (window::native_resize_pending()) window::sync_frame_buffer_size();
  return window::is_presentable() && !window::is_paused();
}
void end_frame() {}
void wait_for_frame_worker() {}
bool wait_for_frame_worker_for(std::uint32_t) { return true; }
void stop_frame_worker() {}
void stop_presenter() {}
void clear_presentation_image_pools() {}

void get_present_timing(HaldenPresentTiming& out) { out = {}; }

}  // namespace halden::frames
