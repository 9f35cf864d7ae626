// The overlay's frame and menus, drawn headless and read back as texts:
// labels, choices written to Config.toml, the exit prompt, the shader notice,
// the frame-time graph, the cursor and the LAN Play menu.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/netplay/known_devices.h"
#include "tests/overlay/overlay_fixture.h"
#include "tests/support/process.h"

namespace corvath::testing {
namespace {

namespace so = settings_overlay;

class OverlayMenus : public OverlayTest {
 protected:
  // Opens the overlay and then the menu whose label starts with `prefix`.
  bool OpenMenu(const std::string& prefix) {
    // F10 is a toggle, so pressing it with the menu already open would close it.
    if (!so::testing::MenuOpen()) Press(SDL_SCANCODE_F10);
    Frame();
    for (const DrawnText& t : texts)
      if (t.text.rfind(prefix, 0) == 0) {
        // Click draws new frames, which replace the texts this loop walks over. The position is
        // taken before that, and the function must return straight after. True means the label was
        // found and clicked.
        Click(t.Centre());
        return true;
      }
    return false;
  }
  // Disabled text, or a disabled item (drawn at the style's disabled alpha).
  bool Disabled(const DrawnText* t) const {
    // A null text counts as not disabled. The top byte of the colour is its alpha, which Dear
    // ImGui lowers for items inside a disabled block.
    return t && (t->colour == ImGui::GetColorU32(ImGuiCol_TextDisabled) || (t->colour >> 24) < 0xFF);
  }
};

TEST_F(OverlayMenus, MenuLabelsFollowTheSettings) {
  struct Case {
    const char* toml;
    // The height in brackets is the scale times 480, so 2.25 gives 1080. Muting hides the volume
    // even when one is configured.
    const char* label;
  } cases[] = {
      {"[video]\nresolution_multiplier = 2.25\n", "Resolution: 2.25x (1080p)"},
      {"[video]\nresolution_multiplier = 0.0\n", "Resolution: Auto (screen size)"},
      {"[audio]\nmuted = true\nvolume = 0.8\n", "Audio: Muted"},
      {"[audio]\nvolume = 0.8\n", "Audio: 80%"},
  };
  for (const Case& c : cases) {
    // This also resets the overlay, so the menu starts closed and the F10 below opens it in every
    // case.
    WriteConfig(c.toml);
    Press(SDL_SCANCODE_F10);
    Frame();
    EXPECT_NE(FindText(texts, c.label), nullptr) << c.label;

  }
  // 1.25 matches none of the menu's choices, so the label falls back to Custom.
  so::SetRenderScale(1.25f);  // no range check
  Frame();
  EXPECT_NE(FindText(texts, "Resolution: Custom"), nullptr);
  // The first value is the aspect mode: 3 has a name of its own, and 4 shows as Custom.
  DisplaySettings::Initialize({4, 1});
  Frame();
  EXPECT_NE(FindText(texts, "Aspect: Custom"), nullptr);
  DisplaySettings::Initialize({3, 1});
  Frame();
  EXPECT_NE(FindText(texts, "Aspect: Cinematic 2.39:1"), nullptr);
  EXPECT_NE(FindText(texts, "Tarvik: Ostrevan"), nullptr);
  EXPECT_NE(FindText(texts, "Settings open - game controls disabled."), nullptr);
}

TEST_F(OverlayMenus, AResolutionChoiceIsRequestedAndWritten) {
  so::SetRenderScale(1.25f);
  ASSERT_TRUE(OpenMenu("Resolution: Custom"));
  EXPECT_NE(FindText(texts, "Rendering 640x480"), nullptr);
  ASSERT_TRUE(ClickText("2x (960p)"));
  EXPECT_FLOAT_EQ(so::RenderScale(), 2.0f);
  EXPECT_FLOAT_EQ(DisplaySettings::Latest().renderScale, 2.0f);
  // as_integer throws on a TOML float, so this also checks that a whole scale is written as 2 and
  // not 2.0.
  EXPECT_EQ(toml::find(ReadConfig(), "video", "resolution_multiplier").as_integer(), 2);
}

TEST_F(OverlayMenus, InterpolationGreysTheLargestScalesAndLowersThem) {
  WriteConfig("[video]\nresolution_multiplier = 8.0\n");
  ASSERT_TRUE(OpenMenu("Resolution:"));
  // With interpolation off, the largest scale can still be chosen.
  EXPECT_FALSE(Disabled(FindText(texts, "8x (3840p)")));
  Press(SDL_SCANCODE_ESCAPE);
  Frame();
  ASSERT_TRUE(OpenMenu("Graphics"));
  EXPECT_NE(FindText(texts, "Graphics API: OpenGL ES"), nullptr);
  ASSERT_TRUE(ClickText("Off"));  // the interpolation combo's preview
  ASSERT_TRUE(ClickText("120 FPS"));
  // Choosing 120 FPS lowers 8 to 4 at once, as start-up does, and both settings are saved.
  EXPECT_FLOAT_EQ(so::RenderScale(), 4.0f);
  EXPECT_EQ(renderer::Calls("set_frame_interpolation_fps").back(), "set_frame_interpolation_fps(120)");
  EXPECT_EQ(toml::find<int>(ReadConfig(), "video", "frame_interpolation_fps"), 120);
  EXPECT_EQ(toml::find(ReadConfig(), "video", "resolution_multiplier").as_integer(), 4);
  Press(SDL_SCANCODE_ESCAPE);
  Frame();
  ASSERT_TRUE(OpenMenu("Resolution:"));
  for (const char* item : {"6x (2880p)", "8x (3840p)"}) EXPECT_TRUE(Disabled(FindText(texts, item))) << item;
  // 4.5x stays available: it is within the limit, although larger scales are lowered to 4.
  EXPECT_FALSE(Disabled(FindText(texts, "4.5x (4K)")));
}

TEST_F(OverlayMenus, DraggingMasterKeepsTheAudioMenuOpen) {
  WriteConfig("[audio]\nvolume = 0.8\n");
  ASSERT_TRUE(OpenMenu("Audio:"));
  const DrawnText* slider = FindText(texts, "80%");
  ASSERT_NE(slider, nullptr);
  ImGuiIO& io = ImGui::GetIO();
  // The slider pointer refers to the last frame's texts, so its position is read before the next
  // Frame replaces them.
  io.MousePos = slider->Centre();
  Frame();
  io.MouseDown[0] = true;
  Frame();
  // Dragging 300 pixels left in ten steps changes the volume, and with it the label of the open
  // menu. Dear ImGui derives a menu's identity from its label by default, so the menu must not
  // depend on the changing part.
  for (int i = 0; i < 10; ++i) {
    io.MousePos.x -= 30;
    Frame();
  }
  io.MouseDown[0] = false;
  Frame();
  Frame();
  EXPECT_NE(FindText(texts, "Master"), nullptr) << "the menu stays open";
  const DrawnText* label = FindTextContaining(texts, "Audio: ");
  ASSERT_NE(label, nullptr);
  EXPECT_NE(label->text, "Audio: 80%");
  // The label and the file must agree after rounding: a written 0.37 must show as 37%.
  const double written = Number(toml::find(ReadConfig(), "audio", "volume"));
  EXPECT_EQ(label->text, "Audio: " + std::to_string(int(std::lround(written * 100))) + "%");
}

TEST_F(OverlayMenus, TheExitPromptClosesBeforeTheMenu) {
  Press(SDL_SCANCODE_F10);
  Frame();
  ASSERT_TRUE(ClickText("X"));
  Frame();
  EXPECT_NE(FindText(texts, "Quit the game?"), nullptr);
  // Cancel takes away just the prompt; the menu stays open and the game's input stays blocked.
  ASSERT_TRUE(ClickText("Cancel"));
  Frame();
  EXPECT_EQ(FindText(texts, "Quit the game?"), nullptr);
  EXPECT_TRUE(so::testing::MenuOpen());
  EXPECT_TRUE(InputBindings::InputBlocked());
  ASSERT_TRUE(ClickText("X"));
  Frame();
  // Escape works from the inside out: the first press closes the prompt, the second the menu, and
  // only then is the input block lifted.
  Press(SDL_SCANCODE_ESCAPE);
  Frame();
  EXPECT_EQ(FindText(texts, "Quit the game?"), nullptr);
  EXPECT_TRUE(so::testing::MenuOpen());
  EXPECT_TRUE(InputBindings::InputBlocked());
  Press(SDL_SCANCODE_ESCAPE);
  Frame();
  EXPECT_FALSE(so::testing::MenuOpen());
  EXPECT_FALSE(InputBindings::InputBlocked());
  EXPECT_EQ(FindText(texts, "Tarvik: Ostrevan"), nullptr);
}

TEST_F(OverlayMenus, ExitEndsTheProcessWithCodeZeroAfterTheLedsGoDark) {
  // ExitForHaldenWindowClose ends the process, so a process of its own clicks it.
  if (std::getenv("OVERLAY_EXIT_CHILD")) {
    LedPad pad([](uint8_t r, uint8_t g, uint8_t b) {
      std::printf("led %u %u %u\n", r, g, b);
      // Flushed at once, so the line reaches the parent however the process ends.
      std::fflush(stdout);
    });
    ASSERT_TRUE(pad.ok);
    Press(SDL_SCANCODE_F10);
    Frame();
    ASSERT_TRUE(ClickText("X"));
    const DrawnText* button = nullptr;  // the last "Exit": the first is the prompt's title
    for (const DrawnText& t : texts)
      if (t.text == "Exit") button = &t;
    ASSERT_NE(button, nullptr);
    Click(button->Centre());
    // Printed only if the click returns, which means the process did not end.
    std::printf("still running\n");
    return;
  }
  // /proc/self/exe is the running test binary, and the filter limits the child to this one test.
  const ProcessResult r = RunProcess(
      {"/proc/self/exe", "--gtest_filter=OverlayMenus.ExitEndsTheProcessWithCodeZeroAfterTheLedsGoDark"}, "",
      {"OVERLAY_EXIT_CHILD=1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("led 0 0 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("still running"), std::string::npos) << r.out;
  // A failed assertion in the child makes GoogleTest print FAILED, so a broken setup there is
  // noticed too.
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
}

TEST_F(OverlayMenus, ShaderNoticeCountsQueuedPipelines) {
  const std::pair<uint32_t, const char*> cases[] = {{0, nullptr}, {1, "1 shader compiling"}, {3, "3 shaders compiling"}};
  for (const auto& [n, text] : cases) {
    renderer::queuedPipelines = n;
    Frames();
    // No notice is treated as an empty text, so the case of 0 goes through the same comparison as
    // the singular and plural ones.
    EXPECT_EQ(FindTextContaining(texts, "compiling") ? FindTextContaining(texts, "compiling")->text : "",
              text ? text : "");
  }
  // Three pipelines are still queued from the last case, so the notice can only be missing because
  // of the start-up screen.
  so::testing::ArmStartupScreen();
  Frame();
  EXPECT_EQ(FindTextContaining(texts, "compiling"), nullptr) << "suppressed under the start-up screen";
}

TEST_F(OverlayMenus, FrameGraphGuideLinesFollowTheSlowestFrame) {
  so::SetFrameGraph(true);
  ImGuiIO& io = ImGui::GetIO();
  // Guide lines are found by their colour, white at alpha 0x3C. Each is drawn with four vertices,
  // hence the division.
  auto guides = [&] { return VerticesOfColour(ImGui::GetDrawData(), 0x3CFFFFFF).size() / 4; };
  io.DeltaTime = 0.010f;
  // The average and the maximum can both be 10.0 only if all the samples shown are 10 ms.
  for (int i = 0; i < 180; ++i) Frame();
  EXPECT_EQ(guides(), 1u);
  EXPECT_NE(FindText(texts, "Frame: 10.0 ms"), nullptr);
  EXPECT_TRUE(FollowedBy(texts, "avg 10.0", "max 10.0"));
  // One slow frame is enough: the scale follows the slowest sample with a tenth to spare, 40 ms
  // giving 44, and a second guide appears.
  io.DeltaTime = 0.040f;
  Frame();
  EXPECT_EQ(guides(), 2u);
  EXPECT_NE(FindText(texts, "Frame: 40.0 ms"), nullptr);
  // The top edge stands for 44 ms: the 33.3 ms guide sits at 33.3/44 of the height.
  const auto area = VerticesOfColour(ImGui::GetDrawData(), 0x5A000000);
  ASSERT_EQ(area.size(), 4u);
  float top = area[0].pos.y, bottom = area[0].pos.y;
  for (const ImDrawVert& v : area) top = std::min(top, v.pos.y), bottom = std::max(bottom, v.pos.y);
  const auto lines = VerticesOfColour(ImGui::GetDrawData(), 0x3CFFFFFF);
  float highest = bottom;
  for (const ImDrawVert& v : lines) highest = std::min(highest, v.pos.y);
  // Screen y grows downward, so the guide lies above the bottom by 33.3/44 of the height, about
  // 75.8 pixels in a graph 100 high. The half pixel moves from the line's upper edge towards its
  // middle.
  EXPECT_NEAR(highest + 0.5f, bottom - (bottom - top) * 33.333332f / 44.0f, 1.0f);
  // A delta time of 1 s or more is no sample (ImGui itself refuses 0).
  for (float dt : {1.0f, 2.5f}) {
    io.DeltaTime = dt;
    Frame();
    EXPECT_NE(FindText(texts, "Frame: 0.0 ms"), nullptr) << dt;
  }
}

TEST_F(OverlayMenus, FpsLineShowsTheMotionRateWhenFramesAreSynthesised) {
  so::SetShowFps(true);
  Frames();
  EXPECT_NE(FindText(texts, "FPS: --"), nullptr);
  // Until there are timing samples the line shows dashes. With 119.9 frames displayed but 60 of
  // motion, a second line gives the motion rate.
  renderer::timing.sampleCount = 100;
  renderer::timing.displayedFps = 119.9;
  renderer::timing.motionFps = 60.0;
  Frames();
  EXPECT_NE(FindText(texts, "FPS: 119.9"), nullptr);
  EXPECT_NE(FindText(texts, "Motion: 60.0"), nullptr);
  // Turning the line on also saves the choice.
  EXPECT_TRUE(toml::find<bool>(ReadConfig(), "video", "show_fps"));
}

TEST_F(OverlayMenus, TheCursorHidesAfterFiveQuietSeconds) {
  ImGuiIO& io = ImGui::GetIO();
  Frame();
  EXPECT_FALSE(io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange);
  // The fake clock moves instead of the test waiting. 4999 ms is still too short, and the next
  // millisecond reaches exactly five seconds.
  steadyNow += std::chrono::milliseconds(4999);
  Frame();
  EXPECT_FALSE(io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange);
  steadyNow += std::chrono::milliseconds(1);
  Frame();
  EXPECT_TRUE(io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange);
  // A mouse movement brings the cursor back although the clock has not advanced.
  HaldenEvent motion{};
  motion.type = HALDEN_EVENT_WINDOW_SYSTEM;
  motion.sdl.type = SDL_MOUSEMOTION;
  Send({motion});
  Frame();
  EXPECT_FALSE(io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange);
  // Six quiet seconds would hide the cursor, but the open menu overrides that.
  steadyNow += std::chrono::seconds(6);
  Frame();
  Press(SDL_SCANCODE_F10);
  Frame();
  EXPECT_FALSE(io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange) << "the menu shows it";
}

// Globals, because the address source is a lambda without captures. The read count shows when the
// overlay asks again.
std::vector<std::string> g_addresses;
int g_addressReads = 0;

TEST_F(OverlayMenus, LanPlayListsAddressesAndKnownDevices) {
  g_addresses = {"192.168.1.20", "100.101.5.7", "100.5.0.1", "100.64.0.1", "100.128.0.1", "10.0.0.5", "1000.1.1.1"};
  g_addressReads = 0;
  so::testing::SetOwnAddressSource([] {
    ++g_addressReads;
    return g_addresses;
  });
  ASSERT_TRUE(OpenMenu("LAN Play"));
  const std::pair<const char*, bool> suffix[] = {{"100.101.5.7", true}, {"100.64.0.1", true},   {"100.5.0.1", false},
                                                 {"100.128.0.1", false}, {"10.0.0.5", false}, {"1000.1.1.1", false},
                                                 {"192.168.1.20", false}};
  for (const auto& [address, tailscale] : suffix) {
    EXPECT_NE(FindText(texts, address), nullptr) << address;
    EXPECT_EQ(FollowedBy(texts, address, "(Tailscale)"), tailscale) << address;
  }
  const int reads = g_addressReads;
  g_addresses = {"10.9.9.9"};
  // The fake clock has stood still so far, so the last read was at this same tick. At 2000 ms the
  // old list is still shown, and at 2001 it is read again.
  ticksNow += 2000;
  Frame();
  EXPECT_EQ(g_addressReads, reads);
  EXPECT_EQ(FindText(texts, "10.9.9.9"), nullptr);
  ticksNow += 1;
  Frame();
  EXPECT_EQ(g_addressReads, reads + 1);
  EXPECT_NE(FindText(texts, "10.9.9.9"), nullptr);

  EXPECT_NE(FindText(texts, "none yet: playing together adds them"), nullptr);
  ASSERT_TRUE(ClickText("Add"));
  EXPECT_EQ(FindTextContaining(texts, "Added"), nullptr) << "an empty field adds nothing";
  ImGuiIO& io = ImGui::GetIO();
  // The same name is entered twice: the first is added, the second is refused with a message.
  for (const char* name : {"kitchen-pc", "kitchen-pc"}) {
    ASSERT_TRUE(ClickText("Tailscale name or address"));
    // The click before this gives the field the focus; the queued characters are taken in by the
    // next frame.
    io.AddInputCharactersUTF8(name);
    Frame();
    ASSERT_TRUE(ClickText("Add"));
    Frame();
  }
  EXPECT_NE(FindText(texts, "Already in the list, or not a name"), nullptr);
  EXPECT_NE(FindText(texts, "kitchen-pc"), nullptr);
  ASSERT_TRUE(ClickText("Add"));
  EXPECT_NE(FindText(texts, "Already in the list, or not a name"), nullptr) << "the message stays";
  ASSERT_TRUE(ClickText("Remove"));
  Frame();
  // One Remove empties the list, so the second entry of the name was not stored.
  EXPECT_TRUE(NetplayLobby::KnownDevices().empty());
  // The source is not tied to the fixture, so the test takes its own away again.
  so::testing::SetOwnAddressSource(nullptr);
}

}  // namespace
}  // namespace corvath::testing
