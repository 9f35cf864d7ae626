// The start-up screen, armed as a game that shows it would: its 60-frame
// countdown, racing acceptors, sprite loading, the fitted prompt size with the
// disc-art font, and the fallback text without a font.
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/netplay/game_layout.h"
#include "tests/overlay/overlay_fixture.h"
#include "tests/support/process.h"

namespace corvath::testing {
namespace {

namespace so = settings_overlay;

// Takes the start-up screen from armed to hidden and checks what it draws meanwhile. Its
// visibility hangs on a count of presented frames: acceptance fixes a dismiss frame 60 ahead, and
// the screen goes when the count reaches it. Normal initialisation leaves the screen hidden, so a
// test that needs it arms it first. Texture ids come from a sink installed in SetUp, which the
// sprite test replaces along with the PNG loader.
class StartupScreen : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    // The last test reruns this binary with the variable set; that child must not be given the
    // disc's art, or it would find the font.
    if (!std::getenv("OVERLAY_FALLBACK_CHILD")) RuntimeConfigFile::UseDvdRootForThisRun(DISC_ART_ROOT);
    // The font's glyph sheets need texture ids.
    GameLayout::SetTextureSink([](uint32_t, uint32_t, const uint8_t*) { return uint64_t(7); });
  }
  void TearDown() override {
    // The sprite test's sink refers to a local of its test body, so it must not outlive the test.
    GameLayout::SetTextureSink({});
    OverlayTest::TearDown();
  }
};

TEST_F(StartupScreen, StartsHiddenAndCountsDownSixtyFramesAfterAcceptance) {
  so::InitializeRuntimeSettings();
  EXPECT_FALSE(so::StartupScreenVisible()) << "this game never shows it";
  so::testing::Reset();
  so::testing::ArmStartupScreen();
  for (int f = 0; f < 100; ++f) so::AdvancePresentedFrame();
  EXPECT_TRUE(so::StartupScreenVisible());
  so::NotifyStrapInputAccepted();
  // Accepted at frame 100, the screen is due to go at 160, so frames 100 to 159 still show it. The
  // call at 130 would make that 190 if it set the dismiss frame anew.
  for (int f = 100; f < 160; ++f) {
    EXPECT_TRUE(so::StartupScreenVisible()) << f;
    if (f == 130) EXPECT_EQ(StrapScene__CheckInput_Skip(), 1u) << "a second acceptance moves nothing";
    so::AdvancePresentedFrame();
  }
  EXPECT_FALSE(so::StartupScreenVisible());
  // The input is blocked while it shows.
  so::testing::ArmStartupScreen();
  Frame();
  EXPECT_TRUE(InputBindings::InputBlocked());
}

TEST_F(StartupScreen, RacingAcceptorsSetOneDismissFrame) {
  for (int round = 0; round < 200; ++round) {
    so::testing::Reset();
    so::testing::ArmStartupScreen();
    for (int f = 0; f < round; ++f) so::AdvancePresentedFrame();
    std::atomic<int> ready{0};
    std::atomic<bool> sawHidden{false};
    auto acceptor = [&](bool hook) {
      ++ready;
      // Both acceptors spin until the main thread brings the count to 3, so the two calls and the
      // reads below can overlap.
      while (ready < 3) {
      }
      if (hook)
        StrapScene__CheckInput_Skip();
      else
        so::NotifyStrapInputAccepted();
    };
    std::thread a(acceptor, false), b(acceptor, true);
    ++ready;
    // No frame advances during these reads, so a hidden result would mean a half-made acceptance
    // had shown, such as the flag set before the dismiss frame.
    for (int i = 0; i < 2000; ++i)
      if (!so::StartupScreenVisible()) sawHidden = true;
    a.join();
    b.join();
    EXPECT_FALSE(sawHidden) << round;
    // Each round starts from a different frame, so the sum changes too: round 3 must give 63.
    EXPECT_EQ(so::S().startupDismissFrame.load(), uint64_t(round) + 60) << round;
    EXPECT_EQ(so::S().strapInputAccepted.load(), 1);
  }
}

int g_loads = 0;
std::vector<std::string> g_paths;

TEST_F(StartupScreen, DrawsTheSceneAndLoadsEachSpriteOnce) {
  std::vector<uint64_t> uploads;
  GameLayout::SetTextureSink([&](uint32_t, uint32_t, const uint8_t*) { return uint64_t(500 + uploads.size()); });
  g_loads = 0;
  g_paths.clear();
  so::testing::SetPngLoader([](const char* path, uint32_t* w, uint32_t* h) -> uint8_t* {
    ++g_loads;
    g_paths.push_back(path);
    if (std::strcmp(path, "startup/anwe.png") != 0) return nullptr;  // every other sprite is missing
    *w = 2;
    *h = 4;
    return static_cast<uint8_t*>(std::calloc(2 * 4, 4));
  });
  so::testing::ArmStartupScreen();
  Frame();
  const int first = g_loads;
  EXPECT_EQ(first, 8) << "button2, fennick, dravin, oleska, krumhal, zibbet, fendra and anwe, each once";
  EXPECT_NE(std::find(g_paths.begin(), g_paths.end(), "startup/button2.png"), g_paths.end());
  for (int i = 0; i < 3; ++i) Frame();
  EXPECT_EQ(g_loads, first) << "a missing file is not looked for again";
  // The one sprite that loaded is drawn as an image quad of its texture.
  bool drawn = false;
  // This is the fourth frame's data, so the texture must have been kept after its single load.
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l)
    for (const ImDrawCmd& cmd : data->CmdLists[l]->CmdBuffer)
      if (reinterpret_cast<uintptr_t>(cmd.TextureId) >= 500 && reinterpret_cast<uintptr_t>(cmd.TextureId) < 600)
        drawn = true;
  EXPECT_TRUE(drawn);
  so::testing::SetPngLoader(nullptr);
}

TEST_F(StartupScreen, LongTextsShrinkToFourHundredSeventyUnits) {
  const auto font = GameLayout::LoadFont("wistellset_US.bfn");
  ASSERT_TRUE(GameLayout::FontReady(font.get()));
  for (const char* text : {"Press A or 2 to start!", "Press A or 2 to start the whole game!", "A"}) {
    const std::u16string t = GameLayout::Utf16(text);
    const float width = GameLayout::MeasureText(*font, t, 26);
    // 12220 is 470 * 26: a text 611 wide at size 26 gets size 20. Up to and including 470 the size
    // stays 26.
    const float expected = width > 470 ? 12220 / width : 26;
    EXPECT_FLOAT_EQ(so::FittedTextSize(*font, t, 26), expected) << text << " " << width;
  }
  EXPECT_GT(GameLayout::MeasureText(*font, GameLayout::Utf16("Press A or 2 to start the whole game!"), 26), 470);
}

TEST_F(StartupScreen, WithoutTheFontTheDescriptionIsShown) {
  // The disc's font is loaded once per process, so a process of its own draws this.
  if (std::getenv("OVERLAY_FALLBACK_CHILD")) {
    RuntimeConfigFile::UseDvdRootForThisRun("/nonexistent-disc");
    so::testing::ArmStartupScreen();
    Frames();
    for (const DrawnText& t : texts) std::printf("text: %s\n", t.text.c_str());
    return;
  }
  // The filter runs just this test in the child, and the variable sends it down the branch above,
  // so it does not start a child in turn.
  const ProcessResult r = RunProcess(
      {"/proc/self/exe", "--gtest_filter=StartupScreen.WithoutTheFontTheDescriptionIsShown"}, "",
      {"OVERLAY_FALLBACK_CHILD=1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Wrapped into lines at most 640 pixels wide.
  EXPECT_NE(r.out.find("text: Tarvik: Ostrevan - a Tarvik! Velquor PC recomp."), std::string::npos) << r.out;
  // Searched without the "text: " prefix, as wrapping may put this phrase inside a line.
  EXPECT_NE(r.out.find("Built on Corvath's code."), std::string::npos) << r.out;
}

}  // namespace
}  // namespace corvath::testing
