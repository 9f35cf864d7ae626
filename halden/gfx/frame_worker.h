// The frame worker, the presenter and the gfx core as the renderer interface
// starts, drives and stops them.
#pragma once
#include <cstdint>

#include "halden/halden.h"

namespace halden::gfx {
// Renderer start (after the window is shown) and stop (while no frame is recorded).
void initialize();
void shutdown();
}  // namespace halden::gfx

namespace halden::frames {
bool begin_frame();
void end_frame();
// Blocks until the frame worker is idle, running the runtime's wait callback.
void wait_for_frame_worker();
// Waits at most one slice; true when the worker is idle.
bool wait_for_frame_worker_for(std::uint32_t microseconds);
// Shut-down, in this order.
void stop_frame_worker();
void stop_presenter();
void clear_presentation_image_pools();

void get_present_timing(HaldenPresentTiming& out);
void request_frame_capture(std::uint32_t frame, const char* path);
bool flush_efb_copies_to_ram();
bool flush_efb_copy_to_ram(const void* destination);
}  // namespace halden::frames
