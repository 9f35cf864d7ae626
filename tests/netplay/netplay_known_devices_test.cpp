// Known devices: hosts.txt and its write-time cache, the learned targets kept
// in memory, the Tailscale client run through fake clients (canned output, a
// client that hangs, none at all), the PATH search, and the Tailscale-only
// mode in network namespaces with 100.64.x addresses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "runtime/config/runtime_config_file.h"
#include "runtime/netplay/known_devices.h"
#include "runtime/netplay/netplay_lobby.h"
#include "runtime/platform/host_process.h"
#include "runtime/platform/tailscale_client.h"
#include "tests/netplay/lobby_peer_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using namespace NetplayLobby;
using corvath::testing::ReadFile;
using corvath::testing::RunInChild;
using corvath::testing::RunProcess;
using corvath::testing::TempDir;
using lobby_test::At;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Must match byte for byte what AddKnownDevice puts at the top of a new hosts.txt. It also
// remains, alone, once the last device is removed.
const char kHeaderText[] =
    "# Devices asked for LAN play rooms directly (Tailscale doesn't carry broadcasts).\n"
    "# One Tailscale name or address per line.\n";

// Each test gets a fresh user-data folder; the Tailscale client is a fake.
class KnownDevicesTest : public ::testing::Test {
 protected:
  // The quiet client answers with an empty object, so a refresh started by a test finds no peers
  // and never runs a Tailscale client installed on the machine. The data folder isn't created
  // here, which lets tests begin without a hosts.txt.
  void SetUp() override {
    RuntimeConfigFile::UseUserDataFolderForTesting(dir.path / "data");
    quiet = Script("quiet", "echo '{}'");
    TailscaleClient::SetCandidatesForTesting({quiet});
  }
  // The refresher has to end before the fixture is destroyed, because dir then deletes the scripts
  // and the user-data folder it may still be using.
  void TearDown() override {
    WaitForRefresher();
    RuntimeConfigFile::UseUserDataFolderForTesting({});
  }
  // Gives up after 1500 waits of 10 ms, about 15 seconds, without reporting it. A test that
  // depends on the end must check RefreshRunning() afterwards.
  static void WaitForRefresher() {
    for (int i = 0; i < 1500 && RefreshRunning(); ++i) std::this_thread::sleep_for(10ms);
  }
  // Writes an executable shell script and returns its path. The stream closes at the end of its
  // statement, which matters because Linux won't execute a file still open for writing.
  std::string Script(const std::string& name, const std::string& body) {
    const fs::path p = dir.path / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  void WriteHosts(const std::string& text) {
    fs::create_directories(HostsFile().parent_path());
    std::ofstream(HostsFile(), std::ios::binary) << text;
    // A new write time even within the file system's clock tick.
    fs::last_write_time(HostsFile(), fs::last_write_time(HostsFile()) + std::chrono::seconds(++stamps));
  }
  TempDir dir{"corvath-known-devices"};
  std::string quiet;
  // Grows with each WriteHosts call, so the write time is moved ahead by 1, 2, 3 seconds and so
  // on. Two writes in the same tick thus still differ, and the cached list is read anew.
  int stamps = 0;
};

TEST_F(KnownDevicesTest, AddingRemovingAndReadingTheList) {
  EXPECT_TRUE(KnownDevices().empty()) << "a missing file reads as empty";
  // Blanks, tabs and line ends on both sides are cut before the device is stored.
  EXPECT_TRUE(AddKnownDevice(" \t100.101.1.2 \r\n"));
  EXPECT_EQ(ReadFile(HostsFile()), std::string(kHeaderText) + "100.101.1.2\n");
  EXPECT_FALSE(AddKnownDevice("100.101.1.2"));
  // A leading "#" would read back as a comment, and blank text names nothing. The 254 characters
  // are one too many: 253, added below, still fit.
  for (const std::string& refused : {std::string("#100.1.1.1"), std::string(""), std::string(" \t\r\n"),
                                     std::string(254, 'n')})
    EXPECT_FALSE(AddKnownDevice(refused)) << refused.size();
  EXPECT_TRUE(AddKnownDevice(std::string(253, 'n')));
  EXPECT_EQ(KnownDevices().size(), 2u);

  RemoveKnownDevice("absent");
  EXPECT_EQ(KnownDevices().size(), 2u);
  RemoveKnownDevice(std::string(253, 'n'));
  RemoveKnownDevice("100.101.1.2");
  EXPECT_EQ(ReadFile(HostsFile()), kHeaderText) << "rewritten with its comment lines";
  // Neither adding nor removing may leave a temporary file beside the list.
  EXPECT_FALSE(fs::exists(HostsFile().string() + ".tmp"));

  // Hand edits are read on the next call; trailing blanks go, leading ones stay.
  WriteHosts("# comment\n\nlaptop \t\r\n  spaced\n100.64.0.1\n");
  EXPECT_EQ(KnownDevices(), (std::vector<std::string>{"laptop", "  spaced", "100.64.0.1"}));
  // Follows a read directly, so a cache that missed the new write time would still return the
  // three devices above.
  WriteHosts("other\n");
  EXPECT_EQ(KnownDevices(), (std::vector<std::string>{"other"}));
  fs::remove(HostsFile());
  EXPECT_TRUE(KnownDevices().empty());
}

TEST_F(KnownDevicesTest, TheListStopsAt64AndLearnedAddressesStayInMemory) {
  std::string text;
  for (int i = 0; i < 64; ++i) text += "100.64.2." + std::to_string(i) + "\n";
  WriteHosts(text);
  // The list is full with 64 devices, so a 65th is refused whether the player adds it or a host
  // address is remembered.
  EXPECT_FALSE(AddKnownDevice("100.64.3.1"));
  EXPECT_FALSE(RememberHostText("100.64.3.1"));
  const std::string before = ReadFile(HostsFile());

  State state;
  state.ownIps = {0x64400009};  // 100.64.0.9
  for (uint32_t i = 0; i < 20; ++i) LearnLocked(state, 0x64410000 + i);
  LearnLocked(state, 0x64400009);
  LearnLocked(state, 0xC0A80105);  // 192.168.1.5: not Tailscale
  LearnLocked(state, 0x64410000);  // again
  EXPECT_EQ(state.targets.size(), kMaxLearnedTargets);
  EXPECT_EQ(state.targets.front(), At("100.65.0.0"));
  EXPECT_EQ(ReadFile(HostsFile()), before) << "learning never writes the player's file";
}

TEST_F(KnownDevicesTest, SharedDevicesAndTargets) {
  // One entry of each kind: a name with a port, a Tailscale address, a LAN address and a port that
  // isn't a number.
  WriteHosts("localhost:7000\n100.100.1.1\n192.168.1.5\nhost:notaport\n");
  Writer w;
  testing::internal::CaptureStderr();
  WriteSharedDevices(w);
  WriteSharedDevices(w);
  const std::string log = testing::internal::GetCapturedStderr();
  // Each call writes a count and then the addresses, low byte first: 01, then 01 01 64 64 for
  // 100.100.1.1. The other three entries aren't Tailscale addresses and are not passed on.
  EXPECT_EQ(lobby_test::Hex(w.bytes), "01010164640101016464");
  EXPECT_EQ(log, "[runtime] netplay: passing on 1 known Tailscale device(s)\n") << "logged when the count changes";

  const auto targets = CollectTargets(KnownDevices(), {"100.64.0.7", "100.100.1.1"});
  EXPECT_EQ(targets, (std::vector<Netplay::Address>{At("127.0.0.1:7000"), At("100.100.1.1"), At("192.168.1.5"),
                                                    At("100.64.0.7")}));

  State state;
  state.ownIps = {0xC0A80105};
  state.targets = {At("100.64.9.9")};
  for (Phase phase : {Phase::Idle, Phase::InRoom, Phase::Transfer}) {
    state.phase = phase;
    StoreTargetsLocked(state, targets);
    EXPECT_EQ(state.targets.size(), 1u) << "nothing stored outside Hosting and Browsing";
  }
  state.phase = Phase::Browsing;
  testing::internal::CaptureStderr();
  StoreTargetsLocked(state, targets);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[runtime] netplay: asking 4 known or Tailscale device(s) directly\n");
  EXPECT_EQ(state.targets, (std::vector<Netplay::Address>{At("127.0.0.1:7000"), At("100.100.1.1"), At("100.64.0.7"),
                                                          At("100.64.9.9")}))
      << "old targets kept, own addresses dropped";
}

TEST(OwnIps, LoopbackOutTailscaleFirst) {
  const std::vector<Netplay::LocalInterface> interfaces = {
      {0xC0A80114, 0xC0A801FF}, {0x7F000002, 0}, {0x64500102, 0}, {0x0A000001, 0x0AFFFFFF}, {0x64400001, 0}};
  EXPECT_EQ(OrderOwnIps(interfaces), (std::vector<uint32_t>{0x64500102, 0x64400001, 0xC0A80114, 0x0A000001}));
}

TEST(TailscaleStatusJson, OwnBlockSkippedAndOnlyIpv4PeersKept) {
  const char* json = R"({"Self": {"HostName": "me", "TailscaleIPs": ["100.64.0.5", "fd7a:115c:a1e0::5"]},
    "Peer": {"a": {"TailscaleIPs": ["100.64.0.7", "fd7a:115c:a1e0::7"]},
             "b": {"TailscaleIPs": ["fd7a:115c:a1e0::8"]}, "c": {"TailscaleIPs": ["100.64.0.8:99", "x"]}}})";
  // The address in Self is this device and must not become a peer. IPv6 entries and "x" are
  // dropped, while a port written after an IPv4 address is kept.
  EXPECT_EQ(TailscalePeers(json), (std::vector<std::string>{"100.64.0.7", "100.64.0.8:99"}));
  // No own block: every list counts; an unclosed list ends the search.
  EXPECT_EQ(TailscalePeers(R"("TailscaleIPs": ["100.64.0.1"], "TailscaleIPs": ["100.64.0.2")"),
            (std::vector<std::string>{"100.64.0.1"}));
  // The own block is never closed here, so its address must not be mistaken for a peer's.
  EXPECT_TRUE(TailscalePeers(R"("Self": {"TailscaleIPs": ["100.64.0.5"])").empty());
  EXPECT_TRUE(TailscalePeers("hello").empty());
}

TEST_F(KnownDevicesTest, FakeClientsCannedHangingAndMissing) {
  // Exits with 3 unless it is called with exactly "status --json", so the canned answer also
  // checks the arguments.
  const std::string canned = Script("canned", R"(test "$1 $2" = "status --json" || exit 3
echo '{"Self": {"TailscaleIPs": ["100.64.0.5"]}, "Peer": {"p": {"TailscaleIPs": ["100.64.0.7", "fd7a:115c:a1e0::7"]}}}'
echo 'stderr is read too' >&2)");
  const std::string noSelf = Script("noself", "echo 'not the keys'");
  // The first client runs but prints none of the expected keys, so TailscaleStatus has to go on to
  // the second.
  TailscaleClient::SetCandidatesForTesting({noSelf, canned});
  const std::string out = TailscaleStatus();
  EXPECT_NE(out.find("stderr is read too"), std::string::npos) << out;
  EXPECT_EQ(CollectTargets({}, TailscalePeers(out)), (std::vector<Netplay::Address>{At("100.64.0.7")}));

  // A client that hangs with its pipe open is killed at the deadline and reaped.
  const fs::path pidFile = dir.path / "hang.pid";
  // The shell writes its own process id and then exec turns it into sleep under that same id. The
  // file therefore names the very process that holds the pipe open.
  TailscaleClient::SetCandidatesForTesting({Script("hang", "echo $$ > " + pidFile.string() + "\nexec sleep 600")});
  RefreshTargets();
  ASSERT_TRUE(RefreshRunning());
  WaitForRefresher();
  ASSERT_FALSE(RefreshRunning()) << "the refresher must end";
  const std::string pid = ReadFile(pidFile);
  // With an empty id the path below would be just "/proc/", which always exists.
  ASSERT_FALSE(pid.empty());
  // A killed child keeps its /proc entry until its parent waits for it, so a missing entry shows
  // that both happened.
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n')))) << "killed and reaped, no zombie";
  const fs::path marker = dir.path / "ran";
  TailscaleClient::SetCandidatesForTesting({Script("later", "touch " + marker.string())});
  // Works only if the refresher that was cut off has cleared its running state.
  RefreshTargets();
  WaitForRefresher();
  EXPECT_TRUE(fs::exists(marker)) << "a later refresh runs";

  // With no client at all: one message per process; a client with other output stays silent.
  const auto missing = RunInChild([&] {
    TailscaleClient::SetCandidatesForTesting({(dir.path / "none").string()});
    TailscaleStatus();
    TailscaleStatus();
    TailscaleClient::SetCandidatesForTesting({noSelf});
    // Of the three calls only the first prints: the second is a repeat, and in the third a client
    // was found even though its output is of no use.
    TailscaleStatus();
    return 0;
  });
  EXPECT_EQ(missing.err,
            "[runtime] netplay: no Tailscale client found; rooms on this network and listed devices still work\n");
}

TEST(HostProcessPath, OnlyAbsoluteEntriesAreSearched) {
  TempDir dir("corvath-path");
  for (const char* sub : {"rel", "abs"}) {
    fs::create_directories(dir.path / sub);
    std::ofstream(dir.path / sub / "tailscale") << "#!/bin/sh\n";
    fs::permissions(dir.path / sub / "tailscale", fs::perms::owner_all);
  }
  // A copy in the working folder itself, so an empty or "." entry would find something if it were
  // searched.
  std::ofstream(dir.path / "tailscale") << "#!/bin/sh\n";
  fs::permissions(dir.path / "tailscale", fs::perms::owner_all);
  const fs::path cwd = fs::current_path();
  // Makes the relative entries lead to real files; otherwise they would fail even if they were
  // searched. The working folder belongs to the whole process, so it is restored below.
  fs::current_path(dir.path);
  const std::string abs = (dir.path / "abs").string();
  EXPECT_EQ(HostProcess::FindOnPath("tailscale", ("::.:rel:" + abs).c_str()), abs + "/tailscale");
  EXPECT_EQ(HostProcess::FindOnPath("tailscale", ":.:rel"), std::nullopt);
  // abs/../tailscale does exist, so only the refusal of a name with a slash can give nullopt.
  EXPECT_EQ(HostProcess::FindOnPath("../tailscale", abs.c_str()), std::nullopt);
  fs::current_path(cwd);

  // Output past the cap is cut; standard input is empty.
  const auto run = HostProcess::RunCaptured({"/bin/sh", "-c", "cat; head -c 5000 /dev/zero"}, 5s, 4096);
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.output.size(), 4096u);
}

// Runs inside a namespace of its own with the mode's environment (see main).
int TailscaleOnlyChild() {
  // The expectations below follow from this answer, so the child checks that sending and listening
  // agree with the mode however the variable's value was read.
  const bool on = TailscaleOnly();
  lobby_test::TestLobby member;
  member.state.phase = Phase::Browsing;
  member.state.targets = {At("100.64.0.7"), At("198.18.9.7")};
  member.Tick();
  std::vector<std::string> sentTo;
  for (const auto& s : member.sent) sentTo.push_back(Netplay::ToString(s.to));
  // Without the mode, the LAN's broadcast address and the general one come before the targets.
  // With it, only the Tailscale target is left. Addresses given without a port get 52130.
  const std::string expected = on ? "100.64.0.7:52130"
                                  : "198.18.9.255:52130 255.255.255.255:52130 100.64.0.7:52130 198.18.9.7:52130";
  std::string got;
  for (const auto& s : sentTo) got += (got.empty() ? "" : " ") + s;
  if (got != expected) {
    std::fprintf(stderr, "sent to '%s', expected '%s'\n", got.c_str(), expected.c_str());
    return 1;
  }
  Writer info;
  info.String("R");
  info.String("H");
  for (uint8_t b : {2, 1, 1, 0, 0}) info.U8(b);
  const auto packet = Packet(Type::RoomInfo, 5, info.bytes);
  member.Feed(At("198.18.9.20:52130"), packet);
  member.Feed(At("100.64.0.20:52130"), Packet(Type::RoomInfo, 6, info.bytes));
  const size_t rooms = member.state.rooms.size();
  // One answer came from the LAN and one from a Tailscale address; the mode must ignore the first.
  if (rooms != (on ? 1u : 2u)) {
    std::fprintf(stderr, "%zu rooms\n", rooms);
    return 1;
  }
  return 0;
}

TEST(TailscaleOnlyMode, OnlyTailscaleAddressesAreTalkedToAndHeard) {
  for (const char* value : {"1", "true", "11"}) {
    // The link is resolved here because "/proc/self/exe" opened by unshare would mean unshare
    // itself. The new network namespace keeps the interfaces that main adds away from the
    // machine's own.
    const auto r = RunProcess({"unshare", "-n", fs::read_symlink("/proc/self/exe").string()}, {},
                              {std::string("PIRROW_NET_TAILSCALE_ONLY=") + value, "KNOWN_DEVICES_TSONLY_CHILD=1"});
    EXPECT_EQ(r.exitCode, 0) << value << ": " << r.out << r.err;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("KNOWN_DEVICES_TSONLY_CHILD")) {
    // 100.64.x on a veth pair (no broadcast address for it) and a LAN beside it.
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "ts0", "type", "veth", "peer", "name", "ts1"},
             {"ip", "addr", "add", "100.64.0.1/10", "dev", "ts0"},
             {"ip", "link", "set", "ts0", "up"},
             {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
             {"ip", "addr", "add", "198.18.9.1/24", "dev", "lan0"},
             {"ip", "link", "set", "lan0", "up"}}) {
      // Exit code 2 means the interfaces could not be set up, as opposed to 1 for a failed check
      // in TailscaleOnlyChild.
      if (RunProcess(step).exitCode != 0) return 2;
    }
    return TailscaleOnlyChild();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
