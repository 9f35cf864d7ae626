// Frame interpolation's per-frame steps and the views its tests read. The
// frame recording calls begin, finalise, drop and mark-unsafe; the rest is
// for tests and benchmarks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "halden/gfx/device.h"
#include "halden/gfx/frame_worker.h"
#include "halden/gfx/frame_interpolation.h"
#include "halden/gfx/gx_state.h"

namespace halden::gx {

struct IndexedMatrices {
  Mat3x4 position[10]{};
  Mat3x4 normal[10]{};
  std::uint64_t slotHash[10]{};
};

struct FrameTransformEntry {
  std::uint64_t identity[4]{};  // words 0 and 1 mixed with the viewport hash
  Mat4x4 projection{};
  std::uint64_t viewportHash = 0;
  Mat3x4 position{};
  Mat3x4 normal{};
  std::uint16_t slotMask = 0;
  std::unique_ptr<IndexedMatrices> indexed;
  Mat3x4 extrapolated{};
  bool hasExtrapolation = false;
};

// The pacing verdict with the game thread's cost of its last frame.
void report_producer_paced(bool paced, const frames::GameThreadCycle& cost);
void begin_frame_interpolation();
void finalize_frame_interpolation();
void drop_pending_frame_interpolation_uniforms();
void mark_frame_interpolation_replay_unsafe();
bool has_interpolated_frame();
std::uint32_t interpolated_frame_count();
// Stops and joins the rewrite workers (renderer shutdown); a later job starts them again.
void shutdown_frame_interpolation();

float transform_match_distance_squared(const Mat3x4& a, const Mat3x4& b);

namespace interp {
// Hardware threads the worker pool is sized by (0: the machine's).
void set_hardware_threads_for_testing(unsigned threads);
bool pool_created();
std::size_t pool_worker_count();
// Runs job(0..count-1) on the rewrite pool as finalisation does.
void run_on_pool(std::uint64_t count, const std::function<void(std::uint64_t)>& job);
// The entries of the frame being recorded and of the last finalised one.
const std::vector<FrameTransformEntry>& current_entries();
const std::vector<FrameTransformEntry>& previous_entries();
// The last finalisation's pairing: previous entry index per current entry, -1 unpaired.
const std::vector<std::uint64_t>& last_pairing();
std::size_t pending_uniform_count();
std::size_t indexed_pool_size();
}  // namespace interp

}  // namespace halden::gx
