// Texture replacement seen in pixels on GL ES (llvmpipe): a first frame draws
// the console textures and dumps them; files made from the dumps with
// ImageMagick (a negated PNG, a DXT1 DDS) replace them after a restart of the
// renderer, and a texture without a file keeps its console data.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "halden/gfx/texture_decode.h"
#include "halden/gfx/texture_replacement.h"
#include "halden/guest_memory.h"
#include "halden/gx_api.h"
#include "halden/gx/gx_fifo.h"
#include "halden/halden.h"
#include "halden/webgpu/device.h"
#include "tests/gfx/log_capture.h"
#include "tests/gx/gx_gpu_device.h"
#include "tests/support/files.h"
#include "tests/support/gpu_required.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
namespace tr = halden::gfx::texture_replacement;
using namespace halden;
using namespace halden::gx;
using corvath::testing::ReadFile;
using corvath::testing::RunProcess;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The three quads of draw_frame fill the width exactly: 128 + 128 + 64 = 320 pixels.
constexpr std::uint32_t kWidth = 320, kHeight = 64;
// The same numbers end the dump file names, "_5" for RGB5A3 and "_9" for C8.
constexpr std::uint32_t kRGB5A3 = 5, kC8 = 9;

// Maps zeroed pages at the very start of the guest reservation. MAP_FIXED_NOREPLACE makes the call
// fail where something is already mapped instead of replacing it, and the caller then gets null.
// The caller unmaps the pages with the same size.
std::uint8_t* guest_pages(std::size_t size) {
  const HostRange g = guest_memory_reservation();
  void* p = mmap(reinterpret_cast<void*>(g.base), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

// Hashes with the xxhsum command, so the expected names do not come from the renderer's own
// hashing. -H1 selects the 64-bit hash, printed as 16 hex digits ahead of the file name. Each call
// overwrites hash.bin in dir.
std::string xxhsum(const fs::path& dir, const std::uint8_t* data, std::size_t size) {
  const fs::path f = dir / "hash.bin";
  corvath::testing::WriteFile(f, std::string(reinterpret_cast<const char*>(data), size));
  const auto r = RunProcess({"xxhsum", "-H1", f.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out.substr(0, 16);
}

// RGBA8 texels of an image file as ImageMagick reads it.
Bytes magick_rgba(const fs::path& file, const char* coder) {
  // The "rgba:-" output is raw bytes on stdout without a header, so its length must be width *
  // height * 4.
  const auto r = RunProcess({"convert", std::string(coder) + ":" + file.string(), "-depth", "8", "rgba:-"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return Bytes(r.out.begin(), r.out.end());
}

// Pointers into the guest pages, which the test body maps and unmaps; the scene owns nothing.
struct Scene {
  std::uint8_t* rgb5a3;   // 64 x 32
  std::uint8_t* c8;       // 64 x 32
  std::uint8_t* palette;  // 256 RGB5A3 entries
  std::uint8_t* plain;    // 32 x 16 RGB5A3, never replaced
};

// A quad covering [x0, x1) x [y0, y1) that samples the whole of map 0, nearest.
void textured_quad(GXTexObj_& tex, int x0, int y0, int x1, int y1) {
  GXLoadTexObj(&tex, 0);
  const float v[4][2] = {{float(x0), float(y0)}, {float(x1), float(y0)}, {float(x1), float(y1)}, {float(x0), float(y1)}};
  const float st[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  // Vertex format 1 is the one draw_frame sets up. The calls per vertex must keep the order
  // position, colour, texture coordinate, as the descriptor enables all three as direct data.
  GXBegin(GX_QUADS, 1, 4);
  for (int i = 0; i < 4; ++i) {
    GXPosition3f32(v[i][0], v[i][1], -0.5f);
    GXColor4u8(255, 255, 255, 255);
    GXTexCoord2f32(st[i][0], st[i][1]);
  }
  GXEnd();
}

// Sets all the GX state it depends on, draws the three textures side by side and returns the RGBA
// pixels read back. Frames made from the same scene therefore differ only in the texture data the
// renderer picks.
Bytes draw_frame(gxtest::GpuDevice& dev, const Scene& s) {
  dev.begin_frame();
  // Maps pixels to clip space with y pointing down: x 0 gives -1 and x 320 gives 1, y 0 gives 1
  // and y 64 gives -1. The quads' z of -0.5 becomes 0.5 - 1 = -0.5.
  const float proj[4][4] = {{2.0f / kWidth, 0, 0, -1}, {0, -2.0f / kHeight, 0, 1}, {0, 0, -1, -1}, {0, 0, 0, 1}};
  GXSetProjection(proj, 1);
  const float id[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  GXLoadPosMtxImm(id, 0);
  GXSetCurrentMtx(0);
  GXSetViewport(0, 0, kWidth, kHeight, 0, 1);
  GXSetScissor(0, 0, kWidth, kHeight);
  GXSetCullMode(0);
  // No depth test or depth write is needed, as the quads do not overlap.
  GXSetZMode(false, 7, false);
  GXSetBlendMode(0, 4, 5, 0);
  GXSetNumChans(1);
  GXSetChanCtrl(4, false, 0, 1, 0, 0, 2);
  GXSetNumTevStages(1);
  GXSetNumTexGens(1);
  GXSetTexCoordGen2(0, 1, 4, 60, false, 125);
  GXSetTevOrder(0, 0, 0, 4);
  GXSetTevOp(0, 3);  // REPLACE: the texel as it is
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
  GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
  GXSetVtxAttrFmt(1, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(1, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
  GXSetVtxAttrFmt(1, GX_VA_TEX0, 1, GX_F32, 0);

  GXTexObj_ a, b, c;
  GXInitTexObj(&a, s.rgb5a3, 64, 32, kRGB5A3, 0, 0, false);
  // The zero filters select nearest sampling, and the 64x32 texture covers 128x64 pixels. Each
  // texel thus fills a 2 x 2 block unblended, which compare_region relies on.
  GXInitTexObjLOD(&a, 0, 0, 0, 0, 0, false, false, 0);
  textured_quad(a, 0, 0, 128, 64);
  GXTlutObj tlut;
  GXInitTlutObj(&tlut, s.palette, 2, 256);
  // The palette goes to slot 0, the slot named by the last argument of GXInitTexObjCI below, and
  // must be loaded before the quad that uses it.
  GXLoadTlut(&tlut, 0);
  GXInitTexObjCI(&b, s.c8, 64, 32, kC8, 0, 0, false, 0);
  GXInitTexObjLOD(&b, 0, 0, 0, 0, 0, false, false, 0);
  textured_quad(b, 128, 0, 256, 64);
  GXInitTexObj(&c, s.plain, 32, 16, kRGB5A3, 0, 0, false);
  GXInitTexObjLOD(&c, 0, 0, 0, 0, 0, false, false, 0);
  textured_quad(c, 256, 0, 320, 32);
  GXFlush();
  GXDrawDone();
  Bytes pixels = dev.end_frame();
  const auto errors = dev.take_errors();
  // The message is evaluated only when the expectation fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(errors.empty()) << errors.front();
  return pixels;
}

// Compares the RGB of each 2 x 2 block of a region (a texture drawn twice its
// size) with the texel; the EFB keeps no alpha. `tolerance` per texel.
int compare_region(const Bytes& frame, int x0, int y0, std::uint32_t w, std::uint32_t h, const Bytes& texels,
                   const std::function<int(std::uint32_t, std::uint32_t)>& tolerance, const char* what) {
  // Counts wrong channels, not texels: one wrong texel can add 4 pixels * 3 channels = 12. Only
  // the first eight are reported one by one.
  int bad = 0;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t dy = 0; dy < 2; ++dy)
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          // For x0 = 128, y0 = 0 and texel (3, 2) with dx = 1, dy = 0 this is row 4, column 135,
          // so byte (4 * 320 + 135) * 4 = 5660.
          const std::uint8_t* p = &frame[((y0 + 2 * y + dy) * kWidth + x0 + 2 * x + dx) * 4];
          const std::uint8_t* t = &texels[(y * w + x) * 4];
          for (int ch = 0; ch < 3; ++ch)
            if (std::abs(int(p[ch]) - int(t[ch])) > tolerance(x, y) && bad++ < 8)
              ADD_FAILURE() << what << " texel " << x << "," << y << " channel " << ch << ": " << int(p[ch])
                            << " expected " << int(t[ch]);
        }
  return bad;
}

}  // namespace

TEST(RenderReplace, ReplacementsDrawInPlaceOfTheGameTextures) {
  std::uint8_t* guest = guest_pages(1 << 16);
  ASSERT_NE(guest, nullptr) << "guest memory reservation is taken";
  std::unique_ptr<gxtest::GpuDevice> dev;
  try {
    dev = gxtest::GpuDevice::Open(WGPUBackendType_OpenGLES, kWidth, kHeight);
  } catch (const std::exception& e) {
    CORVATH_GPU_UNAVAILABLE("no OpenGL ES device: " << e.what());
  }
  const bool bc = dev->context().wgpu().DeviceHasFeature(dev->context().device(), WGPUFeatureName_TextureCompressionBC);
  if (!bc) CORVATH_GPU_UNAVAILABLE("the OpenGL ES adapter has no BC textures");
  webgpu::g_bcTexturesSupported = true;

  // Both switches on, the folders in the test's home.
  const fs::path home = std::getenv("HOME");
  const std::string config = (home / "config").string(), cache = (home / "cache").string();
  // The strings are named locals so that these pointers stay valid until g_config is reset at the
  // end of the test.
  g_config.configPath = config.c_str();
  g_config.cachePath = cache.c_str();
  g_config.textureReplacements = true;
  g_config.textureDumps = true;
  const fs::path replacements = home / "config" / "texture_replacements", dumps = home / "cache" / "texture_dumps";

  // The RGB5A3 texture takes 64 * 32 * 2 = 0x1000 bytes and ends exactly where the indices begin;
  // the others are smaller than their slots.
  Scene s{guest, guest + 0x1000, guest + 0x2000, guest + 0x3000};
  // The fixed seed gives the same textures, and so the same hashes and file names, on every run.
  std::mt19937 rng(30);
  for (int i = 0; i < 64 * 32; ++i) {
    const std::uint16_t v = std::uint16_t(rng()) | 0x8000;  // opaque RGB555
    // Guest data is big-endian: 0x9234 is stored as 0x92, 0x34.
    s.rgb5a3[2 * i] = std::uint8_t(v >> 8);
    s.rgb5a3[2 * i + 1] = std::uint8_t(v);
    // Staying clear of 0 and 255 leaves palette entries unused at both ends, so a hash of the used
    // range differs from one of the whole palette.
    s.c8[i] = std::uint8_t(rng() % 200 + 20);  // indices 20-219
  }
  for (int i = 0; i < 256; ++i) {
    const std::uint16_t v = std::uint16_t(rng()) | 0x8000;
    s.palette[2 * i] = std::uint8_t(v >> 8);
    s.palette[2 * i + 1] = std::uint8_t(v);
  }
  for (int i = 0; i < 32 * 16 * 2; ++i) s.plain[i] = std::uint8_t(rng());
  // Sets the top bit of each big-endian texel's first byte, which makes it opaque RGB555.
  for (int i = 0; i < 32 * 16; ++i) s.plain[2 * i] |= 0x80;

  // The expected texels come from the renderer's own decoder; the dumps read back through
  // ImageMagick further down check that decoder independently.
  const gfx::ConvertedTexture a = gfx::convert_texture(kRGB5A3, 64, 32, 1, {s.rgb5a3, 64 * 32 * 2});
  const gfx::ConvertedTexture b =
      gfx::convert_texture_palette(kC8, 64, 32, 1, {s.c8, 64 * 32}, 2, 256, {s.palette, 512});
  const gfx::ConvertedTexture c = gfx::convert_texture(kRGB5A3, 32, 16, 1, {s.plain, 32 * 16 * 2});
  const Bytes aTexels(a.data.data, a.data.data + a.data.size), bTexels(b.data.data, b.data.data + b.data.size),
      cTexels(c.data.data, c.data.data + c.data.size);
  auto exact = [](std::uint32_t, std::uint32_t) { return 0; };

  gxtest::reset_gx();
  tr::shutdown();
  tr::initialize();
  GXInit(nullptr, 0);

  // Frame 1: nothing replaced, every miss dumped.
  {
    const Bytes frame = draw_frame(*dev, s);
    ASSERT_EQ(frame.size(), kWidth * kHeight * 4);
    EXPECT_EQ(compare_region(frame, 0, 0, 64, 32, aTexels, exact, "RGB5A3"), 0);
    EXPECT_EQ(compare_region(frame, 128, 0, 64, 32, bTexels, exact, "C8"), 0);
    EXPECT_EQ(compare_region(frame, 256, 0, 32, 16, cTexels, exact, "plain"), 0);
  }
  const std::string aName = "tex1_64x32_" + xxhsum(home, s.rgb5a3, 64 * 32 * 2) + "_5.dds";
  // The palette hash in the name covers only the entries from the lowest to the highest index
  // used. With 20 and 219 it starts at byte 40 and runs for 2 * 200 = 400 bytes.
  const auto [lo, hi] = std::minmax_element(s.c8, s.c8 + 64 * 32);
  const std::string bName = "tex1_64x32_" + xxhsum(home, s.c8, 64 * 32) + "_" +
                            xxhsum(home, s.palette + 2 * *lo, 2 * (*hi - *lo + 1)) + "_9.dds";
  ASSERT_TRUE(fs::exists(dumps / aName)) << aName;
  ASSERT_TRUE(fs::exists(dumps / bName)) << bName;
  EXPECT_TRUE(fs::exists(dumps / ("tex1_32x16_" + xxhsum(home, s.plain, 32 * 16 * 2) + "_5.dds")));
  EXPECT_EQ(magick_rgba(dumps / aName, "dds"), aTexels);
  EXPECT_EQ(magick_rgba(dumps / bName, "dds"), bTexels);

  // The first negated as PNG, the second as DXT1, both by ImageMagick.
  fs::create_directories(replacements);
  fs::create_directories(home / "config" / "button_icons" / "xbox");
  // The replacement keeps the dump's base name, which carries the key; only the four characters of
  // ".dds" are exchanged.
  const fs::path aFile = replacements / (aName.substr(0, aName.size() - 4) + ".png");
  const fs::path bFile = replacements / bName;
  // The channel limit keeps alpha out of the negation, and PNG32 forces an RGBA file.
  auto r = RunProcess({"convert", "dds:" + (dumps / aName).string(), "-channel", "RGB", "-negate", "+channel",
                       "PNG32:" + aFile.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunProcess({"convert", "dds:" + (dumps / bName).string(), "-define", "dds:compression=dxt1", "-define",
                  "dds:mipmaps=0", "DXT1:" + bFile.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // DXT1 is lossy, so the expected texels are those of the compressed file and not the console's.
  const Bytes bDecoded = magick_rgba(bFile, "dds");
  ASSERT_EQ(bDecoded.size(), bTexels.size());
  // A button icon for the third texture, used only once a style is chosen.
  const std::string cName = "tex1_32x16_" + xxhsum(home, s.plain, 32 * 16 * 2) + "_5.png";
  r = RunProcess({"convert", "-size", "32x16", "xc:rgb(10,200,30)",
                  "PNG32:" + (home / "config" / "button_icons" / "xbox" / cName).string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // Restart the renderer: the index sees both files.
  {
    // The capture must exist before the restart to hold the line the index logs. That line counts
    // two files although three were written: the button icon is not among them.
    corvath::testing::LogCapture log;
    gx::shutdown();
    tr::shutdown();
    tr::initialize();
    gx::initialize();
    bool indexed = false;
    for (const auto& l : log.lines)
      indexed |= l.text == "Indexed 2 texture replacements from 1 folder(s) (texture_replacements + mods)";
    EXPECT_TRUE(indexed);
  }

  // Frame 2: the same draws show the files.
  const Bytes frame = draw_frame(*dev, s);
  Bytes negated = aTexels;
  for (std::size_t i = 0; i < negated.size(); i += 4)
    for (int ch = 0; ch < 3; ++ch) negated[i + ch] = std::uint8_t(255 - negated[i + ch]);
  EXPECT_EQ(compare_region(frame, 0, 0, 64, 32, negated, exact, "negated PNG"), 0);
  // DXT1: the block endpoints (indices 0 and 1) exactly, the interpolated
  // colours within 4 of ImageMagick's decode.
  const std::string dxt = ReadFile(bFile).substr(128);
  // Past the 128 bytes of DDS magic and header lies a single level of 16 x 8 blocks with 8 bytes
  // each.
  ASSERT_EQ(dxt.size(), 16u * 8 * 8);
  auto dxtTolerance = [&](std::uint32_t x, std::uint32_t y) {
    // Texel (21, 6) lies in block column 5, row 1, at byte (16 + 5) * 8 = 168. Its index sits in
    // byte 4 + 2 of the block, shifted by 2 * 1 bits.
    const std::uint8_t* block = reinterpret_cast<const std::uint8_t*>(dxt.data()) + ((y / 4) * 16 + x / 4) * 8;
    const std::uint32_t index = (block[4 + y % 4] >> (2 * (x % 4))) & 3;
    return index < 2 ? 0 : 4;
  };
  EXPECT_EQ(compare_region(frame, 128, 0, 64, 32, bDecoded, dxtTolerance, "DXT1"), 0);
  EXPECT_EQ(compare_region(frame, 256, 0, 32, 16, cTexels, exact, "plain"), 0);

  // The files drew, not the console data.
  const auto stats = tr::replacement_stats();
  // Read before an icon style is chosen, so only the PNG and the DDS count.
  EXPECT_EQ(stats.cached, 2u);
  EXPECT_EQ(stats.failed, 0u);

  // Frame 3: the front end picks the xbox icons; the texture already drawn
  // from console data shows the icon from then on.
  halden_set_button_icon_style(0);
  const Bytes frame3 = draw_frame(*dev, s);
  // The flat colour must match the rgb(10,200,30) the icon file was made with.
  const Bytes icon = [] {
    Bytes b(32 * 16 * 4);
    for (std::size_t i = 0; i < b.size(); i += 4) b[i] = 10, b[i + 1] = 200, b[i + 2] = 30, b[i + 3] = 255;
    return b;
  }();
  EXPECT_EQ(compare_region(frame3, 256, 0, 32, 16, icon, exact, "button icon"), 0);
  EXPECT_EQ(compare_region(frame3, 0, 0, 64, 32, negated, exact, "negated PNG, frame 3"), 0);

  dev.reset();
  tr::shutdown();
  // Drops the pointers into the local path strings before those go out of scope.
  g_config = HaldenConfig{};
  webgpu::g_bcTexturesSupported = false;
  munmap(guest, 1 << 16);
}
