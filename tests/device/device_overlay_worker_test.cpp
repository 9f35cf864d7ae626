// The settings overlay in real frames on the Null back end with the frame
// worker, called the way the retrace path calls it: straight after the next
// frame was asked for, while the worker may still be opening its ImGui frame.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "halden/gfx/frame_worker.h"
#include "halden/halden.h"
#include "runtime/overlay/overlay_services.h"
#include "tests/support/process.h"

namespace {

std::atomic<int> g_rendered{0}, g_withFps{0};

// Runs when the frame's ImGui draw data is built, at sealing.
void CountFpsWindow(ImGuiContext*, ImGuiContextHook*) {
  ++g_rendered;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; data && i < data->CmdListsCount; ++i) {
    const char* owner = data->CmdLists[i]->_OwnerName;
    if (owner && std::strcmp(owner, "FPS Overlay") == 0) {
      ++g_withFps;
      return;
    }
  }
}

std::string Field(const std::string& out, const std::string& key) {
  const std::size_t at = out.find(key + "=");
  if (at == std::string::npos) return "";
  return out.substr(at + key.size() + 1, out.find('\n', at) - at - key.size() - 1);
}

}  // namespace

TEST(DeviceOverlayWorker, TheFpsWindowIsInEverySealedFrame) {
  const auto r = corvath::testing::RunInChild([] {
    HaldenConfig config{};
    config.appName = "Corvath overlay worker";
    config.desiredBackend = HALDEN_BACKEND_NULL;
    config.windowWidth = 640;
    config.windowHeight = 480;
    config.logLevel = HALDEN_LOG_WARNING;
    const HaldenInfo info = halden_initialize(0, nullptr, &config);
    if (info.error || info.backend != HALDEN_BACKEND_NULL) return 2;
    halden_set_vsync(false);
    settings_overlay::SetShowFps(true);
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_RenderPost;
    hook.Callback = CountFpsWindow;
    ImGui::AddContextHook(ImGui::GetCurrentContext(), &hook);
    halden_begin_frame();
    halden_wait_for_frame_worker();
    // ImGui sizes a new auto-sized window in a first frame it does not show.
    settings_overlay::Draw();
    halden_end_frame();
    halden_begin_frame();
    halden_wait_for_frame_worker();
    g_rendered = g_withFps = 0;
    const halden::frames::FrameCounts before = halden::frames::frame_counts();
    for (int i = 0; i < 200; ++i) {
      halden_update();
      settings_overlay::Draw();
      halden_end_frame();
      halden_begin_frame();
    }
    halden_wait_for_frame_worker();
    const halden::frames::FrameCounts after = halden::frames::frame_counts();
    std::printf("worker=%d\nsealed=%llu\nrendered=%d\nfps=%d\n", halden::frames::frame_worker_running(),
                static_cast<unsigned long long>(after.sealed - before.sealed), g_rendered.load(), g_withFps.load());
    std::fflush(stdout);
    halden_shutdown();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Field(r.out, "worker"), "1") << r.out;
  EXPECT_EQ(Field(r.out, "sealed"), "200") << r.out;
  EXPECT_EQ(Field(r.out, "rendered"), "200") << r.out;
  EXPECT_EQ(Field(r.out, "fps"), "200") << r.out;
}
