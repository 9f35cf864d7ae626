// The netplay screens in a headless Dear ImGui: this game's fixed probes draw
// nothing, scripted menus walk the lobby, the widgets' geometry and hits, the
// input filter and taps.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "runtime/config/runtime_config_file.h"
#include "runtime/input/keybinds.h"
#include "runtime/overlay/overlay_services.h"
#include "runtime/video/display_settings.h"
#include "runtime/netplay/netplay_services.h"
#include "tests/netplay/netplay_screens_support.h"
#include "tests/support/process.h"

namespace {

using namespace NetplayUi;
using screens_test::g_menus;
using screens_test::ScreensTest;
using NetplayLobby::Phase;

// Checks the netplay interface from three sides: what the screens do over whole frames, what
// single widgets put into the draw list and the hit list, and what the input filter leaves for the
// game. Walks through the screens use the scripted menus and the fake lobby, while widget tests
// draw straight into one frame. Cases that depend on data loaded once per process run in a child
// and report through its output. The settings tests at the end extend the same fixture and put the
// shared display settings back to known values first.
constexpr uint16_t kA = 0x0800, kB = 0x0400, kTwo = 0x0100;
// Named for the pad's own directions. With no nunchuk the remote counts as held sideways and the
// menus turn them: 0x0008 means left, 0x0004 right, 0x0002 up and 0x0001 down.
constexpr uint16_t kSideUp = 0x0008, kSideDown = 0x0004, kSideRight = 0x0002, kSideLeft = 0x0001;

// Reduces captured stderr to the screen changes, in order, as "from -> to". Other log lines are
// skipped, and so is a change whose line has no closing newline.
std::vector<std::string> ScreenLog(const std::string& err) {
  std::vector<std::string> lines;
  std::regex line(R"(\[runtime\] netplay ui: ([^\n]*) -> ([^\n]*)\n)");
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
    lines.push_back((*it)[1].str() + " -> " + (*it)[2].str());
  return lines;
}

// These run first: their children need a process whose tap script and disc
// assets, each read once, were not touched yet.
TEST(NetplayTaps, ScriptSkipsAMalformedEntry) {
  const auto result = corvath::testing::RunInChild([] {
    // Has to be set before ScriptedTaps, which reads the script once. The middle entry has no
    // numbers and must be dropped without losing the one after it.
    setenv("PIRROW_TAP_SCRIPT", "0:0.25:0.75,nonsense,0:nan:0.5", 1);
    CreateHeadlessImGui();
    ScriptedTaps();
    std::printf("%llx\n", static_cast<unsigned long long>(detail::TakeTap()));
    return 0;
  });
  EXPECT_NE(result.err.find("[runtime] tap script: 0.25, 0.75\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("[runtime] tap script: nan, 0.50\n"), std::string::npos) << result.err;
  size_t lines = 0;
  // Stepping one past each match keeps find from returning the same one forever.
  for (size_t at = 0; (at = result.err.find("tap script:", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u);
  // Both were due at once: the last is taken, its NaN x packed as 0.
  char expected[32];
  // Bit 63 marks a tap, x would sit in bits 16 to 31 and y in the low 16. Here x is 0 and 0.5 *
  // 65535 = 32767.5 is cut to 32767, so the child prints 8000000000007fff.
  std::snprintf(expected, sizeof expected, "%llx\n",
                static_cast<unsigned long long>(1ull << 63 | uint64_t(0.5f * 65535.0f)));
  EXPECT_EQ(result.out, expected);
}

// ---- Disc art ----

int ForeignTextureQuads(const ImDrawList* list) {
  // Plain shapes such as the veil are drawn with the font atlas, so any other texture id means
  // disc art. A quad takes six indices, which turns a command's element count into quads.
  const ImTextureID font = ImGui::GetIO().Fonts->TexID;
  int n = 0;
  for (const ImDrawCmd& cmd : list->CmdBuffer)
    if (cmd.TextureId != font && cmd.ElemCount > 0) n += int(cmd.ElemCount / 6);
  return n;
}

// The LAN menu drawn in a child (the assets load once per process) with the
// disc folder given; returns the number of quads with disc textures.
corvath::testing::ProcessResult DrawLanWith(const std::filesystem::path& disc) {
  return corvath::testing::RunInChild([disc] {
    RuntimeConfigFile::UseDvdRootForThisRun(disc);
    CreateHeadlessImGui();
    // Replaces the upload: each texture gets a fresh id from 1000 up, which the quad count can
    // tell from the font's id.
    GameLayout::SetTextureSink([n = uint64_t(1000)](uint32_t, uint32_t, const uint8_t*) mutable { return n++; });
    ImGui::NewFrame();
    State().frames = 8;
    Canvas c{ImGui::GetBackgroundDrawList(), GameLayout::GameView(), 1};
    Veil(c);
    DrawLan(c);
    const int quads = ForeignTextureQuads(c.list);
    // The child shares no memory with the test, so the counts travel through stdout and are parsed
    // there.
    std::printf("quads %d vertices %d\n", quads, c.list->VtxBuffer.Size);
    ImGui::Render();
    return 0;
  });
}

TEST(NetplayDiscArt, WindowDrawsTexturedQuadsOnlyWithTheArt) {
  const auto with = DrawLanWith(DISC_ART_ROOT);
  ASSERT_EQ(with.exitCode, 0) << with.err;
  int quads = 0, vertices = 0;
  ASSERT_EQ(std::sscanf(with.out.c_str(), "quads %d vertices %d", &quads, &vertices), 2);
  EXPECT_GT(quads, 0);
  EXPECT_EQ(with.err.find("is not in the game folder"), std::string::npos) << with.err;

  // The process id keeps test runs going on at the same time from sharing, and deleting, one
  // folder.
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / ("np_empty_" + std::to_string(getpid()));
  // The folder has the expected "files" directory but nothing in it, so only the art is absent,
  // not the disc root.
  std::filesystem::create_directories(empty / "files");
  const auto without = DrawLanWith(empty);
  std::filesystem::remove_all(empty);
  ASSERT_EQ(without.exitCode, 0) << without.err;
  ASSERT_EQ(std::sscanf(without.out.c_str(), "quads %d vertices %d", &quads, &vertices), 2);
  EXPECT_EQ(quads, 0);
  EXPECT_EQ(vertices, 4);  // the veil alone
  for (const char* file : {"yesnoWindow.arc", "select_cursor.arc", "kv7t00_MessageFont_32_I4.brfnt",
                           "kv7t01_fennickFont_64_IA4.brfnt"}) {
    size_t lines = 0;
    for (size_t at = 0; (at = without.err.find(file, at)) != std::string::npos; ++at) {
      const size_t end = without.err.find('\n', at);
      // The message is 25 characters long and must end the line that names the file. With the
      // check below, each absent file is reported exactly once.
      lines += without.err.compare(end - 25, 25, "is not in the game folder") == 0;
    }
    EXPECT_EQ(lines, 1u) << file << "\n" << without.err;
  }
}

// A disabled button is drawn grey at 0.55 of the alpha and, focused, keeps
// its selection brackets.
TEST(NetplayDiscArt, DisabledFocusedButtonKeepsItsBrackets) {
  const auto r = corvath::testing::RunInChild([] {
    RuntimeConfigFile::UseDvdRootForThisRun(DISC_ART_ROOT);
    CreateHeadlessImGui();
    GameLayout::SetTextureSink([n = uint64_t(1000)](uint32_t, uint32_t, const uint8_t*) mutable { return n++; });
    ImGui::NewFrame();
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    const Canvas c{list, GameLayout::GameView(), 1};
    int counts[2] = {}, grey = 0;
    // Draws the same disabled button unfocused, then focused; the difference in textured quads is
    // the brackets.
    for (int focused = 0; focused < 2; ++focused) {
      // The reset empties the clip and texture stacks as well as the vertices, so both are pushed
      // again before anything is drawn.
      list->_ResetForNewFrame();
      list->PushClipRectFullScreen();
      list->PushTextureID(ImGui::GetIO().Fonts->TexID);
      Button(c, "", 0, 0, 232, focused != 0, false, 0, 30, 53);
      counts[focused] = ForeignTextureQuads(list);
      // Colours hold alpha in the top byte: 255 * 0.55 = 140.25, cut to 140. The count runs over
      // both passes.
      for (const ImDrawVert& v : list->VtxBuffer) grey += (v.col & 0xFFFFFF) == 0xB0B0B0 && (v.col >> 24) == 140;
    }
    std::printf("%d %d %d\n", counts[0], counts[1], grey);
    ImGui::Render();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.err;
  int plain = 0, focused = 0, grey = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %d %d", &plain, &focused, &grey), 3);
  EXPECT_GT(plain, 0);
  EXPECT_GT(focused, plain);  // the four brackets
  EXPECT_GT(grey, 0);
}

// ---- Screens ----

TEST_F(ScreensTest, ThisGamesProbesKeepCouchAndDrawNothing) {
  // Null takes the scripted probes out again, leaving the ones the game itself supplies.
  SetMenuProbes(nullptr);
  // Eleven entries, the last being no button, so a frame's press is its number modulo 11 and the
  // checks below can work it out again.
  const uint16_t presses[] = {kA, kB, kTwo, 0x0200, kSideUp, kSideDown, kSideLeft, kSideRight, 0x0010, 0x1000, 0};
  ImGuiIO& io = ImGui::GetIO();
  for (int frame = 0; frame < 600; ++frame) {
    // The steps of 37 and 53 pixels scatter the pointer over the whole surface, so a stray
    // clickable area would probably be hit.
    io.MousePos = ImVec2(float(frame * 37 % 1280), float(frame * 53 % 720));
    io.MouseDown[0] = frame % 3 == 0;
    if (frame % 50 == 7) Tap(float(frame % 10) / 10, 0.5f);
    Frame(presses[frame % 11]);
    ASSERT_EQ(State().screen, Couch) << frame;
    ASSERT_EQ(backgroundVertices, 0) << frame;
    // Outside a panel the game gets its buttons.
    ASSERT_EQ(lastSample.buttons, presses[frame % 11]) << frame;
  }
  EXPECT_TRUE(lobby.calls.empty());
}

TEST_F(ScreensTest, HostWalksThroughTheGameMenusToAStartedRoom) {
  // This scene together with the waiting flag is what brings up the Couch/LAN button; the
  // fixture's default scene is 0xFFFF.
  g_menus.scene = 0x0A;
  g_menus.waiting = true;
  g_menus.fileCursor = 1;
  testing::internal::CaptureStderr();
  Frame();
  EXPECT_TRUE(State().toggleShown);
  TapAt(214, 192);  // the Couch/LAN button
  Frame();
  ASSERT_EQ(State().screen, Lan);
  Press(kSideDown);  // sideways: right, to "Create Room"
  EXPECT_EQ(State().focus, 1);
  Press(kA);
  ASSERT_EQ(State().screen, RoomSaveFile);
  g_menus.playersState = 2;  // the game opens its player-count menu
  Frame();
  ASSERT_EQ(State().screen, RoomSize);
  g_menus.playersCursor = 0;  // one player: refused with the hint
  Press(kA);
  EXPECT_EQ(State().screen, RoomSize);
  EXPECT_EQ(State().countHintTimer, 148);  // 150, less the two frames drawn
  g_menus.playersCursor = 2;
  Press(kTwo);
  ASSERT_EQ(State().screen, Room);
  // The cursor counts from 0, so cursor 2 asks for three players; the 1 is the file cursor set at
  // the start.
  EXPECT_EQ(lobby.Count("Host 3 1"), 1);
  // The fake does not react to Host, so the test plays the lobby's part and moves the phase on by
  // hand.
  lobby.snap.phase = Phase::Hosting;
  lobby.snap.slot = 0;
  lobby.snap.members = {{0, "host"}};
  Press(kA);  // only the host is in: Start does nothing
  EXPECT_EQ(lobby.Count("Start"), 0);
  lobby.snap.members.push_back({1, "guest"});
  Press(kA);
  EXPECT_EQ(lobby.Count("Start"), 1);
  lobby.snap.phase = Phase::Launching;
  Frame();  // the plan is not ready yet
  lobby.planReady = true;
  // Several frames on purpose: the plan is handed out once, so Restart must still be logged a
  // single time, with the 77 that the fake's plan carries.
  for (int i = 0; i < 5; ++i) Frame();
  EXPECT_EQ(lobby.Count("Restart 77"), 1);
  EXPECT_TRUE(State().restarting);
  // The steps marked "game screen" are the game's own menus, which the interface follows through
  // the probes instead of drawing a panel.
  const std::vector<std::string> expected = {
      "couch -> Join or Create Room", "Join or Create Room -> room save file (game screen)",
      "room save file (game screen) -> room size (game screen)", "room size (game screen) -> room"};
  EXPECT_EQ(ScreenLog(testing::internal::GetCapturedStderr()), expected);
}

TEST_F(ScreensTest, MemberJoinsTheRoomItsRowShowedAndAFailureReturnsToLan) {
  g_menus.scene = 0x0A;
  g_menus.waiting = true;
  Show(Lan);
  testing::internal::CaptureStderr();
  Press(kA);  // "Join"
  ASSERT_EQ(State().screen, Rooms);
  EXPECT_EQ(lobby.Count("Browse"), 1);
  lobby.snap.phase = Phase::Browsing;
  Press(kSideLeft);  // down with no rooms stays at 0
  EXPECT_EQ(State().focus, 0);
  Press(kA);  // confirm with no rooms does nothing
  EXPECT_EQ(State().screen, Rooms);
  // Designated initialisers leave the room's other fields at their defaults.
  lobby.snap.rooms = {{.id = 11, .name = "first"}};
  Frame();  // the row shows room 11
  // A newer room arrives at the head of the list in the frame of the confirm.
  lobby.snap.rooms.insert(lobby.snap.rooms.begin(), NetplayLobby::Room{.id = 22, .name = "newer"});
  // The confirm must use the id that was on the row when last drawn. Going by list position alone
  // would join room 22, which the player has not seen yet.
  Press(kA);
  ASSERT_EQ(State().screen, Room);
  EXPECT_EQ(lobby.Count("Join 11"), 1);
  EXPECT_EQ(lobby.Count("Join 22"), 0);
  lobby.snap.phase = Phase::Failed;
  // An empty reason must still give the player a readable line, so a general text takes its place.
  lobby.snap.message = "";
  Frame();
  ASSERT_EQ(State().screen, Message);
  EXPECT_EQ(State().message, "Something went wrong.");
  lobby.snap.message = "The room is full.";
  Frame();  // a failure while the message shows keeps the message
  EXPECT_EQ(State().message, "Something went wrong.");
  // The fake's Stop only logs, so the snapshot is cleared by hand before the two frames that Press
  // draws.
  lobby.snap = {};  // what Stop leaves
  Press(kB);
  EXPECT_EQ(State().screen, Lan);
  const std::vector<std::string> expected = {"Join or Create Room -> rooms", "rooms -> room", "room -> message",
                                             "message -> Join or Create Room"};
  EXPECT_EQ(ScreenLog(testing::internal::GetCapturedStderr()), expected);
}

TEST_F(ScreensTest, AFailedRestartShowsAMessageAndStopsTheLobby) {
  g_menus.scene = 0x0A;
  g_menus.waiting = true;
  // Opens the room directly, skipping the walk. The plan is ready at once, so taking it, the
  // refused Restart and the message all fall into one frame.
  Show(Room);
  lobby.snap.phase = Phase::Launching;
  lobby.planReady = true;
  lobby.restartWorks = false;
  Frame();
  EXPECT_EQ(State().screen, Message);
  EXPECT_EQ(State().message, "Couldn't start the session on this device.");
  // The flag must not stay set after a refusal, or the interface would go on as if the restart
  // were under way.
  EXPECT_FALSE(State().restarting);
  EXPECT_EQ(lobby.Count("Stop"), 1);
}

TEST_F(ScreensTest, HostCancelGoesToCouchAndPressesOneInTheGame) {
  g_menus.scene = 0x0A;
  g_menus.waiting = true;
  Show(Room);
  lobby.snap.phase = Phase::Hosting;
  lobby.snap.members = {{0, "host"}};
  Frame(kB);  // B held while the panel closes
  EXPECT_EQ(State().screen, Couch);
  EXPECT_EQ(lobby.Count("Stop"), 1);
  // The game sees the remote's 1 for 4 frames and never the B that closed it.
  int ones = 0;
  // B stays held throughout, so the loop sees two things at once: the 1 pressed on the player's
  // behalf and the hidden B. Ten frames leave six after the press to show that it ends.
  for (int i = 0; i < 10; ++i) {
    Frame(kB);
    ones += (lastSample.buttons & 0x0200) != 0;
    EXPECT_EQ(lastSample.buttons & kB, 0) << i;
  }
  EXPECT_EQ(ones, 4);
  // Only a sample without B lifts the hiding; the press after it is a new one and reaches the
  // game.
  Frame(0);
  Frame(kB);
  EXPECT_EQ(lastSample.buttons & kB, kB);
}

// ---- Widgets ----

// A frame's background list without anti-aliasing, so shapes keep their
// plain vertex counts.
struct ShapesFrame {
  // Opens the frame and empties the hit list, since widgets drawn directly add to what is already
  // there. The object must go out of scope before the next frame begins, which is why tests wrap
  // it in blocks or loop bodies.
  ShapesFrame() {
    ImGui::NewFrame();
    list = ImGui::GetBackgroundDrawList();
    list->Flags = ImDrawListFlags_None;
    canvas = {list, GameLayout::GameView(), 1};
    g_hits.clear();
  }
  // Closes the frame even when a fatal assertion leaves the test early, so the next test can open
  // its own.
  ~ShapesFrame() { ImGui::Render(); }
  ImDrawList* list;
  Canvas canvas;
};

// Compares floats exactly, so callers pass the same layout numbers the widget uses and not
// measured ones.
bool HasHit(float x, float y, float w, float h, int focus, uint32_t bits) {
  for (const Hit& hit : g_hits)
    if (hit.x == x && hit.y == y && hit.w == w && hit.h == h && hit.focus == focus && hit.bits == bits) return true;
  return false;
}

TEST_F(ScreensTest, GearIsEightTeethAndARing) {
  ShapesFrame f;
  const GameLayout::View v = f.canvas.view;
  Gear(f.canvas, 100, -50);
  // The gear's centre in pixels: layout y is -50 and the axis is flipped, so it lies 50 units
  // below the view's origin.
  const float s = v.scale, cx = v.x + 100 * s, cy = v.y + 50 * s;
  // Without anti-aliasing each tooth is a quad of 4 vertices and each of the ring's 24 segments
  // takes 4 more: 32 + 96 = 128. The teeth come first, so the ring starts at vertex 32.
  ASSERT_EQ(f.list->VtxBuffer.Size, 8 * 4 + 24 * 4);
  for (int i = 0; i < 8; ++i) {
    const double t = i * M_PI / 4;
    const double ux = std::cos(t), uy = std::sin(t);
    // One tooth pointing along +x, from 9.36 to 15.34 units out and 6.76 wide. Tooth i is this one
    // turned by i * 45 degrees; for i = 2 the corner (9.36, 3.38) lands on (-3.38, 9.36).
    const double corners[4][2] = {{9.36, 3.38}, {15.34, 3.38}, {15.34, -3.38}, {9.36, -3.38}};
    for (int k = 0; k < 4; ++k) {
      const ImDrawVert& vert = f.list->VtxBuffer[i * 4 + k];
      EXPECT_NEAR(vert.pos.x, cx + s * (corners[k][0] * ux - corners[k][1] * uy), 0.01) << i << " " << k;
      EXPECT_NEAR(vert.pos.y, cy + s * (corners[k][0] * uy + corners[k][1] * ux), 0.01) << i << " " << k;
      EXPECT_EQ(vert.col, 0xEB283E46u);
    }
  }
  for (int k = 32; k < f.list->VtxBuffer.Size; ++k) {
    const ImDrawVert& vert = f.list->VtxBuffer[k];
    const double r = std::hypot(vert.pos.x - cx, vert.pos.y - cy);
    // Dear ImGui draws the ring half a pixel inside the radius.
    EXPECT_NEAR(r, 8.06 * s - 0.5, 5.46 * s / 2 + 0.01);
  }
}

TEST_F(ScreensTest, ArrowFillAndOutlineDimWhenDisabled) {
  struct Case {
    bool right, enabled;
    // Disabled, the fill turns grey and its alpha falls to 255 * 0.45 = 114.75, cut to 114. The
    // outline keeps its colour and only loses alpha.
    uint32_t fill, line;
  } cases[] = {{true, true, 0xFF3CE6FF, 0xDC0A2030}, {false, false, uint32_t(int(255 * 0.45f)) << 24 | 0xAAAAAA,
                                                      uint32_t(int(220 * 0.45f)) << 24 | 0x0A2030}};
  for (const Case& c : cases) {
    ShapesFrame f;
    Arrow(f.canvas, 200, 123, c.right, false, c.enabled);
    const float s = f.canvas.view.scale;
    // The fill is drawn first and starts at the tip, and the outline comes last, so the first and
    // last vertices are enough to tell their colours.
    const ImDrawVert& tip = f.list->VtxBuffer[0];
    EXPECT_NEAR(tip.pos.x, f.canvas.view.x + 200 * s + (c.right ? 14 : -14) * s, 0.01);
    EXPECT_NEAR(tip.pos.y, f.canvas.view.y - 123 * s, 0.01);
    EXPECT_EQ(tip.col, c.fill);
    EXPECT_EQ(f.list->VtxBuffer.back().col, c.line);
  }
}

TEST_F(ScreensTest, ContentHitsFollowTheLayout) {
  {
    ShapesFrame f;
    DrawLan(f.canvas);  // a 322-unit window
    EXPECT_TRUE(HasHit(-126, -118, 240, 60, 0, kMenuConfirm));
    EXPECT_TRUE(HasHit(126, -118, 240, 60, 1, kMenuConfirm));
    EXPECT_TRUE(HasHit(195, 130, 140, 44, -1, kMenuBack));
  }
  NetplayLobby::Snapshot snap;
  // Room 104 is closed, yet its row must register a hit like the others; it is inside the visible
  // part in every case below.
  for (uint64_t i = 0; i < 7; ++i) snap.rooms.push_back({.id = 100 + i, .name = "r", .closed = i == 4});
  // Four rows fit. The list scrolls just far enough to show the focused one: focus 3 still starts
  // at 0, focus 4 starts at 1 and focus 6 at 3, the last full page of seven rooms.
  struct RoomsCase {
    int focus, first;
  } rooms[] = {{6, 3}, {2, 0}, {3, 0}, {4, 1}};
  for (const RoomsCase& c : rooms) {
    ShapesFrame f;
    State().focus = c.focus;
    DrawRooms(f.canvas, snap);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(HasHit(0, 90 - 62.0f * k, 490, 58, c.first + k, kMenuConfirm)) << c.focus;
    // The four visible rows and one hit more; rows scrolled out of view must not leave any.
    EXPECT_EQ(g_hits.size(), 5u);
  }
  {
    // A greyed "Start" with only the host listed still registers its hit.
    ShapesFrame f;
    NetplayLobby::Snapshot room;
    room.phase = Phase::Hosting;
    room.members = {{0, "host"}};
    State().focus = 0;
    DrawRoom(f.canvas, room);
    EXPECT_TRUE(HasHit(-126, -157, 240, 60, 0, kMenuConfirm));
    EXPECT_TRUE(HasHit(126, -157, 240, 60, 1, kMenuConfirm));
    room.slot = 1;
    // The second drawing shares this frame, so the host's hits have to go before the member's are
    // counted.
    g_hits.clear();
    DrawRoom(f.canvas, room);
    EXPECT_TRUE(HasHit(0, -157, 240, 60, 0, kMenuConfirm));
    // A member in slot 1 gets a single centred button in place of the host's pair.
    EXPECT_EQ(g_hits.size(), 1u);
  }
}

TEST_F(ScreensTest, RoomTapFocusesTheRowAndConfirms) {
  g_menus.scene = 0x0A;
  g_menus.waiting = true;
  Show(Rooms);
  lobby.snap.phase = Phase::Browsing;
  for (uint64_t i = 0; i < 3; ++i) lobby.snap.rooms.push_back({.id = 5 + i, .name = "r"});
  Frame();
  // Rows are 62 units apart with the first at y = 90, so the third is at -34. With ids from 5 up
  // it holds room 7.
  TapAt(100, 90 - 62 * 2);  // the third row
  Frame();
  EXPECT_EQ(lobby.Count("Join 7"), 1);
  EXPECT_EQ(State().screen, Room);
}

TEST(NetplayMessage, LongTextsSplitAtASpaceNearTheMiddle) {
  struct Case {
    std::string text, first, second;
  } cases[] = {
      {std::string(30, 'x'), std::string(30, 'x'), ""},
      {std::string(31, 'x'), std::string(31, 'x'), ""},
      {"The host left and the room is gone.", "The host left and the", "room is gone."},
      {"Couldn't start the session on this device.", "Couldn't start the session", "on this device."},
      {"a " + std::string(29, 'b'), "a", std::string(29, 'b')},
  };
  for (const Case& c : cases) {
    const auto [first, second] = MessageLines(c.text);
    EXPECT_EQ(first, c.first) << c.text;
    EXPECT_EQ(second, c.second) << c.text;
  }
}

// ---- Input filter ----

TEST_F(ScreensTest, FilterTable) {
  SetMenuProbes(nullptr);
  struct Case {
    const char* what;
    uint16_t buttons;
    bool nunchuk;
    uint32_t bits;
  } cases[] = {
      {"sideways up", kSideUp, false, kMenuLeft},     {"sideways down", kSideDown, false, kMenuRight},
      {"sideways right", kSideRight, false, kMenuUp}, {"sideways left", kSideLeft, false, kMenuDown},
      {"upright up", 0x0008, true, kMenuUp},          {"upright left", 0x0001, true, kMenuLeft},
      {"A", kA, false, kMenuConfirm},                 {"2", kTwo, false, kMenuConfirm},
      {"B", kB, false, kMenuBack},                    {"1", 0x0200, false, kMenuBack},
      {"plus elsewhere", 0x0010, false, 0},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, so buttons held in the last one cannot hide a new press.
    State() = UiState{};
    State().screen = Rooms;
    WiiRemoteInput::KpadSample s;
    s.buttons = c.buttons;
    s.nunchukPresent = c.nunchuk;
    FilterGameInput(0, s);
    EXPECT_EQ(State().pendingBits, c.bits) << c.what;
    EXPECT_EQ(s.buttons, 0) << c.what;  // a panel keeps everything from the game
    // Held, it is no new press.
    State().pendingBits = 0;
    // The sample is built again because the first call blanked its buttons. The same buttons a
    // second time count as held.
    FilterGameInput(0, s = {.buttons = c.buttons, .nunchukPresent = uint8_t(c.nunchuk)});
    EXPECT_EQ(State().pendingBits, 0u) << c.what;
  }
  State() = UiState{};
  // Plus goes back only on the settings screen; in the room list above it gave no bits.
  State().screen = Settings;
  WiiRemoteInput::KpadSample plus{.buttons = 0x0010};
  FilterGameInput(0, plus);
  EXPECT_EQ(State().pendingBits, kMenuBack);
}

TEST_F(ScreensTest, AnOpenPanelBlanksEveryPort) {
  for (int screen : {Lan, Rooms, Room, Message, Settings}) {
    for (uint32_t port = 0; port < 4; ++port) {
      State().screen = screen;
      // Sets every kind of input the filter must blank: buttons, the nunchuk stick and the classic
      // controller, on ports that do not steer the menus as well.
      WiiRemoteInput::KpadSample s{.buttons = 0x0F0F, .nunchukPresent = 1, .nunchukStickX = 0.5f,
                                   .nunchukStickY = -0.5f, .classicPresent = 1, .classicButtons = 0xFFFF};
      FilterGameInput(port, s);
      EXPECT_EQ(s.buttons, 0);
      EXPECT_EQ(s.nunchukStickX, 0);
      EXPECT_EQ(s.nunchukStickY, 0);
      EXPECT_EQ(s.classicButtons, 0);
    }
  }
  // With no panel open the sample must pass through unchanged, or local play would lose its
  // controls.
  State().screen = Couch;
  WiiRemoteInput::KpadSample s{.buttons = 0x0F0F, .nunchukStickX = 0.5f, .classicButtons = 0xFFFF};
  FilterGameInput(2, s);
  EXPECT_EQ(s.buttons, 0x0F0F);
  EXPECT_EQ(s.classicButtons, 0xFFFF);
}

TEST_F(ScreensTest, AClosingButtonStaysHiddenUntilReleased) {
  SetMenuProbes(nullptr);  // outside the file select the LAN menu closes at once
  Show(Lan);
  Frame(kB);
  ASSERT_EQ(State().screen, Couch);
  // The hiding lasts as long as B is down, not for a set time, and covers that button alone: the
  // direction pressed with it gets through in each of the 120 frames.
  for (int i = 0; i < 120; ++i) {
    Frame(kB | kSideUp);
    ASSERT_EQ(lastSample.buttons, kSideUp) << i;
  }
  Frame(0);
  Frame(kB);
  EXPECT_EQ(lastSample.buttons, kB);
}

TEST_F(ScreensTest, APressNavigationHoldsFourFramesOnce) {
  // For this kind of navigation the second argument is the button mask to press, not a cursor
  // target.
  StartNav(NavPress, 0x0900);
  std::vector<int> pressed;
  for (int i = 0; i < 24; ++i) {
    WiiRemoteInput::KpadSample s;
    FilterGameInput(0, s);
    if (s.buttons == 0x0900) pressed.push_back(i);
    else EXPECT_EQ(s.buttons, 0) << i;
  }
  EXPECT_EQ(pressed, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(Nav().kind, NavNone);
}

// The decisions of a cursor walk, one per 8 frames, against a scripted cursor
// that moves as the presses say.
std::vector<uint32_t> Walk(int kind, int target, int start, int decisions, bool cursorMoves) {
  // The filter decides on the first of each 8 samples, so the loop records that one and lets seven
  // empty ones pass. The scripted cursor moves only afterwards, as the game's would after seeing
  // the press. The walk ends early once the navigation is over.
  int cursor = start;
  g_menus.rawCursor = g_menus.playersCursor = cursor;
  StartNav(kind, target);
  std::vector<uint32_t> out;
  for (int d = 0; d < decisions && Nav().kind != NavNone; ++d) {
    WiiRemoteInput::KpadSample s;
    FilterGameInput(0, s);
    out.push_back(s.buttons);
    for (int i = 1; i < 8; ++i) {
      WiiRemoteInput::KpadSample rest;
      FilterGameInput(0, rest);
    }
    // Leaves the cursor where it is, to imitate a menu that ignores the presses.
    if (!cursorMoves) continue;
    const bool file = kind == NavFileSelect;
    const int cols = file ? 3 : 1;
    auto row = [&](int p) { return file ? int(p > 2) : int(p != 0); };
    if (s.buttons == 0x0008) cursor -= 1;
    if (s.buttons == 0x0004) cursor += 1;
    // The file select is a grid three wide, so down adds 3. The player menu has choice 0 alone on
    // its first row and the rest on the second, where down arrives at 1.
    if (s.buttons == 0x0001) cursor = file ? cursor + cols : 1;
    // Up from the second row goes back 3, but no further right than 2, the end of the first row: 4
    // gives 1. In the player menu it returns to 0.
    if (s.buttons == 0x0002) cursor = file ? std::min(cursor - cols, 2) : 0;
    (void)row;
    g_menus.rawCursor = g_menus.playersCursor = cursor;
  }
  return out;
}

TEST_F(ScreensTest, CursorWalksReachTheTargetOrGiveUp) {
  // Each menu has its own readiness probe, and a walk waits for the one that belongs to its kind.
  g_menus.waiting = true;
  g_menus.playersSettled = true;
  testing::internal::CaptureStderr();
  // File select 0 -> 4: down to the second row, right, then 2; the next
  // decision ends the walk.
  EXPECT_EQ(Walk(NavFileSelect, 4, 0, 40, true), (std::vector<uint32_t>{0x0001, 0x0004, 0x0100, 0}));
  EXPECT_EQ(Nav().kind, NavNone);
  // File select 4 -> 0: up lands on 1, then left along the row.
  EXPECT_EQ(Walk(NavFileSelect, 0, 4, 40, true), (std::vector<uint32_t>{0x0002, 0x0008, 0x0100, 0}));
  // Select players 0 -> 3: down into the second row, right twice, then 2.
  EXPECT_EQ(Walk(NavSelectPlayers, 3, 0, 40, true), (std::vector<uint32_t>{0x0001, 0x0004, 0x0004, 0x0100, 0}));
  // A cursor that never moves: 16 decisions, then the walk gives up.
  const std::vector<uint32_t> stuck = Walk(NavFileSelect, 2, 0, 40, false);
  // Sixteen presses that change nothing, then one empty decision in which the walk stops, so a
  // stuck menu cannot keep receiving input.
  EXPECT_EQ(stuck.size(), 17u);
  EXPECT_EQ(stuck.back(), 0u);
  EXPECT_EQ(Nav().kind, NavNone);
  // While the probe is not ready nothing is pressed.
  g_menus.waiting = false;
  // Waiting does not end the walk, so all three decisions are made and each is empty.
  EXPECT_EQ(Walk(NavFileSelect, 2, 0, 3, true), (std::vector<uint32_t>{0, 0, 0}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[runtime] tap: file select 0x4\n"), std::string::npos);
  EXPECT_NE(err.find("[runtime] tap: cursor 0, going to 4\n"), std::string::npos);
}

// Bit 63 is set on every packed tap, so one at the top left corner still differs from no tap at
// all. Coordinates are held to 0 through 1 first: 1.5 gives 65535 and -0.2 gives 0. NaN needs its
// own handling, since converting it to an integer is undefined.
TEST(NetplayTaps, PackingClampsAndNaNIsZero) {
  struct Case {
    float x, y;
    uint64_t packed;
  } cases[] = {
      {1.5f, -0.2f, 1ull << 63 | 65535ull << 16 | 0},
      {0.5f, 0.25f, 1ull << 63 | uint64_t(0.5f * 65535.0f) << 16 | uint64_t(0.25f * 65535.0f)},
      {NAN, 1.0f, 1ull << 63 | 0 << 16 | 65535},
      {0.0f, -NAN, 1ull << 63},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::PackTap(c.x, c.y), c.packed) << c.x << "," << c.y;
}

// ---- Settings ----

namespace settings_test {

namespace so = settings_overlay;

// Starts each test on the first settings tab with known values: 1x, wide aspect, vertical sync on
// and the frame rate hidden. These settings are not part of the interface state the base fixture
// resets, so they are set one by one.
class SettingsScreenTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    DisplaySettings::OnFrameBoundary(1280, 720);
    so::SetRenderScale(1);
    so::SetAspect(1);
    so::SetVSync(true);
    so::SetShowFps(false);
    SetSettingsTab(0);
    Show(Settings);
    float f;
    bool b;
    int i;
    // Setting the values can itself raise the change flag. Taking the change here clears it, so a
    // test sees only what its own input caused; the values are thrown away.
    TakeSettingsChange(f, b, i, b, b);
  }
  void TearDown() override {
    // A test may have widened the surface, which would change the choices offered to later ones.
    DisplaySettings::OnFrameBoundary(1280, 720);
    ScreensTest::TearDown();
  }
  // Reading the flag also clears it, so a second call answers for what happened since the first.
  static bool Changed() {
    float f;
    bool b;
    int i;
    return TakeSettingsChange(f, b, i, b, b);
  }
  // Goes straight to the settings handler with menu bits, past the input filter and the frame
  // loop.
  static void Input(uint32_t bits) { SettingsInput(bits); }
};

TEST_F(SettingsScreenTest, ResolutionChoices) {
  EXPECT_EQ(VideoChoices().size(), 7u);
  DisplaySettings::OnFrameBoundary(2560, 1080);
  ASSERT_TRUE(DisplaySettings::SurfaceWide());
  const std::vector<VideoChoice> wide = VideoChoices();
  // A wide surface doubles the list from 7 to 14, as each scale can also fill the whole width.
  ASSERT_EQ(wide.size(), 14u);
  EXPECT_EQ(wide[5].scale, 1.0f);
  EXPECT_TRUE(wide[5].wide);
  DisplaySettings::OnFrameBoundary(1280, 720);

  // Confirm steps up and wraps from 4 to 0.5, while left and right stop at the ends.
  struct Case {
    float from;
    uint32_t bits;
    float to;
  } cases[] = {
      {4, kMenuConfirm, 0.5f}, {4, kMenuRight, 4},  {0.5f, kMenuLeft, 0.5f},
      {0.5f, kMenuConfirm, 0.75f}, {1.5f, kMenuLeft, 1}, {1, kMenuRight, 1.5f},
  };
  for (const Case& c : cases) {
    so::SetRenderScale(c.from);
    State().focus = 1;
    Input(c.bits);
    EXPECT_EQ(so::RenderScale(), c.to) << c.from << " " << c.bits;
    EXPECT_TRUE(Changed());
  }
}

TEST_F(SettingsScreenTest, MatchScreenReturnsToTheLastChoiceAndFourThreeStays) {
  State().focus = 1;
  // One step up from 1x, so that the way back can be told from a return to the default.
  Input(kMenuRight);  // 1.5x
  State().focus = 2;
  Input(kMenuConfirm);  // match the screen
  // Matching is stored as scale 0 with aspect 2, which replaces the chosen scale; the old one has
  // to be remembered apart to come back below.
  EXPECT_EQ(so::RenderScale(), 0);
  EXPECT_EQ(so::Aspect(), 2);
  // Matched: the resolution row takes nothing, up from row 2 goes to the tabs.
  State().focus = 1;
  Input(kMenuRight);
  EXPECT_EQ(so::RenderScale(), 0);
  State().focus = 2;
  Input(kMenuUp);
  // The resolution row is passed over in both directions while it has no effect, so focus goes
  // from 2 to 0 and back to 2.
  EXPECT_EQ(State().focus, 0);
  Input(kMenuDown);
  EXPECT_EQ(State().focus, 2);
  Input(kMenuConfirm);  // off again
  EXPECT_EQ(so::RenderScale(), 1.5f);
  EXPECT_EQ(so::Aspect(), 1);

  // With aspect 0 matching must not switch on. Confirming twice rules out a toggle that changes on
  // the first press and returns on the second.
  so::SetAspect(0);
  for (uint32_t bits : {kMenuConfirm, kMenuConfirm}) {
    State().focus = 2;
    Input(bits);
    EXPECT_EQ(so::Aspect(), 0);
  }
  State().focus = 1;
  Input(kMenuRight);
  EXPECT_EQ(so::Aspect(), 0);
}

TEST_F(SettingsScreenTest, SwitchesAndTheChangeFlag) {
  State().focus = 6;
  Input(kMenuConfirm);
  EXPECT_FALSE(so::VSync());
  // Vertical sync changes without raising the flag that the frame rate switch raises below.
  EXPECT_FALSE(Changed());
  State().focus = 3;
  Input(kMenuConfirm);
  EXPECT_TRUE(so::ShowFps());
  // The start values differ from the expected results, so a call that returned true without
  // filling them in would fail the checks.
  float scale = -1;
  bool fps = false, coins = false, graph = true;
  int aspect = -1;
  ASSERT_TRUE(TakeSettingsChange(scale, fps, aspect, coins, graph));
  EXPECT_EQ(scale, 1);
  EXPECT_TRUE(fps);
  EXPECT_EQ(aspect, 1);
  EXPECT_FALSE(TakeSettingsChange(scale, fps, aspect, coins, graph));
  // Down stops at the OK row, which closes the screen onto the bar's gear.
  for (int i = 0; i < 10; ++i) Input(kMenuDown);
  EXPECT_EQ(State().focus, 7);
  Input(kMenuConfirm);
  EXPECT_EQ(State().screen, Couch);
  EXPECT_TRUE(State().toggleFocused);
  EXPECT_EQ(State().toggleItem, 1);
}

TEST_F(SettingsScreenTest, KeybindRowsAndACaptureBlockTheRemote) {
  Keybinds::ResetForTesting();
  SetSettingsTab(1);
  State().focus = 0;
  Input(kMenuDown);
  EXPECT_EQ(State().focus, 1);
  // Rows 1 to 6 form the left column and 7 to 12 the right, with 13 and 14 below them. Left and
  // right move by 6, as from 3 to 9, and the bottom pair leads back up to 6 and 12.
  struct Case {
    int from;
    uint32_t bits;
    int to;
  } cases[] = {{1, kMenuUp, 0}, {6, kMenuDown, 13}, {12, kMenuDown, 14}, {3, kMenuRight, 9}, {9, kMenuLeft, 3},
               {3, kMenuLeft, 3}, {13, kMenuRight, 14}, {14, kMenuUp, 12}, {13, kMenuUp, 6}};
  for (const Case& c : cases) {
    State().focus = c.from;
    Input(c.bits);
    EXPECT_EQ(State().focus, c.to) << c.from << " " << c.bits;
  }
  State().focus = 4;
  Input(kMenuConfirm);
  // Focus 0 is the tab row, so the binding at focus 4 has index 3.
  EXPECT_EQ(Keybinds::Capturing(), 3);
  // While a key is awaited the remote must change nothing: neither the focus moves nor does the
  // screen close.
  Input(kMenuDown | kMenuBack);
  EXPECT_EQ(State().focus, 4);
  EXPECT_EQ(State().screen, Settings);
  // Drops the pending capture, which would otherwise go on into the next test.
  Keybinds::ResetForTesting();
  SetSettingsTab(0);
}

}  // namespace settings_test

}  // namespace
