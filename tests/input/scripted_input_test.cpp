// The input script's text: events, names, durations, channels and the remote
// count, and the pad buttons channel 1 feeds to GameCube port 0.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>

#include "runtime/input/scripted_input.h"

namespace {

using WiiRemoteInput::ParseScript;

TEST(ScriptedInput, EventsOfAScript) {
  struct Event {
    // Times are in milliseconds, buttons are the remote's own bit masks, and channel counts from
    // 0, so the script's channel 2 is 1 here.
    uint64_t start, end;
    uint32_t buttons, channel;
  };
  struct Case {
    const char* text;
    const char* remotes;
    uint32_t remoteCount;
    std::vector<Event> events;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // An event without a duration lasts 150 ms: 500:A ends at 650. A channel outside 1 to 4 falls
  // back to the first, and the remotes text is clamped to 1 to 4 ("0" gives 1, "9" gives 4). An
  // item without a colon is dropped, while an empty time counts as 0. In the last case adding 5000
  // ms would overflow 64 bits, so the end saturates at kMax.
  const Case cases[] = {
      {"500:A,1000:A+B:300,1200:TWO:100:2", nullptr, 2,
       {{500, 650, 0x0800, 0}, {1000, 1300, 0x0C00, 0}, {1200, 1300, 0x0100, 1}}},
      {"10:a,20:X+Y,30:A+a", nullptr, 1, {{30, 180, 0x0800, 0}}},  // lower case and unknown names add nothing
      {"1:UP+DOWN+LEFT+RIGHT,2:1+ONE+2+TWO,3:PLUS+MINUS+HOME:7", nullptr, 1,
       {{1, 151, 0x000F, 0}, {2, 152, 0x0300, 0}, {3, 10, 0x9010, 0}}},
      {"5:B:10:9,6:B:10:0,7:B:10:4", nullptr, 4, {{5, 15, 0x0400, 0}, {6, 16, 0x0400, 0}, {7, 17, 0x0400, 3}}},
      {"noevent,:A,7", "0", 1, {{0, 150, 0x0800, 0}}},
      {"1:A", "9", 4, {{1, 151, 0x0800, 0}}},
      {"1:A:1:1", "3", 3, {{1, 2, 0x0800, 0}}},  // a channel never lowers the count
      {"18446744073709551000:HOME:5000", nullptr, 1, {{18446744073709551000u, kMax, 0x8000, 0}}},
  };
  for (const Case& c : cases) {
    const WiiRemoteInput::ScriptState s = ParseScript(c.text, c.remotes);
    EXPECT_TRUE(s.active) << c.text;
    EXPECT_EQ(s.remoteCount, c.remoteCount) << c.text;
    // Stops the test on a wrong count, as the loop below indexes both lists.
    ASSERT_EQ(s.events.size(), c.events.size()) << c.text;
    for (size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_EQ(s.events[i].start, c.events[i].start) << c.text << " #" << i;
      EXPECT_EQ(s.events[i].end, c.events[i].end) << c.text << " #" << i;
      EXPECT_EQ(s.events[i].buttons, c.events[i].buttons) << c.text << " #" << i;
      EXPECT_EQ(s.events[i].channel, c.events[i].channel) << c.text << " #" << i;
    }
  }
  EXPECT_FALSE(ParseScript("", nullptr).active);
  EXPECT_EQ(ParseScript("1200:TWO:100:2", nullptr).events[0].text, "1200:TWO:100:2");
}

// The process's script from the environment: port 0 reads as a remote at rest
// and channel 1's presses reach the GameCube buttons.
TEST(ScriptedInput, EnvironmentScriptFeedsPortZero) {
  // The environment must be set before the reset, so that the next Script() call parses this text.
  // The long duration keeps the event held while the samples are taken.
  setenv("PIRROW_INPUT_SCRIPT", "0:A+B+ONE+TWO+PLUS+MINUS+HOME+UP:100000", 1);
  unsetenv("PIRROW_SCRIPT_REMOTES");
  WiiRemoteInput::detail::ResetScriptForTesting();
  testing::internal::CaptureStderr();
  EXPECT_EQ(WiiRemoteInput::Script().events.size(), 1u);
  WiiRemoteInput::KpadSample s{};
  EXPECT_TRUE(WiiRemoteInput::ScriptedSample(0, s));
  EXPECT_FALSE(WiiRemoteInput::ScriptedSample(1, s));
  uint16_t pad = 0;
  EXPECT_TRUE(WiiRemoteInput::ScriptedPadButtons(pad));
  const std::string err = testing::internal::GetCapturedStderr();
  // All eight names set their bit here; HOME's 0x8000 has no GameCube button, so the pad word
  // below carries seven bits.
  EXPECT_EQ(s.buttons, 0x9F18);
  EXPECT_EQ(s.accelY, -1.0f);
  EXPECT_EQ(pad, 0x0100 | 0x0200 | 0x0400 | 0x0800 | 0x1000 | 0x0010 | 0x0008);
  EXPECT_NE(err.find("[runtime] scripted Wii Remote input on channel 1: 1 event(s)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[runtime] scripted input at 0 ms: 0:A+B+ONE+TWO+PLUS+MINUS+HOME+UP:100000\n"),
            std::string::npos);
  EXPECT_EQ(err.find("scripted input at", err.find("scripted input at") + 1), std::string::npos);  // once
  EXPECT_EQ(WiiRemoteInput::EffectiveKind(0), 1);
  // Unset first, then reset, so that tests run later in this process don't pick the script up.
  unsetenv("PIRROW_INPUT_SCRIPT");
  WiiRemoteInput::detail::ResetScriptForTesting();
}

}  // namespace
