// Console texture decoding against the renderer's converter and the format's
// own vectors, and reading files of the disc folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "halden/gfx/texture_decode.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/netplay/game_layout.h"
#include "tests/netplay/disc_art_support.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using GameLayout::DecodeTexture;

namespace {

// Cross-checks the texture decoder against the renderer's converter, a binary file of CMPR cases
// and a table of hand-worked vectors, then checks disc file lookup in child processes. The
// geometry in Block gives Bytes the exact input size for a texture, and Oracle turns that same
// input into the renderer's RGBA answer, which the tests compare with DecodeTexture's output byte
// by byte.
struct Block {
  uint32_t w, h, bits;
};
// Texel width and height of one block and bits per texel. Format 6 fills 64 bytes a block, every
// other one 32. Unlisted formats fall into the 16-bit default, so callers must pass only formats
// that exist.
Block BlockOf(uint32_t f) {
  switch (f) {
    case 0: case 8: case 14: return {8, 8, 4};
    case 1: case 2: case 9: return {8, 4, 8};
    case 6: return {4, 4, 32};
    default: return {4, 4, 16};
  }
}
size_t Bytes(uint32_t f, uint32_t w, uint32_t h) {
  // Partial blocks are stored whole, so both sides round up: 5x3 in format 4 takes 2 x 1 blocks of
  // 4 x 4 x 16 bits, which is 64 bytes.
  const Block b = BlockOf(f);
  return size_t((w + b.w - 1) / b.w) * ((h + b.h - 1) / b.h) * b.w * b.h * b.bits / 8;
}

std::vector<uint8_t> Oracle(uint32_t f, uint32_t w, uint32_t h, const std::vector<uint8_t>& data,
                            uint32_t paletteFormat, const std::vector<uint8_t>& palette) {
  // Formats 8 to 10 hold indices and take the palette route, where the entry count is half the
  // byte count because an entry is two bytes. Other formats ignore both palette arguments.
  halden::gfx::ConvertedTexture t =
      f >= 8 && f <= 10
          ? halden::gfx::convert_texture_palette(f, w, h, 1, {data.data(), data.size()}, paletteFormat,
                                                 uint16_t(palette.size() / 2), {palette.data(), palette.size()})
          : halden::gfx::convert_texture(f, w, h, 1, {data.data(), data.size()});
  return std::vector<uint8_t>(t.data.data, t.data.data + size_t(w) * h * 4);
}

}  // namespace

// Random texel data in every format and size from 1 to 33, each palette format.
TEST(DiscArtTextures, MatchesTheRenderersConverter) {
  // The fixed seed repeats the same sizes and bytes on each run, so a failing case can be
  // reproduced.
  std::mt19937 rng(12);
  // Format 7 is left out because the decoder refuses it, and 14 because its interpolated colours
  // differ from the renderer's; both have tests below.
  for (uint32_t f : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u, 10u}) {
    for (int round = 0; round < 24; ++round) {
      const uint32_t w = 1 + rng() % 33, h = 1 + rng() % 33, pf = rng() % 3;
      // Exactly the bytes the format needs, so a decoder that asked for more would fail the
      // assertion.
      std::vector<uint8_t> data(Bytes(f, w, h));
      for (auto& b : data) b = uint8_t(rng());
      // Palettes shorter than the indices reach, so some texels fall past the end.
      std::vector<uint8_t> palette(2 * (1 + rng() % (f == 8 ? 16 : 300)));
      for (auto& b : palette) b = uint8_t(rng());
      std::vector<uint8_t> out;
      // The palette is passed for direct-colour formats too. Oracle drops it there, so a match
      // also shows that the decoder does not let it affect them.
      ASSERT_TRUE(DecodeTexture(data.data(), data.size(), f, w, h, out, palette.data(), pf, palette.size()))
          << f << " " << w << "x" << h;
      ASSERT_EQ(out, Oracle(f, w, h, data, pf, palette)) << "format " << f << " " << w << "x" << h << " pf " << pf;
    }
  }
}

// The renderer mixes CMPR's interpolated colours 5/8 : 3/8; here they are
// integer thirds, which disc_art.py computes from the format's rule. Every
// other texel must match the renderer as well.
TEST(DiscArtTextures, CmprAgainstThePythonDecoderAndTheRenderer) {
  std::ifstream in(DISC_ART_CMPR, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(file.empty());
  int cases = 0, same = 0;
  // Records follow each other without padding: big-endian 16-bit width and height, a 32-bit data
  // length n, n bytes of CMPR data, then w * h * 4 bytes of expected RGBA.
  for (size_t at = 0; at < file.size(); ++cases) {
    const uint32_t w = file[at] << 8 | file[at + 1], h = file[at + 2] << 8 | file[at + 3];
    // The cast keeps the top byte's shift unsigned; as a promoted int, a value of 128 or more
    // would reach the sign bit.
    const uint32_t n = uint32_t(file[at + 4]) << 24 | file[at + 5] << 16 | file[at + 6] << 8 | file[at + 7];
    const std::vector<uint8_t> data(file.begin() + at + 8, file.begin() + at + 8 + n);
    const std::vector<uint8_t> expected(file.begin() + at + 8 + n, file.begin() + at + 8 + n + w * h * 4);
    at += 8 + n + w * h * 4;
    std::vector<uint8_t> out;
    ASSERT_TRUE(DecodeTexture(data.data(), data.size(), 14, w, h, out, nullptr, 0, 0));
    EXPECT_EQ(out, expected) << w << "x" << h;
    const std::vector<uint8_t> renderer = Oracle(14, w, h, data, 0, {});
    for (uint32_t i = 0; i < w * h; ++i) {
      // Finds the texel's two-bit index in the source data. With w = 16, the texel at column 13,
      // row 5 is in block 1, sub-block 3, so s starts at byte 1 * 32 + 3 * 8 = 56.
      const bool inPalette01 = [&] {
        // Texels equal to the expanded end points agree everywhere.
        const uint32_t bx = (i % w) / 8, by = (i / w) / 8, sub = ((i / w) % 8) / 4 * 2 + ((i % w) % 8) / 4;
        const uint8_t* s = &data[(by * ((w + 7) / 8) + bx) * 32 + sub * 8];
        // A sub-block is two 16-bit colours and then one index byte per row, leftmost texel in the
        // top bits. For column 13, row 5 that is s[5] shifted right by 4.
        const uint32_t index = (s[4 + (i / w) % 4] >> (6 - 2 * ((i % w) % 4))) & 3;
        return index < 2;
      }();
      if (inPalette01) {
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 4 * i, out.begin() + 4 * i + 4),
                  std::vector<uint8_t>(renderer.begin() + 4 * i, renderer.begin() + 4 * i + 4));
        ++same;
      }
    }
  }
  // Guards against a shortened or changed case file.
  EXPECT_EQ(cases, 6);
  EXPECT_GT(same, 500);  // about half of the 1487 texels
}

TEST(DiscArtTextures, Vectors) {
  struct Case {
    const char* what;
    uint32_t format, width, height;
    std::vector<uint8_t> data;
    std::vector<uint8_t> palette;
    uint32_t paletteFormat;
    bool ok;
    std::vector<uint8_t> firstTexels;  // RGBA of the first texels
  };
  // Pads the given leading bytes with zeros to n, so a case spells out only the bytes that matter.
  auto zeros = [](size_t n, std::vector<uint8_t> head = {}) {
    head.resize(n);
    return head;
  };
  // Expected values follow from widening the fields to 8 bits. In RGB5A3, 0x3FFF has alpha 3 of 7,
  // bits 011 repeated to 01101101 = 109. In IA4, 0x3C gives intensity 12 * 17 = 204 and alpha 3 *
  // 17 = 51. In CI14X2, 0xC001 keeps index 1. In CMPR, 0xA0 starts with index 2, and two thirds of
  // red 255 is 170.
  const std::vector<Case> cases = {
      {"4x3 RGB565 in one block", 4, 4, 3, zeros(32), {}, 0, true, {0, 0, 0, 255}},
      {"4x3 RGB565 one byte short", 4, 4, 3, zeros(31), {}, 0, false, {}},
      {"5x3 RGB565 needs two blocks", 4, 5, 3, zeros(63), {}, 0, false, {}},
      {"5x3 RGB565 with two blocks", 4, 5, 3, zeros(64), {}, 0, true, {0, 0, 0, 255}},
      {"I4 high nibble first", 0, 8, 8, zeros(32, {0xF0}), {}, 0, true, {255, 255, 255, 255, 0, 0, 0, 0}},
      {"RGB5A3 top bit clear", 5, 4, 4, zeros(32, {0x3F, 0xFF}), {}, 0, true, {255, 255, 255, 109}},
      {"RGB5A3 top bit set", 5, 4, 4, zeros(32, {0x80, 0x00}), {}, 0, true, {0, 0, 0, 255}},
      {"IA4 low nibble intensity", 2, 8, 4, zeros(32, {0x3C}), {}, 0, true, {204, 204, 204, 51}},
      {"IA8 alpha first", 3, 4, 4, zeros(32, {0x40, 0x90}), {}, 0, true, {0x90, 0x90, 0x90, 0x40}},
      {"RGBA8 split halves", 6, 4, 4, zeros(64), {}, 0, true, {0, 0, 0, 0}},
      {"format 7 refused", 7, 4, 4, zeros(64), {}, 0, false, {}},
      {"format 15 refused", 15, 4, 4, zeros(64), {}, 0, false, {}},
      {"zero width refused", 4, 0, 4, zeros(64), {}, 0, false, {}},
      {"CI8 without a palette", 9, 8, 4, zeros(32), {}, 0, false, {}},
      {"CI8 IA8 palette", 9, 8, 4, zeros(32, {1, 0}), {0, 0, 0x80, 0x33}, 0, true, {0x33, 0x33, 0x33, 0x80, 0, 0, 0, 0}},
      {"CI8 index past the palette", 9, 8, 4, zeros(32, {2, 1}), {0xFF, 0xFF, 0xFF, 0xFF}, 1, true,
       {0, 0, 0, 0, 255, 255, 255, 255}},
      {"CI14X2 keeps the low 14 bits", 10, 4, 4, zeros(32, {0xC0, 0x01}), {0, 0, 0xFF, 0xFF}, 2, true,
       {255, 255, 255, 255}},
      {"CMPR c0 = c1: index 3 transparent", 14, 8, 8, zeros(32, {0xF8, 0, 0xF8, 0, 0xFF}), {}, 0, true,
       {0, 0, 0, 0}},
      {"CMPR c0 > c1: index 2 is two thirds c0", 14, 8, 8, zeros(32, {0xF8, 0, 0, 0, 0xA0}), {}, 0, true,
       {170, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    // Marker bytes: a refused call must leave them alone, and a successful one must replace them
    // rather than append.
    std::vector<uint8_t> out = {1, 2, 3};
    const bool ok = DecodeTexture(c.data.data(), c.data.size(), c.format, c.width, c.height, out,
                                  c.palette.empty() ? nullptr : c.palette.data(), c.paletteFormat, c.palette.size());
    ASSERT_EQ(ok, c.ok) << c.what;
    if (!ok) {
      EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << c.what << ": output touched";
      continue;
    }
    ASSERT_EQ(out.size(), size_t(c.width) * c.height * 4) << c.what;
    // Only the listed leading bytes are compared; the size check above keeps the range inside the
    // output.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.firstTexels.size()), c.firstTexels) << c.what;
  }
}

TEST(DiscArtTextures, SizeCheckDoesNotWrap) {
  // 65535 x 65535 RGBA8 needs 16 GiB; a 32-bit product would wrap to a small size.
  std::vector<uint8_t> data(64), out;
  // 65535 rounds up to 16384 blocks a side, and 16384 * 16384 * 64 bytes is 2^34. Its low 32 bits
  // are zero, so a wrapped size would accept these 64 bytes.
  EXPECT_FALSE(DecodeTexture(data.data(), data.size(), 6, 65535, 65535, out, nullptr, 0, 0));
  EXPECT_TRUE(out.empty());
}

TEST(DiscArtTextures, WhiteTextureIsMadeOnce) {
  disc_art::RecordingSink sink;
  const uint64_t id = GameLayout::WhiteTexture();
  EXPECT_EQ(GameLayout::WhiteTexture(), id);
  // One upload after two calls shows that the second returned the remembered id without using the
  // sink again.
  ASSERT_EQ(sink.uploads.size(), 1u);
  EXPECT_EQ(sink.uploads[0].width, 1u);
  EXPECT_EQ(sink.uploads[0].rgba, (std::vector<uint8_t>{255, 255, 255, 255}));
}

// Each case runs in a child: the disc folder is process-wide configuration.
TEST(DiscArtFiles, ReadDiscFile) {
  using corvath::testing::RunInChild;
  auto silent = RunInChild([] {
    RuntimeConfigFile::UseDvdRootForThisRun("");
    std::vector<uint8_t> out;
    return GameLayout::ReadDiscFile("/Layout/check/check.arc", out) ? 1 : 0;
  });
  EXPECT_EQ(silent.exitCode, 0);
  EXPECT_EQ(silent.err, "");

  struct Case {
    const char* name;
    bool ok;
  };
  // Leading slashes are optional and case is ignored. Names that climb with ".." are refused even
  // when, like the Layout/../../files one, they lead back to an existing file. A directory is no
  // file either.
  const Case cases[] = {{"/Layout/check/check.arc", true},  {"//Layout/check/check.arc", true},
                        {"Layout/check/check.arc", true},   {"layout/CHECK/Check.ARC", true},
                        {"/Layout/check/missing.arc", false}, {"../Config.toml", false},
                        {"a/../../b", false},                 {"Layout/../../files/Layout/check/check.arc", false},
                        {"Layout", false}};
  std::ifstream in(fs::path(DISC_ART_ROOT) / "files/Layout/check/check.arc", std::ios::binary);
  const std::vector<uint8_t> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const Case& c : cases) {
    auto run = RunInChild([&] {
      disc_art::UseDiscArt();
      std::vector<uint8_t> out;
      const bool ok = GameLayout::ReadDiscFile(c.name, out);
      // Exit code 2 keeps wrong contents apart from a refused read (0) and a good one (1).
      if (ok && out != expected) return 2;
      return ok ? 1 : 0;
    });
    EXPECT_EQ(run.exitCode, c.ok ? 1 : 0) << c.name << run.err;
    // The message repeats the name as the caller wrote it, slashes and case included.
    const std::string line = std::string("[runtime] netplay ui: ") + c.name + " is not in the game folder\n";
    EXPECT_EQ(run.err, c.ok ? "" : line) << c.name;
  }

  auto twice = RunInChild([] {
    disc_art::UseDiscArt();
    std::vector<uint8_t> out;
    GameLayout::ReadDiscFile("gone.bin", out);
    GameLayout::ReadDiscFile("gone.bin", out);
    return 0;
  });
  const std::string gone = "[runtime] netplay ui: gone.bin is not in the game folder\n";
  // Misses are not remembered: each failed read logs its own line.
  EXPECT_EQ(twice.err, gone + gone);

  // Upper-case names of the host and a file that escapes through a link.
  const fs::path root = fs::path(DISC_ART_ROOT).parent_path() / "read_disc_file_links";
  // A folder left by an earlier run has to go first, as create_symlink throws when the link
  // already exists.
  fs::remove_all(root);
  fs::create_directories(root / "files/Dir");
  { std::ofstream(root / "outside.bin") << "secret"; }
  { std::ofstream(root / "files/Dir/a.bin") << "first"; }
  { std::ofstream(root / "files/Dir/A.BIN") << "second"; }
  // The link sits inside files/ but its target is one level above, so a lookup that checked only
  // the name would accept it.
  fs::create_symlink(root / "outside.bin", root / "files/Dir/link.bin");
  // Each failing step has its own exit code: 3 for the link being read, 4 for a.Bin not found, 5
  // for the wrong one of the two files.
  auto links = RunInChild([&] {
    RuntimeConfigFile::UseDvdRootForThisRun(root);
    std::vector<uint8_t> out;
    if (GameLayout::ReadDiscFile("dir/link.bin", out)) return 3;
    // This spelling matches neither host file exactly, so the case-insensitive search has two
    // candidates and must choose the same one every time.
    if (!GameLayout::ReadDiscFile("dir/a.Bin", out)) return 4;
    // "A.BIN" sorts before "a.bin" byte-wise.
    return std::string(out.begin(), out.end()) == "second" ? 0 : 5;
  });
  EXPECT_EQ(links.exitCode, 0) << links.err;
  EXPECT_EQ(links.err, "[runtime] netplay ui: dir/link.bin is not in the game folder\n");
}
