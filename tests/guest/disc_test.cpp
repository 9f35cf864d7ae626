// The disc side of the loader over copies of the example disc: building,
// caching, reuse, and every failure text from a table of broken discs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "example_guest/disc_identity.h"
#include "runtime/core/logic_dol.h"
#include "tests/core/elf_writer.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::ProcessResult;
using corvath::testing::Put32;
using corvath::testing::RunInChild;
using corvath::testing::RunProcess;
using LogicImage::Bytes;

namespace {

// Exercises LogicDol::Prepare, which builds an image from a disc folder, caches it as
// sys/main_logic.dol and takes the cache again when it still fits. The DiscCopy fixture gives each
// of its tests a fresh copy of the example disc to damage, and runs Prepare in a child process,
// because a failure there ends the process. Tests therefore judge by exit code, output text and
// the files left on disk. The identity below, with the expected digest, is what every Prepare call
// here is given.
const LogicDol::GameIdentity kIdentity{ExampleDisc::kLogicDolSha256,
                                       {ExampleDisc::kAllocCallWord, ExampleDisc::kFreeCallWord}};

// A file that cannot be opened gives empty bytes and no error, so a missing file shows up as a
// failed comparison.
Bytes Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An existing file is truncated first. The stream is a temporary that closes at the end of the
// statement, so the bytes are on file before the next step reads them.
void Spit(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The folder name joins process id and test name, so tests running in parallel processes do not
// share a copy. SetUp still clears the folder first, since fs::copy would otherwise meet leftovers
// of an earlier run.
class DiscCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("disc_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::copy(EXAMPLE_DISC_PATH, root, fs::copy_options::recursive);
    fs::remove(root / "sys" / "main_logic.dol");  // a run of ostrevan-example may have cached one
  }
  void TearDown() override { fs::remove_all(root); }

  // Runs Prepare in a child (Fail ends the process); exit 0 when it returned.
  ProcessResult Prepare() {
    return RunInChild([&] {
      LogicDol::Image image = LogicDol::Prepare(root, kIdentity);
      // The image stays in the child's memory, so this line is how the parent learns whether it
      // was built or reused.
      std::printf("built=%d size=%zu\n", image.built, image.bytes.size());
      return 0;
    });
  }

  fs::path root;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(DiscCopy, BuildsTheImageThatLdAndSha256sumExpectThenReusesIt) {
  auto first = Prepare();
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_TRUE(Has(first.err, "[runtime] [disc] building main_logic.dol from " + root.string() + "\n"));
  EXPECT_TRUE(Has(first.out, "built=1"));
  const fs::path logic = root / "sys" / "main_logic.dol";
  auto cmp = RunProcess({"cmp", logic.string(), EXAMPLE_EXPECTED_LOGIC_PATH});
  EXPECT_EQ(cmp.exitCode, 0) << cmp.out << cmp.err;
  auto sum = RunProcess({"sha256sum", logic.string()});
  // sha256sum prints 64 hex digits and then the file name, hence the cut. The next check holds the
  // project's own SHA-256 against the tool's result for the same file.
  EXPECT_EQ(sum.out.substr(0, 64), ExampleDisc::kLogicDolSha256);
  EXPECT_EQ(LogicImage::Sha256Hex(Slurp(logic)), sum.out.substr(0, 64));
  EXPECT_EQ(fs::status(logic).permissions() & fs::perms::owner_read, fs::perms::owner_read);

  auto second = Prepare();
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_FALSE(Has(second.err, "building"));
  EXPECT_TRUE(Has(second.out, "built=0"));

  // A cache that is reused is not scanned: the modules may even be gone.
  fs::remove_all(root / "files" / "logic");
  EXPECT_EQ(Prepare().exitCode, 0);
}

TEST_F(DiscCopy, StaleEmptyOrUnreadableCacheIsRebuilt) {
  const fs::path logic = root / "sys" / "main_logic.dol";
  for (int variant = 0; variant < 3; ++variant) {
    // From the second round on, a valid cache from the round before lies here and would be reused
    // if it stayed.
    fs::remove_all(logic);
    if (variant == 0) Spit(logic, {});
    // 300 bytes are more than the 256-byte DOL header, so this variant is a file of plausible
    // length with the wrong content, unlike the empty one.
    if (variant == 1) Spit(logic, Bytes(300, 7));
    if (variant == 2) fs::create_directory(logic);  // unreadable as a file
    auto r = Prepare();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "building main_logic.dol")) << variant;
    if (variant == 2) {
      // The folder cannot be replaced: a warning, and the game goes on from memory.
      EXPECT_TRUE(Has(r.err, "[runtime] [disc] warning: could not cache")) << r.err;
      EXPECT_TRUE(Has(r.out, "built=1"));
    } else {
      EXPECT_EQ(RunProcess({"cmp", logic.string(), EXAMPLE_EXPECTED_LOGIC_PATH}).exitCode, 0);
    }
  }
}

// The cache lies in a folder the user supplied: a link there is replaced, never written through.
TEST_F(DiscCopy, CacheNeverWritesThroughASymbolicLink) {
  const fs::path victim = root / "victim.bin";
  Spit(victim, Bytes{1, 2, 3});
  const fs::path logic = root / "sys" / "main_logic.dol";
  fs::create_symlink(victim, logic);
  // Also a link where a predictable temporary file would go.
  fs::create_symlink(victim, root / "sys" / (".main_logic.dol." + std::to_string(getpid()) + ".tmp"));
  auto r = Prepare();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Slurp(victim), (Bytes{1, 2, 3}));
  // Needed beside the cmp below, which follows links and would also pass if the image had gone
  // through the link into the victim.
  EXPECT_FALSE(fs::is_symlink(logic));
  EXPECT_EQ(RunProcess({"cmp", logic.string(), EXAMPLE_EXPECTED_LOGIC_PATH}).exitCode, 0);
}

TEST_F(DiscCopy, BrokenDiscsFailWithTheirTexts) {
  const std::string kFiles = "[runtime] [disc] The game files could not be read: ";
  const std::string kFolders =
      "the \"game\" folder beside the program or the folder dvd_root names in Config.toml.\n";
  const std::string kFilesEnd = ". Extract the disc again with Dolphin into " + kFolders;
  // One way to damage a disc copy and the text that must then appear somewhere in the error
  // output.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> breakIt;
    std::string text;
  };
  // Adds a module next to the intact ones, so the failure comes from this one object file.
  auto putModule = [](const fs::path& r, const corvath::testing::ElfObjectSpec& spec) {
    Spit(r / "files" / "broken.ghr", corvath::testing::WriteElfObject(spec));
  };
  // Replaces a single 32-bit word at a file offset of main.dol and leaves the rest as it was.
  auto dolWord = [](const fs::path& r, size_t at, uint32_t v) {
    Bytes dol = Slurp(r / "sys" / "main.dol");
    Put32(dol, at, v);
    Spit(r / "sys" / "main.dol", dol);
  };
  const Bytes kText(16, 0);
  // The DOL header keeps its text sizes from 0x90 on, four bytes each: 0x98 is the size of text 2,
  // which must be unused, and 0x94 that of text 1, cut to 0x100 so that a patch site falls
  // outside. Relocation type 10 is a 24-bit relative branch reaching about 32 MB either way, so a
  // target at 0x4000000, 64 MB, is too far. The last case adds a well-formed module: the build
  // succeeds and only the digest differs.
  const Case cases[] = {
      {"no main.dol", [](const fs::path& r) { fs::remove(r / "sys" / "main.dol"); },
       "[runtime] [disc] No game disc is set up. Put your Tarvik! Velquor (USA, GameCube) disc, extracted with "
       "Dolphin's Extract Entire Disc, in a folder named \"game\" beside the program, or set dvd_root under [paths] "
       "in Config.toml to its folder.\n"},
      {"no files folder", [](const fs::path& r) { fs::remove_all(r / "files"); }, kFiles},
      {"bad ELF signature area",
       [](const fs::path& r) { Spit(r / "files" / "x.ghr", Bytes{0x7F, 'E', 'L', 'F', 1, 2, 1, 0}); },
       kFiles + "truncated ELF header" + kFilesEnd},
      {"missing section", [&](const fs::path& r) { putModule(r, {kText, {}, {}, ".strtab"}); },
       kFiles + "ELF section missing" + kFilesEnd},
      {"section out of range", [&](const fs::path& r) { putModule(r, {kText, {}, {}, "", 0x7FFFFFF0}); },
       kFiles + "ELF section out of range" + kFilesEnd},
      {"bad relocation", [&](const fs::path& r) { putModule(r, {kText, {}, {{0, 9, 1, 0}}}); },
       kFiles + "bad relocation" + kFilesEnd},
      {"branch out of range",
       [&](const fs::path& r) { putModule(r, {kText, {{"far", 0x4000000}}, {{0, 1, 10, 0}}}); },
       kFiles + "branch out of range" + kFilesEnd},
      {"module past 0x83000000",
       [&](const fs::path& r) { putModule(r, {Bytes(0x1800000, 0), {}, {}}); },
       kFiles + "logic overlay full" + kFilesEnd},
      {"wrong patch word", [&](const fs::path& r) { dolWord(r, 256 + 0x300 + 0x1E8, 0x60000000); },
       kFiles + "main.dol is not the expected game executable" + kFilesEnd},
      {"text 2 in use", [&](const fs::path& r) { dolWord(r, 0x98, 0x20); },
       kFiles + "main.dol is not the expected game executable" + kFilesEnd},
      {"patch site outside", [&](const fs::path& r) { dolWord(r, 0x94, 0x100); },
       kFiles + "address outside main.dol" + kFilesEnd},
      {"digest mismatch", [&](const fs::path& r) { putModule(r, {kText, {}, {}}); },
       "[runtime] [disc] This disc is not the copy this build expects (Tarvik! Velquor, USA, GameCube, "
       "GZ9E4W). Extract a clean dump of that disc with Dolphin into " + kFolders},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Damage must not add up: the first case deletes main.dol, and without a new copy the later
    // ones would all stop at that error.
    fs::remove_all(root);
    fs::copy(EXAMPLE_DISC_PATH, root, fs::copy_options::recursive);
    fs::remove(root / "sys" / "main_logic.dol");
    c.breakIt(root);
    auto r = Prepare();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, c.text)) << r.err;
    EXPECT_FALSE(fs::exists(root / "sys" / "main_logic.dol"));  // nothing is written
  }
}

TEST(LogicDol, EmptyRootIsNoDisc) {
  // The child returns 0 only if Prepare comes back, so exit code 1 shows that the failure ended
  // the process.
  auto r = RunInChild([] {
    LogicDol::Prepare({}, kIdentity);
    return 0;
  });
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "No game disc is set up."));
}

TEST(LogicDol, ReadFileNamesThePath) {
  // ReadFile reports by exception and does not end the process, so no child is needed. FAIL
  // catches the case where it returns normally.
  try {
    LogicDol::ReadFile("/nonexistent/zz.ghr");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "can't read /nonexistent/zz.ghr");
  }
}
