// The presence client against discord_peer.py, which plays the Discord client:
// it checks the framing and parses every payload itself, so member order,
// escapes and compactness are judged apart from our code. The one-second wait
// after a failure runs on a clock of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/overlay/overlay_services.h"
#include "tests/overlay/discord_peer.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::DiscordPeer;
using DiscordPresence::Activity;
using namespace std::chrono_literals;

namespace {

std::atomic<int64_t> g_clockNs{0};
std::chrono::steady_clock::time_point TestNow() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_clockNs.load()));
}
void Advance(std::chrono::nanoseconds by) { g_clockNs += by.count(); }

const std::string kGuestId = "4242";

std::string Handshake(const std::string& id) { return R"(handshake {"v":1,"client_id":")" + id + R"("})"; }

// The SET_ACTIVITY frame the peer reports for an activity's members.
std::string ActivityFrame(const std::string& members) {
  return R"(frame 1 {"cmd":"SET_ACTIVITY","nonce":"corvath","args":{"pid":)" + std::to_string(getpid()) +
         R"(,"activity":{)" + members + "}}}";
}

Activity Details(const std::string& text) {
  Activity a;
  a.details = text;
  return a;
}

class PresenceIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<corvath::testing::TempDir>("presence");
    ASSERT_EQ(chmod(dir_->path.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", dir_->path.c_str(), 1);
    DiscordPresence::detail::SetSteadyClock(TestNow);
    // A client with no default ID, no guest and no failure to wait out.
    DiscordPresence::Shutdown();
    DiscordPresence::Initialize("", "");
    DiscordPresence::Reset();
    Advance(10s);
  }
  void TearDown() override {
    DiscordPresence::Shutdown();
    DiscordPresence::detail::SetSteadyClock(nullptr);
  }
  const fs::path& Dir() const { return dir_->path; }

  // The guest takes over with kGuestId; the peer sees the handshake and the
  // activity in force, which the caller then sets to `a` and sees.
  void TakeOver(DiscordPeer& peer, const Activity& a = Details("x")) {
    DiscordPresence::SetClient(kGuestId);
    ASSERT_EQ(peer.Next(), "connect");
    ASSERT_EQ(peer.Next(), Handshake(kGuestId));
    ASSERT_TRUE(peer.Next().starts_with(R"(frame 1 {"cmd":"SET_ACTIVITY")"));
    DiscordPresence::SetActivity(a);
    ASSERT_EQ(peer.Next(), ActivityFrame(R"("details":")" + a.details + R"(","instance":false)"));
  }

  std::unique_ptr<corvath::testing::TempDir> dir_;
};

TEST_F(PresenceIpc, HandshakeRepliesAcceptedOrFailedWithAOneSecondWait) {
  struct Case {
    const char* mode;
    bool accepted;
  };
  const Case cases[] = {{"ready", true},           {"ready-split", true},       {"ready-at-limit", true},
                        {"wrong-opcode", false},   {"too-long", false},         {"no-ready", false},
                        {"ready-with-blank", false}, {"silent", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    DiscordPresence::Reset();
    Advance(10s);
    fs::remove(Dir() / "discord-ipc-0");
    DiscordPeer peer(Dir(), {"--mode", c.mode});
    DiscordPresence::SetClient(kGuestId);
    EXPECT_EQ(peer.Next(), "connect");
    EXPECT_EQ(peer.Next(), Handshake(kGuestId));
    if (c.accepted) {
      EXPECT_TRUE(peer.Next().starts_with(R"(frame 1 {"cmd":"SET_ACTIVITY")"));
      DiscordPresence::SetActivity(Details("on"));
      EXPECT_EQ(peer.Next(), ActivityFrame(R"("details":"on","instance":false)"));
      continue;
    }
    EXPECT_EQ(peer.Next(), "closed");
    // Within the second after the failure nothing is tried; after it, again.
    DiscordPresence::SetActivity(Details("soon"));
    Advance(900ms);
    DiscordPresence::SetActivity(Details("still soon"));
    EXPECT_TRUE(peer.Quiet());
    Advance(200ms);
    DiscordPresence::SetActivity(Details("later"));
    EXPECT_EQ(peer.Next(), "connect");
    EXPECT_EQ(peer.Next(), Handshake(kGuestId));
    EXPECT_EQ(peer.Next(), "closed");
  }
}

TEST_F(PresenceIpc, TheTenSocketsAreTriedInOrder) {
  {
    // 0-8 are stale names (bound, then closed): only 9 accepts.
    DiscordPeer peer(Dir(), {"--stale", "9", "--index", "9"});
    DiscordPresence::SetClient(kGuestId);
    EXPECT_EQ(peer.Next(), "connect");
    EXPECT_EQ(peer.Next(), Handshake(kGuestId));
  }
  DiscordPresence::Reset();
  for (int n = 0; n < 10; ++n) fs::remove(Dir() / ("discord-ipc-" + std::to_string(n)));
  DiscordPeer second(Dir(), {"--index", "2"});
  DiscordPeer first(Dir(), {"--index", "1"});
  DiscordPresence::SetClient(kGuestId);
  EXPECT_EQ(first.Next(), "connect");
  EXPECT_TRUE(second.Quiet());
}

TEST_F(PresenceIpc, WithNoSocketNothingIsTriedForASecond) {
  DiscordPresence::SetClient(kGuestId);  // tries all ten, finds none
  DiscordPeer peer(Dir(), {});
  Advance(500ms);
  DiscordPresence::SetActivity(Details("early"));
  Advance(600ms);
  DiscordPresence::SetActivity(Details("late"));
  EXPECT_EQ(peer.Next(), "connect");
  EXPECT_EQ(peer.Next(), Handshake(kGuestId));
  EXPECT_EQ(peer.Next(), ActivityFrame(R"("details":"late","instance":false)"));
}

TEST_F(PresenceIpc, InvalidApplicationIdsAreRejected) {
  DiscordPeer peer(Dir(), {});
  const std::string kLine = "[runtime] Ignoring invalid Discord client ID from /dev/dolphin\n";
  for (const std::string& id : {std::string(33, '7'), std::string(), std::string("12a4"), std::string("-1")}) {
    SCOPED_TRACE(id);
    ::testing::internal::CaptureStderr();
    DiscordPresence::SetClient(id);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kLine);
    DiscordPresence::SetActivity(Details("nothing"));
    DiscordPresence::Initialize(id, "Title");
    DiscordPresence::Reset();
  }
  // Nothing above connected: the first connection is this one.
  const std::string longest(32, '9');
  DiscordPresence::SetClient(longest);
  EXPECT_EQ(peer.Next(), "connect");
  EXPECT_EQ(peer.Next(), Handshake(longest));
}

TEST_F(PresenceIpc, TheGuestTakesPresenceOverAndHandsItBack) {
  DiscordPeer peer(Dir(), {});
  const int64_t before = std::time(nullptr);
  DiscordPresence::Initialize("111", "Title");
  const int64_t after = std::time(nullptr);
  EXPECT_EQ(peer.Next(), "connect");
  EXPECT_EQ(peer.Next(), Handshake("111"));
  const std::string frame = peer.Next();
  std::string defaultFrame;
  for (int64_t t = before; t <= after; ++t)
    if (frame == ActivityFrame(R"("details":"Title","timestamps":{"start":)" + std::to_string(t) +
                               R"(},"instance":false)"))
      defaultFrame = frame;
  ASSERT_FALSE(defaultFrame.empty()) << frame;

  // Before the guest takes over, its activities are dropped.
  DiscordPresence::SetActivity(Details("dropped"));
  DiscordPresence::SetClient(kGuestId);
  EXPECT_EQ(peer.Next(), "closed");
  EXPECT_EQ(peer.Next(), "connect");
  EXPECT_EQ(peer.Next(), Handshake(kGuestId));
  EXPECT_EQ(peer.Next(), defaultFrame);  // the activity in force stays

  // The ID in force on a live link changes nothing.
  DiscordPresence::SetClient(kGuestId);
  DiscordPresence::SetActivity(Details("guest"));
  EXPECT_EQ(peer.Next(), ActivityFrame(R"("details":"guest","instance":false)"));

  // A new ID is a new handshake, keeping the activity.
  DiscordPresence::SetClient("5151");
  EXPECT_EQ(peer.Next(), "closed");
  EXPECT_EQ(peer.Next(), "connect");
  EXPECT_EQ(peer.Next(), Handshake("5151"));
  EXPECT_EQ(peer.Next(), ActivityFrame(R"("details":"guest","instance":false)"));

  // Reset: the default ID and activity again, and guest activities dropped.
  DiscordPresence::Reset();
  EXPECT_EQ(peer.Next(), "closed");
  EXPECT_EQ(peer.Next(), "connect");
  EXPECT_EQ(peer.Next(), Handshake("111"));
  EXPECT_EQ(peer.Next(), defaultFrame);
  DiscordPresence::SetActivity(Details("dropped"));
  DiscordPresence::Shutdown();
  EXPECT_EQ(peer.Next(), "closed");
}

TEST_F(PresenceIpc, ActivityMembersInOrderAndOnlyWhenSet) {
  DiscordPeer peer(Dir(), {});
  TakeOver(peer);
  Activity full;
  full.details = "Ostrevan";
  full.state = "Chapter 2";
  full.large_image = "map";
  full.large_text = "World map";
  full.small_image = "tarvik";
  full.small_text = "Tarvik";
  full.start = 1700000000;
  full.end = 1700003600;
  full.party_size = 2;
  full.party_max = 4;
  Activity onlyEnd;
  onlyEnd.end = 5;
  Activity halfParty;
  halfParty.party_size = 3;
  Activity someAssets;
  someAssets.state = "s";
  someAssets.small_text = "t";
  Activity negative;
  negative.start = -5;
  negative.party_max = 7;
  struct Case {
    Activity activity;
    const char* members;
  };
  const Case cases[] = {
      {full, R"("details":"Ostrevan","state":"Chapter 2","assets":{"large_image":"map","large_text":"World map",)"
             R"("small_image":"tarvik","small_text":"Tarvik"},"timestamps":{"start":1700000000,"end":1700003600},)"
             R"("party":{"size":[2,4]},"instance":false)"},
      {onlyEnd, R"("timestamps":{"end":5},"instance":false)"},
      {halfParty, R"("instance":false)"},
      {someAssets, R"("state":"s","assets":{"small_text":"t"},"instance":false)"},
      {negative, R"("instance":false)"},
      {Details("a\"b\\c\x01" "d\n\t\x1f"), R"("details":"a\"b\\c\u0001d\n\t\u001f","instance":false)"},
  };
  for (const Case& c : cases) {
    DiscordPresence::SetActivity(c.activity);
    EXPECT_EQ(peer.Next(), ActivityFrame(c.members));
  }
}

TEST_F(PresenceIpc, InvalidUtf8BecomesReplacementCharacters) {
  // Python's decoder with errors="replace" replaces each maximal invalid
  // subpart, the practice the client follows; it is the oracle here.
  const std::vector<std::string> inputs = {
      "\xC3\x28",          "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC0\xAF",   "\xE0\x80\x80",
      "\xED\xA0\x80",      "\xF4\x90\x80\x80",                          "\xF0\x9F\x98", "\xFF\xFE",
      "\x80\x80 tail \xE2", "\xF5\x80\x80\x80",                          "\xE2\x82",   "\xEF\xBF\xBF\xC2\x80"};
  std::vector<std::string> argv = {"python3", "-c",
                                   "import json,sys\n"
                                   "for h in sys.argv[1:]:\n"
                                   "  print(json.dumps(bytes.fromhex(h).decode('utf-8','replace')))\n"};
  for (const std::string& in : inputs) {
    std::ostringstream hex;
    for (unsigned char c : in) hex << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    argv.push_back(hex.str());
  }
  const auto oracle = corvath::testing::RunProcess(argv);
  ASSERT_EQ(oracle.exitCode, 0) << oracle.err;
  std::istringstream expected(oracle.out);

  DiscordPeer peer(Dir(), {});
  TakeOver(peer);
  for (const std::string& in : inputs) {
    std::string text;
    std::getline(expected, text);
    SCOPED_TRACE(text);
    DiscordPresence::SetActivity(Details(in));
    EXPECT_EQ(peer.Next(), ActivityFrame(R"("details":)" + text + R"(,"instance":false)"));
  }
  // The plainest case, spelt out.
  DiscordPresence::SetActivity(Details("\xC3\x28"));
  EXPECT_EQ(peer.Next(), ActivityFrame(R"("details":"\ufffd(","instance":false)"));
}

TEST_F(PresenceIpc, AClientThatStopsReadingCostsAtMostASecond) {
  DiscordPeer peer(Dir(), {"--mode", "stall"});
  DiscordPresence::SetClient(kGuestId);
  EXPECT_EQ(peer.Next(), "connect");
  EXPECT_EQ(peer.Next(), Handshake(kGuestId));
  // Far more than the socket holds; the write that finds it full gives up
  // after a second, and the calls after it fall within the wait.
  const std::string big(64 << 10, 'x');
  for (int i = 0; i < 32; ++i) DiscordPresence::SetActivity(Details(big));
  peer.Send("resume");
  int frames = 0;
  std::string line;
  while ((line = peer.Next()).starts_with("frame 1 ")) ++frames;
  EXPECT_GE(frames, 1);
  EXPECT_LT(frames, 32);
  EXPECT_EQ(line, "error truncated payload");
  EXPECT_EQ(peer.Next(), "closed");
  EXPECT_TRUE(peer.Quiet());
  Advance(1100ms);
  DiscordPresence::SetActivity(Details("again"));
  EXPECT_EQ(peer.Next(), "connect");
  EXPECT_EQ(peer.Next(), Handshake(kGuestId));
  peer.Send("resume");
}

TEST_F(PresenceIpc, AClientOfAnotherUserGetsNotAByte) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  DiscordPeer peer(Dir(), {"--uid", "65534"});
  DiscordPresence::SetClient(kGuestId);
  EXPECT_EQ(peer.Next(), "connect");
  EXPECT_EQ(peer.Next(), "closed-silent");
  // A failure like any other: nothing for a second.
  DiscordPresence::SetActivity(Details("soon"));
  EXPECT_TRUE(peer.Quiet());
  Advance(1100ms);
  DiscordPresence::SetActivity(Details("later"));
  EXPECT_EQ(peer.Next(), "connect");
  EXPECT_EQ(peer.Next(), "closed-silent");
}

}  // namespace
