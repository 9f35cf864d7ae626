// World-map taps and walks over map, player and camera records written into
// mapped guest memory. The camera looks down -z with a 90 degree field of
// view and aspect 1, so a map point (x, y, -1) shows at layout (228 x, 228 y).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/netplay/world_map_nav.h"
#include "tests/os/guest_memory_fixture.h"

namespace {

constexpr uint32_t kManager = 0x80100000;
constexpr uint32_t kPoints = kManager + 0x5C7F8;  // world 0
constexpr uint32_t kPlayer = 0x80200000;
constexpr uint32_t kCamera = 0x80300000;

// Lays out one world of map points, a player and a camera in guest memory, and points the three
// fixed pointers at them. Tests then move single pieces.
class WorldMapNavTest : public GuestMemoryTest {
 protected:
  void SetUp() override {
    GuestMemoryTest::SetUp();
    // 192 records of 84 bytes. Cleared first, so points a test does not set have no name and no
    // links.
    for (uint32_t a = kPoints; a < kPoints + 192 * 84; a += 4) Memory::Write32(a, 0);
    Memory::Write32(0x8042A18C, kManager);
    Memory::Write32(kManager + 0x338C, 0);
    Memory::Write32(0x8042A1A0, kPlayer);
    Memory::Write32(0x8042A3CC, kCamera);
    // Three rows of four: no rotation and no offset, which puts the camera at the origin.
    const float view[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (int k = 0; k < 12; ++k) Memory::WriteFloat32(kCamera + 248 + 4 * k, view[k]);
    Memory::Write32(kCamera + 360, 0);
    Memory::WriteFloat32(kCamera + 420, 90);
    Memory::WriteFloat32(kCamera + 424, 1);
    SetPlayer(0, 0, -1);
    bool active;
    // A walk outlives the test that began it. Cancel is a request that the next Buttons call
    // carries out, so both calls are needed to start idle.
    WorldMapNav::Cancel();
    WorldMapNav::Buttons(active);
  }

  // Guest address of record i. The links between points are such addresses too, not indices.
  static uint32_t Record(int i) { return kPoints + 84 * uint32_t(i); }

  static void SetPoint(int i, const char* name, float x, float y, float z, std::vector<uint32_t> links = {}) {
    const uint32_t r = Record(i);
    // The name pointer stops at the terminator, so "W1" is written as two letters and three zeros,
    // and nothing past the string is read.
    for (int k = 0; k < 5; ++k) Memory::Write8(r + 4 + k, uint8_t(*name ? *name++ : 0));
    Memory::WriteFloat32(r + 12, x);
    Memory::WriteFloat32(r + 16, y);
    Memory::WriteFloat32(r + 20, z);
    // Six link slots; those the caller leaves out become 0, which is no link.
    for (size_t k = 0; k < 6; ++k) Memory::Write32(r + 24 + 4 * uint32_t(k), k < links.size() ? links[k] : 0);
  }

  static void SetPlayer(float x, float y, float z) {
    Memory::WriteFloat32(kPlayer + 0xAC, x);
    Memory::WriteFloat32(kPlayer + 0xB0, y);
    Memory::WriteFloat32(kPlayer + 0xB4, z);
  }

  // Calls Buttons `n` times; the buttons returned and whether a walk was active.
  static std::vector<std::pair<uint32_t, bool>> Frames(int n) {
    std::vector<std::pair<uint32_t, bool>> out;
    for (int i = 0; i < n; ++i) {
      bool active = false;
      const uint32_t b = WorldMapNav::Buttons(active);
      out.emplace_back(b, active);
    }
    return out;
  }
};

TEST_F(WorldMapNavTest, Taps) {
  SetPoint(0, "W1", 0.1f, 0.1f, -1);  // shows at (22.8, 22.8)
  SetPoint(1, "X1", 0.5f, 0.5f, -1);  // not a stopping point
  struct Case {
    float x, y;
    int point;
  };
  // Taps count within about 30 layout units: 29 away hits and 31 misses. The last tap lies exactly
  // on X1, at 0.5 * 228 = 114, and still finds nothing because X1 is no stopping point.
  const Case cases[] = {{22.8f + 29, 22.8f, 0}, {22.8f + 31, 22.8f, -1}, {22.8f, 22.8f - 29, 0}, {114, 114, -1}};
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(WorldMapNav::PointAtTap(c.x, c.y), c.point) << c.x << " " << c.y;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.point == 0 ? "[runtime] map tap: point 0 W1\n" : "");
  }
  // Height must not count: with y included the distance would be about 8.5, more than the 7 that
  // is refused below.
  SetPlayer(0.1f - 5, 7, -1);  // 5 units away on the ground plane
  EXPECT_TRUE(WorldMapNav::PlayerOn(0));
  SetPlayer(0.1f - 7, 0, -1);
  EXPECT_FALSE(WorldMapNav::PlayerOn(0));
}

TEST_F(WorldMapNavTest, ArrivesOnTheTwelfthStillEvaluation) {
  SetPoint(0, "W0", 0, 0, -1);
  WorldMapNav::WalkTo(0);
  ::testing::internal::CaptureStderr();
  // The first evaluation sees the player move from the origin; then it stands still.
  const auto frames = Frames(12);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  for (const auto& [buttons, active] : frames) {
    EXPECT_EQ(buttons, 0u);
    EXPECT_TRUE(active);
  }
  ::testing::internal::CaptureStderr();
  // The thirteenth evaluation is the twelfth that finds the player still. The call that notices
  // the arrival already reports the walk as over.
  const auto last = Frames(1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[runtime] map walk: arrived at W0\n");
  EXPECT_FALSE(last[0].second);
  EXPECT_FALSE(Frames(1)[0].second);
}

TEST_F(WorldMapNavTest, HopPressesFourFramesThenReleasesFour) {
  SetPoint(0, "W0", 0, 0, -1, {Record(1)});
  SetPoint(1, "W1", 10, 0, -1, {Record(0)});
  WorldMapNav::WalkTo(1);
  // Uses up the standstill that comes before a hop, so the capture starts with the evaluation that
  // picks the button.
  Frames(12);
  ::testing::internal::CaptureStderr();
  const auto frames = Frames(9);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[runtime] map walk: W0 -> W1 (towards W1), button 0x4\n");
  // Four frames down and four up make one hop. The ninth frame is still 0, so the next press does
  // not follow straight on, yet the walk stays active.
  const uint32_t expected[9] = {4, 4, 4, 4, 0, 0, 0, 0, 0};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(frames[i].first, expected[i]) << i;
    EXPECT_TRUE(frames[i].second);
  }
}

TEST_F(WorldMapNavTest, RepeatedHopsAreBlocked) {
  // W0 reaches W3 through W1 (right) or W2 (left); the player never moves.
  SetPoint(0, "W0", 0, 0, -1, {Record(1), Record(2)});
  SetPoint(1, "W1", 10, 0, -1, {Record(3)});
  SetPoint(2, "W2", -10, 0, -1, {Record(3)});
  SetPoint(3, "W3", 0, 20, -1);
  WorldMapNav::WalkTo(3);
  ::testing::internal::CaptureStderr();
  bool ended = false;
  // The bound keeps a walk that never gives up from hanging the test.
  for (int i = 0; i < 400 && !ended; ++i) ended = !Frames(1)[0].second;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  const std::string right = "[runtime] map walk: W0 -> W1 (towards W3), button 0x4\n";
  const std::string left = "[runtime] map walk: W0 -> W2 (towards W3), button 0x8\n";
  // Both ways are two hops long, and the one linked first is tried first. After three presses that
  // move nobody, a hop is blocked and the way is searched again; with both blocked the walk ends.
  EXPECT_EQ(log, right + right + right + left + left + left + "[runtime] map walk: no open way from W0 to W3\n");
}

TEST_F(WorldMapNavTest, LinksAndDump) {
  // A link counts when it is the exact start of one of the 192 records: 1 and 191 do. Four bytes
  // into a record, one record past the end and an address below the table all read as -1, as does
  // the empty sixth slot.
  SetPoint(0, "W0", 1, 2, 3, {Record(1), Record(1) + 4, Record(192), 0x80000000, Record(191)});
  SetPoint(1, "P1", 4, 5, 6);
  SetPoint(191, "W9", 0, 0, -1);
  ::testing::internal::CaptureStderr();
  WorldMapNav::Dump();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[runtime] wmap: connect 0x8015C7F4 player (0.0 0.0 -1.0) at point 191, screen (0 0)\n"),
            std::string::npos)
      << log;
  // 228 * 1 / -3 = -76 and 228 * 2 / -3 = -152: a point behind the camera is listed too, with its
  // signs flipped.
  EXPECT_NE(log.find("[runtime] wmap:   0 W0    (    1.0    2.0     3.0) screen ( -76 -152) links 1 -1 -1 -1 191 -1 stop\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[runtime] wmap:   1 P1    (    4.0    5.0     6.0) screen (-152 -190) links -1 -1 -1 -1 -1 -1\n"),
            std::string::npos)
      << log;
}

TEST_F(WorldMapNavTest, CancelAndRequests) {
  SetPoint(0, "W0", 0, 0, -1);
  SetPoint(2, "W2", 0, 0, -1);
  // -1 names no point, so no walk begins.
  WorldMapNav::WalkTo(-1);
  EXPECT_FALSE(Frames(1)[0].second);
  WorldMapNav::WalkTo(0);
  EXPECT_TRUE(Frames(1)[0].second);
  WorldMapNav::Cancel();
  WorldMapNav::WalkTo(2);  // the cancel applies first
  EXPECT_TRUE(Frames(1)[0].second);
  WorldMapNav::Cancel();
  EXPECT_FALSE(Frames(1)[0].second);
}

TEST_F(WorldMapNavTest, RecordsPastMappedMemoryReadAsNothing) {
  SetPoint(0, "W0", 0.1f, 0.1f, -1);
  // Passes the pointer test, but the manager's worlds reach past MEM1.
  Memory::Write32(0x8042A18C, 0x817FFF00);
  // The tap lies exactly on W0, so the miss comes from the records being out of reach: 0x817FFF00
  // + 0x5C7F8 is 0x8185C6F8, past the end of MEM1 at 0x81800000.
  EXPECT_EQ(WorldMapNav::PointAtTap(22.8f, 22.8f), -1);
  EXPECT_FALSE(WorldMapNav::PlayerOn(0));
  WorldMapNav::WalkTo(0);
  EXPECT_FALSE(Frames(1)[0].second);
  // Each pointer is put back before the next is bent, so every check fails for one reason at a
  // time.
  Memory::Write32(0x8042A18C, kManager);
  Memory::Write32(0x8042A1A0, 0x817FFFF0);  // the player's position lies past the end
  EXPECT_FALSE(WorldMapNav::PlayerOn(0));
  Memory::Write32(0x8042A1A0, kPlayer);
  // The view matrix, 248 bytes in, would start at 0x81800078.
  Memory::Write32(0x8042A3CC, 0x817FFF80);  // so does the camera
  EXPECT_EQ(WorldMapNav::PointAtTap(22.8f, 22.8f), -1);
  Memory::Write32(0x8042A3CC, 0x90000000);  // outside the pointer range
  EXPECT_EQ(WorldMapNav::PointAtTap(22.8f, 22.8f), -1);
  ::testing::internal::CaptureStderr();
  Memory::Write32(0x8042A18C, 0x817FFF00);
  WorldMapNav::Dump();
  // The player pointer is good again, so the position prints as usual, while the table, the point
  // and the screen position fall back to 0, -1 and (0 0).
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[runtime] wmap: connect 0x00000000 player (0.0 0.0 -1.0) at point -1, screen (0 0)\n");
}

}  // namespace
