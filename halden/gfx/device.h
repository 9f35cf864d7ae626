// What the GX layers use of the graphics device: staging buffers, render-pass
// recording, the frame worker and the window sizes. The device installs its
// implementation with set_device_services(); until then the calls behave as a
// device with no frame worker, no open pass and a zero-sized target.
#pragma once
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "halden/render_types.h"

namespace halden::gx {
struct DrawData;
}

namespace halden {

// Serialises use of the device, the staging batch and recording state between
// the game thread and the frame worker.
std::recursive_mutex& renderer_gpu_mutex();

// Blocks until the frame worker has taken the frame sealed last; returns the
// nanoseconds waited.
std::uint64_t wait_for_frame_worker_sealed();

}  // namespace halden

namespace halden::gfx {

// Thrown by the draw path when a draw does not fit the current staging batch;
// caught only inside the command processor.
struct StagingBatchFull {};

// A draw or allocation that does not fit even a fresh staging batch.
class StagingCapacityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Range {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct StagingNeed {
  std::uint64_t vertex = 0, uniform = 0, index = 0, storage = 0;
};

class DeviceServices {
 public:
  virtual ~DeviceServices() = default;
  virtual std::uint64_t wait_for_frame_worker_sealed() = 0;
  virtual bool staging_has_space(const StagingNeed& need) = 0;
  virtual Range push_verts(const std::uint8_t* data, std::uint64_t size) = 0;
  virtual void split_staging_batch() = 0;
  virtual void push_draw_command(const halden::gx::DrawData& draw) = 0;
  virtual void set_viewport(const halden::webgpu::Viewport& vp) = 0;
  virtual void set_scissor(const ClipRect& rect) = 0;
  virtual std::uint64_t get_render_target_size() = 0;  // width in the low half
  virtual bool is_offscreen() = 0;
  virtual std::uint64_t configured_fb_size() = 0;  // width in the low half
  virtual std::uint32_t current_frame() = 0;
};

// Installs the device (null uninstalls); returns the previous one.
DeviceServices* set_device_services(DeviceServices* services);
// Until the device draws, start-up installs one that admits every draw into a
// reused scratch buffer; it does nothing when a device is installed already.
void install_scratch_device_services();

bool staging_has_space(const StagingNeed& need);
Range push_verts(const std::uint8_t* data, std::uint64_t size);
void split_staging_batch();
void push_draw_command(const halden::gx::DrawData& draw);
void set_viewport(const halden::webgpu::Viewport& vp);
void set_scissor(const ClipRect& rect);
std::uint64_t get_render_target_size();
bool is_offscreen();
std::uint32_t current_frame();

// GPU debug groups are not recorded in this system.
void push_debug_group(std::string_view text);
void insert_debug_marker(std::string_view text);

}  // namespace halden::gfx

extern "C" void halden_pop_debug_group();

namespace halden::vi {
std::uint64_t configured_fb_size();
}

namespace halden::window {
// Called, when set, after the window layer resized the frame buffer or swap chain.
extern void (*g_onRenderTargetResized)();
}
