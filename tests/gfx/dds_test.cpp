// The DDS reader against files ImageMagick writes, and the RGBA8 writer read
// back by ImageMagick.
#include "halden/gfx/dds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "halden/gfx/texture_format.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using namespace halden::gfx;
using corvath::testing::ReadFile;
using corvath::testing::RunProcess;
using corvath::testing::TempDir;
using corvath::testing::WriteFile;

namespace {

// Runs convert with the output name last and returns the bytes it wrote. The output may carry a
// format prefix, as in DXT1:a.dds. Its name is relative to the working directory, while the read
// goes through dir.path; the two meet only because SetUp changes into that folder.
std::string Magick(const TempDir& dir, const std::vector<std::string>& args, const std::string& out) {
  std::vector<std::string> argv{"convert"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out);
  const auto r = RunProcess(argv);
  // ASSERT needs a function that returns void, so a failed run is only recorded here and the read
  // still follows.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto colon = out.find(':');
  // Without a colon find returns npos, and adding 1 wraps to 0, so the whole name is used.
  return ReadFile(dir.path / out.substr(colon + 1));
}

std::optional<ConvertedTexture> Parse(const std::string& bytes) {
  return dds::parse_dds_bytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// Overwrites four bytes in little-endian order, as DDS stores its fields; at + 4 must lie within
// the string. For 0x30315844 the bytes become 44 58 31 30, the text DX10.
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
}

// A gradient with alpha, so every channel of every texel differs.
const std::vector<std::string> kGradient = {"-size", "8x8", "gradient:rgba(250,10,40,1)-rgba(5,200,90,0.25)"};

}  // namespace

class Dds : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(chdir(dir.path.c_str()), 0); }
  TempDir dir{"dds-test"};
};

TEST_F(Dds, Dxt1LevelIsHandedOverUndecoded) {
  const std::string file =
      Magick(dir, {"-size", "8x8", "xc:red", "-define", "dds:compression=dxt1", "-define", "dds:mipmaps=0"}, "DXT1:a.dds");
  // 4 bytes of magic and 124 of header make 128; an 8 x 8 image has four 4 x 4 blocks of 8 bytes,
  // 32 in all.
  ASSERT_EQ(file.size(), 160u);
  const auto t = Parse(file);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->format, uint32_t(WGPUTextureFormat_BC1RGBAUnorm));
  EXPECT_EQ(t->width, 8u);
  EXPECT_EQ(t->height, 8u);
  EXPECT_EQ(t->mips, 1u);
  ASSERT_EQ(t->data.size, 32u);
  EXPECT_EQ(std::memcmp(t->data.data, file.data() + 128, 32), 0);
  // One byte short of the four blocks.
  EXPECT_FALSE(Parse(file.substr(0, 159)));
}

TEST_F(Dds, FormatsImageMagickWrites) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<uint32_t> format;
    uint64_t bytes;
  };
  // The byte counts are those of the 8 x 8 base level: four blocks of 16 bytes give 64 for dxt5,
  // and 64 texels of 4 bytes give 256 for bgra.
  const std::vector<Case> cases = {
      {"dxt5", {"-define", "dds:compression=dxt5", "-define", "dds:mipmaps=0"}, WGPUTextureFormat_BC3RGBAUnorm, 64},
      {"bgra", {"-define", "dds:compression=none", "-define", "dds:mipmaps=0"}, WGPUTextureFormat_BGRA8Unorm, 256},
      // Four levels in the file; only the base is read.
      {"mips", {"-define", "dds:compression=dxt1", "-define", "dds:mipmaps=3"}, WGPUTextureFormat_BC1RGBAUnorm, 32},
      // Without alpha ImageMagick writes 24-bit texels, which are not read.
      {"rgb24", {"-alpha", "off", "-define", "dds:compression=none", "-define", "dds:mipmaps=0"}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = kGradient;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string file = Magick(dir, args, std::string("DDS:") + c.name + ".dds");
    const auto t = Parse(file);
    ASSERT_EQ(t.has_value(), c.format.has_value());
    if (!t) continue;
    EXPECT_EQ(t->format, *c.format);
    EXPECT_EQ(t->mips, 1u);
    ASSERT_EQ(t->data.size, c.bytes);
    // The base level comes straight after the header, so this holds for the file with several
    // levels too.
    EXPECT_EQ(std::memcmp(t->data.data, file.data() + 128, c.bytes), 0);
  }
}

// The colour goes in as red 10, green 20, blue 30 and must come out reversed: the reader reports
// the order through the format and does not swap bytes.
TEST_F(Dds, BgraTexelsKeepTheirStoredOrder) {
  const std::string file = Magick(dir,
                                  {"-size", "1x1", "xc:rgba(10,20,30,0.5)", "-define", "dds:compression=none",
                                   "-define", "dds:mipmaps=0"},
                                  "DDS:p.dds");
  const auto t = Parse(file);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->format, uint32_t(WGPUTextureFormat_BGRA8Unorm));
  ASSERT_EQ(t->data.size, 4u);
  EXPECT_EQ(t->data.data[0], 30);  // blue first, as stored
  EXPECT_EQ(t->data.data[1], 20);
  EXPECT_EQ(t->data.data[2], 10);
}

TEST_F(Dds, PatchedHeaders) {
  // The patched cases alter a single field of this file, so a refusal points to that field.
  const std::string dxt1 =
      Magick(dir, {"-size", "8x8", "xc:blue", "-define", "dds:compression=dxt1", "-define", "dds:mipmaps=0"}, "DXT1:b.dds");
  // The same level behind a DX10 header: fourCC "DX10", then DXGI format,
  // dimension, misc flags, array size, misc flags 2.
  auto dx10 = [&](uint32_t dxgi, uint32_t dimension, uint32_t misc, uint32_t arraySize) {
    std::string b = dxt1.substr(0, 128);
    Put32(b, 84, 0x30315844);
    // Five fields of 4 bytes; the last one, at offset 16, stays zero.
    std::string ext(20, '\0');
    Put32(ext, 0, dxgi);
    Put32(ext, 4, dimension);
    Put32(ext, 8, misc);
    Put32(ext, 12, arraySize);
    // 32 bytes of blocks and 224 of filler make 256, which is 8 x 8 x 4. Without the filler the
    // BC7, RGBA8 and BGRA8 cases would be too short for their level, and the format would not be
    // what is tested.
    return b + ext + dxt1.substr(128) + std::string(224, '\x5a');  // room for an 8 x 8 RGBA8 level
  };
  auto patched = [&](size_t at, uint32_t v) {
    std::string b = dxt1;
    Put32(b, at, v);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint32_t> format;
  };
  // The patched offsets are 0 magic, 4 header size, 12 height, 16 width, 76 pixel format size, 84
  // fourCC and 112 the second caps word. In the DX10 cases dimension 3 is a 2D texture and 2 a 1D
  // one. The cut header keeps 12 of the 20 extension bytes, and the short file has one byte less
  // than a plain header.
  const std::vector<Case> cases = {
      {"DX10 BC1", dx10(71, 3, 0, 1), WGPUTextureFormat_BC1RGBAUnorm},
      {"DX10 BC7", dx10(98, 3, 0, 1), WGPUTextureFormat_BC7RGBAUnorm},
      {"DX10 RGBA8 (28)", dx10(28, 3, 0, 1), WGPUTextureFormat_RGBA8Unorm},
      {"DX10 BGRA8 (87)", dx10(87, 3, 0, 1), WGPUTextureFormat_BGRA8Unorm},
      {"DX10 sRGB BC1 (72)", dx10(72, 3, 0, 1), std::nullopt},
      {"DX10 sRGB RGBA8 (29)", dx10(29, 3, 0, 1), std::nullopt},
      {"DX10 1D", dx10(71, 2, 0, 1), std::nullopt},
      {"DX10 array", dx10(71, 3, 0, 2), std::nullopt},
      {"DX10 cube flag", dx10(71, 3, 4, 1), std::nullopt},
      {"DX10 header cut", dx10(71, 3, 0, 1).substr(0, 140), std::nullopt},
      {"cube map", patched(112, 0x200 | 0xFE00), std::nullopt},
      {"volume", patched(112, 0x200000), std::nullopt},
      {"width 2^31", patched(16, 0x80000000u), std::nullopt},
      {"height 2^32-1", patched(12, 0xFFFFFFFFu), std::nullopt},
      {"width 16385", patched(16, 16385), std::nullopt},
      {"zero width", patched(16, 0), std::nullopt},
      {"header size", patched(4, 123), std::nullopt},
      {"magic", patched(0, 0x20534445), std::nullopt},
      {"pixel format size", patched(76, 31), std::nullopt},
      {"unknown fourCC", patched(84, 0x34545844), std::nullopt},  // DXT4
      {"ATI2 one block short", patched(84, 0x32495441), std::nullopt},  // BC5 needs 64 bytes
      {"short file", dxt1.substr(0, 127), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = Parse(c.bytes);
    ASSERT_EQ(t.has_value(), c.format.has_value());
    if (t) {
      EXPECT_EQ(t->format, *c.format);
      const uint64_t size = calc_texture_size(*c.format, 8, 8, 1);
      ASSERT_EQ(t->data.size, size);
      // The accepted cases all carry the extension, so their pixels start at 128 + 20 = 148.
      EXPECT_EQ(std::memcmp(t->data.data, c.bytes.data() + 148, size), 0);
    }
  }
}

TEST_F(Dds, WrittenRgba8ReadsBackInImageMagick) {
  // The result is the whole file, 128 bytes of header and 8 of pixels, despite the variable's
  // name.
  const halden::ByteBuffer header = dds::encode_rgba8_dds(2, 1, {reinterpret_cast<const uint8_t*>("\1\2\3\4\5\6\7\10"), 8});
  ASSERT_EQ(header.size, 136u);
  // Low bytes of height, width and row pitch; a row of 2 texels takes 2 x 4 = 8 bytes.
  EXPECT_EQ(header.data[12], 1);
  EXPECT_EQ(header.data[16], 2);
  EXPECT_EQ(header.data[20], 8);
  // Red and blue trade places in each texel, so 1 2 3 4 is stored as 3 2 1 4.
  EXPECT_EQ(std::memcmp(header.data + 128, "\3\2\1\4\7\6\5\10", 8), 0);
  // Our own reader takes it back as BGRA.
  const auto back = dds::parse_dds_bytes(header.ref());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->format, uint32_t(WGPUTextureFormat_BGRA8Unorm));
  // A pixel count that does not match the size gives nothing.
  EXPECT_TRUE(dds::encode_rgba8_dds(2, 2, {header.data + 128, 8}).empty());

  std::vector<uint8_t> pixels(5 * 3 * 4);
  // 37 is odd, so the 60 values stay distinct modulo 256 and a swapped channel or shifted row
  // shows up. Index 7 gives 270, stored as 14.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37 + 11);
  const auto path = dir.path / "sub" / "dump.dds";
  ASSERT_TRUE(dds::write_rgba8_dds(path, 5, 3, {pixels.data(), pixels.size()}));
  // The raw output is red, green, blue, alpha at 8 bits each, so it can be compared with the input
  // directly although the file holds blue first.
  const auto r = RunProcess({"convert", "dds:" + path.string(), "-depth", "8", "rgba:-"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::string(pixels.begin(), pixels.end()));
  // Nothing of the temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), std::filesystem::directory_iterator{}),
            1);
}

TEST_F(Dds, WholeFileHelpers) {
  EXPECT_FALSE(dds::read_binary_file(dir.path / "missing"));
  WriteFile(dir.path / "empty", "");
  EXPECT_FALSE(dds::read_binary_file(dir.path / "empty"));
  // The explicit length keeps the zero byte and what follows; without it the string would end
  // after abc.
  const std::string bytes("abc\0def", 7);
  ASSERT_TRUE(dds::write_binary_file(dir.path / "a" / "b" / "c.bin", {reinterpret_cast<const uint8_t*>(bytes.data()), 7}));
  const auto back = dds::read_binary_file(dir.path / "a" / "b" / "c.bin");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->data), back->size), bytes);
  // A rewrite replaces the whole file, never leaving a mix of old and new.
  ASSERT_TRUE(dds::write_binary_file(dir.path / "a" / "b" / "c.bin", {reinterpret_cast<const uint8_t*>("xy"), 2}));
  EXPECT_EQ(ReadFile(dir.path / "a" / "b" / "c.bin"), "xy");
  // A parent that is a file cannot become a folder.
  WriteFile(dir.path / "f", "x");
  EXPECT_FALSE(dds::write_binary_file(dir.path / "f" / "g.bin", {reinterpret_cast<const uint8_t*>("x"), 1}));
  EXPECT_FALSE(dds::ensure_directory(dir.path / "f" / "g"));
  EXPECT_TRUE(dds::ensure_directory(dir.path / "h" / "i"));
  // A read-only folder refuses the write and keeps no temporary file.
  if (geteuid() != 0) {
    // Permission bits do not hold root back, so for root the write would succeed and these checks
    // are left out.
    ASSERT_TRUE(dds::ensure_directory(dir.path / "ro"));
    chmod((dir.path / "ro").c_str(), 0555);
    EXPECT_FALSE(dds::write_binary_file(dir.path / "ro" / "x.bin", {reinterpret_cast<const uint8_t*>("x"), 1}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path / "ro"));
    chmod((dir.path / "ro").c_str(), 0755);
  }
}

// Sides that are not whole blocks: the level is read in whole blocks (the
// replacement loader decides whether WebGPU can take it), and a file one byte
// short of those blocks is refused.
TEST_F(Dds, PartialBlocksAreReadWhole) {
  struct Case {
    const char* size;
    const char* compression;
    uint32_t w, h, format;
    // Blocks are counted per side and rounded up: 5 texels take 2 blocks, so 5x5 has four blocks
    // of 8 bytes, while 2x2 and 1x1 take one block.
    uint64_t bytes;
  } cases[] = {
      {"5x5", "dxt1", 5, 5, WGPUTextureFormat_BC1RGBAUnorm, 4 * 8},
      {"2x2", "dxt1", 2, 2, WGPUTextureFormat_BC1RGBAUnorm, 8},
      {"1x1", "dxt1", 1, 1, WGPUTextureFormat_BC1RGBAUnorm, 8},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.compression) + "_" + c.size + ".dds";
    const std::string file = Magick(dir, {"-size", c.size, "xc:red", "-define", std::string("dds:compression=") + c.compression,
                                          "-define", "dds:mipmaps=0"},
                                    "DDS:" + name);
    ASSERT_EQ(file.size(), 128 + c.bytes) << name;
    const auto t = Parse(file);
    ASSERT_TRUE(t) << name;
    EXPECT_EQ(t->format, c.format) << name;
    // The size stays as given, 5 and not the 8 texels that the blocks cover.
    EXPECT_EQ(t->width, c.w) << name;
    EXPECT_EQ(t->height, c.h) << name;
    EXPECT_EQ(t->data.size, c.bytes) << name;
    EXPECT_FALSE(Parse(file.substr(0, file.size() - 1))) << name;
  }
}
