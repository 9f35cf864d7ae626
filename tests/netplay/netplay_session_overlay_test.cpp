// The session's overlays: two sessions on loopback, the host's the
// process-wide one on a manual clock, player 2 played, held back, made to
// disagree and finally silent.
#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <thread>

#include <unistd.h>

#include "runtime/netplay/netplay_services.h"
#include "runtime/netplay/netplay_session.h"
#include "runtime/video/frame_presentation.h"
#include "tests/netplay/netplay_screens_support.h"

namespace {

using namespace std::chrono_literals;
using NetplaySession::Clock;

// Milliseconds the host's clock stands past kBase. It moves just when the test stores to it, which
// is how a wait of exactly 700 ms and then 701 ms can be staged.
std::atomic<int64_t> g_hostMs{0};
const Clock::time_point kBase = Clock::now();
std::atomic<bool> g_p2Plays{true}, g_p2Talks{true}, g_p2Differs{false};
// Set by player 2's frame thread once it has seen g_p2Plays cleared: no frame of its is still running.
std::atomic<bool> g_p2Idle{false};
// Button mask that the remote reader installed by the test hands to whichever port asks.
std::atomic<uint16_t> g_remote0{0};

// A real UDP socket with a mute switch, so player 2 can fall silent while its threads keep
// running.
class LoopbackTransport final : public NetplaySession::Transport {
 public:
  bool SendTo(const Netplay::Address& to, const void* data, size_t length) override {
    // A muted send reports success: the datagram vanishes as if lost on the way, and player 2's
    // session sees no socket error.
    return !g_p2Talks ? true : socket.SendTo(to, data, length);
  }
  int ReceiveFrom(Netplay::Address& from, void* buffer, size_t capacity, int timeoutMs) override {
    // The socket is read even while muted, so the host's datagrams do not pile up and the call
    // still takes its timeout; what was read is then thrown away.
    const int n = socket.ReceiveFrom(from, buffer, capacity, timeoutMs);
    return g_p2Talks ? n : -1;
  }
  Netplay::UdpSocket socket;
};

// Environment with empty local input, in which the clock and the memory hash are the parts a test
// chooses.
NetplaySession::Environment QuietEnvironment(std::function<Clock::time_point()> now,
                                             std::function<uint64_t(uint32_t)> hash) {
  NetplaySession::Environment env;
  env.now = std::move(now);
  // Ignores the requested time and sleeps at most 1 ms of real time. The host's clock may be
  // frozen, so a waiting session has to come back and look again by itself.
  env.wait = [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds) {
    cv.wait_for(lock, 1ms);
  };
  env.sampleLocal = [] { return FrameInput::Remotes{}; };
  env.sampleLocalPad = [] { return FrameInput::Pad{}; };
  env.sliceHash = std::move(hash);
  env.beforeHash = [] {};
  env.afterWait = [] {};
  return env;
}

// Polls on the real clock, not the host's manual one. The limit is checked after a failed look, so
// done runs at least once, and a done that sleeps can overrun the limit.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Bounds of the matching vertices. They start inside out, so the first vertex sets all four; they
// mean nothing while found is false.
struct Strip {
  bool found = false;
  float left = 1e9f, top = 1e9f, right = -1e9f, bottom = -1e9f;
};

// The host's frame: the background list's vertices of one colour.
Strip DrawnIn(uint32_t colour) {
  // Each call is one complete UI frame. The button checks below rely on that: two calls are two
  // frames, between which a press or a release can be seen.
  ImGui::NewFrame();
  NetplayUi::Draw();
  Strip s;
  for (const ImDrawVert& v : ImGui::GetBackgroundDrawList()->VtxBuffer) {
    if (v.col != colour) continue;
    s.found = true;
    s.left = std::min(s.left, v.pos.x);
    s.right = std::max(s.right, v.pos.x);
    s.top = std::min(s.top, v.pos.y);
    s.bottom = std::max(s.bottom, v.pos.y);
  }
  ImGui::Render();
  return s;
}

class SessionOverlayTest : public screens_test::ScreensTest {};

TEST_F(SessionOverlayTest, StripDesyncAndLostPanel) {
  // Taken from the process id so that test processes running side by side seldom meet: pid 12345
  // gives 42345. The range is 30000 to 49999, which fits 16 bits.
  const uint16_t port = uint16_t(30000 + getpid() % 20000);

  NetplaySession::Config host{.id = 4242, .slot = 0, .players = 2, .delay = 2, .port = port};
  ASSERT_TRUE(NetplaySession::Start(
      host, QuietEnvironment([] { return kBase + std::chrono::milliseconds(g_hostMs.load()); },
                             [](uint32_t) { return uint64_t(1); })));
  ASSERT_TRUE(NetplaySession::Active());
  NetplaySession::Session* hostSession = NetplaySession::ProcessSession();
  // Frame holds its caller while a player's input is missing, so the host plays on a thread of its
  // own. The loop has no end; the thread lasts until the process exits.
  std::thread([hostSession] {
    FrameInput::Remotes r;
    FrameInput::Pads p;
    for (uint32_t f = 0;; ++f) hostSession->Frame(f, r, p);
  }).detach();

  // The transport and the session are allocated and not deleted, because the detached threads go
  // on using them after the test body returns.
  auto* transport = new LoopbackTransport;
  ASSERT_TRUE(transport->socket.Open(0));
  Netplay::Address hostAddress;
  ASSERT_TRUE(Netplay::ParseAddress("127.0.0.1", port, hostAddress));
  NetplaySession::Config guest{.id = 4242, .slot = 1, .players = 2, .delay = 2, .host = "127.0.0.1"};
  auto* p2 = new NetplaySession::Session(
      guest, *transport,
      QuietEnvironment([] { return Clock::now(); }, [](uint32_t) { return g_p2Differs ? uint64_t(2) : uint64_t(1); }),
      hostAddress);
  std::thread([p2] {
    for (;;) p2->NetworkPass();
  }).detach();
  std::atomic<uint32_t> p2Frame{0};
  std::thread([p2, &p2Frame] {
    FrameInput::Remotes r;
    FrameInput::Pads p;
    for (;;) {
      // The pause is taken between frames. Once g_p2Idle turns true, the last Frame call has
      // returned and the next waits for g_p2Plays.
      if (!g_p2Plays) {
        g_p2Idle = true;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      p2->Frame(p2Frame.load(), r, p);
      p2Frame += 1;
    }
  }).detach();

  NetplayUi::SetRemoteReader([](uint32_t, WiiRemoteInput::KpadSample& s) {
    s.buttons = g_remote0;
    return true;
  });
  ASSERT_TRUE(WaitFor([&] { return NetplaySession::GetStatus().frame > 60; })) << "the pair never played";
  EXPECT_FALSE(DrawnIn(0xB45A2814).found);

  // Player 2 is held back: the host waits on its frozen clock.
  g_p2Idle = false;
  // Cleared after g_p2Idle, while player 2 was still playing, so a true seen from here on comes
  // from this pause.
  g_p2Plays = false;
  ASSERT_TRUE(WaitFor([] { return g_p2Idle.load(); }));
  uint32_t lastFrame = 0;
  // One look at waitingFor could catch an ordinary short wait. The stall counts when two looks in
  // a row show the same frame and a third, 200 ms later, agrees. The first look merely records the
  // frame, which is already past 60.
  ASSERT_TRUE(WaitFor([&] {
    const NetplaySession::Status st = NetplaySession::GetStatus();
    const bool still = st.waitingFor == 1 && st.frame == lastFrame;
    lastFrame = st.frame;
    // Long enough that an input datagram held back on a loaded machine has arrived.
    if (still) std::this_thread::sleep_for(200ms);
    return still && NetplaySession::GetStatus().frame == lastFrame && NetplaySession::GetStatus().waitingFor == 1;
  }));
  // The wait began with the clock at 0, so it now measures exactly 700 ms, the longest wait that
  // shows no strip; one more millisecond brings it up.
  g_hostMs = 700;
  EXPECT_EQ(NetplaySession::GetStatus().waitedMs, 700u);
  EXPECT_FALSE(DrawnIn(0xB45A2814).found);
  g_hostMs = 701;
  const Strip strip = DrawnIn(0xB45A2814);
  ASSERT_TRUE(strip.found);
  ImGui::NewFrame();
  const GameLayout::View v = GameLayout::GameView();
  ImGui::Render();
  const float s = v.scale;
  // The strip is 580 by 40 layout units, centred on v.x and lying 170 to 210 units above v.y. At
  // scale 2 that makes 1160 by 80 pixels.
  EXPECT_NEAR(strip.left, v.x - 290 * s, 1.0);
  EXPECT_NEAR(strip.right, v.x + 290 * s, 1.0);
  EXPECT_NEAR(strip.top, v.y - 210 * s, 1.0);
  EXPECT_NEAR(strip.bottom, v.y - 170 * s, 1.0);
  EXPECT_EQ(NetplayUi::StripText(NetplaySession::GetStatus()), "Waiting for player 2...");

  // Player 2 plays on with a memory hash of its own: the desync strip.
  g_p2Differs = true;
  // Released after g_p2Differs is set, so the hashes of the frames that follow already differ.
  g_p2Plays = true;
  ASSERT_TRUE(WaitFor([] { return NetplaySession::GetStatus().desyncFrame != 0; })) << "no desync noticed";
  g_p2Plays = false;
  EXPECT_TRUE(DrawnIn(0xB45A2814).found);
  NetplaySession::Status st = NetplaySession::GetStatus();
  // The host may be waiting on player 2 again, and a long wait outranks the desync text. Taking
  // the wait out of the copy leaves the desync text alone to check.
  st.waitingFor = -1;
  EXPECT_EQ(NetplayUi::StripText(st), "The game got out of sync between devices.");

  // Player 2 falls silent; 12 s on, the host calls it lost.
  g_p2Talks = false;
  // Gives datagrams sent before the mute time to arrive while the host's clock still shows the old
  // time, so they are not taken as heard after the jump.
  std::this_thread::sleep_for(50ms);
  g_hostMs += 13000;
  ASSERT_TRUE(WaitFor([] { return NetplaySession::GetStatus().lostPlayer == 1; })) << "never lost";
  g_remote0 = 0x0800;  // A held as the panel appears
  EXPECT_TRUE(DrawnIn(0x6E000000).found);  // the veil of the connection panel
  EXPECT_FALSE(DrawnIn(0xB45A2814).found);
  // Runs one more UI frame with A still held; the result does not matter. A button already down
  // when the panel appears must not end the session, and neither must letting go of it.
  DrawnIn(0);
  EXPECT_EQ(lobby.Count("EndSession"), 0);
  g_remote0 = 0;
  DrawnIn(0);
  EXPECT_EQ(lobby.Count("EndSession"), 0);
  g_remote0 = 0x0100;  // a new press of 2
  DrawnIn(0);
  EXPECT_EQ(lobby.Count("EndSession"), 1);

  // During a session the filter leaves every port alone, panel or not.
  NetplayUi::State().screen = NetplayUi::Rooms;
  for (uint32_t port = 0; port < 4; ++port) {
    WiiRemoteInput::KpadSample sample{.buttons = 0x0F0F, .nunchukStickX = 0.25f, .classicButtons = 0x1234};
    NetplayUi::FilterGameInput(port, sample);
    EXPECT_EQ(sample.buttons, 0x0F0F);
    EXPECT_EQ(sample.nunchukStickX, 0.25f);
    EXPECT_EQ(sample.classicButtons, 0x1234);
  }
  // The reader would otherwise stay installed for later tests in this process.
  NetplayUi::SetRemoteReader(nullptr);
}

// A wait shows above 700 ms and goes before a desync; a slot without a name is shown as its number
// plus one, so slot 5 reads "player 6".
TEST(NetplayStripText, NamesAndThreshold) {
  NetplayStart::SessionNames() = {"Ana", "Bo"};
  struct Case {
    int32_t waitingFor;
    uint32_t waitedMs, desync;
    const char* text;
  } cases[] = {
      {1, 700, 0, ""},
      {1, 701, 0, "Waiting for Bo..."},
      {5, 900, 0, "Waiting for player 6..."},
      {-1, 5000, 0, ""},
      {1, 700, 33, "The game got out of sync between devices."},
      {0, 701, 33, "Waiting for Ana..."},
  };
  for (const Case& c : cases) {
    NetplaySession::Status st;
    st.active = true;
    st.waitingFor = c.waitingFor;
    st.waitedMs = c.waitedMs;
    st.desyncFrame = c.desync;
    EXPECT_EQ(NetplayUi::StripText(st), c.text) << c.waitingFor << " " << c.waitedMs;
  }
  EXPECT_EQ(NetplayUi::SlotName(-1), "player 0");
  EXPECT_EQ(NetplayUi::SlotName(5), "player 6");
  // The names are shared by the process. Left in place, they would turn the "player 2" that
  // SessionOverlayTest expects into "Bo".
  NetplayStart::SessionNames().clear();
}

TEST(NetplayStall, PassesAtMostOncePer33Ms) {
  // Static, so that the hooks can reach the counters without capturing anything.
  static std::vector<Clock::time_point> passes;
  static int presented = 0;
  g_haldenFrameActive = false;
  NetplayUi::InstallStallHooks({[] { passes.push_back(Clock::now()); }, [] { ++presented; }});
  const auto start = Clock::now();
  NetplayUi::OnSessionStall();
  ASSERT_EQ(passes.size(), 1u);  // the first call always gets through
  EXPECT_EQ(presented, 0);       // no frame open: nothing drawn
  g_haldenFrameActive = true;
  while (Clock::now() - start < 250ms) NetplayUi::OnSessionStall();
  // In 250 ms at most seven more passes fit at 33 ms apart. Asking for just one more keeps a slow
  // machine from failing the test.
  ASSERT_GE(passes.size(), 2u);
  for (size_t i = 1; i < passes.size(); ++i) EXPECT_GE(passes[i] - passes[i - 1], 33ms - 100us);  // stamped after the handler's own clock read
  // One less than the passes, because the first came while no frame was open.
  EXPECT_EQ(presented, int(passes.size()) - 1);
  g_haldenFrameActive = false;
  NetplayUi::InstallStallHooks({});
}

}  // namespace
