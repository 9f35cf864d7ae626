// Console depth read back for CPU consumers: on request, at most every
// 33.3 ms, the frame's depth buffer is resampled to the logical frame-buffer
// size and converted to 24-bit console Z; the latest finished snapshot is read.
#pragma once
#include <cstdint>
#include <vector>

#include "halden/webgpu/webgpu_abi.h"

namespace halden::gfx::depth_peek {

inline constexpr std::uint64_t kSnapshotIntervalNanos = 33'333'333;

struct FrameMapping {
  std::uint32_t width = 0, height = 0;  // the configured VI frame-buffer size
  std::uint32_t viewportPolicy = 0;
};

void initialize();
void shutdown();
void request_snapshot();
// A snapshot waits for the end of a frame: that frame's final depth is read.
bool snapshot_requested();
void poll();
bool read_latest(std::uint16_t x, std::uint16_t y, std::uint32_t& z);
FrameMapping capture_frame_mapping();
// A multisampled depth target consumes the request without a snapshot.
void encode_frame_snapshot(WGPUCommandEncoder encoder, WGPUTextureView depthView, WGPUExtent3D depthExtent,
                           std::uint32_t sampleCount, const FrameMapping& mapping);
void after_submit();
bool pipeline_ready();

// Where snapshot texel (x, y) samples the depth texture.
struct Params {
  std::uint32_t dstSize[2];
  std::uint32_t srcSize[2];
  float offset[2];
  float scale[2];
};
static_assert(sizeof(Params) == 32);
Params snapshot_params(const FrameMapping& mapping, WGPUExtent3D depthExtent);

namespace testing {
void reset();
bool snapshot_requested();
void set_latest(std::uint32_t width, std::uint32_t height, std::vector<std::uint32_t> values);
void set_clock(std::uint64_t (*now)());
}  // namespace testing

}  // namespace halden::gfx::depth_peek
