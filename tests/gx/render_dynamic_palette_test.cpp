// Colour-indexed EFB copies on GL ES (llvmpipe): sixteen bands of known red
// levels copied as C8 and as C4 and drawn through palettes; the expected
// colours come from dynamic_palette_reference.py. An unchanged redraw queues
// no conversion, a new palette or a new copy shows its colours, and
// destroying the copies drops their expansions.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <cstring>
#include <sstream>

#include "halden/gfx/gx.h"
#include "halden/guest_memory.h"
#include "halden/gx_api.h"
#include "tests/gx/gx_gpu_device.h"
#include "tests/support/gx_pixel_space.h"
#include "tests/support/process.h"

using namespace halden;
using namespace halden::gx;

namespace {

const std::string kScript = std::string(CORVATH_TEST_SOURCE_ROOT) + "/gx/dynamic_palette_reference.py";
constexpr int kBands = 16, kBandWidth = 4, kHeight = 16, kWidth = kBands * kBandWidth;

struct Reference {
  struct Level {
    int u, c8, c4;
  };
  std::vector<Level> levels;
  std::array<std::array<std::array<int, 4>, 256>, 2> entries{};  // seed, index: RGBA
};

Reference reference() {
  const auto r = corvath::testing::RunProcess({"python3", kScript});
  Reference ref;
  std::istringstream in(r.out);
  std::string kind;
  while (in >> kind) {
    if (kind == "level") {
      Reference::Level l{};
      in >> l.u >> l.c8 >> l.c4;
      ref.levels.push_back(l);
    } else {
      int seed, n;
      in >> seed >> n;
      for (int& c : ref.entries[seed][n]) in >> c;
    }
  }
  return ref;
}

// The palette the script expands: RGB565 entries, big-endian.
void fill_palette(std::uint8_t* p, int seed, int entries) {
  for (int n = 0; n < entries; ++n) {
    const int r5 = (n + 3 * seed) % 32, g6 = (n * 5 + 7 + 11 * seed) % 64, b5 = (n / 8 + seed) % 32;
    const std::uint16_t v = std::uint16_t(r5 << 11 | g6 << 5 | b5);
    p[2 * n] = std::uint8_t(v >> 8);
    p[2 * n + 1] = std::uint8_t(v);
  }
}

std::uint8_t* guest_pages(std::size_t size) {
  const HostRange g = guest_memory_reservation();
  void* p = mmap(reinterpret_cast<void*>(g.base), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

void draw_bands(const Reference& ref, bool reversed) {
  corvath::testing::SetUpColouredQuads();
  for (int k = 0; k < kBands; ++k) {
    const int u = ref.levels[reversed ? kBands - 1 - k : k].u;
    corvath::testing::GxColourQuad(float(k * kBandWidth), 0, float((k + 1) * kBandWidth), kHeight, std::uint8_t(u),
                                   0, 0);
  }
}

void copy_bands(std::uint8_t* c8, std::uint8_t* c4) {
  GXSetCopyFilter(false, nullptr, false, nullptr);
  GXSetTexCopySrc(0, 0, kWidth, kHeight);
  GXSetTexCopyDst(kWidth, kHeight, 9, false);  // C8
  GXCopyTex(c8, false);
  GXSetTexCopyDst(kWidth, kHeight, 8, false);  // C4
  GXCopyTex(c4, false);
}

// A textured quad of the copy at (x, y), one texel a pixel, nearest sampling.
void draw_indexed(GXTexObj_& tex, float x, float y) {
  GXInitTexObjLOD(&tex, 0, 0, 0, 0, 0, false, false, 0);
  GXLoadTexObj(&tex, 0);
  corvath::testing::GxReplaceWithTexture0();
  corvath::testing::GxTexturedQuadAt(x, y, x + kWidth, y + kHeight, -0.5f);
}

constexpr float kC8X = 100, kC8Y = 100, kC4X = 100, kC4Y = 200;

int palette_conversions(const gxtest::GpuDevice& dev) {
  int n = 0;
  for (const gxtest::Command& c : dev.commands) n += c.kind == gxtest::Command::PaletteConv;
  return n;
}

// Every band's centre pixel against the palette entry its level selects.
void expect_bands(const std::vector<std::uint8_t>& pixels, const Reference& ref, float x, float y, bool c4, int seed,
                  bool reversed, const char* what) {
  for (int k = 0; k < kBands; ++k) {
    const Reference::Level& l = ref.levels[reversed ? kBands - 1 - k : k];
    const auto& want = ref.entries[seed][c4 ? l.c4 : l.c8];
    const int px = int(x) + k * kBandWidth + kBandWidth / 2, py = int(y) + kHeight / 2;
    const std::uint8_t* p = &pixels[(std::size_t(py) * 640 + px) * 4];
    for (int ch = 0; ch < 3; ++ch)
      EXPECT_EQ(int(p[ch]), want[ch]) << what << " band " << k << " level " << l.u << " channel " << ch;
  }
}

}  // namespace

TEST(RenderDynamicPalette, IndexedCopiesShowTheirPaletteEntries) {
  const Reference ref = reference();
  ASSERT_EQ(ref.levels.size(), std::size_t(kBands)) << "the reference script gave no levels";
  std::uint8_t* ram = guest_pages(1 << 20);
  ASSERT_NE(ram, nullptr) << "guest memory reservation is taken";
  auto dev = gxtest::GpuDevice::Open(WGPUBackendType_OpenGLES, 640, 480);
  gxtest::reset_gx();
  GXInit(nullptr, 0);
  std::uint8_t* c8 = ram + 0x10000;
  std::uint8_t* c4 = ram + 0x20000;
  std::uint8_t* palettes = ram + 0x30000;
  fill_palette(palettes, 0, 256);
  fill_palette(palettes + 0x1000, 1, 256);
  fill_palette(palettes + 0x2000, 1, 16);

  GXTlutObj tlut8{}, tlut4{};
  GXInitTlutObj(&tlut8, palettes, 1, 256);  // RGB565
  GXInitTlutObj(&tlut4, palettes + 0x2000, 1, 16);
  GXTexObj_ tex8{}, tex4{};
  GXInitTexObjCI(&tex8, c8, kWidth, kHeight, 9, 0, 0, false, 0);
  GXInitTexObjCI(&tex4, c4, kWidth, kHeight, 8, 0, 0, false, 1);
  const auto draw_both = [&] {
    GXLoadTlut(&tlut8, 0);
    GXLoadTlut(&tlut4, 1);
    draw_indexed(tex8, kC8X, kC8Y);
    draw_indexed(tex4, kC4X, kC4Y);
    GXFlush();
  };

  // The copies, each expanded once.
  dev->begin_frame();
  draw_bands(ref, false);
  copy_bands(c8, c4);
  draw_both();
  EXPECT_EQ(palette_conversions(*dev), 2);
  std::vector<std::uint8_t> pixels = dev->end_frame();
  ASSERT_EQ(pixels.size(), 640u * 480 * 4);
  expect_bands(pixels, ref, kC8X, kC8Y, false, 0, false, "C8");
  expect_bands(pixels, ref, kC4X, kC4Y, true, 1, false, "C4");
  EXPECT_EQ(texture_cache_stats().dynamicPalettes, 2u);

  // Nothing changed: no conversion, the same colours.
  dev->begin_frame();
  draw_both();
  EXPECT_EQ(palette_conversions(*dev), 0);
  pixels = dev->end_frame();
  expect_bands(pixels, ref, kC8X, kC8Y, false, 0, false, "C8 again");
  expect_bands(pixels, ref, kC4X, kC4Y, true, 1, false, "C4 again");

  // A new palette for the C8 copy shows its colours.
  GXInitTlutObj(&tlut8, palettes + 0x1000, 1, 256);
  dev->begin_frame();
  draw_both();
  EXPECT_EQ(palette_conversions(*dev), 1);
  pixels = dev->end_frame();
  expect_bands(pixels, ref, kC8X, kC8Y, false, 1, false, "C8 new palette");

  // A new copy (the bands reversed) shows its indices.
  dev->begin_frame();
  draw_bands(ref, true);
  copy_bands(c8, c4);
  draw_both();
  EXPECT_EQ(palette_conversions(*dev), 2);
  pixels = dev->end_frame();
  expect_bands(pixels, ref, kC8X, kC8Y, false, 1, true, "C8 new copy");
  expect_bands(pixels, ref, kC4X, kC4Y, true, 1, true, "C4 new copy");
  const auto errors = dev->take_errors();
  EXPECT_TRUE(errors.empty()) << errors.front();

  // Destroying the copies drops their expansions.
  ASSERT_GT(texture_cache_stats().dynamicPalettes, 0u);
  GXDestroyCopyTex(c8);
  GXDestroyCopyTex(c4);
  GXDrawDone();
  EXPECT_EQ(texture_cache_stats().dynamicPalettes, 0u);
}
