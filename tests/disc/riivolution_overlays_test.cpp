/*
 * Pins which folders become disc overlays, in what order, and which host file a disc path resolves
 * to once they apply. The fixture tests lay out a folder tree under a temporary directory, point
 * OverlaySources at it and check what BuildOverlays returns. The patch-set test goes on to hand
 * those overlays to BuildDiscIndex and asks ResolveIndexedHostPath for the outcome. The index is
 * shared by the whole process, so the fixture clears it before and after its tests.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "runtime/disc/disc_index.h"
#include "runtime/disc/riivolution_overlays.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::ReadFile;
using corvath::testing::TempDir;
using corvath::testing::WriteFile;
using namespace RuntimeRiivolution;

namespace {


struct Overlays : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/corvath-riivo-XXXXXX";
    // mkdtemp fills in the X characters in place, so the template must be a writable array. Paths
    // are compared whole below, and canonical keeps a symbolic link in the temporary path from
    // making them differ.
    dir = fs::canonical(mkdtemp(tmpl));
    ResetDiscIndex();
  }
  void TearDown() override {
    ResetDiscIndex();
    fs::remove_all(dir);
  }
};

const char* kPatchSet = R"(<wiidisc version="1">
  <id game="GZ9E"/>
  <options><section name="Main">
    <option name="Remix" default="0"><choice name="On"><patch id="remix"/></choice></option>
  </section></options>
  <patch id="remix" root="/velquor">
    <file disc="/a.bin" external="a_remix.bin"/>
    <file disc="/b.bin" external="../../../etc/passwd"/>
    <file disc="/c.bin" external="link.bin"/>
    <file disc="" external="a_remix.bin"/>
    <folder external="by_name"/>
    <savegame external="/saves" clone="true"/>
  </patch>
</wiidisc>)";

}  // namespace

TEST(RiivolutionGameId, FallbacksForNonAlphanumericBytes) {
  const uint8_t good[6] = {'G', 'Z', '9', 'E', '4', 'W'};
  const uint8_t bad[6] = {0, 0, 0, 0, '!', ' '};
  EXPECT_EQ(GameIdFromLowMemory(good, 6), "GZ9E4W");
  EXPECT_EQ(GameIdFromLowMemory(bad, 6), "XQLP01");
  // The first four characters and the last two fall back separately: four good bytes keep GZ9E and
  // gain 01.
  EXPECT_EQ(GameIdFromLowMemory(good, 4), "GZ9E01");
  EXPECT_EQ(GameIdFromLowMemory(good, 0), "XQLP01");
}

TEST_F(Overlays, RootsAreDeduplicatedRejectedAndOrdered) {
  fs::create_directories(dir / "conf");
  WriteFile(dir / "user/mods/a/files/x.bin", "a");
  WriteFile(dir / "user/mods/b/files/x.bin", "b");
  WriteFile(dir / "user/mods/c/other.bin", "no files folder");
  WriteFile(dir / "user/mods/d/files/x.bin", "d");
  WriteFile(dir / "user/mods/d/disabled", "");
  fs::create_directories(dir / "exe/game_files");
  OverlaySources src;
  // The first, third and fourth entries are spellings of one folder and must give one root; the
  // missing folder gives none.
  src.configuredRoots = {dir / "conf", dir / "missing", dir / "./conf/", dir / "conf/../conf"};
  src.userDataFolder = dir / "user";
  src.executableFolder = dir / "exe";
  const OverlayState s = BuildOverlays(src, "GZ9E4W");
  std::vector<fs::path> roots;
  for (const Overlay& o : s.overlays) roots.push_back(o.root);
  // Configured roots come first, then the mods with b ahead of a, then game_files. Mod c has no
  // files folder and d carries a disabled file, so neither appears.
  EXPECT_EQ(roots, (std::vector<fs::path>{dir / "conf", dir / "user/mods/b/files", dir / "user/mods/a/files",
                                          dir / "exe/game_files"}));
}

TEST_F(Overlays, PatchSetWithSelectionReplacesDiscFilesInsideItsRoot) {
  // Disc.
  WriteFile(dir / "disc/files/a.bin", "disc-a");
  WriteFile(dir / "disc/files/c.bin", "disc-c");
  WriteFile(dir / "disc/files/menu/logo.tpl", "disc-logo");
  WriteFile(dir / "disc/sys/fst.bin", std::string(12, '\0'));
  // Root with a patch set; the option is off by default and switched on by the config.
  const fs::path root = dir / "root";
  WriteFile(root / "riivolution/velquor.xml", kPatchSet);
  // The option has no id, so its section and name are joined to MainRemix. Choices count from 1,
  // and 0 means off.
  WriteFile(root / "riivolution/config/GZ9E.xml", R"(<riivolution version="2"><option id="MainRemix" default="1"/></riivolution>)");
  WriteFile(root / "velquor/a_remix.bin", "remixed");
  WriteFile(root / "velquor/by_name/LOGO.tpl", "new-logo");
  WriteFile(dir / "outside.bin", "outside");
  fs::create_symlink(dir / "outside.bin", root / "velquor/link.bin");
  WriteFile(root / "riivolution/ignored.XML", "<wiidisc/>");
  // A document for another game contributes nothing.
  WriteFile(root / "riivolution/other.xml", R"(<wiidisc version="1"><id game="ABCD"/></wiidisc>)");

  OverlaySources src;
  src.configuredRoots = {root};
  OverlayState s = BuildOverlays(src, "GZ9E4W");
  ASSERT_EQ(s.overlays.size(), 1u);
  ASSERT_TRUE(s.overlays[0].patchSet);
  const PatchSet& set = *s.overlays[0].patchSet;
  // Of the six elements in the patch only a.bin and by_name become mappings; savegame becomes the
  // save redirect.
  ASSERT_EQ(set.mappings.size(), 2u);
  EXPECT_EQ(set.mappings[0].kind, MappingKind::File);
  EXPECT_EQ(set.mappings[1].kind, MappingKind::FolderByName);
  EXPECT_EQ(set.skippedMappings, 3u);  // escape, link out of the root, empty disc path
  ASSERT_TRUE(s.saveRedirect);
  // The leading slash makes the path start at the overlay root, not at the patch's own root
  // /velquor.
  EXPECT_EQ(s.saveRedirect->path, root / "saves");
  EXPECT_TRUE(s.saveRedirect->clone);

  BuildDiscIndex(dir / "disc", s.overlays);
  EXPECT_EQ(ResolveIndexedHostPath("/a.bin"), root / "velquor/a_remix.bin");
  EXPECT_EQ(ResolveIndexedHostPath("/c.bin"), dir / "disc/files/c.bin");
  // The folder entry has no disc path, so its file is matched by name alone, ignoring case.
  EXPECT_EQ(ResolveIndexedHostPath("/menu/logo.tpl"), root / "velquor/by_name/LOGO.tpl");
}

TEST_F(Overlays, RootWithOnlyUpperCaseXmlIsDiscShaped) {
  WriteFile(dir / "root/riivolution/x.XML", "<wiidisc version=\"1\"/>");
  OverlaySources src;
  src.configuredRoots = {dir / "root"};
  OverlayState s = BuildOverlays(src, "GZ9E4W");
  ASSERT_EQ(s.overlays.size(), 1u);
  EXPECT_FALSE(s.overlays[0].patchSet);
}
