// ostrevan-example's start-up presence, seen by a peer playing the Discord
// client, from a portable copy whose Config.toml holds only [discord].
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "tests/overlay/discord_peer.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::DiscordPeer;
using corvath::testing::ReadFile;
using corvath::testing::TempDir;
using corvath::testing::WriteFile;

namespace {

constexpr const char* kClientId = "112233445566778899";

// The program is copied once for the suite and shared, while sockets_ is a new folder for each
// test. Run() starts from an empty UserData, so no settings or logs pass from one test to the
// next. A test starts its DiscordPeer before Run(), since the peer must already listen when the
// program launches.
class ExamplePresence : public ::testing::Test {
 protected:
  // The program and everything beside it, once: a portable copy.
  static void SetUpTestSuite() {
    install_ = new TempDir("presence-example");
    fs::copy(fs::path(OSTREVAN_EXAMPLE_PATH).parent_path(), App(), fs::copy_options::recursive);
    WriteFile(App() / "portable.txt", "");
  }
  static void TearDownTestSuite() {
    delete install_;
    install_ = nullptr;
  }
  static fs::path App() { return install_->path / "app"; }
  static fs::path Program() { return App() / fs::path(OSTREVAN_EXAMPLE_PATH).filename(); }

  // Runs the copy with `discord` as its whole Config.toml and the peer's
  // socket folder as XDG_RUNTIME_DIR.
  corvath::testing::ProcessResult Run(const std::string& discord) {
    // The old logs go with the folder, so ConsoleLog() sees this run's output alone.
    fs::remove_all(App() / "UserData");
    WriteFile(App() / "UserData" / "Config.toml", discord);
    return corvath::testing::RunProcess({Program().string()}, {},
                                        {"RUNTIME_NO_POPUP=1", "XDG_RUNTIME_DIR=" + sockets_.path.string()});
  }

  std::string ConsoleLog() {
    std::string all;
    // The iterator throws when Logs does not exist, which fails the test.
    for (const auto& run : fs::directory_iterator(App() / "UserData" / "Logs"))
      all += ReadFile(run.path() / "console.log");
    return all;
  }

  TempDir sockets_{"presence-ipc"};  // mkdtemp: mode 0700
  static TempDir* install_;
};

TempDir* ExamplePresence::install_ = nullptr;

TEST_F(ExamplePresence, StartUpShowsTheTitleSinceLaunch) {
  // Process id and time make the text unique enough that finding it in a log can only mean a leak.
  const std::string marker = "marker-" + std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr));
  DiscordPeer peer(sockets_.path, {"--marker", marker});
  // Whole seconds taken on both sides of the run bracket the launch time, so the start value is
  // checked without knowing it exactly.
  const int64_t before = std::time(nullptr);
  const auto r = Run(std::string("[discord]\nclient_id = \"") + kClientId + "\"\n");
  const int64_t after = std::time(nullptr);
  ASSERT_EQ(r.exitCode, 0) << r.err;

  EXPECT_EQ(peer.Next(), "connect");
  EXPECT_EQ(peer.Next(), std::string(R"(handshake {"v":1,"client_id":")") + kClientId + R"("})");
  const std::string frame = peer.Next();
  const std::string head = R"(frame 1 {"cmd":"SET_ACTIVITY","nonce":"corvath","args":{"pid":)" +
                           std::to_string(r.pid) + R"(,"activity":{"details":"Tarvik: Ostrevan","timestamps":{"start":)";
  ASSERT_TRUE(frame.starts_with(head)) << frame;
  const std::string tail = R"(},"instance":false}}})";
  ASSERT_TRUE(frame.ends_with(tail)) << frame;
  // The two asserts above matched both ends, so what lies between is the number. The tail has 21
  // characters: a frame 31 longer than the head leaves 10 digits.
  const int64_t start = std::stoll(frame.substr(head.size(), frame.size() - head.size() - tail.size()));
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);
  // Run() has already returned, but the peer's lines wait in its pipe until Next() reads them.
  EXPECT_EQ(peer.Next(), "closed");  // shut down on exit

  // The reply carried the user's account; none of it reaches a log.
  EXPECT_EQ(r.err.find(marker), std::string::npos);
  EXPECT_EQ(r.out.find(marker), std::string::npos);
  const std::string console = ConsoleLog();
  // An empty log would pass the marker check below without proving anything.
  EXPECT_FALSE(console.empty());
  EXPECT_EQ(console.find(marker), std::string::npos);
}

TEST_F(ExamplePresence, OffWhenDisabledOrWithoutAnId) {
  // One peer serves both runs, so a late line from the first would still be caught in the second.
  DiscordPeer peer(sockets_.path, {});
  for (const std::string& config : {std::string("[discord]\nenabled = false\nclient_id = \"") + kClientId + "\"\n",
                                   std::string("[discord]\nenabled = true\n")}) {
    SCOPED_TRACE(config);
    const auto r = Run(config);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The program has exited by now, so a quarter of a second without a line is enough.
    EXPECT_TRUE(peer.Quiet());
  }
}

}  // namespace
