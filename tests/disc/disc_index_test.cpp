/*
 * Checks path canonicalisation, the file system table builder, and the index that maps disc paths
 * to host files through overlays. Tables are written and read back by a separate Python script, so
 * the expected text does not rest on the code under test. The index lives in process-wide globals
 * such as g_fstFiles and g_publishedExtents, so the fixture resets it around each test. The
 * largest test runs the whole path: BuildDiscIndex, LoadFstIndex, BuildRuntimeFstImage, then the
 * script.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/disc/disc_index.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::ReadFile;
using corvath::testing::TempDir;
using corvath::testing::WriteFile;
using namespace DvdFstContract;
using RuntimeRiivolution::Mapping;
using RuntimeRiivolution::MappingKind;
using RuntimeRiivolution::Overlay;
using RuntimeRiivolution::PatchSet;

namespace {

const std::string kTool = std::string(CORVATH_TEST_SOURCE_ROOT) + "/disc/fst_tool.py";


// The table as the independent reader walks it.
std::string ReadTable(const std::vector<uint8_t>& bytes, const fs::path& scratch) {
  WriteFile(scratch, std::string(bytes.begin(), bytes.end()));
  auto r = corvath::testing::RunProcess({"python3", kTool, "read", scratch.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

struct DiscFixture : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/corvath-disc-XXXXXX";
    dir = mkdtemp(tmpl);
    ResetDiscIndex();
  }
  void TearDown() override {
    ResetDiscIndex();
    fs::remove_all(dir);
  }
  void MakeFst(const std::string& spec) {
    WriteFile(dir / "spec.txt", spec);
    fs::create_directories(dir / "disc" / "sys");
    auto r = corvath::testing::RunProcess(
        {"python3", kTool, "write", (dir / "disc/sys/fst.bin").string(), (dir / "spec.txt").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
};

}  // namespace

TEST(DvdFst, CanonicalizePath) {
  // In /./x/../y/ the dot is dropped, .. removes x, and the trailing slash goes, leaving /y. A ..
  // at the root stays at the root, and letter case is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"a\\b//c", "/a/b/c"}, {"/./x/../y/", "/y"}, {"../../z", "/z"}, {"", "/"}, {"/A/b.DAT", "/A/b.DAT"}, {"..", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CanonicalizePath(in), out) << in;
}

TEST_F(DiscFixture, TreeSpellingOrderAndLayout) {
  // The last field counts 4-byte words: 0x100 is 256, and 256 * 4 gives the 1024 in the table. /a
  // and /A merge into one directory that keeps the first spelling, and a directory's last number
  // is the entry just past its contents.
  auto image = BuildImage({{"h1", "/a/B.dat", 5, 0x100}, {"h2", "/A/c.dat", 7, 0x200}, {"h3", "/z", 0, 0x300}});
  EXPECT_EQ(ReadTable(image.bytes, dir / "t.bin"),
            "0 dir / 0 5\n"
            "1 dir /a 0 4\n"
            "2 file /a/B.dat 1024 5\n"
            "3 file /a/c.dat 2048 7\n"
            "4 file /z 3072 0\n");
  EXPECT_EQ(image.bytes[12 + 1] << 16 | image.bytes[12 + 2] << 8 | image.bytes[12 + 3], 1);  // first name at 1
  EXPECT_EQ(image.index.at("/a/c.dat"), 3u);
}

TEST(DvdFst, BuilderErrors) {
  // The explicit std::string return copies the text before the exception is destroyed. No throw
  // gives an empty string, which matches neither expected message.
  auto message = [](const std::vector<RegisteredFile>& files) -> std::string {
    try {
      BuildImage(files);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message({{"h", "/./", 1, 1}}), "DVD FST cannot register the root as a file");
  EXPECT_EQ(message({{"h", "/movie", 1, 1}, {"h", "/movie/x.thp", 1, 2}}),
            "DVD FST path is both a file and a directory: /movie");
}

TEST_F(DiscFixture, IndexOverlaysOffsetsAndPublishedTable) {
  MakeFst("/a.bin 0x1000 10\n/dir/Logo.tpl 0x2000 4\n");
  WriteFile(dir / "disc/files/a.bin", std::string(10, 'a'));
  WriteFile(dir / "disc/files/dir/Logo.tpl", "logo");
  WriteFile(dir / "disc/files/dir2/logo.TPL", "LOGO");
  WriteFile(dir / "disc/sys/main.dol", std::string(64, 'd'));
  // Overlay 1 (wins): a disc-shaped root replacing a.bin with a larger file.
  WriteFile(dir / "ov1/A.BIN", std::string(100, 'A'));
  // Overlay 2: a patch set with a by-name mapping, a folder without create and a created file.
  WriteFile(dir / "ov2/logos/logo.tpl", "new!");
  WriteFile(dir / "ov2/more/dir/Logo.tpl", "skip");  // replaced already; folder without create adds nothing new
  WriteFile(dir / "ov2/more/dir/extra.bin", "not added");
  WriteFile(dir / "ov2/created.bin", "");
  WriteFile(dir / "ov2/a.bin", std::string(3, 'b'));
  PatchSet set;
  // The last flag is create: it lets /new/created.bin appear although the disc has no such path,
  // while the Folder mapping, with false, leaves extra.bin out.
  set.mappings = {{MappingKind::File, "/a.bin", dir / "ov2/a.bin", true, false},
                  {MappingKind::FolderByName, "", dir / "ov2/logos", true, false},
                  {MappingKind::Folder, "/", dir / "ov2/more", true, false},
                  {MappingKind::File, "/new/created.bin", dir / "ov2/created.bin", true, true}};
  std::vector<Overlay> overlays{{dir / "ov1", std::nullopt}, {dir / "ov2", set}};
  ASSERT_TRUE(IsExtractedDiscRoot(dir / "disc"));
  BuildDiscIndex(dir / "disc", overlays);
  EXPECT_EQ(ResolveIndexedHostPath("/A.bin"), dir / "ov1/A.BIN");
  EXPECT_EQ(ResolveIndexedHostPath("/dir2/LOGO.tpl"), dir / "ov2/logos/logo.tpl");
  // Both the by-name and the Folder mapping fit this path, and the later one in the set is the one
  // that holds.
  EXPECT_EQ(ResolveIndexedHostPath("/dir/logo.tpl"), dir / "ov2/more/dir/Logo.tpl");
  EXPECT_EQ(ResolveIndexedHostPath("/dir/extra.bin"), fs::path());
  EXPECT_EQ(ResolveIndexedHostPath("/sys/main.dol"), dir / "disc/sys/main.dol");
  LoadFstIndex(dir / "disc", overlays);
  ASSERT_EQ(g_fstFiles.size(), 2u);
  EXPECT_EQ(g_fstFiles[0].hostPath, dir / "ov1/A.BIN");
  auto image = BuildRuntimeFstImage();
  const std::string table = ReadTable(image.bytes, dir / "t.bin");
  // a.bin keeps its disc offset though its replacement is larger; the rest is
  // placed from the end of that replacement, rounded up to 32.
  EXPECT_NE(table.find("file /A.BIN 4096 100\n"), std::string::npos) << table;
  EXPECT_NE(table.find("file /dir/Logo.tpl 8192 4\n"), std::string::npos) << table;
  EXPECT_NE(table.find("dir /new "), std::string::npos) << table;
  EXPECT_NE(table.find("dir /sys "), std::string::npos) << table;
  for (const PublishedExtent& e : g_publishedExtents) {
    const DVDFileEntry& f = g_fileEntries[size_t(e.entryIndex)];
    if (f.discPath == "/A.BIN" || f.discPath == "/dir/Logo.tpl") continue;
    // 0x2000 + 4 = 8196 is the end of Logo.tpl, so the first multiple of 32 allowed here is 8224.
    EXPECT_GE(e.start, 0x2000u + 4) << f.discPath;
    EXPECT_EQ(e.start % 32, 0u) << f.discPath;
    if (f.size == 0) {
      EXPECT_EQ(e.end, e.start + 1);
    }
  }
}

TEST_F(DiscFixture, OverlayLinksMustStayInsideTheirRoot) {
  MakeFst("/a.bin 0x1000 10\n");
  WriteFile(dir / "disc/files/a.bin", std::string(10, 'a'));
  WriteFile(dir / "secret", "outside");
  fs::create_directories(dir / "ov");
  // This link leaves the overlay root, so it is ignored and /a.bin falls back to the disc's file.
  // The linked.bin one stays inside and is indexed under the link's own path, not its target's.
  fs::create_symlink(dir / "secret", dir / "ov/a.bin");
  WriteFile(dir / "ov/inner.bin", "inside");
  fs::create_symlink(dir / "ov/inner.bin", dir / "ov/linked.bin");
  BuildDiscIndex(dir / "disc", {{dir / "ov", std::nullopt}});
  EXPECT_EQ(ResolveIndexedHostPath("/a.bin"), dir / "disc/files/a.bin");
  EXPECT_EQ(ResolveIndexedHostPath("/linked.bin"), dir / "ov/linked.bin");
}

TEST_F(DiscFixture, MalformedTablesLoadNothing) {
  fs::create_directories(dir / "disc/sys");
  const auto word = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // Eleven bytes are too few for one 12-byte entry. The second table holds all the entries it
  // claims, so only the count of 65537 can rule it out. The third claims 3 entries, 36 bytes, but
  // holds 24.
  const std::string cases[] = {
      std::string(11, '\0'),
      std::string("\x01\0\0\0", 4) + word(0) + word(65537) + std::string(65537 * 12, '\0'),
      std::string("\x01\0\0\0", 4) + word(0) + word(3) + std::string(12, '\0'),  // claims more than it holds
  };
  for (const std::string& c : cases) {
    WriteFile(dir / "disc/sys/fst.bin", c);
    g_fstLoaded = false;
    LoadFstIndex(dir / "disc", {});
    EXPECT_TRUE(g_fstFiles.empty());
  }
}
