// GX API calls drained through the command processor and the draw path into
// the GPU double on GL ES (llvmpipe): the pixels of a small scene against
// first_pixels_reference.py, which computes them from the scene.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "halden/guest_memory.h"
#include "halden/gx_api.h"
#include "halden/gx/gx_fifo.h"
#include "tests/gx/gx_gpu_device.h"
#include "tests/support/gx_pixel_space.h"
#include "tests/support/process.h"

using namespace halden;
using namespace halden::gx;

namespace {

const std::string kScript = std::string(CORVATH_TEST_SOURCE_ROOT) + "/gx/first_pixels_reference.py";

struct Quad {
  int x0, y0, x1, y1;
  std::uint8_t c[4];
};
struct Sample {
  int x, y, c[4], tol;
};
struct Scene {
  std::vector<std::uint16_t> texels;
  std::map<std::string, Quad> quads;
  std::vector<Sample> samples;
};

Scene load_scene() {
  auto r = corvath::testing::RunProcess({"python3", kScript});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  Scene s;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string head;
    w >> head;
    if (head == "tex") {
      unsigned v;
      while (w >> v) s.texels.push_back(std::uint16_t(v));
    } else if (head == "quad") {
      std::string name;
      Quad q;
      int c[4];
      w >> name >> q.x0 >> q.y0 >> q.x1 >> q.y1 >> c[0] >> c[1] >> c[2] >> c[3];
      for (int i = 0; i < 4; ++i) q.c[i] = std::uint8_t(c[i]);
      s.quads[name] = q;
    } else {
      Sample p;
      p.x = std::stoi(head);
      w >> p.y >> p.c[0] >> p.c[1] >> p.c[2] >> p.c[3] >> p.tol;
      s.samples.push_back(p);
    }
  }
  return s;
}

// Guest memory for the texels and arrays: the start of the reservation.
std::uint8_t* guest_pages(std::size_t size) {
  const HostRange g = guest_memory_reservation();
  void* p = mmap(reinterpret_cast<void*>(g.base), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return static_cast<std::uint8_t*>(p);
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}
void put_bef(std::uint8_t* p, float f) {
  std::uint32_t v;
  std::memcpy(&v, &f, 4);
  put_be32(p, v);
}

// Clockwise on screen (y down): top left, top right, bottom right, bottom left.
void corners(const Quad& q, bool clockwise, float out[4][2]) {
  const float cw[4][2] = {{float(q.x0), float(q.y0)}, {float(q.x1), float(q.y0)},
                          {float(q.x1), float(q.y1)}, {float(q.x0), float(q.y1)}};
  for (int i = 0; i < 4; ++i) {
    const int k = clockwise ? i : (4 - i) % 4;
    out[i][0] = cw[k][0];
    out[i][1] = cw[k][1];
  }
}

void flat_quad(const Quad& q, float z, bool clockwise = true) {
  float v[4][2];
  corners(q, clockwise, v);
  GXBegin(GX_QUADS, 0, 4);
  for (auto& p : v) {
    GXPosition3f32(p[0], p[1], z);
    GXColor4u8(q.c[0], q.c[1], q.c[2], q.c[3]);
  }
  GXEnd();
}

void pass_colour() {
  GXSetNumTexGens(0);
  GXSetTevOrder(0, 0xFF, 0xFF, 4);  // no coordinate, no map, COLOR0A0
  GXSetTevOp(0, 4);                 // PASSCLR
}

}  // namespace

TEST(GxFirstPixels, SceneMatchesTheReference) {
  const Scene scene = load_scene();
  ASSERT_EQ(scene.texels.size(), 16u);
  ASSERT_EQ(scene.quads.size(), 10u);
  std::uint8_t* guest = guest_pages(1 << 16);
  ASSERT_NE(guest, nullptr) << "guest memory reservation is taken";

  auto dev = gxtest::GpuDevice::Open(WGPUBackendType_OpenGLES, 640, 480);
  gxtest::reset_gx();
  gfx::g_mergedDrawCallCount = 0;
  GXInit(nullptr, 0);
  dev->begin_frame();

  // Texels (one RGB5A3 tile) and the flat quad's indexed arrays in guest memory.
  std::uint8_t* texels = guest;
  for (int i = 0; i < 16; ++i) {
    texels[2 * i] = std::uint8_t(scene.texels[i] >> 8);
    texels[2 * i + 1] = std::uint8_t(scene.texels[i]);
  }
  std::uint8_t* positions = guest + 0x100;
  std::uint8_t* colours = guest + 0x200;
  const Quad& q1 = scene.quads.at("QUAD1");
  float c1[4][2];
  corners(q1, true, c1);
  for (int i = 0; i < 4; ++i) {
    put_bef(positions + 12 * i, c1[i][0]);
    put_bef(positions + 12 * i + 4, c1[i][1]);
    put_bef(positions + 12 * i + 8, -0.5f);
  }
  std::memcpy(colours, q1.c, 4);

  corvath::testing::GxPixelSpace();
  GXSetNumTevStages(1);
  pass_colour();

  // Format 0: direct position and colour. Format 1: with a texture coordinate.
  // Format 2: indexed position and colour.
  corvath::testing::GxDirectColourVertices();
  GXSetVtxAttrFmt(1, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(1, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
  GXSetVtxAttrFmt(1, GX_VA_TEX0, 1, GX_F32, 0);  // ST
  GXSetVtxAttrFmt(2, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(2, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);

  // 1. A vertex-coloured quad from indexed arrays.
  GXSetVtxDesc(GX_VA_POS, GX_INDEX8);
  GXSetVtxDesc(GX_VA_CLR0, GX_INDEX8);
  GXSetArray(GX_VA_POS, positions, 48, 12, false);
  GXSetArray(GX_VA_CLR0, colours, 4, 4, false);
  GXBegin(GX_QUADS, 2, 4);
  for (std::uint8_t i = 0; i < 4; ++i) {
    GXPosition1x8(i);
    GXColor1x8(0);
  }
  GXEnd();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);

  // 2. The texture, sampled nearest and modulated by the vertex colour.
  GXTexObj_ tex;
  GXInitTexObj(&tex, texels, 4, 4, 5, 0, 0, false);  // RGB5A3, clamp
  GXInitTexObjLOD(&tex, 0, 0, 0, 0, 0, false, false, 0);
  GXLoadTexObj(&tex, 0);
  GXSetNumTexGens(1);
  GXSetTexCoordGen2(0, 1, 4, 60, false, 125);  // 2x4 from TEX0, no matrix
  GXSetTevOrder(0, 0, 0, 4);
  GXSetTevOp(0, 0);  // MODULATE
  GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
  {
    const Quad& q = scene.quads.at("TEXQ");
    float v[4][2];
    corners(q, true, v);
    const float st[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    GXBegin(GX_QUADS, 1, 4);
    for (int i = 0; i < 4; ++i) {
      GXPosition3f32(v[i][0], v[i][1], -0.5f);
      GXColor4u8(q.c[0], q.c[1], q.c[2], q.c[3]);
      GXTexCoord2f32(st[i][0], st[i][1]);
    }
    GXEnd();
  }
  GXSetVtxDesc(GX_VA_TEX0, GX_NONE);
  pass_colour();

  // 3. Source-alpha blending over the first quad.
  GXSetBlendMode(1, 4, 5, 0);
  flat_quad(scene.quads.at("ALPHAQ"), -0.5f);
  GXSetBlendMode(0, 4, 5, 0);

  // 4. Depth under LEQUAL: A, then B behind it, then C in front of it.
  GXSetZMode(true, 3, true);
  flat_quad(scene.quads.at("DEPTH_A"), -0.25f);
  flat_quad(scene.quads.at("DEPTH_B"), -0.75f);
  flat_quad(scene.quads.at("DEPTH_C"), -0.1f);
  GXSetZMode(false, 7, false);

  // 5. Back-face culling.
  GXSetCullMode(2);
  flat_quad(scene.quads.at("CULL_CW"), -0.5f, true);
  flat_quad(scene.quads.at("CULL_CCW"), -0.5f, false);
  GXSetCullMode(0);

  // 6. Two triangle draws with nothing between them. (The depth quads and the
  // culling pair merged too: nothing changed between them either.)
  GXFlush();
  GXDrawDone();
  const std::uint32_t mergedBefore = gfx::g_mergedDrawCallCount;
  {
    const Quad& q = scene.quads.at("TRIS");
    const float tri[2][3][2] = {{{float(q.x0), float(q.y0)}, {float(q.x1), float(q.y0)}, {float(q.x1), float(q.y1)}},
                                {{float(q.x0), float(q.y0)}, {float(q.x1), float(q.y1)}, {float(q.x0), float(q.y1)}}};
    for (const auto& t : tri) {
      GXBegin(GX_TRIANGLES, 0, 3);
      for (const auto& p : t) {
        GXPosition3f32(p[0], p[1], -0.5f);
        GXColor4u8(q.c[0], q.c[1], q.c[2], q.c[3]);
      }
      GXEnd();
    }
  }
  GXFlush();
  GXDrawDone();
  EXPECT_EQ(gfx::g_mergedDrawCallCount - mergedBefore, 1u);
  int mergedDraws = 0;
  for (const DrawData& d : dev->draws())
    if (d.vertexCount == 6 && d.indexCount == 6) ++mergedDraws;
  EXPECT_EQ(mergedDraws, 1);

  // 7. A scissored clear, and one whose scissor lies outside the target.
  {
    gfx::clear::PipelineConfig cc;
    cc.clearColor = cc.clearAlpha = cc.clearDepth = 1;
    const float depth = 0.0f;
    const Quad& q = scene.quads.at("CLEAR");
    gfx::clear::DrawData c;
    c.pipeline = gfx::pipeline_ref(cc);
    c.uniformRange = gfx::push_uniform(reinterpret_cast<const std::uint8_t*>(&depth), 4);
    for (int i = 0; i < 4; ++i) c.color[i] = q.c[i] / 255.0;
    c.hasScissor = true;
    c.scissor = {q.x0, q.y0, q.x1 - q.x0, q.y1 - q.y0};
    gfx::push_draw_command(c);
    c.color[0] = c.color[1] = c.color[2] = 250 / 255.0;
    c.scissor = {700, 500, 50, 50};
    gfx::push_draw_command(c);
  }

  const std::vector<std::uint8_t> pixels = dev->end_frame();
  ASSERT_EQ(pixels.size(), 640u * 480 * 4);
  const auto errors = dev->take_errors();
  EXPECT_TRUE(errors.empty()) << errors.front();
  bool failed = false;
  for (const Sample& s : scene.samples) {
    const std::uint8_t* p = &pixels[(std::size_t(s.y) * 640 + s.x) * 4];
    // The EFB is RGB8 (GXInit's pixel format): its alpha is not written.
    for (int i = 0; i < 3; ++i) {
      if (std::abs(int(p[i]) - s.c[i]) > s.tol) {
        failed = true;
        ADD_FAILURE() << "pixel " << s.x << "," << s.y << " channel " << i << ": " << int(p[i]) << " expected "
                      << s.c[i];
      }
    }
  }
  if (failed) {
    const std::string raw = ::testing::TempDir() + "gx_first_pixels.rgba";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pixels.data()), pixels.size());
    const std::string png = "gx_first_pixels_failure.png";
    corvath::testing::RunProcess({"python3", kScript, "--png", raw, "640", "480", png});
    ADD_FAILURE() << "frame saved as " << png;
  }
  munmap(guest, 1 << 16);
}
