// Least form of the device's staging: every draw is admitted and its vertex
// bytes are copied into one scratch buffer that the next draw reuses, so the
// command processor decodes whole streams while nothing is drawn yet.
#include <algorithm>
#include <vector>

#include "halden/gfx/device.h"
#include "halden/window/vi.h"

namespace halden::gfx {
namespace {

class ScratchDevice final : public DeviceServices {
 public:
  std::uint64_t wait_for_frame_worker_sealed() override { return 0; }
  bool staging_has_space(const StagingNeed&) override { return true; }
  Range push_verts(const std::uint8_t* data, std::uint64_t size) override {
    if (scratch_.size() < size) scratch_.resize(size);
    if (size) std::copy(data, data + size, scratch_.begin());
    return {0, static_cast<std::uint32_t>(size)};
  }
  void split_staging_batch() override {}
  void push_draw_command(const halden::gx::DrawData&) override {}
  void set_viewport(const halden::webgpu::Viewport&) override {}
  void set_scissor(const ClipRect&) override {}
  std::uint64_t get_render_target_size() override { return configured_fb_size(); }
  bool is_offscreen() override { return false; }
  std::uint64_t configured_fb_size() override {
    const vi::Size size = vi::render_mode_size();
    return std::uint64_t{size.height} << 32 | size.width;
  }
  std::uint32_t current_frame() override { return 0; }

 private:
  std::vector<std::uint8_t> scratch_;
};

}  // namespace

void install_scratch_device_services() {
  static ScratchDevice device;
  DeviceServices* previous = set_device_services(&device);
  if (previous) set_device_services(previous);
}

}  // namespace halden::gfx
