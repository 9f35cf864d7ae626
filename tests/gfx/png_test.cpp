// The PNG reader against files png_fixtures.py writes from known pixels, and
// their interlaced copies from ImageMagick.
#include "halden/gfx/png.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "halden/halden.h"
#include "tests/gfx/log_capture.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using namespace halden::gfx;
using corvath::testing::LogCapture;
using corvath::testing::ReadFile;
using corvath::testing::RunProcess;
using corvath::testing::TempDir;
using corvath::testing::WriteFile;

namespace {

const std::string kScript = std::string(CORVATH_TEST_SOURCE_ROOT) + "/gfx/png_fixtures.py";

// rgba holds raw bytes, four to a pixel; it is empty for a fixture without pixels to compare.
struct Fixture {
  uint32_t width, height;
  std::string rgba;
};

// The script writes the PNG files into the folder and prints one line for each: name, width,
// height and the pixels in hex. The exit code is checked with EXPECT because ASSERT can't be used
// in a function that returns a value.
std::map<std::string, Fixture> WriteFixtures(const TempDir& dir) {
  const auto r = RunProcess({"python3", kScript, dir.path.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, Fixture> out;
  std::istringstream lines(r.out);
  std::string name, hex;
  Fixture f;
  while (lines >> name >> f.width >> f.height >> hex) {
    f.rgba.clear();
    // The dash keeps the fourth field from being empty; otherwise the stream would take the next
    // line's name for the pixels.
    if (hex != "-")
      for (size_t i = 0; i + 1 < hex.size(); i += 2) f.rgba.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out[name] = f;
  }
  return out;
}

// Built with an explicit length, since pixel data may contain zero bytes.
std::string Pixels(const ConvertedTexture& t) { return std::string(reinterpret_cast<const char*>(t.data.data), t.data.size); }

bool Logged(const LogCapture& log, const std::string& text) {
  for (const auto& l : log.lines)
    if (l.level == HALDEN_LOG_ERROR && l.text == text) return true;
  return false;
}

}  // namespace

TEST(Png, DecodesEveryColourTypeToRgba8) {
  TempDir dir("png-test");
  const auto fixtures = WriteFixtures(dir);
  // Without this a script that printed nothing would let the loop pass with no file tested.
  ASSERT_GE(fixtures.size(), 5u);
  for (const auto& [name, f] : fixtures) {
    if (f.rgba.empty()) continue;
    SCOPED_TRACE(name);
    const auto path = dir.path / (name + ".png");
    auto t = png::load_png_file(path);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->format, uint32_t(WGPUTextureFormat_RGBA8Unorm));
    EXPECT_EQ(t->width, f.width);
    EXPECT_EQ(t->height, f.height);
    EXPECT_EQ(t->mips, 1u);
    EXPECT_EQ(Pixels(*t), f.rgba);

    // ImageMagick's interlaced copy decodes to the same texels.
    const auto copy = dir.path / (name + "_adam7.png");
    const auto r = RunProcess({"convert", path.string(), "-interlace", "PNG", copy.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_NE(ReadFile(copy).find("IHDR"), std::string::npos);
    // The signature takes 8 bytes, the chunk length and type another 8, and the interlace method
    // is the last of IHDR's 13 bytes, so it sits at offset 8 + 8 + 12 = 28; 1 means Adam7.
    EXPECT_EQ(ReadFile(copy)[28], 1) << "not interlaced";
    auto i = png::load_png_file(copy);
    ASSERT_TRUE(i);
    EXPECT_EQ(Pixels(*i), f.rgba);

    // The bytes through the memory reader give the same.
    const std::string bytes = ReadFile(path);
    auto m = png::load_png_bytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(m);
    EXPECT_EQ(Pixels(*m), f.rgba);
  }
}

TEST(Png, FailuresAreErrorsWithoutResult) {
  TempDir dir("png-test");
  WriteFixtures(dir);
  LogCapture log;
  // Cut inside the image data.
  const std::string whole = ReadFile(dir.path / "rgb.png");
  // IEND takes the last 12 bytes, so dropping 20 also cuts into the chunk before it. IHDR ends at
  // byte 33, so 40 stops within the next chunk's length and type, and 8 leaves the bare signature.
  for (size_t cut : {whole.size() - 20, size_t(40), size_t(8)}) {
    SCOPED_TRACE(cut);
    // An error left from the previous cut would otherwise satisfy the check.
    log.lines.clear();
    WriteFile(dir.path / "cut.png", whole.substr(0, cut));
    EXPECT_FALSE(png::load_png_file(dir.path / "cut.png"));
    EXPECT_TRUE(Logged(log, "libpng encountered an error"));
  }
  // Not a PNG at all.
  log.lines.clear();
  WriteFile(dir.path / "text.png", "hello, this is not a picture at all");
  EXPECT_FALSE(png::load_png_file(dir.path / "text.png"));
  EXPECT_TRUE(Logged(log, "libpng encountered an error"));
  // A header beyond the largest texture is refused by libpng before any pixel
  // buffer is asked for.
  log.lines.clear();
  EXPECT_FALSE(png::load_png_file(dir.path / "huge.png"));
  EXPECT_TRUE(Logged(log, "libpng encountered an error"));
  for (const auto& l : log.lines) EXPECT_EQ(l.text.find("out of memory"), std::string::npos);
  // A missing file.
  log.lines.clear();
  EXPECT_FALSE(png::load_png_file(dir.path / "missing.png"));
  EXPECT_TRUE(Logged(log, "failed to open file: " + (dir.path / "missing.png").string()));
}

TEST(Png, FlatInterfaceHandsOverAMallocBlock) {
  TempDir dir("png-test");
  const auto fixtures = WriteFixtures(dir);
  // Values no fixture here returns, so the checks show that a failed load leaves both outputs
  // untouched.
  uint32_t w = 77, h = 88;
  EXPECT_EQ(halden_load_png_rgba((dir.path / "missing.png").c_str(), &w, &h), nullptr);
  EXPECT_EQ(w, 77u);
  EXPECT_EQ(h, 88u);
  EXPECT_EQ(halden_load_png_rgba((dir.path / "huge.png").c_str(), &w, &h), nullptr);
  EXPECT_EQ(w, 77u);
  uint8_t* pixels = halden_load_png_rgba((dir.path / "grey_alpha.png").c_str(), &w, &h);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(h, 2u);
  // 2 x 2 pixels of 4 bytes make 16.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pixels), 16), fixtures.at("grey_alpha").rgba);
  // The block belongs to the caller and is released with free.
  std::free(pixels);
}

// A 69-byte file claiming 16384 x 16384 RGBA8 is refused from its header: in a
// child with 512 MiB of address space the gigabyte of pixels is never asked
// for. A one-colour 1024 x 1024 file, deflate's densest, still loads.
TEST(Png, ClaimsBeyondWhatTheBytesHoldAreRefused) {
  TempDir dir("png-test");
  WriteFixtures(dir);
  const auto claim = dir.path / "claim.png";
  ASSERT_EQ(ReadFile(claim).size(), 69u);
  // The address-space limit can't be allowed to hit the test process itself. Exit code 2 tells a
  // limit that could not be set from a load that went wrong, which gives 1.
  const auto r = corvath::testing::RunInChild([&] {
    const rlimit limit{512ull << 20, 512ull << 20};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    LogCapture log;
    uint32_t w = 5, h = 6;
    const bool none = !png::load_png_file(claim) && halden_load_png_rgba(claim.c_str(), &w, &h) == nullptr;
    // The capture lives in the child's memory, so its lines go to the parent through standard
    // output.
    for (const auto& l : log.lines) std::printf("%d %s\n", int(l.level), l.text.c_str());
    return none && w == 5 && h == 6 ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string line = "PNG " + claim.string() + " claims 16384x16384, more than 69 bytes can hold";
  // Two identical lines in a row, one from each of the two loaders; the leading 3 is the level as
  // printed by the child.
  EXPECT_NE(r.out.find("3 " + line + "\n3 " + line + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("out of memory"), std::string::npos) << r.out;

  // From memory the same claim is refused the same way.
  {
    LogCapture log;
    const std::string bytes = ReadFile(claim);
    EXPECT_FALSE(png::load_png_bytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    // Bytes without a file are called "memory" where the path would stand.
    EXPECT_TRUE(Logged(log, "PNG memory claims 16384x16384, more than 69 bytes can hold"));
  }

  const auto flat = dir.path / "flat.png";
  const auto made = RunProcess({"python3", kScript, "--flat", flat.string(), "1024", "1024"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const auto t = png::load_png_file(flat);
  ASSERT_TRUE(t);
  // 4 MiB of pixels from a far smaller file, so the size check may not refuse data merely for
  // being very compressible.
  ASSERT_EQ(t->data.size, 1024u * 1024 * 4);
  // Goes texel by texel and stops at the first wrong one, where EXPECT could report over a million
  // failures.
  for (uint64_t i = 0; i < t->data.size; i += 4)
    ASSERT_EQ(std::memcmp(t->data.data + i, "\x28\x5a\xc8\xff", 4), 0) << i;
}
