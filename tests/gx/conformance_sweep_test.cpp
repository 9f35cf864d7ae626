// What a game can send, swept on GL ES (llvmpipe) with every WebGPU error
// collected and charged to the cell that made it: every copy format under
// every EFB pixel format, through the GPU double and through the renderer's
// own frame encoder, against efb_copy_reference.py.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <bit>
#include <cstring>
#include <optional>
#include <sstream>

#include "halden/gfx/efb_ram.h"
#include "halden/gfx/frame.h"
#include "halden/gfx/frame_worker.h"
#include "halden/gfx/gx.h"
#include "halden/gfx/texture.h"
#include "halden/guest_memory.h"
#include "halden/gx_api.h"
#include "halden/gfx/gx_state.h"
#include "halden/halden.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/surface.h"
#include "tests/gfx/tev_cells.h"
#include "tests/gx/gx_gpu_device.h"
#include "tests/support/gx_pixel_space.h"
#include "tests/support/process.h"
#include "tests/support/renderer_on_gles.h"

using namespace halden;
using namespace halden::gx;
namespace hw = halden::webgpu;

namespace {

// The oracle is a Python script run as a separate process; it talks to the tests through
// command-line arguments, stdin and text on stdout, with pixels and bytes as hex.
const std::string kReference = std::string(CORVATH_TEST_SOURCE_ROOT) + "/gfx/efb_copy_reference.py";

// Input goes to the script's stdin. A non-zero exit is recorded as a failure with the script's
// stderr, yet whatever it printed is still returned, so callers have to check what they parse.
std::string run_reference(const std::vector<std::string>& args, const std::string& input = {}) {
  std::vector<std::string> argv{"python3", kReference};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = corvath::testing::RunProcess(argv, input);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// Two lowercase digits a byte, high nibble first: 0x5A gives "5a". An RGBA8 texel is therefore 8
// characters, which the mismatch reports rely on when they divide a string position by 8.
std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) s += {k[p[i] >> 4], k[p[i] & 15]};
  return s;
}

// Maps pages at the base of the guest reservation on the first call and hands the same pointer to
// later calls, whose size is then ignored; the callers here pass 1 MiB. A failed mapping is
// remembered too, as null. Anonymous pages start zeroed, which the colour-indexed copy check
// counts on.
std::uint8_t* guest_pages(std::size_t size) {
  static std::uint8_t* pages = [size] {
    const HostRange g = guest_memory_reservation();
    // NOREPLACE makes the mapping fail when something already occupies the address, where plain
    // MAP_FIXED would silently replace it.
    void* p = mmap(reinterpret_cast<void*>(g.base), size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }();
  return pages;
}

// The render target is the logical frame buffer, whose height is at least 528.
constexpr std::uint32_t kEfbW = 640, kEfbH = 528;
// The copy rectangle further down has to stay inside these 64 x 48 pixels, since the reference is
// given no more of the EFB than that.
constexpr std::uint32_t kPatternW = 64, kPatternH = 48;

// One renderer under test: the GPU double or the production frame encoder.
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual void begin() = 0;
  virtual void end() = 0;
  // Returns 4 bytes a pixel, rows packed without padding; both implementations wait for the GPU
  // first, so it belongs after end().
  virtual std::vector<std::uint8_t> read(WGPUTexture texture) = 0;
  virtual WGPUTexture colour_target() = 0;
  virtual WGPUTexture depth_target() = 0;
  // Hands over the errors gathered since the last call. The sweeps call it after each frame, which
  // is how an error is charged to the frame that caused it.
  virtual std::vector<std::string> take_errors() = 0;
};

// Forwards to the test device. The pixels that end_frame() returns are dropped here, because the
// sweeps fetch the targets through read() for both renderers alike.
class DoubleRenderer : public Renderer {
 public:
  DoubleRenderer() {
    dev_ = gxtest::GpuDevice::Open(WGPUBackendType_OpenGLES, kEfbW, kEfbH);
    dev_->fbWidth = kEfbW;
    dev_->fbHeight = kEfbH;
    gxtest::reset_gx();
  }
  void begin() override { dev_->begin_frame(); }
  void end() override { dev_->end_frame(); }
  std::vector<std::uint8_t> read(WGPUTexture t) override {
    dev_->context().WaitIdle();
    return dev_->context().ReadTexture(t, 4);
  }
  WGPUTexture colour_target() override { return dev_->color_texture(); }
  WGPUTexture depth_target() override { return dev_->depth_texture(); }
  std::vector<std::string> take_errors() override { return dev_->take_errors(); }

 private:
  std::unique_ptr<gxtest::GpuDevice> dev_;
};

// The renderer as the program runs it: its own device services, staging,
// frame encoder and flush, on a headless OpenGL ES context.
class ProductionRenderer : public Renderer {
 public:
  ProductionRenderer() {
    // The GX state is a global, so it is put back to its defaults before a renderer is built on
    // it.
    g_gxState = GXState{};
    // The renderer is handed errors_ itself, not a copy; take_errors() later finds the collected
    // messages there.
    gles_.emplace(kEfbW, kEfbH, errors_);
    gles_->MakeDepthBuffer();
  }
  // A refused frame is recorded as a failure, but the sweep carries on.
  void begin() override { EXPECT_TRUE(halden::gfx::begin_frame()); }
  void end() override { gles_->FinishFrame(); }
  std::vector<std::uint8_t> read(WGPUTexture t) override {
    gles_->ctx->WaitIdle();
    return gles_->ctx->ReadTexture(t, 4);
  }
  WGPUTexture colour_target() override { return hw::g_frameBuffer.texture.get(); }
  WGPUTexture depth_target() override { return hw::g_depthBuffer.texture.get(); }
  std::vector<std::string> take_errors() override {
    std::vector<std::string> out;
    // Swapping with an empty vector both returns the messages and clears the list, while errors_
    // stays the same object the renderer was given.
    out.swap(errors_);
    return out;
  }

 private:
  // Declared before gles_ so that it is built first and destroyed last: the renderer reports into
  // it for as long as it lives.
  std::vector<std::string> errors_;
  std::optional<corvath::testing::RendererOnGles> gles_;
};

// A flat rectangle from (x0, y0) to (x1, y1) in pixels, with the z handed to GXPosition3f32 and an
// RGBA colour.
struct Block {
  float x0, y0, x1, y1, z;
  std::uint8_t c[4];
};

// Parses one block per nine numbers until a read fails. The text puts the colour before the depth,
// unlike the order of Block's fields. Unreadable output merely shortens the list, which is why
// sweep_copies checks the count.
std::vector<Block> load_pattern() {
  std::istringstream in(run_reference({"pattern"}));
  std::vector<Block> blocks;
  Block b;
  // Read as int because the stream would take a single character, not a number, into an 8-bit
  // type.
  int c[4];
  while (in >> b.x0 >> b.y0 >> b.x1 >> b.y1 >> c[0] >> c[1] >> c[2] >> c[3] >> b.z) {
    for (int k = 0; k < 4; ++k) b.c[k] = std::uint8_t(c[k]);
    blocks.push_back(b);
  }
  return blocks;
}

// The pattern over the top-left corner of the EFB: flat blocks, each at its
// own depth, written whatever the depth already held.
void draw_pattern(const std::vector<Block>& blocks, std::uint32_t pixelFormat) {
  corvath::testing::SetUpColouredQuads(true);
  GXSetPixelFmt(pixelFormat, 0);
  GXSetColorUpdate(true);
  // Pixel format 1 is the one whose EFB keeps alpha, so alpha writes are on for it alone.
  GXSetAlphaUpdate(pixelFormat == 1);
  // An earlier run may have left destination alpha on; with it off the blocks store their own
  // alpha.
  GXSetDstAlpha(false, 0);
  for (const Block& b : blocks) {
    GXBegin(GX_QUADS, 0, 4);
    const float corners[4][2] = {{b.x0, b.y0}, {b.x1, b.y0}, {b.x1, b.y1}, {b.x0, b.y1}};
    for (const auto& p : corners) {
      GXPosition3f32(p[0], p[1], b.z);
      GXColor4u8(b.c[0], b.c[1], b.c[2], b.c[3]);
    }
    GXEnd();
  }
  // Depth test and depth writes go off once the blocks are down, so the pattern's depths stay as
  // drawn for the depth copies.
  GXSetZMode(false, 7, false);
}

// The top-left pattern rows of an RGBA8 or 32-bit depth read-back of the EFB.
std::vector<std::uint8_t> corner(const std::vector<std::uint8_t>& full) {
  std::vector<std::uint8_t> out;
  // Rows of the read-back are 640 * 4 = 2560 bytes apart and the first 256 bytes of each are kept,
  // giving 64 * 48 * 4 = 12288 bytes.
  for (std::uint32_t y = 0; y < kPatternH; ++y)
    out.insert(out.end(), full.begin() + std::size_t(y) * kEfbW * 4,
               full.begin() + std::size_t(y) * kEfbW * 4 + kPatternW * 4);
  return out;
}

// Finds the copy made to a guest address, comparing nothing else in the key; null when there is
// none. The pointer goes into the state's own map, so use it before further copies change that
// map.
const GXState::CopyTextureRef* copy_at(const void* dest) {
  for (const auto& [key, ref] : g_gxState.copyTextures)
    if (key.dest == dest) return &ref;
  return nullptr;
}

// The copy formats the conversion names (those of the PC aside), the
// colour-index formats and one no format has.
constexpr std::uint32_t kCopyFormats[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0E, 0x11, 0x13,
                                          0x16, 0x20, 0x22, 0x23, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B,
                                          0x2C, 0x30, 0x39, 0x3A, 0x3C, 0x08, 0x09, 0x0A, 0x3F};
// Covers columns 8 to 39 and rows 6 to 29. The rows just above and below, 5 and 30, still lie
// inside the pattern, so a vertical filter has known pixels to read there.
constexpr int kCopyX = 8, kCopyY = 6, kCopyW = 32, kCopyH = 24;
// Room for one copy. The 29 formats take slots 1 to 29 and end at 0x78000, within the 1 MiB of
// guest pages. The largest copy, 32 x 24 at 4 bytes a texel, is 3072 bytes, which leaves filler
// behind it to check.
constexpr std::size_t kDestStride = 0x4000;
// Filler written before a copy; a byte that differs from it afterwards was written by the
// renderer.
constexpr std::uint8_t kUntouched = 0xA5;

// One setting of the copy unit, applied to the whole list of copy formats.
struct Run {
  const char* name;
  bool filter;
  // Bit 0 clamps at the top edge and bit 1 at the bottom; the reference gets them as two separate
  // numbers.
  std::uint32_t clamp;
  int dstAlpha;  // -1: off
};
constexpr Run kRuns[] = {{"plain", false, 0, -1}, {"filtered, clamped top, destination alpha", true, 1, 0x5A}};

// Each pixel format first gets a frame that only draws the pattern, and the colour and depth read
// back from it become the reference's input. Each run then draws the same pattern again and copies
// it in all formats. Because the reference starts from pixels really drawn, a mismatch points at
// the copy and not at the drawing, provided both frames draw alike.
void sweep_copies(Renderer& r) {
  std::uint8_t* ram = guest_pages(1 << 20);
  ASSERT_NE(ram, nullptr) << "guest memory reservation is taken";
  GXInit(nullptr, 0);
  const std::vector<Block> blocks = load_pattern();
  // Catches a script that printed nothing or stopped early, which would otherwise leave a sparse
  // pattern to compare.
  ASSERT_EQ(blocks.size(), 96u);
  std::string formatList;
  // Decimal numbers in table order; the reference's answers are read back in the same order.
  for (std::uint32_t f : kCopyFormats) formatList += std::to_string(f) + " ";

  for (std::uint32_t pf = 0; pf < 8; ++pf) {
    // The EFB as drawn is the reference's input.
    r.begin();
    draw_pattern(blocks, pf);
    // The GX commands sent so far have to be finished before the frame that holds them is closed.
    GXDrawDone();
    r.end();
    const std::string colourHex = [&] {
      const auto c = corner(r.read(r.colour_target()));
      return hex(c.data(), c.size());
    }();
    const std::string depthHex = [&] {
      const auto d = corner(r.read(r.depth_target()));
      return hex(d.data(), d.size());
    }();
    // Taken before the runs start, so errors of the plain drawing are not charged to a copy.
    for (const std::string& e : r.take_errors()) ADD_FAILURE() << "pixel format " << pf << " drawing: " << e;

    for (const Run& run : kRuns) {
      const std::string cell = "pixel format " + std::to_string(pf) + ", " + run.name;
      r.begin();
      draw_pattern(blocks, pf);
      // Coefficients summing to weights 16, 32, 16 over the previous, current and next rows.
      const std::uint8_t vf[7] = {8, 8, 10, 12, 10, 8, 8};
      // The seven coefficients group as 8 + 8, 10 + 12 + 10 and 8 + 8. Their total is 64, the same
      // as the unfiltered 0 64 0, so filtering does not change the overall brightness.
      GXSetCopyFilter(false, nullptr, run.filter, run.filter ? vf : nullptr);
      GXSetCopyClamp(run.clamp);
      // Set after the pattern is drawn: the EFB keeps the blocks' own alpha, as in the frame the
      // reference was fed, and the setting is in force for the copies that follow.
      if (run.dstAlpha >= 0) GXSetDstAlpha(true, std::uint8_t(run.dstAlpha));
      GXSetTexCopySrc(kCopyX, kCopyY, kCopyW, kCopyH);
      for (std::size_t i = 0; i < std::size(kCopyFormats); ++i) {
        // One address per format. copy_at() finds a copy by its address alone, so two formats
        // sharing one could not be told apart.
        std::uint8_t* dest = ram + (i + 1) * kDestStride;
        // Wipes what the previous run or pixel format left in the slot, so old bytes cannot pass
        // for new ones.
        std::memset(dest, kUntouched, kDestStride);
        GXSetTexCopyDst(kCopyW, kCopyH, kCopyFormats[i], false);
        // The second argument asks for no clear; with a clear, the formats after the first would
        // copy an emptied EFB.
        GXCopyTex(dest, false);
      }
      // Brings the copied bytes to guest RAM, where the comparisons below read them. It follows
      // the last copy so that one flush serves the whole list.
      EXPECT_TRUE(halden_flush_efb_copies_to_ram()) << cell;
      GXDrawDone();
      r.end();
      for (const std::string& e : r.take_errors()) ADD_FAILURE() << cell << ": " << e;

      std::ostringstream input;
      // Lines in order: pattern size, colour hex, depth hex, then one line with the rectangle,
      // pixel format, three row weights, top and bottom clamp and destination alpha, then the
      // format list. A clamp of 1 is sent as "1 0", and -1 for the alpha means off.
      input << kPatternW << " " << kPatternH << "\n" << colourHex << "\n" << depthHex << "\n"
            << kCopyX << " " << kCopyY << " " << kCopyW << " " << kCopyH << " " << pf << " "
            << (run.filter ? "16 32 16" : "0 64 0") << " " << (run.clamp & 1) << " " << (run.clamp >> 1) << " "
            << run.dstAlpha << "\n" << formatList << "\n";
      std::istringstream expected(run_reference({"copies"}, input.str()));
      for (std::size_t i = 0; i < std::size(kCopyFormats); ++i) {
        const std::uint32_t f = kCopyFormats[i];
        std::uint32_t format;
        std::string texels, bytes;
        ASSERT_TRUE(expected >> format >> texels >> bytes) << cell;
        // Guards against the answers slipping out of step with the format table, after which each
        // later comparison would be meaningless.
        ASSERT_EQ(format, f);
        const std::uint8_t* dest = ram + (i + 1) * kDestStride;
        const GXState::CopyTextureRef* ref = copy_at(dest);
        ASSERT_TRUE(ref && ref->texture) << cell << " format " << f;
        // The texture half of a copy, as the GPU would sample it; the RAM half is checked
        // separately below.
        const std::vector<std::uint8_t> got = r.read(ref->texture->texture.get());
        ASSERT_EQ(got.size(), std::size_t(kCopyW) * kCopyH * 4) << cell << " format " << f;
        const std::string gotTexels = hex(got.data(), got.size());
        // Reports the first differing texel alone. A difference at character 300 is texel 37,
        // which is column 5 of row 1 in a copy 32 wide.
        if (gotTexels != texels) {
          std::size_t at = 0;
          while (gotTexels[at] == texels[at]) ++at;
          const std::size_t texel = at / 8;
          ADD_FAILURE() << cell << " format 0x" << std::hex << f << std::dec << ": texel " << texel % kCopyW << ","
                        << texel / kCopyW << " is " << gotTexels.substr(texel * 8, 8) << ", the reference "
                        << texels.substr(texel * 8, 8);
        }
        // A dash means the format writes nothing to RAM, so the whole slot must still hold the
        // filler.
        if (bytes == "-") {
          for (std::size_t k = 0; k < kDestStride; ++k)
            if (dest[k] != kUntouched) {
              ADD_FAILURE() << cell << " format 0x" << std::hex << f << std::dec << " wrote RAM at byte " << k;
              break;
            }
        } else {
          // The reference's string sets how many bytes to compare, two digits each.
          const std::string gotBytes = hex(dest, bytes.size() / 2);
          EXPECT_EQ(gotBytes, bytes) << cell << " format 0x" << std::hex << f;
          // The byte right after the expected data shows whether the copy ran past its end.
          EXPECT_EQ(dest[bytes.size() / 2], kUntouched) << cell << " format 0x" << std::hex << f;
        }
      }
    }
  }
}

// ---- textures from guest RAM and from copies ----

const std::string kDecoder = std::string(CORVATH_TEST_SOURCE_ROOT) + "/gfx/texture_reference.py";

// Decodes guest texture bytes to RGBA8 hex with the Python decoder. The data goes in as one line
// of hex; with a palette, the script also gets the palette format and entry count as arguments and
// the palette as a second line, 2 bytes an entry. The bytes are read at the time of the call, so a
// copy has to be flushed to RAM before it is decoded.
std::string python_decode(std::uint32_t format, std::uint32_t w, std::uint32_t h, const std::uint8_t* data,
                          std::size_t size, int tlutFormat = -1, std::uint32_t entries = 0,
                          const std::uint8_t* palette = nullptr) {
  std::vector<std::string> argv{"python3", kDecoder, std::to_string(format), std::to_string(w), std::to_string(h)};
  std::string input = hex(data, size) + "\n";
  if (tlutFormat >= 0) {
    argv.push_back(std::to_string(tlutFormat));
    argv.push_back(std::to_string(entries));
    input += hex(palette, entries * 2) + "\n";
  }
  const auto r = corvath::testing::RunProcess(argv, input);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Keeps the first line without its newline, so the result compares directly with hex() of the
  // pixels.
  return r.out.substr(0, r.out.find('\n'));
}

constexpr std::uint32_t kTex = 32;  // texels a side: every copy of one goes to the synchronous readback

// Draws obj over a kTex square at (x, y), texel for pixel, replacing the colour.
void draw_textured(GXTexObj_& obj, float x, float y) {
  // Nearest filtering at level 0 alone: with one texel to a pixel, the drawn square must equal the
  // decoded texture exactly, with no blending to allow for.
  GXInitTexObjLOD(&obj, 0, 0, 0, 0, 0, false, false, 0);
  GXLoadTexObj(&obj, 0);
  corvath::testing::GxReplaceWithTexture0();
  corvath::testing::GxTexturedQuadAt(x, y, x + kTex, y + kTex, -0.5f);
}

// The RGBA8 pixels of the kTex square at (x, y) of a full EFB read-back.
std::string cell_pixels(const std::vector<std::uint8_t>& efb, std::uint32_t x, std::uint32_t y) {
  std::string out;
  // Steps down the full-width read-back one row at a time, taking 32 * 4 = 128 bytes from each.
  for (std::uint32_t j = 0; j < kTex; ++j) out += hex(&efb[(std::size_t(y + j) * kEfbW + x) * 4], kTex * 4);
  return out;
}

// Describes the first mismatch of two kTex-wide pictures. Position 1000 is texel 125, column 29 of
// row 3. The length checks also handle an output cut short, and because texel * 8 is at most the
// position reached, both substr calls stay in range.
std::string first_difference(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const std::size_t texel = at / 8;
  return "texel " + std::to_string(texel % kTex) + "," + std::to_string(texel / kTex) + " is " +
         got.substr(texel * 8, 8) + ", the reference " + want.substr(texel * 8, 8);
}

struct RamTexture {
  std::uint32_t format;
  int tlutFormat;  // -1: direct colour
  const char* name;
};
// The position in this table fixes a texture's screen cell, its RAM slot and its palette slot, so
// both frames of the sweep must walk it in the same order. Its 20 entries fill one row of 16 cells
// and 4 cells of the next.
constexpr RamTexture kRamTextures[] = {
    {0, -1, "I4"},          {1, -1, "I8"},          {2, -1, "IA4"},         {3, -1, "IA8"},
    {4, -1, "RGB565"},      {5, -1, "RGB5A3"},      {6, -1, "RGBA8"},       {14, -1, "CMPR"},
    {17, -1, "Z8"},         {19, -1, "Z16"},        {22, -1, "Z24X8"},      {8, 0, "C4 IA8"},
    {8, 1, "C4 RGB565"},    {8, 2, "C4 RGB5A3"},    {9, 0, "C8 IA8"},       {9, 1, "C8 RGB565"},
    {9, 2, "C8 RGB5A3"},    {10, 0, "C14X2 IA8"},   {10, 1, "C14X2 RGB565"}, {10, 2, "C14X2 RGB5A3"},
};

// Copy formats and the texture formats that read their bytes back.
struct CopyRead {
  std::uint32_t copyFormat, textureFormat;
};
// The 24 entries take one RAM slot each. Copy format 0x13 appears twice, read once as IA8 and once
// as Z16, with a copy of its own each time.
constexpr CopyRead kCopyReads[] = {
    {0x00, 0}, {0x20, 0}, {0x30, 0},  {0x01, 1}, {0x27, 1}, {0x28, 1}, {0x29, 1},
    {0x2A, 1}, {0x11, 1}, {0x39, 1},  {0x3A, 1}, {0x02, 2}, {0x22, 2}, {0x03, 3},
    {0x13, 3}, {0x23, 3}, {0x2B, 3},  {0x2C, 3}, {0x3C, 3}, {0x04, 4}, {0x05, 5},
    {0x06, 6}, {0x16, 6}, {0x13, 19},
};

// Two frames. The first draws textures of random bytes from guest RAM and compares them with the
// Python decode. The second draws them again as copy sources, copies and flushes, then draws the
// copies and compares those with a decode of the bytes the flush left in RAM. Colour-indexed
// copies leave no bytes, so their expected picture is worked out from the I8 source.
void sweep_textures(Renderer& r) {
  std::uint8_t* ram = guest_pages(1 << 20);
  ASSERT_NE(ram, nullptr) << "guest memory reservation is taken";
  GXInit(nullptr, 0);
  // A fixed seed gives both renderers the same textures and makes a failure repeatable.
  std::uint32_t seed = 0x51AB;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // Bits 16 to 23 are used because the low bits of a generator that wraps at 32 bits repeat
    // after very few steps.
    return std::uint8_t(seed >> 16);
  };
  // Textures and palettes in guest RAM, each kTex square in a cell of its own.
  constexpr std::size_t kTexStride = 0x2000, kPaletteAt = 0x80000, kCopiesAt = 0x90000;
  // Cells are 40 pixels apart, 16 to a row, which spans the EFB's 640 pixels and leaves 8 between
  // the 32-pixel squares. Index 17 lands at (40, 40).
  const auto cell_x = [](std::size_t i) { return std::uint32_t(i % 16) * 40; };
  const auto cell_y = [](std::size_t i) { return std::uint32_t(i / 16) * 40; };
  // Sized up front and kept outside the loop because the second frame loads the same palette
  // objects again.
  std::vector<GXTlutObj> tluts(std::size(kRamTextures));
  std::vector<std::string> expected;
  r.begin();
  corvath::testing::GxPixelSpace();
  GXSetPixelFmt(1, 0);  // the EFB keeps alpha
  GXSetAlphaUpdate(true);
  for (std::size_t i = 0; i < std::size(kRamTextures); ++i) {
    const RamTexture& t = kRamTextures[i];
    std::uint8_t* data = ram + (i + 1) * kTexStride;
    // Fills the whole slot, though the largest texture here, RGBA8, needs 4096 of its 8192 bytes.
    for (std::size_t k = 0; k < kTexStride; ++k) data[k] = next();
    GXTexObj_ obj;
    // The size the format really occupies; the decoder is given exactly that much.
    const std::uint32_t size = GXGetTexBufferSize(kTex, kTex, t.format, false, 0);
    if (t.tlutFormat >= 0) {
      // 200 entries: C8 and C14X2 indices past them read transparent black;
      // C14X2 indices mostly stay near the palette.
      if (t.format == 10)
        for (std::uint32_t k = 0; k < size; k += 2) data[k] &= 0xC0;
      std::uint8_t* palette = ram + kPaletteAt + i * 0x400;
      // Random past the 200 declared entries as well, so an index that wrongly read beyond them
      // would show a colour instead of transparent black.
      for (std::size_t k = 0; k < 0x400; ++k) palette[k] = next();
      GXInitTlutObj(&tluts[i], palette, std::uint32_t(t.tlutFormat), 200);
      // The palette formats sit at table positions 11 to 19, which map to slots 11 to 15 and 0 to
      // 3, so no two share one.
      GXLoadTlut(&tluts[i], std::uint32_t(i % 16));
      GXInitTexObjCI(&obj, data, kTex, kTex, t.format, 0, 0, false, std::uint32_t(i % 16));
      expected.push_back(python_decode(t.format, kTex, kTex, data, size, t.tlutFormat, 200, palette));
    } else {
      // An RGB5A3 texel with 4-bit colour and alpha 7 (255) would come back
      // from a copy in the 5-bit form; keep such texels below it.
      if (t.format == 5)
        for (std::uint32_t k = 0; k < size; k += 2)
          if ((data[k] & 0xF0) == 0x70) data[k] &= 0xEF;
      // Comes after the masking above, so that the decoder sees the same bytes as the renderer: a
      // high byte of 0x7C has become 0x6C, alpha 7 lowered to 6.
      GXInitTexObj(&obj, data, kTex, kTex, t.format, 0, 0, false);
      expected.push_back(python_decode(t.format, kTex, kTex, data, size));
    }
    draw_textured(obj, float(cell_x(i)), float(cell_y(i)));
  }
  GXDrawDone();
  r.end();
  for (const std::string& e : r.take_errors()) ADD_FAILURE() << "textures from RAM: " << e;
  const std::vector<std::uint8_t> efb = r.read(r.colour_target());
  for (std::size_t i = 0; i < std::size(kRamTextures); ++i) {
    const std::string got = cell_pixels(efb, cell_x(i), cell_y(i));
    if (got != expected[i]) ADD_FAILURE() << kRamTextures[i].name << " from RAM: " << first_difference(got, expected[i]);
  }

  // Each copy format copies the drawn texture its bytes are read back as (so
  // the copy loses nothing), then a texture object of that format at the
  // copy's address draws the copy: the decode of what the readback wrote.
  const auto source_of = [](std::uint32_t textureFormat) {
    for (std::size_t i = 0; i < std::size(kRamTextures); ++i)
      if (kRamTextures[i].format == textureFormat) return i;
    // Not reached by the lookups below: the formats in kCopyReads, and I8, are all in the table. A
    // new reading format needs an entry there, or it would quietly copy the I4 picture.
    return std::size_t(0);
  };
  // The copies need the picture in the EFB of the frame they are made in, so it is drawn anew from
  // the unchanged RAM.
  r.begin();
  // The same picture again, then the copies of it.
  corvath::testing::GxPixelSpace();
  GXSetPixelFmt(1, 0);
  GXSetAlphaUpdate(true);
  for (std::size_t i = 0; i < std::size(kRamTextures); ++i) {
    const RamTexture& t = kRamTextures[i];
    GXTexObj_ obj;
    std::uint8_t* data = ram + (i + 1) * kTexStride;
    if (t.tlutFormat >= 0) {
      GXLoadTlut(&tluts[i], std::uint32_t(i % 16));
      GXInitTexObjCI(&obj, data, kTex, kTex, t.format, 0, 0, false, std::uint32_t(i % 16));
    } else {
      GXInitTexObj(&obj, data, kTex, kTex, t.format, 0, 0, false);
    }
    draw_textured(obj, float(cell_x(i)), float(cell_y(i)));
  }
  // With no vertical filter and both edges clamped, a copy depends on the rows of its own cell and
  // on nothing from its neighbours.
  GXSetCopyFilter(false, nullptr, false, nullptr);
  GXSetCopyClamp(3);
  for (std::size_t i = 0; i < std::size(kCopyReads); ++i) {
    const std::size_t from = source_of(kCopyReads[i].textureFormat);
    GXSetTexCopySrc(std::uint16_t(cell_x(from)), std::uint16_t(cell_y(from)), kTex, kTex);
    GXSetTexCopyDst(kTex, kTex, kCopyReads[i].copyFormat, false);
    // No clear here either, since several copy formats take the same picture as their source.
    GXCopyTex(ram + kCopiesAt + i * kTexStride, false);
  }
  // Colour-indexed copies of the I8 picture: no bytes in RAM; drawn through a
  // palette, each texel is the entry its red level selects.
  constexpr std::uint32_t kIndexedCopies[] = {8, 9, 10};
  // The 24 copies end at exactly 0xC0000, where these begin. The three palettes of 0x200 bytes lie
  // between the earlier palettes, which end at 0x85000, and the copies at 0x90000. Adding to
  // kCopyReads means moving the indexed area.
  constexpr std::size_t kIndexedAt = 0xC0000, kIndexedPalettesAt = 0x88000;
  const std::size_t i8 = source_of(1);
  for (std::size_t j = 0; j < std::size(kIndexedCopies); ++j) {
    GXSetTexCopySrc(std::uint16_t(cell_x(i8)), std::uint16_t(cell_y(i8)), kTex, kTex);
    GXSetTexCopyDst(kTex, kTex, kIndexedCopies[j], false);
    GXCopyTex(ram + kIndexedAt + j * kTexStride, false);
  }
  // Has to precede the loop below, which decodes the copies straight from guest RAM.
  EXPECT_TRUE(halden_flush_efb_copies_to_ram());
  // Over the pictures: each copy drawn through its reading format.
  std::vector<std::string> fromCopies;
  for (std::size_t i = 0; i < std::size(kCopyReads); ++i) {
    std::uint8_t* dest = ram + kCopiesAt + i * kTexStride;
    const std::uint32_t tf = kCopyReads[i].textureFormat;
    // The expected picture comes from the bytes the renderer wrote, so this part tests that
    // drawing a copy agrees with its own RAM contents. Whether those bytes are right is the
    // business of sweep_copies.
    fromCopies.push_back(python_decode(tf, kTex, kTex, dest, GXGetTexBufferSize(kTex, kTex, tf, false, 0)));
    GXTexObj_ obj;
    GXInitTexObj(&obj, dest, kTex, kTex, tf, 0, 0, false);
    // Rows start at 200, clear of the source pictures, which end at row 71.
    draw_textured(obj, float(cell_x(i)), float(200 + cell_y(i)));
  }
  std::vector<GXTlutObj> palettes(3);
  std::vector<std::string> fromIndexed;
  for (std::size_t j = 0; j < std::size(kIndexedCopies); ++j)
    for (std::uint32_t tf = 0; tf < 3; ++tf) {
      std::uint8_t* palette = ram + kIndexedPalettesAt + tf * 0x200;
      // The three palettes are filled and loaded once and shared by the three copy formats. Slots
      // 16 to 18 keep them apart from the palettes loaded in slots 0 to 15.
      if (j == 0) {
        for (std::size_t k = 0; k < 0x200; ++k) palette[k] = next();
        GXInitTlutObj(&palettes[tf], palette, tf, 256);
        GXLoadTlut(&palettes[tf], 16 + tf);
      }
      // Here the decoder works from the I8 texture that was copied plus the palette, because the
      // copy has no bytes of its own to decode.
      const auto e = corvath::testing::RunProcess(
          {"python3", kDecoder, "indexed-copy", std::to_string(kIndexedCopies[j]), std::to_string(kTex),
           std::to_string(kTex), std::to_string(tf)},
          hex(ram + (i8 + 1) * kTexStride, GXGetTexBufferSize(kTex, kTex, 1, false, 0)) + "\n" + hex(palette, 0x200) +
              "\n");
      EXPECT_EQ(e.exitCode, 0) << e.err;
      fromIndexed.push_back(e.out.substr(0, e.out.find('\n')));
      GXTexObj_ obj;
      // The object names the copy's address and the same indexed format, and the palette slot
      // alone changes between the three drawings.
      GXInitTexObjCI(&obj, ram + kIndexedAt + j * kTexStride, kTex, kTex, kIndexedCopies[j], 0, 0, false, 16 + tf);
      // Matches the order in which fromIndexed is filled: copy format index 2 with palette format
      // 1 is cell 7 in both.
      const std::size_t cell = j * 3 + tf;
      draw_textured(obj, float(cell_x(cell)), float(400 + cell_y(cell)));
    }
  GXDrawDone();
  r.end();
  for (const std::string& e : r.take_errors()) ADD_FAILURE() << "textures from copies: " << e;
  const std::vector<std::uint8_t> drawn = r.read(r.colour_target());
  for (std::size_t j = 0; j < std::size(kIndexedCopies); ++j)
    for (std::uint32_t tf = 0; tf < 3; ++tf) {
      const std::size_t cell = j * 3 + tf;
      const std::string got = cell_pixels(drawn, cell_x(cell), 400 + cell_y(cell));
      if (got != fromIndexed[cell])
        ADD_FAILURE() << "copy format " << kIndexedCopies[j] << " through palette format " << tf << ": "
                      << first_difference(got, fromIndexed[cell]);
      // The slot was never filled, so it still holds the zeros the pages were mapped with, and a
      // non-zero byte means the copy wrote RAM. This depends on the sweep having its process to
      // itself.
      for (std::size_t k = 0; k < kTexStride; ++k)
        if (ram[kIndexedAt + j * kTexStride + k] != 0) {
          ADD_FAILURE() << "copy format " << kIndexedCopies[j] << " wrote RAM at byte " << k;
          break;
        }
    }
  for (std::size_t i = 0; i < std::size(kCopyReads); ++i) {
    const std::string got = cell_pixels(drawn, cell_x(i), 200 + cell_y(i));
    if (got != fromCopies[i])
      ADD_FAILURE() << "copy format 0x" << std::hex << kCopyReads[i].copyFormat << " read as " << std::dec
                    << kCopyReads[i].textureFormat << ": " << first_difference(got, fromCopies[i]);
  }
}

}  // namespace

// Each renderer runs in a process of its own: the GX layer's pipeline-state
// slots outlive a renderer and would hand the second one ids it never made.
void run_child(const std::string& test) {
  for (const char* renderer : {"GpuDouble", "FrameEncoder"}) {
    // The test binary runs itself with a filter for one child. The DISABLED_ prefix keeps children
    // out of an ordinary run, hence the flag that lets them through here. A child's name must be
    // DISABLED_ plus the test plus the renderer name.
    const auto r = corvath::testing::RunProcess({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                                 "--gtest_filter=ConformanceSweepChild.DISABLED_" + test + renderer});
    EXPECT_EQ(r.exitCode, 0) << renderer << "\n" << r.out << r.err;
    // A filter that matches nothing can still exit with 0, so a renamed child would seem to pass;
    // the summary line proves that one test really ran.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << renderer << "\n" << r.out;
  }
}

TEST(ConformanceSweep, TextureFormatsFromRamAndFromCopies) { run_child("Textures"); }
TEST(ConformanceSweepChild, DISABLED_TexturesGpuDouble) {
  DoubleRenderer r;
  sweep_textures(r);
}
TEST(ConformanceSweepChild, DISABLED_TexturesFrameEncoder) {
  ProductionRenderer r;
  sweep_textures(r);
}

TEST(ConformanceSweep, CopyFormatsUnderEveryPixelFormat) { run_child("Copies"); }
TEST(ConformanceSweepChild, DISABLED_CopiesGpuDouble) {
  DoubleRenderer r;
  sweep_copies(r);
}
TEST(ConformanceSweepChild, DISABLED_CopiesFrameEncoder) {
  ProductionRenderer r;
  sweep_copies(r);
}

namespace {

// Stage 0 samples texture map 0 through a coordinate generated from the position.
void use_texture_map_0() {
  GXState& s = g_gxState;
  s.numTexGens = 1;
  s.texGens[0] = TexGen{};
  s.texGens[0].src = 0;  // position
  s.tevStages[0].texCoordId = 0;
  s.tevStages[0].texMapId = 0;
}

// Map 0, 256 x 256, at the centre of texel (s, t) for every fragment (the
// texture matrix keeps only its translation); indirect stage 0 reads map 1.
void use_indirect_maps(double s0, double t0) {
  GXState& s = g_gxState;
  use_texture_map_0();
  // Matrix number 30 is the first texture matrix, the one filled in on the next line.
  s.texGens[0].mtx = 30;
  // With s0 = 10 the coordinate is 10.5 / 256, which scaled by 256 is 10.5, the middle of texel
  // 10. Aiming at the centre keeps rounding from picking a neighbour.
  s.texMtxs[0] = Mat3x4{{{0, 0, 0, float((s0 + 0.5) / 256.0)}, {0, 0, 0, float((t0 + 0.5) / 256.0)}, {0, 0, 0, 1}}};
  // The scale holds the size less one, so 255 here and 256 below describe the same texture.
  s.texCoordScales[0].scaleS = s.texCoordScales[0].scaleT = 255;
  s.textures[0].texObj.width = s.textures[0].texObj.height = 256;
  s.numIndStages = 1;
  s.indStages[0] = IndStage{0, 1, 0, 0};
}

// One texel from four consecutive case values starting at index at; whatever the coordinate,
// sampling gives that colour.
gxgpu::Image flat_image(const std::vector<double>& v, std::size_t at) {
  return {1, 1, {std::uint8_t(v[at]), std::uint8_t(v[at + 1]), std::uint8_t(v[at + 2]), std::uint8_t(v[at + 3])}};
}

// 256 x 256 texels whose colour names them: (x, y, x + y, 255).
const gxgpu::Image& coordinate_image() {
  // Built once and shared by the indirect cases. The output colour reveals which texel was
  // sampled; the blue sum wraps at 256, so texel (200, 100) is (200, 100, 44, 255).
  static const gxgpu::Image image = [] {
    gxgpu::Image i{256, 256, {}};
    for (std::uint32_t y = 0; y < 256; ++y)
      for (std::uint32_t x = 0; x < 256; ++x)
        i.rgba.insert(i.rgba.end(), {std::uint8_t(x), std::uint8_t(y), std::uint8_t(x + y), 255});
    return i;
  }();
  return image;
}

// The texture maps of the cases that sample.
std::vector<gxgpu::Image> tev_textures(const tevcells::Case& c) {
  // The offsets follow the layout of a case's numbers as apply_sweep_case reads them, so the two
  // have to change together. A swap case samples only when its first number is 1. An indirect case
  // keeps its map 1 texel at 13 in the one-stage form and at 18 in the two-stage form.
  if (c.kind == "swap" && c.in[0] == 1) return {flat_image(c.in, 5)};
  if (c.kind == "texin") return {flat_image(c.in, 4)};
  if (c.kind == "ztex") return {flat_image(c.in, 3)};
  if (c.kind == "ind") return {coordinate_image(), flat_image(c.in, c.in[0] == 0 ? 13 : 18)};
  return {};
}

std::optional<std::array<float, 3>> sweep_normal(const tevcells::Case& c) {
  // Values 10 to 12 lie between the ambient colour and the first light; cases of other kinds are
  // drawn without a normal.
  if (c.kind != "lit") return std::nullopt;
  return std::array<float, 3>{float(c.in[10]), float(c.in[11]), float(c.in[12])};
}

// The sweep's kinds of tev_reference.py: stage chains through the registers,
// the raster and texture swap tables, the texture as an input, z textures,
// lit channels, fog range adjustment and indirect texturing.
void apply_sweep_case(const tevcells::Case& c, std::uint8_t color[4], float& depth) {
  // Each case builds on the same base state, so nothing set for one kind carries over to the next.
  tevcells::base_state();
  GXState& s = g_gxState;
  const auto& v = c.in;
  // Only the fog range cases replace this depth.
  depth = 0.5f;
  if (c.kind == "chain") {
    // Inputs and outputs as tev_reference.py's CHAIN_COLOR and CHAIN_ALPHA.
    const TevPass colour[4] = {{10, 14, 2, 15}, {2, 4, 14, 2}, {4, 6, 2, 4}, {6, 2, 4, 6}};
    const TevPass alpha[4] = {{5, 6, 1, 7}, {1, 2, 6, 1}, {2, 3, 1, 2}, {3, 1, 2, 3}};
    // Stages 0 to 2 write registers 1 to 3, and the next stage takes that register as its first
    // input: colour inputs 2, 4 and 6 are registers 1, 2 and 3. The last stage writes register 0,
    // the one that is shown.
    const u32 out[4] = {1, 2, 3, 0};
    s.numTevStages = 4;
    for (u32 i = 0; i < 4; ++i)
      tevcells::set_stage(i, u32(v[4 * i]), u32(v[4 * i + 1]), u32(v[4 * i + 2]), v[4 * i + 3] != 0, colour[i],
                          alpha[i], out[i]);
    // Values 0 to 15 were the stages' settings, four a stage; 16 to 19 are the konst colour, 20 to
    // 31 the three registers' starting values and 32 to 35 the raster colour.
    s.kcolors[0] = tevcells::bytes(v, 16);
    s.colorRegs[1] = tevcells::bytes(v, 20);
    s.colorRegs[2] = tevcells::bytes(v, 24);
    s.colorRegs[3] = tevcells::bytes(v, 28);
    for (int i = 0; i < 4; ++i) color[i] = std::uint8_t(v[32 + i]);
  } else if (c.kind == "swap" && v[0] == 0) {
    tevcells::set_stage(0, 0, 0, 0, true, {15, 15, 15, 10}, {7, 7, 7, 5});
    // The case's channel order goes into table 1, and the stage selects that table for its raster
    // input. The stage passes the raster colour through unchanged, so the output is the swapped
    // colour itself.
    s.tevSwapTable[1] = {u32(v[1]), u32(v[2]), u32(v[3]), u32(v[4])};
    s.tevStages[0].tevSwapRas = 1;
    for (int i = 0; i < 4; ++i) color[i] = std::uint8_t(v[5 + i]);
  } else if (c.kind == "swap") {
    use_texture_map_0();
    tevcells::set_stage(0, 0, 0, 0, true, {15, 15, 15, 8}, {7, 7, 7, 4});
    s.tevSwapTable[2] = {u32(v[1]), u32(v[2]), u32(v[3]), u32(v[4])};
    // The same for the texture input, through table 2.
    s.tevStages[0].tevSwapTex = 2;
  } else if (c.kind == "ztex") {
    use_texture_map_0();
    tevcells::set_stage(0, 0, 0, 0, true, {15, 15, 15, 10}, {7, 7, 7, 5});
    s.zTexOp = u32(v[0]);
    s.zTexFmt = u8(v[1]);
    s.zTexBias = u32(v[2]);
    // The depth compare has to come after texturing, because the z texture decides the depth that
    // is compared.
    s.zCompLoc = false;
    for (int i = 0; i < 4; ++i) color[i] = std::uint8_t(v[7 + i]);
  } else if (c.kind == "lit") {
    tevcells::set_stage(0, 0, 0, 0, true, {15, 15, 15, 10}, {7, 7, 7, 5});
    s.vtxDesc[GX_VA_NRM] = GX_DIRECT;
    s.vtxFmts[0][GX_VA_NRM] = {GX_NRM_XYZ, GX_F32, 0};
    // Channels 0 and 2 are the colour and the alpha of raster colour 0, set alike so that the
    // output's alpha is lit too.
    for (u32 ch : {0u, 2u}) {
      s.colorChannelConfig[ch] = ColorChannelConfig{};
      s.colorChannelConfig[ch].lightingEnabled = true;
      s.colorChannelConfig[ch].diffFn = u32(v[0]);
      s.colorChannelConfig[ch].attnFn = u32(v[1]);
      // Bits 0 and 1: the two lights filled in below.
      s.colorChannelState[ch].lightMask = 3;
      s.colorChannelState[ch].matColor = tevcells::bytes(v, 2);
      s.colorChannelState[ch].ambColor = tevcells::bytes(v, 6);
    }
    for (int i = 0; i < 2; ++i) {
      Light& l = s.lights[i];
      l = Light{};
      for (int k = 0; k < 3; ++k) {
        // Light 1 reads its position from 19 to 21, direction from 22 to 24, colour from 29 to 32,
        // angle attenuation from 39 to 41 and distance attenuation from 42 to 44.
        l.pos[k] = float(v[13 + 6 * i + k]);
        l.dir[k] = float(v[16 + 6 * i + k]);
        l.cosAtt[k] = float(v[33 + 6 * i + k]);
        l.distAtt[k] = float(v[36 + 6 * i + k]);
      }
      l.color = tevcells::bytes(v, 25 + 4 * i);
    }
    // The lights were written straight into the state, past the GX calls, so the change is flagged
    // by hand.
    s.lightsDirty = true;
  } else if (c.kind == "fogrange") {
    tevcells::set_stage(0, 0, 0, 0, true, {15, 15, 15, 14}, {7, 7, 7, 6});
    s.fog.type = u32(v[0]);
    s.fog.aUnscaled = float(v[1]);
    s.fog.bMagnitude = u32(v[2]);
    s.fog.bShift = u32(v[3]);
    s.fog.c = float(v[4]);
    // The viewport's horizontal scale spans the 128-pixel grid; the centre
    // register (342 + 64) puts the middle of the range at its middle.
    s.xfViewport[0] = 64.0f;
    // Bit 10 switches the range adjustment on; the bits below it hold the centre.
    s.fogRangeRegs[0] = (342 + 64) | 1u << 10;
    // Two 12-bit factors to a register, the first of the pair in the upper half: values 5 and 6
    // fill the first register and 13 and 14 the fifth.
    for (u32 k = 0; k < 5; ++k) s.fogRangeRegs[1 + k] = u32(v[5 + 2 * k]) << 12 | u32(v[6 + 2 * k]);
    s.fog.color = {float(v[15]) / 255.0f, float(v[16]) / 255.0f, float(v[17]) / 255.0f, 1.0f};
    depth = float(v[18]);
    s.kcolors[0] = {float(v[19]) / 255.0f, float(v[20]) / 255.0f, float(v[21]) / 255.0f, 1.0f};
  } else if (c.kind == "ind" && v[0] == 0) {
    // Map 0 (256 x 256) at a constant coordinate, wrapped and displaced through
    // a static or dynamic matrix by the indirect texel of map 1; the bump alpha
    // as raster alpha.
    use_indirect_maps(v[11], v[12]);
    TevStage& t = s.tevStages[0];
    tevcells::set_stage(0, 0, 0, 0, true, {15, 15, 15, 8}, {7, 7, 7, 5});
    t.channelId = 7;  // bump alpha
    t.indTexStage = 0;
    t.indFormat = u32(v[1]);
    t.indBiasSel = u32(v[2]);
    t.indAlphaSel = u32(v[3]);
    t.indMtxId = u32(v[4]);
    t.indWrapS = u32(v[18]);
    t.indWrapT = u32(v[19]);
    // Static matrices are numbered 1 to 3, and the dynamic forms 5 to 7 and 9 to 11 refer to the
    // same three. Number 6 gives (6 - 1) % 4 = 1, the second matrix, whose scale exponent the
    // dynamic forms use too.
    IndTexMtx& m = s.indTexMtxs[(u32(v[4]) - 1) % 4];
    for (int col = 0; col < 3; ++col)
      for (int row = 0; row < 2; ++row) m.mtx[col][row] = float(v[5 + col * 2 + row]);
    m.scaleExp = std::int8_t(v[17]);
  } else if (c.kind == "ind") {
    use_indirect_maps(v[16], v[17]);
    s.numTevStages = 2;
    // Stage 0 outputs black and samples no map; it is there for the indirect offset it computes,
    // which stage 1 adds to its own before sampling map 0.
    tevcells::set_stage(0, 0, 0, 0, true, {15, 15, 15, 15}, {7, 7, 7, 7});
    tevcells::set_stage(1, 0, 0, 0, true, {15, 15, 15, 8}, {7, 7, 7, 5});
    for (u32 i = 0; i < 2; ++i) {
      TevStage& t = s.tevStages[i];
      t.texCoordId = 0;
      t.texMapId = i == 1 ? 0 : 0xFF;
      t.channelId = 7;
      t.indTexStage = 0;
      t.indFormat = u32(v[1]);
      t.indBiasSel = u32(v[2]);
      t.indAlphaSel = i == 1 ? u32(v[3]) : 0;
      // Stage 0 uses the first matrix and stage 1 the second, with elements at 4 to 9 and 10 to 15
      // and one shared scale exponent at 22.
      t.indMtxId = 1 + i;
      t.indAddPrev = i == 1;
      IndTexMtx& m = s.indTexMtxs[i];
      for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 2; ++row) m.mtx[col][row] = float(v[4 + 6 * i + col * 2 + row]);
      m.scaleExp = std::int8_t(v[22]);
    }
  } else if (c.kind == "texin") {
    // Texture, konst and raster all feed the one stage; the texel itself is at values 4 to 7,
    // taken by tev_textures.
    use_texture_map_0();
    tevcells::set_stage(0, u32(v[0]), u32(v[1]), u32(v[2]), v[3] != 0, {8, 10, 14, 9}, {4, 5, 6, 4});
    s.kcolors[0] = tevcells::bytes(v, 8);
    for (int i = 0; i < 4; ++i) color[i] = std::uint8_t(v[12 + i]);
  } else {
    // A kind added to the reference without a branch here fails loudly instead of comparing the
    // base state.
    ADD_FAILURE() << "unknown kind " << c.kind;
  }
}

}  // namespace

TEST(ConformanceSweep, TevCellsEqualTheReference) {
  ASSERT_STREQ(std::getenv("EGL_PLATFORM"), "surfaceless");
  const std::vector<tevcells::Case> cases = tevcells::load_cases({"--sweep"});
  // Keeps an empty or shortened case list from passing without having tested much.
  ASSERT_GT(cases.size(), 60u);
  tevcells::draw_and_compare(
      cases, apply_sweep_case, [](const tevcells::Case& c) { return c.kind == "lit" || c.kind == "fogrange" ? 1 : 0; },
      tev_textures, sweep_normal, [](const tevcells::Case& c) { return c.kind == "fogrange"; });
}

namespace {

// ---- field values that name nothing: each draws as its nearest named value,
// or is left out, and says so once ----

constexpr std::uint32_t kW = 640, kH = 480;
// Red, green and blue are all non-zero because the test takes a black pixel to mean that nothing
// was drawn.
constexpr std::uint8_t kQuadColour[4] = {200, 120, 40, 255};

// Builds the vertex arrays and the texture once. Null means the guest pages could not be mapped;
// the accessors below add offsets without checking, so the test asserts on this function first.
std::uint8_t* ram_for_reserved() {
  static std::uint8_t* ram = [] {
    std::uint8_t* r = guest_pages(1 << 20);
    if (!r) return r;
    // Guest memory is big-endian, so the top byte goes first: 1.0f is stored as 3F 80 00 00.
    const auto put_f32 = [](std::uint8_t* p, float f) {
      const std::uint32_t v = std::bit_cast<std::uint32_t>(f);
      for (int b = 0; b < 4; ++b) p[b] = std::uint8_t(v >> (24 - 8 * b));
    };
    // Corners (100, 100)-(300, 300) and their colours, normals and coordinates 0-2.
    const float corners[4][2] = {{100, 100}, {300, 100}, {300, 300}, {100, 300}};
    const float st[4][2] = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
    for (int i = 0; i < 4; ++i) {
      put_f32(r + 0x1000 + 12 * i, corners[i][0]);
      put_f32(r + 0x1000 + 12 * i + 4, corners[i][1]);
      put_f32(r + 0x1000 + 12 * i + 8, -0.5f);
      std::memcpy(r + 0x2000 + 4 * i, kQuadColour, 4);
      put_f32(r + 0x3000 + 12 * i, 0);
      put_f32(r + 0x3000 + 12 * i + 4, 0);
      put_f32(r + 0x3000 + 12 * i + 8, 1);
      put_f32(r + 0x4000 + 8 * i, st[i][0]);
      put_f32(r + 0x4000 + 8 * i + 4, st[i][1]);
    }
    // An 8 x 8 I8 texture, a gradient: two tiles of 8 x 4 texels.
    for (std::uint32_t y = 0; y < 8; ++y)
      for (std::uint32_t x = 0; x < 8; ++x) r[0x10000 + (y / 4) * 32 + (y % 4) * 8 + x] = std::uint8_t(40 + 20 * x + 5 * y);
    return r;
  }();
  return ram;
}
std::uint8_t* positions() { return ram_for_reserved() + 0x1000; }
std::uint8_t* colours() { return ram_for_reserved() + 0x2000; }
std::uint8_t* normals() { return ram_for_reserved() + 0x3000; }
std::uint8_t* coordinates() { return ram_for_reserved() + 0x4000; }
// Texel (3, 5) is at byte 32 + 8 + 3 = 43 with the value 40 + 60 + 25 = 125. Values run from 40 to
// 215, so they fit a byte and no texel draws black.
std::uint8_t* texels() { return ram_for_reserved() + 0x10000; }

// The same corners as the position array in guest RAM, so a quad sent directly covers the same
// pixels as an indexed one.
constexpr float kCorners[4][2] = {{100, 100}, {300, 100}, {300, 300}, {100, 300}};
// Reaching 2 repeats the texture twice each way, which makes the wrap mode visible in the picture.
constexpr float kSt[4][2] = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};

void colour_quad() {
  GXBegin(GX_QUADS, 0, 4);
  for (const auto& c : kCorners) {
    GXPosition3f32(c[0], c[1], -0.5f);
    GXColor4u8(kQuadColour[0], kQuadColour[1], kQuadColour[2], kQuadColour[3]);
  }
  GXEnd();
}

// Stage 0's alpha is konst alpha `sel` (K0 is red 170), shown by stage 1 as the colour.
void konst_alpha_quad(std::uint32_t sel) {
  corvath::testing::SetUpColouredQuads();
  GXSetTevKColor(0, {170, 20, 20, 255});
  GXSetNumTevStages(2);
  GXSetTevAlphaIn(0, 7, 7, 7, 6);
  GXSetTevKAlphaSel(0, sel);
  GXSetTevOrder(1, 0xFF, 0xFF, 4);
  // Colour input 1 is the previous stage's alpha, so the konst alpha under test appears as grey:
  // K0's red of 170 gives (170, 170, 170), clearly apart from its alpha of 255.
  GXSetTevColorIn(1, 15, 15, 15, 1);
  GXSetTevAlphaIn(1, 7, 7, 7, 0);
  GXSetTevColorOp(1, 0, 0, 0, true, 0);
  GXSetTevAlphaOp(1, 0, 0, 0, true, 0);
  colour_quad();
}

// Map `map` holds the gradient, wrapping (s, t); stage 0 replaces the colour
// with it through coordinate 0 from TEX0; format 1 sends float positions and
// coordinates (indexed coordinates in `texType` when it is not direct).
void textured(std::uint32_t wrapS = 1, std::uint32_t wrapT = 1, std::uint32_t map = 0) {
  corvath::testing::GxPixelSpace();
  // Static, one object per map, so they outlive the call; map has to be 0 or 1.
  static GXTexObj_ obj[2];
  GXInitTexObj(&obj[map], texels(), 8, 8, 1, wrapS, wrapT, false);
  GXInitTexObjLOD(&obj[map], 0, 0, 0, 0, 0, false, false, 0);
  GXLoadTexObj(&obj[map], map);
  GXSetNumTexGens(1);
  // Coordinate 0 is TEX0 through the identity matrix, so the quad's own coordinates reach the
  // texture unchanged.
  GXSetTexCoordGen2(0, 1, 4, 60, false, 125);
  GXSetNumChans(0);
  GXSetNumTevStages(1);
  GXSetTevOrder(0, 0, 0, 0xFF);
  GXSetTevOp(0, 3);
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
  GXSetVtxAttrFmt(1, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(1, GX_VA_TEX0, 1, GX_F32, 0);
}

void textured_quad() {
  // Vertex format 1 as textured() set it up, with the position before the texture coordinate.
  GXBegin(GX_QUADS, 1, 4);
  for (int i = 0; i < 4; ++i) {
    GXPosition3f32(kCorners[i][0], kCorners[i][1], -0.5f);
    GXTexCoord2f32(kSt[i][0], kSt[i][1]);
  }
  GXEnd();
}

// Stage 0 takes map 0 at coordinate 0 moved by indirect stage 0 (map 1).
void indirect(std::uint32_t scale, std::uint32_t matrix, std::uint32_t wrap) {
  // Map 1 is loaded first, then the second call loads map 0 and sets the same single-texture stage
  // again; both maps hold the gradient. The indirect settings come after, on top of that stage.
  textured(1, 1, 1);
  textured();
  GXSetNumIndStages(1);
  GXSetIndTexOrder(0, 0, 1);
  // The s scale alone carries the value under test; t stays at the largest named scale.
  GXSetIndTexCoordScale(0, scale, 8);
  const float m[2][3] = {{0.5f, 0, 0}, {0, 0.5f, 0}};
  // Matrix number 1 is the first one; the cases that test the scale or the wrap select it.
  GXSetIndTexMtx(1, m, 0);
  GXSetTevIndirect(0, 0, 0, 0, matrix, wrap, 0, false, false, 0);
}

// Format 0 with `attr` indexed (8-bit) in component type `type`, the other of
// position and colour direct.
void indexed(std::uint32_t attr, std::uint32_t type) {
  corvath::testing::SetUpColouredQuads();
  // Drops the descriptors the helper just set, so that what follows fully defines the vertex.
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, attr == GX_VA_POS ? GX_INDEX8 : GX_DIRECT);
  GXSetVtxDesc(GX_VA_CLR0, attr == GX_VA_CLR0 ? GX_INDEX8 : GX_DIRECT);
  if (attr == GX_VA_NRM) GXSetVtxDesc(GX_VA_NRM, GX_INDEX8);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, attr == GX_VA_POS ? type : GX_F32, 0);
  GXSetVtxAttrFmt(0, GX_VA_CLR0, GX_CLR_RGBA, attr == GX_VA_CLR0 ? type : GX_RGBA8, 0);
  GXSetVtxAttrFmt(0, GX_VA_NRM, GX_NRM_XYZ, type, 0);
  GXSetArray(GX_VA_POS, positions(), 48, 12, false);
  GXSetArray(GX_VA_CLR0, colours(), 16, 4, false);
  GXSetArray(GX_VA_NRM, normals(), 48, 12, false);
  GXBegin(GX_QUADS, 0, 4);
  // The hardware's attribute order is fixed: position, normal, then colour. The bytes sent must
  // follow it and match the descriptors above, or the vertices would be misread.
  for (std::uint8_t i = 0; i < 4; ++i) {
    if (attr == GX_VA_POS) GXPosition1x8(i);
    else GXPosition3f32(kCorners[i][0], kCorners[i][1], -0.5f);
    if (attr == GX_VA_NRM) GXNormal1x8(i);
    if (attr == GX_VA_CLR0) GXColor1x8(i);
    else GXColor4u8(kQuadColour[0], kQuadColour[1], kQuadColour[2], kQuadColour[3]);
  }
  GXEnd();
}

// The test calls draw(true) for the reserved value, then, if drawn is set, draw(false) for the
// named value whose picture must match.
struct ReservedCase {
  const char* name;
  const char* warning;  // what the reserved value logs, once; its named twin logs nothing
  bool drawn;           // false: the draw is left out and the frame stays black
  void (*draw)(bool reserved);
};

const ReservedCase kReservedCases[] = {
    {"konst colour 8 as 1/8", "invalid kcSel 8", true,
     [](bool r) {
       corvath::testing::SetUpColouredQuads();
       GXSetTevColorIn(0, 15, 15, 15, 14);
       // Konst selection 7 is the named 1/8, so both pictures should show the same dark grey.
       GXSetTevKColorSel(0, r ? 8 : 7);
       colour_quad();
     }},
    {"konst colour 11 as K0", "invalid kcSel 11", true,
     [](bool r) {
       corvath::testing::SetUpColouredQuads();
       GXSetTevKColor(0, {90, 180, 250, 255});
       GXSetTevColorIn(0, 15, 15, 15, 14);
       GXSetTevKColorSel(0, r ? 11 : 12);
       colour_quad();
     }},
    {"konst alpha 8 as 1/8", "invalid kaSel 8", true, [](bool r) { konst_alpha_quad(r ? 8 : 7); }},
    {"konst alpha 15 as K0 red", "invalid kaSel 15", true, [](bool r) { konst_alpha_quad(r ? 15 : 16); }},
    {"indirect scale 9 as 8", "unhandled indirect scale 9", true,
     [](bool r) {
       indirect(r ? 9 : 8, 1, 0);
       textured_quad();
     }},
    {"indirect matrix 12 as none", "invalid indirect matrix 12", true,
     [](bool r) {
       indirect(0, r ? 12 : 0, 0);
       textured_quad();
     }},
    {"indirect wrap 7 as 6", "invalid indirect wrap 7", true,
     [](bool r) {
       indirect(0, 1, r ? 7 : 6);
       textured_quad();
     }},
    {"indexed position type 5 as f32", "fetch_attr: Unimplemented GXCompType(5) for GX_VA_POS", true,
     [](bool r) { indexed(GX_VA_POS, r ? 5 : GX_F32); }},
    {"indexed position type 6 as f32", "fetch_attr: Unimplemented GXCompType(6) for GX_VA_POS", true,
     [](bool r) { indexed(GX_VA_POS, r ? 6 : GX_F32); }},
    {"indexed normal type 7 as f32", "fetch_attr: Unimplemented GXCompType(7) for GX_VA_NRM", true,
     [](bool r) { indexed(GX_VA_NRM, r ? 7 : GX_F32); }},
    {"indexed colour type 6 as RGBA8", "fetch_color_attr: Unimplemented GXCompType(6) for GX_VA_CLR0", true,
     [](bool r) { indexed(GX_VA_CLR0, r ? 6 : GX_RGBA8); }},
    {"indexed texture coordinate type 7 as f32", "fetch_attr: Unimplemented GXCompType(7) for GX_VA_TEX0", true,
     [](bool r) {
       textured();
       GXSetVtxDesc(GX_VA_TEX0, GX_INDEX8);
       GXSetVtxAttrFmt(1, GX_VA_TEX0, 1, r ? 7 : GX_F32, 0);
       GXSetArray(GX_VA_TEX0, coordinates(), 32, 8, false);
       GXBegin(GX_QUADS, 1, 4);
       for (std::uint8_t i = 0; i < 4; ++i) {
         GXPosition3f32(kCorners[i][0], kCorners[i][1], -0.5f);
         GXTexCoord1x8(i);
       }
       GXEnd();
     }},
    {"no position: left out", "unmapped vtx attr GX_VA_POS", false,
     [](bool) {
       corvath::testing::SetUpColouredQuads();
       // The setup commands have to be out before raw bytes go to the command stream. The
       // descriptor then has colour 0 direct and no position, so four vertices of 4 bytes make up
       // the 16 sent.
       GXDrawDone();
       // Colour 0 alone, and a quad of four colours.
       gxtest::run(gxtest::Stream().cp(0x50, 1u << 13).cp(0x60, 0).draw(0x80, 4, 16));
     }},
    {"wrap mode 3 from GXInitTexObj as mirror", "invalid wrap mode 3", true,
     [](bool r) {
       textured(r ? 3 : 2, 1);
       textured_quad();
     }},
    {"wrap mode 3 from a texture-mode write as mirror", "invalid wrap mode 3", true,
     [](bool r) {
       textured();
       // The texture's own mode word has to be out first, so that the raw write replaces it and
       // not the other way round. The word is 13 for the reserved wrap and 9 for mirror.
       GXDrawDone();
       // Map 0's mode word: nearest filters, the given wrap in t, repeat in s.
       gxtest::run(gxtest::Stream().bp(0x80, 1u | (r ? 3u : 2u) << 2));
       textured_quad();
     }},
};

}  // namespace

TEST(ConformanceSweep, ReservedFieldValuesDrawAsTheirNearestOrAreLeftOut) {
  const auto r = corvath::testing::RunProcess({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                               "--gtest_filter=ConformanceSweepChild.DISABLED_ReservedFieldValues"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

TEST(ConformanceSweepChild, DISABLED_ReservedFieldValues) {
  ASSERT_NE(ram_for_reserved(), nullptr) << "guest memory reservation is taken";
  auto dev = gxtest::GpuDevice::Open(WGPUBackendType_OpenGLES, kW, kH);
  // Draws one case from a full GX reset, so neither the previous case nor the other half of the
  // pair can influence it. The log counts below concern the latest frame, so they too depend on
  // that fresh start.
  const auto frame = [&](const ReservedCase& c, bool reserved) {
    gxtest::reset_gx();
    GXInit(nullptr, 0);
    dev->begin_frame();
    c.draw(reserved);
    GXDrawDone();
    std::vector<std::uint8_t> px = dev->end_frame();
    for (const std::string& e : dev->take_errors()) ADD_FAILURE() << c.name << (reserved ? "" : " (named)") << ": " << e;
    return px;
  };
  for (const ReservedCase& c : kReservedCases) {
    const std::vector<std::uint8_t> got = frame(c, true);
    // Exactly one line: none would mean the value was accepted silently, and more would mean the
    // warning repeats. On failure the message lists the warnings that did appear.
    EXPECT_EQ(gxtest::log_lines_with(c.warning).size(), 1u) << c.name << [] {
      std::string all;
      for (const gxtest::LogLine& l : gxtest::captured_log())
        if (l.level >= HALDEN_LOG_WARNING) all += "\n  " + l.text;
      return all;
    }();
    ASSERT_EQ(got.size(), std::size_t(kW) * kH * 4) << c.name;
    bool black = true;
    // Alpha is ignored, since a cleared frame may carry any alpha.
    for (std::size_t i = 0; i < got.size(); i += 4) black &= (got[i] | got[i + 1] | got[i + 2]) == 0;
    // A draw that is left out has no named twin, so a black frame and the single warning are all
    // there is to check.
    if (!c.drawn) {
      EXPECT_TRUE(black) << c.name;
      continue;
    }
    // Every pixel well inside the quad is drawn.
    for (std::uint32_t y = 110; y < 290; y += 6)
      for (std::uint32_t x = 110; x < 290; x += 6) {
        // Samples every sixth pixel, 10 pixels in from the quad's edges, so edge coverage does not
        // matter.
        const std::uint8_t* p = &got[(std::size_t(y) * kW + x) * 4];
        if ((p[0] | p[1] | p[2]) == 0) {
          ADD_FAILURE() << c.name << ": black at " << x << "," << y;
          // Ends both loops, so that an undrawn quad gives one message and not hundreds.
          y = x = 290;
        }
      }
    const std::vector<std::uint8_t> named = frame(c, false);
    // The named value must draw without the warning, which shows that the reserved value caused it
    // and not the rest of the setup.
    EXPECT_TRUE(gxtest::log_lines_with(c.warning).empty()) << c.name;
    // The whole frame is compared byte for byte; both come from the same device, so no tolerance
    // is needed.
    EXPECT_TRUE(got == named) << c.name << ": differs from the named value's picture";
  }
}
