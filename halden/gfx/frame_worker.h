// The frame worker, the presenter and the gfx core as the renderer interface
// starts, drives and stops them.
#pragma once
#include <cstdint>
#include <vector>

#include "halden/halden.h"
#include "halden/webgpu/webgpu_abi.h"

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
// 0 at once when the handed-over frame is sealed, else the nanoseconds waited.
std::uint64_t wait_for_frame_worker_sealed();
// Submits under the queue-submit lock.
void submit_staging_commands(WGPUCommandBuffer commands);
// Shut-down, in this order.
void stop_frame_worker();
void stop_presenter();
void clear_presentation_image_pools();

void get_present_timing(HaldenPresentTiming& out);
void request_frame_capture(std::uint32_t frame, const char* path);
bool flush_efb_copies_to_ram();
bool flush_efb_copy_to_ram(const void* destination);

// The game thread's last frame cycle, when it presented that frame itself:
// its work (the cycle less the pacing and schedule waits) and the cost of one
// image; measured up to now, the next frame's hand-over.
struct GameThreadCycle {
  bool valid = false;
  std::uint64_t frameWorkNanos = 0, imageNanos = 0, periodNanos = 0;
};
GameThreadCycle game_thread_cycle();

// Whether the frame worker is used (not with the RenderDoc library loaded).
bool frame_worker_requested();
// Tests: the main thread does the worker's part (set before the first frame).
void force_synchronous_for_testing(bool on);
// Tests: the steady clock in nanoseconds (null restores the real one).
void set_clock_for_testing(std::uint64_t (*now)());
bool frame_worker_running();
bool presenter_started();
// Frames sealed, presentation jobs published, and jobs presented or dropped.
struct FrameCounts {
  std::uint64_t sealed = 0, published = 0, done = 0;
};
FrameCounts frame_counts();
// Tests: called with each surface texture once its picture is drawn, before
// it is presented (on the presenting thread); null removes it.
void set_present_observer_for_testing(void (*observer)(bool interpolated, WGPUTexture surfaceTexture));

// The scheduling and presenting rules on their own.
// Targets of the n interpolated slots and then the real frame.
std::vector<std::uint64_t> slot_targets(std::uint64_t base, std::uint64_t interval, std::uint32_t n,
                                        bool hasInterpolated);
// Moves a group later to its anchor; returns the anchor stored (0 = none).
std::uint64_t anchor_group(std::vector<std::uint64_t>& targets, std::uint64_t interval, std::uint64_t now,
                           std::uint64_t lastAnchor);
// A group presented on the game's own thread (OpenGL under X) instead: the
// real frame keeps the base, the retrace the game waits for anyway, and the
// extra frames come before it, so waiting for their targets costs the game
// no time; a slot already late is then shown at once.
void lead_group_to_base(std::vector<std::uint64_t>& targets, std::uint64_t interval);
// Whether publishing n jobs onto q queued ones drops the queued ones.
bool queue_overflows(std::uint64_t queued, std::uint64_t incoming);
// The presenter's drop rule for the front job.
bool drop_front_job(bool vsync, bool interpolated, std::uint64_t target, std::int64_t lastAcquireNanos,
                    bool moreQueued, std::uint64_t now);
struct AcquireAction {
  bool use = false, reconfigure = false, recreate = false;
};
// What a surface-texture status asks for (and its log line).
AcquireAction acquire_action(WGPUSurfaceGetCurrentTextureStatus status);
// The stall rule: true when this present asks for a surface rebuild.
struct StallTracker {
  std::uint32_t consecutive = 0;
  std::uint64_t lastRebuild = 0;
  bool on_present(std::uint64_t totalNanos, std::uint64_t busyNanos, std::uint64_t now);
};
struct PresentSample {
  std::int64_t timestampNanos = 0, intervalNanos = 0;
  bool duplicate = false;
};
HaldenPresentTiming present_statistics(const PresentSample* samples, std::size_t count, std::uint64_t total,
                                       std::int64_t now);
// Sleeps to 0.4 ms before the deadline, then spins.
void wait_until_precise(std::uint64_t deadlineNanos);
std::uint64_t now_nanos();
}  // namespace halden::frames
