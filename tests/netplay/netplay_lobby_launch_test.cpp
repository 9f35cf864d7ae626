// The whole road of a LAN start, end to end: two network namespaces on a veth
// pair (198.18.7.1/24 and 198.18.7.2/24, no default route), netplay_harness
// in each with a home of its own: one hosts with a save in its NAND root and a
// card file of this game, the other joins. Both restart into the session in
// the same process, play 300 lockstep frames and must agree on their digest;
// the member's session NAND and session cards hold the host's files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "tests/netplay/netns_pair.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using corvath::testing::HomeEnvironment;
using corvath::testing::ProcessResult;
using corvath::testing::ReadFile;
using corvath::testing::RunProcess;
using corvath::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr char kSave[] = "title/00010000/4b4c5a50/data/plorvik.sav";

std::string Field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + "=");
  if (at == std::string::npos) return {};
  const size_t end = text.find('\n', at);
  return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

std::vector<std::string> Env(const fs::path& home, const std::string& mode) {
  std::vector<std::string> env = HomeEnvironment(home);
  env.insert(env.end(), {"RUNTIME_NO_POPUP=1", "PIRROW_LOBBY_TEST=" + mode, "NETPLAY_HARNESS_SECONDS=60"});
  return env;
}

// A copy of the harness with the coefficient file and no bootstrap payload
// beside it, so the NAND root it makes cannot be seeded.
fs::path HarnessWithoutPayload(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path from = NETPLAY_HARNESS_PATH;
  fs::copy_file(from, folder / from.filename());
  fs::copy_file(from.parent_path() / "dsp_coef.bin", folder / "dsp_coef.bin");
  return folder / from.filename();
}

// Runs the harness in a namespace with its home as the working folder.
ProcessResult Harness(const std::string& ns, const fs::path& home, const std::vector<std::string>& env) {
  static const fs::path harness = HarnessWithoutPayload(home.parent_path() / "bin");
  std::vector<std::string> argv = env;
  argv.push_back(harness.string());
  return RunProcess(netns_test::NamespacePair::In(ns, home.string(), argv));
}

std::string First(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[0].str() : std::string();
}

TEST(NetplayLobbyLaunch, TwoDevicesMeetHandOverAndPlayInLockstep) {
  ASSERT_EQ(geteuid(), 0u) << "needs root to make network namespaces";
  netns_test::NamespacePair net("np42");
  ASSERT_TRUE(net.ok) << "could not make the namespaces: " << net.error;
  TempDir dir("corvath-lobby-launch");
  const fs::path hostHome = dir.path / "host", joinHome = dir.path / "join";
  fs::create_directories(hostHome);
  fs::create_directories(joinHome);

  // Where the host's runtime keeps its data; asking also makes the NAND root with its setting.txt.
  const ProcessResult where = Harness(net.host, hostHome, [&] {
    auto e = Env(hostHome, "none");
    e.push_back("NETPLAY_HARNESS_WHERE=1");
    return e;
  }());
  ASSERT_EQ(where.exitCode, 0) << where.out << where.err;
  const fs::path userData = Field(where.out, "userdata"), nand = Field(where.out, "nand");
  ASSERT_FALSE(nand.empty()) << where.out;
  EXPECT_NE(where.err.find("first-run WC24 seeding failed"), std::string::npos)
      << "a root that cannot be seeded is still used: " << where.err;
  ASSERT_TRUE(fs::exists(nand / "title/00000001/00000002/data/setting.txt")) << where.err;
  std::string save(100000, '\0');
  std::mt19937 random(42);
  for (char& c : save) c = char(random());
  fs::create_directories((nand / kSave).parent_path());
  std::ofstream(nand / kSave, std::ios::binary) << save;
  const fs::path cards = userData / "Saves/MemoryCard/USA/Card A";
  fs::create_directories(cards);
  const std::string gci = "GZ9E4W" + std::string(8186, 'c');
  std::ofstream(cards / "01-GZ9E-tarvik.gci", std::ios::binary) << gci;
  std::ofstream(cards / "01-GXXE-other.gci", std::ios::binary) << "GXXE4W other game";

  ProcessResult host, join;
  std::thread hostRun([&] { host = Harness(net.host, hostHome, Env(hostHome, "host")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::thread joinRun([&] { join = Harness(net.join, joinHome, Env(joinHome, "join")); });
  hostRun.join();
  joinRun.join();
  if (std::getenv("LOBBY_LAUNCH_VERBOSE")) std::printf("%s%s%s%s", host.out.c_str(), host.err.c_str(), join.out.c_str(), join.err.c_str());
  ASSERT_EQ(host.exitCode, 0) << host.out << host.err;
  ASSERT_EQ(join.exitCode, 0) << join.out << join.err;

  EXPECT_NE(join.err.find("[runtime] netplay test: joining '"), std::string::npos) << join.err;
  EXPECT_NE(First(join.err, "joining '[^']*'s room' at 198\\.18\\.7\\.1:52130\n"), "") << join.err;
  EXPECT_NE(host.err.find("joined the room as player 2"), std::string::npos) << host.err;
  const std::string started = First(host.err, "starting session [0-9]+ with 2 players, input delay 2");
  EXPECT_NE(started, "") << host.err;
  EXPECT_NE(host.err.find("everyone is ready"), std::string::npos) << host.err;
  const std::string id = First(started, "[0-9]{4,}");
  EXPECT_NE(host.err.find("restarting into session " + id + " as player 1 of 2"), std::string::npos) << host.err;
  EXPECT_NE(join.err.find("restarting into session " + id + " as player 2 of 2"), std::string::npos) << join.err;
  // The same processes after the exec: the lobby socket did not survive it.
  EXPECT_NE(First(host.err, "\\[runtime\\] netplay: session " + id + ", player 1 of 2, input delay 2 frames, UDP port 52130\n"),
            "")
      << host.err;
  EXPECT_NE(First(join.err, "\\[runtime\\] netplay: session " + id +
                                ", player 2 of 2, input delay 2 frames, UDP port [0-9]+, host 198\\.18\\.7\\.1:52130\n"),
            "")
      << join.err;
  const std::string digest = First(host.out, "\\[harness\\] 300 frames, digest [0-9a-f]{16}");
  EXPECT_NE(digest, "") << host.out;
  EXPECT_NE(join.out.find(digest), std::string::npos) << join.out;

  const ProcessResult joinWhere = Harness(net.join, joinHome, [&] {
    auto e = Env(joinHome, "none");
    e.push_back("NETPLAY_HARNESS_WHERE=1");
    return e;
  }());
  const fs::path joinData = Field(joinWhere.out, "userdata");
  ASSERT_FALSE(joinData.empty()) << joinWhere.out;
  EXPECT_EQ(ReadFile(joinData / "Netplay/SessionNAND" / kSave), save);
  EXPECT_TRUE(fs::exists(joinData / "Netplay/SessionNAND/title/00000001/00000002/data/setting.txt"));
  EXPECT_EQ(ReadFile(joinData / "Netplay/SessionCards/USA/Card A/01-GZ9E-tarvik.gci"), gci);
  EXPECT_FALSE(fs::exists(joinData / "Netplay/SessionCards/USA/Card A/01-GXXE-other.gci")) << "another game's file";
}

}  // namespace
