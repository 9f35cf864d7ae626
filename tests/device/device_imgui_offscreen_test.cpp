// The Dear ImGui integration on our WebGPU backend, drawn offscreen on
// headless OpenGL ES and read back pixel by pixel.
#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../gfx/log_capture.h"
#include "gles_device.h"
#include "imgui_offscreen_draw.h"
#include "halden/gfx/imgui.h"
#include "halden/imgui_compat.h"
#include "halden/gfx/imgui_wgpu.h"
#include "halden/halden.h"

namespace fs = std::filesystem;
namespace hw = halden::webgpu;
namespace hi = halden::imgui;
using corvath::testing::LogCapture;

namespace {

// Runs ImGui frames through the halden integration and compares the resulting pixels, build
// counters, warnings and files with expected values. A fixture test calls new_frame, submits ImGui
// content, calls render_frame_data and then Draw, which expects the draw data to be built already.
// SetUp points the global config at folders private to the test and TearDown puts the old paths
// back. The tests without the fixture create their own ImGui context where they need one.
constexpr std::uint32_t kW = 320, kH = 240;

hw::GpuContext& Gpu() { return corvath::testing::GlesDevice(); }

// All three width and height pairs are equal, so one ImGui unit is one target pixel and window
// positions can be checked directly as pixel coordinates.
HaldenWindowSize Size(float scale = 1.0f) { return {kW, kH, kW, kH, kW, kH, scale}; }

// Four bytes in the order of an RGBA8 texel, which lets Draw copy the read-back bytes straight
// into an array of these. Adding or reordering fields would break that copy.
struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
// gtest calls this to print a mismatch. The int casts are needed because a uint8_t would be
// streamed as a character.
void PrintTo(const Rgba& c, std::ostream* os) {
  *os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

// A context with folders of its own and the backend on the test's device.
class ImguiOffscreen : public ::testing::Test {
 protected:
  // Plants an old imgui.ini in both folders and sets the config paths before the context is
  // created, so that a test can check that starting up removes the files.
  void SetUp() override {
    ASSERT_STREQ(std::getenv("EGL_PLATFORM"), "surfaceless");
    dir_ = fs::path(::testing::TempDir()) / ("imgui_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "cache");
    config_ = (dir_ / "config").string();
    cache_ = (dir_ / "cache").string();
    for (const auto& d : {config_, cache_}) std::ofstream(fs::path(d) / "imgui.ini") << "[Window][Old]\nPos=1,1\n";
    savedConfig_ = halden::g_config.configPath;
    savedCache_ = halden::g_config.cachePath;
    // The config holds bare pointers into config_ and cache_, so neither string may change or be
    // destroyed before TearDown restores the saved pointers.
    halden::g_config.configPath = config_.c_str();
    halden::g_config.cachePath = cache_.c_str();
    hi::create_context();
    hi::wgpu::InitInfo info;
    info.procs = &Gpu().wgpu();
    info.device = Gpu().device();
    info.queue = Gpu().queue();
    // A unorm format stores colours without sRGB conversion, which is what makes exact comparisons
    // with byte values possible.
    info.renderTargetFormat = WGPUTextureFormat_RGBA8Unorm;
    hi::initialize_with(info);
  }
  // ImGui shuts down while the config still names the test's folders. The old pointers must be
  // back before the fixture's strings are destroyed.
  void TearDown() override {
    hi::shutdown();
    halden::g_config.configPath = savedConfig_;
    halden::g_config.cachePath = savedCache_;
    fs::remove_all(dir_);
  }

  // Clears a kW x kH target to (200, 40, 90), draws the built frame over it
  // and reads it back.
  std::vector<Rgba> Draw() {
    std::optional<std::string> err;
    const auto bytes = corvath::testing::DrawImGuiOffscreen(kW, kH, &err);
    // gtest evaluates the streamed message only on failure, so err is dereferenced only when it
    // holds a value.
    EXPECT_FALSE(err) << *err;
    std::vector<Rgba> px(kW * kH);
    std::memcpy(px.data(), bytes.data(), bytes.size());
    return px;
  }

  fs::path dir_;
  std::string config_, cache_;
  const char* savedConfig_ = nullptr;
  const char* savedCache_ = nullptr;
};

const Rgba kClear{200, 40, 90, 255};
const Rgba kMagenta{255, 0, 255, 255};

// Without border or rounding, even the corner pixels have the plain background colour. At (16, 16)
// the window covers x 16 to 143 and y 16 to 111. The styles go on before Begin, which uses them,
// and the pop count must match the two pushed variables.
void MagentaWindow(ImVec2 pos) {
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(255, 0, 255, 255));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(ImVec2(128, 96));
  ImGui::Begin("overlay", nullptr, ImGuiWindowFlags_NoDecoration);
  ImGui::End();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

}  // namespace

TEST(ImguiScale, FrameBufferScale) {
  struct Case {
    HaldenWindowSize size;
    float x, y;
  } cases[] = {
      {{1280, 720, 0, 0, 2560, 1440, 2.0f}, 2.0f, 2.0f},
      {{1280, 720, 0, 0, 1280, 720, 1.0f}, 1.0f, 1.0f},
      {{0, 720, 0, 0, 2560, 1440, 1.0f}, 1.0f, 2.0f},
      {{1280, 0, 0, 0, 1920, 1440, 1.0f}, 1.5f, 1.0f},
  };
  // Each axis is the fifth or sixth size field divided by the first or second, so 1920 / 1280
  // gives 1.5. A zero divisor yields 1 for that axis alone: the third case gives x 1 but still y
  // 1440 / 720 = 2.
  for (const Case& c : cases) {
    const hi::Scale s = hi::frame_buffer_scale(c.size);
    EXPECT_FLOAT_EQ(s.x, c.x);
    EXPECT_FLOAT_EQ(s.y, c.y);
  }
}

TEST_F(ImguiOffscreen, DrawsAWindowOverTheClearColourAndKeepsNoSettingsFile) {
  EXPECT_FALSE(fs::exists(fs::path(config_) / "imgui.ini"));
  EXPECT_FALSE(fs::exists(fs::path(cache_) / "imgui.ini"));
  EXPECT_TRUE(ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset);
  EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
  EXPECT_EQ(std::string(ImGui::GetIO().LogFilename), cache_ + "/imgui.log");

  hi::new_frame(Size());
  MagentaWindow(ImVec2(16, 16));
  hi::render_frame_data();
  auto px = Draw();
  auto at = [&](int x, int y) { return px[std::size_t(y) * kW + x]; };
  // The checks sit on the window's edges: (16, 16) and (143, 111) are its first and last pixels,
  // while x 15 and x 144 lie just outside. An offset or size wrong by one pixel would show here.
  EXPECT_EQ(at(80, 64), kMagenta);
  EXPECT_EQ(at(16, 16), kMagenta);
  EXPECT_EQ(at(16 + 127, 16 + 95), kMagenta);
  EXPECT_EQ(at(15, 64), kClear);
  EXPECT_EQ(at(16 + 128, 64), kClear);
  EXPECT_EQ(at(kW / 2 + 40, kH / 2 + 20), kClear);

  // Windows moved over many frames still leave no settings file anywhere.
  for (int i = 0; i < 5; ++i) {
    hi::new_frame(Size());
    MagentaWindow(ImVec2(30.0f + i * 10, 20));
    hi::render_frame_data();
  }
  ImGui::GetIO().IniSavingRate = 0.0f;
  hi::new_frame(Size());
  hi::render_frame_data();
  // The working directory is included because ImGui's default settings name is the relative path
  // imgui.ini.
  for (const auto& d : {config_, cache_, fs::current_path().string()})
    EXPECT_FALSE(fs::exists(fs::path(d) / "imgui.ini")) << d;
}

TEST_F(ImguiOffscreen, AddedTextureDrawsBackItsBytes) {
  // A row of 37 texels is 148 bytes, not a multiple of the 256 that WebGPU requires for
  // buffer-to-texture rows, so a row stride mistake would show. The largest products, 36 * 7 = 252
  // and 10 * 23 = 230, still fit a byte.
  constexpr std::uint32_t tw = 37, th = 11;
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t y = 0; y < th; ++y)
    for (std::uint32_t x = 0; x < tw; ++x)
      rgba.insert(rgba.end(), {std::uint8_t(x * 7), std::uint8_t(y * 23), std::uint8_t(x ^ y), 255});
  const std::uint64_t id = halden_imgui_add_texture(tw, th, rgba.data());
  ASSERT_NE(id, 0u);
  hi::new_frame(Size());
  // Drawn at its own size on whole pixels, so each pixel samples one texel centre and filtering
  // cannot mix neighbours. The foreground list needs no window.
  ImGui::GetForegroundDrawList()->AddImage(reinterpret_cast<ImTextureID>(id), ImVec2(5, 9), ImVec2(5 + tw, 9 + th));
  hi::render_frame_data();
  auto px = Draw();
  int wrong = 0;
  for (std::uint32_t y = 0; y < th; ++y)
    for (std::uint32_t x = 0; x < tw; ++x) {
      const std::uint8_t* e = &rgba[(y * tw + x) * 4];
      if (!(px[(9 + y) * kW + 5 + x] == Rgba{e[0], e[1], e[2], e[3]})) ++wrong;
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(px[8 * kW + 5], kClear);
}

TEST_F(ImguiOffscreen, RefusesEmptyAndOversizedTextures) {
  WGPULimits limits = hw::UndefinedLimits();
  ASSERT_EQ(Gpu().wgpu().DeviceGetLimits(Gpu().device(), &limits), WGPUStatus_Success);
  // One past the device's own limit, so the oversized cases stay oversized on whatever device runs
  // the test.
  const std::uint32_t big = limits.maxTextureDimension2D + 1;
  std::vector<std::uint8_t> pixel(4, 255);
  struct Case {
    std::uint32_t w, h;
    const std::uint8_t* data;
  } cases[] = {{0, 4, pixel.data()}, {4, 0, pixel.data()}, {1, 1, nullptr}, {big, 1, pixel.data()},
               {1, big, pixel.data()}};
  // Each case gets a fresh log capture and error scope. A refusal must return 0 and log exactly
  // one warning, without causing a WebGPU error on the way.
  for (const Case& c : cases) {
    LogCapture log;
    Gpu().PushErrorScope();
    EXPECT_EQ(halden_imgui_add_texture(c.w, c.h, c.data), 0u) << c.w << "x" << c.h;
    EXPECT_FALSE(Gpu().PopErrorScope());
    EXPECT_EQ(log.warnings().size(), 1u);
  }
}

TEST_F(ImguiOffscreen, ScaleChangeRecreatesDeviceObjectsOnce) {
  // Builds are counted relative to this value, so earlier ones do not matter. A repeated scale
  // must add none, while the change from 1.0 to 1.5 must add exactly one.
  const std::uint64_t start = hi::wgpu::device_object_builds();
  hi::new_frame(Size(1.0f));  // first frame: records the scale, builds the missing fonts
  hi::render_frame_data();
  EXPECT_EQ(hi::wgpu::device_object_builds(), start + 1);
  hi::new_frame(Size(1.0f));
  hi::render_frame_data();
  EXPECT_EQ(hi::wgpu::device_object_builds(), start + 1);
  hi::new_frame(Size(1.5f));
  hi::render_frame_data();
  EXPECT_EQ(hi::wgpu::device_object_builds(), start + 2);
  hi::new_frame(Size(1.5f));
  hi::render_frame_data();
  EXPECT_EQ(hi::wgpu::device_object_builds(), start + 2);
  EXPECT_TRUE(hi::wgpu::fonts_ready());
}

TEST_F(ImguiOffscreen, DrawDataIsBuiltOncePerFrame) {
  hi::new_frame(Size());
  MagentaWindow(ImVec2(16, 16));
  hi::render_frame_data();
  ImDrawData* first = ImGui::GetDrawData();
  // Copied out before the second call, because ImGui reuses its draw data object and the pointer
  // alone could not reveal a change.
  const int lists = first->CmdListsCount;
  hi::render_frame_data();  // a second call must not end another frame
  EXPECT_EQ(ImGui::GetDrawData()->CmdListsCount, lists);
  EXPECT_EQ(ImGui::GetFrameCount(), 1);
  EXPECT_EQ(Draw()[64 * kW + 80], kMagenta);
}

TEST(ImguiCompat, SeparatorTextDrawsItsLabel) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(200, 100);
  unsigned char* p;
  int w, h;
  // Asking for the pixels builds the font atlas, which NewFrame needs when no renderer backend has
  // done so.
  io.Fonts->GetTexDataAsRGBA32(&p, &w, &h);
  ImGui::NewFrame();
  ImGui::Begin("w");
  const float y0 = ImGui::GetCursorPosY();
  halden::imgui_compat::SeparatorText("Audio");
  // A call that submitted nothing would leave the cursor at y0.
  EXPECT_GT(ImGui::GetCursorPosY(), y0 + ImGui::GetTextLineHeight());
  ImGui::End();
  ImGui::Render();
  ImGui::DestroyContext();
}

TEST(ImguiEvents, CaptureFollowsWhatImguiWants) {
  SDL_Event key{}, motion{}, other{};
  key.type = SDL_KEYDOWN;
  motion.type = SDL_MOUSEMOTION;
  other.type = SDL_WINDOWEVENT;
  EXPECT_FALSE(hi::wants_capture_event(key));  // no context
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  struct Case {
    bool keyboard, text, mouse;
    bool key, motion;
  } cases[] = {{false, false, false, false, false},
               {true, false, false, true, false},
               {false, true, false, true, false},
               {false, false, true, false, true}};
  // The flags are set by hand, as no NewFrame runs here to recompute them. Either keyboard or text
  // capture claims the key event, only mouse capture claims the motion, and the window event is
  // never claimed.
  for (const Case& c : cases) {
    io.WantCaptureKeyboard = c.keyboard;
    io.WantTextInput = c.text;
    io.WantCaptureMouse = c.mouse;
    EXPECT_EQ(hi::wants_capture_event(key), c.key);
    EXPECT_EQ(hi::wants_capture_event(motion), c.motion);
    EXPECT_FALSE(hi::wants_capture_event(other));
  }
  ImGui::DestroyContext();
}

// A renderer frame that fails to open leaves its ImGui frame unrendered, and
// a frame may be sealed before any ImGui frame was opened: neither may trip
// ImGui's frame checks.
TEST_F(ImguiOffscreen, UnrenderedAndMissingFramesAreTolerated) {
  hi::render_frame_data();
  hi::new_frame(Size());
  MagentaWindow(ImVec2(200, 100));
  hi::new_frame(Size());
  MagentaWindow(ImVec2(16, 16));
  hi::render_frame_data();
  const auto px = Draw();
  EXPECT_EQ(px[64 * kW + 80], kMagenta);
  // This pixel lies inside the abandoned window at (200, 100), so finding the clear colour proves
  // that the first frame's content was dropped.
  EXPECT_EQ(px[150 * kW + 260], kClear);
}
