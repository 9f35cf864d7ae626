// Two ostrevan-example processes in one lockstep session on 127.0.0.1, the
// guest reaching the host through a lossy relay that also checks every
// datagram: each device's scripted presses reach the other's game through
// PADRead and the latched remote records, both devices' memory hashes agree,
// and a byte changed on one device is reported as a desync by both. The host's
// window, read back from the test's X server, shows the desync strip, and the
// waiting strip while the other device is stopped, over the game's picture.
// Two more meet in the lobby first, in two network namespaces, and are
// restarted into the session by it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tests/netplay/netns_pair.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/window_pixels.h"

using corvath::testing::HomeEnvironment;
using corvath::testing::ProcessResult;
using corvath::testing::ReadFile;
using corvath::testing::RunProcess;
using corvath::testing::TempDir;
using corvath::testing::Text;
using corvath::testing::WriteFile;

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

// Renders at the console's own 480 lines without extra frames (cheap on
// llvmpipe), as a 16:9 picture.
void WriteConfig(const std::filesystem::path& home) {
  WriteFile(home / "Documents" / "FennickWiiSaveData" / "Config.toml",
            "[video]\nwidescreen = true\naspect_mode = 1\nresolution_multiplier = 1.0\nframe_interpolation_fps = 0\n");
}

struct SessionRun {
  ProcessResult host, guest, relay;
  std::string hostHashes, guestHashes;
};

// The example through a shell that writes its PID (the shell's, kept by exec) to `pidFile`.
std::vector<std::string> ExampleWritingPid(const std::filesystem::path& pidFile) {
  return {"sh", "-c", "echo $$ > \"$0.new\" && mv \"$0.new\" \"$0\" && exec \"$1\"", pidFile.string(),
          OSTREVAN_EXAMPLE_PATH};
}

pid_t ReadPid(const std::filesystem::path& pidFile, const std::atomic<bool>& ended) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended && std::chrono::steady_clock::now() < end) {
    const std::string text = ReadFile(pidFile);
    if (!text.empty()) return pid_t(std::atoi(text.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// `during`, when given, runs beside the pair with the host's and the guest's
// PIDs and whether the guest has ended.
using During = std::function<void(pid_t host, pid_t guest, const std::atomic<bool>& guestEnded)>;

SessionRun RunSession(bool poke, uint32_t seed, const During& during = {}) {
  TempDir dir("corvath-netplay-demo");
  const uint16_t hostPort = FreeUdpPort();
  const uint16_t relayPort = FreeUdpPort();
  auto env = [&](const std::string& name, const std::string& netplay, const std::string& script) {
    std::vector<std::string> e = HomeEnvironment(dir.path / name);
    e.insert(e.end(), {"RUNTIME_NO_POPUP=1", "PIRROW_DETERMINISTIC=1",
                       "PIRROW_DET_HASH=" + (dir.path / (name + ".txt")).string() + ":1", "PIRROW_NETPLAY=" + netplay,
                       "PIRROW_SESSION_SCRIPT=" + script});
    // Watched runs show a picture, the opaque red of TARVIK_RED_CLEAR, every frame.
    if (during) {
      WriteConfig(dir.path / name);
      e.insert(e.end(), {"EXAMPLE_NETPLAY_PICTURE=1", "TARVIK_RED_CLEAR=1"});
    }
    return e;
  };
  SessionRun run;
  std::atomic<bool> hostEnded = false, guestEnded = false;
  std::thread relay([&] {
    run.relay = RunProcess({"python3", UDP_RELAY_PY, std::to_string(relayPort), std::to_string(hostPort),
                            std::to_string(seed)});
  });
  std::thread host([&] {
    run.host = RunProcess(ExampleWritingPid(dir.path / "host.pid"), {},
                          env("host", "id=77;slot=0;players=2;port=" + std::to_string(hostPort),
                              "1000:A:400,2500:RIGHT:400"));
    hostEnded = true;
  });
  std::vector<std::string> guestEnv = env("guest", "id=77;slot=1;host=127.0.0.1:" + std::to_string(relayPort),
                                          "1000:B+TWO:400,2500:UP:400");
  if (poke) guestEnv.push_back("EXAMPLE_NETPLAY_POKE=1");
  std::thread guest([&] {
    run.guest = RunProcess(ExampleWritingPid(dir.path / "guest.pid"), {}, guestEnv);
    guestEnded = true;
  });
  if (during) {
    const pid_t hostPid = ReadPid(dir.path / "host.pid", hostEnded);
    const pid_t guestPid = ReadPid(dir.path / "guest.pid", guestEnded);
    if (hostPid > 0 && guestPid > 0) during(hostPid, guestPid, guestEnded);
  }
  host.join();
  guest.join();
  relay.join();
  run.hostHashes = ReadFile(dir.path / "host.txt");
  run.guestHashes = ReadFile(dir.path / "guest.txt");
  return run;
}

using Picture = corvath::testing::WindowPixels;
using Rgb = corvath::testing::Rgb8;

Picture Grab(const std::string& window) {
  // The two windows share one place on the screen; only the one on top has its pixels there.
  RunProcess({"xdotool", "windowraise", window});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return corvath::testing::GrabWindow(window);
}

std::string WindowOf(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    const ProcessResult r = RunProcess({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    if (r.exitCode == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

bool Near(Rgb a, Rgb b) { return corvath::testing::Near(a, b, 3); }

// The waiting strip: from (-290, 210) to (290, 170) in the layout units of a
// 456-unit-high picture centred in the window, drawn (20, 40, 90) at alpha
// 180/255 over the picture. A 16:9 picture in a window at least that wide
// fills the window's height.
struct Strip {
  double cx, cy, s;
  explicit Strip(const Picture& p)
      : cx(p.width * 0.5), cy(p.height * 0.5),
        s((p.width * 9 > p.height * 16 ? p.height : p.width * 9.0 / 16) / 456.0) {}
  double X(double layout) const { return cx + layout * s; }
  double Y(double layout) const { return cy - layout * s; }
  static Rgb Over(Rgb under) {
    const double a = 180.0 / 255;
    auto mix = [&](int top, int bottom) { return int(top * a + bottom * (1 - a) + 0.5); };
    return {mix(20, under.r), mix(40, under.g), mix(90, under.b)};
  }
};

// The demo shows its pictures only inside the session: red in the window's
// middle means the pair is in lockstep.
Picture FirstPicture(const std::string& window) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Picture p;
  while (std::chrono::steady_clock::now() < end) {
    p = Grab(window);
    if (p.width > 0 && Near(p.At(p.width / 2, p.height / 2), {255, 0, 0})) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return p;
}

// The first picture whose strip place differs from `before`'s, or the last one taken.
Picture UntilStrip(const std::string& window, const Picture& before, std::chrono::steady_clock::time_point end) {
  Picture p;
  while (std::chrono::steady_clock::now() < end) {
    p = Grab(window);
    if (p.width > 0) {
      const Strip strip(p);
      if (!Near(p.At(strip.X(-270), strip.Y(190)), before.At(strip.X(-270), strip.Y(190)))) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return p;
}

// `after` has the strip over `before`'s picture, and nothing else changed around it.
void ExpectStrip(const Picture& before, const Picture& after, const std::string& what) {
  ASSERT_GT(before.width, 0);
  ASSERT_EQ(after.width, before.width);
  ASSERT_EQ(after.height, before.height);
  ASSERT_GE(before.width * 9, before.height * 16) << before.width << "x" << before.height;
  const Strip strip(before);
  // Inside: clear of the rounded corners (radius 10) and of the centred text.
  for (double x : {-272.0, -250.0, 250.0, 272.0})
    for (double y : {173.0, 181.0, 190.0, 199.0, 207.0}) {
      const Rgb under = before.At(strip.X(x), strip.Y(y));
      EXPECT_TRUE(Near(under, {255, 0, 0})) << "before, at (" << x << ", " << y << "): " << Text(under);
      const Rgb got = after.At(strip.X(x), strip.Y(y));
      EXPECT_TRUE(Near(got, Strip::Over(under)))
          << what << ", at (" << x << ", " << y << "): " << Text(got) << ", not " << Text(Strip::Over(under));
    }
  // Three pixels beyond each edge, and in the picture's middle, nothing is drawn.
  const struct {
    double x, y;
  } outside[] = {{strip.X(0), strip.Y(210) - 3},
                 {strip.X(0), strip.Y(170) + 3},
                 {strip.X(-290) - 3, strip.Y(190)},
                 {strip.X(290) + 3, strip.Y(190)},
                 {strip.X(-250), strip.Y(0)}};
  for (const auto& at : outside) {
    const Rgb under = before.At(at.x, at.y);
    EXPECT_TRUE(Near(under, {255, 0, 0})) << "before, at pixel " << at.x << ", " << at.y << ": " << Text(under);
    EXPECT_TRUE(Near(after.At(at.x, at.y), under))
        << what << ", at pixel " << at.x << ", " << at.y << ": " << Text(after.At(at.x, at.y));
  }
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
  std::string window;
  Picture before, after;
  const SessionRun run = RunSession(true, 11, [&](pid_t host, pid_t, const std::atomic<bool>&) {
    window = WindowOf(host);
    if (window.empty()) return;
    before = FirstPicture(window);
    after = UntilStrip(window, before, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  });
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
  // From then on every frame of the host carries the desync strip.
  ASSERT_FALSE(window.empty()) << "no window of the host's PID";
  EXPECT_NE(run.host.err.find("[vi] display: aspect 1, "), std::string::npos) << run.host.err;
  ExpectStrip(before, after, "after the desync");
}

TEST(ExampleGuestNetplay, AStoppedDeviceShowsTheWaitingStripOnTheOther) {
  std::string window;
  Picture running, stalled;
  double stalledFor = 0;
  const SessionRun run = RunSession(false, 3, [&](pid_t host, pid_t guest, const std::atomic<bool>& guestEnded) {
    window = WindowOf(host);
    if (window.empty()) return;
    FirstPicture(window);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    running = Grab(window);
    if (guestEnded) return;
    kill(guest, SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    // The window is redrawn while the host waits once the wait passes a
    // second; a wait of 12 s would be a lost player instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stalled = UntilStrip(window, running, stopped + std::chrono::seconds(8));
    stalledFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    kill(guest, SIGCONT);
  });
  EXPECT_EQ(run.relay.exitCode, 0) << run.relay.out << run.relay.err;
  for (const ProcessResult* r : {&run.host, &run.guest}) {
    EXPECT_EQ(r->exitCode, 0) << r->err;
    EXPECT_NE(r->out.find(kPadLine), std::string::npos) << r->out << r->err;
    EXPECT_EQ(r->err.find("DESYNC"), std::string::npos) << r->err;
  }
  EXPECT_FALSE(run.hostHashes.empty());
  EXPECT_EQ(run.hostHashes, run.guestHashes) << "the stop changed the game";
  ASSERT_FALSE(window.empty()) << "no window of the host's PID";
  EXPECT_NE(run.host.err.find("[vi] display: aspect 1, "), std::string::npos) << run.host.err;
  ExpectStrip(running, stalled, "stalled " + std::to_string(stalledFor) + " s");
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
