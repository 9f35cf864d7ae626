// The hand-over by restart. With NETPLAY_HARNESS set this binary is the
// harness: a main doing start-up's netplay steps (take a pending session, else
// restart into the plan NETPLAY_HARNESS_PLAN describes) that prints what it saw;
// the tests run it as a child and read the session files in process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/config/runtime_config_file.h"
#include "runtime/disc/disc_host.h"
#include "runtime/netplay/netplay_start.h"
#include "runtime/system/nand_root.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::ReadFile;
using corvath::testing::RunProcess;
using corvath::testing::TempDir;

namespace {

// Filled by HarnessMain in a child and by SessionFiles::SetUp in the test process. One process
// never does both, because main returns from HarnessMain before googletest starts.
fs::path g_data;

// Pads to five parts so HarnessMain can index p[0] to p[4] unchecked. getline yields nothing after
// a final separator: "0;2;3;;" gives "0", "2", "3" and one empty part, and the padding adds the
// fifth.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ';');) parts.push_back(part);
  while (parts.size() < 5) parts.emplace_back();
  return parts;
}

// Runs twice in a hand-over. The first pass finds no session file and restarts into the plan; the
// second, in the replaced process, takes the session and prints it. Exit code 0 means a session
// was taken or there was none, 1 that the restart was refused.
int HarnessMain() {
  g_data = std::getenv("NETPLAY_HARNESS_DATA");
  RuntimeConfigFile::UseUserDataFolderForTesting(g_data);
  NetplaySession::Config config;
  int file = 0;
  if (NetplayStart::TakePendingSession(config, file)) {
    std::error_code ec;
    const bool marker = fs::exists(NetplayStart::HostMarker(), ec);
    // Field reads these values back up to the next blank or line end, so every key needs its "="
    // and a value must not contain a blank. The marker prints as "1" only if the file holds
    // exactly "1\n".
    std::printf("taken pid=%d slot=%u players=%u delay=%u file=%d host=%s nand=%s cards=%s marker=%s\n", int(getpid()),
                unsigned(config.slot), unsigned(config.players), config.delay, file, config.host.c_str(),
                RuntimeNandPath::NandRootOverride().c_str(), DiscHost::MemoryCardFolder().c_str(),
                marker ? ReadFile(NetplayStart::HostMarker()) == "1\n" ? "1" : "other" : "none");
    return 0;
  }
  const char* plan = std::getenv("NETPLAY_HARNESS_PLAN");
  if (plan && !std::getenv("NETPLAY_HARNESS_RESTARTED")) {
    // Set before Restart so that the environment carries it into the new process. If that one
    // failed to take the session, it would print "no session" instead of restarting for ever.
    setenv("NETPLAY_HARNESS_RESTARTED", "1", 1);
    const std::vector<std::string> p = Split(plan);
    NetplayLobby::Plan lobby;
    lobby.sessionId = 4242;
    lobby.slot = uint8_t(std::atoi(p[0].c_str()));
    lobby.players = uint8_t(std::atoi(p[1].c_str()));
    lobby.delay = uint32_t(std::atoi(p[2].c_str()));
    lobby.host = p[3];
    lobby.file = 2;
    // The first name holds a line break on purpose: the session file is read line by line, and a
    // name must not upset the lines after it.
    lobby.names = {"Ana\r\nB", "Bo", "Cy", "Di"};
    // A plan is refused unless it has one name per player, so two players keep only the first two
    // names.
    lobby.names.resize(std::min<size_t>(lobby.players, 4));
    lobby.files[NetplayLobby::kNandFiles[0]] = {'s', 'a', 'v', 'e'};
    lobby.files["card/01-GZ9E-tarvik.gci"] = {'G', 'Z', '9', 'E'};
    // The fifth plan field names one extra file, which is how OnlyTheSessionsNandFilesAreWritten
    // slips a forbidden path into an otherwise good plan.
    if (!p[4].empty()) lobby.files[p[4]] = {'x'};
    std::printf("before pid=%d\n", int(getpid()));
    // Replacing the process discards whatever stdio still buffers, so without the flush the
    // "before pid" line would be lost when stdout is a pipe.
    std::fflush(stdout);
    // Returns only when the plan is refused. On success the program begins again at main under the
    // same process id.
    NetplayStart::Restart(lobby);
    std::printf("restart refused\n");
    return 1;
  }
  std::printf("no session\n");
  if (std::getenv("NETPLAY_HARNESS_LEAVE")) {
    // Leaving a refused session must not take the session NAND's save for this device's own.
    RuntimeConfigFile::Get().paths.nand_root = (g_data / "nand").string();
    NetplayStart::PrepareToLeave();
    std::error_code ec;
    std::printf("left host=%d marker=%d\n", int(NetplayStart::IsHost()), int(fs::exists(NetplayStart::HostMarker(), ec)));
  }
  return 0;
}

// Starts this same binary in its harness role, with data as both user-data folder and HOME. An
// empty plan leaves NETPLAY_HARNESS_PLAN unset, so the child never restarts; leave makes it go
// through PrepareToLeave as well.
corvath::testing::ProcessResult Harness(const fs::path& data, const std::string& plan, bool leave = false) {
  std::vector<std::string> env = {"NETPLAY_HARNESS=1", "NETPLAY_HARNESS_DATA=" + data.string(), "HOME=" + data.string()};
  if (!plan.empty()) env.push_back("NETPLAY_HARNESS_PLAN=" + plan);
  if (leave) env.push_back("NETPLAY_HARNESS_LEAVE=1");
  return RunProcess({"/proc/self/exe"}, {}, env);
}

// Returns the text after the first "key=", or "?" if the key is absent, so a missing field differs
// from an empty one. In "host= nand=/x" the search for the end starts at the "=" and stops at the
// blank, giving a length of 0. Keys such as "taken pid" include the word before them because "pid"
// alone would match the "before pid" line first.
std::string Field(const std::string& out, const std::string& key) {
  const size_t at = out.find(key + "=");
  if (at == std::string::npos) return "?";
  const size_t end = out.find_first_of(" \n", at + key.size());
  return out.substr(at + key.size() + 1, end - at - key.size() - 1);
}

TEST(NetplayHandover, RestartReplacesTheProcessAndTheNextStartTakesTheSessionOver) {
  for (const bool host : {true, false}) {
    SCOPED_TRACE(host ? "host" : "guest");
    TempDir data("corvath-handover");
    // Plan fields are slot, players, delay, host and extra file. The host is slot 0 of 2 with no
    // host address; the guest is slot 1 of 3 and names one.
    auto r = Harness(data.path, host ? "0;2;3;;" : "1;3;5;127.0.0.1:52130;");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Equal ids show that the process was replaced rather than a second one started beside it.
    EXPECT_EQ(Field(r.out, "before pid"), Field(r.out, "taken pid")) << r.out;
    EXPECT_EQ(Field(r.out, "slot"), host ? "0" : "1");
    EXPECT_EQ(Field(r.out, "delay"), host ? "3" : "5");
    EXPECT_EQ(Field(r.out, "file"), "2");
    EXPECT_EQ(Field(r.out, "host"), host ? "" : "127.0.0.1:52130");
    EXPECT_EQ(Field(r.out, "nand"), (data.path / "Netplay/SessionNAND").string());
    EXPECT_EQ(Field(r.out, "marker"), host ? "1" : "none");
    // A member plays on the host's cards in a folder of the session's own; a host on its own cards.
    EXPECT_EQ(Field(r.out, "cards") == (data.path / "Netplay/SessionCards").string(), !host) << r.out;
    // Holds for the host too: the card files are written to the session's folder in both roles,
    // even though the host plays on its own cards.
    EXPECT_EQ(ReadFile(data.path / "Netplay/SessionCards/USA/Card A/01-GZ9E-tarvik.gci"), "GZ9E");
    // Slots count from 0 but the message counts players from 1, so slot 1 of 3 reads "2 of 3".
    EXPECT_NE(r.err.find("[runtime] netplay: restarting into session 4242 as player " + std::string(host ? "1 of 2" : "2 of 3")),
              std::string::npos);
    EXPECT_EQ(ReadFile(data.path / "Netplay/SessionNAND" / NetplayLobby::kNandFiles[0]), "save");
    EXPECT_FALSE(fs::exists(data.path / "Netplay/session.txt")) << "the taken file is gone";
  }
}

// Each path is added to a plan that would otherwise restart: climbing out with "..", an absolute
// path, a title file the session doesn't list, and card names that climb out, are hidden or are
// empty.
TEST(NetplayHandover, OnlyTheSessionsNandFilesAreWritten) {
  for (const char* path : {"../escape.bin", "/etc/evil", "title/00010000/4b4c5a50/data/other.bin", "card/../escape.bin",
                           "card/.hidden", "card/"}) {
    TempDir data("corvath-handover");
    auto r = Harness(data.path, std::string("0;2;3;;") + path);
    EXPECT_EQ(r.exitCode, 1) << path << r.out;
    EXPECT_NE(r.err.find(std::string("[runtime] netplay: could not write ") + path), std::string::npos) << r.err;
    // With no session file left behind, the next start can't take over a session whose files were
    // only partly written.
    EXPECT_FALSE(fs::exists(data.path / "Netplay/session.txt"));
    EXPECT_FALSE(fs::exists(data.path / "Netplay/escape.bin"));
  }
}

// Calls NetplayStart in the test process itself, on a fresh user-data folder. Tests here must only
// pass Restart plans that it refuses, since a successful restart would replace the test runner.
class SessionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    g_data = dir.path;
    RuntimeConfigFile::UseUserDataFolderForTesting(g_data);
    fs::create_directories(NetplayStart::NetplayDirectory());
    // The override is state of the whole process, and taking a session points it at the session
    // NAND. It is cleared here and in TearDown so that no test sees the one before it.
    RuntimeNandPath::NandRootOverride().clear();
  }
  void TearDown() override {
    RuntimeNandPath::NandRootOverride().clear();
    RuntimeConfigFile::UseUserDataFolderForTesting({});
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call reads it.
  void Write(const std::string& text) { std::ofstream(NetplayStart::SessionFile()) << text; }
  // The offset is in seconds from now: -121 is just over two minutes ago, 6 is in the future.
  static std::string Created(long long offset) {
    return "created=" + std::to_string(static_cast<long long>(std::time(nullptr)) + offset) + "\n";
  }
  TempDir dir{"corvath-session-files"};
};

TEST_F(SessionFiles, RefusedFilesAreConsumed) {
  const std::string body = "id=5\nslot=1\nplayers=2\ndelay=3\nhost=h\nfile=1\n";
  struct Case {
    std::string text;
    // Tells which outcome to expect: a stale file is reported with one line, while a file with bad
    // values is dropped silently.
    bool stale;
  } cases[] = {
      {Created(-121) + body, true},
      {Created(6) + body, true},
      {"created=0\n" + body, true},
      {Created(0) + "id=5\nslot=1\nplayers=2\ndelay=3\n", false},  // a guest without a host
      {Created(0) + "id=5\nslot=0\nplayers=5\ndelay=3\n", false},
      {Created(0) + "id=5\nslot=0\nplayers=2\ndelay=31\n", false},
      {Created(0) + "id=5\nslot=0\nplayers=2\ndelay=0\n", false},
      {Created(0) + "id=0\nslot=0\nplayers=2\ndelay=3\n", false},
      {Created(0) + "id=5\nslot=2\nplayers=2\ndelay=3\nhost=h\n", false},
  };
  // Apart from the stale ones, each case breaks one rule: a guest needs a host, five players and
  // delays of 0 and 31 are out of range, the id can't be 0, and slot 2 doesn't exist among two
  // players because slots count from 0.
  for (const Case& c : cases) {
    Write(c.text);
    NetplaySession::Config config;
    int file = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(NetplayStart::TakePendingSession(config, file)) << c.text;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, c.stale ? "[runtime] netplay: ignoring a stale session file\n" : "") << c.text;
    // A refused file is removed as well, or every later start would meet it again.
    EXPECT_FALSE(fs::exists(NetplayStart::SessionFile())) << c.text;
    EXPECT_TRUE(RuntimeNandPath::NandRootOverride().empty());
  }
}

// Restart has to check the whole plan before it empties the session NAND. kept.bin stands for what
// was there before and would vanish if the wipe came first.
TEST_F(SessionFiles, PlansNoSessionCouldRunTouchNothing) {
  const fs::path kept = NetplayStart::SessionNand() / "kept.bin";
  fs::create_directories(kept.parent_path());
  std::ofstream(kept) << "from before";
  struct Case {
    uint8_t slot, players;
    uint32_t delay;
    // Number of names, kept apart from players so that two players can be given one name or three.
    size_t names;
    const char* host;
  } cases[] = {
      {0, 1, 3, 1, ""},  {0, 5, 3, 5, ""},  {0, 2, 0, 2, ""},  {0, 2, 31, 2, ""},
      {0, 2, 3, 1, ""},  {0, 2, 3, 3, ""},  {2, 2, 3, 2, "h"}, {1, 2, 3, 2, ""},
      {0, 2, 3, 2, "h"},  // a host slot that names a host
  };
  for (const Case& c : cases) {
    NetplayLobby::Plan plan;
    plan.sessionId = 7;
    plan.slot = c.slot;
    plan.players = c.players;
    plan.delay = c.delay;
    plan.host = c.host;
    plan.names.assign(c.names, "P");
    plan.files[NetplayLobby::kNandFiles[0]] = {'s'};
    const std::string what = std::to_string(c.slot) + "/" + std::to_string(c.players) + "/" +
                             std::to_string(c.delay) + "/" + std::to_string(c.names) + "/" + c.host;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(NetplayStart::Restart(plan)) << what;
    const std::string log = testing::internal::GetCapturedStderr();
    // rfind with position 0 matches only at the very start, so together with the count below this
    // demands exactly one line with the usual prefix.
    EXPECT_EQ(log.rfind("[runtime] netplay: ", 0), 0u) << what << ": " << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << what << ": " << log;
    EXPECT_FALSE(fs::exists(NetplayStart::SessionFile())) << what;
    EXPECT_EQ(ReadFile(kept), "from before") << what;
    EXPECT_FALSE(fs::exists(NetplayStart::SessionNand() / NetplayLobby::kNandFiles[0])) << what;
  }
}

// Slot 0 is the host, so a file that also names a host contradicts itself. Neither taking nor
// leaving it may treat this device as the host, or the foreign save would be copied over its own.
TEST(NetplayHandover, AHostSlotWithAHostLineIsNoSession) {
  TempDir data("corvath-handover");
  const fs::path netplay = data.path / "Netplay";
  // Creates a folder at the save's full path and then removes just that last level, which leaves
  // all the parent folders ready for the file.
  fs::create_directories(netplay / "SessionNAND" / NetplayStart::kSessionSave);
  fs::remove(netplay / "SessionNAND" / NetplayStart::kSessionSave);
  std::ofstream(netplay / "SessionNAND" / NetplayStart::kSessionSave) << "someone else's save";
  fs::create_directories(data.path / "nand");
  std::ofstream(netplay / "session.txt") << "created=" << std::time(nullptr)
                                         << "\nid=5\nslot=0\nplayers=2\ndelay=3\nhost=10.0.0.1:52130\n";
  const auto r = Harness(data.path, "", true);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // Compares the whole output, so no "taken" line can be hidden in it.
  EXPECT_EQ(r.out, "no session\nleft host=0 marker=0\n") << r.err;
  EXPECT_FALSE(fs::exists(netplay / "session.txt")) << "consumed";
  EXPECT_FALSE(fs::exists(data.path / "nand" / NetplayStart::kSessionSave)) << "no save copied";
}

TEST_F(SessionFiles, NamesKeepTheirOrderAndOtherKeysTheirLastValue) {
  // Of the two ids the later, 9, counts, while each name line adds a name. The "\r" after Ana is
  // cut off and the line without "=" is skipped.
  Write(Created(0) + "id=1\nid=9\nslot=0\nplayers=3\ndelay=4\nname=Ana\r\nname=Bo\nbogus line\nname=Cy\n");
  NetplaySession::Config config;
  config.autopilot = true;
  int file = -1;
  ASSERT_TRUE(NetplayStart::TakePendingSession(config, file));
  EXPECT_EQ(config.id, 9u);
  EXPECT_EQ(config.players, 3);
  EXPECT_EQ(config.delay, 4u);
  EXPECT_TRUE(config.autopilot) << "left as it was";
  // The file has no file= line, so the -1 set above must be reset to 0.
  EXPECT_EQ(file, 0);
  EXPECT_EQ(NetplayStart::SessionNames(), (std::vector<std::string>{"Ana", "Bo", "Cy"}));
  EXPECT_EQ(ReadFile(NetplayStart::HostMarker()), "1\n");
  EXPECT_FALSE(NetplayStart::TakePendingSession(config, file)) << "the first call took the file";
}

// The marker says that the session NAND still holds a hosted save. As long as it stands, that save
// must reach this device's NAND before anything may empty the session's.
TEST_F(SessionFiles, AHostsSaveGoesBackBeforeTheSessionNandIsEmptied) {
  const fs::path save = NetplayStart::SessionNand() / NetplayStart::kSessionSave;
  fs::create_directories(save.parent_path());
  std::ofstream(save) << "session save";
  std::ofstream(NetplayStart::HostMarker()) << "1\n";
  const fs::path root = dir.path / "nand";
  // The copy fails: where the save goes a folder stands.
  fs::create_directories(root / NetplayStart::kSessionSave);
  RuntimeNandPath::NandRootOverride() = root;
  testing::internal::CaptureStderr();
  NetplayStart::RecoverHostSave();
  const std::string failed = testing::internal::GetCapturedStderr();
  EXPECT_NE(failed.find("kept the save from the last session you hosted ("), std::string::npos) << failed;
  // The brackets hold "ok" only after a successful copy, so a failure must show something else
  // there.
  EXPECT_EQ(failed.find("(ok)"), std::string::npos) << failed;
  EXPECT_TRUE(fs::exists(NetplayStart::HostMarker())) << "kept for the next try";
  NetplayLobby::Plan plan;
  plan.sessionId = 1;
  plan.players = 2;
  plan.names = {"A", "B"};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(NetplayStart::Restart(plan)) << "the session NAND must not be wiped";
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadFile(save), "session save");

  // Once the copy can be made it lands, folders and all, and the marker goes.
  fs::remove_all(root);
  testing::internal::CaptureStderr();
  NetplayStart::RecoverHostSave();
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[runtime] netplay: kept the save from the last session you hosted (ok)\n"),
            std::string::npos);
  EXPECT_EQ(ReadFile(root / NetplayStart::kSessionSave), "session save");
  EXPECT_FALSE(fs::exists(NetplayStart::HostMarker()));
  // Without a save only the marker goes.
  std::ofstream(NetplayStart::HostMarker()) << "1\n";
  fs::remove(save);
  testing::internal::CaptureStderr();
  NetplayStart::RecoverHostSave();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(NetplayStart::HostMarker()));
}

}  // namespace

// The harness branch comes first because the restarted process enters here too, with
// NETPLAY_HARNESS still in its environment, and has to reach HarnessMain again.
int main(int argc, char** argv) {
  if (std::getenv("NETPLAY_HARNESS")) return HarnessMain();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
