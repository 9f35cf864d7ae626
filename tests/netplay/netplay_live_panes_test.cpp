// The game's menu panes in mapped guest memory: walking their lists, the
// course menu's shifted panes and its refusal of an unfit first root.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "runtime/core/memory.h"
#include "runtime/input/wii_remote_sample.h"
#include "runtime/netplay/netplay_services.h"
#include "runtime/netplay/netplay_screens.h"
#include "runtime/netplay/netplay_ui.h"
#include "tests/os/guest_memory_fixture.h"

namespace {

using namespace NetplayUi;

uint32_t g_courseObject = 0;
uint32_t g_cursorObject = 0;

const MenuProbes kProbes = {
    [] { return uint16_t(3); },  [] { return false; }, [] { return 0; },          [] { return 0; },
    [] { return 0; },            [] { return false; }, [] { return 0; },          [] { return 1; },
    [] { return false; },        [] { return g_courseObject; }, [] { return 0; }, [] { return g_cursorObject; },
    [](uint16_t) { return false; },
};

float ReadY(uint32_t pane) {
  const uint32_t bits = Memory::Read32(pane + 0x30);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

class LivePanesTest : public GuestMemoryTest {
 protected:
  void SetUp() override {
    GuestMemoryTest::SetUp();
    for (uint32_t a = kArena; a < kArena + 0x40000; a += 4) Memory::Write32(a, 0);
    next_ = kArena;
    SetMenuProbes(&kProbes);
  }
  void TearDown() override {
    g_courseObject = 0;
    detail::AttachCourseMenu();  // forgets the attachment
    HideGameCursor(false);
    g_cursorObject = 0;
    SetMenuProbes(nullptr);
  }
  // A pane with an empty child list, placed under `parent` when given.
  uint32_t Pane(const char* name, uint32_t parent = 0, float y = 0, float height = 0) {
    const uint32_t p = next_;
    next_ += 0x100;
    Memory::Write32(p + 0x14, p + 0x14);
    Memory::WriteFloat32(p + 0x30, y);
    Memory::WriteFloat32(p + 0x50, height);
    Memory::Write32(p + 0xB8, 0xFFFF0001);
    PutString(p + 0xBC, name);
    if (parent) Adopt(parent, p);
    return p;
  }
  static void Adopt(uint32_t parent, uint32_t child) {
    const uint32_t head = parent + 0x14;
    uint32_t node = head;
    while (Memory::Read32(node) != head) node = Memory::Read32(node);
    Memory::Write32(node, child + 4);
    Memory::Write32(child + 4, head);
    Memory::Write32(child + 0x0C, parent);
  }
  static constexpr uint32_t kArena = 0x80600000;
  uint32_t next_ = kArena;
};

int Visits(uint32_t root) {
  int n = 0;
  WalkPanes(root, 0, [&](uint32_t) { ++n; });
  return n;
}

TEST_F(LivePanesTest, WalksStopAtLoopsDepthAndUnmappedMemory) {
  // A list whose last node links back to its first child, not to its head.
  const uint32_t looped = Pane("RootPane");
  const uint32_t a = Pane("a", looped);
  Pane("b", looped);
  Memory::Write32(Memory::Read32(a + 4), a + 4);  // b's node -> a's node
  EXPECT_EQ(Visits(looped), 1 + 256);

  // A chain 20 deep is cut after 13 levels.
  uint32_t chain = Pane("RootPane");
  const uint32_t top = chain;
  for (int i = 0; i < 20; ++i) chain = Pane("link", chain);
  EXPECT_EQ(Visits(top), 13);

  // A child in unmapped memory is visited, then the walk ends quietly.
  const uint32_t lost = Pane("RootPane");
  Pane("first", lost);
  const uint32_t first = Memory::Read32(lost + 0x14) - 4;
  Memory::Write32(first + 4, 0x70000004);
  EXPECT_EQ(Visits(lost), 3);
  EXPECT_EQ(LivePaneName(0x70000000), "");

  // Anything but an access violation passes.
  EXPECT_THROW(WalkPanes(top, 0, [](uint32_t) { throw std::logic_error("visitor"); }), std::logic_error);
}

TEST_F(LivePanesTest, CourseMenuShiftsPanesByTheirOwnShiftLessTheirParents) {
  const uint32_t object = next_;
  next_ += 0x1000;
  const uint32_t root = Pane("RootPane");
  Memory::Write32(object + 0x40, root);
  const uint32_t window = Pane("W_corseSelect_01", root, 5, 100);
  const uint32_t base4 = Pane("P_SBBase_04", root, 10);
  const uint32_t base1 = Pane("P_SBBase_01", base4, 20);
  const uint32_t text = Pane("T_text", base1, 30);
  const uint32_t inner = Pane("T_corseSelect_01", text, 40);  // shifted, below a shifted grandparent
  const uint32_t back = Pane("N_back", root, 50);
  g_courseObject = object;
  testing::internal::CaptureStderr();
  detail::AttachCourseMenu();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[runtime] world map menu: 7 panes, adding Settings\n"),
            std::string::npos);
  EXPECT_FLOAT_EQ(ReadY(base4), 10 - 33);
  EXPECT_FLOAT_EQ(ReadY(base1), 20 + 32 + 33);
  EXPECT_FLOAT_EQ(ReadY(text), 30);
  EXPECT_FLOAT_EQ(ReadY(inner), 40 + 32 - 32);
  EXPECT_FLOAT_EQ(ReadY(back), 50 - 29);
  const uint32_t h = Memory::Read32(window + 0x50);
  float height;
  std::memcpy(&height, &h, 4);
  EXPECT_FLOAT_EQ(height, 165);
  // Repeated every frame from the recorded places, not added up.
  detail::AttachCourseMenu();
  EXPECT_FLOAT_EQ(ReadY(base1), 85);
  float shift = 0;
  EXPECT_TRUE(MenuShift("W_SButton_03", shift));
  EXPECT_EQ(shift, 32);
  EXPECT_FALSE(MenuShift("W_SButton_05", shift));
}

TEST_F(LivePanesTest, AFirstRootWithoutTheButtonBaseIsNeverAttached) {
  const uint32_t object = next_;
  next_ += 0x1000;
  const uint32_t unfit = Pane("RootPane");
  Pane("W_corseSelect_01", unfit);
  const uint32_t fit = Pane("RootPane");
  Pane("W_corseSelect_01", fit);
  const uint32_t base = Pane("P_SBBase_04", fit, 10);
  Memory::Write32(object + 0x10, 0x70000000);  // unmapped: skipped
  Memory::Write32(object + 0x20, unfit);
  Memory::Write32(object + 0x30, fit);
  g_courseObject = object;
  for (int i = 0; i < 3; ++i) detail::AttachCourseMenu();
  EXPECT_FLOAT_EQ(ReadY(base), 10);
}

// A select cursor: four corner panes at global positions and the cursor pane.
struct CursorFixture {
  uint32_t object, root, corners[4], cursor;
};

TEST_F(LivePanesTest, GameCursorRectHideAndACursorWalkThatGetsStuck) {
  CursorFixture f;
  f.object = next_;
  next_ += 0x1000;
  f.root = Pane("RootPane");
  const float at[4][2] = {{-50, 30}, {50, 32}, {-52, -30}, {48, -28}};  // LU RU LD RD
  const char* names[4] = {"N_LU_00", "N_RU_00", "N_LD_00", "N_RD_00"};
  const uint32_t holder = Pane("N_holder", f.root);
  for (int i = 0; i < 4; ++i) {
    f.corners[i] = Pane(names[i], holder);
    Memory::WriteFloat32(f.corners[i] + 0x90, at[i][0]);
    Memory::WriteFloat32(f.corners[i] + 0xA0, at[i][1]);
  }
  f.cursor = Pane("N_cursor_00", f.root);
  Memory::Write32(f.object + 0x100, f.root);
  g_cursorObject = f.object;
  CursorRect r = GameCursorRect();
  ASSERT_TRUE(r.valid);
  EXPECT_EQ(r.left, -52);
  EXPECT_EQ(r.right, 50);
  EXPECT_EQ(r.bottom, -30);
  EXPECT_EQ(r.top, 32);
  Memory::Write32(f.cursor + 0xB8, 0x00FF0001);  // own alpha 0: not shown
  EXPECT_FALSE(GameCursorRect().valid);
  Memory::Write32(f.cursor + 0xB8, 0xFFFF0001);

  HideGameCursor(true);
  EXPECT_EQ(Memory::Read32(f.root + 0xB8), 0xFFFF0000u);
  EXPECT_FALSE(GameCursorRect().valid);
  HideGameCursor(false);
  EXPECT_EQ(Memory::Read32(f.root + 0xB8), 0xFFFF0001u);

  // A tap inside the cursor confirms at the first decision.
  State() = UiState{};
  auto decisions = [](int n) {
    std::vector<uint32_t> out;
    for (int d = 0; d < n && Nav().kind != NavNone; ++d) {
      for (int i = 0; i < 8; ++i) {
        WiiRemoteInput::KpadSample s;
        FilterGameInput(0, s);
        if (i == 0) out.push_back(s.buttons);
      }
    }
    return out;
  };
  StartCursorNav(10, 5);
  EXPECT_EQ(decisions(5), (std::vector<uint32_t>{0x0100, 0}));
  // Far to the right of a cursor that never moves: right, then the other
  // axis, then the walk gives up as stuck.
  StartCursorNav(400, 20);
  EXPECT_EQ(decisions(8), (std::vector<uint32_t>{0x0004, 0x0002, 0}));
  EXPECT_EQ(Nav().kind, NavNone);
}

}  // namespace
