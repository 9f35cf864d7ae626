// The overlay as the player sees it: drawn by our Dear ImGui backend over a
// frame cleared to (200, 40, 90) on headless OpenGL ES (llvmpipe), and read
// back pixel by pixel. F10 dims the picture to 185/255 of itself under an
// opaque menu bar with the white title in its left corner.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "halden/gfx/imgui.h"
#include "halden/gfx/imgui_wgpu.h"
#include "tests/device/imgui_offscreen_draw.h"
#include "halden/halden.h"
#include "runtime/overlay/overlay_services.h"

namespace corvath::testing {
namespace {

namespace hw = halden::webgpu;
namespace hi = halden::imgui;

constexpr uint32_t kW = 640, kH = 480;

struct Px {
  uint8_t r, g, b, a;
};

class OverlayDrawn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("EGL_PLATFORM"), "surfaceless");
    hi::create_context();
    ImGui::GetIO().IniFilename = nullptr;
    hi::wgpu::InitInfo info;
    info.procs = &GlesDevice().wgpu();
    info.device = GlesDevice().device();
    info.queue = GlesDevice().queue();
    info.renderTargetFormat = WGPUTextureFormat_RGBA8Unorm;
    hi::initialize_with(info);
    settings_overlay::testing::Reset();
  }
  void TearDown() override { hi::shutdown(); }

  // One overlay frame over the cleared picture.
  std::vector<Px> Frame() {
    hi::new_frame({kW, kH, kW, kH, kW, kH, 1.0f});
    settings_overlay::Draw();
    hi::render_frame_data();
    std::optional<std::string> error;
    const auto bytes = DrawImGuiOffscreen(kW, kH, &error);
    EXPECT_FALSE(error) << *error;
    std::vector<Px> px(kW * kH);
    std::memcpy(px.data(), bytes.data(), std::min(bytes.size(), px.size() * 4));
    return px;
  }
  static Px At(const std::vector<Px>& px, uint32_t x, uint32_t y) { return px[y * kW + x]; }
  static bool Near(Px p, int r, int g, int b) {
    return std::abs(p.r - r) <= 3 && std::abs(p.g - g) <= 3 && std::abs(p.b - b) <= 3;
  }
};

TEST_F(OverlayDrawn, F10DimsThePictureUnderAnOpaqueBarWithItsTitle) {
  std::vector<Px> px = Frame();
  px = Frame();
  const Px closed = At(px, kW / 2, kH / 2);
  EXPECT_TRUE(Near(closed, 200, 40, 90)) << int(closed.r) << "," << int(closed.g) << "," << int(closed.b);
  const Px closedTop = At(px, kW / 2, 4);

  HaldenEvent events[2]{};
  events[0].type = HALDEN_EVENT_WINDOW_SYSTEM;
  events[0].sdl.type = SDL_KEYDOWN;
  events[0].sdl.key.keysym.scancode = SDL_SCANCODE_F10;
  settings_overlay::HandleEvents(events);
  Frame();
  px = Frame();
  // Black at alpha 0x46 over c leaves c x 185 / 255.
  const Px dimmed = At(px, kW / 2, kH / 2);
  EXPECT_TRUE(Near(dimmed, 200 * 185 / 255, 40 * 185 / 255, 90 * 185 / 255))
      << int(dimmed.r) << "," << int(dimmed.g) << "," << int(dimmed.b);
  // The bar is opaque: at y = 4 neither the picture nor the picture dimmed.
  const Px bar = At(px, kW / 2 + 40, 4);
  EXPECT_FALSE(Near(bar, closedTop.r, closedTop.g, closedTop.b));
  EXPECT_FALSE(Near(bar, closedTop.r * 185 / 255, closedTop.g * 185 / 255, closedTop.b * 185 / 255));
  bool title = false;
  for (uint32_t y = 0; y < 20 && !title; ++y)
    for (uint32_t x = 0; x < 200 && !title; ++x) {
      const Px p = At(px, x, y);
      title = p.r > 180 && p.g > 180 && p.b > 180;
    }
  EXPECT_TRUE(title) << "the title's white text in the bar";

  settings_overlay::HandleEvents(events);  // F10 again
  Frame();
  px = Frame();
  EXPECT_TRUE(Near(At(px, kW / 2, kH / 2), 200, 40, 90));
}

}  // namespace
}  // namespace corvath::testing
