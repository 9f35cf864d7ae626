// The NAND host file layer and the NAND functions on a NAND root of the test's
// own: translation, confinement, write shadows, moves, the system-save guard,
// the face-library seeding, descriptors, the completion queue and ISFS start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime/config/runtime_config_file.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/core/native_registration.h"
#include "runtime/disc/riivolution_overlays.h"
#include "runtime/system/completion_pumps.h"
#include "runtime/system/ios_devices.h"
#include "runtime/system/nand_functions.h"
#include "runtime/system/nand_host_files.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::ReadFile;
using corvath::testing::WriteFile;
using namespace RuntimeNand;

namespace {

// Scratch addresses in emulated memory. The two path slots are 0x400 bytes apart, which bounds the
// first path with its ending zero. kWord lies 0x1000 bytes after kBuffer, so a read of 5000 bytes
// runs over it; read kWord back right after the call that fills it.
constexpr uint32_t kPath = 0x80300000;
constexpr uint32_t kPath2 = 0x80300400;
constexpr uint32_t kInfo = 0x80301000;
constexpr uint32_t kInfo2 = 0x80301100;
constexpr uint32_t kBuffer = 0x80302000;
constexpr uint32_t kWord = 0x80303000;

// Empty until NandEnvironment::SetUp runs, so DataDir() and the tests' paths may only be built
// inside a running test, not in static initialisers.
fs::path g_tmp, g_root, g_outside, g_disc;
// The folder name 475a3945 is the ASCII codes of GZ9E in hex, the first four bytes SetUp writes at
// 0x80000000. Changing that id means changing this path and the literal console paths in the
// tests.
fs::path DataDir() { return g_root / "title/00010000/475a3945/data"; }

// Runs one step past the last character to store the ending zero, so a short path can replace a
// longer one in the same slot without leaving its tail behind.
void Put(uint32_t address, const std::string& s) {
  for (size_t i = 0; i <= s.size(); ++i) Memory::Write8(address + uint32_t(i), i < s.size() ? uint8_t(s[i]) : 0);
}
// Raw bytes with no ending zero, for file contents. The copy goes straight through the host
// pointer, so it needs the full length to be valid at that address.
void PutBytes(uint32_t address, const std::string& s) {
  std::memcpy(Memory::GetPointer(address, s.size()), s.data(), s.size());
}
std::string GetBytes(uint32_t address, size_t n) {
  return std::string(reinterpret_cast<const char*>(Memory::GetPointer(address, n)), n);
}
uint8_t State(uint32_t info) { return *Memory::GetPointer(info + kNandInfoState); }
// Leaves its path in kPath, replacing what a test put there before. The record at info is filled
// by the open, so two handles that are open together need two records: kInfo and kInfo2.
int32_t Open(const std::string& path, uint32_t access, uint32_t info = kInfo) {
  Put(kPath, path);
  return NANDOpen_HLE(kPath, info, access);
}
// Gives back the result of the write, which is the byte count on success, and overwrites kBuffer
// on the way.
int32_t Write(const std::string& bytes, uint32_t info = kInfo) {
  PutBytes(kBuffer, bytes);
  return NANDWrite_HLE(info, kBuffer, uint32_t(bytes.size()));
}
// Takes a plain function pointer, so calls with more parameters are wrapped in a lambda, which
// must capture nothing to convert to one.
int32_t OnPath(int32_t (*fn)(uint32_t), const std::string& path) {
  Put(kPath, path);
  return fn(kPath);
}

// Steps on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The NAND root, a disc with the face-library archive, and a folder outside both.
class NandEnvironment : public ::testing::Environment {
 public:
  // A fatal failure in here keeps googletest from running the tests, so they do not start on a
  // half-built root.
  void SetUp() override {
    char tmpl[] = "/tmp/corvath-nandfiles-XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why the template is a writable
    // array and not a pointer to a literal.
    g_tmp = mkdtemp(tmpl);
    g_root = g_tmp / "nand";
    g_outside = g_tmp / "outside";
    g_disc = g_tmp / "disc";
    fs::create_directories(g_root);
    WriteFile(g_outside / "victim", "keep");
    fs::create_directories(g_disc / "files/contents");
    // Packs three members with the script's u8 mode. The face library is listed between two other
    // files, so a lookup has to go by name and cannot pass by taking the first or the last member.
    auto packed = corvath::testing::RunProcess(
        {"python3", std::string(CORVATH_TEST_SOURCE_ROOT) + "/system/nand_oracle.py", "u8",
         (g_disc / "files/contents/RFLRes01.arc").string(), "a.txt=first", "res/RFL_Res.dat=face library bytes",
         "res/zz.bin=last"});
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    RuntimeConfigFile::Get().paths.nand_root = g_root.string();
    RuntimeConfigFile::Get().paths.dvd_root = g_disc.string();
    Memory::Init(Memory::Config::WiiDefaults());
    PutBytes(0x80000000, "GZ9E4W");
    // Stops the run unless the NAND layer really uses the temporary folder. The tests delete and
    // overwrite files freely, so they must not work on another root.
    ASSERT_EQ(GetNandBasePath(), g_root);
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // end the program during tear-down. Symbolic links in the tree are removed as links and not
    // followed.
    std::error_code ec;
    fs::remove_all(g_tmp, ec);
  }
};

// Registered while statics are initialised, before the tests are run. googletest takes ownership
// of the environment, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NandEnvironment);

// Restores the save redirect a test set.
struct RedirectScope {
  explicit RedirectScope(const fs::path& folder, bool clone) {
    GetRiivolutionSaveRedirect();  // the one-time fill happens first, with no patch set
    fs::create_directories(folder);
    // The fields are: redirect active, clone on translation, target folder. The folder is created
    // first, so it already exists when the first path is sent there.
    g_riivolutionSaveRedirect = {true, clone, folder};
  }
  // Runs on an early return from a failed ASSERT as well, so later tests see the normal data
  // folder. It resets to the empty state, not to the earlier value, so scopes must not be nested.
  ~RedirectScope() { g_riivolutionSaveRedirect = {}; }
};

}  // namespace

TEST(NandFiles, TranslatesConsolePaths) {
  // Relative paths start in the title's data folder, backslashes count as separators, and ".."
  // stops at the root instead of climbing out: "/../../etc/passwd" becomes etc/passwd below
  // g_root. Doubled and trailing slashes vanish.
  const struct {
    const char* nand;
    fs::path host;
  } cases[] = {
      {"a\\b", DataDir() / "a" / "b"},
      {"/a/./b/../c", g_root / "a" / "c"},
      {"/..", g_root},
      {"/../../etc/passwd", g_root / "etc" / "passwd"},
      {"//x//y/", g_root / "x" / "y"},
      {"/title/00010000/475a3945/database/x", g_root / "title/00010000/475a3945/database/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(TranslateNandPath(c.nand), c.host) << c.nand;
  // Empty and null input give an empty path, not the root, so the two outcomes stay
  // distinguishable for callers.
  EXPECT_EQ(TranslateNandPath(""), fs::path());
  EXPECT_EQ(TranslateNandPath(nullptr), fs::path());
  EXPECT_EQ(CurrentNandDataDir(), "/title/00010000/475a3945/data");

  const fs::path redirect = g_tmp / "riivolution-save";
  RedirectScope scope(redirect, false);
  EXPECT_EQ(TranslateNandPath("/title/00010000/475a3945/data"), redirect);
  EXPECT_EQ(TranslateNandPath("/title/00010000/475a3945/data/x/y.bin"), redirect / "x" / "y.bin");
  EXPECT_EQ(TranslateNandPath("save.bin"), redirect / "save.bin");
  // The redirect matches whole components. "database" begins with the same letters as the
  // redirected "data", yet it must stay under g_root.
  EXPECT_EQ(TranslateNandPath("/title/00010000/475a3945/database/x"), g_root / "title/00010000/475a3945/database/x");
}

// Translation joins a normal path to the root as one text: against the root
// with each component of the lexically normal console path appended in turn,
// over normal, relative, backslashed, dotted, above-root, doubled-slash and
// root-only paths; the host text must match exactly, separators included.
TEST(NandFiles, TranslationMatchesTheComponentByComponentJoin) {
  // Longer than the 255 bytes a file name may have on common Linux file systems, so no such file
  // can exist there; the translated text must still come out complete.
  const std::string longName(300, 'n');
  const std::string texts[] = {
      "/shared2/bench/read.bin", "/a", "/title/00010000/475a3945/data/save.bin", "/shared2/" + longName,
      "save.bin", "sub/dir/file", "a\\b\\c", "\\shared2\\x", "/a/./b", "./x", "/a/b/../c", "../../up",
      "/..", "/../../etc/passwd", "//x//y/", "/x/", "/", "//", "/./", "/.../..x/x..", "/a b/c\td",
  };
  // Builds the expected path step by step. "../../up" first becomes
  // /title/00010000/475a3945/data/../../up, which normalises to /title/00010000/up and is then
  // appended to the root. The input must not be empty, because front() is called on it.
  auto oracle = [](std::string text) {
    for (char& c : text)
      if (c == '\\') c = '/';
    if (text.front() != '/') text = CurrentNandDataDir() + "/" + text;
    fs::path out = g_root;
    // Appending "/" with operator/= would replace the whole path and lose the root, and appending
    // the empty part that a trailing slash yields would add a separator. Both are skipped.
    for (const fs::path& part : fs::path(text).lexically_normal())
      if (!part.empty() && part != "/") out /= part;
    return out;
  };
  // Compares the native strings, since comparing fs::path values goes by components and would
  // accept a doubled separator as equal.
  for (const std::string& text : texts)
    EXPECT_EQ(TranslateNandPath(text.c_str()).native(), oracle(text).native()) << text;
}

TEST(NandFiles, CloningNeverOverwritesAndCreatesNothingFromNothing) {
  const fs::path redirect = g_tmp / "riivolution-clone";
  WriteFile(DataDir() / "clone/old.bin", "regular");
  WriteFile(DataDir() / "clone/both.bin", "regular");
  WriteFile(redirect / "clone/both.bin", "redirected");
  // With clone set, translating a path is what copies the file: a path missing in the redirect
  // folder is brought over from the regular data folder. No open is needed for that.
  RedirectScope scope(redirect, true);
  EXPECT_EQ(TranslateNandPath("clone/old.bin"), redirect / "clone/old.bin");
  EXPECT_EQ(ReadFile(redirect / "clone/old.bin"), "regular");
  // Called for its side effect alone. The file exists on both sides, and the redirected copy has
  // to win over the regular one.
  TranslateNandPath("clone/both.bin");
  EXPECT_EQ(ReadFile(redirect / "clone/both.bin"), "redirected");
  // With no source to clone, translation must leave neither an empty file in the redirect folder
  // nor one in the regular folder.
  TranslateNandPath("clone/none.bin");
  EXPECT_FALSE(fs::exists(redirect / "clone/none.bin"));
  EXPECT_FALSE(fs::exists(DataDir() / "clone/none.bin"));
}

TEST(NandFiles, PathsThatLeaveTheRootAreRefused) {
  // Three kinds of link lead out of the root: an absolute folder link, a file link and a relative
  // folder link. The relative target resolves from the folder that holds the link, so "../outside"
  // is g_tmp/outside.
  fs::create_directory_symlink(g_outside, g_root / "evil");
  fs::create_symlink(g_outside / "victim", g_root / "evilfile");
  fs::create_directory_symlink("../outside", g_root / "up");
  WriteFile(g_root / "mine.bin", "mine");
  const struct {
    const char* what;
    // Each case runs one call and returns its result code. The last one names a system save that
    // does not exist behind the link: it must get kNandInvalid from the confinement check, not the
    // not-found answer of the read guard.
    std::function<int32_t()> call;
  } cases[] = {
      {"read open through a folder link", [] { return Open("/evil/victim", 1); }},
      {"write open of a file link", [] { return Open("/evilfile", 2); }},
      {"read-write open through a relative link", [] { return Open("/up/victim", 3); }},
      {"create", [] { return OnPath([](uint32_t p) { return NANDCreate_HLE(p, 0, 0); }, "/evil/new"); }},
      {"create through a file link", [] { return OnPath([](uint32_t p) { return NANDCreate_HLE(p, 0, 0); }, "/evilfile"); }},
      {"delete", [] { return OnPath(NANDDelete_HLE, "/evil/victim"); }},
      {"create folder", [] { return OnPath(NANDCreateDir_HLE, "/up/sub"); }},
      {"status", [] { Put(kPath, "/evil/victim"); return NANDGetStatus_HLE(kPath, kWord); }},
      {"type", [] { Put(kPath, "/evil/victim"); return NANDGetType_HLE(kPath, kWord); }},
      {"move out", [] { Put(kPath, "/mine.bin"); Put(kPath2, "/evil"); return NANDMove_HLE(kPath, kPath2); }},
      {"move in", [] { Put(kPath, "/evil/victim"); Put(kPath2, "/"); return NANDMove_HLE(kPath, kPath2); }},
      {"safe open for writing", [] { Put(kPath, "/evil/victim"); return NANDSafeOpen_HLE(kPath, kInfo, 2); }},
      {"read open of a system save", [] { return Open("/evil/tvqsv.dat", 1); }},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const int32_t result = c.call();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, kNandInvalid) << c.what << "\n" << err;
    // Exactly one message per refused call, which also holds for the moves, where two paths are
    // translated and only one of them leaves the root.
    EXPECT_EQ(Count(err, "leads outside the NAND folder"), 1u) << c.what << "\n" << err;
  }
  EXPECT_EQ(ReadFile(g_outside / "victim"), "keep");
  // Only victim may be left in the outside folder. Its unchanged contents alone would not reveal a
  // new file, a subfolder or a leftover scratch file beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(g_outside)) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(ReadFile(g_root / "mine.bin"), "mine");
  EXPECT_EQ(OpenHandleCount(), 0u);

  // The redirect folder is a root of its own, with the same rule.
  const fs::path redirect = g_tmp / "riivolution-escape";
  RedirectScope scope(redirect, false);
  fs::create_directory_symlink(g_outside, redirect / "out");
  EXPECT_EQ(Open("out/victim", 1), kNandInvalid);
  EXPECT_EQ(OnPath(NANDDelete_HLE, "out/victim"), kNandInvalid);
  EXPECT_EQ(ReadFile(g_outside / "victim"), "keep");
  Put(kPath, "inside.bin");
  // A path that stays inside the redirect folder still works, so the refusals above come from the
  // link and not from the redirect as such.
  EXPECT_EQ(NANDCreate_HLE(kPath, 0, 0), kNandOk);
  EXPECT_TRUE(fs::exists(redirect / "inside.bin"));
}

TEST(NandFiles, SystemSaveReadGuard) {
  const fs::path save = DataDir() / "guard/tvqsv.dat";
  const fs::path shadow = DataDir() / "guard/tvqsv.dat.nandsafe.tmp";
  // The explicit length is needed: without it the string would end at the first zero byte and be
  // empty, which is a separate case below.
  const std::string zeros("\0\0\0\0", 4);
  // A save counts as blank when it is missing, empty or zeros only. A read open of a blank save
  // gives not found, unless the shadow beside it holds data, which turns the answer into a host
  // failure. Open for writing is not held back.
  const struct {
    const char* what;
    std::optional<std::string> save, shadow;  // nullopt: missing
    uint32_t access;
    int32_t result;
  } cases[] = {
      {"blank save, no shadow", zeros, std::nullopt, 1, kNandNotFound},
      {"empty save, no shadow", "", std::nullopt, 1, kNandNotFound},
      {"blank save, shadow with data", zeros, "data", 1, kNandHostFailure},
      {"missing save, shadow with data", std::nullopt, "data", 1, kNandHostFailure},
      {"save with data", "data", std::nullopt, 1, kNandOk},
      {"blank save, blank shadow", zeros, zeros, 1, kNandNotFound},
      {"write open of a blank save", zeros, "data", 2, kNandOk},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty folder, since a save or shadow left by the previous one would
    // change which answer the guard gives.
    fs::remove_all(DataDir() / "guard");
    fs::create_directories(DataDir() / "guard");
    if (c.save) WriteFile(save, *c.save);
    if (c.shadow) WriteFile(shadow, *c.shadow);
    ::testing::internal::CaptureStderr();
    const int32_t result = Open("guard/tvqsv.dat", c.access);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result) << c.what << "\n" << err;
    if (result == kNandOk) NANDClose_HLE(kInfo);
    // The write case is left out because a write open uses the same .nandsafe.tmp name for its own
    // scratch file and so replaces the shadow placed here.
    if (c.shadow && c.access == 1) {
      EXPECT_EQ(ReadFile(shadow), *c.shadow) << "the guard never touches " << c.what;
    }
  }
  fs::remove_all(DataDir() / "guard");
}

TEST(NandFiles, WriteOpenShadowsUntilCloseAndCreatesMissingFiles) {
  // The shadow starts as a copy of the file, so three written bytes change only the start: "old
  // contents" becomes "NEW contents" at the commit. A shadow that started empty would leave just
  // "NEW".
  WriteFile(DataDir() / "shadow/a.bin", "old contents");
  ASSERT_EQ(Open("shadow/a.bin", 2), kNandOk);
  // The state byte of the record is 1 while a plain handle is open and 2 once it is closed. The
  // safe open and close pair uses 3 and 4 instead.
  EXPECT_EQ(State(kInfo), 1);
  EXPECT_EQ(Write("NEW"), 3);
  EXPECT_EQ(ReadFile(DataDir() / "shadow/a.bin"), "old contents");
  EXPECT_TRUE(fs::exists(DataDir() / "shadow/a.bin.nandsafe.tmp"));

  // A second writer while the first is open writes in place.
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(Open("shadow/a.bin", 3, kInfo2), kNandOk);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("already has a live handle, writing in place"), std::string::npos) << err;
  EXPECT_EQ(NANDClose_HLE(kInfo2), kNandOk);
  EXPECT_EQ(State(kInfo2), 2);

  EXPECT_EQ(NANDClose_HLE(kInfo), kNandOk);
  EXPECT_EQ(State(kInfo), 2);
  EXPECT_EQ(ReadFile(DataDir() / "shadow/a.bin"), "NEW contents");
  EXPECT_FALSE(fs::exists(DataDir() / "shadow/a.bin.nandsafe.tmp"));
  EXPECT_EQ(NANDClose_HLE(kInfo), kNandInvalid);  // closed already

  // A missing file opened for writing is created in place, with its folders.
  ASSERT_EQ(Open("shadow/new/deep.bin", 2), kNandOk);
  EXPECT_EQ(Write("fresh"), 5);
  EXPECT_EQ(NANDClose_HLE(kInfo), kNandOk);
  EXPECT_EQ(ReadFile(DataDir() / "shadow/new/deep.bin"), "fresh");
  EXPECT_FALSE(fs::exists(DataDir() / "shadow/new/deep.bin.nandsafe.tmp"));

  // A read open of a missing file fails, leaving its folder behind.
  EXPECT_EQ(Open("shadow/gone/none.bin", 1), kNandNotFound);
  EXPECT_TRUE(fs::is_directory(DataDir() / "shadow/gone"));

  // Length, seek, and a create that never truncates.
  ASSERT_EQ(Open("shadow/a.bin", 1), kNandOk);
  EXPECT_EQ(NANDGetLength_HLE(kInfo, kWord), kNandOk);
  EXPECT_EQ(Memory::Read32(kWord), 12u);
  // Origin 0 counts from the start, 1 from the current position and 2 from the end. In this file
  // of 12 bytes: 4, then 4 - 2 = 2, then 12 - 1 = 11.
  EXPECT_EQ(NANDSeek_HLE(kInfo, 4, 0), 4);
  EXPECT_EQ(NANDSeek_HLE(kInfo, -2, 1), 2);
  EXPECT_EQ(NANDSeek_HLE(kInfo, -1, 2), 11);
  // A seek before the start fails and leaves the position at 11, so the next read, though it asks
  // for 100 bytes, gets just the last one.
  EXPECT_EQ(NANDSeek_HLE(kInfo, -20, 0), kNandHostFailure);
  EXPECT_EQ(NANDRead_HLE(kInfo, kBuffer, 100), 1);
  EXPECT_EQ(NANDClose_HLE(kInfo), kNandOk);
  Put(kPath, "shadow/a.bin");
  EXPECT_EQ(NANDCreate_HLE(kPath, 0x30, 0), kNandExists);
  EXPECT_EQ(ReadFile(DataDir() / "shadow/a.bin"), "NEW contents");
}

TEST(NandFiles, StatusTypeAndFolders) {
  WriteFile(DataDir() / "query/file.bin", "x");
  // Filled with ones first, so the zeros checked below must have been written by the status call
  // and cannot be left over in memory.
  Memory::Write32(kWord, 0xFFFFFFFF);
  Memory::Write32(kWord + 4, 0xFFFFFFFF);
  Put(kPath, "query/file.bin");
  EXPECT_EQ(NANDGetStatus_HLE(kPath, kWord), kNandOk);
  EXPECT_EQ(Memory::Read32(kWord), 0u);
  EXPECT_EQ(Memory::Read32(kWord + 4), 0u);
  EXPECT_EQ(NANDGetStatus_HLE(kPath, 0), kNandInvalid);
  EXPECT_EQ(NANDGetType_HLE(kPath, kWord), kNandOk);
  // The type is a single byte, read directly from memory: 1 for a file and 2 for a folder.
  EXPECT_EQ(*Memory::GetPointer(kWord), 1);
  Put(kPath, "query");
  EXPECT_EQ(NANDGetType_HLE(kPath, kWord), kNandOk);
  EXPECT_EQ(*Memory::GetPointer(kWord), 2);
  Put(kPath, "query/none");
  EXPECT_EQ(NANDGetType_HLE(kPath, kWord), kNandNotFound);
  EXPECT_EQ(NANDGetStatus_HLE(kPath, kWord), kNandNotFound);
  EXPECT_EQ(NANDDelete_HLE(kPath), kNandNotFound);

  // Folders: an existing one is fine, a file in the way is not, a full one stays.
  Put(kPath, "query/a/b/c");
  // Missing parents are created along the way. Deleting is not recursive in return: "query/a" is
  // refused while it still holds b, and the innermost empty folder can go.
  EXPECT_EQ(NANDCreateDir_HLE(kPath), kNandOk);
  EXPECT_TRUE(fs::is_directory(DataDir() / "query/a/b/c"));
  EXPECT_EQ(NANDCreateDir_HLE(kPath), kNandOk);
  Put(kPath, "query/file.bin");
  EXPECT_EQ(NANDCreateDir_HLE(kPath), kNandExists);
  Put(kPath, "query/a");
  EXPECT_EQ(NANDDelete_HLE(kPath), kNandHostFailure);
  EXPECT_TRUE(fs::is_directory(DataDir() / "query/a/b/c"));
  Put(kPath, "query/a/b/c");
  EXPECT_EQ(NANDDelete_HLE(kPath), kNandOk);
  EXPECT_FALSE(fs::exists(DataDir() / "query/a/b/c"));
  EXPECT_EQ(contentFastOpenNAND_HLE(), kFsNotFound);
  EXPECT_EQ(contentReadNAND_HLE(), kFsInvalid);
}

TEST(NandFiles, ExistingFileIsNeverTruncatedByTheCreatingFallback) {
  // The fallback's open creates only: a file that is there (a concurrent
  // creator's, say) is left as it is.
  WriteFile(DataDir() / "keep/there.bin", "precious");
  // The "x" in the mode makes the open exclusive: it creates the file or fails, where a plain "w"
  // would cut the existing file to zero length before anything could be checked.
  EXPECT_EQ(NandFopen(DataDir() / "keep/there.bin", "w+bx"), nullptr);
  // errno is checked before the next file call, which could overwrite it.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(DataDir() / "keep/there.bin"), "precious");
  FilePtr created(NandFopen(DataDir() / "keep/new.bin", "w+bx"));
  EXPECT_TRUE(created);
  EXPECT_TRUE(fs::exists(DataDir() / "keep/new.bin"));

  // A write-only file can be neither copied into a shadow nor opened in place:
  // the open fails and leaves it whole.
  WriteFile(DataDir() / "keep/a.bin", "precious");
  fs::permissions(DataDir() / "keep/a.bin", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
  // Runs in a child process because giving up root cannot be undone, and the rest of the tests
  // need the original rights.
  auto child = corvath::testing::RunInChild([] {
    std::error_code ec;
    if (geteuid() == 0) {  // root opens anything: try as nobody
      // Goes up from keep to g_tmp and stops before the shared temporary folder. mkdtemp makes a
      // folder that only its owner may enter, so without this the new user could not even reach
      // the file and the open would fail for the wrong reason.
      for (fs::path p = DataDir() / "keep"; p != g_tmp.parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::all, ec);
      // The group has to change first: once the user is no longer root, setgid would be refused.
      // Exit code 90 tells this failed preparation apart from a wrong result of the open, which is
      // 1.
      if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
    }
    return Open("keep/a.bin", 2) == kNandNotFound ? 0 : 1;
  });
  EXPECT_EQ(child.exitCode, 0) << child.err;
  EXPECT_NE(child.err.find("could not seed shadow"), std::string::npos) << child.err;
  // Read permission comes back only now, since the comparison below has to read the file.
  fs::permissions(DataDir() / "keep/a.bin", fs::perms::owner_all);
  EXPECT_EQ(ReadFile(DataDir() / "keep/a.bin"), "precious");
}

TEST(NandFiles, CrashBeforeCloseLeavesTheOldFile) {
  WriteFile(DataDir() / "crash/save.bin", "before");
  auto child = corvath::testing::RunInChild([] {
    if (Open("crash/save.bin", 2) != kNandOk) return 1;
    Write("after!");
    // SIGKILL cannot be caught, so no destructor, exit handler or stream flush runs. What is on
    // disk afterwards is what the write call itself handed to the system.
    raise(SIGKILL);
    return 2;
  });
  EXPECT_EQ(child.signal, SIGKILL) << child.err;
  EXPECT_EQ(ReadFile(DataDir() / "crash/save.bin"), "before");
  // The bytes are in the shadow although the handle was never closed, so a write does not wait in
  // a buffer of the process. The save itself changes only at the commit.
  EXPECT_EQ(ReadFile(DataDir() / "crash/save.bin.nandsafe.tmp"), "after!");

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(Open("crash/save.bin", 2), kNandOk);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[nand] nand-shadow: WARNING: discarding stale scratch file '" +
                     (DataDir() / "crash/save.bin.nandsafe.tmp").string() + "' from a previous run"),
            std::string::npos)
      << err;
  // Reads through the write handle and therefore from the shadow. Getting "before" shows that the
  // stale "after!" was dropped and the shadow seeded again from the save.
  EXPECT_EQ(NANDRead_HLE(kInfo, kBuffer, 6), 6);
  EXPECT_EQ(GetBytes(kBuffer, 6), "before");
  EXPECT_EQ(NANDClose_HLE(kInfo), kNandOk);
}

TEST(NandFiles, FailedCommitKeepsTheHandleStateOpen) {
  WriteFile(DataDir() / "commit/t.bin", "old");
  ASSERT_EQ(Open("commit/t.bin", 2), kNandOk);
  Write("new");
  fs::remove(DataDir() / "commit/t.bin");
  // A file cannot be renamed over a folder, so the commit at close must fail. The file inside
  // shows that the folder is not cleared out of the way either.
  WriteFile(DataDir() / "commit/t.bin/inside", "x");  // a non-empty folder in its place
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(NANDClose_HLE(kInfo), kNandHostFailure);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[nand] NANDClose: ERROR: MoveFileEx("), std::string::npos) << err;
  // After a failed commit the record still says open, while the scratch file is removed. The bytes
  // written through this handle are then in neither place.
  EXPECT_EQ(State(kInfo), 1);
  EXPECT_EQ(ReadFile(DataDir() / "commit/t.bin/inside"), "x");
  EXPECT_FALSE(fs::exists(DataDir() / "commit/t.bin.nandsafe.tmp"));
}

TEST(NandFiles, MoveRefusesExistingTargetsAndMissingFolders) {
  WriteFile(DataDir() / "mv/src.bin", "source");
  WriteFile(DataDir() / "mv/dst/src.bin", "target");
  // The second path names the destination folder and the file keeps its own name: mv/src.bin moved
  // to mv/dst would become mv/dst/src.bin, which already exists, so both files must stay as they
  // are.
  Put(kPath, "mv/src.bin");
  Put(kPath2, "mv/dst");
  EXPECT_EQ(NANDMove_HLE(kPath, kPath2), kNandExists);
  EXPECT_EQ(ReadFile(DataDir() / "mv/src.bin"), "source");
  EXPECT_EQ(ReadFile(DataDir() / "mv/dst/src.bin"), "target");
  Put(kPath2, "mv/missing");
  // A missing destination folder is an error and is not created by the move, unlike the folders of
  // a file opened for writing.
  EXPECT_EQ(NANDMove_HLE(kPath, kPath2), kNandNotFound);
  Put(kPath, "mv/nothing.bin");
  Put(kPath2, "mv");
  EXPECT_EQ(NANDMove_HLE(kPath, kPath2), kNandNotFound);
  Put(kPath, "mv/src.bin");
  Put(kPath2, "mv/other");
  fs::create_directories(DataDir() / "mv/other");
  EXPECT_EQ(NANDMove_HLE(kPath, kPath2), kNandOk);
  EXPECT_EQ(ReadFile(DataDir() / "mv/other/src.bin"), "source");
  EXPECT_FALSE(fs::exists(DataDir() / "mv/src.bin"));
  EXPECT_EQ(NANDMove_HLE(0, kPath2), kNandInvalid);
}

TEST(NandFiles, MoveAcrossDevicesCopiesThenRemoves) {
  struct stat a, b;
  const fs::path shm = "/dev/shm";
  // A rename works only within one file system, so the fallback is reached only if the two device
  // numbers differ. /dev/shm is looked up first: if it is missing, the chain ends before a is
  // read.
  if (stat(shm.c_str(), &b) != 0 || stat(g_root.c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is not another device here";
  char tmpl[] = "/dev/shm/corvath-nand-XXXXXX";
  const fs::path redirect = mkdtemp(tmpl);
  // The redirect puts the console's data folder on the other device, so an ordinary move from
  // g_root to that folder has to cross file systems.
  RedirectScope scope(redirect, false);
  WriteFile(g_root / "xdev/file.bin", "across");
  WriteFile(g_root / "xdev/folder/inner/x.bin", "deep");
  Put(kPath2, "/title/00010000/475a3945/data");
  for (const char* source : {"/xdev/file.bin", "/xdev/folder"}) {
    Put(kPath, source);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(NANDMove_HLE(kPath, kPath2), kNandOk) << source;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[nand] NANDMove: used copy/remove fallback across mounts"), std::string::npos) << err;
  }
  EXPECT_EQ(ReadFile(redirect / "file.bin"), "across");
  EXPECT_EQ(ReadFile(redirect / "folder/inner/x.bin"), "deep");
  EXPECT_FALSE(fs::exists(g_root / "xdev/file.bin"));
  EXPECT_FALSE(fs::exists(g_root / "xdev/folder"));
  // The copy goes through names starting with .nandmove-, and none may be left in the destination
  // once the moves are done.
  for (const auto& e : fs::directory_iterator(redirect))
    EXPECT_FALSE(e.path().filename().string().starts_with(".nandmove-")) << e.path();
  // Onto an existing target on the other device: refused before any copy.
  WriteFile(g_root / "xdev/file.bin", "again");
  Put(kPath, "/xdev/file.bin");
  EXPECT_EQ(NANDMove_HLE(kPath, kPath2), kNandExists);
  EXPECT_EQ(ReadFile(redirect / "file.bin"), "across");
  // This folder lies outside g_tmp, so TearDown does not reach it and it has to be removed here.
  fs::remove_all(redirect);
}

TEST(NandFiles, FaceLibraryResourceIsSeededFromTheDisc) {
  const fs::path target = g_root / "shared2/menu/FaceLib/RFL_Res.dat";
  // With the target gone, the read open below can only succeed by taking the file out of the
  // disc's archive and placing it in the NAND root.
  fs::remove(target);
  ASSERT_EQ(Open("/shared2/menu/FaceLib/RFL_Res.dat", 1), kNandOk);
  // Asks for 64 bytes and gets 18, the whole length of "face library bytes".
  EXPECT_EQ(NANDRead_HLE(kInfo, kBuffer, 64), 18);
  EXPECT_EQ(GetBytes(kBuffer, 18), "face library bytes");
  EXPECT_EQ(NANDClose_HLE(kInfo), kNandOk);
  EXPECT_EQ(ReadFile(target), "face library bytes");

  const std::string arc = ReadFile(g_disc / "files/contents/RFLRes01.arc");
  const auto* bytes = reinterpret_cast<const uint8_t*>(arc.data());
  EXPECT_EQ(ExtractFromU8(bytes, arc.size(), "a.txt"), std::vector<uint8_t>({'f', 'i', 'r', 's', 't'}));
  EXPECT_TRUE(ExtractFromU8(bytes, arc.size(), "res/zz.bin"));
  EXPECT_FALSE(ExtractFromU8(bytes, arc.size(), "none"));
  // One byte short of the 32-byte header, so the size must be checked before any header field is
  // read.
  EXPECT_FALSE(ExtractFromU8(bytes, 31, "a.txt"));
  std::string broken = arc;
  // Changes the first byte of the magic word from 0x55 to 0x54, which makes the whole archive
  // unacceptable even though the rest is intact.
  broken[0] = 0x54;
  EXPECT_FALSE(ExtractFromU8(reinterpret_cast<const uint8_t*>(broken.data()), broken.size(), "a.txt"));
  // The resource path has to match to its end; an extra character after it makes it an ordinary
  // file.
  EXPECT_FALSE(IsFaceLibResourcePath("/shared2/menu/FaceLib/RFL_Res.dat2"));
}

TEST(NandFiles, TheFaceLibraryWalkGoesByNodeOrderAndTypeZeroFiles) {
  // Nodes {type, name, data offset, size or end index}, root first.
  struct Node {
    uint8_t type;
    std::string name;
    uint32_t a, b;
  };
  // Lays out an archive by hand: a 32-byte header, 12 bytes per node, the names, then the file
  // data. The nodes are written as given, so orders and types can be tried that a regular packer
  // might not produce.
  const auto build = [](const std::vector<Node>& nodes) {
    // The name table begins with a zero byte, so offset 0 is the empty name that the root node
    // points to. Each further name is stored with its own ending zero, and at remembers where it
    // starts.
    std::string names(1, '\0');
    std::vector<uint32_t> at;
    for (const Node& n : nodes) {
      at.push_back(uint32_t(names.size()));
      names += n.name + '\0';
    }
    // For the eight nodes below the names take 48 bytes, so the file data starts at 32 + 96 + 48 =
    // 176.
    const uint32_t table = 32, data = table + uint32_t(12 * nodes.size() + names.size());
    std::string arc(data, '\0');
    // Stores a word with its highest byte first, as the archive format has it, whatever the byte
    // order of the host.
    const auto be = [&](size_t where, uint32_t v) {
      for (int i = 0; i < 4; ++i) arc[where + i] = char(v >> (24 - 8 * i));
    };
    be(0, 0x55AA382D);
    be(4, table);
    for (size_t i = 0; i < nodes.size(); ++i) {
      const size_t node = table + 12 * i;
      // One word holds both values: the type in the top byte and the name offset in the lower 24
      // bits.
      be(node, (uint32_t(nodes[i].type) << 24) | (i ? at[i] : 0));
      // File offsets count from the start of the archive, so the data start is added to them. For
      // the other types this word is not a data offset and stays as given.
      be(node + 4, nodes[i].type == 0 ? data + nodes[i].a : nodes[i].a);
      be(node + 8, nodes[i].b);
    }
    std::memcpy(arc.data() + table + 12 * nodes.size(), names.data(), names.size());
    return arc + "zzrrxxqq";
  };
  // The eight data bytes are four pairs: zz at 0, rr at 2, xx at 4 and qq at 6. A folder's last
  // number is the index just after its contents, so z, at index 1 and ending at 3, holds node 2
  // alone.
  const std::string arc = build({
      {1, "", 0, 8},
      {1, "z", 0, 3},
      {0, "RFL_Res.dat", 0, 2},   // z/RFL_Res.dat: first in node order, last in path order
      {0, "RFL_Res.dat", 2, 2},
      {2, "d", 0, 6},             // type 2: a folder, not a file
      {0, "x.bin", 4, 2},
      {0, "q.bin", 9999, 2},      // out of the archive: the walk ends there, without bytes
      {0, "q.bin", 6, 2},
  });
  const auto* bytes = reinterpret_cast<const uint8_t*>(arc.data());
  const auto text = [&](const char* name) {
    const auto found = ExtractFromU8(bytes, arc.size(), name);
    return found ? std::string(found->begin(), found->end()) : std::string("none");
  };
  // Finds the file inside z, because node 2 is met before node 3 at the top level; a search by
  // sorted path would return "rr".
  EXPECT_EQ(text("RFL_Res.dat"), "zz");
  // The node of type 2 still opens a folder, so its name becomes part of the path, while asking
  // for "d" itself finds no file.
  EXPECT_EQ(text("d/x.bin"), "xx");
  EXPECT_EQ(text("d"), "none");
  // The first q.bin would start at 176 + 9999 in an archive of 184 bytes. The search ends at that
  // match and does not go on to the second q.bin, whose two bytes are in range.
  EXPECT_EQ(text("q.bin"), "none");
}

TEST(NandFiles, DescriptorsStayInTheirRangeAndWrapPastOpenOnes) {
  WriteFile(DataDir() / "fd/a.bin", "a");
  ASSERT_EQ(Open("fd/a.bin", 1), kNandOk);
  // The first word of the record is the descriptor, which the device calls take directly.
  const int first = int32_t(Memory::Read32(kInfo));
  NANDClose_HLE(kInfo);
  ASSERT_EQ(Open("fd/a.bin", 1), kNandOk);
  const int second = int32_t(Memory::Read32(kInfo));
  EXPECT_EQ(second, first + 1);  // never reused at once
  NANDClose_HLE(kInfo);

  std::vector<int> held;
  for (int fd; (fd = AllocateFd("/nowhere", nullptr, 1)) >= 0;) held.push_back(fd);
  // Expects the entire range to be free, so a handle leaked by an earlier test shows up here as a
  // smaller count.
  EXPECT_EQ(held.size(), size_t(kLastFileFd - kFirstFileFd + 1));
  for (int fd : held) {
    EXPECT_GE(fd, kFirstFileFd);
    EXPECT_LE(fd, kLastFileFd);
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Open("fd/a.bin", 1), kNandHostFailure);
  ::testing::internal::GetCapturedStderr();
  // Leaves one free number in a full range, so the next allocation has to go round past the open
  // ones and land on 150. It is still listed in held, so the loop below closes it again.
  CloseFd(150);
  EXPECT_EQ(AllocateFd("/nowhere", nullptr, 1), 150);
  for (int fd : held) CloseFd(fd);
  EXPECT_EQ(OpenHandleCount(), 0u);
}

TEST(NandFiles, SafeOpenAndClose) {
  Put(kPath, "safe/missing.bin");
  // A safe open never creates the file, while a plain open for writing does. An access value of 4
  // is refused outright.
  EXPECT_EQ(NANDSafeOpen_HLE(kPath, kInfo, 2), kNandNotFound);
  EXPECT_FALSE(fs::exists(DataDir() / "safe/missing.bin"));
  EXPECT_EQ(NANDSafeOpen_HLE(kPath, kInfo, 4), kNandInvalid);

  WriteFile(DataDir() / "safe/s.bin", "12345678");
  Put(kPath, "safe/s.bin");
  ASSERT_EQ(NANDSafeOpen_HLE(kPath, kInfo, 3), kNandOk);
  EXPECT_EQ(State(kInfo), 3);
  EXPECT_EQ(*Memory::GetPointer(kInfo + kNandInfoAccess), 3);
  EXPECT_EQ(Write("ab"), 2);
  // The wrong kind of close is refused without ending the handle: nothing is committed yet, and
  // the safe close that follows still finds the handle and its shadow.
  EXPECT_EQ(NANDClose_HLE(kInfo), kNandInvalid);  // needs the safe close
  EXPECT_EQ(ReadFile(DataDir() / "safe/s.bin"), "12345678");
  EXPECT_EQ(NANDSafeClose_HLE(kInfo), kNandOk);
  EXPECT_EQ(State(kInfo), 4);
  // Two bytes written over a copy of "12345678" give "ab345678"; the remaining six come from the
  // seeded shadow.
  EXPECT_EQ(ReadFile(DataDir() / "safe/s.bin"), "ab345678");

  // A plain open closes plainly; records in states 0 and 2 are left alone.
  ASSERT_EQ(Open("safe/s.bin", 1), kNandOk);
  EXPECT_EQ(NANDSafeClose_HLE(kInfo), kNandOk);
  EXPECT_EQ(State(kInfo), 2);
  EXPECT_EQ(OpenHandleCount(), 0u);
  // These states mean there is no open handle to end, so the safe close reports success and must
  // not change the state to 4.
  for (uint8_t state : {0, 2}) {
    Memory::Write8(kInfo + kNandInfoState, state);
    EXPECT_EQ(NANDSafeClose_HLE(kInfo), kNandOk);
    EXPECT_EQ(State(kInfo), state);
  }
}

// A read open holds only the host descriptor and makes its stream when a call
// needs one. Against the form it replaces (an unbuffered "rb" stream from the
// open on, driven by the same stdio calls): random runs of reads, seeks, length
// queries, refused writes, the device calls on the same descriptor and the file
// growing under the handle (half the runs only read), on empty, short,
// block-sized and odd-sized files, closed by either close;
// every result and every byte read must match, and closing leaks no descriptor.
TEST(NandFiles, ReadOpensWithoutAStreamMatchTheUnbufferedStream) {
  // The reference to compare with: a stream opened at once and driven by plain stdio calls. Its
  // methods stand for the calls under test and return what those have to return.
  struct Old {
    FILE* f;
    int32_t Read(uint8_t* p, uint32_t n) const { return n ? int32_t(std::fread(p, 1, n, f)) : 0; }
    // The failure code is a parameter because the NAND call and the device call report a failed
    // seek with different codes.
    int32_t Seek(int32_t offset, uint32_t origin, int32_t failure) const {
      if (std::fseek(f, offset, NandSeekOrigin(int(origin))) != 0) return failure;
      return int32_t(std::ftell(f));
    }
    int32_t Write(const uint8_t* p, uint32_t n) const {
      // The seek by zero is the positioning step C asks for between reading and writing on one
      // stream. The stream was opened with "rb", so fwrite then stores nothing and the expected
      // count is 0.
      std::fseek(f, 0, SEEK_CUR);
      const size_t written = std::fwrite(p, 1, n, f);
      std::fflush(f);
      return int32_t(written);
    }
    int32_t DeviceRead(uint8_t* p, uint32_t n) const {
      if (!n) return 0;
      // fseek clears the end-of-file flag, so this read can see bytes added after an earlier one
      // reached the end. Read above has no such step, and the difference between the two is part
      // of what is compared.
      std::fseek(f, 0, SEEK_CUR);
      return int32_t(std::fread(p, 1, n, f));
    }
  };
  // The iterator's own descriptor is counted too, but equally in each call, so comparing two
  // counts is still exact.
  auto openDescriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  WriteFile(DataDir() / "lazy/file.bin", "");
  ASSERT_EQ(Open("lazy/file.bin", 1), kNandOk);  // the root's own descriptor opens once, here
  ASSERT_EQ(NANDClose_HLE(kInfo), kNandOk);
  const size_t descriptorsBefore = openDescriptors();
  // The fixed seed makes every run take the same steps, so the trial number and step list in a
  // failure message are enough to repeat it.
  std::mt19937 rng(62);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  const size_t sizes[] = {0, 37, 4096, 5003};
  const uint32_t lengths[] = {0, 1, 7, 512, 4096, 5000};
  std::vector<uint8_t> want(8192), got(8192);
  ::testing::internal::CaptureStderr();
  for (int trial = 0; trial < 400; ++trial) {
    std::string bytes(sizes[trial % 4], '\0');
    for (char& c : bytes) c = char(rng());
    const fs::path file = DataDir() / "lazy/file.bin";
    WriteFile(file, bytes);
    // The reference has a descriptor of its own and so a file position of its own; reads on one
    // side do not move the other.
    const int oldFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(oldFd, 0);
    const Old old{::fdopen(oldFd, "rb")};
    ASSERT_NE(old.f, nullptr);
    // Has to come before the first read on the stream. Without a buffer the reference cannot hold
    // old bytes back when the file grows.
    std::setvbuf(old.f, nullptr, _IONBF, 0);
    // Every seventh trial opens with access 0, which has to behave like a read open.
    ASSERT_EQ(Open("lazy/file.bin", trial % 7 == 0 ? 0 : 1), kNandOk);
    const int fd = int32_t(Memory::Read32(kInfo));
    std::string steps;
    for (int step = 0; step < 14; ++step) {
      // Two times in three a length from the table, which includes 0 and the block size, otherwise
      // anything from 0 to 5999. Both host buffers hold 8192 bytes, so the longest read fits.
      const uint32_t length = pick(3) ? lengths[pick(6)] : pick(6000);
      // From -1000 to 4999, or 0 in one case out of four, so seeks before the start and past the
      // end both occur. The origin runs from 0 to 3, one more than the three ordinary ones.
      const int32_t offset = pick(4) ? int32_t(pick(6000)) - 1000 : 0;
      const uint32_t origin = pick(4);
      int32_t expected = 0, actual = 0;
      bool compareBytes = false;
      uint32_t op = pick(10);
      // Numbers 3 to 8 turn into plain reads, leaving reads and growth. As the size is chosen by
      // trial % 4 as well, these are the runs on the files of 4096 and 5003 bytes.
      if (trial % 4 >= 2 && op >= 3 && op <= 8) op = 0;  // runs that never need the stream
      switch (op) {
        case 0:
        case 1:
        case 2:
          expected = old.Read(want.data(), length);
          actual = NANDRead_HLE(kInfo, kBuffer, length);
          compareBytes = true;
          break;
        case 3:
          expected = old.Seek(offset, origin, kNandHostFailure);
          actual = NANDSeek_HLE(kInfo, offset, origin);
          break;
        case 4:
          // The extent packs two 32-bit values into one word, and the file length is the upper
          // half.
          expected = int32_t(NandProbeFileExtent(old.f) >> 32);
          ASSERT_EQ(NANDGetLength_HLE(kInfo, kWord), kNandOk);
          actual = int32_t(Memory::Read32(kWord));
          break;
        case 5:
          expected = old.Write(reinterpret_cast<const uint8_t*>("xy"), 2);
          actual = Write("xy");
          break;
        case 6:
          expected = old.DeviceRead(want.data(), length);
          actual = NAND_IOS_Read_HLE(fd, kBuffer, length);
          compareBytes = true;
          break;
        case 7:
          expected = old.Seek(offset, origin, kFsHostFailure);
          actual = NAND_IOS_Seek_HLE(fd, offset, origin);
          break;
        case 8: {
          const uint64_t extent = NandProbeFileExtent(old.f);
          ASSERT_EQ(NAND_IOS_Ioctl_HLE(fd, 11, 0, 0, kWord, 8), 0);
          // Combines both halves with an exclusive or, so that the single comparison after the
          // switch covers the two words the call writes.
          expected = int32_t(extent >> 32) ^ int32_t(uint32_t(extent));
          actual = int32_t(Memory::Read32(kWord)) ^ int32_t(Memory::Read32(kWord + 4));
          break;
        }
        default: {
          // Adds up to 299 bytes through a third descriptor, so neither side's position moves.
          // Both results stay 0, and the effect shows in later steps.
          const std::string more(pick(300), char(trial));
          const int grow = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
          ASSERT_EQ(::write(grow, more.data(), more.size()), ssize_t(more.size()));
          ::close(grow);
          break;
        }
      }
      steps += std::to_string(op) + ":" + std::to_string(length) + "/" + std::to_string(offset) + "/" +
               std::to_string(origin) + " ";
      ASSERT_EQ(actual, expected) << "trial " << trial << " steps " << steps;
      // Compares only the bytes the call reported. A count of 0 has nothing to compare, and a
      // negative result must not be used as a length.
      if (compareBytes && expected > 0) {
        std::memcpy(got.data(), Memory::GetPointer(kBuffer, uint32_t(expected)), size_t(expected));
        ASSERT_TRUE(std::equal(want.begin(), want.begin() + expected, got.begin()))
            << "trial " << trial << " steps " << steps;
      }
    }
    std::fclose(old.f);
    // Odd trials close through the record and even ones through the descriptor, since either way
    // has to release the host file.
    if (trial % 2)
      ASSERT_EQ(NANDClose_HLE(kInfo), kNandOk);
    else
      ASSERT_EQ(NAND_IOS_Close_HLE(fd), 0);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(OpenHandleCount(), 0u);
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

// ---------------------------------------------------------------------------
// Completion queue
// ---------------------------------------------------------------------------
namespace {

constexpr uint32_t kCallback = 0x80401000;
constexpr uint32_t kReentrant = 0x80401010;
// Has no row in the table below, so a lookup of this address has to fail.
constexpr uint32_t kUnregistered = 0x80401020;

struct Seen {
  uint32_t r3, r4, r5;
};
std::vector<Seen> g_seen;
// Starts as true, so a false value can only come from the nested call having been turned away.
bool g_reentry = true;

void Callback(CpuContext* ctx) {
  g_seen.push_back({ctx->r[3], ctx->r[4], ctx->r[5]});
  ctx->r[5] = 0xDEAD;  // a callback may change its registers freely
}
void Reentrant(CpuContext* ctx) { g_reentry = NandProcessPendingCallbacks(ctx, 8); }

const NativeRegistrationRow kQueueRows[] = {
    NativeRegistrationRow{kCallback, "TestCallback", &Callback, reinterpret_cast<const void*>(&Callback), 0,
                          kTranslatedKindNative},
    NativeRegistrationRow{kReentrant, "TestReentrant", &Reentrant, reinterpret_cast<const void*>(&Reentrant), 0,
                          kTranslatedKindNative},
};
// The registration runs while statics are initialised. The rows stand above it in the same file
// and are therefore ready by then.
const bool kQueueRowsRegistered = RegisterNativeRows(kQueueRows);

}  // namespace

TEST(NandQueue, DrainsInPassesOnCopiesOfTheContext) {
  g_seen.clear();
  // A callback address of 0 means the caller wants no notice, so nothing enters the queue.
  NandQueueIosCallback(0, 1, 2);  // ignored
  EXPECT_EQ(PendingNandCallbackCount(), 0u);
  EXPECT_FALSE(NandProcessPendingCallbacks(nullptr, 8));
  for (uint32_t i = 0; i < 100; ++i) NandQueueIosCallback(kCallback, -int32_t(i), 0x80500000 + i);
  CpuContext ctx{};
  ctx.r[5] = 0x5555;
  ctx.r[3] = 0x3333;
  const CpuContext before = ctx;
  EXPECT_FALSE(NandProcessPendingCallbacks(&ctx, 0));
  // A limit of 8 still runs 64 entries, the smallest pass for a limit that is not 0. Of 100
  // entries 64 go first and 36 next, and the third call returns false because nothing is left.
  EXPECT_TRUE(NandProcessPendingCallbacks(&ctx, 8));
  EXPECT_EQ(g_seen.size(), 64u);
  EXPECT_TRUE(NandProcessPendingCallbacks(&ctx, 8));
  EXPECT_EQ(g_seen.size(), 100u);
  EXPECT_FALSE(NandProcessPendingCallbacks(&ctx, 8));
  for (uint32_t i = 0; i < 100; ++i) {
    EXPECT_EQ(g_seen[i].r3, uint32_t(-int32_t(i)));
    EXPECT_EQ(g_seen[i].r4, 0x80500000 + i);
    // Callback overwrites r5 in every call, yet each entry sees 0x5555: each one starts from a
    // fresh copy of the caller's registers.
    EXPECT_EQ(g_seen[i].r5, 0x5555u);
  }
  EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
  // A count above 64 is its own limit.
  for (int i = 0; i < 70; ++i) NandQueueIosCallback(kCallback, 0, 0);
  g_seen.clear();
  NandProcessPendingCallbacks(&ctx, 70);
  EXPECT_EQ(g_seen.size(), 70u);
}

TEST(NandQueue, UnregisteredCallbacksAreDroppedAndDrainsDoNotNest) {
  g_seen.clear();
  // The same missing callback is queued twice and must be reported twice. The entry behind them
  // still runs, so a failed lookup does not stop the pass.
  NandQueueIosCallback(kUnregistered, 0, 0);
  NandQueueIosCallback(kUnregistered, 0, 0);
  NandQueueIosCallback(kCallback, 7, 8);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(NandProcessPendingCallbacks(nullptr, 8));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(err, "[nand] InvokeNandCallback: callback 0x80401020 not found in registry\n"), 2u) << err;
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(GetPersistentCpuContext()->r[3], 7u);  // without a context, the persistent one
  EXPECT_EQ(GetPersistentCpuContext()->r[4], 8u);

  // The nested drain runs while the second entry is still waiting. It must return false and leave
  // that entry for the outer drain, which brings g_seen from 1 to 2.
  NandQueueIosCallback(kReentrant, 0, 0);
  NandQueueIosCallback(kCallback, 0, 0);
  CpuContext ctx{};
  g_reentry = true;
  EXPECT_TRUE(NandProcessPendingCallbacks(&ctx, 8));
  EXPECT_FALSE(g_reentry);
  EXPECT_EQ(g_seen.size(), 2u);  // the outer drain ran the second entry
}

TEST(NandQueue, AsynchronousCallsQueueTheirResult) {
  g_seen.clear();
  WriteFile(DataDir() / "async/a.bin", "async!");
  Put(kPath, "async/a.bin");
  // The work is done before the call returns, with the result as return value; only the notice
  // waits in the queue. That is why the read may follow at once, before the open's callback has
  // run.
  EXPECT_EQ(NANDOpenAsync_HLE(kPath, kInfo, 1, kCallback, 0x80600000), kNandOk);
  EXPECT_EQ(NANDReadAsync_HLE(kInfo, kBuffer, 64, kCallback, 0x80600001), 6);
  EXPECT_EQ(NANDCloseAsync_HLE(kInfo, 0, 0x80600002), kNandOk);  // no callback: nothing queued
  Put(kPath, "async/none.bin");
  // A failed call queues its error as well. Open, read and delete make the three pending entries.
  EXPECT_EQ(NANDDeleteAsync_HLE(kPath, kCallback, 0x80600003), kNandNotFound);
  EXPECT_EQ(PendingNandCallbackCount(), 3u);
  CpuContext ctx{};
  NandProcessPendingCallbacks(&ctx, 8);
  ASSERT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(g_seen[0].r3, 0u);
  EXPECT_EQ(g_seen[1].r3, 6u);
  EXPECT_EQ(g_seen[1].r4, 0x80600001u);
  EXPECT_EQ(int32_t(g_seen[2].r3), kNandNotFound);
}

// ---------------------------------------------------------------------------
// ISFS start-up
// ---------------------------------------------------------------------------
namespace {

struct Call {
  uint32_t r3, r4, lr;
};
std::vector<Call> g_arena, g_heap;
// Stands in for the arena call. It records the arguments and the return address and leaves a value
// in r3, where a result is returned.
void Arena(CpuContext* ctx) {
  g_arena.push_back({ctx->r[3], ctx->r[4], ctx->lr});
  ctx->r[3] = 0x81230000;
}
// Returns 7 as the heap handle and also spoils r5, so the test can tell whether the caller's
// registers are put back.
void Heap(CpuContext* ctx) {
  g_heap.push_back({ctx->r[3], ctx->r[4], ctx->lr});
  ctx->r[3] = 0x00000007;
  ctx->r[5] = 0x12345;
}
// The start-up code reaches the two stubs through these fixed addresses, so the rows must use
// exactly the ones it calls.
const NativeRegistrationRow kIsfsRows[] = {
    NativeRegistrationRow{0x802950F0, "TestArena", &Arena, reinterpret_cast<const void*>(&Arena), 0,
                          kTranslatedKindNative},
    NativeRegistrationRow{0x80296710, "TestHeap", &Heap, reinterpret_cast<const void*>(&Heap), 0,
                          kTranslatedKindNative},
};
const bool kIsfsRowsRegistered = RegisterNativeRows(kIsfsRows);

}  // namespace

TEST(NandIsfs, OpenLibReplaysTheHeapSetUp) {
  constexpr uint32_t s = 0x80320000;
  // Clears away what the earlier tests left, so the folder found below must have been created by
  // the start-up call.
  fs::remove_all(DataDir());
  CpuContext ctx{};
  ISFS_OpenLib_Initialize(&ctx);  // r13 = 0: only the folder
  EXPECT_TRUE(fs::is_directory(DataDir()));
  EXPECT_TRUE(g_heap.empty());

  // The start-up reads its variables at negative offsets from r13. Here a flag is set to 1 and the
  // arena runs from 0x101 to 0x10000; the flag must be 0 afterwards.
  Memory::Write32(s - 0x7B5C, 1);
  Memory::Write32(s - 0x6F24, 0x101);
  Memory::Write32(s - 0x6F20, 0x10000);
  ctx.r[13] = s;
  ctx.r[3] = 3;
  ctx.r[4] = 4;
  ctx.r[5] = 5;
  ctx.lr = 0x80001234;
  ISFS_OpenLib_HLE_80169BCC(&ctx);
  ASSERT_EQ(g_arena.size(), 1u);
  // The start is rounded up to a multiple of 32, from 0x101 to 0x120, and the heap takes 0x1540
  // bytes. The new arena start is therefore 0x1660.
  EXPECT_EQ(g_arena[0].r3, 0x120u + 0x1540);
  EXPECT_EQ(g_arena[0].lr, 0x80293C70u);
  ASSERT_EQ(g_heap.size(), 1u);
  EXPECT_EQ(g_heap[0].r3, 0x120u);
  EXPECT_EQ(g_heap[0].r4, 0x1540u);
  EXPECT_EQ(g_heap[0].lr, 0x80293C70u);
  EXPECT_EQ(Memory::Read32(s - 0x6F30), 7u);
  EXPECT_EQ(Memory::Read32(s - 0x6F40), 0x120u);
  EXPECT_EQ(Memory::Read32(s - 0x7B60), 1u);
  EXPECT_EQ(Memory::Read32(s - 0x7B5C), 0u);
  EXPECT_EQ(ctx.r[3], 0u);  // the replacement's result
  EXPECT_EQ(ctx.r[4], 4u);
  EXPECT_EQ(ctx.r[5], 5u);
  EXPECT_EQ(ctx.lr, 0x80001234u);

  // Too small an arena: nothing is allocated.
  Memory::Write32(s - 0x7B5C, 1);
  Memory::Write32(s - 0x6F20, 0x100);
  ISFS_OpenLib_Initialize(&ctx);
  EXPECT_EQ(g_arena.size(), 1u);
  EXPECT_EQ(g_heap.size(), 1u);

  // NANDInit runs it on the persistent context and publishes the current folder.
  EXPECT_EQ(NANDInit_HLE(), kNandOk);
  // Read as text up to its ending zero: 29 characters and the zero fit into the 32 bytes asked
  // for.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Memory::GetPointer(kNandCurrentDirText, 32))),
            "/title/00010000/475a3945/data");
  EXPECT_EQ(Memory::Read32(kNandLibraryState), 2u);
  EXPECT_EQ(NANDGetCurrentDir_HLE(kBuffer), kNandOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Memory::GetPointer(kBuffer, 32))),
            "/title/00010000/475a3945/data");
  EXPECT_EQ(NANDCheck_HLE(1, 1, kWord), kNandOk);
  EXPECT_EQ(NANDCheck_HLE(1, 1, 0), kNandInvalid);
}

// The trace lines are formatted without the host library: every trace form
// the NAND calls write, with the extremes of each conversion and a path long
// enough to be cut, against the host's snprintf of the same line (cut to 639
// bytes and ended by a line feed).
TEST(NandFiles, TraceLinesMatchTheHostLibrary) {
  // The buffer is far larger than the longest line, so snprintf itself cuts nothing and the limit
  // is applied in one place, below.
  auto expected = [](const char* format, auto... values) {
    char buffer[2048];
    std::snprintf(buffer, sizeof buffer, format, values...);
    std::string line = std::string("[nand] [trace] ") + buffer;
    if (line.size() > 639) line.resize(639);
    // Covers both a format without a line feed and a line that lost it to the cut, which then
    // comes to 640 bytes. A line that still ends in one gets no second.
    if (line.back() != '\n') line += '\n';
    return line;
  };
  const std::string longPath = "/shared2/" + std::string(700, 'p');
  const char* const texts[] = {"", "/title/00010000/475a3945/data/save.bin", longPath.c_str()};
  // The smallest value is written as a subtraction because 2147483648 does not fit an int before
  // the minus sign is applied.
  const int32_t ints[] = {0, -1, 7, 2147483647, -2147483647 - 1};
  const uint32_t words[] = {0, 1, 0x80301000, 0xDEADBEEF, 0xFFFFFFFF, 0x0000ABCD};
  std::string want;
  ::testing::internal::CaptureStderr();
  for (const char* text : texts)
    for (const uint32_t w : words) {
      NandTrace("NANDOpen '%s' mode %u\n", text, w);
      want += expected("NANDOpen '%s' mode %u\n", text, w);
      NandTrace("NANDCreate '%s' perm 0x%X attr 0x%X\n", text, w, ~w);
      want += expected("NANDCreate '%s' perm 0x%X attr 0x%X\n", text, w, ~w);
      NandTrace("NANDDelete '%s'", text);  // no line feed of its own
      want += expected("NANDDelete '%s'", text);
      for (const int32_t fd : ints) {
        NandTrace("NANDOpen -> fd %d (fileInfo 0x%08X)\n", fd, w);
        want += expected("NANDOpen -> fd %d (fileInfo 0x%08X)\n", fd, w);
        NandTrace("NANDClose fileInfo=0x%08X fd=%d\n", w, fd);
        want += expected("NANDClose fileInfo=0x%08X fd=%d\n", w, fd);
        NandTrace("%s fileInfo=0x%08X fd=%d len=%u\n", text, w, fd, ~w);
        want += expected("%s fileInfo=0x%08X fd=%d len=%u\n", text, w, fd, ~w);
      }
    }
  // Compares the whole output at once, so the order and number of lines count too, and nothing
  // else may write to stderr in between.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), want);
}
