// The ImGui overlay in a real window under our own X server, drawn through the
// renderer's frames and read back with ImageMagick's import: on the Null back
// end ImGui draws with SDL's renderer, on OpenGL ES it is drawn by our WebGPU
// backend over the presented picture.
#include <gtest/gtest.h>
#include <imgui.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "halden/gfx/imgui.h"
#include "halden/gx_api.h"
#include "halden/halden.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::RunInChild;
using corvath::testing::RunProcess;

namespace {

// Starts the renderer in a child process for each backend, draws a magenta ImGui window and a
// green texture over the cleared picture, and reads single pixels back from the X window. The
// child reports its findings as key=value lines and an exit code, which the parent then checks.
// Frame drives one update, begin and end cycle, and PixelAt does the reading. This texture id
// links the test body to Frame, which skips the image while it is zero.
std::uint64_t g_green = 0;

// One renderer frame with the magenta window at `pos`.
void Frame(ImVec2 pos) {
  halden_update();
  if (halden_begin_frame()) {
    // With the frame worker the ImGui frame is opened on its thread.
    halden_wait_for_frame_worker();
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(255, 0, 255, 255));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(ImVec2(128, 96));
    // A title bar or resize grip would draw in colours other than the background's.
    ImGui::Begin("overlay", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
    ImGui::End();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    // The 4x4 texture is stretched over 40x40 pixels. Because it has a single colour, the scaling
    // cannot affect the pixel read at (320, 320).
    if (g_green)
      ImGui::GetForegroundDrawList()->AddImage(reinterpret_cast<ImTextureID>(g_green), ImVec2(300, 300),
                                               ImVec2(340, 340));
  }
  // Called even when begin_frame returned false; only the ImGui calls depend on an open frame.
  halden_end_frame();
}

// "r,g,b" of one window pixel, from import's text output.
std::string PixelAt(const std::string& window, int x, int y) {
  auto r = RunProcess({"import", "-window", window, "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                       "-depth", "8", "rgb:-"});
  if (r.exitCode != 0 || r.out.size() != 3) return "import failed: " + r.err;
  // Read as unsigned, since a plain char may be signed and would turn 255 into -1.
  const auto* p = reinterpret_cast<const unsigned char*>(r.out.data());
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

}  // namespace

class DeviceImguiOverlay : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(DeviceImguiOverlay, WindowDrawsOverTheFrame) {
  const std::uint32_t backend = GetParam();
  const fs::path dir = fs::path(::testing::TempDir()) /
                       ("imgui_overlay_" + std::to_string(getpid()) + "_" + std::to_string(backend));
  fs::remove_all(dir);
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "cache");
  for (const char* d : {"config", "cache"}) std::ofstream(dir / d / "imgui.ini") << "[Window][overlay]\nPos=300,300\n";
  // Named strings keep the paths alive while cfg points into them.
  const std::string config = (dir / "config").string(), cache = (dir / "cache").string();

  auto r = RunInChild([&]() -> int {
    HaldenConfig cfg{};
    cfg.appName = "Corvath imgui overlay";
    cfg.configPath = config.c_str();
    cfg.cachePath = cache.c_str();
    cfg.desiredBackend = backend;
    cfg.logLevel = HALDEN_LOG_WARNING;
    const HaldenInfo info = halden_initialize(0, nullptr, &cfg);
    if (info.error || !info.window || info.backend != backend) return 10;
    // An SDL renderer must exist on the Null backend and must not exist on any other; both
    // mismatches end with code 12.
    if ((backend == HALDEN_BACKEND_NULL) != (SDL_GetRenderer(info.window) != nullptr)) return 12;
    std::printf("ini_after_start=%d\n",
                fs::exists(dir / "config" / "imgui.ini") || fs::exists(dir / "cache" / "imgui.ini"));
    SDL_SysWMinfo wm;
    // SDL requires the version to be filled in before the window info call, which otherwise fails.
    SDL_VERSION(&wm.version);
    if (!SDL_GetWindowWMInfo(info.window, &wm)) return 11;
    const std::string id = std::to_string(static_cast<unsigned long>(wm.info.x11.window));
    // The clear colour: SDL's draw colour on Null, the copy clear elsewhere.
    if (SDL_Renderer* sdl = SDL_GetRenderer(info.window)) {
      SDL_SetRenderDrawColor(sdl, 200, 40, 90, 255);
    } else {
      halden_set_vsync(false);
      GXInit(nullptr, 0);
      GXSetCopyClear({200, 40, 90, 255}, 0xFFFFFF);
    }
    std::uint8_t green[4 * 4 * 4];
    for (int i = 0; i < 16; ++i) {
      green[i * 4] = green[i * 4 + 2] = 0;
      green[i * 4 + 1] = green[i * 4 + 3] = 255;
    }
    // Prints 1 only if all three calls return 0: a zero width, null data and a width of 1048576.
    // The last passes just 64 bytes, so it has to be refused before the pixels are read.
    std::printf("refused=%d\n", halden_imgui_add_texture(0, 4, green) == 0 &&
                                    halden_imgui_add_texture(4, 4, nullptr) == 0 &&
                                    halden_imgui_add_texture(1u << 20, 1, green) == 0);
    g_green = halden_imgui_add_texture(4, 4, green);
    for (int i = 0; i < 4; ++i) {
      Frame(ImVec2(16, 16));
      SDL_Delay(30);
    }
    // The worker ends its cycle by opening the next frame when asked to.
    halden_begin_frame();
    halden_wait_for_frame_worker();
    // import sees only what has reached the X server, so the last picture gets time to arrive.
    SDL_Delay(100);
    // The window at (16, 16) reaches to (143, 111), so (80, 64) is well inside it. The centre must
    // lie outside both the window and the green square to show the clear colour.
    std::printf("inside=%s\n", PixelAt(id, 80, 64).c_str());
    std::printf("texture=%s\n", PixelAt(id, 320, 320).c_str());
    std::printf("centre=%s\n", PixelAt(id, int(info.windowSize.width / 2), int(info.windowSize.height / 2)).c_str());
    // Moves the window from x 40 to x 180, a change ImGui would normally save to its settings
    // file.
    for (int i = 0; i < 8; ++i) Frame(ImVec2(40.0f + i * 20, 30));
    // Flushed first so that the results still reach the parent if shutdown crashes.
    std::fflush(stdout);
    halden_shutdown();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The newline in each pattern marks the end of the value, so a longer one cannot match by its
  // beginning.
  EXPECT_NE(r.out.find("ini_after_start=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("inside=255,0,255\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("centre=200,40,90\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("texture=0,255,0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("refused=1\n"), std::string::npos) << r.out;
  // Checked after the child has ended, which also covers a file written during shutdown.
  for (const char* d : {"config", "cache"}) EXPECT_FALSE(fs::exists(dir / d / "imgui.ini")) << d;
  EXPECT_FALSE(fs::exists(fs::current_path() / "imgui.ini"));
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Backends, DeviceImguiOverlay, ::testing::Values(HALDEN_BACKEND_NULL, HALDEN_BACKEND_OPENGLES),
                         [](const ::testing::TestParamInfo<std::uint32_t>& p) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // and each must be unique.
                           return std::string(p.param == HALDEN_BACKEND_NULL ? "NullSdlRenderer" : "OpenGlesWebGpu");
                         });
