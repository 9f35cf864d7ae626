// Two ostrevan-example processes in one lockstep session on 127.0.0.1, the
// guest reaching the host through a lossy relay that also checks every
// datagram: each device's scripted presses reach the other's game through
// PADRead and the latched remote records, both devices' memory hashes agree,
// and a byte changed on one device is reported as a desync by both. Two more
// meet in the lobby first, in two network namespaces, and are restarted into
// the session by it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

namespace {

constexpr uint32_t kPoked = 0x8026B080;  // the byte the demo's poke changes
constexpr uint32_t kPokeFrame = 100;

uint16_t FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

struct SessionRun {
  ProcessResult host, guest, relay;
  std::string hostHashes, guestHashes;
};

SessionRun RunSession(bool poke, uint32_t seed) {
  TempDir dir("corvath-netplay-demo");
  const uint16_t hostPort = FreeUdpPort();
  const uint16_t relayPort = FreeUdpPort();
  auto env = [&](const std::string& name, const std::string& netplay, const std::string& script) {
    std::vector<std::string> e = HomeEnvironment(dir.path / name);
    e.insert(e.end(), {"RUNTIME_NO_POPUP=1", "PIRROW_DETERMINISTIC=1",
                       "PIRROW_DET_HASH=" + (dir.path / (name + ".txt")).string() + ":1", "PIRROW_NETPLAY=" + netplay,
                       "PIRROW_SESSION_SCRIPT=" + script});
    return e;
  };
  SessionRun run;
  std::thread relay([&] {
    run.relay = RunProcess({"python3", UDP_RELAY_PY, std::to_string(relayPort), std::to_string(hostPort),
                            std::to_string(seed)});
  });
  std::thread host([&] {
    run.host = RunProcess({OSTREVAN_EXAMPLE_PATH}, {},
                          env("host", "id=77;slot=0;players=2;port=" + std::to_string(hostPort),
                              "1000:A:400,2500:RIGHT:400"));
  });
  std::vector<std::string> guestEnv = env("guest", "id=77;slot=1;host=127.0.0.1:" + std::to_string(relayPort),
                                          "1000:B+TWO:400,2500:UP:400");
  if (poke) guestEnv.push_back("EXAMPLE_NETPLAY_POKE=1");
  std::thread guest([&] { run.guest = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, guestEnv); });
  host.join();
  guest.join();
  relay.join();
  run.hostHashes = ReadFile(dir.path / "host.txt");
  run.guestHashes = ReadFile(dir.path / "guest.txt");
  return run;
}

const char kPadLine[] = "[guest] netplay: 300 frames, player 1 pad buttons 0x0102, player 2 pad buttons 0x0a08\n";
const char kRemoteLine[] = "[guest] netplay: 300 frames, player 1 buttons 0x0802, player 2 buttons 0x0508\n";

TEST(ExampleGuestNetplay, TwoProcessesPlayTheSameFramesThroughALossyRelay) {
  const SessionRun run = RunSession(false, 7);
  EXPECT_EQ(run.relay.exitCode, 0) << run.relay.out << run.relay.err;
  for (const ProcessResult* r : {&run.host, &run.guest}) {
    EXPECT_EQ(r->exitCode, 0) << r->err;
    EXPECT_NE(r->out.find(kPadLine), std::string::npos) << r->out << r->err;
    EXPECT_NE(r->out.find(kRemoteLine), std::string::npos) << r->out;
    EXPECT_EQ(r->err.find("DESYNC"), std::string::npos) << r->err;
  }
  EXPECT_NE(run.host.err.find("[runtime] netplay: session 77, player 1 of 2"), std::string::npos) << run.host.err;
  EXPECT_NE(run.guest.err.find("[runtime] netplay: session 77, player 2 of 2"), std::string::npos) << run.guest.err;
  ASSERT_FALSE(run.hostHashes.empty());
  EXPECT_EQ(run.hostHashes, run.guestHashes);
}

TEST(ExampleGuestNetplay, AByteChangedOnOneDeviceIsADesyncOnBoth) {
  const SessionRun run = RunSession(true, 11);
  // The first frame after the poke whose slice of MEM1 + MEM2 holds the byte.
  const uint32_t slice = (kPoked - 0x80000000u) / 0x160000u;
  uint32_t frame = kPokeFrame + 1;
  while (frame % 64 != slice) ++frame;
  const std::string line = "memory differs from ours at frame " + std::to_string(frame) + "\n";
  EXPECT_EQ(run.relay.exitCode, 0) << run.relay.out << run.relay.err;
  EXPECT_EQ(run.host.exitCode, 0) << run.host.err;
  EXPECT_EQ(run.guest.exitCode, 0) << run.guest.err;
  EXPECT_NE(run.host.err.find("DESYNC - player 2's " + line), std::string::npos) << run.host.err;
  EXPECT_NE(run.guest.err.find("DESYNC - player 1's " + line), std::string::npos) << run.guest.err;
}

TEST(ExampleGuestNetplay, TwoProcessesMeetInTheLobbyAndPlayTheSession) {
  ASSERT_EQ(geteuid(), 0u) << "needs root to make network namespaces";
  netns_test::NamespacePair net("lobbydemo");
  ASSERT_TRUE(net.ok) << net.error;
  TempDir dir("corvath-lobby-demo");
  auto run = [&](const std::string& ns, const std::string& name, const std::string& mode, const std::string& script) {
    const auto home = dir.path / name;
    std::filesystem::create_directories(home);
    std::vector<std::string> argv = HomeEnvironment(home);
    argv.insert(argv.end(), {"RUNTIME_NO_POPUP=1", "PIRROW_DETERMINISTIC=1", "PIRROW_LOBBY_TEST=" + mode,
                             "PIRROW_SESSION_SCRIPT=" + script, OSTREVAN_EXAMPLE_PATH});
    return RunProcess(netns_test::NamespacePair::In(ns, home.string(), argv));
  };
  ProcessResult host, join;
  std::thread h([&] { host = run(net.host, "host", "host", "1000:A:400,2500:RIGHT:400"); });
  std::thread j([&] { join = run(net.join, "join", "join", "1000:B+TWO:400,2500:UP:400"); });
  h.join();
  j.join();
  for (const ProcessResult* r : {&host, &join}) {
    EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
    EXPECT_NE(r->out.find(kPadLine), std::string::npos) << r->out << r->err;
    EXPECT_NE(r->out.find(kRemoteLine), std::string::npos) << r->out;
    EXPECT_EQ(r->err.find("DESYNC"), std::string::npos) << r->err;
  }
  EXPECT_NE(join.err.find("[runtime] netplay test: joining '"), std::string::npos) << join.err;
  EXPECT_NE(host.err.find("everyone is ready"), std::string::npos) << host.err;
  EXPECT_NE(host.err.find(", player 1 of 2, input delay 2 frames, UDP port 52130\n"), std::string::npos) << host.err;
  EXPECT_NE(join.err.find(", player 2 of 2, input delay 2 frames, UDP port"), std::string::npos) << join.err;
  EXPECT_NE(join.err.find(", host 198.18.7.1:52130\n"), std::string::npos) << join.err;
}

}  // namespace
