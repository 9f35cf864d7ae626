// The shell's pieces in forked children: disc identification, the fatal box
// text, the access-violation report and window placement persistence.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "halden/halden.h"
#include "runtime/app/fatal_report.h"
#include "runtime/app/game_folder.h"
#include "runtime/app/runtime_startup.h"
#include "runtime/app/window_events.h"
#include "runtime/core/memory.h"
#include "runtime/platform/message_box.h"
#include "tests/shell/sandbox.h"

using namespace shell_test;
using corvath::testing::RunInChild;

namespace {

void MakeDisc(const fs::path& folder, const std::string& header, bool files = true, bool fst = true) {
  fs::create_directories(folder / "sys");
  if (files) fs::create_directories(folder / "files");
  if (fst) std::ofstream(folder / "sys" / "fst.bin") << "x";
  if (!header.empty()) std::ofstream(folder / "sys" / "boot.bin", std::ios::binary) << header;
}

// Changes the environment of the whole process, so it is called inside the forked child. The XDG
// folders are set as well, or values from the developer's session would still point outside the
// sandbox.
void UseHome(const fs::path& home) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
}

HaldenEvent Moved(int32_t x, int32_t y) {
  HaldenEvent e{};
  e.type = HALDEN_EVENT_WINDOW_MOVED;
  e.moved = {x, y};
  return e;
}

HaldenEvent Resized(uint32_t w, uint32_t h) {
  HaldenEvent e{};
  e.type = HALDEN_EVENT_WINDOW_RESIZED;
  e.resized.width = w;
  e.resized.height = h;
  return e;
}

}  // namespace

TEST(GameFolder, ProblemsAreNamedInOrder) {
  Sandbox box("discs");
  // The length is given because the text contains zero bytes; built from the bare literal, the
  // string would stop after six characters. The last byte is the revision, as the rev2 case shows.
  const std::string good("GZ9E4W\0\0", 8);
  struct Case {
    const char* name;
    std::string header;
    bool files, fst;
    // Empty when the folder is acceptable.
    std::string problem;
  } cases[] = {
      {"good", good, true, true, ""},
      {"nofiles", good, false, true,
       "That folder isn't an extracted game: it needs the files and sys folders Dolphin's Extract Entire Disc makes."},
      {"nofst", good, true, false,
       "That folder isn't an extracted game: it needs the files and sys folders Dolphin's Extract Entire Disc makes."},
      {"noboot", "", true, true, "That folder has no sys/boot.bin, so the game can't be identified."},
      {"short", good.substr(0, 7), true, true, "That folder has no sys/boot.bin, so the game can't be identified."},
      {"other", std::string("GALE01\0\0", 8), true, true,
       "That is GALE01, not Tarvik! Velquor for the USA (GZ9E4W). This port runs only the USA disc, revision 0."},
      {"maker", std::string("GZ9E01\0\0", 8), true, true,
       "That is GZ9E01, not Tarvik! Velquor for the USA (GZ9E4W). This port runs only the USA disc, revision 0."},
      {"rev2", std::string("GZ9E4W\0\2", 8), true, true,
       "That is Tarvik! Velquor revision 2. This port runs only revision 0 (Dolphin shows it under Properties > "
       "Info)."},
  };
  // "short" keeps seven bytes and so lacks the revision; it gets the same answer as no boot.bin.
  // "maker" differs from the good disc only in its last two characters, so all six have to be
  // compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDisc(box.root / c.name, c.header, c.files, c.fst);
    EXPECT_EQ(GameFolder::Problem(box.root / c.name), c.problem);
  }
  // A dump whose disc lies one level down, in DATA, is found there, while a folder that is itself
  // a disc is returned as it is.
  MakeDisc(box.root / "dump" / "DATA", good);
  EXPECT_EQ(GameFolder::Find(box.root / "dump"), box.root / "dump" / "DATA");
  EXPECT_EQ(GameFolder::Find(box.root / "good"), box.root / "good");
  // A folder with a problem gives an empty path, the same answer as for an empty path.
  EXPECT_EQ(GameFolder::Find(box.root / "nofiles"), fs::path());
  EXPECT_EQ(GameFolder::Find(fs::path()), fs::path());
}

TEST(FatalText, ReasonAndDetailLimits) {
  EXPECT_TRUE(FormatRuntimeFatalText("", "why").starts_with("The game stopped because a fatal error occurred.\n\nwhy"));
  EXPECT_EQ(FormatRuntimeFatalText("it broke", ""),
            "The game stopped because it broke.\n\nNo additional details were available.\n\nSee the Corvath Logs "
            "folder for the full diagnostic.");
  // 4096 characters is the longest detail shown whole. One more and the text is cut back to 4096,
  // with a note that the rest is in the crash log.
  const std::string exact(4096, 'a');
  EXPECT_EQ(FormatRuntimeFatalText("r", exact), "The game stopped because r.\n\n" + exact +
                                                    "\n\nSee the Corvath Logs folder for the full diagnostic.");
  EXPECT_EQ(FormatRuntimeFatalText("r", exact + "b"),
            "The game stopped because r.\n\n" + exact +
                "\n\n[Additional details were written to the crash log.]\n\nSee the Corvath Logs folder for the full "
                "diagnostic.");
}

TEST(FatalText, OneLinePerProcessWithoutABox) {
  // The limit of one line lasts for the life of the process, so the test needs a child of its own
  // to start fresh and leave the other tests unaffected.
  auto r = RunInChild([] {
    ShowRuntimeFatalPopup("", "first");
    ShowRuntimeFatalPopup("second", "ignored");
    return 0;
  });
  // The empty reason is printed as it is, hence the space before the colon; only the full box text
  // fills in a default.
  EXPECT_EQ(r.err, "[runtime] [qxmsweep] fatal : first\n");
}

TEST(AccessViolationReport, RegionsAndTheNearestOne) {
  // Guest memory is not set up in this child, which is why the report ends without a region list.
  auto r = RunInChild([] {
    DumpAccessViolationReport(Memory::AccessViolation(0x81800000, 4, "no mapped region"), "");
    return 0;
  });
  // The reason alone: address and size have their own line.
  EXPECT_TRUE(Has(r.err, "[runtime] ===== Memory Access Violation =====\n[runtime] Reason : no mapped region\n"
                         "[runtime] Address: 0x81800000 (+0x4)\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "[runtime] Address: 0x81800000 (+0x4)\n[runtime] Entry  : (unknown)\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "[runtime] CurrentCpuContext: (null)\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("[runtime] Memory not initialized; no regions mapped.\n")) << r.err;

  // With memory: check the nearest region against the printed list.
  for (uint32_t address : {0x81800000u, 0x80001000u, 0x93FFFFF0u}) {
    SCOPED_TRACE(address);
    // Whether an address lies inside a region is read from the report's own list, not fixed here,
    // so the checks hold for either outcome.
    r = RunInChild([address] {
      Memory::Init(Memory::Config::WiiDefaults());
      DumpAccessViolationReport(Memory::AccessViolation(address, 4, "r"), "func_80011C1C");
      return 0;
    });
    // Groups 2 and 3 are the first and last address of the region, both inclusive. Group 5 takes
    // part in the match only when the region is marked as the one hit.
    static const std::regex kRegion(R"(^  - (\S+) 0x([0-9a-f]{8}) \.\. 0x([0-9a-f]{8}) \((\d+) KiB(, <-- access landed here)?\)$)");
    std::istringstream lines(r.err);
    std::string line, nearest;
    uint64_t best = UINT64_MAX;
    bool inside = false;
    while (std::getline(lines, line)) {
      std::smatch m;
      if (!std::regex_match(line, m, kRegion)) continue;
      const uint64_t base = std::stoull(m[2], nullptr, 16), last = std::stoull(m[3], nullptr, 16);
      const bool in = address >= base && address <= last;
      EXPECT_EQ(in, m[5].matched) << line;
      inside = inside || in;
      // The end is inclusive, so a region ending at 0x817fffff is 1 byte away from 0x81800000, not
      // 0.
      const uint64_t d = in ? 0 : address < base ? base - address : address - last;
      // The strict comparison keeps the first region printed when two are equally near, so the
      // report must settle a tie the same way.
      if (d < best) best = d, nearest = m[1];
    }
    EXPECT_TRUE(Has(r.err, "[runtime] Entry  : func_80011C1C\n")) << r.err;
    // The nearest region is named only when no region holds the address.
    EXPECT_EQ(Has(r.err, "[runtime] Nearest region: "), !inside) << r.err;
    if (!inside) {
      EXPECT_TRUE(Has(r.err, "[runtime] Nearest region: " + nearest + " (" + std::to_string(best) + " bytes away)\n"))
          << r.err;
    }
    EXPECT_TRUE(r.err.ends_with("[runtime] Verify that the installed game data and runtime build match.\n")) << r.err;
  }
}

TEST(FatalLog, TheExitCodeReportNamesTheEntryItRan) {
  // As in start-up: the exit handler is registered before the entry label is first set.
  Sandbox box("exitcode");
  // Long enough that std::string keeps it on the heap, not within the object, so a label destroyed
  // too early is less likely to look intact.
  const std::string label = "a_rather_long_guest_entry_name_80011c1c";
  auto r = RunInChild([&] {
    UseHome(box.home);
    // Exit handlers and destructors of statics run in reverse order of registration. A label
    // constructed after this line and destroyed normally would be gone before the handler reads
    // it, and this order tests for that.
    std::atexit(AtExitHandler);
    LastEntryLabel() = label;
    SetRuntimeExitCode(1);
    // std::exit is what runs the handler. The status stays 0 while the runtime's own code is 1, so
    // the report must come from the latter.
    std::exit(0);
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto runs = box.Runs();
  ASSERT_EQ(runs.size(), 1u) << r.err;
  const std::string log = ReadFile(runs[0] / "crash_exitcode.txt");
  EXPECT_TRUE(Has(log, "\n[runtime] entry: " + label + "\n")) << log;
}

// Each step in the child returns a different number, so the exit code tells which one failed.
TEST(WindowPlacement, WrittenOnceStillForThreeHundredMilliseconds) {
  Sandbox box("placement");
  auto r = RunInChild([&] {
    UseHome(box.home);
    // An all-zero event ends a batch. Of the two moves the later one counts, so 30 and 40 are what
    // the file must hold.
    const HaldenEvent moves[] = {Moved(10, 20), Moved(30, 40), Resized(900, 0), {}};
    g_tessaryDynamicAspectSurfacePending = 0;
    ProcessHaldenEvents(moves);
    if (g_tessaryDynamicAspectSurfacePending != 1) return 10;      // a zero size still counts as a surface change
    if (WindowPlacementPersistence::sizeDirty) return 11;           // but is not recorded
    if (fs::exists(box.UserData() / "Config.toml")) return 12;     // nothing written while moving
    // A batch with no events still gives the code a chance to write, but here the window has not
    // been still for long enough.
    const HaldenEvent none[] = {{}};
    ProcessHaldenEvents(none);
    if (fs::exists(box.UserData() / "Config.toml")) return 13;
    // 50 ms over the 300 that the placement has to stay unchanged.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    ProcessHaldenEvents(nullptr);  // no batch: nothing happens
    if (fs::exists(box.UserData() / "Config.toml")) return 14;
    // The write happens while a batch is processed, not on a timer, so this empty one is needed to
    // bring it about. Afterwards the position must no longer be marked as changed.
    ProcessHaldenEvents(none);
    return WindowPlacementPersistence::positionDirty ? 15 : 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string config = ReadFile(box.UserData() / "Config.toml");
  EXPECT_TRUE(Has(config, "window_x = 30\n")) << config;
  EXPECT_TRUE(Has(config, "window_y = 40\n")) << config;
  EXPECT_FALSE(Has(config, "\nwindow_width = ")) << config;
}

TEST(WindowPlacement, ClosingRightAfterAMoveStillWritesIt) {
  Sandbox box("close");
  auto r = RunInChild([&] {
    UseHome(box.home);
    HaldenEvent close{};
    close.type = HALDEN_EVENT_QUIT;
    // The move after the quit event must not be handled: the file has to keep -5, not 1.
    const HaldenEvent batch[] = {Moved(-5, 7), Resized(1024, 768), close, Moved(1, 1), {}};
    ProcessHaldenEvents(batch);
    return 3;  // never reached
  });
  // An exit code of 0, not 3, shows that the process ended inside ProcessHaldenEvents.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string config = ReadFile(box.UserData() / "Config.toml");
  EXPECT_TRUE(Has(config, "window_x = -5\n")) << config;
  EXPECT_TRUE(Has(config, "window_width = 1024\n")) << config;
  EXPECT_TRUE(Has(config, "window_height = 768\n")) << config;
}

TEST(RendererLog, OneLinePerMessageAndFatalShowsTheBox) {
  auto r = RunInChild([] {
    // The last argument is the message length, and the text need not end there: 12 characters of
    // this one are "adapter lost".
    RuntimeHaldenLogCallback(HALDEN_LOG_WARNING, "halden::gpu", "adapter lost, and more", 12);
    // Null module and message print as empty, even though the length says 5.
    RuntimeHaldenLogCallback(HALDEN_LOG_INFO, nullptr, nullptr, 5);
    RuntimeHaldenLogCallback(HALDEN_LOG_FATAL, "halden::gx", "bad state", 9);
    return 0;
  });
  EXPECT_EQ(r.err,
            "[halden] [2] [halden::gpu] adapter lost\n[halden] [1] [] \n[halden] [4] [halden::gx] bad state\n"
            "[runtime] [qxmsweep] fatal Halden reported a fatal renderer error: bad state\n");
}

TEST(FolderPicker, RunsTheProgramWithAnArgumentVector) {
  Sandbox box("picker");
  const fs::path bin = box.root / "bin";
  fs::create_directories(bin);
  // A stand-in zenity: records its arguments one per line, answers with $ANSWER.
  const fs::path fake = bin / "zenity";
  // The script uses only commands built into the shell, because PATH will hold nothing but its own
  // folder.
  std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$ARGS_FILE\"; done\n"
                         "[ -n \"$ANSWER\" ] || exit 1\nprintf '%s\\n' \"$ANSWER\"\n";
  fs::permissions(fake, fs::perms::owner_all);
  // Passed through a shell, this title would create the file checked for at the end; as a plain
  // argument it stays text.
  const std::string title = "Pick; $(touch " + (box.root / "pwned").string() + ") `x`";
  const fs::path args = box.root / "args.txt";
  auto r = RunInChild([&] {
    setenv("PATH", bin.c_str(), 1);
    setenv("ARGS_FILE", args.c_str(), 1);
    setenv("ANSWER", "/some where/game", 1);
    auto chosen = HostDialogs::PickFolder(title);
    if (!chosen || *chosen != "/some where/game") return 10;
    // With no answer set the script exits with 1, as a cancelled dialog does. The result then
    // holds an empty path, which differs from the missing value returned when no picker can be
    // run.
    unsetenv("ANSWER");
    chosen = HostDialogs::PickFolder(title);  // cancelled
    if (!chosen || !chosen->empty()) return 11;
    setenv("PATH", (box.root / "empty").c_str(), 1);
    return HostDialogs::PickFolder(title) ? 12 : 0;  // no picker at all
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string once = "--file-selection\n--directory\n--title=" + title + "\n";
  // The script appends, so two runs leave the arguments twice, and the third call, which found no
  // program, adds nothing.
  EXPECT_EQ(ReadFile(args), once + once);
  EXPECT_FALSE(fs::exists(box.root / "pwned"));
}
